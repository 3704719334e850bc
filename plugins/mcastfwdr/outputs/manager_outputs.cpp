// The output managers: one per output record that is switched on and can
// transmit, kept in creation order in a list whose nodes never move
// (router/output_list.h, with the lookups and monitors the data threads
// run); their making and deleting, and the fan-out of input, KLV-source and
// CA-session events to the outputs that use them.
#include "outputs/manager_output.h"
#include "klv/klv.h"
#include "router/send.h"
#include "router/phindex.h"
#include "router/populate.h"
#include "inputs/manager_inputs.h"

#include "ingress/manager_input.h"
#include "tables/input_tables.h"
#include "inputs/virtual_input.h"
#include "asi/asi_ports.h"
#include "base/mcf_state.h"
#include "base/status_queue.h"
#include "cfg/mcf_lists.h"

#include <kerrow/alarm.h>
#include <kerrow/dataset.h>
#include <kerrow/frame.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

namespace {

// Owns one kd_dataset for the length of a scope, so each early exit or loop turn frees it. Copying
// is deleted because two owners would destroy the same set twice. has() answers false when the set
// could not be made, so a failed allocation reads as "input not in the set".
struct dataset_ptr {
    kd_dataset *s;
    explicit dataset_ptr(size_t n) : s(kd_dataset_ctor(n, 0)) {}
    ~dataset_ptr() { kd_dataset_dtor(s); }
    dataset_ptr(const dataset_ptr &) = delete;
    dataset_ptr &operator=(const dataset_ptr &) = delete;
    bool has(int v) const { return s && kd_dataset_exists(s, v); }
};

const char *type_name(egress_types t)
{
    switch (t) {
    case EGRTYPE_ASI: return "ASI";
    case EGRTYPE_DEC: return "DEC";
    default: return "NET";
    }
}

bool input_is_virtual(const cfg_rx *rx) { return rx->ingress_type == INGRTYPE_VIRT; }

// Reads the configuration record and not the running manager, so it gives the same answer whether
// or not the output is up.
bool tx_has_service_of(const cfg_tx &tx, int input_id)
{
    for (const cfg_tx_input &s : mcf::records<cfg_tx_input>(tx.dest_services))
        if (s.input_id == input_id)
            return true;
    return false;
}

// The real inputs under the output's programs of the virtual input.
void collect_virtual_raw_inputs(const manager_output &mo, kd_dataset *set)
{
    // Collects into a set, so a raw input that sits under two of the output's virtual programs is
    // still one member.
    const int virt = virtual_input_get_ingress_id();
    for (const out_services &os : mo.unique_inputs)
        if (os.input_id == virt)
            for (const routed_pgm_cfg &p : os.services)
                virtual_input_collect_raw_inputs_under_program(p.pnu, set);
}

// Each output that takes a raw input through its virtual programs.
template <class F> void for_each_output_of_raw_input(int input_id, F &&f)
{
    const int virt = virtual_input_get_ingress_id();
    // The callback runs while the list is being walked, so it may change the output it is given
    // but must not delete outputs: erasing the current node would leave the loop on a dead
    // iterator.
    for (manager_output &mo : *mcf::output_list()) {
        if (mo.cfg_single_input_rtg_enabled || !out_service_find(&mo.unique_inputs, virt))
            continue;
        // A fresh set for each output; one shared by the loop would let the inputs of an earlier
        // output count for a later one.
        dataset_ptr set(MO_INPUT_SET_MAX);
        collect_virtual_raw_inputs(mo, set.s);
        if (set.has(input_id))
            f(mo);
    }
}

// True when the output routes this program of the input. Program 0 stands for the whole input: an
// output that takes only program 5 matches (input, 5) and (input, 0), but not (input, 6).
bool takes_program(manager_output &mo, int input_id, int pnu)
{
    out_services *os = out_service_find(&mo.unique_inputs, input_id);
    if (!os)
        return false;
    if (pnu == 0)
        return true;
    for (const routed_pgm_cfg &p : os->services)
        if (p.pnu == pnu)
            return true;
    return false;
}

// What the inputs' table handlers tell the outputs. The handlers run on
// the multiplexer, holding only the read side of the control lock: the
// outputs' tables are regenerated on the loop under the write side (they
// took milliseconds of the multiplexer's time, at an output's start, while
// the inputs' datagrams waited); on the loop itself, at once.
void on_pgm_tables(int input_id, int pnu)
{
    // A negative number means no particular program and becomes 0, which takes_program() reads as
    // every program of the input.
    const int p = pnu < 0 ? 0 : pnu;
    if (!mcf_on_ctrl_thread() && mcf_post_input_tables_changed(input_id, p, false) == 0)
        return;
    manager_outputs_follow_input_tables(input_id, p, false);
}
void on_sdt_tables(int input_id)
{
    // An SDT describes all services of the input, so program 0 goes along with the SDT mark and
    // each output using the input is looked at.
    if (!mcf_on_ctrl_thread() && mcf_post_input_tables_changed(input_id, 0, true) == 0)
        return;
    manager_outputs_follow_input_tables(input_id, 0, true);
}
// EMM and ECM sections are handled on the calling thread and not posted to the loop: only the
// pointer to the section is passed on, no copy of it is made here.
void on_emm(int input_id, const uint8_t *section, size_t) { manager_outputs_process_emm_for_input(input_id, section); }
void on_ecm(int input_id, const uint8_t *section, size_t) { manager_outputs_process_ecm_for_input(input_id, section); }
// The three listener tables below let the inputs and the send path call into the outputs through
// pointers. They have static storage, so the addresses given to the setters in
// manager_outputs_init() stay valid until deinit replaces them with null.
const input_tables_listener kListener{on_pgm_tables, on_sdt_tables, on_emm, on_ecm};
const send_path_listener kSendPath{manager_output_update_stt_table, mcastfwdr_klv_mark_pkt_injected};
bool output_runs(int output_id) { return manager_outputs_find_by_id(output_id) != nullptr; }
const manager_inputs_listener kInputs{mcf::manager_outputs_update_routable_input_rate,
                                      manager_outputs_update_on_input_stream_loss, output_runs};

// A CA change made an EMM set due: prepare it on the loop as soon as the
// caller has let go of ctrl_data_lock (the timer fires from the loop).
bool g_emm_prepare_scheduled = false; // loop thread
// Many changes share one timer. If one CA session feeds five outputs, five calls mark five outputs
// due but register a single timeout, whose callback then walks the list for the marks. The
// callback is given no output pointer, so an output deleted in the meantime is simply not met.
void schedule_emm_preparation(manager_output &mo)
{
    // Set before the early return, so that a timer already pending also picks up this output. With
    // no plug-in instance to register on, the mark just stays and the maintenance tick prepares
    // the EMM.
    mo.emm_prepare_due = true;
    if (g_emm_prepare_scheduled || !mcf_pli)
        return;
    // Counts as scheduled only when the registration returned 0; after a failure the next change
    // tries again.
    g_emm_prepare_scheduled = kd_frame_timeout_register(
                                  "mcastfwdr EMM preparation",
                                  [](void *) {
                                      // Cleared before the work, so that a change made from here
                                      // on can register a new timer.
                                      g_emm_prepare_scheduled = false;
                                      manager_outputs_prepare_due_emms();
                                  },
                                  nullptr, 0.0, 0, mcf_pli) == 0;
}

} // namespace

