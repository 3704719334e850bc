// ASI ports on the card's own carrier (see asi_ports.h).
#include "asi/asi_ports.h"
#include "cfg/mcf_rows_listener.h"
#include "cfg/mcf_manager_hooks.h"

#include "cfg/mcf_cfg.h"
#include "base/status_queue.h"
#include "base/mcf_state.h"
#include "base/mcf_utils.h"
#include "cfg/mcf_lists.h"
#include "base/mmsg.h"

#include <interlink.h>
#include <kerrow/carrier.h>
#include <kerrow/command.h>
#include <kerrow/frame.h>
#include <kerrow/remote.h>

#include <libmnl/libmnl.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace mcf::asi {
namespace {

// Programs the ASI output engines behind eth2 and corrects their rates from queue reports. Init
// finds the port on the own carrier and sets up addresses, neighbour entries, sockets and tx rows;
// fini undoes this from what the shared state g recorded. Configuration calls turn tx rows into
// 32-bit records that leave through send_words. A stopped engine is marked pending and switched on
// by a later check, once start signals have ceased. In the other direction, ten queue levels make
// one drift decision, and a change of state gives the output manager a new rate. Until init has
// found a port, no record is sent.
constexpr const char *kIntf = "eth2";
constexpr const char *kInrqTimer = "MCF_ASI_INRQ_TIMER";
constexpr int kAsiPortType = 9;
constexpr int kBufferSize = 13125000;

// State of the one ASI port, reset as a whole by init and fini. A plain port_state{} leaves the
// sockets at 0, which is a valid descriptor, so each reset must be followed by sockets.fill(-1).
struct port_state {
    // -1 means no port was found; has_port() tests this, and most entry points lean on it.
    int port_index = -1;
    unsigned intf_count = 0;
    unsigned stream_count = 0;
    // Decides whether stream rows count up with the output id or down from the last interface; see
    // stream_row.
    bool lower_row = true;
    // 1 while an interface is stopped and waits for its enable record. Init sets every slot, so an
    // output begins as pending.
    std::array<int, kMaxIntf> pending_start{};
    std::array<uint16_t, kMaxIntf> vaddr{};
    std::array<int, kMaxIntf> sockets{};
    // 0 is idle, 1 is requested, 2 has been seen by one check and restarts at the next.
    std::array<int, kMaxIntf> route_prov{};
    bool neigh_added[kMaxIntf] = {};
    // Holds the value of the output computed last, not one per output; the log lines read it right
    // after rate_records.
    uint32_t ticks_per_pkt = 0;
    float flow_rate_64 = 0;
    // start_signal collects requests between two checks, start_signal_prev is its value at the
    // check before, and start_ctr counts quiet checks since the last request.
    unsigned start_signal = 0, start_signal_prev = 0, start_ctr = 0;
    bool timer = false;
};
port_state g;

bool has_port() { return g.port_index >= 0; }

// Host-order words out big-endian in one CFWR frame to the own carrier.
int send_words(const std::vector<uint32_t> &words)
{
    if (words.empty())
        return 0;
    std::vector<uint32_t> be(words.size());
    for (size_t i = 0; i < words.size(); ++i)
        be[i] = htonl(words[i]);
    return kd_carrier_send_cfwr(kd_carrier_get_self(), be.data(), be.size() * 4);
}

// The value carries the low 12 bits of the virtual address above bit 4, a fixed bit 1, and the
// on/off state in bit 0. Address 0x123 on output 2, enabled, gives 0x04021233. The address is sent
// on disable too, so g.vaddr must still be filled when an engine is stopped.
uint32_t enable_record(unsigned id, bool enable)
{
    return record(REC_ENABLE, id, unsigned(g.vaddr[id & 0xF] & 0xFFF) << 4 | 0x2 | (enable ? 1 : 0));
}

// On an upper-row card the stream rows run in reverse: with 4 interfaces, output 0 uses row 3 and
// output 3 uses row 0. This applies to stream records; enable, latency and pacing records take
// dest_id as their row.
unsigned stream_row(const cfg_tx *tx)
{
    const unsigned id = unsigned(tx->dest_id);
    return g.lower_row || g.intf_count == 0 ? id : g.intf_count - 1 - id;
}

// The mirror choice changes the stream number but not the row, which follows dest_id in both
// cases. Stream 0x2A with BYTE output gives the value 0x2A3.
uint32_t stream_record(const cfg_tx *tx, bool mirror)
{
    const unsigned stream = unsigned(mirror ? tx->dest_mirror_id : tx->dest_id) & 0xFFF;
    return record(REC_STREAM, stream_row(tx), stream << 4 | 0x2 | (tx->dest_asi_output_type == BYTE ? 1 : 0));
}

// Latency and pacing records of one row; false (logged) when the rate
// gives no pacing: the port must not be programmed with it.
bool rate_records(const cfg_tx *tx, int bps, std::vector<uint32_t> &words)
{
    const uint32_t ticks = pacing_ticks(bps);
    g.ticks_per_pkt = ticks;
    g.flow_rate_64 = bps > 0 ? float(166330359611392.0f / float(bps)) : 0.0f;
    // In practice this catches the 0 from pacing_ticks: even the largest int rate gives about
    // 38,700 ticks. It also keeps the subtraction below from wrapping.
    if (ticks <= uint32_t(kTickUnit)) {
        mcf_post_log(SQ_LOG_ERROR, "MCF: Output %d ASI rate %d bps cannot be paced, output stopped", tx->dest_id, bps);
        return false;
    }
    const unsigned row = unsigned(tx->dest_id);
    // The period is sent less one tick unit, split over two records because a record holds 16 bits
    // of value. At 10 Mbit/s, 8316518 - 2048 = 8314470, sent as high 126 and low 56934.
    const uint32_t sent = ticks - uint32_t(kTickUnit);
    words.push_back(record(REC_LATENCY, row, latency_pkts(bps)));
    words.push_back(record(REC_PACING_HI, row, sent >> 16));
    words.push_back(record(REC_PACING_LO, row, sent & 0xFFFF));
    return true;
}

// Bounds both by the interfaces the port reported and by the array size, so an accepted id may
// index any per-interface array in g.
bool id_ok(int id) { return id >= 0 && unsigned(id) < g.intf_count && unsigned(id) < kMaxIntf; }

std::string asi_address(unsigned id)
{
    // 16 bytes hold the longest dotted IPv4 address with its terminator.
    char buf[16];
    mcastfwdr_asi_ip_address(buf, int(id));
    return buf;
}

// A permanent neighbour entry (add) or its removal on eth2, through route
// netlink: 0, or the kernel's errno.
int neighbour(const std::string &addr, const uint8_t mac[6], bool add)
{
    in_addr dst{};
    const unsigned ifindex = if_nametoindex(kIntf);
    if (inet_pton(AF_INET, addr.c_str(), &dst) != 1 || ifindex == 0)
        return EINVAL;
    // Asked before a netlink socket is opened, so a refusal leaves nothing to close.
    if (!mcf_managers.route_may_change())
        return EPERM;
    mnl_socket *nl = mnl_socket_open(NETLINK_ROUTE);
    if (!nl)
        return errno;
    int err = 0;
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = add ? RTM_NEWNEIGH : RTM_DELNEIGH;
    // CREATE with REPLACE lets an add succeed over an entry that already exists, for example with
    // another MAC. ACK makes the kernel answer on success as well, so the receive below has a
    // message to wait for.
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_REPLACE : 0);
    nlh->nlmsg_seq = unsigned(std::time(nullptr));
    auto *nd = static_cast<ndmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ndmsg)));
    nd->ndm_family = AF_INET;
    nd->ndm_ifindex = int(ifindex);
    nd->ndm_state = NUD_PERMANENT;
    mnl_attr_put(nlh, NDA_DST, sizeof dst, &dst);
    // A removal is keyed by address and interface, so mac is not read then and may be null.
    if (add)
        mnl_attr_put(nlh, NDA_LLADDR, 6, mac);
    if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0 || mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) {
        // Saved at once, because closing the socket could overwrite errno.
        err = errno;
    } else {
        const ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof buf);
        if (n < 0 || mnl_cb_run(buf, size_t(n), nlh->nlmsg_seq, mnl_socket_get_portid(nl), nullptr, nullptr) < 0)
            err = errno ? errno : EIO;
    }
    mnl_socket_close(nl);
    return err;
}

