// Settings profiles: the table that follows the profiles directory, create,
// rename, delete, download, upload checks and apply, with a stand-in for
// the proxy plug-in's side (slave stores, parts, reports) and a recording
// stand-in for reboot.
#include "carrier_internal.h"
#include "frame_internal.h"
#include "profile/profile_internal.h"
#include "store_support.h"
#include "test_support.h"

#include <kerrow/carrier.h>
#include <kerrow/cuvent.h>
#include <kerrow/param.h>
#include <kerrow/path.h>
#include <kerrow/profile.h>
#include <kerrow/ref.h>
#include <kerrow/store.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace kc = kd::carrier;

// This card: an encoder with its own identity and web users.
const std::string kMyStore = R"({
  "enccfg": {
    "enccfg/bitrate": "8000"
  },
  "frame": {
    "frame/common_name": "mine",
    "frame/hostname": "card-a",
    "frame/snmp_service": "1"
  },
  "websocket": {
    "websocket/users": "mine"
  }
})";

// Another encoder's store, as a profile holds it.
const std::string kTheirStore = R"({
  "enccfg": {
    "enccfg/bitrate": "2000"
  },
  "frame": {
    "frame/chassis_number": "2",
    "frame/common_name": "theirs",
    "frame/hostname": "card-b"
  },
  "mcastfwdr": {
    "mcastfwdr/out": "239.1.1.1"
  },
  "websocket": {
    "websocket/users": "theirs"
  }
})";

// store_kind() matches a key together with its quotes, so the line holding "decode" makes this
// kind 2, a decoder, while kMyStore is kind 1 through "enccfg".
const std::string kDecoderStore = "{\n  \"decode\": {\n    \"decode/x\": \"1\"\n  }\n}";

// A file that cannot be opened reads as "", so comparing with non-empty text also catches a
// missing file, but an empty file and a missing one look the same.
std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The temporary stream closes at the end of its statement, so the whole text is in the file when
// this returns.
void put(const std::string &path, const std::string &text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// Runs `body(round, i)` for i = 0, 1, ... in a child process and kills it at
// a different moment each round, always after its first pass is complete;
// then runs `check(round)` on what the child left behind.
void kill_midway(int rounds, const std::function<void(int, int)> &body, const std::function<void(int)> &check)
{
    // The child inherits the parent's memory as it was before the first round, but the files are
    // those the previous round's child left, so the rounds build on each other on disk.
    for (int round = 0; round < rounds; ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            kd_log_set_sink([](void *, int, const char *, int, const char *, const char *) {}, nullptr);
            // The child never leaves this loop by returning, which would run the rest of the test
            // a second time in the forked process.
            for (int i = 0;; ++i) {
                body(round, i);
                // One byte after pass 0 tells the parent that a complete result exists; before
                // that, check() would have nothing whole to look at.
                if (i == 0 && write(ready[1], "w", 1) != 1)
                    _exit(1);
            }
        }
        // With its own write end closed, the parent's read() returns 0 if the child dies during
        // its first pass, and the assertion fails instead of blocking forever.
        close(ready[1]);
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        // Spreads the kills over the first 9 ms after the signal: round 0 waits 0 µs, round 14
        // waits 8582 µs, and round 15 wraps from 9195 to 195 µs.
        usleep(useconds_t(round * 613 % 9000));
        kill(child, SIGKILL);
        // Waiting for the child to be gone ensures that nothing is still writing when check()
        // reads the files.
        waitpid(child, nullptr, 0);
        check(round);
    }
}

// ---- what the framework emits, heard as the proxy and front end would ----
struct Heard {
    std::map<std::string, int> count;
    // -1 means that no answer has been heard yet; the callbacks in SetUp() overwrite it with the
    // emitted payload.
    int flag = -1;
    int verify = -1;
};
Heard g_heard;

// ---- the proxy plug-in's side, with the slave cards behind it ----
struct Slave {
    std::string store;
    int add_state = CHECK_VALID; // what it reports when asked for its store
    int verdict = CHECK_VALID;   // what it reports for its part
    bool slow = false;           // reports "not finished" first
};
// One postponed emit. An empty text selects the address of value as the payload, otherwise the
// characters of text are passed.
struct Later {
    const char *event;
    int value;
    std::string text;
};
struct StandIn {
    std::map<int, Slave> slaves;      // by user slot
    std::map<int, std::string> parts; // what each slave received
    std::list<Later> later;           // payloads of deferred emits (stable)
};
StandIn g_proxy;

