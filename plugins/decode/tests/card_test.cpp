// The plug-in on a simulated decode card: start-up and tear-down, the
// cards it refuses, the restart after a failed chip context, the message
// queue, "frame run", "ccset" and "ccclear", the tick and the parameters.
#include "dec_harness.h"

#include <kerrow/alarm.h>
#include <kerrow/store.h>

#include <thread>

namespace {

using dectest::DecodeCard;

// The paths have no leading slash: std::filesystem's operator/ would drop root_ in favour of an
// absolute right-hand side, and the checks would look outside the test's directory.
const char *kSockets[] = {"var/run/decode-0-unix.sock", "var/run/decode-1-unix.sock"};

// Counts descriptors and threads before the load and again after the unload, so anything the
// plug-in fails to give back shows as a difference.
TEST_F(DecodeCard, StartsOnADecodeCardAndLeavesNothingBehind)
{
    run_until([] { return true; }); // the loop's own descriptors exist from its first run
    // These counts are the baseline for the end of the test. Taken before the loop's first run,
    // they would make the loop's own descriptors look like a leak.
    const int fds = dectest::count_entries("/proc/self/fd");
    const int threads = dectest::count_entries("/proc/self/task");
    load();
    EXPECT_EQ(log_.count("[decode] Starting.."), 1);
    EXPECT_EQ(log_.count("[decode] KT-3300-A in UI slot 8 has a \"decode\" function"), 1);
    EXPECT_EQ(log_.count("[decode] M30 ready to decode"), 1);
    EXPECT_EQ(log_.count("[decode] Chn 0 set FPGA VidStd to: 720p5994"), 1);
    EXPECT_EQ(log_.count("[decode] Successfully started"), 1);
    EXPECT_NE(param("decode/decoders/dec_1/video_decode_error_details/video_conceal_count"), nullptr);
    EXPECT_EQ(value("decode/channel_mode"), "MULTI");
    for (unsigned ch = 0; ch < 2; ++ch) {
        EXPECT_EQ(tp_mode(ch), 0x8001) << ch;      // matte and bars
        EXPECT_EQ(sdi_audio_source(ch), 0u) << ch; // muted
        // Both flags are 1 straight after the load, before any stream has been seen, in line with
        // the matte and the muted audio above.
        EXPECT_EQ(dec().state[ch].fpga_fault_mode_enabled.load(), 1);
        EXPECT_EQ(dec().state[ch].video_display_in_fault.load(), 1);
    }
    EXPECT_EQ(m30_get_main_state(m30_ctx()), M30_MAIN_STATE_DECODE);
    // The socket may appear after load() has returned, so the loop is turned until it does. The
    // thread count is read only after that.
    ASSERT_TRUE(run_until([&] { return std::filesystem::exists(root_ / kSockets[1]); }));
    EXPECT_GT(dectest::count_entries("/proc/self/task"), threads);

    unload();
    EXPECT_EQ(log_.count("[decode] Stopped"), 1);
    // A null parameter means the tree entry itself is gone, not just its value.
    EXPECT_EQ(param("decode/channel_mode"), nullptr);
    for (const char *s : kSockets)
        EXPECT_FALSE(std::filesystem::exists(root_ / s)) << s;
    EXPECT_EQ(m30_ctx(), nullptr);
    EXPECT_EQ(dectest::count_entries("/proc/self/task"), threads);
    EXPECT_EQ(dectest::count_entries("/proc/self/fd"), fds);
    EXPECT_EQ(chip_.open_handles(), 0u);
}

// Keeps the ingress thread from ending by holding the queue's mutex, then checks both halves of
// the unload: put off while the lock is held, completed by the loop once it is free.
TEST_F(DecodeCard, AnIngressThreadThatDoesNotEndInTimeDefersTheUnload)
{
    load();
    ASSERT_TRUE(run_until([&] { return std::filesystem::exists(root_ / kSockets[1]); }));
    drain_queue();
    // The thread's last line waits for the queue's lock, held here past the
    // one-second join limit.
    pthread_mutex_lock(&dec().mqueue->mutex);
    // This call returns while the mutex is still held, so the checks below see the state in
    // between: the stop was tried, yet the chip context and the parameters are still there.
    kd_frame_unload_plugin("decode");
    EXPECT_EQ(log_.count("[decode] Ingress thread did not stop in time, stopping again later"), 1);
    EXPECT_EQ(log_.count("[decode] Stopped"), 0);
    EXPECT_NE(m30_ctx(), nullptr); // nothing the thread may use is gone
    EXPECT_NE(param("decode/channel_mode"), nullptr);
    pthread_mutex_unlock(&dec().mqueue->mutex);
    // No second unload is requested: turning the loop is enough for the deferred stop to be tried
    // again and to finish.
    EXPECT_TRUE(run_until([&] { return param("decode/channel_mode") == nullptr; }));
    EXPECT_EQ(log_.count("[decode] Stopped"), 1);
    EXPECT_EQ(m30_ctx(), nullptr);
    // The plug-in was unloaded here without the fixture's unload(), so the flag is brought into
    // line by hand.
    loaded_ = false;
}

// Each refusal must leave exactly one line that gives the reason, and no parameters, chip context,
// threads or sockets.
TEST_F(DecodeCard, OtherCardsLoadThePlugInButBuildNothing)
{
    // Each case changes one property of the default card. The line may be only a part of the
    // logged text, as in the second case.
    struct Case {
        dectest::card_options card;
        const char *line;
    } cases[] = {
        {{.carrier = false}, "[decode] No carrier, did not start"},
        {{.model = "other"}, "is not \"KT-3300-*\", did not start"},
        {{.label = "encode"}, "[decode] KT-3300-A in UI slot 8 does not have a \"decode\" function, did not start"},
    };
    const int threads = dectest::count_entries("/proc/self/task");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // The frame is taken down and brought up for each case, so that no card is judged with the
        // state of the one before.
        frame_down();
        frame_up();
        log_.clear();
        load(c.card);
        EXPECT_EQ(log_.count(c.line), 1);
        // The start-up line must be missing too: the card is refused before the plug-in announces
        // a start.
        EXPECT_EQ(log_.count("Starting.."), 0);
        EXPECT_EQ(param("decode/channel_mode"), nullptr);
        EXPECT_EQ(m30_ctx(), nullptr);
        EXPECT_EQ(dectest::count_entries("/proc/self/task"), threads);
        unload();
        EXPECT_FALSE(std::filesystem::exists(root_ / kSockets[0]));
    }
}

