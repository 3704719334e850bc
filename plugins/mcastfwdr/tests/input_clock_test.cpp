// An input's program clock against the card's: when each packet is due,
// how its frequency is followed, what starts an epoch and what does not.
#include "packet/input_clock.h"
#include "packet/input_clocks.h"
#include "packet/pcr_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <functional>
#include <random>
#include <vector>

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kSec = 1000000000;

// A source of one PCR PID at `bps` (PCRs every 20 ms, seven packets a
// datagram) whose clock runs `ppm` fast, sending from card time `start`:
// each datagram arrives when its last packet leaves, `late` later.
class source {
public:
    source(double bps, double ppm = 0, int64_t start = 1000 * kMs) : bps_(bps), ppm_(ppm), start_(start) {}

    // The next datagram into the clock (or an input's clocks), `late` or
    // held until `held`; its arrival time.
    template <class C> int64_t datagram(C &c, int64_t late = 0, bool flag = false, int64_t held = 0)
    {
        flag_ = flag_ || flag;
        const int64_t rx = std::max(held, start_ + int64_t(seconds_at(pos_ + 6) * 1e9 / (1 + ppm_ * 1e-6)) + late);
        for (unsigned i = 0; i < 7; ++i) {
            std::array<uint8_t, 188> p{};
            p[0] = 0x47;
            p[1] = uint8_t(pid_ >> 8);
            p[2] = uint8_t(pid_);
            p[3] = 0x10;
            const uint64_t n = pos_ + i;
            if ((n - anchor_pos_) % every() == 0 && pcrs_) {
                p[3] = 0x30;
                p[4] = 7;
                p[5] = uint8_t(0x10 | (flag_ ? 0x80 : 0));
                tsphPcrSet(&p[6], (base_ + uint64_t(std::llround(seconds_at(n) * 27e6)) + jump_) % mcf::kPcrModulus);
                flag_ = false;
            }
            feed(c, p.data(), n, rx, 6 - i);
        }
        pos_ += 7;
        done(c, rx);
        return rx;
    }
    // Sends for `ms` of the source's time (held until `held`).
    template <class C> int64_t run(C &c, double ms, int64_t held = 0)
    {
        int64_t rx = 0;
        const double until = double(pos_) + ms / 1000 * bps_ / 1504;
        while (double(pos_) < until)
            rx = datagram(c, 0, false, held);
        return rx;
    }
    uint64_t pos() const { return pos_; }
    // Its PCRs move on by `ticks` from here (a splice without the flag).
    void jump(int64_t ticks) { jump_ += uint64_t(ticks + int64_t(mcf::kPcrModulus)); }
    void set_base(uint64_t b) { base_ = b; }
    // It pauses for `ns` of card time and goes on where it stopped (a
    // player paused, a sender restarted on the same clock).
    void pause(int64_t ns) { start_ += ns; }
    // Its clock runs `ppm` fast from here on.
    void set_ppm(double ppm)
    {
        const double ns = seconds_at(pos_ + 6) * 1e9;
        start_ += int64_t(ns / (1 + ppm_ * 1e-6) - ns / (1 + ppm * 1e-6));
        ppm_ = ppm;
    }
    // Its multiplex at `bps` from here on, its clock going on.
    void set_bps(double bps)
    {
        anchor_s_ = seconds_at(pos_);
        anchor_pos_ = pos_;
        bps_ = bps;
    }
    // Its PCRs on another PID from here, or none.
    void pcr_pid(int pid) { pid_ = pid; }
    void pcrs(bool on) { pcrs_ = on; }
    // The arrival of packet `pos` on time (the datagram's last packet).
    int64_t arrival_of(uint64_t pos) const
    {
        return start_ + int64_t(seconds_at(pos / 7 * 7 + 6) * 1e9 / (1 + ppm_ * 1e-6));
    }

private:
    // Where packet n leaves on its clock (s).
    double seconds_at(uint64_t n) const { return anchor_s_ + (double(n) - double(anchor_pos_)) * 1504 / bps_; }
    void feed(mcf::input_clock &c, const uint8_t *p, uint64_t n, int64_t rx, unsigned after)
    {
        if (p[3] & 0x20)
            c.pcr(p, n, rx, after);
    }
    void feed(mcf::input_clocks &c, const uint8_t *p, uint64_t n, int64_t rx, unsigned after)
    {
        c.packet(p, unsigned(pid_), n, rx, after);
    }
    void done(mcf::input_clock &, int64_t) {}
    void done(mcf::input_clocks &c, int64_t rx) { c.datagram_done(pos_, rx); }
    uint64_t every() const { return uint64_t(0.020 * bps_ / 1504); }
    double bps_, ppm_;
    int64_t start_;
    uint64_t pos_ = 0, base_ = 900000000, jump_ = 0;
    uint64_t anchor_pos_ = 0;
    double anchor_s_ = 0;
    int pid_ = 0x100;
    bool pcrs_ = true, flag_ = false;
};