// Reports are left to the loop's idle callbacks, so a slave's answer arrives after the request
// that caused it has returned, as it would from another card. Tests must therefore run the loop to
// see any answer.
void emit_later(const char *event, int value, std::string text = {})
{
    // The idle callback keeps a bare pointer to this entry. List nodes do not move when more are
    // added, and the entries stay until SetUp() resets g_proxy.
    Later &l = g_proxy.later.emplace_back(Later{event, value, std::move(text)});
    kd_frame_idle_register(&l, [](void *ctx) {
        auto *l = static_cast<Later *>(ctx);
        if (l->text.empty())
            kd_cuvent_emit(nullptr, l->event, &l->value);
        else
            kd_cuvent_emit(nullptr, l->event, const_cast<char *>(l->text.c_str()));
    });
}

std::string media(int ui) { return kd::rooted("/media/hd0/media/slot" + std::to_string(ui) + ".pfl"); }
std::string part(const std::string &name) { return kd::rooted(SLAVE_SETTINGS_PROFILES_DIR) + name; }

// Each slave's store is put in place before its report is queued, because the report is what lets
// the master read the file. Slot and state travel in one number, slot * 10 + state, so slot 5
// reports 50 plus its state.
void proxy_add(cuvent_wrapper *) noexcept
{
    for (auto &[ui, s] : g_proxy.slaves) {
        put(media(ui), s.store);
        if (s.slow)
            emit_later("settings_profile_slaves_add_state", ui * 10 + CHECK_NOT_FINISH);
        emit_later("settings_profile_slaves_add_state", ui * 10 + s.add_state);
    }
}

// Reads the parts during the emit itself, so they must already be on disk when the event goes out.
// A part that was not written is recorded as "".
void proxy_send(cuvent_wrapper *) noexcept
{
    for (auto &[ui, s] : g_proxy.slaves)
        g_proxy.parts[ui] = slurp(part("slot" + std::to_string(ui) + ".pfl"));
}

// The master's own part goes through the same event that a slave gets for its part, with the
// file's path as payload. The slaves' verdicts use the slot * 10 + state form.
void proxy_apply(cuvent_wrapper *) noexcept
{
    emit_later("proxy_on_profile_check_type", 0, part("master.pfl"));
    for (auto &[ui, s] : g_proxy.slaves)
        emit_later("settings profile slaves apply state", ui * 10 + s.verdict);
}

