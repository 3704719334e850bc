// XSB bridging: LINK frames out, announcements in, the input maps and the
// carrier's virtual-address map. Announcements come from other cards, so
// every text and index in them is checked before it is used. A flow's
// frames are addressed to the sender's allocated TS address (dst), so that
// is the address mapped onto this card's bridge port; the bridge-port
// address (src) only tells the sender's bay.
#include "ingress/xsb_bridge.h"
#include "cfg/mcf_rows_listener.h"
#include "cfg/mcf_manager_hooks.h"
#include "ingress/manager_input.h"
#include "base/mcf_state.h"
#include "base/status_queue.h"
#include "cfg/mcf_lists.h"

#include <interlink.h>

#include <kerrow/carrier.h>
#include <kerrow/cuvent.h>
#include <kerrow/param.h>
#include <kerrow/store.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace mcf {
// Carries transport streams between cards over XSB and keeps the state that ties a remote flow to
// a local input. An announcement is validated, becomes a record and a manager under the write
// lock, and is entered in a map by sender bay and index; its destination address is mapped onto
// the bridge port at once, or when the start-up delay ends. A withdrawal undoes this for routable
// flows. The other way, bridged inputs are announced and their data leaves as LINK frames.
// xsb_bridge_init comes first: it obtains the local addresses and the port index both directions
// use.
xsb_sock *ingress_xsb_socket();
}

namespace {

// Input id 100 is LINK index 0, so id 154 is index 54, the last one below XSB_LINK_INDEXES.
constexpr int kBridgeBase = 100;
// Indexed by hardware bay: bay 0 is UI slot 5, bay 7 is UI slot 1. The ids of XSB inputs are built
// from the slot, so changing an entry renumbers the inputs of that bay.
constexpr unsigned kHwToUiSlot[XSB_BAYS] = {5, 6, 7, 8, 4, 3, 2, 1};

// One per sender bay. The routable flows of a bay share one address, and the count tells how many
// of them still need it; the two unroutable flows have an address each. An empty text means that
// none is recorded.
struct ts_dst_addr_t {
    uint32_t routable_refcnt;
    char routable_addr[4];
    char unroutable_addr[2][4];
};

// Loop thread (write lock for the maps).
char g_local_bridge_port_vaddr[4] = "";
char g_local_ts_dst_alloc_vaddr[4] = "";
// Negative while no bridge port is known; set_ts_flow_vmap then maps nothing.
int g_bridge_port_index = -1;
ts_dst_addr_t g_ts_dst_addr[XSB_BAYS];
// Managers by sender bay and LINK index. An entry has to be nulled under the same write lock that
// deletes its manager, or the multiplexer would follow a pointer to a removed record.
manager_input *g_rte_map[XSB_BAYS][XSB_LINK_INDEXES];
manager_input *g_unr_map[XSB_BAYS][2];
// Set even when the manager could not be made, so an id here does not prove that g_unr_map holds a
// manager. 0 means that no flow was recorded.
unsigned g_unr_id[XSB_BAYS][2];

// 1 to 3 hex digits, terminated within the 4 bytes.
bool valid_addr_text(const char (&t)[4])
{
    // The search stops at the 4 bytes of the field; strlen would run on into the next field when a
    // text has no terminator.
    const void *nul = std::memchr(t, '\0', sizeof t);
    if (!nul)
        return false;
    const size_t n = size_t(static_cast<const char *>(nul) - t);
    if (n < 1 || n > 3)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(t[i])))
            return false;
    return true;
}

// The announcing card's bay: src character 1, '0' to '7'; -1 otherwise.
int bay_of(const internal_ts_info &info)
{
    // Both texts are checked before a character is picked out. A src of "253" gives bay 5; a
    // one-digit src has its terminator at character 1 and so gives -1.
    if (!valid_addr_text(info.src) || !valid_addr_text(info.dst))
        return -1;
    const char c = info.src[1];
    return c >= '0' && c <= '7' ? c - '0' : -1;
}

