// The looped stream as a receiver sees it: ffprobe reads three loops of an
// ffmpeg-made file as one stream (no corrupt packet, every frame one frame
// after the last across the seams), every PCR keeps its distance to the
// time the packet is due, and the stream check finds each PCR on its
// position at one constant rate across the seams. Sent as real sources
// send it (sender), the stream is what each option says, parsed from the
// sender's own packets and send times.
#include "rigproc.h"
#include "ts_check.h"
#include "tsloop.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> read_file(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int64_t pcr_of(const uint8_t *p)
{
    if (!(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10))
        return -1;
    const uint64_t base =
        uint64_t(p[6]) << 25 | uint64_t(p[7]) << 17 | uint64_t(p[8]) << 9 | uint64_t(p[9]) << 1 | uint64_t(p[10]) >> 7;
    return int64_t(base * 300 + (uint64_t(p[10] & 1) << 8 | p[11]));
}

// One program as ffmpeg writes it at a constant 2 Mbit/s (PMT 0x1000,
// video 0x100 with the PCRs, audio 0x101): 0.96 s, 48 frames of 50 Hz
// video and 40 frames of MPEG audio (1152 samples at 48 kHz), both ending
// on a whole frame. Encoded on one thread: with one a CPU (ffmpeg's
// default) the encoder cuts its pictures into as many slices, and the file,
// its packet count included, would differ from one machine to the next.
int make_av(const fs::path &out)
{
    return rigproc::run({"ffmpeg",       "-nostdin",
                         "-hide_banner", "-loglevel",
                         "error",        "-y",
                         "-f",           "lavfi",
                         "-i",           "testsrc=size=320x240:rate=50",
                         "-f",           "lavfi",
                         "-i",           "sine=frequency=1000:sample_rate=48000",
                         "-t",           "0.96",
                         "-c:v",         "mpeg2video",
                         "-b:v",         "800k",
                         "-c:a",         "mp2",
                         "-b:a",         "128k",
                         "-muxrate",     "2M",
                         "-threads",     "1",
                         "-f",           "mpegts",
                         out.string()},
                        {});
}

