// Decode channels: starting (parameter blocks, messages, output, input),
// stopping (both modes), the software-fed transport-stream input, message
// switches and the decode status the message thread keeps.
#include "decode/adparam.h"
#include "decode/aoparam.h"
#include "decode/dmxparam.h"
#include "decode/dparam.h"
#include "decode/siparam.h"
#include "decode/vdparam.h"
#include "decode/vfparam.h"
#include "decode/voparam.h"
#include "m30_internal.h"

#include <cerrno>
#include <cstring>

namespace {

// Chip address of the first block of each type. SI, DMX, D, VD, VF and normally VO are placed by
// chip id, AD and AO by audio resource index.
constexpr uint32_t si_base = 0x20009000, dmx_base = 0x2000A000, d_base = 0x2000B000, vd_base = 0x20013000,
                   ad_base = 0x2001B000, vf_base = 0x20023000, vo_base = 0x20033000, ao_base = 0x20043000;
// Distance between neighbouring blocks of one type: the VD block for chip id 2 goes to 0x20013000
// + 2 * 0x100 = 0x20013200.
constexpr uint32_t block_stride = 0x100;

// Guards each use of the per-channel decode arrays. The order of the tests matters: m30 is checked
// before m30->dec is read, and a context without decode state is refused like a bad index.
bool valid_dec_channel(const m30_context *m30, int ch) { return m30 && m30->dec && ch >= 0 && ch < M30_DEC_CHANNELS; }

// An audio resource counts for a channel only when it is both bound to that channel and switched
// on. Neither index is checked here, so callers must pass ones already known to be in range.
bool audio_active(const m30_context *m30, int ch, int k)
{
    return m30->chcfg[ch].audio_res_idx_group[k] && m30->audcfg[k].audio_state == M30_ON;
}

// Renders a block into a 1024-byte image and loads it; the block's own
// message is logged by the caller.
template <class B, class ToBin>
int load(m30_context *m30, int chip_id, uint32_t base, const char *tag, int dump_index, B &b, ToBin to_bin)
{
    uint8_t image[1024];
    int n = to_bin(&b, image, sizeof image);
    // A negative result has to end here, because the cast to size_t below would turn it into an
    // enormous length.
    if (n < 0)
        return -1;
    return m30_load_param_block(m30, chip_id, base, tag, dump_index, image, static_cast<size_t>(n));
}

// Reads the state afresh on each call. It belongs to the whole context and not to one channel, so
// an error raised by another channel also fails the start or stop in progress.
bool main_state_error(m30_context *m30) { return m30_get_main_state(m30) == M30_MAIN_STATE_ERROR; }

// Builds and loads all the blocks of one decode channel. A block that fails is logged and the rest
// are still loaded, and the caller is not told. The standard comes in as a parameter because
// start_decode may have narrowed it from the configured one. In apids the index is the audio
// resource, with 0 for an inactive one.
void load_blocks(m30_context *m30, int i, m30_vidstd std, const unsigned apids[4])
{
    const m30_channel_config &c = m30->chcfg[i];
    const m30_channel_config_dec &dc = m30->dec->chcfg[i];
    // Two numbers name the channel: i indexes the configuration arrays and the log, while id
    // selects the block address and the dump index. They must not be swapped, since nothing here
    // makes them equal.
    int id = c.m30_id;
    uint32_t off = block_stride * static_cast<uint32_t>(id);
    auto u = static_cast<unsigned>(i);

    siparam si;
    siparam_init(&si, u);
    if (load(m30, id, si_base + off, "si", id, si, siparam_to_bin) < 0)
        M30_LOG(m30, i, M30_LOG_ERROR, "Error loading SI params");

    dmxparam dmx;
    dmxparam_init(&dmx);
    dmxparam_set_video_pid(&dmx, c.vid_pid);
    dmxparam_set_pcr_pid(&dmx, c.pcr_pid);
    dmxparam_set_audio_pids(&dmx, apids);
    dmxparam_set_other_pids(&dmx, dc.pids_detect);
    if (load(m30, id, dmx_base + off, "dmx", id, dmx, dmxparam_to_bin) < 0)
        M30_LOG(m30, i, M30_LOG_ERROR, "Error loading DMX params");

    dparam d;
    dparam_init(&d, dc.is_pci_input_ts);
    dparam_set_video_mode(&d, m30->video_mode);
    dparam_set_video_clock_freq(&d, m30_vidstd_to_dparam_vclk_fq(std));
    dparam_set_audio_pids_info(&d, apids);
    // The mode is set for every audio resource, active or not, unlike the AD and AO blocks below,
    // which are loaded for active ones only.
    for (unsigned k = 0; k < M30_AUDIO_RES; ++k)
        dparam_set_audio_mode(&d, k, m30->audcfg[k].audio_mode);
    if (load(m30, id, d_base + off, "d", id, d, dparam_to_bin) < 0)
        M30_LOG(m30, i, M30_LOG_ERROR, "Error loading D params");

    vdparam vd;
    vdparam_init(&vd);
    unsigned pt[5];
    for (int n = 0; n < 5; ++n)
        pt[n] = dc.sei_payload_type[n];
    vdparam_set_sei_info_msgs(&vd, pt, dc.sei.is_mpeg_pic_enabled, dc.sei.is_mpeg_gop_enabled,
                              dc.sei.is_mpeg_seq_enabled);
    if (load(m30, id, vd_base + off, "vd", id, vd, vdparam_to_bin) < 0)
        M30_LOG(m30, i, M30_LOG_ERROR, "Error loading VD params");

    vfparam vf;
    vfparam_init(&vf);
    vfparam_set_hsize(&vf, hsize_for_vidstd(std));
    vfparam_set_vsize(&vf, vsize_for_vidstd(std));
    vfparam_set_chroma_fmt(&vf, c.chroma_fmt);
    vfparam_set_bit_depth(&vf, c.bit_depth);
    if (load(m30, id, vf_base + off, "vf", id, vf, vfparam_to_bin) < 0)
        M30_LOG(m30, i, M30_LOG_ERROR, "Error loading VF params");

    voparam vo;
    voparam_init(&vo, u);
    voparam_set_vformat(&vo, m30_to_voparam_vidstd(std));
    voparam_set_frame_rate(&vo, m30_to_voparam_frame_rate(frame_rate_for_vidstd(std)));
    // Collects the result of one load or of four, so a UHD start logs a single VO error however
    // many quadrants failed.
    int vo_rc = 0;
    // The four quadrant blocks lie at offsets 0x000 to 0x300 whatever the chip id. With several
    // channels in use those places belong to ids 0 to 3, so this branch is kept for the
    // single-channel case.
    if (!m30->multi_channel && uhd_for_vidstd(std)) {
        // One UHD picture is four quadrant outputs, each with its copy.
        for (int q = 0; q < 4; ++q)
            if (load(m30, id, vo_base + block_stride * static_cast<uint32_t>(q), "vo", q, vo, voparam_to_bin) < 0)
                vo_rc = -1;
    } else {
        vo_rc = load(m30, id, vo_base + off, "vo", id, vo, voparam_to_bin);
    }
    if (vo_rc < 0)
        M30_LOG(m30, i, M30_LOG_ERROR, "Error loading VO params");

    // Audio blocks are placed by resource index and not by chip id: resource 2 has its AD block at
    // 0x2001B200 and its AO block at 0x20043200, whichever channel it is bound to. The AO
    // initialiser is given the channel index.
    for (int k = 0; k < M30_AUDIO_RES; ++k) {
        if (!audio_active(m30, i, k))
            continue;
        auto ku = static_cast<uint32_t>(k);
        adparam ad;
        adparam_init(&ad);
        if (load(m30, id, ad_base + block_stride * ku, "ad", k, ad, adparam_to_bin) < 0)
            M30_LOG(m30, i, M30_LOG_ERROR, "Error loading AD params for audio resource idx %u", ku);
        aoparam ao;
        aoparam_init(&ao, u);
        if (load(m30, id, ao_base + block_stride * ku, "ao", k, ao, aoparam_to_bin) < 0)
            M30_LOG(m30, i, M30_LOG_ERROR, "Error loading AO params for audio resource idx %u", ku);
    }
}

// Brings up one decode channel in a fixed order: parameter blocks, stream input device, messages,
// output, input. Failures of the single steps are only logged; after the output and input starts
// it is the chip's main state that decides whether the start has failed.
int start_decode(m30_context *m30, int i)
{
    int id = m30->chcfg[i].m30_id;
    // Blocks are loaded only while the input is stopped, so a running channel must go through
    // m30_channel_stop first.
    if (m30_get_input_state(m30, id) != M30_INPUT_STATE_STOP) {
        M30_LOG(m30, i, M30_LOG_ERROR, "Input expected in stop state!");
        return errno = EPERM, -1;
    }
    if (i >= m30_get_channel_count(m30)) {
        M30_LOG(m30, i, M30_LOG_ERROR, "Invalid channel index. Channel not in use.");
        return errno = EINVAL, -1;
    }
    m30_vidstd std = m30->chcfg[i].vid_std;
    // Without a video standard there is nothing to start. This counts as success and drops the
    // pending restart request, so an answer of 0 does not prove that the channel is running.
    if (std == M30_VIDSTD_INVALID) {
        M30_LOG(m30, i, M30_LOG_DEBUG, "channel not started - video std required");
        m30->restart_channel[i] = false;
        return 0;
    }
    // Only the local std is narrowed here, and load_blocks works from that copy; the configuration
    // entry is not assigned in this function.
    if (m30->multi_channel && uhd_for_vidstd(std)) {
        std = uhd_vidstd_to_non_uhd(std);
        M30_LOG(m30, i, M30_LOG_INFO, "Constraining video std from UHD to non-UHD");
        m30_report_cfg_change(m30, i, M30_CHANGE_VIDSTD);
    }
    // The hook runs after the standard has been read but before the audio PIDs are gathered and
    // the blocks built. Audio settings it changes are therefore picked up by this start, while a
    // new video standard is not.
    if (m30->on_ch_prestart_chk)
        m30->on_ch_prestart_chk(m30->on_ch_prestart_chk_ctx, i);
    unsigned apids[4] = {};
    // PIDs keep the slot of their resource and are not packed together: with only resource 2
    // active on PID 0x101 the array is {0, 0, 0x101, 0}. Its four slots must cover M30_AUDIO_RES.
    for (int k = 0; k < M30_AUDIO_RES; ++k)
        if (audio_active(m30, i, k))
            apids[k] = m30->audcfg[k].audio_pid;
    load_blocks(m30, i, std, apids);

    // The device stays open from one start to the next, as opening it again is a no-op. A failure
    // is only logged, and m30_channel_send then refuses data because the descriptor is still
    // negative.
    if (m30->dec->chcfg[i].is_pci_input_ts) {
        if (m30_channel_open_pci_input_device(m30, i) < 0)
            M30_LOG(m30, i, M30_LOG_ERROR, "Could not open device for PCI input.");
    } else {
        m30_drv_close(m30->dec->fd_pci_input_ts[i]);
        // The value -1 marks the device as closed; both m30_channel_open_pci_input_device and
        // m30_channel_send test for it, so a stale number must not be left behind.
        m30->dec->fd_pci_input_ts[i] = -1;
    }
    m30_update_messaging_cfg_copy(m30, i);
    // Messages are switched on before output and input start, so that the notifications are in
    // place when the first data is decoded.
    if (m30_enable_messages(m30, i) < 0)
        M30_LOG(m30, i, M30_LOG_ERROR, "Failed ioctl to enable msgs: %s", std::strerror(errno));
    // The output starts before the input, the reverse of the stop order, so that the receiving end
    // is running when data begins to flow.
    if (m30_output_start(m30, id) < 0)
        M30_LOG(m30, i, M30_LOG_ERROR, "Failed ioctl call to start output: %s", std::strerror(errno));
    if (main_state_error(m30)) {
        M30_LOG(m30, i, M30_LOG_ERROR, "Starting outputs...Error detected!!");
        return errno = EINVAL, -1;
    }
    if (m30_input_start(m30, id) < 0)
        M30_LOG(m30, i, M30_LOG_ERROR, "Failed ioctl to start input: %s", std::strerror(errno));
    if (main_state_error(m30)) {
        M30_LOG(m30, i, M30_LOG_ERROR, "Starting inputs...Error detected!!");
        return errno = EINVAL, -1;
    }
    // The request is cleared only once both main-state checks have passed. The error returns above
    // leave it set.
    m30->restart_channel[i] = false;
    return 0;
}

// Stops the input unless it reads STOP; -1 when the chip then reads ERROR
// (reported to the user when `report`).
int stop_input(m30_context *m30, int i, int id, bool report)
{
    // The state test makes a second call harmless: m30_channel_stop calls this twice for a
    // decoder, and the later call normally finds STOP and sends no further request.
    if (m30_get_input_state(m30, id) != M30_INPUT_STATE_STOP && m30_input_stop(m30, id) < 0)
        M30_LOG(m30, i, M30_LOG_ERROR, "Failed stopping input: %s", std::strerror(errno));
    // A failed stop request alone does not fail the function; only the main state does.
    if (main_state_error(m30)) {
        M30_LOG(m30, i, M30_LOG_ERROR, "Stopping inputs...Error detected!!");
        if (report)
            m30_report_encstatus(m30, i, M30_ENCSTATUS_NONE);
        return -1;
    }
    return 0;
}

} // namespace

