// The send path with the real output managers and the index's own
// population, fed as the inputs' senders send: each datagram with the time
// it arrives, the multiplexer's cycle filling every output's slots each
// millisecond. An FFmpeg stream of two programs into an output that takes
// one of them with a remapped video PID, checked by libdvbpsi (its PAT and
// PMT), by ffprobe (the program's frames decode) and by its PIDs (only
// routed, table and null packets). Then the routings an operator uses,
// inputs that fall silent, lose datagrams, or carry another rate than
// configured, rates changed in place and outputs their programs overbook,
// each output judged by the stream check of the rigs.
#include "sendpath_stream.h"
#include "sendpath_pcr.h"
#include "synth_stream.h"
#include "ts_check.h"
#include "ts_fixtures.h"
#include "tsloop.h"

#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/pmt.h>
#include <dvbpsi/psi.h>

#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace mcftest;

struct psi_seen {
    std::vector<std::pair<int, int>> programs; // program number, PMT PID
    int pcr_pid = -1;
    std::set<int> es;
};

// The first PAT and the first PMT of program pnu that libdvbpsi decodes.
psi_seen read_psi(const std::vector<ts_bytes> &out, int pnu)
{
    psi_seen seen;
    dvbpsi_t *h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    dvbpsi_pat_attach(
        h,
        [](void *d, dvbpsi_pat_t *p) {
            auto *s = static_cast<psi_seen *>(d);
            if (s->programs.empty())
                for (dvbpsi_pat_program_t *pg = p->p_first_program; pg; pg = pg->p_next)
                    s->programs.emplace_back(pg->i_number, pg->i_pid);
            dvbpsi_pat_delete(p);
        },
        &seen);
    for (ts_bytes b : out)
        if (packet_pid(b.data()) == 0)
            dvbpsi_packet_push(h, b.data());
    dvbpsi_pat_detach(h);
    dvbpsi_delete(h);
    int pmt_pid = -1;
    for (auto [n, pid] : seen.programs)
        pmt_pid = n == pnu ? pid : pmt_pid;
    if (pmt_pid < 0)
        return seen;
    h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    dvbpsi_pmt_attach(
        h, uint16_t(pnu),
        [](void *d, dvbpsi_pmt_t *p) {
            auto *s = static_cast<psi_seen *>(d);
            if (s->pcr_pid < 0) {
                s->pcr_pid = p->i_pcr_pid;
                for (dvbpsi_pmt_es_t *e = p->p_first_es; e; e = e->p_next)
                    s->es.insert(e->i_pid);
            }
            dvbpsi_pmt_delete(p);
        },
        &seen);
    for (ts_bytes b : out)
        if (packet_pid(b.data()) == pmt_pid)
            dvbpsi_packet_push(h, b.data());
    dvbpsi_pmt_detach(h);
    dvbpsi_delete(h);
    return seen;
}

// FFmpeg's constant-rate streams of `programs` programs (program n: video
// 0x100 + 2(n - 1) with the PCR, audio one above), made once.
std::vector<uint8_t> ffmpeg_stream(int programs, int muxrate, double seconds)
{
    static std::map<std::string, std::vector<uint8_t>> made;
    static tsfix::TempDir dir;
    const std::string name = std::to_string(programs) + "x" + std::to_string(muxrate) + "x" + std::to_string(seconds);
    std::vector<uint8_t> &ts = made[name];
    if (!ts.empty() || !tsfix::have_program("ffmpeg"))
        return ts;
    std::string in, map, prog;
    for (int i = 0; i < programs; ++i) {
        in += " -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=f=" + std::to_string(300 + 100 * i);
        map += " -map " + std::to_string(2 * i) + ":v -map " + std::to_string(2 * i + 1) + ":a";
        prog += " -program program_num=" + std::to_string(i + 1) + ":st=" + std::to_string(2 * i) +
                ":st=" + std::to_string(2 * i + 1);
    }
    const std::string path = (dir.path / (name + ".ts")).string();
    std::vector<std::string> args =
        rigproc::words("ffmpeg -v error -nostdin" + in + map +
                       " -c:v mpeg2video -b:v 600k -maxrate 600k -bufsize 300k -g 25 -c:a mp2 -b:a 96k" + prog +
                       " -mpegts_start_pid 0x100 -muxrate " + std::to_string(muxrate) + " -t " +
                       std::to_string(seconds) + " -threads 1 -f mpegts");
    args.push_back(path);
    if (rigproc::run(args) == 0)
        ts = tsfix::read_file(path);
    return ts;
}

// ---- feeding an output as its inputs' senders send ----

// The slots an output at `bps` has filled from the run's first cycle
// (`first`, where it started) to its cycle at or before `until`: its rate,
// to the packet, whatever its inputs brought.
double slots_by(int64_t first, int64_t until, int bps)
{
    const int64_t last = first + (until - first) / kMs * kMs;
    return std::ceil(double(last - first) * bps / 1504e9);
}

// One input's stream into an output as its sender sends it: each datagram
// when its last packet is due at the rate its PCRs give, from 10 s of card
// time on (or at the times `rx` gives), the run going on until `after`
// past its last datagram (less than the 197 ms after which its stream
// counts as lost). What the output sent (also to `check`), and per PID
// the input's packets with payload that came once the output routed all
// its `programs` programs (from `routed_from` on). `cycle` as run_timed's.
struct fed {
    std::vector<ts_bytes> out;
    std::map<int, size_t> in;
    size_t routed_from = SIZE_MAX;
    int64_t first = 0, until = 0;
};
fed feed(manager_input *mi, manager_output *mo, const std::vector<uint8_t> &ts, int programs,
         tscheck::stream_check *check = nullptr, const std::function<void(int64_t)> &cycle = {},
         std::vector<int64_t> rx = {}, int64_t after = 150 * kMs)
{
    fed f;
    if (rx.empty())
        rx = arrivals(send_times(ts), 10 * kSec);
    std::vector<timed_input> ins{{mi, &ts, rx}};
    ins[0].fed = [&](size_t first, size_t n) {
        if (mo->tables.num_pmts < programs)
            return;
        f.routed_from = std::min(f.routed_from, first);
        for (size_t k = first; k < first + n; ++k)
            if (has_payload(&ts[k * 188]))
                ++f.in[packet_pid(&ts[k * 188])];
    };
    f.first = *std::min_element(rx.begin(), rx.end(), [](int64_t a, int64_t b) { return a >= 0 && (b < 0 || a < b); });
    f.until = *std::max_element(rx.begin(), rx.end()) + after;
    run_timed(ins,
              {{mo,
                [&](const ts_bytes &b) {
                    f.out.push_back(b);
                    if (check)
                        check->packet(b.data());
                }}},
              f.until, cycle);
    return f;
}

TEST_F(SendPathStream, OneProgramOfTwoDecodesWithItsTablesAndNothingElse)
{
    if (!tsfix::have_program("ffmpeg") || !tsfix::have_program("ffprobe"))
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    tsfix::TempDir dir;
    const std::string in_path = (dir.path / "in.ts").string(), out_path = (dir.path / "out.ts").string();
    // Program 1: video 0x100 (with the PCR), audio 0x101; program 2: 0x102, 0x103.
    std::vector<std::string> args = rigproc::words(
        "ffmpeg -v error -nostdin -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440 "
        "-f lavfi -i testsrc2=size=160x120:rate=25 -map 0:v -map 1:a -map 2:v -map 1:a "
        "-c:v mpeg2video -b:v 600k -c:a mp2 -b:a 96k -t 2 -program title=A:st=0:st=1 -program "
        "title=B:st=2:st=3 -muxrate 3000000 -pcr_period 30 -threads 1 -f mpegts");
    args.push_back(in_path);
    const int rc = rigproc::run(args);
    std::vector<uint8_t> ts = tsfix::read_file(in_path);
    if (rc != 0 || ts.empty())
        GTEST_SKIP() << "ffmpeg could not make the test stream";

    const routed r = route(3000000, 6000000, {1}, {0x100, 0x200}, 0x33);
    ASSERT_NE(r.mo, nullptr);
    manager_input *mi = r.mi;
    manager_output *mo = r.mo;

    const fed f = feed(mi, mo, ts, 1);
    const std::vector<ts_bytes> &out = f.out;
    EXPECT_NEAR(double(out.size()), slots_by(f.first, f.until, 6000000), 1); // 3 -> 6 Mbit/s: about twice as many

    // The output's own PAT and PMT, the PAT first.
    const psi_seen psi = read_psi(out, 1);
    ASSERT_EQ(psi.programs.size(), 1u);
    EXPECT_EQ(psi.programs[0].first, 1);
    const int pmt_pid = psi.programs[0].second;
    EXPECT_EQ(psi.pcr_pid, 0x200);
    EXPECT_EQ(psi.es, (std::set<int>{0x200, 0x101}));
    size_t first_pat = out.size(), first_pmt = out.size();
    std::set<int> pids;
    for (size_t i = 0; i < out.size(); ++i) {
        const int pid = packet_pid(out[i].data());
        pids.insert(pid);
        if (pid == 0 && first_pat == out.size())
            first_pat = i;
        if (pid == pmt_pid && first_pmt == out.size())
            first_pmt = i;
    }
    EXPECT_LT(first_pat, first_pmt);
    // Routed (remapped) PIDs, the output's tables and null packets only.
    for (int pid : pids)
        EXPECT_TRUE(pid == 0x200 || pid == 0x101 || pid == 0 || pid == 1 || pid == 17 || pid == pmt_pid || pid == 8191)
            << pid;
    EXPECT_TRUE(pids.count(0x200) && pids.count(0x101));

    {
        std::ofstream f(out_path, std::ios::binary);
        for (const ts_bytes &b : out)
            f.write(reinterpret_cast<const char *>(b.data()), 188);
    }
    const std::string probe = rigproc::capture({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                                "stream=codec_name,nb_read_frames", "-of", "csv=p=0", out_path},
                                               rigproc::errors::merge)
                                  .text;
    EXPECT_NE(probe.find("mpeg2video,"), std::string::npos) << probe;
    EXPECT_NE(probe.find("mp2,"), std::string::npos) << probe;
    const size_t at = probe.find("mpeg2video,");
    if (at != std::string::npos) {
        EXPECT_GE(std::atoi(probe.c_str() + at + 11), 40) << probe; // two seconds at 25 frames a second
    }
    EXPECT_EQ(probe.find("rror"), std::string::npos) << probe;
}

