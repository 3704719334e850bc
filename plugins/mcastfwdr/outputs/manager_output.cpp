// One output manager: build and teardown, distinct inputs, rates, and the
// BISS-CA transmitter and receiver of the output.
#include "outputs/manager_output.h"

#include "ingress/manager_input.h"
#include "klv/klv.h"
#include "inputs/virtual_input.h"

#include <kerrow/alarm.h>
#include <kerrow/dataset.h>
#include <kerrow/param.h>
#include <kerrow/path.h>
#include <kerrow/remote.h>

#include <biss2ca_ekid.h>

#include <algorithm>
#include <cerrno>
#include "cfg/ca_key_table.h"
#include "base/mcf_state.h"
#include "base/mcf_utils.h"
#include "base/status_queue.h"
#include "cfg/mcf_lists.h"
#include "inputs/manager_inputs.h"
#include "base/mmsg.h"
#include "router/send.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char *kTmrAlarm = "Service data exceeds TMR";

// While set, outputs are built without network sockets and without an egress engine, and
// intf_is_up() takes any interface for up.
bool g_records_only = false; // loop thread

bool intf_is_up(const char *ifname) { return g_records_only || mcastfwdr_eth_intf_is_operational(ifname); }

// Owns a kd_dataset for one scope. Copying is deleted because two owners would destroy the same
// set twice. After a failed allocation s is null and size() is 0, so loops over the set do
// nothing.
struct dataset_ptr {
    kd_dataset *s;
    explicit dataset_ptr(size_t n) : s(kd_dataset_ctor(n, 0)) {}
    ~dataset_ptr() { kd_dataset_dtor(s); }
    dataset_ptr(const dataset_ptr &) = delete;
    dataset_ptr &operator=(const dataset_ptr &) = delete;
    size_t size() const { return s ? kd_dataset_get_length(s) : 0; }
    int at(size_t i) const
    {
        // Stays -1 if the call leaves it alone.
        int v = -1;
        kd_dataset_get_num(s, i, &v);
        return v;
    }
};

// Only an existing record can refuse: an id without a configuration record counts as routable.
bool input_is_routable(int input_id)
{
    const cfg_rx *rx = mcfcfg_rx_find_by_id(input_id);
    return !rx || rx->ingress_is_routable;
}

// The source is a fixed field that may fill all max bytes without a terminator, so strnlen bounds
// the length. The terminator goes behind the copied bytes, hence dst.string needs room for max +
// 1.
void copy_local_string(local_string &dst, const char *src, size_t max)
{
    const size_t n = strnlen(src, max);
    std::memcpy(dst.string, src, n);
    dst.string[n] = '\0';
    dst.len = int32_t(n);
}

// Groups the configured services by input, in the order the inputs first appear. Rows for inputs
// 3, 5 and 3 give two entries: input 3 with two programs, then input 5 with one. The list is
// emptied first, so pointers into it from before the call must not be used afterwards.
void update_unique_inputs(manager_output *mo, const cfg_tx *tx)
{
    mo->unique_inputs.clear();
    for (const cfg_tx_input &s : mcf::records<cfg_tx_input>(tx->dest_services)) {
        // A row with no input or no program chosen (-1), or with an input flagged unroutable, is
        // left out; the other rows still count.
        if (s.input_id == -1 || s.input_prog_num == -1 || !input_is_routable(s.input_id))
            continue;
        // Looked up afresh for each row, so that no pointer is kept across a push_back.
        out_services *os = out_service_find(&mo->unique_inputs, s.input_id);
        if (!os) {
            mo->unique_inputs.push_back(out_services{s.input_id, {}});
            os = &mo->unique_inputs.back();
        }
        routed_pgm_cfg p{};
        p.source_id = s.source_id;
        p.pnu = s.input_prog_num;
        p.major_channel_number = s.major_channel_number;
        p.minor_channel_number = s.minor_channel_number;
        p.modulation_mode = s.modulation_mode;
        p.service_type = s.service_type;
        p.carrier_frequency = s.carrier_frequency;
        p.overwrite_pnu_out = s.overwrite_prog_num;
        p.klv_source_id = s.klv_source_id;
        copy_local_string(p.name, s.overwrite_service_name, sizeof s.overwrite_service_name);
        copy_local_string(p.provider, s.overwrite_service_provider, sizeof s.overwrite_service_provider);
        for (const cfg_tx_pid_map &m : mcf::records<cfg_tx_pid_map>(s.list_pid_maps)) {
            // A map of a PID to itself changes nothing and takes no slot. Once the array is full,
            // further maps are dropped without a message.
            if (m.in_pid == m.out_pid || p.num_pid_maps >= MO_PID_MAPS_MAX)
                continue;
            p.pid_maps[p.num_pid_maps++] = pid_map{m.in_pid, m.out_pid};
        }
        p.pid_maps_ver = s.version_pid_maps;
        p.ca_session_id = s.ca_session_id;
        p.orig_network_id = s.orig_network_id;
        os->services.push_back(p);
    }
}

