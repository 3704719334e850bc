// Input rows: the row of each input with its appliers, program rows, and
// adding and removing Net inputs with their rows and store keys.
#include "param/mcf_param.h"
#include "param/mcf_srt_leaves.h"

#include "base/status_queue.h"
#include "base/mcf_state.h"
#include "control/mcf_control.h"
#include "ingress/xsb_bridge.h"
#include "param/mcf_rows.h"
#include "base/mcf_utils.h"
#include "outputs/manager_output.h"

#include <kerrow/store.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using mcf::param::kind_bit;
using mcf::param::leaf;

// The Type leaf hands ingress_type back unchanged as the index into this list, so the order of the
// names has to follow the numeric order of the INGRTYPE_ values. The null pointer ends the list,
// as it does in the lists below.
const char *const kTypes[] = {"Net", "Internal", "Virtual", "ASI", nullptr};
const char *const kNoYes[] = {"No", "Yes", nullptr};
const char *const kOffOn[] = {"Off", "On", nullptr};
const char *const kIntf[] = {"Port 1", "Port 2", nullptr};
const char *const kPgmStatus[] = {"Inactive", "Active", nullptr};
// Indexed by ca_status, after the program leaf has replaced a value outside the enumeration by 0.
// A new status needs its name at the matching position.
const char *const kCaStatus[] = {"Clear", "BISS1", "BISS2 M1", "BISS2 CA", "Encrypted Other", nullptr};

// One bit for an input type. Leaves combine these with | in .kinds, and
// mcastfwdr_allocate_rule_input tests them against the bit of the row's own type.
constexpr unsigned kNet = kind_bit(INGRTYPE_NET);
constexpr unsigned kAsi = kind_bit(INGRTYPE_ASIIN);
constexpr unsigned kXsb = kind_bit(INGRTYPE_XSB);
constexpr unsigned kVirt = kind_bit(INGRTYPE_VIRT);

cfg_rx &rx_of(void *rec) { return *static_cast<cfg_rx *>(rec); }
// Until the configuration is loaded the appliers just store what they are given: no uniqueness
// test, no restart and no message to external systems.
bool loaded() { return mcf_ctrl_plane_configuration_is_loaded != 0; }

const char kHelpAddress[] =
    "IP Address must be multicast or 0.0.0.0 for UDP and RTP.  IP Address must be unicast for SRT modes Caller and "
    "Rendezvous.  IP Address must be 0.0.0.0 for SRT mode Listener.";
// ---- actions on the running engine ----

void restart(cfg_rx &rx) { _mcastfwdr_restart_input_mgr(&rx); }
// Passed to the shared SRT leaves as a template argument, so their appliers follow the same rule
// as the ones here: store at any time, restart only after loading.
void restart_if_loaded(cfg_rx &rx)
{
    if (loaded())
        restart(rx);
}
using srt_leaves = mcf::param::srt::leaves<cfg_rx, restart_if_loaded>;

// Keeps the address, its socket address and the SRT fields, to put back.
struct node_state {
    // The size is taken from the field itself, so the copy keeps fitting if the field changes. The
    // operand of sizeof is not evaluated, so no cfg_rx is built.
    char node[sizeof cfg_rx{}.ingress_node];
    int srt_enabled;
    srt_connect mode;
    // Must be constructed before a setter is called, since setting the address can move the SRT
    // fields and setting an SRT field can move the address.
    explicit node_state(const cfg_rx &rx) : srt_enabled(rx.srt_ingress_enabled), mode(rx.srt_connect)
    {
        std::memcpy(node, rx.ingress_node, sizeof node);
    }
    // Undoes the three fields as one group, so that a refused change cannot leave an old address
    // beside a new SRT mode.
    void put_back(cfg_rx &rx) const
    {
        // The address goes first because its setter may itself move the SRT switch and mode.
        // Writing those two directly afterwards makes the saved values the ones that stay.
        cfg_rx_set_node(&rx, node);
        rx.srt_ingress_enabled = srt_enabled;
        rx.srt_connect = mode;
    }
};

