/* The rows the forwarder builds in its parameter tree and the store keys
 * that say which rows exist: made at start, by the add and remove actions,
 * and by the engine when inputs or outputs appear. Loop thread; the caller
 * does not hold ctrl_data_lock unless a function says so. */
#ifndef MCF_ROWS_H
#define MCF_ROWS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <kerrow/types.h>

#include "cfg/mcf_cfg.h"

#ifdef __cplusplus
extern "C" {
#endif
int mcastfwdr_add_input_net_row(int id);
/* Deletes the input's manager and the outputs using it, and synchronises the
 * managers (takes ctrl_data_lock for writing itself). */
int _mcastfwdr_restart_input_mgr(cfg_rx *rx);
int mcastfwdr_rem_input_row(cfg_rx *rx);
int mcastfwdr_add_row_output(int id);
int mcastfwdr_rem_output_row(cfg_tx *tx);
/* Services and remaps of an output, with their rows (loop thread; the
 * caller does not hold ctrl_data_lock: records are linked and unlinked
 * under it here). A given id (0 or more) must be free, else -1; -1 asks
 * for the lowest free one. mcastfwdr_add_row_out_input also saves the
 * output keys and refreshes "Rem Service" (its third argument is unused).
 * mcastfwdr_rem_out_input_row: the decimal service id; 1 for a text that
 * is no id or a negative one, else 0 (also for an unknown id), with the
 * output rebuilt and the output and PID-map keys saved. A remap label is
 * cut to 19 characters. mcastfwdr_rem_row_out_svc_pid_map: -1 for an
 * unknown id. */
int mcastfwdr_add_row_out_input_(cfg_tx *tx, int service_id);
int mcastfwdr_add_row_out_input(cfg_tx *tx, int id, int unused);
int mcastfwdr_rem_out_input_row(cfg_tx *tx, int index, const char *id_text);
int mcastfwdr_add_row_out_svc_pid_map(cfg_tx_input *svc, int id, const char *label, int pid);
int mcastfwdr_rem_row_out_svc_pid_map(cfg_tx_input *svc, int id);
/* ---- rows the engine builds ---- */
void mcastfwdr_setup_params(mcastfwdr_cfg *cfg, plugin_load_info *pli);
void mcastfwdr_allocate_rule_input(param_context *tbl_inputs, cfg_rx *rx);
void mcastfwdr_allocate_rule_input_program(param_context *table, in_pgm_status *entry, int index);
void mcastfwdr_allocate_rule_output(param_context *tbl_outputs, cfg_tx *tx);
void mcastfwdr_allocate_rule_out_input(param_context *services, cfg_tx_input *svc);
void mcastfwdr_allocate_rule_out_svc_pid_map(param_context *pid_maps, cfg_tx_pid_map *map);
int store_ca_sessions_load_params(void);
int store_inputs_net_load_params(void);
int store_klv_sources_load_params(void);
int store_outputs_load_params(void);
/* The saved PID remaps of an output, after its services exist. */
int store_outputs_load_pid_map_keys(int output_id);
int store_inputs_net_save_params(void);
int store_outputs_save_params(void);
int store_outputs_save_pid_map_keys(int output_id);
int store_outputs_rem_pid_map_keys(int output_id);
/* KLV source and CA session rows, with their add and remove actions (0,
 * or -1 for no record). Removing a row also removes its stored values; a
 * CA session's key file goes with it. */
typedef struct ca_key_entry ca_key_entry;
void mcastfwdr_allocate_rule_klv_source(param_context *tbl_klv_sources, cfg_rx_klv *klv);
void mcastfwdr_allocate_rule_ca_session(param_context *tbl_ca_sessions, cfg_ca *ca);
void mcastfwdr_allocate_rule_ca_key(param_context *entitlements, ca_key_entry *entry);
/* Re-creates the source's socket under ctrl_data_lock (takes it itself). */
int _mcastfwdr_restart_klv_source(cfg_rx_klv *klv);
int mcastfwdr_add_klv_source_row(int id);
int mcastfwdr_rem_klv_source_row(cfg_rx_klv *klv);
int mcastfwdr_add_ca_session_row(int id);
int mcastfwdr_rem_ca_session_row(cfg_ca *ca);
int store_klv_sources_save_params(void);
int store_ca_sessions_save_params(void);
/* Whether the session list in the store file names the session (as far as
 * the store keeps a file at all), writing the store first when that is not
 * known yet; remembered in the record once true. */
bool mcf_ca_session_listed_on_disk(cfg_ca *ca);
#ifdef __cplusplus
}
#endif

#endif
