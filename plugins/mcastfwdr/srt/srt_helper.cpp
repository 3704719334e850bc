// The SRT layer: one non-blocking step at a time from "no socket" to a
// connected caller, listener or rendezvous session, the state tracker, the
// statistics and the library's log hook. Every message goes through the
// status queue; the first "%s" of each is the step that writes it.
#include "srt/srt_helper.h"
#include "base/mcf_utils.h"
#include "base/status_queue.h"

#include <kerrow/alarm.h>
#include <kerrow/system.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

namespace {

// Option 64 of the library the card links; Debian's library has none and refuses it.
constexpr int SRTO_FIPS_MODE = 64;
// The size asked for both the send and the receive buffer, 23855104 bytes. The library may grant
// another size, so the connected session reads the real send buffer size back for its percentage.
constexpr int kBufferBytes = 0x16C0000;
// SRTO_MAXBW counts bytes per second, so this cap is 33750000 * 8 = 270 Mbit/s. It needs a 64-bit
// type because the option takes eight bytes.
constexpr int64_t kMaxBw = 33750000;
// The largest 32-bit int, about 24.8 days in milliseconds, so in practice a connect attempt does
// not time out by itself.
constexpr int kConnTimeoMs = 0x7FFFFFFF;
constexpr int kMinVersion = 0x010301;
// The error code srt_epoll_wait() gives when nothing became ready in time. The listener polls with
// a timeout of 0, so this is the normal answer while no caller has come.
constexpr int kEpollTimeout = 6003;
constexpr const char *kAlarm = "SRT Fail";

// Indexed by the SRT_SOCKSTATUS value, so the order must follow the library's enum. Entry 0 is no
// library state: this code uses 0 for "no socket", and it shows as "N/A".
constexpr const char *kSockStatus[] = {"N/A",       "INIT",   "OPENED",  "LISTENING", "CONNECTING",
                                       "CONNECTED", "BROKEN", "CLOSING", "CLOSED",    "NONEXIST"};
constexpr const char *kKmState[] = {"UNSECURED", "SECURING", "SECURED", "NO_SECRET", "BAD_SECRET"};
constexpr const char *kLogLevel[] = {"Off", "NA", "Critical", "Error", "Warning", "Notice", "Info", "Debug"};

const char *km_name(int s) { return s >= 0 && s < 5 ? kKmState[s] : "UNKNOWN"; }

// ---- the library, started once for the process ----
std::mutex g_lib_mutex;
// Guarded by g_lib_mutex. It belongs to the process, while lib_open in each control only says that
// this session has done its own start-up step.
bool g_lib_started = false;

// Safe to call for each session: once a start has succeeded, later calls return 0 without touching
// the library. After a failed start the flag stays false, so the next call tries again.
int lib_start()
{
    std::lock_guard<std::mutex> lock(g_lib_mutex);
    if (g_lib_started)
        return 0;
    const int rc = srt_startup();
    // Zero and positive results both count as started; only a negative one is a failure.
    g_lib_started = rc >= 0;
    return rc;
}

// Installed through srt_setloghandler(). Any of the three texts may be null or empty; then only
// their lengths are logged, so that no null pointer reaches a "%s".
void log_handler(void *, int level, const char *file, int, const char *area, const char *message)
{
    const size_t fl = file ? std::strlen(file) : 0, al = area ? std::strlen(area) : 0,
                 ml = message ? std::strlen(message) : 0;
    // The library logs what its peers do (a caller refused, a broken
    // handshake): braked like the other lines from outside.
    if (fl && al && ml)
        MCF_POST_LOG_OUTSIDE(SQ_LOG_INFO, "%s: (%s %d) %s", "log_handler", area, level, message);
    else
        MCF_POST_LOG_OUTSIDE(SQ_LOG_INFO, "%s: SRT log message incomplete file[%zu] area[%zu] message[%zu]  ",
                             "log_handler", fl, al, ml);
}

// Takes the library's last error at construction. Build it right after the failed call and before
// any other library call, which could replace the error; `text` is the library's own pointer, not
// a copy.
struct last_error {
    int code, sys;
    const char *text;
    last_error() : sys(0)
    {
        code = srt_getlasterror(&sys);
        text = srt_getlasterror_str();
    }
};

// The acquire load pairs with the release stores in open_socket, connect_as_listener and
// close_connection. A result of 0 means there is no socket.
SRTSOCKET sock_of(const srt_control *s) { return s->sock.load(std::memory_order_acquire); }

// ---- statistics texts ----

// The value with as many of `decimals` as fit the field (suffix included);
// never longer than the field: a value too large even without decimals
// shows the largest one that fits.
void fit(char *field, size_t size, double value, int decimals, const char *suffix)
{
    // Written as a negated test because every comparison with NaN is false; `value < 0` would let
    // NaN through.
    if (!(value >= 0)) // negative or NaN
        value = 0;
    // Measures first and writes only what fits whole. With an 8-byte field, two decimals and "%",
    // 1234.5 gives "1234.50%", 8 characters with no room for the terminator, so the next round
    // writes "1234.5%".
    for (int d = decimals; d >= 0; --d) {
        const int n = std::snprintf(nullptr, 0, "%.*f%s", d, value, suffix);
        if (n >= 0 && size_t(n) < size) {
            std::snprintf(field, size, "%.*f%s", d, value, suffix);
            return;
        }
    }
    // The 8-byte field with "%" leaves 8 - 1 - 1 = 6 digits, so the text is "999999%". The
    // subtraction is unsigned: the field must have room for at least the suffix and the
    // terminator.
    const size_t digits = size - 1 - std::strlen(suffix);
    std::string nines(digits, '9');
    std::snprintf(field, size, "%s%s", nines.c_str(), suffix);
}

// Back to "nothing measured"; the socket's state stays.
void zero_locked(srt_stats_t &st)
{
    // The caller must hold stats_lock; it is not taken here because a std::mutex must not be
    // locked twice by one thread. The state is saved first since the clearing covers the whole
    // structure.
    const int32_t status = st.srt_status;
    mcf::clear_srt_stats(st);
    st.srt_status = status;
}

// Takes stats_lock itself, so it must not be called with that lock held.
void set_status(srt_control *s, int state)
{
    std::lock_guard<std::mutex> lock(s->stats_lock);
    s->stats.srt_status = state;
}

// ---- the state tracker ----
SRT_SOCKSTATUS get_socket_status(srt_control *s)
{
    const SRT_SOCKSTATUS st = srt_getsockstate(sock_of(s));
    // Only a change is logged and published. With prev_sock_status at 0 after a close or an
    // accept, any real state counts as a change, so a new connected socket logs "N/A" to
    // "CONNECTED" once and later polls stay quiet.
    if (st != s->flags.prev_sock_status) {
        mcf_post_log(SQ_LOG_DEBUG, "%s: %s srt_getsockstate() changed from %s to %s", "get_socket_status",
                     s->mcf_direction_id, srt_sock_status_name(s->flags.prev_sock_status), srt_sock_status_name(st));
        set_status(s, st);
        s->flags.prev_sock_status = st;
    }
    return st;
}

// May be called at any time, also with nothing to free. Clearing the pointer is what lets several
// steps and close_connection call it without a double free, and what tells connect_as_rendezvous
// to resolve again.
void free_reminfo(srt_control *s)
{
    if (!s->reminfo)
        return;
    freeaddrinfo(s->reminfo);
    s->reminfo = nullptr;
    s->addrinfo_active = 0;
}

// Puts the session back to its first step. It also drops fail_alarm_is_set, so whoever still needs
// that flag has to read it before the call or set it again afterwards.
void clear_flags(srt_flags_t &f)
{
    f.connected_to_remote.store(false, std::memory_order_release); // before the socket goes
    f.fail_alarm_is_set = false;
    f.caller_connected = f.listener_bound = f.listener_listening = f.listener_connected = false;
    f.rendezvous_bound = f.rendezvous_connected = false;
    f.prev_sock_status = SRT_SOCKSTATUS(0);
    f.prev_epoll_error = 0;
}

void raise_alarm(srt_control *s, alarm_state state)
{
    // The alarm is named by the label, so the label must stay the same between raising and
    // clearing, or the two calls would carry different names. Names over 63 characters are cut.
    char name[64];
    std::snprintf(name, sizeof name, "%s: %s", s->label, kAlarm);
    // Raise and clear go through the same queue, so they keep their order.
    kd_alarm_detected_in_worker_thread(name, state);
}

// The single way back to "no socket", used by failures, lost sessions and cleanup; each part is
// skipped when there is nothing to release, so repeated calls do no harm. Without `alarm` the next
// srt_helper_connect starts over; with it, that function does nothing until srt_helper_cleanup.
void close_connection(srt_control *s, bool alarm)
{
    const char *step = "close_connection";
    // Zeroes the numbers but keeps the state, which is why set_status follows. Both take
    // stats_lock, so the caller must not hold it.
    srt_helper_bstats(s, true);
    set_status(s, 0);
    if (s->reminfo) {
        mcf_post_log(SQ_LOG_DEBUG, "%s: %s freeing address info", step, s->mcf_direction_id);
        free_reminfo(s);
    }
    clear_flags(s->flags);
    const SRTSOCKET sock = sock_of(s);
    if (sock > 0) {
        const SRT_SOCKSTATUS st = srt_getsockstate(sock);
        mcf_post_log(SQ_LOG_DEBUG, "%s: %s srt_getsocktate() returned %s", step, s->mcf_direction_id,
                     srt_sock_status_name(st));
        // A socket that is already closing, closed or gone is not taken out of the epoll set by
        // hand; states up to BROKEN are.
        if (st < SRTS_CLOSING && s->epoll_id > 0 && srt_epoll_remove_usock(s->epoll_id, sock) != 0) {
            last_error e;
            mcf_post_log(SQ_LOG_WARN, "%s: %s srt_epoll_remove_usock() error- %d %d:%s", step, s->mcf_direction_id,
                         e.code, e.sys, e.text);
        }
        // Zeroed before the close, so that a thread loading the id from here on gets "no socket"
        // instead of one that is being closed.
        s->sock.store(0, std::memory_order_release);
        const int rc = srt_close(sock);
        mcf_post_log(SQ_LOG_DEBUG, "%s: %s srt_close(): 0x%X", step, s->mcf_direction_id, unsigned(rc));
    }
    if (s->epoll_id > 0) {
        if (srt_epoll_release(s->epoll_id) != 0) {
            last_error e;
            mcf_post_log(SQ_LOG_WARN, "%s: %s srt_epoll_release() error- %d %d:%s", step, s->mcf_direction_id, e.code,
                         e.sys, e.text);
        }
        s->epoll_id = 0;
    }
    // Makes the next srt_helper_connect run its start-up block again, which applies the log level
    // anew; lib_start itself returns at once if the library is running.
    s->lib_open = false;
    if (alarm) {
        mcf_post_log(SQ_LOG_ERROR, "%s: %s failed & fail_alarm_is_set is FALSE", step, s->mcf_direction_id);
        raise_alarm(s, ALARM_ACTIVE);
        // Must come after clear_flags, which resets it. From here the flag blocks new attempts and
        // tells srt_helper_cleanup that there is an alarm to clear.
        s->flags.fail_alarm_is_set = true;
    }
}

// "<step>: <owner> <what> error <code> <errno>:<text>" with the library's
// last error, then close.
void fail(srt_control *s, sq_log_level level, const char *step, const char *what, bool alarm)
{
    // Taken before the close, whose own library calls could replace the error that is to be
    // reported.
    last_error e;
    mcf_post_log(level, "%s: %s %s error %d %d:%s", step, s->mcf_direction_id, what, e.code, e.sys, e.text);
    close_connection(s, alarm);
}

// ---- options ----
bool set_flag(srt_control *s, const char *step, SRT_SOCKOPT opt, const char *name, const void *v, int len,
              long long shown)
{
    // `v` and `len` go to the library as they are, so `len` must match the option's type; `shown`
    // is only for the log line, since the value behind `v` has no known type here.
    const int rc = srt_setsockflag(sock_of(s), opt, v, len);
    if (rc != 0) {
        last_error e;
        mcf_post_log(SQ_LOG_WARN, "%s: %s srt_setsockflag(%s) returned %d, error %d:%s", step, s->mcf_direction_id,
                     name, rc, e.code, e.text);
        // On failure the socket is gone and the alarm is up by the time this returns, so callers
        // must just return and not touch the session further.
        close_connection(s, true);
        return false;
    }
    mcf_post_log(SQ_LOG_INFO, "%s: %s %s %lld", step, s->mcf_direction_id, name, shown);
    return true;
}

bool set_int(srt_control *s, const char *step, SRT_SOCKOPT opt, const char *name, int v)
{
    return set_flag(s, step, opt, name, &v, sizeof v, v);
}

// Anything but SRT_ON gives 0, SRT_DEFAULT too; callers therefore skip the option altogether when
// the setting is SRT_DEFAULT.
int off_on(srt_off_on_default_t v) { return v == SRT_ON ? 1 : 0; }

bool passphrase_ok(const srt_control *s)
{
    // Bounded by the field, so a passphrase that fills it without a terminator is not read past
    // its end. Lengths 10 and 79 pass, 9 and 80 do not.
    const size_t n = strnlen(s->passphrase, sizeof s->passphrase);
    return n >= 10 && n <= 79;
}

// Runs on a fresh socket, before bind or connect, because the library accepts several of these
// options only then. On false the connection has been closed already, except that a refused FIPS
// option is only logged.
bool pre_configure_sockopts(srt_control *s)
{
    const char *step = "pre_configure_sockopts";
    // The integer options in the order they are set, each when it applies.
    struct int_opt {
        SRT_SOCKOPT opt;
        const char *name;
        int value;
        bool when;
    };
    // Stops at the first option that fails: set_int has closed the socket by then, and later
    // options would go to no socket. Entries whose `when` is false leave the library's default in
    // place.
    auto set_all = [&](std::initializer_list<int_opt> opts) {
        for (const int_opt &o : opts)
            if (o.when && !set_int(s, step, o.opt, o.name, o.value))
                return false;
        return true;
    };
    // Both SYN options at 0 make the socket non-blocking, which the step-by-step connect depends
    // on: a blocking connect or accept would hold up the calling thread.
    if (!set_all({{SRTO_SNDSYN, "SRTO_SNDSYN", 0, true},
                  {SRTO_RCVSYN, "SRTO_RCVSYN", 0, true},
                  {SRTO_SNDBUF, "SRTO_SNDBUF", kBufferBytes, true},
                  {SRTO_RCVBUF, "SRTO_RCVBUF", kBufferBytes, true}}))
        return false;
    // Set apart from the lists because set_int passes four bytes and this option takes eight.
    const int64_t bw = kMaxBw;
    if (!set_flag(s, step, SRTO_MAXBW, "SRTO_MAXBW", &bw, sizeof bw, bw))
        return false;
    // A latency or loss limit of 0 and a switch left at SRT_DEFAULT mean "not configured" and are
    // not sent. The rendezvous option is set only in that mode, as the other two use the default.
    if (!set_all({{SRTO_SENDER, "SRTO_SENDER", s->receive_send == SRT_SEND ? 1 : 0, true},
                  {SRTO_RENDEZVOUS, "SRTO_RENDEZVOUS", 1, s->srt_connect == SRT_RENDEZVOUS},
                  {SRTO_CONNTIMEO, "SRTO_CONNTIMEO", kConnTimeoMs, true},
                  {SRTO_RCVLATENCY, "SRTO_RCVLATENCY", s->rcv_latency, s->rcv_latency != 0},
                  {SRTO_PEERLATENCY, "SRTO_PEERLATENCY", s->peer_latency, s->peer_latency != 0},
                  {SRTO_MINVERSION, "SRTO_MINVERSION", kMinVersion, s->min_version != SRT_ANY_VERSION},
                  {SRTO_TSBPDMODE, "SRTO_TSBPDMODE", off_on(s->tsbpdmode), s->tsbpdmode != SRT_DEFAULT},
                  {SRTO_TLPKTDROP, "SRTO_TLPKTDROP", off_on(s->tlpktdrop), s->tlpktdrop != SRT_DEFAULT},
                  {SRTO_NAKREPORT, "SRTO_NAKREPORT", off_on(s->nakreport), s->nakreport != SRT_DEFAULT},
                  {SRTO_LOSSMAXTTL, "SRTO_LOSSMAXTTL", s->lossmaxttl, s->lossmaxttl != 0}}))
        return false;
    if (s->encrypt == SRT_ENCRYPT_ON) {
        // Encryption asked for without a usable passphrase is a set-up
        // failure, never a session in the clear.
        if (!passphrase_ok(s)) {
            mcf_post_log(SQ_LOG_WARN, "%s: %s SRT Encrypt is ON but the passphrase has %zu characters (10 to 79)", step,
                         s->mcf_direction_id, strnlen(s->passphrase, sizeof s->passphrase));
            close_connection(s, true);
            return false;
        }
        // Its length is logged, never the text.
        const int n = int(strnlen(s->passphrase, sizeof s->passphrase));
        if (!set_flag(s, step, SRTO_PASSPHRASE, "SRTO_PASSPHRASE", s->passphrase, n, n))
            return false;
    }
    // Key lengths in bytes, picked by the setting: 2 gives 24 bytes, a 192-bit key. The mask keeps
    // the index within the four entries.
    static constexpr int kKeyLen[] = {0, 16, 24, 32};
    if (!set_all({{SRTO_PBKEYLEN, "SRTO_PBKEYLEN", kKeyLen[s->pbkeylen & 3], s->pbkeylen != SRT_PBKEYLEN_0}}))
        return false;
    mcf_post_log(SQ_LOG_INFO, "%s: %s Setting FIPS mode to %s", step, s->mcf_direction_id,
                 s->fips_mode ? "ENABLED" : "DISABLED");
    const bool fips = s->fips_mode != 0;
    // Does not go through set_flag, which would close the connection: a library that lacks the
    // option refuses it, and the session still has to come up. The result is only logged.
    const int rc = srt_lib_setsockflag(sock_of(s), SRTO_FIPS_MODE, &fips, sizeof fips);
    if (rc != 0) {
        last_error e;
        mcf_post_log(SQ_LOG_WARN, "%s: %s srt_setsockflag(SRTO_FIPS_MODE) returned %d, error %d:%s", step,
                     s->mcf_direction_id, rc, e.code, e.text);
    } else {
        mcf_post_log(SQ_LOG_DEBUG, "%s: %s srt_setsockflag(SRTO_FIPS_MODE) returned %d", step, s->mcf_direction_id, rc);
    }
    return true;
}

int get_int(srt_control *s, int opt, int *out)
{
    // Bool options write one byte, int ones four, 64-bit ones eight.
    unsigned char raw[8] = {};
    // On entry the room in `raw`, on return the number of bytes the library wrote; that size alone
    // decides how the value is read.
    int len = sizeof raw;
    const int rc = srt_lib_getsockflag(sock_of(s), opt, raw, &len);
    if (len == 1) {
        *out = raw[0];
    } else if (len == 4) {
        int32_t v;
        // Copied rather than cast, as a byte array need not be aligned for an int and must not be
        // read as one.
        std::memcpy(&v, raw, sizeof v);
        *out = v;
    } else {
        int64_t v;
        std::memcpy(&v, raw, sizeof v);
        *out = int(v);
    }
    return rc;
}

// Only reports: an option that cannot be read gives a warning and the session goes on. Versions
// appear in decimal, so 0x010301 reads 66305.
void log_connection_settings(srt_control *s)
{
    static constexpr struct {
        int opt;
        const char *name;
    } kShown[] = {{SRTO_SNDSYN, "SRTO_SNDSYN"},           {SRTO_RCVSYN, "SRTO_RCVSYN"},
                  {SRTO_RCVLATENCY, "SRTO_RCVLATENCY"},   {SRTO_TSBPDMODE, "SRTO_TSBPDMODE"},
                  {SRTO_PEERLATENCY, "SRTO_PEERLATENCY"}, {SRTO_TLPKTDROP, "SRTO_TLPKTDROP"},
                  {SRTO_NAKREPORT, "SRTO_NAKREPORT"},     {SRTO_PBKEYLEN, "SRTO_PBKEYLEN"},
                  {SRTO_VERSION, "SRTO_VERSION"},         {SRTO_PEERVERSION, "SRTO_PEERVERSION"},
                  {SRTO_FIPS_MODE, "SRTO_FIPS_MODE"}};
    for (const auto &o : kShown) {
        int v = 0;
        const int rc = get_int(s, o.opt, &v);
        if (rc == 0) {
            mcf_post_log(SQ_LOG_INFO, "%s: %s %s %d", "log_connection_settings", s->mcf_direction_id, o.name, v);
        } else {
            last_error e;
            mcf_post_log(SQ_LOG_WARN, "%s: %s srt_getsockflag(%s) returned %d, error %d:%s", "log_connection_settings",
                         s->mcf_direction_id, o.name, rc, e.code, e.text);
        }
    }
    int keylen = 0, km = 0, snd = 0, rcv = 0;
    get_int(s, SRTO_PBKEYLEN, &keylen);
    get_int(s, SRTO_KMSTATE, &km);
    get_int(s, SRTO_SNDKMSTATE, &snd);
    get_int(s, SRTO_RCVKMSTATE, &rcv);
    mcf_post_log(SQ_LOG_INFO, "%s: %s SRT Encrypt Enable:%s State:%s Snd:%s Rcv:%s Key_Len:%d Passphrase_Len: %d",
                 "log_encryption_settings", s->mcf_direction_id, s->encrypt == SRT_ENCRYPT_ON ? "ON" : "OFF",
                 km_name(km), km_name(snd), km_name(rcv), keylen, int(strnlen(s->passphrase, sizeof s->passphrase)));
}

// ---- steps ----

// Resolves a numeric address (no name lookups: the maintainer holds the
// control lock); 0 or the resolver's error.
int resolve(const char *node, int port, bool passive, addrinfo **out)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type keeps the resolver from returning the same address once for each type.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    const std::string p = std::to_string(port);
    // On success the caller owns the list and must free it. After an error the content of *out is
    // not to be relied on, so callers that store it in reminfo set that back to null.
    return getaddrinfo(node, p.c_str(), &hints, out);
}

