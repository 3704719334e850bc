// ASI ports: pacing arithmetic, the configuration words sent, the start
// debounce, the INFO pre-filter and the queue drift control.
#include "engine_fixture.h"

#include "asi/asi_ports.h"
#include "base/mcf_state.h"
#include "cfg/mcf_lists.h"
#include "control/mcf_control.h"
#include "ingress/manager_input.h"
#include "inputs/manager_inputs.h"
#include "outputs/manager_output.h"

#include <kerrow/carrier.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <vector>

// CFWR frames as the carrier layer would send them (words in host order).
static std::vector<std::vector<uint32_t>> g_frames;
// Stands in for the real send through the linker's wrap option, so the tests below can drive the
// port functions and then read what would have gone out. Each call adds one entry to g_frames, and
// returning 0 tells the caller that the send worked. Entries pile up until somebody clears them,
// so a test that counts frames has to clear first.
extern "C" int __wrap_kd_carrier_send_cfwr(const void *, const void *records, size_t len)
{
    std::vector<uint32_t> words(len / 4);
    std::memcpy(words.data(), records, len);
    for (uint32_t &w : words)
        w = ntohl(w);
    g_frames.push_back(words);
    return 0;
}

namespace {

using namespace mcf::asi;

TEST(AsiPacing, RatesTicksLatencyAndMarks)
{
    struct Case {
        int bps;
        uint32_t ticks, latency;
        queue_marks marks;
    } cases[] = {
        {10000000, 8316518, 132, {66, 99, 132, 165, 198}},
        {270000000, 308019, 3590, {1795, 2693, 3590, 4487, 5385}},
        {0, 0, 0, {0, 0, 0, 0, 0}},
        {-5, 0, 0, {0, 0, 0, 0, 0}},
        {1, 0, 0, {0, 0, 0, 0, 0}}, // a period beyond the port's counter: no pacing
    };
    // Ticks fall as the rate rises: ticks times rate is about 8.3165e13 in both paced rows. The
    // marks are the latency plus and minus a quarter and a half of it, with the fractions cut: for
    // 3590 the quarter is 897, which gives 2693 and 4487.
    for (const Case &c : cases) {
        EXPECT_EQ(pacing_ticks(c.bps), c.ticks) << c.bps;
        EXPECT_EQ(latency_pkts(c.bps), c.latency) << c.bps;
        const queue_marks m = marks_for(c.bps);
        EXPECT_EQ((std::vector<unsigned>{m.ultra_lwm, m.lwm, m.mid, m.hwm, m.ultra_hwm}),
                  (std::vector<unsigned>{c.marks.ultra_lwm, c.marks.lwm, c.marks.mid, c.marks.hwm, c.marks.ultra_hwm}))
            << c.bps;
    }
    EXPECT_EQ(actual_bps(8316518), 10000000);
    EXPECT_EQ(actual_bps(0), 0);
    EXPECT_EQ(actual_bps(-3), 0);
    EXPECT_EQ(mcastfwdr_asi_calculate_actual_bps(10000000, 0, 0), 10000000);
    // A negative tick offset shortens the period and so raises the rate. At 10 Mbit/s four ticks
    // out of 8316518 are worth about 4.8 bit/s, reported as 5.
    EXPECT_EQ(mcastfwdr_asi_calculate_actual_bps(10000000, -4, 0), 10000005);
    EXPECT_EQ(mcastfwdr_asi_calculate_actual_bps(0, 10, 0), 0);
}

TEST(AsiDrift, TenSamplesDecideTheState)
{
    asi_queue_monitor m{};
    const queue_marks q = marks_for(10000000);
    m.ultra_lwm_pkts = q.ultra_lwm;
    m.lwm_pkts = q.lwm;
    m.mid_pkts = q.mid;
    m.hwm_pkts = q.hwm;
    m.ultra_hwm_pkts = q.ultra_hwm;
    // Feeds one full window of ten levels. add_sample must return true on the tenth sample and on
    // none before it, and only then is the decision meaningful.
    auto evaluate = [&](std::vector<unsigned> levels) {
        drift_decision d{};
        for (size_t i = 0; i < levels.size(); ++i)
            EXPECT_EQ(add_sample(m, levels[i], &d), i + 1 == levels.size());
        return d;
    };
    struct Step {
        std::vector<unsigned> levels;
        asi_queue_state state;
        int tick_step, rate_step;
        bool changed;
    } steps[] = {
        {{99, 99, 99, 99, 99, 99, 99, 99, 99, 60}, ASI_QUEUE_LOW, 2, 5, true},
        {std::vector<unsigned>(10, 66), ASI_QUEUE_ULTRA_LOW, 4, 10, true},
        {std::vector<unsigned>(10, 132), ASI_QUEUE_ULTRA_LOW, 0, 0, false},
        {{132, 132, 132, 132, 132, 132, 132, 132, 132, 133}, ASI_QUEUE_NORMAL, 0, 0, true},
        {std::vector<unsigned>(10, 165), ASI_QUEUE_HIGH, -2, -5, true},
        {std::vector<unsigned>(10, 500), ASI_QUEUE_ULTRA_HIGH, -4, -10, true},
        {std::vector<unsigned>(10, 170), ASI_QUEUE_ULTRA_HIGH, 0, 0, false},
        {{131, 132, 132, 132, 132, 132, 132, 132, 132, 132}, ASI_QUEUE_NORMAL, 0, 0, true},
    };
    // The rows run in order, because each outcome depends on the state left by the row before. The
    // mean of ten samples decides: 95.1 is under the low mark of 99, and a mean equal to a mark
    // (66, 165) already counts as reaching it. Leaving a low or high state takes more than getting
    // back inside its mark: the mean must cross the mid mark of 132. So 132.0 stays ULTRA_LOW
    // while 132.1 is NORMAL, and 170 stays ULTRA_HIGH while 131.9 is NORMAL.
    for (size_t i = 0; i < std::size(steps); ++i) {
        const drift_decision d = evaluate(steps[i].levels);
        EXPECT_EQ(d.state, steps[i].state) << i;
        EXPECT_EQ(d.changed, steps[i].changed) << i;
        if (d.changed) {
            EXPECT_EQ(d.tick_step, steps[i].tick_step) << i;
            EXPECT_EQ(d.rate_step, steps[i].rate_step) << i;
        }
        // The window starts over after a decision, so samples are not shared between two
        // decisions.
        EXPECT_EQ(m.total_sample_count, 0u);
        m.state = d.state;
    }
    // Single-input outputs move by whole ticks until the rate moved enough.
    const drift_decision low{ASI_QUEUE_LOW, 2, 5, true, {}};
    EXPECT_EQ(drift_rate(10000000, false, low), 10000005);
    // One tick is worth about 1.2 bit/s here, so a single step of two ticks moves the rate by only
    // about 2.4 and falls short of the 5 asked for.
    const int r = drift_rate(10000000, true, low);
    EXPECT_GE(std::abs(r - 10000000), 5);
}

class AsiPorts : public mcftest::EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        g_frames.clear();
        startup_time_current = 10;
    }
    void TearDown() override
    {
        // The port and the start-up time outlive the fixture object, so both are put back here;
        // otherwise the next test would begin with this one's port. Slot -1 stands for no port.
        set_port_for_test(-1, 0, true);
        startup_time_current = 0;
        EngineTest::TearDown();
    }
    cfg_tx *asi_output(int id, int bps)
    {
        cfg_tx *tx = mcftest::must(mcfcfg_tx_add_asi(&mcf_cfg, id), "a new ASI output");
        tx->dest_bps = bps;
        return tx;
    }
    // An ASI output at 10 Mbit/s carrying program 1 of Net input 101, both
    // running; null when the output was not made.
    manager_output *carrying_input_101(int id, int input_bps = 0)
    {
        mcf_ctrl_plane_configuration_is_loaded = 1;
        net_input(101, "239.1.1.1", 5101)->ingress_bps = input_bps;
        cfg_tx *tx = asi_output(id, 10000000);
        tx->dest_transmit = DEST_XMIT_ON;
        cfg_tx_input *s = mcftest::must(cfg_tx_input_add(tx), "a new service");
        s->input_id = 101;
        s->input_prog_num = 1;
        // The records must be complete before the sync, which makes the running output from them.
        // The lock is held to the end of the function, so the lookup in the return statement is
        // covered too.
        mcf::write_lock lock;
        manager_input_output_sync(0);
        return manager_outputs_find_by_id(id);
    }
};

