// The context: defaults, creation failures, callbacks and logging, lookups
// and names, the debug stream; configuration setters and the rate rules.
#include "ctx_fixture.h"

#include <dirent.h>
#include <fstream>

using namespace m30test;
namespace fs = std::filesystem;

namespace {

// Counts this process's open descriptors through /proc. The iterator holds one descriptor of its
// own while it runs, so every result includes it; compare two results with each other and don't
// read one as an absolute number.
int open_fds()
{
    int n = 0;
    for (auto &e : fs::directory_iterator("/proc/self/fd"))
        (void)e, ++n;
    return n;
}

// Records configuration reports. The library takes a plain function pointer with a context
// pointer, so the callback is static and gets its object back by the cast; whoever installs it
// must pass a Changes object as the context.
struct Changes {
    std::vector<std::pair<int, m30_change>> seen;
    static void cb(void *ctx, int ch, m30_change c) { static_cast<Changes *>(ctx)->seen.push_back({ch, c}); }
};

} // namespace

TEST_F(Ctx, DefaultsOfBothModes)
{
    m30_context *d = create(false);
    ASSERT_NE(d, nullptr);
    // A decode chip runs its channels on chip ids 0 and 2; 2 and 3 do not exist.
    int ids[4] = {0, 2, -1, -1};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(d->chcfg[i].m30_id, ids[i]);
        EXPECT_EQ(m30_channel_get_startup(d, i), i < 2 ? M30_ON : M30_OFF);
        EXPECT_EQ(m30_channel_get_video_pid(d, i), 0u);
        // The PID defaults are spaced 0x100 apart by channel index, not by chip id: channel 1
        // reads 0x2E2 here although it runs on chip id 2. Channels 2 and 3 keep such defaults too,
        // even though they are off.
        EXPECT_EQ(m30_channel_get_pcr_pid(d, i), 0x1E2u + 0x100u * i);
        EXPECT_EQ(m30_channel_get_bit_depth(d, i), 10u);
        EXPECT_EQ(m30_audio_get_rate(d, i), 192000u);
        EXPECT_EQ(m30_audio_get_pid(d, i), 0x1E3u + 0x100u * i);
        EXPECT_EQ(m30_channel_get_video_rate(d, i), 0u); // encode field
    }
    EXPECT_TRUE(m30_is_multi(d));
    EXPECT_FALSE(m30_is_error(d));
    EXPECT_EQ(m30_get_channel_count(d), 2);
    EXPECT_NE(d->dec, nullptr);
    EXPECT_EQ(d->enc, nullptr);
    // Minus one is the "no descriptor" value; 0 would be a valid descriptor number and could not
    // mark an unused slot.
    EXPECT_EQ(d->dec->fd_pci_input_ts[0], -1);
    // A fresh context holds the creating thread's id in both fields. pthread_t is opaque, hence
    // pthread_equal, and the message id is read with load() because the field is atomic.
    EXPECT_TRUE(pthread_equal(d->tid_message.load(), d->tid_main));
    // Channels 2 and 3 of a decode context refuse or do nothing.
    EXPECT_EQ(m30_channel_set_input_source(d, 2, true), -1);
    // Stopping a channel that does not exist counts as success, unlike the two calls around it,
    // which return -1 for a channel index of 2 on the same context.
    EXPECT_EQ(m30_channel_stop(d, 3), 0);
    EXPECT_EQ(m30_enable_messages(d, 2), -1);
    destroy(d);

    m30_context *e = create(true);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(m30_channel_get_system_rate(e, 0), 45100u);
    EXPECT_EQ(m30_channel_get_video_rate(e, 1), 17440u);
    // Channel 3 of an encode context does exist, on chip id 3, and its default video PID is 0x1E1
    // + 3 x 0x100 = 0x4E1.
    EXPECT_EQ(m30_channel_get_video_pid(e, 3), 0x1E1u + 0x300u);
    EXPECT_EQ(m30_channel_get_startup(e, 3), M30_ON);
    EXPECT_EQ(e->chcfg[3].m30_id, 3);
    EXPECT_EQ(m30_get_channel_count(e), 4);
    // The stored audio rate is half the rate: odd rates lose their last bit.
    EXPECT_EQ(m30_audio_set_rate(e, 0, 192001), 0);
    // 192001 is halved to 96000 when stored and doubled to 192000 when read, so a caller that
    // compares what it set with what it reads must expect a difference of one for odd rates.
    EXPECT_EQ(m30_audio_get_rate(e, 0), 192000u);
}

