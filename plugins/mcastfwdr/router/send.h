/* The send path: one received datagram of an input through the PID index
 * into the outputs' queues, and each output's slots filled as their time
 * comes (packet/out_queue.h): a routed packet whose time on its source's
 * clock has come (packet/input_clock.h), its PCR stamped for its slot; a
 * due table, CA, KLV packet or PCR of the output's own, copied into the
 * forwarder's packet ring; else the null packet. Each pool entry gets its
 * output PID and scrambling data.
 *
 * Multiplexer thread, ctrl_data_lock held for reading. No allocation. */
#ifndef MCF_SEND_H
#define MCF_SEND_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <ts_packet.h>

#include "packet/pcr_window.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct manager_input manager_input;
typedef struct manager_output manager_output;
typedef struct kd_dataset kd_dataset;

/* One received datagram (RTP header, if any, still on), received at
 * mi->rx_ns (monotonic ns; 0: now): 0, or -1 when it is refused or stops
 * at a packet without sync byte. tstamp may be null. */
int mcastfwdr_handle_and_send_msg_in(manager_input *mi, uint8_t *buf, int len, const struct timespec *tstamp);
/* One routed packet of input mi (its packet mi->pkt_pos, received at
 * mi->rx_ns) into the output's queue, to go out as out_pid (0: its own)
 * with CA session ca_id: 0, or -1 when the output takes none. */
int mcastfwdr_enqueue(manager_output *mo, manager_input *mi, int out_pid, int ca_id, const tsPkt *pkt, int in_pid);
/* Fills the output's slots up to card time now (monotonic ns): bytes
 * queued into its pool. An output none of whose inputs streams sends
 * nothing; one that could not fill its slots for a second starts them
 * afresh. */
int mcastfwdr_output_advance(manager_output *mo, int64_t now);
/* The same, its slots filled no further than a packet's delay on its
 * source's clock (input_clock.h) past the card time up to which its inputs'
 * datagrams have all been handled (handled_ns, by ingress source:
 * INGRESS_SRC_NUM + 1 entries, the virtual input's last; null: up to now):
 * an ingress thread the machine held up leaves its datagrams waiting in
 * their socket, and the output's slots wait for them as for a multiplexer
 * held up, rather than going on without what was due in them. */
int mcastfwdr_output_advance_to(manager_output *mo, int64_t now, const int64_t *handled_ns);
/* The output's rate changes in place (loop, write lock held): its slots go
 * on at the new rate from the next one. */
void mcastfwdr_output_set_rate(manager_output *mo, int bps);
/* The input's manager goes (loop, write lock held): its packets waiting in
 * the output go with it. */
void mcastfwdr_output_forget_input(manager_output *mo, int input_id);
/* The packet's copy in the packet ring (valid until the ring wraps once). */
tsPkt *mcastfwdr_get_dup_pkt(const tsPkt *pkt);
/* Inserts pid when new and rewrites the set's text into buf; 0. */
int mcastfwdr_update_pid_list(kd_dataset *set, char *buf, size_t size, int pid);

/* What the send path asks of the output managers, which sit a layer above
 * it: an ATSC output's STT brought to the time now when its slot comes,
 * and a packet of the KLV ring placed into an output's stream, handed back to
 * the ring (mcastfwdr_klv_mark_pkt_injected; the KLV thread reads the
 * output managers' list, so the send path does not call it directly).
 * Each member may be null; the output managers install theirs. Called on
 * the multiplexer thread, read lock held. */
typedef struct send_path_listener {
    int (*update_stt_table)(manager_output *mo);
    int (*klv_injected)(const uint8_t *pkt);
} send_path_listener;
/* Loop thread with the write lock held (or before the data threads run);
 * null restores the silent listener. */
void send_path_set_listener(const send_path_listener *l);

#ifdef __cplusplus
}
#endif

#endif
