// A bounded reader for every parser of bytes from a wire, a file or a peer
// (sections and descriptors, the proxy's messages). Reading stops for good
// at the first overrun: the reader is bad, answers zeros and empty views,
// and every later read fails, so a parser reads straight through and
// checks `bad` (and the bytes left) once at the end.
//
// Header only: the deliverables that use it share no code through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kd {

struct byte_reader {
    const uint8_t *p;
    size_t left;
    bool bad = false;

    bool need(size_t n)
    {
        if (bad || n > left) {
            bad = true;
            left = 0;
        }
        return !bad;
    }
    uint8_t u8()
    {
        if (!need(1))
            return 0;
        --left;
        return *p++;
    }
    // Big-endian, as every MPEG-TS field.
    uint16_t u16()
    {
        if (!need(2))
            return 0;
        const uint16_t v = uint16_t(p[0] << 8 | p[1]);
        p += 2;
        left -= 2;
        return v;
    }
    // Little-endian, as the proxy's messages.
    uint32_t u32le()
    {
        if (!need(4))
            return 0;
        const uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        p += 4;
        left -= 4;
        return v;
    }
    void skip(size_t n) { bytes(n); }
    // The next n bytes; empty past the end.
    std::span<const uint8_t> bytes(size_t n)
    {
        if (!need(n))
            return {};
        const std::span<const uint8_t> v(p, n);
        p += n;
        left -= n;
        return v;
    }
    std::string_view text(size_t n)
    {
        const std::span<const uint8_t> b = bytes(n);
        return {reinterpret_cast<const char *>(b.data()), b.size()};
    }
    // A reader over the next n bytes; a bad one (and this one bad) past the end.
    byte_reader sub(size_t n)
    {
        const std::span<const uint8_t> b = bytes(n);
        return bad ? byte_reader{p, 0, true} : byte_reader{b.data(), n};
    }
};

} // namespace kd