TEST_F(SendPathStream, AnOutputDeletedBeforeASyncLeavesTheIndex)
{
    manager_input *mi = input(100, 3000000, 5000);
    ASSERT_NE(mi, nullptr);
    program(mi, 1, 0x1000, 0x100, {0x100, 0x101});
    cfg_tx *tx = net_output(1, 6000000);
    cfg_tx_input *svc = mcftest::must(cfg_tx_input_add(tx), "a new service");
    svc->input_id = 100;
    svc->input_prog_num = 1;
    mcf::write_lock lock;
    manager_input_output_sync(0);
    ASSERT_NE(phindex_find_handler(100, 0x101, PHDATATYPE_ROUTED_DATA), nullptr);
    // Deleted on its own, as the rate and FIPS paths do, and not made again.
    tx->dest_transmit = DEST_XMIT_OFF;
    EXPECT_EQ(manager_outputs_delete(1), 1);
    EXPECT_EQ(manager_input_output_sync(0), 0);
    EXPECT_EQ(phindex_find_handler(100, 0x101, PHDATATYPE_ROUTED_DATA), nullptr);
    EXPECT_NE(phindex_find_handler(100, 0, PHDATATYPE_PAT), nullptr);
}

// ---- the routings an operator uses ----

// One input's stream into one output, as its sender sends it.
struct routing {
    const char *what;
    std::function<std::vector<uint8_t>()> stream; // empty when it cannot be made
    int in_bps, out_bps;
    std::vector<int> programs; // routed
    std::map<int, int> remaps; // input PID -> output PID
    std::map<int, int> routed; // elementary streams: input PID -> output PID
    unsigned flagged;          // PCRs the output flags: where the input's clock broke
    bool input_passes = true;  // false: the input's own PCRs fail the check
    // What the sender's bytes carry that its sending does not show (it
    // sends on in time): made after its send times are taken.
    std::function<std::vector<uint8_t>(std::vector<uint8_t>)> edit = {};
    bool stepped = false; // its PCRs step without the discontinuity indicator
};
void PrintTo(const routing &r, std::ostream *os) { *os << r.what; }

// Moves the PCRs of `pid` from the middle of the stream on by `ticks`, the
// first of them flagged (`announced`: a splice of the input) or not (a
// source whose clock jumped).
std::vector<uint8_t> stepped_pcrs(std::vector<uint8_t> ts, int pid, int64_t ticks, bool announced)
{
    for (size_t i = ts.size() / 188 / 2, first = 1; i < ts.size() / 188; ++i) {
        uint8_t *b = &ts[i * 188];
        if (packet_pid(b) != pid || !has_pcr(b))
            continue;
        tsphPcrSet(b + 6, uint64_t(int64_t(pcr_of(b)) + int64_t(kMod) + ticks) % kMod);
        if (first && announced)
            b[5] |= 0x80;
        first = 0;
    }
    return ts;
}

// The one program of a synthetic stream into an output at out_bps.
routing one_program(const char *what, synth s, int out_bps)
{
    return {what, [s] { return synthetic(s); },     s.bps, out_bps,       {1},
            {},   {{0x100, 0x100}, {0x101, 0x101}}, 0,     s.pcr_ms <= 40};
}

class SendPathRouting : public SendPathStream, public ::testing::WithParamInterface<routing> {};

