// KLV source rows: the row of each source with its appliers, and adding
// and removing sources with their rows and store keys.
#include "param/mcf_param.h"
#include "base/mcf_state.h"
#include "base/mcf_utils.h"
#include "base/status_queue.h"
#include "cfg/mcf_lists.h"
#include "control/mcf_control.h"
#include "outputs/manager_output.h"
#include "param/mcf_rows.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using mcf::param::leaf;

const char *const kNoYes[] = {"No", "Yes", nullptr};
const char *const kIntf[] = {"Port 1", "Port 2", nullptr};
const char kHelpAddress[] = "IP Address must be multicast or 0.0.0.0 for unicast.  ";

cfg_rx_klv &klv_of(void *rec) { return *static_cast<cfg_rx_klv *>(rec); }
// Before loading, the appliers store their values without testing the pair, creating a socket or
// rebuilding tables.
bool loaded() { return mcf_ctrl_plane_configuration_is_loaded != 0; }

// Address and port: a unique pair re-creates the socket, a duplicate is put back.
template <class Revert> void apply_pair(cfg_rx_klv &k, bool log_applied, Revert revert)
{
    if (!loaded())
        return;
    // The test reads the record, so the caller has to store the new address or port before calling
    // apply_pair; revert then undoes exactly that one field.
    if (mcf_rx_klv_net_ip_port_pair_is_unique(&k)) {
        // The address applier asks for this line and the port applier does not.
        if (log_applied)
            mcf_post_log(SQ_LOG_INFO, "KLV source %d applied node: %s port: %d", k.id, k.node, k.port);
        _mcastfwdr_restart_klv_source(&k);
    } else {
        MCF_POST_LOG_OUTSIDE(SQ_LOG_INFO, "KLV source %d IP %s and port %d not unique, reverting", k.id, k.node,
                             k.port);
        revert();
    }
}

// "255.255.255.255" (unset) is answered with success and changes nothing;
// text that is no address, or a unicast address (a source receives on a
// group or on every local address), is refused.
int apply_node(void *rec, const char *text)
{
    cfg_rx_klv &k = klv_of(rec);
    // The text is formatted into a local buffer first, so a refused address leaves the record
    // untouched.
    char node[sizeof k.node];
    if (mcastfwdr_format_ip_addr(node, sizeof node, text) != 0)
        return -1;
    // Compares the formatted text, so another spelling of the current address that formats alike
    // does not re-create the socket.
    if (std::strcmp(node, k.node) == 0 || std::strcmp(node, MCF_ADDR_UNSET) == 0)
        return 0;
    if (std::strcmp(node, "0.0.0.0") != 0 && !mcastfwdr_ip_addr_is_multicast(node))
        return -1;
    // Lives until apply_pair returns, which matters because the revert lambda holds it by
    // reference.
    char old[sizeof k.node];
    std::memcpy(old, k.node, sizeof old);
    std::memcpy(k.node, node, sizeof k.node);
    apply_pair(k, true, [&] { std::memcpy(k.node, old, sizeof k.node); });
    return 0;
}

// A port of -1 or the current port is answered with success and does nothing. A duplicate is put
// back and also answered with 0.
int apply_port(void *rec, int32_t port)
{
    cfg_rx_klv &k = klv_of(rec);
    if (port == -1 || port == k.port)
        return 0;
    const int prev = k.port;
    k.port = port;
    apply_pair(k, false, [&] { k.port = prev; });
    return 0;
}

// Needs no uniqueness test, as the test covers address and port. A changed name goes straight to a
// new socket.
int apply_intf(void *rec, int idx, const char *)
{
    cfg_rx_klv &k = klv_of(rec);
    const char *name = idx == 0 ? "eth0" : "eth1";
    if (std::strcmp(k.intf, name) == 0)
        return 0;
    std::snprintf(k.intf, sizeof k.intf, "%s", name);
    if (loaded())
        _mcastfwdr_restart_klv_source(&k);
    return 0;
}

// Rate and PID are read by the receive thread: changed under the lock;
// once loaded the outputs using the source rebuild their tables.
template <class Set> void store_and_rebuild(cfg_rx_klv &k, Set set)
{
    // Held until the function returns, so the new value and the rebuilt tables appear to the
    // receive thread together.
    mcf::write_lock lock;
    set();
    if (loaded())
        manager_outputs_update_program_tables_for_klv_source(k.id);
}

int apply_pid(void *rec, int32_t pid)
{
    cfg_rx_klv &k = klv_of(rec);
    // The field is unsigned, so the value is converted before comparing; the leaf's range of 20 to
    // 8191 is unaffected by that.
    if (uint32_t(pid) == k.pid)
        return 0;
    store_and_rebuild(k, [&] { k.pid = uint32_t(pid); });
    return 0;
}

// Treats -1 as no change, like apply_port, and rebuilds the outputs' tables instead of the socket.
int apply_rate(void *rec, int32_t rate)
{
    cfg_rx_klv &k = klv_of(rec);
    if (rate == -1 || rate == k.rate)
        return 0;
    store_and_rebuild(k, [&] { k.rate = rate; });
    return 0;
}

template <auto Field> int read_int(void *rec) { return static_cast<int>(klv_of(rec).*Field); }
// Reverse of apply_intf: a name other than eth0 reads as Port 2.
int read_intf(void *rec) { return std::strcmp(klv_of(rec).intf, "eth0") == 0 ? 0 : 1; }

