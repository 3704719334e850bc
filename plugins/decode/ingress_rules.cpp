// Packet rules of one decoder channel (ISO/IEC 13818-1 2.4.4 for PAT and
// PMT, ETSI EN 300 468 5.2.3 for the SDT).
#include "ingress.h"

#include <kerrow/pipe.h>

#include <kd/byte_reader.h>
#include <mpegts_crc.h>
#include <psi_pat.h>
#include <psi_pmt.h>
#include <psi_section.h>
#include <ts_packet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

const uint32_t decode_tmr_bps[DEC_CHANNELS] = {100000000, 25000000};

namespace {

constexpr uint16_t kPidPat = 0x0000, kPidSdt = 0x0011, kPidNull = 0x1FFF;
constexpr uint8_t kTidPat = 0x00, kTidPmt = 0x02, kTidSdtActual = 0x42;
// The largest section these tables may have: 3 bytes up to and including section_length, plus a
// length of at most 1021. It must not exceed the size of section_, which fetch() and rule_sdt()
// fill.
constexpr size_t kSection = 1024;

const tsPkt *as_pkt(const uint8_t *p) { return reinterpret_cast<const tsPkt *>(p); }

using kd::byte_reader;

// A fetched section whose CRC holds; else -1 (counted as not complete).
int fetch(section_dmux *d, uint8_t *buf)
{
    const int len = section_dmux_get_section(d, buf, kSection);
    // 12 bytes are the 8-byte section header and the 4-byte CRC. The parsers rely on this minimum
    // when they take 4 off the length.
    if (len < 12 || DvbCrc32Check(buf, size_t(len)) != 1)
        return -1;
    return len;
}

// The elementary streams of a checked PMT section; false when a loop
// runs past the section.
bool parse_pmt(const uint8_t *sec, int len, pid_info_data &info)
{
    // For example, after the 8 header bytes, E1 01 F0 00 1B E1 01 F0 00 gives PCR PID 0x101, no
    // program descriptors, then one stream of type 0x1B on PID 0x101: H.264 video.
    byte_reader r{sec, size_t(len) - 4}; // without the CRC
    r.skip(8);
    info.pcr_pid = r.u16() & 0x1FFF;
    r.skip(r.u16() & 0x0FFF);
    while (!r.bad && r.left > 0) {
        const uint8_t type = r.u8();
        const uint16_t pid = r.u16() & 0x1FFF;
        r.skip(r.u16() & 0x0FFF);
        // An entry cut short by the end of the section is not stored, and the return value below
        // rejects the whole table.
        if (r.bad)
            break;
        // With several video streams the last one listed wins. Audio streams are kept in table
        // order up to DEC_MAX_AUDIO_PIDS, and further ones are ignored.
        switch (type) {
        case 0x24: info.video_pid = pid, info.video_mode = M30_VIDEO_MODE_HEVC; break;
        case 0x1B: info.video_pid = pid, info.video_mode = M30_VIDEO_MODE_H264; break;
        case 0x02: info.video_pid = pid, info.video_mode = M30_VIDEO_MODE_MPEG2; break;
        case 0x11:
        case 0x03:
            if (info.audio_count < DEC_MAX_AUDIO_PIDS)
                info.audio[info.audio_count++] = {pid, type == 0x11 ? M30_AUDIO_MODE_AAC_LC : M30_AUDIO_MODE_MPEG1_L2};
            break;
        default: break;
        }
    }
    return !r.bad;
}

// Names of the first service when its first descriptor is a service
// descriptor (tag 0x48); empty otherwise. False when the section is
// malformed.
bool parse_sdt_names(const uint8_t *sec, int len, std::string_view &name, std::string_view &provider)
{
    byte_reader r{sec, size_t(len) - 4};
    r.skip(11); // header, original_network_id, reserved
    name = provider = {};
    if (r.left == 0)
        return !r.bad;
    r.skip(3); // service_id, EIT flags
    const uint16_t loop = r.u16() & 0x0FFF;
    // Too short for a descriptor's tag and length byte: a service without names, which is valid.
    if (loop < 2)
        return !r.bad;
    const uint8_t tag = r.u8(), dlen = r.u8();
    if (r.bad || tag != 0x48)
        return !r.bad;
    byte_reader d = r.sub(dlen);
    d.skip(1); // service_type
    std::string_view prov = d.text(d.u8());
    std::string_view nm = d.text(d.u8());
    // The results are assigned after this check, so a malformed descriptor leaves both names empty
    // instead of setting one of them.
    if (d.bad || r.bad)
        return false;
    provider = prov, name = nm;
    return true;
}

} // namespace

