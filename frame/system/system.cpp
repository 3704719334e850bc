// System control: link and IPv4 address state of eth0..eth2 from route
// netlink (RFC 3549), the system bus for host name, time zone and NTP state,
// and the small interface queries the settings and plug-ins use.
#include <kerrow/alarm.h>
#include <kerrow/command.h>
#include <kerrow/cuvent.h>
#include <kerrow/frame.h>
#include <kerrow/log.h>
#include <kerrow/param.h>
#include <kerrow/system.h>

#include "../frame_internal.h"
#include "system_internal.h"

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <systemd/sd-bus.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Keeps a small table of link and IPv4 state for three Ethernet ports plus cached time settings,
// fed by two descriptors that the frame's loop watches. Netlink data runs from on_netlink through
// on_nl_message to handle_link or handle_addr, which update the table and emit events. Bus traffic
// runs through on_sdbus, which also starts reconnection; answers to asynchronous calls arrive
// later in the reply callbacks, so the getters show the last value received, not a live one.
// kd_system_init has to fill the table before any lookup, and kd_system_fini stops the watchers
// before it closes the sockets. The shared globals carry no lock.
const char *me() { return kd_frame_plugin_get_name(nullptr); }

// One row per known port. The name points at a string literal, so rows own nothing; address_state
// holds dotted IPv4 text, at most 15 characters and the terminator.
struct device_state {
    // Null until reset_devices has run, and find_device hands it straight to strcmp.
    const char *name;
    // Zero means down and nonzero means up; the value is a masked flag bit, not a strict 0 or 1.
    uint32_t link_state;
    char address_state[20];
};

/* loop thread only */
std::array<device_state, 3> g_devices;
// Owned here from a successful kd_system_init to kd_system_fini; null means that there is no
// netlink socket, and both send_dump and on_netlink check for that.
mnl_socket *g_nl = nullptr;
// Owned reference, set by bus_open and dropped by bus_release. Reconnection replaces it, so a copy
// must not be kept across a call to on_sdbus.
sd_bus *g_bus = nullptr;
// Set only when a message from the bus daemon's own path has been seen. An open g_bus alone is not
// enough, so callers test both before they send.
int g_system_bus_running = 0;
bool g_cfg_ntpsynchronized = false;
char g_cfg_tzname[64] = "";

void reset_devices()
{
    g_devices = {device_state{"eth0", 0, "0.0.0.0"}, device_state{"eth1", 0, "0.0.0.0"},
                 device_state{"eth2", 1, "0.0.0.0"}};
}

// Exact, case-sensitive match. Null is an ordinary result, because netlink also reports interfaces
// that have no row, such as the loopback.
device_state *find_device(const char *name)
{
    for (auto &d : g_devices)
        if (std::strcmp(d.name, name) == 0)
            return &d;
    return nullptr;
}

// Copies at most size-1 characters and terminates.
void copy_text(char *dst, size_t size, const char *src)
{
    // The size must be at least 1, since size - 1 would wrap around for 0. A null source gives an
    // empty string.
    const size_t n = src ? strnlen(src, size - 1) : 0;
    if (n)
        std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// ---- route netlink ----

int send_dump(mnl_socket *sock, uint16_t type, uint8_t family)
{
    // A null socket is refused here, so both public dump requests accept one and return -1.
    if (!sock)
        return -1;
    // Aligned for nlmsghdr because libmnl writes the header structure directly into these bytes.
    alignas(nlmsghdr) char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // The number is not matched against replies: on_netlink passes 0 to mnl_cb_run, which turns
    // the sequence check off.
    nlh->nlmsg_seq = 1234;
    auto *gen = static_cast<rtgenmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtgenmsg)));
    gen->rtgen_family = family;
    // Success means only that the request was sent. The answer arrives later on the same socket,
    // as ordinary messages for on_nl_message.
    return mnl_socket_sendto(sock, nlh, nlh->nlmsg_len) < 0 ? -1 : 0;
}

