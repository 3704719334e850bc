// The door when every place is taken: which connection gives way to a
// newcomer (any but an operator's, in whatever state), how long a new one
// keeps its place, a request body's time limit, and the operator's login
// beside a flood of new connections.
#include "door_checks.h"
#include "ws_fixture.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <unordered_set>

namespace {

using namespace wstest;
namespace fs = std::filesystem;

// The page the stand-in web root serves.
const std::string kPage = "<html>stand-in</html>";

// A POST of one file to "/upload" as the page's form sends it, with the
// session's cookie unless it is empty: its head, and its body.
struct upload_request {
    std::string head, body;
};

upload_request upload_of(const std::string &session, size_t size)
{
    const std::string body = "--b0undary\r\nContent-Disposition: form-data; name=\"uploadfile\"; "
                             "filename=\"f.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                             std::string(size, 'x') + "\r\n--b0undary--\r\n";
    std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!session.empty())
        head += "Cookie: ZWSUI_SESSION=" + session + "\r\n";
    head += "Content-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n";
    return {head, body};
}

// A connection from `from` that has sent `text` and stays open (-1 when
// it could not connect).
int sent(int port, const std::string &from, const std::string &text)
{
    const int fd = connect_loopback(port, from.c_str());
    if (fd >= 0 && !send_all(fd, text)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The status of the answer that comes on a connection (0: none came, the
// server closed it first).
int status_on(int fd, double seconds = 30)
{
    std::string in;
    const auto deadline = clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (in.find("\r\n") == std::string::npos && read_some(fd, in, deadline)) {
    }
    return in.rfind("HTTP/1.", 0) == 0 && in.size() > 12 ? std::atoi(in.c_str() + 9) : 0;
}

// The status of the next answer on a kept-alive connection, read whole
// (its head and the body its length gives); 0 when none came whole.
int whole_answer(int fd, double seconds = 10)
{
    std::string in;
    const auto deadline = clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    for (;;) {
        if (const size_t end = in.find("\r\n\r\n"); end != std::string::npos) {
            const size_t at = in.find("\r\ncontent-length:"), at_cap = in.find("\r\nContent-Length:");
            const size_t field = std::min(at, at_cap);
            const size_t length = field < end ? std::strtoul(in.c_str() + field + 17, nullptr, 10) : 0;
            if (in.size() >= end + 4 + length)
                return in.rfind("HTTP/1.", 0) == 0 ? std::atoi(in.c_str() + 9) : 0;
        }
        if (!read_some(fd, in, deadline))
            return 0;
    }
}

// A GET of the page answered whole on a connection that is kept alive
// after it (-1 when it was not).
int kept_alive(int port, const std::string &from)
{
    const int fd = sent(port, from, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string in;
    const auto deadline = clock::now() + std::chrono::seconds(30);
    size_t end;
    while (fd >= 0 && ((end = in.find("\r\n\r\n")) == std::string::npos || in.size() < end + 4 + kPage.size()))
        if (!read_some(fd, in, deadline)) {
            close(fd);
            return -1;
        }
    return fd;
}

// The public agent logs in from a page it closes again: its session is
// kept for its uploads, which give nothing to an operator.
bool agent_session(ws_client &agent, int port)
{
    agent.from("127.64.0.1");
    if (!agent.open(port) || !agent_login(agent))
        return false;
    agent.close_now();
    return true;
}

size_t open_at(const std::string &key) { return ws::door_connections(key); }

// The card's disk, where uploads land, and a page to GET. The media disk
// is one of the test's own where it may mount one: the public agent's
// uploads are refused on a disk with less than a quarter free, as this
// machine's may be.
class Door : public WsFixture {
protected:
    void SetUp() override
    {
        WsFixture::SetUp();
        disk_ = std::make_unique<OwnMediaDisk>(root_.path(), "64m");
        fs::create_directories(root_ / "media/hd0/media");
        fs::create_directories(root_ / "usr/local/share/zwsui");
        std::ofstream(root_ / "usr/local/share/zwsui/index.html") << kPage;
    }
    void TearDown() override
    {
        disk_.reset();
        WsFixture::TearDown();
    }
    std::unique_ptr<OwnMediaDisk> disk_;
};

// The door full of requests that give nothing to an operator, each in
// another state: uploads whose bodies come a byte at a time (anonymous, and
// one of a session logged in with the public agent password), GETs answered
// and kept alive. The operator gets in and logs in, and every one of them
// gives way to newcomers in turn; the operator's own upload, named by his
// session's cookie, never does, and ends with its answer.
TEST_F(Door, AFullDoorLetsANewcomerInPastBodiesAndKeptAliveRequestsNeverPastAnOperatorsUpload)
{
    constexpr size_t kTotal = 16;
    ws::state().door_limits.total = kTotal;
    ws::state().door_limits.grace_seconds = 0; // who holds most decides alone
    drive([&] {
        ws_client op, agent;
        ASSERT_TRUE(operator_page(op, port_, "127.0.50.1"));
        ASSERT_TRUE(agent_session(agent, port_));
        const upload_request mine = upload_of(op.session(), 1000);
        const int op_upload = sent(port_, "127.0.50.1", mine.head + mine.body.substr(0, 100));
        ASSERT_GE(op_upload, 0);
        std::vector<int> others; // in the order they came
        for (int i = 1; i <= 7; ++i) {
            const upload_request r = upload_of(i == 7 ? agent.session() : "", 1000);
            others.push_back(sent(port_, "127.60.0." + std::to_string(i), r.head + r.body.substr(0, 1)));
            ASSERT_GE(others.back(), 0) << i;
        }
        for (int i = 1; i <= 7; ++i) {
            others.push_back(kept_alive(port_, "127.61.0." + std::to_string(i)));
            ASSERT_GE(others.back(), 0) << i;
        }
        ASSERT_TRUE(eventually([] { return open_at("") == kTotal; }));

        ws_client admin;
        ASSERT_TRUE(admin_logs_in(admin, port_, "127.0.51.1", "a door full of bodies and kept-alive requests"));
        std::vector<std::unique_ptr<ws_client>> newcomers;
        for (int i = 0; i < 13; ++i)
            ASSERT_TRUE(opened(newcomers, port_, "127." + std::to_string(100 + i) + ".0.1")) << i;
        for (size_t i = 0; i < others.size(); ++i)
            EXPECT_TRUE(server_closes(others[i])) << i;
        // His page, his upload and its open file.
        EXPECT_EQ(on_loop([] { return open_at("127.0.50.1"); }), 3u);
        EXPECT_EQ(on_loop([] { return open_at(""); }), kTotal);

        // Whoever comes now finds only newcomers to close.
        ASSERT_TRUE(opened(newcomers, port_, "127.120.0.1"));
        EXPECT_TRUE(newcomers.front()->wait_closed());
        ASSERT_TRUE(send_all(op_upload, mine.body.substr(100)));
        EXPECT_EQ(status_on(op_upload), 200);
        for (ws_client *c : {&op, &admin}) {
            ASSERT_TRUE(c->send_text("probe/level"));
            EXPECT_TRUE(c->reply_with("\"ref\":\"probe/level\""));
        }
        close(op_upload);
        for (const int fd : others)
            close(fd);
    });
}

// The descriptors the process holds now.
size_t descriptors_open()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// The door's limits as it reckons them from the process's descriptor limit
// when the server starts (no test setting them): the library holds an
// eighth of that limit, at most 256, as HTTP connections that give nothing
// to an operator; and the door lets connections hold the limit less an
// eighth (at least 64), less what the process held when it started, less a
// file for each of those HTTP connections. Whatever comes past either
// makes room, so that what is open stays there. (A body stalled 20 s is
// the library's to close: each kind is counted alone.)
TEST_F(Door, ItsLimitsAreReckonedFromTheDescriptorLimit)
{
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    const auto set_soft = [&](rlim_t n) {
        rlimit r = was;
        r.rlim_cur = n;
        return setrlimit(RLIMIT_NOFILE, &r) == 0;
    };
    ws::state().door_limits.head_seconds = 3600; // however slow the test runs
    ws::state().door_limits.grace_seconds = 0;   // who holds most decides alone
    const auto from = [](size_t i) {
        return "127." + std::to_string(1 + i / 250) + "." + std::to_string(i % 250) + ".1";
    };
    drive([&] {
        for (const size_t limit : {1024, 4096}) {
            // Both ends of every connection are this process's.
            const rlim_t wide = 2 * limit + 1024;
            if (was.rlim_max != RLIM_INFINITY && was.rlim_max < wide) {
                std::printf("descriptor limit %zu skipped: the hard limit is %llu\n", limit,
                            static_cast<unsigned long long>(was.rlim_max));
                continue;
            }
            const size_t requests = std::min<size_t>(limit / 8, 256);
            ASSERT_TRUE(set_soft(limit));
            // Held by the process when the door opened (give or take one
            // the library opens and closes meanwhile).
            const size_t held = on_loop([] {
                ws::ws_restart();
                return descriptors_open();
            });
            ASSERT_TRUE(set_soft(wide));
            std::vector<int> fds;
            // Request bodies coming slowly, from networks of their own.
            for (size_t i = 0; i < requests + 8; ++i) {
                const upload_request r = upload_of("", 1000);
                fds.push_back(sent(port_, from(i), r.head + r.body.substr(0, 1)));
                ASSERT_GE(fds.back(), 0) << i;
            }
            EXPECT_TRUE(eventually([&] { return open_at("") == requests; })) << limit;
            for (const int fd : fds)
                close(fd);
            fds.clear();
            ASSERT_TRUE(eventually([] { return open_at("") == 0; }));
            // Connections that send nothing yet.
            const size_t total = limit - std::max<size_t>(64, limit / 8) - held - requests;
            for (size_t i = 0; i < total + 8; ++i) {
                fds.push_back(connect_loopback(port_, from(requests + 8 + i).c_str()));
                ASSERT_GE(fds.back(), 0) << i;
            }
            const auto near_total = [&] { return open_at("") + 2 >= total && open_at("") <= total + 2; };
            EXPECT_TRUE(eventually(near_total))
                << limit << ": " << on_loop([] { return open_at(""); }) << " open, " << total << " expected";
            for (const int fd : fds)
                close(fd);
            ASSERT_TRUE(eventually([] { return open_at("") == 0; }));
        }
    });
    EXPECT_TRUE(set_soft(was.rlim_cur));
}

// An upload's open file counts at the door with its socket: with every
// place taken by uploads of the public agent that trickle in, each holding
// its file, a newcomer closes the oldest of them, its file with it, and
// the files open never pass what the door leaves room for. The operator
// gets in beside them.
TEST_F(Door, AnUploadsOpenFileCountsWithItsSocket)
{
    constexpr size_t kTotal = 8;
    ws::state().door_limits.total = kTotal;
    ws::state().door_limits.grace_seconds = 0;
    const fs::path media = root_ / "media/hd0/media";
    // The agent's partial files, in the media directory's folder of public
    // uploads: every regular file under the media directory counts.
    const auto partials = [&] {
        size_t n = 0;
        for (const auto &e : fs::recursive_directory_iterator(media))
            n += e.is_regular_file() ? 1 : 0;
        return n;
    };
    drive([&] {
        ws_client agent;
        ASSERT_TRUE(agent_session(agent, port_));
        std::vector<int> uploads;
        for (int i = 1; i <= 6; ++i) {
            const upload_request r = upload_of(agent.session(), 100000);
            uploads.push_back(sent(port_, "127.60.0." + std::to_string(i), r.head + r.body.substr(0, 300)));
            ASSERT_GE(uploads.back(), 0) << i;
            // Its file is open once its door share is: sockets and files
            // counted together.
            ASSERT_TRUE(eventually([&] { return open_at("127.60.0." + std::to_string(i)) == 2; }, 20)) << i;
            EXPECT_LE(on_loop([] { return open_at(""); }), kTotal) << i;
            EXPECT_LE(partials(), kTotal / 2) << i;
        }
        for (int i = 0; i < 2; ++i)
            EXPECT_TRUE(server_closes(uploads[static_cast<size_t>(i)], 20)) << i;
        EXPECT_TRUE(eventually([&] { return partials() == kTotal / 2; }, 20));
        ws_client admin;
        EXPECT_TRUE(admin_logs_in(admin, port_, "127.0.51.1", "a door full of trickled uploads holding files"));
        EXPECT_LE(on_loop([] { return open_at(""); }), kTotal);
        for (const int fd : uploads)
            close(fd);
    });
}

// An operator with his page and an upload open (his address holding three
// descriptors, his network the most of anyone's) at a door full of others'
// connections, the library's share of requests taken: a request he makes
// on a new connection gets in and is answered, newcomers close others' and
// never his, and his upload ends with its answer. His address holds no more
// descriptors than its share, an upload's file included: his second
// upload's socket takes the last, and its file is refused (503) rather than
// passing it.
TEST_F(Door, AnOperatorWithAPageAndAnUploadOpenGetsHisRequestsInUpToHisAddressShare)
{
    constexpr size_t kTotal = 10, kShare = 5;
    ws::state().door_limits.total = kTotal;
    ws::state().door_limits.per_address = kShare;
    ws::state().door_limits.requests = 3;
    ws::state().door_limits.grace_seconds = 0; // who holds most decides alone
    const std::string me = "127.0.50.1";
    drive([&] {
        ws_client op;
        ASSERT_TRUE(operator_page(op, port_, me.c_str()));
        const upload_request mine = upload_of(op.session(), 1000);
        const int upload = sent(port_, me, mine.head + mine.body.substr(0, 200));
        ASSERT_GE(upload, 0);
        ASSERT_TRUE(eventually([&] { return open_at(me) == 3; }));
        // Others, one each: idle pages, and bodies trickling in (as many as
        // the library takes).
        std::vector<int> bodies;
        std::vector<std::unique_ptr<ws_client>> pages;
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(opened(pages, port_, "127." + std::to_string(70 + i) + ".0.1")) << i;
        for (int i = 0; i < 3; ++i) {
            const upload_request r = upload_of("", 1000);
            bodies.push_back(sent(port_, "127." + std::to_string(60 + i) + ".0.1", r.head + r.body.substr(0, 1)));
            ASSERT_GE(bodies.back(), 0) << i;
        }
        ASSERT_TRUE(eventually([&] { return open_at("") == kTotal; }));

        // A page's request on a new connection, with his session's cookie.
        const int get =
            sent(port_, me, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: ZWSUI_SESSION=" + op.session() + "\r\n\r\n");
        ASSERT_GE(get, 0);
        EXPECT_EQ(whole_answer(get), 200);
        EXPECT_EQ(on_loop([&] { return open_at(me); }), 4u);
        // His second upload: its socket is the last of his share, its file
        // one too many (answered once its body is read).
        const upload_request second = upload_of(op.session(), 1000);
        const int refused = sent(port_, me, second.head + second.body);
        ASSERT_GE(refused, 0);
        EXPECT_EQ(status_on(refused), 503);
        EXPECT_LE(on_loop([&] { return open_at(me); }), kShare);
        close(refused);
        std::vector<std::unique_ptr<ws_client>> newcomers;
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(opened(newcomers, port_, "127." + std::to_string(80 + i) + ".0.1")) << i;
        EXPECT_FALSE(closed_by_server(get));
        EXPECT_FALSE(op.closed_by_now());
        ASSERT_TRUE(send_all(upload, mine.body.substr(200)));
        EXPECT_EQ(status_on(upload), 200);
        ASSERT_TRUE(op.send_text("probe/level"));
        EXPECT_TRUE(op.reply_with("\"ref\":\"probe/level\""));
        EXPECT_LE(on_loop([&] { return open_at(""); }), kTotal);
        for (const int fd : {upload, get})
            close(fd);
        for (const int fd : bodies)
            close(fd);
    });
}

// An upload that asks room for its file at a full door, its own network
// holding the most and its connection the oldest of it, is never the one
// closed for that room (it asks from inside its own callback): another's
// connection goes, and the upload ends with its answer.
TEST_F(Door, AConnectionAskingRoomForItsFileIsNeverTheOneClosed)
{
    constexpr size_t kTotal = 4;
    ws::state().door_limits.total = kTotal;
    ws::state().door_limits.grace_seconds = 0;
    drive([&] {
        // The public agent's session, its page closed: its upload gives
        // nothing to an operator and may go to make room.
        ws_client agent;
        ASSERT_TRUE(agent_session(agent, port_));
        ASSERT_TRUE(eventually([] { return open_at("") == 0; }));
        const upload_request r = upload_of(agent.session(), 1000);
        const int upload = sent(port_, "127.60.0.1", r.head);
        ASSERT_GE(upload, 0);
        std::vector<std::unique_ptr<ws_client>> others;
        for (size_t i = 1; i < kTotal; ++i)
            ASSERT_TRUE(opened(others, port_, "127." + std::to_string(70 + i) + ".0.1")) << i;
        ASSERT_TRUE(eventually([&] { return open_at("") == kTotal; }));
        ASSERT_TRUE(send_all(upload, r.body));
        EXPECT_EQ(status_on(upload), 200);
        EXPECT_TRUE(others.front()->wait_closed());
        for (size_t i = 1; i < others.size(); ++i)
            EXPECT_FALSE(others[i]->closed_by_now()) << i;
        close(upload);
    });
}

// A request body has as long as a head, and a second more for every
// body_rate bytes it brought: one trickling in more slowly is closed before
// it is whole, unanswered, whoever sends it (the operator too); one that
// comes at once is taken however large.
TEST_F(Door, ARequestBodyThatComesTooSlowlyIsClosed)
{
    ws::state().door_limits.head_seconds = 0.5;
    ws::state().door_limits.body_rate = 1000;
    drive([&] {
        ws_client op;
        ASSERT_TRUE(operator_page(op, port_, "127.0.0.1"));
        for (const std::string &session : {std::string(), op.session()}) {
            const char *whose = session.empty() ? "anonymous" : "the operator's";
            const upload_request r = upload_of(session, 100);
            const int slow = sent(port_, "127.0.0.2", r.head);
            ASSERT_GE(slow, 0);
            size_t at = 0;
            for (; at < r.body.size() && !closed_by_server(slow); ++at) {
                // The pace of the trickle (20 bytes a second), not a wait
                // for the outcome.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (!send_all(slow, r.body.substr(at, 1)))
                    break;
            }
            EXPECT_LT(at, r.body.size()) << whose;
            EXPECT_EQ(status_on(slow), 0) << whose;
            close(slow);
        }
        const upload_request large = upload_of(op.session(), 200000); // 200 s at the least rate
        const int fast = sent(port_, "127.0.0.1", large.head + large.body);
        ASSERT_GE(fast, 0);
        EXPECT_EQ(status_on(fast), 200);
        close(fast);
    });
}

// Bodies trickling in a byte at a time from many networks: the library
// holds no more requests of clients that give nothing to an operator than
// it takes (its work for each grows with their number), each newcomer
// closing the one that came first; an operator's upload is not counted
// among them and ends with its answer, and he logs in beside them.
TEST_F(Door, TheLibraryHoldsBoundedRequestsThatGiveNothingToAnOperator)
{
    constexpr size_t kRequests = 8, kBodies = 20;
    ws::state().door_limits.requests = kRequests;
    drive([&] {
        ws_client op;
        ASSERT_TRUE(operator_page(op, port_, "127.0.50.1"));
        const upload_request mine = upload_of(op.session(), 1000);
        const int op_upload = sent(port_, "127.0.50.1", mine.head + mine.body.substr(0, 100));
        ASSERT_GE(op_upload, 0);
        std::vector<int> bodies;
        for (size_t i = 0; i < kBodies; ++i) {
            const upload_request r = upload_of("", 1000);
            bodies.push_back(sent(port_, "127." + std::to_string(60 + i) + ".0.1", r.head + r.body.substr(0, 1)));
            ASSERT_GE(bodies.back(), 0) << i;
            ASSERT_TRUE(eventually([&] { return open_at("127." + std::to_string(60 + i) + ".0.1") == 1; }, 20)) << i;
        }
        for (size_t i = 0; i < kBodies - kRequests; ++i)
            EXPECT_TRUE(server_closes(bodies[i], 20)) << i;
        for (size_t i = kBodies - kRequests; i < kBodies; ++i)
            EXPECT_FALSE(closed_by_server(bodies[i])) << i;
        ws_client admin;
        EXPECT_TRUE(admin_logs_in(admin, port_, "127.0.51.1", "bodies trickling in from many networks"));
        ASSERT_TRUE(send_all(op_upload, mine.body.substr(100)));
        EXPECT_EQ(status_on(op_upload), 200);
        ASSERT_TRUE(op.send_text("probe/level"));
        EXPECT_TRUE(op.reply_with("\"ref\":\"probe/level\""));
        close(op_upload);
        for (const int fd : bodies)
            close(fd);
    });
}

// A body that keeps its pace is taken however long it takes: each piece
// brings it more time (a large firmware package comes for minutes). Its
// time ends with it, or at the latest with the next request head: the
// requests that follow on the connection, and the idle time between them,
// have no body's time limit. (The library keeps an idle connection 5 s.)
TEST_F(Door, ABodyKeepingItsPaceIsTakenHoweverLongAndItsTimeEndsWithTheRequest)
{
    ws::state().door_limits.head_seconds = 1;
    ws::state().door_limits.body_rate = 1000;
    const auto loop_now = [this] { return on_loop([] { return kd_frame_now(); }); };
    // Until the loop's clock is `seconds` on: the door's checks ran since.
    const auto loop_past = [&](double seconds) {
        const double t0 = loop_now();
        return eventually([&] { return kd_frame_now() - t0 >= seconds; });
    };
    const auto get_on = [](int fd) {
        return send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") ? whole_answer(fd) : -1;
    };
    drive([&] {
        ws_client op;
        ASSERT_TRUE(operator_page(op, port_, "127.0.0.1"));
        const upload_request r = upload_of(op.session(), 20000);
        const int fd = sent(port_, "127.0.0.1", r.head);
        ASSERT_GE(fd, 0);
        // 20 pieces of 1,000 bytes, one every 150 ms: six times the least
        // rate, for three times the time a head has.
        for (size_t at = 0; at < r.body.size(); at += 1000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150)); // the pace, not a wait for the outcome
            ASSERT_FALSE(closed_by_server(fd)) << "closed after " << at << " bytes";
            ASSERT_TRUE(send_all(fd, r.body.substr(at, 1000)));
        }
        EXPECT_EQ(whole_answer(fd), 200);
        EXPECT_EQ(get_on(fd), 200);
        ASSERT_TRUE(loop_past(2.5));
        EXPECT_EQ(get_on(fd), 200) << "the kept-alive connection was closed";
        close(fd);

        // A request that names a body the library reads none of (a GET
        // with a transfer coding): its time ends at the next request head.
        const int named =
            sent(port_, "127.0.0.1", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: identity\r\n\r\n");
        ASSERT_GE(named, 0);
        EXPECT_EQ(whole_answer(named), 200);
        EXPECT_EQ(get_on(named), 200);
        ASSERT_TRUE(loop_past(2.5));
        EXPECT_EQ(get_on(named), 200) << "the kept-alive connection was closed";
        close(named);
    });
}

// Which connection gives way, with every place taken: within their grace,
// one whose head is not whole before older ones whose head is; a network
// that holds the most, the newcomer counted, gives way from its own however
// new; past the grace, the oldest, before any that is still within it.
TEST_F(Door, WithinTheirGraceThoseThatCameLeastFarGoFirstPastItTheOldest)
{
    ws::state().door_limits.total = 4;
    ws::state().door_limits.grace_seconds = 3600;
    ws::state().door_limits.head_seconds = 3600; // however slow the test runs
    drive([&] {
        std::vector<std::unique_ptr<ws_client>> ws;
        const auto gone = [&](size_t i) { return ws[i]->wait_closed(); };
        ASSERT_TRUE(opened(ws, port_, "127.70.0.1"));
        const int head = sent(port_, "127.71.0.1", "GET / HTTP/1.1\r\n");
        ASSERT_GE(head, 0);
        ASSERT_TRUE(opened(ws, port_, "127.72.0.1"));
        ASSERT_TRUE(opened(ws, port_, "127.73.0.1"));
        ASSERT_TRUE(eventually([] { return open_at("") == 4; }));
        ASSERT_TRUE(opened(ws, port_, "127.74.0.1"));
        EXPECT_TRUE(server_closes(head)) << "the head not whole, before the older websocket";
        close(head);
        ASSERT_TRUE(opened(ws, port_, "127.72.0.2"));
        EXPECT_TRUE(gone(1)) << "the newcomer's network holds two: its own";
        for (size_t i : {0, 2, 3, 4})
            EXPECT_FALSE(ws[i]->closed_by_now()) << i;

        // Two seconds on, 127.75 comes with two connections: with a grace
        // that the three older ones have passed and 127.75's have not, the
        // oldest go, although 127.75 holds the most.
        const double t0 = on_loop([] { return kd_frame_now(); });
        ASSERT_TRUE(eventually([t0] { return kd_frame_now() - t0 >= 2; }));
        const double t1 = on_loop([] { return kd_frame_now(); });
        ws[4]->close_now();
        ws[3]->close_now();
        ASSERT_TRUE(eventually([] { return open_at("") == 2; }));
        ASSERT_TRUE(opened(ws, port_, "127.75.0.1"));
        ASSERT_TRUE(opened(ws, port_, "127.75.0.2"));
        on_loop([t1] { return ws::state().door_limits.grace_seconds = kd_frame_now() - t1 + 1; });
        ASSERT_TRUE(opened(ws, port_, "127.76.0.1"));
        EXPECT_TRUE(gone(0));
        ASSERT_TRUE(opened(ws, port_, "127.77.0.1"));
        EXPECT_TRUE(gone(2));
        for (size_t i : {5, 6, 7, 8})
            EXPECT_FALSE(ws[i]->closed_by_now()) << i;
    });
}

// A flood of new connections from many networks, one or two each, that
// send nothing, comes while the operator's websocket is open and his login
// not sent yet: past its first, it closes its own connections, never his
// nor the older ones of the full door, and his login is answered after it.
TEST_F(Door, AFloodOfConnectionsThatSendNothingClosesItsOwnBeforeAnOperatorsNewWebsocket)
{
    constexpr size_t kTotal = 64, kFlood = 3 * kTotal;
    ws::state().door_limits.total = kTotal;
    ws::state().door_limits.grace_seconds = 3600; // however slow the test runs
    ws::state().door_limits.head_seconds = 3600;
    drive([&] {
        ws_client op, admin;
        ASSERT_TRUE(operator_page(op, port_, "127.0.50.1"));
        std::vector<std::unique_ptr<ws_client>> idle;
        for (size_t i = 1; i < kTotal; ++i)
            ASSERT_TRUE(opened(idle, port_, "127." + std::to_string(i) + ".0.1")) << i;
        admin.from("127.0.51.1");
        ASSERT_TRUE(admin.open(port_));
        std::vector<std::string> from;
        std::vector<int> flood;
        for (size_t i = 0; i < kFlood; ++i) {
            from.push_back("127." + std::to_string(100 + i * 2 / 3 % 150) + "." + std::to_string(i % 3) + ".1");
            flood.push_back(connect_loopback(port_, from.back().c_str()));
            ASSERT_GE(flood.back(), 0) << i;
        }
        // Every one of them let in: held by the door, or closed by it.
        ASSERT_TRUE(eventually([&] {
            size_t seen = 0;
            for (size_t i = 0; i < kFlood; ++i)
                seen += closed_by_server(flood[i]) ? 1 : 0;
            std::set<std::string> addresses(from.begin(), from.end());
            for (const std::string &a : addresses)
                seen += open_at(a);
            return seen == kFlood;
        }));
        // What the flood left is given back (the door's indexes sized anew
        // to what they hold, as once a flood is gone) with none of what
        // the door holds forgotten: what follows goes on as it would.
        const auto held = [] { return std::pair(ws::door_connections(""), ws::door_closable()); };
        const auto before = on_loop(held);
        EXPECT_EQ(on_loop([&] {
                      ws::door_compact();
                      return held();
                  }),
                  before);
        EXPECT_TRUE(login(admin));
        EXPECT_EQ(std::count_if(flood.begin(), flood.end(), closed_by_server), static_cast<long>(kFlood - 1));
        // One made room for the operator's websocket, one for the flood's
        // first; the flood's later ones took the places of its own.
        EXPECT_EQ(std::count_if(idle.begin(), idle.end(), [](auto &c) { return c->closed_by_now(); }), 2);
        for (ws_client *c : {&op, &admin}) {
            ASSERT_TRUE(c->send_text("probe/level"));
            EXPECT_TRUE(c->reply_with("\"ref\":\"probe/level\""));
        }
        for (const int fd : flood)
            close(fd);
    });
}

// A second tab of a logged-in operator, its handshake sent with his
// session's cookie, is his from its head: newcomers that come with it,
// before the library has read its handshake, close others; it is
// answered and bound to his session.
TEST_F(Door, ATabOpenedWithAnOperatorsCookieIsHisFromItsHead)
{
    constexpr size_t kTotal = 8;
    ws::state().door_limits.total = kTotal;
    drive([&] {
        ws_client op;
        ASSERT_TRUE(operator_page(op, port_, "127.0.50.1"));
        std::vector<std::unique_ptr<ws_client>> idle;
        for (size_t i = 1; i < kTotal; ++i)
            ASSERT_TRUE(opened(idle, port_, "127." + std::to_string(80 + i) + ".0.1")) << i;
        const std::string handshake = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                      "Sec-WebSocket-Protocol: sv-ws\r\nCookie: ZWSUI_SESSION=" +
                                      op.session() + "\r\n\r\n";
        // On the loop's thread: the door hears of them all at once, the tab
        // first, and lets them in before the library reads anything.
        const auto [tab, flood] = on_loop([&] {
            std::pair<int, std::vector<int>> fds{sent(port_, "127.0.50.1", handshake), {}};
            for (int i = 0; i < 24; ++i)
                fds.second.push_back(connect_loopback(port_, ("127." + std::to_string(100 + i) + ".0.1").c_str()));
            return fds;
        });
        ASSERT_GE(tab, 0);
        EXPECT_EQ(status_on(tab), 101);
        EXPECT_TRUE(eventually([] {
            return std::count_if(ws::state().clients.begin(), ws::state().clients.end(),
                                 [](const ws::ws_client &c) { return c.wsi && ws::ws_proven(c); }) == 2;
        }));
        ASSERT_TRUE(op.send_text("probe/level"));
        EXPECT_TRUE(op.reply_with("\"ref\":\"probe/level\""));
        close(tab);
        for (const int fd : flood)
            close(fd);
    });
}

// The door in a network namespace of its own, every address of
// 2001:db8::/32 the loopback's, as at a card started with 1,024
// descriptors (896 connections).
class DoorFlood : public WsNetFixture {
protected:
    void SetUp() override
    {
        WsNetFixture::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(net_->add_local_route("2001:db8::", 32));
        for (const char *a : {"2001:db8:1:2::1", "2001:db8:1:3::1"})
            ASSERT_TRUE(net_->add_address(a)) << a;
        ws::set_listen_interface(nullptr);
        ws::state().door_limits.total = 896;
        ws::ws_restart();
    }

    // Two threads connecting as fast as the door takes them, each
    // connection from a fresh /48 (one or two per network), sending a
    // websocket handshake or nothing. Each thread has at most `ahead`
    // connections the server has not answered yet (its handshake answered,
    // or the connection closed), so that the card's queue of connections
    // not yet accepted stays short however slow the machine: an operator's
    // connection waits there no longer beside the flood than without it.
    // What each connection of a flood sends: nothing, a websocket
    // handshake, or a handshake and, once it is answered, a wrong login.
    enum class sends { nothing, handshake, wrong_login };

    struct flood {
        std::atomic<bool> stop{false};
        std::atomic<size_t> made{0};
        std::vector<std::thread> threads;

        void start(int port, sends what)
        {
            // Without handshakes the connections the door holds are
            // answered only when it closes them: either thread alone may
            // fill it.
            const size_t ahead = what != sends::nothing ? 32 : 896 / 2 + 32;
            for (int t = 0; t < 2; ++t)
                threads.emplace_back([=, this] { run(port, t, what, ahead); });
        }
        void join()
        {
            stop = true;
            for (auto &t : threads)
                t.join();
        }
        void run(int port, int t, sends what, size_t ahead)
        {
            const std::string head = "GET / HTTP/1.1\r\nHost: [::1]\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                     "Sec-WebSocket-Protocol: sv-ws\r\n\r\n";
            // A masked text frame (mask key 0) of a wrong admin login.
            const std::string guess = "websocket/auth admin_" + std::string(128, '0');
            const std::string login =
                std::string{'\x81', '\xfe', '\0', static_cast<char>(guess.size()), '\0', '\0', '\0', '\0'} + guess;
            const int answers = epoll_create1(EPOLL_CLOEXEC);
            std::unordered_set<int> waiting; // not answered yet
            std::deque<int> open;
            for (unsigned k = 0; !stop;) {
                if (waiting.size() >= ahead) {
                    epoll_event ev[64];
                    const int n = epoll_wait(answers, ev, 64, 100); // the time only to see `stop`
                    for (int i = 0; i < n; ++i) {
                        const int fd = ev[i].data.fd;
                        epoll_ctl(answers, EPOLL_CTL_DEL, fd, nullptr);
                        waiting.erase(fd);
                        char in[512];
                        if (what == sends::wrong_login && recv(fd, in, sizeof in, MSG_DONTWAIT) > 0)
                            send(fd, login.data(), login.size(), MSG_NOSIGNAL);
                    }
                    continue;
                }
                // Networks 2001:db8:N::/48 with N from 0x100 up, a thread's
                // own half; every third connection shares the network of the
                // one before. Guessers come from 256 networks again and
                // again, as one holding 256 /16s does.
                const unsigned nets = what == sends::wrong_login ? 128 : 0x7000;
                const unsigned net = 0x100 + static_cast<unsigned>(t) * 0x7000 + (k - k / 3) % nets;
                sockaddr_in6 from{}, to{};
                from.sin6_family = to.sin6_family = AF_INET6;
                char text[64];
                std::snprintf(text, sizeof text, "2001:db8:%x::%x", net, 1 + k % 3);
                ++k;
                inet_pton(AF_INET6, text, &from.sin6_addr);
                to.sin6_addr = in6addr_loopback;
                to.sin6_port = htons(static_cast<uint16_t>(port));
                const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const int one = 1;
                constexpr int kFreebind = 78; // IPV6_FREEBIND: an address of the local route, not one of lo's
                setsockopt(fd, IPPROTO_IPV6, kFreebind, &one, sizeof one);
                epoll_event ev{};
                ev.events = EPOLLIN | EPOLLRDHUP;
                ev.data.fd = fd;
                if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
                    connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 ||
                    epoll_ctl(answers, EPOLL_CTL_ADD, fd, &ev) != 0) {
                    close(fd);
                    continue;
                }
                if (what != sends::nothing)
                    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
                waiting.insert(fd);
                open.push_back(fd);
                // The oldest go once the door has long closed them.
                if (open.size() > 2048) {
                    waiting.erase(open.front());
                    close(open.front());
                    open.pop_front();
                }
                ++made;
            }
            for (const int fd : open)
                close(fd);
            close(answers);
        }
    };

    // The operator's page, open before the flood, stays usable, and the
    // admin logs in beside the flood within five seconds.
    void login_beside(sends flooding_with, const char *what)
    {
        drive([&] {
            ws_client page;
            ASSERT_TRUE(operator_page(page, port_, "2001:db8:1:3::1"));
            flood f;
            f.start(port_, flooding_with);
            // Full, and every place taken twice again since.
            const bool full = eventually([] { return open_at("") == 896; });
            const size_t made = f.made;
            // Wrong logins: each of the flood's networks tried several
            // times already, as they do from then on.
            const size_t more = flooding_with == sends::wrong_login ? 8 * 256 : 2 * 896;
            const bool flooding = full && eventually([&] { return f.made >= made + more; });
            ws_client admin;
            const auto start = clock::now();
            const bool in = flooding && admin_logs_in(admin, port_, "2001:db8:1:2::1", what);
            const double took = std::chrono::duration<double>(clock::now() - start).count();
            f.join();
            ASSERT_TRUE(flooding);
            EXPECT_TRUE(in);
            EXPECT_LT(took, 5);
            for (ws_client *c : {&page, &admin}) {
                ASSERT_TRUE(c->send_text("probe/level"));
                EXPECT_TRUE(c->reply_with("\"ref\":\"probe/level\""));
            }
        });
    }
};

// Each connection of the flood from a fresh network, one or two each: the
// flood closes its own newest connections, which have sent nothing, before
// the operator's, whose head came at once.
TEST_F(DoorFlood, TheOperatorLogsInBesideAFloodOfNewConnections)
{
    login_beside(sends::nothing, "a flood of new connections from fresh networks");
}

// The flood sends a websocket handshake on each: it keeps each connection
// as long as the operator's, its newest last.
TEST_F(DoorFlood, TheOperatorLogsInBesideAFloodOfWebsocketHandshakes)
{
    login_beside(sends::handshake, "a flood of websocket handshakes from fresh networks");
}

// Each websocket of the flood sends a wrong admin login after its
// handshake, from 256 networks again and again: the card's brake hears one
// login a second and refuses the others unheard, so that those networks
// never fail, but they press, and the operator's login from a network that
// never failed goes before them.
TEST_F(DoorFlood, TheOperatorLogsInBesideAFloodOfWrongLogins)
{
    login_beside(sends::wrong_login, "a flood of wrong logins from 256 networks");
}

} // namespace
