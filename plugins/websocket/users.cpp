// Web users, their parameters and logins, and browser sessions kept
// across reconnections by the session cookie.
#include "session_text.h"
#include "ws.h"

#include <kerrow/frame.h>
#include <kerrow/log.h>
#include <kerrow/ref.h>
#include <kerrow/store.h>

#include <kd/read_regular.h>
#include <kd/replace_file.h>
#include <kerrow/path.h>

#include <libwebsockets.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace ws {

const char *const userAccessLevels[] = {"Guest", "Operator", "Admin", nullptr};

namespace {

constexpr const char *kHashKeyPostfix = "/hash";
constexpr const char *kAdminPassword = "lorv582";
constexpr const char *kAgentPassword = "MolvardPEX1987";

timeval wall_now()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv;
}

ws_user *user_of(param_context *p) { return static_cast<ws_user *>(kd_param_get_userdata(p)); }

std::string hash_key(const ws_user &u) { return std::string(kd_param_get_scope(u.user_row)) + kHashKeyPostfix; }

void set_hash(ws_user &u, const char *text)
{
    const std::string digest = sha512_hex(text ? text : "");
    std::snprintf(u.hash, sizeof u.hash, "%s", digest.c_str());
    kd_store_save_string(state().pli, hash_key(u).c_str(), u.hash);
}

const char *username_value(param_context *p) { return user_of(p)->uname; }
param_set_result username_set(param_context *p, const char *text)
{
    std::snprintf(user_of(p)->uname, sizeof user_of(p)->uname, "%s", text ? text : "");
    return PARAM_SET_SUCCESS;
}

const char *level_value(param_context *p) { return userAccessLevels[user_of(p)->access]; }
const char **level_choices(param_context *) { return const_cast<const char **>(userAccessLevels); }
param_set_result level_set(param_context *p, const char *text)
{
    for (int i = 0; text && userAccessLevels[i]; ++i)
        if (!std::strcmp(text, userAccessLevels[i])) {
            user_of(p)->access = static_cast<access_level>(i);
            // Its connections stand at the door as its level now says.
            for (const ws_client &c : state().clients)
                if (c.user == user_of(p) && c.wsi)
                    door_recheck(c.wsi);
            return PARAM_SET_SUCCESS;
        }
    return PARAM_SET_FAILURE;
}

param_set_result new_password_set(param_context *p, const char *text)
{
    set_hash(*user_of(p), text);
    return PARAM_SET_SUCCESS;
}

// The level of the client being served, so each client reads its own.
const char *access_value(param_context *)
{
    const ws_client *c = state().active_client;
    if (!c)
        return "N/A";
    return c->user ? userAccessLevels[c->user->access] : userAccessLevels[ACCESS_GUEST];
}

// The session id of the client being served: how a page learns the id its
// session took at a login or a logout (it keeps it as its cookie).
const char *session_value(param_context *)
{
    const ws_client *c = state().active_client;
    return c ? c->cookie : "";
}

// A new id for a session whose user changes: whoever knew the old one
// (it may have been planted in the browser) gets nothing from the change.
// The client is sent its new id. False when no id could be made.
bool renew_session(ws_client &c)
{
    const std::string id = new_session_id();
    set_cookie(c, id);
    if (id.empty()) {
        WS_LOG_BRAKED(KD_LOG_ERR, "[%s] No new session id.", me());
        return false;
    }
    ws_store_param(&c, state().session_param);
    return true;
}

ws_user *find_user(const std::string &name, const std::string &digest)
{
    for (auto &u : state().cfg.users)
        if (name == u.uname)
            return digest == u.hash ? &u : nullptr;
    return nullptr;
}

std::string wait_text(double seconds)
{
    char text[80];
    std::snprintf(text, sizeof text, "too many failed logins: the next is taken in %.0f s", std::ceil(seconds));
    return text;
}

