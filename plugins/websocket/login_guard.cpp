#include "login_guard.h"

#include "holders.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <tuple>

namespace ws {

namespace {

// The client's address as 16 bytes, an IPv4 one IPv4-mapped; false when
// the text is no address.
bool address_bytes(const std::string &addr, in6_addr &a)
{
    in_addr a4{};
    if (inet_pton(AF_INET, addr.c_str(), &a4) == 1) {
        a = in6_addr{};
        a.s6_addr[10] = a.s6_addr[11] = 0xff;
        std::memcpy(a.s6_addr + 12, &a4, 4);
        return true;
    }
    return inet_pton(AF_INET6, addr.c_str(), &a) == 1;
}

// The first `bits` of the address; a prefix marks its length in the bits
// it clears (at least 8 of them below 121 bits).
net_key prefix_key(const in6_addr &a, int bits)
{
    net_key k;
    for (int i = 0; i < 8; ++i) {
        k.hi = k.hi << 8 | a.s6_addr[i];
        k.lo = k.lo << 8 | a.s6_addr[8 + i];
    }
    if (bits >= 128)
        return k;
    if (bits <= 64) {
        k.hi = bits == 0 ? 0 : k.hi & ~((uint64_t{1} << (64 - bits)) - 1);
        k.lo = static_cast<uint64_t>(bits);
        return k;
    }
    k.lo = (k.lo & ~((uint64_t{1} << (128 - bits)) - 1)) | static_cast<uint64_t>(bits);
    return k;
}

enum class level { address, network, group };

// The key of an address at a level: an address as key_of() counts it, its
// network as network_of(), its group (IPv4 its /8, IPv6 its /32; a
// link-local address is its own network and group).
net_key key_at(const std::string &addr, level l)
{
    in6_addr a{};
    if (!address_bytes(addr, a))
        return {}; // no address: all such count as one
    if (IN6_IS_ADDR_V4MAPPED(&a))
        return prefix_key(a, l == level::address ? 128 : l == level::network ? 112 : 104);
    if (IN6_IS_ADDR_LINKLOCAL(&a))
        return prefix_key(a, 128);
    return prefix_key(a, l == level::address ? 64 : l == level::network ? 48 : 32);
}

// The group of a network's key (itself for a link-local address's).
net_key group_of(const net_key &n)
{
    if (n.hi == 0 && (n.lo >> 32) == 0xffff && (n.lo & 0xff) == 112) // an IPv4 /16
        return {0, (n.lo & 0xffffffffff000000u) | 104};
    if (n.lo == 48) // an IPv6 /48
        return {n.hi & 0xffffffff00000000u, 32};
    return n;
}

uint64_t random_seed()
{
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
}

} // namespace

login_guard::login_guard() : turned_(kMaxTrying, random_seed()), nets_(kMaxNetworks, random_seed()) {}

std::string login_guard::key_of(const std::string &addr)
{
    in6_addr a;
    if (inet_pton(AF_INET6, addr.c_str(), &a) != 1)
        return addr;
    char text[INET6_ADDRSTRLEN];
    if (IN6_IS_ADDR_V4MAPPED(&a)) // an IPv4 client of a dual-stack socket
        return inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text) ? std::string(text) : addr;
    // Every host of a link shares fe80::/64: there the address is the host.
    if (IN6_IS_ADDR_LINKLOCAL(&a))
        return inet_ntop(AF_INET6, &a, text, sizeof text) ? std::string(text) : addr;
    std::fill(a.s6_addr + 8, a.s6_addr + 16, 0); // the interface part: the host's to choose
    if (!inet_ntop(AF_INET6, &a, text, sizeof text))
        return addr;
    return std::string(text) + "/64";
}

std::string login_guard::network_of(const std::string &addr)
{
    // A guesser holding a /16 takes any of its 256 /24s for a guess, as
    // cheaply as an IPv6 one takes another /64 of its /48.
    const holder_path path = holder_of(addr);
    if (path.net == path.subnet)
        return path.addr; // link-local, or no address
    return path.net;      // IPv4: its /16; IPv6: its /48
}

double login_guard::wait_left(const std::string &addr, double now) const
{
    const auto it = map_.find(key_of(addr));
    return it == map_.end() ? 0 : std::max(0.0, it->second.until - now);
}

bool login_guard::card_engaged(double now) const
{
    // The card_failures-th latest failure fell within the window.
    return !recent_.empty() && recent_.size() >= static_cast<size_t>(card_failures) &&
           now - recent_.front() < kCardWindow;
}

double login_guard::card_wait(double now) const { return card_engaged(now) ? card_interval : 0; }