extern "C" {

int manager_outputs_init(void)
{
    // The maintainer's thread may already be looking, under the read lock.
    mcf::write_lock lock;
    // A second call finds the list and changes nothing, so running outputs survive it. The list is
    // set before the listeners, which means a callback arriving through them finds a list to walk.
    if (!mcf::output_list()) {
        mcf::set_output_list(std::make_unique<std::list<manager_output>>());
        input_tables_set_listener(&kListener);
        send_path_set_listener(&kSendPath);
        manager_inputs_set_listener(&kInputs);
    }
    return 0;
}

int manager_outputs_deinit(void)
{
    if (!mcf::output_list())
        return 0;
    mcf::write_lock lock;
    // The ids are copied first because manager_outputs_delete() erases nodes from the list that
    // would otherwise be under iteration.
    std::vector<int> ids;
    for (const manager_output &mo : *mcf::output_list())
        if (ids.size() < MO_INPUT_SET_MAX)
            ids.push_back(mo.id);
    // Deleting through the normal path saves each output's table versions in its record before the
    // output goes.
    for (int id : ids)
        manager_outputs_delete(id);
    // Outputs beyond the MO_INPUT_SET_MAX ids collected above are still in the list; they are torn
    // down here without their versions being saved.
    for (manager_output &mo : *mcf::output_list())
        manager_output_dtor(&mo);
    mcf::set_output_list(nullptr);
    input_tables_set_listener(nullptr);
    send_path_set_listener(nullptr);
    manager_inputs_set_listener(nullptr);
    g_emm_prepare_scheduled = false; // its timer goes with the plug-in's watchers
    return 0;
}

// Builds the output in place in its list node, so the address the constructor sees is the one it
// keeps. The returned pointer belongs to the list and is good until the output is deleted. Null
// means no list, no record or a failed construction.
manager_output *manager_outputs_add(cfg_tx *tx, const ip_stop_sdi_status *enc_status)
{
    if (!mcf::output_list() || !tx)
        return nullptr;
    manager_output &mo = mcf::output_list()->emplace_back();
    if (manager_output_ctor(&mo, tx, enc_status) != 0) {
        // The destructor also runs on an output whose constructor failed, so it has to cope with a
        // partly built one. The node was appended last, hence pop_back() removes exactly this one.
        manager_output_dtor(&mo);
        mcf::output_list()->pop_back();
        return nullptr;
    }
    // Done after construction because the rate and the ASI output type are read from the finished
    // manager.
    if (mo.type == EGRTYPE_ASI)
        mcastfwdr_asi_hw_cfg_bitrate(tx, mo.configured_dest_bps, int(mo.configured_asi_out_type));
    mcf_post_log(SQ_LOG_DEBUG, "MCF: Output %d Added (%s)", mo.id, type_name(mo.type));
    return &mo;
}

// Returns the number of outputs removed, 1 or 0, so callers can add the results up; an id that is
// not running is no error. Since it erases a node, callers loop over configuration records or over
// copied ids, not over the list itself.
int manager_outputs_delete(int id)
{
    if (!mcf::output_list())
        return 0;
    for (auto it = mcf::output_list()->begin(); it != mcf::output_list()->end(); ++it) {
        if (it->id != id)
            continue;
        // Has to come before the destructor: the versions are read from the output's tables, and
        // the next output built from this record continues from them.
        manager_output_store_table_versions_in_cfg(&*it);
        manager_output_dtor(&*it);
        mcf::output_list()->erase(it);
        mcf_post_log(SQ_LOG_DEBUG, "MCF: Output %d Deleted", id);
        // Leaves at once, as the iterator is no longer valid after the erase.
        return 1;
    }
    return 0;
}

// Makes the list match the records in two passes: first the outputs go whose record is missing or
// switched off, then the records without an output get one. A running output is left untouched
// even if its record changed; a change that needs a rebuild is made by deleting the output before
// this call.
int manager_outputs_sync(mcastfwdr_cfg *cfg)
{
    if (!mcf::output_list() || !cfg)
        return 0;
    int count = 0;
    // Collected first and deleted afterwards, since deletion would invalidate the iterator of this
    // loop.
    std::vector<int> gone;
    for (const manager_output &mo : *mcf::output_list()) {
        const cfg_tx *tx = mcfcfg_tx_find_by_id(mo.id);
        if (!tx || tx->dest_transmit != DEST_XMIT_ON)
            gone.push_back(mo.id);
    }
    for (int id : gone)
        count += manager_outputs_delete(id);
    for (cfg_tx &tx : mcf::records<cfg_tx>(cfg->rules_tx)) {
        if (tx.dest_transmit != DEST_XMIT_ON || manager_outputs_find_by_id(tx.dest_id) ||
            !manager_output_can_xmit_data(&tx))
            continue;
        manager_outputs_add(&tx, cfg->enc_prog_enc_status);
        ++count;
    }
    return count;
}

unsigned manager_outputs_disable_on_interface(mcastfwdr_cfg *cfg, const char *ifname)
{
    if (!cfg || !ifname)
        return 0;
    unsigned n = 0;
    // The comparison is limited to the size of the field, so a name that fills it without a
    // terminator is not read past its end. Records whose output is not running add 0 to the count.
    for (const cfg_tx &tx : mcf::records<cfg_tx>(cfg->rules_tx))
        if (std::strncmp(tx.dest_intf, ifname, sizeof tx.dest_intf) == 0)
            n += unsigned(manager_outputs_delete(tx.dest_id));
    return n;
}

// Compares by address to leave out the output itself, so two outputs with equal ids but separate
// nodes would still be compared. With no list or no output there is nothing to clash with and the
// answer is 1.
int manager_outputs_member_has_unique_route(const manager_output *mo)
{
    if (!mcf::output_list() || !mo)
        return 1;
    for (const manager_output &o : *mcf::output_list())
        if (&o != mo && std::strcmp(o.route_id, mo->route_id) == 0)
            return 0;
    return 1;
}

int manager_outputs_route_exists_in_set(const char *route_id)
{
    return manager_outputs_find_by_route_id(route_id) ? 1 : 0;
}

int manager_output_cmp_by_id(const manager_output *a, const manager_output *b)
{
    // Compares instead of subtracting, because the difference of two ints of opposite sign can
    // overflow.
    return a->id < b->id ? -1 : a->id > b->id ? 1 : 0;
}

// ---- fan-out from inputs ----

int manager_outputs_delete_with_non_virtual_input(const cfg_rx *rx)
{
    if (!rx || input_is_virtual(rx)) {
        mcf_post_log(SQ_LOG_ERROR, "Invalid use of function: %s", __func__);
        return 0;
    }
    int n = 0;
    const int virt = virtual_input_get_ingress_id();
    // Walks the records, not the running outputs, so that the deletions below do not disturb the
    // loop. Outputs in single-input mode are skipped;
    // manager_outputs_delete_routing_single_input() handles those.
    for (const cfg_tx &tx : mcf::records<cfg_tx>(mcf_cfg.rules_tx)) {
        if (tx.dest_single_input_mode == DEST_SIM_ON)
            continue;
        bool hit = false;
        // A routable input is named directly in the services of a record. A raw one is not: it
        // reaches an output only through programs of the virtual input, so those programs are
        // resolved to their raw inputs and the input is looked for among them.
        if (rx->ingress_is_routable) {
            hit = tx_has_service_of(tx, rx->ingress_id);
        } else {
            dataset_ptr set(MO_INPUT_SET_MAX);
            for (const cfg_tx_input &s : mcf::records<cfg_tx_input>(tx.dest_services))
                if (s.input_id == virt && s.input_id != -1)
                    virtual_input_collect_raw_inputs_under_program(s.input_prog_num, set.s);
            hit = set.has(rx->ingress_id);
        }
        if (hit)
            n += manager_outputs_delete(tx.dest_id);
    }
    return n;
}

int manager_outputs_delete_routing_single_input(int input_id)
{
    int n = 0;
    for (const cfg_tx &tx : mcf::records<cfg_tx>(mcf_cfg.rules_tx))
        if (tx.dest_single_input_mode == DEST_SIM_ON && tx.dest_single_input_id == input_id)
            n += manager_outputs_delete(tx.dest_id);
    return n;
}

int manager_outputs_delete_with_virtual_input_pgm(int pnu, mcastfwdr_cfg *cfg)
{
    if (!cfg)
        return 0;
    const int virt = virtual_input_get_ingress_id();
    int n = 0;
    for (const cfg_tx &tx : mcf::records<cfg_tx>(cfg->rules_tx)) {
        bool hit = false;
        // Collects the match before acting, so that an output with the same virtual program in two
        // services is deleted and counted once.
        for (const cfg_tx_input &s : mcf::records<cfg_tx_input>(tx.dest_services))
            hit = hit || (s.input_id == virt && s.input_prog_num == pnu);
        if (hit)
            n += manager_outputs_delete(tx.dest_id);
    }
    return n;
}

int manager_outputs_update_input_rate(const cfg_rx *rx, int prev_bps)
{
    if (!rx || input_is_virtual(rx)) {
        mcf_post_log(SQ_LOG_ERROR, "Invalid use of function: %s", __func__);
        return -1;
    }
    if (!mcf::output_list())
        return -1;
    // What the outputs count is the manager's rate where it has one.
    const manager_input *mi = manager_inputs_find_by_id(rx->ingress_id);
    // The configured rate serves only while no manager exists for the input.
    const int bps = mi ? mi->rate_bps : rx->ingress_bps;
    // Splits the same way as the deletion above: a routable input is found by its own id in the
    // outputs, a raw one through the virtual programs.
    if (rx->ingress_is_routable) {
        mcf::manager_outputs_update_routable_input_rate(rx->ingress_id, bps, prev_bps);
        return 0;
    }
    for_each_output_of_raw_input(rx->ingress_id, [&](manager_output &mo) {
        manager_output_update_input_rate(&mo, rx->ingress_id, bps, prev_bps);
    });
    return 0;
}

// Accepts only routable, non-virtual inputs, as the outputs are searched by the input's own id.
// Anything else is logged and refused with -1.
int manager_outputs_update_on_input_stream_loss(const manager_input *mi)
{
    if (!mi || !mcf::output_list() || mi->type == INGRTYPE_VIRT || !mi->is_routable) {
        mcf_post_log(SQ_LOG_ERROR, "Invalid use of function: %s", __func__);
        return -1;
    }
    for (manager_output &mo : *mcf::output_list()) {
        if (mo.cfg_single_input_rtg_enabled)
            continue;
        const bool uses = manager_output_uses_input(&mo, mi->id);
        // The CA state is reset before the output handles the loss, and only in outputs that both
        // descramble and take this input; the others keep their state.
        if (mo.biss2ca_rx && uses) {
            biss2ca_rx_reset(mo.biss2ca_rx);
            mcf_post_log(SQ_LOG_INFO, "Output %d reset BISS CA state", mo.id);
        }
        if (uses)
            manager_output_update_on_input_stream_loss(&mo, mi->id, mi->rate_bps);
    }
    return 0;
}

int manager_outputs_update_program_tables(int input_id, int pnu)
{
    if (!mcf::output_list())
        return -1;
    for (manager_output &mo : *mcf::output_list())
        if (takes_program(mo, input_id, pnu))
            manager_output_update_program_tables(&mo, 0);
    return 0;
}

// Same choice of outputs as for the program tables, except that single-input outputs are left out
// here.
int manager_outputs_rebuild_fill_engine(int input_id, int pnu)
{
    if (!mcf::output_list())
        return -1;
    for (manager_output &mo : *mcf::output_list())
        if (!mo.cfg_single_input_rtg_enabled && takes_program(mo, input_id, pnu))
            manager_output_rebuild_fill_engine(&mo);
    return 0;
}

// The common end of on_pgm_tables() and on_sdt_tables(), whether posted or called directly. An SDT
// change touches only the service tables and ignores the program number; a program change
// regenerates the tables first and then the fill engine.
void manager_outputs_follow_input_tables(int input_id, int pnu, bool sdt)
{
    if (sdt) {
        manager_outputs_update_sdt_table(input_id, 0);
        return;
    }
    manager_outputs_update_program_tables(input_id, pnu);
    manager_outputs_rebuild_fill_engine(input_id, pnu);
}

int manager_outputs_update_sdt_table(int input_id, int pnu)
{
    if (!mcf::output_list())
        return -1;
    for (manager_output &mo : *mcf::output_list()) {
        if (!takes_program(mo, input_id, pnu))
            continue;
        // In ATSC the service names appear in the VCT and, as titles, in the EIT, so flag 3
        // rebuilds those two with the MGT and leaves the RRT alone. Without a record the versions
        // step only if the previous table was sent.
        if (mo.configured_tables_type == TABLES_TYPE_DVB)
            manager_output_update_sdt_table(&mo, nullptr);
        else
            manager_output_update_atsc_tables(&mo, nullptr, 3);
    }
    return 0;
}

int manager_outputs_process_emm_for_input(int input_id, const uint8_t *section)
{
    if (!mcf::output_list())
        return -1;
    // One input can feed several outputs, and each has its own CA receiver with its own state, so
    // the section is given to each of them.
    for (manager_output &mo : *mcf::output_list())
        if (mo.biss2ca_rx && manager_output_uses_input(&mo, input_id))
            if (biss2ca_rx_process_emm(mo.biss2ca_rx, section) == 1)
                mcf_post_log(SQ_LOG_INFO, "Output %d EMM authorized", mo.id);
    return 0;
}

int manager_outputs_process_ecm_for_input(int input_id, const uint8_t *section)
{
    if (!mcf::output_list())
        return -1;
    for (manager_output &mo : *mcf::output_list())
        if (mo.biss2ca_rx && manager_output_uses_input(&mo, input_id))
            biss2ca_rx_process_ecm(mo.biss2ca_rx, section);
    return 0;
}

// ---- fan-out from KLV sources and CA sessions ----

void manager_outputs_update_program_tables_for_klv_source(int id)
{
    if (!mcf::output_list())
        return;
    for (manager_output &mo : *mcf::output_list())
        if (manager_output_uses_klv_source(&mo, id))
            manager_output_update_program_tables(&mo, 0);
}

void manager_outputs_update_program_tables_for_ca_session(int id)
{
    if (!mcf::output_list())
        return;
    // The outputs are not updated in place: those using the session are deleted and the sync below
    // builds them again from their records. Their table versions were saved on deletion, so the
    // new tables follow on from the old ones. The ids are copied first because deletion alters the
    // list.
    std::vector<int> ids;
    for (const manager_output &mo : *mcf::output_list())
        if (manager_output_uses_ca_session(&mo, id))
            ids.push_back(mo.id);
    int n = 0;
    for (int out : ids)
        n += manager_outputs_delete(out);
    if (n)
        manager_input_output_sync(n);
}

void manager_outputs_update_flags_for_ca_session(int session_id, uint8_t flag)
{
    if (!mcf::output_list())
        return;
    for (manager_output &mo : *mcf::output_list())
        if (mo.biss2ca_tx && manager_output_uses_ca_session(&mo, session_id)) {
            // Changes the transmitter's state only; the EMMs that follow from it are made later by
            // the scheduled preparation. Revoking and entitling a key below work the same way.
            biss2ca_tx_set_flags(mo.biss2ca_tx, flag);
            schedule_emm_preparation(mo);
        }
}

void manager_outputs_revoke_key_for_ca_session(int session_id, const char *pem)
{
    if (!mcf::output_list())
        return;
    for (manager_output &mo : *mcf::output_list())
        if (mo.biss2ca_tx && manager_output_uses_ca_session(&mo, session_id)) {
            biss2ca_tx_revoke_rx_key(mo.biss2ca_tx, pem);
            schedule_emm_preparation(mo);
        }
}

void manager_outputs_entitle_key_for_ca_session(int session_id, const char *pem)
{
    if (!mcf::output_list())
        return;
    for (manager_output &mo : *mcf::output_list())
        if (mo.biss2ca_tx && manager_output_uses_ca_session(&mo, session_id)) {
            biss2ca_tx_entitle_rx_key(mo.biss2ca_tx, pem);
            schedule_emm_preparation(mo);
        }
}

// ---- the control side's passes ----

void manager_outputs_maintenance_tick(void)
{
    if (!mcf::output_list())
        return;
    for (manager_output &mo : *mcf::output_list()) {
        if (mo.configured_tables_type == TABLES_TYPE_ATSC_CABLE ||
            mo.configured_tables_type == TABLES_TYPE_ATSC_TERRESTRIAL)
            manager_output_check_on_eit_table(&mo);
        if (!mo.biss2ca_tx)
            continue;
        // Counts ticks since the last successful key change. With a period of 10 the tenth tick
        // finds the age at 10 and asks for new ECMs.
        ++mo.biss2ca_key_age;
        int ids[2];
        int n = 0;
        for (const out_services &os : mo.unique_inputs)
            for (const routed_pgm_cfg &p : os.services)
                if (p.ca_session_id != -1 && n < 2 && (n == 0 || ids[0] != p.ca_session_id))
                    ids[n++] = p.ca_session_id;
        for (int i = 0; i < n; ++i) {
            const cfg_ca *ca = mcfcfg_ca_session_find_by_id(ids[i]);
            if (!ca) {
                mcf_post_log(SQ_LOG_WARN, "MCF: Output %d references CA session %d (not found)", mo.id, ids[i]);
                continue;
            }
            // The age goes back to 0 only when the update succeeded, so a failed one is tried
            // again on the next tick.
            if (mo.biss2ca_key_age >= ca->biss2ca_key_period && manager_output_update_ecm(&mo) == 0)
                mo.biss2ca_key_age = 0;
        }
        // Every second, and so soon after receiver or flag changes.
        manager_output_prepare_emm(&mo);
    }
}

void manager_outputs_prepare_due_emms(void)
{
    if (!mcf::output_list())
        return;
    // Takes only outputs marked by schedule_emm_preparation(), unlike the tick, which prepares
    // every CA transmitter.
    for (manager_output &mo : *mcf::output_list())
        if (mo.biss2ca_tx && mo.emm_prepare_due)
            manager_output_prepare_emm(&mo);
}

} // extern "C"

