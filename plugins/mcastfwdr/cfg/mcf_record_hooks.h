/* What the configuration records ask of the layers above them: an ASI
 * output's rate as its port paces it (a routing-mode output takes its
 * routable input's rate, which the port can only approach), and a KLV
 * source's host route, set when its socket is made and removed with it,
 * unless another owner still uses it. The control installs the hooks when
 * the plug-in starts (mcf::install_hooks); before that, and after, every
 * member is a silent default (the rate asked for, no route), so a unit test
 * of the records alone still runs. Loop thread. */
#ifndef MCF_RECORD_HOOKS_H
#define MCF_RECORD_HOOKS_H

#include "cfg/mcf_cfg.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mcf_record_hooks {
    /* mcastfwdr_asi_calculate_actual_bps: the rate the port produces for
     * bps with its packet period moved by adjust_ticks; logged when log. */
    int (*asi_calculate_actual_bps)(int bps, int adjust_ticks, int log);
    /* mcf_route_rx_klv_add and mcf_route_rx_klv_delete (inputs/routes.h). */
    int (*route_rx_klv_add)(cfg_rx_klv *klv);
    int (*route_rx_klv_delete)(cfg_rx_klv *klv);
} mcf_record_hooks;

/* The installed hooks; every member is set (a silent default where none
 * was installed). */
extern mcf_record_hooks mcf_record_calls;
/* Null restores the silent defaults, as does a null member for itself.
 * Loop thread. */
void mcf_record_set_hooks(const mcf_record_hooks *h);

#ifdef __cplusplus
}
#endif

#endif
