// The tables an output regenerates: PAT, CAT, a PMT per routed program,
// and a DVB SDT or the ATSC MGT, STT, RRT, VCT and EIT-0..3, with their
// versions. Loop thread, ctrl_data_lock held for writing (callers).
#include "outputs/manager_output.h"

#include "ingress/manager_input.h"
#include "tables/input_tables.h"
#include "inputs/virtual_input.h"
#include "base/mcf_state.h"
#include "base/status_queue.h"
#include "cfg/mcf_lists.h"
#include "inputs/manager_inputs.h"
#include "tables/local_tables.h"

#include <ca_descr.h>
#include <psi_cat.h>
#include <psi_pat.h>
#include <psi_pmt.h>
#include <psip_rrt.h>
#include <psip_vct.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int kSdtPid = 17;
constexpr uint8_t kScramblingTag = 0x65;
constexpr int kRrtPid = ATSC_BASE_PID;

// Version rule: with a record, the saved version + 1 (never saved: -1,
// giving 0); without, + 1 only once the current version has been sent.
int next_version(int32_t current, uint32_t *sent, const int32_t *saved)
{
    // The sent flag is not touched on this path. A saved 31 gives 64 % 32 = 0, so the five-bit
    // version field wraps correctly, and adding 32 keeps the sum from going negative.
    if (saved)
        return (*saved + 1 + 32) % 32;
    // Consuming the flag here means several rebuilds between two transmissions share one version:
    // 7 becomes 8 on the first and stays 8 until version 8 has gone out. Receivers thus see one
    // step per table they can actually receive.
    if (*sent) {
        *sent = 0;
        return (current + 1) % 32;
    }
    return current;
}

// The tables remain the property of the input's manager and are not to be kept. The virtual input
// is looked up through its own manager if the general search does not find it; null means the
// input has no manager at present.
input_table_info *input_tables_of(int input_id)
{
    manager_input *mi = manager_inputs_find_by_id(input_id);
    if (!mi && input_id == virtual_input_get_ingress_id())
        mi = virtual_input_get_manager();
    return mi ? mi->tables : nullptr;
}

// Looks up by the number the program has at the input, before any overwritten output number
// applies.
const routed_pgm_cfg *routed_by_pnu(const out_services &os, int pnu)
{
    for (const routed_pgm_cfg &p : os.services)
        if (p.pnu == pnu)
            return &p;
    return nullptr;
}

// Calls fn(input's tables, service, routed program) for every service of
// the SDTs of the output's inputs that the output routes: inputs in the
// output's order, services in their SDT's. The SDT and the VCT are built
// from this one walk.
template <class Fn> void for_each_routed_service(const manager_output *mo, Fn &&fn)
{
    for (const out_services &os : mo->unique_inputs) {
        input_table_info *info = input_tables_of(os.input_id);
        if (!info)
            continue;
        // The count comes from a table filled from the input's stream, so it is held to the size
        // of the array before it is used as a loop bound.
        const int n = std::clamp(info->sdt.num_service_info, 0, int(LOCAL_SDT_SERVICES_MAX));
        for (int i = 0; i < n; ++i) {
            const local_sdt_service &svc = info->sdt.service_info[i];
            if (const routed_pgm_cfg *pgm = routed_by_pnu(os, svc.pnu))
                fn(*info, svc, *pgm);
        }
    }
}

// The first matching entry wins, and a PID without an entry keeps its value. This lets callers map
// each PID without first asking whether a map exists.
int map_pid(const routed_pgm_cfg *pgm, int pid)
{
    for (uint32_t i = 0; i < pgm->num_pid_maps; ++i)
        if (pgm->pid_maps[i].in_pid == pid)
            return pgm->pid_maps[i].out_pid;
    return pid;
}

// Cuts to LOCAL_STRING_MAX - 1 bytes to leave room for the terminator, and treats a negative
// length as empty. The destination is therefore a valid C string whatever the source length was.
void copy_string(local_string &dst, const local_string &src)
{
    dst.len = std::clamp(src.len, 0, int(LOCAL_STRING_MAX) - 1);
    std::memcpy(dst.string, src.string, size_t(dst.len));
    dst.string[dst.len] = '\0';
}

bool same_string(const local_string &a, const local_string &b)
{
    // Unequal lengths settle the matter before any bytes are compared; the clamp keeps the
    // comparison inside the arrays.
    return a.len == b.len && std::memcmp(a.string, b.string, size_t(std::clamp(a.len, 0, int(LOCAL_STRING_MAX)))) == 0;
}

section_reader *new_pmt_reader(const manager_output *mo, int pid)
{
    return section_reader_ctor_multi(MO_PMT_SECTION_MAX, int32_t(mo->PTKS_PER_PMT), uint16_t(pid), 1);
}

// The program-info descriptors the output keeps: CA descriptors other than
// BISS-CA, and scrambling descriptors of mode 0.
void filter_program_info(local_pmt &p)
{
    int n = std::clamp(p.num_pgm_info_desc_entries, 0, int(LOCAL_PGM_INFO_DESC_MAX));
    // Goes from the last entry to the first, since removing an entry moves the later ones down by
    // one place. Going forward, the entry that slid into the gap would be skipped.
    for (int i = n - 1; i >= 0; --i) {
        const auto *d = reinterpret_cast<const descriptor *>(&p.program_info_desc_entries[i]);
        // Starts at false, so a descriptor of any other tag is dropped as well. The input's own
        // BISS-CA descriptors go because the output adds its own when it scrambles.
        bool keep = false;
        if (d->tag == CA_DESCR_TAG)
            keep = !ca_descr_is_biss2ca(d);
        else if (d->tag == kScramblingTag)
            keep = scrambling_descr_get_mode(d) == 0;
        if (!keep) {
            // Closes the gap over entry i. With four entries and i = 1, two entries move down; for
            // the last entry the size is 0 and nothing moves.
            std::memmove(&p.program_info_desc_entries[i], &p.program_info_desc_entries[i + 1],
                         sizeof(local_pgm_info_desc_entry) * size_t(n - i - 1));
            --n;
        }
    }
    p.num_pgm_info_desc_entries = n;
}

