// The libev-bound pool and the worker service on top of it.
#include "evtp.h"

#include <kerrow/command.h>
#include <kerrow/plugin.h>
#include <kerrow/worker.h>

#include "frame_internal.h"

#include "test_support.h"

#include <ev.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Shared by the work functions of one test.
struct Board {
    // Guards the counters and flags below while work functions run. The tests read them without it
    // once the loop or the pool has stopped changing them.
    std::mutex m;
    std::condition_variable cv;
    // `finished` counts work functions past their wait on pool threads, `done` the done functions
    // called. An item dropped by the pool can raise the first without the second.
    int running = 0, max_running = 0, finished = 0, done = 0;
    // -1 means the item marked third never entered its work function.
    int finished_when_third_started = -1;
    // Stays set once opened, so later work passes straight through until a test clears it.
    bool release = false;
    bool done_off_loop = false;
    // Taken when the Board is built, so a Board must be made on the thread that runs the loop.
    std::thread::id loop_thread = std::this_thread::get_id();

    // Blocks until `release` (or 5 s), counting concurrency.
    void work(bool third)
    {
        // The wait below gives the mutex up, which lets several work functions be inside at once
        // and be counted in `running`.
        std::unique_lock lk(m);
        // Copied before this item counts itself: 1 or more proves that another work function had
        // ended before the third began.
        if (third)
            finished_when_third_started = finished;
        max_running = std::max(max_running, ++running);
        cv.notify_all();
        // A board never opened lets its work go after 5 s, so a failed test does not leave
        // evtp_destroy waiting forever.
        cv.wait_for(lk, 5s, [this] { return release; });
        --running;
        ++finished;
    }
    void wait_running(int n)
    {
        // Counts those inside now, not those ever started, so call it before open(). A timeout is
        // not reported here; the expectations that follow have to show it.
        std::unique_lock lk(m);
        cv.wait_for(lk, 5s, [&] { return running >= n; });
    }
    void open()
    {
        std::lock_guard lk(m);
        release = true;
        cv.notify_all();
    }
    // Opens from another thread a little later, while the caller blocks.
    std::jthread open_after(std::chrono::milliseconds delay)
    {
        // The caller must keep the returned thread: a discarded jthread joins at once, and the
        // delay would pass before the caller's next step.
        return std::jthread([this, delay] {
            std::this_thread::sleep_for(delay);
            open();
        });
    }
    void on_done()
    {
        std::lock_guard lk(m);
        // Sticky: one done function off the loop thread marks the whole test.
        done_off_loop |= std::this_thread::get_id() != loop_thread;
        ++done;
    }
};

// The pool links `work` into its queues and `data` points back at the Item, so an Item must not
// move while it is outstanding.
struct Item {
    evtp_work_t work{};
    Board *board;
    bool third = false;
};

void item_work(evtp_work_t *w)
{
    auto *it = static_cast<Item *>(w->data);
    it->board->work(it->third);
}
void item_done(evtp_work_t *w) { static_cast<Item *>(w->data)->board->on_done(); }

// Gives each test a loop of its own, a guard timer and three items. Neither the pool's watcher nor
// the guard holds the loop, so only outstanding items keep run() going.
struct PoolTest : ::testing::Test {
    struct ev_loop *loop = ev_loop_new(EVFLAG_AUTO);
    ev_timer guard; // fails the test instead of hanging when the loop is held
    bool guard_fired = false;
    Board board;
    std::vector<Item> items = std::vector<Item>(3);

