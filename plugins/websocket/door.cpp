// The server's door: connections are accepted here, not by the library,
// counted per client address and in all, and (over plain HTTP) read up to
// the end of their first request head before the library gets them.
//
// Counting at the door keeps a flood of connections from one address from
// taking the descriptors and the library's attention from everyone else:
// past its share an address's new connections are closed at once, and the
// total stays below the process's descriptor limit. Reading the head here
// lets the card answer a head that the library would drop without a
// status: the library keeps a request's header lines and URL arguments in
// a table of fixed size (kLibraryPieces), and every field with its name in
// a space of fixed size (kHeaderSpace), and closes the connection of a
// request that needs more of either.
//
// With every place taken, a newcomer is let in by closing a connection
// that gives nothing to an operator: any connection but a logged-in
// operator's websocket and a request that names an operator's session, in
// whatever state (head, body, idle between requests, websocket). Which one
// goes (make_room) weighs who holds the most and how new a connection is:
// for a grace time after it was let in, a connection keeps its place
// against those past theirs, and one whose head came whole against those
// whose head did not, so that a flood of new connections that send nothing
// closes its own before an operator's login is answered.
#include "holders.h"
#include "session_text.h"
#include "ws.h"

#include <kerrow/frame.h>
#include <kerrow/log.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <ev.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace ws {
namespace {

// What the library's table holds of one request: its header lines of
// fields it knows, the URL's path and its arguments (cut at '&' and ';'),
// the request line's method and version, less the slots it keeps for
// itself. Measured: 90 Cookie lines (with Host and Connection) pass, 91 are
// dropped.
constexpr int kLibraryPieces = WSI_TOKEN_COUNT - 2;
// What the library's header space takes: each value of a field it knows
// and each piece of the URL with a terminator; a field of another name
// with its name, lengths and a link; some bytes of its own. Measured over
// short fields of other names: 9 bytes besides name and value, and past
// 65,536 bytes in all the connection is dropped. A field it knows that
// comes again is joined to the first, 2 bytes more, its blanks kept (the
// first loses its leading spaces, not its tabs); while it reads the name
// of a field it knows, it needs room for that name less a byte; an
// argument list that ends empty takes a byte more. Of its own it takes 28
// bytes: 12 more are counted for whatever no measurement showed.
constexpr size_t kOtherFieldCost = 9;
constexpr size_t kRepeatCost = 2;
constexpr size_t kSpaceOfItsOwn = 28 + 12;
// The most a head may hold (as the library's header space).
constexpr size_t kMaxHead = kHeaderSpace;
// Descriptors kept for the rest of the card: files, other plug-ins' sockets.
constexpr size_t kReserveMin = 64;
// Looks at a head that has not ended yet, before its client is taken for
// a slow one (a browser sends a head in a few packets).
constexpr int kMaxLooks = 48;
// HTTP connections the library holds that give nothing to an operator, at
// the most (see request_room).
constexpr size_t kMaxHttpConnections = 256;
// Accepts per wake of the listening socket, so that the loop stays
// responsive under a flood.
constexpr int kAcceptBurst = 256;

// A connection whose first request head is being read.
struct head {
    int fd = -1;
    size_t seen = 0; // bytes of the head looked at so far (left in the socket)
    int looks = 0;
};

// Where a connection that may be closed to make room is listed: past its
// grace, or within it by how far it has come (a head not whole yet, or
// more). Of the first group that holds any, one goes.
enum group { kPastGrace, kHeadOpen, kHeadWhole, kGroups };

// Every connection let in, from its accept to its close. It counts at the
// door for every descriptor it holds: its socket, and the open file of an
// upload it is receiving. Each counts as a share of its holder under its
// own id: the socket under the connection's id (even), the file under the
// next (odd), so that both are as old as the connection.
struct standing {
    std::string key;  // counted under this address key
    holder_path path; // held by
    double since = 0; // let in at (the loop's clock)
    bool head_whole = false;
    // The session its last request head named ("" when none): a request of
    // an operator's session is his, as his websocket is.
    std::string session;
    lws *wsi = nullptr;   // once the library holds it
    bool closing = false; // the door closes it: it gives no room any more
    int listed = -1;      // its group while it may be closed to make room
    // A request body being received: since when (the loop's clock; < 0
    // none), and how many bytes came.
    double body_since = -1;
    size_t body_bytes = 0;
    bool file = false; // an upload's file is open
    // The library holds it as an HTTP connection (a request, or idle
    // between two), not as a websocket.
    bool request = false;
};

// The id of the connection whose share `share` is.
constexpr uint64_t connection_of(uint64_t share) { return share & ~uint64_t{1}; }

struct door {
    int listen_fd = -1;
    ev_io listen_io{};
    // Heads are watched edge-triggered: their bytes stay in the socket
    // (the library reads them), so a level-triggered watch would fire
    // until the head is whole.
    int heads_fd = -1;
    ev_io heads_io{};
    ev_timer tick{};
    bool tick_on = false;
    // Descriptors the connections hold (see standing), in all and per
    // address key.
    size_t total = 0;
    std::unordered_map<std::string, size_t> per_address;
    // Connections are numbered in the order they were let in, by even ids.
    std::unordered_map<uint64_t, standing> conns;
    uint64_t next_id = 2;
    std::map<uint64_t, std::unique_ptr<head>> heads;
    std::unordered_map<lws *, uint64_t> adopted; // connections the library holds
    // Connections the library holds that named a session, by its id: they
    // stand as the session does.
    std::unordered_multimap<std::string, uint64_t> by_session;
    // The connections that may be closed to make room, by holder: each in
    // its group, and all of them together; those within their grace, in
    // the order they were let in.
    holder_index groups[kGroups];
    holder_index any;
    // Of those, the HTTP connections the library holds (see adopt).
    holder_index requests;
    std::set<uint64_t> young;
    std::set<uint64_t> bodies; // connections receiving a request body
    size_t fd_total = 0;
    // The HTTP connections the library may hold that give nothing to an
    // operator, from the descriptor limit (see request_room).
    size_t requests_total = 256;
    // The connection asking for room for its own file: never the one to
    // make it (it is inside its own callback).
    uint64_t asking = 0;
};

door g_door;

struct ev_loop *loop() { return kd_frame_get_loop(); }

// A connection's client address as text ("?" when it has none).
std::string address_text(const sockaddr_storage &ss)
{
    char text[INET6_ADDRSTRLEN] = {};
    const void *addr = ss.ss_family == AF_INET
                           ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in &>(ss).sin_addr)
                           : static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 &>(ss).sin6_addr);
    if ((ss.ss_family != AF_INET && ss.ss_family != AF_INET6) || !inet_ntop(ss.ss_family, addr, text, sizeof text))
        return "?";
    return text;
}

