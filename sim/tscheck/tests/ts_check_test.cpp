// The stream check against small hand-made streams: one program at a
// constant 2 Mbit/s (PAT and PMT every 100 ms, a PCR every 26 packets,
// video and audio PES with a PTS every 40 and 24 ms), clean and with one
// known fault each. Every fault must be named, by the measurement it
// breaks, and nothing else; what stays within the limits must pass.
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

// A PES start with a PTS (stream id 0xE0 video, 0xC0 audio).
packet pes(int pid, uint8_t cc, uint8_t stream_id)
{
    packet b = payload(pid, cc, true);
    const uint8_t head[] = {0, 0, 1, stream_id, 0, 0, 0x80, 0x80, 5, 0x21, 0, 1, 0, 1};
    std::memcpy(&b[4], head, sizeof head);
    return b;
}

stream make(uint64_t pcr_base = 1000 * 27000000ull)
{
    stream s;
    s.pcr_base = pcr_base;
    uint8_t pat_cc = 0, pmt_cc = 0, video_cc = 0, audio_cc = 0;
    for (size_t i = 0; i < kPackets; ++i) {
        packet b;
        if (i % 26 == 5) {
            b = payload(kVideo, video_cc++ & 15, false);
            b[3] |= 0x20;
            b[4] = 7;
            b[5] = 0x10;
            set_pcr(b, pcr_base + uint64_t(std::llround(double(i) * kTicksPerPacket)));
            s.pcr.push_back(i);
        } else if (i % 133 == 0) {
            b = section(0, pat_cc++ & 15, {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE1, 0x00});
            s.pat.push_back(i);
        } else if (i % 133 == 1) {
            b = section(kPmtPid, pmt_cc++ & 15, {0x02, 0xB0, 0x17, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE2, 0x00, 0xF0,
                                                 0x00, 0x02, 0xE2, 0x00, 0xF0, 0x00, 0x04, 0xE2, 0x01, 0xF0, 0x00});
            s.pmt.push_back(i);
        } else if (i % 53 == 7) {
            b = pes(kVideo, video_cc++ & 15, 0xE0);
        } else if (i % 32 == 9) {
            b = pes(kAudio, audio_cc++ & 15, 0xC0);
            s.audio_pes.push_back(i);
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

tscheck::report check(const stream &s)
{
    tscheck::stream_check c;
    for (size_t i = 0; i < s.p.size(); i += 7) // datagrams as a receiver gets them
        c.datagram(s.p[i].data(), 188 * std::min<size_t>(7, s.p.size() - i));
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
        // 10 ppm faster from half way: each interval within 500 ns, the line not.
        {"a PCR clock that wanders",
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
         {"PCR 0x200: 89 of 204 intervals off"}}, // each after it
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