void login_guard::succeeded(const std::string &addr, const std::string &account, double now)
{
    const std::string key = key_of(addr);
    if (const auto it = map_.find(key); it != map_.end()) {
        unheld_ -= it->second.failures < kFreeFailures;
        map_.erase(it);
    }
    add_known(account, key, now, now);
}

void login_guard::add_known(const std::string &account, const std::string &key, double at, double now)
{
    std::erase_if(known_, [now](const known_login &k) { return now - k.at >= kKnownFor; });
    for (auto &k : known_)
        if (k.account == account && k.key == key) {
            k.at = std::max(k.at, at);
            return;
        }
    // Room is made within the account when it has its share, else from the
    // account that holds the most: another account's logins stay.
    std::unordered_map<std::string_view, size_t> held;
    for (const auto &k : known_)
        ++held[k.account];
    std::string_view from;
    if (held[account] >= kKnownPerAccount)
        from = account;
    else if (known_.size() >= kMaxKnown)
        from = std::max_element(held.begin(), held.end(), [](const auto &a, const auto &b) {
                   return a.second < b.second;
               })->first;
    if (!from.empty()) {
        auto oldest = known_.end();
        for (auto it = known_.begin(); it != known_.end(); ++it)
            if (it->account == from && (oldest == known_.end() || it->at < oldest->at))
                oldest = it;
        if (oldest->at > at)
            return; // older than every login it would replace
        known_.erase(oldest);
    }
    known_.push_back({account, key, at});
}

bool login_guard::known(const std::string &addr, double now) const
{
    const std::string key = key_of(addr);
    return std::any_of(known_.begin(), known_.end(),
                       [&](const known_login &k) { return k.key == key && now - k.at < kKnownFor; });
}

bool login_guard::has_failed(const std::string &addr, double now) const
{
    const auto it = map_.find(key_of(addr));
    return it != map_.end() && it->second.failures > 0 && now - it->second.last <= kForget;
}

bool login_guard::network_failed(const std::string &addr, double now) const
{
    const net_record *r = nets_.find(key_at(addr, level::network));
    return r && r->failed >= 0 && now - r->failed <= kForget;
}

bool login_guard::crowded(const net_key &group, double now) const
{
    const net_record *g = nets_.find(group);
    return g && g->times >= kCrowd && now - g->last < kCardWindow;
}

bool login_guard::network_crowded(const std::string &addr, double now) const
{
    const net_key net = key_at(addr, level::network), group = group_of(net);
    return !(group == net) && crowded(group, now);
}

bool login_guard::network_pressing(const std::string &addr, double now) const
{
    const net_key net = key_at(addr, level::network), group = group_of(net);
    // A group that lost networks that pressed or failed for room cannot tell
    // them from the others: all of its networks press meanwhile.
    if (const net_record *g = group == net ? nullptr : nets_.find(group); g && now < g->lost_until)
        return true;
    const net_record *r = nets_.find(net);
    if (!r)
        return false;
    return now - r->last < kCardWindow && r->times >= kPressing;
}

unsigned login_guard::trying::turned_away(double now, double since)
{
    if (!times_at(now))
        *this = trying{0, since, now};
    else if (!again(now))
        first = since; // tried again too late to keep its place
    first = std::min(first, since);
    last = std::max(last, now);
    return ++times;
}

namespace {

// What a network's record is worth keeping, least first: nothing (it
// neither failed nor was turned away lately), turned away, failed; a
// group more than any network (it stands for many).
int worth(bool group, unsigned times, double last, double failed, double now)
{
    if (group)
        return 3;
    if (failed >= 0 && now - failed <= login_guard::kForget)
        return 2;
    return times && now - last < login_guard::kCardWindow ? 1 : 0;
}

} // namespace

bool login_guard::net_live(const net_record &r, double now)
{
    return (r.times && now - r.last < kCardWindow) || (r.failed >= 0 && now - r.failed <= kForget) ||
           r.lost_until > now;
}

