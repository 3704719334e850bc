// An output's time while one of its inputs is silent (see output_clock.h).
#include "packet/output_clock.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace {

// An input is silent once it has brought nothing for this long, or for
// four of its usual gaps between deliveries where those are longer (a slow
// input, a sender that sends in bursts), at most kSilentMaxNs: most late
// datagrams of a sender on a loaded machine come within it, and a silence
// this short costs the other programs at most their input's share of it
// against their clocks, which the output makes up.
constexpr int64_t kSilentNs = 50000000, kSilentMaxNs = 100000000;
int64_t silent_after(const output_clock_input &in) { return std::clamp(4 * in.gap_ns, kSilentNs, kSilentMaxNs); }
// Silent this long, its stream is lost: the fill engine has taken its
// rate out by then (the input's stream loss), and the output no longer
// counts time for it.
constexpr int64_t kLostNs = 1000000000;
// Of the time between two checks, at most this much is owed: when every
// input pauses (the ingress or a network held up), what comes after tells
// the time, not the pause. (Checks come with every datagram of the inputs
// that stream, some 10 ms apart at 1 Mbit/s.)
constexpr int64_t kCreditCapNs = 30000000;
// What an input held up comes within twice its silence, and at least
// this long, after it is heard again.
constexpr int64_t kTakeBackMinNs = 100000000;
constexpr double kGrainPkts = 7;

// The silence is over: nothing more is owed; what was added and not taken
// back stays in the output.
void settle(output_clock *c)
{
    c->silent_since = c->back_end = 0;
    c->owed = c->added = c->taken = 0;
}

// What the input heard again after a silence brought since, beyond its
// rate from then to its latest delivery, is what it held up (a delivery
// brings what came due since the one before): the output had filled that
// time already, and takes back its share of it (rx: the input's packets so
// far), as far as the output has room for held lead. Once beyond a
// datagram: the grain of its deliveries.
double take_back(output_clock *c, uint32_t rx, double room)
{
    const output_clock_input &in = c->in[c->back];
    const double excess = double(rx - c->back_rx) - in.rate * double(in.last_ns - c->back_ns);
    const double want = excess > kGrainPkts ? std::min(c->added, excess * c->back_ratio) : 0;
    const double take = std::floor(std::min(want - c->taken, room));
    if (take < 1)
        return 0;
    c->taken += take;
    return take;
}

} // namespace