const char *dp_fault_text(int reason)
{
    switch (reason) {
    case DP_FAULT_PAT: return "PAT handling";
    case DP_FAULT_PMT: return "PMT handling";
    case DP_FAULT_INCOMPATIBLE: return "Incompatible Pgm";
    case DP_FAULT_MSGQ_FULL: return "MsgQ Full";
    case DP_FAULT_SDT: return "SDT handling";
    case DP_FAULT_ENCRYPTED: return "Encrypted";
    default: return "<Unknown>";
    }
}

// Without a board egr_ and monitor_ stay null, and forward() ends after the audio pipe.
ingress_channel::ingress_channel(unsigned ch, kt3300_ctx *board)
    : ch_(ch), board_(board), start_level_(egr_mid_pkts(decode_tmr_bps[ch]))
{
    if (board_) {
        egr_ = kt3300_egr_wrtr_alloc(ch, board_);
        kt3300_egress_set_tmr(board_, ch, decode_tmr_bps[ch]);
        monitor_ = decode_egress_monitor_ctor(board_, egr_, ch, decode_tmr_bps[ch]);
    }
    tables_.pat_section = section_dmux_nocc_ctor(kPidPat, kSection);
    // PID 0 is a placeholder: rule_pat() replaces this demultiplexer as soon as a PAT names the
    // PMT's PID.
    tables_.pmt_section = section_dmux_nocc_ctor(0, kSection);
    tables_.sdt_section = section_dmux_nocc_ctor(kPidSdt, kSection);
}

ingress_channel::~ingress_channel()
{
    section_dmux_dtor(tables_.pat_section);
    section_dmux_dtor(tables_.pmt_section);
    section_dmux_dtor(tables_.sdt_section);
    kt3300_egr_wrtr_free(egr_);
    decode_egress_monitor_dtor(monitor_);
}

// Clearing egr_started_ makes forward() fill the writer beyond start_level_ again before it
// restarts the egress.
void ingress_channel::reset_buffers()
{
    if (egr_)
        kt3300_egr_wrtr_clear(egr_);
    egr_started_ = false;
    decode_egress_monitor_stop(monitor_);
}

// Forgets the tables, so the channel has to find its program afresh: packet() passes nothing to
// rule_pmt() until a PAT is accepted, and nothing to rule_sdt() until a PMT is. The video PID in
// the statistics is kept, so rule_other() goes on counting video during the fault.
void ingress_channel::enter_fault_state()
{
    in_fault_.store(true, std::memory_order_relaxed);
    tables_.pat_version = tables_.pmt_version = tables_.sdt_version = -1;
    tables_.pmt_pid = 0;
    dec().stats[ch_].set_service({}, {});
    reset_buffers();
}

void ingress_channel::fault(int reason)
{
    // Only the change into fault clears the tables. Later calls do nothing, so the PAT and PMT
    // versions learned during a fault survive repeated reports, as with a program that stays
    // scrambled.
    if (!in_fault()) {
        DEC_POST_LOG_OUTSIDE(ch_, DEC_LOG_WARN, "Chn %u entering data path fault on: %s", ch_, dp_fault_text(reason));
        enter_fault_state();
    }
}

void ingress_channel::leave_fault()
{
    if (in_fault()) {
        DEC_POST_LOG_OUTSIDE(ch_, DEC_LOG_INFO, "Chn %u exiting data path fault on valid program change", ch_);
        in_fault_.store(false, std::memory_order_relaxed);
    }
    // Sent outside the condition on purpose of a program change without a fault: a new PMT version
    // in a healthy channel must reset the audio path too.
    decode_audio_signal_reset(ch_);
}