// The clock the list of known logins is kept by across a restart.
double wall_seconds()
{
    const timeval tv = session_now();
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// A login changes the list at most this often on disk, however many come.
constexpr double kKnownSaveEvery = 5;

void save_known_tick(void *) noexcept
{
    state().known_save_armed = false;
    ws_save_known_logins();
}

void known_logins_changed()
{
    ws_state &s = state();
    s.known_dirty = true;
    if (!s.known_save_armed &&
        kd_frame_timeout_register("ws_known_save", save_known_tick, nullptr, kKnownSaveEvery, 0, s.pli) == 0)
        s.known_save_armed = true;
}

param_set_result authenticate(param_context *, const char *text)
{
    ws_state &s = state();
    ws_client *c = s.active_client;
    if (!text || !*text || !c) // the empty text logs out: no failed login
        return PARAM_SET_FAILURE;
    const double now = login_now();
    // Refused unheard and unlogged: a guesser gains nothing, not even
    // room in the log. The page is told how long to wait.
    if (const double left = s.logins.wait_left(c->peer, now); left > 0) {
        s.refusal = wait_text(left);
        return PARAM_SET_FAILURE;
    }
    login_heard();
    s.logins.heard(c->peer);
    std::string name, digest;
    ws_user *u = parse_auth(text, name, digest) ? find_user(name, digest) : nullptr;
    if (!u) {
        // Which of the two was wrong is not said: that would tell a
        // guesser the user names.
        s.refusal = "wrong user name or password";
        bool card_engaged = false;
        if (const double hold = s.logins.failed(c->peer, now, &card_engaged); hold > 0) {
            WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Failed logins from %s: the next is taken in %.0f s.", me(),
                          c->peer.empty() ? "(unknown)" : login_guard::key_of(c->peer).c_str(), hold);
            s.refusal += "; " + wait_text(hold);
        }
        if (card_engaged)
            WS_LOG_BRAKED(KD_LOG_WARNING,
                          "[%s] %d failed logins within %.0f s across the card: the card now hears one login every "
                          "%g s.",
                          me(), s.logins.card_failures, login_guard::kCardWindow, s.logins.card_interval);
        return PARAM_SET_FAILURE;
    }
    if (!renew_session(*c)) {
        s.refusal = "the card could not start a session";
        return PARAM_SET_FAILURE;
    }
    // A public password proves nothing: such a login neither forgives the
    // address its failures nor makes it known.
    if (!u->password_public) {
        s.logins.succeeded(c->peer, u->uname, now);
        known_logins_changed();
    }
    c->user = u;
    door_recheck(c->wsi);
    // Every client is sent its own level.
    kd_param_notify(s.access_param);
    return PARAM_SET_SUCCESS;
}

void init_user_cfg(param_context *row, ws_user &u)
{
    u.username =
        kd_param_alloc_string(row, nullptr, "Username", PARAMCTRL_RDONLY, nullptr, username_value, username_set, &u);
    u.level = kd_param_alloc_choice(row, nullptr, "Access Level", PARAMCTRL_RDWR, nullptr, level_value, level_choices,
                                    level_set, &u);
    u.new_password =
        kd_param_alloc_string(row, nullptr, "New Password", PARAMCTRL_WRONLY, nullptr, nullptr, new_password_set, &u);
}

ws_user *add_user(param_context *table, const char *name)
{
    ws_user &u = state().cfg.users.emplace_back();
    std::snprintf(u.uname, sizeof u.uname, "%s", name);
    u.access = ACCESS_OPERATOR;
    u.user_row = kd_param_alloc_row(table, nullptr, name);
    if (!u.user_row)
        return nullptr;
    init_user_cfg(u.user_row, u);
    return &u;
}

} // namespace

timeval (*session_now)() = wall_now;
double (*login_now)() = kd_frame_now;

void ws_logout(ws_client &c)
{
    c.user = nullptr;
    door_recheck(c.wsi);
    renew_session(c);
    kd_param_notify(state().access_param);
}

bool ws_origin_allowed(lws *wsi)
{
    char origin[256] = {}, host[256] = {};
    if (lws_hdr_total_length(wsi, WSI_TOKEN_ORIGIN) <= 0)
        return true; // not a browser: nothing another site could make it send
    const int o = lws_hdr_copy(wsi, origin, sizeof origin, WSI_TOKEN_ORIGIN);
    const int h = lws_hdr_copy(wsi, host, sizeof host, WSI_TOKEN_HOST);
    if (o > 0 && h > 0 && origin_matches_host(origin, host))
        return true;
    WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Request from origin '%.100s' refused: this is '%.100s'.", me(), origin, host);
    return false;
}