void count_out(const std::string &key)
{
    door &d = g_door;
    if (d.total)
        --d.total;
    const auto it = d.per_address.find(key);
    if (it != d.per_address.end() && --it->second == 0)
        d.per_address.erase(it);
}

// Whether a connection may be closed to make room: it gives nothing to an
// operator. A websocket stands as its client does (not logged in, or
// logged in with a public password, and not being closed already), and
// keeps its place while its login waits at the card's brake (a few at a
// time: the brake's places bound them); any other connection as the
// session its last request head named, so that an operator's upload, and
// his second tab before its handshake binds it, stay his.
bool closable(const standing &s)
{
    if (s.closing)
        return false;
    if (s.wsi)
        if (const ws_client *c = find_client(s.wsi))
            return !c->evicted && !c->login_waiting && !ws_proven(*c);
    return !ws_session_proven(s.session);
}

void unlist(uint64_t id, standing &s)
{
    door &d = g_door;
    if (s.listed < 0)
        return;
    for (const uint64_t share : {id, id + 1}) {
        d.groups[s.listed].remove(share);
        d.any.remove(share);
    }
    d.requests.remove(id);
    d.young.erase(id);
    s.listed = -1;
}

// Lists the connection's shares (its socket, its file if open) in group g.
void list_shares(uint64_t id, const standing &s, int g)
{
    door &d = g_door;
    d.groups[g].add(id, s.path);
    d.any.add(id, s.path);
    if (s.file) {
        d.groups[g].add(id + 1, s.path);
        d.any.add(id + 1, s.path);
    }
}

// Lists a connection in the group where it now stands, or in none when it
// may not be closed to make room.
void place(uint64_t id)
{
    door &d = g_door;
    const auto it = d.conns.find(id);
    if (it == d.conns.end())
        return;
    standing &s = it->second;
    int g = -1;
    if (closable(s))
        g = kd_frame_now() - s.since >= state().door_limits.grace_seconds ? kPastGrace
            : s.head_whole                                                ? kHeadWhole
                                                                          : kHeadOpen;
    if (g == s.listed) {
        if (g >= 0 && s.request)
            d.requests.add(id, s.path);
        else
            d.requests.remove(id);
        return;
    }
    unlist(id, s);
    if (g < 0)
        return;
    list_shares(id, s, g);
    if (s.request)
        d.requests.add(id, s.path);
    if (g != kPastGrace)
        d.young.insert(id);
    s.listed = g;
}

// Connections whose grace has run out since they were listed join those
// past it (the oldest lead the list of the young).
void age()
{
    door &d = g_door;
    const double grace = state().door_limits.grace_seconds;
    const double now = kd_frame_now();
    while (!d.young.empty()) {
        const uint64_t id = *d.young.begin();
        standing &s = d.conns.at(id);
        if (now - s.since < grace)
            return;
        for (const uint64_t share : {id, id + 1})
            d.groups[s.listed].remove(share);
        s.listed = kPastGrace;
        list_shares(id, s, kPastGrace);
        d.young.erase(d.young.begin());
    }
}

