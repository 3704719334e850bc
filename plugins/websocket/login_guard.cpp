#include "login_guard.h"

#include "holders.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace ws {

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
    const auto it = net_failed_.find(network_of(addr));
    return it != net_failed_.end() && now - it->second <= kForget;
}

unsigned login_guard::trying::turned_away(double now, double since)
{
    if (!times_at(now))
        *this = trying{0, since, now};
    first = std::min(first, since);
    last = std::max(last, now);
    return ++times;
}

namespace {

// The record of logins turned away under `key`, made when missing in a table
// of at most `most`: room is made from those not turned away for the
// brake's window, then, of those turned away least, the one turned away
// longest ago (an operator who tries again has been turned away more often
// than the fresh addresses of a guesser, each turned away once).
login_guard::trying &trying_of(std::unordered_map<std::string, login_guard::trying> &table, const std::string &key,
                               size_t most, double now)
{
    auto it = table.find(key);
    if (it != table.end())
        return it->second;
    if (table.size() >= most) {
        std::erase_if(table, [now](const auto &kv) { return !kv.second.times_at(now); });
        if (table.size() >= most)
            table.erase(std::min_element(table.begin(), table.end(), [](const auto &a, const auto &b) {
                return std::pair(a.second.times, a.second.last) < std::pair(b.second.times, b.second.last);
            }));
    }
    return table.emplace(key, login_guard::trying{}).first->second;
}

} // namespace

unsigned login_guard::turned_away(const std::string &addr, double now, double since)
{
    trying_of(net_turned_, network_of(addr), kMaxNetworks, now).turned_away(now, since);
    return trying_of(turned_, key_of(addr), kMaxAddresses, now).turned_away(now, since);
}

bool login_guard::network_pressing(const std::string &addr, double now) const
{
    const auto it = net_turned_.find(network_of(addr));
    return it != net_turned_.end() && it->second.times_at(now) >= kPressing;
}

unsigned login_guard::times_turned_away(const std::string &addr, double now) const
{
    const auto it = turned_.find(key_of(addr));
    return it == turned_.end() ? 0 : it->second.times_at(now);
}

double login_guard::trying_since(const std::string &addr, double now) const
{
    const auto it = turned_.find(key_of(addr));
    return it == turned_.end() ? now : it->second.since(now);
}

void login_guard::heard(const std::string &addr) { turned_.erase(key_of(addr)); }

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
    if (const std::string net = network_of(addr); net != key) {
        if (!net_failed_.contains(net) && net_failed_.size() >= kMaxNetworks) {
            std::erase_if(net_failed_, [now](const auto &kv) { return now - kv.second > kForget; });
            if (net_failed_.size() >= kMaxNetworks)
                net_failed_.erase(std::min_element(net_failed_.begin(), net_failed_.end(),
                                                   [](const auto &a, const auto &b) { return a.second < b.second; }));
        }
        net_failed_[net] = now;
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
