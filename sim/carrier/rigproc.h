// Processes and leftovers of the test rigs. A rig run can be killed at any
// point (SIGKILL from a CI timeout, Ctrl-C on ctest), so cleaning up in
// destructors is not enough:
// - every child a rig starts dies with the thread that started it
//   (spawn(), die_with_parent());
// - every rig, when it starts, sweeps what runs of its kind that died left
//   (sweep_dead_runs()). Such a run is recognised by its pid, which is in
//   every name it makes: namespaces "kdrg<pid>x..", "kdrc<pid>x..",
//   "kdrs<pid>x..", "kdrx<pid>x.." (forwarder rig), "kdcard<pid>x..",
//   "kdchas<pid>x.." (chassis rig), "kdremote<pid>x" (remote sockets),
//   directories "/tmp/kdrig.<pid>.*",
//   "/tmp/kdt.<pid>.*" (every test's, see make_temp_dir) and
//   "/tmp/kdfuzz.<pid>.*" (fuzz targets). Only names whose pid is no longer running are
//   touched, so runs side by side (other worktrees included) never meet.
// Tests start every program here, with an argument list and never through
// a shell: spawn() in the background, run() to its end, capture() for its
// output; on_path() in place of "command -v".
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rigproc {

// In a child right after fork(): SIGKILL when the thread that forked it
// ends. The parent may already be gone by the time the signal is armed,
// hence the check against the pid recorded before the fork.
inline void die_with_parent(pid_t parent) noexcept
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
}

