// How the rigs start programs: output collected as asked, exit status as
// the program gave it, a missing program answered like a shell would, and
// the PATH lookup that replaces `command -v`.
#include "rigproc.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A program that writes "out" to standard output and "err" to standard
// error, then exits with its first argument.
fs::path both_streams(const fs::path &dir)
{
    const fs::path p = dir / "both";
    std::ofstream(p) << "#!/bin/sh\nprintf out\nprintf err >&2\nexit \"$1\"\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

class Rigproc : public ::testing::Test {
protected:
    void SetUp() override { dir_ = rigproc::make_temp_dir("kdt"); }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(Rigproc, CaptureKeepsStandardErrorAsAsked)
{
    const std::string prog = both_streams(dir_);
    struct Case {
        rigproc::errors how;
        const char *text, *err;
    } cases[] = {
        {rigproc::errors::inherit, "out", ""},
        {rigproc::errors::merge, "outerr", ""},
        {rigproc::errors::apart, "out", "err"},
    };
    for (const Case &c : cases) {
        const rigproc::output o = rigproc::capture({prog, "3"}, c.how);
        EXPECT_EQ(o.status, 3) << int(c.how);
        EXPECT_EQ(o.text, c.text) << int(c.how);
        EXPECT_EQ(o.err, c.err) << int(c.how);
    }
}

TEST_F(Rigproc, ArgumentsReachTheProgramAsTheyStand)
{
    // What a shell would split, expand or redirect.
    const std::vector<std::string> args = {"printf", "%s|", "a b", "$HOME", "*", "'q'", ">x", ""};
    EXPECT_EQ(rigproc::capture(args).text, "a b|$HOME|*|'q'|>x||");
    EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
    // A table's argument string: split at spaces, quotes kept as they are.
    EXPECT_EQ(rigproc::words("  -c:a mp2  -x 'a b' "), (std::vector<std::string>{"-c:a", "mp2", "-x", "'a", "b'"}));
    EXPECT_TRUE(rigproc::words("").empty());
    EXPECT_TRUE(rigproc::words("   ").empty());
}

TEST_F(Rigproc, CaptureRunsInTheDirectoryGiven)
{
    EXPECT_EQ(rigproc::capture({"pwd"}, rigproc::errors::inherit, dir_).text, dir_.string() + "\n");
    EXPECT_NE(fs::current_path(), dir_) << "the test's own directory stays";
}

TEST_F(Rigproc, AProgramThatCannotStartAnswers127)
{
    const std::string missing = (dir_ / "no-such-program").string();
    EXPECT_EQ(rigproc::run({missing}), 127);
    EXPECT_EQ(rigproc::capture({missing}, rigproc::errors::apart).status, 127);
    EXPECT_EQ(rigproc::capture({"pwd"}, rigproc::errors::apart, missing).status, 127) << "no such directory";
    EXPECT_THROW(rigproc::spawn({missing}), std::runtime_error);
    // A signal is not an exit status.
    const fs::path killed = dir_ / "killed";
    std::ofstream(killed) << "#!/bin/sh\nkill -9 $$\n";
    fs::permissions(killed, fs::perms::owner_all);
    EXPECT_EQ(rigproc::run({killed}), -1);
}

TEST_F(Rigproc, RunWritesToTheLog)
{
    const std::string log = (dir_ / "log").string();
    EXPECT_EQ(rigproc::run({both_streams(dir_), "0"}, log), 0);
    EXPECT_EQ(rigproc::run({both_streams(dir_), "1"}, log), 1);
    std::ifstream in(log);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "outerrouterr");
}

TEST_F(Rigproc, OnPathFindsWhatExecWouldRun)
{
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin / "dir-named-like-a-program");
    std::ofstream(bin / "tool") << "#!/bin/sh\n";
    std::ofstream(bin / "not-executable") << "#!/bin/sh\n";
    fs::permissions(bin / "tool", fs::perms::owner_all);
    const std::string old = std::getenv("PATH");
    setenv("PATH", ("/nonexistent::" + bin.string()).c_str(), 1);
    const bool tool = rigproc::on_path("tool"), plain = rigproc::on_path("not-executable"),
               dir = rigproc::on_path("dir-named-like-a-program"), sh = rigproc::on_path("sh");
    setenv("PATH", old.c_str(), 1);
    EXPECT_TRUE(tool);
    EXPECT_FALSE(plain);
    EXPECT_FALSE(dir);
    EXPECT_FALSE(sh) << "only the directories of PATH are searched";
    EXPECT_TRUE(rigproc::on_path((bin / "tool").string()));
    EXPECT_FALSE(rigproc::on_path((bin / "not-executable").string()));
    EXPECT_FALSE(rigproc::on_path(""));
}

