// The version plug-in's engine (see version_internal.h).
#include "version_internal.h"

#include <kd/file_name.h>
#include <kerrow/carrier.h>
#include <kerrow/command.h>
#include <kerrow/cuvent.h>
#include <kerrow/frame.h>
#include <kerrow/log.h>
#include <kerrow/path.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <vector>

namespace version {

// Keeps a parameter tree of firmware packages, installed versions and media files in step with the
// disk, and runs one external tool at a time to install, select or delete a version. A row's
// action callback checks that the state is Ready, starts a worker task and then sets the busy
// state; version_task_done brings the state back. On a master with slaves, an install or uninstall
// ends only when the local and the remote completion have both come in. Directory watchers and a
// one-second timer start the syncs, which compare the lists in version_cfg with the directories.
// init must run first, and the "frame run" event then does the first sync and leaves Initializing.
const char *const task_state_str[] = {"Initializing", "Ready",     "FwPkgAdding", "Installing",
                                      "Uninstalling", "Selecting", nullptr};
// Indexed directly by a vtmode value, so the entries must keep the order of that enum. The first
// text goes into log lines, the second is the option handed to the tool.
const vtmode_entry vtmode_table[] = {{"firmware select", "-n"}, {"delete installed", "-d"}, {"install file", "-x"}};

version_config version_cfg;
// Stays valid across restarts, because init and fini assign a fresh value to the same object
// instead of replacing it.
version_config *const version_cfg_p = &version_cfg;

namespace {

namespace fs = std::filesystem;

// The positions serve as FILEACT_* values in on_file_action, and the closing null is what stops
// choice_index.
const char *file_choices[] = {"Install", "Delete", nullptr};
const char *media_choices[] = {"Delete", nullptr};
// on_installed_action takes position 0 for a select and every other position for a delete, so
// another choice here needs a branch of its own there.
const char *install_choices[] = {"Select", "Delete", nullptr};
const char *argsREBOOT[] = {"Yes", nullptr};

constexpr const char *kVersionFormat = "kerrow/solvera/";
constexpr size_t kVersionArgMax = 255;

// The one tool run in flight. Kept here rather than freed at stop: a
// stopped plug-in's running task still writes into it until the framework
// has waited for it.
std::unique_ptr<version_task_data> g_task;
// True from init to fini. version_task_done reads it to drop the completion of a task that
// outlived its start.
bool g_active = false;

const char *me() { return kd_frame_plugin_get_name(version_cfg.pli); }
version_config &cfg() { return version_cfg; }

bool busy(task_state s)
{
    // Initializing is left out on purpose of the test: the first sync runs in that state and must
    // not be held back, as version_cfg_sync_files is in the four states named here.
    return s == TASKSTATE_PKG_ADD || s == TASKSTATE_INSTALLING || s == TASKSTATE_UNINSTALLING ||
           s == TASKSTATE_SELECTING;
}

// Returns the position of an exactly equal entry, case included, or -1 for null or unknown text.
// With file_choices, "Delete" gives 1 and "delete" gives -1.
int choice_index(const char *const *table, const char *text)
{
    if (!text)
        return -1;
    for (int i = 0; table[i]; ++i)
        if (std::strcmp(table[i], text) == 0)
            return i;
    return -1;
}

const char **file_choices_fn(param_context *) { return file_choices; }
const char **media_choices_fn(param_context *) { return media_choices; }
const char **install_choices_fn(param_context *) { return install_choices; }
const char **reboot_choices_fn(param_context *) { return argsREBOOT; }
// The cast only fits the table to the callback's return type; its entries are constants and must
// not be written through this pointer.
const char **state_choices_fn(param_context *) { return const_cast<const char **>(task_state_str); }
const char *state_value_fn(param_context *) { return task_state_str[cfg().state]; }
const char *banner_value_fn(param_context *) { return cfg().banner.c_str(); }

void emit(const char *name, void *payload) { kd_cuvent_emit(cfg().pli, name, payload); }

// ---- reboot ----

void reboot_now(void *)
{
    // The timer has fired, so nothing is pending any more. Cleared before the command runs, which
    // lets a later request schedule another try if this one fails.
    cfg().reboot_pending = false;
    kd::command_opts opts;
    opts.quiet = true;
    if (kd::run_command({"reboot"}, opts) != 0)
        KD_LOG(KD_LOG_ERR, "[%s] Reboot failed\n", me());
}

void schedule_reboot()
{
    // A second request while the timer runs is absorbed by the first, so at most one reboot timer
    // exists.
    if (cfg().reboot_pending)
        return;
    if (kd_frame_timeout_register("version reboot", reboot_now, nullptr, 1.0, 0, cfg().pli) != 0) {
        KD_LOG(KD_LOG_ERR, "[%s] Cannot schedule the reboot\n", me());
        return;
    }
    // Set only once the timer is registered. Set earlier, a failed registration would block later
    // requests and make fini stop a timer that does not exist.
    cfg().reboot_pending = true;
}

param_set_result on_reboot_set(param_context *, const char *text)
{
    // "Yes" is the sole entry, at position 0; null and any other text give -1 and are refused.
    if (choice_index(argsREBOOT, text) != 0) {
        KD_LOG_OUTSIDE(&cfg().client_brakes, KD_LOG_WARNING, "[%s] Invalid reboot value '%s'\n", me(),
                       text ? text : "(null)");
        return PARAM_SET_FAILURE;
    }
    emit("version reboot requested", nullptr);
    schedule_reboot();
    return PARAM_SET_SUCCESS;
}

// ---- tasks ----

bool start_task(vtmode mode, std::string arg)
{
    // Owned locally until the framework has accepted the task, so a failed start frees the data
    // and leaves g_task as it was.
    auto data = version_task_data_ctor(mode, std::move(arg));
    if (!kd_worker_create_task(cfg().pli, version_task, data.get(), version_task_done)) {
        KD_LOG(KD_LOG_ERR, "[%s] Cannot start the %s task\n", me(), vtmode_table[mode].description);
        return false;
    }
    // Moving the owner does not move the data: the raw pointer given to the task stays valid, and
    // version_task_done can compare it with g_task.
    g_task = std::move(data);
    return true;
}

bool refuse_when_busy()
{
    // Tests for Ready rather than for busy, so that actions are refused during Initializing too,
    // before the first sync has finished.
    if (cfg().state == TASKSTATE_READY)
        return false;
    KD_LOG_OUTSIDE(&cfg().client_brakes, KD_LOG_WARNING, "[%s] Cannot take action. Task in progress: %s\n", me(),
                   task_state_str[cfg().state]);
    return true;
}

// ---- rows ----

void delete_row(param_context *&row)
{
    // Takes the pointer by reference and nulls it, so deleting twice does nothing. fini depends on
    // the null test for parameters that were never made, such as the reboot choice on a slave.
    if (row)
        kd_param_delete(row);
    row = nullptr;
}

param_set_result on_file_action(param_context *p, const char *text);
void request_sync();
param_set_result on_installed_action(param_context *p, const char *text);

// A row whose name another row already holds (names that differ only in
// case, or packages of two suffixes) stays unlisted until that row goes.
bool make_file_row(version_file &f, param_context *table, bool quiet)
{
    // A null result is kept in f.param as the mark of an entry waiting for its name;
    // retry_file_rows looks for it at later syncs.
    f.param = kd_param_alloc_row(table, nullptr, f.name.c_str());
    if (!f.param) {
        if (!quiet)
            KD_LOG(KD_LOG_ERR, "[%s] Cannot list %s: the row %s is taken\n", me(), f.path.c_str(), f.name.c_str());
        return false;
    }
    // The entry's address becomes the row's user data, so entries must not move while their row
    // lives; std::list guarantees that. The action is stored because on_media_action uses it to
    // delegate a delete.
    f.action = kd_param_alloc_choice(f.param, nullptr, "Action", PARAMCTRL_WRONLY, nullptr, nullptr, file_choices_fn,
                                     on_file_action, &f);
    return true;
}

bool make_installed_row(version_installed &v, bool quiet)
{
    // The current version's row carries a longer label, while v.name stays the plain directory
    // name that syncs compare and the tool's argument is built from.
    const std::string label = v.current ? v.name + " (** Current Selection **)" : v.name;
    v.param = kd_param_alloc_row(cfg().installed_param, nullptr, label.c_str());
    if (!v.param) {
        if (!quiet)
            KD_LOG(KD_LOG_ERR, "[%s] Cannot list version %s: the row is taken\n", me(), v.name.c_str());
        return false;
    }
    // The current version gets no Action, so its row offers neither select nor delete.
    if (v.current) {
        // The banner is made once per start, by the first current version listed. The text is
        // stored before the parameter is allocated, since banner_value_fn reads it from there.
        if (cfg().banner.empty()) {
            cfg().banner = v.name;
            cfg().banner_param = kd_param_alloc_string(kd_param_get_cfg(cfg().pli), nullptr, "Banner", PARAMCTRL_RDONLY,
                                                       nullptr, banner_value_fn, nullptr, nullptr);
        }
    } else {
        v.action = kd_param_alloc_choice(v.param, nullptr, "Action", PARAMCTRL_WRONLY, nullptr, nullptr,
                                         install_choices_fn, on_installed_action, &v);
    }
    return true;
}

void retry_file_rows(std::list<version_file> &list, param_context *table)
{
    // Quiet, because the refusal was logged when the entry was first listed and would otherwise be
    // repeated at each sync.
    for (version_file &f : list)
        if (!f.param)
            make_file_row(f, table, true);
}

// ---- actions ----

param_set_result on_file_action(param_context *p, const char *text)
{
    // The user data is the list entry that make_file_row attached to the action.
    auto *f = static_cast<version_file *>(kd_param_get_userdata(p));
    const int act = choice_index(file_choices, text);
    if (!f || act < 0) {
        KD_LOG_OUTSIDE(&cfg().client_brakes, KD_LOG_WARNING, "[%s] Invalid file action '%s'\n", me(),
                       text ? text : "(null)");
        return PARAM_SET_FAILURE;
    }
    if (refuse_when_busy())
        return PARAM_SET_FAILURE;
    if (act == FILEACT_INSTALL) {
        // Only packages can be installed. "Install" on a .pub.csv or .pem file is accepted and
        // does nothing.
        if (f->ftype != VERFTYPE_VORPT)
            return PARAM_SET_SUCCESS;
        KD_LOG(KD_LOG_INFO, "[%s] INSTALL FILE %s\n", me(), f->path.c_str());
        // The task is started before the state changes, so a failed start leaves the state Ready
        // and further actions possible.
        if (!start_task(VTMODE_INSTALL, f->path))
            return PARAM_SET_FAILURE;
        version_cfg_set_state(TASKSTATE_INSTALLING);
        // Both marks are cleared so that one left by an earlier task cannot be taken for this
        // task's completion, which would end the wait for the other side too soon.
        cfg().task_completed_at_local = 0;
        cfg().task_completed_at_remote = 0;
        emit("version firmware package extracting", p);
        return PARAM_SET_SUCCESS;
    }
    KD_LOG(KD_LOG_NOTICE, "[%s] DELETE FILE %s\n", me(), f->path.c_str());
    // Both events go out before the unlink, so they are sent even if the file then cannot be
    // removed.
    emit("version firmware package delete", p);
    emit("version other file delete", const_cast<char *>(f->path.c_str()));
    if (::unlink(f->path.c_str()) != 0) {
        KD_LOG(KD_LOG_ERR, "[%s] Failed to delete file %s, (%s)\n", me(), f->path.c_str(), std::strerror(errno));
        return PARAM_SET_FAILURE;
    }
    // Its row goes at the next sync, even when the directory's watcher
    // cannot tell this change from the last one it saw (same second).
    request_sync();
    return PARAM_SET_SUCCESS;
}

// "Delete" of a media file: a package or other file listed as such goes as
// its own row's Delete does (refused while a task runs, the slaves told);
// any other at once.
param_set_result on_media_action(param_context *p, const char *text)
{
    // The entry comes from version_cfg_sync_media_files and may lie in either directory, while the
    // package and other-file lists hold files of the media directory only.
    auto *f = static_cast<media_file *>(kd_param_get_userdata(p));
    if (!f || choice_index(media_choices, text) != 0) {
        KD_LOG_OUTSIDE(&cfg().client_brakes, KD_LOG_WARNING, "[%s] Invalid media file action '%s'\n", me(),
                       text ? text : "(null)");
        return PARAM_SET_FAILURE;
    }
    // Both lists build a path as directory, slash and name, so equal strings mean the same file.
    // An entry whose row could not be made has no action to delegate to, and its file is removed
    // directly below.
    for (auto *list : {&cfg().files, &cfg().other_files})
        for (version_file &v : *list)
            if (v.path == f->path && v.action)
                return on_file_action(v.action, file_choices[FILEACT_DELETE]);
    KD_LOG(KD_LOG_NOTICE, "[%s] DELETE MEDIA FILE %s\n", me(), f->path.c_str());
    if (::unlink(f->path.c_str()) != 0) {
        KD_LOG(KD_LOG_ERR, "[%s] Failed to delete file %s, (%s)\n", me(), f->path.c_str(), std::strerror(errno));
        return PARAM_SET_FAILURE;
    }
    request_sync();
    return PARAM_SET_SUCCESS;
}

param_set_result on_installed_action(param_context *p, const char *text)
{
    auto *v = static_cast<version_installed *>(kd_param_get_userdata(p));
    const int act = choice_index(install_choices, text);
    if (!v || act < 0) {
        KD_LOG_OUTSIDE(&cfg().client_brakes, KD_LOG_WARNING, "[%s] Invalid version action '%s'\n", me(),
                       text ? text : "(null)");
        return PARAM_SET_FAILURE;
    }
    if (refuse_when_busy())
        return PARAM_SET_FAILURE;
    // The tool is given the version as a path: for a directory named 1.4 the argument is
    // kerrow/solvera/1.4.
    std::string arg = kVersionFormat + v->name;
    if (arg.size() > kVersionArgMax)
        arg.resize(kVersionArgMax);
    if (act == 0) {
        KD_LOG(KD_LOG_INFO, "[%s] SELECT %s\n", me(), v->name.c_str());
        // A second guard, since make_installed_row gives the current version no action in the
        // first place.
        if (v->current) {
            KD_LOG_OUTSIDE(&cfg().client_brakes, KD_LOG_WARNING, "[%s] Cannot select current firmware %s\n", me(),
                           v->name.c_str());
            return PARAM_SET_FAILURE;
        }
        if (!start_task(VTMODE_SELECT, std::move(arg)))
            return PARAM_SET_FAILURE;
        // The completion marks are left alone here: a select does not wait for the slaves, and
        // version_task_done goes straight back to Ready.
        version_cfg_set_state(TASKSTATE_SELECTING);
        emit("version firmware select", p);
        return PARAM_SET_SUCCESS;
    }
    KD_LOG(KD_LOG_INFO, "[%s] DELETE %s\n", me(), v->name.c_str());
    if (!start_task(VTMODE_UNINSTALL, std::move(arg)))
        return PARAM_SET_FAILURE;
    version_cfg_set_state(TASKSTATE_UNINSTALLING);
    cfg().task_completed_at_local = 0;
    cfg().task_completed_at_remote = 0;
    emit("version firmware delete", p);
    return PARAM_SET_SUCCESS;
}

// ---- watchers and events ----

void sync_media()
{
    // The media list is refreshed even while a task runs; the package sync after it holds back
    // then and only notes that it was skipped.
    version_cfg_sync_media_files(kd::rooted(kMediaDir), kd::rooted(kd::kPublicUploadDir));
    version_cfg_sync_files(kd::rooted(kMediaDir));
}

void request_sync();

// Syncs the files, the directory's watcher running already. The watcher
// compares stat records whose times count whole seconds: after it last
// looked, a change in that same second shows it nothing new, and a change
// made while the directory is read may be one. So while the directory
// changed in or after the second its reading began (a clock read before
// the reading: the second may end before the directory is looked at
// again), one more sync a second later finds what such a change brought.
void sync_media_watched()
{
    // For example, a reading begun at second 100 of a directory last changed at 100 asks for
    // another sync. If that one begins at 101 and nothing has changed since, 100 is below 101 and
    // the repetition ends.
    const std::time_t began = std::time(nullptr);
    sync_media();
    for (const char *dir : {kMediaDir, kd::kPublicUploadDir}) {
        struct stat st {};
        if (::stat(kd::rooted(dir).c_str(), &st) == 0 && st.st_mtime >= began) {
            request_sync();
            return;
        }
    }
}

void on_delayed_sync(void *)
{
    // Cleared before the sync, because the sync may itself call request_sync. With the flag still
    // set, that request would be dropped.
    cfg().pending_sync = false;
    sync_media_watched();
}

void request_sync()
{
    // Requests made while the timer runs merge into one sync, so a burst of changes does not read
    // the directories once per change.
    if (cfg().pending_sync)
        return;
    if (kd_frame_timeout_register("version delayed sync", on_delayed_sync, nullptr, 1.0, 0, cfg().pli) == 0)
        cfg().pending_sync = true;
}

void on_media_change(void *, const char *path, const struct stat *attr)
{
    // No record, or no link left, means that the path is gone. The rows are kept as they are,
    // since no sync is requested.
    if (!attr || attr->st_nlink == 0) {
        KD_LOG(KD_LOG_ERR, "[%s] %s does not exist!\n", me(), path);
        return;
    }
    KD_LOG(KD_LOG_INFO, "[%s] %s something changed!\n", me(), path);
    request_sync();
}

// The folder of public uploads is missing until the first one: nothing to
// say about that.
void on_public_change(void *, const char *, const struct stat *) { request_sync(); }

// Syncs at once, without the delay used for media. If the directory has gone,
// version_cfg_sync_installed fails and leaves the listed versions untouched.
void on_oem_change(void *, const char *path, const struct stat *)
{
    KD_LOG(KD_LOG_INFO, "[%s] %s changed!\n", me(), path);
    version_cfg_sync_installed(kd::rooted(kFirmwareDir));
}

void on_frame_run(cuvent_wrapper *)
{
    KD_LOG(KD_LOG_INFO, "[%s] Syncing...\n", me());
    const std::string media = kd::rooted(kMediaDir);
    const std::string firmware = kd::rooted(kFirmwareDir);
    // Watched first: what changes while a directory is read then shows as
    // a change, instead of being taken for how the directory was.
    kd_frame_start_stat_watcher(cfg().pli, "media dir", media.c_str(), on_media_change, nullptr);
    kd_frame_start_stat_watcher(cfg().pli, "public dir", kd::rooted(kd::kPublicUploadDir).c_str(), on_public_change,
                                nullptr);
    kd_frame_start_stat_watcher(cfg().pli, "oem dir", firmware.c_str(), on_oem_change, nullptr);
    // Runs while the state is still Initializing, so files already present get rows but are
    // neither copied to the slaves nor announced as added packages.
    sync_media_watched();
    version_cfg_sync_installed(firmware);
    KD_LOG(KD_LOG_INFO, "[%s] request_publish_dir share/sv-version\n", me());
    emit("request_publish_dir", const_cast<char *>(kPublishDir));
    // Must come last: from here on actions are accepted and newly found packages are passed on.
    version_cfg_set_state(TASKSTATE_READY);
}

// Ends whatever task state is current when the event arrives. If the state is Ready already,
// version_cfg_set_state refuses the change and logs an error.
void on_set_state(cuvent_wrapper *) { version_cfg_set_state(TASKSTATE_READY); }

void on_task_slaves_complete(cuvent_wrapper *)
{
    // The counterpart of version_task_done: whichever of the two comes second finds the other's
    // mark and returns the state to Ready, while the first only leaves its own mark. A copy to the
    // slaves has the local mark from its start, so this call alone ends it.
    const task_state s = cfg().state;
    if (s != TASKSTATE_PKG_ADD && s != TASKSTATE_INSTALLING && s != TASKSTATE_UNINSTALLING) {
        KD_LOG(KD_LOG_ERR, "[%s] Invalid state when task completed on slaves: %s\n", me(), task_state_str[s]);
        return;
    }
    if (cfg().task_completed_at_local) {
        KD_LOG(KD_LOG_INFO, "[%s] Task complete on both local and remote: %s\n", me(), task_state_str[s]);
        // Ready has to be set before the sync below, because version_cfg_sync_files lists nothing
        // in a busy state.
        version_cfg_set_state(TASKSTATE_READY);
        // Cleared before the sync, not after it: the sync may start the next copy to the slaves
        // and set this very mark again, which a later clearing would wipe out.
        cfg().task_completed_at_local = 0;
        sync_media();
        return;
    }
    KD_LOG(KD_LOG_INFO, "[%s] Task complete on remote. Waiting for local: %s\n", me(), task_state_str[s]);
    cfg().task_completed_at_remote = 1;
}

void on_all_slaves_connected(cuvent_wrapper *)
{
    // Until this has run, a master counts as having no slaves and finishes its tasks alone. The
    // guard keeps the completion callback from being registered twice.
    if (cfg().master_has_slaves)
        return;
    cfg().master_has_slaves = 1;
    kd_cuvent_register_cb(cfg().pli, "on_proxy_version_task_slaves_complete", on_task_slaves_complete, nullptr,
                          CUVFLT_NONE);
}

// The regular files of a directory not beginning with "." (sorted, so rows
// come in a stable order) and every entry name; false when it cannot be read.
bool list_dir(const std::string &dir, std::vector<std::string> &candidates, std::set<std::string> &names, bool dirs_too)
{
    // A failed increment turns the iterator into the end iterator, so the loop stops in either
    // case and only ec tells a broken reading from a finished one. Callers must know the
    // difference, or entries not yet read would pass for deleted.
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Hidden entries and directories are included, as this set answers only whether a name
        // still exists.
        names.insert(name);
        // Separate from ec, so that an entry whose type cannot be determined is passed over
        // without making the whole reading fail.
        std::error_code tec;
        if (name[0] != '.' && (dirs_too || it->is_regular_file(tec)))
            candidates.push_back(name);
    }
    if (ec)
        return false;
    std::sort(candidates.begin(), candidates.end());
    return true;
}

// Matches anywhere in the text, not just at its end: "a.vorpt.tgz.old" contains ".vorpt.tgz" and
// so counts as a package.
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

} // namespace

