// CA session rows and their key rows: appliers, entitling and revoking
// receiver keys on the outputs, and adding and removing sessions with
// their rows, key files and store keys.
#include "param/mcf_param.h"
#include "param/mcf_store_keys.h"

#include "cfg/ca_key_table.h"
#include "base/mcf_state.h"
#include "base/mcf_utils.h"
#include "base/status_queue.h"
#include "cfg/mcf_lists.h"
#include "outputs/manager_output.h"
#include "param/mcf_rows.h"

#include <kerrow/frame.h>
#include <kerrow/store.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using mcf::param::leaf;

const char *const kNoYes[] = {"No", "Yes", nullptr};
const char *const kYes[] = {"Yes", nullptr};
// The order must be that of encrypt_type: apply_type casts the chosen index to it, and the leaf
// reads the type back as the index.
const char *const kTypes[] = {"BISS2-1", "BISS2-E", "BISS2-CA", nullptr};

cfg_ca &ca_of(void *rec) { return *static_cast<cfg_ca *>(rec); }
// Until the configuration is loaded, the appliers that ask this change the record alone and leave
// the outputs as they are.
bool loaded() { return mcf_ctrl_plane_configuration_is_loaded != 0; }

using mcf::write_lock;

// Takes the write lock itself and holds it until it returns; the appliers call it without holding
// the lock.
void rebuild_tables(const cfg_ca &ca)
{
    write_lock lock;
    manager_outputs_update_program_tables_for_ca_session(ca.id);
}

// Choosing the current type again succeeds without calling the setter.
int apply_type(void *rec, int idx, const char *)
{
    cfg_ca &ca = ca_of(rec);
    if (int(ca.type) == idx)
        return 0;
    return cfg_ca_set_type(&ca, static_cast<encrypt_type>(idx));
}

int apply_esid(void *rec, int32_t esid)
{
    cfg_ca &ca = ca_of(rec);
    // There is no test for an unchanged value here, unlike for the PIDs: setting the same ESID
    // again rebuilds the tables as well.
    if (cfg_ca_set_biss2ca_esid(&ca, esid) != 0)
        return -1;
    if (loaded()) {
        mcf_post_log(SQ_LOG_INFO, "Restarting outputs to get CA session %d ESID", ca.id);
        rebuild_tables(ca);
    }
    return 0;
}

// The sign is tested before the cast, which would turn -1 into a huge period.
int apply_key_period(void *rec, int32_t seconds)
{
    // The engine reads the period at its next key change.
    return seconds < 0 ? -1 : cfg_ca_set_biss2ca_key_period(&ca_of(rec), unsigned(seconds));
}

// One body for both PIDs: Emm picks the field compared, the setter called and the word in the log
// line.
template <bool Emm> int apply_pid(void *rec, int32_t pid)
{
    cfg_ca &ca = ca_of(rec);
    const unsigned cur = Emm ? ca.biss2ca_emm_pid : ca.biss2ca_ecm_pid;
    // A negative PID is refused and the current one accepted with nothing done, so the tables are
    // rebuilt for a real change only.
    if (pid < 0 || unsigned(pid) == cur)
        return pid < 0 ? -1 : 0;
    if ((Emm ? cfg_ca_set_biss2ca_emm_pid : cfg_ca_set_biss2ca_ecm_pid)(&ca, unsigned(pid)) != 0)
        return -1;
    if (loaded()) {
        mcf_post_log(SQ_LOG_INFO, "Restarting outputs to get CA session %d %s PID", ca.id, Emm ? "EMM" : "ECM");
        rebuild_tables(ca);
    }
    return 0;
}

// Built from all three fields each time: with descrambled forward prevented and the watermark on,
// it is 128 + 32 = 160.
uint8_t flag_byte(const cfg_ca &ca)
{
    return uint8_t((ca.prevent_descrambled_forward ? 128 : 0) | (ca.prevent_decoded_forward ? 64 : 0) |
                   (ca.insert_watermark ? 32 : 0));
}

// What sets one flag apart from another: the member it lives in, its setter and its name for the
// log. A further flag needs one of these, a leaf, and its bit in flag_byte.
struct flag_kind {
    bool cfg_ca::*field;
    int (*set)(cfg_ca *, bool);
    const char *what;
};
constexpr flag_kind kDescrambled{&cfg_ca::prevent_descrambled_forward, cfg_ca_set_prevent_descrambled_forward,
                                 "prevent descrambled forward"};
