// The send path with the real output managers and the index's own
// population: an FFmpeg stream of two programs into an output that takes
// one of them with a remapped video PID. The output stream is checked by
// libdvbpsi (its PAT and PMT), by ffprobe (the program's frames decode) and
// by its PIDs (only routed, table and null packets). Then the routings an
// operator uses, each output judged by the stream check of the rigs.
#include "sendpath_fixture.h"
#include "sendpath_pcr.h"
#include "ts_check.h"
#include "ts_fixtures.h"
#include "tsloop.h"

#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/pmt.h>
#include <dvbpsi/psi.h>

#include <mpegts_crc.h>

#include <array>
#include <deque>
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

class SendPathStream : public mcftest::SendPathTest {
protected:
    void SetUp() override
    {
        SendPathTest::SetUp();
        // The index fills itself from the running managers.
        phindex_fini();
        phindex_init(mcastfwdr_populate_pidh, mcastfwdr_depopulate_pidh);
        mcf_ctrl_plane_configuration_is_loaded = 1;
    }
    void TearDown() override
    {
        for (manager_output *mo : attached_)
            mo->egress = nullptr;
        eg_.clear();
        SendPathTest::TearDown();
    }
    // Hands the stream to the send path in datagrams of seven packets as
    // the multiplexer does: each packet the output puts into its pool goes,
    // its output PID applied, to `sent`; after each datagram `fed` learns
    // where it began and how many packets it held.
    void feed(manager_input *mi, const std::vector<uint8_t> &ts, mcastfwdr_ts_pool *pool,
              const std::function<void(const ts_bytes &)> &sent, const std::function<void(size_t, size_t)> &fed = {})
    {
        for (size_t i = 0; i < ts.size() / 188; i += 7) {
            const size_t n = std::min<size_t>(7, ts.size() / 188 - i);
            pthread_rwlock_rdlock(&ctrl_data_lock);
            mcastfwdr_handle_and_send_msg_in(mi, const_cast<uint8_t *>(ts.data()) + i * 188, int(n * 188), nullptr);
            pthread_rwlock_unlock(&ctrl_data_lock);
            drain(pool, sent);
            if (fed)
                fed(i, n);
        }
    }
    // Each packet the output put into its pool, its output PID applied, to `sent`.
    static void drain(mcastfwdr_ts_pool *pool, const std::function<void(const ts_bytes &)> &sent)
    {
        uint16_t pid = 0;
        unsigned meta_len = 0;
        uint8_t meta[64];
        while (const uint8_t *p = ts_pool_read_unlocked(pool, &pid, meta, &meta_len)) {
            ts_bytes b;
            std::copy(p, p + 188, b.begin());
            if (pid) {
                b[1] = uint8_t((b[1] & 0xE0) | pid >> 8);
                b[2] = uint8_t(pid);
            }
            sent(b);
        }
    }
    // A Net output record (to 239.9.9.9:6000, transmitting) at `bps`.
    cfg_tx *net_output(int id, int bps)
    {
        cfg_tx *tx = output(id, EGRTYPE_NET);
        std::snprintf(tx->dest_node, sizeof tx->dest_node, "239.9.9.9");
        kd_remote_addr_init(&tx->ra, tx->dest_node, nullptr);
        tx->dest_port = 6000;
        tx->dest_transmit = DEST_XMIT_ON;
        tx->dest_bps = bps;
        return tx;
    }
    // The output's packets go to a pool of our own: no egress thread. The
    // largest a pool is, so that no rate set in place swaps it.
    mcastfwdr_ts_pool *attach_pool(manager_output *mo)
    {
        eg_.push_back(std::make_unique<egress_holder>());
        eg_.back()->eg.ts_pool = ts_pool_ctor(1e9, 1000.0);
        mo->egress = &eg_.back()->eg;
        attached_.push_back(mo);
        return mo->egress->ts_pool;
    }

    // One input's datagrams of seven packets as they arrive: `at` gives the
    // receive time (monotonic ns) of the datagram that ends with packet n,
    // or -1 for one that never comes.
    struct timed_input {
        manager_input *mi;
        const std::vector<uint8_t> &ts;
        std::function<int64_t(size_t n)> at;
        size_t next = 0;
    };
    // Hands the inputs' datagrams to the send path in the order they
    // arrive (the first input's first where two arrive together), each with
    // its receive time, and runs the multiplexer's stream-loss check every
    // 197 ms of them, the ingress thread's sweep done, until the first
    // input's stream ends. Each packet the output puts into its pool goes
    // to `out`; `before` learns of each datagram before it is handed on
    // (the input's index, its first packet, its receive time), `after`
    // once the output's packets for it are in `out`.
    void feed_timed(std::vector<timed_input> &ins, mcastfwdr_ts_pool *pool, std::vector<ts_bytes> &out,
                    const std::function<void(size_t, size_t, int64_t)> &before = {},
                    const std::function<void(size_t, size_t)> &after = {})
    {
        int64_t next_check = -1;
        for (;;) {
            int who = -1;
            int64_t when = 0;
            for (size_t k = 0; k < ins.size(); ++k) {
                timed_input &in = ins[k];
                const size_t n = in.ts.size() / 188;
                while (in.next + 7 <= n && in.at(in.next + 7) < 0)
                    in.next += 7;
                if (in.next + 7 > n) {
                    if (k == 0)
                        return;
                    continue;
                }
                const int64_t t = in.at(in.next + 7);
                if (who < 0 || t < when) {
                    who = int(k);
                    when = t;
                }
            }
            if (next_check < 0)
                next_check = when;
            for (; next_check <= when; next_check += mcf::kStreamLossNs) {
                mcf::rx_progress p{};
                for (int src = 0; src <= INGRESS_SRC_NUM; ++src) {
                    p.swept_ns[src] = next_check;
                    p.pipe_empty[src] = true;
                }
                pthread_rwlock_rdlock(&ctrl_data_lock);
                mcf::monitor_stream_loss(p);
                pthread_rwlock_unlock(&ctrl_data_lock);
            }
            timed_input &in = ins[size_t(who)];
            if (before)
                before(size_t(who), in.next, when);
            pthread_rwlock_rdlock(&ctrl_data_lock);
            in.mi->rx_ns = when;
            mcastfwdr_handle_and_send_msg_in(in.mi, const_cast<uint8_t *>(in.ts.data()) + in.next * 188, 7 * 188,
                                             nullptr);
            in.mi->rx_ns = 0;
            pthread_rwlock_unlock(&ctrl_data_lock);
            drain(pool, [&out](const ts_bytes &p) { out.push_back(p); });
            if (after)
                after(size_t(who), in.next);
            in.next += 7;
        }
    }

    // Output 1 at out_bps of the programs given as (input, program number)
    // of inputs already made (`renumbered`: numbered in the output in
    // order), its pool attached; mo null when it was not made.
    struct output_of_programs {
        cfg_tx *tx;
        manager_output *mo;
        mcastfwdr_ts_pool *pool;
    };
    output_of_programs output_of(int out_bps, const std::vector<std::pair<int, int>> &programs, bool renumbered = false)
    {
        output_of_programs o{net_output(1, out_bps), nullptr, nullptr};
        int number = 0;
        for (auto [in, pnu] : programs) {
            cfg_tx_input *svc = mcftest::must(cfg_tx_input_add(o.tx), "a new service");
            svc->input_id = in;
            svc->input_prog_num = pnu;
            if (renumbered) // the output numbers them 1, 2, ...
                svc->overwrite_prog_num = ++number;
        }
        {
            mcf::write_lock lock;
            manager_input_output_sync(0);
        }
        o.mo = manager_outputs_find_by_id(1);
        if (o.mo)
            o.pool = attach_pool(o.mo);
        return o;
    }

    // Input 100 at in_bps with its programs `pnus` routed into output 1 at
    // out_bps, the output's pool attached; mo null when it was not made.
    struct routed {
        manager_input *mi;
        cfg_tx *tx;
        manager_output *mo;
        mcastfwdr_ts_pool *pool;
    };
    routed route(int in_bps, int out_bps, std::initializer_list<int> pnus)
    {
        routed r{input(100, in_bps, 5000), net_output(1, out_bps), nullptr, nullptr};
        for (int pnu : pnus) {
            cfg_tx_input *svc = mcftest::must(cfg_tx_input_add(r.tx), "a new service");
            svc->input_id = 100;
            svc->input_prog_num = pnu;
        }
        {
            mcf::write_lock lock;
            manager_input_output_sync(0);
        }
        r.mo = r.mi ? manager_outputs_find_by_id(1) : nullptr;
        if (r.mo)
            r.pool = attach_pool(r.mo);
        return r;
    }

