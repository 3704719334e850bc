// Output managers and the tables they generate: intervals, the build's
// refusals, every table read back by libdvbpsi, version rules across
// updates and rebuilds, CA sessions, EMMs and ECMs, the TMR alarm.
#include "engine_fixture.h"

#include "outputs/manager_output.h"
#include "tables/input_tables.h"
#include "inputs/virtual_input.h"
#include "ts_fixtures.h"
#include "base/mcf_state.h"
#include "base/mcf_utils.h"
#include "cfg/mcf_lists.h"
#include "control/mcf_control.h"
#include "ingress/manager_input.h"
#include "inputs/manager_inputs.h"
#include "tables/local_tables.h"
#include "base/status_queue.h"

#include <biss2ca_ecm.h>
#include <biss2ca_emm.h>
#include <biss2ca_ekid.h>
#include <ca_descr.h>
#include <psip_stt.h>
#include <psi_pat.h>

#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/cat.h>
#include <dvbpsi/demux.h>
#include <dvbpsi/atsc_eit.h>
#include <dvbpsi/atsc_mgt.h>
#include <dvbpsi/atsc_vct.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/pmt.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/sdt.h>

#include <kerrow/path.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using mcftest::EngineTest;

// A file that cannot be opened gives an empty string and no error, so a wrong path shows only
// where the caller checks what it does with the text.
std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
// The result ends in a slash, so callers append the bare file name. Without the variable the path
// is taken relative to the working directory, which then has to be the source tree's root.
std::string key_dir()
{
    const char *src = std::getenv("KD_SOURCE_DIR");
    return std::string(src ? src : ".") + "/libmpegts/app/tablesdump/tests/data/";
}

// Every packet of a carousel's current content, in order.
std::vector<tsPkt> carousel_packets(section_reader *r)
{
    std::vector<tsPkt> out;
    // The reader is asked position by position and may have nothing due at many of them, so the
    // loop goes on until it has collected as many packets as the reader says it uses. The cap on
    // positions ends the loop for a reader that never gives them, and a null reader gives an empty
    // list.
    const int want = r ? section_reader_get_pkts_used(r) : 0;
    for (int32_t pos = 0; int(out.size()) < want && pos < 10000000; ++pos)
        if (tsPkt *p = section_reader_read(r, pos))
            out.push_back(*p);
    return out;
}

// Rebuilds a descriptor as it lies in the table, tag and length first, so that it can be compared
// byte for byte with one written by hand or by ca_descr_init_biss2ca().
std::vector<uint8_t> desc_bytes(const dvbpsi_descriptor_t *d)
{
    std::vector<uint8_t> b{d->i_tag, d->i_length};
    b.insert(b.end(), d->p_data, d->p_data + d->i_length);
    return b;
}

// The fields start at -1, which no decoded table holds, so a PAT that was never decoded cannot be
// taken for one of version 0.
struct PatSeen {
    int version = -1;
    int ts_id = -1;
    std::vector<std::pair<int, int>> programs;
};
// Decodes one packet with a fresh libdvbpsi handle. A decoder kept between calls would pass over a
// table whose version it had already seen, and the tests read the same version more than once. The
// table must be whole in this one packet, since no other is pushed.
PatSeen read_pat(const tsPkt &pkt)
{
    PatSeen seen;
    dvbpsi_t *h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    dvbpsi_pat_attach(
        h,
        [](void *d, dvbpsi_pat_t *p) {
            // The callback runs inside dvbpsi_packet_push(), so a pointer to the caller's local
            // result is valid for as long as it is used. It captures nothing, as libdvbpsi takes a
            // plain function pointer, and has to free the table it is given.
            auto *s = static_cast<PatSeen *>(d);
            s->version = p->i_version;
            s->ts_id = p->i_ts_id;
            for (dvbpsi_pat_program_t *pg = p->p_first_program; pg; pg = pg->p_next)
                s->programs.emplace_back(pg->i_number, pg->i_pid);
            dvbpsi_pat_delete(p);
        },
        &seen);
    // libdvbpsi takes a pointer to writable bytes, so a copy is pushed and the output's own packet
    // stays untouched.
    tsPkt copy = pkt;
    dvbpsi_packet_push(h, reinterpret_cast<uint8_t *>(&copy));
    dvbpsi_pat_detach(h);
    dvbpsi_delete(h);
    return seen;
}

// Program descriptors are kept whole because the tests compare their contents; for the elementary
// streams the tags in their order are enough.
struct PmtSeen {
    int version = -1;
    int pcr_pid = -1;
    std::vector<std::vector<uint8_t>> info;
    struct Es {
        int type, pid;
        std::vector<int> tags;
    };
    std::vector<Es> es;
};
// Collects the packets of one program's carousel and decodes them together, so a PMT may span
// several packets. The decoder is attached for pnu alone: a section numbered for another program
// leaves the result at its -1 values, which is how a renumbered program is checked as well.
PmtSeen read_pmt(section_reader *r, int pnu)
{
    PmtSeen seen;
    dvbpsi_t *h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    dvbpsi_pmt_attach(
        h, uint16_t(pnu),
        [](void *d, dvbpsi_pmt_t *p) {
            auto *s = static_cast<PmtSeen *>(d);
            s->version = p->i_version;
            s->pcr_pid = p->i_pcr_pid;
            for (dvbpsi_descriptor_t *ds = p->p_first_descriptor; ds; ds = ds->p_next)
                s->info.push_back(desc_bytes(ds));
            for (dvbpsi_pmt_es_t *e = p->p_first_es; e; e = e->p_next) {
                PmtSeen::Es x{e->i_type, e->i_pid, {}};
                for (dvbpsi_descriptor_t *ds = e->p_first_descriptor; ds; ds = ds->p_next)
                    x.tags.push_back(ds->i_tag);
                s->es.push_back(x);
            }
            dvbpsi_pmt_delete(p);
        },
        &seen);
    for (tsPkt &p : carousel_packets(r))
        dvbpsi_packet_push(h, reinterpret_cast<uint8_t *>(&p));
    dvbpsi_pmt_detach(h);
    dvbpsi_delete(h);
    return seen;
}

// The result tells three cases apart: empty when no CAT was decoded, one empty element for a CAT
// without descriptors, and that element followed by the descriptors otherwise. A CAT with one
// descriptor thus gives two elements.
std::vector<std::vector<uint8_t>> read_cat(const tsPkt &pkt)
{
    std::vector<std::vector<uint8_t>> seen;
    dvbpsi_t *h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    dvbpsi_cat_attach(
        h,
        [](void *d, dvbpsi_cat_t *p) {
            auto *s = static_cast<std::vector<std::vector<uint8_t>> *>(d);
            s->push_back({}); // the table was seen
            for (dvbpsi_descriptor_t *ds = p->p_first_descriptor; ds; ds = ds->p_next)
                s->push_back(desc_bytes(ds));
            dvbpsi_cat_delete(p);
        },
        &seen);
    tsPkt copy = pkt;
    dvbpsi_packet_push(h, reinterpret_cast<uint8_t *>(&copy));
    dvbpsi_cat_detach(h);
    dvbpsi_delete(h);
    return seen;
}

// Services are keyed by their id, so comparisons do not depend on the order in which the table
// lists them.
struct SdtSeen {
    int version = -1, onid = -1;
    std::map<int, std::pair<std::string, std::string>> services; // id -> (provider, name)
};
// An SDT is reached through a demultiplexer, which calls back for a table id and extension it has
// no decoder for yet. That callback attaches the SDT decoder, and the decoder's own callback fills
// the result: two levels of callback for one table.
SdtSeen read_sdt(section_reader *r, int ts_id)
{
    // The outer callback needs the transport stream id to choose the table, and a function pointer
    // cannot capture it, so it travels beside the result.
    struct Ctx {
        SdtSeen seen;
        int ts_id;
    } ctx{{}, ts_id};
    dvbpsi_t *h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    dvbpsi_AttachDemux(
        h,
        [](dvbpsi_t *hh, uint8_t table_id, uint16_t ext, void *d) {
            auto *c = static_cast<Ctx *>(d);
            // Table id 0x42 is the SDT of the actual transport stream, and its extension is that
            // stream's id. Anything else gets no decoder, so a table generated with a wrong id
            // shows as version -1.
            if (table_id != 0x42 || ext != c->ts_id)
                return;
            dvbpsi_sdt_attach(
                hh, table_id, ext,
                [](void *dd, dvbpsi_sdt_t *p) {
                    auto *s = static_cast<SdtSeen *>(dd);
                    s->version = p->i_version;
                    s->onid = p->i_network_id;
                    for (dvbpsi_sdt_service_t *sv = p->p_first_service; sv; sv = sv->p_next)
                        if (dvbpsi_descriptor_t *ds = sv->p_first_descriptor; ds && ds->i_tag == 0x48) {
                            // The payload is a service type, the provider's length and text, then
                            // the name's length and text. For "Prov" and "Svc 2", b[1] is 4, the
                            // name's length 5 stands at b[6] and its text starts at b + 7. Only a
                            // service descriptor that comes first in its list is read.
                            const uint8_t *b = ds->p_data;
                            const std::string prov(reinterpret_cast<const char *>(b + 2), b[1]);
                            const std::string name(reinterpret_cast<const char *>(b + 3 + b[1]), b[2 + b[1]]);
                            s->services[sv->i_service_id] = {prov, name};
                        }
                    dvbpsi_sdt_delete(p);
                },
                &c->seen);
        },
        &ctx);
    for (tsPkt &p : carousel_packets(r))
        dvbpsi_packet_push(h, reinterpret_cast<uint8_t *>(&p));
    // The decoder attached by the callback goes before the demultiplexer that holds it, and the
    // handle last.
    dvbpsi_sdt_detach(h, 0x42, uint16_t(ts_id));
    dvbpsi_DetachDemux(h);
    dvbpsi_delete(h);
    return ctx.seen;
}

