// The send path (see send.h).
#include "send.h"

#include "ingress/manager_input.h"
#include "ingress/xsb_bridge.h"
#include "rt/stages.h"
#include "router/output_view.h"
#include "router/packet_proc.h"
#include "router/phindex.h"
#include "router/populate.h"
#include "packet/rtp.h"
#include "base/status_queue.h"
#include "base/mcf_state.h"
#include "base/mcf_utils.h"
#include "cfg/mcf_lists.h"
#include "router/output_list.h"
#include "ingress/input_list.h"
#include "ingress/rx_clock.h"

#include <kerrow/dataset.h>
#include <kerrow/frame.h>
#include <kerrow/pipe.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

send_path_listener g_listener{};

constexpr int kPktSize = 188;
using mcf::kPcrModulus;
// An output places a PCR of its own on a program's PCR PID when the last
// one it sent is this old: in a free slot from kOwnPcrFreeS on, after any
// packet from kOwnPcrAnyS on (ETSI TR 101 290 2.3a: at most 40 ms apart);
// an input's PCRs closer than that at the output come alone. They go on
// while the input's PCRs are late or held up (its clock goes on: a
// receiver keeps its lock until the backlog comes: a hold of seconds is
// no break of its clock), and stop once none came for kOwnPcrStaleS (an
// input that stopped).
constexpr double kOwnPcrFreeS = 0.035;
constexpr double kOwnPcrAnyS = 0.037;
constexpr double kOwnPcrStaleS = 3.0;
// PCRs of one stream further apart than this carry the discontinuity
// indicator (ISO/IEC 13818-1 2.7.2: at most 100 ms; a larger step
// unannounced is an error).
constexpr double kPcrGapS = 0.1;
// pid_flow: bits 0-3 the counter last sent, bit 4 one was sent, bits 5-7
// the splice of its input the PID's last packet came after (its source's
// count, modulo 8), bits 8-11 what the counters of the PID's later packets
// are moved by (so that a loss shows as a jump of two at least), bit 12
// the rest of a PES is dropped whole, bit 13 the PID's last packet was
// dropped, bit 14 the rest of a cut PES is dropped, bit 15 a loss the
// PID's next packet must show by its counter, bits 16-19 the counter of
// the last packet dropped.
constexpr uint32_t kFlowSent = 0x10, kFlowSplice = 0xE0, kFlowGap = 0x0F00, kFlowShedding = 0x1000,
                   kFlowDropped = 0x2000, kFlowCutting = 0x4000, kFlowCut = 0x8000;
constexpr unsigned kFlowSpliceShift = 5;
constexpr uint32_t kFlowSlow = kFlowGap | kFlowShedding | kFlowDropped | kFlowCutting | kFlowCut;
// How late a routed packet is when an output drops it, in caps of 100 ms:
// a video PES that starts, whole, from 1 on; the rest of a video PES under
// way, cut, from 1.5 on; a PES of any other stream (audio, data) that
// starts, whole, from 2.5 on, where its other streams alone overbook the
// output; anything, cut, from 3 on. A packet that waits for the output's
// room counts from its due time: the output had no room for it that long.
// One behind its due time for a reason of its own (it came late from its
// input, the card's own threads held it up on its way to the output, its
// slot passed while the output's slots stood, or it waits behind such a
// packet of its input) goes out in the slots the others leave while it
// still can: it counts from kLateGraceNs after its due time on.
constexpr double kVideoStartCaps = 1.0, kVideoCutCaps = 1.5, kOtherStartCaps = 2.5, kCutAnyCaps = 3.0;
constexpr double kCapNs = 100e6;
constexpr double kLateGraceNs = 400e6;
// A packet due for less than this is on time: it goes before any packet of
// a late input's backlog.
constexpr double kOnTimeNs = 20e6;
// An output's slots are filled at most this far (and the egress stage's
// buffer, and kLeadPkts) ahead of what its egress thread has taken: an
// egress the machine holds up leaves what is due in the output's queue,
// where nothing is lost and nothing is yet tied to a slot, instead of
// filling its pool.
constexpr double kLeadNs = 20e6;
constexpr uint32_t kLeadPkts = 14;
// An output's lag: how late its oldest slot not yet sent is for its egress
// (the machine held the egress, the multiplexer or an ingress thread up:
// see handled_until). Up to what the
// output holds (mcf::kRideOutNs) the egress catches up, 5 % above the
// output's rate (kEgressCatchUpShare): the slots and every PCR stay on
// their positions, no program is touched. A busy or shared machine holds
// a card up a tenth of a second and more several times a minute, now and
// then 300 ms; a hold-up the card can ride out must not cost each program
// a flagged PCR. Beyond it its slots start afresh from now once the egress
// takes packets again: the time they stood is let go as fill, what waited
// goes out in the free slots after it. A decoder's link takes what it
// missed at once: its slots start afresh only after a second.
constexpr int64_t kAfreshNs = mcf::kRideOutNs, kDecoderAfreshNs = 1'000'000'000;
// A lag beyond kHeldNs at a cycle's start is a hold-up, told once the lag
// is within kCaughtUpNs again (or the slots start afresh).
constexpr int64_t kHeldNs = 20'000'000, kCaughtUpNs = 5'000'000;
constexpr unsigned gap_of(uint32_t flow) { return flow >> 8 & 0x0F; }
constexpr unsigned dropped_cc_of(uint32_t flow) { return flow >> 16 & 0x0F; }

// Without the forwarder's ring (engine parts run alone) copies go to a
// small ring of our own; the multiplexer is the only writer.
alignas(64) uint8_t g_spare_ring[4096][kPktSize];
unsigned g_spare_next = 0;

// The next value of a continuity counter into a packet copy.
void next_cc(uint8_t *b, int32_t *counter)
{
    *counter = (*counter + 1) & 15;
    b[3] = uint8_t((b[3] & 0xF0) | *counter);
}

bool passed(uint32_t now, uint32_t last, uint32_t interval) { return now - last > interval; }

bool is_dvb(const manager_output *mo) { return mo->configured_tables_type == TABLES_TYPE_DVB; }
bool is_atsc(const manager_output *mo)
{
    return mo->configured_tables_type == TABLES_TYPE_ATSC_CABLE ||
           mo->configured_tables_type == TABLES_TYPE_ATSC_TERRESTRIAL;
}

uint8_t *dup(const void *pkt)
{
    return reinterpret_cast<uint8_t *>(mcastfwdr_get_dup_pkt(static_cast<const tsPkt *>(pkt)));
}

const uint8_t *atsc_slot_packet(manager_output *mo, uint32_t c)
{
    output_table_config_t &t = mo->tables;
    auto shared_cc = [&t](const tsPkt &pkt) {
        uint8_t *p = dup(&pkt);
        next_cc(p, &t.atsc_pkt_cc);
        return p;
    };
    if (passed(c, t.last_mgt_packet, mo->PKTS_PER_MGT)) {
        t.last_mgt_packet = c;
        t.mgt_sent = 1;
        return shared_cc(t.mgt_pkt);
    }
    if (passed(c, t.last_stt_packet, mo->PKTS_PER_STT)) {
        t.last_stt_packet = c;
        if (g_listener.update_stt_table)
            g_listener.update_stt_table(mo); // the time now
        return shared_cc(t.stt_pkt);
    }
    const int rrt_n = t.rrt_pkts_used < MO_RRT_PKTS ? t.rrt_pkts_used : MO_RRT_PKTS;
    if (rrt_n > 0 && passed(c, t.last_rrt_packet, mo->PKTS_PER_RRT)) {
        t.last_rrt_packet = c;
        t.rrt_cur_pkt = &t.rrt_pkts[1];
        t.rrt_sent = 1;
        return shared_cc(t.rrt_pkts[0]);
    }
    if (t.rrt_cur_pkt > &t.rrt_pkts[0] && t.rrt_cur_pkt < &t.rrt_pkts[rrt_n > 0 ? rrt_n : 0])
        return shared_cc(*t.rrt_cur_pkt++);
    const int vct_n = t.vct_pkts_used < MO_VCT_PKTS ? t.vct_pkts_used : MO_VCT_PKTS;
    if (vct_n > 0 && passed(c, t.last_vct_packet, mo->PKTS_PER_VCT)) {
        t.last_vct_packet = c;
        t.vct_cur_pkt = &t.vct_pkts[1];
        t.vct_sent = 1;
        return shared_cc(t.vct_pkts[0]);
    }
    if (t.vct_cur_pkt > &t.vct_pkts[0] && t.vct_cur_pkt < &t.vct_pkts[vct_n > 0 ? vct_n : 0])
        return shared_cc(*t.vct_cur_pkt++);
    for (int k = 0; k < MO_EIT_SLOTS; ++k)
        for (int j = 0; j < t.eit_pkts[k] && j < MO_PMTS_MAX; ++j)
            if (passed(c, t.last_eit_packet[k][j], mo->PKTS_PER_EIT)) {
                t.last_eit_packet[k][j] = c;
                t.eit_sent[k] = 1;
                uint8_t *p = dup(&t.eit_pkt[k][j]);
                next_cc(p, &t.eit_pkts_cc[k]);
                return p;
            }
    return nullptr;
}

