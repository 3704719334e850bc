#include "test_support.h"
#include "util/log_brake.h"

#include <kerrow/path.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(FrameUtil, StrerrorTable)
{
    struct Case {
        int code;
        const char *text;
    } cases[] = {
        {0, "Unknown error code"},  {1, "Accessing memory out of bounds"},
        {3, "spawn err"},           {8, "Param only supports read only control"},
        {12, "duplicate err"},      {13, "Unknown error code"},
        {-1, "Unknown error code"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(kd_frame_strerror(c.code), c.text) << c.code;
}

TEST(FrameUtil, HexDump)
{
    const unsigned char bytes[] = {0x00, 0x01, 0xab, 0xff, 4, 5, 6, 7, 8, 9};
    struct Case {
        int hlen, len;
        const char *out;
    } cases[] = {
        {64, 3, "00 01 ab "}, {64, 10, "00 01 ab ff 04 05 06 07\n08 09 "},
        {7, 10, "00 01 "}, // room for two bytes and the terminator
        {64, 0, ""},          {2, 3, ""},
    };
    for (const auto &c : cases) {
        char buf[64] = {};
        int n = kd_frame_debug_hexdump(buf, c.hlen, bytes, c.len);
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.out))) << c.hlen << "/" << c.len;
        if (n) {
            EXPECT_STREQ(buf, c.out);
        }
    }
}

TEST(FrameUtil, UnitIdFromSerialNumberWhenNative)
{
    kdtest::TempRoot root; // no oem marker under it: native
    ASSERT_TRUE(kd_frame_is_running_native());
    setenv("serialnum", "ABCDEFGHIJKLMNOPQRST", 1);
    EXPECT_STREQ(kd_frame_get_uid(), "ABCDEFGHIJKLMNOP");
    unsetenv("serialnum");

    // The on-card marker under the root turns native mode off.
    std::filesystem::create_directories(root / "opt/pkg/var");
    std::ofstream(root / "opt/pkg/var/oem") << "";
    EXPECT_FALSE(kd_frame_is_running_native());
}

TEST(FrameUtil, MessageHandlerTable)
{
    kdtest::LogCapture log;
    auto *t = kd_frame_msgh_create_table(3);
    auto h1 = [](int, const char *, int, void *) { return 1; };
    auto h2 = [](int, const char *, int, void *) { return 2; };
    auto h3 = [](int, const char *, int, void *) { return 3; };
    EXPECT_EQ(kd_frame_msgh_insert_handler(t, "zeta", 2, h1), 0);
    EXPECT_EQ(kd_frame_msgh_insert_handler(t, "alpha", 9, h2), 0);
    EXPECT_EQ(kd_frame_msgh_insert_handler(t, nullptr, 1, h3), 0);
    EXPECT_EQ(kd_frame_msgh_insert_handler(t, "alpha", 1, h1), -1); // full
    EXPECT_EQ(kd_frame_msgh_get_free_space(t), 0);

    struct Case {
        const char *scope;
        int mt;
        int result; // 0: not found
    } cases[] = {{"zeta", 2, 1}, {"alpha", 9, 2}, {nullptr, 1, 3}, {"alpha", 2, 0}, {"beta", 9, 0}};
    for (const auto &c : cases) {
        auto *e = kd_frame_msgh_get_entry(t, c.scope, c.mt);
        if (c.result) {
            ASSERT_TRUE(e && e->fn(0, nullptr, 0, nullptr) == c.result) << (c.scope ? c.scope : "null");
        } else {
            EXPECT_EQ(e, nullptr);
        }
    }
    EXPECT_EQ(log.count("No entry for"), 2);
    EXPECT_EQ(kd_frame_msgh_destroy_table(t), 0);
}

