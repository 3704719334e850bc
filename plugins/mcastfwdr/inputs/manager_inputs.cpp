// The input managers: one per input that can receive, built from its
// record and never reshaped. Net inputs of one interface and port share a
// socket where its binding takes their datagrams (each joins its group on
// it; the last one closes it): the groups share one on the wildcard
// address, a unicast input takes that one or its own on its address, and
// a group never shares a socket bound to a unicast address.
#include "ingress/asi_kt33.h"
#include "ingress/manager_input.h"
#include "inputs/routes.h"
#include "router/output_view.h"
#include "router/phindex.h"
#include "router/send.h"
#include "base/status_queue.h"
#include "inputs/virtual_input.h"
#include "base/mcf_state.h"
#include "base/mcf_utils.h"
#include "cfg/mcf_lists.h"
#include "tables/input_tables.h"
#include "tables/local_tables.h"
#include "inputs/manager_inputs.h"
#include "packet/out_queue.h"
#include "base/mmsg.h"

#include <kerrow/alarm.h>
#include <kerrow/dataset.h>
#include <kerrow/system.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

// A Net socket holds what comes in while the card stands as long as it
// rides out (mcf::kRideOutNs: its ingress thread stood too), with 100 ms
// to spare. The kernel counts each datagram with its overhead (2,304
// bytes for one of seven packets, 1,316 bytes) against twice the size it
// is given: 600 ms of the rate given holds some 690 ms of it.
constexpr int kRxBufferMin = 1250000;
constexpr int64_t kRxBufferMs = mcf::kRideOutNs / 1000000 + 100;

uint32_t g_socket_gen = 0; // loop thread
bool g_records_only = false;

template <size_t N> void copy_text(char (&dst)[N], const char *src) { std::snprintf(dst, N, "%s", src ? src : ""); }

auto managers() { return mcf::records<manager_input>(mcf::input_list()); }

bool is_net(const manager_input &m) { return m.type == INGRTYPE_NET; }

uint32_t gen_of_socket(int fd)
{
    for (const manager_input &m : managers())
        if (is_net(m) && m.socket_id == fd)
            return m.socket_gen;
    return 0;
}

void clear_alarm(manager_input *mi, uint32_t *flag, const char *name)
{
    if (!*flag)
        return;
    char label[64];
    std::snprintf(label, sizeof label, "%s: %s", mi->configured_label, name);
    kd_alarm_detected(label, ALARM_INACTIVE);
    *flag = 0;
}

// Whether datagrams to `to` reach a socket as it is bound: one on the
// wildcard address (made for a group) takes every destination, one bound
// to a unicast address only that address. A group's datagrams never reach
// a socket bound to a unicast address.
bool receives(int fd, in_addr to)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 || a.sin_family != AF_INET)
        return false;
    return a.sin_addr.s_addr == htonl(INADDR_ANY) || a.sin_addr.s_addr == to.s_addr;
}

// A Net socket's receive buffer for the rates of the inputs on it (`with`
// counted even when not in the list yet, `without` left out); forced, as
// the socket was made.
void size_rx_buffer(int fd, const manager_input *with, const manager_input *without = nullptr)
{
    int64_t bps = with ? with->configured_bps : 0;
    for (const manager_input &m : managers())
        if (is_net(m) && m.socket_id == fd && &m != with && &m != without)
            bps += std::max(0, m.configured_bps);
    const int bytes = mcf::net_rx_buffer_bytes(bps);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0 &&
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0)
        mcf_post_log(SQ_LOG_ERROR, "Set Rx socket (%d) buffer size error %s", fd, std::strerror(errno));
}