// ---- task data ----

std::unique_ptr<version_task_data> version_task_data_ctor(vtmode mode, std::string arg)
{
    auto d = std::make_unique<version_task_data>();
    d->mode = mode;
    d->arg = std::move(arg);
    return d;
}

void version_task_data_dtor(std::unique_ptr<version_task_data> &data) { data.reset(); }

void version_task(kd_worker_task *task)
{
    // The worker's part: it touches only its own task data and leaves version_cfg alone, since the
    // plug-in may be stopped while the tool runs.
    auto *d = static_cast<version_task_data *>(kd_worker_get_task_data(task));
    kd::command_end end = kd::command_end::exited;
    kd::command_opts opts;
    opts.quiet = true;
    opts.env = {"LD_LIBRARY_PATH=/usr/local/lib"};
    opts.end = &end;
    // An install, for instance, runs the tool with -x and the package's path as separate
    // arguments.
    const int rc = kd::run_command({kTool, vtmode_table[d->mode].option, d->arg}, opts);
    if (rc == 0)
        return;
    // A positive result is the tool's own exit code. A negative one means that there is no exit
    // code, and end then tells why.
    if (rc > 0) {
        d->status = rc;
        d->task_errno = KD_ERR_SPAWN_STATUS;
        return;
    }
    switch (end) {
    case kd::command_end::wait_failed: d->task_errno = KD_ERR_SPAWN_WAIT; break;
    case kd::command_end::signalled: d->task_errno = KD_ERR_SPAWN_NO_EXIT; break;
    default: d->task_errno = KD_ERR_SPAWN; break;
    }
}

