#include "login_guard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>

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

void login_guard::succeeded(const std::string &addr, double now)
{
    const std::string key = key_of(addr);
    if (const auto it = map_.find(key); it != map_.end()) {
        unheld_ -= it->second.failures < kFreeFailures;
        map_.erase(it);
    }
    if (!known_.contains(key) && known_.size() >= kMaxKnown)
        known_.erase(std::min_element(known_.begin(), known_.end(),
                                      [](const auto &a, const auto &b) { return a.second < b.second; }));
    known_[key] = now;
}

bool login_guard::known(const std::string &addr, double now) const
{
    const auto it = known_.find(key_of(addr));
    return it != known_.end() && now - it->second < kKnownFor;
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