// A name for the directory `own` (of this run) as a run that is gone has
// it: named by a pid no process has now.
std::string dead_runs_name(const std::string &own)
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    return "/tmp/kdt." + std::to_string(child) + own.substr(own.rfind('.'));
}

// Runs that start together all sweep what a killed run left, while a
// process of that run still writes into its directory: whichever sweep
// returns, the directory and the process are gone. The directory takes its
// dead run's name only once the writer runs: a sweep of another run on
// this machine that found it first would find the writer too.
TEST(RigSweep, ADeadRunsDirectoryIsGoneAfterEachOfSweepsAtOnce)
{
    const std::string own = rigproc::make_temp_dir("kdt"), dead = dead_runs_name(own);
    for (int d = 0; d < 40; ++d) {
        const fs::path sub = fs::path(own) / std::to_string(d);
        fs::create_directories(sub);
        for (int f = 0; f < 25; ++f)
            std::ofstream(sub / std::to_string(f)) << f;
    }
    // The writer says on descriptor 3 that it writes.
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const int pass[] = {ready[1]};
    const pid_t writer = rigproc::spawn(
        {"sh", "-c", "exec 2>/dev/null; i=0; echo >&3; exec 3>&-; while :; do i=$((i+1)); true >\"$0/w$i\"; done",
         dead},
        {}, nullptr, pass);
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the writer did not start";
    close(ready[0]);
    ASSERT_EQ(rename(own.c_str(), dead.c_str()), 0) << std::strerror(errno);
    constexpr int kSweeps = 4;
    std::latch start(kSweeps);
    std::vector<int> left(kSweeps, -1);
    std::vector<std::thread> sweeps;
    for (int i = 0; i < kSweeps; ++i)
        sweeps.emplace_back([&, i] {
            start.arrive_and_wait();
            rigproc::sweep_dead_runs();
            left[size_t(i)] = fs::exists(dead);
        });
    for (std::thread &t : sweeps)
        t.join();
    EXPECT_EQ(left, std::vector<int>(kSweeps, 0));
    int status = 0;
    EXPECT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    std::error_code ec;
    fs::remove_all(dead, ec);
}

// A dead run's tree may hold symbolic links to anywhere, and anyone may put
// a link named like a run into /tmp: the sweep removes the links, never
// what they lead to (here a directory and a file of the test's own).
TEST(RigSweep, LinksInADeadRunAreRemovedAndNeverFollowed)
{
    const fs::path run = rigproc::make_temp_dir("kdt"), own = rigproc::make_temp_dir("kdt");
    fs::create_directories(own / "dir");
    std::ofstream(own / "dir" / "kept") << "kept";
    std::ofstream(own / "file") << "kept";
    fs::create_directories(run / "sub");
    fs::create_directory_symlink(own / "dir", run / "to_dir");
    fs::create_directory_symlink(own / "dir", run / "sub" / "to_dir");
    fs::create_symlink(own / "file", run / "to_file");
    const fs::path named_like_a_run = run.string() + "link";
    fs::create_directory_symlink(own / "dir", named_like_a_run);
    rigproc::sweep({{}, {run, named_like_a_run}});
    EXPECT_FALSE(fs::exists(fs::symlink_status(run)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(named_like_a_run)));
    EXPECT_TRUE(fs::exists(own / "dir" / "kept"));
    EXPECT_TRUE(fs::exists(own / "file"));
    fs::remove_all(own);
}