// Every routed packet arrives, and the output passes the stream check:
// its PCRs at their positions at its constant rate from the first on, at
// most 40 ms apart (its own between the input's where those come further
// apart), flagged only where the input's clock broke (once it is said in
// the log and the input's alarm), its tables and time stamps on time; it
// sends its own rate throughout.
TEST_P(SendPathRouting, KeepsEveryPcrOnItsPositionAndEveryRoutedPacket)
{
    const routing &r = GetParam();
    if (!tsfix::have_program("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is needed";
    const std::vector<uint8_t> made = r.stream();
    ASSERT_FALSE(made.empty()) << "ffmpeg could not make the test stream";
    const std::vector<int64_t> rx = arrivals(send_times(made), 10 * kSec);
    const std::vector<uint8_t> ts = r.edit ? r.edit(made) : made;
    manager_input *mi = input(100, r.in_bps, 5000);
    ASSERT_NE(mi, nullptr);
    cfg_tx *tx = net_output(1, r.out_bps);
    for (int pnu : r.programs) {
        cfg_tx_input *svc = mcftest::must(cfg_tx_input_add(tx), "a new service");
        svc->input_id = 100;
        svc->input_prog_num = pnu;
        for (auto [in, out] : r.remaps)
            if ((in - 0x100) / 2 + 1 == pnu)
                mcftest::must(cfg_tx_pid_map_add(svc, "Remap", in), "a PID map")->out_pid = out;
    }
    {
        mcf::write_lock lock;
        manager_input_output_sync(0);
    }
    manager_output *mo = manager_outputs_find_by_id(1);
    ASSERT_NE(mo, nullptr);
    attach_pool(mo);

    tscheck::stream_check out;
    const fed f = feed(mi, mo, ts, int(r.programs.size()), &out, {}, rx);
    tscheck::stream_check in;
    for (size_t i = 0; i < ts.size(); i += 188)
        in.packet(&ts[i]);
    EXPECT_EQ(in.measure().passes(), r.input_passes) << in.measure().text();
    const tscheck::report rep = out.measure();
    EXPECT_TRUE(rep.passes()) << rep.text();
    EXPECT_NEAR(double(f.out.size()), slots_by(f.first, f.until, r.out_bps), 1);
    std::map<int, size_t> sent = payloads(f.out);
    for (auto [in_pid, out_pid] : r.routed) {
        const auto it = f.in.find(in_pid);
        EXPECT_EQ(sent[out_pid], it == f.in.end() ? 0 : it->second) << "PID " << in_pid << " sent as " << out_pid;
    }
    for (int pnu : r.programs) {
        const int pcr_pid = r.routed.at(0x100 + 2 * (pnu - 1));
        const tscheck::pcr_measure *m = rep.pcr(pcr_pid);
        ASSERT_NE(m, nullptr) << "no PCR on " << pcr_pid;
        EXPECT_EQ(m->flagged, r.flagged) << rep.text();
        EXPECT_GT(m->intervals, 40u);
        EXPECT_LE(out.pcr_worst_error(pcr_pid, r.out_bps, true), kTolerance) << pcr_faults(f.out, pcr_pid, r.out_bps);
    }
    EXPECT_EQ(log_.count("MCF: Input 100: its PCRs stepped unannounced"), r.stepped ? 1 : 0);
    EXPECT_EQ(mi->pcr_discontinuity_occurred.load(), r.stepped ? 1u : 0u);
}

// A one-program stream of 3 Mbit/s looped four times, whose seams move the
// PCR by 0.6 of a packet's time against its position (as a loop of a whole
// number of 90 kHz ticks, not of packets, did), which the output must not
// follow.
std::vector<uint8_t> looped()
{
    const std::vector<uint8_t> one = ffmpeg_stream(1, 3000000, 1.3);
    if (one.empty())
        return {};
    tsloop::looper l(one);
    const size_t per_loop = l.file_packets() + l.fill_packets();
    std::vector<uint8_t> ts(per_loop * 4 * 188);
    const double seam27 = 0.6 * 1504 * 27e6 / l.rate_bps();
    for (size_t i = 0; i < ts.size(); i += 188) {
        uint64_t due = 0;
        uint8_t *b = &ts[i];
        l.next(b, due);
        if (has_pcr(b))
            tsphPcrSet(b + 6, (pcr_of(b) + uint64_t(std::llround(double(i / 188 / per_loop) * seam27))) % kMod);
    }
    return ts;
}

INSTANTIATE_TEST_SUITE_P(
    Routings, SendPathRouting,
    ::testing::Values(
        // The run's output: program 2 of 4 Mbit/s, remapped, at 2 Mbit/s.
        routing{"OneProgramOfTwoIntoHalfTheRateRemapped",
                [] { return ffmpeg_stream(2, 4000000, 6); },
                4000000,
                2000000,
                {2},
                {{0x102, 0x200}, {0x103, 0x201}},
                {{0x102, 0x200}, {0x103, 0x201}},
                0},
        routing{"BothProgramsIntoALowerRate",
                [] { return ffmpeg_stream(2, 4000000, 6); },
                4000000,
                3000000,
                {1, 2},
                {},
                {{0x100, 0x100}, {0x101, 0x101}, {0x102, 0x102}, {0x103, 0x103}},
                0},
        routing{
            "ALoopedFileAcrossItsSeams", looped, 3000000, 5000000, {1}, {}, {{0x100, 0x100}, {0x101, 0x101}}, 0, false},
        // A picture of 250 packets in one run at 15 Mbit/s is 94 ms of a
        // 4 Mbit/s output: it places PCRs of its own in between.
        one_program("OneProgramOf15MbitsInto4", {15000000, 4.0, 1, 30, 250, 20, 20}, 4000000),
        // PCRs 38 ms apart around pictures of 100 packets, into half the rate.
        one_program("PcrsUpTo38MsApartIntoHalfTheRate", {4000000, 4.0, 1, 12, 100, 19, 38}, 2000000),
        // PCRs 60 ms apart (ISO/IEC 13818-1 allows 100): restamped, not
        // taken for steps, with PCRs of the output's own between them.
        one_program("PcrsUpTo60MsApart", {4000000, 4.0, 1, 12, 100, 20, 60}, 4000000),
        // The input's clock goes back a second halfway, once with the
        // discontinuity indicator, once without (its input passes no check
        // then): the output flags the first PCR after it, nothing else.
        routing{"AnInputSplicedWithTheDiscontinuityIndicator",
                [] { return ffmpeg_stream(1, 3000000, 4); },
                3000000,
                2000000,
                {1},
                {},
                {{0x100, 0x100}, {0x101, 0x101}},
                1,
                true,
                [](std::vector<uint8_t> ts) { return stepped_pcrs(std::move(ts), 0x100, -27000000, true); }},
        routing{"AnInputWhoseClockStepsUnannounced",
                [] { return ffmpeg_stream(1, 3000000, 4); },
                3000000,
                2000000,
                {1},
                {},
                {{0x100, 0x100}, {0x101, 0x101}},
                1,
                false,
                [](std::vector<uint8_t> ts) { return stepped_pcrs(std::move(ts), 0x100, -27000000, false); },
                true}),
    [](const ::testing::TestParamInfo<routing> &i) { return std::string(i.param.what); });

// ---- an input of a shared output falters ----

// Program 1 of input 100 (3 Mbit/s) and program 2 of input 101 (4 Mbit/s)
// in one output of 8 Mbit/s. Input 101's sender falters at 1 s: it stops
// (its stream is lost) and starts again where its stream then is; its
// datagrams are lost for a while; it is late and sends what it held up
// all at once (held up beyond 197 ms, its stream counts as lost
// meanwhile); or it sends in bursts. Program 1, whose input never
// faltered, is untouched throughout: its PCRs on their positions at the
// output's rate, at most 40 ms apart by value, none flagged, no
// continuity error, every packet there; and the output keeps its rate.
// Program 2 keeps its clock (its input's clock never broke: its PCRs on
// their positions, none flagged but where its PCRs were away longer than
// 100 ms, which a receiver must be told; the output carries its clock on
// through a silence up to 3 s), what its input lost shows as a
// continuity error, and what only came late all goes out.
struct silence {
    const char *what;
    double until;       // the sender's silence, from 1 s on
    bool held;          // it sends what it held up when it comes back
    unsigned lost;      // times its stream is found lost
    double burst_ms;    // instead: from 1 s until then it sends in bursts this far apart
    unsigned b_flagged; // program 2's flagged PCRs
    int b_jumps;        // program 2's counter jumps per PID (-1: not judged)
};
void PrintTo(const silence &s, std::ostream *os) { *os << s.what; }

// A program of the output (PCR PID `pid`) that nothing touched: its PCRs
// on their positions at the output's rate from its first on, none
// flagged, at most 40 ms apart by position and by value.
void expect_untouched(const tscheck::report &rep, const std::vector<ts_bytes> &out, int pid, int out_bps)
{
    const tscheck::pcr_measure *m = rep.pcr(pid);
    ASSERT_NE(m, nullptr) << rep.text();
    EXPECT_EQ(m->flagged, 0u) << rep.text();
    EXPECT_EQ(m->steps, 0u) << rep.text();
    EXPECT_EQ(m->late, 0u) << rep.text();
    EXPECT_EQ(m->intervals_off, 0u) << rep.text();
    const std::vector<pcr_at> v = pcrs_on(out, pid);
    ASSERT_GT(v.size(), 50u);
    for (size_t k = 1; k < v.size(); ++k) {
        EXPECT_FALSE(v[k].disc) << "PCR " << k << " at packet " << v[k].pos;
        EXPECT_LE(circ(v[k].pcr, v[k - 1].pcr), 1080000.0) << "PCR " << k << " at packet " << v[k].pos;
    }
    EXPECT_LE(worst_error(v, out_bps / 1e6), kTolerance) << pcr_faults(out, pid, out_bps);
}

class SendPathSilence : public SendPathStream, public ::testing::WithParamInterface<silence> {};

TEST_P(SendPathSilence, AnotherInputFalteringLeavesAProgramUntouched)
{
    const silence &c = GetParam();
    constexpr int kA = 3000000, kB = 4000000, kOut = 8000000;
    const double seconds = std::max(4.0, c.until + 1.0); // its sender back for a second at least
    const std::vector<uint8_t> a = synthetic({kA, seconds, 1}), b = synthetic({kB, seconds, 2});
    manager_input *ma = input(100, kA, 5000), *mb = input(101, kB, 5001);
    ASSERT_TRUE(ma && mb);
    const output_of_programs o = output_of(kOut, {{100, 1}, {101, 2}});
    ASSERT_NE(o.mo, nullptr);

    // Input 101's datagrams in its silence come at its end, or never.
    const int64_t t0 = 10 * kSec, from = t0 + kSec, until = t0 + int64_t(c.until * 1e9);
    std::vector<int64_t> rb = arrivals(send_times(b), t0);
    for (int64_t &t : rb) {
        if (t < from || t >= until)
            continue;
        if (c.burst_ms > 0) {
            const int64_t burst = int64_t(c.burst_ms * 1e6);
            t = from + (t - from + burst - 1) / burst * burst;
        } else {
            t = c.held ? until : -1;
        }
    }
    std::map<int, size_t> in_a, in_b;
    std::vector<timed_input> ins{{ma, &a, arrivals(send_times(a), t0)}, {mb, &b, rb}};
    ins[0].fed =
        count_routed(a, in_a, [] { return phindex_find_handler(100, 0x101, PHDATATYPE_ROUTED_DATA) != nullptr; });
    ins[1].fed =
        count_routed(b, in_b, [] { return phindex_find_handler(101, 0x103, PHDATATYPE_ROUTED_DATA) != nullptr; });
    std::vector<ts_bytes> out;
    tscheck::stream_check check;
    const int64_t end = ins[0].rx.back() + 150 * kMs;
    run(ins, {{o.mo, &out}}, &check, end);
    EXPECT_EQ(log_.count("MCF: Input 101 stream lost."), c.lost);
    EXPECT_EQ(log_.count("Output 1 adding Input 101 (bps 4000000)"), 1 + c.lost);
    EXPECT_NEAR(double(out.size()), slots_by(std::min(ins[0].rx[0], ins[1].rx[0]), end, kOut), 1);

    const tscheck::report rep = check.measure();
    expect_untouched(rep, out, 0x100, kOut);
    const tscheck::pcr_measure *m2 = rep.pcr(0x102);
    ASSERT_NE(m2, nullptr) << rep.text();
    EXPECT_EQ(m2->flagged, c.b_flagged) << pcr_faults(out, 0x102, kOut);
    EXPECT_EQ(m2->steps, 0u) << rep.text();
    EXPECT_LE(m2->worst_position_ns, 500.0) << pcr_faults(out, 0x102, kOut);
    EXPECT_LT(std::fabs(m2->offset_ppm), 3.0) << "its source's clock runs true: " << rep.text();
    std::map<int, size_t> sent = payloads(out);
    for (int pid : {0x102, 0x103}) {
        const size_t jumps = check.cc_errors_at.count(pid) ? check.cc_errors_at.at(pid).size() : 0u;
        if (c.b_jumps >= 0) {
            EXPECT_EQ(jumps, size_t(c.b_jumps)) << check.cc_report();
        }
        if (c.b_jumps == 0) {
            EXPECT_EQ(sent[pid], in_b[pid]) << "PID " << pid << ": it came late, and the output had room";
        }
    }
    for (int pid : {0x100, 0x101}) {
        EXPECT_EQ(check.cc_errors_at.count(pid), 0u) << check.cc_report();
        EXPECT_EQ(sent[pid], in_a[pid]) << "PID " << pid;
    }
    EXPECT_EQ(mb->pcr_discontinuity_occurred.load(), 0u);
    EXPECT_EQ(log_.count("MCF: Input 101: its"), 0) << "its clock broke, or ran off its arrivals";
}

INSTANTIATE_TEST_SUITE_P(Silences, SendPathSilence,
                         ::testing::Values(silence{"StopsAndStartsAgain", 2.5, false, 1, 0, 0, -1},
                                           // Beyond the 3 s the output carries its clock on:
                                           // one flagged PCR, its input's first when it is back.
                                           silence{"StopsLongerAndStartsAgain", 4.5, false, 1, 0, 1, -1},
                                           silence{"Lost60Ms", 1.06, false, 0, 0, 0, 1},
                                           silence{"Silent120MsThenOnAsBefore", 1.12, false, 0, 0, 0, 1},
                                           silence{"Lost150Ms", 1.15, false, 0, 0, 0, 1},
                                           silence{"Late80MsThenAllAtOnce", 1.08, true, 0, 0, 0, 0},
                                           silence{"Late150MsThenAllAtOnce", 1.15, true, 0, 0, 0, 0},
                                           silence{"Late200MsThenAllAtOnce", 1.2, true, 1, 0, 0, 0},
                                           silence{"Late300MsThenAllAtOnce", 1.3, true, 1, 0, 0, 0},
                                           silence{"InBurstsEvery90Ms", 3.0, false, 0, 90, 0, 0},
                                           silence{"InBurstsEvery130Ms", 3.0, false, 0, 130, 0, 0}),
                         [](const ::testing::TestParamInfo<silence> &i) { return std::string(i.param.what); });

// Program pnu of an input added to a running output as the service rows
// add it: a new service record, the output's inputs and tables, the index.
void add_program(cfg_tx *tx, manager_output *mo, int input_id, int pnu)
{
    cfg_tx_input *svc = mcftest::must(cfg_tx_input_add(tx), "a new service");
    svc->input_id = input_id;
    svc->input_prog_num = pnu;
    mcf::write_lock lock;
    manager_output_sync_unique_inputs(mo);
    manager_output_update_program_tables(mo, 0);
    manager_input_output_sync(0);
    phindex_repopulate();
}

// A program of input 101 added to the running output of input 100's
// program 1, then input 101's sender stops.
// Program 1 stays untouched, also after input 101's stream was lost, and
// the added program keeps its own clock from its first PCR on the output:
// none flagged, each on its position.
TEST_F(SendPathStream, AnInputAddedToARunningOutputLeavesTheOthersUntouched)
{
    constexpr int kA = 3000000, kB = 4000000, kOut = 8000000;
    const std::vector<uint8_t> a = synthetic({kA, 4.5, 1}), b = synthetic({kB, 4.5, 2});
    manager_input *ma = input(100, kA, 5000), *mb = input(101, kB, 5001);
    ASSERT_TRUE(ma && mb);
    const output_of_programs o = output_of(kOut, {{100, 1}});
    ASSERT_NE(o.mo, nullptr);

    const int64_t t0 = 10 * kSec, add = t0 + kSec / 2, stop = t0 + 2 * kSec;
    std::vector<int64_t> rb = arrivals(send_times(b), t0);
    for (int64_t &t : rb)
        t = t < stop ? t : -1;
    std::vector<timed_input> ins{{ma, &a, arrivals(send_times(a), t0)}, {mb, &b, rb}};
    std::vector<ts_bytes> out;
    tscheck::stream_check check;
    bool added = false;
    run(ins, {{o.mo, &out}}, &check, ins[0].rx.back() + 150 * kMs, [&](int64_t now) {
        if (!added && now >= add)
            added = (add_program(o.tx, o.mo, 101, 2), true);
    });
    ASSERT_TRUE(added);
    EXPECT_EQ(log_.count("MCF: Input 101 stream lost."), 1);
    ASSERT_NE(check.pids.count(0x102), 0u) << "program 2 never reached the output";
    const tscheck::report rep = check.measure();
    expect_untouched(rep, out, 0x100, kOut);
    EXPECT_EQ(check.cc_errors_at.count(0x100), 0u) << check.cc_report();
    const std::vector<pcr_at> v = pcrs_on(out, 0x102);
    ASSERT_GT(v.size(), 20u);
    for (const pcr_at &x : v)
        EXPECT_FALSE(x.disc) << "at packet " << x.pos;
    EXPECT_LE(worst_error(v, kOut / 1e6), kTolerance) << pcr_faults(out, 0x102, kOut);
    EXPECT_EQ(check.cc_errors_at.count(0x102) + check.cc_errors_at.count(0x103), 0u) << check.cc_report();
}

// An output made while its input streams, that input's datagrams late
// by 100 ms just then (a network's queue), its clock known from the
// datagrams before: the output starts on packets already due, and sends
// them, and every packet of the program after them, in the room it has.
TEST_F(SendPathStream, AnOutputStartingOnLatePacketsSendsThem)
{
    constexpr int kIn = 4000000, kOut = 4200000;
    const std::vector<uint8_t> ts = synthetic({kIn, 3.0, 1});
    manager_input *mi = input(100, kIn, 5000);
    ASSERT_NE(mi, nullptr);
    // Made with a program of an input that does not stream: it sends nothing.
    ASSERT_NE(input(101, kIn, 5001), nullptr);
    const output_of_programs o = output_of(kOut, {{101, 1}});
    ASSERT_NE(o.mo, nullptr);
    const int64_t t0 = 10 * kSec, add = t0 + kSec;
    std::vector<int64_t> rx = arrivals(send_times(ts), t0);
    for (int64_t &t : rx)
        if (t >= add - 100 * kMs && t < add)
            t += 100 * kMs;
    std::vector<timed_input> ins{{mi, &ts, rx}};
    std::map<int, size_t> in_count;
    ins[0].fed = count_routed(ts, in_count, [mo = o.mo] { return mo->tables.num_pmts > 0; });
    std::vector<ts_bytes> out;
    tscheck::stream_check check;
    bool added = false;
    run(ins, {{o.mo, &out}}, &check, rx.back() + 150 * kMs, [&](int64_t now) {
        if (!added && now >= add)
            added = (add_program(o.tx, o.mo, 100, 1), true);
    });
    ASSERT_TRUE(added);
    std::map<int, size_t> sent = payloads(out);
    for (int pid : {0x100, 0x101})
        EXPECT_EQ(sent[pid], in_count[pid]) << "PID " << pid;
    EXPECT_EQ(check.cc_errors, 0u) << check.cc_report();
    EXPECT_EQ(log_.count("packet queue full"), 0);
    EXPECT_EQ(o.mo->egress->stats.over_rate.load(), 0u);
}

// An output of the programs of 20 inputs, their senders a little apart,
// run under the sanitizers: each program on its positions at the output's
// rate, none flagged, every packet of it out.
TEST_F(SendPathStream, AnOutputOfTwentyInputsKeepsEachProgramsClock)
{
    constexpr int kInputs = 20, kIn = 1000000, kOut = 25000000;
    // Input 100 + i carries its program 1 on PMT 0x1000 + i, video 0x100 +
    // 2i (with the PCR) and audio one above; the output numbers it i + 1.
    std::vector<std::vector<uint8_t>> ts;
    std::vector<timed_input> ins;
    std::vector<std::pair<int, int>> programs;
    std::map<int, size_t> in_count;
    ts.reserve(kInputs);
    for (int i = 0; i < kInputs; ++i) {
        synth s{kIn, 1.2, 1, 2, 4};
        s.pids = {{0x1000 + i, 0x100 + 2 * i, 0x101 + 2 * i}};
        ts.push_back(synthetic(s));
        manager_input *mi = input(100 + i, kIn, 5000 + i);
        ASSERT_NE(mi, nullptr);
        programs.emplace_back(100 + i, 1);
        ins.push_back({mi, &ts.back(), arrivals(send_times(ts.back()), 10 * kSec + i * 97000)});
        ins.back().fed = count_routed(ts.back(), in_count, [i] {
            return phindex_find_handler(100 + i, 0x101 + 2 * i, PHDATATYPE_ROUTED_DATA) != nullptr;
        });
    }
    const output_of_programs o = output_of(kOut, programs, true);
    ASSERT_NE(o.mo, nullptr);
    std::vector<ts_bytes> out;
    tscheck::stream_check check;
    run(ins, {{o.mo, &out}}, &check, ins[0].rx.back() + 150 * kMs);
    const tscheck::report rep = check.measure();
    std::map<int, size_t> sent = payloads(out);
    for (int i = 0; i < kInputs; ++i) {
        SCOPED_TRACE("input " + std::to_string(100 + i));
        const tscheck::pcr_measure *m = rep.pcr(0x100 + 2 * i);
        ASSERT_NE(m, nullptr) << rep.text();
        EXPECT_EQ(m->flagged, 0u) << rep.text();
        EXPECT_LE(worst_error(pcrs_on(out, 0x100 + 2 * i), kOut / 1e6), kTolerance)
            << pcr_faults(out, 0x100 + 2 * i, kOut);
        EXPECT_EQ(check.cc_errors_at.count(0x100 + 2 * i), 0u) << check.cc_report();
        for (int pid : {0x100 + 2 * i, 0x101 + 2 * i})
            EXPECT_EQ(sent[pid], in_count[pid]) << "PID " << pid;
    }
}

// ---- an input that loses datagrams ----

// A one-program input of 4 Mbit/s into an output of 4.2 loses its
// datagrams for a while from 1 s on, its PCRs going on in time. The
// output had nothing of it to send meanwhile; its program keeps its clock:
// no PCR flagged, every PCR on its position at the output's rate (the
// time the loss took goes out as null packets, and PCRs of the output's
// own), the loss shown by the program's counters (one jump at the most on
// each of its PIDs), and the output at its rate.
class SendPathOwnLoss : public SendPathStream, public ::testing::WithParamInterface<int> {};

TEST_P(SendPathOwnLoss, KeepsItsProgramsClockAndShowsTheLoss)
{
    const int loss_ms = GetParam();
    constexpr int kIn = 4000000, kOut = 4200000;
    const std::vector<uint8_t> ts = synthetic({kIn, 3.0, 1});
    const routed r = route(kIn, kOut, {1});
    ASSERT_NE(r.mo, nullptr);
    const int64_t t0 = 10 * kSec, from = t0 + kSec, until = from + loss_ms * kMs;
    std::vector<int64_t> rx = arrivals(send_times(ts), t0);
    for (int64_t &t : rx)
        t = t >= from && t < until ? -1 : t;
    tscheck::stream_check check;
    const fed f = feed(r.mi, r.mo, ts, 1, &check, {}, rx);

    const tscheck::report rep = check.measure();
    const tscheck::pcr_measure *m = rep.pcr(0x100);
    ASSERT_NE(m, nullptr) << rep.text();
    EXPECT_EQ(m->flagged, 0u) << rep.text();
    EXPECT_EQ(m->steps, 0u) << rep.text();
    EXPECT_EQ(m->late, 0u) << rep.text();
    EXPECT_EQ(m->intervals_off, 0u) << rep.text();
    EXPECT_LE(check.pcr_worst_error(0x100, kOut), kTolerance) << pcr_faults(f.out, 0x100, kOut);
    // Where a PID lost a multiple of 16 packets its counter cannot show it.
    size_t jumps = 0;
    for (int pid : {0x100, 0x101}) {
        const size_t n = check.cc_errors_at.count(pid) ? check.cc_errors_at.at(pid).size() : 0u;
        EXPECT_LE(n, 1u) << check.cc_report();
        jumps += n;
    }
    EXPECT_GE(jumps, 1u) << check.cc_report();
    EXPECT_EQ(r.mi->pcr_discontinuity_occurred.load(), 0u); // no sign of a broken clock either
    EXPECT_NEAR(double(f.out.size()), slots_by(f.first, f.until, kOut), 1);
}

INSTANTIATE_TEST_SUITE_P(Losses, SendPathOwnLoss, ::testing::Values(60, 100, 150),
                         [](const ::testing::TestParamInfo<int> &i) { return std::to_string(i.param) + "Ms"; });

// ---- an input whose real rate is not its configured one ----

// A one-program input whose sender carries another rate than the input is
// configured at, from the start or from 1.5 s on (its multiplex rate
// changed while it streams), into an output of 4.2 Mbit/s. The configured
// rate decides nothing: the output sends its own rate from its first
// packet on, its program's PCRs on their positions at that rate (within
// 500 ns), none flagged, no rate change in them; every packet of the
// program goes out, its tables come on time and no counter jumps. The log
// says once that the input runs at its own rate, and its statistics show
// that rate; a rate the operator types is told the same way, and changes
// nothing in the output.
struct wrong_rate {
    const char *what;
    int configured, carries;
    int carries_after; // from 1.5 s on (0: as before)
};
void PrintTo(const wrong_rate &w, std::ostream *os) { *os << w.what; }

class SendPathWrongRate : public SendPathStream, public ::testing::WithParamInterface<wrong_rate> {};

TEST_P(SendPathWrongRate, TheOutputKeepsItsOwnRateAndTheProgramItsClock)
{
    const wrong_rate &c = GetParam();
    constexpr int kOut = 4200000;
    synth sy{c.carries, 4.0, 1};
    if (c.carries_after) {
        sy.bps_after = c.carries_after;
        sy.change_s = 1.5;
    }
    const std::vector<uint8_t> ts = synthetic(sy);
    const routed r = route(c.configured, kOut, {1});
    ASSERT_NE(r.mo, nullptr);
    tscheck::stream_check check;
    const fed f = feed(r.mi, r.mo, ts, 1, &check);

    EXPECT_NEAR(double(f.out.size()), slots_by(f.first, f.until, kOut), 1);
    const tscheck::report rep = check.measure();
    EXPECT_TRUE(rep.passes()) << rep.text();
    EXPECT_EQ(rep.cc_errors, 0u) << check.cc_report();
    EXPECT_NEAR(rep.bps, kOut, 1e-4 * kOut) << rep.text();
    const tscheck::pcr_measure *m = rep.pcr(0x100);
    ASSERT_NE(m, nullptr) << rep.text();
    EXPECT_EQ(m->flagged, 0u) << rep.text();
    EXPECT_EQ(m->rate_changes, 0u) << rep.text();
    EXPECT_LE(m->worst_position_ns, 500.0) << pcr_faults(f.out, 0x100, kOut);
    EXPECT_LT(std::fabs(m->offset_ppm), 3.0) << "its source's clock runs true: " << rep.text();
    std::map<int, size_t> sent = payloads(f.out);
    for (int pid : {0x100, 0x101})
        EXPECT_EQ(sent[pid], f.in.at(pid)) << "PID " << pid;

    const int real = c.carries_after ? c.carries_after : c.carries;
    EXPECT_EQ(log_.count("MCF: Input 100 runs at " + std::to_string(real) + " bit/s, not at its configured " +
                         std::to_string(c.configured)),
              1);
    manager_input_status st;
    ASSERT_TRUE(manager_input_get_status(100, &st));
    EXPECT_NEAR(st.measured_bps, real, 1e-4 * real);

    cfg_rx *rx = mcfcfg_rx_find_by_id(100);
    const int typed = real / 10 * 11;
    r.mi->rate_brake = {}; // a second later
    rx->ingress_bps = typed;
    {
        mcf::write_lock lock;
        EXPECT_EQ(mcastfwdr_update_input_bps_and_outputs_using_it(rx, c.configured), 0);
    }
    EXPECT_EQ(log_.count("MCF: Input 100 runs at " + std::to_string(real) + " bit/s, not at its configured " +
                         std::to_string(typed)),
              1);
    EXPECT_EQ(r.mo->configured_dest_bps, kOut);
    EXPECT_DOUBLE_EQ(r.mo->slots.ns_per_slot, 1504e9 / kOut);
}

INSTANTIATE_TEST_SUITE_P(Rates, SendPathWrongRate,
                         ::testing::Values(wrong_rate{"ConfiguredAt4CarryingTwiceThatFromAChange", 4000000, 4000000,
                                                      8000000},
                                           wrong_rate{"ConfiguredAt8CarryingHalfThat", 8000000, 4000000, 0},
                                           wrong_rate{"ConfiguredAt3p8Carrying4", 3800000, 4000000, 0},
                                           wrong_rate{"ConfiguredAt4p2Carrying4", 4200000, 4000000, 0}),
                         [](const ::testing::TestParamInfo<wrong_rate> &i) { return std::string(i.param.what); });

// ---- an output's rate ----

// The same without each PID's last PES, which may still have been under
// way (or waiting for room) when the output's run ended.
std::map<std::pair<int, uint64_t>, size_t> but_the_last(std::map<std::pair<int, uint64_t>, size_t> sizes)
{
    std::map<int, std::pair<int, uint64_t>> last;
    for (const auto &[key, n] : sizes)
        last[key.first] = key;
    for (const auto &[pid, key] : last)
        sizes.erase(key);
    return sizes;
}

// Both programs of a 4 Mbit/s input, which take some 3.7, into 3.3 Mbit/s:
// the output keeps its rate to the packet, its PAT and PMTs on time and
// its PCRs on their positions within 40 ms, none flagged; what does not
// fit goes a whole PES at a time, each run of them shown to a receiver by
// its PID's next counter (a missing PES behind a continuous counter is
// one nobody knows of), counted as dropped beyond the output's rate,
// which raises its alarm.
TEST_F(SendPathStream, AnOutputBeyondItsRateKeepsItsRateAndTablesAndDropsWholePes)
{
    const std::vector<uint8_t> ts = synthetic({4000000, 6.0, 2, 17, 120, 20, 20});
    constexpr int kBps = 3300000;
    const routed r = route(4000000, kBps, {1, 2});
    manager_output *mo = r.mo;
    ASSERT_TRUE(mo);

    tscheck::stream_check check;
    const fed f = feed(r.mi, mo, ts, 2, &check);
    const tscheck::report rep = check.measure();
    std::vector<std::string> failed = rep.failures();
    std::erase_if(failed, [](const std::string &l) { return l.find(" continuity errors") != std::string::npos; });
    EXPECT_EQ(failed, std::vector<std::string>{}) << rep.text();
    for (int pid : {0x100, 0x102}) {
        const tscheck::pcr_measure *m = rep.pcr(pid);
        ASSERT_NE(m, nullptr) << pid;
        EXPECT_EQ(m->flagged, 0u) << pid;
    }
    EXPECT_NEAR(double(f.out.size()), slots_by(f.first, f.until, kBps), 1);
    EXPECT_GT(mo->egress->stats.over_rate.load(), 0u);
    EXPECT_EQ(mo->table_injection_is_failing.load(), 1u);
    // Whole PES packets out, some left out.
    const auto in = pes_sizes(packets_of(ts, f.routed_from, ts.size() / 188)), sent = but_the_last(pes_sizes(f.out));
    size_t whole = 0;
    for (const auto &[key, n] : sent) {
        const auto it = in.find(key);
        if (it == in.end())
            continue; // begun before the output routed its input
        EXPECT_EQ(n, it->second) << "PID " << key.first << " PTS " << key.second;
        ++whole;
    }
    EXPECT_GT(whole, in.size() * 3 / 4);
    EXPECT_LT(whole, in.size());
    expect_losses_shown(in, pes_sizes(f.out), check);
    EXPECT_GT(rep.cc_errors, 0u);
    EXPECT_EQ(log_.count("held up"), 0);
}

// An input may send a packet twice (the same bytes), and the output may
// have had no room for either of them for long: the repeat goes where the
// packet went. Dropped after its original was sent, it used to be counted
// as a gap, so the next packet took the original's counter with other
// bytes; sent after its original was dropped, it took the last sent
// packet's counter. Each is a continuity error at a receiver (ISO/IEC
// 13818-1 allows one repeat of the same packet only), and a PES whose
// first packet went lost its rest. Steps: the input's counter, whether the
// packet starts a PES, and how late it goes out beyond its grace, in
// 100 ms (it reaches the output that late; for a PID not named video:
// from 2.5 no PES may start, from 3 nothing goes). What is left out, cut
// or whole, leaves the one continuity error a receiver must see.
struct repeat_step {
    int cc;
    bool starts;
    double waited; // 100 ms
};
struct repeat_case {
    const char *what;
    std::vector<repeat_step> steps;
    std::set<int> dropped; // steps whose packet (and its repeat) the output leaves out
    unsigned cc_errors;    // the cuts a receiver sees
};

TEST_F(SendPathStream, ARepeatedPacketGoesWhereItsOriginalWentAndKeepsTheCounters)
{
    const repeat_case cases[] = {
        {"SentThenRepeatedAfterTheLongestWait",
         {{0, true, 0}, {1, false, 0}, {1, false, 3}, {2, false, 0}, {3, true, 0}},
         {},
         0},
        {"CutThenRepeatedBelowTheLongestWait",
         {{0, true, 0}, {1, false, 0}, {2, false, 3}, {2, false, 2.75}, {3, true, 0}},
         {2},
         1},
        {"APesStartDroppedThenRepeated",
         {{0, true, 0}, {1, false, 0}, {2, true, 2.5}, {2, true, 2}, {3, false, 0}, {4, true, 0}},
         {2, 4},
         1},
        {"APesStartSentThenRepeatedWhereItWouldBeDropped",
         {{0, true, 0}, {1, false, 0}, {1, false, 2.5}, {2, true, 0}},
         {},
         0},
    };
    manager_input *mi = input(100, 2000000, 5000);
    ASSERT_NE(mi, nullptr);
    int64_t t = 10 * kSec;
    for (const repeat_case &c : cases) {
        SCOPED_TRACE(c.what);
        test_output o(1, 2000000, 2000000);
        tscheck::stream_check check;
        std::set<int> in_payloads, out_payloads;
        auto advance = [&](int64_t now) {
            pthread_rwlock_rdlock(&ctrl_data_lock);
            mcastfwdr_output_advance(o.get(), now);
            pthread_rwlock_unlock(&ctrl_data_lock);
            for (const ts_bytes &b : o.drain())
                if (packet_pid(b.data()) == 0x100) {
                    check.packet(b.data());
                    out_payloads.insert(b[4]);
                }
        };
        // The output's slots from t on, its first second empty.
        for (int64_t at = t; at <= t + kSec; at += kMs)
            advance(at);
        // The queue keeps where a packet is, as the receive areas do: one buffer each.
        std::vector<ts_bytes> in(c.steps.size());
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const repeat_step &s = c.steps[i];
            ts_bytes &p = in[i];
            if (i > 0 && s.cc == c.steps[i - 1].cc) {
                p = in[i - 1]; // a repeat: the same bytes
            } else {
                p.fill(uint8_t(i));
                p[0] = 0x47, p[1] = uint8_t(s.starts ? 0x41 : 0x01), p[2] = 0x00, p[3] = uint8_t(0x10 | s.cc);
            }
            if (!c.dropped.count(p[4]))
                in_payloads.insert(p[4]);
            // Due (its arrival and the delay: its input has no clock) its
            // grace and the wait before the output's next slot, and a
            // little more.
            const int64_t slot = o->slots.time_of(o->ts_pkts_rx.load());
            mi->rx_ns = slot - mcf::kClockDelayNs - int64_t(s.waited * 100 * kMs) - 402 * kMs;
            pthread_rwlock_rdlock(&ctrl_data_lock);
            EXPECT_EQ(mcastfwdr_enqueue(o.get(), mi, 0, -1, reinterpret_cast<const tsPkt *>(p.data()), 0x100), 0);
            pthread_rwlock_unlock(&ctrl_data_lock);
            ++mi->pkt_pos;
            advance(slot + 1);
        }
        EXPECT_EQ(check.measure().cc_errors, c.cc_errors);
        EXPECT_EQ(out_payloads, in_payloads) << "every packet that fits, or its repeat";
        t += 10 * kSec;
    }
    mi->rx_ns = 0;
}

// A run of routed packets (a 15 Mbit/s input, a picture of 250 packets in
// one run of 25 ms at 1.0 s) into a 4 Mbit/s output whose egress thread
// does not come round for 80 ms from there: the run waits in the output's
// queue for its slots, the pool holds what the multiplexer fills ahead of
// the egress (its buffer of 10 ms, 20 ms and 14 packets), never full, and
// nothing is lost.
TEST_F(SendPathStream, AnOutputBelowItsInputsRateHoldsARunItsEgressHasNotTaken)
{
    const std::vector<uint8_t> ts = synthetic({15000000, 2.0, 1, 30, 250, 20, 20});
    const auto [mi, tx, mo, pool] = route(15000000, 4000000, {1});
    ASSERT_TRUE(mo);
    // The output's own egress, its thread stopped: its pool as made for the output.
    mcastfwdr_egress *own = mcastfwdr_egress_ctor(tx, -1, -1, nullptr, manager_output_get_total_incoming_bps(mo));
    ASSERT_NE(own, nullptr);
    own->halt.store(true);
    own->wake.kick();
    rt_thread_join(&own->thread, 0);
    mcastfwdr_egress *holder = mo->egress;
    mo->egress = own;

    std::vector<timed_input> ins{{mi, &ts, arrivals(send_times(ts), 10 * kSec)}};
    std::map<int, size_t> in_count;
    ins[0].fed = count_routed(ts, in_count, [mo = mo] { return mo->tables.num_pmts > 0; });
    // The cycle the run reaches, and the one 80 ms later.
    const int64_t first = ins[0].rx[0],
                  hold = first + ((ins[0].rx[size_t(1.0 * 15000000 / 1504 / 7)] - first) / kMs + 1) * kMs,
                  resume = hold + 80 * kMs;
    uint64_t before = 0, level = 0, slots = 0;
    std::vector<ts_bytes> out;
    run_timed(ins,
              {{mo, [&out](const ts_bytes &b) { out.push_back(b); },
                [&](int64_t now) { return now < hold || now >= resume; }}},
              ins[0].rx.back() + 150 * kMs, [&](int64_t now) {
                  if (now == hold)
                      before = mo->ts_pkts_rx.load();
                  if (now == resume) {
                      slots = mo->ts_pkts_rx.load() - before;
                      level = ts_pool_level(own->ts_pool);
                  }
              });
    EXPECT_NEAR(double(slots), 0.03 * 4000000 / 1504 + 14, 1);
    EXPECT_EQ(level, slots);
    EXPECT_EQ(own->stats.pool_full.load(), 0u);
    EXPECT_EQ(own->stats.over_rate.load(), 0u);
    std::map<int, size_t> sent = payloads(out);
    for (int pid : {0x100, 0x101})
        EXPECT_EQ(sent[pid], in_count[pid]) << "PID " << pid;
    mo->egress = holder;
    mcastfwdr_egress_dtor(own);
}

// The output's rate changed in place (4 to 5 Mbit/s) while a picture's run
// of a 15 Mbit/s input waits in its queue: every routed packet goes out,
// the output sends each rate to the packet from its slot at the change
// on, and its PCRs keep to their positions at each side of the change,
// none flagged.
TEST_F(SendPathStream, ARateChangedInPlaceKeepsThePcrsOnTheirPositions)
{
    const std::vector<uint8_t> ts = synthetic({15000000, 4.0, 1, 30, 250, 20, 20});
    const auto [mi, tx, mo, pool] = route(15000000, 4000000, {1});
    ASSERT_TRUE(mo);
    const std::vector<int64_t> rx = arrivals(send_times(ts), 10 * kSec);
    const int64_t change = rx[size_t(1.5 * 15000000 / 1504 + 150) / 7]; // inside the picture of 1.5 s
    size_t changed_at = 0, waiting = 0;
    int64_t changed_now = 0, changed_t = 0;
    const fed f = feed(mi, mo, ts, 1, nullptr, [&, mo = mo, tx = tx](int64_t now) {
        if (changed_now || now < change)
            return;
        changed_now = now;
        changed_at = size_t(mo->ts_pkts_rx.load());
        waiting = mo->waiting->waiting();
        tx->dest_bps = 5000000;
        mcf::write_lock lock;
        EXPECT_EQ(manager_output_change_rate(mo, tx, 5000000), 1);
        changed_t = mo->slots.t0;
    });
    EXPECT_GT(waiting, 50u) << "the change came inside the run";
    ASSERT_GT(changed_at, 0u);
    // Each rate to the packet: the old one's slots up to the cycle before
    // the change, the new one's from the slot it begins with.
    EXPECT_NEAR(double(changed_at), slots_by(f.first, changed_now - kMs, 4000000), 1);
    const int64_t last = f.first + (f.until - f.first) / kMs * kMs;
    EXPECT_NEAR(double(f.out.size() - changed_at), std::ceil(double(last - changed_t) * 5000000 / 1504e9), 1);
    std::map<int, size_t> sent = payloads(f.out);
    for (int pid : {0x100, 0x101})
        EXPECT_EQ(sent[pid], f.in.at(pid)) << "PID " << pid;
    const std::vector<pcr_at> v = pcrs_on(f.out, 0x100);
    ASSERT_GT(v.size(), 100u);
    double worst = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_FALSE(v[i].disc) << i;
        const size_t a = v[0].pos, b = v[i].pos;
        const double old_pkts = double(std::min(b, std::max(a, changed_at)) - a), new_pkts = double(b - a) - old_pkts;
        const double want = old_pkts * kTicksPerPkt1M / 4 + new_pkts * kTicksPerPkt1M / 5;
        worst = std::max(worst, std::fabs(circ(v[i].pcr, v[0].pcr) - want));
    }
    EXPECT_LE(worst, kTolerance);
    EXPECT_EQ(mo->configured_dest_bps, 5000000);
}