void ws_init_users(param_context *root)
{
    ws_state &s = state();
    s.auth_param =
        kd_param_alloc_string(root, nullptr, "Auth", PARAMCTRL_WRONLY, nullptr, nullptr, authenticate, nullptr);
    s.access_param =
        kd_param_alloc_string(root, nullptr, "Access", PARAMCTRL_RDONLY, nullptr, access_value, nullptr, nullptr);
    s.session_param =
        kd_param_alloc_string(root, nullptr, "Session", PARAMCTRL_RDONLY, nullptr, session_value, nullptr, nullptr);
    // No login text is ever applied from the store.
    if (s.auth_param)
        kd_store_remove_key(s.pli, kd_param_get_scope(s.auth_param));
    param_context *table = kd_param_alloc_table(root, nullptr, "Users", nullptr);
    if (!table)
        return;
    KD_LOG(KD_LOG_NOTICE, "[%s] Start init user!\n", me());
    if (ws_user *admin = add_user(table, "admin")) {
        char *saved = nullptr;
        if (kd_store_load_string(s.pli, hash_key(*admin).c_str(), &saved) == 0 && saved) {
            KD_LOG(KD_LOG_NOTICE, "[%s] Find old user.\n", me());
            std::snprintf(admin->hash, sizeof admin->hash, "%s", saved);
        } else {
            KD_LOG(KD_LOG_NOTICE, "[%s] Find not old user,will add default user.\n", me());
            set_hash(*admin, kAdminPassword);
        }
        std::free(saved);
    }
    if (ws_user *agent = add_user(table, "agent")) {
        set_hash(*agent, kAgentPassword); // its default returns at every start
        agent->password_public = true;
    }
    ws_load_known_logins();
    // A list written before logins to a public account were left out.
    for (const ws_user &u : s.cfg.users)
        if (u.password_public)
            s.logins.forget_account(u.uname);
}

bool ws_login_names_public_account(std::string_view text)
{
    std::string name, digest;
    if (!parse_auth(text, name, digest))
        return false;
    for (const ws_user &u : state().cfg.users)
        if (name == u.uname)
            return u.password_public;
    return false;
}

bool ws_is_auth_param(param_context *p) { return p && p == state().auth_param; }

void ws_load_known_logins()
{
    const std::string path = kd::rooted(kKnownLoginsFile);
    // Whatever lies there is read as a stranger's text: a regular file, and
    // no more of it than the list can hold.
    // Anything else in its place is refused with one line saying what it
    // is (the next save puts a file there, or says why it cannot).
    std::string text;
    const char *found = nullptr;
    if (!kd::read_regular(path, login_guard::kMaxKnownText, text, &found)) {
        if (found)
            KD_LOG(KD_LOG_WARNING, "[%s] %s refused: %s, not a regular file; no recent logins known.\n", me(),
                   path.c_str(), found);
        else if (errno != ENOENT)
            KD_LOG(KD_LOG_WARNING, "[%s] Failed to read %s: %s; no recent logins known.\n", me(), path.c_str(),
                   std::strerror(errno));
        return;
    }
    // What the list keeps (so many per account, so many in all), not the
    // lines read.
    ws_state &s = state();
    s.logins.load_known(text, login_now(), wall_seconds());
    KD_LOG(KD_LOG_INFO, "[%s] %zu recent logins known from %s.\n", me(), s.logins.known_count(), path.c_str());
}

void ws_keep_spare_descriptor()
{
    ws_state &s = state();
    if (s.spare_fd < 0)
        s.spare_fd = eventfd(0, EFD_CLOEXEC);
}

void ws_save_known_logins(bool retry_later)
{
    ws_state &s = state();
    if (!s.known_dirty)
        return;
    const std::string path = kd::rooted(kKnownLoginsFile);
    const std::string dir = path.substr(0, path.rfind('/'));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string text = s.logins.known_text(login_now(), wall_seconds());
    bool written = kd::replace_file(path, text, 0600);
    if (!written && (errno == EMFILE || errno == ENFILE) && s.spare_fd >= 0) {
        // The descriptor kept for this: the file is written however many
        // the process holds, and the spare is taken back at once.
        close(s.spare_fd);
        s.spare_fd = -1;
        written = kd::replace_file(path, text, 0600);
        const int err = errno;
        ws_keep_spare_descriptor();
        errno = err;
    }
    if (!written) {
        WS_LOG_BRAKED(KD_LOG_ERR, "[%s] Failed to write %s: %s", me(), path.c_str(), std::strerror(errno));
        if (retry_later)
            known_logins_changed(); // no login the card answered goes unrecorded
        return;
    }
    s.known_dirty = false;
}

