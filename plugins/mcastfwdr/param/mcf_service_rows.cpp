// Output services and their PID remaps: the row of each service under its
// output's "Input Refs" and of each remap under the service's "remaps",
// their appliers, and adding and removing services and remaps with their
// store keys.
#include "param/mcf_param.h"

#include "ingress/manager_input.h"
#include "base/status_queue.h"
#include "tables/input_tables.h"
#include "asi/asi_ports.h"
#include "base/mcf_state.h"
#include "base/mcf_utils.h"
#include "cfg/mcf_lists.h"
#include "control/mcf_control.h"
#include "inputs/manager_inputs.h"
#include "outputs/manager_output.h"
#include "param/mcf_rows.h"
#include "router/phindex.h"
#include "router/populate.h"
#include "router/table_handlers.h"
#include "tables/local_tables.h"

#include <kerrow/store.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

namespace {

using mcf::param::kind_bit;
using mcf::param::leaf;

// Exposes an output's services and their PID remaps as parameter rows, and carries edits on to the
// records, the running output and the store. Two leaf tables tie each label to a reader and an
// applier; the mcf::param callbacks check a value before its applier runs. Appliers change the
// record first and then, if the output runs, update it under write_lock. A remap is in effect
// while in_pid and out_pid differ, and that test decides what is saved and listed. Adding makes
// the record before its row, and removing deletes the row before the record, because the row's
// callbacks hold the record as user data.
const char *const kYes[] = {"Yes", nullptr};
const char *const kNoYes[] = {"No", "Yes", nullptr};
const char *const kOffOn[] = {"Off", "On", nullptr};
const char *const kModulations[] = {"ANALOG", "SCTE MODE 1", "SCTE MODE 2", "ATSC (8 VSB)", "ATSC (16 VSB)", nullptr};
const char *const kServiceTypes[] = {"ANALOG TELEVISION",      "ATSC DIGITAL TELEVISION",        "ATSC AUDIO",
                                     "ATSC DATA ONLY SERVICE", "ATSC SOFTWARE DOWNLOAD SERVICE", nullptr};
const char kNoKlv[] = "No KLV Injection";
const char kNoCa[] = "No Encryption";
const char kHelpDurable[] =
    "When Durable Remaps is on, PID mappings are stored for the life of the routed program. When Durable Remaps is "
    "off, PID mappings are stored until PID is dropped from upstream program.";

// Masks for a leaf's kinds: a leaf is made only when the bit of its output's egress type is set in
// them.
constexpr unsigned kDec = kind_bit(EGRTYPE_DEC);
constexpr unsigned kNetAsi = kind_bit(EGRTYPE_NET) | kind_bit(EGRTYPE_ASI);
// The highest 13-bit PID, 0x1FFF, which MPEG-TS reserves for null packets.
constexpr int kPidNull = 8191;

bool loaded() { return mcf_ctrl_plane_configuration_is_loaded != 0; }
// The cast is unchecked: rec must be the record that the row was built with, a service for
// kServiceLeaves and a remap for kRemapLeaves.
cfg_tx_input &svc_of(void *rec) { return *static_cast<cfg_tx_input *>(rec); }
cfg_tx_pid_map &map_of(void *rec) { return *static_cast<cfg_tx_pid_map *>(rec); }
// Looked up by id on each call and not kept, so callers have to handle null.
cfg_tx *output_of(const cfg_tx_input &s) { return mcfcfg_tx_find_by_id(s.dest_id); }

// Answers 0 for a match, as strcmp does. The row to delete is thus identified by the record's
// address and not by an id or label.
int same_record(void *data, void *key) { return data == key ? 0 : 1; }

// Regenerates the service's output tables (see retable_output).
void retable(const cfg_tx_input &s, int what, bool before_load = false)
{
    if (cfg_tx *tx = output_of(s))
        mcf::param::retable_output(*tx, what, nullptr, before_load);
}

// Recomputes the output's distinct inputs when it runs.
void resync_inputs(int output_id)
{
    // The lookup is inside the lock, so the output found cannot be replaced by another holder of
    // the lock before it is used. Callers hold no write_lock of their own here.
    mcf::write_lock lock;
    if (manager_output *mo = manager_outputs_find_by_id(output_id))
        manager_output_sync_unique_inputs(mo);
}

// ---- remap store keys ----

std::string remap_route(const cfg_tx_pid_map &m)
{
    // The fixed text takes 65 characters and three 32-bit ids at most 30 more, so 160 bytes hold
    // the longest route with its terminator. The remap must have its service set.
    char route[160];
    std::snprintf(route, sizeof route, "mcastfwdr/rules/outputs/output_%u/input_refs/service_%u/remaps/remap_%u",
                  unsigned(m.service->dest_id), unsigned(m.service->service_id), unsigned(m.id));
    return route;
}

void save_remap(const cfg_tx_pid_map &m)
{
    // The three values are separate keys below the remap's route, while the list of which remaps
    // exist is saved by store_outputs_save_pid_map_keys.
    const std::string base = remap_route(m) + "/";
    kd_store_save_string(mcf_pli, (base + "label").c_str(), m.label);
    kd_store_save_int(mcf_pli, (base + "pid_in").c_str(), m.in_pid);
    kd_store_save_int(mcf_pli, (base + "pid_out").c_str(), m.out_pid);
}

void forget_remap(const cfg_tx_pid_map &m) { kd_store_remove_key(mcf_pli, remap_route(m).c_str()); }

size_t remaps_in_effect(const cfg_tx_input &s)
{
    size_t n = 0;
    // The comparison adds 1 for a remap whose PIDs differ and 0 for one that passes its PID
    // unchanged.
    for (const cfg_tx_pid_map &m : mcf::records<cfg_tx_pid_map>(s.list_pid_maps))
        n += m.in_pid != m.out_pid;
    return n;
}

std::vector<int> remap_ids(const cfg_tx_input &s)
{
    // A copy of the ids lets the caller delete records while it goes through them; walking the
    // list itself would step from a record already removed.
    std::vector<int> ids;
    for (const cfg_tx_pid_map &m : mcf::records<cfg_tx_pid_map>(s.list_pid_maps))
        ids.push_back(m.id);
    return ids;
}

// Removes every row whose "In Use" is "No": whether one of them was in effect.
bool remove_unused_rows(cfg_tx_input &s)
{
    bool in_effect = false;
    for (int id : remap_ids(s)) {
        // Looked up afresh for each id, as the list changes with each removal.
        const cfg_tx_pid_map *m = cfg_tx_pid_map_find_by_id(&s, id);
        if (!m || m->in_use)
            continue;
        // Read before the removal, after which m no longer points to a record.
        in_effect = in_effect || m->in_pid != m->out_pid;
        mcastfwdr_rem_row_out_svc_pid_map(&s, id);
    }
    return in_effect;
}

// ---- service appliers ----

// "Input ID" and "Program Number": with both set, the remap rows are made
// afresh from the program and the output picks the program up.
template <auto Field> int apply_input_ref(void *rec, int32_t v)
{
    cfg_tx_input &s = svc_of(rec);
    // Writing the same value again must not rebuild a running output.
    if (s.*Field == v)
        return 0;
    s.*Field = v;
    // -1 means not set. On a new service the first of the two numbers is therefore only stored,
    // and the second one starts the work below. While the configuration loads, both are only
    // stored.
    if (!loaded() || s.input_id == -1 || s.input_prog_num == -1)
        return 0;
    // Comes before the rebuild, so that the output made again from its record finds the new
    // program's remaps.
    mcfcfg_tx_input_sync_program_pids(&s, 1);
    cfg_tx *tx = output_of(s);
    if (!tx)
        return 0;
    // An ASI output is not rebuilt here; its route is only marked as pending.
    if (tx->egress_type == EGRTYPE_ASI)
        mcastfwdr_asi_set_route_prov_pending(tx->dest_id);
    else
        mcf::param::rebuild_output(*tx);
    return 0;
}

// A number whose change regenerates the tables with `What` (on a DVB output
// not when `AtscOnly`).
template <auto Field, int What, bool AtscOnly = false> int apply_table_number(void *rec, int32_t v)
{
    cfg_tx_input &s = svc_of(rec);
    if (s.*Field == v)
        return 0;
    s.*Field = v;
    const cfg_tx *tx = output_of(s);
    // The value is kept on a DVB output too, only without regenerating its tables. An output that
    // is not found goes on to retable, which then does nothing.
    if (AtscOnly && tx && tx->dest_tables_type == TABLES_TYPE_DVB)
        return 0;
    retable(s, What);
    return 0;
}

// "Modulation Mode" and "Service Type": the enumerator one above the choice
// (an index outside the choices stores `Fallback`); the tables follow at
// once, also while the store is applied.
template <auto Field, int Fallback> int apply_vct_choice(void *rec, int idx, const char *)
{
    cfg_tx_input &s = svc_of(rec);
    // Choice 2 is stored as 3, and read_vct_choice turns the 3 back into 2. The bound of 4 matches
    // the five entries of both kModulations and kServiceTypes, so a longer table needs a new bound
    // here.
    const int v = idx >= 0 && idx <= 4 ? idx + 1 : Fallback;
    if (int(s.*Field) == v)
        return 0;
    // The fields may have enum types, so the cast takes its target from the field itself.
    s.*Field = static_cast<std::remove_reference_t<decltype(s.*Field)>>(v);
    retable(s, 6, true);
    return 0;
}
template <auto Field> int read_vct_choice(void *rec)
{
    // A record with nothing set, 0 or below, shows the first choice and not an index below the
    // table.
    const int v = int(svc_of(rec).*Field);
    return v <= 0 ? 0 : v - 1;
}

// "Overwrite Service Name" and "Overwrite Service Provider": applied also
// when unchanged.
template <auto Field, int What> int apply_overwrite_text(void *rec, const char *text)
{
    cfg_tx_input &s = svc_of(rec);
    // sizeof gives the whole size only because Field names a char array in the record; a longer
    // text is cut to fit.
    std::snprintf(s.*Field, sizeof(s.*Field), "%s", text);
    retable(s, What);
    return 0;
}

// ---- KLV source and CA session: choices by label ----

const char **klv_choices(void *)
{
    // The "none" text takes index 0, so in the applier an index above 0 means a real source. The
    // other indexes follow the record list and move when it changes, which is why the record keeps
    // the source's id.
    std::vector<std::string> labels{kNoKlv};
    for (const cfg_rx_klv &k : mcf::records<cfg_rx_klv>(mcf_cfg.rules_rx_klv))
        labels.emplace_back(k.ui_label);
    return mcf::param::fresh_choices(labels);
}

const char *read_klv(void *rec)
{
    const int id = svc_of(rec).klv_source_id;
    // An id whose source has gone reads as the "none" text, not as an error.
    const cfg_rx_klv *k = id < 0 ? nullptr : mcfcfg_rx_klv_find_by_id(id);
    return k ? k->ui_label : kNoKlv;
}

int apply_klv(void *rec, int idx, const char *text)
{
    cfg_tx_input &s = svc_of(rec);
    int id = -1;
    if (idx > 0) {
        // Found by its text, since the index is only a position in a table built for this one
        // call.
        const cfg_rx_klv *k = mcfcfg_rx_klv_find_by_ui_label(text);
        if (!k)
            return -1;
        id = k->id;
    }
    if (s.klv_source_id == id)
        return 0;
    s.klv_source_id = id;
    cfg_tx *tx = output_of(s);
    // The id is already stored at this point; without an input, or while loading, there is nothing
    // running to update.
    if (!loaded() || s.input_id == -1 || !tx)
        return 0;
    mcf::write_lock lock;
    if (manager_output *mo = manager_outputs_find_by_id(tx->dest_id)) {
        manager_output_sync_tables_on_cfg_change(mo, tx, 0);
        manager_output_reset_klv_latency_pid(mo);
    }
    return 0;
}

const char **ca_choices(void *)
{
    // Same layout as klv_choices: index 0 means no session, and the labels follow in list order.
    std::vector<std::string> labels{kNoCa};
    for (const cfg_ca &c : mcf::records<cfg_ca>(mcf_cfg.ca_sessions))
        labels.emplace_back(c.ui_label);
    return mcf::param::fresh_choices(labels);
}

const char *read_ca(void *rec)
{
    const int id = svc_of(rec).ca_session_id;
    // Like a KLV source, a session that can no longer be found is shown as the "none" text.
    const cfg_ca *c = id < 0 ? nullptr : mcfcfg_ca_session_find_by_id(id);
    return c ? c->ui_label : kNoCa;
}

// The session is attached to every PID of the routed program that is known
// to come from an input: a PCR of its own and the elementary streams.
int apply_ca(void *rec, int idx, const char *text)
{
    cfg_tx_input &s = svc_of(rec);
    int id = -1;
    // Index 0 leaves id at -1, and that -1 goes through the same handler calls below, so choosing
    // "No Encryption" reaches the same PIDs as choosing a session.
    if (idx > 0) {
        const cfg_ca *c = mcfcfg_ca_session_find_by_ui_label(text);
        if (!c)
            return -1;
        id = c->id;
    }
    if (s.ca_session_id == id)
        return 0;
    s.ca_session_id = id;
    cfg_tx *tx = output_of(s);
    if (!loaded() || !tx)
        return 0;
    // Held to the end of the function: the output, the input and its PMT found below are used
    // until then.
    mcf::write_lock lock;
    manager_output *mo = manager_outputs_find_by_id(tx->dest_id);
    // Each lookup depends on the one before. If the output is not running, or the input or its
    // program is not known, the choice stays in the record only.
    manager_input *mi = mo && s.input_id >= 0 ? manager_inputs_find_by_id(s.input_id) : nullptr;
    const local_pmt *pmt = mi ? input_table_info_get_service(mi->tables, s.input_prog_num) : nullptr;
    if (!pmt)
        return 0;
    // A PCR that shares a PID with an elementary stream is reached by the loop below, so only a
    // separate one is added here. PID 0 and the null PID are left out.
    if (local_pmt_has_separate_pcr(pmt) && pmt->pcr_pid > 0 && pmt->pcr_pid < kPidNull)
        add_ca_to_pid_handler(mo, pmt->pcr_ingress_id, pmt->pcr_pid, id);
    // The second bound keeps the loop inside the entry array whatever count the table carries.
    for (int i = 0; i < pmt->num_pmt_entries && i < LOCAL_PMT_ENTRIES_MAX; ++i) {
        const local_pmt_entry &e = pmt->pmt_entries[i];
        // An entry without a known input has a negative ingress_id and gets no handler.
        if (e.elementary_pid > 0 && e.ingress_id >= 0)
            add_ca_to_pid_handler(mo, e.ingress_id, e.elementary_pid, id);
    }
    manager_output_sync_tables_on_cfg_change(mo, tx, 0);
    return 0;
}

// ---- remap actions of a service ----

int apply_durable(void *rec, int idx, const char *)
{
    cfg_tx_input &s = svc_of(rec);
    // The choice index is stored as the flag itself: 0 for "Off", 1 for "On".
    if (s.is_durable_remaps == idx)
        return 0;
    s.is_durable_remaps = idx;
    // Switching off drops the rows kept only for durability. The running output's inputs are
    // recomputed only if one of those rows really changed a PID.
    if (idx == 0 && remove_unused_rows(s))
        resync_inputs(s.dest_id);
    return 0;
}

// "Clear All": unused rows go, the rows in use send their PIDs unchanged again.
int clear_all(void *rec, int, const char *)
{
    cfg_tx_input &s = svc_of(rec);
    if (mcf_list_count(s.list_pid_maps) == 0)
        return 0;
    // Done first, so that the loop below meets only rows in use. Removing a row whose remap was in
    // effect also rewrites the saved list.
    const bool removed_in_effect = remove_unused_rows(s);
    bool undone = false;
    for (cfg_tx_pid_map &m : mcf::records<cfg_tx_pid_map>(s.list_pid_maps)) {
        if (m.in_pid == m.out_pid)
            continue;
        // Equal PIDs mean no remap, so the row stays and passes its PID on unchanged.
        m.out_pid = m.in_pid;
        mcf::param::announce(m.param_out_pid);
        forget_remap(m);
        undone = true;
    }
    if (undone) {
        // Called after the loop, because the list is built from the records and must see their new
        // PIDs.
        store_outputs_save_pid_map_keys(s.dest_id);
        ++s.version_pid_maps;
        // Taken only now: removing rows above takes the lock itself.
        mcf::write_lock lock;
        cfg_tx *tx = output_of(s);
        if (manager_output *mo = tx ? manager_outputs_find_by_id(tx->dest_id) : nullptr)
            manager_output_sync_tables_on_cfg_change(mo, tx, 0);
        phindex_repopulate();
    } else if (removed_in_effect) {
        // Only unused rows went, so recomputing the inputs is enough and the tables stay as they
        // are.
        resync_inputs(s.dest_id);
    }
    return 0;
}

// The cast lets one reader serve integer and enum fields alike.
template <auto Field> int read_svc(void *rec) { return static_cast<int>(svc_of(rec).*Field); }
// Returns a pointer into the record and not a copy, so the text lasts only as long as the record
// does.
template <auto Field> const char *read_svc_text(void *rec) { return svc_of(rec).*Field; }

// Leaves are made in this order. One without .kinds appears on outputs of every kind, here "Input
// ID" and "Program Number"; one without .type is a NUMBER with step 1. "KLV Source" and "CA
// Session" are also matched by label when the row is built, so renaming them here means changing
// that code too.
constexpr std::array kServiceLeaves = {
    leaf{.label = "Input ID",
         .rw = PARAMCTRL_RDWR,
         .min = -1000000,
         .max = 1000000,
         .number = read_svc<&cfg_tx_input::input_id>,
         .apply_number = apply_input_ref<&cfg_tx_input::input_id>},
    leaf{.label = "Program Number",
         .rw = PARAMCTRL_RDWR,
         .min = 1,
         .max = 65535,
         .number = read_svc<&cfg_tx_input::input_prog_num>,
         .apply_number = apply_input_ref<&cfg_tx_input::input_prog_num>},
    leaf{.label = "Source ID",
         .rw = PARAMCTRL_RDWR,
         .kinds = kNetAsi,
         .min = 1,
         .max = 65535,
         .number = read_svc<&cfg_tx_input::source_id>,
         .apply_number = apply_table_number<&cfg_tx_input::source_id, 5>},
    leaf{.label = "KLV Source",
         .type = PARAMTYPE_CHOICE,
         .rw = PARAMCTRL_RDWR,
         .kinds = kNetAsi,
         .choices_of = klv_choices,
         .text = read_klv,
         .apply_choice = apply_klv},
    leaf{.label = "Major Number",
         .rw = PARAMCTRL_RDWR,
         .kinds = kNetAsi,
         .min = 0,
         .max = 99,
         .number = read_svc<&cfg_tx_input::major_channel_number>,
         .apply_number = apply_table_number<&cfg_tx_input::major_channel_number, 4, true>},
    leaf{.label = "Minor Number",
         .rw = PARAMCTRL_RDWR,
         .kinds = kNetAsi,
         .min = 0,
         .max = 999,
         .number = read_svc<&cfg_tx_input::minor_channel_number>,
         .apply_number = apply_table_number<&cfg_tx_input::minor_channel_number, 4, true>},
    leaf{.label = "Modulation Mode",
         .type = PARAMTYPE_CHOICE,
         .rw = PARAMCTRL_RDWR,
         .kinds = kNetAsi,
         .choices = kModulations,
         .index = read_vct_choice<&cfg_tx_input::modulation_mode>,
         .apply_choice = apply_vct_choice<&cfg_tx_input::modulation_mode, VCT_MODULATION_MODE_SCTEMODE_2>},
    leaf{.label = "Service Type",
         .type = PARAMTYPE_CHOICE,
         .rw = PARAMCTRL_RDWR,
         .kinds = kNetAsi,
         .choices = kServiceTypes,
         .index = read_vct_choice<&cfg_tx_input::service_type>,
         .apply_choice = apply_vct_choice<&cfg_tx_input::service_type, ATSC_DIGITAL_TELEVISION>},
    leaf{.label = "Carrier Frequency",
         .rw = PARAMCTRL_RDWR,
         .kinds = kNetAsi,
         .min = 0,
         .max = 1002000000,
         .number = read_svc<&cfg_tx_input::carrier_frequency>,
         .apply_number = apply_table_number<&cfg_tx_input::carrier_frequency, 6, true>},
    leaf{.label = "Overwrite Program Number",
         .rw = PARAMCTRL_RDWR,
         .kinds = kNetAsi,
         .min = 0,
         .max = 65535,
         .number = read_svc<&cfg_tx_input::overwrite_prog_num>,
         .apply_number = apply_table_number<&cfg_tx_input::overwrite_prog_num, 0>},
    leaf{.label = "Overwrite Service Name",
         .type = PARAMTYPE_STRING,
         .rw = PARAMCTRL_RDWR,
         .kinds = kNetAsi,
         .text = read_svc_text<&cfg_tx_input::overwrite_service_name>,
         .apply_text = apply_overwrite_text<&cfg_tx_input::overwrite_service_name, 2>},
    leaf{.label = "Overwrite Service Provider",
         .type = PARAMTYPE_STRING,
         .rw = PARAMCTRL_RDWR,
         .kinds = kNetAsi,
         .text = read_svc_text<&cfg_tx_input::overwrite_service_provider>,
         .apply_text = apply_overwrite_text<&cfg_tx_input::overwrite_service_provider, 3>},
    leaf{.label = "Clear All",
         .type = PARAMTYPE_CHOICE,
         .rw = PARAMCTRL_WRONLY,
         .kinds = kNetAsi,
         .choices = kYes,
         .apply_choice = clear_all},
    leaf{.label = "Durable Remaps",
         .type = PARAMTYPE_CHOICE,
         .rw = PARAMCTRL_RDWR,
         .kinds = kNetAsi,
         .choices = kOffOn,
         .help = kHelpDurable,
         .index = read_svc<&cfg_tx_input::is_durable_remaps>,
         .apply_choice = apply_durable},
    leaf{.label = "CA Session",
         .type = PARAMTYPE_CHOICE,
         .rw = PARAMCTRL_RDWR,
         .kinds = kNetAsi,
         .choices_of = ca_choices,
         .text = read_ca,
         .apply_choice = apply_ca},
};
// A callback receives only the param_context, so the table it searches is fixed through the
// template argument.
constexpr auto kServiceCb = mcf::param::callbacks_of<kServiceLeaves>();

// ---- remap rows ----

// "Pid Out": a remap in effect is stored for the next start; the running
// output regenerates its tables and routes the PID anew.
int apply_pid_out(void *rec, int32_t pid)
{
    cfg_tx_pid_map &m = map_of(rec);
    // Tested before the range of PIDs below, so writing back the current value is accepted
    // whatever it is.
    if (pid == m.out_pid)
        return 0;
    // The leaf's range of 0 to 8191 lets both ends through, so they are refused here: PID 0
    // carries the PAT and 8191 the null packets.
    if (pid == 0 || pid == kPidNull)
        return -1;
    cfg_tx_input &s = *m.service;
    // A service keeps across a restart as many remaps as its store list holds.
    if (m.out_pid == m.in_pid && pid != m.in_pid && remaps_in_effect(s) >= mcf::limits::kListIds) {
        // Only a step from unchanged to changed raises the count. With PID In 100, going from 100
        // to 200 is tested against the limit, but going from 200 to 300 or back to 100 is not.
        MCF_POST_LOG_OUTSIDE(SQ_LOG_WARN, "Output %d service %d: remap %d refused: %zu remaps are in effect", s.dest_id,
                             s.service_id, m.id, mcf::limits::kListIds);
        return -1;
    }
    m.out_pid = pid;
    // Writing the value of PID In undoes the remap, so its stored values are then removed and not
    // saved.
    const bool in_effect = m.out_pid != m.in_pid;
    if (in_effect)
        save_remap(m);
    else
        forget_remap(m);
    // Must follow the change of out_pid, since the list names the remaps whose PIDs differ at that
    // moment.
    store_outputs_save_pid_map_keys(s.dest_id);
    // A remap not in use needs no new tables or PID handler; recomputing the output's inputs is
    // enough.
    if (!m.in_use) {
        resync_inputs(s.dest_id);
        return 0;
    }
    ++s.version_pid_maps;
    cfg_tx *tx = output_of(s);
    mcf::write_lock lock;
    manager_output *mo = tx ? manager_outputs_find_by_id(tx->dest_id) : nullptr;
    // With no running output the record and the store are up to date and nothing is left to do.
    if (!mo)
        return 0;
    const int ingress_id = input_table_info_get_ingress_id(s.input_id, s.input_prog_num, m.in_pid);
    manager_output_sync_tables_on_cfg_change(mo, tx, 0);
    // 0 stands for "no remap": with PID In 256, a new value of 300 passes 300, while a new value
    // of 256 passes 0. Without a known input there is no handler to address.
    if (ingress_id >= 0)
        add_pid_remap_to_pid_handler(mo, ingress_id, m.in_pid, in_effect ? m.out_pid : 0);
    return 0;
}

template <auto Field> int read_map(void *rec) { return static_cast<int>(map_of(rec).*Field); }

// The two "Pid Out" leaves have separate kinds, so a row gets just one of them; find tells them
// apart by their access. The writable one is NOPERSIST because its applier saves the value itself.
// The order In Use, Label, PID In, Pid Out must stay, as the row builder assigns its handles by
// position.
constexpr std::array kRemapLeaves = {
    leaf{.label = "In Use", .type = PARAMTYPE_CHOICE, .choices = kNoYes, .index = read_map<&cfg_tx_pid_map::in_use>},
    leaf{.label = "Label", .type = PARAMTYPE_STRING, .text = [](void *r) -> const char * { return map_of(r).label; }},
    leaf{.label = "PID In", .min = 0, .max = 8191, .number = read_map<&cfg_tx_pid_map::in_pid>},
    leaf{.label = "Pid Out",
         .rw = PARAMCTRL_RDWR_NOPERSIST,
         .kinds = kNetAsi,
         .min = 0,
         .max = 8191,
         .number = read_map<&cfg_tx_pid_map::out_pid>,
         .apply_number = apply_pid_out},
    leaf{.label = "Pid Out", .kinds = kDec, .min = 0, .max = 8191, .number = read_map<&cfg_tx_pid_map::out_pid>},
};
constexpr auto kRemapCb = mcf::param::callbacks_of<kRemapLeaves>();

unsigned kind_of(int output_id)
{
    const cfg_tx *tx = mcfcfg_tx_find_by_id(output_id);
    // An output that is not found is treated as a NET output, so its rows get the leaves of that
    // kind.
    return kind_bit(tx ? tx->egress_type : EGRTYPE_NET);
}

} // namespace

