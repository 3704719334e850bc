// Remote sockets over real descriptors. As root the whole suite runs inside a
// network namespace of its own ("kdremote<pid>x", loopback only, multicast
// routed on lo); otherwise on this machine's loopback, with the multicast
// cases skipped. Peers only ever use 127.0.0.1 or a group inside the namespace.
#include "test_support.h"
#include "frame_internal.h"
#include "free_port.h"
#include "log_flood.h"
#include "rigproc.h"

#include <kerrow/remote.h>

#include <arpa/inet.h>
#include <ev.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// ---- a network namespace for the suite ----

std::string g_ns;     // its name while it exists
// Holds -1 while no namespace descriptor is open. netns_leave needs it, because once the process
// has moved, /proc/self/ns/net names the new namespace.
int g_home_ns = -1;   // this process's own namespace, to go back to
std::string g_ns_why; // why there is none

// Puts the program name in front, so callers pass only the arguments; true only when rigproc::run
// returns 0.
bool ip(std::vector<std::string> args)
{
    args.insert(args.begin(), "ip");
    return rigproc::run(args) == 0;
}

// Names the namespace with -n, so it works before setns as well as after, but g_ns must be set
// first. The refused-membership test takes the route away to make joins fail, then puts it back.
bool multicast_route(bool on) { return ip({"-n", g_ns, "route", on ? "add" : "del", "224.0.0.0/4", "dev", "lo"}); }

// A non-empty g_ns afterwards means the process is inside the namespace. Each failure leaves g_ns
// empty and the reason in g_ns_why, which the multicast fixture prints when it skips.
void netns_enter()
{
    if (geteuid() != 0) {
        g_ns_why = "needs root to make a network namespace";
        return;
    }
    // The pid keeps parallel runs apart: process 4321 makes "kdremote4321x".
    const std::string name = "kdremote" + std::to_string(getpid()) + "x"; // swept if killed
    if (!ip({"netns", "add", name})) {
        g_ns_why = "ip netns add failed";
        return;
    }
    // Set before the setup below, because multicast_route reads it.
    g_ns = name;
    int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    g_home_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    // The order matters. The loopback device has to be up before a route can go through it, and
    // setns comes last, so a failed step leaves the process where it was and only the named
    // namespace has to be deleted.
    if (target < 0 || g_home_ns < 0 || !ip({"-n", name, "link", "set", "lo", "up", "multicast", "on"}) ||
        !multicast_route(true) || setns(target, CLONE_NEWNET) != 0) {
        g_ns_why = "could not enter the network namespace";
        if (target >= 0)
            close(target);
        ip({"netns", "del", name});
        g_ns.clear();
        return;
    }
    close(target);
}

// Does nothing if the namespace was never entered. Clearing g_ns at the end lets a second suite in
// the same process create the same name again.
void netns_leave()
{
    if (g_ns.empty())
        return;
    // A socket belongs to the namespace it was created in, so what this process opens after this
    // call is back on the machine's own network.
    setns(g_home_ns, CLONE_NEWNET);
    close(g_home_ns);
    g_home_ns = -1;
    ip({"netns", "del", g_ns});
    g_ns.clear();
}

// ---- what the callbacks saw ----

struct Seen {
    std::vector<std::string> events;  // "connect:<ctx>", "data:<ctx>:<bytes>", "eof:<ctx>"
    std::map<int, int> connect_error; // fd -> SO_ERROR at on_connect
    // Descriptors that reached on_connect with a null context. A client registered without a
    // context would land here too.
    std::vector<int> accepted;
    // Makes record_connect close the descriptor from inside the callback, so the service returns
    // from on_connect to an entry that is already gone.
    bool close_in_connect = false;
};
Seen g_seen;

// The context must be null or a NUL-terminated string, which is why the tests register static char
// arrays as tags.
std::string ctx_name(void *ctx) { return ctx ? static_cast<const char *>(ctx) : "null"; }