    void SetUp() override
    {
        for (auto &it : items) {
            it.work.data = &it;
            it.board = &board;
        }
        ev_timer_init(
            &guard,
            [](struct ev_loop *l, ev_timer *t, int) {
                *static_cast<bool *>(t->data) = true;
                // Ends ev_run even though items still hold references; run() then reports it
                // through guard_fired.
                ev_break(l, EVBREAK_ALL);
            },
            10., 0.);
        guard.data = &guard_fired;
        ev_timer_start(loop, &guard);
        ev_unref(loop); // the guard alone does not keep the loop running
    }
    void TearDown() override
    {
        // The spawn function is shared by the whole process, and a failed ASSERT can leave a test
        // before it is put back.
        kd::evtp_set_spawn(nullptr);
        // Returns the reference dropped in SetUp, because stopping an active timer drops one
        // itself.
        ev_ref(loop);
        ev_timer_stop(loop, &guard);
        ev_loop_destroy(loop);
    }
    // A pool of maxthreads threads with the first n items submitted.
    evtp_t *pool_with(int maxthreads, int n)
    {
        // Submission results are not checked, and a null pool is passed on for the caller's
        // ASSERT. n may be at most 3, the size of `items`.
        evtp_t *tp = evtp_create(loop, maxthreads);
        for (int i = 0; tp && i < n; ++i)
            evtp_submit(&items[i].work, tp, item_work, item_done);
        return tp;
    }
    // Runs the loop until nothing holds it.
    void run()
    {
        // Each item's reference is given back after its done function, so a normal return means
        // that none is outstanding.
        ev_run(loop, 0);
        EXPECT_FALSE(guard_fired) << "the loop was held";
    }
};

TEST_F(PoolTest, ThreeItemsOnTwoThreadsDoneOnTheLoop)
{
    evtp_t *tp = evtp_create(loop, 2);
    ASSERT_TRUE(tp);
    items[2].third = true;
    // The first two submissions each start a thread. The third finds 2 of 2 threads busy and is
    // only queued, which also answers 1.
    for (auto &it : items)
        EXPECT_EQ(evtp_submit(&it.work, tp, item_work, item_done), 1);
    // Both must be inside before the board opens, or the first could leave before the second
    // arrives and max_running would stay 1.
    board.wait_running(2);
    std::jthread opener = board.open_after(50ms);
    run(); // returns once all three done functions ran
    EXPECT_EQ(board.max_running, 2) << "two overlap, never three";
    EXPECT_GE(board.finished_when_third_started, 1) << "the third waits for a free thread";
    EXPECT_EQ(board.done, 3);
    EXPECT_FALSE(board.done_off_loop);
    EXPECT_EQ(evtp_destroy(tp, 0), 1);
}

TEST_F(PoolTest, DestroyWithoutForceRefusesWhileWorkIsQueued)
{
    // The single thread holds the first item, so the second stays in the work queue; that queued
    // item is what makes the unforced destroy answer -1.
    evtp_t *tp = pool_with(1, 2);
    ASSERT_TRUE(tp);
    board.wait_running(1);
    EXPECT_EQ(evtp_destroy(tp, 0), -1);
    board.open();
    run();
    EXPECT_EQ(board.done, 2) << "the pool kept running";
    EXPECT_EQ(board.max_running, 1);
    EXPECT_EQ(evtp_destroy(tp, 0), 1);
}

TEST_F(PoolTest, ForcedDestroyWaitsForRunningWorkAndDropsTheRest)
{
    evtp_t *tp = pool_with(1, 2);
    ASSERT_TRUE(tp);
    board.wait_running(1);
    // evtp_destroy blocks this thread until the running item returns, so the board has to be
    // opened from another one.
    std::jthread opener = board.open_after(50ms);
    // The exit request is set before the work function returns, so the thread leaves without
    // taking the second item. One item is then in each queue, and both loop references are given
    // back.
    EXPECT_EQ(evtp_destroy(tp, 1), 1);
    EXPECT_EQ(board.finished, 1) << "the running item finished; the queued one never started";
    run(); // returns at once: abandoned items gave their loop references back
    EXPECT_EQ(board.done, 0);
}

int spawn_fails(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) { return EAGAIN; }

TEST_F(PoolTest, FailedThreadStart)
{
    evtp_t *tp = evtp_create(loop, 2);
    ASSERT_TRUE(tp);
    kd::evtp_set_spawn(spawn_fails);
    errno = 0;
    // The refusal comes before the item is queued or the loop referenced, so the same item can be
    // submitted again below.
    EXPECT_EQ(evtp_submit(&items[0].work, tp, item_work, item_done), -1) << "no thread at all";
    EXPECT_EQ(errno, EAGAIN);

    kd::evtp_set_spawn(nullptr);
    EXPECT_EQ(evtp_submit(&items[0].work, tp, item_work, item_done), 1);
    board.wait_running(1);
    kd::evtp_set_spawn(spawn_fails);
    // One thread of two is alive and busy, so a second is tried and fails; the item is queued all
    // the same.
    EXPECT_EQ(evtp_submit(&items[1].work, tp, item_work, item_done), 0) << "queued for the existing thread";
    board.open();
    run();
    EXPECT_EQ(board.done, 2);
    EXPECT_EQ(board.max_running, 1);
    EXPECT_EQ(evtp_destroy(tp, 0), 1);
}

