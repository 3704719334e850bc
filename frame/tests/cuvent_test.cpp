/*
 * Exercises the event bus: callbacks are registered under a name, an emit runs them, and the tests
 * compare what ran, in which order and with which contexts. Most callbacks append to one shared
 * list, which the fixture empties once the frame is up. The cases go from plain ordering and
 * refusals to changes made while an emit is under way, then to lazy emits, whose payload has to
 * outlive the call, and to a second thread that emits while the main one registers. Callbacks are
 * plain function pointers, so whatever they share with a test is global or static.
 */
#include "test_support.h"

#include <kerrow/cuvent.h>
#include <kerrow/plugin.h>
#include <kerrow/ref.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> g_calls;

// The context must be a C string when the event is emitted, since a std::string cannot be built
// from null. Registrations here that pass a null context are refused or sit on events that are not
// emitted.
void record(cuvent_wrapper *w) { g_calls.push_back(static_cast<const char *>(w->cb_ctx)); }

// The name is borrowed, not copied, so it must outlive the struct; the callers pass literals. All
// other fields are zero.
plugin_load_info make_pli(const char *name)
{
    plugin_load_info p{};
    p.name = const_cast<char *>(name);
    return p;
}

class CuventTest : public kdtest::FrameTest {
protected:
    void SetUp() override
    {
        // The base class goes first because registering needs an initialised frame.
        FrameTest::SetUp();
        g_calls.clear();
    }
};

TEST_F(CuventTest, CallbacksRunInRegistrationOrderWithBothContexts)
{
    // These are static because a lambda with captures could not be passed as a plain callback.
    static void *seen_emit = nullptr;
    static const char *seen_name = nullptr;
    ASSERT_EQ(kd_cuvent_register_cb(nullptr, "ev", record, (void *)"a", CUVFLT_NONE), 0);
    ASSERT_EQ(kd_cuvent_register_cb(
                  nullptr, "ev",
                  [](cuvent_wrapper *w) {
                      seen_emit = w->emit_ctx;
                      seen_name = w->name;
                  },
                  nullptr, CUVFLT_NONE),
              0);
    ASSERT_EQ(kd_cuvent_register_cb(nullptr, "ev", record, (void *)"b", CUVFLT_NONE), 0);
    int payload = 7;
    const char *name = "ev";
    kd_cuvent_emit(nullptr, name, &payload);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(seen_emit, &payload);
    // Both sides are char pointers, so this compares addresses and not text: the wrapper must
    // carry the very pointer given to emit.
    EXPECT_EQ(seen_name, name);
}

TEST_F(CuventTest, RegistrationRules)
{
    struct Case {
        const char *what;
        const char *name;
        void *ctx;
        int expect;
    };
    // These two lengths straddle the limit: 63 characters is the longest name accepted, and 64 is
    // refused, not shortened.
    const std::string long63(63, 'x'), long64(64, 'y');
    ASSERT_EQ(kd_cuvent_register_cb(nullptr, "dup", record, (void *)"a", CUVFLT_NONE), 0);
    const Case cases[] = {
        {"same owner, callback and context", "dup", (void *)"a", -1},
        {"other context", "dup", (void *)"c", 0},
        {"63-character name", long63.c_str(), (void *)"a", 0},
        {"64-character name", long64.c_str(), (void *)"a", -1},
        {"no name", nullptr, (void *)"a", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kd_cuvent_register_cb(nullptr, c.name, record, c.ctx, CUVFLT_NONE), c.expect) << c.what;
    kd_cuvent_emit(nullptr, "dup", nullptr);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"a", "c"}));

    g_calls.clear();
    kd_cuvent_emit(nullptr, long64.c_str(), nullptr); // unknown, not an error
    kd_cuvent_emit(nullptr, long63.c_str(), nullptr);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"a"}));
}

