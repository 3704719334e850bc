// Creation and destruction of the codec chip's context: the driver
// descriptors and the versions.
#include "m30_internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

namespace {

// Builds an m30_context in stages, driver descriptors, then versions, then the encode or decode
// state, and fills in the defaults last; destruction takes it apart again. The context owns its
// descriptors and state, so the stages leave a failure's clean-up to m30_context_create, which
// calls release_state and close_driver. The rest serves a finished context: version queries,
// callback slots that the report functions call through, the default log handler and the check for
// the creating thread.
void close_driver(m30_context *m30) noexcept
{
    // Pointers are used so that the loop can write -1 back into the context and no closed
    // descriptor number stays behind.
    for (int *fd : {&m30->driver_system, &m30->driver_control, &m30->vei_control[0], &m30->vei_control[1],
                    &m30->vei_control[2], &m30->vei_control[3]}) {
        m30_drv_close(*fd);
        *fd = -1;
    }
}

// Opens and binds the descriptors in the driver's required order: the
// system device first, because mode select and reset go through it and
// reset the chip under the others.
int open_driver(m30_context *m30) noexcept
{
    m30->driver_system = m30_drv_open_bound(m30->driver_path, FMB_DEVICE_SYSTEM);
    if (m30->driver_system < 0)
        return -1;
    // A refused mode select is reported by sreg; the reset below decides.
    sreg(m30->driver_system, M30_REG_MODE_SELECT, m30->is_encode ? 0u : 1u);
    // The reset comes after the mode select and before the other devices are opened, since it
    // would pull the chip from under them.
    fmb_reset_info reset{true};
    if (m30_drv_ioctl(m30->driver_system, FMB_API_RESET, &reset) < 0)
        return -1;
    m30->driver_control = m30_drv_open_bound(m30->driver_path, FMB_DEVICE_CONTROL);
    if (m30->driver_control < 0)
        return -1;
    for (unsigned i = 0; i < 4; ++i) {
        m30->vei_control[i] = m30_drv_open_bound(m30->driver_path, static_cast<uint16_t>(FMB_DEVICE_VEI_BASE + i));
        // Descriptors opened so far stay in the context on failure, and m30_context_create closes
        // them.
        if (m30->vei_control[i] < 0)
            return -1;
    }
    return 0;
}

} // namespace

// Needs driver_system open, so it runs after open_driver. The catch block is there because the
// vectors can throw and the function is noexcept; such a failure is reported as ENOMEM, while a
// failed driver call keeps its own errno.
int m30_read_versions(m30_context *m30) noexcept
{
    try {
        // The driver fills both scratch areas with its register dumps; the
        // library only needs to own them for the call.
        std::vector<uint8_t> firm_regs(FMB_VERSION_SCRATCH_SIZE), user_regs(FMB_VERSION_SCRATCH_SIZE);
        fmb_version_info v{};
        v.firm_ver_reg_info_p = firm_regs.data();
        v.user_firm_ver_reg_info_p = user_regs.data();
        if (m30_drv_ioctl(m30->driver_system, FMB_API_GET_VERSION, &v) < 0)
            return -1;
        // Joins the five firmware numbers with dots, so 1, 2, 3, 4 and 5 become "1.2.3.4.5".
        // snprintf cuts a text that is too long and still terminates it.
        std::snprintf(m30->version.firm, sizeof m30->version.firm, "%u.%u.%u.%u.%u", v.mcpu_firm[0], v.mcpu_firm[1],
                      v.mcpu_firm[2], v.mcpu_firm[3], v.mcpu_firm[4]);
        // The length is limited to one less than the destination, which leaves room for the
        // terminator written below even if the driver's text is longer.
        size_t n = strnlen(v.driver, sizeof m30->version.driver_fmb - 1);
        std::memcpy(m30->version.driver_fmb, v.driver, n);
        m30->version.driver_fmb[n] = '\0';
        // Only the first character decides: "3.1" gives V3 and "7.0" gives V7. An empty text
        // starts with the terminator and falls to OTHER.
        switch (v.driver[0]) {
        case '3': m30->version.driver = M30_DRIVER_VER_V3; break;
        case '7': m30->version.driver = M30_DRIVER_VER_V7; break;
        default: m30->version.driver = M30_DRIVER_VER_OTHER; break;
        }
        return 0;
    } catch (...) {
        M30_LOG(m30, -1, M30_LOG_ERROR, "Versions not read: %s", kd::exception_text());
        errno = ENOMEM;
        return -1;
    }
}

