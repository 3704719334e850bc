// The master side of the proxy in one process: the engine links to slave
// cards on loopback, each slave played by the test with the wire codec.
#include "proxy_internal.h"
#include "log_flood.h"
#include "proxy_test_support.h"
#include "test_support.h"

#include <ev.h>
#include <kerrow/alarm.h>
#include <kerrow/cuvent.h>
#include <kerrow/system.h>
#include <kerrow/plugin.h>
#include <kerrow/ref.h>
#include <kerrow/store.h>

#include <gtest/gtest.h>

#include <cstdint>

using namespace proxytest;
using proxy::proxy_msg;
using proxy::proxy_param;

namespace {

// Slot 3 is the default slot of the fixture, so most routes start here. A slave's own route is
// appended to it: "probe/number" is mirrored at "proxy/carrier_3/probe/number".
const std::string kTop = "proxy/carrier_3";

// Collects what the engine emits locally, so the tests can wait on it and compare it. The vectors
// keep the order of arrival, which several tests check exactly.
struct Heard {
    int all_connected = 0;
    int tasks_complete = 0;
    std::vector<std::string> io_sync;
    std::vector<int> add_state, apply_state;
    std::vector<int> alarms; // state of "Carrier 3 firmware mismatch" at each change
    std::vector<std::string> event_data;
    // Cleared by the first event whose data is not aligned for any standard type, and not raised
    // again until the next SetUp.
    bool aligned = true;
};
// Global because the callbacks are lambdas without captures and have no other way to reach the
// running test.
Heard g_heard;

// Runs the real engine as master against a listener owned by the test. Each test links a slave
// through connect_slave, plays its side with slave_, and drives the event loop with run_until.
// Nothing moves on the engine's side by waiting alone: a check on something asynchronous needs a
// run_until or a read on the peer first.
class ProxyMaster : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The slot is put in the environment before kd_frame_init and proxy::init run. The
        // assertion at the end of SetUp confirms that the engine took the master role.
        setenv("HW_SLOT", "3", 1);
        kd_frame_init();
        // Results of the test before must not count, as g_heard outlives the fixture object.
        g_heard = {};
        kd_cuvent_register_cb(
            nullptr, "on_proxy_all_slaves_connected", [](cuvent_wrapper *) { ++g_heard.all_connected; }, nullptr,
            CUVFLT_NONE);
        kd_cuvent_register_cb(
            nullptr, "test_event",
            [](cuvent_wrapper *w) {
                auto *p = static_cast<const char *>(w->emit_ctx);
                // Uses &= so that a later aligned event can't hide an earlier misaligned one.
                g_heard.aligned &= reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t) == 0;
                // Takes 5 bytes whatever size was registered for the event. With 4 bytes of data
                // the fifth is the one that follows the data, which the test of refused events
                // relies on.
                g_heard.event_data.emplace_back(p, p + 5);
            },
            nullptr, CUVFLT_NONE);
        kd_cuvent_register_cb(
            nullptr, "on_proxy_version_task_slaves_complete", [](cuvent_wrapper *) { ++g_heard.tasks_complete; },
            nullptr, CUVFLT_NONE);
        kd_cuvent_register_cb(
            nullptr, "input_output_sync",
            [](cuvent_wrapper *w) { g_heard.io_sync.emplace_back(static_cast<const char *>(w->emit_ctx)); }, nullptr,
            CUVFLT_NONE);
        kd_cuvent_register_cb(
            nullptr, "settings_profile_slaves_add_state",
            [](cuvent_wrapper *w) { g_heard.add_state.push_back(*static_cast<const int *>(w->emit_ctx)); }, nullptr,
            CUVFLT_NONE);
        kd_cuvent_register_cb(
            nullptr, "settings profile slaves apply state",
            [](cuvent_wrapper *w) { g_heard.apply_state.push_back(*static_cast<const int *>(w->emit_ctx)); }, nullptr,
            CUVFLT_NONE);
        // Port 0 lets the kernel choose a free port, which comes back in port_. The listener must
        // exist before the options are filled in, since the engine dials the port set there.
        listen_ = listen_on("127.0.0.1", 0, &port_);
        ASSERT_GE(listen_, 0);
        pli_ = __test_insert_active_plugin("proxy", "/nowhere/libsv-proxy.so");
        proxy::st().opt.port = std::to_string(port_);
        // A short retry keeps the tests that reconnect fast: a lost link is dialled again after a
        // tenth of a second.
        proxy::st().opt.retry_seconds = 0.1;
        proxy::init(pli_);
        ASSERT_TRUE(proxy::st().master);
    }
    // Also runs when SetUp stopped at a failed assertion, hence the check on listen_. The engine
    // is shut down while the framework is still up.
    void TearDown() override
    {
        proxy::fini();
        // The state returned by st() outlives a test, so a changed option such as max_queued would
        // otherwise reach the next one.
        proxy::st().opt = {};
        if (listen_ >= 0)
            ::close(listen_);
        slave_.close();
        kd_frame_fini();
        unsetenv("HW_SLOT");
    }

    // A slave in user slot 3 at 127.0.0.1, accepted and past the master's
    // greeting (time, chassis number, chassis configuration).
    void connect_slave(int slot = 3)
    {
        proxy::add_slave(slot, "127.0.0.1");
        accept_slave(slot);
    }
    // Takes the master's next connection for a slot that is already registered. The kernel
    // completes a loopback connection into the listen backlog, so the master can see the link up,
    // and create the slot's list, before the test accepts it.
    void accept_slave(int slot = 3)
    {
        const std::string top = "proxy/carrier_" + std::to_string(slot);
        ASSERT_TRUE(run_until([&] { return type_at(top) == PARAMTYPE_LIST; }));
        slave_ = peer::accept_from(listen_);
        ASSERT_TRUE(slave_.ok());
        // The greeting is read in strict order, with next_any and a comparison, so an extra or
        // swapped message fails here and not later in the test. Once it is consumed, a test can
        // tell a later chassis number from the greeting's.
        for (uint32_t t :
             {proxy::PROXY_MSG_TIME_SYNC, proxy::PROXY_MSG_CHASSIS_NUMBER, proxy::PROXY_MSG_CHASSIS_CONF}) {
            auto m = slave_.next_any();
            ASSERT_TRUE(m);
            EXPECT_EQ(m->hdr.type, t);
        }
    }
    // "test_event" with 4 bytes of data is relayed by this card.
    static void relay_test_event()
    {
        proxy_cuvent_info info{};
        std::snprintf(info.name, sizeof info.name, "%s", "test_event");
        info.len = 4;
        kd_cuvent_emit(nullptr, "register_proxy_cuvent", &info);
    }
    // The probe's tree as a slave sends it.
    void send_tree()
    {
        slave_.send(record(PARAMTYPE_LIST, "probe", "probe", "", PARAMCTRL_RDONLY));
        slave_.send(record(PARAMTYPE_NUMBER, "probe/number", "Number", "5", PARAMCTRL_RDWR, "", 0, 100, 1));
        slave_.send(record(PARAMTYPE_NUMBER, "probe/free", "Free", "0", PARAMCTRL_RDWR, "", -10, 10, 0));
        slave_.send(record(PARAMTYPE_CHOICE, "probe/choice", "Choice", "red", PARAMCTRL_RDWR, "red,green,blue"));
        slave_.send(record(PARAMTYPE_SET, "probe/set", "Set", "a", PARAMCTRL_RDWR, "a,b,c"));
        slave_.send(record(PARAMTYPE_STRING, "probe/text", "Text", "hello", PARAMCTRL_RDWR));
        slave_.send(record(PARAMTYPE_STRING, "probe/secret", "Secret", "", PARAMCTRL_WRONLY));
        slave_.send(record(PARAMTYPE_STRING, "probe/status", "Status", "fine", PARAMCTRL_RDONLY));
        slave_.send(record(PARAMTYPE_TABLE, "probe/rows", "Rows", "", PARAMCTRL_RDONLY));
        slave_.send(proxy::proxy_msg_init_u32(proxy::PROXY_MSG_CTRL_PARAM_FINISH, 3));
        // "rows" is the last record sent and the stream keeps its order, so once its mirror exists
        // the earlier records have been handled too. The finish message comes after it and is not
        // waited for.
        ASSERT_TRUE(run_until([] { return type_at(kTop + "/probe/rows") == PARAMTYPE_TABLE; }));
    }
    // Sets a mirror through the parameter's own operations, chosen by its type. A table has no
    // setter here, so "rows" gets its failure from the default branch.
    static param_set_result set(const std::string &leaf, const char *text)
    {
        param_context *p = kd_param_get_by_route((kTop + "/probe/" + leaf).c_str());
        switch (kd_param_get_type(p)) {
        case PARAMTYPE_NUMBER: return kd_param_get_number_ops(p)->set(p, text);
        case PARAMTYPE_CHOICE: return kd_param_get_choice_ops(p)->set(p, text);
        case PARAMTYPE_STRING: return kd_param_get_string_ops(p)->set(p, text);
        case PARAMTYPE_SET: return kd_param_get_set_ops(p)->set(p, text);
        default: return PARAM_SET_FAILURE;
        }
    }

    // The version plug-in's tree as the master and the slave both have it:
    // a banner and a firmware entry's action.
    param_context *version_tree(const char *banner)
    {
        // Static because the getter below has no captures and returns a pointer into the string,
        // which must stay valid after this method has returned.
        static std::string g_banner;
        g_banner = banner;
        plugin_load_info *v = __test_insert_active_plugin("version", "/nowhere/libsv-version.so");
        param_context *top = kd_param_create_cfg(v);
        kd_param_alloc_string(
            top, "banner", "Banner", PARAMCTRL_RDONLY, nullptr, [](param_context *) { return g_banner.c_str(); },
            nullptr, nullptr);
        return kd_param_alloc_choice(
            top, "action", "Action", PARAMCTRL_WRONLY, nullptr, nullptr,
            [](param_context *) {
                // Static so the null-terminated list outlives the callback that returns it.
                static const char *c[] = {"Install", "Delete", "Select", nullptr};
                return c;
            },
            [](param_context *, const char *) { return PARAM_SET_SUCCESS; }, nullptr);
    }
    // The slave's half of version_tree, with the same leaves and options but its own banner. A
    // different text makes the firmware mismatch.
    void send_version_tree(const char *banner)
    {
        slave_.send(record(PARAMTYPE_LIST, "version", "version", "", PARAMCTRL_RDONLY));
        slave_.send(record(PARAMTYPE_STRING, "version/banner", "Banner", banner, PARAMCTRL_RDONLY));
        slave_.send(
            record(PARAMTYPE_CHOICE, "version/action", "Action", "", PARAMCTRL_WRONLY, "Install,Delete,Select"));
    }
    // A report packs slot and task in one number, slot * 10 + task: 32 is slot 3 finishing task 2.
    // The tests write it as 2 + 30 to keep the parts visible.
    void ready(uint32_t value) { slave_.send(proxy::proxy_msg_init_u32(proxy::PROXY_MSG_REMOTE_VERSION_READY, value)); }
    // Waits for at least n matching lines since the log was last cleared. Use count with an exact
    // number afterwards where a surplus line would be an error.
    bool logged(const std::string &text, int n = 1)
    {
        return run_until([&] { return log_.count(text) >= n; });
    }

    // Declared before cmds_, whose initializer builds a path from it; members are constructed in
    // order of declaration.
    kdtest::TempRoot root_;
    standins cmds_{root_ / "cmd"};
    kdtest::LogCapture log_;
    plugin_load_info *pli_ = nullptr;
    int listen_ = -1;
    uint16_t port_ = 0;
    peer slave_;
};