TEST_F(PoolTest, ShrinkingTheMaximum)
{
    evtp_t *tp = pool_with(2, 2);
    ASSERT_TRUE(tp);
    board.wait_running(2);
    board.open();
    run();
    ASSERT_EQ(board.done, 2);

    // With 2 threads alive and a maximum of 1, one thread is asked to exit.
    EXPECT_EQ(evtp_maxthreads(tp, 1), 1);
    // The first round left the board open and its peak at 2. Both are reset while no item is
    // outstanding, so no work function is using the board.
    board.release = false;
    board.max_running = 0;
    for (auto &it : items)
        evtp_submit(&it.work, tp, item_work, item_done);
    board.wait_running(1);
    // Gives a surplus thread, if one survived, time to take an item and raise max_running to 2.
    std::this_thread::sleep_for(50ms);
    board.open();
    run();
    // 2 from the first round and 3 from the second.
    EXPECT_EQ(board.done, 5);
    EXPECT_EQ(board.max_running, 1);
    EXPECT_EQ(evtp_destroy(tp, 0), 1);
}

// ---------------------------------------------------------------- the service

struct WorkerTest : kdtest::FrameTest {
    // The task callbacks are plain functions, so they reach the current test's local Board through
    // this pointer. Each test sets it before creating tasks.
    static Board *board;
};
Board *WorkerTest::board = nullptr;

struct TaskData {
    bool third;
    // Raised by task_done, so it counts done functions run, not starts.
    int *started_seen;
};

void task_main(kd_worker_task *t)
{
    auto *d = static_cast<TaskData *>(kd_worker_get_task_data(t));
    // The service sets the flag on the pool thread just before it calls the main function.
    EXPECT_EQ(t->started, 1);
    WorkerTest::board->work(d->third);
}

void task_done(kd_worker_task *t)
{
    auto *d = static_cast<TaskData *>(kd_worker_get_task_data(t));
    ++*d->started_seen;
    WorkerTest::board->on_done();
    // `done` is only changed on the loop thread, so reading it here needs no lock.
    if (WorkerTest::board->done == 3)
        kd_shutdown();
}

TEST_F(WorkerTest, TasksRunOnTwoThreadsAndFinishOnTheLoop)
{
    Board b;
    board = &b;
    int seen = 0;
    TaskData data[3] = {{false, &seen}, {false, &seen}, {true, &seen}};
    for (auto &d : data)
        ASSERT_NE(kd_worker_create_task(nullptr, task_main, &d, task_done), nullptr);
    // A task without a done function is still freed (ASan would see a leak).
    ASSERT_NE(kd_worker_create_task(
                  nullptr, [](kd_worker_task *) {}, nullptr, nullptr),
              nullptr);
    b.wait_running(2);
    std::jthread opener = b.open_after(50ms);
    run_for(10);
    EXPECT_EQ(b.done, 3);
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(b.max_running, 2);
    EXPECT_GE(b.finished_when_third_started, 1);
    EXPECT_FALSE(b.done_off_loop);
    board = nullptr;
}

