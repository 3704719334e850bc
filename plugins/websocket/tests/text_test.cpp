// Plain parts of the front end: JSON text escaping, member names, the
// dialogue parser and the JSON rendering of every kind of parameter.
#include "cmd_standins.h"
#include "dialogue.h"
#include "holders.h"
#include "json_text.h"
#include "probe.h"
#include "test_support.h"
#include "ws.h"

#include <kerrow/plugin.h>
#include <kerrow/ref.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace {

// Hands the escaper an empty string to append to, so the result holds nothing but the escaped form
// of s.
std::string escaped(std::string_view s)
{
    std::string out;
    ws::json_escape_append(out, s);
    return out;
}

TEST(JsonText, EscapesAsRfc8259ReplacesIllFormedUtf8AndNeverHoldsTheSeparator)
{
    // Inputs are std::string because "nul\0x" holds a zero byte: the explicit length 5 keeps the x
    // that a plain literal would lose. Literals such as "a\xFF" "b" are split because a hex escape
    // takes every hex digit after it, and b is one. For ill-formed bytes the count of U+FFFD
    // matters: E2 82 is a proper start cut short and gives one, while ED A0 80 fails at its second
    // byte and gives three.
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"C:\\dir\\", "C:\\\\dir\\\\"},
        {"a\nb\tc\rd\be\ff", "a\\nb\\tc\\rd\\be\\ff"},
        {std::string("\x01\x1f\x7f", 3), "\\u0001\\u001f\x7f"},
        {std::string("nul\0x", 5), "nul\\u0000x"},
        {"/ stays", "/ stays"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}, // é € 😀 kept
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},                    // byte never valid
        {"\xC3", "\xEF\xBF\xBD"}, // cut at the end
        {"\xE2\x82"
         "x",
         "\xEF\xBF\xBD"
         "x"},                                                                    // truncated sequence: one U+FFFD
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                 // overlong: each byte
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                 // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // above U+10FFFF
        {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                 // stray continuations
        // The dialogue's separator, which the page cuts replies at.
        {"x!@#{ref:websocket}!@#", "x!@\\u0023{ref:websocket}!@\\u0023"},
        {"!@!@##", "!@!@\\u0023#"},
        {"!@\xFF#", "!@\xEF\xBF\xBD#"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(escaped(c.in), c.out) << "input: " << c.in;
}

TEST(JsonText, MemberNameIsTheLastSegmentLoweredWithBlanksAsUnderscores)
{
    // Only what follows the last slash counts, so "a/" gives an empty name just as an empty route
    // does.
    EXPECT_EQ(ws::json_label("websocket/Client Count"), "client_count");
    EXPECT_EQ(ws::json_label("top"), "top");
    EXPECT_EQ(ws::json_label("a/b/Row 0"), "row_0");
    EXPECT_EQ(ws::json_label(""), "");
    EXPECT_EQ(ws::json_label("a/"), "");
}

TEST(Dialogue, MessagesCutIntoReadsAndSets)
{
    using R = std::vector<ws::request>;
    // The first blank or tab ends the route, and the rest is the value with its inner blanks kept:
    // "a b  c" still has its double blank. A value of exactly two quotes means set to empty, which
    // a bare route could not say because that is a read; quotes around anything else belong to the
    // value. Pieces between separators that are empty or blank yield no request.
    const struct {
        std::string message;
        R want;
    } cases[] = {
        {"probe/level", R{{false, "probe/level", ""}}},
        {"  probe/level \n", R{{false, "probe/level", ""}}},
        {"probe/level 42", R{{true, "probe/level", "42"}}},
        {"probe/text a b  c", R{{true, "probe/text", "a b  c"}}},
        {"probe/text \"\"", R{{true, "probe/text", ""}}},
        {"probe/text \"x\"", R{{true, "probe/text", "\"x\""}}},
        {"probe/level!@#probe/level 7", R{{false, "probe/level", ""}, {true, "probe/level", "7"}}},
        {"!@#!@# !@#a!@#", R{{false, "a", ""}}},
        {"probe/ro**", R{{false, "probe/ro**", ""}}},
        {"", R{}},
        {"probe/text\tv", R{{true, "probe/text", "v"}}},
    };
    for (const auto &c : cases) {
        const R got = ws::parse_message(c.message);
        // The sizes must agree before the loop below, which indexes c.want with positions taken
        // from got; ASSERT leaves the test here when they differ.
        ASSERT_EQ(got.size(), c.want.size()) << c.message;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].is_set, c.want[i].is_set) << c.message;
            EXPECT_EQ(got[i].route, c.want[i].route) << c.message;
            EXPECT_EQ(got[i].value, c.want[i].value) << c.message;
        }
    }
}