TEST_F(AsiPorts, WordsForTheConfiguredOutputs)
{
    set_port_for_test(0, 0x0404, false); // upper row, four interfaces
    cfg_tx *tx = asi_output(0, 10000000);
    ASSERT_EQ(mcastfwdr_asi_hw_cfg_initial(), 0);
    ASSERT_EQ(g_frames.size(), 1u);
    const std::vector<uint32_t> &w = g_frames[0];
    ASSERT_EQ(w.size(), 5u);
    // The mask keeps the top twelve bits and bit 0, the run bit; the bits between are left open.
    // In the words that follow, the hex digit at bits 20 to 23 tells them apart: 1 for the
    // latency, 2 and 3 for the halves of the period, 8 for the mode.
    EXPECT_EQ(w[0] & 0xFFF00001, 0x04000000u); // row 0, stopped
    EXPECT_EQ(w[1], 0x04100000u | 132);
    // The period is split over the low halves of two words, high part first. The value sent is
    // 2048 less than the 8316518 ticks that pacing_ticks gives for this rate.
    EXPECT_EQ(((w[2] & 0xFFFF) << 16) | (w[3] & 0xFFFF), 8314470u);
    EXPECT_EQ(w[2] >> 16, 0x0420u);
    EXPECT_EQ(w[3] >> 16, 0x0430u);
    EXPECT_EQ(w[4] >> 16, 0x0483u); // stream mode in row 3

    // A rate that cannot be paced programs nothing but a stop.
    g_frames.clear();
    EXPECT_EQ(mcastfwdr_asi_hw_cfg_bitrate(tx, 0, 0), -1);
    ASSERT_EQ(g_frames.size(), 1u);
    EXPECT_EQ(g_frames[0].size(), 1u);
    EXPECT_EQ(g_frames[0][0] & 1, 0u);
}

