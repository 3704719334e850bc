// The stream check against small hand-made streams: one program at a
// constant 2 Mbit/s (PAT and PMT every 100 ms, a PCR every 26 packets,
// video and audio PES with a PTS every 40 and 24 ms, 700 and 500 ms before
// the program's clock reaches them), clean and with one known fault each.
// Every fault must be named, by the measurement it breaks, and nothing
// else; what stays within the limits must pass.
#include "ts_check.h"

#include <mpegts_crc.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using packet = std::array<uint8_t, 188>;

constexpr double kBps = 2000000;
constexpr double kTicksPerPacket = 1504 * 27e6 / kBps; // 20,304
constexpr uint64_t kWrap = 2576980377600ull;
constexpr size_t kPackets = 5319; // 4 s
constexpr int kPmtPid = 0x100, kVideo = 0x200, kAudio = 0x201;
constexpr double kMs = 27000; // ticks

// The stream and where its kinds of packets are.
struct stream {
    std::vector<packet> p;
    std::vector<size_t> pat, pmt, pcr, audio_pes;
    uint64_t pcr_base = 0;
};

void set_pcr(packet &b, uint64_t v)
{
    v %= kWrap;
    const uint64_t base = v / 300, ext = v % 300;
    b[6] = uint8_t(base >> 25);
    b[7] = uint8_t(base >> 17);
    b[8] = uint8_t(base >> 9);
    b[9] = uint8_t(base >> 1);
    b[10] = uint8_t((base & 1) << 7 | 0x7E | ext >> 8);
    b[11] = uint8_t(ext);
}

uint64_t pcr_of(const packet &b)
{
    const uint64_t base =
        uint64_t(b[6]) << 25 | uint64_t(b[7]) << 17 | uint64_t(b[8]) << 9 | uint64_t(b[9]) << 1 | b[10] >> 7;
    return base * 300 + ((b[10] & 1) << 8 | b[11]);
}

// A packet of one section (pointer field 0), CRC appended.
packet section(int pid, uint8_t cc, std::vector<uint8_t> s)
{
    const uint32_t crc = DvbCrc32Compute(s.data(), s.size());
    for (int k = 3; k >= 0; --k)
        s.push_back(uint8_t(crc >> (8 * k)));
    packet b;
    b.fill(0xFF);
    b[0] = 0x47, b[1] = uint8_t(0x40 | pid >> 8), b[2] = uint8_t(pid), b[3] = uint8_t(0x10 | cc), b[4] = 0;
    std::memcpy(&b[5], s.data(), s.size());
    return b;
}

packet payload(int pid, uint8_t cc, bool start)
{
    packet b;
    b.fill(0xA5);
    b[0] = 0x47, b[1] = uint8_t((start ? 0x40 : 0) | pid >> 8), b[2] = uint8_t(pid), b[3] = uint8_t(0x10 | cc);
    return b;
}

// A PES start with a PTS (stream id 0xE0 video, 0xC0 audio; 90 kHz).
packet pes(int pid, uint8_t cc, uint8_t stream_id, uint64_t pts)
{
    packet b = payload(pid, cc, true);
    pts &= (uint64_t(1) << 33) - 1;
    const uint8_t head[] = {0,
                            0,
                            1,
                            stream_id,
                            0,
                            0,
                            0x80,
                            0x80,
                            5,
                            uint8_t(0x21 | (pts >> 29 & 0x0E)),
                            uint8_t(pts >> 22),
                            uint8_t((pts >> 14 & 0xFE) | 1),
                            uint8_t(pts >> 7),
                            uint8_t((pts << 1 & 0xFE) | 1)};
    std::memcpy(&b[4], head, sizeof head);
    return b;
}

// The stream of `packets` packets; with a `loop`, its layout repeats every
// `loop` packets and its video PES are sent 700, 690, 680 or 670 ms before
// their time in turn (a multiplexer's PES leave earlier or later with
// their sizes), every loop alike.
stream make(uint64_t pcr_base = 1000 * 27000000ull, size_t packets = kPackets, size_t loop = 0, double ppm = 0)
{
    stream s;
    s.pcr_base = pcr_base;
    uint8_t pat_cc = 0, pmt_cc = 0, video_cc = 0, audio_cc = 0;
    // A packet's time on the program's clock, `ppm` fast against the bytes.
    const double tick = kTicksPerPacket * (1 + ppm * 1e-6);
    for (size_t n = 0; n < packets; ++n) {
        const size_t i = loop ? n % loop : n;
        packet b;
        // The program's clock where the packet is, in 90 kHz ticks.
        const uint64_t now90 = (pcr_base + uint64_t(std::llround(double(n) * tick))) / 300;
        if (i % 26 == 5) {
            b = payload(kVideo, video_cc++ & 15, false);
            b[3] |= 0x20;
            b[4] = 7;
            b[5] = 0x10;
            set_pcr(b, pcr_base + uint64_t(std::llround(double(n) * tick)));
            s.pcr.push_back(n);
        } else if (i % 133 == 0) {
            b = section(0, pat_cc++ & 15, {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE1, 0x00});
            s.pat.push_back(n);
        } else if (i % 133 == 1) {
            b = section(kPmtPid, pmt_cc++ & 15, {0x02, 0xB0, 0x17, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE2, 0x00, 0xF0,
                                                 0x00, 0x02, 0xE2, 0x00, 0xF0, 0x00, 0x04, 0xE2, 0x01, 0xF0, 0x00});
            s.pmt.push_back(n);
        } else if (i % 53 == 7) {
            b = pes(kVideo, video_cc++ & 15, 0xE0, now90 + 90 * (700 - (loop ? 10 * (i / 53 % 4) : 0)));
        } else if (i % 32 == 9) {
            b = pes(kAudio, audio_cc++ & 15, 0xC0, now90 + 90 * 500);
            s.audio_pes.push_back(n);
        } else if (i % 3 == 0) {
            b = payload(kVideo, video_cc++ & 15, false);
        } else {
            b.fill(0xFF);
            b[0] = 0x47, b[1] = 0x1F, b[2] = 0xFF, b[3] = 0x10;
        }
        s.p.push_back(b);
    }
    return s;
}

