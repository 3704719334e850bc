// The run-time side of one configured output (cfg_tx): its transmit
// sockets (or the ASI port's or decoder link's), the programs it carries
// per input, the repetition intervals and state of the tables it
// generates, its BISS-CA transmitter and receiver, and its data-path
// engines (egress thread and pool, the queue of routed packets and its
// slots, PCR windows, the record of its rates, PCR/PTS monitors, KLV
// injection pool).
//
// This is the record as the data path reads it; the output managers'
// functions (making, changing and deleting them) are in
// outputs/manager_output.h, a layer above. Everything that changes a
// manager runs on the loop thread with ctrl_data_lock held for writing; the
// data threads read managers under the read lock. Managers live in a list
// whose nodes never move.
#pragma once

#include "asi/asi_ports.h"
#include "egress/egress.h"
#include "egress/ts_pool.h"
#include "pcr_pts_analysis/pcr_pts.h"
#include "packet/fill.h"
#include "packet/input_rx.h"
#include "packet/out_queue.h"
#include "packet/pcr_window.h"
#include "tables/local_tables.h"
#include "cfg/mcf_lists.h"
#include "ingress/manager_input.h"

#include <biss2ca_rx.h>
#include <biss2ca_tx.h>
#include <section_reader.h>
#include <ts_packet.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct kd_dataset;

enum {
    MO_PID_MAPS_MAX = 66, // PID maps of one routed program
    MO_PMTS_MAX = 100,    // PMTs of one output
    MO_EIT_SLOTS = 4,     // EIT-0 .. EIT-3
    MO_RRT_PKTS = 6,
    MO_VCT_PKTS = 10,
    MO_SDT_SECTION_MAX = 2048, // the SDT carousel's section room
    MO_PMT_SECTION_MAX = 1024,
    MO_INPUT_SET_MAX = 50,    // inputs counted into an output's rate
    MO_CA_SESSIONS_MAX = 5,   // CA sessions looked at per output
    MO_RX_KEY_FILE_MAX = 2048 // receiver private key file, PEM text
};

// ---- what an output carries ----
struct pid_map {
    int32_t in_pid;
    int32_t out_pid;
};

// One routed program of one input.
struct routed_pgm_cfg {
    int32_t source_id;
    int32_t pnu;               // the input's program number
    int32_t overwrite_pnu_out; // the output's program number when above 0
    int32_t klv_source_id;     // -1 none
    local_string name;
    local_string provider;
    int32_t major_channel_number;
    int32_t minor_channel_number;
    int32_t modulation_mode;
    int32_t service_type;
    int32_t carrier_frequency;
    uint32_t num_pid_maps;
    pid_map pid_maps[MO_PID_MAPS_MAX];
    uint32_t pid_maps_ver;
    int32_t ca_session_id; // -1 none
    int32_t orig_network_id;
};

// The programs an output takes from one input.
struct out_services {
    int32_t input_id;
    std::vector<routed_pgm_cfg> services;
};
using out_services_list = std::vector<out_services>;

// ---- generated tables ----
struct pmt_build_info {
    int32_t input_id;
    int32_t prog_num; // the input's program number
    int32_t ingress_pmt_version;
    int32_t klv_pid; // 8191 none
    int32_t out_pnu;
    int32_t egress_pmt_version;
    uint32_t pid_maps_version;
    int32_t ca_ecm_pid; // 8191 none
    int32_t ca_esid;    // -1 none
    int32_t ca_onid;    // -1 none
};

// One PMT as the output sends it.
struct pmt_data {
    local_pmt pmt;
    pmt_build_info info;
};

struct mgt_build_info {
    int32_t rrt_len;
    int32_t vct_len;
    int32_t eit_len[MO_EIT_SLOTS];
};