// A packet's due time is its place on the source's clock a delay on: for a
// source on the card's clock and a network without delay, when it left
// plus the delay (the same for every packet; the first PCR's datagram, its
// packets after it not yet timed, may set it up to a datagram later).
TEST(InputClock, APacketIsDueTheDelayAfterItsPlaceOnItsSourcesClock)
{
    mcf::input_clock c;
    source s(4000000);
    EXPECT_EQ(c.due_ns(0, 5 * kMs), 5 * kMs + mcf::kClockDelayNs); // before any PCR: by arrival
    s.run(c, 500);
    EXPECT_EQ(c.epoch(), 1u);
    const double pkt_ns = 1504e9 / 4000000;
    double first = -1;
    for (uint64_t pos : {uint64_t(100), uint64_t(1000), uint64_t(1234), s.pos() - 3}) {
        const double want = 1000 * kMs + double(pos) * pkt_ns + mcf::kClockDelayNs;
        const double late = double(c.due_ns(pos, s.arrival_of(pos))) - want;
        if (first < 0)
            first = late;
        EXPECT_NEAR(late, first, 2.0) << pos;
        EXPECT_GE(late, -2.0);
        EXPECT_LE(late, 7 * pkt_ns);
    }
    EXPECT_EQ(c.take_news(), mcf::input_clock::news::none);
}

// The clock follows a source's frequency slowly, whatever it is within an
// oscillator's error; its PCRs stay in their epoch. Once it has, it keeps
// it: the phase its learning left is no reason to run off it (a source
// 300 ppm off ran 1 ppm off for ten minutes and more to take it back).
TEST(InputClock, FollowsASourcesFrequencyAtMostFourPpmASecond)
{
    for (double ppm : {300.0, -300.0, -60.0}) {
        SCOPED_TRACE(ppm);
        mcf::input_clock c;
        source s(4000000, ppm);
        s.run(c, 5000);
        const double after5 = c.offset_ppb() / 1000.0;
        EXPECT_GT(std::fabs(after5), 8.0);
        EXPECT_LE(std::fabs(after5), 4.0 * 5 + 0.5); // never faster than its slew
        s.run(c, 115000);
        for (int half_minute = 0; half_minute < 20; ++half_minute) {
            EXPECT_NEAR(c.offset_ppb() / 1000.0, ppm, 0.5) << 120 + 30 * half_minute << " s";
            s.run(c, 30000);
        }
        EXPECT_EQ(c.epoch(), 1u);
        EXPECT_EQ(c.take_news(), mcf::input_clock::news::none);
    }
}

// Once it has reached a source's frequency it moves no faster than a
// source's clock may drift (75 mHz a second at 27 MHz), whatever the
// source then does (here its clock moves 5 ppm at once); a new time base
// is learnt at the pace of a new source again.
TEST(InputClock, OnceLearntItsFrequencyMovesNoFasterThanASourcesMay)
{
    mcf::input_clock c;
    source s(4000000, 30);
    s.run(c, 60000);
    ASSERT_NEAR(c.offset_ppb() / 1000.0, 30, 1);
    s.set_ppm(35);
    const double most_ppb_a_second = 0.075 / 27e6 * 1e9 + 1; // and the figure's rounding
    double worst = 0;
    for (int second = 0; second < 240; ++second) {
        const int32_t before = c.offset_ppb();
        s.run(c, 1000);
        worst = std::max(worst, std::fabs(double(c.offset_ppb() - before)));
    }
    EXPECT_LE(worst, most_ppb_a_second);
    EXPECT_GT(c.offset_ppb() / 1000.0, 30.1); // on its way
    EXPECT_EQ(c.epoch(), 1u);
    s.set_ppm(60);
    s.jump(27000000);
    s.datagram(c, 0, true);
    s.run(c, 60000);
    EXPECT_EQ(c.take_news(), mcf::input_clock::news::announced);
    EXPECT_NEAR(c.offset_ppb() / 1000.0, 60, 1);
}

// What starts a new epoch: a PCR flagged discontinuous (announced), one
// that steps forward beyond a late delivery's reach or back, or one far
// into the past (a clock break). A delivery late by a second and then
// caught up is none.
TEST(InputClock, EpochsStartWhereTheSourcesClockBreaksNotWhereItsDeliveryIsLate)
{
    using news = mcf::input_clock::news;
    struct step_case {
        const char *what;
        int64_t jump_ticks;
        bool flag;
        news want;
    } cases[] = {
        {"flagged", 0, true, news::announced},
        {"forward 100 ms", 2700000, false, news::step},
        {"back 30 ms", -810000, false, news::step},
        {"back 3 s", -81000000, false, news::step},
    };
    for (const step_case &k : cases) {
        SCOPED_TRACE(k.what);
        mcf::input_clock c;
        source s(4000000);
        s.run(c, 3000);
        s.jump(k.jump_ticks);
        s.datagram(c, 0, k.flag);
        s.run(c, 100);
        EXPECT_EQ(c.epoch(), 2u);
        EXPECT_EQ(c.take_news(), k.want);
    }
    // Held up for up to two seconds, then all at once and on in time:
    // late, not a break, nor a sender off its PCRs; its backlog is due
    // where its clock places it (what is left of it that late is too late
    // to go out), not by its arrival.
    for (const double hold_ms : {300.0, 1000.0, 2000.0}) {
        SCOPED_TRACE(hold_ms);
        mcf::input_clock c;
        source s(4000000);
        const int64_t at = s.run(c, 3000);
        const uint64_t first = s.pos();
        const int64_t until = at + int64_t(hold_ms) * kMs;
        s.run(c, hold_ms, until);
        EXPECT_LT(c.due_ns(first, until), until + mcf::kClockDelayNs - int64_t(hold_ms * 0.9) * kMs);
        s.run(c, 3000);
        EXPECT_EQ(c.epoch(), 1u);
        EXPECT_EQ(c.take_news(), news::none);
    }
}

