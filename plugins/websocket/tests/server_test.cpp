// The server over loopback: websocket clients read, search and set, see
// pushed changes, send bad input and leave in the middle of a reply; HTTP
// serves the mounts; the port follows its parameter.
#include "door_checks.h"
#include "ws_fixture.h"

#include <kerrow/alarm.h>
#include <kerrow/cuvent.h>
#include <kerrow/param.h>
#include <kerrow/ref.h>
#include <kerrow/store.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

using namespace wstest;
namespace fs = std::filesystem;

using Server = WsFixture;

int int_at(const std::string &reply, std::initializer_list<const char *> path)
{
    json_ptr j = parse(reply);
    json_t *v = at(j.get(), path);
    return json_is_integer(v) ? static_cast<int>(json_integer_value(v)) : -1;
}

std::string text_at(const std::string &reply, std::initializer_list<const char *> path)
{
    json_ptr j = parse(reply);
    json_t *v = at(j.get(), path);
    return json_is_string(v) ? std::string(json_string_value(v), json_string_length(v)) : "<none>";
}

// Waits for a pushed "Client Count" of n.
bool wait_count(ws_client &c, int n)
{
    while (auto reply = c.reply_with("client_count"))
        if (int_at(*reply, {"client_count", "value"}) == n)
            return true;
    return false;
}

// How often a change of the parameter at `route` was announced (loop
// thread). Static: the framework calls it until the test's end.
struct update_count {
    const char *route;
    int n = 0;
};

void count_updates(update_count &count)
{
    count.n = 0;
    kd_cuvent_register_cb(
        nullptr, "on_param_update",
        [](cuvent_wrapper *w) {
            auto *c = static_cast<update_count *>(w->cb_ctx);
            c->n += kd_param_get_by_route(c->route) == w->emit_ctx;
        },
        &count, CUVFLT_NONE);
}

TEST_F(Server, ReadSetAndPushToEveryClient)
{
    static update_count level{"probe/level"};
    count_updates(level);
    static int &updates = level.n;
    drive([&] {
        ws_client a, b;
        ASSERT_TRUE(a.open(port_));
        EXPECT_EQ(a.next_frame(), "!@#"); // the first frame is the delimiter alone
        ASSERT_TRUE(a.send_text("probe/level"));
        auto r = a.reply_with("\"level\"");
        ASSERT_TRUE(r);
        EXPECT_EQ(int_at(*r, {"level", "value"}), 0);

        ASSERT_TRUE(b.open(port_));
        EXPECT_TRUE(wait_count(a, 2));

        // A read and a set in one frame: read, then set.
        ASSERT_TRUE(login(a));
        ASSERT_TRUE(a.send_text("probe/level!@#probe/level 42"));
        r = a.reply_with("\"level\"");
        ASSERT_TRUE(r);
        auto pushed = b.reply_with("\"level\"");
        ASSERT_TRUE(pushed);
        EXPECT_EQ(int_at(*pushed, {"level", "value"}), 42);
        EXPECT_EQ(on_loop([] { return probe::current().level; }), 42);
        EXPECT_GE(on_loop([] { return updates; }), 1);

        b.close_now();
        EXPECT_TRUE(wait_count(a, 1));
    });
}

TEST_F(Server, SearchDepthsAndPlainReadsAfterThem)
{
    drive([&] {
        ws_client a;
        ASSERT_TRUE(a.open(port_));
        const struct {
            const char *request;
            std::initializer_list<const char *> path; // into the reply
            const char *want;
        } cases[] = {
            {"probe/rows", {"rows", "params"}, "hidden"},                   // depth NONE
            {"probe/ro*", {"rows", "params", "row_0", "params"}, "hidden"}, // search, ONE
            {"probe/rows**", {"rows", "params", "row_0", "params", "value", "ref"}, "probe/rows/row_0/value"},
            {"probe/rows", {"rows", "params", "row_2", "params", "value", "ref"}, "probe/rows/row_2/value"},
            {"probe/le", {"level", "type"}, "Number"}, // search, NONE
            {"probe/rows", {"rows", "params"}, "hidden"},
        };
        for (const auto &c : cases) {
            ASSERT_TRUE(a.send_text(c.request));
            auto r = a.reply_with("\"" + std::string(*c.path.begin()) + "\":");
            ASSERT_TRUE(r) << c.request;
            EXPECT_EQ(text_at(*r, c.path), c.want) << c.request << ": " << *r;
        }
        // An unknown route is an empty search result.
        ASSERT_TRUE(a.send_text("nothing/here"));
        bool empty = false;
        for (auto r = a.next_reply(); r && !empty; r = empty ? r : a.next_reply())
            empty = *r == "{}";
        EXPECT_TRUE(empty);
    });
}
TEST_F(Server, TextsReadBackAsTheyWereSet)
{
    const std::string big(5000, 'x');
    const std::string huge(1200 * 1024, 'y'); // more than the receive buffer
    const struct {
        std::string sent, want;
        size_t fragment; // frame size, 0 for one frame
    } cases[] = {
        {"say \"hi\"", "say \"hi\"", 0},
        {"back\\slash\\", "back\\slash\\", 0},
        {std::string("ctl\x01\x1f\x7f"
                     "end"),
         std::string("ctl\x01\x1f\x7f"
                     "end"),
         0},
        {"tab\tinside", "tab\tinside", 0},
        {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", 0},
        {big + "\"", big + "\"", 1000},
        {huge, huge, 0},
        {"\"\"", "", 0}, // the empty text
    };
    drive([&] {
        ws_client a;
        ASSERT_TRUE(a.open(port_));
        ASSERT_TRUE(login(a));
        for (const auto &c : cases) {
            ASSERT_TRUE(a.send_text("probe/text " + c.sent, c.fragment));
            auto r = a.reply_with("\"ref\":\"probe/text\"", 30);
            ASSERT_TRUE(r) << c.sent.substr(0, 40);
            EXPECT_EQ(text_at(*r, {"text", "value"}), c.want) << c.sent.substr(0, 40);
            EXPECT_EQ(on_loop([] { return probe::current().text; }), c.want);
        }
    });
}

TEST_F(Server, InvalidUtf8ReadsBackWithReplacementCharacters)
{
    // Browsers refuse invalid UTF-8 in text frames, and no set takes it:
    // the bytes are the owner's own (a peer's text) and come out replaced.
    drive([&] {
        ws_client a;
        ASSERT_TRUE(a.open(port_));
        on_loop([] {
            probe::current().text = "a\xFF"
                                    "b\xE2\x82"
                                    "c\xC0\xAF";
            return 0;
        });
        ASSERT_TRUE(a.send_text("probe/text"));
        auto r = a.reply_with("\"ref\":\"probe/text\"");
        ASSERT_TRUE(r);
        EXPECT_EQ(text_at(*r, {"text", "value"}), "a\xEF\xBF\xBD"
                                                  "b\xEF\xBF\xBD"
                                                  "c\xEF\xBF\xBD\xEF\xBF\xBD");
    });
}

// A set whose text is not UTF-8 (raw bytes, in a binary frame) is refused
// as other bad values are: the unchanged value comes back, and the store
// holds what was acknowledged.
TEST_F(Server, ASetThatIsNotUtf8IsRefusedAndTheStoreKeepsTheAcknowledgedText)
{
    const std::string kept = "caf\xC3\xA9";
    drive([&] {
        ws_client a;
        ASSERT_TRUE(a.open(port_));
        ASSERT_TRUE(login(a));
        for (const std::string &sent : {kept, std::string("caf\xE9"), std::string("\xC0\xAF")}) {
            ASSERT_TRUE(a.send_binary("probe/text " + sent));
            auto r = a.reply_with("\"ref\":\"probe/text\"");
            ASSERT_TRUE(r);
            EXPECT_EQ(text_at(*r, {"text", "value"}), kept);
        }
        EXPECT_EQ(on_loop([] { return probe::current().text; }), kept);
    });
    char *saved = nullptr;
    ASSERT_EQ(kd_store_load_string(probe_pli_, "probe/text", &saved), 0);
    EXPECT_EQ(std::string(saved), kept);
    std::free(saved);
}

TEST_F(Server, BadRoutesAndValuesChangeNothingAndKeepTheConnection)
{
    drive([&] {
        ws_client a;
        ASSERT_TRUE(a.open(port_));
        ASSERT_TRUE(login(a));
        ASSERT_TRUE(a.send_text("probe/level 55"));
        ASSERT_TRUE(a.reply_with("\"value\":55"));
        ws_client watcher;
        ASSERT_TRUE(watcher.open(port_));
        const struct {
            std::string request, member, reason;
        } bad[] = {
            {"probe/level abc", "level", "not a number"},
            {"probe/level 101", "level", "outside 0..100"},
            {"probe/level -1", "level", "outside 0..100"},
            {"probe/mode Sideways", "mode", "not one of the choices"},
            {"probe/flags red,purple", "flags", "not accepted (the card's log tells why)"},
            {"probe/level \"\"", "level", "not a number"},
            // Refused whole, never taken for what comes before the NUL.
            {std::string("probe/level 42\0", 15) + "7", "level", "the text holds a NUL byte"},
            {std::string("probe/mode On\0", 14), "mode", "the text holds a NUL byte"},
            {std::string("probe/text nul\0", 15) + "tail", "text", "the text holds a NUL byte"},
            // A route is never taken for what comes before a NUL either.
            {std::string("probe/text\0junk hello", 21), "text", "the route holds a NUL byte"},
            {std::string("probe/level\0x", 13), "level", "the route holds a NUL byte"},
        };
        for (const auto &c : bad) {
            ASSERT_TRUE(a.send_text(c.request));
            // The refused set pushes the unchanged value back, and the
            // client that sent it is answered with the reason.
            const std::string route = "probe/" + c.member;
            auto r = a.reply_with("\"ref\":\"" + route + "\"");
            ASSERT_TRUE(r) << c.request;
            if (r->find("\"refused\"") == std::string::npos)
                r = a.reply_with("\"refused\"");
            ASSERT_TRUE(r) << c.request;
            EXPECT_EQ(text_at(*r, {c.member.c_str(), "refused"}), c.reason) << c.request;
            EXPECT_EQ(text_at(*r, {c.member.c_str(), "ref"}), route);
        }
        // The others see the unchanged values pushed, never a refusal.
        ASSERT_TRUE(watcher.send_text("probe/text"));
        for (auto r = watcher.next_reply(); r && r->find("\"ref\":\"probe/text\"") == std::string::npos;
             r = watcher.next_reply())
            EXPECT_EQ(r->find("refused"), std::string::npos) << *r;
        // Nor is a login.
        ws_client anonymous;
        ASSERT_TRUE(anonymous.open(port_));
        ASSERT_TRUE(
            anonymous.send_text(std::string("websocket/auth\0x admin_", 23) + kAdminDigest + "!@#websocket/access"));
        auto r = anonymous.reply_with("\"refused\"");
        ASSERT_TRUE(r);
        EXPECT_EQ(text_at(*r, {"auth", "refused"}), "the route holds a NUL byte");
        r = anonymous.reply_with("\"ref\":\"websocket/access\"");
        ASSERT_TRUE(r);
        EXPECT_EQ(text_at(*r, {"access", "value"}), "Guest");

        ASSERT_TRUE(a.send_text("no/such/route 5!@#probe/rows 3"));
        ASSERT_TRUE(a.send_text("probe/level"));
        r = a.reply_with("\"ref\":\"probe/level\"");
        ASSERT_TRUE(r);
        EXPECT_EQ(int_at(*r, {"level", "value"}), 55);
        EXPECT_EQ(on_loop([] { return probe::current().mode; }), "Off");
        EXPECT_EQ(on_loop([] { return probe::current().flags; }), "");
        EXPECT_EQ(on_loop([] { return probe::current().text; }), "");
    });
    EXPECT_EQ(log_.count("Set of unknown route 'no/such/route' ignored."), 1);
    EXPECT_EQ(log_.count("Set of 'probe/level' refused: the text holds a NUL byte."), 1);
    EXPECT_EQ(log_.count("Request for 'probe/text' refused: the route holds a NUL byte."), 1);
    char *saved = nullptr;
    if (kd_store_load_string(probe_pli_, "probe/text", &saved) == 0) {
        EXPECT_STREQ(saved, "");
    }
    std::free(saved);
}

TEST_F(Server, ManyClientsAllSeeEveryChange)
{
    static constexpr int kClients = 24;
    drive([&] {
        std::vector<std::unique_ptr<ws_client>> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<ws_client>());
            ASSERT_TRUE(clients.back()->open(port_));
        }
        EXPECT_TRUE(wait_count(*clients.front(), kClients));
        EXPECT_TRUE(eventually([] { return ws::ws_get_client_count() == kClients; }));
        ASSERT_TRUE(login(*clients[5]));
        ASSERT_TRUE(clients[5]->send_text("probe/mode Auto"));
        for (auto &c : clients) {
            auto r = c->reply_with("\"ref\":\"probe/mode\"");
            ASSERT_TRUE(r);
            EXPECT_EQ(text_at(*r, {"mode", "value"}), "Auto");
        }
        for (int i = 0; i < kClients / 2; ++i)
            clients[static_cast<size_t>(i)]->close_now();
        EXPECT_TRUE(wait_count(*clients.back(), kClients - kClients / 2));
    });
}