// Sends one frame with an enable record for each pending ASI row. A pending interface without a tx
// row stays pending. An id above 15 ends the walk and makes the result -1, but records collected
// before it are still sent.
int start_pending_interfaces()
{
    std::vector<uint32_t> words;
    int rc = 0;
    for (cfg_tx &tx : mcf::records<cfg_tx>(mcf_cfg.rules_tx)) {
        if (tx.egress_type != EGRTYPE_ASI)
            continue;
        if (tx.dest_id > 15) {
            mcf_post_log(SQ_LOG_ERROR, "ASI Output ID Overflow: %d", tx.dest_id);
            rc = -1;
            break;
        }
        if (tx.dest_id < 0 || !g.pending_start[size_t(tx.dest_id)])
            continue;
        mcf_post_log(SQ_LOG_DEBUG, "MCF: Start ASI Interface %d", tx.dest_id);
        words.push_back(enable_record(unsigned(tx.dest_id), true));
        // Cleared as the record is queued, so a further row with the same id adds no second
        // enable.
        g.pending_start[size_t(tx.dest_id)] = 0;
    }
    const int sent = send_words(words);
    return rc ? rc : sent;
}

} // namespace

uint32_t pacing_ticks(int bps)
{
    if (bps <= 0)
        return 0;
    // This is twice the packet period, so that adding 1 and halving rounds to the nearest tick. At
    // 10 Mbit/s it is 16633036, giving 8316518.
    const float period = 166330359611392.0f / float(bps);
    // Keeps the conversion and the +1 within 32 bits. Rates below about 38.7 kbit/s fail here and
    // yield 0, which rate_records treats as not paceable.
    if (!(period < 4294967294.0f))
        return 0;
    return (uint32_t(period) + 1) / 2;
}