// Makes creation fail at one step after another, in both modes, and checks that the steps already
// done are undone. open_handles() covers what the simulator handed out, while open_fds() covers
// the whole process and so catches a leaked eventfd as well.
TEST_F(Ctx, FailedCreationLeavesNoDescriptor)
{
    int before = open_fds();
    struct Case {
        const char *what;
        // The argument says whether an encode context is being made. It matters to the last case
        // alone, where the index of the final eventfd differs: 3 for encode, 7 for decode, counted
        // from 0.
        std::function<void(bool)> inject;
    };
    // The last argument of fail_open is the number of opens let through first. Six devices are
    // opened in turn, system, control and four encode inputs, so 5 hits the last of them, in a
    // decode context too.
    std::vector<Case> cases = {
        {"first open", [&](bool) { chip_.fail_open(ENOENT, 1, 0); }},
        {"control open", [&](bool) { chip_.fail_open(ENOENT, 1, 1); }},
        {"last encode input open", [&](bool) { chip_.fail_open(ENOENT, 1, 5); }},
        {"system bind", [&](bool) { chip_.fail_bind(FMB_DEVICE_SYSTEM, EIO); }},
        {"input 2 bind", [&](bool) { chip_.fail_bind(FMB_DEVICE_VEI_BASE + 2, EIO); }},
        {"reset", [&](bool) { chip_.fail_ioctl(FMB_API_RESET, EIO, 1); }},
        {"version", [&](bool) { chip_.fail_ioctl(FMB_API_GET_VERSION, EIO, 1); }},
        {"first eventfd", [&](bool) { chip_.fail_eventfd(0); }},
        {"last eventfd", [&](bool enc) { chip_.fail_eventfd(enc ? 3 : 7); }},
    };
    for (const Case &c : cases) {
        for (bool enc : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (enc ? " encode" : " decode"));
            // A fault that the previous round did not use up would otherwise fire in this one, at
            // a step other than the one named in the trace.
            chip_.clear_faults();
            c.inject(enc);
            // The library is called directly, because there is no context to register for
            // tear-down or to give a log hook.
            EXPECT_EQ(m30_context_create(0, enc), nullptr);
            EXPECT_EQ(chip_.open_handles(), 0u);
            EXPECT_EQ(open_fds(), before);
        }
    }
    // One creation without faults shows that the failures left the simulator usable, and that an
    // ordinary destroy also returns to the starting descriptor count.
    chip_.clear_faults();
    m30_context *m = create();
    ASSERT_NE(m, nullptr);
    destroy(m);
    EXPECT_EQ(chip_.open_handles(), 0u);
    EXPECT_EQ(open_fds(), before);
}

TEST_F(Ctx, LogHookAndDefaultHandler)
{
    m30_context *m = create();
    ASSERT_NE(m, nullptr);
    // This is a decode context, so the encode state is refused. The refusal must produce exactly
    // one log line, and as it concerns the whole chip and no single channel, the line carries
    // channel -1.
    EXPECT_EQ(m30_change_main_state(m, M30_MAIN_STATE_ENCODE), -1);
    ASSERT_EQ(logs_.lines().size(), 1u);
    EXPECT_EQ(logs_.lines()[0].text, "Unwilling to change main state to: encode");
    EXPECT_EQ(logs_.lines()[0].type, M30_LOG_ERROR);
    EXPECT_EQ(logs_.lines()[0].ch, -1);

    // A null log function restores the default: chip-wide lines to stderr
    // for errors, channel lines with the channel, other levels to stdout.
    m30_context_set_on_log(m, nullptr, nullptr);
    // The same refusal is used again, now through the default handler. The expected text has no
    // bracketed channel, since the channel is -1, and ends in a newline that the handler adds
    // itself.
    testing::internal::CaptureStderr();
    m30_change_main_state(m, M30_MAIN_STATE_ENCODE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "libcodecctl Unwilling to change main state to: encode\n");
    testing::internal::CaptureStdout();
    m30_default_log(nullptr, 1, M30_LOG_INFO, "x=%d", 5);
    // M30_LOG_END must print nothing: the captured output below holds the line before it and no
    // trace of this text.
    m30_default_log(nullptr, 1, M30_LOG_END, "never");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "libcodecctl [1] x=5\n");
}