TEST_F(AsiPorts, StartOnTheThirdQuietSecond)
{
    set_port_for_test(0, 0x0402, true);
    asi_output(1, 10000000);
    // Each signal begins the quiet count again, so nothing may start in this loop. The frames are
    // not cleared after it: a start that came too early would be recorded below as quiet second 1.
    for (int second = 0; second < 3; ++second) { // signals in three seconds running
        mcastfwdr_asi_signal_hw_start_pending();
        mcastfwdr_asi_check_on_hw_start_pending();
    }
    std::vector<int> starts;
    for (int quiet = 1; quiet <= 4; ++quiet) {
        mcastfwdr_asi_check_on_hw_start_pending();
        if (!g_frames.empty()) {
            starts.push_back(quiet);
            EXPECT_EQ(g_frames[0], std::vector<uint32_t>{0x04010003u}); // row 1 started
        }
        g_frames.clear();
    }
    EXPECT_EQ(starts, std::vector<int>{3});
    // Started interfaces stay started until a reset marks them again.
    mcastfwdr_asi_signal_hw_start_pending();
    // Four checks go past the third quiet second, so a pending start would have shown by now.
    for (int i = 0; i < 4; ++i)
        mcastfwdr_asi_check_on_hw_start_pending();
    EXPECT_TRUE(g_frames.empty());
    EXPECT_EQ(mcastfwdr_asi_hw_reset_interface(1), 0);
    EXPECT_EQ(g_frames.at(0), std::vector<uint32_t>{0x04010002u}); // stopped
    EXPECT_EQ(mcastfwdr_asi_hw_reset_interface(4), -1);            // the port has four
}