// Dividing by 1000 first keeps the product inside int for any rate. At 10 Mbit/s: 10000 * 20 / 8 =
// 25000 bytes, and 25000 / 188 = 132 packets.
uint32_t latency_pkts(int bps) { return bps > 0 ? uint32_t(((bps / 1000 * 20) / 8) / 188) : 0; }

// Inverse of pacing_ticks, truncated to whole bit/s: 8316518 ticks give 10000000. Very small tick
// counts would exceed int, so the result is capped at its maximum.
int actual_bps(int64_t ticks)
{
    if (ticks <= 0)
        return 0;
    const double r = 8.3165184e13 / double(ticks);
    return r >= 2147483647.0 ? 2147483647 : int(r);
}

// Layout from the top: 0x04 in 8 bits, kind in 4, row in 4, value in 16. Each field is masked, so
// an oversized row or value is cut instead of spilling into its neighbour. REC_PACING_HI for row 3
// with value 126 is 0x0423007E.
uint32_t record(unsigned kind, unsigned row, unsigned value)
{
    return 0x04u << 24 | (kind & 0xF) << 20 | (row & 0xF) << 16 | (value & 0xFFFF);
}

// The middle is 20 ms of packets, with marks 5 and 10 ms to each side. At 10 Mbit/s they are 66,
// 99, 132, 165 and 198. The 10 ms part is at most half the middle, so the unsigned subtractions
// cannot wrap.
queue_marks marks_for(int bps)
{
    const double r = bps > 0 ? bps / 1000.0 : 0.0;
    const unsigned mid = unsigned(r * 20 / 8 / 188);
    const unsigned d5 = unsigned(r * 5 / 8 / 188), d10 = unsigned(r * 10 / 8 / 188);
    return {mid - d10, mid - d5, mid, mid + d5, mid + d10};
}

// Sorts a level into one of seven bands and decides on each tenth call. The monitor's state is
// read but not changed here; the caller must store out->state for the next round to build on it.
// With the 10 Mbit/s marks, level 99 is low, 100 is low-mid and 132 is mid. Marks can coincide at
// low rates, and then the high side wins because it is tested first.
bool add_sample(asi_queue_monitor &m, unsigned level, drift_decision *out)
{
    if (level >= m.ultra_hwm_pkts)
        ++m.ultra_hwm_count;
    else if (level >= m.hwm_pkts)
        ++m.hwm_count;
    else if (level > m.mid_pkts)
        ++m.hmid_count;
    else if (level <= m.ultra_lwm_pkts)
        ++m.ultra_lwm_count;
    else if (level <= m.lwm_pkts)
        ++m.lwm_count;
    else if (level < m.mid_pkts)
        ++m.lmid_count;
    else
        ++m.mid_count;
    m.samples[m.total_sample_count % 10] = level;
    if (++m.total_sample_count < 10)
        return false;

    // The default keeps the present state with no steps, for rounds in which no rule below
    // applies.
    drift_decision d{m.state, 0, 0, false, {}};
    const asi_queue_state s = m.state;
    if (m.ultra_lwm_count == 10)
        d = {ASI_QUEUE_ULTRA_LOW, 4, 10, true, {}};
    else if (m.ultra_lwm_count + m.lwm_count == 10) {
        // Ten low samples of which some are merely low do not lift an output out of ULTRA_LOW. The
        // high side mirrors this, so a queue hovering at an ultra mark does not flip between two
        // states.
        if (s != ASI_QUEUE_ULTRA_LOW)
            d = {ASI_QUEUE_LOW, 2, 5, true, {}};
    } else if (m.ultra_hwm_count == 10)
        d = {ASI_QUEUE_ULTRA_HIGH, -4, -10, true, {}};
    else if (m.ultra_hwm_count + m.hwm_count == 10) {
        if (s != ASI_QUEUE_ULTRA_HIGH)
            d = {ASI_QUEUE_HIGH, -2, -5, true, {}};
    } else if ((s == ASI_QUEUE_LOW || s == ASI_QUEUE_ULTRA_LOW) && m.hmid_count > 0)
        d = {ASI_QUEUE_NORMAL, 0, 0, true, {}};
    else if ((s == ASI_QUEUE_HIGH || s == ASI_QUEUE_ULTRA_HIGH) && m.lmid_count > 0)
        d = {ASI_QUEUE_NORMAL, 0, 0, true, {}};
    // Replaces the true set in the branches: ten ultra-low samples while already in ULTRA_LOW are
    // no change, and the caller then leaves the rate alone.
    d.changed = d.state != s;
    const unsigned counts[7] = {m.ultra_lwm_count, m.lwm_count, m.lmid_count,     m.mid_count,
                                m.hmid_count,      m.hwm_count, m.ultra_hwm_count};
    // Copied out before the counts are cleared, since the caller logs them. The order must match
    // the drift_decision::counts layout.
    std::copy(std::begin(counts), std::end(counts), d.counts);
    m.ultra_hwm_count = m.hwm_count = m.hmid_count = m.mid_count = m.lmid_count = m.lwm_count = m.ultra_lwm_count = 0;
    m.total_sample_count = 0;
    *out = d;
    return true;
}