namespace {

// Accepts a negative descriptor as not open, and leaves -1 so that a second call cannot close a
// number reused elsewhere.
void close_fd(int &fd) noexcept
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Notification descriptors are handed to the driver, so they come from the
// driver port; semaphore mode makes one read take one message.
int notify_fd() noexcept { return m30_drv_eventfd(0, EFD_NONBLOCK | EFD_SEMAPHORE | EFD_CLOEXEC); }

// Can run on a half-built or already released state: null pointers are skipped, and so are
// notification descriptors still at -1. Each state goes back into a unique_ptr and the context's
// pointer is cleared, so the memory is freed at the end of the block and a second call finds
// nothing.
void release_state(m30_context *m30) noexcept
{
    if (m30->dec) {
        std::unique_ptr<m30_decode> dec(m30->dec);
        m30->dec = nullptr;
        for (auto &m : dec->msgs) {
            close_fd(m.fd_msg_ready_dmx);
            close_fd(m.fd_msg_ready_vd);
        }
        for (auto &a : dec->audstat)
            close_fd(a.fd_msg_ready_ad);
        for (int &fd : dec->fd_pci_input_ts) {
            m30_drv_close(fd);
            fd = -1;
        }
    }
    if (m30->enc) {
        std::unique_ptr<m30_encode> enc(m30->enc);
        m30->enc = nullptr;
        for (auto &m : enc->msgs) {
            close_fd(m.efd_msg_ready_vi);
            close_fd(m.tfd_vsync_timeout);
        }
    }
}

// The mode's state with its notification descriptors; false (nothing left
// open) when a descriptor cannot be made.
bool make_state(m30_context *m30)
{
    if (m30->is_encode) {
        auto enc = std::make_unique<m30_encode>();
        // Zero is a valid descriptor number, so the zeroed fields have to become -1 before
        // anything can fail. Otherwise release_state would close descriptor 0 for channels not yet
        // reached.
        for (auto &m : enc->msgs)
            m.efd_msg_ready_vi = m.tfd_vsync_timeout = -1;
        // The context takes ownership before the first descriptor is made, so that release_state
        // can find whatever exists when a later one fails.
        m30->enc = enc.release();
        for (int i = 0; i < M30_CHANNELS; ++i) {
            m30_channel_config_enc &c = m30->enc->chcfg[i];
            // Channel 0 starts with higher rates because its limits are higher: 45100 would exceed
            // the 26000 that m30_channel_set_system_rate allows on the other channels.
            c.sys_rate = i == 0 ? 45100 : 24800;
            c.vid_rate = i == 0 ? 32080 : 17440;
            c.rate_control = M30_RATECTRL_VBR;
            c.latency = 45000;
            c.ip_period = 3;
            c.frame_num_in_gop = 30;
            c.avc_initial_cpb_delay = M30_AVC_INITIAL_CPB_DELAY_100;
            c.vanc_start_line = 11;
            c.vanc_line_count = 4;
            c.vanc_h_size = 96;
            // Numbering starts at 1, since program number 0 in a PAT stands for the network PID
            // and not for a program.
            c.pgm_num = static_cast<uint32_t>(i + 1);
            m30_enc_msg_fds &m = m30->enc->msgs[i];
            m.efd_msg_ready_vi = notify_fd();
            // The timer is created without being armed. The monotonic clock keeps timeouts
            // unaffected by changes to the system time.
            m.tfd_vsync_timeout = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
            if (m.efd_msg_ready_vi < 0 || m.tfd_vsync_timeout < 0)
                return false;
        }
        return true;
    }
    auto dec = std::make_unique<m30_decode>();
    for (auto &m : dec->msgs)
        m.fd_msg_ready_dmx = m.fd_msg_ready_vd = -1;
    for (auto &a : dec->audstat)
        a.fd_msg_ready_ad = -1;
    for (int &fd : dec->fd_pci_input_ts)
        fd = -1;
    // Same order as for encoding: all descriptors at -1, then ownership to the context, then the
    // ones that may fail.
    m30->dec = dec.release();
    for (auto &m : m30->dec->msgs) {
        m.fd_msg_ready_dmx = notify_fd();
        m.fd_msg_ready_vd = notify_fd();
        if (m.fd_msg_ready_dmx < 0 || m.fd_msg_ready_vd < 0)
            return false;
    }
    for (auto &a : m30->dec->audstat)
        if ((a.fd_msg_ready_ad = notify_fd()) < 0)
            return false;
    return true;
}

void set_defaults(m30_context *m30) noexcept
{
    bool enc = m30->is_encode;
    m30->multi_channel = true;
    m30->video_mode = M30_VIDEO_MODE_HEVC;
    // The thread that creates the context becomes its main thread, and m30_on_main_thread compares
    // later callers with it.
    m30->tid_main = pthread_self();
    m30->tid_message.store(m30->tid_main);
    for (int i = 0; i < M30_CHANNELS; ++i) {
        m30_channel_config &c = m30->chcfg[i];
        auto u = static_cast<uint32_t>(i);
        // An encode context starts with all channels on, a decode context with channels 0 and 1
        // only.
        c.video_state = (i < 2 || enc) ? M30_ON : M30_OFF;
        c.vid_std = M30_VIDSTD_INVALID;
        c.bit_depth = 10;
        c.chroma_fmt = M30_CHROMAFMT_422;
        // Each channel has its own block of 0x100 PIDs: channel 1 gets 0x2E0 for the PMT, 0x2E1
        // for video when encoding and 0x2E2 for the PCR. Audio resource 1 gets 0x2E3, so the
        // defaults do not collide.
        c.pmt_pid = 0x1E0 + 0x100 * u;
        c.pcr_pid = 0x1E2 + 0x100 * u;
        c.vid_pid = enc ? 0x1E1 + 0x100 * u : 0;
        // A decode chip runs its two channels on inputs 0 and 2.
        c.m30_id = enc ? i : (i == 0 ? 0 : i == 1 ? 2 : -1);
    }
    for (int k = 0; k < M30_AUDIO_RES; ++k) {
        m30_audio_config &a = m30->audcfg[k];
        a.audio_state = M30_OFF;
        a.audio_mode = M30_AUDIO_MODE_MPEG1_L2;
        // Held as half the rate, as in m30_audio_set_rate: m30_audio_get_rate reports 192000.
        a.audio_rate_bps = 96000;
        a.audio_pid = 0x1E3 + 0x100 * static_cast<uint32_t>(k);
        a.audio_mp1_prot = M30_AUDMP1_CRC_ADDED;
        a.audio_mp1_cpri = M30_AUDMP1_CPR_PROTECTED;
        a.audio_mp1_cpor = M30_AUDMP1_ORIGINAL;
    }
    m30->on_log = m30_default_log;
    m30->on_log_ctx = nullptr;
}

} // namespace