// An overbooked output whose rate the operator raises in place (its
// alarm's cure): the counters its drops moved stay moved, or every PID
// that lost a PES jumps back by as much at the change: its only counter
// jumps are those that show what it left out.
TEST_F(SendPathStream, AnOverbookedOutputsRateRaisedInPlaceKeepsItsCounters)
{
    const std::vector<uint8_t> ts = synthetic({4000000, 4.0, 2, 17, 120, 20, 20});
    const auto [mi, tx, mo, pool] = route(4000000, 3300000, {1, 2});
    ASSERT_TRUE(mo);
    tscheck::stream_check check;
    uint64_t dropped_then = 0;
    const int64_t change = 10 * kSec + int64_t(2.5 * kSec);
    bool changed = false;
    const fed f = feed(mi, mo, ts, 2, &check, [&, mo = mo, tx = tx](int64_t now) {
        if (changed || now < change)
            return;
        changed = true;
        dropped_then = mo->egress->stats.over_rate.load();
        tx->dest_bps = 4500000;
        mcf::write_lock lock;
        EXPECT_EQ(manager_output_change_rate(mo, tx, 4500000), 1);
    });
    EXPECT_GT(dropped_then, 0u) << "the output dropped for room before the change";
    expect_losses_shown(pes_sizes(packets_of(ts, f.routed_from, ts.size() / 188)), pes_sizes(f.out), check);
}

