// The live tree of a master card as the host runs it (the framework and
// every plug-in a master loads, through the shared library), walked by a
// browser logged in with the public agent password: every writable leaf is
// set with each of its choices, its bounds, or texts an address, a name or
// a time would take, the forwarder's rows an operator made among them.
// Nothing the card runs through its command runner (recording stand-ins
// here), nothing it asks of the system bus, none of the members that keep
// the card on its network, running or known by its name, and nothing of
// its streams (the forwarder's rows, their keys, entitlements and
// destinations) changes; each is refused with its reason. A member added
// later fails here until it is guarded.
#include "cmd_standins.h"
#include "loop_driver.h"
#include "netrig.h"
#include "sysbus_rig.h"
#include "test_support.h"
#include "ws_client.h"
#include "ws_json.h"

#include <kerrow/frame.h>
#include <kerrow/param.h>
#include <kerrow/ref.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mqueue.h>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace wstest;
namespace fs = std::filesystem;

// A writable leaf and the values it is tried with.
struct leaf {
    std::string route;
    std::vector<std::string> values;
};

void release(const void *block)
{
    if (void *p = const_cast<void *>(block))
        kd_ref_free_safe(&p);
}

void add_table(std::vector<std::string> &out, const char **table)
{
    for (size_t i = 0; table && table[i]; ++i)
        out.emplace_back(table[i]);
    release(table);
}

// The public key of a receiver the agent would entitle (RSA, 1024 bits).
const std::string kReceiverKey = "-----BEGIN PUBLIC KEY-----\n"
                                 "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC8Y2UoaH3KSvsPa3nNPZcInmoV\n"
                                 "elKuq5JMRmR81EjFzNcs4z5SAzgcFIZv/79YE0TSO7kD9lkXwnvTR6ubiX083Cta\n"
                                 "6sKaaaarDRUt2yVSvz5BStmIQzi2WqJnY8NuSeFsZ9Oajd3ej00cbZMGrStCFss1\n"
                                 "HfilwAT4P9RBke/vwwIDAQAB\n"
                                 "-----END PUBLIC KEY-----\n";

int visit_leaf(param_context *p, void *ctx)
{
    const param_type type = kd_param_get_type(p);
    const char *route = kd_param_get_scope(p);
    // A set of "Auth" is a login: the walk would log itself out.
    if (type < PARAMTYPE_NUMBER || kd_param_get_readwrite(p) == PARAMCTRL_RDONLY || !route ||
        std::string_view(route) == "websocket/auth")
        return 0;
    leaf l{route, {}};
    if (char *now = kd_param_get_value_text(p)) {
        l.values.emplace_back(now);
        std::free(now);
    }
    switch (type) {
    case PARAMTYPE_NUMBER:
        if (const param_number_ops *ops = kd_param_get_number_ops(p)) {
            for (kd_param_get_number bound : {ops->min, ops->max})
                if (bound)
                    l.values.push_back(std::to_string(bound(p)));
        }
        break;
    case PARAMTYPE_CHOICE:
        if (const param_choice_ops *ops = kd_param_get_choice_ops(p); ops && ops->choices)
            add_table(l.values, ops->choices(p));
        break;
    case PARAMTYPE_SET:
        if (const param_set_ops *ops = kd_param_get_set_ops(p); ops && ops->options)
            add_table(l.values, ops->options(p));
        break;
    default:
        // An address (a port's, a mask, a gateway, a time server), a
        // name (a host's, a file's), a time, a passphrase and a receiver's
        // public key.
        l.values.insert(l.values.end(), {"192.0.2.77", "255.255.0.0", "agent-was-here", "2031-01-01T00:00:00Z",
                                         std::string(64, 'a'), kReceiverKey});
        break;
    }
    if (l.values.empty())
        l.values.emplace_back("1"); // a member that offers nothing is tried still
    static_cast<std::vector<leaf> *>(ctx)->push_back(std::move(l));
    return 0;
}