// Common entry for both modes: checks the index against the larger channel range, then hands over
// to the encoder or decoder start. A return of 0 from the encoder start or any positive value
// becomes 0.
extern "C" M30_API int m30_channel_start(m30_context *m30_, int i_) noexcept
{
    if (!m30_ || i_ < 0 || i_ >= M30_CHANNELS)
        return errno = EINVAL, -1;
    if (m30_->is_encode)
        return m30_channel_start_encode(m30_, static_cast<unsigned>(i_)) < 0 ? -1 : 0;
    // The general range test above does not protect the decode arrays, so the decoder limit is
    // tested separately before start_decode indexes them.
    if (i_ >= M30_DEC_CHANNELS) {
        M30_LOG(m30_, i_, M30_LOG_ERROR, "Invalid channel index. Channel not in use.");
        return errno = EINVAL, -1;
    }
    return start_decode(m30_, i_);
}

// Stops one channel in either mode. A decoder goes input, then output; an encoder is first made
// ready to stop, then its output stops and its input last. Messages are disabled at the end, and
// the status reported on success is IDLE.
extern "C" M30_API int m30_channel_stop(m30_context *m30_, int i_) noexcept
{
    if (!m30_ || i_ < 0 || i_ >= M30_CHANNELS)
        return errno = EINVAL, -1;
    bool enc = m30_->is_encode;
    // Stopping an index that a decoder does not have is a successful no-op, whereas
    // m30_channel_start answers EINVAL for it.
    if (!enc && i_ >= M30_DEC_CHANNELS)
        return 0;
    if (main_state_error(m30_)) {
        M30_LOG(m30_, i_, M30_LOG_ERROR, "Entering channel stop... Error detected!!");
        m30_report_encstatus(m30_, i_, M30_ENCSTATUS_NONE);
        return -1;
    }
    int id = m30_->chcfg[i_].m30_id;
    // Both states are sampled once, before anything is stopped. The branches below choose their
    // path from this sample of the output, even though the input stop may come in between.
    m30_input_state in = m30_get_input_state(m30_, id);
    m30_output_state out = m30_get_output_state(m30_, id);
    // A channel that is already stopped returns early, without disabling messages or reporting a
    // status.
    if (in == M30_INPUT_STATE_STOP && out == M30_OUTPUT_STATE_STOP)
        return 0;
    // A decoder's input feeds its output: stop taking data first.
    if (!enc && stop_input(m30_, i_, id, false) < 0)
        return -1;
    // These two states offer no way to stop the output, so the call gives up. For a decoder the
    // input has already been stopped by then.
    switch (out) {
    case M30_OUTPUT_STATE_INVALID: M30_LOG(m30_, i_, M30_LOG_ERROR, "Output state is INVALID"); return -1;
    case M30_OUTPUT_STATE_END: M30_LOG(m30_, i_, M30_LOG_ERROR, "Impossible output state is END"); return -1;
    default: break;
    }
    if (out == M30_OUTPUT_STATE_START) {
        if (m30_->driver_control < 0) {
            M30_LOG(m30_, i_, M30_LOG_ERROR, "Error ready to stop output: driver_control invalid");
        } else if (enc) {
            // An encoder flushes what it holds before its output stops.
            if (m30_get_output_state(m30_, id) == M30_OUTPUT_STATE_START) {
                // This request is what should take the output from START to READY_TO_STOP, the
                // state an encoder must show further down before its output is stopped.
                int rc = m30_output_ready_to_stop(m30_, id);
                if (rc < 0)
                    M30_LOG(m30_, i_, M30_LOG_ERROR, "Error ready to stop output: ioctl() failed (%d).", rc);
            } else {
                M30_LOG(m30_, i_, M30_LOG_ERROR, "Error ready to stop output: invalid state");
            }
        }
        if (main_state_error(m30_)) {
            M30_LOG(m30_, i_, M30_LOG_ERROR, "Ready to stop outputs...Error detected!!");
            m30_report_encstatus(m30_, i_, M30_ENCSTATUS_NONE);
            return -1;
        }
        // STOP is an intermediate status, sent for an output that was running; IDLE follows once
        // everything has been shut down.
        m30_report_encstatus(m30_, i_, M30_ENCSTATUS_STOP);
    }
    // READY_TO_STOP is accepted as well, so an encoder whose earlier stop ended after the flush
    // request can be taken up from there.
    if (out == M30_OUTPUT_STATE_START || out == M30_OUTPUT_STATE_READY_TO_STOP) {
        // The state is read again because the step above may have changed it. An encoder sampled
        // at START should now read READY_TO_STOP, while a decoder, which has no flush step, should
        // still read START. On any other value the stop request is skipped and logged.
        m30_output_state now = m30_get_output_state(m30_, id);
        m30_output_state want = enc ? M30_OUTPUT_STATE_READY_TO_STOP : M30_OUTPUT_STATE_START;
        if (now != want) {
            M30_LOG(m30_, i_, M30_LOG_ERROR, "Error stopping output: %s", "unexpected output state");
        } else if (m30_output_stop(m30_, id) < 0) {
            M30_LOG(m30_, i_, M30_LOG_ERROR, "Error stopping output: %s", std::strerror(errno));
        }
        if (main_state_error(m30_)) {
            M30_LOG(m30_, i_, M30_LOG_ERROR, "Stopping outputs...Error detected!!");
            m30_report_encstatus(m30_, i_, M30_ENCSTATUS_NONE);
            return -1;
        }
        // The decoder's counters and error records are cleared after its output stop, so the next
        // run begins from zero.
        if (!enc)
            m30_decode_clear_message_stats(m30_, i_);
    }
    // For an encoder this is the real input stop. For a decoder, whose input was stopped earlier,
    // it mainly repeats the main-state check, now with the failure reported to the user.
    if (stop_input(m30_, i_, id, true) < 0)
        return -1;
    // Messages go last, so notifications stay registered while output and input are shutting down.
    if (m30_disable_messages(m30_, i_) < 0)
        M30_LOG(m30_, i_, M30_LOG_ERROR, "Failed ioctl to disable msgs: %s", std::strerror(errno));
    m30_report_encstatus(m30_, i_, M30_ENCSTATUS_IDLE);
    return 0;
}