constexpr flag_kind kDecoded{&cfg_ca::prevent_decoded_forward, cfg_ca_set_prevent_decoded_forward,
                             "prevent decoded forward"};
constexpr flag_kind kWatermark{&cfg_ca::insert_watermark, cfg_ca_set_insert_watermark, "insert watermark"};

// The flag's description is a template argument, so each flag gets an applier of its own with the
// plain signature a leaf takes.
template <const flag_kind &F> int apply_flag(void *rec, int idx, const char *text)
{
    cfg_ca &ca = ca_of(rec);
    const bool on = idx != 0;
    if (ca.*F.field == on)
        return 0;
    if (F.set(&ca, on) != 0)
        return -1;
    if (loaded()) {
        mcf_post_log(SQ_LOG_INFO, "CA session %d %s (%s)", ca.id, F.what, text);
        // The setter has run by now, so flag_byte sees the new value; the other two flags go along
        // unchanged.
        write_lock lock;
        manager_outputs_update_flags_for_ca_session(ca.id, flag_byte(ca));
    }
    return 0;
}

// The session's entries from its `from`th on (appended in table order).
std::vector<const ca_key_entry *> entries_from(const cfg_ca &ca, int from)
{
    // The pointers lead into the session's table and are not copies: use them before an entry can
    // be removed, as both callers do.
    std::vector<const ca_key_entry *> out;
    int i = 0;
    for (const ca_key_entry &e : mcf::records<ca_key_entry>(ca.biss2ca_rxrs ? ca.biss2ca_rxrs->entries : nullptr))
        if (i++ >= from)
            out.push_back(&e);
    return out;
}

int apply_keys_file(void *rec, const char *file)
{
    cfg_ca &ca = ca_of(rec);
    // The length before the append marks where the new keys begin: with 3 keys before and 2 in the
    // file, the entries at positions 3 and 4 are entitled, and the older ones are not sent again.
    const int before = ca_key_table_get_length(ca.biss2ca_rxrs);
    mcf_post_log(SQ_LOG_INFO, "CA session %d start rx count %d", ca.id, before);
    if (cfg_ca_append_keys_file(&ca, file, true) != 0)
        return -1;
    mcf_post_log(SQ_LOG_INFO, "CA session %d end rx count %d", ca.id, ca_key_table_get_length(ca.biss2ca_rxrs));
    if (loaded()) {
        // One lock for the whole loop, so that the keys of a file reach the outputs together.
        write_lock lock;
        for (const ca_key_entry *e : entries_from(ca, before))
            manager_outputs_entitle_key_for_ca_session(ca.id, e->key_pem);
    }
    return 0;
}

int apply_entitle(void *rec, const char *pem)
{
    cfg_ca &ca = ca_of(rec);
    const int before = ca_key_table_get_length(ca.biss2ca_rxrs);
    if (cfg_ca_append_key_entry(&ca, nullptr, pem) != 0) {
        mcf_post_log(SQ_LOG_WARN, "CA session %d: failed to add key", ca.id);
        return -1;
    }
    write_lock lock;
    // The key is read back from the table, so the outputs get the PEM text as the entry holds it
    // rather than as it was typed.
    for (const ca_key_entry *e : entries_from(ca, before))
        manager_outputs_entitle_key_for_ca_session(ca.id, e->key_pem);
    return 0;
}

// The field is a template argument, so each leaf gets a plain function that needs nothing but the
// record. The cast lets the same reader serve the enum and the unsigned fields.
template <auto Field> int read_int(void *rec) { return static_cast<int>(ca_of(rec).*Field); }
template <auto Field> int read_flag(void *rec) { return ca_of(rec).*Field ? 1 : 0; }

