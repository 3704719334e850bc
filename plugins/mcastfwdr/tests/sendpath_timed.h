// Streams handed to the send path as a card receives them: each input's
// datagrams of seven packets with the receive time they arrive at, the
// multiplexer's cycle every millisecond of that time filling every output's
// slots, and its stream-loss check every 197 ms. Time is the test's own
// (monotonic ns from an arbitrary start), so that a run is the same on any
// machine.
#pragma once

#include "ingress/input_list.h"
#include "ingress/manager_input.h"
#include "packet/pcr_window.h"
#include "egress/ts_validation.h"
#include "router/send.h"
#include "sendpath_output.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace mcftest {

constexpr int64_t kMs = 1000000;
constexpr int64_t kSec = 1000000000;

// The time (ns from the stream's first PCR) at which a source sends each
// packet of `ts`: where its first PCR PID places it, the bytes between two
// PCRs at the rate those two give (ISO/IEC 13818-1 2.4.2.2), before the
// first and after the last at the rate of the interval next to them.
inline std::vector<int64_t> send_times(const std::vector<uint8_t> &ts)
{
    const size_t n = ts.size() / 188;
    std::vector<std::pair<size_t, double>> pcr; // packet, ticks (unwrapped)
    int pid = -1;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t *b = &ts[i * 188];
        if (!((b[3] & 0x20) && b[4] >= 7 && (b[5] & 0x10)))
            continue;
        const int p = (b[1] & 0x1F) << 8 | b[2];
        if (pid < 0)
            pid = p;
        if (p != pid)
            continue;
        double v = double(pcr_t_to_pcr(tsphPcrGet(b + 6)));
        if (!pcr.empty())
            while (v < pcr.back().second - 1e12)
                v += 2576980377600.0;
        pcr.push_back({i, v});
    }
    std::vector<int64_t> t(n, 0);
    if (pcr.size() < 2)
        return t;
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        while (k + 2 < pcr.size() && pcr[k + 1].first <= i)
            ++k;
        const auto [p0, v0] = pcr[k];
        const auto [p1, v1] = pcr[k + 1];
        const double ticks = v0 + (double(i) - double(p0)) * (v1 - v0) / double(p1 - p0);
        t[i] = int64_t(std::llround((ticks - pcr[0].second) / 0.027));
    }
    return t;
}

// One input's datagrams: rx[k] is the receive time of datagram k (packets
// 7k to 7k + 6), -1 for one that never arrives. `fed`, when given, learns
// of each datagram once the send path took it (its first packet, how many).
struct timed_input {
    manager_input *mi;
    const std::vector<uint8_t> *ts;
    std::vector<int64_t> rx;
    size_t next = 0;
    std::function<void(size_t first, size_t n)> fed = {};
};

// A synthetic stream's packet times (seconds) as send times (ns).
inline std::vector<int64_t> send_ns(const std::vector<double> &at)
{
    std::vector<int64_t> sent;
    sent.reserve(at.size());
    for (double x : at)
        sent.push_back(int64_t(std::llround(x * 1e9)));
    return sent;
}

// Datagram receive times of a source that sends each datagram when its
// last packet is due (`sent`: send_times of its stream), `delay` later,
// from `start` on; its clock `ppm` fast against the card's (its stream's
// time passes that much faster than the card's).
inline std::vector<int64_t> arrivals(const std::vector<int64_t> &sent, int64_t start, int64_t delay = 0, double ppm = 0)
{
    std::vector<int64_t> rx;
    for (size_t i = 0; i < sent.size(); i += 7) {
        const size_t last = std::min(i + 6, sent.size() - 1);
        rx.push_back(start + delay + int64_t(std::llround(double(sent[last]) / (1 + ppm * 1e-6))));
    }
    return rx;
}

// The arrivals of a sender the machine held up from `from` to `to`: what
// it would have sent meanwhile comes at once at `to`.
inline std::vector<int64_t> held_back(std::vector<int64_t> rx, int64_t from, int64_t to)
{
    for (int64_t &t : rx)
        if (t >= from && t < to)
            t = to;
    return rx;
}

// An output the run fills, and what it does with each packet it sends.
// `reads`, when given, says whether its egress reads the pool at a cycle's
// time (an egress held up leaves the packets there); `takes`, how many
// packets of its pool it takes then at most, counted as its egress thread
// counts them (slots_read): its pace (else all of them).
// `cc`, when given, checks the continuity of what is taken as the egress
// thread does: a jump the send path made to show a loss (the pool entry
// says so) is no error.
struct timed_output {
    manager_output *mo;
    std::function<void(const ts_bytes &)> sent;
    std::function<bool(int64_t now)> reads = {};
    std::function<uint32_t(int64_t now)> takes = {};
    ts_validation *cc = nullptr;
};

