// The program clocks of one input: one input_clock for each PCR PID it
// carries, each learnt from its own PCRs (a multiplexer that passes its
// sources' PCRs through carries programs on clocks of their own): where
// each PID's clock breaks, and what it reads at a time.
//
// The input's packets arrive together, in one order, whatever clocks their
// programs run on; so they keep one time line: the first clock's (the first
// PCR PID heard that still carries PCRs) places every packet of the input,
// and an output sends each in that order. Another PCR PID's clock reads, at
// a card time, the time line's clock then plus its distance from it: the
// distance each of its PCRs has from the time line's clock at the PCR's
// place (between two PCRs of the time line at the rate those two give,
// ISO/IEC 13818-1 2.4.2.2), as the line they lie on (its slope the two
// clocks' frequencies apart, from the first the rate each clock's PCRs give
// against the input's packets there) while they do; once one lies off it (a
// multiplexer's jitter, a step between the two, a variable rate) followed
// by a line at the slope they had (where they never lay on one for a
// second, nor surely for less, the frequencies' as learnt, reached at a
// few ppm a second), pulled towards them by a few ns a PCR and a quarter
// of a ppm at most. So every program's PCRs go out on their positions with
// the values its own source gave them there, and its time stamps keep their
// distance to its clock, however far its clock runs from the other
// programs'; and where its source placed its PCRs less exactly than the
// time line's, its PCRs keep their rate on the output. Before its first
// distance is measured, it reads its own PCRs at the place the time line
// gives. An output flags the next PCR of every PID of the input where the
// time line starts an epoch. Where the time line's PID stops carrying PCRs
// (its program's PCRs moved to another PID, its stream ended) the next
// clock takes the time line over where it stood: its line moved to read
// there what the outputs read of its program, the input's packets keeping
// their places, its epoch numbered as the time line's was (the outputs see
// no new time base: none is).
//
// A new time base without the discontinuity indicator (an encoder that
// fails over to another) shows first as counters that break (every PID's
// at once) and only at its first PCR as a clock that stepped. So from a
// counter break of the input on, its packets wait until every clock has
// heard a PCR after it, or kBreakHoldNs: a clock that stepped there starts
// its new epoch at the break, and the outputs send nothing of the new time
// base before its flagged PCR; a clock that went on (a packet lost on the
// way) times them as before.
//
// A clock's first PCR is read at its place on the time line, which the
// time line's first PCR alone cannot give (no rate yet, at the input's
// start). So from a clock's first PCR that the time line cannot place,
// the input's packets wait until it can, or kBreakHoldNs, as they do
// after a break (an input of one PCR PID never waits so).
//
// Up to kClocks PCR PIDs of an input get a clock; a further one gets none
// (its PCRs pass unchanged). A PID that carries no PCR for a second of
// the input lets its clock go. Epoch numbers run on across the clocks of
// the input, so that an output never takes a clock made anew for an epoch
// it stamped before.
//
// Multiplexer thread only, like the clocks.
#pragma once

#include "packet/input_clock.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace mcf {

class input_clocks {
public:
    static constexpr unsigned kClocks = 8;
    static constexpr unsigned kPids = 0x2000;
    // How long after a counter break the input's packets wait at most for
    // the PCRs that say whether its time base changed there: a PCR is
    // never more than 100 ms from the last (ISO/IEC 13818-1 2.7.2).
    static constexpr int64_t kBreakHoldNs = 110'000'000;

    input_clocks() = default; // as reset() leaves it
    input_clocks(const input_clocks &) = delete;
    input_clocks &operator=(const input_clocks &) = delete;

