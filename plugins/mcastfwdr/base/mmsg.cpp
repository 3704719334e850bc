// Batched datagram I/O (see mmsg.h).
#include "base/mmsg.h"
#include "base/status_queue.h"

#include <kerrow/remote.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kTsPacket = 188;
constexpr int kRtpHeader = 12;

// Runs on every receive call, since the caller may pass other buffers each time. Each non-null
// entry of bufs must have room for MMSG_SLOT_LEN bytes.
void point_vectors(mmsghdr *msgs, iovec *iov, char **bufs)
{
    for (int i = 0; i < MMSG_BATCH; ++i) {
        iov[i] = {bufs ? bufs[i] : nullptr, MMSG_SLOT_LEN};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
}

// Closes the socket unless released: the constructors' failure paths.
struct fd_guard {
    int fd;
    ~fd_guard()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Leaves -1 behind, so the destructor closes nothing and the caller owns the descriptor.
    int release() { return std::exchange(fd, -1); }
};

// Sets a socket buffer, forcing past the system limit where the process
// may. A refusal other than EPERM is a failure.
bool set_buffer(int fd, int force_opt, int opt, const char *name)
{
    const int size = MMSG_SOCK_BUF;
    if (setsockopt(fd, SOL_SOCKET, force_opt, &size, sizeof size) == 0)
        return true;
    // Linux quietly caps this plain option at the system limit, so success here does not mean the
    // full size was granted.
    if (setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size) == 0)
        return true;
    const int err = errno;
    mcf_post_log(SQ_LOG_WARN, "setsockopt %s failed! '%s'", name, strerror(err));
    if (err == EPERM)
        return true;
    mcf_post_log(SQ_LOG_ERROR, "setsockopt %s failed!", name);
    return false;
}

// The pointers in sets lead into bytes, so bytes must not be resized while sets are in use. next
// is the index of the set handed out next.
struct pool {
    std::mutex mutex;
    std::vector<mmsg_bufs> sets;
    std::vector<char> bytes;
    size_t next = 0;
};
pool &bufpool()
{
    static pool p;
    return p;
}

// exists says whether list_add may keep records. Lookups scan from the front, so the oldest entry
// for a descriptor wins.
template <class T> struct lookup {
    std::mutex mutex;
    bool exists = false;
    std::vector<std::pair<int, T *>> entries; // insertion order
};
lookup<mmsg_rx> &rx_list()
{
    static lookup<mmsg_rx> l;
    return l;
}
lookup<mmsg_tx> &tx_list()
{
    static lookup<mmsg_tx> l;
    return l;
}

// The records of a list are freed with it; their descriptors stay open
// (their owners close them).
template <class T> int list_clear(lookup<T> &l)
{
    std::lock_guard lock(l.mutex);
    // The constructors use calloc, hence free. Pointers handed out earlier by list_get are invalid
    // from here on.
    for (auto &e : l.entries)
        std::free(e.second);
    l.entries.clear();
    l.exists = false;
    return 0;
}
// The record is made before the lock is taken. Without a list it is dropped again and the result
// is still 0; -1 means only that the constructor returned null.
template <class T> int list_add(lookup<T> &l, int fd, T *(*ctor)(int))
{
    T *obj = ctor(fd);
    std::lock_guard lock(l.mutex);
    if (!obj || !l.exists) { // no list: nothing to keep it in
        std::free(obj);
        return obj ? 0 : -1;
    }
    l.entries.emplace_back(fd, obj);
    return 0;
}
// The lock covers the search, not the use of the record: the caller must make sure the descriptor
// is not removed, nor the list cleared, while it holds the pointer.
template <class T> T *list_get(lookup<T> &l, int fd)
{
    std::lock_guard lock(l.mutex);
    for (auto &e : l.entries)
        if (e.first == fd)
            return e.second;
    return nullptr;
}
// Frees the record of the first match and leaves the descriptor open. A descriptor that is not
// listed is no error.
template <class T> int list_remove(lookup<T> &l, int fd)
{
    std::lock_guard lock(l.mutex);
    auto it = std::find_if(l.entries.begin(), l.entries.end(), [fd](const auto &e) { return e.first == fd; });
    if (it != l.entries.end()) {
        std::free(it->second);
        l.entries.erase(it);
    }
    return 0;
}

} // namespace

