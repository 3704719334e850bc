// The input manager record's accessors, which the packet path calls
// without the managers' functions above it: the id, counters, type, rate
// and the RTP state of an input's datagrams.
#include "ingress/manager_input.h"

#include <atomic>

extern "C" {

int manager_input_get_id(const manager_input *mi) { return mi->id; }
uint32_t manager_input_add_cc_error(manager_input *mi)
{
    ++mi->cc_errors_seen;
    // Where its time base changed unannounced, its PCRs say so soon after.
    mi->clocks.note_break(mi->pkt_pos, mi->rx_ns);
    return mi->cc_errors_counter.fetch_add(1, std::memory_order_relaxed) + 1;
}
uint32_t manager_input_get_cc_errors(const manager_input *mi)
{
    return mi->cc_errors_counter.load(std::memory_order_relaxed);
}
ingress_type manager_input_get_type(const manager_input *mi) { return mi->type; }
int manager_input_get_bps(const manager_input *mi) { return mi->configured_bps; }
int manager_input_get_rate_bps(const manager_input *mi) { return mi->rate_bps; }
void manager_input_set_rtp(manager_input *mi, bool is_rtp) { mi->is_rtp.store(is_rtp, std::memory_order_relaxed); }
mcastfwdr_rtp_hdr *manager_input_get_rtp_state(manager_input *mi) { return &mi->rtp; }

uint8_t *rtp_hdr_skip(manager_input *input, uint8_t *buf, int len, int *new_len)
{
    int is_rtp = 0;
    if (!input || manager_input_get_type(input) != INGRTYPE_NET) {
        if (input)
            manager_input_set_rtp(input, false);
        *new_len = len;
        return buf;
    }
    uint8_t *out = rtp_hdr_skip_state(manager_input_get_rtp_state(input), buf, len, new_len, &is_rtp);
    manager_input_set_rtp(input, is_rtp != 0);
    return out;
}

} // extern "C"
