/* The rows the engine asks the parameter tree for when records appear
 * below the rows' own actions: an ASI, XSB or virtual input, a decoder
 * output and its service, a program an input's tables announce, the PID
 * maps that follow a program, a CA key read from its file; and whether the
 * store file lists a CA session. The parameter rows sit at the top of the
 * forwarder; they install theirs when they set up the tree. Each member may
 * be null (no tree: the records change alone). Loop thread. */
#ifndef MCF_ROWS_LISTENER_H
#define MCF_ROWS_LISTENER_H

#include <stdbool.h>

#include <kerrow/types.h>

#include "cfg/ca_key_table.h"
#include "cfg/mcf_cfg.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mcf_rows_listener {
    void (*allocate_rule_input)(param_context *tbl_inputs, cfg_rx *rx);
    void (*allocate_rule_input_program)(param_context *table, in_pgm_status *entry, int index);
    void (*allocate_rule_output)(param_context *tbl_outputs, cfg_tx *tx);
    int (*add_row_out_input_)(cfg_tx *tx, int service_id);
    int (*add_row_out_svc_pid_map)(cfg_tx_input *svc, int id, const char *label, int pid);
    int (*rem_row_out_svc_pid_map)(cfg_tx_input *svc, int id);
    void (*allocate_rule_ca_key)(param_context *entitlements, ca_key_entry *entry);
    bool (*ca_session_listed_on_disk)(cfg_ca *ca);
} mcf_rows_listener;

/* The installed listener (all members null before any). */
extern mcf_rows_listener mcf_rows;
/* Null restores the silent listener. */
void mcf_rows_set_listener(const mcf_rows_listener *l);

#ifdef __cplusplus
}
#endif

#endif