void login_guard::make_network_room(double now)
{
    if (nets_.size() < kMaxNetworks)
        return;
    // What no longer counts goes; if that is not an eighth, an eighth goes:
    // networks before groups, those worth least first, of those the one
    // heard of longest ago. A group remembers that it lost a network that
    // pressed or failed, for as long as that would have counted.
    struct ranked {
        int worth;
        double last;
        net_key key;
        auto operator<=>(const ranked &o) const
        {
            return std::tie(worth, last, key.hi, key.lo) <=> std::tie(o.worth, o.last, o.key.hi, o.key.lo);
        }
        bool operator==(const ranked &) const = default;
    };
    const auto rank = [now](const net_key &k, const net_record &r) {
        return ranked{worth(r.group, r.times, r.last, r.failed, now), std::max(r.last, r.failed), k};
    };
    std::vector<ranked> live;
    live.reserve(nets_.size());
    nets_.for_each([&](const net_key &k, const net_record &r) {
        if (net_live(r, now))
            live.push_back(rank(k, r));
    });
    ranked cut{-1, 0, {}}; // drops those before it
    if (live.size() >= kMaxNetworks - kMaxNetworks / 8) {
        const auto at = live.begin() + static_cast<std::ptrdiff_t>(kMaxNetworks / 8);
        std::nth_element(live.begin(), at, live.end());
        cut = *at;
        for (auto it = live.begin(); it != at; ++it)
            if (it->worth == 1 || it->worth == 2)
                if (const net_key g = group_of(it->key); !(g == it->key))
                    if (net_record *gr = nets_.find(g)) {
                        const net_record &lost = *nets_.find(it->key);
                        gr->lost_until = std::max(
                            {gr->lost_until, lost.last + kCardWindow, lost.failed >= 0 ? lost.failed + kForget : -1.0});
                    }
    }
    nets_.keep_if([&](const net_key &k, const net_record &r) { return net_live(r, now) && !(rank(k, r) < cut); });
}

login_guard::net_record &login_guard::network(const net_key &net, double now)
{
    if (!nets_.find(net))
        make_network_room(now);
    return nets_.at(net);
}

void login_guard::crowd(const net_key &group, double now)
{
    net_record &g = network(group, now);
    g.group = true;
    if (now - g.last >= kCardWindow)
        g.times = 0;
    ++g.times;
    g.last = now;
}

unsigned login_guard::turned_away(const std::string &addr, double now, double since)
{
    const net_key net = key_at(addr, level::network), group = group_of(net);
    const net_record *known_net = nets_.find(net);
    // Counted for its group once per network and window.
    if (!(group == net) && (!known_net || !known_net->times || now - known_net->last >= kCardWindow))
        crowd(group, now);
    net_record &r = network(net, now);
    if (now - r.last >= kCardWindow)
        r.times = 0;
    ++r.times;
    r.last = now;

    const net_key key = key_at(addr, level::address);
    if (!turned_.find(key) && turned_.size() >= kMaxTrying) {
        // Those not turned away within kTryAgain go; if that is not an
        // eighth, an eighth goes, those turned away longest ago.
        using aged = std::tuple<double, uint64_t, uint64_t>; // last, key
        std::vector<aged> live;
        turned_.for_each([&](const net_key &k, const trying &t) {
            if (t.again(now))
                live.emplace_back(t.last, k.hi, k.lo);
        });
        aged cut{-1, 0, 0}; // drops those before it
        if (live.size() >= kMaxTrying - kMaxTrying / 8) {
            const auto at = live.begin() + static_cast<std::ptrdiff_t>(kMaxTrying / 8);
            std::nth_element(live.begin(), at, live.end());
            cut = *at;
        }
        turned_.keep_if([&](const net_key &k, const trying &t) {
            return t.again(now) && !(aged{t.last, k.hi, k.lo} < cut);
        });
    }
    return turned_.at(key).turned_away(now, since);
}

unsigned login_guard::times_turned_away(const std::string &addr, double now) const
{
    const trying *t = turned_.find(key_at(addr, level::address));
    return t ? t->times_at(now) : 0;
}

double login_guard::trying_since(const std::string &addr, double now) const
{
    const trying *t = turned_.find(key_at(addr, level::address));
    return t ? t->since(now) : now;
}

void login_guard::heard(const std::string &addr)
{
    if (trying *t = turned_.find(key_at(addr, level::address)))
        *t = trying{};
}

void login_guard::sweep(double now)
{
    if (now < next_sweep_)
        return;
    next_sweep_ = now + kTryAgain;
    const auto live = [now](const net_key &, const net_record &r) { return net_live(r, now); };
    const auto trying_live = [now](const net_key &, const trying &t) { return t.again(now); };
    size_t dead = 0;
    nets_.for_each([&](const net_key &k, const net_record &r) { dead += !live(k, r); });
    if (dead)
        nets_.keep_if(live);
    dead = 0;
    turned_.for_each([&](const net_key &k, const trying &t) { dead += !trying_live(k, t); });
    if (dead)
        turned_.keep_if(trying_live);
}

void login_guard::forget_account(const std::string &account)
{
    std::erase_if(known_, [&](const known_login &k) { return k.account == account; });
}