// The next packet of one of the BISS-CA transmitter's carousels (ECM or
// EMM), copied into the ring. Play-out swaps a prepared EMM set in, which
// the loop writes outside the control lock while it holds ca_tx_mutex: the
// carousel is read only with the mutex taken, never waited for; while the
// loop prepares, this slot goes to the next kind of packet.
const uint8_t *ca_carousel_packet(manager_output *mo, biss2ca_tx *tx, uint32_t c, int (*ready)(biss2ca_tx *, int32_t),
                                  tsPkt *(*read)(biss2ca_tx *, int32_t))
{
    if (!tx || !manager_output_ca_tx_try_lock(mo))
        return nullptr;
    const uint8_t *p = nullptr;
    if (ready(tx, int32_t(c)) > 0)
        if (tsPkt *pkt = read(tx, int32_t(c)))
            p = dup(pkt);
    manager_output_ca_tx_unlock(mo);
    return p;
}

// The first due table, CA or KLV packet for a free slot at output packet
// c, copied into the ring with its bookkeeping done; null when none is due.
// In line in the free slots' path, where it runs for every one.
[[gnu::always_inline]] inline const uint8_t *due_slot_packet(manager_output *mo, uint32_t c)
{
    output_table_config_t &t = mo->tables;
    const bool pmts = t.num_pmts > 0;
    const bool sys = passed(c, t.last_sys_packet, mo->PTKS_PER_SYS);
    if (pmts && sys && passed(c, t.last_pat_packet, mo->PTKS_PER_PAT)) {
        uint8_t *p = dup(&t.pat_pkt);
        next_cc(p, &t.pat_pkt_cc);
        t.last_pat_packet = t.last_sys_packet = c;
        t.pat_sent = 1;
        return p;
    }
    if (pmts && sys)
        for (int i = 0; i < t.num_pmts && i < MO_PMTS_MAX; ++i)
            if (t.pmt_rdrs[i] && section_reader_is_pkt_ready(t.pmt_rdrs[i], int32_t(c)))
                if (tsPkt *pkt = section_reader_read(t.pmt_rdrs[i], int32_t(c))) {
                    t.last_sys_packet = c;
                    return dup(pkt);
                }
    if (mo->inject_ts_queue && ts_pool_level(mo->inject_ts_queue) > 0) {
        uint16_t pid = 0;
        unsigned meta_len = 0;
        uint8_t meta[64];
        if (const uint8_t *k = ts_pool_read_unlocked(mo->inject_ts_queue, &pid, meta, &meta_len)) {
            uint8_t *p = dup(k);
            // The copy is in the output's ring: the KLV ring's slot can go.
            if (g_listener.klv_injected)
                g_listener.klv_injected(k);
            return p;
        }
    }
    const bool dvb = is_dvb(mo);
    if (dvb && pmts && sys && passed(c, t.last_cat_packet, mo->PTKS_PER_CAT)) {
        tsphIterContinuityCounter(&t.cat_pkt);
        t.last_cat_packet = t.last_sys_packet = c;
        return dup(&t.cat_pkt);
    }
    biss2ca_tx *tx = dvb ? mo->biss2ca_tx : nullptr;
    if (const uint8_t *p = ca_carousel_packet(mo, tx, c, biss2ca_tx_ecm_is_pkt_ready, biss2ca_tx_ecm_read))
        return p;
    if (dvb && t.sdt_info.num_service_info > 0 && t.sdt_rdr && section_reader_is_pkt_ready(t.sdt_rdr, int32_t(c)))
        if (tsPkt *pkt = section_reader_read(t.sdt_rdr, int32_t(c))) {
            t.sdt_sent = 1;
            return dup(pkt);
        }
    if (const uint8_t *p = ca_carousel_packet(mo, tx, c, biss2ca_tx_emm_is_pkt_ready, biss2ca_tx_emm_read))
        return p;
    return is_atsc(mo) ? atsc_slot_packet(mo, c) : nullptr;
}

// The scrambling data of a packet for this output; false when it needs none.
[[gnu::always_inline]] inline bool scrambling_data(manager_output *mo, int ca_id, const uint8_t *pkt, ss_meta &m)
{
    m.ca_id = -1;
    m.decrypt = 0;
    if (ca_id >= 0 && mo->biss2ca_tx) {
        m.ca_id = ca_id;
        m.sw_count = biss2ca_tx_get_sw_count(mo->biss2ca_tx);
        biss2ca_tx_get_sw(mo->biss2ca_tx, m.sw);
    }
    const unsigned scram = pkt[3] >> 6;
    biss2ca_rx *rx = mo->biss2ca_rx;
    if ((scram == TS_SCRAM_CTRL_ODD || scram == TS_SCRAM_CTRL_EVEN) && rx && biss2ca_rx_has_session_word(rx)) {
        const bool allowed = mo->type == EGRTYPE_DEC ? !biss2ca_rx_prevent_decoded_forward(rx)
                                                     : !biss2ca_rx_prevent_descrambled_forward(rx);
        const int odd = scram == TS_SCRAM_CTRL_ODD;
        if (allowed && biss2ca_rx_get_session_word(rx, odd, m.decrypt_sw) > 0) {
            m.decrypt = odd ? 1 : 2;
            mo->biss2ca_rx_ts_pkts.fetch_add(1, std::memory_order_relaxed);
        }
    }
    return m.ca_id != -1 || m.decrypt != 0;
}

// Output packets in s seconds at the output's rate.
uint32_t out_pkts(const manager_output *mo, double s)
{
    return uint32_t(s * mo->configured_dest_bps / (kPktSize * 8.0));
}

