/*
 * Puts a time in front of each line of a byte stream that arrives in arbitrary pieces. The only
 * state kept between calls is whether the next byte starts a line, so nothing is buffered.
 */
#include "journal.h"

#include <cstdio>

namespace journal_sim {

std::string stamp(const timespec &when)
{
    tm local{};
    localtime_r(&when.tv_sec, &local);
    char text[64];
    const size_t n = std::strftime(text, sizeof text, "%b %d %H:%M:%S", &local);
    // Nanoseconds are cut, not rounded: 123456789 becomes .123456.
    std::snprintf(text + n, sizeof text - n, ".%06ld ", long(when.tv_nsec / 1000));
    return text;
}

std::string stamper::feed(std::string_view bytes, const timespec &when)
{
    std::string out;
    out.reserve(bytes.size() + 32);
    std::string prefix;
    size_t from = 0;
    while (from < bytes.size()) {
        if (at_line_start_) {
            // Built at most once per call, and not at all when the bytes only continue a line.
            if (prefix.empty())
                prefix = stamp(when);
            out += prefix;
        }
        const size_t nl = bytes.find('\n', from);
        const size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
        out.append(bytes.substr(from, end - from));
        at_line_start_ = nl != std::string_view::npos;
        from = end;
    }
    return out;
}

} // namespace journal_sim
