// An output's rate is its own clock's, and every program keeps its
// source's clock: sources as encoders, multiplexers and networks make them
// (clocks of their own, variable rates, PCRs on PIDs of their own, rate
// changes, late and bursty delivery, senders faster than their PCRs), each
// into the send path with the time its datagrams arrive, the output read
// as its egress sends it and judged by the stream check of the rigs.
#include "sendpath_stream.h"
#include "sendpath_pcr.h"
#include "sendpath_timed.h"
#include "synth_stream.h"
#include "ts_check.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <random>

namespace {

using namespace mcftest;

// Every PES time stamp on `es` with its distance from its program's PCR
// at its position (PCRs on `pcr_pid`, the line through the two around
// it), in ms: what a decoder's buffer holds of it.
struct pts_at {
    size_t pos;
    uint64_t pts;
    double ms;
};
std::vector<pts_at> pts_to_pcr(const std::vector<ts_bytes> &out, int pcr_pid, int es)
{
    std::vector<pcr_at> pcrs = pcrs_on(out, pcr_pid);
    std::vector<pts_at> v;
    size_t k = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        const uint8_t *b = out[i].data();
        if (packet_pid(b) != es || !(b[1] & 0x40))
            continue;
        const uint8_t *pes = b + 4 + ((b[3] & 0x20) ? 1 + b[4] : 0);
        if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || !(pes[7] & 0x80))
            continue;
        const uint64_t pts = uint64_t(pes[9] >> 1 & 7) << 30 | uint64_t(pes[10]) << 22 | uint64_t(pes[11] >> 1) << 15 |
                             uint64_t(pes[12]) << 7 | uint64_t(pes[13] >> 1);
        while (k + 2 < pcrs.size() && pcrs[k + 1].pos <= i)
            ++k;
        // Never across a break of the time base.
        if (pcrs.size() < 2 || pcrs[k].pos > i || pcrs[k + 1].disc)
            continue;
        const pcr_at &a = pcrs[k], &z = pcrs[k + 1];
        const double at = double(a.pcr) + circ(z.pcr, a.pcr) * (double(i) - double(a.pos)) / double(z.pos - a.pos);
        v.push_back({i, pts, circ(pts * 300, uint64_t(at) % kMod) / 27000.0});
    }
    return v;
}
// How long the cases of a program's clock over minutes run (seconds of
// their streams): KD_CLOCK_SECONDS where set (a run of ten or twenty
// minutes, as a fault shows only over them), else `normal`.
double clock_seconds(double normal)
{
    const char *v = std::getenv("KD_CLOCK_SECONDS");
    return v && std::atof(v) > 10 ? std::atof(v) : normal;
}
std::vector<ts_bytes> packets(const std::vector<uint8_t> &ts)
{
    std::vector<ts_bytes> v(ts.size() / 188);
    for (size_t i = 0; i < v.size(); ++i)
        std::copy(&ts[i * 188], &ts[i * 188 + 188], v[i].begin());
    return v;
}

// How the output holds each PES against its PCR, as the input did: the
// change of its PTS-PCR distance from the input's for the same PES. A PES
// the output had to hold back for room (an output slower than its input's
// bursts) comes later; one on time keeps its distance. `lasting`: the
// largest change of the least one in any second of the output (what did
// not pass), `worst`: the largest of any.
struct held_against_input {
    double lasting = 0, worst = 0;
    size_t matched = 0;
};
held_against_input against_input(const std::vector<uint8_t> &in, const std::vector<ts_bytes> &out, int in_pcr,
                                 int in_es, int out_pcr, int out_es, int out_bps)
{
    std::map<uint64_t, double> by_pts;
    for (const pts_at &p : pts_to_pcr(packets(in), in_pcr, in_es))
        by_pts[p.pts] = p.ms;
    held_against_input h;
    const size_t second = size_t(out_bps / 1504);
    size_t window = SIZE_MAX;
    double least = 0;
    auto close = [&] {
        if (window != SIZE_MAX)
            h.lasting = std::max(h.lasting, std::fabs(least));
    };
    for (const pts_at &p : pts_to_pcr(out, out_pcr, out_es)) {
        const auto it = by_pts.find(p.pts);
        if (it == by_pts.end())
            continue;
        ++h.matched;
        const double d = it->second - p.ms; // how much later it came
        h.worst = std::max(h.worst, std::fabs(d));
        if (p.pos / second != window) {
            close();
            window = p.pos / second;
            least = d;
        }
        least = std::fabs(d) < std::fabs(least) ? d : least;
    }
    close();
    return h;
}

// Datagrams late by up to `ms` at random (seeded), never passing one
// another: a network as it is.
std::vector<int64_t> jittered(std::vector<int64_t> rx, double ms, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> late(0, ms * kMs);
    int64_t prev = 0;
    for (int64_t &t : rx) {
        if (t < 0)
            continue;
        t = std::max(prev, t + int64_t(late(gen)));
        prev = t;
    }
    return rx;
}

// The program of one synthetic input on the output: its PCR PID and a
// stream of its with time stamps.
struct program_pids {
    int pcr, es;
};

// Every PCR of the program (on `pcr`, `es` a stream of it with time
// stamps) unflagged, on its position at the output's constant rate (as
// its own PCRs give it, within 500 ns around it), and its PES as far from
// their PCR as in the input: within `lasting_ms` where the output had
// room, within `worst_ms` where it held them back.
void expect_clean(const std::vector<uint8_t> &in, const std::vector<ts_bytes> &out, program_pids in_p,
                  program_pids out_p, int out_bps, double lasting_ms = 1.0, double worst_ms = 1.0)
{
    SCOPED_TRACE("PCR PID " + std::to_string(out_p.pcr));
    const std::vector<pcr_at> v = pcrs_on(out, out_p.pcr);
    ASSERT_GT(v.size(), 20u);
    size_t flagged = 0;
    for (const pcr_at &x : v)
        flagged += x.disc;
    EXPECT_EQ(flagged, 0u);
    EXPECT_LE(worst_local_error(v, size_t(out_bps / 1504 / 2)), kTolerance);
    const held_against_input h = against_input(in, out, in_p.pcr, in_p.es, out_p.pcr, out_p.es, out_bps);
    ::testing::Test::RecordProperty("PCR PID " + std::to_string(out_p.pcr) + ": PTS-PCR moved at most (ms)",
                                    std::to_string(h.worst));
    EXPECT_GT(h.matched, 20u);
    EXPECT_LE(h.lasting, lasting_ms);
    EXPECT_LE(h.worst, worst_ms);
}

class SendPathClock : public SendPathStream {};