// Turns periods in time into counts of 188-byte packets at the output rate. At 15,040,000 bit/s p
// is 10,000 packets a second, giving 10,000 for the SDT (one second), 5,000 for the CAT, 2,500 for
// the PMT, 1,000 for the PAT and 590,000 for the RRT (59 seconds). Fractions are cut off, so very
// low rates can give 0.
void compute_intervals(manager_output *mo, int bps)
{
    const double p = double(bps) / 8 / 188;
    mo->PTKS_PER_SDT = uint32_t(p);
    mo->PTKS_PER_CAT = uint32_t(0.5 * p);
    mo->PKTS_PER_STT = uint32_t(0.5 * p);
    mo->PTKS_PER_PMT = uint32_t(0.25 * p);
    mo->PKTS_PER_EIT = uint32_t(0.25 * p);
    mo->PTKS_PER_PAT = uint32_t(0.1 * p);
    // The factor is 1/14, a period of about 71 ms: 714 packets when p is 10,000.
    mo->PKTS_PER_MGT = uint32_t(p * 0.07142857142857142);
    mo->PKTS_PER_VCT = uint32_t(0.2 * p);
    mo->PKTS_PER_RRT = uint32_t(59 * p);
    // Up to 39,999,999 bit/s the interval is 1/53 of a second. Above that the divisor grows with
    // the rate, which holds the interval near 500 packets: at 75,200,000 bit/s p is 50,000, d is
    // 100 and the result is 500. The division of bps is a whole-number one, so d moves in steps.
    const double d = bps <= 39999999 ? 53.0 : double(bps / 752000);
    mo->PTKS_PER_SYS = uint32_t(p / d);
}

// Encoder check: false when the output's lone encoder program is disabled.
bool encoder_allows(const manager_output *mo, const cfg_tx *tx, const ip_stop_sdi_status *enc)
{
    // Counts all configured rows, also those update_unique_inputs() leaves out. last_pnu ends up
    // as the program number of the last row.
    int count = 0, last_pnu = 0;
    bool ip_input = false;
    for (const cfg_tx_input &s : mcf::records<cfg_tx_input>(tx->dest_services)) {
        ++count;
        ip_input = ip_input || s.input_id == 100;
        last_pnu = s.input_prog_num;
    }
    if (count == 0) {
        mcf_post_log(SQ_LOG_INFO, "Output %d have one program or none input...", mo->id);
        return true;
    }
    // Besides letting such programs through, this bounds the index into enc further down: only 1
    // to 32 get there, so a table that is passed in must hold 32 entries.
    if (last_pnu > 32)
        return true;
    if (count > 1) {
        mcf_post_log(SQ_LOG_INFO, "Output %d have more than 2 programs...", mo->id);
        return true;
    }
    mcf_post_log(SQ_LOG_INFO, "Output %d have one program or none input...", mo->id);
    if (ip_input) {
        mcf_post_log(SQ_LOG_INFO, "Output %d have a IP Input Service, will create output!", mo->id);
        return true;
    }
    if (last_pnu <= 0)
        return true;
    // Without a status table the program has the default status. Program 1 reads entry 0.
    const ip_stop_sdi_status st = enc ? enc[last_pnu - 1] : ENC_IP_OUTPUT_DEFAULT;
    mcf_post_log(SQ_LOG_INFO, "Output %d will check none SDI mode... flag is %d", mo->id, int(st));
    if (st == ENC_IP_OUTPUT_DISABLE) {
        mcf_post_log(SQ_LOG_INFO, "Output %d will stop create SDI output socket", mo->id);
        return false;
    }
    return true;
}

void set_ttl(int fd, const remote_addr *ra, int ttl, int id)
{
    // IP_TTL does not apply to multicast datagrams, which have an option of their own, so the
    // address decides which one is set. A failure is only logged and the socket keeps the TTL it
    // had.
    const bool mcast = kd_remote_addr_is_mcast(ra);
    const int rc = mcast ? setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl)
                         : setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    if (rc != 0)
        mcf_post_log(SQ_LOG_WARN, "Created Tx socket (%d) for Output %d TTL error: %s", fd, id, std::strerror(errno));
}

// Opens the primary socket and, for RTP with redundancy on, the second one. On -1 the manager may
// already hold a socket or a route; these stay recorded in it for manager_output_dtor() to
// release.
int open_net_sockets(manager_output *mo, cfg_tx *tx, int bps)
{
    mo->socket_id = -1;
    // Half a second of the output's rate in bytes: 15,040,000 bit/s gives 940,000.
    const int bufsize = int(bps / 8 * 0.5);
    if (!intf_is_up(tx->dest_intf)) {
        mcf_post_log(SQ_LOG_ERROR, "%s link is down, failed to create tx socket: %s:%d", tx->dest_intf, tx->dest_node,
                     tx->dest_port);
        return -1;
    }
    // For SRT only the route is added here; no datagram socket is opened and socket_id stays -1.
    if (tx->dest_protocol == PROTOCOL_SRT) {
        mcf_route_tx_add(mo, tx);
        mcf_post_log(SQ_LOG_DEBUG, "SRT socket for Output %d", mo->id);
    } else {
        mcf_route_tx_add(mo, tx);
        const int fd = kd_remote_register_client_dgram_ra(&tx->ra, nullptr, nullptr, bufsize);
        if (fd < 0) {
            mcf_post_log(SQ_LOG_ERROR, "Failed to create Tx socket: %s/%d/%s (fd: %d)", tx->dest_node, tx->dest_port,
                         tx->dest_intf, fd);
            // The route was added ahead of the socket, so it has to be taken back when the socket
            // cannot be had.
            mcf_route_tx_delete(mo);
            return -1;
        }
        mo->socket_id = fd;
        set_ttl(fd, &tx->ra, tx->dest_ip_ttl, mo->id);
    }
    // From here on a failure fails the whole build, although the primary socket is already open
    // and remains in socket_id.
    if (tx->redundant_transmit == REDUNDANT_XMIT_ON && tx->dest_protocol == PROTOCOL_RTP) {
        mo->redundant_socket_id = -1;
        if (!intf_is_up(tx->redundant_intf)) {
            mcf_post_log(SQ_LOG_ERROR, "%s link is down, failed to create tx socket: %s:%d", tx->redundant_intf,
                         tx->redundant_node, tx->redundant_port);
            return -1;
        }
        mcf_redundant_route_tx_add(mo, tx);
        const int fd = kd_remote_register_client_dgram_ra(&tx->redundant_ra, nullptr, nullptr, bufsize);
        if (fd < 0) {
            mcf_post_log(SQ_LOG_ERROR, "Failed to create Tx socket: %s/%d/%s (fd: %d)", tx->redundant_node,
                         tx->redundant_port, tx->redundant_intf, fd);
            mcf_route_tx_delete(mo);
            return -1;
        }
        mo->redundant_socket_id = fd;
        set_ttl(fd, &tx->redundant_ra, tx->dest_ip_ttl, mo->id);
        mcf_post_log(SQ_LOG_DEBUG, "Created Redundant Tx socket (%d) for Output %d with TTL %d", fd, mo->id,
                     tx->dest_ip_ttl);
    }
    mcf_post_log(SQ_LOG_DEBUG, "Created Tx socket (%d) for Output %d with TTL %d", mo->socket_id, mo->id,
                 tx->dest_ip_ttl);
    return 0;
}