// Fixture that brings the framework up on a fresh temporary root for each test, as a master
// encoder card holding kMyStore. Process-wide state (g_heard, g_proxy, the carrier state and the
// environment) outlives a test, so SetUp() and TearDown() put it back. Tests change parameters or
// emit events, run the loop where an answer is deferred, and then look at files, parameters and
// g_heard.
class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_heard = {};
        g_proxy = {};
        put(root_ / "opt/pkg/var/oem", ""); // on the card: the store uses its file
        // Written before kd_store_init() below, so the store finds this card's settings when it
        // comes up.
        put(store_file(), kMyStore);
        fs::create_directories(root_ / "cmd");
        // The script appends its name and arguments to cmd/calls, which shows both that a reboot
        // ran and what it was given. Without arguments the line is "reboot " with a trailing
        // blank.
        put(root_ / "cmd/reboot", "#!/bin/sh\necho \"reboot $*\" >> \"" + root_ / "cmd/calls" + "\"\n");
        chmod((root_ / "cmd/reboot").c_str(), 0755);
        setenv("KD_CMD_DIR", (root_ / "cmd").c_str(), 1);

        kd::loop_init();
        kd_ref_init();
        kd_cuvents_init();
        kd_param_init();
        kd_store_init();
        kc::st().native = false;
        kc::set_identity(DEFAULT_MASTER_SLOT);
        // Comes last of the setup calls, since the module works on the loop, events, parameters
        // and store started above.
        setup_settings_profile();

        // One callback can serve all four events because it counts under the name that the wrapper
        // carries.
        for (const char *e : {"add settings profile requested", "master send profile to slaves",
                              "master_apply_settings_profile_requested", "profile reboot requested"})
            kd_cuvent_register_cb(
                nullptr, e, [](cuvent_wrapper *w) { ++g_heard.count[w->name]; }, nullptr, CUVFLT_NONE);
        kd_cuvent_register_cb(
            nullptr, "check_settings_profile_flag",
            [](cuvent_wrapper *w) { g_heard.flag = *static_cast<int *>(w->emit_ctx); }, nullptr, CUVFLT_NONE);
        // This payload is a single byte, unlike the int of the flag event above; reading it as an
        // int would take in bytes next to it.
        kd_cuvent_register_cb(
            nullptr, "verify_settings_profile",
            [](cuvent_wrapper *w) { g_heard.verify = *static_cast<unsigned char *>(w->emit_ctx); }, nullptr,
            CUVFLT_NONE);
        kd_cuvent_register_cb(nullptr, "add settings profile requested", proxy_add, nullptr, CUVFLT_NONE);
        kd_cuvent_register_cb(nullptr, "master send profile to slaves", proxy_send, nullptr, CUVFLT_NONE);
        kd_cuvent_register_cb(nullptr, "master_apply_settings_profile_requested", proxy_apply, nullptr, CUVFLT_NONE);
    }
    // Parameters and store go before the events and references they were started after, and the
    // loop, started first, goes last.
    void TearDown() override
    {
        kd_param_fini();
        kd_store_fini();
        kd_cuvents_fini();
        kd_ref_fini();
        kd::loop_fini();
        // The carrier list is global: slaves left in it would make the next test's master wait for
        // cards that its proxy side does not have.
        kc::st().carriers.clear();
        kc::st().native = true;
        kc::set_identity(DEFAULT_MASTER_SLOT);
        unsetenv("KD_CMD_DIR");
    }

    std::string store_file() const { return root_ / "var/local/solvera/store.json"; }
    std::string profile(const std::string &name) const { return root_ / "var/local/solvera/profiles/" + name + ".pfl"; }
    std::string link(const std::string &name) const
    {
        return root_ / "var/local/solvera/downloadprofiles/" + name + ".txt";
    }

    // A slave has to be known twice: in the carrier list, where the card is seen as present, and
    // in g_proxy, which answers for it. With only the first, a create would wait for a report that
    // nobody sends.
    void add_slave(int ui, Slave s)
    {
        auto r = std::make_unique<kc::node_rec>();
        // The carrier node holds the hardware slot, while the tests, events and file names use
        // user slots.
        r->node.slot = unsigned(ui_to_hw_slot[ui]);
        kc::st().carriers.push_back(std::move(r));
        g_proxy.slaves[ui] = std::move(s);
    }

    static param_context *node(const std::string &route) { return kd_param_get_by_route(route.c_str()); }
    // Goes through the operations of the parameter's own type, so its checks run and their verdict
    // is returned. A route that leads to none of the three types is recorded as a test failure.
    static param_set_result set(const std::string &route, const char *text)
    {
        param_context *p = node(route);
        if (kd_param_get_type(p) == PARAMTYPE_CHOICE)
            return kd_param_get_choice_ops(p)->set(p, text);
        if (kd_param_get_type(p) == PARAMTYPE_NUMBER)
            return kd_param_get_number_ops(p)->set(p, text);
        EXPECT_EQ(kd_param_get_type(p), PARAMTYPE_STRING) << route;
        return kdtest::must(kd_param_get_string_ops(p), ("a string at " + route).c_str())->set(p, text);
    }
    // The text belongs to the caller and is freed here once copied; a null text becomes "".
    static std::string value(const std::string &route)
    {
        char *v = kd_param_get_value_text(node(route));
        std::string out = v ? v : "";
        std::free(v);
        return out;
    }
    static param_set_result create(const char *name)
    {
        return set("frame/settings_profiles_add/settings_profiles_add_name", name);
    }
    // A profile's row is a list node named after the profile, so a missing row shows as a type
    // other than list.
    static bool row_exists(const std::string &key)
    {
        return kd_param_get_type(node("frame/settings_profiles/" + key)) == PARAMTYPE_LIST;
    }

    // Runs the loop until pred holds or `limit` seconds pass.
    static bool run_until(std::function<bool()> pred, double limit)
    {
        // Static because the timer callbacks are plain function pointers and cannot capture it.
        // Each call replaces the previous predicate, so runs must not be nested.
        static std::function<bool()> g_pred;
        g_pred = std::move(pred);
        kd_frame_timeout_register(
            "t-poll",
            [](void *) {
                if (g_pred())
                    kd_shutdown();
            },
            nullptr, 0.02, 1, nullptr);
        kd_frame_timeout_register(
            "t-limit", [](void *) { kd_shutdown(); }, nullptr, limit, 0, nullptr);
        kd::loop_run();
        // Whichever timer ended the run, the other may still be pending and would shut down a
        // later run.
        kd_frame_stop_watcher("t-poll", nullptr);
        kd_frame_stop_watcher("t-limit", nullptr);
        // Asks once more instead of remembering which timer fired, so a condition that came true
        // just as the limit passed still counts. The stored predicate may refer to the caller's
        // locals, but with both timers stopped nothing calls it after this.
        return g_pred();
    }
    static void run_for(double seconds)
    {
        // A predicate that never holds leaves the time limit as the only way out.
        run_until([] { return false; }, seconds);
    }
    // Rows as a sync finds them.
    void sync() { kd::profile::sync_profiles(); }

    kdtest::TempRoot root_;
    kdtest::LogCapture log_;
};