extern "C" {

void mcastfwdr_allocate_rule_out_input(param_context *services, cfg_tx_input *svc)
{
    // The label counts from 1 and the key from 0: service 0 gets the key "service_0" and the label
    // "Service 1". Adding 1LL makes the sum 64 bits wide, so the largest int does not overflow.
    const std::string label = "Service " + std::to_string(svc->service_id + 1LL);
    param_context *row = mcf::param::make_row(services, "service", svc->service_id, label.c_str());
    if (!row)
        return;
    // The kind is read once, when the row is built; the leaves of an existing row do not follow a
    // later change of the output's type.
    const unsigned kind = kind_of(svc->dest_id);
    for (const leaf &l : kServiceLeaves) {
        if (!(l.kinds & kind))
            continue;
        param_context *p = mcf::param::make_leaf(row, l, kServiceCb, svc);
        // These two parameters are kept in the record for later use. On an output kind without the
        // leaves the fields are left as they were.
        if (std::strcmp(l.label, "KLV Source") == 0)
            svc->param_klv_source = p;
        else if (std::strcmp(l.label, "CA Session") == 0)
            svc->param_ca_session = p;
    }
    // Remap rows are made under this table, so a service needs its row before remaps are added to
    // it.
    svc->param_pid_maps = kd_param_alloc_table(row, nullptr, "remaps", nullptr);
}

void mcastfwdr_allocate_rule_out_svc_pid_map(param_context *pid_maps, cfg_tx_pid_map *map)
{
    const std::string label = "Remap " + std::to_string(map->id + 1LL);
    param_context *row = mcf::param::make_row(pid_maps, "remap", map->id, label.c_str());
    if (!row)
        return;
    const unsigned kind = kind_of(map->service ? map->service->dest_id : -1);
    // Filled in the order in which leaves are made, so the fourth made, whichever "Pid Out" fits
    // the kind, lands in param_out_pid.
    param_context **handles[] = {&map->param_in_use, &map->param_label, &map->param_in_pid, &map->param_out_pid};
    size_t made = 0;
    for (const leaf &l : kRemapLeaves)
        if (l.kinds & kind) {
            param_context *p = mcf::param::make_leaf(row, l, kRemapCb, map);
            // Keeps a fifth leaf, if the table ever gains one, from being written past the
            // handles.
            if (made < std::size(handles))
                *handles[made++] = p;
        }
}

int mcastfwdr_add_row_out_input_(cfg_tx *tx, int service_id)
{
    // A negative id asks for a free one and skips the test for an id already taken.
    if (!tx || (service_id >= 0 && cfg_tx_input_find_by_id(tx, service_id)))
        return -1;
    cfg_tx_input *svc = nullptr;
    // An id outside the range makes no record at all and ends in the log below.
    if (service_id < 0 || mcf::limits::kServices.holds(service_id)) {
        mcf::write_lock lock;
        svc = cfg_tx_input_add(tx);
        // Replaces the id given by cfg_tx_input_add while the lock is still held, so nobody
        // waiting for it sees the temporary one.
        if (svc && service_id >= 0)
            svc->service_id = service_id;
    }
    if (!svc) {
        mcf::param::log_not_added("service", service_id, mcf::limits::kServices);
        return -1;
    }
    mcf_post_log(SQ_LOG_DEBUG, "Allocated cfg_tx_input (service_%d) under cfg_tx (id %d)", svc->service_id,
                 tx->dest_id);
    // Runs after the lock is released, with the final id already in the record, as the row's key
    // and label are made from it.
    mcastfwdr_allocate_rule_out_input(tx->param_services, svc);
    return 0;
}

int mcastfwdr_add_row_out_input(cfg_tx *tx, int id, int)
{
    if (mcastfwdr_add_row_out_input_(tx, id) != 0)
        return -1;
    // The inner function saves and announces nothing, so a caller that uses it directly has to do
    // both itself if needed.
    store_outputs_save_params();
    mcf::param::announce(tx->param_rem_output_service);
    return 0;
}

int mcastfwdr_rem_out_input_row(cfg_tx *tx, int, const char *id_text)
{
    if (!tx || !id_text)
        return PARAM_SET_FAILURE;
    const char *end = id_text + std::strlen(id_text);
    int id = -1;
    const auto [at, ec] = std::from_chars(id_text, end, id, 10);
    // from_chars takes neither blanks nor a plus sign and stops at the first other character. "12"
    // passes, while "12x" fails because at is short of the end, and "-3" fails as negative.
    if (ec != std::errc{} || at != end || at == id_text || id < 0)
        return PARAM_SET_FAILURE;
    cfg_tx_input *svc = cfg_tx_input_find_by_id(tx, id);
    // Must be asked before the record is removed; it decides further down whether the remap list
    // is written again.
    const bool had_remaps = svc && cfg_tx_input_has_pid_remaps(svc);
    // The row goes while the record still exists, as it is found by the record's address and its
    // callbacks read the record.
    if (svc)
        mcastfwdr_param_delete(mcf_pli, tx->param_services, svc, same_record, 0);
    {
        // The running output goes before the service it reads.
        mcf::write_lock lock;
        const int deleted = loaded() ? manager_outputs_delete(tx->dest_id) : 0;
        if (svc)
            cfg_tx_input_rem(tx, svc);
        // Learns from `deleted` what the deletion above answered, and runs after the service is
        // unlinked, so the managers are synchronised from the reduced record.
        if (loaded())
            manager_input_output_sync(deleted);
    }
    store_outputs_save_params();
    // With the last service gone the key is removed outright; otherwise the list is written again
    // only if the removed service had remaps in it.
    if (!cfg_tx_has_services(tx))
        store_outputs_rem_pid_map_keys(tx->dest_id);
    else if (had_remaps)
        store_outputs_save_pid_map_keys(tx->dest_id);
    mcf::param::announce(tx->param_rem_output_service);
    return PARAM_SET_SUCCESS;
}

int mcastfwdr_add_row_out_svc_pid_map(cfg_tx_input *svc, int id, const char *label, int pid)
{
    if (!svc || (id >= 0 && cfg_tx_pid_map_find_by_id(svc, id)))
        return -1;
    cfg_tx_pid_map *m = nullptr;
    {
        // Covers both linking the record and setting its id, as when a service is added.
        mcf::write_lock lock;
        m = cfg_tx_pid_map_add(svc, label, pid);
        if (m && id >= 0)
            m->id = id;
    }
    if (!m)
        return -1;
    // A new remap is not saved here; the store is written once it is in effect and apply_pid_out
    // or another caller saves it.
    mcastfwdr_allocate_rule_out_svc_pid_map(svc->param_pid_maps, m);
    return 0;
}

int mcastfwdr_rem_row_out_svc_pid_map(cfg_tx_input *svc, int id)
{
    cfg_tx_pid_map *m = svc ? cfg_tx_pid_map_find_by_id(svc, id) : nullptr;
    if (!m)
        return -1;
    // Remembered now because the record is gone by the time the store is written.
    const bool in_effect = m->in_pid != m->out_pid;
    mcastfwdr_param_delete(mcf_pli, svc->param_pid_maps, m, same_record, 0);
    {
        mcf::write_lock lock;
        cfg_tx_pid_map_rem(svc, m);
    }
    // A remap that passed its PID unchanged was not in the saved list, so the list needs no
    // rewrite.
    if (in_effect)
        store_outputs_save_pid_map_keys(svc->dest_id);
    return 0;
}

int store_outputs_save_pid_map_keys(int output_id)
{
    const cfg_tx *tx = output_id < 0 ? nullptr : mcfcfg_tx_find_by_id(output_id);
    if (!tx)
        return -1;
    // "service[remap,...]" for each service with remaps in effect, joined with ";".
    std::string text;
    // If service 0 has remaps 1 and 4 in effect and service 2 has remap 3, the text is
    // "0[1,4];2[3]" and the answer is its length, 11. A service without remaps in effect adds
    // nothing, not even empty brackets.
    for (const cfg_tx_input &s : mcf::records<cfg_tx_input>(tx->dest_services)) {
        std::string ids;
        for (const cfg_tx_pid_map &m : mcf::records<cfg_tx_pid_map>(s.list_pid_maps))
            if (m.in_pid != m.out_pid)
                ids += (ids.empty() ? "" : ",") + std::to_string(m.id);
        if (!ids.empty())
            text += (text.empty() ? "" : ";") + std::to_string(s.service_id) + "[" + ids + "]";
    }
    // No remap in effect removes the key, so no old list stays behind to be read at the next
    // start; this answers 0 and not -1.
    if (text.empty()) {
        store_outputs_rem_pid_map_keys(output_id);
        return 0;
    }
    if (kd_store_save_string(mcf_pli, mcf::param::pid_map_key(output_id).c_str(), text.c_str()) != 0)
        return -1;
    return int(text.size());
}

} // extern "C"
