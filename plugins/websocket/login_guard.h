// Failed logins, counted per client address and across the card. Plain
// code: the caller gives the time (seconds of a monotonic clock).
//
// Per address: after kFreeFailures failures in a row an address waits
// before its next login: 1 s after the fifth failure, twice as long after
// each further one, at most kMaxHold. While an address waits every login
// from it is refused unheard (the right password too), without counting. A
// success forgets the address. An IPv6 address counts for its whole /64:
// one host holds that many addresses. An address under a hold is never
// forgotten to make room for others.
//
// Across the card: once card_failures failures (from any addresses) fell
// within kCardWindow, every login attempt waits kCardWait before it is
// heard, until the failures of the last kCardWindow are fewer again. The
// wait is the same for the right password: short, bounded, and never a
// refusal, so an operator whose address is not held still gets in while
// many addresses guess.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

namespace ws {

class login_guard {
public:
    static constexpr int kFreeFailures = 5;
    static constexpr double kMaxHold = 300;
    // An address that failed no login for this long starts afresh.
    static constexpr double kForget = 3600;
    // Addresses kept when room must be made: the one that failed longest
    // ago goes first, never one under a hold. Addresses under a hold are
    // kept up to kMaxTracked; past that a new address is counted across the
    // card only.
    static constexpr size_t kMaxAddresses = 1024;
    static constexpr size_t kMaxTracked = 16384;
    // The card-wide brake.
    static constexpr int kCardFailures = 20;
    static constexpr double kCardWindow = 60;
    static constexpr double kCardWait = 1;

    // The failures across the card that engage its brake.
    int card_failures = kCardFailures;

    // Seconds the address must still wait; 0 when it may try.
    double wait_left(const std::string &addr, double now) const;
    // Seconds every login waits before it is heard; 0 while the card-wide
    // brake is off.
    double card_wait(double now) const;
    // Counts a failure; answers the wait it starts for the address (0:
    // none yet). *card_engaged (may be null): the card-wide brake engaged
    // with this failure.
    double failed(const std::string &addr, double now, bool *card_engaged = nullptr);
    void succeeded(const std::string &addr) { map_.erase(key_of(addr)); }
    size_t size() const { return map_.size(); }

    // The text an address is counted under: IPv6 as its /64 ("2001:db8::/64"),
    // anything else as it is.
    static std::string key_of(const std::string &addr);

private:
    struct entry {
        int failures = 0;
        double last = 0;  // time of the last failure
        double until = 0; // no login before this time
    };
    // False when the address cannot be kept (every kept one is held).
    bool make_room(double now);
    bool card_engaged(double now) const;
    std::unordered_map<std::string, entry> map_;
    double all_held_until_ = 0; // when room was last sought and none found: the first hold to end
    // Times of the latest card_failures failures across the card, oldest
    // first.
    std::deque<double> recent_;
};

} // namespace ws