// Programs run from pool threads while the loop turns: each run keeps its
// own exit status (the loop must not reap the runner's children).
TEST_F(WorkerTest, ProgramsRunOnWorkersKeepTheirExitStatus)
{
    const std::string dir = root_ / "cmd";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/seven") << "#!/bin/sh\nexit 7\n";
    std::filesystem::permissions(dir + "/seven", std::filesystem::perms::owner_all);
    setenv("KD_CMD_DIR", dir.c_str(), 1);
    // The defaults differ from the expected 7 and `exited`, so a run that never happened cannot
    // pass.
    struct Run {
        int rc = 0;
        kd::command_end end = kd::command_end::not_started;
    };
    // Static because the callbacks become plain function pointers and cannot capture locals. The
    // vector gets its 40 entries before any address is handed out and is not resized afterwards.
    static std::vector<Run> runs;
    static size_t finished;
    runs.assign(40, Run{});
    finished = 0;
    for (Run &r : runs)
        ASSERT_NE(kd_worker_create_task(
                      nullptr,
                      [](kd_worker_task *t) {
                          auto *run = static_cast<Run *>(kd_worker_get_task_data(t));
                          run->rc = kd::run_command({"seven"}, {.quiet = true, .end = &run->end});
                      },
                      &r,
                      [](kd_worker_task *) {
                          if (++finished == runs.size())
                              kd_shutdown();
                      }),
                  nullptr);
    run_for(60);
    unsetenv("KD_CMD_DIR");
    // Stops here if the loop ended early, since pool threads could still be writing to the entries
    // read below.
    ASSERT_EQ(finished, runs.size());
    for (const Run &r : runs) {
        EXPECT_EQ(r.rc, 7);
        EXPECT_EQ(r.end, kd::command_end::exited);
    }
}

TEST_F(WorkerTest, FailedSubmissionAnswersNull)
{
    // The pool makes threads on demand and has none yet, so the failed start refuses the task and
    // the service drops its entry.
    kd::evtp_set_spawn(spawn_fails);
    EXPECT_EQ(kd_worker_create_task(
                  nullptr, [](kd_worker_task *) {}, nullptr, nullptr),
              nullptr);
    kd::evtp_set_spawn(nullptr);
    EXPECT_EQ(kd_worker_create_task(nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(kd_worker_get_task_data(nullptr), nullptr);
}

TEST_F(WorkerTest, FiniAbandonsOutstandingTasks)
{
    Board b;
    board = &b;
    int seen = 0;
    TaskData data[2] = {{false, &seen}, {false, &seen}};
    for (auto &d : data)
        ASSERT_NE(kd_worker_create_task(nullptr, task_main, &d, task_done), nullptr);
    b.wait_running(2);
    // Opened first because kd_frame_fini blocks this thread until both main functions return.
    b.open();
    kd_frame_fini(); // waits for the main functions; their done functions never run
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(kd_worker_create_task(nullptr, task_main, &data[0], task_done), nullptr);
    board = nullptr;
}

// Unloading a plug-in: its queued task never starts, its running ones are
// waited for, none of its done functions runs; other owners' tasks go on.
TEST_F(WorkerTest, ReleaseOwnerLeavesNoCodeOfThePluginToRun)
{
    Board b;
    board = &b;
    // Only its address matters, as the owner key. It has no pool of its own, so its tasks share
    // the framework's two threads.
    plugin_load_info plugin{};
    int seen = 0, other_done = 0;
    TaskData data[3] = {{false, &seen}, {false, &seen}, {true, &seen}};
    for (auto &d : data)
        ASSERT_NE(kd_worker_create_task(&plugin, task_main, &d, task_done), nullptr);
    b.wait_running(2);
    std::jthread opener = b.open_after(50ms);
    // The first pass drops the queued third task and leaves the two running ones; the second waits
    // for each of those and takes it back before its done function can run.
    kd_worker_release_owner(&plugin);
    EXPECT_EQ(b.finished, 2) << "returns once the running ones are done";
    EXPECT_EQ(b.finished_when_third_started, -1) << "the queued one never starts";

    // Shows that the shared pool and the loop still serve another owner after the release.
    ASSERT_NE(kd_worker_create_task(
                  nullptr, [](kd_worker_task *) {}, &other_done,
                  [](kd_worker_task *t) {
                      ++*static_cast<int *>(kd_worker_get_task_data(t));
                      kd_shutdown();
                  }),
              nullptr);
    run_for(5);
    EXPECT_EQ(other_done, 1);
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(b.done, 0);
    board = nullptr;
}

// A plain TEST, with no fixture to start the service, so creation has no pool to use and answers
// null.
TEST(WorkerService, NullBeforeInit)
{
    EXPECT_EQ(kd_worker_create_task(
                  nullptr, [](kd_worker_task *) {}, nullptr, nullptr),
              nullptr);
}

} // namespace
