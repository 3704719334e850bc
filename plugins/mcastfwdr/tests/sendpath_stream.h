// The send path with the real output managers and the index's own
// population: outputs made from their records as the card makes them, their
// pools read by the test instead of an egress thread; and what the tests
// read of an output's stream against its input's (packets with payload,
// PES, the losses its counters must show).
#pragma once

#include "sendpath_fixture.h"
#include "sendpath_timed.h"
#include "ts_check.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace mcftest {

inline bool has_payload(const uint8_t *b) { return b[3] & 0x10; }

// Per PID, the packets with payload (the output adds packets of an
// adaptation field only, its own PCRs).
inline std::map<int, size_t> payloads(const std::vector<ts_bytes> &out)
{
    std::map<int, size_t> n;
    for (const ts_bytes &b : out)
        if (has_payload(b.data()))
            ++n[packet_pid(b.data())];
    return n;
}

// Per PID, the packets with payload of the datagrams of `ts` that `ins`
// hands on once `routed` says the output routes them.
inline std::function<void(size_t, size_t)> count_routed(const std::vector<uint8_t> &ts, std::map<int, size_t> &n,
                                                        std::function<bool()> routed)
{
    return [&ts, &n, routed](size_t first, size_t count) {
        if (!routed())
            return;
        for (size_t k = first; k < first + count; ++k)
            if (has_payload(&ts[k * 188]))
                ++n[packet_pid(&ts[k * 188])];
    };
}

// Every PES of a stream by PID and PTS, with its packets of payload, on
// the PIDs `es` takes (none given: 0x100 to 0xFFF).
inline std::map<std::pair<int, uint64_t>, size_t> pes_sizes(const std::vector<ts_bytes> &pkts,
                                                            const std::function<bool(int)> &es = {})
{
    std::map<std::pair<int, uint64_t>, size_t> sizes;
    std::map<int, std::pair<int, uint64_t>> open; // PID -> the PES it carries
    for (const ts_bytes &b : pkts) {
        const int pid = packet_pid(b.data());
        if (!(b[3] & 0x10) || (es ? !es(pid) : pid < 0x100 || pid >= 0x1000))
            continue;
        const size_t at = b[3] & 0x20 ? 5u + b[4] : 4u;
        if ((b[1] & 0x40) && at + 14 <= 188 && b[at] == 0 && b[at + 1] == 0 && b[at + 2] == 1) {
            const uint8_t *t = &b[at + 9];
            const uint64_t pts = uint64_t(t[0] >> 1 & 7) << 30 | uint64_t(t[1]) << 22 | uint64_t(t[2] >> 1) << 15 |
                                 uint64_t(t[3]) << 7 | t[4] >> 1;
            open[pid] = {pid, pts};
        }
        if (const auto it = open.find(pid); it != open.end())
            ++sizes[it->second];
    }
    return sizes;
}

// Where an output left packets out (`in` the input's PES from where the
// output routed it, `out` the output's, each by PID and PTS), the PID's
// next packet sent must jump its counter, once for each run of PES left
// out or cut: how many jumps each PID owes a receiver, up to its last PES
// on the output.
inline std::map<int, size_t> losses_shown(const std::map<std::pair<int, uint64_t>, size_t> &in,
                                          const std::map<std::pair<int, uint64_t>, size_t> &out)
{
    std::map<int, std::pair<int, uint64_t>> last;
    for (const auto &[key, n] : out)
        last[key.first] = key;
    std::map<int, size_t> jumps;
    std::map<int, bool> lost; // PID -> packets left out since its last sent
    for (const auto &[key, n] : in) {
        const auto l = last.find(key.first);
        if (l == last.end() || key > l->second)
            continue;
        const auto it = out.find(key);
        const size_t sent = it == out.end() ? 0 : it->second;
        if (sent > 0 && lost[key.first])
            ++jumps[key.first];
        if (sent > 0)
            lost[key.first] = false;
        if (sent < n)
            lost[key.first] = true;
    }
    return jumps;
}

// Each PID's counter jumps in `check` are the losses `in` and `out` show.
inline void expect_losses_shown(const std::map<std::pair<int, uint64_t>, size_t> &in,
                                const std::map<std::pair<int, uint64_t>, size_t> &out,
                                const tscheck::stream_check &check)
{
    const std::map<int, size_t> want = losses_shown(in, out);
    std::map<int, size_t> got;
    for (const auto &[pid, at] : check.cc_errors_at)
        if (pid >= 0x100 && pid < 0x1000)
            got[pid] = at.size();
    for (auto it = got.begin(); it != got.end();)
        it = it->second ? std::next(it) : got.erase(it);
    EXPECT_EQ(got, want) << check.cc_report();
}