namespace detail {

// A descriptor closed when it goes out of scope.
struct fd_guard {
    int fd = -1;
    fd_guard() = default;
    explicit fd_guard(int f) : fd(f) {}
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Thrown by start() when the program itself cannot be executed (not found,
// not executable); the child is reaped already.
struct not_started : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// fork() and exec of `args` (looked up in PATH) with die_with_parent().
// `out` and `err` become the child's standard output and error (-1: the
// parent's); `dir`, when not empty, its working directory. See spawn() for
// `env` and `pass`.
inline pid_t start(const std::vector<std::string> &args, int out, int err, const std::vector<std::string> *env,
                   std::span<const int> pass, const std::string &dir = {})
{
    if (args.empty())
        throw std::invalid_argument("spawn: no program");
    constexpr size_t kMaxPass = 8;
    if (pass.size() > kMaxPass)
        throw std::invalid_argument("spawn: too many descriptors to pass");
    // Everything the child needs is made before the fork: after it, in a
    // process that may have threads, only async-signal-safe calls are made.
    std::vector<char *> argv, envp;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    if (env) {
        for (const auto &e : *env)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        throw std::runtime_error("spawn: pipe: " + std::string(std::strerror(errno)));
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(report[0]);
        close(report[1]);
        throw std::runtime_error("spawn: fork: " + std::string(std::strerror(errno)));
    }
    if (pid == 0) {
        die_with_parent(parent);
        if ((out >= 0 && dup2(out, 1) < 0) || (err >= 0 && dup2(err, 2) < 0))
            _exit(127);
        // Copied above every target first: a descriptor to pass may sit
        // where another one goes. The copies close at exec.
        int moved[kMaxPass];
        for (size_t i = 0; i < pass.size(); ++i)
            if ((moved[i] = fcntl(pass[i], F_DUPFD_CLOEXEC, static_cast<int>(3 + kMaxPass))) < 0)
                _exit(127);
        for (size_t i = 0; i < pass.size(); ++i)
            if (dup2(moved[i], static_cast<int>(3 + i)) < 0)
                _exit(127);
        if (dir.empty() || chdir(dir.c_str()) == 0) {
            if (env)
                execvpe(argv[0], argv.data(), envp.data());
            else
                execvp(argv[0], argv.data());
        }
        // Here only when the directory or the exec failed: the parent
        // hears why.
        const int e = errno;
        (void)!write(report[1], &e, sizeof e);
        _exit(127);
    }
    close(report[1]);
    int e = 0;
    ssize_t n;
    do
        n = read(report[0], &e, sizeof e);
    while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == sizeof e) {
        waitpid(pid, nullptr, 0);
        throw not_started("cannot start " + args[0] + ": " + std::strerror(e));
    }
    return pid;
}

// The exit status of `pid` once it ended, -1 when a signal ended it.
inline int wait_status(pid_t pid)
{
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

} // namespace detail

// Starts `args` (looked up in PATH) with die_with_parent(); standard output
// and error are appended to `log` (empty: inherited). `env` replaces the
// environment when given. The descriptors of `pass` become the child's 3,
// 4, ... (in that order, at most 8), close-on-exec or not. Throws when the
// program cannot be started.
// The signal comes when the calling thread ends: call it from a thread
// that outlives the child (the test's own).
inline pid_t spawn(const std::vector<std::string> &args, const std::string &log = {},
                   const std::vector<std::string> *env = nullptr, std::span<const int> pass = {})
{
    detail::fd_guard out;
    if (!log.empty() && (out.fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) < 0)
        throw std::runtime_error("spawn: " + log + ": " + std::strerror(errno));
    return detail::start(args, out.fd, out.fd, env, pass);
}

// Runs `args` to its end (no shell); its exit status, or -1 when a signal
// ended it. Standard output and error go to `log` as with spawn() (empty:
// inherited). A program that cannot be started answers 127, as it would
// through a shell: a test may ask "does this tool run here" with it.
inline int run(const std::vector<std::string> &args, const std::string &log = "/dev/null")
{
    try {
        return detail::wait_status(spawn(args, log));
    } catch (const detail::not_started &) {
        return 127;
    }
}

// What capture() does with the child's standard error: leaves it the
// test's, joins it to the text, or keeps it apart (output::err).
enum class errors { inherit, merge, apart };

// What a program wrote, and how it ended.
struct output {
    int status = -1;  // exit status; -1 when a signal ended it; 127 when it could not start
    std::string text; // standard output
    std::string err;  // standard error, with errors::apart
};

// Runs `args` to its end (no shell, die_with_parent()) and collects its
// standard output, and its standard error as `how` says. `dir`, when not
// empty, is its working directory.
inline output capture(const std::vector<std::string> &args, errors how = errors::inherit, const std::string &dir = {})
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        throw std::runtime_error("capture: pipe: " + std::string(std::strerror(errno)));
    detail::fd_guard in(p[0]), out(p[1]), err;
    // Standard error kept apart goes to a file in memory, read once the
    // child ended: no second pipe to drain side by side.
    if (how == errors::apart && (err.fd = memfd_create("rigproc-err", MFD_CLOEXEC)) < 0)
        throw std::runtime_error("capture: memfd: " + std::string(std::strerror(errno)));
    auto drain = [](int fd, std::string &to) {
        char buf[4096];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0)
                to.append(buf, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                return;
        }
    };
    output result;
    pid_t pid;
    try {
        pid = detail::start(args, out.fd, how == errors::merge ? out.fd : err.fd, nullptr, {}, dir);
    } catch (const detail::not_started &) {
        result.status = 127;
        return result;
    }
    // Only the child holds the write end now: end of file is its end.
    close(std::exchange(out.fd, -1));
    drain(in.fd, result.text);
    result.status = detail::wait_status(pid);
    if (err.fd >= 0 && lseek(err.fd, 0, SEEK_SET) == 0)
        drain(err.fd, result.err);
    return result;
}

// The words of `text` split at spaces, for a table of arguments written as
// one string: no quoting, no expansion, nothing a shell would do.
inline std::vector<std::string> words(const std::string &text)
{
    std::vector<std::string> out;
    for (size_t at = text.find_first_not_of(' '); at != std::string::npos; at = text.find_first_not_of(' ', at)) {
        const size_t end = std::min(text.find(' ', at), text.size());
        out.push_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

// True when `program` would be found and executed by spawn(): a path with
// a slash as it stands, else in one of the directories of PATH.
inline bool on_path(const std::string &program)
{
    auto runnable = [](const std::string &path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
    };
    if (program.empty())
        return false;
    if (program.find('/') != std::string::npos)
        return runnable(program);
    const char *path = std::getenv("PATH");
    // The search list execvp() uses when PATH is not set.
    const std::string dirs = path ? path : "/bin:/usr/bin";
    for (size_t from = 0;;) {
        const size_t colon = dirs.find(':', from);
        const std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        if (runnable((dir.empty() ? "." : dir) + "/" + program))
            return true;
        if (colon == std::string::npos)
            return false;
        from = colon + 1;
    }
}

// What a file of /proc holds, empty where it cannot be read: its process
// may end between the open and the read, which then fails (ESRCH), and a
// stream's iterator would throw that.
inline std::string proc_file(const std::string &path)
{
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            text.clear();
            break;
        }
        text.append(buf, size_t(n));
    }
    ::close(fd);
    return text;
}

