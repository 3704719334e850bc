/* The PID handlers of an input's tables (phindex process_pkt_f): PAT,
 * PMT, SDT, CAT, EMM and ECM. Each runs its table's step
 * (tables/input_tables.h) and, when the programs changed, asks the PID
 * index for a rebuild. They run where the PID index runs them (the
 * multiplexer, ctrl_data_lock read). */
#ifndef MCF_TABLE_HANDLERS_H
#define MCF_TABLE_HANDLERS_H

#include <time.h>

#include <ts_packet.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct manager_input manager_input;

/* ---- PID handlers (phindex process_pkt_f) ---- */
int process_pkt_pat(void *data, tsPkt *pkt, manager_input *input, const struct timespec *tstamp);
int process_pkt_pmt(void *data, tsPkt *pkt, manager_input *input, const struct timespec *tstamp);
int process_pkt_sdt(void *data, tsPkt *pkt, manager_input *input, const struct timespec *tstamp);
int process_pkt_cat(void *data, tsPkt *pkt, manager_input *input, const struct timespec *tstamp);
int process_pkt_emm(void *data, tsPkt *pkt, manager_input *input, const struct timespec *tstamp);
int process_pkt_ecm(void *data, tsPkt *pkt, manager_input *input, const struct timespec *tstamp);

/* The input that really carries pid of the program (for the virtual input,
 * the source input); -1 when anything is missing. Read lock held. */
int input_table_info_get_ingress_id(int input_id, int pnu, int pid);

#ifdef __cplusplus
}
#endif

#endif
