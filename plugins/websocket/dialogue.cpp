/*
 * Cuts a websocket message into read and set requests, and words the reason why a value breaks its
 * bounds. for_each_request walks views of the caller's text and copies route and value only into
 * the request it hands over; parse_message collects those. The refusal functions stand apart and
 * answer an empty string when they find no objection. Nothing is kept between calls.
 */
#include "dialogue.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

namespace ws {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

std::optional<long long> whole_number(std::string_view text)
{
    // strtoll would pass over leading blanks, and wants a terminator.
    if (text.empty() || is_space(text.front()))
        return std::nullopt;
    const std::string s(text);
    char *end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an older error would refuse a good
    // number.
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, 0);
    if (errno || end != s.c_str() + s.size())
        return std::nullopt;
    return v;
}

} // namespace

bool for_each_request(std::string_view message, const std::function<bool(const request &)> &take)
{
    for (size_t at = 0;;) {
        const size_t cut = message.find(kDelimiter);
        const std::string_view piece = trim(message.substr(0, cut));
        if (!piece.empty()) {
            const size_t blank = piece.find_first_of(" \t");
            bool more;
            if (blank == std::string_view::npos) {
                more = take({false, std::string(piece), {}, at});
            } else {
                // Only one blank is cut: "a  5" gives the value " 5", which whole_number refuses.
                std::string_view value = piece.substr(blank + 1);
                if (value == "\"\"")
                    value = {};
                more = take({true, std::string(piece.substr(0, blank)), std::string(value), at});
            }
            if (!more)
                return false;
        }
        if (cut == std::string_view::npos)
            return true;
        message.remove_prefix(cut + kDelimiter.size());
        // Counts from the untrimmed start of the piece: in "a!@#b 5" the second request has at = 1
        // + 3 = 4.
        at += cut + kDelimiter.size();
    }
}

std::vector<request> parse_message(std::string_view message)
{
    std::vector<request> out;
    for_each_request(message, [&out](const request &r) {
        // The request is a temporary of the walk, so it is copied.
        out.push_back(r);
        return true;
    });
    return out;
}

std::string number_refusal(std::string_view text, long long min, long long max, long long step)
{
    const std::optional<long long> v = whole_number(text);
    // A parameter's values are 32-bit numbers.
    if (!v || *v < INT_MIN || *v > INT_MAX)
        return "not a number";
    if (min <= max && (*v < min || *v > max))
        return "outside " + std::to_string(min) + ".." + std::to_string(max);
    // Steps count from min even when min > max has switched the range test off: with min 1 and
    // step 5, 6 passes and 7 is refused.
    if (step > 1 && (*v - min) % step != 0)
        return (min ? "not " + std::to_string(min) + " plus a multiple of " : "not a multiple of ") +
               std::to_string(step);
    return {};
}

std::string choice_refusal(std::string_view text, const char *const *choices)
{
    // A null table refuses every text.
    for (size_t i = 0; choices && choices[i]; ++i)
        if (text == choices[i])
            return {};
    return "not one of the choices";
}

} // namespace ws