TEST_F(ProxyMaster, MirrorsTheSlaveTree)
{
    connect_slave();
    send_tree();
    slave_.send(record(PARAMTYPE_STRING, "nope/orphan", "Orphan", "x"));
    // The "nope" list was never sent, so the record is refused by name. Waiting for the line also
    // proves that the whole tree before it has been read.
    ASSERT_TRUE(run_until([&] { return log_.count("Received param has no parent: " + kTop + "/nope/orphan") == 1; }));

    param_context *top = kd_param_get_by_route(kTop.c_str());
    EXPECT_STREQ(kd_param_get_label(top), "Carrier 3");
    // Expected mirrors. What the slave declares read-write becomes RDWR_NOPERSIST here, so the
    // master's store doesn't keep a second copy of the slave's settings; read-only and write-only
    // stay as they are. The write-only secret has no value to show and reads "(none)".
    struct Row {
        const char *leaf;
        param_type type;
        param_control rw;
        const char *value;
    } rows[] = {
        {"number", PARAMTYPE_NUMBER, PARAMCTRL_RDWR_NOPERSIST, "5"},
        {"choice", PARAMTYPE_CHOICE, PARAMCTRL_RDWR_NOPERSIST, "red"},
        {"set", PARAMTYPE_SET, PARAMCTRL_RDWR_NOPERSIST, "a"},
        {"text", PARAMTYPE_STRING, PARAMCTRL_RDWR_NOPERSIST, "hello"},
        {"secret", PARAMTYPE_STRING, PARAMCTRL_WRONLY, "(none)"},
        {"status", PARAMTYPE_STRING, PARAMCTRL_RDONLY, "fine"},
    };
    for (const Row &r : rows) {
        param_context *p = kd_param_get_by_route((kTop + "/probe/" + r.leaf).c_str());
        ASSERT_EQ(kd_param_get_type(p), r.type) << r.leaf;
        EXPECT_EQ(kd_param_get_readwrite(p), r.rw) << r.leaf;
        EXPECT_EQ(value_at(kTop + "/probe/" + r.leaf), r.value) << r.leaf;
    }
    param_context *num = kd_param_get_by_route((kTop + "/probe/number").c_str());
    EXPECT_STREQ(kd_param_get_label(num), "Number");
    EXPECT_EQ(kdtest::must(kd_param_get_number_ops(num), "the probe's number")->max(num), 100);
    param_context *choice = kd_param_get_by_route((kTop + "/probe/choice").c_str());
    const char **opts = kdtest::must(kd_param_get_choice_ops(choice), "the probe's choice")->choices(choice);
    ASSERT_NE(opts, nullptr);
    EXPECT_STREQ(opts[0], "red");
    EXPECT_STREQ(opts[2], "blue");
    EXPECT_EQ(opts[3], nullptr);
    // The options array of a mirror is reference counted and the caller gives its reference back.
    // The extra variable is there because the call takes the address of a void pointer.
    void *ref = opts;
    kd_ref_free_safe(&ref);

    // An update refreshes the mirror; a changed kind replaces it.
    slave_.send(record(PARAMTYPE_NUMBER, "probe/number", "Number", "77", PARAMCTRL_RDONLY, "", 0, 100, 1));
    ASSERT_TRUE(run_until([&] { return value_at(kTop + "/probe/number") == "77"; }));
    // The update also changed the control from read-write to read-only, so more than the value has
    // to follow.
    EXPECT_EQ(kd_param_get_readwrite(kd_param_get_by_route((kTop + "/probe/number").c_str())), PARAMCTRL_RDONLY);
    slave_.send(record(PARAMTYPE_STRING, "probe/free", "Free", "now text"));
    // "free" was a number. Waiting on the type, not the value, shows that the old mirror was
    // really replaced.
    ASSERT_TRUE(run_until([&] { return type_at(kTop + "/probe/free") == PARAMTYPE_STRING; }));
    EXPECT_EQ(value_at(kTop + "/probe/free"), "now text");

    // A removed parameter (type none) deletes its mirror; a removed list
    // its whole subtree.
    slave_.send(record(PARAMTYPE_NONE, "probe/choice", "Choice"));
    ASSERT_TRUE(run_until([&] { return type_at(kTop + "/probe/choice") == PARAMTYPE_NONE; }));
    // Only the named leaf goes; its sibling under the same list stays.
    EXPECT_EQ(type_at(kTop + "/probe/set"), PARAMTYPE_SET);
    slave_.send(record(PARAMTYPE_NONE, "probe", "probe"));
    ASSERT_TRUE(run_until([&] { return type_at(kTop + "/probe") == PARAMTYPE_NONE; }));
    EXPECT_EQ(type_at(kTop + "/probe/set"), PARAMTYPE_NONE);
    // An orphan, a changed kind and removals are ordinary traffic, so none of them may cost the
    // slave its link.
    EXPECT_FALSE(slave_.closed());

    // Mirrors are never stored; nothing is left in the store at the end.
    kd_store_check_persist(nullptr);
    char **keys = kd_store_get_keys(pli_);
    EXPECT_TRUE(!keys || !keys[0]) << keys[0];
    std::free(keys);
}

