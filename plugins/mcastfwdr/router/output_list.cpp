// The output managers' list with the lookups and monitors the data threads
// run (see output_list.h).
#include "router/output_list.h"
#include "base/status_queue.h"

#include <kerrow/alarm.h>

#include <cstdio>
#include <cstring>

namespace {

// Loop thread with ctrl_data_lock held for writing where it changes; the
// data threads walk it under the read lock.
std::unique_ptr<std::list<manager_output>> g_list;

// The label joins the output's configured label to a fixed text. Set and clear build it the same
// way, so the clear names the alarm that the set raised.
void set_tmr_alarm(const manager_output &mo, alarm_state st)
{
    char label[KD_ALARM_LABEL_SIZE];
    std::snprintf(label, sizeof label, "%s: %s", mo.configured_label, "Service data exceeds TMR");
    kd_alarm_detected_in_worker_thread(label, st);
}

} // namespace

extern "C" {

// Walks the list from the front, so the first match wins. The pointer leads into the list's own
// node and holds only while that manager stays in the list, so keep the lock for as long as it is
// used.
manager_output *manager_outputs_find_by_id(int id)
{
    if (!g_list)
        return nullptr;
    for (manager_output &mo : *g_list)
        if (mo.id == id)
            return &mo;
    return nullptr;
}

manager_output *manager_outputs_find_by_route_id(const char *route_id)
{
    if (!g_list || !route_id)
        return nullptr;
    for (manager_output &mo : *g_list)
        if (std::strcmp(mo.route_id, route_id) == 0)
            return &mo;
    return nullptr;
}

// The list is walked while fn runs, so fn must not delete the manager it is given: the loop still
// needs that node to step to the next one.
void manager_outputs_foreach(void (*fn)(manager_output *mo, va_list args), ...)
{
    if (!g_list || !fn)
        return;
    va_list args;
    va_start(args, fn);
    for (manager_output &mo : *g_list) {
        // Reading a va_list uses it up. A fresh copy for each manager lets every call of fn read
        // the further arguments from the first one on.
        va_list copy;
        va_copy(copy, args);
        fn(&mo, copy);
        va_end(copy);
    }
    va_end(args);
}

unsigned manager_outputs_count(void) { return g_list ? unsigned(g_list->size()) : 0; }

// SRT sessions belong to the egress threads; the maintainer connects them
// (every 500 ms) and reads their statistics (every 2 s).
void manager_outputs_datapath_monitor_srt_connection(void)
{
    if (!g_list)
        return;
    // The flag is tested first, so the helper is asked about the link only when the session is
    // marked connected. A session that fails either test is connected again.
    for (manager_output &mo : *g_list)
        if (mcf::out_srt_session(mo) && !(mo.egress->srt.flags.connected_to_remote.load(std::memory_order_acquire) &&
                                          srt_helper_is_connected(&mo.egress->srt)))
            srt_helper_connect(&mo.egress->srt);
}

void manager_outputs_datapath_get_srt_stats(void)
{
    if (!g_list)
        return;
    for (manager_output &mo : *g_list)
        if (mcf::out_srt_session(mo) && mo.egress->srt.flags.connected_to_remote.load(std::memory_order_acquire))
            srt_helper_bstats(&mo.egress->srt, false);
}

// The multiplexer raises table_injection_is_failing and each pass here takes it back, so the alarm
// follows what happened since the last pass. Failures before passes 1 and 2 and none before pass 3
// give SET at pass 1, nothing at pass 2 and CLEAR at pass 3.
void manager_outputs_datapath_check_alarm_state(void)
{
    if (!g_list)
        return;
    for (manager_output &mo : *g_list) {
        if (mo.table_injection_is_failing.load(std::memory_order_relaxed)) {
            if (!mo.tmr_too_low_alarm_is_set.load(std::memory_order_relaxed)) {
                mcf_post_log(SQ_LOG_WARN, "MCF: Output %u TMR too low alarm SET.", unsigned(mo.id));
                set_tmr_alarm(mo, ALARM_ACTIVE);
                mo.tmr_too_low_alarm_is_set = 1;
            }
            mo.table_injection_is_failing = 0;
        } else if (mo.tmr_too_low_alarm_is_set.load(std::memory_order_relaxed)) {
            mcf_post_log(SQ_LOG_INFO, "MCF: Output %u TMR too low alarm CLEAR.", unsigned(mo.id));
            set_tmr_alarm(mo, ALARM_INACTIVE);
            mo.tmr_too_low_alarm_is_set = 0;
        }
        // The exchange reads and zeroes the counter in one step, so an error counted by another
        // thread at that moment falls into this interval or the next and is not lost.
        if (const uint32_t n = mo.inject_errors_counter.exchange(0, std::memory_order_relaxed))
            mcf_post_log(SQ_LOG_INFO, "MCF: Output %u inject errors this interval %d.", unsigned(mo.id), int(n));
    }
}

} // extern "C"

namespace mcf {

std::list<manager_output> *output_list() { return g_list.get(); }

void set_output_list(std::unique_ptr<std::list<manager_output>> l) { g_list = std::move(l); }

} // namespace mcf
