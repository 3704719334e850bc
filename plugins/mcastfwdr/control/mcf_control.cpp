// Control checks the configuration setters call before a change is
// applied: endpoint uniqueness, SRT address correction, the bridge limit,
// per-record alarms, and the manager changes around one input.
#include "base/mcf_utils.h"
#include "outputs/manager_output.h"
#include "base/mcf_state.h"
#include "base/status_queue.h"
#include "inputs/manager_inputs.h"

#include <kerrow/alarm.h>

#include <cstdio>
#include <cstring>

namespace {

// One endpoint's address text and port, when its IP fields are complete.
struct endpoint {
    // Points at the text it was given and copies nothing, so an endpoint must not outlive the
    // record behind it.
    const char *node;
    int port;
    // Compares the texts character by character and resolves nothing, so a host name and its
    // numeric address count as different.
    bool same(const endpoint &o) const { return port == o.port && std::strcmp(node, o.node) == 0; }
};

// A port of -1 means unset; port 0 counts as set.
bool complete(const char *node, int port) { return std::strcmp(node, MCF_ADDR_UNSET) != 0 && port != -1; }

// Two receivers on one port coexist only when both are multicast, or both
// are not, and their addresses differ.
bool receivers_conflict(const endpoint &a, const endpoint &b)
{
    if (a.port != b.port)
        return false;
    const bool ma = mcastfwdr_ip_addr_is_multicast(a.node), mb = mcastfwdr_ip_addr_is_multicast(b.node);
    return ma != mb || std::strcmp(a.node, b.node) == 0;
}

// A receiving endpoint (Net input or KLV source) against every other
// receiver and every output destination; `self` is skipped.
bool receiver_is_unique(const endpoint &e, const void *self)
{
    // `self` is untyped because it may be an input or a KLV source. It is compared by address,
    // which keeps a record already in the list from conflicting with itself.
    for (const cfg_rx &rx : mcf::records<cfg_rx>(mcf_cfg.rules_rx))
        if (&rx != self && rx.ingress_type == INGRTYPE_NET && !cfg_rx_ip_fields_incomplete(&rx) &&
            receivers_conflict(e, {rx.ingress_node, rx.ingress_port}))
            return false;
    for (const cfg_rx_klv &k : mcf::records<cfg_rx_klv>(mcf_cfg.rules_rx_klv))
        if (&k != self && !cfg_rx_klv_ip_fields_incomplete(&k) && receivers_conflict(e, {k.node, k.port}))
            return false;
    for (const cfg_tx &tx : mcf::records<cfg_tx>(mcf_cfg.rules_tx)) {
        if (complete(tx.dest_node, tx.dest_port) && e.same({tx.dest_node, tx.dest_port}))
            return false;
        if (complete(tx.redundant_node, tx.redundant_port) && e.same({tx.redundant_node, tx.redundant_port}))
            return false;
    }
    return true;
}

// An output's main (redundant false) or second destination.
bool sender_is_unique(const cfg_tx *self, bool redundant)
{
    // `e` itself is not tested for completeness. Compared with a complete destination, an unset
    // address or port cannot match, so it yields no clash there.
    const endpoint e =
        redundant ? endpoint{self->redundant_node, self->redundant_port} : endpoint{self->dest_node, self->dest_port};
    const endpoint other =
        redundant ? endpoint{self->dest_node, self->dest_port} : endpoint{self->redundant_node, self->redundant_port};
    // The two paths of one output must differ from each other as well. This needs its own test
    // because the loop over the outputs skips `self`.
    if (complete(other.node, other.port) && e.same(other))
        return false;
    for (const cfg_rx &rx : mcf::records<cfg_rx>(mcf_cfg.rules_rx))
        if (rx.ingress_type == INGRTYPE_NET && !cfg_rx_ip_fields_incomplete(&rx) &&
            e.same({rx.ingress_node, rx.ingress_port}))
            return false;
    for (const cfg_rx_klv &k : mcf::records<cfg_rx_klv>(mcf_cfg.rules_rx_klv))
        if (!cfg_rx_klv_ip_fields_incomplete(&k) && e.same({k.node, k.port}))
            return false;
    for (const cfg_tx &tx : mcf::records<cfg_tx>(mcf_cfg.rules_tx)) {
        if (&tx == self)
            continue;
        // Like is compared with like: a main destination with the other outputs' main ones, a
        // second destination with their second ones.
        const endpoint t =
            redundant ? endpoint{tx.redundant_node, tx.redundant_port} : endpoint{tx.dest_node, tx.dest_port};
        if (complete(t.node, t.port) && e.same(t))
            return false;
    }
    return true;
}

// Checks `addr` against the SRT mode and overwrites `node` only when it does not fit. Returns 1
// after such a replacement and 0 when nothing was written; an accepted `addr` is not stored here.
// Taking the array by reference gives the size N for the bounded write.
template <size_t N>
int correct_srt_address(char (&node)[N], const char *addr, srt_connect mode, const char *what, int id)
{
    if (!addr)
        return 0;
    if (mode == SRT_LISTENER) {
        if (std::strcmp(addr, "0.0.0.0") == 0)
            return 0;
        std::snprintf(node, N, "%s", "0.0.0.0");
        return 1;
    }
    if (!mcastfwdr_ip_addr_is_multicast(addr) && std::strcmp(addr, "0.0.0.0") != 0)
        return 0;
    // Logged before the write, since `addr` may be the very field that `node` refers to and would
    // then already show the new text. The wording depends on `what` being exactly "SRT Input", as
    // the input's caller passes it.
    MCF_POST_LOG_OUTSIDE(SQ_LOG_DEBUG, "%s %d %s address: %s forcing to %s", what, id,
                         std::strcmp(what, "SRT Input") == 0 ? "is mcast or 0" : "is multicast or 0", addr,
                         MCF_ADDR_UNSET);
    std::snprintf(node, N, "%s", MCF_ADDR_UNSET);
    return 1;
}

// Registers the alarm "label: base" with the description found under `base`. A base text missing
// from the table gives -1 and registers nothing, so a new alarm needs an entry here too.
int register_joined(const char *label, const char *base)
{
    struct alarm_text {
        const char *label, *description;
    };
    static const alarm_text texts[] = {
        {"Service data exceeds TMR",
         "Triggered when output TMR is less than the aggregate rate of service data received from multiplexed "
         "sources. Cleared when TMR is set higher, the number of sources is reduced, or source rates are reduced."},
        {"PCR Lost Lock",
         "Triggered when the PCR received from multiplexed sources is discontinuous or inaccurate. Cleared when "
         "subsequent PCRs are restored. Possible causes are inaccurate input TMR or input service data loss."},
        {"CC Errors",
         "Triggered when CC errors occur on streams flowing through an interface. Cleared when no further CC errors "
         "are found. Data loss may come from origination or from inaccurate data rates."},
        {"SRT Fail",
         "Triggered when normal SRT operations fail unexpectedly. Cleared when transmit is toggled or any other IP "
         "option is changed.  This will reset and restart the output."},
    };
    // Holds 63 characters. The longest base text, "Service data exceeds TMR", takes 24 and the
    // separator 2, which leaves 37 for the label before the end of the name is cut.
    char joined[64];
    std::snprintf(joined, sizeof joined, "%s: %s", label, base);
    for (const alarm_text &t : texts)
        if (std::strcmp(t.label, base) == 0)
            return kd_alarm_register(joined, t.description);
    return -1;
}

} // namespace