void version_task_done(kd_worker_task *task)
{
    auto *d = static_cast<version_task_data *>(kd_worker_get_task_data(task));
    // Compares the pointer before anything is read through it, so data that no longer belongs to
    // g_task is never dereferenced.
    if (!g_active || d != g_task.get())
        return; // a task of an earlier start
    const char *desc = vtmode_table[d->mode].description;
    // A tool that did not start, could not be waited for or was killed has
    // failed too, whatever its (unset) exit code says.
    const bool ok = d->status == 0 && d->task_errno == 0;
    // A failure is logged but ends the task like a success, so the plug-in does not stay busy.
    // Only the reboot after a select looks at the outcome again.
    if (!ok)
        KD_LOG(KD_LOG_ERR, "[%s] %s %s (%d)\n", me(), desc, kd_frame_strerror(d->task_errno), d->status);
    else
        KD_LOG(KD_LOG_NOTICE, "[%s] %s success\n", me(), desc);
    // From here on d points to freed memory. What is still needed, ok and desc, was taken before,
    // and desc refers to the constant table.
    version_task_data_dtor(g_task);

    // Read before the state is set to Ready, because the branches below still need to know which
    // task has ended.
    const task_state s = cfg().state;
    const bool master = kd_carrier_frame_is_master();
    // With slaves connected, the state stays busy until both sides are done, and new actions are
    // refused for that long.
    if (master && cfg().master_has_slaves && (s == TASKSTATE_INSTALLING || s == TASKSTATE_UNINSTALLING)) {
        if (cfg().task_completed_at_remote) {
            KD_LOG(KD_LOG_INFO, "[%s] Task complete on both local and remote: %s\n", me(), task_state_str[s]);
            version_cfg_set_state(TASKSTATE_READY);
            cfg().task_completed_at_remote = 0;
            sync_media();
        } else {
            KD_LOG(KD_LOG_INFO, "[%s] Task complete on local. Waiting for remote: %s\n", me(), task_state_str[s]);
            // on_task_slaves_complete finds this mark and finishes the task.
            cfg().task_completed_at_local = 1;
        }
        return;
    }
    // Reached by a select, by any task on a slave, and by a master without slaves.
    KD_LOG(KD_LOG_INFO, "[%s] Task complete: %s\n", me(), task_state_str[s]);
    version_cfg_set_state(TASKSTATE_READY);
    // A master lists the result itself, whereas a slave reports the end of an install or uninstall
    // by an event and does not sync here.
    if (master) {
        sync_media();
    } else if (s == TASKSTATE_INSTALLING) {
        emit("version_task_completed_install", nullptr);
    } else if (s == TASKSTATE_UNINSTALLING) {
        emit("version_task_completed_uninstall", nullptr);
    }
    if (s == TASKSTATE_SELECTING) {
        // The running version is still the old one: nothing to reboot into.
        if (!ok) {
            KD_LOG(KD_LOG_ERR, "[%s] Not rebooting: the firmware select failed\n", me());
            return;
        }
        KD_LOG(KD_LOG_NOTICE, "[%s] Rebooting after software SELECT....\n", me());
        schedule_reboot();
    }
}