// The Net input's socket: reused or made. -1 on failure (logged, route gone).
int open_net_socket(manager_input *mi, const cfg_rx *rx)
{
    const bool any = std::strcmp(rx->ingress_node, "0.0.0.0") == 0;
    bool reused = false;
    int fd = any ? -1 : manager_inputs_reuse_socket(rx->ingress_intf, rx->ingress_port, rx->ingress_node);
    if (fd >= 0) {
        reused = true;
        mi->socket_gen = gen_of_socket(fd);
    } else {
        remote_addr ra{};
        const std::string port = std::to_string(rx->ingress_port);
        if (kd_remote_addr_init(&ra, rx->ingress_node, port.c_str()) == 0)
            fd = kd_remote_register_server_dgram_ra(&ra, nullptr, nullptr, mcf::net_rx_buffer_bytes(rx->ingress_bps));
        kd_remote_addr_fini(&ra);
        if (fd >= 0) {
            const int off = 0, on = 1;
            // Only the groups joined on this socket, not every group joined
            // on the port by any socket.
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
            // Each datagram's destination, so that the socket's inputs take
            // only what is addressed to them, and the kernel's drop count.
            setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
            setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
            mi->socket_gen = ++g_socket_gen;
        }
    }
    const char *accept = any ? kd_system_get_intf_ip_address(rx->ingress_intf) : rx->ingress_node;
    in_addr a{};
    mi->accept_addr = accept && inet_pton(AF_INET, accept, &a) == 1 ? a.s_addr : 0;
    // A new socket on a group is a member already; a shared one joins here.
    if (reused && mcastfwdr_ip_addr_is_multicast(rx->ingress_node))
        kd_remote_dgram_join_mcast(fd, rx->ingress_node);
    if (fd < 0) {
        mcf_route_rx_delete(mi);
        mcf_post_log(SQ_LOG_ERROR, "Failed to create Rx socket: %s/%d/%s (fd: %d)", rx->ingress_node, rx->ingress_port,
                     rx->ingress_intf, fd);
        return -1;
    }
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
        const int err = errno;
        if (!reused)
            mcastfwdr_kd_remote_close(fd);
        mcf_route_rx_delete(mi);
        mcf_post_log(SQ_LOG_ERROR, "Set internal xsb socket - timestampns error %s", std::strerror(err));
        return -1;
    }
    mi->socket_id = fd;
    if (reused)
        size_rx_buffer(fd, mi);
    mcf_post_log(SQ_LOG_DEBUG, "%s Rx socket (%d) for Input %d", reused ? "Reused" : "Created", fd, mi->id);
    return 0;
}

// The input's SRT session from its record.
void fill_srt(manager_input *mi, const cfg_rx *rx)
{
    srt_control_set_owner(&mi->srt, "Input", rx->ingress_id, rx->ingress_ui_label, SRT_RECEIVE, rx->ingress_intf,
                          rx->ingress_node, rx->ingress_port, rx->srt_ingress_enabled);
    mi->srt.ingress_enabled = rx->srt_ingress_enabled;
    mcf::srt_settings_from_record(mi->srt, *rx);
    if (rx->srt_ingress_enabled)
        mcf_post_log(SQ_LOG_DEBUG, "Created SRT Input %d - intf: %s node: %s port: %d", mi->id, rx->ingress_intf,
                     rx->ingress_node, rx->ingress_port);
}

bool srt_on(const manager_input &m) { return is_net(m) && m.srt_ingress_enabled; }

} // namespace