// Every client hears the client count: a burst of connects and closes
// tells it once, not once per connection, and its last value always comes.
TEST_F(Server, TheClientCountIsToldAtMostOncePerInterval)
{
    static update_count count{"websocket/client_count"};
    count_updates(count);
    static int &told = count.n;
    static constexpr int kBurst = 40;
    drive([&] {
        ws_client first;
        ASSERT_TRUE(first.open(port_));
        ASSERT_TRUE(wait_count(first, 1));
        // The next interval ends in an hour: the burst is told by then.
        on_loop([] { return ws::state().count_interval = 3600; });
        const int before = on_loop([] { return told; });
        std::vector<std::unique_ptr<ws_client>> clients;
        for (int i = 0; i < kBurst; ++i) {
            clients.push_back(std::make_unique<ws_client>());
            clients.back()->from("127.0.3." + std::to_string(i + 1)); // an address holds 32 at most
            ASSERT_TRUE(clients.back()->open(port_));
        }
        for (int i = 0; i < kBurst / 2; ++i)
            clients[static_cast<size_t>(i)]->close_now();
        ASSERT_TRUE(eventually([] { return ws::ws_get_client_count() == 1 + kBurst / 2; }));
        EXPECT_EQ(on_loop([] { return told; }), before);

        // The interval over: the next change tells the count as it stands.
        on_loop([] { return ws::state().count_interval = 0; });
        ws_client last;
        ASSERT_TRUE(last.open(port_));
        EXPECT_TRUE(wait_count(last, 2 + kBurst / 2));
        EXPECT_EQ(on_loop([] { return told; }), before + 1);

        // Many clients make it longer: telling them costs count_replies
        // replies a second at the most (here far fewer than they are).
        on_loop([] { return ws::state().count_replies = 1e-3; });
        ws_client more;
        ASSERT_TRUE(more.open(port_));
        ASSERT_TRUE(eventually([] { return ws::ws_get_client_count() == 3 + kBurst / 2; }));
        EXPECT_EQ(on_loop([] { return told; }), before + 1);
        on_loop([] { return ws::state().count_replies = 1000; });
        more.close_now();
        EXPECT_TRUE(wait_count(last, 2 + kBurst / 2));

        // Changes within an interval are told at its end, the last one too.
        on_loop([] { return ws::state().count_interval = 0.2; });
        for (int i = kBurst / 2; i < kBurst; ++i)
            clients[static_cast<size_t>(i)]->close_now();
        EXPECT_TRUE(wait_count(last, 2));
    });
}