// An output's rate lowered in place (20 to 3 Mbit/s) while it streams:
// its PAT and PMT keep their periods in time, counted in packets of the
// new rate from the change on (at the old rate's counts they would come
// 6.7 times as far apart).
TEST_F(SendPathStream, ARateLoweredInPlaceKeepsItsTablesOnTime)
{
    const std::vector<uint8_t> ts = synthetic({3000000, 5.0, 1, 20, 100, 20, 20});
    const auto [mi, tx, mo, pool] = route(3000000, 20000000, {1});
    ASSERT_TRUE(mo);
    std::map<int, std::vector<size_t>> at; // PID -> positions after the change
    size_t changed_at = 0;
    const int64_t change = 11 * kSec;
    const fed f = feed(mi, mo, ts, 1, nullptr, [&, mo = mo, tx = tx](int64_t now) {
        if (changed_at || now < change)
            return;
        changed_at = size_t(mo->ts_pkts_rx.load());
        tx->dest_bps = 3000000;
        mcf::write_lock lock;
        EXPECT_EQ(manager_output_change_rate(mo, tx, 3000000), 1);
    });
    ASSERT_GT(changed_at, 0u);
    for (size_t i = changed_at; i < f.out.size(); ++i) {
        const int pid = packet_pid(f.out[i].data());
        if ((pid == 0 || pid == 0x1000) && (f.out[i][1] & 0x40))
            at[pid].push_back(i);
    }
    // The longest gap after the first cycle since the change (it may keep
    // the old rate's distance), in seconds at the new rate.
    const auto longest = [&](int pid) {
        size_t last = at[pid].empty() ? changed_at : at[pid].front(), gap = 0;
        for (size_t p : at[pid])
            gap = std::max(gap, p - std::exchange(last, p));
        gap = std::max(gap, f.out.size() - last);
        return double(gap) * 1504 / 3000000;
    };
    EXPECT_LT(longest(0), 0.15);
    EXPECT_LT(longest(0x1000), 0.4);
    EXPECT_GT(at[0x1000].size(), 10u);
}