TEST_F(ProxyMaster, SettingAMirrorValidatesAndSendsToTheSlave)
{
    connect_slave();
    send_tree();
    // The text is parsed and sent on in normal form: "0x10" is hexadecimal for 16, and the record
    // below carries "16".
    EXPECT_EQ(set("number", "0x10"), PARAM_SET_SUCCESS);
    auto m = slave_.next(proxy::PROXY_MSG_PARAM);
    ASSERT_TRUE(m);
    auto rec = proxy::proxy_param_ctor_msg_param(m->payload);
    ASSERT_TRUE(rec);
    // Scopes differ by direction. The slave sends its own route, "probe/number", while the master
    // answers with the full route of the mirror, "proxy/carrier_3/probe/number".
    EXPECT_EQ(rec->scope, kTop + "/probe/number");
    EXPECT_EQ(rec->value, "16");

    // Refused values send nothing: the next record the slave sees is the
    // good one set after them.
    struct Bad {
        const char *leaf, *text;
    } bad[] = {
        {"number", "101"},    {"number", "-1"},        {"number", "12abc"}, {"number", ""}, {"number", "99999999999"},
        {"choice", "purple"}, {"choice", "red,green"}, {"set", "a,z"},      {"rows", "x"}};
    for (const Bad &b : bad)
        EXPECT_EQ(set(b.leaf, b.text), PARAM_SET_FAILURE) << b.leaf << " " << b.text;
    // A value the slave would refuse as oversized.
    EXPECT_EQ(set("text", std::string(proxy::kMaxPayload, 'x').c_str()), PARAM_SET_FAILURE);
    EXPECT_EQ(set("set", "a,c"), PARAM_SET_SUCCESS);
    EXPECT_EQ(set("free", "-7"), PARAM_SET_SUCCESS); // a step of 0 takes any value in range
    EXPECT_EQ(set("free", "11"), PARAM_SET_FAILURE);
    EXPECT_EQ(set("text", "a \"quoted\", longer text"), PARAM_SET_SUCCESS);
    // Gathers across several polls, since the three records may arrive in separate reads. The
    // peer's queue is emptied after each pass so that no message is counted twice.
    std::vector<std::pair<std::string, std::string>> sent;
    ASSERT_TRUE(run_until([&] {
        for (auto &msg : slave_.got()) {
            auto r = proxy::proxy_param_ctor_msg_param(msg.payload);
            // A message that does not decode shows up as "?" and so fails the exact comparison
            // below, where skipping it would hide it.
            sent.emplace_back(r ? r->scope : "?", r ? r->value : "?");
        }
        slave_.got().clear();
        return sent.size() >= 3;
    }));
    // Exact equality proves both the order and that none of the refused values in between was
    // sent.
    EXPECT_EQ(sent,
              (std::vector<std::pair<std::string, std::string>>{{kTop + "/probe/set", "a,c"},
                                                                {kTop + "/probe/free", "-7"},
                                                                {kTop + "/probe/text", "a \"quoted\", longer text"}}));

    // The slave's answer comes back as its own record and the mirror follows.
    slave_.send(record(PARAMTYPE_NUMBER, "probe/number", "Number", "16", PARAMCTRL_RDWR, "", 0, 100, 1));
    ASSERT_TRUE(run_until([&] { return value_at(kTop + "/probe/number") == "16"; }));
}

