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
#include "holders.h"
#include "ws.h"

#include <kerrow/frame.h>
#include <kerrow/log.h>

#include <arpa/inet.h>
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
// Accepts per wake of the listening socket, so that the loop stays
// responsive under a flood.
constexpr int kAcceptBurst = 256;

// A connection whose first request head is being read.
struct head {
    int fd = -1;
    std::string key;
    holder_path path;
    double since = 0;
    size_t seen = 0; // bytes of the head looked at so far (left in the socket)
    int looks = 0;
    uint64_t id = 0; // connections are numbered in the order they were let in
};

struct door {
    int listen_fd = -1;
    ev_io listen_io{};
    // Heads are watched edge-triggered: their bytes stay in the socket
    // (the library reads them), so a level-triggered watch would fire
    // until the head is whole.
    int heads_fd = -1;
    ev_io heads_io{};
    ev_timer head_timer{};
    bool timer_on = false;
    size_t total = 0;
    std::unordered_map<std::string, size_t> per_address;
    std::map<uint64_t, std::unique_ptr<head>> heads;
    uint64_t next_head = 1;
    // Connections the library holds: counted under which address, held by
    // whom, let in as which (the head's id).
    struct held {
        std::string key;
        holder_path path;
        uint64_t id;
    };
    std::unordered_map<lws *, held> adopted;
    std::unordered_map<uint64_t, lws *> adopted_ids;
    // The connections that may be closed to make room (heads, and the
    // websockets of clients that have not proven who they are), by holder.
    holder_index may_go;
    size_t fd_total = 0;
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

// Takes a connection out of the heads being read (null when it is not one).
std::unique_ptr<head> take_head(uint64_t id)
{
    door &d = g_door;
    const auto it = d.heads.find(id);
    if (it == d.heads.end())
        return nullptr;
    std::unique_ptr<head> h = std::move(it->second);
    d.heads.erase(it);
    d.may_go.remove(id);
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
    count_out(h->key);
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
    WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Request of %s refused with status %u: %s.", me(), it->second->key.c_str(),
                  status,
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

void adopt(uint64_t id);

// Looks at the head without taking it: the library reads it from the
// socket once it is whole and fits the library's table.
void head_readable(uint64_t id, uint32_t events) noexcept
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
            adopt(id);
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
    epoll_event events[64];
    const int n = epoll_wait(g_door.heads_fd, events, 64, 0);
    for (int i = 0; i < n; ++i)
        head_readable(events[i].data.u64, events[i].events);
}

void adopt(uint64_t id)
{
    door &d = g_door;
    const std::unique_ptr<head> h = take_head(id);
    if (!h)
        return;
    const int fd = h->fd;
    std::string &key = h->key;
    ws_state &s = state();
    lws *wsi = s.vhost ? lws_adopt_socket_vhost(s.vhost, fd) : nullptr;
    if (!s.vhost)
        close(fd);
    if (!wsi) {
        // The library closed the descriptor.
        count_out(key);
        return;
    }
    d.adopted_ids[h->id] = wsi;
    d.adopted[wsi] = {std::move(key), std::move(h->path), h->id};
}

void head_tick(struct ev_loop *, ev_timer *, int) noexcept
{
    door &d = g_door;
    const double now = kd_frame_now();
    for (auto it = d.heads.begin(); it != d.heads.end();) {
        const uint64_t id = it->first;
        const bool late = now - it->second->since > state().door_limits.head_seconds;
        ++it;
        if (late)
            drop_head(id, true);
    }
    if (d.heads.empty() && d.timer_on) {
        ev_timer_stop(loop(), &d.head_timer);
        d.timer_on = false;
    }
}

// The total the descriptor limit allows, leaving the rest of the card its
// share (read when the door opens).
size_t descriptor_total()
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return 4096;
    const size_t limit = static_cast<size_t>(rl.rlim_cur);
    const size_t reserve = std::max(kReserveMin, limit / 8);
    return limit > 2 * reserve ? limit - reserve : limit / 2;
}

size_t total_limit()
{
    const size_t set = state().door_limits.total;
    return set ? set : g_door.fd_total;
}

// Whether a websocket the library holds may be closed to make room: its
// client has not proven who it is (not logged in, or logged in with a
// public password), and is not being closed already.
bool may_go(lws *wsi)
{
    const ws_client *c = find_client(wsi);
    return c && !c->evicted && !ws_proven(*c);
}