extern "C" M30_API int m30_channel_open_pci_input_device(m30_context *m30_, int ch_) noexcept
{
    // The chip id is checked because it is added to the device number below; a negative one would
    // select a number under the stream input range.
    if (!valid_dec_channel(m30_, ch_) || m30_->driver_path[0] == '\0' || m30_->chcfg[ch_].m30_id < 0)
        return errno = EINVAL, -1;
    // An open device is kept, which lets start_decode call this on every start without leaking a
    // descriptor.
    if (m30_->dec->fd_pci_input_ts[ch_] >= 0)
        return 0;
    // Each chip id has its own stream input device: id 2 is bound to FMB_DEVICE_TS_INPUT_BASE + 2.
    int fd = m30_drv_open_bound(m30_->driver_path,
                                static_cast<uint16_t>(FMB_DEVICE_TS_INPUT_BASE + m30_->chcfg[ch_].m30_id));
    if (fd < 0)
        return -1;
    m30_->dec->fd_pci_input_ts[ch_] = fd;
    return 0;
}

// Queues one piece of transport stream for a channel fed by software. It needs a channel
// configured for PCI input and already started, since the start opens the device and sets the
// input running. The start and finish flags mark the first and last piece of a stream.
extern "C" M30_API int m30_channel_send(m30_context *m30_, int ch_, const uint8_t *buf_, size_t len_, bool start,
                                        bool finish) noexcept
{
    if (!valid_dec_channel(m30_, ch_) || !buf_ || len_ == 0 || m30_->chcfg[ch_].m30_id < 0 ||
        !m30_->dec->chcfg[ch_].is_pci_input_ts || m30_->dec->fd_pci_input_ts[ch_] < 0)
        return errno = EINVAL, -1;
    // Checked on every call, so data sent after a stop gets EPERM even though the device itself is
    // still open.
    if (m30_get_input_state(m30_, m30_->chcfg[ch_].m30_id) != M30_INPUT_STATE_START) {
        M30_LOG(m30_, ch_, M30_LOG_ERROR, "Input expected in start state!");
        return errno = EPERM, -1;
    }
    if (ch_ >= m30_get_channel_count(m30_)) {
        M30_LOG(m30_, ch_, M30_LOG_ERROR, "Invalid channel index. Channel not in use.");
        return errno = EINVAL, -1;
    }
    fmb_enqueue_stream_data_info info{};
    // The driver's structure takes a non-const pointer, hence the cast; this function itself does
    // not write to the buffer.
    info.stream_data_p = const_cast<uint8_t *>(buf_);
    info.stream_data_size = len_;
    info.is_first_stream = start;
    info.is_last_stream = finish;
    if (m30_drv_ioctl(m30_->dec->fd_pci_input_ts[ch_], FMB_API_ENQUEUE_STREAM_DATA, &info) < 0) {
        M30_LOG(m30_, ch_, M30_LOG_ERROR, "Failed ioctl to queue stream data: %s", std::strerror(errno));
        return -1;
    }
    return 0;
}