TEST_F(ProxyMaster, LinkLossDeletesTheMirrorsAndReconnects)
{
    connect_slave();
    send_tree();
    // With a single slave registered, its link alone makes all slaves connected.
    EXPECT_TRUE(run_until([] { return g_heard.all_connected == 1; }));
    // The forwarded event reaches the slave too.
    auto ev = slave_.next(proxy::PROXY_MSG_CUVENT);
    ASSERT_TRUE(ev);
    auto forwarded = proxy::proxy_cuvent_parse(ev->payload);
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->name, "on_proxy_all_slaves_connected");

    slave_.close();
    ASSERT_TRUE(run_until([] { return type_at(kTop) == PARAMTYPE_NONE; }));
    EXPECT_EQ(type_at(kTop + "/probe/number"), PARAMTYPE_NONE);
    // The mirrors and the connection count must go together; a stale count would disturb the next
    // "all connected" decision.
    EXPECT_EQ(proxy::st().count_connections, 0);
    // Retried on the timer, greeted again, rebuilt from the new tree.
    accept_slave();
    send_tree();
    EXPECT_EQ(value_at(kTop + "/probe/text"), "hello");
    EXPECT_TRUE(run_until([] { return g_heard.all_connected == 2; }));

    // A reset (a read error, not an orderly close) ends the link the same way.
    linger hard{1, 0};
    setsockopt(slave_.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    slave_.close();
    ASSERT_TRUE(run_until([] { return type_at(kTop) == PARAMTYPE_NONE; }));
    EXPECT_EQ(log_.count("Error reading proxy message. Error: Connection reset by peer"), 1);
    accept_slave();
    // The event is emitted again at each return to a complete set of links: first link, after the
    // close, after the reset.
    EXPECT_TRUE(run_until([] { return g_heard.all_connected == 3; }));
}