// The session a connection's request named.
void name_session(uint64_t id, standing &s, const std::string &session)
{
    door &d = g_door;
    if (s.session == session)
        return;
    for (auto [it, end] = d.by_session.equal_range(s.session); it != end; ++it)
        if (it->second == id) {
            d.by_session.erase(it);
            break;
        }
    s.session = session;
    if (!session.empty())
        d.by_session.emplace(session, id);
}

void end_body(uint64_t id, standing &s)
{
    s.body_since = -1;
    s.body_bytes = 0;
    g_door.bodies.erase(id);
}

// A connection is gone: the door forgets it.
void forget(uint64_t id)
{
    door &d = g_door;
    const auto it = d.conns.find(id);
    if (it == d.conns.end())
        return;
    standing &s = it->second;
    unlist(id, s);
    name_session(id, s, "");
    end_body(id, s);
    if (s.wsi)
        d.adopted.erase(s.wsi);
    count_out(s.key);
    if (s.file)
        count_out(s.key);
    d.conns.erase(it);
}

// Takes a connection out of the heads being read (null when it is not one);
// the door still counts it.
std::unique_ptr<head> take_head(uint64_t id)
{
    door &d = g_door;
    const auto it = d.heads.find(id);
    if (it == d.heads.end())
        return nullptr;
    std::unique_ptr<head> h = std::move(it->second);
    d.heads.erase(it);
    epoll_ctl(d.heads_fd, EPOLL_CTL_DEL, h->fd, nullptr);
    return h;
}

void drop_head(uint64_t id, bool close_fd)
{
    const std::unique_ptr<head> h = take_head(id);
    if (!h)
        return;
    if (close_fd)
        close(h->fd);
    forget(id);
}

// A refusal the library would not give: the status alone, then the close.
void answer_and_close(uint64_t id, unsigned status)
{
    const auto it = g_door.heads.find(id);
    if (it == g_door.heads.end())
        return;
    const char *reason = status == 400   ? "Bad Request"
                         : status == 414 ? "URI Too Long"
                                         : "Request Header Fields Too Large";
    char text[160];
    const int n = std::snprintf(text, sizeof text, "HTTP/1.1 %u %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                status, reason);
    // A best effort: the socket is fresh, its send buffer empty.
    const int fd = it->second->fd;
    [[maybe_unused]] const ssize_t sent = send(fd, text, static_cast<size_t>(n), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    // What the client sent is read and dropped: a close with bytes unread
    // resets the connection, and the client might lose the answer.
    char sink[4096];
    for (int i = 0; i < 64 && recv(fd, sink, sizeof sink, 0) > 0; ++i) {
    }
    WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Request of %s refused with status %u: %s.", me(),
                  g_door.conns.at(id).key.c_str(), status,
                  status == 400 ? "a line of its head ends without a carriage return"
                                : "more header lines, URL arguments or header bytes than the server takes");
    drop_head(id, true);
}

// Pieces of the library's table a head takes, split into those of the
// request line (the URL's path and arguments) and of the header lines of
// fields the library knows (fields of other names take no piece: the
// library keeps them elsewhere); and the bytes of its header space.
struct head_pieces {
    int url = 0;
    int fields = 0;
    size_t space = kSpaceOfItsOwn;
};

// The header fields the library knows, as it names them ("cookie:"): its
// place in their list, or -1.
int known_field(std::string_view name)
{
    static const std::vector<std::string> known = [] {
        std::vector<std::string> names;
        for (int t = 0; t < WSI_TOKEN_COUNT; ++t) {
            const char *n = reinterpret_cast<const char *>(lws_token_to_string(static_cast<lws_token_indexes>(t)));
            if (n && *n && n[std::strlen(n) - 1] == ':')
                names.emplace_back(n, std::strlen(n) - 1);
        }
        return names;
    }();
    const auto it = std::find_if(known.begin(), known.end(), [&](const std::string &k) {
        return k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               });
    });
    return it == known.end() ? -1 : static_cast<int>(it - known.begin());
}

