// The looped stream as a receiver sees it: ffprobe reads three loops of an
// ffmpeg-made file as one stream (no corrupt packet, every frame one frame
// after the last across the seams), every PCR keeps its distance to the
// time the packet is due, and the stream check finds each PCR on its
// position at one constant rate across the seams.
#include "rigproc.h"
#include "ts_check.h"
#include "tsloop.h"

#include <cmath>
#include <cstdio>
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
    // 0.96 s: 48 frames of 50 Hz video and 40 frames of MPEG audio (1152
    // samples at 48 kHz), both ending on a whole frame; a constant 2 Mbit/s.
    const fs::path in = dir_ / "in.ts", out = dir_ / "out.ts";
    ASSERT_EQ(rigproc::run({"ffmpeg",       "-nostdin",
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
                            "-f",           "mpegts",
                            in.string()},
                           {}),
              0);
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
    ASSERT_EQ(rigproc::run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc=size=160x120:rate=50", "-t", "0.4", "-c:v", "mpeg2video", "-muxrate", "1M", "-f",
                            "mpegts", in.string()},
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
