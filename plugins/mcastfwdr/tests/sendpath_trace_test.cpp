// PCR stamping's trace on the debug stream: while "/run/debug/mcfw/pcr"
// exists, a line for each PCR of an input an output stamps, with the value
// it came with and the one it went out with.
#include "sendpath_fixture.h"
#include "sendpath_pcr.h"
#include "sendpath_timed.h"
#include "synth_stream.h"

#include "mux/maintainer.h"

#include <kerrow/path.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace mcftest;

class PcrTrace : public SendPathTest {
protected:
    void SetUp() override
    {
        mcf::maintainer::debug_stream_reset();
        fs::create_directories(file_.parent_path());
        SendPathTest::SetUp();
    }
    void TearDown() override
    {
        mcf::maintainer::debug_stream_reset();
        SendPathTest::TearDown();
    }
    std::vector<std::string> lines()
    {
        std::vector<std::string> v;
        std::ifstream in(file_);
        for (std::string l; std::getline(in, l);)
            v.push_back(l);
        return v;
    }
    kdtest::TempRoot root_;
    fs::path file_ = fs::path(kd_root()) / "run/debug/mcfw/pcr";
};

TEST_F(PcrTrace, EachPcrIsALineWhileTheStreamIsOpen)
{
    std::ofstream(file_) << "old\n";
    const std::vector<uint8_t> ts = synthetic({4000000, 5.0});
    manager_input *mi = input(100, 4000000, 5000);
    program(mi, 1, 0x1000, 0x100, {0x100, 0x101});
    test_output o(1, 4000000, 6000000);
    o.route(100, 1);
    use({&o});
    std::vector<uint64_t> in_pcrs; // the input's, in order
    for (size_t i = 0; i < ts.size() / 188; ++i)
        if (packet_pid(&ts[i * 188]) == 0x100 && has_pcr(&ts[i * 188]))
            in_pcrs.push_back(pcr_of(&ts[i * 188]));
    std::vector<timed_input> ins{{mi, &ts, arrivals(send_times(ts), 10 * kSec)}};
    const int64_t remove_at = ins[0].rx[0] + 2 * kSec;
    std::vector<ts_bytes> out;
    std::vector<std::string> traced;
    size_t out_then = 0;
    run_timed(ins, {{o.get(), [&out](const ts_bytes &b) { out.push_back(b); }}}, ins[0].rx.back() + 150 * kMs,
              [&](int64_t now) {
                  if (now < remove_at || out_then)
                      return;
                  // Removed: the stream closes and nothing brings the file back.
                  traced = lines();
                  out_then = out.size();
                  fs::remove(file_);
              });
    ASSERT_GT(out_then, 0u);
    EXPECT_FALSE(fs::exists(file_));

    // The lines: the input's PCRs in order, each with the value it went
    // out with (the output's PCRs between them are its own, untraced) and
    // the difference of the two.
    const std::vector<pcr_at> sent = pcrs_on(std::vector<ts_bytes>(out.begin(), out.begin() + long(out_then)), 0x100);
    ASSERT_GT(traced.size(), 50u);
    ASSERT_LE(traced.size(), in_pcrs.size());
    size_t at = 0;
    for (size_t k = 0; k < traced.size(); ++k) {
        const size_t calc = traced[k].find("PCR_calc= ");
        ASSERT_NE(calc, std::string::npos) << traced[k];
        const uint64_t n = std::stoull(traced[k].substr(calc + 10));
        while (at < sent.size() && sent[at].pcr != n)
            ++at;
        ASSERT_LT(at, sent.size()) << traced[k] << ": no PCR of that value went out after the last line's";
        const uint64_t p = in_pcrs[k];
        const std::string want = "Input 100 Output 1 PID=  100  PCR actual= " + std::to_string(p) +
                                 " PCR_calc= " + std::to_string(n) + " Diff= " + std::to_string(int64_t(p - n)) +
                                 " Disc= 0";
        if (traced[k] != want) {
            ADD_FAILURE() << "line " << k << "\n  is: " << traced[k] << "\nnot: " << want;
            break;
        }
    }
}

} // namespace
