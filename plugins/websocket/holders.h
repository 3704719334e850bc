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
#include <string>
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

} // namespace ws