TEST_F(Server, LongRepliesArriveWholeAndSurviveClientsLeavingMidway)
{
    constexpr int kRows = 1500;
    drive([&] {
        on_loop([] {
            param_context *rows = kd_param_get_by_route("probe/rows");
            for (int i = 3; i < kRows; ++i)
                kd_param_alloc_number(kd_param_alloc_row(rows, nullptr, nullptr), nullptr, "Value", PARAMCTRL_RDONLY,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            max_param_prints = 50; // the walk spreads over many passes
            return 0;
        });
        ws_client quitter, stayer;
        ASSERT_TRUE(quitter.open(port_));
        ASSERT_TRUE(stayer.open(port_));
        ASSERT_TRUE(quitter.send_text("probe/rows**"));
        ASSERT_EQ(quitter.next_frame(), "!@#");
        ASSERT_TRUE(quitter.next_frame()); // the reply has begun
        quitter.close_now();
        ASSERT_TRUE(stayer.send_text("probe/rows**"));
        auto r = stayer.reply_with("\"rows\":", 30);
        ASSERT_TRUE(r);
        json_ptr j = parse(*r);
        ASSERT_TRUE(j) << r->substr(0, 200);
        EXPECT_EQ(json_object_size(at(j.get(), {"rows", "params"})), static_cast<size_t>(kRows));
        EXPECT_TRUE(at(j.get(), {"rows", "params", "row_1499", "params", "value"}));
        EXPECT_TRUE(eventually([] { return ws::ws_get_client_count() == 1; }));
        ASSERT_TRUE(stayer.send_text("probe/level"));
        EXPECT_TRUE(stayer.reply_with("\"ref\":\"probe/level\""));
    });
}
// Sets the number at route (also run on the loop: a missing number fails
// the case, not the program).
param_set_result set_number(const char *route, const char *text)
{
    param_context *p = kd_param_get_by_route(route);
    param_number_ops *ops = kd_param_get_number_ops(p);
    if (!ops) {
        ADD_FAILURE() << "no number at " << route;
        return PARAM_SET_FAILURE;
    }
    return ops->set(p, text);
}
param_set_result set_port(const char *text) { return set_number("websocket/port", text); }

TEST_F(Server, PortFollowsItsParameter)
{
    const int next = free_port();
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", next);
    drive([&] {
        EXPECT_EQ(on_loop([] { return set_port("79"); }), PARAM_SET_FAILURE);
        EXPECT_EQ(on_loop([] { return set_port("65536"); }), PARAM_SET_FAILURE);
        EXPECT_EQ(on_loop([] { return set_port("80x"); }), PARAM_SET_FAILURE);
        EXPECT_EQ(on_loop([] { return ws::state().cfg.port; }), port_);

        ws_client a;
        ASSERT_TRUE(a.open(port_));
        ASSERT_TRUE(login(a));
        ASSERT_TRUE(a.send_text(std::string("websocket/port ") + hex));
        auto r = a.reply_with("\"ref\":\"websocket/port\"");
        ASSERT_TRUE(r);
        EXPECT_EQ(int_at(*r, {"port", "value"}), next);
        // With a client connected the server moves after the next search reply.
        ws_client b;
        EXPECT_TRUE(b.open(port_));
        ASSERT_TRUE(a.send_text("probe/lev*"));
        EXPECT_TRUE(a.reply_with("\"level\":"));
        EXPECT_TRUE(a.wait_closed());
        on_loop([] { return 0; }); // the restart that closed it has finished
        ws_client c;
        EXPECT_TRUE(c.open(next));
        ws_client old;
        EXPECT_FALSE(old.open(port_, "sv-ws", 2));
    });
    EXPECT_EQ(log_.count("Server running on port " + std::to_string(next) + "."), 1);
}

// A loopback port someone else listens on, until let go (0: none could be
// had). One that no connecting client is handed once it is let go.
class port_holder {
public:
    port_holder()
    {
        for (int attempt = 0; attempt < 100 && !port_; ++attempt) {
            const int port = free_port();
            fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            if (port > 0 && fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                listen(fd_, 1) == 0)
                port_ = port;
            else
                let_go();
        }
    }
    ~port_holder() { let_go(); }
    port_holder(const port_holder &) = delete;
    port_holder &operator=(const port_holder &) = delete;
    int port() const { return port_; }
    void let_go()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The states the start failure alarm went through (from now on).
std::vector<int> &start_failure_states()
{
    static std::vector<int> states;
    states.clear();
    kd_alarm_listener(
        "Websocket Start Failure", nullptr,
        [](cuvent_wrapper *w) { states.push_back(static_cast<kd_alarm *>(w->emit_ctx)->state); }, nullptr);
    return states;
}

// A port someone else holds: the alarm is raised and a line says which and
// why; the server goes on serving on the port it had, and tries the new one
// again every few seconds, closing nobody until it can take it; then it
// moves there, and the alarm clears.
TEST_F(Server, ATakenPortIsSaidAndTriedAgainWhileTheLastPortThatWorkedServes)
{
    const std::vector<int> &states = start_failure_states();
    port_holder taken, other;
    ASSERT_NE(taken.port(), 0);
    ASSERT_NE(other.port(), 0);
    const int next = taken.port();
    ws::state().port_retry_interval = 0.05;
    const auto said_of = [&](int port) {
        return "[websocket] Port " + std::to_string(port) +
               " cannot be taken (Address already in use): serving on port " + std::to_string(port_) +
               " meanwhile, trying port " + std::to_string(port) + " again every 0.05 s.";
    };
    drive([&] {
        // Each port said, though the reason is the same.
        for (const int port : {other.port(), next})
            EXPECT_EQ(on_loop([port] { return set_port(std::to_string(port).c_str()); }), PARAM_SET_SUCCESS);
        EXPECT_EQ(log_.count(said_of(other.port())), 1);
        const std::string said = said_of(next);
        EXPECT_EQ(log_.count(said), 1);
        EXPECT_EQ(on_loop([] { return ws::state().cfg.port; }), next);
        ws_client c;
        ASSERT_TRUE(c.open(port_));
        ASSERT_TRUE(c.send_text("probe/level"));
        EXPECT_TRUE(c.reply_with("\"ref\":\"probe/level\""));
        const unsigned tries = on_loop([] { return ws::state().port_tries; });
        ASSERT_TRUE(eventually([tries] { return ws::state().port_tries >= tries + 3; }));
        ASSERT_TRUE(c.send_text("probe/level"));
        EXPECT_TRUE(c.reply_with("\"ref\":\"probe/level\""));
        EXPECT_EQ(log_.count(said), 1); // once, however often it tried

        taken.let_go();
        EXPECT_TRUE(c.wait_closed()); // a change of port closes every client
        ASSERT_TRUE(eventually([next] { return ws::state().port_serving == next; }));
        ws_client d;
        EXPECT_TRUE(d.open(next));
    });
    EXPECT_EQ(states, (std::vector<int>{ALARM_ACTIVE, ALARM_INACTIVE}));
    EXPECT_EQ(log_.count("Server running on port " + std::to_string(next) + "."), 1);
}

// A start on a port someone else holds, with no port that worked before:
// nothing is served, the alarm and a line say so, and the server comes up
// once the port is free.
TEST_F(Server, AStartOnATakenPortServesOnceThePortIsFree)
{
    port_holder taken;
    ASSERT_NE(taken.port(), 0);
    ws::ws_fini();
    kd_param_remove_cfg(pli_);
    kd_cuvent_unregister_cb_owner(pli_);
    const std::vector<int> &states = start_failure_states();
    ws::state().cfg.port = taken.port();
    ws::ws_init(pli_);
    EXPECT_EQ(ws::state().context, nullptr);
    EXPECT_EQ(log_.count("[websocket] Port " + std::to_string(taken.port()) +
                         " cannot be taken (Address already in use): serving nothing, trying again every 5 s."),
              1);
    // Tried again at once, then every moment.
    ws::state().port_retry_interval = 0.05;
    if (kd_frame_stop_watcher("ws_port_retry", pli_) == 0)
        ws::state().port_retry_armed = false;
    ws::ws_restart();
    drive([&] {
        ASSERT_TRUE(eventually([] { return ws::state().port_tries >= 2; }));
        EXPECT_EQ(on_loop([] { return ws::state().context; }), nullptr);
        taken.let_go();
        ASSERT_TRUE(eventually([] { return ws::state().context != nullptr; }));
        ws_client c;
        EXPECT_TRUE(c.open(taken.port()));
    });
    EXPECT_EQ(states, (std::vector<int>{ALARM_ACTIVE, ALARM_INACTIVE}));
}

TEST_F(Server, HttpServesTheApplicationAndTheLinkDirectory)
{
    const fs::path web = root_ / "usr/local/share/zwsui";
    fs::create_directories(web / "js/dynamic");
    std::ofstream(web / "index.html") << "<html>stand-in</html>";
    std::ofstream(web / "manual.pdf") << "%PDF-1.4";
    std::ofstream(web / "js/dynamic/b.js") << "";
    std::ofstream(web / "js/dynamic/a.js") << "";
    std::ofstream(root_ / "report.txt") << "the report";
    fs::create_symlink(root_ / "report.txt", root_ / "var/run/zwsui/report.txt");
    drive([&] {
        http_reply r = http_get(port_, "/");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "<html>stand-in</html>");
        r = http_get(port_, "/manual.pdf");
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.headers.find("application/pdf"), std::string::npos) << r.headers;
        r = http_get(port_, "/pub/report.txt");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "the report");
        EXPECT_EQ(http_get(port_, "/missing.html").status, 404);
        EXPECT_EQ(http_get(port_, "/pub/missing").status, 404);

        ws_client c;
        ASSERT_TRUE(c.open(port_));
        ASSERT_TRUE(c.send_text("websocket/js_files!@#websocket/link_directory"));
        auto js = c.reply_with("\"ref\":\"websocket/js_files\"");
        ASSERT_TRUE(js);
        EXPECT_EQ(text_at(*js, {"js_files", "value"}), "js/dynamic/a.js, js/dynamic/b.js");
        auto link = c.reply_with("\"ref\":\"websocket/link_directory\"");
        ASSERT_TRUE(link);
        EXPECT_EQ(text_at(*link, {"link_directory", "value"}), "pub");
    });
}

// The status code of one raw request (0: the connection closed first).
int raw_status(int port, const std::string &request)
{
    const int fd = connect_loopback(port);
    if (fd < 0)
        return 0;
    send_all(fd, request); // the server may answer and close before it has read all
    std::string in;
    const auto deadline = clock::now() + std::chrono::seconds(20);
    while (in.find("\r\n") == std::string::npos && read_some(fd, in, deadline)) {
    }
    close(fd);
    return in.rfind("HTTP/1.", 0) == 0 && in.size() > 12 ? std::atoi(in.c_str() + 9) : 0;
}

// A request two readers could read two ways (where its body ends), or one
// larger than the card takes, is answered with its status, a websocket
// handshake too; a request just inside the limits is served.
TEST_F(Server, RequestsFramedTwoWaysOrTooLargeAreAnsweredWithTheirStatus)
{
    fs::create_directories(root_ / "usr/local/share/zwsui");
    std::ofstream(root_ / "usr/local/share/zwsui/index.html") << "<html>stand-in</html>";
    const auto get = [](const std::string &target, const std::string &fields) {
        return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "Connection: close\r\n\r\n";
    };
    const auto post = [](const std::string &fields, const std::string &body) {
        return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "Connection: close\r\n\r\n" + body;
    };
    const std::string upgrade =
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
        "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: sv-ws\r\n";
    const auto handshake = [&](const std::string &target, const std::string &fields) {
        return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgrade + fields + "\r\n";
    };
    const std::string field = std::string(9000, 'c');
    // Lines and URL arguments past the library's table of a request's
    // pieces (93: with Host and Connection, 90 Cookie lines pass).
    const auto lines = [](const std::string &name, int n, size_t size = 0) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            const std::string value = "c" + std::to_string(i) + "=";
            out += name + ": " + value + std::string(std::max(size, value.size()) - value.size(), 'v') + "\r\n";
        }
        return out;
    };
    const auto args = [](int n, const char *split = "&") {
        std::string out = "/?";
        for (int i = 0; i < n; ++i)
            out += (i ? split + std::string("a") : "a") + std::to_string(i) + "=1";
        return out;
    };
    // Short fields of as many names the library does not know ("U00012: 1").
    const auto unknown = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            char line[32];
            std::snprintf(line, sizeof line, "U%05d: 1\r\n", i);
            out += line;
        }
        return out;
    };
    const auto bare_lf = [](std::string head) {
        for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at))
            head.erase(at, 1);
        return head;
    };
    const struct {
        const char *what;
        std::string request;
        int status;
    } cases[] = {
        {"a plain request", get("/", ""), 200},
        {"two lengths", post("Content-Length: 5\r\nContent-Length: 7\r\n", "hello"), 400},
        {"the same length twice", post("Content-Length: 5\r\nContent-Length: 5\r\n", "hello"), 400},
        {"a list of lengths", post("Content-Length: 5, 7\r\n", "hello"), 400},
        {"a length and chunks", post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400},
        {"a length and chunks for a file", get("/", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), 400},
        {"a URL at the limit", get("/" + std::string(8191, 'a'), ""), 404},
        {"a URL past it", get("/" + std::string(8192, 'a'), ""), 414},
        {"arguments past it", get("/?a=" + std::string(9000, 'a'), ""), 414},
        {"a URL far past it", get("/" + std::string(100000, 'a'), ""), 414},
        {"header fields at the limit", get("/", "Cookie: " + std::string(16000, 'c') + "\r\n"), 200},
        {"one field past it", get("/", "Cookie: " + std::string(16400, 'c') + "\r\n"), 431},
        {"fields past it together", get("/", "Cookie: " + field + "\r\nUser-Agent: " + field + "\r\n"), 431},
        {"a field far past it", get("/", "Cookie: " + std::string(100000, 'c') + "\r\n"), 431},
        {"a handshake", handshake("/", ""), 101},
        {"a handshake with a URL past the limit", handshake("/" + std::string(9000, 'a'), ""), 414},
        {"a handshake with a field past the limit", handshake("/", "Cookie: " + std::string(20000, 'c') + "\r\n"), 431},
        {"a handshake with a body framed two ways",
         handshake("/", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), 400},
        {"as many Cookie lines as the library keeps", get("/", lines("Cookie", 90)), 200},
        {"a Cookie line more", get("/", lines("Cookie", 91)), 431},
        {"170 Cookie lines, 17 KiB", get("/", lines("Cookie", 170, 100)), 431},
        {"as many URL arguments as the library keeps", get(args(90), ""), 200},
        {"100 URL arguments", get(args(100), ""), 414},
        {"100 header lines", get("/", lines("Accept", 100)), 431},
        {"as many arguments cut at ';'", get(args(90, ";"), ""), 200},
        {"100 arguments cut at ';'", get(args(100, ";"), ""), 414},
        {"100 arguments cut at '&' and ';'", get(args(100, "&a=1;"), ""), 414},
        {"300 lines of fields the library does not keep", get("/", lines("X-Other", 300)), 200},
        {"as many short fields of other names as the library keeps", get("/", unknown(4092)), 200},
        {"one more, 46 KB", get("/", unknown(4093)), 431},
        {"a head whose lines end in a line feed alone", bare_lf(get("/", "")), 400},
        {"a handshake whose lines end in a line feed alone", bare_lf(handshake("/", "")), 400},
        {"one line of the head ending in a line feed alone", get("/", "X-Other: 1\n"), 400},
        {"a handshake with 100 Cookie lines", handshake("/", lines("Cookie", 100)), 431},
    };
    drive([&] {
        for (const auto &c : cases)
            EXPECT_EQ(raw_status(port_, c.request), c.status) << c.what;
    });
}

