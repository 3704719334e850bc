// Input table information and the section steps that keep it (the PID
// handlers that run them: router/table_handlers.cpp).
#include "tables/input_tables.h"

#include "base/status_queue.h"
#include "tables/local_tables.h"

#include <mpegts_crc.h>
#include <psi_section.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Shared by every input: the steps below hand out EMM and ECM sections and SDT changes through
// this one copy, and the input id passed along tells the receiver whose they are. Until
// input_tables_set_listener runs all members are null, so each call is preceded by a test.
input_tables_listener g_listener{};

// Table fields are big-endian: bytes E1 00 give 0xE100, which callers mask with 0x1FFF when only
// the low 13 bits are a PID, here 0x0100.
int get16(const uint8_t *p) { return (p[0] << 8) | p[1]; }

// The next complete section of a demultiplexer fed with pkt: its length, 0
// when none is complete, -1 when it does not fit the buffer.
int next_section(section_dmux *d, const tsPkt *pkt, uint8_t *buf, size_t size)
{
    // The packet is fed to the demultiplexer here, so calling this twice for one packet would feed
    // it twice. A null demultiplexer counts as nothing complete.
    if (!d || !pkt || section_dmux_process(d, pkt) != 1)
        return 0;
    return section_dmux_get_section(d, buf, size);
}

// The version number wraps from 31 to 0, so the steps only test it for equality with the stored
// one; a smaller number is as new as a larger one.
int section_version(const uint8_t *s) { return tsGetVersion(reinterpret_cast<const TTableBase *>(s)); }

// A section whose stored length matches what the demultiplexer handed out
// and whose CRC holds.
bool crc_ok(const uint8_t *s, int len)
{
    // 12 bytes are the 8-byte header plus the 4-byte CRC, so a section that passes can have its
    // header fields read without further length checks.
    return len >= 12 && tsGetCompleteTableLength(reinterpret_cast<const TTableBase *>(s)) == len &&
           DvbCrc32Check(s, size_t(len)) == 1;
}

// Falls back to the program number as text when the SDT has no entry or an empty name for it. The
// result is cut to the caller's buffer: 20 bytes hold 19 characters.
void program_name(input_table_info *info, int pnu, char *out, size_t size)
{
    const local_sdt_service *svc = input_table_info_get_sdt_service(info, pnu);
    if (svc && svc->name.len > 0)
        std::snprintf(out, size, "%.*s", std::min(svc->name.len, LOCAL_STRING_MAX - 1), svc->name.string);
    else
        std::snprintf(out, size, "%d", pnu);
}

// EMM and ECM differ only in demultiplexer and receiver. With a null receiver the sections are
// still collected and then dropped, and the answer stays 0.
int ca_step(section_dmux *d, int id, const tsPkt *pkt, void (*hand)(int, const uint8_t *, size_t))
{
    if (!d)
        return -1;
    if (!pkt || section_dmux_process(d, pkt) != 1)
        return 0;
    // Lives on the stack for this call only, so the receiver must copy whatever it wants to keep.
    uint8_t sec[CA_SECTION_BUF];
    const int len = section_dmux_get_section(d, sec, sizeof sec);
    if (len > 0 && hand)
        hand(id, sec, size_t(len));
    return 0;
}

} // namespace

