// The log sink: journal by default, a test sink when installed, and a
// standard-error mirror when KD_LOG_STDERR=1.
#include <kerrow/log.h>

#include <systemd/sd-journal.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {
struct Sink {
    kd_log_sink fn = nullptr;
    void *ctx = nullptr;
};
std::mutex g_sink_mutex; // data threads log too (through their own hand-over), keep the sink swap safe
Sink g_sink;

bool env_on(const char *name)
{
    const char *v = std::getenv(name);
    return v && *v && std::strcmp(v, "0") != 0;
}
} // namespace

extern "C" void kd_log_set_sink(kd_log_sink sink, void *ctx)
{
    std::lock_guard lock(g_sink_mutex);
    g_sink = Sink{sink, ctx};
}

namespace {
std::string format_line(const char *fmt, va_list ap)
{
    char buf[1024];
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    std::string text;
    if (n >= 0 && static_cast<size_t>(n) < sizeof buf) {
        text.assign(buf, static_cast<size_t>(n));
    } else if (n >= 0) {
        text.resize(static_cast<size_t>(n));
        std::vsnprintf(text.data(), text.size() + 1, fmt, again);
    }
    va_end(again);
    return text;
}

void emit(int priority, const char *file, int line, const char *func, const std::string &text)
{
    Sink sink;
    {
        std::lock_guard lock(g_sink_mutex);
        sink = g_sink;
    }
    if (env_on("KD_LOG_STDERR"))
        std::fprintf(stderr, "<%d> %s%s", priority, text.c_str(),
                     (!text.empty() && text.back() == '\n') ? "" : "\n");
    if (sink.fn) {
        sink.fn(sink.ctx, priority, file, line, func, text.c_str());
        return;
    }
    if (env_on("KD_LOG_NO_JOURNAL"))
        return;
    char file_field[512], line_field[32];
    std::snprintf(file_field, sizeof file_field, "CODE_FILE=%s", file ? file : "");
    std::snprintf(line_field, sizeof line_field, "CODE_LINE=%d", line);
    sd_journal_print_with_location(priority, file_field, line_field, func ? func : "", "%s",
                                   text.c_str());
}

int64_t monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}
} // namespace

extern "C" void kd_log_print(int priority, const char *file, int line, const char *func,
                             const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const std::string text = format_line(fmt, ap);
    va_end(ap);
    emit(priority, file, line, func, text);
}

extern "C" int kd_log_brake_pass(kd_log_brake *brake, uint32_t *held)
{
    if (!brake)
        return 1;
    constexpr int64_t kSecond = 1000000000;
    std::atomic_ref<int64_t> last(brake->last_ns);
    std::atomic_ref<uint32_t> count(brake->held);
    const int64_t now = monotonic_ns() | 1; // never 0, which means "no line yet"
    int64_t prev = last.load(std::memory_order_relaxed);
    // Of several threads past the second, only the one that moves the mark logs.
    if ((prev != 0 && now - prev < kSecond) ||
        !last.compare_exchange_strong(prev, now, std::memory_order_relaxed)) {
        count.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    const uint32_t n = count.exchange(0, std::memory_order_relaxed);
    if (held)
        *held = n;
    return 1;
}

extern "C" void kd_log_print_braked(kd_log_brake *brake, int priority, const char *file, int line,
                                    const char *func, const char *fmt, ...)
{
    uint32_t held = 0;
    if (!kd_log_brake_pass(brake, &held))
        return;
    va_list ap;
    va_start(ap, fmt);
    std::string text = format_line(fmt, ap);
    va_end(ap);
    if (held)
        text += " (" + std::to_string(held) + " more since)";
    emit(priority, file, line, func, text);
}