// ---- creating ----

TEST_F(ProfileTest, NamesAreCheckedBeforeAnyPathIsBuilt)
{
    // Lies exactly where the name "../victim" would lead from the profiles directory once ".pfl"
    // is added.
    put(root_ / "var/local/solvera/victim.pfl", "keep");
    // The last name has 64 characters, one more than profile_name_ok() allows.
    for (const char *bad : {"", "../victim", "a/b", "..", ".", ".hidden",
                            "0123456789012345678901234567890123456789012345678901234567890123"}) {
        EXPECT_EQ(create(bad), PARAM_SET_FAILURE) << bad;
    }
    EXPECT_EQ(g_heard.count["add settings profile requested"], 0);
    EXPECT_EQ(slurp(root_ / "var/local/solvera/victim.pfl"), "keep");

    // Other characters are kept as typed; with no slave the profile is
    // written at once, holding the master's section only.
    ASSERT_EQ(create("50%off"), PARAM_SET_SUCCESS);
    EXPECT_EQ(g_heard.count["add settings profile requested"], 1);
    EXPECT_EQ(slurp(profile("50%off")), "masterstart\n" + kMyStore + "\nmasterend\n");
    sync();
    EXPECT_TRUE(row_exists("50%off"));
}

TEST_F(ProfileTest, CreateWaitsForEverySlaveAndIgnoresLateReports)
{
    // This store ends with a newline and slot 5's does not, which shows how the writer joins the
    // sections.
    add_slave(1, {"{\"slave\": 1}\n"});
    add_slave(5, {"{\"slave\": 5}", CHECK_VALID, CHECK_VALID, true});
    ASSERT_EQ(create("chassis"), PARAM_SET_SUCCESS);
    EXPECT_FALSE(fs::exists(profile("chassis"))) << "written before the slaves reported";
    ASSERT_TRUE(run_until([&] { return fs::exists(profile("chassis")); }, 60.0));
    EXPECT_GE(log_.count("Slot: 5 profile add is not finished!"), 1);
    // A newline follows every store whether or not it has one of its own, hence the blank line in
    // slot 1's section only. The master's section comes last.
    const std::string expected = "slot1start\n{\"slave\": 1}\n\nslot1end\n"
                                 "slot5start\n{\"slave\": 5}\nslot5end\n"
                                 "masterstart\n" +
                                 kMyStore + "\nmasterend\n";
    EXPECT_EQ(slurp(profile("chassis")), expected);
    EXPECT_FALSE(fs::exists(media(1)));
    EXPECT_FALSE(fs::exists(media(5)));

    // A repeated report after the profile was written changes nothing.
    put(media(1), "{\"slave\": \"late\"}");
    int late = 1 * 10 + CHECK_VALID;
    kd_cuvent_emit(nullptr, "settings_profile_slaves_add_state", &late);
    EXPECT_EQ(slurp(profile("chassis")), expected);
    EXPECT_TRUE(fs::exists(media(1)));
}

TEST_F(ProfileTest, FailedSlaveWritesNoProfile)
{
    // The failed create uses the name of an existing profile, which must keep its old content.
    put(profile("kept"), "old profile");
    add_slave(2, {"{}", CHECK_INVALID});
    ASSERT_EQ(create("kept"), PARAM_SET_SUCCESS);
    // The result is not needed: if the limit passes without the message, the count on the next
    // line fails.
    run_until([&] { return log_.count("Settings profile add failed!") > 0; }, 60.0);
    EXPECT_EQ(log_.count("Settings profile add failed!"), 1);
    EXPECT_EQ(slurp(profile("kept")), "old profile");
}

TEST_F(ProfileTest, CreateKilledMidwayLeavesProfileAndStoreWhole)
{
    // A child creates the same profile over and over from a changing store.
    kill_midway(
        40,
        [](int round, int i) {
            // Differs for each pass, for example 300007 for pass 7 of round 3, and is given to all
            // 2000 keys. Two different values in one file would therefore reveal a mixture of
            // passes.
            const std::string v = std::to_string(round * 100000 + i);
            for (int k = 0; k < 2000; ++k)
                kd_store_save_string(nullptr, ("pad/" + std::to_string(k)).c_str(), v.c_str());
            create("p");
        },
        [&](int round) {
            const std::string text = slurp(profile("p"));
            ASSERT_TRUE(text.starts_with("masterstart\n") && text.ends_with("\nmasterend\n")) << "round " << round;
            // Cuts the store out of the profile: 12 is the length of "masterstart\n", and 23 adds
            // the 11 characters of "\nmasterend\n". The card's own store file must pass the same
            // check.
            for (const std::string &store : {text.substr(12, text.size() - 23), slurp(store_file())}) {
                auto s = kdtest::store_sections(store);
                ASSERT_EQ(s["frame"].count("pad/0"), 1u) << "round " << round;
                EXPECT_EQ(s["frame"]["pad/1999"], s["frame"]["pad/0"]) << "round " << round;
            }
        });
}

