// Carriers and chassis roles: this card's slot, the registry of the cards
// found by discovery, lookups, plug-in factories and binding, MII messages.
#include "carrier_internal.h"

#include "../frame_internal.h"

#include <kerrow/alarm.h>
#include <kerrow/cuvent.h>
#include <kerrow/log.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <net/if.h>
#include <poll.h>

extern "C" {
// The two tables must stay inverse to each other: hardware slot 0 is slot 5 on the user's side,
// and entry 5 below leads back to 0. User slots count from 1, so entry 0 below is a filler that
// would pass for slot 5; check the range before indexing.
const int hw_to_ui_slot[8] = {5, 6, 7, 8, 4, 3, 2, 1};
const int ui_to_hw_slot[9] = {0, 7, 6, 5, 4, 0, 1, 2, 3};
}

namespace kd::carrier {

namespace {
// The one state behind all functions here. kd_carrier_init resets it for a new start, and
// kd_carrier_fini gives up its sockets and nodes.
state g_state;

// Indexed by hardware slot and bound to hw_to_ui_slot: entry 4 is "CR-04" because that table maps
// 4 to 4. Change both together.
constexpr const char *kSlotName[8] = {"CR-05", "CR-06", "CR-07", "CR-08", "CR-04", "CR-03", "CR-02", "CR-01"};

// Logs as well as answers, so callers put it first in their condition and the refusal is reported
// even when the node is null too.
bool refuse_native()
{
    if (!g_state.native)
        return false;
    KD_LOG(KD_LOG_ERR, "[%s] Not supported in native mode\n", me());
    return true;
}

// Cuts a text that is too long, terminates it in any case, and turns null into an empty text.
void copy_text(char *dst, size_t size, const char *src) { std::snprintf(dst, size, "%s", src ? src : ""); }

void on_mii(void *)
{
    state &s = g_state;
    xsb_pkt pkt{};
    // Without a socket n is -1 and takes the same way out as a failed receive. A frame with a
    // header but no payload is turned away too, so a handler gets at least one byte.
    const int n = s.mii ? xsb_recv(s.mii.get(), &pkt, sizeof pkt) : -1;
    if (n < XSB_HDR_LEN + 1) {
        KD_LOG_OUTSIDE(&s.brakes, KD_LOG_ERR, "[%s] xsb_recv() for MII - no data received\n", me());
        return;
    }
    // The sender's hardware slot is the high nibble of its last address byte, as set_identity
    // builds it: 0x31 comes from slot 3. A value no node has ends in the log line below.
    const unsigned hw = pkt.src[5] >> 4;
    carrier_node *node = node_at_hw(hw);
    if (!node) {
        KD_LOG_OUTSIDE(&s.brakes, KD_LOG_ERR, "[%s] No card found for MII message %2x\n", me(), pkt.src[5]);
        return;
    }
    if (node->unused) {
        KD_LOG_OUTSIDE(&s.brakes, KD_LOG_ERR, "[%s] MII message for unused node %s slot %u\n", me(), node->name,
                       node->slot);
        return;
    }
    if (!node->ops.on_msg_in) {
        KD_LOG_OUTSIDE(&s.brakes, KD_LOG_WARNING, "[%s] Carrier %s slot %d: no on_msg_in\n", me(), node->name,
                       int(node->slot));
        return;
    }
    // The handler gets the payload without its header, and the address recorded for the node, not
    // the one in the frame.
    node->ops.on_msg_in(node, node->xsb_mii_addr, pkt.data, size_t(n - XSB_HDR_LEN));
}

void release_node(carrier_node *n)
{
    if (n->ops.release_manager) {
        KD_LOG(KD_LOG_INFO, "[%s] Release for carrier name %s slot %d\n", me(), n->name, int(n->slot));
        n->ops.release_manager(n);
        // Cleared after the call so that a second release, say by kd_carrier_release_all after the
        // plug-in's factory was unregistered, just logs and does not run the manager's function
        // again.
        n->ops.release_manager = nullptr;
    } else {
        KD_LOG(KD_LOG_INFO, "[%s] Carrier name %s slot %d has no release manager\n", me(), n->name, int(n->slot));
    }
}

void on_firmware_select(cuvent_wrapper *) noexcept { flag_program_on_boot(); }
} // namespace

// A pointer, not a direct call, so another function can be put in place of std::exit.
void (*exit_process)(int) = std::exit;

state &st() { return g_state; }
const char *me() { return kd_frame_plugin_get_name(nullptr); }
bool is_master() { return g_state.slot == DEFAULT_MASTER_SLOT; }

unsigned read_hw_slot()
{
    const char *text = std::getenv("HW_SLOT");
    if (!text) {
        KD_LOG(KD_LOG_WARNING, "[%s] Missing HW_SLOT environment variable. Assuming slot %d.\n", me(),
               DEFAULT_MASTER_SLOT);
        return DEFAULT_MASTER_SLOT;
    }
    // Decimal, or hexadecimal after "0x"; a leading zero is not octal
    // ("08" is slot 8 and then out of range, not a conversion error).
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    char *end = nullptr;
    // strtoul reports an overflow through errno but does not clear it on success, so an older
    // error would otherwise spoil a good value.
    errno = 0;
    const unsigned long v = std::strtoul(hex ? text + 2 : text, &end, hex ? 16 : 10);
    // The whole text must be digits: "" and "5x" fall back to the default, "0x5" gives 5. Signs
    // are ruled out by hand because strtoul accepts them.
    const bool digits = end != (hex ? text + 2 : text) && *end == '\0' && errno == 0 && text[0] != '-' &&
                        text[0] != '+' && !(hex && (text[2] == '-' || text[2] == '+'));
    if (!digits || v > 7) {
        KD_LOG(KD_LOG_WARNING, "[%s] Invalid HW_SLOT '%s'. Assuming slot %d.\n", me(), text, DEFAULT_MASTER_SLOT);
        return DEFAULT_MASTER_SLOT;
    }
    return unsigned(v);
}

// Slot and bridge byte must change together, since frames sent from here carry the byte as their
// source. Slot 3 gives 0x31: the slot in the high nibble, 1 in the low one.
void set_identity(unsigned slot)
{
    g_state.slot = slot & 7;
    g_state.bridge_byte = uint8_t(g_state.slot << 4 | 1);
}

// Finds unused nodes as well, so callers that need a working card check `unused` themselves. The
// node stays the registry's; don't keep the pointer past kd_carrier_fini.
carrier_node *node_at_hw(unsigned hw_slot)
{
    for (auto &r : g_state.carriers)
        if (r->node.slot == hw_slot)
            return &r->node;
    return nullptr;
}

// Places a 12-bit address in the last two bytes: 0xE31 becomes 0x0E, 0x31. Bits above the twelfth
// are dropped.
void xsb_mac(uint8_t mac[6], unsigned addr)
{
    const uint8_t m[6] = {0x00, 0x90, 0x1F, 0x00, uint8_t((addr >> 8) & 0xF), uint8_t(addr & 0xFF)};
    std::memcpy(mac, m, 6);
}

// A missing socket sets errno, so callers can print a meaningful reason. A frame sent in part
// counts as failed.
bool send_frame(xsb_sock *s, xsb_pkt &pkt, int len)
{
    if (!s) {
        errno = ENOTCONN;
        return false;
    }
    return xsb_send(s, &pkt, len) == len;
}

// The monotonic clock keeps deadlines right when the time of day is set. 2 s and 345678901 ns give
// 2345.
int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Answers 1 when poll reports the descriptor, 0 at the deadline, -1 on an error. The time left is
// worked out anew on each round, so a signal does not lengthen the wait. A deadline already past
// gives 0 without a look at the descriptor. As poll also reports hang-ups and errors, 1 does not
// promise data: the read that follows must cope with failure.
int wait_readable(int fd, int64_t deadline_ms)
{
    for (;;) {
        const int64_t left = deadline_ms - now_ms();
        if (left <= 0)
            return 0;
        pollfd p{fd, POLLIN, 0};
        const int rc = poll(&p, 1, int(left));
        if (rc > 0)
            return 1;
        if (rc < 0 && errno != EINTR)
            return -1;
    }
}

// Registering a label again keeps the state noted here, because emplace leaves an existing entry
// alone; the alarm service treats a repeat the same way.
void alarm_register(const char *label, const char *description)
{
    kd_alarm_register(label, description);
    g_state.alarms.emplace(label, false);
}
// Tells the alarm service and then notes the state here. It uses the service's direct entry, so it
// belongs on the loop thread; other threads have to go through the service's queue.
void alarm_set(const char *label, bool active)
{
    kd_alarm_detected(label, active ? ALARM_ACTIVE : ALARM_INACTIVE);
    g_state.alarms[label] = active;
}

} // namespace kd::carrier

