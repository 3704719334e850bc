/*
 * Checks the frame's event loop through its timers, descriptor and file watchers and deferred
 * calls, then the order in which services start and stop, and last the periodic alive tick. The
 * loop tests register watchers, run the loop for a limited time and look at what the callbacks
 * left in a shared list or in statics. Many callbacks end the run themselves, so a long limit
 * costs time just when something hangs. The tick tests need no loop: they call the tick function
 * directly with hooks that count, which makes each tick exact and free of timing.
 */
#include "test_support.h"
#include "frame_internal.h"

#include <kerrow/cuvent.h>
#include <kerrow/plugin.h>

#include <ev.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> g_fired;
void fire(void *ctx) { g_fired.push_back(static_cast<const char *>(ctx)); }

class LoopTest : public kdtest::FrameTest {
protected:
    void SetUp() override
    {
        FrameTest::SetUp();
        // Emptied for each test, because the list is global and would carry firings over from the
        // test before.
        g_fired.clear();
    }
};

// At once, then never sooner than a period after the last firing, by the
// loop's own clock (a loaded machine may only make it later); the one-shot
// due half a period after the start comes after the first firing.
TEST_F(LoopTest, RepeatingTimerFiresAtOnceThenEveryPeriod)
{
    static std::vector<double> at;
    // Cleared by hand, since the static outlives a repeated run of the test and the callback stops
    // the loop at a size of 4.
    at.clear();
    ASSERT_EQ(kd_frame_timeout_register(
                  "rep",
                  [](void *) {
                      g_fired.push_back("rep");
                      // The loop's own time for this pass is recorded, so a delay between waking
                      // up and reaching this line does not distort the gaps.
                      at.push_back(ev_now(kd_frame_get_loop()));
                      if (at.size() == 4)
                          kd_shutdown();
                  },
                  nullptr, 0.1, 1, nullptr),
              0);
    // Due at 0.05, between the first firing at about 0 and the second at 0.1. If the repeating
    // timer waited a full period first, "half" would lead the list.
    ASSERT_EQ(kd_frame_timeout_register("half", fire, (void *)"half", 0.05, 0, nullptr), 0);
    run_for(60); // ends a hung loop only
    ASSERT_EQ(at.size(), 4u);
    ASSERT_GE(g_fired.size(), 2u);
    EXPECT_EQ(g_fired[0], "rep");
    for (size_t i = 1; i < at.size(); ++i)
        EXPECT_GE(at[i] - at[i - 1], 0.1 - 1e-3) << i; // libev re-reads the wall clock's offset
    // An answer of 0 means the watcher was still there: a repeating timer stays registered after
    // the loop has ended, until it is stopped.
    EXPECT_EQ(kd_frame_stop_watcher("rep", nullptr), 0);
}

TEST_F(LoopTest, OneShotFiresOnceAndIsThenGone)
{
    ASSERT_EQ(kd_frame_timeout_register("once", fire, (void *)"once", 0.05, 0, nullptr), 0);
    run_for(0.2);
    EXPECT_EQ(g_fired, (std::vector<std::string>{"once"}));
    // A one-shot removes itself after firing, so its name is no longer found and the answer is -1.
    EXPECT_EQ(kd_frame_stop_watcher("once", nullptr), -1);
}

// A timeout counts from when it is registered, however long the loop's
// clock stood before (a plug-in's start that took seconds, a callback that
// ran long): never sooner.
TEST_F(LoopTest, TimeoutCountsFromItsRegistrationAfterTheLoopStood)
{
    static std::chrono::steady_clock::time_point fired_at;
    // If the timeout were counted from the loop's stale clock, 0.3 s would already have passed
    // within these 500 ms and the timer would fire at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the loop's clock stands meanwhile
    const auto registered = std::chrono::steady_clock::now();
    ASSERT_EQ(kd_frame_timeout_register(
                  "late",
                  [](void *) {
                      fired_at = std::chrono::steady_clock::now();
                      kd_shutdown();
                  },
                  nullptr, 0.3, 0, nullptr),
              0);
    run_for(60); // ends a hung loop only
    // One millisecond below the 300 ms asked for, to allow for rounding between the two clocks.
    EXPECT_GE(fired_at - registered, std::chrono::milliseconds(299));
}

TEST_F(LoopTest, StopByNameRemovesTheOlderOfTwo)
{
    // Two timers may share a name and owner. One stop removes one of them, the first registered,
    // and leaves the other to fire.
    kd_frame_timeout_register("same", fire, (void *)"old", 0.05, 0, nullptr);
    kd_frame_timeout_register("same", fire, (void *)"new", 0.05, 0, nullptr);
    EXPECT_EQ(kd_frame_stop_watcher("same", nullptr), 0);
    run_for(0.2);
    EXPECT_EQ(g_fired, (std::vector<std::string>{"new"}));
}