// Checks the address for the mode, resolves it, creates the socket and sets its options. It needs
// epoll_id to exist already. After false, close_connection has run and the alarm is up.
bool open_socket(srt_control *s)
{
    const char *step = "open_socket";
    const char *node;
    if (s->srt_connect == SRT_LISTENER) {
        if (std::strcmp(s->dest_node, "0.0.0.0") != 0) {
            mcf_post_log(SQ_LOG_WARN, "%s: %s IP Address %s invalid: IP Address must be 0.0.0.0 for Listener", step,
                         s->mcf_direction_id, s->dest_node);
            close_connection(s, true);
            return false;
        }
        // A listener resolves its own address, which it will bind to, and falls back to all
        // interfaces if none is known; dest_port is then the local port.
        node = s->local_node[0] ? s->local_node : "0.0.0.0";
    } else {
        if (std::strcmp(s->dest_node, "0.0.0.0") == 0 || mcastfwdr_ip_addr_is_multicast(s->dest_node)) {
            mcf_post_log(SQ_LOG_WARN,
                         "%s: %s IP Address %s invalid: IP Address must be specified unicast address for Caller or "
                         "Rendezvous mode",
                         step, s->mcf_direction_id, s->dest_node);
            close_connection(s, true);
            return false;
        }
        node = s->dest_node;
    }
    // Frees a list left from an earlier attempt before the pointer is overwritten.
    free_reminfo(s);
    if (const int rc = resolve(node, s->dest_port, s->srt_connect == SRT_LISTENER, &s->reminfo); rc != 0) {
        s->reminfo = nullptr;
        mcf_post_log(SQ_LOG_WARN, "%s: %s getaddrinfo() failed: %s", step, s->mcf_direction_id, gai_strerror(rc));
        close_connection(s, true);
        return false;
    }
    s->addrinfo_active = 1;
    const SRTSOCKET sock = srt_create_socket();
    if (sock == SRT_INVALID_SOCK) {
        fail(s, SQ_LOG_WARN, step, "srt_socket()", true);
        return false;
    }
    // Stored before the next call that can fail, since close_connection finds the socket to close
    // through this field.
    s->sock.store(sock, std::memory_order_release);
    const int events = SRT_EPOLL_IN | SRT_EPOLL_OUT | SRT_EPOLL_ERR;
    if (srt_epoll_add_usock(s->epoll_id, sock, &events) != 0) {
        fail(s, SQ_LOG_WARN, step, "srt_socket_add_usock()", true);
        return false;
    }
    return pre_configure_sockopts(s);
}

