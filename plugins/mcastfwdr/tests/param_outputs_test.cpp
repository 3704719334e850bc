// The output rows as a client sees them: rows by output kind, values set by
// route, and the rebuilds, table regenerations and ASI calls they cause on
// the fake engine (each logged with whether the write lock was held).
#include "param_fixture.h"
#include "param/mcf_param.h"

#include <kerrow/store.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using mcftest::calls_t;
using strings = std::vector<std::string>;

class ParamOutputs : public mcftest::ParamTest {
protected:
    void SetUp() override
    {
        ParamTest::SetUp();
        fake_engine::answers().real_sync = false;
    }

    static std::string route(int id, const char *key)
    {
        return "mcastfwdr/rules/outputs/output_" + std::to_string(id) + "/" + key;
    }
    static cfg_tx *add_net(int id)
    {
        EXPECT_EQ(mcastfwdr_add_row_output(id), 0);
        return mcftest::must(mcfcfg_tx_find_by_id(id), "the added output");
    }
    static cfg_tx *add_asi(int id)
    {
        cfg_tx *tx = mcftest::must(mcfcfg_tx_add_asi(&mcf_cfg, id), "a new ASI output");
        mcastfwdr_allocate_rule_output(mcf_cfg.tbl_outputs, tx);
        return tx;
    }
    // Sets each value in turn; all must be accepted.
    static void setup(int id, std::initializer_list<std::pair<const char *, const char *>> values)
    {
        for (const auto &[key, text] : values)
            ASSERT_EQ(set(route(id, key), text), PARAM_SET_SUCCESS) << key << " " << text;
    }
    static const cfg_tx &last_seen()
    {
        static const cfg_tx none{};
        return fake_engine::outputs_seen().empty() ? none : fake_engine::outputs_seen().back();
    }
    static calls_t rebuilt(int id, int deleted = 0)
    {
        return {"out_delete " + std::to_string(id), "sync " + std::to_string(deleted)};
    }
    void clear()
    {
        fake_engine::calls().clear();
        fake_engine::outputs_seen().clear();
        updates_.clear();
    }
};

