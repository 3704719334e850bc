// What an output holds between a packet's arrival and its slot (see out_queue.h).
#include "packet/out_queue.h"

#include <algorithm>

namespace mcf {

namespace {
constexpr uint32_t kMinEntries = 2048;
// A receive area's packets (ingress/ingress.h: 30,400 datagrams of seven):
// a second up to some 300 Mbit/s, which takes the longest hold-up an
// output rides out (kRideOutNs) and a packet's delay with room to spare;
// a faster output's queue holds less than a second, and it rides out less
// (what its queue holds, less that delay). Each entry is 48 bytes (10 MB
// at most for an output).
constexpr uint32_t kMaxEntries = 30400 * 7;
} // namespace

uint32_t out_queue_entries(int bps, int in_bps)
{
    const double second = double(std::max({bps, in_bps, 0})) / (188 * 8);
    return uint32_t(std::clamp(second, double(kMinEntries), double(kMaxEntries)));
}

out_queue::out_queue(uint32_t entries)
    : ring_(new queued[std::max(entries, kMinEntries)]), cap_(std::max(entries, kMinEntries))
{
    for (out_source &s : src_)
        s.head = s.tail = kNone;
}

void out_queue::resize(uint32_t entries)
{
    entries = std::max({entries, kMinEntries, used_ - taken_});
    if (entries == cap_)
        return;
    std::unique_ptr<queued[]> ring(new queued[entries]);
    uint32_t n = 0;
    // The waiting packets in order, each source's links renumbered.
    uint32_t last[kSources];
    for (unsigned s = 0; s < n_src_; ++s) {
        src_[s].head = src_[s].tail = kNone;
        last[s] = kNone;
    }
    for (uint32_t k = 0; k < used_; ++k) {
        const queued &q = ring_[(start_ + k) % cap_];
        if (q.taken)
            continue;
        queued &to = ring[n];
        to = q;
        to.next = kNone;
        out_source &src = src_[q.source];
        if (last[q.source] == kNone)
            src.head = n;
        else
            ring[last[q.source]].next = n;
        last[q.source] = n;
        src.tail = n;
        ++n;
    }
    ring_ = std::move(ring);
    cap_ = entries;
    start_ = 0;
    used_ = n;
    taken_ = 0;
}

int out_queue::find_source(int input_id) const
{
    for (unsigned s = 0; s < n_src_; ++s)
        if (src_[s].input_id == input_id)
            return int(s);
    return -1;
}

int out_queue::source_of(int input_id)
{
    for (unsigned s = 0; s < n_src_; ++s)
        if (src_[s].input_id == input_id)
            return int(s);
    // An entry with nothing waiting of an input that left the output is
    // reused before a new one is made.
    for (unsigned s = 0; s < n_src_; ++s)
        if (src_[s].waiting == 0 && src_[s].input_id < 0) {
            src_[s] = out_source{};
            src_[s].input_id = input_id;
            src_[s].head = src_[s].tail = kNone;
            return int(s);
        }
    if (n_src_ >= kSources)
        return -1;
    out_source &src = src_[n_src_];
    src = out_source{};
    src.input_id = input_id;
    src.head = src.tail = kNone;
    return int(n_src_++);
}

bool out_queue::push(unsigned s, const queued &q, queued *dropped)
{
    bool dropped_one = false;
    if (used_ == cap_) {
        // The oldest packet is its source's head (an input's packets are in
        // the ring's order, and the start passes over those taken).
        const queued &old = ring_[start_];
        if (dropped)
            *dropped = old;
        pop(old.source);
        dropped_one = true;
    }
    uint32_t at = start_ + used_;
    if (at >= cap_)
        at -= cap_;
    queued &to = ring_[at];
    to = q;
    to.source = uint8_t(s);
    to.taken = 0;
    to.next = kNone;
    ++used_;
    out_source &src = src_[s];
    if (src.tail == kNone)
        src.head = at;
    else
        ring_[src.tail].next = at;
    src.tail = at;
    if (src.waiting++ == 0)
        src.head_known = false;
    return dropped_one;
}

uint32_t out_queue::forget(int input_id)
{
    uint32_t n = 0;
    for (unsigned s = 0; s < n_src_; ++s) {
        if (src_[s].input_id != input_id)
            continue;
        while (src_[s].head != kNone) {
            pop(s);
            ++n;
        }
        src_[s].input_id = -1;
        src_[s].mi = nullptr;
    }
    return n;
}

} // namespace mcf