TEST_F(LoopTest, CallbackThatStopsItsOwnWatcherIsNotRearmed)
{
    struct Case {
        const char *what;
        int repeat;
    } cases[] = {{"repeating", 1}, {"one-shot", 0}};
    for (const auto &c : cases) {
        static int runs;
        // The static is shared by both passes of the loop, so it starts again from 0 for each
        // case.
        runs = 0;
        kd_frame_timeout_register(
            "self",
            [](void *) {
                ++runs;
                // The stop succeeds for the one-shot too, so a one-shot is still registered while
                // its callback runs and is removed after that. The removal that follows must cope
                // with a watcher that is already gone.
                EXPECT_EQ(kd_frame_stop_watcher("self", nullptr), 0);
            },
            nullptr, 0.02, c.repeat, nullptr);
        // Long enough to show a wrong re-arm: at a period of 0.02 a repeating timer left running
        // would fire about seven more times.
        run_for(0.15);
        EXPECT_EQ(runs, 1) << c.what;
        EXPECT_EQ(kd_frame_stop_watcher("self", nullptr), -1) << c.what;
    }
}

TEST_F(LoopTest, CallbackMayReleaseItsWholeList)
{
    static plugin_load_info pli{};
    pli.name = const_cast<char *>("selfish");
    // The plug-in has a list of its own, so releasing it takes both timers below and nothing of
    // the frame's.
    pli.watchers = kd_frame_watchlist_new();
    static int runs = 0;
    runs = 0;
    kd_frame_timeout_register(
        "a",
        [](void *) {
            ++runs;
            // The running watcher is itself on this list, so the loop must not touch it again
            // after the callback returns, not even to re-arm it.
            kd_frame_release_watchers(pli.watchers); // as an unload from inside a callback
            pli.watchers = nullptr;
        },
        nullptr, 0.02, 1, &pli);
    // Due at 0.5 within a run of 0.6, so it would show up in g_fired if the release had missed it.
    kd_frame_timeout_register("b", fire, (void *)"b", 0.5, 0, &pli);
    run_for(0.6);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(g_fired.empty());
}

