// The "frame" device settings on a card off the chassis (native): members
// by role, choice and number checks, time zone over the stand-in bus, SNMP
// and Avahi switches and the clock through recording stand-ins.
#include <kerrow/cuvent.h>
#include <kerrow/frame.h>
#include <kerrow/plugin.h>
#include <kerrow/store.h>
#include <kerrow/system.h>

#include "../../system/system_internal.h"
#include "cfg_test_util.h"
#include "cmd_standins.h"
#include "log_flood.h"
#include "run_until.h"
#include "sysbus_rig.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include <sched.h>
#include <unistd.h>

namespace {

using kdtest::access;
using kdtest::set;
using kdtest::value;

// Counts emissions of the events a test listens to.
struct EventLog {
    // One entry per emission, in order of arrival. The second list grows only for the two events
    // whose payload is decoded below, so the lists do not line up by index.
    std::vector<std::string> names;
    std::vector<std::string> payload_texts;
    // The object's address is handed over as callback context, so it must neither move nor go away
    // while the events it listens to can still be emitted.
    void listen(const char *name) { kd_cuvent_register_cb(nullptr, name, on_event, this, CUVFLT_NONE); }
    int count(const std::string &name) const { return static_cast<int>(std::count(names.begin(), names.end(), name)); }
    static void on_event(cuvent_wrapper *w)
    {
        auto *self = static_cast<EventLog *>(w->cb_ctx);
        self->names.emplace_back(w->name);
        if (std::string(w->name) == "master-time-zone-changed" && w->emit_ctx)
            self->payload_texts.emplace_back(static_cast<const char *>(w->emit_ctx));
        // Kept as "name:len", so a test can compare the event to relay and its payload size in one
        // string, such as "master-time-zone-changed:64".
        if (std::string(w->name) == "register_proxy_cuvent" && w->emit_ctx) {
            const auto *info = static_cast<const proxy_cuvent_info *>(w->emit_ctx);
            self->payload_texts.emplace_back(std::string(info->name) + ":" + std::to_string(info->len));
        }
    }
};

class FrameCfg : public ::testing::Test {
protected:
    void start(const char *slot = "3")
    {
        // The slot has to be in the environment before kd_frame_init(). In these tests slot 1
        // gives a slave and slot 3, the default, a master.
        setenv("HW_SLOT", slot, 1);
        kd_frame_init();
        started_ = true;
    }
    void TearDown() override
    {
        if (started_)
            kd_frame_fini();
        unsetenv("HW_SLOT");
    }
    kdtest::TempRoot root_;
    kdtest::LogCapture log_;
    // Built from a path under root_, so it has to be declared after it.
    kdtest::CommandStandins cmds_{root_ / "cmds"};
    bool started_ = false;
};

TEST_F(FrameCfg, MembersDependOnTheRole)
{
    const char *master_only[] = {"frame/system_time", "frame/timezone", "frame/ntp_server", "frame/ntp_synchronized",
                                 "frame/chassis_number"};
    const char *everywhere[] = {"frame/hostname",          "frame/system_uptime",
                                "frame/process_uptime",    "frame/avahi",
                                "frame/snmp_service",      "frame/hierarchy",
                                "frame/websocket_service", "frame/fips_140-3_mode",
                                "frame/country_name",      "frame/security_newfile_state"};
    // Both roles are checked in one process: first as a slave, then, after a full shutdown, as a
    // master. The second start is ended by TearDown().
    start("1");
    for (const char *r : master_only)
        EXPECT_EQ(kdtest::node(r), nullptr) << r;
    for (const char *r : everywhere)
        EXPECT_NE(kdtest::node(r), nullptr) << r;
    EXPECT_EQ(value("frame/hierarchy"), "Slave");
    EXPECT_EQ(kdtest::node("frame/ethernet_interfaces"), nullptr); // not on the card
    kd_frame_fini();
    // Taken before the start, so that it can only be earlier than the moment the framework counts
    // from.
    const std::time_t started = std::time(nullptr);
    start("3");
    for (const char *r : master_only)
        EXPECT_NE(kdtest::node(r), nullptr) << r;
    EXPECT_EQ(value("frame/hierarchy"), "Master");
    EXPECT_EQ(value("frame/ntp_synchronized"), "No");
    const std::string up = value("frame/system_uptime");
    int d, h, m, sec, used = 0;
    // The %n conversion does not count towards the result, so four means that all numbers were
    // read. Its value must equal the length, which rules out trailing text.
    EXPECT_EQ(std::sscanf(up.c_str(), "%d Days, %d Hours, %d Minutes, %d Seconds%n", &d, &h, &m, &sec, &used), 4) << up;
    EXPECT_EQ(static_cast<size_t>(used), up.size()) << up;
    EXPECT_TRUE(h < 24 && m < 60 && sec < 60) << up;
    // Counted from the framework's start: no more than the seconds that
    // really passed since just before it (a slow machine may take several).
    const std::string proc = value("frame/process_uptime");
    // Read after the uptime text, so the real interval covers the reported one even when both
    // clocks round down to whole seconds.
    const long long passed = std::time(nullptr) - started;
    EXPECT_EQ(std::sscanf(proc.c_str(), "%d Days, %d Hours, %d Minutes, %d Seconds", &d, &h, &m, &sec), 4) << proc;
    // For example, 0 days, 0 hours, 1 minute and 5 seconds give 65.
    const long long counted = ((d * 24LL + h) * 60 + m) * 60 + sec;
    EXPECT_TRUE(counted >= 0 && counted <= passed) << proc << " after " << passed << " s";
    const std::string now = value("frame/system_time");
    struct tm tm {};
    const char *end = strptime(now.c_str(), "%FT%TZ", &tm);
    // The parse must use up the whole text, and the length of 20, as in "2025-03-04T05:06:07Z",
    // rules out fields without leading zeros.
    EXPECT_TRUE(end && !*end && now.size() == 20) << now;
}

TEST_F(FrameCfg, ChassisNumber)
{
    start();
    EventLog ev;
    ev.listen("chassis_number_changed");
    // The last column is the number in force after the attempt, so a refused text repeats the one
    // before: "4" leaves 2 in place. "010" is refused whether it is taken as octal 8 or decimal
    // 10, while "03" is 3 either way.
    struct {
        const char *text;
        int result, num;
    } cases[] = {{"0x2", 0, 2}, {"2", 0, 2},  {"4", 1, 2}, {"0", 1, 2},  {"03", 0, 3},
                 {"010", 1, 3}, {"2x", 1, 3}, {"", 1, 3},  {"-1", 1, 3}, {"1", 0, 1}};
    for (const auto &c : cases) {
        EXPECT_EQ(set("frame/chassis_number", c.text), c.result) << c.text;
        EXPECT_EQ(kd_frame_get_chassis_num(), c.num) << c.text;
    }
    // Four texts are accepted but only three change anything, since "2" follows "0x2".
    EXPECT_EQ(ev.count("chassis_number_changed"), 3); // 2, 3, 1

    // The setter goes by the name of the calling plugin: only "proxy" is obeyed here, while
    // another name or no plugin at all gets -1 and leaves the number alone.
    plugin_load_info proxy{}, other{};
    proxy.name = const_cast<char *>("proxy");
    other.name = const_cast<char *>("version");
    EXPECT_EQ(kd_frame_set_chassis_num(&other, 2), -1);
    EXPECT_EQ(kd_frame_set_chassis_num(nullptr, 2), -1);
    EXPECT_EQ(kd_frame_get_chassis_num(), 1);
    EXPECT_EQ(kd_frame_set_chassis_num(&proxy, 2), 0);
    EXPECT_EQ(kd_frame_get_chassis_num(), 2);
    // One more than before: the two refused calls emitted nothing.
    EXPECT_EQ(ev.count("chassis_number_changed"), 4);
}

TEST_F(FrameCfg, HostnameShownAndChecked)
{
    start();
    // A private UTS namespace for this thread: the machine's name is untouched.
    if (geteuid() != 0 || unshare(CLONE_NEWUTS) != 0)
        GTEST_SKIP() << "needs root for a UTS namespace (CI runs as root)";
    // Only a leading "solvera" is shortened. "solver" lacks the last letter and "box-solvera" has
    // it in the wrong place, so both are shown unchanged.
    struct {
        const char *kernel, *shown;
    } cases[] = {
        {"solvera", "SLV"}, {"solver", "solver"}, {"solvera-0123", "SLV-0123"}, {"box-solvera", "box-solvera"}};
    for (const auto &c : cases) {
        ASSERT_EQ(sethostname(c.kernel, std::strlen(c.kernel)), 0);
        EXPECT_EQ(value("frame/hostname"), c.shown) << c.kernel;
    }
    // No bus: a valid name fails too, and a bad one never reaches it.
    EXPECT_EQ(set("frame/hostname", "card-1"), 1);
    for (const char *bad : {"bad name", "-lead", "trail-", "a..b", "x;reboot", ""})
        EXPECT_EQ(set("frame/hostname", bad), 1) << bad;
}

TEST_F(FrameCfg, TimezoneOverTheBus)
{
    // The bus is up before the framework starts, and the test waits for the connection before it
    // sets anything.
    sysbus::rig bus(root_.path(), {"--timezone", "UTC"});
    start();
    // Listening starts after start() and still catches the relay request, because that is emitted
    // only once the event loop turns.
    EventLog ev;
    ev.listen("master-time-zone-changed");
    ev.listen("register_proxy_cuvent");
    param_choice_ops *zones = kd_param_get_choice_ops(kdtest::node("frame/timezone"));
    ASSERT_NE(zones, nullptr);
    auto *choices = zones->choices(kdtest::node("frame/timezone"));
    size_t n = 0;
    while (choices[n])
        ++n;
    // Pins the length and both ends of the list, so adding or dropping a zone means changing this
    // number.
    EXPECT_EQ(n, 417u);
    EXPECT_STREQ(choices[0], "America/New_York");
    EXPECT_STREQ(choices[n - 1], "UTC");

    ASSERT_TRUE(kdtest::run_until([] { return kd::sys::bus_running(); }));
    EXPECT_EQ(access("frame/timezone"), PARAMCTRL_RDWR_NOPERSIST);
    // "frame run" asks the proxy to relay the master's zone changes.
    EXPECT_EQ(std::count(ev.payload_texts.begin(), ev.payload_texts.end(), "master-time-zone-changed:64"), 1);

    EXPECT_EQ(set("frame/timezone", "Europe/Paris"), 0);
    // Setting the zone already in force succeeds but must cause neither a second bus call nor a
    // second event, as the counts below check.
    EXPECT_EQ(set("frame/timezone", "Europe/Paris"), 0);
    EXPECT_EQ(set("frame/timezone", "Mars/Olympus"), 1);
    EXPECT_EQ(value("frame/timezone"), "Europe/Paris");
    EXPECT_TRUE(kdtest::run_until([&] { return !bus.calls().empty(); }));
    // The condition is never true, so this just keeps the loop turning for 0.2 seconds, long
    // enough for an unwanted extra call to show up.
    kdtest::run_until([] { return false; }, 0.2);
    EXPECT_EQ(bus.calls(), (std::vector<std::string>{"SetTimezone Europe/Paris 1"}));
    EXPECT_EQ(ev.count("master-time-zone-changed"), 1);
    EXPECT_EQ(std::count(ev.payload_texts.begin(), ev.payload_texts.end(), "Europe/Paris"), 1);

    // With a bus present a valid host name succeeds, whereas the test without one gets a failure
    // for the same kind of name.
    EXPECT_EQ(set("frame/hostname", "card-7"), 0);
    EXPECT_TRUE(kdtest::run_until([&] { return bus.calls().back() == "SetStaticHostname card-7 1"; }));
}

TEST_F(FrameCfg, SlaveFollowsTheMastersTimezone)
{
    sysbus::rig bus(root_.path());
    start("1");
    ASSERT_TRUE(kdtest::run_until([] { return kd::sys::bus_running(); }));
    // The event is emitted in the proxy's name, as if relayed from the master. The buffer has the
    // 64 bytes that the master's side registers for this event.
    plugin_load_info proxy{};
    proxy.name = const_cast<char *>("proxy");
    char zone[64] = "Asia/Tokyo";
    kd_cuvent_emit(&proxy, "master-time-zone-changed", zone);
    EXPECT_TRUE(kdtest::run_until([&] { return !bus.calls().empty(); }));
    EXPECT_EQ(bus.calls(), (std::vector<std::string>{"SetTimezone Asia/Tokyo 1"}));
    EXPECT_EQ(log_.count("Changed Time Zone to Asia/Tokyo"), 1);
}

TEST_F(FrameCfg, ServiceSwitchesRunSystemctl)
{
    start();
    EventLog ev;
    ev.listen("snmp_enabled");
    ev.listen("snmp_disabled");
    // Every read announces the state; snmpd is switched once per change of
    // it, on the worker pool, in the order of the changes.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(value("frame/snmp_service"), "Enabled");
    // Twenty reads give twenty announcements, yet the command list below holds a single start for
    // them.
    EXPECT_EQ(ev.count("snmp_enabled"), 20);
    EXPECT_EQ(set("frame/snmp_service", "Disabled"), 0);
    EXPECT_EQ(set("frame/snmp_service", "Off"), 1);
    EXPECT_EQ(value("frame/snmp_service"), "Disabled");
    // Starts at -1 so that a value left unwritten would show. The store holds 1 for "Disabled",
    // not the text.
    int saved = -1;
    EXPECT_EQ(kd_store_load_int(nullptr, "frame/snmp_service", &saved), 0);
    EXPECT_EQ(saved, 1);
    // With the first start, systemd is told to start snmpd again when it
    // fails (a set it cannot hold aborts it), however often.
    const std::vector<std::string> switched{"systemctl start snmpd", "systemctl daemon-reload", "systemctl stop snmpd"};
    // Waits for at least the expected number of commands and then compares the whole list, so a
    // wrong order or an extra command fails too.
    EXPECT_TRUE(kdtest::run_until([&] { return cmds_.calls().size() >= switched.size(); }));
    EXPECT_EQ(cmds_.calls(), switched);
    const std::string restart = root_ / "etc/systemd/system/snmpd.service.d/restart.conf";
    auto text_of = [](const std::string &path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Each expected line is searched with a newline on both sides, so it has to be a complete line
    // and not part of a longer one.
    const std::string unit = text_of(restart);
    for (const char *line :
         {"\n[Service]\n", "\nRestart=on-failure\n", "\nRestartSec=1\n", "\n[Unit]\n", "\nStartLimitIntervalSec=0\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    // The same file again: no reload.
    EXPECT_EQ(set("frame/snmp_service", "Enabled"), 0);
    EXPECT_TRUE(kdtest::run_until([&] { return cmds_.calls().size() > switched.size(); }));
    EXPECT_EQ(cmds_.calls().back(), "systemctl start snmpd");
    // Exactly one command more: a daemon-reload for the unchanged file would make it two.
    EXPECT_EQ(cmds_.calls().size(), switched.size() + 1);
    // One changed meanwhile is written back, and read again.
    std::ofstream(restart) << "[Service]\nRestart=no\n";
    cmds_.clear();
    // The start above may still be running: a stop and a start announced
    // before it ends leave nothing to do (the state asked is the one
    // applied), so the start waits for the stop's run.
    EXPECT_EQ(set("frame/snmp_service", "Disabled"), 0);
    EXPECT_TRUE(kdtest::run_until([&] { return !cmds_.calls().empty(); }));
    EXPECT_EQ(set("frame/snmp_service", "Enabled"), 0);
    const std::vector<std::string> again{"systemctl stop snmpd", "systemctl start snmpd", "systemctl daemon-reload"};
    EXPECT_TRUE(kdtest::run_until([&] { return cmds_.calls().size() >= again.size(); }));
    EXPECT_EQ(cmds_.calls(), again);
    EXPECT_EQ(text_of(restart), unit);

    cmds_.clear();
    // The state is read from the link under the temporary root, which does not exist yet.
    EXPECT_EQ(value("frame/avahi"), "OFF");
    EXPECT_EQ(set("frame/avahi", "OFF"), 0); // unchanged: nothing runs
    EXPECT_EQ(set("frame/avahi", "ON"), 0);
    const std::string wants = root_ / "etc/systemd/system/multi-user.target.wants/avahi-daemon.service";
    std::filesystem::create_directories(std::filesystem::path(wants).parent_path());
    std::ofstream(wants) << "";
    EXPECT_EQ(value("frame/avahi"), "ON");
    cmds_.fail("systemctl", "stop");
    EXPECT_EQ(set("frame/avahi", "OFF"), 1); // a failed command is a failure
    EXPECT_EQ(set("frame/avahi", "on"), 1);
    // Two commands in all: the failed stop is recorded as well, while the unchanged "OFF" and the
    // misspelt "on" never ran anything.
    EXPECT_EQ(cmds_.calls(), (std::vector<std::string>{"systemctl enable --now avahi-daemon.service",
                                                       "systemctl stop avahi-daemon.service"}));
}

TEST_F(FrameCfg, SystemTimeAndNtpServer)
{
    start();
    struct tm tm {};
    strptime("2025-03-04T05:06:07Z", "%FT%TZ", &tm);
    // strptime() does not fill this in; -1 makes mktime() work out daylight saving time itself.
    tm.tm_isdst = -1;
    const long long expect = static_cast<long long>(mktime(&tm));
    EXPECT_EQ(set("frame/system_time", "2025-03-04T05:06:07Z"), 0);
    for (const char *bad : {"2025-03-04 05:06:07", "2025-03-04T05:06:07Zjunk", "yesterday", ""})
        EXPECT_EQ(set("frame/system_time", bad), 1) << bad;
    // Only the valid time led to a command; the four bad texts were turned away before one was
    // run.
    EXPECT_EQ(cmds_.calls(), (std::vector<std::string>{"date -s @" + std::to_string(expect)}));
    cmds_.fail("date", "-s");
    // The same text succeeded above, so the failure comes from the command alone.
    EXPECT_EQ(set("frame/system_time", "2025-03-04T05:06:07Z"), 1);

    cmds_.clear();
    const std::string conf = root_ / "etc/systemd/timesyncd.conf";
    std::filesystem::create_directories(std::filesystem::path(conf).parent_path());
    std::ofstream(conf) << "[Time]\nNTP=10.0.0.1\n";
    EXPECT_EQ(value("frame/ntp_server"), "10.0.0.1");
    // Refused before anything happens: no command runs, and the valid address set next is what the
    // file then yields.
    EXPECT_EQ(set("frame/ntp_server", "10.0.0.2/x"), 1);
    EXPECT_TRUE(cmds_.calls().empty());
    EXPECT_EQ(set("frame/ntp_server", "10.0.0.2"), 0);
    EXPECT_EQ(value("frame/ntp_server"), "10.0.0.2");
}

// Any client may send refused settings as fast as it likes: each refusal's
// line shows at once, then at most once a second with the count of those
// held back.
TEST_F(FrameCfg, AFloodOfRefusedSettingsLogsFewLinesThatCountThem)
{
    start();
    // One entry per setting under test: the route, a value it refuses, and the log text that the
    // refusal produces.
    struct Kind {
        const char *route, *value;
        std::string line;
        uint64_t sent = 0;
    } kinds[] = {
        {"frame/hostname", "x;reboot", "Invalid hostname x;reboot"},
        {"frame/system_time", "yesterday", "Failed to parse time--yesterday"},
        {"frame/ntp_server", "10.0.0.2/x", "NTP Server address invalid 10.0.0.2/x"},
    };
    auto flood = [&](int rounds) {
        for (int r = 0; r < rounds; ++r)
            for (Kind &k : kinds) {
                // A setting that is not refused ends the flood at once. The count goes up only
                // after a refusal, so it is the number that the log lines have to add up to.
                if (set(k.route, k.value) != 1)
                    return false;
                ++k.sent;
            }
        return true;
    };
    kdtest::flood_until_counted(log_, kinds, flood, 100);
    EXPECT_TRUE(cmds_.calls().empty()) << "nothing refused reached the system";
}

} // namespace
