// Configuration setters and getters. Setters only record: a chip-wide value
// marks the chip for preparation, a per-channel value marks the channel for
// restart, and periodic maintenance applies them.
#include "m30_internal.h"

#include <cerrno>

namespace {

// Checks and stores the settings of a codec chip for C callers: chip-wide modes, audio resources,
// channels, and options that exist in only one direction. Many setters share small helpers that
// test the index and the lock, and a setter that returns -1 has changed no setting. Helpers
// compare the new value with the old one before overwriting it, because that comparison decides
// which marks go up: restart_channel, prepare_needed, pat_dirty or pmt_dirty. Encode settings live
// behind m30->enc and decode settings behind m30->dec, and a context carries just one of the two.
// Getters ignore the lock.
bool chan_ok(const m30_context *m30, int i) { return m30 && i >= 0 && i < M30_CHANNELS; }

// One locked channel is enough to refuse a chip-wide change. Callers must have ruled out a null
// context, since the loop dereferences it.
bool any_locked(const m30_context *m30)
{
    for (const auto &c : m30->chcfg)
        if (c.is_locked)
            return true;
    return false;
}

// -1 with EBUSY on a locked channel, -1 with EINVAL on a bad index, else 0.
int writable(const m30_context *m30, int i)
{
    // The index test has to come first, because the lock test below uses the index on chcfg. A
    // null context also ends here, as EINVAL.
    if (!chan_ok(m30, i))
        return errno = EINVAL, -1;
    if (m30->chcfg[i].is_locked)
        return errno = EBUSY, -1;
    return 0;
}

// The encode part of channel i, after the lock check; null (no errno) in a
// decode context.
m30_channel_config_enc *enc_cfg(m30_context *m30, int i)
{
    // The lock and index test runs before the enc test, so a bad index or a lock leaves its errno
    // even in a decode context. Callers turn the null pointer into -1.
    if (writable(m30, i) < 0 || !m30->enc)
        return nullptr;
    return &m30->enc->chcfg[i];
}

// Read-only access that skips the lock, so getters keep working on a locked channel. Setters also
// use it to ask whether a value is worth checking at all: for a bad index or a decode context it
// gives null, and the setter's later enc_cfg call then produces the error.
const m30_channel_config_enc *enc_read(const m30_context *m30, int i)
{
    return chan_ok(m30, i) && m30->enc ? &m30->enc->chcfg[i] : nullptr;
}

// Has no effect in a decode context, where enc is null, so setters shared by both directions can
// call it without a test. The index must already have been checked.
void pmt_dirty(m30_context *m30, int i)
{
    if (m30->enc)
        m30->enc->chcfg[i].pmt_dirty = 1;
}

// Counterpart of pmt_dirty for values carried by the program association table, such as the PMT
// PID. The same preconditions hold.
void pat_dirty(m30_context *m30, int i)
{
    if (m30->enc)
        m30->enc->chcfg[i].pat_dirty = 1;
}

// Stores v; on a change (or always) flags the channel for restart.
template <class T, class V> int store_restart(m30_context *m30, int i, T &field, V v, bool always = false)
{
    // Converting before comparing means the test sees exactly what will be stored, so a difference
    // that the field's type cannot hold does not count as a change.
    auto nv = static_cast<T>(v);
    // The mark is only ever raised here. Storing an unchanged value must not clear it, since an
    // earlier setter may have raised it for another field.
    if (always || field != nv)
        m30->restart_channel[i] = true;
    field = nv;
    return 0;
}

// Encode setters that restart the channel whatever the value.
template <class T, class V> int enc_set_always(m30_context *m30, int i, T m30_channel_config_enc::*f, V v)
{
    // Makes no range check of its own: a setter with limits has to test the value before calling
    // this.
    m30_channel_config_enc *e = enc_cfg(m30, i);
    if (!e)
        return -1;
    return store_restart(m30, i, e->*f, v, true);
}

// A per-channel PID: the tables carry it.
int set_pid(m30_context *m30, int i, uint32_t m30_channel_config::*f, uint32_t pid, bool is_pmt)
{
    // Applies to both directions, because these PIDs sit in the common channel configuration and
    // not in the encode part.
    if (writable(m30, i) < 0)
        return -1;
    // A PMT's own PID is listed in the PAT, while the other PIDs are listed in the PMT, so is_pmt
    // picks the table to mark. The comparison has to precede store_restart, which overwrites the
    // old value. Setting 0x1E0 again on a channel that already has it marks neither a table nor a
    // restart.
    if (m30->chcfg[i].*f != pid)
        is_pmt ? pat_dirty(m30, i) : pmt_dirty(m30, i);
    return store_restart(m30, i, m30->chcfg[i].*f, pid);
}

// Audio resources: index check with its log line, then the lock of the
// channel the resource is bound to.
int audio_writable(m30_context *m30, unsigned k, bool encode_only)
{
    if (!m30)
        return errno = EINVAL, -1;
    if (k >= M30_AUDIO_RES) {
        // The log call comes before errno is assigned, so nothing done while logging can replace
        // the code the caller sees.
        M30_LOG(m30, -1, M30_LOG_ERROR, "Invalid audio index (%u)", k);
        return errno = EINVAL, -1;
    }
    // A decode context is refused here without setting errno, as enc_cfg does for channel
    // settings.
    if (encode_only && !m30->is_encode)
        return -1;
    // An unbound resource gives -1 and has no lock to respect, so it can be configured before it
    // is bound.
    int ch = m30_audio_get_bound_channel(m30, k);
    if (ch >= 0 && m30->chcfg[ch].is_locked)
        return errno = EBUSY, -1;
    return 0;
}

// Index checks with their log line, then the channel's lock.
int binding_writable(m30_context *m30, unsigned channel, unsigned audio_idx)
{
    if (!m30)
        return errno = EINVAL, -1;
    // Both arguments are unsigned, so a negative number passed by a caller arrives as a very large
    // one and fails the upper bound. The later cast to int therefore sees only valid channel
    // numbers.
    if (channel >= M30_CHANNELS || audio_idx >= M30_AUDIO_RES) {
        M30_LOG(m30, -1, M30_LOG_ERROR, "Invalid index - channel (%u), or audio (%u)", channel, audio_idx);
        return errno = EINVAL, -1;
    }
    return writable(m30, static_cast<int>(channel));
}

// What a changed value of a bound audio resource marks.
enum audio_effect : unsigned { PMT = 1, RESTART = 2, RESTART_IF_ON = 4, PREPARE = 8 };

// Common path of the audio setters: check, compare, raise the marks named in effects, store. Take
// a resource bound to channel 1 whose PID goes from 0x1E3 to 0x200 with PMT | RESTART: the
// channel's PMT is marked and restart_channel[1] becomes true. Repeating the call finds equal
// values and marks nothing. On an unbound resource the value is stored without any mark, and
// binding later raises the restart.
template <class T, class V>
int audio_set(m30_context *m30, unsigned k, bool encode_only, T m30_audio_config::*f, V v, unsigned effects)
{
    if (audio_writable(m30, k, encode_only) < 0)
        return -1;
    m30_audio_config &a = m30->audcfg[k];
    int ch = m30_audio_get_bound_channel(m30, k);
    auto nv = static_cast<T>(v);
    // The bound-channel test must stay ahead of the marks, since ch is -1 for an unbound resource
    // and would index before the arrays.
    if (ch >= 0 && a.*f != nv) {
        if (effects & PMT)
            pmt_dirty(m30, ch);
        // RESTART_IF_ON spares a running channel when the resource is switched off: the value is
        // kept and m30_audio_set_state raises the restart when the resource is turned on.
        if ((effects & RESTART) || ((effects & RESTART_IF_ON) && a.audio_state == M30_ON))
            m30->restart_channel[ch] = true;
        // A resource bound to a channel at or beyond the current channel count does not cause the
        // chip to be prepared again.
        if ((effects & PREPARE) && ch < m30_get_channel_count(m30))
            m30->prepare_needed = true;
    }
    a.*f = nv;
    return 0;
}

// Testing dec along with the index makes the setters that rely on this refuse an encode context
// with EINVAL. The limit is the decode channel count, not M30_CHANNELS.
bool dec_chan(const m30_context *m30, int ch) { return m30 && m30->dec && ch >= 0 && ch < M30_DEC_CHANNELS; }

// Decode-only message settings take effect only when the report they feed
// is installed.
void restart_if(m30_context *m30, int ch, bool installed)
{
    if (installed)
        m30->restart_channel[ch] = true;
}

} // namespace