// An input's program tables found by the multiplexer (a data thread, the
// control lock's read side held) are taken up by the outputs on the loop,
// woken for it: the multiplexer does not spend the milliseconds their
// regeneration takes while the inputs' datagrams wait (at an output's
// start), nor change an output's tables under the read side.
TEST_F(SendPathStream, AnInputsTablesSeenOnADataThreadAreTakenUpOnTheLoop)
{
    const std::vector<uint8_t> ts = synthetic({3000000, 0.5, 1, 20, 100, 20, 20});
    const auto [mi, tx, mo, pool] = route(3000000, 6000000, {1});
    ASSERT_TRUE(mo);
    std::thread mux([&, mi = mi, mo = mo] { feed(mi, mo, ts, 1); });
    mux.join();
    EXPECT_EQ(mo->tables.num_pmts, 0) << "the data thread regenerated the output's tables";
    EXPECT_TRUE(run_loop_until([mo = mo] { return mo->tables.num_pmts == 1; }));
}

// ---- an output its programs overbook ----

// Both programs of an input into an output they overbook (a 15 Mbit/s
// input into 3 Mbit/s: four times), and an output below even their audio.
// The output keeps its rate to the packet and its PAT, PMTs and PCRs (none
// flagged); it leaves out video PES first, whole, keeping every program's
// audio while the rate carries it (PTS on each audio PID within 0.7 s);
// what it leaves out, a PES cut or whole, leaves the counter's gap for a
// receiver to see, never a damaged or missing PES behind continuous
// counters; its statistics say what it left out.
struct overbooked_case {
    const char *what;
    synth stream;
    int out_bps;
    bool audio_fits;
};
void PrintTo(const overbooked_case &c, std::ostream *os) { *os << c.what; }