// The ATSC tables libdvbpsi decodes from packets of one PID: (table id,
// extension) -> version.
std::map<std::pair<int, int>, int> read_atsc(std::vector<tsPkt> pkts)
{
    // The result and the list of tables met are kept apart: the list is what lets each decoder
    // attached on the way be detached again at the end.
    struct Ctx {
        std::map<std::pair<int, int>, int> seen;
        std::vector<std::pair<int, int>> attached;
    } ctx;
    dvbpsi_t *h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    dvbpsi_AttachDemux(
        h,
        [](dvbpsi_t *hh, uint8_t id, uint16_t ext, void *d) {
            auto *c = static_cast<Ctx *>(d);
            // Noted before the id is looked at, so the list may hold tables that got no decoder;
            // the loop that detaches passes over those by the same choice of ids.
            c->attached.emplace_back(id, ext);
            if (id == 0xC7)
                dvbpsi_atsc_AttachMGT(
                    hh, id, ext,
                    [](void *dd, dvbpsi_atsc_mgt_t *p) {
                        (*static_cast<std::map<std::pair<int, int>, int> *>(dd))[{0xC7, 0}] = p->i_version;
                        dvbpsi_atsc_DeleteMGT(p);
                    },
                    &c->seen);
            else if (id == 0xC8 || id == 0xC9)
                dvbpsi_atsc_AttachVCT(
                    hh, id, ext,
                    [](void *dd, dvbpsi_atsc_vct_t *p) {
                        (*static_cast<std::map<std::pair<int, int>, int> *>(dd))[{0xC8, p->i_extension}] = p->i_version;
                        dvbpsi_atsc_DeleteVCT(p);
                    },
                    &c->seen);
            else if (id == 0xCB)
                dvbpsi_atsc_AttachEIT(
                    hh, id, ext,
                    [](void *dd, dvbpsi_atsc_eit_t *p) {
                        (*static_cast<std::map<std::pair<int, int>, int> *>(dd))[{0xCB, p->i_source_id}] = p->i_version;
                        dvbpsi_atsc_DeleteEIT(p);
                    },
                    &c->seen);
        },
        &ctx);
    // The packets come from separate buffers, each with a counter of its own, yet are pushed as
    // one PID. Without renumbering, a step that is not one would look like packet loss to
    // libdvbpsi and could cost a section. The packets were passed by value, so the caller's are
    // not changed.
    uint8_t cc = 0;
    for (tsPkt &p : pkts) {
        // The counter has four bits: after 15 comes 0. The byte it is taken from wraps at 256, a
        // multiple of 16, so the sequence has no jump there either.
        tsphSetContinuityCounter(&p, cc++ & 15);
        dvbpsi_packet_push(h, reinterpret_cast<uint8_t *>(&p));
    }
    // Terrestrial and cable VCTs share one decoder type, hence the one branch for 0xC8 and 0xC9.
    // In the result both are filed under 0xC8.
    for (auto [id, ext] : ctx.attached) {
        if (id == 0xC7)
            dvbpsi_atsc_DetachMGT(h, uint8_t(id), uint16_t(ext));
        else if (id == 0xC8 || id == 0xC9)
            dvbpsi_atsc_DetachVCT(h, uint8_t(id), uint16_t(ext));
        else if (id == 0xCB)
            dvbpsi_atsc_DetachEIT(h, uint8_t(id), uint16_t(ext));
    }
    dvbpsi_DetachDemux(h);
    dvbpsi_delete(h);
    return ctx.seen;
}

// Builds inputs and outputs as configuration rows and lets sync() make the managers from them. The
// order matters in most tests: inputs with their tables first, then outputs and their services,
// then sync(), and only then the lookup of a manager, whose pointer is good until that output is
// rebuilt.
class Outputs : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // Set after the base fixture's own SetUp(), so nothing done there can put it back.
        mcf_ctrl_plane_configuration_is_loaded = 1;
    }

    // An input (manager made) whose tables hold the given programs: PMT
    // PID 0x100 + 16 n, PCR and video 0x101 + 16 n, audio 0x102 + 16 n.
    manager_input *input_with_programs(int id, int count, int first_pnu = 1, int bps = 0)
    {
        // The tables belong to the input's manager, which sync() makes from this row, so they can
        // be filled only afterwards. A bps of 0 leaves the input without a configured rate.
        net_input(id, "239.1.1.1", 5000 + id)->ingress_bps = bps;
        sync();
        manager_input *mi = manager_inputs_find_by_id(id);
        // ASSERT_NE cannot be used in a function that returns a value, so the failure is recorded
        // here and the null is handed on.
        EXPECT_NE(mi, nullptr);
        if (!mi)
            return nullptr;
        input_table_info *t = mi->tables;
        for (int n = 0; n < count; ++n) {
            const int pnu = first_pnu + n;
            pmt_state *st = input_table_info_append_service(t, 0x100 + 16 * n, pnu);
            local_pmt &p = st->pmt;
            // A version other than 0 lets a test see that an output took it from the input and did
            // not start its own count.
            p.pmt_version = 4;
            // The PCR is on the video PID, so a test that remaps or keeps the video PID sees the
            // PCR PID go with it. For the second program, n = 1, the PMT is on 0x110, video and
            // PCR on 0x111 and audio on 0x112.
            p.pcr_pid = 0x101 + 16 * n;
            local_pmt_add_entry(&p, 0x1B, id, 0x101 + 16 * n);
            local_pmt_add_entry(&p, 0x0F, id, 0x102 + 16 * n);
            p.num_pmt_entries = 2;
            // The SDT's array has room for LOCAL_SDT_SERVICES_MAX entries. Programs beyond that
            // still get a PMT but no name, so a test may ask for more programs than the SDT can
            // hold.
            if (n < LOCAL_SDT_SERVICES_MAX) {
                local_sdt_service &s = t->sdt.service_info[t->sdt.num_service_info++];
                s = local_sdt_service{};
                s.pnu = pnu;
                s.service_type = 1;
                s.running_status = 4;
                s.name.len = std::snprintf(s.name.string, sizeof s.name.string, "Svc %d", pnu);
                s.provider.len = std::snprintf(s.provider.string, sizeof s.provider.string, "Prov");
            }
        }
        // Set last, once the tables hold their programs.
        t->populated = 1;
        return mi;
    }
    // The default group and port are the same for each output; tests with several outputs pass
    // others where the destinations have to differ. The two ids set here are the ones the PAT, SDT
    // and VCT are later checked against.
    cfg_tx *net_output(int id, const char *node = "239.9.9.9", int port = 6000)
    {
        cfg_tx *tx = output(id, EGRTYPE_NET);
        std::snprintf(tx->dest_node, sizeof tx->dest_node, "%s", node);
        kd_remote_addr_init(&tx->ra, node, nullptr);
        tx->dest_port = port;
        tx->dest_transmit = DEST_XMIT_ON;
        tx->ts_id = 0x33;
        tx->orig_network_id = 0x22;
        return tx;
    }
    // Adds one program of one input to an output. The row is returned so that a test can go on to
    // set a CA session, a new program number or PID maps before it calls sync().
    cfg_tx_input *service(cfg_tx *tx, int input_id, int pnu)
    {
        cfg_tx_input *s = mcftest::must(cfg_tx_input_add(tx), "a new service");
        s->input_id = input_id;
        s->input_prog_num = pnu;
        return s;
    }
    // One pass that brings the managers in line with the rows, under the write lock it takes
    // itself. Tests that hold the lock for a call of their own close that scope before they come
    // here.
    int sync()
    {
        mcf::write_lock lock;
        return manager_input_output_sync(0);
    }
    // The row alone makes no transmitter: an output gets one at its build, when one of its
    // services names this session.
    cfg_ca *biss_ca_session(int id)
    {
        cfg_ca *ca = mcftest::must(mcfcfg_add_ca_session(id), "a new CA session");
        ca->type = ECRTYPE_BISS2_CA;
        return ca;
    }
};