TEST_F(ParamOutputs, RowsByOutputKind)
{
    cfg_tx *net = add_net(0);
    add_asi(1);
    add_asi(2);
    cfg_tx *dec = mcfcfg_tx_add_dec(&mcf_cfg, 5);
    mcastfwdr_allocate_rule_output(mcf_cfg.tbl_outputs, dec);

    const strings net_labels = labels(at("mcastfwdr/rules/outputs/output_0"));
    const strings head = {"ID",
                          "Type",
                          "Transport Stream ID",
                          "Original Network ID",
                          "Transmit",
                          "IP Address",
                          "Port",
                          "Interface",
                          "Trans Mux Rate",
                          "Tables",
                          "DVB per IP",
                          "IP TTL",
                          "Latency Buffer (ms)",
                          "Buffer level",
                          "Protocol",
                          "2022-7 Output",
                          "Path 2 Address",
                          "Path 2 Port",
                          "Path 2 Connector",
                          "Turn Around Mode",
                          "Turn Around Input Select",
                          "Turn Around Input Id",
                          "BISS2 CA Private Key",
                          "BISS2 CA Private Key ID",
                          "Input Refs",
                          "Add Service",
                          "Rem Service",
                          "SRT Connect"};
    ASSERT_EQ(net_labels.size(), 27u + 12u + 16u);
    EXPECT_EQ(strings(net_labels.begin(), net_labels.begin() + long(head.size())), head);
    EXPECT_EQ(net_labels[27 + 8], "SRT PassPhrase");
    EXPECT_EQ(net_labels[27 + 12], "SRT Status");
    EXPECT_EQ(net_labels[27 + 12 + 3], "SRT Send Rate");
    EXPECT_EQ(net_labels.back(), "SRT Buffer Available");

    EXPECT_EQ(labels(at("mcastfwdr/rules/outputs/output_1")),
              (strings{"ID", "Type", "Transport Stream ID", "Original Network ID", "Transmit", "Mirror Port",
                       "ASI Output Mode", "Trans Mux Rate", "Tables", "Latency Buffer (ms)", "Buffer level",
                       "Turn Around Mode", "Turn Around Input Select", "Turn Around Input Id", "BISS2 CA Private Key",
                       "BISS2 CA Private Key ID", "Input Refs", "Add Service", "Rem Service"}));
    EXPECT_EQ(labels(at("mcastfwdr/rules/outputs/output_5")),
              (strings{"ID", "Type", "Input Refs", "BISS2 CA Private Key", "BISS2 CA Private Key ID"}));
    EXPECT_EQ(value(route(5, "type")), "Dec");

    EXPECT_EQ(choices(route(0, "transmit")), (strings{"Off", "On"}));
    EXPECT_EQ(choices(route(1, "transmit")), (strings{"Off", "On", "Mirror"}));
    mcftest::must(mcfcfg_tx_find_by_id(1), "output 1")->dest_transmit = DEST_XMIT_MIR;
    EXPECT_EQ(value(route(1, "transmit")), "Mirror");
    EXPECT_EQ(kd_param_get_readwrite(at(route(0, "turn_around_input_select"))), PARAMCTRL_RDWR_NOPERSIST);
    EXPECT_EQ(kd_param_get_readwrite(at(route(0, "srt_passphrase"))), PARAMCTRL_WRONLY);
    EXPECT_EQ(value(route(0, "srt_passphrase")), "<none>");
    const std::string help = kd_param_get_help(at(route(0, "srt_passphrase")));
    EXPECT_TRUE(help.starts_with("Passphrase must be at least 10 characters")) << help;
    EXPECT_TRUE(help.ends_with("mustmatch the peer's passphrase for encryption to occur.")) << help;
    for (const char *key : {"latency", "srt_receive_latency", "srt_lossmaxttl", "2022-7_output", "buffer_level"})
        EXPECT_NE(kd_param_get_type(at(route(0, key))), PARAMTYPE_NONE) << key;
    for (const char *key : {"mirror_select", "asi_output_mode"})
        EXPECT_NE(kd_param_get_type(at(route(1, key))), PARAMTYPE_NONE) << key;

    // A new Net output is unset until both are given; its handles point into its row.
    EXPECT_EQ(value(route(0, "ip_address")), "255.255.255.255");
    EXPECT_EQ(value(route(0, "port")), "-1");
    EXPECT_EQ(value(route(0, "srt_duration")), "0 Days, 00 Hours, 00 Minutes, 00 Seconds");
    EXPECT_EQ(net->ip_addr_changed, at(route(0, "ip_address")));
    EXPECT_EQ(net->param_single_input_select, at(route(0, "turn_around_input_select")));
    EXPECT_EQ(net->param_single_input_id, at(route(0, "turn_around_input_id")));
    EXPECT_EQ(net->param_ekid, at(route(0, "biss2_ca_private_key_id")));
    EXPECT_EQ(net->param_rem_output_service, at(route(0, "rem_service")));
    EXPECT_STREQ(kd_param_get_scope(net->param_services), "mcastfwdr/rules/outputs/output_0/input_refs");
    EXPECT_STREQ(kd_param_get_scope(dec->param_services), "mcastfwdr/rules/outputs/output_5/input_refs");
    EXPECT_EQ(dec->ip_addr_changed, nullptr);
}