    // Packet `pos` of the input, in a datagram received at rx_ns with
    // `after` packets after it: one test for most packets.
    void packet(const uint8_t *b, unsigned pid, uint64_t pos, int64_t rx_ns, unsigned after)
    {
        if (__builtin_expect((b[3] & 0x20) != 0, 0) && b[4] >= 7 && (b[5] & 0x10))
            pcr(b, pid & (kPids - 1), pos, rx_ns, after);
    }
    // After each datagram (received at rx_ns), the input's count of
    // packets after it: a PID that no longer carries PCRs lets its clock
    // go; a break waited for long enough is let go.
    void datagram_done(uint64_t pos, int64_t rx_ns)
    {
        if (__builtin_expect(used_ != 0, 1))
            for (unsigned k = 0; k < kClocks; ++k)
                if ((used_ >> k & 1) && clocks_[k].stale(pos))
                    let_go(k, rx_ns);
        if (__builtin_expect(break_.held(), 0) && break_.waited_out(rx_ns))
            end_hold(break_);
        if (__builtin_expect(open_.held(), 0) && open_.waited_out(rx_ns))
            end_hold(open_);
    }
    // Packet `pos`, received at rx_ns, broke its PID's continuity counter
    // unannounced (the input's check found it).
    void note_break(uint64_t pos, int64_t rx_ns);
    // The clock that follows PCR PID `pid` itself, null where none does.
    const input_clock *of_pcr_pid(unsigned pid) const
    {
        const uint8_t s = slot_of_[pid & (kPids - 1)];
        return s ? &clocks_[s - 1] : nullptr;
    }
    // The time line's epoch packet `pos` belongs to (0: none), numbered on
    // across the clocks that took the time line over.
    uint32_t line_epoch(uint64_t pos) const
    {
        return first_ >= 0 ? line_of(clocks_[unsigned(first_)].epoch_of(pos)) : 0;
    }
    // Card time (ns) at which packet `pos`, received at rx_ns, is due on
    // an output: by the time line (input_clock::due_ns); from a counter
    // break on, not before the break is let go; a sender's surplus at once
    // (surplus()).
    int64_t due_ns(uint64_t pos, int64_t rx_ns) const
    {
        if (first_ < 0)
            return rx_ns + kClockDelayNs;
        if (__builtin_expect(pos >= break_.pos, 0))
            return break_.due_ns(rx_ns);
        if (__builtin_expect(pos >= open_.pos, 0))
            return open_.due_ns(rx_ns);
        if (__builtin_expect(surplus(pos), 0))
            return INT64_MIN / 2;
        return clocks_[unsigned(first_)].due_ns(pos, rx_ns);
    }
    // Whether packet `pos`, waiting still, is the surplus of a sender
    // ahead of its PCRs, by the time line's cuts (input_clock::surplus).
    // The outputs shed it, whole PES at counter jumps.
    bool surplus(uint64_t pos) const { return first_ >= 0 && clocks_[unsigned(first_)].surplus(pos); }
    // Where the time line's newest epoch starts and its number (0: none):
    // a packet from there on is of a new time base where the number
    // changed since the last packet an output sent of the input.
    uint64_t line_from() const { return first_ >= 0 ? clocks_[unsigned(first_)].epoch_from() : UINT64_MAX; }
    uint32_t line_newest() const { return first_ >= 0 ? line_of(clocks_[unsigned(first_)].epoch()) : 0; }
    // Where the time line last cut a sender ahead of its PCRs (0: never):
    // line_from() there, its newest epoch is that cut.
    uint64_t line_cut() const { return first_ >= 0 ? clocks_[unsigned(first_)].cut_pos() : 0; }
    // The clock of PCR PID `pid`, epoch n, at card time t (27 MHz ticks,
    // not reduced), in time line epoch `line`: false where it cannot tell.
    bool ticks_at(unsigned pid, uint32_t n, uint32_t line, int64_t t, double &ticks) const;
    // Moves each time any clock's due times may have changed.
    uint32_t version() const
    {
        uint32_t v = generation_;
        for (unsigned k = 0; k < kClocks; ++k)
            if (used_ >> k & 1)
                v += clocks_[k].version();
        return v;
    }
    // What changed on one of the clocks since the last call, and its PID.
    struct told {
        input_clock::news what;
        unsigned pid;
    };
    told take_news();
    // Starts afresh: the input was made anew.
    void reset();

private:
    void pcr(const uint8_t *b, unsigned pid, uint64_t pos, int64_t rx, unsigned after);
    void let_go(unsigned k, int64_t rx);
    // The time line's epochs as the outputs number them, and back.
    uint32_t line_of(uint32_t epoch) const { return epoch ? epoch + line_shift_ : 0; }
    uint32_t epoch_of_line(uint32_t line) const { return line ? line - line_shift_ : 0; }
    // A PCR of a clock other than the time line's, kept until the time
    // line has a PCR past it; the distances of those waiting, measured.
    void note_distance(unsigned k, uint64_t pos);
    void measure_distances();
    bool heard_since(uint64_t pos) const; // every clock a PCR at pos or after
    static constexpr uint64_t kNoBreak = UINT64_MAX;
    // The input's packets from `pos` on (received from rx on) waiting, for
    // kBreakHoldNs at most: for the PCRs after a counter break, or until
    // the time line places a clock's first PCR.
    struct hold {
        uint64_t pos = kNoBreak;
        int64_t rx = 0;
        bool held() const { return pos != kNoBreak; }
        bool waited_out(int64_t now) const { return now - rx > kBreakHoldNs; }
        int64_t due_ns(int64_t rx_ns) const { return std::max(rx_ns, rx + kBreakHoldNs) + kClockDelayNs; }
    };
    void end_hold(hold &h)
    {
        h.pos = kNoBreak;
        ++generation_;
    }

    // The distance (ticks) of a clock other than the time line's from
    // the time line's clock, as a line over the time line's ticks L:
    // d + r x (L - at), for the epochs `own` of the clock and `line` of
    // the time line; the newest distances measured, and the PCRs waiting
    // for the time line's next.
    struct distance {
        static constexpr unsigned kSeen = 128, kWaiting = 16;
        bool set = false, exact = false, fitted = false;
        uint32_t own = 0, line = 0;
        double d = 0, at = 0, r = 0, from = 0; // from: L where it was set
        double sure = 1;                       // how sure r is while exact (a share)
        double seen_L[kSeen] = {}, seen_d[kSeen] = {};
        unsigned n_seen = 0;
        uint64_t wait_pos[kWaiting] = {};
        unsigned wait_head = 0, n_wait = 0;
    };
    static bool fit(const distance &d, double &r, double &at_L, double &spread);
    distance dist_[kClocks];
    input_clock clocks_[kClocks];
    uint16_t pid_of_[kClocks] = {};
    uint32_t used_ = 0;           // bit k: clocks_[k] follows pid_of_[k]
    int first_ = -1;              // the time line
    uint32_t line_shift_ = 0;     // its epochs' numbers as the outputs know them, less their own
    uint64_t born_[kClocks] = {}; // when each clock was taken, counted in births_
    uint64_t births_ = 0;
    uint32_t epochs_ = 0;                  // epoch numbers given out before the newest clock
    uint32_t generation_ = 0;              // moves when a clock is taken or let go
    std::array<uint8_t, kPids> slot_of_{}; // PCR PID -> clock + 1, 0 none
    hold break_;                           // a counter break waiting for its PCRs
    hold open_;                            // a clock's first PCR the time line cannot place yet
};

} // namespace mcf