TEST_F(Outputs, RepetitionIntervalsFollowTheRate)
{
    // An interval is a number of packets. At 2 Mbit/s an output sends 2000000 / 1504 = 1329.8
    // packets a second, so 132 are 100 ms of PAT, 332 are 250 ms of PMT and 1329 are a second of
    // SDT, each rounded down. At 80 Mbit/s the same times are 40 times as many packets, except in
    // the last column, which goes only from 25 to 501.
    struct Case {
        int bps;
        uint32_t pat, pmt, sdt, cat, mgt, vct, rrt, sys;
    } cases[] = {
        {2000000, 132, 332, 1329, 664, 94, 265, 78457, 25},
        {80000000, 5319, 13297, 53191, 26595, 3799, 10638, 3138297, 501},
    };
    // Each rate as built, and as set in place on an output built at the
    // other rate (lowered and raised).
    for (size_t k = 0; k < 2 * std::size(cases); ++k) {
        // k of 0 and 1 build at the case's own rate. k of 2 builds at 80 Mbit/s and lowers to 2,
        // and k of 3 builds at 2 and raises to 80. The expected numbers are the same either way,
        // so nothing of the first rate may remain.
        const Case &c = cases[k % std::size(cases)];
        const bool in_place = k >= std::size(cases);
        SCOPED_TRACE(in_place ? "set in place" : "as built");
        cfg_tx *tx = net_output(int(k));
        tx->dest_bps = in_place ? cases[(k + 1) % std::size(cases)].bps : c.bps;
        manager_output *mo = manager_outputs_add(tx, mcf_cfg.enc_prog_enc_status);
        ASSERT_NE(mo, nullptr) << c.bps;
        if (in_place) {
            // The row is changed before the call, so the manager and its configuration agree on
            // the new rate.
            tx->dest_bps = c.bps;
            mcf::write_lock lock;
            ASSERT_EQ(manager_output_change_rate(mo, tx, c.bps), 1);
        }
        EXPECT_EQ(mo->PTKS_PER_PAT, c.pat) << c.bps;
        EXPECT_EQ(mo->PTKS_PER_PMT, c.pmt) << c.bps;
        // The EIT shares the PMT's interval, and the STT below shares the CAT's, so the table of
        // cases has no columns for them.
        EXPECT_EQ(mo->PKTS_PER_EIT, c.pmt) << c.bps;
        EXPECT_EQ(mo->PTKS_PER_SDT, c.sdt) << c.bps;
        EXPECT_EQ(mo->PTKS_PER_CAT, c.cat) << c.bps;
        EXPECT_EQ(mo->PKTS_PER_STT, c.cat) << c.bps;
        EXPECT_EQ(mo->PKTS_PER_MGT, c.mgt) << c.bps;
        EXPECT_EQ(mo->PKTS_PER_VCT, c.vct) << c.bps;
        EXPECT_EQ(mo->PKTS_PER_RRT, c.rrt) << c.bps;
        EXPECT_EQ(mo->PTKS_PER_SYS, c.sys) << c.bps;
        EXPECT_EQ(mo->configured_dest_bps, c.bps);
    }
}

TEST_F(Outputs, BuildRefusalsLeaveNoManager)
{
    // The one program is number 3, whose encoder status is entry 2 of the array: the array counts
    // from 0 and the programs from 1.
    input_with_programs(101, 1, 3);
    // An encoder program switched off: its lone program keeps the output down,
    // unless the program comes from the IP input (100).
    mcf_cfg.enc_prog_enc_status[2] = ENC_IP_OUTPUT_DISABLE;
    cfg_tx *enc = net_output(0);
    service(enc, 101, 3);
    EXPECT_EQ(manager_outputs_add(enc, mcf_cfg.enc_prog_enc_status), nullptr);
    EXPECT_EQ(log_.count("Output 0 will check none SDI mode... flag is 1"), 1);
    EXPECT_EQ(log_.count("Output 0 will stop create SDI output socket"), 1);
    // The same program number with the same status entry still disabled, but taken from input 100.
    // That alone decides: the output is built although no input 100 was set up here.
    cfg_tx *ip = net_output(1, "239.9.9.10");
    service(ip, 100, 3);
    EXPECT_NE(manager_outputs_add(ip, mcf_cfg.enc_prog_enc_status), nullptr);
    EXPECT_EQ(log_.count("Output 1 have a IP Input Service, will create output!"), 1);

    // A link that is down.
    mcf::manager_outputs_records_only(false);
    cfg_tx *down = net_output(2, "239.9.9.11", 6002);
    std::snprintf(down->dest_intf, sizeof down->dest_intf, "nosuch7");
    // Asked directly first, so a failure below can be told from an interface that was taken to be
    // up.
    EXPECT_EQ(manager_output_can_xmit_data(down), 0u);
    EXPECT_EQ(manager_outputs_add(down, mcf_cfg.enc_prog_enc_status), nullptr);
    EXPECT_EQ(log_.count("nosuch7 link is down, failed to create tx socket: 239.9.9.11:6002"), 1);
    EXPECT_EQ(manager_outputs_find_by_id(2), nullptr);
    // The one left is output 1. Neither refused output, the disabled one nor the one on the
    // missing interface, stays in the list.
    EXPECT_EQ(manager_outputs_count(), 1u);
}

// The input rate a fill engine reckons with, read where the engine itself keeps it, so a test sees
// the sum in use and not a figure worked out anew from the rows.
int fill_bps_in(const manager_output *mo) { return mcastfwdr_tmr_get_bps_in(mcastfwdr_fill_get_tmr(mo->fill)); }

TEST_F(Outputs, InputRatesReachTheFillEngines)
{
    input_with_programs(101, 1, 1, 3000000);
    // Two outputs carry the same program: one multiplexes and adds up its inputs' rates, the other
    // passes a single input on. Only the first may follow the calls below.
    cfg_tx *tx = net_output(0);
    service(tx, 101, 1);
    cfg_tx *single = net_output(1, "239.9.9.8");
    service(single, 101, 1);
    single->dest_single_input_mode = DEST_SIM_ON;
    single->dest_single_input_id = 101;
    sync();
    manager_output *mo = manager_outputs_find_by_id(0);
    manager_output *so = manager_outputs_find_by_id(1);
    ASSERT_NE(mo, nullptr);
    ASSERT_NE(so, nullptr);
    EXPECT_EQ(fill_bps_in(mo), 0); // not streaming yet
    // Kept to compare with later; what matters is that it does not move, not how large it is.
    const int single_in = fill_bps_in(so);
    EXPECT_EQ(log_.count("Output 0 aggregate rx bps: 0. Inputs: 0. Not streaming: 1"), 1);

    cfg_rx *rx = mcfcfg_rx_find_by_id(101);
    // The second argument is the rate counted until now. With 0 nothing is taken off first, so the
    // sum becomes 0 + 3000000.
    EXPECT_EQ(manager_outputs_update_input_rate(rx, 0), 0);
    EXPECT_EQ(fill_bps_in(mo), 3000000);
    EXPECT_EQ(log_.count("Output 0 adding Input 101 (bps 3000000) to aggregate input bps which is now 3000000"), 1);
    // The outputs count the input manager's rate, which a configured rate
    // sets as the control side does (the input's own rate where its PCRs
    // hold another).
    rx->ingress_bps = 5000000;
    int before = 0;
    // The manager's rate has to change before the outputs are told, as they add what it holds. The
    // old rate comes back through the pointer and is what the next call takes off: 3000000 -
    // 3000000 + 5000000.
    manager_input_set_bps(101, 5000000, &before);
    EXPECT_EQ(before, 3000000);
    manager_outputs_update_input_rate(rx, 3000000);
    EXPECT_EQ(fill_bps_in(mo), 5000000);
    EXPECT_EQ(fill_bps_in(so), single_in); // single-input outputs take no part
    EXPECT_EQ(log_.count("Output 1 adding"), 0);

    // Stream loss takes that rate off, never below 0.
    manager_input *mi = manager_inputs_find_by_id(101);
    // Put back by hand to a rate below the sum, so that a loss leaves a remainder: 5000000 -
    // 3000000 = 2000000. The second loss would give -1000000 and has to stop at 0.
    mi->rate_bps = 3000000;
    EXPECT_EQ(manager_outputs_update_on_input_stream_loss(mi), 0);
    EXPECT_EQ(fill_bps_in(mo), 2000000);
    manager_outputs_update_on_input_stream_loss(mi);
    EXPECT_EQ(fill_bps_in(mo), 0);
    // Restored because the rebuild below counts the manager's rate, which the loss checks had
    // lowered.
    mi->rate_bps = 5000000;

    // Streaming again: the fill engine follows the configured rates of the streaming inputs.
    mi->streaming = true;
    EXPECT_EQ(manager_outputs_rebuild_fill_engine(101, 0), 0);
    EXPECT_EQ(fill_bps_in(mo), 5000000);

    // The output's own rate.
    EXPECT_EQ(manager_output_adjust_output_rate(mo, tx, 4000000), 0);
    EXPECT_EQ(mo->configured_dest_bps, 4000000);
    EXPECT_EQ(mcastfwdr_tmr_get_mbps_out(mcastfwdr_fill_get_tmr(mo->fill)), 4.0);
    // 4000000 / 1504 is 2659.6 packets a second, and a tenth of that, rounded down, is 265.
    EXPECT_EQ(mo->PTKS_PER_PAT, 265u); // the tables keep their periods in time: 100 ms at 4 Mbit/s

    // Wrong kinds of input change nothing.
    cfg_rx *virt = mcfcfg_rx_add_virt();
    // The three calls that follow differ in what they return, -1 for the first two and 0 for the
    // deletion, which counts outputs removed. The log line is what they have in common, hence the
    // count of 3.
    EXPECT_EQ(manager_outputs_update_input_rate(virt, 0), -1);
    EXPECT_EQ(manager_outputs_update_on_input_stream_loss(nullptr), -1);
    EXPECT_EQ(manager_outputs_delete_with_non_virtual_input(virt), 0);
    EXPECT_EQ(log_.count("Invalid use of function"), 3);
}

