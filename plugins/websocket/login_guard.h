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
// were turned away more often than a person tries again), those of a
// crowded group of networks last among them (network_crowded()), then the
// others; within each, one trying again before one trying for the first
// time, and the one trying since longest first, so that an operator still
// gets in within seconds while many addresses guess, and one who tries
// again keeps his place in line. A guesser may take a new address for
// every guess (an IPv4 one in another /24 of its /16, an IPv6 host a new
// /64): whether it failed counts for its network (network_of()), but how
// long it has been trying counts for its address alone (trying_since()),
// or for its connection (trying), so that a fresh address inherits no
// place in line. Inside a network that failed guessers draw addresses at
// random, often one turned away before: there the server counts the
// connection's tries alone.
//
// Networks that fail together are remembered together as well as apart:
// each network's logins turned away and failures count for it and for its
// group (IPv4 its /8, IPv6 its /32: one allocation's worth). A group in
// which many networks were turned away or failed lately is crowded: an
// operator outside it goes before any network inside it that does not
// press yet. The tables hold what a flood from 20,000
// networks makes (kMaxNetworks, kMaxTrying); when one must make room
// nonetheless, a group remembers that it lost a network that pressed or
// failed, and all its networks press for as long as that would have
// counted: a flood from more networks than the table holds never ranks
// with an operator who stays outside its groups.
//
// Addresses that logged in are kept per account, a few each: logins of
// one account (a built-in one whose password is no secret) never push
// another's out. The list is kept across a restart as text (known_text(),
// load_known()), with times of the real-time clock: the monotonic clock
// starts afresh with the card.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ws {

// An address, or a network (a prefix of one), as the brake's tables keep
// it: 16 bytes, an IPv4 one IPv4-mapped, the length of a prefix of 64 bits
// or fewer in the bits it leaves (so that a network and its group differ).
struct net_key {
    uint64_t hi = 0, lo = 0;
    bool operator==(const net_key &) const = default;
};

