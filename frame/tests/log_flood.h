// What a flood left in a log, for the tests of the log brakes at the level
// a user reads the log: how many lines hold a text, and the count of the
// held-back lines they carry (" (N more since)").
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace kdtest {

struct flood_lines {
    int lines = 0;     // lines holding the text
    int carrying = 0;  // of them, those that carry a count
    uint64_t held = 0; // the counts carried, summed
};

inline flood_lines flood_in(const std::vector<std::string> &lines, const std::string &needle)
{
    static const std::string kMore = " more since)";
    flood_lines f;
    for (const std::string &l : lines) {
        if (l.find(needle) == std::string::npos)
            continue;
        ++f.lines;
        const size_t end = l.rfind(kMore);
        const size_t open = end == std::string::npos ? end : l.rfind(" (", end);
        if (open == std::string::npos)
            continue;
        ++f.carrying;
        f.held += std::strtoull(l.c_str() + open + 2, nullptr, 10);
    }
    return f;
}

// The lines of a text (a log file).
inline std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = std::min(text.find('\n', at), text.size());
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// A flood of several kinds, each with the line it triggers, watched from
// its start (after one of each showed its line at once): it has gone on
// long enough once every kind's lines carry the count held back (a second
// on), or once one kind logged more than its brake lets through (the
// first line and one a second), which fails the test; the test's own
// deadline of a minute ends a flood that shows neither.
class flood_watch {
public:
    // `start`: read before the first line of each kind was sent, so that
    // the lines allowed by now count from no later than that first one.
    explicit flood_watch(std::vector<std::string> lines,
                         std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now())
        : lines_(std::move(lines)), start_(start)
    {}
    // Of a table of kinds, each with its `line` and the count `sent`.
    template <class Kinds>
    static flood_watch of(const Kinds &kinds,
                          std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now())
    {
        std::vector<std::string> lines;
        for (const auto &k : kinds)
            lines.push_back(k.line);
        return flood_watch(std::move(lines), start);
    }
    template <class Kinds> void expect_kinds(const std::vector<std::string> &log, const Kinds &kinds) const
    {
        std::vector<uint64_t> sent;
        for (const auto &k : kinds)
            sent.push_back(k.sent);
        expect(log, sent);
    }

    int bound() const
    {
        return 2 + int(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
    }
    bool over(const std::vector<std::string> &log) const
    {
        if (std::chrono::steady_clock::now() > start_ + std::chrono::seconds(60))
            return true;
        bool counted = true;
        for (const std::string &l : lines_) {
            const flood_lines f = flood_in(log, l);
            if (f.lines > bound())
                return true;
            counted = counted && f.carrying > 0;
        }
        return counted;
    }
    // Per kind (sent[i] of lines_[i]): thousands sent, few lines, at least
    // one carrying a count, and no more counted than sent.
    void expect(const std::vector<std::string> &log, const std::vector<uint64_t> &sent) const
    {
        ASSERT_EQ(sent.size(), lines_.size());
        for (size_t i = 0; i < lines_.size(); ++i) {
            SCOPED_TRACE(lines_[i]);
            const flood_lines f = flood_in(log, lines_[i]);
            EXPECT_GE(sent[i], 1000u);
            EXPECT_LE(f.lines, bound());
            EXPECT_GE(f.carrying, 1);
            EXPECT_LE(f.held + uint64_t(f.lines), sent[i]);
        }
    }

private:
    std::vector<std::string> lines_;
    std::chrono::steady_clock::time_point start_;
};

// The texts of a capture's lines (kdtest::LogCapture).
template <class Capture> std::vector<std::string> texts_of(const Capture &log)
{
    std::vector<std::string> out;
    for (const auto &l : log.lines())
        out.push_back(l.text);
    return out;
}

// A flood of several kinds (each with its `line` and count `sent`) from
// start to end: flood(n) sends n rounds of every kind, counting them, and
// answers false when it could not. After one round each kind's line shows
// at once; rounds of `each` go on until the watch above is over with
// thousands of each sent, and the log must hold few lines that count them.
template <class Capture, class Kinds, class Flood>
void flood_until_counted(const Capture &log, Kinds &kinds, Flood flood, int each)
{
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(flood(1));
    for (const auto &k : kinds)
        EXPECT_EQ(flood_in(texts_of(log), k.line).lines, 1) << k.line; // at once
    const auto watch = flood_watch::of(kinds, start);
    auto enough = [&] {
        for (const auto &k : kinds)
            if (k.sent < 1000)
                return false;
        return true;
    };
    while (!watch.over(texts_of(log)) || !enough())
        ASSERT_TRUE(flood(each));
    watch.expect_kinds(texts_of(log), kinds);
}

} // namespace kdtest
