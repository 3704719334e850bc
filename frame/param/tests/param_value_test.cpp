/*
 * Checks how values are read, set and announced: the operations records of each kind, access
 * changes, queries that hand out copies of nodes, and polling for changed values. ParamValueTest
 * builds a root with one writable number whose value lives in g_owner, and ParamQueryTest adds a
 * small plug-in tree to it. Owner callbacks are plain functions, so their state is kept in globals
 * or reached through a node's user data. Events recorded while building are dropped with take()
 * before the step under test.
 */
#include "param_test_support.h"

#include <ev.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kdtest::ParamTest;

// Stands in for the code that owns a parameter. The test chooses what the setter answers, and sets
// keeps each call with the node it was made on.
struct Owner {
    int value = 5;
    std::vector<std::pair<param_context *, std::string>> sets;
    param_set_result answer = PARAM_SET_SUCCESS;
};
Owner g_owner;

int owner_value(param_context *) { return g_owner.value; }
// The call is recorded before the answer is looked at, so a refused set can be seen too. Only a
// successful one changes the value.
param_set_result owner_set(param_context *p, const char *text)
{
    g_owner.sets.emplace_back(p, text);
    if (g_owner.answer == PARAM_SET_SUCCESS)
        g_owner.value = std::atoi(text);
    return g_owner.answer;
}

class ParamValueTest : public ParamTest {
protected:
    void SetUp() override
    {
        ParamTest::SetUp();
        // The owner is a global, so an answer of failure or recorded calls from an earlier test
        // would otherwise carry over.
        g_owner = {};
        root_ = kd_param_alloc_list(nullptr, "root", "Root", nullptr);
        num_ = kd_param_alloc_number(root_, nullptr, "Num", PARAMCTRL_RDWR, nullptr, owner_value, nullptr, nullptr,
                                     nullptr, owner_set, nullptr);
        // Drops the insert events of the two nodes just made, so that tests start with an empty
        // record.
        events_.take();
    }
    param_context *root_ = nullptr;
    param_context *num_ = nullptr;
};

TEST_F(ParamValueTest, EverySetIsAnnouncedOnceUnlessManuallyNotified)
{
    param_number_ops *ops = kd_param_get_number_ops(num_);
    ASSERT_NE(ops, nullptr);
    EXPECT_EQ(ops->set(num_, "7"), PARAM_SET_SUCCESS);
    EXPECT_EQ(ops->value(num_), 7);
    g_owner.answer = PARAM_SET_FAILURE;
    EXPECT_EQ(ops->set(num_, "9"), PARAM_SET_FAILURE); // refused: still announced
    EXPECT_EQ(ops->value(num_), 7);
    // One event for the accepted "7" and one for the refused "9", which left the value at 7. The
    // owner saw both calls.
    EXPECT_EQ(events_.take(), (std::vector<std::string>{"update root/num", "update root/num"}));
    EXPECT_EQ(g_owner.sets.size(), 2u);
    EXPECT_EQ(g_owner.sets[1].first, num_);

    // With manual notification on, a set reaches the owner but emits nothing; the event comes when
    // kd_param_notify is called.
    EXPECT_EQ(kd_param_set_manual_notify(num_, true), 0);
    ops->set(num_, "8");
    EXPECT_EQ(events_.take().size(), 0u);
    kd_param_notify(num_);
    EXPECT_EQ(events_.take(), (std::vector<std::string>{"update root/num"}));

    // Without an owner's setter a set succeeds and changes nothing.
    param_context *plain =
        kd_param_alloc_choice(root_, nullptr, "Plain", PARAMCTRL_RDWR, nullptr, nullptr, nullptr, nullptr, nullptr);
    events_.take();
    EXPECT_EQ(kdtest::must(kd_param_get_choice_ops(plain), "the choice's operations")->set(plain, "x"),
              PARAM_SET_SUCCESS);
    EXPECT_EQ(events_.take(), (std::vector<std::string>{"update root/plain"}));
    // ... and its choices are an empty table that the reader releases.
    const char **choices = kdtest::must(kd_param_get_choice_ops(plain), "the choice's operations")->choices(plain);
    ASSERT_NE(choices, nullptr);
    EXPECT_EQ(choices[0], nullptr);
    kd_ref_free_safe(reinterpret_cast<void **>(&choices));
    // Releasing also clears the caller's pointer.
    EXPECT_EQ(choices, nullptr);
}

