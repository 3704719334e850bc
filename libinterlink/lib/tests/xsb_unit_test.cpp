// libinterlink without a network: addressing, frame helpers, INFO texts,
// the IFP frame codec and the operations' argument, package and image checks.
#include "ifp.h"
#include "interlink.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

using xsbtest::TempDir;

namespace {

// A failed conversion becomes "<err>", a text no valid address can produce, so the caller's
// comparison fails with a readable value.
std::string addr_of(const unsigned char mac[6])
{
    char t[8];
    return xsb_get_addr(mac, t, sizeof t) == 0 ? t : "<err>";
}

TEST(XsbAddress, TextAndMacRoundTrip)
{
    // The three hex digits make a 12-bit address: the first goes into the low half of b4 and the
    // other two fill b5, so "e1f" gives 0x0e, 0x1f. The text read back is lower case, and in the
    // skipped-character case the missing last nibble reads as 0.
    struct {
        const char *text;
        uint8_t b4, b5;
        const char *back;
    } cases[] = {
        {"e1f", 0x0e, 0x1f, "e1f"},
        {"E1F", 0x0e, 0x1f, "e1f"},
        {"fff", 0x0f, 0xff, "fff"},
        {"000", 0x00, 0x00, "000"},
        {"e31", 0x0e, 0x31, "e31"},
        // A non-digit is skipped without using a nibble.
        {"e-3", 0x0e, 0x30, "e30"},
    };
    for (const auto &c : cases) {
        // The MAC starts with non-zero bytes, so a setter that left part of the fixed prefix or
        // the address unwritten would fail the comparison.
        unsigned char mac[6] = {1, 2, 3, 4, 5, 6};
        ASSERT_EQ(xsb_set_addr(mac, c.text), 0) << c.text;
        const unsigned char want[6] = {0x00, 0x90, 0x1F, 0x00, c.b4, c.b5};
        EXPECT_EQ(std::memcmp(mac, want, 6), 0) << c.text;
        EXPECT_EQ(addr_of(mac), c.back) << c.text;
    }
}

TEST(XsbAddress, MalformedTextsAreRefused)
{
    // Too short, empty and too long are all refused: the text must be exactly three characters,
    // and "e1ff" shows that a longer text is not cut down to its first three.
    for (const char *bad : {"e1", "e1f0", "", "e1ff"}) {
        unsigned char mac[6] = {1, 2, 3, 4, 5, 6};
        EXPECT_EQ(xsb_set_addr(mac, bad), -1) << bad;
        // A refused text still overwrites the MAC. The prefix is written and the address part
        // becomes 000, so callers must look at the return value and not expect the old bytes to
        // survive.
        const unsigned char zero[6] = {0x00, 0x90, 0x1F, 0x00, 0, 0};
        EXPECT_EQ(std::memcmp(mac, zero, 6), 0) << bad;
    }
    unsigned char mac[6];
    EXPECT_EQ(xsb_set_addr(mac, nullptr), -1);
    // Three digits and the terminating zero need four bytes. A size of 3 is refused and 4 just
    // fits.
    char small[4];
    EXPECT_EQ(xsb_get_addr(mac, small, 3), -1);
    EXPECT_EQ(xsb_get_addr(mac, small, 4), 0);

    // Destination and source get different values, so swapping the two fields, or writing one over
    // the other, would show.
    xsb_pkt pkt{};
    ASSERT_EQ(xsbpkt_set_dest(&pkt, "e30"), 0);
    ASSERT_EQ(xsbpkt_set_source(&pkt, "e31"), 0);
    char d[4], s[4];
    EXPECT_EQ(xsbpkt_get_dest(&pkt, d, 4), 0);
    EXPECT_EQ(xsbpkt_get_source(&pkt, s, 4), 0);
    EXPECT_STREQ(d, "e30");
    EXPECT_STREQ(s, "e31");
}

TEST(XsbTables, SlotTablesAreInverses)
{
    // Hardware numbers run from 0 to 7 and slot labels from 1 to 8, hence the label - 1 as index.
    // The two range asserts stop the test before a bad label could index outside the second table.
    // For example, hardware 3 has label 8, and entry 7 of the inverse table must be 3 again.
    for (int hw = 0; hw < 8; ++hw) {
        const int label = hw_enum_to_slot_num[hw];
        ASSERT_GE(label, 1);
        ASSERT_LE(label, 8);
        EXPECT_EQ(slot_num_to_hw_enum[label - 1], hw);
    }
    EXPECT_EQ(hw_enum_to_slot_num[3], 8); // the master's slot
    // Valid values are 0 to 511; both ends and their outer neighbours are tried.
    EXPECT_EQ(xsbvmap_is_valid(0), 1);
    EXPECT_EQ(xsbvmap_is_valid(511), 1);
    EXPECT_EQ(xsbvmap_is_valid(-1), 0);
    EXPECT_EQ(xsbvmap_is_valid(512), 0);
}

TEST(XsbRaw, PayloadFrameAndHexLines)
{
    uint8_t frame[64];
    const uint8_t payload[3] = {0xAA, 0xBB, 0xCC};
    // The result is the whole frame length: 6 bytes destination, 6 bytes source, 2 bytes EtherType
    // and 3 bytes payload make 17. The destination argument comes first, and 0x163 ends up as the
    // bytes 01 63.
    ASSERT_EQ(xsbraw_init_eth_payload(frame, sizeof frame, 0x163, 0xE31, payload, 3), 17);
    const uint8_t want[17] = {0x00, 0x90, 0x1F, 0x00, 0x01, 0x63, 0x00, 0x90, 0x1F,
                              0x00, 0x0E, 0x31, 0x88, 0xB7, 0xAA, 0xBB, 0xCC};
    EXPECT_EQ(std::memcmp(frame, want, 17), 0);
    // One byte less than the 17 needed is an error; the payload is not shortened to fit.
    EXPECT_EQ(xsbraw_init_eth_payload(frame, 16, 1, 2, payload, 3), -1);

    // The count returned is the number of whole bytes converted. A '#' or a line break ends the
    // input, a lone last digit is dropped ("abc" gives only AB), and text without hex digits gives
    // 0, not an error. Each len must stay within the 8 bytes of the output buffer below.
    struct {
        const char *text;
        int len;
        int count;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"0a 1B # comment 99", 8, 2, {0x0A, 0x1B}},
        {"abc", 8, 1, {0xAB}},
        {"0102030405", 3, 3, {1, 2, 3}}, // stops when the buffer is full
        {"11\n22", 8, 1, {0x11}},
        {"zz", 8, 0, {}},
    };
    for (const auto &c : cases) {
        char out[8] = {};
        EXPECT_EQ(xsbraw_line_atob(out, c.len, c.text), c.count) << c.text;
        // Byte by byte: comparing two empty vectors would memcmp null pointers.
        for (size_t i = 0; i < c.bytes.size(); ++i)
            EXPECT_EQ(static_cast<uint8_t>(out[i]), c.bytes[i]) << c.text << " byte " << i;
    }
}