// One description shared by all session rows; the record handed to make_leaf tells them apart. The
// write-only leaves have no reader, and the ID, being read-only, has no applier. The designated
// members must keep the order in which leaf declares them.
const std::array kSessionLeaves = {
    leaf{.label = "ID", .max = 20, .number = read_int<&cfg_ca::id>},
    leaf{.label = "Type",
         .type = PARAMTYPE_CHOICE,
         .rw = PARAMCTRL_RDWR,
         .choices = kTypes,
         .index = read_int<&cfg_ca::type>,
         .apply_choice = apply_type},
    leaf{.label = "BISS CA Entitlement Session ID",
         .rw = PARAMCTRL_RDWR,
         .min = -1,
         .max = 65535,
         .number = read_int<&cfg_ca::biss2ca_esid>,
         .apply_number = apply_esid},
    leaf{.label = "BISS CA Key Period",
         .rw = PARAMCTRL_RDWR,
         .max = 600,
         .number = read_int<&cfg_ca::biss2ca_key_period>,
         .apply_number = apply_key_period},
    leaf{.label = "BISS CA EMM PID",
         .rw = PARAMCTRL_RDWR,
         .min = 20,
         .max = 8191,
         .number = read_int<&cfg_ca::biss2ca_emm_pid>,
         .apply_number = apply_pid<true>},
    leaf{.label = "BISS CA ECM PID",
         .rw = PARAMCTRL_RDWR,
         .min = 20,
         .max = 8191,
         .number = read_int<&cfg_ca::biss2ca_ecm_pid>,
         .apply_number = apply_pid<false>},
    leaf{.label = "Prevent Descrambled Forward",
         .type = PARAMTYPE_CHOICE,
         .rw = PARAMCTRL_RDWR,
         .choices = kNoYes,
         .index = read_flag<&cfg_ca::prevent_descrambled_forward>,
         .apply_choice = apply_flag<kDescrambled>},
    leaf{.label = "Prevent Decoded Forward",
         .type = PARAMTYPE_CHOICE,
         .rw = PARAMCTRL_RDWR,
         .choices = kNoYes,
         .index = read_flag<&cfg_ca::prevent_decoded_forward>,
         .apply_choice = apply_flag<kDecoded>},
    leaf{.label = "Insert Watermark",
         .type = PARAMTYPE_CHOICE,
         .rw = PARAMCTRL_RDWR,
         .choices = kNoYes,
         .index = read_flag<&cfg_ca::insert_watermark>,
         .apply_choice = apply_flag<kWatermark>},
    leaf{.label = "BISS CA Receiver Keys File",
         .type = PARAMTYPE_STRING,
         .rw = PARAMCTRL_WRONLY,
         .apply_text = apply_keys_file},
    leaf{.label = "BISS CA Entitle Receiver",
         .type = PARAMTYPE_STRING,
         .rw = PARAMCTRL_WRONLY,
         .secret = true,
         .apply_text = apply_entitle},
};
// Made from this one array, so make_leaf must be given these callbacks together with leaves of
// kSessionLeaves.
constexpr auto kSessionCb = mcf::param::callbacks_of<kSessionLeaves>();

// ---- key rows ----

ca_key_entry &entry_of(void *rec) { return *static_cast<ca_key_entry *>(rec); }

// The deferred removal names the session and the key by id, so that it
// finds nothing when either went meanwhile.
static_assert(sizeof(void *) >= sizeof(uint64_t), "the ids travel in the idle context");
// The session id takes the upper 32 bits and the key id the lower: session 3 and key 7 travel as
// 0x300000007. finish_revoke takes them apart the same way.
void *revoke_context(int session_id, unsigned key_id)
{
    return reinterpret_cast<void *>(uintptr_t(uint64_t(uint32_t(session_id)) << 32 | key_id));
}

void finish_revoke(void *ctx)
{
    const auto v = uint64_t(reinterpret_cast<uintptr_t>(ctx));
    // Both are looked up afresh, as the session or the key may have been removed since the
    // revocation was asked for; then there is nothing left to do.
    cfg_ca *ca = mcfcfg_ca_session_find_by_id(int(uint32_t(v >> 32)));
    const unsigned key_id = unsigned(v & 0xffffffffu);
    const ca_key_entry *e = ca ? ca_key_table_get_entry_by_id(ca->biss2ca_rxrs, key_id) : nullptr;
    if (!e)
        return;
    // Logged before the removal, because e points at the entry that is about to go.
    mcf_post_log(SQ_LOG_INFO, "CA session %d: revoking key %s", ca->id, e->key_id_str);
    cfg_ca_remove_key_entry(ca, key_id);
}