// True on a KT-3300 whose function label is "asi"; both announcement handlers then ignore what
// they receive. Without a carrier node the answer is false.
bool is_asi_card()
{
    carrier_node *self = kd_carrier_get_self();
    char label[64] = {};
    return self && kd_carrier_is_compatible(self, "KT-3300") &&
           kd_carrier_get_function_label(self, label, sizeof label) >= 0 && std::strcmp(label, "asi") == 0;
}

void set_ts_flow_vmap(const char *addr, unsigned bay)
{
    carrier_node *self = kd_carrier_get_self();
    if (!self || g_bridge_port_index < 0 || !addr[0])
        return;
    // The text is hexadecimal without a prefix: "a1f" becomes 0xA1F, 2591.
    const unsigned long vaddr = std::strtoul(addr, nullptr, 16);
    mcf_post_log(
        SQ_LOG_INFO,
        "MCF: Setting VADDR %s in node VMAP on UI slot %u, HW bay %u, enables a TS flow into bridge port %u on eth2",
        addr, kHwToUiSlot[bay], bay, unsigned(g_bridge_port_index));
    kd_carrier_set_vmap_addr(self, uint16_t(vaddr), unsigned(g_bridge_port_index));
}

// Empties the text even when there is no carrier node, so a second call for the same address does
// nothing and a later mapping pass skips it.
void clear_ts_flow_vmap(char (&addr)[4])
{
    carrier_node *self = kd_carrier_get_self();
    if (self && addr[0])
        kd_carrier_clear_vmap_addr(self, uint16_t(std::strtoul(addr, nullptr, 16)));
    addr[0] = '\0';
}

// The input's row and its stored values.
void delete_input_row(const cfg_rx *rx)
{
    char key[32];
    std::snprintf(key, sizeof key, "/input_%d", rx->ingress_id);
    const size_t n = kd_param_list_count(mcf_cfg.tbl_inputs);
    if (n == size_t(-1))
        return;
    for (size_t i = 0; i < n; ++i) {
        param_context *row = kd_param_list_index(mcf_cfg.tbl_inputs, int(i));
        const char *scope = row ? kd_param_get_scope(row) : nullptr;
        if (!scope || kd_param_get_type(row) == PARAMTYPE_NONE)
            continue;
        const size_t sl = std::strlen(scope), kl = std::strlen(key);
        // Compares the end of the scope only. The slash in the key keeps input 3 from matching a
        // row that ends in "/input_13".
        if (sl < kl || std::strcmp(scope + sl - kl, key) != 0)
            continue;
        // The scope was obtained from the row, so the stored values go before the row does.
        // Returning right after the deletion also avoids walking on with a count that no longer
        // holds.
        kd_store_remove_key(mcf_pli, scope);
        kd_param_list_delete_index(mcf_cfg.tbl_inputs, unsigned(i));
        return;
    }
}

