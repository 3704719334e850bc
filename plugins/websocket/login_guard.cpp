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

double login_guard::card_wait(double now) const { return card_engaged(now) ? kCardWait : 0; }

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
    } else if (now - it->second.last > kForget) {
        it->second = entry{};
    }
    entry &e = it->second;
    e.last = now;
    if (++e.failures < kFreeFailures)
        return 0;
    // 2^9 s is past the longest wait already: the exponent stops there.
    const double hold = std::min(kMaxHold, std::ldexp(1.0, std::min(e.failures - kFreeFailures, 9)));
    e.until = now + hold;
    return hold;
}

bool login_guard::make_room(double now)
{
    if (map_.size() < kMaxAddresses)
        return true;
    // Every kept address is held until then: nothing to look through.
    if (now < all_held_until_)
        return map_.size() < kMaxTracked;
    std::erase_if(map_, [now](const auto &kv) { return now - kv.second.last > kForget; });
    if (map_.size() < kMaxAddresses)
        return true;
    // The address that failed longest ago and is not held.
    auto oldest = map_.end();
    double first_free = kMaxHold + now;
    for (auto it = map_.begin(); it != map_.end(); ++it) {
        const entry &e = it->second;
        if (now < e.until)
            first_free = std::min(first_free, e.until);
        else if (oldest == map_.end() || e.last < oldest->second.last)
            oldest = it;
    }
    if (oldest != map_.end()) {
        map_.erase(oldest);
        return true;
    }
    all_held_until_ = first_free;
    return map_.size() < kMaxTracked;
}

} // namespace ws