// A process of a dead run that the sweep killed may still be on its way
// out (its files open, its last thread going): the sweep waits until it is
// gone, up to 10 s, before it removes what it wrote to. Here the test, its
// tracer, holds it at its exit for a while: the sweep ends only after.
TEST(RigSweep, TheSweepEndsOnlyOnceADeadRunsProcessIsGone)
{
    const std::string run = rigproc::make_temp_dir("kdt");
    const std::vector<std::string> env = {"KDT_RUN=" + run}; // how the sweep finds it
    const pid_t child = rigproc::spawn({"sleep", "1000"}, {}, &env);
    if (ptrace(PTRACE_SEIZE, child, nullptr, reinterpret_cast<void *>(PTRACE_O_TRACEEXIT)) != 0) {
        const int e = errno;
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        fs::remove_all(run);
        GTEST_SKIP() << "a child cannot be traced here: " << std::strerror(e);
    }
    std::promise<void> swept;
    std::thread sweep([&] {
        rigproc::sweep({{}, {run}});
        swept.set_value();
    });
    int status = 0;
    const bool held =
        waitpid(child, &status, __WALL) == child && WIFSTOPPED(status) && status >> 16 == PTRACE_EVENT_EXIT;
    if (held) {
        EXPECT_EQ(swept.get_future().wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
            << "the sweep ended while a process of the dead run was still on its way out";
        ptrace(PTRACE_DETACH, child, nullptr, nullptr);
        EXPECT_EQ(waitpid(child, &status, 0), child);
    }
    sweep.join();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_FALSE(fs::exists(run));
    if (!held)
        GTEST_SKIP() << "this kernel does not hold a killed process at its exit for its tracer";
}

// What arrives in a dead run's tree while the sweep removes it (from a
// process the sweep does not know, say one there by its working directory)
// is removed by another pass. Here, traced by the test, the removal gets a
// new file in the run's directory as it first asks to remove a directory.
TEST(RigSweep, WhatArrivesWhileATreeIsRemovedGoesInAnotherPass)
{
    const std::string run = rigproc::make_temp_dir("kdt");
    for (int f = 0; f < 5; ++f)
        std::ofstream(fs::path(run) / std::to_string(f)) << f;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(77);
        raise(SIGSTOP);
        _exit(rigproc::remove_tree(run) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        fs::remove_all(run);
        GTEST_SKIP() << "a child cannot be traced here";
    }
    ASSERT_TRUE(WIFSTOPPED(status));
    ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void *>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    auto removes_a_directory = [](const __ptrace_syscall_info &c) {
#ifdef SYS_rmdir
        if (c.entry.nr == SYS_rmdir)
            return true;
#endif
        return c.entry.nr == SYS_unlinkat && (c.entry.args[2] & AT_REMOVEDIR);
    };
    int added = 0, pass_on = 0;
    for (;;) {
        ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void *>(intptr_t(pass_on)));
        pass_on = 0;
        if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status))
            break;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            pass_on = WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info call{};
        if (!added && ptrace(PTRACE_GET_SYSCALL_INFO, child, reinterpret_cast<void *>(sizeof call), &call) > 0 &&
            call.op == PTRACE_SYSCALL_INFO_ENTRY && removes_a_directory(call)) {
            std::ofstream(fs::path(run) / "late") << "late";
            added = 1;
        }
    }
    EXPECT_EQ(added, 1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fs::exists(run));
    std::error_code ec;
    fs::remove_all(run, ec);
}

// A namespace's deletion may fail for a moment (its mount still busy): the
// sweep tries again. Here the first "ip netns del" fails (a stand-in ahead
// of ip on PATH, which hands the later ones to ip). The namespace is this
// run's own, named by its pid.
TEST(RigSweep, ANamespaceWhoseDeletionFailsIsTriedAgain)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root (a network namespace)";
    std::string ip;
    for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (ip.empty() && rigproc::on_path(p))
            ip = p;
    if (ip.empty())
        GTEST_SKIP() << "needs ip (iproute2)";
    const std::string ns = "kdrx" + std::to_string(getpid()) + "xsweep";
    ASSERT_EQ(rigproc::run({ip, "netns", "add", ns}), 0);
    const fs::path dir = rigproc::make_temp_dir("kdt");
    std::ofstream(dir / "ip") << "#!/bin/sh\necho \"$*\" >>\"$0.calls\"\n"
                              << "[ -e \"$0.failed\" ] || { : >\"$0.failed\"; exit 1; }\nexec " << ip << " \"$@\"\n";
    fs::permissions(dir / "ip", fs::perms::owner_all);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (dir.string() + ":" + path).c_str(), 1);
    rigproc::sweep({{ns}, {}});
    setenv("PATH", path.c_str(), 1);
    std::ifstream calls(dir / "ip.calls");
    const std::string said((std::istreambuf_iterator<char>(calls)), std::istreambuf_iterator<char>());
    EXPECT_EQ(said, "netns del " + ns + "\nnetns del " + ns + "\n");
    EXPECT_FALSE(fs::exists("/run/netns/" + ns));
    if (fs::exists("/run/netns/" + ns))
        rigproc::run({ip, "netns", "del", ns});
    fs::remove_all(dir);
}

} // namespace
