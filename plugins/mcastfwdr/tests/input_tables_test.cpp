// Input table processing: what an input learns from its PAT, PMTs, SDT and
// CAT, fed packet by packet from an FFmpeg stream and from hand-made
// sections with the edge cases (versions, bad CRC, wrong ids, oversize).
#include "engine_fixture.h"
#include "log_flood.h"
#include "ts_fixtures.h"

#include "router/table_handlers.h"
#include "tables/input_tables.h"
#include "base/mcf_state.h"
#include "control/mcf_control.h"
#include "ingress/manager_input.h"
#include "inputs/manager_inputs.h"
#include "base/status_queue.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using kdtest::LogCapture;

// What the listener callbacks report, in order of arrival. A program of -1 in pgm means the whole
// input was reported at once, as when its last missing PMT arrives; later changes carry the
// program number.
struct Heard {
    std::vector<std::pair<int, int>> pgm; // (input, program or -1)
    int sdt = 0;
    std::vector<std::pair<int, size_t>> emm, ecm;
};
// The callbacks below are lambdas without captures, as plain function pointers need, so they reach
// the running test's record through this pointer. It must be set before the listener is installed.
Heard *g_heard;

const input_tables_listener kListener{
    [](int id, int pnu) { g_heard->pgm.emplace_back(id, pnu); },
    [](int) { g_heard->sdt++; },
    [](int id, const uint8_t *, size_t len) { g_heard->emm.emplace_back(id, len); },
    [](int id, const uint8_t *, size_t len) { g_heard->ecm.emplace_back(id, len); },
};

// A long-form section with its CRC: table id, extension, version, body.
std::vector<uint8_t> section(uint8_t table_id, uint16_t ext, int version, const std::vector<uint8_t> &body)
{
    // Eight header bytes: the length in bytes 1 and 2 is filled in below, 0xC1 sets the reserved
    // bits and "current" around the five-bit version, and the two zeros make this section 0 of 0.
    // The body therefore starts at offset 8, which the tests rely on when they damage single
    // bytes.
    std::vector<uint8_t> s = {table_id, 0, 0, uint8_t(ext >> 8), uint8_t(ext), uint8_t(0xC1 | version << 1), 0, 0};
    s.insert(s.end(), body.begin(), body.end());
    s.insert(s.end(), 4, 0);
    // The length field counts what follows it, CRC included, so it is the total minus 3. A body of
    // 300 bytes gives 312 in total and a length of 309 (0x135), stored as 0xB1 0x35.
    const size_t sl = s.size() - 3;
    s[1] = uint8_t(0xB0 | sl >> 8);
    s[2] = uint8_t(sl);
    // The CRC covers the header too, so it comes last, once the length is in place. A test that
    // edits a finished section must call this again unless it wants a CRC error.
    tsUpdateCRC(reinterpret_cast<TTableBase *>(s.data()));
    return s;
}

// Each program takes four bytes: its number, then a 13-bit PID under three reserved bits. Program
// number 0 stands for the NIT, so its PID ends up in nit_pid and not among the programs.
std::vector<uint8_t> pat(int version, const std::vector<std::pair<int, int>> &programs)
{
    std::vector<uint8_t> b;
    for (auto [pnu, pid] : programs)
        b.insert(b.end(), {uint8_t(pnu >> 8), uint8_t(pnu), uint8_t(0xE0 | pid >> 8), uint8_t(pid)});
    return section(0x00, 0x0815, version, b);
}

struct Es {
    uint8_t type;
    int pid;
};
// Builds a PMT whose info bytes are raw program descriptors. In the finished section the PCR PID
// is at offsets 8 and 9, the information length at 10 and 11, and the first stream follows the
// information, at 12 when there is none. The streams carry no descriptors of their own.
std::vector<uint8_t> pmt(int pnu, int version, int pcr, const std::vector<uint8_t> &info, const std::vector<Es> &es)
{
    std::vector<uint8_t> b = {uint8_t(0xE0 | pcr >> 8), uint8_t(pcr), uint8_t(0xF0 | info.size() >> 8),
                              uint8_t(info.size())};
    b.insert(b.end(), info.begin(), info.end());
    for (auto e : es)
        b.insert(b.end(), {e.type, uint8_t(0xE0 | e.pid >> 8), uint8_t(e.pid), 0xF0, 0});
    return section(0x02, uint16_t(pnu), version, b);
}