// mnl_attr_for_each without its C-only pointer conversions.
template <typename Fn> void for_each_attr(const nlmsghdr *nlh, size_t offset, Fn fn)
{
    // The end of the message is fixed, so the remaining length is worked out anew for each
    // attribute; mnl_attr_ok ends the walk when what is left cannot hold one. A return inside fn
    // skips one attribute and does not stop the walk.
    const auto *tail = static_cast<const char *>(mnl_nlmsg_get_payload_tail(nlh));
    for (auto *attr = static_cast<const nlattr *>(mnl_nlmsg_get_payload_offset(nlh, offset));
         mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char *>(attr))); attr = mnl_attr_next(attr))
        fn(attr);
}

// Serves both RTM_NEWLINK and RTM_DELLINK and judges the link by its flags alone. The event goes
// out for every interface, with or without a table row, and also when the state has not changed.
void handle_link(const nlmsghdr *nlh)
{
    // Asks for the IPv4 addresses again on each link message. The answer comes through a later
    // receive and handle_addr, so the table's addresses are not yet refreshed when the event below
    // is emitted.
    kd_system_request_addr_dump(g_nl);
    const auto *ifm = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(nlh));
    system_link_change_data data{};
    copy_text(data.device_name, sizeof data.device_name, "unknown");
    for_each_attr(nlh, sizeof(*ifm), [&](const nlattr *attr) {
        // The attribute is checked to be a terminated string before it is read as one; otherwise
        // the name stays "unknown", which matches no table row.
        if (mnl_attr_get_type(attr) == IFLA_IFNAME && mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0)
            std::snprintf(data.device_name, sizeof data.device_name, "%.19s", mnl_attr_get_str(attr));
    });
    const bool running = ifm->ifi_flags & IFF_RUNNING;
    KD_LOG(KD_LOG_NOTICE, "[%s] [system] index=%d type=%d flags=%d family=%d %s\n", me(), ifm->ifi_index, ifm->ifi_type,
           ifm->ifi_flags, ifm->ifi_family, running ? "[RUNNINNG]" : "[NOT RUNNING]");
    // Masking keeps the bit itself: IFF_RUNNING is 0x40, so a running link gives 64 and not 1.
    // Listeners and callers have to test for nonzero.
    data.up = static_cast<int>(ifm->ifi_flags & IFF_RUNNING);
    if (device_state *d = find_device(data.device_name))
        d->link_state = static_cast<uint32_t>(data.up);
    kd_cuvent_emit(nullptr, "system_link_change", &data);
}

void handle_addr(const nlmsghdr *nlh)
{
    const auto *ifa = static_cast<const ifaddrmsg *>(mnl_nlmsg_get_payload(nlh));
    const char *what = nlh->nlmsg_type == RTM_DELADDR     ? "DELADDR detected"
                       : (nlh->nlmsg_flags & NLM_F_MULTI) ? "GETADDR detected"
                                                          : "NEWADDR detected";
    KD_LOG(KD_LOG_NOTICE, "[%s] [system] index %d %s\n", me(), ifa->ifa_index, what);
    char text[INET6_ADDRSTRLEN] = "";
    for_each_attr(nlh, sizeof(*ifa), [&](const nlattr *attr) {
        if (mnl_attr_get_type(attr) != IFA_ADDRESS)
            return;
        // The payload must hold a whole address, 4 or 16 bytes, before inet_ntop reads it. Another
        // family gives 0, which leaves the text empty.
        const size_t need = ifa->ifa_family == AF_INET ? 4 : ifa->ifa_family == AF_INET6 ? 16 : 0;
        if (need && mnl_attr_get_payload_len(attr) >= need)
            inet_ntop(ifa->ifa_family, mnl_attr_get_payload(attr), text, sizeof text);
    });
    if (nlh->nlmsg_type == RTM_DELADDR) {
        // The state keeps the old address: a later NEWADDR reports the next.
        KD_LOG(KD_LOG_INFO, "[%s] Deleted address is %s\n", me(), text);
        return;
    }
    char name[IFNAMSIZ + 8];
    // The message carries only an index, so the name is asked from the kernel; if that fails,
    // "unknown" finds no row and the message ends below.
    kd_system_get_if_name(name, sizeof name, static_cast<int>(ifa->ifa_index));
    device_state *d = find_device(name);
    // IPv6 addresses are logged above but never stored: address_state has room for 20 characters
    // and IPv6 text can be longer.
    if (!d || ifa->ifa_family != AF_INET || !*text || std::strcmp(d->address_state, text) == 0)
        return;
    copy_text(d->address_state, sizeof d->address_state, text);
    system_address_change_data data{};
    copy_text(data.device_name, sizeof data.device_name, name);
    copy_text(data.address, sizeof data.address, text);
    kd_cuvent_emit(nullptr, "system_address_change", &data);
}

