// The status queue's reader on the loop: what the data threads report of
// inputs' programs, ASI interfaces and information records, bridged inputs
// and detected rates, carried out on the records, rows and running
// managers. The queue (base/status_queue.cpp) sits at the bottom and writes
// the log text itself; it hands every other record to this reader, which
// the listeners install.
#include "asi/asi_ports.h"
#include "cfg/mcf_rows_listener.h"
#include "base/mcf_state.h"
#include "base/status_queue.h"
#include "cfg/mcf_lists.h"
#include "control/mcf_control.h"
#include "ingress/xsb_bridge.h"
#include "inputs/manager_inputs.h"
#include "outputs/manager_output.h"

#include <kerrow/cuvent.h>
#include <kerrow/dataset.h>
#include <kerrow/param.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

kd_dataset *g_ids = nullptr;     // the outputs routing a changed program
kd_dataset *g_rebuild = nullptr; // those of them that lost a remap in effect

void notify_child(const in_pgm_status &p, int index)
{
    param_context *child = kd_param_list_index(p.param_pgm_status_entry, index);
    if (child && kd_param_get_type(child) != PARAMTYPE_NONE)
        kd_cuvent_emit(mcf_pli, "on_param_update", child);
}

in_pgm_status *find_program(cfg_rx &rx, uint32_t pgm_number)
{
    const int n = std::min(rx.ingress_pgm_status_count, int(MCF_PGM_STATUS_MAX));
    for (int i = 0; i < n; ++i)
        if (uint32_t(rx.ingress_pgm_status[i].pgm_num) == pgm_number)
            return &rx.ingress_pgm_status[i];
    return nullptr;
}

// The services routing this input's program follow its PIDs (outside the
// lock: their rows are announced); then, under it, the outputs that lost a
// remap in effect are made again and the others routing the program
// recompute their distinct inputs.
void resync_outputs(uint32_t input_id, uint32_t pgm_number)
{
    kd_dataset_clear(g_ids);
    kd_dataset_clear(g_rebuild);
    mcfcfg_tx_sync_program_pids(int(input_id), int(pgm_number), g_rebuild);
    mcfcfg_tx_collect_program_outputs(int(input_id), int(pgm_number), g_ids);
    if (kd_dataset_get_length(g_ids) == 0)
        return;
    mcf::write_lock lock;
    manager_outputs_resync_program_outputs(g_ids, g_rebuild);
}

void process_program(unsigned type, const program_status_data &d)
{
    cfg_rx *rx = mcfcfg_rx_find_by_id(int(d.input_id));
    if (!rx || kd_param_get_type(rx->param_services) == PARAMTYPE_NONE)
        return;
    if (!manager_inputs_find_by_id(int(d.input_id))) {
        mcfcfg_rx_clear_all_program_status(rx);
        return;
    }
    switch (type) {
    case MCF_STATUS_PGM_ADD: {
        if (find_program(*rx, d.pgm_number)) {
            mcf_post_log(SQ_LOG_WARN, "MCF: StatQ ADD Program %u Name %s for Input %d - Already Exists - Ignoring.",
                         d.pgm_number, d.pgm_name, int(d.input_id));
            return;
        }
        const int index = rx->ingress_pgm_status_count;
        if (index < 0 || index >= MCF_PGM_STATUS_MAX) { // the table is full: refuse rather than overrun it
            mcf_post_log(SQ_LOG_WARN, "MCF: StatQ ADD Program %u for Input %d - program table full (%d) - Ignoring.",
                         d.pgm_number, int(d.input_id), int(MCF_PGM_STATUS_MAX));
            return;
        }
        mcf_post_log(SQ_LOG_INFO, "MCF: StatQ ADD Program %u Name %s for Input %d CA %d", d.pgm_number, d.pgm_name,
                     int(d.input_id), int(d.pgm_ca_status));
        in_pgm_status &p = rx->ingress_pgm_status[index];
        p = in_pgm_status{};
        p.pgm_num = int32_t(d.pgm_number);
        std::snprintf(p.pgm_name, sizeof p.pgm_name, "%s", d.pgm_name);
        p.status = 0;
        p.ca_status = d.pgm_ca_status;
        if (mcf_rows.allocate_rule_input_program)
            mcf_rows.allocate_rule_input_program(rx->param_services, &p, index);
        rx->ingress_pgm_status_count = index + 1;
        resync_outputs(d.input_id, d.pgm_number);
        return;
    }
    case MCF_STATUS_PGM_UPDATE:
        mcf_post_log(SQ_LOG_INFO, "MCF: StatQ UPDATE Program %u for Input %d", d.pgm_number, int(d.input_id));
        resync_outputs(d.input_id, d.pgm_number);
        if (in_pgm_status *p = find_program(*rx, d.pgm_number))
            p->ca_status = d.pgm_ca_status;
        return;
    case MCF_STATUS_PGM_CLEAR:
        mcf_post_log(SQ_LOG_INFO, "MCF: StatQ CLEAR for Input %d", int(d.input_id));
        mcfcfg_rx_clear_all_program_status(rx);
        return;
    case MCF_STATUS_PGM_UPDATE_STATUS:
        mcf_post_log(SQ_LOG_INFO, "MCF: StatQ update STATUS %u on Program %u for Input %d", d.pgm_status, d.pgm_number,
                     int(d.input_id));
        if (in_pgm_status *p = find_program(*rx, d.pgm_number)) {
            p->status = int32_t(d.pgm_status);
            notify_child(*p, 2);
        }
        return;
    case MCF_STATUS_PGM_UPDATE_NAME:
        mcf_post_log(SQ_LOG_INFO, "MCF: StatQ update NAME to %s for Program %u Input %d", d.pgm_name, d.pgm_number,
                     int(d.input_id));
        if (in_pgm_status *p = find_program(*rx, d.pgm_number); p && std::strcmp(p->pgm_name, d.pgm_name) != 0) {
            std::snprintf(p->pgm_name, sizeof p->pgm_name, "%s", d.pgm_name);
            notify_child(*p, 1);
        }
        return;
    case MCF_STATUS_PGM_UPDATE_CA_STATUS:
        if (in_pgm_status *p = find_program(*rx, d.pgm_number); p && p->ca_status != d.pgm_ca_status) {
            p->ca_status = d.pgm_ca_status;
            notify_child(*p, 3);
        }
        return;
    default: return;
    }
}

