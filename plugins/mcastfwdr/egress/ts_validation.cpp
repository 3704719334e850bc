// Continuity check of sent packets.
#include "egress/ts_validation.h"
#include "packet/continuity.h"
#include "base/status_queue.h"

#include <cstdio>
#include <new>

extern "C" {

// Checks the continuity counters of transport packets against the last one held per PID, counting
// and logging mismatches. A buffer is cut into 188-byte packets for the single-packet check;
// restarting a PID restores its state from construction.
ts_validation *ts_validation_ctor(int is_output, int id, uint32_t log_limit)
{
    auto *v = new (std::nothrow) ts_validation;
    if (!v)
        return nullptr;
    for (int &c : v->cc)
        c = -1;
    for (int &d : v->dup_seen)
        d = 0;
    std::snprintf(v->stream_name, sizeof v->stream_name, "%s %d", is_output ? "Output" : "Input", id);
    v->cc_error_counter = 0;
    v->cc_error_log_limit = log_limit;
    v->failed_brake = kd_log_brake{};
    return v;
}

void ts_validation_dtor(ts_validation *v) { delete v; }

int ts_pkt_check_cc(ts_validation *v, const uint8_t *pkt)
{
    const unsigned pid = unsigned(pkt[1] & 0x1F) << 8 | pkt[2];
    // The arrays end at index 8190, so PID 8191 must leave before it is used as one.
    if (pid >= 8191 || pid == 0x12)
        return 0;
    // Read first: mcf_cc_ok gets a pointer to this slot, and the log needs the old counter.
    const int prev = v->cc[pid];
    if (mcf_cc_ok(&v->cc[pid], &v->dup_seen[pid], pkt))
        return 0;
    mcf_post_log_braked(&v->failed_brake, SQ_LOG_ERROR, "ts pkt validation cc failed!");
    // Counting goes on past the limit; only this detailed line stops until a reset.
    if (v->cc_error_counter++ < v->cc_error_log_limit) {
        // Only payload advances the counter, modulo 16: after 15, expect 0 with payload, 15
        // without.
        const unsigned expected = (pkt[3] & 0x10) ? (unsigned(prev) + 1) & 15 : unsigned(prev);
        mcf_post_log(SQ_LOG_WARN, "%s: expected cc %2u but found %2u for pid %4u", v->stream_name, expected,
                     unsigned(pkt[3] & 15), pid);
    }
    return -1;
}

int ts_validation_check_cc(ts_validation *v, const uint8_t *buf, size_t len)
{
    if (len % 188) {
        mcf_post_log(SQ_LOG_WARN, "buflen not a multiple of 188! buflen: %d, stream: '%s'", int(len), v->stream_name);
        return -1;
    }
    // Results are dropped here, so failed packets still give 0 and show only in the counter and
    // log.
    for (size_t off = 0; off < len; off += 188)
        ts_pkt_check_cc(v, buf + off);
    return 0;
}

void ts_validation_restart_pid(ts_validation *v, unsigned pid)
{
    if (pid < 8191) {
        v->cc[pid] = -1;
        v->dup_seen[pid] = 0;
    }
}

uint32_t ts_validation_get_error_counter(const ts_validation *v) { return v->cc_error_counter; }
void ts_validation_reset_error_counter(ts_validation *v) { v->cc_error_counter = 0; }

} // extern "C"
