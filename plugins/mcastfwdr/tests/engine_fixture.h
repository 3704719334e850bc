// Test fixtures for the forwarder engine: a running framework with the
// plug-in's record inserted as the framework's plug-in manager would hold it,
// and the engine's control state made the way the plug-in's start makes it.
#pragma once

#include "ingress/manager_input.h"
#include "outputs/manager_output.h"
#include "test_support.h"
#include "base/mcf_state.h"
#include "cfg/mcf_lists.h"
#include "control/mcf_control.h"
#include "inputs/manager_inputs.h"
#include "param/mcf_rows.h"
#include "base/status_queue.h"

#include <kerrow/cuvent.h>
#include <kerrow/frame.h>
#include <kerrow/param.h>
#include <kerrow/plugin.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mcftest {

// A record the test goes on with (kdtest::must): missing, it fails the test
// instead of crashing and leaving the rig behind. Not for code the loop
// calls back.
using kdtest::must;

// Waits (on events, with a generous limit) until cond holds.
inline bool eventually(const std::function<bool()> &cond, int ms = 60000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs the loop until cond holds (checked every 10 ms) or `limit` seconds
// pass (generous: the limit only ends a hung test).
inline bool run_loop_until(const std::function<bool()> &cond, double limit = 60.0)
{
    static const std::function<bool()> *g_cond;
    g_cond = &cond;
    if (cond())
        return true;
    kd_frame_timeout_register(
        "mcftest-check",
        [](void *) {
            if ((*g_cond)())
                kd_shutdown();
        },
        nullptr, 0.01, 1, nullptr);
    kd_frame_timeout_register(
        "mcftest-limit", [](void *) { kd_shutdown(); }, nullptr, limit, 0, nullptr);
    kd_frame_run();
    kd_frame_stop_watcher("mcftest-check", nullptr);
    kd_frame_stop_watcher("mcftest-limit", nullptr);
    return cond();
}

// A receiver that holds an egress up: a connected pair of unix datagram
// sockets whose queue fills while nobody reads, so that the egress finds
// its socket busy, fills its datagrams and leaves packets in its pool
// (ring_full: a send thread held up), until the test takes what was sent.
struct held_receiver {
    int fds[2] = {-1, -1};
    held_receiver() { ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds); }
    ~held_receiver()
    {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    held_receiver(const held_receiver &) = delete;
    held_receiver &operator=(const held_receiver &) = delete;
    int sender() const { return fds[0]; }
    // Datagrams until `n` arrived or nothing came for `quiet_ms`.
    std::vector<std::vector<uint8_t>> take(size_t n, int quiet_ms = 5000) const
    {
        std::vector<std::vector<uint8_t>> out;
        while (out.size() < n) {
            pollfd p{fds[1], POLLIN, 0};
            if (::poll(&p, 1, quiet_ms) <= 0)
                break;
            std::vector<uint8_t> d(2048);
            const ssize_t r = ::recv(fds[1], d.data(), d.size(), 0);
            d.resize(size_t(r > 0 ? r : 0));
            out.push_back(std::move(d));
        }
        return out;
    }
};

class EngineTest : public kdtest::FrameTest {
protected:
    void SetUp() override
    {
        kdtest::FrameTest::SetUp();
        pli_ = __test_insert_active_plugin("mcastfwdr", "/nonexistent/libsv-mcastfwdr.so");
        ASSERT_NE(pli_, nullptr);
        mcf_pli = pli_;
        mcf::install_hooks();
        ASSERT_EQ(mcastfwdr_cfg_init(&mcf_cfg), 0);
        mcf_status_queue_init(pthread_self());
        mcastfwdr_setup_params(&mcf_cfg, pli_);
        mcf::register_listeners(pli_);
        mcf::manager_inputs_records_only(true);
        mcf::manager_outputs_records_only(true);
        manager_inputs_init();
        manager_outputs_init();
    }
    void TearDown() override
    {
        mcf::release_listeners();
        manager_outputs_fini();
        manager_inputs_fini();
        mcf::manager_inputs_records_only(false);
        mcf::manager_outputs_records_only(false);
        mcf_status_queue_fini();
        mcastfwdr_cfg_fini(&mcf_cfg);
        mcf::remove_hooks();
        mcf_ctrl_plane_configuration_is_loaded = 0;
        kd_frame_unload_plugin("mcastfwdr");
        mcf_pli = nullptr;
        kdtest::FrameTest::TearDown();
    }

    // A Net input with its row, address and port.
    cfg_rx *net_input(int id, const char *node = MCF_ADDR_UNSET, int port = -1)
    {
        cfg_rx *rx = must(mcfcfg_rx_add_net(id), "a new Net input");
        std::snprintf(rx->ingress_node, sizeof rx->ingress_node, "%s", node);
        rx->ingress_port = port;
        mcastfwdr_allocate_rule_input(mcf_cfg.tbl_inputs, rx);
        return rx;
    }
    // An output record of the given kind.
    cfg_tx *output(int id, egress_types type)
    {
        auto *tx = static_cast<cfg_tx *>(must(mcf_list_append(mcf_cfg.rules_tx), "a new output record"));
        tx->dest_id = id;
        cfg_tx_init(tx, type);
        return tx;
    }
    // Lets go of the forwarder's log brakes: a test that reads refusals
    // one after the other sees each line, not one a second.
    static void unbrake() { *mcf_log_brakes() = {}; }

    plugin_load_info *pli_ = nullptr;
};

} // namespace mcftest
