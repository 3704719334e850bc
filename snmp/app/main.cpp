// snmpbridge: snmpd's pass_persist program for the device MIB.
#include "bridge.h"
#include "mib_map.h"

#include <kerrow/path.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Notices go to a log file that each start begins afresh. The bridge runs
// as root in a directory anyone may write to: the log is never reached
// through a symbolic link, nor kept when it is not our own regular file.
void open_log()
{
    const std::string path = kd::rooted("/tmp/tarnwick_log");
    const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    // Truncated only once known to be ours: a hard link to another of
    // root's files must not be emptied.
    int fd = ::open(path.c_str(), flags | O_CREAT, 0600);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
                    ::ftruncate(fd, 0) != 0)) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0 && ::unlink(path.c_str()) == 0)
        fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return;
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

const char usage_text[] =
    "usage: snmpbridge\n"
    "snmpd's pass_persist program for the device MIB (.1.3.6.1.4.1.57321.3.65). snmpd starts it, from a\n"
    "line \"pass_persist .1.3.6.1.4.1.57321.3.65 /path/to/snmpbridge\" of snmpd.conf, and talks to it over its\n"
    "standard input and output (PING/PONG, get, getnext, set). It maps the MIB\n"
    "/usr/local/share/mibs/TESSMAR-SLV-MIB.txt to the CLI server's references and asks the CLI server on\n"
    "/var/run/cli-server.sock, waiting until it listens. Its notices go to /tmp/tarnwick_log, begun afresh\n"
    "at each start. It takes no arguments.\n";

} // namespace

int main(int argc, char **argv)
{
    // Said before anything else: its standard error goes to the log from
    // here on, and standard output belongs to snmpd.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") != 0 && std::strcmp(argv[i], "-h") != 0) {
            std::fprintf(stderr, "snmpbridge: unknown argument '%s'\n%s", argv[i], usage_text);
            return 2;
        }
    }
    if (argc > 1) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    // A CLI server that goes away must not take the bridge with it.
    std::signal(SIGPIPE, SIG_IGN);
    open_log();
    snmpbridge::load_mib();
    const std::time_t now = std::time(nullptr);
    std::cerr << "Just init " << std::ctime(&now) << std::flush;
    try {
        snmpbridge::main_loop(std::cin, std::cout);
    } catch (const std::exception &e) {
        std::cerr << "Main loop encountered error: " << e.what() << std::endl;
        return -1;
    }
    return 0;
}
