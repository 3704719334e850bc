// The libwebsockets glue: the server's life on the framework's libev loop,
// the two protocols, the mounts, the text dialogue and the output step.
#include "dialogue.h"
#include "holders.h"
#include "ws.h"

#include <kerrow/alarm.h>
#include <kerrow/cuvent.h>
#include <kerrow/frame.h>
#include <kerrow/log.h>
#include <kerrow/path.h>
#include <kerrow/ref.h>
#include <kerrow/store.h>

#include <libwebsockets.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace ws {

static_assert(LWS_PRE == kPre, "output headroom must match the library's");

namespace {

// The library fills this much of a message before it hands it over: kept
// small, so that what a client sends is seen (and counted against its
// limits) at once rather than held unseen in the library.
constexpr size_t kRxBuffer = 4096;
constexpr size_t kServeBudget = 256u << 10; // text rendered per writable callback before writing
constexpr size_t kLargeWrite = 1048576;     // the most one send() takes

void emit_sent(const char *route)
{
    char name[50];
    std::snprintf(name, sizeof name, "ws_sent_%s", route ? route : "");
    kd_cuvent_emit(state().pli, name, nullptr);
}

// The output step of one writable callback. Answers -1 to close.
int serve(ws_client &c)
{
    if (ws_session_expired(c)) {
        c.user = nullptr;
        door_recheck(c.wsi);
        return -1;
    }
    if (!c.ready) {
        // The connection's first frame is the delimiter alone.
        unsigned char first[kPre + kDelimiter.size()];
        std::memcpy(first + kPre, kDelimiter.data(), kDelimiter.size());
        if (lws_write(c.wsi, first + kPre, kDelimiter.size(), LWS_WRITE_TEXT) < static_cast<int>(kDelimiter.size()))
            return -1;
        c.ready = 1;
        if (c.pending_size() || !c.requests.empty())
            request_writable(c);
        return 0;
    }
    if (c.ping_due) {
        // One write per callback: the ping alone, the rest at the next. It
        // carries a byte: the library reports no empty pong.
        c.ping_due = false;
        unsigned char ping[kPre + 1] = {};
        if (lws_write(c.wsi, ping + kPre, 1, LWS_WRITE_PING) < 0)
            return -1;
        if (c.pending_size() || !c.requests.empty())
            request_writable(c);
        return 0;
    }
    if (render_queue(c) < 0)
        return -1;
    const size_t len = c.pending_size();
    if (len) {
        if (len > kLargeWrite)
            WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] lws_write: client buffer [%zu] larger than rx buffer [%d]. Wrote [%d].",
                          me(), len, static_cast<int>(kLargeWrite), static_cast<int>(len));
        // One frame of whole pieces: no frame ends inside a character.
        const int n = lws_write(c.wsi, reinterpret_cast<unsigned char *>(c.pending.data()) + kPre, len, LWS_WRITE_TEXT);
        if (n < 0 || static_cast<size_t>(n) < len)
            return -1;
        c.pending.resize(kPre);
        if (c.pending.capacity() > 4 * kServeBudget) {
            c.pending.shrink_to_fit();
            c.pending_max = 2048;
        }
    }
    if (c.notify && !c.requests.empty())
        request_writable(c);
    return 0;
}

// The client that gives way when the pool `c` counts in is full: of whoever
// holds the most of it (by network, subnet, then address), the one whose
// message began first; on a tie another than `c`, whose message would
// hold `adding` more. Null when that is `c` itself.
ws_client *largest_holder(const ws_client &c, size_t adding)
{
    std::vector<holder_path> paths;
    std::vector<ws_client *> whose;
    std::vector<holding> held;
    for (ws_client &o : state().clients)
        if (&o == &c || (o.wsi && !o.evicted && o.rx_counted && o.rx_user == c.rx_user)) {
            paths.push_back(holder_of(o.peer));
            whose.push_back(&o);
        }
    for (size_t i = 0; i < whose.size(); ++i) {
        const ws_client &o = *whose[i];
        held.push_back({&paths[i], o.rx_counted + (&o == &c ? adding : 0), o.rx_since, &o == &c});
    }
    ws_client *out = whose[give_way(held)];
    return out == &c ? nullptr : out;
}

// Makes room in the client's receive buffer for `len` more bytes within its
// limits: false when the message, or what its pool holds, would pass them.
// The pool of clients not logged in makes room by closing whoever holds the
// most, so that a login always fits.
bool rx_room(ws_client &c, size_t len)
{
    ws_state &s = state();
    const incoming_limits &lim = s.rx_limits;
    const bool user = ws_proven(c);
    const size_t limit = user ? lim.user_message : lim.guest_message;
    // What waits behind a login counts too (held is empty otherwise).
    const size_t want = c.rx.size() + len;
    if (c.held.size() + want > limit) {
        WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Message larger than %zu bytes, closing the connection.", me(), limit);
        return false;
    }
    if (want <= c.rx.capacity())
        return true;
    // Grows by doubling, never past the client's limit, so that the pool
    // is charged what the buffer really takes.
    const size_t cap = std::min(std::max(want, 2 * c.rx.capacity()), limit);
    count_rx(c);
    const size_t total = user ? lim.user_total : lim.guest_total;
    const auto pool = [&] { return user ? s.rx_users : s.rx_guests; };
    while (pool() - c.rx_counted + cap + c.held.capacity() > total) {
        ws_client *other = largest_holder(c, cap + c.held.capacity() - c.rx_counted);
        WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Messages of %s hold %zu bytes: closing the connection of %s.", me(),
                      user ? "logged-in users" : "clients not logged in", pool(),
                      other            ? other->peer.c_str()
                      : c.peer.empty() ? "(unknown)"
                                       : c.peer.c_str());
        if (!other)
            return false;
        evict_client(*other);
    }
    c.rx.reserve(cap);
    count_rx(c);
    return true;
}