TEST(Dialogue, RefusedValuesGetTheReasonTheBoundsGive)
{
    // An empty want means the value is accepted. Text that is no number is told apart from a
    // number out of bounds: 99999999999 exceeds 32 bits and is "not a number", while -2147483648
    // still reads and fails on its range. Steps count from min: 8 with min 1 and step 3 leaves 7,
    // no multiple of 3, whereas -3 with min -9 leaves 6 and passes. 0x65 is 101, just past 100. A
    // min above max, as in 1..0, switches the range off.
    const struct {
        std::string text;
        long long min, max, step;
        std::string want;
    } numbers[] = {
        {"abc", 0, 100, 1, "not a number"},
        {"", 0, 100, 1, "not a number"},
        {" 5", 0, 100, 1, "not a number"}, // as the card's setters read it
        {"5x", 0, 100, 1, "not a number"},
        {"99999999999", 0, 100, 1, "not a number"},
        {"-5", 0, 100, 1, "outside 0..100"},
        {"101", 0, 100, 1, "outside 0..100"},
        {"0x65", 0, 100, 1, "outside 0..100"},
        {"-2147483648", -5, 5, 1, "outside -5..5"},
        {"8", 1, 100, 3, "not 1 plus a multiple of 3"},
        {"-4", 0, 100, 2, "outside 0..100"},
        {"5", 0, 100, 2, "not a multiple of 2"},
        {"-3", -9, 9, 3, ""},
        {"010", 0, 100, 4, ""}, // octal 8
        {"0x10", 0, 100, 1, ""},
        {"1000", 1, 0, 1, ""}, // no range given
    };
    // The quotes in the failure message make an empty text or a leading blank visible.
    for (const auto &c : numbers)
        EXPECT_EQ(ws::number_refusal(c.text, c.min, c.max, c.step), c.want) << "'" << c.text << "'";
    // The null entry ends the table; the lookup is given no length.
    const char *choices[] = {"Off", "On", "Auto", nullptr};
    EXPECT_EQ(ws::choice_refusal("On", choices), "");
    // Matching is by exact case, so "on" does not find "On".
    EXPECT_EQ(ws::choice_refusal("on", choices), "not one of the choices");
    EXPECT_EQ(ws::choice_refusal("", choices), "not one of the choices");
    // A null table counts as one without choices: the value is refused and the table is not read.
    EXPECT_EQ(ws::choice_refusal("On", nullptr), "not one of the choices");
}