// Seconds from the start at which the datagram of a packet arrived; NaN:
// unknown.
using arrival = std::function<double(size_t)>;

// The stream in datagrams as a receiver gets them.
void feed(tscheck::stream_check &c, const stream &s, const arrival &at_s = {})
{
    for (size_t i = 0; i < s.p.size(); i += 7) {
        const double at = at_s ? at_s(i) : std::nan("");
        c.datagram(s.p[i].data(), 188 * std::min<size_t>(7, s.p.size() - i), false,
                   std::isnan(at) ? -1 : 5000000000 + std::llround(at * 1e9));
    }
}

tscheck::report check(const stream &s)
{
    tscheck::stream_check c;
    feed(c, s);
    return c.measure();
}

// Moves every PCR from the n-th on by `ticks`; flags the n-th when asked.
void move_pcrs(stream &s, size_t n, double ticks, bool flag = false, size_t until = SIZE_MAX)
{
    for (size_t k = n; k < s.pcr.size() && k < until; ++k)
        set_pcr(s.p[s.pcr[k]], uint64_t(double(pcr_of(s.p[s.pcr[k]])) + ticks + double(kWrap)));
    if (flag)
        s.p[s.pcr[n]][5] |= 0x80;
}

// Replaces the packets at these positions in [from, to) by null packets;
// with `sent_so`, the PID's other packets count on as if they never were.
void blank(stream &s, const std::vector<size_t> &at, size_t from, size_t to, bool sent_so = false)
{
    int pid = -1;
    for (size_t i : at)
        if (i >= from && i < to) {
            pid = (s.p[i][1] & 0x1F) << 8 | s.p[i][2];
            s.p[i].fill(0xFF);
            s.p[i][0] = 0x47, s.p[i][1] = 0x1F, s.p[i][2] = 0xFF, s.p[i][3] = 0x10;
        }
    uint8_t cc = 0;
    for (packet &b : s.p)
        if (sent_so && ((b[1] & 0x1F) << 8 | b[2]) == pid)
            b[3] = uint8_t((b[3] & 0xF0) | (cc++ & 15));
}

struct fault_case {
    const char *what;
    std::function<void(stream &)> apply;
    std::vector<const char *> fails; // the failures expected, in the report's order; none: passes
};

// The report fails in these lines (each a line's start) and no others.
void expect_fails(const tscheck::report &r, const std::vector<const char *> &fails)
{
    const std::vector<std::string> f = r.failures();
    ASSERT_EQ(f.size(), fails.size()) << r.text();
    for (size_t i = 0; i < f.size(); ++i)
        EXPECT_EQ(f[i].rfind(fails[i], 0), 0u) << r.text();
}

void expect_case(const fault_case &c)
{
    SCOPED_TRACE(c.what);
    stream s = make();
    c.apply(s);
    expect_fails(check(s), c.fails);
}

TEST(StreamCheck, EachFaultIsNamedByItsMeasurementAndWithinTheLimitsPasses)
{
    const size_t half = kPackets / 2;
    const fault_case cases[] = {
        {"clean", [](stream &) {}, {}},
        {"a PCR 440 ns off", [](stream &s) { move_pcrs(s, 50, 12, false, 51); }, {}},
        {"a PCR 1 us off", [](stream &s) { move_pcrs(s, 50, 27, false, 51); }, {"PCR 0x200: 2 of 204 intervals off"}},
        // An output that realigns to its input: one interval 25 ms long,
        // a later one 25 ms short (back, past the PCR before it).
        {"realigned without the indicator",
         [](stream &s) { move_pcrs(s, 50, 25 * kMs, false, 60); },
         {"PCR 0x200: 1 steps without the discontinuity indicator", "PCR 0x200: 1 of 203 intervals off"}},
        {"a step back without the indicator",
         [](stream &s) { move_pcrs(s, 100, -25 * kMs); },
         {"PCR 0x200: 1 steps without the discontinuity indicator"}},
        {"a step back with the indicator", [](stream &s) { move_pcrs(s, 100, -25 * kMs, true); }, {}},
        {"a step on by 150 ms without the indicator",
         [](stream &s) { move_pcrs(s, 100, 150 * kMs); },
         {"PCR 0x200: 1 steps without the discontinuity indicator"}},
        {"a step on by 15 ms without the indicator",
         [](stream &s) { move_pcrs(s, 100, 15 * kMs); },
         {"PCR 0x200: 1 of 204 intervals off"}},
        {"a step on by 15 ms with the indicator", [](stream &s) { move_pcrs(s, 100, 15 * kMs, true); }, {}},
        // 10 ppm faster from half way: each interval within 500 ns, the
        // PCRs at the bend 1.25 us off the line of the second around them.
        {"a PCR clock that bends",
         [](stream &s) {
             for (size_t k = 0; k < s.pcr.size(); ++k)
                 if (s.pcr[k] > half)
                     move_pcrs(s, k, double(s.pcr[k] - half) * kTicksPerPacket * 1e-5, false, k + 1);
         },
         {"PCR 0x200: 0 of 204 intervals off"}},
        {"a PCR gap of 59 ms",
         [](stream &s) {
             for (size_t k = 40; k < 42; ++k)
                 s.p[s.pcr[k]][5] &= uint8_t(~0x10); // the adaptation field stays, without its PCR
         },
         {"PCR 0x200: 1 gaps over 40 ms"}},
        {"PCRs stop 0.5 s before the end",
         [](stream &s) {
             for (size_t i : s.pcr)
                 if (i > kPackets - 665)
                     s.p[i][5] &= uint8_t(~0x10);
         },
         {"PCR 0x200: 1 gaps over 40 ms"}},
        {"no PAT for 0.7 s", [](stream &s) { blank(s, s.pat, 1000, 1800, true); }, {"PAT: 1 gaps over 0.5 s"}},
        {"no PMT for 0.7 s",
         [](stream &s) { blank(s, s.pmt, 1000, 1800, true); },
         {"PMT 0x100 (program 1): 1 gaps over 0.5 s"}},
        {"no audio PTS for 0.8 s",
         [](stream &s) {
             for (size_t i : s.audio_pes)
                 if (i > 1000 && i < 2100)
                     s.p[i][11] &= 0x3F; // PTS_DTS_flags 0
         },
         {"PTS 0x201: 1 gaps over 0.7 s"}},
        {"a video packet lost", [](stream &s) { blank(s, {303}, 0, kPackets); }, {"1 continuity errors"}},
        {"a sync byte lost", [](stream &s) { s.p[500][0] = 0x46; }, {"1 packets without sync byte"}},
        {"PCRs that wrap", [](stream &s) { s = make(kWrap - uint64_t(double(half) * kTicksPerPacket)); }, {}},
        {"a faster stream, constant",
         [](stream &s) {
             for (size_t k = 0; k < s.pcr.size(); ++k)
                 move_pcrs(s, k, double(s.pcr[k]) * kTicksPerPacket * -1e-4, false, k + 1);
         },
         {}},
    };
    for (const fault_case &c : cases)
        expect_case(c);
}