// The set path refuses a text that is not UTF-8 for every kind, before the
// owner sees it (the store could not keep it), and still announces the
// unchanged value; well-formed texts, control characters included, pass.
// A flood of refusals is one log line, which never holds the text.
TEST_F(ParamValueTest, ATextThatIsNotUtf8NeverReachesItsOwner)
{
    // Static so that the setter below can use it without a capture, which it must not have to
    // convert to kd_param_set. It therefore has to be cleared by hand.
    static std::vector<std::string> taken;
    taken.clear();
    const kd_param_set take = [](param_context *, const char *text) {
        taken.emplace_back(text);
        return PARAM_SET_SUCCESS;
    };
    param_context *str = kd_param_alloc_string(root_, nullptr, "Str", PARAMCTRL_RDWR, nullptr,
                                               kdtest::ParamTest::text_value, take, nullptr);
    param_context *choice =
        kd_param_alloc_choice(root_, nullptr, "Choice", PARAMCTRL_RDWR, nullptr, nullptr, nullptr, take, nullptr);
    param_context *set =
        kd_param_alloc_set(root_, nullptr, "Set", PARAMCTRL_RDWR, nullptr, nullptr, nullptr, take, nullptr);
    param_context *num = kd_param_alloc_number(root_, nullptr, "N", PARAMCTRL_RDWR, nullptr, owner_value, nullptr,
                                               nullptr, nullptr, take, nullptr);
    // Each kind has its own operations record, and asking for another kind's gives null, so the
    // call has to be chosen by type. The default branch serves the number.
    const auto set_text = [&](param_context *p, const char *text) {
        switch (kd_param_get_type(p)) {
        case PARAMTYPE_STRING: return kd_param_get_string_ops(p)->set(p, text);
        case PARAMTYPE_CHOICE: return kd_param_get_choice_ops(p)->set(p, text);
        case PARAMTYPE_SET: return kd_param_get_set_ops(p)->set(p, text);
        default: return kd_param_get_number_ops(p)->set(p, text);
        }
    };
    // The refused texts cover different faults. In "\xE9t" the first byte announces a three-byte
    // sequence but a letter follows; ED A0 80 would decode to U+D800, and F4 90 80 80 to U+110000,
    // one past the end of Unicode.
    const struct {
        const char *text;
        bool utf8;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", true},
        {"ctl\x01\x1f\x7f", true},
        {"Latin-1 \xE9t\xE9", false},
        {"cut \xE2\x82", false},      // a sequence cut short
        {"overlong \xC0\xAF", false}, // "/" in two bytes
        {"surrogate \xED\xA0\x80", false},
        {"beyond \xF4\x90\x80\x80", false}, // past U+10FFFF
        {"\xFF", false},
    };
    for (param_context *p : {str, choice, set, num}) {
        ASSERT_NE(p, nullptr);
        for (const auto &c : cases) {
            taken.clear();
            events_.take();
            // The number accepts "plain" as well: the text reaches the setter unparsed, and making
            // sense of it is left to the owner.
            EXPECT_EQ(set_text(p, c.text), c.utf8 ? PARAM_SET_SUCCESS : PARAM_SET_FAILURE)
                << kd_param_get_scope(p) << " " << c.text;
            // The empty text has to arrive as one call with "", which differs from no call at all.
            EXPECT_EQ(taken, c.utf8 ? std::vector<std::string>{c.text} : std::vector<std::string>{});
            EXPECT_EQ(events_.take(), (std::vector<std::string>{std::string("update ") + kd_param_get_scope(p)}));
        }
    }
    // Every refusal above came within the second: one line stands for all.
    EXPECT_EQ(log_.count("refused: the text is not UTF-8"), 1);
    // Six refused texts on four nodes make 24 refusals. The line names the first node, since it
    // was written at the first of them.
    EXPECT_EQ(log_.count("Set of 'root/str' refused: the text is not UTF-8"), 1);
    EXPECT_EQ(log_.count("Latin-1"), 0);
}