// One program at 4 Mbit/s into an output of 4.2 Mbit/s, arriving on time:
// the output sends its own rate to the packet, its PCRs on their positions
// and none flagged, each PES as far from its PCR as it was in the input.
TEST_F(SendPathClock, AnOutputSendsItsRateAndAProgramItsDistanceToItsClock)
{
    synth s{4000000, 6.0};
    const std::vector<uint8_t> ts = synthetic(s);
    const routed r = route(4000000, 4200000, {1});
    ASSERT_NE(r.mo, nullptr);
    std::vector<timed_input> ins{{r.mi, &ts, arrivals(send_times(ts), 10 * kSec)}};
    std::vector<ts_bytes> out;
    tscheck::stream_check check;
    const int64_t from = ins[0].rx[0], until = from + 6 * kSec;
    run(ins, {{r.mo, &out}}, &check, until);
    const tscheck::report rep = check.measure();
    EXPECT_TRUE(rep.passes()) << rep.text();
    // Its slots from the first datagram on.
    EXPECT_NEAR(double(out.size()), 6.0 * 4200000 / 1504, 2);
    const std::vector<pcr_at> v = pcrs_on(out, 0x100);
    ASSERT_GT(v.size(), 200u);
    for (size_t i = 0; i < v.size(); ++i)
        EXPECT_FALSE(v[i].disc) << i;
    EXPECT_LE(worst_error(v, 4.2), kTolerance);
    const held_against_input h = against_input(ts, out, 0x100, 0x100, 0x100, 0x100, 4200000);
    EXPECT_GT(h.matched, 200u);
    EXPECT_LE(h.worst, 0.4); // within a packet of the output
}

// Two encoders whose clocks differ (the second `ppm` fast against the
// card, the first on it) into one output, their datagrams late by up to
// 2 ms at random: each program keeps its own clock, its PES as far from
// its PCR after a minute and a half as at the start, nothing flagged,
// and the output sends its rate.
class SendPathTwoClocks : public SendPathClock, public ::testing::WithParamInterface<double> {};

TEST_P(SendPathTwoClocks, EachProgramKeepsItsSourcesClock)
{
    const double ppm = GetParam();
    const double seconds = clock_seconds(100);
    synth sa{1500000, seconds}, sb{2000000, seconds};
    sa.pic = sb.pic = 8;
    sa.ipic = sb.ipic = 80;
    sb.pids = {{0x1100, 0x200, 0x201}};
    const std::vector<uint8_t> a = synthetic(sa), b = synthetic(sb);
    ASSERT_NE(input(100, 1500000, 5000), nullptr);
    ASSERT_NE(input(101, 2000000, 5001), nullptr);
    const output_of_programs o = output_of(4000000, {{100, 1}, {101, 1}}, true);
    ASSERT_NE(o.mo, nullptr);
    std::vector<timed_input> ins{
        {manager_inputs_find_by_id(100), &a, jittered(arrivals(send_times(a), 10 * kSec), 2, 1)},
        {manager_inputs_find_by_id(101), &b, jittered(arrivals(send_times(b), 10 * kSec, 0, ppm), 2, 2)}};
    std::vector<ts_bytes> out;
    tscheck::stream_check check;
    const run_span span =
        run(ins, {{o.mo, &out}}, &check, std::min(ins[0].rx[0], ins[1].rx[0]) + int64_t(seconds - 1) * kSec);
    const tscheck::report rep = check.measure();
    EXPECT_TRUE(rep.passes()) << rep.text();
    EXPECT_NEAR(double(out.size()), span.seconds() * 4000000 / 1504, 2);
    expect_clean(a, out, {0x100, 0x100}, {0x100, 0x100}, 4000000);
    expect_clean(b, out, {0x200, 0x200}, {0x200, 0x200}, 4000000);
    // The second program's PCRs run at its own clock's rate against the
    // output's bytes once its clock is followed (its last 25 s; within
    // what the clock is sure of and what bringing its delay back takes).
    const std::vector<pcr_at> v = pcrs_on(out, 0x200);
    ASSERT_GT(v.size(), 100u);
    const size_t from_pcr = v.size() * 3 / 4;
    const double ticks = circ(v.back().pcr, v[from_pcr].pcr),
                 at_card = double(v.back().pos - v[from_pcr].pos) * kTicksPerPkt1M / 4.0;
    RecordProperty("second program's clock (ppm)", std::to_string((ticks / at_card - 1) * 1e6));
    EXPECT_NEAR((ticks / at_card - 1) * 1e6, ppm, 6.0);
}

INSTANTIATE_TEST_SUITE_P(Ppm, SendPathTwoClocks, ::testing::Values(60.0, 300.0, -300.0),
                         [](const ::testing::TestParamInfo<double> &i) {
                             return std::string(i.param < 0 ? "Slow" : "Fast") +
                                    std::to_string(int(std::fabs(i.param)));
                         });

// ---- programs of one input ----

// An input whose programs run on clocks of their own (a multiplexer that
// passes its sources' PCRs through, each program's PCRs on its video PID
// and its own time base), jittered by up to 1 ms, into one output: each
// program keeps its own clock, whichever PCR PID the card hears first
// and whichever programs the output carries. Its PCRs on their positions
// and none flagged, its PES as far from their PCR as in the input after
// a minute as at the start, and its PCRs running at its own clock's rate
// against the output's bytes.
struct programs_case {
    const char *name;
    std::vector<double> ppm;  // each program's clock against the multiplex's
    std::vector<int> carried; // the programs the output carries
    double jitter_ns = 0;     // how far the first program's PCRs are off their places at most
    bool vbr = false;         // no null packets: the programs' packets alone, each when it comes
    // How far a PES may move against its PCR at most. A multiplex without
    // a fixed rate places one program's packets against another's only as
    // evenly as its bytes between two PCRs come: the output, placing every
    // packet of the input by one program's PCRs, moves the other's PES by
    // up to that spacing, for good (not growing).
    double worst_ms = 1.0;
    friend void PrintTo(const programs_case &c, std::ostream *os) { *os << c.name; }
};

class SendPathProgramClocks : public SendPathClock, public ::testing::WithParamInterface<programs_case> {};

