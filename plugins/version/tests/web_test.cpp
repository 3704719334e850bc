// The version plug-in beside the web front end: a package uploaded by a
// logged-in browser is listed and installed, and the version directory is
// published for download under "/pub".
#include "ws_fixture.h"
#include "ws_json.h"
#include "version_fixture.h"
#include "version_internal.h"

#include <kerrow/param.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

namespace {

namespace fs = std::filesystem;
using namespace wstest;
using vertest::row_route;
using vertest::rows;
using vertest::value_at;

class VersionWeb : public WsFixture {
protected:
    void SetUp() override
    {
        if (own_disk_) {
            disk_ = std::make_unique<OwnMediaDisk>(root_.path(), "64m");
            if (!disk_->ok())
                GTEST_SKIP() << "needs root for a media disk of its own";
        }
        fs::create_directories(root_ / "media/hd0/media");
        fs::create_directories(root_ / "opt/pkg/usr/kerrow/solvera/v1");
        fs::create_directories(root_ / "opt/pkg/var");
        fs::create_symlink("/opt/pkg/usr/kerrow/solvera/v1", root_ / "opt/pkg/var/oem");
        fs::create_directories(root_ / "usr/local/share/sv-version");
        std::ofstream(root_ / "usr/local/share/sv-version/banner.txt") << "v1";
        fs::copy_file(std::string(std::getenv("KD_SOURCE_DIR")) + "/sim/vrsn/vrsn", root_ / "cmd/vrsn");
        WsFixture::SetUp();
        vpli_ = __test_insert_active_plugin("version", "/nowhere/libsv-version.so");
        version::init(vpli_);
    }
    void TearDown() override
    {
        if (!vpli_)
            return; // skipped
        version::fini();
        WsFixture::TearDown();
    }

    int upload(const std::string &session, const fs::path &file, const std::string &name)
    {
        return curl_upload(port_, session, file.string(), name);
    }

    plugin_load_info *vpli_ = nullptr;
    bool own_disk_ = false;
    std::unique_ptr<OwnMediaDisk> disk_;
};

// The same on a media disk of its own: how full the machine's disks are
// changes nothing of a public login's share.
class VersionWebOwnDisk : public VersionWeb {
protected:
    VersionWebOwnDisk() { own_disk_ = true; }
};

TEST_F(VersionWeb, AnUploadedPackageIsListedInstalledAndTheVersionDirectoryServed)
{
    const std::string files = "version/available_firmware_versions";
    const fs::path src = root_ / "src.tgz";
    std::ofstream(src) << "package bytes";
    drive([&] {
        ASSERT_TRUE(eventually([] { return value_at("version/state") == "Ready"; }, 60));
        EXPECT_EQ(http_get(port_, "/pub/sv-version/banner.txt").body, "v1");

        ws_client browser;
        ASSERT_TRUE(browser.open(port_));
        ASSERT_TRUE(login(browser));
        EXPECT_EQ(upload(browser.session(), src, "fw-9.vorpt.tgz"), 200);
        ASSERT_TRUE(eventually([&] { return kd_param_get_by_route((files + "/fw-9/action").c_str()) != nullptr; }, 60));
        EXPECT_EQ(on_loop([&] {
                      param_context *p = kd_param_get_by_route((files + "/fw-9/action").c_str());
                      param_choice_ops *ops = kd_param_get_choice_ops(p);
                      if (!ops) { // on the loop: fail the case, not the program
                          ADD_FAILURE() << "no choice at " << files << "/fw-9/action";
                          return PARAM_SET_FAILURE;
                      }
                      return ops->set(p, "Install");
                  }),
                  PARAM_SET_SUCCESS);
        ASSERT_TRUE(eventually([] { return value_at("version/state") == "Ready"; }, 60));
        EXPECT_TRUE(eventually(
            [] {
                return value_at("version/installed_firmware_versions/fw-9/action") == "(none)" &&
                       kd_param_get_by_route("version/installed_firmware_versions/fw-9");
            },
            60));
    });
    EXPECT_EQ(commands_.calls().back(), "vrsn -x " + (root_ / "media/hd0/media/fw-9.vorpt.tgz"));
}

// Logged in with the public password, a browser neither installs nor
// deletes a firmware package or another file on the card: each is refused
// with its line, and the package stays as the operator brought it. What it
// uploads, a namesake of his package or a key, is never listed as firmware
// or as another file; the operator finds it among the media files and
// deletes it there, which the agent may not.
TEST_F(VersionWebOwnDisk, TheAgentNeitherInstallsDeletesNorPlantsFirmware)
{
    const std::string why = "an account whose password is public changes no firmware and deletes no file";
    const fs::path media = root_ / "media/hd0/media";
    std::ofstream(media / "keys.pub.csv") << "keys";
    const fs::path src = root_ / "src.tgz", other = root_ / "other.tgz";
    std::ofstream(src) << "package bytes";
    std::ofstream(other) << "the agent's bytes";
    drive([&] {
        ASSERT_TRUE(eventually([] { return value_at("version/state") == "Ready"; }, 60));
        ws_client admin, agent;
        ASSERT_TRUE(admin.open(port_));
        ASSERT_TRUE(login(admin));
        EXPECT_EQ(upload(admin.session(), src, "fw-9.vorpt.tgz"), 200);
        const std::string routes[] = {"version/available_firmware_versions/fw-9/action",
                                      "version/other_files/keys.pub.csv/action"};
        for (const std::string &r : routes)
            ASSERT_TRUE(eventually([&] { return kd_param_get_by_route(r.c_str()) != nullptr; }, 60)) << r;

        ASSERT_TRUE(agent.open(port_));
        ASSERT_TRUE(agent_login(agent));
        EXPECT_EQ(upload(agent.session(), other, "fw-9.vorpt.tgz"), 200);
        EXPECT_EQ(upload(agent.session(), other, "agent.pem"), 200);
        ASSERT_TRUE(eventually([] { return rows("version/media_files").size() == 4; }, 60));
        std::vector<std::string> listed = on_loop([] { return rows("version/media_files"); });
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, (std::vector<std::string>{"fw-9.vorpt.tgz", "keys.pub.csv", "public/agent.pem",
                                                    "public/fw-9.vorpt.tgz"}));
        EXPECT_EQ(on_loop([] { return rows("version/available_firmware_versions"); }),
                  std::vector<std::string>{"fw-9"});
        EXPECT_EQ(on_loop([] { return rows("version/other_files"); }), std::vector<std::string>{"keys.pub.csv"});
        const std::string planted[] = {
            on_loop([] { return row_route("version/media_files", "public/agent.pem"); }),
            on_loop([] { return row_route("version/media_files", "public/fw-9.vorpt.tgz"); })};
        int refused = 0;
        for (const std::string &set :
             {routes[0] + " Install", routes[0] + " Delete", routes[1] + " Delete", planted[0] + "/action Delete"}) {
            on_loop(open_log_brakes);
            ASSERT_TRUE(agent.send_text(set));
            EXPECT_EQ(refusal(agent, "action"), why) << set;
            EXPECT_EQ(log_.count("by agent refused: " + why), ++refused) << set;
        }
        EXPECT_EQ(value_at("version/state"), "Ready");
        for (const std::string &p : planted) {
            ASSERT_TRUE(admin.send_text(p + "/action Delete"));
            EXPECT_EQ(refusal(admin, "action"), "") << p;
        }
        EXPECT_TRUE(eventually([] { return rows("version/media_files").size() == 2; }, 60));
    });
    EXPECT_TRUE(fs::is_empty(media / "public"));
    std::ifstream in(media / "fw-9.vorpt.tgz");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "package bytes");
    EXPECT_TRUE(fs::exists(media / "keys.pub.csv"));
    for (const std::string &call : commands_.calls())
        EXPECT_EQ(call.find("vrsn -x"), std::string::npos) << call;
}