TEST(StreamCheck, MeasuresTheStreamItWasGiven)
{
    const stream s = make();
    const tscheck::report r = check(s);
    EXPECT_NEAR(r.bps, kBps, 1.0);
    EXPECT_EQ(r.rate_pid, kVideo);
    EXPECT_EQ(r.packets, kPackets);
    ASSERT_NE(r.pcr(kVideo), nullptr);
    const tscheck::pcr_measure &m = *r.pcr(kVideo);
    EXPECT_EQ(m.pcrs, s.pcr.size());
    EXPECT_EQ(m.intervals, s.pcr.size() - 1);
    EXPECT_NEAR(m.longest_gap_s, 26 * 1504 / kBps, 1e-6); // the PCR interval; the capture's edges are shorter
    EXPECT_LT(m.worst_interval_ns, 40.0);                 // rounding to whole ticks
    ASSERT_EQ(r.pmts.size(), 1u);
    EXPECT_EQ(r.pmts[0].program, 1);
    EXPECT_EQ(r.pmts[0].seen, s.pmt.size());
    ASSERT_EQ(r.pts.size(), 2u); // video and audio
    EXPECT_NE(r.text().find("result: pass"), std::string::npos);

    // A stream whose PMT names a PCR PID that never carries one, and a
    // stream without any PCR: nothing timed can be judged.
    stream none = make();
    for (size_t i : none.pcr)
        none.p[i][5] = 0;
    const tscheck::report n = check(none);
    EXPECT_EQ(n.bps, 0.0);
    EXPECT_FALSE(n.passes());
    EXPECT_NE(n.text().find("no PCR gives the stream's rate"), std::string::npos) << n.text();
    EXPECT_EQ(tscheck::stream_check().measure().failures().front(), "no packets");
}

// The distance of the PCRs from their positions at a rate the stream is
// known to run at, from the third PCR (or, when asked, from the last one
// flagged): a rate 10 ppm off or a step shows by its full size.
TEST(StreamCheck, MeasuresThePcrsAgainstAKnownRate)
{
    struct rate_case {
        const char *what;
        std::function<void(stream &)> apply;
        double bps;
        bool from_flagged;
        double worst; // ticks
    };
    const stream clean = make();
    const double step = 15 * kMs, ppm10 = double(clean.pcr.back() - clean.pcr[2]) * kTicksPerPacket * 1e-5;
    const rate_case cases[] = {
        {"clean", [](stream &) {}, kBps, false, 0},
        {"clean, 10 ppm above its rate", [](stream &) {}, kBps * (1 + 1e-5), false, ppm10},
        {"a flagged step", [](stream &s) { move_pcrs(s, 100, 15 * kMs, true); }, kBps, false, step},
        {"a flagged step, from it", [](stream &s) { move_pcrs(s, 100, 15 * kMs, true); }, kBps, true, 0},
        {"a step without the indicator, from the last flagged", [](stream &s) { move_pcrs(s, 100, 15 * kMs); }, kBps,
         true, step},
    };
    for (const rate_case &c : cases) {
        SCOPED_TRACE(c.what);
        stream s = make();
        c.apply(s);
        tscheck::stream_check k;
        for (const packet &b : s.p)
            k.packet(b.data());
        EXPECT_NEAR(k.pcr_worst_error(kVideo, c.bps, c.from_flagged), c.worst, 2.0);
    }
    EXPECT_EQ(tscheck::stream_check().pcr_worst_error(kVideo, kBps), -1);
}