// The status fields hold text, so they are filled with formatted zeros; otherwise they would show
// nothing sensible before the first statistics arrive.
void format_srt_status_zero(manager_output *mo)
{
    srt_helper_format_duration(mo->status_srt_duration, 0);
    srt_helper_format_rtt(mo->status_srt_rtt, 0.0);
    srt_helper_format_mbps_rate(mo->status_srt_mbps_send_rate, 0.0);
    srt_helper_format_buffer_avail(mo->status_srt_buffer_avail, 0.0);
    srt_helper_format_period_packet_loss_pct(mo->status_srt_period_packet_loss_pct, 0.0);
}

void set_alarm(const manager_output *mo, alarm_state st)
{
    // Raising and clearing have to produce the same text, so the label is made from the copy in
    // the manager, not from the configuration record, which may have been edited since.
    char label[KD_ALARM_LABEL_SIZE];
    std::snprintf(label, sizeof label, "%s: %s", mo->configured_label, kTmrAlarm);
    kd_alarm_detected_in_worker_thread(label, st);
}

// The rates of the output's inputs (of the raw inputs under its virtual
// programs) that the output counts: of those streaming (logged), or of all.
int incoming_bps(const manager_output &mo, bool streaming_only)
{
    // Ids are gathered first and rates added afterwards, because the virtual input is resolved
    // into the raw inputs below its programs and has no rate of its own in this sum.
    dataset_ptr set(MO_INPUT_SET_MAX);
    unsigned not_streaming = 0;
    const int virt = virtual_input_get_ingress_id();
    for (const out_services &os : mo.unique_inputs) {
        if (os.input_id == virt) {
            // Resolved by program number. The streaming test below is not applied to these inputs
            // here.
            for (const routed_pgm_cfg &p : os.services)
                virtual_input_collect_raw_inputs_under_program(p.pnu, set.s);
            continue;
        }
        const manager_input *mi = manager_inputs_find_by_id(os.input_id);
        if (!mi)
            continue;
        if (!streaming_only || mi->streaming.load(std::memory_order_relaxed))
            kd_dataset_insert(set.s, os.input_id);
        else
            ++not_streaming;
    }
    int total = 0;
    for (size_t i = 0; i < set.size(); ++i) {
        // An id without a configuration record adds nothing to the total.
        const int id = set.at(i);
        if (const cfg_rx *rx = mcfcfg_rx_find_by_id(id)) {
            // The input manager's rate: its own where its PCRs hold another.
            const manager_input *mi = manager_inputs_find_by_id(id);
            // The configured rate stands in when the input has no manager.
            const int bps = mi ? mi->rate_bps : rx->ingress_bps;
            if (streaming_only)
                mcf_post_log(SQ_LOG_DEBUG, "Output %d rx bps including Input %d (bps %d)", mo.id, id, bps);
            total += bps;
        }
    }
    if (streaming_only)
        mcf_post_log(SQ_LOG_DEBUG, "Output %d aggregate rx bps: %d. Inputs: %u. Not streaming: %u", mo.id, total,
                     unsigned(set.size()), not_streaming);
    return total;
}

// Replaces the fill engine, whose rates are fixed when it is made. The new one is built before the
// old is destroyed, so a failed allocation leaves the output with a working engine at the old
// rates. The new engine starts its counts afresh, which is why callers compare the rates first.
void rebuild_fill(manager_output *mo, int bps_in, int bps_out)
{
    mcastfwdr_fill *f = mcastfwdr_fill_ctor(uint32_t(mo->id), bps_in, bps_out);
    if (!f)
        return; // the old record stays
    mcastfwdr_fill_dtor(mo->fill);
    mo->fill = f;
}

// The aggregate input rate is kept in the fill engine alone, and the functions that add or remove
// an input start from this value. Without an engine it reads as 0.
int fill_bps_in(const manager_output *mo)
{
    const mcastfwdr_tmr *tmr = mo->fill ? mcastfwdr_fill_get_tmr(mo->fill) : nullptr;
    return tmr ? mcastfwdr_tmr_get_bps_in(tmr) : 0;
}

