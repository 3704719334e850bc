/* The fill engine of one output: null packets after the packets it sends
 * so that the output reaches its rate on average, and, when the inputs are
 * faster than the output, a share of the inputs' own null packets dropped.
 * One thread at a time (the multiplexer); replaced, not changed, when a
 * rate changes. */
#ifndef MCF_FILL_H
#define MCF_FILL_H

#include <stdint.h>

#include "base/mcf_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mcastfwdr_fill {
    mcastfwdr_tmr *tmr;      /* owned */
    double pkts_fract_accum; /* fractions of null packets owed */
    /* Packets the output sent beyond its share of its inputs' packets
     * (below its inputs' rate the share to drop accrues here with every
     * packet), paid back with the inputs' null packets and with the null
     * packets it would add; negative when it is behind. */
    double pkts_to_skip_accum;
    double PKTS_WHOLE;
    double PKTS_FRACT;
    double PKTS_TO_SKIP;
    int CAN_SEND_EVERY_PACKET;
    double LEAD_CAP; /* packets: 100 ms at the output's rate (mcastfwdr_fill_over_cap) */
    /* Of the lead, packets that stand for time the output had filled
     * already (a late input's held-up packets, mcastfwdr_fill_add_held):
     * paid back first, and no sign of more than the rate. */
    double held;
    /* All the lead taken on or given up without a packet sent or held
     * back (mcastfwdr_fill_add_held): the output's clock leaves it out of
     * what the output produced. Carried to a new engine. */
    double credited;
} mcastfwdr_fill;

mcastfwdr_fill *mcastfwdr_fill_ctor(uint32_t output_id, int bps_in, int bps_out);
void mcastfwdr_fill_dtor(mcastfwdr_fill *f);
/* 1 when a packet of this PID may be sent, 0 when it is dropped. */
int mcastfwdr_fill_can_send_packet(mcastfwdr_fill *f, int pid);
/* Null packets to add after the packet just sent (ask only while mbps_fill > 0). */
int mcastfwdr_fill_get_num_packets(mcastfwdr_fill *f);
/* The one null packet every output inserts (PID 8191, counter 0). */
const uint8_t *mcastfwdr_fill_get_packet(void);
double mcastfwdr_fill_get_mbps_fill(const mcastfwdr_fill *f);
/* How many packets the output stands ahead of its rate: after n packets of
 * its inputs it has sent n x out/in + lead. Below its inputs' rate the
 * output sends every packet it routes and pays the share it owes only with
 * the inputs' null packets, so a run of routed packets puts it ahead (by
 * half a packet for each at half the rate) until nulls come; above it, the
 * fraction of a null packet not sent yet puts it behind. A packet the
 * output places beyond its share (a PCR or table packet that found no free
 * slot) puts it ahead by one, paid back the same way; a routed packet it
 * drops for room takes one off. The PCR restamping counts the lead as the
 * output's buffering, not as drift. Carried on when the engine is
 * replaced, so that it only ever moves by the packets sent. */
double mcastfwdr_fill_get_lead(const mcastfwdr_fill *f);
/* The same for a present engine, inline for the send path: what it owes,
 * less the fraction of a null packet it is due (which accrues only while it
 * adds null packets). */
static inline double mcastfwdr_fill_lead(const mcastfwdr_fill *f)
{
    return f->pkts_to_skip_accum - f->pkts_fract_accum;
}
/* The new engine of an output takes on the lead of the one it replaces,
 * and pays it back as its own. */
void mcastfwdr_fill_carry_lead(mcastfwdr_fill *to, const mcastfwdr_fill *from);
/* n packets sent beyond the share (a placed PCR or table packet: 1), or
 * held back from it (a routed packet dropped for room: -1). */
void mcastfwdr_fill_add_lead(mcastfwdr_fill *f, double n);
/* n packets of lead that stand for time already filled: the output sent
 * them beyond its share, but not beyond its rate (an input held up, its
 * time filled with null packets, then delivering what it held). Paid back
 * as any lead, and never taken for more than the rate. A negative n gives
 * lead up (the output is behind its time by -n packets). */
void mcastfwdr_fill_add_held(mcastfwdr_fill *f, double n);
/* The lead as the output's clock counts it: what packets sent ahead of
 * the share and held back paying it made (packet/output_clock.h). */
static inline double mcastfwdr_fill_sent_lead(const mcastfwdr_fill *f) { return mcastfwdr_fill_lead(f) - f->credited; }
/* The lead beyond what is held: how far the output's inputs carry more
 * than its rate. */
static inline double mcastfwdr_fill_over_lead(const mcastfwdr_fill *f) { return mcastfwdr_fill_lead(f) - f->held; }
/* 1 when the output stands ahead of its rate by `times` its cap or more
 * (100 ms of the output), held lead aside: what it routes beyond that
 * does not fit its rate. */
static inline int mcastfwdr_fill_over_cap(const mcastfwdr_fill *f, double times)
{
    return mcastfwdr_fill_over_lead(f) >= f->LEAD_CAP * times;
}
mcastfwdr_tmr *mcastfwdr_fill_get_tmr(const mcastfwdr_fill *f);
double mcastfwdr_fill_test_get_PKTS_WHOLE(const mcastfwdr_fill *f);
double mcastfwdr_fill_test_get_PKTS_FRACT(const mcastfwdr_fill *f);

#ifdef __cplusplus
}
#endif

#endif