// Reading SO_ERROR also clears it, so the result is kept in the map for the test to check later: 0
// after a successful connect, ECONNREFUSED after a refused one.
int record_connect(int fd, void *ctx)
{
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    g_seen.connect_error[fd] = err;
    g_seen.events.push_back("connect:" + ctx_name(ctx));
    if (!ctx)
        g_seen.accepted.push_back(fd);
    // Comes last, since SO_ERROR can't be read from a closed descriptor.
    if (g_seen.close_in_connect)
        kd_remote_close(fd);
    return 0;
}

// Reads what is there; answers "ping" with "pong"; closes on end of file.
int record_data(int fd, void *ctx)
{
    // One read per callback, so an event holds whatever that read returned. The tests send a few
    // bytes at a time and match the whole payload.
    char buf[2048];
    ssize_t n = read(fd, buf, sizeof buf);
    // A descriptor at end of file stays readable, so without the close the loop would call back on
    // every pass.
    if (n == 0) {
        g_seen.events.push_back("eof:" + ctx_name(ctx));
        kd_remote_close(fd);
        return 0;
    }
    // A failed read records nothing and leaves the descriptor open for its owner to close.
    if (n < 0)
        return 0;
    std::string got(buf, static_cast<size_t>(n));
    g_seen.events.push_back("data:" + ctx_name(ctx) + ":" + got);
    // Only an exact "ping" is answered. Both ends of a connection share this callback, so
    // answering "pong" as well would keep them talking forever.
    if (got == "ping")
        (void)!write(fd, "pong", 4);
    return 0;
}

// Shared by the registrations in every test. Registering writes the kind of descriptor into rtype;
// SetUp puts back -1, so a value found afterwards came from a registration in the same test.
kd_remote_ops g_ops{-1, record_connect, record_data};

// Compares whole strings: "data:null:ping" does not match if the bytes arrived joined to others.
bool seen(const std::string &event)
{
    for (const auto &e : g_seen.events)
        if (e == event)
            return true;
    return false;
}

// The count includes the descriptor the directory iterator itself holds. That adds one to every
// call, so comparing two counts is exact although each is one too high.
int open_fds()
{
    int n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Descriptor numbers are reused, so the answer is about the original descriptor only if nothing
// was opened since it was closed.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Finds the port the kernel chose for a socket bound to port 0.
int local_port(int fd)
{
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    return ntohs(sin.sin_port);
}

using kdtest::free_port;

// Sends from an unbound socket, so the source port is the kernel's choice. ASSERT_EQ needs a void
// function, and on failure it returns from this helper only, not from the calling test.
void send_udp(const char *host, int port, const std::string &bytes)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &to.sin_addr);
    ASSERT_EQ(sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
    close(s);
}

// Linux doubles the requested size for its own bookkeeping and reports the doubled value: a
// request for 300000 granted in full reads back as 600000. Callers therefore compare with "at
// least".
int rcvbuf(int fd)
{
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len);
    return v;
}

// One network namespace serves the whole suite, while each test gets a fresh loop, a fresh service
// and an empty record.
class RemoteTest : public ::testing::Test {
protected:
    // GoogleTest calls this once per suite, and RemoteMcastTest inherits it, so the namespace is
    // made and removed for each of the two suites in turn.
    static void SetUpTestSuite() { netns_enter(); }
    static void TearDownTestSuite() { netns_leave(); }

    void SetUp() override
    {
        g_seen = Seen{};
        g_ops.rtype = -1;
        // The loop has to exist before remote_init, which is handed a pointer to it.
        kd::loop_init();
        remote_init(kd_frame_get_loop());
    }
    // Undoes SetUp in reverse, so the service lets go of the loop before the loop is destroyed.
    // GoogleTest runs this even after a skip in SetUp, and then neither init call has been made.
    void TearDown() override
    {
        remote_fini();
        kd::loop_fini();
    }

