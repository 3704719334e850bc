// Multiple string structure (ATSC A/65 6.10) and the UTF-8 decoder behind
// the texts we write into it.
#include "psip_mstring.h"

#include <algorithm>
#include <cstring>

#include "psip_internal.h"

using namespace mpegts;

namespace {

// Writes and reads texts in the nested form of strings made of segments, laid end to end behind a
// count byte. Nothing stores offsets, so each lookup walks from the start by the counts and
// lengths in the data. Building goes in order: ms_init, then a string, then its segments, each
// added at the current end of a buffer whose room the caller guarantees. Only ms_walk reads within
// a bound; the other walks trust the counts, so bytes from a wire have to pass ms_walk first.
constexpr size_t kEntryHead = 4;   // language, number_segments
constexpr size_t kSegmentHead = 3; // compression_type, mode, number_bytes
constexpr unsigned kMaxCount = 255;

inline const uint8_t *bytes_of(const void *p) { return static_cast<const uint8_t *>(p); }

// Bytes of a string with its segments.
size_t entry_size(const uint8_t *e)
{
    size_t n = kEntryHead;
    // n stands at the start of segment k, whose third byte is its length. One segment of 5 bytes
    // gives 4 + 3 + 5 = 12.
    for (unsigned k = 0; k < e[3]; ++k)
        n += kSegmentHead + e[n + 2];
    return n;
}

const uint8_t *entry_at(const TMultiString *ms, int index)
{
    if (!ms || index < 0 || index >= ms->number_strings)
        return nullptr;
    // The strings start after the one-byte string count.
    const uint8_t *p = bytes_of(ms) + 1;
    for (int i = 0; i < index; ++i)
        p += entry_size(p);
    return p;
}

const uint8_t *segment_at(const TMultiString *ms, int string_index, int segment_index)
{
    const uint8_t *e = entry_at(ms, string_index);
    if (!e || segment_index < 0 || segment_index >= e[3])
        return nullptr;
    const uint8_t *p = e + kEntryHead;
    for (int i = 0; i < segment_index; ++i)
        p += kSegmentHead + p[2];
    return p;
}

void put_language(uint8_t *out, const char *language)
{
    // Exactly three bytes are copied, so a language must have three readable ones; no terminator
    // is stored.
    if (language)
        std::memcpy(out, language, 3);
    else
        std::memset(out, 0, 3);
}

} // namespace

size_t psip::ms_walk(reader &r)
{
    size_t size = 1;
    unsigned strings = r.u8();
    // Both loops stop as soon as the reader goes bad, so a false count does not keep them running.
    // One string with one segment of 5 bytes gives 1 + 4 + 3 + 5 = 13.
    for (unsigned i = 0; i < strings && !r.bad; ++i) {
        r.skip(3);
        unsigned segments = r.u8();
        size += kEntryHead;
        for (unsigned k = 0; k < segments && !r.bad; ++k) {
            r.skip(2);
            unsigned n = r.u8();
            r.skip(n);
            size += kSegmentHead + n;
        }
    }
    return r.bad ? 0 : size;
}

