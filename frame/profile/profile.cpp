// Settings profiles: the table that follows the profiles directory, and
// creating, renaming, deleting, verifying and offering profiles for
// download. Applying one is profile_apply.cpp.
#include "profile_internal.h"

#include "../frame_internal.h"

#include <kerrow/carrier.h>
#include <kerrow/cuvent.h>
#include <kerrow/frame.h>
#include <kerrow/log.h>
#include <kerrow/param.h>
#include <kerrow/path.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
// The directory strings end in a slash because file names are appended to them directly. The code
// here passes them through kd::rooted before touching the disk.
const char SETTINGS_PROFILES_HTTPS_SETTINGS_PROFILES_DIR[KD_PROFILE_PATH_SIZE] = "/var/local/solvera/profiles/";
const char WEB_DOWNLOAD_DIR[KD_PROFILE_PATH_SIZE] = "/var/local/solvera/downloadprofiles/";
const char SLAVE_SETTINGS_PROFILES_DIR[KD_PROFILE_PATH_SIZE] = "/var/local/solvera/slaveprofiles/";
const char OLD_SETTINGS_PROFILES_DIR[KD_PROFILE_PATH_SIZE] = "/var/local/solvera/oldprofiles/";
const char LAST_SETTINGS_PROFILES_TEXT[KD_PROFILE_PATH_SIZE] = "/var/local/solvera/lastapplyprofilename.txt";
const char TMP_SETTINGS_PROFILES_DIR[KD_PROFILE_PATH_SIZE] = "/tmp/settings-profiles/";
const char TMP_SETTINGS_PROFILES_HTTPS_DIR[KD_PROFILE_PATH_SIZE] = "/tmp/settings-profiles/https-settings-profiles/";
}