    // Runs the loop until `done` holds or `limit` seconds have passed.
    static bool run_until(const std::function<bool()> &done, double limit = 60.0)
    {
        // EVRUN_ONCE blocks until some event arrives. The repeating 10 ms timer guarantees one, so
        // `done` and the deadline are checked about a hundred times a second even when the sockets
        // are quiet.
        struct ev_loop *loop = kd_frame_get_loop();
        ev_timer tick;
        ev_timer_init(
            &tick, [](struct ev_loop *, ev_timer *, int) {}, 0.01, 0.01);
        ev_timer_start(loop, &tick);
        // ev_now is a cached time that only moves when the loop runs. Without the update, work
        // done since the last pass would be taken off the limit.
        ev_now_update(loop);
        const double end = ev_now(loop) + limit;
        while (!done() && ev_now(loop) < end)
            ev_run(loop, EVRUN_ONCE);
        ev_timer_stop(loop, &tick);
        // Asked once more, so an event handled in the last pass before the deadline still counts.
        // A predicate is thus called again after it has held and must give the same answer twice.
        return done();
    }

    kdtest::TempRoot root_;
    kdtest::LogCapture log_;
};

TEST_F(RemoteTest, TcpServerAcceptsExchangesAndSeesTheClientClose)
{
    // Taken after SetUp, so the loop's own descriptors are included; equality at the end means the
    // listener, the client and the accepted socket are all closed.
    const int baseline = open_fds();
    int srv = kd_remote_register_server("0", &g_ops);
    ASSERT_GE(srv, 0);
    const std::string port = std::to_string(local_port(srv));
    static char tag[] = "client";
    int cli = kd_remote_register_client("127.0.0.1", port.c_str(), &g_ops, tag);
    ASSERT_GE(cli, 0);
    EXPECT_EQ(g_ops.rtype, RTYPE_SOCKET);
    EXPECT_EQ(kd_remote_get_context(cli), tag);

    ASSERT_TRUE(run_until([] { return seen("connect:null") && seen("connect:client"); }));
    EXPECT_EQ(g_seen.connect_error[cli], 0);
    // The accepted side records "ping" and replies, then the client records "pong". Once "pong"
    // has been seen, "ping" must already be recorded, so it is checked below without another wait.
    ASSERT_EQ(write(cli, "ping", 4), 4);
    ASSERT_TRUE(run_until([] { return seen("data:client:pong"); }));
    EXPECT_TRUE(seen("data:null:ping")) << "accepted clients carry no context";
    EXPECT_EQ(log_.count("Accepting new client from " + std::to_string(srv) + " rev EV_READ \n"), 1);
    EXPECT_EQ(log_.count("Adding client"), 1);

    // The accepted end then reads end of file and record_data closes it, which leaves only the
    // listener to close by hand.
    EXPECT_EQ(kd_remote_close(cli), 0);
    EXPECT_EQ(kd_remote_get_context(cli), nullptr);
    ASSERT_TRUE(run_until([] { return seen("eof:null"); }));
    kd_remote_close(srv);
    EXPECT_EQ(open_fds(), baseline);
}

TEST_F(RemoteTest, RefusedConnectIsReportedThroughOnConnect)
{
    // Whether the owner closes inside on_connect or afterwards, the connect
    // entry goes and the descriptor ends closed.
    for (bool close_in_connect : {false, true}) {
        // Both rounds use the same tag, so the events and the log have to start empty or the
        // second round would pass on what the first one left.
        g_seen = Seen{};
        g_seen.close_in_connect = close_in_connect;
        log_.clear();
        const int baseline = open_fds();
        // Nothing listens on this port, so the kernel refuses the connection.
        const std::string port = std::to_string(free_port(SOCK_STREAM));
        static char tag[] = "refused";
        int cli = kd_remote_register_client("127.0.0.1", port.c_str(), &g_ops, tag);
        ASSERT_GE(cli, 0) << "a non-blocking connect to loopback is still in progress";
        ASSERT_TRUE(run_until([] { return seen("connect:refused"); }));
        EXPECT_EQ(g_seen.connect_error[cli], ECONNREFUSED);
        // When the callback has already closed the descriptor, the service finds its connect entry
        // gone and logs that once. In the other round the entry is still there to remove and the
        // line is absent.
        EXPECT_EQ(log_.count("Already removed ev_io watcher"), close_in_connect ? 1 : 0);
        if (!close_in_connect)
            kd_remote_close(cli);
        EXPECT_FALSE(is_open(cli));
        EXPECT_EQ(open_fds(), baseline);
    }
}