extern "C" {

uint32_t manager_input_can_recv_data(const cfg_rx *rx)
{
    if (g_records_only)
        return rx && (rx->ingress_type != INGRTYPE_NET || !cfg_rx_ip_fields_incomplete(rx));
    if (!mcf_ctrl_plane_configuration_is_loaded || !rx)
        return 0;
    if (rx->ingress_type != INGRTYPE_NET)
        return 1;
    return mcastfwdr_eth_intf_is_operational(rx->ingress_intf) && !cfg_rx_ip_fields_incomplete(rx);
}

int manager_input_ctor(manager_input *mi, const cfg_rx *rx)
{
    mi->id = rx->ingress_id;
    mi->type = rx->ingress_type;
    mi->is_bridged = rx->ingress_is_bridged;
    mi->is_routable = rx->ingress_is_routable;
    mi->srt_ingress_enabled = rx->srt_ingress_enabled;
    mi->route_id[0] = '\0';
    mi->socket_id = 0;
    mi->bay = rx->ingress_bay;
    copy_text(mi->configured_intf, rx->ingress_intf);
    copy_text(mi->configured_node, rx->ingress_node);
    copy_text(mi->configured_label, rx->ingress_ui_label);
    mi->configured_port = rx->ingress_port;
    mi->configured_bps = rx->ingress_bps;
    mi->rate_bps = rx->ingress_bps;
    fill_srt(mi, rx);
    mi->tables = static_cast<input_table_info *>(std::calloc(1, sizeof(input_table_info)));
    if (!mi->tables || input_tables_init(mi->tables, &mi->psi) != 0) {
        mcf_post_log(SQ_LOG_ERROR, "Input %d: no memory for its tables", mi->id);
        return -1;
    }
    if (mi->type == INGRTYPE_XSB) {
        mi->socket_id = rx->ingress_bay >= 0 && rx->ingress_bay <= 7 ? 10000 + rx->ingress_bay : -1;
    } else if (mi->type == INGRTYPE_NET) {
        mi->socket_id = -1;
        if (g_records_only)
            return 0;
        if (!mcastfwdr_eth_intf_is_operational(rx->ingress_intf)) {
            mcf_post_log(SQ_LOG_ERROR, "%s link is down, failed to create rx socket: %s:%d", rx->ingress_intf,
                         rx->ingress_node, rx->ingress_port);
            return -1;
        }
        mcf_route_rx_add(mi, rx);
        if (rx->srt_ingress_enabled)
            mcf_post_log(SQ_LOG_DEBUG, "SRT Rx socket for Input %d at address %s", mi->id, rx->ingress_node);
        else if (open_net_socket(mi, rx) != 0)
            return -1;
    }
    return 0;
}

int manager_input_dtor(manager_input *mi)
{
    if (!mi)
        return 0;
    if (mi->srt_ingress_enabled)
        srt_helper_cleanup(&mi->srt); // clears "SRT Fail" when raised
    if (mi->socket_id >= 0 && mi->type == INGRTYPE_NET) {
        const int others = manager_inputs_count_reuse(mi->socket_id);
        if (others > 0) {
            if (mcastfwdr_ip_addr_is_multicast(mi->configured_node))
                kd_remote_dgram_leave_mcast(mi->socket_id, mi->configured_node);
            size_rx_buffer(mi->socket_id, nullptr, mi);
            mcf_post_log(SQ_LOG_DEBUG, "Left Rx socket (%d) for Input %d. Remaining: %d", mi->socket_id, mi->id,
                         others);
        } else {
            mcastfwdr_kd_remote_close(mi->socket_id);
            mcf_post_log(SQ_LOG_DEBUG, "Closed Rx socket (%d) for Input %d", mi->socket_id, mi->id);
        }
        mi->socket_id = -1;
    } else if (mi->type == INGRTYPE_XSB) {
        mi->socket_id = -1;
    }
    if (mi->type == INGRTYPE_NET)
        mcf_route_rx_delete(mi);
    clear_alarm(mi, &mi->pcr_lost_lock_alarm_is_set, mcf::kInputAlarmPcr);
    clear_alarm(mi, &mi->cc_errors_alarm_is_set, mcf::kInputAlarmCc);
    if (mi->tables) {
        input_tables_fini(mi->tables, &mi->psi);
        std::free(mi->tables);
        mi->tables = nullptr;
    }
    return 0;
}

int manager_inputs_init(void)
{
    // The maintainer's thread may already be looking, under the read lock.
    mcf::write_lock lock;
    if (!mcf::input_list())
        mcf::set_input_list(mcf_list_ctor(sizeof(manager_input)));
    return 0;
}

void manager_inputs_fini(void)
{
    mcf_list *list = mcf::input_list();
    if (!list)
        return;
    mcf::write_lock lock;
    while (manager_input *mi = static_cast<manager_input *>(mcf_list_next(list, nullptr)))
        manager_inputs_delete(mi->id);
    mcf::set_input_list(nullptr);
    mcf_list_dtor(list);
}

manager_input *manager_inputs_add(const cfg_rx *rx)
{
    mcf_list *list = mcf::input_list();
    void *node = mcf_list_append(list);
    if (!node)
        return nullptr;
    auto *mi = new (node) manager_input{};
    if (manager_input_ctor(mi, rx) != 0) {
        mcf_list_remove(list, mi);
        manager_input_dtor(mi);
        mi->~manager_input();
        return nullptr;
    }
    if (mi->type == INGRTYPE_ASIIN)
        asi_input_set_manager(mi->id, mi); // the board's frames find it by input offset
    if (mi->type == INGRTYPE_VIRT)
        mcf::set_virtual_input_manager(mi);
    const char *type = mi->type == INGRTYPE_NET     ? "NET"
                       : mi->type == INGRTYPE_ASIIN ? "ASI IN"
                       : mi->is_routable            ? "Routable XSB"
                                                    : "Unroutable XSB";
    mcf_post_log(SQ_LOG_DEBUG, "MCF: Input %d Added as type %s (srt %s)", mi->id, type,
                 rx->srt_ingress_enabled ? "enabled" : "disabled");
    mcf::ingress_sources_changed(); // a waiting thread takes the new source in
    return mi;
}

int manager_inputs_delete(int id)
{
    manager_input *mi = nullptr;
    for (manager_input &m : managers())
        if (m.id == id) {
            mi = &m;
            break;
        }
    if (!mi)
        return 0;
    mcf_post_log(SQ_LOG_DEBUG, "MCF: Input %d Deleted", id);
    if (mi->type == INGRTYPE_ASIIN)
        asi_input_clear_manager(id);
    if (mi == virtual_input_get_manager())
        mcf::set_virtual_input_manager(nullptr);
    // The packets of it waiting in the outputs go with it.
    mcf::for_each_output([id](manager_output *mo) { mcastfwdr_output_forget_input(mo, id); });
    mcf_list_remove(mcf::input_list(), mi); // pooled: the record stays readable for its teardown
    manager_input_dtor(mi);
    mi->~manager_input();
    mcf::ingress_sources_changed();
    return 1;
}

int manager_inputs_sync(mcastfwdr_cfg *cfg)
{
    mcf_list *list = mcf::input_list();
    if (!cfg || !list)
        return 0;
    int n = 0;
    for (manager_input *mi = static_cast<manager_input *>(mcf_list_next(list, nullptr)); mi;) {
        auto *next = static_cast<manager_input *>(mcf_list_next(list, mi));
        if (!mcfcfg_rx_find_by_id(mi->id))
            n += manager_inputs_delete(mi->id);
        mi = next;
    }
    for (cfg_rx &rx : mcf::records<cfg_rx>(cfg->rules_rx)) {
        if (rx.ingress_type == INGRTYPE_VIRT || manager_inputs_find_by_id(rx.ingress_id) ||
            !manager_input_can_recv_data(&rx))
            continue;
        manager_inputs_add(&rx);
        ++n; // also when the construction failed
    }
    return n;
}

int manager_inputs_reuse_socket(const char *intf, int port, const char *node)
{
    in_addr want{};
    if (!node || inet_pton(AF_INET, node, &want) != 1)
        return -1;
    for (const manager_input &m : managers())
        if (is_net(m) && m.socket_id >= 0 && m.configured_port == port && std::strcmp(m.configured_intf, intf) == 0 &&
            std::strcmp(m.configured_node, "0.0.0.0") != 0 && receives(m.socket_id, want))
            return m.socket_id;
    return -1;
}

int manager_inputs_count_reuse(int sock)
{
    int n = 0;
    for (const manager_input &m : managers())
        n += is_net(m) && m.socket_id >= 0 && m.socket_id == sock;
    return n;
}

int manager_inputs_member_has_unique_route(const manager_input *mi)
{
    for (const manager_input &m : managers())
        if (&m != mi && is_net(m) && std::strcmp(m.route_id, mi->route_id) == 0)
            return 0;
    return 1;
}

int manager_inputs_route_exists_in_set(const char *route_id)
{
    for (const manager_input &m : managers())
        if (is_net(m) && route_id && std::strcmp(m.route_id, route_id) == 0)
            return 1;
    return 0;
}

} // extern "C"

