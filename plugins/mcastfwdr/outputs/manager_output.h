// The output managers: one per configured output (cfg_tx) that is
// switched on and can transmit (the record itself: router/output_record.h).
// Making, changing and deleting them, their tables and the fan-out of
// input, KLV-source and CA-session changes run on the loop thread with
// ctrl_data_lock held for writing; the monitors and lookups the data
// threads call run under the read lock.
#pragma once

#include "router/output_list.h"
#include "router/output_record.h"
#include "inputs/routes.h"

#include <cstdarg>
#include <cstdint>

struct kd_dataset;

extern "C" {

// ---- one output manager ----
// Builds the manager in place from the record (the encoder states of the
// configuration decide whether a lone encoder program may go out): 0, or
// -1 with the reason logged; the caller then tears the half-built manager
// down with manager_output_dtor.
int manager_output_ctor(manager_output *mo, cfg_tx *tx, const ip_stop_sdi_status *enc_status);
// Releases everything the manager owns; null accepted; always 0.
int manager_output_dtor(manager_output *mo);
// Whether a manager should exist for the record.
unsigned manager_output_can_xmit_data(const cfg_tx *tx);
int manager_output_update_input_rate(manager_output *mo, int input_id, int new_bps, int prev_bps);
int manager_output_update_on_input_stream_loss(manager_output *mo, int input_id, int input_bps);
int manager_output_rebuild_fill_engine(manager_output *mo);
int manager_output_adjust_output_rate(manager_output *mo, cfg_tx *tx, int new_bps);
// The operator's change of a running output's rate (write lock held):
// applied in place as above, 1; or 0 when the output must be made anew: an
// ASI output (its port is set up with its rate) or one with a BISS-CA
// transmitter (its ECM and EMM periods are counted in packets of its rate).
int manager_output_change_rate(manager_output *mo, cfg_tx *tx, int new_bps);
int manager_output_sync_unique_inputs(manager_output *mo);
bool manager_output_uses_input(const manager_output *mo, int input_id);
bool manager_output_uses_klv_source(const manager_output *mo, int klv_source_id);
bool manager_output_uses_ca_session(const manager_output *mo, int ca_session_id);
// Inserts the CA session ids of the virtual input's routed programs; the set's length.
int manager_output_collect_ca_ids(const manager_output *mo, kd_dataset *set);
// A new control word and ECM from the BISS-CA transmitter: 0, or -1. The
// word in play-out changes: takes ctrl_data_lock for writing itself.
int manager_output_update_ecm(manager_output *mo);
pcr_window_info *manager_output_find_pcr_window(manager_output *mo, int input_id, int pcr_pid);
int manager_output_get_pcr_pid(const out_services *svc, int pid); // always -1
out_services *out_service_find(out_services_list *list, int input_id);
// The total configured rate of the inputs that feed the output (logged).
int manager_output_get_total_incoming_bps(const manager_output *mo);
// Control side: prepares the transmitter's next EMM set away from the
// multiplexer and hands it over in one step (see manager_output.cpp).
int manager_output_prepare_emm(manager_output *mo);

// ---- the output's tables ----
int manager_output_update_program_tables(manager_output *mo, int flag);
int manager_output_sync_tables_on_cfg_change(manager_output *mo, cfg_tx *tx, int what);
int manager_output_update_sdt_table(manager_output *mo, cfg_tx *tx);
int manager_output_update_atsc_tables(manager_output *mo, cfg_tx *tx, int flag);
int manager_output_update_mgt_table(manager_output *mo, cfg_tx *tx);
int manager_output_update_rrt_table(manager_output *mo, cfg_tx *tx);
int manager_output_update_vct_table(manager_output *mo, cfg_tx *tx);
int manager_output_update_eit_table(manager_output *mo, cfg_tx *tx);
int manager_output_update_stt_table(manager_output *mo);
// Once a second (loop, lock not held): EITs regenerated every 10,801 s,
// under ctrl_data_lock taken for writing here.
int manager_output_check_on_eit_table(manager_output *mo);
int manager_output_store_table_versions_in_cfg(manager_output *mo);
// Steps of the build, in this order: program information (pat_changed may
// be null), PMT packets, PAT, CAT; then the SDT or the ATSC tables.
int __manager_output_update_program_info(manager_output *mo, cfg_tx *tx, int *pat_changed);
int init_next_pmt_data(pmt_data *next, int input_id, const local_pmt *in, const routed_pgm_cfg *pgm,
                       const cfg_rx_klv *klv, const pmt_data *cur, int ext_version);
int __manager_output_update_pmt_pkts(manager_output *mo);
int __manager_output_update_pat(manager_output *mo, cfg_tx *tx);
int __manager_output_init_cat(manager_output *mo);
pmt_data *find_pmt_data(pmt_data *arr, int count, int input_id, int pnu);
int find_pmt_reader(section_reader *const *rdrs, int count, int pid);
// Local models filled from what the output carries.
int sdt_update_local(local_sdt_entry *sdt, const manager_output *mo);
int update_mgt_info(local_mgt *mgt, const manager_output *mo);
int vct_update_local(local_vct *vct, const manager_output *mo);
local_vct_entry *vct_find_local_entry(manager_output *mo, int pnu);

// ---- the output managers ----
int manager_outputs_init(void);
int manager_outputs_deinit(void);
manager_output *manager_outputs_add(cfg_tx *tx, const ip_stop_sdi_status *enc_status);
int manager_outputs_delete(int id); // 1 deleted, 0 none with that id
int manager_outputs_sync(mcastfwdr_cfg *cfg);
unsigned manager_outputs_disable_on_interface(mcastfwdr_cfg *cfg, const char *ifname);
int manager_outputs_member_has_unique_route(const manager_output *mo);
int manager_outputs_route_exists_in_set(const char *route_id);
int manager_output_cmp_by_id(const manager_output *a, const manager_output *b);

// fan-out from inputs
int manager_outputs_delete_with_non_virtual_input(const cfg_rx *rx);
int manager_outputs_delete_routing_single_input(int input_id);
int manager_outputs_delete_with_virtual_input_pgm(int pnu, mcastfwdr_cfg *cfg);
int manager_outputs_update_input_rate(const cfg_rx *rx, int prev_bps);
int manager_outputs_update_on_input_stream_loss(const manager_input *mi);
int manager_outputs_update_program_tables(int input_id, int pnu);
int manager_outputs_rebuild_fill_engine(int input_id, int pnu);
int manager_outputs_update_sdt_table(int input_id, int pnu);
// An input's program tables (program pnu, 0 all) or its SDT changed: the
// outputs that take from it regenerate theirs (write lock held).
void manager_outputs_follow_input_tables(int input_id, int pnu, bool sdt);
int manager_outputs_process_emm_for_input(int input_id, const uint8_t *section);
int manager_outputs_process_ecm_for_input(int input_id, const uint8_t *section);

// fan-out from KLV sources and CA sessions (declared below):
// manager_outputs_update_program_tables_for_klv_source,
// manager_outputs_update_program_tables_for_ca_session,
// manager_outputs_update_flags_for_ca_session,
// manager_outputs_revoke_key_for_ca_session,
// manager_outputs_entitle_key_for_ca_session.

// The control side's once-a-second pass: EMM preparation of every
// transmitter, key age, EIT regeneration of ATSC outputs.
void manager_outputs_maintenance_tick(void);
// Loop thread, lock released: prepares the EMMs that CA changes made due.
void manager_outputs_prepare_due_emms(void);

// ---- collaborators: the ASI ports and the host routes ----
int mcastfwdr_asi_get_socket_id(int output_id);
int mcastfwdr_asi_hw_cfg_bitrate(cfg_tx *tx, int bps, int disable);
void mcastfwdr_asi_queue_monitor_init(int output_id, asi_queue_monitor *monitor, int bps);

} // extern "C"