class SendPathOverbooked : public SendPathStream, public ::testing::WithParamInterface<overbooked_case> {};

TEST_P(SendPathOverbooked, ShowsEveryCutAndKeepsTheAudioItsRateCarries)
{
    const overbooked_case &c = GetParam();
    const std::vector<uint8_t> ts = synthetic(c.stream);
    const routed r = route(c.stream.bps, c.out_bps, {1, 2});
    manager_output *mo = r.mo;
    ASSERT_TRUE(mo);
    tscheck::stream_check check;
    const fed f = feed(r.mi, mo, ts, 2, &check);
    const std::vector<ts_bytes> &out = f.out;
    const tscheck::report rep = check.measure();
    EXPECT_EQ(rep.pat.late, 0u) << rep.text();
    for (const tscheck::repeat_measure &m : rep.pmts)
        EXPECT_EQ(m.late, 0u) << rep.text();
    for (int pid : {0x100, 0x102}) {
        const tscheck::pcr_measure *m = rep.pcr(pid);
        ASSERT_NE(m, nullptr) << pid;
        EXPECT_EQ(m->late, 0u) << rep.text();
        EXPECT_EQ(m->steps, 0u) << rep.text();
        EXPECT_EQ(m->flagged, 0u) << rep.text();
    }
    for (const tscheck::repeat_measure &m : rep.pts)
        if (c.audio_fits && (m.pid == 0x101 || m.pid == 0x103)) {
            EXPECT_LT(m.longest_gap_s, tscheck::kPtsLimitS) << "audio PID " << m.pid << "\n" << rep.text();
        }
    EXPECT_NEAR(double(out.size()), slots_by(f.first, f.until, c.out_bps), 1);
    const auto in = pes_sizes(packets_of(ts, f.routed_from, ts.size() / 188));
    const pes_outcome o = pes_outcomes(in, out);
    EXPECT_EQ(o.cut_hidden, 0u) << o.hidden;
    expect_losses_shown(in, pes_sizes(out), check);
    EXPECT_GT(o.whole, 0u);
    const egress_counters &st = mo->egress->stats;
    EXPECT_GT(st.over_rate.load(), 0u);
    EXPECT_GT(st.pes_dropped_video.load(), 0u);
    EXPECT_EQ(st.pes_dropped_other.load() > 0, !c.audio_fits);
    EXPECT_GE(st.pes_cut.load(), o.cut_shown);
    EXPECT_EQ(mo->table_injection_is_failing.load(), 1u);
    RecordProperty("PES whole, cut", std::to_string(o.whole) + ", " + std::to_string(o.cut_shown));
}

INSTANTIATE_TEST_SUITE_P(Cases, SendPathOverbooked,
                         ::testing::Values(
                             // Per program some 4.5 Mbit/s of pictures (an I picture of 600
                             // packets every 25) and 0.25 of audio, into a fifth of the input.
                             overbooked_case{"FourTimes", {15000000, 6.0, 2, 60, 600, 20, 20}, 3000000, true},
                             // The two programs' audio alone (0.5 Mbit/s) beyond the rate.
                             overbooked_case{"BelowItsAudio", {4000000, 4.0, 2, 15, 60, 20, 20}, 400000, false}),
                         [](const ::testing::TestParamInfo<overbooked_case> &i) { return std::string(i.param.what); });

// The same read by FFmpeg, an oracle of our own reading's: an FFmpeg
// stream of two programs (MPEG-2 video of 600 kbit/s and MP2 audio of 96
// each) into 0.45 Mbit/s, a third of what they take. ffprobe reads input
// and output: for every video frame that comes out shorter than it went
// in, FFmpeg's demultiplexer sees its PID's counter jump (a receiver
// knows the frame is damaged), and each audio stream's frames come at
// most 0.7 s apart.
TEST_F(SendPathStream, AnOverbookedOutputsCutsAreSeenByFfmpegAndItsAudioKept)
{
    if (!tsfix::have_program("ffmpeg") || !tsfix::have_program("ffprobe"))
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    constexpr int kBps = 450000;
    const std::vector<uint8_t> ts = ffmpeg_stream(2, 3000000, 12);
    ASSERT_FALSE(ts.empty()) << "ffmpeg could not make the test stream";
    const routed r = route(3000000, kBps, {1, 2});
    ASSERT_TRUE(r.mo);
    const std::vector<ts_bytes> out = feed(r.mi, r.mo, ts, 2).out;
    EXPECT_GT(r.mo->egress->stats.pes_dropped_video.load(), 0u);
    EXPECT_EQ(r.mo->egress->stats.pes_dropped_other.load(), 0u);

    tsfix::TempDir dir;
    const std::string in_path = (dir.path / "in.ts").string(), out_path = (dir.path / "out.ts").string();
    {
        std::ofstream f(in_path, std::ios::binary);
        f.write(reinterpret_cast<const char *>(ts.data()), std::streamsize(ts.size()));
        std::ofstream g(out_path, std::ios::binary);
        for (const ts_bytes &b : out)
            g.write(reinterpret_cast<const char *>(b.data()), 188);
    }
    // Per stream (by PID) its kind and its frames' sizes by PTS, and the
    // counter jumps the demultiplexer logged per PID.
    struct probed {
        std::map<int, std::string> kind;
        std::map<int, std::map<long long, int>> frames;
        std::map<int, size_t> jumps;
    };
    auto probe = [](const std::string &path) {
        probed p;
        std::map<int, int> pid_of; // stream index -> PID
        std::istringstream ss(rigproc::capture({"ffprobe", "-v", "fatal", "-show_entries", "stream=index,codec_type,id",
                                                "-of", "csv=p=0", path})
                                  .text);
        for (std::string line; std::getline(ss, line);) {
            int index = -1;
            char kind[16] = {}, id[16] = {};
            if (std::sscanf(line.c_str(), "%d,%15[^,],%15s", &index, kind, id) == 3) {
                pid_of[index] = int(std::strtol(id, nullptr, 16));
                p.kind[pid_of[index]] = kind;
            }
        }
        const rigproc::output o = rigproc::capture(
            {"ffprobe", "-v", "debug", "-show_entries", "packet=stream_index,pts,size", "-of", "csv=p=0", path},
            rigproc::errors::apart);
        std::istringstream ps(o.text);
        for (std::string line; std::getline(ps, line);) {
            int index = -1, size = 0;
            long long pts = 0;
            if (std::sscanf(line.c_str(), "%d,%lld,%d", &index, &pts, &size) == 3 && pid_of.count(index))
                p.frames[pid_of[index]][pts] = size;
        }
        static const std::string kJump = "Continuity check failed for pid ";
        for (size_t at = o.err.find(kJump); at != std::string::npos; at = o.err.find(kJump, at + 1))
            ++p.jumps[std::atoi(o.err.c_str() + at + kJump.size())];
        return p;
    };
    const probed in = probe(in_path), sent = probe(out_path);
    size_t cut = 0, video = 0;
    for (const auto &[pid, kind] : sent.kind) {
        const auto &frames = sent.frames.at(pid);
        ASSERT_GT(frames.size(), 2u) << pid;
        if (kind == "audio") {
            long long last = frames.begin()->first, gap = 0;
            for (const auto &[pts, size] : frames)
                gap = std::max(gap, pts - std::exchange(last, pts));
            EXPECT_LT(double(gap) / 90000, tscheck::kPtsLimitS) << "audio PID " << pid;
            continue;
        }
        // The first and last may be under way at the ends of the capture.
        size_t cut_here = 0;
        for (auto it = std::next(frames.begin()); it != std::prev(frames.end()); ++it) {
            const auto was = in.frames.at(pid).find(it->first);
            if (was == in.frames.at(pid).end())
                continue;
            ++video;
            cut_here += it->second != was->second;
        }
        const auto jumps = sent.jumps.find(pid);
        EXPECT_GE(jumps == sent.jumps.end() ? 0 : jumps->second, cut_here) << "video PID " << pid;
        cut += cut_here;
    }
    EXPECT_GT(video, 20u);
    EXPECT_GT(cut, 0u) << "nothing cut: the case shows nothing";
    RecordProperty("video frames, cut", std::to_string(video) + ", " + std::to_string(cut));
}

