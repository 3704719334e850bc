// An input's own rate, as its program clock tells it: the packets between
// two PCRs of one PCR PID over the ticks between them (ISO/IEC 13818-1
// 2.4.2.2: a constant-rate multiplex's PCRs give its rate exactly). The
// configured rate of an input is what its operator typed; its PCRs are
// what its sender does. Arrival times play no part: a sender late by
// 300 ms, or one that sends in bursts, has the same rate.
//
// The intervals are taken in runs: an interval that agrees with the run's
// rate (within 1 us or 0.01 %) lengthens it. One that does not is a step
// of the clock (a splice, a loop's seam), lost packets, or a new rate: it
// starts a candidate run, which replaces the run once it has held for
// more than a moment (kSettle*), and is forgotten at the first interval
// that agrees with the run again. A rate is given once its run has held
// that long; from then on the run only grows (the rate given does not
// move with it: the outputs take it once). Lost packets make an interval
// disagree, and so do PCRs flagged discontinuous or more than 100 ms
// apart (no interval at all): neither is a rate.
//
// One PCR PID is followed: the first that carries a PCR, until it carries
// none for a second of the input (then the next one seen). Multiplexer
// thread only, but for the figure the statistics read.
#pragma once

#include <atomic>
#include <cstdint>

namespace mcf {

// The rate the outputs count for an input configured at `configured`
// whose PCRs hold `measured` (0: unknown): the configured one, unless the
// measured one is more than 0.05 % away (500 ppm: the measure's error is
// a few ppm, a program clock may be 30 ppm off, and an output mixing
// inputs drifts against a program by as much as its input's rate is off).
int input_rate_in_use(int configured, double measured);

class input_rate {
public:
    // ---- multiplexer ----
    // Packet i of the datagram being handled (its PID), in the order
    // received: one test for most packets (no adaptation field).
    void packet(const uint8_t *b, unsigned pid, unsigned i)
    {
        if (__builtin_expect((b[3] & 0x20) != 0, 0) && (pid_ < 0 || int(pid) == pid_) && b[4] >= 7 && (b[5] & 0x10))
            pcr(b, int(pid), pkts_ + i + 1);
    }
    // After each datagram, with its n packets: a followed PID that no
    // longer carries PCRs is let go.
    void datagram_done(unsigned n)
    {
        pkts_ += n;
        if (pid_ >= 0 && pkts_ - pcr_at_ > stale_pkts_)
            pid_ = -1;
    }
    // The rate the input's PCRs have held for more than a moment (bit/s),
    // 0 while none has; and the packets of the input since that rate began.
    double bps() const { return bps_; }
    uint64_t packets_at_rate() const { return pkts_ - since_; }
    // The input's ticks per packet as its run so far has them (27 MHz), 0
    // before its first interval.
    double ticks_per_packet() const { return run_.intervals ? run_.ticks / run_.pkts : 0; }
    // True once for each new rate given.
    bool take_news()
    {
        const bool n = news_;
        news_ = false;
        return n;
    }
    // ---- any thread ----
    // The rate its PCRs give now (bit/s, its run so far), 0 while unknown.
    int32_t measured_bps() const { return measured_.load(std::memory_order_relaxed); }

private:
    struct run {
        double pkts = 0, ticks = 0;
        unsigned intervals = 0;
        uint64_t from = 0; // the input's packet count where it began
    };
    void pcr(const uint8_t *b, int pid, uint64_t at);
    void interval(uint64_t pkts, double ticks, uint64_t at);
    static bool agrees(const run &r, double pkts, double ticks);
    static bool settled(const run &r);

    uint64_t pkts_ = 0; // of the datagrams handled
    int pid_ = -1;
    bool have_ = false;   // a PCR of the followed PID to count from
    uint64_t last_ = 0;   // its value (27 MHz)
    uint64_t at_ = 0;     // and the packet count then (that packet counted)
    uint64_t pcr_at_ = 0; // the packet count at the followed PID's last PCR
    uint64_t stale_pkts_ = kStaleMinPkts;
    run run_, cand_;
    double bps_ = 0;
    uint64_t since_ = 0;
    bool news_ = false;
    std::atomic<int32_t> measured_{0};

    static constexpr uint64_t kStaleMinPkts = 4096;
};

} // namespace mcf