int receive(ws_client &c, lws *wsi, const void *in, size_t len)
{
    if (c.evicted)
        return -1;
    c.heard = kd_frame_now();
    if (c.rx.empty())
        c.rx_since = c.heard;
    if (!rx_room(c, len))
        return -1;
    c.rx.append(static_cast<const char *>(in), len);
    // A message may come in fragments, or in pieces of the receive
    // buffer: it is cut into requests only once it is whole.
    if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) > 0)
        return 0;
    std::string message;
    message.swap(c.rx);
    count_rx(c);
    if (c.login_waiting) {
        // Read before the connection was paused: it waits behind the login.
        c.held.append(kDelimiter).append(message);
        count_rx(c);
        return 0;
    }
    return handle_message(c, message) ? 0 : -1;
}

void removed_destroyed(lws *wsi)
{
    // The close was not reported: a session without a user goes, a
    // logged-in one is kept for a later resumption.
    if (ws_client *c = find_client(wsi))
        detach_client(*c);
}

int service_callback(lws *wsi, lws_callback_reasons reason, void *, void *in, size_t len)
{
    const ws_state &s = state();
    switch (reason) {
    case LWS_CALLBACK_ADD_HEADERS:
        // The handshake: the session cookie finds or makes the record.
        return find_client(wsi) ? 0 : ws_handshake_session(wsi, in);
    case LWS_CALLBACK_ESTABLISHED: {
        WS_LOG_BRAKED(KD_LOG_INFO, "[%s] Connection established", me());
        door_websocket(wsi);
        ws_client *c = find_client(wsi);
        if (!c)
            c = &bind_new_client(wsi);
        request_writable(*c); // the delimiter goes first
        return 0;
    }
    case LWS_CALLBACK_PROTOCOL_INIT: KD_LOG(KD_LOG_INFO, "[%s] Protocol Ready\n", me()); return 0;
    case LWS_CALLBACK_RECEIVE: {
        ws_client *c = find_client(wsi);
        return c ? receive(*c, wsi, in, len) : -1;
    }
    case LWS_CALLBACK_RECEIVE_PONG:
        if (ws_client *c = find_client(wsi))
            c->heard = kd_frame_now();
        return 0;
    case LWS_CALLBACK_SERVER_WRITEABLE: {
        ws_client *c = find_client(wsi);
        return c ? serve(*c) : -1;
    }
    case LWS_CALLBACK_CLOSED: {
        WS_LOG_BRAKED(KD_LOG_INFO, "[%s] Client close.", me());
        if (ws_client *c = find_client(wsi))
            detach_client(*c);
        return 0;
    }
    case LWS_CALLBACK_WSI_DESTROY:
        door_connection_gone(wsi);
        removed_destroyed(wsi);
        if (!s.stopping)
            remove_expired_clients();
        return 0;
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION: return ws_origin_allowed(wsi) ? 0 : -1;
    case LWS_CALLBACK_FILTER_NETWORK_CONNECTION:
    case LWS_CALLBACK_SERVER_NEW_CLIENT_INSTANTIATED:
    case LWS_CALLBACK_WSI_CREATE:
    case LWS_CALLBACK_GET_THREAD_ID:
    case LWS_CALLBACK_ADD_POLL_FD:
    case LWS_CALLBACK_DEL_POLL_FD:
    case LWS_CALLBACK_CHANGE_MODE_POLL_FD:
    case LWS_CALLBACK_LOCK_POLL:
    case LWS_CALLBACK_UNLOCK_POLL:
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
    case LWS_CALLBACK_PROTOCOL_DESTROY:
    case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
    case LWS_CALLBACK_HTTP_BIND_PROTOCOL:
    case LWS_CALLBACK_HTTP_DROP_PROTOCOL:
    case LWS_CALLBACK_WS_SERVER_BIND_PROTOCOL:
    case LWS_CALLBACK_WS_SERVER_DROP_PROTOCOL:
    case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE: return 0;
    default: WS_LOG_BRAKED(KD_LOG_DEBUG, "[%s] Unknown reason %d", me(), static_cast<int>(reason)); return 0;
    }
}

int ws_service_callback(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t len) noexcept
{
    in_lws_callback guard;
    try {
        return service_callback(wsi, reason, user, in, len);
    } catch (const std::exception &e) {
        WS_LOG_BRAKED(KD_LOG_ERR, "[%s] Websocket callback failed: %s", me(), e.what());
        return -1;
    }
}