void on_internal_ts(cuvent_wrapper *w)
{
    mcf_post_log(SQ_LOG_WARN, "MCF: ON_INTERNAL_TS");
    if (!w->emit_ctx || is_asi_card())
        return;
    internal_ts_info info;
    // Copied into a local, so that the checks and the later use see the same bytes and the payload
    // needs no particular alignment.
    std::memcpy(&info, w->emit_ctx, sizeof info);
    const int bay = bay_of(info);
    if (bay < 0)
        return;
    const bool routable = info.routable != 0;
    unsigned index = info.index;
    // Only a routable flow uses the index it was sent with, so only that one is checked; it
    // becomes a subscript of g_rte_map.
    if (routable && index >= XSB_LINK_INDEXES)
        return;
    // An unroutable flow is told apart by the third character of src: "209" gives index 1, "201"
    // or a two-digit text gives index 0. mcastfwdr_ingress_get_xsb_unr_input_id applies the same
    // rule and has to stay in step.
    if (!routable)
        index = info.src[2] == '9' ? 1 : 0;
    const unsigned ui = kHwToUiSlot[bay];
    // The rate is kept as an int, so anything above 2147483647 is held at that value instead of
    // turning negative.
    const int rate = int(info.rate > 0x7FFFFFFFu ? 0x7FFFFFFFu : info.rate);
    mcf_post_log(
        SQ_LOG_INFO,
        "MCF: Internal TS notify referencing UI slot %u, HW bay %u - src=%.3s, dst=%.3s, rate=%d, index=%u, %sROUTABLE",
        ui, unsigned(bay), info.src, info.dst, rate, index, routable ? "" : "UN");

    // Held to the end of the function: the record, the manager, the map entry and the outputs
    // change as one step for the data threads.
    mcf::write_lock lock;
    manager_input *&slot = routable ? g_rte_map[bay][index] : g_unr_map[bay][index];
    // A repeated announcement of a known flow ends here. It can only change the rate and does not
    // raise the reference count, so senders may announce again at any time.
    if (slot) {
        cfg_rx *rx = mcfcfg_rx_find_by_id(slot->id);
        if (rx && rx->ingress_bps != rate) {
            mcf_post_log(
                SQ_LOG_INFO,
                "MCF: Internal TS notify referencing UI slot %u, HW bay %u - rate changed from %d -> %d, Ingress ID %d",
                ui, unsigned(bay), rx->ingress_bps, rate, rx->ingress_id);
            // The record is overwritten before the managers are told, so the old rate is passed
            // along separately.
            const int prev = rx->ingress_bps;
            rx->ingress_bps = rate;
            mcf_managers.update_input_bps_and_outputs_using_it(rx, prev);
        }
        return;
    }
    // A record left by an earlier announcement whose manager could not be
    // made is used again rather than doubled.
    const int id = routable ? 1000 + 100 * int(ui) + int(index) : 10 * int(ui) + int(index);
    cfg_rx *rx = mcfcfg_rx_find_by_id(id);
    const bool new_record = !rx;
    if (!rx && !(rx = mcfcfg_rx_add_xsb(int(ui), int(index), routable ? 1 : 0)))
        return;
    mcf_post_log(SQ_LOG_INFO, "MCF: Internal TS notify referencing UI slot %u, HW bay %u - added input, Ingress ID %d",
                 ui, unsigned(bay), rx->ingress_id);
    rx->ingress_bay = bay;
    rx->ingress_bps = rate;
    slot = mcf_managers.inputs_add(rx);
    if (!routable)
        g_unr_id[bay][index] = unsigned(rx->ingress_id);
    if (!slot) {
        mcf_post_log(SQ_LOG_ERROR, "MCF: Input %d: no input manager for the internal TS", rx->ingress_id);
        return;
    }
    if (new_record) {
        if (mcf_rows.allocate_rule_input)
            mcf_rows.allocate_rule_input(mcf_cfg.tbl_inputs, rx);
        mcf_managers.rx_register_alarms(rx);
    }
    ts_dst_addr_t &d = g_ts_dst_addr[bay];
    if (routable) {
        // Only the first routable flow of a bay records and maps the address; the others just
        // count. During the start-up delay the address is recorded alone, and
        // mcastfwdr_ingress_set_ts_flow_vmaps maps it later.
        if (d.routable_refcnt++ == 0) {
            std::memcpy(d.routable_addr, info.dst, sizeof d.routable_addr);
            if (!mcf_managers.is_in_startup_delay())
                set_ts_flow_vmap(d.routable_addr, unsigned(bay));
        }
    } else {
        const bool was_empty = !d.unroutable_addr[index][0];
        std::memcpy(d.unroutable_addr[index], info.dst, sizeof d.unroutable_addr[index]);
        if (was_empty && !mcf_managers.is_in_startup_delay())
            set_ts_flow_vmap(d.unroutable_addr[index], unsigned(bay));
    }
    // The added input counts as one change on top of what the output deletion returned, so the
    // sync gets 1 when that was 0.
    mcf_managers.input_output_sync(mcf_managers.outputs_delete_using_input(rx->ingress_id) + 1);
    if (routable)
        mcf_post_routable_input_added_deleted_event(rx->ingress_id, true);
}