// Connections from one address that send half a request and wait take no
// more than the address's share: past it they are closed at once, and a
// client from elsewhere is answered while those let in still wait (not
// when the server gives up on them). With every connection of the total
// open, a client from a network that holds fewer takes a slow one's place,
// and when every network holds one, the oldest's: a newcomer always gets
// in. The door forgets every connection that went.
TEST_F(Server, SlowConnectionsFromOneAddressLeaveRoomForOthers)
{
    fs::create_directories(root_ / "usr/local/share/zwsui");
    std::ofstream(root_ / "usr/local/share/zwsui/index.html") << "<html>stand-in</html>";
    constexpr size_t kShare = 8;
    ws::state().door_limits.per_address = kShare;
    ws::state().door_limits.head_seconds = 3600; // however slow the test runs
    drive([&] {
        std::vector<int> slow;
        for (int i = 0; i < 100; ++i) {
            const int fd = connect_loopback(port_, "127.0.0.2");
            ASSERT_GE(fd, 0);
            send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
            slow.push_back(fd);
        }
        ASSERT_TRUE(eventually([&] {
            return std::count_if(slow.begin(), slow.end(), closed_by_server) == static_cast<long>(slow.size() - kShare);
        }));
        EXPECT_EQ(on_loop([] { return ws::door_connections("127.0.0.2"); }), kShare);

        const http_reply r = http_get(port_, "/");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(std::count_if(slow.begin(), slow.end(), closed_by_server), static_cast<long>(slow.size() - kShare));

        // The total reached, connections from networks that hold fewer
        // take the places of the slow ones; the last slow one goes as the
        // oldest, when every network holds one.
        on_loop([] { return ws::state().door_limits.total = 20; });
        std::vector<int> many;
        for (int i = 0; i < 20; ++i)
            many.push_back(connect_loopback(port_, ("127.0." + std::to_string(i + 10) + ".1").c_str()));
        ASSERT_TRUE(eventually([&] { return ws::door_connections("127.0.0.2") == 0; }));
        ASSERT_TRUE(eventually([&] { return ws::door_connections("") == 20; }));
        EXPECT_EQ(std::count_if(many.begin(), many.end(), closed_by_server), 0);
        EXPECT_EQ(std::count_if(slow.begin(), slow.end(), closed_by_server), static_cast<long>(slow.size()));
        // Then the oldest of them, never the newcomer.
        const int late = connect_loopback(port_, "127.0.99.1");
        ASSERT_TRUE(eventually([&] { return closed_by_server(many.front()); }));
        EXPECT_EQ(std::count_if(many.begin(), many.end(), closed_by_server), 1);
        EXPECT_FALSE(closed_by_server(late));
        EXPECT_EQ(on_loop([] { return ws::door_connections("127.0.99.1"); }), 1u);
        close(late);

        for (const int fd : slow)
            close(fd);
        for (const int fd : many)
            close(fd);
        // The door is full until the loop has seen those closes.
        ASSERT_TRUE(eventually([] { return ws::door_connections("") == 0; }));
        {
            ws_client c;
            c.from("127.0.0.4");
            ASSERT_TRUE(c.open(port_));
            ASSERT_TRUE(c.send_text("probe/level"));
            ASSERT_TRUE(c.reply_with("\"ref\":\"probe/level\""));
        }
        EXPECT_TRUE(eventually([] { return ws::door_connections("") == 0; }));
        EXPECT_EQ(http_get(port_, "/").status, 200);
    });
}

// A head not whole within its time is closed, its descriptor too (the
// client sees the close), and the door forgets it.
TEST_F(Server, AHeadNotWholeInTimeIsClosed)
{
    ws::state().door_limits.head_seconds = 0.3;
    drive([&] {
        const int fd = connect_loopback(port_);
        ASSERT_GE(fd, 0);
        send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        EXPECT_TRUE(server_closes(fd));
        close(fd);
        EXPECT_TRUE(eventually([] { return ws::door_connections("") == 0; }));
    });
}

// The card full of websockets of clients not logged in that send nothing:
// a newcomer takes the place of one of the address that holds the most,
// and the operator logs in; when every address holds one, of the oldest.
// A logged-in user's connection never gives way.
TEST_F(Server, SilentWebsocketsOfClientsNotLoggedInGiveWayAtTheDoor)
{
    constexpr size_t kTotal = 48;
    ws::state().door_limits.total = kTotal;
    drive([&] {
        ws_client op;
        op.from("127.0.2.1");
        ASSERT_TRUE(op.open(port_));
        ASSERT_TRUE(login(op));
        std::vector<std::unique_ptr<ws_client>> idle;
        for (size_t i = 1; i < kTotal; ++i) {
            auto &c = idle.emplace_back(std::make_unique<ws_client>());
            // 127.0.2.1 holds 20 with the operator's, the two others 14 each.
            c->from("127.0.2." + std::to_string(i < 20 ? 1 : i % 2 + 2));
            ASSERT_TRUE(c->open(port_)) << i;
        }
        ASSERT_TRUE(eventually([&] { return ws::ws_get_client_count() == static_cast<int>(kTotal); }));

        ws_client admin;
        ASSERT_TRUE(admin_logs_in(admin, port_, "127.0.2.9", "a full door"));
        // One of the others of 127.0.2.1 went.
        EXPECT_EQ(on_loop([] { return ws::door_connections("127.0.2.1"); }), 19u);
        EXPECT_EQ(on_loop([] { return ws::door_connections(""); }), kTotal);
        for (int i = 0; i < 4; ++i) {
            ws_client guest;
            guest.from("127.0.2.10");
            ASSERT_TRUE(guest.open(port_)) << i;
            ASSERT_TRUE(guest.send_text("probe/level"));
            EXPECT_TRUE(guest.reply_with("\"ref\":\"probe/level\""));
        }
        EXPECT_LE(on_loop([] { return ws::door_connections(""); }), kTotal);

        // Every address holds one: the oldest websocket makes room, at
        // once, never a newcomer's.
        idle.clear();
        ASSERT_TRUE(eventually([] { return ws::door_connections("") == 2; }));
        on_loop([] { return ws::state().door_limits.total = 10; });
        for (int i = 0; i < 8; ++i) {
            auto &c = idle.emplace_back(std::make_unique<ws_client>());
            c->from("127.0.5." + std::to_string(i + 1));
            ASSERT_TRUE(c->open(port_)) << i;
        }
        ASSERT_TRUE(eventually([] { return ws::ws_get_client_count() == 10; }));
        ws_client late;
        ASSERT_TRUE(admin_logs_in(late, port_, "127.0.5.99", "a full door of one connection per address"));
        EXPECT_TRUE(idle.front()->wait_closed());

        for (ws_client *c : {&op, &admin, &late}) {
            ASSERT_TRUE(c->send_text("probe/level"));
            EXPECT_TRUE(c->reply_with("\"ref\":\"probe/level\""));
        }
    });
}

// A websocket of a client not logged in that stays silent is pinged, and
// closed when it does not answer; one that answers (as a browser does)
// stays, and so does a logged-in user's, which is pinged only after a much
// longer silence (here shortened) and closed only when that goes unanswered.
TEST_F(Server, SilentWebsocketsArePingedAndClosedWhenTheyDoNotAnswer)
{
    ws::state().door_limits.idle_seconds = 1.6;
    drive([&] {
        ws_client silent, page, user;
        ASSERT_TRUE(silent.open(port_));
        ASSERT_TRUE(page.open(port_));
        ASSERT_TRUE(user.open(port_));
        ASSERT_TRUE(login(user));
        const auto deadline = clock::now() + std::chrono::seconds(30);
        // Unanswered, the first ping would have been the last.
        while (page.pings() < 3 && clock::now() < deadline)
            page.next_frame(0.05);
        EXPECT_GE(page.pings(), 3);
        EXPECT_TRUE(silent.wait_closed(30));
        for (ws_client *c : {&page, &user}) {
            ASSERT_TRUE(c->send_text("probe/level"));
            EXPECT_TRUE(c->reply_with("\"ref\":\"probe/level\""));
        }
        EXPECT_EQ(user.pings(), 0);
        EXPECT_TRUE(eventually([] { return ws::ws_get_client_count() == 2; }));

        page.close_now();
        ASSERT_TRUE(eventually([] { return ws::ws_get_client_count() == 1; }));
        on_loop([] {
            ws::state().door_limits.user_ping_seconds = 0.8;
            return ws::state().door_limits.user_idle_seconds = 1.6;
        });
        ws_client gone; // logged in, and reads nothing: its peer is gone
        ASSERT_TRUE(gone.open(port_));
        ASSERT_TRUE(login(gone));
        const auto until = clock::now() + std::chrono::seconds(30);
        while (user.pings() < 2 && clock::now() < until)
            user.next_frame(0.05);
        EXPECT_GE(user.pings(), 2);
        EXPECT_TRUE(eventually([] { return ws::ws_get_client_count() == 1; }));
        EXPECT_TRUE(gone.wait_closed(30));
        ASSERT_TRUE(user.send_text("probe/level"));
        EXPECT_TRUE(user.reply_with("\"ref\":\"probe/level\""));
    });
}

