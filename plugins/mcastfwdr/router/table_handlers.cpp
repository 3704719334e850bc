// The PID handlers of an input's tables: each runs its table's step and
// asks for an index rebuild when the programs changed (see
// table_handlers.h).
#include "router/table_handlers.h"
#include "ingress/input_list.h"
#include "router/phindex.h"
#include "base/status_queue.h"
#include "tables/input_tables.h"
#include "tables/local_tables.h"

extern "C" {

// Hands a table packet to its step together with the input's table state and, where the step
// reports a change, rebuilds the PID index so that routing follows the new tables. PAT and CAT
// rebuild on a step result of 1, PMT on anything but PMT_NOTHING; SDT, EMM and ECM pass the step's
// result straight back. An input without tables gets -1.
int process_pkt_pat(void *, tsPkt *pkt, manager_input *mi, const struct timespec *)
{
    if (!mi || !mi->tables)
        return -1;
    if (mcf::tables::pat_step(mi->tables, &mi->psi, mi->id, mi->is_routable, pkt) != 1)
        return 0;
    phindex_repopulate();
    return 1;
}

int process_pkt_pmt(void *data, tsPkt *pkt, manager_input *mi, const struct timespec *)
{
    if (!mi || !mi->tables)
        return -1;
    // The cast is unchecked: the index entry that leads here must carry the program's pmt_state as
    // its data.
    auto *st = static_cast<pmt_state *>(data);
    const int rc = mcf::tables::pmt_step(mi->tables, &mi->psi, st, mi->id, mi->is_routable, pkt);
    if (rc == mcf::tables::PMT_NOTHING)
        return 0;
    // The rebuild also runs for an input that is not routable; only the notifications below are
    // limited to routable ones.
    phindex_repopulate();
    if (mi->is_routable) {
        // A later change names its one program and posts that program's CA status; the populated
        // case passes -1 in place of a program number.
        if (rc == mcf::tables::PMT_CHANGED_LATER) {
            input_tables_notify_program_tables(mi->id, st->pmt.pnu);
            mcf_post_program_status_ca(uint32_t(mi->id), uint32_t(st->pmt.pnu), get_ca_status(mi->id, &st->pmt));
        } else if (rc == mcf::tables::PMT_POPULATED) {
            input_tables_notify_program_tables(mi->id, -1);
        }
    }
    return rc;
}

int process_pkt_sdt(void *, tsPkt *pkt, manager_input *mi, const struct timespec *)
{
    if (!mi || !mi->tables)
        return -1;
    return mcf::tables::sdt_step(mi->tables, &mi->psi, mi->id, mi->is_routable, pkt);
}

int process_pkt_cat(void *, tsPkt *pkt, manager_input *mi, const struct timespec *)
{
    if (!mi || !mi->tables)
        return -1;
    if (mcf::tables::cat_step(mi->tables, &mi->psi, mi->id, pkt) != 1)
        return 0;
    phindex_repopulate();
    return 1;
}

int process_pkt_emm(void *, tsPkt *pkt, manager_input *mi, const struct timespec *)
{
    if (!mi || !mi->tables)
        return -1;
    return mcf::tables::emm_step(mi->tables, mi->id, pkt);
}

int process_pkt_ecm(void *, tsPkt *pkt, manager_input *mi, const struct timespec *)
{
    if (!mi || !mi->tables)
        return -1;
    return mcf::tables::ecm_step(mi->tables, mi->id, pkt);
}

int input_table_info_get_ingress_id(int input_id, int pnu, int pid)
{
    // Program 0 and PID 0 are refused too, as in a PAT they stand for the network entry and the
    // PAT itself.
    if (input_id < 0 || pnu < 1 || pid < 1)
        return -1;
    manager_input *mi = manager_inputs_find_by_id(input_id);
    if (!mi || !mi->tables)
        return -1;
    return local_pmt_get_ingress_id(input_table_info_get_service(mi->tables, pnu), pid);
}

} // extern "C"
