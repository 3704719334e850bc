// An input's program clock against the card's, and when each of its packets
// is due on an output.
//
// A source (an encoder, a multiplexer) sends its packets on its own 27 MHz
// clock: its PCRs say when each byte left it (ISO/IEC 13818-1 2.4.2.2: the
// bytes between two PCRs at the rate those two give, whatever the rate does
// from one interval to the next). The card receives them on its clock, late
// by the network's delay, which varies: a datagram held up in a switch or a
// stalled sender arrives late, never early. So the datagrams that arrive
// first, against the source's clock, give the relation of the two clocks:
// its lower envelope. The clock keeps that relation as a line, source ticks
// against card time, whose slope follows the source's frequency (an encoder
// may be 30 ppm off, two of them 60 ppm apart, a faulty one more), so that
// every program keeps its own source's clock on the outputs, whatever the
// others do.
//
// A packet is due on an output a fixed delay (kClockDelayNs) after the card
// time its place on the source's clock maps to: the room a datagram has to
// arrive late. An output places it in its first slot from then on and
// stamps a PCR with the source's clock at that slot's time, less the delay:
// within one packet of the PCR it came with, so that the program's PTS and
// DTS keep their distance to its PCR whatever the input's delivery does
// (late, in bursts, at a varying rate).
//
// The slope moves slowly, so that the PCRs an output stamps keep to a
// constant rate over any second as a monitor judges them; what it has not
// followed yet is taken up by the delay, not by the PCRs. Once it has
// reached the source's frequency as the least delayed PCRs of the last
// minutes give it, it moves no faster than a source's clock may drift: a
// new time base is learnt afresh.
//
// A clock follows one PCR PID of the input (input_clocks.h keeps one for
// each): programs of one input may run on clocks of their own. Where its
// clock breaks (a PCR flagged discontinuous, a step forward beyond what a
// late delivery explains, a step back, a delivery late for good) the clock
// starts a new epoch there: the outputs flag the first PCR of it. A PCR
// that comes late, however late, is no break by itself: a sender held up
// catches up, and its program's clock goes on. A sender that sends faster
// than its own PCRs (a file played out fast) keeps its program on its PCRs'
// clock: what it sends ahead of that clock waits, up to the room the
// outputs have for early packets; beyond it the clock cuts (a new epoch at
// the PCR that came too early, placed at its arrival) and what still
// waits from before the cut, due after it, is its surplus, which the
// outputs shed whole. What was due before the cut still goes out on its
// time, however late the machine lets an output take it: each output
// keeps of the program what it keeps on time.
// A sender slower than its PCRs (its deliveries late for good again and
// again) is timed by its arrival instead, said once in the log: what did
// not come cannot be sent. Before its first PCR, and for an input without
// any, a packet is due the delay after its arrival.
//
// Times are monotonic ns (receive stamps where the kernel gave them);
// positions count the input's packets. Multiplexer thread only, but for the
// figures the statistics read.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace mcf {

// How long after its place on its source's clock (the time its lower
// envelope of arrivals gives it) a packet is due on an output: what a
// datagram may come late by and still go out on its place.
constexpr int64_t kClockDelayNs = 60'000'000;
// A due time is never further ahead of its arrival than the delay and the
// room the outputs have for a sender that runs early (250 ms).
constexpr int64_t kMaxAheadNs = kClockDelayNs + 250'000'000;
// A PCR come this much later than its place on its epoch's line is from a
// sender held up that long or from a source that paused: the next PCR
// tells which (one held up catches up, one that paused goes on as late).
// Until it does, a packet come that late goes by its arrival; a held
// sender's backlog is late; a source that paused starts a new epoch at
// the PCR that came far late.
constexpr int64_t kFarLateNs = 1'500'000'000;
// 27 MHz in ticks per ns, and the modulus of a PCR (2^33 x 300).
constexpr double kTicksPerNs = 0.027;
constexpr uint64_t kPcrModulus = 2576980377600ull;