TEST_F(ParamValueTest, ASetterMayDeleteTheRowHoldingItsNode)
{
    param_context *t = kd_param_alloc_table(root_, nullptr, "T", nullptr);
    param_context *row = kd_param_alloc_row(t, nullptr, nullptr);
    // The setter finds its row by route because it cannot capture the pointer. Deleting the row
    // also frees the node whose set is still running, so after the callback returns the set path
    // can no longer rely on that node.
    param_context *remove = kd_param_alloc_string(
        row, nullptr, "Remove", PARAMCTRL_WRONLY, nullptr, nullptr,
        [](param_context *, const char *) {
            kd_param_delete(kd_param_get_by_route("root/t/row_0"));
            return PARAM_SET_SUCCESS;
        },
        nullptr);
    ASSERT_NE(remove, nullptr);
    events_.take();
    EXPECT_EQ(kdtest::must(kd_param_get_string_ops(remove), "the string's operations")->set(remove, "1"),
              PARAM_SET_SUCCESS);
    // There is no "update" for the node that was set: it no longer exists when the setter returns,
    // although the set itself reports success.
    EXPECT_EQ(events_.take(), (std::vector<std::string>{"remove root/t/row_0", "free root/t/row_0",
                                                        "free root/t/row_0/remove", "insert root/t/row_0"}));
    // The old row pointer now shows the placeholder left in its place.
    EXPECT_EQ(kd_param_get_type(row), PARAMTYPE_NONE);
}

TEST_F(ParamValueTest, OpsRecordsMatchTheKindOnly)
{
    param_context *s = kdtest::ParamTest::leaf(root_, "S");
    param_context *c =
        kd_param_alloc_choice(root_, nullptr, "C", PARAMCTRL_RDWR, nullptr, nullptr, nullptr, nullptr, nullptr);
    param_context *st =
        kd_param_alloc_set(root_, nullptr, "St", PARAMCTRL_RDWR, nullptr, nullptr, nullptr, nullptr, nullptr);
    // One row per kind, plus a list and null, which have no operations record at all.
    struct Case {
        param_context *p;
        bool number, string, choice, set;
    } cases[] = {
        {num_, true, false, false, false}, {s, false, true, false, false},      {c, false, false, true, false},
        {st, false, false, false, true},   {root_, false, false, false, false}, {nullptr, false, false, false, false},
    };
    for (const auto &k : cases) {
        EXPECT_EQ(kd_param_get_number_ops(k.p) != nullptr, k.number);
        EXPECT_EQ(kd_param_get_string_ops(k.p) != nullptr, k.string);
        EXPECT_EQ(kd_param_get_choice_ops(k.p) != nullptr, k.choice);
        EXPECT_EQ(kd_param_get_set_ops(k.p) != nullptr, k.set);
    }
    // The text is an allocation of the caller's, released with std::free. A number is written in
    // decimal, here the owner's initial 5.
    char *v = kd_param_get_value_text(num_);
    EXPECT_STREQ(v, "5");
    std::free(v);
    v = kd_param_get_value_text(s);
    EXPECT_STREQ(v, "text");
    std::free(v);
    EXPECT_EQ(kd_param_get_value_text(c), nullptr); // no value callback
    EXPECT_EQ(kd_param_get_value_text(root_), nullptr);
}