// --- message switches ---

namespace {

// Folds a null context and a bad index into -1, which the callers below treat as invalid. The
// bound is M30_CHANNELS, so decoder limits need a check of their own.
int chip_id_of(const m30_context *m30, int ch)
{
    return m30 && ch >= 0 && ch < M30_CHANNELS ? m30->chcfg[ch].m30_id : -1;
}

// Callers work out the register argument before this check, even for id -1; the value is not used
// in that case, because the negative id is refused first.
int switch_bits(m30_context *m30, int id, uint32_t reg, uint32_t bits, bool on)
{
    if (!m30 || m30->driver_control < 0 || id < 0)
        return errno = EINVAL, -1;
    return m30_msg_enable_bits(m30->driver_control, reg, bits, on);
}

} // namespace

extern "C" {

M30_API int m30_dmx_decode_msgs_enable(m30_context *m30_, int ch_) noexcept
{
    int id = chip_id_of(m30_, ch_);
    return switch_bits(m30_, id, M30_REG_DMX_MSG_ENABLE(id), M30_DMX_MSG_BITS, true);
}
M30_API int m30_dmx_decode_msgs_disable(m30_context *m30_, int ch_) noexcept
{
    int id = chip_id_of(m30_, ch_);
    return switch_bits(m30_, id, M30_REG_DMX_MSG_ENABLE(id), M30_DMX_MSG_BITS, false);
}
M30_API int m30_vd_decode_msgs_enable(m30_context *m30_, int ch_) noexcept
{
    int id = chip_id_of(m30_, ch_);
    return switch_bits(m30_, id, M30_REG_VD_MSG_ENABLE(id), M30_VD_MSG_BITS, true);
}
M30_API int m30_vd_decode_msgs_disable(m30_context *m30_, int ch_) noexcept
{
    int id = chip_id_of(m30_, ch_);
    return switch_bits(m30_, id, M30_REG_VD_MSG_ENABLE(id), M30_VD_MSG_BITS, false);
}
// Audio messages are switched per audio resource and not per channel. An index out of range
// becomes -1 so that switch_bits rejects it.
M30_API int m30_ad_decode_msgs_enable(m30_context *m30_, int aud_idx_) noexcept
{
    int k = aud_idx_ >= 0 && aud_idx_ < M30_AUDIO_RES ? aud_idx_ : -1;
    return switch_bits(m30_, k, M30_REG_AD_MSG_ENABLE(k), M30_AD_MSG_BITS, true);
}
M30_API int m30_ad_decode_msgs_disable(m30_context *m30_, int aud_idx_) noexcept
{
    int k = aud_idx_ >= 0 && aud_idx_ < M30_AUDIO_RES ? aud_idx_ : -1;
    return switch_bits(m30_, k, M30_REG_AD_MSG_ENABLE(k), M30_AD_MSG_BITS, false);
}

// Registers the events on which a channel's messages are announced. Decoder DMX and VD entries are
// keyed by chip id, AD entries by resource index. The first failure ends the call and leaves
// earlier registrations in place.
M30_API int m30_enable_messages(m30_context *m30_, int ch_) noexcept
{
    int id = chip_id_of(m30_, ch_);
    if (!m30_ || m30_->driver_control < 0 || id < 0)
        return errno = EINVAL, -1;
    auto uid = static_cast<uint32_t>(id);
    if (m30_->is_encode) {
        // A video input has no message-enable register: registering is all.
        fmb_enable_message_notification_info info{m30_->enc->msgs[ch_].efd_msg_ready_vi, FMB_MESSAGE_TARGET_VI, uid};
        return m30_drv_ioctl(m30_->driver_control, FMB_API_ENABLE_MESSAGE_NOTIFICATION, &info) < 0 ? -1 : 0;
    }
    // Needed before the next line, because the id lookup accepted any index below M30_CHANNELS and
    // the decode message array is indexed with it.
    if (ch_ >= M30_DEC_CHANNELS)
        return errno = EINVAL, -1;
    const m30_dec_msg_fds &fds = m30_->dec->msgs[ch_];
    if (m30_msg_notify_enable(m30_, fds.fd_msg_ready_dmx, FMB_MESSAGE_TARGET_DMX, uid, M30_REG_DMX_MSG_ENABLE(uid),
                              M30_DMX_MSG_BITS) < 0 ||
        m30_msg_notify_enable(m30_, fds.fd_msg_ready_vd, FMB_MESSAGE_TARGET_VD, uid, M30_REG_VD_MSG_ENABLE(uid),
                              M30_VD_MSG_BITS) < 0)
        return -1;
    for (int k = 0; k < M30_AUDIO_RES; ++k) {
        if (!audio_active(m30_, ch_, k))
            continue;
        auto ku = static_cast<uint32_t>(k);
        if (m30_msg_notify_enable(m30_, m30_->dec->audstat[k].fd_msg_ready_ad, FMB_MESSAGE_TARGET_AD, ku,
                                  M30_REG_AD_MSG_ENABLE(ku), M30_AD_MSG_BITS) < 0)
            return -1;
    }
    return 0;
}

// Counterpart of m30_enable_messages with the same keys. It also returns at the first failure, so
// a failed DMX step means VD and audio are not attempted.
M30_API int m30_disable_messages(m30_context *m30_, int ch_) noexcept
{
    int id = chip_id_of(m30_, ch_);
    if (!m30_ || m30_->driver_control < 0 || id < 0)
        return errno = EINVAL, -1;
    auto uid = static_cast<uint32_t>(id);
    if (m30_->is_encode) {
        fmb_disable_message_notification_info info{FMB_MESSAGE_TARGET_VI, uid};
        return m30_drv_ioctl(m30_->driver_control, FMB_API_DISABLE_MESSAGE_NOTIFICATION, &info) < 0 ? -1 : 0;
    }
    if (ch_ >= M30_DEC_CHANNELS)
        return errno = EINVAL, -1;
    if (m30_msg_notify_disable(m30_, FMB_MESSAGE_TARGET_DMX, uid, M30_REG_DMX_MSG_ENABLE(uid), M30_DMX_MSG_BITS) < 0 ||
        m30_msg_notify_disable(m30_, FMB_MESSAGE_TARGET_VD, uid, M30_REG_VD_MSG_ENABLE(uid), M30_VD_MSG_BITS) < 0)
        return -1;
    // Every bound resource, on or off: one switched off since the start
    // may still have its notification registered.
    for (int k = 0; k < M30_AUDIO_RES; ++k) {
        if (!m30_->chcfg[ch_].audio_res_idx_group[k])
            continue;
        auto ku = static_cast<uint32_t>(k);
        if (m30_msg_notify_disable(m30_, FMB_MESSAGE_TARGET_AD, ku, M30_REG_AD_MSG_ENABLE(ku), M30_AD_MSG_BITS) < 0)
            return -1;
    }
    return 0;
}

// --- decode status ---

M30_API uint32_t m30_get_dec_msg_count_vd_info(m30_context *m30_, int ch_) noexcept
{
    // Relaxed order is enough because the counter is read as a plain number and no other data is
    // reached through it. An invalid channel also yields 0, so 0 does not prove that the channel
    // exists.
    return valid_dec_channel(m30_, ch_) ? m30_->dec->chstat[ch_].vd_info_ct.load(std::memory_order_relaxed) : 0;
}
M30_API uint32_t m30_get_dec_msg_count_vd_err(m30_context *m30_, int ch_) noexcept
{
    return valid_dec_channel(m30_, ch_) ? m30_->dec->chstat[ch_].vd_err_info_ct.load(std::memory_order_relaxed) : 0;
}
M30_API uint32_t m30_get_dec_msg_count_dmx_err(m30_context *m30_, int ch_) noexcept
{
    return valid_dec_channel(m30_, ch_) ? m30_->dec->chstat[ch_].dmx_err_info_ct.load(std::memory_order_relaxed) : 0;
}
M30_API uint32_t m30_get_dec_msg_count_ad_info(m30_context *m30_, int aud_idx_) noexcept
{
    // Indexed by audio resource, so valid_dec_channel does not fit and the tests are written out,
    // with m30->dec checked before it is used.
    return m30_ && m30_->dec && aud_idx_ >= 0 && aud_idx_ < M30_AUDIO_RES
               ? m30_->dec->audstat[aud_idx_].ad_info.load(std::memory_order_relaxed)
               : 0;
}
M30_API uint32_t m30_get_dec_msg_count_ad_err(m30_context *m30_, int aud_idx_) noexcept
{
    return m30_ && m30_->dec && aud_idx_ >= 0 && aud_idx_ < M30_AUDIO_RES
               ? m30_->dec->audstat[aud_idx_].ad_err.load(std::memory_order_relaxed)
               : 0;
}
M30_API bool m30_decode_has_vd_errors(m30_context *m30, int ch) noexcept
{
    // A cheap look without the mutex. The flag stays set until m30_get_dec_vd_error_info clears
    // it, so polling here does not lose the news.
    return valid_dec_channel(m30, ch) && m30->dec->chstat[ch].vd_err_info_has_changed.load();
}
M30_API bool m30_decode_has_dmx_errors(m30_context *m30, int ch) noexcept
{
    return valid_dec_channel(m30, ch) && m30->dec->chstat[ch].dmx_err_info_has_changed.load();
}

// Hands out the VD error record and marks it as seen. Passing a null status skips the copy but
// still clears the flag, which m30_decode_clear_message_stats uses together with reset.
M30_API int m30_get_dec_vd_error_info(m30_context *m30, int ch, m30_dec_error_status *status, bool reset) noexcept
{
    if (!valid_dec_channel(m30, ch))
        return errno = EINVAL, -1;
    m30_channel_status_dec &s = m30->dec->chstat[ch];
    // Copy, flag and reset are done under one lock, so no other holder of this mutex can change
    // the record between the copy and the reset. The mutex is not part of the channel's status, so
    // channels share it.
    std::lock_guard l(vd_errors_struct_mutex);
    if (status)
        *status = s.vd_err_info;
    s.vd_err_info_has_changed = false;
    if (reset)
        s.vd_err_info = {};
    return 0;
}

// Works like the VD query but under the DMX mutex, so the two records are locked independently and
// are not read as one consistent pair.
M30_API int m30_get_dec_dmx_error_info(m30_context *m30, int ch, m30_dmx_error_status *status, bool reset) noexcept
{
    if (!valid_dec_channel(m30, ch))
        return errno = EINVAL, -1;
    m30_channel_status_dec &s = m30->dec->chstat[ch];
    std::lock_guard l(dmx_stream_struct_mutex);
    if (status)
        *status = s.dmx_err_info;
    s.dmx_err_info_has_changed = false;
    if (reset)
        s.dmx_err_info = {};
    return 0;
}

// Resets a channel's message counters, then its two error records through the query functions,
// each of which takes its own lock. The whole reset is therefore not one atomic step. The audio
// counters are left alone, as they belong to audio resources and not to the channel.
M30_API int m30_decode_clear_message_stats(m30_context *m30, int ch) noexcept
{
    if (!valid_dec_channel(m30, ch))
        return errno = EINVAL, -1;
    m30_channel_status_dec &s = m30->dec->chstat[ch];
    s.vd_info_ct = 0;
    s.vd_err_info_ct = 0;
    s.dmx_err_info_ct = 0;
    m30_get_dec_vd_error_info(m30, ch, nullptr, true);
    m30_get_dec_dmx_error_info(m30, ch, nullptr, true);
    return 0;
}

} // extern "C"