namespace mcf::tables {

// 1 when the programs changed.
int pat_step(input_table_info *info, input_psi *psi, int id, bool routable, const tsPkt *pkt)
{
    uint8_t sec[PSI_SECTION_BUF];
    int len = next_section(psi->pat_dmux, pkt, sec, sizeof sec);
    if (len <= 0)
        return 0;
    if (!crc_ok(sec, len)) {
        MCF_POST_LOG_OUTSIDE_BY(&psi->brakes, SQ_LOG_WARN, "Input %d PAT failed CRC check", id);
        return 0;
    }
    // Header and CRC take 12 bytes and each entry 4: a 20-byte PAT has (20 - 12) / 4 = 2 entries.
    // The upper limit keeps the arrays pnus and pids below from overflowing.
    const int count = (len - 12) / 4;
    if (sec[0] != 0x00 || count < 1 || count > INPUT_PROGRAMS_MAX)
        return 0;
    const int version = section_version(sec);
    if (version == info->pat_version)
        return 0;
    // Program number 0 carries the NIT's PID, so it is kept apart and does not count as a program.
    int nit_pid = PID_NONE;
    int pnus[INPUT_PROGRAMS_MAX], pids[INPUT_PROGRAMS_MAX], n = 0;
    for (int i = 0; i < count; ++i) {
        const int pnu = get16(sec + 8 + 4 * i);
        const int pid = get16(sec + 10 + 4 * i) & 0x1FFF;
        if (pnu == 0) {
            nit_pid = pid;
            continue;
        }
        pnus[n] = pnu;
        pids[n++] = pid;
    }
    // A PAT that lists only the NIT leaves the known programs in place, and its version is not
    // stored.
    if (n == 0)
        return 0;
    // On a non-routable input a new version with the same programs on the same PMT PIDs keeps
    // everything learned so far. pat_version then stays at the old value, so repeats of that PAT
    // are compared again. A version of -1 switches this shortcut off and forces the rebuild.
    if (!routable && info->pat_version != -1 && n == info->num_programs) {
        bool same = true;
        for (int i = 0; i < n && same; ++i) {
            const local_pmt *p = input_table_info_get_service(info, pnus[i]);
            same = p && p->pmt_pid == pids[i];
        }
        if (same)
            return 0;
    }
    // The programs are listed with the change that lists them.
    const bool told = MCF_POST_LOG_OUTSIDE_BY(&psi->brakes, SQ_LOG_DEBUG,
                                              "MCF: Input %d PAT tables_changed (version %d to %d), Programs %d", id,
                                              info->pat_version, version, n);
    // Drops the PMTs, SDT, CAT version and the EMM and ECM demultiplexers along with the programs,
    // so all of them are learned anew. The log line above needs the old version, and the fields
    // set below would be wiped, so the order matters.
    input_table_info_clear(info);
    if (routable)
        mcf_post_program_status_clear(uint32_t(id));
    info->pat_version = version;
    info->ts_id = get16(sec + 3);
    info->nit_pid = nit_pid;
    for (int i = 0; i < n; ++i) {
        // A program that cannot be taken is skipped and the rest still go in, so num_programs can
        // end up smaller than n.
        if (!input_table_info_append_service(info, pids[i], pnus[i])) {
            MCF_POST_LOG_OUTSIDE_BY(&psi->brakes, SQ_LOG_ERROR, "Input %d: program %d not taken", id, pnus[i]);
            continue;
        }
        if (told)
            mcf_post_log(SQ_LOG_DEBUG, "pnu %d, pmt pid %d", pnus[i], pids[i]);
    }
    return 1;
}

// Parses in two passes: a terse one into a scratch PMT to decide whether anything changed, then
// the full one into the stored PMT. The return value tells whether this change completed the
// input's set of PMTs, came before that, or came after it.
int pmt_step(input_table_info *info, input_psi *psi, pmt_state *st, int id, bool routable, const tsPkt *pkt)
{
    // Without an accepted PAT the program list is not valid, for instance after
    // input_tables_clear_program_status, so PMTs wait for the next PAT.
    if (info->pat_version == -1 || !st)
        return PMT_NOTHING;
    uint8_t sec[PSI_SECTION_BUF];
    int len = next_section(st->dmux, pkt, sec, sizeof sec);
    if (len <= 0 || sec[0] != 0x02)
        return PMT_NOTHING;
    if (!crc_ok(sec, len)) {
        MCF_POST_LOG_OUTSIDE_BY(&psi->brakes, SQ_LOG_WARN, "Input %d PMT failed CRC check", id);
        return PMT_NOTHING;
    }
    local_pmt &p = st->pmt;
    local_pmt terse;
    local_pmt_init(&terse, p.pnu, p.pmt_pid, -1);
    const int entries = tsGetTersePmtServiceInfo(sec, size_t(len), &terse);
    if (entries < 1 || entries > LOCAL_PMT_ENTRIES_MAX)
        return PMT_NOTHING;
    const int version = section_version(sec);
    if (version == p.pmt_version)
        return PMT_NOTHING;
    const int pcr_pid = get16(sec + 8) & 0x1FFF;
    // Compares the entry count, the PCR PID and the stream type of each elementary PID, looked up
    // by PID so that a mere reordering counts as the same. As with the PAT, the stored version
    // stays unchanged on this path.
    if (!routable && p.pmt_version != -1 && entries == p.num_pmt_entries && pcr_pid == p.pcr_pid) {
        bool same = true;
        for (int i = 0; i < entries && same; ++i) {
            const local_pmt_entry *e = local_pmt_get_entry(&p, terse.pmt_entries[i].elementary_pid);
            same = e && e->stream_type == terse.pmt_entries[i].stream_type;
        }
        if (same)
            return PMT_NOTHING;
    }
    MCF_POST_LOG_OUTSIDE_BY(&psi->brakes, SQ_LOG_DEBUG,
                            "MCF: Input %d PMT tables_changed (version %d to %d), Entries %d", id, p.pmt_version,
                            version, entries);
    p.pcr_pid = pcr_pid;
    p.pcr_ingress_id = id;
    // Blanks every slot first, so that going from five entries to three leaves no old PIDs in the
    // last two.
    for (auto &e : p.pmt_entries) {
        e.stream_type = -1;
        e.ingress_id = -1;
        e.elementary_pid = -1;
        e.es_info_len = 0;
    }
    // A failed parse becomes 0 entries rather than a negative count, and the populated check below
    // then treats the program as still missing.
    p.num_pmt_entries = std::max(0, tsGetPmtServiceInfo(sec, size_t(len), &p, id));
    // Reset before the descriptors are read, so a program whose CA descriptor has gone reads as
    // clear in get_ca_status.
    p.ca_sys_id = 0;
    p.ecm_pid = PID_NONE;
    for (int i = 0; i < p.num_pgm_info_desc_entries; ++i) {
        const local_pgm_info_desc_entry &d = p.program_info_desc_entries[i];
        // Tag 0x09 is the CA descriptor: two bytes of CA system id, then the ECM PID in the low 13
        // bits of the next two. Both need a length of at least 4.
        if (d.tag == 0x09 && d.len >= 4) {
            p.ca_sys_id = get16(d.desc_info);
            p.ecm_pid = get16(d.desc_info + 2) & 0x1FFF;
            input_table_info_init_ecm(info, p.ecm_pid);
        } else if (d.tag == 0x65 && d.len >= 1) {
            p.scram_mode = d.desc_info[0];
        }
    }
    p.pmt_version = version;

    // The set was completed earlier, so the program list was already posted and only the changed
    // program matters.
    if (info->populated)
        return PMT_CHANGED_LATER;
    // One program without entries keeps the whole input unpopulated, which also holds back
    // sdt_step.
    for (int i = 0; i < info->num_programs; ++i)
        if (info->services[i].pmt.num_pmt_entries < 1)
            return PMT_CHANGED;
    MCF_POST_LOG_OUTSIDE_BY(&psi->brakes, SQ_LOG_DEBUG, "MCF: Input %d All PMT tables populated!", id);
    info->populated = 1;
    if (routable) {
        // Posted in one go once all programs are known. The clear for a new PAT empties the SDT
        // and sdt_step waits for populated, so the name here is normally the number, such as
        // "101"; sdt_step posts the real names later.
        for (int i = 0; i < info->num_programs; ++i) {
            const local_pmt &q = info->services[i].pmt;
            char name[20];
            program_name(info, q.pnu, name, sizeof name);
            mcf_post_program_status_add(uint32_t(id), uint32_t(q.pnu), name, get_ca_status(id, &q));
        }
    }
    return PMT_POPULATED;
}

// 1 when the SDT changed.
int sdt_step(input_table_info *info, input_psi *psi, int id, bool routable, const tsPkt *pkt)
{
    // Packets are not even fed to the demultiplexer until all PMTs are in, so the names always
    // find their programs listed.
    if (!info->populated || !psi->sdt_dmux || !pkt || section_dmux_process(psi->sdt_dmux, pkt) != 1)
        return 0;
    const int section_length = section_dmux_get_section_length(psi->sdt_dmux);
    // section_length does not count the 3 bytes up to and including itself. The largest accepted
    // value, 1027, gives 1030 bytes, exactly the size of sdt_section_buf.
    const int len = section_length + 3;
    if (section_dmux_get_table_id(psi->sdt_dmux) != 0x42) {
        MCF_POST_LOG_OUTSIDE_BY(&psi->brakes, SQ_LOG_WARN, "Input %d Incorrect SDT table ID. Corrupt SDT? Ignoring.",
                                id);
        return 0;
    }
    if (section_length < 12 || section_length > 1027 ||
        section_dmux_get_section(psi->sdt_dmux, psi->sdt_section_buf, sizeof psi->sdt_section_buf) != len) {
        MCF_POST_LOG_OUTSIDE_BY(&psi->brakes, SQ_LOG_WARN, "Input %d SDT section store is full. Corrupt SDT? Ignoring.",
                                id);
        return 0;
    }
    const uint8_t *sec = psi->sdt_section_buf;
    // Tested ahead of the CRC, so the constant repeats of a known SDT cost no checksum. The
    // version is stored only after the CRC has held.
    const int version = section_version(sec);
    if (version == info->sdt_version)
        return 0;
    MCF_POST_LOG_OUTSIDE_BY(&psi->brakes, SQ_LOG_INFO, "Input %d SDT parse section (single)", id);
    if (!crc_ok(sec, len)) {
        MCF_POST_LOG_OUTSIDE_BY(&psi->brakes, SQ_LOG_WARN, "Input %d SDT failed CRC check", id);
        return 0;
    }
    MCF_POST_LOG_OUTSIDE_BY(&psi->brakes, SQ_LOG_DEBUG, "MCF: Input %d SDT tables_changed (version %d to %d)", id,
                            info->sdt_version, version);
    info->sdt_version = version;
    sdt_to_local(&info->sdt, reinterpret_cast<const sdt *>(sec), size_t(len));
    if (routable) {
        for (int i = 0; i < info->sdt.num_service_info; ++i) {
            const local_sdt_service &s = info->sdt.service_info[i];
            if (s.name.len <= 0)
                continue;
            char name[20];
            std::snprintf(name, sizeof name, "%.*s", std::min(s.name.len, LOCAL_STRING_MAX - 1), s.name.string);
            mcf_post_program_status_name(uint32_t(id), uint32_t(s.pnu), name);
        }
        if (g_listener.update_sdt_tables)
            g_listener.update_sdt_tables(id);
    }
    return 1;
}

int cat_step(input_table_info *info, input_psi *psi, int id, const tsPkt *pkt)
{
    uint8_t sec[PSI_SECTION_BUF];
    int len = next_section(psi->cat_dmux, pkt, sec, sizeof sec);
    if (len <= 0)
        return 0;
    if (!crc_ok(sec, len)) {
        MCF_POST_LOG_OUTSIDE_BY(&psi->brakes, SQ_LOG_WARN, "Input %d CAT failed CRC check", id);
        return 0;
    }
    const int version = section_version(sec);
    if (sec[0] != 0x01 || version == info->cat_version)
        return 0;
    // Descriptors from byte 8 up to the CRC; each length checked.
    for (int pos = 8; pos + 2 <= len - 4;) {
        const int dlen = sec[pos + 1];
        if (pos + 2 + dlen > len - 4)
            break;
        if (sec[pos] == 0x09 && dlen >= 4) {
            const int sys = get16(sec + pos + 2);
            const int pid = get16(sec + pos + 4) & 0x1FFF;
            if (input_table_info_init_emm(info, pid, sys) == 0)
                MCF_POST_LOG_OUTSIDE_BY(&psi->brakes, SQ_LOG_DEBUG, "MCF: Input %d CAT system %X, EMM PID %d", id,
                                        unsigned(sys), pid);
            // Only the first usable CA descriptor is considered, as an input has a single EMM
            // demultiplexer.
            break;
        }
        pos += 2 + dlen;
    }
    MCF_POST_LOG_OUTSIDE_BY(&psi->brakes, SQ_LOG_INFO, "MCF: Input %d CAT tables_changed (version %d to %d)", id,
                            info->cat_version, version);
    info->cat_version = version;
    return 1;
}

int emm_step(input_table_info *info, int id, const tsPkt *pkt)
{
    return ca_step(info->ca.emm_dmux, id, pkt, g_listener.process_emm);
}

int ecm_step(input_table_info *info, int id, const tsPkt *pkt)
{
    return ca_step(info->ca.ecm_dmux, id, pkt, g_listener.process_ecm);
}

} // namespace mcf::tables