// The HTTP protocol takes uploads; the session data's size is known at run
// time only, so the table is filled when the server starts.
lws_protocols kProtocols[] = {
    {"sv-http", door_http_cb, 0, 0, 0, nullptr, 0},
    {"sv-ws", ws_service_callback, sizeof(int), kRxBuffer, 0, nullptr, kLargeWrite},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

lws_protocol_vhost_options pdf_mime = {nullptr, nullptr, ".pdf", "application/pdf"};

lws_http_mount make_mount(const lws_http_mount *next, const char *point, const lws_protocol_vhost_options *mimes)
{
    lws_http_mount m{};
    m.mount_next = next;
    m.mountpoint = point;
    m.def = "index.html";
    m.extra_mimetypes = mimes;
    m.cache_max_age = 3600;
    m.cache_reusable = 1;
    m.cache_revalidate = 1;
    m.cache_intermediaries = 1;
    m.origin_protocol = LWSMPRO_FILE;
    m.mountpoint_len = static_cast<unsigned char>(std::strlen(point));
    return m;
}

// "/upload" reaches the HTTP protocol's callback (the "/" mount would take it).
lws_http_mount make_upload_mount()
{
    lws_http_mount m{};
    m.mountpoint = "/upload";
    m.origin = "sv-http";
    m.origin_protocol = LWSMPRO_CALLBACK;
    m.mountpoint_len = 7;
    return m;
}

lws_http_mount mount_upload = make_upload_mount();
lws_http_mount mount_pub = make_mount(&mount_upload, "/pub", nullptr);
lws_http_mount mount_root = make_mount(&mount_pub, "/", &pdf_mime);

const char *g_listen_iface = nullptr; // all addresses unless a test narrows it

void restart_tick(void *) noexcept
{
    state().restart_pending = false;
    ws_restart();
}

void arm_sweep();

// What a flood of connections left in the heap goes back to the system once
// most of them are gone: the allocator keeps the room of what was freed
// (their buffers, the library's header tables) for itself otherwise, and
// the card's memory would stay where the flood took it. At most every 5 s.
void give_back_memory(double now)
{
    ws_state &s = state();
    const size_t open = door_connections("");
    s.open_peak = std::max(s.open_peak, open);
    if (s.open_peak < 2 * open + 64 || now - s.heap_trimmed < 5)
        return;
    // The indexes of clients keep the room their most took: sized anew
    // to what they hold.
    s.slots.rehash(0);
    s.by_conn.rehash(0);
    s.by_wsi.rehash(0);
    s.by_cookie.rehash(0);
    door_compact();
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    s.open_peak = open;
    s.heap_trimmed = now;
}

// Clients not logged in may hold neither a message nor their connection
// for long without a word: a message not finished in time, and a websocket
// silent past its ping, are closed. A logged-in user's websocket is pinged
// after a long silence and closed when that goes unanswered too: its peer
// is gone (a browser answers at once).
void sweep_tick(void *) noexcept
{
    ws_state &s = state();
    s.sweep_armed = false;
    if (!s.context || s.stopping)
        return;
    const double now = kd_frame_now();
    const connection_limits &lim = s.door_limits;
    s.logins.sweep(login_now()); // what a flood left there goes once it no longer counts
    give_back_memory(now);
    for (ws_client &c : s.clients) {
        if (!c.wsi || c.evicted)
            continue;
        const bool user = ws_proven(c);
        const double idle = user ? lim.user_idle_seconds : lim.idle_seconds;
        const double ping = user ? lim.user_ping_seconds : lim.idle_seconds / 2;
        if (c.login_waiting) {
            c.heard = now; // reads nothing while its login waits (a few seconds at most)
            continue;
        }
        if (!user && !c.rx.empty() && now - c.rx_since >= s.rx_limits.guest_message_seconds) {
            WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Message of %s not finished within %g s: closing the connection.", me(),
                          c.peer.c_str(), s.rx_limits.guest_message_seconds);
            evict_client(c);
        } else if (now - c.heard >= idle) {
            WS_LOG_BRAKED(KD_LOG_INFO, "[%s] Client %s silent for %g s: closing the connection.", me(), c.peer.c_str(),
                          idle);
            evict_client(c);
        } else if (now - c.heard >= ping && c.pinged < c.heard) {
            c.pinged = now;
            c.ping_due = true;
            request_writable(c);
        }
    }
    arm_sweep();
}

void arm_sweep()
{
    ws_state &s = state();
    if (s.sweep_armed || !s.context)
        return;
    // A few looks within the shorter time, at most a second apart.
    const double period =
        std::clamp(std::min(s.rx_limits.guest_message_seconds, s.door_limits.idle_seconds / 2) / 4, 0.02, 1.0);
    if (kd_frame_timeout_register("ws_sweep", sweep_tick, nullptr, period, 0, s.pli) == 0)
        s.sweep_armed = true;
}

} // namespace

void set_listen_interface(const char *iface) { g_listen_iface = iface; }