std::vector<uint8_t> sdt_section(int version, const std::vector<std::pair<int, std::string>> &services,
                                 uint8_t table_id = 0x42)
{
    std::vector<uint8_t> b = {0x00, 0x01, 0xFF};
    for (auto &[pnu, name] : services) {
        // The loop holds one service descriptor: tag and length (2 bytes), service type, an empty
        // provider name's length and the name's length (3 bytes), then the name. "One" gives a
        // loop of 8 and a descriptor length of 6. Both the descriptor length and the name length
        // are single bytes, so a name may have at most 252 characters.
        const size_t loop = name.size() + 5;
        b.insert(b.end(), {uint8_t(pnu >> 8), uint8_t(pnu), 0xFD, uint8_t(0x80 | loop >> 8), uint8_t(loop), 0x48,
                           uint8_t(name.size() + 3), 0x01, 0x00, uint8_t(name.size())});
        b.insert(b.end(), name.begin(), name.end());
    }
    return section(table_id, 0x0815, version, b);
}

// Feeds table packets straight to the handlers of input 100, without network or PID index, and
// records what the listener hears. The FFmpeg stream is made once for the suite; the input, its
// tables, the record and the continuity counters are new for each test.
class InputTables : public mcftest::EngineTest {
protected:
    static void SetUpTestSuite()
    {
        // Without ffmpeg the stream stays empty and only the test that needs it is skipped; the
        // others build their own sections.
        if (!tsfix::have_program("ffmpeg"))
            return;
        dir_ = new tsfix::TempDir;
        const std::string path = (dir_->path / "two.ts").string();
        // Four output streams in two programs: A has streams 0 and 1, B has 2 and 3, with the one
        // audio source mapped into both. FFmpeg numbers elementary PIDs from 256 and PMT PIDs from
        // 4096, so B has video on 258, audio on 259 and its PMT on 4097.
        std::vector<std::string> args = rigproc::words(
            "ffmpeg -v error -nostdin -f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine=frequency=440 "
            "-f lavfi -i testsrc2=size=64x48:rate=25 -map 0:v -map 1:a -map 2:v -map 1:a "
            "-c:v mpeg2video -b:v 300k -c:a mp2 -t 1 -program title=A:st=0:st=1 -program title=B:st=2:st=3 "
            "-muxrate 3000000 -mpegts_flags +resend_headers -threads 1 -f mpegts");
        args.push_back(path);
        if (rigproc::run(args) == 0)
            stream_ = tsfix::read_file(path);
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        EngineTest::SetUp();
        rx_ = net_input(100, "239.1.1.1", 5000);
        {
            // The sync creates the manager for the new input and runs under the write lock. The
            // inner block ends the lock before the lookups that follow.
            mcf::write_lock lock;
            manager_input_output_sync(0);
        }
        mi_ = manager_inputs_find_by_id(100);
        ASSERT_NE(mi_, nullptr);
        ASSERT_NE(mi_->tables, nullptr);
        // The record goes in before the listener, and TearDown takes them away in the opposite
        // order, so no callback finds a null g_heard.
        g_heard = &heard_;
        input_tables_set_listener(&kListener);
    }
    void TearDown() override
    {
        input_tables_set_listener(nullptr);
        g_heard = nullptr;
        EngineTest::TearDown();
    }