TEST(PathHelper, PrefixesAbsolutePathsWithTheRoot)
{
    char buf[64];
    unsetenv("KD_ROOT");
    EXPECT_EQ(kd_path("/var/run/x.sock", buf, sizeof buf), 15);
    EXPECT_STREQ(buf, "/var/run/x.sock");

    setenv("KD_ROOT", "/tmp/r/", 1); // trailing slash ignored
    EXPECT_EQ(kd::rooted("/etc/solvera/chassis.conf"), "/tmp/r/etc/solvera/chassis.conf");
    EXPECT_EQ(kd::rooted("relative/file"), "relative/file");
    EXPECT_GT(kd_path("/dev/mem", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/tmp/r/dev/mem");
    EXPECT_STREQ(kd_root(), "/tmp/r");

    char tiny[8];
    EXPECT_EQ(kd_path("/dev/mem", tiny, sizeof tiny), -1);
    EXPECT_STREQ(tiny, "");
    unsetenv("KD_ROOT");
}

// The brakes' clock, held still and stepped by hand while it lives.
class StillClock {
public:
    StillClock() { kd::log::set_clock(read); }
    ~StillClock() { kd::log::set_clock(nullptr); }
    StillClock(const StillClock &) = delete;
    StillClock &operator=(const StillClock &) = delete;
    void step_ms(int64_t ms) { now_ += ms * 1000000; }

private:
    static int64_t read() { return now_.load(); }
    static inline std::atomic<int64_t> now_{int64_t(1000) * 1000000000};
};

} // namespace

// A flood through one brake: one line at once, the rest held and counted,
// and the next line after a second carries the count. Moving the brake's
// mark back stands in for the second passing.
TEST(LogBrake, PassesOneLineASecondWithTheCountItStandsFor)
{
    StillClock clock; // only the marks moved back pass a second
    kdtest::LogCapture log;
    kd_log_brake brake{};
    for (int i = 0; i < 500; ++i)
        KD_LOG_BRAKED(&brake, KD_LOG_WARNING, "[frame] runt frame %d", i);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "[frame] runt frame 0");
    EXPECT_EQ(log.lines()[0].priority, KD_LOG_WARNING);

    brake.last_ns -= 1000000001;
    KD_LOG_BRAKED(&brake, KD_LOG_WARNING, "[frame] runt frame %d", 500);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1].text, "[frame] runt frame 500 (499 more since)");

    brake.last_ns -= 1000000001;
    KD_LOG_BRAKED(&brake, KD_LOG_WARNING, "[frame] quiet again");
    EXPECT_EQ(log.lines().back().text, "[frame] quiet again");
}

// Threads sharing one brake: every call is either let through or counted.
TEST(LogBrake, SharedByThreadsLosesNoCount)
{
    kd_log_brake brake{};
    std::atomic<uint64_t> passed{0}, reported{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                uint32_t held = 0;
                if (kd_log_brake_pass(&brake, &held)) {
                    passed.fetch_add(1);
                    reported.fetch_add(held);
                }
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_GE(passed.load(), 1u);
    EXPECT_EQ(passed.load() + reported.load() + brake.held, 80000u);
}

// The count goes before a line's own line feed, where the journal and
// standard error show it; a text handed on elsewhere carries it the same
// way, cut to the room it is given.
TEST(LogBrake, TheCountStaysOnTheLineItBelongsTo)
{
    StillClock clock; // only the marks moved back pass a second
    kdtest::LogCapture log;
    kd_log_brake brake{};
    for (int i = 0; i < 3; ++i)
        KD_LOG_BRAKED(&brake, KD_LOG_ERR, "[frame] runt %d\n", i);
    brake.last_ns -= 1000000001;
    KD_LOG_BRAKED(&brake, KD_LOG_ERR, "[frame] runt %d\n", 3);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1].text, "[frame] runt 3 (2 more since)\n");

    kd_log_brake other{};
    char out[64];
    ASSERT_EQ(kd_log_brake_format(&other, out, sizeof out, "bad line %s", "x"), 1);
    EXPECT_STREQ(out, "bad line x");
    EXPECT_EQ(kd_log_brake_format(&other, out, sizeof out, "bad line %s", "y"), 0);
    EXPECT_EQ(kd_log_brake_format(&other, out, sizeof out, "bad line %s", "y"), 0);
    other.last_ns -= 1000000001;
    char small[24]; // "bad line z (2 more since)" is 25 characters: the line gives way
    ASSERT_EQ(kd_log_brake_format(&other, small, sizeof small, "bad line %s", "z"), 1);
    EXPECT_STREQ(small, "bad line (2 more since)");
    other.last_ns -= 1000000001;
    EXPECT_EQ(kd_log_brake_format(&other, small, 6, "bad line %s", "z"), 1);
    EXPECT_STREQ(small, "bad l");
}