void on_internal_ts_clear(cuvent_wrapper *w)
{
    mcf_post_log(SQ_LOG_WARN, "MCF: ON_INTERNAL_TS_CLEAR");
    if (!w->emit_ctx || is_asi_card())
        return;
    internal_ts_info info{};
    // This payload ends after index. The rest of info stays zero from its initialisation and is
    // not used here.
    std::memcpy(&info, w->emit_ctx, 12);
    const int bay = bay_of(info);
    if (bay < 0 || info.index >= XSB_LINK_INDEXES)
        return;
    int id = 0;
    {
        mcf::write_lock lock;
        // A reference into the map, so that nulling it below clears the entry itself.
        manager_input *&slot = g_rte_map[bay][info.index];
        if (!slot) {
            mcf_post_log(SQ_LOG_WARN, "Received internal_ts_clear but input manager not found");
            return;
        }
        cfg_rx *rx = mcfcfg_rx_find_by_id(slot->id);
        if (!rx) {
            mcf_post_log(SQ_LOG_WARN, "Received internal_ts_clear but cfg_rx not found");
            return;
        }
        // Kept outside the locked block, because the record is gone by the time the event is
        // posted.
        id = rx->ingress_id;
        mcf_post_log(SQ_LOG_INFO, "MCF: Input %d Internal TS CLEAR for slot %d index %u", id, int(kHwToUiSlot[bay]),
                     info.index);
        ts_dst_addr_t &d = g_ts_dst_addr[bay];
        // With three flows from a bay the count goes 3, 2, 1, 0, and only the last withdrawal
        // removes the mapping the others relied on.
        if (d.routable_refcnt > 0 && --d.routable_refcnt == 0) {
            clear_ts_flow_vmap(d.routable_addr);
        }
        // The order matters: the row is found by the record's id and the manager is deleted
        // through the record, so the record itself is removed last.
        delete_input_row(rx);
        const int deleted = mcf_managers.delete_input_and_outputs_using_it(rx);
        slot = nullptr;
        mcfcfg_rx_rem(rx);
        mcf_managers.input_output_sync(deleted);
    }
    mcf_post_routable_input_added_deleted_event(id, false);
}

// Leaves *index untouched when the id is outside 100 to 154.
bool bridge_index(int input_id, unsigned *index)
{
    const int i = input_id - kBridgeBase;
    if (i < 0 || i >= XSB_LINK_INDEXES)
        return false;
    *index = unsigned(i);
    return true;
}

} // namespace

namespace mcf {

void xsb_bridge_init()
{
    std::memset(g_ts_dst_addr, 0, sizeof g_ts_dst_addr);
    std::memset(g_rte_map, 0, sizeof g_rte_map);
    std::memset(g_unr_map, 0, sizeof g_unr_map);
    std::memset(g_unr_id, 0, sizeof g_unr_id);
    g_local_bridge_port_vaddr[0] = g_local_ts_dst_alloc_vaddr[0] = '\0';
    g_bridge_port_index = -1;
    if (carrier_node *self = kd_carrier_get_self()) {
        g_bridge_port_index = kd_carrier_get_port_index(self, 1, PORTID_BRIDGE);
        carrier_port_addr a{};
        if (g_bridge_port_index >= 0 && kd_carrier_get_address(self, &a, unsigned(g_bridge_port_index)) == 0)
            std::snprintf(g_local_bridge_port_vaddr, sizeof g_local_bridge_port_vaddr, "%.3s", a.vmap_addr_str);
        // Masked to 12 bits, the address prints as at most three hex digits and fits the 4 bytes
        // with its terminator. A returned 0 leaves the text empty.
        if (const uint16_t v = kd_carrier_allocate_vmap_addr(self))
            std::snprintf(g_local_ts_dst_alloc_vaddr, sizeof g_local_ts_dst_alloc_vaddr, "%x", unsigned(v & 0xFFF));
    }
    // Registered last, so that a handler finds the maps cleared and the port index already set.
    kd_cuvent_register_cb(mcf_pli, "internal_ts", on_internal_ts, nullptr, CUVFLT_IGNORE_OWN);
    kd_cuvent_register_cb(mcf_pli, "internal_ts_clear", on_internal_ts_clear, nullptr, CUVFLT_IGNORE_OWN);
}

void xsb_bridge_fini()
{
    carrier_node *self = kd_carrier_get_self();
    // The mask keeps the slot within the eight entries of kHwToUiSlot.
    const unsigned hw = self ? kd_carrier_get_HW_slot(self) & 7u : 0;
    mcf_post_log(SQ_LOG_INFO,
                 "MCF: Clearing all VADDRs in node VMAP on UI slot %u, HW bay %u, disables all TS flow into bridge "
                 "port %u on eth2",
                 kHwToUiSlot[hw], hw, unsigned(g_bridge_port_index < 0 ? 0 : g_bridge_port_index));
    for (ts_dst_addr_t &d : g_ts_dst_addr) {
        clear_ts_flow_vmap(d.routable_addr);
        clear_ts_flow_vmap(d.unroutable_addr[0]);
        clear_ts_flow_vmap(d.unroutable_addr[1]);
        d.routable_refcnt = 0;
    }
    std::memset(g_rte_map, 0, sizeof g_rte_map);
    std::memset(g_unr_map, 0, sizeof g_unr_map);
}

} // namespace mcf