// Rendering without a server: the client has no connection and its output
// stays in the buffer.
class ParamJson : public kdtest::FrameTest {
protected:
    // Being a member, it is built before SetUp runs and destroyed after TearDown, so it spans the
    // whole life of the two plugins inserted below.
    kdtest::CommandStandins commands_{root_ / "cmd"};
    void SetUp() override
    {
        // The base comes first here and last in TearDown, so both plugin entries are made and let
        // go of while the frame is set up.
        FrameTest::SetUp();
        ws::state().pli = __test_insert_active_plugin("websocket", "/nowhere/libsv-websocket.so");
        probe::build(__test_insert_active_plugin("probe", "/nowhere/libsv-probe.so"));
    }
    void TearDown() override
    {
        // Clients go before the plugin pointer is cleared and before the base is torn down. This
        // also collects clients that a test bound and did not remove itself.
        ws::release_clients();
        ws::state().pli = nullptr;
        FrameTest::TearDown();
    }
    // Renders one parameter for a client made just for this call, so no output or depth carries
    // over from an earlier rendering. A return of 0 together with notify at 1 shows that the walk
    // finished within the call; a walk still under way leaves notify at 0.
    std::string render(const char *route, param_depth depth)
    {
        param_context *p = kd_param_get_by_route(route);
        EXPECT_NE(p, nullptr) << route;
        ws::ws_client &c = ws::bind_new_client(nullptr);
        c.paramDepth = depth;
        EXPECT_EQ(ws::ws_on_get_param_json(c, p), 0);
        EXPECT_EQ(c.notify, 1);
        // The first kPre bytes of pending are reserved ahead of the text, and a client without
        // output has exactly that many. The rest is copied out before the client is removed, since
        // c must not be used after that.
        std::string out = c.pending.substr(ws::kPre);
        ws::remove_client(c);
        return out;
    }
};

// A choice callback that returns no table at all; the parameter must then render "choices":[]
// rather than fail.
const char *no_choices(param_context *) { return nullptr; }

TEST_F(ParamJson, EveryKindRendersAsOneObjectEndedByTheDelimiter)
{
    // These values reach the rendering through the probe's own state. The text joins a quote, a
    // backslash, a line feed and the separator, so that escaping is tested inside a whole object
    // and the delimiter can appear only at its end.
    probe::current().level = 7;
    probe::current().mode = "On";
    probe::current().flags = "red,blue";
    probe::current().text = "say \"hi\"\\\n!@#";
    probe::current().secret = "never shown";
    // A choice whose table is empty, with an unsafe label.
    kd_param_alloc_choice(kd_param_get_cfg(kd_plugin_get_pli_by_name("probe")), "odd", "Odd \"Label\"",
                          PARAMCTRL_RDWR_NOPERSIST, nullptr, no_choices, nullptr, nullptr, nullptr);
    const std::string head = R"("readonly":false,"writeonly":false,)";
    const std::string nohelp = R"("help":"There is no help data available.",)";
    // The order of the members is part of the expectation, since whole strings are compared. A
    // write-only parameter has no "value" member at all, so the secret does not leave. The mode
    // row asks for full depth to show that depth changes nothing for a parameter without children,
    // while the table at depth none gives "hidden" in place of its rows.
    const struct {
        const char *route;
        param_depth depth;
        std::string want;
    } cases[] = {
        {"probe/level", PARAM_DEPTH_NONE,
         R"({"level":{"label":"Level","type":"Number",)" + nohelp + head +
             R"("ref":"probe/level","value":7,"min":0,"max":100,"step":1}}!@#)"},
        {"probe/mode", PARAM_DEPTH_ALL,
         R"({"mode":{"label":"Mode","type":"Choice",)" + nohelp + head +
             R"("ref":"probe/mode","value":"On","choices":["Off","On","Auto"]}}!@#)"},
        {"probe/flags", PARAM_DEPTH_NONE,
         R"({"flags":{"label":"Flags","type":"Set",)" + nohelp + head +
             R"("ref":"probe/flags","value":"red,blue","options":["red","green","blue"]}}!@#)"},
        {"probe/text", PARAM_DEPTH_NONE,
         R"({"text":{"label":"Text","type":"String","help":"Any text at all.",)" + head +
             R"("ref":"probe/text","value":"say \"hi\"\\\n!@\u0023"}}!@#)"},
        {"probe/secret", PARAM_DEPTH_NONE,
         R"({"secret":{"label":"Secret","type":"String",)" + nohelp +
             R"("readonly":false,"writeonly":true,"ref":"probe/secret"}}!@#)"},
        {"probe/odd", PARAM_DEPTH_NONE,
         R"({"odd":{"label":"Odd \"Label\"","type":"Choice",)" + nohelp + head +
             R"("ref":"probe/odd","value":"","choices":[]}}!@#)"},
        {"probe/rows", PARAM_DEPTH_NONE,
         R"({"rows":{"label":"Rows","type":"Table",)" + nohelp +
             R"("readonly":true,"writeonly":false,"ref":"probe/rows","params":"hidden"}}!@#)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(render(c.route, c.depth), c.want) << c.route;
}

