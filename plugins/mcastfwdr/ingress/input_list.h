// The input managers' list, whose nodes never move: the lookups and
// monitors the data threads run under the read side of ctrl_data_lock, and
// what they tell the output managers. The input managers (inputs/) make
// the list and add and delete its managers from the input records on the
// loop thread with the lock held for writing.
#pragma once

#include "ingress/manager_input.h"

struct kd_dataset;
struct mcf_list;

extern "C" {

/* What the output managers, above the input managers, are told of the
 * inputs' streams: a routable input streams again (its rate, rate_bps,
 * counts in the outputs again, prev_bps 0) or lost its stream; and whether
 * an output has a running manager (an input whose continuity alarm clears while it
 * feeds a running decoder output answers 2). Each member may be null; the
 * output managers install theirs. Called on the multiplexer thread with
 * the read lock held, or on the loop with the write lock. */
typedef struct manager_inputs_listener {
    void (*input_rate)(int input_id, int bps, int prev_bps);
    int (*input_stream_lost)(const manager_input *mi);
    bool (*output_runs)(int output_id);
} manager_inputs_listener;
/* Loop thread with the write lock held (or before the data threads run);
 * null restores the silent listener. */
void manager_inputs_set_listener(const manager_inputs_listener *l);

manager_input *manager_inputs_find_by_port(int port);
manager_input *manager_inputs_find_net_input_by_socket(int sock);
manager_input *manager_inputs_find_net_input_by_node_socket(const char *node, int sock);
unsigned manager_inputs_collect_net_input_socket_ids(kd_dataset *set);
void manager_inputs_foreach(void (*fn)(manager_input *mi));
// The data path's report of received data (multiplexer, read lock held).
void manager_input_update_stream_status(manager_input *mi);
// The rate the outputs count for the input (rate_bps): its configured one.
// Where its PCRs hold another (mcf::input_rate_in_use) the log says so
// (braked) when that changes, or when the configured rate changed to
// another than the one the PCRs hold; answers the rate before. The caller
// tells the outputs.
int manager_input_take_rate(manager_input *mi, bool configured_changed);
// The input's PCRs hold a new rate (mi->rate.take_news()): told as above
// (multiplexer, read lock held).
void manager_input_take_measured_rate(manager_input *mi);
// Monitors the multiplexer runs under the read lock: stream loss, and the
// PCR-lock and continuity alarms (0, 1 when some input had continuity
// errors, 2 when an input's continuity alarm cleared while it feeds a
// decoder output; the last manager's answer wins).
void manager_inputs_datapath_monitor_for_stream_loss(void);
unsigned manager_inputs_datapath_check_alarm_state(void);
// SRT inputs: the input of a connected SRT socket (null for 0 or below);
// the connected sockets into set (their number); the maintainer's
// connection pass (every 500 ms), its pass for the callers of listening
// inputs (every 100 ms between those) and statistics pass (every 2 s).
// Read lock.
manager_input *manager_inputs_find_net_input_by_srt_sock(int sock);
unsigned manager_inputs_collect_net_srt_input_sock_ids(kd_dataset *set);
void manager_inputs_datapath_monitor_srt_connection(void);
void manager_inputs_datapath_accept_srt_callers(void);
void manager_inputs_datapath_get_srt_stats(void);
manager_input *manager_inputs_find_by_id(int id);

// The virtual input's manager and id (null and -1 while it has none), and
// the real inputs under one of its programs: their ids into ids; 0 when
// the program was found, else 1.
int virtual_input_get_ingress_id(void);
manager_input *virtual_input_get_manager(void);
int virtual_input_collect_raw_inputs_under_program(int pnu, kd_dataset *ids);

} // extern "C"

namespace mcf {

// The list itself (of manager_input): null before manager_inputs_init and
// after manager_inputs_fini. Set by the input managers, write lock held.
mcf_list *input_list();
void set_input_list(mcf_list *l);
// The virtual input's manager, set by the input managers as they add it
// and cleared as they delete it (write lock held).
void set_virtual_input_manager(manager_input *mi);
// The alarms an input manager raises, by name ("<label>: <name>").
constexpr const char *kInputAlarmPcr = "PCR Lost Lock";
constexpr const char *kInputAlarmCc = "CC Errors";

// The distinct Net receive sockets and their inputs; read lock held.
void collect_net_sockets(net_sockets &out);
// The inputs kinds' own: the ingress source whose thread feeds the input
// (INGRESS_SRC_NUM for the virtual input).
int manager_input_source(const manager_input &mi);
void monitor_stream_loss(const rx_progress &p);
// A streaming input's stream is lost: told, and its rate taken out of the
// outputs. (A datagram stamped at least kStreamLossNs after the input's
// previous one also means a loss, which the monitor may have missed
// between its checks: the multiplexer's data path then tells it, just
// before the input streams again.)
void lose_stream(manager_input &m);
// How many inputs an ingress source feeds; read lock held.
unsigned count_inputs_of(int src);
// Whether an ingress entry of socket fd with generation gen still belongs
// to a manager's socket; read lock held.
bool net_socket_is_current(int fd, uint32_t gen);
// The connected SRT sockets of the SRT inputs, at most max; read lock held.
unsigned collect_srt_sockets(int *out, unsigned max);

} // namespace mcf