// ---- the table, rename, delete, download, uploads ----

TEST_F(ProfileTest, TableFollowsTheDirectoryWithOneSyncPerBurst)
{
    put(profile("old"), "x");
    put(root_ / "var/local/solvera/profiles/a.pfl.txt", "x");
    put(root_ / "var/local/solvera/profiles/.hidden.pfl", "x");
    // The first sync runs within this emit, so the rows can be checked without running the loop.
    kd_cuvent_emit(nullptr, "frame run", nullptr);
    EXPECT_TRUE(row_exists("old"));
    EXPECT_FALSE(row_exists("a"));
    EXPECT_FALSE(row_exists(".hidden"));
    EXPECT_EQ(kd::profile::mod().files.size(), 1u);

    // Directory times have whole seconds: start the burst in a later one.
    run_for(1.1);
    const unsigned before = kd::profile::mod().syncs;
    // Five files 50 ms apart; the sync comes a second after the first
    // change, so the burst is synced once when it takes well under that.
    struct burst {
        int n = 0;
        std::chrono::steady_clock::time_point first, last;
    } step;
    kd_frame_timeout_register(
        "burst",
        [](void *ctx) {
            burst &b = *static_cast<burst *>(ctx);
            // The timer keeps firing after the fifth file until it is stopped below; further files
            // would start another sync.
            if (b.n == 5)
                return;
            if (b.n == 0)
                b.first = std::chrono::steady_clock::now();
            put(kd::rooted("/var/local/solvera/profiles/new") + std::to_string(b.n++) + ".pfl", "x");
            b.last = std::chrono::steady_clock::now();
        },
        &step, 0.05, 1, nullptr);
    ASSERT_TRUE(run_until([] { return row_exists("new4"); }, 60.0));
    kd_frame_stop_watcher("burst", nullptr);
    run_for(1.3); // no second sync follows
    // Five files have four gaps of 50 ms, so about 200 ms is normal; under 500 ms the whole burst
    // still fits before the sync that follows a second after the first change.
    if (step.last - step.first < std::chrono::milliseconds(500)) {
        EXPECT_EQ(kd::profile::mod().syncs, before + 1);
    } else { // the loop was held up mid-burst: one sync a second at the most
        EXPECT_GE(kd::profile::mod().syncs, before + 1);
        // A burst stretched to 2.3 seconds, for example, may cause at most 2 + 2 syncs.
        EXPECT_LE(kd::profile::mod().syncs,
                  before + 2 + unsigned(std::chrono::duration<double>(step.last - step.first).count()));
    }

    fs::remove(profile("old"));
    ASSERT_TRUE(run_until([] { return !row_exists("old"); }, 60.0));
    // The row's children must go with it, since they would refer to a Profile that has left the
    // list.
    EXPECT_EQ(kd_param_get_type(node("frame/settings_profiles/old/action")), PARAMTYPE_NONE);
    EXPECT_EQ(kd::profile::mod().files.size(), 5u);
}

TEST_F(ProfileTest, RenameRefusesExistingNamesItselfAndBadNames)
{
    put(profile("a"), "A");
    put(profile("b"), "B");
    put(link("a"), "link");
    sync();
    ASSERT_TRUE(row_exists("a") && row_exists("b"));
    for (const char *refused : {"b", "a", "x/y", ".."})
        EXPECT_EQ(set("frame/settings_profiles/a/renameprofile", refused), PARAM_SET_FAILURE) << refused;
    // rename() replaces an existing target without asking, so an unrefused rename to "b" would
    // have lost B's content.
    EXPECT_EQ(slurp(profile("a")), "A");
    EXPECT_EQ(slurp(profile("b")), "B");

    ASSERT_EQ(set("frame/settings_profiles/a/renameprofile", "c"), PARAM_SET_SUCCESS);
    EXPECT_FALSE(fs::exists(profile("a")));
    EXPECT_EQ(slurp(profile("c")), "A");
    // The old link points at a path that no longer exists, so a rename has to remove it.
    EXPECT_FALSE(fs::exists(link("a")));
    sync();
    EXPECT_FALSE(row_exists("a"));
    EXPECT_TRUE(row_exists("c"));
}

