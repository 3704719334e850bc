// Headless chromium on the stand-in web application, used as a person uses
// it: the page loads from "/", opens "sv-ws", shows a search, sets values
// and shows them pushed back; a refused value and a failed login are said
// on the page; the login outlives a reload; a link opened in the open tab
// applies its search; only rows of the search are shown as others change;
// ill-formed UTF-8 in a value does not cost the connection. The browser is
// driven over its DevTools pipe; every step waits for the page's own
// state. In a network namespace of the suite's own, as root, when chromium
// is installed.
#include "chromium.h"
#include "ws_fixture.h"
#include "ws_netns.h"

#include <filesystem>
#include <fstream>
#include <functional>

namespace {

using namespace wstest;
namespace fs = std::filesystem;

// One browser for the suite (starting one costs seconds), in a network
// namespace of the suite's own; each test gets a fresh tab and context.
class Browser : public WsFixture {
protected:
    static void SetUpTestSuite()
    {
        if (!Chromium::binary()) {
            unusable_ = "chromium is not installed";
            return;
        }
        if (geteuid() != 0) {
            unusable_ = "needs root for a network namespace";
            return;
        }
        net_ = std::make_unique<OwnNetwork>();
        if (!net_->ok()) {
            unusable_ = "cannot make a network namespace";
            return;
        }
        try {
            home_ = rigproc::make_temp_dir("kdt");
            browser_ = std::make_unique<Chromium>(home_);
        } catch (const std::exception &e) {
            failed_ = e.what();
        }
    }
    static void TearDownTestSuite()
    {
        browser_.reset(); // closed while its namespace is still there
        net_.reset();
        if (!home_.empty())
            fs::remove_all(home_);
        home_.clear();
    }

    void SetUp() override
    {
        if (!unusable_.empty())
            GTEST_SKIP() << unusable_;
        ASSERT_TRUE(browser_) << "chromium: " << failed_;
        WsFixture::SetUp();
        const fs::path app = fs::path(std::getenv("KD_SOURCE_DIR")) / "sim/webapp";
        fs::create_directories(root_ / "usr/local/share/zwsui");
        fs::copy(app, root_ / "usr/local/share/zwsui", fs::copy_options::recursive);
        ASSERT_NO_THROW(browser_->new_tab());
    }
    void TearDown() override
    {
        if (!browser_)
            return;
        EXPECT_NO_THROW(browser_->close_tab());
        WsFixture::TearDown();
    }

    // Runs the user's steps in the tab while the card's loop runs; a step
    // the page never completes fails the test with the page's text.
    void use_page(const std::function<void(Chromium &)> &steps)
    {
        drive([&] {
            try {
                steps(*browser_);
            } catch (const std::exception &e) {
                ADD_FAILURE() << e.what();
            }
        });
    }

    std::string url(const std::string &hash = "") const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + (hash.empty() ? "" : "#" + hash);
    }

    static inline std::string unusable_, failed_, home_;
    static inline std::unique_ptr<OwnNetwork> net_;
    static inline std::unique_ptr<Chromium> browser_;
};

// ---- the page as scripts read and work it ----

std::string js_text(const std::string &s)
{
    std::string out = "'";
    for (char ch : s) {
        if (ch == '\'' || ch == '\\')
            out += '\\';
        out += ch;
    }
    return out + "'";
}

// The text of the element with that id.
std::string text_of(const std::string &id) { return "document.getElementById(" + js_text(id) + ").textContent"; }

// The table row of a route (null when none).
std::string row_of(const std::string &route)
{
    return "[...document.querySelectorAll('#rows tr')].find(t => t.cells[0].textContent === " + js_text(route) + ")";
}
std::string value_of(const std::string &route) { return "(" + row_of(route) + "?.cells[3].textContent ?? null)"; }

// The routes of every row, in order, blank-separated.
const std::string kRoutes = "[...document.querySelectorAll('#rows tr')].map(t => t.cells[0].textContent).join(' ')";

std::string submit_set(const std::string &route, const std::string &value)
{
    return "document.getElementById('route').value = " + js_text(route) +
           "; document.getElementById('value').value = " + js_text(value) +
           "; document.getElementById('set').requestSubmit(); true";
}

std::string submit_login(const std::string &user, const std::string &password)
{
    return "document.getElementById('user').value = " + js_text(user) +
           "; document.getElementById('password').value = " + js_text(password) +
           "; document.getElementById('login').requestSubmit(); true";
}