// What an output holds while its packets wait for their slots (its queue,
// and its pool, sized from the same rate) is what its inputs are
// configured to carry, whatever their PCRs say: a sender faster than its
// PCRs carries more than they hold. An input configured at 20 Mbit/s
// whose PCRs hold 3 into an output of 2: a second of 20 Mbit/s, at its
// build, once the PCRs are told, and when its rate is set in place.
TEST_F(Outputs, WhatAnOutputHoldsIsSizedByItsInputsConfiguredRates)
{
    // The configured 20 Mbit/s and the 3 Mbit/s of the PCRs lie far apart, so a capacity worked
    // out from the wrong one cannot match by chance.
    manager_input *mi = input_with_programs(101, 1, 1, 20000000);
    ASSERT_NE(mi, nullptr);
    cfg_tx *tx = net_output(0);
    tx->dest_bps = 2000000;
    service(tx, 101, 1);
    sync();
    manager_output *mo = manager_outputs_find_by_id(0);
    ASSERT_NE(mo, nullptr);
    ASSERT_TRUE(mo->waiting);
    // The first argument is the output's rate and the second its inputs' configured sum. The later
    // checks keep the second at 20000000 throughout.
    EXPECT_EQ(mo->waiting->capacity(), mcf::out_queue_entries(2000000, 20000000));
    // Its PCRs, on 0x101 every 70 packets, hold 3 Mbit/s.
    uint8_t pkts[7][188] = {};
    for (auto &p : pkts) {
        // The bytes make PID 0x101 with an adaptation field of 7 bytes: one of flags, with the PCR
        // flag set, and six of PCR, which start at byte 6.
        p[0] = 0x47, p[1] = 0x01, p[2] = 0x01, p[3] = 0x30, p[4] = 7, p[5] = 0x10;
    }
    // 400 datagrams are 2800 packets with a PCR on each 70th, 40 in all. At 3 Mbit/s they span
    // about 1.4 s, long enough for the rate to be given.
    for (uint64_t n = 0; n < 7 * 400; n += 7) {
        for (unsigned i = 0; i < 7; ++i)
            if ((n + i) % 70 == 0) {
                // 70 packets are 70 * 1504 = 105280 bits, which take 35.09 ms at 3 Mbit/s, or
                // 947520 ticks of the 27 MHz clock. As 70 is a multiple of 7, the PCR packet is
                // the first of its datagram.
                tsphPcrSet(pkts[i] + 6, (n + i) / 70 * 947520);
                mi->rate.packet(pkts[i], 0x101, i);
            }
        // Tells the measurement that seven packets went by. Only the PCR packets are shown to it,
        // with their place in the datagram, so the others count through this call alone.
        mi->rate.datagram_done(7);
    }
    ASSERT_NEAR(mi->rate.measured_bps(), 3000000, 1);
    // The news is taken before the manager is asked to use the rate, in the order of a measurement
    // that has just come to a result.
    ASSERT_TRUE(mi->rate.take_news());
    manager_input_take_measured_rate(mi);
    EXPECT_EQ(log_.count("MCF: Input 101 runs at 3000000 bit/s, not at its configured 20000000"), 1);
    // The step that could shrink the queue: the manager now runs at 3 Mbit/s, and the capacity
    // checked next has to stay that of 20.
    EXPECT_EQ(manager_output_sync_unique_inputs(mo), 0);
    EXPECT_EQ(mo->waiting->capacity(), mcf::out_queue_entries(2000000, 20000000));
    // Only the output's own rate goes up, so only the first argument of the expected capacity
    // changes with it.
    EXPECT_EQ(manager_output_adjust_output_rate(mo, tx, 2500000), 0);
    EXPECT_EQ(mo->waiting->capacity(), mcf::out_queue_entries(2500000, 20000000));
}

// The callers: a rate set on an input's row, its first data and its stream
// loss keep a multiplexed output's fill engine at the sum of the rates of
// the inputs that stream. Each rate set is told through the status queue,
// whose pass makes the single-input outputs carrying the input again.
TEST_F(Outputs, AnInputsRateChangesAndStreamLossReachItsOutputs)
{
    // The program numbers 1 and 5 differ, so one output can carry both inputs without a clash.
    input_with_programs(101, 1, 1, 3000000);
    input_with_programs(102, 1, 5, 2000000);
    cfg_tx *tx = net_output(0);
    service(tx, 101, 1);
    service(tx, 102, 5);
    cfg_tx *single = net_output(1, "239.9.9.8");
    service(single, 101, 1);
    single->dest_single_input_mode = DEST_SIM_ON;
    single->dest_single_input_id = 101;
    sync();
    ASSERT_NE(manager_outputs_find_by_id(1), nullptr);
    manager_output *mo = manager_outputs_find_by_id(0);
    ASSERT_NE(mo, nullptr);
    manager_input *in101 = manager_inputs_find_by_id(101), *in102 = manager_inputs_find_by_id(102);
    // Does what a control request does: writes the row, then passes on the rate it replaced, which
    // is read before it is overwritten. The lock is held until the return value has been made.
    auto set_rate = [](int id, int bps) {
        cfg_rx *rx = mcftest::must(mcfcfg_rx_find_by_id(id), "the input");
        const int prev = rx->ingress_bps;
        rx->ingress_bps = bps;
        mcf::write_lock lock;
        return mcastfwdr_update_input_bps_and_outputs_using_it(rx, prev);
    };
    // Both inputs have data now but `lose`, whose last came a second ago.
    auto pass_losing = [&](manager_input *lose) {
        // The other inputs get fresh data first; otherwise the monitor could find them silent too
        // and take their rates off as well.
        for (manager_input *mi : {in101, in102})
            if (mi != lose)
                manager_input_update_stream_status(mi);
        // Moves the time of the last data back by a second, so the loss is found at once and the
        // test need not wait.
        lose->last_rx_ns.fetch_sub(1000000000);
        manager_inputs_datapath_monitor_for_stream_loss();
    };
    // The steps build on one another, so their order cannot be changed. In Mbit/s the sum goes 0,
    // then 4 with the first data, 4 + 2 = 6, 6 - 4 + 3 = 5, 5 - 3 = 2 and 2 + 3 = 5. The first
    // rate set adds nothing because input 101 does not stream yet, but it is the rate its first
    // data brings in.
    const struct {
        const char *what;
        std::function<void()> act;
        int fill_in;
        const char *logged;
        bool rate_set;
    } steps[] = {
        {"rate set while silent", [&] { EXPECT_EQ(set_rate(101, 4000000), 0); }, 0,
         "Input 101 rate change. Outputs pending update until input streaming.", true},
        {"first data", [&] { manager_input_update_stream_status(in101); }, 4000000,
         "Output 0 adding Input 101 (bps 4000000) to aggregate input bps which is now 4000000", false},
        {"second input's data", [&] { manager_input_update_stream_status(in102); }, 6000000,
         "Output 0 adding Input 102 (bps 2000000) to aggregate input bps which is now 6000000", false},
        {"rate set while streaming", [&] { EXPECT_EQ(set_rate(101, 3000000), 0); }, 5000000, nullptr, true},
        {"stream lost", [&] { pass_losing(in101); }, 2000000,
         "Output 0 removing Input 101 (bps 3000000) from aggregate input bps which is now 2000000", false},
        {"back", [&] { manager_input_update_stream_status(in101); }, 5000000,
         "Output 0 adding Input 101 (bps 3000000) to aggregate input bps which is now 5000000", false},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        log_.clear();
        s.act();
        // Read before the status queue is run: the multiplexed output has the new sum as soon as
        // the step returns.
        EXPECT_EQ(fill_bps_in(mo), s.fill_in);
        if (s.logged) {
            EXPECT_EQ(log_.count(s.logged), 1);
        }
        // Only the first step changes the rate of a silent input, and it is also the only one with
        // a sum of 0, which therefore serves as the sign for it.
        EXPECT_EQ(log_.count("pending"), s.fill_in == 0 ? 1 : 0);
        // The queue's pass is run by hand, so that the events of one step are handled before the
        // next. The log then shows output 1 deleted once for a rate set and not at all for data
        // starting or stopping.
        mcf_status_queue_periodic_check();
        EXPECT_EQ(log_.count("MCF: StatQ event: Routable Input 101 changed bps rate"), s.rate_set ? 1 : 0);
        EXPECT_EQ(log_.count("MCF: Output 1 Deleted"), s.rate_set ? 1 : 0);
        EXPECT_NE(manager_outputs_find_by_id(1), nullptr);
        // The same pointer as at the start: the multiplexed output has been adjusted in place
        // through all steps and not built again.
        EXPECT_EQ(manager_outputs_find_by_id(0), mo);
    }
    // The same rate again changes nothing: the engine and the PCR windows
    // keep their counts.
    const mcastfwdr_fill *engine = mo->fill;
    // 3000000 is what the last rate set left in the row, so the old and new rates passed on are
    // equal. The engine's address is compared because a rebuilt one could show the same sum.
    log_.clear();
    EXPECT_EQ(set_rate(101, 3000000), 0);
    EXPECT_EQ(mo->fill, engine);
    EXPECT_EQ(log_.count("new fill engine"), 0);
    EXPECT_EQ(log_.count("Update PCR"), 0);
}