TEST_F(ProfileTest, DownloadLinkAndDelete)
{
    put(profile("a"), "A");
    sync();
    EXPECT_EQ(set("frame/settings_profiles/a/action", "ProfileBogus"), PARAM_SET_FAILURE);
    ASSERT_EQ(set("frame/settings_profiles/a/action", "ProfileDownload"), PARAM_SET_SUCCESS);
    EXPECT_EQ(value("frame/settings_profiles_add/downloadprofilestate"), "3");
    EXPECT_TRUE(fs::is_symlink(link("a")));
    EXPECT_EQ(slurp(link("a")), "A");

    ASSERT_EQ(set("frame/settings_profiles/a/action", "ProfileDelete"), PARAM_SET_SUCCESS);
    EXPECT_FALSE(fs::exists(profile("a")));
    // is_symlink() looks at the link itself; exists() would follow it and report a dangling link
    // as absent.
    EXPECT_FALSE(fs::is_symlink(link("a")));

    // No place for the link: the state says so.
    put(profile("b"), "B");
    sync();
    // An ordinary file in place of the directory makes creating the link fail whatever rights the
    // test runs with.
    fs::remove_all(root_ / "var/local/solvera/downloadprofiles");
    put(root_ / "var/local/solvera/downloadprofiles", "a file in the way");
    // The action itself is accepted; the failed link is reported only through the download state.
    ASSERT_EQ(set("frame/settings_profiles/b/action", "ProfileDownload"), PARAM_SET_SUCCESS);
    EXPECT_EQ(value("frame/settings_profiles_add/downloadprofilestate"), "2");
    EXPECT_EQ(set("frame/settings_profiles_add/downloadprofilestate", "4"), PARAM_SET_FAILURE);
}

TEST_F(ProfileTest, UploadsAreCheckedByExtensionAndNeverDeleteOutside)
{
    const std::string up = root_ / "tmp/settings-profiles/https-settings-profiles/";
    put(root_ / "tmp/settings-profiles/victim.txt", "keep");
    // Only the last extension counts, so "a.pfl.txt" is refused and "a.txt.pfl" accepted. The
    // other two names lead out of the upload directory: to the victim file, and to the parent
    // directory itself.
    const struct {
        const char *name;
        bool uploaded; // a file of that name lies in the upload directory
        int valid;
    } cases[] = {{"a.pfl.txt", true, 0}, {"a.txt.pfl", true, 1}, {"../victim.txt", false, 0}, {"..", false, 0}};
    for (const auto &c : cases) {
        if (c.uploaded)
            put(up + c.name, "x");
        // Reset for each case, so that an answer left from the previous one cannot pass for this
        // one.
        g_heard.verify = -1;
        kd_cuvent_emit(nullptr, "settings profile verify", const_cast<char *>(c.name));
        EXPECT_EQ(g_heard.verify, c.valid) << c.name;
        if (c.uploaded) {
            // A refused upload is removed, and an accepted one stays for later use.
            EXPECT_EQ(fs::exists(up + c.name), c.valid == 1) << c.name;
        }
    }
    EXPECT_TRUE(fs::is_directory(up));
    EXPECT_EQ(slurp(root_ / "tmp/settings-profiles/victim.txt"), "keep");
}

// ---- applying ----

TEST_F(ProfileTest, ApplyOnMasterAloneKeepsTheCardsOwnSettingsAndReboots)
{
    put(profile("theirs"), "masterstart\n" + kTheirStore + "\nmasterend\n");
    sync();
    ASSERT_EQ(set("frame/settings_profiles/theirs/action", "ProfileApply"), PARAM_SET_SUCCESS);
    ASSERT_TRUE(run_until([] { return g_heard.count["profile reboot requested"] > 0; }, 60.0));
    EXPECT_EQ(value("frame/settings_profiles_add/applyprofilestate"), "0");

    auto s = kdtest::store_sections(slurp(store_file()));
    // merge_store() builds "frame" anew from this card's kept keys, so the profile's chassis
    // number "2" and both host names drop out. Sections other than "frame" and "websocket" come
    // from the profile.
    const std::map<std::string, std::string> frame{{"frame/common_name", "mine"}, {"frame/snmp_service", "1"}};
    EXPECT_EQ(s["frame"], frame); // hostname gone; chassis number absent before, so absent now
    EXPECT_EQ(s["websocket"]["websocket/users"], "mine");
    EXPECT_EQ(s["enccfg"]["enccfg/bitrate"], "2000");
    EXPECT_EQ(s["mcastfwdr"]["mcastfwdr/out"], "239.1.1.1");
    // The store in memory has to match the installed file as well, or a later flush could write
    // the old settings back over it.
    char *live = nullptr;
    ASSERT_EQ(kd_store_load_string(nullptr, "frame/common_name", &live), 0);
    EXPECT_STREQ(live, "mine");
    std::free(live);
    EXPECT_FALSE(kd_store_test_key(nullptr, "frame/hostname"));
    EXPECT_FALSE(fs::exists(part("master.pfl")));
    EXPECT_EQ(value("frame/settings_profiles_add/settings_profiles_last_apply"), "theirs");

    EXPECT_FALSE(fs::exists(root_ / "cmd/calls")) << "reboot without the second for the slaves";
    ASSERT_TRUE(run_until([&] { return fs::exists(root_ / "cmd/calls"); }, 60.0));
    EXPECT_EQ(slurp(root_ / "cmd/calls"), "reboot \n");
}

