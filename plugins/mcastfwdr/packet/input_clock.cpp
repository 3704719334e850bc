// An input's program clock (see input_clock.h).
#include "packet/input_clock.h"

#include <algorithm>
#include <cmath>

namespace mcf {

namespace {

constexpr double kHalfModulus = kPcrModulus / 2.0;
// The envelope is kept in bins of card time: the least delayed PCR of each.
constexpr int64_t kBinNs = 100'000'000;
// The envelope now: its least delayed PCR over the last second.
constexpr int64_t kEnvelopeNs = 1'000'000'000;
// The envelope the epoch keeps to: where it stood two seconds in (the first
// PCR may have come late itself).
constexpr int64_t kReferenceNs = 2'000'000'000;
// The frequency is estimated once the bins span a second.
constexpr int64_t kEstimateNs = 1'000'000'000;
constexpr size_t kEstimateBins = 8;
// Blocks of ten bins (a second) keep the least delayed PCRs of two minutes:
// the estimate takes them once they span 20 s (its error falls with the
// span: some 0.3 ppm over two minutes of a network late by up to 2 ms).
constexpr size_t kBinsABlock = 10, kEstimateBlocks = 20;
// The estimate says a sender is no clock (or is one again) from ten blocks
// on.
constexpr size_t kJudgeBlocks = 10;
// The two halves' lines this far apart where they meet: the delivery
// stepped between them (SRT's receiver moves its delivery by some ms once
// it has measured the link for a few seconds).
constexpr double kDeliveryStepNs = 1e6;
// Late for good twice within this: a sender slower than its PCRs.
constexpr int64_t kLateAgainNs = 30'000'000'000;
// How fast the line's slope may move: 4 ppm a second keeps every PCR an
// output stamps within some 0.3 us of the constant-rate line of the second
// around it (a quarter of 4e-6 x 1 s squared over 12), and follows a real
// oscillator's drift (ppb a second) at once.
constexpr double kSlewPerNs = 4e-6 / 1e9;
// Once the slope has reached the source's frequency as the blocks give it
// (20 s and more of the least delayed PCRs), both sure to kLearntWithin,
// it moves no faster than a source's clock may drift (ISO/IEC 13818-1
// 2.4.2.1: 75 mHz a second at 27 MHz): a receiver locked to the PCRs an
// output stamps sees its source's clock, not the card's learning, and a
// delivery that changes moves it no faster either. A new time base is
// learnt afresh.
constexpr double kLearntSlewPerNs = 0.075 / 27e6 / 1e9;
constexpr double kLearntWithin = 0.1e-6;
// What the envelope moved while the slope learnt (some 11 ms for a source
// 300 ppm off) is room the delay took up, not an error of the clock: the
// envelope keeps to where it stands once learnt, where that is this close
// to its reference, and is brought back while it learns only beyond it (a
// source far beyond an oscillator's error).
constexpr double kLearntRefNs = 20e6;
// The envelope, once 10 ms from its reference, is brought back over ten
// minutes, the share this takes of the frequency bounded at 1 ppm: the
// delay it stands for is room, not time the programs see (the frequency's
// error left, some 0.5 ppm, adds up to 10 ms in hours).
constexpr double kPhaseFarNs = 10e6;
constexpr double kPhaseNs = 600e9;
constexpr double kPhaseShareMax = 1e-6;
// Beyond any oscillator's error: a sender that runs faster or slower than
// its own PCRs, whose frequency is never followed.
constexpr double kClockShareMax = 2000e-6;
// A PCR earlier than every delivery of the last second by this much is a
// step of the clock forward. A late delivery is no step, however late: a
// sender held up catches up (a pause that does not is late for good).
constexpr double kStepEarlyNs = 50e6;
// Until the epoch's reference is set its first PCR, maybe late itself, is
// all the envelope knows: a PCR earlier than it by less than this is that.
constexpr double kStartEarlyNs = 200e6;
// Early by this much, the sender runs ahead of its clock beyond the room the
// outputs have for early packets: the clock cuts. Late by it for a second,
// the delivery is late for good: the clock starts a new epoch there.
constexpr double kDriftNs = 250e6;
constexpr int64_t kLateForGoodNs = 1'000'000'000;
// Steps this close together (three in a second) are no steps: a sender that
// keeps running ahead of its PCRs (sparse PCRs, each early by more than a
// step): the clock cuts.
constexpr int kStepsInARow = 3;
constexpr int64_t kStepsWithinNs = 1'000'000'000;
static_assert(kMaxAheadNs == kClockDelayNs + int64_t(kDriftNs));

uint64_t pcr_field(const uint8_t *b)
{
    return (uint64_t(b[6]) << 25 | uint64_t(b[7]) << 17 | uint64_t(b[8]) << 9 | uint64_t(b[9]) << 1 |
            uint64_t(b[10]) >> 7) *
               300 +
           ((uint64_t(b[10]) & 1) << 8 | b[11]);
}

} // namespace

void input_clock::reset()
{
    last_pcr_pos_ = 0;
    stale_pkts_ = 4096;
    have_ = false;
    last_raw_ = 0;
    last_ticks_ = 0;
    for (epoch_rec &e : epochs_)
        e = epoch_rec{};
    epoch_n_ = 0;
    n_points_ = 0;
    n_bins_ = n_blocks_ = 0;
    learnt_ = false;
    bin_have_ = false;
    ref_set_ = false;
    late_since_ = 0;
    steps_ = 0;
    late_epochs_at_ = 0;
    cut_pos_ = 0;
    far_late_ = backlog_ = false;
    estimate_ = 0;
    tpp_ = fast_tpp_ = 0;
    n_tpps_ = 0;
    ++version_;
    ++line_version_;
    news_ = news::none;
    offset_ppb_.store(0, std::memory_order_relaxed);
}

const input_clock::epoch_rec *input_clock::find_epoch(uint32_t n) const
{
    if (n == 0 || n > epoch_n_ || epoch_n_ - n >= kEpochs)
        return nullptr;
    return &epochs_[(n - 1) % kEpochs];
}

const input_clock::epoch_rec *input_clock::epoch_at(uint64_t pos) const
{
    for (uint32_t k = 0; k < kEpochs && k < epoch_n_; ++k) {
        const epoch_rec &e = epochs_[(epoch_n_ - 1 - k) % kEpochs];
        if (pos >= e.from)
            return &e;
    }
    return nullptr;
}

uint32_t input_clock::epoch_of(uint64_t pos) const
{
    const epoch_rec *e = epoch_at(pos);
    return e ? epoch_base_ + e->n : 0;
}

bool input_clock::ticks_at(uint32_t n, int64_t t, double &ticks) const
{
    const epoch_rec *e = n > epoch_base_ ? find_epoch(n - epoch_base_) : nullptr;
    if (!e)
        return false;
    ticks = e->a + e->f * double(t - e->t_a);
    return true;
}

bool input_clock::slope_of(uint32_t n, double &f) const
{
    const epoch_rec *e = n > epoch_base_ ? find_epoch(n - epoch_base_) : nullptr;
    if (!e || e->arrival)
        return false;
    f = e->f;
    return true;
}

double input_clock::arrival_offset(const epoch_rec &e, double ticks, int64_t rx) const
{
    return double(rx - e.t_a) - (ticks - e.a) / e.f;
}

double input_clock::envelope(const epoch_rec &e, int64_t now, int64_t span) const
{
    double env = 0;
    bool any = false;
    for (size_t k = 0; k < n_bins_ && k < kBins; ++k) {
        const bin_rec &b = bins_[(n_bins_ - 1 - k) % kBins];
        if (now - b.rx > span)
            break;
        const double off = arrival_offset(e, b.ticks, b.rx);
        env = any ? std::min(env, off) : off;
        any = true;
    }
    if (bin_have_) {
        const double off = arrival_offset(e, bin_best_.ticks, bin_best_.rx);
        env = any ? std::min(env, off) : off;
    }
    return env;
}

// Where packet `pos` stands on its epoch's clock: between the PCRs around
// it, at the rate those two give; past the newest, at the last interval's.
bool input_clock::ticks_of(uint64_t pos, double &ticks) const
{
    const epoch_rec *e = epoch_at(pos);
    if (!e || n_points_ == 0)
        return false;
    // The newest point at or before pos, by count (points ascend by
    // position): from where the last search ended, as the packets asked
    // about move on with the queues' heads.
    const size_t oldest = n_points_ - std::min(n_points_, kPoints);
    size_t k = std::clamp(hint_, oldest, n_points_ - 1);
    auto at = [this](size_t i) -> const point & { return points_[i % kPoints]; };
    while (k + 1 < n_points_ && at(k + 1).pos <= pos)
        ++k;
    while (k > oldest && at(k).pos > pos)
        --k;
    hint_ = k;
    const point &p = at(k);
    if (p.pos <= pos && p.epoch != e->n && k + 1 < n_points_ && at(k + 1).epoch == e->n) {
        // Before the first PCR of an epoch begun at a counter break: back
        // from that PCR at the rate of its epoch's first interval, else of
        // the last one before it (the multiplex's rate goes on).
        const point &q = at(k + 1);
        double per = 0;
        if (k + 2 < n_points_ && at(k + 2).epoch == e->n && at(k + 2).pos > q.pos)
            per = (at(k + 2).ticks - q.ticks) / double(at(k + 2).pos - q.pos);
        else if (k > oldest && at(k - 1).epoch == p.epoch && at(k - 1).pos < p.pos)
            per = (p.ticks - at(k - 1).ticks) / double(p.pos - at(k - 1).pos);
        if (per <= 0)
            return false;
        ticks = q.ticks - double(q.pos - pos) * per;
        return true;
    }
    if (p.pos > pos || p.epoch != e->n)
        return false;
    if (k + 1 < n_points_ && at(k + 1).epoch == p.epoch) {
        const point &q = at(k + 1);
        ticks = p.ticks + double(pos - p.pos) * (q.ticks - p.ticks) / double(q.pos - p.pos);
        return true;
    }
    // Past the newest PCR of its epoch: the interval before it, where
    // there is one; past an epoch's first PCR, the last interval of the
    // epoch before (the multiplex's rate goes on across a splice).
    if (k > oldest && at(k - 1).pos < p.pos &&
        (at(k - 1).epoch == p.epoch ||
         (k - 1 > oldest && at(k - 2).epoch == at(k - 1).epoch && at(k - 2).pos < at(k - 1).pos))) {
        const point &q = at(k - 1), &r = q.epoch == p.epoch ? p : q, &o = q.epoch == p.epoch ? q : at(k - 2);
        ticks = p.ticks + double(pos - p.pos) * (r.ticks - o.ticks) / double(r.pos - o.pos);
        return true;
    }
    return false;
}

// A PCR of epoch n (public number) next to x, x a position or (by_ticks)
// a reading of its clock, and the epoch's ticks per packet there: of the
// two PCRs around x, the newest two where x lies past them, the oldest
// kept where before; where the epoch has one PCR yet, at the rate of the
// last interval before it (the multiplex's rate goes on across a break).
// From the newest back: the outputs ask about the last delay.
bool input_clock::interval_of(uint32_t n, double x, bool by_ticks, const point *&p, double &per) const
{
    const epoch_rec *e = n > epoch_base_ ? find_epoch(n - epoch_base_) : nullptr;
    if (!e || n_points_ < 2)
        return false;
    const size_t oldest = n_points_ - std::min(n_points_, kPoints);
    auto at = [this](size_t i) -> const point & { return points_[i % kPoints]; };
    auto key = [by_ticks](const point &v) { return by_ticks ? v.ticks : double(v.pos); };
    size_t k = n_points_ - 1;
    while (k > oldest && at(k).epoch != e->n)
        --k;
    if (k == oldest || at(k).epoch != e->n)
        return false;
    const point *q = &at(k);
    if (at(k - 1).epoch != e->n) {
        // Its first PCR alone: the interval before it.
        if (k - 1 == oldest || at(k - 2).epoch != at(k - 1).epoch || at(k - 1).pos <= at(k - 2).pos)
            return false;
        p = q;
        per = (at(k - 1).ticks - at(k - 2).ticks) / double(at(k - 1).pos - at(k - 2).pos);
        return per > 0;
    }
    while (k - 1 > oldest && at(k - 2).epoch == e->n && key(at(k - 1)) > x)
        --k;
    p = &at(k - 1);
    q = &at(k);
    if (!(q->pos > p->pos && q->ticks > p->ticks))
        return false;
    per = (q->ticks - p->ticks) / double(q->pos - p->pos);
    return true;
}

bool input_clock::position_at(uint32_t n, int64_t t, double &pos) const
{
    const epoch_rec *e = n > epoch_base_ ? find_epoch(n - epoch_base_) : nullptr;
    const point *p = nullptr;
    double per = 0;
    if (!e || e->arrival)
        return false;
    const double ticks = e->a + e->f * double(t - e->t_a);
    if (!interval_of(n, ticks, true, p, per))
        return false;
    pos = double(p->pos) + (ticks - p->ticks) / per;
    return true;
}

bool input_clock::ticks_at_position(uint32_t n, double pos, double &ticks) const
{
    const point *p = nullptr;
    double per = 0;
    if (!interval_of(n, pos, false, p, per))
        return false;
    ticks = p->ticks + (pos - double(p->pos)) * per;
    return true;
}

bool input_clock::place_ns(uint64_t pos, double &t) const
{
    const epoch_rec *e = epoch_at(pos);
    double ticks = 0;
    if (!e || e->arrival || !ticks_of(pos, ticks))
        return false;
    t = double(e->t_a) + (ticks - e->a) / e->f;
    return true;
}

bool input_clock::cut_off(uint64_t pos) const
{
    const epoch_rec *e = epoch_at(pos);
    const epoch_rec *next = e ? find_epoch(e->n + 1) : nullptr;
    double t = 0;
    return !next || !next->cut || !place_ns(pos, t) || t + double(kClockDelayNs) >= double(next->start);
}

int64_t input_clock::due_by_points(uint64_t pos, int64_t rx_ns) const
{
    const epoch_rec *e = epoch_at(pos);
    if (!e || e->arrival)
        return rx_ns + kClockDelayNs;
    // Timed by arrival now, what waits from before goes as it can from the
    // moment the clock turned: a sender ahead of its PCRs was early, not
    // late, nor held for room.
    if (const epoch_rec &last = epochs_[(epoch_n_ - 1) % kEpochs]; last.arrival)
        return std::max(rx_ns, last.t_a) + kClockDelayNs;
    double ticks = 0;
    double t = 0;
    if (ticks_of(pos, ticks)) {
        t = double(e->t_a) + (ticks - e->a) / e->f;
        // Between two PCRs: the span answers the packets after it in it.
        const point &p = points_[hint_ % kPoints];
        if (hint_ + 1 < n_points_) {
            const point &q = points_[(hint_ + 1) % kPoints];
            if (q.epoch == p.epoch && p.pos <= pos && pos < q.pos)
                span_ = {line_version_, p.pos, q.pos - p.pos, double(e->t_a) + (p.ticks - e->a) / e->f,
                         (q.ticks - p.ticks) / double(q.pos - p.pos) / e->f};
        }
    } else {
        // The epoch's first interval is still open: by the arrival times
        // since its one PCR.
        const point &p = points_[(n_points_ - 1) % kPoints];
        if (n_points_ == 0 || p.epoch != e->n)
            return rx_ns + kClockDelayNs;
        t = double(e->t_a) + (p.ticks - e->a) / e->f + double(rx_ns - p.rx);
    }
    const int64_t due = int64_t(t) + kClockDelayNs;
    // Come more than kFarLateNs after its place on the line from a source
    // that paused (or may have): it goes by its arrival.
    if (due < rx_ns - kFarLateNs && !backlog_)
        return rx_ns + kClockDelayNs;
    return std::min(due, rx_ns + kMaxAheadNs);
}

void input_clock::start_epoch(uint64_t pos, double ticks, int64_t rx, bool arrival, news why, double f, bool keep)
{
    const epoch_rec *before = find_epoch(epoch_n_);
    epoch_rec e;
    e.n = ++epoch_n_;
    e.from = pos;
    e.arrival = arrival;
    e.cut = why == news::cut;
    // The source's oscillator is the same after a splice; a sender timed by
    // arrival has the card's.
    e.f = f > 0 ? f : before && !before->arrival && !arrival ? before->f : kTicksPerNs;
    e.a = ticks;
    e.t_a = e.start = rx;
    epochs_[(e.n - 1) % kEpochs] = e;
    // The least delayed PCRs measure the source's clock still where its
    // PCRs went on (a delivery late for good, a sender timed by arrival).
    if (!keep) {
        n_bins_ = n_blocks_ = 0;
        learnt_ = false;
    }
    bin_have_ = false;
    ref_set_ = false;
    late_since_ = 0;
    estimate_ = 0;
    far_late_ = backlog_ = false;
    epoch_rx_ = rx;
    f_updated_ = rx;
    ++version_;
    ++line_version_;
    news_ = why;
    offset_ppb_.store(arrival ? 0 : int32_t(std::lround((e.f / kTicksPerNs - 1) * 1e9)), std::memory_order_relaxed);
}

void input_clock::start_epoch_at(uint64_t from)
{
    if (epoch_n_ == 0)
        return;
    epoch_rec &e = current();
    // Never back over a PCR of the epoch before.
    for (size_t k = n_points_; k-- > n_points_ - std::min(n_points_, kPoints);)
        if (const point &p = points_[k % kPoints]; p.epoch != e.n) {
            if (from <= p.pos)
                return;
            break;
        }
    if (from >= e.from)
        return;
    e.from = from;
    span_ = {};
    ++version_;
    ++line_version_;
}

void input_clock::move_line(int64_t t, double ticks, double f)
{
    if (epoch_n_ == 0 || current().arrival || !(f > 0))
        return;
    epoch_rec &e = current();
    const double by = ticks - (e.a + e.f * double(t - e.t_a)), ns = by / e.f;
    e.a = ticks;
    e.t_a = t;
    e.f = f;
    offset_ppb_.store(int32_t(std::lround((f / kTicksPerNs - 1) * 1e9)), std::memory_order_relaxed);
    // Every lateness kept against the line is that much more.
    ref_ += ns;
    bin_best_off_ += ns;
    block_best_off_ += ns;
    far_late_off_ += ns;
    span_ = {};
    ++version_;
    ++line_version_;
}

void input_clock::pcr(const uint8_t *b, uint64_t pos, int64_t rx, unsigned after, int64_t anchor)
{
    const uint64_t raw = pcr_field(b);
    const bool flagged = b[5] & 0x80;
    last_pcr_pos_ = pos;
    if (!have_) {
        have_ = true;
        last_raw_ = raw;
        last_ticks_ = double(raw);
        last_rx_ = rx;
        last_pos_ = pos;
        // Placed where another clock of the input places it, where that is
        // no later than its arrival and not long before (a first PCR come
        // late itself sits on the input's envelope so).
        const int64_t at = anchor != INT64_MIN && anchor <= rx && rx - anchor < int64_t(kDriftNs) ? anchor : rx;
        start_epoch(pos, last_ticks_, at, false, news::none);
        follow(last_ticks_, pos, rx);
        return;
    }
    const uint64_t d = (raw + kPcrModulus - last_raw_) % kPcrModulus;
    const double delta = double(d) > kHalfModulus ? double(d) - double(kPcrModulus) : double(d);
    const double ticks = last_ticks_ + delta;
    last_raw_ = raw;
    last_ticks_ = ticks;
    if (delta == 0 && pos - last_pos_ <= 1)
        return; // the same PCR sent twice
    // When it left, as far as the packets after it in its datagram tell:
    // at the fastest the input ran of late (a variable rate's bursts go at
    // its multiplex's peak; a constant one's every interval is the same).
    if (delta > 0 && pos > last_pos_ && !flagged) {
        tpp_ = delta / double(pos - last_pos_);
        tpps_[n_tpps_++ % kTpps] = tpp_;
        fast_tpp_ = tpp_;
        for (size_t k = 0; k < std::min(n_tpps_, kTpps); ++k)
            fast_tpp_ = std::min(fast_tpp_, tpps_[k]);
    }
    if (fast_tpp_ > 0 && after > 0)
        rx -= int64_t(double(after) * fast_tpp_ / kTicksPerNs);
    last_rx_ = rx;
    last_pos_ = pos;
    epoch_rec &e = current();
    const bool announced = flagged;
    bool step = announced || delta < 0;
    if (!step && !e.arrival) {
        const double off = arrival_offset(e, ticks, rx), env = envelope(e, rx, kEnvelopeNs);
        if (off < env - (ref_set_ ? kStepEarlyNs : kStartEarlyNs)) {
            // Earlier than any delivery of the last second: the clock
            // stepped forward, or the sender runs ahead of it (then the
            // steps keep coming).
            step = true;
            steps_ = rx - steps_at_ <= kStepsWithinNs ? steps_ + 1 : 1;
            steps_at_ = rx;
            if (steps_ >= kStepsInARow && line_) {
                steps_ = 0;
                cut_pos_ = pos;
                start_epoch(pos, ticks, rx, false, news::cut);
                follow(ticks, pos, rx);
                return;
            }
        } else if (far_late_) {
            // The PCR after one come far late: catching up (a quarter
            // faster than its clock at least), its sender was held up and
            // what comes that late is its backlog; as late, the source
            // paused, and its clock starts again at that PCR (the newest
            // kept), on its arrival.
            far_late_ = false;
            backlog_ = off < far_late_off_ - 0.25 * (ticks - far_late_ticks_) / e.f;
            if (!backlog_ && n_points_ > 0) {
                point &p = points_[(n_points_ - 1) % kPoints];
                start_epoch(p.pos, p.ticks, p.rx, false, news::step);
                p.epoch = epoch_n_;
                follow(ticks, pos, rx);
                return;
            }
        } else if (off > env + kFarLateNs) {
            far_late_ = true;
            backlog_ = false;
            far_late_off_ = off;
            far_late_ticks_ = ticks;
            ++version_;
            ++line_version_;
        }
    }
    if (step) {
        start_epoch(pos, ticks, rx, false, announced ? news::announced : news::step);
        follow(ticks, pos, rx);
        return;
    }
    follow(ticks, pos, rx);
}

// A PCR of the epoch: kept for the packets around it, and into the envelope.
void input_clock::follow(double ticks, uint64_t pos, int64_t rx)
{
    if (bin_have_ && rx - bin_start_ >= kBinNs) {
        const turn t = close_bin(rx);
        if (t == turn::arrival) {
            start_epoch(pos, ticks, rx, true, news::arrival, 0, true);
        } else if (t == turn::cut) {
            // From this PCR on at its arrival; what waits from before it
            // is the sender's surplus.
            cut_pos_ = pos;
            start_epoch(pos, ticks, rx, false, news::cut);
        } else if (t != turn::none)
            start_epoch(pos, ticks, rx, false, t == turn::epoch ? news::step : news::announced,
                        t == turn::recovered ? estimate_ : 0, true);
    }
    points_[n_points_ % kPoints] = {pos, ticks, rx, epoch_n_};
    ++n_points_;
    ++version_;
    const double off = arrival_offset(current(), ticks, rx);
    if (!bin_have_) {
        bin_have_ = true;
        bin_start_ = rx;
        bin_best_ = {rx, ticks};
        bin_best_off_ = off;
    } else if (off < bin_best_off_) {
        bin_best_ = {rx, ticks};
        bin_best_off_ = off;
    }
}

void input_clock::fit(const bin_rec *ring, size_t count, size_t size, size_t most)
{
    const size_t n = std::min({count, size, most});
    const bin_rec &first = ring[(count - n) % size], &last = ring[(count - 1) % size];
    if (n < kEstimateBins / 2 || last.rx - first.rx < kEstimateNs / 2)
        return;
    // Each point as how late it came against the card's nominal clock (ns)
    // by when it came. A point is never early: the line below them all
    // that keeps closest to them (its edge of their lower hull that spans
    // their mean time) is the source's clock, however late some came and
    // however the lateness changed (a sender going to bursts); a least
    // squares line would follow the lateness.
    double x[kBins > kBlocks ? kBins : kBlocks], z[kBins > kBlocks ? kBins : kBlocks];
    size_t hull[kBins > kBlocks ? kBins : kBlocks], h = 0;
    double mean = 0;
    for (size_t k = 0; k < n; ++k) {
        const bin_rec &b = ring[(count - n + k) % size];
        x[k] = double(b.rx - first.rx);
        z[k] = x[k] - (b.ticks - first.ticks) / kTicksPerNs;
        mean += x[k];
        // Points in order of time; the hull turns only up.
        while (h >= 2) {
            const size_t i = hull[h - 2], j = hull[h - 1];
            if ((x[j] - x[i]) * (z[k] - z[i]) - (z[j] - z[i]) * (x[k] - x[i]) > 0)
                break;
            --h;
        }
        hull[h++] = k;
    }
    mean /= double(n);
    if (h < 2)
        return;
    size_t edge = 0;
    while (edge + 2 < h && x[hull[edge + 1]] < mean)
        ++edge;
    const size_t i = hull[edge], j = hull[edge + 1];
    if (!(x[j] > x[i]))
        return;
    const double slope = (z[j] - z[i]) / (x[j] - x[i]);
    estimate_ = kTicksPerNs * (1 - slope);
    fit_on_ = ring[(count - n + i) % size];
    // How far it may be off: the points' scatter above it, over their span.
    double above = 0;
    for (size_t k = 0; k < n; ++k)
        above += z[k] - (z[i] + slope * (x[k] - x[i]));
    above /= double(n);
    const double span = x[n - 1] - x[0];
    spread_ = kTicksPerNs * above * std::sqrt(12.0 / double(n)) / span;
}

input_clock::turn input_clock::close_bin(int64_t now)
{
    bins_[n_bins_ % kBins] = bin_best_;
    ++n_bins_;
    bin_have_ = false;
    // A second of the input without a PCR on the followed PID lets it go.
    if (n_points_ >= 2) {
        const point &p = points_[(n_points_ - 1) % kPoints];
        const point &q = points_[(n_points_ - std::min(n_points_, kPoints)) % kPoints];
        if (p.rx > q.rx && p.pos > q.pos)
            stale_pkts_ = std::max<uint64_t>(4096, uint64_t(double(p.pos - q.pos) * 1e9 / double(p.rx - q.rx)));
    }
    epoch_rec &e = current();
    // Every ten bins, their least delayed PCR into the blocks, which keep
    // two minutes.
    const double off = arrival_offset(e, bins_[(n_bins_ - 1) % kBins].ticks, bins_[(n_bins_ - 1) % kBins].rx);
    if (n_bins_ % kBinsABlock == 1 || off < block_best_off_) {
        block_best_ = bins_[(n_bins_ - 1) % kBins];
        block_best_off_ = off;
    }
    if (n_bins_ % kBinsABlock == 0) {
        blocks_[n_blocks_ % kBlocks] = block_best_;
        ++n_blocks_;
    }
    // The source's frequency: the slope of the least delayed PCRs, of the
    // blocks once they span 20 s, else of the bins.
    // A delivery that moved (a network path, SRT's latency, a sender held
    // up and caught up) steps the least delayed PCRs up or down: across
    // the step the slope of their lower edge is no frequency. The halves
    // of the span agree on a frequency (within six standard errors of the
    // surer one: a step inflates those of the half it falls in) and their
    // lines meet (within kDeliveryStepNs), or the estimate is none until
    // the step has left the span; meanwhile the delay takes the step up.
    // Over the bins of the first seconds an estimate is no surer than its
    // halves agree, and each half is kept (bins_halves_) to say on its own
    // where the frequency is: a delivery that slides some ms for some
    // seconds (SRT's receiver, its latency long, in the first seconds of a
    // session), seen through a delivery that scatters by ms, gives each half
    // a slope of hundreds of ppm of its own, which their errors, reckoned
    // from the scatter of their bins alone, did not tell.
    estimate_ = spread_ = 0;
    bins_halves_ = {};
    const bool blocks = std::min(n_blocks_, kBlocks) >= kEstimateBlocks;
    const bin_rec *ring = blocks ? blocks_ : bins_;
    const size_t count = blocks ? n_blocks_ : n_bins_, size = blocks ? kBlocks : kBins;
    if (const size_t n = std::min(count, size); blocks || n >= kEstimateBins) {
        fit(ring, count - n / 2, size, n - n / 2);
        const double older = estimate_, older_spread = spread_;
        const bin_rec older_on = fit_on_;
        estimate_ = spread_ = 0;
        fit(ring, count, size, n / 2);
        const double newer = estimate_, newer_spread = spread_;
        estimate_ = spread_ = 0;
        const double within = 6 * std::min(older_spread, newer_spread) + 0.05e-6 * kTicksPerNs;
        // Where the halves meet, the ticks each line gives, apart in ns.
        const int64_t meet = ring[(count - n / 2) % size].rx;
        const double apart = (older_on.ticks + older * double(meet - older_on.rx) -
                              (fit_on_.ticks + newer * double(meet - fit_on_.rx))) /
                             kTicksPerNs;
        if (older > 0 && newer > 0 && std::fabs(older - newer) <= within && std::fabs(apart) <= kDeliveryStepNs) {
            // And the whole span with them (a step between the halves).
            fit(ring, count, size, n);
            if (std::fabs(estimate_ - (older + newer) / 2) > within) {
                estimate_ = spread_ = 0;
            } else if (!blocks) {
                spread_ = std::max(spread_, std::fabs(older - newer));
                bins_halves_ = {older, older_spread, newer, newer_spread};
            }
        }
    }
    // Whether the source's clock is surely within (beyond) an
    // oscillator's error: three standard errors of the estimate aside, and
    // only from the blocks (over a second or two, a delivery that turned
    // late, a sender going to bursts, looks like a clock far off).
    const bool long_enough = std::min(n_blocks_, kBlocks) >= kJudgeBlocks && estimate_ > 0;
    const double away = std::fabs(estimate_ / kTicksPerNs - 1), sure = 3 * spread_ / kTicksPerNs;
    if (e.arrival) // timed by arrival until its PCRs and its arrivals agree again
        return long_enough && estimate_ > 0 && away + sure < kClockShareMax / 2 ? turn::recovered : turn::none;
    // A sender surely slower than its PCRs is timed by its arrival; one
    // faster keeps its clock (it is cut where it runs ahead): either way
    // its arrivals say nothing of its clock's frequency.
    if (long_enough && estimate_ > 0 && away - sure > kClockShareMax) {
        if (estimate_ < kTicksPerNs)
            return turn::arrival;
        estimate_ = spread_ = 0;
    }
    const double env = envelope(e, now, kEnvelopeNs);
    if (!ref_set_ && now - epoch_rx_ >= kReferenceNs) {
        // Where the least delayed PCRs sit (the first may have come late
        // itself); a sender ahead of its PCRs has run ahead since the
        // epoch's first PCR, which stays its reference.
        ref_set_ = true;
        ref_ = estimate_ > kTicksPerNs * (1 + kClockShareMax) ? std::max(env, 0.0) : env;
    }
    const double drift = env - (ref_set_ ? ref_ : 0);
    if (drift < -kDriftNs)
        return line_ ? turn::cut : turn::none;
    if (drift > kDriftNs) {
        if (late_since_ == 0)
            late_since_ = now;
        if (now - late_since_ >= kLateForGoodNs) {
            // Late for good once is a delivery that moved; again soon
            // after, a sender that runs slower than its PCRs.
            const bool again = late_epochs_at_ != 0 && now - late_epochs_at_ < kLateAgainNs;
            late_epochs_at_ = now;
            return again ? turn::arrival : turn::epoch;
        }
    } else {
        late_since_ = 0;
    }
    // The slope moves toward the estimate, as far as it is sure (within two
    // of its standard errors it stays: a source on the card's clock seen
    // through a network's delays is no reason to move), and a little beyond
    // it to bring the envelope back to its reference, by at most
    // kSlewPerNs a ns.
    // Over the bins, each half as sure on its own (beyond two of its
    // errors, on the same side): their errors are their own, and a delivery
    // that slid or scattered by ms misleads the whole and one half alike
    // far more often than both halves.
    auto halves_say = [this, &e](double side) {
        const std::array<double, 4> &h = bins_halves_;
        return h[0] == 0 || (side * (h[0] - e.f) > 2 * h[1] && side * (h[2] - e.f) > 2 * h[3]);
    };
    double want = e.f;
    const bool estimated = estimate_ > 0 && std::fabs(estimate_ / kTicksPerNs - 1) < kClockShareMax;
    if (estimated) {
        const double two = 2 * spread_;
        if (estimate_ > e.f + two && halves_say(1))
            want = estimate_ - two;
        else if (estimate_ < e.f - two && halves_say(-1))
            want = estimate_ + two;
    }
    // The envelope far from its reference (what the frequency's residual
    // error adds up to over hours) is brought back slowly: a share of the
    // frequency it estimated (without one, a share of its own slope would
    // add up bin after bin).
    if (estimated && ref_set_ && std::fabs(drift) > (learnt_ ? kPhaseFarNs : kLearntRefNs))
        want *= 1 - std::clamp(drift / kPhaseNs, -kPhaseShareMax, kPhaseShareMax);
    const double room = (learnt_ ? kLearntSlewPerNs : kSlewPerNs) * kTicksPerNs * double(now - f_updated_);
    const double f = e.f + std::clamp(want - e.f, -room, room);
    if (!learnt_ && estimated && blocks && 2 * spread_ <= kLearntWithin * kTicksPerNs &&
        std::fabs(estimate_ - f) <= kLearntWithin * kTicksPerNs) {
        learnt_ = true;
        if (ref_set_ && std::fabs(drift) <= kLearntRefNs)
            ref_ = env;
    }
    // The line turns where the outputs read it now (a delay back), so that
    // what they stamp goes on without a step.
    const int64_t at = now - kClockDelayNs;
    e.a += e.f * double(at - e.t_a);
    e.t_a = at;
    e.f = f;
    f_updated_ = now;
    ++version_;
    ++line_version_;
    offset_ppb_.store(int32_t(std::lround((f / kTicksPerNs - 1) * 1e9)), std::memory_order_relaxed);
    return turn::none;
}

} // namespace mcf
