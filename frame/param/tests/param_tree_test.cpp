/*
 * Checks the shape of the parameter tree through its C API: how routes are derived and refused,
 * what a deletion leaves behind, how table rows are numbered and labelled, and how a plug-in's
 * root comes and goes. Tests build small trees on the ParamTest fixture, which records tree events
 * from SetUp on. Calling take() empties that record, so it is called once after building to
 * discard the insert events and again to compare what the step under test emitted. Refusals are
 * checked by counting message texts in log_, which adds up until it is cleared.
 */
#include "param_test_support.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kdtest::ParamTest;

// Lists the labels by index, so a placeholder shows up under the label it kept. The argument must
// be a list or table: for a leaf, a placeholder or null the count is -1 cast to size_t, and the
// loop bound would be enormous.
std::vector<std::string> child_labels(param_context *list)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < kd_param_list_count(list); ++i)
        out.push_back(kd_param_get_label(kd_param_list_index(list, static_cast<int>(i))));
    return out;
}

TEST_F(ParamTest, KeysAndRoutesComeFromLabelsOrKeys)
{
    // The route folds the plug-in's name to lower case while the label keeps its spelling, so
    // "McastFwdr" is found at "mcastfwdr".
    plugin_load_info pli = make_pli("McastFwdr");
    param_context *root = kd_param_create_cfg(&pli);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(kd_param_get_scope(root), "mcastfwdr");
    EXPECT_STREQ(kd_param_get_label(root), "McastFwdr");
    param_context *outputs = kd_param_alloc_list(root, "outputs", "All Outputs", nullptr);
    ASSERT_NE(outputs, nullptr);

    // A null key means the route's last part is derived from the label: letters become lower case
    // and a space, tab or newline becomes an underscore. A given key wins over the label but is
    // folded too, so "MyKey" ends up as "mykey".
    struct Case {
        const char *key;
        const char *label;
        const char *route;
    } cases[] = {
        {nullptr, "Output Rate", "mcastfwdr/outputs/output_rate"},
        {nullptr, "Tab\tAnd\nNL", "mcastfwdr/outputs/tab_and_nl"},
        {"MyKey", "Ignored Label", "mcastfwdr/outputs/mykey"},
        {nullptr, "Ünï-code.9", "mcastfwdr/outputs/Ünï-code.9"}, // only ASCII letters fold
    };
    for (const auto &c : cases) {
        // This runs for the keyed case as well, which therefore also leaves a node "ignored_label"
        // under the list. The two do not collide because the second one's route ends in "mykey".
        param_context *p = leaf(outputs, c.label);
        if (c.key)
            p = kd_param_alloc_string(outputs, c.key, c.label, PARAMCTRL_RDONLY, nullptr, text_value, nullptr, nullptr);
        ASSERT_NE(p, nullptr) << c.label;
        EXPECT_STREQ(kd_param_get_scope(p), c.route);
        EXPECT_STREQ(kd_param_get_label(p), c.label);
        EXPECT_EQ(kd_param_get_by_route(c.route), p);
        EXPECT_EQ(kd_param_get_readwrite(p), PARAMCTRL_RDONLY);
    }
    EXPECT_EQ(kd_param_get_by_route("mcastfwdr/outputs/nothing"), nullptr);
    // The framework's root exists from init on and is handed out again.
    param_context *frame = kd_param_create_cfg(nullptr);
    EXPECT_STREQ(kd_param_get_scope(frame), "frame");
    EXPECT_STREQ(kd_param_get_label(frame), "Frame");
    // A null plug-in record stands for the framework itself, for both kd_param_create_cfg and
    // kd_param_get_cfg.
    EXPECT_EQ(kd_param_get_cfg(nullptr), frame);
}