// The step is taken from the base rate, not from the last adjusted one, so corrections do not pile
// up. Without single input the step is added in bit/s; with it, the step is in pacing ticks and
// the result is a rate the ticks can produce.
int drift_rate(int base_bps, bool single_input, const drift_decision &d)
{
    if (!single_input)
        return base_bps + d.rate_step;
    int ticks = d.tick_step;
    // Logged for the first try; the search below passes log 0 so that it does not flood the log.
    int rate = mcastfwdr_asi_calculate_actual_bps(base_bps, ticks, 1);
    if (d.state == ASI_QUEUE_NORMAL || rate <= 0)
        return rate;
    // A few ticks may move a slow rate by less than this many bit/s, so the loop widens the step
    // in its own direction. For base 10000000 in ULTRA_LOW, 4 ticks give 9999995, and the loop
    // goes on to 8 ticks, which give 9999990.
    const int want = d.state == ASI_QUEUE_LOW || d.state == ASI_QUEUE_HIGH ? 5 : 10;
    // Never more than a few thousand steps: a tick moves the rate by at least
    // one bit/s at any rate the port can pace.
    for (int n = 0; std::abs(int64_t(rate) - base_bps) < want && n < 100000; ++n) {
        ticks += ticks > 0 ? 1 : -1;
        rate = mcastfwdr_asi_calculate_actual_bps(base_bps, ticks, 0);
    }
    return rate;
}

void set_port_for_test(int port_index, uint16_t data_word, bool lower_row)
{
    g = port_state{};
    g.sockets.fill(-1);
    g.port_index = port_index;
    // Same split of the data word as in init: 0x0402 means 4 interfaces and 2 streams.
    g.intf_count = (data_word >> 8) & 0xF;
    g.stream_count = data_word & 0xF;
    g.lower_row = lower_row;
    if (port_index >= 0)
        g.pending_start.fill(1);
}

} // namespace mcf::asi

using namespace mcf::asi;