// Called by libmnl, which is C, so no exception may pass through it; a message that throws is
// logged and dropped. MNL_CB_OK lets mnl_cb_run go on to the next message in the same buffer.
int on_nl_message(const nlmsghdr *nlh, void *) noexcept
{
    try {
        KD_LOG(KD_LOG_INFO, "[%s] Type %d\n", me(), nlh->nlmsg_type);
        switch (nlh->nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
            // The fixed header has to be present in full before the payload is cast to it; shorter
            // messages are ignored.
            if (mnl_nlmsg_get_payload_len(nlh) >= sizeof(ifinfomsg))
                handle_link(nlh);
            break;
        case RTM_NEWADDR:
        case RTM_DELADDR:
            if (mnl_nlmsg_get_payload_len(nlh) >= sizeof(ifaddrmsg))
                handle_addr(nlh);
            break;
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
            // Routes are only logged; no state or event depends on them.
            if (mnl_nlmsg_get_payload_len(nlh) >= sizeof(rtmsg)) {
                const auto *rt = static_cast<const rtmsg *>(mnl_nlmsg_get_payload(nlh));
                KD_LOG(KD_LOG_INFO, "[%s] [system] family %d %s\n", me(), rt->rtm_family,
                       nlh->nlmsg_type == RTM_NEWROUTE ? "NEWROUTE detected" : "DELROUTE detected");
            }
            break;
        default: break;
        }
    } catch (...) {
        KD_LOG(KD_LOG_ERR, "[%s] Netlink message type %d dropped: %s\n", me(), nlh->nlmsg_type, kd::exception_text());
    }
    return MNL_CB_OK;
}

void on_netlink(void *) noexcept
{
    if (!g_nl)
        return;
    const long page = sysconf(_SC_PAGESIZE);
    // The size is the page size, capped at 8192: a 4096-byte page gives 4096, a 16384-byte page
    // gives 8192, and a failed sysconf also gives 8192.
    std::vector<char> buf(static_cast<size_t>(page > 0 && page < 8192 ? page : 8192));
    // One receive per wake-up. A buffer may hold several messages, which mnl_cb_run walks through;
    // errors and empty reads wait for the next wake-up.
    const ssize_t n = mnl_socket_recvfrom(g_nl, buf.data(), buf.size());
    if (n <= 0)
        return;
    // Dumps and notifications share the socket: no sequence or port check.
    mnl_cb_run(buf.data(), static_cast<size_t>(n), 0, 0, on_nl_message, nullptr);
}

// ---- system bus ----

void on_sdbus(void *) noexcept;

// Works without a connection too. Flushing comes before closing so that queued calls still get
// out, and clearing the flag makes later senders return -1 until a new connection has heard from
// the daemon.
void bus_release()
{
    if (g_bus) {
        sd_bus_flush(g_bus);
        sd_bus_close(g_bus);
        g_bus = sd_bus_unref(g_bus);
    }
    g_system_bus_running = 0;
}

