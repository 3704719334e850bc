// An output's time while one of its inputs falls silent, and an input's own
// rate as its PCRs give it: the two measures the send path keeps an
// output's rate and clock by, each on its own.
#include "packet/input_rate.h"
#include "packet/output_clock.h"
#include "packet/pcr_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kT0 = 1000000 * kMs;
constexpr double kOutBps = 8000000;

// A datagram of seven packets of an input, received at t.
struct arrival {
    int64_t t;
    int id;
};

// An output of 8 Mbit/s over inputs at their rates, as the send path keeps
// it: a datagram of an input is its share of the output (out / the sum of
// the rates a packet), and the output's clock is checked with it once a
// millisecond of receive time; the null packets a check asks for go out.
class ClockRig {
public:
    explicit ClockRig(std::map<int, double> bps) : bps_(std::move(bps))
    {
        std::vector<int32_t> ids;
        double sum = 0;
        for (auto [id, b] : bps_) {
            ids.push_back(id);
            sum += b;
        }
        output_clock_set_inputs(&c_, ids.data(), int(ids.size()));
        share_ = kOutBps / sum;
    }
    // Input id's datagrams at its rate from `from` (exclusive) to `to`.
    std::vector<arrival> regular(int id, int64_t from, int64_t to) const
    {
        std::vector<arrival> v;
        const int64_t every = int64_t(7 * 1504e9 / bps_.at(id));
        for (int64_t t = from + every; t <= to; t += every)
            v.push_back({t, id});
        return v;
    }
    // The datagrams in the order they arrive (the earlier listed first at a tie).
    void run(std::vector<arrival> v)
    {
        std::stable_sort(v.begin(), v.end(), [](const arrival &a, const arrival &b) { return a.t < b.t; });
        for (const arrival &a : v) {
            rx_[size_t(a.id)] += 7;
            heard_[a.id] = a.t;
            made_ += 7 * share_;
            if (a.t - c_.checked_ns >= OUTPUT_CLOCK_CHECK_NS)
                check(a.t);
        }
    }
    output_clock_step check(int64_t t)
    {
        for (int i = 0; i < c_.n; ++i) {
            c_.in[i].rate = bps_[c_.in[i].id] / 1504e9;
            c_.in[i].heard_ns = heard_[c_.in[i].id];
        }
        const output_clock_step s =
            output_clock_check(&c_, t, count(), 0, held_room - taken_back_, kOutBps / 1504e9, rx_.data());
        taken_back_ += s.take_back;
        // A full pool takes `room` of them at the most.
        const int sent = std::min(s.nulls, room);
        nulls_ += uint32_t(sent);
        output_clock_unsent(&c_, s.nulls - sent);
        last_ = s;
        return s;
    }
    int room = 1 << 30;
    double held_room = 1e9; // the held lead the output has room for
    double taken_back() const { return taken_back_; }
    uint32_t count() const { return uint32_t(made_) + nulls_; }
    uint32_t nulls() const { return nulls_; }
    const output_clock_step &last() const { return last_; }
    // Packets of the output that `ms` of its rate stand for.
    static double packets(double ms) { return kOutBps * ms / 1504e3; }

private:
    std::map<int, double> bps_;
    std::map<int, int64_t> heard_;
    std::array<uint32_t, PCR_WINDOWS_MAX_INPUT_ID> rx_{};
    output_clock c_{};
    output_clock_step last_{};
    double share_ = 0, made_ = 0, taken_back_ = 0;
    uint32_t nulls_ = 0;
};

