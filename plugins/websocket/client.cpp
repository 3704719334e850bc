// Client records: binding to connections, request queues and the output
// buffer.
//
// A walk that the framework spreads over several loop passes carries a
// handle of the client's binding, not the record: every callback looks the
// binding up again, so a client closed, removed or released by a stop in
// the meantime is never touched.
#include "session_text.h"
#include "ws.h"

#include <kerrow/frame.h>
#include <kerrow/log.h>
#include <kerrow/ref.h>

#include <libwebsockets.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <new>

namespace ws {

size_t ws_client::pending_size() const { return pending.size() > kPre ? pending.size() - kPre : 0; }

// Looked up at every callback and at every step of every reply: with
// thousands of clients a walk over the list would cost each of them as
// much as all together.
ws_client *find_client(uint64_t conn_id)
{
    const auto &index = state().by_conn;
    const auto it = conn_id ? index.find(conn_id) : index.end();
    return it == index.end() ? nullptr : it->second;
}

ws_client *find_client(lws *wsi)
{
    const auto &index = state().by_wsi;
    const auto it = wsi ? index.find(wsi) : index.end();
    return it == index.end() ? nullptr : it->second;
}

namespace {

// Takes the client's binding out of the indexes.
void unindex(ws_client &c)
{
    ws_state &s = state();
    if (c.conn_id)
        s.by_conn.erase(c.conn_id);
    if (c.wsi && s.by_wsi.erase(c.wsi)) {
        --s.connected;
        door_recheck(c.wsi);
    }
}

// Takes the record out of the sessions kept without a connection.
void unkeep(ws_client &c)
{
    if (c.kept < 0)
        return;
    state().kept[c.kept].erase(c.kept_at);
    c.kept = -1;
}

void uncookie(ws_client &c)
{
    auto &index = state().by_cookie;
    for (auto [it, end] = index.equal_range(c.cookie); it != end; ++it)
        if (it->second == &c) {
            index.erase(it);
            return;
        }
}

// Lists a record kept without a connection: past the bound, the oldest
// gives way, one of an account whose password is public first (whoever
// likes may log in to it, from anywhere, as often as he likes).
void keep_session(ws_client &c)
{
    ws_state &s = state();
    const bool proven = ws_proven(c);
    c.kept_at = s.kept[proven].emplace(static_cast<long>(c.login_time.tv_sec), &c);
    c.kept = proven;
    const size_t bound = std::max<size_t>(s.door_limits.kept_sessions, 1);
    while (s.kept[0].size() + s.kept[1].size() > bound) {
        kept_list &from = s.kept[0].empty() ? s.kept[1] : s.kept[0];
        remove_client(*from.begin()->second);
    }
}

} // namespace

void *client_handle(const ws_client &c) { return reinterpret_cast<void *>(static_cast<uintptr_t>(c.conn_id)); }

ws_client *client_from_handle(void *handle)
{
    return find_client(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)));
}

void bind_client(ws_client &c, lws *wsi)
{
    ws_state &s = state();
    unindex(c);
    unkeep(c);
    c.wsi = wsi;
    c.conn_id = s.next_conn_id++;
    s.by_conn[c.conn_id] = &c;
    if (wsi) {
        s.by_wsi[wsi] = &c;
        ++s.connected;
    }
    c.requests.clear();
    c.pending.assign(kPre, '\0');
    c.pending_max = 2048;
    c.ready = 0;
    c.notify = 1;
    c.rx.clear();
    c.login_waiting = false;
    c.held.clear();
    c.heard = kd_frame_now();
    c.pinged = -1;
    c.ping_due = c.evicted = false;
    c.login_time = session_now();
    c.peer.clear();
    if (wsi) {
        char addr[64] = {};
        if (lws_get_peer_simple(wsi, addr, sizeof addr)) {
            // An IPv4 client of a dual-stack socket is known by its IPv4 text.
            std::string_view text = addr;
            if (text.starts_with("::ffff:") && text.find('.') != std::string_view::npos)
                text.remove_prefix(7);
            c.peer = text;
        }
        door_recheck(wsi);
        ws_update_client_count();
    }
}

ws_client &bind_new_client(lws *wsi)
{
    ws_state &s = state();
    ws_client &c = s.clients.emplace_back();
    try {
        s.slots.emplace(&c, std::prev(s.clients.end()));
    } catch (...) {
        s.clients.pop_back();
        throw;
    }
    bind_client(c, wsi);
    return c;
}

void set_cookie(ws_client &c, const std::string &id)
{
    const std::string old = c.cookie;
    uncookie(c);
    std::snprintf(c.cookie, sizeof c.cookie, "%s", id.c_str());
    if (c.cookie[0])
        state().by_cookie.emplace(c.cookie, &c);
    // Requests that name either id stand as its sessions now do.
    door_session_changed(old);
    door_session_changed(c.cookie);
}