// Off the card only the bus that DBUS_SYSTEM_BUS_ADDRESS names is opened,
// by its address, so that sd-bus is never asked for this machine's own.
int bus_connect(sd_bus **bus)
{
    const std::optional<std::string> address = kd::system_bus_address();
    // No address at all means that there is no bus to use; the negative errno lets bus_open log it
    // like any other failure.
    if (!address)
        return -ENOMEDIUM;
    if (address->empty())
        return sd_bus_open_system(bus);
    int r = sd_bus_new(bus);
    if (r < 0)
        return r;
    // The address and the bus-client mode must be set before sd_bus_start. A failure here leaves
    // an allocated object in *bus, which the caller has to release.
    if ((r = sd_bus_set_address(*bus, address->c_str())) < 0 || (r = sd_bus_set_bus_client(*bus, 1)) < 0 ||
        (r = sd_bus_start(*bus)) < 0)
        return r;
    return 0;
}

bool bus_open(bool quiet = false)
{
    sd_bus *bus = nullptr;
    const int r = bus_connect(&bus);
    if (r < 0) {
        if (!quiet)
            KD_LOG(KD_LOG_ERR, "[%s] [system] Failed to open system bus %s\n", me(), std::strerror(-r));
        // Needed because bus_connect can fail after it has allocated the object; sd_bus_unref
        // accepts null for the earlier failures. g_bus is assigned only on success.
        sd_bus_unref(bus);
        return false;
    }
    g_bus = bus;
    return true;
}

// The message is borrowed: the callers drop the reference after this returns. A message from the
// daemon's own path is the sign that the bus is usable, which opens the way for get_property and
// the send functions.
void on_bus_message(sd_bus_message *m)
{
    const char *path = sd_bus_message_get_path(m);
    // The path is tested for null first, since replies carry none.
    if (path && std::strcmp(path, "/org/freedesktop/DBus") == 0) {
        KD_LOG(KD_LOG_NOTICE, "[%s] [system] bus running!\n", me());
        g_system_bus_running = 1;
        // The time zone parameter becomes writable only on a master frame, and only once the bus
        // that carries the change is there.
        if (kd_carrier_frame_is_master())
            if (param_context *tz = frame_get_tz_param())
                kd_param_set_readwrite(tz, PARAMCTRL_RDWR_NOPERSIST);
    }
    const char *sender = sd_bus_message_get_sender(m);
    KD_LOG(KD_LOG_INFO, "[%s] [system] path: %s, sender: %s, open? %d, bus fd? %d\n", me(), path ? path : "(null)",
           sender ? sender : "(null)", g_bus ? sd_bus_is_open(g_bus) : 0, g_bus ? sd_bus_get_fd(g_bus) : -1);
}

bool g_retrying = false; /* loop thread only */

// Opens the bus and watches it; what is already buffered is processed.
bool bus_attach(bool quiet)
{
    if (!bus_open(quiet))
        return false;
    // The watcher is tied to this connection's descriptor, so bus_reconnect has to stop it before
    // the connection is released.
    kd_frame_start_custom_watcher("sdbus", sd_bus_get_fd(g_bus), on_sdbus, nullptr, nullptr);
    // Messages that sd-bus has already read into memory do not make the descriptor readable again,
    // so waiting for the watcher could leave them lying.
    on_sdbus(nullptr);
    return true;
}

void on_bus_retry(void *) noexcept
{
    // If a connection already exists, the timer merely stops itself. The attempt is quiet, so a
    // long outage does not log an error on every tick.
    if (g_bus || bus_attach(true)) {
        kd_frame_stop_watcher("sdbus-retry", nullptr);
        g_retrying = false;
    }
}