class input_clock {
public:
    // What changed (the caller logs it, braked): a new epoch where the
    // source said so (a PCR flagged discontinuous, PCRs and arrivals
    // agreeing again after a time by arrival), one where its clock stepped
    // unannounced or its delivery went late for good, a cut of a sender
    // ahead of its PCRs (what waits from before it is surplus), or timing
    // by arrival from here (a sender slower than its PCRs).
    enum class news : uint8_t { none, announced, step, cut, arrival };

    // ---- multiplexer ----
    // A PCR of the followed PID: packet `pos` of the input (its count of
    // packets before this one), in a datagram received at rx_ns with
    // `after` packets after it. A datagram arrives once its last packet is
    // sent: a PCR before the end of it left that many packets earlier.
    // `anchor`, where not INT64_MIN, is the card time another clock of the
    // input places packet `pos` at: the clock's first epoch starts there
    // rather than at its arrival, so that the input's clocks time its
    // packets alike (none waits behind another's for the first PCR's own
    // lateness).
    void pcr(const uint8_t *b, uint64_t pos, int64_t rx_ns, unsigned after, int64_t anchor = INT64_MIN);
    // Whether the PID carried no PCR for a second of the input by the
    // input's count of packets `pos`.
    bool stale(uint64_t pos) const { return have_ && pos - last_pcr_pos_ > stale_pkts_; }
    // Whether it has heard a PCR (and not been reset since).
    bool started() const { return have_; }
    // Whether it times the input's packets (input_clocks.h): only that
    // clock cuts a sender ahead of its PCRs (one sender: its other PIDs'
    // clocks read the positions it keeps).
    void set_line(bool on) { line_ = on; }
    // The input's count of packets before its last PCR, and that PCR
    // (ticks, not reduced).
    uint64_t last_pcr_pos() const { return last_pcr_pos_; }
    double last_pcr_ticks() const { return last_ticks_; }
    // Where the clock last cut a sender ahead of its PCRs (0: never).
    uint64_t cut_pos() const { return cut_pos_; }
    // Whether packet `pos`, waiting still, is the surplus of a sender ahead
    // of its PCRs: from before a cut, and due by its epoch's line no
    // earlier than the cut (what the outputs had sent by then on their
    // time, had the machine not held them up), or no longer placed at all.
    bool surplus(uint64_t pos) const { return pos < cut_pos_ && cut_off(pos); }
    // Where the newest epoch starts (its first packet), 0 none.
    uint64_t epoch_from() const { return epoch_n_ ? epochs_[(epoch_n_ - 1) % kEpochs].from : 0; }
    // The newest epoch, begun at a PCR that stepped unannounced, starts
    // earlier: at `from`, where the input broke (its counters) after the
    // last PCR of the epoch before. The packets from there on are of the
    // new time base, timed by it (by their arrival against its first PCR's
    // until a second one comes).
    void start_epoch_at(uint64_t from);
    // Card time (ns) at which packet `pos`, received at rx_ns, is due on an
    // output. Between two PCRs a packet's time is linear in its position:
    // the span the last answer came from answers the next one while its
    // epoch's line stays as it was.
    int64_t due_ns(uint64_t pos, int64_t rx_ns) const
    {
        if (span_.line == line_version_ && pos - span_.from < span_.packets) {
            const int64_t due = int64_t(span_.t + double(pos - span_.from) * span_.ns_per_packet) + kClockDelayNs;
            if (due < rx_ns - kFarLateNs && !backlog_)
                return rx_ns + kClockDelayNs;
            return std::min(due, rx_ns + kMaxAheadNs);
        }
        return due_by_points(pos, rx_ns);
    }
    // The epoch packet `pos` belongs to (0: before the first PCR). Epochs
    // are numbered on from `base` (set_epoch_base), so that a clock made
    // anew for a PID never repeats a number an output still holds.
    uint32_t epoch_of(uint64_t pos) const;
    void set_epoch_base(uint32_t base) { epoch_base_ = base; }
    // The source's clock of epoch e at card time t (27 MHz ticks, not
    // reduced modulo a PCR's range); false when the epoch is gone or none.
    bool ticks_at(uint32_t e, int64_t t, double &ticks) const;
    // The source's clock at packet `pos` as its PCRs place it (ticks, not
    // reduced): false where no PCR of its epoch is known.
    bool ticks_of(uint64_t pos, double &ticks) const;
    // The slope of epoch n's line (ticks per ns: its source's frequency
    // as the clock follows it): false where the epoch is gone or timed by
    // arrival.
    bool slope_of(uint32_t n, double &f) const;
    // Where on the input epoch n's line places card time t, as a
    // fractional count of the input's packets (between two PCRs at the
    // rate those two give, past the last at the last interval's): false
    // where it cannot (the epoch gone or timed by arrival, one PCR of it).
    bool position_at(uint32_t n, int64_t t, double &pos) const;
    // The clock of epoch n at fractional position `pos` of the input, as
    // its PCRs around it place it (past the last or before the first PCR
    // kept, at the interval next to it): false where it has not two PCRs.
    bool ticks_at_position(uint32_t n, double pos, double &ticks) const;
    // The card time packet `pos` has on its epoch's line (its due time
    // less the delay, unbounded): false where the clock cannot place it
    // (no PCR of its epoch, or timed by arrival).
    bool place_ns(uint64_t pos, double &t) const;
    // Moves each time a PCR or an epoch changes what due_ns answers.
    uint32_t version() const { return version_; }
    // The newest epoch (0: none yet).
    uint32_t epoch() const { return epoch_n_ ? epoch_base_ + epoch_n_ : 0; }
    // What changed since the last call (one thing at a time); peek_news
    // leaves it.
    news peek_news() const { return news_; }
    news take_news()
    {
        const news n = news_;
        news_ = news::none;
        return n;
    }
    // The newest epoch's line moved to read `ticks` at card time t, at
    // slope f (ticks per ns): the input's time line taken over from another
    // clock, whose reading of this one's program it keeps, so that its
    // packets keep their places and its PCRs their values and rate; how
    // late its deliveries came against the line moves with it, and what
    // it learns of its source's frequency moves it on from there.
    void move_line(int64_t t, double ticks, double f);
    // Starts afresh: the input was made anew.
    void reset();