TEST_F(ParamValueTest, AccessChanges)
{
    // Access is held as an int so that values outside the enum, 4 and -1, can be listed too.
    struct Case {
        const char *what;
        param_context *p;
        int rw;
        int result;
        int err; // kd_errno after, 0: untouched
        int updates;
    } cases[] = {
        {"leaf to read-only", num_, PARAMCTRL_RDONLY, 0, 0, 1},
        {"leaf to no-persist", num_, PARAMCTRL_RDWR_NOPERSIST, 0, 0, 1},
        {"out of range", num_, 4, -1, KD_ERR_PARAM_CONTROL_INVALID, 0},
        {"negative", num_, -1, -1, KD_ERR_PARAM_CONTROL_INVALID, 0},
        {"list to read-write", root_, PARAMCTRL_RDWR, -1, KD_ERR_PARAM_CONTROL_RDONLY, 0},
        {"list to read-only", root_, PARAMCTRL_RDONLY, 0, 0, 0},
    };
    for (const auto &c : cases) {
        // A successful call leaves kd_errno alone, so it is set to 0 first to tell an old error
        // from a new one.
        kd_errno = 0;
        EXPECT_EQ(kd_param_set_readwrite(c.p, static_cast<param_control>(c.rw)), c.result) << c.what;
        EXPECT_EQ(kd_errno, c.err) << c.what;
        EXPECT_EQ(static_cast<int>(events_.take().size()), c.updates) << c.what;
    }
    // The last accepted change stands; the two refused values that followed did not alter it.
    EXPECT_EQ(kd_param_get_readwrite(num_), PARAMCTRL_RDWR_NOPERSIST);
    EXPECT_STREQ(kd_param_get_readwrite_string(num_), "Read Write No Persist");
    EXPECT_STREQ(kd_param_get_readwrite_string(root_), "Read Only");
    // One message each for 4 and -1. The list's refusal has its own error code and does not
    // concern this node.
    EXPECT_EQ(log_.count("Attempted to set invalid readwrite state for param: 'root/num'"), 2);
}

// ---- queries ----

class ParamQueryTest : public ParamValueTest {
protected:
    void SetUp() override
    {
        ParamValueTest::SetUp();
        plugin_load_info pli = make_pli("mcastfwdr");
        mf_ = kd_param_create_cfg(&pli);
        outputs_ = kd_param_alloc_list(mf_, "outputs", "Outputs", nullptr);
        leaf(outputs_, "Rate");
        leaf(mf_, "Out X");
        leaf(mf_, "Inputs");
    }
    // Reads the result in its own order, which the tests compare as well.
    static std::vector<std::string> routes(param_context *result)
    {
        std::vector<std::string> out;
        for (size_t i = 0; i < kd_param_list_count(result); ++i)
            out.push_back(kd_param_get_scope(kd_param_list_index(result, static_cast<int>(i))));
        return out;
    }
    param_context *mf_ = nullptr;
    param_context *outputs_ = nullptr;
};