// Reconnection: opened again at once; while the daemon is away, retried
// every second so that the connection comes back when it does.
void bus_reconnect()
{
    // Stopped before the release closes the descriptor; otherwise the loop would go on watching a
    // closed or reused number.
    kd_frame_stop_watcher("sdbus", nullptr);
    bus_release();
    // With g_retrying set, a timer is already registered and a second one is not added. If the
    // attempt succeeded meanwhile, that timer finds g_bus set and ends itself.
    if (bus_attach(false) || g_retrying)
        return;
    g_retrying = true;
    kd_frame_timeout_register("sdbus-retry", on_bus_retry, nullptr, 1.0, 1, nullptr);
}

// Drains the connection: a positive result means that something was processed and more may follow,
// 0 means that nothing is left. It can be re-entered through bus_reconnect and bus_attach, so
// nothing from the old connection may be used after that call.
void on_sdbus(void *) noexcept
{
    while (g_bus) {
        sd_bus_message *m = nullptr;
        const int r = sd_bus_process(g_bus, &m);
        // Handled before the result is judged, so a message delivered just before a disconnect is
        // not lost and its reference is always dropped.
        if (m) {
            on_bus_message(m);
            sd_bus_message_unref(m);
        }
        // A lost connection shows either as one of these two errors or as a bus that is no longer
        // open after a successful call.
        if (r == -ECONNRESET || r == -ENOTCONN || (r >= 0 && !sd_bus_is_open(g_bus))) {
            KD_LOG(KD_LOG_NOTICE, "[%s] [system] Restarting sdbus\n", me());
            bus_reconnect();
            // The nested on_sdbus has already drained the new connection, if there is one, so this
            // loop must not continue.
            return;
        }
        if (r < 0) {
            KD_LOG(KD_LOG_ERR, "[%s] [system] Error processing: %s\n", me(), std::strerror(-r));
            return;
        }
        if (r == 0)
            return;
    }
}

// Start-up: the bus is kept once it has processed something. The wait is
// bounded so that a daemon that never answers cannot hold up start-up.
void bus_start()
{
    if (!kd::system_bus_address()) {
        KD_LOG(KD_LOG_NOTICE, "[%s] [system] Not on the card: no system bus (DBUS_SYSTEM_BUS_ADDRESS is not set)\n",
               me());
        return;
    }
    if (!bus_open())
        return;
    // Each wait lasts at most 1000 microseconds, so 2000 rounds without an answer take about 2
    // seconds, plus processing time.
    for (int attempt = 0; attempt < 2000; ++attempt) {
        sd_bus_wait(g_bus, 1000);
        sd_bus_message *m = nullptr;
        const int r = sd_bus_process(g_bus, &m);
        if (m) {
            on_bus_message(m);
            sd_bus_message_unref(m);
        }
        if (r < 0) {
            KD_LOG(KD_LOG_ERR, "[%s] [system] Failed to process system bus %s\n", me(), std::strerror(-r));
            bus_release();
            return;
        }
        if (r > 0) {
            // The watcher starts only now, after the first progress; until then this loop alone
            // drives the connection.
            kd_frame_start_custom_watcher("sdbus", sd_bus_get_fd(g_bus), on_sdbus, nullptr, nullptr);
            on_sdbus(nullptr); // what is already buffered
            return;
        }
        KD_LOG(KD_LOG_NOTICE, "[%s] [system] Waiting for sdbus startup\n", me());
    }
    KD_LOG(KD_LOG_ERR, "[%s] [system] Failed to process system bus %s\n", me(), std::strerror(ETIMEDOUT));
    // Giving up drops the connection, so the send functions see a null g_bus and return -1.
    bus_release();
}

// True means that the reply is an error and has no result to read. The format must take exactly
// two strings, the plug-in name and the error text; the error's name stands in when it has no
// message.
bool bus_error(sd_bus_message *m, const char *fmt)
{
    const sd_bus_error *e = sd_bus_message_get_error(m);
    if (!e)
        return false;
    KD_LOG(KD_LOG_ERR, fmt, me(), e->message ? e->message : e->name);
    return true;
}

