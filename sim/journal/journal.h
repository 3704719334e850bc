// The card's system log as the run command keeps it: every line a card
// writes, with the time it arrived in front, as the journal shows it
// ("Dec 11 14:03:22.123456 text").
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace journal_sim {

// The journal's time stamp for `when` (local time, microseconds), followed
// by a blank.
std::string stamp(const timespec &when);

// Cuts a byte stream into lines and puts a time stamp in front of each, the
// time at which its first byte arrived. Bytes are passed on as they come: a
// line that is still incomplete is written up to where it has arrived.
class stamper {
public:
    // The text to write for `bytes`, arrived at `when`.
    std::string feed(std::string_view bytes, const timespec &when);

private:
    bool at_line_start_ = true;
};

} // namespace journal_sim