TEST_F(ParamJson, ARefusalRidesInTheParameterItAnswers)
{
    probe::current().level = 7;
    // The client is bound by hand instead of through render(), because the refusal has to be set
    // between binding and rendering.
    ws::ws_client &c = ws::bind_new_client(nullptr);
    // The reason is escaped like other text and comes out as the last member of the parameter,
    // after its value and bounds.
    c.render_refused = "outside 0..100 \"x\"";
    ASSERT_EQ(ws::ws_on_get_param_json(c, kd_param_get_by_route("probe/level")), 0);
    EXPECT_EQ(c.pending.substr(ws::kPre),
              R"({"level":{"label":"Level","type":"Number","help":"There is no help data available.",)"
              R"("readonly":false,"writeonly":false,"ref":"probe/level","value":7,"min":0,"max":100,"step":1,)"
              R"("refused":"outside 0..100 \"x\""}}!@#)");
    EXPECT_EQ(c.render_refused, ""); // the next reply is a plain one
    ws::remove_client(c);
}

TEST_F(ParamJson, DepthDecidesHowFarListsOpen)
{
    // Ends right after "params": so that the checks below can continue it either with "hidden" for
    // a closed row or with a brace for an opened one.
    const std::string row0 = R"("row_0":{"label":"Row 0","type":"List","help":"There is no help data available.",)"
                             R"("readonly":true,"writeonly":false,"ref":"probe/rows/row_0","params":)";
    const std::string value0 = R"("value":{"label":"Value","type":"Number","help":"There is no help data available.",)"
                               R"("readonly":true,"writeonly":false,"ref":"probe/rows/row_0/value","value":0,)"
                               R"("min":0,"max":100,"step":1})";
    const std::string one = render("probe/rows", PARAM_DEPTH_ONE);
    // Depth one opens the table but not its rows. Taking the start of row_1 into the search also
    // proves the comma and the order between siblings.
    EXPECT_NE(one.find(row0 + R"("hidden"},"row_1")"), std::string::npos) << one;
    EXPECT_EQ(one.find("probe/rows/row_0/value"), std::string::npos);
    const std::string all = render("probe/rows", PARAM_DEPTH_ALL);
    // value0 brings its own closing brace; the two after it close the params of row_0 and row_0
    // itself.
    EXPECT_NE(all.find(row0 + "{" + value0 + "}}"), std::string::npos) << all;
    // Seven characters are four closing braces and the three of the delimiter.
    EXPECT_EQ(all.substr(all.size() - 7), "}}}}!@#");

    // A deleted row leaves a placeholder in the table: not shown among
    // the children.
    kd_param_delete(kd_param_get_by_route("probe/rows/row_1"));
    // With row_1 gone, row_2 must follow row_0 after a single comma: the skipped placeholder may
    // leave neither a name nor a second comma, which would break the JSON.
    const std::string after = render("probe/rows", PARAM_DEPTH_ONE);
    EXPECT_EQ(after.find("row_1"), std::string::npos) << after;
    EXPECT_NE(after.find(R"("hidden"},"row_2")"), std::string::npos) << after;
}