void evict_client(ws_client &c)
{
    c.evicted = true;
    c.login_waiting = false;
    c.rx.clear();
    c.rx.shrink_to_fit();
    c.held.clear();
    c.held.shrink_to_fit();
    count_rx(c);
    if (c.wsi) {
        door_recheck(c.wsi);
        lws_rx_flow_control(c.wsi, 0);
        lws_set_timeout(c.wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
    }
}

int render_queue(ws_client &c)
{
    ws_state &s = state();
    const uint64_t id = c.conn_id;
    // A bound client is served only while its server runs.
    while ((s.context || !c.wsi) && !s.stopping && c.notify && !c.requests.empty() && c.pending_size() < kServeBudget) {
        const param_request req = pop_request(c);
        if (!req.param) {
            KD_LOG(KD_LOG_WARNING, "[%s] Attempting to send NULL parameter to web client.\n", me());
            continue;
        }
        // A push renders at its own depth; plain reads keep the depth of
        // the last search.
        const param_depth search_depth = c.paramDepth;
        c.paramDepth = req.depth;
        ws_client *saved = s.active_client;
        s.active_client = &c;
        c.render_refused = req.refused;
        const int r = ws_on_get_param_json(c, req.param);
        s.active_client = saved;
        c.paramDepth = search_depth;
        std::string route = kd_param_get_scope(req.param) ? kd_param_get_scope(req.param) : "";
        if (req.owned) {
            void *list = req.param;
            kd_ref_free_safe(&list);
        }
        if (r < 0)
            return -1;
        emit_sent(route.c_str());
        if (find_client(id) != &c)
            return -1; // a listener ended this binding
    }
    return 0;
}

namespace {

constexpr const char *kNoRights = "log in as Operator or Admin to change values";
constexpr const char *kNotAccepted = "not accepted (the card's log tells why)";
// The set path takes C texts: a NUL would end the value there, and what
// came before it would be taken for the whole.
constexpr const char *kHoldsNul = "the text holds a NUL byte";
// Nor may a route hold one: the tree would be asked for what comes before it.
constexpr const char *kRouteHoldsNul = "the route holds a NUL byte";

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Why a setter refused `text`, as far as the parameter's bounds tell; what
// the setter saw beyond them (an address in use, a state that forbids the
// change) it logs itself.
std::string refusal_reason(param_context *p, const std::string &text)
{
    if (holds_nul(text))
        return kHoldsNul;
    std::string why;
    switch (kd_param_get_type(p)) {
    case PARAMTYPE_NUMBER: {
        const param_number_ops *ops = kd_param_get_number_ops(p);
        const auto bound = [p](kd_param_get_number fn, int none) { return fn ? fn(p) : none; };
        why = number_refusal(text, bound(ops->min, 1), bound(ops->max, 0), bound(ops->step, 1));
        break;
    }
    case PARAMTYPE_CHOICE: {
        const param_choice_ops *ops = kd_param_get_choice_ops(p);
        const char **choices = ops->choices ? ops->choices(p) : nullptr;
        why = choice_refusal(text, choices);
        void *table = choices;
        if (table)
            kd_ref_free_safe(&table);
        break;
    }
    default: break;
    }
    return why.empty() ? kNotAccepted : why;
}

// A failed login, or the empty text, logs the client out; a failed login
// is also answered with its reason (a logout is no refusal: it has none).
void refuse_login(ws_client &c, param_context *auth, std::string why)
{
    const uint64_t id = c.conn_id;
    ++c.logins_refused;
    if (c.user)
        ws_logout(c);
    if (ws_client *cur = find_client(id); cur && !why.empty())
        ws_refuse(*cur, auth, std::move(why));
}

void handle_request(ws_client &c, const request &r)
{
    const uint64_t id = c.conn_id;
    if (r.is_set) {
        param_context *p = kd_param_get_by_route(r.route.c_str());
        if (!p || kd_param_get_type(p) == PARAMTYPE_NONE) {
            WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Set of unknown route '%s' ignored.", me(), r.route.c_str());
        } else if (ws_is_auth_param(p)) {
            ws_state &s = state();
            s.refusal.clear();
            const bool ok = ws_set_param(p, r.value);
            std::string why;
            why.swap(s.refusal);
            if (ws_client *cur = find_client(id); !ok && cur)
                refuse_login(*cur, p, std::move(why));
        } else if (!ws_client_may_set(c, p)) {
            WS_LOG_BRAKED(KD_LOG_INFO, "[%s] Set of '%s' refused: no rights.", me(), r.route.c_str());
            ws_refuse(c, p, kNoRights);
        } else if (const char *why = ws_guarded_refusal(c, p)) {
            WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Set of '%s' by %s refused: %s.", me(), r.route.c_str(), c.user->uname,
                          why);
            ws_refuse(c, p, why);
        } else if (!ws_set_param(p, r.value)) {
            WS_LOG_BRAKED(KD_LOG_INFO, "[%s] Set of '%s' failed.", me(), r.route.c_str());
            if (ws_client *cur = find_client(id))
                ws_refuse(*cur, p, refusal_reason(p, r.value));
        }
        return;
    }
    param_context *p = kd_param_get_by_route(r.route.c_str());
    bool owned = false;
    if (!p) {
        std::string query = r.route;
        param_depth depth = PARAM_DEPTH_NONE;
        p = kd_param_get_query_list(query.data(), &depth);
        c.paramDepth = depth;
        owned = p != nullptr;
    }
    const param_type type = kd_param_get_type(p);
    if (type == PARAMTYPE_NONE || type >= PARAMTYPE_LAST) {
        if (owned) {
            void *list = p;
            kd_ref_free_safe(&list);
        }
    } else {
        ws_store_param(&c, p, owned, true);
    }
}

// A request whose route holds a NUL is carried out for no route; the
// parameter its route begins with, if any, is answered with the reason.
void refuse_route(ws_client &c, const request &r)
{
    const std::string before = r.route.substr(0, r.route.find('\0'));
    WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Request for '%s' refused: %s.", me(), before.c_str(), kRouteHoldsNul);
    param_context *p = kd_param_get_by_route(before.c_str());
    if (p && kd_param_get_type(p) != PARAMTYPE_NONE)
        ws_refuse(c, p, kRouteHoldsNul);
}

constexpr const char *kLoginsBusy = "the card is checking other logins: try again in a few seconds";
constexpr const char *kLoginWaiting = "a login from this address is already waiting";

void arm_login_tick();

// The message after its first request.
std::string_view after_first_request(std::string_view message)
{
    size_t at = message.size();
    bool first = true;
    for_each_request(message, [&](const request &r) {
        if (first) {
            first = false;
            return true;
        }
        at = r.at;
        return false;
    });
    return message.substr(at);
}

// Goes on with a message that waited behind its login: the login heard
// (`hear`), or refused as the card's logins are busy.
void resume_after_login(ws_client &c, bool hear)
{
    const uint64_t id = c.conn_id;
    c.login_waiting = false;
    if (c.wsi)
        door_recheck(c.wsi); // it may give way at the door again
    if (hear)
        c.tried = {};
    std::string held;
    held.swap(c.held);
    count_rx(c);
    std::string_view rest = held;
    if (!hear) {
        refuse_login(c, state().auth_param, kLoginsBusy);
        rest = after_first_request(rest);
    }
    bool keep = false;
    try {
        ws_client *cur = find_client(id);
        keep = cur && handle_message(*cur, rest, hear);
    } catch (const std::exception &e) {
        WS_LOG_BRAKED(KD_LOG_ERR, "[%s] Websocket callback failed: %s", me(), e.what());
    }
    ws_client *cur = find_client(id);
    if (cur && cur->wsi) {
        if (!keep)
            lws_set_timeout(cur->wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
        else if (!cur->login_waiting)
            lws_rx_flow_control(cur->wsi, 1);
    }
}

// Hears the login at the head of the queue: the message of its client goes
// on from that login. A client that left meanwhile is skipped.
void login_tick(void *) noexcept
{
    ws_state &s = state();
    s.login_tick_armed = false;
    while (!s.login_queue.empty()) {
        ws_client *c = find_client(s.login_queue.front());
        s.login_queue.pop_front();
        if (!c || !c->login_waiting)
            continue;
        resume_after_login(*c, true);
        break;
    }
    arm_login_tick();
}

// A waiting login that gave its place to one that goes before it: refused
// from a timer (never inside another client's message).
void login_displaced(void *handle) noexcept
{
    if (ws_client *c = client_from_handle(handle); c && c->login_waiting)
        resume_after_login(*c, false);
}

void arm_login_tick()
{
    ws_state &s = state();
    if (s.login_tick_armed || s.login_queue.empty())
        return;
    const double interval = std::max(s.logins.card_wait(login_now()), 0.0);
    const double due = std::max(0.0, s.last_login_heard + interval - kd_frame_now());
    if (kd_frame_timeout_register("ws_login_tick", login_tick, nullptr, due, 0, s.pli) == 0)
        s.login_tick_armed = true;
}

enum class login_gate { hear, wait, busy, twice };

// The place of a waiting login: addresses that logged in lately (to an
// account whose password is no public one) and have not failed since go
// first, then those that have not failed in a network that has not, those
// of a crowded group of networks (many of its networks turned away or
// failing: a flood from as many networks as it likes) after the others,
// then logins to an account whose password is public (whoever likes may
// take it, from as many addresses as he likes: such a login never keeps an
// operator waiting), then those of a network that presses (turned away
// more often than a person tries again: a flood of guesses the brake never
// heard, and so never saw fail, from however many networks), then the
// others; within each, one trying again before one trying for the first
// time, and the one trying since longest: waiting, or turned away since
// its connection, or its address, was last heard. Only the first are never
// refused for want of a place: they are few (the list of known logins
// bounds them), and guessers soon fail. An address that never failed looks
// like any other at first; one that is turned away and tries again within
// seconds keeps its place in line, ahead of every address that came after
// it and of every first try (a fresh address of its network too), and
// loses it once its turn came. In a network that failed only the
// connection's own tries count: guessers there take addresses at random,
// many of them turned away before, and would inherit their places; an
// operator's page tries again on its own connection.
enum class login_rank { known, clean, crowded, public_account, pressing, failed };

struct login_place {
    login_rank rank;
    bool first_try; // neither its connection nor (but in a failed network) its address tries again
    double since;   // trying since (the brake's clock)
    auto operator<=>(const login_place &) const = default;
};

login_rank rank_of(const ws_client &c, double now)
{
    const login_guard &g = state().logins;
    if (g.has_failed(c.peer, now))
        return login_rank::failed;
    if (g.known(c.peer, now))
        return login_rank::known;
    if (g.network_failed(c.peer, now))
        return login_rank::failed;
    if (g.network_pressing(c.peer, now))
        return login_rank::pressing;
    if (c.login_public)
        return login_rank::public_account;
    return g.network_crowded(c.peer, now) ? login_rank::crowded : login_rank::clean;
}

// Since when the client of that rank has been trying to log in (the
// brake's clock).
double trying_since(const ws_client &c, double now, login_rank rank)
{
    double since = std::min(c.tried.since(now), c.login_waiting ? c.login_since : now);
    if (rank != login_rank::failed)
        since = std::min(since, state().logins.trying_since(c.peer, now));
    return since;
}

// A login of the client that began to try at `since` is turned away: the
// address and the connection keep that time for their next try.
void turn_away(ws_client &c, double now, double since)
{
    state().logins.turned_away(c.peer, now, since);
    c.tried.turned_away(now, since);
}

login_place place_of(const ws_client &c, double now)
{
    const login_rank rank = rank_of(c, now);
    if (rank == login_rank::known)
        return {rank, false, 0};
    const bool again =
        c.tried.again(now) || (rank != login_rank::failed && state().logins.trying_since(c.peer, now) < now);
    return {rank, !again, trying_since(c, now, rank)};
}

// Whether a login (not a logout) is heard now, waits in the queue, or is
// refused at once.
login_gate gate_login(ws_client &c)
{
    ws_state &s = state();
    const double now = login_now();
    const double interval = s.logins.card_wait(now);
    // A held address is refused at once, unheard, as it always is.
    if (interval <= 0 || s.logins.wait_left(c.peer, now) > 0)
        return login_gate::hear;
    std::erase_if(s.login_queue, [](uint64_t id) {
        const ws_client *w = find_client(id);
        return !w || !w->login_waiting; // left meanwhile
    });
    if (s.login_queue.empty() && kd_frame_now() - s.last_login_heard >= interval)
        return login_gate::hear;
    const std::string key = login_guard::key_of(c.peer);
    const login_place mine = place_of(c, now);
    size_t placed = 0;                // waiting that are refused for want of a place
    auto worst = s.login_queue.end(); // the last of those that go after this one
    login_place worst_place = mine;
    for (auto it = s.login_queue.begin(); it != s.login_queue.end(); ++it) {
        const ws_client &w = *find_client(*it);
        if (login_guard::key_of(w.peer) == key) {
            turn_away(c, now, trying_since(c, now, mine.rank));
            return login_gate::twice;
        }
        const login_place p = place_of(w, now);
        placed += p.rank != login_rank::known;
        if (p > mine && p >= worst_place) {
            worst = it;
            worst_place = p;
        }
    }
    if (mine.rank != login_rank::known && placed >= kMaxLoginsWaiting) {
        // Full: the newcomer takes the place of the last one that goes
        // after it (one that has failed while it has not, or one trying
        // since later): guessers never shut out one that has not failed.
        // The one displaced keeps its place in line for its next try.
        if (worst == s.login_queue.end()) {
            turn_away(c, now, trying_since(c, now, mine.rank));
            return login_gate::busy;
        }
        const uint64_t out = *worst;
        s.login_queue.erase(worst);
        turn_away(*find_client(out), now, worst_place.since);
        // A timer of the plug-in's own goes with the plug-in when it unloads.
        if (kd_frame_timeout_register("ws_login_displaced", login_displaced, client_handle(*find_client(out)), 0.0, 0,
                                      s.pli) != 0) {
            s.login_queue.push_back(out); // left to its turn
            return login_gate::busy;
        }
    }
    // Placed as it stands now: the login it displaced may have made its
    // network press.
    const login_place placed_at = place_of(c, now);
    const auto at = std::find_if(s.login_queue.begin(), s.login_queue.end(),
                                 [&](uint64_t id) { return place_of(*find_client(id), now) > placed_at; });
    s.login_queue.insert(at, c.conn_id);
    return login_gate::wait;
}

// A login that waits for the card-wide brake: the message stops at it and
// goes on from it when its turn comes; one refused at once is answered
// like a failed login. True when the message stops here.
bool login_waits(ws_client &c, const request &r, std::string_view rest)
{
    if (!r.is_set || r.value.empty())
        return false;
    param_context *p = kd_param_get_by_route(r.route.c_str());
    if (!ws_is_auth_param(p))
        return false;
    c.login_public = ws_login_names_public_account(r.value);
    switch (gate_login(c)) {
    case login_gate::hear: c.tried = {}; return false;
    case login_gate::wait: break;
    case login_gate::busy: refuse_login(c, p, kLoginsBusy); return false;
    case login_gate::twice: refuse_login(c, p, kLoginWaiting); return false;
    }
    const double now = login_now();
    c.login_since = trying_since(c, now, rank_of(c, now));
    c.login_waiting = true;
    c.held.assign(rest);
    count_rx(c);
    if (c.wsi) {
        lws_rx_flow_control(c.wsi, 0);
        door_recheck(c.wsi); // it keeps its place at the door while it waits
    }
    arm_login_tick();
    return true;
}

} // namespace

void login_heard() { state().last_login_heard = kd_frame_now(); }

bool handle_message(ws_client &c, std::string_view message, bool waited)
{
    ws_state &s = state();
    const uint64_t id = c.conn_id;
    size_t count = 0;
    bool too_many = false;
    // Cut as it goes: a message that asks too much is not parsed further.
    for_each_request(message, [&](const request &r) {
        ws_client *cur = find_client(id);
        if (!cur)
            return false;
        if (++count > kMaxRequests || (!r.is_set && cur->asked >= kMaxRequests)) {
            too_many = true;
            return false;
        }
        if (holds_nul(r.route)) {
            refuse_route(*cur, r);
            return true;
        }
        if (!(waited && count == 1)) {
            const uint64_t refused_before = cur->logins_refused;
            if (login_waits(*cur, r, message.substr(r.at)))
                return false;
            if (cur->logins_refused != refused_before)
                return true; // refused at once: on with the next request
        }
        ws_client *saved = s.active_client;
        s.active_client = cur;
        handle_request(*cur, r);
        s.active_client = saved;
        return true;
    });
    if (!too_many)
        return true;
    const ws_client *cur = find_client(id);
    WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Client %s asked more than %zu requests at once: closing the connection.", me(),
                  cur && !cur->peer.empty() ? cur->peer.c_str() : "(unknown)", kMaxRequests);
    return false;
}