TEST_F(ParamQueryTest, PrefixMatchesAndDepthFromStars)
{
    struct Case {
        const char *query;
        const char *left; // the caller's text afterwards
        param_depth depth;
        std::vector<std::string> routes;
    } cases[] = {
        {"mcastfwdr/**", "mcastfwdr/", PARAM_DEPTH_ALL, {"mcastfwdr/outputs", "mcastfwdr/out_x", "mcastfwdr/inputs"}},
        {"mcastfwdr", "mcastfwdr", PARAM_DEPTH_NONE, {"mcastfwdr"}},
        {"mcastfwdr/out*", "mcastfwdr/out", PARAM_DEPTH_ONE, {"mcastfwdr/outputs", "mcastfwdr/out_x"}},
        {"mcastfwdr/outputs/r", "mcastfwdr/outputs/r", PARAM_DEPTH_NONE, {"mcastfwdr/outputs/rate"}},
        {"mcastfwdr/***", "mcastfwdr/*", PARAM_DEPTH_ALL, {}},
        {"nothing", "nothing", PARAM_DEPTH_NONE, {}},
        {"", "", PARAM_DEPTH_NONE, {"frame", "root", "mcastfwdr"}},
    };
    for (const auto &c : cases) {
        // The query is edited in place, so it has to be a writable copy and not the literal.
        char buf[64];
        std::strcpy(buf, c.query);
        // Starts at a value that the cases without a star do not expect, so a depth that was never
        // written would be noticed.
        param_depth depth = PARAM_DEPTH_ONE;
        param_context *r = kd_param_get_query_list(buf, &depth);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(buf, c.left);
        EXPECT_EQ(depth, c.depth) << c.query;
        EXPECT_STREQ(kd_param_get_label(r), "Search");
        EXPECT_STREQ(kd_param_get_scope(r), "");
        EXPECT_EQ(kd_param_get_type(r), PARAMTYPE_LIST);
        std::vector<std::string> got = routes(r);
        // Applies to the empty query only: routes that were not expected are dropped, while a
        // missing one or a wrong order still fails.
        if (!*c.query) // other services add roots of their own
            std::erase_if(got, [&](const std::string &s) {
                return std::find(c.routes.begin(), c.routes.end(), s) == c.routes.end();
            });
        EXPECT_EQ(got, c.routes) << c.query;
        kd_ref_free_safe(reinterpret_cast<void **>(&r));
        EXPECT_EQ(r, nullptr);
    }
}

TEST_F(ParamQueryTest, CopiesSetThroughTheOwnerAndOutliveTheirNodes)
{
    char q[] = "root/num";
    // The depth may be left out by passing null.
    param_context *r = kd_param_get_query_list(q, nullptr);
    param_context *copy = kd_param_list_index(r, 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, num_);
    events_.take();
    EXPECT_EQ(kdtest::must(kd_param_get_number_ops(copy), "the copy's number operations")->set(copy, "11"),
              PARAM_SET_SUCCESS);
    // The owner's setter is called with the copy, and the update event carries the copy too. The
    // original still reads 11, because both use the same owner's value.
    EXPECT_EQ(g_owner.sets.back().first, copy);
    ASSERT_EQ(events_.updated.size(), 1u);
    EXPECT_EQ(events_.updated[0], copy);
    EXPECT_EQ(kdtest::must(kd_param_get_number_ops(num_), "the number's operations")->value(num_), 11);
    // A copy is not a node of the tree.
    kd_param_delete(copy);
    EXPECT_EQ(log_.count("Cannot delete param Num - not found"), 1);

    char q2[] = "mcastfwdr/outputs";
    param_context *r2 = kd_param_get_query_list(q2, nullptr);
    param_context *out_copy = kd_param_list_index(r2, 0);
    // A copied list shows the children of its original, here "Rate", but a new node cannot be
    // added below it.
    EXPECT_EQ(kd_param_list_count(out_copy), 1u);
    EXPECT_EQ(kd_param_alloc_list(out_copy, nullptr, "New", nullptr), nullptr);
    // The originals go while the results are held: the copies stay readable.
    kd_param_delete(mf_);
    kd_param_delete(num_);
    EXPECT_STREQ(kd_param_get_scope(out_copy), "mcastfwdr/outputs");
    // The copy keeps its own route and label, while its children went with the original: the count
    // falls from 1 to 0.
    EXPECT_EQ(kd_param_list_count(out_copy), 0u);
    EXPECT_STREQ(kd_param_get_label(copy), "Num");
    // Each result is released as a whole; the copies in it are not released one by one.
    kd_ref_free_safe(reinterpret_cast<void **>(&r));
    kd_ref_free_safe(reinterpret_cast<void **>(&r2));
}

// ---- automatic notification ----