TEST_F(ParamTest, BadKeysAndRoutesAreRefusedWithAMessage)
{
    param_context *root = kd_param_alloc_list(nullptr, "root", "Root", nullptr);
    ASSERT_NE(leaf(root, "Taken"), nullptr);
    param_context *a_leaf = leaf(root, "Leaf");
    std::string fits(KD_PARAM_ROUTE_MAX - 5, 'k'); // "root/" + key: just fits
    // One character more than fits gives a route of KD_PARAM_ROUTE_MAX + 1, the shortest that has
    // to be refused.
    std::string long_key = fits + "k";

    // The duplicate case differs from the existing "Taken" in both case and kind: "taken" folds to
    // the same route, and a list may not take the place of a string. The message names the type of
    // the node already there.
    struct Case {
        const char *what;
        param_context *parent;
        const char *key;
        const char *label;
        const char *message;
    } cases[] = {
        // The message shows the key as derived from the label.
        {"slash in label", root, nullptr, "In/Out Rate", "Invalid character '/' found in param key 'in/out_rate'"},
        {"slash in key", root, "a/b", "Fine", "Invalid character '/' found in param key 'a/b'"},
        {"duplicate", root, nullptr, "taken", "Duplicate param exists for scope 'root/taken' of type String"},
        {"route too long", root, long_key.c_str(), "Long", "is longer than 255 characters"},
        {"empty key", root, nullptr, "", "Empty param key"},
        {"under a leaf", a_leaf, nullptr, "Child", "Cannot add param 'child' under 'root/leaf'"},
    };
    for (const auto &c : cases) {
        // Counts add up over the whole log, so without clearing it a message from an earlier case
        // could satisfy this one.
        log_.clear();
        EXPECT_EQ(kd_param_alloc_list(c.parent, c.key, c.label, nullptr), nullptr) << c.what;
        EXPECT_EQ(log_.count(c.message), 1) << c.what;
    }
    // The accepted side of the limit: the five characters of "root/" plus the key come to exactly
    // KD_PARAM_ROUTE_MAX.
    param_context *longest = kd_param_alloc_list(root, fits.c_str(), "Longest", nullptr);
    ASSERT_NE(longest, nullptr);
    EXPECT_EQ(std::string(kd_param_get_scope(longest)).size(), size_t{KD_PARAM_ROUTE_MAX});
}