TEST_F(AsiPorts, WithoutAPortEveryCallIsANoOp)
{
    set_port_for_test(-1, 0, true);
    cfg_tx *tx = asi_output(0, 10000000);
    EXPECT_EQ(mcastfwdr_asi_get_socket_id(0), 0);
    EXPECT_EQ(mcastfwdr_asi_hw_cfg_initial(), 0);
    EXPECT_EQ(mcastfwdr_asi_hw_cfg_bitrate(tx, 10000000, 0), 0);
    EXPECT_EQ(mcastfwdr_asi_hw_cfg_mirror(tx, 1), 0);
    EXPECT_EQ(mcastfwdr_asi_hw_reset_interface(0), 0);
    EXPECT_EQ(mcastfwdr_asi_set_route_prov_pending(0), -1);
    asi_queue_monitor m{};
    // Set to HIGH beforehand so that the reset to NORMAL is visible; it happens even without a
    // port, while the marks stay zero.
    m.state = ASI_QUEUE_HIGH;
    mcastfwdr_asi_queue_monitor_init(0, &m, 10000000);
    EXPECT_EQ(m.state, ASI_QUEUE_NORMAL);
    EXPECT_EQ(m.mid_pkts, 0u);
    EXPECT_TRUE(g_frames.empty());
    // A null output is an error even here, where a real one gets 0.
    EXPECT_EQ(mcastfwdr_asi_hw_cfg_bitrate(nullptr, 1, 0), -1);
    EXPECT_STREQ(asi_queue_state_tostr(ASI_QUEUE_ULTRA_HIGH), "ULTRA_HIGH");
}

// An input's rate change reaches an ASI output carrying it: the first
// count of the input (its first data) leaves the running interface alone;
// a change of a counted rate stops the interface, which starts again after
// the start debounce.
TEST_F(AsiPorts, ARateChangeOfACountedInputRestartsTheInterface)
{
    set_port_for_test(0, 0x0402, true);
    ASSERT_NE(carrying_input_101(1, 3000000), nullptr);
    cfg_rx *rx = mcftest::must(mcfcfg_rx_find_by_id(101), "input 101");
    manager_input *mi = mcftest::must(manager_inputs_find_by_id(101), "input 101's manager");
    // Lets the debounce run out and tells whether the last frame sent was the start of interface
    // 1. With no start pending nothing is sent and the result is false.
    auto started = [] {
        for (int second = 0; second < 4; ++second)
            mcastfwdr_asi_check_on_hw_start_pending();
        return !g_frames.empty() && g_frames.back() == std::vector<uint32_t>{0x04010003u};
    };
    mcastfwdr_asi_signal_hw_start_pending(); // the interface starts, as at the end of the start-up
    ASSERT_TRUE(started());
    // The order matters: the first step makes the input a counted one, and only then does the
    // second step's new rate stop the interface.
    const struct {
        const char *what;
        std::function<void()> act;
        bool restarted;
    } steps[] = {
        {"first data", [&] { manager_input_update_stream_status(mi); }, false},
        {"rate set while streaming",
         [&] {
             rx->ingress_bps = 4000000;
             mcf::write_lock lock;
             EXPECT_EQ(mcastfwdr_update_input_bps_and_outputs_using_it(rx, 3000000), 0);
         },
         true},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        g_frames.clear();
        step.act();
        const std::vector<std::vector<uint32_t>> stopped = {{0x04010002u}};
        // The whole list is compared, so a rate change must send exactly one stop word and nothing
        // else at this point. It is cleared next so that the stop cannot be mistaken for a later
        // start.
        EXPECT_EQ(g_frames, step.restarted ? stopped : std::vector<std::vector<uint32_t>>{});
        g_frames.clear();
        EXPECT_EQ(started(), step.restarted);
    }
}

