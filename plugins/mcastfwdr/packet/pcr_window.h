/* PCR access (ISO/IEC 13818-1 2.4.3.5 program_clock_reference) and the PCR
 * windows of an output: per (input, PCR PID), what stamping its PCRs and
 * the output's own keeps. An output holds up to 64 windows; a further PCR
 * stream gets none (its PCRs pass unchanged).
 *
 * Multiplexer thread; made anew under the control write lock, which
 * excludes it. */
#ifndef MCF_PCR_WINDOW_H
#define MCF_PCR_WINDOW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct manager_input manager_input;
typedef struct manager_output manager_output;

enum { PCR_WINDOWS_MAX = 64, PCR_WINDOWS_MAX_INPUT_ID = 2048 };

typedef struct pcr {
    uint64_t base; /* 33 bits, 90 kHz */
    uint16_t ext;  /* 0..299 */
    uint32_t rsvd; /* the 6 reserved bits */
} pcr;

/* p points at the 6-byte field (after the adaptation-field flags). */
pcr tsphPcrGet(const void *p);
/* Writes base, reserved bits as ones and extension; bytes after the field stay. */
int tsphPcrSet(void *p, uint64_t ticks);
uint64_t tsphPcrGetProgramClockReferenceBase(const void *p);
int tsphPcrSetProgramClockReferenceBase(void *p, uint64_t base);
uint8_t tsphPcrGetReserved(const void *p);
int tsphPcrSetReserved(void *p); /* always 63 */
uint16_t tsphPcrGetProgramClockReferenceExtension(const void *p);
int tsphPcrSetProgramClockReferenceExtension(void *p, uint16_t ext);
/* 27 MHz ticks and the base-and-extension form. */
pcr pcr_to_pcr_t(uint64_t ticks);
uint64_t pcr_t_to_pcr(pcr value);

/* One program clock on an output: the PCRs of one input's PCR PID. The
 * output stamps each of them, and PCRs of its own, with the input's clock
 * (packet/input_clock.h) at the time of the slot it takes; the window keeps
 * what that needs between them. */
typedef struct pcr_window_info {
    int pcr_pid;
    int input_id;
    int pcr_count; /* PCRs of the input stamped */
    /* The epoch of the PID's clock the last PCR was stamped in, and of the
     * input's time line then (0: none yet; packet/input_clocks.h): the
     * first PCR of another one carries the discontinuity indicator, as
     * does the first after the output started again (flag_next). */
    uint32_t epoch;
    uint32_t line_epoch;
    uint8_t flag_next;
    /* The last PCR received and the one written (ticks), for the trace. */
    double prev_actual, prev_calc;
    /* The stream on the output, kept by the send path: the output's packet
     * count at the last PCR it sent of this stream (the input's or its own)
     * and at the input's last PCR, the stream's PID on the output, and
     * whether the output may place PCRs of its own (an input's PCR went
     * out since the window was made). */
    uint32_t out_pcr_at, in_pcr_at;
    uint16_t out_pid;
    uint8_t own_pcrs;
    /* When the input's last PCR of this stream arrived (card time, ns):
     * the output's own PCRs go on while it waits for its slot, and stop
     * once its PCRs stopped coming. */
    int64_t heard_ns;
} pcr_window_info;

typedef struct pcr_window_infos {
    pcr_window_info *pcr_window[PCR_WINDOWS_MAX];
    int count;
    int full_logged; /* a 65th stream was reported */
} pcr_window_infos;

pcr_window_info *pcr_window_ctor(int input_id, int pcr_pid);
void pcr_window_dtor(pcr_window_info *w);
int pcr_window_get_input_id(const pcr_window_info *w);
int pcr_window_get_pcr_pid(const pcr_window_info *w);
int pcr_window_get_pcr_count(const pcr_window_info *w);

pcr_window_infos *pcr_windows_ctor(void);
void pcr_windows_dtor(pcr_window_infos *s);
/* A window for (input, PCR PID) unless it exists or the set is full: 0, or
 * -1 when refused for room (logged once per set). */
int pcr_windows_add(pcr_window_infos *s, int input_id, int pcr_pid);
int pcr_windows_get_count(const pcr_window_infos *s);
pcr_window_info *pcr_windows_get(const pcr_window_infos *s, int index);
/* The window of (input, PCR PID), or null. */
pcr_window_info *pcr_windows_find(const pcr_window_infos *s, int input_id, int pcr_pid);
/* The next PCR of every window that has sent one carries the discontinuity
 * indicator: the output starts again after a pause, its positions no
 * longer the time that went. */
void pcr_windows_flag_next(pcr_window_infos *s);

#ifdef __cplusplus
}
#endif

#endif