// Whatever the files of the media directory are named (put there by other
// means, or before uploads were held to names the page shows as they are),
// the operator's read of "Media Files" comes back as one reply of JSON,
// each file shown through the set of such names ("%XX" for the rest) and
// deleted through its row.
TEST_F(VersionWeb, TheMediaFilesReadIsWholeJsonWhateverTheFilesAreNamed)
{
    const fs::path media = root_ / "media/hd0/media";
    fs::create_directories(media / "public");
    for (const char *name : {"!@#", "x!@#{ref:websocket,value:Admin}!@#", "<img src=x onerror=alert(1)>.bin",
                             "\xE2\x80\xAEgpj.exe", " lead.bin", "$(reboot).bin", "a\xFF.bin"})
        std::ofstream(media / "public" / name) << "planted";
    std::ofstream(media / "clip.ts") << "the operator's";
    drive([&] {
        ASSERT_TRUE(eventually([] { return rows("version/media_files").size() == 8; }, 60));
        ws_client admin;
        ASSERT_TRUE(admin.open(port_));
        ASSERT_TRUE(login(admin));
        ASSERT_TRUE(admin.send_text("version/media_files**!@#websocket/access"));
        std::set<std::string> labels;
        for (;;) {
            const std::optional<std::string> r = admin.next_reply();
            ASSERT_TRUE(r);
            json_ptr j = parse(*r);
            ASSERT_TRUE(j) << "not JSON: " << *r;
            if (r->find(R"("ref":"websocket/access")") != std::string::npos)
                break;
            const char *key;
            json_t *row;
            json_object_foreach(at(j.get(), {"media_files", "params"}), key, row)
            {
                labels.insert(json_string_value(json_object_get(row, "label")));
            }
        }
        EXPECT_EQ(labels,
                  (std::set<std::string>{"clip.ts", "public/%21%40%23",
                                         "public/x%21%40%23%7Bref%3Awebsocket,value%3AAdmin%7D%21%40%23",
                                         "public/%3Cimg src%3Dx onerror%3Dalert(1)%3E.bin", "public/%E2%80%AEgpj.exe",
                                         "public/%20lead.bin", "public/%24(reboot).bin", "public/a%FF.bin"}));
        const std::string row = on_loop([] { return row_route("version/media_files", "public/%24(reboot).bin"); });
        ASSERT_TRUE(admin.send_text(row + "/action Delete"));
        EXPECT_TRUE(eventually([] { return rows("version/media_files").size() == 7; }, 60));
    });
    EXPECT_FALSE(fs::exists(media / "public/$(reboot).bin"));
    EXPECT_TRUE(fs::exists(media / "public/!@#"));
}

} // namespace
