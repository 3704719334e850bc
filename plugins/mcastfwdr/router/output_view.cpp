// What the routing reads of an output manager (see output_view.h).
#include "output_view.h"

#include "base/status_queue.h"
#include "ingress/input_list.h"

namespace mcf {

int out_pool_write(manager_output *mo, const uint8_t *pkt, uint16_t out_pid, const void *meta, unsigned meta_len)
{
    // The multiplexer is the pool's only writer and the egress thread its
    // only reader: the indexes' release and acquire order them, no lock.
    const int rc = ts_pool_write_unlocked(out_pool(mo), pkt, out_pid, meta, meta_len);
    // Only a packet the pool accepted raises ts_pkts_rx. A dropped one shows in pool_full instead,
    // so no packet is in both counts.
    if (rc >= 0) {
        out_count_packet(mo);
        return rc;
    }
    mo->egress->stats.pool_full.fetch_add(1, std::memory_order_relaxed);
    mcf_post_log_braked(&mo->pool_full_brake, SQ_LOG_WARN, "MCF: Output %d: packet pool full, packet dropped", mo->id);
    return rc;
}

// Looks through the programs the output takes from the virtual input and asks, by each program's
// PMT, whether its PCR or one of its streams comes from input_id. Without a virtual input or its
// tables the answer is false.
bool out_takes_virtual_source(const manager_output *mo, int input_id)
{
    const int virt_id = virtual_input_get_ingress_id();
    manager_input *virt = virtual_input_get_manager();
    if (!virt || !virt->tables)
        return false;
    for (const out_services &s : mo->unique_inputs) {
        if (s.input_id != virt_id)
            continue;
        for (const routed_pgm_cfg &p : s.services) {
            const local_pmt *pmt = input_table_info_get_service(virt->tables, p.pnu);
            if (!pmt)
                continue;
            // The PCR's input is tested on its own because it need not be the input of any stream
            // in the PMT.
            if (pmt->pcr_ingress_id == input_id)
                return true;
            // The entry count comes from the table, so the walk also stops at the array's size.
            for (int e = 0; e < pmt->num_pmt_entries && e < LOCAL_PMT_ENTRIES_MAX; ++e)
                if (pmt->pmt_entries[e].ingress_id == input_id)
                    return true;
        }
    }
    return false;
}

// The entries do not copy the PID maps: maps points into the manager's own record. Use the result
// only while the lock keeps unique_inputs unchanged. The count is capped at the array, so a
// num_pid_maps of 70 is handed on as 66.
std::vector<out_program> out_programs(const manager_output *mo)
{
    std::vector<out_program> v;
    for (const out_services &s : mo->unique_inputs)
        for (const routed_pgm_cfg &p : s.services)
            v.push_back({s.input_id, p.pnu, p.ca_session_id, p.pid_maps,
                         p.num_pid_maps < MO_PID_MAPS_MAX ? p.num_pid_maps : unsigned(MO_PID_MAPS_MAX)});
    return v;
}

std::vector<int> out_inputs(const manager_output *mo)
{
    std::vector<int> v;
    for (const out_services &s : mo->unique_inputs)
        v.push_back(s.input_id);
    return v;
}

} // namespace mcf

extern "C" {

int manager_output_get_bps(const manager_output *mo) { return mo ? mo->configured_dest_bps : 0; }

// Unlock only after a true answer. False comes for a null manager as well as for a mutex that is
// held.
bool manager_output_ca_tx_try_lock(manager_output *mo) { return mo && mo->ca_tx_mutex.try_lock(); }

void manager_output_ca_tx_unlock(manager_output *mo)
{
    if (mo)
        mo->ca_tx_mutex.unlock();
}

} // extern "C"
