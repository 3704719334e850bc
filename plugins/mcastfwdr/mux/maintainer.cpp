// The maintainer thread.
#include "mux/maintainer.h"
#include "router/output_list.h"
#include "base/mcf_state.h"
#include "base/status_queue.h"
#include "ingress/input_list.h"

#include <kerrow/path.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

namespace {

constexpr long kTickNs = 100000000;

// The thread polls this before and after each sleep, so a stop waits for no more than the rest of
// the tick and the monitors already running.
std::atomic<bool> g_running{false};
std::atomic<unsigned> g_ticks{0};
// Zero means there is no thread to join; maintainer_fini() relies on it.
pthread_t g_thread{};

// Each monitor under the read side of the control lock, never two at once.
template <class F> void under_read_lock(F f)
{
    pthread_rwlock_rdlock(&ctrl_data_lock);
    f();
    pthread_rwlock_unlock(&ctrl_data_lock);
}

void *thread_main(void *)
{
    prctl(PR_SET_NAME, "SVM:maintainer", 0, 0, 0);
    // work_of() first asks for the buffers at tick 50, five seconds in, so they are read once
    // here.
    ime_buffer_ms_update();
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    // Rounds down to the grid: at 234567890 ns the base is 200000000 and the first wake-up is due
    // at 300000000.
    next.tv_nsec -= next.tv_nsec % kTickNs;
    unsigned tick = 0;
    while (g_running.load(std::memory_order_acquire)) {
        // Counts on from the last deadline, not from now, so slow monitors do not shift the grid;
        // deadlines already past return at once until the thread has caught up.
        next.tv_nsec += kTickNs;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        // The deadline is absolute, so a retry after a signal does not lengthen the sleep.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        if (!g_running.load(std::memory_order_acquire))
            break;
        const mcf::maintainer::tick_work w = mcf::maintainer::work_of(++tick);
        if (w.buffers)
            ime_buffer_ms_update();
        if (w.input_srt)
            under_read_lock(manager_inputs_datapath_monitor_srt_connection);
        if (w.srt_callers)
            under_read_lock(manager_inputs_datapath_accept_srt_callers);
        if (w.srt_stats)
            under_read_lock(manager_inputs_datapath_get_srt_stats);
        if (w.output_srt)
            under_read_lock(manager_outputs_datapath_monitor_srt_connection);
        if (w.srt_stats)
            under_read_lock(manager_outputs_datapath_get_srt_stats);
        // Stored after the monitors, so whoever reads n from ticks() knows that tick n's work is
        // done.
        g_ticks.store(tick, std::memory_order_release);
    }
    return nullptr;
}

} // namespace

namespace mcf::maintainer {

// Ticks 1 to 4 only accept callers, tick 5 checks the connections instead, tick 20 adds the
// statistics, tick 50 adds the buffers to the connection checks, and tick 100 does all but the
// callers.
tick_work work_of(unsigned tick)
{
    tick_work w{};
    w.buffers = tick % 50 == 0;
    w.srt_callers = tick % 5 != 0;
    if (tick % 5 == 0) {
        w.input_srt = true;
        w.srt_stats = tick % 20 == 0;
        w.output_srt = true;
    }
    return w;
}

unsigned ticks() { return g_ticks.load(std::memory_order_acquire); }

} // namespace mcf::maintainer

extern "C" {

int maintainer_init(void)
{
    // Set before the thread exists, so that a stop right after the start
    // is never missed.
    g_running.store(true, std::memory_order_release);
    g_ticks.store(0, std::memory_order_relaxed);
    if (pthread_create(&g_thread, nullptr, thread_main, nullptr) != 0) {
        g_running.store(false);
        // pthread_create() leaves the id undefined on failure; zero keeps maintainer_fini() from
        // joining it.
        g_thread = {};
        mcf_post_log(SQ_LOG_ERROR, "maintainer: failed pthread_create()");
        return -1;
    }
    mcf_post_log(SQ_LOG_DEBUG, "maintainer: success, thread ID %ld", long(g_thread));
    return 0;
}

int maintainer_fini(void)
{
    g_running.store(false, std::memory_order_release);
    if (!g_thread)
        return 0;
    mcf_post_log(SQ_LOG_DEBUG, "maintainer: thread %ld join... waiting", long(g_thread));
    if (pthread_join(g_thread, nullptr) != 0) {
        mcf_post_log(SQ_LOG_WARN, "maintainer: failed to join thread");
        return -1;
    }
    g_thread = {};
    mcf_post_log(SQ_LOG_DEBUG, "maintainer: thread join done");
    return 0;
}

int mcastfwdr_maintainer_init(void) { return maintainer_init(); }
void mcastfwdr_maintainer_fini(void) { maintainer_fini(); }

} // extern "C"