bool ws_session_proven(const std::string &id)
{
    if (id.empty())
        return false;
    for (auto [it, end] = state().by_cookie.equal_range(id); it != end; ++it)
        if (ws_proven(*it->second) && !ws_session_expired(*it->second))
            return true;
    return false;
}

ws_client *find_session(const std::string &id)
{
    ws_client *found = nullptr;
    for (auto [it, end] = state().by_cookie.equal_range(id); it != end; ++it)
        if (!found || (!it->second->wsi && found->wsi))
            found = it->second;
    return found;
}

void detach_client(ws_client &c)
{
    const bool keep = ws_client_keep_detached(c);
    unbind_client(c);
    if (keep)
        keep_session(c);
    else
        remove_client(c);
}

void queue_request(ws_client &c, const param_request &r)
{
    c.requests.push_back(r);
    c.asked += r.asked;
}

param_request pop_request(ws_client &c)
{
    const param_request r = c.requests.front();
    c.requests.pop_front();
    c.asked -= r.asked;
    return r;
}

void drop_requests_of(ws_client &c, param_context *p)
{
    std::erase_if(c.requests, [p](const param_request &r) { return !r.owned && r.param == p; });
    c.asked = static_cast<size_t>(
        std::count_if(c.requests.begin(), c.requests.end(), [](const param_request &r) { return r.asked; }));
}

void clear_requests(ws_client &c)
{
    // Taken out first: releasing a search list may raise events that look
    // at the queue.
    std::deque<param_request> old;
    old.swap(c.requests);
    c.asked = 0;
    for (auto &r : old)
        if (r.owned) {
            void *list = r.param;
            kd_ref_free_safe(&list);
        }
}

void unbind_client(ws_client &c)
{
    const bool had = c.wsi != nullptr;
    // A client that asked much leaves much freed memory behind: it goes
    // back to the system at once, not at some later trim.
    const bool large = c.requests.size() >= kMaxRequests / 4 || c.pending.capacity() + c.rx.capacity() >= (1u << 20);
    clear_requests(c);
    c.pending.assign(kPre, '\0');
    c.pending.shrink_to_fit();
    c.pending_max = 2048;
    c.rx.clear();
    c.rx.shrink_to_fit();
    c.login_waiting = false; // its wait finds no binding when it ends
    c.held.clear();
    c.held.shrink_to_fit();
    count_rx(c);
    unindex(c);
    c.wsi = nullptr;
    c.conn_id = 0; // a walk still running for this binding finds nothing
    c.notify = 1;
    c.render_root = nullptr;
    c.render_refused.clear();
    if (large)
        malloc_trim(0);
    if (had)
        ws_update_client_count();
}

void remove_client(ws_client &c)
{
    ws_state &s = state();
    if (s.active_client == &c)
        s.active_client = nullptr;
    clear_requests(c);
    c.rx.clear();
    c.rx.shrink_to_fit();
    c.held.clear();
    c.held.shrink_to_fit();
    count_rx(c);
    unindex(c);
    unkeep(c);
    uncookie(c);
    door_session_changed(c.cookie);
    if (const auto slot = s.slots.find(&c); slot != s.slots.end()) {
        const auto it = slot->second;
        s.slots.erase(slot);
        s.clients.erase(it);
    }
}

void remove_expired_clients()
{
    ws_state &s = state();
    const long now = static_cast<long>(session_now().tv_sec);
    // Each list is in the order the sessions were bound: the expired ones
    // lead it.
    for (auto &list : s.kept)
        while (!list.empty() && now - list.begin()->first > kSessionSeconds &&
               ws_session_expired(*list.begin()->second))
            remove_client(*list.begin()->second);
}

void release_clients()
{
    ws_state &s = state();
    for (auto &c : s.clients)
        clear_requests(c);
    s.clients.clear();
    s.slots.clear();
    for (auto &list : s.kept)
        list.clear();
    s.by_cookie.clear();
    s.by_conn.clear();
    s.by_wsi.clear();
    s.connected = 0;
    s.active_client = nullptr;
    s.rx_guests = s.rx_users = 0;
}

int ws_get_client_count() { return state().connected; }

namespace {

void tell_client_count()
{
    ws_state &s = state();
    s.count_untold = false;
    s.count_told_at = kd_frame_now();
    // A set without a setter changes nothing but announces the value, so
    // every client receives the new count.
    if (param_number_ops *ops = kd_param_get_number_ops(s.client_count_param))
        ops->set(s.client_count_param, nullptr);
}

void count_tick(void *) noexcept
{
    ws_state &s = state();
    s.count_tick_armed = false;
    if (s.count_untold && !s.stopping && s.client_count_param)
        tell_client_count();
}

} // namespace

