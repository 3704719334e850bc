// Uploads through "/upload" (curl as the browser) and download links under
// "/pub": who may upload, where files land, what is refused, what a cut
// upload leaves, settings profiles, and links made on request.
#include "door_checks.h"
#include "ws_fixture.h"

#include <kerrow/cuvent.h>
#include <kerrow/store.h>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace wstest;
namespace fs = std::filesystem;

std::string read_file(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int open_fds()
{
    int n = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// The answer on the connection within 30 s, as far as it came before the
// server closed it.
std::string reply_on(int fd)
{
    std::string buf;
    const auto deadline = clock::now() + std::chrono::seconds(30);
    while (buf.find("</html>") == std::string::npos && read_some(fd, buf, deadline)) {
    }
    return buf;
}

class Uploads : public WsFixture {
protected:
    void SetUp() override
    {
        WsFixture::SetUp();
        media_ = root_ / "media/hd0/media";
        fs::create_directories(media_);
    }

    // A logged-in browser session (from the client thread); the client
    // stays open for the test's length.
    std::string logged_in_session()
    {
        browser_ = std::make_unique<ws_client>();
        if (!browser_->open(port_) || !login(*browser_))
            return "";
        return browser_->session();
    }

    // POSTs a file as the page's form does; answers the HTTP status.
    int upload(const std::string &session, const fs::path &file, const std::string &name, const std::string &query = "")
    {
        return curl_upload(port_, session, file.string(), name, query);
    }

    fs::path file(const std::string &name, const std::string &content)
    {
        const fs::path p = root_ / ("src-" + name);
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    std::vector<std::string> names(const fs::path &dir)
    {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(dir, ec))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // An upload that stays on its way: its head, declaring `length` bytes
    // of body, and the first bytes of its file. Answers the connection.
    int begin_upload(const std::string &session, const std::string &name, size_t length, const std::string &query)
    {
        const int fd = connect_loopback(port_);
        const std::string body_head = "--XyZ\r\nContent-Disposition: form-data; name=\"uploadfile\"; filename=\"" +
                                      name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                                      std::string(5000, 'c');
        if (fd >= 0 &&
            !send_all(fd, "POST /upload?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: ZWSUI_SESSION=" + session +
                              "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                              std::to_string(length) + "\r\n\r\n" + body_head))
            ADD_FAILURE() << "cannot send the upload of " << name;
        return fd;
    }

    // Whether the upload begun on fd has its file staged in dir as the n-th
    // there: false as soon as the server answers it instead (a refusal),
    // so that a test meeting a fault fails at once.
    bool staged_as(int fd, const fs::path &dir, size_t n)
    {
        return eventually([&] { return names(dir).size() >= n || closed_by_server(fd); }, 30) &&
               names(dir).size() == n && !closed_by_server(fd);
    }

    // A file of a form: its name and bytes.
    struct part {
        std::string name, content;
    };
    // POSTs the files as one form, as a page's form with several files
    // does, on a connection of its own; answers the reply as far as it came
    // within 30 s (its status line, then the page with the reason).
    std::string post_form(const std::string &session, const std::vector<part> &parts, const std::string &query = "")
    {
        std::string body;
        for (const part &p : parts)
            body += "--XyZ\r\nContent-Disposition: form-data; name=\"uploadfile\"; filename=\"" + p.name +
                    "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + p.content + "\r\n";
        body += "--XyZ\r\nContent-Disposition: form-data; name=\"uploadsubmit\"\r\n\r\nUpload\r\n--XyZ--\r\n";
        const int fd = connect_loopback(port_);
        std::string reply;
        if (fd < 0 || !send_all(fd, "POST /upload" + (query.empty() ? "" : "?" + query) +
                                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: ZWSUI_SESSION=" + session +
                                        "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body))
            ADD_FAILURE() << "cannot send the form";
        else
            reply = reply_on(fd);
        if (fd >= 0)
            close(fd);
        return reply;
    }

    fs::path media_;
    std::unique_ptr<ws_client> browser_;
};

// The status of a reply ("HTTP/1.1 400 Bad Request" gives 400; 0 when none
// came).
int status_of(const std::string &reply) { return reply.starts_with("HTTP/1.1 ") ? std::atoi(reply.c_str() + 9) : 0; }

// The status line of what the server answers on the connection within 30 s
// ("" when nothing came).
std::string status_line(int fd)
{
    std::string buf;
    const auto deadline = clock::now() + std::chrono::seconds(30);
    while (buf.find("\r\n") == std::string::npos && read_some(fd, buf, deadline)) {
    }
    return buf.substr(0, buf.find("\r\n"));
}

TEST_F(Uploads, ALoggedInUploadLandsInTheMediaDirectoryReplacingANamesake)
{
    std::ofstream(media_ / "clip.ts") << "old";
    drive([&] {
        const std::string session = logged_in_session();
        ASSERT_EQ(session.size(), 40u);
        EXPECT_EQ(upload(session, file("a", "new bytes"), "clip.ts"), 200);
        EXPECT_EQ(read_file(media_ / "clip.ts"), "new bytes");
        EXPECT_EQ(names(media_), std::vector<std::string>{"clip.ts"}); // no temporary left
    });
}

TEST_F(Uploads, RefusedWithoutLoginOrWithABadName)
{
    drive([&] {
        const fs::path src = file("x", "payload");
        EXPECT_EQ(upload("", src, "x.ts"), 403);
        ws_client anonymous;
        ASSERT_TRUE(anonymous.open(port_));
        EXPECT_EQ(upload(anonymous.session(), src, "x.ts"), 403);
        EXPECT_EQ(upload(std::string(40, 'a'), src, "x.ts"), 403);

        const std::string session = logged_in_session();
        for (const char *bad : {"../../x", ".hidden", "..", "a/b", "a\\\\b"})
            EXPECT_EQ(upload(session, src, bad), 400) << bad;
        // A form without a file uploads nothing.
        const std::string code =
            output_of({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-b", "ZWSUI_SESSION=" + session, "-F",
                       "uploadsubmit=Upload", "http://127.0.0.1:" + std::to_string(port_) + "/upload"});
        EXPECT_EQ(code, "400");
        EXPECT_TRUE(names(media_).empty());
        EXPECT_FALSE(fs::exists(root_ / "x"));
        EXPECT_FALSE(fs::exists(root_ / "media/x"));
    });
}

// A file's name is one the operator's page shows as it is: any other is
// refused 400 with the reason, whoever brings it, and nothing lands.
TEST_F(Uploads, ANameThePageCannotShowAsItIsIsRefusedWithTheReason)
{
    const std::string chars =
        "a file name holds letters, digits, . _ - + ( ) , and single spaces between them, nothing else";
    const struct {
        std::string name, why;
    } cases[] = {
        {"!@#", chars},
        {"x!@#{ref:websocket,value:Admin}!@#", chars},
        {"<img src=x onerror=alert(1)>.bin", chars},
        {"\xE2\x80\xAEgpj.exe", chars}, // right-to-left override
        {" lead.bin", chars},
        {"$(reboot).bin", chars},
        {"a\xFF.bin", "a file name is UTF-8 text"},
        {std::string(64, 'n'), "a file name is 1 to 63 bytes long"},
        {".hidden", "a file name does not begin with a dot"},
    };
    drive([&] {
        ws_client agent;
        ASSERT_TRUE(agent.open(port_));
        ASSERT_TRUE(agent_login(agent));
        for (const std::string &session : {logged_in_session(), agent.session()})
            for (const auto &c : cases) {
                on_loop(open_log_brakes);
                const std::string reply = post_form(session, {{c.name, "bytes"}});
                EXPECT_EQ(status_of(reply), 400) << c.name;
                EXPECT_NE(reply.find(c.why), std::string::npos) << c.name << ": " << reply;
                EXPECT_EQ(log_.count("Upload refused: " + c.why + "."), 1) << c.name;
                log_.clear();
            }
        EXPECT_EQ(status_of(post_form(agent.session(), {{"clip (2) \xC3\xA9t\xC3\xA9.ts", "bytes"}})), 200);
    });
    EXPECT_EQ(names(media_), std::vector<std::string>{"public"});
    EXPECT_EQ(names(media_ / "public"), std::vector<std::string>{"clip (2) \xC3\xA9t\xC3\xA9.ts"});
}

TEST_F(Uploads, ACutUploadLeavesNoFileNorDescriptorAndMarksNothingForTheNext)
{
    drive([&] {
        const std::string session = logged_in_session();
        const int fds = on_loop([] { return open_fds(); });
        // A certificate upload that stops in the middle of its body.
        int fd = connect_loopback(port_);
        ASSERT_GE(fd, 0);
        const std::string body_head =
            "--XyZ\r\nContent-Disposition: form-data; name=\"uploadfile\"; filename=\"cut.pem\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" +
            std::string(5000, 'c');
        ASSERT_TRUE(
            send_all(fd, "POST /upload?security HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: ZWSUI_SESSION=" + session +
                             "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: 100000\r\n\r\n" +
                             body_head));
        // The partial file exists while the body is on its way.
        const fs::path staging = root_ / "tmp/security/https-customer-certificate";
        EXPECT_TRUE(eventually([&] { return !names(staging).empty(); }));
        close(fd);
        EXPECT_TRUE(eventually([&] { return names(staging).empty() && open_fds() == fds; }))
            << names(staging).size() << " files, " << open_fds() - fds << " descriptors more";

        // The next upload, without a query, is an ordinary file.
        EXPECT_EQ(upload(session, file("n", "plain"), "next.pem"), 200);
        EXPECT_EQ(read_file(media_ / "next.pem"), "plain");
    });
}

TEST_F(Uploads, SettingsProfilesAreVerifiedAndInstalled)
{
    // The framework watches the directory's times (in seconds): an old one
    // makes the new file seen at once.
    const fs::path profiles = root_ / "var/local/solvera/profiles";
    fs::create_directories(profiles);
    fs::last_write_time(profiles, fs::file_time_type::clock::now() - std::chrono::hours(1));
    drive([&] {
        const std::string session = logged_in_session();
        EXPECT_EQ(upload(session, file("p", "{}"), "mine.pfl", "profile"), 200);
        EXPECT_TRUE(fs::exists(root_ / "var/local/solvera/profiles/mine.pfl"));
        EXPECT_TRUE(eventually([] { return kd_param_get_by_route("frame/settings_profiles/mine") != nullptr; }));
        EXPECT_EQ(upload(session, file("q", "{}"), "mine.txt", "profile"), 400);
        EXPECT_FALSE(fs::exists(root_ / "var/local/solvera/profiles/mine.txt"));
        EXPECT_TRUE(names(media_).empty());
    });
}

TEST_F(Uploads, DownloadLinksOnRequest)
{
    fs::create_directories(root_ / "data/dir");
    std::ofstream(root_ / "data/report.txt") << "report v1";
    std::ofstream(root_ / "data/other.txt") << "report v2";
    std::ofstream(root_ / "data/dir/inside.txt") << "inside";
    const auto publish = [](const char *path) {
        kd_cuvent_emit(nullptr, "request_publish_dir", const_cast<char *>(path));
        return 0;
    };
    drive([&] {
        on_loop([&] { return publish("/data/report.txt"); });
        EXPECT_EQ(http_get(port_, "/pub/report.txt").body, "report v1");
        on_loop([&] { return publish("/data/dir"); });
        EXPECT_EQ(http_get(port_, "/pub/dir/inside.txt").body, "inside");
        on_loop([&] { return publish("/data/missing.txt"); });
        EXPECT_EQ(http_get(port_, "/pub/missing.txt").status, 404);
        // Publishing the same name again replaces the link.
        fs::rename(root_ / "data/report.txt", root_ / "data/old.txt");
        fs::rename(root_ / "data/other.txt", root_ / "data/report.txt");
        on_loop([&] { return publish("/data/report.txt"); });
        EXPECT_EQ(http_get(port_, "/pub/report.txt").body, "report v2");
    });
    EXPECT_EQ(log_.count("Unable to create download link for '/data/missing.txt'. File does not exist."), 1);
}

TEST_F(Uploads, StagingIsPrivateAndNeverThroughALink)
{
    fs::create_directories(root_ / "elsewhere");
    fs::create_directories(root_ / "tmp");
    fs::create_directory_symlink(root_ / "elsewhere", root_ / "tmp/security");
    drive([&] {
        const std::string session = logged_in_session();
        EXPECT_EQ(upload(session, file("c", "cert"), "site.pem", "security"), 500);
        EXPECT_TRUE(names(root_ / "elsewhere").empty());
        EXPECT_EQ(upload(session, file("p", "{}"), "mine.pfl", "profile"), 200);
        EXPECT_EQ(fs::status(root_ / "tmp/settings-profiles/https-settings-profiles").permissions() & fs::perms::all,
                  fs::perms::owner_all);
    });
}

// An upload over its limit is answered 413 and leaves no file, whole or
// partial; one at the limit is taken. A body without a length (chunked) is
// refused: its framing would end up in the file.
TEST_F(Uploads, TooLargeUploadsAreRefusedAndLeaveNothing)
{
    const ws::upload_limits saved = ws::g_upload_limits;
    ws::g_upload_limits.file = 200u << 10;
    ws::g_upload_limits.staged = 20u << 10;
    const fs::path certs = root_ / "tmp/security/https-customer-certificate";
    drive([&] {
        const std::string session = logged_in_session();
        ASSERT_EQ(session.size(), 40u);
        const struct {
            size_t size;
            const char *query;
            bool chunked;
            int status;
        } cases[] = {
            {(200u << 10) + 1, "", false, 413},
            {(200u << 10) + 1, "", true, 411},
            {3u << 20, "", false, 413},
            {(20u << 10) + 1, "security", false, 413},
            {(20u << 10) + 1, "profile", false, 413},
            {200u << 10, "", false, 200},
            {1000, "", true, 411},
        };
        for (const auto &c : cases) {
            const fs::path src = file("big", std::string(c.size, 'u'));
            std::vector<std::string> form = {"-F", "uploadfile=@" + src.string() + ";filename=\"big.ts\"", "-F",
                                             "uploadsubmit=Upload"};
            if (c.chunked)
                form.insert(form.end(), {"-H", "Transfer-Encoding: chunked"});
            form.push_back("http://127.0.0.1:" + std::to_string(port_) + "/upload" + (*c.query ? "?" : "") + c.query);
            const std::vector<std::string> cmd = curl_post(session, form);
            const std::string what = std::to_string(c.size) + " " + c.query + (c.chunked ? " chunked" : "");
            EXPECT_EQ(output_of(cmd), std::to_string(c.status)) << what;
            if (c.status != 200) {
                EXPECT_TRUE(names(media_).empty()) << what;
                EXPECT_TRUE(names(certs).empty()) << what;
                EXPECT_TRUE(names(root_ / "tmp/settings-profiles/https-settings-profiles").empty()) << what;
            } else {
                EXPECT_EQ(read_file(media_ / "big.ts"), std::string(c.size, 'u')) << what;
                fs::remove(media_ / "big.ts");
            }
        }
        EXPECT_EQ(names(media_), std::vector<std::string>{});
    });
    ws::g_upload_limits = saved;
}

// An upload refused from its head alone (a body without a length, one
// past the limit, one past the room of the card's memory) is answered at
// once, and a client still sending its body reads the answer whole: the
// server reads and drops up to 1 MiB of body after it (an operator's
// upload within the limit: all of it), keeps nothing, and closes the
// connection past that, or when the body's time is out; a body read to its
// end leaves the connection to the next request. The client
// sends its body once the answer has come and reads it only then, as curl
// and browsers send on while an answer waits; its send buffer is kept
// small, so that each piece goes only as the server reads: a reset on the
// way is a failed send.
TEST_F(Uploads, AnUploadRefusedAtOnceIsAnsweredToAClientStillSendingItsBody)
{
    const ws::upload_limits saved = ws::g_upload_limits;
    constexpr size_t kPiece = 64u << 10, kDropped = 1u << 20;
    ws::g_upload_limits.file = 200u << 10;
    ws::g_upload_limits.staged = 2 * kDropped;
    ws::g_upload_limits.memory = kDropped / 2;
    const std::string chunk = "FFF8\r\n" + std::string(kPiece - 8, 'c') + "\r\n"; // 65,528 bytes as one chunk
    const struct {
        const char *what, *query;
        std::string framing, piece, answer;
        size_t body;  // sent before the answer is read
        bool goes_on; // its body ends within the bound
    } cases[] = {
        {"a chunked body", "", "Transfer-Encoding: chunked", chunk, "HTTP/1.1 411 Length Required", kDropped, false},
        {"a body past the limit", "", "Content-Length: " + std::to_string(3 * kDropped), std::string(kPiece, 'u'),
         "HTTP/1.1 413 Request Entity Too Large", kDropped, false},
        {"a body past the room of the card's memory", "?profile", "Content-Length: " + std::to_string(2 * kDropped),
         std::string(kPiece, 'p'), "HTTP/1.1 503 Service Unavailable", 2 * kDropped, true},
    };
    const fs::path staging = root_ / "tmp/settings-profiles/https-settings-profiles";
    drive([&] {
        const std::string session = logged_in_session();
        ASSERT_EQ(session.size(), 40u);
        // A refused upload that has sent `body` bytes of its body after
        // its answer came (unread); -1 when a send failed.
        const auto refused = [&](const auto &c, size_t body) {
            const int fd = connect_loopback(port_);
            const int buffer = 16 << 10;
            if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer) != 0 ||
                !send_all(fd, std::string("POST /upload") + c.query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                                  "ZWSUI_SESSION=" + session + "\r\nContent-Type: multipart/form-data; " +
                                  "boundary=XyZ\r\n" + c.framing + "\r\n\r\n")) {
                ADD_FAILURE() << c.what << ": cannot send the head";
                if (fd >= 0)
                    close(fd);
                return -1;
            }
            pollfd answer{fd, POLLIN, 0};
            EXPECT_EQ(poll(&answer, 1, 30000), 1) << c.what << ": no answer to the head";
            for (size_t sent = 0; sent < body; sent += kPiece)
                if (!send_all(fd, c.piece)) {
                    ADD_FAILURE() << c.what << ": the server reset the connection after " << sent << " bytes";
                    close(fd);
                    return -1;
                }
            return fd;
        };
        for (const auto &c : cases) {
            on_loop(open_log_brakes);
            log_.clear();
            const int fd = refused(c, c.body);
            if (fd < 0)
                continue;
            const std::string reply = reply_on(fd);
            EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.answer) << c.what;
            EXPECT_NE(reply.find("</html>"), std::string::npos) << c.what << ": " << reply;
            if (c.goes_on) {
                EXPECT_TRUE(send_all(fd, "GET /none HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) << c.what;
                EXPECT_EQ(status_line(fd), "HTTP/1.1 404 Not Found") << c.what;
            } else {
                send_all(fd, c.piece); // past the bound: it may be cut off on the way
                EXPECT_TRUE(server_closes(fd)) << c.what;
                EXPECT_EQ(log_.count("Body of a refused upload past 1048576 bytes: closing the connection."), 1)
                    << c.what;
            }
            close(fd);
            EXPECT_TRUE(names(media_).empty()) << c.what;
            EXPECT_TRUE(names(staging).empty()) << c.what;
        }
        // A client that stops sending is closed once its body's time is
        // out, as any slow body is.
        const int fd = refused(cases[0], kPiece);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(status_line(fd), cases[0].answer);
        on_loop(open_log_brakes);
        log_.clear();
        on_loop([] {
            ws::state().door_limits.body_rate = 1e12;
            return ws::state().door_limits.head_seconds = 0;
        });
        EXPECT_TRUE(server_closes(fd));
        EXPECT_EQ(log_.count("not whole in time: closing the connection"), 1);
        close(fd);
    });
    ws::g_upload_limits = saved;
}

// A session expires ten hours after it was last bound to a page: from then
// on its cookie uploads nothing, neither an ordinary file nor a certificate
// nor a settings profile, though its record is still kept (its page closed
// before, so nothing else has logged it out). Ten seconds before, the same
// upload is taken (a certificate that is no certificate is checked and
// refused 400).
TEST_F(Uploads, AnExpiredSessionsCookieUploadsNothing)
{
    static long ahead = 0;
    ws::session_now = [] {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        tv.tv_sec += ahead;
        return tv;
    };
    const struct {
        const char *query, *name;
        int before;
    } kinds[] = {{"", "clip.ts", 200}, {"security", "junk.pem", 400}, {"profile", "mine.pfl", 200}};
    drive([&] {
        for (const auto &k : kinds) {
            const std::string session = logged_in_session();
            ASSERT_EQ(session.size(), 40u);
            browser_->close_now();
            ASSERT_TRUE(eventually([&] {
                const ws::ws_client *c = ws::find_session(session);
                return c && !c->wsi;
            }));
            on_loop([] { return ahead += 36000 - 10; });
            EXPECT_EQ(upload(session, file("f", "{}"), k.name, k.query), k.before) << k.name;
            on_loop([] { return ahead += 20; });
            EXPECT_TRUE(
                on_loop([&] { return ws::find_session(session) && ws::ws_logged_in(*ws::find_session(session)); }));
            fs::remove(media_ / k.name);
            EXPECT_EQ(upload(session, file("f", "{}"), k.name, k.query), 403) << k.name;
            EXPECT_FALSE(fs::exists(media_ / k.name)) << k.name;
        }
    });
    ws::session_now = [] {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        return tv;
    };
}

// Logged in with the public password, a browser stages nothing (its own
// certificate and key, a settings profile) and keeps none in the card's
// memory: each is refused 403 with its line, and the card's certificate and
// the staging directories stay as they were. The files it may bring land
// in the media directory's folder of public uploads, which the card reads
// nothing from: a firmware package or a key table of an operator's name
// beside his, never over one that is there, not even its own, and no more
// files than its share holds.
TEST_F(Uploads, TheAgentStagesNothingAndItsFilesLandApart)
{
    const ws::public_share saved_share = ws::g_public_share;
    OwnMediaDisk disk(root_.path(), "64m");
    if (!disk.ok())
        GTEST_SKIP() << "needs root for a media disk of its own";
    std::ofstream(media_ / "fw-9.vorpt.tgz") << "the operator's package";
    const fs::path certs = root_ / "var/local/solvera/security/https-customer-certificate";
    fs::create_directories(certs);
    std::ofstream(certs / "site.pem") << "the operator's certificate";
    const std::string key = root_ / "k.pem", crt = root_ / "c.pem";
    ASSERT_EQ(rigproc::capture({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt,
                                "-subj", "/CN=agent-was-here", "-days", "2"},
                               rigproc::errors::apart)
                  .status,
              0);
    const fs::path its_own = file("both", read_file(key) + read_file(crt));
    const std::string staging[] = {root_ / "tmp/security/https-customer-certificate",
                                   root_ / "tmp/settings-profiles/https-settings-profiles"};
    const std::string tmp_before = [&] {
        fs::create_directories(root_ / "tmp");
        std::string all;
        for (const std::string &n : names(root_ / "tmp"))
            all += n + " ";
        return all;
    }();
    drive([&] {
        browser_ = std::make_unique<ws_client>();
        ASSERT_TRUE(browser_->open(port_));
        ASSERT_TRUE(agent_login(*browser_));
        const std::string session = browser_->session();
        const struct {
            fs::path src;
            const char *name, *query;
            std::string why;
        } refused[] = {
            {its_own, "agent.pem", "security", "an account whose password is public changes no certificate or key"},
            {file("p", "{}"), "mine.pfl", "profile", "an account whose password is public changes no settings profile"},
        };
        for (const auto &r : refused) {
            on_loop(open_log_brakes);
            EXPECT_EQ(upload(session, r.src, r.name, r.query), 403) << r.name;
            EXPECT_EQ(log_.count(r.why), 1) << r.name;
        }
        EXPECT_EQ(read_file(media_ / "fw-9.vorpt.tgz"), "the operator's package");
        EXPECT_EQ(names(certs), std::vector<std::string>{"site.pem"});
        EXPECT_EQ(on_loop([] {
                      char *v = nullptr;
                      const bool saved = kd_store_load_string(nullptr, "frame/certificatefilepath", &v) == 0;
                      std::free(v);
                      return saved;
                  }),
                  false);
        EXPECT_FALSE(fs::exists(root_ / "var/local/solvera/profiles/mine.pfl"));
        for (const std::string &dir : staging)
            EXPECT_TRUE(names(dir).empty()) << dir;

        // A name once, apart: not again, though the file is its own.
        EXPECT_EQ(upload(session, file("fw", "the agent's package"), "fw-9.vorpt.tgz"), 200);
        EXPECT_EQ(upload(session, file("n1", "new"), "keys.pub.csv"), 200);
        on_loop(open_log_brakes);
        EXPECT_EQ(upload(session, file("n2", "newer"), "keys.pub.csv"), 403);
        EXPECT_EQ(log_.count("an account whose password is public replaces no file"), 1);
        EXPECT_EQ(read_file(media_ / "public/keys.pub.csv"), "new");
        EXPECT_EQ(read_file(media_ / "public/fw-9.vorpt.tgz"), "the agent's package");
        EXPECT_EQ(read_file(media_ / "fw-9.vorpt.tgz"), "the operator's package");
        EXPECT_EQ(names(media_), (std::vector<std::string>{"fw-9.vorpt.tgz", "public"}));
        EXPECT_EQ(names(media_ / "public"), (std::vector<std::string>{"fw-9.vorpt.tgz", "keys.pub.csv"}));
        // Its files are counted, however small.
        on_loop([] { return ws::g_public_share.files = 2; });
        on_loop(open_log_brakes);
        EXPECT_EQ(upload(session, file("n3", "more"), "more.ts"), 507);
        EXPECT_EQ(log_.count("an account whose password is public keeps at most 2 files on the media disk"), 1);
        on_loop([&] { return ws::g_public_share.files = saved_share.files; });

        // Without its media directory the card would keep the file in memory.
        fs::remove_all(media_);
        on_loop(open_log_brakes);
        EXPECT_EQ(upload(session, file("m", "bytes"), "clip.ts"), 403);
        EXPECT_EQ(log_.count("an account whose password is public keeps no file in the card's memory"), 1);
        std::string tmp_after;
        for (const std::string &n : names(root_ / "tmp"))
            tmp_after += n + " ";
        EXPECT_EQ(tmp_after, tmp_before);
    });
}

// On a media disk of 8 MiB of its own, logged in with the public password,
// a browser keeps at most a quarter of it (2 MiB), and never takes its last
// quarter: past either its upload is answered 507 at once with the reason.
// An operator's upload that does not fit the room left is answered 507 at
// once; one that finds the disk full on its way (something else filled it)
// is read to its end and answered 507, "the media disk is full", its
// partial file gone.
TEST_F(Uploads, ThePublicLoginKeepsToItsShareOfTheMediaDiskAndAFullDiskIsAnswered)
{
    OwnMediaDisk disk(root_.path(), "8m");
    if (!disk.ok())
        GTEST_SKIP() << "needs root for a media disk of its own";
    constexpr size_t kKiB = 1024;
    const std::string why_share = "an account whose password is public keeps at most 2.0 MiB on the media disk";
    const std::string why_room =
        "an account whose password is public leaves the media disk 2.0 MiB free for the operator";
    drive([&] {
        ws_client agent;
        ASSERT_TRUE(agent.open(port_));
        ASSERT_TRUE(agent_login(agent));
        const std::string public_session = agent.session();
        const std::string session = logged_in_session();
        const fs::path part = file("part", std::string(700 * kKiB, 'a'));
        EXPECT_EQ(upload(public_session, part, "a1.ts"), 200);
        EXPECT_EQ(upload(public_session, part, "a2.ts"), 200);
        // The answer's text, then its status.
        const std::string refused =
            output_of({"curl", "-s", "-w", "%{http_code}", "--max-time", "20", "-b", "ZWSUI_SESSION=" + public_session,
                       "-F", "uploadfile=@" + part.string() + ";filename=\"a3.ts\"", "-F", "uploadsubmit=Upload",
                       "http://127.0.0.1:" + std::to_string(port_) + "/upload"});
        EXPECT_NE(refused.find(why_share), std::string::npos) << refused;
        EXPECT_EQ(refused.substr(refused.size() - 3), "507");
        EXPECT_EQ(names(media_ / "public"), (std::vector<std::string>{"a1.ts", "a2.ts"}));

        // The operator takes the disk down to 2.5 MiB free: the agent may
        // no longer bring a file, nor the operator one of 3 MiB.
        fs::remove_all(media_ / "public");
        EXPECT_EQ(upload(session, file("fw", std::string(5632 * kKiB, 'f')), "fw.vorpt.tgz"), 200);
        on_loop(open_log_brakes);
        EXPECT_EQ(upload(public_session, part, "a4.ts"), 507);
        EXPECT_EQ(log_.count(why_room), 1);
        on_loop(open_log_brakes);
        EXPECT_EQ(upload(session, file("big", std::string(3072 * kKiB, 'b')), "big.ts"), 507);
        EXPECT_EQ(log_.count("the media disk has 2.5 MiB free for uploads, this one needs 3.0 MiB"), 1);

        // 2 MiB fit when it begins; then a file of 2 MiB takes the room.
        const std::string head =
            "--XyZ\r\nContent-Disposition: form-data; name=\"uploadfile\"; filename=\"late.ts\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n";
        const std::string tail = "\r\n--XyZ--\r\n";
        const size_t data = 2048 * kKiB;
        const int fd = begin_upload(session, "late.ts", head.size() + data + tail.size(), "");
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(eventually([&] { return names(media_).size() == 2; })); // its file is on its way
        std::ofstream(media_ / "filler.bin") << std::string(2048 * kKiB, 'x');
        EXPECT_TRUE(send_all(fd, std::string(data - 5000, 'c') + tail));
        const std::string reply = reply_on(fd);
        close(fd);
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 507 ") << reply;
        EXPECT_NE(reply.find("the media disk is full"), std::string::npos) << reply;
        EXPECT_EQ(names(media_), (std::vector<std::string>{"filler.bin", "fw.vorpt.tgz"}));
    });
}

// A request's files land together or not at all, each name once: one that
// names a file twice, or brings a second certificate, is refused 400 with
// the reason and leaves nothing, whoever sends it.
TEST_F(Uploads, ARequestsFilesLandTogetherEachNameOnce)
{
    const fs::path certs = root_ / "var/local/solvera/security/https-customer-certificate";
    drive([&] {
        ws_client agent;
        ASSERT_TRUE(agent.open(port_));
        ASSERT_TRUE(agent_login(agent));
        const std::string operator_session = logged_in_session();
        const struct {
            std::string session, query;
            std::vector<part> parts;
            std::string why;
        } cases[] = {
            {operator_session, "", {{"a.ts", "1"}, {"b.ts", "2"}, {"a.ts", "3"}}, "the request names a file twice"},
            {agent.session(), "", {{"a.ts", "1"}, {"a.ts", "2"}}, "the request names a file twice"},
            {operator_session,
             "security",
             {{"one.pem", "1"}, {"two.pem", "2"}},
             "a certificate or settings profile is uploaded alone, one file to a request"},
        };
        for (const auto &c : cases) {
            const std::string reply = post_form(c.session, c.parts, c.query);
            EXPECT_EQ(status_of(reply), 400) << c.why;
            EXPECT_NE(reply.find(c.why), std::string::npos) << reply;
        }
        EXPECT_TRUE(names(media_).empty() || names(media_) == std::vector<std::string>{"public"});
        EXPECT_TRUE(names(media_ / "public").empty());
        EXPECT_TRUE(names(certs).empty());
        // Together, as they came.
        EXPECT_EQ(status_of(post_form(operator_session, {{"a.ts", "1"}, {"b.ts", "2"}})), 200);
        EXPECT_EQ(read_file(media_ / "a.ts") + read_file(media_ / "b.ts"), "12");
    });
}

// The agent's files are counted one by one against its 100, whichever
// request brings them, its uploads on their way included: beside one of
// them at 98 files, a request of two is refused as a whole (507 with the
// reason, nothing of it kept); at 99 a request of ten is refused whole
// too, and one of one file takes the last place.
TEST_F(Uploads, TheAgentsFilesAreCountedOneByOneAcrossItsRequests)
{
    OwnMediaDisk disk(root_.path(), "64m");
    if (!disk.ok())
        GTEST_SKIP() << "needs root for a media disk of its own";
    const fs::path public_dir = media_ / "public";
    fs::create_directories(public_dir);
    for (int i = 0; i < 98; ++i)
        std::ofstream(public_dir / ("f" + std::to_string(i) + ".ts")) << "x";
    const std::string why = "an account whose password is public keeps at most 100 files on the media disk";
    const std::vector<part> ten = [] {
        std::vector<part> out;
        for (int i = 0; i < 10; ++i)
            out.push_back({"t" + std::to_string(i) + ".ts", "ten"});
        return out;
    }();
    drive([&] {
        ws_client agent;
        ASSERT_TRUE(agent.open(port_));
        ASSERT_TRUE(agent_login(agent));
        const std::string session = agent.session();
        const std::string head =
            "--XyZ\r\nContent-Disposition: form-data; name=\"uploadfile\"; filename=\"held.ts\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n";
        const std::string tail = "\r\n--XyZ--\r\n";
        const size_t data = 8000;
        const int fd = begin_upload(session, "held.ts", head.size() + data + tail.size(), "");
        ASSERT_TRUE(staged_as(fd, public_dir, 99));

        const std::string reply = post_form(session, {{"b1.ts", "1"}, {"b2.ts", "2"}});
        EXPECT_EQ(status_of(reply), 507);
        EXPECT_NE(reply.find(why), std::string::npos) << reply;
        EXPECT_EQ(names(public_dir).size(), 99u);
        EXPECT_FALSE(fs::exists(public_dir / "b1.ts"));

        ASSERT_TRUE(send_all(fd, std::string(data - 5000, 'c') + tail));
        EXPECT_EQ(status_line(fd), "HTTP/1.1 200 OK");
        close(fd);
        EXPECT_TRUE(fs::exists(public_dir / "held.ts"));
        EXPECT_EQ(status_of(post_form(session, ten)), 507);
        EXPECT_EQ(names(public_dir).size(), 99u);
        EXPECT_EQ(status_of(post_form(session, {ten.front()})), 200);
        EXPECT_EQ(status_of(post_form(session, {ten.back()})), 507);
    });
    EXPECT_EQ(names(public_dir).size(), 100u);
}

// On a media disk of 8 MiB of its own the agent keeps at most 2 MiB: its
// uploads on their way count together, so that while one of 1.5 MiB is on
// its way, another of 1000 KiB is refused at once; once the first is gone,
// its room comes back.
TEST_F(Uploads, TheAgentsParallelUploadsKeepToItsShareTogether)
{
    OwnMediaDisk disk(root_.path(), "8m");
    if (!disk.ok())
        GTEST_SKIP() << "needs root for a media disk of its own";
    const std::string why = "an account whose password is public keeps at most 2.0 MiB on the media disk";
    drive([&] {
        ws_client agent;
        ASSERT_TRUE(agent.open(port_));
        ASSERT_TRUE(agent_login(agent));
        const std::string session = agent.session();
        const int fd = begin_upload(session, "first.ts", 1536u << 10, "");
        ASSERT_TRUE(staged_as(fd, media_ / "public", 1));
        const std::string reply = post_form(session, {{"second.ts", std::string(1000u << 10, 's')}});
        EXPECT_EQ(status_of(reply), 507);
        EXPECT_NE(reply.find(why), std::string::npos) << reply;
        close(fd);
        ASSERT_TRUE(eventually([&] { return names(media_ / "public").empty(); }, 30));
        EXPECT_EQ(status_of(post_form(session, {{"second.ts", std::string(1000u << 10, 's')}})), 200);
    });
    EXPECT_EQ(names(media_ / "public"), std::vector<std::string>{"second.ts"});
}

// What uploads into the card's memory (/tmp: staged certificates and
// settings profiles, ordinary files on a card without its media directory)
// hold together is bounded, 32 MiB counted by the lengths their requests
// declare: of six settings profiles of 8 MiB on their way at once, four
// fit, and the others are answered 503 at once without a byte written, as
// is a small one while the four hold the room. One cut off leaves nothing
// and gives its room back; a profile checked and installed leaves no
// staged copy behind.
TEST_F(Uploads, UploadsIntoTheCardsMemoryHoldATotal)
{
    const fs::path staging = root_ / "tmp/settings-profiles/https-settings-profiles";
    const fs::path profiles = root_ / "var/local/solvera/profiles";
    fs::create_directories(profiles);
    drive([&] {
        const std::string session = logged_in_session();
        ASSERT_EQ(session.size(), 40u);
        constexpr size_t k8MiB = 8u << 20;
        std::vector<int> held;
        for (int i = 0; i < 4; ++i) {
            held.push_back(begin_upload(session, "p" + std::to_string(i) + ".pfl", k8MiB, "profile"));
            ASSERT_TRUE(staged_as(held.back(), staging, held.size())) << i;
        }
        for (int i = 4; i < 6; ++i) {
            const int fd = begin_upload(session, "p" + std::to_string(i) + ".pfl", k8MiB, "profile");
            EXPECT_EQ(status_line(fd), "HTTP/1.1 503 Service Unavailable") << i;
            close(fd);
        }
        EXPECT_EQ(upload(session, file("s", "{}"), "small.pfl", "profile"), 503);
        EXPECT_EQ(names(staging).size(), 4u);

        close(held.back());
        held.pop_back();
        ASSERT_TRUE(eventually([&] { return names(staging).size() == 3; }, 30));
        ASSERT_EQ(upload(session, file("s", "{}"), "small.pfl", "profile"), 200);
        EXPECT_EQ(read_file(profiles / "small.pfl"), "{}");
        EXPECT_EQ(names(staging).size(), 3u); // its staged copy went
        held.push_back(begin_upload(session, "p3.pfl", k8MiB, "profile"));
        ASSERT_TRUE(staged_as(held.back(), staging, 4));

        for (int fd : held)
            close(fd);
        ASSERT_TRUE(eventually([&] { return names(staging).empty(); }, 30));
        EXPECT_EQ(names(profiles), std::vector<std::string>{"small.pfl"});
        // Every room came back.
        held.clear();
        for (int i = 0; i < 4; ++i) {
            held.push_back(begin_upload(session, "q" + std::to_string(i) + ".pfl", k8MiB, "profile"));
            ASSERT_TRUE(staged_as(held.back(), staging, held.size())) << i;
        }
        for (int fd : held)
            close(fd);
        EXPECT_TRUE(eventually([&] { return names(staging).empty(); }, 30));
    });
    EXPECT_GE(log_.count("Upload refused: uploads into the card's memory hold"), 1);
}

} // namespace