TEST_F(ParamJson, SearchMembersAreRenderedInsideTheOuterObject)
{
    // An array rather than a pointer to a literal, because the query function takes a writable
    // char pointer.
    char query[] = "probe/l*";
    param_depth depth = PARAM_DEPTH_NONE;
    // The query reports through depth how far to open what it found, and that goes to the client
    // below. The list belongs to the test, which has to free it once the rendering is done.
    param_context *list = kd_param_get_query_list(query, &depth);
    ASSERT_NE(list, nullptr);
    ws::ws_client &c = ws::bind_new_client(nullptr);
    c.paramDepth = depth;
    ASSERT_EQ(ws::ws_on_get_param_json(c, list), 0);
    const std::string out = c.pending.substr(ws::kPre);
    // Searching backwards from position 0 can match only there, so this asks whether the output
    // begins with the text.
    EXPECT_EQ(out.rfind(R"({"level":{"label":"Level")", 0), 0u) << out;
    // Two braces before the delimiter, one for the last match and one for the outer object: the
    // list that holds the matches adds no level of its own.
    EXPECT_EQ(out.substr(out.size() - 5), "}}!@#");
    EXPECT_EQ(out.find("\"mode\""), std::string::npos);
    void *ref = list;
    // The call takes the address of a void pointer, hence the copy. It comes after the last use of
    // list.
    kd_ref_free_safe(&ref);
}

TEST_F(ParamJson, AWalkForAClientGoneMeanwhileTouchesNothing)
{
    max_param_prints = 2; // the walk goes on at later passes
    ws::ws_client &c = ws::bind_new_client(nullptr);
    c.paramDepth = PARAM_DEPTH_ALL;
    ASSERT_EQ(ws::ws_on_get_param_json(c, kd_param_get_by_route("probe/rows")), 0);
    // Two parameters per pass are too few for the whole table, so the walk is still pending when
    // its client is removed next. Without this check the test could pass with no walk left over.
    EXPECT_EQ(c.notify, 0);
    ws::remove_client(c);
    ws::ws_client &later = ws::bind_new_client(nullptr); // may reuse the memory
    // Gives the leftover walk time for its later passes while the new client exists.
    run_for(0.2);
    // The size is the reserved kPre bytes alone, so neither text nor delimiter was appended to the
    // wrong client.
    EXPECT_EQ(later.pending.size(), ws::kPre); // nothing of the old walk
    EXPECT_EQ(later.notify, 1);
    // The limit is a global that outlives the fixture, so later tests would otherwise render in
    // passes of two.
    max_param_prints = 3000;
}

// What a login whose password is public may not set, by route: a member
// and all below a guarded subtree (the forwarder's and the decoder's whole
// trees among them), nothing beside it that only begins with its name, and
// a slave card's members as the master mirrors them under
// "proxy/carrier_N/" as this card's own.
TEST(Guarded, ASlaveMirroredByTheMasterIsGuardedAsThisCardIs)
{
    // A null why means that setting the route is not refused. The near misses fix where a match
    // ends: "frame/avahi_extra" goes on without a slash, and a mirrored prefix needs both a number
    // and a slash after it, so "carrier_/" and "carrier_5frame" are not stripped and match
    // nothing.
    const struct {
        const char *route, *why;
    } cases[] = {
        {"frame/ethernet_interfaces/ip_1/ip_address", ws::kPublicChangesNoNetwork},
        {"frame/ethernet_interfacesx", nullptr},
        {"frame/avahi", ws::kPublicChangesNoService},
        {"frame/avahi_extra", nullptr},
        {"proxy/carrier_5/frame/ethernet_interfaces/ip_2/dhcp", ws::kPublicChangesNoNetwork},
        {"proxy/carrier_12/frame/hostname", ws::kPublicChangesNoIdentity},
        {"proxy/carrier_5/frame/websocket_service", ws::kPublicChangesNoServer},
        {"proxy/carrier_5/version/installed_firmware_versions/2.0/action", ws::kPublicChangesNoFirmware},
        {"proxy/carrier_5/version/media_files/file_3/action", ws::kPublicChangesNoFirmware},
        {"mcastfwdr/rules/outputs/output_0/biss2_ca_private_key", ws::kPublicChangesNoStream},
        {"mcastfwdr/rem_ca_session", ws::kPublicChangesNoStream},
        {"decode/channel_mode", ws::kPublicChangesNoStream},
        {"decoder/channel_mode", nullptr},
        {"proxy/carrier_5/decode/decoders/decoder_1/start_up", ws::kPublicChangesNoStream},
        {"proxy/carrier_5/mcastfwdr/add_input_net_rule", ws::kPublicChangesNoStream},
        {"proxy/carrier_5/mcastfwdr/rules/ca_sessions/ca_session_0/biss_ca_entitle_receiver",
         ws::kPublicChangesNoStream},
        {"proxy/carrier_5/probe/level", nullptr},
        {"proxy/carrier_/frame/avahi", nullptr},
        {"proxy/carrier_5frame/avahi", nullptr},
    };
    for (const auto &c : cases) {
        const char *why = ws::public_login_refusal(c.route);
        // Compares the wording, not the pointers. A null cannot be made into a std::string, so
        // "(none)" takes its place on both sides.
        EXPECT_EQ(why ? std::string(why) : "(none)", c.why ? std::string(c.why) : "(none)") << c.route;
    }
}