// Packets of a PID left out (here the rest of a PES that reached the
// output beyond its grace) are a loss a receiver must see: the PID's next
// packet jumps its counter, also where the count lost is a multiple of 16
// and the counters would read on. The PID starts no PES after them (data
// carried without PES, as the relay benchmark's): its next packet on time
// goes out, not left out with the cut PES's rest for good. Left out before
// anything of the PID went out (an input's first packets, cut), they are
// no loss a receiver sees: where a packet without payload goes out first
// (a PCR of its own, its counter the last payload's), the next with
// payload follows on from it.
TEST_F(SendPathStream, PacketsLeftOutLeaveTheirGapOpen)
{
    struct packet {
        bool payload, starts, late; // late: reaching the output 400 ms past its grace
    };
    struct left_out {
        std::string what;
        std::vector<packet> packets;
        uint64_t cc_errors;
    };
    std::vector<left_out> cases;
    for (size_t lost : {3u, 16u, 32u}) {
        left_out c{"Lost" + std::to_string(lost), {{true, true, false}}, 1};
        c.packets.insert(c.packets.end(), lost, {true, false, true});
        c.packets.push_back({true, false, false});
        cases.push_back(c);
    }
    cases.push_back(
        {"CutBeforeTheFirstSent",
         {{true, false, true}, {true, false, true}, {false, false, false}, {true, true, false}, {true, false, false}},
         0});
    manager_input *mi = input(100, 2000000, 5000);
    ASSERT_NE(mi, nullptr);
    int64_t t = 10 * kSec;
    for (const left_out &c : cases) {
        SCOPED_TRACE(c.what);
        test_output o(1, 2000000, 2000000);
        tscheck::stream_check check;
        std::vector<ts_bytes> in(c.packets.size());
        unsigned cc = 0;
        for (size_t i = 0; i < in.size(); ++i) {
            const packet &k = c.packets[i];
            in[i].fill(uint8_t(i));
            in[i][0] = 0x47, in[i][1] = uint8_t(k.starts ? 0x41 : 0x01), in[i][2] = 0x00;
            if (k.payload)
                cc = i == 0 ? 0 : (cc + 1) & 0x0F;
            in[i][3] = uint8_t((k.payload ? 0x10 : 0x20) | cc);
            if (!k.payload)
                in[i][4] = 183, in[i][5] = 0;
        }
        // Packet i for the output's next slot, which is then filled: due
        // then, or (late) reaching the output 400 ms past its grace.
        auto send = [&](size_t i, bool late) {
            const int64_t slot = o->slots.time_of(o->ts_pkts_rx.load());
            mi->rx_ns = slot - mcf::kClockDelayNs - (late ? 800 * kMs : 0);
            pthread_rwlock_rdlock(&ctrl_data_lock);
            mcastfwdr_enqueue(o.get(), mi, 0, -1, reinterpret_cast<const tsPkt *>(in[i].data()), 0x100);
            mcastfwdr_output_advance(o.get(), slot + 1);
            pthread_rwlock_unlock(&ctrl_data_lock);
            ++mi->pkt_pos;
            size_t seen = 0;
            for (const ts_bytes &b : o.drain())
                if (packet_pid(b.data()) == 0x100) {
                    check.packet(b.data());
                    ++seen;
                }
            return seen;
        };
        // Its slots from t on, its first second empty.
        for (int64_t at = t; at <= t + kSec; at += kMs) {
            pthread_rwlock_rdlock(&ctrl_data_lock);
            mcastfwdr_output_advance(o.get(), at);
            pthread_rwlock_unlock(&ctrl_data_lock);
            o.take();
        }
        o.drain();
        for (size_t i = 0; i < in.size(); ++i)
            EXPECT_EQ(send(i, c.packets[i].late), c.packets[i].late ? 0u : 1u) << i; // late: cut
        EXPECT_EQ(o->egress->stats.pes_cut.load(), 1u);
        EXPECT_EQ(check.measure().cc_errors, c.cc_errors);
        t += 10 * kSec;
    }
    mi->rx_ns = 0;
}

// What an overbooked output leaves out is told in a braked line, at most
// one a second, which then also counts the lines it stands for: with its
// counts in the hundreds each line still says all of them, the PES cut
// last (a line cut short hid them from the second line on). The counts
// only grow, and the last line's are at most the output's statistics.
TEST_F(SendPathStream, EveryOverbookedLineSaysAllItsCounts)
{
    const synth s{15000000, 3.0, 2, 60, 600, 20, 20};
    const std::vector<uint8_t> ts = synthetic(s);
    const routed r = route(s.bps, 3000000, {1, 2});
    ASSERT_TRUE(r.mo);
    kd_log_brake &brake = r.mo->over_rate_brake;
    feed(r.mi, r.mo, ts, 2, nullptr, [&](int64_t) {
        if (brake.held >= 20)
            brake.last_ns -= 1'000'000'000; // a second has gone by
    });
    mcf_status_queue_periodic_check();
    std::array<unsigned long, 3> last{};
    size_t lines = 0, with_count = 0;
    for (const auto &l : log_.lines()) {
        const size_t at = l.text.find("Output 1 overbooked: ");
        if (at == std::string::npos)
            continue;
        ++lines;
        const size_t counts = l.text.find("(PES left out: ", at);
        ASSERT_NE(counts, std::string::npos) << l.text;
        std::array<unsigned long, 3> n{};
        unsigned long held = 0;
        int end = -1, end_held = -1;
        const char *c = l.text.c_str() + counts;
        ASSERT_EQ(std::sscanf(c, "(PES left out: %lu video, %lu other; PES cut: %lu)%n", &n[0], &n[1], &n[2], &end), 3)
            << l.text;
        ASSERT_GT(end, 0) << l.text;
        const bool whole =
            std::strcmp(c + end, "\n") == 0 || (std::sscanf(c + end, " (%lu more since)%n", &held, &end_held) == 1 &&
                                                std::strcmp(c + end + end_held, "\n") == 0);
        EXPECT_TRUE(whole) << l.text;
        with_count += held > 0;
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_GE(n[i], last[i]) << l.text;
            last[i] = n[i];
        }
    }
    EXPECT_GT(lines, 3u);
    EXPECT_GT(with_count, 1u);
    const egress_counters &st = r.mo->egress->stats;
    EXPECT_LE(last[0], st.pes_dropped_video.load());
    EXPECT_LE(last[1], st.pes_dropped_other.load());
    EXPECT_LE(last[2], st.pes_cut.load());
    EXPECT_GT(last[0], 99u) << "counts of three digits";
}

// An overbooked output sheds video first, whole PES at a time, wherever
// its PMTs put the video: three programs whose video and audio sit on PIDs
// of every range (0x30 and 0x31 in the first word of the output's marks,
// at bits past 32; 0x1100 and 0x1101 from 0x1000 up; 0x1FE5 and 0x1FE6 in
// the last word, past bit 32), into a fifth of their input's rate. Halfway
// the first program's video and audio swap PIDs (its PMT's version 1): its
// old video PID, now audio, sheds no more, and its old audio PID sheds
// only the video it carries from then on. Every audio PES arrives whole,
// the output never leaves out a PES that is not video, and each video PID
// has PES left out.
TEST_F(SendPathStream, AnOverbookedOutputShedsVideoFirstOnPidsOfEveryRange)
{
    constexpr double kSwapS = 2.5;
    const synth s{15000000, 5.0, 3,  40,
                  400,      20,  20, {{0x1000, 0x0030, 0x0031}, {0x1001, 0x1100, 0x1101}, {0x1002, 0x1FE5, 0x1FE6}},
                  kSwapS};
    const std::vector<uint8_t> ts = synthetic(s);
    const routed r = route(s.bps, 3000000, {1, 2, 3});
    ASSERT_TRUE(r.mo);
    const fed f = feed(r.mi, r.mo, ts, 3);
    const std::vector<ts_bytes> &out = f.out;
    const size_t routed_from = f.routed_from;
    const std::set<int> pids = {0x30, 0x31, 0x1100, 0x1101, 0x1FE5, 0x1FE6};
    auto es = [&](int pid) { return pids.count(pid) > 0; };
    const auto in = pes_sizes(packets_of(ts, routed_from, ts.size() / 188), es), sent = pes_sizes(out, es);
    // What a PES carries, by its PID and its time (its PTS less the
    // generator's offset); the first program's PMT of version 1 goes out at
    // kSwapS, its old video PES a little past it.
    auto video = [](int pid, double t) {
        return pid == 0x1100 || pid == 0x1FE5 || (pid == 0x30 && t < kSwapS) || (pid == 0x31 && t >= kSwapS);
    };
    std::map<std::string, size_t> audio_whole, video_shed;
    for (const auto &[key, n] : in) {
        const auto [pid, pts] = key;
        const double t = (double(pts) - 9000 - 900000000.0 / 300) / 90000;
        const auto it = sent.find(key);
        const bool whole = it != sent.end() && it->second == n;
        const std::string where = "PID " + std::to_string(pid) + (pid < 0x100 ? t < kSwapS ? " before" : " after" : "");
        if (t > s.seconds - 0.4)
            continue; // may wait for room still when the run ends
        if (video(pid, t))
            video_shed[where] += !whole;
        else if (pid != 0x30 || t > kSwapS + 0.1) {
            EXPECT_TRUE(whole) << "audio " << where << " at " << t << " s: " << (it == sent.end() ? 0 : it->second)
                               << " of " << n << " packets";
            audio_whole[where] += whole;
        }
    }
    for (const char *where : {"PID 48 before", "PID 49 after", "PID 4352", "PID 8165"})
        EXPECT_GT(video_shed[where], 0u) << "no video PES shed on " << where;
    for (const char *where : {"PID 49 before", "PID 48 after", "PID 4353", "PID 8166"})
        EXPECT_GT(audio_whole[where], 50u) << where;
    const egress_counters &st = r.mo->egress->stats;
    EXPECT_GT(st.pes_dropped_video.load(), 0u);
    EXPECT_EQ(st.pes_dropped_other.load(), 0u) << "a PES that is not video left out";
}

} // namespace