// Returns a context the caller must hand to m30_context_destroy, or null with errno set and
// nothing kept.
extern "C" M30_API m30_context *m30_context_create(int device_id_, bool is_encode_) noexcept
{
    std::unique_ptr<m30_context> m30;
    try {
        m30 = std::make_unique<m30_context>();
        m30->is_encode = is_encode_;
        std::snprintf(m30->driver_path, sizeof m30->driver_path, "/dev/m30smb%d", device_id_);
        // Marked as not open before the first open call, because close_driver goes over all of
        // them even if open_driver stopped at the first.
        m30->driver_system = m30->driver_control = -1;
        for (int &fd : m30->vei_control)
            fd = -1;
        // Short-circuit evaluation fixes the order: the version query needs the system descriptor,
        // and the state is built only once the driver has answered.
        if (open_driver(m30.get()) < 0 || m30_read_versions(m30.get()) < 0 || !make_state(m30.get())) {
            // Closing descriptors may overwrite errno, so the cause of the failure is saved and
            // put back afterwards.
            int e = errno;
            release_state(m30.get());
            close_driver(m30.get());
            errno = e;
            return nullptr;
        }
        set_defaults(m30.get());
        return m30.release();
    } catch (...) {
        // The pointer is still null when allocating the context itself threw, hence the substitute
        // text here and the test before the clean-up.
        M30_LOG(m30.get(), -1, M30_LOG_ERROR, "Context for %s not made: %s", m30 ? m30->driver_path : "the chip",
                kd::exception_text());
        if (m30) {
            release_state(m30.get());
            close_driver(m30.get());
        }
        errno = ENOMEM;
        return nullptr;
    }
}