TEST_F(ProxyMaster, AllSlavesConnectedOnlyOnceEveryLinkIsUp)
{
    // A second slave at 127.0.0.2 on the same port: nobody listens there yet.
    proxy::add_slave(3, "127.0.0.1");
    proxy::add_slave(4, "127.0.0.2");
    accept_slave();
    // Waits until the retry timer is pending, so that the zero checked next comes after a failed
    // attempt and not before the first one.
    ASSERT_TRUE(run_until([&] { return log_.count("Connect") >= 2 && proxy::st().retry_pending; }));
    EXPECT_EQ(g_heard.all_connected, 0);
    // Same port as the first listener, because the engine has one port option for all slaves.
    const int second = listen_on("127.0.0.2", port_);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(run_until([] { return g_heard.all_connected == 1; }));
    EXPECT_EQ(type_at("proxy/carrier_4"), PARAMTYPE_LIST);
    peer other = peer::accept_from(second);
    ASSERT_TRUE(other.ok());

    // An event from one slave is emitted here (aligned) and relayed to the
    // other slave, not back to the sender.
    proxy_cuvent_info info{};
    std::snprintf(info.name, sizeof info.name, "%s", "test_event");
    info.len = 5;
    // Registered with 5 bytes, matching the data sent below. Without this step the event from the
    // slave would be refused as not relayed.
    kd_cuvent_emit(nullptr, "register_proxy_cuvent", &info);
    const uint8_t data[5] = {'a', 'b', 'c', 'd', 'e'};
    slave_.send(proxy::proxy_msg_init_cuvent("test_event", data));
    // The event a message carries; one that does not parse fails the case.
    auto name_of = [](const auto &payload) {
        auto ev = proxy::proxy_cuvent_parse(payload);
        EXPECT_TRUE(ev) << "an event message that does not parse";
        return ev ? ev->name : std::string();
    };
    auto relayed = other.next(proxy::PROXY_MSG_CUVENT);
    // Other events, such as the forwarded "all connected" one, may come first and are passed over.
    // The loop ends when no further event arrives, and the assertion after it then fails.
    while (relayed && name_of(relayed->payload) != "test_event")
        relayed = other.next(proxy::PROXY_MSG_CUVENT);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(g_heard.event_data, std::vector<std::string>{"abcde"});
    EXPECT_TRUE(g_heard.aligned);
    // By now the other slave has its copy, so an echo to the sender would have been queued as
    // well; this reads whatever has reached the sender.
    slave_.pump();
    for (auto &m : slave_.got()) {
        if (m.hdr.type == proxy::PROXY_MSG_CUVENT) {
            EXPECT_NE(name_of(m.payload), "test_event");
        }
    }
    ::close(second);
}

TEST_F(ProxyMaster, EmitsOnlyRelayedEventsOfTheirSizeFromASlave)
{
    relay_test_event();
    connect_slave();
    // A slave may not announce that every slave is linked: that is the master's.
    auto cases = refused_events("test_event");
    // Added to the shared cases because it applies to the master only: the event is known here,
    // but a slave is not entitled to send it.
    cases.push_back({"on_proxy_all_slaves_connected", {}, "'on_proxy_all_slaves_connected' from remote: not relayed"});
    const auto good = proxy::proxy_msg_init_cuvent("test_event", std::vector<uint8_t>{'w', 'x', 'y', 'z'});
    for (const refused_event &c : cases) {
        // Log, brakes and heard events are all reset for each case; otherwise the exact counts
        // below would include the case before.
        log_.clear();
        proxy::st().brakes = {}; // each case's lines show, unbraked by the case before
        g_heard.event_data.clear();
        slave_.send(proxy::proxy_msg_init_cuvent(c.name, c.data));
        // The accepted event follows the refused one on the same stream. Once it is heard, the
        // refused one has been handled, and a missing effect can be checked without waiting for a
        // timeout.
        slave_.send(good);
        ASSERT_TRUE(run_until([&] { return !g_heard.event_data.empty(); })) << c.log;
        EXPECT_EQ(log_.count(c.log), 1) << c.log;
        // One local emission for two messages: the good one only.
        EXPECT_EQ(log_.count("Emitting locally"), 1) << c.log;
        EXPECT_EQ(proxy::st().count_connections, 1) << c.log;
    }
    EXPECT_EQ(g_heard.all_connected, 1); // its own, at the link
    // The text ends right after the data (the listener reads 5 bytes).
    EXPECT_EQ(g_heard.event_data.back(), std::string("wxyz", 5));
}

// What a slave may send in its thousands without being reset: events this
// card does not relay or of the wrong size, messages of no known type,
// reports for no task. Each kind logs its first line at once, then at most
// one a second that says how many lines it stands for.
TEST_F(ProxyMaster, AFloodOfRefusedMessagesLogsFewLinesThatCountThem)
{
    relay_test_event();
    connect_slave();
    auto bytes = [](const proxy_msg &m) { return proxy::proxy_msg_bytes(m); };
    // One sort of refused message with the log line it causes. The sent counter is compared with
    // what the log lines claim to stand for, so it has to match the messages really written.
    struct Kind {
        std::vector<uint8_t> bytes;
        std::string line;
        uint64_t sent = 0;
    } kinds[] = {
        {bytes(proxy::proxy_msg_init_cuvent("not_relayed", std::vector<uint8_t>{})),
         "Dropped proxy cuvent 'not_relayed' from remote: not relayed by this card"},
        {bytes(proxy::proxy_msg_init_cuvent("test_event", std::vector<uint8_t>{1, 2, 3})),
         "Dropped proxy cuvent 'test_event' from remote: 3 bytes of data, 4 expected"},
        {{42, 0, 0, 0, 4, 0, 0, 0, 1, 1, 1, 1}, "Received invalid proxy message type: 42"},
        {bytes(proxy::proxy_msg_init_u32(proxy::PROXY_MSG_REMOTE_VERSION_READY, 32)), "But no task active! Ignoring."},
    };
    // Each batch ends with an event this card takes: once it is heard, the
    // batch has been read.
    const auto good = bytes(proxy::proxy_msg_init_cuvent("test_event", std::vector<uint8_t>{'w', 'x', 'y', 'z'}));
    // Builds one write with the kinds interleaved, so a brake shared between kinds would show.
    // With each = 2 it holds 8 refused messages and one accepted event at the end.
    auto send_batch = [&](int each) {
        std::vector<uint8_t> batch;
        for (int i = 0; i < each; ++i)
            for (Kind &k : kinds) {
                batch.insert(batch.end(), k.bytes.begin(), k.bytes.end());
                ++k.sent;
            }
        batch.insert(batch.end(), good.begin(), good.end());
        // Taken before sending, so that only an event from this batch can satisfy the wait.
        const size_t heard = g_heard.event_data.size();
        slave_.send_raw(batch);
        return run_until([&] { return g_heard.event_data.size() > heard; });
    };
    kdtest::flood_until_counted(log_, kinds, send_batch, 100);
    EXPECT_EQ(proxy::st().count_connections, 1); // the link stayed
}

