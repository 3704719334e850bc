/* The forwarder's shared state: the configuration records, the control lock
 * that guards the running side of them, the packet ring, the totals, and
 * what the plug-in learnt of its card. Made and cleared by the plug-in
 * entries; everything here is read by every layer above. Loop thread
 * unless a field says otherwise. */
#ifndef MCF_STATE_H
#define MCF_STATE_H

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <kerrow/pipe.h>
#include <kerrow/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The configuration root (cfg/mcf_cfg.h); defined with the records. */
typedef struct mcastfwdr_cfg mcastfwdr_cfg;

extern mcastfwdr_cfg mcf_cfg;
/* Guards the running managers, the PID index and what they read of the
 * records: written by the loop only, read by the data threads. */
extern pthread_rwlock_t ctrl_data_lock;
extern plugin_load_info *mcf_pli;
extern uint32_t mcf_ctrl_plane_configuration_is_loaded;
extern uint32_t mcf_ctrl_plane_external_systems_connected;
extern uint32_t mcf_ctrl_plane_ingress_bps_exceeded_alarm_is_set;
extern uint8_t startup_time_current;
/* The packet ring: packets the forwarder makes or rewrites. */
extern kd_circbuf *circbuf;

/* This card has ASI ports; this card is a decoder card (worked out once per
 * load, once a carrier is known; mcf_decoder_exists_forget starts over). */
bool mcastfwdr_asi_exists(void);
bool mcf_decoder_exists(void);
void mcf_decoder_exists_forget(void);

#ifdef __cplusplus
}

#include <atomic>

extern "C" {
// Counters the multiplexer keeps current; total_rate_rx is written by the
// maintenance pass. Atomic, relaxed: data threads add, the loop reads.
struct mcastfwdr_totals {
    std::atomic<int32_t> ip_packets_rx{0};
    std::atomic<int32_t> ip_packets_tx{0};
    std::atomic<int32_t> ts_packets_rx{0};
    std::atomic<int32_t> ts_packets_tx{0};
    std::atomic<int32_t> total_rate_rx{0};
};
extern mcastfwdr_totals totals;
}

// Sizes of the forwarder's packet ring.
constexpr size_t MCF_CIRCBUF_SIZE = 37500000;
constexpr size_t MCF_CIRCBUF_MAX_WRITE = 10 * 1514;
// Aggregate ingress above this raises "Mux Ingress rate exceeded".
constexpr int64_t MCF_INGRESS_LIMIT_BPS = 210000000;
// Bridged Net inputs a card carries to the others.
constexpr int MCF_BRIDGE_LIMIT = 20;

namespace mcf {

// The write side of ctrl_data_lock for one scope. Never nested: nothing
// takes either side of the lock twice. While it is held the data threads
// wait for it, so where they run at a real-time priority its holder runs
// above them until it lets go (a priority ceiling): the work under the
// lock takes what it takes, and nothing else the machine runs stretches
// it (a loop thread at normal priority on a busy machine held the lock
// ten times as long as its work, and an output's slots ran dry).
class write_lock {
public:
    write_lock();
    ~write_lock();
    write_lock(const write_lock &) = delete;
    write_lock &operator=(const write_lock &) = delete;

private:
    int policy_ = -1; // the holder's own scheduling, -1: not raised
    sched_param param_{};
};

// rt_thread_setup for a data thread: its real-time priority, where it got
// one, is what the write side's holder runs above.
void data_thread_setup(const char *name, int priority);

} // namespace mcf
#endif

#endif