// a before b on the circle of packet counts.
bool earlier(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
bool reached(uint32_t c, uint32_t at) { return int32_t(c - at) >= 0; }

// x reduced to the PCR circle's short way, in ticks.
double circle(double x)
{
    x = std::fmod(x, double(kPcrModulus));
    if (x > kPcrModulus / 2.0)
        x -= double(kPcrModulus);
    else if (x < -(kPcrModulus / 2.0))
        x += double(kPcrModulus);
    return x;
}
uint64_t on_circle(double ticks)
{
    double v = std::fmod(std::round(ticks), double(kPcrModulus));
    if (v < 0)
        v += double(kPcrModulus);
    const uint64_t n = uint64_t(v);
    return n >= kPcrModulus ? n - kPcrModulus : n;
}

// The input behind a window of the output, as its packets last brought it.
manager_input *window_input(manager_output *mo, const pcr_window_info *w)
{
    mcf::out_queue *q = mo->waiting.get();
    const int s = q ? q->find_source(w->input_id) : -1;
    return s < 0 ? nullptr : q->source(unsigned(s)).mi;
}

// The PCR of window w's program for a packet that leaves at card time t:
// the clock of its PCR PID then, less the delay every packet waits. False
// where that clock cannot tell (none, or its epoch or the time line's
// gone by).
bool stamp_for(const manager_input *mi, const pcr_window_info *w, int64_t t, uint64_t &pcr)
{
    double ticks = 0;
    if (!mi || !mi->clocks.ticks_at(unsigned(w->pcr_pid), w->epoch, w->line_epoch, t - mcf::kClockDelayNs, ticks))
        return false;
    pcr = on_circle(ticks);
    return true;
}

// Whether the input's PCRs of window w stopped coming by time t (it may
// have a PCR waiting for its slot: the output's own go on meanwhile).
bool stale(const pcr_window_info *w, int64_t t) { return t - w->heard_ns > int64_t(kOwnPcrStaleS * 1e9); }

// Where the output's PCR streams next fall due for a PCR of its own, at
// time t: a stream whose input's PCRs stopped is left out.
void own_pcr_deadlines(manager_output *mo, int64_t t)
{
    const uint32_t free_after = out_pkts(mo, kOwnPcrFreeS), any_after = out_pkts(mo, kOwnPcrAnyS);
    bool due = false;
    uint32_t free_at = 0, any_at = 0;
    const pcr_window_infos *s = mo->pcrs;
    for (int i = 0; s && i < s->count; ++i) {
        const pcr_window_info *w = s->pcr_window[i];
        if (!w->own_pcrs || stale(w, t))
            continue;
        if (!due || earlier(w->out_pcr_at + free_after, free_at))
            free_at = w->out_pcr_at + free_after;
        if (!due || earlier(w->out_pcr_at + any_after, any_at))
            any_at = w->out_pcr_at + any_after;
        due = true;
    }
    mo->own_pcr_due = due;
    mo->own_pcr_free_at = free_at;
    mo->own_pcr_any_at = any_at;
}

// A packet of `pid` without payload, its adaptation field stuffed to the
// end with `flags` (ISO/IEC 13818-1 2.4.3.5) and counter `cc`, copied
// into the ring.
uint8_t *adaptation_only(unsigned pid, unsigned cc, uint8_t flags)
{
    static constexpr std::array<uint8_t, kPktSize> kTemplate = [] {
        std::array<uint8_t, kPktSize> p{};
        for (auto &b : p)
            b = 0xFF;
        p[0] = 0x47;
        p[4] = kPktSize - 5;
        return p;
    }();
    uint8_t *p = dup(kTemplate.data());
    p[1] = uint8_t(pid >> 8 & 0x1F);
    p[2] = uint8_t(pid);
    p[3] = uint8_t(0x20 | (cc & 0x0F));
    p[5] = flags;
    return p;
}

// An adaptation-field-only packet on the stream of window w, carrying the
// PCR of output packet c, which leaves at t: no payload, so its continuity
// counter repeats the PID's last. Null where the input's clock cannot
// stamp it (its epoch gone by).
const uint8_t *own_pcr_packet(manager_output *mo, pcr_window_info *w, uint32_t c, int64_t t)
{
    // After a gap over 100 ms (the input stopped a while) the program's
    // clock goes on with its input's next PCR, which may start another
    // time base: none of the output's own before it.
    uint64_t pcr = 0;
    const bool stamped = c - w->out_pcr_at <= out_pkts(mo, kPcrGapS) && stamp_for(window_input(mo, w), w, t, pcr);
    if (stamped)
        w->out_pcr_at = c;
    else
        w->own_pcrs = 0; // until the input's next PCR
    own_pcr_deadlines(mo, t);
    if (!stamped)
        return nullptr;
    const uint16_t pid = w->out_pid;
    uint8_t *p = adaptation_only(pid, mo->pid_flow[pid & 0x1FFF], 0x10); // PCR_flag
    tsphPcrSet(p + 6, pcr);
    if (w->flag_next) {
        p[5] |= 0x80;
        w->flag_next = 0;
    }
    return p;
}

// Whether a stream may be due for a PCR of the output's own at packet c,
// in a free slot or (any) in any slot: the test every slot makes.
inline bool own_pcr_maybe_due(const manager_output *mo, uint32_t c, bool any)
{
    return mo->own_pcr_due && reached(c, any ? mo->own_pcr_any_at : mo->own_pcr_free_at);
}

// The stream most overdue for a PCR of the output's own at packet c, which
// leaves at t, in a free slot or (any) in any slot; null when none is.
pcr_window_info *own_pcr_due(manager_output *mo, uint32_t c, int64_t t, bool any)
{
    if (!own_pcr_maybe_due(mo, c, any))
        return nullptr;
    const uint32_t after = out_pkts(mo, any ? kOwnPcrAnyS : kOwnPcrFreeS);
    pcr_window_info *most = nullptr;
    const pcr_window_infos *s = mo->pcrs;
    for (int i = 0; s && i < s->count; ++i) {
        pcr_window_info *w = s->pcr_window[i];
        if (w->own_pcrs && !stale(w, t) && reached(c, w->out_pcr_at + after) &&
            (!most || earlier(w->out_pcr_at, most->out_pcr_at)))
            most = w;
    }
    if (!most)
        own_pcr_deadlines(mo, t); // streams gone stale since
    return most;
}

// The stamping of one PCR on the debug stream while that is open: one
// line a PCR, naming input, output and PID, with the values.
void trace_pcr(int in_id, int out_id, int pid, uint64_t actual, uint64_t calc, bool flagged)
{
    FILE *f = mcfwdrDebugStreamFile(DSID_MCASTFWDR);
    if (!f)
        return;
    std::fprintf(f, "Input %u Output %u PID= %4x  PCR actual= %llu PCR_calc= %llu Diff= %lld Disc= %u\n",
                 unsigned(in_id), unsigned(out_id), unsigned(pid), (unsigned long long)actual, (unsigned long long)calc,
                 (long long)circle(double(actual) - double(calc)), unsigned(flagged));
    std::fflush(f);
}

void offer_unreferenced(manager_input *mi, tsPkt *pkt, int pid)
{
    int taken = 0;
    mcf::for_each_output([&](manager_output *mo) { process_unreferenced_data(mo, mi, pkt, &taken); });
    if (!taken)
        add_ignored_pid_handler(mi, pid);
}

// One packet into the output's pool with its scrambling data at packet c:
// 188, or the pool's negative answer.
[[gnu::always_inline]] inline int put(manager_output *mo, uint32_t c, const uint8_t *out, int out_pid, int ca_id)
{
    if (c - mo->tables.last_pat_packet > 10u * mo->PTKS_PER_PAT)
        mo->table_injection_is_failing.store(1, std::memory_order_relaxed);
    ss_meta m;
    const bool meta = scrambling_data(mo, ca_id, out, m);
    const int rc = mcf::out_pool_write(mo, out, uint16_t(out_pid), meta ? &m : nullptr, meta ? unsigned(sizeof m) : 0);
    return rc < 0 ? rc : kPktSize;
}

// Why a routed packet waited beyond its due time (see kVideoStartCaps):
// the output's room (its programs carry more than its rate), its input's
// late delivery, or the card's own threads held up by the machine.
enum class wait_cause : uint8_t { room, input, card };

// How late a routed packet is, and why, and whether its PID is video; or,
// where `surplus` is set, that it is the surplus of that input's sender,
// ahead of its PCRs (packet/input_clocks.h).
struct lateness {
    double caps; // in caps of 100 ms
    wait_cause cause;
    int input; // the input, where it came late
    bool video;
    bool in_time; // due less than kOnTimeNs ago
    manager_input *surplus = nullptr;
};

// A routed packet left out: its PID's next packet sent shows the loss by
// a counter jump of two at least (ISO/IEC 13818-1 2.4.3.3), so that a
// receiver knows a PES is missing or damaged, whole or cut. Only the drops
// of an output whose programs exceed its rate raise its alarm. Always
// null.
[[gnu::noinline]] const uint8_t *drop_for_room(manager_output *mo, uint32_t &flow, const uint8_t *b, wait_cause why)
{
    if (b[3] & 0x10)
        flow |= kFlowCut;
    flow = (flow & 0xFFFF) | kFlowDropped | uint32_t(b[3] & 0x0F) << 16;
    if (why == wait_cause::room)
        mo->table_injection_is_failing.store(1, std::memory_order_relaxed); // its alarm: more than the rate
    if (mo->egress)
        mo->egress->stats.over_rate.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
}

// The first packet of what an output leaves out: a PES dropped whole
// (video or other) or cut, counted and told, with the cause.
[[gnu::noinline]] void count_left_out(manager_output *mo, std::atomic<uint64_t> egress_counters::*what,
                                      const lateness &late)
{
    if (!mo->egress)
        return;
    egress_counters &s = mo->egress->stats;
    (s.*what).fetch_add(1, std::memory_order_relaxed);
    char why[64];
    kd_log_brake *brake = &mo->over_rate_brake;
    switch (late.cause) {
    case wait_cause::room: std::snprintf(why, sizeof why, " overbooked: its programs exceed its rate"); break;
    case wait_cause::input:
        std::snprintf(why, sizeof why, ": input %d came too late to go out in time", late.input);
        brake = &mo->late_brake;
        break;
    case wait_cause::card:
        std::snprintf(why, sizeof why, ": held up by the machine too long to go out in time");
        brake = &mo->held_drop_brake;
        break;
    }
    mcf_post_log_braked(brake, SQ_LOG_WARN,
                        "MCF: Output %d%s, packets dropped (PES left out: %llu video, %llu other; PES cut: %llu)",
                        mo->id, why, (unsigned long long)s.pes_dropped_video.load(std::memory_order_relaxed),
                        (unsigned long long)s.pes_dropped_other.load(std::memory_order_relaxed),
                        (unsigned long long)s.pes_cut.load(std::memory_order_relaxed));
}

bool is_video(const manager_output *mo, int pid) { return mo->pid_video[pid >> 6 & 0x7F] >> (pid & 63) & 1; }
bool is_listed(const manager_output *mo, int pid) { return mo->pid_listed[pid >> 6 & 0x7F] >> (pid & 63) & 1; }

// A PES of a sender's surplus left out: counted on its input, told at
// most once a second.
[[gnu::noinline]] void count_surplus(manager_output *mo, manager_input *mi)
{
    const uint64_t n = mi->surplus_pes.fetch_add(1, std::memory_order_relaxed) + 1;
    mcf_post_log_braked(&mi->surplus_brake, SQ_LOG_WARN,
                        "MCF: Input %d: its sender runs ahead of its PCRs: what output %d could not carry in time is "
                        "dropped (PES left out: %llu)",
                        manager_input_id(mi), mo->id, (unsigned long long)n);
}

// A routed packet of a PID that sheds, cuts or has lost packets, or one
// late by a cap or more: see routed_packet.
[[gnu::noinline]] const uint8_t *routed_packet_slow(manager_output *mo, uint32_t &flow, const uint8_t *b, lateness late)
{
    const bool payload = b[3] & 0x10;
    // The input's second copy of its last packet (same counter, with
    // payload: the counter the output sent, less what a jump moved the
    // PID's counters by) goes where the first went: sent after the first
    // was dropped, it would give other bytes the counter of a packet
    // already sent, and a PES whose first packet went would lose its rest.
    // A packet without payload (a PCR in an adaptation field of its own)
    // carries no bytes of a PES and is never shed: it tells the program's
    // time, whatever room the output has.
    if (!payload) {
        // Its counter repeats the PID's last (ISO/IEC 13818-1 2.4.3.3): the
        // last the output sent (a loss's jump shows at the next packet with
        // payload); before any, the input's moved as the packets after it
        // will be, and what was left out before it is no loss a receiver
        // sees: the next packet follows on from it.
        unsigned cc = flow & 0x0F;
        if (!(flow & kFlowSent)) {
            cc = (b[3] - gap_of(flow)) & 0x0F;
            flow = (flow & ~(0x0Fu | kFlowCut)) | kFlowSent | cc;
        }
        if ((b[3] & 0x0F) == cc)
            return b;
        uint8_t *copy = dup(b);
        copy[3] = uint8_t((copy[3] & 0xF0) | cc);
        return copy;
    }
    if ((flow & kFlowDropped) && (b[3] & 0x0F) == dropped_cc_of(flow))
        return drop_for_room(mo, flow, b, late.cause);
    const bool repeat =
        (flow & (kFlowSent | kFlowDropped)) == kFlowSent && ((b[3] - (flow & 0x0F) - gap_of(flow)) & 0x0F) == 0;
    if (late.surplus) {
        // A sender's surplus: every PES that starts in it is left out
        // whole, its counters left open (the next packet sent shows the
        // cut); one begun before goes on to its end.
        const bool starts = b[1] & 0x40;
        if (!repeat && starts) {
            flow = (flow & ~kFlowShedding) | kFlowCutting;
            count_surplus(mo, late.surplus);
            return drop_for_room(mo, flow, b, late.cause);
        }
        late.caps = 0;
    }
    if (!repeat) {
        const bool starts = payload && (b[1] & 0x40);
        const bool video = late.video;
        // The rest of a PES left out goes with it, until the PID's next PES
        // starts; a PID that starts none (data carried without PES) goes
        // on once a packet of it is on time again, at a counter jump,
        // instead of being left out for good.
        if (starts || late.in_time)
            flow &= ~(kFlowShedding | kFlowCutting);
        else if (flow & (kFlowShedding | kFlowCutting))
            return drop_for_room(mo, flow, b, late.cause);
        if (starts && late.caps >= (video ? kVideoStartCaps : kOtherStartCaps)) {
            flow |= kFlowShedding;
            count_left_out(mo, video ? &egress_counters::pes_dropped_video : &egress_counters::pes_dropped_other, late);
            return drop_for_room(mo, flow, b, late.cause);
        }
        if (!starts && late.caps >= (video ? kVideoCutCaps : kCutAnyCaps)) {
            flow |= kFlowCutting;
            count_left_out(mo, &egress_counters::pes_cut, late);
            return drop_for_room(mo, flow, b, late.cause);
        }
    }
    unsigned gap = gap_of(flow);
    if ((flow & kFlowCut) && payload && (flow & kFlowSent)) {
        // The counter must jump where packets were lost: by at least two
        // (one more would read as the next packet, none as a repeat).
        const unsigned step = (b[3] - gap - flow) & 0x0F;
        if (step <= 1)
            gap = (gap - (2 - step)) & 0x0F;
        flow = (flow & ~(kFlowGap | kFlowCut)) | gap << 8;
    } else if (!(flow & kFlowSent)) {
        flow &= ~kFlowCut; // nothing sent before: no counter to jump from
    }
    if (gap) {
        uint8_t *copy = dup(b);
        copy[3] = uint8_t((copy[3] & 0xF0) | ((copy[3] - gap) & 0x0F));
        b = copy;
    }
    flow = (flow & 0xFFE0 & ~kFlowDropped) | kFlowSent | (b[3] & 0x0F);
    return b;
}

// A routed packet as the output sends it on `pid`: itself, a copy with its
// continuity counter moved past the packets dropped before it, or null
// when it is dropped for room (see kVideoStartCaps).
[[gnu::always_inline]] inline const uint8_t *routed_packet(manager_output *mo, int pid, const uint8_t *b, lateness late)
{
    uint32_t &flow = mo->pid_flow[pid];
    if (__builtin_expect((flow & kFlowSlow) || late.caps >= kVideoStartCaps, 0))
        return routed_packet_slow(mo, flow, b, late);
    flow = (flow & 0xFFE0) | kFlowSent | (b[3] & 0x0F);
    return b;
}

// A routed packet with payload that never went out (a full pool, a full
// queue): its PID's counter stays at the last packet sent, and the next
// packet shows the loss.
[[gnu::noinline]] void lost_packet(uint32_t &flow, uint32_t before, const uint8_t *b)
{
    if (b[3] & 0x10)
        flow = (flow & ~(0x1Fu | kFlowDropped)) | (before & 0x1F) | kFlowCut;
}

bool carries_pcr(const uint8_t *b) { return (b[3] & 0x20) && b[4] >= 7 && (b[5] & 0x10); }

// The PID a queued packet leaves on.
int out_pid_of(const mcf::queued &q) { return (q.out_pid ? q.out_pid : q.in_pid) & 0x1FFF; }

// Whether packet e of source src starts its input's new time base, which
// the output has not followed yet (see splice_pcr).
bool starts_new_line(const mcf::out_source &src, const mcf::queued &e)
{
    const mcf::input_clocks &clocks = src.mi->clocks;
    return e.pos >= clocks.line_from() && src.line_epoch != clocks.line_newest();
}

// Whether a PID's last packet came after its input's latest splice, as
// src counts them (see splice_counter).
bool told_of_splice(uint32_t flow, const mcf::out_source &src)
{
    return (flow & kFlowSplice) >> kFlowSpliceShift == src.splice;
}

// An input's time base changed (packet/input_clocks.h) where its next
// packet for this output comes: the first packet of the new time base, h,
// waits until the input's PCR streams on the output say so. One stream a
// call: its next PCR is flagged, and one of the output's own goes first,
// stamped with the new time base (null where it cannot be: its own next
// PCR is flagged then). Null once every stream of the input is told: the
// output counts a splice of the input (each PID's counter break after it
// then carries the discontinuity indicator) unless the sender was cut for
// running ahead (its counters show what was left out).
[[gnu::noinline]] const uint8_t *splice_pcr(manager_output *mo, mcf::out_source &src, const mcf::queued &h, uint32_t c,
                                            int64_t t)
{
    const mcf::input_clocks &clocks = src.mi->clocks;
    const uint32_t line = clocks.line_epoch(h.pos);
    const pcr_window_infos *ws = mo->pcrs;
    for (int i = 0; src.line_epoch != 0 && ws && i < ws->count; ++i) {
        pcr_window_info *w = ws->pcr_window[i];
        const mcf::input_clock *clock = clocks.of_pcr_pid(unsigned(w->pcr_pid));
        const uint32_t epoch = clock ? clock->epoch_of(h.pos) : 0;
        if (w->input_id != src.input_id || w->epoch == 0 || epoch == 0 || (w->epoch == epoch && w->line_epoch == line))
            continue;
        w->epoch = epoch;
        w->line_epoch = line;
        w->flag_next = 1;
        // The stream's own input PCR at h: flagged itself.
        if (h.in_pid == w->pcr_pid && carries_pcr(h.pkt))
            continue;
        if (w->own_pcrs)
            if (const uint8_t *p = own_pcr_packet(mo, w, c, t))
                return p;
    }
    if (src.line_epoch != 0 && clocks.line_from() != clocks.line_cut())
        src.splice = uint8_t((src.splice + 1) & (kFlowSplice >> kFlowSpliceShift));
    src.line_epoch = line;
    return nullptr;
}

// The first packet of a PID after a splice of its input (h): where its
// counter breaks there, a packet without payload that carries the
// discontinuity indicator goes first (ISO/IEC 13818-1 2.4.3.5), with the
// counter h's follows on: the one before h's where h has a payload, h's
// own where it has none (a packet without payload repeats its PID's
// counter). A counter the same as the PID's last is a break too: the new
// source's packet is no repeat of the old one's, which a receiver would
// drop as such. Null where it goes on, or where nothing was sent on the
// PID before.
[[gnu::noinline]] const uint8_t *splice_counter(uint32_t &flow, const mcf::queued &h, unsigned splice)
{
    const uint8_t *b = h.pkt;
    flow = (flow & ~kFlowSplice) | splice << kFlowSpliceShift;
    if (!(flow & kFlowSent) || ((b[3] & 0x20) && b[4] > 0 && (b[5] & 0x80)))
        return nullptr; // nothing before it, or it says so itself
    const unsigned before = b[3] & 0x10 ? (b[3] - gap_of(flow) - 1) & 0x0F : b[3] & 0x0F;
    if (before == (flow & 0x0F))
        return nullptr;
    uint8_t *p = adaptation_only(unsigned(h.in_pid), before, 0x80); // discontinuity_indicator
    flow = (flow & ~(0x0Fu | kFlowCut | kFlowDropped)) | kFlowSent | before;
    return p;
}

// A routed packet carrying a PCR, for the slot that leaves at t: a copy
// stamped with its program's clock then (the discontinuity indicator set
// where that clock starts an epoch, or the output starts again), or the
// packet as it is where its input's clock cannot stamp it.
const uint8_t *stamp_routed_pcr(manager_output *mo, manager_input *mi, const mcf::queued &q, const uint8_t *b,
                                uint32_t c, int64_t t)
{
    const int in_id = manager_input_id(mi);
    const int pid = q.in_pid;
    if (b[5] & 0x80)
        if (kd_log_brake_pass(mi->rx.pcr_brake(), nullptr))
            mcf_post_log(SQ_LOG_INFO, "Input %d: Detected PCR discontinuity (pid %d).", in_id, pid);
    pcr_windows_add(mo->pcrs, in_id, pid);
    pcr_window_info *w = pcr_windows_find(mo->pcrs, in_id, pid);
    const mcf::input_clock *clock = mi->clocks.of_pcr_pid(unsigned(pid));
    const uint32_t epoch = clock ? clock->epoch_of(q.pos) : 0;
    if (!w || epoch == 0)
        return b;
    uint8_t *copy = dup(b);
    const uint64_t actual = pcr_t_to_pcr(tsphPcrGet(copy + 6));
    bool flag = false;
    if (const uint32_t line = mi->clocks.line_epoch(q.pos); w->epoch != epoch || w->line_epoch != line) {
        flag = w->epoch != 0;
        w->epoch = epoch;
        w->line_epoch = line;
    }
    uint64_t pcr = actual;
    if (stamp_for(mi, w, t, pcr))
        tsphPcrSet(copy + 6, pcr);
    // A gap over 100 ms since the stream's last PCR on the output (its
    // input's stopped a while) is flagged as well.
    if (w->flag_next || flag || (w->pcr_count > 0 && c - w->out_pcr_at > out_pkts(mo, kPcrGapS)))
        copy[5] |= 0x80;
    w->flag_next = 0;
    ++w->pcr_count;
    w->prev_actual = double(actual);
    w->prev_calc = double(pcr);
    trace_pcr(in_id, mo->id, pid, actual, pcr, copy[5] & 0x80);
    // The stream on the output: PCRs of the output's own follow from here.
    w->out_pid = uint16_t(out_pid_of(q));
    w->in_pcr_at = w->out_pcr_at = c;
    w->own_pcrs = 1;
    own_pcr_deadlines(mo, t);
    if (egress_latency_probe *probe = mcf::out_pcr_latency(mo)) {
        uint16_t want = probe->pid.load(std::memory_order_relaxed);
        if (want == 0) {
            probe->pid.store(uint16_t(pid), std::memory_order_relaxed);
            want = uint16_t(pid);
        }
        if (want == pid)
            probe->rx_ns.store(uint64_t(q.rx_ns), std::memory_order_relaxed);
    }
    return copy;
}

// The slot each source's head is due in, as its input's clock says now,
// and the first of them.
void know_heads(manager_output *mo)
{
    mcf::out_queue &q = *mo->waiting;
    const mcf::slot_clock &k = mo->slots;
    uint64_t first = UINT64_MAX;
    for (unsigned s = 0; s < q.sources(); ++s) {
        mcf::out_source &src = q.source(s);
        const mcf::queued *h = q.head(s);
        if (!h || !src.mi)
            continue;
        if (!src.head_known || src.version != src.mi->clocks.version()) {
            src.head_slot = int64_t(k.slot_at(src.mi->clocks.due_ns(h->pos, h->rx_ns)));
            src.version = src.mi->clocks.version();
            src.head_known = true;
        }
        first = std::min(first, uint64_t(src.head_slot));
    }
    mo->first_due = first;
}

// The source whose head goes in slot c: of the heads due by then, the one
// due first among those on time, else the one due first; -1 none.
int pick(manager_output *mo, uint64_t c)
{
    if (c < mo->first_due)
        return -1;
    mcf::out_queue &q = *mo->waiting;
    const uint64_t on_time = mo->slots.on_time;
    int best = -1;
    bool best_on_time = false;
    for (unsigned s = 0; s < q.sources(); ++s) {
        const mcf::out_source &src = q.source(s);
        if (src.head == mcf::out_queue::kNone || !src.head_known || uint64_t(src.head_slot) > c)
            continue;
        const bool in_time = c - uint64_t(src.head_slot) <= on_time;
        if (best < 0 || (in_time && !best_on_time) ||
            (in_time == best_on_time && src.head_slot < q.source(unsigned(best)).head_slot)) {
            best = int(s);
            best_on_time = in_time;
        }
    }
    return best;
}

// Source s's head, taken off for slot c (which leaves at t): the packet as
// it goes out, or null where it is dropped for room.
const uint8_t *take_routed(manager_output *mo, unsigned s, uint64_t c, int64_t t, int &out_pid, int &ca_id,
                           uint32_t *&flow, uint32_t &before)
{
    mcf::out_queue &q = *mo->waiting;
    mcf::out_source &src = q.source(s);
    const mcf::queued e = *q.head(s);
    const int pid = out_pid_of(e);
    flow = &mo->pid_flow[pid];
    before = *flow;
    // Where the input's time base changed, nothing of the new one before
    // its flagged PCR, and each PID's counter break there marked; the
    // head waits for the slot after.
    if (__builtin_expect(starts_new_line(src, e), 0))
        if (const uint8_t *p = splice_pcr(mo, src, e, uint32_t(c), t)) {
            out_pid = 0;
            ca_id = -1;
            return p;
        }
    if (__builtin_expect(!told_of_splice(*flow, src), 0))
        if (const uint8_t *p = splice_counter(*flow, e, src.splice)) {
            out_pid = e.out_pid;
            ca_id = -1;
            return p;
        }
    const mcf::input_clocks &clocks = src.mi->clocks;
    const int64_t due_slot = src.head_slot;
    q.pop(s);
    // The next head's slot.
    if (const mcf::queued *h = q.head(s)) {
        src.head_slot = int64_t(mo->slots.slot_at(clocks.due_ns(h->pos, h->rx_ns)));
        src.version = clocks.version();
        src.head_known = true;
    }
    if (q.sources() == 1) {
        mo->first_due = q.head(s) ? uint64_t(src.head_slot) : UINT64_MAX;
    } else {
        mo->first_due = UINT64_MAX;
        for (unsigned k = 0; k < q.sources(); ++k)
            if (q.head(k) && q.source(k).head_known)
                mo->first_due = std::min(mo->first_due, uint64_t(q.source(k).head_slot));
    }
    const mcf::slot_clock &k = mo->slots;
    const bool video = e.kind ? e.kind == 1 : is_video(mo, pid);
    out_pid = e.out_pid;
    ca_id = e.ca_id;
    if (__builtin_expect(clocks.surplus(e.pos), 0)) {
        // A packet without payload (a PCR of its own) carries nothing of
        // a PES: the surplus's time is not the output's.
        if (!(e.pkt[3] & 0x10))
            return nullptr;
        const uint8_t *b =
            routed_packet(mo, pid, e.pkt, {kVideoStartCaps, wait_cause::input, src.input_id, video, false, src.mi});
        return b && carries_pcr(b) ? stamp_routed_pcr(mo, src.mi, e, b, uint32_t(c), t) : b;
    }
    const int64_t at = int64_t(c);
    // Out in time: its input waits for nothing. Else behind its due slot
    // for a reason of its own, it and what waits behind it in its input
    // go out in the slots the others leave while they can: it came late
    // from its input, or it reached the output late (the card's threads
    // held it up), or its slot passed while the slots stood. Else it
    // waited for the output's room since its due slot.
    using behind = mcf::out_source::behind;
    const bool in_time = at - due_slot <= int64_t(k.on_time);
    if (in_time) {
        src.late = behind::no;
    } else if (int64_t(k.slot_at(e.rx_ns)) > due_slot) {
        src.late = behind::input;
    } else if (src.late == behind::no && (int64_t(e.ready) > due_slot || due_slot < int64_t(k.afresh))) {
        src.late = behind::card;
        src.late_afresh = due_slot < int64_t(k.afresh) ? k.afresh : UINT64_MAX;
    }
    const double waited = double(at - due_slot) * k.ns_per_slot;
    lateness late{waited / kCapNs, wait_cause::room, src.input_id, video, in_time};
    if (src.late != behind::no) {
        // What waited while the slots stood before they started afresh
        // keeps its grace beyond that time: the machine's, not its own; and
        // so does what waits behind it in its input until one of them goes
        // out in time again (what waited then goes out in the free slots
        // first).
        const bool stood_then = due_slot < int64_t(k.afresh) || src.late_afresh == k.afresh;
        const double stood = src.late == behind::card && stood_then ? double(k.let_go) : 0;
        late.caps = (waited - stood - kLateGraceNs) / kCapNs;
        late.cause = src.late == behind::input ? wait_cause::input : wait_cause::card;
    }
    const uint8_t *b = routed_packet(mo, pid, e.pkt, late);
    if (b && carries_pcr(b) && src.mi)
        b = stamp_routed_pcr(mo, src.mi, e, b, uint32_t(c), t);
    return b;
}

// A free slot at most this many before a packet that starts its input's
// new time base, or is the first of its PID after the input's splice,
// takes what has to go before that packet (see splice_ahead); the first
// this many packets of the input after the splice are looked at.
constexpr int64_t kSpliceLeadSlots = 8;
constexpr uint64_t kSpliceAheadPkts = 2048;

// Free slot c (which leaves at t), shortly before packets of a source that
// start its input's new time base or are the first of their PIDs after the
// splice: what has to go before them (the streams' flagged PCRs of the
// output's own, each PID's counter break marker) goes now, so that they
// leave in their own slots, as far from their programs' PCRs as their
// source sent them, rather than as many slots later. Null where none is
// due.
const uint8_t *splice_ahead(manager_output *mo, uint64_t c, int64_t t, int &out_pid)
{
    mcf::out_queue &q = *mo->waiting;
    for (unsigned s = 0; s < q.sources(); ++s) {
        mcf::out_source &src = q.source(s);
        const mcf::queued *e = q.head(s);
        if (!e || !src.mi || !src.head_known || src.head_slot - int64_t(c) > kSpliceLeadSlots)
            continue;
        const mcf::input_clocks &clocks = src.mi->clocks;
        if (e->pos < clocks.line_from() || e->pos - clocks.line_from() >= kSpliceAheadPkts)
            continue; // no splice, or long past
        if (starts_new_line(src, *e))
            if (const uint8_t *p = splice_pcr(mo, src, *e, uint32_t(c), t)) {
                out_pid = 0;
                return p;
            }
        const mcf::slot_clock &k = mo->slots;
        int64_t n = 0;
        for (const mcf::queued *x = e; x && n < kSpliceLeadSlots; x = q.behind(*x), ++n) {
            uint32_t &flow = mo->pid_flow[out_pid_of(*x)];
            if (told_of_splice(flow, src))
                continue;
            if (int64_t(k.slot_at(clocks.due_ns(x->pos, x->rx_ns))) - int64_t(c) > kSpliceLeadSlots)
                break;
            if (const uint8_t *p = splice_counter(flow, *x, src.splice)) {
                out_pid = x->out_pid;
                return p;
            }
        }
    }
    return nullptr;
}

// Fills output slot c, which leaves at t: bytes queued, or the pool's
// negative answer (the slot stays to fill).
int fill_slot(manager_output *mo, uint64_t c64, int64_t t)
{
    const uint32_t c = uint32_t(c64);
    // A PCR of the output's own that no free slot took in time, and the
    // due tables when no free slot came for the least spacing of the
    // tables (an output its programs fill), go before what is routed.
    if (own_pcr_maybe_due(mo, c, true))
        if (pcr_window_info *w = own_pcr_due(mo, c, t, true))
            if (const uint8_t *p = own_pcr_packet(mo, w, c, t))
                return put(mo, c, p, 0, -1);
    if (c - mo->last_free_slot > mo->PTKS_PER_SYS) {
        mo->last_free_slot = c;
        if (const uint8_t *p = due_slot_packet(mo, c))
            return put(mo, c, p, 0, -1);
    }
    for (int s; (s = pick(mo, c64)) >= 0;) {
        int out_pid = 0, ca_id = -1;
        uint32_t *flow = nullptr, before = 0;
        const uint8_t *b = take_routed(mo, unsigned(s), c64, t, out_pid, ca_id, flow, before);
        if (!b)
            continue; // dropped for room: the next one
        // Its counter jumps to show what was left out before it: told to
        // the egress, whose check of what it sends takes it as no fault.
        const bool shown = (before & kFlowCut) && !(*flow & kFlowCut) && (before & kFlowSent);
        const int rc = put(mo, c, b, out_pid | (shown ? TS_POOL_LOSS_SHOWN : 0), ca_id);
        if (rc < 0)
            lost_packet(*flow, before, b);
        return rc;
    }
    // A free slot: a PCR of the output's own that is due, a due table
    // packet, what goes before a splice due shortly, else the null packet.
    mo->last_free_slot = c;
    const uint8_t *slot = nullptr;
    if (pcr_window_info *w = own_pcr_maybe_due(mo, c, false) ? own_pcr_due(mo, c, t, false) : nullptr)
        slot = own_pcr_packet(mo, w, c, t);
    if (!slot)
        slot = due_slot_packet(mo, c);
    if (!slot && c64 + kSpliceLeadSlots >= mo->first_due) {
        int out_pid = 0;
        if (const uint8_t *p = splice_ahead(mo, c64, t, out_pid))
            return put(mo, c, p, out_pid, -1);
    }
    return put(mo, c, slot ? slot : mcastfwdr_fill_get_packet(), 0, -1);
}

// The slot each waiting head is due in is found again: the slots' clock
// moved.
void forget_heads(manager_output *mo)
{
    mcf::out_queue &q = *mo->waiting;
    for (unsigned s = 0; s < q.sources(); ++s)
        q.source(s).head_known = false;
    mo->first_due = 0;
}

// The egress stage's buffer (ns): the egress takes each slot that long
// after its time, never less than a millisecond.
int64_t egress_buffer_ns() { return int64_t(std::max(get_ime_buffer_ms(IME_EGRESS), 1)) * 1000000; }

// The slots of the output's pool the multiplexer fills ahead of its egress
// at most (kLeadNs), within the pool.
uint32_t lead_slots(const manager_output *mo, const mcastfwdr_ts_pool *pool)
{
    if (mo->type == EGRTYPE_DEC)
        return ts_pool_entries(pool); // its link takes what it missed at once
    const mcf::slot_clock &k = mo->slots;
    const double lead = (double(egress_buffer_ns()) + kLeadNs) / k.ns_per_slot + kLeadPkts;
    return uint32_t(std::min(lead, double(ts_pool_entries(pool)) - 1));
}

// The output's slots start at t (slot c0, the next, leaves then), with a
// new start of its slots' clock: what was due before waited for the
// machine, not for room, and each program's next PCR tells a receiver
// that what went before was at other positions.
void set_slots_from(manager_output *mo, int64_t t)
{
    mcf::slot_clock &k = mo->slots;
    k.running = true;
    k.t0 = t;
    k.c0 = mo->ts_pkts_rx.load(std::memory_order_relaxed);
    k.afresh = k.c0;
    k.ns_per_slot = kPktSize * 8e9 / double(mo->configured_dest_bps);
    k.on_time = uint64_t(kOnTimeNs / k.ns_per_slot);
    forget_heads(mo);
    pcr_windows_flag_next(mo->pcrs);
    if (mo->egress)
        mcastfwdr_egress_set_slots(mo->egress, k.t0, k.c0, k.ns_per_slot);
}

// The output's slots start at t: slot c leaves then.
void start_slots(manager_output *mo, int64_t t)
{
    mo->slots.held_since = -1;
    mo->slots.let_go = 0;
    set_slots_from(mo, t);
}

// A hold-up of the output's slots: the time they lag the card's clock at
// a cycle's start (`lag`, ns). One that passed kHeldNs is told once it is
// caught up, with how far behind it fell and how long the egress took to
// catch up (it cost nothing else).
void note_lag(manager_output *mo, int64_t lag, int64_t now)
{
    mcf::slot_clock &k = mo->slots;
    if (lag > kHeldNs) {
        if (k.held_since < 0) {
            k.held_since = now - lag;
            k.held_most = 0;
        }
        k.held_most = std::max(k.held_most, lag);
    } else if (k.held_since >= 0 && lag <= kCaughtUpNs) {
        mcf_post_log_braked(&mo->held_brake, SQ_LOG_WARN,
                            "MCF: Output %d: held up by the machine, its slots %lld ms behind at most (the "
                            "multiplexer stood %lld ms at most): caught up in %.1f s",
                            mo->id, (long long)(k.held_most / 1000000), (long long)(k.mux_stood / 1000000),
                            double(now - k.held_since) / 1e9);
        k.held_since = -1;
        k.mux_stood = 0;
    }
}

// The card time up to which the output's slots may be filled: a packet's
// delay past the time up to which every datagram of its inputs is handled
// (handled_ns by ingress source). A datagram handled later arrives no
// earlier than that, and so is due no earlier than that delay after it
// (but for a network's jitter, which the on-time span takes).
int64_t handled_until(manager_output *mo, const int64_t *handled_ns)
{
    mcf::out_queue &q = *mo->waiting;
    int64_t until = INT64_MAX;
    for (unsigned s = 0; s < q.sources(); ++s)
        if (const manager_input *mi = q.source(s).mi)
            until = std::min(until, handled_ns[mcf::manager_input_source(*mi)]);
    return until == INT64_MAX ? until : until + mcf::kClockDelayNs;
}

// How far behind its slots an output rides out: kAfreshNs (a decoder's
// link kDecoderAfreshNs), and no more than its queue holds at its rate,
// less a packet's delay and 50 ms for the bursts its inputs arrive in.
int64_t rides_out(const manager_output *mo)
{
    const mcf::slot_clock &k = mo->slots;
    const int64_t holds = int64_t(double(mo->waiting->capacity()) * k.ns_per_slot) - mcf::kClockDelayNs - 50'000'000;
    return std::min(mo->type == EGRTYPE_DEC ? kDecoderAfreshNs : kAfreshNs, holds);
}

// Slots `lag` behind the card's clock start afresh at `now`: the time they
// stood is let go as fill, and what waited (in the output's queue, tied to
// no slot yet) goes out in the free slots from here on. The `level`
// packets in the pool go first, at the output's rate: the next slot
// leaves (for the egress) right after them.
void restart_slots(manager_output *mo, int64_t now, uint32_t level, int64_t lag)
{
    mcf::slot_clock &k = mo->slots;
    mcf_post_log_braked(&mo->held_brake, SQ_LOG_WARN,
                        "MCF: Output %d: held up by the machine longer than it holds, its slots %lld ms behind (it "
                        "rides out %lld ms; the multiplexer stood %lld ms at most): they start afresh, that time let "
                        "go as fill, what waited goes out in the free slots (its programs' next PCRs flagged)",
                        mo->id, (long long)(lag / 1000000), (long long)(rides_out(mo) / 1000000),
                        (long long)(k.mux_stood / 1000000));
    k.held_since = -1;
    k.mux_stood = 0;
    k.let_go = lag;
    set_slots_from(mo, now - egress_buffer_ns() + int64_t(double(level) * k.ns_per_slot));
}

} // namespace

