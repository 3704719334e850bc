// Alarm registration, reports from the loop and from other threads, the
// "Active Alarms" table and the alarm events.
#include "alarm_internal.h"

#include <kerrow/alarm.h>
#include <kerrow/param.h>

#include "test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// The label is copied and the state kept by value because the event's payload is the alarm's own
// record, whose state the next change overwrites.
struct Heard {
    std::string label;
    alarm_state state;
};

struct AlarmTest : kdtest::FrameTest {
    std::vector<Heard> heard;

    // Hands the fixture to the event bus as callback context, so on_alarm can find `heard` again.
    // The ASSERT leaves just this helper when it fails, and the calling test goes on.
    void listen(const char *label) { ASSERT_EQ(kd_alarm_listener(label, nullptr, &AlarmTest::on_alarm, this), 0); }
    // Static because the event bus takes a plain function pointer; cb_ctx is the `this` that
    // listen() passed, and emit_ctx the kd_alarm the service emitted.
    static void on_alarm(cuvent_wrapper *w)
    {
        auto *a = static_cast<kd_alarm *>(w->emit_ctx);
        static_cast<AlarmTest *>(w->cb_ctx)->heard.push_back({a->label, a->state});
    }
    // A null text becomes "(none)", so a missing value fails a comparison visibly instead of
    // building a string from null. The text belongs to the reader, who must free it.
    static std::string value(const std::string &route)
    {
        char *text = kd_param_get_value_text(kd_param_get_by_route(route.c_str()));
        std::string v = text ? text : "(none)";
        free(text);
        return v;
    }
    // Labels of the live rows of "Active Alarms", in table order.
    static std::vector<std::string> active_rows()
    {
        std::vector<std::string> rows;
        param_context *t = kd_param_get_by_route("alarms/active_alarms");
        size_t n = kd_param_list_count(t);
        // The test of `t` keeps a missing table from being walked, whatever count came back for
        // it.
        for (size_t i = 0; t && i < n; ++i) {
            param_context *row = kd_param_list_index(t, int(i));
            // A deleted row can still hold its place as an entry of type NONE, so the number of
            // entries may exceed the number of live rows.
            if (kd_param_get_type(row) != PARAMTYPE_NONE)
                rows.push_back(kd_param_get_label(row));
        }
        return rows;
    }
};

// The body registers and reports nothing, so the notices and the three nodes must come from
// kd_alarm_init alone, which the fixture has run by now.
TEST_F(AlarmTest, TablesAndStartNotices)
{
    EXPECT_EQ(log_.count("[frame] ALARM_TEST_LOAD     0"), 1);
    EXPECT_EQ(log_.count("[frame] ALARM_KEEP_HISTORY  0"), 1);
    param_context *list = kd_param_get_by_route("alarms");
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(kd_param_get_label(list), "Alarms");
    EXPECT_EQ(kd_param_get_type(list), PARAMTYPE_LIST);
    for (const char *route : {"alarms/alarm_history", "alarms/active_alarms"}) {
        param_context *t = kd_param_get_by_route(route);
        ASSERT_NE(t, nullptr) << route;
        EXPECT_EQ(kd_param_get_type(t), PARAMTYPE_TABLE);
        EXPECT_EQ(kd_param_list_count(t), 0u);
    }
}

TEST_F(AlarmTest, RegistrationRules)
{
    EXPECT_EQ(kd_alarm_register("Input Loss", "No signal on the input"), 0);
    // A repeated label counts as success but changes nothing; the description read back below is
    // still the first one.
    EXPECT_EQ(kd_alarm_register("Input Loss", "Second description"), 0);
    EXPECT_EQ(kd_alarm_register(nullptr, "d"), -1);
    EXPECT_EQ(log_.count("Attempting to register alarm with NULL label."), 1);
    EXPECT_EQ(kd_alarm_register("x", nullptr), -1);
    EXPECT_EQ(log_.count("Attempting to register alarm with NULL description."), 1);

    // The label field holds 64 bytes with its terminator: 63 characters fit, 64 are refused. The
    // worker entry applies the same limit before it touches the queue.
    std::string longest(63, 'L'), too_long(64, 'L');
    EXPECT_EQ(kd_alarm_register(longest.c_str(), "fits"), 0);
    EXPECT_EQ(kd_alarm_register(too_long.c_str(), "refused"), -1);
    EXPECT_EQ(kd_alarm_detected_in_worker_thread(too_long.c_str(), ALARM_ACTIVE), -1);
    // Unlike a label, a description that is too long is cut, not refused: of 600 characters, the
    // 511 that fit before the terminator remain.
    std::string long_desc(600, 'd');
    EXPECT_EQ(kd_alarm_register("Long Description", long_desc.c_str()), 0);
    EXPECT_TRUE(active_rows().empty()) << "registration makes no row";

    kd_alarm_detected("Input Loss", ALARM_ACTIVE);
    // The route uses the row's key, the label in lower case with blanks as underscores, while the
    // cell gives the text as registered.
    EXPECT_EQ(value("alarms/active_alarms/input_loss/description"), "No signal on the input");
    kd_alarm_detected("Long Description", ALARM_ACTIVE);
    EXPECT_EQ(value("alarms/active_alarms/long_description/description"), long_desc.substr(0, 511));
}