TEST(Lookups, VideoStandardsAndNames)
{
    // One standard with the expected result of each lookup. The interlaced rows give frames and
    // not fields, so 1080I60 is expected at 30, and the SF row counts as progressive.
    struct Row {
        m30_vidstd v;
        uint32_t w, h;
        bool i;
        m30_frame_rate_code r;
        bool uhd;
        m30_vidstd non_uhd;
    };
    // A standard that is not UHD, or not known at all, maps to 1080P60, so that result alone does
    // not tell a fallback from a real match. 2160P5994 shows a true mapping, as it keeps its rate
    // and becomes 1080P5994. The values 47 and 60 lie outside the name table and fall back to
    // 1920x1080 with an unspecified rate.
    const Row rows[] = {
        {M30_VIDSTD_INVALID, 1920, 1080, false, M30_FRAME_RATE_CODE_UNSPEC, false, M30_VIDSTD_1080P60},
        {M30_VIDSTD_720P2398, 1280, 720, false, M30_FRAME_RATE_CODE_23_98, false, M30_VIDSTD_1080P60},
        {M30_VIDSTD_1080I60, 1920, 1080, true, M30_FRAME_RATE_CODE_30, false, M30_VIDSTD_1080P60},
        {M30_VIDSTD_1080I50, 1920, 1080, true, M30_FRAME_RATE_CODE_25, false, M30_VIDSTD_1080P60},
        {M30_VIDSTD_1080P2398SF, 1920, 1080, false, M30_FRAME_RATE_CODE_23_98, false, M30_VIDSTD_1080P60},
        {M30_VIDSTD_480I5994, 720, 480, true, M30_FRAME_RATE_CODE_29_97, false, M30_VIDSTD_1080P60},
        {M30_VIDSTD_576I50, 720, 576, true, M30_FRAME_RATE_CODE_25, false, M30_VIDSTD_1080P60},
        {M30_VIDSTD_576P25, 720, 576, false, M30_FRAME_RATE_CODE_25, false, M30_VIDSTD_1080P60},
        {M30_VIDSTD_2160P60_SQD, 3840, 2160, false, M30_FRAME_RATE_CODE_60, true, M30_VIDSTD_1080P60},
        {M30_VIDSTD_2160P5994_SQD, 3840, 2160, false, M30_FRAME_RATE_CODE_59_94, true, M30_VIDSTD_1080P5994},
        {M30_VIDSTD_2160P5994_2SI, 3840, 2160, false, M30_FRAME_RATE_CODE_59_94, true, M30_VIDSTD_1080P5994},
        {M30_VIDSTD_2160P2398_2SI, 3840, 2160, false, M30_FRAME_RATE_CODE_23_98, true, M30_VIDSTD_1080P2398},
        {static_cast<m30_vidstd>(47), 1920, 1080, false, M30_FRAME_RATE_CODE_UNSPEC, false, M30_VIDSTD_1080P60},
        {static_cast<m30_vidstd>(60), 1920, 1080, false, M30_FRAME_RATE_CODE_UNSPEC, false, M30_VIDSTD_1080P60},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(static_cast<int>(r.v));
        EXPECT_EQ(hsize_for_vidstd(r.v), r.w);
        EXPECT_EQ(vsize_for_vidstd(r.v), r.h);
        EXPECT_EQ(interlace_for_vidstd(r.v), r.i);
        EXPECT_EQ(frame_rate_for_vidstd(r.v), r.r);
        EXPECT_EQ(uhd_for_vidstd(r.v), r.uhd);
        EXPECT_EQ(uhd_vidstd_to_non_uhd(r.v), r.non_uhd);
    }
    // Counts the names up to the null pointer that ends each table. A table without that end would
    // make this loop run past its memory, so keep the terminator when adding names.
    auto len = [](const char *const *t) {
        size_t n = 0;
        while (t[n])
            ++n;
        return n;
    };
    // 47 names take the indexes 0 to 46, which makes 47 the first value without a name. Adding a
    // standard changes this count, the out-of-range row above and the range check of the setter
    // together.
    EXPECT_EQ(len(m30_vidstd_strings), 47u);
    // The tables are indexed by the enum value, so a name inserted at the wrong place would shift
    // its successors. Comparing single entries catches this where the length check does not.
    EXPECT_STREQ(m30_vidstd_strings[M30_VIDSTD_2160P2398_2SI], "2160P2398_2SI");
    EXPECT_STREQ(m30_vidstd_strings[M30_VIDSTD_1080P2398SF], "1080P2398SF");
    EXPECT_EQ(len(m30_main_state_strings), 7u);
    EXPECT_STREQ(m30_main_state_strings[M30_MAIN_STATE_ERROR], "error");
    EXPECT_EQ(len(m30_frame_rate_strings), 9u);
    // Chains two lookups: the rate code found for 1080I60 is used as the index of the rate name,
    // so the enum and the table have to agree.
    EXPECT_STREQ(m30_frame_rate_strings[frame_rate_for_vidstd(M30_VIDSTD_1080I60)], "30Hz");
    EXPECT_EQ(len(m30_video_mode_strings), 4u);
    EXPECT_EQ(len(m30_audio_mode_strings), 4u);
    EXPECT_EQ(len(m30_chromafmt_strings), 3u);
    EXPECT_EQ(len(m30_sei_ud_type_strings), 5u);
    EXPECT_STREQ(m30_dec_buf_level_strings[M30_ABOVE_LEVEL_HH], "Above HH");
    EXPECT_STREQ(m30_adec_err_strings[M30_AD_WARN], "Audio Decode Warning");
}

