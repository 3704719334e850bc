// Section carousel: the packets of one or more sections, handed out at a
// spacing within a cycle and a distance between cycle starts, each stamped
// with the carousel's own continuity counter.
#include "section_reader.h"

#include <new>
#include <vector>

#include "mpegts_internal.h"

// Sections are cut into packets once, when set or appended, and stored back to back in pkts; a
// read then only picks the next packet, stamps its counter and moves on. next_pkt is both the read
// index and the cycle state: at 0 the next packet opens a cycle and waits for distance, while
// later ones wait for a multiple of spacing counted from last_start. The counter in cc_state
// survives a change of content, so the PID's sequence goes on unbroken. pkts keeps the size it was
// constructed with, and pkts_used says how much of it is valid.
struct section_reader {
    int pkts_alloc = 0;
    int pkts_used = 0;
    int max_len = 0;
    int max_sect = 0;
    std::vector<tsPkt> pkts;
    int next_pkt = 0;
    int32_t last_start = 0; // position at which packet 0 was last handed out
    int32_t distance = 0;
    int32_t spacing = 1;
    struct {
        uint16_t pid;
        uint8_t cc; // the next continuity counter
    } cc_state{};
    int completion_count = 0;
    int sections = 0; // sections held
};

namespace {

// Positions wrap around: the difference is taken modulo 2^32.
int32_t since(int32_t pos, int32_t from) { return int32_t(uint32_t(pos) - uint32_t(from)); }

bool acceptable(const section_reader *r, const TTableBase *s)
{
    return r && s && tsGetCompleteTableLength(s) <= r->max_len;
}

} // namespace

extern "C" {

MPEGTS_API section_reader *section_reader_ctor_multi(int max_len, int32_t distance, uint16_t pid, int max_sect) noexcept
{
    if (max_len < 1 || max_len > PSI_SECTION_MAX_SIZE + 2 || max_sect < 1 || max_sect > 1024)
        return nullptr;
    try {
        auto *r = new section_reader;
        r->max_len = max_len;
        r->max_sect = max_sect;
        // The extra packet per section leaves room for the pointer_field: 184 bytes plus that one
        // byte need 1 + 184 / 184 = 2 packets.
        r->pkts_alloc = max_sect * (1 + max_len / TS_PAYLOAD_SIZE);
        r->pkts.resize(size_t(r->pkts_alloc));
        r->distance = distance;
        r->cc_state.pid = pid;
        return r;
    } catch (...) {
        MPEGTS_LOG(MPEGTS_LOG_ERR, "%s: %s\n", __func__, kd::exception_text());
        return nullptr;
    }
}

MPEGTS_API void section_reader_dtor(section_reader *r) noexcept { delete r; }

MPEGTS_API int section_reader_clear(section_reader *r) noexcept
{
    if (!r)
        return -1;
    // The continuity counter, last_start, distance and spacing stay, so new content still waits
    // out the distance from the last cycle start.
    r->pkts_used = 0;
    r->next_pkt = 0;
    r->sections = 0;
    r->completion_count = 0;
    return 0;
}

MPEGTS_API int section_reader_set_section(section_reader *r, const TTableBase *s) noexcept
{
    if (!acceptable(r, s))
        return -1;
    int n = packetize_section(r->pkts.data(), unsigned(r->pkts_alloc), s, r->cc_state.pid);
    // A cycle cut off here is not counted as completed.
    r->next_pkt = 0;
    if (n < 0) {
        r->pkts_used = 0;
        r->sections = 0;
        return -1;
    }
    r->pkts_used = n;
    r->sections = 1;
    return 0;
}

MPEGTS_API int section_reader_append_section(section_reader *r, const TTableBase *s) noexcept
{
    if (!acceptable(r, s) || r->max_sect == 1 || r->sections >= r->max_sect)
        return -1;
    // Packs behind the packets in use and leaves next_pkt alone, so a section added in mid-cycle
    // still goes out in the running cycle.
    int n =
        packetize_section(r->pkts.data() + r->pkts_used, unsigned(r->pkts_alloc - r->pkts_used), s, r->cc_state.pid);
    if (n < 0)
        return -1;
    r->pkts_used += n;
    r->sections++;
    return 0;
}

MPEGTS_API int section_reader_has_section(const section_reader *r) noexcept { return r && r->pkts_used > 0; }
MPEGTS_API int section_reader_is_starting(const section_reader *r) noexcept
{
    return r && r->pkts_used > 0 && r->next_pkt == 0;
}
MPEGTS_API int section_reader_get_pkts_used(const section_reader *r) noexcept { return r ? r->pkts_used : -1; }
MPEGTS_API int section_reader_get_completion_count(const section_reader *r) noexcept
{
    return r ? r->completion_count : -1;
}

MPEGTS_API int section_reader_is_pkt_ready(const section_reader *r, int32_t position) noexcept
{
    if (!r || r->pkts_used == 0)
        return 0;
    int32_t elapsed = since(position, r->last_start);
    if (r->next_pkt == 0)
        return elapsed >= r->distance;
    // Measured from the cycle start, not from the previous packet, so one late read does not delay
    // the rest: with spacing 10 and last_start 100, packet 3 is due at 130. The 64-bit product
    // cannot overflow.
    return int64_t(elapsed) >= int64_t(r->spacing) * r->next_pkt;
}

MPEGTS_API tsPkt *section_reader_read(section_reader *r, int32_t position) noexcept
{
    if (!section_reader_is_pkt_ready(r, position))
        return nullptr;
    tsPkt *p = &r->pkts[size_t(r->next_pkt)];
    tsphSetContinuityCounter(p, r->cc_state.cc);
    r->cc_state.cc = uint8_t((r->cc_state.cc + 1) & 15);
    if (r->next_pkt == 0)
        r->last_start = position;
    if (++r->next_pkt == r->pkts_used) {
        r->next_pkt = 0;
        r->completion_count++;
    }
    // Points into pkts. The next cycle stamps a new counter into the same packet, so the caller
    // must be done with it by then.
    return p;
}

MPEGTS_API uint16_t section_reader_get_pid(const section_reader *r) noexcept { return r ? r->cc_state.pid : 0; }
MPEGTS_API int section_reader_set_pid(section_reader *r, uint16_t pid) noexcept
{
    if (!r)
        return -1;
    r->cc_state.pid = pid;
    for (int i = 0; i < r->pkts_used; ++i)
        tsphSetPid(&r->pkts[size_t(i)], pid);
    return 0;
}
MPEGTS_API int32_t section_reader_get_spacing(const section_reader *r) noexcept { return r ? r->spacing : -1; }
MPEGTS_API int section_reader_set_distance(section_reader *r, int32_t distance) noexcept
{
    if (!r)
        return -1;
    r->distance = distance;
    return 0;
}
MPEGTS_API int section_reader_set_spacing(section_reader *r, int32_t spacing) noexcept
{
    if (!r || spacing < 0)
        return -1;
    r->spacing = spacing;
    return 0;
}

} // extern "C"