TEST_F(RemoteTest, UnixServerReplacesAStaleSocketButNoOtherFile)
{
    const std::string path = root_ / "cli.sock";
    {
        // What a crashed server leaves behind.
        int old = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        std::strcpy(sun.sun_path, path.c_str());
        ASSERT_EQ(bind(old, reinterpret_cast<sockaddr *>(&sun), sizeof sun), 0);
        // Closing a bound unix socket does not remove its file, and a plain bind to that path
        // would fail with "Address already in use".
        close(old);
    }
    int srv = kd_remote_register_server_un(path.c_str(), &g_ops);
    ASSERT_GE(srv, 0);
    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::strcpy(sun.sun_path, path.c_str());
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&sun), sizeof sun), 0);
    // The connection waits in the listener's backlog and the bytes in its buffer, so both calls
    // succeed before the loop has accepted anything.
    ASSERT_EQ(write(c, "hello", 5), 5);
    ASSERT_TRUE(run_until([] { return seen("connect:null") && seen("data:null:hello"); }));
    close(c);
    kd_remote_close(srv);

    // The accepted end of the connection above is still open, as no loop pass has read its end of
    // file. It is part of this baseline, and the loop does not run again before the final count.
    const int baseline = open_fds();
    const std::string file = root_ / "store.json";
    // The temporary stream is destroyed at the end of the statement, so the text is on disk before
    // the registration tries the path.
    std::ofstream(file) << "keep";
    EXPECT_EQ(kd_remote_register_server_un(file.c_str(), &g_ops), -1);
    EXPECT_EQ(log_.count("Bind error Address already in use"), 1);
    std::string text;
    std::ifstream(file) >> text;
    EXPECT_EQ(text, "keep");
    // sun_path holds 108 bytes on Linux, so a name of 120 characters cannot fit whatever the
    // directory.
    const std::string too_long = root_ / std::string(120, 'x');
    EXPECT_EQ(kd_remote_register_server_un(too_long.c_str(), &g_ops), -1);
    EXPECT_EQ(open_fds(), baseline);
}

TEST_F(RemoteTest, DeviceIsWatchedWithItsContext)
{
    const std::string path = root_ / "dev";
    // A FIFO stands in for the device: it can be opened by path and polled, and the test can feed
    // it.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    static char tag[] = "dev";
    int d = kd_remote_register_client_device(path.c_str(), &g_ops, tag);
    ASSERT_GE(d, 0);
    EXPECT_EQ(g_ops.rtype, RTYPE_DEVICE);
    // A non-blocking open for writing fails when a FIFO has no reader, so this depends on the
    // registration above having opened the other end.
    int w = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_EQ(write(w, "abc", 3), 3);
    ASSERT_TRUE(run_until([] { return seen("data:dev:abc"); }));
    close(w);
    kd_remote_close(d);

    EXPECT_EQ(kd_remote_register_client_device((root_ / "missing").c_str(), &g_ops, nullptr), -1);
    EXPECT_EQ(log_.count("kd_remote_register_client_device: No such file or directory"), 1);
}