// Caller: true when connect was made (the state tells when it is up).
bool connect_as_caller(srt_control *s)
{
    const char *step = "connect_as_caller";
    // Connect is called once per socket. Later calls return true at once, so that
    // srt_helper_connect goes on to look at the socket's state.
    if (s->flags.caller_connected)
        return true;
    const int rc =
        s->reminfo ? srt_lib_connect(sock_of(s), s->reminfo->ai_addr, int(s->reminfo->ai_addrlen)) : SRT_ERROR;
    // Not needed after connect, whether it worked or not; a new attempt resolves again in
    // open_socket.
    free_reminfo(s);
    if (rc == SRT_ERROR) {
        // No alarm: the session is closed and the next call of srt_helper_connect tries again from
        // the start.
        fail(s, SQ_LOG_INFO, step, "srt_connect() as CALLER", false);
        return false;
    }
    mcf_post_log(SQ_LOG_INFO, "%s: %s srt_connect() as CALLER succeeded", step, s->mcf_direction_id);
    s->flags.caller_connected = true;
    return true;
}

// Spread over several calls: the first binds and listens, later ones poll for a caller without
// waiting, and the one that accepts sets listener_connected. After a failure the socket is gone,
// which the caller sees by that flag still being false.
void connect_as_listener(srt_control *s)
{
    const char *step = "connect_as_listener";
    srt_flags_t &f = s->flags;
    if (f.fail_alarm_is_set)
        return;
    if (!f.listener_listening && !f.listener_bound) {
        const int rc = s->reminfo ? srt_bind(sock_of(s), s->reminfo->ai_addr, int(s->reminfo->ai_addrlen)) : SRT_ERROR;
        free_reminfo(s);
        if (rc == SRT_ERROR) {
            fail(s, SQ_LOG_INFO, step, "srt_bind() as LISTENER", true);
            return;
        }
        mcf_post_log(SQ_LOG_INFO, "%s: %s srt_bind() as LISTENER succeeded", step, s->mcf_direction_id);
        f.listener_bound = true;
    }
    if (!f.listener_listening) {
        if (srt_listen(sock_of(s), 10) == SRT_ERROR) {
            fail(s, SQ_LOG_INFO, step, "srt_listen() as LISTENER", true);
            return;
        }
        mcf_post_log(SQ_LOG_INFO, "%s: %s srt_listen() as LISTENER succeeded", step, s->mcf_direction_id);
        f.listener_listening = true;
        return;
    }
    if (f.listener_connected)
        return;
    // Without waiting: writable when sending, readable when receiving.
    SRTSOCKET ready[2];
    // In: the room in `ready`; out: how many sockets were ready. Only the fact that the wait
    // succeeded is used, as the set holds just the listening socket.
    int n = 2;
    const bool snd = s->receive_send == SRT_SEND;
    if (srt_epoll_wait(s->epoll_id, snd ? nullptr : ready, snd ? nullptr : &n, snd ? ready : nullptr,
                       snd ? &n : nullptr, 0, nullptr, nullptr, nullptr, nullptr) < 0) {
        last_error e;
        if (e.code != kEpollTimeout)
            mcf_post_log(SQ_LOG_WARN, "%s: %s srt_epoll_wait() error %d %d:%s", "listening_epoll_wait",
                         s->mcf_direction_id, e.code, e.sys, e.text);
        // Reports once per kind of error rather than once per poll: the first idle poll differs
        // from the stored 0 and publishes the listening state, the next ones find the same code
        // and stay quiet.
        if (e.code != f.prev_epoll_error) {
            f.prev_epoll_error = e.code;
            const SRT_SOCKSTATUS st = srt_getsockstate(sock_of(s));
            set_status(s, st);
            mcf_post_log(SQ_LOG_INFO, "%s: %s srt_getsockstate() status %s", "listening_epoll_wait",
                         s->mcf_direction_id, srt_sock_status_name(st));
        }
        return;
    }
    mcf_post_log(SQ_LOG_INFO, "%s: %s srt_epoll_wait() as LISTENER succeeded", step, s->mcf_direction_id);
    sockaddr_storage peer{};
    int plen = sizeof peer;
    const SRTSOCKET lsock = sock_of(s);
    const SRTSOCKET acc = srt_accept(lsock, reinterpret_cast<sockaddr *>(&peer), &plen);
    if (acc == SRT_INVALID_SOCK) {
        // Closes the listening socket as well, without an alarm, so the next call binds and
        // listens afresh.
        fail(s, SQ_LOG_INFO, step, "srt_accept() as LISTENER", false);
        return;
    }
    char host[NI_MAXHOST];
    const int rc = getnameinfo(reinterpret_cast<sockaddr *>(&peer), socklen_t(plen), host, sizeof host, nullptr, 0,
                               NI_NUMERICHOST);
    if (rc == 0)
        mcf_post_log(SQ_LOG_INFO, "%s: %s SRT now LISTENER to CALLER %s", step, s->mcf_direction_id, host);
    else
        mcf_post_log(SQ_LOG_INFO, "%s: %s SRT now LISTENER to CALLER (host name error %s)", step, s->mcf_direction_id,
                     gai_strerror(rc));
    // A session serves one caller: the listening socket goes once a caller is accepted, and the
    // accepted socket takes its place in `sock`. Until this session is closed no second caller can
    // get in.
    srt_epoll_remove_usock(s->epoll_id, lsock);
    srt_close(lsock);
    s->sock.store(acc, std::memory_order_release);
    // The state on record may belong to the listening socket; 0 makes the next look at the
    // accepted socket count as a change.
    f.prev_sock_status = SRT_SOCKSTATUS(0);
    f.listener_connected = true;
}

