/*
 * Sorts addresses into a network, a subnet and themselves, and uses these levels to pick which
 * share of a full limit gives way. The pick is made in two ways: by passes over a plain list of
 * shares with amounts, and by walking a tree kept up to date as shares come and go. Both stay
 * within the holder chosen one level up, so their ranking and tie rules have to change together.
 */
#include "holders.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace ws {

namespace {

std::string v4_prefix(const in_addr &a, int bits)
{
    in_addr m = a;
    const uint32_t host = ntohl(a.s_addr);
    m.s_addr = htonl(bits == 0 ? 0 : host & ~((uint32_t{1} << (32 - bits)) - 1));
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &m, text, sizeof text);
    return std::string(text) + "/" + std::to_string(bits);
}

std::string v6_prefix(in6_addr a, int bytes)
{
    std::fill(a.s6_addr + bytes, a.s6_addr + 16, 0);
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &a, text, sizeof text);
    return std::string(text) + "/" + std::to_string(bytes * 8);
}

holder_path v4_path(const in_addr &a)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return {v4_prefix(a, 16), v4_prefix(a, 24), text};
}

} // namespace

holder_path holder_of(const std::string &addr)
{
    in_addr a4{};
    if (inet_pton(AF_INET, addr.c_str(), &a4) == 1)
        return v4_path(a4);
    in6_addr a6{};
    // Text that is no address is used as it is at all three levels, so equal texts still count
    // together.
    if (inet_pton(AF_INET6, addr.c_str(), &a6) != 1)
        return {addr, addr, addr};
    if (IN6_IS_ADDR_V4MAPPED(&a6)) { // an IPv4 client of a dual-stack socket
        std::copy(a6.s6_addr + 12, a6.s6_addr + 16, reinterpret_cast<uint8_t *>(&a4.s_addr));
        return v4_path(a4);
    }
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &a6, text, sizeof text);
    // Every host of a link shares fe80::/64, and one host may take any
    // number of addresses in it: the link is one holder.
    if (IN6_IS_ADDR_LINKLOCAL(&a6))
        return {"fe80::/64", "fe80::/64", text};
    return {v6_prefix(a6, 6), v6_prefix(a6, 8), text};
}

// Each pass sums the amounts per holder and keeps only the shares of the one ranked first. With
// shares of 5 and 4 in one network and 8 in another, the first network gives way (9 against 8),
// though the largest single share is elsewhere.
size_t give_way(const std::vector<holding> &held)
{
    struct group {
        size_t amount = 0;
        double oldest = 0;
        size_t first = 0; // where its first share lies in `held`
        bool newcomer = false;
    };
    // Before b, as the holder that gives way: holds more, then is not the
    // newcomer's, then holds the older share (of two as old, the one listed
    // first).
    const auto before = [](const group &a, const group &b) {
        if (a.amount != b.amount)
            return a.amount > b.amount;
        if (a.newcomer != b.newcomer)
            return !a.newcomer;
        if (a.oldest != b.oldest)
            return a.oldest < b.oldest;
        return a.first < b.first;
    };
    std::vector<size_t> in(held.size());
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = i;
    std::unordered_map<std::string_view, group> groups;
    for (int level = 0; level < 3 && in.size() > 1; ++level) {
        groups.clear();
        for (const size_t i : in) {
            const holding &h = held[i];
            auto [it, fresh] = groups.try_emplace(h.who->level(level));
            group &g = it->second;
            g.amount += h.amount;
            // The first share sets the age, as the default 0 could otherwise pass for the oldest.
            g.oldest = fresh ? h.since : std::min(g.oldest, h.since);
            g.first = fresh ? i : g.first;
            g.newcomer |= h.newcomer;
        }
        auto best = groups.begin();
        for (auto it = groups.begin(); it != groups.end(); ++it)
            if (before(it->second, best->second))
                best = it;
        const std::string_view key = best->first;
        std::erase_if(in, [&](size_t i) { return held[i].who->level(level) != key; });
    }
    return *std::min_element(in.begin(), in.end(), [&](size_t a, size_t b) {
        if (held[a].since != held[b].since)
            return held[a].since < held[b].since;
        return !held[a].newcomer && held[b].newcomer;
    });
}

holder_index::holder_index() = default;
holder_index::~holder_index() = default;

// Works from the leaf up, because a parent's oldest share is read from the list its child was just
// entered in again.
void holder_index::changed(node *n, int delta)
{
    while (n != &root_) {
        node *up = n->parent;
        // Listed by its standing: out before it changes, in again after.
        if (n->count) {
            // The entry is found by the old count and age, so neither may change before this.
            // SIZE_MAX - count sorts the larger count first: 3 shares come ahead of 2.
            up->ranked.erase({SIZE_MAX - n->count, n->oldest, n});
            up->by_age.erase({n->oldest, n});
        }
        n->count = static_cast<size_t>(static_cast<std::ptrdiff_t>(n->count) + delta);
        n->oldest = !n->ids.empty() ? *n->ids.begin() : n->by_age.empty() ? 0 : n->by_age.begin()->first;
        if (n->count) {
            up->ranked.emplace(SIZE_MAX - n->count, n->oldest, n);
            up->by_age.emplace(n->oldest, n);
        } else {
            up->children.erase(up->children.find(n->key)); // n is gone
        }
        n = up;
    }
    root_.count = static_cast<size_t>(static_cast<std::ptrdiff_t>(root_.count) + delta);
}

void holder_index::add(uint64_t id, const holder_path &who)
{
    if (leaf_of_.contains(id))
        return;
    node *n = &root_;
    for (int level = 0; level < 3; ++level) {
        const std::string &key = who.level(level);
        auto it = n->children.find(key);
        if (it == n->children.end()) {
            // A new node has a count of 0 and stands in no ranking until changed() lists it.
            auto child = std::make_unique<node>();
            child->parent = n;
            child->key = key;
            it = n->children.emplace(key, std::move(child)).first;
        }
        n = it->second.get();
    }
    n->ids.insert(id);
    leaf_of_.emplace(id, n);
    changed(n, 1);
}

void holder_index::remove(uint64_t id)
{
    const auto it = leaf_of_.find(id);
    if (it == leaf_of_.end())
        return;
    // The node is read before its entry goes, and changed() runs last because it may free the
    // node.
    node *n = it->second;
    leaf_of_.erase(it);
    n->ids.erase(id);
    changed(n, -1);
}

void holder_index::clear()
{
    root_.children.clear();
    root_.ranked.clear();
    root_.by_age.clear();
    root_.count = 0;
    leaf_of_.clear();
}

std::optional<uint64_t> holder_index::give_way(const holder_path &mine) const
{
    if (!root_.count)
        return std::nullopt;
    const node *at = &root_;
    bool mine_within = true; // the newcomer is held under `at`
    for (int level = 0; level < 3; ++level) {
        const node *most = std::get<2>(*at->ranked.begin());
        if (mine_within) {
            const auto it = at->children.find(mine.level(level));
            const node *own = it == at->children.end() ? nullptr : it->second.get();
            const size_t own_count = (own ? own->count : 0) + 1; // the newcomer counts for its own
            // With 3 shares against 3, the newcomer makes its own holder 4 and that one gives way.
            // With 2 against 3 it only ties, so the other gives way and the newcomer no longer
            // counts further down.
            if (own != most && own_count > most->count) {
                if (own_count == 1)
                    return std::nullopt; // the newcomer alone
                most = own;
            } else if (own != most) {
                mine_within = false; // a tie goes against another than the newcomer's
            }
        }
        at = most;
    }
    // The newcomer is newer than every share held.
    return *at->ids.begin();
}

} // namespace ws