// Loads twice with a chip that cannot be opened. The first failure leaves a marker file and asks
// for a service restart; the second must ask for nothing.
TEST_F(DecodeCard, AFailedChipContextRestartsTheServiceOncePerBoot)
{
    // The failure is set once and holds for both loads, so the second load meets the same error
    // and differs only in what the first left behind.
    chip_.fail_open(ENODEV);
    load();
    EXPECT_EQ(log_.count("[decode] Failed to create m30 context: "), 1);
    EXPECT_EQ(log_.count("Successfully started"), 0);
    EXPECT_EQ(log_.count("[decode] Creating \"vorpt_initialized\" file and restarting solvera...."), 1);
    EXPECT_TRUE(std::filesystem::exists(root_ / "tmp/vorpt_initialized"));
    EXPECT_EQ(calls(), "systemctl --no-block --no-pager restart solvera.service\n");
    unload();
    log_.clear();
    load(); // the restarted service fails again: it stays idle
    EXPECT_EQ(log_.count("Service already restarted once since boot"), 1);
    // The recorded calls are not cleared between the loads, so a single line here means that the
    // second failure added no restart.
    EXPECT_EQ(calls(), "systemctl --no-block --no-pager restart solvera.service\n");
}

// Covers order per writer, the refusal when full, the cut of overlong text and the count a braked
// line carries.
TEST_F(DecodeCard, QueueCarriesLinesFromAnyThreadInOrderAndDropsWhenFull)
{
    load();
    drain_queue();
    log_.clear();
    // Four writers post 90 lines each, 360 in all. That is below the 399 places of the drained
    // queue, so every post is expected to return 0.
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < 90; ++i)
                EXPECT_EQ(decode_post_log(DEC_LOG_WARN, "writer %d line %d", t, i), 0);
        });
    for (auto &w : writers)
        w.join();
    drain_queue();
    // Order is promised only within one writer, as lines of different writers may interleave.
    // Since last starts at -1, the first line must be 0, each next one must follow without a gap,
    // and ending at 89 proves that all 90 arrived.
    for (int t = 0; t < 4; ++t) {
        int last = -1;
        for (const auto &l : log_.lines()) {
            int wt, line;
            // A result of 2 means both numbers were read, so other lines of the plug-in are passed
            // over.
            if (std::sscanf(l.text.c_str(), "[decode] writer %d line %d", &wt, &line) == 2 && wt == t) {
                EXPECT_EQ(line, last + 1);
                EXPECT_EQ(l.priority, KD_LOG_WARNING);
                last = line;
            }
        }
        EXPECT_EQ(last, 89) << t;
    }
    // The queue holds 399 lines; once full, a line is lost. The plug-in's
    // own threads may take a few places meanwhile.
    int filled = 0;
    // The loop ends at the first refused post, so filled is the number of lines accepted. Reaching
    // 400 would mean the queue holds more than 399.
    while (filled < 400 && decode_post_log(DEC_LOG_DEBUG, "fill %d", filled) == 0)
        ++filled;
    EXPECT_LE(filled, 399);
    // The lower bound leaves nine places for lines the plug-in's own threads may post during the
    // loop.
    EXPECT_GE(filled, 390);
    // A full queue refuses at once with -1 instead of making the caller wait, and the refused line
    // must not turn up after the drain.
    EXPECT_EQ(decode_post_log(DEC_LOG_ERROR, "lost"), -1);
    drain_queue();
    EXPECT_EQ(log_.count("lost"), 0);
    log_.clear();
    // Of 600 characters 511 survive. The prefix and the newline come on top of that limit, so a
    // cut line still ends properly.
    const std::string longer(600, 'x');
    decode_post_log(DEC_LOG_INFO, "%s", longer.c_str());
    drain_queue();
    ASSERT_EQ(log_.count("xxx"), 1);
    for (const auto &l : log_.lines())
        if (l.text.find("xxx") != std::string::npos) {
            EXPECT_EQ(l.text, "[decode] " + std::string(511, 'x') + "\n");
            // The plug-in's info level arrives at the framework as a notice.
            EXPECT_EQ(l.priority, KD_LOG_NOTICE);
        }
    // A braked line that stands for others held back ends with their count:
    // as long as the decoder's longest (an audio error with two pointers and
    // the library's text, say), it arrives whole.
    log_.clear();
    const std::string words(160, 'w');
    kd_log_brake brake{};
    for (int i = 0; i < 3; ++i) // the first passes, two are held back
        decode_post_log_braked(&brake, DEC_LOG_WARN, "%s %p %p", words.c_str(), static_cast<void *>(&brake),
                               static_cast<void *>(&brake));
    // Moving the brake's time stamp back two seconds stands in for sleeping past its one-second
    // spacing.
    brake.last_ns -= 2'000'000'000; // a second has gone by
    EXPECT_EQ(decode_post_log_braked(&brake, DEC_LOG_WARN, "%s %p %p", words.c_str(), static_cast<void *>(&brake),
                                     static_cast<void *>(&brake)),
              1);
    drain_queue();
    // Four calls make two lines, the first and the fourth. The second and third show only as the
    // count of 2 at the end of the fourth.
    EXPECT_EQ(log_.count(words), 2);
    EXPECT_EQ(log_.count(" (2 more since)\n"), 1);
}