extern "C" {

// --- chip-wide ---

M30_API int m30_set_video_mode(m30_context *m30_, m30_video_mode mode_) noexcept
{
    // The range test relies on the enumerators' order: whatever lies between HEVC and HEVC_ULL is
    // accepted, so a new mode has to be placed inside those ends or the test changed.
    if (!m30_ || mode_ < M30_VIDEO_MODE_HEVC || mode_ > M30_VIDEO_MODE_HEVC_ULL)
        return errno = EINVAL, -1;
    if (any_locked(m30_))
        return errno = EBUSY, -1;
    // An unchanged mode leaves before any side effect; otherwise a repeated call would stop a
    // decode channel or prepare the encoder for nothing.
    if (m30_->video_mode == mode_)
        return 0;
    // Decoding has to branch off before the loop below, because enc is null there. Here channel 1
    // is stopped at once while channel 0 is only marked for restart, and prepare_needed is left
    // alone.
    if (!m30_->is_encode) {
        m30_->video_mode = mode_;
        m30_->restart_channel[0] = true;
        m30_channel_stop(m30_, 1);
        return 0;
    }
    // The PMT states the type of the video stream, so the tables of all channels go stale when the
    // codec changes.
    for (int i = 0; i < M30_CHANNELS; ++i) {
        m30_->enc->chcfg[i].pmt_dirty = 1;
        if (mode_ == M30_VIDEO_MODE_MPEG2)
            m30_->enc->chcfg[i].hdr_mode = 0; // MPEG-2 video carries no HDR signalling
    }
    m30_->video_mode = mode_;
    m30_->prepare_needed = true;
    return 0;
}

// A null context reads as HEVC, which is also the mode a new context starts with, so the result
// does not reveal a bad pointer.
M30_API m30_video_mode m30_get_video_mode(m30_context *m30_) noexcept
{
    return m30_ ? m30_->video_mode : M30_VIDEO_MODE_HEVC;
}

M30_API int m30_set_ultra_low_latency(m30_context *m30_, bool ull_) noexcept
{
    if (!m30_)
        return errno = EINVAL, -1;
    if (any_locked(m30_))
        return errno = EBUSY, -1;
    // Only a real change asks for a preparation, so repeating the current value costs nothing.
    if (m30_->ultra_low_latency_mode != ull_) {
        m30_->ultra_low_latency_mode = ull_;
        m30_->prepare_needed = true;
    }
    return 0;
}

M30_API bool m30_get_ultra_low_latency(m30_context *m30_) noexcept { return m30_ && m30_->ultra_low_latency_mode; }

M30_API int m30_set_channel_mode(m30_context *m30_, m30_channel_mode mode_) noexcept
{
    if (!m30_)
        return errno = EINVAL, -1;
    if (any_locked(m30_))
        return errno = EBUSY, -1;
    // Whatever is not M30_SINGLE_CHANNEL counts as multi-channel; no value is rejected as out of
    // range.
    bool multi = mode_ != M30_SINGLE_CHANNEL;
    if (m30_->multi_channel == multi)
        return 0;
    m30_->multi_channel = multi;
    // When each PAT lists the programs of all channels, changing the channel mode changes the
    // contents of every one of them. Without pat_includes_all the tables stay valid and are not
    // marked. The enc test keeps decode contexts out.
    if (m30_->enc && m30_->enc->pat_includes_all)
        for (int i = 0; i < M30_CHANNELS; ++i)
            m30_->enc->chcfg[i].pat_dirty = 1;
    m30_->prepare_needed = true;
    return 0;
}

M30_API m30_channel_mode m30_get_channel_mode(m30_context *m30_) noexcept
{
    return m30_ && m30_->multi_channel ? M30_MULTI_CHANNEL : M30_SINGLE_CHANNEL;
}

M30_API int m30_context_invert_inputs(m30_context *m30_) noexcept
{
    if (!m30_)
        return errno = EINVAL, -1;
    if (any_locked(m30_))
        return errno = EBUSY, -1;
    // Only sets the flag: calling it again changes nothing, and no restart or preparation is
    // marked.
    m30_->invert_inputs = true;
    return 0;
}

// --- audio resources ---

M30_API int m30_audio_get_bound_channel(m30_context *m30_, unsigned audio_idx_) noexcept
{
    if (!m30_ || audio_idx_ >= M30_AUDIO_RES)
        return -1;
    // Finds the owner by scanning the channels' binding flags; there is no reverse index to keep
    // in step. The first hit is the whole answer because m30_channel_bind_audio refuses a resource
    // that another channel holds. The result -1 covers unbound and invalid alike, without errno.
    for (int i = 0; i < M30_CHANNELS; ++i)
        if (m30_->chcfg[i].audio_res_idx_group[audio_idx_])
            return i;
    return -1;
}

M30_API int m30_audio_set_state(m30_context *m30_, unsigned audio_idx_, m30_offon state_) noexcept
{
    return audio_set(m30_, audio_idx_, false, &m30_audio_config::audio_state, state_, PMT | RESTART);
}

M30_API int m30_audio_set_mode(m30_context *m30_, unsigned audio_idx_, m30_audio_mode mode_) noexcept
{
    // The audio firmware is chosen in the common block.
    return audio_set(m30_, audio_idx_, false, &m30_audio_config::audio_mode, mode_, PMT | PREPARE);
}

M30_API int m30_audio_set_rate(m30_context *m30_, unsigned audio_idx_, uint32_t rate_bps_) noexcept
{
    // The stored rate is half the rate given, and m30_audio_get_rate doubles it again: 192000 is
    // kept as 96000 and read back as 192000. An odd rate loses one, so 96001 reads back as 96000.
    // The comparison in audio_set works on the halved value, so going from 96000 to 96001 is no
    // change.
    return audio_set(m30_, audio_idx_, true, &m30_audio_config::audio_rate_bps, rate_bps_ / 2, RESTART_IF_ON);
}

M30_API int m30_audio_set_pid(m30_context *m30_, unsigned audio_idx_, uint32_t pid_) noexcept
{
    return audio_set(m30_, audio_idx_, false, &m30_audio_config::audio_pid, pid_, PMT | RESTART);
}

M30_API int m30_audio_set_sync(m30_context *m30_, unsigned audio_idx_, int sync_ms_) noexcept
{
    return audio_set(m30_, audio_idx_, true, &m30_audio_config::audio_sync_ms, sync_ms_, RESTART_IF_ON);
}

M30_API int m30_audio_set_mp1_protection(m30_context *m30_, unsigned audio_idx_, m30_aud_mp1_prot v_) noexcept
{
    // Unlike rate and sync, the MPEG-1 header settings restart the bound channel even while the
    // resource is off.
    return audio_set(m30_, audio_idx_, true, &m30_audio_config::audio_mp1_prot, v_, RESTART);
}

M30_API int m30_audio_set_mp1_copyright(m30_context *m30_, unsigned audio_idx_, m30_aud_mp1_cpr v_) noexcept
{
    return audio_set(m30_, audio_idx_, true, &m30_audio_config::audio_mp1_cpri, v_, RESTART);
}

M30_API int m30_audio_set_mp1_copyorig(m30_context *m30_, unsigned audio_idx_, m30_aud_mp1_cpyorg v_) noexcept
{
    return audio_set(m30_, audio_idx_, true, &m30_audio_config::audio_mp1_cpor, v_, RESTART);
}

// Builds getters that need neither a binding nor an unlocked channel. A null context or a bad
// index gives the type's zero value without errno or a log line, so callers cannot tell it from a
// stored zero.
#define M30_AUDIO_GETTER(name, type, expr)                                                                             \
    M30_API type name(m30_context *m30_, unsigned audio_idx_) noexcept                                                 \
    {                                                                                                                  \
        if (!m30_ || audio_idx_ >= M30_AUDIO_RES)                                                                      \
            return type{};                                                                                             \
        const m30_audio_config &a = m30_->audcfg[audio_idx_];                                                          \
        return expr;                                                                                                   \
    }
M30_AUDIO_GETTER(m30_audio_get_state, m30_offon, a.audio_state)
M30_AUDIO_GETTER(m30_audio_get_mode, m30_audio_mode, a.audio_mode)
M30_AUDIO_GETTER(m30_audio_get_rate, uint32_t, a.audio_rate_bps * 2)
M30_AUDIO_GETTER(m30_audio_get_pid, uint32_t, a.audio_pid)
M30_AUDIO_GETTER(m30_audio_get_sync, int, a.audio_sync_ms)
M30_AUDIO_GETTER(m30_audio_get_mp1_protection, m30_aud_mp1_prot, a.audio_mp1_prot)
M30_AUDIO_GETTER(m30_audio_get_mp1_copyright, m30_aud_mp1_cpr, a.audio_mp1_cpri)
M30_AUDIO_GETTER(m30_audio_get_mp1_copyorig, m30_aud_mp1_cpyorg, a.audio_mp1_cpor)

M30_API int m30_channel_bind_audio(m30_context *m30_, unsigned channel_, unsigned audio_idx_) noexcept
{
    // Checks the lock of the channel that is to receive the resource; the current owner, if there
    // is one, is looked up afterwards.
    if (binding_writable(m30_, channel_, audio_idx_) < 0)
        return -1;
    int ch = static_cast<int>(channel_);
    int bound = m30_audio_get_bound_channel(m30_, audio_idx_);
    // Binding again to the same channel succeeds without a restart.
    if (bound == ch)
        return 0;
    // A resource is never moved silently: it has to be unbound from its owner first. This keeps
    // the rule of one owner per resource that m30_audio_get_bound_channel depends on.
    if (bound >= 0) {
        M30_LOG(m30_, ch, M30_LOG_ERROR, "Audio index (%u) already in use by channel idx (%u)", audio_idx_,
                static_cast<unsigned>(bound));
        return errno = EBUSY, -1;
    }
    m30_->chcfg[ch].audio_res_idx_group[audio_idx_] = true;
    m30_->restart_channel[ch] = true;
    M30_LOG(m30_, ch, M30_LOG_DEBUG, "Channel %u bound audio %u", channel_, audio_idx_);
    return 0;
}

M30_API int m30_channel_unbind_audio(m30_context *m30_, unsigned channel_, unsigned audio_idx_) noexcept
{
    if (binding_writable(m30_, channel_, audio_idx_) < 0)
        return -1;
    int ch = static_cast<int>(channel_);
    // Unbinding something that is not bound to this channel counts as success, even when another
    // channel holds it; that other binding stays.
    if (!m30_->chcfg[ch].audio_res_idx_group[audio_idx_])
        return 0;
    // A decoder would go on feeding the resource's output: stop first.
    if (!m30_->is_encode)
        m30_channel_stop(m30_, ch);
    // The flag is cleared only after the stop above, so the binding is still in place while a
    // decoding channel is being stopped.
    m30_->chcfg[ch].audio_res_idx_group[audio_idx_] = false;
    m30_->restart_channel[ch] = true;
    M30_LOG(m30_, ch, M30_LOG_DEBUG, "Channel %u unbound audio %u", channel_, audio_idx_);
    return 0;
}

// --- channels ---

M30_API int m30_channel_set_video_rate(m30_context *m30_, int i_, uint32_t rate_) noexcept
{
    m30_channel_config_enc *e = enc_cfg(m30_, i_);
    if (!e)
        return -1;
    // The limit depends on the channel: 30000 is accepted on channel 0 but gives EINVAL on the
    // others, whose ceiling is 24616. The test follows enc_cfg, so a locked channel reports EBUSY
    // even for a bad rate.
    if (rate_ < 1000 || rate_ > (i_ == 0 ? 94916u : 24616u))
        return errno = EINVAL, -1;
    return store_restart(m30_, i_, e->vid_rate, rate_);
}

M30_API int m30_channel_set_system_rate(m30_context *m30_, int i_, uint32_t rate_) noexcept
{
    m30_channel_config_enc *e = enc_cfg(m30_, i_);
    if (!e)
        return -1;
    // Same scheme as the video rate with its own limits. The two rates are checked separately and
    // never against each other, so a caller has to keep the pair consistent.
    if (rate_ < 1138 || rate_ > (i_ == 0 ? 100000u : 26000u))
        return errno = EINVAL, -1;
    return store_restart(m30_, i_, e->sys_rate, rate_);
}

M30_API int m30_channel_set_latency(m30_context *m30_, int i_, uint32_t latency_) noexcept
{
    return enc_set_always(m30_, i_, &m30_channel_config_enc::latency, latency_);
}
M30_API int m30_channel_set_rate_control(m30_context *m30_, int i_, m30_ratectrl rc_) noexcept
{
    return enc_set_always(m30_, i_, &m30_channel_config_enc::rate_control, rc_);
}
M30_API int m30_channel_set_aspect_ratio(m30_context *m30_, int i_, m30_aspect_ratio ar_) noexcept
{
    return enc_set_always(m30_, i_, &m30_channel_config_enc::aspect_ratio, ar_);
}
M30_API int m30_channel_set_gop_mode(m30_context *m30_, int i_, uint32_t closed_gop_) noexcept
{
    return enc_set_always(m30_, i_, &m30_channel_config_enc::closed_gop, closed_gop_);
}
M30_API int m30_channel_set_ip_period(m30_context *m30_, int i_, uint32_t ip_period_) noexcept
{
    // The GOP length is computed per IP period: a period of 0 would divide
    // by zero at the next encode start.
    if (enc_read(m30_, i_) && ip_period_ == 0)
        return errno = EINVAL, -1;
    // The zero test above applies only where an encode part exists, so a bad index or a decode
    // context is still answered by enc_cfg. On a locked channel a period of 0 gives EINVAL and not
    // EBUSY, because the value is looked at first.
    return enc_set_always(m30_, i_, &m30_channel_config_enc::ip_period, ip_period_);
}
M30_API int m30_channel_set_frame_num_in_gop(m30_context *m30_, int i_, uint32_t n_) noexcept
{
    return enc_set_always(m30_, i_, &m30_channel_config_enc::frame_num_in_gop, n_);
}
M30_API int m30_channel_set_avc_initial_cpb_delay(m30_context *m30_, int i_, m30_avc_initial_cpb_delay d_) noexcept
{
    // Relies on the enumerators running in order from the 60 to the 100 value. As with the IP
    // period, the value is judged only when the channel has an encode part.
    if (enc_read(m30_, i_) && (d_ < M30_AVC_INITIAL_CPB_DELAY_60 || d_ > M30_AVC_INITIAL_CPB_DELAY_100))
        return errno = EINVAL, -1;
    return enc_set_always(m30_, i_, &m30_channel_config_enc::avc_initial_cpb_delay, d_);
}

M30_API int m30_channel_set_vid_std(m30_context *m30_, int i_, m30_vidstd vidstd_) noexcept
{
    if (writable(m30_, i_) < 0)
        return -1;
    // M30_VIDSTD_INVALID is a legal argument and returns the channel to the standard it had at
    // creation; M30_VIDSTD_END is one past the last usable value.
    if (vidstd_ < M30_VIDSTD_INVALID || vidstd_ >= M30_VIDSTD_END)
        return errno = EINVAL, -1;
    return store_restart(m30_, i_, m30_->chcfg[i_].vid_std, vidstd_);
}

M30_API int m30_channel_set_chroma_fmt(m30_context *m30_, int i_, m30_chroma_fmt fmt_) noexcept
{
    if (writable(m30_, i_) < 0)
        return -1;
    return store_restart(m30_, i_, m30_->chcfg[i_].chroma_fmt, fmt_);
}

M30_API int m30_channel_set_bit_depth(m30_context *m30_, int i_, uint32_t bd_) noexcept
{
    if (writable(m30_, i_) < 0)
        return -1;
    if (bd_ != 8 && bd_ != 10)
        return errno = EINVAL, -1;
    // Part of a rule kept in three places: a nonzero hdr_mode goes only with 10-bit samples and a
    // mode other than MPEG-2. This setter and m30_set_video_mode clear hdr_mode when their value
    // breaks the rule, and m30_channel_set_hdr_mode refuses a value that would.
    if (m30_->enc && bd_ == 8)
        m30_->enc->chcfg[i_].hdr_mode = 0; // HDR needs 10-bit samples
    return store_restart(m30_, i_, m30_->chcfg[i_].bit_depth, bd_);
}

M30_API int m30_channel_set_video_pid(m30_context *m30_, int i_, uint32_t pid_) noexcept
{
    return set_pid(m30_, i_, &m30_channel_config::vid_pid, pid_, false);
}
M30_API int m30_channel_set_pcr_pid(m30_context *m30_, int i_, uint32_t pid_) noexcept
{
    return set_pid(m30_, i_, &m30_channel_config::pcr_pid, pid_, false);
}
M30_API int m30_channel_set_teletext_pid(m30_context *m30_, int i_, uint32_t pid_) noexcept
{
    return set_pid(m30_, i_, &m30_channel_config::teletext_pid, pid_, false);
}
M30_API int m30_channel_set_smpte2038_pid(m30_context *m30_, int i_, uint32_t pid_) noexcept
{
    return set_pid(m30_, i_, &m30_channel_config::smpte2038_pid, pid_, false);
}
M30_API int m30_channel_set_pmt_pid(m30_context *m30_, int i_, uint32_t pid_) noexcept
{
    // The only caller that passes true, since this PID is the one the PAT carries.
    return set_pid(m30_, i_, &m30_channel_config::pmt_pid, pid_, true);
}

M30_API int m30_channel_set_program(m30_context *m30_, int i_, uint32_t pgm_num_) noexcept
{
    m30_channel_config_enc *e = enc_cfg(m30_, i_);
    if (!e)
        return -1;
    // The program number appears in both tables, so a change marks both. This must run before the
    // store below, and the channel restarts even when the number is the same.
    if (e->pgm_num != pgm_num_)
        e->pat_dirty = e->pmt_dirty = 1;
    return store_restart(m30_, i_, e->pgm_num, pgm_num_, true);
}

M30_API int m30_channel_set_tables_version(m30_context *m30_, int i_, uint32_t version_) noexcept
{
    m30_channel_config_enc *e = enc_cfg(m30_, i_);
    if (!e)
        return -1;
    // One version number serves both tables. Neither dirty mark is raised here; the restart is
    // unconditional.
    e->pat_ver = version_;
    return store_restart(m30_, i_, e->pmt_ver, version_, true);
}

M30_API int m30_channel_set_startup(m30_context *m30_, int i_, m30_offon startup_) noexcept
{
    // Needs only a valid index: it works on a locked channel and in both directions, and it raises
    // no restart.
    if (!chan_ok(m30_, i_))
        return errno = EINVAL, -1;
    m30_->chcfg[i_].video_state = startup_;
    return 0;
}

M30_API int m30_channel_set_vanc_enable(m30_context *m30_, int i_, bool enable_) noexcept
{
    return enc_set_always(m30_, i_, &m30_channel_config_enc::vanc_enable, enable_);
}
M30_API int m30_channel_set_vanc_start_line(m30_context *m30_, int i_, uint32_t line_) noexcept
{
    if (enc_read(m30_, i_))
        M30_LOG(m30_, i_, M30_LOG_DEBUG, "vanc start line (%u)", line_);
    return enc_set_always(m30_, i_, &m30_channel_config_enc::vanc_start_line, line_);
}
M30_API int m30_channel_set_vanc_h_size(m30_context *m30_, int i_, uint32_t h_size_) noexcept
{
    if (enc_read(m30_, i_))
        M30_LOG(m30_, i_, M30_LOG_DEBUG, "vanc h size (%u)", h_size_);
    return enc_set_always(m30_, i_, &m30_channel_config_enc::vanc_h_size, h_size_);
}
M30_API int m30_channel_set_vanc_line_count(m30_context *m30_, int i_, uint32_t count_) noexcept
{
    // The limit of 4 is also the default set at creation. The log line is written only for a value
    // that passed it, though the lock is checked later, so a logged value may still be refused
    // with EBUSY.
    if (enc_read(m30_, i_)) {
        if (count_ > 4)
            return errno = EINVAL, -1;
        M30_LOG(m30_, i_, M30_LOG_DEBUG, "vanc line count (%u)", count_);
    }
    return enc_set_always(m30_, i_, &m30_channel_config_enc::vanc_line_count, count_);
}

M30_API int m30_channel_set_hdr_mode(m30_context *m30, int chn, int mode) noexcept
{
    m30_channel_config_enc *e = enc_cfg(m30, chn);
    if (!e)
        return -1;
    // Mode 0 switches HDR off and is accepted in each video mode and bit depth. A nonzero mode
    // needs the bit depth set to 10 beforehand, so a caller moving from 8-bit to HDR has to set
    // the depth first.
    if (mode != 0 && (m30->video_mode == M30_VIDEO_MODE_MPEG2 || m30->chcfg[chn].bit_depth != 10))
        return errno = EINVAL, -1;
    return store_restart(m30, chn, e->hdr_mode, mode);
}

M30_API int m30_channel_set_input_source(m30_context *m30_, int ch_, bool is_pci_) noexcept
{
    // The choice has no meaning for encoding, so an encode context reports success and stores
    // nothing, whatever the channel number.
    if (m30_ && m30_->is_encode)
        return 0;
    // A decode channel without a chip input has m30_id -1 and cannot be given a source. dec_chan
    // has to be tested first, as it guards the index.
    if (!dec_chan(m30_, ch_) || m30_->chcfg[ch_].m30_id < 0)
        return errno = EINVAL, -1;
    if (writable(m30_, ch_) < 0)
        return -1;
    return store_restart(m30_, ch_, m30_->dec->chcfg[ch_].is_pci_input_ts, is_pci_);
}

M30_API int m30_channel_enable_sei_user_data(m30_context *m30_, int ch_, unsigned type_) noexcept
{
    if (!dec_chan(m30_, ch_) || type_ > 4)
        return errno = EINVAL, -1;
    if (writable(m30_, ch_) < 0)
        return -1;
    m30_sei_ud_enable &s = m30_->dec->chcfg[ch_].sei;
    // The table maps the type number to its switch, so its order is part of the interface: type 0
    // turns on is_ud_unreg_enabled and type 2 is_mpeg_seq_enabled. The bound of 4 above must match
    // its five entries. Types add up over several calls, since a call sets one switch and leaves
    // the others.
    bool *sw[5] = {&s.is_ud_unreg_enabled, &s.is_ud_itut35_enabled, &s.is_mpeg_seq_enabled, &s.is_mpeg_gop_enabled,
                   &s.is_mpeg_pic_enabled};
    *sw[type_] = true;
    restart_if(m30_, ch_, m30_->on_sei_info != nullptr);
    return 0;
}

M30_API int m30_channel_set_sei_payload(m30_context *m30_, int ch_, unsigned index_, uint32_t type_) noexcept
{
    // Payload types 1 to 6 (picture timing, pan-scan, filler, T.35,
    // unregistered, recovery point; ITU-T H.264 D.1) are delivered through
    // their own paths or not at all.
    if (!dec_chan(m30_, ch_) || index_ > 4 || (type_ >= 1 && type_ <= 6))
        return errno = EINVAL, -1;
    if (writable(m30_, ch_) < 0)
        return -1;
    // There are five slots, 0 to 4, and a new type replaces the slot's old one. Type 0 and types
    // from 7 up pass the check above. The same type in two slots is not refused.
    m30_->dec->chcfg[ch_].sei_payload_type[index_] = type_;
    restart_if(m30_, ch_, m30_->on_sei_info != nullptr);
    return 0;
}

M30_API int m30_channel_enable_pid_detect(m30_context *m30_, int ch_, unsigned index_, uint32_t pid_,
                                          m30_pid_format fmt_) noexcept
{
    // 8191 is the null packet (ISO/IEC 13818-1 Table 2-3).
    if (!dec_chan(m30_, ch_) || index_ > 3 || pid_ > 8190)
        return errno = EINVAL, -1;
    if (writable(m30_, ch_) < 0)
        return -1;
    m30_dmx_pid_detect &d = m30_->dec->chcfg[ch_].pids_detect[index_];
    // Repeating the settings of an active slot returns early, which avoids a restart. All three
    // parts must match, so a new format for the same PID does restart the channel if the report is
    // installed.
    if (d.is_enabled && d.pid == pid_ && d.fmt == fmt_)
        return 0;
    d = {true, pid_, fmt_};
    restart_if(m30_, ch_, m30_->on_pid != nullptr);
    return 0;
}

M30_API int m30_channel_disable_pid_detect(m30_context *m30_, int ch_, unsigned index_) noexcept
{
    if (!dec_chan(m30_, ch_) || index_ > 3)
        return errno = EINVAL, -1;
    if (writable(m30_, ch_) < 0)
        return -1;
    m30_dmx_pid_detect &d = m30_->dec->chcfg[ch_].pids_detect[index_];
    // A slot that is already off needs no restart, so disabling is cheap to repeat.
    if (!d.is_enabled)
        return 0;
    d = {false, 0, M30_PID_FMT_SECTION};
    restart_if(m30_, ch_, m30_->on_pid != nullptr);
    return 0;
}

// --- getters ---

#define M30_ENC_GETTER(name, type, field)                                                                              \
    M30_API type name(m30_context *m30_, int i_) noexcept                                                              \
    {                                                                                                                  \
        const m30_channel_config_enc *e = enc_read(m30_, i_);                                                          \
        return e ? static_cast<type>(e->field) : type{};                                                               \
    }
// These getters read through enc_read: a null context, a bad index or a decode context gives the
// type's zero value and leaves errno alone. A zero from m30_channel_get_vanc_enable can thus mean
// off or not an encoder.
M30_ENC_GETTER(m30_channel_get_video_rate, uint32_t, vid_rate)
M30_ENC_GETTER(m30_channel_get_system_rate, uint32_t, sys_rate)
M30_ENC_GETTER(m30_channel_get_latency, uint32_t, latency)
M30_ENC_GETTER(m30_channel_get_rate_control, m30_ratectrl, rate_control)
M30_ENC_GETTER(m30_channel_get_aspect_ratio, m30_aspect_ratio, aspect_ratio)
M30_ENC_GETTER(m30_channel_get_gop_mode, uint32_t, closed_gop)
M30_ENC_GETTER(m30_channel_get_ip_period, uint32_t, ip_period)
M30_ENC_GETTER(m30_channel_get_frame_num_in_gop, uint32_t, frame_num_in_gop)
M30_ENC_GETTER(m30_channel_get_avc_initial_cpb_delay, m30_avc_initial_cpb_delay, avc_initial_cpb_delay)
M30_ENC_GETTER(m30_channel_get_vanc_enable, bool, vanc_enable)
M30_ENC_GETTER(m30_channel_get_vanc_start_line, uint32_t, vanc_start_line)
M30_ENC_GETTER(m30_channel_get_vanc_line_count, uint32_t, vanc_line_count)
M30_ENC_GETTER(m30_channel_get_vanc_h_size, uint32_t, vanc_h_size)
M30_ENC_GETTER(m30_channel_get_hdr_mode, int, hdr_mode)

#define M30_CHAN_GETTER(name, type, field)                                                                             \
    M30_API type name(m30_context *m30_, int i_) noexcept                                                              \
    {                                                                                                                  \
        return chan_ok(m30_, i_) ? static_cast<type>(m30_->chcfg[i_].field) : type{};                                  \
    }
M30_CHAN_GETTER(m30_channel_get_vid_std, m30_vidstd, vid_std)
M30_CHAN_GETTER(m30_channel_get_bit_depth, uint32_t, bit_depth)
M30_CHAN_GETTER(m30_channel_get_chroma_fmt, m30_chroma_fmt, chroma_fmt)
M30_CHAN_GETTER(m30_channel_get_video_pid, uint32_t, vid_pid)
M30_CHAN_GETTER(m30_channel_get_pcr_pid, uint32_t, pcr_pid)
M30_CHAN_GETTER(m30_channel_get_teletext_pid, uint32_t, teletext_pid)
M30_CHAN_GETTER(m30_channel_get_smpte2038_pid, uint32_t, smpte2038_pid)
M30_CHAN_GETTER(m30_channel_get_startup, m30_offon, video_state)

M30_API int m30_channel_get_frame_count(m30_context *m30_, int i_) noexcept
{
    // A relaxed load is enough for a counter read on its own, but it gives no ordering with other
    // data: a caller must not conclude from a new count that other state is visible too.
    return chan_ok(m30_, i_) && m30_->enc ? m30_->enc->chstat[i_].frame_count.load(std::memory_order_relaxed) : 0;
}

} // extern "C"