bool manager_input_get_status(int id, manager_input_status *out)
{
    const manager_input *mi = manager_inputs_find_by_id(id);
    if (!mi)
        return false;
    *out = manager_input_status{};
    out->type = mi->type;
    out->streaming = mi->streaming.load(std::memory_order_relaxed);
    out->ts_packets_rx = mi->ts_packets_rx.load(std::memory_order_relaxed);
    out->measured_bps = mi->rate.measured_bps();
    out->is_rtp = mi->is_rtp.load(std::memory_order_relaxed);
    out->dvb_per_ip = mi->rx.dvb_per_ip();
    char pids[mcf::input_rx::kTextSize];
    mi->rx.pids_text(pids, sizeof pids);
    out->pids = pids;
    out->rx_kernel_drops = mi->rx_kernel_drops.load(std::memory_order_relaxed);
    out->rx_misaddressed = mi->rx_misaddressed.load(std::memory_order_relaxed);
    return true;
}

void manager_input_count_packets(manager_input *mi, unsigned packets)
{
    mi->ts_packets_rx.fetch_add(packets, std::memory_order_relaxed);
    mi->streaming.store(packets > 0, std::memory_order_relaxed);
}

bool manager_input_set_bps(int id, int bps, int *rate_before)
{
    manager_input *mi = manager_inputs_find_by_id(id);
    if (!mi)
        return false;
    mi->configured_bps = bps;
    const int before = manager_input_take_rate(mi, true);
    if (rate_before)
        *rate_before = before;
    if (is_net(*mi) && mi->socket_id > 0)
        size_rx_buffer(mi->socket_id, mi);
    return mi->streaming.load(std::memory_order_relaxed);
}

void manager_input_clear_program_status(int id)
{
    if (manager_input *mi = manager_inputs_find_by_id(id))
        input_tables_clear_program_status(mi->tables);
}

namespace mcf {

void manager_inputs_records_only(bool on) { g_records_only = on; }

int net_rx_buffer_bytes(int64_t bps)
{
    const int64_t bytes = std::max<int64_t>(bps, 0) * kRxBufferMs / 1000 / 8;
    // The kernel keeps twice what it is given, in an int.
    return int(std::clamp<int64_t>(bytes, kRxBufferMin, INT32_MAX / 2));
}

bool manager_input_get_srt_stats(int id, srt_stats_t *out)
{
    manager_input *mi = manager_inputs_find_by_id(id);
    if (!mi || !srt_on(*mi))
        return false;
    srt_helper_read_stats(&mi->srt, out);
    return true;
}

} // namespace mcf