head_pieces count_pieces(std::string_view head_text)
{
    head_pieces p;
    const size_t eol = head_text.find("\r\n");
    const std::string_view line = head_text.substr(0, eol);
    // The request line: method, target, version; the target's path is one
    // piece, each argument one more.
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.rfind(' ');
    const std::string_view target = sp1 < sp2 ? line.substr(sp1 + 1, sp2 - sp1 - 1) : line;
    p.url = 1;
    // The library cuts the arguments at ';' as well as '&'.
    if (const size_t q = target.find('?'); q != std::string_view::npos)
        p.url += 1 + static_cast<int>(std::count_if(target.begin() + static_cast<std::ptrdiff_t>(q), target.end(),
                                                    [](char ch) { return ch == '&' || ch == ';'; }));
    p.space += target.size() + static_cast<size_t>(p.url);
    if (p.url > 1 && std::string_view("?&;").find(target.back()) != std::string_view::npos)
        ++p.space;
    std::bitset<WSI_TOKEN_COUNT> seen; // fields the library knows, by their place
    size_t peak = 0;                   // the most the library held at once while reading a name
    for (size_t at = eol == std::string_view::npos ? head_text.size() : eol + 2; at < head_text.size();) {
        size_t end = head_text.find("\r\n", at);
        if (end == std::string_view::npos)
            end = head_text.size();
        const std::string_view field = head_text.substr(at, end - at);
        if (const size_t colon = field.find(':'); colon != std::string_view::npos) {
            const std::string_view name = field.substr(0, colon);
            const auto after = [&](const char *blanks) {
                return field.size() - std::min(field.find_first_not_of(blanks, colon + 1), field.size());
            };
            if (const int known = known_field(name); known >= 0) {
                ++p.fields;
                peak = std::max(peak, p.space + name.size() - 1);
                p.space +=
                    seen.test(static_cast<size_t>(known)) ? field.size() - colon - 1 + kRepeatCost : after(" ") + 1;
                seen.set(static_cast<size_t>(known));
            } else {
                p.space += kOtherFieldCost + name.size() + after(" \t");
            }
        }
        at = end + 2;
    }
    p.space = std::max(p.space, peak);
    return p;
}

void adopt(uint64_t id, bool head_whole, const std::string &session);

// The session a whole head names in its Cookie fields (joined as one
// header), "" when none.
std::string head_session(std::string_view head_text)
{
    std::string cookies;
    for (size_t at = head_text.find("\r\n"); at != std::string_view::npos && at + 2 < head_text.size();) {
        at += 2;
        const size_t end = std::min(head_text.find("\r\n", at), head_text.size());
        const std::string_view field = head_text.substr(at, end - at);
        const size_t colon = field.find(':');
        if (colon != std::string_view::npos && known_field(field.substr(0, colon)) == known_field("cookie")) {
            const size_t value = std::min(field.find_first_not_of(" \t", colon + 1), field.size());
            cookies.append(cookies.empty() ? "" : "; ").append(field.substr(value));
        }
        at = end;
    }
    return session_from_cookie(cookies).id.value_or("");
}

// Looks at the head without taking it: the library reads it from the
// socket once it is whole and fits the library's table.
void head_readable(uint64_t id, uint32_t events)
{
    const auto it = g_door.heads.find(id);
    if (it == g_door.heads.end())
        return;
    head &h = *it->second;
    int pending = 0;
    if (ioctl(h.fd, FIONREAD, &pending) != 0) {
        drop_head(id, true);
        return;
    }
    static char buf[kMaxHead + 1];
    const ssize_t n = recv(h.fd, buf, std::min(sizeof buf, static_cast<size_t>(std::max(pending, 1))), MSG_PEEK);
    if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            drop_head(id, true); // gone before its request was whole
        return;
    }
    const std::string_view bytes(buf, static_cast<size_t>(n));
    const size_t end = bytes.find("\r\n\r\n", h.seen < 3 ? 0 : h.seen - 3);
    // A line ended by a line feed alone: the library would wait for a head
    // that never ends (RFC 9112 lets a server refuse it).
    const std::string_view in_head = bytes.substr(0, end == std::string_view::npos ? bytes.size() : end);
    for (size_t lf = in_head.find('\n', h.seen); lf != std::string_view::npos; lf = in_head.find('\n', lf + 1))
        if (lf == 0 || in_head[lf - 1] != '\r') {
            answer_and_close(id, 400);
            return;
        }
    if (end != std::string_view::npos) {
        const head_pieces p = count_pieces(bytes.substr(0, end + 2));
        if (p.url + p.fields > kLibraryPieces)
            answer_and_close(id, p.url > p.fields ? 414 : 431);
        else if (p.space > kHeaderSpace)
            answer_and_close(id, 431);
        else
            adopt(id, true, head_session(bytes.substr(0, end + 2)));
        return;
    }
    if (bytes.size() > kMaxHead) {
        answer_and_close(id, bytes.find("\r\n") == std::string_view::npos ? 414 : 431);
        return;
    }
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        drop_head(id, true); // the client stopped sending before its head was whole
        return;
    }
    // A head sent in many small pieces costs a look each: past a few
    // dozen it is taken as a slow client's, and closed.
    h.seen = bytes.size();
    if (++h.looks > kMaxLooks)
        drop_head(id, true);
}