// The caller was told only that the call had been queued; a refusal by the service shows up here,
// in the log.
int on_hostname_reply(sd_bus_message *m, void *, sd_bus_error *) noexcept
{
    bus_error(m, "[%s] [system] Set Hostname Error: %s\n");
    return 0;
}

int on_timezone_set_reply(sd_bus_message *m, void *, sd_bus_error *) noexcept
{
    bus_error(m, "[%s] [system] Set Timezone Error: %s\n");
    return 0;
}

int on_ntp_reply(sd_bus_message *m, void *, sd_bus_error *) noexcept
{
    if (bus_error(m, "[%s] [system] Get NTPSynchronized Error: %s\n"))
        return 0;
    // Properties.Get wraps its result in a variant, so the container has to be entered before the
    // boolean can be read. Any failure keeps the previous cached value.
    int r = sd_bus_message_enter_container(m, 'v', "b");
    if (r < 0) {
        KD_LOG(KD_LOG_ERR, "[%s] [system] Get NTPSynchronized Error container: %s\n", me(), std::strerror(-r));
        return 0;
    }
    // sd-bus stores a D-Bus boolean as an int, so a C++ bool here would be overrun.
    int value = 0;
    r = sd_bus_message_read_basic(m, 'b', &value);
    if (r < 0) {
        KD_LOG(KD_LOG_ERR, "[%s] [system] Get NTPSynchronized Error reading: %s\n", me(), std::strerror(-r));
        return 0;
    }
    g_cfg_ntpsynchronized = value != 0;
    return 0;
}

int on_timezone_reply(sd_bus_message *m, void *, sd_bus_error *) noexcept
{
    if (bus_error(m, "[%s] [system] Get Timezone Error: %s\n"))
        return 0;
    int r = sd_bus_message_enter_container(m, 'v', "s");
    if (r < 0) {
        KD_LOG(KD_LOG_ERR, "[%s] [system] Get Timezone Error container: %s\n", me(), std::strerror(-r));
        return 0;
    }
    const char *zone = nullptr;
    r = sd_bus_message_read_basic(m, 's', &zone);
    if (r < 0 || !zone) {
        KD_LOG(KD_LOG_ERR, "[%s] [system] Get Timezone Error reading: %s\n", me(), std::strerror(r < 0 ? -r : EINVAL));
        return 0;
    }
    // The string belongs to the message and goes away with it, hence the copy; 63 characters and
    // the terminator fill the buffer.
    std::snprintf(g_cfg_tzname, sizeof g_cfg_tzname, "%.63s", zone);
    return 0;
}

// Sends an asynchronous Get and returns at once; the value reaches the cache when cb runs from bus
// processing. The result is -1 without a usable bus, a negative errno if the call cannot be sent,
// and otherwise not negative.
int get_property(const char *name, sd_bus_message_handler_t cb, const char *fail_fmt)
{
    if (!g_system_bus_running || !g_bus)
        return -1;
    const int r = sd_bus_call_method_async(g_bus, nullptr, "org.freedesktop.timedate1", "/org/freedesktop/timedate1",
                                           "org.freedesktop.DBus.Properties", "Get", cb, nullptr, "ss",
                                           "org.freedesktop.timedate1", name);
    if (r < 0)
        KD_LOG(KD_LOG_ERR, fail_fmt, me(), std::strerror(-r));
    return r;
}

} // namespace

namespace kd::sys {
bool bus_running() { return g_system_bus_running != 0; }
// Points into the shared buffer, so the text changes with the next reply or set_tzname call.
const char *tzname() { return g_cfg_tzname; }
void set_tzname(const char *zone) { std::snprintf(g_cfg_tzname, sizeof g_cfg_tzname, "%.63s", zone ? zone : ""); }
bool ntp_synchronized() { return g_cfg_ntpsynchronized; }
} // namespace kd::sys