// Revoking has two halves: the outputs drop the key now, under the write lock, while the entry is
// removed later from the idle pass, through finish_revoke.
int apply_revoke(void *rec, int, const char *)
{
    const ca_key_entry &e = entry_of(rec);
    cfg_ca *ca = mcfcfg_ca_session_find_by_id(e.ca_id);
    // With the session gone there is no output to tell, and the set counts as done.
    if (!ca)
        return 0;
    // The outputs are given a copy, so that call does not depend on the entry. The bound keeps the
    // read inside the array even if the text had no terminator.
    const std::string pem(e.key_pem, strnlen(e.key_pem, sizeof e.key_pem - 1));
    // The row goes only after its own set has returned.
    if (kd_frame_idle_register(revoke_context(ca->id, e.id), finish_revoke) != 0)
        mcf_post_log(SQ_LOG_ERROR, "CA session %d: key %s stays listed (no idle pass)", ca->id, e.key_id_str);
    mcf_post_log(SQ_LOG_INFO, "CA session %d: Updating active outputs", ca->id);
    // Reached even when the idle pass could not be registered: the key then stays in the list, but
    // the outputs are still told to revoke it.
    write_lock lock;
    manager_outputs_revoke_key_for_ca_session(ca->id, pem.c_str());
    return 0;
}

// Shared by all key rows like the session leaves, with the key's entry as the record. Only "Yes"
// can be chosen for the revocation, so its applier does not look at the index.
const std::array kKeyLeaves = {
    leaf{.label = "ID",
         .key = "id",
         .type = PARAMTYPE_STRING,
         .help = "An identifier for the BISS CA receiver key.",
         .text = [](void *r) -> const char * { return entry_of(r).key_id_str; }},
    leaf{.label = "Revoke",
         .type = PARAMTYPE_CHOICE,
         .rw = PARAMCTRL_WRONLY,
         .choices = kYes,
         .apply_choice = apply_revoke},
};
constexpr auto kKeyCb = mcf::param::callbacks_of<kKeyLeaves>();

// Returns 0 for a match, in the manner of strcmp. Rows are matched by the address of their record,
// not by an id.
int same_record(void *data, void *key) { return data == key ? 0 : 1; }

// Both the saving and the check of the saved list use this key; were they to differ,
// session_on_disk would look at another list than the one saved.
constexpr const char *kSessionIdsKey = "mcastfwdr/ca_session_ids";

// What the store file says of a session.
enum class on_disk {
    listed,     // its session list names the session
    not_listed, // its session list does not
    unknown,    // the store could not write it: it may hold an older list
    no_file,    // the store keeps no file: its settings, sessions among
                // them, live for this run only
};

// Whether the session list in the store file names session `id`, the
// store written now (its own timer would take up to three seconds): once
// the store says its file holds its current values, the list it holds is
// the list on disk.
on_disk session_on_disk(int id)
{
    // The list is read only after a result of 0; before that it could be newer than the file and
    // prove nothing about it.
    switch (kd_store_persist_now()) {
    case 0: break;
    case 1: return on_disk::no_file;
    default: return on_disk::unknown;
    }
    // A list that cannot be loaded leaves the set empty, so the session counts as not listed.
    std::set<int> ids;
    char *text = nullptr;
    if (kd_store_load_string(mcf_pli, kSessionIdsKey, &text) == 0) {
        std::vector<mcf::store::skipped> skips;
        ids = mcf::store::parse_id_list(text, skips);
    }
    // text starts as null, so this is right on the failed path too.
    std::free(text);
    return ids.count(id) ? on_disk::listed : on_disk::not_listed;
}

} // namespace