void heads_readable(struct ev_loop *, ev_io *, int) noexcept
{
    // Every head that is ready, so that none waits behind a burst of others
    // (a few rounds at most: the loop goes on).
    epoll_event events[64];
    for (int round = 0; round < 16; ++round) {
        const int n = epoll_wait(g_door.heads_fd, events, 64, 0);
        for (int i = 0; i < n; ++i) {
            const uint64_t id = events[i].data.u64;
            try {
                head_readable(id, events[i].events);
            } catch (const std::bad_alloc &) {
                drop_head(id, true); // still the door's: else the library holds it
            }
        }
        if (n < 64)
            return;
    }
}

bool close_for_room(uint64_t share);
size_t requests_limit();

// The library gives each HTTP connection a timer in one sorted list, and
// moves it to the list's end at every piece of a body it reads and every
// request it answers: a walk over every HTTP connection's timer (with
// thousands of bodies trickling in a byte a second, all the loop's time),
// and a header table. So it holds at most door_limits.requests of them
// that give nothing to an operator: past that, a newcomer's request makes
// room as at the door, by closing the one of whoever holds the most of
// them that came first (its own when its holder holds the most). An
// operator's requests, named by his session, are not counted. False when
// the newcomer is the one to go.
bool request_room(const standing &st, const std::string &session)
{
    door &d = g_door;
    if (ws_session_proven(session))
        return true;
    while (d.requests.size() >= requests_limit()) {
        const std::optional<uint64_t> out = d.requests.give_way(st.path);
        if (!out)
            return false;
        if (!close_for_room(*out))
            d.requests.remove(*out); // its standing changed unseen: listed again at its next change
    }
    return true;
}

// Hands the connection to the library: its head is whole (plain HTTP), or
// encrypted for the library to read.
void adopt(uint64_t id, bool head_whole, const std::string &session)
{
    door &d = g_door;
    if (!request_room(d.conns.at(id), session)) {
        WS_LOG_BRAKED(KD_LOG_INFO, "[%s] Request of %s closed: its network holds the most requests the server takes.",
                      me(), d.conns.at(id).path.addr.c_str());
        drop_head(id, true);
        return;
    }
    const std::unique_ptr<head> h = take_head(id);
    if (!h)
        return;
    const int fd = h->fd;
    ws_state &s = state();
    lws *wsi = s.vhost ? lws_adopt_socket_vhost(s.vhost, fd) : nullptr;
    if (!s.vhost)
        close(fd);
    if (!wsi) {
        // The library closed the descriptor.
        forget(id);
        return;
    }
    standing &st = d.conns.at(id);
    st.wsi = wsi;
    st.head_whole = head_whole;
    st.request = true;
    d.adopted[wsi] = id;
    name_session(id, st, session);
    place(id);
}

void arm_tick();

// Heads not whole in time are closed, and so are bodies that come too
// slowly: a body has as long as a head, and a second more for every
// body_rate bytes it brought.
void door_tick(struct ev_loop *, ev_timer *, int) noexcept
{
    door &d = g_door;
    const connection_limits &lim = state().door_limits;
    const double now = kd_frame_now();
    std::vector<uint64_t> late;
    for (const auto &[id, h] : d.heads)
        if (now - d.conns.at(id).since > lim.head_seconds)
            late.push_back(id);
    for (const uint64_t id : late)
        drop_head(id, true);
    late.clear();
    for (const uint64_t id : d.bodies) {
        const standing &s = d.conns.at(id);
        if (now - s.body_since > lim.head_seconds + static_cast<double>(s.body_bytes) / lim.body_rate)
            late.push_back(id);
    }
    for (const uint64_t id : late) {
        standing &s = d.conns.at(id);
        WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Request body of %s not whole in time: closing the connection.", me(),
                      s.path.addr.c_str());
        end_body(id, s);
        s.closing = true;
        place(id);
        // Closed now: the library moves a later close on at every piece of
        // a body that it reads.
        lws_set_timeout(s.wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_SYNC);
    }
    if (d.heads.empty() && d.bodies.empty() && d.tick_on) {
        ev_timer_stop(loop(), &d.tick);
        d.tick_on = false;
    }
}

void arm_tick()
{
    door &d = g_door;
    if (d.tick_on)
        return;
    ev_timer_init(&d.tick, door_tick, 1., 1.);
    ev_timer_start(loop(), &d.tick);
    d.tick_on = true;
}

// The process's descriptor limit (4096 when it has none).
size_t descriptor_limit()
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return 4096;
    return static_cast<size_t>(rl.rlim_cur);
}

size_t requests_limit()
{
    const size_t set = state().door_limits.requests;
    return set ? set : g_door.requests_total;
}

