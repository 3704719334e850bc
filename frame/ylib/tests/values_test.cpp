// Datasets, timers and the stat helper.
#include <kerrow/dataset.h>

#include "test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A failed ASSERT returns from the test early, so ownership sits in a unique_ptr with this
// deleter. unique_ptr skips the deleter for a null pointer, so a refused constructor is never
// passed on to kd_dataset_dtor.
struct SetDel {
    void operator()(kd_dataset *s) const { kd_dataset_dtor(s); }
};
using Set = std::unique_ptr<kd_dataset, SetDel>;

// Walks the indices until kd_dataset_get_num fails, so it ends only because an index at the
// current length is refused.
std::vector<int> values(kd_dataset *s)
{
    std::vector<int> v;
    int x;
    for (size_t i = 0; kd_dataset_get_num(s, i, &x) == 0; ++i)
        v.push_back(x);
    return v;
}

// Slots past nums_len read 0 whatever happened before.
void expect_tail_zero(kd_dataset *s)
{
    // Reads the record's own fields, because kd_dataset_get_num refuses the slots checked here.
    for (size_t i = s->nums_len; i < s->nums_size; ++i)
        EXPECT_EQ(s->nums[i], 0) << "slot " << i;
}

TEST(Dataset, InsertKeepsOrderAndRefusesDuplicatesAndOverflow)
{
    Set s(kd_dataset_ctor(3, 0));
    ASSERT_TRUE(s);
    struct Step {
        int v, rc;
    };
    // Each refusal has its own cause: the second 5 comes while one slot is still free, so it fails
    // as a duplicate; 3 then fills the set and 9 fails for lack of room.
    for (Step st : {Step{5, 0}, {1, 0}, {5, -1}, {3, 0}, {9, -1}})
        EXPECT_EQ(kd_dataset_insert(s.get(), st.v), st.rc) << st.v;
    EXPECT_EQ(values(s.get()), (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(kd_dataset_get_length(s.get()), 3u);
    EXPECT_EQ(kd_dataset_get_size(s.get()), 3u);
    int out;
    // With three values held, 3 is the first index out of range.
    EXPECT_EQ(kd_dataset_get_num(s.get(), 3, &out), -1);
    EXPECT_EQ(kd_dataset_get_num(s.get(), 0, nullptr), -1);

    for (int v : {1, 3, 5})
        EXPECT_EQ(kd_dataset_exists(s.get(), v), 1);
    // Covers the gaps below, between and above the held values, plus both ends of int, where
    // comparing by subtraction would overflow.
    for (int v : {0, 2, 4, 6, INT_MIN, INT_MAX})
        EXPECT_EQ(kd_dataset_exists(s.get(), v), 0);

    // Removing 3 moves 5 down from slot 2 to slot 1, so slot 2 must be zeroed and not keep a stale
    // 5.
    EXPECT_EQ(kd_dataset_remove(s.get(), 3), 0);
    EXPECT_EQ(kd_dataset_remove(s.get(), 3), -1);
    EXPECT_EQ(values(s.get()), (std::vector<int>{1, 5}));
    expect_tail_zero(s.get());
    EXPECT_EQ(kd_dataset_clear(s.get()), 0);
    EXPECT_EQ(kd_dataset_get_length(s.get()), 0u);
    // The length is now 0, so this pass covers all three slots.
    expect_tail_zero(s.get());
}

TEST(Dataset, DuplicatesAndExtremeValues)
{
    Set s(kd_dataset_ctor(8, 1));
    ASSERT_TRUE(s);
    // Six values in eight slots: no insert can fail for lack of room, and the second 7 must be
    // accepted.
    for (int v : {7, INT_MAX, -3, 7, INT_MIN, 0})
        ASSERT_EQ(kd_dataset_insert(s.get(), v), 0);
    EXPECT_EQ(values(s.get()), (std::vector<int>{INT_MIN, -3, 0, 7, 7, INT_MAX}));
    // One call takes out one of the two 7s, not both.
    EXPECT_EQ(kd_dataset_remove(s.get(), 7), 0);
    EXPECT_EQ(values(s.get()), (std::vector<int>{INT_MIN, -3, 0, 7, INT_MAX}));
    // A held INT_MAX survives removing something else.
    EXPECT_EQ(kd_dataset_remove(s.get(), -3), 0);
    EXPECT_EQ(values(s.get()), (std::vector<int>{INT_MIN, 0, 7, INT_MAX}));
    expect_tail_zero(s.get());
}

// The same results as appending and re-sorting, for a long random run.
TEST(Dataset, MatchesAReferenceSortedVector)
{
    Set s(kd_dataset_ctor(300, 1));
    ASSERT_TRUE(s);
    std::vector<int> ref;
    // The fixed seed makes a failure repeatable. The arithmetic is unsigned, so it wraps by
    // definition, and the shift leaves 0 to 65535, which keeps every draw within 0 to 49.
    unsigned seed = 12345;
    auto rnd = [&] { return int((seed = seed * 1103515245 + 12345) >> 16) % 50; };
    for (int i = 0; i < 5000; ++i) {
        int v = rnd();
        // 17 of the 50 possible draws divide by 3, so inserts outnumber removals about two to one
        // and the set tends to grow towards its limit of 300.
        if (rnd() % 3 == 0) {
            // Erasing the first match is enough, since equal ints cannot be told apart once
            // sorted.
            auto it = std::find(ref.begin(), ref.end(), v);
            EXPECT_EQ(kd_dataset_remove(s.get(), v), it == ref.end() ? -1 : 0);
            if (it != ref.end())
                ref.erase(it);
        } else {
            // Must equal the capacity given to the constructor. Duplicates are allowed here, so a
            // full set is the one expected reason for a refusal.
            bool room = ref.size() < 300;
            EXPECT_EQ(kd_dataset_insert(s.get(), v), room ? 0 : -1);
            if (room) {
                ref.push_back(v);
                std::sort(ref.begin(), ref.end());
            }
        }
    }
    EXPECT_EQ(values(s.get()), ref);
    expect_tail_zero(s.get());
}

TEST(Dataset, InsertAll)
{
    Set a(kd_dataset_ctor(4, 0)), b(kd_dataset_ctor(3, 0));
    for (int v : {4, 2, 8})
        kd_dataset_insert(a.get(), v);
    kd_dataset_insert(b.get(), 2);
    // The result is 0 even though the 2 from a is refused; 4 and 8 then take the last two slots.
    EXPECT_EQ(kd_dataset_insert_all(b.get(), a.get()), 0);
    EXPECT_EQ(values(b.get()), (std::vector<int>{2, 4, 8})) << "duplicate 2 ignored, full at 3";

    Set d(kd_dataset_ctor(8, 1));
    for (int v : {1, 5})
        kd_dataset_insert(d.get(), v);
    // Source and target are the same set, so the values to copy must be fixed before it grows. A
    // plain loop over the live set would insert 1, find the new 1 at the next index, and go on
    // until all eight slots were full.
    kd_dataset_insert_all(d.get(), d.get());
    EXPECT_EQ(values(d.get()), (std::vector<int>{1, 1, 5, 5}));
}

TEST(Dataset, FromString)
{
    struct Case {
        const char *text;
        // Upper limit on the characters read. Where it exceeds the text, the terminating null ends
        // the parse.
        size_t len;
        size_t dups;
        std::vector<int> held_before;
        std::vector<int> want;
    };
    // A token with a stray character is dropped whole: 7x, 0x10 and 1.5 yield nothing, not 7, 0 or
    // 1. A leading zero does not mean octal, so 08 is 8.
    const Case cases[] = {
        {"10,20;x;30 30", 100, 0, {}, {10, 20, 30}},
        {"10,20;x;30 30", 100, 1, {}, {10, 20, 30, 30}},
        {"  ,,1__2::3;; ", 100, 0, {}, {1, 2, 3}},
        {"-5 +6 - + 7x 0x10 1.5 08", 100, 0, {}, {-5, 6, 8}},
        {"+-5 -+6 ++7 --8 +9", 100, 0, {}, {9}}, // one sign at most
        {"2147483647 2147483648 -2147483648 -2147483649", 100, 0, {}, {INT_MIN, INT_MAX}},
        {"\t4 5\n", 100, 0, {}, {}},      // tabs and new lines are not separators
        {"123,456", 5, 0, {4}, {4, 123}}, // reads "123,4"; the set is not emptied
        {"", 10, 0, {4}, {4}},
    };
    for (const Case &c : cases) {
        Set s(kd_dataset_ctor(10, c.dups));
        for (int v : c.held_before)
            kd_dataset_insert(s.get(), v);
        // Dropped tokens and empty text still count as success.
        EXPECT_EQ(kd_dataset_from_string(s.get(), c.text, c.len), 0);
        EXPECT_EQ(values(s.get()), c.want) << '"' << c.text << '"';
    }
    Set s(kd_dataset_ctor(2, 0));
    kd_dataset_from_string(s.get(), "1 2 3", 5);
    EXPECT_EQ(values(s.get()), (std::vector<int>{1, 2})) << "full: the rest is ignored";
    EXPECT_EQ(kd_dataset_from_string(s.get(), nullptr, 5), -1);
}

TEST(Dataset, ToStringKeepsWholeValuesOnly)
{
    Set s(kd_dataset_ctor(4, 0));
    for (int v : {300, 1, 20})
        kd_dataset_insert(s.get(), v);
    struct Case {
        size_t size;
        std::string text;
    };
    // The full text has 8 characters and needs 9 bytes with its terminator. Size 8 has room for
    // "1,20,30", which would cut 300 short, so the text ends after 20. Size 4 likewise drops 20
    // and its comma.
    for (const Case &c :
         {Case{8, "1,20"}, {9, "1,20,300"}, {100, "1,20,300"}, {5, "1,20"}, {4, "1"}, {2, "1"}, {1, ""}}) {
        // One byte more than the largest size tried, so buf[c.size] is always inside the array.
        char buf[101];
        memset(buf, 'Z', sizeof buf);
        int n = kd_dataset_to_string(s.get(), buf, c.size);
        EXPECT_EQ(n, int(c.text.size())) << "size " << c.size;
        EXPECT_EQ(std::string(buf, strnlen(buf, c.size)), c.text) << "size " << c.size;
        // Starts at n, so the terminator itself is checked too.
        for (size_t i = size_t(n); i < c.size; ++i)
            ASSERT_EQ(buf[i], 0) << "zero-filled, size " << c.size;
        EXPECT_EQ(buf[c.size], 'Z') << "nothing past the buffer";
    }
    Set big(kd_dataset_ctor(1, 0));
    // Eleven characters with the sign, against a buffer of 8.
    kd_dataset_insert(big.get(), -2147483647);
    char buf[8];
    EXPECT_EQ(kd_dataset_to_string(big.get(), buf, sizeof buf), 0) << "first value does not fit";
    Set empty(kd_dataset_ctor(1, 0));
    EXPECT_EQ(kd_dataset_to_string(empty.get(), buf, sizeof buf), 0);
}

TEST(Dataset, NullAndZeroSize)
{
    EXPECT_EQ(kd_dataset_ctor(0, 0), nullptr);
    EXPECT_EQ(kd_dataset_dtor(nullptr), -1);
    EXPECT_EQ(kd_dataset_insert(nullptr, 1), -1);
    // A yes/no question, so null answers 0 here and not -1.
    EXPECT_EQ(kd_dataset_exists(nullptr, 1), 0);
}

// ---------------------------------------------------------------- timer

// The timer's clock read here: its intervals lie within the time that
// really passed around them (a loaded machine only makes them longer).
uint64_t raw_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    // The cast comes first so that the multiplication is done in 64 bits.
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

TEST(Timer, RestartNsMeasuresEachInterval)
{
    kd_timer *t = kd_timer_ctor();
    ASSERT_TRUE(t);
    // Taken before the restart, as after is taken once the interval has ended, so the measured
    // time cannot exceed after - before.
    const uint64_t before = raw_ns();
    kd_timer_restart_ns(t);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Read just before the second restart, which makes it a lower bound for the start of the next
    // interval.
    const uint64_t mid = raw_ns();
    uint64_t ns = kd_timer_restart_ns(t);
    const uint64_t after = raw_ns();
    EXPECT_GE(ns, 10'000'000u);
    EXPECT_LE(ns, after - before);
    // The next interval starts at the reading just taken.
    EXPECT_EQ(t->prev.tv_sec, t->curr.tv_sec);
    EXPECT_EQ(t->prev.tv_nsec, t->curr.tv_nsec);
    const uint64_t since_restart = kd_timer_get_elapsed_ns(t);
    EXPECT_LE(since_restart, raw_ns() - mid);

    // get_elapsed_ns alone does not start a new interval; a lap starts one at
    // the last reading. Every bound comes from readings around the calls, so
    // a thread held up between them only widens it.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Still counts from the last restart, so it includes the whole 5 ms sleep.
    uint64_t a = kd_timer_get_elapsed_ns(t);
    const uint64_t before_b = raw_ns();
    uint64_t b = kd_timer_get_elapsed_ns(t);
    EXPECT_GE(a, 5'000'000u);
    EXPECT_GE(b, a);
    kd_timer_lap(t);
    const uint64_t lapped = kd_timer_get_elapsed_ns(t);
    EXPECT_LE(lapped, raw_ns() - before_b) << "the lap starts at b's reading";
    kd_timer_dtor(t);
}

TEST(Timer, ElapsedFromTimespecOnEachClock)
{
    struct Case {
        clockid_t clock;
        uint64_t (*fn)(timespec);
    };
    for (Case c : {Case{CLOCK_MONOTONIC_RAW, kd_timer_get_elapsed_ns_from_timespec},
                   Case{CLOCK_REALTIME, kd_timer_get_elapsed_ns_from_real}}) {
        timespec ts;
        const uint64_t before = raw_ns();
        clock_gettime(c.clock, &ts);
        // Puts the stamp two seconds back, so the answer is known without a long sleep.
        ts.tv_sec -= 2;
        uint64_t ns = c.fn(ts);
        const uint64_t taken = raw_ns() - before;
        EXPECT_GE(ns, 2'000'000'000u);
        // What passed around the calls, with room for the two clocks' rates.
        EXPECT_LE(ns, 2'000'000'000u + taken + taken / 100 + 1'000'000u);
        // Now 8 seconds ahead of the original reading; the result must stop at 0 and not wrap to a
        // huge unsigned number.
        ts.tv_sec += 10;
        EXPECT_EQ(c.fn(ts), 0u) << "a stamp in the future";
    }
}

// ---------------------------------------------------------------- stat helper

TEST(StatHelper, MinMaxAverageAndCapacity)
{
    stat_helper *h = stat_helper_ctor(2);
    ASSERT_TRUE(h);
    // With nothing recorded, the average is UINT_MAX and not a division by zero.
    EXPECT_EQ(stat_helper_get_average(h), UINT_MAX);
    EXPECT_EQ(stat_helper_get_min(h), UINT_MAX);
    EXPECT_EQ(stat_helper_get_max(h), 0u);
    EXPECT_EQ(stat_helper_record(h, 4), 0);
    EXPECT_EQ(stat_helper_record(h, 7), 0);
    EXPECT_EQ(stat_helper_record(h, 1), -1) << "full";
    EXPECT_EQ(stat_helper_get_count(h), 2u);
    // The refused 1 must not have touched the minimum.
    EXPECT_EQ(stat_helper_get_min(h), 4u);
    EXPECT_EQ(stat_helper_get_max(h), 7u);
    // (4 + 7) / 2 is 5.5.
    EXPECT_EQ(stat_helper_get_average(h), 5u) << "rounded down";
    EXPECT_EQ(stat_helper_clear(h), 0);
    EXPECT_EQ(stat_helper_get_count(h), 0u);
    EXPECT_EQ(stat_helper_get_min(h), UINT_MAX);
    EXPECT_EQ(stat_helper_get_max(h), 0u);
    EXPECT_EQ(stat_helper_record(h, 9), 0);
    // Shows that clear also dropped the old sum: 11 left over would give 20.
    EXPECT_EQ(stat_helper_get_average(h), 9u);
    stat_helper_dtor(h);
    EXPECT_EQ(stat_helper_ctor(0), nullptr);
    stat_helper_dtor(nullptr);
}

TEST(StatHelper, AverageDoesNotWrapAt32Bits)
{
    stat_helper *h = stat_helper_ctor(4);
    for (unsigned v : {4000000000u, 4000000000u, 4000000001u, 4000000003u})
        stat_helper_record(h, v);
    // The sum is 16000000004, a quarter of which is exactly 4000000001. Kept in 32 bits it would
    // wrap to 3115098116 and give 778774529.
    EXPECT_EQ(stat_helper_get_average(h), 4000000001u);
    stat_helper_dtor(h);
}

} // namespace