    // Feeds the stream of an output routing the input's programs, each
    // packet to the check and to `out`; what the output owes of what its
    // input sent at out_bps (its share) and where it began to route every
    // program (`programs` PMTs known).
    struct share_fed {
        double share = 0;
        size_t routed_from = 0;
    };
    share_fed feed_all(const routed &r, const std::vector<uint8_t> &ts, int in_bps, int out_bps, int programs,
                       tscheck::stream_check &check, std::vector<ts_bytes> &out)
    {
        share_fed f;
        feed(
            r.mi, ts, r.pool,
            [&](const ts_bytes &b) {
                check.packet(b.data());
                out.push_back(b);
            },
            [&](size_t first, size_t n) {
                if (r.mo->fill && r.mo->fill->tmr->bps_in != 0)
                    f.share += double(n) * out_bps / in_bps;
                if (r.mo->tables.num_pmts < programs)
                    f.routed_from = first + n;
            });
        return f;
    }

private:
    struct egress_holder {
        mcastfwdr_egress eg;
        ~egress_holder() { ts_pool_dtor(eg.ts_pool); }
    };
    std::vector<std::unique_ptr<egress_holder>> eg_;
    std::vector<manager_output *> attached_;
};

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
                       std::to_string(seconds) + " -f mpegts");
    args.push_back(path);
    if (rigproc::run(args) == 0)
        ts = tsfix::read_file(path);
    return ts;
}

// A constant-rate stream made here, for routings FFmpeg does not make on
// demand: PAT and PMTs every 100 ms, and per program n (PMT 0x1000 + n -
// 1, video 0x100 + 2(n - 1) with the PCR, audio one above, or the PIDs
// `pids` gives) a picture of `pic` packets every `pic_ms` (a first one of
// `ipic` every 25th), each one PES sent in one run at the mux rate as it
// comes, and an audio PES of 4 packets every 24 ms; null packets between.
// A PCR every `pcr_ms` on the video PID in a packet of its own (adaptation
// field only), exact for its position. From `swap_s` on (0: never) the
// first program's video and audio change PIDs, its PMT (version 1) saying
// so, its PCR staying where it was. With `bps_after`, the multiplex runs
// at that rate from `change_s` on, its clock going on as before.
struct synth {
    int bps;
    double seconds;
    int programs = 1;
    int pic = 20, ipic = 200;
    double pic_ms = 20;
    double pcr_ms = 20;
    std::vector<std::array<int, 3>> pids = {}; // per program: PMT, video, audio
    double swap_s = 0;
    int bps_after = 0;
    double change_s = 0;
    // Where packet n of the stream falls in its time, and how many it has.
    double seconds_at(size_t n) const
    {
        const double before = change_s * bps / 1504;
        return !bps_after || double(n) <= before ? double(n) * 1504 / bps
                                                 : change_s + (double(n) - before) * 1504 / bps_after;
    }
    size_t packets() const
    {
        return bps_after ? size_t(change_s * bps / 1504) + size_t((seconds - change_s) * bps_after / 1504)
                         : size_t(seconds * bps / 1504);
    }
};

std::vector<uint8_t> synthetic(const synth &s)
{
    using bytes = std::array<uint8_t, 188>;
    auto section = [](std::vector<uint8_t> body) {
        const uint32_t crc = DvbCrc32Compute(body.data(), body.size());
        for (int sh = 24; sh >= 0; sh -= 8)
            body.push_back(uint8_t(crc >> sh));
        return body;
    };
    auto header = [](bytes &p, int pid, bool start, uint8_t &cc) {
        p.fill(0xFF);
        p[0] = 0x47;
        p[1] = uint8_t((start ? 0x40 : 0) | (pid >> 8 & 0x1F));
        p[2] = uint8_t(pid);
        p[3] = uint8_t(0x10 | (cc++ & 0x0F));
    };
    auto psi = [&](int pid, const std::vector<uint8_t> &sec, uint8_t &cc) {
        bytes p;
        header(p, pid, true, cc);
        p[4] = 0;
        std::copy(sec.begin(), sec.end(), p.begin() + 5);
        return p;
    };
    const int n = s.programs;
    std::vector<std::array<int, 3>> pids = s.pids; // PMT, video, audio
    for (int k = int(pids.size()); k < n; ++k)
        pids.push_back({0x1000 + k, 0x100 + 2 * k, 0x101 + 2 * k});
    std::vector<int> pcr_pid(size_t(n), 0);
    std::map<int, int> program_of; // PMT PID -> program index
    // Program k's PMT, its PCR on pcr, video on v and audio on a.
    auto pmt_section = [&](int k, int version, int pcr, int v, int a) {
        return section({0x02,
                        0xB0,
                        23,
                        0x00,
                        uint8_t(k + 1),
                        uint8_t(0xC1 | version << 1),
                        0x00,
                        0x00,
                        uint8_t(0xE0 | pcr >> 8),
                        uint8_t(pcr),
                        0xF0,
                        0x00,
                        0x02,
                        uint8_t(0xE0 | v >> 8),
                        uint8_t(v),
                        0xF0,
                        0x00,
                        0x03,
                        uint8_t(0xE0 | a >> 8),
                        uint8_t(a),
                        0xF0,
                        0x00});
    };
    std::vector<uint8_t> pat = {0x00, 0xB0, uint8_t(9 + 4 * n), 0x00, 0x01, 0xC1, 0x00, 0x00};
    std::vector<std::vector<uint8_t>> pmts;
    for (int k = 0; k < n; ++k) {
        const auto [pmt, v, a] = pids[size_t(k)];
        pcr_pid[size_t(k)] = v;
        program_of[pmt] = k;
        pat.insert(pat.end(), {0x00, uint8_t(k + 1), uint8_t(0xE0 | pmt >> 8), uint8_t(pmt)});
        pmts.push_back(pmt_section(k, 0, v, v, a));
    }
    pat = section(pat);
    bool swapped = false;
    const double base = 900000000;
    std::vector<uint8_t> cc(0x2000);
    struct pes {
        int pid, left, total;
        bool pcr;
        bool video = false;
    };
    std::deque<pes> queue; // tables: left 0
    std::vector<int> pictures(n), audio(n), pcrs(n);
    std::vector<uint8_t> ts;
    double next_table = 0;
    const size_t total = s.packets();
    for (size_t i = 0; i < total; ++i) {
        const double t = s.seconds_at(i) * 27e6;
        bytes p;
        if (t >= next_table) {
            next_table += 2700000;
            if (s.swap_s > 0 && !swapped && t >= s.swap_s * 27e6) {
                swapped = true;
                std::swap(pids[0][1], pids[0][2]);
                pmts[0] = pmt_section(0, 1, pcr_pid[0], pids[0][1], pids[0][2]);
            }
            for (int k = n - 1; k >= 0; --k)
                queue.push_front({pids[size_t(k)][0], 0, 0, false});
            queue.push_front({0, 0, 0, false}); // tables first
        }
        for (int k = 0; k < n; ++k) {
            const auto [pmt, v, a] = pids[size_t(k)];
            if (t >= pcrs[k] * s.pcr_ms * 27000) {
                queue.push_front({pcr_pid[size_t(k)], 1, 1, true});
                ++pcrs[k];
            }
            if (t >= pictures[k] * s.pic_ms * 27000) {
                const int size = pictures[k] % 25 ? s.pic : s.ipic;
                queue.push_back({v, size, size, false, true});
                ++pictures[k];
            }
            if (t >= audio[k] * 24 * 27000.0) {
                queue.push_back({a, 4, 4, false});
                ++audio[k];
            }
        }
        if (queue.empty()) {
            p.fill(0xFF);
            p[0] = 0x47, p[1] = 0x1F, p[2] = 0xFF, p[3] = 0x10;
        } else if (pes &e = queue.front(); e.left == 0) {
            p = e.pid == 0 ? psi(0, pat, cc[0]) : psi(e.pid, pmts[size_t(program_of[e.pid])], cc[size_t(e.pid)]);
            queue.pop_front();
        } else {
            // A PCR in a packet of its own, or a PES: its first packet
            // starts it (with a PTS), the rest carry bytes.
            const bool video = e.video, first = e.left == e.total;
            uint8_t &counter = cc[size_t(e.pid)];
            if (e.pcr) {
                header(p, e.pid, false, counter);
                --counter;
                p[3] = uint8_t(0x20 | ((counter - 1) & 0x0F)); // no payload: the last counter again
                p[4] = 183;
                p[5] = 0x10;
                tsphPcrSet(&p[6], uint64_t(base + t));
            } else {
                header(p, e.pid, first, counter);
            }
            if (first && !e.pcr) {
                const uint64_t pts = uint64_t((base + t) / 300 + 9000);
                const uint8_t hdr[] = {0,
                                       0,
                                       1,
                                       uint8_t(video ? 0xE0 : 0xC0),
                                       0,
                                       0,
                                       0x80,
                                       0x80,
                                       5,
                                       uint8_t(0x21 | (pts >> 29 & 0x0E)),
                                       uint8_t(pts >> 22),
                                       uint8_t(0x01 | (pts >> 14 & 0xFE)),
                                       uint8_t(pts >> 7),
                                       uint8_t(0x01 | (pts << 1 & 0xFE))};
                std::copy(std::begin(hdr), std::end(hdr), p.begin() + 4);
            }
            if (--e.left == 0)
                queue.pop_front();
        }
        ts.insert(ts.end(), p.begin(), p.end());
    }
    return ts;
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
        "title=B:st=2:st=3 -muxrate 3000000 -pcr_period 30 -f mpegts");
    args.push_back(in_path);
    const int rc = rigproc::run(args);
    std::vector<uint8_t> ts = tsfix::read_file(in_path);
    if (rc != 0 || ts.empty())
        GTEST_SKIP() << "ffmpeg could not make the test stream";

    manager_input *mi = input(100, 3000000, 5000);
    ASSERT_NE(mi, nullptr);
    cfg_tx *tx = net_output(1, 6000000);
    tx->ts_id = 0x33;
    cfg_tx_input *svc = mcftest::must(cfg_tx_input_add(tx), "a new service");
    svc->input_id = 100;
    svc->input_prog_num = 1;
    mcftest::must(cfg_tx_pid_map_add(svc, "Video", 0x100), "a new PID map")->out_pid = 0x200;
    {
        mcf::write_lock lock;
        manager_input_output_sync(0);
    }
    manager_output *mo = manager_outputs_find_by_id(1);
    ASSERT_NE(mo, nullptr);
    mcastfwdr_ts_pool *pool = attach_pool(mo);

    std::vector<ts_bytes> out;
    feed(mi, ts, pool, [&out](const ts_bytes &b) { out.push_back(b); });
    ASSERT_GT(out.size(), ts.size() / 188); // 3 -> 6 Mbit/s: about twice as many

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