extern "C" {

// True up to and including a count of 9, false from 10 on.
bool mcastfwdr_is_in_startup_delay(void) { return startup_time_current <= 9; }

int mcf_rx_net_ip_port_pair_is_unique(const cfg_rx *rx)
{
    return receiver_is_unique({rx->ingress_node, rx->ingress_port}, rx) ? 1 : 0;
}

int mcf_rx_klv_net_ip_port_pair_is_unique(const cfg_rx_klv *klv)
{
    return receiver_is_unique({klv->node, klv->port}, klv) ? 1 : 0;
}

int mcf_tx_ip_port_pair_is_unique(const cfg_tx *tx) { return sender_is_unique(tx, false) ? 1 : 0; }
int mcf_tx_redundant_ip_port_pair_is_unique(const cfg_tx *tx) { return sender_is_unique(tx, true) ? 1 : 0; }

int mcf_rx_net_bridge_is_at_limit_in_rx(const cfg_rx *rx)
{
    int bridged = 0;
    // The input being asked about is left out, so one that is already bridged does not use up its
    // own place. The limit is reached when MCF_BRIDGE_LIMIT others are bridged.
    for (const cfg_rx &r : mcf::records<cfg_rx>(mcf_cfg.rules_rx))
        bridged += &r != rx && r.ingress_type == INGRTYPE_NET && r.ingress_is_bridged;
    return bridged >= MCF_BRIDGE_LIMIT ? 1 : 0;
}

int mcf_rx_validate_and_udpate_srt_ip_addr(cfg_rx *rx, const char *addr)
{
    // With SRT off any address is left as it is, multicast included. A result of 1 means that the
    // address text was replaced; the port and the socket address are not touched.
    if (!rx || !rx->srt_ingress_enabled)
        return 0;
    return correct_srt_address(rx->ingress_node, addr, rx->srt_connect, "SRT Input", rx->ingress_id);
}

int mcf_tx_validate_and_udpate_srt_ip_addr(cfg_tx *tx, const char *addr)
{
    if (!tx || tx->dest_protocol != PROTOCOL_SRT)
        return 0;
    // Covers the main destination only; the second path's address is not looked at.
    return correct_srt_address(tx->dest_node, addr, tx->srt_connect, "SRT Output", tx->dest_id);
}

int mcf_rx_register_alarms(const cfg_rx *rx)
{
    // The results are OR-ed, so a failure does not stop the later registrations, and the total is
    // 0 only if each of them returned 0.
    int rc = 0;
    for (const char *base : {"PCR Lost Lock", "CC Errors", "SRT Fail"})
        rc |= register_joined(rx->ingress_ui_label, base);
    return rc;
}

int mcf_tx_register_alarms(const cfg_tx *tx)
{
    int rc = 0;
    for (const char *base : {"Service data exceeds TMR", "CC Errors", "SRT Fail"})
        rc |= register_joined(tx->dest_ui_label, base);
    return rc;
}

int mcastfwdr_delete_input_and_outputs_using_it(cfg_rx *rx)
{
    // Virtual inputs are refused, so callers have to filter them out. The 0 returned then looks
    // the same as a sum of 0 from the two deletions; only the log tells them apart.
    if (!rx || rx->ingress_type == INGRTYPE_VIRT) {
        mcf_post_log(SQ_LOG_ERROR, "Invalid use of function: %s", __func__);
        return 0;
    }
    return manager_inputs_delete(rx->ingress_id) + manager_outputs_delete_using_input(rx->ingress_id);
}

int mcastfwdr_update_input_bps_and_outputs_using_it(cfg_rx *rx, int32_t prev_bps)
{
    if (!rx || rx->ingress_type == INGRTYPE_VIRT) {
        mcf_post_log(SQ_LOG_ERROR, "Invalid use of function: %s", __func__);
        return -1;
    }
    // A routable input's rate reaches the outputs only while its manager
    // streams (the record's copy of that flag lags a second behind); a
    // silent one hands the new rate over when its data comes back. What
    // the outputs count is the manager's rate (its own where its PCRs hold
    // another than the configured one).
    int rate_before = prev_bps;
    // The record must already hold the new rate, with the old one in `prev_bps`. `rate_before`
    // goes in by address so that the manager can put the rate it really used in its place.
    const bool streaming = manager_input_set_bps(rx->ingress_id, rx->ingress_bps, &rate_before);
    // An input that is not routable takes the else branch whether it streams or not.
    if (rx->ingress_is_routable && !streaming)
        mcf_post_log(SQ_LOG_INFO, "Input %d rate change. Outputs pending update until input streaming.",
                     rx->ingress_id);
    else
        manager_outputs_update_input_rate(rx, rate_before);
    // Posted even when the outputs' update was put off above.
    if (rx->ingress_is_routable)
        mcf_post_routable_input_bps_changed_event(rx->ingress_id);
    return 0;
}

int manager_inputs_disable_on_intf(const char *ifname)
{
    int n = 0;
    // Virtual inputs are skipped before the call, which would otherwise log an error for them.
    // `ifname` goes straight to strcmp and must not be null.
    for (cfg_rx &rx : mcf::records<cfg_rx>(mcf_cfg.rules_rx))
        if (rx.ingress_type != INGRTYPE_VIRT && std::strcmp(rx.ingress_intf, ifname) == 0)
            n += mcastfwdr_delete_input_and_outputs_using_it(&rx);
    return n;
}

} // extern "C"