struct Polled {
    // Backs one polled node, which reaches it through its user data; reads and at let the test
    // check how often and when it was polled.
    std::string value;
    int reads = 0;
    std::vector<double> at{}; // the loop's time of each read
};
Polled g_polled[4];

const char *polled_value(param_context *p)
{
    auto *w = static_cast<Polled *>(kd_param_get_userdata(p));
    ++w->reads;
    // ev_now is the time the loop took for its current iteration, the clock its timers run by, so
    // the distance between polls can be checked without the delay of the callback itself.
    w->at.push_back(ev_now(kd_frame_get_loop()));
    // A fresh registered text, as owners hand out: the reader releases it.
    char *t = strdup(w->value.c_str());
    // The registry takes over the strdup block. No release function is needed because the text
    // holds nothing else.
    kd_ref_init_ptr(t, nullptr);
    return t;
}

TEST_F(ParamValueTest, AutoNotifyPollsEveryThreeSecondsAndReportsOnlyChanges)
{
    // Followed by one digit this makes 40 characters, and the later change from "1" to "2" is in
    // the last one. The comparison covers the first 39 only, so the change goes unreported.
    const std::string prefix(39, 'p');
    g_polled[0] = {"steady"};
    g_polled[1] = {"before"};
    g_polled[2] = {prefix + "1"};
    g_polled[3] = {"deleted"};
    param_context *nodes[4];
    for (int i = 0; i < 4; ++i) {
        nodes[i] = kd_param_alloc_string(root_, nullptr, ("P" + std::to_string(i)).c_str(), PARAMCTRL_RDONLY, nullptr,
                                         polled_value, nullptr, &g_polled[i]);
        kd_param_init_auto_notify(nodes[i], 1.0); // raised to 3 s
    }
    kd_param_init_auto_notify(root_, 1.0); // lists are ignored
    // After the first poll: one value changes, one changes past 39 characters,
    // one node is deleted.
    kd_frame_timeout_register(
        "change",
        [](void *ctx) {
            g_polled[1].value = "after";
            g_polled[2].value.assign(39, 'p').push_back('2');
            kd_param_delete(static_cast<param_context *>(ctx));
        },
        nodes[3], 1.0, 0, nullptr);
    // Drops the insert events, so the record holds only what happens once the loop runs.
    events_.take();
    // Until the kept nodes' second poll; the limit only ends a hung loop.
    kd_frame_timeout_register(
        "polled-twice",
        [](void *) {
            // The fourth node is left out because it is deleted after its first poll and would
            // never reach two.
            if (g_polled[0].reads >= 2 && g_polled[1].reads >= 2 && g_polled[2].reads >= 2)
                kd_shutdown();
        },
        nullptr, 0.01, 1, nullptr);
    run_for(60);
    // This timer repeats and would stay registered after the loop has ended, so it is stopped by
    // name.
    kd_frame_stop_watcher("polled-twice", nullptr);

    std::vector<std::string> seen = events_.take();
    auto updates_of = [&](const char *route) {
        return std::count(seen.begin(), seen.end(), std::string("update ") + route);
    };
    // The first poll reports every node once. On the second, "steady" is unchanged, "before" has
    // become "after" and gives a second event, and the change past 39 characters gives none.
    EXPECT_EQ(updates_of("root/p0"), 1);
    EXPECT_EQ(updates_of("root/p1"), 2);
    EXPECT_EQ(updates_of("root/p2"), 1);
    EXPECT_EQ(updates_of("root/p3"), 1);
    // Fatal on failure, because the next check reads at[1], which exists only after a second read.
    ASSERT_EQ(g_polled[0].reads, 2);
    // 3 s apart by the loop's clock, not every second (a loaded machine
    // only makes it later).
    EXPECT_GE(g_polled[0].at[1] - g_polled[0].at[0], 3.0 - 1e-3);
    EXPECT_EQ(g_polled[3].reads, 1); // its timer went with the node
}

} // namespace