// The table row of a route in the page's markup ("" when none).
std::string row(const std::string &dom, const std::string &route)
{
    const size_t at = dom.find("<td>" + route + "</td>");
    if (at == std::string::npos)
        return "";
    return dom.substr(at, dom.find("</tr>", at) - at);
}

std::string markup(Chromium &page) { return page.eval("document.documentElement.outerHTML"); }

TEST_F(Browser, PageSearchesSetsAndSeesTheChangePushed)
{
    use_page([&](Chromium &page) {
        page.open(url("login=admin:lorv582&search=probe/*&set=probe/mode%20Auto"));
        page.wait_for(value_of("probe/mode") + " === 'Auto' && document.title.endsWith('(stand-in)') && " +
                      text_of("access") + " === 'Operator'");
        const std::string dom = markup(page);
        EXPECT_NE(dom.find("<p id=\"state\">connected</p>"), std::string::npos) << dom;
        EXPECT_NE(row(dom, "probe/level").find("<td>Number</td><td>0</td>"), std::string::npos) << dom;
        EXPECT_NE(row(dom, "probe/mode").find("<td>Auto</td>"), std::string::npos) << dom;
        EXPECT_NE(row(dom, "probe/secret").find("(write-only)"), std::string::npos) << dom;
        // "JS Files" named the dynamic script, and the page loaded it.
        EXPECT_NE(dom.find("<title>Card parameters (stand-in)</title>"), std::string::npos);
        EXPECT_NE(dom.find("<span id=\"access\">Operator</span>"), std::string::npos);
        EXPECT_EQ(on_loop([] { return probe::current().mode; }), "Auto");
    });
}

TEST_F(Browser, IllFormedTextKeepsTheConnection)
{
    use_page([&](Chromium &page) {
        on_loop([] {
            probe::current().text = "bad \xFF\xFE byte, \"quoted\" <b>";
            return 0;
        });
        page.open(url("search=probe/t*"));
        page.wait_for(row_of("probe/text"));
        const std::string dom = markup(page);
        EXPECT_NE(dom.find("<p id=\"state\">connected</p>"), std::string::npos) << dom;
        EXPECT_NE(row(dom, "probe/text").find("bad \xEF\xBF\xBD\xEF\xBF\xBD byte, \"quoted\" &lt;b&gt;"),
                  std::string::npos)
            << dom;
    });
}

TEST_F(Browser, PageLogsInAndUploads)
{
    fs::create_directories(root_ / "media/hd0/media");
    use_page([&](Chromium &page) {
        page.open(url("login=admin:lorv582&upload=notes.txt:hello%20card"));
        page.wait_for(text_of("uploaded") + " === 'notes.txt: 200'");
        std::ifstream in(root_ / "media/hd0/media/notes.txt");
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "hello card");
    });
}

// A refused value is said on the page with the card's reason; the row
// keeps the card's value. A value the card takes clears the refusal.
TEST_F(Browser, RefusedValueShowsItsReason)
{
    const struct {
        std::string route, value, said, shown;
    } refused[] = {
        {"probe/level", "abc", "probe/level: \"abc\" refused: not a number", "0"},
        {"probe/level", "-5", "probe/level: \"-5\" refused: outside 0..100", "0"},
        {"probe/mode", "Sideways", "probe/mode: \"Sideways\" refused: not one of the choices", "Off"},
    };
    use_page([&](Chromium &page) {
        page.open(url("login=admin:lorv582&search=probe/*"));
        page.wait_for(text_of("access") + " === 'Operator' && " + row_of("probe/level"));
        for (const auto &c : refused) {
            page.eval(submit_set(c.route, c.value));
            page.wait_for(text_of("message") + " === " + js_text(c.said));
            EXPECT_EQ(page.eval(value_of(c.route)), c.shown) << c.value;
            EXPECT_EQ(page.eval(row_of(c.route) + ".className"), "refused") << c.value;
        }
        page.eval(submit_set("probe/level", "42"));
        page.wait_for(value_of("probe/level") + " === '42' && " + text_of("message") + " === '' && " +
                      row_of("probe/level") + ".className === ''");
        EXPECT_EQ(on_loop([] { return probe::current().level; }), 42);
        EXPECT_EQ(on_loop([] { return probe::current().mode; }), "Off");
    });
}

