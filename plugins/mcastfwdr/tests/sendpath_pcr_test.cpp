// PCR stamping through the send path: FFmpeg's constant-rate streams into
// outputs of other rates, where every PCR must match its position in the
// output, and the clocks of sources that wrap or send a PCR twice. Each
// stream is fed as its sender sends it (sendpath_timed.h).
#include "sendpath_fixture.h"
#include "sendpath_pcr.h"
#include "sendpath_timed.h"
#include "synth_stream.h"
#include "ts_check.h"
#include "ts_fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using namespace mcftest;

class SendPathPcr : public SendPathTest {
protected:
    static void SetUpTestSuite()
    {
        if (tsfix::have_program("ffmpeg"))
            dir_ = new tsfix::TempDir;
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    // A constant-rate stream of one program (PMT 0x1000, video with the PCR
    // on 0x100, audio on 0x101), a PCR every 30 ms.
    static std::vector<uint8_t> cbr(int muxrate)
    {
        static std::map<int, std::vector<uint8_t>> made;
        if (!dir_)
            return {};
        auto &s = made[muxrate];
        if (s.empty()) {
            const std::string path = (dir_->path / (std::to_string(muxrate) + ".ts")).string();
            std::vector<std::string> args =
                rigproc::words("ffmpeg -v error -nostdin -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                               "sine=frequency=440 -c:v mpeg2video -b:v 1000k -c:a mp2 -b:a 128k -t 1.2 -muxrate " +
                               std::to_string(muxrate) + " -pcr_period 30 -threads 1 -f mpegts");
            args.push_back(path);
            if (rigproc::run(args) == 0)
                s = tsfix::read_file(path);
        }
        return s;
    }
    // The inputs' streams into the outputs as their senders send them,
    // until 150 ms after the last datagram.
    static void feed(std::vector<timed_input> &ins,
                     std::initializer_list<std::pair<test_output *, std::vector<ts_bytes> *>> outs)
    {
        std::vector<timed_output> to;
        for (auto [o, sink] : outs)
            to.push_back({o->get(), [sink](const ts_bytes &b) { sink->push_back(b); }});
        int64_t last = 0;
        for (const timed_input &in : ins)
            last = std::max(last, *std::max_element(in.rx.begin(), in.rx.end()));
        run_timed(ins, to, last + 150 * kMs);
    }
    // One input's stream (input 100 at in_bps, its program 1) into an
    // output at out_bps, as its sender sends it: what the output sent.
    std::vector<ts_bytes> through(const std::vector<uint8_t> &ts, int in_bps, int out_bps, manager_input *&mi)
    {
        mi = input(100, in_bps, 5000);
        test_output o(1, in_bps, out_bps);
        o.route(100, 1);
        use({&o});
        std::vector<ts_bytes> out;
        std::vector<timed_input> ins{{mi, &ts, arrivals(send_times(ts), 10 * kSec)}};
        feed(ins, {{&o, &out}});
        use({});
        return out;
    }
    static tsfix::TempDir *dir_;
};
tsfix::TempDir *SendPathPcr::dir_ = nullptr;

// Every PCR on its position at the output's rate, none flagged (the
// source's clock is the card's), and FFmpeg's tsreport reads the output's
// rate between every two PCRs.
TEST_F(SendPathPcr, EveryPcrMatchesItsPlaceInTheOutput)
{
    struct rates {
        int in, out;
    };
    int id = 100;
    for (rates r :
         {rates{3000000, 10000000}, rates{10000000, 25000000}, rates{20000000, 20000000}, rates{15500000, 38100000}}) {
        ++id;
        SCOPED_TRACE(std::to_string(r.in) + " -> " + std::to_string(r.out));
        std::vector<uint8_t> ts = cbr(r.in);
        if (ts.empty())
            GTEST_SKIP() << "ffmpeg could not make the test stream";
        manager_input *mi = input(id, r.in, 4900 + id);
        test_output o(1, r.in, r.out);
        o.route(id, 1);
        use({&o});
        std::vector<ts_bytes> out;
        std::vector<timed_input> ins{{mi, &ts, arrivals(send_times(ts), int64_t(id) * 10 * kSec)}};
        feed(ins, {{&o, &out}});
        use({}); // the output goes at the end of the round

        const std::vector<pcr_at> v = pcrs_on(out, 0x100);
        ASSERT_GT(v.size(), 20u);
        for (size_t i = 0; i < v.size(); ++i)
            EXPECT_FALSE(v[i].disc) << i;
        EXPECT_LE(worst_error(v, r.out / 1e6), kTolerance) << pcr_faults(out, 0x100, r.out);

        // FFmpeg's own reading of the rate between every two PCRs.
        const std::string file = (dir_->path / "out.ts").string();
        {
            std::ofstream f(file, std::ios::binary);
            for (const ts_bytes &b : out)
                f.write(reinterpret_cast<const char *>(b.data()), 188);
        }
        const std::string report = rigproc::capture({"tsreport", "-t", file}, rigproc::errors::merge).text;
        std::istringstream lines(report);
        std::string line;
        int checked = 0;
        while (std::getline(lines, line)) {
            unsigned long long pcr = 0, mean = 0, rate = 0;
            if (std::sscanf(line.c_str(), " .. PCR %llu Mean byterate %llu byterate %llu", &pcr, &mean, &rate) != 3)
                continue;
            EXPECT_NEAR(double(rate), r.out / 8.0, r.out / 8.0 * 2e-5) << line;
            ++checked;
        }
        EXPECT_GT(checked, 15);
    }
}

TEST_F(SendPathPcr, TwoInputsIntoOneOutput)
{
    std::vector<uint8_t> a = cbr(3000000), b = cbr(5000000);
    if (a.empty() || b.empty())
        GTEST_SKIP() << "ffmpeg could not make the test streams";
    manager_input *ma = input(100, 3000000, 5000), *mb = input(101, 5000000, 5001);
    test_output o(1, 8000000, 10000000);
    o.route(100, 1);
    o.route(101, 1, {{0x100, 0x200}, {0x101, 0x201}});
    use({&o});
    std::vector<ts_bytes> out;
    std::vector<timed_input> ins{{ma, &a, arrivals(send_times(a), 10 * kSec)},
                                 {mb, &b, arrivals(send_times(b), 10 * kSec + 3 * kMs)}};
    feed(ins, {{&o, &out}});
    for (int pid : {0x100, 0x200}) {
        SCOPED_TRACE(pid);
        const std::vector<pcr_at> v = pcrs_on(out, pid);
        ASSERT_GT(v.size(), 20u);
        for (const pcr_at &x : v)
            EXPECT_FALSE(x.disc) << x.pos;
        EXPECT_LE(worst_error(v, 10.0), kTolerance) << pcr_faults(out, pid, 10000000);
    }
}

// A source whose PCRs wrap (2^33 x 300 ticks) in the middle of the
// stream, its multiplex 0.1 % above the rate its input is configured at:
// the output's PCRs go on across the wrap on one constant-rate line of
// the source's clock (the card's here), none flagged, no step logged.
TEST_F(SendPathPcr, APcrWrapIsSmooth)
{
    std::vector<uint8_t> ts = cbr(10010000);
    if (ts.empty())
        GTEST_SKIP() << "ffmpeg could not make the test stream";
    std::vector<size_t> at;
    for (size_t i = 0; i < ts.size() / 188; ++i)
        if (packet_pid(&ts[i * 188]) == 0x100 && has_pcr(&ts[i * 188]))
            at.push_back(i);
    ASSERT_GT(at.size(), 20u);
    const uint64_t shift = kMod - pcr_of(&ts[at[at.size() / 2] * 188]) + 1000;
    for (size_t i : at)
        tsphPcrSet(&ts[i * 188 + 6], (pcr_of(&ts[i * 188]) + shift) % kMod);

    manager_input *mi = nullptr;
    const std::vector<ts_bytes> out = through(ts, 10000000, 25000000, mi);
    const std::vector<pcr_at> v = pcrs_on(out, 0x100);
    ASSERT_GT(v.size(), 20u);
    bool wrapped = false;
    for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_FALSE(v[i].disc) << i;
        wrapped = wrapped || (i > 0 && v[i].pcr < v[i - 1].pcr);
    }
    EXPECT_TRUE(wrapped);
    EXPECT_LE(worst_error(v, 25.0), kTolerance) << pcr_faults(out, 0x100, 25000000);
    EXPECT_EQ(log_.count("MCF: Input 100: its"), 0);
    EXPECT_EQ(mi->pcr_discontinuity_occurred.load(), 0u);
}

