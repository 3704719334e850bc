/* The configuration's record lists: adding, finding, comparing and removing
 * inputs, outputs, KLV sources and CA sessions, and the checks across a
 * list. Loop thread; the lists change under ctrl_data_lock held for writing
 * where running managers read them. */
#ifndef MCF_LISTS_H
#define MCF_LISTS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "cfg/mcf_cfg.h"

#ifdef __cplusplus
extern "C" {
#endif
/* Declared by its struct tag alone, so the header can pass pointers to the set without including
   the library's header. C11 and C++ both allow the same typedef to be repeated. */
typedef struct kd_dataset kd_dataset;

/* ---- records and rows ---- */
cfg_rx *mcfcfg_rx_add_net(int id);
/* An id of -1 asks for the smallest free one. Null means a refused id, no free id or no memory. */
cfg_rx_klv *mcfcfg_add_klv_source(int id);
cfg_ca *mcfcfg_add_ca_session(int id);
/* The output adds work on the configuration passed in; the input, KLV and CA adds work on the
   global one. */
cfg_tx *mcfcfg_tx_add_net(mcastfwdr_cfg *cfg, int id);
cfg_tx *mcfcfg_tx_add_asi(mcastfwdr_cfg *cfg, int id);
/* Drop the pointer after a removal: the node is pooled, and a later add may hand it out as another
   record. */
int mcfcfg_rx_rem(cfg_rx *rx);
int mcfcfg_remove_klv_source(cfg_rx_klv *klv);
int mcfcfg_remove_ca_session(cfg_ca *ca);
cfg_rx *mcfcfg_rx_find_by_id(int id);
cfg_rx_klv *mcfcfg_rx_klv_find_by_id(int id);
cfg_ca *mcfcfg_ca_session_find_by_id(int id);
cfg_tx *mcfcfg_tx_find_by_id(int id);
cfg_rx *mcfcfg_rx_find_by_ui_label(const char *label);
cfg_rx_klv *mcfcfg_rx_klv_find_by_ui_label(const char *label);
cfg_ca *mcfcfg_ca_session_find_by_ui_label(const char *label);
cfg_tx *mcfcfg_tx_add_dec(mcastfwdr_cfg *cfg, int id);
int mcfcfg_tx_rem(cfg_tx *tx);
/* Answers -1, 0 or 1; neither record may be null. */
int mcfcfg_tx_cmp_id(const cfg_tx *a, const cfg_tx *b);
int mcfcfg_tx_get_dest_bps_for_routing_mode(const cfg_tx *tx);
/* The id is computed from the port, not searched for. */
cfg_rx *mcfcfg_rx_add_asi(int port_index);
cfg_rx *mcfcfg_rx_add_xsb(int ui_slot, int index, int routable);
cfg_rx *mcfcfg_rx_add_virt(void);
cfg_rx *mcfcfg_rx_find_by_port(int port);
int mcfcfg_rx_cmp_id(const cfg_rx *a, const cfg_rx *b);
bool mcfcfg_port_used_in_net_inputs(const mcastfwdr_cfg *cfg, int port);
cfg_rx_klv *mcfcfg_rx_klv_find_by_sockfd(int fd);
cfg_rx_klv *mcfcfg_rx_klv_find_by_lastpkt(const uint8_t *pkt);
int mcfcfg_rx_klv_cmp_id(const cfg_rx_klv *a, const cfg_rx_klv *b);
int mcfcfg_rx_klv_cmp_ui_label(const cfg_rx_klv *a, const cfg_rx_klv *b);
unsigned mcfcfg_rx_klv_collect_socket_ids(kd_dataset *set);
/* True when no other source shares the route. */
bool mcfcfg_rx_klv_member_has_unique_route(const mcastfwdr_cfg *cfg, const cfg_rx_klv *klv);
bool mcfcfg_route_exists_in_klv_sources(const mcastfwdr_cfg *cfg, const char *route_id);
bool mcfcfg_port_used_in_klv_sources(const mcastfwdr_cfg *cfg, int port);
int mcfcfg_ca_session_cmp_id(const cfg_ca *a, const cfg_ca *b);
void mcfcfg_tx_input_update_klv_source_params(mcastfwdr_cfg *cfg);
void mcfcfg_tx_input_update_ca_session_params(mcastfwdr_cfg *cfg);
/* Services on other sessions are left alone and not announced. */
void mcfcfg_tx_input_clear_ca_session(mcastfwdr_cfg *cfg, int session_id);
#ifdef __cplusplus
}
#endif

#endif