extern "C" M30_API void m30_context_destroy(m30_context *m30_) noexcept
{
    if (!m30_)
        return;
    std::unique_ptr<m30_context> owned(m30_);
    // The message thread has to end before the state and descriptors are released, or it could go
    // on using them. The context's own memory goes last, when owned leaves scope. A null context
    // is ignored.
    m30_stop_msg_thread(m30_);
    release_state(m30_);
    close_driver(m30_);
}

extern "C" M30_API int m30_context_get_driver_version(m30_context *m30, m30_driver_ver *driver_e, char *driver_s,
                                                      size_t size_s) noexcept
{
    if (!m30 || !driver_e)
        return errno = EINVAL, -1;
    size_t len = strnlen(m30->version.driver_fmb, sizeof m30->version.driver_fmb);
    // The text is optional, but a buffer that is given must hold it with its terminator: a length
    // of 4 needs a size of at least 5. Nothing is cut to fit, and on failure neither output is
    // written.
    if (len == 0 || len >= sizeof m30->version.driver_fmb || (driver_s && size_s <= len))
        return errno = EINVAL, -1;
    if (driver_s)
        std::memcpy(driver_s, m30->version.driver_fmb, len + 1);
    *driver_e = m30->version.driver;
    return 0;
}

extern "C" M30_API int m30_context_get_firmware_version(m30_context *m30, char *firmw_s, size_t size_s) noexcept
{
    if (!m30 || !firmw_s || size_s == 0)
        return errno = EINVAL, -1;
    size_t len = strnlen(m30->version.firm, sizeof m30->version.firm);
    // Here the buffer is mandatory: "1.2.3.4.5" has 9 characters and needs a size of at least 10.
    if (len == 0 || len >= sizeof m30->version.firm || size_s <= len)
        return errno = EINVAL, -1;
    std::memcpy(firmw_s, m30->version.firm, len + 1);
    return 0;
}

// --- callback slots ---

#define M30_SLOT_SETTER(setter, slot, type)                                                                            \
    extern "C" M30_API int setter(m30_context *m30_, type f_, void *ctx_) noexcept                                     \
    {                                                                                                                  \
        if (!m30_)                                                                                                     \
            return errno = EINVAL, -1;                                                                                 \
        m30_->slot = f_;                                                                                               \
        m30_->slot##_ctx = ctx_;                                                                                       \
        return 0;                                                                                                      \
    }

