/* The forwarder's control: the checks and actions the configuration
 * setters call (address uniqueness, alarms, the start-up delay), the
 * changes of running managers that follow a changed record or interface
 * (ctrl_data_lock as each says), the records' program status and PID maps
 * following the inputs' programs, the maintenance pass and the listeners.
 * Loop thread. */
#ifndef MCF_CONTROL_H
#define MCF_CONTROL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "cfg/mcf_cfg.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kd_dataset kd_dataset;

/* ---- records following the inputs' programs ---- */
void mcfcfg_rx_set_all_program_status_inactive(cfg_rx *rx);
void mcfcfg_rx_clear_all_program_status(cfg_rx *rx);
/* An input's program changed: the remap rows of every service routing it
 * follow the program. 0, or -1 when the input has no manager or no such
 * program. The outputs of the services that lost a remap in effect join
 * `ids` (may be null): their running managers still apply it and must be
 * made again (manager_outputs_resync_program_outputs). Loop thread, without
 * ctrl_data_lock: the row actions take it around each record and announce
 * their rows outside it. */
int mcfcfg_tx_sync_program_pids(int input_id, int prog_num, kd_dataset *ids);
/* The outputs with a service routing the input's program join `ids`. */
void mcfcfg_tx_collect_program_outputs(int input_id, int prog_num, kd_dataset *ids);
int mcfcfg_tx_input_sync_program_pids(cfg_tx_input *svc, int drop_first);
/* After a program change: the running outputs in `rebuild` are made again,
 * the other running ones in `routing` recompute their distinct inputs. */
void manager_outputs_resync_program_outputs(kd_dataset *routing, kd_dataset *rebuild);
int mcastfwdr_set_dest_si_id(cfg_tx *tx, int input_id);

/* ---- managers following records and interfaces (ctrl_data_lock held for
 * writing where they change) ---- */
int mcastfwdr_delete_input_and_outputs_using_it(cfg_rx *rx);
int mcastfwdr_update_input_bps_and_outputs_using_it(cfg_rx *rx, int32_t prev_bps);
int manager_inputs_disable_on_intf(const char *ifname);
void mcastfwdr_klv_sources_enable(const char *ifname); // null: every interface
void mcastfwdr_klv_sources_disable(const char *ifname);

/* ---- checks and alarms ---- */
int mcf_rx_net_ip_port_pair_is_unique(const cfg_rx *rx);
int mcf_rx_klv_net_ip_port_pair_is_unique(const cfg_rx_klv *klv);
int mcf_tx_ip_port_pair_is_unique(const cfg_tx *tx);
int mcf_tx_redundant_ip_port_pair_is_unique(const cfg_tx *tx);
int mcf_rx_validate_and_udpate_srt_ip_addr(cfg_rx *rx, const char *addr);
int mcf_tx_validate_and_udpate_srt_ip_addr(cfg_tx *tx, const char *addr);
int mcf_rx_net_bridge_is_at_limit_in_rx(const cfg_rx *rx);
int mcf_rx_register_alarms(const cfg_rx *rx);
int mcf_tx_register_alarms(const cfg_tx *tx);
bool mcastfwdr_is_in_startup_delay(void);
/* "Output %u TS pkts - Rx: %9u Tx: %9u" for every output record, in list
 * order, that has a running manager. */
void manager_outputs_debug(void);

#ifdef __cplusplus
}

namespace mcf {

// The maintenance pass (the 1-second "mcastfwdr" timeout).
void maintenance_pass();
// The "input_output_sync" parsing and its effect; answers whether the text
// matched a program (for the maintenance's cache pass). Write lock held.
bool apply_encoder_state(const char *text, bool from_cache);
// Installs the hooks through which the lower layers reach the layers above
// (cfg/mcf_manager_hooks.h, cfg/mcf_record_hooks.h) and the listeners of
// the host routes and the virtual input (mcf_routes_listener,
// virtual_input_listener), first thing in the start, before
// any record or manager is made; remove_hooks restores the silent ones.
void install_hooks();
void remove_hooks();
// Registers the listeners of the plug-in (step 14 of the start).
void register_listeners(plugin_load_info *pli);
// Releases what register_listeners made beyond the framework's own records.
void release_listeners();
// The status queue's reader of records other than log text, installed and
// removed with the listeners.
void install_status_reader();
void remove_status_reader();
// Carries out decoder-channel changes queued off the loop (loop thread).
void drain_decoder_channel_changes();

} // namespace mcf
#endif

#endif