extern "C" {

// Netlink is required and a failure there returns -1 with g_nl null. The system bus is optional:
// bus_start reports its own problems and the result is still 0.
KD_API int kd_system_init(void)
{
    KD_LOG(KD_LOG_NOTICE, "[%s] [system] Initializing\n", me());
    // Must come before the watchers and bus_start, because lookups compare against the row names.
    reset_devices();
    kd_alarm_register("NTP sync loss", "Triggers when NTP sync is lost. Clears when sync recovered.");
    g_nl = mnl_socket_open(NETLINK_ROUTE);
    if (!g_nl) {
        KD_LOG(KD_LOG_ERR, "[%s] [system] mnl socket open error %s\n", me(), std::strerror(errno));
        return -1;
    }
    if (mnl_socket_bind(g_nl, RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE, MNL_SOCKET_AUTOPID) < 0) {
        KD_LOG(KD_LOG_ERR, "[%s] [system] mnl socket bind error %s\n", me(), std::strerror(errno));
        mnl_socket_close(g_nl);
        g_nl = nullptr;
        return -1;
    }
    // Fills the initial state. The request may precede the watcher, because the answer waits in
    // the socket's receive buffer.
    kd_system_request_link_dump(g_nl);
    kd_frame_start_custom_watcher("netlink", mnl_socket_get_fd(g_nl), on_netlink, nullptr, nullptr);
    bus_start();
    return 0;
}

// Watchers and the retry timer go first, so that no callback is left registered for a descriptor
// closed below. It also copes with a partly finished start.
KD_API void kd_system_fini(void)
{
    kd_frame_stop_watcher("netlink", nullptr);
    kd_frame_stop_watcher("sdbus", nullptr);
    kd_frame_stop_watcher("sdbus-retry", nullptr);
    g_retrying = false;
    if (g_nl) {
        mnl_socket_close(g_nl);
        g_nl = nullptr;
    }
    bus_release();
}

KD_API int kd_system_request_link_dump(struct mnl_socket *sock) { return send_dump(sock, RTM_GETLINK, AF_PACKET); }
KD_API int kd_system_request_addr_dump(struct mnl_socket *sock) { return send_dump(sock, RTM_GETADDR, AF_INET); }

// Reads the table without asking the kernel. Returns -1 for null or an unknown name, 0 for down
// and a positive value for up, which is 64 after a link message; treating the result as a plain
// boolean would count -1 as up.
KD_API int kd_system_link_is_up(const char *ifname)
{
    const device_state *d = ifname ? find_device(ifname) : nullptr;
    return d ? static_cast<int>(d->link_state) : -1;
}

KD_API char *kd_system_get_if_name(char *buf, size_t len, int if_index)
{
    if (!buf || len == 0)
        return buf;
    // The fallback is written first, so every later failure can return a usable string.
    std::snprintf(buf, len, "%s", "unknown");
    // The socket carries no traffic; it only gives ioctl a descriptor to work on.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return buf;
    ifreq ifr{};
    ifr.ifr_ifindex = if_index;
    // The precision bounds the read to the fixed-size array, whether or not it ends in a zero.
    if (ioctl(fd, SIOCGIFNAME, &ifr) == 0)
        std::snprintf(buf, len, "%.*s", IFNAMSIZ, ifr.ifr_name);
    close(fd);
    return buf;
}

KD_API char *kd_system_get_mac_address(char *buf, size_t len, const char *device)
{
    if (!buf || len == 0)
        return buf;
    std::snprintf(buf, len, "%s", "00:00:00:00:00:00");
    // The longest accepted name has 15 characters, so the zero-filled ifr_name keeps its
    // terminator after the copy.
    if (!device || std::strlen(device) >= IFNAMSIZ)
        return buf;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return buf;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, device, std::strlen(device));
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) == 0) {
        const auto *h = reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data);
        // The full text needs 18 bytes with the terminator; a smaller buffer gets a shortened one.
        std::snprintf(buf, len, "%02X:%02X:%02X:%02X:%02X:%02X", h[0], h[1], h[2], h[3], h[4], h[5]);
    }
    close(fd);
    return buf;
}