// The levels an address is held under, widest first.
TEST(Holders, AnAddressIsHeldByItsNetworkSubnetAndItself)
{
    // IPv4 is grouped by /16 and /24, IPv6 by /48 and /64. An IPv4 address mapped into IPv6 gives
    // the same three names as its plain form, so one host does not count twice. Link-local
    // addresses use fe80::/64 at both levels, and an empty address yields three empty names.
    const struct {
        const char *addr, *net, *subnet, *self;
    } cases[] = {
        {"192.0.2.7", "192.0.0.0/16", "192.0.2.0/24", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.0.0/16", "192.0.2.0/24", "192.0.2.7"},
        {"2001:db8:1:2:a::1", "2001:db8:1::/48", "2001:db8:1:2::/64", "2001:db8:1:2:a::1"},
        {"fe80::1:2", "fe80::/64", "fe80::/64", "fe80::1:2"},
        {"", "", "", ""},
    };
    for (const auto &c : cases) {
        const ws::holder_path p = ws::holder_of(c.addr);
        EXPECT_EQ(p.net, c.net) << c.addr;
        EXPECT_EQ(p.subnet, c.subnet) << c.addr;
        EXPECT_EQ(p.addr, c.self) << c.addr;
    }
}

// Who gives way: of whoever holds the most, level by level, the oldest
// share; a tie goes against another than the newcomer, then against the
// holder of the older share.
TEST(Holders, TheOldestShareOfWhoeverHoldsTheMostGivesWay)
{
    // The amount is what counts towards holding the most, and a smaller since is an older share.
    struct share {
        const char *addr;
        size_t amount;
        double since;
        bool newcomer = false;
    };
    const struct {
        const char *what;
        std::vector<share> held;
        size_t out;
    } cases[] = {
        {"a network of many addresses before an address of more",
         {{"10.1.0.1", 2, 1}, {"10.2.0.1", 1, 2}, {"10.2.1.1", 1, 3}, {"10.2.2.1", 1, 4}},
         1},
        {"IPv6 /64s of one /48 before one /64 of more",
         {{"2001:db8:1::1", 2, 1}, {"2001:db8:2:1::1", 1, 2}, {"2001:db8:2:2::1", 1, 3}, {"2001:db8:2:3::1", 1, 4}},
         1},
        {"the link-local addresses as one",
         {{"2001:db8::1", 2, 1}, {"fe80::1", 1, 2}, {"fe80::2", 1, 3}, {"fe80::3", 1, 4}},
         1},
        {"within a holder, the oldest", {{"10.1.0.1", 1, 5}, {"10.1.0.1", 1, 2}, {"10.1.0.1", 1, 9}}, 1},
        {"a tie: not the newcomer's", {{"10.1.0.1", 5, 1, true}, {"10.2.0.1", 5, 2}}, 1},
        {"a tie: the holder of the older share", {{"10.1.0.1", 1, 5}, {"10.2.0.1", 1, 2}, {"10.3.0.1", 1, 9}}, 1},
        {"as old: the one listed first", {{"10.1.0.1", 1, 2}, {"10.2.0.1", 1, 2}}, 0},
        {"the newcomer's own, when its holder holds the most and it is the oldest",
         {{"10.1.0.1", 4, 1, true}, {"10.1.0.1", 3, 2}, {"10.2.0.1", 6, 0}},
         0},
    };
    for (const auto &c : cases) {
        std::vector<ws::holder_path> paths;
        for (const auto &h : c.held)
            paths.push_back(ws::holder_of(h.addr));
        // Each holding points into paths, so paths is filled completely first; growing it
        // afterwards could move the elements and leave the pointers dangling.
        std::vector<ws::holding> held;
        for (size_t i = 0; i < c.held.size(); ++i)
            held.push_back({&paths[i], c.held[i].amount, c.held[i].since, c.held[i].newcomer});
        EXPECT_EQ(ws::give_way(held), c.out) << c.what;
    }
}

// The door's index of its connections finds the one that gives way as a
// walk over all of them does, whatever came and went before: connections
// added and removed at random (some added again later, as a websocket
// whose client logs out is), from addresses that share networks, subnets
// and themselves, asked for by a newcomer from each.
TEST(Holders, TheIndexChoosesAsAWalkOverEveryShare)
{
    std::vector<ws::holder_path> paths;
    for (const char *a : {"10.1.0.1", "10.1.0.2", "10.1.1.1", "10.2.0.1", "192.0.2.1", "2001:db8:1:1::1",
                          "2001:db8:1:1::2", "2001:db8:1:2::1", "2001:db8:2:1::1", "fe80::1", "fe80::2"})
        paths.push_back(ws::holder_of(a));
    ws::holder_index index;
    // With nothing held there is no connection to name, and nullopt says that the newcomer itself
    // is the one to give way.
    EXPECT_EQ(index.give_way(paths[0]), std::nullopt);
    // A fixed seed gives the same sequence on every run, so a failing step number can be
    // reproduced.
    std::mt19937 rng(83);
    // Ids rise with each new connection and double as its age. An id is in one of the two maps at
    // a time.
    std::map<uint64_t, size_t> held, gone; // id -> its address
    uint64_t next = 1;
    for (int step = 0; step < 500; ++step) {
        // Fewer than two held forces an add and more than 40 forces a removal, which keeps the
        // count between 1 and 41 after the first step. In between, 0 to 3 add, 4 to 6 remove and 7
        // brings back a removed one, or removes when none is gone.
        const unsigned roll = held.size() < 2 ? 0 : held.size() > 40 ? 5 : rng() % 8;
        if (roll < 4) {
            held[next] = rng() % paths.size();
            index.add(next, paths[held[next]]);
            ++next;
        } else if (roll < 7 || gone.empty()) {
            auto it = std::next(held.begin(), static_cast<long>(rng() % held.size()));
            index.remove(it->first);
            // The entry is copied to gone before the erase, which makes the iterator invalid.
            gone.insert(*it);
            held.erase(it);
        } else {
            auto it = std::next(gone.begin(), static_cast<long>(rng() % gone.size()));
            // The old id comes back, so the index has to place it by age among those it holds, not
            // as the latest arrival.
            index.add(it->first, paths[it->second]);
            held.insert(*it);
            gone.erase(it);
        }
        // Asking for every address after every step makes 500 times 11 comparisons. The newcomer
        // is not added to the index, so one question does not affect the next.
        for (const auto &mine : paths) {
            std::vector<ws::holding> shares;
            std::vector<uint64_t> ids;
            for (const auto &[id, at] : held) {
                shares.push_back({&paths[at], 1, static_cast<double>(id)});
                ids.push_back(id);
            }
            // The newcomer goes last with the next unused id as its since, which makes it younger
            // than every held share.
            shares.push_back({&mine, 1, static_cast<double>(next), true});
            const size_t out = ws::give_way(shares);
            // ids has no entry for the newcomer, so the flag is tested before ids[out] is read.
            const std::optional<uint64_t> expected = shares[out].newcomer ? std::nullopt : std::optional(ids[out]);
            ASSERT_EQ(index.give_way(mine), expected) << "step " << step << ", newcomer " << mine.addr;
        }
    }
}

} // namespace