TEST_P(SendPathProgramClocks, EachProgramOfAnInputKeepsItsOwnClock)
{
    const programs_case &c = GetParam();
    synth s{4000000, clock_seconds(60)};
    s.programs = int(c.ppm.size());
    s.pic = 8;
    s.ipic = 80;
    s.ppm = c.ppm;
    s.pcr_jitter_ns = c.jitter_ns;
    s.vbr = c.vbr;
    for (size_t k = 0; k < c.ppm.size(); ++k)
        s.base_s.push_back(1000.0 * double(k));
    std::vector<double> at;
    const std::vector<uint8_t> ts = synthetic(s, &at);
    const std::vector<int64_t> sent = send_ns(at);
    ASSERT_NE(input(100, 4000000, 5000), nullptr);
    std::vector<std::pair<int, int>> programs;
    for (int p : c.carried)
        programs.push_back({100, p});
    const output_of_programs o = output_of(4200000, programs);
    ASSERT_NE(o.mo, nullptr);
    std::vector<timed_input> ins{{manager_inputs_find_by_id(100), &ts, jittered(arrivals(sent, 10 * kSec), 1, 5)}};
    std::vector<ts_bytes> out;
    tscheck::stream_check check;
    run(ins, {{o.mo, &out}}, &check, ins[0].rx.back() + 100 * kMs);
    const tscheck::report rep = check.measure();
    EXPECT_TRUE(rep.passes()) << rep.text();
    for (int p : c.carried) {
        const int pcr = 0x100 + 2 * (p - 1);
        SCOPED_TRACE("program " + std::to_string(p));
        expect_clean(ts, out, {pcr, pcr}, {pcr, pcr}, 4200000, 1.0, c.worst_ms);
        // Its clock's rate over the last third of the run, against the
        // output's bytes (through a network's delays the first seconds
        // move the clock only where each of their halves is sure).
        const std::vector<pcr_at> v = pcrs_on(out, pcr);
        ASSERT_GT(v.size(), 100u);
        const size_t from = v.size() * 2 / 3;
        const double ticks = circ(v.back().pcr, v[from].pcr),
                     at_card = double(v.back().pos - v[from].pos) * kTicksPerPkt1M / 4.2;
        RecordProperty("program " + std::to_string(p) + "'s clock (ppm)", std::to_string((ticks / at_card - 1) * 1e6));
        EXPECT_NEAR((ticks / at_card - 1) * 1e6, c.ppm[size_t(p - 1)], 0.5) << "program " << p;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, SendPathProgramClocks,
                         ::testing::Values(programs_case{"TheFirstHeardOfTwo", {0, 60}, {2}},
                                           programs_case{"TheSecondHeardOfTwo", {0, 60}, {1}},
                                           programs_case{"ThreeEncodersInOneOutput", {-30, 0, 30}, {1, 2, 3}},
                                           // The second heard's PCRs 400 ns off their places at
                                           // most, as a multiplexer may: its PCRs on the output
                                           // keep their rate within 500 ns all the same.
                                           programs_case{"TheSecondHeardsPcrsPlacedLoosely", {60, 0}, {1}, 400},
                                           // Two programs of a variable rate, on one clock and on
                                           // clocks 60 ppm apart: the one the card reads against
                                           // the other keeps its clock all the same.
                                           programs_case{"TwoOfAVariableRate", {0, 0}, {1, 2}, 0, true, 1.2},
                                           programs_case{"TwoOfAVariableRateApart", {60, 0}, {1, 2}, 0, true, 1.2}),
                         [](const ::testing::TestParamInfo<programs_case> &i) { return std::string(i.param.name); });

// One input of three programs on clocks of their own (-30, 0 and +30 ppm,
// each its PCRs on a PID of their own), each moving its PCRs to another PID
// in turn (its PMT's next version; the same clock and time base, nothing
// flagged at the source): the card follows each on its new PID, and no
// program changes for another's move, nor for its own: no PCR flagged on
// any PID, each program's PCRs on its line across every move (within 500
// ns of the line of the second around them, its old PID's and its new
// one's as one), none more than 40 ms apart.
TEST_F(SendPathClock, APcrPidMovedFlagsNothingAndStepsNoProgram)
{
    synth s{4000000, clock_seconds(22)};
    s.programs = 3;
    s.pic = 8;
    s.ipic = 80;
    s.ppm = {-30, 0, 30};
    s.base_s = {0, 1000, 2000};
    s.own_pcr_pids = {0x1F0, 0x1F1, 0x1F2};
    const double step = (s.seconds - 4) / 3;
    for (int k = 0; k < 3; ++k)
        s.pcr_moves.push_back({3 + step * k, k, 0x1E0 + k});
    std::vector<double> at;
    const std::vector<uint8_t> ts = synthetic(s, &at);
    ASSERT_NE(input(100, 4000000, 5000), nullptr);
    const output_of_programs o = output_of(4200000, {{100, 1}, {100, 2}, {100, 3}});
    ASSERT_NE(o.mo, nullptr);
    std::vector<timed_input> ins{
        {manager_inputs_find_by_id(100), &ts, jittered(arrivals(send_ns(at), 10 * kSec), 1, 5)}};
    std::vector<ts_bytes> out;
    tscheck::stream_check check;
    // The outputs take up the input's new PMTs on the loop.
    int64_t tables_at = 0;
    run(ins, {{o.mo, &out}}, &check, ins[0].rx.back() + 100 * kMs, [&](int64_t now) {
        if (now - tables_at >= 100 * kMs) {
            tables_at = now;
            mcf_status_queue_periodic_check();
        }
    });
    const tscheck::report rep = check.measure();
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE("program " + std::to_string(k + 1));
        std::vector<pcr_at> v = pcrs_on(out, 0x1F0 + k), moved = pcrs_on(out, 0x1E0 + k);
        EXPECT_GT(v.size(), 50u);
        EXPECT_GT(moved.size(), 50u);
        for (const int pid : {0x1F0 + k, 0x1E0 + k})
            if (const tscheck::pcr_measure *m = rep.pcr(pid)) {
                EXPECT_EQ(m->flagged, 0u) << "PID " << pid << ": " << pcr_faults(out, pid, 4200000);
                EXPECT_EQ(m->steps, 0u) << rep.text();
            }
        // The program's PCRs on either PID, as a receiver of the program
        // follows them.
        v.insert(v.end(), moved.begin(), moved.end());
        std::sort(v.begin(), v.end(), [](const pcr_at &a, const pcr_at &b) { return a.pos < b.pos; });
        EXPECT_LE(worst_local_error(v, size_t(4200000 / 1504 / 2)), kTolerance);
        size_t longest = 0;
        for (size_t i = 1; i < v.size(); ++i)
            if (v[i - 1].pos >= size_t(4200000 / 1504) / 2) // its first PCRs aside
                longest = std::max(longest, v[i].pos - v[i - 1].pos);
        EXPECT_LE(double(longest) * 1504 / 4200000, 0.040);
    }
}

// ---- a failover ----

