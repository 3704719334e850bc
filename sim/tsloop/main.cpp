// tsloop: sends a transport-stream file into a UDP group, looping it
// without continuity faults (tsloop.h), seven packets a datagram, at the
// file's own rate, or as the options say real sources send (tsloop.h).
// The demo's stream generator and the forwarder rig's.
//
//   tsloop [OPTION]... FILE GROUP:PORT    (see usage() for the options)
//
// Prints what it sends on standard output; SIGTERM or SIGINT stop it. Bad
// options: status 2, a line saying why; a file it cannot send as asked:
// status 1, a line saying why.
#include "tsloop.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr size_t kPerDatagram = 7;
// Behind by more than this (a stalled machine), the schedule starts anew
// from now instead of sending the backlog in one burst.
constexpr int64_t kMaxLagNs = 200'000'000;
// Held up this long, the stream pauses for as long as the decoder's audio
// takes for its end (100 ms): said on the output.
constexpr int64_t kHeldNs = 50'000'000;

[[noreturn]] void usage(const std::string &why = "")
{
    if (!why.empty())
        std::fprintf(stderr, "tsloop: %s\n", why.c_str());
    std::fprintf(stderr,
                 "usage: tsloop [OPTION]... FILE GROUP:PORT\n"
                 "  --period SECONDS  the loop's length (default: the file's span at its rate)\n"
                 "  --local ADDRESS   the interface address multicast leaves from\n"
                 "  --start-on-usr1   sends nothing until SIGUSR1, its first datagram at once then (it says\n"
                 "                    when it is ready for the signal)\n"
                 "  --clock-ppm N     the program clock N ppm fast (-2000 to 2000): each packet leaves at the\n"
                 "                    time its position implies over 1 + N/1e6, its time stamps untouched\n"
                 "  --pcr-pid PID     the first program's PCRs on PID (0x20 to 0x1FFE) alone, in packets of an\n"
                 "                    adaptation field only in place of null packets; its PMT names the PID\n"
                 "  --pcr-period MS   those PCRs at most MS ms apart (1 to 100; default 80)\n"
                 "  --vbr             no null packets: each packet leaves at the time its position between\n"
                 "                    the PCRs around it implies\n"
                 "  --rate-at S:BPS   from second S of the stream on, the multiplex runs at BPS bit/s, its\n"
                 "                    PCRs restamped for their new positions (repeatable)\n"
                 "  --hold-at S:MS    at second S sends nothing for MS ms, then what it held at once\n"
                 "                    (repeatable)\n"
                 "  --speed X         sends X times faster than its PCRs say (above 0, at most 1000)\n"
                 "  --program-ppm N:PPM  program N's clock, its PCRs and time stamps, PPM fast against the\n"
                 "                    multiplex's (-2000 to 2000), each PCR for its position (repeatable)\n");
    std::exit(2);
}