// The value of every readable and writable leaf of the forwarder, by route
// (loop thread): its rows, and what an operator set in them.
int visit_forwarder(param_context *p, void *ctx)
{
    const char *route = kd_param_get_scope(p);
    if (!route || !std::string_view(route).starts_with("mcastfwdr/") || kd_param_get_type(p) < PARAMTYPE_NUMBER ||
        kd_param_get_readwrite(p) == PARAMCTRL_RDONLY)
        return 0;
    std::string value = "(write only)";
    if (kd_param_get_readwrite(p) == PARAMCTRL_WRONLY) {
    } else if (char *now = kd_param_get_value_text(p)) {
        value = now;
        std::free(now);
    }
    (*static_cast<std::map<std::string, std::string> *>(ctx))[route] = value;
    return 0;
}

std::map<std::string, std::string> forwarder_values()
{
    std::map<std::string, std::string> out;
    kd_param_visit(nullptr, visit_forwarder, &out);
    return out;
}

// Every writable leaf of the live tree (loop thread).
std::vector<leaf> writable_leaves()
{
    std::vector<leaf> out;
    kd_param_visit(nullptr, visit_leaf, &out);
    return out;
}

// The programs the card runs (ip, sed, route, systemctl, date, reboot,
// vrsn, rsync, touch): stand-ins that record their calls.
const std::vector<std::string> kPrograms = {"ip",     "sed",  "route", "systemctl", "date",
                                            "reboot", "vrsn", "rsync", "touch"};

class Guards : public ::testing::Test, public LoopDriver {
protected:
    void SetUp() override
    {
        if (const std::string why = xsbsim::net_rig::skip_reason(); !why.empty())
            GTEST_SKIP() << why;
        // A master card in hardware slot 3 of a chassis of its own: eth0
        // and eth1 addressed, its carrier simulated on the backplane, the
        // on-card marker and a running version with another installed
        // beside it and files on its media disk.
        rig_ = std::make_unique<xsbsim::net_rig>();
        rig_->ip({"addr", "add", "10.77.0.1/24", "dev", "eth0"});
        rig_->ip({"addr", "add", "10.77.1.1/24", "dev", "eth1"});
        xsbsim::config carrier;
        carrier.ifname = "peer2";
        carrier.slot = 3;
        carrier_ = xsbsim::start_carrier_in(rig_->chassis(), std::move(carrier));
        bus_ = std::make_unique<sysbus::rig>(root_.path());
        commands_ = std::make_unique<kdtest::CommandStandins>(root_ / "cmd", kPrograms);
        for (const char *dir : {"opt/pkg/var", "var/local/solvera", "media/hd0/media", "opt/pkg/usr/kerrow/solvera/1.0",
                                "opt/pkg/usr/kerrow/solvera/0.9"})
            fs::create_directories(root_ / dir);
        fs::create_directory_symlink(root_ / "opt/pkg/usr/kerrow/solvera/1.0", root_ / "opt/pkg/var/oem");
        std::ofstream(root_ / "media/hd0/media/fw-2.0.vorpt.tgz") << "a package";
        std::ofstream(root_ / "media/hd0/media/keys.pub.csv") << "a key table";
        port_ = free_port();
        std::ofstream(root_ / "var/local/solvera/store.json")
            << R"({"websocket": {"websocket/port": ")" << port_ << R"("}})";
        // The front panel's queues: this test's own.
        mq_suffix_ = ".kdguard" + std::to_string(getpid());
        setenv("KD_MQ_SUFFIX", mq_suffix_.c_str(), 1);
        setenv("SV_PLUGINS_PATH", (std::string(std::getenv("KD_BUILD_DIR")) + "/plugins").c_str(), 1);
        setenv("HW_SLOT", "3", 1);
        card_ = std::make_unique<xsbsim::net_rig::enter>(rig_->card());
        kd_frame_init();
        for (const char *plugin : {"mcastfwdr", "version", "websocket", "proxy", "frontpanel"})
            kd_frame_load_plugin(plugin);
        started_ = true;
    }
    void TearDown() override
    {
        if (started_)
            kd_frame_fini();
        card_.reset();
        if (!mq_suffix_.empty())
            for (const char *queue : {"/solvera_plugin_fp", "/menumgr"})
                mq_unlink((queue + mq_suffix_).c_str());
        for (const char *v : {"KD_MQ_SUFFIX", "SV_PLUGINS_PATH", "HW_SLOT"})
            unsetenv(v);
        carrier_.reset();
        bus_.reset();
        commands_.reset();
        rig_.reset();
    }

