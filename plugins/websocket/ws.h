// The websocket plug-in's engine: state, client records and the operations
// the plug-in's parts share. Everything here runs on the framework's loop
// thread (libwebsockets is driven by the framework's libev loop); no locks.
#pragma once

#include "login_guard.h"

#include <kerrow/cuvent.h>
#include <kerrow/log.h>
#include <kerrow/param.h>
#include <kerrow/types.h>

#include <libwebsockets.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ws {

// A queued read: a parameter of the tree, or a temporary search list that
// the request owns (released when the request goes).
struct param_request {
    param_context *param;
    param_depth depth;
    bool owned; // a search list from kd_param_get_query_list
    bool asked; // a read the client asked for (not a pushed change)
    // Set: the answer to this client's refused set, the parameter as it
    // stands with the reason (the reply's member "refused").
    std::string refused = {};
};

// What one client may ask at once: requests in one message, and reads
// waiting to be answered. Past either the connection is closed and its
// queue released. Pushed changes are not counted: they wait at most once
// per parameter, so the tree bounds them.
inline constexpr size_t kMaxRequests = 1024;

enum access_level { ACCESS_GUEST = 0, ACCESS_OPERATOR = 1, ACCESS_ADMIN = 2 };
extern const char *const userAccessLevels[]; // "Guest", "Operator", "Admin", null

// One web user; the digest is all that is kept of the password.
struct ws_user {
    param_context *user_row = nullptr;
    char uname[20] = {};
    access_level access = ACCESS_GUEST;
    char hash[129] = {}; // 128 lower-case hexadecimal digits of SHA-512
    // A built-in account whose password the documentation gives (and every
    // start restores): logging in with it proves nothing. Its sessions
    // read, but change nothing that guards the card nor its streams
    // (guarded.cpp), and count as anonymous at every limit clients share.
    bool password_public = false;
    // Its row's parameters.
    param_context *username = nullptr, *level = nullptr, *new_password = nullptr;
};

struct ws_client;
// Sessions kept without a connection, by the time they were last bound.
using kept_list = std::multimap<long, ws_client *>;

// One record per browser session.
struct ws_client {
    lws *wsi = nullptr;                        // null while no connection is bound
    std::deque<param_request> requests;        // reads waiting for the writable callback
    size_t asked = 0;                          // entries of `requests` with `asked` set
    param_depth paramDepth = PARAM_DEPTH_NONE; // depth of the last search
    // Output buffer: kPre bytes of headroom for the frame header that
    // libwebsockets writes in front of the text, then the pending text.
    std::string pending;
    size_t pending_max = 2048;
    int ready = 0;     // 1 once the connection's first delimiter is queued
    int showComma = 0; // the next member of the open JSON object needs ","
    int notify = 1;    // 0 while a reply is being built
    ws_user *user = nullptr;
    char cookie[65] = {};
    timeval login_time{};
    std::string peer; // the connection's client address (failed logins are counted by it)

    uint64_t conn_id = 0;                 // handle of the current binding, 0 while detached
    param_context *render_root = nullptr; // the parameter of the reply being built
    std::string render_refused;           // its refusal reason, when it answers a refused set
    std::string rx;                       // a message whose fragments are being joined
    // A login waiting for the card-wide brake: the requests from it on,
    // carried out when the wait is over (the connection reads nothing
    // meanwhile; what it had read already is added here).
    bool login_waiting = false;
    double login_since = 0; // when it began to wait (the brake's clock)
    // Its logins turned away since one was last heard: the connection keeps
    // its place in line for the next, whatever the brake's list of
    // addresses (of bounded size) had to forget meanwhile.
    login_guard::trying tried;
    bool login_public = false; // the login names an account whose password is public
    std::string held;
    uint64_t logins_refused = 0; // logins refused (or logouts), of every binding
    // Bytes of rx and held counted against the incoming budget, and in
    // which pool (logged-in users or the others).
    size_t rx_counted = 0;
    bool rx_user = false;
    // Seconds of the loop's clock: when the message being joined began, and
    // when the client was last heard (any frame, a pong too). A client not
    // logged in that stays silent is pinged, then closed.
    double rx_since = 0;
    double heard = 0;
    double pinged = -1;    // when the last ping was asked for
    bool ping_due = false; // a ping waits for the writable callback
    bool evicted = false;  // being closed to make room: nothing more is read
    // Where the record is listed while it is kept without a connection:
    // the list (-1: none) and its place.
    int kept = -1;
    kept_list::iterator kept_at{};