std::vector<arrival> operator+(std::vector<arrival> a, const std::vector<arrival> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An input whose datagrams now and then come 35-45 ms late (a sender on a
// loaded machine), each time with those it held, is no silent input: the
// output adds nothing for it.
TEST(OutputClock, AnInputLateByTensOfMillisecondsIsNoSilence)
{
    ClockRig rig({{1, 3000000}, {2, 4000000}});
    std::vector<arrival> b = rig.regular(2, kT0, kT0 + 3000 * kMs);
    for (size_t k = 40; k < b.size(); k += 80) {
        const int64_t until = b[k].t + (35 + int64_t(k % 11)) * kMs;
        for (size_t j = k; j < b.size() && b[j].t <= until; ++j)
            b[j].t = until;
    }
    rig.run(rig.regular(1, kT0, kT0 + 3000 * kMs) + b);
    EXPECT_EQ(rig.nulls(), 0u);
}

// A sender that sends in bursts 90 ms apart is learnt (not taken for silent
// at each), and when it stops the output owes its time from its last
// burst on no later than 100 ms after it: four of its usual gaps would be
// 360 ms of the others' programs behind their clocks.
TEST(OutputClock, ABurstySendersSilenceIsOwedAtMost100MsAfterItsLastBurst)
{
    ClockRig rig({{1, 3000000}, {2, 4000000}});
    std::vector<arrival> b;
    const int64_t stop = kT0 + 3000 * kMs;
    for (const arrival &a : rig.regular(2, kT0, stop))
        b.push_back({kT0 + (a.t - kT0 + 90 * kMs - 1) / (90 * kMs) * (90 * kMs), 2});
    const int64_t last = b.back().t;
    rig.run(rig.regular(1, kT0, last + 70 * kMs) + b);
    const uint32_t before = rig.nulls();
    rig.run(rig.regular(1, last + 70 * kMs, last + 90 * kMs));
    EXPECT_EQ(rig.nulls(), before) << "silent within its usual gap";
    rig.run(rig.regular(1, last + 90 * kMs, last + 110 * kMs));
    // From its last burst on: 110 ms of its share (4 of 7 of the output).
    EXPECT_NEAR(double(rig.nulls() - before), ClockRig::packets(110) * 4 / 7, ClockRig::packets(5));
}

// Every input paused (the ingress or the network held up): what comes
// after tells the time, not the pause, so the output owes at most 30 ms of
// it; a burst of null packets for the whole pause would put the others'
// programs ahead by as much.
TEST(OutputClock, APauseOfEveryInputIsOwedFor30MsAtMost)
{
    ClockRig rig({{1, 3000000}, {2, 4000000}});
    const int64_t stop = kT0 + 1000 * kMs, pause = stop + 100 * kMs, resume = pause + 300 * kMs;
    rig.run(rig.regular(1, kT0, pause) + rig.regular(2, kT0, stop));
    ASSERT_GT(rig.nulls(), 0u) << "input 2 silent since " << stop;
    rig.run({{resume, 1}});
    EXPECT_LE(rig.last().nulls, ClockRig::packets(30) + 1);
    EXPECT_GE(rig.last().nulls, ClockRig::packets(30) - 8);
}

// Two inputs silent at the first check that finds either: the output owes
// its time from the last packet of the one silent longest. Input 2 sends
// in bursts 25 ms apart (silent after 100 ms), input 3 regularly (after
// 50 ms): input 2 stops 50 ms before input 3, and both count as silent at
// the same check. From input 3's last packet the output would miss input
// 2's share of those 50 ms for good.
TEST(OutputClock, OfTwoSilentInputsTheOneSilentLongestSetsWhatIsOwed)
{
    ClockRig rig({{1, 2000000}, {2, 3000000}, {3, 3000000}});
    std::vector<arrival> two;
    const int64_t stop2 = kT0 + 1000 * kMs, stop3 = stop2 + 50 * kMs;
    for (const arrival &a : rig.regular(2, kT0, stop2))
        two.push_back({kT0 + (a.t - kT0 + 25 * kMs - 1) / (25 * kMs) * (25 * kMs), 2});
    const int64_t end = stop3 + 200 * kMs;
    rig.run(rig.regular(1, kT0, end) + two + rig.regular(3, kT0, stop3));
    // The output at its rate (within a few milliseconds: its checks and
    // datagrams): what its inputs made and what was added.
    EXPECT_NEAR(double(rig.count()), ClockRig::packets(double(end - kT0) / kMs), ClockRig::packets(5));
}

// Null packets a full pool refused (an egress held up) are owed still: the
// output's time comes back once the pool takes packets again.
TEST(OutputClock, NullPacketsAFullPoolRefusedAreOwedStill)
{
    ClockRig rig({{1, 3000000}, {2, 4000000}});
    const int64_t stop = kT0 + 1000 * kMs, full = stop + 60 * kMs, end = full + 100 * kMs;
    rig.run(rig.regular(1, kT0, full) + rig.regular(2, kT0, stop));
    rig.room = 0;
    rig.run(rig.regular(1, full, full + 20 * kMs));
    rig.room = 1 << 30;
    rig.run(rig.regular(1, full + 20 * kMs, end));
    EXPECT_NEAR(double(rig.count()), ClockRig::packets(double(end - kT0) / kMs), ClockRig::packets(5));
}

// An input held up for 300 ms then delivers all it held: the output takes
// back its share of that time (which it filled with null packets) as held
// lead, but never more than it has room for (its pool's): a sender that
// keeps sending late would otherwise run it ahead of its rate for good.
TEST(OutputClock, ALateInputsTakeBackStaysWithinTheRoomForHeldLead)
{
    const int64_t stop = kT0 + 1000 * kMs, back = stop + 300 * kMs, end = back + 100 * kMs;
    for (double room : {1e9, ClockRig::packets(50)}) {
        SCOPED_TRACE(room);
        ClockRig rig({{1, 3000000}, {2, 4000000}});
        rig.held_room = room;
        std::vector<arrival> late;
        for (arrival a : rig.regular(2, stop, back))
            late.push_back({back, a.id});
        rig.run(rig.regular(1, kT0, end) + rig.regular(2, kT0, stop) + late + rig.regular(2, back, end));
        // Its share of the 300 ms (4 of 7 of the output), or the room.
        EXPECT_NEAR(rig.taken_back(), std::min(room, ClockRig::packets(300) * 4 / 7), ClockRig::packets(10));
        EXPECT_LE(rig.taken_back(), room);
    }
}

// ---- an input's own rate ----

// A constant-rate multiplex as a sender sends it: a PCR every 20 ms on PID
// 0x100 (a packet of its own), exact for its position, other packets
// between; `at` gives packet n's time (s) and what happens to it.
struct mux_event {
    bool lost = false;     // the packet never comes
    int64_t pcr_shift = 0; // ticks added to its PCR (a step of the clock)
    bool flagged = false;  // its PCR carries the discontinuity indicator
    int pcr_pid = 0x100;   // the PID its PCRs are on
};
struct rate_run {
    double bps = 0;               // what its PCRs gave at the end
    std::vector<double> given;    // each rate given, as news came
    std::vector<double> given_at; // and when (s of the stream)
};

rate_run measure(double seconds, const std::function<double(size_t)> &at, const std::function<mux_event(double)> &ev)
{
    mcf::input_rate r;
    rate_run out;
    uint8_t b[188] = {};
    double next_pcr = 0;
    unsigned in_dgram = 0;
    for (size_t n = 0;; ++n) {
        const double t = at(n);
        if (t > seconds)
            break;
        const mux_event e = ev(t);
        std::memset(b, 0xFF, sizeof b);
        b[0] = 0x47;
        int pid = 0x101;
        if (t >= next_pcr) {
            next_pcr += 0.02;
            pid = e.pcr_pid;
            b[3] = 0x20;
            b[4] = 183;
            b[5] = uint8_t(0x10 | (e.flagged ? 0x80 : 0));
            tsphPcrSet(b + 6, uint64_t(900000000 + t * 27e6 + double(e.pcr_shift)));
        } else {
            b[3] = 0x10;
        }
        b[1] = uint8_t(pid >> 8);
        b[2] = uint8_t(pid);
        if (e.lost)
            continue;
        r.packet(b, unsigned(pid), unsigned(in_dgram));
        if (++in_dgram == 7) {
            r.datagram_done(7);
            in_dgram = 0;
            if (r.take_news()) {
                out.given.push_back(r.bps());
                out.given_at.push_back(t);
            }
        }
    }
    out.bps = r.measured_bps();
    return out;
}

std::function<double(size_t)> at_rate(double bps, double change_s = 1e9, double after = 0)
{
    return [=](size_t n) {
        const double before = change_s * bps / 1504;
        return double(n) <= before ? double(n) * 1504 / bps : change_s + (double(n) - before) * 1504 / after;
    };
}

// A steady rate is given once, exact, within a quarter of a second and
// some PCRs; what disturbs one interval (a loop's seam, lost packets, a
// splice flagged by its sender) is no new rate. A rate that changes while
// the input streams is given anew some 300 ms later.
TEST(InputRate, ItsPcrsGiveTheRateItHoldsForMoreThanAMoment)
{
    const struct {
        const char *what;
        std::function<double(size_t)> at;
        std::function<mux_event(double)> ev;
        std::vector<double> given;
    } cases[] = {
        {"steady", at_rate(4e6), [](double) { return mux_event{}; }, {4e6}},
        {"a seam of 361 us",
         at_rate(4e6),
         [](double t) {
             return mux_event{false, t > 1.0 ? 9747 : 0};
         },
         {4e6}},
        {"60 ms of packets lost", at_rate(4e6), [](double t) { return mux_event{t > 1.0 && t < 1.06}; }, {4e6}},
        {"spliced, flagged",
         at_rate(4e6),
         [](double t) {
             return mux_event{false, t > 1.0 ? -27000000 : 0, t > 1.0 && t < 1.02};
         },
         {4e6}},
        {"doubled at 1 s", at_rate(4e6, 1.0, 8e6), [](double) { return mux_event{}; }, {4e6, 8e6}},
        {"halved at 1 s", at_rate(8e6, 1.0, 4e6), [](double) { return mux_event{}; }, {8e6, 4e6}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const rate_run run = measure(2.0, c.at, c.ev);
        ASSERT_EQ(run.given.size(), c.given.size());
        for (size_t k = 0; k < run.given.size(); ++k)
            EXPECT_NEAR(run.given[k], c.given[k], 1e-6 * c.given[k]) << k;
        EXPECT_LE(run.given_at[0], 0.4);
        if (run.given.size() > 1) {
            EXPECT_GT(run.given_at[1], 1.0);
            EXPECT_LE(run.given_at[1], 1.4);
        }
    }
}

// The PCR PID followed stops carrying PCRs (its program left the
// multiplex): a second of the input later, another PID's PCRs give the
// rate, which changed meanwhile.
TEST(InputRate, AnotherPcrPidIsFollowedOnceTheFirstFallsQuiet)
{
    const rate_run run = measure(3.0, at_rate(4e6, 1.0, 6e6), [](double t) {
        mux_event e;
        e.pcr_pid = t < 1.0 ? 0x100 : 0x102;
        return e;
    });
    ASSERT_EQ(run.given.size(), 2u);
    EXPECT_NEAR(run.given[1], 6e6, 6);
    EXPECT_LE(run.given_at[1], 2.5);
}

// The configured rate is a hint: the one the PCRs give decides where it
// is more than 0.05 % away.
TEST(InputRate, TheConfiguredRateHoldsOnlyWithinAHair)
{
    const struct {
        int configured;
        double measured;
        int in_use;
    } cases[] = {{4000000, 0, 4000000},         {4000000, 4001000, 4000000}, {4000000, 3999000, 4000000},
                 {4000000, 4003000, 4003000},   {3800000, 4000000, 4000000}, {4200000, 4000000, 4000000},
                 {4000000, 8000000.4, 8000000}, {8000000, 4000000, 4000000}};
    for (const auto &c : cases)
        EXPECT_EQ(mcf::input_rate_in_use(c.configured, c.measured), c.in_use)
            << c.configured << " measured " << c.measured;
}

} // namespace