// One input's stream into one output, as it would be received.
struct routing {
    const char *what;
    std::function<std::vector<uint8_t>()> stream; // empty when it cannot be made
    int in_bps, out_bps;
    std::vector<int> programs; // routed
    std::map<int, int> remaps; // input PID -> output PID
    std::map<int, int> routed; // elementary streams: input PID -> output PID
    unsigned flagged;          // PCRs the output flags: its first (its reference) and the input's
    bool input_passes = true;  // false: the input's own PCRs fail the check
};
void PrintTo(const routing &r, std::ostream *os) { *os << r.what; }

// Moves the PCRs of `pid` from the middle of the stream on by `ticks`, the
// first of them flagged (a splice of the input).
std::vector<uint8_t> spliced(std::vector<uint8_t> ts, int pid, int64_t ticks)
{
    constexpr uint64_t kWrap = 2576980377600ull;
    for (size_t i = ts.size() / 188 / 2, first = 1; i < ts.size() / 188; ++i) {
        uint8_t *b = &ts[i * 188];
        if (packet_pid(b) != pid || !(b[3] & 0x20) || b[4] < 7 || !(b[5] & 0x10))
            continue;
        const uint64_t v = pcr_t_to_pcr(tsphPcrGet(b + 6));
        tsphPcrSet(b + 6, (v + kWrap + uint64_t(ticks)) % kWrap);
        if (first)
            b[5] |= 0x80;
        first = 0;
    }
    return ts;
}

// The one program of a synthetic stream into an output at out_bps.
routing one_program(const char *what, synth s, int out_bps)
{
    return {what, [s] { return synthetic(s); },     s.bps, out_bps,       {1},
            {},   {{0x100, 0x100}, {0x101, 0x101}}, 1,     s.pcr_ms <= 40};
}

class SendPathRouting : public SendPathStream, public ::testing::WithParamInterface<routing> {};

