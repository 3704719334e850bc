/*
 * Turns raw bytes into the inside of a JSON string, replacing malformed UTF-8 and breaking up the
 * dialogue's separator, and turns a route into a short lower-case name.
 */
#include "json_text.h"

#include <kd/utf8.h>

#include <cstdint>

namespace ws {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

} // namespace

// Appends to what `out` already holds and adds no surrounding quotes.
void json_escape_append(std::string &out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 8);
    size_t i = 0;
    while (i < text.size()) {
        const char ch = text[i];
        const auto u = static_cast<uint8_t>(ch);
        if (u >= 0x80) {
            size_t bad = 0;
            // A return of 0 marks a malformed sequence; `bad` is then the number of bytes one
            // U+FFFD stands for, and must be above zero for the loop to move on.
            const size_t n = kd::utf8_sequence(text.substr(i), bad);
            if (n) {
                out.append(text.substr(i, n));
                i += n;
            } else {
                out.append(kReplacement);
                i += bad;
            }
            continue;
        }
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20) {
                out += "\\u00";
                out += hex[u >> 4];
                out += hex[u & 15];
            } else if (ch == '#' && text.substr(0, i).ends_with("!@")) {
                // The dialogue's separator never stands inside a reply:
                // the page cuts the text there before it parses the JSON.
                out += "\\u0023";
            } else {
                out += ch;
            }
        }
        ++i;
    }
}

// Keeps what follows the last slash, so "a/Host Name" gives "host_name" and a route ending in a
// slash gives an empty name. Only ASCII capitals are lowered, and nothing is escaped here.
std::string json_label(std::string_view route)
{
    const size_t slash = route.rfind('/');
    std::string name(slash == std::string_view::npos ? route : route.substr(slash + 1));
    for (char &c : name) {
        if (c == ' ')
            c = '_';
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

} // namespace ws
