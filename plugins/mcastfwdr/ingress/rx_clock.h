// Receive times in monotonic time. The kernel stamps a datagram with the
// wall clock (SO_TIMESTAMPNS is CLOCK_REALTIME), which NTP at boot or an
// operator may step at any moment; stream loss and latency are judged by
// receive times and must not see such a step. Each ingress thread
// converts its stamps once, as it takes them in, by the offset between
// the two clocks, read after every receive call: three reads of the vDSO
// clocks per call of up to ten datagrams, two comparisons per datagram.
//
// The offset changes only when the wall clock is stepped (a slew moves
// both clocks alike). A datagram stamped before a step and taken in after
// it would be misplaced by the step, so the offset before the last step is
// kept: a stamp that by the current offset lies before the step was seen,
// or after the reading, was taken before the step. What is left (a
// datagram that waited in its socket longer than the step itself) is
// placed no later than the reading.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>

namespace mcf {

// A test's view of the wall clock: maps what the machine's wall clock
// reads (and the kernel's stamps, taken on it) to what the forwarder is to
// see, so that a test steps the wall clock without moving the machine's.
// Null: the machine's own.
using wall_clock_hook = int64_t (*)(int64_t machine_ns);
inline std::atomic<wall_clock_hook> g_wall_clock_hook{nullptr};
inline void set_wall_clock_hook(wall_clock_hook h) { g_wall_clock_hook.store(h, std::memory_order_release); }

inline int64_t clock_ns(clockid_t clk)
{
    timespec t;
    clock_gettime(clk, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}
inline int64_t monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }

// One ingress thread's converter (the thread's own).
class rx_clock {
public:
    // A smaller change of the offset is reading noise, not a step; an error
    // this small is nothing to receive times judged in tenths of seconds.
    static constexpr int64_t kStepNs = 1000000;

    // Reads the offset; after each receive call, before its stamps.
    void sync()
    {
        hook_ = g_wall_clock_hook.load(std::memory_order_acquire);
        // The wall clock read between two monotonic reads; a read the thread
        // was preempted in is tried again.
        int64_t width = INT64_MAX, offset = 0, now = 0;
        for (int i = 0; i < 3 && width > kTightNs; ++i) {
            const int64_t a = monotonic_ns();
            const int64_t w = wall(clock_ns(CLOCK_REALTIME));
            const int64_t b = monotonic_ns();
            if (b - a < width) {
                width = b - a;
                offset = w - (a + (b - a) / 2);
                now = b;
            }
        }
        if (!synced_) {
            before_step_ = offset;
        } else if (offset - offset_ > kStepNs || offset_ - offset > kStepNs) {
            before_step_ = offset_;
            step_after_ = now_;
        }
        offset_ = offset;
        now_ = now;
        synced_ = true;
    }

    // A kernel stamp (wall clock ns) in monotonic ns, no later than the
    // last sync.
    int64_t to_monotonic(int64_t stamp_ns) const
    {
        const int64_t w = wall(stamp_ns);
        int64_t m = w - offset_;
        if (m < step_after_ - kStepNs || m > now_ + kStepNs)
            m = w - before_step_;
        return std::min(m, now_);
    }

private:
    static constexpr int64_t kTightNs = 20000;
    int64_t wall(int64_t machine_ns) const { return hook_ ? hook_(machine_ns) : machine_ns; }

    wall_clock_hook hook_ = nullptr;
    bool synced_ = false;
    int64_t offset_ = 0;      // wall - monotonic, as last read
    int64_t before_step_ = 0; // the same before the last step
    // The last reading that still saw the offset before the last step (a
    // quarter of the range before any: never reached, and no overflow).
    int64_t step_after_ = INT64_MIN / 4;
    int64_t now_ = 0; // monotonic ns of the last reading
};

} // namespace mcf