// Every routed packet arrives, and the output passes the stream check:
// its PCRs at their positions at its constant rate from the first on, at
// most 40 ms apart (its own between the input's where those come later),
// flagged only at the first (where the output's clock starts) and where
// the input was, its tables and time stamps on time.
TEST_P(SendPathRouting, KeepsEveryPcrOnItsPositionAndEveryRoutedPacket)
{
    const routing &r = GetParam();
    if (!tsfix::have_program("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is needed";
    const std::vector<uint8_t> ts = r.stream();
    ASSERT_FALSE(ts.empty()) << "ffmpeg could not make the test stream";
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
    mcastfwdr_ts_pool *pool = attach_pool(mo);

    tscheck::stream_check out;
    std::map<int, size_t> in_count, out_count;
    feed(
        mi, ts, pool,
        [&](const ts_bytes &b) {
            if (b[3] & 0x10) // with payload: the output adds packets of adaptation field only
                ++out_count[packet_pid(b.data())];
            out.packet(b.data());
        },
        [&](size_t first, size_t n) {
            // What the output routes once it knows the input's programs.
            if (mo->tables.num_pmts > 0)
                for (size_t k = first; k < first + n; ++k)
                    if (ts[k * 188 + 3] & 0x10)
                        ++in_count[packet_pid(&ts[k * 188])];
        });
    tscheck::stream_check in;
    for (size_t i = 0; i < ts.size(); i += 188)
        in.packet(&ts[i]);
    EXPECT_EQ(in.measure().passes(), r.input_passes) << in.measure().text();
    const tscheck::report rep = out.measure();
    EXPECT_TRUE(rep.passes()) << rep.text();
    for (auto [in_pid, out_pid] : r.routed)
        EXPECT_EQ(out_count[out_pid], in_count[in_pid]) << "PID " << in_pid << " sent as " << out_pid;
    for (int pnu : r.programs) {
        const int pcr_pid = r.routed.at(0x100 + 2 * (pnu - 1));
        const tscheck::pcr_measure *m = rep.pcr(pcr_pid);
        ASSERT_NE(m, nullptr) << "no PCR on " << pcr_pid;
        EXPECT_EQ(m->flagged, r.flagged) << rep.text();
        EXPECT_GT(m->intervals, 40u);
    }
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
    constexpr uint64_t kWrap = 2576980377600ull;
    for (size_t i = 0; i < ts.size(); i += 188) {
        uint64_t due = 0;
        uint8_t *b = &ts[i];
        l.next(b, due);
        if ((b[3] & 0x20) && b[4] >= 7 && (b[5] & 0x10)) {
            const uint64_t v = pcr_t_to_pcr(tsphPcrGet(b + 6));
            tsphPcrSet(b + 6, (v + uint64_t(std::llround(double(i / 188 / per_loop) * seam27))) % kWrap);
        }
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
                1},
        routing{"BothProgramsIntoALowerRate",
                [] { return ffmpeg_stream(2, 4000000, 6); },
                4000000,
                3000000,
                {1, 2},
                {},
                {{0x100, 0x100}, {0x101, 0x101}, {0x102, 0x102}, {0x103, 0x103}},
                1},
        routing{
            "ALoopedFileAcrossItsSeams", looped, 3000000, 5000000, {1}, {}, {{0x100, 0x100}, {0x101, 0x101}}, 1, false},
        // A picture of 250 packets in one run at 15 Mbit/s is 94 ms of a
        // 4 Mbit/s output: it places PCRs of its own in between.
        one_program("OneProgramOf15MbitsInto4", {15000000, 4.0, 1, 30, 250, 20, 20}, 4000000),
        // PCRs 38 ms apart around pictures of 100 packets, into half the rate.
        one_program("PcrsUpTo38MsApartIntoHalfTheRate", {4000000, 4.0, 1, 12, 100, 19, 38}, 2000000),
        // PCRs 60 ms apart (ISO/IEC 13818-1 allows 100): restamped, not
        // taken for steps, with PCRs of the output's own between them.
        one_program("PcrsUpTo60MsApart", {4000000, 4.0, 1, 12, 100, 20, 60}, 4000000),
        routing{"AnInputSplicedWithTheDiscontinuityIndicator",
                [] { return spliced(ffmpeg_stream(1, 3000000, 4), 0x100, -27000000); },
                3000000,
                2000000,
                {1},
                {},
                {{0x100, 0x100}, {0x101, 0x101}},
                2}),
    [](const ::testing::TestParamInfo<routing> &i) { return std::string(i.param.what); });

// ---- an input of a shared output falls silent ----

// Program 1 of input 100 (3 Mbit/s) and program 2 of input 101 (4 Mbit/s)
// in one output of 8 Mbit/s, the datagrams handed on in the order and
// with the receive times they arrive with, the multiplexer's stream-loss
// check every 197 ms. Input 101's sender falters at 1 s: it stops (its
// stream is lost, the output takes its rate out) and starts again where
// its stream then is; its datagrams are lost for a while; it is late and
// sends what it held up all at once (held up beyond 197 ms, its stream
// counts as lost meanwhile); or it sends in bursts. Program 1, whose
// input never faltered, is untouched throughout: its PCRs on their
// positions at the output's rate, at most 40 ms apart by value, flagged
// only at the first (the output's start), no continuity error, every
// packet there, none of its video shed for room; and the output keeps its
// rate. Program 2 keeps its time base where its input only lost packets
// (its PCRs went on in time): its PCRs on their positions, flagged at the
// output's start and where its input stopped only, and the loss shows as
// a continuity error.
struct silence {
    const char *what;
    double until;    // the sender's silence, from 1 s on
    bool held;       // it sends what it held up when it comes back
    unsigned lost;   // times its stream is found lost
    double burst_ms; // instead: from 1 s until then it sends in bursts this far apart
    int b_flagged;   // program 2's flagged PCRs (-1: not judged, its input's own bursts may realign it)
    int b_jumps;     // program 2's counter jumps per PID (-1: not judged)
};
void PrintTo(const silence &s, std::ostream *os) { *os << s.what; }

// A program of the output (PCR PID `pid`) that nothing touched: its PCRs
// on their positions at the output's rate from its first (the output's
// start, the one flagged) on, at most 40 ms apart by position and by value.
void expect_untouched(const tscheck::report &rep, const std::vector<ts_bytes> &out, int pid, int out_bps)
{
    const tscheck::pcr_measure *m = rep.pcr(pid);
    ASSERT_NE(m, nullptr) << rep.text();
    EXPECT_EQ(m->flagged, 1u) << rep.text();
    EXPECT_EQ(m->steps, 0u) << rep.text();
    EXPECT_EQ(m->late, 0u) << rep.text();
    EXPECT_EQ(m->intervals_off, 0u) << rep.text();
    const std::vector<pcr_at> v = pcrs_on(out, pid);
    ASSERT_GT(v.size(), 150u);
    EXPECT_TRUE(v[0].disc);
    for (size_t k = 1; k < v.size(); ++k) {
        EXPECT_FALSE(v[k].disc) << "PCR " << k << " at packet " << v[k].pos;
        EXPECT_LE(circ(v[k].pcr, v[k - 1].pcr), 1080000.0) << "PCR " << k << " at packet " << v[k].pos;
    }
    EXPECT_LE(worst_error(v, out_bps / 1e6), kTolerance);
}

class SendPathSilence : public SendPathStream, public ::testing::WithParamInterface<silence> {};

TEST_P(SendPathSilence, AnotherInputFallingSilentLeavesAProgramUntouched)
{
    const silence &c = GetParam();
    constexpr int kA = 3000000, kB = 4000000, kOut = 8000000;
    constexpr double kSeconds = 4.0, kFrom = 1.0;
    const std::vector<uint8_t> a = synthetic({kA, kSeconds, 1}), b = synthetic({kB, kSeconds, 2});
    manager_input *ma = input(100, kA, 5000), *mb = input(101, kB, 5001);
    ASSERT_TRUE(ma && mb);
    const output_of_programs o = output_of(kOut, {{100, 1}, {101, 2}});
    manager_output *mo = o.mo;
    ASSERT_NE(mo, nullptr);
    mcastfwdr_ts_pool *pool = o.pool;

    // Datagrams of seven packets, each received when its last packet has
    // come at its input's rate; input 101's in its silence at its end, or
    // never.
    constexpr int64_t kT0 = 1000000000000, kS = 1000000000;
    const int64_t from = kT0 + int64_t(kFrom * kS), until = kT0 + int64_t(c.until * kS);
    auto at_ns = [](size_t packets, int bps) { return kT0 + int64_t(double(packets) * 1504e9 / bps); };
    auto b_at = [&](size_t packets) -> int64_t {
        const int64_t t = at_ns(packets, kB);
        if (t < from || t >= until)
            return t;
        if (c.burst_ms > 0) {
            const int64_t burst = int64_t(c.burst_ms * 1e6);
            return from + (t - from + burst - 1) / burst * burst;
        }
        return c.held ? until : -1;
    };
    std::vector<ts_bytes> out;
    std::map<int, size_t> in_count;
    std::vector<timed_input> ins{{ma, a, [&](size_t n) { return at_ns(n, kA); }}, {mb, b, b_at}};
    feed_timed(ins, pool, out, [&](size_t k, size_t first, int64_t) {
        if (k == 0 && mo->tables.num_pmts > 0)
            for (size_t i = first; i < first + 7; ++i)
                if (a[i * 188 + 3] & 0x10)
                    ++in_count[packet_pid(&a[i * 188])];
    });
    const size_t na = a.size() / 188;
    EXPECT_EQ(log_.count("MCF: Input 101 stream lost."), c.lost);
    EXPECT_EQ(log_.count("Output 1 adding Input 101 (bps 4000000)"), 1 + c.lost);
    // Its rate: what it sent, give or take the lead it has to pay back and
    // some milliseconds of its rate (the grain of the datagrams).
    const double want = double(at_ns(na, kA) - kT0) * kOut / 1504e9;
    EXPECT_NEAR(double(out.size()), want, std::fabs(mcastfwdr_fill_get_lead(mo->fill)) + 0.008 * kOut / 1504);

    tscheck::stream_check check;
    std::map<int, size_t> out_count;
    for (const ts_bytes &p : out) {
        check.packet(p.data());
        if (p[3] & 0x10)
            ++out_count[packet_pid(p.data())];
    }
    const tscheck::report rep = check.measure();
    expect_untouched(rep, out, 0x100, kOut);
    const tscheck::pcr_measure *m2 = rep.pcr(0x102);
    ASSERT_NE(m2, nullptr) << rep.text();
    if (c.b_flagged >= 0) {
        EXPECT_EQ(m2->flagged, unsigned(c.b_flagged)) << rep.text();
    }
    EXPECT_EQ(m2->steps, 0u) << rep.text();
    EXPECT_LE(check.pcr_worst_error(0x102, kOut, true), kTolerance);
    for (int pid : {0x102, 0x103}) {
        if (c.b_jumps >= 0) {
            EXPECT_EQ(check.cc_errors_at.count(pid) ? check.cc_errors_at.at(pid).size() : 0u, size_t(c.b_jumps))
                << check.cc_report();
        }
    }
    for (int pid : {0x100, 0x101}) {
        EXPECT_EQ(check.cc_errors_at.count(pid), 0u) << check.cc_report();
        EXPECT_EQ(out_count[pid], in_count[pid]) << "PID " << pid;
    }
}

INSTANTIATE_TEST_SUITE_P(Silences, SendPathSilence,
                         ::testing::Values(silence{"StopsAndStartsAgain", 2.5, false, 1, 0, 2, -1},
                                           silence{"Lost60Ms", 1.06, false, 0, 0, 1, 1},
                                           silence{"Silent120MsThenOnAsBefore", 1.12, false, 0, 0, 1, 1},
                                           silence{"Lost150Ms", 1.15, false, 0, 0, 1, 1},
                                           silence{"Late80MsThenAllAtOnce", 1.08, true, 0, 0, 1, 0},
                                           silence{"Late150MsThenAllAtOnce", 1.15, true, 0, 0, 1, 0},
                                           silence{"Late200MsThenAllAtOnce", 1.2, true, 1, 0, 1, 0},
                                           silence{"Late300MsThenAllAtOnce", 1.3, true, 1, 0, 1, 0},
                                           silence{"InBurstsEvery90Ms", 3.0, false, 0, 90, 1, 0},
                                           silence{"InBurstsEvery130Ms", 3.0, false, 0, 130, -1, 0}),
                         [](const ::testing::TestParamInfo<silence> &i) { return std::string(i.param.what); });

// The inputs an output's clock follows are the output's inputs now: a
// program of input 101 added to the running output of input 100's program
// 1, after the output's clock has taken its inputs, and then input 101's
// sender stops. Program 1 stays untouched (its PCRs on their positions,
// none flagged but the first), more than a second after input 101's
// stream was lost included: untracked, input 101's share went missing
// from the output until then, and program 1 fell behind its clock for
// good and was realigned.
TEST_F(SendPathStream, AnInputAddedToARunningOutputIsTrackedBySuchAnOutputsClock)
{
    constexpr int kA = 3000000, kB = 4000000, kOut = 8000000;
    const synth sa{kA, 4.5, 1}, sb{kB, 4.5, 2};
    const std::vector<uint8_t> a = synthetic(sa), b = synthetic(sb);
    manager_input *ma = input(100, kA, 5000), *mb = input(101, kB, 5001);
    ASSERT_TRUE(ma && mb);
    const output_of_programs o = output_of(kOut, {{100, 1}});
    cfg_tx *tx = o.tx;
    manager_output *mo = o.mo;
    ASSERT_NE(mo, nullptr);
    mcastfwdr_ts_pool *pool = o.pool;

    constexpr int64_t kT0 = 1000000000000, kS = 1000000000;
    const int64_t add = kT0 + kS / 2, stop = kT0 + 2 * kS;
    std::vector<timed_input> ins{{ma, a, [&](size_t n) { return kT0 + int64_t(sa.seconds_at(n) * 1e9); }},
                                 {mb, b, [&](size_t n) {
                                      const int64_t t = kT0 + int64_t(sb.seconds_at(n) * 1e9);
                                      return t < stop ? t : -1;
                                  }}};
    std::vector<ts_bytes> out;
    bool added = false;
    feed_timed(ins, pool, out, [&](size_t, size_t, int64_t now) {
        if (added || now < add)
            return;
        // As the service rows do: a new service record, the output's
        // inputs and tables, the index.
        added = true;
        cfg_tx_input *more = mcftest::must(cfg_tx_input_add(tx), "a new service");
        more->input_id = 101;
        more->input_prog_num = 2;
        mcf::write_lock lock;
        manager_output_sync_unique_inputs(mo);
        manager_output_update_program_tables(mo, 0);
        manager_input_output_sync(0);
        phindex_repopulate();
    });
    ASSERT_TRUE(added);
    EXPECT_EQ(log_.count("MCF: Input 101 stream lost."), 1);

    tscheck::stream_check check;
    for (const ts_bytes &p : out)
        check.packet(p.data());
    ASSERT_NE(check.pids.count(0x102), 0u) << "program 2 never reached the output";
    expect_untouched(check.measure(), out, 0x100, kOut);
    EXPECT_EQ(check.cc_errors_at.count(0x100), 0u) << check.cc_report();
}

// An output of the programs of 20 inputs (its clock follows 16 of them,
// the most it takes), run under the sanitizers: each program is on its
// positions at the output's rate, with one PCR flagged (its start), and
// every packet of it goes out.
TEST_F(SendPathStream, AnOutputOfTwentyInputsKeepsEachProgramsClock)
{
    constexpr int kInputs = 20, kIn = 1000000, kOut = 25000000;
    // Input 100 + i carries its program 1 on PMT 0x1000 + i, video 0x100 +
    // 2i (with the PCR) and audio one above; the output numbers it i + 1.
    std::vector<synth> sy;
    std::vector<std::vector<uint8_t>> ts;
    std::vector<manager_input *> mis;
    for (int i = 0; i < kInputs; ++i) {
        sy.push_back({kIn, 1.2, 1, 2, 4});
        sy.back().pids = {{0x1000 + i, 0x100 + 2 * i, 0x101 + 2 * i}};
        ts.push_back(synthetic(sy.back()));
        mis.push_back(input(100 + i, kIn, 5000 + i));
        ASSERT_NE(mis.back(), nullptr);
    }
    std::vector<std::pair<int, int>> programs;
    for (int i = 0; i < kInputs; ++i)
        programs.emplace_back(100 + i, 1);
    const output_of_programs o = output_of(kOut, programs, true);
    ASSERT_NE(o.mo, nullptr);
    mcastfwdr_ts_pool *pool = o.pool;
    constexpr int64_t kT0 = 1000000000000;
    std::vector<timed_input> ins;
    for (int i = 0; i < kInputs; ++i)
        ins.push_back({mis[size_t(i)], ts[size_t(i)], [&, i](size_t n) {
                           // Each sender a little apart from the others.
                           return kT0 + int64_t(sy[size_t(i)].seconds_at(n) * 1e9) + i * 97000;
                       }});
    std::vector<ts_bytes> out;
    feed_timed(ins, pool, out);
    tscheck::stream_check check;
    for (const ts_bytes &p : out)
        check.packet(p.data());
    const tscheck::report rep = check.measure();
    for (int i = 0; i < kInputs; ++i) {
        const tscheck::pcr_measure *m = rep.pcr(0x100 + 2 * i);
        ASSERT_NE(m, nullptr) << "input " << 100 + i << "\n" << rep.text();
        EXPECT_EQ(m->flagged, 1u) << "input " << 100 + i << "\n" << rep.text();
        EXPECT_LE(worst_error(pcrs_on(out, 0x100 + 2 * i), kOut / 1e6), kTolerance) << "input " << 100 + i;
        EXPECT_EQ(check.cc_errors_at.count(0x100 + 2 * i), 0u) << check.cc_report();
    }
}

// ---- an input that loses datagrams ----

// A one-program input of 4 Mbit/s into an output of 4.2 loses its
// datagrams for a while from 1 s on, its PCRs going on in time. The
// output had nothing to send meanwhile; its program keeps its time base:
// no PCR flagged but the output's first, every PCR on its position at the
// output's rate (the time the loss took goes out as null packets before
// the PCR after it), the loss shown by the program's counters (one jump
// at the most on each of its PIDs), and the output at its rate.
class SendPathOwnLoss : public SendPathStream, public ::testing::WithParamInterface<int> {};

TEST_P(SendPathOwnLoss, KeepsItsProgramsTimeBaseAndShowsTheLoss)
{
    const int loss_ms = GetParam();
    constexpr int kIn = 4000000, kOut = 4200000;
    const synth sy{kIn, 3.0, 1};
    const std::vector<uint8_t> ts = synthetic(sy);
    const routed r = route(kIn, kOut, {1});
    ASSERT_NE(r.mo, nullptr);
    constexpr int64_t kT0 = 1000000000000, kFrom = kT0 + 1000000000;
    const int64_t until = kFrom + int64_t(loss_ms) * 1000000;
    std::vector<timed_input> ins{{r.mi, ts, [&](size_t n) {
                                      const int64_t t = kT0 + int64_t(sy.seconds_at(n) * 1e9);
                                      return t >= kFrom && t < until ? -1 : t;
                                  }}};
    std::vector<ts_bytes> out;
    feed_timed(ins, r.pool, out);

    tscheck::stream_check check;
    for (const ts_bytes &p : out)
        check.packet(p.data());
    const tscheck::report rep = check.measure();
    const tscheck::pcr_measure *m = rep.pcr(0x100);
    ASSERT_NE(m, nullptr) << rep.text();
    EXPECT_EQ(m->flagged, 1u) << rep.text();
    EXPECT_EQ(m->steps, 0u) << rep.text();
    EXPECT_EQ(m->intervals_off, 0u) << rep.text();
    EXPECT_LE(check.pcr_worst_error(0x100, kOut), kTolerance);
    // Where a PID lost a multiple of 16 packets its counter cannot show it.
    size_t jumps = 0;
    for (int pid : {0x100, 0x101}) {
        const size_t n = check.cc_errors_at.count(pid) ? check.cc_errors_at.at(pid).size() : 0u;
        EXPECT_LE(n, 1u) << check.cc_report();
        jumps += n;
    }
    EXPECT_GE(jumps, 1u) << check.cc_report();
    EXPECT_EQ(r.mi->pcr_discontinuity_occurred.load(), 0u); // no sign of a broken clock either
    // Its rate over the time its input's datagrams span.
    const double want = (sy.seconds_at(ts.size() / 188 / 7 * 7) * kOut) / 1504;
    EXPECT_NEAR(double(out.size()), want, std::fabs(mcastfwdr_fill_get_lead(r.mo->fill)) + 0.008 * kOut / 1504);
}

INSTANTIATE_TEST_SUITE_P(Losses, SendPathOwnLoss, ::testing::Values(60, 100, 150),
                         [](const ::testing::TestParamInfo<int> &i) { return std::to_string(i.param) + "Ms"; });

// ---- an input whose real rate is not its configured one ----

// A one-program input whose sender carries another rate than the input is
// configured at, from the start or from 1.5 s on (its multiplex rate
// changed while it streams), into an output of 4.2 Mbit/s. The configured
// rate is a hint: within a second of the change the output paces the input
// by the rate its PCRs hold, and from then on sends its own rate (within
// 1 %), its PCRs on their positions at that rate (within 500 ns) and none
// flagged. Throughout, every packet of the program goes out, its tables
// come on time and no counter jumps; the log says once that the input runs
// at its own rate, and its statistics show the rate.
struct wrong_rate {
    const char *what;
    int configured, carries;
    int carries_after; // from 1.5 s on (0: as before)
};
void PrintTo(const wrong_rate &w, std::ostream *os) { *os << w.what; }

class SendPathWrongRate : public SendPathStream, public ::testing::WithParamInterface<wrong_rate> {};

TEST_P(SendPathWrongRate, TheOutputKeepsItsOwnRateAndClock)
{
    const wrong_rate &c = GetParam();
    constexpr int kOut = 4200000;
    constexpr double kChange = 1.5;
    synth sy{c.carries, 4.0, 1};
    if (c.carries_after) {
        sy.bps_after = c.carries_after;
        sy.change_s = kChange;
    }
    const std::vector<uint8_t> ts = synthetic(sy);
    const routed r = route(c.configured, kOut, {1});
    ASSERT_NE(r.mo, nullptr);

    // The sender sends each datagram when its last packet is due.
    constexpr int64_t kT0 = 1000000000000;
    std::vector<timed_input> ins{{r.mi, ts, [&](size_t n) { return kT0 + int64_t(sy.seconds_at(n) * 1e9); }}};
    std::vector<ts_bytes> out;
    std::vector<std::pair<int64_t, size_t>> made; // the output's packets before each datagram
    // The program's packets with payload, in and out, of each datagram
    // handed on once the output knew the program.
    std::map<int, size_t> in_count, out_count;
    bool routing = false;
    feed_timed(
        ins, r.pool, out,
        [&](size_t, size_t, int64_t now) {
            made.emplace_back(now, out.size());
            routing = r.mo->tables.num_pmts > 0;
        },
        [&](size_t, size_t first) {
            for (size_t i = first; routing && i < first + 7; ++i)
                if (ts[i * 188 + 3] & 0x10)
                    ++in_count[packet_pid(&ts[i * 188])];
            for (size_t i = made.back().second; routing && i < out.size(); ++i)
                if (out[i][3] & 0x10)
                    ++out_count[packet_pid(out[i].data())];
        });

    // Throughout: every packet of the program, tables on time, no counter jump.
    tscheck::stream_check all;
    for (const ts_bytes &p : out)
        all.packet(p.data());
    const tscheck::report whole = all.measure();
    EXPECT_EQ(whole.cc_errors, 0u) << all.cc_report();
    EXPECT_EQ(whole.pat.late, 0u) << whole.text();
    for (const tscheck::repeat_measure &pmt : whole.pmts)
        EXPECT_EQ(pmt.late, 0u) << whole.text();
    for (int pid : {0x100, 0x101})
        EXPECT_EQ(out_count[pid], in_count[pid]) << "PID " << pid;

    // From a second after the change on: the output's rate by the time
    // that passed and by its PCRs, and its PCRs at their positions.
    const int64_t judged = kT0 + int64_t(((c.carries_after ? kChange : 0) + 1.0) * 1e9);
    const auto from = std::find_if(made.begin(), made.end(), [&](auto &m) { return m.first >= judged; });
    ASSERT_NE(from, made.end());
    const double bps = double(made.back().second - from->second) * 1504e9 / double(made.back().first - from->first);
    EXPECT_NEAR(bps, kOut, 0.01 * kOut);
    tscheck::stream_check after;
    for (size_t i = from->second; i < out.size(); ++i)
        after.packet(out[i].data());
    const tscheck::report rep = after.measure();
    EXPECT_TRUE(rep.passes()) << rep.text();
    EXPECT_NEAR(rep.bps, kOut, 0.01 * kOut) << rep.text();
    const tscheck::pcr_measure *m = rep.pcr(0x100);
    ASSERT_NE(m, nullptr) << rep.text();
    EXPECT_EQ(m->flagged, 0u) << rep.text();
    EXPECT_EQ(m->rate_changes, 0u) << rep.text();
    const double err = after.pcr_worst_error(0x100, kOut);
    EXPECT_GE(err, 0);
    EXPECT_LE(err, kTolerance) << "PCR off by " << err / 27 << " us at " << kOut << " bit/s";

    const int real = c.carries_after ? c.carries_after : c.carries;
    EXPECT_EQ(log_.count("MCF: Input 100 runs at " + std::to_string(real) + " bit/s, not at its configured " +
                         std::to_string(c.configured)),
              1);
    manager_input_status st;
    ASSERT_TRUE(manager_input_get_status(100, &st));
    EXPECT_NEAR(st.measured_bps, real, 1e-4 * real);

    // A rate the operator types is a hint as well: the output goes on
    // counting the input's own rate, and the log says so.
    cfg_rx *rx = mcfcfg_rx_find_by_id(100);
    const int typed = real / 10 * 11;
    r.mi->rate_brake = {}; // a second later
    rx->ingress_bps = typed;
    {
        mcf::write_lock lock;
        EXPECT_EQ(mcastfwdr_update_input_bps_and_outputs_using_it(rx, c.configured), 0);
    }
    EXPECT_EQ(mcastfwdr_tmr_get_bps_in(mcastfwdr_fill_get_tmr(r.mo->fill)), real);
    EXPECT_EQ(log_.count("MCF: Input 100 runs at " + std::to_string(real) + " bit/s, not at its configured " +
                         std::to_string(typed)),
              1);
}

INSTANTIATE_TEST_SUITE_P(Rates, SendPathWrongRate,
                         ::testing::Values(wrong_rate{"ConfiguredAt4CarryingTwiceThatFromAChange", 4000000, 4000000,
                                                      8000000},
                                           wrong_rate{"ConfiguredAt8CarryingHalfThat", 8000000, 4000000, 0},
                                           wrong_rate{"ConfiguredAt3p8Carrying4", 3800000, 4000000, 0},
                                           wrong_rate{"ConfiguredAt4p2Carrying4", 4200000, 4000000, 0}),
                         [](const ::testing::TestParamInfo<wrong_rate> &i) { return std::string(i.param.what); });

// ---- an output's rate ----

// Every PES of a stream by PID and PTS, with its packets of payload, on
// the PIDs `es` takes (none given: 0x100 to 0xFFF).
std::map<std::pair<int, uint64_t>, size_t> pes_sizes(const std::vector<ts_bytes> &pkts,
                                                     const std::function<bool(int)> &es = {})
{
    std::map<std::pair<int, uint64_t>, size_t> sizes;
    std::map<int, std::pair<int, uint64_t>> open; // PID -> the PES it carries
    for (const ts_bytes &b : pkts) {
        const int pid = packet_pid(b.data());
        if (!(b[3] & 0x10) || (es ? !es(pid) : pid < 0x100 || pid >= 0x1000))
            continue;
        const size_t at = b[3] & 0x20 ? 5u + b[4] : 4u;
        if ((b[1] & 0x40) && at + 14 <= 188 && b[at] == 0 && b[at + 1] == 0 && b[at + 2] == 1) {
            const uint8_t *t = &b[at + 9];
            const uint64_t pts = uint64_t(t[0] >> 1 & 7) << 30 | uint64_t(t[1]) << 22 | uint64_t(t[2] >> 1) << 15 |
                                 uint64_t(t[3]) << 7 | t[4] >> 1;
            open[pid] = {pid, pts};
        }
        if (const auto it = open.find(pid); it != open.end())
            ++sizes[it->second];
    }
    return sizes;
}

std::vector<ts_bytes> packets_of(const std::vector<uint8_t> &ts, size_t from, size_t to)
{
    std::vector<ts_bytes> v;
    for (size_t i = from; i < to && (i + 1) * 188 <= ts.size(); ++i) {
        ts_bytes b;
        std::copy(ts.begin() + long(i * 188), ts.begin() + long(i * 188 + 188), b.begin());
        v.push_back(b);
    }
    return v;
}

// Both programs of a 4 Mbit/s input, which take some 3.7, into 3.3 Mbit/s:
// the output keeps its rate (it sends its share of its input's packets,
// give or take its lead, which stays within twice its cap of 100 ms), its
// PAT and PMTs on time and its PCRs on their positions within 40 ms; what
// does not fit goes a whole PES at a time, the counters closing over it,
// counted as dropped beyond the output's rate, which raises its alarm.
TEST_F(SendPathStream, AnOutputBeyondItsRateKeepsItsRateAndTablesAndDropsWholePes)
{
    const std::vector<uint8_t> ts = synthetic({4000000, 6.0, 2, 17, 120, 20, 20});
    constexpr int kBps = 3300000;
    const routed r = route(4000000, kBps, {1, 2});
    manager_output *mo = r.mo;
    ASSERT_TRUE(mo);

    tscheck::stream_check check;
    std::vector<ts_bytes> out;
    const auto [share, routed_from] = feed_all(r, ts, 4000000, kBps, 2, check, out);
    const tscheck::report rep = check.measure();
    EXPECT_TRUE(rep.passes()) << rep.text();
    for (int pid : {0x100, 0x102}) {
        const tscheck::pcr_measure *m = rep.pcr(pid);
        ASSERT_NE(m, nullptr) << pid;
        EXPECT_EQ(m->flagged, 1u) << pid;
    }
    const double lead = mcastfwdr_fill_get_lead(mo->fill), cap = 0.1 * kBps / 1504;
    EXPECT_NEAR(double(out.size()) - share, lead, 2.0);
    EXPECT_LE(lead, 2 * cap);
    EXPECT_GT(mo->egress->stats.over_rate.load(), 0u);
    EXPECT_EQ(mo->table_injection_is_failing.load(), 1u);
    // Whole PES packets out, some left out.
    const auto in = pes_sizes(packets_of(ts, routed_from, ts.size() / 188)), sent = pes_sizes(out);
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
}

// An input may send a packet twice (the same bytes), and the output may be
// over its room at either of them: the repeat goes where the packet went.
// Dropped after its original was sent, it used to be counted as a gap, so
// the next packet took the original's counter with other bytes; sent after
// its original was dropped, it took the last sent packet's counter. Each
// is a continuity error at a receiver (ISO/IEC 13818-1 allows one repeat
// of the same packet only), and a PES whose first packet went lost its
// rest. Steps: the input's counter, whether the packet starts a PES, and
// the output's lead in caps (for a PID not named video: from 2.5 no PES
// may start, from 3 nothing goes). A packet cut from its PES leaves the
// one continuity error a receiver must see.
struct repeat_step {
    int cc;
    bool starts;
    double lead_caps;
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
        {"SentThenRepeatedAtTheMostLead",
         {{0, true, 0}, {1, false, 0}, {1, false, 3}, {2, false, 0}, {3, true, 0}},
         {},
         0},
        {"CutThenRepeatedBelowTheMostLead",
         {{0, true, 0}, {1, false, 0}, {2, false, 3}, {2, false, 2.75}, {3, true, 0}},
         {2},
         1},
        {"APesStartDroppedThenRepeated",
         {{0, true, 0}, {1, false, 0}, {2, true, 2.5}, {2, true, 2}, {3, false, 0}, {4, true, 0}},
         {2, 4},
         0},
        {"APesStartSentThenRepeatedOverTheCap", {{0, true, 0}, {0, true, 2.5}, {1, false, 0}, {2, true, 0}}, {}, 0},
    };
    for (const repeat_case &c : cases) {
        SCOPED_TRACE(c.what);
        test_output o(1, 2000000, 2000000);
        mcastfwdr_fill *fill = o->fill;
        tscheck::stream_check check;
        std::set<int> in_payloads, out_payloads;
        // The pool keeps where a packet is, as the multiplexer's ring does: one buffer each.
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
            mcastfwdr_fill_add_lead(fill, s.lead_caps * fill->LEAD_CAP - mcastfwdr_fill_lead(fill));
            mcastfwdr_handle_send_and_fill(o.get(), 0, -1, reinterpret_cast<const tsPkt *>(p.data()), 0x100,
                                           CANNOT_INJECT);
        }
        for (const ts_bytes &b : o.drain())
            if (packet_pid(b.data()) == 0x100) {
                check.packet(b.data());
                out_payloads.insert(b[4]);
            }
        EXPECT_EQ(check.measure().cc_errors, c.cc_errors);
        EXPECT_EQ(out_payloads, in_payloads) << "every packet that fits, or its repeat";
    }
}

