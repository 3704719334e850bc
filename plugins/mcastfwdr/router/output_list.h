// The output managers' list, in creation order, whose nodes never move:
// the lookups and monitors the data threads run under the read side of
// ctrl_data_lock. The output managers (outputs/) make the list and add and
// delete its managers on the loop thread with the lock held for writing.
#pragma once

#include "router/output_record.h"

#include <cstdarg>
#include <list>
#include <memory>

extern "C" {

manager_output *manager_outputs_find_by_id(int id);
manager_output *manager_outputs_find_by_route_id(const char *route_id);
// Calls fn with each manager in list order and the further arguments.
void manager_outputs_foreach(void (*fn)(manager_output *mo, va_list args), ...);
unsigned manager_outputs_count(void);

// monitors of the data threads (read lock)
void manager_outputs_datapath_monitor_srt_connection(void);
void manager_outputs_datapath_get_srt_stats(void);
void manager_outputs_datapath_check_alarm_state(void);

} // extern "C"

namespace mcf {

// The list itself: null before manager_outputs_init and after
// manager_outputs_deinit. Set by the output managers, write lock held; a
// list set in place of another deletes it (its managers torn down before).
std::list<manager_output> *output_list();
void set_output_list(std::unique_ptr<std::list<manager_output>> l);
// An SRT output whose egress holds its session.
inline bool out_srt_session(const manager_output &mo) { return mo.egress && mo.egress->protocol == PROTOCOL_SRT; }

} // namespace mcf