// The tables of one output with their versions and carousels. Versions
// count modulo 32; the sent flags are set by the send path once the
// current version has gone out.
struct output_table_config_t {
    // PAT, CAT
    tsPkt pat_pkt;
    int32_t pat_ts_id;
    int32_t pat_pkt_cc;
    int32_t pat_ver;
    uint32_t pat_sent;
    tsPkt cat_pkt;
    int32_t pmt_pid[MO_PMTS_MAX]; // PMT PIDs in PAT order
    // SDT
    section_reader *sdt_rdr; // owned, PID 17
    int32_t sdt_ver;
    uint32_t sdt_sent;
    // send-path bookkeeping
    uint32_t last_sys_packet;
    uint32_t last_pat_packet;
    uint32_t last_cat_packet;
    // PMTs
    int32_t num_pmts;
    ::pmt_data pmt_data[MO_PMTS_MAX];
    section_reader *pmt_rdrs[MO_PMTS_MAX]; // owned, one per PMT
    local_sdt_entry sdt_info;
    // ATSC
    int32_t atsc_pkt_cc;
    tsPkt mgt_pkt;
    int32_t mgt_ver;
    uint32_t mgt_sent;
    uint32_t last_mgt_packet;
    tsPkt stt_pkt;
    uint32_t last_stt_packet;
    int32_t rrt_pkts_used;
    tsPkt rrt_pkts[MO_RRT_PKTS];
    tsPkt *rrt_cur_pkt;
    int32_t rrt_ver;
    uint32_t rrt_sent;
    uint32_t last_rrt_packet;
    tsPkt vct_pkts[MO_VCT_PKTS];
    tsPkt *vct_cur_pkt;
    int32_t vct_pkts_used;
    int32_t vct_ver;
    uint32_t vct_sent;
    uint32_t last_vct_packet;
    tsPkt eit_pkt[MO_EIT_SLOTS][MO_PMTS_MAX];
    uint32_t last_eit_packet[MO_EIT_SLOTS][MO_PMTS_MAX];
    int32_t eit_pid[MO_EIT_SLOTS][MO_PMTS_MAX];
    int32_t eit_pkts_cc[MO_EIT_SLOTS];
    int32_t eit_pkts[MO_EIT_SLOTS];
    int32_t eit_ver[MO_EIT_SLOTS];
    uint32_t eit_sent[MO_EIT_SLOTS];
    ::mgt_build_info mgt_build_info;
    local_vct vct_info;
    local_eit eit_info[MO_EIT_SLOTS][MO_PMTS_MAX];
    uint32_t eit_last_updated_secs;
};