// A run of routed packets, as the multiplexer hands them on after being
// held up (a 15 Mbit/s input, 80 ms of it with a picture of 250 packets in
// one run), into a 4 Mbit/s output whose egress thread has not come round:
// its pool holds what the output sends ahead of its rate and the rest, and
// nothing is lost.
TEST_F(SendPathStream, AnOutputBelowItsInputsRateHoldsARunItsEgressHasNotTaken)
{
    const std::vector<uint8_t> ts = synthetic({15000000, 2.0, 1, 30, 250, 20, 20});
    const auto [mi, tx, mo, pool] = route(15000000, 4000000, {1});
    ASSERT_TRUE(mo);
    // Up to the picture of 1.0 s, drained as it goes.
    const size_t run = size_t(1.0 * 15000000 / 1504), held = size_t(0.08 * 15000000 / 1504);
    std::vector<uint8_t> head(ts.begin(), ts.begin() + long(run * 188));
    feed(mi, head, pool, [](const ts_bytes &) {});
    // The output's own egress, its thread stopped: its pool as made for the output.
    mcastfwdr_egress *own = mcastfwdr_egress_ctor(tx, -1, -1, nullptr, manager_output_get_total_incoming_bps(mo));
    ASSERT_NE(own, nullptr);
    own->halt.store(true);
    own->wake.kick();
    rt_thread_join(&own->thread, 0);
    mcastfwdr_egress *holder = mo->egress;
    mo->egress = own;
    const uint64_t before = mo->ts_pkts_rx.load();
    for (size_t i = run; i < run + held; i += 7) {
        pthread_rwlock_rdlock(&ctrl_data_lock);
        mcastfwdr_handle_and_send_msg_in(mi, const_cast<uint8_t *>(ts.data()) + i * 188, 7 * 188, nullptr);
        pthread_rwlock_unlock(&ctrl_data_lock);
    }
    const uint64_t sent = mo->ts_pkts_rx.load() - before;
    EXPECT_GT(sent, 300u); // more than 100 ms of the output's rate
    EXPECT_EQ(own->stats.pool_full.load(), 0u);
    EXPECT_EQ(own->stats.over_rate.load(), 0u);
    EXPECT_EQ(ts_pool_level(own->ts_pool), sent);
    mo->egress = holder;
    mcastfwdr_egress_dtor(own);
}

