// The plug-in entries and the control state they create and free.
#include "mcastfwdr.h"
#include "base/mmsg.h"
#include "router/phindex.h"
#include "srt/srt_helper.h"
#include "ingress/asi_kt33.h"
#include "asi/asi_ports.h"
#include "base/mcf_state.h"
#include "base/status_queue.h"
#include "control/mcf_control.h"
#include "egress/decoder_link.h"
#include "ingress/ingress.h"
#include "inputs/manager_inputs.h"
#include "inputs/virtual_input.h"
#include "klv/klv.h"
#include "mux/maintainer.h"
#include "mux/multiplexer.h"
#include "outputs/manager_output.h"
#include "param/mcf_rows.h"
#include "router/populate.h"
#include "rt/statistics.h"

#include <kd/exception_text.h>
#include <kerrow/alarm.h>
#include <kerrow/carrier.h>
#include <kerrow/frame.h>

#include <mpegts_log.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Brings the whole engine up and down for the framework, in an order that lets a start that broke
// off halfway be undone. mcastfwdr_init either stays idle, or sets g_active and builds the
// configuration, the lists, the loaded parameters, the receiving parts and finally the tick and
// callbacks. mcastfwdr_fini uses g_active to choose between a short exit and the full teardown,
// where threads and callbacks go before the data they work on. A failed start is not reported to
// the framework; it shows in the log only.
constexpr const char *kIngressAlarm = "Mux Ingress rate exceeded";
constexpr const char *kIngressAlarmText =
    "Triggered when the total ingress rate of all inputs exceeds maximum limit. Cleared when the number of inputs "
    "is reduced, or input rates are reduced.";

bool g_active = false; // from the start's list creation to the end of fini

// The fixed build switches, logged at start.
struct build_switch {
    const char *name;
    int value;
};
// Used only for the log lines at start: changing a number here changes what is logged, not what
// the engine does.
constexpr build_switch kSwitches[] = {
    {"MCASTFWDR_USE_DRIFT_COMPENSATION", 1},
    {"MCASTFWDR_USE_MMSG_RECV_SEND_COPY", 0},
    {"MCASTFWDR_CHECK_CC_OF_RX_PKTS", 1},
    {"MCASTFWDR_CHECK_CC_OF_TX_PKTS", 1},
    {"MCASTFWDR_INTRODUCE_CC_ERRORS", 0},
    {"MCASTFWDR_INTRODUCE_PTS_PCR_DRIFT", 0},
    {"MCASTFWDR_PARSE_PTS", 0},
    {"MCASTFWDR_USE_GPG", 0},
    {"MCASTFWDR_USE_IN_PLACE_ENCRYPTION", 1},
    {"MCASTFWDR_RUN_ENCRYPTION_THROUGHPUT_TEST", 0},
    {"MCASTFWDR_THROTTLE_SEND", 0},
    {"MCASTFWDR_MONITOR_UDP_RX_QUEUE", 0},
    {"MCASTFWDR_PID_ROUTE_TABLE_DEBUG", 0},
    {"MCASTFWDR_RUN_CORRUPT_PKTS_TEST", 0},
    {"MCASTFWDR_KLV_RECV_TIMESTAMP", 1},
    {"MCASTFWDR_INGRESS_RECV_TIMESTAMP", 1},
    {"MCASTFWDR_INGRESS_MINIMIZE_SOCKS", 1},
    {"MCASTFWDR_MONITOR_OUTBOUND_PIDS", 0},
    {"MCASTFWDR_DEBUG_ASI_INPUT", 0},
    {"MCF_ASI_INPUT_RATE_DETECT", 0},
    {"MCASTFWDR_BISS2_DEBUG", 0},
    {"MCF_DL_THREADS", 0},
};
static_assert(sizeof kSwitches / sizeof kSwitches[0] == 22);

// MPEG-TS library messages: its levels run the other way round.
void on_mpegts_log(void *, mpegts_log_level level, const char *fmt, ...)
{
    char text[MCF_LOG_TEXT_SIZE];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    const size_t n = std::strlen(text);
    if (n && text[n - 1] == '\n')
        text[n - 1] = '\0';
    // Levels inside the range are mirrored, so a value of 1 becomes 2; a value outside it is
    // logged as debug.
    const int lvl = level >= MPEGTS_LOG_DEBUG && level <= MPEGTS_LOG_ERR ? 3 - int(level) : SQ_LOG_DEBUG;
    // Passed as an argument, so that a percent sign in the finished text is not read as a format.
    mcf_post_log(lvl, "%s", text);
}

void on_tick(void *) { mcf::maintenance_pass(); }

} // namespace

