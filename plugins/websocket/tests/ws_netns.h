// A network namespace of the test's own (root only), so that the
// well-known ports are free and nothing of the machine's network is seen.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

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
    // can come from it.
    bool add_address(const char *v6)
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
        const int s = socket(AF_INET6, SOCK_DGRAM, 0);
        const bool added = s >= 0 && ioctl(s, SIOCSIFADDR, &req) == 0;
        if (s >= 0)
            close(s);
        return added;
    }

private:
    int old_ = -1;
    bool ok_ = false;
};

} // namespace wstest
