/* What the virtual input asks of the control when its programs change,
 * through the control's PID sync: its record's program status cleared, and
 * after an update reaches the live tables, the services routing each
 * program following its PIDs (their outputs collected in `rebuild` when a
 * remap in effect went, in `routing` otherwise) and those outputs' running
 * managers made again or their inputs recomputed (ctrl_data_lock held for
 * writing). The control sits beside the input managers and calls them; it
 * installs its own with its hooks. Each member may be null (no control:
 * the records and outputs stay as they are). Loop thread. */
#ifndef MCF_VIRTUAL_INPUT_LISTENER_H
#define MCF_VIRTUAL_INPUT_LISTENER_H

#include "cfg/mcf_cfg.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kd_dataset kd_dataset;

typedef struct virtual_input_listener {
    void (*rx_clear_all_program_status)(cfg_rx *rx);
    int (*tx_sync_program_pids)(int input_id, int prog_num, kd_dataset *rebuild);
    void (*tx_collect_program_outputs)(int input_id, int prog_num, kd_dataset *routing);
    void (*resync_program_outputs)(kd_dataset *routing, kd_dataset *rebuild);
} virtual_input_listener;
/* Null restores the silent listener. */
void virtual_input_set_listener(const virtual_input_listener *l);

#ifdef __cplusplus
}
#endif

#endif