extern "C" {

void mcastfwdr_allocate_rule_ca_key(param_context *entitlements, ca_key_entry *entry)
{
    // Large enough for any id: "ca_key_" with ten digits and the terminator takes 18 bytes.
    char key[32], label[32];
    std::snprintf(key, sizeof key, "ca_key_%u", entry->id);
    std::snprintf(label, sizeof label, "CA Key %u", entry->id);
    param_context *row = kd_param_alloc_row(entitlements, key, label);
    // Without a row the key itself stays in the session's table; it just cannot be seen or revoked
    // from here.
    if (!row)
        return;
    // The leaves keep working on this entry, so it must stay in place for as long as its row does.
    for (const leaf &l : kKeyLeaves)
        mcf::param::make_leaf(row, l, kKeyCb, entry);
}

void mcastfwdr_allocate_rule_ca_session(param_context *tbl_ca_sessions, cfg_ca *ca)
{
    char key[32];
    std::snprintf(key, sizeof key, "ca_session_%d", ca->id);
    param_context *row = kd_param_alloc_row(tbl_ca_sessions, key, ca->ui_label);
    if (!row)
        return;
    for (const leaf &l : kSessionLeaves)
        mcf::param::make_leaf(row, l, kSessionCb, ca);
    // Kept in the session, so that rows for keys added later can find their table.
    ca->param_entitlements = kd_param_alloc_table(row, nullptr, "Entitlements", nullptr);
    // Keys the session already holds get their rows here.
    for (ca_key_entry &e : mcf::records<ca_key_entry>(ca->biss2ca_rxrs ? ca->biss2ca_rxrs->entries : nullptr))
        mcastfwdr_allocate_rule_ca_key(ca->param_entitlements, &e);
    // The list is built from all sessions in the configuration, so the new one must be among them
    // before its row is made.
    store_ca_sessions_save_params();
}

// The order matters: the record first, then any old key file out of the way, then the row, which
// saves the session list, and last the check that the list reached the disk.
int mcastfwdr_add_ca_session_row(int id)
{
    cfg_ca *ca = mcfcfg_add_ca_session(id);
    if (!ca) {
        mcf::param::log_not_added("CA session", id, mcf::limits::kCaSessions);
        return -1;
    }
    // A file an earlier session left under this id (its removal cut short)
    // is not this session's.
    if (cfg_ca_delete_keys_file(ca->id) != 0) {
        // No row refers to the record yet, so removing it is enough to undo the addition.
        mcfcfg_remove_ca_session(ca);
        return -1;
    }
    // This also hands the new session list to the store, which the check below has written out.
    mcastfwdr_allocate_rule_ca_session(mcf_cfg.tbl_ca_sessions, ca);
    // Saved at once, so that its keys can be kept from the first one on.
    if (!mcf_ca_session_listed_on_disk(ca))
        mcf_post_log(SQ_LOG_ERROR, "CA session %d: the session list could not be saved", ca->id);
    mcf::param::announce(mcf_cfg.tbl_rem_ca_session);
    mcfcfg_tx_input_update_ca_session_params(&mcf_cfg);
    return 0;
}

int mcastfwdr_rem_ca_session_row(cfg_ca *ca)
{
    if (!ca)
        return -1;
    // Copied because the record is gone by the time the outputs, the store and the key file are
    // dealt with.
    const int id = ca->id;
    // The row goes before the record: its leaves hold the record's address, and that address is
    // what finds the row.
    mcastfwdr_param_delete(mcf_pli, mcf_cfg.tbl_ca_sessions, ca, same_record, 0);
    mcfcfg_tx_input_clear_ca_session(&mcf_cfg, id);
    {
        // Removal and rebuild share one lock, so nobody who waits for it finds the session gone
        // while the outputs still carry its tables.
        write_lock lock;
        mcfcfg_remove_ca_session(ca);
        // By now the session can be named only by its id; the tables are built anew without it.
        manager_outputs_update_program_tables_for_ca_session(id);
    }
    mcfcfg_tx_input_update_ca_session_params(&mcf_cfg);
    // Must come after the removal, so that the list lacks this session, and before
    // session_on_disk, which has that list written.
    store_ca_sessions_save_params();
    // The key file goes once the list on disk no longer names the session;
    // until then a restart brings the session back with its keys, and
    // after it the next start removes a file left behind.
    const on_disk saved = session_on_disk(id);
    // Where the store keeps no file, no restart can bring the session back, so its key file goes
    // as well.
    if (saved == on_disk::not_listed || saved == on_disk::no_file)
        cfg_ca_delete_keys_file(id);
    else
        mcf_post_log(SQ_LOG_ERROR, "CA session %d: the session list could not be saved, its key file stays", id);
    // A list that could not be saved is logged but is no failure: the session is removed from this
    // run either way.
    return 0;
}

bool mcf_ca_session_listed_on_disk(cfg_ca *ca)
{
    // Only success is remembered. Once listed, further calls cost no store write; after a failure
    // the next call tries again.
    if (ca && !ca->listed_on_disk) {
        const on_disk saved = session_on_disk(ca->id);
        // A store without a file counts as listed, since waiting for the list to reach a disk
        // would never end. A null session gives false.
        ca->listed_on_disk = saved == on_disk::listed || saved == on_disk::no_file;
    }
    return ca && ca->listed_on_disk;
}

int store_ca_sessions_save_params(void)
{
    // Collected anew from the sessions in memory at each save, so additions and removals need no
    // bookkeeping of their own.
    std::vector<int> ids;
    for (const cfg_ca &c : mcf::records<cfg_ca>(mcf_cfg.ca_sessions))
        ids.push_back(c.id);
    return mcf::param::save_id_list(kSessionIdsKey, ids);
}

} // extern "C"