// The output's rate changed in place (4 to 5 Mbit/s) while a picture's run
// of a 15 Mbit/s input has put it ahead of its rate: every routed packet
// goes out, the output keeps paying back its lead at the new rate (it
// sends its share, give or take the lead it now has), and its PCRs keep to
// their positions at each side of the change, none flagged but its
// reference.
TEST_F(SendPathStream, ARateChangedInPlaceKeepsTheLeadAndThePcrsOnTheirPositions)
{
    const std::vector<uint8_t> ts = synthetic({15000000, 4.0, 1, 30, 250, 20, 20});
    const auto [mi, tx, mo, pool] = route(15000000, 4000000, {1});
    ASSERT_TRUE(mo);
    std::vector<ts_bytes> out;
    double share = 0, ratio = 4.0 / 15, lead_then = 0;
    size_t changed_at = 0;
    const size_t change = size_t(1.5 * 15000000 / 1504) + 150; // inside the picture of 1.5 s
    feed(
        mi, ts, pool, [&](const ts_bytes &b) { out.push_back(b); },
        [&](size_t first, size_t n) {
            if (mo->fill && mo->fill->tmr->bps_in != 0)
                share += double(n) * ratio;
            if (first < change && first + n >= change) {
                lead_then = mcastfwdr_fill_get_lead(mo->fill);
                changed_at = out.size();
                tx->dest_bps = 5000000;
                mcf::write_lock lock;
                EXPECT_EQ(manager_output_change_rate(mo, tx, 5000000), 1);
                ratio = 5.0 / 15;
            }
        });
    EXPECT_GT(lead_then, 50.0) << "the change came inside the run";
    EXPECT_NEAR(double(out.size()) - share, mcastfwdr_fill_get_lead(mo->fill), 2.0);
    size_t in_payload = 0, out_payload = 0;
    for (size_t i = 0; i < ts.size() / 188; ++i)
        in_payload += packet_pid(&ts[i * 188]) == 0x100 && (ts[i * 188 + 3] & 0x10);
    for (const ts_bytes &b : out)
        out_payload += packet_pid(b.data()) == 0x100 && (b[3] & 0x10);
    EXPECT_EQ(out_payload, in_payload);
    const std::vector<pcr_at> v = pcrs_on(out, 0x100);
    ASSERT_GT(v.size(), 100u);
    double worst = 0;
    for (size_t i = 3; i < v.size(); ++i) {
        EXPECT_FALSE(v[i].disc) << i;
        const size_t a = v[2].pos, b = v[i].pos;
        const double old_pkts = double(std::min(b, std::max(a, changed_at)) - a), new_pkts = double(b - a) - old_pkts;
        const double want = old_pkts * kTicksPerPkt1M / 4 + new_pkts * kTicksPerPkt1M / 5;
        worst = std::max(worst, std::fabs(circ(v[i].pcr, v[2].pcr) - want));
    }
    EXPECT_LE(worst, kTolerance);
    EXPECT_EQ(mo->configured_dest_bps, 5000000);
}