namespace kd::profile {

namespace {

// The one record of table, add, download and apply state. The apply code reaches it through mod(),
// so both halves see the same flags.
Module g_mod;

constexpr const char *kMedia = "/media/hd0/media/";
// The null entry ends the list. The spellings must match the comparisons in action_set, or an
// offered action would be refused.
constexpr const char *kActions[] = {"ProfileDelete", "ProfileDownload", "ProfileApply", nullptr};

std::string profiles_dir() { return kd::rooted(SETTINGS_PROFILES_HTTPS_SETTINGS_PROFILES_DIR); }
std::string media_part(int ui) { return kd::rooted(kMedia) + "slot" + std::to_string(ui) + ".pfl"; }

Profile *profile_of(param_context *p)
{
    // Leaves of a row carry the profile record as user data.
    return static_cast<Profile *>(kd_param_get_userdata(p));
}

// Accepts a whole decimal number from 0 to max and leaves out untouched otherwise. With max 3, "3"
// is taken, while "4", "-1", "3x" and the empty string are refused.
bool parse_state(const char *text, int max, int &out)
{
    if (!text || !*text)
        return false;
    char *end = nullptr;
    // strtol sets errno on overflow but does not reset it on success, so an old error would make a
    // good number look bad.
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno || *end || v < 0 || v > max)
        return false;
    out = int(v);
    return true;
}

// ---- the table ----

void remove_row(Profile &p)
{
    // The row may be null when add_row could not allocate it.
    if (p.row)
        kd_param_delete(p.row);
    p.row = nullptr;
}

// Declared ahead because add_row registers them as callbacks, while their bodies need the file
// helpers further down.
param_set_result rename_set(param_context *param, const char *text);
param_set_result action_set(param_context *param, const char *text);
const char **action_choices(param_context *) { return const_cast<const char **>(kActions); }

void add_row(Profile &p)
{
    Module &m = g_mod;
    p.row = kd_param_alloc_row(m.files_param, nullptr, p.name.c_str());
    // Without a row the profile still stays in the list of files; remove_row copes with the null
    // pointer later.
    if (!p.row) {
        KD_LOG(KD_LOG_ERR, "[%s] No table row for profile %s\n", me(), p.name.c_str());
        return;
    }
    // Both leaves keep the address of the record, so it must stay where it is for as long as the
    // row exists.
    kd_param_alloc_choice(p.row, nullptr, "Action", PARAMCTRL_WRONLY, nullptr, nullptr, action_choices, action_set, &p);
    kd_param_alloc_string(p.row, nullptr, "RenameProfile", PARAMCTRL_WRONLY, nullptr, nullptr, rename_set, &p);
}

// Tells whether a directory entry is a profile and returns its name without the suffix:
// "office.pfl" gives "office". Hidden entries, other suffixes and anything but regular files are
// refused, and name is then left alone.
bool is_profile_entry(const std::string &dir, const dirent *e, std::string &name)
{
    const std::string_view entry(e->d_name);
    if (entry.empty() || entry[0] == '.' || !entry.ends_with(".pfl") || entry.size() == 4)
        return false;
    bool regular = e->d_type == DT_REG;
    // Some file systems do not report the entry type, and only then is the extra stat call needed.
    if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        regular = stat((dir + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    if (!regular)
        return false;
    name = std::string(entry.substr(0, entry.size() - 4));
    return true;
}

// ---- watching the directory ----

void delayed_sync(void *)
{
    // Cleared before the scan, so a change reported from here on can schedule another sync.
    g_mod.pending_sync = false;
    sync_profiles();
}

void on_dir_change(void *, const char *path, const struct stat *attr)
{
    // A missing attribute record or a link count of zero means the directory is gone. The table is
    // then left as it stands.
    if (!attr || attr->st_nlink == 0) {
        KD_LOG(KD_LOG_ERR, "[%s] %s does not exist!\n", me(), path);
        return;
    }
    KD_LOG(KD_LOG_INFO, "[%s] %s something changed!\n", me(), path);
    // Changes that come in a burst share one sync. The second counts from the first change, not
    // the last, so steady activity cannot put the sync off for ever.
    if (g_mod.pending_sync)
        return;
    g_mod.pending_sync = true;
    kd_frame_timeout_register("settings profile delayed sync", delayed_sync, nullptr, 1.0, 0, nullptr);
}

void on_frame_run(cuvent_wrapper *) noexcept
{
    static std::string dir; // the watcher's path
    // Kept in a static string so that the characters handed to the watcher stay valid after this
    // function returns.
    dir = profiles_dir();
    if (!make_dirs(dir))
        KD_LOG(KD_LOG_ERR, "[%s] Mkdir:%s error\n", me(), dir.c_str());
    // Watching starts before the first scan, so there is no gap between the two in which a new
    // file could go unnoticed.
    kd_frame_start_stat_watcher(nullptr, "profiles dir", dir.c_str(), on_dir_change, nullptr);
    sync_profiles();
}

// ---- verifying an upload ----

void on_verify(cuvent_wrapper *w) noexcept
{
    // Listeners get the address of this byte, 1 for accepted and 0 for refused. Being static, it
    // outlives the call.
    static unsigned char valid;
    const char *name = static_cast<const char *>(w->emit_ctx);
    const std::string_view n = name ? name : "";
    // The name comes from the web front end: it must name a file in the
    // upload directory and nothing else, or nothing is deleted.
    if (n.empty() || n.find('/') != std::string_view::npos || n == "." || n == "..") {
        KD_LOG(KD_LOG_ERR, "[%s] Invalid file name for settings profile: %s\n", me(), name ? name : "(null)");
        valid = 0;
        kd_cuvent_emit(nullptr, "verify_settings_profile", &valid);
        return;
    }
    // Only the last extension counts, and case matters: "a.b.pfl" passes, while "a.pfl.txt",
    // "a.PFL" and a name without a dot fail and the upload is removed.
    const size_t dot = n.rfind('.');
    if (dot != std::string_view::npos && n.substr(dot) == ".pfl") {
        KD_LOG(KD_LOG_NOTICE, "[%s] Valid file extension for: %s\n", me(), name);
        valid = 1;
    } else {
        KD_LOG(KD_LOG_ERR, "[%s] Invalid file extension for: %s\n", me(), name);
        unlink((kd::rooted(TMP_SETTINGS_PROFILES_HTTPS_DIR) + name).c_str());
        valid = 0;
    }
    kd_cuvent_emit(nullptr, "verify_settings_profile", &valid);
}

// ---- creating ----

// Joins the slaves' stores and the master's into the profile file. The
// file appears under its name only once whole.
void write_profile()
{
    Module &m = g_mod;
    // Cleared first, so that whichever way this function ends the add is over and later reports
    // are ignored.
    m.adding = false;
    std::string text, part;
    std::vector<std::string> consumed;
    for (int ui = 1; ui < kMasterUi; ++ui) {
        if (!slot_has_card(ui))
            continue;
        const std::string media = media_part(ui);
        // One unreadable part gives up the whole profile. Nothing has been written or deleted by
        // then, so the slaves' copies remain.
        if (!read_file(media, part)) {
            KD_LOG(KD_LOG_ERR, "[%s] Error opening slot %d profile!\n", me(), ui);
            return;
        }
        const std::string s = "slot" + std::to_string(ui);
        // Slot 2 with the text X becomes "slot2start", X and "slot2end" on lines of their own. The
        // apply code looks parts up as "slot2" and "master", so the markers must keep these names.
        text += s + "start\n" + part + "\n" + s + "end\n";
        consumed.push_back(media);
    }
    if (!current_store_text(part)) {
        KD_LOG(KD_LOG_ERR, "[%s] Error opening master profile!\n", me());
        return;
    }
    text += "masterstart\n" + part + "\nmasterend\n";
    // No table row is made here. The new file changes the watched directory, and the sync that
    // follows adds the row.
    if (!write_file_atomic(m.add_path, text)) {
        KD_LOG(KD_LOG_ERR, "[%s] Error opening %s !\n", me(), m.add_path.c_str());
        return;
    }
    KD_LOG(KD_LOG_NOTICE, "[%s] Settings profile %s created\n", me(), m.add_name.c_str());
    // The slaves' copies go only once the profile holds them.
    for (const auto &media : consumed)
        if (unlink(media.c_str()) != 0)
            KD_LOG(KD_LOG_ERR, "[%s] Delete media profile %s failed\n", me(), media.c_str());
}

// Writes the profile once every present slave has sent its store.
void add_progress()
{
    Module &m = g_mod;
    if (!m.adding)
        return;
    // Failures are looked for in all slots before any waiting, so a failed slot 5 ends the add
    // even while slot 1 is still pending. Presence is asked anew on each report, so a card that
    // has been pulled no longer holds things up.
    for (int ui = 1; ui < kMasterUi; ++ui) {
        if (!slot_has_card(ui)) {
            KD_LOG(KD_LOG_NOTICE, "[%s] Slot: %d Is Empty\n", me(), ui);
            continue;
        }
        if (m.add_state[ui] == CHECK_INVALID) {
            KD_LOG(KD_LOG_ERR, "[%s] Slot: %d profile add failed!\n", me(), ui);
            KD_LOG(KD_LOG_ERR, "[%s] Settings profile add failed!\n", me());
            m.adding = false;
            return;
        }
    }
    for (int ui = 1; ui < kMasterUi; ++ui) {
        if (slot_has_card(ui) && m.add_state[ui] == CHECK_NOT_FINISH) {
            KD_LOG(KD_LOG_NOTICE, "[%s] Slot: %d profile add is not finished!\n", me(), ui);
            KD_LOG(KD_LOG_NOTICE, "[%s] Wait for salves to add profiles\n", me());
            return;
        }
    }
    write_profile();
}

void on_add_state(cuvent_wrapper *w) noexcept
{
    Module &m = g_mod;
    const int *v = static_cast<const int *>(w->emit_ctx);
    // A report packs slot and state as slot * 10 + state: 31 is slot 3 with state 1. The check
    // keeps the slot between 1 and kMasterUi - 1, which also keeps the index into add_state in
    // range; null and negative values are refused.
    if (!v || *v / 10 < 1 || *v / 10 >= kMasterUi || *v % 10 > CHECK_INVALID || *v < 0) {
        KD_LOG(KD_LOG_ERR, "[%s] Bad profile add state report\n", me());
        return;
    }
    if (!m.adding) {
        // A late or repeated report: the profile it belonged to is finished.
        KD_LOG(KD_LOG_WARNING, "[%s] Slot: %d profile add state %d with no add in progress, ignored\n", me(), *v / 10,
               *v % 10);
        return;
    }
    m.add_state[*v / 10] = *v % 10;
    add_progress();
}

// Starts an add; the file itself is written by add_progress once the slaves have reported. A new
// name set during a running add takes its place, with the slot states starting over.
param_set_result add_name_set(param_context *, const char *text)
{
    Module &m = g_mod;
    if (!text || !profile_name_ok(text)) {
        KD_LOG_CLIENT(KD_LOG_ERR, "[%s] Invalid settings profile name '%s'\n", me(), text ? text : "(null)");
        return PARAM_SET_FAILURE;
    }
    // States left from an earlier add would otherwise count as answers to this one.
    std::fill(std::begin(m.add_state), std::end(m.add_state), CHECK_NOT_FINISH);
    const std::string dir = profiles_dir();
    if (!make_dirs(dir)) {
        KD_LOG(KD_LOG_ERR, "[%s] Mkdir:%s error\n", me(), dir.c_str());
        return PARAM_SET_FAILURE;
    }
    m.add_name = text;
    m.add_path = profile_path(text);
    // Name, path and flag are set before the request goes out, since on_add_state drops reports
    // that arrive while no add is in progress.
    m.adding = true;
    kd_cuvent_emit(nullptr, "add settings profile requested", nullptr);
    // A chassis without slaves has nobody to wait for.
    add_progress();
    // Success means the add was started. A later failure shows up in the log, not in this result.
    return PARAM_SET_SUCCESS;
}

// ---- renaming, deleting, download ----

param_set_result rename_set(param_context *param, const char *text)
{
    Profile *p = profile_of(param);
    if (!p)
        return PARAM_SET_FAILURE;
    if (!text || !profile_name_ok(text) || p->name == text) {
        KD_LOG_CLIENT(KD_LOG_ERR, "[%s] Invalid new name '%s' for profile %s\n", me(), text ? text : "(null)",
                      p->name.c_str());
        return PARAM_SET_FAILURE;
    }
    const std::string to = profile_path(text);
    // No-replace: another profile of that name stays as it is.
    if (renameat2(AT_FDCWD, p->path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        KD_LOG_CLIENT(KD_LOG_ERR, "[%s] Rename profile %s to %s failed: %s\n", me(), p->name.c_str(), text,
                      std::strerror(errno));
        return PARAM_SET_FAILURE;
    }
    // The old download link points at a path that no longer exists. Most of the time there may be
    // no link at all, so the result of unlink is not looked at.
    const std::string link = download_path(p->name);
    unlink(link.c_str());
    KD_LOG(KD_LOG_NOTICE, "[%s] Remove profile %s, Unlink profile %s\n", me(), p->path.c_str(), link.c_str());
    // The record keeps its old name and path for now; the next sync drops its row and adds one
    // under the new name.
    return PARAM_SET_SUCCESS;
}

void delete_profile(Profile &p)
{
    // The row is left alone because this runs inside that row's own Action setter. The sync after
    // the directory change removes it.
    const std::string file = profile_path(p.name);
    if (unlink(file.c_str()) != 0)
        KD_LOG(KD_LOG_ERR, "[%s] Delete profile %s failed\n", me(), file.c_str());
    const std::string link = download_path(p.name);
    // A profile that was not offered for download has no link, so a missing one is no error.
    if (unlink(link.c_str()) != 0 && errno != ENOENT)
        KD_LOG(KD_LOG_ERR, "[%s] Unlink profile %s failed\n", me(), link.c_str());
}

void download_profile(Profile &p)
{
    // Resets the state first, so that a second download of the same profile is again seen to go
    // from unknown to a result.
    set_download_state(SETTINGS_NEW_PROFILE_UNKNOWN);
    p.download_state = 1;
    const std::string dl_dir = kd::rooted(WEB_DOWNLOAD_DIR);
    make_dirs(profiles_dir());
    make_dirs(dl_dir);
    const std::string link = download_path(p.name);
    const std::string target = profile_path(p.name);
    // A fresh link under a temporary name replaces the old one in one step.
    const std::string tmp = dl_dir + "." + p.name + ".txt.tmp";
    // A temporary link left by an interrupted run would make symlink fail.
    unlink(tmp.c_str());
    // For "office" the link is made as ".office.txt.tmp" and then renamed to "office.txt", so a
    // reader finds either the old link or the new one.
    if (symlink(target.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), link.c_str()) != 0) {
        // errno is read here, before the unlink below can overwrite it.
        KD_LOG(KD_LOG_ERR, "[%s] Create Link %s failed error: %s\n", me(), link.c_str(), std::strerror(errno));
        unlink(tmp.c_str());
        set_download_state(SETTINGS_NEW_PROFILE_GENERATION_FAILED);
        return;
    }
    KD_LOG(KD_LOG_NOTICE, "[%s] Create Link %s -> %s Successfully\n", me(), link.c_str(), target.c_str());
    set_download_state(SETTINGS_NEW_PROFILE_CREATED);
}

param_set_result action_set(param_context *param, const char *text)
{
    Profile *p = profile_of(param);
    // Null becomes an empty text, which matches no action and ends in failure.
    const std::string_view a = text ? text : "";
    if (!p)
        return PARAM_SET_FAILURE;
    if (a == "ProfileDelete")
        delete_profile(*p);
    else if (a == "ProfileDownload")
        download_profile(*p);
    else if (a == "ProfileApply")
        apply_profile(*p);
    else
        return PARAM_SET_FAILURE;
    // Success says that the action was known, not that it worked. Apply and download report their
    // outcome through their state values, delete through the log.
    return PARAM_SET_SUCCESS;
}

// ---- the add list's leaves ----

const char *last_apply_value(param_context *)
{
    // The caller gets a pointer into this string, so it must outlive the call; the next call
    // overwrites it.
    static std::string shown;
    std::string text;
    if (!read_file(kd::rooted(LAST_SETTINGS_PROFILES_TEXT), text)) {
        shown = "NULL";
        return shown.c_str();
    }
    // Cuts at the first NUL byte and at 63 characters, the longest name profile_name_ok accepts.
    // Without a NUL, find gives a huge value and the limit of 63 applies.
    shown = text.substr(0, std::min<size_t>(63, text.find('\0')));
    KD_LOG(KD_LOG_INFO, "[%s] Last apply settings profile name is %s\n", me(), shown.c_str());
    return shown.c_str();
}

int zero(param_context *) { return 0; }
int one(param_context *) { return 1; }
int three(param_context *) { return 3; }
int download_state_value(param_context *) { return g_mod.download_state_num; }
int apply_state_value(param_context *) { return g_mod.apply_state; }

param_set_result download_state_set(param_context *, const char *text)
{
    int v = 0;
    // The limit must agree with the upper bound three that setup registers for this parameter; the
    // apply state pairs 1 with one in the same way.
    if (!parse_state(text, 3, v))
        return PARAM_SET_FAILURE;
    set_download_state(v);
    return PARAM_SET_SUCCESS;
}

param_set_result apply_state_set(param_context *, const char *text)
{
    int v = 0;
    if (!parse_state(text, 1, v))
        return PARAM_SET_FAILURE;
    set_apply_state(v);
    return PARAM_SET_SUCCESS;
}

} // namespace

Module &mod() { return g_mod; }
const char *me() { return kd_frame_plugin_get_name(nullptr); }

// Names become file names, so this check has to come before profile_path and download_path, which
// do none. Refusing a slash keeps the file in its directory; refusing a leading dot rules out "."
// and ".." as well as hidden files, which sync_profiles would skip. 63 bytes pass, 64 do not.
bool profile_name_ok(std::string_view name)
{
    return !name.empty() && name.size() <= 63 && name[0] != '.' && name.find('/') == std::string_view::npos;
}

std::string profile_path(std::string_view name) { return profiles_dir() + std::string(name) + ".pfl"; }

std::string download_path(std::string_view name) { return kd::rooted(WEB_DOWNLOAD_DIR) + std::string(name) + ".txt"; }

// The master's own slot counts as present without asking the carrier. Numbers outside 1 to
// kMasterUi give false before any lookup.
bool slot_has_card(int ui_slot)
{
    return ui_slot == kMasterUi || (ui_slot >= 1 && ui_slot < kMasterUi && kd_carrier_get_node(unsigned(ui_slot)));
}

void notify_table()
{
    // The list is null until setup has created it.
    if (g_mod.tbl_add)
        kd_cuvent_emit(nullptr, "on_param_update", g_mod.tbl_add);
}

void set_apply_state(int state)
{
    Module &m = g_mod;
    KD_LOG(KD_LOG_INFO, "[%s] apply_profile_state changed from %d to %d\n", me(), m.apply_state, state);
    // The value is stored before the update event, so a listener that reads it back sees the new
    // state. The event goes out even when the value is unchanged.
    m.apply_state = state;
    notify_table();
}

void set_download_state(int state)
{
    Module &m = g_mod;
    KD_LOG(KD_LOG_INFO, "[%s] download_profile_state_num changed from %d to %d\n", me(), m.download_state_num, state);
    m.download_state_num = state;
    notify_table();
}

// Brings the list of files and its rows in line with the directory: vanished names go first, then
// new ones come in. Rows of unchanged profiles are kept, along with their records.
void sync_profiles()
{
    Module &m = g_mod;
    ++m.syncs;
    const std::string dir = profiles_dir();
    DIR *d = opendir(dir.c_str());
    // An unreadable directory leaves the table as it was instead of emptying it.
    if (!d) {
        KD_LOG(KD_LOG_ERR, "[%s] Could not open search directory\n", me());
        return;
    }
    std::vector<std::string> present; // profile names found
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        KD_LOG(KD_LOG_INFO, "[%s] Search candidate %s\n", me(), e->d_name);
        std::string name;
        if (is_profile_entry(dir, e, name))
            present.push_back(std::move(name));
    }
    closedir(d);
    // binary_search below needs sorted names; it also makes new rows appear in name order rather
    // than directory order.
    std::sort(present.begin(), present.end());

    bool changed = false;
    for (auto it = m.files.begin(); it != m.files.end();) {
        if (std::binary_search(present.begin(), present.end(), it->name)) {
            ++it;
            continue;
        }
        KD_LOG(KD_LOG_INFO, "[%s] File deleted %s\n", me(), it->name.c_str());
        // The row goes before its record, because the row's leaves still point to that record.
        remove_row(*it);
        it = m.files.erase(it);
        changed = true;
    }
    for (const auto &name : present) {
        if (std::any_of(m.files.begin(), m.files.end(), [&](const Profile &p) { return p.name == name; }))
            continue;
        KD_LOG(KD_LOG_INFO, "[%s] New file found: %s\n", me(), (name + ".pfl").c_str());
        Profile &p = m.files.emplace_back();
        // Name and path are filled in before add_row, which names the row after the profile.
        p.name = name;
        p.path = profile_path(name);
        add_row(p);
        changed = true;
    }
    // One event covers the whole scan, however many files changed, and a scan without changes
    // stays silent.
    if (changed)
        notify_table();
}

} // namespace kd::profile

