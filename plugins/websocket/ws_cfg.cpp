// The plug-in's life: its parameters, alarm, link directory and event
// callbacks, and the port setter.
#include "ws.h"

#include <kerrow/alarm.h>
#include <kerrow/carrier.h>
#include <kerrow/cuvent.h>
#include <kerrow/frame.h>
#include <kerrow/log.h>
#include <kerrow/path.h>
#include <kerrow/ref.h>

#include <libwebsockets.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace ws {
namespace {

// The single instance behind state(). ws_init and ws_fini both overwrite it whole, so a value that
// must outlive them has to be carried across by hand, as the port is.
ws_state g_state;

// Both ends are accepted: set_port takes 80 and 65535 and refuses 79 and 65536.
constexpr int kPortMin = 80, kPortMax = 65535;

int port_value(param_context *) { return state().cfg.port; }
int port_min(param_context *) { return kPortMin; }
int port_max(param_context *) { return kPortMax; }
int one(param_context *) { return 1; }
int zero(param_context *) { return 0; }
int client_count_value(param_context *) { return ws_get_client_count(); }
const char *link_dir_value(param_context *) { return state().cfg.symlinkDir; }

void restart_after_search_reply(cuvent_wrapper *) { ws_restart_later(); }

// Decimal, "0x" hexadecimal or leading-0 octal, the whole text.
param_set_result set_port(param_context *, const char *text) noexcept
{
    if (!text || !*text)
        return PARAM_SET_FAILURE;
    char *end = nullptr;
    // strtol reports overflow through errno but never clears it; a stale error would refuse a good
    // number.
    errno = 0;
    // Base 0 lets the prefix choose: "8080", "0x1F90" and "017620" all give 8080. "080" stops at
    // the 8, which is no octal digit, and is refused below.
    const long v = std::strtol(text, &end, 0);
    // The range is tested on the long, before the narrowing to int, and a refusal leaves the
    // stored port as it was.
    if (errno || end == text || *end || v < kPortMin || v > kPortMax)
        return PARAM_SET_FAILURE;
    ws_state &s = state();
    // Stored before any restart, so port_value already reports the new port while clients are
    // still served on the old one.
    s.cfg.port = static_cast<int>(v);
    if (ws_get_client_count() == 0) {
        ws_restart(); // deferred to the next pass when inside the library
    } else {
        // The clients get the reply they are waiting for first: the
        // restart follows the next search reply.
        kd_cuvent_register_onetime_cb(s.pli, "ws_sent_", restart_after_search_reply, nullptr, CUVFLT_NONE);
    }
    return PARAM_SET_SUCCESS;
}

// "js/dynamic/a.js, js/dynamic/b.js": the scripts the page loads at start.
const char *js_files_value(param_context *) noexcept
{
    DIR *dir = opendir(kd::rooted(kDynamicJs).c_str());
    // A directory that can't be opened gives null, an empty one gives an empty string.
    if (!dir) {
        WS_LOG_BRAKED(KD_LOG_ERR, "[%s] Unable to open dynamic js directory.", me());
        return nullptr;
    }
    std::vector<std::string> names;
    try {
        while (dirent *e = readdir(dir))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                names.emplace_back(e->d_name);
    } catch (const std::bad_alloc &) {
        // A partial list is dropped whole, and closedir below still runs.
        names.clear();
    }
    closedir(dir);
    // readdir promises no order; sorting makes the list the same on each call for the same files.
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto &n : names) {
        if (!text.empty())
            text += ", ";
        text += "js/dynamic/" + n;
    }
    // The text dies with this call, so the caller gets a heap copy; if that fails the result is
    // null, as for a missing directory.
    char *out = strdup(text.c_str());
    if (out)
        kd_ref_init_ptr(out, nullptr);
    return out;
}

// An empty list rather than no list: the one zeroed entry is its terminating null.
const char **no_options(param_context *) noexcept
{
    auto **table = static_cast<const char **>(std::calloc(1, sizeof(const char *)));
    if (table)
        kd_ref_init_ptr(table, nullptr);
    return table;
}

void ws_init_cfg()
{
    ws_state &s = state();
    param_context *root = kd_param_create_cfg(s.pli);
    // Without a root no row is made, and ws_init_users isn't called either.
    if (!root)
        return;
    kd_param_alloc_set(root, nullptr, "JS Files", PARAMCTRL_RDONLY, nullptr, js_files_value, no_options, nullptr,
                       nullptr);
    kd_param_alloc_number(root, nullptr, "Port", PARAMCTRL_RDWR, nullptr, port_value, port_min, port_max, one, set_port,
                          nullptr);
    kd_param_alloc_string(root, nullptr, "Link Directory", PARAMCTRL_RDONLY, nullptr, link_dir_value, nullptr, nullptr);
    // The pointer is kept in the state; ws_fini clears it before it stops the server.
    s.client_count_param = kd_param_alloc_number(root, nullptr, "Client Count", PARAMCTRL_RDONLY, nullptr,
                                                 client_count_value, zero, zero, one, nullptr, nullptr);
    ws_init_users(root);
}