class Loop : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (rigproc::run({"ffmpeg", "-version"}) != 0 || rigproc::run({"ffprobe", "-version"}) != 0)
            GTEST_SKIP() << "needs ffmpeg and ffprobe";
        dir_ = rigproc::make_temp_dir("kdt");
    }
    void TearDown() override
    {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_F(Loop, ThreeLoopsReadAsOneStream)
{
    const fs::path in = dir_ / "in.ts", out = dir_ / "out.ts";
    ASSERT_EQ(make_av(in), 0);
    tsloop::looper loop(read_file(in), 0.96);
    EXPECT_NEAR(loop.rate_bps(), 2e6, 2e3);
    const size_t per_loop = loop.file_packets() + loop.fill_packets();
    EXPECT_NEAR(double(per_loop) * 188 * 8 / loop.rate_bps(), 0.96, 188 * 8 / loop.rate_bps())
        << "one loop fills its period";

    std::vector<uint8_t> stream(3 * per_loop * 188);
    std::vector<int64_t> pcr_ahead; // PCR minus the time the packet is due
    for (size_t i = 0; i < 3 * per_loop; ++i) {
        uint64_t due = 0;
        loop.next(&stream[i * 188], due);
        if (i % per_loop == 0) {
            EXPECT_EQ(due, i / per_loop * 96 * 270000) << "loop " << i / per_loop << " starts on its period";
        }
        if (const int64_t pcr = pcr_of(&stream[i * 188]); pcr >= 0)
            pcr_ahead.push_back(pcr - int64_t(due));
    }
    std::ofstream(out, std::ios::binary)
        .write(reinterpret_cast<const char *>(stream.data()), std::streamsize(stream.size()));
    ASSERT_GT(pcr_ahead.size(), 6u);
    for (const int64_t d : pcr_ahead)
        EXPECT_NEAR(double(d), double(pcr_ahead[0]), 27.0) << "a PCR one microsecond off its packet's time";

    // ffprobe: every packet whole, every frame 1800 (video) or 2160 (audio)
    // ticks after the one before it, over both seams.
    const rigproc::output probe = rigproc::capture({"ffprobe", "-hide_banner", "-loglevel", "warning", "-show_entries",
                                                    "packet=stream_index,dts,flags", "-of", "csv=p=0", out.string()},
                                                   rigproc::errors::apart);
    ASSERT_EQ(probe.status, 0);
    EXPECT_EQ(probe.err.find("corrupt"), std::string::npos) << probe.err;
    std::map<int, std::vector<int64_t>> dts;
    std::istringstream lines(probe.text);
    for (std::string line; std::getline(lines, line);) {
        int index = -1;
        long long d = 0;
        char flags[8] = {};
        if (std::sscanf(line.c_str(), "%d,%lld,%7s", &index, &d, flags) == 3) {
            EXPECT_EQ(std::string(flags).find('C'), std::string::npos) << line;
            dts[index].push_back(d);
        }
    }
    ASSERT_EQ(dts.size(), 2u);
    const size_t frames[2] = {48, 40};
    const int64_t step[2] = {1800, 2160};
    for (int s = 0; s < 2; ++s) {
        SCOPED_TRACE(s ? "audio" : "video");
        EXPECT_EQ(dts[s].size(), 3 * frames[s]);
        for (size_t k = 1; k < dts[s].size(); ++k)
            ASSERT_EQ(dts[s][k] - dts[s][k - 1], step[s]) << "frame " << k;
    }
}

// A constant 2 Mbit/s file of `packets` packets: a PCR every 26th on PID
// 0x100, every fifth a null packet, the rest payload of PID 0x100, the last
// one among them; each payload packet numbered in its last bytes.
std::vector<uint8_t> made_file(size_t packets)
{
    constexpr double kPacket27 = 188 * 8 * 27e6 / 2e6;
    std::vector<uint8_t> ts(packets * 188, 0xFF);
    uint8_t cc = 0;
    for (size_t i = 0; i < packets; ++i) {
        uint8_t *p = &ts[i * 188];
        const bool null = i % 5 == 4 && i + 1 < packets;
        p[0] = 0x47, p[1] = null ? 0x1F : 0x01, p[2] = null ? 0xFF : 0x00, p[3] = 0x10;
        if (null)
            continue;
        p[3] = uint8_t(0x10 | (cc++ & 15));
        p[186] = uint8_t(i >> 8), p[187] = uint8_t(i);
        if (i % 26 == 0) {
            const uint64_t pcr = 27000000 + uint64_t(std::llround(double(i) * kPacket27));
            const uint64_t base = pcr / 300, ext = pcr % 300;
            p[3] |= 0x20, p[4] = 7, p[5] = 0x10;
            p[6] = uint8_t(base >> 25), p[7] = uint8_t(base >> 17), p[8] = uint8_t(base >> 9);
            p[9] = uint8_t(base >> 1), p[10] = uint8_t((base & 1) << 7 | 0x7E | ext >> 8), p[11] = uint8_t(ext);
        }
    }
    return ts;
}

// Where ffmpeg lets its last packets out varies: a file that runs a few
// packets past its period (1280 packets, 0.96 s holding 1276.6) loops on
// that period, its last null packets given up, and so does one less than
// a packet past it (1277 packets, as it stands); every other packet is
// sent in each loop, each PCR on its packet's time.
TEST(LoopFit, AFileAFewPacketsOverItsPeriodLoopsOnThePeriod)
{
    for (const size_t packets : {size_t(1280), size_t(1277)}) {
        SCOPED_TRACE(std::to_string(packets) + " packets");
        const std::vector<uint8_t> file = made_file(packets);
        std::vector<int> payload; // the numbers of the file's payload packets, in order
        for (size_t o = 0; o < file.size(); o += 188)
            if (file[o + 1] != 0x1F)
                payload.push_back(file[o + 186] << 8 | file[o + 187]);
        tsloop::looper loop(file, 0.96);
        EXPECT_NEAR(loop.rate_bps(), 2e6, 2e6 / 1277 / 2) << "the file's rate, within half a packet a loop";
        const size_t per_loop = loop.file_packets() + loop.fill_packets();
        EXPECT_EQ(per_loop, 1277u) << "one loop fits its period";

        std::vector<int64_t> pcr_ahead; // PCR minus the time the packet is due
        int next_cc = -1;
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE("loop " + std::to_string(k));
            std::vector<int> sent;
            for (size_t i = 0; i < per_loop; ++i) {
                uint8_t p[188];
                uint64_t due = 0;
                loop.next(p, due);
                if (i == 0) {
                    EXPECT_EQ(due, uint64_t(k) * 96 * 270000) << "the loop starts on its period";
                }
                if ((p[1] & 0x1F) == 0x1F)
                    continue;
                sent.push_back(p[186] << 8 | p[187]);
                if (next_cc >= 0) {
                    EXPECT_EQ(p[3] & 15, next_cc) << "packet " << sent.back();
                }
                next_cc = (p[3] + 1) & 15;
                if (const int64_t pcr = pcr_of(p); pcr >= 0)
                    pcr_ahead.push_back(pcr - int64_t(due));
            }
            EXPECT_EQ(sent, payload);
        }
        ASSERT_GT(pcr_ahead.size(), 100u);
        for (const int64_t d : pcr_ahead)
            EXPECT_NEAR(double(d), double(pcr_ahead[0]), 27.0) << "a PCR one microsecond off its packet's time";
    }

    const std::vector<uint8_t> file = made_file(1280);
    // Over by more than its null packets make up, or by more than 20 ms:
    // no loop of that period.
    std::vector<uint8_t> no_nulls = file;
    for (size_t o = 0; o < no_nulls.size(); o += 188)
        if (no_nulls[o + 1] == 0x1F)
            no_nulls[o + 1] = 0x01, no_nulls[o + 2] = 0x02; // another PID's packets in their place
    EXPECT_THROW(tsloop::looper(no_nulls, 0.96), std::invalid_argument);
    EXPECT_THROW(tsloop::looper(file, 0.94), std::invalid_argument);
}

