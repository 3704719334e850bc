// What the log and its brakes share: formatting a line of any length and
// adding the count of the lines a braked line stands for. Built into the
// framework and, with the brakes, into programs that keep a log of their own.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace kd::log {

// vsnprintf into a string, whatever its length.
std::string vformat(const char *fmt, va_list ap);

// A braked line that passed after `held` others were held back ends with
// " (N more since)", put before its final line feed if it has one. With a
// `room` (in characters) the line is cut to fit, the count kept whole.
void add_held(std::string &text, uint32_t held, size_t room = std::string::npos);

// The clock the brakes read: nanoseconds of CLOCK_MONOTONIC. A test puts a
// clock of its own in to step time by hand; null puts the system's back.
using clock_fn = int64_t (*)();
void set_clock(clock_fn clock);

} // namespace kd::log
