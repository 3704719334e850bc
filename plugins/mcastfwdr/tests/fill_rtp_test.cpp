// An output's record of its rates, and RTP framing.
#include "packet/fill.h"
#include "packet/rtp.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The expected constants are the surplus of output over input, divided by the input rate and split
// into a whole and a signed fractional part. For 10 to 25 Mbit/s the surplus is 15, and 15 / 10 =
// 1.5 gives 1.0 and 0.5; for 20 to 15 it is -5 / 20 = -0.25, so the whole part stays 0. With an
// input of 0 there is no ratio to form, and the expected pair is 1.0 and 0.0. The every-packet
// flag drops to 0 only in the row whose output is slower.
TEST(McfFill, RatePairsSetTheConstants)
{
    struct Case {
        int in, out;
        double whole, fract, fill;
        int every;
    } cases[] = {
        {0, 10000000, 1.0, 0.0, 10.0, 1},          // no input yet
        {10000000, 10000000, 0.0, 0.0, 0.0, 1},    // equal
        {10000000, 25000000, 1.0, 0.5, 15.0, 1},   // faster output
        {20000000, 15000000, 0.0, -0.25, -5.0, 0}, // slower output
    };
    for (const auto &c : cases) {
        mcastfwdr_fill *f = mcastfwdr_fill_ctor(3, c.in, c.out);
        ASSERT_NE(f, nullptr);
        EXPECT_DOUBLE_EQ(mcastfwdr_fill_test_get_PKTS_WHOLE(f), c.whole) << c.in << "->" << c.out;
        EXPECT_DOUBLE_EQ(mcastfwdr_fill_test_get_PKTS_FRACT(f), c.fract) << c.in << "->" << c.out;
        EXPECT_DOUBLE_EQ(mcastfwdr_fill_get_mbps_fill(f), c.fill);
        EXPECT_EQ(f->CAN_SEND_EVERY_PACKET, c.every);
        mcastfwdr_fill_dtor(f);
    }
    const uint8_t *null_pkt = mcastfwdr_fill_get_packet();
    // Sync byte, PID 0x1FFF (the null PID), then payload only with a continuity counter of 0.
    const uint8_t head[] = {0x47, 0x1F, 0xFF, 0x10};
    EXPECT_EQ(std::memcmp(null_pkt, head, 4), 0);
    for (int i = 4; i < 188; ++i)
        ASSERT_EQ(null_pkt[i], 0xFF) << i;
}

// A datagram: RTP header (optionally with CSRCs and an extension) and
// seven packets whose first byte is 0x47 and second the packet's index.
std::vector<uint8_t> datagram(uint16_t seq, uint8_t pt = 33, int csrc = 0, int ext_words = -1)
{
    // The top bits hold RTP version 2, the low four bits the CSRC count, and 0x10 the extension
    // flag. An ext_words of -1 means no extension, while 0 still sets the flag and adds an empty
    // one.
    std::vector<uint8_t> d = {uint8_t(0x80 | csrc | (ext_words >= 0 ? 0x10 : 0)),
                              pt,
                              uint8_t(seq >> 8),
                              uint8_t(seq),
                              0,
                              0,
                              0,
                              1,
                              0,
                              0,
                              0,
                              2};
    d.insert(d.end(), size_t(4 * csrc), 0xCC);
    if (ext_words >= 0) {
        // The length field counts 32-bit words after this four-byte extension header, so an
        // extension of one word takes 8 bytes in all.
        d.insert(d.end(), {0xBE, 0xDE, 0, uint8_t(ext_words)});
        d.insert(d.end(), size_t(4 * ext_words), 0xEE);
    }
    for (int i = 0; i < 7; ++i) {
        std::vector<uint8_t> p(188, 0xAB);
        p[0] = 0x47;
        p[1] = uint8_t(i);
        d.insert(d.end(), p.begin(), p.end());
    }
    return d;
}

// Offsets are 12 fixed bytes, 4 per CSRC, and 4 plus 4 per word for an extension: two CSRCs give
// 12 + 8 = 20, one CSRC with an empty extension 12 + 4 + 4 = 20. For a refused payload type the
// pointer and length come back unchanged.
TEST(McfRtp, SkipFindsTheTransportStreamAfterEveryHeaderKind)
{
    struct Case {
        std::vector<uint8_t> d;
        int is_rtp;
        int offset;
    } cases[] = {
        {datagram(1), 1, 12},           {datagram(2, 33, 2), 1, 20}, // two CSRCs
        {datagram(3, 33, 0, 1), 1, 20},                              // an extension of one word
        {datagram(4, 33, 1, 0), 1, 20},                              // a CSRC and an empty extension
        {datagram(5, 96), 0, 0},                                     // another payload type: not ours
    };
    for (auto &c : cases) {
        // Fresh for each case, so the sequence number of one row is not checked against another's.
        mcastfwdr_rtp_hdr state{};
        int new_len = 0, is_rtp = -1;
        uint8_t *ts = rtp_hdr_skip_state(&state, c.d.data(), int(c.d.size()), &new_len, &is_rtp);
        EXPECT_EQ(is_rtp, c.is_rtp);
        EXPECT_EQ(ts - c.d.data(), c.offset);
        EXPECT_EQ(new_len, int(c.d.size()) - c.offset);
        if (c.is_rtp) {
            EXPECT_EQ(new_len, 7 * 188);
            EXPECT_EQ(ts[0], 0x47);
            EXPECT_EQ(ts[1], 0);
        }
    }
    // Shorter than its own header: not RTP.
    std::vector<uint8_t> cut = datagram(9, 33, 3);
    // Three CSRCs make the header 12 + 12 = 24 bytes, but only 20 are passed in.
    int new_len = 0, is_rtp = -1;
    EXPECT_EQ(rtp_hdr_skip_state(nullptr, cut.data(), 20, &new_len, &is_rtp), cut.data());
    EXPECT_EQ(is_rtp, 0);
    EXPECT_EQ(new_len, 20);
    EXPECT_EQ(rtp_hdr_length(cut.data(), 11), -1);
}