// Every PCR interval against its bytes at the rate the stream is sent at,
// where that is known: a clock that froze, or runs 100 ppm off, lies on a
// line of its own (the judgement against its neighbours passes it) and
// fails here; an interval that ends at a flagged PCR is not judged. A
// frozen clock gives the stream no rate, known or not.
TEST(StreamCheck, JudgesEachPcrIntervalAgainstTheRateItIsSentAt)
{
    struct sent_case {
        const char *what;
        std::function<void(stream &)> apply;
        std::optional<double> sent_bps;
        std::vector<const char *> fails;
    };
    auto freeze = [](stream &s) {
        for (size_t i : s.pcr)
            set_pcr(s.p[i], s.pcr_base);
    };
    auto fast = [](stream &s) {
        for (size_t k = 0; k < s.pcr.size(); ++k)
            move_pcrs(s, k, double(s.pcr[k]) * kTicksPerPacket * 1e-4, false, k + 1);
    };
    const char *const off_by_all = "PCR 0x200: 204 of 204 intervals off their bytes at 2000000 bit/s";
    const sent_case cases[] = {
        {"clean", [](stream &) {}, kBps, {}},
        {"a flagged step", [](stream &s) { move_pcrs(s, 100, 15 * kMs, true); }, kBps, {}},
        {"frozen", freeze, kBps, {off_by_all, "no PCR gives the stream's rate"}},
        {"frozen, the rate unknown", freeze, std::nullopt, {"no PCR gives the stream's rate"}},
        {"100 ppm fast", fast, kBps, {off_by_all}},
        {"100 ppm fast, the rate unknown", fast, std::nullopt, {}},
        {"sent at another rate", [](stream &) {}, kBps * 1.001, {"PCR 0x200: 204 of 204 intervals off"}},
    };
    for (const sent_case &c : cases) {
        SCOPED_TRACE(c.what);
        stream s = make();
        c.apply(s);
        tscheck::stream_check k;
        k.sent_bps = c.sent_bps;
        feed(k, s);
        const tscheck::report r = k.measure();
        expect_fails(r, c.fails);
        if (c.sent_bps) {
            EXPECT_NE(r.text().find("PCR 0x200 at the rate it is sent at"), std::string::npos) << r.text();
        }
    }
}