// An encoder stops at 4 s and a second one, on another time base 3,323 s
// on and 20 ppm fast, its counters its own, takes over the input 40 ms
// later without the discontinuity indicator: one flagged PCR, nothing of
// the new time base before it (every PES before it the first encoder's,
// every one after the second's), every PID's counter break marked, every
// PCR on its position within its time base, and each PES as far from its
// PCR as in its own encoder's stream; the second encoder's first packets
// leave in their own slots, not behind what goes before them (the flagged
// PCR, the counter breaks' markers), which take free slots ahead of them.
struct failover_case {
    const char *name;
    int own_pcr_pid; // both encoders' PCRs in packets of their own on this PID; 0: on the video PID
    // PIDs whose first counter in the second encoder's stream stands this
    // far on from the first's last (0: the same, which a receiver takes
    // for a repeated packet unless the break is marked).
    std::vector<std::pair<int, int>> counters;
};
void PrintTo(const failover_case &c, std::ostream *os) { *os << c.name; }

class SendPathFailovers : public SendPathClock {
protected:
    // The packets of `ts` sent at `sent` (jittered by up to 1 ms) into an
    // output of 4.2 Mbit/s carrying the input's `programs`: what it sent,
    // also to `check`, which must find no continuity error.
    std::vector<ts_bytes> failover(const std::vector<uint8_t> &ts, const std::vector<int64_t> &sent,
                                   std::initializer_list<int> programs, tscheck::stream_check &check)
    {
        std::vector<ts_bytes> out;
        const routed r = route(4000000, 4200000, programs);
        EXPECT_NE(r.mo, nullptr);
        if (!r.mo)
            return out;
        std::vector<timed_input> ins{{r.mi, &ts, jittered(arrivals(sent, 10 * kSec), 1, 4)}};
        run(ins, {{r.mo, &out}}, &check, ins[0].rx.back() + 100 * kMs);
        EXPECT_EQ(check.cc_errors, 0u) << check.cc_report();
        return out;
    }
};

class SendPathFailover : public SendPathFailovers, public ::testing::WithParamInterface<failover_case> {};

TEST_P(SendPathFailover, ReachesTheOutputAtItsFlaggedPcr)
{
    const failover_case &fc = GetParam();
    const int pcr = fc.own_pcr_pid ? fc.own_pcr_pid : 0x100;
    synth sa{4000000, 5.0}, sb{4000000, 4.0};
    sa.own_pcr_pid = sb.own_pcr_pid = fc.own_pcr_pid;
    sb.ppm = {20};
    sb.base_s = {3323};
    std::vector<double> at_a, at_b;
    const std::vector<uint8_t> a = synthetic(sa, &at_a);
    std::vector<uint8_t> b = synthetic(sb, &at_b);
    // The first encoder's packets to 4 s, the second's from just after a
    // PCR of its own past 0.5 s: its first PES before its first PCR.
    std::vector<uint8_t> ts;
    std::vector<int64_t> sent;
    size_t na = 0, nb = 0;
    while (na < at_a.size() && at_a[na] < 4.0)
        ++na;
    while (nb < at_b.size() && (at_b[nb] < 0.5 || !has_pcr(&b[nb * 188])))
        ++nb;
    ++nb;
    for (const auto &[pid, on] : fc.counters) {
        int last = -1, first = -1;
        for (size_t i = 0; i < na; ++i)
            if (packet_pid(&a[i * 188]) == pid)
                last = a[i * 188 + 3] & 0x0F;
        for (size_t i = nb; i < at_b.size() && first < 0; ++i)
            if (packet_pid(&b[i * 188]) == pid)
                first = b[i * 188 + 3] & 0x0F;
        ASSERT_GE(last, 0) << pid;
        ASSERT_GE(first, 0) << pid;
        for (size_t i = 0; i < at_b.size(); ++i)
            if (uint8_t *p = &b[i * 188]; packet_pid(p) == pid)
                p[3] = uint8_t((p[3] & 0xF0) | ((p[3] + last + on - first) & 0x0F));
    }
    ts.insert(ts.end(), a.begin(), a.begin() + std::ptrdiff_t(na * 188));
    for (size_t i = 0; i < na; ++i)
        sent.push_back(int64_t(std::llround(at_a[i] * 1e9)));
    const double shift = at_a[na - 1] + 0.040 - at_b[nb];
    ts.insert(ts.end(), b.begin() + std::ptrdiff_t(nb * 188), b.end());
    for (size_t i = nb; i < at_b.size(); ++i)
        sent.push_back(int64_t(std::llround((at_b[i] + shift) * 1e9)));
    tscheck::stream_check check;
    const std::vector<ts_bytes> out = failover(ts, sent, {1}, check);
    const std::vector<pcr_at> v = pcrs_on(out, pcr);
    std::vector<size_t> flagged;
    for (const pcr_at &x : v)
        if (x.disc)
            flagged.push_back(x.pos);
    ASSERT_EQ(flagged.size(), 1u) << pcr_faults(out, pcr, 4200000);
    EXPECT_LE(worst_local_error(v, size_t(4200000 / 1504 / 2)), kTolerance);
    // Each PES on its side of the flagged PCR.
    for (const int es : {0x100, 0x101}) {
        std::map<uint64_t, char> whose;
        for (const pts_at &p : pts_to_pcr(packets(a), pcr, es))
            whose[p.pts] = 'a';
        for (const pts_at &p : pts_to_pcr(packets(b), pcr, es))
            whose[p.pts] = 'b';
        size_t before = 0, after = 0;
        for (const pts_at &p : pts_to_pcr(out, pcr, es)) {
            const char w = whose.count(p.pts) ? whose[p.pts] : '?';
            EXPECT_EQ(w, p.pos < flagged[0] ? 'a' : 'b') << "PID " << es << " at " << p.pos;
            (p.pos < flagged[0] ? before : after) += 1;
        }
        EXPECT_GT(before, 50u);
        EXPECT_GT(after, 20u);
    }
    const held_against_input ha = against_input(a, out, pcr, 0x100, pcr, 0x100, 4200000),
                             hb = against_input(b, out, pcr, 0x100, pcr, 0x100, 4200000);
    EXPECT_LE(ha.worst, 1.0);
    EXPECT_LE(hb.worst, 0.6); // no later than the first encoder's
    EXPECT_GT(hb.matched, 20u);
}

INSTANTIATE_TEST_SUITE_P(Encoders, SendPathFailover,
                         ::testing::Values(failover_case{"ItsCountersItsOwn", 0, {}},
                                           failover_case{
                                               "ItsCountersWhereTheFirstsStopped", 0, {{0x100, 0}, {0x101, 0}}},
                                           // The PCR PID's packets carry no payload: its counter
                                           // stays, and where it breaks it is marked all the same.
                                           failover_case{"ItsPcrsOnAPidOfTheirOwn", 0x1F0, {{0x1F0, 3}}}),
                         [](const ::testing::TestParamInfo<failover_case> &i) { return std::string(i.param.name); });