// Announces the SRT switch and mode when an address change moved them.
void announce_srt_moves(cfg_rx &rx, const node_state &before)
{
    // The handle is stored while the row is built. Without it there is no leaf from which the SRT
    // siblings could be looked up.
    if (!rx.ip_addr_changed)
        return;
    // Found by key beside the address leaf, so the keys given here have to match those under which
    // the SRT leaves are made.
    if (rx.srt_ingress_enabled != before.srt_enabled)
        mcf::param::announce(mcf::param::sibling(rx.ip_addr_changed, "srt_enabled"));
    if (rx.srt_connect != before.mode)
        mcf::param::announce(mcf::param::sibling(rx.ip_addr_changed, "srt_connect"));
}

// Sets first and tests afterwards. A negative setter result refuses the edit, zero ends it without
// a restart, and a positive one goes on to the uniqueness test. An address that turns out to be a
// duplicate is put back and still answered with 0, so the caller cannot tell from the result that
// the old value stayed.
int apply_node(void *rec, const char *text)
{
    cfg_rx &rx = rx_of(rec);
    // Taken before the setter runs; afterwards the old address and SRT fields could not be
    // recovered.
    const node_state before(rx);
    const int rc = cfg_rx_set_node(&rx, text);
    if (rc < 0)
        return -1;
    if (!loaded() || rc == 0)
        return 0;
    // Once loaded, the unset address is answered with success but the earlier address returns.
    // Before loading, the return above leaves it stored.
    if (std::strcmp(rx.ingress_node, MCF_ADDR_UNSET) == 0) {
        before.put_back(rx);
        return 0;
    }
    // The test is given nothing but the record, so the new address has to be in it already. That
    // is why a duplicate is reverted rather than checked beforehand.
    if (mcf_rx_net_ip_port_pair_is_unique(&rx)) {
        mcf_post_log(SQ_LOG_INFO, "Input %d applied node: %s port: %d", rx.ingress_id, rx.ingress_node,
                     rx.ingress_port);
        announce_srt_moves(rx, before);
        restart(rx);
    } else {
        MCF_POST_LOG_OUTSIDE(SQ_LOG_INFO, "Input %d IP %s and port %d not unique, reverting", rx.ingress_id,
                             rx.ingress_node, rx.ingress_port);
        before.put_back(rx);
    }
    return 0;
}

// Follows the same course as apply_node: store, test the pair, then restart or revert. A port of
// -1 is answered with success and changes nothing.
int apply_port(void *rec, int32_t port)
{
    cfg_rx &rx = rx_of(rec);
    if (port == -1)
        return 0;
    // Kept for the revert, as the setter overwrites the field.
    const int prev = rx.ingress_port;
    const int rc = cfg_rx_set_port(&rx, port);
    if (rc < 0)
        return -1;
    if (rc == 0 || !loaded())
        return 0;
    MCF_POST_LOG_OUTSIDE(SQ_LOG_INFO, "Input %d IP %s and port %d testing for conflict", rx.ingress_id, rx.ingress_node,
                         port);
    if (mcf_rx_net_ip_port_pair_is_unique(&rx)) {
        restart(rx);
    } else {
        MCF_POST_LOG_OUTSIDE(SQ_LOG_INFO, "Input %d IP %s and port %d not unique, reverting", rx.ingress_id,
                             rx.ingress_node, port);
        // With an earlier port of 5000, a duplicate 6000 is undone through the setter. With an
        // earlier port of -1, the field is written directly and the setter is bypassed.
        if (prev >= 0)
            cfg_rx_set_port(&rx, prev);
        else
            rx.ingress_port = prev;
    }
    return 0;
}

// Index 0 selects eth0 and another index eth1, matching the order of kIntf. An unchanged name
// returns early, which spares the stream a needless restart.
int apply_intf(void *rec, int idx, const char *)
{
    cfg_rx &rx = rx_of(rec);
    const char *name = idx == 0 ? "eth0" : "eth1";
    if (std::strcmp(rx.ingress_intf, name) == 0)
        return 0;
    std::snprintf(rx.ingress_intf, sizeof rx.ingress_intf, "%s", name);
    if (loaded())
        restart(rx);
    return 0;
}