TEST_F(RemoteTest, FiftyWatchersAtMostAndARefusedRegistrationLeavesNothingOpen)
{
    const std::string path = root_ / "dev";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const int baseline = open_fds();
    int srv = kd_remote_register_server("0", &g_ops);
    ASSERT_GE(srv, 0);
    std::vector<int> devs;
    // The listener takes one entry and these take 49, which fills the table of 50.
    for (int i = 0; i < 49; ++i) {
        devs.push_back(kd_remote_register_client_device(path.c_str(), &g_ops, nullptr));
        ASSERT_GE(devs.back(), 0) << i;
    }
    EXPECT_EQ(kd_remote_register_client_device(path.c_str(), &g_ops, nullptr), -1);
    EXPECT_EQ(log_.count("Could not add ev_io watcher with fd"), 1);
    // The listener and 49 devices make 50; a descriptor left over from the refused registration
    // would make 51.
    EXPECT_EQ(open_fds(), baseline + 50);

    // No room for an accepted client: it is closed, not left unwatched.
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(local_port(srv)));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake in the backlog, so this succeeds with the table full. The
    // refusal shows only when the loop accepts.
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    // The first of the two lines came from the refused device above, the second comes from the
    // accepted client.
    ASSERT_TRUE(run_until([this] { return log_.count("Could not add ev_io watcher") == 2; }));
    char b;
    EXPECT_EQ(recv(c, &b, 1, 0), 0) << "the peer sees the connection closed";
    EXPECT_FALSE(seen("connect:null"));
    close(c);
    EXPECT_EQ(open_fds(), baseline + 50);

    // A TCP client needs two entries; with one free it is refused whole,
    // and the entry it tried is free again afterwards.
    kd_remote_close(devs.back());
    devs.pop_back();
    const std::string port = std::to_string(local_port(srv));
    // The listener and 48 devices leave exactly one entry free, one short of what the client
    // needs.
    EXPECT_EQ(kd_remote_register_client("127.0.0.1", port.c_str(), &g_ops, nullptr), -1);
    EXPECT_EQ(open_fds(), baseline + 49);
    // Takes the last free entry, so it succeeds only if the refused client gave back the one it
    // had tried.
    devs.push_back(kd_remote_register_client_device(path.c_str(), &g_ops, nullptr));
    EXPECT_GE(devs.back(), 0);

    for (int d : devs)
        kd_remote_close(d);
    kd_remote_close(srv);
    EXPECT_EQ(open_fds(), baseline);
}

