// Configuration lists: ids, lookups, removal with records kept in place,
// the routing-mode rate, and the route check that refuses bad pairs before
// anything reaches the kernel.
#include "engine_fixture.h"
#include "inputs/routes.h"

#include <kerrow/dataset.h>

#include <string>

namespace {

using mcftest::EngineTest;

// These tests drive the configuration lists through the same add, find and remove calls the
// plug-in uses, starting from the empty lists of the engine fixture. Records are handed out as
// pointers and compared by address, so a lookup must return the very record that was added. Later
// tests move from the lists to what is worked out from them: the rate of an output, the CA session
// of a service and the kernel route of a KLV source.
class McfLists : public EngineTest {};

TEST_F(McfLists, IdsTakeTheSmallestFreeValue)
{
    // These ids leave one gap, so the first automatic id is 102. With 100 to 103 all taken, the
    // next is 104.
    for (int id : {100, 101, 103})
        mcfcfg_rx_add_net(id);
    EXPECT_EQ(mcftest::must(mcfcfg_rx_add_net(-1), "a new Net input")->ingress_id, 102);
    EXPECT_EQ(mcftest::must(mcfcfg_rx_add_net(-1), "a new Net input")->ingress_id, 104);

    // The same first two arguments give id 1201 when the third is 1 and id 21 when it is 0, so
    // both kinds can be listed together. The third argument ends up in ingress_is_routable.
    EXPECT_EQ(mcftest::must(mcfcfg_rx_add_xsb(2, 1, 1), "a new XSB input")->ingress_id, 1201);
    cfg_rx *unr = mcftest::must(mcfcfg_rx_add_xsb(2, 1, 0), "a new XSB input");
    EXPECT_EQ(unr->ingress_id, 21);
    EXPECT_EQ(unr->ingress_is_routable, 0);
    EXPECT_EQ(unr->ingress_type, INGRTYPE_XSB);
    EXPECT_EQ(mcftest::must(mcfcfg_rx_add_virt(), "the virtual input")->ingress_id, 0);
    // ASI has no automatic choice: -1, which asks a Net input for the smallest free id, gives no
    // record here. Port 2 becomes id 152.
    EXPECT_EQ(mcfcfg_rx_add_asi(-1), nullptr);
    cfg_rx *asi = mcfcfg_rx_add_asi(2);
    ASSERT_NE(asi, nullptr);
    EXPECT_EQ(asi->ingress_id, 152);
    EXPECT_EQ(log_.count("MCF: CfgRx 152 type ASI (2)"), 1);

    EXPECT_EQ(mcftest::must(mcfcfg_tx_add_dec(&mcf_cfg, 0), "a new decoder output")->dest_id, 0);
    EXPECT_EQ(mcftest::must(mcfcfg_tx_add_dec(&mcf_cfg, 1), "a new decoder output")->egress_type, EGRTYPE_DEC);
    // The two decoder outputs hold 0 and 1, so the Net output gets 2: all output types draw on one
    // range of ids.
    EXPECT_EQ(mcftest::must(mcfcfg_tx_add_net(&mcf_cfg, -1), "a new Net output")->dest_id, 2);
    EXPECT_EQ(mcftest::must(mcfcfg_tx_add_asi(&mcf_cfg, -1), "a new ASI output")->egress_type, EGRTYPE_ASI);

    for (int id : {0, 2})
        mcfcfg_add_klv_source(id);
    EXPECT_EQ(mcftest::must(mcfcfg_add_klv_source(-1), "a new KLV source")->id, 1);
    mcfcfg_add_ca_session(0);
    EXPECT_EQ(mcftest::must(mcfcfg_add_ca_session(-1), "a new CA session")->id, 1);
}

TEST_F(McfLists, LookupsAndRemovalKeepTheOtherRecordsInPlace)
{
    cfg_rx *a = net_input(100, "239.1.1.1", 5000);
    cfg_rx *b = net_input(101, "239.1.1.2", 5002);
    // With no address or port given, this input is listed but stays incomplete.
    cfg_rx *c = net_input(102);
    EXPECT_EQ(mcfcfg_rx_find_by_port(5002), b);
    EXPECT_EQ(mcfcfg_rx_find_by_ui_label(c->ingress_ui_label), c);
    EXPECT_EQ(mcfcfg_rx_find_by_ui_label(nullptr), nullptr);
    EXPECT_TRUE(mcfcfg_port_used_in_net_inputs(&mcf_cfg, 5000));
    EXPECT_FALSE(mcfcfg_port_used_in_net_inputs(&mcf_cfg, -1)); // c is incomplete
    EXPECT_FALSE(mcfcfg_port_used_in_net_inputs(nullptr, 5000));
    EXPECT_LT(mcfcfg_rx_cmp_id(a, b), 0);

    // Removal returns 0 whether or not the record was listed, so the result does not tell a caller
    // that something was removed.
    EXPECT_EQ(mcfcfg_rx_rem(b), 0);
    EXPECT_EQ(mcfcfg_rx_rem(b), 0); // no longer listed: nothing happens
    EXPECT_EQ(mcfcfg_rx_find_by_id(101), nullptr);
    // a and c were taken before the removal, so equal pointers show that the remaining records did
    // not move. Code that holds a cfg_rx pointer depends on this.
    EXPECT_EQ(mcfcfg_rx_find_by_id(100), a);
    EXPECT_EQ(mcfcfg_rx_find_by_id(102), c);
    EXPECT_EQ(mcftest::must(mcfcfg_rx_add_net(-1), "a new Net input")->ingress_id, 101); // its id is free again

    cfg_tx *t0 = mcfcfg_tx_add_net(&mcf_cfg, -1);
    cfg_tx *t1 = mcfcfg_tx_add_net(&mcf_cfg, -1);
    // The service makes this the removal of an output that owns something, not of a bare record.
    cfg_tx_input_add(t0);
    EXPECT_EQ(mcfcfg_tx_rem(t0), 0);
    EXPECT_EQ(mcfcfg_tx_find_by_id(0), nullptr);
    EXPECT_EQ(mcfcfg_tx_find_by_id(1), t1);

    cfg_rx_klv *k = mcftest::must(mcfcfg_add_klv_source(-1), "a new KLV source");
    // An invented number, not an open descriptor: the lookup compares the value alone. It has to
    // be reset before the source is removed.
    k->sockfd = 42;
    std::snprintf(k->node, sizeof k->node, "239.3.3.3");
    std::snprintf(k->route_id, sizeof k->route_id, "239.3.3.3 eth1");
    // The bytes stay unset because the lookup goes by the address of the packet, not by its
    // contents.
    uint8_t pkt[188];
    k->last_pkt = pkt;
    EXPECT_EQ(mcfcfg_rx_klv_find_by_sockfd(42), k);
    EXPECT_EQ(mcfcfg_rx_klv_find_by_lastpkt(pkt), k);
    EXPECT_EQ(mcfcfg_rx_klv_find_by_ui_label(k->ui_label), k);
    EXPECT_TRUE(mcfcfg_route_exists_in_klv_sources(&mcf_cfg, "239.3.3.3 eth1"));
    EXPECT_TRUE(mcfcfg_port_used_in_klv_sources(&mcf_cfg, k->port));
    // k is the sole source with this route, so its own entry must not count as a duplicate.
    EXPECT_TRUE(mcfcfg_rx_klv_member_has_unique_route(&mcf_cfg, k));
    kd_dataset *set = kd_dataset_ctor(50, 0);
    EXPECT_EQ(mcfcfg_rx_klv_collect_socket_ids(set), 1u);
    EXPECT_EQ(kd_dataset_exists(set, 42), 1);
    kd_dataset_dtor(set);
    k->sockfd = -1; // not ours to close
    EXPECT_EQ(mcfcfg_remove_klv_source(k), 0);
    EXPECT_EQ(mcfcfg_rx_klv_find_by_id(0), nullptr);

    cfg_ca *ca = mcftest::must(mcfcfg_add_ca_session(-1), "a new CA session");
    EXPECT_EQ(mcfcfg_ca_session_find_by_ui_label(ca->ui_label), ca);
    EXPECT_EQ(mcfcfg_remove_ca_session(ca), 0);
    EXPECT_EQ(mcfcfg_ca_session_find_by_id(0), nullptr);
}

TEST_F(McfLists, RoutingModeRateFollowsARoutableSingleInput)
{
    // The input has 7000000 and the output 16000000, so the value returned shows which of the two
    // was used.
    cfg_rx *in = net_input(100, "239.1.1.1", 5000);
    in->ingress_bps = 7000000;
    cfg_tx *tx = mcftest::must(mcfcfg_tx_add_net(&mcf_cfg, -1), "a new Net output");
    tx->dest_bps = 16000000;
    // The input's rate needs three things at once: mode on, a listed input with the chosen id, and
    // that input being routable. The second row has them all; each other row breaks one and falls
    // back to the output's own 16000000.
    struct Case {
        dest_sim_select mode;
        int input;
        int routable;
        int want;
    } cases[] = {
        {DEST_SIM_OFF, 100, 1, 16000000}, {DEST_SIM_ON, 100, 1, 7000000},
        {DEST_SIM_ON, 100, 0, 16000000}, // not routable
        {DEST_SIM_ON, 0, 1, 16000000},   // no input chosen
        {DEST_SIM_ON, 105, 1, 16000000}, // no such input
    };
    for (const Case &c : cases) {
        tx->dest_single_input_mode = c.mode;
        tx->dest_single_input_id = c.input;
        in->ingress_is_routable = c.routable;
        EXPECT_EQ(mcfcfg_tx_get_dest_bps_for_routing_mode(tx), c.want) << c.mode << " " << c.input;
    }
    // Five calls leave one line with this rate, matching the single row that takes it from the
    // input.
    EXPECT_EQ(log_.count("MCF: CfgTx 0 target BPS is: 7000000"), 1);
}

TEST_F(McfLists, ClearingACaSessionTouchesOnlyItsServices)
{
    cfg_tx *tx = mcfcfg_tx_add_net(&mcf_cfg, -1);
    cfg_tx_input *s1 = mcftest::must(cfg_tx_input_add(tx), "a new service"),
                 *s2 = mcftest::must(cfg_tx_input_add(tx), "a new service");
    // No CA session with id 3 or 4 is created, so the clearing works from the ids stored in the
    // services. -1 is the value for no session.
    s1->ca_session_id = 3;
    s2->ca_session_id = 4;
    mcfcfg_tx_input_clear_ca_session(&mcf_cfg, 3);
    EXPECT_EQ(s1->ca_session_id, -1);
    EXPECT_EQ(s2->ca_session_id, 4);
}

// Pairs that do not form a route are refused before the kernel is asked;
// valid ones in this machine's own namespace are refused too (a warning),
// so the test never changes the machine's routes.
TEST_F(McfLists, RouteCheckIsExact)
{
    // The interface must be eth with a single digit, or lo: a second digit, trailing text or a
    // missing digit is refused. The address needs four parts of at most three digits, each up to
    // 255, with nothing after them.
    struct Case {
        const char *addr;
        const char *intf;
        int rc;
    } cases[] = {
        {"239.1.1.1", "eth10", -1}, {"239.1.1.1", "eth1;x", -1}, {"239.1.1.1", "eth", -1},   {"239.1.1.1", "wlan0", -1},
        {"239.1.1", "eth1", -1},    {"239.1.1.256", "eth1", -1}, {"239.1.1.1x", "eth1", -1}, {"1234.1.1.1", "eth1", -1},
        {"239.1.1.1", "eth1", 0},   {"10.0.0.1", "lo", 0},
    };
    for (const Case &c : cases) {
        // The counts below are per row, so lines of earlier rows have to go first.
        log_.clear();
        EXPECT_EQ(mcf_route_apply_rule(c.addr, c.intf, true), c.rc) << c.addr << " " << c.intf;
        const std::string cmd = std::string("Command format invalid: 'route add -net ") + c.addr +
                                " netmask 255.255.255.255 dev " + c.intf + "'";
        EXPECT_EQ(log_.count(cmd), c.rc < 0 ? 1 : 0) << cmd;
        // A result of 0 says that the pair was well formed, not that the route exists: the kernel
        // step was refused and logged, yet the call still returns 0.
        if (c.rc == 0) {
            EXPECT_EQ(log_.count("Unable to add route: <" + std::string(c.addr) + " " + c.intf + ">"), 1);
        }
    }
    EXPECT_EQ(mcf_route_apply_rule(nullptr, "eth1", false), -1);
}

} // namespace

