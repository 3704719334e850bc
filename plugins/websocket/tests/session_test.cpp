// Web users and sessions: logins and rights, passwords kept as digests,
// the session cookie, resumption and expiry, what a planted session id, a
// page of another site or a password guesser gets.
#include "door_checks.h"
#include "session_text.h"
#include "ws_fixture.h"

#include <kerrow/cuvent.h>
#include <kerrow/store.h>

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

namespace {

using namespace wstest;
namespace fs = std::filesystem;

TEST(SessionText, CookieHeaderGivesAUsableSessionIdOrNone)
{
    const std::string long_id(65, 'a');
    const struct {
        std::string header;
        bool named;
        const char *id; // null: none usable
    } cases[] = {
        {"ZWSUI_SESSION=abc123", true, "abc123"},
        {"theme=dark; ZWSUI_SESSION=Ab09; lang=en", true, "Ab09"},
        {"ZWSUI_SESSION = spaced", true, "spaced"},
        {"theme=dark; lang=en", false, nullptr},
        {"", false, nullptr},
        {"ZWSUI_SESSION=", true, nullptr},
        {"ZWSUI_SESSION=" + long_id, true, nullptr},
        {"ZWSUI_SESSION=" + std::string(64, 'b'), true,
         "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
        {"ZWSUI_SESSION=../etc", true, nullptr},
        {"ZWSUI_SESSION=bad%00; ZWSUI_SESSION=good", true, "good"},
        {"XZWSUI_SESSION=abc", false, nullptr},
        {std::string(4096, 'x') + "=y; ZWSUI_SESSION=late", true, "late"},
    };
    for (const auto &c : cases) {
        const ws::cookie_lookup got = ws::session_from_cookie(c.header);
        EXPECT_EQ(got.named, c.named) << c.header.substr(0, 60);
        EXPECT_EQ(got.id.has_value(), c.id != nullptr) << c.header.substr(0, 60);
        if (got.id && c.id) {
            EXPECT_EQ(*got.id, c.id);
        }
    }
}

TEST(SessionText, AuthTextAndDigests)
{
    std::string user, digest;
    EXPECT_TRUE(ws::parse_auth("admin_abc", user, digest));
    EXPECT_EQ(user, "admin");
    EXPECT_EQ(digest, "abc");
    EXPECT_TRUE(ws::parse_auth("__admin___abc_extra", user, digest));
    EXPECT_EQ(user, "admin");
    EXPECT_EQ(digest, "abc");
    EXPECT_FALSE(ws::parse_auth("admin", user, digest));
    EXPECT_FALSE(ws::parse_auth("admin_", user, digest));
    EXPECT_FALSE(ws::parse_auth("", user, digest));
    EXPECT_EQ(ws::sha512_hex("lorv582"), kAdminDigest);

    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        const std::string id = ws::new_session_id();
        ASSERT_EQ(id.size(), 40u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 100u);
    // Logs show an id's head only.
    EXPECT_EQ(ws::id_for_log("0123456789abcdef0123456789abcdef01234567"), "012345...");
    EXPECT_EQ(ws::id_for_log("abcd"), "ab...");
    EXPECT_EQ(ws::id_for_log(""), "...");
}

TEST(SessionText, OriginMustNameTheServersHost)
{
    const struct {
        const char *origin, *host;
        bool same;
    } cases[] = {
        {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
        {"HTTP://Card.Local", "card.local", true},
        {"http://card.local", "card.local:80", true},
        {"https://card.local:443", "card.local", true},
        {"http://[::1]:8080", "[::1]:8080", true},
        {"http://card.local", "card.local:8080", false},
        {"https://card.local", "card.local:80", false},
        {"http://127.0.0.1:8081", "127.0.0.1:8080", false},
        {"http://evil.example", "card.local", false},
        {"http://card.local.evil.example", "card.local", false},
        {"http://card.local@evil.example", "card.local", false},
        {"http://card.local/", "card.local", false},
        {"http://card.local:80x", "card.local", false},
        {"http://[::1", "[::1", false},
        {"null", "card.local", false},
        {"file://", "card.local", false},
        {"ftp://card.local", "card.local", false},
        {"http://", "", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ws::origin_matches_host(c.origin, c.host), c.same) << c.origin << " on " << c.host;
}

TEST(SessionText, FailedLoginsMakeTheirAddressWaitLongerEachTime)
{
    ws::login_guard guard;
    double t = 1000;
    for (int i = 1; i < ws::login_guard::kFreeFailures; ++i)
        EXPECT_EQ(guard.failed("10.0.0.1", t), 0) << i;
    EXPECT_EQ(guard.wait_left("10.0.0.1", t), 0);
    // Each failure once the wait is over doubles it, up to the longest.
    for (const double wait : {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300}) {
        EXPECT_EQ(guard.failed("10.0.0.1", t), wait);
        EXPECT_EQ(guard.wait_left("10.0.0.1", t + wait / 2), wait / 2);
        EXPECT_EQ(guard.wait_left("10.0.0.2", t), 0); // only that address waits
        t += wait;
        EXPECT_EQ(guard.wait_left("10.0.0.1", t), 0);
    }
    EXPECT_TRUE(guard.has_failed("10.0.0.1", t));
    guard.succeeded("10.0.0.1", "admin", t);
    EXPECT_FALSE(guard.has_failed("10.0.0.1", t));
    EXPECT_EQ(guard.failed("10.0.0.1", t), 0); // counted afresh after a success
    EXPECT_TRUE(guard.has_failed("10.0.0.1", t));
    // and known for a while as an address that logged in
    EXPECT_TRUE(guard.known("10.0.0.1", t + ws::login_guard::kKnownFor - 1));
    EXPECT_FALSE(guard.known("10.0.0.1", t + ws::login_guard::kKnownFor));
    EXPECT_FALSE(guard.known("10.0.0.2", t));
    EXPECT_FALSE(guard.has_failed("10.0.0.2", t));

    // Failures long ago are forgotten.
    for (int i = 1; i < ws::login_guard::kFreeFailures; ++i)
        guard.failed("10.0.0.3", t);
    EXPECT_EQ(guard.failed("10.0.0.3", t + ws::login_guard::kForget + 1), 0);

    // However many addresses fail, the table stays bounded; those held
    // keep their count.
    for (size_t i = 0; i < 2 * ws::login_guard::kMaxAddresses; ++i)
        for (int k = 0; k < ws::login_guard::kFreeFailures; ++k)
            guard.failed("a" + std::to_string(i), t + static_cast<double>(i));
    EXPECT_LE(guard.size(), ws::login_guard::kMaxTracked);
    const double last = t + static_cast<double>(2 * ws::login_guard::kMaxAddresses - 1);
    EXPECT_EQ(guard.wait_left("a" + std::to_string(2 * ws::login_guard::kMaxAddresses - 1), last), 1);
    EXPECT_EQ(guard.failed("a0", last + 2), 2);
}

// Logins refused for want of a place are counted per address (IPv6 for its
// /64) from the first refusal since the address was last heard, until it
// has not been turned away for the brake's window: another address of its
// network inherits nothing. The table of them stays bounded, keeping the
// addresses turned away most, then those turned away last. Failures count
// for the whole network (IPv4 its /16, IPv6 its /48): a fresh /24 of a /16
// that failed has failed.
TEST(SessionText, LoginsTurnedAwayAreCountedPerAddressFailuresPerNetwork)
{
    using G = ws::login_guard;
    G guard;
    const double t = 1000;
    EXPECT_EQ(guard.times_turned_away("10.0.0.1", t), 0u);
    EXPECT_EQ(guard.trying_since("10.0.0.1", t), t);
    EXPECT_EQ(guard.turned_away("10.0.0.1", t), 1u);
    EXPECT_EQ(guard.turned_away("10.0.0.1", t + 1), 2u);
    EXPECT_EQ(guard.trying_since("10.0.0.1", t + 2), t);
    EXPECT_EQ(guard.trying_since("10.0.0.2", t + 2), t + 2); // its /24 inherits nothing
    EXPECT_EQ(guard.trying_since("10.0.1.1", t + 2), t + 2);
    EXPECT_EQ(guard.turned_away("2001:db8:1:2::1", t), 1u);
    EXPECT_EQ(guard.times_turned_away("2001:db8:1:2::7", t), 1u); // its /64
    EXPECT_EQ(guard.times_turned_away("2001:db8:1:7::2", t), 0u);
    // The window runs from the latest refusal.
    EXPECT_EQ(guard.times_turned_away("10.0.0.1", t + G::kCardWindow), 2u);
    EXPECT_EQ(guard.times_turned_away("10.0.0.1", t + 1 + G::kCardWindow), 0u);
    EXPECT_EQ(guard.trying_since("10.0.0.1", t + 1 + G::kCardWindow), t + 1 + G::kCardWindow);
    EXPECT_EQ(guard.turned_away("10.0.0.1", t + 1 + G::kCardWindow), 1u);
    // Its turn came: it starts afresh.
    guard.heard("10.0.0.1");
    EXPECT_EQ(guard.trying_since("10.0.0.1", t + 100), t + 100);
    // A login that waited before it was displaced tries since it began to.
    guard.turned_away("10.0.2.3", t + 50, t + 20);
    EXPECT_EQ(guard.trying_since("10.0.2.3", t + 55), t + 20);
    // One that tries again too late starts afresh in line (its count goes on).
    EXPECT_EQ(guard.trying_since("10.0.2.3", t + 50 + G::kTryAgain), t + 50 + G::kTryAgain);
    EXPECT_EQ(guard.turned_away("10.0.2.3", t + 50 + G::kTryAgain), 2u);
    EXPECT_EQ(guard.trying_since("10.0.2.3", t + 51 + G::kTryAgain), t + 50 + G::kTryAgain);

    // Bounded: a flood of fresh addresses, each turned away once, at more
    // than 1,000 a second, pushes out no address turned away within
    // kTryAgain; past it, those turned away longest ago go first.
    G bounded;
    const double f = t + G::kCardWindow;
    const auto fresh = [](size_t i) {
        return "11." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    };
    const double pace = 0.9 * G::kTryAgain / G::kMaxTrying;
    EXPECT_EQ(bounded.turned_away("10.0.0.1", f), 1u);
    EXPECT_EQ(bounded.turned_away("10.0.0.1", f), 2u);
    for (size_t i = 0; i + 1 < G::kMaxTrying; ++i)
        bounded.turned_away(fresh(i), f + static_cast<double>(i) * pace);
    const double after = f + 0.9 * G::kTryAgain;
    EXPECT_EQ(bounded.trying_count(), G::kMaxTrying);
    EXPECT_EQ(bounded.times_turned_away("10.0.0.1", after), 2u);
    EXPECT_EQ(bounded.trying_since("10.0.0.1", after), f);
    for (size_t i = 0; i < G::kMaxTrying / 4; ++i)
        bounded.turned_away(fresh(G::kMaxTrying + i), after + static_cast<double>(i) * pace);
    EXPECT_LE(bounded.trying_count(), G::kMaxTrying);
    const double later = after + static_cast<double>(G::kMaxTrying / 4) * pace;
    EXPECT_EQ(bounded.times_turned_away("10.0.0.1", later), 0u); // the oldest went first
    EXPECT_EQ(bounded.times_turned_away(fresh(G::kMaxTrying + G::kMaxTrying / 4 - 1), later), 1u); // the latest stays

    // Failures: counted for the network, IPv4 its /16, IPv6 its /48; a
    // link-local address for itself.
    const struct {
        const char *failed, *other;
        bool same;
    } nets[] = {
        {"10.1.2.3", "10.1.200.9", true},          {"10.1.2.3", "10.2.2.3", false},
        {"::ffff:10.3.2.3", "10.3.9.9", true},     {"2001:db8:5:1::1", "2001:db8:5:ffff::9", true},
        {"2001:db8:6::1", "2001:db8:7::1", false}, {"fe80::1", "fe80::2", false},
    };
    for (const auto &n : nets) {
        G g;
        g.failed(n.failed, t);
        EXPECT_EQ(g.network_failed(n.other, t), n.same) << n.failed << " then " << n.other;
        EXPECT_FALSE(g.has_failed(n.other, t)) << n.other; // the address itself did not
        EXPECT_FALSE(g.network_failed(n.other, t + G::kForget + 1)) << n.other;
    }
}

// A network whose logins are turned away again and again presses, though
// the brake heard none of them and none failed: a person tries again a
// few times. Both tables keep more networks than a guesser holding 2,048
// /16s brings: every one that failed or presses is still seen so, and a
// flood of fresh networks, each turned away once, pushes out no network
// that presses.
TEST(SessionText, ANetworkTurnedAwayAgainAndAgainPressesEveryNetworkIsKept)
{
    using G = ws::login_guard;
    G guard;
    double t = 1000;
    for (unsigned i = 0; i < G::kPressing; ++i) {
        EXPECT_FALSE(guard.network_pressing("10.7.0.1", t)) << i;
        guard.turned_away("10.7." + std::to_string(i) + ".9", t += 1); // any address of the /16
    }
    EXPECT_TRUE(guard.network_pressing("10.7.200.1", t));
    EXPECT_FALSE(guard.network_pressing("10.8.0.1", t));
    EXPECT_FALSE(guard.network_pressing("10.7.0.1", t + G::kCardWindow)); // quiet for the window

    constexpr int kNets = 3000;
    const auto net = [](int i) { return std::to_string(20 + i / 256) + "." + std::to_string(i % 256) + ".1.1"; };
    for (int i = 0; i < kNets; ++i) {
        guard.failed(net(i), t + i * 1e-3);
        for (unsigned k = 0; k < G::kPressing; ++k)
            guard.turned_away(net(i), t + i * 1e-3);
    }
    for (int i = 0; i < static_cast<int>(G::kMaxNetworks); ++i)
        guard.turned_away("2001:db8:" + std::to_string(i / 60000 + 1) + ":" + std::to_string(i % 60000) + "::1", t + 4);
    for (int i = 0; i < kNets; ++i) {
        EXPECT_TRUE(guard.network_failed(net(i), t + 5)) << net(i);
        EXPECT_TRUE(guard.network_pressing(net(i), t + 5)) << net(i);
    }
}

// Wrong logins from 20,000 networks at 1,000 a second, each from a fresh
// address, each turned away unheard, as a flood from one IPv6 allocation
// (20,000 /48s of a /32) or from 20,000 IPv4 /16s makes them: the tables
// hold them all, and every network presses once turned away three times,
// while the flood goes on. A network the flood never used does not press,
// nor does one turned away twice (as an operator's page that tries again):
// an operator there ranks clean outside the flood's groups and crowded
// inside them. Once the flood is past, the tables give their room back.
TEST(SessionText, AFloodFromTwentyThousandNetworksIsHeldAndItsGroupsCrowd)
{
    using G = ws::login_guard;
    constexpr int kNets = 20000;
    const auto hex = [](int v) {
        char t[8];
        std::snprintf(t, sizeof t, "%x", v);
        return std::string(t);
    };
    const struct {
        const char *name;
        std::function<std::string(int, int)> from; // network, visit
        std::string inside, outside;
    } floods[] = {
        {"IPv6 /48s", [&](int n, int v) { return "2001:db8:" + hex(0x100 + n) + ":" + hex(v + 1) + "::1"; },
         "2001:db8:ffff:1::1", "2001:db9:1:1::1"},
        {"IPv4 /16s",
         [](int n, int v) {
             return std::to_string(11 + n / 256) + "." + std::to_string(n % 256) + "." + std::to_string(v) + ".1";
         },
         "89.200.0.1", "100.1.0.1"},
    };
    for (const auto &f : floods) {
        G guard;
        double t = 1000;
        for (int visit = 0; visit < 3; ++visit) {
            for (int n = 0; n < kNets; ++n)
                guard.turned_away(f.from(n, visit), t += 1e-3);
            if (visit == 1) {
                for (int n : {0, kNets / 2, kNets - 1})
                    EXPECT_FALSE(guard.network_pressing(f.from(n, 2), t)) << f.name << " turned away twice: " << n;
            }
        }
        int pressing = 0;
        for (int n = 0; n < kNets; ++n)
            pressing += guard.network_pressing(f.from(n, 3), t);
        EXPECT_EQ(pressing, kNets) << f.name;
        EXPECT_LE(guard.networks(), G::kMaxNetworks) << f.name;
        EXPECT_FALSE(guard.network_pressing(f.inside, t)) << f.name;
        EXPECT_TRUE(guard.network_crowded(f.inside, t)) << f.name;
        EXPECT_FALSE(guard.network_pressing(f.outside, t)) << f.name;
        EXPECT_FALSE(guard.network_crowded(f.outside, t)) << f.name;
        EXPECT_LT(guard.table_bytes(), size_t{4} << 20) << f.name;

        guard.sweep(t + G::kCardWindow);
        EXPECT_EQ(guard.networks(), 0u) << f.name;
        EXPECT_EQ(guard.trying_count(), 0u) << f.name;
        EXPECT_EQ(guard.table_bytes(), 0u) << f.name;
        EXPECT_FALSE(guard.network_pressing(f.from(0, 3), t + G::kCardWindow)) << f.name;
    }
}

// A flood from half again as many networks as the table holds, coming
// back to each within the brake's window: the networks that had to make
// room are remembered by their group, so that every one of them still
// presses; an operator outside the flood's group ranks clean.
TEST(SessionText, NetworksPastWhatTheTableHoldsPressThroughTheirGroup)
{
    using G = ws::login_guard;
    constexpr int kNets = 3 * static_cast<int>(G::kMaxNetworks) / 2;
    const auto from = [](int n, int v) {
        char t[48];
        std::snprintf(t, sizeof t, "2001:db8:%x:%x::1", n, v + 1);
        return std::string(t);
    };
    G guard;
    double t = 1000;
    for (int visit = 0; visit < 3; ++visit)
        for (int n = 0; n < kNets; ++n)
            guard.turned_away(from(n, visit), t += 0.5e-3);
    EXPECT_LE(guard.networks(), G::kMaxNetworks);
    int pressing = 0;
    for (int n = 0; n < kNets; ++n)
        pressing += guard.network_pressing(from(n, 3), t);
    EXPECT_EQ(pressing, kNets);
    EXPECT_FALSE(guard.network_pressing("2001:db9:1:1::1", t));
    EXPECT_FALSE(guard.network_crowded("2001:db9:1:1::1", t));
}

// Addresses that logged in are kept per account: logins to another
// account, however many, never push one out; within an account the oldest
// makes room; in all the list stays bounded.
TEST(SessionText, RecentLoginsAreKeptPerAccount)
{
    using G = ws::login_guard;
    G guard;
    const double t = 1000;
    guard.succeeded("10.0.0.1", "admin", t);
    for (size_t i = 0; i < 4 * G::kMaxKnown; ++i)
        guard.succeeded("10.8." + std::to_string(i / 250) + "." + std::to_string(i % 250), "agent",
                        t + 1 + static_cast<double>(i));
    const double now = t + 1 + 4 * G::kMaxKnown;
    EXPECT_TRUE(guard.known("10.0.0.1", now));
    EXPECT_FALSE(guard.known("10.8.0.0", now)); // the agent's oldest went
    EXPECT_TRUE(guard.known("10.8." + std::to_string((4 * G::kMaxKnown - 1) / 250) + "." +
                                std::to_string((4 * G::kMaxKnown - 1) % 250),
                            now));
    EXPECT_EQ(guard.known_count(), 1 + G::kKnownPerAccount);

    // The admin's own logins make room among the admin's.
    for (size_t i = 1; i < G::kKnownPerAccount; ++i)
        guard.succeeded("10.1.0." + std::to_string(i), "admin", now + static_cast<double>(i));
    EXPECT_TRUE(guard.known("10.0.0.1", now + 20));
    guard.succeeded("10.1.1.1", "admin", now + 20);
    EXPECT_FALSE(guard.known("10.0.0.1", now + 20));
    // A login again refreshes the address, not a new place.
    guard.succeeded("10.1.1.1", "admin", now + 21);
    EXPECT_EQ(guard.known_count(), 2 * G::kKnownPerAccount);

    // Many accounts: bounded in all, room made from the one holding most.
    for (int a = 0; a < 8; ++a)
        for (size_t i = 0; i < G::kKnownPerAccount; ++i)
            guard.succeeded("10.2." + std::to_string(a) + "." + std::to_string(i), "user" + std::to_string(a),
                            now + 30 + a);
    EXPECT_EQ(guard.known_count(), G::kMaxKnown);
    EXPECT_TRUE(guard.known("10.1.1.1", now + 40));
}

// The list read back after a restart: the monotonic clock starts afresh,
// so times travel as real-time seconds. Whatever else the file holds is
// skipped line by line, and it never grows the list past its bounds.
TEST(SessionText, RecentLoginsReadBackFromTextOnlyAsWritten)
{
    using G = ws::login_guard;
    const double wall = 1.7e9;
    G before;
    before.succeeded("10.0.0.1", "admin", 500);
    before.succeeded("2001:db8::1", "admin", 500 + G::kKnownFor - 100);
    before.succeeded("10.0.0.2", "agent", 600);
    const std::string text = before.known_text(500 + G::kKnownFor - 50, wall);
    EXPECT_EQ(text, "admin 10.0.0.1 " + std::to_string(static_cast<long long>(wall - G::kKnownFor + 50)) +
                        "\nadmin 2001:db8::/64 " + std::to_string(static_cast<long long>(wall - 50)) +
                        "\nagent 10.0.0.2 " + std::to_string(static_cast<long long>(wall - G::kKnownFor + 150)) + "\n");
    // Read back by a card that started 7 s ago, 60 s later.
    G after;
    EXPECT_EQ(after.load_known(text, 7, wall + 60), 2u);
    EXPECT_FALSE(after.known("10.0.0.1", 7)); // its ten hours are over
    EXPECT_TRUE(after.known("2001:db8::5", 7));
    EXPECT_TRUE(after.known("10.0.0.2", 7 + 80)); // 90 s of its ten hours were left
    EXPECT_FALSE(after.known("10.0.0.2", 7 + 100));

    const std::string now = std::to_string(static_cast<long long>(wall));
    const struct {
        std::string text;
        size_t taken;
    } cases[] = {
        {"admin 10.0.0.9 " + now + "\n", 1},
        {"admin 10.0.0.9 " + now, 0}, // cut short
        {"admin 10.0.0.9\n", 0},
        {"admin  10.0.0.9 " + now + "\n", 0},
        {"admin 10.0.0.9 " + now + " x\n", 0},
        {"admin 10.0.0.9 -5\n", 0},
        {"admin 10.0.0.9 +5\n", 0},
        {"admin 10.0.0.9 12abc\n", 0},
        {"admin 10.0.0.9 99999999999999999999\n", 0},
        {"admin 10.0.0.9 9999999999\n", 1}, // to come: counts as now
        {"admin\t1 10.0.0.9 " + now + "\n", 0},
        {std::string(20, 'a') + " 10.0.0.9 " + now + "\n", 0},
        {"admin " + std::string(60, '1') + " " + now + "\n", 0},
        {std::string("admin 10.0.\0.9 ", 16) + now + "\n", 0},
        {"admin 10.0.0.9 " + now + "\r\n", 0},
        {"\n\n \nadmin 10.0.0.9 " + now + "\n", 1},
        {std::string(G::kMaxKnownText, 'x') + "\nadmin 10.0.0.9 " + now + "\n", 0}, // past what is read
    };
    for (const auto &c : cases) {
        G g;
        EXPECT_EQ(g.load_known(c.text, 1000, wall), c.taken) << c.text.substr(0, 80);
        EXPECT_EQ(g.known("10.0.0.9", 1000), c.taken > 0) << c.text.substr(0, 80);
    }
    std::string many;
    for (int i = 0; i < 1000; ++i)
        many += "user" + std::to_string(i % 7) + " 10.3." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
                " " + now + "\n";
    G g;
    g.load_known(many, 1000, wall);
    EXPECT_EQ(g.known_count(), G::kMaxKnown);
}

// An IPv6 client is counted for its whole /64 (one host holds that many
// addresses), but a link-local one for its own address; IPv4, IPv4 through
// a dual-stack socket and anything else are counted as they are.
TEST(SessionText, FailedLoginsCountAnIpv6AddressForItsWhole64)
{
    const struct {
        const char *addr, *key;
    } cases[] = {
        {"10.0.0.1", "10.0.0.1"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::ffff:10.0.0.2", "10.0.0.2"},
        {"::1", "::/64"},
        // Every host of a link shares fe80::/64: a link-local address is a host.
        {"fe80::1", "fe80::1"},
        {"fe80::a:b:c:d", "fe80::a:b:c:d"},
        {"", ""},
        {"not an address", "not an address"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ws::login_guard::key_of(c.addr), c.key) << c.addr;

    ws::login_guard guard;
    for (int i = 0; i < ws::login_guard::kFreeFailures; ++i)
        guard.failed("2001:db8:1:2::" + std::to_string(i + 1), 1000);
    EXPECT_EQ(guard.wait_left("2001:db8:1:2::abcd", 1000), 1);
    EXPECT_EQ(guard.wait_left("2001:db8:1:3::1", 1000), 0);
    for (int i = 0; i < ws::login_guard::kFreeFailures; ++i)
        guard.failed("fe80::1", 1000);
    EXPECT_EQ(guard.wait_left("fe80::1", 1000), 1);
    EXPECT_EQ(guard.wait_left("fe80::2", 1000), 0);
}

// However many other addresses fail, one that was held keeps its count,
// under its hold and after it: its next failure holds it again, longer.
// Room is made from the others, and when every kept address was held a new
// one is counted across the card only, so the table stays bounded.
TEST(SessionText, AnAddressThatWasHeldIsNeverForgottenToMakeRoom)
{
    using G = ws::login_guard;
    G guard;
    guard.card_failures = INT_MAX; // this case is about the table alone
    double t = 1000;
    for (int i = 0; i < G::kFreeFailures; ++i)
        guard.failed("10.9.9.9", t);
    const auto others_fail = [&](int round, double when) {
        for (size_t i = 0; i < 2 * G::kMaxAddresses; ++i)
            guard.failed("10." + std::to_string(round) + "." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                         when);
    };
    others_fail(1, t + 0.5);
    EXPECT_EQ(guard.wait_left("10.9.9.9", t + 0.5), 0.5);
    EXPECT_LE(guard.size(), G::kMaxAddresses);
    others_fail(2, t + 20); // its hold is over
    EXPECT_LE(guard.size(), G::kMaxAddresses);
    EXPECT_EQ(guard.failed("10.9.9.9", t + 21), 2);

    // Every address held: kept up to the bound, then no more.
    G full;
    full.card_failures = INT_MAX;
    for (size_t i = 0; i < G::kMaxTracked + 10; ++i)
        for (int k = 0; k < G::kFreeFailures; ++k)
            full.failed("a" + std::to_string(i), t);
    EXPECT_EQ(full.size(), G::kMaxTracked);
    EXPECT_EQ(full.wait_left("a0", t), 1);
    EXPECT_EQ(full.wait_left("a" + std::to_string(G::kMaxTracked - 1), t), 1);
    EXPECT_EQ(full.wait_left("a" + std::to_string(G::kMaxTracked), t), 0);
}

// The card-wide brake: card_failures failures within the window, from any
// addresses, make every login wait; it engages once, and lets go when the
// failures of the last window are fewer again.
TEST(SessionText, ManyFailuresAcrossTheCardMakeEveryLoginWait)
{
    using G = ws::login_guard;
    G guard;
    double t = 1000;
    int engaged = 0;
    // Spread over more than the window: never engaged.
    for (int i = 0; i < 3 * G::kCardFailures; ++i) {
        bool now_engaged = false;
        guard.failed("10.2.0." + std::to_string(i), t, &now_engaged);
        engaged += now_engaged;
        t += G::kCardWindow / (G::kCardFailures - 1) + 0.1;
        EXPECT_EQ(guard.card_wait(t), 0) << i;
    }
    EXPECT_EQ(engaged, 0);
    // Within a window of their own: engaged at the last one, once.
    t += G::kCardWindow;
    for (int i = 0; i < 2 * G::kCardFailures; ++i) {
        bool now_engaged = false;
        guard.failed("10.3.0." + std::to_string(i), t + i * 0.01, &now_engaged);
        EXPECT_EQ(now_engaged, i == G::kCardFailures - 1) << i;
        EXPECT_EQ(guard.card_wait(t + i * 0.01), i >= G::kCardFailures - 1 ? G::kCardWait : 0) << i;
    }
    EXPECT_EQ(guard.wait_left("10.3.0.1", t + 1), 0); // no address of them is held
    EXPECT_EQ(guard.card_wait(t + G::kCardWindow + 1), 0);
}

std::string access_of(ws_client &c);

// The brake's steps a test takes, over the fixture of its choice.
template <typename Fixture> class WithBrake : public Fixture {
protected:
    // Guessers from 127.0.1.x engage the card-wide brake (their network,
    // 127.0.0.0/16, has failed); then nothing is heard for an hour. From the
    // client thread, the guard's clock faked.
    void engage_brake()
    {
        for (int i = 0; i < ws::login_guard::kCardFailures; ++i) {
            ws_client c;
            c.from("127.0.1." + std::to_string(i + 1));
            ASSERT_TRUE(c.open(this->port_));
            ASSERT_TRUE(c.send_text("websocket/auth admin_" + std::string(128, '0')));
            ASSERT_EQ(access_of(c), "Guest");
        }
        this->on_loop([] { return ws::state().logins.card_interval = 3600; });
    }

    // One login a moment from now on: the brake's pace is set going again by
    // a right login from `from` on `nudge` (which the caller keeps open),
    // waiting in a free place.
    void hear_logins_soon(ws_client &nudge, const std::string &from)
    {
        this->on_loop([this] {
            ws::state().logins.card_interval = 0.05;
            if (kd_frame_stop_watcher("ws_login_tick", this->pli_) == 0)
                ws::state().login_tick_armed = false;
            return 0;
        });
        nudge.from(from);
        ASSERT_TRUE(nudge.open(this->port_));
        ASSERT_TRUE(nudge.send_text("websocket/auth admin_" + kAdminDigest));
    }
};

class Sessions : public WithBrake<WsFixture> {};

std::string access_of(ws_client &c)
{
    if (!c.send_text("websocket/access"))
        return "<send>";
    auto r = c.reply_with("\"ref\":\"websocket/access\"");
    if (!r)
        return "<none>";
    json_ptr j = parse(*r);
    json_t *v = at(j.get(), {"access", "value"});
    return json_is_string(v) ? json_string_value(v) : "<bad>";
}

int level(ws_client &c)
{
    if (!c.send_text("probe/level"))
        return -2;
    auto r = c.reply_with("\"ref\":\"probe/level\"");
    json_ptr j = r ? parse(*r) : nullptr;
    json_t *v = at(j.get(), {"level", "value"});
    return json_is_integer(v) ? static_cast<int>(json_integer_value(v)) : -1;
}

TEST_F(Sessions, LoginDecidesWhoMaySet)
{
    drive([&] {
        ws_client a, b;
        ASSERT_TRUE(a.open(port_));
        ASSERT_TRUE(b.open(port_));
        // Anonymous: reads yes, sets no, and the client is told why.
        ASSERT_TRUE(a.send_text("probe/level 5"));
        EXPECT_EQ(refusal(a, "level"), "log in as Operator or Admin to change values");
        EXPECT_EQ(level(a), 0);
        EXPECT_EQ(access_of(a), "Guest");

        ASSERT_TRUE(login(a));
        EXPECT_EQ(access_of(a), "Operator");
        EXPECT_EQ(access_of(b), "Guest"); // each client reads its own level
        ASSERT_TRUE(a.send_text("probe/level 5"));
        EXPECT_EQ(level(a), 5);
        ASSERT_TRUE(b.send_text("probe/level 6"));
        EXPECT_EQ(level(b), 5);

        // Every failed login logs out.
        std::string upper = kAdminDigest;
        for (char &ch : upper)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // A failed login is told, the same for every wrong part; a
        // logout (the empty text) is no failure.
        const struct {
            std::string auth, refused;
        } failures[] = {
            {"admin_" + upper, "wrong user name or password"},
            {"admin", "wrong user name or password"},
            {"\"\"", ""},
            {"nobody_" + kAdminDigest, "wrong user name or password"},
            {"agent_" + kAdminDigest, "wrong user name or password"},
            // The right credentials before a NUL are no login.
            {"admin_" + kAdminDigest + std::string("\0junk", 5), "the text holds a NUL byte"},
        };
        for (const auto &f : failures) {
            ASSERT_TRUE(login(a));
            ASSERT_TRUE(a.send_text("websocket/auth " + f.auth));
            EXPECT_EQ(refusal(a, "auth"), f.refused) << f.auth;
            EXPECT_EQ(access_of(a), "Guest") << f.auth;
        }
        // A user lowered to Guest may set nothing.
        ASSERT_TRUE(login(a));
        ASSERT_TRUE(a.send_text("websocket/users/admin/access_level Guest"));
        EXPECT_EQ(access_of(a), "Guest");
        ASSERT_TRUE(a.send_text("probe/level 9"));
        EXPECT_EQ(level(a), 5);
        on_loop([] {
            return kd_param_get_choice_ops(kd_param_get_by_route("websocket/users/admin/access_level"))
                ->set(kd_param_get_by_route("websocket/users/admin/access_level"), "Admin");
        });
        EXPECT_EQ(access_of(a), "Admin");
        ASSERT_TRUE(a.send_text("websocket/users/admin/access_level Root"));
        EXPECT_EQ(access_of(a), "Admin");
    });
    char *saved = nullptr;
    ASSERT_EQ(kd_store_load_string(pli_, "websocket/users/admin/hash", &saved), 0);
    EXPECT_EQ(std::string(saved), kAdminDigest);
    std::free(saved);
    char *auth = nullptr;
    EXPECT_EQ(kd_store_load_string(pli_, "websocket/auth", &auth), -1); // no login text is kept
}

TEST_F(Sessions, NewAdminPasswordLastsAgentsDefaultReturns)
{
    const std::string fresh = "d5c9d20bc6b31c71ff02b759e8f00f557661b68cc3db32d613d7ada47ea53ff387f985453870cce49344e"
                              "949df7357785d741945fac91b6828d78bf0ed4391c4"; // sha512sum of "n3w-Pass"
    drive([&] {
        ws_client a;
        ASSERT_TRUE(a.open(port_));
        ASSERT_TRUE(login(a));
        ASSERT_TRUE(a.send_text("websocket/users/admin/new_password n3w-Pass!@#"
                                "websocket/users/agent/new_password n3w-Pass"));
        ASSERT_TRUE(a.send_text("websocket/auth admin_" + fresh));
        EXPECT_EQ(access_of(a), "Operator");
    });
    // The plug-in starts again over the same store.
    ws::ws_fini();
    kd_param_remove_cfg(pli_);
    kd_cuvent_unregister_cb_owner(pli_);
    ws::state().cfg.port = port_ = free_port();
    ws::ws_init(pli_);
    drive([&] {
        ws_client a;
        ASSERT_TRUE(a.open(port_));
        ASSERT_TRUE(a.send_text("websocket/auth admin_" + kAdminDigest));
        EXPECT_EQ(access_of(a), "Guest");
        ASSERT_TRUE(a.send_text("websocket/auth admin_" + fresh));
        EXPECT_EQ(access_of(a), "Operator");
        ASSERT_TRUE(a.send_text("websocket/auth agent_" + kAgentDigest));
        EXPECT_EQ(access_of(a), "Operator");
    });
}

bool hex40(const std::string &id)
{
    return id.size() == 40 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(Sessions, CookieGivenKeptAndResumed)
{
    drive([&] {
        ws_client a, b;
        ASSERT_TRUE(a.open(port_));
        ASSERT_TRUE(b.open(port_));
        const std::string first = a.session();
        EXPECT_TRUE(hex40(first)) << first;
        EXPECT_NE(a.response().find("ZWSUI_SESSION=" + first + ";Max-Age=36000;Path=/"), std::string::npos)
            << a.response();
        EXPECT_NE(b.session(), first);
        // A login gives the session a new id, sent to that client alone.
        ASSERT_TRUE(login(a));
        const std::string id = a.session();
        EXPECT_TRUE(hex40(id)) << id;
        EXPECT_NE(id, first);
        EXPECT_NE(b.session(), id);
        a.close_now();

        // Back with the cookie: the login is kept and no new cookie comes.
        ws_client again;
        ASSERT_TRUE(again.open(port_, "sv-ws", 10, "Cookie: theme=dark; ZWSUI_SESSION=" + id + "\r\n"));
        EXPECT_EQ(again.session(), "");
        EXPECT_EQ(access_of(again), "Operator");
        // The id from before the login is no key to it.
        ws_client stale;
        ASSERT_TRUE(stale.open(port_, "sv-ws", 10, "Cookie: ZWSUI_SESSION=" + first + "\r\n"));
        EXPECT_TRUE(hex40(stale.session()));
        EXPECT_NE(stale.session(), first);
        EXPECT_EQ(access_of(stale), "Guest");

        // Headers without a usable session still get a record and a cookie.
        for (const std::string &cookie : {std::string("theme=dark"), std::string(4096, 'k') + "=v",
                                          "ZWSUI_SESSION=" + std::string(65, 'a'), std::string("ZWSUI_SESSION=a/b")}) {
            ws_client other;
            ASSERT_TRUE(other.open(port_, "sv-ws", 10, "Cookie: " + cookie + "\r\n"));
            EXPECT_EQ(other.session().size(), 40u) << cookie.substr(0, 40);
            EXPECT_EQ(access_of(other), "Guest");
        }
    });
}

// The session cookie goes only with the card's own pages: SameSite=Strict.
TEST_F(Sessions, TheSessionCookieStaysWithTheCardsOwnPages)
{
    drive([&] {
        ws_client a;
        ASSERT_TRUE(a.open(port_));
        const std::string head = a.response();
        const size_t at = head.find("ZWSUI_SESSION=" + a.session());
        ASSERT_NE(at, std::string::npos) << head;
        EXPECT_EQ(head.substr(at, head.find("\r\n", at) - at),
                  "ZWSUI_SESSION=" + a.session() + ";Max-Age=36000;Path=/;SameSite=Strict");
    });
}

timeval g_fake_now{};
timeval fake_now() { return g_fake_now; }

TEST_F(Sessions, SessionsExpireAfterTenHours)
{
    gettimeofday(&g_fake_now, nullptr);
    ws::session_now = fake_now;
    drive([&] {
        ws_client a;
        ASSERT_TRUE(a.open(port_));
        ASSERT_TRUE(login(a));
        const std::string id = a.session();
        a.close_now();
        EXPECT_TRUE(eventually([] { return ws::ws_get_client_count() == 0; }));
        on_loop([] { return g_fake_now.tv_sec += 36001; });
        // Expired while away: the cookie no longer logs in.
        ws_client back;
        ASSERT_TRUE(back.open(port_, "sv-ws", 10, "Cookie: ZWSUI_SESSION=" + id + "\r\n"));
        EXPECT_EQ(access_of(back), "Guest");
        ASSERT_TRUE(login(back));
        // Expired while connected: closed at the next reply.
        on_loop([] { return g_fake_now.tv_sec += 36001; });
        ASSERT_TRUE(back.send_text("probe/level"));
        EXPECT_TRUE(back.wait_closed());
    });
    ws::session_now = [] {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        return tv;
    };
    EXPECT_GE(log_.count("Client session timeout."), 1);
}

// Someone who planted a session id in a victim's browser, made up or one
// the server gave them, gets nothing from the victim's login; a logout
// renews the id too; no log line holds a whole id.
TEST_F(Sessions, PlantedSessionIdsGiveNoLogin)
{
    std::vector<std::string> ids;
    drive([&] {
        const fs::path src = root_ / "form.txt";
        std::ofstream(src) << "x";
        const std::string made_up(40, '7');
        std::string dropped; // given by the server, and forgotten when its client left
        {
            ws_client gone;
            ASSERT_TRUE(gone.open(port_));
            dropped = gone.session();
        }
        ws_client holder; // its session stays
        ASSERT_TRUE(holder.open(port_));
        for (const std::string &planted : {made_up, dropped, holder.session()}) {
            ws_client victim;
            ASSERT_TRUE(victim.open(port_, "sv-ws", 10, "Cookie: ZWSUI_SESSION=" + planted + "\r\n"));
            EXPECT_EQ(access_of(victim), "Guest");
            ASSERT_TRUE(login(victim));
            const std::string logged_in = victim.session();
            EXPECT_TRUE(hex40(logged_in));
            EXPECT_NE(logged_in, planted);
            for (int twice = 0; twice < 2; ++twice) { // the victim still connected, then gone
                ws_client thief;
                ASSERT_TRUE(thief.open(port_, "sv-ws", 10, "Cookie: ZWSUI_SESSION=" + planted + "\r\n"));
                EXPECT_EQ(access_of(thief), "Guest") << planted << " " << twice;
                ASSERT_TRUE(thief.send_text("websocket/users/admin/access_level Admin!@#probe/level 9"));
                EXPECT_EQ(level(thief), 0);
                EXPECT_EQ(curl_upload(port_, planted, src, "x.ts"), 403);
                victim.close_now();
            }
            ids.insert(ids.end(), {planted, logged_in});
        }

        // A logout renews the id as well: the logged-in one is spent.
        ws_client user;
        ASSERT_TRUE(user.open(port_));
        ASSERT_TRUE(login(user));
        const std::string logged_in = user.session();
        ASSERT_TRUE(user.send_text("websocket/auth \"\""));
        EXPECT_EQ(access_of(user), "Guest");
        EXPECT_TRUE(hex40(user.session()));
        EXPECT_NE(user.session(), logged_in);
        user.close_now();
        ws_client back;
        ASSERT_TRUE(back.open(port_, "sv-ws", 10, "Cookie: ZWSUI_SESSION=" + logged_in + "\r\n"));
        EXPECT_EQ(access_of(back), "Guest");
        ids.push_back(logged_in);
    });
    EXPECT_GE(log_.count("Unrecognized cookie ("), 1);
    for (const auto &id : ids)
        EXPECT_EQ(log_.count(id), 0) << id;
}

// A page of another site may not open the dialogue with the browser's
// cookie, nor upload with it; clients that send no Origin (programs, not
// browsers) are served.
TEST_F(Sessions, OriginsOfOtherSitesAreRefused)
{
    drive([&] {
        ws_client admin;
        ASSERT_TRUE(admin.open(port_));
        ASSERT_TRUE(login(admin));
        const std::string cookie = "Cookie: ZWSUI_SESSION=" + admin.session() + "\r\n";
        const std::string here = "127.0.0.1:" + std::to_string(port_);
        const struct {
            std::string origin;
            bool served;
        } cases[] = {
            {"", true},
            {"Origin: http://" + here + "\r\n", true},
            {"Origin: http://evil.example\r\n", false},
            {"Origin: http://127.0.0.1:" + std::to_string(port_ + 1) + "\r\n", false},
            {"Origin: null\r\n", false},
        };
        for (const auto &c : cases) {
            ws_client page;
            EXPECT_EQ(page.open(port_, "sv-ws", 10, c.origin + cookie), c.served) << c.origin;
            if (c.served) {
                EXPECT_EQ(access_of(page), "Operator") << c.origin;
            }
        }
        const fs::path src = root_ / "form.txt";
        std::ofstream(src) << "x";
        fs::create_directories(root_ / "media/hd0/media");
        const auto curl = [&](const std::string &origin) {
            return output_of(
                curl_post(admin.session(), {"-F", "uploadfile=@" + src.string(), "-F", "uploadsubmit=Upload",
                                            "http://" + here + "/upload", "-H", "Origin: " + origin}));
        };
        on_loop(open_log_brakes); // the upload's refusal is logged too
        EXPECT_EQ(curl("http://evil.example"), "403");
        EXPECT_EQ(curl("http://" + here), "200");
        EXPECT_EQ(access_of(admin), "Operator"); // the refusals cost the server nothing
    });
    EXPECT_GE(log_.count("Request from origin 'http://evil.example' refused"), 2);
}

// Failed logins from one address make that address wait, the right
// password too; other addresses log in meanwhile and every client is served.
TEST_F(Sessions, FailedLoginsSlowTheirAddressOnly)
{
    static double fake = 1000;
    ws::login_now = [] { return fake; };
    drive([&] {
        ws_client guesser, other;
        guesser.from("127.0.0.2");
        other.from("127.0.0.3");
        ASSERT_TRUE(guesser.open(port_));
        ASSERT_TRUE(other.open(port_));
        std::string guesses;
        for (int i = 0; i < 300; ++i)
            guesses += "websocket/auth admin_" + std::string(128, "0123456789"[i % 10]) + "!@#";
        ASSERT_TRUE(guesser.send_text(guesses));
        EXPECT_EQ(refusal(guesser, "auth"), "too many failed logins: the next is taken in 1 s");
        EXPECT_EQ(access_of(guesser), "Guest");
        ASSERT_TRUE(guesser.send_text("websocket/auth admin_" + kAdminDigest));
        EXPECT_EQ(refusal(guesser, "auth"), "too many failed logins: the next is taken in 1 s");
        EXPECT_EQ(access_of(guesser), "Guest"); // still waiting
        EXPECT_EQ(level(guesser), 0);           // and served

        // A success forgets the address's earlier failures: four typos, a
        // login, one more typo, and the next login is taken at once.
        const std::string typo = "websocket/auth admin_" + std::string(128, 'f');
        for (int i = 1; i < ws::login_guard::kFreeFailures; ++i)
            ASSERT_TRUE(other.send_text(typo));
        ASSERT_TRUE(login(other));
        EXPECT_EQ(access_of(other), "Operator");
        ASSERT_TRUE(other.send_text(typo));
        EXPECT_TRUE(login(other));

        on_loop([] { return fake += 1; }); // the wait after five failures is over
        ASSERT_TRUE(login(guesser));
    });
    ws::login_now = kd_frame_now;
    // Only the fifth failure counted: the guesses while waiting were not heard.
    EXPECT_EQ(log_.count("Failed logins from 127.0.0.2"), 1);
    EXPECT_EQ(log_.count("Failed logins from 127.0.0.2: the next is taken in 1 s."), 1);
}

// Waits until the client is sent the level Operator (its login heard).
bool logged_in(ws_client &c)
{
    while (auto r = c.reply_with("\"ref\":\"websocket/access\""))
        if (r->find("\"value\":\"Operator\"") != std::string::npos)
            return true;
    return false;
}

// Logins waiting for the card-wide brake whose clients are still there
// (loop thread).
size_t live_waiting()
{
    size_t n = 0;
    for (const uint64_t id : ws::state().login_queue)
        if (const ws::ws_client *c = ws::find_client(id); c && c->login_waiting)
            ++n;
    return n;
}

// The peer addresses of the waiting logins, in their order (loop thread).
std::vector<std::string> waiting_peers()
{
    std::vector<std::string> peers;
    for (const uint64_t id : ws::state().login_queue)
        if (const ws::ws_client *c = ws::find_client(id); c && c->login_waiting)
            peers.push_back(c->peer);
    return peers;
}

// Once many addresses failed, the card hears one login per interval in all:
// the others wait in a short queue, or are refused at once when it is full.
// An address that logged in lately goes first, so its operator gets in
// while others still wait; a waiting login with the right password gets in
// too. The brake's line comes once per engagement, through a brake of its
// own.
TEST_F(Sessions, FailuresFromManyAddressesMakeTheCardHearOneLoginAtATime)
{
    using G = ws::login_guard;
    static double fake = 1000;
    ws::login_now = [] { return fake; };
    constexpr double kInterval = 0.5;
    ws::state().logins.card_interval = kInterval;
    const std::string engaged = "failed logins within 60 s across the card: the card now hears one login every 0.5 s.";
    const std::string busy = "the card is checking other logins: try again in a few seconds";
    const std::string wrong = "wrong user name or password";
    drive([&] {
        ws_client admin; // logs in before the guessing starts
        admin.from("127.0.8.1");
        ASSERT_TRUE(admin.open(port_));
        ASSERT_TRUE(login(admin));

        const auto guesses_from = [&](int subnet) {
            for (int i = 0; i < G::kCardFailures; ++i) {
                ws_client c;
                c.from("127.0." + std::to_string(subnet) + "." + std::to_string(i + 1));
                ASSERT_TRUE(c.open(port_));
                ASSERT_TRUE(c.send_text("websocket/auth admin_" + std::string(128, '0')));
                EXPECT_EQ(access_of(c), "Guest");
            }
        };
        guesses_from(1);
        EXPECT_EQ(log_.count(engaged), 1);

        // Guessers from as many addresses at once: heard an interval apart,
        // a few waiting, the rest refused unheard.
        std::vector<std::unique_ptr<ws_client>> guessers;
        const auto start = clock::now();
        for (int i = 0; i < 8; ++i) {
            auto &g = guessers.emplace_back(std::make_unique<ws_client>());
            g->from("127.0.4." + std::to_string(i + 1));
            ASSERT_TRUE(g->open(port_));
            ASSERT_TRUE(g->send_text("websocket/auth admin_" + std::string(128, '1')));
        }
        int heard = 0, refused = 0;
        for (auto &g : guessers) {
            const std::string why = refusal(*g, "auth");
            heard += why == wrong;
            refused += why == busy;
        }
        EXPECT_EQ(heard + refused, 8);
        EXPECT_LE(heard, static_cast<int>(ws::kMaxLoginsWaiting) + 1);
        EXPECT_GE(refused, 8 - static_cast<int>(ws::kMaxLoginsWaiting) - 1);
        EXPECT_GE(clock::now() - start, std::chrono::duration<double>((heard - 1) * kInterval));

        // The queue full of guessers: the operator's known address goes
        // first, and is in while guessers still wait.
        on_loop([] { return ws::state().logins.card_interval = 1; });
        guessers.clear();
        for (int i = 0; i < static_cast<int>(ws::kMaxLoginsWaiting) + 1; ++i) {
            auto &g = guessers.emplace_back(std::make_unique<ws_client>());
            g->from("127.0.5." + std::to_string(i + 1));
            ASSERT_TRUE(g->open(port_));
            ASSERT_TRUE(g->send_text("websocket/auth admin_" + std::string(128, '2')));
        }
        ASSERT_TRUE(eventually([&] { return live_waiting() == ws::kMaxLoginsWaiting; }));
        ws_client again;
        again.from("127.0.8.1");
        ASSERT_TRUE(again.open(port_));
        ASSERT_TRUE(login(again));
        EXPECT_GE(on_loop(live_waiting), 1u);

        // An unknown address with the right password waits its turn behind
        // them, and gets in.
        on_loop([] { return ws::state().logins.card_interval = 0.5; });
        ASSERT_TRUE(eventually([&] { return live_waiting() < ws::kMaxLoginsWaiting; }));
        ws_client op;
        op.from("127.0.9.1");
        ASSERT_TRUE(op.open(port_));
        EXPECT_TRUE(login(op));

        // Let go after a quiet window, engaged again: one line a second.
        on_loop(shut_log_brakes);
        on_loop([] { return fake += G::kCardWindow; });
        guesses_from(2);
        EXPECT_EQ(log_.count(engaged), 1);
        on_loop(open_log_brakes);
        on_loop([] { return fake += G::kCardWindow; });
        guesses_from(3);
        EXPECT_EQ(log_.count(engaged + " (1 more since)"), 1);
    });
    ws::login_now = kd_frame_now;
}

// A held address is refused at once, unheard, also while the card-wide
// brake makes other logins wait: its refusal never waits for their turn.
TEST_F(Sessions, AHeldAddressIsRefusedAtOnceWhileOthersWaitForTheCard)
{
    using G = ws::login_guard;
    static double fake = 1000;
    ws::login_now = [] { return fake; };
    drive([&] {
        ws_client held;
        held.from("127.0.0.2");
        ASSERT_TRUE(held.open(port_));
        for (int i = 0; i < G::kFreeFailures; ++i)
            ASSERT_TRUE(held.send_text("websocket/auth admin_" + std::string(128, '0')));
        EXPECT_EQ(access_of(held), "Guest");
        for (int i = G::kFreeFailures; i < G::kCardFailures; ++i) {
            ws_client c;
            c.from("127.0.1." + std::to_string(i));
            ASSERT_TRUE(c.open(port_));
            ASSERT_TRUE(c.send_text("websocket/auth admin_" + std::string(128, '0')));
            EXPECT_EQ(access_of(c), "Guest");
        }
        // Engaged, and the next login heard only in an hour: one waits.
        on_loop([] { return ws::state().logins.card_interval = 3600; });
        ws_client waiting;
        waiting.from("127.0.2.1");
        ASSERT_TRUE(waiting.open(port_));
        ASSERT_TRUE(waiting.send_text("websocket/auth admin_" + kAdminDigest));
        ASSERT_TRUE(eventually([] { return ws::state().login_queue.size() == 1; }));

        ASSERT_TRUE(held.send_text("websocket/auth admin_" + kAdminDigest));
        EXPECT_EQ(refusal(held, "auth"), "too many failed logins: the next is taken in 1 s");
        EXPECT_EQ(access_of(held), "Guest");
    });
    ws::login_now = kd_frame_now;
}

// An address under a hold keeps it however many others fail: its right
// password is still refused unheard after more addresses than the table
// holds failed once each, every one after it (within its hold).
TEST_F(Sessions, AHeldAddressIsNotForgottenWhenManyOthersFail)
{
    using G = ws::login_guard;
    static std::atomic<double> fake = 1000; // moved on by the client's thread
    ws::login_now = [] { return fake.load(); };
    ws::state().logins.card_failures = INT_MAX; // the card-wide brake is another case
    drive([&] {
        ws_client held;
        held.from("127.0.0.2");
        ASSERT_TRUE(held.open(port_));
        std::string guesses;
        for (int i = 0; i < G::kFreeFailures; ++i)
            guesses += "websocket/auth admin_" + std::string(128, '0') + "!@#";
        ASSERT_TRUE(held.send_text(guesses));
        EXPECT_EQ(access_of(held), "Guest");
        for (size_t i = 0; i < G::kMaxAddresses + 6; ++i) {
            fake = fake + 1e-4;
            ws_client c;
            c.from("127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
            ASSERT_TRUE(c.open(port_));
            ASSERT_TRUE(c.send_text("websocket/auth admin_" + std::string(128, '0')));
            ASSERT_EQ(access_of(c), "Guest");
        }
        ASSERT_TRUE(held.send_text("websocket/auth admin_" + kAdminDigest));
        EXPECT_EQ(access_of(held), "Guest");
    });
    ws::login_now = kd_frame_now;
}

// While guessers keep the card-wide brake engaged and its waiting places
// full, an address that has not failed is still heard, and first after the
// addresses that logged in lately; the admin's address stays known however
// many logins the built-in agent account takes. The last of the places
// goes: one more guess is refused at once.
TEST_F(Sessions, GuessersNeverShutOutAnAddressThatHasNotFailed)
{
    using G = ws::login_guard;
    static double fake = 1000;
    ws::login_now = [] { return fake; };
    const std::string busy = "the card is checking other logins: try again in a few seconds";
    const std::string wrong = "websocket/auth admin_" + std::string(128, '0');
    constexpr size_t kPlaces = ws::kMaxLoginsWaiting;
    drive([&] {
        {
            ws_client admin;
            admin.from("127.0.8.1");
            ASSERT_TRUE(admin.open(port_));
            ASSERT_TRUE(login(admin));
        }
        // The agent's password is no secret: anyone logs in with it, from
        // more addresses than the list keeps.
        for (size_t i = 0; i <= G::kMaxKnown; ++i) {
            ws_client agent;
            agent.from("127.0.6." + std::to_string(i + 1));
            ASSERT_TRUE(agent.open(port_));
            ASSERT_TRUE(agent.send_text("websocket/auth agent_" + kAgentDigest));
            ASSERT_EQ(access_of(agent), "Operator");
        }
        ASSERT_NO_FATAL_FAILURE(engage_brake());

        // Their places taken by addresses that failed: one more is refused.
        std::vector<std::unique_ptr<ws_client>> guessers;
        for (size_t i = 0; i <= kPlaces; ++i) {
            auto &g = guessers.emplace_back(std::make_unique<ws_client>());
            g->from("127.0.1." + std::to_string(i + 1));
            ASSERT_TRUE(g->open(port_));
            ASSERT_TRUE(g->send_text(wrong));
            if (i + 1 == kPlaces) {
                ASSERT_TRUE(eventually([&] { return live_waiting() == kPlaces; }));
            }
        }
        ASSERT_EQ(refusal(*guessers.back(), "auth"), busy);
        guessers.pop_back();

        // An address that never logged in nor failed, in a network that has
        // not, takes the place of the last guesser, who is told so.
        ws_client newcomer;
        newcomer.from("127.9.0.1");
        ASSERT_TRUE(newcomer.open(port_));
        ASSERT_TRUE(newcomer.send_text("websocket/auth admin_" + kAdminDigest));
        EXPECT_EQ(refusal(*guessers.back(), "auth"), busy);
        // The admin's address goes before it.
        ws_client admin;
        admin.from("127.0.8.1");
        ASSERT_TRUE(admin.open(port_));
        ASSERT_TRUE(admin.send_text("websocket/auth admin_" + kAdminDigest));
        ASSERT_TRUE(eventually([&] { return live_waiting() == kPlaces + 1; }));
        const std::vector<std::string> order = on_loop(waiting_peers);
        ASSERT_EQ(order.size(), kPlaces + 1);
        EXPECT_EQ(order[0], "127.0.8.1");
        EXPECT_EQ(order[1], "127.9.0.1");

        // One login a moment from now on: both are in before any guesser
        // is heard again.
        ws_client nudge;
        ASSERT_NO_FATAL_FAILURE(hear_logins_soon(nudge, "127.9.0.2"));
        EXPECT_TRUE(logged_in(admin));
        EXPECT_TRUE(logged_in(newcomer));
        EXPECT_TRUE(logged_in(nudge));
    });
    ws::login_now = kd_frame_now;
}

// Addresses that logged in lately are known again after a restart: the
// list is written a few seconds after a login (and when the plug-in stops)
// and read back at start, only as it was written.
TEST_F(Sessions, RecentLoginsAreKnownAfterARestart)
{
    const fs::path file = root_ / "var/local/solvera/web-logins";
    const auto restart = [&] {
        ws::ws_fini();
        kd_param_remove_cfg(pli_);
        kd_cuvent_unregister_cb_owner(pli_);
        ws::state().cfg.port = port_ = free_port();
        ws::ws_init(pli_);
        return ws::state().logins.known("127.0.8.1", ws::login_now());
    };
    const auto content = [&] {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    drive([&] {
        ws_client admin;
        admin.from("127.0.8.1");
        ASSERT_TRUE(admin.open(port_));
        ASSERT_TRUE(login(admin));
        ASSERT_TRUE(eventually([&] { return content().starts_with("admin 127.0.8.1 "); }));
    });
    EXPECT_TRUE(restart());
    const std::string written = content();
    EXPECT_EQ(written.rfind("admin 127.0.8.1 ", 0), 0u) << written;

    // What else lies there is read as a stranger's: skipped.
    const auto replaced = [&](const std::function<void()> &put) {
        fs::remove(file);
        put();
        return restart();
    };
    const std::string old = "admin 127.0.8.1 " + std::to_string(std::time(nullptr) - 36001) + "\n";
    EXPECT_FALSE(replaced([&] { std::ofstream(file) << old; }));
    EXPECT_FALSE(replaced([&] { std::ofstream(file) << std::string(1 << 20, 'x') << "\n" << written; }));
    EXPECT_FALSE(replaced([&] {
        std::ofstream(root_ / "elsewhere") << written;
        fs::create_symlink(root_ / "elsewhere", file);
    }));
    EXPECT_FALSE(replaced([&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); })); // never blocks the start
    EXPECT_TRUE(replaced([&] { std::ofstream(file) << written; }));
}

// A full list makes room from the account holding the most, never from
// one holding a single address (the operator's own).
TEST(SessionText, AFullListOfRecentLoginsMakesRoomFromTheAccountHoldingMost)
{
    using G = ws::login_guard;
    G guard;
    double t = 1000;
    guard.succeeded("10.0.0.1", "admin", t);
    // The list full: one account with its share, three a login short of
    // it, one with two.
    const size_t held[] = {G::kKnownPerAccount, G::kKnownPerAccount - 1, G::kKnownPerAccount - 1,
                           G::kKnownPerAccount - 1, 2};
    for (size_t a = 0; a < std::size(held); ++a)
        for (size_t i = 0; i < held[a]; ++i)
            guard.succeeded("10.5." + std::to_string(a) + "." + std::to_string(i), "op" + std::to_string(a), ++t);
    ASSERT_EQ(guard.known_count(), G::kMaxKnown);
    guard.succeeded("10.5.1.99", "op1", ++t);
    EXPECT_EQ(guard.known_count(), G::kMaxKnown);
    EXPECT_TRUE(guard.known("10.0.0.1", t));
    EXPECT_TRUE(guard.known("10.5.1.99", t));
    EXPECT_FALSE(guard.known("10.5.0.0", t)); // the oldest of the account holding the most
    EXPECT_TRUE(guard.known("10.5.4.0", t));
}

// A time to come in the file (a clock set back since it was written) counts
// as now: the login is known ten hours from the start, no longer.
TEST(SessionText, ARecentLoginOfATimeToComeIsKnownTenHoursFromNow)
{
    using G = ws::login_guard;
    const double wall = 1.7e9, now = 1000;
    G g;
    ASSERT_EQ(g.load_known("admin 10.0.0.9 " + std::to_string(static_cast<long long>(wall) + 86400) + "\n", now, wall),
              1u);
    EXPECT_TRUE(g.known("10.0.0.9", now + G::kKnownFor - 1));
    EXPECT_FALSE(g.known("10.0.0.9", now + G::kKnownFor));
}

// The list of recent logins across a restart of the plug-in.
class KnownLogins : public Sessions {
protected:
    // Stops the plug-in (which writes the list) and starts it again (which
    // reads it back), outside drive().
    void restart()
    {
        ws::ws_fini();
        kd_param_remove_cfg(pli_);
        kd_cuvent_unregister_cb_owner(pli_);
        ws::state().cfg.port = port_ = free_port();
        ws::ws_init(pli_);
    }
    const fs::path file_ = root_ / "var/local/solvera/web-logins";
};

// Whatever lies in the file's place but a regular file is refused with one
// line saying what it is; what is logged as known is what the list kept.
TEST_F(KnownLogins, AnythingButAFileIsRefusedSayingWhatAndTheCountKeptIsLogged)
{
    const fs::path elsewhere = root_ / "elsewhere";
    const auto lines = [](int accounts, int each) {
        const std::string now = std::to_string(std::time(nullptr));
        std::string text;
        for (int a = 0; a < accounts; ++a)
            for (int i = 0; i < each; ++i)
                text += "op" + std::to_string(a) + " 10.6." + std::to_string(a) + "." + std::to_string(i) + " " + now +
                        "\n";
        return text;
    };
    std::ofstream(elsewhere) << lines(1, 1);
    const auto device = [&] {
        // A device of its own (root only): the null device's numbers.
        return mknod(file_.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    };
    const struct {
        const char *what;
        std::function<bool()> put;
        std::string logged;
    } cases[] = {
        {"a symbolic link", [&] { return symlink(elsewhere.c_str(), file_.c_str()) == 0; },
         "refused: a symbolic link, not a regular file"},
        {"a FIFO", [&] { return mkfifo(file_.c_str(), 0600) == 0; }, "refused: a FIFO, not a regular file"},
        {"a device", device, "refused: a device, not a regular file"},
        {"a directory", [&] { return fs::create_directory(file_); }, "refused: a directory, not a regular file"},
        {"one account's 40 logins", [&] { return !!(std::ofstream(file_) << lines(1, 40)); },
         "16 recent logins known from "},
        {"five accounts' 40 logins each", [&] { return !!(std::ofstream(file_) << lines(5, 40)); },
         "64 recent logins known from "},
    };
    fs::create_directories(file_.parent_path());
    for (const auto &c : cases) {
        fs::remove_all(file_);
        if (!c.put()) {
            if (errno == EPERM) // a device needs root
                std::printf("%s: not tried, %s\n", c.what, std::strerror(errno));
            else
                ADD_FAILURE() << "cannot put " << c.what << " there: " << std::strerror(errno);
            continue;
        }
        log_.clear();
        ws::state().logins = ws::login_guard{};
        ws::ws_load_known_logins();
        EXPECT_EQ(log_.count(c.logged), 1) << c.what;
        EXPECT_EQ(log_.count(file_.string()), 1) << c.what;
    }
}

// A login the list has not written yet when the plug-in stops is written
// then, beside whatever temporary file a crash left: it is known after
// the restart.
TEST_F(KnownLogins, ALoginJustBeforeAStopIsKnownAfterItWhateverACrashLeft)
{
    fs::create_directories(file_.parent_path());
    std::ofstream(file_.parent_path() / ".web-logins.tmp") << "admin 127.0.8"; // cut short by the crash
    drive([&] {
        // The save that follows a login held off, as though one were due:
        // only the stop writes.
        on_loop([] { return ws::state().known_save_armed = true; });
        ws_client admin;
        admin.from("127.0.8.2");
        ASSERT_TRUE(admin.open(port_));
        ASSERT_TRUE(login(admin));
    });
    EXPECT_FALSE(fs::exists(file_));
    restart();
    EXPECT_TRUE(ws::state().logins.known("127.0.8.2", ws::login_now()));
    EXPECT_EQ(log_.count("1 recent logins known from "), 1);
}

// With every descriptor of the process taken, a login is still recorded:
// the list is written through the descriptor kept for it, which is taken
// back at once; a write that fails all the same is tried again later.
TEST_F(KnownLogins, TheListIsWrittenWithEveryDescriptorTaken)
{
    fs::create_directories(file_.parent_path());
    drive([&] {
        ws_client admin;
        admin.from("127.0.8.3");
        ASSERT_TRUE(admin.open(port_));
        ASSERT_TRUE(login(admin));
        // On the loop's thread alone, from taking the last descriptor to
        // giving them back: nothing else runs meanwhile.
        const auto [written, spare_back] = on_loop([] {
            std::vector<int> taken;
            for (int fd; (fd = eventfd(0, EFD_CLOEXEC)) >= 0;)
                taken.push_back(fd);
            const int err = errno;
            ws::ws_save_known_logins();
            const bool back = ws::state().spare_fd >= 0 && ws::state().known_dirty == false;
            for (const int fd : taken)
                close(fd);
            return std::pair(err == EMFILE, back);
        });
        EXPECT_TRUE(written) << "the descriptors were not all taken";
        EXPECT_TRUE(spare_back);
    });
    std::ifstream in(file_);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}).rfind("admin 127.0.8.3 ", 0), 0u);
    EXPECT_EQ(log_.count("Failed to write"), 0);
}

// What the brake answers a login it has no place for, and two logins.
const std::string busy = "the card is checking other logins: try again in a few seconds";
const std::string right = "websocket/auth admin_" + kAdminDigest;
const std::string wrong = "websocket/auth admin_" + std::string(128, '0');

// The built-in agent account's password is public: logged in with it, a
// client sets the card's values as an operator does, but no account's
// password, access level or name, not even its own password (its peers log
// in with the documented one). An operator may set the agent's password,
// until the next start; what the agent was refused is not there after a
// restart either.
TEST_F(Sessions, TheAgentAdministersNoAccountNotEvenItsOwnPassword)
{
    const std::string why = "an account whose password is public changes no account, not even its own password";
    const auto restart = [&] {
        ws::ws_fini();
        kd_param_remove_cfg(pli_);
        kd_cuvent_unregister_cb_owner(pli_);
        ws::state().cfg.port = port_ = free_port();
        ws::ws_init(pli_);
    };
    const auto admin_and_agent_as_they_were = [&](const std::string &agent_digest) {
        ws_client admin, agent;
        ASSERT_TRUE(admin.open(port_));
        ASSERT_TRUE(login(admin));
        EXPECT_EQ(access_of(admin), "Operator");
        ASSERT_TRUE(agent.open(port_));
        ASSERT_TRUE(agent.send_text("websocket/auth agent_" + agent_digest));
        EXPECT_EQ(access_of(agent), "Operator");
    };
    drive([&] {
        ws_client agent;
        ASSERT_TRUE(agent.open(port_));
        ASSERT_TRUE(agent_login(agent));
        const struct {
            const char *set, *member;
        } refused[] = {
            {"websocket/users/admin/new_password stolen", "new_password"},
            {"websocket/users/agent/new_password its own", "new_password"},
            {"websocket/users/admin/access_level Guest", "access_level"},
            {"websocket/users/agent/access_level Admin", "access_level"},
            {"websocket/users/admin/username nobody", "username"},
            {"websocket/users/agent/username admin", "username"},
        };
        for (const auto &r : refused) {
            on_loop(open_log_brakes);
            ASSERT_TRUE(agent.send_text(r.set));
            EXPECT_EQ(refusal(agent, r.member), why) << r.set;
            const std::string route = std::string(r.set).substr(0, std::string(r.set).find(' '));
            EXPECT_EQ(log_.count("Set of '" + route + "' by agent refused: " + why + "."), 1) << r.set;
        }
        // Its rights over the card's values stay.
        ASSERT_TRUE(agent.send_text("probe/level 7"));
        EXPECT_EQ(level(agent), 7);
        admin_and_agent_as_they_were(kAgentDigest);
        // An operator sets its password.
        ws_client admin;
        ASSERT_TRUE(admin.open(port_));
        ASSERT_TRUE(login(admin));
        ASSERT_TRUE(admin.send_text("websocket/users/agent/new_password its own"));
        EXPECT_EQ(refusal(admin, "new_password"), "");
        admin_and_agent_as_they_were(ws::sha512_hex("its own"));
    });
    char *saved = nullptr;
    ASSERT_EQ(kd_store_load_string(pli_, "websocket/users/admin/hash", &saved), 0);
    EXPECT_EQ(std::string(saved), kAdminDigest);
    std::free(saved);
    restart();
    drive([&] { admin_and_agent_as_they_were(kAgentDigest); });
}

// The value of a parameter as the tree gives it (loop thread).
std::string value_of(const char *route)
{
    char *v = kd_param_get_value_text(kd_param_get_by_route(route));
    std::string out = v ? v : "(none)";
    std::free(v);
    return out;
}

// Logged in with the public password, a client changes nothing that guards
// the card or its operator: each set is refused with its one line, logged,
// and leaves the member as it was, sent alone or among other sets and
// searches in one message; the card's values beside them are set. A set of
// the web server's port to the port it has, with a search behind it, would
// restart the server and close every page open on it. An operator's sets
// of the same members go through.
TEST_F(Sessions, TheAgentChangesNothingThatGuardsTheCard)
{
    const std::string server =
        "an account whose password is public changes neither the web server's port nor its service";
    const std::string certificate = "an account whose password is public changes no certificate or key";
    const std::string fips = "an account whose password is public does not switch FIPS mode";
    const std::string clock = "an account whose password is public sets neither the card's clock nor its time zone";
    const std::string profile = "an account whose password is public changes no settings profile";
    const struct {
        std::string set;
        const char *member;
        const std::string &why;
    } guarded[] = {
        {"websocket/port " + std::to_string(port_), "port", server},
        {"frame/websocket_service HTTPS", "websocket_service", server},
        {"frame/common_name agent-was-here", "common_name", certificate},
        {"frame/certificate_file_name agent.pem", "certificate_file_name", certificate},
        {"frame/delete_certificate_file_state 1", "delete_certificate_file_state", certificate},
        {"frame/security_generate_csrfile 1", "security_generate_csrfile", certificate},
        {"frame/fips_140-3_mode Enabled", "fips_140-3_mode", fips},
        {"frame/system_time 2031-01-01 00:00:00", "system_time", clock},
        {"frame/timezone Etc/UTC", "timezone", clock},
        {"frame/ntp_server 192.0.2.1", "ntp_server", clock},
        {"frame/settings_profiles_add/settings_profiles_add_name stolen", "settings_profiles_add_name", profile},
    };
    // What the guarded members read (loop thread).
    const auto members = [] {
        std::string out;
        for (const char *r :
             {"websocket/port", "frame/websocket_service", "frame/common_name", "frame/certificate_file_name",
              "frame/fips_140-3_mode", "frame/timezone", "frame/ntp_server"})
            out += std::string(r) + "=" + value_of(r) + "\n";
        return out + (kd_param_get_by_route("frame/settings_profiles/stolen") ? "a profile \"stolen\"" : "");
    };
    std::string before;
    const auto as_they_were = [&] { return members() == before; };
    drive([&] {
        before = on_loop(members);
        EXPECT_EQ(before.find("(none)"), std::string::npos) << before;
        ws_client admin, agent;
        ASSERT_TRUE(admin.open(port_));
        ASSERT_TRUE(login(admin));
        ASSERT_TRUE(agent.open(port_));
        ASSERT_TRUE(agent_login(agent));
        for (const auto &g : guarded) {
            on_loop(open_log_brakes);
            // With a search behind it, as a page sends them.
            ASSERT_TRUE(agent.send_text(g.set + "!@#probe/lev*"));
            EXPECT_EQ(refusal(agent, g.member), g.why) << g.set;
            const std::string route = g.set.substr(0, g.set.find(' '));
            EXPECT_EQ(log_.count("Set of '" + route + "' by agent refused: " + g.why + "."), 1) << g.set;
        }
        EXPECT_TRUE(on_loop(as_they_were));
        // Guarded sets among the card's values in one message: only the
        // values are set.
        ASSERT_TRUE(agent.send_text("probe/level 3!@#frame/fips_140-3_mode Enabled!@#websocket/port " +
                                    std::to_string(port_) + "!@#probe/lev*!@#frame/websocket_service HTTPS!@#" +
                                    "probe/level 4"));
        EXPECT_EQ(level(agent), 4);
        EXPECT_TRUE(on_loop(as_they_were));
        // The server never restarted: the operator's page is still open.
        ASSERT_TRUE(admin.send_text("probe/level"));
        EXPECT_TRUE(admin.reply_with("\"ref\":\"probe/level\""));
        EXPECT_EQ(log_.count("Server running on port"), 1);
        // An operator changes them.
        ASSERT_TRUE(admin.send_text("frame/common_name card-7!@#frame/fips_140-3_mode Enabled"));
        EXPECT_EQ(refusal(admin, "fips_140-3_mode"), "");
        EXPECT_EQ(on_loop([] { return value_of("frame/common_name"); }), "card-7");
        EXPECT_EQ(on_loop([] { return value_of("frame/fips_140-3_mode"); }), "Enabled");
    });
}

// The card's streams, as the forwarder holds them on this card and as the
// master mirrors a slave's forwarder and decoder under "proxy/carrier_N/"
// (stand-in members of those routes here): every set of the agent is
// refused with its one line and reaches no setter; an operator's do.
TEST_F(Sessions, TheAgentChangesNoStreamOfThisCardNorOfASlave)
{
    const std::string why =
        "an account whose password is public changes none of the card's streams, their keys or destinations";
    static std::vector<std::string> applied;
    applied.clear();
    const auto member = [](param_context *list, const char *key) {
        kd_param_alloc_string(
            list, key, key, PARAMCTRL_WRONLY, nullptr, nullptr,
            [](param_context *p, const char *v) {
                applied.push_back(std::string(kd_param_get_scope(p)) + " " + v);
                return PARAM_SET_SUCCESS;
            },
            nullptr);
    };
    param_context *forwarder = kd_param_create_cfg(__test_insert_active_plugin("mcastfwdr", "/nowhere/fwd.so"));
    param_context *output = kd_param_alloc_list(kd_param_alloc_list(forwarder, "outputs", "Outputs", nullptr),
                                                "output_0", "Output 1", nullptr);
    member(output, "ip_address");
    member(output, "biss2_ca_private_key");
    param_context *slave =
        kd_param_alloc_list(kd_param_create_cfg(__test_insert_active_plugin("proxy", "/nowhere/proxy.so")), "carrier_3",
                            "Carrier 3", nullptr);
    member(kd_param_alloc_list(slave, "mcastfwdr", "mcastfwdr", nullptr), "add_input_net_rule");
    member(kd_param_alloc_list(slave, "decode", "decode", nullptr), "channel_mode");
    const std::vector<std::pair<std::string, std::string>> sets = {
        {"mcastfwdr/outputs/output_0/ip_address", "192.0.2.9"},
        {"mcastfwdr/outputs/output_0/biss2_ca_private_key", "agent.key"},
        {"proxy/carrier_3/mcastfwdr/add_input_net_rule", "Yes"},
        {"proxy/carrier_3/decode/channel_mode", "Dual"},
    };
    drive([&] {
        ws_client admin, agent;
        ASSERT_TRUE(agent.open(port_));
        ASSERT_TRUE(agent_login(agent));
        for (const auto &[route, value] : sets) {
            on_loop(open_log_brakes);
            ASSERT_TRUE(agent.send_text(route + " " + value));
            EXPECT_EQ(refusal(agent, route.substr(route.rfind('/') + 1)), why) << route;
            EXPECT_EQ(log_.count("Set of '" + route + "' by agent refused: " + why + "."), 1) << route;
        }
        EXPECT_EQ(on_loop([] { return applied.size(); }), 0u);
        ASSERT_TRUE(admin.open(port_));
        ASSERT_TRUE(login(admin));
        for (const auto &[route, value] : sets) {
            ASSERT_TRUE(admin.send_text(route + " " + value));
            EXPECT_EQ(refusal(admin, route.substr(route.rfind('/') + 1)), "") << route;
        }
        EXPECT_EQ(on_loop([] { return applied.size(); }), sets.size());
    });
}

// A login with the public password proves nothing: it neither makes its
// address known to the brake nor enters the list of recent logins, nor
// forgives its address the logins it failed.
TEST_F(Sessions, AnAgentLoginMakesNoAddressKnownNorForgivesItsFailures)
{
    using G = ws::login_guard;
    static double fake = 1000;
    ws::login_now = [] { return fake; };
    drive([&] {
        ws_client agent, admin;
        agent.from("127.0.6.1");
        ASSERT_TRUE(agent.open(port_));
        ASSERT_TRUE(agent_login(agent));
        admin.from("127.0.8.1");
        ASSERT_TRUE(admin.open(port_));
        ASSERT_TRUE(login(admin));
        EXPECT_FALSE(on_loop([] { return ws::state().logins.known("127.0.6.1", fake); }));
        EXPECT_TRUE(on_loop([] { return ws::state().logins.known("127.0.8.1", fake); }));
        EXPECT_EQ(on_loop([] { return ws::state().logins.known_text(fake, 1e9); }),
                  "admin 127.0.8.1 " + std::to_string(static_cast<long long>(1e9)) + "\n");

        // Four failures, an agent login, one more: the address is held.
        ws_client guesser;
        guesser.from("127.0.6.2");
        ASSERT_TRUE(guesser.open(port_));
        std::string guesses;
        for (int i = 1; i < G::kFreeFailures; ++i)
            guesses += wrong + "!@#";
        ASSERT_TRUE(
            guesser.send_text(guesses + "websocket/auth agent_" + kAgentDigest + "!@#" + wrong + "!@#" + right));
        EXPECT_EQ(refusal(guesser, "auth"), "too many failed logins: the next is taken in 1 s");
        EXPECT_EQ(access_of(guesser), "Guest");
    });
    ws::login_now = kd_frame_now;
}

// While the brake holds, logins to the public agent account, from however
// many addresses that never failed, wait behind an operator's: he takes
// the place of the last of them.
TEST_F(Sessions, LoginsToThePublicAccountWaitBehindAnOperators)
{
    static double fake = 1000;
    ws::login_now = [] { return fake; };
    drive([&] {
        ASSERT_NO_FATAL_FAILURE(engage_brake());
        std::vector<std::unique_ptr<ws_client>> agents;
        for (size_t i = 0; i < ws::kMaxLoginsWaiting; ++i) {
            auto &a = agents.emplace_back(std::make_unique<ws_client>());
            a->from("127.6.0." + std::to_string(i + 1));
            ASSERT_TRUE(a->open(port_));
            ASSERT_TRUE(a->send_text("websocket/auth agent_" + kAgentDigest));
            ASSERT_TRUE(eventually([&] { return live_waiting() == i + 1; }));
        }
        ws_client op;
        op.from("127.9.0.1");
        ASSERT_TRUE(op.open(port_));
        ASSERT_TRUE(op.send_text(right));
        EXPECT_EQ(refusal(*agents.back(), "auth"), busy);
        EXPECT_EQ(on_loop(waiting_peers),
                  (std::vector<std::string>{"127.9.0.1", "127.6.0.1", "127.6.0.2", "127.6.0.3"}));
    });
    ws::login_now = kd_frame_now;
}

// While the brake holds, the first to try goes first: a login turned away
// (refused as the card is busy, or displaced) from a network that has not
// failed keeps its place in line for its next try from its address, ahead
// of any address that came after it and of every first try. A displaced
// login is refused, not tried again, and the requests after it go on.
TEST_F(Sessions, ALoginTurnedAwayKeepsItsPlaceInLine)
{
    static double fake = 1000;
    ws::login_now = [] { return fake; };
    drive([&] {
        ASSERT_NO_FATAL_FAILURE(engage_brake());
        const auto tick = [&] { on_loop([] { return fake += 1; }); };
        const auto try_from = [&](ws_client &c, const std::string &from, const std::string &text) {
            tick();
            c.from(from);
            return c.open(port_) && c.send_text(text);
        };
        std::vector<std::unique_ptr<ws_client>> waiting;
        for (size_t i = 0; i < ws::kMaxLoginsWaiting; ++i) {
            ASSERT_TRUE(try_from(*waiting.emplace_back(std::make_unique<ws_client>()),
                                 "127.5.0." + std::to_string(i + 1), right));
            ASSERT_TRUE(eventually([&] { return live_waiting() == i + 1; }));
        }
        ws_client op;
        ASSERT_TRUE(try_from(op, "127.9.0.1", right));
        EXPECT_EQ(refusal(op, "auth"), busy);
        // A place frees; a newcomer takes it.
        waiting.back()->close_now();
        ASSERT_TRUE(eventually([] { return live_waiting() == ws::kMaxLoginsWaiting - 1; }));
        ws_client fresh;
        ASSERT_TRUE(try_from(fresh, "127.10.0.1", right + "!@#probe/level"));
        ASSERT_TRUE(eventually([] { return live_waiting() == ws::kMaxLoginsWaiting; }));
        // The operator again, ahead of the newcomer: its login is refused,
        // its read answered.
        ws_client again;
        ASSERT_TRUE(try_from(again, "127.9.0.1", right));
        ASSERT_TRUE(fresh.send_text("probe/text"));
        std::string seen;
        while (auto r = fresh.next_reply()) {
            seen += *r;
            if (r->find("\"ref\":\"probe/text\"") != std::string::npos)
                break;
        }
        EXPECT_NE(seen.find("\"ref\":\"probe/level\""), std::string::npos) << seen;
        EXPECT_NE(seen.find(busy), std::string::npos) << seen;
        EXPECT_EQ(access_of(fresh), "Guest");
        EXPECT_EQ(on_loop([] { return ws::state().logins.times_turned_away("127.10.0.1", fake); }), 1u);
        EXPECT_EQ(on_loop(waiting_peers),
                  (std::vector<std::string>{"127.9.0.1", "127.5.0.1", "127.5.0.2", "127.5.0.3"}));

        // Displaced, the newcomer keeps its place too, ahead of one later.
        waiting.front()->close_now();
        ASSERT_TRUE(eventually([] { return live_waiting() == ws::kMaxLoginsWaiting - 1; }));
        ws_client later, fresh_again;
        ASSERT_TRUE(try_from(later, "127.11.0.1", right));
        ASSERT_TRUE(eventually([] { return live_waiting() == ws::kMaxLoginsWaiting; }));
        ASSERT_TRUE(try_from(fresh_again, "127.10.0.1", right));
        EXPECT_EQ(refusal(later, "auth"), busy);
        EXPECT_EQ(on_loop(waiting_peers),
                  (std::vector<std::string>{"127.9.0.1", "127.10.0.1", "127.5.0.2", "127.5.0.3"}));
    });
    ws::login_now = kd_frame_now;
}

// Waits for the client's login to be turned away as the card is busy, or
// displaced so: true once it is.
bool told_busy(ws_client &c) { return refusal(c, "auth") == busy; }

// A flood of wrong logins from many networks that the brake never heard
// (refused for want of a place, none failed): those networks press, and an
// operator's login from a network that never failed takes the place of the
// last of them at once, however long they have been turned away. While it
// waits, his page keeps its place at a full door past every other
// connection, and his login is heard next.
TEST_F(Sessions, AnOperatorGoesBeforeAFloodOfLoginsTheBrakeNeverHeard)
{
    using G = ws::login_guard;
    static double fake = 1000;
    ws::login_now = [] { return fake; };
    ws::state().door_limits.grace_seconds = 0; // who holds most decides alone
    drive([&] {
        ASSERT_NO_FATAL_FAILURE(engage_brake());
        // 64 /16s, each of its addresses turned away again and again for a
        // while: each /16 presses, and its addresses try since long ago.
        const auto guesser = [](int net, int host) {
            return "127." + std::to_string(100 + net) + ".0." + std::to_string(host);
        };
        on_loop([&] {
            for (unsigned round = 0; round < G::kPressing; ++round, fake += 1)
                for (int n = 0; n < 64; ++n)
                    for (int h = 1; h <= 2; ++h)
                        ws::state().logins.turned_away(guesser(n, h), fake);
            return 0;
        });
        std::vector<std::unique_ptr<ws_client>> guessers;
        for (size_t i = 0; i <= ws::kMaxLoginsWaiting; ++i) {
            auto &g = guessers.emplace_back(std::make_unique<ws_client>());
            g->from(guesser(static_cast<int>(i), 1));
            ASSERT_TRUE(g->open(port_));
            ASSERT_TRUE(g->send_text(wrong));
            if (i < ws::kMaxLoginsWaiting) {
                ASSERT_TRUE(eventually([&] { return live_waiting() == i + 1; }, 20));
            }
        }
        ASSERT_TRUE(told_busy(*guessers.back()));

        ws_client op;
        op.from("127.9.0.1");
        ASSERT_TRUE(op.open(port_));
        ASSERT_TRUE(op.send_text(right));
        EXPECT_TRUE(told_busy(*guessers[ws::kMaxLoginsWaiting - 1]));
        ASSERT_EQ(on_loop(waiting_peers).front(), "127.9.0.1");
        // From the moment a login waits, its page may no longer give way at
        // the door; every other connection may.
        const auto [closable, open] =
            on_loop([] { return std::pair(ws::door_closable() + live_waiting(), ws::door_connections("")); });
        EXPECT_EQ(closable, open);

        // The door full: newcomers, each from a network of its own, close
        // every other connection, oldest first, before his (older than
        // theirs).
        on_loop([] { return ws::state().door_limits.total = ws::door_connections(""); });
        const size_t others = on_loop([] { return ws::door_closable(); });
        std::vector<std::unique_ptr<ws_client>> newcomers;
        for (size_t i = 0; i < others + 2; ++i)
            ASSERT_TRUE(opened(newcomers, port_, "127." + std::to_string(170 + i) + ".0.1")) << i;
        EXPECT_FALSE(op.closed_by_now());
        ws_client nudge;
        ASSERT_NO_FATAL_FAILURE(hear_logins_soon(nudge, "127.201.0.1"));
        EXPECT_TRUE(logged_in(op));
    });
    ws::login_now = kd_frame_now;
}

// A login displaced from the line keeps the time it began to try, not the
// time it was displaced: on its next try (from a new connection of its
// address, or from its own) it goes before a login that began after it,
// though that one was turned away before it was displaced.
class DisplacedLogins : public Sessions {
protected:
    void keeps_the_time_it_began(bool same_connection)
    {
        static double fake = 1000;
        ws::login_now = [] { return fake; };
        drive([&] {
            ASSERT_NO_FATAL_FAILURE(engage_brake());
            const auto try_at = [&](ws_client &c, const std::string &from, double at) {
                on_loop([at] { return fake = at; });
                if (c.fd() < 0) {
                    c.from(from);
                    if (!c.open(port_))
                        return false;
                }
                return c.send_text(right);
            };
            // One that waits leaves, and the client takes its place.
            const auto take_place_of = [&](ws_client &leaving, ws_client &c, const std::string &from, double at) {
                leaving.close_now();
                return eventually([] { return live_waiting() == ws::kMaxLoginsWaiting - 1; }) && try_at(c, from, at) &&
                       eventually([] { return live_waiting() == ws::kMaxLoginsWaiting; });
            };
            std::vector<std::unique_ptr<ws_client>> first;
            for (size_t i = 0; i < ws::kMaxLoginsWaiting; ++i) {
                ASSERT_TRUE(try_at(*first.emplace_back(std::make_unique<ws_client>()),
                                   "127.5.0." + std::to_string(i + 1), 1001 + static_cast<double>(i)));
                ASSERT_TRUE(eventually([&] { return live_waiting() == i + 1; }));
            }
            ws_client early, displaced, later;
            ASSERT_TRUE(try_at(early, "127.5.0.10", 1010));
            EXPECT_TRUE(told_busy(early));
            ASSERT_TRUE(take_place_of(*first.back(), displaced, "127.5.0.11", 1011));
            ASSERT_TRUE(try_at(later, "127.5.0.12", 1012));
            EXPECT_TRUE(told_busy(later));
            // The one turned away first takes the place of the one that
            // began after it.
            ws_client early_again;
            ASSERT_TRUE(try_at(early_again, "127.5.0.10", 1013));
            EXPECT_TRUE(told_busy(displaced));
            // A place frees: the later one takes it. The displaced one tries
            // again and goes before it; the last first try gives way.
            ASSERT_TRUE(take_place_of(*first.front(), later, "127.5.0.12", 1014));
            ws_client again;
            ASSERT_TRUE(try_at(same_connection ? displaced : again, "127.5.0.11", 1015));
            EXPECT_TRUE(told_busy(*first[2]));
            EXPECT_EQ(on_loop(waiting_peers),
                      (std::vector<std::string>{"127.5.0.10", "127.5.0.11", "127.5.0.12", "127.5.0.2"}));
        });
        ws::login_now = kd_frame_now;
    }
};

TEST_F(DisplacedLogins, KeepTheTimeTheyBeganOnANewConnection) { keeps_the_time_it_began(false); }
TEST_F(DisplacedLogins, KeepTheTimeTheyBeganOnTheirOwnConnection) { keeps_the_time_it_began(true); }

// Guessers spread over the /24s of one /16, a fresh /24 for every guess,
// count as that /16 once it failed: an operator from another network takes
// the place of the last of them. An operator inside that /16, with a
// guesser in his own /24, is refused while those who came before him wait,
// and keeps his place for his page's next try ahead of every guess that
// came after him and every first try: from his /24 or another, and from an
// address turned away before him (guessers draw addresses at random), also
// once a flood of fresh addresses pushed his own out of the brake's list.
// Both get in.
TEST_F(Sessions, GuessersSpreadOverTheSlash24sOfOneSlash16ShutNoOperatorOut)
{
    using G = ws::login_guard;
    static double fake = 1000;
    ws::login_now = [] { return fake; };
    drive([&] {
        const auto guess = [&](ws_client &c, const std::string &from) {
            on_loop([] { return fake += 1; });
            c.from(from);
            return c.open(port_) && c.send_text(wrong);
        };
        int fresh24 = 100; // a /24 of 127.1.0.0/16 that never guessed
        const auto fresh = [&] { return "127.1." + std::to_string(fresh24++) + ".1"; };
        for (int i = 0; i < G::kCardFailures; ++i) {
            ws_client c;
            ASSERT_TRUE(guess(c, i == 0 ? "127.1.200.9" : "127.1." + std::to_string(i) + ".1"));
            ASSERT_EQ(access_of(c), "Guest");
        }
        on_loop([] { return ws::state().logins.card_interval = 3600; });
        std::vector<std::unique_ptr<ws_client>> waiting;
        std::vector<std::string> waiting_from;
        for (size_t i = 0; i < ws::kMaxLoginsWaiting; ++i) {
            ASSERT_TRUE(
                guess(*waiting.emplace_back(std::make_unique<ws_client>()), waiting_from.emplace_back(fresh())));
            ASSERT_TRUE(eventually([&] { return live_waiting() == i + 1; }));
        }
        // A guesser's address turned away now, twice: whoever takes it, or
        // another of its /24, later inherits nothing from it.
        for (int i = 0; i < 2; ++i) {
            ws_client turned;
            ASSERT_TRUE(guess(turned, "127.1.150.1"));
            EXPECT_TRUE(told_busy(turned));
        }

        ws_client outside;
        outside.from("127.2.0.1");
        ASSERT_TRUE(outside.open(port_));
        ASSERT_TRUE(outside.send_text(right));
        EXPECT_TRUE(told_busy(*waiting.back()));
        waiting.pop_back();
        EXPECT_EQ(on_loop(waiting_peers).front(), "127.2.0.1");

        ws_client inside;
        inside.from("127.1.200.5");
        on_loop([] { return fake += 1; });
        ASSERT_TRUE(inside.open(port_));
        ASSERT_TRUE(inside.send_text(right));
        EXPECT_TRUE(told_busy(inside));
        for (const std::string &from : {std::string("127.1.200.6"), fresh(), std::string("127.1.150.2")}) {
            ws_client g;
            ASSERT_TRUE(guess(g, from));
            EXPECT_TRUE(told_busy(g)) << from;
        }
        on_loop([] {
            for (size_t i = 0; i < 2 * G::kMaxAddresses; ++i)
                ws::state().logins.turned_away("127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2),
                                               fake);
            return 0;
        });
        waiting.front()->close_now();
        ASSERT_TRUE(eventually([] { return live_waiting() == ws::kMaxLoginsWaiting - 1; }));
        ws_client later;
        ASSERT_TRUE(guess(later, "127.1.150.1"));
        ASSERT_TRUE(eventually([] { return live_waiting() == ws::kMaxLoginsWaiting; }));
        on_loop([] { return fake += 1; });
        ASSERT_TRUE(inside.send_text(right));
        EXPECT_TRUE(told_busy(later));
        EXPECT_EQ(on_loop(waiting_peers),
                  (std::vector<std::string>{"127.2.0.1", "127.1.200.5", waiting_from[1], waiting_from[2]}));

        // One login a moment from now on: the operators get in.
        waiting[1]->close_now();
        ASSERT_TRUE(eventually([] { return live_waiting() == ws::kMaxLoginsWaiting - 1; }));
        ws_client nudge;
        ASSERT_NO_FATAL_FAILURE(hear_logins_soon(nudge, "127.3.0.1"));
        EXPECT_TRUE(logged_in(outside));
        EXPECT_TRUE(logged_in(inside));
    });
    ws::login_now = kd_frame_now;
}

// An address that logged in and failed since ranks with those that failed,
// behind every address that has not; a failure older than an hour is
// forgiven, and ranks no more.
TEST_F(Sessions, AFailureSinceTheLastLoginRanksLastUntilForgiven)
{
    using G = ws::login_guard;
    static double fake = 1000;
    ws::login_now = [] { return fake; };
    drive([&] {
        {
            ws_client admin;
            admin.from("127.0.8.1");
            ASSERT_TRUE(admin.open(port_));
            ASSERT_TRUE(login(admin));
            ASSERT_TRUE(admin.send_text(wrong));
            EXPECT_EQ(access_of(admin), "Guest");
            ws_client old;
            old.from("127.3.0.1");
            ASSERT_TRUE(old.open(port_));
            ASSERT_TRUE(old.send_text(wrong));
            EXPECT_EQ(access_of(old), "Guest");
        }
        ASSERT_NO_FATAL_FAILURE(engage_brake());
        std::vector<std::unique_ptr<ws_client>> waiting;
        const auto wait_from = [&](const std::string &prefix) {
            waiting.clear();
            for (size_t i = 0; i < ws::kMaxLoginsWaiting; ++i) {
                auto &w = waiting.emplace_back(std::make_unique<ws_client>());
                w->from(prefix + std::to_string(i + 1));
                ASSERT_TRUE(w->open(port_));
                ASSERT_TRUE(w->send_text(right));
                ASSERT_TRUE(eventually([&] { return live_waiting() == i + 1; }));
            }
        };
        ASSERT_NO_FATAL_FAILURE(wait_from("127.5.0."));
        ws_client known;
        known.from("127.0.8.1");
        ASSERT_TRUE(known.open(port_));
        ASSERT_TRUE(known.send_text(right));
        EXPECT_EQ(refusal(known, "auth"), busy);

        // An hour on, guessers that failed now wait; the old failure is forgiven.
        waiting.clear();
        ASSERT_TRUE(eventually([] { return live_waiting() == 0; }));
        on_loop([] { return fake += G::kForget + 1; });
        ASSERT_NO_FATAL_FAILURE(engage_brake());
        ASSERT_NO_FATAL_FAILURE(wait_from("127.0.1."));
        ws_client forgiven;
        forgiven.from("127.3.0.1");
        ASSERT_TRUE(forgiven.open(port_));
        ASSERT_TRUE(forgiven.send_text(right));
        EXPECT_EQ(refusal(*waiting.back(), "auth"), busy);
        EXPECT_EQ(on_loop(waiting_peers),
                  (std::vector<std::string>{"127.3.0.1", "127.0.1.1", "127.0.1.2", "127.0.1.3"}));
    });
    ws::login_now = kd_frame_now;
}

// Sessions kept without a connection are bounded: past the bound the
// oldest gives way, one of the public agent account first, so that logins
// to it on fresh connections neither pile up nor push the operator's out.
TEST_F(Sessions, SessionsKeptWithoutAConnectionAreBoundedAgentsGiveWayFirst)
{
    constexpr size_t kKept = 4;
    ws::state().door_limits.kept_sessions = kKept;
    drive([&] {
        std::vector<std::string> admins;
        for (int i = 0; i < 2; ++i) {
            ws_client admin;
            ASSERT_TRUE(admin.open(port_));
            ASSERT_TRUE(login(admin));
            admins.push_back(admin.session());
        }
        for (int i = 0; i < 8; ++i) {
            ws_client agent;
            ASSERT_TRUE(agent.open(port_));
            ASSERT_TRUE(agent_login(agent));
        }
        ASSERT_TRUE(eventually([] { return ws::ws_get_client_count() == 0; }));
        EXPECT_EQ(on_loop([] { return ws::state().clients.size(); }), kKept);
        for (const std::string &id : admins) {
            ws_client again;
            ASSERT_TRUE(again.open(port_, "sv-ws", 10, "Cookie: ZWSUI_SESSION=" + id + "\r\n"));
            EXPECT_EQ(access_of(again), "Operator");
        }
        // Of the operator's own, the oldest goes last of all.
        for (int i = 0; i < 3; ++i) {
            ws_client admin;
            ASSERT_TRUE(admin.open(port_));
            ASSERT_TRUE(login(admin));
        }
        ASSERT_TRUE(eventually([] { return ws::ws_get_client_count() == 0; }));
        EXPECT_EQ(on_loop([] { return ws::state().clients.size(); }), kKept);
    });
}

// The brake over IPv6 (root only): its network namespace, listening on
// every address, with addresses of two networks on its loopback.
class BrakeV6 : public WithBrake<WsNetFixture> {
protected:
    void SetUp() override
    {
        WsNetFixture::SetUp();
        if (IsSkipped())
            return;
        ws::set_listen_interface(nullptr);
        ws::ws_restart();
    }
};

// Guessers that take a new /64 of their network for every guess count as
// that network: once it failed, its fresh /64s rank behind an operator
// from elsewhere, who takes the place of one of them and gets in.
TEST_F(BrakeV6, GuessersFromFresh64sOfOneNetworkRankAsFailed)
{
    using G = ws::login_guard;
    static double fake = 1000;
    ws::login_now = [] { return fake; };
    std::vector<std::string> guessers;
    for (int i = 1; i <= G::kCardFailures + static_cast<int>(ws::kMaxLoginsWaiting); ++i)
        guessers.push_back("2001:db8:1:" + std::to_string(i) + "::1");
    for (const auto &a : guessers)
        ASSERT_TRUE(net_->add_address(a.c_str())) << a;
    for (const char *a : {"2001:db8:2::1", "2001:db8:3::1"})
        ASSERT_TRUE(net_->add_address(a)) << a;
    drive([&] {
        for (int i = 0; i < G::kCardFailures; ++i) {
            ws_client c;
            c.from(guessers[i]);
            ASSERT_TRUE(c.open(port_));
            ASSERT_TRUE(c.send_text(wrong));
            ASSERT_EQ(access_of(c), "Guest");
        }
        on_loop([] { return ws::state().logins.card_interval = 3600; });
        std::vector<std::unique_ptr<ws_client>> fresh;
        for (size_t i = 0; i < ws::kMaxLoginsWaiting; ++i) {
            auto &w = fresh.emplace_back(std::make_unique<ws_client>());
            w->from(guessers[G::kCardFailures + i]);
            ASSERT_TRUE(w->open(port_));
            ASSERT_TRUE(w->send_text("websocket/auth admin_" + std::string(128, '1')));
            ASSERT_TRUE(eventually([&] { return live_waiting() == i + 1; }));
        }
        ws_client admin;
        admin.from("2001:db8:2::1");
        ASSERT_TRUE(admin.open(port_));
        ASSERT_TRUE(admin.send_text("websocket/auth admin_" + kAdminDigest));
        EXPECT_EQ(refusal(*fresh.back(), "auth"), busy);
        ASSERT_TRUE(eventually([] { return live_waiting() == ws::kMaxLoginsWaiting; }));
        EXPECT_EQ(on_loop(waiting_peers).front(), "2001:db8:2::1");
        ws_client nudge;
        ASSERT_NO_FATAL_FAILURE(hear_logins_soon(nudge, "2001:db8:3::1"));
        EXPECT_TRUE(logged_in(admin));
    });
    ws::login_now = kd_frame_now;
}

// Beside a flood of wrong logins from 20,000 /48s of one /32, each turned
// away unheard twice so far at 1,000 a second, four of them waiting their
// turn: an operator from a /48 of another allocation takes the place of
// the last at once and goes first. One from a fresh /48 of the flood's own
// /32 ranks with the flood's first tries (the card cannot tell him from
// them) and is turned away, but his page's next try goes before them all;
// a network of the flood that comes back is refused. Both get in.
TEST_F(BrakeV6, AnOperatorGoesFirstBesideAFloodFromTwentyThousandNetworks)
{
    using G = ws::login_guard;
    constexpr int kNets = 20000;
    static double fake = 1000;
    ws::login_now = [] { return fake; };
    const auto flood = [](int n, int visit) {
        char t[48];
        std::snprintf(t, sizeof t, "2001:db8:%x:%x::1", 0x100 + n, visit);
        return std::string(t);
    };
    const std::string inside = "2001:db8:ffff:1::1", outside = "2001:db9:1::1", nudger = "2001:db9:2::1";
    std::vector<std::string> waiting_from;
    for (int n = kNets - static_cast<int>(ws::kMaxLoginsWaiting); n < kNets; ++n)
        waiting_from.push_back(flood(n, 1));
    for (const std::string &a : waiting_from)
        ASSERT_TRUE(net_->add_address(a.c_str())) << a;
    for (const std::string &a : {flood(5, 2), inside, outside, nudger})
        ASSERT_TRUE(net_->add_address(a.c_str())) << a;
    drive([&] {
        on_loop([&] {
            G &g = ws::state().logins;
            for (int i = 0; i < G::kCardFailures; ++i)
                g.failed(flood(10 + i, 0), fake);
            g.card_interval = 3600;
            ws::state().last_login_heard = kd_frame_now();
            // Every network once, all but the last few twice.
            for (int visit = 0; visit < 2; ++visit)
                for (int n = 0; n < kNets - (visit ? static_cast<int>(ws::kMaxLoginsWaiting) : 0); ++n)
                    g.turned_away(flood(n, visit), fake += 1e-3);
            return 0;
        });
        std::vector<std::unique_ptr<ws_client>> waiting;
        for (size_t i = 0; i < waiting_from.size(); ++i) {
            auto &w = waiting.emplace_back(std::make_unique<ws_client>());
            w->from(waiting_from[i]);
            on_loop([] { return fake += 1e-3; });
            ASSERT_TRUE(w->open(port_));
            ASSERT_TRUE(w->send_text(wrong));
            ASSERT_TRUE(eventually([&] { return live_waiting() == i + 1; }));
        }
        ws_client back, in, out;
        back.from(flood(5, 2));
        ASSERT_TRUE(back.open(port_));
        ASSERT_TRUE(back.send_text(wrong));
        EXPECT_TRUE(told_busy(back));
        in.from(inside);
        ASSERT_TRUE(in.open(port_));
        ASSERT_TRUE(in.send_text(right));
        EXPECT_TRUE(told_busy(in));
        out.from(outside);
        ASSERT_TRUE(out.open(port_));
        ASSERT_TRUE(out.send_text(right));
        EXPECT_TRUE(told_busy(*waiting.back()));
        EXPECT_EQ(on_loop(waiting_peers),
                  (std::vector<std::string>{outside, waiting_from[0], waiting_from[1], waiting_from[2]}));
        on_loop([] { return fake += 3; });
        ASSERT_TRUE(in.send_text(right));
        EXPECT_TRUE(told_busy(*waiting[2]));
        EXPECT_EQ(on_loop(waiting_peers),
                  (std::vector<std::string>{outside, inside, waiting_from[0], waiting_from[1]}));

        ws_client nudge;
        ASSERT_NO_FATAL_FAILURE(hear_logins_soon(nudge, nudger));
        EXPECT_TRUE(logged_in(out));
        EXPECT_TRUE(logged_in(in));
    });
    ws::login_now = kd_frame_now;
}

} // namespace
