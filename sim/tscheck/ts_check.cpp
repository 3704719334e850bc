// The stream check (see ts_check.h).
#include "ts_check.h"

#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/pmt.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/demux.h>
#include <dvbpsi/sdt.h>

#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <tuple>

namespace tscheck {
namespace {

constexpr uint64_t kPcrWrap = 2576980377600ull; // 2^33 x 300
constexpr double kTicks = 27e6;                 // PCR ticks a second
constexpr double kPacketBits = 188 * 8;
constexpr int kNullPid = 0x1FFF;
// An interval within this of a rate is on it: the accuracy a PCR must keep.
constexpr double kOnRateTicks = kPcrAccuracyNs * 1e-9 * kTicks;
// A new rate: at least 0.1 % away, held over three intervals.
constexpr double kMinRateChange = 1e-3;
constexpr size_t kRateChangeIntervals = 3;
// The intervals before that a stretch's rate is taken from (a median over
// a window, so that a long capture is not read again for every PCR).
constexpr size_t kRateWindow = 16;

int pid_of(const uint8_t *p) { return (p[1] & 0x1F) << 8 | p[2]; }
bool has_af(const uint8_t *p) { return p[3] & 0x20; }
bool has_payload(const uint8_t *p) { return p[3] & 0x10; }
bool has_pcr(const uint8_t *p) { return has_af(p) && p[4] >= 7 && (p[5] & 0x10); }
bool pusi(const uint8_t *p) { return p[1] & 0x40; }

// Where the payload starts, 188 when there is none.
size_t payload_at(const uint8_t *p)
{
    if (!has_payload(p))
        return 188;
    const size_t at = has_af(p) ? 5u + p[4] : 4u;
    return at < 188 ? at : 188;
}

// b - a the short way round the PCR circle, in ticks.
int64_t pcr_step(uint64_t a, uint64_t b)
{
    const int64_t d = int64_t((b + kPcrWrap - a) % kPcrWrap);
    return d > int64_t(kPcrWrap / 2) ? d - int64_t(kPcrWrap) : d;
}

// Stream ids whose PES header has no optional fields (ISO/IEC 13818-1
// 2.4.3.7, table 2-22): they never carry a PTS.
bool plain_pes(uint8_t id)
{
    return id == 0xBC || id == 0xBE || id == 0xBF || id == 0xF0 || id == 0xF1 || id == 0xF2 || id == 0xF8 || id == 0xFF;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    const auto mid = v.begin() + std::ptrdiff_t(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

// The gaps between times in seconds (NaN: unknown, no gap judged at it),
// judged against a limit; with `from_start` from the capture's start to the
// first as well, with `to_end` from the last to its end. Nothing at all is
// one gap.
struct gap_measure {
    unsigned late = 0;
    double longest_s = 0;
};
gap_measure gaps(const std::vector<double> &at, double start, double end, double limit_s, bool from_start, bool to_end)
{
    gap_measure m;
    auto gap = [&](double from, double to) {
        if (std::isnan(from) || std::isnan(to))
            return;
        m.longest_s = std::max(m.longest_s, to - from);
        m.late += to - from > limit_s;
    };
    if (at.empty() || from_start)
        gap(start, at.empty() ? end : at.front());
    for (size_t i = 1; i < at.size(); ++i)
        gap(at[i - 1], at[i]);
    if (!at.empty() && to_end)
        gap(at.back(), end);
    return m;
}

// One stretch of PCRs without a discontinuity, at one rate: positions and
// unwrapped values. `after_change`: it follows another at a different rate,
// whose last value it counts on from.
struct stretch {
    std::vector<double> pos, value;
    bool after_change = false;
};

// The ticks a packet takes over `count` intervals of a stretch from its
// `from`-th: the median of theirs.
double slope_over(const stretch &s, size_t from, size_t count)
{
    std::vector<double> slopes;
    for (size_t i = from + 1; i <= from + count && i < s.pos.size(); ++i)
        slopes.push_back((s.value[i] - s.value[i - 1]) / (s.pos[i] - s.pos[i - 1]));
    return median(slopes);
}

// The ticks a packet of the stretch takes: the median of its intervals'.
double stretch_slope(const stretch &s) { return slope_over(s, 0, s.pos.size()); }

// Splits a stretch where the stream's rate changes (see ts_check.h): an
// interval off the rate so far, after which the next ones agree on a new
// rate. The piece after starts at the interval's end, or at its start when
// the interval is on the new rate already (the rate changed at its PCR).
void split_at_rate_changes(const stretch &s, std::vector<stretch> &out, pcr_measure &m)
{
    const size_t n = s.pos.size();
    auto on = [&](size_t i, double rate) { // interval i: from PCR i to i + 1
        return std::fabs((s.value[i + 1] - s.value[i]) - rate * (s.pos[i + 1] - s.pos[i])) <= kOnRateTicks;
    };
    auto piece = [&](size_t first, size_t last, bool after_change) {
        out.emplace_back();
        out.back().after_change = after_change;
        out.back().pos.assign(s.pos.begin() + std::ptrdiff_t(first), s.pos.begin() + std::ptrdiff_t(last) + 1);
        out.back().value.assign(s.value.begin() + std::ptrdiff_t(first), s.value.begin() + std::ptrdiff_t(last) + 1);
    };
    size_t first = 0;
    bool after_change = s.after_change;
    for (size_t i = 0; i + 1 < n; ++i) {
        // The rate so far: the last intervals before this one, and no fewer
        // than the piece's first few (this one among them, outvoted when off).
        const size_t before = std::min(i - first, kRateWindow);
        const double rate = before >= kRateChangeIntervals ? slope_over(s, i - before, before)
                                                           : slope_over(s, first, kRateChangeIntervals);
        if (on(i, rate) || i + 1 + kRateChangeIntervals >= n)
            continue;
        const double next = slope_over(s, i + 1, kRateChangeIntervals);
        if (std::fabs(next - rate) < kMinRateChange * rate)
            continue;
        bool held = true;
        for (size_t k = i + 1; k <= i + kRateChangeIntervals; ++k)
            held = held && on(k, next);
        if (!held)
            continue;
        const size_t from = on(i, next) && i > first ? i : i + 1;
        piece(first, i, after_change);
        ++m.rate_changes;
        first = from;
        after_change = true;
        i = from - 1; // on from the new piece's first interval
    }
    piece(first, n - 1, after_change);
}

// Positions turned into seconds: each piece of the stream at its rate, and
// across a rate change the time its PCRs give.
class position_clock {
public:
    void add(double from, double s_per_packet)
    {
        if (!from_.empty()) {
            if (from <= from_.back()) {
                s_per_packet_.back() = s_per_packet;
                return;
            }
            at_.push_back(at_.back() + (from - from_.back()) * s_per_packet_.back());
        } else {
            from = 0;
            at_.push_back(0);
        }
        from_.push_back(from);
        s_per_packet_.push_back(s_per_packet);
    }
    bool known() const { return !from_.empty(); }
    double operator()(double p) const
    {
        const size_t i = size_t(std::upper_bound(from_.begin(), from_.end(), p) - from_.begin());
        const size_t k = i ? i - 1 : 0;
        return at_[k] + (p - from_[k]) * s_per_packet_[k];
    }

private:
    std::vector<double> from_, at_, s_per_packet_;
};

// The PCRs of a stretch around its `i`-th that a PCR is judged against:
// those within half a second either side (`half`, in packets), the second
// kept whole at the stretch's ends, and no fewer than three. `lo` and `hi`
// (inclusive) move on from the last PCR's window.
void window_around(const stretch &s, size_t i, double half, size_t &lo, size_t &hi)
{
    const size_t n = s.pos.size();
    const double first = s.pos.front(), last = s.pos.back();
    const double from = std::max(first, std::min(s.pos[i] - half, last - 2 * half));
    const double to = std::min(last, std::max(s.pos[i] + half, first + 2 * half));
    while (lo < i && s.pos[lo] < from)
        ++lo;
    hi = std::max(hi, i);
    while (hi + 1 < n && s.pos[hi + 1] <= to)
        ++hi;
}

// Judges one stretch into m: every PCR against the least-squares line of
// its window, every interval against the median rate of its end's window.
void judge(const stretch &s, pcr_measure &m)
{
    const size_t n = s.pos.size();
    if (n < 3) // two PCRs always sit on their own line
        return;
    const double half = 0.5 * kTicks / stretch_slope(s);
    size_t lo = 0, hi = 0;
    std::vector<double> slopes;
    for (size_t i = 0; i < n; ++i) {
        window_around(s, i, half, lo, hi);
        size_t a = lo, b = hi;
        while (b - a < 2)
            b + 1 < n ? ++b : --a;
        if (i > 0) {
            slopes.clear();
            for (size_t k = a + 1; k <= b; ++k)
                slopes.push_back((s.value[k] - s.value[k - 1]) / (s.pos[k] - s.pos[k - 1]));
            const double err = (s.value[i] - s.value[i - 1]) - median(slopes) * (s.pos[i] - s.pos[i - 1]);
            const double ns = std::fabs(err) / kTicks * 1e9;
            ++m.intervals;
            m.intervals_off += ns > kPcrAccuracyNs;
            if (ns > m.worst_interval_ns) {
                m.worst_interval_ns = ns;
                m.worst_interval_pos = s.pos[i];
            }
        }
        // The line, over positions and values taken from the window's first
        // and then from their means (unwrapped values run to 2^33 x 300 and
        // beyond: their squares would lose the ticks).
        double mp = 0, mv = 0;
        for (size_t k = a; k <= b; ++k) {
            mp += s.pos[k] - s.pos[a];
            mv += s.value[k] - s.value[a];
        }
        mp /= double(b - a + 1);
        mv /= double(b - a + 1);
        double spp = 0, spv = 0;
        for (size_t k = a; k <= b; ++k) {
            const double p = s.pos[k] - s.pos[a] - mp;
            spp += p * p;
            spv += p * (s.value[k] - s.value[a] - mv);
        }
        const double line = mv + spv / spp * (s.pos[i] - s.pos[a] - mp);
        const double ns = std::fabs(s.value[i] - s.value[a] - line) / kTicks * 1e9;
        m.worst_position_ns = std::max(m.worst_position_ns, ns);
    }
}

// Judges every interval of one PID's PCRs against its bytes at `bps`, the
// rate the stream is sent at, into m; an interval that ends at a PCR with
// the discontinuity indicator is not judged.
void judge_at_rate(const std::vector<pcr_sample> &pcrs, double bps, pcr_measure &m)
{
    const double ticks_per_packet = kPacketBits * kTicks / bps;
    for (size_t i = 1; i < pcrs.size(); ++i) {
        if (pcrs[i].flagged)
            continue;
        const double want = double(pcrs[i].pos - pcrs[i - 1].pos) * ticks_per_packet;
        const double ns = std::fabs(double(pcr_step(pcrs[i - 1].value, pcrs[i].value)) - want) / kTicks * 1e9;
        ++m.sent_intervals;
        m.sent_intervals_off += ns > kPcrAccuracyNs;
        m.worst_sent_interval_ns = std::max(m.worst_sent_interval_ns, ns);
    }
}

// The stretches of one PID's PCRs, counting its flagged PCRs and steps.
std::vector<stretch> stretches_of(const std::vector<pcr_sample> &pcrs, pcr_measure &m)
{
    std::vector<stretch> out;
    for (size_t i = 0; i < pcrs.size(); ++i) {
        const pcr_sample &p = pcrs[i];
        ++m.pcrs;
        m.flagged += p.flagged;
        const int64_t step = i ? pcr_step(pcrs[i - 1].value, p.value) : 0;
        bool fresh = i == 0 || p.flagged;
        if (!fresh && (step < 0 || double(step) > kPcrStepLimitS * kTicks)) {
            ++m.steps;
            fresh = true;
        }
        if (fresh)
            out.emplace_back();
        out.back().value.push_back(fresh ? double(p.value) : out.back().value.back() + double(step));
        out.back().pos.push_back(double(p.pos));
    }
    return out;
}

// A PCR clock's frequency against what its stretches' positions should
// take, in ppm: the ticks its stretches give over the ticks `expected`
// (from, to positions) says they take; the intervals across its breaks
// left out.
template <class F> double offset_ppm(const std::vector<stretch> &pieces, F expected)
{
    double got = 0, want = 0;
    for (const stretch &s : pieces)
        if (s.pos.size() >= 2) {
            got += s.value.back() - s.value.front();
            want += expected(s.pos.front(), s.pos.back());
        }
    return want > 0 ? (got / want - 1) * 1e6 : 0;
}

// A PCR PID's clock at any position: between the PCRs around it in its
// stretch, on from the stretch's last two after it, back from the first
// two before the PID's first (one PCR alone: at `ticks_per_packet`, the
// stream's). At a variable rate, only between PCRs.
class pcr_clock {
public:
    pcr_clock(const std::vector<pcr_sample> &pcrs, double ticks_per_packet, bool variable_rate)
        : ticks_per_packet_(ticks_per_packet), variable_rate_(variable_rate)
    {
        pcr_measure unused;
        stretches_ = stretches_of(pcrs, unused);
    }
    // The PCR at `pos` (unwrapped) and the stretch it belongs to; false
    // where nothing gives it.
    bool at(double pos, double &value, size_t &which) const
    {
        if (stretches_.empty())
            return false;
        which = 0;
        while (which + 1 < stretches_.size() && stretches_[which + 1].pos.front() <= pos)
            ++which;
        const stretch &s = stretches_[which];
        const size_t n = s.pos.size();
        if (variable_rate_ && (pos < s.pos.front() || pos > s.pos.back()))
            return false;
        if (n < 2) {
            value = s.value[0] + (pos - s.pos[0]) * ticks_per_packet_;
            return ticks_per_packet_ > 0;
        }
        size_t k = size_t(std::upper_bound(s.pos.begin(), s.pos.end(), pos) - s.pos.begin());
        k = std::min(std::max<size_t>(k, 1), n - 1) - 1; // from PCR k to k + 1
        value = s.value[k] + (pos - s.pos[k]) * (s.value[k + 1] - s.value[k]) / (s.pos[k + 1] - s.pos[k]);
        return true;
    }

private:
    std::vector<stretch> stretches_;
    double ticks_per_packet_;
    bool variable_rate_;
};

// The rate by arrival time in windows of `window_s` seconds, one from each
// datagram on (sliding by datagram), each against the time its packets
// take in the stream, which `span_s` gives for their positions (from, to;
// NaN: unknown, not judged). A window from a datagram on holds the most a
// window there can, one from just after it the least; only windows within
// the capture count.
// A window above the rate is judged less what its sender caught up in it:
// at most `share` of the window, and no more than the machine held the
// sender up in it and the kCatchUpLookbackS before it (a sender that fell
// behind catches up that share above its rate: a hold-up of a second in
// twenty seconds at 5 %).
constexpr double kCatchUpLookbackS = 20;

template <class A, class F>
window_measure windows_of(const std::vector<A> &received, double window_s, F span_s,
                          const std::function<double(int64_t, int64_t)> &held_s = {}, double share = 0)
{
    window_measure m;
    auto earlier = [](const A &a, const A &b) { return a.ns < b.ns; };
    std::vector<A> sorted; // only where a clock went back
    const std::vector<A> &a =
        std::is_sorted(received.begin(), received.end(), earlier) ? received : (sorted = received, sorted);
    std::stable_sort(sorted.begin(), sorted.end(), earlier);
    const size_t n = a.size();
    std::vector<uint64_t> before(n + 1, 0); // packets before each datagram
    for (size_t i = 0; i < n; ++i)
        before[i + 1] = before[i] + a[i].packets;
    const int64_t w = std::llround(window_s * 1e9);
    for (size_t i = 0, j = 0, k = 0; i < n && a[i].ns + w <= a.back().ns; ++i) {
        while (j < n && a[j].ns < a[i].ns + w) // [i, j): from datagram i on
            ++j;
        while (k < n && a[k].ns <= a[i].ns + w) // (i, k): from just after it
            ++k;
        // Each window's packets and the time they take in the stream: a
        // window's rate against the stream's is that time over the window's.
        const double most = double(before[j] - before[i]), least = double(before[k] - before[i + 1]);
        const double most_s = span_s(a[i].pos, a[j - 1].pos + a[j - 1].packets);
        const double least_s = k > i + 1 ? span_s(a[i + 1].pos, a[k - 1].pos + a[k - 1].packets) : 0;
        if (std::isnan(most_s) || std::isnan(least_s) || most_s <= 0)
            continue;
        if (m.windows++ == 0)
            m.min_bps = m.max_bps = most * kPacketBits / window_s;
        m.min_bps = std::min(m.min_bps, least * kPacketBits / window_s);
        m.max_bps = std::max(m.max_bps, most * kPacketBits / window_s);
        m.worst_pct = std::max({m.worst_pct, (most_s / window_s - 1) * 100, (1 - least_s / window_s) * 100});
        const double caught_up =
            held_s && share > 0
                ? std::min(share * window_s, held_s(a[i].ns - std::llround(kCatchUpLookbackS * 1e9), a[i].ns + w))
                : 0;
        m.above_pct = std::max(m.above_pct, ((most_s - caught_up) / window_s - 1) * 100);
        const double held = held_s ? held_s(a[i].ns, a[i].ns + w) : 0;
        if (const double short_pct = (1 - std::min(window_s, least_s + held) / window_s) * 100;
            short_pct > m.short_pct) {
            m.short_pct = short_pct;
            m.most_short_at_s = double(a[i].ns - a.front().ns) * 1e-9;
        }
        // A window whose packets' own time, less what it may have caught up,
        // is not beyond the window is not above the rate (however few).
        if (most_s - caught_up <= window_s)
            continue;
        if (const double above = most * (1 - window_s / (most_s - caught_up)); above > m.most_above) {
            m.most_above = above;
            m.most_above_at_s = double(a[i].ns - a.front().ns) * 1e-9;
        }
    }
    return m;
}

// How far a datagram came ahead of its time (see ts_check.h), over the
// arrivals `a` in their order: each burst (datagrams at most 0.5 ms apart)
// by its last datagram, against its first packet's time at the stream's
// rate, which `at_s` gives for a position (NaN: unknown). In seconds, and
// when (seconds after the first arrival); -1 where nothing was judged.
// Bursts within `settle_s` of the first arrival are not judged: the
// earliest of them is where the sender stands.
template <class A, class F>
std::pair<double, double> ahead_of(const std::vector<A> &a, double share, double settle_s, F at_s)
{
    constexpr int64_t kBurstGapNs = 500000;
    // The earliest a burst came against its time so far, made later by the
    // share the sender may catch up since: the largest fall of that below
    // its highest is how far one came too early.
    double earliest = std::numeric_limits<double>::infinity(), highest = -earliest, worst = -1, worst_at = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (i + 1 < a.size() && a[i + 1].ns >= a[i].ns && a[i + 1].ns - a[i].ns <= kBurstGapNs)
            continue; // not the burst's last
        const double due = at_s(a[i].pos), since = double(a[i].ns - a.front().ns) * 1e-9;
        if (std::isnan(due))
            continue;
        earliest = std::min(earliest, since - due);
        const double allowed = earliest + share * since;
        highest = since < settle_s ? allowed : std::max(highest, allowed);
        if (highest - allowed > worst)
            worst = highest - allowed, worst_at = since;
    }
    return {worst, worst_at};
}

// A 33-bit time stamp (90 kHz) minus a PCR, the short way round their
// circle, in ticks.
double stamp_minus_pcr(uint64_t stamp, double pcr)
{
    double d = std::fmod(double(stamp) * 300 - pcr, double(kPcrWrap));
    if (d > double(kPcrWrap) / 2)
        d -= double(kPcrWrap);
    else if (d < -double(kPcrWrap) / 2)
        d += double(kPcrWrap);
    return d;
}

} // namespace

stream_check::stream_check()
    : pat_(dvbpsi_new(nullptr, DVBPSI_MSG_NONE), dvbpsi_delete),
      sdt_(dvbpsi_new(nullptr, DVBPSI_MSG_NONE), dvbpsi_delete)
{
    dvbpsi_pat_attach(pat_.get(), on_pat, this);
    dvbpsi_AttachDemux(sdt_.get(), on_subtable, this);
}

stream_check::~stream_check()
{
    for (uint16_t ext : sdt_exts_)
        dvbpsi_sdt_detach(sdt_.get(), 0x42, ext);
    dvbpsi_DetachDemux(sdt_.get());
    for (auto &[pid, h] : pmts_)
        dvbpsi_pmt_detach(h.get());
    dvbpsi_pat_detach(pat_.get());
}

void stream_check::datagram(const uint8_t *d, size_t len, bool rtp, int64_t arrival_ns)
{
    ++datagrams;
    if (arrival_ns >= 0) {
        if (first_arrival_ns_ < 0)
            first_arrival_ns_ = arrival_ns;
        else
            longest_silence_ns_ = std::max(longest_silence_ns_, arrival_ns - last_arrival_ns_);
        last_arrival_ns_ = std::max(last_arrival_ns_, arrival_ns);
    }
    if (rtp) {
        if (len < 12 || (d[0] & 0xC0) != 0x80) {
            ++framing_errors;
            return;
        }
        const int seq = d[2] << 8 | d[3];
        if (rtp_seq_ >= 0 && seq != ((rtp_seq_ + 1) & 0xFFFF))
            ++rtp_seq_errors;
        rtp_seq_ = seq;
        rtp_payload_types.insert(d[1] & 0x7F);
        d += 12;
        len -= 12;
    }
    if (len == 0 || len % 188 != 0) {
        ++framing_errors;
        return;
    }
    arrival_ns_ = arrival_ns;
    if (arrival_ns >= 0)
        arrivals_.push_back({arrival_ns, packets, uint32_t(len / 188)});
    for (size_t off = 0; off < len; off += 188)
        packet(d + off);
    arrival_ns_ = -1;
}

void stream_check::packet(const uint8_t *p)
{
    const uint64_t pos = packets++;
    if (keep_bytes)
        bytes.insert(bytes.end(), p, p + 188);
    if (p[0] != 0x47) {
        ++framing_errors;
        return;
    }
    const int pid = pid_of(p);
    pids.insert(pid);
    if (pid == kNullPid)
        return;
    continuity(pid, p);
    if (has_pcr(p)) {
        const uint64_t base =
            uint64_t(p[6]) << 25 | uint64_t(p[7]) << 17 | uint64_t(p[8]) << 9 | uint64_t(p[9]) << 1 | p[10] >> 7;
        pcr_at_[pid].push_back({pos, base * 300 + ((p[10] & 1) << 8 | p[11]), (p[5] & 0x80) != 0});
    }
    const size_t at = payload_at(p);
    if (pusi(p) && at < 188) {
        // A section starts (after its pointer field) with its table id; a
        // PES packet starts 00 00 01, which never reads as a PAT or PMT
        // section but on PID 0.
        const size_t table = at + 1 + p[at];
        if (table < 188 && ((pid == 0 && p[table] == 0x00) || (pid != 0 && p[table] == 0x02))) {
            sections_at_[pid].push_back(pos);
            sections_arrival_[pid].push_back(arrival_ns_);
        }
        if (at + 9 <= 188 && p[at] == 0 && p[at + 1] == 0 && p[at + 2] == 1 && !plain_pes(p[at + 3])) {
            pes_at_[pid].push_back(pos);
            const int flags = p[at + 7] >> 6; // PTS_DTS_flags
            if (flags >= 2)
                pts_at_[pid].push_back(pos);
            // The decoding time: the DTS, or the PTS where it is the same.
            const size_t stamp = at + (flags == 3 ? 14 : 9);
            if (flags >= 2 && stamp + 5 <= 188) {
                const uint8_t *t = p + stamp;
                const uint64_t v = uint64_t(t[0] & 0x0E) << 29 | uint64_t(t[1]) << 22 | uint64_t(t[2] & 0xFE) << 14 |
                                   uint64_t(t[3]) << 7 | uint64_t(t[4]) >> 1;
                const auto it = es_pcr_pid_.find(pid);
                stamps_[pid].push_back({pos, v, it == es_pcr_pid_.end() ? -1 : it->second});
            }
        }
    }
    if (pid == 0)
        dvbpsi_packet_push(pat_.get(), const_cast<uint8_t *>(p));
    else if (pid == 17)
        dvbpsi_packet_push(sdt_.get(), const_cast<uint8_t *>(p));
    else if (auto it = pmts_.find(pid); it != pmts_.end())
        dvbpsi_packet_push(it->second.get(), const_cast<uint8_t *>(p));
}

report stream_check::measure() const
{
    report r;
    r.packets = packets;
    r.sync_errors = framing_errors;
    r.cc_errors = cc_errors;
    if (longest_silence_ns_ >= 0)
        r.longest_silence_s = double(longest_silence_ns_) * 1e-9;
    r.variable_rate = variable_rate;
    r.pts_pcr_limit_ms = pts_pcr_limit_ms;
    r.rate_limit_pct = rate_limit_pct;
    r.above_limit_packets = above_limit_packets;
    r.ahead_limit_ms = ahead_limit_ms;
    r.sent_bps = sent_bps;
    // PCRs first: they give the stream its rate (the PID with the most).
    size_t most = 0;
    std::map<int, std::vector<stretch>> pieces_of; // by PID
    for (const auto &[pid, list] : pcr_at_) {
        pcr_measure m;
        m.pid = pid;
        std::vector<stretch> &pieces = pieces_of[pid];
        if (sent_bps && *sent_bps > 0)
            judge_at_rate(list, *sent_bps, m);
        for (stretch &s : stretches_of(list, m)) {
            if (variable_rate)
                pieces.push_back(std::move(s));
            else
                split_at_rate_changes(s, pieces, m);
        }
        size_t longest = 0;
        for (const stretch &s : pieces) {
            if (!variable_rate)
                judge(s, m);
            if (s.pos.size() >= 2 && s.pos.size() > longest) {
                longest = s.pos.size();
                // A variable rate's average. A clock that does not move on
                // gives no rate.
                const double slope = variable_rate ? (s.value.back() - s.value.front()) / (s.pos.back() - s.pos.front())
                                                   : stretch_slope(s);
                m.bps = slope > 0 ? kPacketBits * kTicks / slope : 0;
            }
        }
        if (m.bps > 0 && list.size() > most) {
            most = list.size();
            r.bps = m.bps;
            r.rate_pid = pid;
        }
        r.pcrs.push_back(m);
    }
    static const std::vector<stretch> none;
    const std::vector<stretch> &timing = r.rate_pid >= 0 ? pieces_of[r.rate_pid] : none;
    position_clock clock;
    // A variable rate is the rate of each interval between two PCRs.
    // Before the first and after the last, the times are unknown (the
    // interval next to them may hold a tenth of the average, or ten times):
    // the capture is judged from its first PCR to its last, and between two
    // stretches at the average.
    const double average = r.bps > 0 ? kPacketBits / r.bps : 0;
    for (size_t k = 0; variable_rate && k < timing.size(); ++k) {
        const stretch &s = timing[k];
        clock.add(s.pos.front(), k ? average : 0);
        for (size_t i = 0; i + 1 < s.pos.size(); ++i)
            clock.add(s.pos[i], (s.value[i + 1] - s.value[i]) / (s.pos[i + 1] - s.pos[i]) / kTicks);
        clock.add(s.pos.back(), k + 1 < timing.size() ? average : 0);
    }
    if (variable_rate && r.bps > 0)
        r.rates.push_back({0, r.bps});
    for (size_t k = 0; !variable_rate && k < timing.size(); ++k) {
        const stretch &s = timing[k];
        if (k && s.after_change && s.pos.front() > timing[k - 1].pos.back()) {
            const stretch &before = timing[k - 1]; // the same unwrapped values
            clock.add(before.pos.back(),
                      (s.value.front() - before.value.back()) / (s.pos.front() - before.pos.back()) / kTicks);
        }
        if (s.pos.size() < 2) // no rate of its own: the one before runs on
            continue;
        const double slope = stretch_slope(s);
        clock.add(s.pos.front(), slope / kTicks);
        const double bps = kPacketBits * kTicks / slope;
        if (r.rates.empty() || std::fabs(bps - r.rates.back().bps) >= kMinRateChange * r.rates.back().bps)
            r.rates.push_back({r.rates.empty() ? 0 : uint64_t(s.pos.front()), bps});
    }
    const double nan = std::nan("");
    auto timed = [&](int pid, const std::map<int, std::vector<uint64_t>> &by_pid) {
        std::vector<double> t;
        if (const auto it = by_pid.find(pid); it != by_pid.end())
            for (uint64_t pos : it->second)
                t.push_back(clock.known() ? clock(double(pos)) : nan);
        return t;
    };
    const double start = clock.known() ? clock(0) : nan, end = clock.known() ? clock(double(packets)) : nan;
    auto repeats = [&](int pid, const std::vector<double> &at, double limit_s, bool from_start) {
        repeat_measure m;
        m.pid = pid;
        m.seen = unsigned(at.size());
        if (clock.known()) {
            const gap_measure g = gaps(at, start, end, limit_s, from_start, true);
            m.late = g.late;
            m.longest_gap_s = g.longest_s;
        }
        return m;
    };
    // A table's sections by arrival time too, where it is known.
    auto table = [&](int pid, bool from_start) {
        repeat_measure m = repeats(pid, timed(pid, sections_at_), kTableLimitS, from_start);
        if (first_arrival_ns_ < 0)
            return m;
        std::vector<double> at;
        if (const auto it = sections_arrival_.find(pid); it != sections_arrival_.end())
            for (int64_t ns : it->second)
                at.push_back(ns < 0 ? nan : double(ns - first_arrival_ns_) * 1e-9);
        const gap_measure g =
            gaps(at, 0, double(last_arrival_ns_ - first_arrival_ns_) * 1e-9, kTableLimitS, from_start, true);
        m.late_by_arrival = g.late;
        m.longest_arrival_gap_s = g.longest_s;
        return m;
    };
    // Every PCR PID: between its PCRs, and on to the capture's end for the
    // ones the programs name now (a PID that stopped carrying them, a
    // program moved to another, is judged while it did).
    std::set<int> named;
    for (const auto &[number, pmt_pid] : programs)
        if (const auto it = pmt.find(number); number != 0 && it != pmt.end())
            named.insert(it->second.pcr_pid);
    for (pcr_measure &m : r.pcrs) {
        if (!clock.known())
            break;
        std::vector<double> at;
        for (const pcr_sample &a : pcr_at_.at(m.pid))
            at.push_back(clock(double(a.pos)));
        const gap_measure g = gaps(at, start, end, kPcrGapLimitS, false, named.count(m.pid) > 0);
        m.late = g.late;
        m.longest_gap_s = g.longest_s;
        m.offset_ppm =
            offset_ppm(pieces_of[m.pid], [&](double from, double to) { return (clock(to) - clock(from)) * kTicks; });
    }
    // The rate by arrival time against the time the stream's PCRs give.
    auto span_s = [&](uint64_t from, uint64_t to) {
        return clock.known() ? clock(double(to)) - clock(double(from)) : nan;
    };
    r.arrival_1s = windows_of(arrivals_, 1.0, span_s, held_s, held_catch_up_share);
    r.arrival_100ms = windows_of(arrivals_, 0.1, span_s, held_s, held_catch_up_share);
    if (clock.known() && !arrivals_.empty()) {
        const double from = clock(0);
        const auto [ahead, at] =
            ahead_of(arrivals_, catch_up_share, settle_s, [&](uint64_t pos) { return clock(double(pos)) - from; });
        if (ahead >= 0)
            r.ahead_ms = ahead * 1e3, r.ahead_at_s = at;
    }
    r.pat = table(0, true);
    std::set<int> es;
    for (const auto &[number, pmt_pid] : programs) {
        if (number == 0)
            continue;
        repeat_measure m = table(pmt_pid, false);
        m.program = number;
        r.pmts.push_back(m);
        if (const auto it = pmt.find(number); it != pmt.end()) {
            es.insert(it->second.es.begin(), it->second.es.end());
            const int pcr_pid = it->second.pcr_pid;
            if (pcr_pid != kNullPid && !pcr_at_.count(pcr_pid))
                r.pcr_pids_missing.push_back(pcr_pid);
        }
    }
    // Elementary streams whose PES headers have room for a PTS.
    for (int pid : es)
        if (pes_at_.count(pid))
            r.pts.push_back(repeats(pid, timed(pid, pts_at_), kPtsLimitS, false));
    measure_pts_pcr(r);
    return r;
}

void stream_check::measure_pts_pcr(report &r) const
{
    const double ticks_per_packet = r.bps > 0 ? kPacketBits * kTicks / r.bps : 0;
    const double period90 = loop_period_s > 0 ? double(std::llround(loop_period_s * 90000)) : 0;
    // Two PES this close to one place in the loop (90 kHz ticks) are at
    // the same: a program clock of its own moves its time stamps by a
    // fraction of a tick each loop, rounded.
    constexpr double kSamePlace90 = 45;
    std::map<int, pcr_clock> clocks; // by PCR PID
    for (const auto &[pid, list] : stamps_) {
        pts_pcr_measure m;
        m.pid = pid;
        // Where each place in the loop (one place: no loop) started, over
        // the capture and in each stretch of a PCR PID.
        std::map<double, double> from;
        std::map<std::tuple<int, size_t, double>, double> stretch_from;
        // The place in the loop of a time stamp: one seen within
        // kSamePlace90 of it (around the loop's end too), else its own.
        auto place_of = [&](uint64_t stamp, int pcr_pid) {
            if (!period90)
                return 0.0;
            const auto ppm = loop_clock_ppm.find(pcr_pid);
            const double period = period90 * (ppm == loop_clock_ppm.end() ? 1 : 1 + ppm->second * 1e-6);
            const double x = std::fmod(double(stamp), period);
            if (auto it = from.lower_bound(x - kSamePlace90); it != from.end() && it->first <= x + kSamePlace90)
                return it->first;
            if (!from.empty() && x < kSamePlace90 && from.rbegin()->first >= x - kSamePlace90 + period)
                return from.rbegin()->first;
            if (!from.empty() && x > period - kSamePlace90 && from.begin()->first <= x + kSamePlace90 - period)
                return from.begin()->first;
            return x;
        };
        for (const stamp_at &a : list) {
            int pcr_pid = a.pcr_pid;
            if (const auto it = es_pcr_pid_.find(pid); pcr_pid < 0 && it != es_pcr_pid_.end())
                pcr_pid = it->second;
            const auto pcrs = pcr_at_.find(pcr_pid);
            if (pcrs == pcr_at_.end())
                continue;
            const pcr_clock &c =
                clocks.try_emplace(pcr_pid, pcrs->second, ticks_per_packet, variable_rate).first->second;
            double pcr = 0;
            size_t which = 0;
            if (!c.at(double(a.pos), pcr, which))
                continue;
            const double ms = stamp_minus_pcr(a.stamp, pcr) / kTicks * 1e3;
            const double place = place_of(a.stamp, pcr_pid);
            const double start = from.try_emplace(place, ms).first->second;
            const double stretch_start = stretch_from.try_emplace({pcr_pid, which, place}, ms).first->second;
            if (m.pes++ == 0)
                m.first_ms = m.min_ms = m.max_ms = ms;
            m.pcr_pid = pcr_pid;
            m.min_ms = std::min(m.min_ms, ms);
            m.max_ms = std::max(m.max_ms, ms);
            m.drift_ms = std::max(m.drift_ms, std::fabs(ms - start));
            m.stretch_drift_ms = std::max(m.stretch_drift_ms, std::fabs(ms - stretch_start));
        }
        if (m.pes)
            r.pts_pcr.push_back(m);
    }
}

double stream_check::pcr_offset_ppm(int pid, double bps) const
{
    const auto it = pcr_at_.find(pid);
    if (it == pcr_at_.end() || bps <= 0)
        return 0;
    pcr_measure unused;
    return offset_ppm(stretches_of(it->second, unused),
                      [bps](double from, double to) { return (to - from) * kPacketBits * kTicks / bps; });
}

std::vector<double> stream_check::pcr_offsets_ppm(int pid, double bps, double window_s) const
{
    std::vector<double> v;
    const auto it = pcr_at_.find(pid);
    if (it == pcr_at_.end() || bps <= 0 || window_s <= 0)
        return v;
    const double per_window = window_s * bps / kPacketBits; // packets
    const std::vector<pcr_sample> &s = it->second;
    size_t from = 0;
    for (size_t i = 1; i < s.size(); ++i) {
        if (s[i].flagged) {
            from = i;
            continue;
        }
        if (double(s[i].pos - s[from].pos) < per_window)
            continue;
        const double got = double((s[i].value + kPcrWrap - s[from].value) % kPcrWrap);
        const double want = double(s[i].pos - s[from].pos) * kPacketBits * kTicks / bps;
        v.push_back((got / want - 1) * 1e6);
        from = i;
    }
    return v;
}

window_measure stream_check::arrival_windows(double window_s, double bps) const
{
    return windows_of(arrivals_, window_s,
                      [bps](uint64_t from, uint64_t to) { return double(to - from) * kPacketBits / bps; });
}

double stream_check::pcr_worst_error(int pid, double bps, bool from_flagged) const
{
    const auto it = pcr_at_.find(pid);
    if (it == pcr_at_.end() || it->second.size() < 4)
        return -1;
    const pcr_sample *ref = &it->second[2];
    double worst = 0;
    for (size_t i = 3; i < it->second.size(); ++i) {
        const pcr_sample &p = it->second[i];
        if (from_flagged && p.flagged) {
            ref = &p;
            continue;
        }
        const double got = double((p.value + kPcrWrap - ref->value) % kPcrWrap);
        const double want = double(p.pos - ref->pos) * kPacketBits * kTicks / bps;
        worst = std::max(worst, std::fabs(got - want));
    }
    return worst;
}

const pcr_measure *report::pcr(int pid) const
{
    for (const pcr_measure &m : pcrs)
        if (m.pid == pid)
            return &m;
    return nullptr;
}

const pts_pcr_measure *report::pts_pcr_of(int pid) const
{
    for (const pts_pcr_measure &m : pts_pcr)
        if (m.pid == pid)
            return &m;
    return nullptr;
}

std::vector<std::string> report::failures() const
{
    std::vector<std::string> f;
    auto add = [&f](const char *fmt, auto... args) {
        char line[200];
        std::snprintf(line, sizeof line, fmt, args...);
        f.emplace_back(line);
    };
    if (packets == 0)
        add("no packets");
    if (sync_errors)
        add("%llu packets without sync byte", (unsigned long long)sync_errors);
    if (cc_errors)
        add("%llu continuity errors", (unsigned long long)cc_errors);
    // Judged against the rate it is sent at, whatever rate the PCRs give
    // (none, where they froze).
    for (const pcr_measure &m : pcrs)
        if (sent_bps && m.sent_intervals_off)
            add("PCR 0x%x: %u of %u intervals off their bytes at %.0f bit/s, the rate it is sent at, by more than "
                "%.0f ns (worst %.0f ns)",
                m.pid, m.sent_intervals_off, m.sent_intervals, *sent_bps, kPcrAccuracyNs, m.worst_sent_interval_ns);
    if (bps <= 0) {
        add("no PCR gives the stream's rate: nothing timed is judged");
        return f;
    }
    if (pat.late)
        add("PAT: %u gaps over %.1f s (longest %.3f s)", pat.late, kTableLimitS, pat.longest_gap_s);
    if (pat.late_by_arrival)
        add("PAT: %u gaps over %.1f s by arrival time (longest %.3f s)", pat.late_by_arrival, kTableLimitS,
            pat.longest_arrival_gap_s);
    for (const repeat_measure &m : pmts) {
        if (m.late)
            add("PMT 0x%x (program %d): %u gaps over %.1f s (longest %.3f s)", m.pid, m.program, m.late, kTableLimitS,
                m.longest_gap_s);
        if (m.late_by_arrival)
            add("PMT 0x%x (program %d): %u gaps over %.1f s by arrival time (longest %.3f s)", m.pid, m.program,
                m.late_by_arrival, kTableLimitS, m.longest_arrival_gap_s);
    }
    for (int pid : pcr_pids_missing)
        add("PCR 0x%x: named by a PMT, never in the stream", pid);
    for (const pcr_measure &m : pcrs) {
        if (m.late)
            add("PCR 0x%x: %u gaps over %.0f ms (longest %.1f ms)", m.pid, m.late, kPcrGapLimitS * 1e3,
                m.longest_gap_s * 1e3);
        if (m.steps)
            add("PCR 0x%x: %u steps without the discontinuity indicator", m.pid, m.steps);
        if (m.intervals_off || m.worst_position_ns > kPcrAccuracyNs)
            add("PCR 0x%x: %u of %u intervals off by more than %.0f ns (worst %.0f ns, ending at packet %.0f), worst "
                "distance from its neighbours' line %.0f ns",
                m.pid, m.intervals_off, m.intervals, kPcrAccuracyNs, m.worst_interval_ns, m.worst_interval_pos,
                m.worst_position_ns);
    }
    for (const repeat_measure &m : pts)
        if (m.late)
            add("PTS 0x%x: %u gaps over %.1f s (longest %.3f s)", m.pid, m.late, kPtsLimitS, m.longest_gap_s);
    // What was asked for and cannot be judged fails too: a test that sets
    // a limit is told, not passed.
    if ((rate_limit_pct || above_limit_packets) && !arrival_100ms.windows)
        add("rate: no window by arrival time to judge");
    if (rate_limit_pct && arrival_1s.windows && arrival_1s.above_pct > *rate_limit_pct)
        add("rate: a 1 s window %.2f %% above the stream's rate by arrival time (limit %.2f %%)", arrival_1s.above_pct,
            *rate_limit_pct);
    if (rate_limit_pct && arrival_1s.windows && arrival_1s.short_pct > *rate_limit_pct)
        add("rate: a 1 s window %.2f %% short of the stream's rate by arrival time, beyond what its sender was held "
            "up (limit %.2f %%)",
            arrival_1s.short_pct, *rate_limit_pct);
    if (ahead_limit_ms && ahead_ms < 0)
        add("rate: no datagram by arrival time to judge how far one came ahead of its time");
    if (ahead_limit_ms && ahead_ms > *ahead_limit_ms)
        add("rate: a datagram %.1f ms ahead of its time at the stream's rate beyond what its sender catches up, "
            "%.3f s in (limit %.1f ms)",
            ahead_ms, ahead_at_s, *ahead_limit_ms);
    if (above_limit_packets && arrival_100ms.windows && arrival_100ms.most_above > *above_limit_packets)
        add("rate: a 100 ms window %.1f packets above the stream's rate by arrival time (limit %.1f)",
            arrival_100ms.most_above, *above_limit_packets);
    if (pts_pcr_limit_ms && pts_pcr.empty())
        add("PTS-PCR: no PES timed by its program's PCRs");
    for (const pts_pcr_measure &m : pts_pcr)
        if (pts_pcr_limit_ms && m.drift_ms > *pts_pcr_limit_ms)
            add("PTS-PCR 0x%x: %.3f ms from where it started (limit %.3f ms)", m.pid, m.drift_ms, *pts_pcr_limit_ms);
    return f;
}

std::string report::text() const
{
    std::string t;
    auto line = [&t](const char *fmt, auto... args) {
        char buf[240];
        std::snprintf(buf, sizeof buf, fmt, args...);
        t += buf;
        t += '\n';
    };
    if (rate_pid >= 0)
        line("packets: %llu at %.0f bit/s (from the PCRs of PID 0x%x)", (unsigned long long)packets, bps,
             unsigned(rate_pid));
    else
        line("packets: %llu, no PCR PID gives their rate", (unsigned long long)packets);
    if (rates.size() > 1)
        for (const rate_span &s : rates)
            line("rate: %.0f bit/s from packet %llu", s.bps, (unsigned long long)s.from);
    if (longest_silence_s >= 0)
        line("arrival: longest time without a datagram %.3f s", longest_silence_s);
    line("sync: %llu errors", (unsigned long long)sync_errors);
    line("continuity: %llu errors", (unsigned long long)cc_errors);
    auto by_arrival = [](const repeat_measure &m) {
        char s[48] = "";
        if (m.longest_arrival_gap_s >= 0)
            std::snprintf(s, sizeof s, ", by arrival time %.3f s", m.longest_arrival_gap_s);
        return std::string(s);
    };
    line("PAT: %u sections, longest gap %.3f s%s", pat.seen, pat.longest_gap_s, by_arrival(pat).c_str());
    for (const repeat_measure &m : pmts)
        line("PMT 0x%x (program %d): %u sections, longest gap %.3f s%s", m.pid, m.program, m.seen, m.longest_gap_s,
             by_arrival(m).c_str());
    if (variable_rate)
        line("variable rate: PCR accuracy not judged");
    for (const pcr_measure &m : pcrs)
        line("PCR 0x%x: %u PCRs, longest gap %.1f ms, %u with the discontinuity indicator, %u steps without, "
             "%u rate changes; %u of %u intervals off (worst %.0f ns), worst distance from its neighbours' line "
             "%.0f ns; %+.3f ppm",
             m.pid, m.pcrs, m.longest_gap_s * 1e3, m.flagged, m.steps, m.rate_changes, m.intervals_off, m.intervals,
             m.worst_interval_ns, m.worst_position_ns, m.offset_ppm);
    for (const pcr_measure &m : pcrs)
        if (sent_bps)
            line("PCR 0x%x at the rate it is sent at, %.0f bit/s: %u of %u intervals off (worst %.0f ns)", m.pid,
                 *sent_bps, m.sent_intervals_off, m.sent_intervals, m.worst_sent_interval_ns);
    for (const repeat_measure &m : pts)
        line("PTS 0x%x: %u, longest gap %.3f s", m.pid, m.seen, m.longest_gap_s);
    for (const pts_pcr_measure &m : pts_pcr)
        line("PTS-PCR 0x%x (PCR 0x%x): %u PES, first %.3f ms, %.3f to %.3f ms, at most %.3f ms from where it "
             "started (%.3f ms within a stretch)",
             m.pid, unsigned(m.pcr_pid), m.pes, m.first_ms, m.min_ms, m.max_ms, m.drift_ms, m.stretch_drift_ms);
    auto windows = [&line](const char *what, const window_measure &m) {
        if (m.windows)
            line("rate by arrival, %s windows: %.0f to %.0f bit/s, at most %.2f %% off (%.2f %% above, %.2f %% short "
                 "beyond its sender's hold-ups, %.3f s in), at most %.1f packets above (%.3f s in; %u windows)",
                 what, m.min_bps, m.max_bps, m.worst_pct, m.above_pct, m.short_pct, m.most_short_at_s, m.most_above,
                 m.most_above_at_s, m.windows);
    };
    windows("1 s", arrival_1s);
    windows("100 ms", arrival_100ms);
    if (ahead_ms >= 0)
        line("rate by arrival: at most %.3f ms ahead of its time beyond what its sender catches up (%.3f s in)",
             ahead_ms, ahead_at_s);
    const std::vector<std::string> f = failures();
    for (const std::string &s : f)
        t += "failed: " + s + "\n";
    t += f.empty() ? "result: pass\n" : "result: FAIL\n";
    return t;
}

std::string stream_check::cc_report() const
{
    std::string r;
    for (const auto &[pid, at] : cc_errors_at) {
        char head[32];
        std::snprintf(head, sizeof head, "PID 0x%x at", pid);
        r += head;
        for (uint64_t n : at)
            r += " " + std::to_string(n);
        r += "; ";
    }
    return r;
}

void stream_check::continuity(int pid, const uint8_t *p)
{
    const int control = p[3] >> 4 & 3;
    if (control == 0) // reserved: a decoder discards the packet
        return;
    const bool payload = control & 1;
    const int cc = p[3] & 0x0F;
    const bool discontinuity = has_af(p) && p[4] > 0 && (p[5] & 0x80);
    counter &c = cc_[pid];
    // A repeat: the same bytes but for the PCR, which may be stamped anew.
    auto same = [&c, p] {
        if (!c.have_last)
            return false;
        if (!has_pcr(p) || !has_pcr(c.last))
            return std::memcmp(p, c.last, 188) == 0;
        return std::memcmp(p, c.last, 6) == 0 && std::memcmp(p + 12, c.last + 12, 188 - 12) == 0;
    };
    bool ok = c.cc < 0 || discontinuity;
    bool repeat = false;
    if (!ok && !payload)
        ok = cc == c.cc;
    else if (!ok && cc == ((c.cc + 1) & 0x0F))
        ok = true;
    else if (!ok && cc == c.cc && !c.repeated && same())
        ok = repeat = true;
    if (!ok) {
        ++cc_errors;
        cc_errors_at[pid].push_back(packets);
    }
    c.cc = cc; // counted on from, as a decoder does
    if (discontinuity && !payload)
        c.have_last = false;
    if (payload) {
        c.repeated = repeat;
        c.have_last = true;
        std::memcpy(c.last, p, 188);
    }
}

void stream_check::on_pat(void *d, dvbpsi_pat_s *p)
{
    auto *self = static_cast<stream_check *>(d);
    self->programs.clear();
    for (dvbpsi_pat_program_t *pg = p->p_first_program; pg; pg = pg->p_next) {
        self->programs[pg->i_number] = pg->i_pid;
        if (pg->i_number != 0 && !self->pmts_.count(pg->i_pid)) {
            handle h(dvbpsi_new(nullptr, DVBPSI_MSG_NONE), dvbpsi_delete);
            self->pmt_ctx_.push_back(std::make_unique<pmt_ctx>(pmt_ctx{self, int(pg->i_number)}));
            dvbpsi_pmt_attach(h.get(), pg->i_number, on_pmt, self->pmt_ctx_.back().get());
            self->pmts_.emplace(pg->i_pid, std::move(h));
        }
    }
    dvbpsi_pat_delete(p);
}

void stream_check::on_pmt(void *d, dvbpsi_pmt_s *p)
{
    auto *c = static_cast<pmt_ctx *>(d);
    pmt_seen &s = c->self->pmt[c->number];
    s.pcr_pid = p->i_pcr_pid;
    s.es.clear();
    for (dvbpsi_pmt_es_t *e = p->p_first_es; e; e = e->p_next) {
        s.es.insert(e->i_pid);
        c->self->es_pcr_pid_[e->i_pid] = p->i_pcr_pid;
    }
    dvbpsi_pmt_delete(p);
}

void stream_check::on_subtable(dvbpsi_s *h, uint8_t table_id, uint16_t ext, void *d)
{
    auto *self = static_cast<stream_check *>(d);
    if (table_id != 0x42 || !dvbpsi_sdt_attach(h, table_id, ext, on_sdt, self))
        return;
    self->sdt_exts_.push_back(ext);
}

void stream_check::on_sdt(void *d, dvbpsi_sdt_s *p)
{
    auto *self = static_cast<stream_check *>(d);
    self->sdt.clear();
    for (dvbpsi_sdt_service_t *sv = p->p_first_service; sv; sv = sv->p_next) {
        std::string name;
        for (dvbpsi_descriptor_t *ds = sv->p_first_descriptor; ds; ds = ds->p_next)
            if (ds->i_tag == 0x48 && ds->i_length >= 3) {
                const uint8_t *b = ds->p_data;
                const size_t prov = b[1];
                if (2 + prov < ds->i_length)
                    name.assign(reinterpret_cast<const char *>(b + 3 + prov),
                                std::min<size_t>(b[2 + prov], ds->i_length - 3 - prov));
            }
        self->sdt[sv->i_service_id] = name;
    }
    dvbpsi_sdt_delete(p);
}

bool stamp_arrivals(int fd)
{
    const int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

ssize_t receive_stamped(int fd, uint8_t *buf, size_t size, int64_t &arrival_ns)
{
    arrival_ns = -1;
    iovec v{buf, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &m, 0);
    if (n < 0)
        return n;
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec t;
            std::memcpy(&t, CMSG_DATA(c), sizeof t);
            arrival_ns = int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
        }
    return n;
}

} // namespace tscheck
