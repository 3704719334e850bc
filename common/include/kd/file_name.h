// The name of a file a browser brings (an upload) is one the operator's
// page shows as it is: UTF-8 of a few characters that read the same in
// every font, direction and place of a page. No control or invisible
// character, no character that turns the text's direction, nothing that
// markup, a shell or the page's own dialogue would take for its own, no
// space at either end nor two in a row (a page shows them as one). Names
// of files that lie on the card already are shown through the same set.
#pragma once

#include <kd/utf8.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace kd {

inline constexpr size_t kFileNameMax = 63; // bytes

// The reasons a name is refused, for the client that gave it.
inline constexpr const char *kFileNameLength = "a file name is 1 to 63 bytes long";
inline constexpr const char *kFileNameNotUtf8 = "a file name is UTF-8 text";
inline constexpr const char *kFileNameHidden = "a file name does not begin with a dot";
inline constexpr const char *kFileNameCharacters =
    "a file name holds letters, digits, . _ - + ( ) , and single spaces between them, nothing else";

namespace file_name_detail {

// Letters (Latin, with their accented forms), digits and a few signs.
constexpr bool in_set(char32_t c)
{
    if (c < 0x80)
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' ||
               c == '-' || c == '+' || c == '(' || c == ')' || c == ',';
    return c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7; // Latin-1 to Latin Extended-B letters
}

// Calls f(bytes, shown) for each character of the name, ill-formed bytes
// as one piece each: `shown` when it may stand as it is at its place.
template <typename F> void for_each_character(std::string_view name, F f)
{
    size_t i = 0;
    bool space_before = true; // the start counts as one: no leading space
    while (i < name.size()) {
        size_t bad = 0;
        const size_t n = utf8_sequence(name.substr(i), bad);
        const std::string_view piece = name.substr(i, n ? n : bad);
        const char32_t c = n ? utf8_code_point(piece) : 0;
        const bool last = i + piece.size() == name.size();
        const bool shown = n && (in_set(c) || (c == ' ' && !space_before && !last));
        f(piece, shown);
        space_before = n && c == ' ';
        i += piece.size();
    }
}

} // namespace file_name_detail

// Why a name is refused; null when it is one the page shows as it is.
inline const char *file_name_fault(std::string_view name)
{
    if (name.empty() || name.size() > kFileNameMax)
        return kFileNameLength;
    for (size_t i = 0, bad = 0; i < name.size();) {
        const size_t n = utf8_sequence(name.substr(i), bad);
        if (!n)
            return kFileNameNotUtf8;
        i += n;
    }
    if (name[0] == '.')
        return kFileNameHidden;
    bool all_shown = true;
    file_name_detail::for_each_character(name, [&](std::string_view, bool shown) { all_shown = all_shown && shown; });
    return all_shown ? nullptr : kFileNameCharacters;
}

// The name as the page may show it: each character that may not stand as
// it is (and '%') written as its bytes in %XX, so that names apart stay
// apart and nothing hides, turns or breaks the page.
inline std::string shown_file_name(std::string_view name)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    file_name_detail::for_each_character(name, [&](std::string_view piece, bool shown) {
        if (shown) {
            out += piece;
            return;
        }
        for (const char ch : piece) {
            const auto u = static_cast<unsigned char>(ch);
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    });
    return out;
}

} // namespace kd