// The door in a network namespace of its own (root only), listening on
// every address, with a few IPv6 addresses on its loopback to come from.
class DoorV6 : public WsNetFixture {
protected:
    void SetUp() override
    {
        WsNetFixture::SetUp();
        if (IsSkipped())
            return;
        for (const char *a : {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:3::1", "fe80::1", "fe80::2"})
            ASSERT_TRUE(net_->add_address(a)) << a;
        ws::set_listen_interface(nullptr);
        ws::ws_restart();
    }
};

// Connections are counted per address: an IPv6 client for its /64 (one
// host holds that many addresses), a link-local one for its whole address
// (every host of a link shares fe80::/64).
TEST_F(DoorV6, AnIpv6ClientCountsForItsWhole64ALinkLocalOneForItsAddress)
{
    constexpr size_t kShare = 4;
    ws::state().door_limits.per_address = kShare;
    ws::state().door_limits.head_seconds = 3600; // however slow the test runs
    drive([&] {
        std::vector<int> fds;
        const auto slow = [&](const char *from) {
            const int fd = connect_loopback(port_, from);
            fds.push_back(fd);
            send_all(fd, "GET / HTTP/1.1\r\n");
            return fd;
        };
        const auto holds = [&](const std::string &key, size_t n) {
            return eventually([&] { return ws::door_connections(key) == n; });
        };
        for (size_t i = 0; i < kShare; ++i) {
            ASSERT_GE(slow("2001:db8:1:2::1"), 0);
            ASSERT_GE(slow("fe80::1"), 0);
        }
        ASSERT_TRUE(holds("2001:db8:1:2::/64", kShare));
        ASSERT_TRUE(holds("fe80::1", kShare));
        ASSERT_GE(slow("2001:db8:1:3::1"), 0);
        ASSERT_GE(slow("fe80::2"), 0);
        EXPECT_TRUE(holds("2001:db8:1:3::/64", 1));
        EXPECT_TRUE(holds("fe80::2", 1));
        // Past the share of its /64, or of its own link-local address.
        EXPECT_TRUE(server_closes(slow("2001:db8:1:2::2")));
        EXPECT_TRUE(server_closes(slow("fe80::1")));
        EXPECT_EQ(on_loop([] { return ws::door_connections(""); }), 2 * kShare + 2);
        for (const int fd : fds)
            close(fd);
        EXPECT_TRUE(holds("", 0));
    });
}

// A text frame must hold UTF-8 (RFC 6455): one that does not closes the
// connection with 1007, however the message is cut into frames; a
// character cut between two frames is whole again.
TEST_F(Server, TextThatIsNotUtf8ClosesTheConnectionWith1007)
{
    const struct {
        const char *what;
        std::string text;
        size_t fragment; // frame size, 0 for one frame
        bool closes;
    } cases[] = {
        {"a stray byte",
         "probe/text a\xFF"
         "b",
         0, true},
        {"an overlong form", "probe/text \xC0\xAF", 0, true},
        {"a message that ends inside a character", "probe/text caf\xC3", 0, true},
        {"a character broken across frames", "probe/text \xE2\x82x", 12, true},
        {"a character cut between frames", "probe/text caf\xC3\xA9", 15, false},
    };
    drive([&] {
        for (const auto &c : cases) {
            ws_client a;
            ASSERT_TRUE(a.open(port_));
            ASSERT_TRUE(a.send_text(c.text, c.fragment));
            if (c.closes) {
                EXPECT_TRUE(a.wait_closed()) << c.what;
                EXPECT_EQ(a.close_code(), 1007) << c.what;
            } else {
                ASSERT_TRUE(a.send_text("probe/level"));
                EXPECT_TRUE(a.reply_with("\"ref\":\"probe/level\"")) << c.what;
            }
        }
    });
}

TEST(ServerIdle, ASlaveCardStartsIdle)
{
    kdtest::TempRoot root;
    kdtest::CommandStandins commands(root / "cmd");
    kdtest::LogCapture log;
    setenv("HW_SLOT", "5", 1);
    kd_frame_init();
    plugin_load_info *pli = __test_insert_active_plugin("websocket", "/nowhere/libsv-websocket.so");
    ws::state().cfg.port = free_port();
    ws::ws_init(pli);
    EXPECT_EQ(log.count("[websocket] Started Idle"), 1);
    EXPECT_EQ(kd_param_get_by_route("websocket"), nullptr);
    EXPECT_EQ(ws::state().context, nullptr);
    EXPECT_FALSE(ws_client().open(ws::state().cfg.port, "sv-ws", 1));
    ws::ws_fini();
    kd_frame_fini();
    setenv("HW_SLOT", "3", 1);
}
TEST_F(Server, PortChangeInTheMiddleOfALongReplyLeavesTheServerRunning)
{
    const int next = free_port();
    drive([&] {
        on_loop([] {
            param_context *rows = kd_param_get_by_route("probe/rows");
            for (int i = 3; i < 800; ++i)
                kd_param_alloc_row(rows, nullptr, nullptr);
            max_param_prints = 20;
            return 0;
        });
        ws_client a;
        ASSERT_TRUE(a.open(port_));
        ASSERT_TRUE(login(a));
        ASSERT_TRUE(a.send_text("websocket/port " + std::to_string(next)));
        ASSERT_TRUE(a.reply_with("\"ref\":\"websocket/port\""));
        // A search: the restart follows its first pass, the walk is cut short.
        ASSERT_TRUE(a.send_text("probe/rows**"));
        EXPECT_TRUE(a.wait_closed());
        on_loop([] { return 0; });
        ws_client b;
        ASSERT_TRUE(b.open(next));
        ASSERT_TRUE(b.send_text("probe/level"));
        EXPECT_TRUE(b.reply_with("\"ref\":\"probe/level\""));
    });
}

TEST_F(Server, ChangesWaitingForASlowClientAreSentOnceWithTheLatestValue)
{
    drive([&] {
        ws_client a;
        ASSERT_TRUE(a.open(port_));
        ASSERT_EQ(a.next_frame(), "!@#");
        // Many changes before the client's connection is served again.
        on_loop([] {
            for (int i = 1; i <= 100; ++i)
                set_number("probe/level", std::to_string(i).c_str());
            return 0;
        });
        int level_replies = 0, last = -1;
        ASSERT_TRUE(a.send_text("probe/mode"));
        for (auto r = a.next_reply(); r && r->find("\"ref\":\"probe/mode\"") == std::string::npos; r = a.next_reply())
            if (r->find("\"ref\":\"probe/level\"") != std::string::npos) {
                ++level_replies;
                last = int_at(*r, {"level", "value"});
            }
        EXPECT_EQ(level_replies, 1);
        EXPECT_EQ(last, 100);
    });
}

// Lines a client can trigger, each flooded: the first is logged, the flood
// is held back however long it takes, and the next line, once its brake
// lets one through, says how many it stands for.
TEST_F(Server, LinesAClientCanTriggerAreLoggedOnceOverAFlood)
{
    constexpr int kFlood = 200;
    drive([&] {
        ws_client guest, op;
        ASSERT_TRUE(guest.open(port_));
        ASSERT_TRUE(op.open(port_));
        ASSERT_TRUE(login(op));
        // A read answered after a request means the request was handled.
        const auto sync = [](ws_client &c) {
            ASSERT_TRUE(c.send_text("probe/mode"));
            ASSERT_TRUE(c.reply_with("\"ref\":\"probe/mode\""));
        };
        const auto message = [](const std::string &request, int n) {
            std::string m;
            for (int i = 0; i < n; ++i)
                m += request + "!@#";
            return m;
        };
        // Each one opened, answered and closed, and its close seen.
        const auto connections = [&](int n) {
            for (int i = 0; i < n; ++i) {
                ws_client c;
                ASSERT_TRUE(c.open(port_));
                sync(c);
            }
            ASSERT_TRUE(eventually([] { return ws::ws_get_client_count() == 2; }));
        };
        const struct {
            const char *line;
            int flood;
            std::function<void(int)> trigger; // n times
        } cases[] = {
            {"Set of unknown route 'no/such/route' ignored.", kFlood,
             [&](int n) {
                 ASSERT_TRUE(op.send_text(message("no/such/route 1", n)));
                 sync(op);
             }},
            {"Set of 'probe/level' refused: no rights.", kFlood,
             [&](int n) {
                 ASSERT_TRUE(guest.send_text(message("probe/level 5", n)));
                 sync(guest);
             }},
            {"Set of 'probe/level' failed.", kFlood,
             [&](int n) {
                 ASSERT_TRUE(op.send_text(message("probe/level abc", n)));
                 sync(op);
             }},
            {"Connection established", kFlood / 10, connections},
            {"Client close.", kFlood / 10, connections},
        };
        for (const auto &c : cases) {
            const int before = log_.count(c.line);
            on_loop(open_log_brakes);
            c.trigger(1);
            EXPECT_EQ(log_.count(c.line), before + 1) << c.line;
            on_loop(shut_log_brakes);
            c.trigger(c.flood);
            EXPECT_EQ(log_.count(c.line), before + 1) << c.line;
            on_loop(open_log_brakes);
            c.trigger(1);
            std::string last;
            for (const auto &l : log_.lines())
                if (l.text.find(c.line) != std::string::npos)
                    last = l.text;
            EXPECT_NE(last.find(" (" + std::to_string(c.flood) + " more since)"), std::string::npos) << last;
        }
    });
}

// Requests waiting in every client's queue, and the most reads any one
// client has waiting (loop thread).
size_t queued_everywhere()
{
    size_t n = 0;
    for (const auto &c : ws::state().clients)
        n += c.requests.size();
    return n;
}
size_t most_asked()
{
    size_t n = 0;
    for (const auto &c : ws::state().clients)
        n = std::max(n, c.asked);
    return n;
}

// A client that asks too much in one message, or keeps asking without
// reading, is closed and its queue released; the others are served all
// along.
TEST_F(Server, AClientAskingTooMuchIsClosedAndItsQueueReleased)
{
    drive([&] {
        ws_client reader;
        ASSERT_TRUE(reader.open(port_));
        const struct {
            size_t per_message;
            int messages;
        } cases[] = {
            {ws::kMaxRequests + 1, 1}, // too many at once
            {500, 40},                 // whole-tree searches piling up unread
        };
        for (const auto &c : cases) {
            on_loop(open_log_brakes); // each case's line is logged
            ws_client greedy;
            ASSERT_TRUE(greedy.open(port_));
            std::string message;
            for (size_t i = 0; i < c.per_message; ++i)
                message += "**!@#";
            size_t most = 0;
            for (int m = 0; m < c.messages && greedy.send_text(message); ++m)
                most = std::max(most, on_loop(most_asked));
            EXPECT_TRUE(greedy.wait_closed(30)) << c.per_message;
            EXPECT_LE(most, ws::kMaxRequests);
            EXPECT_TRUE(eventually([] { return ws::ws_get_client_count() == 1 && queued_everywhere() == 0; }, 30))
                << on_loop(queued_everywhere) << " requests still queued";
            ASSERT_TRUE(reader.send_text("probe/level"));
            EXPECT_TRUE(reader.reply_with("\"ref\":\"probe/level\"")) << c.per_message;
        }
    });
    EXPECT_EQ(log_.count("asked more than 1024 requests at once: closing the connection."), 2);
}

size_t guests_hold() { return ws::state().rx_guests; }

// A client that is not logged in may make the card hold little of a message
// it never finishes (a login and reads are short), and all such clients
// together are capped: past its own share the client is closed, past the
// cap the one whose message began first, and what they held is given back.
// A logged-in user still sends a large message, whatever the others hold.
TEST_F(Server, UnfinishedMessagesOfClientsNotLoggedInAreCapped)
{
    constexpr size_t kGuestTotal = 256u << 10;
    ws::state().rx_limits.guest_total = kGuestTotal;
    const std::string piece(16u << 10, 'x');
    drive([&] {
        // One client past its own limit: closed long before a megabyte.
        {
            ws_client flood;
            ASSERT_TRUE(flood.open(port_));
            for (int i = 0; i < 64 && flood.send_part(piece, i == 0); ++i) {
            }
            EXPECT_TRUE(flood.wait_closed());
        }
        EXPECT_TRUE(eventually([] { return guests_hold() == 0; }));

        // Many clients, each within its limit: together they hold no more
        // than the cap; past it the message that began first gives way, and
        // the newcomer's is held whole.
        std::vector<std::unique_ptr<ws_client>> many;
        const size_t whole = 3 * piece.size();
        const auto newest_held_whole = [whole] {
            // The records that hold a message: the newest ones, all of them whole.
            bool seen = false;
            for (const auto &c : ws::state().clients) {
                if (!c.wsi)
                    continue;
                if (seen && c.rx.size() != whole)
                    return false;
                seen |= c.rx.size() == whole;
            }
            return seen && ws::state().clients.back().rx.size() == whole;
        };
        for (int i = 0; i < 12; ++i) {
            auto &c = many.emplace_back(std::make_unique<ws_client>());
            ASSERT_TRUE(c->open(port_));
            for (int k = 0; k < 3; ++k)
                c->send_part(piece, k == 0);
            ASSERT_TRUE(eventually(newest_held_whole)) << i;
            EXPECT_LE(on_loop(guests_hold), kGuestTotal) << i;
        }
        EXPECT_TRUE(many.front()->wait_closed());

        // A logged-in user's large message goes through meanwhile.
        ws_client user;
        ASSERT_TRUE(user.open(port_));
        ASSERT_TRUE(login(user));
        ASSERT_TRUE(user.send_text(std::string(2u << 20, ' ') + "probe/level"));
        EXPECT_TRUE(user.reply_with("\"ref\":\"probe/level\"", 30));

        many.clear();
        EXPECT_TRUE(eventually([] { return guests_hold() == 0; }));
    });
    EXPECT_GE(log_.count("Message larger than 65536 bytes, closing the connection."), 1);
}

// What the records of the clients hold of unfinished messages, per pool,
// beside what the pools say (loop thread): the two agree whenever a
// callback has ended.
struct rx_books {
    size_t guests = 0, users = 0;           // as the pools say
    size_t held_guests = 0, held_users = 0; // as the records hold
    bool agree() const { return guests == held_guests && users == held_users; }
};
rx_books books()
{
    const auto heap = [](const std::string &s) { return s.capacity() > std::string().capacity() ? s.capacity() : 0; };
    rx_books b{ws::state().rx_guests, ws::state().rx_users};
    for (const auto &c : ws::state().clients)
        (c.rx_user ? b.held_users : b.held_guests) += heap(c.rx) + heap(c.held);
    return b;
}

// Records of clients not logged in whose unfinished message holds `size`
// bytes (loop thread).
size_t holding(size_t size)
{
    return static_cast<size_t>(std::count_if(ws::state().clients.begin(), ws::state().clients.end(),
                                             [size](const auto &c) { return c.wsi && c.rx.size() == size; }));
}

// The pool of unfinished messages of clients not logged in, full of an
// attacker's (64 first fragments of 40,000 bytes never finished, from three
// addresses): a login makes room by closing the connection of the address
// that holds the most, the one whose message began first; a newcomer's
// small request fits; an unfinished message ends after its time. A client
// alone may hold its whole share, counted once; every close gives its bytes
// back.
TEST_F(Server, AFullPoolOfUnfinishedMessagesGivesWayToANewcomersLogin)
{
    constexpr size_t kBig = 40000;
    drive([&] {
        {
            on_loop([] { return ws::state().rx_limits.guest_total = ws::state().rx_limits.guest_message; });
            ws_client alone;
            ASSERT_TRUE(alone.open(port_));
            ASSERT_TRUE(alone.send_text(std::string(60000, ' ') + "probe/level", 15000));
            EXPECT_TRUE(alone.reply_with("\"ref\":\"probe/level\"")) << "a client's own bytes counted twice";
            on_loop([] { return ws::state().rx_limits.guest_total = ws::incoming_limits{}.guest_total; });
        }
        // 127.0.1.1 sends 32 of them, the two others 16 each; then the pool
        // is made full to the byte.
        std::vector<std::unique_ptr<ws_client>> big;
        for (int i = 0; i < 64; ++i) {
            auto &c = big.emplace_back(std::make_unique<ws_client>());
            c->from("127.0.1." + std::to_string(std::max(i % 4, 1)));
            ASSERT_TRUE(c->open(port_));
            ASSERT_TRUE(c->send_part(std::string(kBig, ' '), true));
        }
        ASSERT_TRUE(eventually([&] { return holding(kBig) == big.size(); }));
        on_loop([] { return ws::state().rx_limits.guest_total = guests_hold(); });

        ws_client admin;
        ASSERT_TRUE(admin_logs_in(admin, port_, "127.0.1.9", "a full pool"));
        // 127.0.1.1 holds the most: its first went.
        EXPECT_TRUE(big.front()->wait_closed());
        EXPECT_EQ(on_loop([&] { return holding(kBig); }), big.size() - 1);

        // Small requests of newcomers fit, however full the pool.
        std::vector<std::unique_ptr<ws_client>> small;
        for (int i = 0; i < 4; ++i) {
            auto &c = small.emplace_back(std::make_unique<ws_client>());
            c->from("127.0.1." + std::to_string(i % 2 + 2));
            ASSERT_TRUE(c->open(port_));
            ASSERT_TRUE(c->send_part(std::string(1000, ' '), true));
        }
        ASSERT_TRUE(eventually([&] { return holding(1000) == small.size(); }));
        ws_client reader;
        reader.from("127.0.1.8");
        ASSERT_TRUE(reader.open(port_));
        ASSERT_TRUE(reader.send_text(std::string(1000, ' ') + "probe/level"));
        EXPECT_TRUE(reader.reply_with("\"ref\":\"probe/level\""));
        EXPECT_TRUE(on_loop(books).agree());

        // Unfinished past their time: closed, and what they held given back.
        on_loop([] { return ws::state().rx_limits.guest_message_seconds = 0.5; });
        for (auto &c : big)
            EXPECT_TRUE(c->wait_closed(30));
        for (auto &c : small)
            EXPECT_TRUE(c->wait_closed(30));
        ASSERT_TRUE(eventually([] { return guests_hold() == 0; }));
        EXPECT_EQ(on_loop([] { return ws::ws_get_client_count(); }), 2);
        ASSERT_TRUE(admin.send_text("probe/level"));
        EXPECT_TRUE(admin.reply_with("\"ref\":\"probe/level\""));

        // A logged-in user's unfinished message, given back when its client
        // goes; a record removed while it holds bytes too.
        ASSERT_TRUE(admin.send_part(std::string(100000, ' '), true));
        ASSERT_TRUE(eventually([] { return books().users >= 100000; }));
        admin.close_now();
        ASSERT_TRUE(eventually([] { return ws::ws_get_client_count() == 1; }));
        EXPECT_TRUE(on_loop([] {
                        ws::ws_client &c = ws::bind_new_client(nullptr);
                        c.rx.assign(50000, 'x');
                        ws::count_rx(c);
                        ws::remove_client(c);
                        return books();
                    }).agree());
        const rx_books end = on_loop(books);
        EXPECT_TRUE(end.agree());
        EXPECT_EQ(end.guests + end.users, 0u);
    });
    EXPECT_GE(log_.count("not finished within 0.5 s: closing the connection."), 1);
}

// Reading the SNMP switch, alone or in a whole-tree search, never waits for
// systemctl: while it hangs, hundreds of reads are answered and a new client
// is served; snmpd is switched once, not once per read. The switch runs on
// the worker pool: the test waits until systemctl has started (a process of
// its own, however soon the loop answers) before it reads on.
TEST_F(Server, ReadsNeverWaitForTheServiceSwitch)
{
    const fs::path cmd = root_ / "cmd";
    const fs::path release = cmd / "release";
    {
        std::ofstream f(cmd / "systemctl");
        f << "#!/bin/sh\necho \"systemctl $*\" >> " << (cmd / "calls.log").string() << "\n"
          << "i=0\nwhile [ ! -e " << release.string() << " ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n";
    }
    const auto starts = [&] {
        const auto calls = commands_.calls();
        return std::count(calls.begin(), calls.end(), "systemctl start snmpd");
    };
    // The runs the card started, as it logs each when it starts it.
    const auto switches = [&] {
        return on_loop([&] { return log_.count("(task): /bin/systemctl systemctl start snmpd"); });
    };
    drive([&] {
        // Whatever happens, systemctl is let go before the loop is waited for.
        struct let_go {
            fs::path file;
            ~let_go() { std::ofstream(file) << ""; }
        } guard{release};
        ws_client a;
        ASSERT_TRUE(a.open(port_));
        ASSERT_TRUE(a.send_text("frame/snmp_service"));
        ASSERT_TRUE(a.reply_with("\"ref\":\"frame/snmp_service\""));
        ASSERT_TRUE(eventually([&] { return starts() == 1; })) << "systemctl never started";

        std::string reads;
        for (int i = 0; i < 300; ++i)
            reads += "frame/snmp_service!@#";
        reads += "**";
        ASSERT_TRUE(a.send_text(reads));
        int answered = 0;
        while (answered < 301 && a.reply_with("\"ref\":\"frame/snmp_service\"", 20))
            ++answered;
        EXPECT_EQ(answered, 301);
        ws_client b;
        ASSERT_TRUE(b.open(port_));
        ASSERT_TRUE(b.send_text("frame/snmp_service"));
        EXPECT_TRUE(b.reply_with("\"value\":\"Enabled\""));
        EXPECT_EQ(switches(), 1); // the one still hanging
        EXPECT_EQ(starts(), 1);

        std::ofstream(release) << "";
        ASSERT_TRUE(a.send_text(reads));
        answered = 0;
        while (answered < 301 && a.reply_with("\"ref\":\"frame/snmp_service\"", 20))
            ++answered;
        EXPECT_EQ(answered, 301);
        EXPECT_EQ(switches(), 1);
    });
}

// A full door lets every newcomer in. It closes a connection of a client
// that has not logged in, or logged in with the public agent password:
// of the network that holds the most of them the oldest, however chatty;
// with one in each network, the oldest of all. A logged-in operator's
// never goes, and his page stays usable.
TEST_F(Server, AFullDoorLetsEveryNewcomerInClosingTheOldestOfWhoeverHoldsMost)
{
    constexpr size_t kTotal = 24;
    ws::state().door_limits.total = kTotal;
    ws::state().door_limits.grace_seconds = 0; // every connection past its grace: who holds most decides
    drive([&] {
        ws_client op;
        op.from("127.0.40.1");
        ASSERT_TRUE(op.open(port_));
        ASSERT_TRUE(login(op));
        std::vector<std::unique_ptr<ws_client>> chatty, crowd, agents, newcomers;
        // One in each of eight networks, talking all the time; seven of
        // one address; eight agents from subnets of another network.
        for (int i = 1; i <= 8; ++i)
            ASSERT_TRUE(opened(chatty, port_, "127." + std::to_string(i) + ".0.1"));
        for (int i = 1; i <= 7; ++i)
            ASSERT_TRUE(opened(crowd, port_, "127.10.0.1"));
        for (int i = 1; i <= 8; ++i) {
            ASSERT_TRUE(opened(agents, port_, "127.11." + std::to_string(i) + ".1"));
            ASSERT_TRUE(agent_login(*agents.back()));
        }
        ASSERT_EQ(on_loop([] { return ws::door_connections(""); }), kTotal);
        const auto holds = [&](const std::string &key) { return on_loop([&] { return ws::door_connections(key); }); };
        // The agents and the crowd give way in turn, each its oldest first
        // (of two networks holding as many, the one holding the older).
        for (int k = 0; k < 13; ++k) {
            for (auto &c : chatty)
                ASSERT_TRUE(c->send_text("probe/level"));
            ASSERT_TRUE(opened(newcomers, port_, "127." + std::to_string(20 + k) + ".0.1")) << k;
            if (k % 2) {
                EXPECT_TRUE(crowd[k / 2]->wait_closed()) << k;
                EXPECT_EQ(holds("127.10.0.1"), 6u - k / 2) << k;
            } else {
                EXPECT_EQ(holds("127.11." + std::to_string(k / 2 + 1) + ".1"), 0u) << k;
            }
            EXPECT_EQ(holds(""), kTotal);
        }
        EXPECT_EQ(holds("127.11.8.1"), 1u);
        for (int i = 1; i <= 8; ++i)
            EXPECT_EQ(holds("127." + std::to_string(i) + ".0.1"), 1u) << i;
        // One in each network: the oldest, chatty or not.
        ASSERT_TRUE(opened(newcomers, port_, "127.40.0.1"));
        EXPECT_EQ(holds("127.1.0.1"), 0u);
        for (int k = 0; k < 14; ++k)
            EXPECT_EQ(holds("127." + std::to_string(20 + k) + ".0.1"), k < 13 ? 1u : 0u) << k;
        EXPECT_EQ(holds("127.40.0.1"), 1u);
        ws_client admin;
        ASSERT_TRUE(admin_logs_in(admin, port_, "127.0.41.1", "a full door of chatty, crowded and agent websockets"));
        for (ws_client *c : {&op, &admin}) {
            ASSERT_TRUE(c->send_text("probe/level"));
            EXPECT_TRUE(c->reply_with("\"ref\":\"probe/level\""));
        }
    });
}

// Connections the door may close to make room, as the door counts them
// and as the records say (loop thread): websockets of clients that have not
// proven who they are and are not being closed (no head is being read
// when it is asked).
std::pair<size_t, size_t> closable()
{
    size_t records = 0;
    for (const auto &c : ws::state().clients)
        records += c.wsi && !c.evicted && !ws::ws_proven(c);
    return {ws::door_closable(), records};
}

// Whether a connection may be closed to make room follows its client
// through a login, a second tab of a logged-in session, a logout, a login
// as agent, and its account's level lowered and raised again.
TEST_F(Server, WhichConnectionsMayGiveWayFollowsLoginsAndLevels)
{
    drive([&] {
        const auto closable_are = [&](size_t n) {
            return eventually([n] { return closable() == std::pair{n, n}; }, 10);
        };
        ws_client op, other, tab;
        ASSERT_TRUE(op.open(port_));
        ASSERT_TRUE(other.open(port_));
        EXPECT_TRUE(closable_are(2));
        ASSERT_TRUE(login(op));
        EXPECT_TRUE(closable_are(1)) << "a login";
        ASSERT_TRUE(tab.open(port_, "sv-ws", 10, "Cookie: ZWSUI_SESSION=" + op.session() + "\r\n"));
        EXPECT_TRUE(closable_are(1)) << "a second tab of the session";
        ASSERT_TRUE(tab.send_text("websocket/auth \"\""));
        EXPECT_TRUE(closable_are(2)) << "a logout";
        ASSERT_TRUE(agent_login(other));
        EXPECT_TRUE(closable_are(2)) << "a login as agent";
        ASSERT_TRUE(op.send_text("websocket/users/admin/access_level Guest"));
        EXPECT_TRUE(closable_are(3)) << "the account lowered to Guest";
        on_loop([] {
            param_context *p = kd_param_get_by_route("websocket/users/admin/access_level");
            return kd_param_get_choice_ops(p)->set(p, "Operator");
        });
        EXPECT_TRUE(closable_are(2)) << "the account raised again";
    });
}

// Addresses of one network give way as one holder: IPv6 /64s of one /48,
// and the link-local addresses of the card's links however many one host
// takes; an older connection from a network that holds one stays.
TEST_F(DoorV6, ManyAddressesOfOneNetworkGiveWayAsOne)
{
    ws::state().door_limits.total = 12;
    ws::state().door_limits.head_seconds = 3600; // however slow the test runs
    ws::state().door_limits.grace_seconds = 0;   // every connection past its grace: who holds most decides
    std::vector<std::string> wide, local;
    for (int i = 1; i <= 6; ++i)
        wide.push_back("2001:db8:1:" + std::to_string(10 + i) + "::1");
    for (int i = 1; i <= 5; ++i)
        local.push_back("fe80::" + std::to_string(10 + i));
    for (const auto &list : {wide, local, std::vector<std::string>{"2001:db8:2::1", "2001:db8:3::1", "2001:db8:4::1"}})
        for (const auto &a : list)
            ASSERT_TRUE(net_->add_address(a.c_str())) << a;
    drive([&] {
        std::vector<int> fds;
        const auto slow = [&](const std::string &from) {
            const int fd = connect_loopback(port_, from.c_str());
            fds.push_back(fd);
            send_all(fd, "GET / HTTP/1.1\r\n");
            return fd;
        };
        const auto holds = [&](const std::string &key, size_t n) {
            return eventually([&] { return ws::door_connections(key) == n; });
        };
        ASSERT_GE(slow("2001:db8:2::1"), 0); // the oldest, alone in its network
        for (const auto &list : {local, wide})
            for (const auto &a : list)
                ASSERT_GE(slow(a), 0) << a;
        ASSERT_TRUE(holds("", 12));
        // The /48 of six /64s gives way first, its oldest.
        ASSERT_GE(slow("2001:db8:3::1"), 0);
        EXPECT_TRUE(holds("2001:db8:1:11::/64", 0));
        // Then the link, one holder of five as the /48 now is, and the older.
        ASSERT_GE(slow("2001:db8:4::1"), 0);
        EXPECT_TRUE(holds("fe80::11", 0));
        EXPECT_TRUE(holds("2001:db8:2::/64", 1));
        EXPECT_TRUE(holds("2001:db8:4::/64", 1));
        EXPECT_TRUE(holds("", 12));
        for (const int fd : fds)
            close(fd);
        EXPECT_TRUE(holds("", 0));
    });
}

// Records holding an unfinished message of `size` bytes in the logged-in
// users' pool (loop thread).
size_t users_holding(size_t size)
{
    return static_cast<size_t>(std::count_if(ws::state().clients.begin(), ws::state().clients.end(),
                                             [size](const auto &c) { return c.rx_user && c.rx.size() == size; }));
}

// Logged-in users' unfinished messages count in their own pool, never in
// the anonymous one, which makes room without them; their pool gives way as
// the anonymous one does: the oldest message of whoever holds the most,
// never a newcomer's first request. Messages of clients logged in with the
// public agent password count as anonymous: in that pool, and closed when
// not finished in time.
TEST_F(Server, EachPoolGivesWayFromWhoeverHoldsMostAgentsCountAsAnonymous)
{
    static constexpr size_t kPart = 60000, kGuest = 40000, kAgent = 30000;
    drive([&] {
        std::vector<std::unique_ptr<ws_client>> users, guests, others;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(opened(users, port_, "127.0.30.1"));
            ASSERT_TRUE(login(*users.back()));
            ASSERT_TRUE(users.back()->send_part(std::string(kPart, ' '), true));
            ASSERT_TRUE(eventually([&] { return users_holding(kPart) == users.size(); }));
        }
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(opened(guests, port_, "127." + std::to_string(31 + i) + ".0.1"));
            ASSERT_TRUE(guests.back()->send_part(std::string(kGuest, ' '), true));
        }
        ASSERT_TRUE(eventually([&] { return holding(kGuest) == guests.size(); }));
        on_loop([] { return ws::state().rx_limits.guest_total = guests_hold(); });
        // A newcomer's request needs room: a guest goes, not a user.
        ASSERT_TRUE(opened(others, port_, "127.34.0.1"));
        ASSERT_TRUE(others.back()->send_text(std::string(1000, ' ') + "probe/level"));
        EXPECT_TRUE(others.back()->reply_with("\"ref\":\"probe/level\""));
        EXPECT_EQ(on_loop([] { return holding(kGuest); }), guests.size() - 1);
        EXPECT_EQ(on_loop([] { return users_holding(kPart); }), users.size());

        // An agent's message is anonymous: counted there, and closed in time.
        ASSERT_TRUE(opened(others, port_, "127.35.0.1"));
        ASSERT_TRUE(agent_login(*others.back()));
        on_loop([] { return ws::state().rx_limits.guest_total = ws::incoming_limits{}.guest_total; });
        ASSERT_TRUE(others.back()->send_part(std::string(kAgent, ' '), true));
        ASSERT_TRUE(eventually([&] { return holding(kAgent) == 1; }));
        EXPECT_EQ(on_loop([] { return users_holding(kAgent); }), 0u);
        on_loop([] { return ws::state().rx_limits.guest_message_seconds = 0.5; });
        EXPECT_TRUE(eventually([] { return ws::door_connections("127.35.0.1") == 0; }));
        EXPECT_EQ(on_loop([] { return users_holding(kPart); }), users.size());

        // The users' pool full: an operator from elsewhere is heard; the
        // message that began first, of the address holding the most, goes.
        on_loop([] { return ws::state().rx_limits.user_total = ws::state().rx_users; });
        ws_client op;
        ASSERT_TRUE(admin_logs_in(op, port_, "127.0.36.1", "a full pool of logged-in users"));
        ASSERT_TRUE(op.send_text(std::string(1000, ' ') + "probe/level"));
        EXPECT_TRUE(op.reply_with("\"ref\":\"probe/level\""));
        EXPECT_TRUE(eventually([&] { return users_holding(kPart) == users.size() - 1; }));
        EXPECT_TRUE(users.front()->wait_closed());
        EXPECT_TRUE(on_loop(books).agree());
    });
}