// Empties the link directory, or makes it.
void reset_link_dir()
{
    const std::string dir = kd::rooted(kLinkRoot);
    if (DIR *d = opendir(dir.c_str())) {
        // Names are resolved against the open directory. With flags 0 a symbolic link is removed,
        // not its target, and a subdirectory stays, as the call fails on it.
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                unlinkat(dirfd(d), e->d_name, 0);
        closedir(d);
        return;
    }
    // The parents may be missing in a fresh root.
    for (size_t i = 1; (i = dir.find('/', i)) != std::string::npos; ++i)
        mkdir(dir.substr(0, i).c_str(), 0755);
    // Only the server writes links here: 0755.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        KD_LOG(KD_LOG_WARNING, "[%s] Failed to create symlink directory '%s'.\n", me(), dir.c_str());
}

void on_param_update(cuvent_wrapper *w) { ws_store_param(nullptr, static_cast<param_context *>(w->emit_ctx)); }
void on_param_insert(cuvent_wrapper *w)
{
    if (w->emit_ctx)
        ws_store_param(nullptr, static_cast<param_context *>(w->emit_ctx));
}
void on_param_remove(cuvent_wrapper *w)
{
    if (w->emit_ctx)
        ws_store_param(nullptr, static_cast<param_context *>(w->emit_ctx));
}

// No freed parameter is ever rendered.
void on_param_free(cuvent_wrapper *w)
{
    auto *p = static_cast<param_context *>(w->emit_ctx);
    // More than one client may have a request for the same parameter, so all are visited.
    for (auto &c : state().clients)
        drop_requests_of(c, p);
}

} // namespace

// g_state has internal linkage; other files reach it through here.
ws_state &state() { return g_state; }
// Needs the plug-in handle in g_state, so ws_init sets it before its first log line and ws_fini
// logs "Stopped" before it resets the state.
const char *me() { return kd_frame_plugin_get_name(g_state.pli); }

void ws_init(plugin_load_info *pli)
{
    ws_state &s = state();
    const int port = s.cfg.port; // a test may have chosen one before init
    s = ws_state{};
    s.cfg.port = port;
    s.pli = pli;
    KD_LOG(KD_LOG_INFO, "[%s] Starting..\n", me());
    lws_set_log_level(0, nullptr);
    // Kept in the state so that ws_fini undoes what this start did without asking again. A start
    // that isn't master ends idle, with no server, parameters or callbacks.
    s.master = kd_carrier_frame_is_master();
    if (!s.master) {
        KD_LOG(KD_LOG_INFO, "[%s] Started Idle\n", me());
        return;
    }
    ws_keep_spare_descriptor();
    ws_init_cfg();
    // Registered ahead of ws_start, so that the alarm exists by the time the start can fail.
    kd_alarm_register(kStartFailureAlarm,
                      "The system was unable to start the websocket server. The most likely cause of this failure is "
                      "the websocket port is currently in use.");
    ws_start();
    reset_link_dir();
    // The callbacks come last, so they find the tree built, the server start done and the link
    // directory emptied.
    kd_cuvent_register_cb(pli, "on_param_update", on_param_update, nullptr, CUVFLT_NONE);
    kd_cuvent_register_cb(pli, "on_param_insert", on_param_insert, nullptr, CUVFLT_NONE);
    kd_cuvent_register_cb(pli, "on_param_remove", on_param_remove, nullptr, CUVFLT_NONE);
    kd_cuvent_register_cb(pli, "on_param_free", on_param_free, nullptr, CUVFLT_NONE);
    kd_cuvent_register_cb(pli, "request_publish_dir", ws_on_publish_dir_request, nullptr, CUVFLT_NONE);
    kd_cuvent_register_cb(pli, "verify_customer_certificate", ws_on_verify_answer, nullptr, CUVFLT_NONE);
    kd_cuvent_register_cb(pli, "verify_settings_profile", ws_on_verify_answer, nullptr, CUVFLT_NONE);
    KD_LOG(KD_LOG_INFO, "[%s] Started Active\n", me());
}

void ws_fini()
{
    ws_state &s = state();
    KD_LOG(KD_LOG_INFO, "[%s] Stopping\n", me());
    if (s.master) {
        s.client_count_param = nullptr; // the tree goes with the plug-in
        s.access_param = nullptr;
        s.session_param = nullptr;
        ws_stop();
        release_clients();
        // Watchers are stopped by name and plug-in handle, so these names must match the ones used
        // to arm them.
        if (s.count_tick_armed)
            kd_frame_stop_watcher("ws_client_count", s.pli);
        if (s.known_save_armed)
            kd_frame_stop_watcher("ws_known_save", s.pli);
        if (s.port_retry_armed)
            kd_frame_stop_watcher("ws_port_retry", s.pli);
        // A save still waiting on the watcher stopped above would otherwise be lost.
        ws_save_known_logins(false);
        // Descriptor 0 is valid; only a negative value means that none is held.
        if (s.spare_fd >= 0)
            close(s.spare_fd);
    }
    KD_LOG(KD_LOG_INFO, "[%s] Stopped\n", me());
    // The framework removes the plug-in's tree only after this returns:
    // the users its rows point at stay until the next start.
    static std::list<ws_user> retired;
    // Moving a std::list hands over its nodes without relocating them, so pointers to the users
    // still hold. The assignment also frees the users retired by the stop before.
    retired = std::move(s.cfg.users);
    const int port = s.cfg.port;
    s = ws_state{};
    s.cfg.port = port;
}

} // namespace ws