int64_t now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void sleep_until_ns(int64_t ns)
{
    timespec t{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

} // namespace

int main(int argc, char **argv)
{
    tsloop::options options;
    const char *local = nullptr;
    bool on_usr1 = false;
    int i = 1;
    while (i < argc && std::strncmp(argv[i], "--", 2) == 0) {
        const std::string name = argv[i];
        const bool flag = name == "--start-on-usr1";
        const bool valued = !flag && (name == "--local" || tsloop::option_takes_value(name));
        if (valued && i + 1 >= argc)
            usage(name + " needs a value");
        if (flag)
            on_usr1 = true;
        else if (name == "--local")
            local = argv[i + 1];
        else if (const std::string why = tsloop::set_option(options, name, valued ? argv[i + 1] : ""); !why.empty())
            usage(why);
        i += valued ? 2 : 1;
    }
    if (const std::string why = tsloop::check_options(options); !why.empty())
        usage(why);
    if (argc - i != 2)
        usage();
    const std::string file = argv[i], target = argv[i + 1];
    const size_t colon = target.rfind(':');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (colon == std::string::npos || inet_pton(AF_INET, target.substr(0, colon).c_str(), &to.sin_addr) != 1)
        usage();
    to.sin_port = htons(uint16_t(std::atoi(target.c_str() + colon + 1)));

    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> ts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
        std::fprintf(stderr, "tsloop: cannot read %s\n", file.c_str());
        return 1;
    }
    std::optional<tsloop::sender> source;
    try {
        source.emplace(std::move(ts), options);
    } catch (const std::invalid_argument &e) {
        std::fprintf(stderr, "tsloop: %s: %s\n", file.c_str(), e.what());
        return 1;
    }

    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("tsloop: socket");
        return 1;
    }
    if (local) {
        in_addr a{};
        if (inet_pton(AF_INET, local, &a) != 1 || setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0) {
            std::fprintf(stderr, "tsloop: cannot send from %s\n", local);
            return 1;
        }
    }
    const tsloop::looper &loop = source->loop();
    if (options.vbr)
        std::printf("tsloop: %s to %s at a variable rate, %.0f bit/s on average, a loop of %.3f s (%zu packets)\n",
                    file.c_str(), target.c_str(), loop.rate_bps(), loop.period_s(), loop.loop_packets());
    else
        std::printf("tsloop: %s to %s, %.0f bit/s, a loop of %.3f s (%zu packets and %zu null packets)\n", file.c_str(),
                    target.c_str(), loop.rate_bps(), loop.period_s(), loop.file_packets(), loop.fill_packets());
    if (options.pcr_pid >= 0)
        std::printf("tsloop: the first program's PCRs on PID 0x%X alone\n", unsigned(options.pcr_pid));
    if (options.clock_ppm != 0 || options.speed != 1)
        std::printf("tsloop: the program clock %+.3f ppm against this machine's, sent %g times as fast\n",
                    options.clock_ppm, options.speed);
    for (const tsloop::program_clock &c : options.program_clocks)
        std::printf("tsloop: program %d's clock %+.3f ppm against the multiplex's\n", c.number, c.ppm);
    for (const tsloop::rate_change &c : options.rates)
        std::printf("tsloop: from %.3f s at %.0f bit/s\n", c.at_s, c.bps);
    for (const tsloop::hold &h : options.holds)
        std::printf("tsloop: at %.3f s held %.0f ms\n", h.at_s, h.ms);
    std::fflush(stdout);
    if (on_usr1) {
        // Read, set up and ready: the stream starts when whoever started
        // this program says, not some start-up time after.
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigprocmask(SIG_BLOCK, &usr1, nullptr);
        std::printf("tsloop: ready, waiting for SIGUSR1\n");
        std::fflush(stdout);
        int sig = 0;
        sigwait(&usr1, &sig);
    }

    uint8_t dgram[kPerDatagram * tsloop::ts_packet];
    int64_t start = now_ns();
    // A stretch in which this program was held up (a busy machine) paused
    // the stream for as long, whatever the cards do: each is said once it
    // ends, so that a pause downstream can be told from a fault there.
    int64_t held_ns = 0;
    for (;;) {
        int64_t send_ns = 0;
        source->datagram(dgram, kPerDatagram, send_ns);
        const int64_t due = start + send_ns;
        const int64_t now = now_ns();
        if (now - due > held_ns)
            held_ns = now - due;
        if (now - due > kMaxLagNs)
            start += now - due;
        else if (due > now)
            sleep_until_ns(due);
        if (held_ns >= kHeldNs && now - due < kHeldNs / 10) {
            std::printf("tsloop: held up, the stream paused for %lld ms\n", static_cast<long long>(held_ns / 1000000));
            std::fflush(stdout);
            held_ns = 0;
        } else if (held_ns < kHeldNs) {
            held_ns = 0;
        }
        // A datagram the network refuses is lost, as on a real link.
        (void)sendto(fd, dgram, sizeof dgram, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
}