// A card whose settings were never changed has an empty store file: its
// part is a store with no settings, applied like any other.
TEST_F(ProfileTest, EmptyPartIsAStoreWithoutSettings)
{
    put(store_file(), ""); // this card too was never set up
    // split_profile() gives a master section holding just "\n", which parse_store_text() takes as
    // a store with no settings, unlike a missing section.
    put(profile("fresh"), "masterstart\n\nmasterend\n");
    sync();
    ASSERT_EQ(set("frame/settings_profiles/fresh/action", "ProfileApply"), PARAM_SET_SUCCESS);
    ASSERT_TRUE(run_until([] { return g_heard.count["profile reboot requested"] > 0; }, 60.0));
    EXPECT_EQ(value("frame/settings_profiles_add/applyprofilestate"), "0");
    // merge_store() still adds a "frame" section, empty here because the old store has no keys to
    // keep, so the check is for sections without keys and not for no sections.
    for (const auto &[section, keys] : kdtest::store_sections(slurp(store_file())))
        EXPECT_TRUE(keys.empty()) << section;
}

TEST_F(ProfileTest, InvalidPartAnywhereStopsTheApplyAndLeavesTheMasterStore)
{
    // In each case exactly one side objects, the master by the kind of its part or the slave by
    // its verdict, and either one must be enough to stop the apply.
    const struct {
        const char *what;
        std::string master;
        int slave_verdict;
    } cases[] = {
        {"decoder profile on an encoder master", kDecoderStore, CHECK_VALID},
        {"slave refuses its part", kTheirStore, CHECK_INVALID},
    };
    add_slave(2, {"{}"});
    for (const auto &c : cases) {
        g_proxy.slaves[2].verdict = c.slave_verdict;
        put(profile("p"), "slot2start\n{\"two\": 2}\nslot2end\nmasterstart\n" + c.master + "\nmasterend\n");
        sync();
        g_heard.count.clear();
        ASSERT_EQ(set("frame/settings_profiles/p/action", "ProfileApply"), PARAM_SET_SUCCESS);
        ASSERT_TRUE(run_until([] { return value("frame/settings_profiles_add/applyprofilestate") == "1"; }, 60.0))
            << c.what;
        // split_profile() keeps the line ends within a section, so the slave's part ends with a
        // newline.
        EXPECT_EQ(g_proxy.parts[2], "{\"two\": 2}\n") << c.what;
        // Gives a wrongly continued apply time to request a reboot or install its part before the
        // checks.
        run_for(0.2);
        EXPECT_EQ(g_heard.count["profile reboot requested"], 0) << c.what;
        EXPECT_EQ(slurp(store_file()), kMyStore) << c.what;
    }
    EXPECT_FALSE(fs::exists(root_ / "cmd/calls"));
}

TEST_F(ProfileTest, ProfileWithoutAPresentCardsPartIsRefusedAtOnce)
{
    add_slave(3, {"{}"});
    // The profile has a part for slot 1, where no card sits, and none for slot 3, where one does.
    // Only the second matters here.
    put(profile("p"), "slot1start\n{}\nslot1end\nmasterstart\n" + kTheirStore + "\nmasterend\n");
    sync();
    ASSERT_EQ(set("frame/settings_profiles/p/action", "ProfileApply"), PARAM_SET_SUCCESS);
    // Read without running the loop: the refusal happens while the action is being set, before any
    // part is written or sent.
    EXPECT_EQ(value("frame/settings_profiles_add/applyprofilestate"), "1");
    EXPECT_EQ(log_.count("Can not find slot 3 profile!"), 1);
    EXPECT_EQ(g_heard.count["master send profile to slaves"], 0);
    EXPECT_FALSE(fs::exists(part("master.pfl")));
    EXPECT_FALSE(fs::exists(part("slot1.pfl")));
}

