// The forwarder's shared state (base/mcf_state.h).
#include "base/mcf_state.h"

#include <kerrow/carrier.h>

#include <atomic>
#include <cstring>

extern "C" {
plugin_load_info *mcf_pli = nullptr;
// Writers first: a steady stream of data-thread readers must not starve the
// loop's changes. Nobody takes the read side twice.
pthread_rwlock_t ctrl_data_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
kd_circbuf *circbuf = nullptr;
mcastfwdr_totals totals;
uint32_t mcf_ctrl_plane_configuration_is_loaded = 0;
uint32_t mcf_ctrl_plane_external_systems_connected = 0;
uint32_t mcf_ctrl_plane_ingress_bps_exceeded_alarm_is_set = 0;
uint8_t startup_time_current = 0;
}

namespace {
// The decoder test is worked out once per load.
int g_decoder_cached = -1;
// The highest real-time priority a data thread runs at; 0: none does.
std::atomic<int> g_data_priority{0};
} // namespace

namespace mcf {

void data_thread_setup(const char *name, int priority)
{
    rt_thread_setup(name, priority);
    int policy = 0;
    sched_param p{};
    if (pthread_getschedparam(pthread_self(), &policy, &p) != 0 || policy != SCHED_FIFO)
        return;
    int seen = g_data_priority.load();
    while (p.sched_priority > seen && !g_data_priority.compare_exchange_weak(seen, p.sched_priority))
        ; // another data thread's came first: compared again
}

write_lock::write_lock()
{
    // Raised before it waits: once it holds the lock nothing the data
    // threads would have waited for runs before it. Refused (no right to
    // real-time scheduling), it holds the lock as it is.
    const int above = g_data_priority.load(std::memory_order_relaxed) + 1;
    int policy = 0;
    sched_param own{};
    if (above > 1 && pthread_getschedparam(pthread_self(), &policy, &own) == 0 &&
        (policy != SCHED_FIFO || own.sched_priority < above)) {
        const sched_param raised{above};
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &raised) == 0) {
            policy_ = policy;
            param_ = own;
        }
    }
    pthread_rwlock_wrlock(&ctrl_data_lock);
}

write_lock::~write_lock()
{
    pthread_rwlock_unlock(&ctrl_data_lock);
    if (policy_ >= 0)
        pthread_setschedparam(pthread_self(), policy_, &param_);
}

} // namespace mcf

extern "C" {

bool mcf_decoder_exists(void)
{
    if (g_decoder_cached < 0) {
        carrier_node *self = kd_carrier_get_self();
        if (!self)
            return false; // asked again once a carrier is known
        char label[64] = {};
        g_decoder_cached = kd_carrier_is_compatible(self, "KT-3300") &&
                           kd_carrier_get_function_label(self, label, sizeof label) >= 0 &&
                           std::strcmp(label, "decode") == 0;
    }
    return g_decoder_cached == 1;
}

void mcf_decoder_exists_forget(void) { g_decoder_cached = -1; }

bool mcastfwdr_asi_exists(void)
{
    carrier_node *self = kd_carrier_get_self();
    return self && kd_carrier_get_port_index(self, 1, carrier_portid(9)) >= 0;
}

} // extern "C"
