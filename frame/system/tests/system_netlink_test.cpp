// Link and address notifications from a private network namespace reach
// the framework as "system_link_change" and "system_address_change".
#include <kerrow/cuvent.h>
#include <kerrow/frame.h>
#include <kerrow/system.h>

#include "netrig.h"
#include "run_until.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <string>
#include <vector>

namespace {

using kdtest::run_until;

// Both callbacks get this object through cb_ctx. The strings are copied out of the event data, so
// the lists can be searched after the emit has returned.
struct Seen {
    std::vector<std::pair<std::string, int>> links;
    std::vector<std::pair<std::string, std::string>> addresses;
};

void on_link(cuvent_wrapper *w)
{
    const auto *d = static_cast<const system_link_change_data *>(w->emit_ctx);
    static_cast<Seen *>(w->cb_ctx)->links.emplace_back(d->device_name, d->up);
}

void on_address(cuvent_wrapper *w)
{
    const auto *d = static_cast<const system_address_change_data *>(w->emit_ctx);
    static_cast<Seen *>(w->cb_ctx)->addresses.emplace_back(d->device_name, d->address);
}

int count_addr(const Seen &s, const std::string &dev, const std::string &addr)
{
    // Every matching entry counts, so comparing the result with 1 catches a repeated event as well
    // as a missing one.
    int n = 0;
    for (const auto &a : s.addresses)
        n += a.first == dev && a.second == addr;
    return n;
}

TEST(SystemNetlink, LinkAndAddressEventsFromANamespace)
{
    if (const std::string why = xsbsim::net_rig::skip_reason(); !why.empty())
        GTEST_SKIP() << why;
    kdtest::TempRoot root;
    kdtest::LogCapture log;
    xsbsim::net_rig rig;
    // The namespace is entered before kd_frame_init because a netlink socket belongs to the
    // network namespace its thread was in when it was opened.
    xsbsim::net_rig::enter in(rig.card());
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    kd_frame_init();
    Seen seen;
    // Registration has to follow kd_frame_init and come before the first run_until, or the events
    // of the start-up dump would be missed.
    kd_cuvent_register_cb(nullptr, "system_link_change", on_link, &seen, CUVFLT_NONE);
    kd_cuvent_register_cb(nullptr, "system_address_change", on_address, &seen, CUVFLT_NONE);

    // The start-up dump reports the namespace's links; veths with their
    // peers up are running.
    EXPECT_TRUE(
        run_until([&] { return kd_system_link_is_up("eth1") == 0x40 && kd_system_link_is_up("eth0") == 0x40; }));
    EXPECT_TRUE(run_until([] { return kd_system_link_is_up("eth2") == 0x40; }));
    // The query has three answers in this test: 0x40 for a running link, 0 for a tracked link that
    // is down, and -1 for one with no state kept.
    EXPECT_EQ(kd_system_link_is_up("peer0"), -1);

    ASSERT_EQ(rig.ip({"address", "add", "10.77.0.5/24", "dev", "eth1"}), 0);
    EXPECT_TRUE(run_until([&] { return count_addr(seen, "eth1", "10.77.0.5") == 1; }));

    // An untracked interface: an event, no state. Its link message also asks
    // for an address dump, which repeats eth1's known address: no new event.
    seen.links.clear();
    ASSERT_EQ(rig.ip({"link", "add", "eth3", "type", "veth", "peer", "name", "peer3"}), 0);
    EXPECT_TRUE(run_until([&] {
        for (const auto &l : seen.links)
            if (l.first == "eth3")
                return true;
        return false;
    }));
    EXPECT_EQ(kd_system_link_is_up("eth3"), -1);
    // The predicate stays false, so the loop runs for the whole 0.3. That leaves time for the
    // address dump to come in before the count is checked again.
    run_until([] { return false; }, 0.3);
    EXPECT_EQ(count_addr(seen, "eth1", "10.77.0.5"), 1);

    // A deleted address is only logged; a changed address is one event.
    ASSERT_EQ(rig.ip({"address", "del", "10.77.0.5/24", "dev", "eth1"}), 0);
    // No event announces the deletion, so the log line is what can be waited for before the next
    // address is added.
    EXPECT_TRUE(run_until([&] { return log.count("Deleted address is 10.77.0.5") > 0; }));
    ASSERT_EQ(rig.ip({"address", "add", "10.77.0.6/24", "dev", "eth1"}), 0);
    EXPECT_TRUE(run_until([&] { return count_addr(seen, "eth1", "10.77.0.6") == 1; }));

    ASSERT_EQ(rig.ip({"link", "set", "eth1", "down"}), 0);
    EXPECT_TRUE(run_until([&] { return kd_system_link_is_up("eth1") == 0; }));

    char name[32], mac[32];
    const int idx = static_cast<int>(if_nametoindex("eth0"));
    EXPECT_STREQ(kd_system_get_if_name(name, sizeof name, idx), "eth0");
    EXPECT_STREQ(kd_system_get_if_name(name, sizeof name, 999999), "unknown");
    // A size of 4 leaves room for three characters and the terminator, so "unknown" is cut to
    // "unk".
    EXPECT_STREQ(kd_system_get_if_name(name, 4, 999999), "unk");
    EXPECT_STRNE(kd_system_get_mac_address(mac, sizeof mac, "eth0"), "00:00:00:00:00:00");
    // An unknown device yields the all-zero text, which is why the check on eth0 above compares
    // against that same text.
    EXPECT_STREQ(kd_system_get_mac_address(mac, sizeof mac, "nosuch0"), "00:00:00:00:00:00");

    // Interface-list lookups by name and family.
    ifaddrs *list = nullptr;
    // The list is a snapshot that this test owns. It is taken after the address change and freed
    // once the last lookup is done.
    ASSERT_EQ(getifaddrs(&list), 0);
    rtnl_link_stats stats{};
    EXPECT_EQ(kd_system_get_packet_stats(&stats, "eth0", list), 0);
    EXPECT_EQ(kd_system_get_packet_stats(&stats, "nosuch0", list), -1);
    // Setting eth1 down leaves its IPv4 address in place, so the lookup still finds one. eth0 was
    // given none and has just its packet entry.
    EXPECT_NE(kd_system_ifaddr_get_ip4("eth1", list), nullptr);
    EXPECT_EQ(kd_system_ifaddr_get_ip4("eth0", list), nullptr);
    EXPECT_NE(kd_system_ifaddr_get_packet("eth0", list), nullptr);
    freeifaddrs(list);
    kd_frame_fini();
}

} // namespace