TEST_F(ProfileTest, SlaveInstallsOnlyAPartOfItsOwnKind)
{
    kc::set_identity(unsigned(ui_to_hw_slot[1])); // this card: a slave in user slot 1
    const std::string path = media(1);
    put(path, kDecoderStore);
    kd_cuvent_emit(nullptr, "proxy_on_profile_check_type", const_cast<char *>(path.c_str()));
    EXPECT_EQ(g_heard.flag, CHECK_INVALID);
    EXPECT_EQ(slurp(store_file()), kMyStore);

    // The text holds "enccfg" in quotes, so store_kind() alone would accept it as an encoder's;
    // the refusal has to come from parsing the JSON.
    put(path, "{ not json \"enccfg\": ");
    kd_cuvent_emit(nullptr, "proxy_on_profile_check_type", const_cast<char *>(path.c_str()));
    EXPECT_EQ(g_heard.flag, CHECK_INVALID);
    EXPECT_EQ(slurp(store_file()), kMyStore);

    put(path, kTheirStore);
    kd_cuvent_emit(nullptr, "proxy_on_profile_check_type", const_cast<char *>(path.c_str()));
    EXPECT_EQ(g_heard.flag, CHECK_VALID);
    auto s = kdtest::store_sections(slurp(store_file()));
    EXPECT_EQ(s["frame"]["frame/common_name"], "mine");
    EXPECT_EQ(s["enccfg"]["enccfg/bitrate"], "2000");
    // The part is removed once it has been installed.
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(ProfileTest, APartsUnusableValueIsLeftOutAndTheRestInstalled)
{
    kc::set_identity(unsigned(ui_to_hw_slot[1]));
    const std::string path = media(1);
    // The gain has 20 digits and exceeds the largest 64-bit integer, 9223372036854775807, and the
    // mode is an object where a single value belongs. The channels value is a plain number and is
    // kept as the text "2".
    put(path, "{\"enccfg\": {\"enccfg/bitrate\": \"2000\", \"enccfg/gain\": 99999999999999999999,\n"
              "  \"enccfg/mode\": {\"x\": \"y\"}, \"enccfg/channels\": 2}}\n");
    kd_cuvent_emit(nullptr, "proxy_on_profile_check_type", const_cast<char *>(path.c_str()));
    EXPECT_EQ(g_heard.flag, CHECK_VALID);
    auto s = kdtest::store_sections(slurp(store_file()));
    const std::map<std::string, std::string> want = {{"enccfg/bitrate", "2000"}, {"enccfg/channels", "2"}};
    EXPECT_EQ(s["enccfg"], want);
    // The part has no "frame" section; merge_store() takes the kept keys from the old store in any
    // case.
    EXPECT_EQ(s["frame"]["frame/common_name"], "mine");
    // The prefix is the `what` text that merge_store() hands to parse_store_text(), which logs one
    // line for each value left out.
    EXPECT_EQ(log_.count("Profile part: 'enccfg/gain' in section 'enccfg' is null"), 1);
    EXPECT_EQ(log_.count("Profile part: 'enccfg/mode' in section 'enccfg' is an object"), 1);
}

TEST_F(ProfileTest, InstallKilledMidwayLeavesAWholeStore)
{
    kc::set_identity(unsigned(ui_to_hw_slot[1]));
    const std::string path = media(1);
    kill_midway(
        40,
        [&](int, int i) {
            // The kind is decided by "enccfg" on the first line, which matches this card, so each
            // pass is installed.
            std::string store = "{\"enccfg\": {\"x\": \"1\"},\n\"pad\": {";
            for (int k = 0; k < 2000; ++k)
                store += (k ? ",\"" : "\"") + std::to_string(k) + "\": \"" + std::to_string(i) + "\"";
            put(path, store + "}}");
            // Each install merges with the store left by the one before, so this card's name and
            // users must survive a long chain of merges as well as the kill.
            kd_cuvent_emit(nullptr, "proxy_on_profile_check_type", const_cast<char *>(path.c_str()));
        },
        [&](int round) {
            auto s = kdtest::store_sections(slurp(store_file()));
            // A truncated file would lack keys, and a mixture of two passes would show different
            // values in the first and last of them.
            ASSERT_EQ(s["pad"].size(), 2000u) << "round " << round;
            EXPECT_EQ(s["pad"]["1999"], s["pad"]["0"]) << "round " << round;
            EXPECT_EQ(s["frame"]["frame/common_name"], "mine") << "round " << round;
            EXPECT_EQ(s["websocket"]["websocket/users"], "mine") << "round " << round;
        });
}

} // namespace