    // What the PID index would do for the input's table PIDs.
    int feed(tsPkt *p)
    {
        // Dispatches by PID and returns the handler's result, or 0 for a PID that no table uses.
        // The tests see 1 when a table is taken for the first time or completes the set, 2 when a
        // PMT changes afterwards, and 0 when nothing is taken or the section is not yet complete.
        const int pid = tsphGetPid(p);
        input_table_info *t = mi_->tables;
        if (pid == 0x00)
            return process_pkt_pat(nullptr, p, mi_, nullptr);
        if (pid == 0x01)
            return process_pkt_cat(nullptr, p, mi_, nullptr);
        if (pid == 0x11)
            return process_pkt_sdt(nullptr, p, mi_, nullptr);
        // The EMM and ECM PIDs count only once their demultiplexer exists, which happens when a
        // CAT or a PMT with a CA descriptor has been read.
        if (t->ca.emm_dmux && pid == t->ca.emm_pid)
            return process_pkt_emm(nullptr, p, mi_, nullptr);
        if (t->ca.ecm_dmux && pid == t->ca.ecm_pid)
            return process_pkt_ecm(nullptr, p, mi_, nullptr);
        // PMT PIDs are known only from an accepted PAT, so a PMT sent before one reaches no
        // handler and yields 0.
        for (int i = 0; i < t->num_programs; ++i)
            if (t->services[i].pmt.pmt_pid == pid)
                return process_pkt_pmt(&t->services[i], p, mi_, nullptr);
        return 0;
    }
    // Splits a section into packets and feeds them all. The result is that of the last packet, the
    // one that completes the section.
    int send(const std::vector<uint8_t> &sec, uint16_t pid)
    {
        std::vector<tsPkt> pkts(32);
        const int n = packetize_section(pkts.data(), unsigned(pkts.size()),
                                        reinterpret_cast<const TTableBase *>(sec.data()), pid);
        EXPECT_GT(n, 0);
        int rc = 0;
        for (int i = 0; i < n; ++i) {
            // The four-bit counter runs on per PID across calls, 15 being followed by 0, so that
            // successive sections look like one unbroken stream.
            tsphSetContinuityCounter(&pkts[size_t(i)], cc_[pid]);
            cc_[pid] = uint8_t((cc_[pid] + 1) & 15);
            rc = feed(&pkts[size_t(i)]);
        }
        return rc;
    }
    std::vector<std::string> status_names()
    {
        // Status changes are queued, so the queue is run first; otherwise the rows would show an
        // older state. Each row reads "number:name:CA status".
        mcf_status_queue_periodic_check();
        std::vector<std::string> v;
        for (int i = 0; i < rx_->ingress_pgm_status_count; ++i)
            v.push_back(std::to_string(rx_->ingress_pgm_status[i].pgm_num) + ":" + rx_->ingress_pgm_status[i].pgm_name +
                        ":" + std::to_string(rx_->ingress_pgm_status[i].ca_status));
        return v;
    }

    static inline tsfix::TempDir *dir_ = nullptr;
    static inline std::vector<uint8_t> stream_;
    cfg_rx *rx_ = nullptr;
    manager_input *mi_ = nullptr;
    Heard heard_;
    uint8_t cc_[8192] = {};
};

TEST_F(InputTables, FfmpegStreamPopulatesProgramsWithSdtNames)
{
    if (stream_.empty())
        GTEST_SKIP() << "ffmpeg could not make the test stream";
    LogCapture log;
    // The bound leaves out an incomplete packet at the end of the file.
    for (size_t i = 0; i + 188 <= stream_.size(); i += 188)
        feed(reinterpret_cast<tsPkt *>(stream_.data() + i));
    const input_table_info *t = mi_->tables;
    EXPECT_TRUE(t->populated);
    ASSERT_EQ(t->num_programs, 2);
    EXPECT_EQ(t->services[0].pmt.pnu, 1);
    EXPECT_EQ(t->services[0].pmt.pmt_pid, 4096);
    EXPECT_EQ(t->services[0].pmt.pcr_pid, 256);
    ASSERT_EQ(t->services[1].pmt.num_pmt_entries, 2);
    EXPECT_EQ(t->services[1].pmt.pmt_entries[0].elementary_pid, 258);
    EXPECT_EQ(t->services[1].pmt.pmt_entries[0].stream_type, 0x02);
    EXPECT_EQ(t->services[1].pmt.pmt_entries[1].ingress_id, 100);
    EXPECT_EQ(t->sdt.num_service_info, 2);
    EXPECT_STREQ(t->sdt.service_info[1].provider.string, "FFmpeg");
    // Repeated tables change nothing: one population, one SDT read.
    EXPECT_EQ(log.count("All PMT tables populated!"), 1);
    EXPECT_EQ(log.count("SDT tables_changed"), 1);
    EXPECT_EQ(heard_.pgm, (std::vector<std::pair<int, int>>{{100, -1}}));
    EXPECT_EQ(heard_.sdt, 1);
    // The rows were added with program numbers (the SDT came later), then named.
    EXPECT_EQ(status_names(), (std::vector<std::string>{"1:A:0", "2:B:0"}));

    // The lookup needs a known input, a program of that input and one of the program's elementary
    // PIDs; failing any of these it gives -1.
    EXPECT_EQ(input_table_info_get_ingress_id(100, 2, 259), 100);
    EXPECT_EQ(input_table_info_get_ingress_id(100, 0, 259), -1);
    EXPECT_EQ(input_table_info_get_ingress_id(100, 2, 4097), -1); // the PMT PID
    EXPECT_EQ(input_table_info_get_ingress_id(101, 2, 259), -1);
    EXPECT_TRUE(input_table_info_is_pmt_pid(t, 4097));
    EXPECT_FALSE(input_table_info_is_pmt_pid(t, 258));
    EXPECT_TRUE(input_table_info_is_data_pid(t, 258));
}