// An unroutable input feeds outputs only through the virtual input's
// programs: its rate change reaches, at once, the outputs whose virtual
// programs take from it, and no other.
TEST_F(Outputs, AnUnroutableInputsRateReachesTheOutputsOfTheProgramsItFeeds)
{
    ASSERT_EQ(virtual_input_init(&mcf_cfg), 0);
    // Ends the virtual input through a destructor, because a failed ASSERT returns from the test
    // at once and would pass over a call at its end.
    struct virtual_input_stop {
        ~virtual_input_stop() { virtual_input_fini(); }
    } stop;
    const int virt = virtual_input_get_ingress_id();
    // Virtual programs 7 and 8, each of one unroutable input.
    const std::pair<int, int> feeds[] = {{7, 22}, {8, 23}};
    for (const auto &[pnu, slot_index] : feeds) {
        // The two digits of the index are passed as separate numbers, 22 as 2 and 2, and the check
        // below confirms that the input's id is the index again. The PMT entries further down
        // refer to the input by that id.
        cfg_rx *rx = mcftest::must(mcfcfg_rx_add_xsb(slot_index / 10, slot_index % 10, 0), "an unroutable input");
        ASSERT_EQ(rx->ingress_id, slot_index);
        // Program 7 gets 1 Mbit/s and program 8 gets 2, so the sum in each output tells which
        // input it counted.
        rx->ingress_bps = 1000000 * (pnu - 6);
        pmt_state *st = input_table_info_append_service(virtual_input_get_manager()->tables, 0x100 + pnu, pnu);
        ASSERT_NE(st, nullptr);
        local_pmt_add_entry(&st->pmt, 0x1B, rx->ingress_id, 0x200 + pnu);
    }
    // Each output also carries a program of a routable input (not streaming).
    input_with_programs(101, 1, 1, 3000000);
    for (int pnu : {7, 8}) {
        // Numbered like the virtual program it carries. Input 101 has a rate but does not stream,
        // so it adds nothing and the sums are those of the unroutable inputs alone.
        cfg_tx *tx = net_output(pnu, "239.9.9.9", 6000 + pnu);
        service(tx, 101, 1);
        service(tx, virt, pnu);
    }
    sync();
    manager_output *seven = manager_outputs_find_by_id(7), *eight = manager_outputs_find_by_id(8);
    ASSERT_NE(seven, nullptr);
    ASSERT_NE(eight, nullptr);
    EXPECT_EQ(fill_bps_in(seven), 1000000);
    EXPECT_EQ(fill_bps_in(eight), 2000000);

    cfg_rx *rx = mcftest::must(mcfcfg_rx_find_by_id(22), "input 22");
    rx->ingress_bps = 1500000;
    {
        mcf::write_lock lock;
        // Output 7 goes from 1000000 to 1500000 within this call. Both sums are read before the
        // status queue is run, so the change cannot have come through it.
        EXPECT_EQ(mcastfwdr_update_input_bps_and_outputs_using_it(rx, 1000000), 0);
    }
    EXPECT_EQ(fill_bps_in(seven), 1500000);
    EXPECT_EQ(fill_bps_in(eight), 2000000);
    EXPECT_EQ(log_.count("pending"), 0);
    mcf_status_queue_periodic_check();
    EXPECT_EQ(log_.count("changed bps rate"), 0); // told of routable inputs only

    // Program 7 comes to take a PID of input 23 as well (the virtual
    // input's new PMT, taken up as its programs are applied): output 7's
    // fill engine counts that input's rate from then on.
    local_pmt *seven_pmt = input_table_info_get_service(virtual_input_get_manager()->tables, 7);
    ASSERT_NE(seven_pmt, nullptr);
    // Program 7 now needs inputs 22 and 23, so output 7 has to count 1500000 + 2000000 = 3500000.
    // Output 8 already had input 23 and stays at 2000000.
    local_pmt_add_entry(seven_pmt, 0x04, 23, 0x300);
    {
        mcf::write_lock lock;
        input_tables_notify_program_tables(virt, -1);
    }
    // The notice only queues the change; it is in the outputs' sums once this pass has run.
    mcf_status_queue_periodic_check();
    EXPECT_EQ(fill_bps_in(seven), 3500000);
    EXPECT_EQ(fill_bps_in(eight), 2000000);
}

TEST_F(Outputs, GoingInputsTakeTheirOutputs)
{
    input_with_programs(101, 1);
    input_with_programs(102, 1);
    // Input 101 feeds outputs 0 and 2, the second of them in single-input mode, and input 102
    // feeds output 1. Each of the two deletions below must take exactly one.
    service(net_output(0), 101, 1);
    service(net_output(1, "239.9.9.8"), 102, 1);
    cfg_tx *single = net_output(2, "239.9.9.7");
    service(single, 101, 1);
    single->dest_single_input_mode = DEST_SIM_ON;
    single->dest_single_input_id = 101;
    sync();
    ASSERT_EQ(manager_outputs_count(), 3u);
    {
        mcf::write_lock lock;
        // Returns how many outputs went: output 0 alone. Output 2 carries the same input but is
        // left to the call for single-input outputs, which takes it next.
        EXPECT_EQ(manager_outputs_delete_with_non_virtual_input(mcfcfg_rx_find_by_id(101)), 1);
        EXPECT_EQ(mcftest::must(manager_outputs_find_by_id(2), "the manager of output 2")->id,
                  2); // single-input outputs stay
        EXPECT_EQ(manager_outputs_delete_routing_single_input(101), 1);
    }
    EXPECT_EQ(manager_outputs_count(), 1u);
    EXPECT_NE(manager_outputs_find_by_id(1), nullptr);
}

TEST_F(Outputs, InterfaceDownDeletesItsOutputs)
{
    input_with_programs(101, 1);
    for (int id : {0, 1, 2}) {
        cfg_tx *tx = net_output(id, id == 0 ? "239.9.9.1" : id == 1 ? "239.9.9.2" : "239.9.9.3");
        // Outputs 0 and 1 are on eth1 and output 2 on eth0, so the count of 2 and the output left
        // show that the interface name decides.
        std::snprintf(tx->dest_intf, sizeof tx->dest_intf, "%s", id == 2 ? "eth0" : "eth1");
        service(tx, 101, 1);
    }
    sync();
    ASSERT_EQ(manager_outputs_count(), 3u);
    {
        mcf::write_lock lock;
        EXPECT_EQ(manager_outputs_disable_on_interface(&mcf_cfg, "eth1"), 2u);
    }
    EXPECT_EQ(manager_outputs_find_by_id(0), nullptr);
    EXPECT_EQ(manager_outputs_find_by_id(1), nullptr);
    EXPECT_NE(manager_outputs_find_by_id(2), nullptr);
}