// True while `pid` runs (a zombie no longer does).
inline bool alive(pid_t pid)
{
    if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH))
        return false;
    const std::string stat = proc_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close_paren = stat.rfind(')');
    return close_paren == std::string::npos || stat.size() < close_paren + 3 || stat[close_paren + 2] != 'Z';
}

// The pid a rig put into `name` right after one of `prefixes`, followed by
// `sep`; none when `name` is not such a name.
inline std::optional<pid_t> owner_in(const std::string &name, std::span<const char *const> prefixes, char sep)
{
    for (const char *p : prefixes) {
        const size_t len = std::strlen(p);
        if (name.compare(0, len, p) != 0)
            continue;
        size_t i = len;
        pid_t pid = 0;
        while (i < name.size() && name[i] >= '0' && name[i] <= '9' && pid < 100000000)
            pid = pid * 10 + (name[i++] - '0');
        if (i > len && i < name.size() && name[i] == sep)
            return pid;
    }
    return std::nullopt;
}

inline constexpr const char *namespace_prefixes[] = {"kdrg", "kdrc", "kdrs", "kdrx", "kdcard", "kdchas", "kdremote"};
inline constexpr const char *directory_prefixes[] = {"kdrig.", "kdt.", "kdfuzz."};

// A temporary directory "/tmp/<kind>.<pid>.XXXXXX" that the sweep knows
// (kind: "kdrig" or "kdt"; short, for unix socket paths below it).
inline std::string make_temp_dir(const std::string &kind)
{
    std::string tmpl = "/tmp/" + kind + "." + std::to_string(getpid()) + ".XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
    return tmpl;
}

// What runs that are gone left: namespace names and directory paths.
struct leftovers {
    std::vector<std::string> namespaces, directories;
};

inline leftovers find_dead_runs()
{
    namespace fs = std::filesystem;
    leftovers found;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/run/netns", ec)) {
        const std::string name = e.path().filename();
        if (const auto pid = owner_in(name, namespace_prefixes, 'x'); pid && !alive(*pid))
            found.namespaces.push_back(name);
    }
    for (const auto &e : fs::directory_iterator("/tmp", ec)) {
        const std::string name = e.path().filename();
        if (const auto pid = owner_in(name, directory_prefixes, '.'); pid && !alive(*pid))
            found.directories.push_back(e.path());
    }
    return found;
}

// The processes that live in one of the namespaces or name one of the
// directories (in their command line or environment).
inline std::vector<pid_t> processes_of(const leftovers &dead)
{
    std::vector<std::pair<dev_t, ino_t>> nets;
    for (const auto &ns : dead.namespaces) {
        struct stat st {};
        if (stat(("/run/netns/" + ns).c_str(), &st) == 0)
            nets.emplace_back(st.st_dev, st.st_ino);
    }
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::atoi(name.c_str());
        if (pid == getpid())
            continue;
        struct stat st {};
        bool hit = stat((e.path() / "ns/net").c_str(), &st) == 0 &&
                   std::find(nets.begin(), nets.end(), std::make_pair(st.st_dev, st.st_ino)) != nets.end();
        if (!hit && !dead.directories.empty()) {
            const std::string text = proc_file(e.path() / "cmdline") + '\0' + proc_file(e.path() / "environ");
            for (const auto &d : dead.directories)
                hit = hit || text.find(d + '/') != std::string::npos || text.find(d + '\0') != std::string::npos;
        }
        if (hit)
            pids.push_back(pid);
    }
    return pids;
}