// ---- state ----

plugin_load_info *version_cfg_get_pli() { return cfg().pli; }
task_state version_cfg_get_state() { return cfg().state; }
unsigned version_cfg_master_has_slaves() { return cfg().master_has_slaves; }
unsigned version_cfg_task_completed_at_remote() { return cfg().task_completed_at_remote; }
void version_cfg_set_task_completed_at_remote(unsigned v) { cfg().task_completed_at_remote = v; }
unsigned version_cfg_task_completed_at_local() { return cfg().task_completed_at_local; }
void version_cfg_set_task_completed_at_local(unsigned v) { cfg().task_completed_at_local = v; }

int version_cfg_set_state(task_state next)
{
    const task_state cur = cfg().state;
    // Ready may go to any of the four busy states, and every other state only to Ready. So
    // Installing to Selecting is refused, as is Ready to Ready, and nothing leads back to
    // Initializing.
    const bool allowed = cur == TASKSTATE_READY ? busy(next) : next == TASKSTATE_READY;
    if (!allowed) {
        KD_LOG(KD_LOG_ERR, "[%s] Invalid state transition %s ==> %s\n", me(), task_state_str[cur],
               task_state_str[next]);
        return -1;
    }
    KD_LOG(KD_LOG_INFO, "[%s] State change: %s ==> %s\n", me(), task_state_str[cur], task_state_str[next]);
    // Stored before the update event, because the State parameter's value callback reads it from
    // here.
    cfg().state = next;
    emit("on_param_update", cfg().state_param);
    // An upload while the task ran was seen, not listed: nothing else
    // would list it (a slave does not sync when its task ends).
    if (next == TASKSTATE_READY && cfg().sync_skipped)
        request_sync();
    return 0;
}

