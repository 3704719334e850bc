// An output's egress: a real-time thread that empties the output's pool at
// the output's rate, packs 1 to 7 packets a datagram (UDP, or RTP with its
// header, the redundant destination getting the same RTP datagrams) and
// sends up to five at a time with sendmmsg. The ring of six datagrams is
// never overrun: while no datagram slot is free the thread leaves packets
// in the pool. A decoder output sends datagrams of ten packets to its
// decoder channel's unix socket. Each cycle is measured for the statistics.
#pragma once

#include "cfg/mcf_cfg.h"
#include "egress/decoder_link.h"
#include "egress/egress_crypt.h"
#include "rt/statistics.h"
#include "egress/ts_pool.h"
#include "egress/ts_validation.h"
#include "srt/srt_helper.h"

#include <kerrow/dataset.h>

#include "rt/wake.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>

enum { EGRESS_DGRAMS = 6, EGRESS_DGRAM_PKTS = 7 };
// An output's pool rides out a stall of its egress thread this long (a
// busy machine held one up 93 to 116 ms), at the higher of the output's
// and its inputs' rate (an output taking a whole input carries that
// input's rate), with as much again at its own rate (slots filled while
// the thread stood, taken at kEgressCatchUpShare above the rate once it
// goes on).
enum { MCF_POOL_STALL_MS = 300, MCF_POOL_LEAD_MS = 300 };

struct egress_datagram_t {
    uint8_t rtp_hdr[12];
    uint8_t ts_pkt[EGRESS_DGRAM_PKTS * 188];
};
static_assert(sizeof(egress_datagram_t) == 1328);

// What one egress counted (relaxed; the thread writes, anyone reads; the
// multiplexer writes pool_full).
struct egress_counters {
    std::atomic<uint64_t> dgrams_sent{0};
    std::atomic<uint64_t> busy{0};          // socket busy: kept for the next call
    std::atomic<uint64_t> socket_error{0};  // datagrams dropped on a send error
    std::atomic<uint64_t> underflow{0};     // cycles with the pool empty throughout
    std::atomic<uint64_t> ring_full{0};     // cycles that left packets in the pool
    std::atomic<uint64_t> size_error{0};    // decoder datagrams sent short
    std::atomic<uint64_t> connect_error{0}; // SRT: datagrams dropped while not connected
    // Packets the multiplexer dropped because the pool had no room: the
    // thread adds them to its overflow events each second.
    std::atomic<uint64_t> pool_full{0};
    // Routed packets the multiplexer dropped beyond the output's rate (an
    // output carrying more than its rate): overflow events as well. What
    // they were: PES left out whole, on video PIDs and on others (audio,
    // data), and PES cut (their rest left out, the gap left for a receiver
    // to see).
    std::atomic<uint64_t> over_rate{0};
    std::atomic<uint64_t> pes_dropped_video{0}, pes_dropped_other{0}, pes_cut{0};
    uint64_t pool_full_posted = 0; // the thread's
};

// A latency probe: the routing names the PID measured and stores the
// receive time (monotonic, as the ingress hands stamps on) of its last
// packet; the egress thread measures, when the datagram holding that
// packet is complete, the microseconds since then.
struct egress_latency_probe {
    std::atomic<uint16_t> pid{0};     // 0: none measured yet
    std::atomic<uint64_t> rx_ns{0};   // CLOCK_MONOTONIC ns, 0: none
    stat_helper *stat = nullptr;      // the thread's
    bool flagged = false;             // the datagram being filled holds one
    std::atomic<uint32_t> last_us{0}; // the latest measurement
    std::atomic<uint32_t> samples{0}; // measurements made
};

struct mcastfwdr_egress {
    pthread_t thread{};
    std::atomic<bool> halt{false};
    // What the thread waits on while its pool is empty and nothing is to
    // be sent; the multiplexer wakes it after writing into the pool.
    mcf::waker wake;
    mcastfwdr_ts_pool *ts_pool = nullptr; // the thread's to replace (next_pool)
    // A bigger pool for a rate raised in place: the thread takes it between
    // two cycles, with what waits in its pool, under swap_mu, and clears
    // this; the loop, which handed it over, waits on swap_cv.
    std::atomic<mcastfwdr_ts_pool *> next_pool{nullptr};
    std::mutex swap_mu;
    std::condition_variable swap_cv;
    int tx_id = 0;
    int tx_fd = -1;
    int redundant_tx_fd = -1;
    egress_types tx_type = EGRTYPE_NET;
    char tx_label[32] = {};
    std::atomic<double> tmr_out_mbps{0}; // the loop changes it in place (mcastfwdr_egress_set_rate)
    // The output's slots against the card's clock, as the send path fills
    // them: slot c leaves at t0 + (c - c0) x ns, the egress stage's buffer
    // later; a slot before c0 (filled before the rate changed) at the
    // spacing it was filled at, ns_before. Set by the multiplexer when they
    // start and by the loop when the rate changes, behind a sequence count
    // (odd while written); ns 0: none (an output taking a whole input is
    // paced by its pool).
    std::atomic<uint32_t> slots_seq{0};
    std::atomic<int64_t> slots_t0{0};
    std::atomic<uint64_t> slots_c0{0};
    std::atomic<double> slots_ns{0}, slots_ns_before{0};
    // The thread's: slots taken from the pool, and the packets it may send
    // now (earned at the output's rate and kEgressCatchUpShare above it,
    // so that a thread held up catches up without a burst).
    uint64_t slots_read = 0;
    bool behind = false;
    double tokens = 0;
    int64_t tokens_at = 0;
    int dvb_per_ip = EGRESS_DGRAM_PKTS;
    uint64_t rtp_base_time = 0; // raw monotonic ns
    uint16_t rtp_seq_num = 0;
    protocol_type protocol = PROTOCOL_UDP;
    redundant_xmit_select redundant_transmit = REDUNDANT_XMIT_OFF;
    std::atomic<uint64_t> *status_ts_pkts_tx = nullptr; // the output manager's sent counter
    ts_validation *cc_check = nullptr;                  // continuity of what is sent
    egress_datagram_t dgram[EGRESS_DGRAMS] = {};
    unsigned dgram_rd_idx = 0, dgram_wr_idx = 0;
    unsigned dgram_tspkt_idx = 0, dgram_tspkt_cnt = EGRESS_DGRAM_PKTS;
    // Decoder outputs: the channel's address and the datagram being filled;
    // a full one (unix_dgram_len at MCF_DECODER_DGRAM_LEN) the decoder's
    // queue refused waits there for the next cycle.
    const sockaddr_un *tx_remote = nullptr;
    uint8_t unix_dgram[MCF_DECODER_DGRAM_LEN] = {};
    unsigned unix_dgram_len = 0;
    egress_counters stats;
    egress_crypt crypt;                            // the thread's; its counters read by anyone
    egress_latency_probe klv_latency, pcr_latency; // 1800 and 1200 samples
    mcast_stats_t sample{};                        // this cycle's, the thread's own
    // SRT outputs: the session the maintainer connects; this thread sends
    // on its socket while it is connected, one datagram per call.
    srt_control srt;
};