void ingress_channel::forward(const uint8_t *pkt)
{
    if (in_fault())
        return;
    decoder &d = dec();
    // The forwarder fills the channel to its nominal rate (100 Mbit/s on
    // channel 0) with null packets, which the audio path has no use for:
    // kept out, the pipe holds seconds of the program instead of 120 ms.
    // They still tell the audio path that the feed flows.
    d.stats[ch_].pkts_fed.store(++fed_, std::memory_order_relaxed);
    // The order of the conditions matters: null packets are not written, and a failed write counts
    // as a loss only while the audio side is reading the feed.
    if (kd_pipe_t *pipe = d.audio_decode_feed[ch_]; pipe && tsphGetPid(pkt) != kPidNull &&
                                                    kd_pipe_write_unlocked(pipe, pkt) != 0 &&
                                                    decode_audio_is_reading_feed(ch_))
        ++d.stats[ch_].buf_pkts_loss;
    if (!egr_)
        return;
    kt3300_egr_wrtr_write(egr_, pkt);
    // Output starts once the level has passed start_level_, so the egress begins with a reserve.
    // Until then packets just collect in the writer.
    if (!egr_started_ && kt3300_egr_wrtr_get_level(egr_) > int(start_level_)) {
        DEC_POST_LOG_OUTSIDE(ch_, DEC_LOG_DEBUG, "Chn %u egress buffer started", ch_);
        kt3300_egr_wrtr_start(egr_);
        decode_egress_monitor_start(monitor_);
        egr_started_ = true;
    }
}

void ingress_channel::rule_pat(const uint8_t *pkt)
{
    // A PAT must complete in the packet that carries it.
    const int r = section_dmux_process(tables_.pat_section, as_pkt(pkt));
    // An incomplete section, a wrong table id and a failed CRC all give -1 and end as a PAT fault
    // below.
    const int len =
        r > 0 && section_dmux_get_table_id(tables_.pat_section) == kTidPat ? fetch(tables_.pat_section, section_) : -1;
    const auto *pat = reinterpret_cast<const TPat *>(section_);
    // The PMT is that of the first real program: program 0 names the NIT.
    int program = -1;
    // With programs 0, 1 and 2 listed in that order, the loop stops at index 1. A PAT that lists
    // just program 0 leaves -1 and faults.
    if (len > 0)
        for (int i = 0, n = tsGetPatNumPrograms(pat); i < n && program < 0; ++i)
            if (tsGetPatProgramNumber(pat, i) != 0)
                program = i;
    if (program < 0) {
        fault(DP_FAULT_PAT);
        return;
    }
    // Set by each usable PAT and cleared by second(), so a whole second without one counts as a
    // lost stream.
    is_streaming_ = true;
    const int version = tsGetVersion(&pat->header);
    // A new PAT may move the PMT, so its demultiplexer is rebuilt for the new PID. Resetting
    // pmt_version makes the next PMT count as new even if it carries the same version number as
    // the old one.
    if (version != tables_.pat_version) {
        tables_.pmt_pid = tsGetPatProgramPid(pat, program);
        section_dmux_dtor(tables_.pmt_section);
        tables_.pmt_section = section_dmux_nocc_ctor(uint16_t(tables_.pmt_pid), kSection);
        tables_.pat_version = version;
        tables_.pmt_version = -1;
    }
    if (scrambling_pending())
        fault(DP_FAULT_ENCRYPTED);
    else
        forward(pkt);
}