// Unlike the address and port, a new rate does not restart the input: the record and the outputs
// that use it are updated in place.
int apply_bps(void *rec, int32_t bps)
{
    cfg_rx &rx = rx_of(rec);
    if (rx.ingress_bps == bps)
        return 0;
    // The update below needs the old rate too. For a change from 4000000 to 6000000 the record
    // already holds 6000000 when the call is made, and 4000000 survives only here.
    const int prev = rx.ingress_bps;
    if (!loaded()) {
        rx.ingress_bps = bps;
        return 0;
    }
    // Sent before the write lock is taken, so the lock does not cover the message to the external
    // systems.
    if (rx.ingress_is_bridged && mcf_ctrl_plane_external_systems_connected)
        mcastfwdr_ingress_notify_internal_ts(bps, rx.ingress_id);
    // The multiplexer reads the rate when an output's record of its rates
    // is made again: the record changes together with the outputs' share.
    mcf::write_lock lock;
    rx.ingress_bps = bps;
    mcastfwdr_update_input_bps_and_outputs_using_it(&rx, prev);
    return 0;
}

// Switching on needs a free place under the bridge limit and connected external systems. If either
// condition fails, the flag is cleared again and the result is still 0, so the switch simply reads
// Off afterwards.
int apply_bridge(void *rec, int idx, const char *)
{
    cfg_rx &rx = rx_of(rec);
    const int on = idx != 0;
    if (rx.ingress_is_bridged == on)
        return 0;
    // Set before the checks below, so the limit test sees the record with its bridge already on.
    // Each refusal on the way to On has to clear it again.
    rx.ingress_is_bridged = on;
    if (!loaded())
        return 0;
    if (on) {
        if (mcf_rx_net_bridge_is_at_limit_in_rx(&rx) || !mcf_ctrl_plane_external_systems_connected) {
            rx.ingress_is_bridged = 0;
            return 0;
        }
        mcastfwdr_ingress_notify_internal_ts(rx.ingress_bps, rx.ingress_id);
    } else {
        // Switching off while disconnected keeps the flag at 0 but sends no clear message and does
        // not restart the input.
        if (!mcf_ctrl_plane_external_systems_connected)
            return 0;
        mcastfwdr_ingress_notify_internal_ts_clear(rx.ingress_id);
    }
    restart(rx);
    return 0;
}

// SRT switch and mode: a change restarts the input once loaded, whether or
// not it moved the address; a moved address is announced.
template <class Set> int apply_srt_move(cfg_rx &rx, bool changed, Set set)
{
    if (!changed)
        return 0;
    // Taken before set() runs. The callers pass their setter as a lambda so that it cannot run
    // earlier than this copy.
    const node_state before(rx);
    const int rc = set();
    // A setter that fails may already have changed part of the group, so all three fields are
    // restored before the edit is refused.
    if (rc < 0) {
        before.put_back(rx);
        return -1;
    }
    if (!loaded())
        return 0;
    // A positive result means the setter moved the address as well, so its leaf has to show the
    // new value; zero means the address stayed.
    if (rc > 0)
        mcf::param::announce(rx.ip_addr_changed);
    restart(rx);
    return 0;
}

int apply_srt_enable(void *rec, int idx, const char *)
{
    cfg_rx &rx = rx_of(rec);
    const int on = idx != 0;
    // The comparison uses the normalised 0 or 1, so choosing the current setting again causes no
    // restart.
    return apply_srt_move(rx, rx.srt_ingress_enabled != on, [&] { return cfg_rx_set_srt_enable(&rx, on); });
}

int apply_srt_connect(void *rec, int idx, const char *)
{
    cfg_rx &rx = rx_of(rec);
    // The choice index is used as the enumeration value itself, so the choices of the SRT mode
    // leaf must keep the order of srt_connect.
    const auto mode = static_cast<srt_connect>(idx);
    return apply_srt_move(rx, rx.srt_connect != mode, [&] { return cfg_rx_set_srt_connect(&rx, mode); });
}

// Taking the member pointer as a template argument yields a separate plain function for a field,
// which a constexpr leaf can hold as its callback.
template <auto Field> int read_int(void *rec) { return static_cast<int>(rx_of(rec).*Field); }
// Returns a pointer into the record, not a copy, so the text is valid only as long as the record
// lives and may change under the reader.
template <auto Field> const char *read_text(void *rec) { return rx_of(rec).*Field; }
// Reverse of apply_intf: a name other than eth0, even an empty one, reads as Port 2.
int read_intf(void *rec) { return std::strcmp(rx_of(rec).ingress_intf, "eth0") == 0 ? 0 : 1; }
// Folds a nonzero flag to 1, since the value indexes lists of two names.
int read_flag(int v) { return v ? 1 : 0; }

