// A transport stream made here, for what FFmpeg does not make on demand:
// programs of pictures and audio at a given mux rate, PCRs in packets of
// their own, PMT changes, a rate change while it streams.
#pragma once

#include "packet/pcr_window.h"

#include <mpegts_crc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <vector>

namespace mcftest {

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
    // The first program's PCRs on a PID of their own (its PMT says so),
    // 0: on its video PID; program k's on `own_pcr_pids[k]` where that is
    // given and not 0.
    int own_pcr_pid = 0;
    std::vector<int> own_pcr_pids = {};
    // From `at` seconds on, program `program`'s PCRs go on `pid` (its PMT's
    // next version says so), its clock going on as before.
    struct pcr_move {
        double at;
        int program, pid;
    };
    std::vector<pcr_move> pcr_moves = {};
    // Program k's clock (its PCRs and time stamps) `ppm[k]` fast against
    // the multiplex's, from its own time base (`base_s[k]` seconds on):
    // a multiplexer that passes its sources' clocks through, each PCR
    // for its position. Missing entries: the multiplex's clock.
    std::vector<double> ppm = {};
    std::vector<double> base_s = {};
    // No null packets: the programs' packets alone, each when it comes
    // (a multiplex without a fixed rate), the bytes between two PCRs at
    // whatever rate that gives.
    bool vbr = false;
    // The first program's PCRs off their places by up to this at random
    // (a multiplexer that passes them through loosely).
    double pcr_jitter_ns = 0;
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

// `at`, where given, gets each packet's time in the stream (seconds).
inline std::vector<uint8_t> synthetic(const synth &s, std::vector<double> *at = nullptr)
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
        pcr_pid[size_t(k)] = size_t(k) < s.own_pcr_pids.size() && s.own_pcr_pids[size_t(k)] ? s.own_pcr_pids[size_t(k)]
                             : k == 0 && s.own_pcr_pid                                      ? s.own_pcr_pid
                                                                                            : v;
        program_of[pmt] = k;
        pat.insert(pat.end(), {0x00, uint8_t(k + 1), uint8_t(0xE0 | pmt >> 8), uint8_t(pmt)});
        pmts.push_back(pmt_section(k, 0, pcr_pid[size_t(k)], v, a));
    }
    pat = section(pat);
    bool swapped = false;
    std::vector<int> version(size_t(n), 0);
    std::vector<bool> moved(s.pcr_moves.size(), false);
    const double base = 900000000;
    // Program k's clock at multiplex time t (ticks).
    auto clock_of = [&s, base](size_t k, double t) {
        const double ppm = k < s.ppm.size() ? s.ppm[k] : 0, from = k < s.base_s.size() ? s.base_s[k] * 27e6 : 0;
        return base + from + t * (1 + ppm * 1e-6);
    };
    std::vector<uint8_t> cc(0x2000);
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> jitter(-1, 1);
    struct pes {
        int pid, left, total;
        bool pcr;
        bool video = false;
        size_t program = 0;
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
                pmts[0] = pmt_section(0, ++version[0], pcr_pid[0], pids[0][1], pids[0][2]);
            }
            for (size_t m = 0; m < s.pcr_moves.size(); ++m)
                if (const synth::pcr_move &mv = s.pcr_moves[m]; !moved[m] && t >= mv.at * 27e6) {
                    moved[m] = true;
                    const size_t k = size_t(mv.program);
                    pcr_pid[k] = mv.pid;
                    pmts[k] = pmt_section(int(k), ++version[k], mv.pid, pids[k][1], pids[k][2]);
                }
            for (int k = n - 1; k >= 0; --k)
                queue.push_front({pids[size_t(k)][0], 0, 0, false});
            queue.push_front({0, 0, 0, false}); // tables first
        }
        for (int k = 0; k < n; ++k) {
            const auto [pmt, v, a] = pids[size_t(k)];
            if (t >= pcrs[k] * s.pcr_ms * 27000) {
                queue.push_front({pcr_pid[size_t(k)], 1, 1, true, false, size_t(k)});
                ++pcrs[k];
            }
            if (t >= pictures[k] * s.pic_ms * 27000) {
                const int size = pictures[k] % 25 ? s.pic : s.ipic;
                queue.push_back({v, size, size, false, true, size_t(k)});
                ++pictures[k];
            }
            if (t >= audio[k] * 24 * 27000.0) {
                queue.push_back({a, 4, 4, false, false, size_t(k)});
                ++audio[k];
            }
        }
        if (queue.empty()) {
            if (s.vbr)
                continue;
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
                const double off = e.program == 0 ? jitter(gen) * s.pcr_jitter_ns * 0.027 : 0;
                tsphPcrSet(&p[6], uint64_t(clock_of(e.program, t) + off));
            } else {
                header(p, e.pid, first, counter);
            }
            if (first && !e.pcr) {
                const uint64_t pts = uint64_t(clock_of(e.program, t) / 300 + 9000);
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
        if (at)
            at->push_back(t / 27e6);
    }
    return ts;
}

} // namespace mcftest