// All connections open: room is made by closing one that gives nothing to
// a user (a head still being sent, or the websocket of a client that has
// not logged in, or logged in with a public password), of whoever holds
// the most of them (by network, subnet, then address; the newcomer counts
// for its own), the oldest. A newcomer is thus always let in while any
// such connection is open: whoever holds many gives way first, however
// chatty those connections are, and a logged-in operator's never does.
// False when there is none to close.
bool make_room(const holder_path &mine)
{
    door &d = g_door;
    for (;;) {
        const std::optional<uint64_t> out = d.may_go.give_way(mine);
        if (!out)
            return false;
        if (d.heads.contains(*out)) {
            drop_head(*out, true);
            return true;
        }
        const auto it = d.adopted_ids.find(*out);
        lws *wsi = it == d.adopted_ids.end() ? nullptr : it->second;
        // The index follows every change of a client's standing
        // (door_recheck); a logged-in operator's connection is checked
        // once more all the same, as it must never go.
        if (!wsi || !may_go(wsi)) {
            d.may_go.remove(*out);
            continue;
        }
        WS_LOG_BRAKED(KD_LOG_INFO, "[%s] Connection of %s closed to make room.", me(), find_client(wsi)->peer.c_str());
        // Closed now, so that its place is free for the newcomer: the
        // library reports the close (the door counts it out) before this
        // returns.
        lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_SYNC);
        return true;
    }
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

void listen_readable(struct ev_loop *, ev_io *, int) noexcept
{
    door &d = g_door;
    ws_state &s = state();
    for (int i = 0; i < kAcceptBurst; ++i) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const int fd = accept4(d.listen_fd, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // EAGAIN, or out of descriptors: the next wake tries again
        }
        std::string key;
        bool counted = false;
        uint64_t listed = 0;
        try {
            const std::string text = address_text(ss);
            key = login_guard::key_of(text);
            holder_path path = holder_of(text);
            if (!admit(key, path)) {
                close(fd);
                continue;
            }
            counted = true;
            auto h = std::make_unique<head>();
            h->fd = fd;
            h->key = key;
            h->path = std::move(path);
            h->since = kd_frame_now();
            h->id = d.next_head++;
            const uint64_t id = h->id;
            d.may_go.add(id, h->path);
            listed = id;
            if (s.tls) {
                // The head is encrypted: the library reads it.
                d.heads.emplace(id, std::move(h));
                adopt(id);
                continue;
            }
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
            ev.data.u64 = id;
            d.heads.emplace(id, std::move(h));
            if (epoll_ctl(d.heads_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
                drop_head(id, true);
                continue;
            }
            if (!d.timer_on) {
                ev_timer_init(&d.head_timer, head_tick, 1., 1.);
                ev_timer_start(loop(), &d.head_timer);
                d.timer_on = true;
            }
        } catch (const std::bad_alloc &) {
            close(fd);
            if (counted)
                count_out(key);
            if (listed && !d.heads.contains(listed))
                d.may_go.remove(listed);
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
    if (d.timer_on) {
        ev_timer_stop(loop(), &d.head_timer);
        d.timer_on = false;
    }
}

void door_reset()
{
    door &d = g_door;
    d.adopted.clear();
    d.adopted_ids.clear();
    d.may_go.clear();
    d.per_address.clear();
    d.total = 0;
}

void door_connection_gone(lws *wsi)
{
    door &d = g_door;
    const auto it = d.adopted.find(wsi);
    if (it == d.adopted.end())
        return;
    count_out(it->second.key);
    d.may_go.remove(it->second.id);
    d.adopted_ids.erase(it->second.id);
    d.adopted.erase(it);
}

void door_recheck(lws *wsi)
{
    door &d = g_door;
    const auto it = d.adopted.find(wsi);
    if (it == d.adopted.end())
        return;
    if (may_go(wsi))
        d.may_go.add(it->second.id, it->second.path);
    else
        d.may_go.remove(it->second.id);
}

size_t door_connections(const std::string &key)
{
    const door &d = g_door;
    if (key.empty())
        return d.total;
    const auto it = d.per_address.find(key);
    return it == d.per_address.end() ? 0 : it->second;
}

size_t door_closable() { return g_door.may_go.size(); }

} // namespace ws
