// tscheck: judges a transport stream as a broadcast monitor does (see
// ts_check.h) and prints every measurement; exits 0 when all pass, 1 when
// one fails, 2 when nothing could be read.
//
//   tscheck [--rtp] [--seconds S] [--rate BPS] FILE
//   tscheck [--rtp] [--seconds S] [--rate BPS] udp://ADDRESS:PORT[@LOCAL]
//
//   FILE          a recorded stream (a whole number of 188-byte packets)
//   udp://...     datagrams to ADDRESS:PORT (a multicast group is joined on
//                 the interface of address LOCAL), S seconds from the first
//                 (default 60); fails when none comes within 30 s. The
//                 kernel stamps each datagram with the time it arrived,
//                 by which the PAT and PMT gaps are judged as well.
//   --rtp         each datagram starts with a 12-byte RTP header
//   --rate BPS    the stream is sent at BPS bit/s (an output's rate, its
//                 programs on the sender's clock): every PCR interval is
//                 judged against its bytes at that rate as well, within 500 ns
#include "ts_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int kFirstDatagramS = 30;

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: tscheck [--rtp] [--seconds S] [--rate BPS] FILE | udp://ADDRESS:PORT[@LOCAL]\n");
    std::exit(2);
}

bool read_file(const char *path, bool rtp, tscheck::stream_check &c)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "tscheck: cannot read %s\n", path);
        return false;
    }
    c.keep_bytes = false;
    std::vector<uint8_t> buf(188 * 7 + (rtp ? 12 : 0));
    while (in.read(reinterpret_cast<char *>(buf.data()), std::streamsize(buf.size())) || in.gcount() > 0)
        c.datagram(buf.data(), size_t(in.gcount()), rtp);
    return true;
}

// Receives for `seconds` from the first datagram.
bool receive(const std::string &where, double seconds, bool rtp, tscheck::stream_check &c)
{
    const size_t colon = where.rfind(':'), at = where.find('@');
    if (colon == std::string::npos)
        usage();
    const std::string address = where.substr(0, colon);
    const int port =
        std::atoi(where.substr(colon + 1, at == std::string::npos ? std::string::npos : at - colon - 1).c_str());
    const std::string local = at == std::string::npos ? "" : where.substr(at + 1);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (port <= 0 || port > 65535 || inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
        usage();
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1, size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (ok && IN_MULTICAST(ntohl(a.sin_addr.s_addr))) {
        ip_mreq m{};
        m.imr_multiaddr = a.sin_addr;
        m.imr_interface.s_addr = htonl(INADDR_ANY);
        if (!local.empty() && inet_pton(AF_INET, local.c_str(), &m.imr_interface) != 1)
            usage();
        ok = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    }
    ok = ok && tscheck::stamp_arrivals(fd);
    if (!ok) {
        std::fprintf(stderr, "tscheck: cannot receive on %s: %s\n", where.c_str(), std::strerror(errno));
        close(fd);
        return false;
    }
    c.keep_bytes = false;
    std::vector<uint8_t> buf(2048);
    auto end = clock_type::now() + std::chrono::seconds(kFirstDatagramS);
    bool first = true;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now()).count();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0)
            continue;
        int64_t arrival = -1;
        const ssize_t n = tscheck::receive_stamped(fd, buf.data(), buf.size(), arrival);
        if (n <= 0)
            continue;
        if (first) {
            first = false;
            end = clock_type::now() +
                  std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
        }
        c.datagram(buf.data(), size_t(n), rtp, arrival);
    }
    close(fd);
    if (first)
        std::fprintf(stderr, "tscheck: nothing came to %s within %d s\n", where.c_str(), kFirstDatagramS);
    return !first;
}

} // namespace

int main(int argc, char **argv)
{
    bool rtp = false;
    double seconds = 60, rate = 0;
    bool rate_given = false;
    const char *source = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rtp") == 0)
            rtp = true;
        else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc)
            rate = std::atof(argv[++i]), rate_given = true;
        else if (argv[i][0] != '-' && !source)
            source = argv[i];
        else
            usage();
    }
    if (!source || seconds <= 0 || (rate_given && !(rate > 0)))
        usage();
    tscheck::stream_check c;
    if (rate_given)
        c.sent_bps = rate;
    const std::string s = source;
    const bool got = s.rfind("udp://", 0) == 0 ? receive(s.substr(6), seconds, rtp, c) : read_file(source, rtp, c);
    if (!got)
        return 2;
    const tscheck::report r = c.measure();
    std::fputs(r.text().c_str(), stdout);
    // Where the counters broke: the PID and the packet's place in the capture.
    if (std::string at = c.cc_report(); !at.empty())
        std::printf("continuity errors: %s\n", at.substr(0, at.size() - 2).c_str()); // less its last "; "
    return r.passes() ? 0 : 1;
}