TEST_F(AlarmTest, ChangesAddAndRemoveRowsOnceEach)
{
    kd_alarm_register("Input Loss", "No signal");
    listen("Input Loss");
    EXPECT_EQ(kd_alarm_listener("Input Loss", nullptr, nullptr, nullptr), -1);

    // A new alarm starts inactive, so this report is no change. The service returns before the
    // history, the table and the event, which is why no missing row is logged either.
    kd_alarm_detected("Input Loss", ALARM_INACTIVE); // already inactive
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(kd::alarm_history_size(), 0u);
    EXPECT_EQ(log_.count("Failed to locate"), 0);

    time_t before = time(nullptr);
    kd_alarm_detected("Input Loss", ALARM_ACTIVE);
    // The repeat meets an unchanged state, so one row, one history entry and one event stand for
    // both calls.
    kd_alarm_detected("Input Loss", ALARM_ACTIVE);
    EXPECT_EQ(active_rows(), std::vector<std::string>{"Input Loss"});
    EXPECT_EQ(kd::alarm_history_size(), 1u);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].state, ALARM_ACTIVE);

    EXPECT_EQ(value("alarms/active_alarms/input_loss/name"), "Input Loss");
    EXPECT_EQ(value("alarms/active_alarms/input_loss/description"), "No signal");
    std::string when = value("alarms/active_alarms/input_loss/time");
    // "%m-%d-%Y %T": 9 is any digit here.
    std::string shape = when;
    for (char &c : shape)
        c = std::isdigit(static_cast<unsigned char>(c)) ? '9' : c;
    EXPECT_EQ(shape, "99-99-9999 99:99:99") << when;
    char want[50];
    struct tm local;
    localtime_r(&before, &local);
    strftime(want, sizeof want, "%m-%d-%Y", &local);
    // The clock may have moved on since `before` was taken, so just the date, the first ten
    // characters, is compared.
    EXPECT_EQ(when.substr(0, 10), want);

    kd_alarm_detected("Input Loss", ALARM_INACTIVE);
    EXPECT_TRUE(active_rows().empty());
    EXPECT_EQ(kd::alarm_history_size(), 2u);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].state, ALARM_INACTIVE);

    // Again: the row comes back in the same place.
    kd_alarm_detected("Input Loss", ALARM_ACTIVE);
    EXPECT_EQ(active_rows(), std::vector<std::string>{"Input Loss"});
}

TEST_F(AlarmTest, ErrorsForUnknownAlarmsAndMissingRows)
{
    // An unknown label is logged and dropped before the history is touched.
    kd_alarm_detected("Nobody", ALARM_ACTIVE);
    EXPECT_EQ(log_.count("Unrecognized alarm detected: 'Nobody'"), 1);
    EXPECT_EQ(kd::alarm_history_size(), 0u);

    kd_alarm_register("Fan", "Fan stopped");
    kd_alarm_detected("Fan", ALARM_ACTIVE);
    // Takes the row away behind the service's back, so that the change to inactive finds nothing
    // to remove.
    kd_param_delete(kd_param_get_by_route("alarms/active_alarms/fan"));
    listen("Fan");
    kd_alarm_detected("Fan", ALARM_INACTIVE);
    EXPECT_EQ(log_.count("Failed to locate 'Fan' in active alarm table."), 1);
    EXPECT_EQ(heard.size(), 1u) << "the change still stands and is announced";
}

// The registry tells labels apart by case, but event names are lowered, so one listener hears both
// alarms. The second alarm has number 1 and finds "input_loss" taken, so its row gets the key
// "input_loss_1". Removal goes by the record behind the row, so clearing one alarm leaves the
// other's row alone.
TEST_F(AlarmTest, LabelsDifferingInCaseAreTwoAlarmsWithOneEventName)
{
    kd_alarm_register("Input Loss", "upper");
    kd_alarm_register("input loss", "lower");
    listen("INPUT LOSS");
    kd_alarm_detected("Input Loss", ALARM_ACTIVE);
    kd_alarm_detected("input loss", ALARM_ACTIVE);
    EXPECT_EQ(active_rows(), (std::vector<std::string>{"Input Loss", "input loss"}));
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].label, "Input Loss");
    EXPECT_EQ(heard[1].label, "input loss");

    kd_alarm_detected("input loss", ALARM_INACTIVE);
    EXPECT_EQ(active_rows(), std::vector<std::string>{"Input Loss"});
    kd_alarm_detected("Input Loss", ALARM_INACTIVE);
    EXPECT_TRUE(active_rows().empty());
    EXPECT_EQ(log_.count("Failed to locate"), 0);
}