// Handles a PMT packet in three ways: a broken one faults, an incomplete or known one is merely
// forwarded, and a new version is parsed, queued for the loop thread and then passed to
// rule_other() as a program change.
void ingress_channel::rule_pmt(const uint8_t *pkt)
{
    const int r = tables_.pmt_section ? section_dmux_process(tables_.pmt_section, as_pkt(pkt)) : -1;
    if (r < 0 || (r > 0 && section_dmux_get_table_id(tables_.pmt_section) != kTidPmt)) {
        // A demultiplexer error while scrambling is pending is reported as encryption, not as a
        // broken PMT.
        fault(r < 0 && scrambling_pending() ? DP_FAULT_ENCRYPTED : DP_FAULT_PMT);
        return;
    }
    // A section failing its CRC counts as not complete: the next copy may
    // be whole.
    const int len = r > 0 ? fetch(tables_.pmt_section, section_) : -1;
    const int version = len > 0 ? tsGetVersion(reinterpret_cast<const TTableBase *>(section_)) : -1;
    // Versions are 0 to 31, so a stored pmt_version of -1 matches none and lets the next whole
    // copy through.
    if (len < 0 || version == tables_.pmt_version) {
        if (scrambling_pending())
            fault(DP_FAULT_ENCRYPTED);
        else
            forward(pkt);
        return;
    }
    pid_info_data info{};
    info.ch_idx = ch_;
    if (!parse_pmt(section_, len, info)) {
        fault(DP_FAULT_PMT);
        return;
    }
    // Zero is the value from info{}: no stream of a supported video type was found.
    if (info.video_pid == 0) {
        fault(DP_FAULT_INCOMPATIBLE);
        return;
    }
    // The block is filled before it is queued: the loop thread may take it
    // the moment it is in the queue.
    auto *block = static_cast<pid_info_data *>(std::malloc(sizeof info));
    if (block)
        std::memcpy(block, &info, sizeof info);
    const kd_mqueue_entry e{DEC_MSG_PID_INFO, block};
    kd_mqueue *q = dec().mqueue;
    // Once queued, the block belongs to the reader of the queue. On failure it is still owned here
    // and is freed; free() accepts the null of a failed malloc.
    if (!block || !q || kd_mqueue_write(q, &e) != 0) {
        std::free(block);
        fault(DP_FAULT_MSGQ_FULL);
        return;
    }
    // Must precede rule_other(), which counts video packets by this PID. The version is stored
    // only now that the message is queued, so a copy that failed earlier is not taken for a known
    // one.
    dec().stats[ch_].vid_pkts_pid = info.video_pid;
    tables_.pmt_version = version;
    rule_other(pkt, true);
}

void ingress_channel::rule_sdt(const uint8_t *pkt)
{
    const int r = section_dmux_process(tables_.sdt_section, as_pkt(pkt));
    // Only the SDT of this stream (table 0x42) is examined; SDT other and
    // BAT share the PID.
    if (r > 0 && section_dmux_get_table_id(tables_.sdt_section) == kTidSdtActual) {
        // Read without fetch(), because the outcomes differ: a section that cannot be read faults,
        // while one with a bad CRC is ignored and its packet goes on to the end of the rule.
        const int len = section_dmux_get_section(tables_.sdt_section, section_, kSection);
        if (len < 0) {
            fault(DP_FAULT_SDT);
            return;
        }
        std::string_view name, provider;
        const int version = len >= 12 ? tsGetVersion(reinterpret_cast<const TTableBase *>(section_)) : -1;
        // 15 bytes are the 11 that parse_sdt_names() skips first plus the CRC.
        if (len >= 15 && DvbCrc32Check(section_, size_t(len)) == 1 && version != tables_.sdt_version) {
            if (!parse_sdt_names(section_, len, name, provider)) {
                fault(DP_FAULT_SDT);
                return;
            }
            // The names are views, so they are handed over before section_ is filled again.
            dec().stats[ch_].set_service(name, provider);
            tables_.sdt_version = version;
            rule_other(pkt, false);
            return;
        }
    }
    if (scrambling_pending())
        fault(DP_FAULT_ENCRYPTED);
    else
        forward(pkt);
}