// A source that paused for longer than a delivery may be late (its next
// PCR as late as the one before, not catching up): what comes after goes
// by its arrival, not seconds in the past (where every packet would be
// dropped as too late), and its clock starts an epoch at its first PCR.
TEST(InputClock, ASourceThatPausedGoesByItsArrivalAndStartsAnEpoch)
{
    mcf::input_clock c;
    source s(4000000);
    s.run(c, 2000);
    s.pause(3000 * kMs);
    const uint64_t first = s.pos();
    const int64_t rx = s.datagram(c);
    EXPECT_EQ(c.due_ns(first, rx), rx + mcf::kClockDelayNs);
    s.run(c, 100);
    EXPECT_NEAR(double(c.due_ns(first, rx)), double(rx + mcf::kClockDelayNs), 2e6);
    EXPECT_EQ(c.epoch(), 2u);
    EXPECT_EQ(c.take_news(), mcf::input_clock::news::step);
}

// A sender faster than its PCRs (5 %, three and fourteen times) keeps its
// clock: never timed by arrival, its frequency not taken from its
// arrivals; what it sends ahead waits, never more than the room for early
// packets, and where it runs further ahead the clock cuts: a new epoch at
// the PCR that came too early, on its arrival, what came before it the
// surplus.
TEST(InputClock, ASenderFasterThanItsPcrsKeepsItsClockAndIsCutWhereItRunsAhead)
{
    for (const double times : {1.05, 3.0, 14.0}) {
        SCOPED_TRACE(times);
        mcf::input_clock c;
        source s(1500000, (times - 1) * 1e6);
        uint64_t cuts = 0, last_cut = 0, from = 0;
        int64_t rx = 0;
        std::deque<std::pair<uint64_t, int64_t>> recent; // each datagram's last packet, received at
        size_t judged = 0;
        for (int k = 0; k < 20000 && s.pos() < uint64_t(30 * 1500000 / 1504); ++k) {
            rx = s.datagram(c);
            const mcf::input_clock::news n = c.take_news();
            ASSERT_NE(n, mcf::input_clock::news::arrival);
            if (n == mcf::input_clock::news::cut) {
                ++cuts;
                EXPECT_GT(c.cut_pos(), last_cut);
                last_cut = c.cut_pos();
                // What waits of the epoch before to go after the cut is
                // surplus; what was due before it is not, however late an
                // output takes it (5 ms either side: where in its datagram
                // the cut's PCR left).
                for (auto [pos, at] : recent) {
                    if (pos < from || pos >= c.cut_pos())
                        continue;
                    const int64_t due = c.due_ns(pos, at);
                    if (due < rx - 5 * kMs) {
                        EXPECT_FALSE(c.surplus(pos)) << "due " << (rx - due) / kMs << " ms before the cut";
                        ++judged;
                    } else if (due > rx + mcf::kClockDelayNs + 5 * kMs) {
                        EXPECT_TRUE(c.surplus(pos));
                    }
                }
            }
            from = c.epoch_from();
            recent.push_back({s.pos() - 1, rx});
            while (rx - recent.front().second > 500 * kMs)
                recent.pop_front();
            const int64_t due = c.due_ns(s.pos() - 1, rx);
            EXPECT_LE(due - rx, mcf::kMaxAheadNs);
            EXPECT_GE(due - rx, mcf::kClockDelayNs - 5 * kMs);
        }
        // Cut about as often as the room fills: 250 ms ahead, and what it
        // runs ahead in a tenth of a second more.
        const double sent_s = double(s.pos()) * 1504 / 1500000, ahead_s = sent_s * (1 - 1 / times);
        EXPECT_LE(double(cuts), ahead_s / 0.25 * 1.3 + 1);
        EXPECT_GE(double(cuts), ahead_s / (0.25 + 0.1 * (times - 1)) * 0.7 - 1);
        EXPECT_NEAR(c.offset_ppb() / 1000.0, 0, 50);
        EXPECT_EQ(c.cut_pos(), c.epoch_from());
        EXPECT_GT(judged, 0u);
    }
}