extern "C" {

/* ---- table information ---- */

int input_table_info_clear(input_table_info *info)
{
    if (!info)
        return -1;
    // The demultiplexers are released before the memset, which would otherwise lose the only
    // pointers to them. Unused slots pass null here.
    for (auto &s : info->services)
        section_dmux_dtor(s.dmux);
    section_dmux_dtor(info->ca.emm_dmux);
    section_dmux_dtor(info->ca.ecm_dmux);
    std::memset(info, 0, sizeof *info);
    // Zero is a valid version number and PID 0 a valid PID, so the zeroed fields need these
    // explicit "none" values.
    info->pat_version = info->cat_version = info->sdt_version = -1;
    info->nit_pid = PID_NONE;
    info->ca.emm_pid = info->ca.ecm_pid = PID_NONE;
    info->ca.ca_sys_id = 0;
    for (auto &s : info->services)
        local_pmt_init(&s.pmt, 0, 0, -1);
    return 0;
}

// The demultiplexer is made before the slot is claimed, so a failure leaves num_programs as it
// was. The returned pointer refers into the fixed array of info; after input_table_info_clear the
// slot is empty and may be given to another program.
pmt_state *input_table_info_append_service(input_table_info *info, int pmt_pid, int pnu)
{
    if (!info || info->num_programs >= INPUT_PROGRAMS_MAX || pmt_pid < 0 || pmt_pid >= PID_NONE)
        return nullptr;
    section_dmux *d = section_dmux_ctor(uint16_t(pmt_pid), PSI_SECTION_BUF);
    if (!d)
        return nullptr;
    pmt_state &s = info->services[info->num_programs++];
    s.dmux = d;
    local_pmt_init(&s.pmt, pnu, pmt_pid, -1);
    s.pmt.ecm_pid = PID_NONE;
    s.pmt.ca_sys_id = 0;
    s.pmt.scram_mode = -1;
    return &s;
}

// The first PID wins: while a demultiplexer exists further calls answer -1, until
// input_table_info_clear releases it.
int input_table_info_init_emm(input_table_info *info, int pid, int ca_sys_id)
{
    if (!info || pid < 0 || pid >= PID_NONE || info->ca.emm_dmux)
        return -1;
    info->ca.emm_dmux = section_dmux_ctor(uint16_t(pid), CA_SECTION_BUF);
    if (!info->ca.emm_dmux)
        return -1;
    info->ca.emm_pid = pid;
    info->ca.ca_sys_id = ca_sys_id;
    return 0;
}

// One ECM demultiplexer serves the whole input, so the first program to name a valid ECM PID
// decides it.
int input_table_info_init_ecm(input_table_info *info, int pid)
{
    if (!info || pid < 0 || pid >= PID_NONE || info->ca.ecm_dmux)
        return -1;
    info->ca.ecm_dmux = section_dmux_ctor(uint16_t(pid), CA_SECTION_BUF);
    if (!info->ca.ecm_dmux)
        return -1;
    info->ca.ecm_pid = pid;
    return 0;
}

int input_table_info_is_pmt_pid(const input_table_info *info, int pid)
{
    for (int i = 0; info && i < info->num_programs; ++i)
        if (info->services[i].pmt.pnu > 0 && info->services[i].pmt.pmt_pid == pid)
            return 1;
    return 0;
}

// Looks at the elementary PIDs of every program's PMT; a PCR PID that is not also listed as an
// entry does not match.
int input_table_info_is_data_pid(const input_table_info *info, int pid)
{
    for (int i = 0; info && i < info->num_programs; ++i) {
        const local_pmt &p = info->services[i].pmt;
        for (int j = 0; j < p.num_pmt_entries; ++j)
            if (p.pmt_entries[j].elementary_pid == pid)
                return 1;
    }
    return 0;
}

// The result points into info, so changes through it are seen by the steps, and a new PAT
// overwrites it. With duplicate program numbers the first is returned.
local_pmt *input_table_info_get_service(input_table_info *info, int pnu)
{
    for (int i = 0; info && i < info->num_programs; ++i)
        if (info->services[i].pmt.pnu == pnu)
            return &info->services[i].pmt;
    return nullptr;
}

local_sdt_service *input_table_info_get_sdt_service(input_table_info *info, int pnu)
{
    for (int i = 0; info && i < info->sdt.num_service_info && i < LOCAL_SDT_SERVICES_MAX; ++i)
        if (info->sdt.service_info[i].pnu == pnu)
            return &info->sdt.service_info[i];
    return nullptr;
}

int input_tables_init(input_table_info *info, input_psi *psi)
{
    // The clear below releases whatever pointers it finds, so raw memory must be zeroed first. For
    // the same reason this must not run on tables in use: their demultiplexers would be lost.
    std::memset(info, 0, sizeof *info);
    input_table_info_clear(info);
    std::memset(psi, 0, sizeof *psi);
    psi->pat_dmux = section_dmux_ctor(0x00, PSI_SECTION_BUF);
    psi->cat_dmux = section_dmux_ctor(0x01, PSI_SECTION_BUF);
    psi->sdt_dmux = section_dmux_ctor(0x11, 2048);
    if (!psi->pat_dmux || !psi->cat_dmux || !psi->sdt_dmux) {
        // All or nothing: the demultiplexers that were made are released again, and the caller has
        // nothing to undo.
        input_tables_fini(info, psi);
        return -1;
    }
    return 0;
}

void input_tables_fini(input_table_info *info, input_psi *psi)
{
    if (info)
        input_table_info_clear(info);
    if (psi) {
        section_dmux_dtor(psi->pat_dmux);
        section_dmux_dtor(psi->cat_dmux);
        section_dmux_dtor(psi->sdt_dmux);
        // Nulling them lets a second call, or a step that still runs, find no demultiplexer
        // instead of a released one.
        psi->pat_dmux = psi->cat_dmux = psi->sdt_dmux = nullptr;
    }
}

// The programs, their PMTs and the CAT stay. With pat_version at -1, pmt_step pauses and the next
// PAT rebuilds the list even when it is identical.
void input_tables_clear_program_status(input_table_info *info)
{
    if (!info)
        return;
    for (int i = 0; i < info->num_programs && i < INPUT_PROGRAMS_MAX; ++i)
        info->program_status[i] = 0;
    info->pat_version = -1;
    info->sdt_version = -1;
}

ca_status get_ca_status(int input_id, const local_pmt *p)
{
    if (!p)
        return CASTATUS_CLEAR;
    MCF_POST_LOG_OUTSIDE(SQ_LOG_DEBUG, "Input %d pgm %d ca_sys_id %d (%d)", input_id, p->pnu, p->ca_sys_id,
                         p->scram_mode);
    // Decided by the CA system id alone; 0 is what pmt_step leaves when no CA descriptor was
    // found. The scrambling mode is only logged.
    switch (p->ca_sys_id) {
    case 0: return CASTATUS_CLEAR;
    case 0x2600: return CASTATUS_BISS1;
    case 0x2602: return CASTATUS_BISS2_M1;
    case 0x2610: return CASTATUS_BISS2_CA;
    default: return CASTATUS_ENCRYPTED_OTHER;
    }
}

// The members are copied, so the caller's structure need not outlive the call.
void input_tables_set_listener(const input_tables_listener *l) { g_listener = l ? *l : input_tables_listener{}; }

void input_tables_notify_program_tables(int input_id, int pnu)
{
    if (g_listener.update_pgm_tables)
        g_listener.update_pgm_tables(input_id, pnu);
}

void input_tables_notify_sdt_tables(int input_id)
{
    if (g_listener.update_sdt_tables)
        g_listener.update_sdt_tables(input_id);
}

} // extern "C"