using namespace kd::carrier;

// Starts from an empty state, then settles who this card is before anything that depends on it:
// is_master() reads the slot set_identity stores, and that choice decides how discovery runs.
// Native mode and a missing interconnect both end early, with an empty registry but a service that
// counts as up.
extern "C" KD_API void kd_carrier_init(void)
{
    state &s = st();
    s.carriers.clear();
    s.factories.clear();
    s.lanes.clear();
    s.alarms.clear();
    s.brakes = {};
    s.next_lane = 0;
    s.bound = false;
    s.native = kd_frame_is_running_native();
    set_identity(read_hw_slot());
    KD_LOG(KD_LOG_INFO, "[%s] HW identifies this slot as %u\n", me(), s.slot);
    // Set ahead of the early returns so that kd_carrier_fini cleans up after those starts as well.
    s.up = true;
    if (s.native)
        return;
    kd_cuvent_register_cb(nullptr, "version firmware select", on_firmware_select, nullptr, CUVFLT_NONE);
    // A machine without the interconnect (a developer's, a test's) has no
    // chassis to wait for.
    if (if_nametoindex(kXsbIf) == 0) {
        KD_LOG(KD_LOG_WARNING, "[%s] No %s interface: no carriers discovered\n", me(), kXsbIf);
        return;
    }
    // The master discovers at once and then watches the others by ping. Any other card first waits
    // for the master and discovers afterwards.
    if (is_master()) {
        ifp_step();
        discover();
        s.cmd.reset(xsb_open(kXsbIf, XSB_ETH_P_CMD));
        start_ping_watcher();
    } else {
        s.cmd.reset(xsb_open(kXsbIf, XSB_ETH_P_CMD));
        wait_for_master();
        discover();
    }
}

