// The run command's card log: a stamp in the journal's form in front of
// every line, however the card's output is cut into reads.
#include "journal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

class Journal : public testing::Test {
protected:
    void SetUp() override
    {
        const char *tz = std::getenv("TZ");
        old_tz_ = tz ? tz : "";
        had_tz_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override
    {
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string old_tz_;
    bool had_tz_ = false;
};

constexpr timespec t1{1765461802, 123456789}; // Dec 11 14:03:22.123456 UTC
constexpr timespec t2{1767225600, 5000};      // Jan 01 00:00:00.000005 UTC

} // namespace

TEST_F(Journal, StampIsTheJournalsShortPreciseTime)
{
    EXPECT_EQ(journal_sim::stamp(t1), "Dec 11 14:03:22.123456 ");
    EXPECT_EQ(journal_sim::stamp(t2), "Jan 01 00:00:00.000005 ");
}

// Each case feeds its reads in order to a fresh stamper: a line takes the
// time of the read that brought its first byte, and a line cut between two
// reads is stamped once.
TEST_F(Journal, EveryLineStampedOnceWhateverTheReads)
{
    const std::string s1 = journal_sim::stamp(t1), s2 = journal_sim::stamp(t2);
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, timespec>> reads;
        std::string want;
    };
    const Case cases[] = {
        {"two lines in one read", {{"a\nb\n", t1}}, s1 + "a\n" + s1 + "b\n"},
        {"a line cut across reads",
         {{"[frame] sta", t1}, {"rted\nnext\n", t2}},
         s1 + "[frame] started\n" + s2 + "next\n"},
        {"a read ending at a line's end", {{"a\n", t1}, {"b\n", t2}}, s1 + "a\n" + s2 + "b\n"},
        {"empty lines", {{"\n\n", t1}}, s1 + "\n" + s1 + "\n"},
        {"an empty read", {{"a", t1}, {"", t2}, {"\n", t2}}, s1 + "a\n"},
        {"no newline at the end", {{"last words", t2}}, s2 + "last words"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        journal_sim::stamper lines;
        std::string out;
        for (const auto &[bytes, when] : c.reads)
            out += lines.feed(bytes, when);
        EXPECT_EQ(out, c.want);
    }
}