    size_t pending_size() const;
};

// What clients may make the card hold of the messages they send (one being
// joined, and what waits behind a login). A client that is not logged in
// needs little: a login and reads. Past a limit the client whose message
// grows is closed. Tests lower them.
struct incoming_limits {
    size_t guest_message = 64u << 10; // one message of a client not logged in
    size_t guest_total = 4u << 20;    // what all of them hold together
    size_t user_message = 16u << 20;  // one message of a logged-in user
    size_t user_total = 64u << 20;    // what all logged-in users hold together
    // A message of a client not logged in not finished by then is closed
    // (a page sends each of its messages at once).
    double guest_message_seconds = 10;
};

// Descriptors the door lets connections hold (each its socket, and its
// upload's open file): per client address (an IPv6 client for its /64), and
// in all (0: from the descriptor limit, less what the rest of the card
// needs). Tests lower them.
struct connection_limits {
    size_t per_address = 32;
    size_t total = 0;
    double head_seconds = 10; // a request head not whole by then is closed (as the library does)
    // A request body has as long as a head, and a second more for every
    // body_rate bytes it brought: one that comes slower on average is
    // closed (an upload from a browser comes far faster).
    double body_rate = 4096;
    // A connection let in less than this ago gives way, when the door is
    // full, only after every other that may (see make_room in door.cpp):
    // long enough for a browser's login to be answered, the card's brake
    // on logins included.
    double grace_seconds = 10;
    // A websocket of a client not logged in that has been silent this long
    // is closed; it is pinged after half of it, and a browser answers a
    // ping at once, so an open page stays.
    double idle_seconds = 60;
    // A logged-in user's websocket silent this long is pinged, and closed
    // when nothing, not even the answer, came for user_idle_seconds: its
    // peer is gone. (The library's own idle timer is off: see ws_start.)
    double user_ping_seconds = 300;
    double user_idle_seconds = 310;
    // HTTP connections the library holds at once (requests, and idle ones
    // between two) that give nothing to an operator (0: an eighth of the
    // descriptor limit, at most 256): the library's work for each of them
    // grows with their number (see request_room in door.cpp). Browsers use
    // a few each.
    size_t requests = 0;
    // Logged-in sessions kept without a connection (for a later
    // resumption by their cookie); past it the oldest gives way, one of an
    // account whose password is public first.
    size_t kept_sessions = 1024;
};

struct ws_cfg {
    int port = 80;
    char symlinkDir[20] = "pub";
    std::list<ws_user> users; // creation order; nodes never move (rows point at them)
};

// A file of an upload request written whole: its name as the request
// gave it, where it lies meanwhile and where it goes.
struct written_upload {
    std::string name, tmp, full;
};