// ---- syncs ----

std::string version_get_current_from_oem()
{
    const std::string link = kd::rooted(kOemLink);
    KD_LOG(KD_LOG_NOTICE, "[%s] Readlink %s\n", me(), link.c_str());
    std::vector<char> buf(4097);
    // readlink writes no terminating null, so the string below is built from the returned length.
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) {
        KD_LOG(KD_LOG_WARNING, "[%s] Failed to read oem link\n", me());
        return {};
    }
    const std::string target(buf.data(), static_cast<size_t>(n));
    const size_t slash = target.rfind('/');
    if (slash == std::string::npos) {
        KD_LOG(KD_LOG_WARNING, "[%s] Unexpected oem link val '%s'\n", me(), target.c_str());
        return {};
    }
    // A target of "versions/1.4" has its last slash at 8 and yields "1.4". An empty result, here
    // or from the failures above, is treated by the caller as no current version.
    const std::string current = target.substr(slash + 1);
    KD_LOG(KD_LOG_NOTICE, "[%s] Current %s\n", me(), current.c_str());
    return current;
}

std::string package_row_name(const std::string &file)
{
    // The order matters, as the plain endings are contained in the unsigned ones:
    // "core-2.unsigned.vorpt.tar.gz" gives "core-2", but would give "core-2.unsigned" if
    // ".vorpt.tar.gz" were tried first.
    for (const char *suffix : {"unsigned.vorpt.tgz", ".vorpt.tgz", ".unsigned.vorpt.tar.gz", ".vorpt.tar.gz"}) {
        const size_t at = file.find(suffix);
        // A name that begins with the suffix, such as "unsigned.vorpt.tgz", is kept whole, as
        // cutting it would leave an empty row name.
        if (at != std::string::npos)
            return at > 0 ? file.substr(0, at) : file;
    }
    return file;
}

