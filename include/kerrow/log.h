/* Logging: every line goes to the systemd journal with its source
 * location. Texts begin with "[%s] " and the owner's name by convention. */
#ifndef KERROW_LOG_H
#define KERROW_LOG_H

#include <kerrow/export.h>

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

KD_BEGIN_DECLS

/* Journal priorities used by the system. */
enum { KD_LOG_ERR = 3, KD_LOG_WARNING = 4, KD_LOG_NOTICE = 5, KD_LOG_INFO = 6, KD_LOG_DEBUG = 7 };

KD_API void kd_log_print(int priority, const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

/* A sink sees every line after formatting. While one is installed the
 * journal is not written (tests capture lines this way).
 * KD_LOG_STDERR=1 in the environment mirrors every line to standard error. */
typedef void (*kd_log_sink)(void *ctx, int priority, const char *file, int line, const char *func, const char *text);
KD_API void kd_log_set_sink(kd_log_sink sink, void *ctx);

#define KD_LOG(prio, ...) kd_log_print((prio), __FILE__, __LINE__, __func__, __VA_ARGS__)

/* A brake for a log line that something outside the card can trigger (a
 * datagram, a frame, a peer's message): the first line passes, then at most
 * one a second, and the line that passes says how many it stands for, so a
 * flood neither fills the journal nor hides how big it was.
 * A zeroed brake is ready; one brake may be shared by several threads. */
typedef struct kd_log_brake {
    int64_t last_ns; /* CLOCK_MONOTONIC of the last line let through, 0: none yet */
    uint32_t held;   /* lines held back since then */
} kd_log_brake;

/* 1: log the line now; *held (may be null) gets the number of lines held
 * back since the last one. 0: hold this one back (it is counted). */
KD_API int kd_log_brake_pass(kd_log_brake *brake, uint32_t *held);

/* kd_log_print through a brake: a line that passes after others were held
 * back ends with " (N more since)" (before its line feed, if it has one). */
KD_API void kd_log_print_braked(kd_log_brake *brake, int priority, const char *file, int line, const char *func,
                                const char *fmt, ...) __attribute__((format(printf, 6, 7)));

#define KD_LOG_BRAKED(brake, prio, ...) kd_log_print_braked((brake), (prio), __FILE__, __LINE__, __func__, __VA_ARGS__)

/* The same for a text that goes elsewhere (a data thread's hand-over to the
 * loop, a program's own log file): 1 with the text, count included, written
 * to out (cut to size, always terminated); 0 when it is held back. */
KD_API int kd_log_brake_vformat(kd_log_brake *brake, char *out, size_t size, const char *fmt, va_list ap);
KD_API int kd_log_brake_format(kd_log_brake *brake, char *out, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* The brakes of one owner (a plug-in, a service of the framework), one per
 * line of code, found by a key of the line's own (its format text): a
 * zeroed set is ready, and zeroed again every line starts afresh. Any
 * thread may look a brake up, but only the owner zeroes the set, when no
 * thread logs through it. Past KD_LOG_BRAKES_MAX lines the last brake
 * stands for the others. */
#define KD_LOG_BRAKES_MAX 128
typedef struct kd_log_brake_slot {
    const void *site; /* null: free */
    kd_log_brake brake;
} kd_log_brake_slot;
typedef struct kd_log_brakes {
    kd_log_brake_slot slot[KD_LOG_BRAKES_MAX];
} kd_log_brakes;

/* The brake of `site` in the set (null set: null, which brakes nothing). */
KD_API kd_log_brake *kd_log_brakes_at(kd_log_brakes *set, const void *site);

/* A line that a datagram, frame or message from outside the card can
 * trigger, braked by the set's brake for this format text. */
#define KD_LOG_OUTSIDE(set, prio, fmt, ...)                                                                            \
    kd_log_print_braked(kd_log_brakes_at((set), (fmt)), (prio), __FILE__, __LINE__, __func__,                          \
                        fmt __VA_OPT__(, ) __VA_ARGS__)

KD_END_DECLS

#endif