// ---- the output manager ----
struct manager_output {
    int32_t id; // dest_id
    egress_types type;
    // NET: the UDP transmit socket or -1; ASI: the port's; DEC: the decoder link's.
    int32_t socket_id;
    char route_id[128]; // host route "%s %s"; ASI: node and interface; DEC: empty
    int32_t redundant_socket_id;
    char redundant_route_id[128];
    redundant_xmit_select redundant_transmit;
    // owned engines
    mcastfwdr_egress *egress;
    pcr_window_infos *pcrs;
    mcastfwdr_fill *fill;
    ::pcr_pts_services *pcr_pts_services;
    ::pcr_pts_history *pcr_pts_history;
    mcastfwdr_ts_pool *inject_ts_queue; // KLV packets to inject (KLV thread writes)
    // multiplexer: the PAT could not be placed; the TMR alarm's state
    std::atomic<uint32_t> table_injection_is_failing;
    std::atomic<uint32_t> tmr_too_low_alarm_is_set;
    out_services_list unique_inputs; // distinct inputs in order of first appearance
    output_table_config_t tables;
    // repetition intervals, in packets of the output
    uint32_t PTKS_PER_SYS;
    uint32_t PTKS_PER_PAT;
    uint32_t PTKS_PER_CAT;
    uint32_t PTKS_PER_PMT;
    uint32_t PTKS_PER_SDT;
    asi_queue_monitor monitor;
    uint32_t PKTS_PER_MGT;
    uint32_t PKTS_PER_STT;
    uint32_t PKTS_PER_RRT;
    uint32_t PKTS_PER_VCT;
    uint32_t PKTS_PER_EIT;
    // status, copied to the record once a second
    std::atomic<uint64_t> ts_pkts_rx; // packets routed to the output (multiplexer)
    std::atomic<uint64_t> ts_pkts_tx; // packets sent (egress thread)
    kd_log_brake pool_full_brake{};   // multiplexer: packets dropped on a full pool
    // The multiplexer's. The packet count at the last free slot: a routed
    // packet's slot is followed by a due table packet when none came for
    // the least spacing of the tables. Where a PCR stream of the output
    // falls due for a PCR of its own, in a free slot and in any slot. Per
    // PID on the output (pid_flow): the continuity counter last sent, what
    // its counters are moved by so that a loss shows as a jump, and
    // whether its last packet was dropped, with that packet's counter
    // (where a repeat of it goes).
    uint32_t last_free_slot;
    uint32_t own_pcr_free_at, own_pcr_any_at;
    bool own_pcr_due;
    uint32_t pid_flow[8192];
    // The output PIDs its PMTs name as video, a bit each (the loop writes
    // them with the tables): an overbooked output drops their PES first.
    uint64_t pid_video[8192 / 64];
    // The output PIDs its PMTs list, a bit each: a packet queued while its
    // PID was listed keeps the kind it had then (a PMT that changes since
    // leaves the packets before it what they were).
    uint64_t pid_listed[8192 / 64];
    kd_log_brake over_rate_brake{}; // packets dropped beyond the output's rate
    kd_log_brake late_brake{};      // packets of a late input dropped as too late
    kd_log_brake held_brake{};      // the machine held the output up: how long, what it cost
    kd_log_brake held_drop_brake{}; // packets held up too long to go out in time, dropped
    // The multiplexer's: the routed packets waiting for their slots, the
    // slots against the card's clock, and the first slot a waiting packet
    // is due in (packet/out_queue.h). Made and resized on the loop with
    // the write lock held.
    std::unique_ptr<mcf::out_queue> waiting;
    mcf::slot_clock slots;
    uint64_t first_due = UINT64_MAX;
    int32_t status_ts_buf_lvl;
    int32_t status_srt_status;
    char status_srt_duration[MCF_SRT_DURATION_LEN];
    char status_srt_rtt[MCF_SRT_RTT_LEN];
    char status_srt_mbps_send_rate[MCF_SRT_RATE_LEN];
    char status_srt_buffer_avail[MCF_SRT_PCT_LEN];
    char status_srt_period_packet_loss_pct[MCF_SRT_PCT_LEN];
    int32_t status_srt_pkt_send_loss_total;
    int32_t status_srt_pkt_recv_loss_total;
    int32_t status_srt_pkt_retrans_total;
    int32_t status_srt_pkt_send_drop_total;
    int32_t status_srt_pkt_recv_drop_total;
    int32_t status_srt_pkt_flow_window;
    int32_t status_srt_pkt_flight_size;
    int32_t status_srt_byte_avail_send_buffer_size;
    int32_t status_srt_byte_avail_recv_buffer_size;
    int32_t status_srt_pkt_send_buffer_not_acked;
    std::atomic<uint32_t> inject_errors_counter; // KLV thread counts, multiplexer resets
    std::atomic<uint32_t> biss2ca_rx_ts_pkts;
    // the settings the manager was built with
    int32_t configured_dest_bps;
    char configured_label[32];
    tables_type configured_tables_type;
    asi_output_type configured_asi_out_type;
    bool cfg_single_input_rtg_enabled;
    uint32_t cfg_single_input_rtg_id;
    // BISS-CA, owned
    ::biss2ca_tx *biss2ca_tx;
    uint32_t biss2ca_key_age; // seconds since the last ECM word change
    ::biss2ca_rx *biss2ca_rx;
    // The transmitter's EMM preparation (RSA for every receiver) runs on
    // the loop thread outside ctrl_data_lock, holding ca_tx_mutex; the
    // data path calls the transmitter only while it holds the mutex, taken
    // with manager_output_ca_tx_try_lock, and never waits for it (it skips
    // the transmitter for that packet). The prepared set then goes on air
    // in one step at the start of an EMM cycle.
    std::mutex ca_tx_mutex;
    bool emm_prepare_due; // loop thread: a receiver or flag change to prepare
};

extern "C" {
int manager_output_get_bps(const manager_output *mo); // configured destination rate
// Data path: true when it may call the transmitter now (then unlock).
bool manager_output_ca_tx_try_lock(manager_output *mo);
void manager_output_ca_tx_unlock(manager_output *mo);
} // extern "C"