namespace {

// A name or an address as the list keeps it: printable, no blank.
bool plain_token(std::string_view t, size_t most)
{
    return !t.empty() && t.size() <= most &&
           std::all_of(t.begin(), t.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

} // namespace

std::string login_guard::known_text(double now, double wall) const
{
    std::string text;
    for (const auto &k : known_) {
        if (now - k.at >= kKnownFor)
            continue;
        char line[kMaxKnownLine];
        const int n = std::snprintf(line, sizeof line, "%s %s %lld\n", k.account.c_str(), k.key.c_str(),
                                    static_cast<long long>(std::floor(wall - (now - k.at))));
        if (n > 0 && static_cast<size_t>(n) < sizeof line)
            text.append(line, static_cast<size_t>(n));
    }
    return text;
}

size_t login_guard::load_known(std::string_view text, double now, double wall)
{
    text = text.substr(0, kMaxKnownText);
    size_t taken = 0;
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        if (eol == std::string_view::npos)
            break; // a line cut short: the file was cut
        const std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol + 1);
        const size_t a = line.find(' ');
        const size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
        if (line.size() >= kMaxKnownLine || b == std::string_view::npos)
            continue;
        const std::string_view account = line.substr(0, a), key = line.substr(a + 1, b - a - 1),
                               when = line.substr(b + 1);
        long long t = 0;
        const auto [end, err] = std::from_chars(when.data(), when.data() + when.size(), t);
        // Names as users have them (19 characters), addresses as key_of
        // makes them.
        if (!plain_token(account, 19) || !plain_token(key, INET6_ADDRSTRLEN + 3) || err != std::errc() ||
            end != when.data() + when.size() || when.size() > 15 || t < 0)
            continue;
        const double age = std::max(0.0, wall - static_cast<double>(t));
        if (age >= kKnownFor)
            continue;
        add_known(std::string(account), std::string(key), now - age, now);
        ++taken;
    }
    return taken;
}

double login_guard::failed(const std::string &addr, double now, bool *card_engaged_now)
{
    const bool was_engaged = card_engaged(now);
    recent_.push_back(now);
    while (recent_.size() > static_cast<size_t>(std::max(card_failures, 1)))
        recent_.pop_front();
    if (card_engaged_now)
        *card_engaged_now = !was_engaged && card_engaged(now);

    const std::string key = key_of(addr);
    if (const net_key net = key_at(addr, level::network); !(net == key_at(addr, level::address))) {
        const net_key group = group_of(net);
        const net_record *known_net = nets_.find(net);
        // Counted for its group once per network and window.
        if (!(group == net) && (!known_net || known_net->failed < 0 || now - known_net->failed >= kCardWindow))
            crowd(group, now);
        network(net, now).failed = now;
    }
    auto it = map_.find(key);
    if (it == map_.end()) {
        if (!make_room(now))
            return 0;
        it = map_.emplace(key, entry{}).first;
        ++unheld_;
    } else if (now - it->second.last > kForget) {
        unheld_ += it->second.failures >= kFreeFailures;
        it->second = entry{};
    }
    entry &e = it->second;
    e.last = now;
    if (++e.failures < kFreeFailures)
        return 0;
    unheld_ -= e.failures == kFreeFailures;
    // 2^9 s is past the longest wait already: the exponent stops there.
    const double hold = std::min(kMaxHold, std::ldexp(1.0, std::min(e.failures - kFreeFailures, 9)));
    e.until = now + hold;
    return hold;
}

bool login_guard::make_room(double now)
{
    if (map_.size() < kMaxAddresses)
        return true;
    if (now >= next_forget_) {
        std::erase_if(map_, [now](const auto &kv) { return now - kv.second.last > kForget; });
        double first = now;
        unheld_ = 0;
        for (const auto &[key, e] : map_) {
            first = std::min(first, e.last);
            unheld_ += e.failures < kFreeFailures;
        }
        next_forget_ = first + kForget;
        if (map_.size() < kMaxAddresses)
            return true;
    }
    // The address that failed longest ago and never was held: one that was
    // keeps its count (its next failure holds it again, longer).
    if (unheld_ > 0) {
        auto oldest = map_.end();
        for (auto it = map_.begin(); it != map_.end(); ++it)
            if (it->second.failures < kFreeFailures && (oldest == map_.end() || it->second.last < oldest->second.last))
                oldest = it;
        if (oldest != map_.end()) {
            map_.erase(oldest);
            --unheld_;
            return true;
        }
    }
    return map_.size() < kMaxTracked;
}

} // namespace ws