TEST_F(ProxyMaster, MalformedMessagesResetTheLink)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    };
    // Writes 32-bit words low byte first, the byte order of the wire. le({42, 4, 0x01010101})
    // gives the header (type 42, length 4) and four payload bytes of 1.
    auto le = [](std::initializer_list<uint32_t> ws) {
        std::vector<uint8_t> out;
        for (uint32_t w : ws)
            for (int s = 0; s < 32; s += 8)
                out.push_back(uint8_t(w >> s));
        return out;
    };
    // The header is honest: 40 bytes follow, the ten words after it. The lengths inside the record
    // are what reach beyond the payload, so the check on the header alone can't catch it.
    auto short_record = le({0, 40, 5, 2, 0, 0, 0, 1, 1, 9, 0, 0});
    const Case cases[] = {
        {"a 4 GiB length", le({0, 0xFFFFFFFF})},
        {"record lengths past the payload", short_record},
        {"control 9",
         [&] {
             auto r = proxy::proxy_msg_bytes(proxy::proxy_msg_param(record(PARAMTYPE_STRING, "a", "A")));
             // The header takes 8 bytes and the control is the second word of the record, so its
             // low byte is at 8 + 4 = 12.
             r[12] = 9;
             return r;
         }()},
        {"an event with data past the end",
         [] {
             auto r = proxy::proxy_msg_bytes(proxy::proxy_msg_init_cuvent("x", {}));
             // Byte 52 of the payload, after the 8-byte header, belongs to the data length.
             // Setting it to 1 announces one byte of data where the message carries none.
             r[8 + 52] = 1;
             return r;
         }()},
    };
    // Registered once, outside the loop: each later case gets its link from the engine's own retry
    // after the reset, which also shows that a malformed message does not end the client.
    proxy::add_slave(3, "127.0.0.1");
    for (const Case &c : cases) {
        accept_slave();
        proxy::st().brakes = {}; // each case's lines show, unbraked by the case before
        // An unknown type is logged and skipped; the link stays.
        slave_.send_raw(le({42, 4, 0x01010101}));
        slave_.send(record(PARAMTYPE_STRING, "probe", "probe"));
        ASSERT_TRUE(run_until([&] { return log_.count("Received invalid proxy message type: 42") > 0; }));
        // Cleared after the harmless unknown type, so the count below covers only this case's
        // bytes.
        log_.clear();
        slave_.send_raw(c.bytes);
        // Seen from the slave's end: the master closed the connection.
        ASSERT_TRUE(run_until([&] { return slave_.closed(); })) << c.what;
        EXPECT_EQ(log_.count("Malformed proxy message"), 1) << c.what;
        EXPECT_EQ(type_at(kTop), PARAMTYPE_NONE) << c.what;
        slave_.close();
    }
}

TEST_F(ProxyMaster, APeerThatStopsReadingIsReset)
{
    // Lowered to 256 KiB so that a few values of 64 KiB are enough once the socket buffers are
    // full.
    proxy::st().opt.max_queued = 256 * 1024;
    connect_slave();
    send_tree();
    // The slave never reads: the socket buffers fill, then the queue.
    const std::string big(64 * 1024, 'x');
    // Up to 400 values of 64 KiB, 25 MiB in all, bounds the loop if the master never gives up. The
    // connection count is tested before each set because the mirror is gone after the reset.
    for (int i = 0; i < 400 && proxy::st().count_connections == 1; ++i) {
        // The index makes each value different from the last. Setting still succeeds while the
        // data only piles up in the queue.
        ASSERT_EQ(set("text", (big + std::to_string(i)).c_str()), PARAM_SET_SUCCESS);
        // A condition that is never true turns this into one millisecond of event loop, which lets
        // the engine write and notice the full queue.
        run_until([] { return false; }, 0.001);
    }
    ASSERT_TRUE(run_until([] { return type_at(kTop) == PARAMTYPE_NONE; }));
    EXPECT_EQ(log_.count("does not read"), 1);
}

TEST_F(ProxyMaster, EncoderOutputFollowsVideoAndFaultRecords)
{
    connect_slave(1);
    // The rows that must do nothing come first, so when the third expected event has arrived they
    // have already been handled. No parent lists are sent: the output follows the record itself,
    // not a mirror.
    struct Case {
        std::string route, label, value;
    } cases[] = {
        {"enc/encoder_40/video", "Video Detected", "NO"},         // encoder 40: out of range, nothing
        {"enc/encoder_2/level", "Level", "NO"},                   // another label, nothing
        {"decode/decoders/dec_0/fault_mode", "Fault Mode", "No"}, // a decoder's: no encoder, nothing
        {"enc/encoder_2/fault", "Fault Mode", "STOP ENCODING"},
        {"enc/encoder_2/video", "Video Detected", "NO"},
        {"enc/encoder_2/video", "Video Detected", "YES"},
    };
    for (const Case &c : cases)
        slave_.send(record(PARAMTYPE_STRING, c.route, c.label, c.value, PARAMCTRL_RDONLY));
    ASSERT_TRUE(run_until([] { return g_heard.io_sync.size() >= 3; }));
    const std::string top = "proxy/carrier_1/enc/encoder_2/";
    // The number after the colon is the state requested for the route: 2 for the fault text and
    // for video "YES", 1 for video "NO".
    EXPECT_EQ(g_heard.io_sync, (std::vector<std::string>{top + "fault:2", top + "video:1", top + "video:2"}));
    EXPECT_EQ(log_.count("Encoder 40 of proxy/carrier_1/enc/encoder_40/video is out of range"), 1);
}