// Kills `pids` and waits, up to `limit`, until each is gone: its last
// thread out and its files closed (a process that dies may still be adding
// to a directory about to be removed). Waits on the processes' descriptors;
// one that cannot be had (gone already) is not waited for.
inline void kill_and_wait(const std::vector<pid_t> &pids, std::chrono::milliseconds limit)
{
    std::deque<detail::fd_guard> held; // in place: a guard does not move
    std::vector<pollfd> waits;
    for (pid_t pid : pids) {
        const int fd = int(syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) {
            kill(pid, SIGKILL);
            continue;
        }
        held.emplace_back(fd);
        // By its descriptor: the pid may be another process's once it is gone.
        if (syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0)
            waits.push_back({fd, POLLIN, 0});
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!waits.empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        if (poll(waits.data(), waits.size(), int(left.count() + 1)) < 0) {
            if (errno == EINTR) // a signal is no end of the wait
                continue;
            return;
        }
        std::erase_if(waits, [](const pollfd &w) { return w.revents != 0; });
    }
}

namespace detail {

// Removes the entry `name` of the directory open as `parent`, and for a
// directory what is below it first. A symbolic link is removed, never
// followed: the tree is walked by descriptors opened without following
// one, so a link (or one put in a directory's place meanwhile) never
// leads the walk out of the tree. What vanished meanwhile is gone: not a
// failure, and the walk goes on.
inline void remove_at(int parent, const char *name)
{
    if (unlinkat(parent, name, 0) == 0 || errno != EISDIR)
        return;
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    if (DIR *d = fdopendir(fd)) {
        while (const dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                remove_at(dirfd(d), e->d_name);
        closedir(d);
    } else {
        close(fd);
    }
    unlinkat(parent, name, AT_REMOVEDIR);
}

} // namespace detail

// Removes `dir` and everything below it; a symbolic link in it, or `dir`
// itself one, is removed and never followed (a dead run's tree may hold
// links to anywhere, and another user may have put one in /tmp). Runs that
// start together all sweep the same leftovers at once, and
// std::filesystem::remove_all() stops at the first entry another took
// first (leaving the rest): here each walk goes through, and one more
// follows while something still adds to the tree (a bounded number: a tree
// that something keeps filling is left to the next sweep). True once it is
// gone.
inline bool remove_tree(const std::string &dir)
{
    const std::filesystem::path path = std::filesystem::path(dir).lexically_normal();
    const std::filesystem::path where = path.has_filename() ? path : path.parent_path();
    const std::string name = where.filename(), parent = where.has_parent_path() ? where.parent_path().string() : ".";
    const detail::fd_guard at(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (at.fd < 0)
        return errno == ENOENT; // its directory gone, it is too
    if (name.empty())
        return false;
    for (int pass = 0; pass < 10; ++pass) {
        detail::remove_at(at.fd, name.c_str());
        struct stat st {};
        if (fstatat(at.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            return true;
    }
    return false;
}

// Removes what `dead` names: the processes of its namespaces and
// directories first (SIGKILL, and their end awaited, for 10 s at most),
// then the namespaces (with the links in them; a deletion that fails is
// tried again) and the directories. Another sweep may be at the same
// leftovers: each of them is gone when this one returns.
inline void sweep(const leftovers &dead)
{
    if (dead.namespaces.empty() && dead.directories.empty())
        return;
    kill_and_wait(processes_of(dead), std::chrono::seconds(10));
    for (const auto &ns : dead.namespaces) {
        std::error_code ec;
        for (int tries = 0; tries < 10 && std::filesystem::exists("/run/netns/" + ns, ec); ++tries)
            run({"ip", "netns", "del", ns});
    }
    for (const auto &d : dead.directories)
        remove_tree(d);
}

// Removes what runs of the rigs that are gone left (see sweep()). Answers
// what it removed.
inline leftovers sweep_dead_runs()
{
    const leftovers dead = find_dead_runs();
    sweep(dead);
    return dead;
}

// sweep_dead_runs() once per process: each rig calls it when it starts.
inline void sweep_once()
{
    static std::once_flag once;
    std::call_once(once, [] { sweep_dead_runs(); });
}

} // namespace rigproc