TEST(XsbRaw, PacketDumpLayout)
{
    // Eighteen bytes are one full row of 16 and a second row of two, so the test covers both the
    // hex offset (000010 is 16) and a short last row. Each byte holds its own index, which makes a
    // reordering visible.
    xsb_pkt pkt{};
    auto *b = reinterpret_cast<uint8_t *>(&pkt);
    for (int i = 0; i < 18; ++i)
        b[i] = uint8_t(i);
    testing::internal::CaptureStdout();
    xsb_print_packet(&pkt, 18);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "xsb_print_packet: len=18\n"
                                                      "  000000: 0001 0203 0405 0607 0809 0a0b 0c0d 0e0f \n"
                                                      "  000010: 1011 \n");
}

// ---- INFO records ---------------------------------------------------

std::string text(int (*fn)(char *, int, const uint32_t *), uint32_t rec, int *rc = nullptr)
{
    // Runs one converter on one record. A refusal comes back as "<-1>", so the tables can list
    // refusals next to normal texts, and an empty text stays distinct from an error.
    char buf[160];
    // With the buffer full of '#', a converter that wrote nothing or forgot the terminator could
    // not pass by finding zeros already there.
    std::memset(buf, '#', sizeof buf);
    const int n = fn(buf, sizeof buf, &rec);
    if (rc)
        *rc = n;
    return n < 0 ? "<-1>" : std::string(buf);
}