TEST_F(ProxyMaster, FirmwareTasksCountSlavesAndLocalCopies)
{
    connect_slave();
    // A modifiable array, because the event context is a plain void pointer and a string literal
    // would not convert to it.
    char pkg[] = "/tmp/fw.pkg";

    // The slave reports before the local copy ends.
    cmds_.hold_rsync(true);
    kd_cuvent_emit(nullptr, "version firmware package add", pkg);
    EXPECT_EQ(proxy::st().verctl_task_info.active_task_id, proxy::PROXY_VER_CTRL_TASK_FWPKGADD);
    // 32 is slot 3 reporting task 2 while task 1 is active, so it must not count for this task.
    ready(2 + 30); // another task
    ready(1 + 90); // no such slot
    // Refusals of one kind are braked: a fresh brake shows the next one too.
    ASSERT_TRUE(logged("But the slot takes no part! Ignoring."));
    proxy::st().brakes = {};
    ready(1 + 50); // a slot that takes no part
    ready(1 + 30);
    ready(1 + 30); // the same again
    ASSERT_TRUE(logged("FwPkgAdd task completed on slaves. Waiting for local RSYNC threads to complete"));
    ASSERT_TRUE(logged("But already received! Ignoring."));
    EXPECT_EQ(log_.count("But active taskId is: 1! Ignoring."), 1);
    // One for slot 9, which does not exist, and one for slot 5: both get the same line.
    EXPECT_EQ(log_.count("But the slot takes no part! Ignoring."), 2);
    // The report is in but the copy is still held, so the task must remain open.
    EXPECT_EQ(g_heard.tasks_complete, 0);
    cmds_.hold_rsync(false);
    ASSERT_TRUE(run_until([] { return g_heard.tasks_complete == 1; }));
    // Exactly one copy, to the one linked slave, although six reports came in meanwhile.
    EXPECT_EQ(cmds_.lines(), std::vector<std::string>{"rsync -c /tmp/fw.pkg 127.0.0.1::media"});
    EXPECT_EQ(log_.count("Sync success"), 1);
    ready(1 + 30);
    ASSERT_TRUE(logged("But no task active! Ignoring."));

    // The local copy ends first.
    kd_cuvent_emit(nullptr, "version firmware package add", pkg);
    ASSERT_TRUE(logged("RSYNC threads complete. Waiting for rsync copies complete on slaves."));
    // Still the count of the first task: a finished copy alone does not complete the second.
    EXPECT_EQ(g_heard.tasks_complete, 1);
    ready(1 + 30);
    ASSERT_TRUE(run_until([] { return g_heard.tasks_complete == 2; }));

    // A failed copy: the slave never gets the package, the task ends failed.
    cmds_.rsync_status(23);
    kd_cuvent_emit(nullptr, "version firmware package add", pkg);
    // No report is sent here. The failed copy counts the slave as finished, so the task can't wait
    // forever for an answer that won't come.
    ASSERT_TRUE(run_until([] { return g_heard.tasks_complete == 3; }));
    EXPECT_EQ(log_.count("Sync fail exit status (23)"), 1);
    EXPECT_EQ(log_.count("Slot 3 did not get the package: counted as finished, failed"), 1);
}

TEST_F(ProxyMaster, FirmwareActionsGoToTheSlaveMirrorsAndComparison)
{
    param_context *action = version_tree("fw 2.0");
    // The listener records the state at each change, so a second or a missing change would show in
    // the vector.
    kd_alarm_listener(
        "Carrier 3 firmware mismatch", nullptr,
        [](cuvent_wrapper *w) { g_heard.alarms.push_back(static_cast<kd_alarm *>(w->emit_ctx)->state); }, nullptr);
    connect_slave();
    send_version_tree("fw 1.0");
    // The value is the slot whose tree is complete. It starts the comparison of the mirrored
    // banner with the local one: "fw 1.0" against "fw 2.0" raises the alarm.
    slave_.send(proxy::proxy_msg_init_u32(proxy::PROXY_MSG_CTRL_PARAM_FINISH, 3));
    ASSERT_TRUE(logged("Comparing " + kTop + "/version/banner (fw 1.0) to local banner (fw 2.0)"));
    EXPECT_EQ(g_heard.alarms, std::vector<int>{ALARM_ACTIVE});
    // No client has slot 6, so the message is logged and the comparison is not repeated.
    slave_.send(proxy::proxy_msg_init_u32(proxy::PROXY_MSG_CTRL_PARAM_FINISH, 6));
    ASSERT_TRUE(logged("Received control param finish from unknown client in slot 6."));

    // "Install" goes to the slave's mirror, which sends it on.
    kd_cuvent_emit(nullptr, "version firmware package extracting", action);
    auto m = slave_.next(proxy::PROXY_MSG_PARAM);
    ASSERT_TRUE(m);
    auto rec = proxy::proxy_param_ctor_msg_param(m->payload);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->scope, kTop + "/version/action");
    EXPECT_EQ(rec->value, "Install");
    EXPECT_EQ(proxy::st().verctl_task_info.active_task_id, proxy::PROXY_VER_CTRL_TASK_INSTALL);
    // Task 2 for slot 3. An install has no package to copy, so the slave's report alone completes
    // it.
    ready(2 + 30);
    ASSERT_TRUE(run_until([] { return g_heard.tasks_complete == 1; }));

    // The slave goes during an uninstall: counted as finished, failed.
    kd_cuvent_emit(nullptr, "version firmware delete", action);
    EXPECT_EQ(proxy::st().verctl_task_info.active_task_id, proxy::PROXY_VER_CTRL_TASK_UNINSTALL);
    slave_.close();
    // Losing the link must close the slave's share of the task, as its report can no longer
    // arrive.
    ASSERT_TRUE(run_until([] { return g_heard.tasks_complete == 2; }));
    EXPECT_EQ(log_.count("Slot 3 left during firmware task 3: counted as finished, failed"), 1);
}