// Binds once, then connects unless the socket is already connecting or connected. Later calls
// during the handshake skip both and return true, so that the state is checked.
bool connect_as_rendezvous(srt_control *s)
{
    const char *step = "connect_as_rendezvous";
    srt_flags_t &f = s->flags;
    if (!f.rendezvous_bound) {
        addrinfo *local = nullptr;
        // Binds to dest_port on the local side too: in rendezvous mode both ends use the same port
        // number. This list is local and is freed right after the bind, apart from reminfo, which
        // holds the remote address.
        if (const int rc = resolve(s->local_node[0] ? s->local_node : "0.0.0.0", s->dest_port, true, &local); rc != 0) {
            mcf_post_log(SQ_LOG_INFO, "%s: %s getaddrinfo() as RENDEZVOUS error %s", step, s->mcf_direction_id,
                         gai_strerror(rc));
            close_connection(s, true);
            return false;
        }
        const int rc = srt_bind(sock_of(s), local->ai_addr, int(local->ai_addrlen));
        freeaddrinfo(local);
        if (rc == SRT_ERROR) {
            fail(s, SQ_LOG_INFO, step, "srt_bind() as RENDEZVOUS", true);
            return false;
        }
        mcf_post_log(SQ_LOG_INFO, "%s: %s srt_bind() as RENDEZVOUS succeeded", step, s->mcf_direction_id);
        f.rendezvous_bound = true;
    }
    const SRT_SOCKSTATUS st = srt_getsockstate(sock_of(s));
    if (st != SRTS_CONNECTING && st != SRTS_CONNECTED) {
        // The first connect uses the address open_socket resolved. That list is freed after each
        // attempt, so a further one has to resolve it again.
        if (!s->reminfo) {
            if (const int rc = resolve(s->dest_node, s->dest_port, false, &s->reminfo); rc != 0) {
                s->reminfo = nullptr;
                mcf_post_log(SQ_LOG_INFO, "%s: %s getaddrinfo() for remote address as RENDEZVOUS error %s", step,
                             s->mcf_direction_id, gai_strerror(rc));
                close_connection(s, true);
                return false;
            }
            s->addrinfo_active = 1;
        }
        const int rc = srt_lib_connect(sock_of(s), s->reminfo->ai_addr, int(s->reminfo->ai_addrlen));
        free_reminfo(s);
        if (rc == SRT_ERROR) {
            fail(s, SQ_LOG_INFO, step, "srt_connect() as RENDEZVOUS", false);
            return false;
        }
        mcf_post_log(SQ_LOG_INFO, "%s: %s srt_connect() as RENDEZVOUS succeeded", step, s->mcf_direction_id);
        f.rendezvous_connected = true;
    }
    return f.rendezvous_connected;
}

