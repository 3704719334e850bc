// tablesdump end to end: the real program on streams made by FFmpeg and by
// our own library (PSI, ATSC PSIP, BISS-CA with CISSA-scrambled payloads),
// its text compared with the expected files beside this test, its
// descrambled output with the clear packets and read back by ffprobe.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "biss_fixtures.h"
#include "ts_fixtures.h"

namespace fs = std::filesystem;

namespace {

using bytes = std::vector<uint8_t>;

// ctest sets both; run by hand, export them first.
std::string env(const char *name)
{
    const char *v = std::getenv(name);
    if (!v)
        ADD_FAILURE() << name << " is not set";
    return v ? v : "";
}
fs::path tests_dir() { return fs::path(env("KD_SOURCE_DIR")) / "libmpegts/app/tablesdump/tests"; }
std::string program() { return env("KD_BUILD_DIR") + "/bin/tablesdump"; }

std::string read_text(const fs::path &p)
{
    auto b = tsfix::read_file(p);
    return std::string(b.begin(), b.end());
}

struct Result {
    int rc = -1;
    std::string out, err;
};

// Runs the program with TZ pinned and the given root for its /tmp files.
Result tablesdump(const std::string &args, const fs::path &root)
{
    Result r;
    fs::path err = root / "stderr.txt";
    r.out = tsfix::run(
        "TZ=UTC KD_ROOT='" + root.string() + "' '" + program() + "' " + args + " 2>'" + err.string() + "'", &r.rc);
    r.err = read_text(err);
    return r;
}

// The text against tests/expected/NAME; TDUMP_WRITE_EXPECTED=1 rewrites it
// (review the difference before committing it).
void expect_text(const std::string &name, const std::string &actual)
{
    fs::path p = tests_dir() / "expected" / name;
    if (std::getenv("TDUMP_WRITE_EXPECTED"))
        bissfix::write_text(p, actual);
    std::string expected = read_text(p);
    if (expected == actual)
        return;
    size_t line = 1, i = 0;
    for (; i < expected.size() && i < actual.size() && expected[i] == actual[i]; ++i)
        line += expected[i] == '\n';
    auto line_at = [&](const std::string &s) {
        size_t b = s.rfind('\n', i == 0 ? 0 : i - 1);
        b = b == std::string::npos || i == 0 ? 0 : b + 1;
        return s.substr(b, s.find('\n', b) - b);
    };
    ADD_FAILURE() << name << " differs at line " << line << "\n  expected: " << line_at(expected)
                  << "\n  actual:   " << line_at(actual) << "\n--- actual text ---\n"
                  << actual;
}

// A long-form section: header, body, CRC.
bytes long_section(uint8_t table_id, uint16_t extension, uint8_t version, const bytes &body)
{
    bytes s = {table_id, 0, 0, uint8_t(extension >> 8), uint8_t(extension), uint8_t(0xC1 | (version << 1)), 0, 0};
    s.insert(s.end(), body.begin(), body.end());
    s.resize(s.size() + 4);
    const size_t len = s.size() - 3;
    s[1] = uint8_t(0xB0 | (len >> 8));
    s[2] = uint8_t(len);
    tsUpdateCRC(reinterpret_cast<TTableBase *>(s.data()));
    return s;
}

void put_pid(bytes &b, uint16_t pid)
{
    b.push_back(uint8_t(0xE0 | (pid >> 8)));
    b.push_back(uint8_t(pid));
}
void put_len(bytes &b, size_t len)
{
    b.push_back(uint8_t(0xF0 | (len >> 8)));
    b.push_back(uint8_t(len));
}

bytes pat(uint16_t tsid, uint8_t version, const std::vector<std::pair<uint16_t, uint16_t>> &programs)
{
    bytes body;
    for (auto [number, pid] : programs) {
        body.push_back(uint8_t(number >> 8));
        body.push_back(uint8_t(number));
        put_pid(body, pid);
    }
    return long_section(TABLEID_PAT, tsid, version, body);
}

struct Es {
    uint8_t type;
    uint16_t pid;
    bytes info;
};

bytes pmt(uint16_t number, uint16_t pcr_pid, const bytes &info, const std::vector<Es> &streams)
{
    bytes body;
    put_pid(body, pcr_pid);
    put_len(body, info.size());
    body.insert(body.end(), info.begin(), info.end());
    for (const auto &es : streams) {
        body.push_back(es.type);
        put_pid(body, es.pid);
        put_len(body, es.info.size());
        body.insert(body.end(), es.info.begin(), es.info.end());
    }
    return long_section(TABLEID_PMT, number, 0, body);
}

bytes biss2ca_descr(uint16_t ca_pid, uint16_t esid, uint16_t onid)
{
    bytes d(12);
    EXPECT_EQ(ca_descr_init_biss2ca(d.data(), d.size(), ca_pid, esid, onid), 12);
    return d;
}

// Packets of sections on PIDs, each PID with its own continuity counter.
struct Muxer {
    std::vector<tsPkt> pkts;
    std::map<uint16_t, uint8_t> cc;
    void add(uint16_t pid, const bytes &section)
    {
        auto p = tsfix::packets_of(reinterpret_cast<const TTableBase *>(section.data()), pid, &cc[pid]);
        pkts.insert(pkts.end(), p.begin(), p.end());
    }
    void null_packets(int n)
    {
        tsPkt p;
        generateDefaultTsPacket(&p, TS_PID_NULL);
        tsphSetPLStartIndicator(&p, 0);
        pkts.insert(pkts.end(), size_t(n), p);
    }
};

class Tablesdump : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(root_.path / "tmp"); }
    fs::path file(const std::string &name) const { return root_.path / name; }
    tsfix::TempDir root_;
};