extern "C" {

int mmsg_len_is_valid(int len)
{
    // 1316 (7 x 188) and 1328 (12 + 1316) pass, 1320 does not. An empty datagram and a bare
    // 12-byte header pass too.
    return len >= 0 && (len % kTsPacket == 0 || (len >= kRtpHeader && (len - kRtpHeader) % kTsPacket == 0));
}

// calloc leaves the batch total at 0 and the message headers without addresses. What ends the
// record decides about fd: mmsg_rx_dtor closes it, the list functions only free the record.
mmsg_rx *mmsg_rx_ctor(int fd)
{
    auto *rx = static_cast<mmsg_rx *>(std::calloc(1, sizeof(mmsg_rx)));
    if (rx)
        rx->fd = fd;
    return rx;
}

// Buffer size, address reuse, bind and group membership follow in that order; a failure at any
// step returns null, and the guard closes the socket.
mmsg_rx *mmsg_rx_ctor_from_ip(const char *group, int port)
{
    fd_guard s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) {
        mcf_post_log(SQ_LOG_ERROR, "Failed to create socket! '%s'", strerror(errno));
        return nullptr;
    }
    mcf_post_log(SQ_LOG_DEBUG, "buf_size_rx: %d", MMSG_SOCK_BUF);
    if (!set_buffer(s.fd, SO_RCVBUFFORCE, SO_RCVBUF, "SO_RCVBUF"))
        return nullptr;
    const int on = 1;
    // Must come before bind, where it takes effect: it lets several sockets share one multicast
    // port.
    if (setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        mcf_post_log(SQ_LOG_ERROR, "Reusing ADDR failed! '%s'", strerror(errno));
        return nullptr;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(uint16_t(port));
    // The range test runs before bind because the 16-bit cast above would wrap: 65537 would become
    // port 1.
    if (port < 0 || port > 65535 || bind(s.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        mcf_post_log(SQ_LOG_ERROR, "Bind failed! '%s'", strerror(port < 0 || port > 65535 ? EINVAL : errno));
        return nullptr;
    }
    ip_mreq mreq{};
    // Leaves the choice of the receiving interface to the kernel.
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    if (!group || inet_pton(AF_INET, group, &mreq.imr_multiaddr) != 1 ||
        setsockopt(s.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        mcf_post_log(SQ_LOG_ERROR, "setsockopt failed! '%s'", strerror(errno ? errno : EINVAL));
        return nullptr;
    }
    mmsg_rx *rx = mmsg_rx_ctor(s.fd);
    if (!rx)
        return nullptr;
    rx->addr = addr;
    rx->mreq = mreq;
    // The receiver owns the descriptor from here on; without the release the guard would close it
    // on return.
    s.release();
    return rx;
}

int mmsg_rx_dtor(mmsg_rx *rx)
{
    if (rx) {
        if (rx->fd >= 0)
            ::close(rx->fd);
        std::free(rx);
    }
    return 0;
}

// Continues a batch across calls: with 4 messages held it asks for at most 6 more, into slots 4 to
// 9. A full batch returns at once without reading, so mmsg_rx_reset_msgs_recvd must come before
// the next one.
int mmsg_rx_recv(mmsg_rx *rx, int flags, char **bufs)
{
    point_vectors(rx->msgs, rx->iovecs, bufs);
    const int have = rx->msgs_recvd_total;
    if (have >= MMSG_BATCH)
        return have;
    const int n = recvmmsg(rx->fd, rx->msgs + have, unsigned(MMSG_BATCH - have), flags | MSG_WAITALL, nullptr);
    if (n > 0)
        rx->msgs_recvd_total += n;
    return rx->msgs_recvd_total;
}

// Keeps reading until ten messages are held, counting those already in the batch. The socket and
// flags must allow blocking, since a would-block result ends the call with -1. The total is not
// reset here; the caller does that between batches.
int mmsg_rx_recv_blocking(mmsg_rx *rx, int flags, char **bufs)
{
    point_vectors(rx->msgs, rx->iovecs, bufs);
    int retries = 0;
    while (rx->msgs_recvd_total < MMSG_BATCH) {
        const int have = rx->msgs_recvd_total;
        const int n = recvmmsg(rx->fd, rx->msgs + have, unsigned(MMSG_BATCH - have), flags | MSG_WAITALL, nullptr);
        // A signal is no failure and does not count as a retry.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) { // a socket error never heals by asking again
            mcf_post_log(SQ_LOG_ERROR, "recvmmsg failed! '%s'", strerror(errno));
            return -1;
        }
        rx->msgs_recvd_total += n;
        if (rx->msgs_recvd_total < MMSG_BATCH)
            ++retries;
    }
    mcf_post_log(SQ_LOG_DEBUG, " ::: read packets, required %d retries", retries);
    for (int i = 0; i < MMSG_BATCH; ++i) {
        const int len = int(rx->msgs[i].msg_len);
        // One bad length refuses the whole batch.
        if (!mmsg_len_is_valid(len)) {
            mcf_post_log(SQ_LOG_ERROR, "Found msg_len with bad size! msg_len: %d", len);
            return -1;
        }
    }
    return MMSG_BATCH;
}

int mmsg_rx_get_msgs_recvd(const mmsg_rx *rx) { return rx->msgs_recvd_total; }
int mmsg_rx_reset_msgs_recvd(mmsg_rx *rx)
{
    rx->msgs_recvd_total = 0;
    return 0;
}
char **mmsg_rx_get_bufs(mmsg_rx *rx) { return rx->bufs; }
// Stores the ten pointers, not the bytes, so the buffers remain the caller's. Null clears all
// slots.
int mmsg_rx_set_bufs(mmsg_rx *rx, char **bufs)
{
    for (int i = 0; i < MMSG_BATCH; ++i)
        rx->bufs[i] = bufs ? bufs[i] : nullptr;
    return 0;
}
int mmsg_rx_get_fd(const mmsg_rx *rx) { return rx->fd; }
int mmsg_rx_get_msg_len(const mmsg_rx *rx, int index)
{
    return index >= 0 && index < MMSG_BATCH ? int(rx->msgs[index].msg_len) : -1;
}
int mmsg_rx_set_msg_len(mmsg_rx *rx, int index, int len)
{
    if (index < 0 || index >= MMSG_BATCH)
        return -1;
    rx->msgs[index].msg_len = unsigned(len);
    return 0;
}

mmsg_tx *mmsg_tx_ctor(int fd)
{
    auto *tx = static_cast<mmsg_tx *>(std::calloc(1, sizeof(mmsg_tx)));
    if (tx)
        tx->fd = fd;
    return tx;
}

// Connecting a UDP socket sends nothing; it fixes the destination, which is why mmsg_tx_send gives
// no address.
mmsg_tx *mmsg_tx_ctor_from_ip(const char *address, int port)
{
    fd_guard s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) {
        mcf_post_log(SQ_LOG_ERROR, "Failed to create socket! '%s'", strerror(errno));
        return nullptr;
    }
    mcf_post_log(SQ_LOG_DEBUG, "buf_size_tx: %d", MMSG_SOCK_BUF);
    if (!set_buffer(s.fd, SO_SNDBUFFORCE, SO_SNDBUF, "SO_SNDBUF"))
        return nullptr;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    // Checked before connect, since the 16-bit cast above would have wrapped a port out of range.
    if (!address || port < 0 || port > 65535 || inet_pton(AF_INET, address, &addr.sin_addr) != 1 ||
        connect(s.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        mcf_post_log(SQ_LOG_ERROR, "Connect failed! '%s'", strerror(errno ? errno : EINVAL));
        return nullptr;
    }
    mmsg_tx *tx = mmsg_tx_ctor(s.fd);
    if (!tx)
        return nullptr;
    tx->addr = addr;
    s.release();
    return tx;
}

int mmsg_tx_dtor(mmsg_tx *tx)
{
    if (tx) {
        if (tx->fd >= 0)
            ::close(tx->fd);
        std::free(tx);
    }
    return 0;
}

// Every datagram has the same length, but slots stay 1500 bytes apart: three of 1316 bytes start
// at offsets 0, 1500 and 3000.
int mmsg_tx_send(mmsg_tx *tx, int flags, char *bufs, int buf_len, int count)
{
    if (!tx || !bufs || count < 1 || count > MMSG_BATCH || buf_len < 0 || buf_len > MMSG_SLOT_LEN) {
        mcf_post_log(SQ_LOG_ERROR, "Didnt send all msgs! only sent %d of %d msgs", 0, count);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        tx->iovecs[i] = {bufs + size_t(i) * MMSG_SLOT_LEN, size_t(buf_len)};
        // Clears the address and control fields, so each datagram goes to the address the socket
        // is connected to.
        tx->msgs[i].msg_hdr = {};
        tx->msgs[i].msg_hdr.msg_iov = &tx->iovecs[i];
        tx->msgs[i].msg_hdr.msg_iovlen = 1;
        tx->msgs[i].msg_len = 0;
    }
    const int sent = sendmmsg(tx->fd, tx->msgs, unsigned(count), flags);
    if (sent < 0) {
        mcf_post_log(SQ_LOG_ERROR, "sendmmsg failed! '%s'", strerror(errno));
        return -1;
    }
    // The first datagrams have already gone out by now, so a caller that repeats the batch after
    // -1 sends them twice.
    if (sent < count) {
        mcf_post_log(SQ_LOG_ERROR, "sendmmsg failed to send all of the msgs! msgs_sent: %d, msgs_to_send: %d", sent,
                     count);
        return -1;
    }
    for (int i = 0; i < sent; ++i) {
        const int len = int(tx->msgs[i].msg_len);
        // Checked after sending: -1 here reports a length the forwarder does not accept, not an
        // unsent datagram.
        if (!mmsg_len_is_valid(len)) {
            mcf_post_log(SQ_LOG_ERROR, "Found msg_len with bad size! msg_len: %d", len);
            return -1;
        }
    }
    return sent;
}

int mmsg_tx_get_fd(const mmsg_tx *tx) { return tx->fd; }
int mmsg_tx_get_msg_len(const mmsg_tx *tx, int index)
{
    return index >= 0 && index < MMSG_BATCH ? int(tx->msgs[index].msg_len) : -1;
}
int mmsg_tx_set_msg_len(mmsg_tx *tx, int index, int len)
{
    if (index < 0 || index >= MMSG_BATCH)
        return -1;
    tx->msgs[index].msg_len = unsigned(len);
    return 0;
}

int mmsg_bufs_init(void)
{
    pool &p = bufpool();
    std::lock_guard lock(p.mutex);
    // A pool already made is kept, so repeated calls do not disturb sets in use.
    if (!p.bytes.empty())
        return 0;
    try {
        // 2501 x 10 x 1500 is 37515000 bytes in one block. The catch keeps the exception from
        // crossing the C interface.
        p.bytes.resize(size_t(MMSG_BUFS_SETS) * MMSG_BATCH * MMSG_SLOT_LEN);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    p.sets.resize(MMSG_BUFS_SETS);
    for (size_t s = 0; s < p.sets.size(); ++s)
        for (int i = 0; i < MMSG_BATCH; ++i)
            p.sets[s].bufs[i] = p.bytes.data() + (s * MMSG_BATCH + size_t(i)) * MMSG_SLOT_LEN;
    p.next = 0;
    return 0;
}

// Sets handed out before are invalid afterwards. Emptying bytes is what lets mmsg_bufs_init build
// the pool again.
int mmsg_bufs_fini(void)
{
    pool &p = bufpool();
    std::lock_guard lock(p.mutex);
    p.sets.clear();
    p.bytes = {};
    p.next = 0;
    return 0;
}

// Nothing marks a set as in use: after 2501 calls the same one comes round again, so its holder
// must be done with it by then.
mmsg_bufs *mmsg_bufs_get_next(void)
{
    pool &p = bufpool();
    std::lock_guard lock(p.mutex);
    if (p.sets.empty())
        return nullptr;
    mmsg_bufs *b = &p.sets[p.next];
    p.next = (p.next + 1) % p.sets.size();
    return b;
}

// Records are kept only once this has run. Calling it again leaves the existing entries alone.
int mmsg_list_rx_init(void)
{
    std::lock_guard lock(rx_list().mutex);
    rx_list().exists = true;
    return 0;
}
int mmsg_list_rx_fini(void) { return list_clear(rx_list()); }
int mmsg_list_rx_add(int fd) { return list_add(rx_list(), fd, mmsg_rx_ctor); }
mmsg_rx *mmsg_list_rx_get(int fd) { return list_get(rx_list(), fd); }
int mmsg_list_rx_remove(int fd) { return list_remove(rx_list(), fd); }

int mmsg_list_tx_ctor(void)
{
    std::lock_guard lock(tx_list().mutex);
    tx_list().exists = true;
    return 0;
}
int mmsg_list_tx_dtor(void) { return list_clear(tx_list()); }
int mmsg_list_tx_add(int fd) { return list_add(tx_list(), fd, mmsg_tx_ctor); }
mmsg_tx *mmsg_list_tx_get(int fd) { return list_get(tx_list(), fd); }
int mmsg_list_tx_remove(int fd) { return list_remove(tx_list(), fd); }

// Closes a sending socket and forgets its sender.
int mcastfwdr_kd_remote_close(int fd)
{
    // Forgotten before the close: a closed number can be reused at once, and a later removal could
    // then hit another socket's new record.
    mmsg_list_tx_remove(fd);
    kd_remote_close(fd);
    return 0;
}

} // extern "C"
