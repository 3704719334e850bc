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

#include <kerrow/dataset.h>
#include <kerrow/frame.h>
#include <kerrow/pipe.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

send_path_listener g_listener{};

constexpr double kTicksPerPktMbps = 40608.0; // 188 x 8 x 27: one packet at 1 Mbit/s in 27 MHz ticks
constexpr double kDriftLimit = 40000.0;      // about 1.48 ms
constexpr double kRealignLimit = 350000.0;   // about 13 ms
// An interval of the input whose length differs from what its packets take
// at the input's measured rate by more than this (1 us: two PCRs each
// 500 ns off, ISO/IEC 13818-1 2.4.2.2) is a step of the input's clock, not
// a measure of its rate: the restamped PCRs keep their own rate across it.
constexpr double kRateTolerance = 27.0;
constexpr uint32_t kDriftErrorsBeforeRealign = 60;
// A drift beyond kRealignLimit is realigned once it has lasted this long
// in the input's clock, or at once beyond kDriftHardLimit. An output
// that mixes inputs places their packets in the order they come, so one
// sender's late datagrams move another program's PCRs tens of
// milliseconds against its clock; such an excursion passes, and the
// PCRs keep to their positions meanwhile.
constexpr double kDriftLasting = 27000000.0; // 1 s
// An input silent this long has lost its stream (mcf::kStreamLossNs): what
// comes after is a new one, whatever its PCRs say.
constexpr double kLostStreamTicks = mcf::kStreamLossNs * 0.027;
constexpr double kDriftHardLimit = 13500000.0; // 500 ms
constexpr int kPktSize = 188;
constexpr uint64_t kPcrModulus = 2576980377600ull; // 2^33 x 300
// An output places a PCR of its own on a program's PCR PID when the last
// one it sent is this old: in a free slot from kOwnPcrFreeS on, after any
// packet from kOwnPcrAnyS on (ETSI TR 101 290 2.3a: at most 40 ms apart);
// an input's PCRs closer than that at the output come alone. Not once the
// input's PCRs stopped for kOwnPcrStaleS.
constexpr double kOwnPcrFreeS = 0.035;
constexpr double kOwnPcrAnyS = 0.037;
constexpr double kOwnPcrStaleS = 0.3;
// pid_flow: bits 0-3 the counter last sent, bit 4 one was sent, bits 8-11
// what drops took off the counters, bit 12 the rest of a PES is dropped
// whole (its counters closed over), bit 13 the PID's last packet was
// dropped, bit 14 the rest of a cut PES is dropped (its counters left
// open), bit 15 a loss the PID's next packet must show by its counter.
constexpr uint16_t kFlowSent = 0x10, kFlowGap = 0x0F00, kFlowShedding = 0x1000, kFlowDropped = 0x2000,
                   kFlowCutting = 0x4000, kFlowCut = 0x8000;
constexpr uint16_t kFlowSlow = kFlowGap | kFlowShedding | kFlowDropped | kFlowCutting | kFlowCut;
// How far ahead of its rate (in caps of the fill engine, 100 ms of the
// output) an output drops what it routes: a video PES that starts, whole,
// from 1 on; the rest of a video PES under way, cut, from 2 on; a PES of
// any other stream (audio, data) that starts, whole, from 2.5 on, where
// its other streams alone overbook the output; anything, cut, from 3 on
// (the lead its pool keeps room for: MCF_POOL_LEAD_MS).
constexpr double kVideoStartCaps = 1.0, kVideoCutCaps = 2.0, kOtherStartCaps = 2.5, kCutAnyCaps = 3.0;
constexpr unsigned gap_of(uint16_t flow) { return flow >> 8 & 0x0F; }

// The receive time of the datagram being handled (monotonic ns), 0 when
// it has none: the outputs keep time by it while an input is silent
// (keep_time). Multiplexer only.
int64_t g_rx_ns = 0;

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

// A reference: the PCR goes out as received, flagged, and the window
// measures from here (lead: the output's fill lead now).
void reset_window(pcr_window_info *w, double pcr, uint8_t *af, double lead)
{
    w->suspect = 0;
    pcr_window_save_pcr(w, pcr, pcr);
    pcr_window_reset_pkts(w);
    pcr_window_restart(w, lead);
    af[1] |= 0x80; // discontinuity_indicator in the copy
}

