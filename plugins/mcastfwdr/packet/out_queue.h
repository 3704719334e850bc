// What an output holds between a packet's arrival and its slot: the routed
// packets of its inputs, each waiting for the time its source's clock gives
// it (packet/input_clock.h), and the output's own clock of slots.
//
// The slots are the output's: slot c leaves at t0 + (c - c0) x ns_per_slot
// of the card's clock, the output's rate exactly, whatever its inputs
// deliver. The send path fills each slot as its time comes: a packet whose
// time has come (of the input whose packet is due first), a due table or
// PCR of the output's own, else a null packet.
//
// The packets wait in one ring in the order they arrived, each input's
// linked in its own order (an input's packets never pass each other). A
// packet taken for a slot leaves a hole the ring's start passes over; when
// the ring is full its oldest packet, the one that waited longest, goes.
//
// Multiplexer thread; made and resized on the loop with the control lock
// held for writing, which keeps the multiplexer out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct manager_input;

namespace mcf {

struct queued {
    const uint8_t *pkt; // in a receive area or the packet ring, until its slot
    int64_t rx_ns;      // when it arrived (card time)
    uint64_t pos;       // its place among the input's packets
    // The output's next slot when it was queued: the first it could take.
    // Past its due slot, it reached the output late (its input, or the
    // card's own threads held up).
    uint64_t ready;
    uint32_t next; // the input's next packet in the ring, or kNone
    uint16_t in_pid, out_pid;
    int32_t ca_id;
    uint8_t source; // the input's entry in the output's sources
    uint8_t taken;
    uint8_t kind; // its PID when it came: 0 not yet listed by a PMT, 1 video, 2 other
};

// One input feeding the output, with its packets waiting.
struct out_source {
    int32_t input_id = -1;
    manager_input *mi = nullptr; // the multiplexer's: set with each packet queued
    uint32_t head, tail;         // oldest and newest waiting, kNone none
    uint32_t waiting = 0;
    // The slot the head is due in, as the input's clock said at `version`.
    int64_t head_slot = 0;
    uint32_t version = 0;
    bool head_known = false;
    // Why its packets wait while they are behind their due slots (what
    // waits behind a late packet of its input waits for that input, not
    // for the output's room, until one goes out in time again): none, its
    // input delivered late, or the card's own threads held it up.
    enum class behind : uint8_t { no, input, card };
    behind late = behind::no;
    // Held up by the card since its slots last started afresh (the `afresh`
    // slot then, see slot_clock), so that what waits behind what waited
    // then keeps its grace beyond that time too: kNone else.
    uint64_t late_afresh = UINT64_MAX;
    // The input's time line epoch of the last packet sent, and the
    // splices of its time base seen since (modulo 8): the send path's
    // (router/send.cpp).
    uint32_t line_epoch = 0;
    uint8_t splice = 0;
};

class out_queue {
public:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    static constexpr unsigned kSources = 64;

    // Room for `entries` packets (at least 2048): loop thread, write lock.
    explicit out_queue(uint32_t entries);
    // A ring of another size with the waiting packets moved over in order.
    void resize(uint32_t entries);
    uint32_t capacity() const { return cap_; }
    uint32_t waiting() const { return used_ - taken_; }

    // The source entry of an input, made on its first packet; -1 when the
    // output feeds from kSources inputs already.
    int source_of(int input_id);
    // The entry of an input that has one, else -1.
    int find_source(int input_id) const;
    out_source &source(unsigned s) { return src_[s]; }
    unsigned sources() const { return n_src_; }
    // Queues a packet of source s. When the ring is full its oldest packet
    // goes first: copied into *dropped (true returned).
    bool push(unsigned s, const queued &q, queued *dropped);
    // The head of source s, or null.
    const queued *head(unsigned s) const { return src_[s].head == kNone ? nullptr : &ring_[src_[s].head]; }
    // The packet of q's source that waits behind q, or null.
    const queued *behind(const queued &q) const { return q.next == kNone ? nullptr : &ring_[q.next]; }
    // Takes source s's head off (it went out, or was dropped).
    void pop(unsigned s)
    {
        out_source &src = src_[s];
        if (src.head == kNone)
            return;
        queued &q = ring_[src.head];
        q.taken = 1;
        ++taken_;
        src.head = q.next;
        if (src.head == kNone)
            src.tail = kNone;
        --src.waiting;
        src.head_known = false;
        advance_start();
    }
    // Every waiting packet of the input goes (its manager is gone): how many.
    uint32_t forget(int input_id);

private:
    // The start passes over the packets taken.
    void advance_start()
    {
        while (used_ > 0 && ring_[start_].taken) {
            if (++start_ == cap_)
                start_ = 0;
            --used_;
            --taken_;
        }
    }

    std::unique_ptr<queued[]> ring_;
    uint32_t cap_ = 0, start_ = 0, used_ = 0, taken_ = 0;
    out_source src_[kSources];
    unsigned n_src_ = 0;
};

// The longest an output's slots may lag the card's clock and still be
// caught up (its egress, multiplexer or ingress held up by the machine):
// what an output holds. Its queue holds a second (out_queue_entries) up to
// some 300 Mbit/s, which takes this lag and a packet's delay
// (input_clock.h) with room to spare; the receive areas, and the input
// sockets sized for it, hold what comes in meanwhile. Beyond it (or
// beyond what a faster output's queue holds, less the delay) the output's
// slots start afresh.
constexpr int64_t kRideOutNs = 500'000'000;

// The packets an output's queue holds for an output at `bps` whose inputs
// are configured to carry `in_bps` together: a second of the faster (a packet waits its
// delay, a late input's grace, its room for early ones; an overbooked
// output's packets until they are shed), within the bounds of the
// receive areas the packets stay in.
uint32_t out_queue_entries(int bps, int in_bps = 0);

// The slots of an output against the card's clock.
struct slot_clock {
    bool running = false;
    int64_t t0 = 0; // slot c0 leaves at t0 (ns)
    uint64_t c0 = 0;
    double ns_per_slot = 0; // 188 x 8 bits at the output's rate
    uint64_t on_time = 0;   // slots a due packet may wait and still be on time (the send path's)
    // The slot the slots last started (afresh) at: what was due before it
    // waited for the machine, not for the output's room.
    uint64_t afresh = 0;
    // How far behind the slots were when they last started afresh (ns):
    // what was due before waited that long for the machine, never for its
    // input, and keeps its grace beyond it.
    int64_t let_go = 0;
    // A hold-up under way (the slots behind the card's clock by a cycle's
    // worth and more): since when, and the most they fell behind; and when
    // the multiplexer last came round (the longest it stood since the last
    // hold-up was told).
    int64_t held_since = -1, held_most = 0;
    int64_t last_round = 0, mux_stood = 0;
    // The time slot c leaves.
    int64_t time_of(uint64_t c) const { return t0 + int64_t(double(int64_t(c - c0)) * ns_per_slot); }
    // The first slot that leaves at t or after (before the output's first
    // slot: that one, the count starting at 0).
    uint64_t slot_at(int64_t t) const
    {
        const double d = double(t - t0) / ns_per_slot;
        int64_t k = int64_t(d);
        k += double(k) < d;
        return k < 0 && uint64_t(-k) > c0 ? 0 : c0 + uint64_t(k);
    }
};

} // namespace mcf