// The receiver's key file: at most MO_RX_KEY_FILE_MAX bytes of PEM text.
// A longer file is refused (a cut PEM text would not parse).
int read_key_file(const char *path, std::string *out)
{
    // Returns -1 if the file cannot be opened and -2 if it is unreadable, empty or too long;
    // sync_ca_rx_session() logs the two differently. On failure *out is left as it was.
    const std::string full = kd::rooted(path);
    const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // One byte more than the limit, so that a file that is too long shows as got >
    // MO_RX_KEY_FILE_MAX instead of looking like one that just fits.
    char buf[MO_RX_KEY_FILE_MAX + 1];
    size_t got = 0;
    ssize_t n = 0;
    // A read may return less than asked for, so it is repeated until the end of the file (0), an
    // error (-1) or a full buffer.
    while (got < sizeof buf && (n = ::read(fd, buf + got, sizeof buf - got)) > 0)
        got += size_t(n);
    ::close(fd);
    if (n < 0 || got == 0 || got > MO_RX_KEY_FILE_MAX)
        return -2;
    out->assign(buf, got);
    return 0;
}

} // namespace

namespace mcf {

// Has to be set before outputs are built: the constructor reads it when it decides on sockets and
// the egress engine, and later calls do not add them.
void manager_outputs_records_only(bool on) { g_records_only = on; }
bool manager_outputs_are_records_only() { return g_records_only; }

// Control side, write lock held: the CA transmitter from the record's lowest CA session.
int sync_ca_tx_session(manager_output *mo, const cfg_tx *tx);
int sync_ca_rx_session(manager_output *mo, cfg_tx *tx);
// Step 6 of the build (output_tables.cpp).
void build_tables(manager_output *mo, cfg_tx *tx);
void free_table_readers(manager_output *mo);
void set_table_intervals(manager_output *mo);

int sync_ca_tx_session(manager_output *mo, const cfg_tx *tx)
{
    mcf_post_log(SQ_LOG_DEBUG, "Calling %s on Output %d", "__sync_ca_tx_session", mo->id);
    // The set is sorted, so its first element is the lowest id: rows with sessions 7, -1, 3 and 7
    // give {3, 7}, and 3 is used. Once it holds MO_CA_SESSIONS_MAX ids, new ones in later rows are
    // ignored, even lower ones.
    std::set<int> ids;
    for (const cfg_tx_input &s : mcf::records<cfg_tx_input>(tx->dest_services))
        if (s.ca_session_id != -1 && (ids.size() < MO_CA_SESSIONS_MAX || ids.count(s.ca_session_id)))
            ids.insert(s.ca_session_id);
    // No service asks for a session: the transmitter goes and the CAT is made again without it.
    // The -1 reports "inactive" as well as failure; the constructor ignores it.
    if (ids.empty()) {
        mcf_post_log(SQ_LOG_DEBUG, "Output %d CA session INACTIVE.", mo->id);
        biss2ca_tx_dtor(mo->biss2ca_tx);
        mo->biss2ca_tx = nullptr;
        __manager_output_init_cat(mo);
        return -1;
    }
    const int id = *ids.begin();
    // If the session has no record or is of another type, the function ends with 0 and leaves the
    // current transmitter in place.
    const cfg_ca *ca = mcfcfg_ca_session_find_by_id(id);
    if (!ca || ca->type != ECRTYPE_BISS2_CA)
        return 0;
    // Unlike the fill engine, the old transmitter is destroyed first. If the new one cannot be
    // made, the output has none, and the CAT is rebuilt to match.
    biss2ca_tx_dtor(mo->biss2ca_tx);
    mo->biss2ca_tx = biss2ca_tx_ctor(uint16_t(ca->biss2ca_esid), uint16_t(tx->orig_network_id), uint32_t(tx->dest_bps));
    if (!mo->biss2ca_tx) {
        mcf_post_log(SQ_LOG_WARN, "Output %d Failed construct BISS CA tx %d %d", mo->id, ca->biss2ca_esid,
                     tx->orig_network_id);
        __manager_output_init_cat(mo);
        return -1;
    }
    mcf_post_log(SQ_LOG_DEBUG, "Output %d CA session ACTIVE (%d).", mo->id, id);
    biss2ca_tx_set_ecm_pid(mo->biss2ca_tx, uint16_t(ca->biss2ca_ecm_pid));
    biss2ca_tx_set_emm_pid(mo->biss2ca_tx, uint16_t(ca->biss2ca_emm_pid));
    // One bit for each restriction, from the top bit down. Preventing descrambled forwarding and
    // inserting a watermark, for example, gives 128 + 32 = 160.
    uint8_t flags = 0;
    if (ca->prevent_descrambled_forward)
        flags |= 128;
    if (ca->prevent_decoded_forward)
        flags |= 64;
    if (ca->insert_watermark)
        flags |= 32;
    biss2ca_tx_set_flags(mo->biss2ca_tx, flags);
    // Entitles each receiver in the session's table that has a key; entries with no PEM text are
    // skipped.
    const int n = ca_key_table_get_length(ca->biss2ca_rxrs);
    for (int i = 0; i < n; ++i)
        if (const char *pem = ca_key_entry_get_key_pem(ca_key_table_get_entry(ca->biss2ca_rxrs, i)); pem && *pem)
            biss2ca_tx_entitle_rx_key(mo->biss2ca_tx, pem);
    // Comes after the PIDs are set, because a CAT tells receivers which PID carries the EMMs.
    __manager_output_init_cat(mo);
    mo->biss2ca_key_age = 0;
    // The EMMs are not prepared here; the flag leaves that to manager_output_prepare_emm(), which
    // clears it.
    mo->emm_prepare_due = true;
    return 0;
}

int sync_ca_rx_session(manager_output *mo, cfg_tx *tx)
{
    mcf_post_log(SQ_LOG_DEBUG, "Calling %s on Output %d", "__sync_ca_rx_session", mo->id);
    // No key file is configured: nothing to load, and a receiver made earlier is kept.
    if (!tx->priv_key_file[0])
        return 0;
    mcf_post_log(SQ_LOG_DEBUG, "Output %d CA RX session loading key.", mo->id);
    // The configured field may be full and lack a terminator; the precision stops the copy at its
    // end and the extra byte holds the terminator.
    char path[sizeof tx->priv_key_file + 1];
    std::snprintf(path, sizeof path, "%.*s", int(sizeof tx->priv_key_file), tx->priv_key_file);
    std::string pem;
    // The key is read before the old receiver is destroyed, so an unreadable file leaves the old
    // one in use. A key that is read but not accepted leaves the output without a receiver.
    const int rc = read_key_file(path, &pem);
    if (rc == -1) {
        mcf_post_log(SQ_LOG_WARN, "Output %d Failed open BISS CA rx key file", mo->id);
        return -1;
    }
    if (rc != 0) {
        mcf_post_log(SQ_LOG_WARN, "Output %d Failed read BISS CA rx key file", mo->id);
        return -1;
    }
    biss2ca_rx_dtor(mo->biss2ca_rx);
    mo->biss2ca_rx = biss2ca_rx_ctor(pem.c_str());
    if (!mo->biss2ca_rx) {
        mcf_post_log(SQ_LOG_WARN, "Output %d Failed construct BISS CA rx", mo->id);
        return -1;
    }
    // The key's 8-byte id is written as text into the configuration record, and listeners are told
    // only after the text is complete.
    uint8_t kid[8];
    biss2ca_rx_get_key_id(mo->biss2ca_rx, kid);
    char text[BISS2CA_EKID_TEXT_SIZE] = {};
    biss2ca_ekid_to_string(text, sizeof text, kid);
    std::snprintf(tx->ekid, sizeof tx->ekid, "%s", text);
    if (tx->param_ekid)
        kd_param_notify(tx->param_ekid);
    mcf_post_log(SQ_LOG_DEBUG, "Output %d CA RX session ACTIVE (%s).", mo->id, tx->ekid);
    return 0;
}

} // namespace mcf