// An encoder of two programs (PCRs on 0x100 and 0x102) stops at 4 s, a
// second one (20 ppm fast, its own time base and counters) takes over 40
// ms later and stops at 8 s, and the first comes back 40 ms after that:
// each switch flags each PCR PID once, at its first PCR of the new time
// base, and marks every counter break; each PCR on its line within its
// time base. The second encoder's time base is another one's (3,323 s on),
// the first's clock gone on while it stood; or, as players of one file
// do, each starts the file afresh (time base and counters back at its
// start).
struct failover_back_case {
    const char *name;
    double b_base_s; // the second encoder's time base against the first's
    bool afresh;     // the first comes back at its file's start
};
void PrintTo(const failover_back_case &c, std::ostream *os) { *os << c.name; }

class SendPathFailoverBack : public SendPathFailovers, public ::testing::WithParamInterface<failover_back_case> {};

TEST_P(SendPathFailoverBack, FlagsEachPcrPidOnceASwitchAndMarksEveryBreak)
{
    const failover_back_case &fc = GetParam();
    synth sa{4000000, 12.0}, sb{4000000, 5.0};
    sa.programs = sb.programs = 2;
    sb.ppm = {20, 20};
    sb.base_s = {fc.b_base_s, fc.b_base_s};
    std::vector<double> at_a, at_b;
    const std::vector<uint8_t> a = synthetic(sa, &at_a), b = synthetic(sb, &at_b);
    // Packets [from, to) of a stream by its time, the first just after a
    // PCR of the first program, sent at `send_at` on.
    std::vector<uint8_t> ts;
    std::vector<int64_t> sent;
    auto take = [&](const std::vector<uint8_t> &src, const std::vector<double> &at, double from, double to,
                    double send_at) {
        size_t i = 0;
        while (i < at.size() && (at[i] < from || !has_pcr(&src[i * 188]) || packet_pid(&src[i * 188]) != 0x100))
            ++i;
        const double shift = send_at - at[std::min(i + 1, at.size() - 1)];
        for (++i; i < at.size() && at[i] < to; ++i) {
            ts.insert(ts.end(), src.begin() + std::ptrdiff_t(i * 188), src.begin() + std::ptrdiff_t(i * 188 + 188));
            sent.push_back(int64_t(std::llround((at[i] + shift) * 1e9)));
        }
    };
    take(a, at_a, 0, 4.0, 0);
    take(b, at_b, fc.afresh ? 0 : 0.5, fc.afresh ? 3.96 : 4.46, 4.04);
    take(a, at_a, fc.afresh ? 0 : 8.04, fc.afresh ? 4.0 : 12.0, 8.04);
    tscheck::stream_check check;
    const std::vector<ts_bytes> out = failover(ts, sent, {1, 2}, check);
    for (const int pcr : {0x100, 0x102}) {
        SCOPED_TRACE("PCR PID " + std::to_string(pcr));
        const std::vector<pcr_at> v = pcrs_on(out, pcr);
        size_t flagged = 0;
        for (const pcr_at &x : v)
            flagged += x.disc;
        EXPECT_EQ(flagged, 2u) << pcr_faults(out, pcr, 4200000);
        EXPECT_LE(worst_local_error(v, size_t(4200000 / 1504 / 2)), kTolerance) << pcr_faults(out, pcr, 4200000);
    }
}

INSTANTIATE_TEST_SUITE_P(Encoders, SendPathFailoverBack,
                         ::testing::Values(failover_back_case{"TimeBasesOfTheirOwn", 3323, false},
                                           failover_back_case{"EachPlayingItsFileAfresh", 0, true}),
                         [](const ::testing::TestParamInfo<failover_back_case> &i) {
                             return std::string(i.param.name);
                         });

// How early the packets of `pid` left, against their time on their
// program's clock, at most (ms; 0 where none was early): the output's
// clock at each packet (its PCRs, stamped a delay back from their slots,
// carried on to it at 27 MHz over the slots between at the output's rates,
// each from a packet on: `rates`) against the input's there (between its
// PCRs at the rate those two give), the PID's packets matched in order
// (the output routed the input from its first packet and left none out).
double most_early_ms(const std::vector<uint8_t> &in, const std::vector<ts_bytes> &out, int pcr_pid, int pid,
                     const std::vector<std::pair<size_t, int>> &rates)
{
    auto at_s = [&rates](size_t pos) { // an output packet's time (s)
        double t = 0;
        for (size_t k = 0; k < rates.size(); ++k) {
            const size_t to = k + 1 < rates.size() ? std::min(pos, rates[k + 1].first) : pos;
            if (to > rates[k].first)
                t += double(to - rates[k].first) * 1504 / rates[k].second;
        }
        return t;
    };
    // The input's PCRs as (position, ticks unwrapped), its clock between them.
    std::vector<std::pair<double, double>> in_line;
    uint64_t prev = 0;
    for (const pcr_at &x : pcrs_on(packets(in), pcr_pid)) {
        in_line.push_back({double(x.pos), in_line.empty() ? double(x.pcr) : in_line.back().second + circ(x.pcr, prev)});
        prev = x.pcr;
    }
    const std::vector<pcr_at> out_pcrs = pcrs_on(out, pcr_pid);
    if (in_line.size() < 2 || out_pcrs.empty())
        return 0;
    std::vector<size_t> in_at, out_at;
    for (size_t i = 0; i < in.size() / 188; ++i)
        if (packet_pid(&in[i * 188]) == pid && has_payload(&in[i * 188]))
            in_at.push_back(i);
    for (size_t i = 0; i < out.size(); ++i)
        if (packet_pid(out[i].data()) == pid && has_payload(out[i].data()))
            out_at.push_back(i);
    double early = 0;
    size_t j = 0, p = 0;
    for (size_t k = 0; k < std::min(in_at.size(), out_at.size()); ++k) {
        while (p + 1 < out_pcrs.size() && out_pcrs[p + 1].pos <= out_at[k])
            ++p;
        if (out_pcrs[p].pos > out_at[k])
            continue;
        const double out_clock = double(out_pcrs[p].pcr) + (at_s(out_at[k]) - at_s(out_pcrs[p].pos)) * 27e6;
        while (j + 2 < in_line.size() && in_line[j + 1].first <= double(in_at[k]))
            ++j;
        const auto [p0, v0] = in_line[j];
        const auto [p1, v1] = in_line[j + 1];
        const double in_clock = v0 + (double(in_at[k]) - p0) * (v1 - v0) / (p1 - p0);
        early = std::max(
            early,
            -circ(uint64_t(std::fmod(out_clock, double(kMod))), uint64_t(std::fmod(in_clock, double(kMod)))) / 27000);
    }
    return early;
}

