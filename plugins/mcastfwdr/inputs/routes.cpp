// Host routes through route netlink. The pair is checked exactly (a dotted
// quad, eth0 to eth9 or lo) before anything reaches the kernel. Off the
// card a route is changed only inside a network namespace of its own (a
// test's), never in the machine's.
#include "inputs/routes.h"
#include "router/output_record.h"
#include "ingress/manager_input.h"
#include "base/mcf_state.h"
#include "base/mcf_utils.h"
#include "base/status_queue.h"
#include "cfg/mcf_lists.h"
#include "inputs/manager_inputs.h"

#include <kerrow/command.h>

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Strict parse of four decimal parts with one to three digits each, none above 255, and nothing
// after the last. `out` is written only on success. A leading zero does not mean octal here: "010"
// is read as 10.
bool dotted_quad(const char *s, in_addr *out)
{
    unsigned v[4];
    for (int i = 0; i < 4; ++i) {
        int digits = 0;
        v[i] = 0;
        // Up to four digits are taken, so an overlong part such as "1234" ends with digits at 4
        // and is refused below; the bound also keeps v[i] at 9999 or less, so it cannot overflow.
        while (*s >= '0' && *s <= '9' && digits < 4) {
            v[i] = v[i] * 10 + unsigned(*s++ - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || v[i] > 255)
            return false;
        // A dot must follow each of the first three parts. A string that ends early, such as
        // "239.1.2", fails here on its terminator before anything behind it is read.
        if (i < 3 && *s++ != '.')
            return false;
    }
    if (*s)
        return false;
    out->s_addr = htonl(v[0] << 24 | v[1] << 16 | v[2] << 8 | v[3]);
    return true;
}

bool route_interface(const char *intf)
{
    // The tests run left to right, so a short name stops at its terminator. "eth" fails on
    // intf[3], and "eth10" on intf[4].
    return std::strcmp(intf, "lo") == 0 ||
           (std::strncmp(intf, "eth", 3) == 0 && intf[3] >= '0' && intf[3] <= '9' && intf[4] == '\0');
}

// Off the card, only a named network namespace (as "ip netns" makes for a
// test) may change; the machine's own namespace never.
bool may_change_routes()
{
    if (!kd::off_card())
        return true;
    // A network namespace belongs to a thread, so the calling thread's own entry is looked at, not
    // the process's. If it cannot be read, the answer is no.
    struct stat self {};
    if (::stat("/proc/thread-self/ns/net", &self) != 0)
        return false;
    bool named = false;
    if (DIR *d = ::opendir("/run/netns")) {
        while (dirent *e = ::readdir(d)) {
            struct stat ns {};
            const std::string path = std::string("/run/netns/") + e->d_name;
            // Two paths name the same namespace when both inode and device match; an inode number
            // alone is unique only within one device. Once a match is found, the remaining entries
            // are no longer examined.
            named = named || (e->d_name[0] != '.' && ::stat(path.c_str(), &ns) == 0 && ns.st_ino == self.st_ino &&
                              ns.st_dev == self.st_dev);
        }
        ::closedir(d);
    }
    return named;
}

// 0, or the kernel's errno.
int netlink_route(in_addr dst, unsigned ifindex, bool is_add)
{
    mnl_socket *nl = mnl_socket_open(NETLINK_ROUTE);
    if (!nl)
        return errno;
    int err = 0;
    if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
        // errno is saved before the close, which may overwrite it.
        err = errno;
        mnl_socket_close(nl);
        return err;
    }
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = is_add ? RTM_NEWROUTE : RTM_DELROUTE;
    // NLM_F_ACK makes the kernel answer a success too; without it the receive below would wait for
    // a reply that never comes. NLM_F_EXCL makes adding a route that is already there fail with
    // EEXIST instead of replacing it.
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (is_add ? NLM_F_CREATE | NLM_F_EXCL : 0);
    nlh->nlmsg_seq = unsigned(std::time(nullptr));
    auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = AF_INET;
    rtm->rtm_dst_len = 32;
    rtm->rtm_table = RT_TABLE_MAIN;
    rtm->rtm_protocol = RTPROT_BOOT;
    // Link scope marks the destination as directly reachable, without a gateway. On deletion
    // RT_SCOPE_NOWHERE matches a route of whatever scope.
    rtm->rtm_scope = is_add ? RT_SCOPE_LINK : RT_SCOPE_NOWHERE;
    rtm->rtm_type = RTN_UNICAST;
    mnl_attr_put_u32(nlh, RTA_DST, dst.s_addr);
    mnl_attr_put_u32(nlh, RTA_OIF, ifindex);
    // Kept apart because the reply is received into the same buffer and overwrites the request
    // header.
    const unsigned seq = nlh->nlmsg_seq;
    const unsigned portid = mnl_socket_get_portid(nl);
    if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) {
        err = errno;
    } else {
        const ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof buf);
        // mnl_cb_run checks the reply against seq and portid and turns a kernel refusal into -1
        // with errno set. EIO stands in if errno is 0, so a failure is never returned as success.
        if (n < 0 || mnl_cb_run(buf, size_t(n), seq, portid, nullptr, nullptr) < 0)
            err = errno ? errno : EIO;
    }
    mnl_socket_close(nl);
    return err;
}

