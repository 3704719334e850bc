// A network namespace of the test's own (root only), so that the
// well-known ports are free and nothing of the machine's network is seen.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace wstest {

// Enters a fresh network namespace with its loopback up; leaves it again.
class OwnNetwork {
public:
    OwnNetwork()
    {
        old_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (old_ < 0 || unshare(CLONE_NEWNET) != 0)
            return;
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
        ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
        ok_ = s >= 0 && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
        if (s >= 0)
            close(s);
    }
    ~OwnNetwork()
    {
        if (old_ >= 0) {
            setns(old_, CLONE_NEWNET);
            close(old_);
        }
    }
    bool ok() const { return ok_; }

    // Gives the loopback one more IPv6 address (a /128), so that clients
    // can come from it; true once it can be used. The kernel finishes an
    // address after the call that adds it, on a work queue (duplicate
    // address detection, which a loopback passes at once): until then a
    // bind to it fails ("tentative"), and its local route, put in last,
    // is what makes the replies to it the host's own. So this waits for
    // that route, listening for it from before the address goes in.
    bool add_address(const char *v6, double seconds = 30)
    {
        struct {
            in6_addr addr;
            uint32_t prefixlen;
            int ifindex;
        } req{}; // the kernel's in6_ifreq
        if (!ok_ || inet_pton(AF_INET6, v6, &req.addr) != 1)
            return false;
        req.prefixlen = 128;
        req.ifindex = static_cast<int>(if_nametoindex("lo"));
        const int routes = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        sockaddr_nl groups{};
        groups.nl_family = AF_NETLINK;
        groups.nl_groups = RTMGRP_IPV6_ROUTE;
        const int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const bool added = routes >= 0 && bind(routes, reinterpret_cast<sockaddr *>(&groups), sizeof groups) == 0 &&
                           s >= 0 && ioctl(s, SIOCSIFADDR, &req) == 0;
        if (s >= 0)
            close(s);
        const bool ready = added && local_route_seen(routes, req.addr,
                                                     std::chrono::steady_clock::now() +
                                                         std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
        if (routes >= 0)
            close(routes);
        return ready;
    }

    // Makes every address of an IPv6 prefix this host's (a local route on
    // the loopback): a client socket with IPV6_FREEBIND may come from any
    // of them, as many networks as a test likes. True once it is in.
    bool add_local_route(const char *prefix, int bits)
    {
        struct {
            nlmsghdr h;
            rtmsg rt;
            char attrs[64];
        } req{};
        in6_addr dst{};
        if (!ok_ || inet_pton(AF_INET6, prefix, &dst) != 1)
            return false;
        req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
        req.h.nlmsg_type = RTM_NEWROUTE;
        req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
        req.rt.rtm_family = AF_INET6;
        req.rt.rtm_dst_len = static_cast<unsigned char>(bits);
        req.rt.rtm_table = RT_TABLE_LOCAL;
        req.rt.rtm_protocol = RTPROT_BOOT;
        req.rt.rtm_scope = RT_SCOPE_HOST;
        req.rt.rtm_type = RTN_LOCAL;
        const int ifindex = static_cast<int>(if_nametoindex("lo"));
        const auto put = [&](unsigned short type, const void *data, size_t len) {
            auto *a = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(&req) + NLMSG_ALIGN(req.h.nlmsg_len));
            a->rta_type = type;
            a->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
            std::memcpy(RTA_DATA(a), data, len);
            req.h.nlmsg_len = NLMSG_ALIGN(req.h.nlmsg_len) + RTA_ALIGN(a->rta_len);
        };
        put(RTA_DST, &dst, sizeof dst);
        put(RTA_OIF, &ifindex, sizeof ifindex);
        const int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (s < 0)
            return false;
        bool done = send(s, &req, req.h.nlmsg_len, 0) == static_cast<ssize_t>(req.h.nlmsg_len);
        alignas(nlmsghdr) char buf[4096];
        const ssize_t n = done ? recv(s, buf, sizeof buf, 0) : -1;
        const auto *h = reinterpret_cast<const nlmsghdr *>(buf);
        done = n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) && h->nlmsg_type == NLMSG_ERROR &&
               static_cast<const nlmsgerr *>(NLMSG_DATA(h))->error == 0;
        close(s);
        return done;
    }

private:
    // Reads route notifications until the local route to `addr` comes.
    static bool local_route_seen(int routes, const in6_addr &addr, std::chrono::steady_clock::time_point deadline)
    {
        alignas(nlmsghdr) char buf[16384];
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{routes, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue; // run out, or a signal: the deadline decides
            const ssize_t n = recv(routes, buf, sizeof buf, 0);
            if (n < 0)
                return false;
            int len = static_cast<int>(n);
            for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
                auto *rt = static_cast<rtmsg *>(NLMSG_DATA(h));
                if (h->nlmsg_type != RTM_NEWROUTE || rt->rtm_type != RTN_LOCAL)
                    continue;
                int rest = static_cast<int>(RTM_PAYLOAD(h));
                for (auto *a = RTM_RTA(rt); RTA_OK(a, rest); a = RTA_NEXT(a, rest))
                    if (a->rta_type == RTA_DST && RTA_PAYLOAD(a) == sizeof addr &&
                        std::memcmp(RTA_DATA(a), &addr, sizeof addr) == 0)
                        return true;
            }
        }
    }

    int old_ = -1;
    bool ok_ = false;
};

} // namespace wstest