// An output's rate raised in place (4.2 to 12, 24, 40 and 60 Mbit/s) while its
// program's packets wait for their time: the packets waiting go out at
// their time at the new rate, none before (the slot each was due in at the
// old rate comes earlier at the new one).
TEST_F(SendPathClock, ARateRaisedInPlaceSendsNoPacketBeforeItsTime)
{
    synth s{4000000, 5.0};
    std::vector<double> at;
    const std::vector<uint8_t> ts = synthetic(s, &at);
    const routed r = route(4000000, 4200000, {1});
    ASSERT_NE(r.mo, nullptr);
    std::vector<timed_input> ins{{r.mi, &ts, jittered(arrivals(send_ns(at), 10 * kSec), 1, 5)}};
    std::vector<ts_bytes> out;
    const std::vector<std::pair<int64_t, int>> rates = {{11 * kSec, 12000000},
                                                        {12 * kSec + 7 * kMs, 24000000},
                                                        {13 * kSec + 13 * kMs, 40000000},
                                                        {13 * kSec + 517 * kMs, 60000000}};
    size_t next = 0;
    std::vector<std::pair<size_t, int>> at_rates = {{0, 4200000}};
    run(ins, {{r.mo, &out}}, nullptr, ins[0].rx.back() + 100 * kMs, [&](int64_t now) {
        if (next == rates.size() || now < rates[next].first)
            return;
        at_rates.push_back({size_t(r.mo->ts_pkts_rx.load()), rates[next].second});
        r.tx->dest_bps = rates[next].second;
        mcf::write_lock lock;
        EXPECT_EQ(manager_output_change_rate(r.mo, r.tx, rates[next++].second), 1);
    });
    EXPECT_EQ(next, rates.size());
    for (const int pid : {0x100, 0x101})
        EXPECT_LE(most_early_ms(ts, out, 0x100, pid, at_rates), 0.05) << "PID " << pid;
}

// ---- a delivery that steps ----

// An exact source whose delivery steps 2.5 ms later or earlier for good
// while the card still learns its clock (SRT's receiver moves its
// delivery so once it has measured the link for some seconds; a network
// path changes): the step is the delay's to take up, not the clock's.
// The restamped clock stays exact over the minute, against the output's
// bytes.
class SendPathDeliveryStep : public SendPathClock, public ::testing::WithParamInterface<double> {};

TEST_P(SendPathDeliveryStep, MovesNoClock)
{
    const double step_ms = GetParam();
    synth s{4000000, 60.0};
    std::vector<double> at;
    const std::vector<uint8_t> ts = synthetic(s, &at);
    const std::vector<int64_t> sent = send_ns(at);
    const routed r = route(4000000, 4200000, {1});
    ASSERT_NE(r.mo, nullptr);
    std::vector<int64_t> rx = jittered(arrivals(sent, 10 * kSec), 1, 5);
    for (int64_t &t : rx)
        if (t > 18 * kSec)
            t += int64_t(step_ms * 1e6);
    for (size_t i = 1; i < rx.size(); ++i)
        rx[i] = std::max(rx[i], rx[i - 1]);
    std::vector<timed_input> ins{{r.mi, &ts, rx}};
    std::vector<ts_bytes> out;
    run(ins, {{r.mo, &out}}, nullptr, ins[0].rx.back() + 100 * kMs);
    const std::vector<pcr_at> v = pcrs_on(out, 0x100);
    ASSERT_GT(v.size(), 1000u);
    const double ticks = circ(v.back().pcr, v[0].pcr), at_card = double(v.back().pos - v[0].pos) * kTicksPerPkt1M / 4.2;
    EXPECT_NEAR((ticks / at_card - 1) * 1e6, 0, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Steps, SendPathDeliveryStep, ::testing::Values(2.5, -2.5),
                         [](const ::testing::TestParamInfo<double> &i) {
                             return std::string(i.param > 0 ? "Later" : "Earlier");
                         });

// ---- what real sources do to one input ----

// One program into an output of 4.2 Mbit/s, its input configured at its
// nominal 4 Mbit/s, from a source as `what` says. The output sends its
// rate to the packet, and the program keeps its clock: every PCR on its
// position and unflagged, each PES as far from its PCR as at the start;
// every packet of it goes out, and the input's PCR lock alarm stays off.
struct source_case {
    const char *name;
    synth s;
};

class SendPathSource : public SendPathClock, public ::testing::WithParamInterface<source_case> {};

TEST_P(SendPathSource, TheOutputKeepsItsRateAndTheProgramItsClock)
{
    const synth &s = GetParam().s;
    std::vector<double> at;
    const std::vector<uint8_t> ts = synthetic(s, &at);
    const std::vector<int64_t> sent = send_ns(at);
    const routed r = route(4000000, 4200000, {1});
    ASSERT_NE(r.mo, nullptr);
    std::vector<timed_input> ins{{r.mi, &ts, jittered(arrivals(sent, 10 * kSec), 1, 3)}};
    std::vector<ts_bytes> out;
    tscheck::stream_check check;
    const run_span span = run(ins, {{r.mo, &out}}, &check, ins[0].rx.back() + 100 * kMs);
    const tscheck::report rep = check.measure();
    EXPECT_EQ(rep.cc_errors, 0u) << rep.text();
    EXPECT_EQ(rep.pat.late, 0u) << rep.text();
    EXPECT_NEAR(double(out.size()), span.seconds() * 4200000 / 1504, 2);
    const int pcr_pid = s.own_pcr_pid ? s.own_pcr_pid : 0x100;
    // Where the multiplex runs faster than the output its pictures' runs
    // wait for room, at most the time the output takes for one (200
    // packets).
    expect_clean(ts, out, {pcr_pid, 0x100}, {pcr_pid, 0x100}, 4200000, 1.0, s.bps_after > 4200000 ? 75.0 : 1.0);
    if (const tscheck::pcr_measure *m = rep.pcr(pcr_pid)) {
        EXPECT_LE(m->longest_gap_s, 0.040) << rep.text();
    }
    // Every packet of the program.
    size_t in_es = 0, out_es = 0;
    for (size_t i = 0; i < ts.size() / 188; ++i)
        in_es += packet_pid(&ts[i * 188]) == 0x101;
    for (const ts_bytes &b : out)
        out_es += packet_pid(b.data()) == 0x101;
    EXPECT_EQ(out_es, in_es);
    EXPECT_EQ(r.mi->pcr_discontinuity_occurred.load(), 0u);
    EXPECT_EQ(log_.count("PCRs stepped"), 0);
    EXPECT_EQ(log_.count("faster or slower"), 0);
}

synth vbr()
{
    // Pictures of very different sizes at the mux's own pace: 3.1 Mbit/s
    // on average, no null packet.
    synth s{4000000, 8.0};
    s.vbr = true;
    s.pic = 18;
    s.ipic = 240;
    return s;
}
synth own_pcr_pid()
{
    synth s{4000000, 8.0};
    s.own_pcr_pid = 0x1F0;
    s.pcr_ms = 80;
    return s;
}
synth rate_change(int after)
{
    synth s{4000000, 8.0};
    s.bps_after = after;
    s.change_s = 3;
    return s;
}

INSTANTIATE_TEST_SUITE_P(Sources, SendPathSource,
                         ::testing::Values(source_case{"VariableRate", vbr()},
                                           source_case{"PcrOnItsOwnPid", own_pcr_pid()},
                                           source_case{"RateUpFrom4To8", rate_change(8000000)},
                                           source_case{"RateDownFrom4To3", rate_change(3000000)}),
                         [](const ::testing::TestParamInfo<source_case> &i) { return std::string(i.param.name); });

} // namespace

