// The clock manager's decisions, cycle by cycle against recorded outputs,
// and its thread on the simulated board's LMK.
#include "board_fixture.h"
#include "clkmgr.h"

#include <i2c_kt33.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Every output action with the cycle it happened in.
std::vector<std::string> g_seen;
// Moved on only after a cycle has run, so a noted action carries the number of the cycle that
// caused it, counted from 0.
int g_cycle = 0;

// Builds the text the tests compare. In cycle 51, note("freq", 0, 1) gives "51 freq 0=1", and
// without b, note("rst", 0) gives "51 rst 0".
void note(const char *what, unsigned a, int b = -1)
{
    std::string s = std::to_string(g_cycle) + " " + what + " " + std::to_string(a);
    if (b >= 0)
        s += "=" + std::to_string(b);
    g_seen.push_back(s);
}

// Each function notes its call and returns 0 through the comma operator, so the manager sees every
// output action succeed.
const clkmgr_outputs kRecorder = {
    [](unsigned s) { return note("rst", s), 0; },
    [](unsigned s) { return note("run", s), 0; },
    [](unsigned o, unsigned f) { return note("freq", o, int(f)), 0; },
};

struct Clk : ::testing::Test {
    // Also called by the table test before each case, so it must restore everything a case can
    // change, including the recorded actions and the cycle count.
    void SetUp() override
    {
        decode_clkmgr_reset(m);
        m.lmk_present = true;
        g_seen.clear();
        g_cycle = 0;
    }
    void cycles(int n)
    {
        for (int i = 0; i < n; ++i, ++g_cycle)
            decode_clkmgr_cycle(m, kRecorder);
    }
    clkmgr m;
};

TEST_F(Clk, RetunesOneOutputAtATimeHoldingItsSerializer)
{
    // Inverted swaps which serializer is held for an output, and uhd holds both serializers
    // whichever output is retuned.
    struct Case {
        bool uhd, inverted;
        std::vector<std::string> seen;
    } cases[] = {
        // Channel 0 first; held from its cycle 0 to the 51st busy cycle;
        // channel 1 on the cycle after.
        {false, false, {"0 rst 0", "0 freq 0=0", "50 run 0", "51 rst 1", "51 freq 1=0", "101 run 1"}},
        {false, true, {"0 rst 1", "0 freq 0=0", "50 run 1", "51 rst 0", "51 freq 1=0", "101 run 0"}},
        {true,
         false,
         {"0 rst 0", "0 rst 1", "0 freq 0=0", "50 run 0", "50 run 1", "51 rst 0", "51 rst 1", "51 freq 1=0",
          "101 run 0", "101 run 1"}},
    };
    for (const Case &c : cases) {
        SetUp();
        m.uhd = c.uhd;
        m.inverted = c.inverted;
        // Channel 1 asks first, yet channel 0 is expected to be served first: the order of the
        // requests does not decide.
        for (unsigned ch : {1u, 0u}) {
            m.freq_from_vidstd[ch] = LMK_FREQ_148_50;
            EXPECT_EQ(decode_clkmgr_check(m, ch), 1u);
        }
        // The second retune ends in cycle 101, so the remaining cycles show that nothing is
        // programmed again.
        cycles(120);
        EXPECT_EQ(g_seen, c.seen) << "uhd " << c.uhd << " inverted " << c.inverted;
        for (unsigned ch : {0u, 1u}) {
            EXPECT_EQ(m.freq_cur[ch].load(), LMK_FREQ_148_50);
            EXPECT_EQ(m.update_busy[ch].load(), 0u);
            EXPECT_EQ(decode_clkmgr_check(m, ch), 0u) << "nothing more wanted";
        }
    }
}

