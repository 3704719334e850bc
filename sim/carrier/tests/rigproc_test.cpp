// How the rigs start programs: output collected as asked, exit status as
// the program gave it, a missing program answered like a shell would, and
// the PATH lookup that replaces `command -v`.
#include "rigproc.h"

#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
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

// The directory of a run that is gone: named by a pid no process has now.
std::string dead_runs_dir()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    std::string tmpl = "/tmp/kdt." + std::to_string(child) + ".XXXXXX";
    if (!mkdtemp(tmpl.data()))
        return {};
    return tmpl;
}

// Runs that start together all sweep what a killed run left, while a
// process of that run still writes into its directory: whichever sweep
// returns, the directory and the process are gone.
TEST(RigSweep, ADeadRunsDirectoryIsGoneAfterEachOfSweepsAtOnce)
{
    const std::string dead = dead_runs_dir();
    ASSERT_FALSE(dead.empty());
    for (int d = 0; d < 40; ++d) {
        const fs::path sub = fs::path(dead) / std::to_string(d);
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

} // namespace