// The input lost packets while its clock went on (its PCR's ticks over
// its packets, with continuity errors): the output's packets since the
// window's last PCR fell short of the time that passed by those of the
// lost datagrams, less what the output's clock filled for the silence
// (packet/output_clock.h), or went beyond it where the clock filled more.
// Every program of the output is as far off its clock. The output keeps
// the time base: what it owes goes out now as null packets, before this
// PCR (Q, at its position, moves with them); what it is ahead is held
// lead, paid back with null packets it does not send. Answers the lead.
double keep_time_base(manager_output *mo, pcr_window_info *w, uint64_t P, double &Q, double per_out_pkt, double lead)
{
    const double behind = double(mcastfwdr_get_dist(uint64_t(Q + 0.5) % kPcrModulus, P, kPcrModulus)) +
                          (lead - w->lead_ref) * per_out_pkt;
    if (behind > kDriftLimit) {
        const auto *null_pkt = reinterpret_cast<const tsPkt *>(mcastfwdr_fill_get_packet());
        const int owed = int(behind / per_out_pkt + 0.5);
        int sent = 0;
        while (sent < owed && __mcastfwdr_send(mo, 0, -1, null_pkt, CAN_INJECT) == kPktSize)
            ++sent;
        Q += sent * per_out_pkt;
        if (Q > MCF_PCR_MAX)
            Q = Q - MCF_PCR_MAX - 1;
        w->total_pkts_tx.curr += uint32_t(sent);
    } else if (behind < -kDriftLimit) {
        mcastfwdr_fill_add_held(mo->fill, -behind / per_out_pkt);
    }
    return mcastfwdr_fill_get_lead(mo->fill);
}

// Output packets in s seconds at the output's rate.
uint32_t out_pkts(const manager_output *mo, double s)
{
    return uint32_t(s * mo->configured_dest_bps / (kPktSize * 8.0));
}

// Ticks of the input's clock one packet of the output takes (the input's
// rate as measured since the last reference, else as configured).
double ticks_per_out_pkt(const pcr_window_info *w)
{
    const mcastfwdr_tmr *t = pcr_window_get_tmr(w);
    const double in = t ? t->mbps_in : 0, out = t ? t->mbps_in + t->mbps_fill : 0;
    if (!(out > 0))
        return 0;
    const double per_pkt = pcr_window_ticks_per_pkt(w);
    return per_pkt > 0 && in > 0 ? per_pkt * in / out : kTicksPerPktMbps / out;
}