    // The system bus's changes (host name, time zone) asked so far.
    std::vector<std::string> bus_changes() const
    {
        std::vector<std::string> out;
        for (const std::string &c : bus_->calls())
            if (c.rfind("Set", 0) == 0)
                out.push_back(c);
        return out;
    }

    // Sends the sets in messages of a page's size, each ended by a read of
    // the client's access; answers the reason of every set refused, by
    // route (a failure when a message is not answered).
    std::map<std::string, std::string> set_all(ws_client &c, const std::vector<leaf> &leaves)
    {
        std::map<std::string, std::string> refused;
        std::string message;
        const auto flush = [&] {
            if (message.empty())
                return true;
            if (!c.send_text(message + "websocket/access"))
                return false;
            message.clear();
            while (auto r = c.next_reply(30)) {
                json_ptr j = parse(*r);
                const char *key;
                json_t *member;
                json_object_foreach(j.get(), key, member)
                {
                    json_t *ref = json_object_get(member, "ref");
                    json_t *why = json_object_get(member, "refused");
                    if (json_is_string(ref) && json_is_string(why))
                        refused[json_string_value(ref)] = json_string_value(why);
                    if (json_is_string(ref) && std::string_view(json_string_value(ref)) == "websocket/access")
                        return true;
                }
            }
            return false;
        };
        for (const leaf &l : leaves)
            for (const std::string &v : l.values) {
                message += l.route + " " + v + "!@#";
                // Well inside what a client not counted as logged in may
                // send in one message.
                if (message.size() > (16u << 10) && !flush()) {
                    ADD_FAILURE() << "a message of sets was not answered";
                    return refused;
                }
            }
        if (!flush())
            ADD_FAILURE() << "a message of sets was not answered";
        return refused;
    }

    kdtest::TempRoot root_;
    kdtest::LogCapture log_;
    std::unique_ptr<xsbsim::net_rig> rig_;
    std::unique_ptr<xsbsim::carrier_sim> carrier_;
    std::unique_ptr<xsbsim::net_rig::enter> card_;
    std::unique_ptr<sysbus::rig> bus_;
    std::unique_ptr<kdtest::CommandStandins> commands_;
    std::string mq_suffix_;
    int port_ = 0;
    bool started_ = false;
};

// What a read asks of the card, whoever reads: a read of the SNMP switch
// starts snmpd as the store has it (enabled here), the first time with
// systemd's units read again.
bool asked_by_a_read(const std::string &call)
{
    return call == "systemctl start snmpd" || call == "systemctl daemon-reload";
}