namespace {

// ---- senders that are not on their own clock ----

// Where the counter of `pid` does not follow on (a packet with payload
// whose counter is not the last one's next nor a repeat): output packet
// indices.
std::vector<size_t> counter_jumps(const std::vector<ts_bytes> &out, int pid)
{
    std::vector<size_t> v;
    int last = -1;
    for (size_t i = 0; i < out.size(); ++i) {
        const uint8_t *b = out[i].data();
        if (packet_pid(b) != pid || !(b[3] & 0x10))
            continue;
        const int cc = b[3] & 0x0F;
        if (last >= 0 && cc != ((last + 1) & 0x0F) && cc != last)
            v.push_back(i);
        last = cc;
    }
    return v;
}

// Every PES of `pid` the output left out of the input's (matched by PTS)
// is shown by a counter jump before the next PES it sent: how many are
// not, and how many were left out.
struct left_out {
    size_t hidden = 0, missing = 0;
};
left_out shown_cuts(const std::vector<uint8_t> &in, const std::vector<ts_bytes> &out, int pid)
{
    std::map<uint64_t, size_t> order;
    for (const pts_at &p : pts_to_pcr(packets(in), 0x100, pid))
        order.emplace(p.pts, order.size());
    const std::vector<size_t> jumps = counter_jumps(out, pid);
    left_out r;
    size_t prev_at = 0, prev_k = SIZE_MAX;
    for (size_t i = 0; i < out.size(); ++i) {
        const uint8_t *b = out[i].data();
        if (packet_pid(b) != pid || !(b[1] & 0x40))
            continue;
        const uint8_t *pes = b + 4 + ((b[3] & 0x20) ? 1 + b[4] : 0);
        const uint64_t pts = uint64_t(pes[9] >> 1 & 7) << 30 | uint64_t(pes[10]) << 22 | uint64_t(pes[11] >> 1) << 15 |
                             uint64_t(pes[12]) << 7 | uint64_t(pes[13] >> 1);
        const auto it = order.find(pts);
        if (it == order.end())
            continue;
        if (prev_k != SIZE_MAX && it->second > prev_k + 1) {
            r.missing += it->second - prev_k - 1;
            const auto j = std::upper_bound(jumps.begin(), jumps.end(), prev_at);
            r.hidden += j == jumps.end() || *j > i;
        }
        prev_at = i;
        prev_k = it->second;
    }
    return r;
}

// A file of two programs (a PCR PID each) whose PCRs hold 1.5 Mbit/s
// played out `times` faster into an output of 21 Mbit/s, the input
// configured at what it carries: each program keeps its PCRs' clock, each
// PES as far from its PCR as in the file (nothing runs ahead of it), its
// PCRs on their positions within each stretch between cuts; what the
// sender sends beyond that clock is left out whole, every cut a jump of
// its PID's counter, counted and told; it is never timed by arrival. The
// output sends its rate.
class SendPathFastSender : public SendPathClock, public ::testing::WithParamInterface<double> {};

TEST_P(SendPathFastSender, KeepsItsClockAndShedsItsSurplusAtCounterJumps)
{
    const double times = GetParam();
    synth s{1500000, times > 2 ? 30.0 : 14.0};
    s.pic = 8;
    s.ipic = 80;
    s.programs = 2;
    const std::vector<uint8_t> ts = synthetic(s);
    const routed r = route(int(1500000 * times), 21000000, {1, 2});
    ASSERT_NE(r.mo, nullptr);
    std::vector<timed_input> ins{{r.mi, &ts, arrivals(send_times(ts), 10 * kSec, 0, (times - 1) * 1e6)}};
    std::vector<ts_bytes> out;
    tscheck::stream_check check;
    const run_span span = run(ins, {{r.mo, &out}}, &check, ins[0].rx.back() + 200 * kMs);
    EXPECT_NEAR(double(out.size()), span.seconds() * 21000000 / 1504, 2);
    EXPECT_EQ(log_.count("slower than its PCRs"), 0);
    EXPECT_GE(log_.count("runs ahead of its PCRs"), 1);
    EXPECT_GT(r.mi->surplus_pes.load(), 0u);
    const tscheck::report rep = check.measure();
    // Nothing lost behind a continuous counter, mid-PES either.
    const pes_outcome o = pes_outcomes(pes_sizes(packets_of(ts, 0, ts.size() / 188)), out);
    EXPECT_EQ(o.cut_hidden, 0u) << o.hidden;
    EXPECT_GT(o.whole, 0u);
    // Each cut of the time line flags both programs' PCRs, once each:
    // neither program's clock cuts on its own.
    const tscheck::pcr_measure *m1 = rep.pcr(0x100), *m2 = rep.pcr(0x102);
    ASSERT_TRUE(m1 && m2) << rep.text();
    EXPECT_GT(m1->flagged, 0u);
    EXPECT_NEAR(m2->flagged, m1->flagged, 1) << rep.text(); // the last cut's at the run's end aside
    RecordProperty("flagged PCRs a program", std::to_string(m1->flagged));
    for (const int pcr : {0x100, 0x102}) {
        SCOPED_TRACE("program of PCR PID " + std::to_string(pcr));
        // Its PES against their PCRs as in the file.
        for (const int es : {pcr, pcr + 1}) {
            const held_against_input h = against_input(ts, out, pcr, es, pcr, es, 21000000);
            EXPECT_GT(h.matched, 20u) << "PID " << es;
            EXPECT_LE(h.worst, 1.0) << "PID " << es;
            // What was left out, whole PES at counter jumps.
            const left_out cut = shown_cuts(ts, out, es);
            EXPECT_EQ(cut.hidden, 0u) << "PID " << es;
            EXPECT_GT(cut.missing, 0u) << "PID " << es;
        }
        const tscheck::pcr_measure *m = rep.pcr(pcr);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->intervals_off, 0u) << rep.text();
        EXPECT_EQ(m->steps, 0u) << rep.text();
        EXPECT_LE(m->longest_gap_s, 0.040) << rep.text();
    }
}

