// Engine parts that join the modules: the KLV sources following the
// configuration and the interfaces.
#include "base/mcf_state.h"
#include "cfg/mcf_cfg.h"
#include "control/mcf_control.h"

extern "C" {

// KLV source sockets follow the configuration and the interfaces.
void mcastfwdr_klv_sources_enable(const char *ifname)
{
    if (ifname)
        mcfcfg_rx_klv_enable_on_interface(&mcf_cfg, ifname);
    else
        mcfcfg_rx_klv_on_loaded(&mcf_cfg);
}
void mcastfwdr_klv_sources_disable(const char *ifname) { mcfcfg_rx_klv_disable_on_interface(&mcf_cfg, ifname); }

} // extern "C"