// Sets the mode and both start-up values before the loop runs, then checks which events the
// forwarder gets when it starts and when a setting changes later.
TEST_F(DecodeCard, FrameRunTellsTheForwarderWhichChannelsNotToFeed)
{
    // The events are listed in the order they are sent. In the last case channel 1 is disabled by
    // SINGLE although its own start-up is ON, and channel 0 follows because its start-up is OFF.
    struct Case {
        const char *mode, *start0, *start1;
        std::vector<std::string> events;
    } cases[] = {
        {"MULTI", "ON", "ON", {}},
        {"MULTI", "ON", "OFF", {"disabled 1"}},
        {"SINGLE", "OFF", "ON", {"disabled 1", "disabled 0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.start0 + " " + c.start1);
        frame_down();
        frame_up();
        load();
        // Before "frame run" the settings only change the records.
        EXPECT_EQ(set("decode/channel_mode", c.mode), PARAM_SET_SUCCESS);
        EXPECT_EQ(set("decode/decoders/dec_0/start_up", c.start0), PARAM_SET_SUCCESS);
        EXPECT_EQ(set("decode/decoders/dec_1/start_up", c.start1), PARAM_SET_SUCCESS);
        // take() hands over the events and empties the list, so each later check sees only what
        // came after the one before.
        EXPECT_TRUE(events_.take().empty());
        run_until([] { return dec().frame_event_loop_is_running.load(); });
        EXPECT_EQ(events_.take(), c.events);
        // Once the loop runs, "Start Up" speaks at once.
        const bool on = std::string(c.start0) == "ON";
        set("decode/decoders/dec_0/start_up", on ? "OFF" : "ON");
        set("decode/decoders/dec_0/start_up", c.start0);
        // Channel 0 is switched away from its starting value and back, so the pair begins with
        // "disabled" when it started ON and with "enabled" when it started OFF.
        const std::vector<std::string> toggled = on ? std::vector<std::string>{"disabled 0", "enabled 0"}
                                                    : std::vector<std::string>{"enabled 0", "disabled 0"};
        EXPECT_EQ(events_.take(), toggled);
        unload();
    }
}

// An alarm turns a running channel off and its end turns it on again, but a channel the user had
// switched off must stay off.
TEST_F(DecodeCard, CcAlarmsDisableAndReEnableAChannel)
{
    load();
    // The channel number is passed by address and lives only for this call, so a handler has to
    // read it before emit returns.
    auto emit = [](const char *ev, uint32_t ch) { kd_cuvent_emit(nullptr, ev, &ch); };
    emit("ccset", 0);
    EXPECT_EQ(dec().conf[0].start_up.load(), 0);
    // The log counts decoders from 1 while the event counts from 0, so channel 0 appears as DEC 1.
    EXPECT_EQ(log_.count("[decode] DEC 1: cc alarm set"), 1);
    emit("ccclear", 0);
    EXPECT_EQ(dec().conf[0].start_up.load(), 1);
    EXPECT_EQ(log_.count("[decode] DEC 1: cc alarm clear"), 1);
    EXPECT_EQ(events_.take(), (std::vector<std::string>{"disabled 0", "enabled 0"}));

    set("decode/decoders/dec_1/start_up", "OFF");
    emit("ccset", 1);
    EXPECT_EQ(log_.count("[decode] DEC 2: Already disabled"), 1);
    emit("ccclear", 1);
    EXPECT_EQ(log_.count("[decode] DEC 2: Previously disabled, so do not start"), 1);
    EXPECT_EQ(dec().conf[1].start_up.load(), 0);
    emit("ccset", 2); // no such channel
    emit("ccclear", 7);
    // The empty list covers several steps: the OFF set before the loop runs, the alarm and its end
    // on a channel already off, and the two numbers out of range.
    EXPECT_TRUE(events_.take().empty());

    // From another thread, as the forwarder's multiplexer emits them.
    std::thread([&] { emit("ccset", 0); }).join();
    EXPECT_EQ(events_.take(), (std::vector<std::string>{"disabled 0"}));
}

// The readings 80, 81, 81, 80 cross the limit once each way: the second raises the alarm, the
// third repeats it silently and the fourth clears it.
TEST_F(DecodeCard, TemperatureAlarmIsRaisedAndClearedOnceEach)
{
    load();
    for (int t : {80, 81, 81, 80}) {
        board_->set16(0x3100, dectest::temp_raw(t));
        maintain(nullptr);
        EXPECT_EQ(value("decode/kt33_dec_temp"), std::to_string(t));
    }
    EXPECT_EQ(log_.count("Decoder temperature (81) exceeded alarm SET"), 1);
    EXPECT_EQ(log_.count("Decoder temperature (80) exceeded alarm CLEAR"), 1);
    // Two lines in total prove that neither the first 80, with no alarm to clear, nor the repeated
    // 81 logged anything.
    EXPECT_EQ(log_.count("exceeded alarm"), 2);
    board_->set16(0x3100, 0); // a reading out of range leaves the alarm alone
    maintain(nullptr);
    // The parameter keeps the last good reading instead of showing the one out of range.
    EXPECT_EQ(value("decode/kt33_dec_temp"), "80");
}

// Six calls of the tick make one sample, so the packets must be added before the sixth for the
// first sample to include them.
TEST_F(DecodeCard, VideoRateIsSampledEverySixSeconds)
{
    load();
    for (int i = 0; i < 5; ++i)
        maintain(nullptr);
    dec().stats[0].vid_pkts_rx += 600;
    maintain(nullptr); // the sixth tick
    // 600 packets over six ticks are 100 a tick, and at 1480 for each packet that gives 148000.
    EXPECT_EQ(value("decode/decoders/dec_0/video_rate"), "148000");
    for (int i = 0; i < 6; ++i)
        maintain(nullptr);
    // No packets came during the second six ticks. The result of 0 shows that the rate is taken
    // from the change since the last sample, not from the running total.
    EXPECT_EQ(value("decode/decoders/dec_0/video_rate"), "0");
}

// A single tick must notice the error and bring the chip back to the decode state.
TEST_F(DecodeCard, AChipErrorStopsPreparesAndStartsTheChannels)
{
    load();
    log_.clear();
    chip_.poke(M30_REG_MAIN_STATE, 0xFFFFFFFFu); // the chip reports an error
    ASSERT_EQ(m30_get_main_state(m30_ctx()), M30_MAIN_STATE_ERROR);
    ASSERT_TRUE(m30_is_error(m30_ctx()));
    maintain(nullptr);
    EXPECT_EQ(log_.count("[decode] M30 error detected - attempting reset..."), 1);
    // The stop fails on a chip in error, and the reset must carry on regardless: prepare and start
    // are expected to follow without a failure.
    EXPECT_EQ(log_.count("[decode] M30 channel 0 stop failed"), 1);
    EXPECT_EQ(log_.count("M30 prepare failed"), 0);
    EXPECT_EQ(log_.count("start failed"), 0);
    EXPECT_FALSE(m30_is_error(m30_ctx()));
    EXPECT_EQ(m30_get_main_state(m30_ctx()), M30_MAIN_STATE_DECODE);
}

TEST_F(DecodeCard, ChipReportsReachTheChannelRecordsAndTheLog)
{
    load();
    // The chip starts channel 0 (as a new program will have it do).
    m30_channel_set_vid_std(m30_ctx(), 0, M30_VIDSTD_1080P50);
    ASSERT_EQ(m30_channel_start(m30_ctx(), 0), 0);
    m30sim::GeneratorConfig g;
    g.frame_period_us = 1000;
    g.buffer_levels = true;
    chip_.start_generator(g);
    // All four counters must move, as one alone would not show that each kind of buffer report
    // reaches its own field.
    EXPECT_TRUE(run_until([] {
        const decoder_stats &s = dec().stats[0];
        return s.m30_buf_ll > 0 && s.m30_buf_lh > 0 && s.m30_buf_hl > 0 && s.m30_buf_hh > 0;
    }));
    chip_.stop_generator();
    EXPECT_NE(value("decode/decoders/dec_0/video_buffer_level/video_buffer_ll"), "0");
    drain_queue();
    // One line for the one start, however many frames the generator has sent since.
    EXPECT_EQ(log_.count("[decode] Chn 0 M30 starting channel"), 1);
}

// Gives channel 1 the same state under both modes: the tick must leave it alone in SINGLE and put
// it into fault mode in MULTI.
TEST_F(DecodeCard, WithOneChannelOnlyChannelZeroSwitches)
{
    load();
    set("decode/channel_mode", "SINGLE");
    EXPECT_EQ(value("decode/channel_mode"), "SINGLE");
    // The flag is forced by hand to create a mismatch that the tick would otherwise correct.
    dec().state[1].fpga_fault_mode_enabled = 0; // channel 1 in fault but showing video
    maintain(nullptr);
    EXPECT_EQ(dec().state[1].fpga_fault_mode_enabled.load(), 0);
    EXPECT_EQ(log_.count("Chn 1 entering fault mode"), 0);
    EXPECT_EQ(value("decode/decoders/dec_1/video_decode_details/video_format"), "");
    set("decode/channel_mode", "MULTI");
    maintain(nullptr);
    EXPECT_EQ(log_.count("[decode] Chn 1 entering fault mode"), 1);
    EXPECT_EQ(tp_mode(1), 0x8001);
}

// Channel 1's status from before one-channel mode is gone once two channels run again.
TEST_F(DecodeCard, ChannelOneStartsAfreshAfterAOneChannelSpell)
{
    load();
    ASSERT_TRUE(run_until([] { return dec().frame_event_loop_is_running.load(); }));
    // The record is filled directly, with values that differ from the empty ones expected later,
    // so that a reset can be told from a field that was never set.
    decoder_stats &s = dec().stats[1];
    s.set_service("Service B", "Provider A");
    s.svc_pgm_num = 2;
    s.vid_dec_info_ct = 250;
    s.buf_pkts_loss = 3;
    const std::string ch1 = "decode/decoders/dec_1/";
    ASSERT_EQ(value(ch1 + "service_name"), "Service B");
    ASSERT_EQ(set("decode/channel_mode", "SINGLE"), PARAM_SET_SUCCESS);
    ASSERT_EQ(set("decode/channel_mode", "MULTI"), PARAM_SET_SUCCESS);
    // Texts must come back empty and, in the loop after this one, numbers as 0.
    for (const char *route : {"service_name", "service_provider"})
        EXPECT_EQ(value(ch1 + route), "") << route;
    for (const char *route :
         {"program_number", "video_decode_details/video_decode_frames", "audio_decode_details/audio_buffer_loss"})
        EXPECT_EQ(value(ch1 + route), "0") << route;
}

TEST_F(DecodeCard, ParametersRefuseBadValuesWithAClearError)
{
    load();
    // The error is matched as a part of the logged line, so the last case can leave out the list
    // of allowed values.
    struct Case {
        const char *route, *text, *error;
    } bad[] = {
        {"decode/channel_mode", "DUAL", "Channel Mode: \"DUAL\" refused, the value must be one of: SINGLE, MULTI"},
        {"decode/uhd_mode", "4K", "UHD Mode: \"4K\" refused, the value must be one of: SQD, 2SI"},
        {"decode/decoders/dec_0/start_up", "on", "Start Up: \"on\" refused, the value must be one of: OFF, ON"},
        {"decode/decoders/dec_1/restart_audio", "No", "Restart Audio: \"No\" refused, the value must be one of: Yes"},
        {"decode/decoders/dec_1/fault_vidstd", "1080P60", "Fault VidStd: \"1080P60\" refused"},
    };
    for (const Case &c : bad) {
        SCOPED_TRACE(c.route);
        log_.clear();
        dec().client_brakes = {}; // each case's line shows, unbraked by the case before
        EXPECT_EQ(set(c.route, c.text), PARAM_SET_FAILURE);
        EXPECT_EQ(log_.count(c.error), 1);
    }
    // A client repeating a refused set is told each time; the log shows it once a second.
    log_.clear();
    dec().client_brakes = {};
    // The hundred sets are expected to fall within one second, so the brake lets only the first
    // line through while each caller still gets its failure.
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(set("decode/channel_mode", "DUAL"), PARAM_SET_FAILURE);
    EXPECT_EQ(log_.count("Channel Mode: \"DUAL\" refused"), 1);
    EXPECT_EQ(set("decode/decoders/dec_1/restart_audio", "Yes"), PARAM_SET_SUCCESS);
    log_.clear();
    EXPECT_EQ(set("decode/channel_mode", "MULTI"), PARAM_SET_SUCCESS); // already: nothing happens
    EXPECT_EQ(log_.count("Decoder setting channel mode"), 0);
    // These are the values shown before any stream has arrived; reading them also proves that the
    // routes exist.
    EXPECT_EQ(value("decode/decoders/dec_0/stream_detected"), "No");
    EXPECT_EQ(value("decode/decoders/dec_0/fault_mode"), "Yes");
    EXPECT_EQ(value("decode/decoders/dec_0/data_path_fault"), "1");
    EXPECT_EQ(value("decode/decoders/dec_0/audio_decode_details/audio_streams/aud_st_7/type"), "");
    EXPECT_EQ(value("decode/decoders/dec_0/video_buffer_level/video_buffer_hh"), "0");
}

// Sets four parameters away from what they were, reloads, and checks that they return and that the
// video format is applied again, not merely shown.
TEST_F(DecodeCard, SavedSettingsSurviveAReload)
{
    load();
    set("decode/channel_mode", "SINGLE");
    set("decode/uhd_mode", "2SI");
    set("decode/decoders/dec_1/start_up", "OFF");
    set("decode/decoders/dec_0/fault_vidstd", "1080I50");
    unload(); // the store keeps what was set (written to its file by the framework)
    log_.clear();
    load();
    EXPECT_EQ(value("decode/channel_mode"), "SINGLE");
    EXPECT_EQ(value("decode/uhd_mode"), "2SI");
    EXPECT_EQ(value("decode/decoders/dec_1/start_up"), "OFF");
    // This one was never set, so it must still have its default and not channel 1's saved OFF.
    EXPECT_EQ(value("decode/decoders/dec_0/start_up"), "ON");
    EXPECT_EQ(value("decode/decoders/dec_0/fault_vidstd"), "1080I50");
    // The parameter counts fields and the log counts frames, so 1080I50 and 1080i25 are the same
    // format.
    EXPECT_EQ(log_.count("[decode] Chn 0 set FPGA VidStd to: 1080i25"), 1);
}

} // namespace