TEST(XsbInfo, CountAndFetch)
{
    // After the four-byte marker come big-endian 32-bit records: 0x01330030, then 0x47090e12. The
    // all-ones word ends the list, so the zero word behind it is not counted and the result is 2.
    const uint8_t info[] = {'I',  'N',  'F',  'O',  0x01, 0x33, 0x00, 0x30, 0x47, 0x09,
                            0x0e, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
    const char *buf = reinterpret_cast<const char *>(info);
    EXPECT_EQ(xsbinfo_count_records(buf, sizeof info), 2);
    EXPECT_EQ(xsbinfo_count_records(buf, 12), 2); // no end record: the buffer's end
    // An empty buffer has zero records, while a wrong marker is an error; callers can tell the two
    // apart.
    EXPECT_EQ(xsbinfo_count_records(buf, 0), 0);
    EXPECT_EQ(xsbinfo_count_records("INFX", 4), -1);
    // A trailing fragment of a word is not a record.
    EXPECT_EQ(xsbinfo_count_records(buf, 10), 1);

    uint32_t rec = 0;
    // Indexes start at 0. Eight bytes hold the marker and one record, so index 0 is found and
    // index 1 is refused, as are a negative index and a wrong marker.
    ASSERT_EQ(xsbinfo_get_index(buf, 8, 0, &rec), 0);
    EXPECT_EQ(rec, 0x01330030u);
    EXPECT_EQ(xsbinfo_get_index(buf, 8, 1, &rec), -1);
    EXPECT_EQ(xsbinfo_get_index(buf, sizeof info, -1, &rec), -1);
    EXPECT_EQ(xsbinfo_get_index("INFX....", 8, 0, &rec), -1);
    ASSERT_EQ(xsbinfo_get_index(buf, sizeof info, 1, &rec), 0);
    EXPECT_EQ(text(xsbinfo_port_to_string, rec), "asi 0x0e12");
    ASSERT_EQ(xsbinfo_get_index(buf, sizeof info, 0, &rec), 0);
    EXPECT_EQ(text(xsbinfo_carrier_to_string, rec), "KT-3300-0");
}

TEST(XsbInfo, RecordTexts)
{
    using fn_t = int (*)(char *, int, const uint32_t *);
    // Each row gives a converter, a record word and its text. Converters check the record type in
    // the top byte: 0x03 is accepted as a version and 0x04 is not. Ports take a range of types,
    // with 0x40 and 0x5F accepted and 0x3F and 0x60 refused.
    struct {
        fn_t fn;
        // The queue words hold one bit for each port, p1 lowest. In the egress word 0x00908000 the
        // digit 9 is binary 1001, so ack lists p1 and p4, and the digit 8 gives nack p4. The
        // ingress word has the same three fields 12 bits lower: 0x00000F10 is ack on all four,
        // alert on p1.
        uint32_t rec;
        // For the audio transmit texts the first BLVDS number is the group times the number of
        // fields: group 1 of 8 fields starts at 8, group 3 of 4 fields at 12. An unknown mode such
        // as 3 gives an empty text, not a refusal.
        const char *want;
    } cases[] = {
        {xsbinfo_carrier_to_string, 0x01330030, "KT-3300-0"},
        {xsbinfo_carrier_to_string, 0x02330030, "<-1>"},
        {xsbinfo_carrier_to_string, 0x01330000, "KT-3300-?"},
        {xsbinfo_port_to_string, 0x47090e12, "asi 0x0e12"},
        {xsbinfo_port_to_string, 0x400c0e12, "rsv port type 0x0e12"},
        {xsbinfo_port_to_string, 0x5F020e30, "ifp 0x0e30"},
        {xsbinfo_port_to_string, 0x60020e30, "<-1>"},
        {xsbinfo_port_to_string, 0x3F020e30, "<-1>"},
        {xsbinfo_version_to_string, 0x03120203, "1.2.0203"},
        {xsbinfo_version_to_string, 0x04120203, "<-1>"},
        {xsbinfo_fpga_to_string, 0x02012210, "Lattice XO2 2100-1 unknown"},
        {xsbinfo_fpga_to_string, 0x02020000, "Xilinx"},
        {xsbinfo_fpga_to_string, 0x02043201, "Microsemi"},
        // 4-bit fields beyond their tables never read past them.
        {xsbinfo_fpga_to_string, 0x020F0000, "rsv15"},
        {xsbinfo_fpga_to_string, 0x0201FF5F, "Lattice rsv15 rsv15-5 rsv15"},
        {xsbinfo_fpga_to_string, 0x03012210, "<-1>"},
        {xsbinfo_blvds_to_string, 0x24040208, "lanes 8 tx 4, rx 2"},
        {xsbinfo_blvds_to_string, 0x25040208, "<-1>"},
        {xsbinfo_xsb_to_string, 0x00A5F09F, "3.456 Gbps crc [1010] tx_inv [0_1_1111] rx_inv [-_1_0000] ddel 31"},
        {xsbinfo_xsb_to_string, 0x00020F00, "3.456 Gbps crc [0000] tx_inv [0_0_0000] rx_inv [I_0_1111] sdel 0"},
        {xsbinfo_bridge_to_string, 0x00081100, "900 Mbps tx_inv [1_1] rx_inv [N_1] sdel 0"},
        {xsbinfo_sequencer_to_string, 0x00800095, "SysClk Master, L->R Top [ 1 - - 4 ] Bottom [ 5 - 7 - ]"},
        {xsbinfo_sequencer_to_string, 0x00000000, "SysClk Slave, L->R Top [ - - - - ] Bottom [ - - - - ]"},
        {xsbinfo_xqueues_eg_to_string, 0x00908000, "ack p1,p4, alert none, nack p4"},
        {xsbinfo_xqueues_ig_to_string, 0x0000000F, "ack none, alert none, nack p1,p2,p3,p4"},
        {xsbinfo_xqueues_ig_to_string, 0x00000F10, "ack p1,p2,p3,p4, alert p1, nack none"},
        {xsbinfo_audio_rx_to_string, 0x00300000, "Rx[3] no input"},
        {xsbinfo_audio_rx_to_string, 0x00300151, "BLVDS[5] => Rx[3], DCM locked & normal polarity"},
        {xsbinfo_audio_rx_to_string, 0x00300153, "BLVDS[5] => Rx[3], DCM locked & inverted polarity"},
        {xsbinfo_audio_rx_to_string, 0x00300150, "BLVDS[5] => Rx[3], DCM unlocked"},
        {xsbinfo_audio_tx_to_string, 0x03FFFFFF, ""},
        // Mode 5: 8 fields of 2 bits, group 1; field 0 = 3 (top set, value 1), field 1 = 1 (clear).
        {xsbinfo_audio_tx_to_string, 0x05000007, "Tx [ 1 - - - - - - - ] => BLVDS[8-15]"},
        // Mode 6: 8 fields of 3 bits, group 0.
        {xsbinfo_audio_tx_to_string, 0x06000007, "Tx [ 3 - - - - - - - ] => BLVDS[0-7]"},
        // Mode 10: 4 fields of 4 bits, group 2; fields 0xF, 0x8, 0x0, 0xA.
        {xsbinfo_audio_tx_to_string, 0x0A00A08F, "Tx [ 7 0 - 2 ] => BLVDS[8-11]"},
        // Mode 15: 4 fields of 5 bits, group 3; field 3 = 0x1F.
        {xsbinfo_audio_tx_to_string, 0x0F0F8000, "Tx [ - - - 15 ] => BLVDS[12-15]"},
    };
    // The record is printed in hex on failure, because several rows share a converter and only the
    // word tells them apart.
    for (const auto &c : cases)
        EXPECT_EQ(text(c.fn, c.rec), c.want) << std::hex << c.rec;
}

TEST(XsbInfo, TextsAreCutToTheBuffer)
{
    // The converters follow snprintf: they return the length of the full text, write what fits and
    // always terminate. Here a 5-byte buffer gets four characters of a 9-character text.
    const uint32_t rec = 0x01330030;
    char buf[5];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(xsbinfo_carrier_to_string(buf, 5, &rec), 9); // the full text's length
    EXPECT_STREQ(buf, "KT-3");
    const uint32_t mfg = 0x02040000;
    EXPECT_EQ(xsbinfo_fpga_to_string(buf, 5, &mfg), 9);
    EXPECT_STREQ(buf, "Micr");
    const uint32_t tx = 0x0F0F8000;
    // The full text is "Tx [ - - - 15 ] => BLVDS[12-15]", 31 characters. The parts beyond the cut
    // still have to be counted.
    EXPECT_EQ(xsbinfo_audio_tx_to_string(buf, 5, &tx), 31);
    EXPECT_STREQ(buf, "Tx [");
    // A null buffer of size 0 is allowed and yields the length, so a caller can measure before
    // allocating.
    EXPECT_EQ(xsbinfo_carrier_to_string(nullptr, 0, &rec), 9);
    EXPECT_STREQ(strPORTID[PORTID_ASI], "asi");
    // The name tables end with a null pointer, so code walking them can stop there; a new name has
    // to go before that entry.
    EXPECT_EQ(strPORTID[PORTID_LAST], nullptr);
    EXPECT_EQ(strFPGAMFG[5], nullptr);
}

// ---- IFP frames -----------------------------------------------------

using namespace xsb::ifp;

// A request payload with the frame length that build_request returned for it. The payload starts
// zeroed, so words the builder did not write read as 0, which the layout test relies on.
struct built {
    std::array<uint8_t, XSB_DATA_LEN> payload{};
    int len = 0;
};

built build(VERSION_OPERATION op, uint32_t session, uint32_t seq, ssf_cmd cmd, uint32_t addr, std::vector<uint8_t> data)
{
    built b;
    b.len = build_request({op, session, seq, cmd, addr, data}, b.payload);
    return b;
}

// Payload words are big-endian and four bytes each: word 16, the first data word, starts at byte
// 64.
uint32_t word_at(const built &b, int i) { return xsb::get_be32(b.payload.data() + 4 * i); }

// The answer a carrier gives: four words of its own, the header echoed, then
// `data` from `first` on, at exactly the request's length.
std::vector<uint8_t> answer(const built &req, int first, const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> f(size_t(req.len), 0);
    // The request's 16 header words are echoed at words 4 to 19 of the answer, which is what lets
    // parse_response match an answer to its request.
    for (int i = 0; i < 16; ++i)
        xsb::put_be32(f.data() + XSB_HDR_LEN + 4 * (4 + i), word_at(req, i));
    // Each data byte travels in the low byte of its own word with 0x100 set, as in requests. Data
    // that would run past the request's length is dropped, so the answer never grows.
    for (size_t i = 0; i < data.size() && XSB_HDR_LEN + 4 * (first + int(i)) + 4 <= req.len; ++i)
        xsb::put_be32(f.data() + XSB_HDR_LEN + 4 * (first + int(i)), 0x100 | data[i]);
    return f;
}

TEST(IfpFrame, RequestLayout)
{
    // The session 0xABCDE3 is spread over words 4 to 6, one byte each, and the sequence number is
    // word 7. Data starts at word 16. The length is 98 plus 4 for each data word, here 98 + 4 * 3
    // = 110, and the words after the data stay 0 without the 0x100 mark.
    const built b = build(VERSION_1_OPERATION_WB, 0xABCDE3, 5, SSF_CMD_NONE, 0, {0x70, 0x80, 0x00});
    EXPECT_EQ(b.len, 110);
    const uint32_t want[] = {0x149, 0x146, 0x150, 0x112, 0x1AB, 0x1CD, 0x1E3, 0x105, 0x100, 0x100, 0x100, 0x100,
                             0x100, 0x100, 0x100, 0x100, 0x170, 0x180, 0x100, 0,     0,     0,     0,     0};
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(word_at(b, i), want[i]) << "word " << i;

    // A flash read puts the command and three address bytes in front of the 256 fill bytes, hence
    // 260 data words. Address 0x012345 becomes 0x101, 0x123, 0x145.
    const built rd =
        build(VERSION_1_OPERATION_MSPI, 1, 256, SSF_CMD_READ_DATA_BYTES, 0x012345, std::vector<uint8_t>(256, 0xFF));
    EXPECT_EQ(rd.len, 98 + 4 * 260);
    EXPECT_EQ(word_at(rd, 7), 0x100u); // sequence 256 travels as its low byte
    EXPECT_EQ(word_at(rd, 16), 0x103u);
    EXPECT_EQ(word_at(rd, 17), 0x101u);
    EXPECT_EQ(word_at(rd, 18), 0x123u);
    EXPECT_EQ(word_at(rd, 19), 0x145u);
    EXPECT_EQ(word_at(rd, 20), 0x1FFu);

    // A ROM request is given no data, yet the builder fills words 16 to 271 with 0xFF itself, so
    // the frame is long enough for a 256-byte answer.
    const built rom = build(VERSION_1_OPERATION_DROM, 1, 0, SSF_CMD_NONE, 0, {});
    EXPECT_EQ(rom.len, 98 + 4 * 256);
    EXPECT_EQ(word_at(rom, 16), 0x1FFu);
    EXPECT_EQ(word_at(rom, 271), 0x1FFu);
    EXPECT_EQ(word_at(rom, 272), 0u);

    std::array<uint8_t, 8> tiny{};
    EXPECT_EQ(build_request({VERSION_1_OPERATION_WB, 1, 0, SSF_CMD_NONE, 0, {}}, tiny), -1);
    // The limit is 256 data bytes, which the read above just reaches. One more is refused although
    // the payload buffer has its normal size.
    std::vector<uint8_t> big(257);
    built b2;
    EXPECT_EQ(build_request({VERSION_1_OPERATION_WB, 1, 0, SSF_CMD_NONE, 0, big}, b2.payload), -1);
}

TEST(IfpFrame, ResponseMatchingAndData)
{
    std::array<uint8_t, MAX_DATA> out{};
    const built rd =
        build(VERSION_1_OPERATION_MSPI, 0x123453, 7, SSF_CMD_READ_DATA_BYTES, 0x10000, std::vector<uint8_t>(4, 0xFF));
    // Read data starts at word 25: 20 words of answer and echoed header, then five more words
    // before the first byte. Four fill bytes in the request make room for exactly four data bytes.
    const auto good = answer(rd, 25, {1, 2, 3, 4});
    EXPECT_EQ(parse_response(rd.payload, rd.len, SSF_CMD_READ_DATA_BYTES, good, out), 4);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[3], 4);

    // Another session, another sequence number, another length: not ours.
    auto other = good;
    // Flips the lowest bit of header word 5, the middle byte of the session. The 4 skips the
    // carrier's own words and the 3 picks the low byte of a big-endian word.
    other[XSB_HDR_LEN + 4 * (4 + 5) + 3] ^= 1;
    EXPECT_EQ(parse_response(rd.payload, rd.len, SSF_CMD_READ_DATA_BYTES, other, out), -1);
    auto late = good;
    late[XSB_HDR_LEN + 4 * (4 + 7) + 3] ^= 1;
    EXPECT_EQ(parse_response(rd.payload, rd.len, SSF_CMD_READ_DATA_BYTES, late, out), -1);
    auto longer = good;
    // The length must match exactly; one word more is refused here and one word less just below.
    longer.resize(good.size() + 4);
    EXPECT_EQ(parse_response(rd.payload, rd.len, SSF_CMD_READ_DATA_BYTES, longer, out), -1);
    EXPECT_EQ(parse_response(rd.payload, rd.len, SSF_CMD_READ_DATA_BYTES,
                             std::span<const uint8_t>(good).first(good.size() - 4), out),
              -1);

    // Status: data after the command and status words.
    const built st = build(VERSION_1_OPERATION_MSPI, 9, 0, SSF_CMD_READ_STATUS_REGISTER, 0, {0xFF});
    EXPECT_EQ(parse_response(st.payload, st.len, SSF_CMD_READ_STATUS_REGISTER, answer(st, 22, {0x03}), out), 1);
    EXPECT_EQ(out[0], 0x03);

    // Wishbone and ROM data start right after the header; at most 256 bytes.
    const built wb = build(VERSION_1_OPERATION_WB, 9, 0, SSF_CMD_NONE, 0, std::vector<uint8_t>(5, 0));
    // Five data bytes were sent but six come back, because the frame has room for one word more
    // than the request's data. The same extra word would make a ROM answer 257 bytes, which is why
    // the 256 limit matters there.
    EXPECT_EQ(parse_response(wb.payload, wb.len, SSF_CMD_NONE, answer(wb, 20, {9, 8, 7, 6, 5, 4}), out), 6);
    EXPECT_EQ(out[5], 4);
    const built rom = build(VERSION_1_OPERATION_DROM, 9, 0, SSF_CMD_NONE, 0, {});
    // Only the first byte is set, yet 256 are returned: the count follows from the frame length,
    // not from the contents.
    EXPECT_EQ(parse_response(rom.payload, rom.len, SSF_CMD_NONE, answer(rom, 20, {'A'}), out), 256);
}

