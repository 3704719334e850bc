/* An output's record of its rates: the configured rates of the inputs it
 * counts while they stream (an output none of whose inputs streams sends
 * nothing), its own, and the null packet every output fills its free slots
 * with. The output's slots are paced by the card's clock (packet/out_queue.h),
 * not by these rates: the shares they give (null packets a packet, inputs'
 * null packets to skip) are kept for the debug line and its tests. One
 * thread at a time (the multiplexer); replaced, not changed, when a rate
 * changes. */
#ifndef MCF_FILL_H
#define MCF_FILL_H

#include <stdint.h>

#include "base/mcf_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mcastfwdr_fill {
    mcastfwdr_tmr *tmr; /* owned */
    double pkts_fract_accum;
    double pkts_to_skip_accum;
    double PKTS_WHOLE;
    double PKTS_FRACT;
    double PKTS_TO_SKIP;
    int CAN_SEND_EVERY_PACKET;
} mcastfwdr_fill;

mcastfwdr_fill *mcastfwdr_fill_ctor(uint32_t output_id, int bps_in, int bps_out);
void mcastfwdr_fill_dtor(mcastfwdr_fill *f);
/* The one null packet every output inserts (PID 8191, counter 0). */
const uint8_t *mcastfwdr_fill_get_packet(void);
double mcastfwdr_fill_get_mbps_fill(const mcastfwdr_fill *f);
mcastfwdr_tmr *mcastfwdr_fill_get_tmr(const mcastfwdr_fill *f);
double mcastfwdr_fill_test_get_PKTS_WHOLE(const mcastfwdr_fill *f);
double mcastfwdr_fill_test_get_PKTS_FRACT(const mcastfwdr_fill *f);

#ifdef __cplusplus
}
#endif

#endif