bool ws_set_param(param_context *p, const std::string &value)
{
    if (!p)
        return false;
    // Refused whole, never cut: here the value's length is still known.
    if (holds_nul(value)) {
        WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Set of '%s' refused: %s.", me(), kd_param_get_scope(p), kHoldsNul);
        state().refusal = kHoldsNul;
        return false;
    }
    // An empty text reaches the setter like any other: a string may be
    // cleared, and a setter that refuses it says so.
    const char *text = value.c_str();
    switch (kd_param_get_type(p)) {
    case PARAMTYPE_NUMBER: return kd_param_get_number_ops(p)->set(p, text) == PARAM_SET_SUCCESS;
    case PARAMTYPE_CHOICE: return kd_param_get_choice_ops(p)->set(p, text) == PARAM_SET_SUCCESS;
    case PARAMTYPE_STRING: return kd_param_get_string_ops(p)->set(p, text) == PARAM_SET_SUCCESS;
    case PARAMTYPE_SET: return kd_param_get_set_ops(p)->set(p, text) == PARAM_SET_SUCCESS;
    default: return false;
    }
}

namespace {

// Serves on the port: true, or false with the reason it cannot.
bool serve_on(int port, std::string &why)
{
    ws_state &s = state();
    kProtocols[0].per_session_data_size = http_session_data_size();
    static void *loops[1];
    loops[0] = kd_frame_get_loop();
    s.origin_root = kd::rooted(kWebRoot);
    s.origin_pub = kd::rooted(kLinkRoot);
    mount_root.origin = s.origin_root.c_str();
    mount_pub.origin = s.origin_pub.c_str();

    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    // The door listens and hands connections over (door.cpp).
    info.port = CONTEXT_PORT_NO_LISTEN_SERVER;
    info.protocols = kProtocols;
    info.mounts = &mount_root;
    // A text frame must hold UTF-8 (RFC 6455): the library closes the
    // connection with 1007 when one does not.
    info.options = LWS_SERVER_OPTION_LIBEV | LWS_SERVER_OPTION_VALIDATE_UTF8;
    info.foreign_loops = loops;
    info.gid = -1;
    info.uid = -1;
    // Room for a request's header fields: each field the library knows is
    // cut at its limit and answered by the request door; this space bounds
    // the fields it does not know, past which it drops the connection.
    info.max_http_header_data2 = kHeaderSpace;
    info.token_limits = http_token_limits();
    // No idle timer of the library's: it keeps one per connection in one
    // sorted list, and moves it to the list's end at every frame received,
    // a walk over every connection's timer (with 17,500 websockets sending
    // a frame every 2 s, all the loop's time). The sweep pings and closes
    // silent connections instead (arm_sweep).
    static const lws_retry_bo_t no_idle_timer{};
    info.retry_and_idle_policy = &no_idle_timer;
    if (port == 443) {
        char *stored = nullptr;
        if (kd_store_load_string(nullptr, "frame/certificatefilepath", &stored) == 0 && stored &&
            std::strcmp(stored, "NONE") != 0)
            s.cert_path = kd::rooted(stored);
        else
            s.cert_path = kd::rooted(kSelfCert);
        std::free(stored);
        info.ssl_cert_filepath = s.cert_path.c_str();
        info.ssl_private_key_filepath = s.cert_path.c_str();
        info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    }
    // The context first, then its one server, then the door: a server that
    // cannot listen (port taken) is then undone by destroying the context,
    // which releases everything the library set up.
    info.options |= LWS_SERVER_OPTION_EXPLICIT_VHOSTS;
    s.tls = port == 443;
    s.context = lws_create_context(&info);
    s.vhost = s.context ? lws_create_vhost(s.context, &info) : nullptr;
    why.clear();
    if (!s.context || !s.vhost)
        why = s.tls ? "the web server's library could not start it with the card's certificate"
                    : "the web server's library could not start it";
    else if (!door_open(g_listen_iface, port))
        why = std::strerror(errno);
    if (s.context && !why.empty()) {
        s.stopping = true;
        lws_context_destroy(s.context);
        s.context = nullptr;
        s.vhost = nullptr;
        door_reset();
        s.stopping = false;
    }
    if (!s.context)
        return false;
    s.port_serving = port;
    release_clients(); // a fresh, empty client list
    arm_sweep();
    KD_LOG(KD_LOG_NOTICE, "[%s] Server running on port %d.\n", me(), port);
    return true;
}

void port_retry_tick(void *) noexcept;

void arm_port_retry()
{
    ws_state &s = state();
    // A timer of the plug-in's own goes with the plug-in when it unloads.
    if (!s.port_retry_armed &&
        kd_frame_timeout_register("ws_port_retry", port_retry_tick, nullptr, s.port_retry_interval, 0, s.pli) == 0)
        s.port_retry_armed = true;
}

// The configured port could not be taken: said once for each port and
// reason.
void port_failed(int port, const std::string &why)
{
    ws_state &s = state();
    kd_alarm_detected(kStartFailureAlarm, ALARM_ACTIVE);
    if (std::string failure = std::to_string(port) + ": " + why; failure != s.port_failure) {
        s.port_failure = std::move(failure);
        if (s.port_serving)
            KD_LOG(
                KD_LOG_ERR,
                "[%s] Port %d cannot be taken (%s): serving on port %d meanwhile, trying port %d again every %g s.\n",
                me(), port, why.c_str(), s.port_serving, port, s.port_retry_interval);
        else
            KD_LOG(KD_LOG_ERR, "[%s] Port %d cannot be taken (%s): serving nothing, trying again every %g s.\n", me(),
                   port, why.c_str(), s.port_retry_interval);
    }
    arm_port_retry();
}

// Tries the configured port again. While the last port that worked
// serves, its clients stay until the configured one can be taken: only
// then does the server move (closing them, as any change of port does).
void port_retry_tick(void *) noexcept
{
    ws_state &s = state();
    s.port_retry_armed = false;
    if (s.context && s.port_serving == s.cfg.port)
        return;
    ++s.port_tries;
    if (s.context && !door_can_open(g_listen_iface, s.cfg.port)) {
        port_failed(s.cfg.port, std::strerror(errno));
        return;
    }
    ws_restart();
}

} // namespace