// Last step of each round. Connected finishes the set-up, a dead socket starts over without an
// alarm, and any other state, such as CONNECTING, changes nothing, so the next round looks again.
void connected_socket_state(srt_control *s)
{
    const SRT_SOCKSTATUS st = get_socket_status(s);
    if (st == SRTS_CONNECTED) {
        const char *step = "post_connect_sockopts";
        // Set again because a listener's accepted socket did not go through
        // pre_configure_sockopts. On failure the connection is already closed.
        if (!set_int(s, step, SRTO_SNDSYN, "SRTO_SNDSYN", 0) || !set_int(s, step, SRTO_RCVSYN, "SRTO_RCVSYN", 0))
            return;
        // The epoll set is waited on only while listening for a caller, so the connected socket
        // has no use for it. A failure here is logged and the session goes on.
        if (s->epoll_id > 0 && srt_epoll_remove_usock(s->epoll_id, sock_of(s)) != 0) {
            last_error e;
            mcf_post_log(SQ_LOG_WARN, "%s: %s post srt_connect_remove_usock() error %d %d:%s", step,
                         s->mcf_direction_id, e.code, e.sys, e.text);
        }
        int sndbuf = 0;
        if (get_int(s, SRTO_SNDBUF, &sndbuf) == 0)
            s->sndbuf_bytes = sndbuf;
        // Stored with release after sndbuf_bytes, so a thread that sees the flag in
        // srt_helper_bstats also sees the buffer size its percentage is divided by.
        s->flags.connected_to_remote.store(true, std::memory_order_release);
        log_connection_settings(s);
        mcf_post_log(SQ_LOG_INFO, "%s: %s SRT connected = %d", "srt_helper_connect", s->mcf_direction_id, 1);
    } else if (st == SRTS_BROKEN || st == SRTS_CLOSING || st == SRTS_CLOSED || st == SRTS_NONEXIST) {
        mcf_post_log(SQ_LOG_INFO, "%s: %s %s SRT restarting connection process", "connected_socket_state",
                     s->mcf_direction_id, srt_sock_status_name(st));
        close_connection(s, false);
    }
}

} // namespace