struct ws_state {
    plugin_load_info *pli = nullptr;
    bool master = false;
    lws_context *context = nullptr;
    lws_vhost *vhost = nullptr;
    bool tls = false; // the server speaks HTTPS
    connection_limits door_limits;
    bool stopping = false;        // the context is being destroyed
    std::list<ws_client> clients; // nodes never move: walks find them by handle
    // Where each record lies in the list, so that removing one costs the
    // same beside many as beside few.
    std::unordered_map<const ws_client *, std::list<ws_client>::iterator> slots;
    // Records kept without a connection: [0] of accounts whose password is
    // public, [1] of the others.
    kept_list kept[2];
    // Records by session id (several tabs may share one).
    std::unordered_multimap<std::string, ws_client *> by_cookie;
    // The clients by binding and by connection, and how many have one.
    std::unordered_map<uint64_t, ws_client *> by_conn;
    std::unordered_map<lws *, ws_client *> by_wsi;
    int connected = 0;
    ws_client *active_client = nullptr;
    ws_cfg cfg;
    uint64_t next_conn_id = 1;
    int lws_depth = 0; // >0 inside a libwebsockets callback
    param_context *client_count_param = nullptr;
    // The client count is told at most once per count_interval (seconds of
    // the loop's clock; tests change it): when it was last told, whether a
    // change is still untold, whether the timer that tells it runs.
    double count_interval = 1;
    // Replies a second that telling the count may cost at the most: with
    // more clients it is told less often (tests lower it).
    double count_replies = 1000;
    double count_told_at = -1e300;
    bool count_untold = false;
    bool count_tick_armed = false;
    param_context *auth_param = nullptr;
    param_context *access_param = nullptr;
    param_context *session_param = nullptr;
    login_guard logins;
    // Logins waiting for the card-wide brake, in the order they are heard
    // (handles of their clients' bindings), and when it heard the last one
    // (seconds of the loop's clock).
    std::deque<uint64_t> login_queue;
    bool login_tick_armed = false;
    double last_login_heard = -1e300;
    // The list of recent logins changed since it was written; a write is
    // due.
    bool known_dirty = false;
    bool known_save_armed = false;
    int spare_fd = -1; // kept in reserve for writing the list (-1: none)
    incoming_limits rx_limits;
    size_t rx_guests = 0, rx_users = 0; // incoming bytes held, per pool
    bool sweep_armed = false;           // the check of silent and unfinished clients
    // Connections held at the door at most since the heap was last given
    // back to the system, and when that was (the loop's clock).
    size_t open_peak = 0;
    double heap_trimmed = -1e300;
    // Bytes the uploads being received into the card's memory declared
    // (upload_limits::memory bounds them).
    size_t uploads_in_memory = 0;
    // Bytes the uploads on their way to the media disk declared, and those
    // of them by a login whose password is public (media_disk.cpp).
    uint64_t media_promised = 0, public_promised = 0;
    // The files each upload request on its way has written whole, under
    // temporary names until the request ends: all are then put under their
    // names, or none (uploads.cpp).
    std::unordered_map<const void *, std::vector<written_upload>> uploads_written;
    // Why a setter of this plug-in refused the value it was just given,
    // for the asking client's page (empty: the setter gave no reason).
    std::string refusal;
    bool restart_pending = false;
    // The port the server listens on (0: none), the last configured port it
    // could take, and while it cannot take the configured one, which and
    // why ("PORT: reason", as last logged), how often it tried again, and
    // whether the next try is due (every port_retry_interval seconds; tests
    // shorten it).
    int port_serving = 0;
    int port_worked = 0;
    std::string port_failure;
    unsigned port_tries = 0;
    bool port_retry_armed = false;
    double port_retry_interval = 5;
    // One brake per line a network client can trigger (WS_LOG_BRAKED); a
    // new start of the plug-in starts them afresh.
    kd_log_brakes log_brakes{};
    // Texts libwebsockets keeps pointers to while the context lives.
    std::string origin_root, origin_pub, cert_path;
};

ws_state &state();
const char *me();

} // namespace ws

// A log line that a network client can trigger (a request, a frame, a
// connection): the first passes, then at most one a second, ending with the
// count of those held back. Formats end without a line feed, so that the
// count stays on the line.
#define WS_LOG_BRAKED(prio, fmt, ...) KD_LOG_OUTSIDE(&::ws::state().log_brakes, (prio), fmt __VA_OPT__(, ) __VA_ARGS__)