extern "C" {

void output_clock_set_inputs(output_clock *c, const int32_t *ids, int n)
{
    output_clock_input in[OUTPUT_CLOCK_INPUTS] = {};
    int where[OUTPUT_CLOCK_INPUTS]; // an input's index before, to its index now (-1: gone)
    std::fill(std::begin(where), std::end(where), -1);
    n = std::min(n, int(OUTPUT_CLOCK_INPUTS));
    for (int i = 0; i < n; ++i) {
        in[i].id = ids[i];
        for (int k = 0; k < c->n; ++k)
            if (c->in[k].id == ids[i]) {
                in[i] = c->in[k];
                where[k] = i;
            }
    }
    // A silence or a take-back of an input no longer counted ends with it.
    if ((c->silent_since && where[c->silent] < 0) || (c->back_end && where[c->back] < 0))
        settle(c);
    if (c->silent_since)
        c->silent = where[c->silent];
    if (c->back_end)
        c->back = where[c->back];
    std::copy(in, in + n, c->in);
    c->n = n;
}

output_clock_step output_clock_check(output_clock *c, int64_t now, uint32_t count, double lead, double held_room,
                                     double pkts_per_ns, const uint32_t *rx_by_input)
{
    output_clock_step step{0, 0};
    if (now <= c->checked_ns)
        return step; // the time never goes back
    const bool first = c->checked_ns == 0;
    bool silent = false, lost = false;
    int who = -1;
    double rates = 0; // the streaming inputs' packets per ns
    for (int i = 0; i < c->n; ++i) {
        output_clock_input &in = c->in[i];
        const uint32_t rx = rx_by_input[in.id];
        if (rx != in.rx) {
            const int64_t arrival = in.heard_ns > 0 && in.heard_ns <= now ? in.heard_ns : now;
            if (arrival > in.last_ns) {
                const int64_t gap = arrival - in.last_ns;
                // Gaps up to the longest a silence waits for count, so that
                // a sender that sends in bursts up to that far apart is
                // learnt and not taken for silent at each.
                if (in.live && gap <= kSilentMaxNs)
                    in.gap_ns += (gap - in.gap_ns) / 8;
                in.rx_before = in.rx;
                in.last_ns = arrival;
            }
            in.rx = rx;
            in.at = count;
            in.lead_at = lead;
            in.live = !first; // what came before the first check has no time
        } else if (in.live) {
            const int64_t quiet = now - in.last_ns;
            if (quiet > kLostNs) {
                in.live = 0;
                lost = true;
            } else if (quiet > silent_after(in) && (!silent || in.last_ns < c->in[who].last_ns)) {
                silent = true;
                who = i;
            }
        }
        if (in.live)
            rates += in.rate;
    }
    const double produced = double(count - c->checked_at) - (lead - c->lead_at);
    if (silent && !c->silent_since) {
        // A silence begins: the output owes its time from the input's last
        // packet (up to the last check while others came; after it, as any).
        const output_clock_input &in = c->in[who];
        const int64_t heard = std::max(c->checked_ns, in.last_ns);
        c->added -= c->taken; // of an earlier silence, what is left to take back
        c->taken = 0;
        c->back_end = 0;
        c->silent_since = in.last_ns;
        c->silent = who;
        c->owed = pkts_per_ns * double(heard - in.last_ns + std::min(now - heard, kCreditCapNs)) -
                  (double(count - in.at) - (lead - in.lead_at));
    } else if (c->silent_since) {
        c->owed += pkts_per_ns * double(std::min(now - c->checked_ns, kCreditCapNs)) - produced;
    }
    if (!silent && c->silent_since) {
        const output_clock_input &in = c->in[c->silent];
        if (lost || !in.live) {
            settle(c); // its stream is gone: no more to come
        } else {
            // Heard again: what it held up may follow. Its share of the
            // output over its silence was filled, with null packets or,
            // once its stream counted as lost, with the other inputs'
            // packets: that much may come back.
            const double share = rates > 0 ? in.rate * pkts_per_ns / rates : 0;
            c->added = std::max(c->added, share * double(now - c->silent_since));
            c->back = c->silent;
            c->back_ratio = rates > 0 ? pkts_per_ns / rates : 0;
            c->back_ns = in.last_ns;
            c->back_rx = in.rx_before;
            c->back_end = now + 2 * std::max(now - c->silent_since, kTakeBackMinNs);
            c->silent_since = 0;
            c->taken = 0;
        }
    }
    if (c->silent_since) {
        // Its time as it passes, as the other inputs' datagrams tell it.
        if (c->owed >= 1) {
            step.nulls = int(c->owed);
            c->owed -= step.nulls;
            c->added += step.nulls;
        } else if (c->owed <= -1 && c->added >= 1) {
            step.take_back = std::floor(std::min({-c->owed, c->added, std::max(held_room, 0.0)}));
            c->owed += step.take_back;
            c->added -= step.take_back;
        }
    } else if (c->back_end) {
        step.take_back = take_back(c, c->in[c->back].rx, held_room);
        if (now >= c->back_end || c->taken >= c->added)
            settle(c);
    }
    c->checked_ns = now;
    c->checked_at = count + uint32_t(step.nulls);
    c->lead_at = lead; // what it takes back is no packet (mcastfwdr_fill_sent_lead)
    return step;
}

double output_clock_take_back(output_clock *c, double held_room, const uint32_t *rx_by_input)
{
    return c->back_end ? take_back(c, rx_by_input[c->in[c->back].id], held_room) : 0;
}

void output_clock_unsent(output_clock *c, int n)
{
    if (n <= 0)
        return;
    c->owed += n;
    c->added -= n;
    c->checked_at -= uint32_t(n);
}

} // extern "C"