    // ---- any thread ----
    // The followed clock's offset from 27 MHz in parts per billion as the
    // clock counts it now (0 while unknown or timed by arrival).
    int32_t offset_ppb() const { return offset_ppb_.load(std::memory_order_relaxed); }

    input_clock() = default;
    input_clock(const input_clock &) = delete;
    input_clock &operator=(const input_clock &) = delete;

private:
    struct epoch_rec {
        uint32_t n = 0;       // 0: unused
        uint64_t from = 0;    // the position of its first PCR
        bool arrival = false; // timed by arrival
        bool cut = false;     // begun where the clock cut a sender ahead of its PCRs
        // The line: ticks = a + f x (t - t_a), f in ticks per ns.
        double a = 0, f = kTicksPerNs;
        int64_t t_a = 0;
        int64_t start = 0; // the card time its first PCR was placed at
    };
    struct point {
        uint64_t pos = 0;
        double ticks = 0; // unwrapped
        int64_t rx = 0;
        uint32_t epoch = 0;
    };
    // The least delayed PCR of a bin of card time.
    struct bin_rec {
        int64_t rx;
        double ticks;
    };
    static constexpr size_t kPoints = 256, kEpochs = 8, kBins = 128, kBlocks = 128;

    // What closing a bin asks of the next PCR: nothing, a new epoch there
    // (late for good, or PCRs and arrivals agreeing again), a cut of a
    // sender ahead of its PCRs, or an epoch timed by arrival.
    enum class turn : uint8_t { none, epoch, recovered, cut, arrival };

