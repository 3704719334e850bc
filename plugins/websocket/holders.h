// Who holds a share of a limit that many clients share (the door's
// connections, the pools of unfinished messages), and who gives way when
// it is full. Plain code.
//
// Addresses are cheap in a network: an IPv6 host is given a /64, a site a
// /48, and a host on a link may take as many link-local addresses as it
// likes. Whoever holds many connections through many addresses of one
// network is still one holder: a share is counted per network first, then
// per subnet within it, then per address, and the holder that gives way is
// found from the widest level down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace ws {

// The levels an address counts under, widest first: IPv4 by its /16, its
// /24 and itself; IPv6 by its /48, its /64 and itself; every link-local
// address (any host on the card's links) as one network and one subnet.
struct holder_path {
    std::string net, subnet, addr;
    const std::string &level(int i) const { return i == 0 ? net : i == 1 ? subnet : addr; }
};
holder_path holder_of(const std::string &addr);

// One share of a limit: who holds it, how much (connections or bytes), and
// since when (any one clock; of two shares as old, the one listed first
// counts as the older).
struct holding {
    const holder_path *who;
    size_t amount;
    double since;
    bool newcomer = false; // the one asking for room
};

// The share that gives way, an index into `held`: at each level, of the
// holder that holds the most (on a tie one that is not the newcomer's, then
// the one holding the oldest share), the oldest share of the holder found
// at the last level (on a tie not the newcomer's). What a share has done
// meanwhile (talked, answered pings) does not matter: only how much its
// holder holds and how old it is. `held` must not be empty.
size_t give_way(const std::vector<holding> &held);

// Shares of one each (the door's connections), kept by holder so that the
// one that gives way is found without a walk over all of them: a full door
// asks at every connection an attacker makes, and with thousands open a
// walk at each cost the card all its time. Each share is named by an id
// that grows with its age (the oldest has the smallest).
class holder_index {
public:
    holder_index();
    ~holder_index();
    holder_index(const holder_index &) = delete;
    holder_index &operator=(const holder_index &) = delete;

    // Adding a share held already, or removing one not held, changes nothing.
    void add(uint64_t id, const holder_path &who);
    void remove(uint64_t id);
    bool contains(uint64_t id) const { return leaf_of_.contains(id); }
    size_t size() const { return leaf_of_.size(); }
    void clear();
    // Sizes the index anew to what it holds.
    void compact() { leaf_of_.rehash(0); }

    // The share that gives way when a newcomer from `mine`, newer than
    // every share, asks for room, as give_way() finds it (every share and
    // the newcomer counting one); nothing when that is the newcomer, or
    // when no share is held.
    std::optional<uint64_t> give_way(const holder_path &mine) const;

private:
    // A holder at one level (the root above the networks): how many shares
    // it holds and its oldest; its holders one level down, ranked as the
    // level decides (the most held first, then the oldest share), and by
    // their oldest share; an address's own shares.
    struct node {
        node *parent = nullptr;
        std::string key;
        size_t count = 0;
        uint64_t oldest = 0;
        std::map<std::string, std::unique_ptr<node>, std::less<>> children;
        std::set<std::tuple<size_t, uint64_t, node *>> ranked; // (SIZE_MAX - count, oldest, holder)
        std::set<std::pair<uint64_t, node *>> by_age;
        std::set<uint64_t> ids;
    };
    // A holder's share count changed by `delta` (its shares, or those of a
    // holder below it, already changed): its place in its parent's lists
    // and its parent's, up to the root.
    void changed(node *n, int delta);

    node root_;
    std::unordered_map<uint64_t, node *> leaf_of_;
};

} // namespace ws
