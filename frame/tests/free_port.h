#pragma once
// A loopback port for a test's server that nothing holds and that the
// kernel will not hand to a connecting client meanwhile.
//
// A port the kernel picked with bind(port 0) comes from the same range it
// draws connecting clients' ports from: between the test closing it and its
// server binding it, a client of another test running at the same time may
// take it, and a client's closed connection holds its port for a minute,
// so the server's bind fails with "address in use". Ports outside that
// range (up to 10000 below it, and above it) are never given to clients; a
// random start spreads tests run in parallel.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

namespace kdtest {

inline int free_port(int type = SOCK_STREAM)
{
    int lo = 32768, hi = 60999; // the kernel's usual range
    if (FILE *f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        int a = 0, b = 0;
        if (std::fscanf(f, "%d %d", &a, &b) == 2 && 0 < a && a <= b && b <= 65535) {
            lo = a;
            hi = b;
        }
        std::fclose(f);
    }
    const int first = std::max(1025, lo - 10000);
    const int below = std::max(0, lo - first), above = 65535 - hi;
    if (below + above <= 0)
        return -1;
    std::minstd_rand rng(static_cast<unsigned>(getpid()) * 2654435761u ^
                         static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int i = static_cast<int>(rng() % static_cast<unsigned>(below + above));
        const int port = i < below ? first + i : hi + 1 + (i - below);
        const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        if (ok)
            return port;
    }
    return -1;
}

} // namespace kdtest
