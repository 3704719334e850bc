/* PCR access (ISO/IEC 13818-1 2.4.3.5 program_clock_reference) and the PCR
 * windows of an output: per (input, PCR PID), the previous PCR as received
 * and as written, and the packets the input delivered and the output
 * emitted since. An output holds up to 64 windows; a further PCR stream
 * gets none (its PCRs pass unchanged).
 *
 * Used by the multiplexer while it routes; rates change under the control
 * write lock, which excludes routing. */
#ifndef MCF_PCR_WINDOW_H
#define MCF_PCR_WINDOW_H

#include <stdint.h>

#include "base/mcf_utils.h"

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

typedef struct pcr_span {
    uint32_t curr;
    uint32_t prev;
} pcr_span;

typedef struct pcr_prev {
    double actual; /* the last PCR received, in ticks */
    double calc;   /* the last PCR written */
} pcr_prev;

typedef struct pcr_window_info {
    int pcr_pid;
    pcr_span total_pkts_rx;
    pcr_span total_pkts_tx;
    pcr_prev pcr_prev;
    int ignore_first_few; /* PCRs still taken as they come: the first only */
    mcastfwdr_tmr *tmr;   /* owned: input and output rate */
    int input_id;
    int pcr_count;
    uint32_t *rx_counter; /* the packets its input delivered to the output (shared per input) */
    uint32_t own_counter; /* the counter of a window outside a set */
    /* The input's clock since the last reference: packets and ticks of the
     * PCR intervals that agree with it (pcr_window_measure_rate). */
    double rate_pkts, rate_ticks;
    double lead_ref; /* the output's fill lead at the last reference (mcastfwdr_fill_get_lead) */
    /* The output's packets since the last PCR that went at an earlier rate
     * of the output, counted as packets of its rate now (a rate changed in
     * place: pcr_window_adjust_tx_bps). */
    double tx_carried;
    /* Where the drift beyond its allowance began (the input's PCR then), -1
     * while within it. */
    double drift_since;
    /* The stream on the output, kept by the send path: the output's packet
     * count at the last PCR it sent of this stream (the input's or its own)
     * and at the input's last PCR, the stream's PID on the output, and
     * whether the output may place PCRs of its own (a PCR of the input has
     * set the reference since the window was made or its rates changed). */
    uint32_t out_pcr_at, in_pcr_at;
    uint16_t out_pid;
    uint8_t own_pcrs;
    /* The restamping's: the input's ticks per packet over the interval
     * that broke with its rate (a new reference), which the next interval
     * may confirm as the input's new rate, 0 none; whether the input rate
     * the window counts changed in place (the next PCR is a reference
     * unless it keeps its drift allowance); the receive time and
     * continuity errors of the input at the last PCR. */
    double step_tpp;
    uint8_t recheck;
    int64_t rx_ns;
    uint32_t cc_errors;
    /* An interval short of packets for its time whose loss the input's
     * counters have not shown yet: restamped at its position, the next
     * PCR decides (their count before it, and its ticks per packet). */
    uint8_t suspect;
    uint32_t suspect_cc;
    double suspect_tpp;
} pcr_window_info;

typedef struct pcr_window_infos {
    pcr_window_info *pcr_window[PCR_WINDOWS_MAX];
    int count;
    int full_logged;                                /* a 65th stream was reported */
    uint32_t rx_by_input[PCR_WINDOWS_MAX_INPUT_ID]; /* packets per input id, counted once per packet */
} pcr_window_infos;

pcr_window_info *pcr_window_ctor(int input_id, int bps_in, int bps_out, int pcr_pid);
void pcr_window_dtor(pcr_window_info *w);
void pcr_window_save_pcr(pcr_window_info *w, double actual, double calc);
void pcr_window_save_pkts(pcr_window_info *w, uint32_t rx_total, uint32_t tx_total);
void pcr_window_reset_pkts(pcr_window_info *w);
uint32_t pcr_window_get_pkts_rx(const pcr_window_info *w);
uint32_t pcr_window_get_pkts_tx(const pcr_window_info *w);
uint32_t pcr_window_get_total_pkts_rx(const pcr_window_info *w);
void pcr_window_inc_total_pkts_rx(pcr_window_info *w);
int pcr_window_ignore_first_few(pcr_window_info *w);
/* Ticks of the input's clock one packet of the input takes, as measured
 * since the last reference; 0 before the first interval. */
double pcr_window_ticks_per_pkt(const pcr_window_info *w);
/* One more interval of the input (packets, ticks) into that measure. */
void pcr_window_measure_rate(pcr_window_info *w, double pkts, double ticks);
/* A reference: the measure starts again, and the output's fill lead now is
 * where its drift is counted from. */
void pcr_window_restart(pcr_window_info *w, double lead);
void pcr_window_reset_io_bps(pcr_window_info *w, int bps_in, int bps_out);
/* The output's rate changes in place at its packet count tx_now, with the
 * output's fill lead `lead`: the packets sent since the last PCR count on
 * at the new rate as the time they took at the old one, and so does the
 * lead the drift is measured from, so that the PCRs keep to their
 * positions across the change. */
void pcr_window_adjust_tx_bps(pcr_window_info *w, int bps_out, uint32_t tx_now, double lead);
/* The input rate the window counts becomes bps_in in place (the input's
 * own rate found, where its configured one was counted), at the output's
 * packet count tx_now and lead `lead`: the PCRs go on from their
 * positions; the next one is checked against the input's clock at once. */
void pcr_window_take_bps_in(pcr_window_info *w, int bps_in, uint32_t tx_now, double lead);
/* The output's packets since the last PCR, in packets of its rate now. */
double pcr_window_get_pkts_tx_now(const pcr_window_info *w);
int pcr_window_get_input_id(const pcr_window_info *w);
int pcr_window_get_pcr_pid(const pcr_window_info *w);
double pcr_window_get_pcr_prev_actual(const pcr_window_info *w);
double pcr_window_get_pcr_prev_calc(const pcr_window_info *w);
mcastfwdr_tmr *pcr_window_get_tmr(const pcr_window_info *w);
int pcr_window_get_pcr_count(const pcr_window_info *w);

pcr_window_infos *pcr_windows_ctor(void);
void pcr_windows_dtor(pcr_window_infos *s);
int pcr_windows_add_rates(pcr_window_infos *s, int input_id, int bps_in, int bps_out, int pcr_pid);
int pcr_windows_get_count(const pcr_window_infos *s);
pcr_window_info *pcr_windows_get(const pcr_window_infos *s, int index);
/* The window of (input, PCR PID), or null. */
pcr_window_info *pcr_windows_find(const pcr_window_infos *s, int input_id, int pcr_pid);
/* One packet of this input reached the output: constant time. */
void pcr_windows_inc_total_pkts_rx(pcr_window_infos *s, int input_id);
void pcr_windows_update_bps_rx(pcr_window_infos *s, int input_id, int bps_in, int bps_out);
void pcr_windows_adjust_bps_tx(pcr_window_infos *s, int bps_out, uint32_t tx_now, double lead);
/* pcr_window_take_bps_in on every window of the input; lead_added: lead
 * the output takes on at the same time that is none of these windows'
 * drift (it stands for its other inputs' time). */
void pcr_windows_take_bps_in(pcr_window_infos *s, int input_id, int bps_in, uint32_t tx_now, double lead,
                             double lead_added);

#ifdef __cplusplus
}
#endif

#endif
