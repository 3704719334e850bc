// Headless chromium driven over the DevTools protocol on a pipe (its
// --remote-debugging-pipe: commands go in on the browser's descriptor 3,
// answers and events come out on 4, each message a JSON text ended by a NUL
// byte). One browser serves many tests: each test gets a tab of its own in
// a fresh browser context (no cookie or storage of an earlier test), acts
// in it as a user would and waits for the page's own state: every wait is a
// promise in the page that the page's DOM changes settle. The bound on a
// wait only turns a page that never gets there into a failure instead of a
// hang.
#pragma once

#include "rigproc.h"
#include "ws_fixture.h"

#include <jansson.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace wstest {

class Chromium {
public:
    // The installed browser, or null.
    static const char *binary()
    {
        for (const char *p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
            if (access(p, X_OK) == 0)
                return p;
        return nullptr;
    }

    // Starts the browser with a fresh profile and home in `home` (made
    // here). Call it from a thread that outlives the browser
    // (rigproc::spawn). Throws when the browser does not answer.
    explicit Chromium(const std::string &home)
    {
        std::filesystem::create_directories(home + "/profile");
        int to[2], from[2];
        if (pipe2(to, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
        if (pipe2(from, O_CLOEXEC) != 0) {
            close(to[0]);
            close(to[1]);
            throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
        }
        out_ = to[1];
        in_ = from[0];
        // Its home, settings and caches stay under `home`.
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e) {
            const std::string_view v = *e;
            if (!v.starts_with("HOME=") && !v.starts_with("XDG_CONFIG_HOME=") && !v.starts_with("XDG_CACHE_HOME="))
                env.emplace_back(v);
        }
        env.push_back("HOME=" + home);
        env.push_back("XDG_CONFIG_HOME=" + home + "/config");
        env.push_back("XDG_CACHE_HOME=" + home + "/cache");
        const std::array<int, 2> pass{to[0], from[1]};
        // The browser's crash handler leaves it at start (a double fork):
        // reparented here rather than to init, it is waited for in stop().
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        try {
            pid_ = rigproc::spawn({binary(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                   "--user-data-dir=" + home + "/profile", "--remote-debugging-pipe", "about:blank"},
                                  home + "/chromium.log", &env, pass);
        } catch (...) {
            close(to[0]);
            close(from[1]);
            stop();
            throw;
        }
        close(to[0]);
        close(from[1]);
        try {
            call("Browser.getVersion", json_object(), false);
        } catch (...) {
            stop();
            throw;
        }
    }
    ~Chromium() { stop(); }
    Chromium(const Chromium &) = delete;
    Chromium &operator=(const Chromium &) = delete;

    // Opens the tab that the calls below act in: a blank page in a browser
    // context of its own, as a user new to the card has. Closes the
    // previous one.
    void new_tab()
    {
        close_tab();
        json_ptr context = call("Target.createBrowserContext", json_object(), false);
        context_ = text_of(context.get(), "browserContextId");
        json_ptr tab = call("Target.createTarget",
                            json_pack("{s:s,s:s}", "url", "about:blank", "browserContextId", context_.c_str()), false);
        const std::string target = text_of(tab.get(), "targetId");
        json_ptr attached =
            call("Target.attachToTarget", json_pack("{s:s,s:b}", "targetId", target.c_str(), "flatten", 1), false);
        session_ = text_of(attached.get(), "sessionId");
        loads_ = 0;
        console_.clear();
        call("Page.enable", json_object());
        call("Runtime.enable", json_object());
    }

    // Closes the tab and forgets its context (its page's connections end).
    void close_tab()
    {
        session_.clear();
        if (!context_.empty()) {
            const std::string context = context_;
            context_.clear();
            call("Target.disposeBrowserContext", json_pack("{s:s}", "browserContextId", context.c_str()), false);
        }
    }

    // Loads `url` in the tab; answers once its load event fired. A URL that
    // differs from the page's only after "#" is a move within the page:
    // no load, answered at once.
    void open(const std::string &url)
    {
        const int loads = loads_;
        json_ptr r = call("Page.navigate", json_pack("{s:s}", "url", url.c_str()));
        if (json_t *err = json_object_get(r.get(), "errorText"); json_is_string(err) && *json_string_value(err))
            throw std::runtime_error("navigating to " + url + ": " + json_string_value(err));
        if (json_object_get(r.get(), "loaderId"))
            wait_load(loads);
    }

    // Reloads the tab as the browser's reload button does.
    void reload()
    {
        const int loads = loads_;
        call("Page.reload", json_object());
        wait_load(loads);
    }

    // The value of a script expression in the page, as text (JSON for
    // anything but a string).
    std::string eval(const std::string &expression, double seconds = 30)
    {
        json_ptr r =
            call("Runtime.evaluate",
                 json_pack("{s:s,s:b,s:b}", "expression", expression.c_str(), "awaitPromise", 1, "returnByValue", 1),
                 true, seconds);
        if (json_t *ex = json_object_get(r.get(), "exceptionDetails")) {
            json_t *d = at(ex, {"exception", "description"});
            throw std::runtime_error((json_is_string(d) ? json_string_value(d) : "exception in the page") +
                                     std::string("\npage console:\n") + console_);
        }
        json_t *v = at(r.get(), {"result", "value"});
        if (json_is_string(v))
            return json_string_value(v);
        if (!v)
            return "";
        char *text = json_dumps(v, JSON_ENCODE_ANY | JSON_COMPACT);
        std::string out = text ? text : "";
        std::free(text);
        return out;
    }

    // Waits until the script expression `condition` is true in the page: it
    // is evaluated now and again at every change of the DOM. Answers its
    // value as text; throws with the page's text when `seconds` pass first.
    std::string wait_for(const std::string &condition, double seconds = 60)
    {
        const std::string ms = std::to_string(static_cast<long>(seconds * 1000));
        return eval(
            "new Promise((resolve, reject) => {\n"
            "  const holds = () => { try { return (" +
                condition +
                "); } catch (e) { return false; } };\n"
                "  let seen = null, timer = null;\n"
                "  const check = () => {\n"
                "    const v = holds();\n"
                "    if (!v) return false;\n"
                "    if (seen) seen.disconnect();\n"
                "    if (timer) clearTimeout(timer);\n"
                "    resolve(String(v));\n"
                "    return true;\n"
                "  };\n"
                "  if (check()) return;\n"
                "  seen = new MutationObserver(check);\n"
                "  seen.observe(document, {subtree: true, childList: true, characterData: true, attributes: true});\n"
                "  timer = setTimeout(() => { seen.disconnect();\n"
                "    reject(new Error('still not so after " +
                ms + " ms: ' + " + quoted_js(condition) + " + '\\npage:\\n' + document.body.innerText)); }, " + ms +
                ");\n"
                "})",
            seconds + 30);
    }

    // The browser's cookies for `url`, as the DevTools protocol lists them.
    json_ptr cookies(const std::string &url)
    {
        json_ptr r = call("Network.getCookies", json_pack("{s:[s]}", "urls", url.c_str()));
        return json_ptr(json_incref(json_object_get(r.get(), "cookies")));
    }

    // What the page wrote to its console and threw, for failure messages.
    const std::string &console() const { return console_; }

private:
    static std::string text_of(json_t *obj, const char *key)
    {
        json_t *v = json_object_get(obj, key);
        if (!json_is_string(v))
            throw std::runtime_error(std::string("DevTools answer without ") + key);
        return json_string_value(v);
    }

    // A script text literal holding `text`.
    static std::string quoted_js(const std::string &text)
    {
        json_t *s = json_stringn(text.data(), text.size());
        char *q = json_dumps(s, JSON_ENCODE_ANY);
        std::string out = q ? q : "\"\"";
        std::free(q);
        json_decref(s);
        return out;
    }

    // Sends one command (to the tab unless `on_page` is false) and reads
    // until its answer: its "result", or a throw with its error.
    json_ptr call(const std::string &method, json_t *params, bool on_page = true, double seconds = 30)
    {
        if (on_page && session_.empty())
            throw std::runtime_error(method + ": no tab is open");
        const int id = ++next_id_;
        json_t *msg = json_pack("{s:i,s:s,s:o}", "id", id, "method", method.c_str(), "params", params);
        if (on_page)
            json_object_set_new(msg, "sessionId", json_string(session_.c_str()));
        char *text = json_dumps(msg, JSON_COMPACT);
        json_decref(msg);
        std::string wire = text ? text : "";
        std::free(text);
        wire.push_back('\0');
        for (std::string_view left = wire; !left.empty();) {
            const ssize_t n = write(out_, left.data(), left.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw std::runtime_error(method + ": the browser is gone");
            left.remove_prefix(static_cast<size_t>(n));
        }
        const auto deadline = clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
        for (;;) {
            json_ptr m = next_message(deadline, method);
            json_t *mid = json_object_get(m.get(), "id");
            if (!json_is_integer(mid) || json_integer_value(mid) != id)
                continue;
            if (json_t *err = json_object_get(m.get(), "error")) {
                json_t *what = json_object_get(err, "message");
                throw std::runtime_error(method + ": " + (json_is_string(what) ? json_string_value(what) : "error"));
            }
            return json_ptr(json_incref(json_object_get(m.get(), "result")));
        }
    }

    void wait_load(int before)
    {
        const auto deadline = clock::now() + std::chrono::seconds(60);
        while (loads_ == before)
            next_message(deadline, "the page's load");
    }

    // The next message from the browser; events are noted on the way.
    json_ptr next_message(clock::time_point deadline, const std::string &waiting_for)
    {
        for (;;) {
            const size_t end = buffer_.find('\0');
            if (end != std::string::npos) {
                json_error_t err;
                json_ptr m(json_loadb(buffer_.data(), end, 0, &err));
                buffer_.erase(0, end + 1);
                if (!m)
                    continue;
                note_event(m.get());
                return m;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left <= 0)
                throw std::runtime_error("no answer from the browser for " + waiting_for + "\npage console:\n" +
                                         console_);
            pollfd p{in_, POLLIN, 0};
            const int r = poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno != EINTR)
                throw std::runtime_error("poll: " + std::string(std::strerror(errno)));
            if (r <= 0)
                continue;
            char chunk[65536];
            const ssize_t n = read(in_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw std::runtime_error("the browser closed its pipe while waiting for " + waiting_for);
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    void note_event(json_t *m)
    {
        json_t *method = json_object_get(m, "method");
        json_t *session = json_object_get(m, "sessionId");
        // Only the open tab's events count (a closed one's may still come).
        if (!json_is_string(method) || !json_is_string(session) || session_ != json_string_value(session))
            return;
        const std::string name = json_string_value(method);
        json_t *params = json_object_get(m, "params");
        if (name == "Page.loadEventFired") {
            ++loads_;
        } else if (name == "Runtime.consoleAPICalled") {
            size_t i;
            json_t *arg;
            json_array_foreach(json_object_get(params, "args"), i, arg)
            {
                json_t *v = json_object_get(arg, "value");
                json_t *d = json_object_get(arg, "description");
                console_ += json_is_string(v) ? json_string_value(v) : json_is_string(d) ? json_string_value(d) : "?";
                console_ += ' ';
            }
            console_ += '\n';
        } else if (name == "Runtime.exceptionThrown") {
            json_t *d = at(params, {"exceptionDetails", "exception", "description"});
            console_ += "uncaught: " + std::string(json_is_string(d) ? json_string_value(d) : "?") + "\n";
        }
    }

    // Closes the browser and waits for it to end (killed if it will not).
    void stop()
    {
        if (out_ >= 0 && pid_ > 0) {
            static const char close_msg[] = "{\"id\":999999,\"method\":\"Browser.close\",\"params\":{}}";
            (void)!write(out_, close_msg, sizeof close_msg); // with its NUL
        }
        if (out_ >= 0)
            close(out_);
        out_ = -1;
        if (pid_ > 0) {
            const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
            const auto deadline = clock::now() + std::chrono::seconds(30);
            bool ended = false;
            // What the browser still writes is read and dropped meanwhile.
            while (pidfd >= 0 && !ended && clock::now() < deadline) {
                pollfd p[2] = {{pidfd, POLLIN, 0}, {in_, POLLIN, 0}};
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
                if (poll(p, in_ >= 0 ? 2 : 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
                    break;
                ended = p[0].revents != 0;
                char drop[4096];
                if (in_ >= 0 && p[1].revents && read(in_, drop, sizeof drop) <= 0) {
                    close(in_);
                    in_ = -1;
                }
            }
            if (pidfd >= 0)
                close(pidfd);
            if (!ended)
                kill(pid_, SIGKILL);
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
            reap_orphans(deadline);
        }
        if (in_ >= 0)
            close(in_);
        in_ = -1;
    }

    // Waits for the processes the browser left to this one (they end with
    // the browser); killed when `deadline` passes first.
    static void reap_orphans(clock::time_point deadline)
    {
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::string stat;
            try {
                std::ifstream in(e.path() / "stat");
                stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            } catch (const std::ios_base::failure &) {
                continue; // any process on the machine may end while it is read (ESRCH)
            }
            const size_t paren = stat.rfind(')');
            if (paren == std::string::npos || std::atoi(stat.c_str() + std::min(stat.size(), paren + 4)) != getpid())
                continue;
            const pid_t pid = std::atoi(name.c_str());
            const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
            pollfd p{pidfd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            if (pidfd < 0 || poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0)
                kill(pid, SIGKILL);
            if (pidfd >= 0)
                close(pidfd);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }

    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
    int next_id_ = 0;
    int loads_ = 0;
    std::string buffer_, context_, session_, console_;
};

} // namespace wstest