// ---- Operations without a network -------------------------------------

struct OpCase {
    const char *name;
    const char *op;
    const char *ifname;
    const char *dst;
    const char *file;
    const char *offset;
    const char *size;
    ERR err;
    // Text that must occur somewhere in the log. An empty string matches any log, so those rows
    // check only the error code.
    const char *log_has;
};

class IfpOp : public ::testing::Test {
protected:
    // Tests also call this directly at the start of each table row, so it must reset everything a
    // former operation left in x.
    void SetUp() override
    {
        xsbifp_init(&x);
        x.source = "e31";
        std::strcpy(x.dst, "e30");
        x.msg = MSG_QUIET;
        std::strcpy(x.carrier, "KT-3300");
        std::strcpy(x.fpga, "XO3LF_2100E");
        write_lib();
    }
    void write_lib()
    {
        // "@name" opens a group, and "@default" is used when none is given. A bare "@" closes the
        // group, so f4.img cannot be found. A later "@other" does not close "@late", so late.img
        // still belongs to it. A line has a key and an image name; further words are ignored, and
        // a key alone is also the file name.
        xsbtest::write_text(lib / "pkg", "# image package\n"
                                         "@other\n"
                                         "KT-3300__XO3LF_2100E other.img\n"
                                         "@default\n"
                                         "KT-3300__XO3LF_2100E__2 f2.img  trailing words\n"
                                         "KT-3300__XO3LF_2100E__3    f3.img\n"
                                         "KT-1000__XO3L_640E\n"
                                         "@\n"
                                         "KT-3300__XO3LF_2100E__4 f4.img\n"
                                         "@late\n"
                                         "@other\n"
                                         "KT-9999__XO3L_640E late.img\n");
        // These images all carry the KT-3300 design, late.img too, so looking that one up for
        // KT-9999 finds the file and then fails the header check.
        for (const char *f : {"other.img", "f2.img", "f3.img", "f4.img", "late.img"})
            xsbtest::write_file(lib / f, xsbtest::make_image("KT-3300", "XO3LF-2100E", 4096));
        xsbtest::write_file(lib / "KT-1000__XO3L_640E", xsbtest::make_image("KT-1000", "XO3L-640E", 4096));
    }
    int run(const char *op)
    {
        x.op = op;
        return xsbifp_op(&x);
    }
    TempDir lib;
    xsbifp x;
};