// Continuity on one PID, packet by packet: P payload, A adaptation field
// alone, each with its counter; ! the discontinuity indicator; N a null
// packet (its counter anything); ' a packet with other bytes; + a PCR
// (stamped anew in each packet).
TEST(StreamCheck, JudgesContinuityAsIsoIec13818Has)
{
    auto build = [](const std::string &seq) {
        std::vector<packet> out;
        std::istringstream words(seq);
        for (std::string w; words >> w;) {
            if (w == "N") {
                out.push_back(payload(0x1FFF, uint8_t(out.size() & 15), false));
                continue;
            }
            packet b = payload(kVideo, uint8_t(std::stoi(w.substr(1, 2), nullptr, 16)), false);
            const bool flag = w.find('!') != std::string::npos, pcr = w.find('+') != std::string::npos;
            if (w.find('\'') != std::string::npos)
                b[100] = 0x5A;
            if (w[0] == 'A' || flag || pcr) {
                b[3] = uint8_t((w[0] == 'A' ? 0x20 : 0x30) | (b[3] & 15));
                b[4] = w[0] == 'A' ? 183 : 7;
                b[5] = uint8_t((flag ? 0x80 : 0) | (pcr ? 0x10 : 0));
                if (pcr)
                    set_pcr(b, out.size() * 1000);
            }
            out.push_back(b);
        }
        return out;
    };
    const struct {
        const char *what, *seq;
        unsigned errors;
    } cases[] = {
        {"counting on, adaptation fields alone keeping the counter", "P0e P0f A0f P00 A00 A00 P01", 0},
        {"a jump", "P00 P01 P03 P04", 1},
        {"a jump with the indicator", "P00 P01 P09! P0a", 0},
        {"a jump in an adaptation field alone with the indicator", "P00 P01 A09! P0a P0b", 0},
        {"an adaptation field alone that counts on (a decoder counts on from it)", "P00 A01 P01 P02", 2},
        {"a packet sent twice", "P00 P01 P01 P02", 0},
        {"a packet sent three times", "P00 P01 P01 P01 P02", 1},
        {"a repeat that is another packet", "P00 P01 P01' P02", 1},
        {"a repeat with its PCR stamped anew", "P00 P01+ P01+ P02", 0},
        {"a repeat after an adaptation field alone with the indicator", "P00 P01 A01! P01 P02", 1},
        {"null packets between", "P00 N N P01", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tscheck::stream_check k;
        for (const packet &b : build(c.seq))
            k.packet(b.data());
        EXPECT_EQ(k.cc_errors, c.errors) << k.cc_report();
    }
}

// The stream at 2 Mbit/s up to packet 3000, at 3 Mbit/s after (its PCRs
// stamped for their positions at each rate), and its PMTs as often as
// `pmt_s` at 3 Mbit/s from there.
stream rate_changed(double pmt_s, bool flagged = false)
{
    constexpr size_t kChange = 3000;
    constexpr double kFaster = 1504 * 27e6 / 3000000; // 13,536
    stream s = make();
    for (size_t i : s.pcr)
        if (i > kChange)
            set_pcr(s.p[i], s.pcr_base + uint64_t(std::llround(double(kChange) * kTicksPerPacket +
                                                               double(i - kChange) * kFaster)));
    if (flagged)
        for (size_t i : s.pcr)
            if (i > kChange) {
                s.p[i][5] |= 0x80;
                break;
            }
    std::vector<size_t> dropped;
    size_t last = 0;
    for (size_t i : s.pmt)
        if (i < kChange || double(i - last) * 1504 / 3000000 > pmt_s)
            last = i;
        else
            dropped.push_back(i);
    blank(s, dropped, 0, kPackets, true);
    return s;
}

// A rate set while an output streams: each piece judged at its own rate,
// and what is wrong after the change still found. A change below 0.1 %
// is no new rate but a PCR clock that runs off.
TEST(StreamCheck, JudgesACaptureWithARateChangeRateByRate)
{
    const fault_case cases[] = {
        {"PMT every 0.4 s after the change", [](stream &s) { s = rate_changed(0.4); }, {}},
        {"the same, the first PCR after the change flagged", [](stream &s) { s = rate_changed(0.4, true); }, {}},
        {"PMT 0.6 s apart after the change",
         [](stream &s) { s = rate_changed(0.6); },
         {"PMT 0x100 (program 1): 2 gaps over 0.5 s (longest 0.6"}}, // to the end too
        {"a PCR 1 us off after the change",
         [](stream &s) {
             s = rate_changed(0.4);
             move_pcrs(s, 150, 27, false, 151);
         },
         {"PCR 0x200: 2 of 203 intervals off"}},
        {"a rate 0.05 % faster from packet 3000",
         [](stream &s) {
             for (size_t k = 0; k < s.pcr.size(); ++k)
                 if (s.pcr[k] > 3000)
                     move_pcrs(s, k, double(s.pcr[k] - 3000) * kTicksPerPacket * -5e-4, false, k + 1);
         },
         // Each interval on the rate around it, the PCRs at the bend 60 us
         // off the line of the second around them.
         {"PCR 0x200: 0 of 204 intervals off"}},
    };
    for (const fault_case &c : cases)
        expect_case(c);
    const tscheck::report r = check(rate_changed(0.4));
    ASSERT_EQ(r.rates.size(), 2u) << r.text();
    EXPECT_EQ(r.rates[0].from, 0u);
    EXPECT_NEAR(r.rates[0].bps, kBps, 1.0);
    EXPECT_EQ(r.rates[1].from, 3021u); // the first PCR after the change
    EXPECT_NEAR(r.rates[1].bps, 3000000, 1.0);
    EXPECT_EQ(r.pcr(kVideo)->rate_changes, 1u);
}

// The stream at 3 Mbit/s from packet `from` for `packets` packets, at
// 2 Mbit/s around them: its PCRs stamped for their positions at each rate.
stream excursion(size_t from, size_t packets)
{
    constexpr double kFaster = 1504 * 27e6 / 3000000;
    stream s = make();
    for (size_t i : s.pcr) {
        const size_t fast = i <= from ? 0 : std::min(i - from, packets);
        set_pcr(s.p[i],
                s.pcr_base + uint64_t(std::llround(double(i - fast) * kTicksPerPacket + double(fast) * kFaster)));
    }
    return s;
}

// A rate change holds: two intervals at another rate and back are a faulty
// PCR clock, judged as such, never pieces of their own. Each excursion
// starts and ends within an interval (PCRs every 26 packets, the 40th at
// packet 1045), so that whole intervals at the other rate lie between two
// that are neither.
TEST(StreamCheck, AShortExcursionIsNoRateChange)
{
    const struct {
        const char *what;
        size_t from, packets;
        unsigned changes;
        std::vector<const char *> fails;
    } cases[] = {
        {"two intervals", 1050, 83, 0, {"PCR 0x200: 4 of 204 intervals off"}},
        {"one interval", 1050, 57, 0, {"PCR 0x200: 3 of 204 intervals off"}},
        {"four intervals: there and back", 1050, 135, 2, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const tscheck::report r = check(excursion(c.from, c.packets));
        expect_fails(r, c.fails);
        EXPECT_EQ(r.pcr(kVideo)->rate_changes, c.changes) << r.text();
        EXPECT_EQ(r.rates.size(), c.changes ? 3u : 1u) << r.text();
    }
}

// Datagrams that arrive when their positions say, but after a sender's
// stall from packet 2000 on (PAT and PMT every 0.1 s), or with tables that
// stop before the capture ends.
TEST(StreamCheck, JudgesTableGapsByArrivalTimeToo)
{
    const struct {
        const char *what;
        double stall_s;
        bool stamped;
        std::vector<const char *> fails;
        size_t tables_until = kPackets; // PAT and PMT from here on left out
    } cases[] = {
        {"on time", 0, true, {}},
        {"a stall of 0.35 s", 0.35, true, {}},
        {"a stall of 0.45 s",
         0.45,
         true,
         {"PAT: 1 gaps over 0.5 s by arrival time (longest 0.5",
          "PMT 0x100 (program 1): 1 gaps over 0.5 s by arrival"}},
        {"a stall of 0.45 s, arrival not known", 0.45, false, {}},
        // No later section shows the gap: the capture's end does.
        {"tables that stop 0.6 s before the end",
         0,
         true,
         {"PAT: 1 gaps over 0.5 s (longest 0.69", "PAT: 1 gaps over 0.5 s by arrival time (longest 0.69",
          "PMT 0x100 (program 1): 1 gaps over 0.5 s (longest 0.69",
          "PMT 0x100 (program 1): 1 gaps over 0.5 s by arrival"},
         kPackets - 800},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        stream s = make();
        blank(s, s.pat, c.tables_until, kPackets, true);
        blank(s, s.pmt, c.tables_until, kPackets, true);
        tscheck::stream_check k;
        for (size_t i = 0; i < s.p.size(); i += 7) {
            const double at = double(i) * 1504 / kBps + (i >= 2000 ? c.stall_s : 0);
            k.datagram(s.p[i].data(), 188 * std::min<size_t>(7, s.p.size() - i), false,
                       c.stamped ? 5000000000 + std::llround(at * 1e9) : -1);
        }
        const tscheck::report r = k.measure();
        expect_fails(r, c.fails);
        if (!c.stamped) {
            EXPECT_EQ(r.pat.longest_arrival_gap_s, -1);
            EXPECT_EQ(r.longest_silence_s, -1);
        } else { // the PMTs around packet 2000 are 0.1 s apart
            EXPECT_NEAR(r.pmts.at(0).longest_arrival_gap_s, std::max(r.pmts.at(0).longest_gap_s, 0.1 + c.stall_s),
                        0.01);
            EXPECT_NEAR(r.longest_silence_s, 7 * 1504 / kBps + c.stall_s, 1e-6);
        }
    }
}

// The packets' times at a constant rate.
double on_time(size_t i) { return double(i) * 1504 / kBps; }

// A second program's clock on PID 0x300, in packets of their own (an
// adaptation field alone) in place of the null packet after each PCR of
// PID 0x200: `ahead` says how far, in ticks, its PCR is ahead of the
// stream's clock at a time in seconds (its PCR number given too).
void add_clock(stream &s, const std::function<double(double, size_t)> &ahead)
{
    size_t k = 0;
    for (size_t i : s.pcr) {
        while (i < s.p.size() && s.p[i][1] != 0x1F)
            ++i;
        if (i == s.p.size())
            break;
        packet &b = s.p[i];
        b[1] = 0x03, b[2] = 0x00, b[3] = 0x20, b[4] = 183, b[5] = 0x10;
        set_pcr(b, uint64_t(std::llround(double(s.pcr_base) + double(i) * kTicksPerPacket + ahead(on_time(i), k++))));
    }
}

// A program that keeps its own source's clock on an output paced by
// another: PID 0x300's clock off the stream's by ppm, or drifting away
// from it by 1 ppm each second over a minute (its rate over positions
// moves by 60 ppm), is judged against the rate of the second around each
// PCR and passes; its offset is told. A PCR 1 us off, or a 5 us sawtooth
// (a clock restamped by arrival, late by half a microsecond more each PCR
// until it is set right), fails.
TEST(StreamCheck, JudgesEachPcrAgainstTheSecondAroundIt)
{
    constexpr size_t kMinute = 79787;
    const struct {
        const char *what;
        std::function<double(double, size_t)> ahead;
        double offset_ppm; // against the stream's rate
        std::vector<const char *> fails;
    } cases[] = {
        {"300 ppm fast", [](double t, size_t) { return t * 300e-6 * 27e6; }, 300, {}},
        {"drifting 1 ppm/s", [](double t, size_t) { return 0.5e-6 * t * t * 27e6; }, 30, {}},
        {"a PCR 1 us off, drifting 1 ppm/s",
         [](double t, size_t k) { return 0.5e-6 * t * t * 27e6 + (k == 1500 ? 27 : 0); },
         30,
         {"PCR 0x300: 2 of 3068 intervals off"}},
        {"a 5 us sawtooth",
         [](double, size_t k) { return double(k % 10) * 13.5; },
         0,
         {"PCR 0x300: 306 of 3068 intervals off"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        stream s = make(1000 * 27000000ull, kMinute);
        add_clock(s, c.ahead);
        tscheck::stream_check k;
        feed(k, s);
        const tscheck::report r = k.measure();
        expect_fails(r, c.fails);
        ASSERT_NE(r.pcr(0x300), nullptr);
        EXPECT_NEAR(r.pcr(0x300)->offset_ppm, c.offset_ppm, 0.1) << r.text();
        EXPECT_NEAR(r.pcr(kVideo)->offset_ppm, 0, 0.01);
        EXPECT_NEAR(k.pcr_offset_ppm(0x300, kBps), c.offset_ppm, 0.1);
        EXPECT_NEAR(k.pcr_offset_ppm(0x300, kBps * (1 + 1e-4)), c.offset_ppm + 100, 0.1);
    }
}

// Each elementary stream's decoding time against its program's clock where
// its PES starts: steady on a clean stream; moved by a re-basing (the
// whole capture) but not within its stretches; moved by a PCR clock that
// runs off its time stamps, and failed when a limit is asked for. A looped
// source whose PES leave at varying distances is tracked place by place,
// on a program clock of its own too (its time stamps move on by a little
// more than the period each loop).
TEST(StreamCheck, TracksEachElementaryStreamsPtsPcr)
{
    constexpr double kLoopS = 1325 * kTicksPerPacket / 27e6; // 1325 packets: a whole number of 90 kHz ticks
    const auto pcrs_100_ppm_fast = [](stream &s) {
        for (size_t k = 0; k < s.pcr.size(); ++k)
            move_pcrs(s, k, double(s.pcr[k]) * kTicksPerPacket * 1e-4, false, k + 1);
    };
    const struct {
        const char *what;
        std::function<void(stream &)> apply;
        double loop_s, limit_ms;
        double drift_ms, stretch_drift_ms; // the video's
        std::vector<const char *> fails;
        double loop_ppm = 0; // the program's clock against the loop's
    } cases[] = {
        {"clean", [](stream &) {}, 0, 0.1, 0, 0, {}},
        {"re-based by 5 ms at a flagged PCR", [](stream &s) { move_pcrs(s, 100, -5 * kMs, true); }, 0, 0, 5, 0, {}},
        {"the PCR clock 100 ppm fast",
         pcrs_100_ppm_fast,
         0,
         0.3,
         0.4,
         0.4,
         {"PTS-PCR 0x200: 0.39", "PTS-PCR 0x201: 0.4"}},
        {"a looped source", [](stream &s) { s = make(1000 * 27000000ull, kPackets, 1325); }, kLoopS, 0.1, 0, 0, {}},
        {"a looped source on a clock 300 ppm fast",
         [](stream &s) { s = make(1000 * 27000000ull, kPackets, 1325, 300); },
         kLoopS,
         0.1,
         0,
         0,
         {},
         300},
        {"a looped source on a clock 300 ppm fast, its PCRs 100 ppm faster",
         [&](stream &s) {
             s = make(1000 * 27000000ull, kPackets, 1325, 300);
             pcrs_100_ppm_fast(s);
         },
         kLoopS,
         0.3,
         0.4,
         0.4,
         {"PTS-PCR 0x200: 0.39", "PTS-PCR 0x201: 0.4"},
         300},
        {"a looped source taken for a steady one",
         [](stream &s) { s = make(1000 * 27000000ull, kPackets, 1325); },
         0,
         0,
         30,
         30,
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        stream s = make();
        c.apply(s);
        tscheck::stream_check k;
        k.loop_period_s = c.loop_s;
        if (c.loop_ppm != 0)
            k.loop_clock_ppm[kVideo] = c.loop_ppm;
        if (c.limit_ms > 0)
            k.pts_pcr_limit_ms = c.limit_ms;
        feed(k, s);
        const tscheck::report r = k.measure();
        expect_fails(r, c.fails);
        const tscheck::pts_pcr_measure *video = r.pts_pcr_of(kVideo), *audio = r.pts_pcr_of(kAudio);
        ASSERT_TRUE(video && audio) << r.text();
        EXPECT_EQ(video->pcr_pid, kVideo);
        EXPECT_EQ(video->pes, r.pts.at(0).seen);
        EXPECT_NEAR(video->first_ms, 700, 0.02);
        EXPECT_NEAR(audio->first_ms, 500, 0.02);
        EXPECT_NEAR(video->drift_ms, c.drift_ms, 0.02) << r.text();
        EXPECT_NEAR(video->stretch_drift_ms, c.stretch_drift_ms, 0.02) << r.text();
    }
}

// The rate by arrival time in windows sliding by datagram: a stream on
// time is within a datagram of its rate in every window; one 1.5 % fast,
// or held 300 ms and then sent at once, fails the limits asked for (1 %
// in a second, 35 packets above in 100 ms); a window across a rate change
// is not judged; asked for without arrival times, it fails.
TEST(StreamCheck, MeasuresTheRateByArrivalTime)
{
    const double fast = 1504 / 3e6, slow = 1504 / kBps;
    const struct {
        const char *what;
        std::function<stream()> made;
        arrival at_s;
        std::vector<const char *> fails;
    } cases[] = {
        {"on time", [] { return make(); }, on_time, {}},
        {"1.5 % fast",
         [] { return make(); },
         [](size_t i) { return on_time(i) / 1.015; },
         {"rate: a 1 s window 1.6"}}, // and a datagram

        {"held 300 ms at 2 s",
         [] { return make(); },
         [](size_t i) { return std::max(on_time(i), on_time(i) < 2 ? 0 : 2.3); },
         {"rate: a 1 s window 30.02 % above", "rate: a 1 s window 29", "rate: a 100 ms window 39"}},
        {"2 then 3 Mbit/s",
         [] { return rate_changed(0.4); },
         [=](size_t i) { return i < 3000 ? double(i) * slow : 3000 * slow + double(i - 3000) * fast; },
         {}},
        {"no arrival times", [] { return make(); }, {}, {"rate: no window by arrival time to judge"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tscheck::stream_check k;
        k.rate_limit_pct = 1;
        k.above_limit_packets = 35;
        feed(k, c.made(), c.at_s);
        const tscheck::report r = k.measure();
        expect_fails(r, c.fails);
        if (c.fails.empty()) {
            EXPECT_GT(r.arrival_1s.windows, 400u);
            // One datagram in a second at 2 Mbit/s, and a little where the
            // rate changed within a PCR interval.
            EXPECT_LE(r.arrival_1s.worst_pct, 0.6) << r.text();
            EXPECT_LE(r.arrival_100ms.most_above, 7) << r.text();
        }
    }
    // Against a rate given: 1 % below it, the stream on time is 1 % above.
    tscheck::stream_check k;
    feed(k, make(), on_time);
    EXPECT_NEAR(k.arrival_windows(1, kBps * 0.99).worst_pct, 1.0 / 0.99 + 0.5, 0.5);
    EXPECT_NEAR(k.arrival_windows(0.1, kBps).max_bps, kBps, kBps * 7 / 133);
}

// A variable-rate stream (the clean one without its null packets: its
// bytes between two PCRs at the rate those two give) passes when judged
// as one, its faults still found by the times its PCRs give; judged as a
// constant-rate stream its PCRs are off.
// A machine can hold a sender up, never make it send early: a window
// short of the rate is judged less the time the sender was held up in it,
// one above it less what it may catch up in it (5 % of it here, no more
// than it was held); and no datagram may come earlier against its time
// than the earliest before it allows, made later by the share of the time
// since that the two clocks may differ by and more (0.5 % here). A sender
// 1 % fast keeps coming earlier (its windows, which allow a burst of five
// datagrams at 2 Mbit/s, pass it); one held up 200 ms that catches up at
// 5 %, that sends all it held at once (a burst the windows above the rate
// show), or that sends in bursts of five once the fifth is due, never
// does; nor does one whose first datagram left 12 ms late, the rest on
// time. One that catches up at 10 % goes beyond what its windows may
// catch up. One held 30 ms as it starts that catches up at 5 % is where
// it stands once the first second has set that (`settle_s`); judged from
// its first 100 ms it comes 22 ms early. A window beside a stand that
// holds less of the stream's time than it may have caught up is not one
// above the rate.
TEST(StreamCheck, SeparatesWhatHeldTheSenderUpFromASenderOffItsRate)
{
    // Held up 200 ms at 2 s, then catching up at 5 % above the rate (or
    // 10 %).
    const arrival held = [](size_t i) {
        return on_time(i) < 2 ? on_time(i) : std::max(on_time(i), 2.2 + (on_time(i) - 2) / 1.05);
    };
    const arrival held_fast = [](size_t i) {
        return on_time(i) < 2 ? on_time(i) : std::max(on_time(i), 2.2 + (on_time(i) - 2) / 1.1);
    };
    // Its first datagram 30 ms late, then catching up at 5 % above the rate.
    const arrival held_at_start = [](size_t i) { return std::max(on_time(i), 0.03 + on_time(i) / 1.05); };
    const auto held_200ms = [](int64_t from, int64_t to) {
        const int64_t h0 = 5000000000 + 2000000000, h1 = h0 + 200000000; // as feed() stamps
        return double(std::max<int64_t>(0, std::min(to, h1) - std::max(from, h0))) * 1e-9;
    };
    const struct {
        const char *what;
        arrival at_s;
        bool held_known;
        double ahead_ms; // at least, and no more than 0.1 ms above
        std::vector<const char *> fails;
        double settle_s = 0.1;
        double held_share = 0.05; // what a window may have caught up
    } cases[] = {
        {"on time", on_time, false, 0, {}},
        {"in bursts of five", [](size_t i) { return on_time((i / 35 + 1) * 35 - 7); }, false, 0, {}},
        {"its first datagram late",
         [](size_t i) { return i < 7 ? 0.012 : std::max(on_time(i), 0.0126); },
         false,
         0,
         {}},
        {"held 200 ms, its hold-up known", held, true, 0, {}},
        {"held 200 ms, its hold-up not known", held, false, 0, {"rate: a 1 s window 5", "rate: a 1 s window 2"}},
        {"held 200 ms, caught up at 10 %", held_fast, true, 0, {"rate: a 1 s window 5"}},
        {"1 % fast", [](size_t i) { return on_time(i) / 1.01; }, true, 17, {"rate: a datagram 1"}},
        {"held 30 ms at its start, settled over 1 s", held_at_start, false, 0, {}, 1.0},
        {"held 30 ms at its start, settled over 100 ms", held_at_start, false, 22, {"rate: a datagram 2"}},
        // The window of the last datagram before the stand holds less of
        // the stream's time than it may have caught up: not above the rate.
        {"held 200 ms, its windows allowed 10 % caught up", held, true, 0, {}, 0.1, 0.1},
        {"held 200 ms, then all at once",
         [](size_t i) { return std::max(on_time(i), on_time(i) < 2 ? 0 : 2.2); },
         true,
         0,
         {"rate: a 1 s window 15", "rate: a 100 ms window 2"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tscheck::stream_check k;
        k.rate_limit_pct = 1 + 100 * 35 * 1504 / kBps;
        k.above_limit_packets = 35;
        k.catch_up_share = 0.005;
        k.held_catch_up_share = c.held_share;
        k.ahead_limit_ms = 5;
        k.settle_s = c.settle_s;
        if (c.held_known)
            k.held_s = held_200ms;
        feed(k, make(), c.at_s);
        const tscheck::report r = k.measure();
        expect_fails(r, c.fails);
        EXPECT_GE(r.ahead_ms, c.ahead_ms) << r.text();
        EXPECT_LE(r.ahead_ms, c.ahead_ms + (c.ahead_ms > 0 ? 5 : 0.1)) << r.text();
    }
}

TEST(StreamCheck, JudgesAVariableRateStreamBetweenItsPcrs)
{
    auto vbr = [](const std::vector<size_t> &blank_pat = {}) {
        stream s = make();
        blank(s, blank_pat, 0, kPackets, true);
        std::vector<packet> kept;
        for (const packet &b : s.p)
            if (b[1] != 0x1F)
                kept.push_back(b);
        s.p = kept;
        return s;
    };
    const stream clean = make();
    const struct {
        const char *what;
        stream s;
        bool variable_rate;
        std::vector<const char *> fails;
    } cases[] = {
        {"as variable", vbr(), true, {}},
        {"as constant", vbr(), false, {"PCR 0x200: "}},
        {"as variable, no PAT for 0.7 s",
         vbr({clean.pat.begin() + 10, clean.pat.begin() + 16}),
         true,
         {"PAT: 1 gaps over 0.5 s (longest 0.70"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tscheck::stream_check k;
        k.variable_rate = c.variable_rate;
        feed(k, c.s);
        const tscheck::report r = k.measure();
        expect_fails(r, c.fails);
        if (c.variable_rate) { // its PCRs span 4 s less a PCR's part
            EXPECT_NEAR(r.bps, double(c.s.p.size() - 1) * 1504 / 3.996, r.bps * 0.01) << r.text();
            EXPECT_EQ(r.pcr(kVideo)->intervals, 0u);
        }
    }
}

// The kernel's arrival stamp comes with the datagram once asked for.
TEST(StreamCheck, ReceivesDatagramsWithTheirArrivalTime)
{
    int fd[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fd), 0);
    uint8_t buf[16] = {1, 2, 3};
    int64_t at = 0;
    ASSERT_EQ(send(fd[0], buf, 3, 0), 3);
    EXPECT_EQ(tscheck::receive_stamped(fd[1], buf, sizeof buf, at), 3);
    EXPECT_EQ(at, -1);
    ASSERT_TRUE(tscheck::stamp_arrivals(fd[1]));
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    ASSERT_EQ(send(fd[0], buf, 3, 0), 3);
    EXPECT_EQ(tscheck::receive_stamped(fd[1], buf, sizeof buf, at), 3);
    EXPECT_NEAR(double(at) * 1e-9, double(now.tv_sec) + double(now.tv_nsec) * 1e-9, 5.0);
    EXPECT_EQ(buf[2], 3);
    close(fd[0]);
    close(fd[1]);
}

} // namespace