// An overbooked output whose rate the operator raises in place (its
// alarm's cure): the counters its drops moved stay moved, or every PID
// that lost a PES jumps back by as much at the change (by 16, a repeat
// with other bytes).
TEST_F(SendPathStream, AnOverbookedOutputsRateRaisedInPlaceKeepsItsCounters)
{
    const std::vector<uint8_t> ts = synthetic({4000000, 4.0, 2, 17, 120, 20, 20});
    const auto [mi, tx, mo, pool] = route(4000000, 3300000, {1, 2});
    ASSERT_TRUE(mo);
    tscheck::stream_check check;
    uint64_t dropped_then = 0;
    const size_t change = size_t(2.5 * 4000000 / 1504);
    feed(
        mi, ts, pool, [&](const ts_bytes &b) { check.packet(b.data()); },
        [&](size_t first, size_t n) {
            if (first < change && first + n >= change) {
                dropped_then = mo->egress->stats.over_rate.load();
                tx->dest_bps = 4500000;
                mcf::write_lock lock;
                EXPECT_EQ(manager_output_change_rate(mo, tx, 4500000), 1);
            }
        });
    EXPECT_GT(dropped_then, 0u) << "the output dropped for room before the change";
    EXPECT_EQ(check.measure().cc_errors, 0u);
}