TEST_F(Outputs, TablesReadBackByLibdvbpsi)
{
    // Two programs, one with all the overrides and one with none, so each table shows both the
    // changed and the plain case.
    manager_input *mi = input_with_programs(101, 2);
    local_pmt &in1 = mi->tables->services[0].pmt;
    // Program information: a registration (dropped), another CA system (kept),
    // an old BISS-CA descriptor (replaced) and a scrambling mode 1 (dropped).
    const uint8_t reg[] = {0x05, 4, 'C', 'U', 'E', 'I'};
    const uint8_t other_ca[] = {0x09, 4, 0x26, 0x00, 0x1F, 0xFF};
    uint8_t old_biss[12];
    // Its ids differ from those of the session used below, so the old descriptor could not be
    // mistaken for the new one if it were left in.
    ca_descr_init_biss2ca(old_biss, sizeof old_biss, 0x77, 1, 1);
    const uint8_t scr1[] = {0x65, 1, 1};
    for (auto [d, n] : {std::pair{reg, 6}, {other_ca, 6}, {old_biss, 12}, {scr1, 3}}) {
        // The input keeps tag, length and body apart, while the arrays hold them in one piece. n
        // counts the two header bytes, so the registration of 6 bytes has a length of 4 and its
        // body starts at d + 2.
        local_pgm_info_desc_entry &e = in1.program_info_desc_entries[in1.num_pgm_info_desc_entries++];
        e.tag = d[0];
        e.len = uint8_t(n - 2);
        std::memcpy(e.desc_info, d + 2, size_t(n - 2));
    }
    cfg_rx_klv *klv = mcftest::must(mcfcfg_add_klv_source(0), "a new KLV source");
    klv->pid = 0x300;
    klv->rate = 9600;
    cfg_ca *ca = biss_ca_session(0);

    cfg_tx *tx = net_output(0);
    cfg_tx_input *s1 = service(tx, 101, 1);
    // Program 1 of the input goes out as program 11. From here on the output's tables know it by
    // 11 only, and the PMT is read back under that number.
    s1->overwrite_prog_num = 11;
    std::snprintf(s1->overwrite_service_name, sizeof s1->overwrite_service_name, "Renamed");
    s1->klv_source_id = 0;
    s1->ca_session_id = 0;
    s1->orig_network_id = 0x22;
    // Each map is added under a name and an input PID. The PMT's own PID is remapped like the
    // others, which the PAT has to follow.
    mcftest::must(cfg_tx_pid_map_add(s1, "PMT", 0x100), "a new PID map")->out_pid = 0x200;
    mcftest::must(cfg_tx_pid_map_add(s1, "Audio", 0x102), "a new PID map")->out_pid = 0x202;
    mcftest::must(cfg_tx_pid_map_add(s1, "Video", 0x101), "a new PID map")->out_pid = 0x101; // no remap
    service(tx, 101, 2);
    sync();
    manager_output *mo = manager_outputs_find_by_id(0);
    ASSERT_NE(mo, nullptr);
    const output_table_config_t &t = mo->tables;
    ASSERT_EQ(t.num_pmts, 2);

    PatSeen pat = read_pat(t.pat_pkt);
    EXPECT_EQ(pat.ts_id, 0x33);
    // Program 11 points to the remapped 0x200, and program 2, without maps, to the 0x110 it has in
    // the input.
    EXPECT_EQ(pat.programs, (std::vector<std::pair<int, int>>{{11, 0x200}, {2, 0x110}}));

    PmtSeen p1 = read_pmt(t.pmt_rdrs[0], 11);
    // The PCR PID goes through the same maps as the streams; the video's map leads to itself, so
    // it stays 0x101.
    EXPECT_EQ(p1.pcr_pid, 0x101);
    uint8_t biss[12];
    ca_descr_init_biss2ca(biss, sizeof biss, uint16_t(ca->biss2ca_ecm_pid), uint16_t(ca->biss2ca_esid), 0x22);
    // The order counts too: the kept CA descriptor, the one for the session, then a scrambling
    // descriptor with mode 16 where the input had 1.
    EXPECT_EQ(p1.info, (std::vector<std::vector<uint8_t>>{{other_ca, other_ca + 6}, {biss, biss + 12}, {0x65, 1, 16}}));
    // The input's two streams and, after them, the KLV source's, which no PMT of the input lists.
    ASSERT_EQ(p1.es.size(), 3u);
    EXPECT_EQ(p1.es[0].pid, 0x101);
    EXPECT_EQ(p1.es[1].pid, 0x202);
    EXPECT_EQ(p1.es[2].type, 6);
    EXPECT_EQ(p1.es[2].pid, 0x300);
    EXPECT_EQ(p1.es[2].tags, (std::vector<int>{0x06, 0x05, 0x26, 0x27}));
    // An extra check by a second reader, left out where the program is not installed; the checks
    // through libdvbpsi stand without it.
    if (tsfix::have_program("ffprobe")) {
        // FFmpeg's demultiplexer takes the KLV entry for SMPTE KLV metadata.
        const std::string path = kd::rooted("/klv.ts");
        std::ofstream f(path, std::ios::binary);
        std::vector<tsPkt> pmt = carousel_packets(t.pmt_rdrs[0]);
        for (int i = 0; i < 40; ++i) {
            // One PAT and one PMT packet are repeated 40 times with rising counters, since a
            // repeated counter would mark the packets as duplicates. at(0) throws on an empty
            // carousel where an index would read past the end.
            tsPkt pat_pkt = t.pat_pkt, pmt_pkt = pmt.at(0);
            tsphSetContinuityCounter(&pat_pkt, uint8_t(i & 15));
            tsphSetContinuityCounter(&pmt_pkt, uint8_t(i & 15));
            f.write(reinterpret_cast<const char *>(&pat_pkt), sizeof pat_pkt);
            f.write(reinterpret_cast<const char *>(&pmt_pkt), sizeof pmt_pkt);
        }
        // Closed before ffprobe starts, so that nothing is still in the stream's buffer when the
        // file is read.
        f.close();
        const std::string out = rigproc::capture({"ffprobe", "-v", "error", "-show_entries", "stream=id,codec_name",
                                                  "-of", "csv=p=0", path})
                                    .text;
        EXPECT_NE(out.find("klv,0x300"), std::string::npos) << out;
    }
    // Program 2 names no CA session and had no descriptors, so an entry here would have leaked
    // over from program 1.
    PmtSeen p2 = read_pmt(t.pmt_rdrs[1], 2);
    EXPECT_EQ(p2.pcr_pid, 0x111);
    EXPECT_TRUE(p2.info.empty());

    // The CAT announces the transmitter's EMMs.
    ASSERT_NE(mo->biss2ca_tx, nullptr);
    // The first, empty element only says that a CAT was decoded; the descriptor for the session's
    // EMM PID is the one entry after it.
    auto cat = read_cat(t.cat_pkt);
    uint8_t emm[12];
    ca_descr_init_biss2ca(emm, sizeof emm, uint16_t(ca->biss2ca_emm_pid), uint16_t(ca->biss2ca_esid), 0x22);
    EXPECT_EQ(cat, (std::vector<std::vector<uint8_t>>{{}, {emm, emm + 12}}));

    SdtSeen sdt = read_sdt(t.sdt_rdr, 0x33);
    EXPECT_EQ(sdt.onid, 0x22);
    // Only the name was overridden, so program 11 keeps the provider it had in the input.
    EXPECT_EQ(sdt.services,
              (std::map<int, std::pair<std::string, std::string>>{{11, {"Prov", "Renamed"}}, {2, {"Prov", "Svc 2"}}}));
}

TEST_F(Outputs, VersionRulesAcrossUpdatesAndRebuilds)
{
    input_with_programs(101, 2);
    cfg_tx *tx = net_output(0);
    cfg_tx_input *s1 = service(tx, 101, 1);
    service(tx, 101, 2);
    sync();
    manager_output *mo = manager_outputs_find_by_id(0);
    ASSERT_NE(mo, nullptr);
    output_table_config_t &t = mo->tables;
    // Three different starts: the PAT counts from 0, a PMT takes over the input's version and the
    // SDT begins at 1. The later steps are reckoned from these.
    EXPECT_EQ(t.pat_ver, 0);
    EXPECT_EQ(t.pmt_data[0].pmt.pmt_version, 4); // the input's
    EXPECT_EQ(t.sdt_ver, 1);

    // Nothing changed: every version stays.
    manager_output_update_program_tables(mo, 0);
    EXPECT_EQ(t.pat_ver, 0);
    EXPECT_EQ(t.pmt_data[0].pmt.pmt_version, 4);
    EXPECT_EQ(t.sdt_ver, 1);
    EXPECT_EQ(read_pmt(t.pmt_rdrs[0], 1).version, 4);

    // A PAT rebuilt twice before it went out keeps one version; once sent, it steps.
    __manager_output_update_pat(mo, nullptr);
    // The second build in a row, with the first not marked as sent. No receiver can have seen that
    // version, so it is used again.
    __manager_output_update_pat(mo, nullptr);
    EXPECT_EQ(read_pat(t.pat_pkt).version, 0);
    // Set by hand in place of the send path. The next build steps the version from 0 to 1 and
    // clears the mark, so a further build before sending would keep 1.
    t.pat_sent = 1;
    __manager_output_update_pat(mo, nullptr);
    EXPECT_EQ(read_pat(t.pat_pkt).version, 1);
    EXPECT_EQ(t.pat_sent, 0u);

    // New PID maps step that program's PMT by one.
    mcftest::must(cfg_tx_pid_map_add(s1, "Audio", 0x102), "a new PID map")->out_pid = 0x222;
    // The counter is what tells the output that this service's maps are new. Only the first
    // service's is raised, so the second program's PMT stays at 4.
    s1->version_pid_maps++;
    manager_output_sync_tables_on_cfg_change(mo, tx, 0);
    EXPECT_EQ(t.pmt_data[0].pmt.pmt_version, 5);
    EXPECT_EQ(t.pmt_data[1].pmt.pmt_version, 4);
    PmtSeen p1 = read_pmt(t.pmt_rdrs[0], 1);
    EXPECT_EQ(p1.version, 5);
    EXPECT_EQ(p1.es[1].pid, 0x222);

    // Switched off and on: PAT and PMTs one above the saved versions, the SDT two.
    tx->dest_transmit = DEST_XMIT_OFF;
    // The manager goes, and its versions are saved in the configuration row, which outlives it.
    // The reference t points into the deleted manager and must not be used from here on.
    sync();
    EXPECT_EQ(manager_outputs_find_by_id(0), nullptr);
    EXPECT_EQ(tx->tx_tbl_state.pat_ver, 1);
    EXPECT_EQ(tx->tx_tbl_state.sdt_ver, 1);
    ASSERT_EQ(tx->tx_tbl_state.tx_pmt_count, 2);
    tx->dest_transmit = DEST_XMIT_ON;
    sync();
    mo = manager_outputs_find_by_id(0);
    ASSERT_NE(mo, nullptr);
    // Saved 1, now 2. The PMTs go from 5 to 6 and from 4 to 5, each from its own saved version,
    // and the SDT goes from 1 to 3.
    EXPECT_EQ(read_pat(mo->tables.pat_pkt).version, 2);
    EXPECT_EQ(read_pmt(mo->tables.pmt_rdrs[0], 1).version, 6);
    EXPECT_EQ(read_pmt(mo->tables.pmt_rdrs[1], 2).version, 5);
    EXPECT_EQ(read_sdt(mo->tables.sdt_rdr, 0x33).version, 3);
}