// A sender that keeps stepping ahead of its PCRs (sparse PCRs, three
// steps within a second) is cut at the third: what came before it is
// surplus.
TEST(InputClock, ThreeStepsAheadWithinASecondAreACut)
{
    mcf::input_clock c;
    source s(4000000);
    s.run(c, 3000);
    for (int k = 0; k < 3; ++k) {
        s.jump(8100000); // 300 ms ahead
        s.run(c, 20);
        if (k < 2) {
            ASSERT_EQ(c.take_news(), mcf::input_clock::news::step);
        }
    }
    ASSERT_EQ(c.take_news(), mcf::input_clock::news::cut);
    EXPECT_GT(c.cut_pos(), s.pos() - 60);
    EXPECT_EQ(c.cut_pos(), c.epoch_from());
}

// What the clock learnt lasts: a new epoch (a splice, flagged) starts on
// the source's frequency as learnt, not on the card's; a delivery late in
// short spells, each on time again before a second is out, is never late
// for good however often; and a delivery that moved 20 ms later for good
// is brought back toward where the epoch's envelope stood, slowly (its
// room taken back), never pushed further away.
TEST(InputClock, WhatItLearntLastsAcrossEpochsLateSpellsAndAMovedDelivery)
{
    {
        SCOPED_TRACE("a splice keeps the frequency");
        mcf::input_clock c;
        source s(4000000, 30);
        s.run(c, 60000);
        ASSERT_NEAR(c.offset_ppb() / 1000.0, 30, 2);
        s.jump(27000000);
        s.datagram(c, 0, true);
        s.run(c, 50);
        ASSERT_EQ(c.take_news(), mcf::input_clock::news::announced);
        EXPECT_NEAR(c.offset_ppb() / 1000.0, 30, 2);
    }
    {
        SCOPED_TRACE("late spells");
        mcf::input_clock c;
        source s(4000000);
        s.run(c, 3000);
        for (int k = 0; k < 6; ++k) {
            for (int64_t until = s.arrival_of(s.pos()) + 600 * kMs; s.arrival_of(s.pos()) < until;)
                s.datagram(c, 300 * kMs);
            s.run(c, 500);
        }
        EXPECT_EQ(c.epoch(), 1u);
        EXPECT_EQ(c.take_news(), mcf::input_clock::news::none);
    }
    {
        SCOPED_TRACE("a delivery moved later");
        mcf::input_clock c;
        source s(4000000);
        s.run(c, 40000); // its frequency learnt
        // How long the last packet, come 20 ms late, waits for its due time (ms).
        auto room = [&] {
            const uint64_t pos = s.pos() - 1;
            return double(c.due_ns(pos, s.arrival_of(pos) + 20 * kMs) - (s.arrival_of(pos) + 20 * kMs)) / 1e6;
        };
        int64_t rx = 0;
        const double before = room() + 20; // as the datagrams came before
        for (int64_t until = s.arrival_of(s.pos()) + 30 * kSec; rx < until;)
            rx = s.datagram(c, 20 * kMs);
        const double moved = room();
        EXPECT_NEAR(moved, before - 20, 2.0); // the delay took it up
        for (int64_t until = rx + 600 * kSec; rx < until;)
            rx = s.datagram(c, 20 * kMs);
        ASSERT_GT(s.pos(), 630u * 4000000 / 1504); // ten minutes and more
        EXPECT_GT(room(), moved + 0.3);
        EXPECT_NEAR(c.offset_ppb() / 1000.0, 0, 1.0);
        EXPECT_EQ(c.epoch(), 1u);
    }
}

