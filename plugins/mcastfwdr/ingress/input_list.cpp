// The input managers' list with the lookups and monitors the data threads
// run (see input_list.h).
#include "ingress/input_list.h"
#include "ingress/rx_clock.h"
#include "base/mcf_state.h"
#include "base/status_queue.h"
#include "cfg/mcf_list.h"
#include "cfg/mcf_lists.h"
#include "tables/input_tables.h"

#include <kerrow/alarm.h>
#include <kerrow/dataset.h>
#include <kerrow/pipe.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

mcf_list *g_list = nullptr;           // of manager_input; loop thread, write lock for changes
manager_inputs_listener g_listener{}; // the output managers'; loop thread, write lock
manager_input *g_virtual = nullptr;   // the virtual input's manager; write lock for changes

auto managers() { return mcf::records<manager_input>(g_list); }

bool is_net(const manager_input &m) { return m.type == INGRTYPE_NET; }

bool srt_on(const manager_input &m) { return is_net(m) && m.srt_ingress_enabled; }

bool srt_connected(const manager_input &m)
{
    return srt_on(m) && m.srt.flags.connected_to_remote.load(std::memory_order_acquire) &&
           m.srt.sock.load(std::memory_order_acquire) > 0;
}

} // namespace

extern "C" {

void manager_inputs_set_listener(const manager_inputs_listener *l) { g_listener = l ? *l : manager_inputs_listener{}; }

manager_input *manager_inputs_find_by_id(int id)
{
    for (manager_input &m : managers())
        if (m.id == id)
            return &m;
    return nullptr;
}

manager_input *manager_inputs_find_by_port(int port)
{
    for (manager_input &m : managers())
        if (m.configured_port == port)
            return &m;
    return nullptr;
}

manager_input *manager_inputs_find_net_input_by_socket(int sock)
{
    if (sock <= 0)
        return nullptr;
    for (manager_input &m : managers())
        if (is_net(m) && m.socket_id == sock)
            return &m;
    return nullptr;
}

manager_input *manager_inputs_find_net_input_by_node_socket(const char *node, int sock)
{
    for (manager_input &m : managers())
        if (is_net(m) && m.socket_id == sock && node && std::strcmp(m.configured_node, node) == 0)
            return &m;
    return nullptr;
}

unsigned manager_inputs_collect_net_input_socket_ids(kd_dataset *set)
{
    unsigned n = 0;
    for (const manager_input &m : managers())
        if (set && is_net(m) && m.socket_id > 0 && kd_dataset_insert(set, m.socket_id) == 0)
            ++n;
    return n;
}

manager_input *manager_inputs_find_net_input_by_srt_sock(int sock)
{
    if (sock <= 0)
        return nullptr;
    for (manager_input &m : managers())
        if (srt_on(m) && m.srt.sock.load(std::memory_order_acquire) == sock)
            return &m;
    return nullptr;
}

unsigned manager_inputs_collect_net_srt_input_sock_ids(kd_dataset *set)
{
    unsigned n = 0;
    for (const manager_input &m : managers())
        if (srt_connected(m)) {
            if (set)
                kd_dataset_insert(set, m.srt.sock.load(std::memory_order_acquire));
            ++n;
        }
    return n;
}

void manager_inputs_datapath_monitor_srt_connection(void)
{
    for (manager_input &m : managers())
        if (srt_on(m) &&
            !(m.srt.flags.connected_to_remote.load(std::memory_order_acquire) && srt_helper_is_connected(&m.srt)))
            srt_helper_connect(&m.srt);
}

// A caller is taken on the maintainer's next tick, not at its next
// connection pass: what it sends meanwhile waits in the library, whose
// latency holds back 120 ms of it (by default); the rest would reach the
// input at once, a burst ahead of its clock (up to 0.4 s at a pass's 500
// ms), which the input cuts as its sender's surplus.
void manager_inputs_datapath_accept_srt_callers(void)
{
    for (manager_input &m : managers())
        if (srt_on(m) && srt_helper_awaits_caller(&m.srt))
            srt_helper_connect(&m.srt);
}

void manager_inputs_datapath_get_srt_stats(void)
{
    for (manager_input &m : managers())
        if (srt_connected(m))
            srt_helper_bstats(&m.srt, false);
}

// A routable input's rate is in the outputs' records of rates exactly
// while it streams: added here on its first data, taken out when
// its stream is lost, and changed in place by the control side (under the
// write lock, which excludes both) only while it streams. The manager's
// configured rate is what was added, so the three always agree.
void manager_input_update_stream_status(manager_input *mi)
{
    int64_t at = mi->rx_ns;
    const bool stamped = at > 0;
    if (!stamped)
        at = mcf::monotonic_ns();
    // The latest receive time never goes back: a stamp placed early (taken
    // across a step of the wall clock) neither hides the datagrams after
    // it nor opens a silence before them. The multiplexer is the one writer.
    const int64_t prev = mi->last_rx_ns.load(std::memory_order_relaxed);
    if (at > prev)
        mi->last_rx_ns.store(at, std::memory_order_relaxed);
    // The sender fell silent for longer than the monitor's period between
    // two of its checks: as lost as if a check had seen it. Only by the
    // kernel's stamps: a datagram without one is timed when handled, which
    // a stalled multiplexer delays.
    if (stamped && prev > 0 && at - prev >= mcf::kStreamLossNs)
        mcf::lose_stream(*mi);
    mi->status_stream_detected.store(1, std::memory_order_relaxed);
    if (mi->streaming.exchange(true, std::memory_order_relaxed))
        return;
    mcf_post_log(SQ_LOG_INFO, "MCF: Input %u is now streaming.", unsigned(mi->id));
    if (mi->is_routable && mi->type != INGRTYPE_VIRT && g_listener.input_rate)
        g_listener.input_rate(mi->id, mi->rate_bps, 0);
}

int manager_input_take_rate(manager_input *mi, bool configured_changed)
{
    // The outputs count the configured rate (their pools are sized by it);
    // they send at their own rates whatever their inputs' are, and place
    // each packet by its source's clock. What the PCRs hold is told.
    const int before = mi->rate_bps;
    mi->rate_bps = mi->configured_bps;
    const int held = mcf::input_rate_in_use(mi->configured_bps, mi->rate.bps());
    if (held == mi->rate_told && !configured_changed)
        return before;
    if (held != mi->configured_bps)
        mcf_post_log_braked(&mi->rate_brake, SQ_LOG_WARN, "MCF: Input %d runs at %d bit/s, not at its configured %d",
                            mi->id, held, mi->configured_bps);
    else if (mi->rate_told != 0 && mi->rate_told != held)
        mcf_post_log_braked(&mi->rate_brake, SQ_LOG_INFO, "MCF: Input %d runs at its configured %d bit/s again", mi->id,
                            held);
    mi->rate_told = held;
    return before;
}

void manager_input_take_measured_rate(manager_input *mi) { manager_input_take_rate(mi, false); }

void manager_inputs_datapath_monitor_for_stream_loss(void)
{
    mcf::rx_progress p{};
    const int64_t now_ns = mcf::monotonic_ns();
    for (int src = 0; src <= INGRESS_SRC_NUM; ++src) {
        // The sweep before the pipe: whatever that sweep took is either in
        // the pipe still or handled by now (this is the pipe's reader).
        kd_pipe_t *pipe = src < INGRESS_SRC_NUM ? ingress_pipe[src] : nullptr;
        p.swept_ns[src] = pipe ? mcf::ingress_swept_ns(ingress_src_t(src)) : now_ns;
        p.pipe_empty[src] = !pipe || kd_pipe_level(pipe) == 0;
    }
    mcf::monitor_stream_loss(p);
}

unsigned manager_inputs_datapath_check_alarm_state(void)
{
    unsigned result = 0;
    // A flag changes only when the report was queued, so a full alarm queue
    // makes the next pass report again.
    auto report = [](manager_input &m, const char *name, alarm_state state) {
        char label[64];
        std::snprintf(label, sizeof label, "%s: %s", m.configured_label, name);
        return kd_alarm_detected_in_worker_thread(label, state) == 0;
    };
    for (manager_input &m : managers()) {
        if (m.pcr_discontinuity_occurred.exchange(0, std::memory_order_relaxed)) {
            if (!m.pcr_lost_lock_alarm_is_set) {
                mcf_post_log(SQ_LOG_WARN, "MCF: Input %u PCR lost lock alarm SET.", unsigned(m.id));
                if (report(m, mcf::kInputAlarmPcr, ALARM_ACTIVE))
                    m.pcr_lost_lock_alarm_is_set = 1;
            }
        } else if (m.pcr_lost_lock_alarm_is_set) {
            mcf_post_log(SQ_LOG_INFO, "MCF: Input %u PCR lost lock alarm CLEAR.", unsigned(m.id));
            if (report(m, mcf::kInputAlarmPcr, ALARM_INACTIVE))
                m.pcr_lost_lock_alarm_is_set = 0;
        }
        if (const uint32_t errors = m.cc_errors_counter.exchange(0, std::memory_order_relaxed)) {
            mcf_post_log(SQ_LOG_WARN, "MCF: Input %d total CC errors this interval: %u.", m.id, errors);
            if (!m.cc_errors_alarm_is_set) {
                mcf_post_log(SQ_LOG_WARN, "MCF: Input %u CC errors alarm SET.", unsigned(m.id));
                if (report(m, mcf::kInputAlarmCc, ALARM_ACTIVE))
                    m.cc_errors_alarm_is_set = 1;
            }
            result = 1;
        } else if (m.cc_errors_alarm_is_set) {
            mcf_post_log(SQ_LOG_INFO, "MCF: Input %u CC errors alarm CLEAR.", unsigned(m.id));
            if (report(m, mcf::kInputAlarmCc, ALARM_INACTIVE))
                m.cc_errors_alarm_is_set = 0;
            bool feeds_decoder = false;
            for (const cfg_tx &tx : mcf::records<cfg_tx>(mcf_cfg.rules_tx))
                for (const cfg_tx_input &svc : mcf::records<cfg_tx_input>(tx.dest_services))
                    feeds_decoder = feeds_decoder || (tx.egress_type == EGRTYPE_DEC && svc.input_id == m.id &&
                                                      g_listener.output_runs && g_listener.output_runs(tx.dest_id));
            if (feeds_decoder)
                result = 2;
        }
    }
    return result;
}

void manager_inputs_foreach(void (*fn)(manager_input *mi))
{
    for (manager_input &m : managers())
        fn(&m);
}

int virtual_input_get_ingress_id(void) { return g_virtual ? g_virtual->id : -1; }

manager_input *virtual_input_get_manager(void) { return g_virtual; }

int virtual_input_collect_raw_inputs_under_program(int pnu, kd_dataset *ids)
{
    if (!g_virtual || !g_virtual->tables) {
        mcf_post_log(SQ_LOG_ERROR, "Virtual input manager not constructed!");
        return 0;
    }
    const input_table_info *t = g_virtual->tables;
    int found = 1;
    for (int i = 0; i < t->num_programs; ++i) {
        const local_pmt &p = t->services[i].pmt;
        if (p.pnu != pnu)
            continue;
        found = 0;
        for (int j = 0; j < p.num_pmt_entries; ++j)
            kd_dataset_insert(ids, p.pmt_entries[j].ingress_id);
    }
    return found;
}

} // extern "C"