extern "C" {

// Returns a pointer into the list, valid only until the list is changed; null when the input is
// not in it.
out_services *out_service_find(out_services_list *list, int input_id)
{
    if (!list)
        return nullptr;
    for (out_services &s : *list)
        if (s.input_id == input_id)
            return &s;
    return nullptr;
}

int manager_output_get_pcr_pid(const out_services *, int) { return -1; }

// Whether the output has what it needs to send: 1 or 0. Nothing may send before the configuration
// is loaded, and a decoder output needs neither an interface nor an address.
unsigned manager_output_can_xmit_data(const cfg_tx *tx)
{
    if (!tx || !mcf_ctrl_plane_configuration_is_loaded)
        return 0;
    if (tx->egress_type == EGRTYPE_DEC)
        return 1;
    if (!intf_is_up(tx->dest_intf) || cfg_tx_ip_fields_incomplete(tx))
        return 0;
    // In this mode the service rows are not looked at: the one chosen input must have a manager
    // and a routable record. Id 0 means none is chosen.
    if (tx->dest_single_input_mode == DEST_SIM_ON) {
        if (tx->dest_single_input_id == 0 || !manager_inputs_find_by_id(tx->dest_single_input_id))
            return 0;
        const cfg_rx *rx = mcfcfg_rx_find_by_id(tx->dest_single_input_id);
        return rx && rx->ingress_is_routable ? 1 : 0;
    }
    const int virt = virtual_input_get_ingress_id();
    // One row whose input has no manager or is not routable makes the whole output unfit, whatever
    // the other rows hold. Rows of the virtual input and incomplete rows neither count nor block,
    // so at least one complete row with a real input is needed for 1.
    unsigned usable = 0;
    for (const cfg_tx_input &s : mcf::records<cfg_tx_input>(tx->dest_services)) {
        if (s.input_id == -1 || s.input_prog_num == -1 || s.input_id == virt)
            continue;
        const manager_input *mi = manager_inputs_find_by_id(s.input_id);
        if (!mi || !mi->is_routable)
            return 0;
        ++usable;
    }
    return usable ? 1 : 0;
}

// Counts only what streams now, so the value changes as inputs come and go.
int manager_output_get_total_incoming_bps(const manager_output *mo) { return mo ? incoming_bps(*mo, true) : 0; }

// Builds the output in numbered steps, later ones using what earlier ones stored in mo. On -1 the
// parts made so far stay in mo, and manager_output_dtor() is what releases them. Call with the
// manager's previous resources already released, since the handles are overwritten without being
// closed.
int manager_output_ctor(manager_output *mo, cfg_tx *tx, const ip_stop_sdi_status *enc_status)
{
    if (!mo || !tx)
        return -1;
    const int bps = mcfcfg_tx_get_dest_bps_for_routing_mode(tx);
    // 1. identity and intervals
    mo->id = tx->dest_id;
    mo->type = tx->egress_type;
    // Set to "none" ahead of any step that can fail, so that a teardown after an early failure
    // finds no stale descriptors.
    mo->socket_id = -1;
    mo->redundant_socket_id = -1;
    mo->route_id[0] = mo->redundant_route_id[0] = '\0';
    mo->redundant_transmit = tx->redundant_transmit;
    mo->biss2ca_tx = nullptr;
    mo->biss2ca_rx = nullptr;
    mo->configured_tables_type = tx->dest_tables_type;
    mo->configured_asi_out_type = tx->dest_asi_output_type;
    // The precision keeps the copy within the source field even if it has no terminator.
    std::snprintf(mo->configured_label, sizeof mo->configured_label, "%.*s", int(sizeof tx->dest_ui_label) - 1,
                  tx->dest_ui_label);
    compute_intervals(mo, bps);
    // 2. distinct inputs
    update_unique_inputs(mo, tx);
    // 3. encoder check
    if (!encoder_allows(mo, tx, enc_status)) {
        mo->unique_inputs.clear();
        return -1;
    }
    // 4. sockets
    switch (tx->egress_type) {
    case EGRTYPE_ASI:
        // ASI and decoder sockets are looked up, not opened, so the destructor only forgets their
        // ids and does not close them.
        mo->socket_id = mcastfwdr_asi_get_socket_id(mo->id);
        std::snprintf(mo->route_id, sizeof mo->route_id, "%.118s %.7s", tx->dest_node, tx->dest_intf);
        break;
    case EGRTYPE_DEC: mo->socket_id = mcf_decoder_get_socket_id(mo->id); break;
    default:
        if (!g_records_only && open_net_sockets(mo, tx, bps) != 0) {
            mo->unique_inputs.clear();
            return -1;
        }
        break;
    }
    // 5. CA
    mcf::sync_ca_tx_session(mo, tx);
    // The results of both CA steps are ignored: an output without a session, or with a key that
    // cannot be loaded, is still built.
    mcf::sync_ca_rx_session(mo, tx);
    // 6. tables
    mcf::build_tables(mo, tx);
    // 7. engines: the pool and the queue hold what the output carries at
    // the higher of its rate and its inputs' configured ones.
    const int carried = incoming_bps(*mo, false);
    if (!g_records_only) {
        // The engine is given the address of mo's packet counter, so mo must not move while the
        // engine may count into it.
        mo->egress = mcastfwdr_egress_ctor(tx, mo->socket_id, mo->redundant_socket_id, &mo->ts_pkts_tx, carried);
        if (!mo->egress)
            return -1;
    }
    mo->pcrs = pcr_windows_ctor();
    // The fill engine starts with the rates of the inputs streaming now, while the queue below is
    // sized for all of them. Inputs that start later are added by
    // manager_output_update_input_rate().
    mo->fill = mcastfwdr_fill_ctor(uint32_t(mo->id), manager_output_get_total_incoming_bps(mo), bps);
    mo->pcr_pts_services = pcr_pts_services_ctor();
    mo->pcr_pts_history = pcr_pts_history_ctor();
    mo->inject_ts_queue = ts_pool_ctor(1000000, 100);
    // The nothrow form yields null on failure, so the queue is checked together with the other
    // engines below.
    mo->waiting.reset(new (std::nothrow) mcf::out_queue(mcf::out_queue_entries(bps, carried)));
    if (!mo->pcrs || !mo->fill || !mo->pcr_pts_services || !mo->pcr_pts_history || !mo->inject_ts_queue || !mo->waiting)
        return -1;
    mo->slots = mcf::slot_clock{};
    // The largest value stands for no due time yet; any real one is earlier.
    mo->first_due = UINT64_MAX;
    mo->table_injection_is_failing = 0;
    mo->tmr_too_low_alarm_is_set = 0;
    mo->ts_pkts_rx = 0;
    mo->ts_pkts_tx = 0;
    mo->inject_errors_counter = 0;
    mo->biss2ca_rx_ts_pkts = 0;
    mo->status_ts_buf_lvl = 0;
    mo->status_srt_status = 0;
    format_srt_status_zero(mo);
    // 8. ASI queue monitor and the settings built with
    mcastfwdr_asi_queue_monitor_init(mo->id, &mo->monitor, bps);
    mo->configured_dest_bps = bps;
    mo->cfg_single_input_rtg_id = uint32_t(tx->dest_single_input_id);
    mo->cfg_single_input_rtg_enabled = tx->dest_single_input_mode != DEST_SIM_OFF;
    return 0;
}

// Releases whatever the manager holds, including what a failed build left behind, and nulls each
// pointer after its release.
int manager_output_dtor(manager_output *mo)
{
    if (!mo)
        return 0;
    biss2ca_tx_dtor(mo->biss2ca_tx);
    mo->biss2ca_tx = nullptr;
    // The engine was built with the socket ids, so it has to go before the sockets are closed
    // below; a closed descriptor number can be reused by another file.
    mcastfwdr_egress_dtor(mo->egress);
    mo->egress = nullptr;
    pcr_windows_dtor(mo->pcrs);
    mo->pcrs = nullptr;
    mcastfwdr_fill_dtor(mo->fill);
    mo->fill = nullptr;
    mo->waiting.reset();
    pcr_pts_services_dtor(mo->pcr_pts_services);
    mo->pcr_pts_services = nullptr;
    pcr_pts_history_dtor(mo->pcr_pts_history);
    mo->pcr_pts_history = nullptr;
    mcf::klv::release_queue(mo->inject_ts_queue); // hand back the KLV packets it still holds
    ts_pool_dtor(mo->inject_ts_queue);
    mo->inject_ts_queue = nullptr;
    mo->unique_inputs.clear();
    mcf::free_table_readers(mo);
    biss2ca_rx_dtor(mo->biss2ca_rx);
    mo->biss2ca_rx = nullptr;
    // Only network outputs own their sockets. An SRT output whose socket_id is still -1 takes the
    // else branch, which also removes its route.
    if (mo->socket_id >= 0) {
        if (mo->type == EGRTYPE_NET) {
            mcastfwdr_kd_remote_close(mo->socket_id);
            mcf_post_log(SQ_LOG_DEBUG, "Closed Tx socket (%d) for Output %d", mo->socket_id, mo->id);
            if (mo->redundant_socket_id > 0) {
                mcastfwdr_kd_remote_close(mo->redundant_socket_id);
                mcf_post_log(SQ_LOG_DEBUG, "Closed Redundant Tx socket (%d) for Output %d", mo->redundant_socket_id,
                             mo->id);
            }
            mo->socket_id = mo->redundant_socket_id = -1;
            mcf_route_tx_delete(mo);
        } else {
            mo->socket_id = -1;
            mo->route_id[0] = '\0';
        }
    } else if (mo->type == EGRTYPE_NET) {
        // A build that failed after opening the redundant socket or adding routes.
        if (mo->redundant_socket_id > 0)
            mcastfwdr_kd_remote_close(mo->redundant_socket_id);
        mo->redundant_socket_id = -1;
        mcf_route_tx_delete(mo);
    }
    // An alarm still raised would otherwise outlive its output, with nobody left to clear it.
    if (mo->tmr_too_low_alarm_is_set) {
        set_alarm(mo, ALARM_INACTIVE);
        mo->tmr_too_low_alarm_is_set = 0;
    }
    return 0;
}

int manager_output_sync_unique_inputs(manager_output *mo)
{
    if (!mo)
        return -1;
    const cfg_tx *tx = mcfcfg_tx_find_by_id(mo->id);
    if (!tx)
        return -1;
    // Must come first: both rate sums below walk unique_inputs.
    update_unique_inputs(mo, tx);
    // An input added to (or taken from) the running output counts in its
    // rate at once, while it streams; its queue holds a second of them.
    manager_output_rebuild_fill_engine(mo);
    if (mo->waiting)
        mo->waiting->resize(mcf::out_queue_entries(mo->configured_dest_bps, incoming_bps(*mo, false)));
    return 0;
}

bool manager_output_uses_input(const manager_output *mo, int input_id)
{
    if (!mo)
        return false;
    for (const out_services &os : mo->unique_inputs)
        if (os.input_id == input_id)
            return true;
    return false;
}

bool manager_output_uses_klv_source(const manager_output *mo, int klv_source_id)
{
    if (!mo)
        return false;
    for (const out_services &os : mo->unique_inputs)
        for (const routed_pgm_cfg &p : os.services)
            if (p.klv_source_id == klv_source_id)
                return true;
    return false;
}

bool manager_output_uses_ca_session(const manager_output *mo, int ca_session_id)
{
    if (!mo)
        return false;
    for (const out_services &os : mo->unique_inputs)
        for (const routed_pgm_cfg &p : os.services)
            if (p.ca_session_id == ca_session_id)
                return true;
    return false;
}

// Adds the CA sessions of the programs taken from the virtual input; other inputs are passed over.
// The result is the length of the whole set, including what the caller had put in before, or -1 on
// a null argument.
int manager_output_collect_ca_ids(const manager_output *mo, kd_dataset *set)
{
    if (!mo || !set)
        return -1;
    const int virt = virtual_input_get_ingress_id();
    for (const out_services &os : mo->unique_inputs)
        if (os.input_id == virt)
            for (const routed_pgm_cfg &p : os.services)
                if (p.ca_session_id != -1)
                    kd_dataset_insert(set, p.ca_session_id);
    return int(kd_dataset_get_length(set));
}

// Takes the write lock itself, whereas the CA session functions above expect the caller to hold
// it. Returns -1 without a transmitter.
int manager_output_update_ecm(manager_output *mo)
{
    if (!mo || !mo->biss2ca_tx)
        return -1;
    // The word in play-out changes: keep the data path out meanwhile.
    mcf::write_lock lock;
    return biss2ca_tx_change_sw(mo->biss2ca_tx, nullptr) == 0 ? 0 : -1;
}

pcr_window_info *manager_output_find_pcr_window(manager_output *mo, int input_id, int pcr_pid)
{
    if (!mo || !mo->pcrs)
        return nullptr;
    return pcr_windows_find(mo->pcrs, input_id, pcr_pid);
}

// Corrects the aggregate by the difference instead of summing again: with 12,000,000 in the
// engine, an input going from 3,000,000 to 5,000,000 gives 14,000,000. A prev_bps of 0 means the
// input was not counted until now. mo must not be null.
int manager_output_update_input_rate(manager_output *mo, int input_id, int new_bps, int prev_bps)
{
    const int total = fill_bps_in(mo) + new_bps - prev_bps;
    if (total != fill_bps_in(mo)) // an engine for the same rates would only start its counts afresh
        rebuild_fill(mo, total, mo->configured_dest_bps);
    if (prev_bps == 0)
        mcf_post_log(SQ_LOG_DEBUG, "Output %d adding Input %u (bps %u) to aggregate input bps which is now %u", mo->id,
                     unsigned(input_id), unsigned(new_bps), unsigned(total));
    return 0;
}

int manager_output_update_on_input_stream_loss(manager_output *mo, int input_id, int input_bps)
{
    const int current = fill_bps_in(mo);
    if (current < 0)
        return -1;
    // Nothing is counted, or there is no engine, so there is nothing to subtract from.
    if (current == 0)
        return 0;
    // Held at 0, since the rate passed in may exceed what is left: 4,000,000 less 5,000,000 gives
    // 0.
    const int now = std::max(0, current - input_bps);
    mcf_post_log(SQ_LOG_DEBUG, "Output %d removing Input %u (bps %u) from aggregate input bps which is now %u", mo->id,
                 unsigned(input_id), unsigned(input_bps), unsigned(now));
    if (now != current)
        rebuild_fill(mo, now, mo->configured_dest_bps);
    return 0;
}

// Sums the streaming inputs from scratch, so it also corrects any drift left by the two functions
// above that work with differences. The engine is replaced only if the total differs.
int manager_output_rebuild_fill_engine(manager_output *mo)
{
    const int total = manager_output_get_total_incoming_bps(mo);
    if (total != fill_bps_in(mo))
        rebuild_fill(mo, total, mo->configured_dest_bps);
    return 0;
}

int manager_output_adjust_output_rate(manager_output *mo, cfg_tx *tx, int new_bps)
{
    mcf_post_log(SQ_LOG_DEBUG, "MCF: Output %d rate adjusting %u ==> %u (bps).", mo->id,
                 unsigned(mo->configured_dest_bps), unsigned(new_bps));
    // Stored after the log line, which still needs the old rate, and before the early return, so
    // that it holds for single-input routing too.
    mo->configured_dest_bps = new_bps;
    // With single-input routing only the hardware bit rate is set; tables, fill engine, slots and
    // queue are left as they are.
    if (mo->cfg_single_input_rtg_enabled) {
        mcastfwdr_asi_hw_cfg_bitrate(tx, new_bps, 0);
        return 0;
    }
    // The tables keep their periods in time, the slots go on at the new
    // rate from the next one (each PCR stamped for its slot's time).
    compute_intervals(mo, new_bps);
    // Needs the counts compute_intervals() has just stored in mo.
    mcf::set_table_intervals(mo);
    // The input rate is read from the old engine before that engine is replaced, so only the
    // output side changes.
    rebuild_fill(mo, fill_bps_in(mo), new_bps);
    mcastfwdr_output_set_rate(mo, new_bps);
    const int carried = incoming_bps(*mo, false);
    if (mo->waiting)
        mo->waiting->resize(mcf::out_queue_entries(new_bps, carried));
    // Null for an output built with records only.
    if (mo->egress)
        mcastfwdr_egress_set_rate(mo->egress, new_bps, carried);
    return 0;
}

// Returns 1 if the rate was changed in the running output and 0 if nothing was done. An output
// with a BISS-CA transmitter is turned down, because the transmitter was constructed for a given
// rate.
int manager_output_change_rate(manager_output *mo, cfg_tx *tx, int new_bps)
{
    if (!mo || mo->type != EGRTYPE_NET || mo->biss2ca_tx)
        return 0;
    manager_output_adjust_output_rate(mo, tx, new_bps);
    return 1;
}

int manager_output_prepare_emm(manager_output *mo)
{
    if (!mo || !mo->biss2ca_tx)
        return 0;
    // The mutex keeps other users of it off the transmitter while the EMMs are prepared. The flag
    // is cleared before the attempt, whatever its result. An output without a transmitter returns
    // 0 above and keeps its flag.
    std::lock_guard<std::mutex> guard(mo->ca_tx_mutex);
    mo->emm_prepare_due = false;
    return biss2ca_tx_prepare_emm(mo->biss2ca_tx);
}

} // extern "C"