// Last rule for packets that carry no table, and for those with a new PMT or SDT. It counts video,
// tracks scrambling and decides whether the channel may leave its fault before the packet is
// forwarded.
void ingress_channel::rule_other(const uint8_t *pkt, bool program_change)
{
    decoder_stats &s = dec().stats[ch_];
    if (tsphGetPid(pkt) == s.vid_pkts_pid.load(std::memory_order_relaxed))
        s.vid_pkts_rx.fetch_add(1, std::memory_order_relaxed);
    const uint32_t rx = s.vid_pkts_rx.load(std::memory_order_relaxed);
    // A scrambled packet on any PID that reaches this rule starts the wait, or restarts it, from
    // the present video count.
    if (tsphGetTSScramblingCtrl(pkt) != 0) {
        s.last_vid_pkts_rx_encrypted = rx;
        ++s.pkts_encrypted_rx;
        scrambled_pending_ = true;
        fault(DP_FAULT_ENCRYPTED);
        return;
    }
    if (scrambled_pending_) {
        // If the last scrambled packet came at a count of 5000, the fault holds up to 6999 and
        // ends with the video packet that makes it 7000. The wait is measured in video packets, so
        // other PIDs do not shorten it.
        if (rx - s.last_vid_pkts_rx_encrypted.load(std::memory_order_relaxed) < DEC_CLEAR_VIDEO_AFTER_SCRAMBLED) {
            fault(DP_FAULT_ENCRYPTED);
            return;
        }
        scrambled_pending_ = false;
        s.last_vid_pkts_rx_encrypted = 0;
        // A PMT accepted during the wait could not end the fault, as this branch comes before
        // program_change. It is therefore ended here.
        leave_fault();
    } else if (program_change) {
        leave_fault();
    }
    forward(pkt);
}

// Chooses one rule by PID. The PAT test comes first because pmt_pid is 0, the PAT's own PID, after
// a fault; the version tests keep PMT and SDT packets in rule_other() until the table before them
// is known.
void ingress_channel::packet(const uint8_t *pkt)
{
    const uint16_t pid = tsphGetPid(pkt);
    if (pid == kPidPat)
        rule_pat(pkt);
    else if (pid == tables_.pmt_pid && tables_.pat_version != -1)
        rule_pmt(pkt);
    else if (pid == kPidSdt && tables_.pmt_version != -1)
        rule_sdt(pkt);
    else
        rule_other(pkt, false);
}

void ingress_channel::datagram(const uint8_t *buf, size_t len)
{
    if (reset_monitor_.exchange(false, std::memory_order_relaxed)) {
        decode_post_log(DEC_LOG_DEBUG, "Chn %u clear local TS buffers", ch_);
        reset_buffers();
        decode_audio_signal_channel_start(ch_);
    }
    // Makes the next PMT copy count as new, so its PIDs are queued again and the audio path is
    // reset without any change in the stream.
    if (trigger_program_.exchange(false, std::memory_order_relaxed))
        tables_.pmt_version = -1;
    // A datagram of 400 bytes yields packets at 0 and 188; the last 24 bytes are dropped.
    for (size_t off = 0; off + DEC_TS_PACKET <= len; off += DEC_TS_PACKET)
        packet(buf + off);
}

// Judges the second just past: without a usable PAT in it, a healthy channel goes into fault. The
// flag is then cleared for the next second, and the state is published last so that it includes a
// fault entered here.
void ingress_channel::second()
{
    decoder &d = dec();
    d.state[ch_].is_stream = is_streaming_;
    if (!is_streaming_ && !in_fault()) {
        decode_post_log(DEC_LOG_WARN, "Chn %u entered fault on stream lost", ch_);
        enter_fault_state();
    }
    is_streaming_ = false;
    decode_egress_monitor_maintain_sec(monitor_);
    if (kd_pipe_t *pipe = d.audio_decode_feed[ch_]) {
        // Percent of what the pipe can hold (one entry always stays free).
        const int pct = int(uint64_t(kd_pipe_level(pipe)) * 100 / (kd_pipe_entries(pipe) - 1));
        // The peak lasts as long as the channel object; neither a fault nor a buffer reset lowers
        // it.
        audio_hwm_ = std::max(audio_hwm_, pct);
        d.stats[ch_].buf_level = pct;
        d.stats[ch_].buf_level_hwm = audio_hwm_;
    }
    d.state[ch_].dp_in_fault = in_fault();
}
