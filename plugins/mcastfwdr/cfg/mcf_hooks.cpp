// The hooks of the lower layers into the upper ones, and their silent
// defaults.
#include "cfg/mcf_manager_hooks.h"
#include "cfg/mcf_record_hooks.h"

namespace {

// Keeps two tables of function pointers through which lower code calls upward, as the KLV socket
// code does with mcf_record_calls. Both start out filled with functions that do nothing, so a
// caller need not test a member for null. The setters copy in the functions they are given and put
// the silent one back wherever one is null; a null table silences everything.
manager_input *no_input(const cfg_rx *) { return nullptr; }
int none_by_id(int) { return 0; }
int no_sync(int32_t) { return 0; }
int no_input_change(cfg_rx *) { return 0; }
int no_bps_change(cfg_rx *, int32_t) { return 0; }
asi_queue_monitor *no_monitor(int) { return nullptr; }
int no_rate_change(int, cfg_tx *, int) { return 0; }
int no_rx_alarms(const cfg_rx *) { return 0; }
int no_tx_alarms(const cfg_tx *) { return 0; }
bool no(void) { return false; }
int no_route(const char *, const char *, bool) { return 0; }

// Entries match the members of mcf_manager_hooks by position, so they must follow its order. The
// compiler would not notice a swap between members of the same type.
constexpr mcf_manager_hooks kSilent{no_input,
                                    none_by_id,
                                    none_by_id,
                                    no_sync,
                                    no_input_change,
                                    no_bps_change,
                                    no_monitor,
                                    no_rate_change,
                                    no_rx_alarms,
                                    no_tx_alarms,
                                    no,
                                    no_route,
                                    no};

int rate_asked_for(int bps, int, int) { return bps; }
// cfg_rx_klv_socket_create ignores this result, so the -1 does not keep a socket from being
// opened.
int no_klv_route(cfg_rx_klv *) { return -1; }
int no_klv_route_removed(cfg_rx_klv *) { return 0; }

constexpr mcf_record_hooks kSilentRecords{rate_asked_for, no_klv_route, no_klv_route_removed};

// A null given selects the silent function, not the member's earlier value, so a partly filled
// table resets the rest.
template <typename F> void take(F &member, F given, F silent) { member = given ? given : silent; }

} // namespace

extern "C" {

// Initialised from a constant, so the table is usable even from constructors of static objects.
mcf_manager_hooks mcf_managers = kSilent;

void mcf_managers_set_hooks(const mcf_manager_hooks *h)
{
    const mcf_manager_hooks &g = h ? *h : kSilent;
    // A hook added to the struct needs its own line here, or it stays silent whatever the caller
    // passes.
    take(mcf_managers.inputs_add, g.inputs_add, kSilent.inputs_add);
    take(mcf_managers.outputs_delete, g.outputs_delete, kSilent.outputs_delete);
    take(mcf_managers.outputs_delete_using_input, g.outputs_delete_using_input, kSilent.outputs_delete_using_input);
    take(mcf_managers.input_output_sync, g.input_output_sync, kSilent.input_output_sync);
    take(mcf_managers.delete_input_and_outputs_using_it, g.delete_input_and_outputs_using_it,
         kSilent.delete_input_and_outputs_using_it);
    take(mcf_managers.update_input_bps_and_outputs_using_it, g.update_input_bps_and_outputs_using_it,
         kSilent.update_input_bps_and_outputs_using_it);
    take(mcf_managers.output_queue_monitor, g.output_queue_monitor, kSilent.output_queue_monitor);
    take(mcf_managers.adjust_output_rate, g.adjust_output_rate, kSilent.adjust_output_rate);
    take(mcf_managers.rx_register_alarms, g.rx_register_alarms, kSilent.rx_register_alarms);
    take(mcf_managers.tx_register_alarms, g.tx_register_alarms, kSilent.tx_register_alarms);
    take(mcf_managers.is_in_startup_delay, g.is_in_startup_delay, kSilent.is_in_startup_delay);
    take(mcf_managers.route_apply_rule, g.route_apply_rule, kSilent.route_apply_rule);
    take(mcf_managers.route_may_change, g.route_may_change, kSilent.route_may_change);
}

mcf_record_hooks mcf_record_calls = kSilentRecords;

// Sockets opened before this call went through the silent route_rx_klv_add; nothing here adds
// their routes afterwards.
void mcf_record_set_hooks(const mcf_record_hooks *h)
{
    const mcf_record_hooks &g = h ? *h : kSilentRecords;
    take(mcf_record_calls.asi_calculate_actual_bps, g.asi_calculate_actual_bps,
         kSilentRecords.asi_calculate_actual_bps);
    take(mcf_record_calls.route_rx_klv_add, g.route_rx_klv_add, kSilentRecords.route_rx_klv_add);
    take(mcf_record_calls.route_rx_klv_delete, g.route_rx_klv_delete, kSilentRecords.route_rx_klv_delete);
}

} // extern "C"