// Changes the wanted frequency in the middle of a retune: the first must finish as it began, and
// only then may the second start.
TEST_F(Clk, ARequestDuringARetuneWaitsForIt)
{
    m.freq_from_vidstd[0] = LMK_FREQ_148_50;
    ASSERT_EQ(decode_clkmgr_check(m, 0), 1u);
    cycles(10);
    m.freq_from_vidstd[0] = LMK_FREQ_148_35; // changed its mind
    // The check reports 1 because a change is still wanted, but it must not touch the request
    // already being carried out.
    EXPECT_EQ(decode_clkmgr_check(m, 0), 1u);
    EXPECT_EQ(m.freq_rqst[0].load(), LMK_FREQ_148_50) << "the running retune keeps its frequency";
    // With the ten before, 51 cycles have now run, numbered 0 to 50, which includes the one that
    // releases the serializer.
    cycles(41); // released in cycle 50
    EXPECT_EQ(m.freq_cur[0].load(), LMK_FREQ_148_50);
    // With the first retune finished, the same check now takes over the new frequency, and the
    // next cycle, 51, starts on it.
    EXPECT_EQ(decode_clkmgr_check(m, 0), 1u);
    EXPECT_EQ(m.freq_rqst[0].load(), LMK_FREQ_148_35);
    cycles(60);
    EXPECT_EQ(g_seen,
              (std::vector<std::string>{"0 rst 0", "0 freq 0=0", "50 run 0", "51 rst 0", "51 freq 0=1", "101 run 0"}));
    EXPECT_EQ(m.freq_cur[0].load(), LMK_FREQ_148_35);
}

TEST_F(Clk, WithoutTheLmkNothingIsAskedOrProgrammed)
{
    m.lmk_present = false;
    m.freq_from_vidstd[0] = LMK_FREQ_148_50;
    EXPECT_EQ(decode_clkmgr_check(m, 0), 0u);
    cycles(60);
    EXPECT_TRUE(g_seen.empty());
    m.lmk_present = true;
    // Channel 2 does not exist and is turned down even with the LMK present. The wish for channel
    // 0, set while the LMK was missing, was kept and is taken up by the next check.
    EXPECT_EQ(decode_clkmgr_check(m, 2), 0u);
    EXPECT_EQ(decode_clkmgr_check(m, 0), 1u);
}

// The thread on the board: a request made right after the start is kept
// (the record is ready before the thread runs) and reaches the LMK.
TEST_F(BoardTest, ClockManagerThreadRetunesTheLmk)
{
    void *window = kt3300_get_artix_base_addr(ctx_);
    ASSERT_EQ(decode_clkmgr_ctor(window), 0);
    EXPECT_EQ(decode_clkmgr_ctor(window), 0) << "already running";
    decode_clkmgr_set_vidstd_freq(1, LMK_FREQ_148_50);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The check is repeated because a single call only asks for the retune, while the thread
    // carries it out later. The 30-second limit keeps a stuck thread from hanging the test.
    while (decode_clkmgr_record().freq_cur[1] != LMK_FREQ_148_50 && std::chrono::steady_clock::now() < end) {
        decode_clkmgr_chk_update_freq(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(decode_clkmgr_record().freq_cur[1].load(), LMK_FREQ_148_50);
    // Only output 1 was asked to change, so output 0 must still have its starting frequency.
    EXPECT_EQ(decode_clkmgr_record().freq_cur[0].load(), LMK_FREQ_148_35);
    EXPECT_EQ(sim_->lmk_reg(0x28), 0x10) << "output 1 at 148.50 MHz";
    EXPECT_EQ(sim_->lmk_reg(0x24), 0x06) << "output 0 at 148.35 MHz";
    EXPECT_EQ(sim_->wr16(0x3004) & 0x0030, 0) << "no serializer left in reset";
    EXPECT_EQ(decode_clkmgr_dtor(), 0);
    EXPECT_FALSE(decode_clkmgr_running());
    // Stopping a manager that has already stopped is harmless and also returns 0.
    EXPECT_EQ(decode_clkmgr_dtor(), 0);
}

} // namespace