TEST_F(ParamTest, DeletedNodeLeavesAPlaceholderThatANewNodeTakesOver)
{
    param_context *root = kd_param_alloc_list(nullptr, "root", "Root", nullptr);
    leaf(root, "A");
    param_context *b = leaf(root, "B");
    leaf(root, "C");
    events_.take();

    kd_param_delete(b);
    // The slot is kept, so siblings do not move: "C" stays at index 2 while index 1 holds a
    // placeholder with the old label and route but type None.
    EXPECT_EQ(kd_param_list_count(root), 3u);
    param_context *ph = kd_param_list_index(root, 1);
    EXPECT_EQ(kd_param_get_type(ph), PARAMTYPE_NONE);
    EXPECT_STREQ(kd_param_get_label(ph), "B");
    EXPECT_EQ(kd_param_get_by_route("root/b"), ph);
    // A placeholder is not a list, so its count is the error value and not 0.
    EXPECT_EQ(kd_param_list_count(ph), static_cast<size_t>(-1));
    // The old node is removed and freed before its placeholder is announced, so a listener sees
    // the route go and then come back.
    EXPECT_EQ(events_.take(), (std::vector<std::string>{"remove root/b", "free root/b", "insert root/b"}));

    // Deleting it again is harmless; a node outside the tree is not found.
    kd_param_delete(ph);
    EXPECT_EQ(events_.take().size(), 0u);

    // The new node is a number where a string used to be: a placeholder accepts any kind that has
    // the same route. Taking it over gives one insert, with no remove or free for the placeholder.
    param_context *b2 = kd_param_alloc_number(root, nullptr, "B", PARAMCTRL_RDWR, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr);
    ASSERT_NE(b2, nullptr);
    EXPECT_EQ(kd_param_list_count(root), 3u);
    EXPECT_EQ(kd_param_list_index(root, 1), b2);
    EXPECT_EQ(kd_param_get_type(b2), PARAMTYPE_NUMBER);
    EXPECT_EQ(kd_param_get_by_route("root/b"), b2);
    EXPECT_EQ(child_labels(root), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(events_.take(), (std::vector<std::string>{"insert root/b"}));
}

TEST_F(ParamTest, DeletingAListEmitsRemoveFreesThenPlaceholderInsert)
{
    param_context *root = kd_param_alloc_list(nullptr, "root", "Root", nullptr);
    param_context *l = kd_param_alloc_list(root, nullptr, "L", nullptr);
    param_context *inner = kd_param_alloc_table(l, nullptr, "Inner", nullptr);
    leaf(inner, "X");
    param_context *gone = leaf(l, "Gone");
    leaf(l, "Y");
    kd_param_delete(gone); // a placeholder inside is freed too
    events_.take();

    kd_param_list_delete_index(root, 0);
    // Only the top of the deleted subtree gets a remove event. The frees run depth first with a
    // parent before its children, and the placeholder's insert comes last, when the whole subtree
    // has been reported.
    EXPECT_EQ(events_.take(), (std::vector<std::string>{
                                  "remove root/l",
                                  "free root/l",
                                  "free root/l/inner",
                                  "free root/l/inner/x",
                                  "free root/l/gone",
                                  "free root/l/y",
                                  "insert root/l",
                              }));
    // Placeholders are left for the deleted node alone. Its descendants lose their routes
    // completely, including "gone", which was a placeholder already.
    for (const char *r : {"root/l/inner", "root/l/inner/x", "root/l/gone", "root/l/y"})
        EXPECT_EQ(kd_param_get_by_route(r), nullptr) << r;
    EXPECT_EQ(kd_param_get_type(kd_param_get_by_route("root/l")), PARAMTYPE_NONE);
    // The same routes can be built again below a new list.
    param_context *l2 = kd_param_alloc_list(root, nullptr, "L", nullptr);
    EXPECT_NE(leaf(l2, "Y"), nullptr);
}

TEST_F(ParamTest, ListDeletionErrors)
{
    param_context *root = kd_param_alloc_list(nullptr, "root", "Root", nullptr);
    param_context *x = leaf(root, "X");
    // The lambdas capture nothing, so they convert to plain function pointers and get the root and
    // the leaf as arguments instead.
    struct Case {
        const char *what;
        void (*call)(param_context *, param_context *);
        const char *message;
    } cases[] = {
        {"null list", [](param_context *, param_context *) { kd_param_list_delete_index(nullptr, 0); },
         "Parameter passed in was null."},
        {"leaf as list", [](param_context *, param_context *x) { kd_param_list_delete_children(x); },
         "Parameter 'X' of type String passed to in."},
        {"index past end", [](param_context *r, param_context *) { kd_param_list_delete_index(r, 1); },
         "Attempting to delete row index 1 from 'Root'. Current size: 1"},
        {"null delete", [](param_context *, param_context *) { kd_param_delete(nullptr); },
         "Cannot delete param (null) - not found"},
    };
    for (const auto &c : cases) {
        log_.clear();
        c.call(root, x);
        EXPECT_EQ(log_.count(c.message), 1) << c.what;
    }
    // None of the refused calls may have touched the one child: the index case asked for 1 in a
    // list whose last index is 0.
    EXPECT_EQ(kd_param_get_type(x), PARAMTYPE_STRING);
}

TEST_F(ParamTest, RowsAreNumberedAndNumbersReused)
{
    param_context *root = kd_param_alloc_list(nullptr, "root", "Root", nullptr);
    param_context *t = kd_param_alloc_table(root, nullptr, "Inputs", nullptr);
    param_context *r0 = kd_param_alloc_row(t, nullptr, nullptr);
    param_context *r1 = kd_param_alloc_row(t, nullptr, nullptr);
    ASSERT_TRUE(r0 && r1);
    EXPECT_STREQ(kd_param_get_label(r0), "Row 0");
    EXPECT_STREQ(kd_param_get_scope(r1), "root/inputs/row_1");
    EXPECT_EQ(kd_param_get_type(r1), PARAMTYPE_LIST);

    // Deleting row 0 of two leaves a placeholder there. The next unnamed row takes number 0 again,
    // at the same address, and the one after that gets 2 because 1 is still in use.
    kd_param_list_delete_index(t, 0);
    param_context *again = kd_param_alloc_row(t, nullptr, nullptr);
    EXPECT_EQ(again, r0); // the placeholder's place, reused
    EXPECT_STREQ(kd_param_get_label(again), "Row 0");
    EXPECT_STREQ(kd_param_get_label(kd_param_alloc_row(t, nullptr, nullptr)), "Row 2");

    // Emptying the table turns its three rows into placeholders, so the count stays at 3. Two new
    // rows then fill the first two, and the third is still a placeholder that the row count
    // includes.
    kd_param_list_delete_children(t);
    EXPECT_EQ(kd_param_list_count(t), 3u);
    EXPECT_STREQ(kd_param_get_label(kd_param_alloc_row(t, nullptr, nullptr)), "Row 0");
    EXPECT_STREQ(kd_param_get_label(kd_param_alloc_row(t, nullptr, nullptr)), "Row 1");
    EXPECT_EQ(kd_param_list_count(t), 3u);
    EXPECT_EQ(kd_param_paramtable_row_count(t), 3u);
    // The row made anew as "Row 1" is expected at the address of the first one, so a row pointer
    // kept across a deletion now refers to the new node.
    EXPECT_EQ(kd_param_paramtable_row(t, 1), r1);
    EXPECT_EQ(kd_param_paramtable_row(t, 3), nullptr);

    param_context *t2 = kd_param_alloc_table(root, nullptr, "Other", nullptr);
    // A label may place the number itself: "%d" is replaced by it, and the route follows from the
    // finished label.
    param_context *in = kd_param_alloc_row(t2, nullptr, "Input %d");
    EXPECT_STREQ(kd_param_get_label(in), "Input 0");
    EXPECT_STREQ(kd_param_get_scope(in), "root/other/input_0");
    EXPECT_STREQ(kd_param_get_label(kd_param_alloc_row(t2, nullptr, "Spare")), "Spare");
    EXPECT_EQ(kd_param_alloc_row(t2, nullptr, "Spare"), nullptr); // no search without %d

    // A null parent and a plain list are both refused, as rows can be added to tables only. The
    // message counted below belongs to the list.
    EXPECT_EQ(kd_param_alloc_row(nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(kd_param_alloc_row(root, nullptr, nullptr), nullptr);
    EXPECT_EQ(log_.count("Passed param of type List to table row allocation."), 1);
}

TEST_F(ParamTest, RowLabelsAreTextNeverFormatsAndUserSlashesStayVisible)
{
    param_context *t = kd_param_alloc_table(nullptr, "active", "Active Alarms", nullptr);
    // Only the first "%d" is replaced; other percent signs are copied as they are. Numbers run
    // through the table rather than per label: the first row gets 0, the second 1, "Out 1/2 lost"
    // uses none, and "In/Out %d" gets 2. A slash in a row's label becomes an underscore in the
    // route, unlike in a list's label, while a slash in a given key is still refused.
    struct Case {
        const char *key;
        const char *label;
        const char *want_label; // null: refused
        const char *want_route;
    } cases[] = {
        {nullptr, "A%s%d%n", "A%s0%n", "active/a%s0%n"},
        {nullptr, "%d%d %x", "1%d %x", "active/1%d_%x"},
        {nullptr, "Out 1/2 lost", "Out 1/2 lost", "active/out_1_2_lost"},
        {nullptr, "In/Out %d", "In/Out 2", "active/in_out_2"},
        {"k/ey", "Given key", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        param_context *r = kd_param_alloc_row(t, c.key, c.label);
        if (!c.want_label) {
            EXPECT_EQ(r, nullptr) << c.label;
            continue;
        }
        ASSERT_NE(r, nullptr) << c.label;
        EXPECT_STREQ(kd_param_get_label(r), c.want_label);
        EXPECT_STREQ(kd_param_get_scope(r), c.want_route);
    }
    // Long user text: the label is cut, not the route refused.
    std::string long_label(150, 'x');
    param_context *r = kd_param_alloc_row(t, nullptr, long_label.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(kd_param_get_label(r)).size(), 99u);
}

namespace {
// Checks the form only: a lead byte and the right number of continuation bytes. Overlong forms and
// surrogates would pass, which is enough here because the input is well formed and only a cut in
// the middle of a character could spoil it.
bool valid_utf8(std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        // The leading bits give the length: 0xE2 >> 4 is 14, so three bytes. A continuation byte
        // such as 0x82 matches no pattern and gives 0, which is refused as a start.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The second condition catches a character cut off at the end: 0xE2 0x82 announces three
        // bytes with two left.
        if (len == 0 || i + len > s.size())
            return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += len;
    }
    return true;
}
} // namespace

TEST_F(ParamTest, LongRowLabelsAreCutOnACharacterBoundary)
{
    // Two-, three- and four-byte characters, starting at every byte offset,
    // so that the 99-byte cut falls on every byte of a character.
    param_context *root = kd_param_alloc_list(nullptr, "root", "Root", nullptr);
    // Numbers the tables T0 to T11, one for each of the three characters at four offsets, so that
    // no row can collide with an earlier one.
    int n = 0;
    for (std::string ch : {"\u00e9", "\u20ac", "\U0001F3B5"}) {
        for (size_t offset = 0; offset < 4; ++offset) {
            std::string label(offset, 'a');
            while (label.size() < 120)
                label += ch;
            SCOPED_TRACE(label);
            param_context *t = kd_param_alloc_table(root, nullptr, ("T" + std::to_string(n++)).c_str(), nullptr);
            param_context *r = kd_param_alloc_row(t, nullptr, label.c_str());
            ASSERT_NE(r, nullptr);
            std::string got = kd_param_get_label(r);
            EXPECT_LE(got.size(), 99u);
            // The cut may give up less than one character. With three-byte characters after one
            // "a", 1 + 32 * 3 = 97 bytes fit and the next would end at 100, so 97 is right and
            // must exceed 99 - 3 = 96.
            EXPECT_GT(got.size(), 99u - ch.size());
            EXPECT_TRUE(valid_utf8(got));
            // What is left must be an unchanged beginning of the label, so nothing is added to
            // mark the cut.
            EXPECT_EQ(label.compare(0, got.size(), got), 0);
        }
    }
}

TEST_F(ParamTest, NavigationAccessors)
{
    param_context *root = kd_param_alloc_list(nullptr, "root", "Root", nullptr);
    param_context *t = kd_param_alloc_table(root, nullptr, "T", nullptr);
    param_context *row = kd_param_alloc_row(t, nullptr, nullptr);
    param_context *cell = leaf(row, "Cell");
    param_context *a = leaf(root, "A");

    // Negative indexes count from the end. The root has two children, so -1 is the last, -2 the
    // first, and -3 is out of range like 2.
    EXPECT_EQ(kd_param_list_index(root, -1), a);
    EXPECT_EQ(kd_param_list_index(root, -2), t);
    EXPECT_EQ(kd_param_list_index(root, -3), nullptr);
    EXPECT_EQ(kd_param_list_index(root, 2), nullptr);
    EXPECT_EQ(kd_param_list_index(a, 0), nullptr);
    EXPECT_EQ(kd_param_list_count(nullptr), static_cast<size_t>(-1));
    EXPECT_EQ(kd_param_list_count(a), static_cast<size_t>(-1));
    // Columns are the children of the given row, so a table's column count is asked per row; a
    // cell is addressed by row and then column.
    EXPECT_EQ(kd_param_paramtable_col_count(t, 0), 1u);
    EXPECT_EQ(kd_param_paramtable_cell(t, 0, 0), cell);
    EXPECT_EQ(kd_param_paramtable_cell(t, 0, 1), nullptr);
    EXPECT_EQ(kd_param_paramtable_cell(t, 1, 0), nullptr);

    // The first argument must be a true ancestor at any distance: the root is three levels above
    // the cell. Null counts as above everything, a node is not related to itself, and the order of
    // the arguments matters.
    EXPECT_EQ(kd_param_is_related(root, cell), 1);
    EXPECT_EQ(kd_param_is_related(t, cell), 1);
    EXPECT_EQ(kd_param_is_related(nullptr, cell), 1);
    EXPECT_EQ(kd_param_is_related(cell, cell), 0);
    EXPECT_EQ(kd_param_is_related(a, cell), 0);
    EXPECT_EQ(kd_param_is_related(cell, root), 0);

    // Indexed by the enum's values up to and including PARAMTYPE_LAST. A new kind needs its name
    // here at the right place, or the loop compares wrong names or reads past the end.
    const char *types[] = {"None", "List", "Table", "Number", "Choice", "String", "Set", "Unknown"};
    for (int i = 0; i <= PARAMTYPE_LAST; ++i)
        EXPECT_STREQ(kd_param_get_type_name(static_cast<param_type>(i)), types[i]);
    EXPECT_STREQ(kd_param_get_type_name(static_cast<param_type>(-1)), "Unknown");
    EXPECT_EQ(kd_param_get_help(a), nullptr);
    param_context *h = kd_param_alloc_list(root, nullptr, "Helped", [](param_context *) { return "some help"; });
    EXPECT_STREQ(kd_param_get_help(h), "some help");
}

// Counts runs of the release callback. It is a global because the callback is a plain function and
// cannot capture a local.
int g_released = 0;

TEST_F(ParamTest, PluginRootIsMadeOnceAndRemovedWithItsWholeSubtree)
{
    plugin_load_info pli = make_pli("alpha");
    param_context *root = kd_param_create_cfg(&pli);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(pli.top_param, root);
    // A second call hands out the same root instead of losing it.
    EXPECT_EQ(kd_param_create_cfg(&pli), root);
    EXPECT_EQ(kd_param_get_cfg(&pli), root);

    // User data that is a registered reference is held by the node.
    g_released = 0;
    void *data = std::malloc(16);
    kd_ref_init_ptr(data, [](void *) { ++g_released; });
    param_context *l = kd_param_alloc_list(root, nullptr, "Things", nullptr);
    param_context *n = kd_param_alloc_number(l, nullptr, "N", PARAMCTRL_RDWR, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, data);
    EXPECT_EQ(kd_param_get_userdata(n), data);
    // Gives up the test's own count. The block survives because the node took a count when it was
    // created, so the release has to wait for the node's removal.
    kd_ref_free_safe(&data);
    EXPECT_EQ(g_released, 0);
    for (int i = 0; i < 20; ++i)
        kd_param_alloc_row(kd_param_alloc_table(l, nullptr, ("T" + std::to_string(i)).c_str(), nullptr), nullptr,
                           nullptr);
    events_.take();

    kd_param_remove_cfg(&pli);
    EXPECT_EQ(pli.top_param, nullptr);
    EXPECT_EQ(g_released, 1);
    EXPECT_EQ(events_.count("remove"), 1);
    // One free per node: the root, "Things", "N", and twenty tables with one row each, 43 in all.
    // The remove event is sent once, for the root.
    EXPECT_EQ(events_.count("free"), 1 + 1 + 1 + 20 * 2);
    EXPECT_EQ(kd_param_get_by_route("alpha/things/n"), nullptr);
    EXPECT_EQ(log_.count("] alpha\n"), 1);
    kd_param_remove_cfg(&pli); // nothing left to remove

    // Loading the plug-in again builds a fresh root in the old one's place.
    param_context *again = kd_param_create_cfg(&pli);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(kd_param_get_type(again), PARAMTYPE_LIST);
    EXPECT_EQ(kd_param_list_count(again), 0u);
}

TEST_F(ParamTest, NumberLimitsAreCheckedAtCreation)
{
    // The four callbacks are passed in the order value, minimum, maximum, step. These checks only
    // log: the node is created in all four cases.
    auto zero = [](param_context *) { return 0; };
    auto ten = [](param_context *) { return 10; };
    auto three = [](param_context *) { return 3; };
    param_context *root = kd_param_alloc_list(nullptr, "root", "Root", nullptr);
    EXPECT_NE(
        kd_param_alloc_number(root, nullptr, "Bad", PARAMCTRL_RDWR, nullptr, zero, ten, zero, three, nullptr, nullptr),
        nullptr);
    // Here the minimum is 10 and the maximum 0.
    EXPECT_EQ(log_.count("Min > max for param root/bad."), 1);
    EXPECT_NE(
        kd_param_alloc_number(root, nullptr, "Off", PARAMCTRL_RDWR, nullptr, zero, zero, ten, three, nullptr, nullptr),
        nullptr);
    // From 0 in steps of 3 the values reach 9 and then 12, so the maximum of 10 is never hit.
    EXPECT_EQ(log_.count("Step lands outside min/max range for param root/off."), 1);
    EXPECT_NE(
        kd_param_alloc_number(root, nullptr, "Wo", PARAMCTRL_WRONLY, nullptr, zero, zero, ten, zero, nullptr, nullptr),
        nullptr);
    EXPECT_EQ(log_.count("Write-only param 'root/wo' allocated with value function."), 1);
    EXPECT_NE(kd_param_alloc_string(root, nullptr, "Blind", PARAMCTRL_RDWR, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(log_.count("Readable param 'root/blind' allocated without value function."), 1);
}

TEST_F(ParamTest, HierarchyShowsTheCardsRole)
{
    // The role is fixed when the framework starts, from HW_SLOT.
    for (auto [slot, want] : {std::pair{"3", "Master"}, {"5", "Slave"}}) {
        // The fixture has already started the framework, so it is stopped and started again with
        // the variable set before kd_frame_init reads it.
        kd_frame_fini();
        setenv("HW_SLOT", slot, 1);
        kd_frame_init();
        param_context *h = kd_param_get_by_route("frame/hierarchy");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(kd_param_get_type(h), PARAMTYPE_CHOICE);
        EXPECT_EQ(kd_param_get_readwrite(h), PARAMCTRL_RDONLY);
        EXPECT_STREQ(kd_param_get_label(h), "Hierarchy");
        param_choice_ops *ops = kd_param_get_choice_ops(h);
        ASSERT_NE(ops, nullptr);
        const char **choices = ops->choices(h);
        EXPECT_STREQ(choices[0], "Master");
        EXPECT_STREQ(choices[1], "Slave");
        EXPECT_EQ(choices[2], nullptr);
        // The table of choices is a registered reference that the caller releases, whereas the
        // value text further down is an ordinary allocation for std::free. The copy gives
        // kd_ref_free_safe the void pointer it takes.
        void *table = choices;
        kd_ref_free_safe(&table);
        char *v = kd_param_get_value_text(h);
        EXPECT_STREQ(v, want) << "HW_SLOT=" << slot;
        std::free(v);
    }
    // The environment belongs to the whole process, so the slot must not stay set for tests that
    // run later.
    unsetenv("HW_SLOT");
}

} // namespace