// Anyone who reaches a listening port can connect and hang up as fast as
// the kernel lets them, with the watcher table full too: each line an
// accepted connection writes shows at once, then at most once a second
// with the count of those held back.
TEST_F(RemoteTest, AFloodOfConnectionsLogsFewLinesThatCountThem)
{
    const std::string path = root_ / "dev";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    int srv = kd_remote_register_server("0", &g_ops);
    ASSERT_GE(srv, 0);
    std::vector<int> devs; // every entry but the server's taken
    for (int i = 0; i < 49; ++i) {
        devs.push_back(kd_remote_register_client_device(path.c_str(), &g_ops, nullptr));
        ASSERT_GE(devs.back(), 0) << i;
    }
    // Drops the lines written during setup, so only those caused by the flood are counted.
    log_.clear();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(local_port(srv)));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Pairs the start of a log line with the number of connections that gave cause for it. Each
    // connection raises all three counts, so 3 rounds of 4 add 12 to each.
    struct Kind {
        std::string line;
        uint64_t sent = 0;
    } kinds[] = {{"Accepting new client from"}, {"Adding client"}, {"Could not add ev_io watcher"}};
    // Connections in fours, within the listening socket's backlog; each is
    // closed by the service (no room to watch it), seen on the peer's side.
    auto flood = [&](int rounds) {
        for (int r = 0; r < rounds; ++r) {
            std::vector<int> peers;
            for (int i = 0; i < 4; ++i) {
                peers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
                if (connect(peers.back(), reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
                    return false;
            }
            for (int p : peers) {
                char b;
                // While the connection is open, recv returns -1 at once instead of blocking, and
                // the loop runs on until the service has accepted and closed it. End of file stays
                // readable as 0, so asking twice does no harm.
                if (!run_until([p, &b] { return recv(p, &b, 1, MSG_DONTWAIT) == 0; }))
                    return false;
                close(p);
                for (Kind &k : kinds)
                    ++k.sent;
            }
        }
        return true;
    };
    kdtest::flood_until_counted(log_, kinds, flood, 25);
    EXPECT_FALSE(seen("connect:null"));

    for (int d : devs)
        kd_remote_close(d);
    kd_remote_close(srv);
}

// A connection that cannot be accepted for want of a descriptor stays
// queued and keeps the listening socket readable: the service rests the
// socket instead of spinning the loop on it, and accepts once it can.
TEST_F(RemoteTest, AListenerOutOfDescriptorsRestsAndAcceptsLater)
{
    int srv = kd_remote_register_server("0", &g_ops);
    ASSERT_GE(srv, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(local_port(srv)));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Created before the limit is lowered, because afterwards there is no descriptor left for it.
    const int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(peer, 0);

    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    // The limit bounds descriptor numbers, not how many are open. With 20 counted it becomes 28,
    // so numbers 0 to 27 remain usable and the filler takes whichever are free.
    low.rlim_cur = static_cast<rlim_t>(open_fds() + 8);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler; // every descriptor the limit leaves
    for (int f; (f = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        filler.push_back(f);
    // Read straight after the failed open, before another call can overwrite errno. Any other
    // error would mean the descriptors had not run out.
    const bool out = errno == EMFILE;
    // Needs no new descriptor: the socket exists already, and the kernel queues the connection on
    // the listener.
    ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);

    // Loop passes while the connection waits: a spinning listener makes one
    // per failed accept, thousands in these 300 ms.
    struct ev_loop *loop = kd_frame_get_loop();
    // Fires once after 0.3 seconds, which also wakes the loop if nothing else does.
    ev_timer stop;
    ev_timer_init(
        &stop, [](struct ev_loop *, ev_timer *, int) {}, 0.3, 0.);
    ev_timer_start(loop, &stop);
    int passes = 0;
    // The cap ends the measurement early if the listener does spin.
    while (ev_is_active(&stop) && passes < 10000) {
        ev_run(loop, EVRUN_ONCE);
        ++passes;
    }
    ev_timer_stop(loop, &stop);
    // Descriptors and limit are restored before the first assertion, since a fatal one returns
    // from the test and would leave the rest of the suite short.
    for (int f : filler)
        close(f);
    setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_TRUE(out) << "the limit left no descriptor to run out of";
    EXPECT_LT(passes, 100);
    EXPECT_FALSE(seen("connect:null"));

    ASSERT_TRUE(run_until([] { return seen("connect:null"); })) << "accepted once descriptors are free again";
    close(peer);
    // Accepted sockets have no tag to find them by, so the list kept by record_connect is used to
    // close them.
    for (int a : g_seen.accepted)
        kd_remote_close(a);
    kd_remote_close(srv);
}

TEST_F(RemoteTest, DatagramReceiversBindAndSetTheReceiveBuffer)
{
    const int baseline = open_fds();
    static char tag[] = "udp";
    // A receiver on a specific unicast address (a NET input on 127.0.0.1).
    const int p1 = free_port(SOCK_DGRAM);
    remote_addr ra{};
    ASSERT_EQ(kd_remote_addr_init(&ra, "127.0.0.1", std::to_string(p1).c_str()), 0);
    int rx1 = kd_remote_register_server_dgram_ra(&ra, &g_ops, tag, 300000);
    // The address record is released right after registering, and the receiver must still get its
    // datagram further down.
    kd_remote_addr_fini(&ra);
    ASSERT_GE(rx1, 0);
    EXPECT_GE(rcvbuf(rx1), 300000);
    EXPECT_EQ(g_ops.rtype, RTYPE_SOCKET);
    EXPECT_EQ(kd_remote_get_context(rx1), tag);

    // A datagram client without a node receives on its port.
    const int p2 = free_port(SOCK_DGRAM);
    int rx2 = kd_remote_register_client_dgram(nullptr, std::to_string(p2).c_str(), &g_ops, tag, 2048);
    ASSERT_GE(rx2, 0);
    EXPECT_GE(rcvbuf(rx2), 2048);
    EXPECT_EQ(local_port(rx2), p2);

    // A datagram client with a node sends there.
    int tx = kd_remote_register_client_dgram("127.0.0.1", std::to_string(p1).c_str(), nullptr, nullptr, 65536);
    ASSERT_GE(tx, 0);
    int sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    getsockopt(tx, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len);
    EXPECT_GE(sndbuf, 65536);
    // send names no destination, so it works only because the registration connected the socket to
    // the node.
    ASSERT_EQ(send(tx, "one", 3, 0), 3);
    send_udp("127.0.0.1", p2, "two");
    // Both receivers share one tag, so only the payload tells them apart.
    ASSERT_TRUE(run_until([] { return seen("data:udp:one") && seen("data:udp:two"); }));

    for (int fd : {rx1, rx2, tx})
        kd_remote_close(fd);
    EXPECT_EQ(open_fds(), baseline);
}

TEST_F(RemoteTest, ReceiveBufferIsForcedPastTheSystemLimitWhenPermitted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "forcing a buffer past net.core.rmem_max needs root";
    // A plain request is cut to rmem_max. With a limit of 212992 it would read back as 425984, far
    // below this size, so the check tells a forced buffer from a capped one.
    constexpr int kBig = 12'000'000; // above the usual rmem_max
    int rx =
        kd_remote_register_client_dgram(nullptr, std::to_string(free_port(SOCK_DGRAM)).c_str(), nullptr, nullptr, kBig);
    ASSERT_GE(rx, 0);
    EXPECT_GE(rcvbuf(rx), kBig);
    EXPECT_EQ(log_.count("expected"), 0);
    kd_remote_close(rx);
}

TEST_F(RemoteTest, RefusedDatagramRegistrationsLeaveNothingOpen)
{
    // `rx` picks the receiving or the sending registration, and `log` is text that must appear at
    // least once. A null host leaves the address record zeroed, without initialising it.
    struct Case {
        const char *what, *host;
        bool rx;
        const char *log;
    } cases[] = {
        {"send to any local", "0.0.0.0", false, "Refuse to tx to any local"},
        {"receive on the unset address", "255.255.255.255", true, "Refuse to rx from a remote/domain"},
        {"receive on an address that is not ours", "10.255.255.1", true, "Connect error"},
        {"no address", nullptr, true, "No address"},
    };
    const int baseline = open_fds();
    for (const auto &c : cases) {
        // Cleared for each case, so a line from an earlier one cannot satisfy the check.
        log_.clear();
        remote_addr ra{};
        if (c.host) {
            ASSERT_EQ(kd_remote_addr_init(&ra, c.host, "5000"), 0) << c.what;
        }
        int fd = c.rx ? kd_remote_register_server_dgram_ra(&ra, &g_ops, nullptr, 2048)
                      : kd_remote_register_client_dgram_ra(&ra, &g_ops, nullptr, 2048);
        kd_remote_addr_fini(&ra);
        EXPECT_EQ(fd, -1) << c.what;
        EXPECT_GE(log_.count(c.log), 1) << c.what;
        EXPECT_EQ(open_fds(), baseline) << c.what;
    }
    // The variant that takes strings must refuse the same destination as the one that takes an
    // address record.
    EXPECT_EQ(kd_remote_register_client_dgram("0.0.0.0", "5000", nullptr, nullptr, 2048), -1);
}

TEST_F(RemoteTest, RegistrationsNeedTheServiceStarted)
{
    remote_fini();
    EXPECT_EQ(kd_remote_register_server("0", &g_ops), -1);
    EXPECT_EQ(kd_remote_register_server_un((root_ / "s").c_str(), &g_ops), -1);
    EXPECT_GE(log_.count("Even loop not initialized"), 2);
    // Starts the service again so that the remote_fini in TearDown has something to stop.
    remote_init(kd_frame_get_loop());
}

class RemoteMcastTest : public RemoteTest {
protected:
    void SetUp() override
    {
        // Checked before the base SetUp, so a skipped test starts neither the loop nor the
        // service.
        if (g_ns.empty())
            GTEST_SKIP() << "multicast tests run in a network namespace: " << g_ns_why;
        RemoteTest::SetUp();
    }
};

TEST_F(RemoteMcastTest, JoinedSocketsReceiveTheGroup)
{
    const int baseline = open_fds();
    static char tag[] = "mc";
    const int port = free_port(SOCK_DGRAM);
    const std::string ps = std::to_string(port);
    // Joining by strings and registering an address record are separate entry points; the test
    // puts a group on each and expects both to deliver.
    int a = kd_remote_join_mcast("239.1.2.3", ps.c_str(), &g_ops, tag, 300000);
    ASSERT_GE(a, 0);
    EXPECT_GE(rcvbuf(a), 300000);
    EXPECT_EQ(kd_remote_get_context(a), tag);

    // The same group through an address record, on another port.
    const int port2 = free_port(SOCK_DGRAM);
    remote_addr ra{};
    ASSERT_EQ(kd_remote_addr_init(&ra, "239.1.2.4", std::to_string(port2).c_str()), 0);
    static char tag2[] = "mc2";
    int b = kd_remote_register_server_dgram_ra(&ra, &g_ops, tag2, 300000);
    kd_remote_addr_fini(&ra);
    ASSERT_GE(b, 0);
    EXPECT_GE(rcvbuf(b), 300000);

    send_udp("239.1.2.3", port, "hello");
    send_udp("239.1.2.4", port2, "world");
    ASSERT_TRUE(run_until([] { return seen("data:mc:hello") && seen("data:mc2:world"); }));

    // Without callbacks: a socket, no watcher and no context.
    int c = kd_remote_join_mcast("239.1.2.5", ps.c_str(), nullptr, tag, 2048);
    ASSERT_GE(c, 0);
    // The tag was passed but is not kept, because the context goes with the watcher and there is
    // none without callbacks.
    EXPECT_EQ(kd_remote_get_context(c), nullptr);

    for (int fd : {a, b, c})
        kd_remote_close(fd);
    EXPECT_EQ(open_fds(), baseline);
}

TEST_F(RemoteMcastTest, RefusedMembershipFailsTheRegistrationButNotAnOpenSocket)
{
    const int baseline = open_fds();
    // Without the route the kernel finds no interface for the group, so a join that names none is
    // refused.
    ASSERT_TRUE(multicast_route(false));
    const std::string port = std::to_string(free_port(SOCK_DGRAM));
    EXPECT_EQ(kd_remote_join_mcast("239.1.2.3", port.c_str(), &g_ops, nullptr, 2048), -1);
    remote_addr ra{};
    ASSERT_EQ(kd_remote_addr_init(&ra, "239.1.2.3", port.c_str()), 0);
    EXPECT_EQ(kd_remote_register_server_dgram_ra(&ra, &g_ops, nullptr, 2048), -1);
    kd_remote_addr_fini(&ra);
    EXPECT_EQ(log_.count("Failed to join group 239.1.2.3"), 2);
    EXPECT_EQ(open_fds(), baseline);
    ASSERT_TRUE(multicast_route(true));

    // A port held by another socket: the bind fails and so does the registration.
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // Port 0 and the any address: the kernel picks a free port and this socket holds it on every
    // local address, without allowing reuse.
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
    const std::string held = std::to_string(local_port(holder));
    ASSERT_EQ(kd_remote_addr_init(&ra, "239.1.2.3", held.c_str()), 0);
    EXPECT_EQ(kd_remote_register_server_dgram_ra(&ra, &g_ops, nullptr, 2048), -1);
    kd_remote_addr_fini(&ra);
    EXPECT_EQ(kd_remote_join_mcast("239.1.2.3", held.c_str(), &g_ops, nullptr, 2048), -1);
    // Both registrations fail, yet exactly one of them writes this line.
    EXPECT_EQ(log_.count("Could not bind " + held), 1);
    close(holder);
    EXPECT_EQ(open_fds(), baseline);

    // On a socket the caller holds, a refusal is reported and the socket stays.
    int rx = kd_remote_register_client_dgram(nullptr, port.c_str(), nullptr, nullptr, 2048);
    ASSERT_GE(rx, 0);
    // A well-formed address that is not a multicast group. The next one, "239.1", is not a
    // complete address and gets its own log line.
    EXPECT_EQ(kd_remote_dgram_join_mcast(rx, "127.0.0.1"), -1);
    EXPECT_EQ(kd_remote_dgram_join_mcast(rx, "239.1"), -1);
    EXPECT_EQ(log_.count("Group 239.1 is not valid"), 1);
    EXPECT_TRUE(is_open(rx));
    EXPECT_EQ(kd_remote_dgram_join_mcast(rx, "239.9.9.9"), 0);
    EXPECT_EQ(kd_remote_dgram_leave_mcast(rx, "239.9.9.9"), 0);
    // The first leave ended the membership, so the kernel refuses a second one.
    EXPECT_EQ(kd_remote_dgram_leave_mcast(rx, "239.9.9.9"), -1) << "no longer a member";
    kd_remote_close(rx);
}

} // namespace