    int64_t due_by_points(uint64_t pos, int64_t rx_ns) const;
    bool cut_off(uint64_t pos) const;
    bool interval_of(uint32_t n, double x, bool by_ticks, const point *&p, double &per) const;
    void start_epoch(uint64_t pos, double ticks, int64_t rx, bool arrival, news why, double f = 0, bool keep = false);
    void follow(double ticks, uint64_t pos, int64_t rx);
    turn close_bin(int64_t rx);
    // The slope of the lower edge of the newest `most` of `count` records
    // of a ring of `size` into estimate_ and its standard error into
    // spread_ (left as they are where too few, or too short a span), and
    // a point of its line into fit_on_.
    void fit(const bin_rec *ring, size_t count, size_t size, size_t most = SIZE_MAX);
    double arrival_offset(const epoch_rec &e, double ticks, int64_t rx) const; // ns late against the line
    double envelope(const epoch_rec &e, int64_t now, int64_t span) const;
    const epoch_rec *find_epoch(uint32_t n) const;
    const epoch_rec *epoch_at(uint64_t pos) const;
    epoch_rec &current() { return epochs_[(epoch_n_ - 1) % kEpochs]; }

    uint32_t epoch_base_ = 0; // what epoch numbers count on from
    uint64_t last_pcr_pos_ = 0;
    uint64_t cut_pos_ = 0;
    uint64_t stale_pkts_ = 4096;
    // A PCR come far late (kFarLateNs), waiting for the next to say whether
    // its sender was held up or paused: its lateness (ns) and ticks; and
    // whether what comes that late is a held sender's backlog (late).
    bool far_late_ = false, backlog_ = false;
    bool line_ = true;
    double far_late_off_ = 0, far_late_ticks_ = 0;
    bool have_ = false;
    uint64_t last_raw_ = 0; // the last PCR as sent
    double last_ticks_ = 0; // and unwrapped
    int64_t last_rx_ = 0;
    uint64_t last_pos_ = 0;
    double tpp_ = 0;      // ticks a packet of the input's last interval took
    double fast_tpp_ = 0; // the fewest of its last intervals (its fastest rate)
    static constexpr size_t kTpps = 64;
    double tpps_[kTpps] = {};
    size_t n_tpps_ = 0;
    epoch_rec epochs_[kEpochs];
    uint32_t epoch_n_ = 0;
    point points_[kPoints];
    size_t n_points_ = 0;     // points kept (the newest kPoints)
    mutable size_t hint_ = 0; // where the last search by position ended
    // The epoch's envelope: bins of card time, the one being filled, the
    // reference it keeps to, since when it has been late for good.
    bin_rec bins_[kBins];
    size_t n_bins_ = 0;
    bin_rec blocks_[kBlocks];
    size_t n_blocks_ = 0;
    bin_rec block_best_{};
    double block_best_off_ = 0;
    int64_t bin_start_ = 0;
    bool bin_have_ = false;
    bin_rec bin_best_{};
    double bin_best_off_ = 0;
    int64_t epoch_rx_ = 0; // when the epoch began (card time)
    bool ref_set_ = false;
    double ref_ = 0;
    int64_t late_since_ = 0;
    // The bins' older and newer half where the estimate is theirs: its
    // estimate and spread each (0: none).
    std::array<double, 4> bins_halves_{};
    int64_t late_epochs_at_ = 0; // when the delivery last went late for good
    int64_t f_updated_ = 0;      // when the slope last moved
    bool learnt_ = false;        // the slope reached the frequency of the long span (blocks)
    double estimate_ = 0;        // the source's frequency as the bins give it (ticks per ns), 0 none
    double spread_ = 0;          // its standard error
    bin_rec fit_on_{};           // a PCR on the line fit found
    int steps_ = 0;              // steps forward close together, and when the last was
    int64_t steps_at_ = 0;
    uint32_t version_ = 0;
    // Moves when an epoch's line changes (its slope, a new epoch).
    uint32_t line_version_ = 1;
    // The span between two PCRs of an epoch the last due time came from.
    struct due_span {
        uint32_t line = 0;
        uint64_t from = 0, packets = 0;
        double t = 0; // card time (ns) of packet `from` on the line
        double ns_per_packet = 0;
    };
    mutable due_span span_;
    news news_ = news::none;
    std::atomic<int32_t> offset_ppb_{0};
};

} // namespace mcf