TEST_F(Outputs, TablesRegeneratedInPlaceKeepTheirContinuityCounters)
{
    input_with_programs(101, 1);
    cfg_tx *tx = net_output(0);
    service(tx, 101, 1);
    sync();
    manager_output *mo = manager_outputs_find_by_id(0);
    ASSERT_NE(mo, nullptr);
    output_table_config_t &t = mo->tables;
    // As after some packets sent: the send path steps the PAT's counter
    // apart and the CAT's in its packet.
    t.pat_pkt_cc = 7;
    // The two counters are kept in different places, so a rebuild could lose one and keep the
    // other. The values 7 and 5 differ from each other and from a fresh 0.
    tsphSetContinuityCounter(&t.cat_pkt, 5);
    manager_output_sync_tables_on_cfg_change(mo, tx, 0);
    EXPECT_EQ(t.pat_pkt_cc, 7);
    EXPECT_EQ(int(tsphGetContinuityCounter(&t.cat_pkt)), 5);
    // No service has a CA session, so the decoded CAT is the marker element alone; a damaged one
    // would give 0.
    EXPECT_EQ(read_cat(t.cat_pkt).size(), 1u); // still a whole CAT
}

TEST_F(Outputs, AtscTablesStepOnceAboveSavedVersions)
{
    // Taken before the output exists and compared with a second reading after the STT is decoded,
    // so the table's time has to lie between the two however slow the test runs.
    const int64_t before = std::time(nullptr); // the STT's time is read in between
    input_with_programs(101, 2);
    cfg_tx *tx = net_output(0);
    tx->dest_tables_type = TABLES_TYPE_ATSC_TERRESTRIAL;
    service(tx, 101, 1);
    service(tx, 101, 2);
    sync();
    manager_output *mo = manager_outputs_find_by_id(0);
    ASSERT_NE(mo, nullptr);
    const output_table_config_t &t = mo->tables;
    EXPECT_EQ(t.vct_info.num_channels_in_section, 2);
    EXPECT_GT(t.vct_pkts_used, 0);
    EXPECT_EQ(t.rrt_pkts_used, 6);
    EXPECT_EQ(t.eit_pkts[0], 2);
    EXPECT_EQ(t.mgt_ver, 0);
    // The STT carries UTC once its offset is taken off.
    tsPkt stt_pkt = t.stt_pkt;
    TStt *stt = nullptr;
    ASSERT_EQ(tsGetStt(&stt_pkt, &stt), 0);
    EXPECT_EQ(tsTestCRC(tsGetSttBase(stt)), 1);
    // The STT counts seconds from the start of GPS time, 6 January 1980, which is 315964800 in
    // Unix time. GPS time has no leap seconds, so the offset carried in the table is taken off to
    // reach UTC.
    const int64_t utc = int64_t(tsGetSttSystemTime(stt)) - tsGetSttGpsUtcOffset(stt) + 315964800;
    EXPECT_GE(utc, before);
    EXPECT_LE(utc, int64_t(std::time(nullptr)));
    // Off and on again makes the output anew, with the versions of the first run saved in its row.
    tx->dest_transmit = DEST_XMIT_OFF;
    sync();
    tx->dest_transmit = DEST_XMIT_ON;
    sync();
    mo = manager_outputs_find_by_id(0);
    ASSERT_NE(mo, nullptr);
    // 0 before and 1 now: one step for the whole rebuild, though the MGT depends on the other
    // tables, each of which steps as well.
    EXPECT_EQ(mo->tables.mgt_ver, 1);
    // Every ATSC table of the rebuilt output, read back by libdvbpsi.
    const output_table_config_t &u = mo->tables;
    using Seen = std::map<std::pair<int, int>, int>;
    EXPECT_EQ(read_atsc({u.mgt_pkt}), (Seen{{{0xC7, 0}, 1}}));
    // The VCT's extension is the transport stream id, 0x33, set by net_output().
    EXPECT_EQ(read_atsc({u.vct_pkts, u.vct_pkts + u.vct_pkts_used}), (Seen{{{0xC8, 0x33}, 1}}));
    // Slot 2 stands for the others here: it holds one packet for each of the two channels, whose
    // source ids are 1 and 2. The loop below checks the versions of all the slots.
    EXPECT_EQ(read_atsc({u.eit_pkt[2][0], u.eit_pkt[2][1]}), (Seen{{{0xCB, 1}, 1}, {{0xCB, 2}, 1}}));
    EXPECT_EQ(mo->tables.vct_ver, 1);
    EXPECT_EQ(mo->tables.rrt_ver, 1);
    for (int k = 0; k < MO_EIT_SLOTS; ++k)
        EXPECT_EQ(mo->tables.eit_ver[k], 1) << k;
}

TEST_F(Outputs, OnePacketPatHoldsFortyTwoPrograms)
{
    // 45 is three more than fit. A packet has 183 bytes after its header and pointer field, a PAT
    // needs 12 for its header and CRC, and each program takes 4: 171 / 4 gives 42.
    input_with_programs(101, 45);
    cfg_tx *tx = net_output(0);
    for (int pnu = 1; pnu <= 45; ++pnu)
        service(tx, 101, pnu);
    sync();
    manager_output *mo = manager_outputs_find_by_id(0);
    ASSERT_NE(mo, nullptr);
    // All 45 programs keep a place in the output's list; what does not fit is left out of the
    // tables, not out of the list.
    EXPECT_EQ(mo->tables.num_pmts, 45);
    EXPECT_EQ(read_pat(mo->tables.pat_pkt).programs.size(), size_t(PAT_MAX_PROGRAMS));
    // Index 41 is the 42nd program, the last one the PAT lists. From index 42 on the PMT carousels
    // have no section, so no PMT goes out that the PAT does not name.
    EXPECT_TRUE(section_reader_has_section(mo->tables.pmt_rdrs[41]));
    EXPECT_FALSE(section_reader_has_section(mo->tables.pmt_rdrs[42]));
    EXPECT_EQ(log_.count("left out"), 4); // three PMTs and the PAT
}

TEST_F(Outputs, CaSessionChangeRebuildsEveryOutputUsingItInOneSync)
{
    input_with_programs(101, 1);
    biss_ca_session(3);
    for (int id : {0, 1}) {
        cfg_tx *tx = net_output(id, id ? "239.9.9.8" : "239.9.9.9");
        // Outputs 0 and 1 share session 3. Output 2 carries the same program without a session and
        // must run on untouched.
        service(tx, 101, 1)->ca_session_id = 3;
    }
    cfg_tx *other = net_output(2, "239.9.9.7");
    service(other, 101, 1);
    sync();
    ASSERT_EQ(manager_outputs_count(), 3u);
    // The first build logged its own "Added" lines, which would spoil the counts below.
    log_.clear();
    {
        mcf::write_lock lock;
        manager_outputs_update_program_tables_for_ca_session(3);
    }
    // No sync() follows the call, so the deletions and the new builds both took place within it,
    // and each output was rebuilt once.
    EXPECT_EQ(log_.count("MCF: Output 0 Deleted"), 1);
    EXPECT_EQ(log_.count("MCF: Output 1 Deleted"), 1);
    EXPECT_EQ(log_.count("MCF: Output 2 Deleted"), 0);
    EXPECT_EQ(log_.count("MCF: Output 0 Added"), 1);
    EXPECT_EQ(log_.count("MCF: Output 1 Added"), 1);
    EXPECT_EQ(manager_outputs_count(), 3u);
}

