// A running framework with the probe tree and the websocket engine on a
// free loopback port; the loop runs on the test's thread while client code
// runs on another and hands loop-side work over with on_loop (LoopDriver).
//
// Both ends of every connection are this process's descriptors: a test
// keeps their number well below the process's limit. At the limit the
// sanitizers' own check of an object's type (it probes memory through a
// pipe) fails and reports a bad object where there is none (on_loop's
// first hand-over of a new kind of task is such a check).
#pragma once

#include "cmd_standins.h"
#include "loop_driver.h"
#include "probe.h"
#include "rigproc.h"
#include "test_support.h"
#include "ws.h"
#include "ws_client.h"
#include "ws_json.h"
#include "ws_netns.h"

#include <kerrow/frame.h>
#include <kerrow/plugin.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace wstest {

// The reason of the refusal answering the client's last set of the
// member, "" when its set was not refused: a read of "probe/text" marks
// the end of what that set brought. "<none>" when that read is not
// answered within 10 s (pushed changes of the card's own values come
// meanwhile).
inline std::string refusal(ws_client &c, const std::string &member)
{
    if (!c.send_text("probe/text"))
        return "<send>";
    std::string reason;
    const auto deadline = clock::now() + std::chrono::seconds(10);
    const auto left = [&] { return std::chrono::duration<double>(deadline - clock::now()).count(); };
    for (auto r = c.next_reply(left()); r && left() > 0; r = c.next_reply(left())) {
        if (r->find("\"ref\":\"probe/text\"") != std::string::npos)
            return reason;
        json_ptr j = parse(*r);
        if (json_t *v = at(j.get(), {member.c_str(), "refused"}); json_is_string(v))
            reason = json_string_value(v);
    }
    return "<none>";
}

// Standard output of a program ("" when it cannot be run).
inline std::string output_of(const std::vector<std::string> &args) { return rigproc::capture(args).text; }

// curl posting to "/upload" as the page's form does, with the session's
// cookie unless it is empty; `form` are its -F fields and what else it
// needs. Prints only the HTTP status.
inline std::vector<std::string> curl_post(const std::string &session, std::vector<std::string> form)
{
    std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20"};
    if (!session.empty())
        args.insert(args.end(), {"-b", "ZWSUI_SESSION=" + session});
    args.insert(args.end(), form.begin(), form.end());
    return args;
}

// POSTs a file to "/upload" as the page's form does (with the session's
// cookie unless it is empty, and "?query" unless that is empty); answers the
// HTTP status.
inline int curl_upload(int port, const std::string &session, const std::string &path, const std::string &name,
                       const std::string &query = "")
{
    return std::atoi(output_of(curl_post(session, {"-F", "uploadfile=@" + path + ";filename=\"" + name + "\"", "-F",
                                                   "uploadsubmit=Upload",
                                                   "http://127.0.0.1:" + std::to_string(port) + "/upload" +
                                                       (query.empty() ? "" : "?" + query)}))
                         .c_str());
}

// The plug-in's log brakes (loop thread): opened, the next line of each
// passes, as when its last line was long ago; shut, none passes until they
// are opened again, however long the test takes.
inline void set_log_brakes(int64_t last_ns)
{
    for (auto &slot : ws::state().log_brakes.slot)
        slot.brake.last_ns = last_ns;
}
inline int open_log_brakes()
{
    set_log_brakes(1);
    return 0;
}
inline int shut_log_brakes()
{
    set_log_brakes(INT64_MAX);
    return 0;
}

// A media disk of the card's own (/media/hd0 under the test's root, its
// media directory made): a tmpfs of `size` ("8m") mounted in a mount
// namespace of this process's own, so that how full the machine's disks
// are changes nothing and the machine sees nothing of it. Made before the
// framework starts, so that its watchers watch it. Root only: ok() says
// whether it is there.
class OwnMediaDisk {
public:
    OwnMediaDisk(const std::string &root, const std::string &size) : dir_(root + "/media/hd0")
    {
        std::filesystem::create_directories(dir_);
        ok_ = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
              mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              mount("kdt-media", dir_.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0;
        if (ok_)
            std::filesystem::create_directories(dir_ + "/media");
    }
    ~OwnMediaDisk()
    {
        if (ok_)
            umount2(dir_.c_str(), MNT_DETACH);
    }
    OwnMediaDisk(const OwnMediaDisk &) = delete;
    OwnMediaDisk &operator=(const OwnMediaDisk &) = delete;
    bool ok() const { return ok_; }

private:
    std::string dir_;
    bool ok_ = false;
};

class WsFixture : public ::testing::Test, public LoopDriver {
protected:
    void SetUp() override
    {
        setenv("HW_SLOT", "3", 1);
        kd_frame_init();
        probe_pli_ = __test_insert_active_plugin("probe", "/nowhere/libsv-probe.so");
        probe::build(probe_pli_);
        pli_ = __test_insert_active_plugin("websocket", "/nowhere/libsv-websocket.so");
        pli_->fini = []() -> cuvent_action {
            ws::ws_fini();
            return CUVACT_SUCCESS;
        };
        ws::set_listen_interface("127.0.0.1");
        port_ = free_port();
        ws::state().cfg.port = port_;
        ws::ws_init(pli_);
    }
    void TearDown() override
    {
        kd_frame_fini();
        max_param_prints = 3000;
    }

    int port_ = 0;
    plugin_load_info *pli_ = nullptr;
    plugin_load_info *probe_pli_ = nullptr;
    kdtest::TempRoot root_;
    // The framework switches services (snmpd) at start: stand-ins only.
    kdtest::CommandStandins commands_{root_ / "cmd"};
    kdtest::LogCapture log_;
};

// The same in a network namespace of its own (root only, else skipped): the
// well-known ports are free, and the loopback may take addresses of the
// test's own.
class WsNetFixture : public WsFixture {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a network namespace";
        net_ = std::make_unique<OwnNetwork>();
        if (!net_->ok())
            GTEST_SKIP() << "cannot make a network namespace";
        WsFixture::SetUp();
        started_ = true;
    }
    void TearDown() override
    {
        if (started_)
            WsFixture::TearDown();
        net_.reset();
    }
    std::unique_ptr<OwnNetwork> net_;
    bool started_ = false;
};

} // namespace wstest
