// Log brakes: the first line, then at most one a second, the one that
// passes carrying the count of those held back. Lock-free, so data threads
// use them as the loop does.
#include "log_brake.h"

#include <kerrow/log.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace kd::log {

std::string vformat(const char *fmt, va_list ap)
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

void add_held(std::string &text, uint32_t held, size_t room)
{
    if (held) {
        const bool line_end = !text.empty() && text.back() == '\n';
        if (line_end)
            text.pop_back();
        const std::string count = " (" + std::to_string(held) + " more since)" + (line_end ? "\n" : "");
        if (room != std::string::npos && count.size() <= room && text.size() + count.size() > room)
            text.resize(room - count.size());
        text += count;
    }
    if (room != std::string::npos && text.size() > room)
        text.resize(room);
}

namespace {
int64_t monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::atomic<clock_fn> g_clock{monotonic_ns};

int64_t now_ns() { return g_clock.load(std::memory_order_relaxed)(); }
} // namespace

void set_clock(clock_fn clock) { g_clock.store(clock ? clock : monotonic_ns, std::memory_order_relaxed); }

} // namespace kd::log

extern "C" int kd_log_brake_pass(kd_log_brake *brake, uint32_t *held)
{
    if (!brake)
        return 1;
    constexpr int64_t kSecond = 1000000000;
    std::atomic_ref<int64_t> last(brake->last_ns);
    std::atomic_ref<uint32_t> count(brake->held);
    const int64_t now = kd::log::now_ns() | 1; // never 0, which means "no line yet"
    int64_t prev = last.load(std::memory_order_relaxed);
    // Of several threads past the second, only the one that moves the mark logs.
    if ((prev != 0 && now - prev < kSecond) || !last.compare_exchange_strong(prev, now, std::memory_order_relaxed)) {
        count.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    const uint32_t n = count.exchange(0, std::memory_order_relaxed);
    if (held)
        *held = n;
    return 1;
}

extern "C" kd_log_brake *kd_log_brakes_at(kd_log_brakes *set, const void *site)
{
    if (!set)
        return nullptr;
    for (kd_log_brake_slot &s : set->slot) {
        std::atomic_ref<const void *> key(s.site);
        const void *k = key.load(std::memory_order_acquire);
        // A free slot is claimed; when another thread claims it first, k
        // becomes that thread's site.
        if (!k && key.compare_exchange_strong(k, site, std::memory_order_acq_rel))
            return &s.brake;
        if (k == site)
            return &s.brake;
    }
    // Every slot taken: the last one stands for the lines beyond.
    return &set->slot[KD_LOG_BRAKES_MAX - 1].brake;
}

extern "C" int kd_log_brake_vformat(kd_log_brake *brake, char *out, size_t size, const char *fmt, va_list ap)
{
    uint32_t held = 0;
    if (!kd_log_brake_pass(brake, &held))
        return 0;
    if (!out || !size)
        return 1;
    std::string text = kd::log::vformat(fmt, ap);
    kd::log::add_held(text, held, size - 1);
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return 1;
}

extern "C" int kd_log_brake_format(kd_log_brake *brake, char *out, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int rc = kd_log_brake_vformat(brake, out, size, fmt, ap);
    va_end(ap);
    return rc;
}