int version_cfg_sync_installed(const std::string &dir)
{
    std::vector<std::string> entries;
    std::set<std::string> names;
    // A failed reading returns before the list is touched, so an unreadable directory is not
    // mistaken for an empty one. Directories are accepted here, unlike in the package sync.
    if (!list_dir(dir, entries, names, true)) {
        KD_LOG(KD_LOG_ERR, "[%s] Could not open firmware directory\n", me());
        return -1;
    }
    auto &list = cfg().installed;
    for (auto it = list.begin(); it != list.end();) {
        if (names.count(it->name)) {
            ++it;
            continue;
        }
        // The row goes before its entry, because the row's action holds the entry's address as
        // user data.
        delete_row(it->param);
        it = list.erase(it);
    }
    for (version_installed &v : list)
        if (!v.param)
            make_installed_row(v, true);
    // The link decides only about entries new to the list. Those already listed keep the mark they
    // got when first seen, so a later change of the link does not move it.
    const std::string current = version_get_current_from_oem();
    for (const std::string &name : entries) {
        if (std::any_of(list.begin(), list.end(), [&](const version_installed &v) { return v.name == name; }))
            continue;
        // The reference and the address passed on to the row stay valid while the list grows,
        // which a vector would not guarantee.
        version_installed &v = list.emplace_back();
        v.name = name;
        v.current = !current.empty() && name == current;
        KD_LOG(KD_LOG_INFO, "[%s] [%d] %s\n", me(), 0, name.c_str());
        make_installed_row(v, false);
    }
    return 0;
}