// One row for every input type; a leaf is made for the kinds it names.
constexpr auto kInputLeaves = mcf::param::join(
    std::array{
        leaf{.label = "ID", .min = -1000000, .max = 1000000, .number = read_int<&cfg_rx::ingress_id>},
        leaf{.label = "Type", .type = PARAMTYPE_CHOICE, .choices = kTypes, .index = read_int<&cfg_rx::ingress_type>},
        leaf{.label = "Routable",
             .type = PARAMTYPE_CHOICE,
             .choices = kNoYes,
             .index = [](void *r) { return read_flag(rx_of(r).ingress_is_routable); }},
        leaf{.label = "SRT Enabled",
             .type = PARAMTYPE_CHOICE,
             .rw = PARAMCTRL_RDWR,
             .kinds = kNet,
             .choices = kOffOn,
             .index = [](void *r) { return read_flag(rx_of(r).srt_ingress_enabled); },
             .apply_choice = apply_srt_enable},
        leaf{.label = "IP Address",
             .type = PARAMTYPE_STRING,
             .rw = PARAMCTRL_RDWR,
             .kinds = kNet,
             .help = kHelpAddress,
             .text = read_text<&cfg_rx::ingress_node>,
             .apply_text = apply_node},
        leaf{.label = "Port",
             .rw = PARAMCTRL_RDWR,
             .kinds = kNet,
             .min = 0,
             .max = 65535,
             .number = read_int<&cfg_rx::ingress_port>,
             .apply_number = apply_port},
        leaf{.label = "Interface",
             .type = PARAMTYPE_CHOICE,
             .rw = PARAMCTRL_RDWR,
             .kinds = kNet,
             .choices = kIntf,
             .index = read_intf,
             .apply_choice = apply_intf},
        leaf{.label = "Trans Mux Rate",
             .rw = PARAMCTRL_RDWR,
             .kinds = kNet | kAsi,
             .min = 1000000,
             .max = 210000000,
             .number = read_int<&cfg_rx::ingress_bps>,
             .apply_number = apply_bps},
        leaf{.label = "Bridge",
             .type = PARAMTYPE_CHOICE,
             .rw = PARAMCTRL_RDWR,
             .kinds = kNet | kAsi,
             .choices = kOffOn,
             .index = [](void *r) { return read_flag(rx_of(r).ingress_is_bridged); },
             .apply_choice = apply_bridge},
    },
    // SRT options and statistics (Net)
    mcf::param::one(srt_leaves::connect(kNet, apply_srt_connect)), srt_leaves::tuning(kNet),
    mcf::param::one(srt_leaves::passphrase(kNet, mcf::param::srt::help_passphrase)),
    mcf::param::one(srt_leaves::key_len(kNet)), mcf::param::one(srt_leaves::log_level(kNet)),
    mcf::param::one(srt_leaves::encrypt(kNet)),
    srt_leaves::status<&cfg_rx::srt_mbps_recv_rate>(kNet, "SRT Receive Rate",
                                                    "SRT receiving rate in Mbps. Updates periodically."),
    srt_leaves::counters(kNet), srt_leaves::buffers(kNet),
    std::array{
        leaf{.label = "Bay Position", .kinds = kXsb, .max = 7, .number = read_int<&cfg_rx::ingress_bay>},
        leaf{.label = "Trans Mux Rate",
             .kinds = kXsb,
             .min = 1000000,
             .max = 210000000,
             .auto_notify = 1.0,
             .number = read_int<&cfg_rx::ingress_bps>},
        leaf{.label = "Trans Mux Rate",
             .kinds = kVirt,
             .min = 1000000,
             .max = 210000000,
             .number = read_int<&cfg_rx::ingress_bps>},
        leaf{.label = "Trans Mux Rate Detected",
             .min = 1000000,
             .max = 210000000,
             .auto_notify = 1.0,
             .number = read_int<&cfg_rx::ingress_bps_detected>},
        // What the input's PCRs give: its outputs count it where it
        // departs from the configured rate.
        leaf{.label = "Trans Mux Rate Measured",
             .min = 0,
             .max = 2147483647,
             .auto_notify = 1.0,
             .number = read_int<&cfg_rx::ingress_bps_measured>},
        leaf{.label = "Components",
             .type = PARAMTYPE_STRING,
             .auto_notify = 1.0,
             .text = read_text<&cfg_rx::ingress_pids>},
        leaf{.label = "DVB per IP",
             .kinds = kNet,
             .min = 1,
             .max = 7,
             .auto_notify = 1.0,
             .number = read_int<&cfg_rx::ingress_dvb_per_ip>},
        leaf{.label = "Stream Detected",
             .type = PARAMTYPE_CHOICE,
             .choices = kNoYes,
             .auto_notify = 1.0,
             .index = [](void *r) { return read_flag(rx_of(r).ingress_stream_detected); }},
        leaf{.label = "RTP Detected",
             .type = PARAMTYPE_CHOICE,
             .kinds = kNet,
             .choices = kNoYes,
             .auto_notify = 1.0,
             .index = [](void *r) { return read_flag(rx_of(r).ingress_is_rtp); }},
        // A count up to the largest the tree's numbers hold (a maximum of
        // -1, below its minimum, was warned of at every row built).
        leaf{.label = "TS Packets Received",
             .kinds = kNet | kAsi,
             .min = 0,
             .max = 2147483647,
             .auto_notify = 1.0,
             .number = read_int<&cfg_rx::ingress_ts_packets_rx>},
    });