// All sources get the same leaves, so there is no selection by kind. The callbacks read the record
// through the pointer given to make_leaf.
const std::array kKlvLeaves = {
    leaf{.label = "ID", .max = 20, .number = read_int<&cfg_rx_klv::id>},
    leaf{.label = "IP Address",
         .type = PARAMTYPE_STRING,
         .rw = PARAMCTRL_RDWR,
         .help = kHelpAddress,
         .text = [](void *r) -> const char * { return klv_of(r).node; },
         .apply_text = apply_node},
    leaf{.label = "Port",
         .rw = PARAMCTRL_RDWR,
         .max = 65535,
         .number = read_int<&cfg_rx_klv::port>,
         .apply_number = apply_port},
    leaf{.label = "Interface",
         .type = PARAMTYPE_CHOICE,
         .rw = PARAMCTRL_RDWR,
         .choices = kIntf,
         .index = read_intf,
         .apply_choice = apply_intf},
    leaf{.label = "PID",
         .rw = PARAMCTRL_RDWR,
         .min = 20,
         .max = 8191,
         .number = read_int<&cfg_rx_klv::pid>,
         .apply_number = apply_pid},
    leaf{.label = "Rate",
         .rw = PARAMCTRL_RDWR,
         .max = 500000,
         .number = read_int<&cfg_rx_klv::rate>,
         .apply_number = apply_rate},
    leaf{.label = "Stream Detected",
         .type = PARAMTYPE_CHOICE,
         .choices = kNoYes,
         .auto_notify = 2.0,
         .index = [](void *r) { return klv_of(r).detected ? 1 : 0; }},
    leaf{.label = "UDP Packets Received",
         .max = 2147483647,
         .auto_notify = 1.0,
         .number = read_int<&cfg_rx_klv::pkts_rx>},
    leaf{.label = "Errors Packetizing",
         .max = 2147483647,
         .auto_notify = 1.0,
         .number = read_int<&cfg_rx_klv::errs_packetizing>},
    leaf{.label = "Overflow Errors",
         .max = 2147483647,
         .auto_notify = 1.0,
         .number = read_int<&cfg_rx_klv::errs_overflow>},
};
constexpr auto kKlvCb = mcf::param::callbacks_of<kKlvLeaves>();

// Matches by record address, not by id, and returns 0 when found.
int same_record(void *data, void *key) { return data == key ? 0 : 1; }

} // namespace

extern "C" {

// Takes the write lock itself, so the appliers call it unlocked. It passes on the result of the
// socket creation, which they do not look at.
int _mcastfwdr_restart_klv_source(cfg_rx_klv *klv)
{
    if (!klv)
        return -1;
    mcf::write_lock lock;
    return cfg_rx_klv_socket_create(klv);
}

// Id 3 gives the key "klv_source_3". The id list is saved at the end, so a source whose row could
// not be made does not trigger a save.
void mcastfwdr_allocate_rule_klv_source(param_context *tbl_klv_sources, cfg_rx_klv *klv)
{
    char key[32];
    std::snprintf(key, sizeof key, "klv_source_%d", klv->id);
    param_context *row = kd_param_alloc_row(tbl_klv_sources, key, klv->ui_label);
    if (!row)
        return;
    for (const leaf &l : kKlvLeaves)
        mcf::param::make_leaf(row, l, kKlvCb, klv);
    store_klv_sources_save_params();
}

int mcastfwdr_add_klv_source_row(int id)
{
    cfg_rx_klv *klv = nullptr;
    {
        // The receive thread walks the sources under the read lock.
        mcf::write_lock lock;
        // The lock covers just the change to the list; the row is built after it is released.
        klv = mcfcfg_add_klv_source(id);
    }
    if (!klv) {
        mcf::param::log_not_added("KLV source", id, mcf::limits::kKlvSources);
        return -1;
    }
    mcastfwdr_allocate_rule_klv_source(mcf_cfg.tbl_klv_sources, klv);
    mcf::param::announce(mcf_cfg.tbl_rem_klv_source);
    // Runs after the source has been added, so the parameters of the output inputs can take it
    // into account.
    mcfcfg_tx_input_update_klv_source_params(&mcf_cfg);
    return 0;
}

int mcastfwdr_rem_klv_source_row(cfg_rx_klv *klv)
{
    if (!klv)
        return -1;
    // Copied because the id is still needed once the source has been removed.
    const int id = klv->id;
    // The row is deleted before the record, since its leaves point to it.
    mcastfwdr_param_delete(mcf_pli, mcf_cfg.tbl_klv_sources, klv, same_record, 0);
    {
        mcf::write_lock lock;
        mcfcfg_remove_klv_source(klv); // closes its socket and route
        // Done under the same lock as the removal, so the receive thread does not meet tables that
        // still name the removed source.
        manager_outputs_update_program_tables_for_klv_source(id);
    }
    mcfcfg_tx_input_update_klv_source_params(&mcf_cfg);
    store_klv_sources_save_params();
    return 0;
}

// Saves the ids of all sources in list order. It has to follow a removal, or the removed id would
// be stored again.
int store_klv_sources_save_params(void)
{
    std::vector<int> ids;
    for (const cfg_rx_klv &k : mcf::records<cfg_rx_klv>(mcf_cfg.rules_rx_klv))
        ids.push_back(k.id);
    return mcf::param::save_id_list("mcastfwdr/klv_source_keys", ids);
}

} // extern "C"
