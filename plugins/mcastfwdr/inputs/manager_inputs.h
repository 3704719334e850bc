// The input managers: one per input record that is switched on, kept in a
// list whose nodes never move; their making and deleting from the records
// (loop thread, ctrl_data_lock held for writing), the lookups and monitors
// the data threads run under the read lock, and what the maintenance pass
// reads of them.
#pragma once

#include "ingress/manager_input.h"

#include <cstdint>
#include <string>

struct kd_dataset;

extern "C" {

/* What the output managers, above the input managers, are told of the
 * inputs' streams: a routable input streams again (its configured rate
 * counts in the outputs again, prev_bps 0) or lost its stream; and whether
 * an output has a running manager (an input whose continuity alarm clears
 * while it feeds a running decoder output answers 2). Each member may be
 * null; the output managers install theirs. Called on the multiplexer
 * thread with the read lock held, or on the loop with the write lock. */
typedef struct manager_inputs_listener {
    void (*input_rate)(int input_id, int bps, int prev_bps);
    int (*input_stream_lost)(const manager_input *mi);
    bool (*output_runs)(int output_id);
} manager_inputs_listener;
/* Loop thread with the write lock held (or before the data threads run);
 * null restores the silent listener. */
void manager_inputs_set_listener(const manager_inputs_listener *l);

int manager_input_ctor(manager_input *mi, const cfg_rx *rx);
int manager_input_dtor(manager_input *mi);
uint32_t manager_input_can_recv_data(const cfg_rx *rx);

manager_input *manager_inputs_add(const cfg_rx *rx);
int manager_inputs_sync(mcastfwdr_cfg *cfg);
manager_input *manager_inputs_find_by_port(int port);
manager_input *manager_inputs_find_net_input_by_socket(int sock);
manager_input *manager_inputs_find_net_input_by_node_socket(const char *node, int sock);
// A Net socket on the interface and port whose binding takes datagrams to
// node (a group or a unicast address), -1 for none; the Net managers on a
// socket.
int manager_inputs_reuse_socket(const char *intf, int port, const char *node);
int manager_inputs_count_reuse(int sock);
int manager_inputs_member_has_unique_route(const manager_input *mi);
int manager_inputs_route_exists_in_set(const char *route_id);
unsigned manager_inputs_collect_net_input_socket_ids(kd_dataset *set);
void manager_inputs_foreach(void (*fn)(manager_input *mi));
// The program tables an input learnt, at debug level: its programs and,
// per program, the input and PID of each entry. Loop thread.
void manager_input_debug(const manager_input *mi);
void manager_inputs_debug(void);
// The data path's report of received data (multiplexer, read lock held).
void manager_input_update_stream_status(manager_input *mi);
// Monitors the multiplexer runs under the read lock: stream loss, and the
// PCR-lock and continuity alarms (0, 1 when some input had continuity
// errors, 2 when an input's continuity alarm cleared while it feeds a
// decoder output; the last manager's answer wins).
void manager_inputs_datapath_monitor_for_stream_loss(void);
unsigned manager_inputs_datapath_check_alarm_state(void);
// Program status (multiplexer, read lock held): a program is active when
// every PID of its PMT arrived since the previous pass (and when it lists
// none). A routable input with populated tables, or the virtual input,
// posts each change; the pass over all inputs (the virtual one first, then
// the routable ones) then starts the PID index's presence afresh.
void manager_input_update_program_status(manager_input *mi);
// SRT inputs: the input of a connected SRT socket (null for 0 or below);
// the connected sockets into set (their number); the maintainer's
// connection pass (every 500 ms) and statistics pass (every 2 s). Read lock.
manager_input *manager_inputs_find_net_input_by_srt_sock(int sock);
unsigned manager_inputs_collect_net_srt_input_sock_ids(kd_dataset *set);
void manager_inputs_datapath_monitor_srt_connection(void);
void manager_inputs_datapath_get_srt_stats(void);
manager_input *manager_inputs_find_by_id(int id);

int manager_inputs_init(void);
void manager_inputs_fini(void); // deletes every input manager
int manager_inputs_delete(int id);
// The input managers' program status update (multiplexer thread, read lock held).
void manager_inputs_datapath_update_program_status(void);
} // extern "C"

// What the maintenance pass copies from an input manager.
struct manager_input_status {
    ingress_type type = INGRTYPE_NET;
    bool streaming = false;
    uint64_t ts_packets_rx = 0; // counted since the manager was made
    int dvb_per_ip = 0;
    bool is_rtp = false;
    std::string pids;
    // Net: datagrams the kernel dropped on the input's socket and datagrams
    // refused as addressed to none of the socket's inputs.
    uint64_t rx_kernel_drops = 0;
    uint64_t rx_misaddressed = 0;
};
bool manager_input_get_status(int id, manager_input_status *out);
// The receiving side's count of transport packets; a count of 0 marks the
// input as not streaming.
void manager_input_count_packets(manager_input *mi, unsigned packets);
// The input manager's configured rate (ctrl_data_lock held for writing);
// whether the input streams, that is whether its rate is counted in the
// outputs (false without a manager).
bool manager_input_set_bps(int id, int bps);
void manager_input_clear_program_status(int id);

namespace mcf {

// Unit tests of the control side, which run without a card's interfaces:
// Net managers are then plain records (no interface check, route or
// socket) made whenever the record's address and port are set.
void manager_inputs_records_only(bool on);
// The distinct Net receive sockets and their inputs; read lock held.
void collect_net_sockets(net_sockets &out);
// Receive buffer of a Net socket: 200 ms of the rates of its inputs, never
// less than 1,250,000 bytes.
int net_rx_buffer_bytes(int64_t bps);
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
// The SRT status of an input's session; false without a manager.
bool manager_input_get_srt_stats(int id, srt_stats_t *out);

} // namespace mcf
