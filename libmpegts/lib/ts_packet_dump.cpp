// Debug dumps of a packet; kept apart so that real-time code never pulls
// in stdio.
#include <cctype>
#include <cstdio>

#include "ts_packet.h"

namespace {
// Renders a packet as hex text, into a caller's buffer with tspkt_to_string or as a table on
// standard output with ts_packet_hex_dump. The two share no state, and only the first uses this
// digit table.
const char kHex[] = "0123456789abcdef";
}

extern "C" MPEGTS_API int tspkt_to_string(const tsPkt *pkt, char *buf, size_t size) noexcept
{
    if (!pkt || !buf || size == 0)
        return -1;
    const auto *b = reinterpret_cast<const uint8_t *>(pkt);
    size_t pos = 0;
    // Each byte takes three characters; keep room for the closing newline
    // and the terminating NUL.
    for (size_t i = 0; i < TS_PACKET_SIZE && pos + 3 + 2 <= size; ++i) {
        buf[pos++] = kHex[b[i] >> 4];
        buf[pos++] = kHex[b[i] & 15];
        // The eighth byte gets a newline in place of the space, so the width stays three. A full
        // dump has 188 * 3 + 1 = 565 characters and needs a 566-byte buffer.
        buf[pos++] = (i % 8 == 7) ? '\n' : ' ';
    }
    // With size 1 not even the newline fits and the text is empty.
    if ((pos == 0 || buf[pos - 1] != '\n') && pos + 2 <= size)
        buf[pos++] = '\n';
    buf[pos] = '\0';
    return int(pos);
}

extern "C" MPEGTS_API void ts_packet_hex_dump(const tsPkt *pkt) noexcept
{
    if (!pkt)
        return;
    const auto *b = reinterpret_cast<const uint8_t *>(pkt);
    std::printf("TS header: sync 0x%02x | TEI/PUSI/prio/PID 0x%02x 0x%02x | scram/AFC/CC 0x%02x\n", b[0], b[1], b[2],
                b[3]);
    std::printf("  dec   hex | 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f | text\n");
    for (int off = 0; off < TS_PACKET_SIZE; off += 16) {
        std::printf("  %3d  %04x | ", off, off);
        for (int i = 0; i < 16; ++i) {
            // 188 is 11 * 16 + 12, so the last row pads four cells to keep the text column
            // aligned.
            if (off + i < TS_PACKET_SIZE)
                std::printf("%02x ", b[off + i]);
            else
                std::printf("   ");
        }
        std::printf("| ");
        for (int i = 0; i < 16 && off + i < TS_PACKET_SIZE; ++i) {
            // Unsigned on purpose: isprint is undefined for negative values other than EOF.
            uint8_t c = b[off + i];
            if (c == '\n')
                std::printf("\\n");
            else if (c == '\r')
                std::printf("\\r");
            else if (c == '\t')
                std::printf("\\t");
            else
                std::printf("%c", std::isprint(c) ? c : '.');
        }
        std::printf("\n");
    }
}