extern "C" KD_API void kd_carrier_fini(void)
{
    state &s = st();
    // Makes a second call, or one without an init before it, do nothing.
    if (!s.up)
        return;
    // The watchers go before the sockets, so the loop is not left watching a closed descriptor.
    kd_frame_stop_watcher("MII_WATCHER", nullptr);
    kd_frame_stop_watcher("PING_WATCHER", nullptr);
    // The "version firmware select" listener goes with the event bus, which
    // stops after this service (a second registration is a refused duplicate).
    s.mii.reset();
    s.cmd.reset();
    clear_targets();
    // Lanes point at nodes, so they are dropped before the carriers that hold those nodes. No
    // manager is released here: kd_carrier_release_all has to run earlier, while the nodes still
    // exist.
    s.lanes.clear();
    s.factories.clear();
    s.carriers.clear();
    s.up = false;
}

extern "C" KD_API bool kd_carrier_frame_is_master(void) { return is_master(); }

// Needs a finished discovery: the card's own node comes from the registry like the others, so
// without the interconnect the answer is null, with an error logged.
extern "C" KD_API carrier_node *kd_carrier_get_self(void)
{
    if (refuse_native())
        return nullptr;
    carrier_node *n = node_at_hw(st().slot);
    if (!n)
        KD_LOG(KD_LOG_ERR, "[%s] Unable to identify my carrier node. Slot %d\n", me(), int(st().slot));
    return n;
}

