// The hooks through which the lower layers reach the managers and the
// control, and the listeners through which the input managers' routes and
// the virtual input reach the output managers and the control; installed
// when the plug-in starts and removed when it stops.
#include "asi/asi_ports.h"
#include "cfg/mcf_manager_hooks.h"
#include "cfg/mcf_record_hooks.h"
#include "control/mcf_control.h"
#include "inputs/manager_inputs.h"
#include "inputs/routes.h"
#include "inputs/virtual_input_listener.h"
#include "outputs/manager_output.h"

namespace {

asi_queue_monitor *output_queue_monitor(int id)
{
    manager_output *mo = manager_outputs_find_by_id(id);
    return mo ? &mo->monitor : nullptr;
}

int adjust_output_rate(int id, cfg_tx *tx, int new_bps)
{
    manager_output *mo = manager_outputs_find_by_id(id);
    return mo ? manager_output_adjust_output_rate(mo, tx, new_bps) : 0;
}

const mcf_manager_hooks kManagers{manager_inputs_add,
                                  manager_outputs_delete,
                                  manager_outputs_delete_using_input,
                                  manager_input_output_sync,
                                  mcastfwdr_delete_input_and_outputs_using_it,
                                  mcastfwdr_update_input_bps_and_outputs_using_it,
                                  output_queue_monitor,
                                  adjust_output_rate,
                                  mcf_rx_register_alarms,
                                  mcf_tx_register_alarms,
                                  mcastfwdr_is_in_startup_delay,
                                  mcf_route_apply_rule,
                                  mcf_route_may_change};

const mcf_record_hooks kRecords{mcastfwdr_asi_calculate_actual_bps, mcf_route_rx_klv_add, mcf_route_rx_klv_delete};

const mcf_routes_listener kRoutes{manager_outputs_member_has_unique_route, manager_outputs_route_exists_in_set};
const virtual_input_listener kVirtualInput{mcfcfg_rx_clear_all_program_status, mcfcfg_tx_sync_program_pids,
                                           mcfcfg_tx_collect_program_outputs, manager_outputs_resync_program_outputs};

} // namespace

namespace mcf {

void install_hooks()
{
    mcf_managers_set_hooks(&kManagers);
    mcf_record_set_hooks(&kRecords);
    mcf_routes_set_listener(&kRoutes);
    virtual_input_set_listener(&kVirtualInput);
}

void remove_hooks()
{
    mcf_managers_set_hooks(nullptr);
    mcf_record_set_hooks(nullptr);
    mcf_routes_set_listener(nullptr);
    virtual_input_set_listener(nullptr);
}

} // namespace mcf