// Returns the first match as a pointer into the caller's list, valid only until that list is
// freed. A null device matches nothing.
static ifaddrs *find_ifaddr(const char *device, ifaddrs *list, int family)
{
    for (ifaddrs *i = list; device && i; i = i->ifa_next) {
        // getifaddrs may leave ifa_addr null for an interface without an address, so it is tested
        // before the family is read.
        if (!i->ifa_name || !i->ifa_addr || i->ifa_addr->sa_family != family || std::strcmp(i->ifa_name, device))
            continue;
        // Packet entries without data are skipped, because kd_system_get_packet_stats copies from
        // ifa_data without testing it again.
        if (family == AF_PACKET && !i->ifa_data)
            continue;
        return i;
    }
    return nullptr;
}

KD_API struct ifaddrs *kd_system_ifaddr_get_packet(const char *device, struct ifaddrs *list)
{
    return find_ifaddr(device, list, AF_PACKET);
}
KD_API struct ifaddrs *kd_system_ifaddr_get_ip4(const char *device, struct ifaddrs *list)
{
    return find_ifaddr(device, list, AF_INET);
}
KD_API struct ifaddrs *kd_system_ifaddr_get_ip6(const char *device, struct ifaddrs *list)
{
    return find_ifaddr(device, list, AF_INET6);
}

KD_API int kd_system_get_packet_stats(struct rtnl_link_stats *stats, const char *device, struct ifaddrs *list)
{
    const ifaddrs *i = kd_system_ifaddr_get_packet(device, list);
    if (!i || !stats)
        return -1;
    // A copy, so the numbers stay valid after the list has been freed.
    std::memcpy(stats, i->ifa_data, sizeof *stats);
    return 0;
}

KD_API int kd_system_address_is_valid(const char *ifname) { return cfg_ethernet_address_is_valid(ifname); }
KD_API const char *kd_system_get_intf_ip_address(const char *ifname) { return cfg_ethernet_get_address(ifname); }

// A result that is not negative means queued, not applied; on_hostname_reply gets the outcome. The
// trailing 1 is the "b" argument, which sd-bus takes as an int.
KD_API int kd_system_send_hostname(const char *hostname)
{
    if (!g_system_bus_running || !g_bus || !hostname)
        return -1;
    const int r = sd_bus_call_method_async(g_bus, nullptr, "org.freedesktop.hostname1", "/org/freedesktop/hostname1",
                                           "org.freedesktop.hostname1", "SetStaticHostname", on_hostname_reply, nullptr,
                                           "sb", hostname, 1);
    if (r < 0)
        KD_LOG(KD_LOG_ERR, "[%s] [system] Failed to call SetStaticHostname %s\n", me(), std::strerror(-r));
    return r;
}

// Leaves the cached zone name alone; it changes through set_tzname or the reply to
// kd_system_request_timezone.
KD_API int kd_system_send_timezone(const char *timezone)
{
    if (!g_system_bus_running || !g_bus || !timezone)
        return -1;
    const int r = sd_bus_call_method_async(g_bus, nullptr, "org.freedesktop.timedate1", "/org/freedesktop/timedate1",
                                           "org.freedesktop.timedate1", "SetTimezone", on_timezone_set_reply, nullptr,
                                           "sb", timezone, 1);
    if (r < 0)
        KD_LOG(KD_LOG_ERR, "[%s] [system] Failed to call SetTimezone %s\n", me(), std::strerror(-r));
    return r;
}

KD_API int kd_system_request_timezone(void)
{
    return get_property("Timezone", on_timezone_reply, "[%s] [system] Failed to call Get Timezone %s\n");
}

KD_API void kd_system_request_ntp_synchronized(void)
{
    get_property("NTPSynchronized", on_ntp_reply, "[%s] [system] Failed to call Get NTPSynchronized %s\n");
}

} // extern "C"