// "address interface" back into its two parts.
bool split_route_id(const char *route_id, char *addr, size_t addr_size, const char **intf)
{
    const char *blank = std::strchr(route_id, ' ');
    // The address must leave room for its terminator: with a 128 byte buffer, at most 127
    // characters. `intf` is not copied but points into route_id.
    if (!blank || size_t(blank - route_id) >= addr_size)
        return false;
    std::memcpy(addr, route_id, size_t(blank - route_id));
    addr[blank - route_id] = '\0';
    *intf = blank + 1;
    return true;
}

mcf_routes_listener g_listener{}; // loop thread

bool output_has_unique_route(const manager_output *mo)
{
    // Without a listener member the output side never objects: the route counts as unique here,
    // and as absent in output_route_exists.
    return !g_listener.output_has_unique_route || g_listener.output_has_unique_route(mo);
}
bool output_route_exists(const char *route_id)
{
    return g_listener.output_route_exists && g_listener.output_route_exists(route_id);
}

// A route may be shared by inputs, outputs and KLV sources, so each kind of owner is asked.
// route_id must be filled in before the call, since the comparison is made on it.
bool rx_route_unique(const manager_input *mi)
{
    return manager_inputs_member_has_unique_route(mi) && !output_route_exists(mi->route_id) &&
           !mcfcfg_route_exists_in_klv_sources(&mcf_cfg, mi->route_id);
}

// An output's primary route: unique among the output managers and used by
// no Net input manager and no KLV source.
bool tx_route_unique(const manager_output *mo)
{
    return output_has_unique_route(mo) && !manager_inputs_route_exists_in_set(mo->route_id) &&
           !mcfcfg_route_exists_in_klv_sources(&mcf_cfg, mo->route_id);
}

bool tx_redundant_route_unique(const manager_output *mo)
{
    return output_has_unique_route(mo) && !manager_inputs_route_exists_in_set(mo->redundant_route_id) &&
           !mcfcfg_route_exists_in_klv_sources(&mcf_cfg, mo->redundant_route_id);
}

bool klv_route_unique(const cfg_rx_klv *klv)
{
    return mcfcfg_rx_klv_member_has_unique_route(&mcf_cfg, klv) && !manager_inputs_route_exists_in_set(klv->route_id) &&
           !output_route_exists(klv->route_id);
}

// Removes an owner's route when it is the last user; the id is emptied either way.
template <size_t N> void route_delete(char (&route_id)[N], bool unique)
{
    // An empty id means that the owner holds no route, so deleting twice does nothing the second
    // time.
    if (!route_id[0])
        return;
    if (unique) {
        char addr[128];
        const char *intf = nullptr;
        if (split_route_id(route_id, addr, sizeof addr, &intf))
            mcf_route_apply_rule(addr, intf, false);
    } else {
        mcf_post_log(SQ_LOG_DEBUG, "Route not deleted <%s> - used by another socket", route_id);
    }
    route_id[0] = '\0';
}

} // namespace