using namespace kd::profile;

extern "C" void setup_settings_profile(void)
{
    Module &m = g_mod;
    m = Module{}; // parameters and listeners of an earlier run went with it
    param_context *root = kd_param_create_cfg(nullptr);
    // The table must exist before the first sync adds rows to it; that sync waits for the "frame
    // run" event registered below.
    m.files_param = kd_param_alloc_table(root, nullptr, "Settings Profiles", nullptr);
    m.tbl_add = kd_param_alloc_list(root, nullptr, "Settings Profiles Add", nullptr);
    kd_param_alloc_string(m.tbl_add, nullptr, "Settings Profiles Add Name", PARAMCTRL_WRONLY, nullptr, nullptr,
                          add_name_set, nullptr);
    kd_param_alloc_string(m.tbl_add, nullptr, "Settings Profiles Last Apply", PARAMCTRL_RDONLY, nullptr,
                          last_apply_value, nullptr, nullptr);
    kd_param_alloc_number(m.tbl_add, nullptr, "DownloadProfileState", PARAMCTRL_RDWR, nullptr, download_state_value,
                          zero, three, one, download_state_set, nullptr);
    kd_param_alloc_number(m.tbl_add, nullptr, "ApplyProfileState", PARAMCTRL_RDWR, nullptr, apply_state_value, zero,
                          one, one, apply_state_set, nullptr);

    // Registered for one run, so the directory is created and its watcher started a single time
    // per setup.
    kd_cuvent_register_onetime_cb(nullptr, "frame run", on_frame_run, nullptr, CUVFLT_NONE);
    kd_cuvent_register_cb(nullptr, "settings profile verify", on_verify, nullptr, CUVFLT_NONE);
    kd_cuvent_register_cb(nullptr, "settings_profile_slaves_add_state", on_add_state, nullptr, CUVFLT_NONE);
    register_apply_listeners();
}