TEST_F(LoopTest, IoWatcherCallsWhileReadableAndNeverClosesTheFd)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    static int rd;
    rd = fds[0];
    ASSERT_EQ(kd_frame_start_custom_watcher(
                  "pipe", fds[0],
                  [](void *) {
                      char c;
                      // One byte is taken per call, so the bytes left in the pipe keep it readable
                      // and the callback is called again: three calls for "xyz".
                      if (read(rd, &c, 1) == 1)
                          g_fired.push_back(std::string(1, c));
                      if (c == 'z')
                          kd_shutdown();
                  },
                  nullptr, nullptr),
              0);
    ASSERT_EQ(write(fds[1], "xyz", 3), 3);
    run_for(2.0);
    EXPECT_EQ(g_fired, (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(kd_frame_stop_watcher("pipe", nullptr), 0);
    // Stopping the watcher leaves the descriptor with its owner; the test closes both ends itself.
    EXPECT_EQ(fcntl(fds[0], F_GETFD), 0); // still open
    close(fds[0]);
    close(fds[1]);
}

TEST_F(LoopTest, StatWatcherSeesChangesAndRemoval)
{
    std::string path = root_ / "watched";
    static std::vector<nlink_t> links;
    links.clear();
    {
        std::string copy = path; // the watcher keeps its own copy of the path
        ASSERT_EQ(kd_frame_start_stat_watcher(
                      nullptr, "st", copy.c_str(),
                      [](void *, const char *, const struct stat *st) {
                          links.push_back(st->st_nlink);
                          // A link count of 0 means the path does not exist. Asking for more than
                          // one report keeps a first report of that kind from ending the run
                          // before the file was created.
                          if (st->st_nlink == 0 && links.size() > 1)
                              kd_shutdown();
                      },
                      nullptr),
                  0);
    }
    // Both timers get a pointer to path, which lives until the test ends. Creation at 0.05 and
    // removal at 1.2 lie far enough apart for the watcher to see the file in between.
    kd_frame_timeout_register(
        "mk", [](void *p) { std::ofstream(static_cast<std::string *>(p)->c_str()) << "x"; }, &path, 0.05, 0, nullptr);
    kd_frame_timeout_register(
        "rm", [](void *p) { unlink(static_cast<std::string *>(p)->c_str()); }, &path, 1.2, 0, nullptr);
    run_for(6.0);
    ASSERT_GE(links.size(), 2u);
    EXPECT_GT(links.front(), 0u);
    EXPECT_EQ(links.back(), 0u);
}

TEST_F(LoopTest, DeferredCallsRunAfterTheNextPollAndNestOnePassLater)
{
    static int order = 0;
    static int outer_at = -1, inner_at = -1;
    order = 0;
    // The inner call is registered from within the outer one, so the numbers show that it runs
    // after it, and that the loop comes round again for it before the shutdown.
    kd_frame_idle_register(nullptr, [](void *) {
        outer_at = ++order;
        kd_frame_idle_register(nullptr, [](void *) {
            inner_at = ++order;
            kd_shutdown();
        });
    });
    EXPECT_EQ(order, 0); // nothing runs at registration
    run_for(5.0);
    EXPECT_EQ(outer_at, 1);
    EXPECT_EQ(inner_at, 2);
}

TEST(LoopLifecycle, StartersBeforeInitAnswerOne)
{
    kdtest::LogCapture log;
    // Before init the three starters answer 1, while stopping answers the same -1 as for an
    // unknown name.
    EXPECT_EQ(kd_frame_timeout_register("t", fire, nullptr, 1, 0, nullptr), 1);
    EXPECT_EQ(kd_frame_start_custom_watcher("io", 0, fire, nullptr, nullptr), 1);
    EXPECT_EQ(kd_frame_start_stat_watcher(nullptr, "st", "/", nullptr, nullptr), 1);
    EXPECT_EQ(kd_frame_stop_watcher("t", nullptr), -1);
    kd_frame_release_watchers(nullptr);
    EXPECT_EQ(log.count("Event loop not initialized"), 1);
    // The two searches differ by one letter, and neither text contains the other, so each count
    // covers its own message.
    EXPECT_EQ(log.count("Even loop not initialized"), 2);
    EXPECT_EQ(log.count("Watcher release called before init"), 1);
    EXPECT_EQ(log.count("Attempting to release NULL watchlist"), 1);
}

// The services come up in an order where each may use those before it, and
// go down in one where each can still emit and unregister while it stops.
TEST(LoopLifecycle, ServicesStartAndStopInOrderAndFrameRunComesBeforeTheLoop)
{
    kdtest::TempRoot root;
    kdtest::LogCapture log;
    auto steps = [&log](const std::string &what) {
        std::vector<std::string> out;
        for (const auto &l : log.lines())
            if (l.priority == KD_LOG_DEBUG && l.text.rfind("[frame] " + what + " ", 0) == 0)
                out.push_back(l.text.substr(8 + what.size() + 1, l.text.size() - 8 - what.size() - 2));
        return out;
    };
    kd_frame_init();
    EXPECT_EQ(steps("init"),
              (std::vector<std::string>{"loop", "ref", "cuvents", "param", "alarm", "carrier", "remote", "plugin",
                                        "store", "worker", "system", "cfg", "settings_profile"}));

    // The callback cannot capture, so it reaches the two locals through static pointers. They are
    // valid because kd_frame_run returns before the locals go out of scope.
    static std::vector<std::string> *lines_at_frame_run;
    std::vector<std::string> seen;
    lines_at_frame_run = &seen;
    static kdtest::LogCapture *capture;
    capture = &log;
    kd_cuvent_register_cb(
        nullptr, "frame run",
        [](cuvent_wrapper *) {
            // A copy of the log as it stands when the event arrives; the check below that it lacks
            // the loop's start line proves that the event came first.
            for (const auto &l : capture->lines())
                lines_at_frame_run->push_back(l.text);
            // The loop has not started at this point, so the shutdown is deferred to a call that
            // runs inside it. Without it kd_frame_run would have nothing to end it.
            kd_frame_idle_register(nullptr, [](void *) { kd_shutdown(); });
        },
        nullptr, CUVFLT_NONE);
    kd_frame_run();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "[frame] Starting simple timer and stdin loop\n"), 0);
    EXPECT_EQ(log.count("[frame] Starting simple timer and stdin loop\n"), 1);
    EXPECT_EQ(log.count("[frame] Loop returned\n"), 1);

    // Emptied so that the lines read below come from the shutdown alone.
    log.clear();
    kd_frame_fini();
    // Not simply the start order reversed: store starts after plugin but stops long after it, and
    // carrier has two steps, the release at the very beginning and the rest later. Just cuvents,
    // ref and loop mirror their start, as the last three.
    EXPECT_EQ(steps("fini"),
              (std::vector<std::string>{"carrier_release", "cfg", "plugin", "system", "worker", "remote", "param",
                                        "carrier", "alarm", "store", "cuvents", "ref", "loop"}));
    std::vector<std::string> notices;
    for (const auto &l : log.lines())
        if (l.priority == KD_LOG_NOTICE && l.text.find("Shutdown") != std::string::npos)
            notices.push_back(l.text);
    EXPECT_EQ(notices, (std::vector<std::string>{"[frame] Shutdown Initiated\n", "[frame] Plugin Shutdown Initiated\n",
                                                 "[frame] Plugin Shutdown Complete\n"}));
}