INSTANTIATE_TEST_SUITE_P(Speeds, SendPathFastSender, ::testing::Values(1.05, 3.0, 7.0, 14.0),
                         [](const ::testing::TestParamInfo<double> &i) {
                             return "Times" + std::to_string(int(std::lround(i.param * 100)));
                         });

// A file played out 5 % slower than its PCRs: what did not come cannot go
// out on its clock; the input is timed by its arrival from a moment on,
// said once, and every packet goes out.
TEST_F(SendPathClock, ASenderSlowerThanItsPcrsIsTimedByItsArrival)
{
    synth s{1500000, 14.0};
    s.pic = 8;
    s.ipic = 80;
    const std::vector<uint8_t> ts = synthetic(s);
    const routed r = route(int(1500000 * 0.95), 21000000, {1});
    ASSERT_NE(r.mo, nullptr);
    std::vector<timed_input> ins{{r.mi, &ts, arrivals(send_times(ts), 10 * kSec, 0, -0.05 * 1e6)}};
    std::vector<ts_bytes> out;
    tscheck::stream_check check;
    const run_span span = run(ins, {{r.mo, &out}}, &check, ins[0].rx.back() + 200 * kMs);
    const tscheck::report rep = check.measure();
    EXPECT_EQ(rep.cc_errors, 0u) << rep.text();
    EXPECT_NEAR(double(out.size()), span.seconds() * 21000000 / 1504, 2);
    size_t in_es = 0, out_es = 0;
    for (size_t i = 0; i < ts.size() / 188; ++i)
        in_es += packet_pid(&ts[i * 188]) == 0x101 || packet_pid(&ts[i * 188]) == 0x100;
    for (const ts_bytes &b : out)
        out_es += packet_pid(b.data()) == 0x101 || packet_pid(b.data()) == 0x100;
    EXPECT_GE(out_es, in_es); // and the PCRs of its own
    EXPECT_EQ(log_.count("overbooked"), 0);
    EXPECT_EQ(log_.count("slower than its PCRs"), 1);
    EXPECT_EQ(r.mi->surplus_pes.load(), 0u);
    const std::vector<pcr_at> v = pcrs_on(out, 0x100);
    size_t flagged = 0;
    for (const pcr_at &x : v)
        flagged += x.disc;
    EXPECT_LE(flagged, 3u);
    EXPECT_LE(worst_local_error(v, size_t(21000000 / 1504 / 2)), kTolerance);
}

// ---- a late input's backlog ----

// Program 1 of input 100 and program 1 of input 101 (each some 1.65
// Mbit/s) in an output of 3.5 Mbit/s; input 101's sender is held up at
// 1 s for `hold_ms`, then sends what it held all at once and goes on in
// time.
// Program 1 of input 100 is untouched: every packet, every PCR on its
// position and unflagged, each PES as far from its PCR as in its input.
// The output sends its rate throughout, never more. The late program's
// PCRs are never flagged; what of its backlog can no longer go out in
// time goes whole at a counter jump, and the log says so. Its
// audio goes last (from 250 ms past its grace): a hold of up to 750 ms
// leaves none of it out, neither of the backlog nor of what came on time
// behind it (that waits for its input, not for the output's room).
class SendPathLate : public SendPathClock, public ::testing::WithParamInterface<int> {};

TEST_P(SendPathLate, ABacklogGoesOutInTheRoomTheOthersLeave)
{
    const int hold_ms = GetParam();
    synth sa{2000000, 5.0}, sb{2000000, 5.0};
    sa.pic = sb.pic = 10;
    sb.pids = {{0x1100, 0x200, 0x201}};
    const std::vector<uint8_t> a = synthetic(sa), b = synthetic(sb);
    one_held h = one_of_two_held(a, b, 3500000, 11 * kSec, hold_ms);
    const output_of_programs &o = h.o;
    ASSERT_NE(o.mo, nullptr);
    std::vector<timed_input> &ins = h.ins;
    std::vector<ts_bytes> out;
    tscheck::stream_check check;
    const int64_t from = ins[0].rx[0], until = from + 4800 * kMs;
    run(ins, {{o.mo, &out}}, &check, until);
    EXPECT_NEAR(double(out.size()), double(until - from) / 1e9 * 3500000 / 1504, 2);
    // Where both programs' pictures of a hundred packets meet (their
    // sources run in step), one waits for room: never for long.
    expect_clean(a, out, {0x100, 0x100}, {0x100, 0x100}, 3500000, 1.0, 20.0);
    size_t in_a = 0, out_a = 0;
    for (size_t i = 0; i < a.size() / 188; ++i)
        in_a += packet_pid(&a[i * 188]) == 0x101 && double(i) < 4.7 * 2000000 / 1504;
    for (const ts_bytes &p : out)
        out_a += packet_pid(p.data()) == 0x101;
    EXPECT_GE(out_a, in_a);
    const std::vector<pcr_at> vb = pcrs_on(out, 0x200);
    ASSERT_GT(vb.size(), 20u);
    for (const pcr_at &x : vb)
        EXPECT_FALSE(x.disc) << x.pos;
    EXPECT_LE(worst_local_error(vb, size_t(3500000 / 1504 / 2)), kTolerance);
    // Continuity: only where a PES was cut (none at 300 ms: it all fits).
    const tscheck::report rep = check.measure();
    EXPECT_EQ(check.cc_errors_at.count(0x100) + check.cc_errors_at.count(0x101), 0u) << check.cc_report();
    if (hold_ms <= 300) {
        EXPECT_EQ(rep.cc_errors, 0u) << check.cc_report();
    }
    if (hold_ms >= 750) {
        EXPECT_EQ(log_.count("came too late to go out in time"), 1);
    }
    if (hold_ms <= 750) {
        EXPECT_EQ(o.mo->egress->stats.pes_dropped_other.load(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Holds, SendPathLate, ::testing::Values(300, 500, 750, 1000),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return "Held" + std::to_string(i.param) + "Ms";
                         });

} // namespace