// An exact source whose delivery changes, through a network that delays
// each datagram by up to 1 ms: its latency window steps (while the clock
// learns, once it learnt), slides, or the multiplex's rate changes; or, as
// an SRT receiver of a long latency delivers in the first seconds of a
// session, its delivery scatters by 4 to 6 ms and slides 3 to 5 ms earlier
// over 2 to 4 s (SRT at 1,000 ms latency pulled the clock 12 to 22 ppm off
// so, and held it there for minutes). Its clock moves only with the
// source: from 30 s after the start and after each change it is within 1
// ppm of exact; the delay takes the changes up.
TEST(InputClock, AnExactSourcesClockStaysExactWhateverItsDeliveryDoes)
{
    struct delivery_case {
        const char *what;
        double network_ms; // the most a datagram is delayed, at random
        // How much later than its place a datagram comes at second t of
        // the run (ms), before the network's delay.
        std::function<double(double)> late_ms;
        std::vector<double> changes;                       // where the delivery changes (s)
        std::vector<std::pair<double, double>> rates = {}; // the multiplex's rate from second t on
    } cases[] = {
        {"later by 3 ms while it learns", 1, [](double t) { return t >= 8 ? 3.0 : 0.0; }, {8}},
        {"later by 3 ms once learnt", 1, [](double t) { return t >= 50 ? 3.0 : 0.0; }, {50}},
        {"earlier by 3 ms once learnt", 1, [](double t) { return t >= 50 ? 0.0 : 3.0; }, {50}},
        {"later by 2 ms over 10 s", 1, [](double t) { return std::clamp(t - 50, 0.0, 10.0) * 0.2; }, {60}},
        {"its rate 4, 6, then 3 Mbit/s", 1, [](double) { return 0.0; }, {40, 100}, {{40, 6e6}, {100, 3e6}}},
        {"SRT's first seconds: 3 ms earlier over 5 to 9 s",
         4,
         [](double t) { return 3 - 3 * std::clamp((t - 5) / 4, 0.0, 1.0); },
         {9}},
        {"SRT's first seconds: 3 ms earlier over 3 to 5 s",
         4,
         [](double t) { return 3 - 3 * std::clamp((t - 3) / 2, 0.0, 1.0); },
         {5}},
        {"SRT's first seconds: 5 ms earlier over 6 to 9 s",
         6,
         [](double t) { return 5 - 5 * std::clamp((t - 6) / 3, 0.0, 1.0); },
         {9}},
    };
    for (const delivery_case &c : cases) {
        SCOPED_TRACE(c.what);
        mcf::input_clock clock;
        source s(4000000);
        std::mt19937 gen(11);
        std::uniform_real_distribution<double> network(0, c.network_ms);
        size_t rate = 0;
        int64_t rx = 0;
        double worst = 0, worst_at = 0;
        for (double t = 0; t < 160;) {
            if (rate < c.rates.size() && t >= c.rates[rate].first)
                s.set_bps(c.rates[rate++].second);
            rx = s.datagram(clock, int64_t((c.late_ms(t) + network(gen)) * 1e6), false, rx);
            t = double(rx - 1000 * kMs) / 1e9;
            const bool settled = t >= 30 && std::all_of(c.changes.begin(), c.changes.end(),
                                                        [t](double at) { return t < at || t >= at + 30; });
            if (settled && std::abs(clock.offset_ppb()) > worst) {
                worst = std::abs(clock.offset_ppb());
                worst_at = t;
            }
        }
        RecordProperty(std::string(c.what) + ": most off (ppm)", std::to_string(worst / 1000));
        EXPECT_LE(worst / 1000, 1.0) << "at " << worst_at << " s";
        EXPECT_EQ(clock.epoch(), 1u);
    }
}

// A sender slower than its PCRs, whose deliveries fall late for good again
// and again, is timed by its arrival within 30 s; and a due time between
// two PCRs (the span the last one came from answering) is held to the
// delay and the room for an early sender ahead of its arrival.
TEST(InputClock, ASlowSenderIsTimedByArrivalAndNoDueTimeRunsFarAhead)
{
    {
        mcf::input_clock c;
        source s(4000000, -30000); // 3 % slow
        s.run(c, 30000);
        EXPECT_EQ(c.take_news(), mcf::input_clock::news::arrival);
    }
    mcf::input_clock c;
    source s(4000000);
    s.run(c, 3000);
    const uint64_t pos = s.pos() - 30; // between the last two PCRs
    const int64_t rx = s.arrival_of(pos);
    c.due_ns(pos - 1, rx); // the span answers from here on
    const int64_t early = rx - 2 * kSec;
    EXPECT_EQ(c.due_ns(pos, early), early + mcf::kMaxAheadNs);
}

// The PCR's wrap is no step.
TEST(InputClock, TheWrapIsNoStep)
{
    mcf::input_clock c;
    source s(4000000);
    s.set_base(mcf::kPcrModulus - 27000000); // wraps after a second
    s.run(c, 3000);
    EXPECT_EQ(c.epoch(), 1u);
    EXPECT_EQ(c.take_news(), mcf::input_clock::news::none);
    double ticks = 0;
    ASSERT_TRUE(c.ticks_of(s.pos() - 10, ticks));
    EXPECT_GT(ticks, double(mcf::kPcrModulus)); // unwrapped
}