// ---------------------------------------------------------------------------
// Summary and PID modes

class TablesdumpFfmpeg : public tsfix::FfmpegTwoPrograms {
protected:
    tsfix::TempDir root_;
};

TEST_F(TablesdumpFfmpeg, SummaryOfTwoProgramsAndTheVerboseTrail)
{
    const std::string in = (dir_->path / "two.ts").string();
    Result r = tablesdump("'" + in + "'", root_.path);
    EXPECT_EQ(r.rc, 0) << r.err;
    expect_text("ffmpeg_two_programs.txt", r.out);

    r = tablesdump("-v '" + in + "'", root_.path);
    EXPECT_EQ(r.rc, 0);
    for (const char *line :
         {"mpegts: Ready\n", "Performing analysis of file ", "Adding PMT PID 4096 (0x1000)\n",
          "Adding PMT PID 4097 (0x1001)\n", "DEBUG: PID    0: storing section tableid 0 sect len 17\n",
          "DEBUG: PID 4097: storing section tableid 2 sect len 23\n"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << " in:\n" << r.err;
    // One storing line per PID and table id although the tables repeat.
    size_t n = 0;
    for (size_t at = 0; (at = r.err.find("storing section tableid 0 ", at)) != std::string::npos; ++at)
        ++n;
    EXPECT_EQ(n, 1u);

    // PID mode: that PID alone, reported by the verbose lines only.
    r = tablesdump("-v --pid=0x1000 '" + in + "'", root_.path);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("option PID with value 4096\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("DEBUG: PID 4096: storing section tableid 2 sect len 23\n"), std::string::npos);
    EXPECT_EQ(r.err.find("PID    0"), std::string::npos);
    EXPECT_EQ(r.err.find("Adding PMT"), std::string::npos);
}

// PSI and ATSC PSIP tables built with our library, one of each text form.
TEST_F(Tablesdump, SummaryOfPsiAndPsipTablesBuiltHere)
{
    Muxer m;
    m.add(0, pat(0x0ABC, 0, {{0, 0x10}, {1, 0x30}, {2, 0x31}}));
    // A later PAT of the same table id is neither stored nor followed.
    m.add(0, pat(0x0DEF, 1, {{3, 0x32}}));

    bytes cat_body = biss2ca_descr(BISS2CA_EMM_PID, 0x1122, 0x0001);
    bytes biss1(6);
    ca_descr_init_biss1m1(biss1.data(), biss1.size());
    cat_body.insert(cat_body.end(), biss1.begin(), biss1.end());
    cat_body.insert(cat_body.end(), {0x5F, 0x04, 0x00, 0x00, 0x23, 0x3A}); // private_data_specifier
    m.add(1, long_section(TABLEID_CAT, 0xFFFF, 4, cat_body));

    bytes info(3);
    scrambling_descr_init(info.data(), info.size(), SCRAMBLING_MODE_CISSA_V1);
    bytes ca = biss2ca_descr(BISS2CA_ECM_PID, 0x1122, 0x0001);
    info.insert(info.end(), ca.begin(), ca.end());
    info.insert(info.end(), {0x05, 0x04, 'C', 'U', 'E', 'I'});
    m.add(0x30, pmt(1, 0x41, info, {{0x02, 0x41, {}}, {0x81, 0x42, {0x0A, 0x04, 'e', 'n', 'g', 0x00}}}));
    // program_info_length past the section's end: shown, not followed.
    bytes broken = pmt(2, 0x51, {}, {{0x02, 0x51, {}}});
    broken[10] = 0xFF;
    tsUpdateCRC(reinterpret_cast<TTableBase *>(broken.data()));
    m.add(0x31, broken);
    m.add(0x32, pmt(3, 0x61, {}, {}));

    m.add(0x10, tsfix::make_section(0x40, 40));                    // 40 bytes: two full lines and eight bytes
    m.add(0x14, {0x70, 0x70, 0x05, 0xE4, 0x3C, 0x12, 0x34, 0x56}); // short-form TDT

    bytes stt(32);
    auto *t = reinterpret_cast<TStt *>(stt.data());
    tsSetSttDefault(t, 3);
    tsSetSttSystemTime(t, 1300000000);
    tsSetSttGpsUtcOffset(t, 18);
    tsSetSttDsStatus(t, 1);
    tsUpdateCRC(tsGetSttBase(t));
    stt.resize(size_t(tsGetCompleteTableLength(tsGetSttBase(t))));
    m.add(0x1FFB, stt);
    m.add(0x1FFB, bytes(rrt_section_region1, rrt_section_region1 + RRT_SECTION_REGION1_SIZE));
    m.add(0x1FFB, tsfix::make_section(TABLEID_MGT, 24, 7));
    bytes emm(BISS2CA_EMM_EMPTY_SIZE);
    biss2ca_emm_init(emm.data(), 0x1122, 1);
    m.add(BISS2CA_EMM_PID, emm);
    m.null_packets(3);

    tsfix::write_file(file("psip.ts"), m.pkts);
    Result r = tablesdump("'" + file("psip.ts").string() + "'", root_.path);
    EXPECT_EQ(r.rc, 0) << r.err;
    expect_text("psip_summary.txt", r.out);
}

// Six slots are taken at start; a PAT of twelve programs gets the other four.
TEST_F(Tablesdump, PmtSlotsOnlyWhileSlotsRemain)
{
    Muxer m;
    std::vector<std::pair<uint16_t, uint16_t>> programs;
    for (uint16_t i = 0; i < 12; ++i)
        programs.emplace_back(uint16_t(i + 1), uint16_t(0x100 + i));
    m.add(0, pat(1, 0, programs));
    for (uint16_t i = 0; i < 12; ++i)
        m.add(uint16_t(0x100 + i), pmt(uint16_t(i + 1), uint16_t(0x200 + i), {}, {{0x02, uint16_t(0x200 + i), {}}}));
    tsfix::write_file(file("twelve.ts"), m.pkts);
    Result r = tablesdump("-v '" + file("twelve.ts").string() + "'", root_.path);
    EXPECT_EQ(r.rc, 0);
    for (int i = 0; i < 12; ++i) {
        std::string slot = "PID :  " + std::to_string(0x100 + i) + ", captured sections\n";
        EXPECT_EQ(r.out.find(slot) != std::string::npos, i < 4) << slot;
        std::string pmt_text = "PMT: PNU " + std::to_string(i + 1) + ",";
        EXPECT_EQ(r.out.find(pmt_text) != std::string::npos, i < 4) << pmt_text;
    }
    EXPECT_NE(r.err.find("No free slot for PID 260 (0x104)\n"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------
// Command line and bad input

TEST_F(Tablesdump, CommandLineAndExitStatuses)
{
    const std::string usage = read_text(tests_dir() / "expected/usage.txt");
    ASSERT_FALSE(usage.empty());
    Result r = tablesdump("-h", root_.path);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, usage);
    r = tablesdump("--bogus x.ts", root_.path);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, usage);

    r = tablesdump("'" + file("missing.ts").string() + "'", root_.path);
    EXPECT_EQ(r.rc, 255);
    EXPECT_NE(r.err.find(file("missing.ts").string() + ": No such file or directory\n"), std::string::npos) << r.err;
    r = tablesdump("'" + root_.path.string() + "'", root_.path); // a directory opens but cannot be read
    EXPECT_EQ(r.rc, 255);
    EXPECT_NE(r.err.find("tablesdump: Is a directory\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("SUMMARY"), std::string::npos);

    for (const char *bad : {"-p 8191", "-p 0x2000", "-p twelve", "--ecm=-1", "--emm=12x"}) {
        r = tablesdump(std::string(bad) + " x.ts", root_.path);
        EXPECT_EQ(r.rc, 1) << bad;
        EXPECT_NE(r.err.find("invalid PID"), std::string::npos) << bad;
    }
    r = tablesdump("-v", root_.path);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("no input file"), std::string::npos);

    r = tablesdump("-c '" + file("nokey.pem").string() + "' x.ts", root_.path);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("Private Key not found " + file("nokey.pem").string() + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Failed constructing decrypter\n"), std::string::npos);
    bissfix::write_text(file("junk.pem"), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    r = tablesdump("-c '" + file("junk.pem").string() + "' x.ts", root_.path);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("Failed constructing decrypter\n"), std::string::npos);

    // Output that cannot be written: the system's reason and status 1.
    Muxer m;
    m.add(0, pat(0x0ABC, 0, {{1, 0x30}}));
    tsfix::write_file(file("one.ts"), m.pkts);
    r = tablesdump("'" + file("one.ts").string() + "' >/dev/full", root_.path);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("tablesdump: cannot write the output: No space left on device\n"), std::string::npos) << r.err;
}

// What the program cannot use is said in one line on standard error, with
// a status that is not 0, and no summary; an option it does not know
// prints the usage with status 0, and one without its value is such an
// option.
TEST_F(Tablesdump, BadArgumentsAndUnusableInputs)
{
    const std::string usage = read_text(tests_dir() / "expected/usage.txt");
    Muxer m;
    m.add(0, pat(0x0ABC, 0, {{1, 0x30}}));
    tsfix::write_file(file("one.ts"), m.pkts);
    bissfix::write_bytes(file("empty.ts"), {});
    bytes text(4000, 'x'); // a text file: no sync byte where packets start
    bissfix::write_bytes(file("notes.ts"), text);
    bytes almost(187, 0); // shorter than one packet, its first byte the sync byte
    almost[0] = 0x47;
    bissfix::write_bytes(file("short.ts"), almost);
    Muxer null_packet;
    null_packet.null_packets(1);
    tsfix::write_file(file("null.ts"), null_packet.pkts);
    auto q = [&](const std::string &name) { return "'" + file(name).string() + "'"; };
    struct Case {
        std::string args;
        int rc;
        std::string err; // the first line on standard error holds this
        bool usage_out = false;
    };
    const Case cases[] = {
        {"--bogus " + q("one.ts"), 0, "unrecognized option", true},
        {"-x " + q("one.ts"), 0, "invalid option", true},
        {q("one.ts") + " -p", 0, "requires an argument", true},
        {"", 1, "tablesdump: no input file"},
        {q("one.ts") + " " + q("one.ts"), 1, "tablesdump: one input file only, 2 given"},
        {"-p 8191 " + q("one.ts"), 1, "invalid PID 8191"},
        {q("missing.ts"), 255, file("missing.ts").string() + ": No such file or directory"},
        {"'" + root_.path.string() + "'", 255, "tablesdump: Is a directory"},
        {q("empty.ts"), 1, "tablesdump: " + file("empty.ts").string() + " holds no transport-stream packet"},
        {q("notes.ts"), 1, "tablesdump: " + file("notes.ts").string() + " holds no transport-stream packet"},
        {"-p 0x30 " + q("notes.ts"), 1, "holds no transport-stream packet"},
        {q("short.ts"), 1, "holds no transport-stream packet"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Result r = tablesdump(c.args, root_.path);
        EXPECT_EQ(r.rc, c.rc) << r.err;
        // The library's greeting once its log hook is set comes first.
        const std::string ready = "mpegts: Ready\n";
        const std::string said = r.err.rfind(ready, 0) == 0 ? r.err.substr(ready.size()) : r.err;
        EXPECT_NE(said.substr(0, said.find('\n')).find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.out, c.usage_out ? usage : "");
        if (c.rc != 0 && !c.usage_out && c.err.find("no input file") == std::string::npos) {
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << r.err;
        }
    }
    // One whole packet is a stream, if one without tables.
    Result r = tablesdump(q("null.ts"), root_.path);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("SUMMARY"), std::string::npos);
}

// Truncated files, lost sync and garbage sections: the program reads on
// and prints what it could store, in every mode.
TEST_F(Tablesdump, MalformedFilesNeverStopIt)
{
    Muxer good;
    good.add(0, pat(1, 0, {{1, 0x30}}));
    good.add(0x30, pmt(1, 0x41, {}, {{0x02, 0x41, {}}}));
    good.add(0x1FFB, bytes(rrt_section_region1, rrt_section_region1 + RRT_SECTION_REGION1_SIZE));
    std::vector<uint8_t> clean(reinterpret_cast<const uint8_t *>(good.pkts.data()),
                               reinterpret_cast<const uint8_t *>(good.pkts.data() + good.pkts.size()));

    std::mt19937 rng(7);
    auto garbage = [&](size_t packets) {
        bytes b(packets * TS_PACKET_SIZE);
        for (auto &x : b)
            x = uint8_t(rng());
        for (size_t i = 0; i < packets; ++i) {
            b[i * 188] = 0x47;
            static const uint16_t pids[] = {0, 1, 0x30, 0x1FFB, 0x10};
            uint16_t pid = pids[rng() % 5];
            b[i * 188 + 1] = uint8_t((b[i * 188 + 1] & 0xE0) | (pid >> 8));
            b[i * 188 + 2] = uint8_t(pid);
        }
        return b;
    };
    // Sections whose lengths lie: a PAT of 5 bytes, a PMT whose entries run
    // past its end, an RRT whose dimensions do not fit, a CAT of 4093 bytes.
    Muxer liars;
    liars.add(0, pat(1, 0, {{1, 0x30}}));
    liars.add(0x10, {0x00, 0xB0, 0x02, 0x00, 0x01});
    bytes p = pmt(1, 0x41, {}, {{0x02, 0x41, {0x0A, 0x04, 'e', 'n', 'g', 0}}});
    p[16] = 0xFF; // ES_info_length
    liars.add(0x30, p);
    bytes rrt(rrt_section_region1, rrt_section_region1 + 60);
    rrt[1] = 0xB0, rrt[2] = 57;
    liars.add(0x1FFB, rrt);
    liars.add(1, tsfix::make_section(TABLEID_CAT, 1024));
    bytes lies(reinterpret_cast<const uint8_t *>(liars.pkts.data()),
               reinterpret_cast<const uint8_t *>(liars.pkts.data() + liars.pkts.size()));

    struct Case {
        const char *name;
        bytes data;
    };
    std::vector<Case> cases;
    cases.push_back({"cut inside the RRT", bytes(clean.begin(), clean.begin() + 3 * 188 + 77)});
    bytes shifted(1, 0x47);
    shifted.insert(shifted.end(), clean.begin(), clean.end());
    cases.push_back({"one byte off", shifted});
    bytes lost = clean;
    for (size_t i = 0; i < lost.size(); i += 2 * 188)
        lost[i] = 0x00;
    cases.push_back({"every other sync byte lost", lost});
    cases.push_back({"garbage packets", garbage(400)});
    cases.push_back({"lying lengths", lies});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tsfix::TempDir dir;
        bissfix::write_bytes(dir.path / "in.ts", c.data);
        const std::string in = "'" + (dir.path / "in.ts").string() + "'";
        for (const char *opts : {"", "-v -p 0x1FFB "}) {
            Result r = tablesdump(opts + in, root_.path);
            EXPECT_EQ(r.rc, 0) << opts << r.err;
            EXPECT_EQ(r.out.find("SUMMARY") != std::string::npos, *opts == 0);
        }
    }
    // Shown, each in the form it can be read in.
    tsfix::TempDir dir;
    bissfix::write_bytes(dir.path / "in.ts", lies);
    Result r = tablesdump("'" + (dir.path / "in.ts").string() + "'", root_.path);
    EXPECT_NE(r.out.find("PID :   16, captured sections\n  Section 0:\n0000: 00 B0 02 00 01\n"), std::string::npos)
        << r.out;
    // An entry whose ES info runs past the section is not read.
    EXPECT_NE(r.out.find("PMT: PNU 1, Version 0 sect 0/0\n  PCR PID 65, Info Len 0\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Entry: PID 65"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" loop len 1012\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Dimension 0 invalid\n"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------------------
// CA mode

constexpr uint16_t kEsid = 0x1122, kOnid = 0x0001;

struct tx_free {
    void operator()(biss2ca_tx *t) const { biss2ca_tx_dtor(t); }
};
struct cissa_free {
    void operator()(cissa_ctx *c) const { cissa_ctx_dtor(c); }
};

struct CaStream {
    std::vector<tsPkt> pkts;  // as sent
    std::vector<tsPkt> clear; // each packet as a receiver should restore it
};

struct Service {
    uint16_t pmt_pid, video, audio;
    uint8_t video_type, audio_type;
    bool audio_in_pmt = true;
    uint32_t bps = 2000000; // sets the ECM and EMM distances in packets
};

bytes word(int n)
{
    bytes w(16);
    for (int i = 0; i < 16; ++i)
        w[size_t(i)] = uint8_t(n * 0x11 + i);
    return w;
}

// Scrambles a service of a clear stream with our BISS-CA transmitter: our
// PAT, CAT and PMT (with the BISS-CA descriptors) replace the stream's, the
// ECM and EMM carousels take their turns, the video and audio payloads go
// through CISSA with the word in use, and the words change every
// change_every packets of the source.
CaStream scramble(const std::vector<tsPkt> &source, const Service &svc, long change_every)
{
    CaStream cs;
    std::unique_ptr<biss2ca_tx, tx_free> tx(biss2ca_tx_ctor(kEsid, kOnid, svc.bps));
    EXPECT_TRUE(tx);
    if (!tx)
        return cs;
    _test_biss2ca_tx_set_sw(tx.get(), word(0).data(), 0);
    _test_biss2ca_tx_set_sw(tx.get(), word(1).data(), 1);
    const std::string pub = read_text(tests_dir() / "data/rx_key.pub.pem");
    EXPECT_EQ(biss2ca_tx_entitle_rx_key(tx.get(), pub.c_str()), 0);
    EXPECT_EQ(biss2ca_tx_prepare_emm(tx.get()), 0);
    uint8_t zero[16] = {};
    std::unique_ptr<cissa_ctx, cissa_free> enc(cissa_ctx_ctor(zero, 16, 1));

    Muxer psi;
    std::vector<Es> streams = {{svc.video_type, svc.video, {}}};
    if (svc.audio_in_pmt)
        streams.push_back({svc.audio_type, svc.audio, {}});
    const bytes pat_s = pat(1, 0, {{1, svc.pmt_pid}});
    const bytes cat_s = long_section(TABLEID_CAT, 0xFFFF, 0, biss2ca_descr(BISS2CA_EMM_PID, kEsid, kOnid));
    const bytes pmt_s = pmt(1, svc.video, biss2ca_descr(BISS2CA_ECM_PID, kEsid, kOnid), streams);

    int32_t pos = 0;
    auto emit = [&](const tsPkt &sent, const tsPkt &clear) {
        cs.pkts.push_back(sent);
        cs.clear.push_back(clear);
        ++pos;
    };
    auto emit_ca = [&] {
        for (;;) {
            tsPkt *p = biss2ca_tx_ecm_read(tx.get(), pos);
            if (!p)
                p = biss2ca_tx_emm_read(tx.get(), pos);
            if (!p)
                return;
            emit(*p, *p);
        }
    };
    auto emit_psi = [&](uint16_t pid, const bytes &s) {
        psi.pkts.clear();
        psi.add(pid, s);
        for (const auto &p : psi.pkts)
            emit(p, p);
    };
    emit_psi(0, pat_s);
    emit_psi(1, cat_s);
    emit_psi(svc.pmt_pid, pmt_s);
    // Entitlement and words reach a receiver before the first payload.
    tsPkt null;
    generateDefaultTsPacket(&null, TS_PID_NULL);
    for (int i = 0; i < 1400; ++i) {
        emit_ca();
        emit(null, null);
    }
    int next_word = 2;
    for (size_t i = 0; i < source.size(); ++i) {
        if (change_every > 0 && i % size_t(change_every) == 0 && i > 0 &&
            biss2ca_tx_change_sw(tx.get(), word(next_word).data()) == 0)
            ++next_word;
        if (i % 1000 == 0)
            biss2ca_tx_prepare_emm(tx.get());
        emit_ca();
        const tsPkt &s = source[i];
        const uint16_t pid = tsphGetPid(&s);
        if (pid == 0) {
            emit_psi(0, pat_s);
            emit_psi(1, cat_s);
        } else if (pid == svc.pmt_pid) {
            emit_psi(pid, pmt_s);
        } else if (pid == svc.video || pid == svc.audio) {
            uint8_t sw[16];
            biss2ca_tx_get_sw(tx.get(), sw);
            cissa_ctx_set_key(enc.get(), sw, 16, biss2ca_tx_get_sw_parity(tx.get()));
            tsPkt p = s;
            EXPECT_EQ(cissa_ctx_crypt(enc.get(), &p), 0);
            emit(p, s);
        } else {
            emit(s, s);
        }
    }
    return cs;
}

// Clear packets of a synthetic service: video 0x101 and audio 0x102 with
// patterned payloads, an adaptation-field-only packet, the PAT and PMT now
// and then.
std::vector<tsPkt> synthetic_source(size_t count)
{
    std::vector<tsPkt> v;
    std::map<uint16_t, uint8_t> cc;
    for (size_t i = 0; i < count; ++i) {
        tsPkt p;
        uint16_t pid = i % 500 == 0 ? 0 : i % 500 == 1 ? 0x100 : i % 4 == 3 ? 0x102 : 0x101;
        generateDefaultTsPacket(&p, pid);
        tsphSetPLStartIndicator(&p, 0);
        for (size_t k = 0; k < TS_PAYLOAD_SIZE; ++k)
            p.payload[k] = uint8_t(i * 7 + k);
        if (i == 777) { // adaptation field only: nothing to scramble
            tsphSetAFCtrl(&p, 2);
            p.payload[0] = 183;
            p.payload[1] = 0;
        }
        tsphSetContinuityCounter(&p, cc[pid]);
        if (tsphGetAFCtrl(&p) & 1)
            cc[pid] = uint8_t((cc[pid] + 1) & 15);
        v.push_back(p);
    }
    return v;
}

bool same(const tsPkt &a, const tsPkt &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The index after "First decrypt key ... at idx N": packets count from 1.
long first_decrypt(const std::string &out)
{
    size_t at = out.find("CA: First decrypt key ");
    if (at == std::string::npos)
        return -1;
    at = out.find(" at idx ", at);
    return std::strtol(out.c_str() + at + 8, nullptr, 10);
}

std::vector<tsPkt> read_packets(const fs::path &p)
{
    auto b = tsfix::read_file(p);
    std::vector<tsPkt> v(b.size() / TS_PACKET_SIZE);
    std::memcpy(v.data(), b.data(), v.size() * TS_PACKET_SIZE);
    return v;
}

class TablesdumpCa : public Tablesdump {
protected:
    std::string key() const { return "'" + (tests_dir() / "data/rx_key.pem").string() + "'"; }
};

TEST_F(TablesdumpCa, FollowsOurTransmitterAndDescramblesEveryPacketAfterTheFirstWord)
{
    const Service svc{0x100, 0x101, 0x102, 0x02, 0x04};
    CaStream cs = scramble(synthetic_source(6000), svc, 1500);
    tsfix::write_file(file("ca.ts"), cs.pkts);
    // An ECM file of each version already there (and longer) is replaced.
    for (int v = 0; v < 32; ++v)
        bissfix::write_bytes(root_.path / ("tmp/ecm" + std::to_string(v) + ".bin"), bytes(5000, 0xEE));

    Result r = tablesdump("-c " + key() + " -o '" + file("out.ts").string() + "' '" + file("ca.ts").string() + "'",
                          root_.path);
    EXPECT_EQ(r.rc, 0) << r.err;
    expect_text("ca_own_stream.txt", r.out);
    struct stat st {};
    ASSERT_EQ(::stat(file("out.ts").c_str(), &st), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0664 & ~mask);

    // Everything is written; from the first word on every packet is clear.
    std::vector<tsPkt> out = read_packets(file("out.ts"));
    ASSERT_EQ(out.size(), cs.pkts.size());
    const long first = first_decrypt(r.out);
    ASSERT_GT(first, 0);
    size_t differing = 0;
    for (size_t i = 0; i < out.size(); ++i)
        differing += !same(out[i], long(i) + 1 < first ? cs.pkts[i] : cs.clear[i]);
    EXPECT_EQ(differing, 0u);

    int replaced = 0;
    for (int v = 0; v < 32; ++v) {
        bytes b = tsfix::read_file(root_.path / ("tmp/ecm" + std::to_string(v) + ".bin"));
        if (b == bytes(5000, 0xEE))
            continue;
        ++replaced;
        ASSERT_GE(b.size(), 3u);
        EXPECT_EQ(b[0], TABLEID_BISS2CA_ECM);
        EXPECT_EQ(b.size(), size_t(tsGetCompleteTableLength(tsfix::as_section(b))));
        EXPECT_TRUE(tsTestCRC(tsfix::as_section(b)));
        EXPECT_EQ(tsGetVersion(tsfix::as_section(b)), v);
    }
    EXPECT_GE(replaced, 2);
    bytes emm = tsfix::read_file(root_.path / "tmp/emm1.bin");
    ASSERT_FALSE(emm.empty());
    EXPECT_EQ(emm[0], TABLEID_BISS2CA_EMM_1);
    EXPECT_TRUE(tsTestCRC(tsfix::as_section(emm)));

    // The PIDs given on the command line: the same run. A wrong ECM PID:
    // nothing to follow, nothing descrambled.
    r = tablesdump("-v --ecm=0x1FD6 --emm=8151 -c " + key() + " '" + file("ca.ts").string() + "'", root_.path);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, read_text(tests_dir() / "expected/ca_own_stream.txt"));
    EXPECT_NE(r.err.find("Adding BISS2CA ECM PID 8150 (0x1FD6)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Adding BISS2CA EMM PID 8151 (0x1FD7)\n"), std::string::npos);
    r = tablesdump("--ecm=0x1FD5 -c " + key() + " '" + file("ca.ts").string() + "'", root_.path);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out.find("ECM:"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("CA:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Entitled"), std::string::npos) << r.out;
}

TEST_F(TablesdumpCa, SectionFilesRefuseLinksAndAudioNeedsASecondEntry)
{
    Service svc{0x100, 0x101, 0x102, 0x02, 0x04};
    svc.audio_in_pmt = false;
    CaStream cs = scramble(synthetic_source(3000), svc, 0);
    tsfix::write_file(file("ca.ts"), cs.pkts);
    bissfix::write_text(file("victim"), "keep");
    for (const char *name : {"ecm", "emm"})
        for (int v = 0; v < 32; ++v)
            fs::create_symlink(file("victim"), root_.path / ("tmp/" + std::string(name) + std::to_string(v) + ".bin"));

    Result r = tablesdump("-c " + key() + " -o '" + file("out.ts").string() + "' '" + file("ca.ts").string() + "'",
                          root_.path);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(read_text(file("victim")), "keep");
    EXPECT_NE(r.err.find("/tmp/ecm"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Too many levels of symbolic links"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("ECM: SW changed"), std::string::npos) << r.out;

    // Video follows the PMT's only entry; audio stays as it came.
    std::vector<tsPkt> out = read_packets(file("out.ts"));
    ASSERT_EQ(out.size(), cs.pkts.size());
    const long first = first_decrypt(r.out);
    ASSERT_GT(first, 0);
    size_t video = 0, audio = 0;
    for (size_t i = size_t(first) - 1; i < out.size(); ++i) {
        uint16_t pid = tsphGetPid(&out[i]);
        if (pid == svc.video)
            video += same(out[i], cs.clear[i]);
        if (pid == svc.audio)
            audio += same(out[i], cs.pkts[i]) && tsphGetTSScramblingCtrl(&out[i]) != 0;
    }
    EXPECT_GT(video, 1000u);
    EXPECT_GT(audio, 500u);
}

// An FFmpeg program scrambled by our transmitter: the descrambled output is
// the clear stream again and ffprobe decodes every frame of it.
TEST_F(TablesdumpCa, FfmpegProgramDescramblesToWhatFfprobeDecodes)
{
    if (!tsfix::have_program("ffmpeg") || !tsfix::have_program("ffprobe"))
        GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    int rc = -1;
    tsfix::run("ffmpeg -v error -nostdin -f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine=frequency=440 "
               "-c:v mpeg2video -b:v 300k -c:a mp2 -t 2 -threads 1 -f mpegts '" +
                   file("clear.ts").string() + "' 2>&1",
               &rc);
    ASSERT_EQ(rc, 0);
    std::vector<tsPkt> source = read_packets(file("clear.ts"));
    ASSERT_GT(source.size(), 100u);
    Service svc{0x1000, 0x100, 0x101, 0x02, 0x03};
    svc.bps = 300000;
    CaStream cs = scramble(source, svc, 100);
    tsfix::write_file(file("ca.ts"), cs.pkts);
    tsfix::write_file(file("expected.ts"), cs.clear);

    Result r = tablesdump("-c " + key() + " --out='" + file("out.ts").string() + "' '" + file("ca.ts").string() + "'",
                          root_.path);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("CA: Swap decrypt key"), std::string::npos) << r.out;
    std::vector<tsPkt> out = read_packets(file("out.ts"));
    ASSERT_EQ(out.size(), cs.clear.size());
    size_t differing = 0;
    for (size_t i = 0; i < out.size(); ++i)
        differing += !same(out[i], cs.clear[i]);
    EXPECT_EQ(differing, 0u);

    auto frames = [](const fs::path &p) {
        return tsfix::run(
            "ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames -of csv=p=0 '" + p.string() +
            "'");
    };
    const std::string decoded = frames(file("out.ts"));
    EXPECT_NE(decoded.find("mpeg2video,50"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("mp2,"), std::string::npos) << decoded;
    EXPECT_EQ(decoded, frames(file("clear.ts")));
}

} // namespace