// Hands the inputs' datagrams to the send path in the order they arrive
// (the first input's first where two arrive together), runs the cycle at
// every millisecond from the first arrival until `until` (or the last
// arrival and 200 ms more), draining each output's pool into its `sent`.
// `cycle`, when given, is called at every cycle's time before the outputs
// fill their slots (the test may change things there). While `stalled`
// says so, the multiplexer does not come round (datagrams wait for it,
// the slots are not filled); the egress threads go on. While
// `ingress_stalled` says so, the ingress threads take nothing in
// (datagrams wait in their sockets), the multiplexer goes on: it hands the
// outputs the time up to which their datagrams are handled. Answers the
// first and the last cycle's time: the outputs sent the slots between
// them.
struct run_span {
    int64_t first = 0, last = 0;
    double seconds() const { return double(last - first) / 1e9; }
};
inline run_span run_timed(std::vector<timed_input> &ins, const std::vector<timed_output> &outs, int64_t until = -1,
                          const std::function<void(int64_t)> &cycle = {},
                          const std::function<bool(int64_t)> &stalled = {},
                          const std::function<bool(int64_t)> &ingress_stalled = {})
{
    int64_t first = INT64_MAX, last = 0;
    for (const timed_input &in : ins)
        for (int64_t t : in.rx)
            if (t >= 0) {
                first = std::min(first, t);
                last = std::max(last, t);
            }
    if (first == INT64_MAX)
        return {};
    if (until < 0)
        until = last + 200 * kMs;
    auto drain = [&outs](int64_t now) {
        for (const timed_output &o : outs) {
            if (o.reads && !o.reads(now))
                continue;
            mcastfwdr_ts_pool *pool = o.mo->egress ? o.mo->egress->ts_pool : nullptr;
            uint16_t pid = 0;
            unsigned meta_len = 0;
            uint8_t meta[64];
            uint32_t budget = o.takes ? o.takes(now) : UINT32_MAX;
            for (const uint8_t *p;
                 budget > 0 && (p = pool ? ts_pool_read_unlocked(pool, &pid, meta, &meta_len) : nullptr); --budget) {
                if (o.takes)
                    ++o.mo->egress->slots_read;
                ts_bytes b;
                std::copy(p, p + 188, b.begin());
                apply_out_pid(b, pid);
                if (o.cc) {
                    if (pid & TS_POOL_LOSS_SHOWN)
                        ts_validation_restart_pid(o.cc, unsigned(packet_pid(b.data())));
                    ts_pkt_check_cc(o.cc, b.data());
                }
                if (o.sent)
                    o.sent(b);
            }
        }
    };
    int64_t next_check = first, now = first, handled_since = -1;
    for (; now <= until; now += kMs) {
        if (stalled && stalled(now)) {
            drain(now);
            continue;
        }
        const bool taken_in = !ingress_stalled || !ingress_stalled(now);
        if (taken_in)
            handled_since = -1;
        else if (handled_since < 0)
            handled_since = now - kMs;
        // Every datagram received by now, in the order received.
        for (; taken_in;) {
            timed_input *who = nullptr;
            int64_t when = 0;
            for (timed_input &in : ins) {
                while (in.next < in.rx.size() && in.rx[in.next] < 0)
                    ++in.next;
                if (in.next < in.rx.size() && in.rx[in.next] <= now && (!who || in.rx[in.next] < when)) {
                    who = &in;
                    when = in.rx[in.next];
                }
            }
            if (!who)
                break;
            const size_t from = who->next * 7, n = std::min<size_t>(7, who->ts->size() / 188 - from);
            pthread_rwlock_rdlock(&ctrl_data_lock);
            who->mi->rx_ns = when;
            mcastfwdr_handle_and_send_msg_in(who->mi, const_cast<uint8_t *>(who->ts->data()) + from * 188, int(n * 188),
                                             nullptr);
            who->mi->rx_ns = 0;
            pthread_rwlock_unlock(&ctrl_data_lock);
            if (who->fed)
                who->fed(from, n);
            ++who->next;
        }
        for (; next_check <= now; next_check += mcf::kStreamLossNs) {
            mcf::rx_progress p{};
            for (int src = 0; src <= INGRESS_SRC_NUM; ++src) {
                p.swept_ns[src] = src == INGRESS_SRC_NET && handled_since >= 0 ? handled_since : next_check;
                p.pipe_empty[src] = true;
            }
            pthread_rwlock_rdlock(&ctrl_data_lock);
            mcf::monitor_stream_loss(p);
            pthread_rwlock_unlock(&ctrl_data_lock);
        }
        if (cycle)
            cycle(now);
        int64_t handled[INGRESS_SRC_NUM + 1];
        std::fill(std::begin(handled), std::end(handled), now);
        if (handled_since >= 0)
            handled[INGRESS_SRC_NET] = handled_since;
        pthread_rwlock_rdlock(&ctrl_data_lock);
        for (const timed_output &o : outs)
            mcastfwdr_output_advance_to(o.mo, now, handled);
        pthread_rwlock_unlock(&ctrl_data_lock);
        drain(now);
    }
    return {first, now - kMs};
}

} // namespace mcftest
