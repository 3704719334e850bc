// The send path on a simulated card: the forwarder started as the plug-in
// manager starts it, a Net input and a Net output configured as the
// appliers do, the output's egress thread stopped (halt, then join) and its
// pool read in order as the output stream while an FFmpeg stream is handed
// to the send path under the read lock as the multiplexer does, with the
// time each datagram arrives and the multiplexer's cycle filling the
// output's slots every millisecond of it. Needs root.
#include "scenario.h"
#include "ingress/rx_clock.h"
#include "mux/multiplexer.h"
#include "router/send.h"
#include "sendpath_pcr.h"
#include "sendpath_timed.h"
#include "ts_fixtures.h"

#include <set>

namespace {

using namespace mcftest;

class SendPathCard : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = scenario::skip_reason();
        if (!why.empty())
            GTEST_SKIP() << why;
        if (!tsfix::have_program("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is needed";
    }
};

TEST_F(SendPathCard, ConfiguredOutputCarriesTheRestampedProgram)
{
    tsfix::TempDir dir;
    const std::string in_path = (dir.path / "in.ts").string();
    std::vector<std::string> args = rigproc::words(
        "ffmpeg -v error -nostdin -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440 "
        "-c:v mpeg2video -b:v 1000k -c:a mp2 -b:a 128k -t 1.2 -muxrate 3000000 -pcr_period 30 -threads 1 -f mpegts");
    args.push_back(in_path);
    const int rc = rigproc::run(args);
    std::vector<uint8_t> ts = tsfix::read_file(in_path);
    if (rc != 0 || ts.empty())
        GTEST_SKIP() << "ffmpeg could not make the test stream";

    scenario card(3);
    card.start_linked();
    mcastfwdr_multiplex_fini(); // the test drives the send path itself
    cfg_rx *rx = nullptr;
    cfg_tx *tx = nullptr;
    card.change([&] {
        rx = mcfcfg_rx_add_net(-1);
        std::snprintf(rx->ingress_node, sizeof rx->ingress_node, "%s", "239.5.5.5");
        std::snprintf(rx->ingress_intf, sizeof rx->ingress_intf, "%s", "eth0");
        rx->ingress_port = 5500;
        rx->ingress_bps = 3000000;
        tx = mcfcfg_tx_add_net(&mcf_cfg, -1);
        std::snprintf(tx->dest_node, sizeof tx->dest_node, "%s", "239.6.6.6");
        kd_remote_addr_init(&tx->ra, tx->dest_node, nullptr);
        std::snprintf(tx->dest_intf, sizeof tx->dest_intf, "%s", "eth0");
        tx->dest_port = 6600;
        tx->dest_bps = 10000000;
        tx->dest_transmit = DEST_XMIT_ON;
        cfg_tx_input *svc = mcftest::must(cfg_tx_input_add(tx), "a new service");
        svc->input_id = rx->ingress_id;
        svc->input_prog_num = 1;
    });
    manager_input *mi = manager_inputs_find_by_id(rx->ingress_id);
    ASSERT_NE(mi, nullptr);
    // The output takes packets once its input streams.
    manager_output *mo = manager_outputs_find_by_id(tx->dest_id);
    ASSERT_NE(mo, nullptr) << "the output's manager";
    ASSERT_NE(mo->egress, nullptr);
    // Its egress thread stops here; the test reads the pool in its place.
    mo->egress->halt.store(true);
    ASSERT_EQ(rt_thread_join(&mo->egress->thread, 0), 0);
    ts_pool_clear(mo->egress->ts_pool);

    // Its datagrams from now on in the card's time, as its sender sends them.
    std::vector<ts_bytes> out;
    std::vector<timed_input> ins{{mi, &ts, arrivals(send_times(ts), mcf::monotonic_ns())}};
    const int64_t until = ins[0].rx.back() + 150 * kMs;
    run_timed(ins, {{mo, [&out](const ts_bytes &b) { out.push_back(b); }}}, until);
    EXPECT_NEAR(double(out.size()), double(until - ins[0].rx[0]) * 10000000 / 1504e9, 2); // its own rate
    const std::vector<pcr_at> v = pcrs_on(out, 0x100);
    ASSERT_GT(v.size(), 20u);
    for (const pcr_at &x : v)
        EXPECT_FALSE(x.disc) << x.pos;
    EXPECT_LE(worst_error(v, 10.0), kTolerance) << pcr_faults(out, 0x100, 10000000);
    std::set<int> pids;
    for (const ts_bytes &b : out)
        pids.insert(packet_pid(b.data()));
    EXPECT_TRUE(pids.count(0) && pids.count(0x100) && pids.count(0x101) && pids.count(8191));
}

} // namespace