extern "C" {

int mcastfwdr_ingress_send_ts_data_into_ring(const uint8_t *data, size_t len, int input_id)
{
    xsb_sock *sock = mcf::ingress_xsb_socket();
    if (!sock || xsb_fileno(sock) < 0) {
        MCF_POST_LOG_OUTSIDE(SQ_LOG_ERROR, "Ingress raw socket towards ring not set up");
        return -1;
    }
    if (len > XSB_DATA_LEN) {
        MCF_POST_LOG_OUTSIDE(SQ_LOG_ERROR, "TS data too large to send into ring: %zd", ssize_t(len));
        return -1;
    }
    unsigned index = 0;
    if (!bridge_index(input_id, &index)) {
        MCF_POST_LOG_OUTSIDE(SQ_LOG_ERROR, "MCF: Input %d cannot be bridged: LINK indexes run from 0 to %d", input_id,
                             XSB_LINK_INDEXES - 1);
        return -1;
    }
    xsb_pkt pkt{};
    // The destination is this card's own allocated address: receivers learned it from the
    // announcement and mapped it onto their bridge ports.
    xsb_set_addr(pkt.dst, g_local_ts_dst_alloc_vaddr);
    xsb_set_addr(pkt.src, g_local_bridge_port_vaddr);
    pkt.proto[0] = XSB_ETH_P_CONFIG >> 8;
    pkt.proto[1] = XSB_ETH_P_CONFIG & 0xFF;
    const size_t body = len + 5 > XSB_DATA_LEN ? XSB_DATA_LEN - 5 : len;
    std::memcpy(pkt.data, "LINK", 4);
    // One byte is enough, as the index is at most 54. For a payload of 1316 bytes the data part is
    // 4 + 1 + 1316 = 1321 bytes.
    pkt.data[4] = uint8_t(index);
    std::memcpy(pkt.data + 5, data, body);
    const int total = int(XSB_HDR_LEN + 5 + body);
    const int rc = xsb_send(sock, &pkt, total);
    if (rc < 0) {
        // Saved first, since the logging call may change errno.
        const int err = errno;
        const bool told = MCF_POST_LOG_OUTSIDE(SQ_LOG_ERROR, "Sending TS data into ring failed! rc= %ld. '%s' (%d)",
                                               long(rc), std::strerror(err), err);
        if (told && err == EAGAIN)
            mcf_post_log(SQ_LOG_WARN, "Send is using a non-blocking socket and the output buffer is full");
        return -1;
    }
    if (rc != total) {
        MCF_POST_LOG_OUTSIDE(SQ_LOG_ERROR, "Partial TS data sent into ring! Sent: %zd of %d bytes", ssize_t(rc), total);
        return -1;
    }
    return 0;
}

int mcastfwdr_ingress_notify_internal_ts(int bps, int input_id)
{
    unsigned index = 0;
    if (!bridge_index(input_id, &index)) {
        mcf_post_log(SQ_LOG_ERROR, "MCF: Input %d cannot be bridged: LINK indexes run from 0 to %d", input_id,
                     XSB_LINK_INDEXES - 1);
        return -1;
    }
    internal_ts_info info{};
    std::memcpy(info.src, g_local_bridge_port_vaddr, sizeof info.src);
    std::memcpy(info.dst, g_local_ts_dst_alloc_vaddr, sizeof info.dst);
    info.index = index;
    // Receivers then take the index as sent and file the flow in g_rte_map, the map in which a
    // withdrawal looks it up.
    info.routable = 1;
    info.rate = uint32_t(bps);
    mcf_post_log(SQ_LOG_DEBUG, "MCF: Input %u sending Internal TS event Src: %s Dst %s Rate: %u.", unsigned(input_id),
                 g_local_bridge_port_vaddr, g_local_ts_dst_alloc_vaddr, info.rate);
    kd_cuvent_emit(mcf_pli, "internal_ts", &info);
    return 0;
}

int mcastfwdr_ingress_notify_internal_ts_clear(int input_id)
{
    unsigned index = 0;
    if (!bridge_index(input_id, &index))
        return -1;
    internal_ts_info info{};
    std::memcpy(info.src, g_local_bridge_port_vaddr, sizeof info.src);
    std::memcpy(info.dst, g_local_ts_dst_alloc_vaddr, sizeof info.dst);
    info.index = index;
    mcf_post_log(SQ_LOG_DEBUG, "MCF: Input %u sending Internal TS Clear event Src: %s Dst %s.", unsigned(input_id),
                 g_local_bridge_port_vaddr, g_local_ts_dst_alloc_vaddr);
    kd_cuvent_emit(mcf_pli, "internal_ts_clear", &info);
    return 0;
}

void mcastfwdr_ingress_set_ts_flow_vmaps(void)
{
    // Bays without a recorded address cost nothing, as set_ts_flow_vmap returns on an empty text.
    for (unsigned bay = 0; bay < XSB_BAYS; ++bay) {
        ts_dst_addr_t &d = g_ts_dst_addr[bay];
        set_ts_flow_vmap(d.routable_addr, bay);
        set_ts_flow_vmap(d.unroutable_addr[0], bay);
        set_ts_flow_vmap(d.unroutable_addr[1], bay);
    }
}

void mcastfwdr_ingress_announce_xsb_flows(void) { mcastfwdr_ingress_set_ts_flow_vmaps(); }

void mcastfwdr_ingress_notify_bridged_inputs(void)
{
    for (const cfg_rx &rx : mcf::records<cfg_rx>(mcf_cfg.rules_rx))
        if (rx.ingress_type == INGRTYPE_NET && rx.ingress_is_bridged)
            mcastfwdr_ingress_notify_internal_ts(rx.ingress_bps, rx.ingress_id);
}

manager_input *mcastfwdr_ingress_get_xsb_input_map(const ingress_to_mux_item *e)
{
    // Both indexes come with the received item, so they are bounded before either map is read. The
    // pointer returned is good only while the caller holds the read lock.
    if (!e || e->baypos >= XSB_BAYS || e->input_map_idx < 0)
        return nullptr;
    // ts_pkt selects the unroutable map, which has two entries per bay against 55 in the routable
    // one.
    if (e->ts_pkt)
        return e->input_map_idx < 2 ? g_unr_map[e->baypos][e->input_map_idx] : nullptr;
    return e->input_map_idx < XSB_LINK_INDEXES ? g_rte_map[e->baypos][e->input_map_idx] : nullptr;
}

unsigned mcastfwdr_ingress_get_xsb_unr_input_id(unsigned bay, unsigned low_nibble)
{
    return bay < XSB_BAYS ? g_unr_id[bay][low_nibble == 9 ? 1 : 0] : 0;
}

const char *mcastfwdr_ingress_get_local_bridge_src_addr(void) { return g_local_bridge_port_vaddr; }

} // extern "C"
