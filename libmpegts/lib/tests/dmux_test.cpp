// Section demultiplexer and carousel: hand-made fixtures for what FFmpeg
// never produces, and every section of an FFmpeg-muxed file.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ts_fixtures.h"

namespace {

using tsfix::as_section;
using tsfix::make_section;

// A packet of the PID whose payload is the given bytes, then 0xFF.
tsPkt raw_packet(uint16_t pid, bool pusi, uint8_t cc, const std::vector<uint8_t> &payload)
{
    // Bytes after the given ones stay 0xFF, which a demultiplexer reads as stuffing and not as
    // another table_id. At most 184 bytes may be passed, and with pusi set the first of them must
    // be the pointer_field.
    tsPkt p;
    generateDefaultTsPacket(&p, pid);
    tsphSetPLStartIndicator(&p, pusi);
    tsphSetContinuityCounter(&p, cc);
    std::memset(p.payload, 0xFF, sizeof p.payload);
    EXPECT_LE(payload.size(), 184u);
    std::memcpy(p.payload, payload.data(), payload.size());
    return p;
}

tsPkt no_payload(uint16_t pid, uint8_t cc)
{
    // Length 183 plus its own byte fills the 184 bytes, the 0 clears the field's flags, and
    // control value 2 announces an adaptation field without payload.
    tsPkt p = raw_packet(pid, false, cc, {183, 0});
    tsphSetAFCtrl(&p, 2);
    return p;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<uint8_t> slice(const std::vector<uint8_t> &v, size_t from, size_t n)
{
    // Takes n bytes starting at from; the range must lie inside v.
    return std::vector<uint8_t>(v.begin() + long(from), v.begin() + long(from + n));
}

// Owns one demultiplexer and frees it on destruction, so objects are kept in place or behind a
// unique_ptr and not copied. Setting cc to false picks the constructor that does not check
// continuity counters.
struct Dmux {
    section_dmux *d;
    explicit Dmux(uint16_t pid, size_t size = 1024, bool cc = true)
        : d(cc ? section_dmux_ctor(pid, size) : section_dmux_nocc_ctor(pid, size))
    {}
    ~Dmux() { section_dmux_dtor(d); }
    // Returns the completed section, or an empty vector when there is none. The 4096-byte buffer
    // is larger than the sections used here, so a refusal for lack of room does not occur.
    std::vector<uint8_t> section()
    {
        std::vector<uint8_t> out(4096);
        int n = section_dmux_get_section(d, out.data(), out.size());
        out.resize(size_t(n < 0 ? 0 : n));
        return out;
    }
};

TEST(MpegtsDmux, SectionSpanningPacketsCompletesUpTo1024Bytes)
{
    for (size_t total : {size_t(1024), size_t(1025)}) {
        Dmux dm(0x20);
        auto s = make_section(0x80, total);
        uint8_t cc = 5;
        auto pkts = tsfix::packets_of(as_section(s), 0x20, &cc);
        // The pointer_field adds one byte: 1025 or 1026 bytes both need six packets, as five hold
        // only 920.
        ASSERT_EQ(pkts.size(), 6u);
        int last = 0;
        for (size_t i = 0; i < pkts.size(); ++i) {
            last = section_dmux_process(dm.d, &pkts[i]);
            if (i + 1 < pkts.size() && total == 1024) {
                EXPECT_EQ(last, 0) << i;
                EXPECT_EQ(section_dmux_get_status(dm.d), DMUXSTAT_PARTIAL);
            }
        }
        if (total == 1024) {
            EXPECT_EQ(last, 1);
            EXPECT_EQ(section_dmux_get_status(dm.d), DMUXSTAT_COMPLETE);
            EXPECT_EQ(section_dmux_get_table_id(dm.d), 0x80);
            // section_length does not count the three bytes up to and including itself, so 1024
            // gives 1021.
            EXPECT_EQ(section_dmux_get_section_length(dm.d), 1021);
            EXPECT_EQ(dm.section(), s);
        } else {
            // Refused at its first packet; the rest starts nothing.
            Dmux again(0x20);
            // A fresh demultiplexer takes the same packets again so the status can be checked
            // after each one. The size is refused as soon as the header is read, and a
            // continuation packet then returns 0, since no section is open.
            EXPECT_EQ(section_dmux_process(again.d, &pkts[0]), -1);
            EXPECT_EQ(section_dmux_get_status(again.d), DMUXSTAT_OVERFLOW);
            EXPECT_EQ(section_dmux_process(again.d, &pkts[1]), 0);
            EXPECT_EQ(section_dmux_get_status(again.d), DMUXSTAT_NOTSTARTED);
            EXPECT_EQ(last, 0);
            EXPECT_EQ(section_dmux_get_section(dm.d, nullptr, 0), -1);
        }
    }
}

TEST(MpegtsDmux, EverySectionOfAPacketIsDeliveredOnePerCall)
{
    auto a = make_section(0x42, 20, 1), b = make_section(0x42, 30, 2), c = make_section(0x46, 15, 3);
    Dmux dm(0x11);
    // The leading 0 is a pointer_field saying that a section starts right behind it. The three
    // sections take 65 bytes and the rest is stuffing.
    tsPkt p = raw_packet(0x11, true, 0, cat({{0}, a, b, c}));
    EXPECT_EQ(section_dmux_process(dm.d, &p), 1);
    EXPECT_EQ(dm.section(), a);
    // The next packets of the PID (here without payload) hand out the rest.
    tsPkt idle = no_payload(0x11, 0);
    // The idle packet repeats counter 0, which is allowed because a packet without payload does
    // not advance the counter. It only gives the demultiplexer a call in which to hand out b, then
    // c.
    EXPECT_EQ(section_dmux_process(dm.d, &idle), 1);
    EXPECT_EQ(dm.section(), b);
    EXPECT_EQ(section_dmux_process(dm.d, &idle), 1);
    EXPECT_EQ(section_dmux_get_table_id(dm.d), 0x46);
    EXPECT_EQ(dm.section(), c);
    EXPECT_EQ(section_dmux_process(dm.d, &idle), 0);
    EXPECT_EQ(section_dmux_get_status(dm.d), DMUXSTAT_NOPAYLOAD);
    // The finished section is gone once a later call has returned 0, so it must be fetched before
    // the next packet is processed.
    EXPECT_EQ(section_dmux_get_section(dm.d, nullptr, 0), -1);
}

TEST(MpegtsDmux, TailBeforePointerAndLengthSplitAcrossPackets)
{
    // Packet 1: section X (200 bytes) starts. Packet 2: pointer_field 17 for
    // X's last 17 bytes, then Y (170 bytes) of which only table_id and one
    // length byte fit. Packet 3 continues Y.
    auto x = make_section(0x02, 200, 4), y = make_section(0x02, 170, 5);
    // Packet 1 has room for 183 bytes of X after its pointer_field, which leaves 17.
    Dmux dm(0x100);
    tsPkt p1 = raw_packet(0x100, true, 0, cat({{0}, slice(x, 0, 183)}));
    std::vector<uint8_t> body2 = cat({{17}, slice(x, 183, 17)});
    // Fill between X and Y with a section Z that ends two bytes before the end.
    auto z = make_section(0x02, 184 - body2.size() - 2, 6);
    // The parts add up to 184: 18 for the pointer_field and X's tail, 184 - 18 - 2 = 164 for Z,
    // and 2 for Y. The 12-bit length of Y spans its second and third byte, so its size is not
    // known until packet 3.
    tsPkt p2 = raw_packet(0x100, true, 1, cat({body2, z, slice(y, 0, 2)}));
    tsPkt p3 = raw_packet(0x100, false, 2, slice(y, 2, 168));
    EXPECT_EQ(section_dmux_process(dm.d, &p1), 0);
    // X and Z both complete in this packet, but one call delivers one section. Z therefore comes
    // out with packet 3, and Y, which packet 3 completes, waits for the idle packet.
    EXPECT_EQ(section_dmux_process(dm.d, &p2), 1);
    EXPECT_EQ(dm.section(), x);
    EXPECT_EQ(section_dmux_process(dm.d, &p3), 1);
    EXPECT_EQ(dm.section(), z);
    tsPkt idle = no_payload(0x100, 2);
    EXPECT_EQ(section_dmux_process(dm.d, &idle), 1);
    EXPECT_EQ(dm.section(), y);
    EXPECT_EQ(tsTestCRC(as_section(y)), 1);
}

TEST(MpegtsDmux, ContinuityFollowsTheStandard)
{
    auto s = make_section(0x80, 600);
    uint8_t cc = 0;
    auto pkts = tsfix::packets_of(as_section(s), 0x30, &cc); // 4 packets
    // 601 bytes with the pointer_field: three packets hold 552, so a fourth is needed.
    ASSERT_EQ(pkts.size(), 4u);
    struct Case {
        const char *name;
        std::vector<int> order;   // packet indexes fed (-1: a packet without payload)
        std::vector<uint8_t> ccs; // their counters
        std::vector<int> results;
        bool nocc = false;
    };
    // In the first row counter 5 is missing, so the third packet gives -1 and the fourth returns
    // 0: the section is dropped and a continuation cannot start one. In the third row the first
    // repeat of counter 4 is tolerated and the second gives -1. The rows begin at 3, so a first
    // counter need not be 0.
    const Case cases[] = {
        {"gap drops the section", {0, 1, 2, 3}, {3, 4, 6, 7}, {0, 0, -1, 0}},
        {"one duplicate is ignored", {0, 1, 1, 2, 3}, {3, 4, 4, 5, 6}, {0, 0, 0, 0, 1}},
        {"two duplicates are an error", {0, 1, 1, 1, 2}, {3, 4, 4, 4, 5}, {0, 0, 0, -1, 0}},
        {"no payload does not advance", {0, -1, 1, 2, -1, 3}, {3, 3, 4, 5, 5, 6}, {0, 0, 0, 0, 0, 1}},
        {"without the check a gap passes", {0, 1, 2, 3}, {3, 4, 6, 7}, {0, 0, 0, 1}, true},
    };
    for (const Case &c : cases) {
        Dmux dm(0x30, 1024, !c.nocc);
        for (size_t i = 0; i < c.order.size(); ++i) {
            // A copy is taken because the counter is then overwritten from the table, and the same
            // index can appear more than once.
            tsPkt p = c.order[i] < 0 ? no_payload(0x30, 0) : pkts[size_t(c.order[i])];
            tsphSetContinuityCounter(&p, c.ccs[i]);
            EXPECT_EQ(section_dmux_process(dm.d, &p), c.results[i]) << c.name << " packet " << i;
            if (c.results[i] == -1) {
                EXPECT_EQ(section_dmux_get_status(dm.d), DMUXSTAT_CCERROR) << c.name;
            }
        }
        // Only rows whose last packet completes the section have something to compare. There the
        // duplicates and empty packets must have left no trace in the bytes.
        if (c.results.back() == 1) {
            EXPECT_EQ(dm.section(), s) << c.name;
        }
    }
}

TEST(MpegtsDmux, RefusalsAndReset)
{
    auto s = make_section(0x02, 40);
    Dmux dm(0x100);
    uint8_t cc = 0;
    auto p = tsfix::packets_of(as_section(s), 0x100, &cc)[0];
    // Each bad packet is a copy of the good one with one field spoiled, so p itself can still be
    // fed after the reset.
    tsPkt foreign = p;
    tsphSetPid(&foreign, 0x101);
    EXPECT_EQ(section_dmux_process(dm.d, &foreign), -1);
    EXPECT_EQ(section_dmux_get_status(dm.d), DMUXSTAT_PIDERROR);
    tsPkt bad_ptr = p;
    // Only 183 bytes follow the pointer_field, so 200 points outside the packet.
    bad_ptr.payload[0] = 200;
    EXPECT_EQ(section_dmux_process(dm.d, &bad_ptr), -1);
    tsPkt bad_af = p;
    tsphSetAFCtrl(&bad_af, 3);
    // An adaptation field next to payload cannot be longer than 183. Counters 1 and 2 keep this
    // packet and the next in sequence.
    bad_af.payload[0] = 190;
    tsphSetContinuityCounter(&bad_af, 1);
    EXPECT_EQ(section_dmux_process(dm.d, &bad_af), -1);
    tsPkt no_room = p; // PUSI, but the adaptation field leaves no pointer_field
    tsphSetAFCtrl(&no_room, 3);
    // 183 plus the length byte uses up the 184 bytes, yet the start indicator promises a
    // pointer_field.
    no_room.payload[0] = 183;
    tsphSetContinuityCounter(&no_room, 2);
    EXPECT_EQ(section_dmux_process(dm.d, &no_room), -1);

    section_dmux_reset(dm.d);
    EXPECT_EQ(section_dmux_get_status(dm.d), DMUXSTAT_READY);
    // After the reset the good packet is accepted at once, with no trace of the refusals before
    // it.
    EXPECT_EQ(section_dmux_process(dm.d, &p), 1);
    uint8_t small[10];
    // The failed fetch does not consume the section: the next call, with 40 bytes of room, still
    // gets it.
    EXPECT_EQ(section_dmux_get_section(dm.d, small, sizeof small), -1); // never truncated
    std::vector<uint8_t> fit(40);
    EXPECT_EQ(section_dmux_get_section(dm.d, fit.data(), fit.size()), 40);
    EXPECT_EQ(fit, s);
    // Two bytes cannot even hold the three-byte start of a section, so the constructor returns
    // null.
    EXPECT_EQ(section_dmux_ctor(0, 2), nullptr);
}

// A pointer_field may point at the payload's last byte, never past it; the
// refused packet sits at the very end of its allocation so that any read
// beyond it is caught.
TEST(MpegtsDmux, PointerFieldAtThePayloadEndIsRefusedWithoutReadingPastThePacket)
{
    struct Case {
        uint8_t af_length; // 0: no adaptation field
    };
    for (Case c : {Case{0}, Case{10}, Case{181}}) {
        SCOPED_TRACE(int(c.af_length));
        // For af_length 10 the pointer_field is at 11 and n is 173. For 181 it is at 182 and n is
        // 2, which leaves a single byte for X.
        const size_t start = c.af_length ? 1u + c.af_length : 0; // pointer_field's offset
        const size_t n = 184 - start;                            // payload from the pointer_field on
        // X fills the first packet after its pointer_field and exactly the
        // second packet's n - 1 bytes before the pointer target.
        auto x = make_section(0x02, 183 + (n - 1), 7);
        // Builds the second packet with a chosen pointer_field. Everything else is the same in the
        // accepted and the refused packet, so the pointer value alone decides the outcome.
        auto second = [&](uint8_t pointer) {
            tsPkt p = raw_packet(0x100, true, 1, {0});
            if (c.af_length) {
                tsphSetAFCtrl(&p, 3);
                p.payload[0] = c.af_length;
                std::memset(p.payload + 1, 0, c.af_length); // no flags
            }
            p.payload[start] = pointer;
            std::memcpy(p.payload + start + 1, x.data() + 183, n - 1);
            return p;
        };
        tsPkt first = raw_packet(0x100, true, 0, cat({{0}, slice(x, 0, 183)}));

        Dmux ok(0x100);
        EXPECT_EQ(section_dmux_process(ok.d, &first), 0);
        // n - 1 assigns every byte after the pointer_field to the tail of X, which completes it.
        // No new section begins in this packet.
        tsPkt last = second(uint8_t(n - 1));
        EXPECT_EQ(section_dmux_process(ok.d, &last), 1);
        EXPECT_EQ(ok.section(), x);

        Dmux refused(0x100);
        EXPECT_EQ(section_dmux_process(refused.d, &first), 0);
        std::vector<uint8_t> heap(sizeof(tsPkt));
        // One more than there are bytes: the pointer claims n bytes of tail where only n - 1
        // follow it.
        tsPkt bad = second(uint8_t(n));
        std::memcpy(heap.data(), &bad, sizeof bad);
        EXPECT_EQ(section_dmux_process(refused.d, reinterpret_cast<tsPkt *>(heap.data())), -1);
        // The refusal also discards the part of X gathered from the first packet.
        EXPECT_EQ(section_dmux_get_section(refused.d, nullptr, 0), -1);
    }
}

TEST(MpegtsDmux, FullBacklogIsCountedAndReported)
{
    // Packets each carrying many small sections while the caller fetches
    // one per call: the backlog fills, the excess is counted, the rest is
    // still delivered, and the loss is reported once the backlog drained.
    Dmux dm(0x40, 64);
    auto s = make_section(0x80, 12);
    std::vector<uint8_t> body = {0};
    while (body.size() + s.size() <= 184)
        body.insert(body.end(), s.begin(), s.end());
    // 1 + 15 * 12 = 181 bytes fit and a sixteenth section would need 193, so a packet carries 15.
    const int per_packet = int((body.size() - 1) / s.size());
    int delivered = 0, reports = 0;
    // Counts both outcomes. A delivered section is compared at once, because the next call may
    // replace it.
    auto take = [&](int r) {
        if (r == 1) {
            ++delivered;
            EXPECT_EQ(dm.section(), s);
        }
        reports += r == -1;
    };
    // Every call adds 15 sections and takes out at most one, so the backlog grows by about 14 per
    // packet until it is full. The counter wraps at 16.
    for (int i = 0; i < 40; ++i) {
        tsPkt p = raw_packet(0x40, true, uint8_t(i & 15), body);
        take(section_dmux_process(dm.d, &p));
    }
    EXPECT_EQ(reports, 0);
    // The last packet had i = 39 and counter 39 & 15 = 7, which a packet without payload must
    // repeat.
    tsPkt idle = no_payload(0x40, 7);
    int r;
    // Drains the backlog and stops at the first result other than 1. That result is left out of
    // take and checked on its own: it must be the loss report.
    while ((r = section_dmux_process(dm.d, &idle)) == 1)
        take(r);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(section_dmux_get_status(dm.d), DMUXSTAT_OVERFLOW);
    // The loss is reported once; the following call is an ordinary 0.
    EXPECT_EQ(section_dmux_process(dm.d, &idle), 0);
    EXPECT_GT(section_dmux_get_dropped(dm.d), 0);
    // No section may vanish uncounted: delivered and dropped together make 40 * 15 = 600.
    EXPECT_EQ(delivered + section_dmux_get_dropped(dm.d), 40 * per_packet);
}

using FfmpegFile = tsfix::FfmpegTwoPrograms;

TEST_F(FfmpegFile, EverySectionIsReassembledWithAValidCrc)
{
    // The PAT names the PMT PIDs; PAT, PMT and SDT sections start once per
    // PUSI packet in FFmpeg's output.
    std::map<uint16_t, std::unique_ptr<Dmux>> dmux;
    // Kept per PID: packets with the start indicator, completed sections, and completed sections
    // with a wrong CRC. The first two must agree at the end.
    std::map<uint16_t, int> starts, complete, bad_crc;
    // Only the PIDs of PAT and SDT are known in advance. PMT demultiplexers are added once a PAT
    // has named them, and packets of other PIDs are skipped.
    dmux[0] = std::make_unique<Dmux>(0);
    dmux[0x11] = std::make_unique<Dmux>(0x11);
    std::set<int> table_ids;
    for (size_t i = 0; i < count(); ++i) {
        const tsPkt *p = packet(i);
        uint16_t pid = tsphGetPid(p);
        auto it = dmux.find(pid);
        if (it == dmux.end())
            continue;
        starts[pid] += tsphGetPLStartIndicator(p);
        int r = section_dmux_process(it->second->d, p);
        ASSERT_GE(r, 0) << "packet " << i;
        if (r != 1)
            continue;
        std::vector<uint8_t> s = it->second->section();
        ASSERT_FALSE(s.empty());
        complete[pid]++;
        table_ids.insert(s[0]);
        if (!tsTestCRC(as_section(s)))
            bad_crc[pid]++;
        if (pid == 0) {
            const auto *pat = reinterpret_cast<const TPat *>(s.data());
            for (int k = 0; k < tsGetPatNumPrograms(pat); ++k) {
                uint16_t pmt = tsGetPatProgramPid(pat, k);
                // The PAT repeats through the file. Replacing an existing demultiplexer would lose
                // a partly gathered PMT section and its counter state.
                if (!dmux.count(pmt))
                    dmux[pmt] = std::make_unique<Dmux>(pmt);
            }
        }
    }
    EXPECT_EQ(dmux.size(), 4u); // PAT, SDT and two PMTs
    EXPECT_EQ(table_ids, (std::set<int>{0x00, 0x02, 0x42}));
    for (const auto &[pid, n] : starts) {
        EXPECT_GT(n, 1) << pid;
        // A section that was lost, or cut off at the end of the file, would make complete smaller
        // than the number of starts.
        EXPECT_EQ(complete[pid], n) << "pid " << pid;
        EXPECT_EQ(bad_crc[pid], 0) << "pid " << pid;
    }
}

TEST(MpegtsCarousel, TimingCountersAndCycles)
{
    // Room for sections of up to 1024 bytes, a cycle every 100 positions, the PID, and space for
    // one section. Until a section is set, reads return null however late the position is.
    section_reader *r = section_reader_ctor_multi(1024, 100, 0x1FC0, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(section_reader_has_section(r), 0);
    EXPECT_EQ(section_reader_read(r, 1000), nullptr);
    auto s = make_section(0x80, 400); // three packets
    ASSERT_EQ(section_reader_set_section(r, as_section(s)), 0);
    // 401 bytes with the pointer_field: two packets hold 368, so three are used.
    EXPECT_EQ(section_reader_get_pkts_used(r), 3);
    EXPECT_EQ(section_reader_is_starting(r), 1);
    std::vector<int> at;
    std::vector<int> ccs;
    Dmux dm(0x1FC0);
    int sections = 0;
    // Cycles start at 100, 200 and 300 and send their packets at consecutive positions. The loop
    // ends with the first packet of the third cycle, hence seven packets but two completed
    // sections.
    for (int pos = 0; pos <= 300; ++pos) {
        tsPkt *p = section_reader_read(r, pos);
        if (!p)
            continue;
        at.push_back(pos);
        ccs.push_back(tsphGetContinuityCounter(p));
        if (section_dmux_process(dm.d, p) == 1) {
            ++sections;
            EXPECT_EQ(dm.section(), s);
        }
    }
    EXPECT_EQ(at, (std::vector<int>{100, 101, 102, 200, 201, 202, 300}));
    // The continuity counter runs on from one cycle to the next; restarting it would look like
    // lost packets to the demultiplexer.
    EXPECT_EQ(ccs, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(sections, 2);
    EXPECT_EQ(section_reader_get_completion_count(r), 2);
    // One packet of the third cycle is already out, so the reader is in the middle of the section.
    EXPECT_EQ(section_reader_is_starting(r), 0);

    // Room for one 1024-byte section: six packets; a larger one is refused.
    auto big = make_section(0x80, 1024), bigger = make_section(0x80, 1025);
    EXPECT_EQ(section_reader_set_section(r, as_section(big)), 0);
    EXPECT_EQ(section_reader_get_pkts_used(r), 6);
    EXPECT_EQ(section_reader_set_section(r, as_section(bigger)), -1);
    // A refused section leaves the one set before in place, still six packets long.
    EXPECT_EQ(section_reader_get_pkts_used(r), 6);
    EXPECT_EQ(section_reader_append_section(r, as_section(s)), -1); // made for one section
    EXPECT_EQ(section_reader_set_section(r, nullptr), -1);

    // Spacing between the packets of a cycle; positions wrap around.
    section_reader_set_spacing(r, 10);
    EXPECT_EQ(section_reader_get_spacing(r), 10);
    ASSERT_EQ(section_reader_set_section(r, as_section(s)), 0);
    // Six steps from here the position passes INT32_MAX and becomes negative.
    const int32_t base = INT32_MAX - 5;
    at.clear();
    for (int64_t k = 0; k <= 400; ++k) {
        // The sum is done in unsigned arithmetic because signed overflow is undefined. The step k
        // is recorded instead of the position, so the distances below are not disturbed by the
        // wrap.
        int32_t pos = int32_t(uint32_t(base) + uint32_t(k));
        if (section_reader_read(r, pos))
            at.push_back(int(k));
    }
    // The last start was at 300; positions keep growing across the wrap.
    EXPECT_FALSE(at.empty());
    // The bound holds inside a cycle through the spacing of 10, and between cycles as well.
    for (size_t i = 1; i < at.size(); ++i)
        EXPECT_GE(at[i] - at[i - 1], 10);

    section_reader_set_pid(r, 0x1234);
    EXPECT_EQ(section_reader_get_pid(r), 0x1234);
    tsPkt *next = nullptr;
    // Large steps reach the next due packet quickly, wherever the previous loop left the reader's
    // timing.
    for (int32_t pos = 0; !next; pos += 1000)
        next = section_reader_read(r, pos);
    EXPECT_EQ(tsphGetPid(next), 0x1234);
    section_reader_clear(r);
    // Clearing removes the section and also sets the completion count back to zero.
    EXPECT_EQ(section_reader_has_section(r), 0);
    EXPECT_EQ(section_reader_get_completion_count(r), 0);
    section_reader_dtor(r);
}

TEST(MpegtsCarousel, SeveralSections)
{
    // With period 0 a packet is due at every position. The 400 bytes limit a single section, not
    // the sum: 200 and 300 are both accepted.
    section_reader *r = section_reader_ctor_multi(400, 0, 0x50, 2);
    ASSERT_NE(r, nullptr);
    auto a = make_section(0x80, 200, 1), b = make_section(0x81, 300, 2), c = make_section(0x82, 20, 3);
    ASSERT_EQ(section_reader_set_section(r, as_section(a)), 0);
    ASSERT_EQ(section_reader_append_section(r, as_section(b)), 0);
    // Only 20 bytes, so it is the count of two sections that refuses it and not the size.
    EXPECT_EQ(section_reader_append_section(r, as_section(c)), -1); // full
    // 201 and 301 bytes with their pointer_fields take two packets each.
    EXPECT_EQ(section_reader_get_pkts_used(r), 4);
    Dmux dm(0x50);
    std::vector<std::vector<uint8_t>> got;
    // Eight positions are two full cycles of four packets, so the sections must come out in the
    // order they were added, twice.
    for (int pos = 0; pos < 8; ++pos) {
        tsPkt *p = section_reader_read(r, pos);
        ASSERT_NE(p, nullptr);
        if (section_dmux_process(dm.d, p) == 1)
            got.push_back(dm.section());
    }
    EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{a, b, a, b}));
    EXPECT_EQ(section_reader_get_completion_count(r), 2);
    section_reader_dtor(r);
    EXPECT_EQ(section_reader_ctor_multi(0, 1, 1, 1), nullptr);
}

} // namespace