TEST_F(InputTables, PatVersionsAndRefusals)
{
    LogCapture log;
    EXPECT_EQ(send(pat(1, {{0, 0x10}, {1, 0x100}, {2, 0x200}}), 0), 1);
    input_table_info *t = mi_->tables;
    EXPECT_EQ(t->pat_version, 1);
    EXPECT_EQ(t->nit_pid, 0x10);
    EXPECT_EQ(t->ts_id, 0x0815);
    ASSERT_EQ(t->num_programs, 2);
    EXPECT_EQ(log.count("MCF: Input 100 PAT tables_changed (version -1 to 1), Programs 2"), 1);
    EXPECT_EQ(log.count("pnu 2, pmt pid 512"), 1);

    // Same version with other content; only program 0; bad CRC; a CAT id.
    EXPECT_EQ(send(pat(1, {{3, 0x300}}), 0), 0);
    // A PAT with nothing but the NIT entry is refused whole: the version stays at 1, as checked
    // below.
    EXPECT_EQ(send(pat(2, {{0, 0x10}}), 0), 0);
    auto bad = pat(3, {{3, 0x300}});
    bad.back() ^= 1;
    EXPECT_EQ(send(bad, 0), 0);
    EXPECT_EQ(log.count("Input 100 PAT failed CRC check"), 1);
    auto wrong_id = pat(4, {{3, 0x300}});
    wrong_id[0] = 0x01;
    // With the CRC made right again, the table id is the only reason left to refuse this section.
    tsUpdateCRC(reinterpret_cast<TTableBase *>(wrong_id.data()));
    EXPECT_EQ(send(wrong_id, 0), 0);
    EXPECT_EQ(t->num_programs, 2);
    EXPECT_EQ(t->pat_version, 1);

    // A truncated section (its second packet never comes) is not taken.
    std::vector<std::pair<int, int>> many;
    // Sixty programs make 8 + 240 + 4 = 252 bytes. The first packet has room for 183 section bytes
    // after its header and pointer field, so a second one is needed.
    for (int i = 1; i <= 60; ++i)
        many.emplace_back(i, 0x100 + i);
    auto big = pat(5, many);
    std::vector<tsPkt> pkts(4);
    ASSERT_EQ(packetize_section(pkts.data(), 4, reinterpret_cast<const TTableBase *>(big.data()), 0), 2);
    tsphSetContinuityCounter(&pkts[0], cc_[0]);
    EXPECT_EQ(feed(&pkts[0]), 0);
    EXPECT_EQ(t->num_programs, 2);
    // A new version replaces everything learnt.
    cc_[0] = uint8_t((cc_[0] + 1) & 15);
    // The lone packet above used up one counter value, hence the step by hand before this send.
    // The section starting here displaces the unfinished one.
    EXPECT_EQ(send(pat(6, {{7, 0x700}}), 0), 1);
    EXPECT_EQ(t->num_programs, 1);
    // Version 6 has no program 0, so the NIT PID falls back to 8191, the null packet PID, instead
    // of keeping 0x10.
    EXPECT_EQ(t->nit_pid, 8191);
    EXPECT_NE(input_table_info_get_service(t, 7), nullptr);
    EXPECT_EQ(input_table_info_get_service(t, 1), nullptr);
}