// The looped stream's clock as a receiver judges it (the rigs' stream
// check): one constant rate, the loop's, across every seam, each PCR within
// 500 ns of its position at it and no interval off, whatever the period: the
// file's own span (a fraction of a 90 kHz tick past its last packet), a
// period it falls short of by a fraction of a packet, and one it runs 20 ms
// over (26 null packets given up, PCRs after each of them).
TEST(LoopSeams, EverySeamKeepsEachPcrOnItsPosition)
{
    const struct {
        const char *what;
        size_t packets;
        double period;
    } cases[] = {
        {"its own span", 1281, 0},
        {"a period a fraction of a packet past its fill", 1281, 1.0},
        {"20 ms over its period", 1303, 0.96},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tsloop::looper loop(made_file(c.packets), c.period);
        tscheck::stream_check check;
        check.keep_bytes = false;
        const size_t per_loop = loop.file_packets() + loop.fill_packets();
        for (size_t i = 0; i < 4 * per_loop; ++i) {
            uint8_t p[188];
            uint64_t due = 0;
            loop.next(p, due);
            check.packet(p);
        }
        const tscheck::report rep = check.measure();
        const tscheck::pcr_measure *m = rep.pcr(0x100);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->steps + m->flagged + m->rate_changes, 0u) << rep.text();
        EXPECT_EQ(m->intervals_off, 0u) << rep.text();
        EXPECT_LE(m->worst_position_ns, tscheck::kPcrAccuracyNs) << rep.text();
        EXPECT_LE(check.pcr_worst_error(0x100, loop.rate_bps()), tscheck::kPcrAccuracyNs * 27e-3)
            << "off the rate the loop says it runs at";
    }
}