TEST(McfRtp, SequenceChecksWrapAndResynchronise)
{
    kdtest::LogCapture log;
    mcastfwdr_rtp_hdr *h = rtp_hdr_ctor();
    // The first number is accepted whatever it is, and 65535 is followed by 0. After a mismatch
    // the next expected number is the received one plus 1: 5 fails against 2, 7 against 6, 8 then
    // passes, and the repeated 8 fails against 9.
    struct Step {
        uint16_t seq;
        int rc;
    } steps[] = {{65534, 0}, {65535, 0}, {0, 0}, {1, 0}, {5, -1}, {7, -1}, {8, 0}, {8, -1}};
    for (const auto &s : steps) {
        std::vector<uint8_t> d = datagram(s.seq);
        EXPECT_EQ(rtp_hdr_verify_seq_num(h, d.data()), s.rc) << s.seq;
    }
    // One line a second: the first jump's; the two after it are counted.
    EXPECT_EQ(log.count("unexpected rtp sequence number. act: 5, exp: 2 "), 1);
    EXPECT_EQ(log.count("unexpected rtp sequence number"), 1);
    h->log_brake.last_ns -= 1000000000; // as a second later
    std::vector<uint8_t> d = datagram(20);
    EXPECT_EQ(rtp_hdr_verify_seq_num(h, d.data()), -1);
    EXPECT_EQ(log.count("unexpected rtp sequence number. act: 20, exp: 9 "), 1);
    EXPECT_EQ(log.count("unexpected rtp sequence number"), 2);
    rtp_hdr_dtor(h);

    // 5 then 7 through skip: one warning of each kind, 8 is fine again.
    mcastfwdr_rtp_hdr state{};
    log.clear();
    for (uint16_t seq : {5, 7, 8}) {
        std::vector<uint8_t> d = datagram(seq);
        int n = 0, is_rtp = 0;
        rtp_hdr_skip_state(&state, d.data(), int(d.size()), &n, &is_rtp);
    }
    EXPECT_EQ(log.count("Detected bad rtp seq num!"), 1);
    EXPECT_EQ(log.count("unexpected rtp sequence number"), 1);
    // Another jump within the second is counted; the next one a second on
    // tells how many were left out.
    for (uint16_t seq : {20, 40}) {
        // 20 fails against 9 while the brake still holds, so it is only counted. Moving last_ns
        // back a second lets the line for 40 out without a sleep, and it carries the one left out.
        if (seq == 40)
            state.log_brake.last_ns -= 1000000000;
        std::vector<uint8_t> d = datagram(seq);
        int n = 0, is_rtp = 0;
        rtp_hdr_skip_state(&state, d.data(), int(d.size()), &n, &is_rtp);
    }
    EXPECT_EQ(log.count("Detected bad rtp seq num!"), 2);
    EXPECT_EQ(log.count("Detected bad rtp seq num! (1 more since)"), 1);
    EXPECT_EQ(log.count("act: 40, exp: 21 "), 1);
}

TEST(McfRtp, OutgoingHeaderAndFieldReaders)
{
    uint8_t buf[12 + 188];
    // A non-zero fill shows up any header byte that the two setters leave unwritten.
    std::memset(buf, 0x55, sizeof buf);
    rtp_hdr_set_initial(buf);
    rtp_hdr_set_update(buf, 0xBEEF, 0x01020304);
    const uint8_t want[12] = {0x80, 0x21, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(buf, want, 12), 0);
    const rtp_hdr h = rtp_hdr_parse(buf);
    EXPECT_EQ(h.version, 2);
    EXPECT_EQ(h.payload_type, 33);
    EXPECT_EQ(h.sequence_number, 0xBEEF);
    EXPECT_EQ(h.timestamp, 0x01020304u);
    EXPECT_EQ(h.marker, 0);
    EXPECT_EQ(rtp_hdr_is_rtp_packet(buf), 1);
    // Marks the first payload byte. After the removal it is found at buf[0], which held 0x80, so
    // the payload has been moved to the front of the same buffer.
    buf[12] = 0x47;
    EXPECT_EQ(rtp_hdr_remove(buf, int(sizeof buf)), 188);
    EXPECT_EQ(buf[0], 0x47);
}

} // namespace
