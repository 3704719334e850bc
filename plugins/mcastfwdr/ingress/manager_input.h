// The run-time side of one configured input: its receive socket (shared by
// Net inputs of one interface and port where its binding takes their
// datagrams), host route, RTP state, status counters and alarm flags.
// Managers live in a pooled list, so a manager never moves while the data
// threads hold the read side of ctrl_data_lock. This is the record as the
// data path reads it; the managers' functions are in inputs/manager_inputs.h,
// a layer above.
#pragma once

#include "ingress/ingress.h"
#include "packet/input_clocks.h"
#include "packet/input_rate.h"
#include "packet/input_rx.h"
#include "packet/rtp.h"
#include "srt/srt_helper.h"
#include "tables/input_tables.h"
#include "cfg/mcf_lists.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

struct kd_dataset;

struct manager_input {
    int32_t id;
    ingress_type type;
    // Net: the UDP receive socket or -1; XSB: 10000 + bay (bays 0-7) or -1;
    // ASI and the virtual input: 0.
    int32_t socket_id;
    // Bumped each time this manager's socket is made or taken over; ingress
    // entries carry it so that entries of a closed (and maybe reused)
    // descriptor are recognised as stale.
    uint32_t socket_gen;
    char route_id[128];
    int32_t is_bridged;
    int32_t is_routable;
    int32_t srt_ingress_enabled;
    char configured_intf[8];
    char configured_node[256];
    int32_t configured_port;
    int32_t configured_bps;
    // The rate the outputs count for the input while it streams: its
    // configured one (the loop sets it under the write lock); the outputs
    // add and remove exactly this. And the rate its PCRs hold as the log
    // last told it (0: not yet).
    int32_t rate_bps;
    int32_t rate_told;
    char configured_label[32];
    int32_t bay;
    mcastfwdr_rtp_hdr rtp; // multiplexer only
    // Net: the destination address (network order) of the datagrams this
    // input takes: its group, its unicast address, or for "0.0.0.0" the
    // interface's own address when the manager was made (an address
    // change rebuilds the managers of the interface). Read by the ingress
    // thread under the read lock.
    uint32_t accept_addr;
    // The receive time (monotonic ns) of the datagram the multiplexer is
    // handing to the send path, 0 when it has none (the send path then
    // takes the time it handles it); multiplexer only. And the place of
    // the packet being handled among the input's packets.
    int64_t rx_ns;
    uint64_t pkt_pos;
    // Written by the data path, read by the loop (relaxed).
    std::atomic<uint64_t> ts_packets_rx;
    // Receive time (monotonic ns) of the latest datagram taken in.
    std::atomic<int64_t> last_rx_ns;
    // Net: datagrams the kernel dropped on the input's socket (the socket's
    // count as it arrives with the input's datagrams), and datagrams that
    // reached the socket addressed to none of its inputs.
    std::atomic<uint64_t> rx_kernel_drops;
    std::atomic<uint64_t> rx_misaddressed;
    std::atomic<bool> streaming;
    std::atomic<bool> is_rtp;
    std::atomic<uint32_t> cc_errors_counter;
    uint32_t cc_errors_seen; // multiplexer: every one, never reset
    std::atomic<uint32_t> status_stream_detected;
    std::atomic<uint32_t> pcr_discontinuity_occurred;
    // What the input's tables said (written by its table handlers) and its
    // PAT, CAT and SDT demultiplexers with the SDT store.
    input_table_info *tables;
    input_psi psi;
    uint32_t pcr_lost_lock_alarm_is_set;
    uint32_t cc_errors_alarm_is_set;
    // The send path's: PIDs seen, packets per datagram, error-log limits,
    // the input's own rate as its PCRs give it, and its program clocks
    // against the card's, one for each PCR PID (when each packet is due on
    // the outputs).
    mcf::input_rx rx;
    mcf::input_rate rate;
    mcf::input_clocks clocks;
    kd_log_brake rate_brake{}; // the line that tells its rate
    // The lines that tell its clock broke, and that it is timed by arrival.
    kd_log_brake clock_step_brake{}, clock_arrival_brake{};
    // The PES of a sender ahead of its PCRs that its outputs left out (its
    // surplus), and the line that tells it.
    std::atomic<uint64_t> surplus_pes{0};
    kd_log_brake surplus_brake{};
    // The SRT session (SRT inputs): driven by the maintainer, its socket
    // read by the SRT ingress thread while connected.
    srt_control srt;
};
// manager_input_id (below) reads the id in place.
static_assert(std::is_standard_layout_v<manager_input> && offsetof(manager_input, id) == 0);
static_assert(std::is_same_v<decltype(manager_input::id), int32_t>);

namespace mcf {

// One Net receive socket as the ingress thread reads it, with the inputs
// that take its datagrams: accept[first .. first + count) of the set.
struct net_socket {
    int fd;
    uint32_t gen;
    unsigned first, count;
};
// A destination one input of the socket takes. `named`: the input names
// that address (a group or a unicast address), so that the multiplexer
// tells the socket's inputs apart by it; else the socket is the input's
// own ("0.0.0.0").
struct net_accept {
    uint32_t addr; // network order
    bool named;
    manager_input *mi;
};
struct net_sockets {
    static constexpr unsigned kMax = 50;
    net_socket sock[kMax];
    net_accept accept[kMax];
    unsigned n = 0, n_accept = 0;
};
// Stream loss decided by receive time: a streaming input is lost when its
// latest datagram is at least kStreamLossNs older than the start of a
// cycle in which its ingress thread took everything its sources held
// (swept_ns of its source, less a millisecond for the kernel's hand-over),
// and nothing waits in the pipe toward the multiplexer. A stalled ingress
// thread sweeps nothing and a stalled multiplexer leaves its pipe full, so
// neither reads as loss. All in monotonic time (rx_clock.h), so that a
// step of the wall clock is no silence. swept_ns and pipe_empty by ingress
// source; the virtual input's entry is [INGRESS_SRC_NUM].
constexpr int64_t kStreamLossNs = 197000000;
struct rx_progress {
    int64_t swept_ns[INGRESS_SRC_NUM + 1];
    bool pipe_empty[INGRESS_SRC_NUM + 1];
};

} // namespace mcf

// The input's id without a call, for the packet path: every input manager
// record begins with its id (checked where the record is defined).
inline int manager_input_id(const manager_input *mi) { return *reinterpret_cast<const int32_t *>(mi); }

// The record's accessors (ingress/manager_input.cpp), which the packet path
// calls without the managers' functions above it.
extern "C" {
int manager_input_get_id(const manager_input *mi);
// Counts one continuity error of the input; the new count.
uint32_t manager_input_add_cc_error(manager_input *mi);
uint32_t manager_input_get_cc_errors(const manager_input *mi);
ingress_type manager_input_get_type(const manager_input *mi);
int manager_input_get_bps(const manager_input *mi);      // configured rate
int manager_input_get_rate_bps(const manager_input *mi); // the rate the outputs count (rate_bps)
// The input's RTP flag (read by the maintenance) and sequence state (multiplexer only).
void manager_input_set_rtp(manager_input *mi, bool is_rtp);
struct mcastfwdr_rtp_hdr *manager_input_get_rtp_state(manager_input *mi);
/* Where the transport stream of a received datagram begins, with its
 * length in *new_len: past the RTP header (and before RTP padding) for an
 * RTP datagram of a network input, else the buffer as it is. Sets the
 * input's RTP flag. */
uint8_t *rtp_hdr_skip(manager_input *input, uint8_t *buf, int len, int *new_len);
} // extern "C"
