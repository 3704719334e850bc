// The machine's hold-ups are the card's to absorb: outputs fed as their
// inputs' senders send (each datagram with the time it arrives), the
// multiplexer's cycle every millisecond, the egress taking the slots as
// its thread does (its buffer, its catch-up a little above the rate), and
// the machine holding the egress or the multiplexer up, again and again,
// for 30 to 400 ms, or an input's sender for 300 ms and a second. What a
// program carries is never lost where the output had room for it, every
// loss shows as a counter jump, and a hold-up is told as such, never as
// overbooking.
#include "sendpath_stream.h"
#include "sendpath_pcr.h"
#include "synth_stream.h"
#include "ts_check.h"

#include <cmath>
#include <map>
#include <random>

namespace {

using namespace mcftest;

constexpr int kBufferMs = 10; // the egress stage's buffer (its default)

// The egress thread of an output, as the run drives it: each cycle it
// takes the slots due (mcastfwdr_egress_slots_due), or nothing while the
// machine holds it up; what it took each cycle, and the most its pool
// held.
struct paced_egress {
    manager_output *mo;
    std::vector<std::pair<int64_t, int64_t>> held;  // [from, to)
    std::vector<std::pair<int64_t, uint32_t>> took; // (cycle, packets)
    uint32_t most_waiting = 0;