// The total the descriptor limit allows: the descriptors the card holds
// already when the door opens (its other plug-ins, the framework, the
// library's own) stay theirs, a share of the limit is kept besides for
// what the rest of the card opens later (files it writes, a plug-in's new
// socket), and so is a file for each HTTP connection the library may hold
// (a page it serves from a file keeps that file open while it is sent).
size_t descriptor_total()
{
    const size_t limit = descriptor_limit();
    size_t in_use = 0;
    if (DIR *fds = opendir("/proc/self/fd")) { // the process's own, not a file of the card
        while (const dirent *e = readdir(fds))
            in_use += e->d_name[0] != '.';
        closedir(fds);
    }
    const size_t reserve = std::max(kReserveMin, limit / 8) + in_use + requests_limit();
    return limit > 2 * reserve ? limit - reserve : limit / 2;
}

size_t total_limit()
{
    const size_t set = state().door_limits.total;
    return set ? set : g_door.fd_total;
}

// Closes a connection to make room; false when it may not go after all
// (its standing changed unseen: it is listed again as it now stands).
bool close_for_room(uint64_t share)
{
    door &d = g_door;
    const uint64_t id = connection_of(share);
    if (d.heads.contains(id)) {
        drop_head(id, true);
        return true;
    }
    standing &s = d.conns.at(id);
    // The groups follow every change of a connection's standing
    // (door_recheck, door_session_changed); a logged-in operator's
    // connection is checked once more all the same, as it must never go.
    if (!s.wsi || !closable(s) || id == d.asking) {
        unlist(id, s);
        return false;
    }
    WS_LOG_BRAKED(KD_LOG_INFO, "[%s] Connection of %s closed to make room.", me(), s.path.addr.c_str());
    // Closed now, so that its place is free for the newcomer: the library
    // reports the close (the door counts it out) before this returns.
    lws_set_timeout(s.wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_SYNC);
    return true;
}

// Connections that named a session its operator left (logged out, expired,
// lowered while away) and that no change of his client reported: they may
// go now. True when one may.
bool requalify()
{
    door &d = g_door;
    bool found = false;
    for (const auto &[session, id] : d.by_session)
        if (d.conns.at(id).listed < 0) {
            place(id);
            found = found || d.conns.at(id).listed >= 0;
        }
    return found;
}

// All connections open: room is made by closing one that gives nothing to
// an operator (see closable), found so:
// - A network that holds the most of them, the newcomer counted for its
//   own, gives way from its own, however new: a flood from one network
//   closes its own connections.
// - Else, of the first group that holds any: those let in more than the
//   grace ago; then, within their grace, those whose request head is not
//   whole; then the others. A browser sends its head at once and a login
//   right after its handshake: a flood of connections from many networks
//   that send nothing closes its own before an operator's, however fast it
//   comes, and one that sends a whole handshake on each, as a browser
//   does, keeps each of its connections, and his, while the door lets in
//   as many newcomers as it has places (the newest go last). Nothing the
//   door sees tells such a flood from an operator before his login.
// - Within the group, of whoever holds the most of it (by network, subnet,
//   then address; the newcomer counts for its own and gives way to no
//   equal), the connection let in first, however much it talks.
// A newcomer is thus always let in while any connection that gives nothing
// to an operator is open, and a logged-in operator's never goes. False
// when there is none to close.
bool make_room(const holder_path &mine)
{
    door &d = g_door;
    age();
    for (int pass = 0; pass < 2; ++pass) {
        while (std::optional<uint64_t> out = d.any.give_way(mine)) {
            if (d.conns.at(connection_of(*out)).path.net != mine.net)
                for (int g = 0; g < kGroups; ++g)
                    if ((out = d.groups[g].give_way(mine)))
                        break;
            if (!out)
                break; // the groups hold what `any` holds: never so
            if (close_for_room(*out))
                return true;
        }
        if (pass == 0 && !requalify())
            break;
    }
    return false;
}

bool admit(const std::string &key, const holder_path &path)
{
    door &d = g_door;
    ws_state &s = state();
    const size_t mine = d.per_address.contains(key) ? d.per_address[key] : 0;
    if (mine >= s.door_limits.per_address) {
        WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Connection from %s refused: it has %zu open already.", me(), key.c_str(),
                      mine);
        return false;
    }
    if (d.total >= total_limit() && !make_room(path)) {
        WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Connection from %s refused: %zu connections are open.", me(), key.c_str(),
                      d.total);
        return false;
    }
    ++d.total;
    ++d.per_address[key];
    return true;
}

// Lets one accepted connection in, or closes it; answers its number (0:
// closed).
uint64_t let_in(int fd, const sockaddr_storage &ss)
{
    door &d = g_door;
    std::string key;
    bool counted = false;
    uint64_t id = 0;
    try {
        const std::string text = address_text(ss);
        key = login_guard::key_of(text);
        holder_path path = holder_of(text);
        if (!admit(key, path)) {
            close(fd);
            return 0;
        }
        counted = true;
        auto h = std::make_unique<head>();
        h->fd = fd;
        id = d.next_id;
        d.next_id += 2;
        standing &st = d.conns[id];
        st.key = key;
        st.path = std::move(path);
        st.since = kd_frame_now();
        d.heads.emplace(id, std::move(h));
        place(id);
        arm_tick();
        return id;
    } catch (const std::bad_alloc &) {
        if (d.heads.contains(id)) {
            drop_head(id, true);
            return 0;
        }
        if (d.conns.contains(id))
            forget(id);
        else if (counted)
            count_out(key);
        close(fd);
        return 0;
    }
}

