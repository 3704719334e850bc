/* What each input learns from its tables (input_table_info), and the
 * section steps that keep it: PAT, PMT, SDT, CAT, EMM and ECM. The PID
 * handlers (router/table_handlers.h) run them where the PID index runs
 * them (the multiplexer, ctrl_data_lock read); the table information of an
 * input is written only by its handlers and, under the write lock, by the
 * control side. */
#ifndef MCF_INPUT_TABLES_H
#define MCF_INPUT_TABLES_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <kerrow/log.h>
#include <section_dmux.h>
#include <ts_packet.h>

#include "cfg/mcf_cfg.h"
#include "tables/local_tables.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    INPUT_PROGRAMS_MAX = 64,
    PSI_SECTION_BUF = 1024,   /* PAT, CAT, PMT */
    SDT_SECTION_STORE = 1030, /* the longest SDT section (section_length 1027) */
    CA_SECTION_BUF = 4096,    /* EMM, ECM */
    PID_NONE = 8191
};

typedef struct pmt_state {
    section_dmux *dmux;
    local_pmt pmt;
} pmt_state;

typedef struct ca_state {
    section_dmux *emm_dmux;
    section_dmux *ecm_dmux;
    int32_t ca_sys_id;
    int32_t esid;
    int32_t emm_pid;
    int32_t ecm_pid;
} ca_state;

typedef struct input_table_info {
    int32_t populated;
    int32_t ts_id;
    int32_t pat_version; /* -1: not received */
    int32_t cat_version;
    int32_t sdt_version;
    int32_t num_programs;
    int32_t nit_pid; /* 8191: none */
    local_sdt_entry sdt;
    pmt_state services[INPUT_PROGRAMS_MAX];
    uint32_t program_status[INPUT_PROGRAMS_MAX];
    ca_state ca;
} input_table_info;

/* An input's own demultiplexers of PAT, CAT and SDT, and its SDT store,
 * kept beside its table information. */
typedef struct input_psi {
    section_dmux *pat_dmux;
    section_dmux *cat_dmux;
    section_dmux *sdt_dmux;
    uint8_t sdt_section_buf[SDT_SECTION_STORE];
    /* Of the lines the input's tables trigger: one input's broken stream
     * does not hide another's. Kept across the clear of a new PAT. */
    kd_log_brakes brakes;
} input_psi;

/* ---- table information ---- */
int input_table_info_clear(input_table_info *info);
pmt_state *input_table_info_append_service(input_table_info *info, int pmt_pid, int pnu);
int input_table_info_init_emm(input_table_info *info, int pid, int ca_sys_id);
int input_table_info_init_ecm(input_table_info *info, int pid);
int input_table_info_is_pmt_pid(const input_table_info *info, int pid);
int input_table_info_is_data_pid(const input_table_info *info, int pid);
local_pmt *input_table_info_get_service(input_table_info *info, int pnu);
local_sdt_service *input_table_info_get_sdt_service(input_table_info *info, int pnu);

/* An input's tables and demultiplexers: made with the input manager,
 * released with it (the clear keeps PAT, CAT and SDT demultiplexers). */
int input_tables_init(input_table_info *info, input_psi *psi);
void input_tables_fini(input_table_info *info, input_psi *psi);
/* Every program inactive, PAT and SDT versions forgotten (the next ones are
 * taken as new). */
void input_tables_clear_program_status(input_table_info *info);

ca_status get_ca_status(int input_id, const local_pmt *p);

/* What the output managers are told of an input's table changes. Each
 * member may be null; the output managers install theirs. pnu -1: every
 * program of the input. Sections are complete, CRC not checked. */
typedef struct input_tables_listener {
    void (*update_pgm_tables)(int input_id, int pnu);
    void (*update_sdt_tables)(int input_id);
    void (*process_emm)(int input_id, const uint8_t *section, size_t len);
    void (*process_ecm)(int input_id, const uint8_t *section, size_t len);
} input_tables_listener;
/* Loop thread with the write lock held (or before the data threads run);
 * null restores the silent listener. */
void input_tables_set_listener(const input_tables_listener *l);
/* Tells the listener (when it has that member). */
void input_tables_notify_program_tables(int input_id, int pnu);
void input_tables_notify_sdt_tables(int input_id);

#ifdef __cplusplus
}

namespace mcf::tables {

/* The steps of one packet of an input (id, routable) through its tables,
 * which the PID handlers run. PAT: 1 when the programs changed. SDT: 1
 * when the SDT changed. CAT: 1 when the CAT changed. */
int pat_step(input_table_info *info, input_psi *psi, int id, bool routable, const tsPkt *pkt);
int sdt_step(input_table_info *info, input_psi *psi, int id, bool routable, const tsPkt *pkt);
int cat_step(input_table_info *info, input_psi *psi, int id, const tsPkt *pkt);
/* PMT of the program st: one of these. */
enum { PMT_NOTHING = -1, PMT_CHANGED = 0, PMT_POPULATED = 1, PMT_CHANGED_LATER = 2 };
int pmt_step(input_table_info *info, input_psi *psi, pmt_state *st, int id, bool routable, const tsPkt *pkt);
/* EMM, ECM: a complete section goes to the listener; 0, or -1 without the
 * demultiplexer. */
int emm_step(input_table_info *info, int id, const tsPkt *pkt);
int ecm_step(input_table_info *info, int id, const tsPkt *pkt);

} // namespace mcf::tables
#endif

#endif
