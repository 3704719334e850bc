// The input managers: one per input record that is switched on, kept in a
// list whose nodes never move (ingress/input_list.h, with the lookups and
// monitors the data threads run under the read lock); their making and
// deleting from the records (loop thread, ctrl_data_lock held for
// writing), and what the maintenance pass reads of them.
#pragma once

#include "ingress/input_list.h"
#include "ingress/manager_input.h"
#include "router/program_status.h"

#include <cstdint>
#include <string>

struct kd_dataset;

extern "C" {

int manager_input_ctor(manager_input *mi, const cfg_rx *rx);
int manager_input_dtor(manager_input *mi);
uint32_t manager_input_can_recv_data(const cfg_rx *rx);

manager_input *manager_inputs_add(const cfg_rx *rx);
int manager_inputs_sync(mcastfwdr_cfg *cfg);
// A Net socket on the interface and port whose binding takes datagrams to
// node (a group or a unicast address), -1 for none; the Net managers on a
// socket.
int manager_inputs_reuse_socket(const char *intf, int port, const char *node);
int manager_inputs_count_reuse(int sock);
int manager_inputs_member_has_unique_route(const manager_input *mi);
int manager_inputs_route_exists_in_set(const char *route_id);
// The program tables an input learnt, at debug level: its programs and,
// per program, the input and PID of each entry. Loop thread.
void manager_input_debug(const manager_input *mi);
void manager_inputs_debug(void);

int manager_inputs_init(void);
void manager_inputs_fini(void); // deletes every input manager
int manager_inputs_delete(int id);
} // extern "C"

// What the maintenance pass copies from an input manager.
struct manager_input_status {
    ingress_type type = INGRTYPE_NET;
    bool streaming = false;
    uint64_t ts_packets_rx = 0; // counted since the manager was made
    int measured_bps = 0;       // the rate its PCRs hold (mcf::input_rate), 0 while unknown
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
// The input manager's configured rate (ctrl_data_lock held for writing),
// and with it the rate the outputs count for the input (its own where its
// PCRs hold another: rate_bps), which was *rate_before; whether the input
// streams, that is whether its rate is counted in the outputs (false
// without a manager).
bool manager_input_set_bps(int id, int bps, int *rate_before);
void manager_input_clear_program_status(int id);

namespace mcf {

// Unit tests of the control side, which run without a card's interfaces:
// Net managers are then plain records (no interface check, route or
// socket) made whenever the record's address and port are set.
void manager_inputs_records_only(bool on);
// Receive buffer of a Net socket: 600 ms of the rates of its inputs (what
// comes in while the card stands as long as it rides out), never less than
// 1,250,000 bytes.
int net_rx_buffer_bytes(int64_t bps);
// The SRT status of an input's session; false without a manager.
bool manager_input_get_srt_stats(int id, srt_stats_t *out);

} // namespace mcf