namespace {

const char *media_size_value(param_context *p)
{
    // Returns a pointer into the entry, so a changed size shows as soon as the sync has stored it
    // and sent the update event.
    const auto *f = static_cast<const media_file *>(kd_param_get_userdata(p));
    return f ? f->size.c_str() : "";
}

// The regular files of a directory (links are not followed) and their
// sizes, by `prefix` and name; false when it cannot be read.
bool list_regular(const std::string &dir, const std::string &prefix, std::map<std::string, std::string> &sizes)
{
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code sec;
        // Looks at the entry itself and not at a link's target, so links are left out, even those
        // to regular files.
        const fs::file_status st = it->symlink_status(sec);
        if (sec || !fs::is_regular_file(st))
            continue;
        // The file may vanish or become unreadable after the type check; it is then still listed,
        // with "?" as its size.
        const uintmax_t size = it->file_size(sec);
        sizes[prefix + it->path().filename().string()] = sec ? "?" : std::to_string(size);
    }
    return !ec;
}

} // namespace

int version_cfg_sync_media_files(const std::string &media, const std::string &public_dir)
{
    std::map<std::string, std::string> sizes;
    // Returns before any row is removed, so the present rows survive a media directory that cannot
    // be read.
    if (!list_regular(media, "", sizes)) {
        KD_LOG(KD_LOG_ERR, "[%s] Could not open search directory\n", me());
        return -1;
    }
    list_regular(public_dir, "public/", sizes); // none there yet
    auto &list = cfg().media_files;
    for (auto it = list.begin(); it != list.end();) {
        const auto found = sizes.find(it->name);
        if (found == sizes.end()) {
            delete_row(it->param);
            it = list.erase(it);
            continue;
        }
        if (found->second != it->size) {
            it->size = found->second;
            emit("on_param_update", it->size_param);
        }
        // Names already listed are taken out of the map, so what remains for the second loop is
        // exactly the new files.
        sizes.erase(found);
        ++it;
    }
    for (auto &[name, size] : sizes) {
        media_file &f = list.emplace_back();
        f.name = name;
        constexpr std::string_view kPublic = "public/";
        // A file name cannot contain a slash, so the prefix tells the two directories apart for
        // certain: "public/a.txt" becomes the file "a.txt" in the public directory, while "a.txt"
        // alone belongs to the media directory.
        const bool in_public = name.starts_with(kPublic);
        const std::string file = in_public ? name.substr(kPublic.size()) : name;
        f.path = (in_public ? public_dir : media) + "/" + file;
        f.size = size;
        // The counter only grows during a start, so each row gets a fresh key, even when two files
        // end up with the same label or a deleted file comes back.
        const std::string key = "file_" + std::to_string(cfg().media_keys++);
        // Labelled by a name the page shows as it is, whatever the file's
        // own (one put there by other means, or before uploads were held
        // to such names): the row still deletes that very file.
        const std::string label = (in_public ? std::string(kPublic) : "") + kd::shown_file_name(file);
        f.param = kd_param_alloc_row(cfg().media_files_param, key.c_str(), label.c_str());
        f.size_param =
            kd_param_alloc_string(f.param, nullptr, "Size", PARAMCTRL_RDONLY, nullptr, media_size_value, nullptr, &f);
        kd_param_alloc_choice(f.param, nullptr, "Action", PARAMCTRL_WRONLY, nullptr, nullptr, media_choices_fn,
                              on_media_action, &f);
    }
    return 0;
}

int version_cfg_sync_files(const std::string &dir)
{
    // Remembers that a sync was skipped, so that version_cfg_set_state requests one on the return
    // to Ready. The next sync that does run clears it again.
    cfg().sync_skipped = busy(cfg().state);
    if (cfg().sync_skipped)
        return 0;
    std::vector<std::string> candidates;
    std::set<std::string> names;
    if (!list_dir(dir, candidates, names, false)) {
        KD_LOG(KD_LOG_ERR, "[%s] Could not open search directory\n", me());
        return -1;
    }
    for (auto *list : {&cfg().files, &cfg().other_files}) {
        for (auto it = list->begin(); it != list->end();) {
            // Checked by the full file name, not by the row name, which different packages may
            // share.
            if (names.count(it->file)) {
                ++it;
                continue;
            }
            KD_LOG(KD_LOG_INFO, "[%s] File deleted %s\n", me(), it->path.c_str());
            delete_row(it->param);
            it = list->erase(it);
        }
    }
    // Rows that were taken by a file now gone are given to their waiters.
    retry_file_rows(cfg().files, cfg().files_param);
    // Done before new files are added, so that an entry already waiting gets a freed name ahead of
    // a newcomer.
    retry_file_rows(cfg().other_files, cfg().other_files_param);

    auto listed = [](const std::list<version_file> &l, const std::string &file) {
        return std::any_of(l.begin(), l.end(), [&](const version_file &f) { return f.file == file; });
    };
    for (const std::string &file : candidates) {
        const std::string path = dir + "/" + file;
        KD_LOG(KD_LOG_INFO, "[%s] Search candidate %s\n", me(), path.c_str());
        version_file *added = nullptr;
        // Tested first, so a name that contains both a package ending and ".pem" is listed as a
        // package.
        if (contains(file, ".vorpt.tgz") || contains(file, ".vorpt.tar.gz")) {
            if (listed(cfg().files, file))
                continue;
            KD_LOG(KD_LOG_INFO, "[%s] New file found: %s\n", me(), path.c_str());
            added = &cfg().files.emplace_back();
            added->name = package_row_name(file);
            added->ftype = VERFTYPE_VORPT;
        } else if (contains(file, ".pub.csv") || contains(file, ".pem")) {
            if (listed(cfg().other_files, file))
                continue;
            KD_LOG(KD_LOG_INFO, "[%s] New other file found: %s\n", me(), path.c_str());
            added = &cfg().other_files.emplace_back();
            added->name = file;
            added->ftype = contains(file, ".pub.csv") ? VERFTYPE_PUBCSV : VERFTYPE_PEM;
        } else {
            continue;
        }
        added->file = file;
        added->path = path;
        const bool package = added->ftype == VERFTYPE_VORPT;
        // The entry stays in the list even if its row is refused. Later syncs therefore do not
        // take the file for new, and it is still announced or copied below.
        make_file_row(*added, package ? cfg().files_param : cfg().other_files_param, false);
        if (!package)
            emit("version other file add", const_cast<char *>(added->path.c_str()));
        // Files found by the first sync after a start are only listed; the steps below are for
        // those that appear later.
        if (cfg().state == TASKSTATE_INIT)
            continue;
        if (kd_carrier_frame_is_master() && cfg().master_has_slaves) {
            // One copy to the slaves at a time; the rest is found by the
            // sync that follows its completion.
            version_cfg_set_state(TASKSTATE_PKG_ADD);
            // The master has the file already, so its side counts as done and only the slaves'
            // completion is awaited.
            cfg().task_completed_at_local = 1;
            cfg().task_completed_at_remote = 0;
            emit("version firmware package add", const_cast<char *>(added->path.c_str()));
            return 0;
        }
        // Without slaves to serve, the state stays as it is, and the loop goes on to announce
        // every new file in this same sync.
        KD_LOG(KD_LOG_INFO, "[%s] Task complete: %s\n", me(), task_state_str[TASKSTATE_PKG_ADD]);
        emit("version_task_completed_fwpkgadd", const_cast<char *>(added->path.c_str()));
    }
    return 0;
}

