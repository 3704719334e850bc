// Control checks: endpoint uniqueness, SRT address correction, the bridge
// limit and the encoder-state listener.
#include "engine_fixture.h"
#include "base/status_queue.h"

#include <cstring>

namespace {

using mcftest::EngineTest;

class McfControl : public EngineTest {};

// Sets the main destination only and leaves the redundant path as it was. snprintf cuts a text
// that is too long for the field and still terminates it.
void set_dest(cfg_tx *tx, const char *node, int port)
{
    std::snprintf(tx->dest_node, sizeof tx->dest_node, "%s", node);
    tx->dest_port = port;
}

TEST_F(McfControl, InputUniquenessFollowsAddressClassAndText)
{
    // Each case: the other endpoint already configured, the input's own pair, unique?
    struct Case {
        const char *other;
        int other_port;
        const char *mine;
        int port;
        bool unique;
    } cases[] = {
        {"239.1.1.1", 5000, "239.1.1.2", 5000, true},       // both multicast, different groups
        {"239.1.1.1", 5000, "239.1.1.1", 5000, false},      // same group and port
        {"10.0.0.5", 5000, "239.1.1.1", 5000, false},       // unicast against multicast on one port
        {"10.0.0.5", 5000, "10.0.0.6", 5000, true},         // two unicast addresses
        {"239.1.1.1", 5000, "239.1.1.1", 5001, true},       // other port
        {"255.255.255.255", 5000, "239.1.1.1", 5000, true}, // incomplete records are not compared
    };
    for (const auto &c : cases) {
        cfg_rx *other = net_input(-1, c.other, c.other_port);
        cfg_rx *mine = net_input(-1, c.mine, c.port);
        EXPECT_EQ(mcf_rx_net_ip_port_pair_is_unique(mine), c.unique ? 1 : 0) << c.other << " vs " << c.mine;
        mcfcfg_rx_find_by_id(other->ingress_id);
        // The contents are released while the records are still in the list; after the removal
        // neither pointer may be used.
        cfg_rx_fini(other);
        cfg_rx_fini(mine);
        mcf_list_remove(mcf_cfg.rules_rx, other);
        mcf_list_remove(mcf_cfg.rules_rx, mine);
    }
}

TEST_F(McfControl, InputsClashWithOutputsAndKlvSources)
{
    // The same pair is asked about from both sides, since the input check has to look at outputs
    // and the output check at inputs. Moving the output to port 5002 must clear both answers.
    cfg_rx *in = net_input(100, "239.1.1.1", 5000);
    cfg_tx *out = output(0, EGRTYPE_NET);
    set_dest(out, "239.1.1.1", 5000);
    EXPECT_EQ(mcf_rx_net_ip_port_pair_is_unique(in), 0);
    EXPECT_EQ(mcf_tx_ip_port_pair_is_unique(out), 0);
    set_dest(out, "239.1.1.1", 5002);
    EXPECT_EQ(mcf_rx_net_ip_port_pair_is_unique(in), 1);
    EXPECT_EQ(mcf_tx_ip_port_pair_is_unique(out), 1);

    auto *klv = static_cast<cfg_rx_klv *>(mcf_list_append(mcf_cfg.rules_rx_klv));
    cfg_rx_klv_init(klv, 0);
    std::snprintf(klv->node, sizeof klv->node, "%s", "10.1.1.1");
    // The addresses differ, but a unicast and a multicast endpoint on one port count as a clash,
    // as in the table of the test above. The output is on 5002 by now and plays no part in it.
    klv->port = 5000;
    EXPECT_EQ(mcf_rx_net_ip_port_pair_is_unique(in), 0); // unicast KLV against a multicast input
    EXPECT_EQ(mcf_rx_klv_net_ip_port_pair_is_unique(klv), 0);
    klv->port = 6000;
    EXPECT_EQ(mcf_rx_klv_net_ip_port_pair_is_unique(klv), 1);
}

TEST_F(McfControl, OutputDestinationsAgainstEachOtherAndTheirOwnSecondPath)
{
    cfg_tx *a = output(0, EGRTYPE_NET);
    cfg_tx *b = output(1, EGRTYPE_NET);
    set_dest(a, "239.2.2.2", 4000);
    std::snprintf(a->redundant_node, sizeof a->redundant_node, "%s", "239.2.2.2");
    a->redundant_port = 4000;
    EXPECT_EQ(mcf_tx_ip_port_pair_is_unique(a), 0); // its own second path
    EXPECT_EQ(mcf_tx_redundant_ip_port_pair_is_unique(a), 0);
    a->redundant_port = 4001;
    EXPECT_EQ(mcf_tx_ip_port_pair_is_unique(a), 1);
    EXPECT_EQ(mcf_tx_redundant_ip_port_pair_is_unique(a), 1);
    // Output a now holds 4000 as its main path and 4001 as its second. Output b's main path
    // clashes on 4000 but not on 4001, so main paths are compared with other main paths and not
    // with another output's second path.
    set_dest(b, "239.2.2.2", 4000);
    EXPECT_EQ(mcf_tx_ip_port_pair_is_unique(b), 0);
    set_dest(b, "239.2.2.2", 4001); // main against the other's second path: allowed
    EXPECT_EQ(mcf_tx_ip_port_pair_is_unique(b), 1);
    std::snprintf(b->redundant_node, sizeof b->redundant_node, "%s", "239.2.2.2");
    b->redundant_port = 4001; // second against second
    EXPECT_EQ(mcf_tx_redundant_ip_port_pair_is_unique(b), 0);
}

TEST_F(McfControl, SrtAddressFollowsTheConnectionMode)
{
    cfg_rx *in = net_input(100);
    // A result of 1 means the address did not suit the mode and the record was given a forced one;
    // 0 means nothing was forced.
    EXPECT_EQ(mcf_rx_validate_and_udpate_srt_ip_addr(in, "10.0.0.5"), 0); // SRT off: left alone
    in->srt_ingress_enabled = 1;
    in->srt_connect = SRT_LISTENER;
    EXPECT_EQ(mcf_rx_validate_and_udpate_srt_ip_addr(in, "10.0.0.5"), 1);
    EXPECT_STREQ(in->ingress_node, "0.0.0.0");
    EXPECT_EQ(mcf_rx_validate_and_udpate_srt_ip_addr(in, "0.0.0.0"), 0);
    in->srt_connect = SRT_CALLER;
    EXPECT_EQ(mcf_rx_validate_and_udpate_srt_ip_addr(in, "239.0.0.1"), 1);
    EXPECT_STREQ(in->ingress_node, "255.255.255.255");
    EXPECT_EQ(mcf_rx_validate_and_udpate_srt_ip_addr(in, "10.0.0.7"), 0);
    EXPECT_EQ(mcf_rx_validate_and_udpate_srt_ip_addr(in, nullptr), 0);

    cfg_tx *out = output(0, EGRTYPE_NET);
    // For an output the switch is dest_protocol and not an enable flag as on the input, so the
    // same multicast address is left alone until the protocol is SRT.
    EXPECT_EQ(mcf_tx_validate_and_udpate_srt_ip_addr(out, "239.0.0.1"), 0); // UDP output
    out->dest_protocol = PROTOCOL_SRT;
    out->srt_connect = SRT_CALLER;
    unbrake(); // the input's line of the same kind came within the second
    EXPECT_EQ(mcf_tx_validate_and_udpate_srt_ip_addr(out, "239.0.0.1"), 1);
    EXPECT_STREQ(out->dest_node, "255.255.255.255");
    EXPECT_EQ(log_.count("SRT Output 0 is multicast or 0 address: 239.0.0.1 forcing to 255.255.255.255"), 1);
    out->srt_connect = SRT_RENDEZVOUS;
    EXPECT_EQ(mcf_tx_validate_and_udpate_srt_ip_addr(out, "0.0.0.0"), 1);
}

TEST_F(McfControl, TwentyOtherBridgedInputsReachTheLimit)
{
    std::vector<cfg_rx *> ins;
    for (int i = 0; i < 21; ++i)
        ins.push_back(net_input(100 + i));
    // Inputs 100 to 118 are bridged, 119 and 120 are not. The check answers for one input by
    // counting the others that are bridged, and reports the limit when it finds 20.
    for (int i = 0; i < 19; ++i)
        ins[size_t(i)]->ingress_is_bridged = 1;
    EXPECT_EQ(mcf_rx_net_bridge_is_at_limit_in_rx(ins[20]), 0); // 19 others
    // With 20 bridged, input 119 sees 19 others and stays below the limit, so an input that is
    // already bridged is not refused by its own flag. Input 120 sees all 20.
    ins[19]->ingress_is_bridged = 1;
    EXPECT_EQ(mcf_rx_net_bridge_is_at_limit_in_rx(ins[19]), 0); // itself not counted
    EXPECT_EQ(mcf_rx_net_bridge_is_at_limit_in_rx(ins[20]), 1); // the 21st
}

// Input 100 lists program 3 from carrier 2 / encoder 1; output 0 carries it.
class McfEncoderState : public EngineTest {
protected:
    void SetUp() override
    {
        // The base fixture comes first because the records below are added to the configuration it
        // prepares. The sync comes last, since it builds output 0's manager from finished records
        // and the tests watch that manager go and return.
        EngineTest::SetUp();
        in_ = net_input(100, "239.1.1.1", 5000);
        in_->ingress_pgm_status_count = 1;
        // An event text is matched by carrier against slot_num and by encoder against vid_index,
        // so carrier_2/encoder_1 finds this entry and yields program 3.
        in_->ingress_pgm_status[0].pgm_num = 3;
        in_->ingress_pgm_status[0].slot_num = 2;
        in_->ingress_pgm_status[0].vid_index = 1;
        out_ = output(0, EGRTYPE_NET);
        set_dest(out_, "239.9.9.9", 6000);
        out_->dest_transmit = DEST_XMIT_ON;
        net_input(101, "239.1.1.3", 5001); // the output's program comes from it
        cfg_tx_input *svc = mcftest::must(cfg_tx_input_add(out_), "a new service");
        svc->input_id = 101;
        // The service takes program 3 from input 101, while the encoder is listed on input 100.
        // The program number is what ties the output to the encoder's state.
        svc->input_prog_num = 3;
        mcf_ctrl_plane_configuration_is_loaded = 1;
        // The lock is held to the end of SetUp and is released before a test sends its first
        // event.
        mcf::write_lock lock;
        manager_input_output_sync(0);
    }
    // The const_cast only fits the text to the event's untyped argument. The callers pass string
    // literals, so a listener may read the text but must not write into it.
    void emit(const char *text) { kd_cuvent_emit(nullptr, "input_output_sync", const_cast<char *>(text)); }
    // Looks at both places a status can land: the table by program and the cache for encoders that
    // no program names yet. A text that is wrongly accepted changes one or the other.
    bool untouched() const
    {
        for (int i = 0; i < MCF_ENC_STATUS_COUNT; ++i)
            if (mcf_cfg.enc_prog_enc_status[i] != ENC_IP_OUTPUT_DEFAULT ||
                mcf_cfg.param_str_cache[i] != ENC_IP_OUTPUT_DEFAULT)
                return false;
        return true;
    }
    cfg_rx *in_ = nullptr;
    cfg_tx *out_ = nullptr;
};

TEST_F(McfEncoderState, HostileTextsChangeNothing)
{
    // The numbers sit just outside the accepted ranges or break the conversion. 4294967297 is 2^32
    // + 1, which cut to 32 bits would become 1 and pass for the valid encoder 1; the twenty nines
    // do not fit in 64 bits either.
    const char *texts[] = {
        "enccfg/encoders/carrier_2/encoder_1/status/encoder_status=1", // no colon
        "enccfg/encoders/carrier_0/encoder_1/status/encoder_status:1",
        "enccfg/encoders/carrier_9/encoder_1/status/encoder_status:1",
        "enccfg/encoders/carrier_2/encoder_-1/status/encoder_status:1",
        "enccfg/encoders/carrier_2/encoder_4/status/encoder_status:1",
        "enccfg/encoders/carrier_99999999999999999999/encoder_1/status/encoder_status:1",
        "enccfg/encoders/carrier_2/encoder_4294967297/status/encoder_status:1",
        "enccfg/encoders/carrier_2/status/encoder_status:1", // no encoder
        ":",
        "",
    };
    for (const char *t : texts) {
        *mcf_log_brakes() = kd_log_brakes{}; // each text's line shows, unbraked by the one before
        emit(t);
        EXPECT_TRUE(untouched()) << t;
    }
    EXPECT_EQ(log_.count("Error: No colon found in string"), 2);
    EXPECT_GE(log_.count("Input_output Sync ignored"), 5);
    // The output's manager is still there, so none of the ignored texts led to its removal.
    EXPECT_NE(manager_outputs_find_by_id(0), nullptr);

    // Status entries whose program numbers cannot index the table.
    for (int pgm : {0, 33, 65535}) {
        *mcf_log_brakes() = kd_log_brakes{};
        // The text sent is valid and finds the entry, so here it is the stored program number that
        // has to be checked. The index is the number less one: 0 would give -1 and 33 would give
        // 32.
        in_->ingress_pgm_status[0].pgm_num = pgm;
        emit("enccfg/encoders/carrier_2/encoder_1/status/encoder_status:1");
        EXPECT_TRUE(untouched()) << pgm;
    }
    EXPECT_EQ(log_.count("out of range"), 3);
}

TEST_F(McfEncoderState, ValidTextDisablesThenAllowsTheProgramsOutputs)
{
    emit("enccfg/encoders/carrier_2/encoder_1/status/encoder_status:1");
    // Program 3 is kept at index 2. The event is handled within emit, so the table, the log and
    // the managers can be checked at once without running the loop.
    EXPECT_EQ(mcf_cfg.enc_prog_enc_status[2], ENC_IP_OUTPUT_DISABLE);
    EXPECT_EQ(log_.count("MCF: Output 0 Deleted"), 1);
    // Its one program is the disabled encoder's: the sync that follows builds nothing.
    EXPECT_EQ(log_.count("Output 0 will stop create SDI output socket"), 1);
    EXPECT_EQ(manager_outputs_find_by_id(0), nullptr);
    // Status 2 lifts the block that status 1 set, and the sync that follows builds the output's
    // manager again. Each accepted text starts one sync, hence the two start lines.
    emit("enccfg/encoders/carrier_2/encoder_1/status/encoder_status:2");
    EXPECT_EQ(mcf_cfg.enc_prog_enc_status[2], ENC_IP_OUTPUT_ALLOW);
    EXPECT_NE(manager_outputs_find_by_id(0), nullptr);
    EXPECT_EQ(log_.count("MCF: start Input_output Sync!"), 2);

    // An encoder no program names yet is cached, and taken up by the
    // maintenance once a program names it.
    emit("enccfg/encoders/carrier_4/encoder_3/status/encoder_status:1");
    // The cache holds four encoders for each carrier, with carriers counted from 1 and encoders
    // from 0. Carrier 4, encoder 3 therefore lands at 4 * (4 - 1) + 3 = 15, the entry read again
    // below.
    EXPECT_EQ(mcf_cfg.param_str_cache[4 * 3 + 3], ENC_IP_OUTPUT_DISABLE);
    in_->ingress_pgm_status_count = 2;
    // Program 5 on carrier 4, encoder 3: the names the cached status has been waiting for.
    in_->ingress_pgm_status[1] = {5, 4, 3, "", 0, CASTATUS_CLEAR, nullptr};
    mcf::maintenance_pass();
    // The status is moved and not copied: entry 15 returns to its default while program 5, index
    // 4, takes the value, so a later pass finds nothing left to apply.
    EXPECT_EQ(mcf_cfg.param_str_cache[15], ENC_IP_OUTPUT_DEFAULT);
    EXPECT_EQ(mcf_cfg.enc_prog_enc_status[4], ENC_IP_OUTPUT_DISABLE);
    EXPECT_EQ(log_.count("MCF: maintain find cache ... enccfg/encoders/carrier_4/encoder_3"), 1);
}

} // namespace