// One message may be as large as its client has proven who it is: a
// client logged in with the public agent password may send no more than
// one that has not logged in, whatever an operator may.
TEST_F(Server, AnAgentsMessageIsNoLargerThanAGuests)
{
    ws::state().rx_limits.guest_message = 8u << 10;
    std::string message(9u << 10, ' ');
    message += "probe/level";
    drive([&] {
        const struct {
            const char *who;
            bool (*log_in)(ws_client &);
            bool closed;
        } cases[] = {
            {"a guest", [](ws_client &) { return true; }, true},
            {"agent", agent_login, true},
            {"admin", login, false},
        };
        for (const auto &c : cases) {
            on_loop(open_log_brakes);
            ws_client client;
            ASSERT_TRUE(client.open(port_));
            ASSERT_TRUE(c.log_in(client)) << c.who;
            ASSERT_TRUE(client.send_text(message)) << c.who;
            if (c.closed)
                EXPECT_TRUE(client.wait_closed()) << c.who;
            else
                EXPECT_TRUE(client.reply_with("\"ref\":\"probe/level\"")) << c.who;
        }
    });
    EXPECT_EQ(log_.count("Message larger than 8192 bytes, closing the connection."), 2);
}

// A message trickling in a fragment at a time is one message: its time
// runs from its first fragment.
TEST_F(Server, AnUnfinishedMessageTricklingInMeetsItsTimeLimit)
{
    ws::state().rx_limits.guest_message_seconds = 1;
    drive([&] {
        ws_client trickle;
        ASSERT_TRUE(trickle.open(port_));
        ASSERT_TRUE(trickle.send_part("probe/", true));
        bool closed = false;
        const auto deadline = clock::now() + std::chrono::seconds(60);
        while (!closed && clock::now() < deadline) {
            // The pace of the trickle, not a wait for the outcome.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            closed = !trickle.send_part(" ", false) || on_loop([] { return ws::door_connections("") == 0; });
        }
        EXPECT_TRUE(closed);
    });
}

