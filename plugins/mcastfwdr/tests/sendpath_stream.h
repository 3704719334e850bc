// The send path with the real output managers and the index's own
// population: outputs made from their records as the card makes them, their
// pools read by the test instead of an egress thread.
#pragma once

#include "sendpath_fixture.h"
#include "sendpath_timed.h"
#include "ts_check.h"

#include <functional>
#include <memory>
#include <vector>

namespace mcftest {

class SendPathStream : public SendPathTest {
protected:
    void SetUp() override
    {
        SendPathTest::SetUp();
        // The index fills itself from the running managers.
        phindex_fini();
        phindex_init(mcastfwdr_populate_pidh, mcastfwdr_depopulate_pidh);
        mcf_ctrl_plane_configuration_is_loaded = 1;
    }
    void TearDown() override
    {
        for (manager_output *mo : attached_)
            mo->egress = nullptr;
        eg_.clear();
        SendPathTest::TearDown();
    }
    // Each packet the output put into its pool, its output PID applied, to `sent`.
    static void drain(mcastfwdr_ts_pool *pool, const std::function<void(const ts_bytes &)> &sent)
    {
        uint16_t pid = 0;
        unsigned meta_len = 0;
        uint8_t meta[64];
        while (const uint8_t *p = ts_pool_read_unlocked(pool, &pid, meta, &meta_len)) {
            ts_bytes b;
            std::copy(p, p + 188, b.begin());
            if (pid) {
                b[1] = uint8_t((b[1] & 0xE0) | pid >> 8);
                b[2] = uint8_t(pid);
            }
            sent(b);
        }
    }
    // A Net output record (to 239.9.9.9:6000, transmitting) at `bps`.
    cfg_tx *net_output(int id, int bps)
    {
        cfg_tx *tx = output(id, EGRTYPE_NET);
        std::snprintf(tx->dest_node, sizeof tx->dest_node, "239.9.9.9");
        kd_remote_addr_init(&tx->ra, tx->dest_node, nullptr);
        tx->dest_port = 6000;
        tx->dest_transmit = DEST_XMIT_ON;
        tx->dest_bps = bps;
        return tx;
    }
    // The output's packets go to a pool of our own: no egress thread. The
    // largest a pool is, so that no rate set in place swaps it.
    mcastfwdr_ts_pool *attach_pool(manager_output *mo)
    {
        eg_.push_back(std::make_unique<egress_holder>());
        eg_.back()->eg.ts_pool = ts_pool_ctor(1e9, 1000.0);
        mo->egress = &eg_.back()->eg;
        attached_.push_back(mo);
        return mo->egress->ts_pool;
    }

    // Output 1 at out_bps of the programs given as (input, program number)
    // of inputs already made (`renumbered`: numbered in the output in
    // order), its pool attached; mo null when it was not made.
    struct output_of_programs {
        cfg_tx *tx;
        manager_output *mo;
        mcastfwdr_ts_pool *pool;
    };
    output_of_programs output_of(int out_bps, const std::vector<std::pair<int, int>> &programs, bool renumbered = false)
    {
        output_of_programs o{net_output(1, out_bps), nullptr, nullptr};
        int number = 0;
        for (auto [in, pnu] : programs) {
            cfg_tx_input *svc = mcftest::must(cfg_tx_input_add(o.tx), "a new service");
            svc->input_id = in;
            svc->input_prog_num = pnu;
            if (renumbered) // the output numbers them 1, 2, ...
                svc->overwrite_prog_num = ++number;
        }
        {
            mcf::write_lock lock;
            manager_input_output_sync(0);
        }
        o.mo = manager_outputs_find_by_id(1);
        if (o.mo)
            o.pool = attach_pool(o.mo);
        return o;
    }

    // Input 100 at in_bps with its programs `pnus` routed into output 1 at
    // out_bps, the output's pool attached; mo null when it was not made.
    struct routed {
        manager_input *mi;
        cfg_tx *tx;
        manager_output *mo;
        mcastfwdr_ts_pool *pool;
    };
    routed route(int in_bps, int out_bps, std::initializer_list<int> pnus)
    {
        routed r{input(100, in_bps, 5000), net_output(1, out_bps), nullptr, nullptr};
        for (int pnu : pnus) {
            cfg_tx_input *svc = mcftest::must(cfg_tx_input_add(r.tx), "a new service");
            svc->input_id = 100;
            svc->input_prog_num = pnu;
        }
        {
            mcf::write_lock lock;
            manager_input_output_sync(0);
        }
        r.mo = r.mi ? manager_outputs_find_by_id(1) : nullptr;
        if (r.mo)
            r.pool = attach_pool(r.mo);
        return r;
    }

    // The inputs' datagrams into the outputs as they arrive (run_timed),
    // each output's packets to the check and into `out`.
    run_span run(std::vector<timed_input> &ins,
                 const std::vector<std::pair<manager_output *, std::vector<ts_bytes> *>> &outs,
                 tscheck::stream_check *check = nullptr, int64_t until = -1,
                 const std::function<void(int64_t)> &cycle = {})
    {
        std::vector<timed_output> to;
        for (auto [mo, sink] : outs)
            to.push_back({mo, [sink, check](const ts_bytes &b) {
                              sink->push_back(b);
                              if (check)
                                  check->packet(b.data());
                          }});
        return run_timed(ins, to, until, cycle);
    }

private:
    struct egress_holder {
        mcastfwdr_egress eg;
        ~egress_holder() { ts_pool_dtor(eg.ts_pool); }
    };
    std::vector<std::unique_ptr<egress_holder>> eg_;
    std::vector<manager_output *> attached_;
};

} // namespace mcftest