// 99 reports queue up from another thread, the 100th is refused; the drain
// applies them all in posting order.
TEST_F(AlarmTest, WorkerReportsQueueUpAndDrainInOrder)
{
    const char *labels[] = {"A0", "A1", "A2"};
    for (const char *l : labels) {
        kd_alarm_register(l, "test");
        listen(l);
    }
    std::vector<Heard> posted;
    // The state flips after each round of three labels: i = 0 to 2 activate, 3 to 5 deactivate,
    // and so on. Each report is thus a real change for its label and must give one event; a
    // repeated state would be swallowed and spoil the count.
    for (int i = 0; i < 99; ++i)
        posted.push_back({labels[i % 3], (i / 3) % 2 ? ALARM_INACTIVE : ALARM_ACTIVE});
    // Counts 1 for each early refusal and 100 when the last post gives exactly -1, so a total of
    // 100 proves both that 99 were taken and that the next was not. A plain int will do, as it is
    // read after the join.
    int refused = 0;
    std::thread poster([&] {
        for (const Heard &h : posted)
            refused += kd_alarm_detected_in_worker_thread(h.label.c_str(), h.state) != 0;
        refused += kd_alarm_detected_in_worker_thread("A0", ALARM_INACTIVE) == -1 ? 100 : 0;
    });
    poster.join();
    EXPECT_EQ(refused, 100) << "99 accepted, the 100th refused";
    EXPECT_TRUE(heard.empty()) << "nothing applied before the drain";

    // Runs the drain by hand on the test's thread, since the loop, whose timer would call it, is
    // not running here.
    kd_alarm_queue_periodic_check(nullptr);
    ASSERT_EQ(heard.size(), posted.size());
    for (size_t i = 0; i < posted.size(); ++i) {
        EXPECT_EQ(heard[i].label, posted[i].label) << i;
        EXPECT_EQ(heard[i].state, posted[i].state) << i;
    }
    EXPECT_EQ(kd_alarm_detected_in_worker_thread("A0", ALARM_INACTIVE), 0) << "room again";
}

// The loop drains the queue on its own; posts may come from many threads.
TEST_F(AlarmTest, LoopDrainsPostsFromSeveralThreads)
{
    // 4 × 24 = 96 posts stay below the queue's 99, so none may be refused although nothing drains
    // until the loop starts. Raising either number past that limit breaks the test.
    constexpr int kThreads = 4, kEach = 24;
    for (int t = 0; t < kThreads; ++t)
        kd_alarm_register(("T" + std::to_string(t)).c_str(), "test");
    for (int t = 0; t < kThreads; ++t)
        listen(("T" + std::to_string(t)).c_str());
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &refused] {
            std::string l = "T" + std::to_string(t);
            // Each thread has a label of its own and alternates from active, so all its posts are
            // changes as long as their order holds; the 24th is inactive and leaves no row.
            for (int i = 0; i < kEach; ++i)
                refused += kd_alarm_detected_in_worker_thread(l.c_str(), i % 2 ? ALARM_INACTIVE : ALARM_ACTIVE) != 0;
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(refused.load(), 0);
    // The queue check is registered with 1.0 and this stop with 1.5, so a drain comes before the
    // shutdown; one drain empties the whole queue.
    kd_frame_timeout_register(
        "stop", [](void *) { kd_shutdown(); }, nullptr, 1.5, 0, nullptr);
    kd_frame_run();
    EXPECT_EQ(heard.size(), size_t(kThreads * kEach));
    EXPECT_TRUE(active_rows().empty());
}

TEST_F(AlarmTest, HistoryIsBoundedAndActiveRowsKeepTheirTime)
{
    kd_alarm_register("Flap", "flapping");
    kd_alarm_register("Steady", "steady");
    kd_alarm_detected("Steady", ALARM_ACTIVE);
    std::string when = value("alarms/active_alarms/steady/time");
    // 3000 changes push the entry for "Steady", the oldest, out of a history of 1000. Its row must
    // still show the time, which it reads from the alarm's record.
    for (int i = 0; i < 3000; ++i)
        kd_alarm_detected("Flap", i % 2 ? ALARM_INACTIVE : ALARM_ACTIVE);
    EXPECT_LE(kd::alarm_history_size(), 1000u);
    EXPECT_EQ(value("alarms/active_alarms/steady/time"), when);
}

TEST_F(AlarmTest, PostsAfterFiniAreHarmless)
{
    kd_alarm_register("Late", "late");
    kd_frame_fini();
    // A closed queue drops the report but answers 0, so a late worker sees no error; the check
    // after it finds an empty queue and returns.
    EXPECT_EQ(kd_alarm_detected_in_worker_thread("Late", ALARM_ACTIVE), 0);
    kd_alarm_queue_periodic_check(nullptr);
    EXPECT_EQ(kd_alarm_register("Late", "late"), -1);
    EXPECT_EQ(log_.count("Alarm system not yet initialized."), 1);
    kd_alarm_detected("Late", ALARM_ACTIVE);
    EXPECT_EQ(log_.count("Alarm system not yet initialized."), 2);
}

} // namespace