// The SRT status of an SRT output's session; false without one.
bool manager_output_get_srt_stats(int id, srt_stats_t *out);

namespace mcf {
// Unit tests of the control side, which run without a card's interfaces:
// every interface counts as up, and managers open no socket and start no
// egress thread (the rest of the build is the same).
void manager_outputs_records_only(bool on);
bool manager_outputs_are_records_only();
// A routable input's rate, now bps after prev_bps (0: not counted before),
// on every output that takes programs of it (single-input outputs carry
// the input as it is). The loop thread with ctrl_data_lock held for
// writing, or the multiplexer with it held for reading: the outputs'
// records of rates belong to the multiplexer while it routes.
void manager_outputs_update_routable_input_rate(int input_id, int bps, int prev_bps);
} // namespace mcf

extern "C" {

// ---- what the configuration changes in running managers ----
// The managers follow the records (inputs' and outputs'); the PID index is
// rebuilt when they changed, or when force asks.
int manager_input_output_sync(int32_t force);
/* Settings copied into a running output manager: the tables type (a switch
 * between DVB and ATSC also drops the tables of the other kind: SDT services
 * and carousel, VCT and EIT packet counts, the EIT length the MGT lists),
 * the ASI burst or byte mode, and the transport stream id of its PAT. */
void manager_output_set_tables_type(manager_output *mo, tables_type type);
void manager_output_set_asi_output_type(manager_output *mo, asi_output_type type);
void manager_output_set_transport_stream_id(manager_output *mo, int ts_id);
/* The PID on which the output's egress measures injected-KLV latency back
 * to 0 (none). */
void manager_output_reset_klv_latency_pid(manager_output *mo);
void manager_outputs_update_program_tables_for_klv_source(int id);
void manager_outputs_update_program_tables_for_ca_session(int id);
void manager_outputs_update_flags_for_ca_session(int session_id, uint8_t flag);
void manager_outputs_entitle_key_for_ca_session(int session_id, const char *pem);
void manager_outputs_revoke_key_for_ca_session(int session_id, const char *pem);

// ---- what the plug-in entry and the maintenance use ----
void manager_outputs_fini(void); // deletes every output manager (manager_outputs_deinit)
int manager_outputs_disable_on_intf(const char *ifname);
int manager_outputs_delete_using_input(int input_id);

} // extern "C"

// What it copies from an output manager; false without a manager.
struct manager_output_status {
    int buf_lvl = 0;
    int srt_status = 0;
};
bool manager_output_get_status(int id, manager_output_status *out);
