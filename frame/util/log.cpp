// The log sink: journal by default, a test sink when installed, and a
// standard-error mirror when KD_LOG_STDERR=1.
#include "log_brake.h"

#include <kerrow/log.h>

#include <systemd/sd-journal.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {
struct Sink {
    kd_log_sink fn = nullptr;
    void *ctx = nullptr;
};
std::mutex g_sink_mutex; // data threads log too (through their own hand-over), keep the sink swap safe
Sink g_sink;

// Unset, empty and "0" mean off; any other value, even "false", means on.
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
void emit(int priority, const char *file, int line, const char *func, const std::string &text)
{
    Sink sink;
    {
        // The pair is copied under the lock and called after it is released, so a sink may itself
        // log or swap sinks without deadlocking. A call already past this point still uses the old
        // pair, so ctx must remain valid until it ends.
        std::lock_guard lock(g_sink_mutex);
        sink = g_sink;
    }
    if (env_on("KD_LOG_STDERR"))
        std::fprintf(stderr, "<%d> %s%s", priority, text.c_str(), (!text.empty() && text.back() == '\n') ? "" : "\n");
    if (sink.fn) {
        sink.fn(sink.ctx, priority, file, line, func, text.c_str());
        return;
    }
    if (env_on("KD_LOG_NO_JOURNAL"))
        return;
    char file_field[512], line_field[32];
    // The journal call takes file and line as complete NAME=value fields, but the function as a
    // bare name. The text goes through "%s" so that percent signs in it are not read as a format.
    std::snprintf(file_field, sizeof file_field, "CODE_FILE=%s", file ? file : "");
    std::snprintf(line_field, sizeof line_field, "CODE_LINE=%d", line);
    sd_journal_print_with_location(priority, file_field, line_field, func ? func : "", "%s", text.c_str());
}

} // namespace

extern "C" void kd_log_print(int priority, const char *file, int line, const char *func, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const std::string text = kd::log::vformat(fmt, ap);
    va_end(ap);
    emit(priority, file, line, func, text);
}

extern "C" void kd_log_print_braked(kd_log_brake *brake, int priority, const char *file, int line, const char *func,
                                    const char *fmt, ...)
{
    uint32_t held = 0;
    // Asking the brake first means a held-back line is counted without being formatted.
    if (!kd_log_brake_pass(brake, &held))
        return;
    va_list ap;
    va_start(ap, fmt);
    std::string text = kd::log::vformat(fmt, ap);
    va_end(ap);
    // Added after formatting, so the count lands on the finished text, before its own line feed if
    // it has one.
    kd::log::add_held(text, held);
    emit(priority, file, line, func, text);
}