namespace {

class McfMaintenance : public mcftest::EngineTest {
protected:
    // Adds an input and builds its manager, so that packets can be counted on it. The bps given is
    // the configured rate, which the maintenance keeps apart from the rate it detects. The lock
    // ends with the call, before a test runs a maintenance pass.
    cfg_rx *managed_input(int id, const char *node, int port, int bps)
    {
        cfg_rx *rx = net_input(id, node, port);
        rx->ingress_bps = bps;
        mcf::write_lock lock;
        manager_input_output_sync(0);
        return rx;
    }
};

TEST_F(McfMaintenance, DetectedRateAndTheIngressAlarmAtTheLimit)
{
    cfg_rx *a = managed_input(100, "239.1.1.1", 5000, 105000000);
    cfg_rx *b = managed_input(101, "239.1.1.2", 5000, 105000000);
    manager_input_count_packets(manager_inputs_find_by_id(100), 1000);
    manager_input_count_packets(manager_inputs_find_by_id(101), 1);
    mcf::maintenance_pass();
    // One pass stands for one second: 1000 packets of 188 bytes make 1000 * 188 * 8 = 1504000
    // bits.
    EXPECT_EQ(a->ingress_bps_detected, 1504000);
    EXPECT_EQ(a->ingress_stream_detected, 1);
    // The total adds up the configured rates of the inputs that are receiving, not the detected
    // ones: 2 * 105000000, although input 101 saw a single packet.
    EXPECT_EQ(totals.total_rate_rx.load(), 210000000);
    EXPECT_EQ(mcf_ctrl_plane_ingress_bps_exceeded_alarm_is_set, 0u); // exactly the limit

    b->ingress_bps = 105000001;
    // Both inputs need new packets before each pass, because one that received nothing drops out
    // of the total. The second pass finds the alarm already set and must not log it again.
    for (int i = 0; i < 2; ++i) {
        manager_input_count_packets(manager_inputs_find_by_id(100), 1);
        manager_input_count_packets(manager_inputs_find_by_id(101), 1);
        mcf::maintenance_pass();
    }
    EXPECT_EQ(a->ingress_bps_detected, 1504);
    EXPECT_EQ(mcf_ctrl_plane_ingress_bps_exceeded_alarm_is_set, 1u);
    EXPECT_EQ(log_.count("MCF: Ingress rate exceeded alarm SET (210000001 bps)."), 1); // once

    // Adding 0 packets leaves input 101's counter where it was, so the pass takes it as silent and
    // only input 100's 105000000 remains, below the limit.
    manager_input_count_packets(manager_inputs_find_by_id(101), 0); // b stops
    manager_input_count_packets(manager_inputs_find_by_id(100), 1);
    mcf::maintenance_pass();
    EXPECT_EQ(mcf_ctrl_plane_ingress_bps_exceeded_alarm_is_set, 0u);
    EXPECT_EQ(log_.count("MCF: Ingress rate exceeded alarm CLEAR (105000000 bps)."), 1);

    // A rebuilt manager counts from 0 again: no negative rate.
    {
        mcf::write_lock lock;
        // Input 100 had counted 1000 + 1 + 1 + 1 = 1003 packets, and its new manager starts at 0.
        // A plain difference would give 10 - 1003; the rate must come from the 10 new packets
        // alone, 10 * 1504 = 15040.
        manager_inputs_delete(100);
        manager_input_output_sync(0);
    }
    manager_input_count_packets(manager_inputs_find_by_id(100), 10);
    mcf::maintenance_pass();
    EXPECT_EQ(a->ingress_bps_detected, 15040);
}

TEST_F(McfMaintenance, ProgramsOfASilentInputClearAtTheEleventhTickOnce)
{
    cfg_rx *rx = managed_input(100, "239.1.1.1", 5000, 1000000);
    // Gives the program entry its parameter row, so that clearing the programs has a row to take
    // away and the list count at the end means something.
    mcastfwdr_allocate_rule_input_program(rx->param_services, &rx->ingress_pgm_status[0], 0);
    rx->ingress_pgm_status[0].pgm_num = 1;
    rx->ingress_pgm_status_count = 1;
    // No packet is ever counted, so each pass adds one to the lost seconds. Ten of them still
    // leave the program in place; the eleventh clears it.
    for (int tick = 1; tick <= 10; ++tick)
        mcf::maintenance_pass();
    EXPECT_EQ(rx->ingress_pgm_status_count, 1);
    mcf::maintenance_pass();
    EXPECT_EQ(rx->ingress_pgm_status_count, 0);
    EXPECT_EQ(rx->ingress_stream_lost_secs, 11u);
    EXPECT_EQ(kd_param_list_count(rx->param_services), 1u); // the row's placeholder
    EXPECT_FALSE(mcastfwdr_is_in_startup_delay());
}

} // namespace