TEST_F(ParamOutputs, RangesStepsAndChoicesBeforeLoad)
{
    add_net(0);
    struct Case {
        const char *key, *text;
        param_set_result rc;
    } cases[] = {
        {"latency", "0", PARAM_SET_SUCCESS},
        {"latency", "20", PARAM_SET_SUCCESS},
        {"latency", "500", PARAM_SET_SUCCESS},
        {"latency", "10", PARAM_SET_FAILURE},
        {"latency", "510", PARAM_SET_FAILURE},
        {"latency", "-20", PARAM_SET_FAILURE},
        {"dvb_per_ip", "0", PARAM_SET_FAILURE},
        {"dvb_per_ip", "8", PARAM_SET_FAILURE},
        {"dvb_per_ip", "1", PARAM_SET_SUCCESS},
        {"dvb_per_ip", "7", PARAM_SET_SUCCESS},
        {"ip_ttl", "0", PARAM_SET_FAILURE},
        {"ip_ttl", "256", PARAM_SET_FAILURE},
        {"ip_ttl", "1", PARAM_SET_SUCCESS},
        {"ip_ttl", "255", PARAM_SET_SUCCESS},
        {"transport_stream_id", "65536", PARAM_SET_FAILURE},
        {"transport_stream_id", "0x10", PARAM_SET_SUCCESS},
        {"turn_around_input_id", "1821", PARAM_SET_FAILURE},
        {"trans_mux_rate", "999999", PARAM_SET_FAILURE},
        {"port", "0", PARAM_SET_FAILURE},
        {"port", "65536", PARAM_SET_FAILURE},
        {"tables", "atsc cable", PARAM_SET_FAILURE},
        {"tables", "ATSC Terrestrial", PARAM_SET_SUCCESS},
        {"protocol", "SRT ", PARAM_SET_FAILURE},
        {"transmit", "Mirror", PARAM_SET_FAILURE},
        {"interface", "Port 3", PARAM_SET_FAILURE},
        {"interface", "Port 1", PARAM_SET_SUCCESS},
        {"srt_lossmaxttl", "100001", PARAM_SET_FAILURE},
        {"srt_log_level", "Debug", PARAM_SET_SUCCESS},
        {"rem_service", "0", PARAM_SET_FAILURE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(set(route(0, c.key), c.text), c.rc) << c.key << " '" << c.text << "'";
    const cfg_tx *tx = mcftest::must(mcfcfg_tx_find_by_id(0), "output 0");
    EXPECT_EQ(tx->dest_xmit_buffer_ms, 500);
    EXPECT_EQ(tx->dest_dvb_per_ip, 7);
    EXPECT_EQ(tx->dest_ip_ttl, 255);
    EXPECT_EQ(tx->ts_id, 16);
    EXPECT_EQ(tx->dest_tables_type, TABLES_TYPE_ATSC_TERRESTRIAL);
    EXPECT_STREQ(tx->dest_intf, "eth0");
    EXPECT_EQ(value(route(0, "interface")), "Port 1");
    EXPECT_EQ(value(route(0, "srt_log_level")), "Debug");
    EXPECT_TRUE(calls().empty()) << "nothing acts before the configuration is loaded";
}

TEST_F(ParamOutputs, AddressTexts)
{
    cfg_tx *tx = add_net(0);
    const std::string longest(256, '1');
    for (const char *bad : {longest.c_str(), "1234567", "10.0.0.1x", "", "300.1.1.1"})
        EXPECT_EQ(set(route(0, "ip_address"), bad), PARAM_SET_FAILURE) << bad;
    EXPECT_EQ(set(route(0, "path_2_address"), longest.c_str()), PARAM_SET_FAILURE);
    setup(0, {{"ip_address", "239.001.1.1"}, {"port", "5000"}, {"path_2_address", "239.1.1.9"}});
    EXPECT_STREQ(tx->dest_node, "239.1.1.1");
    EXPECT_TRUE(tx->ra.is_mcast);
    load();

    EXPECT_EQ(set(route(0, "ip_address"), longest.c_str()), PARAM_SET_FAILURE);
    EXPECT_EQ(set(route(0, "ip_address"), "239.1.1.001"), PARAM_SET_SUCCESS); // the same address
    // Undone with success: "0.0.0.0" on UDP, and the unset address.
    for (const char *key : {"ip_address", "path_2_address"})
        for (const char *undone : {"0.0.0.0", "255.255.255.255"}) {
            unbrake();
            EXPECT_EQ(set(route(0, key), undone), PARAM_SET_SUCCESS) << key << " " << undone;
        }
    EXPECT_STREQ(tx->dest_node, "239.1.1.1");
    EXPECT_STREQ(tx->redundant_node, "239.1.1.9");
    EXPECT_EQ(value(route(0, "path_2_address")), "239.1.1.9");
    EXPECT_EQ(log_.count("MCF: CfgTx 0 Ignoring empty address \"255.255.255.255\""), 2);
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(tx->ra.is_mcast) << "the socket address went back with the text";

    EXPECT_EQ(set(route(0, "ip_address"), "10.0.0.5"), PARAM_SET_SUCCESS); // unicast UDP is fine
    EXPECT_EQ(calls(), rebuilt(0));
    EXPECT_STREQ(last_seen().dest_node, "10.0.0.5") << "the record was written before the rebuild";
}

TEST_F(ParamOutputs, PairsStayUniqueAndUnsetRecordsAreSkipped)
{
    add_net(0);
    cfg_tx *tx = add_net(1);
    add_net(2);
    net_input(100, "239.1.1.2", 6000);
    cfg_rx_klv *klv = mcftest::must(mcfcfg_add_klv_source(0), "a new KLV source");
    std::snprintf(klv->node, sizeof klv->node, "239.1.1.3");
    klv->port = 7000;
    setup(0, {{"ip_address", "239.1.1.1"}, {"port", "5000"}});
    setup(1, {{"ip_address", "239.1.1.1"}, {"port", "5001"}});
    setup(2, {{"port", "5001"}}); // address still unset: no conflict with anyone
    load();

    struct Case {
        const char *key, *text;
        const char *node;
        int port;
        const char *path2_node;
        int path2_port;
        bool rebuilds;
    } cases[] = {
        {"port", "5000", "239.1.1.1", 5001, MCF_ADDR_UNSET, -1, false}, // output 0's pair
        {"port", "5001", "239.1.1.1", 5001, MCF_ADDR_UNSET, -1, false}, // unchanged
        {"ip_address", "239.1.1.2", "239.1.1.2", 5001, MCF_ADDR_UNSET, -1, true},
        {"port", "6000", "239.1.1.2", 5001, MCF_ADDR_UNSET, -1, false}, // the input's pair
        {"ip_address", "239.1.1.3", "239.1.1.3", 5001, MCF_ADDR_UNSET, -1, true},
        {"port", "7000", "239.1.1.3", 5001, MCF_ADDR_UNSET, -1, false}, // the KLV source's pair
        {"ip_address", "239.1.1.1", "239.1.1.1", 5001, MCF_ADDR_UNSET, -1, true},
        {"path_2_address", "239.1.1.1", "239.1.1.1", 5001, "239.1.1.1", -1, true},
        {"path_2_port", "5001", "239.1.1.1", 5001, "239.1.1.1", -1, false},   // its own main pair
        {"path_2_port", "5000", "239.1.1.1", 5001, "239.1.1.1", 5000, true},  // main pairs are not path 2 pairs
        {"path_2_port", "5000", "239.1.1.1", 5001, "239.1.1.1", 5000, false}, // unchanged
        {"path_2_connector", "Port 2", "239.1.1.1", 5001, "239.1.1.1", 5000, false},
        {"path_2_connector", "Port 1", "239.1.1.1", 5001, "239.1.1.1", 5000, true},
        {"interface", "Port 2", "239.1.1.1", 5001, "239.1.1.1", 5000, false},
    };
    for (const auto &c : cases) {
        clear();
        unbrake();
        EXPECT_EQ(set(route(1, c.key), c.text), PARAM_SET_SUCCESS) << c.key << " " << c.text;
        EXPECT_STREQ(tx->dest_node, c.node) << c.key << " " << c.text;
        EXPECT_EQ(value(route(1, "port")), std::to_string(c.port)) << c.key << " " << c.text;
        EXPECT_STREQ(tx->redundant_node, c.path2_node) << c.key << " " << c.text;
        EXPECT_EQ(tx->redundant_port, c.path2_port) << c.key << " " << c.text;
        EXPECT_EQ(calls(), c.rebuilds ? rebuilt(1) : calls_t{}) << c.key << " " << c.text;
        if (c.rebuilds) {
            EXPECT_STREQ(last_seen().dest_node, c.node) << c.key << " " << c.text;
            EXPECT_EQ(last_seen().redundant_port, c.path2_port) << c.key << " " << c.text;
        }
    }
    // Two outputs whose addresses are still unset do not collide on a port.
    add_net(3);
    clear();
    EXPECT_EQ(set(route(3, "port"), "5001"), PARAM_SET_SUCCESS);
    EXPECT_EQ(calls(), rebuilt(3));
    EXPECT_EQ(log_.count("MCF: CfgTx 1 IP 239.1.1.2 and port 6000 not unique, reverting"), 1);
    EXPECT_EQ(log_.count("MCF: CfgTx 1 Redundant IP 239.1.1.1 port 5000"), 1);
    EXPECT_STREQ(tx->redundant_intf, "eth0");
}

TEST_F(ParamOutputs, ProtocolMovesTheAddress)
{
    cfg_tx *tx = add_net(0);
    setup(0, {{"ip_address", "239.1.1.1"}, {"port", "5000"}});
    load();
    struct Case {
        const char *key, *text;
        const char *node;
        bool announces_address; // besides the set parameter itself
    } cases[] = {
        {"protocol", "RTP", "239.1.1.1", false},
        {"ip_address", "0.0.0.0", "239.1.1.1", false}, // undone on RTP (no rebuild)
        {"protocol", "UDP", "239.1.1.1", false},
        {"protocol", "SRT", "255.255.255.255", true}, // a caller needs a unicast peer
        {"ip_address", "10.0.0.5", "10.0.0.5", false},
        {"srt_connect", "Listener", "0.0.0.0", true},
        {"ip_address", "10.0.0.7", "0.0.0.0", false},           // a listener stays on 0.0.0.0
        {"srt_connect", "Rendezvous", "255.255.255.255", true}, // 0.0.0.0 is no peer
        {"ip_address", "10.0.0.8", "10.0.0.8", false},
        {"protocol", "UDP", "255.255.255.255", true},
        {"srt_connect", "Listener", "255.255.255.255", false}, // not SRT: the address stays
    };
    for (const auto &c : cases) {
        clear();
        EXPECT_EQ(set(route(0, c.key), c.text), PARAM_SET_SUCCESS) << c.key << " " << c.text;
        EXPECT_STREQ(tx->dest_node, c.node) << c.key << " " << c.text;
        strings want;
        if (c.announces_address)
            want.push_back(route(0, "ip_address"));
        want.push_back(route(0, c.key));
        EXPECT_EQ(updates_, want) << c.key << " " << c.text;
        const bool undone = std::strcmp(c.text, "0.0.0.0") == 0;
        EXPECT_EQ(calls(), undone ? calls_t{} : rebuilt(0)) << c.key << " " << c.text;
        if (!undone) {
            EXPECT_STREQ(last_seen().dest_node, c.node) << c.key << " " << c.text;
        }
    }
    EXPECT_EQ(tx->dest_protocol, PROTOCOL_UDP);
}

TEST_F(ParamOutputs, AsiRateMirrorAndMode)
{
    add_asi(0);
    cfg_tx *tx = add_asi(1);
    add_asi(2);
    add_net(3);
    fake_engine::answers().asi_rate = 16000512;
    EXPECT_EQ(set(route(1, "trans_mux_rate"), "16000000"), PARAM_SET_SUCCESS);
    EXPECT_EQ(value(route(1, "trans_mux_rate")), "16000512") << "the rate the port produces";
    EXPECT_EQ(choices(route(1, "mirror_select")), (strings{"1", "3"}));
    EXPECT_EQ(value(route(1, "mirror_select")), "1");
    for (const char *bad : {"2", "0", "4", "-1", "01"})
        EXPECT_EQ(set(route(1, "mirror_select"), bad), PARAM_SET_FAILURE) << bad;
    EXPECT_EQ(set(route(1, "mirror_select"), "3"), PARAM_SET_SUCCESS);
    EXPECT_EQ(tx->dest_mirror_id, 2);
    EXPECT_TRUE(calls().empty());

    fake_engine::answers().running = {1};
    fake_engine::answers().asi_rate = 0;
    load();
    struct Case {
        const char *key, *text;
        calls_t calls;
    } cases[] = {
        {"transmit", "Mirror", {"asi_mirror 1 1 of 2", "sync 0"}},
        {"mirror_select", "1", {"asi_mirror 1 1 of 0"}},
        {"transmit", "On", {"asi_mirror 1 0 of 0", "sync 0"}},
        {"mirror_select", "3", {}}, // not mirroring: stored only
        {"transmit", "Off", {"sync 0"}},
        {"asi_output_mode", "Byte", {"set_asi_mode 1 1", "asi_mode 1 1"}},
        {"asi_output_mode", "Byte", {}},
        {"turn_around_mode", "On", rebuilt(1, 1)},
        {"trans_mux_rate", "20000000", {}}, // turn-around: the input's rate rules
    };
    for (const auto &c : cases) {
        clear();
        EXPECT_EQ(set(route(1, c.key), c.text), PARAM_SET_SUCCESS) << c.key << " " << c.text;
        EXPECT_EQ(calls(), c.calls) << c.key << " " << c.text;
    }
    EXPECT_EQ(tx->dest_bps, 20000000);
    clear();
    EXPECT_EQ(set(route(2, "asi_output_mode"), "Byte"), PARAM_SET_SUCCESS); // no running output
    EXPECT_EQ(set(route(3, "transmit"), "On"), PARAM_SET_SUCCESS);          // Net: no ASI call
    EXPECT_EQ(calls(), (calls_t{"sync 0"}));
}

TEST_F(ParamOutputs, ARunningOutputTakesItsRateInPlace)
{
    add_net(0);
    fake_engine::answers().running = {0};
    load();
    struct Case {
        const char *text;
        bool running, in_place;
        calls_t calls;
    } cases[] = {
        {"3000000", true, true, {"rate 0 3000000"}},
        {"3000000", true, true, {}},                                            // unchanged
        {"4000000", true, false, {"rate 0 4000000", "out_delete 0", "sync 1"}}, // the engine cannot: made anew
        {"5000000", false, true, rebuilt(0)},                                   // none running: the sync may make it
    };
    for (const auto &c : cases) {
        clear();
        fake_engine::answers().running = c.running ? std::set<int>{0} : std::set<int>{};
        fake_engine::answers().rate_in_place = c.in_place;
        EXPECT_EQ(set(route(0, "trans_mux_rate"), c.text), PARAM_SET_SUCCESS) << c.text;
        EXPECT_EQ(calls(), c.calls) << c.text;
        if (!c.calls.empty()) {
            EXPECT_EQ(last_seen().dest_bps, std::atoi(c.text)) << c.text;
        }
    }
}

TEST_F(ParamOutputs, TablesOfARunningOutputUnderTheLock)
{
    cfg_tx *tx = add_net(0);
    fake_engine::answers().running = {0};
    load();
    struct Case {
        const char *key, *text;
        calls_t calls;
    } cases[] = {
        {"transport_stream_id", "77", {"set_ts_id 0 77", "tables 0 1"}},
        {"transport_stream_id", "77", {}},
        {"original_network_id", "9", {"tables 0 8"}},
        {"tables", "ATSC Cable", {"set_tables 0 1", "tables 0 0"}},
        {"tables", "DVB", {"set_tables 0 0", "tables 0 0"}},
    };
    for (const auto &c : cases) {
        clear();
        EXPECT_EQ(set(route(0, c.key), c.text), PARAM_SET_SUCCESS) << c.key << " " << c.text;
        EXPECT_EQ(calls(), c.calls) << c.key << " " << c.text;
    }
    EXPECT_EQ(last_seen().dest_tables_type, TABLES_TYPE_DVB);
    EXPECT_EQ(last_seen().ts_id, 77);
    EXPECT_EQ(last_seen().orig_network_id, 9);

    fake_engine::answers().running.clear();
    clear();
    EXPECT_EQ(set(route(0, "transport_stream_id"), "78"), PARAM_SET_SUCCESS);
    EXPECT_EQ(tx->ts_id, 78);
    EXPECT_TRUE(calls().empty()) << "no running output: stored only";
}

TEST_F(ParamOutputs, TurnAroundSelectAndIdFollowEachOther)
{
    add_net(0);
    for (int id = 100; id < 145; ++id) // more than any fixed cap would list
        net_input(id);
    mcfcfg_rx_add_virt();
    mcfcfg_rx_add_xsb(2, 0, 0); // not routable
    const strings offered = choices(route(0, "turn_around_input_select"));
    ASSERT_EQ(offered.size(), 46u);
    EXPECT_EQ(offered.front(), "No Input Selected");
    EXPECT_EQ(offered.back(), mcftest::must(mcfcfg_rx_find_by_id(144), "input 144")->ingress_ui_label);
    EXPECT_EQ(set(route(0, "turn_around_input_select"), "Input Virtual"), PARAM_SET_FAILURE);
    load();

    const std::string label = mcftest::must(mcfcfg_rx_find_by_id(144), "input 144")->ingress_ui_label;
    const std::string select = route(0, "turn_around_input_select"), id = route(0, "turn_around_input_id");
    EXPECT_EQ(set(select, label.c_str()), PARAM_SET_SUCCESS);
    EXPECT_EQ(value(id), "144");
    EXPECT_EQ(updates_, (strings{select, id, select}));
    EXPECT_EQ(set(id, "101"), PARAM_SET_SUCCESS);
    EXPECT_EQ(value(select), mcftest::must(mcfcfg_rx_find_by_id(101), "input 101")->ingress_ui_label);
    EXPECT_EQ(set(id, "1820"), PARAM_SET_SUCCESS); // no such input
    EXPECT_EQ(value(select), "No Input Selected");
    EXPECT_TRUE(calls().empty()) << "Turn Around Mode is Off";
    EXPECT_EQ(log_.count("MCF: CfgTx 0 Single Input Id set to: 144"), 1);

    EXPECT_EQ(set(route(0, "turn_around_mode"), "On"), PARAM_SET_SUCCESS);
    clear();
    EXPECT_EQ(set(select, label.c_str()), PARAM_SET_SUCCESS);
    EXPECT_EQ(set(select, "No Input Selected"), PARAM_SET_SUCCESS);
    EXPECT_EQ(value(id), "0");
    EXPECT_EQ(calls(), (calls_t{"out_delete 0", "sync 0", "out_delete 0", "sync 0"}));
}

TEST_F(ParamOutputs, PassphraseIsStoredQuietlyAndInForceAfterAReload)
{
    // On-card mode (the marker under the root): the store lives in its file.
    std::filesystem::create_directories(root_ / "opt/pkg/var");
    std::ofstream(root_ / "opt/pkg/var/oem") << "";
    TearDown();
    SetUp();
    cfg_tx *tx = add_net(0);
    const std::string key = "mcastfwdr/rules/outputs/output_0/input_refs/srt/srt_passphrase";
    const std::string nine(9, 'a'), eighty(80, 'b'), ten = "secret-ten", seventy_nine(79, 'c');
    for (const std::string &bad : {nine, eighty}) {
        EXPECT_EQ(set(route(0, "srt_passphrase"), bad.c_str()), PARAM_SET_FAILURE);
        EXPECT_STREQ(tx->srt_passphrase, MCF_SRT_NO_PASSPHRASE);
    }
    EXPECT_EQ(kd_store_test_key(pli_, key.c_str()), 0);
    load();
    for (const std::string &good : {ten, seventy_nine}) {
        clear();
        EXPECT_EQ(set(route(0, "srt_passphrase"), good.c_str()), PARAM_SET_SUCCESS);
        EXPECT_EQ(tx->srt_passphrase, good);
        char *saved = nullptr;
        ASSERT_EQ(kd_store_load_string(pli_, key.c_str(), &saved), 0);
        EXPECT_EQ(std::string(saved), good);
        std::free(saved);
        EXPECT_EQ(calls(), rebuilt(0));
    }
    EXPECT_EQ(set(route(0, "srt_passphrase"), ten.c_str()), PARAM_SET_SUCCESS);

    // The plug-in and the framework stop and start again; the row, built
    // anew, takes the passphrase from the store file.
    TearDown();
    SetUp();
    tx = add_net(0);
    EXPECT_EQ(std::string(tx->srt_passphrase), ten);
    EXPECT_EQ(value(route(0, "srt_passphrase")), "<none>");
    for (const std::string &text : {nine, eighty, ten, seventy_nine})
        EXPECT_EQ(log_.count(text), 0) << "a passphrase in the log";
}

TEST_F(ParamOutputs, PrivateKeyFile)
{
    cfg_tx *tx = add_net(0);
    const std::string file = root_ / "key.pem";
    std::ofstream(file) << "-----BEGIN PRIVATE KEY-----\n";
    ASSERT_LE(file.size(), 63u);
    const std::string missing = root_ / "none.pem";
    const std::string key = route(0, "biss2_ca_private_key");

    // While the store is applied a saved path is kept before its file exists.
    EXPECT_EQ(set(key, missing.c_str()), PARAM_SET_SUCCESS);
    EXPECT_EQ(value(key), missing);
    load();

    std::snprintf(tx->ekid, sizeof tx->ekid, "ab12");
    EXPECT_EQ(set(key, file.c_str()), PARAM_SET_SUCCESS);
    EXPECT_EQ(value(key), file);
    EXPECT_EQ(value(route(0, "biss2_ca_private_key_id")), "");
    EXPECT_EQ(updates_, (strings{route(0, "biss2_ca_private_key_id"), key}));
    EXPECT_EQ(calls(), rebuilt(0));

    std::snprintf(tx->ekid, sizeof tx->ekid, "ab12");
    clear();
    for (const std::string &bad : {missing, root_.path()}) { // gone, or not a regular file
        unbrake();
        EXPECT_EQ(set(key, bad.c_str()), PARAM_SET_SUCCESS) << bad;
        EXPECT_EQ(log_.count("MCF: CfgTx 0 Private key not found \"" + bad + "\""), 1);
    }
    const std::string long_path = "/" + std::string(63, 'k');
    EXPECT_EQ(set(key, long_path.c_str()), PARAM_SET_FAILURE);
    EXPECT_EQ(value(key), file);
    EXPECT_STREQ(tx->ekid, "ab12");
    EXPECT_TRUE(calls().empty());

    EXPECT_EQ(set(key, ""), PARAM_SET_SUCCESS);
    EXPECT_STREQ(tx->priv_key_file, "");
    EXPECT_STREQ(tx->ekid, "");
    EXPECT_EQ(calls(), rebuilt(0));
    EXPECT_EQ(cfg_tx_get_biss2ca_rx_ekid_str(nullptr), nullptr);
}

TEST_F(ParamOutputs, NetOutputsAddedAndRemovedByAction)
{
    for (int i = 0; i <= 10; ++i)
        ASSERT_EQ(set("mcastfwdr/add_output_net_rule", "Yes"), PARAM_SET_SUCCESS);
    EXPECT_EQ(set("mcastfwdr/add_output_net_rule", "yes"), PARAM_SET_FAILURE);
    EXPECT_EQ(updates_.front(), "mcastfwdr/rem_output_net_rule");
    add_asi(20);
    cfg_tx_input_add(mcfcfg_tx_find_by_id(3));
    ASSERT_GE(store_outputs_save_params(), 0);
    char *keys = nullptr;
    ASSERT_EQ(kd_store_load_string(pli_, "mcastfwdr/output_keys", &keys), 0);
    EXPECT_STREQ(keys, "0[];1[];2[];3[0];4[];5[];6[];7[];8[];9[];10[];20[]");
    std::free(keys);
    EXPECT_EQ(choices("mcastfwdr/rem_output_net_rule"),
              (strings{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));

    for (const char *k : {"mcastfwdr/rules/outputs/output_1/port", "mcastfwdr/rules/outputs/output_10/port",
                          "mcastfwdr/pidmap_keys_1", "mcastfwdr/pidmap_keys_10"})
        ASSERT_EQ(kd_store_save_string(pli_, k, "5000"), 0);
    fake_engine::answers().running = {1};
    load();
    for (const char *bad : {"20", "11", "01", "-1", ""})
        EXPECT_EQ(set("mcastfwdr/rem_output_net_rule", bad), PARAM_SET_FAILURE) << bad;
    EXPECT_EQ(set("mcastfwdr/rem_output_net_rule", "1"), PARAM_SET_SUCCESS);
    // The running output goes first, then the record, in one locked section.
    EXPECT_EQ(calls(), (calls_t{"out_delete 1", "tx_rem 1", "sync 1"}));
    EXPECT_EQ(last_seen().dest_id, 1);
    EXPECT_EQ(mcfcfg_tx_find_by_id(1), nullptr);
    EXPECT_EQ(kd_param_get_type(at(route(1, "port"))), PARAMTYPE_NONE);
    EXPECT_NE(kd_param_get_type(at(route(10, "port"))), PARAMTYPE_NONE);
    EXPECT_EQ(kd_store_test_key(pli_, "mcastfwdr/rules/outputs/output_1/port"), 0);
    EXPECT_EQ(kd_store_test_key(pli_, "mcastfwdr/rules/outputs/output_10/port"), 1);
    EXPECT_EQ(kd_store_test_key(pli_, "mcastfwdr/pidmap_keys_1"), 0);
    EXPECT_EQ(kd_store_test_key(pli_, "mcastfwdr/pidmap_keys_10"), 1);
    ASSERT_EQ(kd_store_load_string(pli_, "mcastfwdr/output_keys", &keys), 0);
    EXPECT_STREQ(keys, "0[];2[];3[0];4[];5[];6[];7[];8[];9[];10[];20[]");
    std::free(keys);
    EXPECT_EQ(set("mcastfwdr/rem_output_net_rule", "1"), PARAM_SET_FAILURE);

    // The next one added takes the lowest free id again.
    EXPECT_EQ(set("mcastfwdr/add_output_net_rule", "Yes"), PARAM_SET_SUCCESS);
    EXPECT_NE(mcfcfg_tx_find_by_id(1), nullptr);
    EXPECT_EQ(mcastfwdr_add_row_output(10), -1) << "an id in use";
}

} // namespace