TEST(DebugStream, FollowsThePathWithinAHundredCalls)
{
    kdtest::TempRoot root;
    // The stream may take up to a hundred calls to notice that its path came or went. With 101
    // calls in a row the change must have been seen, wherever the count stood before; only the
    // last result is returned.
    auto drain = [] {
        FILE *f = nullptr;
        for (int n = 0; n < 101; ++n)
            f = m30DebugStreamFile(DSID_M30_DEBUG);
        return f;
    };
    EXPECT_EQ(m30DebugStreamFile(1), nullptr);
    EXPECT_EQ(drain(), nullptr);
    fs::create_directories(root.path() + "/run/debug");
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // the calls below look for it.
    std::ofstream(root.path() + "/run/debug/m30").put('x');
    FILE *f = drain();
    ASSERT_NE(f, nullptr);
    m30_debug_printf("line %d\n", 7);
    // Once the file is gone the stream has to be given up. The pointer in f belongs to the library
    // and must not be used after the next drain.
    fs::remove(root.path() + "/run/debug/m30");
    EXPECT_EQ(drain(), nullptr);
}

// --- configuration ---

TEST_F(Ctx, ChipWideSettersMarkPreparationOrRestart)
{
    m30_context *e = create(true);
    ASSERT_NE(e, nullptr);
    m30_channel_set_hdr_mode(e, 2, 1);
    // On an encode context a new video mode asks for the chip to be prepared again. MPEG-2 cannot
    // carry HDR, so channel 2 must read 0 afterwards, and all four channels get their PMT marked
    // for rebuilding.
    EXPECT_EQ(m30_set_video_mode(e, M30_VIDEO_MODE_MPEG2), 0);
    EXPECT_TRUE(e->prepare_needed);
    EXPECT_EQ(m30_channel_get_hdr_mode(e, 2), 0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(e->enc->chcfg[i].pmt_dirty, 1u);
    // HDR needs 10-bit HEVC or H.264.
    EXPECT_EQ(m30_channel_set_hdr_mode(e, 0, 1), -1);

    m30_context *d = create(false);
    ASSERT_NE(d, nullptr);
    // HEVC is already the mode of a fresh decode context, so this call changes nothing and leaves
    // the flag down. The H.264 call after it is a real change, and in decode it asks for a channel
    // restart instead of a new preparation.
    EXPECT_EQ(m30_set_video_mode(d, M30_VIDEO_MODE_HEVC), 0);
    EXPECT_FALSE(d->restart_channel[0]);
    EXPECT_EQ(m30_set_video_mode(d, M30_VIDEO_MODE_H264), 0);
    EXPECT_TRUE(d->restart_channel[0]);
    EXPECT_FALSE(d->prepare_needed);
    // The channel mode is different: even in decode it needs a new preparation, and the channel
    // count drops from 2 to 1 at once, before any preparation has run.
    EXPECT_EQ(m30_set_channel_mode(d, M30_SINGLE_CHANNEL), 0);
    EXPECT_TRUE(d->prepare_needed);
    EXPECT_EQ(m30_get_channel_count(d), 1);

    // Any locked channel blocks every chip-wide change.
    d->chcfg[3].is_locked = true;
    // A successful call does not have to reset errno, so it is cleared here to prove that EBUSY
    // comes from the call below.
    errno = 0;
    EXPECT_EQ(m30_set_ultra_low_latency(d, true), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(m30_set_video_mode(d, M30_VIDEO_MODE_MPEG2), -1);
    // A refused setter leaves the old value in place; the mode is still the H.264 set before the
    // lock.
    EXPECT_EQ(m30_get_video_mode(d), M30_VIDEO_MODE_H264);
}

TEST_F(Ctx, ChannelSetterRangesAndModes)
{
    m30_context *e = create(true);
    ASSERT_NE(e, nullptr);
    using Setter = std::function<int(m30_context *)>;
    // One setter call with the return code and errno it must give. The calls share one context and
    // run in table order, so an accepted value stays set for the cases after it.
    struct Case {
        const char *what;
        Setter set;
        int rc;
        int err;
    };
    // Limits are tested from both sides where the table has a pair: 1138 is the lowest system rate
    // accepted and 1137 is refused, and channel 1 takes 26000 but not 26001. The ceilings depend
    // on the channel: 24617 is too much video for channel 2, while channel 0 goes up to 94916.
    const Case cases[] = {
        {"system 1137", [](m30_context *m) { return m30_channel_set_system_rate(m, 0, 1137); }, -1, EINVAL},
        {"system 1138", [](m30_context *m) { return m30_channel_set_system_rate(m, 0, 1138); }, 0, 0},
        {"system ch1 26000", [](m30_context *m) { return m30_channel_set_system_rate(m, 1, 26000); }, 0, 0},
        {"system ch1 26001", [](m30_context *m) { return m30_channel_set_system_rate(m, 1, 26001); }, -1, EINVAL},
        {"video 94916", [](m30_context *m) { return m30_channel_set_video_rate(m, 0, 94916); }, 0, 0},
        {"video 94917", [](m30_context *m) { return m30_channel_set_video_rate(m, 0, 94917); }, -1, EINVAL},
        {"video ch2 24617", [](m30_context *m) { return m30_channel_set_video_rate(m, 2, 24617); }, -1, EINVAL},
        {"cpb delay 5",
         [](m30_context *m) {
             return m30_channel_set_avc_initial_cpb_delay(m, 0, static_cast<m30_avc_initial_cpb_delay>(5));
         },
         -1, EINVAL},
        {"vanc lines 5", [](m30_context *m) { return m30_channel_set_vanc_line_count(m, 0, 5); }, -1, EINVAL},
        {"ip period 0", [](m30_context *m) { return m30_channel_set_ip_period(m, 0, 0); }, -1, EINVAL},
        {"ip period 1", [](m30_context *m) { return m30_channel_set_ip_period(m, 0, 1); }, 0, 0},
        {"bit depth 9", [](m30_context *m) { return m30_channel_set_bit_depth(m, 0, 9); }, -1, EINVAL},
        {"vid std 47", [](m30_context *m) { return m30_channel_set_vid_std(m, 0, static_cast<m30_vidstd>(47)); }, -1,
         EINVAL},
        {"sei on encode", [](m30_context *m) { return m30_channel_set_sei_payload(m, 0, 0, 7); }, -1, EINVAL},
        {"input source on encode", [](m30_context *m) { return m30_channel_set_input_source(m, 0, true); }, 0, 0},
        {"channel 4", [](m30_context *m) { return m30_channel_set_video_pid(m, 4, 1); }, -1, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Accepted cases expect errno to be 0, which holds only if it is cleared first and the
        // setter then leaves it alone.
        errno = 0;
        EXPECT_EQ(c.set(e), c.rc);
        EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(m30_channel_get_ip_period(e, 0), 1u);

    // Encode-only setters refuse a decode context without errno; the
    // getters read 0 there.
    m30_context *d = create(false);
    ASSERT_NE(d, nullptr);
    // The wrong kind of context is told apart from a bad value by errno: both return -1, but here
    // errno must still be 0 after two refused calls.
    errno = 0;
    EXPECT_EQ(m30_channel_set_latency(d, 0, 100), -1);
    EXPECT_EQ(m30_audio_set_sync(d, 0, 20), -1);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(m30_channel_get_latency(d, 0), 0u);
    // Decode message settings.
    EXPECT_EQ(m30_channel_set_sei_payload(d, 0, 0, 5), -1);
    // Payload type 0 is accepted where 5 was refused. The index runs from 0 to 4, as the two calls
    // below show with 4 accepted and 5 refused.
    EXPECT_EQ(m30_channel_set_sei_payload(d, 0, 0, 0), 0);
    EXPECT_EQ(m30_channel_set_sei_payload(d, 1, 4, 7), 0);
    EXPECT_EQ(m30_channel_set_sei_payload(d, 0, 5, 7), -1);
    // 8191 is 0x1FFF, the PID that transport streams reserve for null packets, so there is nothing
    // to detect on it. In the next call the PID is fine, but entry 4 is past the end of the table.
    EXPECT_EQ(m30_channel_enable_pid_detect(d, 0, 0, 8191, M30_PID_FMT_PES), -1);
    EXPECT_EQ(m30_channel_enable_pid_detect(d, 0, 4, 100, M30_PID_FMT_PES), -1);
    EXPECT_EQ(m30_channel_enable_sei_user_data(d, 0, 5), -1);
}

TEST_F(Ctx, RestartFlagsAndLocks)
{
    m30_context *e = create(true);
    ASSERT_NE(e, nullptr);
    // Changed-only versus always.
    EXPECT_EQ(m30_channel_set_vid_std(e, 1, M30_VIDSTD_INVALID), 0);
    EXPECT_FALSE(e->restart_channel[1]);
    EXPECT_EQ(m30_channel_set_latency(e, 1, m30_channel_get_latency(e, 1)), 0);
    EXPECT_TRUE(e->restart_channel[1]);
    // The PAT lists the PID of each program's PMT, so moving the PMT makes the PAT out of date and
    // it has to be built again.
    EXPECT_EQ(m30_channel_set_pmt_pid(e, 2, 0x300), 0);
    EXPECT_EQ(e->enc->chcfg[2].pat_dirty, 1u);
    EXPECT_TRUE(e->restart_channel[2]);
    // Start-up state is not configuration: no lock, no restart.
    e->chcfg[3].is_locked = true;
    // Channel 3 is locked by now, and the call still succeeds. The same lock then stops the PID
    // setter, which must leave the default of 0x4E1 untouched.
    EXPECT_EQ(m30_channel_set_startup(e, 3, M30_OFF), 0);
    EXPECT_FALSE(e->restart_channel[3]);
    errno = 0;
    EXPECT_EQ(m30_channel_set_video_pid(e, 3, 0x123), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(m30_channel_get_video_pid(e, 3), 0x1E1u + 0x300u);

    // Decode message settings restart only when their report is installed.
    m30_context *d = create(false);
    ASSERT_NE(d, nullptr);
    // No report function is installed yet, so the entry is stored but a restart would serve
    // nothing and the flag stays down.
    EXPECT_EQ(m30_channel_enable_pid_detect(d, 0, 1, 0x100, M30_PID_FMT_SECTION), 0);
    EXPECT_FALSE(d->restart_channel[0]);
    m30_context_set_on_pid_detect(
        d, [](void *, uint8_t, uint16_t, const uint8_t *, uint8_t) {}, nullptr);
    EXPECT_EQ(m30_channel_enable_pid_detect(d, 0, 1, 0x100, M30_PID_FMT_SECTION), 0);
    EXPECT_FALSE(d->restart_channel[0]); // same entry: nothing changed
    // With the report installed, clearing a used entry is a real change and asks for a restart. A
    // cleared entry has PID 0.
    EXPECT_EQ(m30_channel_disable_pid_detect(d, 0, 1), 0);
    EXPECT_TRUE(d->restart_channel[0]);
    EXPECT_EQ(d->dec->chcfg[0].pids_detect[1].pid, 0u);
}

TEST_F(Ctx, AudioBindingAndResourceSetters)
{
    m30_context *d = create(false);
    ASSERT_NE(d, nullptr);
    // Minus one means that no channel owns the audio resource; 0 would name channel 0.
    EXPECT_EQ(m30_audio_get_bound_channel(d, 2), -1);
    EXPECT_EQ(m30_channel_bind_audio(d, 1, 2), 0);
    EXPECT_TRUE(d->restart_channel[1]);
    // Binding again to the same owner succeeds without effect, while another channel is refused
    // until the owner lets go. The log names the holder, channel 1, and not the channel that
    // asked.
    EXPECT_EQ(m30_channel_bind_audio(d, 1, 2), 0);
    EXPECT_EQ(m30_channel_bind_audio(d, 0, 2), -1);
    EXPECT_EQ(logs_.count("Audio index (2) already in use by channel idx (1)"), 1);
    EXPECT_EQ(m30_audio_get_bound_channel(d, 2), 1);
    EXPECT_EQ(m30_channel_bind_audio(d, 4, 0), -1);
    EXPECT_EQ(logs_.count("Invalid index - channel (4), or audio (0)"), 1);
    EXPECT_EQ(m30_audio_set_pid(d, 4, 1), -1);
    EXPECT_EQ(logs_.count("Invalid audio index (4)"), 1);

    // Mode of a resource bound to a running channel: the common block
    // carries the audio firmware, so the chip is prepared again.
    d->restart_channel[1] = false;
    EXPECT_EQ(m30_audio_set_mode(d, 2, M30_AUDIO_MODE_AAC_LC), 0);
    EXPECT_TRUE(d->prepare_needed);
    // Switching the resource on is a matter for its channel, so channel 1 is restarted, not
    // channel 2, whose number merely equals the audio index.
    EXPECT_EQ(m30_audio_set_state(d, 2, M30_ON), 0);
    EXPECT_TRUE(d->restart_channel[1]);
    // The lock of the bound channel guards the resource.
    d->chcfg[1].is_locked = true;
    errno = 0;
    EXPECT_EQ(m30_audio_set_pid(d, 2, 0x44), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(m30_audio_set_pid(d, 3, 0x44), 0); // unbound: just stored
    // The lock is taken off first, so the unbinding below is tested by itself. Doing it twice is
    // allowed: the second call finds no binding and still returns 0.
    d->chcfg[1].is_locked = false;
    EXPECT_EQ(m30_channel_unbind_audio(d, 1, 2), 0);
    EXPECT_EQ(m30_audio_get_bound_channel(d, 2), -1);
    EXPECT_EQ(m30_channel_unbind_audio(d, 1, 2), 0);
}

TEST_F(Ctx, VideoRateClamps)
{
    m30_context *e = create(true);
    ASSERT_NE(e, nullptr);
    Changes changes;
    m30_context_set_on_config_change(e, Changes::cb, &changes);
    // One clamp: the rate put in, the rate wanted and the return code, which is 1 when the rate
    // was changed and 0 when it was left alone.
    struct Case {
        m30_video_mode mode;
        m30_vidstd std;
        uint32_t rate, want;
        int rc;
    };
    // A clamp works in both directions: 35000 is cut to 30000, and 150 is raised to 200. The
    // limits depend on codec and standard together, so 20000 passes for HEVC at 2160P50 but is
    // raised to 24000 for H.264.
    const Case cases[] = {
        {M30_VIDEO_MODE_HEVC, M30_VIDSTD_1080P60, 35000, 30000, 1},
        {M30_VIDEO_MODE_HEVC, M30_VIDSTD_576I50, 150, 200, 1},
        {M30_VIDEO_MODE_HEVC, M30_VIDSTD_2160P50_2SI, 20000, 20000, 0},
        {M30_VIDEO_MODE_H264, M30_VIDSTD_2160P60_SQD, 90000, 90000, 0}, // no row
        {M30_VIDEO_MODE_H264, M30_VIDSTD_2160P50_SQD, 20000, 24000, 1},
        {M30_VIDEO_MODE_H264, M30_VIDSTD_INVALID, 30000, 20000, 1},
        {M30_VIDEO_MODE_MPEG2, M30_VIDSTD_720P50, 70000, 60000, 1},
        {M30_VIDEO_MODE_MPEG2, M30_VIDSTD_1080I50, 70000, 70000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(m30_vidstd_strings[c.std]);
        // The fields are written directly so that no setter checks the values or sends reports of
        // its own. That way changes.seen holds just what the clamp reports.
        e->video_mode = c.mode;
        e->chcfg[0].vid_std = c.std;
        e->enc->chcfg[0].vid_rate = c.rate;
        changes.seen.clear();
        // Each codec has its own clamp, which has to match the mode set above.
        int rc = c.mode == M30_VIDEO_MODE_HEVC   ? m30_channel_constrain_video_rate_hevc(e, 0)
                 : c.mode == M30_VIDEO_MODE_H264 ? m30_channel_constrain_video_rate_h264(e, 0)
                                                 : m30_channel_constrain_video_rate_mpeg2(e, 0);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(m30_channel_get_video_rate(e, 0), c.want);
        // One report for a changed rate and none for an unchanged one, so a listener is not told
        // about rates that stayed the same.
        EXPECT_EQ(changes.seen.size(), c.rc == 1 ? 1u : 0u);
    }
    EXPECT_EQ(logs_.count("Constraining video rate: 35000 to 30000 (Kbps)"), 1);
    // Another codec's clamp refuses; HEVC means HEVC only.
    e->video_mode = M30_VIDEO_MODE_HEVC_ULL;
    EXPECT_EQ(m30_channel_constrain_video_rate_hevc(e, 0), -1);
}

TEST_F(Ctx, DataRateRule)
{
    m30_context *e = create(true);
    ASSERT_NE(e, nullptr);
    Changes changes;
    m30_context_set_on_config_change(e, Changes::cb, &changes);
    // Two resources are bound and switched on; the third shows that being bound is not enough to
    // be counted.
    m30_channel_bind_audio(e, 0, 0);
    m30_channel_bind_audio(e, 0, 1);
    m30_audio_set_state(e, 0, M30_ON);
    m30_audio_set_state(e, 1, M30_ON);
    m30_channel_bind_audio(e, 0, 2); // bound but off: not counted
    auto &c = e->enc->chcfg[0];
    c.vid_rate = 20000;
    // 20468 is the 20000 of video plus 468 for all the rest of the stream, which takes in the two
    // enabled audio resources. The expected values below rely on this 468.
    EXPECT_EQ(m30_channel_calc_data_rate(e, 0), 20468u);

    struct Case {
        const char *what;
        m30_video_mode mode;
        m30_vidstd std;
        uint32_t vid, sys, want_vid, want_sys;
    };
    // The system rate must be at least 1.05 times the data rate, with the fraction dropped: (20000
    // + 468) x 1.05 = 21491.4, so 21491 is just enough in the first case. When it is too low, the
    // video gives way first, down to its floor, and the system rate rises only after that.
    const Case cases[] = {
        {"enough", M30_VIDEO_MODE_HEVC, M30_VIDSTD_1080P60, 20000, 21491, 20000, 21491},
        // 21000 - 1050 - 468 = 19482: the video fits.
        {"video fits", M30_VIDEO_MODE_HEVC, M30_VIDSTD_1080P60, 19000, 21000, 19000, 21000},
        // Video down to the maximum, the system rate stays.
        {"video max", M30_VIDEO_MODE_HEVC, M30_VIDSTD_1080P60, 20000, 21000, 19482, 21000},
        // 2000 - 100 - 468 = 1432 is under the 1500 floor: the floor, then
        // the system rate rises to (1500 + 468) x 1.05.
        {"floor", M30_VIDEO_MODE_H264, M30_VIDSTD_1080P60, 20000, 2000, 1500, 2066},
        // No floor: the video stays, the system rate rises.
        {"no floor", M30_VIDEO_MODE_HEVC_ULL, M30_VIDSTD_1080P60, 20000, 2000, 20000, 21491},
        // A UHD floor of 24000, then the system rate follows.
        {"uhd floor", M30_VIDEO_MODE_H264, M30_VIDSTD_2160P50_SQD, 96000, 2000, 24000, 25691},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        e->video_mode = k.mode;
        e->chcfg[0].vid_std = k.std;
        c.vid_rate = k.vid;
        c.sys_rate = k.sys;
        // The call returns 0 whether it changed the video rate, the system rate or nothing, so the
        // outcome has to be read from the two fields.
        EXPECT_EQ(m30_channel_constrain_data_rate(e, 0), 0);
        EXPECT_EQ(c.vid_rate, k.want_vid);
        EXPECT_EQ(c.sys_rate, k.want_sys);
    }
    // Above channel 1's 26000 ceiling the system rate cannot follow.
    e->video_mode = M30_VIDEO_MODE_HEVC_ULL;
    auto &c1 = e->enc->chcfg[1];
    // The expected minimum comes from (30000 + 84) x 1.05 = 31588.2, cut to 31588. Channel 1 has
    // 84 on top of its video here, since this test binds no audio to it.
    c1.vid_rate = 30000;
    c1.sys_rate = 2000;
    logs_.clear();
    // Even this case returns 0. The log line is the only sign that the rates do not fit together,
    // and the system rate stays at 2000 instead of going to the ceiling.
    EXPECT_EQ(m30_channel_constrain_data_rate(e, 1), 0);
    EXPECT_EQ(c1.sys_rate, 2000u);
    EXPECT_EQ(logs_.count("Cannot raise system rate 2000 to min 31588 - exceeds max 26000."), 1);
}
