/* What the data path's start and announcements ask of the managers and the
 * control, which sit a layer above them: the XSB bridge makes and deletes
 * inputs for other cards' flows, the ASI ports and the decoder link make
 * their outputs' records, each registers its records' alarms, holds back
 * until the start-up delay is over, and the ASI ports restart outputs, set
 * their host routes and follow their queue reports with the output rate.
 * The control installs the hooks when the plug-in starts (mcf::install_hooks);
 * before that, and after, every member is a silent default (no manager made,
 * nothing deleted, no alarm, no start-up delay, no route), so a unit test
 * without the managers still runs. Loop thread. */
#ifndef MCF_MANAGER_HOOKS_H
#define MCF_MANAGER_HOOKS_H

#include <stdbool.h>
#include <stdint.h>

#include "cfg/mcf_cfg.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct manager_input manager_input;
typedef struct asi_queue_monitor asi_queue_monitor;

typedef struct mcf_manager_hooks {
    /* ---- input and output managers (manager_inputs_add and the like) ---- */
    manager_input *(*inputs_add)(const cfg_rx *rx);
    int (*outputs_delete)(int id);
    int (*outputs_delete_using_input)(int input_id);
    int (*input_output_sync)(int32_t force);
    int (*delete_input_and_outputs_using_it)(cfg_rx *rx);
    int (*update_input_bps_and_outputs_using_it)(cfg_rx *rx, int32_t prev_bps);
    /* The queue monitor of the running output `id`; null when none runs. */
    asi_queue_monitor *(*output_queue_monitor)(int id);
    /* The running output `id` moved to new_bps (ctrl_data_lock held for
     * writing); 0 when none runs. */
    int (*adjust_output_rate)(int id, cfg_tx *tx, int new_bps);
    /* ---- control ---- */
    int (*rx_register_alarms)(const cfg_rx *rx);
    int (*tx_register_alarms)(const cfg_tx *tx);
    bool (*is_in_startup_delay)(void);
    /* ---- host routes (inputs/routes.h) ---- */
    int (*route_apply_rule)(const char *addr, const char *intf, bool is_add);
    bool (*route_may_change)(void);
} mcf_manager_hooks;

/* The installed hooks; every member is set (a silent default where none
 * was installed). */
extern mcf_manager_hooks mcf_managers;
/* Null restores the silent defaults, as does a null member for itself.
 * Loop thread. */
void mcf_managers_set_hooks(const mcf_manager_hooks *h);

#ifdef __cplusplus
}
#endif

#endif
