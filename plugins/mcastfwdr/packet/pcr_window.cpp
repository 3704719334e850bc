// PCR access and windows (see pcr_window.h).
#include "packet/pcr_window.h"

#include "base/status_queue.h"

#include <cstdlib>
#include <cstring>

namespace {

// A base of more than 33 bits wraps at this mask, so 2^33 is written as 0.
constexpr uint64_t kBaseMask = (uint64_t(1) << 33) - 1;

// The six bytes of the field as the top 48 bits of a word.
uint64_t read48(const void *p)
{
    const auto *b = static_cast<const uint8_t *>(p);
    // Taken byte by byte, first byte highest, so the field needs no alignment and the host's byte
    // order does not matter.
    uint64_t w = 0;
    for (int i = 0; i < 6; ++i)
        w = w << 8 | b[i];
    return w;
}
void write48(void *p, uint64_t w)
{
    auto *b = static_cast<uint8_t *>(p);
    // The last byte goes first, as the shift brings the next higher one down; the word's top 16
    // bits are dropped.
    for (int i = 5; i >= 0; --i, w >>= 8)
        b[i] = uint8_t(w);
}

// Field layout in the 48 bits: base 33, reserved 6, extension 9.
uint64_t make48(uint64_t base, uint16_t ext) { return (base & kBaseMask) << 15 | uint64_t(0x3F) << 9 | (ext & 0x1FF); }

bool valid_id(int input_id) { return input_id >= 0 && input_id < PCR_WINDOWS_MAX_INPUT_ID; }

} // namespace

extern "C" {

pcr tsphPcrGet(const void *p)
{
    const uint64_t w = read48(p);
    // read48 leaves the top 16 bits zero, so the shift by 15 yields the 33-bit base alone, without
    // a mask.
    return {w >> 15, uint16_t(w & 0x1FF), uint32_t(w >> 9 & 0x3F)};
}

int tsphPcrSet(void *p, uint64_t ticks)
{
    const pcr v = pcr_to_pcr_t(ticks);
    write48(p, make48(v.base, v.ext));
    return 0;
}

uint64_t tsphPcrGetProgramClockReferenceBase(const void *p) { return tsphPcrGet(p).base; }
int tsphPcrSetProgramClockReferenceBase(void *p, uint64_t base)
{
    // The field is read before it is written, to keep its extension; the reserved bits come out as
    // ones whatever they were.
    write48(p, make48(base, tsphPcrGet(p).ext));
    return 0;
}
uint8_t tsphPcrGetReserved(const void *p) { return uint8_t(tsphPcrGet(p).rsvd); }
int tsphPcrSetReserved(void *p)
{
    const pcr v = tsphPcrGet(p);
    write48(p, make48(v.base, v.ext));
    return 0;
}
uint16_t tsphPcrGetProgramClockReferenceExtension(const void *p) { return tsphPcrGet(p).ext; }
int tsphPcrSetProgramClockReferenceExtension(void *p, uint16_t ext)
{
    write48(p, make48(tsphPcrGet(p).base, ext));
    return 0;
}

// 1000 ticks give base 3 and extension 100. The base is not cut to 33 bits here; make48 does that
// on writing.
pcr pcr_to_pcr_t(uint64_t ticks) { return {ticks / 300, uint16_t(ticks % 300), 0}; }
uint64_t pcr_t_to_pcr(pcr value) { return value.base * 300 + value.ext; }

pcr_window_info *pcr_window_ctor(int input_id, int pcr_pid)
{
    // Zeroed memory is the starting state: no epoch yet, no PCR counted, and no PCRs of the
    // output's own allowed.
    auto *w = static_cast<pcr_window_info *>(std::calloc(1, sizeof(pcr_window_info)));
    if (!w)
        return nullptr;
    w->pcr_pid = pcr_pid;
    w->input_id = input_id;
    return w;
}

void pcr_window_dtor(pcr_window_info *w) { std::free(w); }

int pcr_window_get_input_id(const pcr_window_info *w) { return w->input_id; }
int pcr_window_get_pcr_pid(const pcr_window_info *w) { return w->pcr_pid; }
// A null window counts as 0 here, while the two getters above need a real one.
int pcr_window_get_pcr_count(const pcr_window_info *w) { return w ? w->pcr_count : 0; }

pcr_window_infos *pcr_windows_ctor(void)
{
    return static_cast<pcr_window_infos *>(std::calloc(1, sizeof(pcr_window_infos)));
}

void pcr_windows_dtor(pcr_window_infos *s)
{
    if (!s)
        return;
    // The set owns its windows and frees them with itself, so pointers from pcr_windows_find or
    // pcr_windows_get end here too.
    for (int i = 0; i < s->count; ++i)
        pcr_window_dtor(s->pcr_window[i]);
    std::free(s);
}

pcr_window_info *pcr_windows_find(const pcr_window_infos *s, int input_id, int pcr_pid)
{
    for (int i = 0; s && i < s->count; ++i)
        if (s->pcr_window[i]->input_id == input_id && s->pcr_window[i]->pcr_pid == pcr_pid)
            return s->pcr_window[i];
    return nullptr;
}

int pcr_windows_add(pcr_window_infos *s, int input_id, int pcr_pid)
{
    if (!s || !valid_id(input_id))
        return -1;
    // Looked up before the room is checked, so a pair that has its window succeeds even in a full
    // set.
    if (pcr_windows_find(s, input_id, pcr_pid))
        return 0;
    if (s->count >= PCR_WINDOWS_MAX) {
        if (!s->full_logged)
            mcf_post_log(SQ_LOG_WARN, "MCF: PCR windows full (%d): PCR PID %d of input %d passes unchanged",
                         PCR_WINDOWS_MAX, pcr_pid, input_id);
        s->full_logged = 1;
        return -1;
    }
    // A failed allocation also returns -1, but is not logged and leaves the count as it was.
    pcr_window_info *w = pcr_window_ctor(input_id, pcr_pid);
    if (!w)
        return -1;
    mcf_post_log(SQ_LOG_DEBUG, "New PCR, Input: %d, index: %d, pcr_pid: %d", input_id, s->count, pcr_pid);
    s->pcr_window[s->count++] = w;
    return 0;
}

int pcr_windows_get_count(const pcr_window_infos *s) { return s ? s->count : 0; }
pcr_window_info *pcr_windows_get(const pcr_window_infos *s, int index)
{
    return s && index >= 0 && index < s->count ? s->pcr_window[index] : nullptr;
}

void pcr_windows_flag_next(pcr_window_infos *s)
{
    // A null set ends the loop at once. Windows without own_pcrs are passed over: no PCR of theirs
    // has gone out for the next one to break with.
    for (int i = 0; s && i < s->count; ++i)
        if (s->pcr_window[i]->own_pcrs)
            s->pcr_window[i]->flag_next = 1;
}

} // extern "C"