// How an output's PES came out against its input's: whole, left out, or
// cut; a cut PES is shown when its PID's counter jumps between its first
// packet and the PID's next PES start (ISO/IEC 13818-1 2.4.3.3), and
// hidden when it does not. Each PID's last PES is still under way.
struct pes_outcome {
    size_t whole = 0, cut_shown = 0, cut_hidden = 0;
    std::string hidden; // "PID 0x100 PTS 1234 (12 of 90 packets); ..."
};
inline pes_outcome pes_outcomes(const std::map<std::pair<int, uint64_t>, size_t> &in, const std::vector<ts_bytes> &out)
{
    struct open_pes {
        std::pair<int, uint64_t> key{-1, 0};
        size_t packets = 0;
        bool jumped = false;
    };
    std::map<int, open_pes> open;
    std::map<int, int> last_cc;
    pes_outcome r;
    auto close = [&](const open_pes &p) {
        const auto it = in.find(p.key);
        if (it == in.end())
            return; // begun before the output routed its input
        if (p.packets == it->second)
            ++r.whole;
        else if (p.jumped)
            ++r.cut_shown;
        else {
            ++r.cut_hidden;
            r.hidden += "PID " + std::to_string(p.key.first) + " PTS " + std::to_string(p.key.second) + " (" +
                        std::to_string(p.packets) + " of " + std::to_string(it->second) + " packets); ";
        }
    };
    for (const ts_bytes &b : out) {
        const int pid = packet_pid(b.data());
        if (pid < 0x100 || pid >= 0x1000)
            continue;
        const bool payload = b[3] & 0x10;
        const int cc = b[3] & 0x0F;
        const auto last = last_cc.find(pid);
        const bool jump = last != last_cc.end() && cc != (payload ? (last->second + 1) & 0x0F : last->second);
        last_cc[pid] = cc;
        open_pes &p = open[pid];
        p.jumped = p.jumped || jump;
        if (!payload)
            continue;
        const size_t at = b[3] & 0x20 ? 5u + b[4] : 4u;
        if ((b[1] & 0x40) && at + 14 <= 188 && b[at] == 0 && b[at + 1] == 0 && b[at + 2] == 1) {
            if (p.key.first >= 0)
                close(p);
            const uint8_t *t = &b[at + 9];
            const uint64_t pts = uint64_t(t[0] >> 1 & 7) << 30 | uint64_t(t[1]) << 22 | uint64_t(t[2] >> 1) << 15 |
                                 uint64_t(t[3]) << 7 | t[4] >> 1;
            p = {{pid, pts}, 0, false};
        }
        if (p.key.first >= 0)
            ++p.packets;
    }
    return r;
}

inline std::vector<ts_bytes> packets_of(const std::vector<uint8_t> &ts, size_t from, size_t to)
{
    std::vector<ts_bytes> v;
    for (size_t i = from; i < to && (i + 1) * 188 <= ts.size(); ++i) {
        ts_bytes b;
        std::copy(ts.begin() + long(i * 188), ts.begin() + long(i * 188 + 188), b.begin());
        v.push_back(b);
    }
    return v;
}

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
            apply_out_pid(b, pid);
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

    // Program 1 of inputs 100 and 101 (2 Mbit/s each, their streams `a` and
    // `b` sent from 10 s of card time on) into output 1 at out_bps, numbered
    // 1 and 2; input 101's sender held up from `held_at` for `held_ms`, then
    // sending what it held at once. The output is mo null when it was not
    // made.
    struct one_held {
        output_of_programs o;
        std::vector<timed_input> ins;
    };
    one_held one_of_two_held(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, int out_bps, int64_t held_at,
                             int held_ms)
    {
        one_held h{{nullptr, nullptr, nullptr}, {}};
        if (!input(100, 2000000, 5000) || !input(101, 2000000, 5001))
            return h;
        h.o = output_of(out_bps, {{100, 1}, {101, 1}}, true);
        h.ins = {{manager_inputs_find_by_id(100), &a, arrivals(send_times(a), 10 * kSec)},
                 {manager_inputs_find_by_id(101), &b,
                  held_back(arrivals(send_times(b), 10 * kSec), held_at, held_at + held_ms * kMs)}};
        return h;
    }

    // Input 100 at in_bps with its programs `pnus` routed into output 1 at
    // out_bps (its transport stream id `ts_id` where given, their video
    // PID `moved.first` on PID `moved.second` where given), the output's
    // pool attached; mo null when it was not made.
    struct routed {
        manager_input *mi;
        cfg_tx *tx;
        manager_output *mo;
        mcastfwdr_ts_pool *pool;
    };
    routed route(int in_bps, int out_bps, std::initializer_list<int> pnus, std::pair<int, int> moved = {},
                 int ts_id = -1)
    {
        routed r{input(100, in_bps, 5000), net_output(1, out_bps), nullptr, nullptr};
        if (ts_id >= 0)
            r.tx->ts_id = ts_id;
        for (int pnu : pnus) {
            cfg_tx_input *svc = mcftest::must(cfg_tx_input_add(r.tx), "a new service");
            svc->input_id = 100;
            svc->input_prog_num = pnu;
            if (moved.first)
                mcftest::must(cfg_tx_pid_map_add(svc, "Video", moved.first), "a PID map")->out_pid = moved.second;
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