// Takes the user's slot number: 5 looks up hardware slot 0. A number out of range is logged, while
// an empty slot quietly gives null.
extern "C" KD_API carrier_node *kd_carrier_get_node(unsigned ui_slot)
{
    if (ui_slot < 1 || ui_slot > 8) {
        KD_LOG(KD_LOG_ERR, "[%s] Invalid input slot number: %u\n", me(), ui_slot);
        return nullptr;
    }
    return node_at_hw(unsigned(ui_to_hw_slot[ui_slot]));
}

// 0 means "no slot", which is free for this because the user's numbers start at 1.
extern "C" KD_API unsigned kd_carrier_get_slot(const carrier_node *node)
{
    if (st().native || !node || node->slot > 7)
        return 0;
    return unsigned(hw_to_ui_slot[node->slot]);
}

// Null stands for this card here, whereas kd_carrier_get_slot answers 0 for it.
extern "C" KD_API unsigned kd_carrier_get_HW_slot(const carrier_node *node) { return node ? node->slot : st().slot; }

extern "C" KD_API const char *kd_carrier_get_slot_name(const carrier_node *node)
{
    return node && node->slot < 8 ? kSlotName[node->slot] : nullptr;
}

extern "C" KD_API const char *kd_carrier_get_name(const carrier_node *node)
{
    if (refuse_native() || !node)
        return nullptr;
    return node->name;
}

// Hardware slots 0 to 3, the user's slots 5 to 8; null counts as not in the lower row.
extern "C" KD_API int kd_carrier_is_lower_row(const carrier_node *node) { return node && node->slot < 4; }

// Either the full name or the base name may match, exactly and with case.
extern "C" KD_API bool kd_carrier_is_compatible(const carrier_node *node, const char *type_name)
{
    return node && type_name &&
           (std::strcmp(node->name, type_name) == 0 || std::strcmp(node->base_name, type_name) == 0);
}

extern "C" KD_API uint32_t kd_carrier_get_function(const carrier_node *node)
{
    return node ? node->target_function : 0;
}

// All or nothing: a label of 7 characters needs a size of 8, and with less the buffer stays
// untouched.
extern "C" KD_API int kd_carrier_get_function_label(const carrier_node *node, char *buf, size_t size)
{
    if (!node || !buf)
        return -1;
    const size_t need = std::strlen(node->function_label) + 1;
    if (need > size)
        return -1;
    std::memcpy(buf, node->function_label, need);
    return 0;
}

// Gives the node's own table, not a copy, so functions stored through it are the ones this service
// calls for messages, completed binds and release.
extern "C" KD_API carrier_ops *kd_carrier_get_carrier_ops(carrier_node *node)
{
    if (refuse_native() || !node)
        return nullptr;
    return &node->ops;
}

extern "C" KD_API void *kd_carrier_get_carrier_context(carrier_node *node)
{
    if (refuse_native() || !node)
        return nullptr;
    return node->plugin_ctx;
}

extern "C" KD_API int kd_carrier_set_carrier_context(carrier_node *node, void *ctx)
{
    if (refuse_native() || !node)
        return -1;
    node->plugin_ctx = ctx;
    return 0;
}

// `position` counts from 1 among the ports of the wanted type: with types A, B, A, position 2 of A
// is the third port, and its `index` is the answer. `seen` grows just on a matching type, because
// && stops before it otherwise.
extern "C" KD_API int kd_carrier_get_port_index(const carrier_node *node, unsigned position, carrier_portid type)
{
    if (!node || position == 0)
        return -1;
    unsigned seen = 0;
    for (unsigned i = 0; i < node->port_count; ++i)
        if (node->ports[i].type == type && ++seen == position)
            return node->ports[i].index;
    KD_LOG(KD_LOG_INFO, "[%s] Port type %u position %u not found on node %s slot %u\n", me(), type, position,
           node->name, node->slot);
    return -1;
}

namespace {
// Compares the port's own index, which need not be its place in the array. A null node ends the
// loop at once, so callers can leave that check to this function.
const carrier_port *find_port(const carrier_node *node, unsigned index)
{
    for (unsigned i = 0; node && i < node->port_count; ++i)
        if (node->ports[i].index == index)
            return &node->ports[i];
    return nullptr;
}
} // namespace