// Takes a complete descriptor, tag and length bytes included, and stores the body apart from them;
// a 3-byte descriptor leaves a body of 1 byte. It refuses when the list is full or the body does
// not fit, and the PMT is then unchanged.
bool add_program_info(local_pmt &p, const uint8_t *desc, int size)
{
    if (p.num_pgm_info_desc_entries >= LOCAL_PGM_INFO_DESC_MAX || size < 2 || size - 2 > LOCAL_PGM_INFO_DESC_DATA_MAX)
        return false;
    local_pgm_info_desc_entry &e = p.program_info_desc_entries[p.num_pgm_info_desc_entries++];
    e.tag = desc[0];
    e.len = uint8_t(size - 2);
    std::memcpy(e.desc_info, desc + 2, size_t(size - 2));
    return true;
}

// Adds the KLV stream to the PMT and writes its descriptors one after another into one buffer. len
// moves on only after a successful write, so a descriptor that fails leaves no hole and the next
// one takes its place.
void add_klv_entry(local_pmt &p, const cfg_rx_klv *klv)
{
    // The PID goes in as configured. PID remaps have already been applied at this point, so they
    // do not touch the KLV stream.
    const int idx = local_pmt_add_entry(&p, 6, -1, int(klv->pid));
    if (idx < 0)
        return;
    uint8_t buf[LOCAL_ES_INFO_MAX];
    int len = 0;
    int n = esinfo_write_data_alignment_descriptor(buf + len, LOCAL_ES_INFO_MAX - len, 1);
    if (n < 0)
        mcf_post_log(SQ_LOG_ERROR, "MCF KLV: Failed to write data alignment descriptor, len %d", len);
    else
        len += n;
    n = esinfo_write_klva_descriptor(buf + len, LOCAL_ES_INFO_MAX - len);
    if (n < 0)
        mcf_post_log(SQ_LOG_ERROR, "MCF KLV: Failed to write klva descriptor, len %d", len);
    else
        len += n;
    n = esinfo_write_metadata_descriptor(buf + len, LOCAL_ES_INFO_MAX - len);
    if (n < 0)
        mcf_post_log(SQ_LOG_ERROR, "MCF KLV: Failed to write metadata descriptor, len %d", len);
    else
        len += n;
    n = esinfo_write_metadata_std_descriptor(buf + len, LOCAL_ES_INFO_MAX - len, uint32_t(klv->rate), 2048, 5999600);
    if (n > 0)
        len += n;
    local_pmt_set_entry_es_info(&p, idx, buf, len);
}

// The distinct program numbers above 0 in entry order, first entry winning:
// indexes into pmt_data.
std::vector<int> carried_programs(const output_table_config_t &t)
{
    // Holds indexes and not numbers because callers need the whole entry. Output numbers 5, 7, 5
    // give the indexes 0 and 1; the second 5, perhaps from another input or an overwritten number,
    // is left out of both the PAT and the PMT readers.
    std::vector<int> out;
    for (int i = 0; i < t.num_pmts; ++i) {
        const int pnu = t.pmt_data[i].pmt.pnu;
        bool seen = false;
        for (int j : out)
            seen = seen || t.pmt_data[j].pmt.pnu == pnu;
        if (!seen)
            out.push_back(i);
    }
    return out;
}

// The PIDs of a PMT the output sends, and which are video, for the send
// path's drops.
void mark_video_pids(manager_output *mo, const local_pmt &p)
{
    const int n = std::clamp(p.num_pmt_entries, 0, int(LOCAL_PMT_ENTRIES_MAX));
    for (int i = 0; i < n; ++i) {
        const local_pmt_entry &e = p.pmt_entries[i];
        const int len = std::clamp(e.es_info_len, 0, int(LOCAL_ES_INFO_MAX));
        // Unset PIDs are negative and valid ones fit in 13 bits; others would index outside the
        // bitmaps.
        if (e.elementary_pid < 0 || e.elementary_pid >= 8192)
            continue;
        // One bit per PID in 64-bit words: PID 481 is bit 33 of word 7, as 7 * 64 = 448. The
        // shifted 1 must be 64 bits wide, or bits above 31 could not be set.
        mo->pid_listed[e.elementary_pid / 64] |= uint64_t(1) << (e.elementary_pid % 64);
        if (cfg_tx_pid_map_find_type(e.stream_type, len, e.es_info) == MAP_PID_TYPE_VIDEO)
            mo->pid_video[e.elementary_pid / 64] |= uint64_t(1) << (e.elementary_pid % 64);
    }
}

} // namespace

namespace mcf {

// Frees the readers and clears the pointers, so it can run again on the same output. It covers all
// MO_PMTS_MAX places and not just num_pmts.
void free_table_readers(manager_output *mo)
{
    output_table_config_t &t = mo->tables;
    if (t.sdt_rdr) {
        mcf_post_log(SQ_LOG_DEBUG, "MCF: Output %d freeing sdt reader", mo->id);
        section_reader_dtor(t.sdt_rdr);
        t.sdt_rdr = nullptr;
    }
    for (int i = 0; i < MO_PMTS_MAX; ++i)
        if (t.pmt_rdrs[i]) {
            mcf_post_log(SQ_LOG_DEBUG, "MCF: Output %d PMT %d freeing reader", mo->id, i);
            section_reader_dtor(t.pmt_rdrs[i]);
            t.pmt_rdrs[i] = nullptr;
        }
}

// The carousels after a change of the output's rate: their periods in
// packets of the new rate, from their next cycle on.
void set_table_intervals(manager_output *mo)
{
    output_table_config_t &t = mo->tables;
    section_reader_set_distance(t.sdt_rdr, int32_t(mo->PTKS_PER_SDT));
    for (section_reader *r : t.pmt_rdrs)
        section_reader_set_distance(r, int32_t(mo->PTKS_PER_PMT));
}

// Step 6 of the build.
void build_tables(manager_output *mo, cfg_tx *tx)
{
    // The readers have to go before the memset, which would otherwise wipe the only pointers to
    // them.
    free_table_readers(mo);
    std::memset(&mo->tables, 0, sizeof mo->tables);
    output_table_config_t &t = mo->tables;
    // These saved versions matter when the table is not built below, for example a PAT without
    // programs: the value then stays as saved and is not written back as 0 when the output is
    // deleted.
    if (tx->tx_tbl_state.pat_ver != -1)
        t.pat_ver = tx->tx_tbl_state.pat_ver;
    if (tx->tx_tbl_state.sdt_ver != -1)
        t.sdt_ver = tx->tx_tbl_state.sdt_ver;
    // Needed before the SDT update, which has nowhere to put the section without a reader.
    t.sdt_rdr = section_reader_ctor_multi(MO_SDT_SECTION_MAX, int32_t(mo->PTKS_PER_SDT), kSdtPid, 1);
    t.rrt_cur_pkt = &t.rrt_pkts[0];
    t.vct_cur_pkt = &t.vct_pkts[0];
    t.pat_ts_id = tx->ts_id;
    // The order follows the data: the program info fills pmt_data and the readers, the PMT
    // sections are made from it, and the PAT lists the same entries. No PAT change is asked for,
    // as the PAT is built here in any case.
    __manager_output_update_program_info(mo, tx, nullptr);
    __manager_output_update_pmt_pkts(mo);
    __manager_output_update_pat(mo, tx);
    __manager_output_init_cat(mo);
    if (mo->configured_tables_type == TABLES_TYPE_DVB) {
        manager_output_update_sdt_table(mo, tx);
    } else if (mo->configured_tables_type == TABLES_TYPE_ATSC_CABLE ||
               mo->configured_tables_type == TABLES_TYPE_ATSC_TERRESTRIAL) {
        // Comes after the program info because the EIT makes its events from the PMT entries. Flag
        // 0 builds the full ATSC set.
        manager_output_update_atsc_tables(mo, tx, 0);
        manager_output_update_stt_table(mo);
    }
}

int sync_ca_tx_session(manager_output *mo, const cfg_tx *tx);

} // namespace mcf