namespace {

// KLV routes: none for 0.0.0.0; a shared one is neither added nor deleted
// twice (the kernel is not asked off a test namespace either way).
TEST_F(McfLists, KlvRoutesAreSharedAndNeverFor00000)
{
    // Just the node is filled in. The interface keeps its default, which is where the eth1 in the
    // route texts below comes from.
    auto source = [](const char *node) {
        cfg_rx_klv *k = mcftest::must(mcfcfg_add_klv_source(-1), "a new KLV source");
        std::snprintf(k->node, sizeof k->node, "%s", node);
        return k;
    };
    cfg_rx_klv *any = source("0.0.0.0");
    EXPECT_EQ(mcf_route_rx_klv_add(any), -1);
    // The empty route_id keeps this source from counting as a user of some route.
    EXPECT_STREQ(any->route_id, "");
    cfg_rx_klv *a = source("239.4.4.4"), *b = source("239.4.4.4");
    EXPECT_EQ(mcf_route_rx_klv_add(a), 0);
    EXPECT_STREQ(a->route_id, "239.4.4.4 eth1");
    // -1 means that no second route was added, but b still records the route as its own. That is
    // how the deletion for a finds another user, and why b has something to delete later.
    EXPECT_EQ(mcf_route_rx_klv_add(b), -1);
    EXPECT_EQ(log_.count("Route not added <239.4.4.4 eth1> - already exists"), 1);
    // a gives up its claim, so its route_id is emptied, while the route stays for b.
    EXPECT_EQ(mcf_route_rx_klv_delete(a), 0);
    EXPECT_EQ(log_.count("Route not deleted <239.4.4.4 eth1> - used by another socket"), 1);
    EXPECT_STREQ(a->route_id, "");
    // Cleared so that the last count covers just the two deletions for b, of which the first alone
    // writes a line.
    log_.clear();
    EXPECT_EQ(mcf_route_rx_klv_delete(b), 0);
    EXPECT_EQ(log_.count("Unable to delete route: <239.4.4.4 eth1>"), 1); // the last user; refused here
    EXPECT_EQ(mcf_route_rx_klv_delete(b), 0);                             // no route left: nothing
    EXPECT_EQ(log_.count("route"), 1);
}

} // namespace