// Every client hears the count: told at each connect and close, a burst of
// them would cost every client a reply each. It is told at once when it
// was last told an interval ago, else by a timer at the interval's end,
// with the value of that time. The interval grows with the clients, so
// that telling them costs count_replies replies a second at the most (a
// door full of 17,000 websockets took most of the card's time with it).
void ws_update_client_count()
{
    ws_state &s = state();
    if (s.stopping || !s.client_count_param)
        return;
    const double now = kd_frame_now();
    const double interval = std::max(s.count_interval, s.connected / s.count_replies);
    if (now - s.count_told_at >= interval) {
        if (s.count_tick_armed && kd_frame_stop_watcher("ws_client_count", s.pli) == 0)
            s.count_tick_armed = false;
        tell_client_count();
        return;
    }
    s.count_untold = true;
    if (!s.count_tick_armed && kd_frame_timeout_register("ws_client_count", count_tick, nullptr,
                                                         s.count_told_at + interval - now, 0, s.pli) == 0)
        s.count_tick_armed = true;
}

void request_writable(ws_client &c)
{
    const ws_state &s = state();
    if (c.wsi && s.context && !s.stopping)
        lws_callback_on_writable(c.wsi);
}

int websocket_write_back(ws_client &c, std::string_view text)
{
    try {
        if (c.pending.size() < kPre)
            c.pending.assign(kPre, '\0');
        const size_t need = c.pending_size() + text.size() + 1;
        if (need >= c.pending_max) {
            while (need >= c.pending_max)
                c.pending_max *= 2;
            c.pending.reserve(c.pending_max + kPre);
        }
        c.pending.append(text);
    } catch (const std::bad_alloc &) {
        WS_LOG_BRAKED(KD_LOG_ERR, "[%s] Out of memory for client output.", me());
        return -1;
    }
    // Frames are written only from the writable callback (the library's
    // rule); the text waits in the buffer until then.
    request_writable(c);
    return static_cast<int>(text.size());
}

void ws_store_param(ws_client *c, param_context *p, bool owned, bool asked)
{
    ws_state &s = state();
    if (!p)
        return;
    try {
        if (c) {
            queue_request(*c, {p, c->paramDepth, owned, asked});
            request_writable(*c);
            return;
        }
        if (s.stopping || !s.context)
            return;
        // An event may carry a search result's copy of a node: queue the
        // node of the tree, which outlives the copy.
        const char *route = kd_param_get_scope(p);
        param_context *node = route && *route ? kd_param_get_by_route(route) : nullptr;
        if (!node)
            return;
        for (auto &client : s.clients) {
            if (!client.wsi)
                continue;
            // A change still waiting to be sent is rendered with the value
            // of its sending time: a second one adds nothing. This also keeps
            // the queue of a client that reads slowly to the size of the tree.
            const bool queued = std::any_of(client.requests.begin(), client.requests.end(), [node](const auto &r) {
                return r.param == node && r.depth == PARAM_DEPTH_ALL && !r.owned;
            });
            if (queued)
                continue;
            queue_request(client, {node, PARAM_DEPTH_ALL, false, false});
            request_writable(client);
        }
    } catch (const std::bad_alloc &) {
        WS_LOG_BRAKED(KD_LOG_ERR, "[%s] Out of memory queueing a parameter.", me());
        if (owned) {
            void *list = p;
            kd_ref_free_safe(&list);
        }
    }
}

void ws_refuse(ws_client &c, param_context *p, std::string reason)
{
    try {
        for (auto &r : c.requests)
            if (r.param == p && !r.refused.empty()) {
                r.refused = std::move(reason);
                return;
            }
        queue_request(c, {p, PARAM_DEPTH_NONE, false, false, std::move(reason)});
        request_writable(c);
    } catch (const std::bad_alloc &) {
        KD_LOG(KD_LOG_ERR, "[%s] Out of memory queueing a parameter.\n", me());
    }
}

// A set other than "Auth" needs a user above Guest.
bool ws_client_may_set(const ws_client &c, param_context *p)
{
    return ws_is_auth_param(p) || (c.user && c.user->access > ACCESS_GUEST);
}

bool ws_logged_in(const ws_client &c) { return c.user && c.user->access > ACCESS_GUEST; }

bool ws_proven(const ws_client &c) { return ws_logged_in(c) && !c.user->password_public; }

// Only a logged-in session is worth resuming by its cookie.
bool ws_client_keep_detached(const ws_client &c) { return ws_logged_in(c); }

namespace {

size_t heap_bytes(const std::string &s)
{
    static const size_t inline_capacity = std::string().capacity();
    return s.capacity() > inline_capacity ? s.capacity() : 0;
}

} // namespace

void count_rx(ws_client &c)
{
    ws_state &s = state();
    (c.rx_user ? s.rx_users : s.rx_guests) -= c.rx_counted;
    c.rx_user = ws_proven(c);
    c.rx_counted = heap_bytes(c.rx) + heap_bytes(c.held);
    (c.rx_user ? s.rx_users : s.rx_guests) += c.rx_counted;
}

} // namespace ws