// ---- what the plug-in entry and the maintenance use ----

extern "C" {

void manager_outputs_fini(void) { manager_outputs_deinit(); }

int manager_outputs_disable_on_intf(const char *ifname)
{
    return int(manager_outputs_disable_on_interface(&mcf_cfg, ifname));
}

int manager_outputs_delete_using_input(int input_id)
{
    const cfg_rx *rx = mcfcfg_rx_find_by_id(input_id);
    // An input that has a record and is not virtual takes the route that also understands raw
    // inputs. The virtual input, or an id whose record is already gone, can only be matched by the
    // services that name it.
    if (rx && rx->ingress_type != INGRTYPE_VIRT)
        return manager_outputs_delete_with_non_virtual_input(rx);
    int n = 0;
    for (const cfg_tx &tx : mcf::records<cfg_tx>(mcf_cfg.rules_tx))
        if (tx.dest_single_input_mode != DEST_SIM_ON && tx_has_service_of(tx, input_id))
            n += manager_outputs_delete(tx.dest_id);
    return n;
}

// The managers follow the records; the PID index is rebuilt when they
// changed (or when asked).
int manager_input_output_sync(int32_t force)
{
    // Inputs come first: a new output builds its tables at once and looks up the managers of its
    // inputs for them, and an input without a manager would leave its programs out.
    int changed = manager_inputs_sync(&mcf_cfg);
    changed += manager_outputs_sync(&mcf_cfg);
    // An output deleted before this call and not made again changes no
    // count here, but the index must not keep routing to it.
    if (changed || force || mcf::populated_output_count() != manager_outputs_count())
        phindex_repopulate();
    return changed;
}

} // extern "C"