namespace ws {

// Counts nesting of library callbacks: the context is never destroyed
// from inside one of its own callbacks.
struct in_lws_callback {
    in_lws_callback() { ++state().lws_depth; }
    ~in_lws_callback() { --state().lws_depth; }
    in_lws_callback(const in_lws_callback &) = delete;
    in_lws_callback &operator=(const in_lws_callback &) = delete;
};

// ---- paths of the card (resolved under KD_ROOT) ----
inline constexpr const char *kWebRoot = "/usr/local/share/zwsui/";
inline constexpr const char *kLinkRoot = "/var/run/zwsui/";
inline constexpr const char *kDynamicJs = "/usr/local/share/zwsui/js/dynamic";
// Addresses that logged in lately, kept across a restart (the login guard's
// text).
inline constexpr const char *kKnownLoginsFile = "/var/local/solvera/web-logins";
inline constexpr const char *kSelfCert = "/var/local/solvera/security/https-certificate/https_certificate.pem";
inline constexpr const char *kStartFailureAlarm = "Websocket Start Failure";
inline constexpr size_t kPre = 16; // LWS_PRE of the libwebsockets in use (checked in server.cpp)

// ---- clients (client.cpp) ----
// The client bound under a handle, or null when that binding has ended
// (closed, removed, or released by a stop).
ws_client *find_client(uint64_t conn_id);
ws_client *find_client(lws *wsi);
void *client_handle(const ws_client &c);
ws_client *client_from_handle(void *handle);
// A new record bound to the connection (or a test record without one).
ws_client &bind_new_client(lws *wsi);
// Drops a client's queue and pending output and ends its binding.
void unbind_client(ws_client &c);
// Queues a request at the back of a client's queue, keeping count of the
// reads it asked for.
void queue_request(ws_client &c, const param_request &r);
// Takes the request at the head of a (non-empty) queue.
param_request pop_request(ws_client &c);
// Drops every queued request of the tree's node p.
void drop_requests_of(ws_client &c, param_context *p);
void remove_client(ws_client &c);
// A connection ended: its record is kept for a later resumption (a
// logged-in session, within the bound of kept sessions) or removed.
void detach_client(ws_client &c);
void release_clients();
int ws_get_client_count();
// Tells every client the client count (at most once per count_interval;
// the last change is always told).
void ws_update_client_count();
// Appends text to the output buffer and asks for a writable callback;
// answers the bytes appended, or -1 when memory is short.
int websocket_write_back(ws_client &c, std::string_view text);
void clear_requests(ws_client &c);
// Queues a read for one client (at its paramDepth), or, without a client,
// a push at depth ALL to every connected client. `asked`: the client asked
// for it (counted against kMaxRequests).
void ws_store_param(ws_client *c, param_context *p, bool owned = false, bool asked = false);
// Answers a client's refused set of p: the parameter as it now stands,
// with the reason, to that client alone. One such answer waits per
// parameter (the latest reason), so a client that keeps sending refused
// values without reading queues no more than the tree holds.
void ws_refuse(ws_client &c, param_context *p, std::string reason);
// Hook of the session support: whether a client may set this parameter.
bool ws_client_may_set(const ws_client &c, param_context *p);
// Hook of the session support: whether a closed connection's record is
// kept for a later resumption (a logged-in session).
bool ws_client_keep_detached(const ws_client &c);
// Whether a client is logged in as a user above Guest.
bool ws_logged_in(const ws_client &c);
// Whether a client is logged in as a user above Guest whose password is no
// public one: only such a client counts as logged in at the limits clients
// share (the door, the pools of unfinished messages, the brake).
bool ws_proven(const ws_client &c);
// Gives the record a session id (kept in the index by id).
void set_cookie(ws_client &c, const std::string &id);
// Whether a session id names a client logged in as a user above Guest
// whose password is no public one, and whose session has not expired.
bool ws_session_proven(const std::string &id);
// The record a session id names: one kept without a connection first
// (it is resumed), else any; null when none.
ws_client *find_session(const std::string &id);
// Counts the client's incoming buffers (rx, held) in their pool again.
void count_rx(ws_client &c);
// Closes a client's connection from the loop's next pass and gives back
// at once what it held; it reads nothing more meanwhile.
void evict_client(ws_client &c);

// ---- parameter JSON (param_json.cpp) ----
int ws_on_get_param_json(ws_client &c, param_context *p);

// ---- users and sessions (users.cpp) ----
void ws_init_users(param_context *root);
bool ws_is_auth_param(param_context *p);
// The list of recent logins: read back at start; written when it changed
// (also a few seconds after a login), and tried again a few seconds later
// when it could not be (unless `retry_later` is false: the plug-in stops).
void ws_load_known_logins();
void ws_save_known_logins(bool retry_later = true);
// Keeps a descriptor in reserve (ws_state::spare_fd) for writing that list
// while every other is taken.
void ws_keep_spare_descriptor();
// The clock of session ages; tests replace it.
extern timeval (*session_now)();
// The clock of failed logins (seconds, monotonic); tests replace it.
extern double (*login_now)();
// Ends a logged-in session: the record keeps its connection but loses its
// user and gets a new session id.
void ws_logout(ws_client &c);
// Whether a request's Origin, when it has one, names this server as its
// Host header does (a page of another site may not drive the card with the
// browser's cookie).
bool ws_origin_allowed(lws *wsi);
bool ws_session_expired(const ws_client &c);
// Removes every record without a connection whose session has expired.
void remove_expired_clients();
// The cookie step of a websocket handshake: finds or makes the client
// record and binds it; answers -1 to fail the handshake.
int ws_handshake_session(lws *wsi, void *headers_args);
// Binds an existing record to a new connection (a resumed session).
void bind_client(ws_client &c, lws *wsi);

// The request's whole Cookie header ("" when it has none).
std::string cookie_header(lws *wsi);
// The user above Guest, whose session has not expired, that the HTTP
// request's session cookie names; null when none.
const ws_user *ws_session_uploader(lws *wsi);
// Whether a login text ("user_digest") names an account whose password is
// public.
bool ws_login_names_public_account(std::string_view text);

// ---- what a login whose password is public may not change (guarded.cpp) ----
// The reasons such a login is given, one per kind of thing guarded.
inline constexpr const char *kPublicChangesNoAccount =
    "an account whose password is public changes no account, not even its own password";
inline constexpr const char *kPublicChangesNoServer =
    "an account whose password is public changes neither the web server's port nor its service";
inline constexpr const char *kPublicChangesNoCertificate =
    "an account whose password is public changes no certificate or key";
inline constexpr const char *kPublicChangesNoFips = "an account whose password is public does not switch FIPS mode";
inline constexpr const char *kPublicChangesNoClock =
    "an account whose password is public sets neither the card's clock nor its time zone";
inline constexpr const char *kPublicChangesNoFirmware =
    "an account whose password is public changes no firmware and deletes no file";
inline constexpr const char *kPublicChangesNoProfile =
    "an account whose password is public changes no settings profile";
inline constexpr const char *kPublicChangesNoNetwork =
    "an account whose password is public changes none of the card's network addresses, masks, DHCP or routes";
inline constexpr const char *kPublicChangesNoService =
    "an account whose password is public starts, stops or switches none of the card's services";
inline constexpr const char *kPublicChangesNoIdentity =
    "an account whose password is public changes neither the card's host name nor its chassis number";
inline constexpr const char *kPublicRestartsNothing = "an account whose password is public reboots or restarts nothing";
inline constexpr const char *kPublicChangesNoPanel =
    "an account whose password is public changes no menu of the card's front panel";
inline constexpr const char *kPublicChangesNoStream =
    "an account whose password is public changes none of the card's streams, their keys or destinations";
inline constexpr const char *kPublicReplacesNoFile = "an account whose password is public replaces no file";
inline constexpr const char *kPublicKeepsNoFileInMemory =
    "an account whose password is public keeps no file in the card's memory";
// Why a login whose password is public may not set the parameter of this
// route (the tree's own spelling); null when it may.
const char *public_login_refusal(std::string_view route);
// Why the client may not set the parameter: its login's password is public
// and the parameter guards the card; null when it may.
const char *ws_guarded_refusal(const ws_client &c, param_context *p);

// ---- the door of every HTTP request (request_check.cpp) ----
// The library's limit of each header field it knows, so that an over-long
// one is cut (and answered here) rather than the connection dropped.
const lws_token_limits *http_token_limits();
// The status that refuses the request (400 for a body framed two ways or
// a length given twice or unreadable, 414 for an over-long URL, 431 for
// over-long header fields); 0 when it may go on.
unsigned http_request_fault(lws *wsi);

// ---- the door: accepting connections (door.cpp) ----
// Room for a request's header fields in the library.
inline constexpr unsigned kHeaderSpace = 65536;
// Listens on the port (on the given address, or on all); false, with errno
// set, when it cannot.
bool door_open(const char *iface, int port);
// Whether door_open() could listen on the port now (false, with errno set,
// when it could not), changing nothing.
bool door_can_open(const char *iface, int port);
// Stops listening and closes the connections not yet handed to the library.
void door_close();
// Forgets every connection (the library's are gone with its context).
void door_reset();
// A connection the library held is gone.
void door_connection_gone(lws *wsi);
// A connection the library held as an HTTP connection is a websocket now:
// it no longer counts among the requests the library holds.
void door_websocket(lws *wsi);
// The client on a connection the library holds changed how it stands at
// the door (bound or unbound, logged in or out, being closed): whether the
// connection, and the requests that name its session, may be closed to
// make room is read again. Called at every such change.
void door_recheck(lws *wsi);
// A session id was given to a client or taken from it: the requests that
// name it stand as it now does.
void door_session_changed(const std::string &session);
// Descriptors held by the connections of an address key ("" : in all):
// each connection's socket, and its upload's file while one is open.
size_t door_connections(const std::string &key);
// Sizes the door's indexes anew to what they hold (after a flood).
void door_compact();
// Shares that may be closed to make room (a connection's socket, and its
// upload's file): every one but a logged-in operator's websocket, a request
// that names an operator's session, and those being closed.
size_t door_closable();
// The connection opens a file for the upload it receives: the file counts
// at the door with its socket, in all and for its address, and a full door
// makes room for it as for a newcomer (never by closing this connection).
// False when there is none: the file is not to be opened.
bool door_hold_file(lws *wsi);
// The connection's upload file is closed.
void door_drop_file(lws *wsi);
// The callback of the HTTP protocol: the door notes each request head (the
// session it names) and the request's body (its time limit), then hands
// the request on to ws_http_cb.
int door_http_cb(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t len) noexcept;

// ---- uploads and download links (uploads.cpp) ----
// The largest file one upload may carry: ordinary files (firmware packages
// among them, into the media directory) and files staged in /tmp for
// checking (certificates, settings profiles); and what all uploads being
// received into the card's memory (/tmp: staged files, and ordinary ones
// when the card has no media directory) hold together, counted by the
// lengths their requests declare. Tests lower them.
struct upload_limits {
    size_t file;
    size_t staged;
    size_t memory;
};
extern upload_limits g_upload_limits;
size_t http_session_data_size();

// ---- the media disk (media_disk.cpp) ----
// Its answer when an upload finds no room (RFC 4918: Insufficient Storage).
inline constexpr unsigned kInsufficientStorage = 507;
// What a login whose password is public may keep on the media disk: at
// most 1/part of it, never taking the last 1/part of its room, in at most
// `files` files. Tests change them.
struct public_share {
    unsigned part;
    size_t files;
};
extern public_share g_public_share;
// The folder (under KD_ROOT, made when missing) where the ordinary uploads
// of a login whose password is public land; "" when it cannot be had.
std::string public_upload_dir();
// Counts an ordinary upload of `declared` bytes against the media disk's
// room (and a public login's share) until release_media: 0 when it fits,
// else the status that refuses it, with `why` the reason.
unsigned reserve_media(bool public_login, size_t declared, std::string &why);
void release_media(bool public_login, size_t declared);
// Whether one more file of a login whose password is public fits its
// share: every file of its folder counts, those of the uploads on their
// way too, whichever request brings them. The reason when it does not.
bool public_file_fits();
std::string public_files_refusal();
int ws_http_cb(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t len) noexcept;
void ws_on_verify_answer(cuvent_wrapper *w);
void ws_on_publish_dir_request(cuvent_wrapper *w);

// ---- dialogue and output (server.cpp) ----
// Logins waiting for the card-wide brake, besides those of addresses that
// logged in lately (which go first); past it a login is refused at once.
inline constexpr size_t kMaxLoginsWaiting = 4;
// Notes that a password was just checked (the card-wide brake's pace).
void login_heard();
// Answers false when the client asked too much (kMaxRequests) and is to be
// closed; the requests before that point are carried out. A login that the
// card-wide brake makes wait stops the message there (the rest goes on when
// the wait is over); `waited`: the message begins with such a login, whose
// wait is over.
bool handle_message(ws_client &c, std::string_view message, bool waited = false);
// Renders queued requests into the client's output buffer until the queue
// is empty, a reply goes on over later loop passes, or enough text waits to
// be written. Answers -1 when the connection is to be closed.
int render_queue(ws_client &c);
bool ws_set_param(param_context *p, const std::string &value);
int ws_start();
void ws_stop();
void ws_restart();
// Restarts from the loop's next pass (never inside a library callback).
void ws_restart_later();
void request_writable(ws_client &c);
// Narrows the listening address (tests listen on loopback only); null: all.
void set_listen_interface(const char *iface);

// ---- plug-in (ws_cfg.cpp) ----
void ws_init(plugin_load_info *pli);
void ws_fini();

} // namespace ws