void listen_readable(struct ev_loop *, ev_io *, int) noexcept
{
    door &d = g_door;
    for (int i = 0; i < kAcceptBurst; ++i) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const int fd = accept4(d.listen_fd, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // EAGAIN, or out of descriptors: the next wake tries again
        }
        const uint64_t id = let_in(fd, ss);
        if (!id)
            continue;
        try {
            if (state().tls) {
                // The head is encrypted: the library reads it.
                adopt(id, false, "");
                continue;
            }
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
            ev.data.u64 = id;
            if (epoll_ctl(d.heads_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
                drop_head(id, true);
                continue;
            }
            // Its head is most often here already: read at once, it is
            // handed over before the next newcomer asks for room.
            head_readable(id, 0);
        } catch (const std::bad_alloc &) {
            drop_head(id, true); // still the door's: else the library holds it
        }
    }
}

// A socket listening on the port, on the given address or on all; -1 with
// errno set when it cannot.
int listen_socket(const char *iface, int port)
{
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET6;
    if (iface && *iface) {
        auto &a4 = reinterpret_cast<sockaddr_in &>(ss);
        auto &a6 = reinterpret_cast<sockaddr_in6 &>(ss);
        if (inet_pton(AF_INET, iface, &a4.sin_addr) == 1) {
            family = a4.sin_family = AF_INET;
            a4.sin_port = htons(static_cast<uint16_t>(port));
            len = sizeof a4;
        } else if (inet_pton(AF_INET6, iface, &a6.sin6_addr) == 1) {
            a6.sin6_family = AF_INET6;
            a6.sin6_port = htons(static_cast<uint16_t>(port));
            len = sizeof a6;
        } else {
            errno = EADDRNOTAVAIL;
            return -1;
        }
    } else {
        auto &a6 = reinterpret_cast<sockaddr_in6 &>(ss);
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_any;
        a6.sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof a6;
    }
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 && family == AF_INET6 && !(iface && *iface)) {
        // No IPv6 on this card: every IPv4 address.
        auto &a4 = reinterpret_cast<sockaddr_in &>(ss);
        ss = {};
        family = a4.sin_family = AF_INET;
        a4.sin_addr.s_addr = htonl(INADDR_ANY);
        a4.sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof a4;
        fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    }
    if (fd < 0)
        return -1;
    const int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6 && !(iface && *iface))
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, SOMAXCONN) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

} // namespace

bool door_open(const char *iface, int port)
{
    door &d = g_door;
    door_close();
    const int fd = listen_socket(iface, port);
    if (fd < 0)
        return false;
    d.heads_fd = epoll_create1(EPOLL_CLOEXEC);
    if (d.heads_fd < 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return false;
    }
    d.listen_fd = fd;
    d.requests_total = std::clamp<size_t>(descriptor_limit() / 8, 1, kMaxHttpConnections);
    d.fd_total = descriptor_total();
    ev_io_init(&d.listen_io, listen_readable, fd, EV_READ);
    ev_io_start(loop(), &d.listen_io);
    ev_io_init(&d.heads_io, heads_readable, d.heads_fd, EV_READ);
    ev_io_start(loop(), &d.heads_io);
    return true;
}