TEST_F(InputTables, PmtsPopulateThenReportEachChangeWithCaStatus)
{
    LogCapture log;
    send(pat(1, {{1, 0x100}, {2, 0x200}}), 0);
    input_table_info *t = mi_->tables;
    // The SDT is not read before every PMT is known.
    EXPECT_EQ(send(sdt_section(0, {{1, "One"}}), 0x11), 0);
    EXPECT_EQ(t->sdt_version, -1);

    // A CA descriptor (tag 0x09) with system 0x2610 and PID 0xE300, which is 0x300 without its
    // three reserved bits, then a scrambling descriptor (tag 0x65) with mode 0x10.
    const std::vector<uint8_t> ca = {0x09, 0x04, 0x26, 0x10, 0xE3, 0x00, 0x65, 0x01, 0x10};
    // Taken, yet the result is 0 and nothing is reported, because program 2 still lacks its PMT.
    EXPECT_EQ(send(pmt(1, 3, 0x101, ca, {{0x1B, 0x101}, {0x0F, 0x102}}), 0x100), 0);
    EXPECT_FALSE(t->populated);
    EXPECT_EQ(t->services[0].pmt.ca_sys_id, 0x2610);
    EXPECT_EQ(t->services[0].pmt.ecm_pid, 0x300);
    EXPECT_EQ(t->services[0].pmt.scram_mode, 0x10);
    EXPECT_EQ(t->ca.ecm_pid, 0x300);
    auto bad = pmt(2, 0, 0x201, {}, {{0x02, 0x201}});
    // With no program information, offset 12 is the first stream's type. The CRC is left as it was
    // and no longer matches.
    bad[12] ^= 0xFF;
    EXPECT_EQ(send(bad, 0x200), 0);
    EXPECT_EQ(log.count("Input 100 PMT failed CRC check"), 1);
    EXPECT_EQ(send(pmt(2, 0, 0x201, {}, {{0x02, 0x201}}), 0x200), 1);
    EXPECT_TRUE(t->populated);
    EXPECT_EQ(heard_.pgm, (std::vector<std::pair<int, int>>{{100, -1}}));
    // Without an SDT the program number serves as the name. The last figure is the CA status: 3
    // for system 0x2610, 0 for the program without a CA descriptor.
    EXPECT_EQ(status_names(), (std::vector<std::string>{"1:1:3", "2:2:0"}));

    // A later change of one program is reported for that program; the same
    // version again is not.
    EXPECT_EQ(send(pmt(1, 4, 0x101, {}, {{0x1B, 0x101}}), 0x100), 2);
    EXPECT_EQ(send(pmt(1, 4, 0x101, {}, {{0x1B, 0x105}}), 0x100), 0);
    EXPECT_EQ(heard_.pgm.back(), std::make_pair(100, 1));
    EXPECT_EQ(heard_.pgm.size(), 2u);
    EXPECT_EQ(t->services[0].pmt.ca_sys_id, 0);
    EXPECT_EQ(status_names(), (std::vector<std::string>{"1:1:0", "2:2:0"}));

    // The SDT now: wrong id, oversize and bad CRC are refused with their logs.
    EXPECT_EQ(send(sdt_section(1, {{1, "One"}}, 0x46), 0x11), 0);
    EXPECT_EQ(log.count("Input 100 Incorrect SDT table ID. Corrupt SDT? Ignoring."), 1);
    // Each service takes 10 + 250 bytes, so the section has 8 + 3 + 1040 + 4 = 1055 bytes. Names
    // of 250 characters still fit their one-byte lengths, which leaves the total size as the only
    // fault.
    EXPECT_EQ(send(sdt_section(1, {{1, std::string(250, 'x')},
                                   {2, std::string(250, 'y')},
                                   {3, std::string(250, 'z')},
                                   {4, std::string(250, 'w')}}),
                   0x11),
              0);
    EXPECT_EQ(log.count("Input 100 SDT section store is full. Corrupt SDT? Ignoring."), 1);
    auto badsdt = sdt_section(1, {{1, "One"}});
    badsdt[12] ^= 0xFF;
    EXPECT_EQ(send(badsdt, 0x11), 0);
    EXPECT_EQ(log.count("Input 100 SDT failed CRC check"), 1);
    // The same version 1 as in the refused sections is accepted here, so a refusal must not record
    // the version it saw.
    EXPECT_EQ(send(sdt_section(1, {{1, "One"}, {2, "Two"}}), 0x11), 1);
    EXPECT_EQ(heard_.sdt, 1);
    EXPECT_EQ(status_names(), (std::vector<std::string>{"1:One:0", "2:Two:0"}));

    // The ECM of program 1's CA descriptor reaches the outputs.
    EXPECT_EQ(send(section(0x80, 0, 0, std::vector<uint8_t>(300, 0xAB)), 0x300), 0);
    ASSERT_EQ(heard_.ecm.size(), 1u);
    // The length handed on is that of the whole section: 8 header bytes, 300 of body and 4 of CRC.
    EXPECT_EQ(heard_.ecm[0], std::make_pair(100, size_t(312)));
}

