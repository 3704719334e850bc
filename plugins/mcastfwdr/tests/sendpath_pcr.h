// What the send-path tests read of an output stream's PCRs.
#pragma once

#include "packet/pcr_window.h"
#include "sendpath_output.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace mcftest {

constexpr uint64_t kMod = 2576980377600ull; // 2^33 x 300
constexpr double kTicksPerPkt1M = 40608.0;  // one packet at 1 Mbit/s, 27 MHz ticks
constexpr double kTolerance = 13.5;         // 500 ns

inline uint64_t pcr_of(const uint8_t *b) { return pcr_t_to_pcr(tsphPcrGet(b + 6)); }
inline bool has_pcr(const uint8_t *b) { return (b[3] & 0x20) && b[4] > 0 && (b[5] & 0x10); }
inline bool discontinuous(const uint8_t *b) { return (b[3] & 0x20) && b[4] > 0 && (b[5] & 0x80); }
// a - b the short way round the PCR circle.
inline double circ(uint64_t a, uint64_t b) { return double(mcastfwdr_get_dist(b, a, kMod)); }

struct pcr_at {
    size_t pos;
    uint64_t pcr;
    bool disc;
};

inline std::vector<pcr_at> pcrs_on(const std::vector<ts_bytes> &out, int pid)
{
    std::vector<pcr_at> v;
    for (size_t i = 0; i < out.size(); ++i)
        if (packet_pid(out[i].data()) == pid && has_pcr(out[i].data()))
            v.push_back({i, pcr_of(out[i].data()), discontinuous(out[i].data())});
    return v;
}

// The largest distance of a PCR from what its position implies at the
// output rate, counted from the first (the output's reference).
inline double worst_error(const std::vector<pcr_at> &v, double mbps_out)
{
    double worst = 0;
    for (size_t i = 1; i < v.size(); ++i) {
        const double want = double(v[i].pos - v[0].pos) * kTicksPerPkt1M / mbps_out;
        worst = std::max(worst, std::fabs(circ(v[i].pcr, v[0].pcr) - want));
    }
    return worst;
}

// The largest distance of a PCR from the constant-rate line of the PCRs
// within half a second around it (`half` packets of the output either
// side; a PCR with the discontinuity indicator starts a new line), in
// ticks: what a monitor's PCR accuracy measures, whatever the program's
// clock does over minutes (its own frequency, tracked).
inline double worst_local_error(const std::vector<pcr_at> &v, size_t half)
{
    double worst = 0;
    size_t lo = 0, hi = 0, stretch = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i].disc) {
            stretch = i;
            hi = std::max(hi, i);
        }
        lo = std::max(lo, stretch);
        while (v[i].pos - v[lo].pos > half)
            ++lo;
        while (hi + 1 < v.size() && !v[hi + 1].disc && v[hi + 1].pos - v[i].pos <= half)
            ++hi;
        if (hi - lo < 4)
            continue;
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        const double n = double(hi - lo + 1);
        for (size_t k = lo; k <= hi; ++k) {
            const double x = double(v[k].pos) - double(v[i].pos), y = circ(v[k].pcr, v[i].pcr);
            sx += x;
            sy += y;
            sxx += x * x;
            sxy += x * y;
        }
        const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx), icpt = (sy - slope * sx) / n;
        worst = std::max(worst, std::fabs(icpt)); // PCR i sits at x = 0, y = 0
    }
    return worst;
}

// For a failure message: where a PID's PCRs are flagged, and where one is
// off its position at `bps` by more than 500 ns (counted from the third,
// or from the last flagged one), in seconds of the output.
inline std::string pcr_faults(const std::vector<ts_bytes> &out, int pid, int bps)
{
    const std::vector<pcr_at> v = pcrs_on(out, pid);
    std::ostringstream s;
    s.precision(4);
    size_t ref = 2, told = 0;
    for (size_t i = 3; i < v.size() && told < 12; ++i) {
        const double at = double(v[i].pos) * 1504 / bps;
        if (v[i].disc) {
            s << "flagged at " << at << " s; ";
            ref = i;
            ++told;
            continue;
        }
        const double off = circ(v[i].pcr, v[ref].pcr) - double(v[i].pos - v[ref].pos) * kTicksPerPkt1M * 1e6 / bps;
        if (std::fabs(off) > kTolerance) {
            s << "off at " << at << " s by " << off / 0.027 << " ns; ";
            ++told;
        }
    }
    return s.str();
}

} // namespace mcftest