// A set keeps one brake per line of code, a zeroed set starts afresh, and
// lines beyond its room share its last brake.
TEST(LogBrake, ASetHoldsOneBrakePerLine)
{
    StillClock clock; // only the marks moved back pass a second
    kd_log_brakes set{};
    static const char a[] = "a", b[] = "b";
    kd_log_brake *ba = kd_log_brakes_at(&set, a);
    ASSERT_NE(ba, nullptr);
    EXPECT_EQ(kd_log_brakes_at(&set, a), ba);
    EXPECT_NE(kd_log_brakes_at(&set, b), ba);
    EXPECT_EQ(kd_log_brakes_at(nullptr, a), nullptr);

    EXPECT_EQ(kd_log_brake_pass(ba, nullptr), 1);
    EXPECT_EQ(kd_log_brake_pass(ba, nullptr), 0);
    EXPECT_EQ(kd_log_brake_pass(kd_log_brakes_at(&set, b), nullptr), 1); // its own brake
    set = kd_log_brakes{};
    EXPECT_EQ(kd_log_brake_pass(kd_log_brakes_at(&set, a), nullptr), 1);

    static char sites[KD_LOG_BRAKES_MAX + 2];
    for (char &s : sites)
        kd_log_brakes_at(&set, &s);
    EXPECT_EQ(kd_log_brakes_at(&set, &sites[KD_LOG_BRAKES_MAX]), kd_log_brakes_at(&set, &sites[KD_LOG_BRAKES_MAX + 1]));
    EXPECT_NE(kd_log_brakes_at(&set, &sites[0]), kd_log_brakes_at(&set, &sites[1]));
}

// Threads looking up lines of one set at once each get one brake per line.
TEST(LogBrake, ThreadsFindTheSameBrakeForALine)
{
    kd_log_brakes set{};
    static char sites[8];
    std::vector<std::vector<kd_log_brake *>> seen(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (char &s : sites)
                seen[size_t(t)].push_back(kd_log_brakes_at(&set, &s));
        });
    for (auto &t : threads)
        t.join();
    for (int t = 1; t < 4; ++t)
        EXPECT_EQ(seen[size_t(t)], seen[0]);
    std::sort(seen[0].begin(), seen[0].end());
    EXPECT_EQ(std::unique(seen[0].begin(), seen[0].end()), seen[0].end());
}

// The second is whole: a line 999 ms after the last one that passed is
// still held back, one at 1000 ms passes with the count.
TEST(LogBrake, TheSecondBetweenLinesIsAWholeSecond)
{
    StillClock clock;
    kdtest::LogCapture log;
    kd_log_brake brake{};
    struct Step {
        int64_t after_ms; // since the step before
        bool passes;
        const char *text; // the line logged when it passes
    } steps[] = {
        {0, true, "[frame] runt"},
        {1, false, ""},
        {500, false, ""},
        {498, false, ""},
        {1, true, "[frame] runt (3 more since)"}, // 1000 ms after the first
        {999, false, ""},
        {1, true, "[frame] runt (1 more since)"},
        {5000, true, "[frame] runt"}, // a quiet spell: nothing held back
    };
    for (const Step &s : steps) {
        clock.step_ms(s.after_ms);
        const size_t before = log.lines().size();
        KD_LOG_BRAKED(&brake, KD_LOG_WARNING, "[frame] runt");
        ASSERT_EQ(log.lines().size(), before + (s.passes ? 1 : 0)) << "+" << s.after_ms << " ms";
        if (s.passes) {
            EXPECT_EQ(log.lines().back().text, s.text);
        }
    }
}

// Every line of the set's room keeps a brake of its own, however hard the
// lines past the room (which share its last brake) flood.
TEST(LogBrake, LinesPastTheSetsRoomHoldBackNoLineWithABrakeOfItsOwn)
{
    StillClock clock;
    kdtest::LogCapture log;
    kd_log_brakes set{};
    static char sites[KD_LOG_BRAKES_MAX + 4];
    for (int i = 0; i < KD_LOG_BRAKES_MAX; ++i)
        ASSERT_NE(kd_log_brakes_at(&set, &sites[i]), nullptr);
    for (int round = 0; round < 100; ++round)
        for (int i = KD_LOG_BRAKES_MAX; i < KD_LOG_BRAKES_MAX + 4; ++i)
            KD_LOG_BRAKED(kd_log_brakes_at(&set, &sites[i]), KD_LOG_WARNING, "[frame] past the room %d", i);
    EXPECT_EQ(log.lines().size(), 1u);
    for (int i = 0; i < KD_LOG_BRAKES_MAX - 1; ++i)
        KD_LOG_BRAKED(kd_log_brakes_at(&set, &sites[i]), KD_LOG_WARNING, "[frame] line %d", i);
    EXPECT_EQ(log.lines().size(), size_t(KD_LOG_BRAKES_MAX)) << "each line of the room logs its first at once";
}
