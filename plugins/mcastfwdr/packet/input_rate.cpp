// An input's own rate (see input_rate.h).
#include "packet/input_rate.h"

#include <algorithm>
#include <cmath>

namespace mcf {

namespace {

constexpr uint64_t kPcrModulus = 2576980377600ull; // 2^33 x 300
constexpr double kTicksPerSecond = 27e6;
constexpr double kBitsPerPacket = 188 * 8;
// PCRs further apart than 100 ms (ISO/IEC 13818-1 2.7.2) are no interval,
// nor more packets than 100 ms of the fastest input (a gigabit link) carry
// (a count that went back: the input's counters started again).
constexpr uint64_t kMaxIntervalTicks = 2700000, kMaxIntervalPkts = 1000000000 / 10 / 1504;
// An interval is on a run's rate within two PCRs' allowed error (500 ns
// each, 2.4.2.2) or 0.01 %, whichever is more: a 5 % wrong rate is 500
// times that, a lost datagram at 4 Mbit/s in 20 ms a few percent.
constexpr double kAgreeTicks = 27, kAgreeShare = 1e-4;
// More than a moment: four intervals and a quarter of a second of the
// input's clock. A rate that changed while the input streams is taken up
// within some 300 ms (PCRs 20 ms apart) to 400 ms (100 ms apart).
constexpr unsigned kSettleIntervals = 4;
constexpr double kSettleTicks = 0.25 * kTicksPerSecond;

double rate_of(double pkts, double ticks) { return pkts * kBitsPerPacket * kTicksPerSecond / ticks; }

constexpr double kHintShare = 5e-4;

} // namespace

int input_rate_in_use(int configured, double measured)
{
    if (!(measured > 0) || std::fabs(measured - configured) <= kHintShare * configured)
        return configured;
    return int(std::lround(std::min(measured, 2147483647.0)));
}

bool input_rate::agrees(const run &r, double pkts, double ticks)
{
    const double want = pkts * r.ticks / r.pkts;
    return std::fabs(ticks - want) <= std::max(kAgreeTicks, ticks * kAgreeShare);
}

bool input_rate::settled(const run &r) { return r.intervals >= kSettleIntervals && r.ticks >= kSettleTicks; }

void input_rate::pcr(const uint8_t *b, int pid, uint64_t here)
{
    const uint64_t v = (uint64_t(b[6]) << 25 | uint64_t(b[7]) << 17 | uint64_t(b[8]) << 9 | uint64_t(b[9]) << 1 |
                        uint64_t(b[10]) >> 7) *
                           300 +
                       ((uint64_t(b[10]) & 1) << 8 | b[11]);
    const bool discontinuous = b[5] & 0x80;
    pid_ = pid;
    pcr_at_ = here;
    const uint64_t n = here - at_;
    const uint64_t ticks = (v + kPcrModulus - last_) % kPcrModulus;
    const bool counted = have_ && !discontinuous;
    have_ = true;
    last_ = v;
    at_ = here;
    if (counted && n > 0 && n < kMaxIntervalPkts && ticks > 0 && ticks < kMaxIntervalTicks)
        interval(n, double(ticks), here);
}

void input_rate::interval(uint64_t n, double ticks, uint64_t here)
{
    const double pkts = double(n);
    auto add = [&](run &r) {
        r.pkts += pkts;
        r.ticks += ticks;
        ++r.intervals;
    };
    const bool was_settled = settled(run_);
    if (run_.intervals == 0) {
        run_ = {pkts, ticks, 1, here - n};
    } else if (agrees(run_, pkts, ticks)) {
        add(run_);
        cand_ = {};
    } else if (cand_.intervals > 0 && agrees(cand_, pkts, ticks)) {
        add(cand_);
        if (settled(cand_)) {
            run_ = cand_;
            cand_ = {};
            bps_ = 0; // a new rate: given below
        }
    } else {
        cand_ = {pkts, ticks, 1, here - n};
    }
    if (!settled(run_))
        return;
    const double now = rate_of(run_.pkts, run_.ticks);
    measured_.store(int32_t(std::lround(std::min(now, 2147483647.0))), std::memory_order_relaxed);
    if (was_settled && bps_ > 0)
        return;
    bps_ = now;
    since_ = run_.from;
    news_ = true;
    // A second of the input without a PCR on the followed PID: let it go.
    stale_pkts_ = std::max(kStaleMinPkts, uint64_t(now / kBitsPerPacket));
}

} // namespace mcf