    uint32_t operator()(int64_t now)
    {
        most_waiting = std::max(most_waiting, ts_pool_level(mo->egress->ts_pool));
        for (auto [from, to] : held)
            if (now >= from && now < to)
                return 0;
        took.push_back({now, 0});
        return mcastfwdr_egress_slots_due(mo->egress, now, kBufferMs);
    }
    void sent() { ++took.back().second; }
    // The most it sent in any 100 ms above the output's rate over that
    // time and one cycle (its packets counted at the cycles that took
    // them).
    double most_above_rate() const
    {
        const double ns = 1504e9 / mo->configured_dest_bps;
        double most = 0, in_window = 0;
        for (size_t i = 0, j = 0; i < took.size(); ++i) {
            in_window += took[i].second;
            while (took[i].first - took[j].first > 100 * kMs)
                in_window -= took[j++].second;
            most = std::max(most, in_window - double(took[i].first - took[j].first + kMs) / ns);
        }
        return most;
    }
    // What the egress may send above the rate in 100 ms: what its on-time
    // span and its token depth send at once, then its catch-up (5 %), and
    // a packet for rounding.
    double allowed_above_rate() const
    {
        const double per_100ms = mo->configured_dest_bps / 1504.0 / 10;
        return kEgressOnTimeNs / 1e8 * per_100ms + 7 + kEgressCatchUpShare * per_100ms + 1;
    }
};

// One synthetic input (program 1, its PIDs PMT 0x1000 + 16k, video 0x100 +
// 16k with its PCRs, audio one above), the k-th of a case.
synth input_stream(int k, int bps, double seconds, int pic)
{
    synth s{bps, seconds};
    s.pic = pic;
    s.pids = {{0x1000 + 16 * k, 0x100 + 16 * k, 0x101 + 16 * k}};
    return s;
}

// A case: `inputs` encoders (their clocks `ppm` apart from the card's),
// one program each, into one output; the machine holds the output's
// egress thread up at `held` (second, ms), and with `card` its multiplexer
// too (the card stopped), the last of them as its inputs stop (what waits
// then still goes out); the output's slots start afresh `restarts` times.
struct held_case {
    const char *what;
    int inputs, in_bps, pic, out_bps;
    double seconds;
    std::vector<double> ppm;
    std::vector<std::pair<double, int>> held;
    size_t restarts;
    bool card = false;
};
void PrintTo(const held_case &c, std::ostream *os) { *os << c.what; }

// The send path tests' outputs with the egress record and pool the card
// makes for them (its thread stopped: the run takes the slots).
class SendPathHoldUps : public SendPathStream {
protected:
    void TearDown() override
    {
        for (auto &[mo, holder] : own_)
            if (mo->egress) {
                mcastfwdr_egress_dtor(mo->egress);
                mo->egress = holder;
            }
        own_.clear();
        SendPathStream::TearDown();
    }
    // The output's own egress record and pool, as the card builds them.
    void own_egress(manager_output *mo, cfg_tx *tx)
    {
        mcastfwdr_egress *eg = mcastfwdr_egress_ctor(tx, -1, -1, nullptr, manager_output_get_total_incoming_bps(mo));
        ASSERT_NE(eg, nullptr);
        eg->halt.store(true);
        eg->wake.kick();
        rt_thread_join(&eg->thread, 0);
        own_.push_back({mo, mo->egress});
        mo->egress = eg;
    }
    // The output's slots filled and taken by `eg` until `until`, its
    // packets into `out` and `check` (and the egress's own check of their
    // continuity, `cc`, where given); the multiplexer `stalled` and the
    // ingress `ingress_stalled` as run_timed has them.
    void run_paced(std::vector<timed_input> &ins, paced_egress &eg, std::vector<ts_bytes> &out,
                   tscheck::stream_check &check, int64_t until, const std::function<void(int64_t)> &cycle = {},
                   const std::function<bool(int64_t)> &stalled = {},
                   const std::function<bool(int64_t)> &ingress_stalled = {}, ts_validation *cc = nullptr)
    {
        run_timed(
            ins,
            {{eg.mo,
              [&](const ts_bytes &b) {
                  out.push_back(b);
                  check.packet(b.data());
                  eg.sent();
              },
              {},
              std::ref(eg),
              cc}},
            until,
            [&eg, &cycle](int64_t now) {
                eg.mo->held_brake = {}; // every hold-up told: the test's seconds are short
                if (cycle)
                    cycle(now);
            },
            stalled, ingress_stalled);
    }

private:
    std::vector<std::pair<manager_output *, mcastfwdr_egress *>> own_;
};

class SendPathHeldEgress : public SendPathHoldUps, public ::testing::WithParamInterface<held_case> {};

// The output catches up in the nulls it owes: hold-ups that leave it less
// than it holds behind (500 ms) are caught up by the egress 5 % above its
// rate (no program touched), more starts the slots afresh (each program's
// next PCR flagged), and what waited goes out in the free slots after it.
// Nothing is lost, no counter jumps, the pool never fills (the slots wait
// for the egress in the output's queue), every PCR is on its position
// between the restarts and no more are flagged, PTS-PCR holds within a
// millisecond where nothing started afresh, the egress never sends
// more above its rate than its catch-up and is on time again right after
// a restart (its slots go on after what its pool holds), and the log
// tells each hold-up as such.
TEST_P(SendPathHeldEgress, CatchesUpInItsNullsAndLosesNothingThatFit)
{
    const held_case &c = GetParam();
    std::vector<std::vector<uint8_t>> ts;
    std::vector<std::pair<int, int>> programs;
    for (int k = 0; k < c.inputs; ++k) {
        ts.push_back(synthetic(input_stream(k, c.in_bps, c.seconds, c.pic)));
        ASSERT_NE(input(100 + k, c.in_bps, 5000 + k), nullptr);
        programs.push_back({100 + k, 1});
    }
    const output_of_programs o = output_of(c.out_bps, programs, true);
    ASSERT_NE(o.mo, nullptr);
    own_egress(o.mo, o.tx);
    std::vector<timed_input> ins;
    std::map<int, size_t> in_count;
    for (int k = 0; k < c.inputs; ++k) {
        ins.push_back({manager_inputs_find_by_id(100 + k), &ts[size_t(k)],
                       arrivals(send_times(ts[size_t(k)]), 10 * kSec, 0, c.ppm[size_t(k)])});
        ins.back().fed =
            count_routed(ts[size_t(k)], in_count, [mo = o.mo, n = c.inputs] { return mo->tables.num_pmts >= n; });
    }
    paced_egress eg{o.mo, {}, {}};
    for (auto [at, ms] : c.held)
        eg.held.push_back({10 * kSec + int64_t(at * 1e9), 10 * kSec + int64_t(at * 1e9) + ms * kMs});
    tscheck::stream_check check;
    std::vector<ts_bytes> out;
    // Where the slots start afresh, the next slot leaves right after what
    // the pool holds: two cycles on, the egress is on time again.
    uint64_t afresh = 0;
    int64_t on_time_at = -1;
    size_t behind_after_restart = 0;
    auto cycle = [&](int64_t now) {
        if (on_time_at >= 0 && now >= on_time_at) {
            behind_after_restart += o.mo->egress->behind;
            on_time_at = -1;
        }
        if (o.mo->slots.let_go > 0 && o.mo->slots.afresh != afresh) {
            afresh = o.mo->slots.afresh;
            on_time_at = now + 2 * kMs;
        }
    };
    run_paced(ins, eg, out, check, 10 * kSec + int64_t(c.seconds * 1e9) + 3 * kSec, cycle, [&](int64_t now) {
        return c.card && std::any_of(eg.held.begin(), eg.held.end(),
                                     [now](const auto &h) { return now >= h.first && now < h.second; });
    });

    const egress_counters &st = o.mo->egress->stats;
    EXPECT_EQ(st.pool_full.load(), 0u);
    EXPECT_EQ(st.over_rate.load(), 0u);
    EXPECT_LT(eg.most_waiting, ts_pool_entries(o.mo->egress->ts_pool) / 2);
    const std::map<int, size_t> sent = payloads(out);
    for (const auto &[pid, n] : in_count)
        if (pid >= 0x100 && pid < 0x1000) {
            EXPECT_GE(sent.count(pid) ? sent.at(pid) : 0u, n) << "PID " << pid; // and what came before all were routed
        }
    const tscheck::report rep = check.measure();
    EXPECT_TRUE(rep.passes()) << rep.text() << check.cc_report();
    // Ridden out, each PES stays as far from its program's PCR as its
    // encoder sent it.
    if (c.restarts == 0) {
        for (const tscheck::pts_pcr_measure &m : rep.pts_pcr)
            EXPECT_LT(m.drift_ms, 1.0) << "PID " << m.pid;
    }
    for (int k = 0; k < c.inputs; ++k) {
        SCOPED_TRACE("program " + std::to_string(k + 1));
        const std::vector<pcr_at> v = pcrs_on(out, 0x100 + 16 * k);
        ASSERT_GT(v.size(), 100u);
        EXPECT_EQ(size_t(std::count_if(v.begin(), v.end(), [](const pcr_at &p) { return p.disc; })), c.restarts);
        EXPECT_LE(worst_local_error(v, size_t(c.out_bps / 1504 / 2)), kTolerance);
    }
    EXPECT_LE(eg.most_above_rate(), eg.allowed_above_rate());
    for (const char *never : {"overbooked", "came too late", "packet pool full", "packet queue full", "too long"})
        EXPECT_EQ(log_.count(never), 0) << never;
    EXPECT_EQ(log_.count("they start afresh"), int(c.restarts));
    EXPECT_EQ(behind_after_restart, 0u);
    EXPECT_GE(log_.count("caught up in"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Holds, SendPathHeldEgress,
    ::testing::Values(
        // Three encoders at -30, 0 and +30 ppm, some 1.43 Mbit/s each, into
        // 6.5 Mbit/s: a third of it null packets. Held 25 ms (caught up in
        // half a second), 60 ms twice in a row and 120 ms (ridden out), then
        // 250, 400 and 250 ms within 2.5 s, as the inputs stop: more than
        // it holds, afresh once.
        held_case{"ThreeEncodersIntoAThirdNull",
                  3,
                  2000000,
                  7,
                  6500000,
                  10.0,
                  {-30, 0, 30},
                  {{0.5, 25}, {5.5, 60}, {5.6, 60}, {6.5, 120}, {7.5, 250}, {8.5, 400}, {9.9, 250}},
                  1},
        // The same encoders, the egress held 7 to 125 ms several times a
        // minute (2 % of the time, as a busy machine holds a card): each
        // caught up before the next, nothing touched. Caught up at half a
        // percent, they added up to its slots starting afresh.
        held_case{"ManyShortStalls",
                  3,
                  2000000,
                  7,
                  6500000,
                  40.0,
                  {-30, 0, 30},
                  {{0.5, 7},
                   {2.5, 125},
                   {5.0, 40},
                   {7.2, 90},
                   {9.9, 15},
                   {12.1, 125},
                   {15.0, 60},
                   {17.3, 110},
                   {20.2, 30},
                   {22.0, 125},
                   {24.8, 80},
                   {27.5, 100},
                   {30.1, 20},
                   {32.9, 125},
                   {36.0, 50}},
                  0},
        // The card stopped (its multiplexer and egress) 120 ms six times in
        // 30 s: ridden out each time.
        held_case{"CardStopped120MsSixTimes",
                  3,
                  2000000,
                  7,
                  6500000,
                  30.0,
                  {-30, 0, 30},
                  {{2.0, 120}, {7.0, 120}, {12.0, 120}, {17.0, 120}, {22.0, 120}, {27.0, 120}},
                  0,
                  true},
        // One input nearly filling its output (6 % null packets, as the relay
        // benchmark's): the backlog of a restart takes seconds of free slots;
        // 120 ms ridden out, 450 ms more before it is caught up: afresh, and
        // what waits behind its backlog keeps its grace too.
        held_case{
            "OneInputIntoSixPercentNull", 1, 10000000, 118, 10000000, 9.0, {0}, {{0.5, 25}, {5.5, 120}, {6.5, 450}}, 1},
        // Held 650 ms: afresh, what waited through it going out in the free
        // slots after, none of it too late (its grace counts from there).
        held_case{"OneLongHoldUp", 3, 2000000, 7, 6500000, 9.0, {-30, 0, 30}, {{0.5, 25}, {6.5, 650}}, 1}),
    [](const ::testing::TestParamInfo<held_case> &i) { return std::string(i.param.what); });

} // namespace

namespace {

// One input of some 3.2 Mbit/s of programs into 4.2 Mbit/s, its pool read
// by its egress as its thread reads it.
struct one_output {
    std::vector<uint8_t> ts;
    manager_input *mi;
    manager_output *mo;
    cfg_tx *tx;
};

class SendPathStalls : public SendPathHoldUps {
protected:
    // What came of input 0's program (PIDs 0x100, 0x101): every packet
    // routed went out, the output passes the check, and its PCRs carry
    // `flagged` discontinuity indicators. The check's report.
    tscheck::report expect_kept(const std::vector<ts_bytes> &out, std::map<int, size_t> &in_count,
                                const tscheck::stream_check &check, size_t flagged)
    {
        const std::map<int, size_t> sent = payloads(out);
        for (int pid : {0x100, 0x101})
            EXPECT_GE(sent.count(pid) ? sent.at(pid) : 0u, in_count[pid]) << "PID " << pid;
        const tscheck::report rep = check.measure();
        EXPECT_TRUE(rep.passes()) << rep.text() << check.cc_report();
        const std::vector<pcr_at> v = pcrs_on(out, 0x100);
        EXPECT_EQ(size_t(std::count_if(v.begin(), v.end(), [](const pcr_at &p) { return p.disc; })), flagged);
        return rep;
    }
    // `own`: with the pool the card makes for it (else the largest, which
    // a rate set in place keeps, with no thread started behind it).
    one_output one(double seconds, bool own)
    {
        one_output r{synthetic(input_stream(0, 4000000, seconds, 40)), nullptr, nullptr, nullptr};
        const routed x = route(4000000, 4200000, {1});
        r.mi = x.mi;
        r.mo = x.mo;
        r.tx = x.tx;
        if (r.mo && own)
            own_egress(r.mo, r.tx);
        return r;
    }
};

// The multiplexer held up by the machine (its datagrams wait in the
// pipes, its egress takes what its pool holds and then waits): 50 ms go
// on from where the slots stood, no more of them filled into the pool at
// once than it fills ahead of its egress at any time, the egress
// catching up 5 % above its rate; 600 ms start the slots afresh
// from now (each program's next PCR flagged), what waited going out in
// the free slots. Nothing is lost, nothing jumps, each told once.
TEST_F(SendPathStalls, AStalledMultiplexerGoesOnFromNow)
{
    one_output o = one(10.0, true);
    ASSERT_NE(o.mo, nullptr);
    std::vector<timed_input> ins{{o.mi, &o.ts, arrivals(send_times(o.ts), 10 * kSec)}};
    std::map<int, size_t> in_count;
    ins[0].fed = count_routed(o.ts, in_count, [mo = o.mo] { return mo->tables.num_pmts > 0; });
    paced_egress eg{o.mo, {}, {}};
    const std::vector<std::pair<int64_t, int64_t>> stalls = {{10500 * kMs, 10550 * kMs}, {18500 * kMs, 19100 * kMs}};
    uint32_t most_ahead = 0;
    tscheck::stream_check check;
    std::vector<ts_bytes> out;
    run_paced(
        ins, eg, out, check, 21 * kSec,
        [&](int64_t now) {
            if (now > 10 * kSec + 500 * kMs)
                most_ahead = std::max(most_ahead, ts_pool_level(o.mo->egress->ts_pool));
        },
        [&](int64_t now) {
            for (auto [from, to] : stalls)
                if (now >= from && now < to)
                    return true;
            return false;
        });
    // What the pool held ahead of the egress: at most its buffer, 20 ms
    // and 14 packets (and the packets of the cycle before the egress took).
    EXPECT_LE(most_ahead, uint32_t(0.031 * 4200000 / 1504) + 14);
    EXPECT_LE(eg.most_above_rate(), eg.allowed_above_rate());
    expect_kept(out, in_count, check, 1);
    EXPECT_EQ(log_.count("they start afresh"), 1);
    EXPECT_EQ(log_.count("caught up in"), 1);
    EXPECT_EQ(o.mo->egress->stats.over_rate.load(), 0u);
}

// An output's rate changed in place while it streams (4.2 to 5 Mbit/s)
// reaches its egress thread: from the change on it takes the new rate's
// slots (at the old one the slots would stand behind the egress until
// they started afresh).
TEST_F(SendPathStalls, ARateChangedInPlaceReachesTheEgress)
{
    one_output o = one(4.0, false);
    ASSERT_NE(o.mo, nullptr);
    std::vector<timed_input> ins{{o.mi, &o.ts, arrivals(send_times(o.ts), 10 * kSec)}};
    paced_egress eg{o.mo, {}, {}};
    int64_t change = 0;
    tscheck::stream_check check;
    std::vector<ts_bytes> out;
    run_paced(ins, eg, out, check, 14 * kSec, [&, mo = o.mo, tx = o.tx](int64_t now) {
        if (change || now < 12 * kSec)
            return;
        change = now;
        tx->dest_bps = 5000000;
        mcf::write_lock lock;
        EXPECT_EQ(manager_output_change_rate(mo, tx, 5000000), 1);
    });
    uint64_t after = 0;
    for (auto [at, n] : eg.took)
        after += at >= change + 50 * kMs && at < change + 550 * kMs ? n : 0;
    EXPECT_NEAR(double(after), 0.5 * 5000000 / 1504, 3);
    EXPECT_EQ(log_.count("they start afresh"), 0);
    EXPECT_EQ(check.measure().cc_errors, 0u) << check.cc_report();
}

// Program 1 of input 100 and program 1 of input 101 (some 1.5 Mbit/s
// each) in an output of 3.5 Mbit/s, 13 % of it null packets; input 101's
// sender held up at 3 s, then sending what it held at once. Held 300 ms,
// within its grace (shedding starts 400 ms past its due time), it loses
// nothing: what waits behind its late packets waits for its input, not for
// the output's room. Held a second or 2.5 s, it loses whole PES, each run
// of them shown by its PID's next counter (told to the egress's own check
// of what it sends, which finds no fault), and said once; its program's
// clock goes on meanwhile in PCRs of the output's own (for 3 s); program 1
// of input 100, whose sender never faltered, loses nothing. Never called
// overbooking.
class SendPathLateInput : public SendPathStream, public ::testing::WithParamInterface<int> {};

TEST_P(SendPathLateInput, LosesNothingWithinItsGraceAndShowsWhatItLosesBeyond)
{
    const int hold_ms = GetParam();
    const std::vector<uint8_t> a = synthetic(input_stream(0, 2000000, 6.0, 8)),
                               b = synthetic(input_stream(1, 2000000, 6.0, 8));
    one_held h = one_of_two_held(a, b, 3500000, 13 * kSec, hold_ms);
    const output_of_programs &o = h.o;
    ASSERT_NE(o.mo, nullptr);
    std::vector<timed_input> &ins = h.ins;
    std::map<int, size_t> in_count;
    for (timed_input &in : ins)
        in.fed = count_routed(*in.ts, in_count, [mo = o.mo] { return mo->tables.num_pmts > 1; });
    std::vector<ts_bytes> out;
    tscheck::stream_check check;
    std::unique_ptr<ts_validation, void (*)(ts_validation *)> cc(ts_validation_ctor(1, 1, 0), ts_validation_dtor);
    run_timed(ins,
              {{o.mo,
                [&](const ts_bytes &b) {
                    out.push_back(b);
                    check.packet(b.data());
                },
                {},
                {},
                cc.get()}},
              16500 * kMs);
    EXPECT_EQ(ts_validation_get_error_counter(cc.get()), 0u);
    const std::map<int, size_t> sent = payloads(out);
    for (int pid : {0x100, 0x101})
        EXPECT_GE(sent.at(pid), in_count[pid]) << "PID " << pid;
    EXPECT_EQ(check.cc_errors_at.count(0x100) + check.cc_errors_at.count(0x101), 0u) << check.cc_report();
    const std::vector<pcr_at> va = pcrs_on(out, 0x100);
    ASSERT_GT(va.size(), 100u);
    EXPECT_EQ(std::count_if(va.begin(), va.end(), [](const pcr_at &p) { return p.disc; }), 0);
    EXPECT_LE(worst_local_error(va, size_t(3500000 / 1504 / 2)), kTolerance);
    // The held program's clock: its PCRs never more than 40 ms apart.
    const std::vector<pcr_at> vb = pcrs_on(out, 0x110);
    for (size_t i = 1; i < vb.size(); ++i)
        EXPECT_LE(double(vb[i].pos - vb[i - 1].pos) * 1504 / 3500000, 0.040) << "PCR " << i << " of 0x110";
    const egress_counters &st = o.mo->egress->stats;
    if (hold_ms < 400) {
        for (int pid : {0x110, 0x111})
            EXPECT_GE(sent.at(pid), in_count[pid]) << "PID " << pid;
        EXPECT_EQ(check.measure().cc_errors, 0u) << check.cc_report();
        EXPECT_EQ(st.over_rate.load(), 0u);
    } else {
        EXPECT_GT(st.pes_dropped_video.load(), 0u);
        expect_losses_shown(pes_sizes(packets_of(b, 0, b.size() / 188)), pes_sizes(out), check);
        EXPECT_EQ(log_.count("MCF: Output 1: input 101 came too late to go out in time"), 1);
    }
    EXPECT_EQ(log_.count("overbooked"), 0);
    EXPECT_EQ(log_.count("held up"), 0);
}

INSTANTIATE_TEST_SUITE_P(Holds, SendPathLateInput, ::testing::Values(300, 1000, 2500),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return "Held" + std::to_string(i.param) + "Ms";
                         });

// A file played out 7 times faster than its PCRs (two programs of 1.5
// Mbit/s by their PCRs into 21 Mbit/s), the machine holding the card's
// multiplexer and egress up 150 ms, twice: behind its slots for seconds
// after (it catches up a little above its rate), the output keeps of each
// program what it keeps on time. What was due before a cut of the
// program's clock goes out late, on its slots; shed with the sender's
// surplus at the cut, nothing of the programs would go out until the
// output had caught up.
TEST_F(SendPathStalls, ASenderAheadOfItsPcrsKeepsItsProgramsWhileTheOutputCatchesUp)
{
    synth s{1500000, 60.0};
    s.pic = 8;
    s.ipic = 80;
    s.programs = 2;
    const std::vector<uint8_t> ts = synthetic(s);
    const routed r = route(1500000 * 7, 21000000, {1, 2});
    ASSERT_NE(r.mo, nullptr);
    own_egress(r.mo, r.tx);
    std::vector<timed_input> ins{{r.mi, &ts, arrivals(send_times(ts), 10 * kSec, 0, 6e6)}};
    paced_egress eg{r.mo, {{13 * kSec, 13150 * kMs}, {14500 * kMs, 14650 * kMs}}, {}};
    tscheck::stream_check check;
    std::vector<ts_bytes> out;
    run_paced(ins, eg, out, check, 18 * kSec, {}, [&](int64_t now) {
        return std::any_of(eg.held.begin(), eg.held.end(),
                           [now](const auto &h) { return now >= h.first && now < h.second; });
    });
    // The video PES each half second of the output starts, by program.
    const size_t half = 21000000 / 1504 / 2;
    std::vector<std::map<int, int>> starts(out.size() / half);
    for (size_t i = 0; i < starts.size() * half; ++i)
        if (const int pid = packet_pid(out[i].data()); (pid == 0x100 || pid == 0x102) && (out[i][1] & 0x40))
            ++starts[i / half][pid];
    ASSERT_GE(starts.size(), 14u);
    for (size_t k = 1; k < starts.size(); ++k)
        for (const int pid : {0x100, 0x102})
            EXPECT_GE(starts[k][pid], 3) << "PID " << pid << ", " << double(k) / 2 << " s into the output";
    EXPECT_GE(log_.count("runs ahead of its PCRs"), 1);
}

} // namespace

namespace {

// The relay benchmark's source at 210 Mbit/s (one program, its PCRs
// exactly at its send rate, 5 % null packets) into an output at the same
// rate, the card stopped 300 ms (its multiplexer and its egress: the
// datagrams wait, its slots stand). The card rides it out: its slots
// catch up 5 % above the rate, nothing lost, no PCR flagged, each PES as
// far from its program's PCR as before; and it is not read as the
// source's doing: the sender exactly at its PCRs is never cut as one
// ahead of them, nothing came too late, nothing overbooked.
TEST_F(SendPathStalls, AStopOf300MsAt210MbitsIsRiddenOutAndNotTheSourcesDoing)
{
    const int bps = 210000000;
    synth s{bps, 3.0};
    s.pic = s.ipic = 2650; // 95 % of the rate with its audio and tables
    const std::vector<uint8_t> ts = synthetic(s);
    const routed r = route(bps, bps, {1});
    ASSERT_NE(r.mo, nullptr);
    own_egress(r.mo, r.tx);
    const int64_t stop = 11 * kSec;
    std::vector<timed_input> ins{{r.mi, &ts, arrivals(send_times(ts), 10 * kSec)}};
    std::map<int, size_t> in_count;
    ins[0].fed = count_routed(ts, in_count, [mo = r.mo] { return mo->tables.num_pmts > 0; });
    paced_egress eg{r.mo, {{stop, stop + 300 * kMs}}, {}};
    tscheck::stream_check check;
    std::map<int, size_t> sent;
    std::vector<ts_bytes> pcrs;
    run_timed(ins,
              {{r.mo,
                [&](const ts_bytes &b) {
                    check.packet(b.data());
                    eg.sent();
                    if (has_payload(b.data()))
                        ++sent[packet_pid(b.data())];
                    else if (packet_pid(b.data()) == 0x100)
                        pcrs.push_back(b);
                },
                {},
                std::ref(eg)}},
              13500 * kMs, {}, [&](int64_t now) { return now >= stop && now < stop + 300 * kMs; });
    for (const auto &[pid, n] : in_count)
        if (pid >= 0x100 && pid < 0x1000) {
            EXPECT_GE(sent.count(pid) ? sent.at(pid) : 0u, n) << "PID " << pid;
        }
    const tscheck::report rep = check.measure();
    EXPECT_TRUE(rep.passes()) << rep.text() << check.cc_report();
    const std::vector<pcr_at> v = pcrs_on(pcrs, 0x100);
    ASSERT_GT(v.size(), 100u);
    EXPECT_EQ(std::count_if(v.begin(), v.end(), [](const pcr_at &p) { return p.disc; }), 0);
    for (const tscheck::pts_pcr_measure &m : rep.pts_pcr)
        EXPECT_LT(m.drift_ms, 1.0) << "PID " << m.pid;
    EXPECT_LE(eg.most_above_rate(), eg.allowed_above_rate());
    const egress_counters &st = r.mo->egress->stats;
    EXPECT_EQ(st.over_rate.load() + st.pool_full.load(), 0u);
    EXPECT_EQ(r.mi->clocks.line_cut(), 0u);
    EXPECT_EQ(r.mo->table_injection_is_failing.load(), 0);
    for (const char *never : {"runs ahead", "came too late", "overbooked", "too long", "start afresh", "stepped"})
        EXPECT_EQ(log_.count(never), 0) << never;
}

} // namespace

namespace {

// One input nearly filling its output (6 % null packets) and its egress
// held up 700 ms twice, 1.5 s apart: each beyond what the output holds,
// its slots start afresh twice, and what waited through the first is
// still in the free slots at the second, its queue full. What has waited
// 400 ms beyond the machine's last hold-up is dropped, whole PES where it
// can be, and what the full queue refuses goes too: each loss shown by
// its PID's next counter (told to the egress's own check, which finds no
// fault), logged as held up by the machine: never as overbooking, and the
// output's alarm of programs beyond its rate stays off.
TEST_F(SendPathStalls, WhatTheMachineHeldTooLongIsItsOwnNeverOverbooking)
{
    synth s = input_stream(0, 10000000, 8.0, 118);
    const std::vector<uint8_t> ts = synthetic(s);
    const routed r = route(10000000, 10000000, {1});
    ASSERT_NE(r.mo, nullptr);
    own_egress(r.mo, r.tx);
    std::vector<timed_input> ins{{r.mi, &ts, arrivals(send_times(ts), 10 * kSec)}};
    paced_egress eg{r.mo, {{13 * kSec, 13700 * kMs}, {15200 * kMs, 15900 * kMs}}, {}};
    tscheck::stream_check check;
    std::vector<ts_bytes> out;
    std::unique_ptr<ts_validation, void (*)(ts_validation *)> cc(ts_validation_ctor(1, 1, 0), ts_validation_dtor);
    run_paced(ins, eg, out, check, 21 * kSec, {}, {}, {}, cc.get());
    EXPECT_EQ(log_.count("they start afresh"), 2);
    EXPECT_GT(r.mo->egress->stats.over_rate.load(), 0u);
    EXPECT_GT(check.measure().cc_errors, 0u);
    EXPECT_EQ(ts_validation_get_error_counter(cc.get()), 0u);
    EXPECT_GE(log_.count("held up by the machine too long to go out in time"), 1);
    EXPECT_EQ(log_.count("overbooked"), 0);
    EXPECT_EQ(r.mo->table_injection_is_failing.load(), 0);
}

} // namespace

namespace {

// One input nearly filling its output (6 % null packets), the card's
// ingress thread held up by the machine (its datagrams wait in their
// socket, the multiplexer and the egress go on) 120 ms five times and
// 400 ms once. The output's slots wait for what its ingress has not
// handed over, as for a multiplexer held up, and its egress catches up:
// nothing lost, no PCR flagged, each PES as far from its program's PCR as
// before, and nothing said but that the machine held it up. Sent on
// without it, what was due in those slots had to wait for the few free
// ones, and was dropped as held up too long.
TEST_F(SendPathStalls, AnIngressHeldUpLeavesTheSlotsWaitingForItsDatagrams)
{
    const std::vector<uint8_t> ts = synthetic(input_stream(0, 10000000, 12.0, 118));
    const routed r = route(10000000, 10000000, {1});
    ASSERT_NE(r.mo, nullptr);
    own_egress(r.mo, r.tx);
    std::vector<timed_input> ins{{r.mi, &ts, arrivals(send_times(ts), 10 * kSec)}};
    std::map<int, size_t> in_count;
    ins[0].fed = count_routed(ts, in_count, [mo = r.mo] { return mo->tables.num_pmts > 0; });
    const std::vector<std::pair<int64_t, int64_t>> held = {{11 * kSec, 120}, {13 * kSec, 120}, {15 * kSec, 400},
                                                           {17 * kSec, 120}, {19 * kSec, 120}, {20500 * kMs, 120}};
    paced_egress eg{r.mo, {}, {}};
    tscheck::stream_check check;
    std::vector<ts_bytes> out;
    run_paced(ins, eg, out, check, 25 * kSec, {}, {}, [&](int64_t now) {
        return std::any_of(held.begin(), held.end(),
                           [now](const auto &h) { return now >= h.first && now < h.first + h.second * kMs; });
    });
    const tscheck::report rep = expect_kept(out, in_count, check, 0);
    for (const tscheck::pts_pcr_measure &m : rep.pts_pcr)
        EXPECT_LT(m.drift_ms, 1.0) << "PID " << m.pid;
    EXPECT_LE(eg.most_above_rate(), eg.allowed_above_rate());
    EXPECT_EQ(r.mo->egress->stats.over_rate.load() + r.mo->egress->stats.pool_full.load(), 0u);
    for (const char *never : {"too long", "came too late", "overbooked", "start afresh", "runs ahead"})
        EXPECT_EQ(log_.count(never), 0) << never;
    EXPECT_GE(log_.count("held up by the machine, its slots"), 1);
}

// A busy machine's hold-ups of every kind at once, at random (its egress,
// its multiplexer, the whole card, an ingress thread and the input's
// sender, held 5 ms to 0.7 s, about one a second), into an output that
// carries one program of two at half the input's rate with its video on
// another PID: whatever the output leaves out, the counters show it. The
// egress's check of what it sends finds no counter broken that the send
// path did not mean to break.
class SendPathRandomHoldUps : public SendPathStalls, public ::testing::WithParamInterface<unsigned> {};

TEST_P(SendPathRandomHoldUps, BreakNoCounterUnmarked)
{
    const unsigned seed = GetParam();
    synth s{4000000, 30.0};
    s.programs = 2;
    s.pids = {{0x1000, 0x100, 0x101}, {0x1010, 0x110, 0x111}};
    const std::vector<uint8_t> ts = synthetic(s);
    const routed r = route(4000000, 2000000, {2}, {0x110, 0x200});
    ASSERT_NE(r.mo, nullptr);
    manager_input *mi = r.mi;
    manager_output *mo = r.mo;
    own_egress(mo, r.tx);

    std::mt19937 rng(seed);
    auto uniform = [&rng](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    std::vector<std::pair<int64_t, int64_t>> mux, ingress;
    std::vector<int64_t> rx = arrivals(send_times(ts), 10 * kSec);
    paced_egress eg{mo, {}, {}};
    for (double at = 11.0; at < 10.0 + s.seconds - 1.0; at += uniform(0.3, 2.0)) {
        const double pick = uniform(0, 1);
        const double ms = pick < 0.7 ? uniform(5, 130) : pick < 0.9 ? uniform(130, 350) : uniform(350, 700);
        const int64_t from = int64_t(at * 1e9), to = from + int64_t(ms * 1e6);
        switch (int(uniform(0, 5))) {
        case 0: eg.held.push_back({from, to}); break;
        case 1: mux.push_back({from, to}); break;
        case 2:
            eg.held.push_back({from, to});
            mux.push_back({from, to});
            break;
        case 3: ingress.push_back({from, to}); break;
        default: rx = held_back(std::move(rx), from, to); break;
        }
    }
    auto within = [](const std::vector<std::pair<int64_t, int64_t>> &v) {
        return [&v](int64_t now) {
            return std::any_of(v.begin(), v.end(), [now](const auto &h) { return now >= h.first && now < h.second; });
        };
    };
    std::vector<timed_input> ins{{mi, &ts, rx}};
    ts_validation *cc = ts_validation_ctor(1, 1, 3);
    ASSERT_NE(cc, nullptr);
    tscheck::stream_check check;
    std::vector<ts_bytes> out;
    run_paced(ins, eg, out, check, 10 * kSec + int64_t(s.seconds * 1e9) + 3 * kSec, {}, within(mux), within(ingress),
              cc);
    std::string said;
    for (const auto &l : log_.lines())
        said += l.text + "\n";
    EXPECT_EQ(ts_validation_get_error_counter(cc), 0u) << said;
    EXPECT_EQ(log_.count("ts pkt validation cc failed"), 0);
    ts_validation_dtor(cc);
    const std::map<int, size_t> sent = payloads(out);
    EXPECT_GT(sent.count(0x200) ? sent.at(0x200) : 0u, 1000u);
    EXPECT_EQ(sent.count(0x100), 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SendPathRandomHoldUps, ::testing::Values(1u, 2u, 3u, 4u));

} // namespace