// Each PCR PID of an input gets a clock of its own, the first heard the
// input's time line; a PID quiet for a second of the input lets its clock
// go, and the next clock takes the time line over where it stood: the same
// time line to the outputs, its program read there as before, the input's
// packets due where they were. A clock made anew numbers its epochs on
// from every one before.
TEST(InputClocks, EachPcrPidHasItsOwnClockAndTheFirstHeardTimesTheInput)
{
    mcf::input_clocks c;
    source s(4000000);
    s.run(c, 500);
    const mcf::input_clock *first = c.of_pcr_pid(0x100);
    ASSERT_NE(first, nullptr);
    const uint32_t line = c.line_epoch(s.pos() - 1);
    EXPECT_EQ(line, first->epoch());
    s.pcr_pid(0x101);
    s.run(c, 500);
    const mcf::input_clock *second = c.of_pcr_pid(0x101);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(c.line_epoch(s.pos() - 1), line); // still the first's
    EXPECT_NE(second->epoch(), line);
    // Both read the same source (on the card's clock here) alike at a time
    // of the line, the second through the first's places of the input's
    // packets.
    double a = 0, b = 0;
    const int64_t t = s.arrival_of(s.pos() - 200) - 5 * kMs;
    ASSERT_TRUE(c.ticks_at(0x100, first->epoch(), line, t, a));
    ASSERT_TRUE(c.ticks_at(0x101, second->epoch(), line, t, b));
    EXPECT_NEAR(a, b, 27 * 5); // within 5 us
    const uint32_t second_epoch = second->epoch();
    s.run(c, 900);
    const int64_t later = s.arrival_of(s.pos()) + 150 * kMs;
    const uint64_t pos = s.pos() - 3;
    const int64_t due = c.due_ns(pos, s.arrival_of(pos));
    ASSERT_TRUE(c.ticks_at(0x101, second_epoch, line, later, b));
    s.run(c, 200);
    EXPECT_EQ(c.of_pcr_pid(0x100), nullptr);
    EXPECT_EQ(c.line_epoch(s.pos() - 1), line);
    EXPECT_EQ(c.line_newest(), line);
    double taken = 0;
    ASSERT_TRUE(c.ticks_at(0x101, second_epoch, line, later, taken));
    EXPECT_NEAR(taken, b, 2.0);
    EXPECT_NEAR(double(c.due_ns(pos, s.arrival_of(pos))), double(due), 100.0);
    EXPECT_EQ(c.take_news().what, mcf::input_clock::news::none);
    // 0x100 again: a clock of its own anew, an epoch never seen before.
    s.pcr_pid(0x100);
    s.run(c, 100);
    ASSERT_NE(c.of_pcr_pid(0x100), nullptr);
    EXPECT_GT(c.of_pcr_pid(0x100)->epoch(), second_epoch);
}

// Two programs of one input on clocks 60 ppm apart (a multiplexer that
// passes its encoders' clocks through), PCRs 20 ms apart each, each exact
// for when its packet leaves, the second's (from packet 2000, 0.75 s, on)
// amid the first's: at its middle, or `late(k)` of the interval after it
// for the second's k-th (the bytes before and after it spaced evenly, each
// side at its own rate, as a multiplex without a fixed rate sends them),
// `per` packets a datagram.
class two_programs {
public:
    static constexpr double kBps = 4000000, kPpm = 60, kTick = 1504 / kBps * 27e6; // ticks a packet
    static constexpr uint64_t kEvery = 53, kBaseA = 900000000, kBaseB = 5400000000;

    explicit two_programs(double (*late)(unsigned) = nullptr, unsigned per = 7) : late_(late), per_(per) {}
    // Each clock at a time of the multiplex (in packets at its mean rate).
    static double a_at(double n) { return double(kBaseA) + n * kTick; }
    static double b_at(double n) { return double(kBaseB) + n * kTick * (1 + kPpm * 1e-6); }
    void send(double seconds)
    {
        for (const uint64_t end = pos_ + uint64_t(seconds * kBps / 1504); pos_ < end; pos_ += per_) {
            rx_ = 1000 * kMs + int64_t(at(pos_ + per_ - 1) * 1504 / kBps * 1e9);
            for (unsigned i = 0; i < per_; ++i) {
                const uint64_t n = pos_ + i;
                std::array<uint8_t, 188> p{};
                p[0] = 0x47, p[3] = 0x10;
                int pid = 0x100;
                if (n % kEvery == 0 || (n > 2000 && n % kEvery == kEvery / 2)) {
                    pid = n % kEvery == 0 ? 0x100 : 0x101;
                    p[3] = 0x30, p[4] = 7, p[5] = 0x10;
                    tsphPcrSet(&p[6], uint64_t(std::llround(pid == 0x100 ? a_at(at(n)) : b_at(at(n)))));
                }
                p[1] = uint8_t(pid >> 8), p[2] = uint8_t(pid);
                c_.packet(p.data(), unsigned(pid), n, rx_, per_ - 1 - i);
            }
            c_.datagram_done(pos_ + per_, rx_);
        }
    }
    // The multiplex's time (in packets) where an output stamps a PCR due
    // now (at its due time less the delay), by the line's clock, and the
    // second's clock there: false before the second's first PCR.
    bool read(double &n, double &b) const
    {
        const mcf::input_clock *first = c_.of_pcr_pid(0x100), *second = c_.of_pcr_pid(0x101);
        if (!first || !second)
            return false;
        const uint32_t line = c_.line_epoch(pos_ - 1);
        const int64_t t = rx_ - mcf::kClockDelayNs;
        double a = 0;
        if (!c_.ticks_at(0x100, first->epoch(), line, t, a) || !c_.ticks_at(0x101, second->epoch(), line, t, b))
            return false;
        n = (a - double(kBaseA)) / kTick;
        return n >= 2000 + kEvery;
    }
    uint64_t pos() const { return pos_; }

private:
    // When packet n leaves (in packets at the mean rate).
    double at(uint64_t n) const
    {
        const uint64_t i = n / kEvery, j = n % kEvery, mid = kEvery / 2, first = 2000 / kEvery + 1;
        const double half = double(mid) / double(kEvery),
                     m = half + (late_ && i >= first ? late_(unsigned(i - first)) : 0);
        const double share =
            j <= mid ? double(j) / double(mid) * m : m + double(j - mid) / double(kEvery - mid) * (1 - m);
        return (double(i) + share) * double(kEvery);
    }
    mcf::input_clocks c_;
    double (*late_)(unsigned);
    unsigned per_;
    uint64_t pos_ = 0;
    int64_t rx_ = 0;
};