namespace mcf {

mcf_list *input_list() { return g_list; }

void set_input_list(mcf_list *l) { g_list = l; }

void set_virtual_input_manager(manager_input *mi) { g_virtual = mi; }

void collect_net_sockets(net_sockets &out)
{
    out.n = out.n_accept = 0;
    for (manager_input &m : managers()) {
        if (!is_net(m) || m.socket_id <= 0 || out.n_accept == net_sockets::kMax)
            continue;
        unsigned i = 0;
        while (i < out.n && out.sock[i].fd != m.socket_id)
            ++i;
        if (i == out.n) {
            if (out.n == net_sockets::kMax)
                continue;
            out.sock[out.n++] = {m.socket_id, m.socket_gen, out.n_accept, 0};
        }
        // Grouped by socket: insert after the socket's last one.
        unsigned at = 0;
        for (unsigned k = 0; k <= i; ++k)
            at += out.sock[k].count;
        for (unsigned k = out.n_accept; k > at; --k)
            out.accept[k] = out.accept[k - 1];
        out.accept[at] = {m.accept_addr, std::strcmp(m.configured_node, "0.0.0.0") != 0, &m};
        ++out.n_accept;
        ++out.sock[i].count;
        for (unsigned k = i + 1; k < out.n; ++k)
            ++out.sock[k].first;
    }
}

int manager_input_source(const manager_input &mi)
{
    switch (mi.type) {
    case INGRTYPE_NET: return mi.srt_ingress_enabled ? INGRESS_SRC_SRT : INGRESS_SRC_NET;
    case INGRTYPE_XSB: return INGRESS_SRC_XSB;
    case INGRTYPE_ASIIN: return INGRESS_SRC_ASI;
    default: return INGRESS_SRC_NUM;
    }
}

unsigned count_inputs_of(int src)
{
    unsigned n = 0;
    for (const manager_input &m : managers())
        n += manager_input_source(m) == src;
    return n;
}

void monitor_stream_loss(const rx_progress &p)
{
    constexpr int64_t kHandOverNs = 1000000;
    for (manager_input &m : managers()) {
        // The virtual input's programs are assembled, never received.
        if (m.type == INGRTYPE_VIRT || !m.streaming.load(std::memory_order_relaxed))
            continue;
        const int src = manager_input_source(m);
        const int64_t last = m.last_rx_ns.load(std::memory_order_relaxed);
        if (!p.pipe_empty[src] || p.swept_ns[src] - kHandOverNs - last < kStreamLossNs)
            continue;
        lose_stream(m);
    }
}

void lose_stream(manager_input &m)
{
    m.status_stream_detected.store(0, std::memory_order_relaxed);
    if (!m.streaming.exchange(false, std::memory_order_relaxed))
        return;
    mcf_post_log(SQ_LOG_WARN, "MCF: Input %u stream lost.", unsigned(m.id));
    if (m.is_routable && m.type != INGRTYPE_VIRT && g_listener.input_stream_lost)
        g_listener.input_stream_lost(&m);
}

unsigned collect_srt_sockets(int *out, unsigned max)
{
    unsigned n = 0;
    for (const manager_input &m : managers())
        if (n < max && srt_connected(m))
            out[n++] = m.srt.sock.load(std::memory_order_acquire);
    return n;
}

bool net_socket_is_current(int fd, uint32_t gen)
{
    for (const manager_input &m : managers())
        if (is_net(m) && m.socket_id == fd && m.socket_gen == gen)
            return true;
    return false;
}

} // namespace mcf