// Settings the output rows copy into a running output (write lock held by
// the caller); the tables are regenerated afterwards.
extern "C" void manager_output_set_tables_type(manager_output *mo, tables_type type)
{
    // Setting the same type again must not wipe the counts below, or the tables would go empty
    // without need.
    if (!mo || mo->configured_tables_type == type)
        return;
    mo->configured_tables_type = type;
    output_table_config_t &t = mo->tables;
    // The SDT belongs to DVB, so its services and any section half read are dropped when the
    // output changes to another type.
    if (type != TABLES_TYPE_DVB) {
        t.sdt_info.num_service_info = 0;
        if (t.sdt_rdr)
            section_reader_clear(t.sdt_rdr);
    }
    // On any change of type the old VCT and EIT packets are forgotten by zeroing their counts,
    // along with one EIT length for the MGT, so nothing built for the old type is counted until
    // the tables are made again.
    t.vct_pkts_used = 0;
    for (int32_t &n : t.eit_pkts)
        n = 0;
    t.mgt_build_info.eit_len[1] = 0;
}

extern "C" void manager_output_set_asi_output_type(manager_output *mo, asi_output_type type)
{
    if (mo)
        mo->configured_asi_out_type = type;
}

extern "C" void manager_output_set_transport_stream_id(manager_output *mo, int ts_id)
{
    // The PAT carries this id, so the change shows only once that table is regenerated.
    if (mo)
        mo->tables.pat_ts_id = ts_id;
}

extern "C" void manager_output_reset_klv_latency_pid(manager_output *mo)
{
    // PID 0 is reserved for the PAT and so cannot name a KLV stream. Relaxed order is enough for
    // the store itself, as no other data is published with it.
    if (mo && mo->egress)
        mo->egress->klv_latency.pid.store(0, std::memory_order_relaxed);
}