extern "C" {
// Builds the record for an output (its rate for the routing mode, its pool
// for MCF_POOL_STALL_MS and MCF_POOL_LEAD_MS) sending on tx_fd (and
// redundant_fd for redundant RTP), counting sent packets into *sent (may
// be null), and starts its thread. A decoder output
// sends on its channel's socket to its channel's address (tx_fd unused).
// Null when the pool or the thread cannot be made, or a decoder output has
// no decoder socket, so that the output build fails. Statistics go to the
// egress slot of the output's id (ids above 49 keep none).
// in_bps: the rate of the inputs routed to it (an output taking a whole
// input carries its rate): its pool then holds the stall at in_bps.
mcastfwdr_egress *mcastfwdr_egress_ctor(const cfg_tx *tx, int tx_fd, int redundant_fd, std::atomic<uint64_t> *sent,
                                        int in_bps = 0);
int mcastfwdr_egress_dtor(mcastfwdr_egress *eg);
// The output's rate changes in place (the multiplexer held off: control
// lock held for writing): the thread sends at the new rate, and a pool too
// small for it (or for in_bps) is replaced by a bigger one that takes over
// the packets waiting, in order: the thread itself swaps them between two
// of its cycles, so that it never stops. 0, or -1 when the bigger pool
// cannot be made or the thread does not take it within a second (the old
// pool then stays, logged).
int mcastfwdr_egress_set_rate(mcastfwdr_egress *eg, int bps, int in_bps);
// The output's slots start again, or go on at another rate, from slot c0
// leaving at t0 (monotonic ns), ns_per_slot apart; those before c0 keep
// the spacing they had.
void mcastfwdr_egress_set_slots(mcastfwdr_egress *eg, int64_t t0, uint64_t c0, double ns_per_slot);
// Packets the thread may take from a pool of slots at `now` (monotonic
// ns): those whose time (less the stage's buffer of buffer_ms) has come,
// at most what the output's rate earned since, with kEgressCatchUpShare
// more to catch up after a hold-up. For its unit tests.
// A decoder output (`limited` false) takes what is due at once: its link
// is local, and a decoder behind its clock is fed what it missed.
// What is due within kEgressOnTimeNs (and a few packets) goes at once: the
// thread wakes each millisecond, and a machine that parks an idle CPU
// wakes it up to some 4 ms late now and then (seen several times a second
// on a virtual machine). Time beyond that is caught up at
// kEgressCatchUpShare above the rate only, so what such wake-ups left
// behind would come back slowly, and often enough they would add up.
inline constexpr double kEgressOnTimeNs = 5e6;
// How much above the output's rate a thread held up beyond that catches
// up: 5 %, so that what a hold-up left behind is sent in twenty times its
// length (a machine that holds the card up a few percent of the time,
// a tenth of a second now and then, never leaves it further behind). A
// receiver's buffer takes it: what is caught up was due already, so no
// packet comes before its time at the output's rate, and its buffer never
// holds more than it does on time (a 100 ms window holds at most 5 ms
// more than the rate, and what is sent at once on time).
inline constexpr double kEgressCatchUpShare = 0.05;
uint32_t mcastfwdr_egress_slots_due(mcastfwdr_egress *eg, int64_t now, int buffer_ms, bool limited = true);
// Sends the ready datagrams (with flush, also fewer than five): 1 when it
// sent or dropped any, else 0.
int try_to_send_dgrams(mcastfwdr_egress *eg, int flush);
// Decoder outputs: appends one packet (input PID kept, descrambled when
// meta asks; meta may be null) and sends the datagram once it holds ten.
// Never waits for the receiver: a datagram its full queue refuses stays
// pending (mcf_decoder_pending) and no packet may be taken until
// mcf_decoder_send_pending has sent it, so that nothing is lost while the
// decoder is behind and the pool holds the backlog.
void mcf_decoder_take_packet(mcastfwdr_egress *eg, const uint8_t *pkt, const ss_meta *meta);
bool mcf_decoder_pending(const mcastfwdr_egress *eg);
// Sends the pending datagram: true when none is pending any more (sent, or
// dropped on a socket error), false while the decoder's queue is full.
bool mcf_decoder_send_pending(mcastfwdr_egress *eg);
}
