// journal_sim: keeps a card's log as the card's system log would. Reads
// what the card writes (its log lines mirrored to standard error with
// KD_LOG_STDERR=1, and anything else it prints) on standard input and
// appends it to FILE, each line with its time in front. Ends at the end of
// its input, and only then: the signals that stop a run (a terminal's
// Ctrl-C or hang-up, SIGTERM) reach it while the card still writes the
// lines of its own shutdown, which must not be lost.
//
//   host ... 2>&1 | journal_sim FILE
#include "journal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(stderr,
                     "usage: journal_sim FILE  (the lines of standard input, each with its time, appended to FILE)\n");
        return 2;
    }
    const std::unique_ptr<FILE, int (*)(FILE *)> out(std::fopen(argv[1], "ae"), &std::fclose);
    if (!out) {
        std::fprintf(stderr, "journal_sim: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    for (int sig : {SIGINT, SIGHUP, SIGTERM})
        std::signal(sig, SIG_IGN);
    journal_sim::stamper lines;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        // Written out at once: the run command waits on lines of this log.
        const std::string text = lines.feed(std::string_view(buf, size_t(n)), now);
        if (std::fwrite(text.data(), 1, text.size(), out.get()) != text.size() || std::fflush(out.get()) != 0) {
            std::fprintf(stderr, "journal_sim: %s: %s\n", argv[1], std::strerror(errno));
            return 1;
        }
    }
    return 0;
}