// The close checks the other tests rest on: a wait that only runs out is no
// close, however short (a connection the server keeps open, a websocket of a
// logged-in user and a head still within its time); a close is one.
TEST_F(Server, ACloseCheckThatRunsOutOfTimeSeesNoClose)
{
    drive([&] {
        ws_client user;
        ASSERT_TRUE(user.open(port_));
        ASSERT_TRUE(login(user));
        for (int i = 0; i < 20; ++i)
            EXPECT_FALSE(user.wait_closed(0.02)) << i;
        const int fd = connect_loopback(port_);
        ASSERT_GE(fd, 0);
        send_all(fd, "GET / HTTP/1.1\r\n");
        for (int i = 0; i < 20; ++i)
            EXPECT_FALSE(server_closes(fd, 0.02)) << i;
        close(fd);
        ASSERT_TRUE(user.send_text("probe/level"));
        EXPECT_TRUE(user.reply_with("\"ref\":\"probe/level\""));
    });
}

// The count is told in the turn of the loop that changed it when it was
// last told an interval ago; a change within an interval is told as that
// interval ends, not an interval after the change.
TEST_F(Server, AClientCountIsToldAsItsIntervalEndsNotAnIntervalAfterTheChange)
{
    static update_count count{"websocket/client_count"};
    count_updates(count);
    static int &told = count.n;
    // Intervals of an hour; the last telling moved back as the test needs.
    const auto last_told_ago = [&](double seconds) {
        on_loop([seconds] {
            ws::state().count_interval = 3600;
            return ws::state().count_told_at = kd_frame_now() - seconds;
        });
    };
    drive([&] {
        ws_client first;
        ASSERT_TRUE(first.open(port_));
        ASSERT_TRUE(wait_count(first, 1));
        last_told_ago(3600);
        const int before = on_loop([] { return told; });
        ws_client second;
        ASSERT_TRUE(second.open(port_));
        ASSERT_TRUE(eventually([] { return ws::ws_get_client_count() == 2; }));
        EXPECT_EQ(on_loop([] { return told; }), before + 1);

        last_told_ago(3599); // the interval ends in a second
        ws_client third;
        ASSERT_TRUE(third.open(port_));
        EXPECT_TRUE(wait_count(first, 3));
    });
}