// A wrong password says the login failed (and logs a logged-in page out);
// a Guest's set is refused with the reason; the right one logs in.
TEST_F(Browser, LoginFailureIsShown)
{
    const std::string failed = "Login failed: wrong user name or password";
    use_page([&](Chromium &page) {
        page.open(url("search=probe/l*"));
        page.wait_for(text_of("access") + " === 'Guest' && " + row_of("probe/level"));
        page.eval(submit_login("admin", "lorv583"));
        page.wait_for(text_of("message") + " === " + js_text(failed));
        page.eval(submit_set("probe/level", "5"));
        page.wait_for(text_of("message") +
                      " === 'probe/level: \"5\" refused: log in as Operator or Admin to change values'");
        page.eval(submit_login("admin", "lorv582"));
        page.wait_for(text_of("access") + " === 'Operator' && " + text_of("message") +
                      " === 'Logged in as admin (Operator)'");
        page.eval(submit_login("admin", ""));
        page.wait_for(text_of("access") + " === 'Guest' && " + text_of("message") + " === " + js_text(failed));
        EXPECT_EQ(page.eval(value_of("probe/level")), "0");
    });
    EXPECT_EQ(probe::current().sets, 0);
}

// Logged in with the form, the page reloads and is still logged in: the
// session cookie (kept SameSite=Strict) brings the session back.
TEST_F(Browser, LoginIsKeptOverAReload)
{
    use_page([&](Chromium &page) {
        page.open(url("search=probe/l*"));
        page.wait_for(row_of("probe/level"));
        page.eval(submit_login("admin", "lorv582"));
        page.wait_for(text_of("access") + " === 'Operator'");
        json_ptr cookies = page.cookies(url());
        json_t *session = nullptr;
        size_t i;
        json_t *c;
        json_array_foreach(cookies.get(), i, c) if (std::string(json_string_value(json_object_get(c, "name"))) ==
                                                    "ZWSUI_SESSION") session = c;
        ASSERT_TRUE(session);
        EXPECT_STREQ(json_string_value(json_object_get(session, "sameSite")), "Strict");

        page.reload();
        page.wait_for(text_of("state") + " === 'connected' && " + text_of("access") + " === 'Operator' && " +
                      row_of("probe/level"));
        page.eval(submit_set("probe/level", "7"));
        page.wait_for(value_of("probe/level") + " === '7'");
    });
    EXPECT_EQ(probe::current().level, 7);
}

// A printed link (address and "#search=...") opened in the tab already
// showing the page applies its search there.
TEST_F(Browser, LinkOpenedInTheOpenTabAppliesItsSearch)
{
    const struct {
        std::string search, routes;
    } links[] = {
        {"probe/l*", "probe/level"},
        {"probe/m*", "probe/mode"},
        {"probe/rows*", "probe/rows probe/rows/row_0 probe/rows/row_1 probe/rows/row_2"},
    };
    use_page([&](Chromium &page) {
        for (const auto &link : links) {
            page.open(url("search=" + link.search));
            page.wait_for(kRoutes + " === " + js_text(link.routes) + " && " +
                          "document.getElementById('query').value === " + js_text(link.search));
        }
    });
}

// Changes pushed for parameters outside the search add no rows; those
// inside it still come in (a new row of the searched table) or go (a row
// deleted).
TEST_F(Browser, OnlyRowsOfTheSearchAreShownAsOthersChange)
{
    use_page([&](Chromium &page) {
        page.open(url("search=probe/rows*"));
        page.wait_for(row_of("probe/rows/row_2"));
        on_loop([] {
            // Outside the search, and below its depth.
            param_context *mode = kd_param_get_by_route("probe/mode");
            kd_param_get_choice_ops(mode)->set(mode, "On");
            kd_param_notify(kd_param_get_by_route("probe/rows/row_0/value"));
            // Inside it: a row goes, a row comes.
            kd_param_delete(kd_param_get_by_route("probe/rows/row_1"));
            kd_param_alloc_number(kd_param_alloc_row(kd_param_get_by_route("probe/rows"), nullptr, nullptr), nullptr,
                                  "Value", PARAMCTRL_RDONLY, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr);
            return 0;
        });
        // The new row came after the other changes: they were all seen.
        page.wait_for(row_of("probe/rows/row_3"));
        EXPECT_EQ(page.eval(kRoutes), "probe/rows probe/rows/row_0 probe/rows/row_2 probe/rows/row_3");
    });
}

} // namespace
