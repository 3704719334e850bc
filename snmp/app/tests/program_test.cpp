// The snmpbridge program itself: answers at once without a CLI server,
// ends cleanly with its input, and keeps its log off symbolic links.
#include "bridge_rig.h"
#include "log_flood.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct ran {
    int status = -1;
    std::string out, err;
};

// The program with `args` on pipes: `in` writes its input, `out` reads its
// standard output and `err` (when asked for) its standard error.
pid_t start_bridge(int &in, int &out, int *err = nullptr, const std::vector<std::string> &args = {})
{
    int to[2], from[2], errp[2] = {-1, -1};
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0 || (err && ::pipe2(errp, O_CLOEXEC) != 0))
        return -1;
    std::vector<char *> argv{const_cast<char *>(SNMPBRIDGE_PATH)};
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(to[0], 0);
        ::dup2(from[1], 1);
        if (err)
            ::dup2(errp[1], 2);
        ::execv(SNMPBRIDGE_PATH, argv.data());
        ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    in = to[1];
    out = from[0];
    if (err) {
        ::close(errp[1]);
        *err = errp[0];
    }
    return pid;
}

// Runs the bridge with `args` on `input`; what it wrote on standard output
// and standard error, and its status.
ran run_bridge(const std::string &input, const std::vector<std::string> &args = {})
{
    int to[2], from[2], err[2];
    const pid_t pid = start_bridge(to[1], from[0], &err[0], args);
    if (pid < 0)
        return {};
    // The input is small: it fits the pipe whole.
    if (::write(to[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        ADD_FAILURE() << "short write";
    ::close(to[1]);
    ran r;
    char buf[4096];
    // Standard output first: what goes to standard error (a usage text at
    // most; the bridge's notices go to its log) fits its pipe meanwhile.
    for (ssize_t n; (n = ::read(from[0], buf, sizeof(buf))) > 0;)
        r.out.append(buf, static_cast<size_t>(n));
    for (ssize_t n; (n = ::read(err[0], buf, sizeof(buf))) > 0;)
        r.err.append(buf, static_cast<size_t>(n));
    ::close(from[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Program, AnswersWithoutTheServerAndEndsWithItsInput)
{
    snmpbridge::test::root root;
    const std::string oid = ".1.3.6.1.4.1.57321.3.65.1.1";
    const ran r = run_bridge("PING\nget\n" + oid + "\nPING\nset\n" + oid + "\nstring \"x\"\n");
    EXPECT_EQ(r.out, "PONG\nNONE\nPONG\nresource-unavailable\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(slurp(root.dir() + "/tmp/tarnwick_log").find("Just init "), std::string::npos);

    cliserver::rig server(root.tree(), root.record());
    server.start();
    EXPECT_EQ(run_bridge("PING\nget\n" + oid + "\n").out, "PONG\n" + oid + "\nstring\ncard-1\n");
}

TEST(Program, LogIsNeverWrittenThroughALink)
{
    snmpbridge::test::root root;
    const std::string victim = root.dir() + "/victim";
    std::ofstream(victim) << "keep me";
    const std::string log = root.dir() + "/tmp/tarnwick_log";
    ASSERT_EQ(::symlink(victim.c_str(), log.c_str()), 0);
    EXPECT_EQ(run_bridge("").status, 0);
    EXPECT_EQ(slurp(victim), "keep me");
    EXPECT_NE(slurp(log).find("Just init "), std::string::npos);

    // A second name of another file is not emptied either.
    ASSERT_EQ(::unlink(log.c_str()), 0);
    ASSERT_EQ(::link(victim.c_str(), log.c_str()), 0);
    EXPECT_EQ(run_bridge("").status, 0);
    EXPECT_EQ(slurp(victim), "keep me");
    EXPECT_NE(slurp(log).find("Just init "), std::string::npos);
}

// The command line: help, or an argument it does not take, is answered
// before the bridge starts (its log untouched, nothing read from snmpd);
// the usage goes to standard output for help, to standard error with the
// reason otherwise.
TEST(Program, CommandLineAnsweredBeforeTheBridgeStarts)
{
    snmpbridge::test::root root;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err_first; // empty: help, printed on standard output
    };
    const ran help = run_bridge("PING\n", {"--help"});
    ASSERT_EQ(help.status, 0);
    ASSERT_EQ(help.out.rfind("usage: snmpbridge\n", 0), 0u) << help.out;
    for (const Case &c :
         {Case{{"-h"}, 0, ""}, Case{{"--help", "-h"}, 0, ""},
          Case{{"--bogus"}, 2, "snmpbridge: unknown argument '--bogus'\n"},
          Case{{"-h", "extra"}, 2, "snmpbridge: unknown argument 'extra'\n"},
          Case{{".1.3.6.1.4.1.57321.3.65"}, 2, "snmpbridge: unknown argument '.1.3.6.1.4.1.57321.3.65'\n"}}) {
        SCOPED_TRACE(c.args.front());
        const ran r = run_bridge("PING\n", c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.err_first.empty() ? help.out : "");
        EXPECT_EQ(r.err, c.err_first.empty() ? "" : c.err_first + help.out);
    }
    EXPECT_FALSE(std::filesystem::exists(root.dir() + "/tmp/tarnwick_log"));
}

// Requests that each trigger a notice, in their thousands: the log gets
// each notice's first line at once, then at most one a second that says
// how many it stands for.
TEST(Program, AFloodOfBadRequestsLogsFewLinesThatCountThem)
{
    snmpbridge::test::root root;
    cliserver::rig server(root.tree(), root.record());
    server.start();
    const std::string P = ".1.3.6.1.4.1.57321.3.65";
    struct Case {
        std::string request;
        const char *notice; // the notice's last line, which carries the count
        uint64_t sent = 0;
    } cases[] = {
        {"PING\nset\n" + P + ".1.2\ninteger five\n", "Error message: not a decimal integer"},
        {"PING\nget\n" + P + ".2.1.2.x\n", "Error message: not a decimal number"},
    };

    int to[2], from[2];
    const pid_t pid = start_bridge(to[1], from[0]);
    ASSERT_GT(pid, 0);
    std::atomic<size_t> answered{0};
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(from[0], buf, sizeof buf)) > 0;)
            answered += size_t(std::count(buf, buf + n, '\n'));
    });
    auto send = [&](Case &c, int times) {
        std::string batch;
        for (int i = 0; i < times; ++i)
            batch += c.request;
        const bool ok = ::write(to[1], batch.data(), batch.size()) == ssize_t(batch.size());
        c.sent += ok ? uint64_t(times) : 0;
        return ok;
    };
    const std::string log_path = root.dir() + "/tmp/tarnwick_log";
    auto first_once = [&] {
        const auto log = kdtest::lines_of(slurp(log_path));
        return kdtest::flood_in(log, cases[0].notice).lines == 1 && kdtest::flood_in(log, cases[1].notice).lines == 1;
    };

    // One of each: its notice comes at once.
    const auto start = std::chrono::steady_clock::now();
    for (Case &c : cases)
        EXPECT_TRUE(send(c, 1));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!first_once() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(first_once());

    // Then a flood: the program reads as fast as it can.
    const kdtest::flood_watch watch({cases[0].notice, cases[1].notice}, start);
    while (!watch.over(kdtest::lines_of(slurp(log_path)))) {
        bool taken = true;
        for (Case &c : cases)
            taken = taken && send(c, 200);
        if (!taken) {
            ADD_FAILURE() << "the bridge stopped reading";
            break;
        }
    }
    ::close(to[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    reader.join();
    ::close(from[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    watch.expect(kdtest::lines_of(slurp(log_path)), {cases[0].sent, cases[1].sent});
    // Every request was answered: a "PONG" and one answer line each.
    EXPECT_EQ(answered.load(), 2 * (cases[0].sent + cases[1].sent));
}

} // namespace