// The second's PCRs exact: its clock reads its source's from its first
// PCR on, within a few ticks at every time of the line, as it joins and as
// its distance is learnt.
TEST(InputClocks, ASecondClockReadsItsSourceFromItsFirstPcr)
{
    two_programs s;
    s.send(0.7); // the first alone
    unsigned judged = 0;
    for (int step = 0; step < 200; ++step) {
        s.send(0.005);
        double n = 0, b = 0;
        if (!s.read(n, b))
            continue;
        ++judged;
        EXPECT_NEAR(b, two_programs::b_at(n), 3.0) << "at packet " << s.pos();
    }
    EXPECT_GT(judged, 150u);
}

// The input's first datagram carries the first PCRs of two programs: the
// second's is read at its place on the time line, which the first's PCR
// alone cannot give (no rate yet). So nothing from the first PCR on is
// due, however long the card takes to send it, before the time line's
// next PCR can come; once it came, the second's PCR is due on its place
// and reads its own value there.
TEST(InputClocks, TheInputsFirstPacketsWaitUntilItsTimeLineCanPlaceThem)
{
    constexpr double kBps = 4000000, kPkt = 1504 / kBps * 1e9; // ns a packet
    constexpr uint64_t kEvery = 53, kBaseA = 900000000, kBaseB = 5400000000;
    constexpr int64_t kStart = 1000 * kMs;
    mcf::input_clocks c;
    uint64_t pos = 0;
    auto datagram = [&] {
        const int64_t rx = kStart + int64_t(double(pos + 7) * kPkt);
        for (unsigned i = 0; i < 7; ++i, ++pos) {
            std::array<uint8_t, 188> p{};
            p[0] = 0x47, p[3] = 0x10;
            int pid = 0x200;
            if (pos % kEvery == 0 || pos % kEvery == 3) {
                pid = pos % kEvery == 0 ? 0x100 : 0x101;
                p[3] = 0x30, p[4] = 7, p[5] = 0x10;
                tsphPcrSet(&p[6],
                           (pid == 0x100 ? kBaseA : kBaseB) + uint64_t(std::llround(double(pos) * kPkt * 0.027)));
            }
            p[1] = uint8_t(pid >> 8), p[2] = uint8_t(pid);
            c.packet(p.data(), unsigned(pid), pos, rx, 6 - i);
        }
        c.datagram_done(pos, rx);
        return rx;
    };
    const int64_t rx = datagram();
    // A PCR is never more than 100 ms from the last.
    EXPECT_GT(c.due_ns(3, rx), rx + 100 * kMs + mcf::kClockDelayNs);
    EXPECT_GT(c.due_ns(6, rx), rx + 100 * kMs + mcf::kClockDelayNs);
    while (pos <= kEvery)
        datagram();
    const int64_t due = c.due_ns(3, rx); // on the line its first PCR's arrival set
    EXPECT_LT(due, rx + mcf::kClockDelayNs + int64_t(7 * kPkt));
    const mcf::input_clock *second = c.of_pcr_pid(0x101);
    ASSERT_NE(second, nullptr);
    double b = 0;
    ASSERT_TRUE(c.ticks_at(0x101, second->epoch_of(3), c.line_epoch(3), due - mcf::kClockDelayNs, b));
    EXPECT_NEAR(b, double(kBaseB) + 3 * kPkt * 0.027, 3.0);
}

// The multiplex's rate uneven within its intervals, so that the second's
// PCRs lie off the places the first's give them: its second PCR 0.8 ms
// late, then in runs of five on its place and twenty 0.7 ms early. Its
// clock moves no more than its frequency's error (as its arrivals teach
// it) from one reading to the next (no slope from two distances that lie
// apart, nor from its first PCRs against the packets), and once learnt
// keeps its source's frequency within half a ppm, however its distances
// scatter. In datagrams of seven and of one packet (where its arrival is
// when it left: seven, corrected at the fastest rate of its first
// intervals, teach its frequency more slowly than a minute).
TEST(InputClocks, ASecondClockKeepsItsSourcesFrequencyThoughItsPcrsScatter)
{
    for (const unsigned per : {7u, 1u}) {
        SCOPED_TRACE(std::to_string(per) + " a datagram");
        two_programs s([](unsigned k) { return k == 1 ? 0.04 : k % 25 < 5 ? 0.0 : -0.035; }, per);
        s.send(0.7);
        std::vector<std::pair<double, double>> off; // the line's packet, the second's clock off its source's
        for (int step = 0; step < 12000; ++step) {  // a minute
            s.send(0.005);
            double n = 0, b = 0;
            if (s.read(n, b))
                off.push_back({n, b - two_programs::b_at(n)});
        }
        ASSERT_GT(off.size(), 11000u);
        double jump = 0;
        for (size_t i = 1; i < off.size(); ++i)
            jump = std::max(jump, std::fabs(off[i].second - off[i - 1].second));
        EXPECT_LE(jump, 10.0); // 60 ppm of 5 ms: 8 ticks
        const auto &from = off[off.size() * 2 / 3], &to = off.back();
        if (per == 1) {
            EXPECT_NEAR((to.second - from.second) / ((to.first - from.first) * two_programs::kTick) * 1e6, 0, 0.5);
        }
    }
}