TEST_F(CuventTest, IgnoreOwnFilter)
{
    plugin_load_info fwd = make_pli("mcastfwdr"), other = make_pli("decode");
    kd_cuvent_register_cb(&fwd, "ev", record, (void *)"fwd", CUVFLT_IGNORE_OWN);
    kd_cuvent_register_cb(nullptr, "ev", record, (void *)"frame", CUVFLT_IGNORE_OWN);

    // A null owner stands for the frame and is filtered like any other. When the frame emits, its
    // own callback is skipped and just "fwd" is heard; when "decode" emits, neither owner matches
    // and both run.
    struct Case {
        plugin_load_info *emitter;
        std::vector<std::string> heard;
    } cases[] = {
        {&fwd, {"frame"}},
        {&other, {"fwd", "frame"}},
        {nullptr, {"fwd"}},
    };
    for (auto &c : cases) {
        g_calls.clear();
        kd_cuvent_emit(c.emitter, "ev", nullptr);
        EXPECT_EQ(g_calls, c.heard) << kd_frame_plugin_get_name(c.emitter);
    }
    // fwd is a local variable, so its registration is removed before the variable goes out of
    // scope.
    kd_cuvent_unregister_cb_owner(&fwd);
}

TEST_F(CuventTest, OnceRunsOnceAndDropsItsContextReference)
{
    static int releases = 0;
    // Reset by hand, because a static keeps its value when the test is repeated in one process.
    releases = 0;
    char *ctx = static_cast<char *>(std::malloc(8));
    std::snprintf(ctx, 8, "once");
    kd_ref_init_ptr(ctx, [](void *) { ++releases; });
    ASSERT_EQ(kd_cuvent_register_onetime_cb(nullptr, "ev", record, ctx, CUVFLT_NONE), 0);
    void *mine = ctx;
    kd_ref_free_safe(&mine); // the registration now holds the only count
    EXPECT_EQ(releases, 0);
    kd_cuvent_emit(nullptr, "ev", nullptr);
    // The second emit shows that the registration is gone: there is still one recorded call, and
    // the context has been released exactly once.
    kd_cuvent_emit(nullptr, "ev", nullptr);
    EXPECT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(releases, 1);
}

TEST_F(CuventTest, NestedEmitCannotRunAOnceCallbackTwice)
{
    static int runs = 0;
    runs = 0;
    kd_cuvent_register_onetime_cb(
        nullptr, "ev",
        [](cuvent_wrapper *) {
            ++runs;
            // The entry has to be retired before its callback starts. If it were still live here,
            // this emit would call the same lambda again and recurse without end.
            kd_cuvent_emit(nullptr, "ev", nullptr);
        },
        nullptr, CUVFLT_NONE);
    kd_cuvent_register_cb(nullptr, "ev", record, (void *)"always", CUVFLT_NONE);
    kd_cuvent_emit(nullptr, "ev", nullptr);
    EXPECT_EQ(runs, 1);
    // The nested emit reached the continuous callback, then the outer one did.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"always", "always"}));
}

TEST_F(CuventTest, CallbackRegisteredDuringEmitRunsInTheSameEmit)
{
    kd_cuvent_register_cb(
        nullptr, "ev",
        [](cuvent_wrapper *w) {
            g_calls.push_back("first");
            // The new entry joins the end of the list that the running emit is still walking, so
            // "late" follows "second" in this same emit.
            kd_cuvent_register_cb(nullptr, w->name, record, (void *)"late", CUVFLT_NONE);
        },
        nullptr, CUVFLT_NONE);
    kd_cuvent_register_cb(nullptr, "ev", record, (void *)"second", CUVFLT_NONE);
    kd_cuvent_emit(nullptr, "ev", nullptr);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"first", "second", "late"}));
}

TEST_F(CuventTest, UnregisterByOwnerEvenFromInsideAnEmit)
{
    static plugin_load_info pli = make_pli("version");
    kd_cuvent_register_cb(
        &pli, "ev",
        [](cuvent_wrapper *) {
            g_calls.push_back("self-unregister");
            // This removes the running entry and also "pli-second", which the emit has not reached
            // yet. The emit must skip that one and still go on to the frame's callback behind it.
            kd_cuvent_unregister_cb_owner(&pli);
        },
        nullptr, CUVFLT_NONE);
    kd_cuvent_register_cb(&pli, "ev", record, (void *)"pli-second", CUVFLT_NONE);
    kd_cuvent_register_cb(nullptr, "ev", record, (void *)"frame", CUVFLT_NONE);
    kd_cuvent_emit(nullptr, "ev", nullptr);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"self-unregister", "frame"}));
    g_calls.clear();
    kd_cuvent_emit(nullptr, "ev", nullptr);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"frame"}));
    // The event stays known: registering again works as before.
    EXPECT_EQ(kd_cuvent_register_cb(&pli, "ev", record, (void *)"back", CUVFLT_NONE), 0);
    kd_cuvent_unregister_cb_owner(&pli);
}