TEST_F(Loop, RefusesWhatItCannotLoop)
{
    const fs::path in = dir_ / "in.ts";
    ASSERT_EQ(rigproc::run({"ffmpeg",       "-nostdin",
                            "-hide_banner", "-loglevel",
                            "error",        "-y",
                            "-f",           "lavfi",
                            "-i",           "testsrc=size=160x120:rate=50",
                            "-t",           "0.4",
                            "-c:v",         "mpeg2video",
                            "-muxrate",     "1M",
                            "-threads",     "1",
                            "-f",           "mpegts",
                            in.string()},
                           {}),
              0);
    const std::vector<uint8_t> good = read_file(in);
    ASSERT_GE(good.size(), 188u * 10);
    std::vector<uint8_t> unsynced = good;
    unsynced[188 * 5] = 0x48;
    std::vector<uint8_t> no_pcr;
    for (size_t o = 0; o < good.size(); o += 188)
        if (pcr_of(&good[o]) < 0)
            no_pcr.insert(no_pcr.end(), good.begin() + long(o), good.begin() + long(o + 188));
    struct Case {
        const char *what;
        std::vector<uint8_t> ts;
        double period;
        const char *says;
    } cases[] = {
        {"empty", {}, 0, "whole number"},
        {"a cut packet", std::vector<uint8_t>(good.begin(), good.end() - 1), 0, "whole number"},
        {"lost sync", unsynced, 0, "sync lost at packet 5"},
        {"no PCR", no_pcr, 0, "two PCRs"},
        {"a period shorter than the file", good, 0.2, "shorter than the file"},
    };
    for (const Case &c : cases) {
        try {
            tsloop::looper loop(c.ts, c.period);
            ADD_FAILURE() << c.what << ": taken";
        } catch (const std::invalid_argument &e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

} // namespace

// ---- the sender: the stream as real sources send it ----

namespace {

using ts_bytes = std::array<uint8_t, 188>;

int pid_of(const ts_bytes &p) { return (p[1] & 0x1F) << 8 | p[2]; }

// What a sender sent: its packets and the time each left (ns from the start).
struct sent {
    std::vector<ts_bytes> p;
    std::vector<int64_t> ns;
};

sent send(const std::vector<uint8_t> &file, const tsloop::options &o, size_t packets)
{
    tsloop::sender s(file, o);
    sent out;
    out.p.resize(packets);
    out.ns.resize(packets);
    for (size_t i = 0; i < packets; ++i)
        s.next(out.p[i].data(), out.ns[i]);
    return out;
}

// The packets but null packets, their PCR fields cleared where asked.
std::vector<ts_bytes> content(const sent &s, bool without_pcr = false)
{
    std::vector<ts_bytes> c;
    for (ts_bytes p : s.p)
        if (pid_of(p) != 0x1FFF) {
            if (without_pcr && pcr_of(p.data()) >= 0)
                std::fill(p.begin() + 6, p.begin() + 12, 0);
            c.push_back(p);
        }
    return c;
}

// The stream check on what was sent, in datagrams of seven as the sender
// sends them, each arriving when it left (its last packet's time).
tscheck::report judge(const sent &s, double loop_s, bool variable_rate = false)
{
    tscheck::stream_check k;
    k.keep_bytes = false;
    k.variable_rate = variable_rate;
    k.loop_period_s = loop_s;
    for (size_t i = 0; i + 7 <= s.p.size(); i += 7) {
        uint8_t d[7 * 188];
        for (size_t j = 0; j < 7; ++j)
            std::memcpy(d + j * 188, s.p[i + j].data(), 188);
        k.datagram(d, sizeof d, false, s.ns[i + 6]);
    }
    return k.measure();
}

// The largest distance, in ticks, of a PCR on `pid` from the time its
// packet left (on a clock `ticks_per_s` fast) plus the first one's
// distance; -1 without PCRs.
double pcr_vs_send(const sent &s, int pid, double ticks_per_s = 27e6)
{
    double first = 0, worst = -1;
    for (size_t i = 0; i < s.p.size(); ++i) {
        const int64_t pcr = pcr_of(s.p[i].data());
        if (pcr < 0 || pid_of(s.p[i]) != pid)
            continue;
        const double d = double(pcr) - double(s.ns[i]) * 1e-9 * ticks_per_s;
        if (worst < 0)
            first = d, worst = 0;
        worst = std::max(worst, std::fabs(d - first));
    }
    return worst;
}

// The options, on a loop of 0.96 s.
tsloop::options opts(const std::vector<std::string> &args)
{
    tsloop::options o;
    o.period_s = 0.96;
    for (size_t i = 0; i < args.size(); ++i) {
        const bool valued = tsloop::option_takes_value(args[i]);
        EXPECT_EQ(tsloop::set_option(o, args[i], valued ? args[i + 1] : ""), "") << args[i];
        i += valued;
    }
    EXPECT_EQ(tsloop::check_options(o), "");
    return o;
}

// The ffmpeg-made program (make_av), looped in 0.96 s: about half of it
// null packets, up to 76 ms apart where the pictures of a group start.
class Sender : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (rigproc::run({"ffmpeg", "-version"}) != 0)
            return;
        dir_ = rigproc::make_temp_dir("kdt");
        const fs::path av = dir_ / "av.ts";
        if (make_av(av) == 0)
            file_ = read_file(av);
    }
    static void TearDownTestSuite()
    {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }
    void SetUp() override
    {
        if (file_.empty())
            GTEST_SKIP() << "needs ffmpeg";
    }
    static constexpr double kLoopS = 0.96;
    static constexpr size_t kLoop = 1277; // packets a loop at 2 Mbit/s
    static constexpr int kVideo = 0x100, kAudio = 0x101;
    static inline fs::path dir_;
    static inline std::vector<uint8_t> file_;
};

// The program clock N ppm fast, or the file played X times as fast: the
// same packets, each leaving at the time its position implies over the
// clock's pace, so that the PCRs against the send times run that much
// fast.
TEST_F(Sender, ClockPpmAndSpeedPaceTheSameStream)
{
    const sent plain = send(file_, opts({}), 3 * kLoop);
    const struct {
        std::vector<std::string> args;
        double pace; // PCR seconds a second of this machine
    } cases[] = {
        {{"--clock-ppm", "300"}, 1 + 300e-6},
        {{"--clock-ppm", "-2000"}, 1 - 2000e-6},
        {{"--speed", "14"}, 14},
        {{"--speed", "0.5", "--clock-ppm", "60"}, 0.5 * (1 + 60e-6)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const sent s = send(file_, opts(c.args), 3 * kLoop);
        EXPECT_TRUE(s.p == plain.p) << "the stream as it is, time stamps untouched";
        EXPECT_LE(pcr_vs_send(s, kVideo, 27e6 * c.pace), 2.0) << "off the pace by more than the rounding";
        for (size_t i = 0; i < s.ns.size(); i += 100)
            ASSERT_NEAR(double(s.ns[i]), double(plain.ns[i]) / c.pace, 2.0) << "packet " << i; // each rounded
    }
}

// The first program's PCRs on PID 0x1F0 alone, every 80 ms at most (the
// file's null packets are up to 76 ms apart), each in a packet of an
// adaptation field only, its counter kept; the PMT names the PID (its CRC
// right: libdvbpsi reads it), the video PID carries no PCR, every PCR is on
// its position and the program's clock (the PES keep their distances to
// it), and only the gaps over 40 ms that a DVB monitor flags fail; with a
// variable rate too.
TEST_F(Sender, PcrsOnTheirOwnPid)
{
    const tscheck::report plain = judge(send(file_, opts({}), 3 * kLoop), kLoopS);
    for (const bool vbr : {false, true}) {
        SCOPED_TRACE(vbr ? "at a variable rate" : "at the file's rate");
        std::vector<std::string> args = {"--pcr-pid", "0x1F0"};
        if (vbr)
            args.push_back("--vbr");
        const sent s = send(file_, opts(args), 3 * kLoop);
        const tscheck::report r = judge(s, kLoopS, vbr);
        std::set<int> counters;
        unsigned pcrs = 0;
        for (const ts_bytes &p : s.p)
            if (pid_of(p) == 0x1F0) {
                EXPECT_EQ(p[3] & 0x30, 0x20) << "an adaptation field only";
                EXPECT_EQ(p[4], 183);
                EXPECT_GE(pcr_of(p.data()), 0);
                counters.insert(p[3] & 15);
                ++pcrs;
            }
        EXPECT_EQ(counters.size(), 1u) << "a counter that does not move";
        EXPECT_GE(pcrs, 3 * 12u);
        const tscheck::pcr_measure *m = r.pcr(0x1F0);
        ASSERT_NE(m, nullptr) << r.text();
        EXPECT_EQ(r.pcr(kVideo), nullptr) << r.text();
        EXPECT_LE(m->longest_gap_s, 0.0801) << r.text();
        EXPECT_GE(double(r.packets) / double(m->pcrs) * 1504 / r.bps, 0.070) << "about one every 80 ms";
        EXPECT_EQ(m->steps + m->flagged, 0u) << r.text();
        EXPECT_LE(m->worst_position_ns, tscheck::kPcrAccuracyNs) << r.text();
        ASSERT_EQ(r.failures().size(), 1u) << r.text();
        EXPECT_EQ(r.failures()[0].rfind("PCR 0x1f0: ", 0), 0u) << r.failures()[0];
        EXPECT_NE(r.failures()[0].find("gaps over 40 ms"), std::string::npos) << r.failures()[0];
        EXPECT_LE(pcr_vs_send(s, 0x1F0), 2.0) << "each PCR stamped for its own position";
        const auto pmt = r.pmts.size() == 1 ? r.pmts[0].pid : -1;
        EXPECT_EQ(pmt, 0x1000);
        for (const int es : {kVideo, kAudio}) {
            const tscheck::pts_pcr_measure *now = r.pts_pcr_of(es), *was = plain.pts_pcr_of(es);
            ASSERT_TRUE(now && was) << r.text();
            EXPECT_EQ(now->pcr_pid, 0x1F0);
            if (!vbr) { // the packets where they were
                EXPECT_NEAR(now->first_ms, was->first_ms, 0.001) << "PID " << es;
            }
            EXPECT_LE(now->drift_ms, 0.001) << r.text();
        }
    }
}

// No null packet, each packet leaving at the time its place between the
// PCRs around it implies: the same packets and PCRs as the file's but its
// null packets (563 of 1277 a loop), each PCR leaving at its own time, a
// rate that varies from one 100 ms to the next, and a valid stream to the
// check judging a variable rate, its PES as far from their times as ever.
TEST_F(Sender, VariableRate)
{
    const sent plain = send(file_, opts({}), 3 * kLoop);
    const sent s = send(file_, opts({"--vbr"}), 3 * 563);
    EXPECT_TRUE(content(s) == content(plain)) << "the PCRs as the file has them";
    EXPECT_NEAR(tsloop::looper(file_, opts({"--vbr"})).rate_bps(), 563 * 1504 / kLoopS, 1);
    EXPECT_LE(pcr_vs_send(s, kVideo), 2.0);
    const tscheck::report r = judge(s, kLoopS, true);
    EXPECT_TRUE(r.passes()) << r.text();
    EXPECT_GT(r.arrival_100ms.max_bps, 1.5 * r.arrival_100ms.min_bps) << r.text();
    for (int pid : {kVideo, kAudio})
        EXPECT_LE(r.pts_pcr_of(pid)->drift_ms, 0.001) << r.text();
    // Each datagram leaves once its last packet is due, never ahead of a
    // PCR in it: where the rate is low its packets lie further apart.
    tsloop::sender d(file_, opts({"--vbr"}));
    for (size_t i = 0; i + 7 <= s.p.size(); i += 7) {
        uint8_t got[7 * 188];
        int64_t leaves = 0;
        d.datagram(got, 7, leaves);
        ASSERT_EQ(std::memcmp(got, s.p[i].data(), 188), 0) << i;
        ASSERT_EQ(leaves, s.ns[i + 6]) << i;
    }
}

// A multiplex reconfigured: from a second on at another rate (up, down,
// and twice), null packets added or left out, each PCR restamped for its
// packet's new position; the program's packets and time stamps as they
// were, every PCR as far from its packet's send time as ever (the program
// clock goes on), and the stream's PCRs give the new rates.
TEST_F(Sender, RateChanges)
{
    const sent plain = send(file_, opts({}), 4 * kLoop);
    const struct {
        std::vector<std::string> args;
        std::vector<double> rates;
    } cases[] = {
        {{"--rate-at", "1:3000000"}, {2e6, 3e6}},
        {{"--rate-at", "1:1500000"}, {2e6, 1.5e6}},
        {{"--rate-at", "2:2500000", "--rate-at", "0.5:4000000"}, {2e6, 4e6, 2.5e6}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1]);
        const sent s = send(file_, opts(c.args), size_t(3.5 * c.rates.back() / 1504));
        const std::vector<ts_bytes> got = content(s, true), want = content(plain, true);
        ASSERT_LE(got.size(), want.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << "the program's packets as they were";
        EXPECT_LE(pcr_vs_send(s, kVideo), 2.0);
        const tscheck::report r = judge(s, kLoopS);
        EXPECT_TRUE(r.passes()) << r.text();
        ASSERT_EQ(r.rates.size(), c.rates.size()) << r.text();
        for (size_t k = 0; k < c.rates.size(); ++k)
            EXPECT_NEAR(r.rates[k].bps, c.rates[k], 2e6 / kLoop / 2 + 1) << r.text();
        EXPECT_LE(r.arrival_1s.worst_pct, 1.0) << r.text(); // a window's edge where the rate changed within an interval
    }
}

// A late network or a stalled sender: nothing leaves for the hold, then
// what it held leaves at once and the rest on time; the packets as they
// were.
TEST_F(Sender, HoldsSendNothingThenAllAtOnce)
{
    const sent plain = send(file_, opts({}), 4 * kLoop);
    const struct {
        std::vector<std::string> args;
        std::vector<std::pair<double, double>> holds; // from, to (s)
    } cases[] = {
        {{"--hold-at", "1:300"}, {{1, 1.3}}},
        {{"--hold-at", "2.5:50", "--hold-at", "0.5:1000"}, {{0.5, 1.5}, {2.5, 2.55}}},
        {{"--hold-at", "1:300", "--speed", "2"}, {{1, 1.3}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1]);
        const sent s = send(file_, opts(c.args), 4 * kLoop);
        EXPECT_TRUE(s.p == plain.p);
        const double speed = c.args.size() > 2 && c.args[2] == "--speed" ? 2 : 1;
        size_t burst = 0;
        for (size_t i = 0; i < s.ns.size(); ++i) {
            const double t = double(plain.ns[i]) / speed * 1e-9;
            double want = t;
            for (const auto &[from, to] : c.holds)
                if (want >= from && want < to)
                    want = to;
            ASSERT_NEAR(double(s.ns[i]) * 1e-9, want, 1e-9) << "packet " << i;
            burst += want != t;
        }
        EXPECT_GT(burst, 0u);
    }
}

// A program on a clock of its own, which a multiplexer passes through:
// its packets leave when they did, its PCRs run its ppm fast against
// them (each for its position), each of its PES as far from its PCR as
// ever, the tables untouched; with the sender's own clock off the
// machine's and at a variable rate too.
TEST_F(Sender, AProgramOnAClockOfItsOwn)
{
    const struct {
        std::vector<std::string> base; // the sender's other options
        const char *clock;
        double pace; // PCR seconds a second of this machine
    } cases[] = {
        {{}, "1:300", 1 + 300e-6},
        {{}, "1:-2000", 1 - 2000e-6},
        {{"--clock-ppm", "30"}, "1:60", (1 + 30e-6) * (1 + 60e-6)},
        {{"--vbr"}, "1:-60", 1 - 60e-6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.clock);
        const sent plain = send(file_, opts(c.base), 3 * kLoop);
        std::vector<std::string> args = c.base;
        args.insert(args.end(), {"--program-ppm", c.clock});
        const sent s = send(file_, opts(args), 3 * kLoop);
        EXPECT_EQ(s.ns, plain.ns);
        ASSERT_EQ(s.p.size(), plain.p.size());
        for (size_t i = 0; i < s.p.size(); ++i) {
            if (pid_of(s.p[i]) != kVideo && pid_of(s.p[i]) != kAudio) {
                ASSERT_TRUE(s.p[i] == plain.p[i]) << "packet " << i;
            }
        }
        EXPECT_LE(pcr_vs_send(s, kVideo, 27e6 * c.pace), 2.0) << "off the program's pace by more than the rounding";
        EXPECT_GT(pcr_vs_send(s, kVideo, 27e6 * c.pace / (1 + 50e-6)), 100.0);
        const tscheck::report r = judge(s, kLoopS);
        for (int es : {kVideo, kAudio}) {
            const tscheck::pts_pcr_measure *d = r.pts_pcr_of(es);
            ASSERT_NE(d, nullptr) << r.text();
            EXPECT_LE(d->drift_ms, 0.012) << "PID " << es << " (two 90 kHz roundings)\n" << r.text();
        }
    }
}

// Bad values and what a file cannot do are refused, each saying why:
// status 2 for the options, 1 for the file.
TEST_F(Sender, RefusesWhatItCannotDoSayingWhy)
{
    const fs::path av = dir_ / "av.ts", bare = dir_ / "bare.ts";
    const std::vector<uint8_t> no_tables = made_file(1280);
    std::ofstream(bare, std::ios::binary)
        .write(reinterpret_cast<const char *>(no_tables.data()), std::streamsize(no_tables.size()));
    const std::string tsloop = std::string(std::getenv("KD_BUILD_DIR")) + "/bin/tsloop";
    const struct {
        std::vector<std::string> args;
        fs::path file;
        int status;
        const char *says;
    } cases[] = {
        {{"--clock-ppm", "2001"}, av, 2, "--clock-ppm: N must be a number from -2000 to 2000"},
        {{"--clock-ppm", "fast"}, av, 2, "--clock-ppm: N must be"},
        {{"--pcr-pid", "0x1FFF"}, av, 2, "--pcr-pid: PID must be from 0x20 to 0x1FFE"},
        {{"--pcr-pid", "0x1F0", "--pcr-period", "120"}, av, 2, "--pcr-period: MS must be from 1 to 100"},
        {{"--pcr-period", "40"}, av, 2, "--pcr-period without --pcr-pid"},
        {{"--vbr", "--rate-at", "1:3000000"}, av, 2, "--vbr and --rate-at"},
        {{"--rate-at", "1"}, av, 2, "--rate-at: S:BPS must be"},
        {{"--rate-at", "-1:3000000"}, av, 2, "--rate-at: S:BPS must be"},
        {{"--rate-at", "2:3000000", "--rate-at", "2:4000000"}, av, 2, "--rate-at: two rates from second 2"},
        {{"--hold-at", "1:0"}, av, 2, "--hold-at: S:MS must be"},
        {{"--speed", "0"}, av, 2, "--speed: X must be above 0"},
        {{"--program-ppm", "1:2001"}, av, 2, "--program-ppm: N:PPM must be a program number from 1 to 65535"},
        {{"--program-ppm", "0:30"}, av, 2, "--program-ppm: N:PPM must be"},
        {{"--program-ppm", "1:30", "--program-ppm", "1:-30"}, av, 2, "--program-ppm: two clocks of program 1"},
        {{"--program-ppm", "2:30"}, av, 1, "program 2: no PAT names it"},
        {{"--period", "-1"}, av, 2, "--period: SECONDS must be"},
        {{"--pcr-pid"}, av, 2, "--pcr-pid needs a value"},
        {{"--pcr-pid", "0x1F0", "--pcr-period", "20"}, av, 1, "--pcr-pid: no null packet for a PCR within 20 ms"},
        {{"--pcr-pid", "0x101"}, av, 1, "--pcr-pid: PID 0x101 is in use"},
        {{"--pcr-pid", "0x1F0"}, bare, 1, "--pcr-pid: no PAT that names a program"},
        {{"--rate-at", "1:800000"}, av, 1, "--rate-at 1.000000:800000: the program's packets alone run at 89"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {tsloop};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Refused before it opens a socket: the group is never sent to.
        if (c.args.size() > 1)
            argv.insert(argv.end(), {c.file.string(), "239.255.0.1:1"});
        const rigproc::output out = rigproc::capture(argv, rigproc::errors::apart);
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(out.status, c.status) << out.err;
        EXPECT_NE(out.err.find(c.says), std::string::npos) << out.err;
    }
}

} // namespace