bool door_can_open(const char *iface, int port)
{
    const int fd = listen_socket(iface, port);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

void door_close()
{
    door &d = g_door;
    if (d.listen_fd >= 0) {
        ev_io_stop(loop(), &d.listen_io);
        close(d.listen_fd);
        d.listen_fd = -1;
    }
    while (!d.heads.empty())
        drop_head(d.heads.begin()->first, true);
    if (d.heads_fd >= 0) {
        ev_io_stop(loop(), &d.heads_io);
        close(d.heads_fd);
        d.heads_fd = -1;
    }
    if (d.tick_on) {
        ev_timer_stop(loop(), &d.tick);
        d.tick_on = false;
    }
}

void door_reset()
{
    door &d = g_door;
    d.conns.clear();
    d.adopted.clear();
    d.by_session.clear();
    for (holder_index &g : d.groups)
        g.clear();
    d.any.clear();
    d.requests.clear();
    d.young.clear();
    d.bodies.clear();
    d.per_address.clear();
    d.total = 0;
}

void door_connection_gone(lws *wsi)
{
    const auto it = g_door.adopted.find(wsi);
    if (it != g_door.adopted.end())
        forget(it->second);
}

void door_websocket(lws *wsi)
{
    const auto it = g_door.adopted.find(wsi);
    if (it == g_door.adopted.end())
        return;
    g_door.conns.at(it->second).request = false;
    place(it->second);
}

void door_recheck(lws *wsi)
{
    const auto it = g_door.adopted.find(wsi);
    if (it == g_door.adopted.end())
        return;
    place(it->second);
    // Its session's requests stand as its client now does.
    if (const ws_client *c = find_client(wsi); c && c->cookie[0])
        door_session_changed(c->cookie);
}

void door_session_changed(const std::string &session)
{
    if (session.empty())
        return;
    std::vector<uint64_t> ids;
    for (auto [it, end] = g_door.by_session.equal_range(session); it != end; ++it)
        ids.push_back(it->second);
    for (const uint64_t id : ids)
        place(id);
}

size_t door_connections(const std::string &key)
{
    const door &d = g_door;
    if (key.empty())
        return d.total;
    const auto it = d.per_address.find(key);
    return it == d.per_address.end() ? 0 : it->second;
}

size_t door_closable() { return g_door.any.size(); }

void door_compact()
{
    door &d = g_door;
    d.conns.rehash(0);
    d.adopted.rehash(0);
    d.per_address.rehash(0);
    d.by_session.rehash(0);
    for (holder_index &g : d.groups)
        g.compact();
    d.any.compact();
    d.requests.compact();
}

namespace {

// The connection the library holds as wsi, with its id; a null standing
// when the door does not know it.
std::pair<uint64_t, standing *> adopted_of(lws *wsi)
{
    const auto it = g_door.adopted.find(wsi);
    if (it == g_door.adopted.end())
        return {0, nullptr};
    return {it->second, &g_door.conns.at(it->second)};
}

} // namespace

bool door_hold_file(lws *wsi)
{
    door &d = g_door;
    const auto [id, found] = adopted_of(wsi);
    if (!found)
        return false;
    standing &s = *found;
    if (s.file)
        return true;
    const size_t mine = d.per_address[s.key];
    if (mine >= state().door_limits.per_address) {
        WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] File of %s refused: its address holds %zu descriptors already.", me(),
                      s.path.addr.c_str(), mine);
        return false;
    }
    if (d.total >= total_limit()) {
        d.asking = id;
        const bool room = make_room(s.path);
        d.asking = 0;
        place(id); // as it stood, should the search have unlisted it
        if (!room) {
            WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] File of %s refused: %zu descriptors are held.", me(),
                          s.path.addr.c_str(), d.total);
            return false;
        }
    }
    ++d.total;
    ++d.per_address[s.key];
    s.file = true;
    if (s.listed >= 0)
        list_shares(id, s, s.listed);
    return true;
}

void door_drop_file(lws *wsi)
{
    door &d = g_door;
    const auto [id, s] = adopted_of(wsi);
    if (!s || !s->file)
        return;
    s->file = false;
    if (s->listed >= 0) {
        d.groups[s->listed].remove(id + 1);
        d.any.remove(id + 1);
    }
    count_out(s->key);
}

namespace {

// A request head the library read (every request of a connection, the
// first one too): the session it names, and whether a body follows.
void request_head(lws *wsi)
{
    door &d = g_door;
    const auto [id, found] = adopted_of(wsi);
    if (!found)
        return;
    standing &s = *found;
    s.head_whole = true;
    name_session(id, s, session_from_cookie(cookie_header(wsi)).id.value_or(""));
    char length[32] = {};
    const bool body = lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_TRANSFER_ENCODING) > 0 ||
                      (lws_hdr_copy(wsi, length, sizeof length, WSI_TOKEN_HTTP_CONTENT_LENGTH) > 0 &&
                       std::strtoull(length, nullptr, 10) > 0);
    end_body(id, s);
    if (body) {
        s.body_since = kd_frame_now();
        d.bodies.insert(id);
        arm_tick();
    }
    place(id);
}

} // namespace

int door_http_cb(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t len) noexcept
{
    try {
        switch (reason) {
        case LWS_CALLBACK_FILTER_HTTP_CONNECTION:
        case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE: request_head(wsi); break;
        case LWS_CALLBACK_HTTP_BODY:
            if (standing *s = adopted_of(wsi).second)
                s->body_bytes += len;
            break;
        case LWS_CALLBACK_HTTP_BODY_COMPLETION:
            if (const auto [id, s] = adopted_of(wsi); s)
                end_body(id, *s);
            break;
        default: break;
        }
    } catch (const std::bad_alloc &) {
        WS_LOG_BRAKED(KD_LOG_ERR, "[%s] Out of memory at the door.", me());
    }
    return ws_http_cb(wsi, reason, user, in, len);
}

} // namespace ws