// A null function empties a slot. The on_sei_info and on_pid slots also steer configuration: the
// decode setters for SEI and PID detection mark a restart only while the matching handler is
// installed, so settings made before that are stored without one.
M30_SLOT_SETTER(m30_context_set_on_video_detected, on_vde, m30_on_video_detected)
M30_SLOT_SETTER(m30_context_set_on_encoder_status, on_encstatus, m30_on_encoder_status)
M30_SLOT_SETTER(m30_context_set_prio_on_frame_capture, prio_on_fc, m30_prio_on_frame_capture)
M30_SLOT_SETTER(m30_context_set_on_config_change, on_cfg_change, m30_on_config_change)
M30_SLOT_SETTER(m30_context_set_on_channel_prestart_check, on_ch_prestart_chk, m30_on_channel_prestart_check)
M30_SLOT_SETTER(m30_context_set_on_sei_info, on_sei_info, m30_on_sei_info)
M30_SLOT_SETTER(m30_context_set_on_pcr_detect, on_pcr, m30_on_pcr)
M30_SLOT_SETTER(m30_context_set_on_buffer_level, on_buf_level, m30_on_buf_level)
M30_SLOT_SETTER(m30_context_set_on_pid_detect, on_pid, m30_on_pid)
M30_SLOT_SETTER(m30_context_set_on_video_decoding, on_vdec_info, m30_on_vdec_info)
M30_SLOT_SETTER(m30_context_set_on_audio_decode_error, on_adec_err, m30_on_adec_err)

// The library logs everywhere, so the log slot is never left empty: a null
// function puts the default handler back.
extern "C" M30_API int m30_context_set_on_log(m30_context *m30_, m30_on_log f_, void *ctx_) noexcept
{
    if (!m30_)
        return errno = EINVAL, -1;
    // The caller's context pointer is dropped along with a null function, as it belongs to the
    // handler being removed.
    m30_->on_log = f_ ? f_ : m30_default_log;
    m30_->on_log_ctx = f_ ? ctx_ : nullptr;
    return 0;
}

extern "C" M30_API bool m30_is_error(m30_context *m30_) noexcept
{
    return m30_ && m30_->error_detected.load(std::memory_order_relaxed);
}

extern "C" M30_API bool m30_is_multi(m30_context *m30_) noexcept { return m30_ && m30_->multi_channel; }

void m30_default_log(void *, int ch, m30_log_type type, const char *fmt, ...) noexcept
{
    FILE *out = type == M30_LOG_ERROR ? stderr : stdout;
    // Types outside the range from debug to error are discarded without output, as is a null
    // format.
    if (type < M30_LOG_DEBUG || type > M30_LOG_ERROR || !fmt)
        return;
    // Builds a new format around the caller's one: channel 2 with "PID %u" becomes "libcodecctl
    // [2] PID %u" plus a newline. The caller's text goes in through %s, so its conversions survive
    // this step and meet their arguments in vfprintf below. A negative channel means the message
    // concerns the whole chip and gets no number.
    char f[1024];
    if (ch < 0)
        std::snprintf(f, sizeof f, "libcodecctl %s%c", fmt, '\n');
    else
        std::snprintf(f, sizeof f, "libcodecctl [%d] %s%c", ch, fmt, '\n');
    va_list ap;
    va_start(ap, fmt);
    // Prefix, message and newline go out in a single call, which keeps lines from different
    // threads from mixing within a stream.
    std::vfprintf(out, f, ap);
    va_end(ap);
}

bool m30_on_main_thread(const m30_context *m30, const char *func) noexcept
{
    if (pthread_equal(pthread_self(), m30->tid_main))
        return true;
    // Logs the name of the refused function, then sets EPERM last so that logging cannot replace
    // it.
    M30_LOG(m30, -1, M30_LOG_ERROR, "%s must be called in main thread", func);
    errno = EPERM;
    return false;
}

void m30_report_cfg_change(const m30_context *m30, int ch, m30_change change) noexcept
{
    // The handler is optional and runs on the thread that reports the change, so a slow handler
    // holds that thread up.
    if (m30->on_cfg_change)
        m30->on_cfg_change(m30->on_cfg_change_ctx, ch, change);
}

void m30_report_encstatus(const m30_context *m30, int ch, m30_encoder_status st) noexcept
{
    // Works like the report above, with the encoder status slot and its own context pointer.
    if (m30->on_encstatus)
        m30->on_encstatus(m30->on_encstatus_ctx, ch, st);
}
