// Failed logins, counted per client address and across the card. Plain
// code: the caller gives the time (seconds of a monotonic clock).
//
// Per address: after kFreeFailures failures in a row an address waits
// before its next login: 1 s after the fifth failure, twice as long after
// each further one, at most kMaxHold. While an address waits every login
// from it is refused unheard (the right password too), without counting. A
// success forgets the address. An IPv6 address counts for its whole /64:
// one host holds that many addresses. An address that was ever held keeps
// its count until it has failed no login for kForget, however many other
// addresses fail: room is made from addresses that never were.
//
// Across the card: once card_failures failures (from any addresses) fell
// within kCardWindow, the card hears at most one login per card_interval,
// until the failures of the last kCardWindow are fewer again; the server
// queues the others (a few), refuses the rest at once, and puts addresses
// that logged in lately (known()) and have not failed since first, then
// addresses that have not failed (has_failed()) in a network that has not
// (network_failed()) and does not press (network_pressing(): its logins
// were turned away more often than a person tries again), then the others;
// within each, the one trying since
// longest first, so that an operator still gets in within seconds while
// many addresses guess, and one who tries again keeps his place in line. A
// guesser may take a new address for every guess (an IPv4 one in another
// /24 of its /16, an IPv6 host a new /64): whether it failed counts for its
// network (network_of()), but how long it has been trying counts for its
// address alone (trying_since()), or for its connection (trying), so that
// a fresh address inherits no place in line. Inside a network that failed
// guessers draw addresses at random, often one turned away before: there
// the server counts the connection's tries alone.
//
// Addresses that logged in are kept per account, a few each: logins of
// one account (a built-in one whose password is no secret) never push
// another's out. The list is kept across a restart as text (known_text(),
// load_known()), with times of the real-time clock: the monotonic clock
// starts afresh with the card.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
    // Networks kept for their failures and for their logins turned away:
    // more than a guesser holding thousands of /16s needs.
    static constexpr size_t kMaxNetworks = 4096;
    // Logins of one network turned away within kCardWindow that make it
    // press: a person's page tries again once or twice before its turn, a
    // guesser's flood never stops.
    static constexpr unsigned kPressing = 3;
    // The card-wide brake.
    static constexpr int kCardFailures = 20;
    static constexpr double kCardWindow = 60;
    static constexpr double kCardWait = 1;
    // Addresses that logged in: for how long they are known, how many per
    // account, how many in all.
    static constexpr double kKnownFor = 36000;
    static constexpr size_t kKnownPerAccount = 16;
    static constexpr size_t kMaxKnown = 64;
    // The longest text load_known() reads, and the longest line in it.
    static constexpr size_t kMaxKnownText = 16384;
    static constexpr size_t kMaxKnownLine = 128;

    // The failures across the card that engage its brake, and the time
    // between two logins it hears while engaged (tests shorten it).
    int card_failures = kCardFailures;
    double card_interval = kCardWait;

    // Seconds the address must still wait; 0 when it may try.
    double wait_left(const std::string &addr, double now) const;
    // The time between two logins the card hears; 0 while the card-wide
    // brake is off.
    double card_wait(double now) const;
    // Counts a failure; answers the wait it starts for the address (0:
    // none yet). *card_engaged (may be null): the card-wide brake engaged
    // with this failure.
    double failed(const std::string &addr, double now, bool *card_engaged = nullptr);
    // A login to the account succeeded: the address's failures are
    // forgotten, and it is known for a while.
    void succeeded(const std::string &addr, const std::string &account, double now);
    // Whether a login (to any account) succeeded from the address within
    // kKnownFor.
    bool known(const std::string &addr, double now) const;
    // Whether the address failed a login since it last logged in, within
    // kForget.
    bool has_failed(const std::string &addr, double now) const;
    // Whether any address of the address's network (network_of()) failed a
    // login within kForget.
    bool network_failed(const std::string &addr, double now) const;
    // Whether logins of the address's network were turned away kPressing
    // times or more, none kCardWindow apart: whoever holds it asks far more
    // often than a person, whatever the passwords (a login turned away is
    // never checked, so a guesser that is never heard never fails).
    bool network_pressing(const std::string &addr, double now) const;
    // How long logins of one address (key_of()), or of one connection, have
    // been trying without being heard: since the first of them began to
    // try, as long as one was turned away within kCardWindow (one not
    // turned away for that long starts afresh).
    struct trying {
        unsigned times = 0; // turned away since last heard (0: not trying)
        double first = 0;   // when the first of them began to try
        double last = 0;    // the latest refusal
        // A login that began to try at `since` was turned away at `now`;
        // answers how often since last heard, this time included.
        unsigned turned_away(double now, double since);
        unsigned times_at(double now) const { return times && now - last < kCardWindow ? times : 0; }
        double since(double now) const { return times_at(now) ? std::min(first, now) : now; }
    };

    // A login from the address was refused for want of a place while the
    // card-wide brake held; answers how often that happened since the
    // address was last heard, this time included. `since`: when that login
    // began to try (it may have waited). Addresses kept: kMaxAddresses;
    // when room is needed, those not turned away for kCardWindow go, then
    // of those turned away least the one turned away longest ago.
    unsigned turned_away(const std::string &addr, double now, double since);
    unsigned turned_away(const std::string &addr, double now) { return turned_away(addr, now, now); }
    unsigned times_turned_away(const std::string &addr, double now) const;
    // Since when the address has been trying without being heard: its
    // first refusal since it was last heard, or `now`.
    double trying_since(const std::string &addr, double now) const;
    // A login from the address was heard: its turn came.
    void heard(const std::string &addr);
    // Forgets the logins to an account (one whose password is public
    // proves nothing: its logins make no address known).
    void forget_account(const std::string &account);
    size_t size() const { return map_.size(); }
    size_t known_count() const { return known_.size(); }

    // The known logins as text, one "account address time" a line, the
    // time in whole seconds of the real-time clock (`wall` is that clock
    // now, `now` the monotonic one).
    std::string known_text(double now, double wall) const;
    // Adds the known logins of such a text, written by anyone: lines that
    // are not as known_text() writes them, logins older than kKnownFor and
    // anything past kMaxKnownText are skipped; a time to come counts as
    // now. Answers the lines taken.
    size_t load_known(std::string_view text, double now, double wall);

    // The text an address is counted under: IPv6 as its /64 ("2001:db8::/64"),
    // but a link-local one whole; anything else as it is.
    static std::string key_of(const std::string &addr);
    // The network the brake counts an address's failures under, as the
    // door counts its connections: IPv4 for its /16, an IPv6 address for its
    // /48, a link-local one whole.
    static std::string network_of(const std::string &addr);

private:
    struct entry {
        int failures = 0;
        double last = 0;  // time of the last failure
        double until = 0; // no login before this time
    };
    // False when the address cannot be kept (every kept one was held).
    bool make_room(double now);
    bool card_engaged(double now) const;
    std::unordered_map<std::string, entry> map_;
    size_t unheld_ = 0;      // entries of map_ that never were held
    double next_forget_ = 0; // no entry of map_ is forgotten before this time
    struct known_login {
        std::string account, key;
        double at; // time of the last login
    };
    void add_known(const std::string &account, const std::string &key, double at, double now);
    std::vector<known_login> known_;                 // at most kMaxKnown
    std::unordered_map<std::string, trying> turned_; // by key_of(), at most kMaxAddresses
    // By network_of(), at most kMaxNetworks.
    std::unordered_map<std::string, trying> net_turned_;
    // Networks by the time of their latest failure.
    std::unordered_map<std::string, double> net_failed_;
    // Times of the latest card_failures failures across the card, oldest
    // first.
    std::deque<double> recent_;
};

} // namespace ws