extern "C" {

void mcastfwdr_init(plugin_load_info *pli) noexcept
{
    try {
        mcf_pli = pli;
        carrier_node *self = kd_carrier_get_self();
        if (!self)
            return;
        // Staying idle takes all four conditions. g_active is still false then, which sends fini
        // down its short path.
        if (kd_carrier_is_compatible(self, "KT-3300") && !kd_carrier_frame_is_master() && !mcf_decoder_exists() &&
            !mcastfwdr_asi_exists()) {
            mcf_post_log(SQ_LOG_DEBUG, "Started Idle");
            return;
        }
        mcf_post_log(SQ_LOG_DEBUG, "Starting..");
        for (const build_switch &s : kSwitches) {
            char name[64];
            std::snprintf(name, sizeof name, "%s:", s.name);
            mcf_post_log(SQ_LOG_DEBUG, "%-53s%d", name, s.value);
        }

        // From here on a failed step returns with what fini undoes.
        g_active = true;
        mcf::install_hooks();
        // Returning here leaves g_active set, so fini runs in full and its steps have to cope with
        // parts that were never started.
        if (mcastfwdr_cfg_init(&mcf_cfg) != 0) {
            mcf_post_log(SQ_LOG_ERROR, "MCF: Failed to create the configuration lists");
            return;
        }
        mcastfwdr_maintainer_init();
        mcastfwdr_statistics_init();
        mcf_status_queue_init(pthread_self());
        if (!circbuf && !(circbuf = kd_circbuf_ctor(MCF_CIRCBUF_SIZE, MCF_CIRCBUF_MAX_WRITE))) {
            mcf_post_log(SQ_LOG_ERROR, "MCF: Failed to create the packet ring");
            return;
        }
        mmsg_list_tx_ctor();
        // Must come before the virtual input's start, which adds its manager to this list.
        manager_inputs_init();
        manager_outputs_init();
        phindex_init(mcastfwdr_phindex_populate, mcastfwdr_phindex_depopulate);
        mcastfwdr_setup_params(&mcf_cfg, pli);
        mcastfwdr_virtual_inputs_init();
        mcastfwdr_asi_init();
        mcastfwdr_asi_carrier_init();
        mcastfwdr_decoder_link_init();
        store_ca_sessions_load_params();
        store_inputs_net_load_params();
        store_klv_sources_load_params();
        store_outputs_load_params();
        mcastfwdr_ingress_init();
        mcastfwdr_klv_init(pli);
        mcastfwdr_mux_init();
        kd_frame_timeout_register(kd_frame_plugin_get_name(pli), on_tick, nullptr, 1.0, 1, pli);
        mcf::register_listeners(pli);
        kd_alarm_register(kIngressAlarm, kIngressAlarmText);
        mpegts_set_on_log(on_mpegts_log, nullptr);
        mcf_post_log(SQ_LOG_DEBUG, "Started Active");
    } catch (...) {
        // An exception has to end here, since one that leaves a noexcept function terminates the
        // process. What was already started stays up until fini.
        mcf_post_log(SQ_LOG_ERROR, "MCF: start failed: %s", kd::exception_text());
    }
}

cuvent_action mcastfwdr_fini(void) noexcept
{
    mcf_post_log(SQ_LOG_DEBUG, "Stopping");
    if (!g_active) {
        mcf_post_log(SQ_LOG_DEBUG, "Stopped");
        mcf_pli = nullptr;
        mcf_decoder_exists_forget();
        return CUVACT_SUCCESS;
    }
    // The library's hook must not outlive this code.
    mpegts_set_on_log(nullptr, nullptr);
    // An alarm left raised would outlast the engine that is there to clear it.
    if (mcf_ctrl_plane_ingress_bps_exceeded_alarm_is_set) {
        kd_alarm_detected(kIngressAlarm, ALARM_INACTIVE);
        mcf_ctrl_plane_ingress_bps_exceeded_alarm_is_set = 0;
    }
    mcastfwdr_mux_fini();
    // The KLV thread walks the outputs, so it is joined before manager_outputs_fini takes them
    // down.
    mcastfwdr_klv_fini();
    mcf::release_listeners();
    // Ends the tick before the inputs and outputs it maintains are taken down. The call needs
    // mcf_pli, which is therefore cleared only at the very end.
    kd_frame_stop_watcher(kd_frame_plugin_get_name(mcf_pli), mcf_pli);
    // Deletes its manager from the input list, so it has to run before manager_inputs_fini.
    mcastfwdr_virtual_inputs_fini();
    phindex_fini();
    manager_outputs_fini();
    // The outputs' pools point into the ingress receive areas: the ingress
    // goes once their egress threads have ended.
    mcastfwdr_ingress_fini();
    manager_inputs_fini();
    // The pointer is set back to null because mcastfwdr_init creates a ring only when it finds
    // none.
    if (circbuf) {
        kd_circbuf_dtor(circbuf);
        circbuf = nullptr;
    }
    mcastfwdr_asi_carrier_fini();
    mcastfwdr_asi_fini();
    mcastfwdr_decoder_link_fini();
    mcastfwdr_statistics_fini();
    mcastfwdr_maintainer_fini();
    // Every SRT session is closed and nothing drives them any more: the
    // library's threads end before this code may be unloaded.
    srt_lib_fini();
    // Every thread that posts is joined now: the queue can go, with its
    // log lines written.
    mcf_status_queue_fini();
    mmsg_list_tx_dtor();
    mcastfwdr_cfg_fini(&mcf_cfg);
    mcf::remove_hooks();
    // The totals are globals; without this, a new start in the same loaded library would count on
    // from the old values.
    for (auto *c : {&totals.ip_packets_rx, &totals.ip_packets_tx, &totals.ts_packets_rx, &totals.ts_packets_tx,
                    &totals.total_rate_rx})
        c->store(0, std::memory_order_relaxed);
    mcf_ctrl_plane_configuration_is_loaded = 0;
    mcf_ctrl_plane_external_systems_connected = 0;
    startup_time_current = 0;
    // From here on a repeated call takes the short path.
    g_active = false;
    mcf_decoder_exists_forget();
    mcf_post_log(SQ_LOG_DEBUG, "Stopped");
    mcf_pli = nullptr;
    return CUVACT_SUCCESS;
}

} // extern "C"