const char *srt_sock_status_name(int state)
{
    // Takes a plain int and checks both ends, so 0, negative values and states newer than the
    // table give "N/A".
    return state >= 0 && state < int(sizeof kSockStatus / sizeof kSockStatus[0]) ? kSockStatus[state] : "N/A";
}

bool srt_lib_is_started(void)
{
    std::lock_guard<std::mutex> lock(g_lib_mutex);
    return g_lib_started;
}

// Fills in who the session belongs to and where it goes; texts too long for their fields are cut.
// It opens nothing: the values take effect in the steps that srt_helper_connect runs.
void srt_control_set_owner(srt_control *s, const char *what, int id, const char *label, srt_receive_send_t dir,
                           const char *intf, const char *node, int port, bool srt_on)
{
    s->id = id;
    std::snprintf(s->label, sizeof s->label, "%s", label);
    std::snprintf(s->mcf_direction_id, sizeof s->mcf_direction_id, "%s %d", what, id);
    s->receive_send = dir;
    std::snprintf(s->dest_intf, sizeof s->dest_intf, "%.8s", intf);
    std::snprintf(s->dest_node, sizeof s->dest_node, "%s", node);
    s->dest_port = port;
    // If the interface has no address, local_node keeps what it had; when that is empty, the bind
    // falls back to 0.0.0.0.
    if (const char *ip = kd_system_get_intf_ip_address(intf))
        std::snprintf(s->local_node, sizeof s->local_node, "%s", ip);
    s->fips_mode = srt_on ? fips_mode : 0;
    if (srt_on)
        mcf_post_log(SQ_LOG_DEBUG, "%s %d (SRT): Setting FIPS mode to %s", what, id,
                     fips_mode ? "ENABLED" : "DISABLED");
    else
        mcf_post_log(SQ_LOG_DEBUG, "%s %d (IP): FIPS mode is DISABLED (fixed, cannot be changed)", what, id);
}