// ---- the alive tick ----

struct Calls {
    int tz = 0, ntp = 0, restart = 0;
    bool master = true;
    int tz_result = -1;
};
// Assigning {} restores the defaults: a master whose time zone request fails with -1. Each test
// does this first and then changes what it needs.
Calls g_calls;
// The hooks cannot capture, so they count and take their answers through g_calls.
const kd::AliveHooks kHooks{
    [] { return g_calls.master; },
    [] {
        ++g_calls.tz;
        return g_calls.tz_result;
    },
    [] { ++g_calls.ntp; },
    [] { ++g_calls.restart; },
};

TEST(AliveTick, SlaveNeverAsksForTimeOrNtp)
{
    kdtest::LogCapture log;
    g_calls = {};
    g_calls.master = false;
    kd::AliveState st;
    int restart = 0;
    // Ninety ticks cover three NTP periods, so a master would have asked three times.
    for (int i = 0; i < 90; ++i)
        kd::alive_tick(st, restart, kHooks);
    EXPECT_EQ(g_calls.tz, 0);
    EXPECT_EQ(g_calls.ntp, 0);
}

TEST(AliveTick, MasterAsksNtpEvery30TicksAndTimeZoneUntilItSucceeds)
{
    kdtest::LogCapture log;
    g_calls = {};
    kd::AliveState st;
    int restart = 0;
    for (int i = 0; i < 29; ++i)
        kd::alive_tick(st, restart, kHooks);
    EXPECT_EQ(g_calls.ntp, 0);
    EXPECT_EQ(g_calls.tz, 29); // tried on every tick while it fails
    kd::alive_tick(st, restart, kHooks);
    EXPECT_EQ(g_calls.ntp, 1); // the 30th tick

    g_calls.tz_result = 0; // the time-date service answers
    kd::alive_tick(st, restart, kHooks);
    // This is tick 31. The extra request does not restart the count of 30: the next one comes at
    // tick 60, within the 29 ticks that follow, and not at 61.
    EXPECT_EQ(g_calls.ntp, 2); // one more at once
    EXPECT_EQ(log.count("bus cfgs initialized"), 1);
    int tz_before = g_calls.tz;
    for (int i = 0; i < 29; ++i)
        kd::alive_tick(st, restart, kHooks);
    EXPECT_EQ(g_calls.tz, tz_before); // once per run
    EXPECT_EQ(g_calls.ntp, 3);        // tick 60
    EXPECT_EQ(log.count("bus cfgs initialized"), 1);
}

TEST(AliveTick, NetworkRestartCountdown)
{
    kdtest::LogCapture log;
    struct Case {
        const char *what;
        // One entry per tick, so the length of the list also sets how many ticks the case runs.
        std::vector<int> set_before_tick; // value written before each tick, -1 = leave
        int restarts;
    } cases[] = {
        {"set to 2: one restart on the second tick", {2, -1, -1, -1}, 1},
        {"set again before it runs out postpones", {2, 2, -1, -1}, 1},
        {"nothing pending", {-1, -1, -1}, 0},
    };
    for (const auto &c : cases) {
        g_calls = {};
        g_calls.master = false;
        kd::AliveState st;
        int restart = 0;
        int fired_at = -1;
        for (size_t i = 0; i < c.set_before_tick.size(); ++i) {
            if (c.set_before_tick[i] >= 0)
                restart = c.set_before_tick[i];
            int before = g_calls.restart;
            // The test does not lower restart, so the tick does the counting. Set to 2, it reaches
            // 1 on the tick at index 0 and 0 at index 1, where the hook runs. Set to 2 again
            // before index 1, it runs out at index 2.
            kd::alive_tick(st, restart, kHooks);
            if (g_calls.restart != before)
                fired_at = static_cast<int>(i);
        }
        EXPECT_EQ(g_calls.restart, c.restarts) << c.what;
        // With no restart expected there is no index to compare; the count above has already
        // covered that case.
        if (c.restarts) {
            EXPECT_EQ(fired_at, static_cast<int>(c.set_before_tick[1] == 2 ? 2 : 1)) << c.what;
        }
    }
}

} // namespace
