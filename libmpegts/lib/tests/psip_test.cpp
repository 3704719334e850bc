// ATSC PSIP tables: defaults, field accessors, growth and its limits; the
// STT, MGT, VCT and EIT we build are read back by libdvbpsi's ATSC decoders.
#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

// The ATSC headers need the descriptor type declared first.
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/demux.h>
#include <dvbpsi/atsc_eit.h>
#include <dvbpsi/atsc_mgt.h>
#include <dvbpsi/atsc_stt.h>
#include <dvbpsi/atsc_vct.h>

#include "ts_fixtures.h"

namespace {

// High byte first, as in the sections: bytes 0x0D 0xC0 give 0x0DC0. The operands are promoted to
// int, so the shift loses no bits; both bytes must be readable.
uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

// A zeroed section buffer of the largest size a table may reach.
struct Buf {
    // The vector is not resized after construction, so a pointer from as() stays valid as long as
    // the Buf lives.
    std::vector<uint8_t> b = std::vector<uint8_t>(PSI_SECTION_MAX_SIZE, 0);
    template <typename T> T *as() { return reinterpret_cast<T *>(b.data()); }
    // Copies only as many bytes as the section length in the header claims, CRC included. Lengths
    // and CRC must be final before the call, since later edits do not reach the copy.
    std::vector<uint8_t> section() const
    {
        size_t n = size_t(tsGetCompleteTableLength(reinterpret_cast<const TTableBase *>(b.data())));
        return {b.begin(), b.begin() + long(n)};
    }
};

// Puts a decoded list back into its wire form, so that one comparison covers tag, length, data and
// order. Tag 0x80 with the single data byte 0x5A becomes 80 01 5A; a null list gives an empty
// vector.
std::vector<uint8_t> descriptor_bytes(const dvbpsi_descriptor_t *d)
{
    std::vector<uint8_t> out;
    for (; d; d = d->p_next) {
        out.push_back(d->i_tag);
        out.push_back(d->i_length);
        out.insert(out.end(), d->p_data, d->p_data + d->i_length);
    }
    return out;
}

// libdvbpsi's ATSC decoders behind its table demultiplexer; each decoded
// table is kept until the end of the test.
class AtscOracle {
public:
    // The demultiplexer keeps `this` for its callbacks, so an oracle must stay at the address
    // where it was built: do not copy or move it.
    AtscOracle()
    {
        h_ = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
        dvbpsi_AttachDemux(h_, &AtscOracle::attach, this);
    }
    // Takes things down in reverse: the table decoders first, then the demultiplexer they hang on,
    // then the handle. The kept tables are separate allocations and are freed last. The final else
    // takes every other table_id as an EIT, so a kind added to attach() needs its own branch here
    // too.
    ~AtscOracle()
    {
        for (auto [tid, ext] : attached_) {
            if (tid == 0xCD)
                dvbpsi_atsc_DetachSTT(h_, tid, ext);
            else if (tid == 0xC7)
                dvbpsi_atsc_DetachMGT(h_, tid, ext);
            else if (tid == 0xC8 || tid == 0xC9)
                dvbpsi_atsc_DetachVCT(h_, tid, ext);
            else
                dvbpsi_atsc_DetachEIT(h_, tid, ext);
        }
        dvbpsi_DetachDemux(h_);
        dvbpsi_delete(h_);
        for (auto *t : stt)
            dvbpsi_atsc_DeleteSTT(t);
        for (auto *t : mgt)
            dvbpsi_atsc_DeleteMGT(t);
        for (auto *t : vct)
            dvbpsi_atsc_DeleteVCT(t);
        for (auto *t : eit)
            dvbpsi_atsc_DeleteEIT(t);
    }
    // Feeds the section one packet at a time. The decoders call back from within
    // dvbpsi_packet_push, so a table completed by this section is in its vector when push()
    // returns.
    void push(const std::vector<uint8_t> &section, uint16_t pid)
    {
        // The counter runs on from one section to the next: after a one-packet STT with counter 0,
        // the MGT starts at 1. Starting again at 0 would make the second packet look like a repeat
        // of the first.
        uint8_t cc = cc_;
        for (auto &p : tsfix::packets_of(reinterpret_cast<const TTableBase *>(section.data()), pid, &cc))
            dvbpsi_packet_push(h_, reinterpret_cast<uint8_t *>(&p));
        cc_ = cc;
    }
    // The decoders hand each finished table over to the callback, so these vectors own them.
    // Pointers taken from them are good until the oracle is destroyed.
    std::vector<dvbpsi_atsc_stt_t *> stt;
    std::vector<dvbpsi_atsc_mgt_t *> mgt;
    std::vector<dvbpsi_atsc_vct_t *> vct;
    std::vector<dvbpsi_atsc_eit_t *> eit;

private:
    // Runs when the demultiplexer meets a table_id and extension it has no decoder for, and picks
    // the decoder by table_id. It is static because the library takes a plain function pointer;
    // the object comes back through `data`. Both VCT kinds share one decoder, and other table_ids
    // are left without one.
    static void attach(dvbpsi_t *h, uint8_t tid, uint16_t ext, void *data)
    {
        auto *self = static_cast<AtscOracle *>(data);
        bool ok = false;
        if (tid == 0xCD)
            ok = dvbpsi_atsc_AttachSTT(
                h, tid, ext, [](void *d, dvbpsi_atsc_stt_t *t) { static_cast<AtscOracle *>(d)->stt.push_back(t); },
                self);
        else if (tid == 0xC7)
            ok = dvbpsi_atsc_AttachMGT(
                h, tid, ext, [](void *d, dvbpsi_atsc_mgt_t *t) { static_cast<AtscOracle *>(d)->mgt.push_back(t); },
                self);
        else if (tid == 0xC8 || tid == 0xC9)
            ok = dvbpsi_atsc_AttachVCT(
                h, tid, ext, [](void *d, dvbpsi_atsc_vct_t *t) { static_cast<AtscOracle *>(d)->vct.push_back(t); },
                self);
        else if (tid == 0xCB)
            ok = dvbpsi_atsc_AttachEIT(
                h, tid, ext, [](void *d, dvbpsi_atsc_eit_t *t) { static_cast<AtscOracle *>(d)->eit.push_back(t); },
                self);
        // Only successful attachments are noted, so the destructor never detaches a decoder that
        // was not set up.
        if (ok)
            self->attached_.push_back({tid, ext});
    }
    dvbpsi_t *h_;
    uint8_t cc_ = 0;
    std::vector<std::pair<uint8_t, uint16_t>> attached_;
};

TEST(PsipTables, DefaultsAreTheEmptyTables)
{
    // Bytes up to the CRC: header with private_indicator 1, then the fixed
    // fields with their reserved bits set.
    struct Case {
        // `want` leaves out the CRC, which is why the length check below adds 4. `make` returns
        // the builder's status, so the same entry also serves for the null check.
        const char *name;
        std::vector<uint8_t> want;
        std::function<int(uint8_t *)> make;
    };
    // The third byte counts what follows it, CRC included: the STT has 16 bytes here, plus 4 of
    // CRC, minus the first 3, which is 17. The sixth byte is 0xC1 with the version shifted left by
    // one: version 3 gives 0xC7, version 31 gives 0xFF. For the VCT the second argument chooses
    // the table_id, 0 for 0xC8 and 1 for 0xC9.
    const Case cases[] = {
        {"STT",
         {0xCD, 0xF0, 17, 0, 0, 0xC7, 0, 0, 0, 0, 0, 0, 0, 0, 0x60, 0},
         [](uint8_t *b) { return tsSetSttDefault(reinterpret_cast<TStt *>(b), 3); }},
        {"MGT",
         {0xC7, 0xF0, 14, 0, 0, 0xC3, 0, 0, 0, 0, 0, 0xF0, 0},
         [](uint8_t *b) { return tsSetMgtDefault(reinterpret_cast<TMgt *>(b), 1); }},
        {"TVCT",
         {0xC8, 0xF0, 13, 0, 0, 0xC5, 0, 0, 0, 0, 0xFC, 0},
         [](uint8_t *b) { return tsSetVctDefault(reinterpret_cast<TVct *>(b), 0, 2); }},
        {"CVCT",
         {0xC9, 0xF0, 13, 0, 0, 0xC1, 0, 0, 0, 0, 0xFC, 0},
         [](uint8_t *b) { return tsSetVctDefault(reinterpret_cast<TVct *>(b), 1, 0); }},
        {"EIT",
         {0xCB, 0xF0, 11, 0x12, 0x34, 0xFF, 0, 0, 0, 0},
         [](uint8_t *b) { return tsSetEitDefault(reinterpret_cast<TEit *>(b), 31, 0x1234); }},
        {"RRT",
         {0xCA, 0xF0, 14, 0xFF, 0x01, 0xC1, 0, 0, 0, 0, 0, 0xFC, 0},
         [](uint8_t *b) { return tsInitRrt(reinterpret_cast<TRrt *>(b), 0); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with 0x55 instead of zeros, so a byte the builder forgets to write shows up as a
        // mismatch.
        std::vector<uint8_t> b(64, 0x55);
        ASSERT_EQ(c.make(b.data()), 0);
        EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + long(c.want.size())), c.want);
        EXPECT_EQ(size_t(tsGetCompleteTableLength(reinterpret_cast<TTableBase *>(b.data()))), c.want.size() + 4);
        EXPECT_EQ(c.make(nullptr), -1);
    }
    // Setters refuse a null record; getters read it as 0.
    EXPECT_EQ(tsSetSttSystemTime(nullptr, 1), -1);
    EXPECT_EQ(tsSetMgtEntryTablePid(nullptr, 1), -1);
    EXPECT_EQ(tsSetVctEntryHidden(nullptr, 1), -1);
    EXPECT_EQ(tsSetEitEntryLengthInSeconds(nullptr, 1), -1);
    EXPECT_EQ(tsSetRrtDimensionValuesDefined(nullptr, 1), -1);
    EXPECT_EQ(tsAddServiceLocationDescriptorElement(nullptr, 2, 0x100), -1);
    EXPECT_EQ(tsGetVctEntryMajorChannelNumber(nullptr), 0);
    EXPECT_EQ(tsGetRrtDimensionGraduatedScale(nullptr), 0);
}

TEST(PsipTables, SttFields)
{
    Buf buf;
    TStt *stt = buf.as<TStt>();
    ASSERT_EQ(tsSetSttDefault(stt, 0), 0);
    // The top bit is set, so a read through a signed type would show.
    tsSetSttSystemTime(stt, 0x89ABCDEF);
    tsSetSttGpsUtcOffset(stt, 18);
    tsSetSttDsHour(stt, 2);
    tsSetSttDsStatus(stt, 1);
    // A day written over cleared reserved bits sets them again.
    stt->daylight_saving[0] = 0x80;
    tsSetSttDsDayOfMonth(stt, 31);
    // Status 1 is 0x80, the two reserved bits are 0x60 and day 31 is 0x1F, together 0xFF. Clearing
    // the status below must take away 0x80 alone and leave 0x7F.
    EXPECT_EQ(stt->daylight_saving[0], 0xFF);
    EXPECT_EQ(stt->daylight_saving[1], 2);
    tsSetSttDsStatus(stt, 0);
    EXPECT_EQ(stt->daylight_saving[0], 0x7F);
    EXPECT_EQ(tsGetSttSystemTime(stt), 0x89ABCDEFu);
    EXPECT_EQ(tsGetSttGpsUtcOffset(stt), 18);
    EXPECT_EQ(tsGetSttDsStatus(stt), 0);
    EXPECT_EQ(tsGetSttDsDayOfMonth(stt), 31);
    EXPECT_EQ(tsGetSttDsHour(stt), 2);
    EXPECT_EQ(tsGetSttBase(stt), &stt->header);

    const uint8_t d[] = {0x80, 2, 0xAB, 0xCD};
    ASSERT_EQ(tsAppendSttDescriptor(stt, reinterpret_cast<const descriptor *>(d)), 0);
    // 17 for the empty table plus the 4 descriptor bytes. They land at offset 16, right behind the
    // fixed fields, where the CRC was before.
    EXPECT_EQ(tsGetSectionLength(&stt->header), 21);
    EXPECT_EQ(0, std::memcmp(buf.b.data() + 16, d, 4));
    // There is no tsUpdateCRC call before this: the append leaves a valid CRC that also covers the
    // fields set earlier.
    EXPECT_EQ(tsTestCRC(&stt->header), 1);
    // Growth stops at the 1024 bytes A/65 allows an STT.
    std::vector<uint8_t> big(257, 0x11);
    // The largest descriptor there is: tag, length and 255 data bytes, 257 in all.
    big[0] = 0x80;
    big[1] = 255;
    int appended = 0;
    while (tsAppendSttDescriptor(stt, reinterpret_cast<const descriptor *>(big.data())) == 0)
        ++appended;
    // The table stands at 24 bytes with its CRC. Three more descriptors bring it to 24 + 771 =
    // 795; a fourth would make 1052. The refused append must leave length and CRC as they were,
    // which the next two checks look at.
    EXPECT_EQ(appended, 3);
    EXPECT_LE(tsGetCompleteTableLength(&stt->header), 1024);
    EXPECT_EQ(tsTestCRC(&stt->header), 1);
}

TEST(PsipTables, MgtEntriesGrowBeforeTheTableDescriptors)
{
    Buf buf;
    TMgt *mgt = buf.as<TMgt>();
    tsSetMgtDefault(mgt, 4);
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(tsAppendMgtEntry(mgt), nullptr);
    // 14 for the empty table plus three entries of 11 bytes each.
    EXPECT_EQ(tsGetSectionLength(&mgt->header), 47);
    EXPECT_EQ(tsGetMgtTablesDefined(mgt), 3);

    // Entry descriptors of more than 255 bytes keep their 12-bit length.
    TMgtEntry *e = tsGetMgtEntry(mgt, 2);
    ASSERT_NE(e, nullptr);
    // 0x123 splits into 0xF1, the four reserved bits and the high nibble, and 0x23. The entry has
    // no such bytes behind it, so the length goes back to 0 below before the table is walked
    // again.
    tsSetMgtEntryTableTypeDescriptorLength(e, 0x123);
    EXPECT_EQ(tsGetMgtEntryTableTypeDescriptorLength(e), 0x123);
    EXPECT_EQ(e->table_type_descriptors_length[0], 0xF1);
    tsSetMgtEntryTableTypeDescriptorLength(e, 0);

    // Table descriptors written now move behind entries appended later.
    TMgtDescriptor *td = tsGetMgtDescriptor(mgt);
    // Found by walking past the entries, so the pointer is stale as soon as another entry is
    // appended; it is fetched again further down.
    ASSERT_NE(td, nullptr);
    const uint8_t d[] = {0x80, 1, 0x42};
    // The bytes go right behind the two-byte length field. The descriptor length and the section
    // length must then grow by the same amount, or the table no longer adds up and the next append
    // is refused.
    std::memcpy(td + 1, d, sizeof d);
    tsSetMgtDescriptorLength(td, sizeof d);
    tsAddToSectionLength(&mgt->header, sizeof d);
    TMgtEntry *last = tsAppendMgtEntry(mgt);
    ASSERT_NE(last, nullptr);
    tsSetMgtEntryTableType(last, 0x0301);
    tsSetMgtEntryTablePid(last, 0x1FFB);
    // One bit too many for the five-bit version: it is cut to 0x1F, and the byte reads 0xFF with
    // its three reserved bits set.
    tsSetMgtEntryTableVersion(last, 0x3F);
    tsSetMgtEntryNumberBytes(last, 979);
    EXPECT_EQ(tsGetMgtEntry(mgt, 3), last);
    EXPECT_EQ(tsGetMgtEntry(mgt, 4), nullptr);
    td = tsGetMgtDescriptor(mgt);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(tsGetMgtDescriptorLength(td), 3);
    EXPECT_EQ(0, std::memcmp(td + 1, d, sizeof d));
    EXPECT_EQ(tsGetMgtEntryTableVersion(last), 0x1F);
    EXPECT_EQ(last->table_type_version_number, 0xFF);
    EXPECT_EQ(tsGetMgtEntryTablePid(last), 0x1FFB);
    EXPECT_EQ(tsGetMgtEntryNumberBytes(last), 979u);

    // The count is refused above the limit and the old value, 4, stays. 370 is accepted although
    // only four entries exist, because the setter does not look at the section's contents.
    EXPECT_EQ(tsSetMgtTablesDefined(mgt, 371), -1);
    EXPECT_EQ(tsGetMgtTablesDefined(mgt), 4);
    EXPECT_EQ(tsSetMgtTablesDefined(mgt, 370), 0);
    // 370 entries claimed but not present: the table no longer adds up.
    EXPECT_EQ(tsAppendMgtEntry(mgt), nullptr);
    // Index 5 is below the claimed 370, so the count alone does not rule it out; the bytes present
    // have to be checked as well.
    EXPECT_EQ(tsGetMgtEntry(mgt, 5), nullptr);
    EXPECT_EQ(tsGetMgtDescriptor(mgt), nullptr);
}

TEST(PsipTables, MgtStopsAtItsEntryLimit)
{
    Buf buf;
    TMgt *mgt = buf.as<TMgt>();
    tsSetMgtDefault(mgt, 0);
    int n = 0;
    while (tsAppendMgtEntry(mgt))
        ++n;
    EXPECT_EQ(n, MGT_MAX_TABLES_DEFINED);
    // 17 is the empty table with its CRC and 11 is one entry without descriptors.
    EXPECT_EQ(tsGetCompleteTableLength(&mgt->header), 17 + 11 * MGT_MAX_TABLES_DEFINED);
    EXPECT_NE(tsGetMgtEntry(mgt, MGT_MAX_TABLES_DEFINED - 1), nullptr);
}

TEST(PsipTables, VctChannelFields)
{
    Buf buf;
    TVct *vct = buf.as<TVct>();
    tsSetVctDefault(vct, 0, 0);
    TVctEntry *e = tsAppendVctEntry(vct);
    ASSERT_NE(e, nullptr);
    // 13 for the empty table plus 32 for one channel.
    EXPECT_EQ(tsGetSectionLength(&vct->header), 45);
    EXPECT_EQ(tsGetVctNumChannelsInSection(vct), 1);
    // Terrestrial: the two bits of path_select/out_of_band are reserved '11'.
    EXPECT_EQ(be16(e->flags), 0x0DC0);
    // Reserved bits that must be set from the start: six above the ten-bit descriptor length, and
    // four above the major number.
    EXPECT_EQ(e->descriptors_length[0], 0xFC);
    EXPECT_EQ(e->channel_numbers[0], 0xF0);

    ASSERT_EQ(tsSetVctEntryMajorChannelNumber(e, 0), 0);
    // Major number 0 is not stored as such: the setter succeeds but writes the one-part major
    // instead. add_channel() relies on this for its terrestrial channels.
    EXPECT_EQ(tsGetVctEntryMajorChannelNumber(e), VCT_ONE_PART_MAJOR);
    // Major and minor are ten bits each and meet inside the second byte: 0x3FF leaves 0xFC there
    // and 0x2AA adds 0x02. Writing minor 0 afterwards must clear those two bits only, without
    // touching the major number or the modulation byte behind.
    tsSetVctEntryMajorChannelNumber(e, 0x3FF);
    tsSetVctEntryMinorChannelNumber(e, 0x2AA);
    tsSetVctEntryModulationMode(e, 4);
    EXPECT_EQ(tsGetVctEntryMajorChannelNumber(e), 0x3FF);
    EXPECT_EQ(tsGetVctEntryMinorChannelNumber(e), 0x2AA);
    EXPECT_EQ(tsGetVctEntryModulationMode(e), 4);
    tsSetVctEntryMinorChannelNumber(e, 0);
    EXPECT_EQ(tsGetVctEntryMajorChannelNumber(e), 0x3FF);
    EXPECT_EQ(tsGetVctEntryModulationMode(e), 4);
    // The flags share two bytes. Each bit set here has a neighbour that is left alone and must
    // still read 0, and service type 0x3F fills its six bits without spilling over.
    tsSetVctEntryEtmLocation(e, 2);
    tsSetVctEntryHidden(e, 1);
    tsSetVctEntryServiceType(e, 0x3F);
    EXPECT_EQ(tsGetVctEntryEtmLocation(e), 2);
    EXPECT_EQ(tsGetVctEntryAccessControlled(e), 0);
    EXPECT_EQ(tsGetVctEntryHidden(e), 1);
    EXPECT_EQ(tsGetVctEntryHideGuide(e), 0);
    EXPECT_EQ(tsGetVctEntryServiceType(e), 0x3F);
    tsSetVctEntryDescriptorLength(e, 0x3FF);
    EXPECT_EQ(tsGetVctEntryDescriptorLength(e), 0x3FF);
    // A channel whose descriptors run past the section is not handed out.
    EXPECT_EQ(tsGetVctEntry(vct, 0), nullptr);
    EXPECT_EQ(tsGetVctDescriptor(vct), nullptr);
    EXPECT_EQ(tsAppendVctEntry(vct), nullptr);
    // With the length back at 0 the walk succeeds again, so the refusals above changed nothing in
    // the table.
    tsSetVctEntryDescriptorLength(e, 0);
    EXPECT_EQ(tsGetVctEntry(vct, 0), e);

    // Cable: path_select and out_of_band start at 0.
    Buf cbuf;
    TVct *cvct = cbuf.as<TVct>();
    tsSetVctDefault(cvct, 1, 0);
    TVctEntry *c = tsAppendVctEntry(cvct);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(be16(c->flags), 0x01C0);
    tsSetVctEntryCableOutOfBand(c, 1);
    EXPECT_EQ(be16(c->flags), 0x05C0);
}

TEST(PsipTables, VctShortNameIsUtf16WhateverTheLocale)
{
    // The process locale must not matter: a UTF-8 name decodes the same
    // under "C".
    std::setlocale(LC_ALL, "C");
    // The 0xAA fill marks bytes nobody wrote: the name has to overwrite its 14 bytes, padding
    // included, and the channel numbers behind it must keep the pattern.
    TVctEntry e;
    std::memset(&e, 0xAA, sizeof e);
    // Nine characters in twelve bytes of UTF-8. Seven UTF-16 units fit, so K, é (U+00E9), €
    // (U+20AC) and 1 to 4 stay while 5 and 6 are dropped.
    std::vector<char> name = {'K', '\xC3', '\xA9', '\xE2', '\x82', '\xAC', '1', '2', '3', '4', '5', '6', '\0'};
    ASSERT_EQ(tsSetVctEntryShortName(&e, name.data()), 0);
    const uint8_t want[14] = {0, 'K', 0, 0xE9, 0x20, 0xAC, 0, '1', 0, '2', 0, '3', 0, '4'};
    EXPECT_EQ(0, std::memcmp(e.short_name, want, 14));
    // Short names are padded with zero units; a cut sequence ends the name.
    std::vector<char> cut = {'A', 'B', '\xE2', '\x82', '\0'};
    // E2 82 opens a three-byte sequence, but the terminator comes where the third byte should be.
    // A and B stay and the other five units are zero.
    tsSetVctEntryShortName(&e, cut.data());
    const uint8_t want_cut[14] = {0, 'A', 0, 'B'};
    EXPECT_EQ(0, std::memcmp(e.short_name, want_cut, 14));
    // A null name is taken as an empty one and clears all 14 bytes.
    tsSetVctEntryShortName(&e, nullptr);
    EXPECT_EQ(0, std::memcmp(e.short_name, std::vector<uint8_t>(14, 0).data(), 14));
    EXPECT_EQ(be16(e.channel_numbers), 0xAAAA); // nothing beyond the name written
}

TEST(PsipTables, VctGrowthStopsAt1024Bytes)
{
    Buf buf;
    TVct *vct = buf.as<TVct>();
    tsSetVctDefault(vct, 1, 0);
    int n = 0;
    while (tsAppendVctEntry(vct))
        ++n;
    // An empty VCT takes 16 bytes with its CRC and each channel 32. 31 channels make 1008 bytes;
    // one more would make 1040.
    EXPECT_EQ(n, (1024 - 16) / 32);
    EXPECT_LE(tsGetCompleteTableLength(&vct->header), 1024);
}

// The channel the oracle test builds: service location of video and audio,
// in the forwarder's layout.
void add_channel(TVct *vct, uint16_t program, const char *name, bool cable)
{
    TVctEntry *e = tsAppendVctEntry(vct);
    // In a helper this assertion returns from add_channel() only; the calling test carries on.
    ASSERT_NE(e, nullptr);
    tsSetVctEntryShortName(e, name);
    tsSetVctEntryMajorChannelNumber(e, cable ? 7 : 0);
    tsSetVctEntryMinorChannelNumber(e, program);
    tsSetVctEntryModulationMode(e, 4);
    tsSetVctEntryCarrierFrequency(e, 0x01020304);
    tsSetVctEntryChannelTSId(e, 0x0ABC);
    tsSetVctEntryProgramNumber(e, program);
    tsSetVctEntryEtmLocation(e, 1);
    tsSetVctEntryAccessControlled(e, 1);
    tsSetVctEntryHideGuide(e, 1);
    if (cable)
        tsSetVctEntryCablePathSelect(e, 1);
    tsSetVctEntryServiceType(e, 2);
    tsSetVctEntrySourceId(e, uint16_t(program + 100));
    // Five fixed bytes (tag, length, two for the PCR PID, element count) and six for each of two
    // elements: 17 in all. The length field leaves out tag and length itself, hence 3 + 12 = 15.
    uint8_t d[5 + 2 * 6];
    auto *sld = reinterpret_cast<TServiceLocationDescriptor *>(d);
    sld->tag = SERVICE_LOCATION_DESCRIPTOR_TAG;
    sld->len = 3 + 2 * 6;
    // The array starts out uninitialized, so this byte, shared by reserved bits and PID, is
    // cleared before the setters work on it. It ends up as 0xE1, with 0x01 after it for PID 0x101.
    sld->pcr_pid[0] = 0;
    tsSetServiceLocationDescriptorReserved(sld);
    tsSetServiceLocationDescriptorPcrPid(sld, 0x101);
    tsSetServiceLocationDescriptorNumberOfElements(sld, 2);
    auto *el = reinterpret_cast<TServiceLocationDescriptorElement *>(sld + 1);
    tsAddServiceLocationDescriptorElement(&el[0], 0x02, 0x101);
    tsAddServiceLocationDescriptorElement(&el[1], 0x81, 0x102);
    std::memcpy(el[1].iso_639_language_code, "eng", 3);
    // Writing straight behind the entry works only while it is the newest one: nothing but the
    // table's closing two-byte descriptor length follows it. The copy covers that field, and the
    // zero bytes of the Buf after the copy then read as length 0.
    std::memcpy(e + 1, d, sizeof d);
    tsSetVctEntryDescriptorLength(e, sizeof d);
    // Entry length and section length grow together. The CRC is left to the caller, who updates it
    // once after the last channel.
    tsAddToSectionLength(&vct->header, sizeof d);
}

TEST(PsipOracle, LibdvbpsiDecodesOurSttAndMgt)
{
    Buf sbuf, mbuf;
    TStt *stt = sbuf.as<TStt>();
    tsSetSttDefault(stt, 0);
    tsSetSttSystemTime(stt, 1'400'000'000);
    tsSetSttGpsUtcOffset(stt, 18);
    tsSetSttDsStatus(stt, 1);
    tsSetSttDsDayOfMonth(stt, 15);
    tsSetSttDsHour(stt, 2);
    const uint8_t d[] = {0x80, 1, 0x5A};
    // Appended last, because this call is what brings the CRC up to date over the fields set
    // above.
    tsAppendSttDescriptor(stt, reinterpret_cast<const descriptor *>(d));

    TMgt *mgt = mbuf.as<TMgt>();
    tsSetMgtDefault(mgt, 9);
    struct Row {
        uint16_t type, pid;
        uint8_t version;
        uint32_t bytes;
    };
    // Versions 0 and 31 are the ends of the five-bit range, and each row has its own values so
    // that a mix-up of entries would show.
    const Row rows[] = {{0x0002, 0x1FFB, 3, 300}, {0x0301, 0x1FFB, 0, 979}, {0x0100, 0x1FD0, 31, 57}};
    for (const auto &r : rows) {
        TMgtEntry *e = tsAppendMgtEntry(mgt);
        ASSERT_NE(e, nullptr);
        tsSetMgtEntryTableType(e, r.type);
        tsSetMgtEntryTablePid(e, r.pid);
        tsSetMgtEntryTableVersion(e, r.version);
        tsSetMgtEntryNumberBytes(e, r.bytes);
    }
    // Descriptors on the last entry (grown by hand, as a caller does).
    TMgtEntry *last = tsGetMgtEntry(mgt, 2);
    // Opens a three-byte gap by moving the table's two-byte descriptor length, which sits right
    // behind the last entry. This has to come before the copy, which would overwrite it. The old
    // CRC is not moved, as it is computed afresh below.
    std::memmove(reinterpret_cast<uint8_t *>(last + 1) + 3, last + 1, 2);
    std::memcpy(last + 1, d, 3);
    tsSetMgtEntryTableTypeDescriptorLength(last, 3);
    tsAddToSectionLength(&mgt->header, 3);
    tsUpdateCRC(&mgt->header);

    AtscOracle o;
    o.push(sbuf.section(), 0x1FFB);
    o.push(mbuf.section(), 0x1FFB);
    ASSERT_EQ(o.stt.size(), 1u);
    EXPECT_EQ(o.stt[0]->i_system_time, 1'400'000'000u);
    EXPECT_EQ(o.stt[0]->i_gps_utc_offset, 18);
    // libdvbpsi 1.3 keeps only the low byte of daylight_savings (DS_hour);
    // the high byte (status 1, reserved '11', day 15) is checked on ours.
    EXPECT_EQ(o.stt[0]->i_daylight_savings & 0xFF, 2);
    // 0x80 for the status, 0x60 reserved and 0x0F for day 15.
    EXPECT_EQ(stt->daylight_saving[0], 0xEF);
    EXPECT_EQ(descriptor_bytes(o.stt[0]->p_first_descriptor), std::vector<uint8_t>(d, d + 3));

    ASSERT_EQ(o.mgt.size(), 1u);
    EXPECT_EQ(o.mgt[0]->i_version, 9);
    EXPECT_EQ(o.mgt[0]->i_protocol, 0);
    size_t i = 0;
    for (auto *t = o.mgt[0]->p_first_table; t; t = t->p_next, ++i) {
        // Stops before rows is read past its end should the decoder return too many entries; the
        // count after the loop catches too few.
        ASSERT_LT(i, 3u);
        EXPECT_EQ(t->i_table_type, rows[i].type);
        EXPECT_EQ(t->i_table_type_pid, rows[i].pid);
        EXPECT_EQ(t->i_table_type_version, rows[i].version);
        EXPECT_EQ(t->i_number_bytes, rows[i].bytes);
        // Only the third entry was given a descriptor. If its length were misplaced, the three
        // bytes would turn up elsewhere or not at all.
        EXPECT_EQ(descriptor_bytes(t->p_first_descriptor).size(), i == 2 ? 3u : 0u);
    }
    EXPECT_EQ(i, 3u);
}

TEST(PsipOracle, LibdvbpsiDecodesOurVcts)
{
    // Each turn has its own buffer and oracle, so exactly one VCT is expected every time.
    for (bool cable : {false, true}) {
        SCOPED_TRACE(cable ? "cable" : "terrestrial");
        Buf buf;
        TVct *vct = buf.as<TVct>();
        tsSetVctDefault(vct, cable, 5);
        // The extension has to be set before the CRC is updated, as the CRC covers it.
        tsSetTSId(&vct->header, 0x0ABC);
        add_channel(vct, 3, "WXYZ-HD", cable);
        // The letter t is no hex digit, so it ends the \x89 escape; a letter from a to f there
        // would become part of it.
        add_channel(vct, 4, "\xC3\x89t\xC3\xA9", cable);
        tsUpdateCRC(&vct->header);

        AtscOracle o;
        o.push(buf.section(), 0x1FFB);
        ASSERT_EQ(o.vct.size(), 1u);
        const dvbpsi_atsc_vct_t *v = o.vct[0];
        EXPECT_EQ(v->b_cable_vct, cable);
        EXPECT_EQ(v->i_version, 5);
        EXPECT_EQ(v->i_extension, 0x0ABC);
        int n = 0;
        for (const auto *c = v->p_first_channel; c; c = c->p_next, ++n) {
            // Our own reader walks the same channels in step with the decoder, so both must step
            // over the 17 descriptor bytes of the first channel to reach the second.
            const TVctEntry *ours = tsGetVctEntry(vct, n);
            ASSERT_NE(ours, nullptr);
            EXPECT_EQ(0, std::memcmp(c->i_short_name, ours->short_name, 14));
            EXPECT_EQ(c->i_major_number, cable ? 7 : VCT_ONE_PART_MAJOR);
            EXPECT_EQ(c->i_minor_number, 3 + n);
            EXPECT_EQ(c->i_modulation, 4);
            EXPECT_EQ(c->i_carrier_freq, 0x01020304u);
            EXPECT_EQ(c->i_channel_tsid, 0x0ABC);
            EXPECT_EQ(c->i_program_number, 3 + n);
            EXPECT_EQ(c->i_etm_location, 1);
            EXPECT_TRUE(c->b_access_controlled);
            EXPECT_FALSE(c->b_hidden);
            EXPECT_TRUE(c->b_hide_guide);
            // A terrestrial table carries '11' in these two bits; the cable
            // channel has path 2, in band.
            EXPECT_TRUE(c->b_path_select);
            EXPECT_EQ(c->b_out_of_band, !cable);
            EXPECT_EQ(c->i_service_type, 2);
            EXPECT_EQ(c->i_source_id, 103 + n);
            // Tag and length 15, then PCR PID 0x101 under three reserved bits (E1 01) and two
            // elements. The first was given no language and must carry three zero bytes there.
            const std::vector<uint8_t> sld = {0xA1, 15, 0xE1, 0x01, 2,    0x02, 0xE1, 0x01, 0,
                                              0,    0,  0x81, 0xE1, 0x02, 'e',  'n',  'g'};
            EXPECT_EQ(descriptor_bytes(c->p_first_descriptor), sld);
        }
        EXPECT_EQ(n, 2);
        // The five UTF-8 bytes become three units; the other four are zero padding.
        const uint8_t etee[14] = {0, 0xC9, 0, 't', 0, 0xE9};
        ASSERT_NE(tsGetVctEntry(vct, 1), nullptr);
        EXPECT_EQ(0, std::memcmp(tsGetVctEntry(vct, 1)->short_name, etee, 14));
    }
}

TEST(PsipOracle, LibdvbpsiDecodesOurEit)
{
    // One event laid out as the forwarder writes it: a 28-byte title of one
    // 20-byte segment, then the descriptors.
    Buf buf;
    TEit *eit = buf.as<TEit>();
    tsSetEitDefault(eit, 7, 0x0203);
    tsSetEitNumberOfEventsInSection(eit, 1);
    // The events start right behind the fixed part. This one is written by hand, so the event
    // count and the section length have to be set by hand too.
    auto *ev = reinterpret_cast<TEitEntry *>(eit + 1);
    tsSetEitEntryEventId(ev, 0x3FFF);
    tsSetEitEntryStartTime(ev, 1'399'996'800);
    tsSetEitEntryEtmLocation(ev, 2);
    tsSetEitEntryLengthInSeconds(ev, 10800);
    // One byte for the number of strings, three for the language, one for the number of segments,
    // three of segment header and 20 of text make 28. Set this before the descriptor length, whose
    // place behind the title depends on it.
    tsSetEitEntryTitleLength(ev, 28);
    TMultiString *title = ms_init(reinterpret_cast<uint8_t *>(ev + 1));
    // 20 characters and the terminator; only the 20 are passed on.
    const char text[21] = "Evening News Hour   ";
    ms_entry_append_raw_segment(ms_append_entry(title, "eng"), MSCT_NONE, MSMD_UNICODE_00,
                                reinterpret_cast<const uint8_t *>(text), 20);
    ASSERT_EQ(ms_get_size(title), 28);
    const uint8_t ac3[] = {0x81, 5, 0x08, 0x38, 0x0F, 0x00, 0x00};
    tsSetEitEntryDescriptorLength(ev, sizeof ac3);
    // Skips the 28-byte title and the two-byte descriptor length behind it.
    std::memcpy(reinterpret_cast<uint8_t *>(ev + 1) + 28 + 2, ac3, sizeof ac3);
    // 10 fixed event bytes, 28 of title and 2 of descriptor length make 40; the 7 descriptor bytes
    // come on top.
    tsAddToSectionLength(&eit->header, 40 + sizeof ac3);
    tsUpdateCRC(&eit->header);

    EXPECT_EQ(tsGetEitEntry(eit, 0), ev);
    EXPECT_EQ(tsGetEitEntry(eit, 1), nullptr);
    EXPECT_EQ(tsGetEitEntryEventId(ev), 0x3FFF);
    EXPECT_EQ(tsGetEitEntryEtmLocation(ev), 2);
    EXPECT_EQ(tsGetEitEntryLengthInSeconds(ev), 10800u);
    EXPECT_EQ(tsGetEitEntryDescriptorLength(ev), sizeof ac3);
    // The two reserved bits stay set above the ETM location, which shares this byte with the top
    // of the length.
    EXPECT_EQ(ev->etm_and_length[0] & 0xC0, 0xC0);

    AtscOracle o;
    o.push(buf.section(), 0x1FD0);
    ASSERT_EQ(o.eit.size(), 1u);
    const dvbpsi_atsc_eit_t *e = o.eit[0];
    EXPECT_EQ(e->i_version, 7);
    EXPECT_EQ(e->i_source_id, 0x0203);
    ASSERT_NE(e->p_first_event, nullptr);
    EXPECT_EQ(e->p_first_event->p_next, nullptr);
    const dvbpsi_atsc_eit_event_t *x = e->p_first_event;
    EXPECT_EQ(x->i_event_id, 0x3FFF);
    EXPECT_EQ(x->i_start_time, 1'399'996'800u);
    EXPECT_EQ(x->i_etm_location, 2);
    EXPECT_EQ(x->i_length_seconds, 10800u);
    ASSERT_EQ(x->i_title_length, 28);
    EXPECT_EQ(0, std::memcmp(x->i_title, title, 28));
    EXPECT_EQ(descriptor_bytes(x->p_first_descriptor), std::vector<uint8_t>(ac3, ac3 + sizeof ac3));

    // A title that is no whole multiple string structure is not handed out.
    ev->title_length = 27;
    // One byte short, the title's 20-byte segment would run past its end, so the whole event is
    // refused although the section itself is unchanged in length.
    EXPECT_EQ(tsGetEitEntry(eit, 0), nullptr);
}

TEST(PsipTables, TablesLocatedInTheirPacket)
{
    Buf buf;
    tsSetSttDefault(buf.as<TStt>(), 0);
    tsUpdateCRC(&buf.as<TStt>()->header);
    uint8_t cc = 0;
    auto pkts = tsfix::packets_of(&buf.as<TStt>()->header, 0x1FFB, &cc);
    // 20 bytes of section fit easily into a single packet.
    ASSERT_EQ(pkts.size(), 1u);
    TStt *stt = nullptr;
    ASSERT_EQ(tsGetStt(&pkts[0], &stt), 0);
    // The first payload byte is the pointer field, so the section starts one byte in. The result
    // points into the packet itself and lives no longer than pkts.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(stt), pkts[0].payload + 1);
    TMgt *mgt = nullptr;
    TVct *vct = nullptr;
    TEit *eit = nullptr;
    // The packet holds an STT, yet the other three locators succeed as well: they do not compare
    // the table_id. A caller has to check it before trusting the type it gets back.
    EXPECT_EQ(tsGetMgt(&pkts[0], &mgt), 0);
    EXPECT_EQ(tsGetVct(&pkts[0], &vct), 0);
    EXPECT_EQ(tsGetEit(&pkts[0], &eit), 0);
    // A section that claims more than the packet holds is not located.
    pkts[0].payload[2] = 0xFF;
    // payload[2] is the section's second byte, which holds the top four bits of its length. With
    // 0xFF the 17 becomes 0xF11, or 3857 bytes.
    EXPECT_EQ(tsGetStt(&pkts[0], &stt), -1);
}

} // namespace

namespace {

TEST(PsipTables, ReadersOfASectionShorterThanItsFixedFields)
{
    // A long-form section with nothing but its header and CRC, in a buffer
    // of exactly its size: nothing past it is read, nothing handed out.
    for (uint8_t table_id : {0xCD, 0xC7, 0xC8, 0xCB, 0xCA}) {
        // 12 bytes are the 8 of the long header and 4 of CRC. The pattern in between is not zero,
        // so a reader that took header bytes for its fields would not return 0.
        std::vector<uint8_t> b = tsfix::make_section(table_id, 12);
        const uint8_t *s = b.data();
        // Every reader runs on every table_id, matching or not, so the results must follow from
        // the section's length alone.
        EXPECT_EQ(tsGetSttSystemTime(reinterpret_cast<const TStt *>(s)), 0u);
        EXPECT_EQ(tsGetSttDsStatus(reinterpret_cast<const TStt *>(s)), 0);
        EXPECT_EQ(tsGetMgtTablesDefined(reinterpret_cast<const TMgt *>(s)), 0);
        EXPECT_EQ(tsGetMgtEntry(reinterpret_cast<const TMgt *>(s), 0), nullptr);
        EXPECT_EQ(tsGetMgtDescriptor(reinterpret_cast<const TMgt *>(s)), nullptr);
        EXPECT_EQ(tsGetVctEntry(reinterpret_cast<const TVct *>(s), 0), nullptr);
        EXPECT_EQ(tsGetVctDescriptor(reinterpret_cast<const TVct *>(s)), nullptr);
        EXPECT_EQ(tsGetEitEntry(reinterpret_cast<const TEit *>(s), 0), nullptr);
        EXPECT_EQ(tsGetRrtRatingRegionName(reinterpret_cast<const TRrt *>(s)), nullptr);
        EXPECT_EQ(tsGetRrtDimensionsDefined(reinterpret_cast<const TRrt *>(s)), 0);
        EXPECT_EQ(tsGetRrtDimension(reinterpret_cast<const TRrt *>(s), 0), nullptr);
        EXPECT_EQ(tsGetRrtDescriptorsLength(reinterpret_cast<const TRrt *>(s)), 0);
    }
}

} // namespace