// An output's rate lowered in place (20 to 3 Mbit/s) while it streams:
// its PAT and PMT keep their periods in time, counted in packets of
// the new rate from the change on (at the old rate's counts they would
// come 6.7 times as far apart).
TEST_F(SendPathStream, ARateLoweredInPlaceKeepsItsTablesOnTime)
{
    const std::vector<uint8_t> ts = synthetic({3000000, 5.0, 1, 20, 100, 20, 20});
    const auto [mi, tx, mo, pool] = route(3000000, 20000000, {1});
    ASSERT_TRUE(mo);
    std::map<int, std::vector<size_t>> at; // PID -> positions after the change
    size_t out = 0, changed_at = 0;
    const size_t change = size_t(1.0 * 3000000 / 1504);
    feed(
        mi, ts, pool,
        [&](const ts_bytes &b) {
            const int pid = packet_pid(b.data());
            if (changed_at && (pid == 0 || pid == 0x1000) && (b[1] & 0x40))
                at[pid].push_back(out);
            ++out;
        },
        [&](size_t first, size_t n) {
            if (first < change && first + n >= change) {
                changed_at = out;
                tx->dest_bps = 3000000;
                mcf::write_lock lock;
                EXPECT_EQ(manager_output_change_rate(mo, tx, 3000000), 1);
            }
        });
    ASSERT_GT(changed_at, 0u);
    // The longest gap after the first cycle since the change (it may keep
    // the old rate's distance), in seconds at the new rate.
    const auto longest = [&](int pid) {
        size_t last = at[pid].empty() ? changed_at : at[pid].front(), gap = 0;
        for (size_t p : at[pid])
            gap = std::max(gap, p - std::exchange(last, p));
        gap = std::max(gap, out - last);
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
    std::thread mux([&, mi = mi, pool = pool] { feed(mi, ts, pool, [](const ts_bytes &) {}); });
    mux.join();
    EXPECT_EQ(mo->tables.num_pmts, 0) << "the data thread regenerated the output's tables";
    EXPECT_TRUE(run_loop_until([mo = mo] { return mo->tables.num_pmts == 1; }));
}

// ---- an output its programs overbook ----

// How an output's PES came out against its input's: whole, left out, or
// cut; a cut PES is shown when its PID's counter jumps between its first
// packet and the PID's next PES start (ISO/IEC 13818-1 2.4.3.3), and
// hidden when it does not. Each PID's last PES is still under way.
struct pes_outcome {
    size_t whole = 0, cut_shown = 0, cut_hidden = 0;
    std::string hidden; // "PID 0x100 PTS 1234 (12 of 90 packets); ..."
};
pes_outcome pes_outcomes(const std::map<std::pair<int, uint64_t>, size_t> &in, const std::vector<ts_bytes> &out)
{
    struct open_pes {
        std::pair<int, uint64_t> key{-1, 0};
        size_t packets = 0;
        bool jumped = false;
    };
    std::map<int, open_pes> open;
    std::map<int, int> last_cc;
    pes_outcome r;
    auto close = [&](const open_pes &p) {
        const auto it = in.find(p.key);
        if (it == in.end())
            return; // begun before the output routed its input
        if (p.packets == it->second)
            ++r.whole;
        else if (p.jumped)
            ++r.cut_shown;
        else {
            ++r.cut_hidden;
            r.hidden += "PID " + std::to_string(p.key.first) + " PTS " + std::to_string(p.key.second) + " (" +
                        std::to_string(p.packets) + " of " + std::to_string(it->second) + " packets); ";
        }
    };
    for (const ts_bytes &b : out) {
        const int pid = packet_pid(b.data());
        if (pid < 0x100 || pid >= 0x1000)
            continue;
        const bool payload = b[3] & 0x10;
        const int cc = b[3] & 0x0F;
        const auto last = last_cc.find(pid);
        const bool jump = last != last_cc.end() && cc != (payload ? (last->second + 1) & 0x0F : last->second);
        last_cc[pid] = cc;
        open_pes &p = open[pid];
        p.jumped = p.jumped || jump;
        if (!payload)
            continue;
        const size_t at = b[3] & 0x20 ? 5u + b[4] : 4u;
        if ((b[1] & 0x40) && at + 14 <= 188 && b[at] == 0 && b[at + 1] == 0 && b[at + 2] == 1) {
            if (p.key.first >= 0)
                close(p);
            const uint8_t *t = &b[at + 9];
            const uint64_t pts = uint64_t(t[0] >> 1 & 7) << 30 | uint64_t(t[1]) << 22 | uint64_t(t[2] >> 1) << 15 |
                                 uint64_t(t[3]) << 7 | t[4] >> 1;
            p = {{pid, pts}, 0, false};
        }
        if (p.key.first >= 0)
            ++p.packets;
    }
    return r;
}

// Both programs of an input into an output they overbook (a 15 Mbit/s
// input into 3 Mbit/s: four times), and an output below even their audio.
// The output keeps its rate (its share of its input, give or take its
// lead, which stays within three caps of 100 ms) and its PAT, PMTs and
// PCRs; it leaves out video PES first, whole, keeping every program's
// audio while the rate carries it (PTS on each audio PID within 0.7 s);
// a PES it must cut leaves the counter's gap for a receiver to see, never
// a damaged PES behind continuous counters; its statistics say what it
// left out.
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
    std::vector<ts_bytes> out;
    const auto [share, routed_from] = feed_all(r, ts, c.stream.bps, c.out_bps, 2, check, out);
    const tscheck::report rep = check.measure();
    EXPECT_EQ(rep.pat.late, 0u) << rep.text();
    for (const tscheck::repeat_measure &m : rep.pmts)
        EXPECT_EQ(m.late, 0u) << rep.text();
    for (int pid : {0x100, 0x102}) {
        const tscheck::pcr_measure *m = rep.pcr(pid);
        ASSERT_NE(m, nullptr) << pid;
        EXPECT_EQ(m->late, 0u) << rep.text();
        EXPECT_EQ(m->steps, 0u) << rep.text();
    }
    for (const tscheck::repeat_measure &m : rep.pts)
        if (c.audio_fits && (m.pid == 0x101 || m.pid == 0x103)) {
            EXPECT_LT(m.longest_gap_s, tscheck::kPtsLimitS) << "audio PID " << m.pid << "\n" << rep.text();
        }
    const double lead = mcastfwdr_fill_get_lead(mo->fill), cap = 0.1 * c.out_bps / 1504;
    EXPECT_NEAR(double(out.size()) - share, lead, 2.0);
    EXPECT_LE(lead, 3 * cap + 1);
    const pes_outcome o = pes_outcomes(pes_sizes(packets_of(ts, routed_from, ts.size() / 188)), out);
    EXPECT_EQ(o.cut_hidden, 0u) << o.hidden;
    EXPECT_GT(o.whole, 0u);
    const egress_counters &st = mo->egress->stats;
    EXPECT_GT(st.over_rate.load(), 0u);
    EXPECT_GT(st.pes_dropped_video.load(), 0u);
    EXPECT_EQ(st.pes_dropped_other.load() > 0, !c.audio_fits);
    EXPECT_GE(st.pes_cut.load(), o.cut_shown);
    EXPECT_EQ(rep.cc_errors, o.cut_shown) << check.cc_report();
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
    const std::vector<uint8_t> ts = ffmpeg_stream(2, 3000000, 8);
    ASSERT_FALSE(ts.empty()) << "ffmpeg could not make the test stream";
    const routed r = route(3000000, kBps, {1, 2});
    ASSERT_TRUE(r.mo);
    tscheck::stream_check check;
    std::vector<ts_bytes> out;
    feed_all(r, ts, 3000000, kBps, 2, check, out);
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

// Packets of a PID the full pool refuses (an egress held up) are a loss
// a receiver must see: the PID's next packet jumps its counter, also where
// the count lost is a multiple of 16 and the counters would read on.
TEST_F(SendPathStream, PacketsAFullPoolRefusesLeaveTheirGapOpen)
{
    for (size_t lost : {3u, 16u, 32u}) {
        SCOPED_TRACE(lost);
        test_output o(1, 2000000, 2000000);
        std::vector<ts_bytes> in(lost + 2);
        for (size_t i = 0; i < in.size(); ++i) {
            in[i].fill(uint8_t(i));
            in[i][0] = 0x47, in[i][1] = uint8_t(i == 0 || i == lost + 1 ? 0x41 : 0x01), in[i][2] = 0x00;
            in[i][3] = uint8_t(0x10 | (i & 0x0F));
        }
        auto send = [&](size_t i) {
            return mcastfwdr_handle_send_and_fill(o.get(), 0, -1, reinterpret_cast<const tsPkt *>(in[i].data()), 0x100,
                                                  CANNOT_INJECT);
        };
        tscheck::stream_check check;
        ASSERT_GT(send(0), 0);
        const ts_bytes null = {0x47, 0x1F, 0xFF, 0x10};
        while (ts_pool_write_locked(o->egress->ts_pool, null.data(), 0, nullptr, 0) == 0) {
        }
        for (size_t i = 1; i <= lost; ++i)
            EXPECT_EQ(send(i), -1) << i;
        for (const ts_bytes &b : o.drain())
            if (packet_pid(b.data()) == 0x100)
                check.packet(b.data());
        ASSERT_GT(send(lost + 1), 0);
        size_t seen = 0;
        for (const ts_bytes &b : o.drain())
            if (packet_pid(b.data()) == 0x100) {
                check.packet(b.data());
                ++seen;
            }
        EXPECT_EQ(seen, 1u);
        EXPECT_EQ(check.measure().cc_errors, 1u);
    }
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
    feed(
        r.mi, ts, r.pool, [](const ts_bytes &) {},
        [&](size_t, size_t) {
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
// old video PID, now audio, sheds no more. Every audio PES arrives whole,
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
    tscheck::stream_check check;
    std::vector<ts_bytes> out;
    const size_t routed_from = feed_all(r, ts, s.bps, 3000000, 3, check, out).routed_from;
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