// Program rows.
in_pgm_status &pgm_of(void *rec) { return *static_cast<in_pgm_status *>(rec); }
// Unlike the input leaves these carry no kinds, and the row builder makes them all without a
// filter. None has an applier; the callbacks read the in_pgm_status entry whenever they are
// called.
const std::array kProgramLeaves = {
    leaf{.label = "Program Number", .max = 65535, .number = [](void *r) { return int(pgm_of(r).pgm_num); }},
    leaf{.label = "Program Name",
         .type = PARAMTYPE_STRING,
         .text = [](void *r) -> const char * { return pgm_of(r).pgm_name; }},
    leaf{.label = "Program Status",
         .type = PARAMTYPE_CHOICE,
         .choices = kPgmStatus,
         .index = [](void *r) { return pgm_of(r).status ? 1 : 0; }},
    leaf{.label = "Program CA Status",
         .type = PARAMTYPE_CHOICE,
         .choices = kCaStatus,
         .auto_notify = 2.0,
         .index =
             [](void *r) {
                 // A status outside the enumeration, such as -1, is shown as entry 0, "Clear". The
                 // list has five names, so CASTATUS_END may not grow past 5 without a new name.
                 const int ca = pgm_of(r).ca_status;
                 return ca >= 0 && ca < CASTATUS_END ? ca : 0;
             }},
};

// Built at compile time from the table. A leaf has to be passed to make_leaf together with the
// callbacks of its own table.
constexpr auto kInputCb = mcf::param::callbacks_of<kInputLeaves>();
constexpr auto kProgramCb = mcf::param::callbacks_of<kProgramLeaves>();

// Returns 0 for a match, in the manner of strcmp. It compares the address of the record, so two
// records with equal contents stay distinct.
int same_record(void *data, void *key) { return data == key ? 0 : 1; }

} // namespace