TEST_F(ProxyMaster, ChassisNumberRebootAndRelayedEventsReachTheSlave)
{
    connect_slave();
    ASSERT_EQ(kd_frame_set_chassis_num(pli_, 12), 0);
    kd_cuvent_emit(nullptr, "chassis_number_changed", nullptr);
    // The greeting's chassis number was consumed by connect_slave, so this is the message caused
    // by the event.
    EXPECT_EQ(u32_of(slave_.next(proxy::PROXY_MSG_CHASSIS_NUMBER)), 12u);
    kd_cuvent_emit(nullptr, "profile reboot requested", nullptr);
    EXPECT_EQ(u32_of(slave_.next(proxy::PROXY_MSG_REBOOT)), proxy::kRebootMagic);
    kd_cuvent_emit(nullptr, "version reboot requested", nullptr);
    EXPECT_EQ(u32_of(slave_.next(proxy::PROXY_MSG_REBOOT)), proxy::kRebootMagic);

    proxy_cuvent_info info{};
    std::snprintf(info.name, sizeof info.name, "%s", "test_event");
    // Only the registered length is sent: 5 bytes of "hello world" arrive as "hello".
    info.len = 5;
    kd_cuvent_emit(nullptr, "register_proxy_cuvent", &info);
    char data[] = "hello world";
    kd_cuvent_emit(nullptr, "test_event", data);
    auto ev = slave_.next(proxy::PROXY_MSG_CUVENT);
    ASSERT_TRUE(ev);
    auto v = proxy::proxy_cuvent_parse(ev->payload);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->name, "test_event");
    EXPECT_EQ(std::string(v->data.begin(), v->data.end()), "hello");
}

TEST_F(ProxyMaster, ProfileRequestsReachTheSlaveAndItsReportsComeBack)
{
    connect_slave();
    // A slave with no link is reported failed at once.
    auto &unlinked = *proxy::st().clients.emplace_back(std::make_unique<proxy::proxy_client>());
    unlinked.slave_slot = 4;
    kd_cuvent_emit(nullptr, "add settings profile requested", nullptr);
    // Checked without running the loop: the failure is reported inside the emit. 42 is slot 4 with
    // state 2, failed; 31 further down is slot 3 with state 1, success.
    EXPECT_EQ(g_heard.add_state, std::vector<int>{42});
    EXPECT_TRUE(slave_.next(proxy::PROXY_MSG_SEND_STORE));
    slave_.send(proxy::proxy_msg_init_u32(proxy::PROXY_MSG_ADD, 1 + 30));
    ASSERT_TRUE(run_until([] { return g_heard.add_state.size() == 2; }));
    EXPECT_EQ(g_heard.add_state[1], 31);

    // The part goes by rsync; APPLY follows once, after the copy.
    const std::string dir = root_ / "var/local/solvera/slaveprofiles/";
    std::filesystem::create_directories(dir);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the event starts the copy.
    std::ofstream(dir + "slot3.pfl") << "{}\n";
    kd_cuvent_emit(nullptr, "master send profile to slaves", nullptr);
    EXPECT_TRUE(slave_.next(proxy::PROXY_MSG_APPLY));
    EXPECT_EQ(cmds_.lines(), std::vector<std::string>{"rsync -c " + dir + "slot3.pfl 127.0.0.1::media"});
    EXPECT_EQ(log_.count("Applying to slave"), 1);
    slave_.send(proxy::proxy_msg_init_u32(proxy::PROXY_MSG_APPLY_CHECK_READY, 1 + 30));
    ASSERT_TRUE(run_until([] { return !g_heard.apply_state.empty(); }));
    // Only slot 3 reports here; the unlinked slot 4 adds nothing to the apply states.
    EXPECT_EQ(g_heard.apply_state, std::vector<int>{31});

    // A copy that fails reports the slot failed and sends no APPLY.
    cmds_.rsync_status(23);
    kd_cuvent_emit(nullptr, "master send profile to slaves", nullptr);
    ASSERT_TRUE(run_until([] { return g_heard.apply_state.size() == 2; }));
    EXPECT_EQ(g_heard.apply_state[1], 32);
    EXPECT_EQ(log_.count("Master send profile to salve fail exit status (23)"), 1);

    // The slave goes before answering a store request: failed.
    kd_cuvent_emit(nullptr, "add settings profile requested", nullptr);
    EXPECT_TRUE(slave_.next(proxy::PROXY_MSG_SEND_STORE));
    slave_.close();
    // Four entries by now: 42 and 31 from the first request, then slot 4 failing at once again,
    // then slot 3 when its link goes.
    ASSERT_TRUE(run_until([] { return g_heard.add_state.size() == 4; }));
    EXPECT_EQ(g_heard.add_state[3], 32);
    slave_.pump();
    // Still the one from the successful copy: neither the failed copy nor the lost link led to
    // another APPLY.
    EXPECT_EQ(log_.count("Applying to slave"), 1);
}

} // namespace