extern "C" KD_API int kd_carrier_get_port_data(const carrier_node *node, uint16_t *data, unsigned port_index)
{
    const carrier_port *p = find_port(node, port_index);
    if (!p || !data) {
        KD_LOG(KD_LOG_WARNING, "[%s] Port index %u not found on node %s slot %u\n", me(), port_index,
               node ? node->name : "", node ? node->slot : 0);
        return -1;
    }
    *data = p->data;
    KD_LOG(KD_LOG_INFO, "[%s] Returning port data for port index %u on node %s slot %u: %04x\n", me(), port_index,
           node->name, node->slot, p->data);
    return 0;
}

extern "C" KD_API int kd_carrier_get_address(const carrier_node *node, carrier_port_addr *addr, unsigned port_index)
{
    if (!addr)
        return -1;
    *addr = carrier_port_addr{};
    // The defaults go in before the lookup, so after a failure the caller holds 0xFFF and a
    // generic hardware address instead of leftovers.
    addr->vmap_addr = 0xFFF;
    xsb_mac(addr->mac_field, 0xE00);
    const carrier_port *p = find_port(node, port_index);
    if (!p || node->slot > 7) {
        KD_LOG(KD_LOG_WARNING, "[%s] Port index %u not found on node %s slot %u\n", me(), port_index,
               node ? node->name : "", node ? node->slot : 0);
        return -1;
    }
    // Slot in the high nibble, port in the low one, so a port index has to stay below 16. Slot 3,
    // port 2 gives 0x32, hence 0xE32, the text "e32" and 0x32 as the last hardware address byte.
    const unsigned lo = node->slot << 4 | p->index;
    addr->vmap_addr = uint16_t(0xE00 | lo);
    std::snprintf(addr->vmap_addr_str, sizeof addr->vmap_addr_str, "e%1x%1x", node->slot & 7u, p->index & 0xFu);
    addr->mac_field[5] = uint8_t(lo);
    // Bridge ports alone get an IP address. Its last byte is the user's slot number, so hardware
    // slot 3 ends in 8; for other ports the field stays zero.
    if (p->type == PORTID_BRIDGE) {
        const uint8_t ip[4] = {169, 254, 1, uint8_t(hw_to_ui_slot[node->slot])};
        std::memcpy(addr->ip_field, ip, 4);
    }
    return 0;
}

// Succeeds just for a transmitting card with at least one channel counted; otherwise both outputs
// are left as they were.
extern "C" KD_API int kd_carrier_get_transmitter_offset(const carrier_node *node, unsigned *offset, unsigned *count)
{
    if (!node || !offset || !count || node->dcm.count == 0 || !node->dcm.is_tx)
        return -1;
    *offset = node->dcm.tx_offset;
    *count = node->dcm.count;
    return 0;
}

// Matches the transmitter by node pointer and index, and the first lane found wins. Both outputs
// may be null and are written on a match alone; a dense lane counts as 2 receiver indexes, any
// other as 1.
extern "C" KD_API carrier_node *kd_carrier_get_wired_receiver(const carrier_node *tx, unsigned tx_index,
                                                              unsigned *rx_index, unsigned *count)
{
    if (refuse_native())
        return nullptr;
    for (const blvds_connection &c : st().lanes) {
        if (c.node_tx != tx || c.dcm_tx_index != tx_index)
            continue;
        if (rx_index)
            *rx_index = c.dcm_rx_index;
        if (count)
            *count = c.dcm_rx_index_is_dense ? 2 : 1;
        KD_LOG(KD_LOG_INFO, "[%s] %s: Tx: %s slot %u idx %u Rx: %s slot %u idx %u count %u\n", me(), __func__, tx->name,
               tx->slot, tx_index, c.node_rx->name, c.node_rx->slot, c.dcm_rx_index, c.dcm_rx_index_is_dense ? 2u : 1u);
        return c.node_rx;
    }
    KD_LOG(KD_LOG_INFO, "[%s] %s: No receiver found\n", me(), __func__);
    return nullptr;
}