// Heads at the edge of the library's header space, in shapes whose
// fields and URL pieces it keeps in different ways: the door answers 431 to
// a head a few bytes short of what the library would drop without a
// status, and lets the head a byte shorter through to be served. Each
// shape fills the space with short fields of names the library does not
// know and ends its padding field at the length given; `longest` is the
// longest padding the library takes (measured with the door's count off).
TEST_F(Server, HeadsAtTheEdgeOfTheLibrarysHeaderSpaceAreAnsweredWithAStatus)
{
    // The door counts this many bytes beyond what the library takes.
    constexpr size_t kMargin = 12;
    fs::create_directories(root_ / "usr/local/share/zwsui");
    std::ofstream(root_ / "usr/local/share/zwsui/index.html") << "<html>stand-in</html>";
    std::string filler;
    for (int i = 0; i < 3000; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "U%05d: 1\r\n", i);
        filler += line;
    }
    const auto lines = [](const std::vector<std::string> &names, int each) {
        std::string out;
        for (const auto &name : names)
            for (int i = 0; i < each; ++i)
                out += name + ": c" + std::to_string(i) + "=\r\n";
        return out;
    };
    std::string args = "/?a0=1";
    for (int i = 1; i < 80; ++i)
        args += "&a" + std::to_string(i) + "=1";
    const std::vector<std::string> known = {
        "Accept",
        "Accept-Charset",
        "Accept-Encoding",
        "Accept-Language",
        "Cache-Control",
        "Content-Type",
        "Date",
        "From",
        "Max-Forwards",
        "Pragma",
        "Referer",
        "TE",
        "User-Agent",
        "Via",
        "X-Forwarded-For",
        "X-Real-IP",
    };
    const std::string upgrade =
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
        "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: sv-ws\r\n";
    // A GET of `target` with `before` ahead of the filler and `after`
    // behind the padding field.
    const auto get = [&](const std::string &target, const std::string &before, const std::string &after) {
        return [=](size_t pad) {
            return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + before + filler +
                   "X-Pad: " + std::string(pad, 'p') + "\r\n" + after + "\r\n";
        };
    };
    const struct {
        const char *what;
        std::function<std::string(size_t)> head;
        size_t longest;
        int status; // of the longest head the door lets through
    } cases[] = {
        {"fields of other names", get("/", "", "Connection: close\r\n"), 17473, 200},
        {"80 lines of one field the library knows", get("/", lines({"Cookie"}, 80), "Connection: close\r\n"), 16925,
         200},
        {"16 fields the library knows", get("/", lines(known, 1), "Connection: close\r\n"), 17409, 200},
        {"80 URL arguments", get(args, "", "Connection: close\r\n"), 16923, 200},
        {"URL arguments ending with an empty one", get(args + "&", "", "Connection: close\r\n"), 16920, 200},
        {"a field of a long name the library knows last, empty", get("/", "", "Access-Control-Request-Headers:\r\n"),
         17453, 200},
        {"a websocket handshake", get("/", upgrade, ""), 17430, 101},
    };
    drive([&] {
        for (const auto &c : cases) {
            EXPECT_EQ(raw_status(port_, c.head(c.longest - kMargin)), c.status) << c.what;
            EXPECT_EQ(raw_status(port_, c.head(c.longest - kMargin + 1)), 431) << c.what;
            EXPECT_EQ(raw_status(port_, c.head(c.longest + 1)), 431) << c.what << ", past the library's space";
        }
    });
}

} // namespace