TEST_F(InputTables, UnroutableInputWithUnchangedContentReportsNothing)
{
    // Must be set before the first table arrives, since populating the input is what would
    // otherwise notify the listener and add the status rows.
    mi_->is_routable = 0;
    LogCapture log;
    send(pat(1, {{1, 0x100}}), 0);
    EXPECT_EQ(send(pmt(1, 0, 0x101, {}, {{0x1B, 0x101}, {0x03, 0x102}}), 0x100), 1);
    EXPECT_TRUE(heard_.pgm.empty()); // unroutable: no outputs, no rows
    EXPECT_TRUE(status_names().empty());
    // New versions with the same content.
    EXPECT_EQ(send(pat(2, {{1, 0x100}}), 0), 0);
    EXPECT_EQ(send(pmt(1, 1, 0x101, {}, {{0x1B, 0x101}, {0x03, 0x102}}), 0x100), 0);
    EXPECT_EQ(log.count("PAT tables_changed"), 1);
    EXPECT_EQ(log.count("PMT tables_changed"), 1);
    // Other content is taken.
    EXPECT_EQ(send(pmt(1, 2, 0x101, {}, {{0x1B, 0x101}, {0x04, 0x102}}), 0x100), 2);
    EXPECT_EQ(mi_->tables->services[0].pmt.pmt_entries[1].stream_type, 0x04);
}