TEST_F(IfpOp, ArgumentErrors)
{
    const std::string img = lib / "f2.img";
    // Operation names ignore case. In the "bad size" row the offset "0x10" must be accepted for
    // the size error to be reached, so hex offsets are valid. Refresh is the one row that succeeds
    // although nothing answers.
    const OpCase cases[] = {
        {"no op", nullptr, "loopback", "e30", nullptr, nullptr, nullptr, ERR_OP_ARG, ""},
        {"unknown op", "flash", "loopback", "e30", nullptr, nullptr, nullptr, ERR_OP_ARG, ""},
        {"id bad dest digit", "id", "loopback", "e15", nullptr, nullptr, nullptr, ERR_DESTINATION_ARG, ""},
        {"id dest with prefix", "id", "loopback", "0xe", nullptr, nullptr, nullptr, ERR_DESTINATION_ARG, ""},
        {"id dest too high", "id", "loopback", "e80", nullptr, nullptr, nullptr, ERR_DESTINATION_ARG, ""},
        {"id dest unterminated", "id", "loopback", "e3012345", nullptr, nullptr, nullptr, ERR_DESTINATION_ARG, ""},
        {"no interface", "erase", nullptr, "e30", nullptr, nullptr, nullptr, ERR_IFNAME_ARG, ""},
        {"read without file", "read", "loopback", "e30", nullptr, nullptr, nullptr, ERR_FILE_ARG, "MODE(ERR)"},
        {"bad offset", "read", "loopback", "e30", img.c_str(), "-1", nullptr, ERR_OFFSET_ARG, ""},
        {"unparsable offset", "read", "loopback", "e30", img.c_str(), "12k", nullptr, ERR_OFFSET_ARG, ""},
        {"bad size", "read", "loopback", "e30", img.c_str(), "0x10", "0", ERR_SIZE_ARG, ""},
        // Loopback: every exchange fails, nothing is sent.
        {"loopback erase", "erase", "loopback", "e30", nullptr, nullptr, nullptr, ERR_REQRSP_SOCKET, "ERASE_ERR"},
        {"loopback id", "ID", "loopback", "e30", nullptr, nullptr, nullptr, ERR_ID_NO_CARRIER,
         "IFP CS=8 HW=3  REPEATER"},
        {"loopback refresh", "Refresh", "loopback", "e30", nullptr, nullptr, nullptr, ERR_NONE, ""},
    };
    for (const auto &c : cases) {
        SetUp();
        x.ifname = c.ifname;
        // Copying at most the size of the array lets a long text fill dst without a terminator, a
        // state that strcpy could not produce without overrunning it.
        std::memcpy(x.dst, c.dst, std::min(sizeof x.dst, std::strlen(c.dst) + 1));
        x.file = c.file;
        x.offset = c.offset;
        x.size = c.size;
        EXPECT_EQ(run(c.op), c.err == ERR_NONE ? 0 : -1) << c.name;
        EXPECT_EQ(x.err, c.err) << c.name;
        EXPECT_NE(std::string(x.log_msg).find(c.log_has), std::string::npos) << c.name << ": " << x.log_msg;
    }
    // A read that failed leaves no output file.
    EXPECT_FALSE(std::filesystem::exists(lib / "out.bin"));
    x.ifname = "loopback";
    x.file = nullptr;
    std::string out = lib / "out.bin";
    // x keeps only the pointer, so the string has to outlive the run.
    x.file = out.c_str();
    EXPECT_EQ(run("read"), -1);
    EXPECT_EQ(x.err, ERR_REQRSP_SOCKET);
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(IfpOp, PackageLookup)
{
    struct {
        const char *name;
        const char *carrier, *fpga;
        uint32_t function;
        const char *group;
        const char *target; // relative to the library, "" for none
        // ERR_REQRSP_SOCKET counts as success for the lookup: the image was found and passed its
        // header check, and only the exchange over loopback failed.
        ERR err;
    } cases[] = {
        {"function key", "KT-3300", "XO3LF_2100E", 2, nullptr, "f2.img", ERR_REQRSP_SOCKET},
        {"short key matches the longer line", "KT-3300", "XO3LF_2100E", 0, nullptr, "f2.img", ERR_REQRSP_SOCKET},
        {"other function", "KT-3300", "XO3LF_2100E", 3, nullptr, "f3.img", ERR_REQRSP_SOCKET},
        {"one word names the image", "KT-1000", "XO3L_640E", 0, nullptr, "KT-1000__XO3L_640E", ERR_REQRSP_SOCKET},
        {"after a closing @", "KT-3300", "XO3LF_2100E", 4, nullptr, "", ERR_TARGET},
        {"another group", "KT-3300", "XO3LF_2100E", 0, "other", "other.img", ERR_REQRSP_SOCKET},
        {"a later group does not close", "KT-9999", "XO3L_640E", 0, "late", "late.img", ERR_TARGET_DESIGN},
        {"missing group", "KT-3300", "XO3LF_2100E", 0, "nosuch", "", ERR_GROUP_NONE},
    };
    for (const auto &c : cases) {
        SetUp();
        x.ifname = "loopback";
        x.library = lib.path().c_str();
        std::strcpy(x.carrier, c.carrier);
        std::strcpy(x.fpga, c.fpga);
        x.function = c.function;
        x.group = c.group;
        EXPECT_EQ(run("verify"), -1) << c.name;
        EXPECT_EQ(x.err, c.err) << c.name << ": " << x.log_msg;
        // Rows without a target stop before a file is chosen, so there is no path to compare.
        if (*c.target) {
            EXPECT_EQ(std::string(x.target_file), lib / c.target) << c.name;
        }
        // A target that fails its header check: the error word joins its entry.
        if (c.err == ERR_TARGET_DESIGN) {
            EXPECT_EQ(std::string(x.log_msg), "  TGF=\"" + (lib / c.target) + "\"DESIGN(ERR)") << c.name;
        }
    }

    // Library and package that are not there.
    SetUp();
    x.ifname = "loopback";
    // The trailing slash is gone in the logged path, so joining a file name to it gives a single
    // separator.
    x.library = "/nonexistent/lib/";
    EXPECT_EQ(run("update"), -1);
    EXPECT_EQ(x.err, ERR_LIBRARY_ARG);
    EXPECT_STREQ(x.log_msg, "  LIB=\"/nonexistent/lib\"NONE(ERR)");
    x.library = lib.path().c_str();
    x.package = "nosuch.pkg";
    EXPECT_EQ(run("update"), -1);
    EXPECT_EQ(x.err, ERR_PACKAGE_ARG);
    // The full package path is filled in even when the file does not exist, so a caller can report
    // what was looked for.
    EXPECT_EQ(std::string(x.package_file), lib / "nosuch.pkg");
}

TEST_F(IfpOp, DefaultLibraryLivesUnderTheRoot)
{
    TempDir root;
    std::filesystem::create_directories(root / "usr/local/share/xsbifp");
    std::filesystem::copy_file(lib / "pkg", root / "usr/local/share/xsbifp/pkg");
    std::filesystem::copy_file(lib / "f2.img", root / "usr/local/share/xsbifp/f2.img");
    // With no library set, the default directory is looked up below KD_ROOT. Only the package and
    // f2.img are copied there, so function 2 must resolve to that copy and not to the fixture's
    // library.
    setenv("KD_ROOT", root.path().c_str(), 1);
    x.ifname = "loopback";
    x.function = 2;
    EXPECT_EQ(run("verify"), -1);
    // Cleared before the checks, since the environment belongs to the whole process and would
    // redirect later tests.
    unsetenv("KD_ROOT");
    EXPECT_EQ(x.err, ERR_REQRSP_SOCKET);
    EXPECT_EQ(std::string(x.target_file), root / "usr/local/share/xsbifp/f2.img");
}

TEST_F(IfpOp, ImageHeaderChecks)
{
    auto img = xsbtest::make_image("KT-3300", "XO3LF-2100E", 4096);
    const std::string file = lib / "t.img";
    x.ifname = "loopback";
    x.file = file.c_str();
    // With a file given, the package is not consulted. The rows separate three failures: a file
    // too short to read the header from, one without a preamble, and one whose design names
    // another carrier. An empty carrier name matches no image.
    struct {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *carrier;
        ERR err;
        const char *word;
    } cases[] = {
        {"good", img, "KT-3300", ERR_REQRSP_SOCKET, "VERIFY_ERR"},
        {"other carrier", img, "KT-3301", ERR_TARGET_DESIGN, "DESIGN(ERR)"},
        {"no name", img, "", ERR_TARGET_DESIGN, "DESIGN(ERR)"},
        {"no preamble", std::vector<uint8_t>(2048, 0x11), "KT-3300", ERR_TARGET_PREAMBLE, "PREAMBLE(ERR)"},
        {"too short", std::vector<uint8_t>(img.begin(), img.begin() + 1000), "KT-3300", ERR_FILE_READ, "READ(ERR)"},
    };
    // The preamble must come within the first 1024 bytes.
    std::vector<uint8_t> late(2048, 0x11);
    late[1500] = 0xBD;
    for (auto &c : cases) {
        xsbtest::write_file(file, c.bytes);
        // The last row leaves KT-3300 in place, which the size check after the loop needs to get
        // past the design check.
        std::strcpy(x.carrier, c.carrier);
        EXPECT_EQ(run("VERIFY"), -1) << c.name;
        EXPECT_EQ(x.err, c.err) << c.name;
        EXPECT_NE(std::string(x.log_msg).find(c.word), std::string::npos) << c.name << ": " << x.log_msg;
    }
    xsbtest::write_file(file, late);
    EXPECT_EQ(run("verify"), -1);
    EXPECT_EQ(x.err, ERR_TARGET_PREAMBLE);

    // An image that would run past the end of the flash is refused.
    xsbtest::write_file(file, img);
    // The offset lies inside the flash, but 0x80000 - 2048 + 4096 ends 2048 bytes beyond 0x80000.
    // The check has to use the end of the image, not just its start.
    x.image_offset = 0x80000 - 2048;
    EXPECT_EQ(run("program"), -1);
    EXPECT_EQ(x.err, ERR_TARGET);
    EXPECT_NE(std::string(x.log_msg).find("SIZE(ERR)"), std::string::npos);
}

TEST_F(IfpOp, MessagesOnlyWhenLoggingAndVerbose)
{
    x.ifname = "loopback";
    // Output needs both the global print switch and MSG_VERBOSE on the operation; MSG_LOG alone
    // prints nothing.
    struct {
        unsigned print;
        MSG msg;
        bool shown;
    } cases[] = {{1, MSG_VERBOSE, true}, {1, MSG_LOG, false}, {1, MSG_QUIET, false}, {0, MSG_VERBOSE, false}};
    for (const auto &c : cases) {
        xsb_print_logs(c.print);
        x.msg = c.msg;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        run("erase");
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out.find("Operation is \"ERASE\"") != std::string::npos, c.shown) << out;
        EXPECT_EQ(out.find("FAILURE (request-response socket)") != std::string::npos, c.shown) << out;
        // A silent run must leave both streams completely empty, not merely lack the two messages
        // above.
        if (!c.shown) {
            EXPECT_EQ(out, "");
            EXPECT_EQ(err, "");
        }
    }
    xsb_print_logs(0);
    EXPECT_EQ(xsbifp_op(nullptr), -1);
}

} // namespace