TEST_F(CuventTest, LazyEmitRunsAfterTheNextPollAndKeepsItsPayload)
{
    static int releases = 0;
    releases = 0;
    kd_cuvent_register_cb(
        nullptr, "lazy",
        [](cuvent_wrapper *w) {
            g_calls.push_back(static_cast<const char *>(w->emit_ctx));
            // Ends the loop as soon as the callback has run, so the 5.0 given to run_for is just
            // an upper limit.
            kd_shutdown();
        },
        nullptr, CUVFLT_NONE);
    char *payload = static_cast<char *>(std::malloc(8));
    std::snprintf(payload, 8, "late");
    kd_ref_init_ptr(payload, [](void *) { ++releases; });
    kd_cuvent_emit_lazy(nullptr, "lazy", payload);
    void *mine = payload;
    kd_ref_free_safe(&mine); // the pending emit keeps it alive
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(releases, 0);
    run_for(5.0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"late"}));
    EXPECT_EQ(releases, 1);
}

TEST_F(CuventTest, PendingLazyEmitIsReleasedAtFini)
{
    static int releases = 0;
    releases = 0;
    void *payload = std::malloc(8);
    kd_ref_init_ptr(payload, [](void *) { ++releases; });
    // Nobody listens to this event and the loop does not run, so kd_frame_fini is what must drop
    // the count held by the pending emit.
    kd_cuvent_emit_lazy(nullptr, "never-run", payload);
    void *mine = payload;
    kd_ref_free_safe(&mine);
    kd_frame_fini();
    EXPECT_EQ(releases, 1);
    kd_frame_init(); // TearDown takes it down again
}

TEST_F(CuventTest, DataThreadEmitsWhileTheLoopRegisters)
{
    // Atomic because the emitting thread raises it while the main thread polls it.
    static std::atomic<int> heard{0};
    kd_cuvent_register_cb(
        nullptr, "ccset", [](cuvent_wrapper *) { ++heard; }, nullptr, CUVFLT_NONE);
    std::atomic<bool> stop{false};
    std::thread mux([&] {
        while (!stop.load())
            kd_cuvent_emit(nullptr, "ccset", nullptr);
    });
    // Waits until the other thread is really emitting, so that the changes below overlap with
    // emits.
    while (heard.load() == 0)
        std::this_thread::yield();
    // Meanwhile: new events, new listeners on the emitted event, and owner removal.
    plugin_load_info late = make_pli("late");
    static std::vector<std::string> names;
    names.clear();
    // All names are stored before the first c_str() is handed out, since a later push_back could
    // move the strings.
    for (int i = 0; i < 200; ++i)
        names.push_back("event-" + std::to_string(i));
    for (int i = 0; i < 200; ++i) {
        kd_cuvent_register_cb(&late, names[i].c_str(), record, nullptr, CUVFLT_NONE);
        // The context i + 1 makes each registration distinct; a repeated owner, callback and
        // context would be refused.
        kd_cuvent_register_cb(
            &late, "ccset", [](cuvent_wrapper *) {}, (void *)(intptr_t)(i + 1), CUVFLT_NONE);
        // Each removal drops twenty entries: ten on the new events and ten on "ccset". The last
        // one falls on i = 199, so the loop ends with none left.
        if (i % 10 == 9)
            kd_cuvent_unregister_cb_owner(&late);
    }
    // The count must rise again after the last removal, which shows that the first listener
    // survived the changes.
    int after = heard.load();
    while (heard.load() <= after)
        std::this_thread::yield();
    stop = true;
    // The thread must be finished before TearDown takes the frame down, or it could emit into a
    // frame that is stopping.
    mux.join();
    kd_cuvent_unregister_cb_owner(&late);
}

// A plain TEST without the fixture, so that no frame has been initialised.
TEST(CuventLifecycle, CallsBeforeInitAreRefused)
{
    kdtest::LogCapture log;
    EXPECT_EQ(kd_cuvent_register_cb(nullptr, "ev", record, nullptr, CUVFLT_NONE), -1);
    kd_cuvent_emit(nullptr, "ev", nullptr);
    kd_cuvent_unregister_cb_owner(nullptr);
    EXPECT_EQ(log.count("Error: register called before init"), 1);
    EXPECT_EQ(log.count("emit called before init"), 1);
    EXPECT_EQ(log.count("unregister called before init"), 1);
}

} // namespace