extern "C" {

// The structure is copied, so the caller's need not outlive the call, though the functions it
// points to must.
void mcf_routes_set_listener(const mcf_routes_listener *l) { g_listener = l ? *l : mcf_routes_listener{}; }

bool mcf_route_may_change(void) { return may_change_routes(); }

int mcf_route_apply_rule(const char *addr, const char *intf, bool is_add)
{
    // This text is never executed; it only serves the error message. Null arguments are replaced,
    // as %s must not be given one.
    char cmd[256];
    std::snprintf(cmd, sizeof cmd, "%s -net %s netmask 255.255.255.255 dev %s", is_add ? "route add" : "route del",
                  addr ? addr : "", intf ? intf : "");
    in_addr dst{};
    if (!addr || !intf || !dotted_quad(addr, &dst) || !route_interface(intf)) {
        mcf_post_log(SQ_LOG_ERROR, "Command format invalid: '%s'", cmd);
        return -1;
    }
    int err = 0;
    const unsigned ifindex = if_nametoindex(intf);
    // err only chooses the log line below. A process that may not change routes gets EPERM without
    // a netlink socket being opened.
    if (!may_change_routes())
        err = EPERM;
    else if (ifindex == 0)
        err = ENODEV;
    else
        err = netlink_route(dst, ifindex, is_add);
    if (err == 0)
        mcf_post_log(SQ_LOG_DEBUG, "%s route (%s %s)", is_add ? "Added" : "Deleted", addr, intf);
    else
        mcf_post_log(SQ_LOG_WARN, "Unable to %s route: <%s %s> (probably already applied)", is_add ? "add" : "delete",
                     addr, intf);
    return 0;
}

void mcf_route_rx_add(manager_input *mi, const cfg_rx *rx)
{
    mi->route_id[0] = '\0';
    if (!mcastfwdr_ip_addr_is_multicast(rx->ingress_node))
        return;
    // The precisions bound the id to 118 + 1 + 7 characters plus terminator, 127 bytes, so its
    // address part fits the buffer in route_delete. The id is set before the uniqueness check,
    // which reads it, and stays set when the route is shared, so that this input still counts as a
    // user.
    std::snprintf(mi->route_id, sizeof mi->route_id, "%.118s %.7s", rx->ingress_node, rx->ingress_intf);
    if (!rx_route_unique(mi)) {
        mcf_post_log(SQ_LOG_DEBUG, "Route not added <%s> - already exists", mi->route_id);
        return;
    }
    mcf_route_apply_rule(rx->ingress_node, rx->ingress_intf, true);
}

// An empty id skips the uniqueness question; route_delete returns at once then, whatever the flag
// says.
void mcf_route_rx_delete(manager_input *mi) { route_delete(mi->route_id, !mi->route_id[0] || rx_route_unique(mi)); }

void mcf_route_tx_add(manager_output *mo, const cfg_tx *tx)
{
    mo->route_id[0] = '\0';
    // The parsed address decides whether a route is wanted, while the id and the rule are built
    // from the record's text.
    if (!kd_remote_addr_is_mcast(&tx->ra))
        return;
    std::snprintf(mo->route_id, sizeof mo->route_id, "%.118s %.7s", tx->dest_node, tx->dest_intf);
    if (!tx_route_unique(mo)) {
        mcf_post_log(SQ_LOG_DEBUG, "Route not added <%s> - already exists", mo->route_id);
        return;
    }
    mcf_route_apply_rule(tx->dest_node, tx->dest_intf, true);
}

void mcf_redundant_route_tx_add(manager_output *mo, const cfg_tx *tx)
{
    mo->redundant_route_id[0] = '\0';
    if (!kd_remote_addr_is_mcast(&tx->redundant_ra))
        return;
    std::snprintf(mo->redundant_route_id, sizeof mo->redundant_route_id, "%.118s %.7s", tx->redundant_node,
                  tx->redundant_intf);
    if (!tx_redundant_route_unique(mo)) {
        mcf_post_log(SQ_LOG_DEBUG, "Redundant Route not added <%s> - already exists", mo->redundant_route_id);
        return;
    }
    mcf_route_apply_rule(tx->redundant_node, tx->redundant_intf, true);
}

void mcf_route_tx_delete(manager_output *mo)
{
    // Both answers are taken before the first route_delete, because that empties route_id, which
    // the checks depend on.
    const bool unique = !mo->route_id[0] || tx_route_unique(mo);
    const bool redundant_unique = !mo->redundant_route_id[0] || tx_redundant_route_unique(mo);
    route_delete(mo->route_id, unique);
    if (unique)
        route_delete(mo->redundant_route_id, redundant_unique);
    mo->redundant_route_id[0] = '\0';
}

int mcf_route_rx_klv_add(cfg_rx_klv *klv)
{
    klv->route_id[0] = '\0';
    // Unlike inputs and outputs, a KLV source is not tested for multicast: any other node, a
    // unicast one too, gets a host route.
    if (std::strcmp(klv->node, "0.0.0.0") == 0)
        return -1;
    std::snprintf(klv->route_id, sizeof klv->route_id, "%.118s %.7s", klv->node, klv->intf);
    if (!klv_route_unique(klv)) {
        mcf_post_log(SQ_LOG_DEBUG, "Route not added <%s> - already exists", klv->route_id);
        return -1;
    }
    // The id stays set even if this fails, so a later delete still goes through the uniqueness
    // check.
    return mcf_route_apply_rule(klv->node, klv->intf, true);
}

int mcf_route_rx_klv_delete(cfg_rx_klv *klv)
{
    route_delete(klv->route_id, !klv->route_id[0] || klv_route_unique(klv));
    return 0;
}

} // extern "C"
