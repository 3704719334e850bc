/* Host routes of multicast groups: one route per (group, interface), set
 * by the first owner and removed by the last. Loop thread only. */
#ifndef MCF_ROUTES_H
#define MCF_ROUTES_H

#include <stdbool.h>

#include "cfg/mcf_cfg.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct manager_input manager_input;
typedef struct manager_output manager_output;

/* Adds (is_add) or deletes the host route of `addr` (dotted quad) through
 * `intf` (eth0 to eth9 or lo) with route netlink. -1 when the pair does not
 * form a valid route ("Command format invalid" logged), else 0, also when
 * the kernel refused (logged as a warning). */
int mcf_route_apply_rule(const char *addr, const char *intf, bool is_add);

/* Whether this process may change routes and neighbours: always on the
 * card; off it only inside a named network namespace (a test's). */
bool mcf_route_may_change(void);

/* Route of an input manager from its record; nothing for a unicast input. */
void mcf_route_rx_add(manager_input *mi, const cfg_rx *rx);
void mcf_route_rx_delete(manager_input *mi);
/* A KLV source's route (none for "0.0.0.0"; -1 then and when shared). */
int mcf_route_rx_klv_add(cfg_rx_klv *klv);
int mcf_route_rx_klv_delete(cfg_rx_klv *klv);
void mcf_route_tx_add(manager_output *mo, const cfg_tx *tx);
void mcf_redundant_route_tx_add(manager_output *mo, const cfg_tx *tx);
void mcf_route_tx_delete(manager_output *mo);

/* What a route's uniqueness asks of the output managers, which sit beside
 * the input managers and call them: whether no other output manager has
 * the output's route, and whether any has `route_id`. Each member may be
 * null (no output managers: the route is unique, none has it); the control
 * installs the output managers' own with its hooks. */
typedef struct mcf_routes_listener {
    int (*output_has_unique_route)(const manager_output *mo);
    int (*output_route_exists)(const char *route_id);
} mcf_routes_listener;
/* Null restores the silent listener. */
void mcf_routes_set_listener(const mcf_routes_listener *l);

#ifdef __cplusplus
}
#endif

#endif