// ---- start and stop ----

void init(plugin_load_info *pli)
{
    // Drops whatever an earlier start left behind; the plug-in's handle must then be set before
    // anything else, since even the log calls use it.
    version_cfg = {};
    version_cfg.pli = pli;
    g_active = true;
    KD_LOG(KD_LOG_INFO, "[%s] Starting..\n", me());
    param_context *top = kd_param_create_cfg(pli);
    cfg().installed_param = kd_param_alloc_table(top, nullptr, "Installed Firmware Versions", nullptr);
    cfg().files_param = kd_param_alloc_table(top, nullptr, "Available Firmware Versions", nullptr);
    cfg().other_files_param = kd_param_alloc_table(top, nullptr, "Other Files", nullptr);
    cfg().media_files_param = kd_param_alloc_table(top, nullptr, "Media Files", nullptr);
    cfg().state_param = kd_param_alloc_choice(top, nullptr, "State", PARAMCTRL_RDONLY, nullptr, state_value_fn,
                                              state_choices_fn, nullptr, nullptr);
    const bool master = kd_carrier_frame_is_master();
    // Only a master offers the reboot choice; on a slave reboot_param stays null, which delete_row
    // tolerates.
    if (master)
        cfg().reboot_param = kd_param_alloc_choice(top, nullptr, "Reboot", PARAMCTRL_WRONLY, nullptr, nullptr,
                                                   reboot_choices_fn, on_reboot_set, nullptr);
    // The lists are filled by this event and not here, so the state remains Initializing and
    // actions are refused until it arrives.
    kd_cuvent_register_onetime_cb(pli, "frame run", on_frame_run, nullptr, CUVFLT_NONE);
    kd_cuvent_register_cb(pli, "version_task_set_state", on_set_state, nullptr, CUVFLT_NONE);
    if (master)
        kd_cuvent_register_onetime_cb(pli, "on_proxy_all_slaves_connected", on_all_slaves_connected, nullptr,
                                      CUVFLT_NONE);
}

cuvent_action fini()
{
    plugin_load_info *pli = cfg().pli;
    // Watchers, timers and event callbacks are stopped before any row goes, so that none of them
    // can start a sync on lists being taken down.
    kd_frame_stop_watcher("oem dir", pli);
    kd_frame_stop_watcher("media dir", pli);
    kd_frame_stop_watcher("public dir", pli);
    // The two timers exist only while their flags are set, hence the tests.
    if (cfg().pending_sync)
        kd_frame_stop_watcher("version delayed sync", pli);
    if (cfg().reboot_pending)
        kd_frame_stop_watcher("version reboot", pli);
    kd_cuvent_unregister_cb_owner(pli);
    // Rows are deleted before the tables that hold them, which follow in the last loop.
    for (version_installed &v : cfg().installed)
        delete_row(v.param);
    for (auto *list : {&cfg().files, &cfg().other_files})
        for (version_file &f : *list)
            delete_row(f.param);
    for (media_file &f : cfg().media_files)
        delete_row(f.param);
    for (param_context **p : {&cfg().installed_param, &cfg().files_param, &cfg().other_files_param,
                              &cfg().media_files_param, &cfg().state_param, &cfg().reboot_param, &cfg().banner_param})
        delete_row(*p);
    // A tool run still going keeps its data (g_task) until the framework has
    // waited for it; its completion is ignored from now on.
    g_active = false;
    // Cleared last, since the rows referred to entries of these lists and the handle was needed
    // for the steps above.
    version_cfg = {};
    return CUVACT_SUCCESS;
}

} // namespace version
