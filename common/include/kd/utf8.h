// Reading UTF-8 from outside the card (a browser's texts, names of files):
// a sequence is taken only when it is well-formed as Unicode's Table 3-7
// has it, so no overlong form, surrogate or code point above U+10FFFF
// passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kd {

// Length of the well-formed UTF-8 sequence at the head of `s` (not empty),
// or 0 when it is ill-formed; `bad` is then the length of its maximal
// subpart, the bytes one U+FFFD replaces (as WHATWG decoders do).
inline size_t utf8_sequence(std::string_view s, size_t &bad)
{
    const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t c = b(0);
    size_t n;
    uint8_t lo = 0x80, hi = 0xBF; // range of the second byte
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0; // no overlong forms
        else if (c == 0xED)
            hi = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F; // nothing above U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    size_t i = 1;
    for (; i < n && i < s.size(); ++i) {
        const uint8_t x = b(i);
        const uint8_t l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (x < l || x > h)
            break;
    }
    if (i == n)
        return n;
    bad = i;
    return 0;
}

// The code point of a well-formed sequence (as utf8_sequence measured it).
inline char32_t utf8_code_point(std::string_view seq)
{
    const auto b = [&](size_t i) { return static_cast<uint8_t>(seq[i]); };
    switch (seq.size()) {
    case 1: return b(0);
    case 2: return char32_t(b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return char32_t(b(0) & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default:
        return char32_t(b(0) & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    }
}

} // namespace kd