// A source that sends some of its PCR packets twice (the same bytes, as
// ISO/IEC 13818-1 allows any packet): no step, no sender off its clock;
// every PCR the output sends on its position, none flagged.
TEST_F(SendPathPcr, APcrSentTwiceIsNoStep)
{
    const std::vector<uint8_t> made = synthetic({4000000, 3.0});
    std::vector<uint8_t> ts;
    size_t pcrs = 0;
    for (size_t i = 0; i < made.size() / 188; ++i) {
        const uint8_t *b = &made[i * 188];
        ts.insert(ts.end(), b, b + 188);
        if (packet_pid(b) == 0x100 && has_pcr(b) && ++pcrs % 5 == 0)
            ts.insert(ts.end(), b, b + 188);
    }
    manager_input *mi = nullptr;
    const std::vector<ts_bytes> out = through(ts, 4000000, 4200000, mi);
    tscheck::stream_check check;
    for (const ts_bytes &b : out)
        check.packet(b.data());
    const tscheck::report rep = check.measure();
    const tscheck::pcr_measure *m = rep.pcr(0x100);
    ASSERT_NE(m, nullptr) << rep.text();
    EXPECT_EQ(m->flagged, 0u) << rep.text();
    EXPECT_EQ(m->steps, 0u) << rep.text();
    EXPECT_EQ(rep.cc_errors, 0u) << check.cc_report();
    EXPECT_LE(worst_error(pcrs_on(out, 0x100), 4.2), kTolerance) << pcr_faults(out, 0x100, 4200000);
    EXPECT_EQ(log_.count("MCF: Input 100: its"), 0);
    EXPECT_EQ(mi->pcr_discontinuity_occurred.load(), 0u);
}

} // namespace