TEST_F(Outputs, InputsEmmsAndEcmsGiveTheReceiverItsWords)
{
    input_with_programs(101, 1);
    const std::string dir = kd::rooted("/keys");
    // The directory is made under the test's root, while the configuration names the file as
    // /keys/rx.pem: the path in the row does not include that root.
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(key_dir() + "rx_key.pem", dir + "/rx.pem");
    cfg_tx *tx = net_output(0);
    std::snprintf(tx->priv_key_file, sizeof tx->priv_key_file, "/keys/rx.pem");
    service(tx, 101, 1);
    sync();
    manager_output *mo = manager_outputs_find_by_id(0);
    ASSERT_NE(mo, nullptr);
    ASSERT_NE(mo->biss2ca_rx, nullptr);
    // The row receives the id of the output's key as text; the size constant counts the closing
    // zero, hence the 1 taken off.
    EXPECT_EQ(std::strlen(tx->ekid), size_t(BISS2CA_EKID_TEXT_SIZE - 1));
    EXPECT_EQ(log_.count("Output 0 CA RX session ACTIVE"), 1);

    // A transmitter entitling this receiver, as a head end upstream would.
    biss2ca_tx *head = biss2ca_tx_ctor(4386, 0x22, 2000000);
    // The transmitter has to be given the receiver's public key before the EMM is prepared,
    // because the EMM is made for the entitled keys. The receiver holds the matching private key,
    // so it can open what is prepared here.
    ASSERT_EQ(biss2ca_tx_entitle_rx_key(head, read_file(key_dir() + "rx_key.pub.pem").c_str()), 0);
    ASSERT_EQ(biss2ca_tx_prepare_emm(head), 0);
    std::vector<uint8_t> emm(4096), ecm(4096);
    ASSERT_GT(biss2ca_tx_get_emm_index(head, emm.data(), emm.size(), 0), 0);
    ASSERT_GT(biss2ca_tx_get_ecm(head, ecm.data(), ecm.size()), 0);
    manager_outputs_process_emm_for_input(102, emm.data()); // an input the output does not use
    EXPECT_FALSE(biss2ca_rx_is_entitled(mo->biss2ca_rx));
    manager_outputs_process_emm_for_input(101, emm.data());
    EXPECT_EQ(log_.count("Output 0 EMM authorized"), 1);
    // The ECM comes after the EMM, because the receiver needs what the EMM carries to read the
    // session words in it.
    manager_outputs_process_ecm_for_input(101, ecm.data());
    uint8_t want[16], got[16];
    biss2ca_tx_get_sw(head, want);
    // A session word is asked for by parity, even or odd, so the receiver is asked for the one the
    // transmitter is using now.
    ASSERT_EQ(biss2ca_rx_get_session_word(mo->biss2ca_rx, biss2ca_tx_get_sw_parity(head), got), 1);
    EXPECT_EQ(std::memcmp(want, got, 16), 0);

    // The input's stream is lost: the receiver forgets its words and waits
    // for the next EMM, whatever the stream brings when it comes back.
    manager_input *in = manager_inputs_find_by_id(101);
    ASSERT_NE(in, nullptr);
    // The input has to count as streaming first, since the monitor can only find the loss of a
    // stream that was there. The step back of a second then makes it overdue.
    manager_input_update_stream_status(in);
    in->last_rx_ns.fetch_sub(1000000000);
    manager_inputs_datapath_monitor_for_stream_loss();
    EXPECT_EQ(log_.count("Output 0 reset BISS CA state"), 1);
    // The same parity gave a word before the loss and gives none now, so the old word is gone and
    // not merely unused.
    EXPECT_EQ(biss2ca_rx_get_session_word(mo->biss2ca_rx, biss2ca_tx_get_sw_parity(head), got), 0);
    biss2ca_tx_dtor(head);

    // A key file over 2048 bytes is a read failure: the output runs without a receiver.
    std::ofstream(dir + "/big.pem") << std::string(2049, 'A');
    // The key is read when the output is built, so the new path has no effect until the output is
    // deleted and made again by sync().
    std::snprintf(tx->priv_key_file, sizeof tx->priv_key_file, "/keys/big.pem");
    std::snprintf(tx->dest_node, sizeof tx->dest_node, "239.9.9.9");
    manager_outputs_delete(0);
    sync();
    mo = manager_outputs_find_by_id(0);
    ASSERT_NE(mo, nullptr);
    EXPECT_EQ(mo->biss2ca_rx, nullptr);
    EXPECT_EQ(log_.count("Output 0 Failed read BISS CA rx key file"), 1);
}

TEST_F(Outputs, EmmPreparationRunsOffTheDataPath)
{
    input_with_programs(101, 1);
    biss_ca_session(0);
    cfg_tx *tx = net_output(0);
    service(tx, 101, 1)->ca_session_id = 0;
    sync();
    manager_output *mo = manager_outputs_find_by_id(0);
    ASSERT_NE(mo, nullptr);
    ASSERT_NE(mo->biss2ca_tx, nullptr);
    // Clears what the build itself left due, so that the mark seen after the entitlement can only
    // come from that.
    manager_outputs_prepare_due_emms();
    EXPECT_FALSE(mo->emm_prepare_due);
    {
        mcf::write_lock lock; // the entitlement itself is cheap; its RSA work is not done here
        // Called under the write lock and returns with the work only marked as due. The slow part
        // is done later on the loop, so the lock is not held for it.
        manager_outputs_entitle_key_for_ca_session(0, read_file(key_dir() + "rx_key.pub.pem").c_str());
    }
    EXPECT_TRUE(mo->emm_prepare_due);
    // Prepared on the loop once the lock is released.
    EXPECT_TRUE(mcftest::run_loop_until([&] { return !mo->emm_prepare_due; }, 60.0));
    // Marked again by hand, to have work waiting while the transmitter's lock is taken.
    mo->emm_prepare_due = true;
    // While the loop prepares, the data path does not wait for the transmitter.
    mo->ca_tx_mutex.lock();
    // This thread holds the lock, so the attempt comes from a second one, as the data path's
    // would. It must fail at once and not block.
    std::thread mux([&] { EXPECT_FALSE(manager_output_ca_tx_try_lock(mo)); });
    mux.join();
    mo->ca_tx_mutex.unlock();
    // With the lock free again, the preparation that was due can run and clears its mark.
    manager_outputs_prepare_due_emms();
    EXPECT_FALSE(mo->emm_prepare_due);
    // Play-out takes the prepared set in at the start of its next EMM cycle.
    ASSERT_TRUE(manager_output_ca_tx_try_lock(mo));
    tsPkt *emm = nullptr;
    // The reader gives a packet only at positions where one is due, so positions are tried until
    // the first. Reading is also what takes the new set in, which is why the section count is
    // checked after it.
    for (int32_t pos = 0; !emm && pos < 1000000; ++pos)
        emm = biss2ca_tx_emm_read(mo->biss2ca_tx, pos);
    ASSERT_NE(emm, nullptr);
    EXPECT_EQ(biss2ca_tx_get_emm_sections_used(mo->biss2ca_tx), 1);
    // The lock taken above is given back here; while it is held, no other holder can use this
    // transmitter.
    manager_output_ca_tx_unlock(mo);
}

TEST_F(Outputs, TmrAlarmFollowsTableInjection)
{
    input_with_programs(101, 1);
    cfg_tx *tx = net_output(0);
    service(tx, 101, 1);
    sync();
    manager_output *mo = manager_outputs_find_by_id(0);
    ASSERT_NE(mo, nullptr);
    // Both fields are set by hand, as if table injection had failed three times since the last
    // check.
    mo->table_injection_is_failing = 1;
    mo->inject_errors_counter = 3;
    manager_outputs_datapath_check_alarm_state();
    manager_outputs_datapath_check_alarm_state(); // still failing? no: cleared by the first pass
    // The first pass sets the alarm and takes the failing mark back; the second finds no new
    // failure and clears the alarm. One line of each kind shows that a pass logs a change and not
    // a state.
    EXPECT_EQ(log_.count("MCF: Output 0 TMR too low alarm SET."), 1);
    EXPECT_EQ(log_.count("MCF: Output 0 TMR too low alarm CLEAR."), 1);
    // Once over two passes: the count belongs to the interval that has just ended and is not told
    // again in the next.
    EXPECT_EQ(log_.count("MCF: Output 0 inject errors this interval 3."), 1);
    EXPECT_EQ(mo->tmr_too_low_alarm_is_set.load(), 0u);
}

} // namespace
