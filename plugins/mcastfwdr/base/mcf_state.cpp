// The forwarder's shared state (base/mcf_state.h).
#include "base/mcf_state.h"

#include <kerrow/carrier.h>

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
} // namespace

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