TEST_F(Guards, ThePublicLoginRunsNothingAndChangesNothingThatKeepsTheCardReachableOrRunningNorItsStreams)
{
    const std::string network =
        "an account whose password is public changes none of the card's network addresses, masks, DHCP or routes";
    const std::string service =
        "an account whose password is public starts, stops or switches none of the card's services";
    const std::string identity =
        "an account whose password is public changes neither the card's host name nor its chassis number";
    const struct {
        const char *route;
        const std::string why;
    } guarded[] = {
        {"frame/ethernet_interfaces/ip_1/ip_address", network},
        {"frame/ethernet_interfaces/ip_1/ip_mask", network},
        {"frame/ethernet_interfaces/ip_1/dhcp", network},
        {"frame/ethernet_interfaces/ip_2/ip_address", network},
        {"frame/ethernet_interfaces/ip_2/ip_mask", network},
        {"frame/ethernet_interfaces/ip_2/dhcp", network},
        {"frame/gateway_address", network},
        {"frame/snmp_service", service},
        {"frame/avahi", service},
        {"frame/hostname", identity},
        {"frame/chassis_number", identity},
        {"version/reboot", "an account whose password is public reboots or restarts nothing"},
        {"frontpanel/register_menu", "an account whose password is public changes no menu of the card's front panel"},
    };
    const std::string streams =
        "an account whose password is public changes none of the card's streams, their keys or destinations";
    drive([&] {
        // The operator's streams: an input, a KLV source, a CA session and
        // an output sending one service to an address of his.
        ws_client admin;
        ASSERT_TRUE(admin.open(port_));
        ASSERT_TRUE(login(admin));
        const auto row_made = [&](const std::string &table) {
            return eventually([&] {
                const std::map<std::string, std::string> v = forwarder_values();
                return std::ranges::any_of(v, [&](const auto &kv) { return kv.first.starts_with(table); });
            });
        };
        for (const char *kind : {"add_input_net_rule", "add_klv_source_rule", "add_ca_session", "add_output_net_rule"})
            ASSERT_TRUE(admin.send_text(std::string("mcastfwdr/") + kind + " Yes"));
        for (const char *table : {"mcastfwdr/rules/inputs/", "mcastfwdr/rules/klv_sources/",
                                  "mcastfwdr/rules/ca_sessions/", "mcastfwdr/rules/outputs/"})
            ASSERT_TRUE(row_made(table)) << table;
        const std::string output = "mcastfwdr/rules/outputs/output_0/";
        ASSERT_TRUE(
            admin.send_text(output + "add_service Yes!@#" + output + "ip_address 239.7.7.7!@#" + output + "port 5000"));
        ASSERT_TRUE(row_made(output + "input_refs/"));
        ASSERT_TRUE(eventually([&] { return forwarder_values()[output + "port"] == "5000"; }));
        const std::map<std::string, std::string> before = on_loop(forwarder_values);

        ws_client agent;
        ASSERT_TRUE(agent.open(port_));
        ASSERT_TRUE(agent_login(agent));
        // Sets that would add rows (inputs, outputs, services) would bring
        // leaves of their own: they are tried in the next pass.
        std::map<std::string, std::string> refused;
        std::set<std::string> tried;
        for (int pass = 0; pass < 5; ++pass) {
            std::vector<leaf> leaves = on_loop(writable_leaves);
            std::erase_if(leaves, [&](const leaf &l) { return !tried.insert(l.route).second; });
            if (leaves.empty())
                break;
            refused.merge(set_all(agent, leaves));
        }
        EXPECT_GT(tried.size(), 100u) << "the forwarder's rows were not walked";
        for (const auto &g : guarded) {
            EXPECT_TRUE(tried.count(g.route)) << g.route;
            EXPECT_EQ(refused[g.route], g.why) << g.route;
        }
        // It writes nothing of the live tree; of the forwarder's rows,
        // their creation and removal, each with its reason.
        for (const std::string &route : tried) {
            EXPECT_TRUE(refused[route].starts_with("an account whose password is public")) << route;
            if (route.starts_with("mcastfwdr/")) {
                EXPECT_EQ(refused[route], streams) << route;
            }
        }
        EXPECT_EQ(on_loop(forwarder_values), before);
        for (const auto &e : fs::directory_iterator(root_ / "var/local/solvera"))
            EXPECT_FALSE(e.path().filename().string().starts_with("ca_keys_")) << e.path();
        // Each refusal has its line (the lines braked: the first, then one
        // a second with the count of those it stands for).
        const std::string line = "Set of '" + output + "ip_address' by agent refused: " + streams + ".";
        for (const auto until = clock::now() + std::chrono::seconds(60);
             log_.count(line) == 0 && clock::now() < until;) {
            ASSERT_TRUE(agent.send_text(output + "ip_address 192.0.2.1"));
            ASSERT_TRUE(agent.reply_with("\"refused\""));
        }
        EXPECT_GE(log_.count(line), 1);
        // Still logged in: every set above was the agent's.
        ASSERT_TRUE(agent.send_text("websocket/access"));
        auto access = agent.reply_with("\"ref\":\"websocket/access\"");
        ASSERT_TRUE(access);
        EXPECT_NE(access->find("\"value\":\"Operator\""), std::string::npos) << *access;

        // An operator's reboot, run a second after it is asked (a timer of
        // the loop): whatever the agent's sets had put on the loop's timers
        // ran before it.
        ASSERT_TRUE(admin.send_text("version/reboot Yes"));
        const auto calls = [&] {
            std::vector<std::string> out = commands_->calls();
            std::erase_if(out, asked_by_a_read);
            return out;
        };
        EXPECT_TRUE(eventually([&] { return std::ranges::count(calls(), "reboot ") > 0; }));
        EXPECT_EQ(calls(), std::vector<std::string>{"reboot "});
        EXPECT_EQ(bus_changes(), std::vector<std::string>{});
    });
    // A program the card has no stand-in for would have been named here.
    EXPECT_EQ(log_.count("] Cannot run "), 0);
}

} // namespace
