// PCR restamping's trace on the debug stream: a line a PCR while
// "/run/debug/mcfw/pcr" exists, the values of each restamped PCR, and the
// realignment of an output that drifts for too long.
#include "sendpath_restamp.h"

#include "mux/maintainer.h"

#include <kerrow/path.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace mcftest;

class RestampTrace : public RestampTest {
protected:
    void SetUp() override
    {
        mcf::maintainer::debug_stream_reset();
        fs::create_directories(file_.parent_path());
        RestampTest::SetUp();
    }
    void TearDown() override
    {
        mcf::maintainer::debug_stream_reset();
        RestampTest::TearDown();
    }
    std::vector<std::string> lines()
    {
        std::vector<std::string> v;
        std::ifstream in(file_);
        for (std::string l; std::getline(in, l);)
            v.push_back(l);
        return v;
    }
    static std::string restamped(uint64_t p, uint64_t n)
    {
        return "Input 100 Output 1 PID=  100  PCR actual= " + std::to_string(p) + " PCR_calc= " + std::to_string(n) +
               " Diff= " + std::to_string(int64_t(p - n)) + " Disc= 0";
    }
    kdtest::TempRoot root_;
    fs::path file_ = fs::path(kd_root()) / "run/debug/mcfw/pcr";
};

TEST_F(RestampTrace, EachPcrIsALineWhileTheStreamIsOpen)
{
    std::ofstream(file_) << "old\n";
    const uint64_t step = 1055808; // 260 packets at 10 Mbit/s
    uint64_t p = 1000000;
    pcr(p, 260, 650); // the reference: kept as received
    p += step;
    std::vector<std::string> want(1, "Input 100 Output 1 PID=  100");
    want.push_back(restamped(p, pcr(p, 260, 650).first));
    EXPECT_EQ(lines(), want);

    // 300 output packets too many each time: the drift grows beyond its
    // allowance. Each PCR keeps to its position until the drift has lasted
    // a second of the input (the 27th), then goes out as received, flagged,
    // and the next count from it; 61 such realignments in a row are
    // tolerated, the 62nd realigns the output.
    std::vector<int> flagged_at;
    for (int i = 1; flagged_at.size() < 62 && i < 5000; ++i) {
        p += step;
        const auto [written, flagged] = pcr(p, 260, 950);
        if (flagged) {
            EXPECT_EQ(written, p);
            flagged_at.push_back(i);
        }
    }
    ASSERT_EQ(flagged_at.size(), 62u);
    EXPECT_EQ(flagged_at[0], 27);
    EXPECT_EQ(flagged_at[1], 54);
    const std::vector<std::string> all = lines();
    EXPECT_EQ(std::count(all.begin(), all.end(), "  ==== Restart output 1 to realign PCRs ==== "), 1);
    EXPECT_EQ(all.back(), "  ==== Restart output 1 to realign PCRs ==== ");
    EXPECT_EQ(all.size(), want.size() + size_t(flagged_at.back()) + 1);

    // Removed: the stream closes and nothing brings the file back.
    fs::remove(file_);
    for (int i = 0; i < 202; ++i)
        pcr(p += step, 260, 650);
    EXPECT_FALSE(fs::exists(file_));
}

} // namespace