void srt_helper_read_stats(srt_control *self, srt_stats_t *out)
{
    // Copies the whole structure under the lock, so a reader does not see half of an update by
    // srt_helper_bstats.
    std::lock_guard<std::mutex> lock(self->stats_lock);
    *out = self->stats;
}

extern "C" {

// Meant to be called again and again: each call goes as far as it can without blocking and leaves
// the rest to the next. It does nothing once the fail alarm is set, until srt_helper_cleanup
// resets it.
void srt_helper_connect(srt_control *s)
{
    if (!s || s->flags.fail_alarm_is_set)
        return;
    if (!s->lib_open) {
        mcf_post_log(SQ_LOG_INFO, "%s: %s srt_startup() beginning connection process on %s", "startup",
                     s->mcf_direction_id, s->dest_intf);
        const int rc = lib_start();
        mcf_post_log(SQ_LOG_DEBUG, "%s: %s srt_startup() done: %d", "startup", s->mcf_direction_id, rc);
        srt_setloglevel(int(s->log_level));
        // Levels 0 and 1, "Off" and "NA", install no handler. The mask keeps the index within the
        // eight names.
        if (int(s->log_level) > 1) {
            mcf_post_log(SQ_LOG_INFO, "%s: %s SRT log level set to %s", "startup", s->mcf_direction_id,
                         kLogLevel[s->log_level & 7]);
            for (int fa : {11, 22, 23, 4, 24})
                srt_addlogfa(fa);
            // Leaves time, thread, severity and line end out of the message text; the handler gets
            // area and level as arguments of their own.
            srt_setlogflags(SRT_LOGF_DISABLE_TIME | SRT_LOGF_DISABLE_THREADNAME | SRT_LOGF_DISABLE_SEVERITY |
                            SRT_LOGF_DISABLE_EOL);
            srt_setloghandler(const_cast<char *>("SRTLIB"), log_handler);
        }
        s->lib_open = true;
    }
    // close_connection releases the set and puts 0 here, so each new attempt creates its own.
    if (s->epoll_id <= 0) {
        const int eid = srt_epoll_create();
        if (eid < 0) {
            fail(s, SQ_LOG_WARN, "init_connection", "srt_epoll_create()", true);
            return;
        }
        s->epoll_id = eid;
    }
    if (sock_of(s) <= 0 && !open_socket(s))
        return;
    // Skipped when the session is already up; the call then goes straight to
    // connected_socket_state, which notices a lost connection.
    if (!s->flags.connected_to_remote.load(std::memory_order_acquire)) {
        bool go_on = false;
        switch (s->srt_connect) {
        case SRT_CALLER: go_on = connect_as_caller(s); break;
        case SRT_LISTENER:
            connect_as_listener(s);
            go_on = s->flags.listener_connected;
            break;
        case SRT_RENDEZVOUS: go_on = connect_as_rendezvous(s); break;
        }
        if (!go_on)
            return;
    }
    connected_socket_state(s);
}

// True from a successful listen until a caller is accepted, the time in which a listener without a
// peer is normal and not a fault. Null gives false.
bool srt_helper_awaits_caller(const srt_control *s)
{
    return s && s->srt_connect == SRT_LISTENER && s->flags.listener_listening && !s->flags.listener_connected &&
           !s->flags.fail_alarm_is_set;
}

// Not a plain query: it publishes a changed state and closes a broken, closed or vanished
// connection without an alarm, so the next srt_helper_connect starts over. A socket in CLOSING
// just gives false.
bool srt_helper_is_connected(srt_control *s)
{
    if (!s || sock_of(s) <= 0)
        return false;
    const SRT_SOCKSTATUS st = get_socket_status(s);
    if (st == SRTS_CONNECTED)
        return true;
    if (st == SRTS_BROKEN || st == SRTS_CLOSED || st == SRTS_NONEXIST) {
        mcf_post_log(SQ_LOG_INFO, "%s: %s srt_getsockstate() status %s, closing connection", "srt_helper_is_connected",
                     s->mcf_direction_id, srt_sock_status_name(st));
        close_connection(s, false);
    }
    return false;
}

void srt_helper_bstats(srt_control *s, bool clear)
{
    if (!s)
        return;
    const SRTSOCKET sock = sock_of(s);
    // Asked to clear, without a socket or before the connection is up, it zeroes the numbers and
    // does not ask the library.
    if (clear || sock <= 0 || !s->flags.connected_to_remote.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(s->stats_lock);
        zero_locked(s->stats);
        return;
    }
    SRT_TRACEBSTATS p{};
    // The 1 resets the library's interval counters, so pktSent and pktRetrans cover the time since
    // the previous call while the totals run on. A second regular caller would split the
    // intervals. If the call fails, the zeroed structure is what gets published.
    if (const int rc = srt_bstats(sock, &p, 1); rc != 0) {
        last_error e;
        mcf_post_log(SQ_LOG_INFO, "%s: %s srt_bstats() returned error %d, %d:%s", "srt_helper_bstats",
                     s->mcf_direction_id, rc, e.code, e.text);
    }
    // Locked only after the library has answered, so readers do not wait for that call.
    std::lock_guard<std::mutex> lock(s->stats_lock);
    srt_stats_t &st = s->stats;
    st.srt_pkt_send_loss_total = p.pktSndLossTotal;
    st.srt_pkt_recv_loss_total = p.pktRcvLossTotal;
    st.srt_pkt_retrans_total = p.pktRetransTotal;
    st.srt_pkt_send_drop_total = p.pktSndDropTotal;
    st.srt_pkt_recv_drop_total = p.pktRcvDropTotal;
    st.srt_pkt_flow_window = p.pktFlowWindow;
    st.srt_pkt_flight_size = p.pktFlightSize;
    st.srt_byte_avail_send_buffer_size = p.byteAvailSndBuf;
    st.srt_byte_avail_recv_buffer_size = p.byteAvailRcvBuf;
    st.srt_pkt_send_buffer_not_acked = p.pktSndBuf;
    srt_helper_format_duration(st.srt_duration, p.msTimeStamp / 1000);
    srt_helper_format_rtt(st.srt_rtt, p.msRTT);
    if (s->receive_send == SRT_SEND)
        srt_helper_format_mbps_rate(st.srt_mbps_send_rate, p.mbpsSendRate);
    else
        srt_helper_format_mbps_rate(st.srt_mbps_recv_rate, p.mbpsRecvRate);
    // Resent packets as a share of those sent in the interval: 5 of 1000 give "0.50%". With
    // nothing sent it is 0, which avoids a division by zero.
    srt_helper_format_period_packet_loss_pct(st.srt_period_packet_loss_pct,
                                             p.pktRetrans && p.pktSent ? p.pktRetrans * 100.0 / double(p.pktSent) : 0);
    // The share of the send buffer that is free.
    srt_helper_format_buffer_avail(st.srt_buffer_avail, p.byteAvailSndBuf && s->sndbuf_bytes > 0
                                                            ? p.byteAvailSndBuf * 100.0 / s->sndbuf_bytes
                                                            : 0);
}

void srt_helper_cleanup(srt_control *s)
{
    if (!s)
        return;
    // Read first, because close_connection resets the flag. Clearing the alarm here, and the flag
    // with it, is what allows srt_helper_connect to try again.
    const bool alarmed = s->flags.fail_alarm_is_set;
    close_connection(s, false);
    if (alarmed)
        raise_alarm(s, ALARM_INACTIVE);
}

// Undoes lib_start and does nothing if the library is not running. The lock is held throughout, so
// no session can start the library halfway; afterwards lib_start may start it again.
void srt_lib_fini(void)
{
    std::lock_guard<std::mutex> lock(g_lib_mutex);
    if (!g_lib_started)
        return;
    // No call into this code once it may be unloaded.
    srt_setloghandler(nullptr, nullptr);
    srt_cleanup();
    g_lib_started = false;
}

// ---- formatters ----

void srt_helper_format_duration(char *field, int64_t seconds)
{
    const int64_t s = seconds < 0 ? 0 : seconds;
    // Capped at eight digits, which bounds the text and keeps the cast to int in range.
    const int64_t days = s / 86400 > 99999999 ? 99999999 : s / 86400;
    // 93784 seconds give "1 Days, 02 Hours, 03 Minutes, 04 Seconds". The field must hold
    // MCF_SRT_DURATION_LEN bytes.
    std::snprintf(field, MCF_SRT_DURATION_LEN, "%d Days, %.2d Hours, %.2d Minutes, %.2d Seconds", int(days),
                  int(s % 86400 / 3600), int(s % 3600 / 60), int(s % 60));
}
// The field must have the full MCF_SRT_RTT_LEN bytes, as the length is not passed in; the next
// three rely on their own constants alike. 12.3456 gives "12.346 ms" if that fits, otherwise fewer
// decimals.
void srt_helper_format_rtt(char *field, double ms) { fit(field, MCF_SRT_RTT_LEN, ms, 3, " ms"); }
void srt_helper_format_mbps_rate(char *field, double mbps) { fit(field, MCF_SRT_RATE_LEN, mbps, 6, " Mbps"); }
void srt_helper_format_buffer_avail(char *field, double pct) { fit(field, MCF_SRT_PCT_LEN, pct, 2, "%"); }
void srt_helper_format_period_packet_loss_pct(char *field, double pct) { fit(field, MCF_SRT_PCT_LEN, pct, 2, "%"); }

} // extern "C"