int ws_start()
{
    ws_state &s = state();
    if (s.context)
        return 0;
    char *service = nullptr;
    if (kd_store_load_string(nullptr, "frame/websocket_service", &service) == 0 && service) {
        if (!std::strcmp(service, "HTTP"))
            s.cfg.port = 80;
        else if (!std::strcmp(service, "HTTPS"))
            s.cfg.port = 443;
    }
    std::free(service);

    std::string why;
    if (serve_on(s.cfg.port, why)) {
        s.port_worked = s.cfg.port;
        s.port_failure.clear();
        s.port_tries = 0;
        kd_alarm_detected(kStartFailureAlarm, ALARM_INACTIVE);
        return 0;
    }
    // The card keeps its web front end on the last port that worked while
    // it waits for the configured one.
    std::string ignored;
    if (s.port_worked && s.port_worked != s.cfg.port)
        serve_on(s.port_worked, ignored);
    port_failed(s.cfg.port, why);
    return s.context ? 0 : -1;
}

void ws_stop()
{
    ws_state &s = state();
    if (!s.context)
        return;
    s.stopping = true;
    door_close();
    lws_context_destroy(s.context);
    s.context = nullptr;
    s.vhost = nullptr;
    door_reset();
    release_clients();
    s.uploads_in_memory = 0; // no upload outlives its server
    s.media_promised = s.public_promised = 0;
    s.stopping = false;
    s.port_serving = 0;
    ws_update_client_count();
}

void ws_restart()
{
    ws_state &s = state();
    if (s.lws_depth > 0) {
        ws_restart_later();
        return;
    }
    ws_stop();
    ws_start();
}

void ws_restart_later()
{
    ws_state &s = state();
    if (s.restart_pending)
        return;
    // A timer of the plug-in's own goes with the plug-in when it unloads.
    if (kd_frame_timeout_register("ws_restart", restart_tick, nullptr, 0.0, 0, s.pli) == 0)
        s.restart_pending = true;
}

} // namespace ws