extern "C" {

// Restarts by deleting the running input with its outputs and letting the sync bring the engine
// back in line with the configuration. It takes the write lock itself; the appliers above call it
// without holding one.
int _mcastfwdr_restart_input_mgr(cfg_rx *rx)
{
    if (!rx)
        return -1;
    mcf::write_lock lock;
    // The result is used twice: programs are marked inactive only if something was deleted, and
    // the sync is told about it. All three steps stay under one lock so that no reader sees the
    // state in between.
    const int deleted = mcastfwdr_delete_input_and_outputs_using_it(rx);
    if (deleted)
        mcfcfg_rx_set_all_program_status_inactive(rx);
    manager_input_output_sync(deleted);
    return 0;
}

// Needs a record that is already in the configuration, because the Net part at the end saves the
// id list from there. If the row cannot be made, nothing is saved either.
void mcastfwdr_allocate_rule_input(param_context *tbl_inputs, cfg_rx *rx)
{
    param_context *row = mcf::param::make_row(tbl_inputs, "input", rx->ingress_id, rx->ingress_ui_label);
    if (!row)
        return;
    const unsigned kind = kind_bit(rx->ingress_type);
    for (const leaf &l : kInputLeaves) {
        // The table holds three leaves labelled "Trans Mux Rate" with kinds that do not overlap. A
        // Net input passes the Net and ASI one and skips the other two, so a row gets no more than
        // one of them.
        if (!(l.kinds & kind))
            continue;
        param_context *p = mcf::param::make_leaf(row, l, kInputCb, rx);
        // The address leaf is recognised by its applier, not by its label. Its handle is what
        // announce_srt_moves and apply_srt_move later announce through.
        if (l.apply_text == apply_node)
            rx->ip_addr_changed = p;
    }
    rx->param_services = kd_param_alloc_table(row, "services", "Services", nullptr);
    if (rx->ingress_type != INGRTYPE_NET)
        return;
    store_inputs_net_save_params();
    srt_leaves::restore_passphrase(*rx, SQ_LOG_INFO, "input");
}

// The key counts from 0 and the label from 1: index 0 gives key "0" and label "1".
void mcastfwdr_allocate_rule_input_program(param_context *table, in_pgm_status *entry, int index)
{
    char key[16], label[16];
    std::snprintf(key, sizeof key, "%d", index);
    std::snprintf(label, sizeof label, "%d", index + 1);
    param_context *row = kd_param_alloc_row(table, key, label);
    // Stored before the null test, so after a failure the entry holds null and not the handle of
    // an earlier row.
    entry->param_pgm_status_entry = row;
    if (!row)
        return;
    for (const leaf &l : kProgramLeaves)
        mcf::param::make_leaf(row, l, kProgramCb, entry);
}

// The record comes first, since the row, the alarms and the event all use it. If no record can be
// added, the failure is logged and -1 returned before anything else has changed.
int mcastfwdr_add_input_net_row(int id)
{
    cfg_rx *rx = mcfcfg_rx_add_net(id);
    if (!rx) {
        mcf::param::log_not_added("Net input", id, mcf::limits::kNetInputs);
        return -1;
    }
    // Also saves the list of Net ids, so no separate save follows here.
    mcastfwdr_allocate_rule_input(mcf_cfg.tbl_inputs, rx);
    mcf_rx_register_alarms(rx);
    mcf::param::announce(mcf_cfg.tbl_rem_input);
    mcf_post_routable_input_added_deleted_event(rx->ingress_id, true);
    return 0;
}

int mcastfwdr_rem_input_row(cfg_rx *rx)
{
    if (!rx)
        return -1;
    // These three values are copied now because the steps after mcfcfg_rx_rem still need them and
    // must not read the record then.
    const int id = rx->ingress_id;
    const bool net = rx->ingress_type == INGRTYPE_NET;
    const bool bridged = rx->ingress_is_bridged != 0;
    // The row goes first: its leaves were made with a pointer to this record and must not outlive
    // it.
    mcastfwdr_param_delete(mcf_pli, mcf_cfg.tbl_inputs, rx, same_record, 0);
    {
        // The block ends the lock before the messages, the store and the event. Within it the
        // engine stops using the input before the record is removed.
        mcf::write_lock lock;
        const int deleted = mcastfwdr_delete_input_and_outputs_using_it(rx);
        mcfcfg_rx_rem(rx);
        manager_input_output_sync(deleted);
    }
    if (net) {
        if (bridged && mcf_ctrl_plane_external_systems_connected)
            mcastfwdr_ingress_notify_internal_ts_clear(id);
        // Saved after the removal, so the list is built from the records that remain.
        store_inputs_net_save_params();
    }
    mcf_post_routable_input_added_deleted_event(id, false);
    return 0;
}

// Rebuilds the whole list from the records on each call. Net 3, ASI 4 and Net 7 give the ids 3 and
// 7; inputs of other types are not stored here.
int store_inputs_net_save_params(void)
{
    std::vector<int> ids;
    for (const cfg_rx &r : mcf::records<cfg_rx>(mcf_cfg.rules_rx))
        if (r.ingress_type == INGRTYPE_NET)
            ids.push_back(r.ingress_id);
    return mcf::param::save_id_list("mcastfwdr/input_net_keys", ids);
}

} // extern "C"