extern "C" {

// Decodes the next character that fits one 16-bit unit and moves *text past it and past whatever
// was skipped on the way. A result of 0 means either that nothing was left to decode or that a
// zero byte was read, so callers take it as the end.
MPEGTS_API uint16_t conv_utf8utf16(const char **text, size_t left) noexcept
{
    if (!text || !*text)
        return 0;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(*text);
    auto cont = [](uint8_t b) { return (b & 0xC0) == 0x80; };
    uint16_t cp = 0;
    while (left > 0) {
        uint8_t c = p[0];
        size_t need = c < 0x7F ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        // Tested before the continuation bytes are looked at, so p[1] and p[2] below are never
        // read beyond left.
        if (need > left) { // a sequence cut short: nothing more to decode
            p += left;
            left = 0;
            break;
        }
        if (need == 1) {
            cp = c;
            ++p;
            break;
        }
        if (need == 2 && cont(p[1])) {
            // C3 A9 gives 3 << 6 | 0x29 = 0xE9.
            cp = uint16_t((c & 0x1F) << 6 | (p[1] & 0x3F));
            p += 2;
            break;
        }
        if (need == 3 && cont(p[1]) && cont(p[2])) {
            // E2 82 AC gives 0x20AC.
            cp = uint16_t((c & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
            p += 3;
            break;
        }
        // A four-byte sequence does not fit the 16-bit result and is passed over whole. Any other
        // byte that starts no valid sequence is dropped alone, and decoding resumes at the next
        // one.
        size_t skip = need == 4 ? 4 : 1;
        p += skip;
        left -= skip;
    }
    *text = reinterpret_cast<const char *>(p);
    return cp;
}

MPEGTS_API TMultiString *ms_init(uint8_t *buffer) noexcept
{
    if (!buffer)
        return nullptr;
    buffer[0] = 0;
    return reinterpret_cast<TMultiString *>(buffer);
}

MPEGTS_API int ms_get_size(const TMultiString *ms) noexcept
{
    if (!ms)
        return 0;
    const uint8_t *p = bytes_of(ms) + 1;
    // The result is also the offset at which the next string goes; an empty structure has size 1.
    for (unsigned i = 0; i < ms->number_strings; ++i)
        p += entry_size(p);
    return int(p - bytes_of(ms));
}

MPEGTS_API TMultiStringEntry *ms_append_entry(TMultiString *ms, const char *language) noexcept
{
    if (!ms || ms->number_strings >= kMaxCount)
        return nullptr;
    // The end must be found before the count is raised, or the walk would include the string not
    // yet written.
    uint8_t *e = reinterpret_cast<uint8_t *>(ms) + ms_get_size(ms);
    put_language(e, language);
    e[3] = 0;
    ++ms->number_strings;
    return reinterpret_cast<TMultiStringEntry *>(e);
}

MPEGTS_API int ms_entry_append_raw_segment(TMultiStringEntry *entry, uint8_t compression_type, uint8_t mode,
                                           const uint8_t *bytes, size_t count) noexcept
{
    if (!entry || count > kMaxCount || (!bytes && count) || entry->number_segments >= kMaxCount)
        return -1;
    uint8_t *e = reinterpret_cast<uint8_t *>(entry);
    // The segment lands right behind the entry's last one, so the entry must be the last string of
    // its structure: a string behind it would be overwritten.
    uint8_t *s = e + entry_size(e);
    s[0] = compression_type;
    s[1] = mode;
    s[2] = uint8_t(count);
    if (count)
        std::memmove(s + kSegmentHead, bytes, count);
    ++entry->number_segments;
    return 0;
}

MPEGTS_API TMultiStringEntry *ms_append_string(TMultiString *ms, const char *language, const char *text,
                                               size_t length) noexcept
{
    // Checked here too, so that ms_append_entry below cannot return null.
    if (!ms || ms->number_strings >= kMaxCount)
        return nullptr;
    // One character more than a segment holds tells an over-long text; a
    // UTF-8 character takes at most four bytes, which bounds the scan of
    // the zero-terminated text.
    size_t want = std::min<size_t>(length, kMaxCount + 1);
    size_t avail = text ? strnlen(text, 4 * want) : 0;
    uint8_t latin1[kMaxCount];
    size_t count = 0;
    // length counts characters, not bytes: "café" is 5 bytes in UTF-8 but 4 characters, stored as
    // 63 61 66 E9. A null text ends the loop at once, as the decoder answers 0 for it.
    for (const char *p = text, *end = text + avail; count < want;) {
        uint16_t cp = conv_utf8utf16(&p, size_t(end - p));
        if (cp == 0)
            break;
        // Mode 0 stores one byte per character, so nothing above 0xFF fits. Returning before
        // anything is appended leaves the structure unchanged.
        if (cp > 0xFF || count == kMaxCount)
            return nullptr;
        latin1[count++] = uint8_t(cp);
    }
    TMultiStringEntry *e = ms_append_entry(ms, language);
    // An empty text leaves a string without segments, which ms_get_string reads back as "".
    if (count)
        ms_entry_append_raw_segment(e, MSCT_NONE, MSMD_UNICODE_00, latin1, count);
    return e;
}

MPEGTS_API int ms_get_number_strings(const TMultiString *ms) noexcept { return ms ? ms->number_strings : 0; }

MPEGTS_API TMultiStringEntry *ms_get_entry(const TMultiString *ms, int index) noexcept
{
    return reinterpret_cast<TMultiStringEntry *>(const_cast<uint8_t *>(entry_at(ms, index)));
}

MPEGTS_API int ms_string_get_number_segments(const TMultiString *ms, int string_index) noexcept
{
    const uint8_t *e = entry_at(ms, string_index);
    // -1 tells a string that does not exist from one with 0 segments.
    return e ? e[3] : -1;
}

MPEGTS_API TMultiStringSegment *ms_string_get_segment(const TMultiString *ms, int string_index,
                                                      int segment_index) noexcept
{
    return reinterpret_cast<TMultiStringSegment *>(const_cast<uint8_t *>(segment_at(ms, string_index, segment_index)));
}

MPEGTS_API int ms_segment_get_compression_type(const TMultiString *ms, int string_index, int segment_index) noexcept
{
    const uint8_t *s = segment_at(ms, string_index, segment_index);
    return s ? s[0] : -1;
}

MPEGTS_API int ms_segment_get_mode(const TMultiString *ms, int string_index, int segment_index) noexcept
{
    const uint8_t *s = segment_at(ms, string_index, segment_index);
    return s ? s[1] : -1;
}

MPEGTS_API int ms_segment_get_number_bytes(const TMultiString *ms, int string_index, int segment_index) noexcept
{
    const uint8_t *s = segment_at(ms, string_index, segment_index);
    return s ? s[2] : -1;
}

MPEGTS_API const uint8_t *ms_segment_get_bytes(const TMultiString *ms, int string_index, int segment_index) noexcept
{
    const uint8_t *s = segment_at(ms, string_index, segment_index);
    // Points into the structure itself, without a terminator; ms_segment_get_number_bytes gives
    // the length.
    return s ? s + kSegmentHead : nullptr;
}

MPEGTS_API int ms_get_string(const TMultiString *ms, int string_index, char *language, char *buffer,
                             size_t size) noexcept
{
    if (!ms || !buffer || size == 0)
        return -1;
    const uint8_t *e = entry_at(ms, string_index);
    if (!e)
        return -1;
    if (e[3] == 0) {
        buffer[0] = 0;
        if (language)
            std::memset(language, 0, 3);
        return 0;
    }
    const uint8_t *s = e + kEntryHead;
    // Only the first segment is looked at, and only when it is uncompressed with one byte per
    // character.
    if (s[0] != MSCT_NONE || s[1] != MSMD_UNICODE_00)
        return -1;
    // One byte is kept for the terminator: 10 bytes into a buffer of 8 copy 7 and end it at index
    // 7.
    size_t n = std::min<size_t>(s[2], size - 1);
    std::memcpy(buffer, s + kSegmentHead, n);
    buffer[n] = 0;
    if (language)
        std::memcpy(language, e, 3);
    // Returns the full segment length even when the copy was cut, so a result of size or more
    // means truncation. The bytes are handed out as stored, not turned back into UTF-8.
    return s[2];
}

} // extern "C"