// a before b on the circle of packet counts.
bool earlier(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
bool reached(uint32_t c, uint32_t at) { return int32_t(c - at) >= 0; }

// Where the output's PCR streams next fall due for a PCR of its own, from
// output packet c: a stream whose input's PCRs stopped is left out.
void own_pcr_deadlines(manager_output *mo, uint32_t c)
{
    const uint32_t free_after = out_pkts(mo, kOwnPcrFreeS), any_after = out_pkts(mo, kOwnPcrAnyS),
                   stale = out_pkts(mo, kOwnPcrStaleS);
    bool due = false;
    uint32_t free_at = 0, any_at = 0;
    const pcr_window_infos *s = mo->pcrs;
    for (int i = 0; s && i < s->count; ++i) {
        const pcr_window_info *w = s->pcr_window[i];
        if (!w->own_pcrs || c - w->in_pcr_at > stale)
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

// An adaptation-field-only packet on the stream of window w, carrying the
// PCR of output packet c (where it goes): no payload, so its continuity
// counter repeats the PID's last.
const uint8_t *own_pcr_packet(manager_output *mo, pcr_window_info *w, uint32_t c)
{
    static constexpr std::array<uint8_t, kPktSize> kTemplate = [] {
        std::array<uint8_t, kPktSize> p{};
        for (auto &b : p)
            b = 0xFF;
        p[0] = 0x47;
        p[3] = 0x20; // adaptation field only
        p[4] = kPktSize - 5;
        p[5] = 0x10; // PCR_flag
        return p;
    }();
    uint8_t *p = dup(kTemplate.data());
    const uint16_t pid = w->out_pid, flow = mo->pid_flow[pid & 0x1FFF];
    p[1] = uint8_t(pid >> 8 & 0x1F);
    p[2] = uint8_t(pid);
    p[3] = uint8_t(0x20 | (flow & 0x0F));
    double q =
        pcr_window_get_pcr_prev_calc(w) + (double(c - w->total_pkts_tx.prev) + w->tx_carried) * ticks_per_out_pkt(w);
    while (q > MCF_PCR_MAX)
        q -= MCF_PCR_MAX + 1;
    uint64_t n = uint64_t(q + 0.5);
    if (n >= kPcrModulus)
        n -= kPcrModulus;
    tsphPcrSet(p + 6, n);
    w->out_pcr_at = c;
    own_pcr_deadlines(mo, c);
    return p;
}

// Whether a stream may be due for a PCR of the output's own at packet c,
// in a free slot or (any) in any slot: the test every slot makes.
inline bool own_pcr_maybe_due(const manager_output *mo, uint32_t c, bool any)
{
    return mo->own_pcr_due && reached(c, any ? mo->own_pcr_any_at : mo->own_pcr_free_at);
}

// The stream most overdue for a PCR of the output's own at packet c, in a
// free slot or (any) in any slot; null when none is.
pcr_window_info *own_pcr_due(manager_output *mo, uint32_t c, bool any)
{
    if (!own_pcr_maybe_due(mo, c, any))
        return nullptr;
    const uint32_t after = out_pkts(mo, any ? kOwnPcrAnyS : kOwnPcrFreeS), stale = out_pkts(mo, kOwnPcrStaleS);
    pcr_window_info *most = nullptr;
    const pcr_window_infos *s = mo->pcrs;
    for (int i = 0; s && i < s->count; ++i) {
        pcr_window_info *w = s->pcr_window[i];
        if (w->own_pcrs && c - w->in_pcr_at <= stale && reached(c, w->out_pcr_at + after) &&
            (!most || earlier(w->out_pcr_at, most->out_pcr_at)))
            most = w;
    }
    if (!most)
        own_pcr_deadlines(mo, c); // streams gone stale since
    return most;
}

// The restamping of one PCR on the debug stream while that is open: one
// line a PCR, naming input, output and PID, with the values when the PCR
// was restamped.
class pcr_trace {
public:
    pcr_trace(int in_id, int out_id, int pid) : f_(mcfwdrDebugStreamFile(DSID_MCASTFWDR))
    {
        if (f_)
            std::fprintf(f_, "Input %u Output %u PID= %4x", unsigned(in_id), unsigned(out_id), unsigned(pid));
    }
    pcr_trace(const pcr_trace &) = delete;
    pcr_trace &operator=(const pcr_trace &) = delete;
    ~pcr_trace()
    {
        if (!f_)
            return;
        if (open_) // a reference PCR or none to restamp: the line ends bare
            std::fputc('\n', f_);
        std::fflush(f_);
    }
    void restamped(uint64_t actual, uint64_t calc, int64_t diff, uint32_t disc)
    {
        if (!f_)
            return;
        std::fprintf(f_, "  PCR actual= %llu PCR_calc= %llu Diff= %lld Disc= %u\n", (unsigned long long)actual,
                     (unsigned long long)calc, (long long)diff, unsigned(disc));
        open_ = false;
    }
    void realign(int out_id)
    {
        if (f_)
            std::fprintf(f_, "  ==== Restart output %u to realign PCRs ==== \n", unsigned(out_id));
    }

private:
    FILE *f_;
    bool open_ = true;
};

void offer_unreferenced(manager_input *mi, tsPkt *pkt, int pid)
{
    int taken = 0;
    mcf::for_each_output([&](manager_output *mo) { process_unreferenced_data(mo, mi, pkt, &taken); });
    if (!taken)
        add_ignored_pid_handler(mi, pid);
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

int mcastfwdr_handle_adaptation_field(uint8_t *af, const adaptation_field *flags, pcr_window_infos *pcrs,
                                      pcr_window_info *window, manager_input *mi, manager_output *mo, int pid,
                                      pcr_pts_service *svc)
{
    if (!af || !flags || flags->length == 0 || !mi || !mo)
        return 0;
    const int in_id = manager_input_id(mi);
    if (flags->discontinuity_indicator) {
        if (kd_log_brake_pass(mi->rx.pcr_brake(), nullptr))
            mcf_post_log(SQ_LOG_INFO, "Input %d: Detected PCR discontinuity (pid %d).", in_id, pid);
    }
    if (!flags->pcr_flag)
        return 0;
    pcr_windows_add(pcrs, mi, mo, pid);
    pcr_trace trace(in_id, mo->id, pid);
    pcr_window_info *w = window;
    if (!w) {
        // A window made just now starts counting here.
        w = pcr_windows_find(pcrs, in_id, pid);
        pcr_window_save_pkts(w, pcr_window_get_total_pkts_rx(w), mcf::out_ts_pkts_rx(mo));
    }
    if (!w)
        return 0;
    uint8_t *field = af + 2;
    const uint64_t p_ticks = pcr_t_to_pcr(tsphPcrGet(field));
    const double P = double(p_ticks);
    if (svc)
        svc->pcr_base = p_ticks / 300;
    // What the input brought since its last PCR beside its packets: its
    // receive time then and its continuity errors since.
    const int64_t rx_ns_before = w->rx_ns;
    const uint32_t cc_before = w->cc_errors;
    w->rx_ns = mi->rx_ns;
    w->cc_errors = mi->cc_errors_seen;
    double lead = mcastfwdr_fill_get_lead(mo->fill);
    if (pcr_window_ignore_first_few(w) || flags->discontinuity_indicator) {
        w->step_tpp = 0;
        reset_window(w, P, af, lead);
        return 0;
    }
    const mcastfwdr_tmr *tmr = pcr_window_get_tmr(w);
    const double mbps_in = tmr ? tmr->mbps_in : 0, mbps_out = tmr ? tmr->mbps_in + tmr->mbps_fill : 0;
    const double prev_actual = pcr_window_get_pcr_prev_actual(w);
    const double D = P >= prev_actual ? P - prev_actual : (MCF_PCR_MAX - prev_actual) + P + 1;
    const double rx = pcr_window_get_pkts_rx(w), tx = pcr_window_get_pkts_tx_now(w);
    // A repeated PCR, no packets between two PCRs or a rate of 0 give no
    // ratio: start again from this PCR.
    if (!(D > 0) || !(mbps_in > 0) || !(mbps_out > 0) || !(rx > 0)) {
        reset_window(w, P, af, lead);
        return 0;
    }
    // Whether the interval's ticks are what its packets take: at the
    // input's clock as measured since the reference; before that at the
    // rate the output counts for the input, at the rate the input's own
    // PCRs hold (mi->rate), or at the rate of the interval that broke with
    // those (a new rate of the input when this one keeps to it).
    const double measured = pcr_window_ticks_per_pkt(w);
    auto on = [&](double tpp) { return tpp > 0 && std::fabs(D - rx * tpp) <= kDriftLimit; };
    const bool on_rate = measured > 0
                             ? on(measured)
                             : on(kTicksPerPktMbps / mbps_in) || on(mi->rate.ticks_per_packet()) || on(w->step_tpp);
    // An interval whose ticks outrun its packets (PCRs more than 100 ms
    // apart only so) by as much as the time between their arrivals, short
    // of a lost stream, is a loss of packets while the input's clock went
    // on, where the input's counters jumped: its time base holds, and the
    // loss shows in the counters. Where they have not jumped (yet), the
    // next PCR decides: a jump since, a loss; none, the interval broke with
    // the input's rate (a new one, or a step of its clock), and that PCR is
    // the reference. Any other interval that breaks with the rate is a
    // step: this PCR is the reference.
    const bool far = D >= MCF_PCR_STEP_RESET;
    bool lost = false;
    if (w->suspect) {
        w->suspect = 0;
        if (mi->cc_errors_seen == w->suspect_cc) {
            w->step_tpp = w->suspect_tpp;
            mi->pcr_discontinuity_occurred.store(1, std::memory_order_relaxed);
            reset_window(w, P, af, lead);
            return 0;
        }
        lost = true;
    }
    bool suspect = false;
    if (far || !on_rate) {
        const double expected = rx * (measured > 0 ? measured : kTicksPerPktMbps / mbps_in);
        const double arrival = rx_ns_before > 0 && mi->rx_ns > 0 ? double(mi->rx_ns - rx_ns_before) * 0.027 : -1;
        const bool jumped = mi->cc_errors_seen != cc_before;
        const bool short_of_time = D > expected + kDriftLimit && D < kLostStreamTicks;
        const bool in_time = arrival >= 0 ? std::fabs(arrival - D) < (D - expected) / 2 : !far;
        lost = lost || (short_of_time && in_time && jumped);
        suspect = short_of_time && in_time && !jumped && arrival >= 0;
        if (!lost && !suspect) {
            w->step_tpp = far ? 0 : D / rx;
            mi->pcr_discontinuity_occurred.store(1, std::memory_order_relaxed);
            reset_window(w, P, af, lead);
            return 0;
        }
        if (suspect) {
            w->suspect = 1;
            w->suspect_cc = cc_before;
            w->suspect_tpp = D / rx;
        }
    }
    w->step_tpp = 0;
    // The input's rate over the rate the output counts for it (k) is
    // measured over every interval since the reference that agrees with
    // it, not over this one alone: an interval a little long or short (a
    // looped file's seam, a PCR of the input off by some microseconds)
    // would otherwise move this PCR off its position by as much. Such a
    // step is left to the drift, and so is a loss.
    double per_pkt = measured;
    if (!lost && !suspect && (per_pkt <= 0 || std::fabs(D - rx * per_pkt) <= kRateTolerance)) {
        pcr_window_measure_rate(w, rx, D);
        per_pkt = pcr_window_ticks_per_pkt(w);
    }
    if (per_pkt <= 0)
        per_pkt = kTicksPerPktMbps / mbps_in;
    const double k = kTicksPerPktMbps / per_pkt / mbps_in;
    // The output's packets since the last PCR at the output's rate, in the
    // input's clock: 1 / (k x mbps_out x (1 / 40,608)) ticks each.
    const double per_out_pkt = kTicksPerPktMbps / (k * mbps_out);
    double Q = pcr_window_get_pcr_prev_calc(w) + tx * per_out_pkt;
    if (Q > MCF_PCR_MAX)
        Q = Q - MCF_PCR_MAX - 1;
    if (lost)
        lead = keep_time_base(mo, w, p_ticks, Q, per_out_pkt, lead);
    uint64_t N = uint64_t(Q + 0.5);
    if (N >= kPcrModulus)
        N -= kPcrModulus;
    tsphPcrSet(field, N);
    // P - N the short way round the PCR circle: a wrap between them is no drift.
    const int64_t diff = mcastfwdr_get_dist(N, p_ticks, kPcrModulus);
    trace.restamped(p_ticks, N, diff, mi->pcr_discontinuity_occurred.load(std::memory_order_relaxed));
    // The output's PCR leads the input's by the packets it sent ahead of
    // its rate since the reference (its fill lead; a run of routed packets
    // in an output below its input's rate): its buffering, which it pays
    // back. What is left is drift between the input's clock and the
    // output's, realigned with the PCR as received, flagged. Just after
    // the input rate the window counts changed in place, at once beyond
    // the allowance of an interval: the window's time before the change
    // went at a rate that was not the input's.
    const double drift = double(diff) + (lead - w->lead_ref) * per_out_pkt;
    const bool recheck = w->recheck;
    w->recheck = 0;
    const double limit = recheck ? kDriftLimit : kRealignLimit;
    const bool beyond =
        (drift > limit || drift < -limit) && !mi->pcr_discontinuity_occurred.load(std::memory_order_relaxed);
    if (!beyond)
        w->drift_since = -1;
    else if (w->drift_since < 0)
        w->drift_since = P;
    const double lasted =
        beyond ? (P >= w->drift_since ? P - w->drift_since : MCF_PCR_MAX - w->drift_since + P + 1) : 0;
    if (beyond && (recheck || lasted >= kDriftLasting || drift > kDriftHardLimit || drift < -kDriftHardLimit)) {
        w->drift_since = -1;
        tsphPcrSet(field, p_ticks);
        reset_window(w, P, af, lead);
        const uint32_t errors = mo->pcr_drift_err_cnt.load(std::memory_order_relaxed);
        if (errors <= kDriftErrorsBeforeRealign) {
            mo->pcr_drift_err_cnt.store(errors + 1, std::memory_order_relaxed);
            return 0;
        }
        mo->pcr_drift_err_cnt.store(0, std::memory_order_relaxed);
        trace.realign(mo->id);
        if (g_listener.rebuild_fill_engine)
            g_listener.rebuild_fill_engine(mo);
        return 0;
    }
    pcr_window_save_pcr(w, P, Q);
    pcr_window_reset_pkts(w);
    if (svc) {
        svc->pcr_base = N / 300;
        svc->pcr_base_is_updated = 1;
    }
    return 0;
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

// After a routed packet and its fill: a PCR of the output's own that no
// free slot took in time, and the due tables when no free slot came for
// the least spacing of the tables (a run of routed packets in an output
// below its inputs' rate), go out beyond the output's share, which it
// pays back as it pays for the routed packets: ahead of what it routes
// once it runs out of room. Bytes queued.
[[gnu::noinline]] int place_due_now(manager_output *mo)
{
    int bytes = 0;
    for (int i = 0; i < PCR_WINDOWS_MAX; ++i) {
        const uint32_t c = mcf::out_ts_pkts_rx(mo);
        pcr_window_info *w = own_pcr_due(mo, c, true);
        if (!w || put(mo, c, own_pcr_packet(mo, w, c), 0, -1) != kPktSize)
            break;
        mcastfwdr_fill_add_lead(mo->fill, 1);
        bytes += kPktSize;
    }
    const uint32_t c = mcf::out_ts_pkts_rx(mo);
    if (c - mo->last_free_slot <= mo->PTKS_PER_SYS)
        return bytes;
    mo->last_free_slot = c;
    if (const uint8_t *p = due_slot_packet(mo, c); p && put(mo, c, p, 0, -1) == kPktSize) {
        mcastfwdr_fill_add_lead(mo->fill, 1);
        bytes += kPktSize;
    }
    return bytes;
}
inline int place_due(manager_output *mo)
{
    const uint32_t c = mcf::out_ts_pkts_rx(mo);
    return own_pcr_maybe_due(mo, c, true) || c - mo->last_free_slot > mo->PTKS_PER_SYS ? place_due_now(mo) : 0;
}

} // extern "C"

namespace {

// A routed packet dropped for room; the output's lead pays for it. Where
// its PES goes whole (`closed`), the counters of the PID's later packets
// close the gap, so that a receiver meets a missing PES, not a damaged
// one (a repeat of the packet before it takes nothing off them); where it
// cuts a PES, the gap stays for the receiver to see. Always null.
[[gnu::noinline]] const uint8_t *drop_for_room(manager_output *mo, uint16_t &flow, const uint8_t *b, bool closed)
{
    if (closed && (b[3] & 0x10))
        flow = uint16_t((flow & ~kFlowGap) | ((gap_of(flow) + 1) & 0x0F) << 8);
    flow |= kFlowDropped;
    mcastfwdr_fill_add_lead(mo->fill, -1);
    mo->table_injection_is_failing.store(1, std::memory_order_relaxed); // its alarm: more than the rate
    if (mo->egress)
        mo->egress->stats.over_rate.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
}

// The first packet of what an output leaves out for room: a PES dropped
// whole (video or other) or cut, counted and told.
[[gnu::noinline]] void count_left_out(manager_output *mo, std::atomic<uint64_t> egress_counters::*what)
{
    if (!mo->egress)
        return;
    egress_counters &s = mo->egress->stats;
    (s.*what).fetch_add(1, std::memory_order_relaxed);
    mcf_post_log_braked(&mo->over_rate_brake, SQ_LOG_WARN,
                        "MCF: Output %d overbooked: its programs exceed its rate, packets dropped (PES left out: "
                        "%llu video, %llu other; PES cut: %llu)",
                        mo->id, (unsigned long long)s.pes_dropped_video.load(std::memory_order_relaxed),
                        (unsigned long long)s.pes_dropped_other.load(std::memory_order_relaxed),
                        (unsigned long long)s.pes_cut.load(std::memory_order_relaxed));
}

bool is_video(const manager_output *mo, int pid) { return mo->pid_video[pid >> 6 & 0x7F] >> (pid & 63) & 1; }

// A routed packet of a PID that sheds, cuts or has lost packets, or of an
// output ahead of its rate by its cap: see routed_packet.
[[gnu::noinline]] const uint8_t *routed_packet_slow(manager_output *mo, int pid, uint16_t &flow, const uint8_t *b)
{
    const bool payload = b[3] & 0x10;
    // The input's second copy of its last packet (same counter, with
    // payload: the counter the output sent plus what drops took off) goes
    // where the first went: counted as a gap once dropped, or sent after
    // the first was dropped, it would give other bytes the counter of a
    // packet already sent, and a PES whose first packet went would lose
    // its rest.
    const bool repeat = payload && (flow & kFlowSent) && ((b[3] - (flow & 0x0F) - gap_of(flow)) & 0x0F) == 0;
    if (repeat && (flow & kFlowDropped))
        return drop_for_room(mo, flow, b, false);
    if (!repeat) {
        const bool starts = payload && (b[1] & 0x40);
        if (starts)
            flow &= uint16_t(~(kFlowShedding | kFlowCutting));
        else if (flow & (kFlowShedding | kFlowCutting))
            return drop_for_room(mo, flow, b, flow & kFlowShedding);
        const double lead = mcastfwdr_fill_over_lead(mo->fill), cap = mo->fill->LEAD_CAP;
        const bool video = is_video(mo, pid);
        if (starts && lead >= cap * (video ? kVideoStartCaps : kOtherStartCaps)) {
            flow |= kFlowShedding;
            count_left_out(mo, video ? &egress_counters::pes_dropped_video : &egress_counters::pes_dropped_other);
            return drop_for_room(mo, flow, b, true);
        }
        if (!starts && lead >= cap * (video ? kVideoCutCaps : kCutAnyCaps)) {
            if (payload) {
                flow |= kFlowCutting | kFlowCut;
                count_left_out(mo, &egress_counters::pes_cut);
            }
            return drop_for_room(mo, flow, b, false);
        }
    }
    unsigned gap = gap_of(flow);
    if ((flow & kFlowCut) && payload && (flow & kFlowSent)) {
        // The counter must jump where packets were lost: by at least two
        // (one more would read as the next packet, none as a repeat).
        const unsigned step = (b[3] - gap - flow) & 0x0F;
        if (step <= 1)
            gap = (gap - (2 - step)) & 0x0F;
        flow = uint16_t((flow & ~(kFlowGap | kFlowCut)) | gap << 8);
    } else if (!(flow & kFlowSent)) {
        flow &= uint16_t(~kFlowCut); // nothing sent before: no counter to jump from
    }
    if (gap) {
        uint8_t *copy = dup(b);
        copy[3] = uint8_t((copy[3] & 0xF0) | ((copy[3] - gap) & 0x0F));
        b = copy;
    }
    flow = uint16_t((flow & 0xFFE0 & ~kFlowDropped) | kFlowSent | (b[3] & 0x0F));
    return b;
}

// A routed packet as the output sends it on `pid`: itself, a copy with its
// continuity counter moved past the packets dropped before it, or null
// when it is dropped for room (see kVideoStartCaps).
[[gnu::always_inline]] inline const uint8_t *routed_packet(manager_output *mo, int pid, const uint8_t *b)
{
    uint16_t &flow = mo->pid_flow[pid];
    if (__builtin_expect((flow & kFlowSlow) || mcastfwdr_fill_over_cap(mo->fill, kVideoStartCaps), 0))
        return routed_packet_slow(mo, pid, flow, b);
    flow = uint16_t((flow & 0xFFE0) | kFlowSent | (b[3] & 0x0F));
    return b;
}

// A routed packet with payload the full pool refused: its PID's counter
// stays at the last packet sent, and the next packet shows the loss.
[[gnu::noinline]] void lost_to_full_pool(uint16_t &flow, uint16_t before, const uint8_t *b)
{
    if (b[3] & 0x10)
        flow = uint16_t((flow & ~(0x1F | kFlowDropped)) | (before & 0x1F) | kFlowCut);
}

// How much more held lead an output may take on: its lead stays within
// what its pool keeps room for (kCutAnyCaps of its cap, MCF_POOL_LEAD_MS).
double held_room(const manager_output *mo)
{
    return mo->fill->LEAD_CAP * kCutAnyCaps - mcastfwdr_fill_get_lead(mo->fill);
}

// The output's time while an input is silent (packet/output_clock.h), at
// the receive time of the datagram handled now: the null packets it owes,
// in free slots, or what a late input's held-up packets take back from
// them, as held lead. Bytes queued.
[[gnu::noinline]] int keep_time(manager_output *mo)
{
    output_clock &clock = mo->clock;
    if (mo->clock_inputs_changed) {
        int32_t ids[OUTPUT_CLOCK_INPUTS];
        int n = 0;
        for (const out_services &os : mo->unique_inputs)
            if (n < OUTPUT_CLOCK_INPUTS && os.input_id >= 0 && os.input_id < PCR_WINDOWS_MAX_INPUT_ID)
                ids[n++] = os.input_id;
        output_clock_set_inputs(&clock, ids, n);
        mo->clock_inputs_changed = false;
    }
    if (!mo->pcrs || !mo->fill)
        return 0;
    // Each input's rate as the output counts it (its own where its PCRs
    // hold another than its configured one: its arrivals, which may come
    // in bursts, would not tell it), and its latest receive time.
    for (int i = 0; i < clock.n; ++i) {
        const manager_input *mi = manager_inputs_find_by_id(clock.in[i].id);
        clock.in[i].rate = mi ? mi->rate_bps / (kPktSize * 8.0) / 1e9 : 0;
        clock.in[i].heard_ns = mi ? mi->last_rx_ns.load(std::memory_order_relaxed) : 0;
    }
    const output_clock_step step =
        output_clock_check(&clock, g_rx_ns, mcf::out_ts_pkts_rx(mo), mcastfwdr_fill_sent_lead(mo->fill), held_room(mo),
                           mo->configured_dest_bps / (kPktSize * 8.0) / 1e9, mo->pcrs->rx_by_input);
    mcastfwdr_fill_add_held(mo->fill, step.take_back);
    const auto *null_pkt = reinterpret_cast<const tsPkt *>(mcastfwdr_fill_get_packet());
    int sent = 0;
    while (sent < step.nulls && __mcastfwdr_send(mo, 0, -1, null_pkt, CAN_INJECT) == kPktSize)
        ++sent;
    output_clock_unsent(&clock, step.nulls - sent);
    return sent * kPktSize;
}

// Between checks, while an input heard again may be bringing what it held
// up: what it brought so far that the output takes back now.
[[gnu::noinline]] void take_back_now(manager_output *mo)
{
    if (mo->fill && mo->pcrs)
        mcastfwdr_fill_add_held(mo->fill, output_clock_take_back(&mo->clock, held_room(mo), mo->pcrs->rx_by_input));
}

// A datagram with a receive time a millisecond past the output's last
// check: one comparison otherwise, and one more while an input heard again
// may be bringing what it held up. In line in the send path.
[[gnu::always_inline]] inline int keep_time_now(manager_output *mo)
{
    if (g_rx_ns - mo->clock.checked_ns >= OUTPUT_CLOCK_CHECK_NS)
        return keep_time(mo);
    if (__builtin_expect(mo->clock.back_end != 0, 0))
        take_back_now(mo);
    return 0;
}

} // namespace

extern "C" {

int mcastfwdr_keep_time(manager_output *mo) { return keep_time_now(mo); }

void mcastfwdr_pcr_stream_sent(manager_output *mo, int in_id, int pid, int out_pid, uint32_t at, int placed)
{
    pcr_window_info *w = pcr_windows_find(mo->pcrs, in_id, pid);
    if (!w)
        return;
    w->out_pid = uint16_t(out_pid);
    w->in_pcr_at = at;
    if (placed)
        w->out_pcr_at = at;
    w->own_pcrs = 1;
    own_pcr_deadlines(mo, at);
}

int __mcastfwdr_send(manager_output *mo, int out_pid, int ca_id, const tsPkt *pkt, pkt_inject inject)
{
    const uint32_t c = mcf::out_ts_pkts_rx(mo);
    const auto *out = reinterpret_cast<const uint8_t *>(pkt);
    if (inject == CAN_INJECT) {
        // A free slot: a PCR of the output's own that is due, a due table
        // packet, else the null packet (never the input's own unrouted
        // packet).
        mo->last_free_slot = c;
        const uint8_t *slot = nullptr;
        if (pcr_window_info *w = own_pcr_maybe_due(mo, c, false) ? own_pcr_due(mo, c, false) : nullptr)
            slot = own_pcr_packet(mo, w, c);
        else
            slot = due_slot_packet(mo, c);
        out = slot ? slot : mcastfwdr_fill_get_packet();
        out_pid = 0;
    }
    return put(mo, c, out, out_pid, ca_id);
}

int mcastfwdr_handle_send_and_fill(manager_output *mo, int out_pid, int ca_id, const tsPkt *pkt, int in_pid,
                                   pkt_inject inject)
{
    mcastfwdr_fill *fill = mo->fill;
    if (!fill || !mcf::out_pool(mo))
        return -1;
    const int kept = keep_time_now(mo);
    if (!mcastfwdr_fill_can_send_packet(fill, in_pid))
        return 0;
    uint16_t *flow = nullptr, before = 0;
    if (inject == CANNOT_INJECT) {
        const int pid = (out_pid ? out_pid : in_pid) & 0x1FFF;
        flow = &mo->pid_flow[pid];
        before = *flow;
        const uint8_t *b = routed_packet(mo, pid, reinterpret_cast<const uint8_t *>(pkt));
        if (!b)
            return 0;
        pkt = reinterpret_cast<const tsPkt *>(b);
    }
    if (__mcastfwdr_send(mo, out_pid, ca_id, pkt, inject) < 0) {
        if (flow)
            lost_to_full_pool(*flow, before, reinterpret_cast<const uint8_t *>(pkt));
        return -1;
    }
    int bytes = kept + kPktSize;
    if (mcastfwdr_fill_get_mbps_fill(fill) > 0) {
        const int n = mcastfwdr_fill_get_num_packets(fill);
        const auto *null_pkt = reinterpret_cast<const tsPkt *>(mcastfwdr_fill_get_packet());
        for (int i = 0; i < n; ++i) {
            if (__mcastfwdr_send(mo, 0, -1, null_pkt, CAN_INJECT) != kPktSize)
                break;
            bytes += kPktSize;
        }
    }
    return bytes + place_due(mo);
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
    g_rx_ns = mi->rx_ns;
    struct rx_time_end {
        ~rx_time_end() { g_rx_ns = 0; }
    } rx_time_end;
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
    for (int i = 0; i < n; ++i) {
        uint8_t *b = payload + i * kPktSize;
        auto *pkt = reinterpret_cast<tsPkt *>(b);
        if (b[0] != 0x47) {
            mcf_post_log_braked(mi->rx.datagram_brake(), SQ_LOG_WARN,
                                "Input %d: packet %d of %d has no sync byte (0x%02x); rest of datagram dropped", id,
                                i + 1, n, b[0]);
            return -1;
        }
        const int pid = (b[1] & 0x1F) << 8 | b[2];
        mi->rx.note_pid(unsigned(pid));
        mi->rate.packet(b, unsigned(pid), unsigned(i)); // before the outputs restamp its PCR
        if (phindex_process(mi, pid, pkt, tstamp) == -1 && !phindex_find(id, pid))
            offer_unreferenced(mi, pkt, pid);
        if (!mi->is_routable)
            continue;
        // Fetched per packet: a deferred rebuild inside the index may renew the list.
        unsigned singles = 0;
        manager_output *const *single = mcf::single_input_outputs(id, &singles);
        for (unsigned s = 0; s < singles; ++s)
            process_single_input_routing(single[s], id, pkt);
    }
    mi->rate.datagram_done(unsigned(n));
    if (mi->rate.take_news())
        manager_input_follow_rate(mi);
    return 0;
}

} // extern "C"