// A table of records by key, in one block (no allocation per record: a
// flood of networks leaves no scattered remains in the heap), holding at
// most `most` of them. Open addressing with linear probing, seeded by the
// caller so that a guesser cannot choose keys that fall together. Records
// are only ever dropped all at once (keep_if), which sizes the block to
// what stays.
template <typename V> class flat_table {
public:
    flat_table(size_t most, uint64_t seed) : most_(most), seed_(seed) {}
    size_t size() const { return size_; }
    size_t most() const { return most_; }
    // Bytes the block takes.
    size_t bytes() const { return slots_.capacity() * sizeof(slot); }
    V *find(const net_key &k)
    {
        if (slots_.empty())
            return nullptr;
        for (size_t i = index(k);; i = (i + 1) & (slots_.size() - 1)) {
            slot &s = slots_[i];
            if (!s.used)
                return nullptr;
            if (s.key == k)
                return &s.value;
        }
    }
    const V *find(const net_key &k) const { return const_cast<flat_table *>(this)->find(k); }
    // The record of k, made (a fresh V) when missing; the caller makes
    // room first: size() < most().
    V &at(const net_key &k)
    {
        if (V *v = find(k))
            return *v;
        if (4 * (size_ + 1) > 3 * slots_.size())
            resize(std::max<size_t>(64, 2 * slots_.size()));
        ++size_;
        return place(k, V{});
    }
    // Keeps the records for which keep(key, value) holds.
    template <typename F> void keep_if(F keep)
    {
        std::vector<slot> old;
        old.swap(slots_);
        size_t kept = 0;
        for (const slot &s : old)
            kept += s.used && keep(s.key, s.value);
        size_t n = 64;
        while (4 * kept > 3 * n) // at most three quarters used
            n *= 2;
        size_ = 0;
        if (kept)
            slots_.assign(n, slot{});
        for (const slot &s : old)
            if (s.used && keep(s.key, s.value)) {
                place(s.key, s.value);
                ++size_;
            }
    }
    template <typename F> void for_each(F f) const
    {
        for (const slot &s : slots_)
            if (s.used)
                f(s.key, s.value);
    }
    void clear()
    {
        std::vector<slot>().swap(slots_);
        size_ = 0;
    }

private:
    struct slot {
        net_key key;
        V value{};
        bool used = false;
    };
    size_t index(const net_key &k) const
    {
        // splitmix64's finaliser over both halves and the seed.
        uint64_t x = k.hi ^ (k.lo * 0x9e3779b97f4a7c15u) ^ seed_;
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
        x ^= x >> 31;
        return static_cast<size_t>(x) & (slots_.size() - 1);
    }
    V &place(const net_key &k, const V &v)
    {
        size_t i = index(k);
        while (slots_[i].used)
            i = (i + 1) & (slots_.size() - 1);
        slots_[i] = slot{k, v, true};
        return slots_[i].value;
    }
    void resize(size_t n)
    {
        std::vector<slot> old(n);
        old.swap(slots_);
        for (const slot &s : old)
            if (s.used)
                place(s.key, s.value);
    }
    std::vector<slot> slots_; // a power of two of them, at most three quarters used
    size_t size_ = 0, most_;
    uint64_t seed_;
};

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
    // Networks kept for their failures and their logins turned away, and
    // their groups: more than a flood from 20,000 networks makes.
    static constexpr size_t kMaxNetworks = 24576;
    // Addresses kept for how long their logins have been trying: what a
    // flood of fresh addresses turns away in more than kTryAgain at 1,000
    // logins a second.
    static constexpr size_t kMaxTrying = 12288;
    // Logins of one network turned away within kCardWindow that make it
    // press: a person's page tries again once or twice before its turn, a
    // guesser's flood never stops.
    static constexpr unsigned kPressing = 3;
    // Networks of one group turned away or failing within kCardWindow that
    // crowd it.
    static constexpr unsigned kCrowd = 8;
    // A login not turned away again within this long starts afresh in
    // line: a person tries again within seconds (the page says so), and a
    // flood that comes back to each of its networks only now and then
    // inherits no place.
    static constexpr double kTryAgain = 10;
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

    login_guard();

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
    // times or more, none kCardWindow apart:
    // whoever holds it asks far more often than a person, whatever the
    // passwords (a login turned away is never checked, so a guesser that is
    // never heard never fails). Also while its group stands for networks
    // that pressed or failed and that the table dropped to make room.
    bool network_pressing(const std::string &addr, double now) const;
    // Whether the address's group of networks is crowded: kCrowd of its
    // networks or more were turned away or failed, none kCardWindow apart.
    bool network_crowded(const std::string &addr, double now) const;
    // How long logins of one address (key_of()), or of one connection, have
    // been trying without being heard: since the first of them began to
    // try, as long as one was turned away within kTryAgain (one not turned
    // away for that long starts afresh); how often within kCardWindow.
    struct trying {
        unsigned times = 0; // turned away since last heard (0: not trying)
        double first = 0;   // when the first of them began to try
        double last = 0;    // the latest refusal
        // A login that began to try at `since` was turned away at `now`;
        // answers how often since last heard, this time included.
        unsigned turned_away(double now, double since);
        unsigned times_at(double now) const { return times && now - last < kCardWindow ? times : 0; }
        bool again(double now) const { return times && now - last < kTryAgain; }
        double since(double now) const { return again(now) ? std::min(first, now) : now; }
    };

    // A login from the address was refused for want of a place while the
    // card-wide brake held; answers how often that happened since the
    // address was last heard, this time included. `since`: when that login
    // began to try (it may have waited). Addresses kept: kMaxTrying; when
    // room is needed, those not turned away for kTryAgain go, then those
    // turned away longest ago.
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
    // Drops what no longer counts from the tables of networks and of
    // addresses trying (at most every few seconds; the server calls it
    // often), so that their room comes back once a flood ends.
    void sweep(double now);
    size_t size() const { return map_.size(); }
    size_t known_count() const { return known_.size(); }
    size_t networks() const { return nets_.size(); }
    size_t trying_count() const { return turned_.size(); }
    // Bytes the tables of networks and of addresses trying take.
    size_t table_bytes() const { return nets_.bytes() + turned_.bytes(); }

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
    // A network, or a group of networks, in the table of networks.
    struct net_record {
        unsigned times = 0; // logins turned away (of a group: its networks)
        double last = 0;    // the latest of them
        double failed = -1; // the latest failure (<0: none)
        // Of a group: until when its networks that the table does not know
        // rank as pressing (it lost one that pressed or failed).
        double lost_until = -1;
        bool group = false;
    };
    // Whether a network's record still counts: turned away within the
    // brake's window, failed within kForget, or (a group) standing for
    // networks it lost.
    static bool net_live(const net_record &r, double now);
    // False when the address cannot be kept (every kept one was held).
    bool make_room(double now);
    bool card_engaged(double now) const;
    // The network's record, made when missing (room is made first).
    net_record &network(const net_key &net, double now);
    // A network of the group was turned away, or failed, for the first time
    // within kCardWindow.
    void crowd(const net_key &group, double now);
    void make_network_room(double now);
    bool crowded(const net_key &group, double now) const;
    std::unordered_map<std::string, entry> map_;
    size_t unheld_ = 0;      // entries of map_ that never were held
    double next_forget_ = 0; // no entry of map_ is forgotten before this time
    struct known_login {
        std::string account, key;
        double at; // time of the last login
    };
    void add_known(const std::string &account, const std::string &key, double at, double now);
    std::vector<known_login> known_; // at most kMaxKnown
    flat_table<trying> turned_;      // by key_of(), at most kMaxTrying
    // Networks (network_of()) and their groups, at most kMaxNetworks.
    flat_table<net_record> nets_;
    double next_sweep_ = 0;
    // Times of the latest card_failures failures across the card, oldest
    // first.
    std::deque<double> recent_;
};

} // namespace ws