// The second's PCRs off their places by up to 2 us at random (a
// multiplexer that places them loosely): its clock, followed once they lie
// off a line, is pulled towards them, never away: where it reads its source
// some us off (what learning the frequencies left), it comes nearer over a
// minute, at up to a quarter of a ppm.
TEST(InputClocks, ASecondClockIsPulledTowardsWhereItsPcrsLie)
{
    two_programs s([](unsigned k) { return (double((k * 2654435761u) % 1000) / 999 - 0.5) * 0.0002; });
    s.send(20);
    auto off = [&s] {
        double n = 0, b = 0;
        EXPECT_TRUE(s.read(n, b));
        return b - two_programs::b_at(n);
    };
    const double from = off();
    s.send(40);
    const double to = off();
    RecordProperty("read off its source (ticks) at 20 s, 60 s", std::to_string(from) + ", " + std::to_string(to));
    EXPECT_LE(std::fabs(to), std::max(std::fabs(from) - 100, 60.0));
}

// The second's PCRs on their places for its first three, then in runs of
// twenty 0.7 ms early and five on their places: its slope, sure of no line
// (three PCRs), goes to the frequencies' as learnt at a few ppm a second,
// never at once: its frequency over each 100 ms moves no more than that
// from the last.
TEST(InputClocks, ASecondClocksSlopeMovesNeverSteps)
{
    two_programs s([](unsigned k) { return k < 3 || k % 25 >= 20 ? 0.0 : -0.035; });
    s.send(0.7);
    double last = 0, worst = 0;
    std::vector<std::pair<double, double>> window; // the line's packet, the second's clock
    for (int step = 0; step < 2000; ++step) {      // ten seconds
        s.send(0.005);
        double n = 0, b = 0;
        if (!s.read(n, b))
            continue;
        window.push_back({n, b});
        if (window.size() < 20)
            continue;
        const double ppm = ((window.back().second - window.front().second) /
                                ((window.back().first - window.front().first) * two_programs::kTick) -
                            1) *
                           1e6;
        if (last != 0)
            worst = std::max(worst, std::fabs(ppm - last));
        last = ppm;
        window.clear();
    }
    EXPECT_GT(last, 0);
    EXPECT_LE(worst, 2.0);
}

// A new time base without the discontinuity indicator (an encoder failed
// over to another) breaks the input's counters before its first PCR: from
// the break on its packets wait for the PCRs, and the clock that stepped
// starts its new epoch at the break. A break its next PCR goes on from (a
// packet lost) leaves the clock as it was; without PCRs the wait ends.
TEST(InputClocks, ACounterBreakWaitsForThePcrsThatSayWhetherTheTimeBaseChanged)
{
    enum class then { splice, goes_on, no_pcr };
    for (const then what : {then::splice, then::goes_on, then::no_pcr}) {
        SCOPED_TRACE(int(what));
        mcf::input_clocks c;
        source s(4000000);
        s.run(c, 3000);
        while (s.pos() % 53 < 10) // some packets past a PCR
            s.datagram(c);
        const uint32_t before = c.line_epoch(s.pos() - 1);
        const uint64_t at = s.pos();
        const int64_t rx = s.arrival_of(at);
        if (what == then::splice)
            s.jump(-81000000); // 3 s back
        if (what == then::no_pcr)
            s.pcrs(false);
        c.note_break(at, rx);
        s.datagram(c);
        EXPECT_GE(c.due_ns(at, rx), rx + mcf::input_clocks::kBreakHoldNs + mcf::kClockDelayNs);
        s.run(c, what == then::no_pcr ? 150 : 40);
        const int64_t due = c.due_ns(at, rx);
        EXPECT_LT(due, rx + mcf::kClockDelayNs + 5 * kMs);
        EXPECT_GT(due, rx + mcf::kClockDelayNs - 20 * kMs);
        if (what == then::splice) {
            EXPECT_NE(c.line_epoch(at), before);
            EXPECT_EQ(c.line_epoch(at), c.line_epoch(s.pos() - 1));
            EXPECT_EQ(c.line_epoch(at - 1), before);
            EXPECT_EQ(c.take_news().what, mcf::input_clock::news::step);
        } else {
            EXPECT_EQ(c.line_epoch(s.pos() - 1), before);
            EXPECT_EQ(c.take_news().what, mcf::input_clock::news::none);
        }
    }
}

} // namespace
