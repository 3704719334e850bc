// The stage buffer settings and the debug stream (rt/stages.h).
#include "rt/stages.h"

#include <kerrow/path.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char *kStageFiles[IME_NUM] = {"/var/local/solvera/buffer_ms_ingress",
                                              "/var/local/solvera/buffer_ms_multiplex",
                                              "/var/local/solvera/buffer_ms_egress"};
constexpr int kStageDefaults[IME_NUM] = {0, 10, 10};
constexpr int kStageMax = 50;

// Written by the maintainer, read by the multiplexer and the egress
// threads. They hold the defaults until the first read, which the thread
// does as soon as it starts.
std::atomic<int> g_stage_ms[IME_NUM] = {kStageDefaults[0], kStageDefaults[1], kStageDefaults[2]};

// One stage file: the default when missing, else the leading integer
// ("%d" rules: optional blanks and sign) clamped, or 0 without one.
int read_stage(int stage)
{
    char path[4096];
    if (kd_path(kStageFiles[stage], path, sizeof path) < 0)
        return kStageDefaults[stage];
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT ? kStageDefaults[stage] : 0;
    char text[32] = {};
    ssize_t n;
    do
        n = ::read(fd, text, sizeof text - 1);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text)
        return 0;
    return v < 0 ? 0 : v > kStageMax ? kStageMax : int(v);
}

// The debug stream's state (multiplexer thread only).
struct debug_stream {
    FILE *f = nullptr;
    const char *filename = "/run/debug/mcfw/pcr";
    int ticks = 100;
    int ticker = 0;
    long size = 10000000;
    dev_t dev = 0;
    ino_t ino = 0;

    void close()
    {
        if (f)
            std::fclose(f);
        f = nullptr;
    }
    // The path names a regular file (not a link) we may write.
    static bool usable(const char *path, struct stat *st)
    {
        return ::lstat(path, st) == 0 && S_ISREG(st->st_mode) && ::access(path, W_OK) == 0;
    }
    void open(const char *path)
    {
        const int fd = ::open(path, O_RDWR | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return;
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return;
        }
        f = ::fdopen(fd, "w+");
        if (!f) {
            ::close(fd);
            return;
        }
        dev = st.st_dev;
        ino = st.st_ino;
    }
    FILE *get()
    {
        if (--ticker >= 0)
            return f;
        ticker = ticks;
        char path[4096];
        struct stat st;
        const bool ok = kd_path(filename, path, sizeof path) >= 0 && usable(path, &st);
        if (!f) {
            if (ok)
                open(path);
            return f;
        }
        // The same file, still there and writable, not yet full.
        if (ok && st.st_dev == dev && st.st_ino == ino && std::ftell(f) < size)
            return f;
        close();
        ticker = 0;
        return nullptr;
    }
};
debug_stream g_debug;

} // namespace

namespace mcf::maintainer {

void debug_stream_reset()
{
    g_debug.close();
    g_debug.ticker = 0;
}

} // namespace mcf::maintainer

extern "C" {

int get_ime_buffer_ms(int stage)
{
    return stage >= 0 && stage < IME_NUM ? g_stage_ms[stage].load(std::memory_order_relaxed) : -1;
}

void ime_buffer_ms_update(void)
{
    for (int s = 0; s < IME_NUM; ++s)
        g_stage_ms[s].store(read_stage(s), std::memory_order_relaxed);
}

FILE *mcfwdrDebugStreamFile(int id) { return id == DSID_MCASTFWDR ? g_debug.get() : nullptr; }

void mcfwdrDebugDumpHelper(FILE *f, const char *text)
{
    if (!f || !text)
        return;
    std::fprintf(f, "%s\n", text);
    std::fflush(f);
}

} // extern "C"
