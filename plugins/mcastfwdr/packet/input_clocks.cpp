// The program clocks of one input (see input_clocks.h).
#include "packet/input_clocks.h"

#include <cmath>

namespace mcf {

namespace {
// Each clock taken numbers its epochs from the next multiple of this.
constexpr uint32_t kEpochsALife = 1u << 20;
// A distance this far from where its line goes (ticks) is taken anew: one
// of the two clocks stepped unseen.
constexpr double kDistanceStepTicks = 2'700'000.0;
// While a clock's distances lie within kExactTicks of a line, it takes
// that line. Off it, it is pulled towards the median of the last kMedianOf
// distances by kPullTicks a PCR at most (well within the 500 ns a PCR may
// be off its place, so that its PCRs keep their rate) and by kPullShare of
// the time line's ticks since the last (so that its clock keeps its
// source's frequency within a quarter of a ppm, however far its distances
// scatter: a variable-rate input places the PCRs of one program against
// another's only as far as its rate between two PCRs is even, some
// hundreds of microseconds where it is sparse), at the slope the line had
// where that held for kFitTicks of the time line (or surely for less).
constexpr unsigned kMedianOf = 9;
constexpr double kPullTicks = 2.0;
constexpr double kPullShare = 0.25e-6;
// How fast a followed line's slope moves to the frequencies' (per second
// of the time line): as fast as a clock learns its own.
constexpr double kSlopeSlew = 4e-6;
// Two sources' clocks are never further apart than this.
constexpr double kSlopeApart = 1000e-6;
// A slope fitted over less than kFitTicks stays where it is this sure.
constexpr double kFitWithin = 2e-6;
constexpr double kFitTicks = 27e6;
constexpr double kExactTicks = 20.0;
// The span of the input over which a new distance takes its first slope
// (packets): any, each clock's rate there being its PCR interval's.
constexpr double kSlopeSpanPackets = 64;
} // namespace

void input_clocks::reset()
{
    for (unsigned k = 0; k < kClocks; ++k)
        if (used_ >> k & 1)
            clocks_[k].reset();
    used_ = 0;
    first_ = -1;
    line_shift_ = 0;
    ++generation_;
    slot_of_.fill(0);
    for (distance &d : dist_)
        d = distance{};
    break_ = open_ = hold{};
}

bool input_clocks::heard_since(uint64_t pos) const
{
    for (unsigned k = 0; k < kClocks; ++k)
        if ((used_ >> k & 1) && clocks_[k].last_pcr_pos() < pos)
            return false;
    return true;
}

void input_clocks::note_break(uint64_t pos, int64_t rx_ns)
{
    // A break at a PCR every clock has heard already (the PCR that broke
    // its own PID's counter) is answered.
    if (break_.held() || used_ == 0 || heard_since(pos))
        return;
    break_ = {pos, rx_ns};
    ++generation_;
}

bool input_clocks::ticks_at(unsigned pid, uint32_t n, uint32_t line_number, int64_t t, double &ticks) const
{
    const input_clock *c = of_pcr_pid(pid);
    if (!c || first_ < 0)
        return false;
    const uint32_t line = epoch_of_line(line_number);
    const input_clock &timeline = clocks_[unsigned(first_)];
    if (c == &timeline)
        return c->ticks_at(n, t, ticks);
    const distance &d = dist_[slot_of_[pid & (kPids - 1)] - 1];
    double L = 0, f = 0;
    if (d.set && d.own == n && d.line == line && timeline.slope_of(line, f) && timeline.ticks_at(line, t, L)) {
        ticks = L + d.d + d.r * (L - d.at);
        return true;
    }
    double pos = 0;
    if (timeline.position_at(line, t, pos) && c->ticks_at_position(n, pos, ticks))
        return true;
    // One PCR of its own yet: at its distance from the time line there.
    const uint64_t at = c->last_pcr_pos();
    if (c->epoch_of(at) != n || !timeline.ticks_of(at, L) || !timeline.ticks_at(line, t, ticks))
        return false;
    ticks += c->last_pcr_ticks() - L;
    return true;
}

// The least squares line of the distances kept: its slope, where it lies
// at the newest, and how far they lie from it at most (ticks).
bool input_clocks::fit(const distance &d, double &r, double &at_L, double &spread)
{
    const unsigned n = std::min(d.n_seen, distance::kSeen);
    if (n < 3)
        return false;
    const double L0 = d.seen_L[(d.n_seen - 1) % distance::kSeen], d0 = d.seen_d[(d.n_seen - 1) % distance::kSeen];
    double mL = 0, md = 0;
    for (unsigned j = 0; j < n; ++j) {
        mL += d.seen_L[j] - L0;
        md += d.seen_d[j] - d0;
    }
    mL /= n;
    md /= n;
    double sLL = 0, sLd = 0;
    for (unsigned j = 0; j < n; ++j) {
        const double x = d.seen_L[j] - L0 - mL;
        sLL += x * x;
        sLd += x * (d.seen_d[j] - d0 - md);
    }
    if (sLL <= 0)
        return false;
    r = sLd / sLL;
    at_L = d0 + md - r * mL;
    spread = 0;
    for (unsigned j = 0; j < n; ++j)
        spread = std::max(spread, std::fabs(d.seen_d[j] - d0 - md - r * (d.seen_L[j] - L0 - mL)));
    return true;
}

void input_clocks::note_distance(unsigned k, uint64_t pos)
{
    distance &d = dist_[k];
    if (d.n_wait == distance::kWaiting) { // the time line silent: the oldest goes
        d.wait_head = (d.wait_head + 1) % distance::kWaiting;
        --d.n_wait;
    }
    d.wait_pos[(d.wait_head + d.n_wait++) % distance::kWaiting] = pos;
}

void input_clocks::measure_distances()
{
    const input_clock &timeline = clocks_[unsigned(first_)];
    const uint64_t upto = timeline.last_pcr_pos();
    for (unsigned k = 0; k < kClocks; ++k) {
        if (!(used_ >> k & 1) || int(k) == first_)
            continue;
        distance &d = dist_[k];
        const input_clock &c = clocks_[k];
        for (; d.n_wait > 0 && d.wait_pos[d.wait_head] <= upto; --d.n_wait) {
            const uint64_t pos = d.wait_pos[d.wait_head];
            d.wait_head = (d.wait_head + 1) % distance::kWaiting;
            const uint32_t own = c.epoch_of(pos), line = timeline.epoch_of(pos);
            double v = 0, L = 0, fo = 0, fl = 0;
            if (!own || !line || !c.ticks_of(pos, v) || !timeline.ticks_of(pos, L) || !c.slope_of(own, fo) ||
                !timeline.slope_of(line, fl)) {
                continue;
            }
            const double dist = v - L, ratio = fo / fl - 1;
            if (!d.set || d.own != own || d.line != line ||
                std::fabs(dist - (d.d + d.r * (L - d.at))) > kDistanceStepTicks) {
                d.set = d.exact = true;
                d.sure = 1;
                d.own = own;
                d.line = line;
                d.n_seen = 0;
                d.d = dist;
                d.at = d.from = L;
                d.r = ratio;
                // The slope the two clocks' PCRs give against the input's
                // packets where this one was: exact for sources that place
                // their PCRs exactly, where the frequencies learnt from
                // their arrival are not yet; none where it lies further
                // from the frequencies' than two sources' clocks are apart
                // (PCRs placed loosely against each other).
                const double p1 = double(pos), p0 = p1 - kSlopeSpanPackets;
                double o0 = 0, o1 = 0, l0 = 0, l1 = 0;
                if (c.ticks_at_position(own, p0, o0) && c.ticks_at_position(own, p1, o1) &&
                    timeline.ticks_at_position(line, p0, l0) && timeline.ticks_at_position(line, p1, l1) && l1 > l0 &&
                    std::fabs((o1 - o0) / (l1 - l0) - 1 - ratio) <= kSlopeApart)
                    d.r = (o1 - o0) / (l1 - l0) - 1;
            }
            const double since = L - d.at;
            d.d += d.r * since;
            d.at = L;
            d.seen_L[d.n_seen % distance::kSeen] = L;
            d.seen_d[d.n_seen % distance::kSeen] = dist;
            ++d.n_seen;
            if (d.exact && d.n_seen == 2) {
                // Two distances: the line through them, where the second
                // lies on the first's line as an exact source's does; else
                // its distances are followed from here, at the frequencies'
                // slope (its PCRs lie loosely: so did those of its first).
                const double dL = d.seen_L[1] - d.seen_L[0];
                if (dL > 0 && std::fabs(dist - d.d) <= kExactTicks) {
                    d.r = (d.seen_d[1] - d.seen_d[0]) / dL;
                    d.d = dist;
                    continue;
                }
                d.exact = d.fitted = false;
                d.r = ratio;
            }
            if (d.exact && d.n_seen >= 3) {
                // While its distances lie on a line (its source placed its
                // PCRs exactly), that line.
                double r = 0, at_L = 0, spread = 0;
                if (fit(d, r, at_L, spread) && spread <= kExactTicks) {
                    d.r = r;
                    d.d = at_L;
                    // How sure its slope is: the spread (and a tick of
                    // rounding) over the span, as a least squares line's.
                    const unsigned n = std::min(d.n_seen, distance::kSeen);
                    const double span = L - d.seen_L[(d.n_seen - n) % distance::kSeen];
                    d.sure = span > 0 ? (spread + 1) * std::sqrt(12.0 / n) / span : 1;
                    continue;
                }
                // Off it: from here on followed. A slope fitted over a
                // second, or sure to kFitWithin over less, stays: the
                // distances, which no delivery moves, say it better than the
                // frequencies each clock learns from its arrivals (some ppm
                // apart at a variable rate); else the frequencies'.
                d.exact = false;
                d.fitted = L - d.from >= kFitTicks || d.sure <= kFitWithin;
            }
            if (d.exact)
                continue;
            if (!d.fitted) {
                // The frequencies' as learnt, reached at kSlopeSlew.
                const double room = kSlopeSlew * std::max(since, 0.0) / (kTicksPerNs * 1e9);
                d.r += std::clamp(ratio - d.r, -room, room);
            }
            // Pulled towards the median of its newest distances, by a few
            // ticks at most and a quarter of a ppm of its time.
            double off[kMedianOf];
            const unsigned n = std::min(d.n_seen, kMedianOf);
            for (unsigned j = 0; j < n; ++j) {
                const unsigned i = (d.n_seen - 1 - j) % distance::kSeen;
                off[j] = d.seen_d[i] - (d.d + d.r * (d.seen_L[i] - d.at));
            }
            std::nth_element(off, off + n / 2, off + n);
            const double pull = std::min(kPullTicks, kPullShare * std::max(since, 0.0));
            d.d += std::clamp(off[n / 2], -pull, pull);
        }
    }
}

void input_clocks::let_go(unsigned k, int64_t rx)
{
    // The clock that takes the time line over, and what the outputs read
    // of its program where they stamp now (a delay back), and of the time
    // line's newest epoch.
    // The clock that takes the time line over (the one heard longest: the
    // surest of its source's frequency), what the outputs read of its
    // program where they stamp now (a delay back) and how fast it runs.
    int next = -1;
    double reading = 0, before = 0;
    const int64_t t = rx - kClockDelayNs, span = 100'000'000;
    const uint32_t line = line_newest();
    if (first_ == int(k))
        for (unsigned j = 0; j < kClocks; ++j)
            if (j != k && (used_ >> j & 1) && (next < 0 || born_[j] < born_[unsigned(next)]))
                next = int(j);
    const unsigned n = next >= 0 ? pid_of_[unsigned(next)] : 0;
    const uint32_t own = next >= 0 ? clocks_[unsigned(next)].epoch() : 0;
    const bool read =
        next >= 0 && ticks_at(n, own, line, t, reading) && ticks_at(n, own, line, t - span, before) && reading > before;
    slot_of_[pid_of_[k]] = 0;
    clocks_[k].reset();
    dist_[k] = distance{};
    used_ &= ~(1u << k);
    ++generation_;
    if (first_ == int(k)) {
        first_ = next;
        line_shift_ = 0;
        open_ = hold{};
        if (next >= 0) {
            input_clock &c = clocks_[unsigned(next)];
            c.set_line(true);
            // It goes on where the time line stood: a time line taken over
            // is no new time base.
            if (read && line != 0 && c.epoch() != 0) {
                c.move_line(t, reading, (reading - before) / double(span));
                line_shift_ = line - c.epoch();
            }
        }
        for (distance &d : dist_) // measured from another line
            d = distance{};
    }
}

void input_clocks::pcr(const uint8_t *b, unsigned pid, uint64_t pos, int64_t rx, unsigned after)
{
    if (const uint8_t s = slot_of_[pid]) {
        input_clock &c = clocks_[s - 1];
        const uint64_t before = c.last_pcr_pos();
        const uint32_t epoch = c.epoch();
        c.pcr(b, pos, rx, after);
        if (int(s - 1) == first_) {
            measure_distances();
            // The time line places the packets past its newest PCR: the
            // new clock's go.
            double ticks = 0;
            if (open_.held() && c.ticks_of(pos + 1, ticks))
                end_hold(open_);
        } else {
            note_distance(s - 1, pos);
        }
        if (!break_.held())
            return;
        // A clock that stepped unannounced past a counter break of the
        // input changed its time base there.
        if (c.epoch() != epoch && c.peek_news() == input_clock::news::step && before < break_.pos)
            c.start_epoch_at(break_.pos);
        // Every clock heard since the break: it is let go.
        if (heard_since(break_.pos))
            end_hold(break_);
        return;
    }
    unsigned k = 0;
    while (k < kClocks && (used_ >> k & 1))
        ++k;
    if (k == kClocks)
        return; // no room: its PCRs pass unchanged
    // Where the input's first clock places this packet: the new clock
    // starts on the same time line.
    int64_t anchor = INT64_MIN;
    double t = 0;
    if (first_ >= 0 && clocks_[unsigned(first_)].place_ns(pos, t))
        anchor = int64_t(t);
    input_clock &c = clocks_[k];
    c.reset();
    dist_[k] = distance{};
    born_[k] = ++births_;
    epochs_ += kEpochsALife;
    c.set_epoch_base(epochs_);
    pid_of_[k] = uint16_t(pid);
    slot_of_[pid] = uint8_t(k + 1);
    used_ |= 1u << k;
    double ticks = 0;
    if (first_ < 0) {
        first_ = int(k);
    } else if (!open_.held() && !clocks_[unsigned(first_)].ticks_of(pos, ticks)) {
        open_ = {pos, rx}; // the time line cannot place it yet
    }
    c.set_line(first_ == int(k));
    ++generation_;
    c.pcr(b, pos, rx, after, anchor);
    if (first_ != int(k))
        note_distance(k, pos);
}

input_clocks::told input_clocks::take_news()
{
    told t{input_clock::news::none, 0};
    for (unsigned k = 0; k < kClocks; ++k)
        if (used_ >> k & 1)
            if (const input_clock::news n = clocks_[k].take_news(); n > t.what)
                t = {n, pid_of_[k]};
    return t;
}

} // namespace mcf