extern "C" KD_API int kd_carrier_register_factory(const char *type_name, plugin_load_info *owner,
                                                  kd_carrier_bind_manager bind_fn)
{
    if (refuse_native() || !type_name)
        return -1;
    cmfactory_node f{};
    copy_text(f.node_name, sizeof f.node_name, type_name);
    copy_text(f.plugin_name, sizeof f.plugin_name, kd_frame_plugin_get_name(owner));
    f.bind_fn = bind_fn;
    // A duplicate is the same plug-in with the same type; one plug-in may serve several types, and
    // several plug-ins one type. Names are compared as stored, after copy_text may have cut them.
    for (const cmfactory_node &e : st().factories) {
        if (!std::strcmp(e.node_name, f.node_name) && !std::strcmp(e.plugin_name, f.plugin_name)) {
            KD_LOG(KD_LOG_ERR, "[%s] Registry item already exists for plugin %s carrier %s\n", me(), f.plugin_name,
                   f.node_name);
            return -1;
        }
    }
    KD_LOG(KD_LOG_INFO, "[%s] Plugin %s registered to bind to %s carriers\n", me(), f.plugin_name, f.node_name);
    st().factories.push_back(f);
    return 0;
}

// Calls into managers through the nodes, so it has to run while the plug-in's code is still
// loaded. Afterwards the factories are gone, but the nodes stay registered.
extern "C" KD_API void kd_carrier_unregister_factory_by_owner(plugin_load_info *owner)
{
    const char *name = kd_frame_plugin_get_name(owner);
    KD_LOG(KD_LOG_INFO, "[%s] %s\n", me(), name);
    auto &fs = st().factories;
    for (auto it = fs.begin(); it != fs.end();) {
        if (std::strcmp(it->plugin_name, name) != 0) {
            ++it;
            continue;
        }
        // Managers are released before the factory is erased, because the loop still reads the
        // type name from it.
        for (auto &r : st().carriers)
            if (kd_carrier_is_compatible(&r->node, it->node_name))
                release_node(&r->node);
        KD_LOG(KD_LOG_INFO, "[%s] Deleting factory node: %s %s.\n", me(), it->node_name, it->plugin_name);
        it = fs.erase(it);
    }
}

extern "C" KD_API void kd_carrier_bind_carriers(void)
{
    state &s = st();
    if (s.native)
        return;
    // Opened on the first bind and kept, so a later bind does not add a second socket or watcher.
    // Until then kd_carrier_send_mii_msg has nothing to send on and fails.
    if (!s.mii && if_nametoindex(kXsbIf) != 0) {
        s.mii.reset(xsb_open(kXsbIf, XSB_ETH_P_MII));
        if (xsb_fileno(s.mii.get()) >= 0)
            kd_frame_start_custom_watcher("MII_WATCHER", xsb_fileno(s.mii.get()), on_mii, nullptr, nullptr);
    }
    for (unsigned ui = 1; ui <= 8; ++ui) {
        carrier_node *n = node_at_hw(unsigned(ui_to_hw_slot[ui]));
        if (!n || n->unused)
            continue;
        KD_LOG(KD_LOG_INFO, "[%s] Find manager plugin for %s\n", me(), n->name);
        const cmfactory_node *found = nullptr;
        // Two passes rank the matches: a factory for the full name beats one for the base name
        // even if it registered later. Within a pass the `!found` test keeps the earliest.
        for (const cmfactory_node &f : s.factories)
            if (!found && !std::strcmp(f.node_name, n->name))
                found = &f;
        for (const cmfactory_node &f : s.factories)
            if (!found && !std::strcmp(f.node_name, n->base_name))
                found = &f;
        if (!found) {
            KD_LOG(KD_LOG_INFO, "[%s] No manager plugin found for %s\n", me(), n->name);
            continue;
        }
        KD_LOG(KD_LOG_INFO, "[%s] Binding card %s in slot %d to plugin %s\n", me(), n->name, int(n->slot),
               found->plugin_name);
        // A factory without a bind function still claims the card, which then stays without a
        // manager.
        if (found->bind_fn)
            found->bind_fn(n);
    }
}