bool ws_session_expired(const ws_client &c)
{
    const timeval now = session_now();
    if (now.tv_sec - c.login_time.tv_sec <= kSessionSeconds)
        return false;
    WS_LOG_BRAKED(KD_LOG_INFO, "[%s] Client session timeout.", me());
    return true;
}

std::string cookie_header(lws *wsi)
{
    std::string header;
    const int len = lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_COOKIE);
    if (len > 0) {
        header.resize(static_cast<size_t>(len) + 1);
        const int n = lws_hdr_copy(wsi, header.data(), len + 1, WSI_TOKEN_HTTP_COOKIE);
        header.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (n < 0)
            WS_LOG_BRAKED(KD_LOG_ERR, "[%s] Failed to parse cookie.", me());
    }
    return header;
}

const ws_user *ws_session_uploader(lws *wsi)
{
    const cookie_lookup found = session_from_cookie(cookie_header(wsi));
    if (!found.id)
        return nullptr;
    for (auto [it, end] = state().by_cookie.equal_range(*found.id); it != end; ++it)
        if (ws_logged_in(*it->second) && !ws_session_expired(*it->second))
            return it->second->user;
    return nullptr;
}

namespace {

// A new session: a fresh id, given to the browser with the handshake's
// answer. Answers -1 to fail the handshake.
int new_session(lws *wsi, void *headers_args)
{
    const std::string id = new_session_id();
    auto *args = static_cast<lws_process_html_args *>(headers_args);
    if (id.empty() || !args) {
        WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Problem adding headers?", me());
        return -1;
    }
    char value[256];
    // Strict: a page of another site never sends the session along (its
    // links and forms reach the card as a stranger).
    const int n = std::snprintf(value, sizeof value, "%s=%s;Max-Age=%d;Path=/;SameSite=Strict", kCookieName.data(),
                                id.c_str(), kSessionSeconds);
    auto *p = reinterpret_cast<unsigned char *>(args->p);
    unsigned char *end = p + args->max_len;
    if (lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char *>("set-cookie:"),
                                    reinterpret_cast<const unsigned char *>(value), n, &p, end)) {
        WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Problem adding headers?", me());
        return -1;
    }
    args->max_len -= static_cast<int>(p - reinterpret_cast<unsigned char *>(args->p));
    args->p = reinterpret_cast<char *>(p);
    ws_client &c = bind_new_client(wsi);
    set_cookie(c, id);
    return 0;
}

} // namespace

int ws_handshake_session(lws *wsi, void *headers_args)
{
    // The whole header, however long.
    const std::string header = cookie_header(wsi);
    const cookie_lookup found = session_from_cookie(header);
    if (!found.id) {
        if (!header.empty())
            WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Client is missing their cookie.", me());
        return new_session(wsi, headers_args);
    }
    const std::string &id = *found.id;
    ws_client *known = find_session(id);
    if (known && !known->wsi && ws_session_expired(*known)) {
        remove_client(*known); // an expired session is never resumed
        known = nullptr;
    }
    if (!known) {
        // Only the server makes session ids: one it does not know (made up,
        // or planted in the browser by someone else) is replaced.
        WS_LOG_BRAKED(KD_LOG_INFO, "[%s] Unrecognized cookie (%s). Making new client.", me(), id_for_log(id).c_str());
        return new_session(wsi, headers_args);
    }
    if (!known->wsi) {
        WS_LOG_BRAKED(KD_LOG_INFO, "[%s] Recognized cookie (%s). Resuming existing client. Access: %d", me(),
                      id_for_log(id).c_str(), known->user ? known->user->access : 0);
        bind_client(*known, wsi);
        return 0;
    }
    // A second connection of the same session (another tab).
    ws_user *user = known->user;
    ws_client &c = bind_new_client(wsi);
    set_cookie(c, id);
    c.user = user;
    door_recheck(wsi);
    return 0;
}

} // namespace ws