bool manager_output_get_status(int id, manager_output_status *out)
{
    manager_output *mo = manager_outputs_find_by_id(id);
    if (!mo)
        return false;
    *out = manager_output_status{};
    // The level and the SRT status are kept in the output, so when the pool or the session is gone
    // the last values seen are reported again.
    if (mo->egress && mo->egress->ts_pool)
        mo->status_ts_buf_lvl = int32_t(ts_pool_level(mo->egress->ts_pool));
    out->buf_lvl = mo->status_ts_buf_lvl;
    srt_stats_t srt;
    if (manager_output_get_srt_stats(id, &srt))
        mo->status_srt_status = srt.srt_status;
    out->srt_status = mo->status_srt_status;
    return true;
}

bool manager_output_get_srt_stats(int id, srt_stats_t *out)
{
    manager_output *mo = manager_outputs_find_by_id(id);
    // Checked before the egress is dereferenced; on false the caller's structure is left
    // unwritten.
    if (!mo || !mcf::out_srt_session(*mo))
        return false;
    srt_helper_read_stats(&mo->egress->srt, out);
    return true;
}

namespace mcf {

// An output fed by this input for the first time has prev_bps 0 and gets no ASI restart; a change
// from, say, 4000000 to 5000000 does restart the port.
void manager_outputs_update_routable_input_rate(int input_id, int bps, int prev_bps)
{
    if (!mcf::output_list())
        return;
    for (manager_output &mo : *mcf::output_list()) {
        if (mo.cfg_single_input_rtg_enabled || !out_service_find(&mo.unique_inputs, input_id))
            continue;
        manager_output_update_input_rate(&mo, input_id, bps, prev_bps);
        // An input that was already counted changes the ASI port's pacing
        // under way: the interface starts afresh.
        if (mo.type == EGRTYPE_ASI && prev_bps != 0)
            mcastfwdr_asi_hw_reset_interface(mo.id);
    }
}

} // namespace mcf