void process_routable_added_deleted(const rte_input_event_data &d)
{
    mcf_post_log(SQ_LOG_INFO, "MCF: StatQ event: Routable Input %u was %s", d.input_id,
                 d.is_added ? "added" : "deleted");
    if (mcf_decoder_exists())
        return;
    for (cfg_tx &tx : mcf::records<cfg_tx>(mcf_cfg.rules_tx))
        if (tx.param_single_input_select)
            kd_cuvent_emit(mcf_pli, "on_param_update", tx.param_single_input_select);
    if (d.is_added)
        return;
    for (cfg_tx &tx : mcf::records<cfg_tx>(mcf_cfg.rules_tx)) {
        if (tx.dest_single_input_id != int32_t(d.input_id))
            continue;
        mcastfwdr_set_dest_si_id(&tx, 0);
        if (tx.param_single_input_id)
            kd_cuvent_emit(mcf_pli, "on_param_update", tx.param_single_input_id);
    }
}

void process_rate_detected(const input_rate_detect_data &d)
{
    mcf_post_log(SQ_LOG_INFO, "MCF: StatQ event: Input %u rate detected %u", d.input_id, d.rate_bps);
    cfg_rx *rx = mcfcfg_rx_find_by_id(int(d.input_id));
    if (!rx)
        return;
    const int32_t prev = rx->ingress_bps;
    if (rx->ingress_is_bridged && mcf_ctrl_plane_external_systems_connected)
        mcastfwdr_ingress_notify_internal_ts(int(d.rate_bps), int(d.input_id));
    // The record changes with the outputs' share of it (the multiplexer
    // reads it when an output's record of rates is made again).
    mcf::write_lock lock;
    rx->ingress_bps = int32_t(d.rate_bps);
    mcastfwdr_update_input_bps_and_outputs_using_it(rx, prev);
}

// Carries out one record other than log text on the loop thread; the queue
// frees the payload.
void on_record(int type, void *data)
{
    switch (type) {
    case MCF_STATUS_PGM_ADD:
    case MCF_STATUS_PGM_UPDATE:
    case MCF_STATUS_PGM_CLEAR:
    case MCF_STATUS_PGM_UPDATE_STATUS:
    case MCF_STATUS_PGM_UPDATE_NAME:
    case MCF_STATUS_PGM_UPDATE_CA_STATUS:
        process_program(unsigned(type), *static_cast<program_status_data *>(data));
        break;
    case MCF_ASI_RESET_INTERFACE:
        mcastfwdr_asi_hw_reset_interface(int(static_cast<asi_reset_intf_data *>(data)->output_id));
        break;
    case MCF_INFO_RECORD: {
        const auto *d = static_cast<info_record_data *>(data);
        mcastfwdr_asi_info_rx_pkt_cp(d->payload, d->length);
        break;
    }
    case MCF_EVENT_RTE_INPUT_ADD_DEL: process_routable_added_deleted(*static_cast<rte_input_event_data *>(data)); break;
    case MCF_EVENT_RTE_INPUT_BPS_CHG: {
        const auto *d = static_cast<rte_input_event_data *>(data);
        mcf_post_log(SQ_LOG_INFO, "MCF: StatQ event: Routable Input %u changed bps rate", d->input_id);
        if (!mcf_decoder_exists()) {
            mcf::write_lock lock;
            manager_outputs_delete_routing_single_input(int(d->input_id));
            manager_input_output_sync(0);
        }
        break;
    }
    case MCF_INPUT_RATE_DETECT: process_rate_detected(*static_cast<input_rate_detect_data *>(data)); break;
    case MCF_INPUT_TABLES: {
        const auto *d = static_cast<input_tables_data *>(data);
        mcf::write_lock lock;
        manager_outputs_follow_input_tables(d->input_id, d->pnu, d->sdt);
        break;
    }
    default: break;
    }
}

const mcf_status_reader kReader{on_record};

} // namespace

namespace mcf {

void install_status_reader()
{
    if (!g_ids)
        g_ids = kd_dataset_ctor(50, 0);
    if (!g_rebuild)
        g_rebuild = kd_dataset_ctor(50, 0);
    mcf_status_queue_set_reader(&kReader);
}

void remove_status_reader()
{
    mcf_status_queue_set_reader(nullptr);
    kd_dataset_dtor(g_ids);
    kd_dataset_dtor(g_rebuild);
    g_ids = nullptr;
    g_rebuild = nullptr;
}

} // namespace mcf