extern "C" void kd_carrier_bind_at_run(void)
{
    if (st().bound)
        return;
    // Set before the binding, so a call that comes back here from a bind function returns at once.
    // kd_carrier_init clears it for the next start.
    st().bound = true;
    kd_carrier_bind_carriers();
    kd_carrier_all_binds_complete();
}

// Runs after the binding loop is through, so a manager called here can rely on the other cards
// having had their bind functions called.
extern "C" KD_API void kd_carrier_all_binds_complete(void)
{
    for (auto &r : st().carriers) {
        carrier_node *n = &r->node;
        if (n->unused)
            continue;
        if (n->ops.all_binds_complete) {
            KD_LOG(KD_LOG_INFO, "[%s] All binds complete for carrier name %s slot %d\n", me(), n->name, int(n->slot));
            n->ops.all_binds_complete(n);
        } else {
            KD_LOG(KD_LOG_INFO, "[%s] Carrier name %s slot %d has no all-binds-complete function\n", me(), n->name,
                   int(n->slot));
        }
    }
}

extern "C" KD_API void kd_carrier_release_all(void)
{
    for (auto &r : st().carriers)
        if (!r->node.unused)
            release_node(&r->node);
}

extern "C" KD_API int kd_carrier_send_mii_msg(carrier_node *node, const uint8_t *msg, size_t len)
{
    // A null message is fine as long as its length is 0; the frame then consists of the header
    // alone.
    if (refuse_native() || !node || (!msg && len))
        return -1;
    if (len > XSB_DATA_LEN) {
        KD_LOG(KD_LOG_ERR, "[%s] Message length too large: %zd\n", me(), ssize_t(len));
        return -1;
    }
    xsb_pkt pkt{};
    if (xsb_set_addr(pkt.dst, node->xsb_mii_addr) != 0) {
        KD_LOG(KD_LOG_ERR, "[%s] Carrier %s slot %u has no MII port\n", me(), node->name, node->slot);
        return -1;
    }
    // The receiving card finds the sender's slot in this source address, as on_mii does here.
    xsb_mac(pkt.src, 0xE00 | st().bridge_byte);
    // The protocol number goes out high byte first, as Ethernet has it, whatever the processor's
    // byte order.
    pkt.proto[0] = XSB_ETH_P_MII >> 8;
    pkt.proto[1] = XSB_ETH_P_MII & 0xFF;
    if (len)
        std::memcpy(pkt.data, msg, len);
    if (!send_frame(st().mii.get(), pkt, int(len) + XSB_HDR_LEN)) {
        KD_LOG(KD_LOG_ERR, "[%s] Error sending (%s)\n", me(), std::strerror(errno));
        return -1;
    }
    return 0;
}

// Sends the request and does not wait: 0 means the frame went out, not that the card answered.
// Null asks this card's own slot.
extern "C" KD_API int kd_carrier_request_info(carrier_node *node)
{
    const unsigned hw = node ? node->slot : st().slot;
    xsb_pkt pkt{};
    // The hardware slot sits in the low byte here, not in the high nibble as in source addresses:
    // slot 3 is asked at 0xF03.
    xsb_mac(pkt.dst, 0xF00 | (hw & 0xFF));
    xsb_mac(pkt.src, 0xE00 | st().bridge_byte);
    pkt.proto[0] = XSB_ETH_P_CMD >> 8;
    pkt.proto[1] = XSB_ETH_P_CMD & 0xFF;
    std::memcpy(pkt.data, "INRQ", 4);
    // 18 bytes are two addresses of 6, the protocol's 2 and the 4 letters of the request. Without
    // a command socket, as on a machine lacking the interconnect, this fails with ENOTCONN.
    if (!send_frame(st().cmd.get(), pkt, 18)) {
        KD_LOG(KD_LOG_ERR, "[%s] Error sending INRQ (%s)\n", me(), std::strerror(errno));
        return -1;
    }
    return 0;
}