TEST_F(AsiPorts, InfoNeedsAWholeRecordAndQueueReportsMoveTheRate)
{
    set_port_for_test(0, 0x0401, true);
    uint8_t frame[40] = {};
    std::memcpy(frame + 14, "INFO", 4);
    frame[11] = uint8_t(kd_carrier_get_HW_slot(kd_carrier_get_self()));
    // Each of the two frames misses one condition. The text begins at byte 14, after the Ethernet
    // header, so 17 bytes cut off its last letter; the second frame is long enough but carries
    // another slot number in byte 11, the end of the source address.
    EXPECT_EQ(mcastfwdr_asi_info_rx_pkt_dp(frame, 17), 0);
    frame[11] ^= 1;
    EXPECT_EQ(mcastfwdr_asi_info_rx_pkt_dp(frame, 40), 0);

    // Reports of output 0, in payloads of four records.
    auto info = [](unsigned level, size_t records = 4) {
        std::vector<char> p(4 + 4 * records);
        std::memcpy(p.data(), "INFO", 4);
        for (size_t i = 0; i < records; ++i) {
            // Only the first record has the top bit set and counts as a report; the others are
            // filler, so one payload adds one sample. Records are in network order, and this
            // payload starts at the text, without an Ethernet header.
            const uint32_t rec = htonl(i == 0 ? 0x81000000u | level : 0x01000000u);
            std::memcpy(p.data() + 4 + 4 * i, &rec, 4);
        }
        return p;
    };
    manager_output *mo = carrying_input_101(0);
    ASSERT_NE(mo, nullptr);
    EXPECT_EQ(mo->monitor.mid_pkts, 132u);
    // Taken before any report, as the rate that the later steps are measured from.
    const int base = mo->configured_dest_bps;

    // Three records are too few; nine reports make no decision yet.
    const auto short_info = info(60, 3);
    EXPECT_EQ(mcastfwdr_asi_info_rx_pkt_cp(short_info.data(), uint32_t(short_info.size())), 0);
    EXPECT_EQ(mo->monitor.total_sample_count, 0u);
    const auto low = info(60);
    for (int i = 0; i < 9; ++i)
        mcastfwdr_asi_info_rx_pkt_cp(low.data(), uint32_t(low.size()));
    EXPECT_EQ(mo->monitor.state, ASI_QUEUE_NORMAL);
    // The tenth sample completes the window. Its mean of 60 is below the lowest mark of 66, hence
    // the larger step of 10.
    mcastfwdr_asi_info_rx_pkt_cp(low.data(), uint32_t(low.size()));
    EXPECT_EQ(mo->monitor.state, ASI_QUEUE_ULTRA_LOW);
    EXPECT_EQ(mo->configured_dest_bps, base + 10);
    // Balanced again (one sample above the mid mark): back to normal and the base rate.
    const auto mid = info(132), above = info(133);
    // Nine samples of 132 and one of 133 give a mean of 132.1. Ten of 132 would only equal the mid
    // mark and leave the state at ULTRA_LOW.
    for (int i = 0; i < 9; ++i)
        mcastfwdr_asi_info_rx_pkt_cp(mid.data(), uint32_t(mid.size()));
    mcastfwdr_asi_info_rx_pkt_cp(above.data(), uint32_t(above.size()));
    EXPECT_EQ(mo->monitor.state, ASI_QUEUE_NORMAL);
    EXPECT_EQ(mo->configured_dest_bps, base);

    // A report of an interface the port lacks ends the walk.
    std::vector<char> bad = info(60);
    // The second byte of a record holds the interface number, here 5.
    const uint32_t rec = htonl(0x81050000u | 60);
    std::memcpy(bad.data() + 4, &rec, 4);
    EXPECT_EQ(mcastfwdr_asi_info_rx_pkt_cp(bad.data(), uint32_t(bad.size())), -1);
}

} // namespace