extern "C" {

const char *asi_queue_state_tostr(asi_queue_state s)
{
    static const char *const names[] = {"NORMAL", "LOW", "ULTRA_LOW", "HIGH", "ULTRA_HIGH"};
    // The table follows the enum's numeric order. The unsigned cast turns a negative value into a
    // large one, so it also ends as UNKNOWN.
    return unsigned(s) < 5 ? names[s] : "UNKNOWN";
}

// Having no ASI port is not an error and answers 0. -1 means at least one neighbour entry could
// not be added; a link that is down or a socket that fails is logged but does not change the
// result.
int mcastfwdr_asi_init(void)
{
    g = port_state{};
    g.sockets.fill(-1);
    carrier_node *self = kd_carrier_get_self();
    const int idx = self ? kd_carrier_get_port_index(self, 1, carrier_portid(kAsiPortType)) : -1;
    if (idx < 0) {
        mcf_post_log(SQ_LOG_DEBUG, "No ASI interface found.");
        return 0;
    }
    uint16_t data = 0;
    kd_carrier_get_port_data(self, &data, unsigned(idx));
    g.port_index = idx;
    g.intf_count = std::min<unsigned>((data >> 8) & 0xF, kMaxIntf);
    g.stream_count = data & 0xF;
    g.lower_row = kd_carrier_is_lower_row(self) > 0;
    mcf_post_log(SQ_LOG_DEBUG, "ASI found. PortIdx: %d, Streams: %u IntfCount: %u", idx, g.stream_count, g.intf_count);
    g.pending_start.fill(1);
    for (unsigned i = 0; i < g.intf_count; ++i) {
        // Done for every interface before the next loop, which derives each neighbour entry's MAC
        // from this address.
        g.vaddr[i] = kd_carrier_allocate_vmap_addr(self);
        kd_carrier_set_vmap_addr(self, g.vaddr[i], unsigned(idx));
    }
    int rc = 0;
    for (unsigned i = 0; i < g.intf_count; ++i) {
        uint8_t mac[6];
        kd_carrier_vmap_to_mac_addr(mac, g.vaddr[i]);
        char entry[128];
        std::snprintf(entry, sizeof entry, "%s %02x:%02x:%02x:%02x:%02x:%02x", asi_address(i).c_str(), mac[0], mac[1],
                      mac[2], mac[3], mac[4], mac[5]);
        if (neighbour(asi_address(i), mac, true) == 0) {
            // Remembered so that fini removes just the entries that were added here.
            g.neigh_added[i] = true;
            mcf_post_log(SQ_LOG_INFO, "Added arp entry: <%s>", entry);
        } else {
            mcf_post_log(SQ_LOG_WARN, "Unable to add arp entry: <%s>", entry);
            rc = -1;
        }
    }
    if (!mcastfwdr_eth_intf_is_operational(kIntf)) {
        mcf_post_log(SQ_LOG_ERROR, "%s link is down. Failed to create ASI sockets.", kIntf);
    } else {
        for (unsigned i = 0; i < g.intf_count; ++i) {
            const std::string addr = asi_address(i);
            // The route rule comes before the socket, so the address is already directed to eth2
            // when the client is registered.
            mcf_managers.route_apply_rule(addr.c_str(), kIntf, true);
            g.sockets[i] = kd_remote_register_client_dgram(addr.c_str(), "2000", nullptr, nullptr, kBufferSize);
            if (g.sockets[i] < 0) {
                g.sockets[i] = -1;
                mcf_post_log(SQ_LOG_ERROR, "Output %u - failed to create ASI socket %s/%s/%s.", i, addr.c_str(), "2000",
                             kIntf);
            }
        }
    }
    // True when registration answered 0; fini stops the watcher on the strength of this flag.
    g.timer = kd_frame_timeout_register(
                  kInrqTimer, [](void *) { kd_carrier_request_info(nullptr); }, nullptr, 30.0, 1, nullptr) == 0;
    for (unsigned i = 0; i < g.intf_count; ++i)
        if (cfg_tx *tx = mcfcfg_tx_add_asi(&mcf_cfg, int(i))) {
            if (mcf_rows.allocate_rule_output)
                mcf_rows.allocate_rule_output(mcf_cfg.tbl_outputs, tx);
            mcf_managers.tx_register_alarms(tx);
        }
    mcf_post_log(SQ_LOG_DEBUG, "MCF: Allocated configuration for %u ASI interface", g.intf_count);
    return rc;
}

// Does nothing without a port, so a second call is harmless to the state. The order matters: the
// disable records need g.vaddr and must go out before g is reset at the end.
void mcastfwdr_asi_fini(void)
{
    if (!has_port())
        return;
    carrier_node *self = kd_carrier_get_self();
    for (unsigned i = 0; i < g.intf_count; ++i)
        if (g.vaddr[i])
            kd_carrier_clear_vmap_addr(self, g.vaddr[i]);
    mcf_post_log(SQ_LOG_INFO, "MCF: Stop ASI Hardware");
    std::vector<uint32_t> words;
    for (cfg_tx &tx : mcf::records<cfg_tx>(mcf_cfg.rules_tx)) {
        if (tx.egress_type != EGRTYPE_ASI)
            continue;
        if (tx.dest_id > 15 || tx.dest_id < 0) {
            mcf_post_log(SQ_LOG_ERROR, "ASI Output ID Overflow: %d", tx.dest_id);
            // Leaves the walk, but the disable records gathered so far are still sent.
            break;
        }
        words.push_back(enable_record(unsigned(tx.dest_id), false));
    }
    send_words(words);
    for (unsigned i = 0; i < g.intf_count; ++i) {
        if (!g.neigh_added[i])
            continue;
        const std::string addr = asi_address(i);
        if (neighbour(addr, nullptr, false) == 0)
            mcf_post_log(SQ_LOG_INFO, "Deleted arp entry: <%s>", addr.c_str());
        else
            mcf_post_log(SQ_LOG_WARN, "MCF: Unable to delete arp entry: <%s>", addr.c_str());
        g.neigh_added[i] = false;
    }
    if (g.timer)
        kd_frame_stop_watcher(kInrqTimer, nullptr);
    for (unsigned i = 0; i < g.intf_count; ++i)
        if (g.sockets[i] >= 0) {
            mcastfwdr_kd_remote_close(g.sockets[i]);
            g.sockets[i] = -1;
            mcf_managers.route_apply_rule(asi_address(i).c_str(), kIntf, false);
        }
    g = port_state{};
    g.sockets.fill(-1);
}

// Answers 0 when there is no ASI port at all, and -1 for an id out of range or an output whose
// socket is not open.
int mcastfwdr_asi_get_socket_id(int id)
{
    if (!has_port())
        return 0;
    return id_ok(id) ? g.sockets[size_t(id)] : -1;
}

int mcastfwdr_asi_set_route_prov_pending(int id)
{
    if (!has_port() || !id_ok(id))
        return -1;
    // A request already under way is left as it is, so repeated requests neither restart the wait
    // nor cause a second restart.
    if (!g.route_prov[size_t(id)])
        g.route_prov[size_t(id)] = 1;
    return 0;
}

void mcastfwdr_asi_check_on_route_prov_pending(void)
{
    for (unsigned i = 0; has_port() && i < g.intf_count; ++i) {
        if (g.route_prov[i] == 1) {
            // The first check just notes the request and the next one acts, so at least one full
            // interval between checks passes before the restart.
            g.route_prov[i] = 2;
        } else if (g.route_prov[i] == 2) {
            mcf_post_log(SQ_LOG_DEBUG, "MCF: Output %u (ASI) restarting on route provisioning (deferred).", i);
            // One lock spans the delete and the sync that follows, so other lock holders do not
            // see the state between them.
            mcf::write_lock lock;
            mcf_managers.outputs_delete(int(i));
            mcf_managers.input_output_sync(0);
            g.route_prov[i] = 0;
        }
    }
}

// Sends the whole setup of all ASI rows in one frame with the engines off;
// start_pending_interfaces turns them on later. A bad id ends the walk with -1, yet rows before it
// are still sent.
int mcastfwdr_asi_hw_cfg_initial(void)
{
    if (!has_port())
        return 0;
    std::vector<uint32_t> words;
    int rc = 0;
    for (cfg_tx &tx : mcf::records<cfg_tx>(mcf_cfg.rules_tx)) {
        if (tx.egress_type != EGRTYPE_ASI)
            continue;
        if (tx.dest_id > 15 || tx.dest_id < 0) {
            mcf_post_log(SQ_LOG_ERROR, "ASI Output ID Overflow: %d", tx.dest_id);
            rc = -1;
            break;
        }
        const int bps = mcfcfg_tx_get_dest_bps_for_routing_mode(&tx);
        std::vector<uint32_t> rate;
        const bool paced = rate_records(&tx, bps, rate);
        mcf_post_log(SQ_LOG_DEBUG, "MCF: Output %d ASI Cfg Initial - BitRate %d, Ticks Per Pkt %d", tx.dest_id, bps,
                     int(g.ticks_per_pkt));
        words.push_back(enable_record(unsigned(tx.dest_id), false));
        if (paced)
            words.insert(words.end(), rate.begin(), rate.end());
        words.push_back(stream_record(&tx, tx.dest_transmit == DEST_XMIT_MIR));
    }
    const int sent = send_words(words);
    return rc ? rc : sent;
}

// With disable set, the engine is stopped, given its new rate and queued for a delayed start;
// otherwise it is enabled at once. A rate that cannot be paced sends a disable record alone and
// answers -1. Without a port the answer is 0.
int mcastfwdr_asi_hw_cfg_bitrate(cfg_tx *tx, int bps, int disable)
{
    if (!tx || tx->egress_type != EGRTYPE_ASI)
        return -1;
    if (!has_port())
        return 0;
    if (tx->dest_id < 0 || tx->dest_id > 15)
        return -1;
    std::vector<uint32_t> rate;
    const bool paced = rate_records(tx, bps, rate);
    mcf_post_log(SQ_LOG_DEBUG, "MCF: Output %d ASI Cfg BitRate %d, Ticks Per Pkt %d, %s", tx->dest_id, bps,
                 int(g.ticks_per_pkt), disable ? "Disable" : "Enable");
    std::vector<uint32_t> words{enable_record(unsigned(tx->dest_id), paced && !disable)};
    words.insert(words.end(), rate.begin(), rate.end());
    const int rc = send_words(words);
    // Only an output with valid pacing is queued for restart, as the pending check sends the
    // enable without looking at the rate.
    if (disable && paced) {
        g.pending_start[size_t(tx->dest_id)] = 1;
        mcastfwdr_asi_signal_hw_start_pending();
    }
    return paced ? rc : -1;
}

// The caller names the mirror state here, whereas mcastfwdr_asi_hw_cfg_output_mode takes it from
// the row's dest_transmit. Both send a single stream record and leave rate and enable state
// untouched.
int mcastfwdr_asi_hw_cfg_mirror(cfg_tx *tx, int enable_mirror)
{
    if (!tx || tx->egress_type != EGRTYPE_ASI)
        return -1;
    return has_port() ? send_words({stream_record(tx, enable_mirror != 0)}) : 0;
}

int mcastfwdr_asi_hw_cfg_output_mode(cfg_tx *tx)
{
    if (!tx || tx->egress_type != EGRTYPE_ASI)
        return -1;
    return has_port() ? send_words({stream_record(tx, tx->dest_transmit == DEST_XMIT_MIR)}) : 0;
}

int mcastfwdr_asi_calculate_actual_bps(int bps, int adjust_ticks, int log)
{
    // Summed in 64 bits, so a negative adjustment larger than the ticks goes below zero instead of
    // wrapping; actual_bps then answers 0.
    const int64_t ticks = int64_t(adjust_ticks) + pacing_ticks(bps);
    const int actual = bps > 0 ? actual_bps(ticks) : 0;
    if (log)
        mcf_post_log(SQ_LOG_DEBUG, "asi_calc_actual_bps: In BPS %d TicksAdj %d --> TicksPerPkt %d ActualRate %d", bps,
                     adjust_ticks, int(ticks), actual);
    return actual;
}

int mcastfwdr_asi_hw_reset_interface(int id)
{
    if (!has_port() || mcf_managers.is_in_startup_delay())
        return 0;
    if (!id_ok(id))
        return -1;
    // An interface already pending gets no second disable record, but the signal below is still
    // raised and puts off the common start.
    if (!g.pending_start[size_t(id)]) {
        mcf_post_log(SQ_LOG_DEBUG, "MCF: Stop ASI Interface %d", id);
        send_words({enable_record(unsigned(id), false)});
        g.pending_start[size_t(id)] = 1;
    }
    mcastfwdr_asi_signal_hw_start_pending();
    return 0;
}

void mcastfwdr_asi_signal_hw_start_pending(void)
{
    // During the startup delay the request is dropped, though the pending_start flags stay set and
    // wait for a later signal.
    if (has_port() && !mcf_managers.is_in_startup_delay())
        g.start_signal = 1;
}

// Delays the start until requests have stopped, so a burst of changes ends in one frame of
// enables. For a single signal: the first check resets the counter, the second sets it to 1, the
// third makes it 2, and the fourth reaches 3 and starts. A new signal on the way begins the wait
// again.
void mcastfwdr_asi_check_on_hw_start_pending(void)
{
    if (g.start_signal && !g.start_signal_prev) {
        g.start_ctr = 0;
    } else if (!g.start_signal && g.start_signal_prev) {
        g.start_ctr = 1;
    } else if (!g.start_signal && !g.start_signal_prev && g.start_ctr) {
        if (++g.start_ctr > 2) {
            start_pending_interfaces();
            g.start_ctr = 0;
        }
    }
    g.start_signal_prev = g.start_signal;
    g.start_signal = 0;
}

// Clears state, counts and log brakes as well as the marks, so it must run again when the output's
// rate changes the marks. Without a port the marks stay 0.
void mcastfwdr_asi_queue_monitor_init(int id, asi_queue_monitor *monitor, int bps)
{
    if (!monitor)
        return;
    *monitor = asi_queue_monitor{};
    if (!has_port())
        return;
    const queue_marks q = marks_for(bps);
    monitor->ultra_lwm_pkts = q.ultra_lwm;
    monitor->lwm_pkts = q.lwm;
    monitor->mid_pkts = q.mid;
    monitor->hwm_pkts = q.hwm;
    monitor->ultra_hwm_pkts = q.ultra_hwm;
    mcf_post_log(SQ_LOG_DEBUG, "MCF: Output %u ASIQ level markers ULO: %u LOW: %u MID: %u HI: %u UHI: %u (pkts)",
                 unsigned(id), q.ultra_lwm, q.lwm, q.mid, q.hwm, q.ultra_hwm);
}

int mcastfwdr_asi_info_rx_pkt_dp(const uint8_t *frame, uint32_t len)
{
    // Ethernet header, then "INFO" and at least one record.
    if (!has_port() || !frame || len < 18 || std::memcmp(frame + 14, "INFO", 4) != 0 ||
        frame[11] != uint8_t(kd_carrier_get_HW_slot(kd_carrier_get_self())))
        return 0;
    // Skips the 14-byte Ethernet header, so the payload handed on begins at "INFO". Frames whose
    // last source address byte differs from the own hardware slot were dropped above.
    return mcf_post_info_record(frame + 14, len - 14);
}

int mcastfwdr_asi_info_rx_pkt_cp(const char *payload, uint32_t len)
{
    // The record helpers take the length as int, so a larger one is refused before the casts.
    if (!has_port() || !payload || len > 0x7FFFFFFF)
        return 0;
    const int count = xsbinfo_count_records(payload, int(len));
    if (count <= 3)
        return 0;
    unsigned reports = 0;
    // Ends early once as many queue reports were seen as there are interfaces, since other record
    // kinds may fill the rest.
    for (int i = 0; i < count && reports < g.intf_count; ++i) {
        uint32_t rec = 0;
        if (xsbinfo_get_index(payload, int(len), i, &rec) != 0)
            break;
        if (rec >> 24 != 0x81)
            continue;
        ++reports;
        // 0x81020063 is a report for output 2 with a queue level of 99 packets.
        const unsigned id = (rec >> 16) & 0xF, level = rec & 0xFFFF;
        if (id >= g.intf_count)
            return -1;
        asi_queue_monitor *monitor = mcf_managers.output_queue_monitor(int(id));
        // A level of 0 is not counted as a sample, so it neither fills the round of ten nor pulls
        // the state towards low.
        if (!monitor || level == 0)
            continue;
        asi_queue_monitor &m = *monitor;
        drift_decision d{};
        if (!add_sample(m, level, &d))
            continue;
        // The samples go with the counts they explain.
        if (mcf_post_log_braked(&m.counts_brake, SQ_LOG_INFO,
                                "Output %2u ASIQ %u+%u Counts: UL: %u LO: %u LM: %u M: %u UM: %u HI: %u UH: %u", id,
                                10u, 30u, d.counts[0], d.counts[1], d.counts[2], d.counts[3], d.counts[4], d.counts[5],
                                d.counts[6])) {
            // Levels have 16 bits, so ten of them take at most 10 * 6 = 60 characters plus the
            // terminator.
            char text[70] = {};
            size_t at = 0;
            for (unsigned s : m.samples)
                if (at < sizeof text)
                    at += size_t(std::snprintf(text + at, sizeof text - at, "%u ", s));
            mcf_post_log(SQ_LOG_DEBUG, "Output %2u ASIQ samples [%s]", id, text);
        }
        // The rate is touched on a change of state alone; an output that stays low keeps the rate
        // it was given on entering that state.
        if (!d.changed)
            continue;
        mcf_post_log_braked(&m.change_brake, SQ_LOG_INFO,
                            "MCF: Output %u ASIQ drift state change: %s ==> %s. Current Level: %u (pkts).", id,
                            asi_queue_state_tostr(m.state), asi_queue_state_tostr(d.state), level);
        // Stored after the log line, which still prints the old state, and before the row lookup,
        // so the new state holds even if the row is missing.
        m.state = d.state;
        cfg_tx *tx = mcfcfg_tx_find_by_id(int(id));
        if (!tx)
            return -1;
        const int base = mcfcfg_tx_get_dest_bps_for_routing_mode(tx);
        const int rate = drift_rate(base, tx->dest_single_input_mode == DEST_SIM_ON, d);
        mcf::write_lock lock;
        mcf_managers.adjust_output_rate(int(id), tx, rate);
    }
    return 0;
}

} // extern "C"

// The names the plug-in's start and maintenance use.
extern "C" {
void mcastfwdr_asi_apply_initial_hw_cfg(void) { mcastfwdr_asi_hw_cfg_initial(); }
// Both checks measure their delays in calls, not in time, so the interval at which this runs sets
// how long starts and restarts wait.
void mcastfwdr_asi_check_pending(void)
{
    mcastfwdr_asi_check_on_hw_start_pending();
    mcastfwdr_asi_check_on_route_prov_pending();
}
void mcastfwdr_asi_signal_hw_start(void) { mcastfwdr_asi_signal_hw_start_pending(); }
}