extern "C" {

void send_path_set_listener(const send_path_listener *l) { g_listener = l ? *l : send_path_listener{}; }

tsPkt *mcastfwdr_get_dup_pkt(const tsPkt *pkt)
{
    uint8_t *slot;
    if (kd_circbuf *cb = circbuf) {
        slot = kd_circbuf_get_write(cb); // the ring's mutex until the advance
        std::memcpy(slot, pkt, kPktSize);
        if (kd_circbuf_inc_write(cb, kPktSize, 0) != 0) {
            mcf_post_log(SQ_LOG_ERROR, "Circbuf error: %s", kd_frame_strerror(kd_errno));
            kd_circbuf_unlock_rdwr(cb);
        }
    } else {
        slot = g_spare_ring[g_spare_next++ % (sizeof g_spare_ring / kPktSize)];
        std::memcpy(slot, pkt, kPktSize);
    }
    return reinterpret_cast<tsPkt *>(slot);
}

int mcastfwdr_update_pid_list(kd_dataset *set, char *buf, size_t size, int pid)
{
    if (set && !kd_dataset_exists(set, pid) && kd_dataset_insert(set, pid) == 0 && buf)
        kd_dataset_to_string(set, buf, size);
    return 0;
}

int mcastfwdr_enqueue(manager_output *mo, manager_input *mi, int out_pid, int ca_id, const tsPkt *pkt, int in_pid)
{
    mcf::out_queue *q = mo->waiting.get();
    if (!q || !mcf::out_pool(mo) || !mi)
        return -1;
    const int s = q->source_of(manager_input_id(mi));
    if (s < 0)
        return -1;
    q->source(unsigned(s)).mi = mi;
    const int pid = (out_pid ? out_pid : in_pid) & 0x1FFF;
    const uint8_t kind = !is_listed(mo, pid) ? 0 : is_video(mo, pid) ? 1 : 2;
    const mcf::queued e{reinterpret_cast<const uint8_t *>(pkt),
                        mi->rx_ns,
                        mi->pkt_pos,
                        mo->ts_pkts_rx.load(std::memory_order_relaxed),
                        0,
                        uint16_t(in_pid),
                        uint16_t(out_pid),
                        ca_id,
                        0,
                        0,
                        kind};
    // A PCR of the input heard: the output's own keep the program's time
    // while it waits.
    if (carries_pcr(e.pkt) && pcr_windows_add(mo->pcrs, manager_input_id(mi), in_pid) == 0)
        if (pcr_window_info *w = pcr_windows_find(mo->pcrs, manager_input_id(mi), in_pid))
            w->heard_ns = mi->rx_ns;
    mcf::queued old;
    if (q->push(unsigned(s), e, &old)) {
        // Waited longest, and no slot came for it: lost as a full pool
        // loses a packet.
        const int lost = out_pid_of(old);
        lost_packet(mo->pid_flow[lost], mo->pid_flow[lost], old.pkt);
        if (mo->egress)
            mo->egress->stats.pool_full.fetch_add(1, std::memory_order_relaxed);
        mcf_post_log_braked(&mo->pool_full_brake, SQ_LOG_WARN, "MCF: Output %d: packet queue full, packet dropped",
                            mo->id);
    }
    return 0;
}

int mcastfwdr_output_advance(manager_output *mo, int64_t now) { return mcastfwdr_output_advance_to(mo, now, nullptr); }

int mcastfwdr_output_advance_to(manager_output *mo, int64_t now, const int64_t *handled_ns)
{
    mcastfwdr_ts_pool *pool = mcf::out_pool(mo);
    if (!mo->waiting || !pool || mcf::out_single_input(mo) || mo->configured_dest_bps <= 0)
        return 0;
    mcf::slot_clock &k = mo->slots;
    // None of its inputs streams: what waits still goes out (the tail of
    // its stream), then it sends nothing.
    if (!mcf::out_takes_packets(mo) && (!k.running || mo->waiting->waiting() == 0)) {
        k.running = false;
        return 0;
    }
    // What its egress has not taken yet: the multiplexer fills the slots
    // due by now but so far ahead of it at most.
    const uint32_t level = ts_pool_level(pool);
    const bool started = !k.running;
    if (started)
        start_slots(mo, now);
    // Which thread the machine held: the multiplexer's rounds, or else
    // the egress (its pool full to the lead).
    if (!started)
        k.mux_stood = std::max(k.mux_stood, now - k.last_round);
    k.last_round = now;
    const uint32_t lead = lead_slots(mo, pool);
    if (!started) {
        // How late its oldest slot not yet sent is for its egress (the
        // egress held up with its pool full to the lead, or the multiplexer
        // held up with the pool empty).
        const uint64_t c = mo->ts_pkts_rx.load(std::memory_order_relaxed);
        const int64_t lag = now - egress_buffer_ns() - k.time_of(c - std::min<uint64_t>(level, c));
        note_lag(mo, lag, now);
        // Too far behind to catch up: afresh, once the egress takes again.
        if (lag > rides_out(mo) && level < lead)
            restart_slots(mo, now, level, lag);
    }
    const uint64_t until = k.slot_at(handled_ns ? std::min(now, handled_until(mo, handled_ns)) : now);
    uint32_t room = level < lead ? lead - level : 0;
    know_heads(mo);
    int bytes = 0;
    for (uint64_t at = mo->ts_pkts_rx.load(std::memory_order_relaxed); at < until && room > 0;
         at = mo->ts_pkts_rx.load(std::memory_order_relaxed), --room) {
        const int rc = fill_slot(mo, at, k.time_of(at));
        if (rc < 0)
            break; // the pool is full: its egress is behind
        bytes += rc;
    }
    return bytes;
}

void mcastfwdr_output_forget_input(manager_output *mo, int input_id)
{
    if (mo && mo->waiting)
        mo->waiting->forget(input_id);
}

void mcastfwdr_output_set_rate(manager_output *mo, int bps)
{
    mcf::slot_clock &k = mo->slots;
    if (bps <= 0)
        return;
    if (k.running) {
        const uint64_t c = mo->ts_pkts_rx.load(std::memory_order_relaxed);
        k.t0 = k.time_of(c);
        k.c0 = c;
        k.ns_per_slot = kPktSize * 8e9 / double(bps);
        k.on_time = uint64_t(kOnTimeNs / k.ns_per_slot);
        if (mo->waiting)
            forget_heads(mo);
        if (mo->egress)
            mcastfwdr_egress_set_slots(mo->egress, k.t0, k.c0, k.ns_per_slot);
    }
}

int mcastfwdr_handle_and_send_msg_in(manager_input *mi, uint8_t *buf, int len, const struct timespec *tstamp)
{
    if (!mi || !buf)
        return -1;
    const int id = manager_input_id(mi);
    int plen = len;
    uint8_t *payload = rtp_hdr_skip(mi, buf, len, &plen);
    if (plen < 1) {
        mcf_post_log_braked(mi->rx.datagram_brake(), SQ_LOG_WARN, "Input %d: Invalid packet length (%d)", id, plen);
        return -1;
    }
    if (plen % kPktSize) {
        mcf_post_log_braked(mi->rx.datagram_brake(), SQ_LOG_WARN,
                            "Frame buffer not a multiple of 188! (%d) - Input %d.", plen, id);
        return -1;
    }
    // Without a receive stamp the datagram counts as received now.
    struct rx_time {
        manager_input *mi;
        bool set;
        ~rx_time()
        {
            if (set)
                mi->rx_ns = 0;
        }
    } rx_time{mi, mi->rx_ns <= 0};
    if (rx_time.set)
        mi->rx_ns = mcf::monotonic_ns();
    if (!mi->streaming.load(std::memory_order_relaxed))
        mi->rx.clear_pids();
    manager_input_update_stream_status(mi);
    const int n = plen / kPktSize;
    mi->rx.set_dvb_per_ip(n);
    totals.ip_packets_rx.fetch_add(1, std::memory_order_relaxed);
    totals.ts_packets_rx.fetch_add(n, std::memory_order_relaxed);
    mi->ts_packets_rx.fetch_add(uint64_t(n), std::memory_order_relaxed);
    if ((mi->type == INGRTYPE_NET || mi->type == INGRTYPE_ASIIN) && mi->is_bridged)
        mcastfwdr_ingress_send_ts_data_into_ring(payload, size_t(plen), id);
    int rc = 0;
    for (int i = 0; i < n; ++i) {
        uint8_t *b = payload + i * kPktSize;
        auto *pkt = reinterpret_cast<tsPkt *>(b);
        if (b[0] != 0x47) {
            mcf_post_log_braked(mi->rx.datagram_brake(), SQ_LOG_WARN,
                                "Input %d: packet %d of %d has no sync byte (0x%02x); rest of datagram dropped", id,
                                i + 1, n, b[0]);
            rc = -1;
            break;
        }
        const int pid = (b[1] & 0x1F) << 8 | b[2];
        mi->rx.note_pid(unsigned(pid));
        mi->rate.packet(b, unsigned(pid), unsigned(i));
        mi->clocks.packet(b, unsigned(pid), mi->pkt_pos, mi->rx_ns, unsigned(n - 1 - i));
        if (phindex_process(mi, pid, pkt, tstamp) == -1 && !phindex_find(id, pid))
            offer_unreferenced(mi, pkt, pid);
        if (mi->is_routable) {
            // Fetched per packet: a deferred rebuild inside the index may renew the list.
            unsigned singles = 0;
            manager_output *const *single = mcf::single_input_outputs(id, &singles);
            for (unsigned s = 0; s < singles; ++s)
                process_single_input_routing(single[s], id, pkt);
        }
        ++mi->pkt_pos;
    }
    mi->rate.datagram_done(unsigned(n));
    mi->clocks.datagram_done(mi->pkt_pos, mi->rx_ns);
    if (mi->rate.take_news())
        manager_input_take_measured_rate(mi);
    switch (const mcf::input_clocks::told n = mi->clocks.take_news(); n.what) {
    case mcf::input_clock::news::none: break;
    case mcf::input_clock::news::announced: break;
    case mcf::input_clock::news::cut: break; // its outputs tell what they leave out
    case mcf::input_clock::news::step:
        mi->pcr_discontinuity_occurred.store(1, std::memory_order_relaxed);
        mcf_post_log_braked(&mi->clock_step_brake, SQ_LOG_WARN,
                            "MCF: Input %d: its PCRs stepped unannounced, or came late for good: the clock of "
                            "PCR PID %u starts again there",
                            id, n.pid);
        break;
    case mcf::input_clock::news::arrival:
        mi->pcr_discontinuity_occurred.store(1, std::memory_order_relaxed);
        mcf_post_log_braked(&mi->clock_arrival_brake, SQ_LOG_WARN,
                            "MCF: Input %d: its sender runs slower than its PCRs: the packets timed "
                            "by PCR PID %u go out as they arrive",
                            id, n.pid);
        break;
    }
    return rc;
}

} // extern "C"