TEST_F(InputTables, CatTakesTheFirstCaDescriptorOnce)
{
    LogCapture log;
    input_table_info *t = mi_->tables;
    // A null packet, here before any CAT has set up the EMM side, is answered with -1.
    EXPECT_EQ(process_pkt_emm(nullptr, nullptr, mi_, nullptr), -1);
    // Two CA descriptors: system 0x2610 with PID 0x400, then system 0x0B00 with PID 0x500. The
    // first one wins.
    const std::vector<uint8_t> two = {0x09, 0x04, 0x26, 0x10, 0xE4, 0x00, 0x09, 0x04, 0x0B, 0x00, 0xE5, 0x00};
    EXPECT_EQ(send(section(0x01, 0xFFFF, 0, two), 0x01), 1);
    EXPECT_EQ(t->ca.emm_pid, 0x400);
    EXPECT_EQ(t->ca.ca_sys_id, 0x2610);
    EXPECT_EQ(log.count("MCF: Input 100 CAT system 2610, EMM PID 1024"), 1);
    const std::vector<uint8_t> other = {0x09, 0x04, 0x0B, 0x00, 0xE5, 0x00};
    EXPECT_EQ(send(section(0x01, 0xFFFF, 0, other), 0x01), 0); // same version
    // The new version is taken and recorded, but the EMM PID chosen first stays at 0x400 although
    // this CAT names only 0x500.
    EXPECT_EQ(send(section(0x01, 0xFFFF, 1, other), 0x01), 1);
    EXPECT_EQ(t->ca.emm_pid, 0x400);
    EXPECT_EQ(t->cat_version, 1);
    EXPECT_EQ(send(section(0x82, 0, 0, std::vector<uint8_t>(20, 1)), 0x400), 0);
    EXPECT_EQ(heard_.emm, (std::vector<std::pair<int, size_t>>{{100, 32}}));

    // The table information's own limits.
    EXPECT_EQ(input_table_info_init_ecm(t, 8191), -1);
    EXPECT_EQ(t->ca.ecm_dmux, nullptr);
    EXPECT_EQ(input_table_info_init_emm(t, 0x500, 1), -1); // exists already
    // Clearing also empties the program list, which lets the loop below fill exactly
    // INPUT_PROGRAMS_MAX places before the next append gives null.
    input_table_info_clear(t);
    EXPECT_EQ(t->ca.emm_pid, 8191);
    EXPECT_EQ(t->pat_version, -1);
    for (int i = 0; i < INPUT_PROGRAMS_MAX; ++i)
        ASSERT_NE(input_table_info_append_service(t, 0x20 + i, i + 1), nullptr);
    EXPECT_EQ(input_table_info_append_service(t, 0x1000, 99), nullptr);
    EXPECT_EQ(t->services[5].pmt.scram_mode, -1);
    EXPECT_EQ(get_ca_status(100, &t->services[5].pmt), CASTATUS_CLEAR);
    // The status follows from the CA system id; scram_mode stays at -1 throughout. An id outside
    // the BISS ones, such as 0x0B00, counts as other encryption.
    for (auto [sys, want] : {std::pair{0x2600, CASTATUS_BISS1}, std::pair{0x2602, CASTATUS_BISS2_M1},
                             std::pair{0x2610, CASTATUS_BISS2_CA}, std::pair{0x0B00, CASTATUS_ENCRYPTED_OTHER}}) {
        t->services[5].pmt.ca_sys_id = sys;
        EXPECT_EQ(get_ca_status(100, &t->services[5].pmt), want);
    }
}

// A stream that repeats broken tables section after section, in their
// thousands: each kind of refusal logs its first line at once, then at most
// one a second that says how many lines it stands for.
TEST_F(InputTables, AFloodOfBrokenSectionsLogsFewLinesThatCountThem)
{
    LogCapture log;
    // This valid PAT is needed first: it makes 0x100 a PMT PID, without which feed would drop the
    // broken PMTs unseen.
    send(pat(1, {{1, 0x100}}), 0);
    auto bad_pat = pat(2, {{1, 0x100}});
    bad_pat.back() ^= 1;
    auto bad_pmt = pmt(1, 0, 0x101, {}, {{0x02, 0x101}});
    bad_pmt.back() ^= 1;
    // Program information longer than the section, the CRC right.
    auto runaway = pmt(1, 0, 0x101, {0x05, 0x02, 'a', 'b'}, {{0x02, 0x101}});
    // Sets the 12-bit information length to 0xFFF, 4095 bytes, while the section really holds four
    // bytes of information and one stream.
    runaway[10] = 0xFF;
    runaway[11] = 0xFF;
    tsUpdateCRC(reinterpret_cast<TTableBase *>(runaway.data()));
    // One sort of broken section, the PID it goes out on, the log line it must cause and how often
    // it was sent, to be set against the numbers in the log.
    struct Kind {
        std::vector<uint8_t> section;
        uint16_t pid;
        std::string line;
        uint64_t sent = 0;
    } kinds[] = {
        {bad_pat, 0x00, "Input 100 PAT failed CRC check"},
        {bad_pmt, 0x100, "Input 100 PMT failed CRC check"},
        {runaway, 0x100, "PMT program information runs past its section, ignored"},
    };
    // Rounds go on until thousands of each kind are sent and the log has
    // counted them, however slowly a busy machine feeds them.
    auto flood = [&](int each) {
        // The kinds take turns, so each one's log limit is tried while the others are being
        // refused too.
        for (int i = 0; i < each; ++i)
            for (Kind &k : kinds) {
                send(k.section, k.pid);
                ++k.sent;
            }
        return true;
    };
    kdtest::flood_until_counted(log, kinds, flood, 100);
    EXPECT_EQ(mi_->tables->pat_version, 1); // nothing broken was taken
}

} // namespace