extern "C" {

// Searches by input and the program's number at the input, which stay fixed when the output number
// is overwritten. This is how a program finds its earlier PMT again when the tables are
// regenerated.
pmt_data *find_pmt_data(pmt_data *arr, int count, int input_id, int pnu)
{
    for (int i = 0; arr && i < count; ++i)
        if (arr[i].info.input_id == input_id && arr[i].info.prog_num == pnu)
            return &arr[i];
    return nullptr;
}

int find_pmt_reader(section_reader *const *rdrs, int count, int pid)
{
    // A reader without a section does not count as a match even if its PID fits, so the ones
    // cleared for duplicate programs are not taken over.
    for (int i = 0; rdrs && i < count; ++i)
        if (rdrs[i] && section_reader_has_section(rdrs[i]) && section_reader_get_pid(rdrs[i]) == pid)
            return i;
    return -1;
}

// Builds the PMT the output sends for one program from the input's PMT, and records in info what
// it was built from. The next run compares that record to decide whether receivers need a new
// version. An explicit ext_version overrides the comparison. Returns -1 only when a required
// pointer is null.
int init_next_pmt_data(pmt_data *next, int input_id, const local_pmt *in, const routed_pgm_cfg *pgm,
                       const cfg_rx_klv *klv, const pmt_data *cur, int ext_version)
{
    if (!next || !in || !pgm)
        return -1;
    // 1. the input's program
    next->pmt = *in;
    local_pmt &p = next->pmt;
    pmt_build_info &b = next->info;
    // prog_num keeps the input's number and out_pnu the one sent. A program 3 sent as 10 has
    // prog_num 3 for the lookup in find_pmt_data() and out_pnu 10 for the PAT.
    b.prog_num = pgm->pnu;
    b.input_id = input_id;
    b.ingress_pmt_version = in->pmt_version;
    b.klv_pid = klv ? int32_t(klv->pid) : PID_NONE;
    if (pgm->overwrite_pnu_out > 0) {
        p.pnu = pgm->overwrite_pnu_out;
        b.out_pnu = pgm->overwrite_pnu_out;
    } else {
        b.out_pnu = in->pnu;
    }
    // 2. PID remaps
    if (pgm->num_pid_maps) {
        // The PMT PID, the PCR PID and the stream PIDs are mapped together, so the PCR reference
        // still points to the right stream after the remap.
        p.pmt_pid = map_pid(pgm, p.pmt_pid);
        p.pcr_pid = map_pid(pgm, p.pcr_pid);
        const int n = std::clamp(p.num_pmt_entries, 0, int(LOCAL_PMT_ENTRIES_MAX));
        for (int i = 0; i < n; ++i)
            p.pmt_entries[i].elementary_pid = map_pid(pgm, p.pmt_entries[i].elementary_pid);
    }
    // 3.
    b.pid_maps_version = pgm->pid_maps_ver;
    // Set to "none" first, so a program without a BISS-CA session compares equal from run to run
    // and a session that appears or goes counts as a change.
    b.ca_ecm_pid = PID_NONE;
    b.ca_esid = -1;
    b.ca_onid = -1;
    // 4. program information
    filter_program_info(p);
    // 5. BISS-CA
    if (pgm->ca_session_id != -1) {
        const cfg_ca *ca = mcfcfg_ca_session_find_by_id(pgm->ca_session_id);
        // A session that is missing or of another type leaves the program without CA descriptors;
        // the rest of the PMT is built all the same.
        if (ca && ca->type == ECRTYPE_BISS2_CA) {
            b.ca_ecm_pid = int32_t(ca->biss2ca_ecm_pid);
            b.ca_esid = ca->biss2ca_esid;
            b.ca_onid = pgm->orig_network_id;
            uint8_t d[LOCAL_PGM_INFO_DESC_DATA_MAX + 2];
            const int n =
                ca_descr_init_biss2ca(d, sizeof d, uint16_t(b.ca_ecm_pid), uint16_t(b.ca_esid), uint16_t(b.ca_onid));
            if (n > 0)
                add_program_info(p, d, n);
            // The scrambling descriptor is three bytes long: tag, length and the mode. It is added
            // after the filter in step 4, which would have removed an input's descriptor with a
            // mode other than 0.
            if (scrambling_descr_init(d, sizeof d, 16) == 0)
                add_program_info(p, d, 3);
        }
    }
    // 6. KLV
    if (klv)
        add_klv_entry(p, klv);
    // 7. version
    int ver;
    if (ext_version != -1)
        ver = ext_version;
    else if (!cur)
        ver = in->pmt_version;
    else {
        const pmt_build_info &c = cur->info;
        // All inputs to the build are compared, not the finished PMT. If the input's PMT goes from
        // version 5 to 6, an output version of 9 becomes 10; 31 becomes 0. If nothing changed, the
        // version stays and receivers do not parse the table again.
        const bool same = c.ingress_pmt_version == b.ingress_pmt_version && c.klv_pid == b.klv_pid &&
                          c.out_pnu == b.out_pnu && c.ca_ecm_pid == b.ca_ecm_pid && c.ca_esid == b.ca_esid &&
                          c.ca_onid == b.ca_onid && c.pid_maps_version == b.pid_maps_version;
        ver = same ? c.egress_pmt_version : (c.egress_pmt_version + 1) % 32;
    }
    p.pmt_version = ver;
    b.egress_pmt_version = ver;
    return 0;
}

// Makes the new PMT set beside the old one and swaps it in at the end, because versions and
// readers are looked up in the old set while the new one grows. Readers of programs that stay are
// moved over, so their carousel is not started afresh; new programs get a new reader and unclaimed
// ones are freed.
int __manager_output_update_program_info(manager_output *mo, cfg_tx *tx, int *pat_changed)
{
    output_table_config_t &t = mo->tables;
    std::vector<pmt_data> next(MO_PMTS_MAX);
    section_reader *next_rdrs[MO_PMTS_MAX] = {};
    bool reused[MO_PMTS_MAX] = {};
    int k = 0;
    // Inputs without a manager or without programs are skipped, so their PMTs drop out until a
    // later regeneration finds them.
    for (const out_services &os : mo->unique_inputs) {
        input_table_info *info = input_tables_of(os.input_id);
        if (!info) {
            mcf_post_log(SQ_LOG_WARN, "Input %d Mgr - not active.", os.input_id);
            continue;
        }
        if (info->num_programs <= 0)
            continue;
        for (const routed_pgm_cfg &pgm : os.services) {
            // Leaves only the inner loop, but k no longer changes, so the services of the
            // remaining inputs stop here as well.
            if (k >= MO_PMTS_MAX)
                break;
            const cfg_rx_klv *klv = pgm.klv_source_id >= 0 ? mcfcfg_rx_klv_find_by_id(pgm.klv_source_id) : nullptr;
            const local_pmt *in = input_table_info_get_service(info, pgm.pnu);
            if (!in) {
                mcf_post_log(SQ_LOG_DEBUG, "Input %d - no table found for program number %d", os.input_id, pgm.pnu);
                continue;
            }
            if (in->pmt_pid == -1 || in->pcr_pid == -1)
                continue;
            int ext = -1;
            // With a record, the version follows the one saved for this PMT's output PID, hence
            // the mapping before the search. A saved 12 gives 13; if none was saved, -1 leaves the
            // choice to init_next_pmt_data().
            if (tx) {
                const int saved = cfg_tx_find_prior_pmt_version(tx, map_pid(&pgm, in->pmt_pid));
                ext = saved == -1 ? -1 : (saved + 1) % 32;
            }
            const pmt_data *cur = find_pmt_data(t.pmt_data, t.num_pmts, os.input_id, pgm.pnu);
            int rdr = cur ? find_pmt_reader(t.pmt_rdrs, t.num_pmts, cur->pmt.pmt_pid) : -1;
            // A reader may be claimed once only. Two new entries sharing one pointer would later
            // free it twice.
            if (rdr >= 0 && reused[rdr])
                rdr = -1;
            init_next_pmt_data(&next[size_t(k)], os.input_id, in, &pgm, klv, cur, ext);
            const int pid = next[size_t(k)].pmt.pmt_pid;
            if (rdr >= 0) {
                mcf_post_log(SQ_LOG_DEBUG, "MCF: Output %d PMT next %d moving reader %d", mo->id, k, rdr);
                reused[rdr] = true;
                next_rdrs[k] = t.pmt_rdrs[rdr];
                // The PMT PID may have changed with a remap, so the reader that was moved takes
                // the new one.
                section_reader_set_pid(next_rdrs[k], uint16_t(pid));
            } else {
                mcf_post_log(SQ_LOG_DEBUG, "MCF: Output %d PMT next %d allocating reader", mo->id, k);
                next_rdrs[k] = new_pmt_reader(mo, pid);
            }
            ++k;
        }
    }
    if (pat_changed) {
        // The PAT depends only on program numbers and PMT PIDs, so a change in a PMT's content
        // does not count. With equal totals each new pair is searched among the old ones, which
        // makes a mere change of order no change. This must run before the old set is overwritten
        // below.
        bool changed = k != t.num_pmts;
        for (int i = 0; i < k && !changed; ++i) {
            bool found = false;
            for (int j = 0; j < t.num_pmts && !found; ++j)
                found = t.pmt_data[j].pmt.pnu == next[size_t(i)].pmt.pnu &&
                        t.pmt_data[j].pmt.pmt_pid == next[size_t(i)].pmt.pmt_pid;
            changed = !found;
        }
        *pat_changed = changed ? 1 : 0;
    }
    // Frees only what was not moved; the reused readers now live in next_rdrs.
    for (int i = 0; i < MO_PMTS_MAX; ++i)
        if (t.pmt_rdrs[i] && !reused[i]) {
            mcf_post_log(SQ_LOG_DEBUG, "MCF: Output %d PMT %d freeing unused reader", mo->id, i);
            section_reader_dtor(t.pmt_rdrs[i]);
        }
    for (int i = 0; i < MO_PMTS_MAX; ++i) {
        // Places past k get null, so no pointer to a moved or freed reader is left behind.
        t.pmt_rdrs[i] = next_rdrs[i];
        if (i < k)
            t.pmt_data[i] = next[size_t(i)];
    }
    t.num_pmts = k;
    mcf_post_log(SQ_LOG_DEBUG, "MCF: Output %d PMT tables update. Total of %d programs.", mo->id, k);
    return 0;
}

int __manager_output_update_pmt_pkts(manager_output *mo)
{
    output_table_config_t &t = mo->tables;
    const std::vector<int> carried = carried_programs(t);
    // The PID list and both bitmaps are built from nothing each time, otherwise PIDs of programs
    // no longer carried would stay marked for the send path.
    std::fill(std::begin(t.pmt_pid), std::end(t.pmt_pid), 0);
    std::fill(std::begin(mo->pid_video), std::end(mo->pid_video), 0);
    std::fill(std::begin(mo->pid_listed), std::end(mo->pid_listed), 0);
    int n = 0;
    alignas(4) uint8_t buf[MO_PMT_SECTION_MAX];
    for (int i = 0; i < t.num_pmts; ++i) {
        const bool first = std::find(carried.begin(), carried.end(), i) != carried.end();
        section_reader *r = t.pmt_rdrs[i];
        if (!first || n >= PAT_MAX_PROGRAMS) {
            // A second PMT of a program number, or beyond what one PAT packet holds.
            if (first)
                mcf_post_log(SQ_LOG_ERROR, "MCF: Output %d program %d left out: the PAT holds %d programs", mo->id,
                             t.pmt_data[i].pmt.pnu, PAT_MAX_PROGRAMS);
            // Without a section this reader has no PMT to send, which keeps two PMTs with one
            // program number from going out.
            if (r)
                section_reader_clear(r);
            continue;
        }
        mark_video_pids(mo, t.pmt_data[i].pmt);
        // The bytes after the section keep 0xFF, the stuffing value of transport stream sections.
        std::memset(buf, 0xFF, sizeof buf);
        local_pmt_to_section(&t.pmt_data[i].pmt, reinterpret_cast<TPmt *>(buf), sizeof buf);
        if (r)
            section_reader_set_section(r, reinterpret_cast<const TTableBase *>(buf));
        // A dense list of the PIDs in use: its index runs apart from i as soon as an entry has
        // been skipped.
        t.pmt_pid[n++] = t.pmt_data[i].pmt.pmt_pid;
    }
    return 0;
}

int __manager_output_update_pat(manager_output *mo, cfg_tx *tx)
{
    output_table_config_t &t = mo->tables;
    // With no programs the packet and its version are left as they are, and the -1 tells that
    // nothing was built.
    if (t.num_pmts <= 0)
        return -1;
    generateDefaultTsPacket(&t.pat_pkt, 0);
    // The first payload byte is the pointer field that precedes a section starting in the packet;
    // the table begins right after it.
    auto *pat = reinterpret_cast<TPat *>(t.pat_pkt.payload + 1);
    tsSetPatDefault(pat, uint16_t(t.pat_ts_id));
    t.pat_ver = next_version(t.pat_ver, &t.pat_sent, tx ? &tx->tx_tbl_state.pat_ver : nullptr);
    tsSetVersion(&pat->header, uint8_t(t.pat_ver));
    size_t entries = 0;
    bool cut = false;
    for (int i : carried_programs(t)) {
        const local_pmt &p = t.pmt_data[i].pmt;
        // In a PAT, program number 0 denotes the network PID and not a program, so it is never
        // written as one.
        if (p.pnu <= 0)
            continue;
        if (entries >= PAT_MAX_PROGRAMS) {
            cut = true;
            continue;
        }
        tsAddPatProgram(pat, uint16_t(p.pnu), uint16_t(p.pmt_pid), 0);
        ++entries;
    }
    if (cut)
        mcf_post_log(SQ_LOG_ERROR, "MCF: Output %d PAT holds %d programs; the others are left out", mo->id,
                     PAT_MAX_PROGRAMS);
    mcf_post_log(SQ_LOG_DEBUG, "MCF: Output %d PAT table update. Total of %zd entries. Version %d.", mo->id,
                 ssize_t(entries), t.pat_ver);
    // The checksum covers the version and all entries, so it comes last.
    tsUpdateCRC(&pat->header);
    return 0;
}

int __manager_output_init_cat(manager_output *mo)
{
    output_table_config_t &t = mo->tables;
    // The new CAT goes on from the counter of the one it replaces (the send
    // path steps it in the packet): a receiver sees no discontinuity on PID 1
    // when a setting regenerates the tables.
    const uint8_t cc = tsphGetContinuityCounter(&t.cat_pkt);
    generateDefaultTsPacket(&t.cat_pkt, 1);
    tsphSetContinuityCounter(&t.cat_pkt, cc);
    auto *cat = reinterpret_cast<TCat *>(t.cat_pkt.payload + 1);
    tsSetCatDefault(cat);
    tsUpdateCRC(&cat->header);
    // Only an output that scrambles announces an EMM PID here; for the others the CAT stays
    // without a descriptor.
    if (mo->biss2ca_tx) {
        uint8_t d[20];
        const int n = ca_descr_init_biss2ca(d, sizeof d, uint16_t(biss2ca_tx_get_emm_pid(mo->biss2ca_tx)),
                                            uint16_t(biss2ca_tx_get_esid(mo->biss2ca_tx)),
                                            uint16_t(biss2ca_tx_get_onid(mo->biss2ca_tx)));
        if (n > 0) {
            tsAppendBytes(&cat->header, d, size_t(n));
            mcf_post_log(SQ_LOG_DEBUG, "Appending CAT CA descriptor len %d, tot len %d", n,
                         tsGetCompleteTableLength(&cat->header));
        }
    }
    return 0;
}

// Appends to the entry given, so the caller has to start with an empty one. The names and the
// number set for the routed program replace the input's; an empty name keeps what the input's SDT
// says.
int sdt_update_local(local_sdt_entry *sdt, const manager_output *mo)
{
    if (!sdt || !mo)
        return -1;
    for_each_routed_service(mo, [sdt](input_table_info &, const local_sdt_service &svc, const routed_pgm_cfg &pgm) {
        if (sdt->num_service_info >= LOCAL_SDT_SERVICES_MAX) {
            mcf_post_log(SQ_LOG_WARN, "Can not parse any more sdt services, out of space");
            // Ends the handling of this service only; the walk goes on, so the warning appears for
            // each service that finds no room.
            return;
        }
        local_sdt_service &out = sdt->service_info[sdt->num_service_info++];
        out = svc;
        if (pgm.overwrite_pnu_out > 0)
            out.pnu = pgm.overwrite_pnu_out;
        if (pgm.name.len > 0)
            copy_string(out.name, pgm.name);
        if (pgm.provider.len > 0)
            copy_string(out.provider, pgm.provider);
    });
    return 0;
}

// Builds the candidate SDT aside and replaces the current one only if it differs. -1 covers "no
// change" and "now empty" as well as failure, so it is not a reliable sign of an error.
int manager_output_update_sdt_table(manager_output *mo, cfg_tx *tx)
{
    if (!mo)
        return -1;
    output_table_config_t &t = mo->tables;
    mcf_post_log(SQ_LOG_DEBUG, "Calling %s on Output %d", __func__, mo->id);
    // Allocated and zeroed on the heap: sdt_update_local() counts up from num_service_info and
    // relies on it being 0.
    auto next = std::make_unique<local_sdt_entry>();
    next->ts_id = t.pat_ts_id;
    next->onit_id = tx ? tx->orig_network_id : 0;
    mcf_post_log(SQ_LOG_DEBUG, "Output %d SDT ONID %d", mo->id, next->onit_id);
    sdt_update_local(next.get(), mo);
    // With the same number of services, each new one is searched among the old ones, so a
    // different order alone does not count as a change and causes no new version.
    bool same = next->num_service_info == t.sdt_info.num_service_info && next->ts_id == t.sdt_info.ts_id;
    for (int i = 0; same && i < next->num_service_info; ++i) {
        const local_sdt_service &a = next->service_info[i];
        bool found = false;
        for (int j = 0; j < t.sdt_info.num_service_info && !found; ++j) {
            const local_sdt_service &b = t.sdt_info.service_info[j];
            found = a.pnu == b.pnu && a.service_type == b.service_type && a.cas_mode == b.cas_mode &&
                    same_string(a.name, b.name) && same_string(a.provider, b.provider);
        }
        same = found;
    }
    if (same)
        return -1;
    mcf_post_log(SQ_LOG_DEBUG, "Output %d SDT changed", mo->id);
    // An SDT without services is not sent: the reader is emptied, and the count of 0 makes the
    // next service to appear show up as a change.
    if (next->num_service_info == 0) {
        t.sdt_info.num_service_info = 0;
        if (t.sdt_rdr)
            section_reader_clear(t.sdt_rdr);
        return -1;
    }
    mcf_post_log(SQ_LOG_DEBUG, "Output %d SDT changed (non-empty)", mo->id);
    if (tx) {
        mcf_post_log(SQ_LOG_DEBUG, "Output %d SDT d present", mo->id);
        tx->tx_tbl_state.sdt_ver = (tx->tx_tbl_state.sdt_ver + 1 + 32) % 32;
        t.sdt_ver = (tx->tx_tbl_state.sdt_ver + 1) % 32;
    } else {
        mcf_post_log(SQ_LOG_DEBUG, "Output %d checking SDT_SENT flag %u", mo->id, t.sdt_sent);
        t.sdt_ver = next_version(t.sdt_ver, &t.sdt_sent, nullptr);
    }
    t.sdt_info = *next;
    auto sec = std::make_unique<sdt>();
    sdt_init(sec.get(), uint8_t(t.sdt_ver), uint16_t(t.pat_ts_id));
    sdt_from_local(sec.get(), SDT_SECTION_BUF_SIZE, &t.sdt_info);
    if (!t.sdt_rdr || section_reader_set_section(t.sdt_rdr, &sec->header) != 0)
        return -1;
    mcf_post_log(SQ_LOG_DEBUG, "MCF: Output %d SDT table update. Total %d entries. Version: %d.", mo->id,
                 t.sdt_info.num_service_info, t.sdt_ver);
    return 0;
}

// ---- ATSC ----

int update_mgt_info(local_mgt *mgt, const manager_output *mo)
{
    if (!mgt || !mo)
        return -1;
    const output_table_config_t &t = mo->tables;
    mgt->version = t.mgt_ver;
    mgt->tables_defined = LOCAL_MGT_ENTRIES;
    mgt->mgt_entries[0] =
        local_mgt_entry{t.vct_info.is_cable ? 0x0002 : 0x0000, ATSC_BASE_PID, t.vct_ver, t.mgt_build_info.vct_len, 0};
    mgt->mgt_entries[1] = local_mgt_entry{0x0301, ATSC_BASE_PID, t.rrt_ver, t.mgt_build_info.rrt_len, 0};
    // EIT-k has table type 0x0100 + k on its own PID: k = 2 gives 0x0102 on ATSC_EIT0_PID + 2. The
    // entries start at index 2, after the VCT and the RRT.
    for (int k = 0; k < MO_EIT_SLOTS; ++k)
        mgt->mgt_entries[2 + k] =
            local_mgt_entry{0x0100 + k, ATSC_EIT0_PID + k, t.eit_ver[k], t.mgt_build_info.eit_len[k], 0};
    return 0;
}

int vct_update_local(local_vct *vct, const manager_output *mo)
{
    if (!vct || !mo)
        return -1;
    for_each_routed_service(mo, [vct, mo](input_table_info &info, const local_sdt_service &svc,
                                          const routed_pgm_cfg &pgm) {
        if (vct->num_channels_in_section >= LOCAL_VCT_CHANNELS_MAX)
            return;
        local_vct_entry &c = vct->vct_entries[vct->num_channels_in_section++];
        std::memset(&c, 0, sizeof c);
        // Defaults come first and the settings of the routed program after them. The overwritten
        // number has to precede the single fields, as it sets the minor number and source id too:
        // service 3 sent as 10 with minor channel 4 ends with number 10, source id 10 and minor 4.
        c.major_chn = 0;
        c.minor_chn = c.pnu = c.source_id = svc.pnu;
        c.ts_id = mo->tables.pat_ts_id;
        c.modulation_mode = 3;
        c.service_type = 2;
        c.carrier_frequency = 0;
        copy_string(c.short_name, svc.name);
        copy_string(c.long_name, svc.provider);
        if (pgm.overwrite_pnu_out > 0)
            c.pnu = c.source_id = c.minor_chn = pgm.overwrite_pnu_out;
        if (pgm.source_id >= 1)
            c.source_id = pgm.source_id;
        // For channel numbers 0 is a valid setting and a negative value means not set, unlike the
        // fields tested with > 0.
        if (pgm.minor_channel_number >= 0)
            c.minor_chn = pgm.minor_channel_number;
        if (pgm.major_channel_number >= 0)
            c.major_chn = pgm.major_channel_number;
        if (pgm.modulation_mode > 0)
            c.modulation_mode = pgm.modulation_mode;
        if (pgm.service_type > 0)
            c.service_type = pgm.service_type;
        if (pgm.carrier_frequency > 0)
            c.carrier_frequency = uint32_t(pgm.carrier_frequency);
        if (pgm.name.len > 0)
            copy_string(c.short_name, pgm.name);
        if (pgm.provider.len > 0)
            copy_string(c.long_name, pgm.provider);
        // Service location from the input's program of the channel's number.
        const local_pmt *p = input_table_info_get_service(&info, c.pnu);
        if (p) {
            c.pcr = c.sld.pcr_pid = p->pcr_pid;
            const int m = std::clamp(p->num_pmt_entries, 0, int(LOCAL_SLD_ELEMENTS_MAX));
            for (int e = 0; e < m; ++e)
                c.sld.elements[e] = local_sld_element{p->pmt_entries[e].stream_type, p->pmt_entries[e].elementary_pid};
            c.sld.num_elements = m;
        }
    });
    return 0;
}

// Looks up by the output number, which is also what the PMT entries hold once a number has been
// overwritten. Null for a program that no SDT of the inputs lists.
local_vct_entry *vct_find_local_entry(manager_output *mo, int pnu)
{
    if (!mo)
        return nullptr;
    local_vct &v = mo->tables.vct_info;
    for (int i = 0; i < std::min(v.num_channels_in_section, int(LOCAL_VCT_CHANNELS_MAX)); ++i)
        if (v.vct_entries[i].pnu == pnu)
            return &v.vct_entries[i];
    return nullptr;
}

int manager_output_update_mgt_table(manager_output *mo, cfg_tx *tx)
{
    output_table_config_t &t = mo->tables;
    // The MGT steps its own version like the other tables; it is made last in
    // manager_output_update_atsc_tables() because it quotes their versions and lengths.
    t.mgt_ver = next_version(t.mgt_ver, &t.mgt_sent, tx ? &tx->tx_tbl_state.mgt_ver : nullptr);
    local_mgt mgt{};
    update_mgt_info(&mgt, mo);
    return local_mgt_to_mgt(&mgt, &t.mgt_pkt);
}

// Has no version to keep: it carries the current time. The send path has it made again through its
// listener while the output runs.
int manager_output_update_stt_table(manager_output *mo)
{
    local_stt stt{};
    populateSttServiceData(&stt);
    return local_stt_to_stt(&stt, &mo->tables.stt_pkt);
}

int manager_output_update_rrt_table(manager_output *mo, cfg_tx *tx)
{
    output_table_config_t &t = mo->tables;
    t.rrt_ver = next_version(t.rrt_ver, &t.rrt_sent, tx ? &tx->tx_tbl_state.rrt_ver : nullptr);
    // Works on a copy, because the version and the checksum are written into the section and the
    // constant one is shared by all outputs.
    alignas(4) uint8_t sec[RRT_SECTION_REGION1_SIZE];
    std::memcpy(sec, rrt_section_region1, sizeof sec);
    auto *h = reinterpret_cast<TTableBase *>(sec);
    tsSetVersion(h, uint8_t(t.rrt_ver));
    tsUpdateCRC(h);
    const int n = packetize_section(t.rrt_pkts, MO_RRT_PKTS, h, kRrtPid);
    if (n < 0)
        return n;
    t.mgt_build_info.rrt_len = tsGetCompleteTableLength(h);
    t.rrt_pkts_used = n;
    // Points just past the packets in use, or at the last one when the section fills the array, so
    // the pointer never leaves it.
    t.rrt_cur_pkt = &t.rrt_pkts[n < MO_RRT_PKTS ? n : MO_RRT_PKTS - 1];
    return 0;
}

int manager_output_update_vct_table(manager_output *mo, cfg_tx *tx)
{
    output_table_config_t &t = mo->tables;
    // Cleared first, since vct_update_local() appends channels and counts from what it finds.
    std::memset(&t.vct_info, 0, sizeof t.vct_info);
    t.vct_info.is_cable = mo->configured_tables_type == TABLES_TYPE_ATSC_CABLE;
    t.vct_info.ts_id = t.pat_ts_id;
    vct_update_local(&t.vct_info, mo);
    t.vct_ver = next_version(t.vct_ver, &t.vct_sent, tx ? &tx->tx_tbl_state.vct_ver : nullptr);
    t.vct_info.version = t.vct_ver;
    alignas(4) uint8_t buf[SDT_SECTION_BUF_SIZE];
    std::memset(buf, 0xFF, sizeof buf);
    size_t len = 0;
    vct_from_local(reinterpret_cast<TVct *>(buf), &t.vct_info, sizeof buf, &len, uint16_t(t.pat_ts_id));
    // The MGT announces this length, so it is stored even if splitting into packets fails below.
    t.mgt_build_info.vct_len = int32_t(len);
    const int n = packetize_section(t.vct_pkts, MO_VCT_PKTS, reinterpret_cast<const TTableBase *>(buf), kRrtPid);
    if (n < 0)
        return n;
    t.vct_pkts_used = n;
    t.vct_cur_pkt = &t.vct_pkts[n < MO_VCT_PKTS ? n : MO_VCT_PKTS - 1];
    return 0;
}

// Makes one packet per program and slot. It needs a current VCT, from which it takes titles and
// source ids, and setting the age to 0 starts the wait in manager_output_check_on_eit_table()
// over.
int manager_output_update_eit_table(manager_output *mo, cfg_tx *tx)
{
    output_table_config_t &t = mo->tables;
    t.eit_last_updated_secs = 0;
    // Read once, so that all slots and programs are laid out from the same moment.
    const uint32_t now = getCurrentGpsTime();
    for (int k = 0; k < MO_EIT_SLOTS; ++k) {
        t.eit_ver[k] = next_version(t.eit_ver[k], &t.eit_sent[k], tx ? &tx->tx_tbl_state.eit_ver[k] : nullptr);
        uint32_t total = 0;
        for (int i = 0; i < t.num_pmts; ++i) {
            const local_pmt &p = t.pmt_data[i].pmt;
            char title[LOCAL_EIT_TITLE_MAX + 1] = {};
            int source_id = p.pnu;
            if (const local_vct_entry *c = vct_find_local_entry(mo, p.pnu)) {
                std::snprintf(title, sizeof title, "%.*s", std::clamp(c->short_name.len, 0, int(LOCAL_EIT_TITLE_MAX)),
                              c->short_name.string);
                source_id = c->source_id;
            } else {
                // A program without a channel in the VCT gets a fixed title and its program number
                // as source id. The zeroed buffer supplies the terminator.
                std::memcpy(title, "SLV", 3);
            }
            local_eit &e = t.eit_info[k][i];
            std::memset(&e, 0, sizeof e);
            // The event id is 100 * k + i + 1: slot 2, first program gives 201. The ids of
            // different slots stay distinct for up to 100 programs.
            update_eit_local(&p, &e, now, title, 100 * k + i + 1, source_id, k);
            e.version = t.eit_ver[k];
            e.pid = ATSC_EIT0_PID + k;
            local_eit_to_eit(&e, &t.eit_pkt[k][i], k, &total);
            t.eit_pid[k][i] = ATSC_EIT0_PID + k;
        }
        // total starts at 0 for each slot and gathers the size over all its programs, because the
        // MGT has one entry per slot.
        t.mgt_build_info.eit_len[k] = int32_t(total);
        t.eit_pkts[k] = t.num_pmts;
    }
    return 0;
}

int manager_output_update_atsc_tables(manager_output *mo, cfg_tx *tx, int flag)
{
    if (!mo)
        return 0;
    // Picks what to rebuild. Where both are made, the VCT precedes the EIT, which reads it. Flag 7
    // refreshes the events only; 0 and unlisted values rebuild everything.
    switch (flag) {
    case 1:
    case 2:
    case 4:
    case 6: manager_output_update_vct_table(mo, tx); break;
    case 3:
    case 5:
        manager_output_update_vct_table(mo, tx);
        manager_output_update_eit_table(mo, tx);
        break;
    case 7: manager_output_update_eit_table(mo, tx); break;
    default:
        manager_output_update_rrt_table(mo, tx);
        manager_output_update_vct_table(mo, tx);
        manager_output_update_eit_table(mo, tx);
        break;
    }
    manager_output_update_mgt_table(mo, tx);
    return 0;
}

// Called once per maintenance tick, it refreshes the EIT when the count passes 10800, three hours
// at one tick a second. At 10800 the step gives 10801, the early return is not taken and the
// rebuild resets the count. The write lock is taken only for that rebuild, not on every tick.
int manager_output_check_on_eit_table(manager_output *mo)
{
    if (!mo)
        return -1;
    if (mo->tables.eit_last_updated_secs <= 10800) {
        mo->tables.eit_last_updated_secs = (mo->tables.eit_last_updated_secs + 1) & 0xFFFF;
        if (mo->tables.eit_last_updated_secs <= 10800)
            return 0;
    }
    mcf::write_lock lock;
    manager_output_update_atsc_tables(mo, nullptr, 7);
    return 0;
}

int manager_output_update_program_tables(manager_output *mo, int flag)
{
    if (!mo)
        return 0;
    mcf_post_log(SQ_LOG_DEBUG, "Calling %s on Output %d", __func__, mo->id);
    int pat_changed = 0;
    __manager_output_update_program_info(mo, nullptr, &pat_changed);
    __manager_output_update_pmt_pkts(mo);
    // The PAT is left alone, version included, unless its list of programs changed or bit 0 of the
    // flag asks for it.
    if (pat_changed || (flag & 1))
        __manager_output_update_pat(mo, nullptr);
    if (mo->configured_tables_type == TABLES_TYPE_DVB)
        manager_output_update_sdt_table(mo, mcfcfg_tx_find_by_id(mo->id));
    else if (mo->configured_tables_type == TABLES_TYPE_ATSC_CABLE ||
             mo->configured_tables_type == TABLES_TYPE_ATSC_TERRESTRIAL)
        manager_output_update_atsc_tables(mo, nullptr, 0);
    return 0;
}

int manager_output_sync_tables_on_cfg_change(manager_output *mo, cfg_tx *tx, int what)
{
    if (!mo || !tx)
        return 0;
    // Inputs and CA session are brought in line first, because every table below is built from
    // them.
    manager_output_sync_unique_inputs(mo);
    mcf::sync_ca_tx_session(mo, tx);
    switch (mo->configured_tables_type) {
    case TABLES_TYPE_DVB:
        if (what == 2 || what == 3)
            manager_output_update_sdt_table(mo, tx);
        else if (what == 8)
            manager_output_update_program_tables(mo, 2);
        else
            manager_output_update_program_tables(mo, what == 1 ? 1 : 0);
        break;
    case TABLES_TYPE_ATSC_CABLE:
    case TABLES_TYPE_ATSC_TERRESTRIAL:
        // Values from 2 up go on as the flag of manager_output_update_atsc_tables(), which chooses
        // the tables by it.
        if (what == 0 || what == 1)
            manager_output_update_program_tables(mo, what);
        else
            manager_output_update_atsc_tables(mo, nullptr, what);
        break;
    default: break;
    }
    return 0;
}

// Called just before an output is deleted, so that the next one built from the record continues
// the numbering. A PMT sent with version 9 starts at 10 after the rebuild, and receivers that knew
// the old table notice the new one. Without a record there is nowhere to save and -1 is returned.
int manager_output_store_table_versions_in_cfg(manager_output *mo)
{
    if (!mo)
        return -1;
    cfg_tx *tx = mcfcfg_tx_find_by_id(mo->id);
    if (!tx)
        return -1;
    const output_table_config_t &t = mo->tables;
    tx_table_states &s = tx->tx_tbl_state;
    s.mgt_ver = t.mgt_ver;
    s.pat_ver = t.pat_ver;
    s.rrt_ver = t.rrt_ver;
    s.sdt_ver = t.sdt_ver;
    s.vct_ver = t.vct_ver;
    for (int k = 0; k < MO_EIT_SLOTS; ++k)
        s.eit_ver[k] = t.eit_ver[k];
    s.tx_pmt_count = std::min(t.num_pmts, int(MCF_TX_PMT_MAX));
    // Saved under the PID the PMT is sent on, the same key the rebuild searches with.
    for (int i = 0; i < s.tx_pmt_count; ++i)
        s.tx_pmts[i] = tx_pmt{t.pmt_data[i].pmt.pmt_pid, t.pmt_data[i].pmt.pmt_version};
    return 0;
}

} // extern "C"
