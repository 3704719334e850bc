// SRT sessions on a simulated card against srt-live-transmit in the
// chassis namespace (over eth1 and its veth peer): outputs and inputs as
// caller, listener and rendezvous carry their data byte-exact and refresh
// their status; encryption with the right, a wrong and an unusable
// passphrase; invalid addresses raise "SRT Fail" once and a rebuild clears
// it; a peer that goes away and comes back; the FIPS option that Debian's
// library refuses; and a plug-in stop with sessions up leaves no library
// thread. Needs root and srt-live-transmit; skips otherwise.
#include "ingress/ingress.h"
#include "ingress/manager_input.h"
#include "mux/maintainer.h"
#include "mux/multiplexer.h"
#include "outputs/manager_output.h"
#include "scenario.h"
#include "srt/srt_helper.h"

#include <kerrow/alarm.h>
#include <kerrow/system.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Under ThreadSanitizer: lock orders and races inside libsrt (between its
// own threads and mutexes; it is not built for the sanitizer) are the
// library's; what this code does is still checked.
extern "C" const char *__tsan_default_suppressions();
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_suppressions()
{
    return "deadlock:srt::\nrace:srt::\n";
}

namespace {

using mcftest::scenario;

constexpr const char *kCardIp = "10.77.1.1";
constexpr const char *kPeerIp = "10.77.1.2";

// srt-live-transmit in a namespace; what it writes to its standard output
// lands in `out` (when given). Killed with the object.
class srt_peer {
public:
    srt_peer(const std::string &ns, const std::string &src, const std::string &dst, const std::string &out = "")
    {
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            rigproc::die_with_parent(parent);
            const int fd = ::open(out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int null = ::open("/dev/null", O_WRONLY);
            dup2(fd, 1);
            dup2(null, 2);
            execlp("ip", "ip", "netns", "exec", ns.c_str(), "srt-live-transmit", "-q", src.c_str(), dst.c_str(),
                   static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~srt_peer() { stop(); }
    srt_peer(const srt_peer &) = delete;
    srt_peer &operator=(const srt_peer &) = delete;
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// The log's lines that hold any of `words` (by default those of the SRT
// sessions).
std::string dump(const kdtest::LogCapture &log, std::initializer_list<std::string_view> words = {"SRT", "srt"})
{
    std::string s;
    for (const auto &l : log.lines())
        if (std::any_of(words.begin(), words.end(),
                        [&](std::string_view w) { return l.text.find(w) != std::string::npos; }))
            s += l.text + "\n";
    return s;
}

bool have_srt_live_transmit() { return rigproc::on_path("srt-live-transmit"); }

// The maintainer's SRT passes every 500 ms (statistics every 2 s), run on
// the loop under the write lock so that they never meet the maintainer's own.
class monitors {
public:
    monitors() { kd_frame_timeout_register(kName, tick, nullptr, 0.5, 1, nullptr); }
    ~monitors() { kd_frame_stop_watcher(kName, nullptr); }
    monitors(const monitors &) = delete;
    monitors &operator=(const monitors &) = delete;
    // Runs the loop for that many more passes.
    static void passes(unsigned count)
    {
        const unsigned until = n + count;
        mcftest::run_loop_until([until] { return n >= until; });
    }

private:
    static constexpr const char *kName = "srt-test-monitors";
    static inline unsigned n = 0;
    static void tick(void *)
    {
        mcf::write_lock lock;
        manager_inputs_datapath_monitor_srt_connection();
        manager_outputs_datapath_monitor_srt_connection();
        if (++n % 4 == 0) {
            manager_inputs_datapath_get_srt_stats();
            manager_outputs_datapath_get_srt_stats();
        }
    }
};

// The states the alarm of that label went through.
class alarm_watch {
public:
    alarm_watch(const std::string &label, plugin_load_info *pli) : label_(label)
    {
        kd_alarm_listener(label.c_str(), pli, on_alarm, this);
    }
    std::vector<int> states;

private:
    static void on_alarm(cuvent_wrapper *w)
    {
        auto *self = static_cast<alarm_watch *>(w->cb_ctx);
        self->states.push_back(static_cast<const kd_alarm *>(w->emit_ctx)->state);
    }
    std::string label_;
};

// Seven numbered packets a datagram; n datagrams.
std::vector<std::array<uint8_t, 188>> packets(unsigned datagrams, uint8_t seed)
{
    std::vector<std::array<uint8_t, 188>> v(datagrams * 7);
    for (size_t i = 0; i < v.size(); ++i) {
        v[i][0] = 0x47;
        v[i][1] = 0x01;
        v[i][2] = 0x00;
        v[i][3] = uint8_t(0x10 | (i % 16));
        for (size_t b = 4; b < 188; ++b)
            v[i][b] = uint8_t(i * 13 + b + seed);
        std::memcpy(&v[i][4], &i, sizeof i);
    }
    return v;
}

// A UDP socket on 127.0.0.1 in the chassis namespace, where the peer
// writes what it receives; collects every datagram's bytes.
class udp_sink {
public:
    udp_sink(const scenario &c, int port) : port_(port)
    {
        xsbsim::net_rig::enter in(c.rig().chassis());
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int big = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    ~udp_sink() { ::close(fd_); }
    udp_sink(const udp_sink &) = delete;
    udp_sink &operator=(const udp_sink &) = delete;
    std::string uri() const { return "udp://127.0.0.1:" + std::to_string(port_); }
    const std::string &bytes()
    {
        char buf[2048];
        ssize_t n;
        while ((n = recv(fd_, buf, sizeof buf, 0)) > 0)
            got_.append(buf, size_t(n));
        return got_;
    }
    void clear()
    {
        bytes();
        got_.clear();
    }

private:
    int fd_ = -1;
    int port_;
    std::string got_;
};

std::string joined(const std::vector<std::array<uint8_t, 188>> &pkts)
{
    std::string s;
    for (const auto &p : pkts)
        s.append(reinterpret_cast<const char *>(p.data()), p.size());
    return s;
}

class SrtSessions : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = scenario::skip_reason();
        if (!why.empty())
            GTEST_SKIP() << why;
        if (!have_srt_live_transmit())
            GTEST_SKIP() << "needs srt-live-transmit (srt-tools)";
    }

    // The card with the forwarder started, the chassis side of eth1
    // addressed, and the feeding UDP input 100 the outputs take from.
    // data_path: the multiplexer and maintainer keep running; otherwise
    // the test drives the SRT monitors from the loop (`monitors`) and reads
    // the SRT pipe itself, and they are stopped.
    static std::unique_ptr<scenario> card(bool data_path = false)
    {
        auto c = std::make_unique<scenario>(3);
        c->start_linked();
        if (!data_path) {
            mcastfwdr_multiplex_fini();
            maintainer_fini();
        }
        c->in_chassis({"ip", "addr", "add", "10.77.1.2/24", "dev", "peer1"});
        c->change([] {
            cfg_rx *rx = mcftest::must(mcfcfg_rx_add_net(100), "input 100");
            std::snprintf(rx->ingress_node, sizeof rx->ingress_node, "239.1.1.1");
            rx->ingress_port = 5000;
            kd_remote_addr_init(&rx->ra, "239.1.1.1", nullptr);
        });
        // Once the card has learnt eth1's address (its row reads empty
        // before): learnt later, it rebuilds every output on eth1 that the
        // test has made by then, and each makes its session anew.
        const auto eth1 = [] {
            const char *a = kd_system_get_intf_ip_address("eth1");
            return std::string(a ? a : "");
        };
        EXPECT_TRUE(mcftest::run_loop_until([&] { return eth1() == kCardIp; }, 120.0)) << "eth1: " << eth1();
        return c;
    }
    // An SRT output on eth1 (its alarms registered).
    static cfg_tx *srt_output(int id, srt_connect mode, const char *node, int port)
    {
        cfg_tx *tx = mcftest::must(mcfcfg_tx_add_net(&mcf_cfg, id), "a new output");
        std::snprintf(tx->dest_ui_label, sizeof tx->dest_ui_label, "Out%d", id);
        std::snprintf(tx->dest_node, sizeof tx->dest_node, "%s", node);
        kd_remote_addr_init(&tx->ra, node, nullptr);
        tx->dest_port = port;
        std::snprintf(tx->dest_intf, sizeof tx->dest_intf, "eth1");
        tx->dest_transmit = DEST_XMIT_ON;
        tx->dest_protocol = PROTOCOL_SRT;
        tx->srt_connect = mode;
        cfg_tx_input *s = mcftest::must(cfg_tx_input_add(tx), "a service");
        s->input_id = 100;
        s->input_prog_num = 1;
        mcf_tx_register_alarms(tx);
        return tx;
    }
    // An SRT input on eth1 (its alarms registered).
    static cfg_rx *srt_input(int id, srt_connect mode, const char *node, int port)
    {
        cfg_rx *rx = mcftest::must(mcfcfg_rx_add_net(id), "a new input");
        std::snprintf(rx->ingress_ui_label, sizeof rx->ingress_ui_label, "In%d", id);
        std::snprintf(rx->ingress_node, sizeof rx->ingress_node, "%s", node);
        rx->ingress_port = port;
        kd_remote_addr_init(&rx->ra, node, nullptr);
        rx->srt_ingress_enabled = 1;
        rx->srt_connect = mode;
        mcf_rx_register_alarms(rx);
        return rx;
    }
    static srt_control *out_session(int id)
    {
        manager_output *mo = manager_outputs_find_by_id(id);
        return mo && mo->egress ? &mo->egress->srt : nullptr;
    }
    static srt_control *in_session(int id)
    {
        manager_input *mi = manager_inputs_find_by_id(id);
        return mi ? &mi->srt : nullptr;
    }
    static bool connected(srt_control *s) { return s && s->flags.connected_to_remote.load(); }
    // Sends the packets through the output's pool; true once the sink
    // holds as many bytes.
    static bool send_through(int id, const std::vector<std::array<uint8_t, 188>> &pkts, udp_sink &sink)
    {
        manager_output *mo = manager_outputs_find_by_id(id);
        if (!mo || !mo->egress)
            return false;
        size_t next = 0;
        const size_t want = pkts.size() * 188;
        return mcftest::run_loop_until([&] {
            while (next < pkts.size() &&
                   ts_pool_write_locked(mo->egress->ts_pool, pkts[next].data(), 0, nullptr, 0) == 0)
                ++next;
            return sink.bytes().size() >= want;
        });
    }
    // UDP datagrams of 1316 bytes into the peer's UDP source on the chassis side.
    static void feed_udp(const scenario &c, int port, const std::string &data)
    {
        xsbsim::net_rig::enter in(c.rig().chassis());
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        for (size_t at = 0; at + 1316 <= data.size(); at += 1316) {
            sendto(fd, data.data() + at, 1316, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            usleep(200); // the peer reads one datagram a packet
        }
        ::close(fd);
    }
};

// Outputs in the three modes against the matching peer: the stream reaches
// the peer byte-exact and the record's SRT status and texts refresh.
TEST_F(SrtSessions, OutputModesCarryDataAndRefreshStatus)
{
    auto c = card();
    monitors m;
    struct mode_case {
        srt_connect mode;
        const char *node;
        std::string peer_src;
    };
    const std::vector<mode_case> cases = {
        {SRT_CALLER, kPeerIp, "srt://:9000?mode=listener"},
        {SRT_LISTENER, "0.0.0.0", "srt://10.77.1.1:9001?mode=caller"},
        {SRT_RENDEZVOUS, kPeerIp, "srt://10.77.1.1:9002?mode=rendezvous"},
    };
    std::vector<std::unique_ptr<srt_peer>> peers;
    std::vector<std::unique_ptr<udp_sink>> sinks;
    for (size_t i = 0; i < cases.size(); ++i) {
        sinks.push_back(std::make_unique<udp_sink>(*c, 7000 + int(i)));
        peers.push_back(std::make_unique<srt_peer>(c->rig().chassis(), cases[i].peer_src, sinks[i]->uri()));
        c->change([&] { srt_output(int(i), cases[i].mode, cases[i].node, 9000 + int(i)); });
        ASSERT_NE(out_session(int(i)), nullptr) << i;
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(mcftest::run_loop_until([&] { return connected(out_session(int(i))); })) << dump(c->log());
        const auto pkts = packets(100, uint8_t(i));
        ASSERT_TRUE(send_through(int(i), pkts, *sinks[i])) << sinks[i]->bytes().size();
        EXPECT_TRUE(sinks[i]->bytes() == joined(pkts));
    }
    // The statistics reach the records: connected, a duration, a send rate.
    const std::string zero_duration = "0 Days, 00 Hours, 00 Minutes, 00 Seconds";
    EXPECT_TRUE(mcftest::run_loop_until([&] {
        const cfg_tx *tx = mcfcfg_tx_find_by_id(0);
        return tx && tx->srt_status == SRTS_CONNECTED && zero_duration != tx->srt_duration;
    }));
    const cfg_tx *tx = mcfcfg_tx_find_by_id(0);
    ASSERT_NE(tx, nullptr);
    EXPECT_TRUE(std::string(tx->srt_duration).starts_with("0 Days, 00 Hours, 00 Minutes, 0")) << tx->srt_duration;
    EXPECT_TRUE(std::string(tx->srt_mbps_send_rate).ends_with(" Mbps")) << tx->srt_mbps_send_rate;
    EXPECT_TRUE(std::string(tx->srt_rtt).ends_with(" ms")) << tx->srt_rtt;
    EXPECT_EQ(c->log().count("log_connection_settings: Output 0 SRTO_SNDSYN 0"), 1);
    EXPECT_EQ(c->log().count("SRT now LISTENER to CALLER 10.77.1.2"), 1);
    // "Default" leaves the library's choice: the options are not set.
    EXPECT_EQ(c->log().count("pre_configure_sockopts: Output 0 SRTO_TSBPDMODE"), 0);
    EXPECT_EQ(c->log().count("pre_configure_sockopts: Output 0 SRTO_RCVLATENCY 120"), 1)
        << dump(c->log(), {"Output 0", "change detected"});
}

} // namespace

namespace {

// The SRT pipe's entries by input, their bytes joined.
void drain_srt_pipe(std::map<int, std::string> &by_input)
{
    ingress_to_mux_item e;
    while (kd_pipe_read_unlocked(ingress_pipe[INGRESS_SRC_SRT], &e) == 0) {
        const manager_input *mi = manager_inputs_find_net_input_by_srt_sock(e.sock_id);
        by_input[mi ? mi->id : -1].append(reinterpret_cast<const char *>(e.buf), size_t(e.len));
    }
}

// Inputs in the three modes, fed by the peer from UDP: the SRT ingress
// thread hands every 1316-byte message to the pipe unchanged, and the
// record's status refreshes.
TEST_F(SrtSessions, InputModesReachTheSrtPipe)
{
    auto c = card();
    monitors m;
    struct mode_case {
        srt_connect mode;
        const char *node;
        std::string peer_dst;
    };
    const std::vector<mode_case> cases = {
        {SRT_LISTENER, "0.0.0.0", "srt://10.77.1.1:9100?mode=caller"},
        {SRT_CALLER, kPeerIp, "srt://:9101?mode=listener"},
        {SRT_RENDEZVOUS, kPeerIp, "srt://10.77.1.1:9102?mode=rendezvous"},
    };
    std::vector<std::unique_ptr<srt_peer>> peers;
    for (size_t i = 0; i < cases.size(); ++i) {
        const int id = 101 + int(i);
        peers.push_back(
            std::make_unique<srt_peer>(c->rig().chassis(), "udp://:" + std::to_string(7100 + i), cases[i].peer_dst));
        c->change([&] { srt_input(id, cases[i].mode, cases[i].node, 9100 + int(i)); });
        ASSERT_NE(in_session(id), nullptr) << id;
    }
    std::map<int, std::string> got;
    for (size_t i = 0; i < cases.size(); ++i) {
        const int id = 101 + int(i);
        SCOPED_TRACE(id);
        ASSERT_TRUE(mcftest::run_loop_until([&] { return connected(in_session(id)); })) << dump(c->log());
        const std::string sent = joined(packets(50, uint8_t(i)));
        feed_udp(*c, 7100 + int(i), sent);
        EXPECT_TRUE(mcftest::run_loop_until([&] {
            drain_srt_pipe(got);
            return got[id].size() >= sent.size();
        }));
        EXPECT_TRUE(got[id] == sent) << got[id].size();
    }
    EXPECT_TRUE(mcftest::run_loop_until([] {
        const cfg_rx *rx = mcfcfg_rx_find_by_id(101);
        return rx && rx->srt_status == SRTS_CONNECTED && std::string(rx->srt_mbps_recv_rate) != "0.000000 Mbps";
    })) << mcftest::must(mcfcfg_rx_find_by_id(101), "input 101")->srt_mbps_recv_rate;
    EXPECT_EQ(mcf::ingress_stats(INGRESS_SRC_SRT).dropped.load(), 0u);
}

// A listening input takes its caller in the pass the maintainer makes on
// every tick between its connection passes: once the caller waits, that
// pass alone connects it (at a connection pass only, what the caller sent
// meanwhile came at once, a burst ahead of its clock).
TEST_F(SrtSessions, AListeningInputTakesItsCallerAtTheNextTick)
{
    auto c = card();
    {
        monitors m;
        c->change([] { srt_input(101, SRT_LISTENER, "0.0.0.0", 9110); });
        ASSERT_TRUE(mcftest::run_loop_until([] {
            const srt_control *s = in_session(101);
            return s && s->flags.listener_listening;
        })) << dump(c->log());
    }
    srt_control *s = in_session(101);
    ASSERT_TRUE(srt_helper_awaits_caller(s));
    const int eid = srt_epoll_create();
    const int in = SRT_EPOLL_IN;
    ASSERT_EQ(srt_epoll_add_usock(eid, s->sock.load(), &in), 0);
    srt_peer peer(c->rig().chassis(), "udp://:7110", "srt://10.77.1.1:9110?mode=caller");
    EXPECT_TRUE(mcftest::run_loop_until([&] {
        SRTSOCKET ready[2];
        int n = 2;
        return srt_epoll_wait(eid, ready, &n, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr) > 0;
    })) << "the caller never called";
    srt_epoll_release(eid);
    {
        mcf::write_lock lock;
        manager_inputs_datapath_accept_srt_callers();
    }
    EXPECT_TRUE(connected(s)) << dump(c->log());
    EXPECT_FALSE(srt_helper_awaits_caller(s));
}

// With the data-path threads running, the maintainer connects an SRT input
// and the multiplexer takes its pipe entries to an output carrying it.
TEST_F(SrtSessions, AnSrtInputIsMultiplexedToTheOutputCarryingIt)
{
    auto c = card(true);
    srt_peer peer(c->rig().chassis(), "udp://:7101", "srt://:9101?mode=listener");
    c->change([] {
        srt_input(101, SRT_CALLER, kPeerIp, 9101);
        cfg_tx *tx = mcftest::must(mcfcfg_tx_add_net(&mcf_cfg, 5), "output 5");
        std::snprintf(tx->dest_node, sizeof tx->dest_node, "239.9.9.9");
        kd_remote_addr_init(&tx->ra, tx->dest_node, nullptr);
        kd_remote_addr_set_port(&tx->ra, 9000);
        tx->dest_port = 9000;
        std::snprintf(tx->dest_intf, sizeof tx->dest_intf, "eth1");
        tx->dest_bps = 3000000;
        tx->dest_protocol = PROTOCOL_UDP;
        tx->dest_transmit = DEST_XMIT_ON;
        tx->dest_single_input_mode = DEST_SIM_ON;
        tx->dest_single_input_id = 101;
    });
    ASSERT_TRUE(mcftest::run_loop_until([] { return connected(in_session(101)); })) << dump(c->log());
    manager_output *mo = manager_outputs_find_by_id(5);
    ASSERT_NE(mo, nullptr);
    const manager_input *mi = manager_inputs_find_by_id(101);
    ASSERT_NE(mi, nullptr);
    const uint64_t before = mo->ts_pkts_tx.load();
    const auto pkts = packets(50, 7);
    feed_udp(*c, 7101, joined(pkts));
    EXPECT_TRUE(mcftest::run_loop_until([&] {
        return mi->ts_packets_rx.load() >= pkts.size() && mo->ts_pkts_tx.load() >= before + pkts.size();
    })) << mi->ts_packets_rx.load()
        << " received, " << mo->ts_pkts_tx.load() - before << " sent";
    EXPECT_EQ(mcf::ingress_stats(INGRESS_SRC_SRT).dropped.load(), 0u);
}

} // namespace

namespace {

int threads_named(const char *prefix)
{
    int n = 0;
    for (const auto &t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream f(t.path() / "comm");
        std::string name;
        std::getline(f, name);
        n += name.starts_with(prefix);
    }
    return n;
}

// Set-up failures: a listener whose address is not 0.0.0.0, a caller to a
// group and encryption with a passphrase too short open no socket and raise
// "SRT Fail" once; rebuilding the endpoint clears it.
TEST_F(SrtSessions, SetUpFailuresRaiseSrtFailOnceAndARebuildClearsIt)
{
    auto c = card();
    monitors m;
    alarm_watch listener("Out0: SRT Fail", mcf_pli), group("Out1: SRT Fail", mcf_pli),
        short_pass("In101: SRT Fail", mcf_pli);
    c->change([] {
        srt_output(0, SRT_LISTENER, kPeerIp, 9200); // written directly: the setters would correct both
        srt_output(1, SRT_CALLER, "239.5.5.5", 9201);
        cfg_rx *rx = srt_input(101, SRT_CALLER, kPeerIp, 9202);
        rx->srt_encrypt = SRT_ENCRYPT_ON;
        std::snprintf(rx->srt_passphrase, sizeof rx->srt_passphrase, "123456789");
    });
    ASSERT_NE(out_session(0), nullptr);
    ASSERT_NE(out_session(1), nullptr);
    ASSERT_NE(in_session(101), nullptr);
    EXPECT_TRUE(mcftest::run_loop_until(
        [&] { return listener.states.size() == 1 && group.states.size() == 1 && short_pass.states.size() == 1; }));
    monitors::passes(4);
    for (alarm_watch *w : {&listener, &group, &short_pass})
        EXPECT_EQ(w->states, std::vector<int>{ALARM_ACTIVE});
    EXPECT_EQ(mcftest::must(out_session(0), "output 0's session")->sock.load(), 0);
    EXPECT_EQ(mcftest::must(out_session(1), "output 1's session")->sock.load(), 0);
    EXPECT_EQ(mcftest::must(in_session(101), "input 101's session")->sock.load(), 0);
    auto &log = c->log();
    EXPECT_EQ(log.count("open_socket: Output 0 IP Address 10.77.1.2 invalid: IP Address must be 0.0.0.0 for Listener"),
              1);
    EXPECT_EQ(log.count("open_socket: Output 1 IP Address 239.5.5.5 invalid: IP Address must be specified unicast"), 1);
    EXPECT_EQ(log.count("Input 101 SRT Encrypt is ON but the passphrase has 9 characters"), 1);
    EXPECT_EQ(log.count("SRTO_PASSPHRASE"), 0);
    EXPECT_EQ(log.count("close_connection: Output 0 failed & fail_alarm_is_set is FALSE"), 1);

    // An IP option changed rebuilds the endpoints: the alarms clear.
    c->change([] {
        manager_outputs_delete(0);
        manager_outputs_delete(1);
        mcastfwdr_delete_input_and_outputs_using_it(mcftest::must(mcfcfg_rx_find_by_id(101), "input 101"));
        std::snprintf(mcftest::must(mcfcfg_tx_find_by_id(0), "output 0")->dest_node, 256, "0.0.0.0");
    });
    // The two endpoints still set wrong fail again once built anew, which
    // a loaded machine may do before the first look.
    EXPECT_TRUE(mcftest::run_loop_until(
        [&] { return listener.states.size() >= 2 && group.states.size() >= 2 && short_pass.states.size() >= 2; }));
    EXPECT_EQ(listener.states, (std::vector<int>{ALARM_ACTIVE, ALARM_INACTIVE}));
    for (alarm_watch *w : {&group, &short_pass}) {
        ASSERT_GE(w->states.size(), 2u);
        EXPECT_EQ(std::vector<int>(w->states.begin(), w->states.begin() + 2),
                  (std::vector<int>{ALARM_ACTIVE, ALARM_INACTIVE}));
    }
    // The corrected listener is up and listening, without alarm.
    EXPECT_TRUE(mcftest::run_loop_until([] { return out_session(0) && out_session(0)->flags.listener_listening; }));
}

// Encryption: the same passphrase and key length on both sides secures the
// session and the data flows; a wrong passphrase passes nothing and is
// retried without alarm. FIPS mode asked of Debian's library is refused
// with a warning and the session goes on.
TEST_F(SrtSessions, EncryptionAndFipsMode)
{
    auto c = card();
    monitors m;
    udp_sink good_sink(*c, 7300), bad_sink(*c, 7301);
    srt_peer good(c->rig().chassis(), "srt://:9300?mode=listener&passphrase=sharedsecret42&pbkeylen=32",
                  good_sink.uri());
    srt_peer bad(c->rig().chassis(), "srt://:9301?mode=listener&passphrase=othersecret99", bad_sink.uri());
    alarm_watch alarm("Out1: SRT Fail", mcf_pli);
    fips_mode = 1; // asked until the case ends, however it ends
    const std::unique_ptr<int, void (*)(int *)> fips_off(&fips_mode, [](int *m) { *m = 0; });
    c->change([] {
        for (int id : {0, 1}) {
            cfg_tx *tx = srt_output(id, SRT_CALLER, kPeerIp, 9300 + id);
            tx->srt_encrypt = SRT_ENCRYPT_ON;
            tx->srt_pbkeylen = SRT_PBKEYLEN_32;
            std::snprintf(tx->srt_passphrase, sizeof tx->srt_passphrase, "sharedsecret42");
        }
        mcftest::must(mcfcfg_tx_find_by_id(1), "output 1")->srt_log_level =
            SRT_LOG_WARNING; // the library's own words on the refusal
    });
    ASSERT_TRUE(mcftest::run_loop_until([] { return connected(out_session(0)); })) << dump(c->log());
    const auto pkts = packets(50, 7);
    const manager_output *refused = manager_outputs_find_by_id(1);
    ASSERT_TRUE(refused && refused->egress);
    for (const auto &p : pkts) // offered to the refused session as well
        ts_pool_write_locked(refused->egress->ts_pool, p.data(), 0, nullptr, 0);
    ASSERT_TRUE(send_through(0, pkts, good_sink));
    EXPECT_TRUE(good_sink.bytes() == joined(pkts));
    auto &log = c->log();
    EXPECT_TRUE(mcftest::run_loop_until([&] {
        return log.count("log_encryption_settings: Output 0 SRT Encrypt Enable:ON State:SECURED") == 1;
    })) << dump(log);
    EXPECT_EQ(log.count("Output 0 Setting FIPS mode to ENABLED"), 1);
    EXPECT_EQ(log.count("Output 0 srt_setsockflag(SRTO_FIPS_MODE) returned -1"), 1)
        << dump(log, {"Output 0", "change detected"});

    // The wrong passphrase: refused by the peer again and again, no alarm, nothing through.
    EXPECT_TRUE(mcftest::run_loop_until([&] {
        return log.count("connect_as_caller: Output 1 srt_connect() as CALLER succeeded") >= 3;
    })) << dump(log);
    EXPECT_FALSE(connected(out_session(1)));
    EXPECT_EQ(log.count("Output 1 failed & fail_alarm_is_set"), 0);
    EXPECT_TRUE(alarm.states.empty());
    EXPECT_TRUE(bad_sink.bytes().empty());
    const manager_output *retried = manager_outputs_find_by_id(1);
    ASSERT_TRUE(retried && retried->egress);
    EXPECT_GT(retried->egress->stats.connect_error.load(), 0u);
    EXPECT_GE(log.count("startup: Output 1 SRT log level set to Warning"), 1);
    EXPECT_GE(log.count("log_handler: ("), 1) << dump(log);
}

// A peer that goes away breaks the session, which restarts without alarm
// and comes back by itself once the peer is there again.
TEST_F(SrtSessions, PeerGoneAndBack)
{
    auto c = card();
    monitors m;
    udp_sink sink(*c, 7400);
    auto peer = std::make_unique<srt_peer>(c->rig().chassis(), "srt://:9400?mode=listener", sink.uri());
    alarm_watch alarm("Out0: SRT Fail", mcf_pli);
    c->change([] { srt_output(0, SRT_CALLER, kPeerIp, 9400); });
    ASSERT_TRUE(mcftest::run_loop_until([] { return connected(out_session(0)); }));
    peer->stop();
    auto &log = c->log();
    EXPECT_TRUE(mcftest::run_loop_until([] { return !connected(out_session(0)); }));
    EXPECT_TRUE(mcftest::run_loop_until([&] {
        return log.count("Output 0 srt_getsockstate() status BROKEN, closing connection") +
                   log.count("Output 0 BROKEN SRT restarting connection process") >=
               1;
    })) << dump(log);
    peer = std::make_unique<srt_peer>(c->rig().chassis(), "srt://:9400?mode=listener", sink.uri());
    ASSERT_TRUE(mcftest::run_loop_until([] { return connected(out_session(0)); }));
    sink.clear();
    const auto pkts = packets(30, 3);
    ASSERT_TRUE(send_through(0, pkts, sink));
    EXPECT_TRUE(sink.bytes() == joined(pkts));
    EXPECT_TRUE(alarm.states.empty());
}

// The plug-in stopped with sessions up: every session closed and the
// library cleaned up, none of its threads left; started again, a session
// comes back.
TEST_F(SrtSessions, StopWithSessionsUpLeavesNoLibraryThread)
{
    auto c = card();
    udp_sink sink(*c, 7500);
    srt_peer out_peer(c->rig().chassis(), "srt://:9500?mode=listener", sink.uri());
    srt_peer in_peer(c->rig().chassis(), "udp://:7501", "srt://10.77.1.1:9501?mode=caller");
    {
        monitors m;
        c->change([] {
            srt_output(0, SRT_CALLER, kPeerIp, 9500);
            srt_input(101, SRT_LISTENER, "0.0.0.0", 9501);
        });
        ASSERT_TRUE(mcftest::run_loop_until([] { return connected(out_session(0)) && connected(in_session(101)); }));
        EXPECT_GT(threads_named("SRT:"), 0);
    }
    kd_frame_unload_plugin("mcastfwdr");
    EXPECT_FALSE(srt_lib_is_started());
    EXPECT_EQ(threads_named("SRT:"), 0);

    c->start_linked();
    monitors m;
    c->change([] {
        cfg_rx *rx = mcftest::must(mcfcfg_rx_add_net(100), "input 100");
        std::snprintf(rx->ingress_node, sizeof rx->ingress_node, "239.1.1.1");
        rx->ingress_port = 5000;
        kd_remote_addr_init(&rx->ra, "239.1.1.1", nullptr);
        srt_output(0, SRT_CALLER, kPeerIp, 9500);
    });
    ASSERT_TRUE(mcftest::run_loop_until([] { return connected(out_session(0)); }));
    const auto pkts = packets(20, 5);
    sink.clear();
    ASSERT_TRUE(send_through(0, pkts, sink));
    EXPECT_TRUE(sink.bytes() == joined(pkts));
}

} // namespace

namespace {

// The device's FIPS setting changed: every SRT session is rebuilt and asks
// the library for the new mode (which Debian's refuses), and comes back.
TEST_F(SrtSessions, FipsChangeRestartsSessions)
{
    auto c = card();
    monitors m;
    udp_sink sink(*c, 7600);
    srt_peer peer(c->rig().chassis(), "srt://:9600?mode=listener", sink.uri());
    c->change([] { srt_output(0, SRT_CALLER, kPeerIp, 9600); });
    ASSERT_TRUE(mcftest::run_loop_until([] { return connected(out_session(0)); }));
    param_context *p = kd_param_get_by_route("frame/fips_140-3_mode");
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(int(kd_param_get_choice_ops(p)->set(p, "Enabled")), 0);
    auto &log = c->log();
    if (log.count("FIPS 140-3 Mode changed to ENABLED") == 0)
        kd_param_notify(p); // as the framework's set path does
    EXPECT_TRUE(mcftest::run_loop_until([&] { return log.count("Output Out0: Restarted for FIPS mode ENABLED") == 1; }))
        << dump(log);
    ASSERT_TRUE(mcftest::run_loop_until([] { return connected(out_session(0)); }));
    EXPECT_TRUE(mcftest::run_loop_until([&] {
        return log.count("pre_configure_sockopts: Output 0 Setting FIPS mode to ENABLED") == 1 &&
               log.count("Output 0 srt_setsockflag(SRTO_FIPS_MODE) returned -1") >= 1;
    }));
    mcftest::must(kd_param_get_choice_ops(p), "the FIPS mode choice")->set(p, "Disabled");
    fips_mode = 0;
}

} // namespace
