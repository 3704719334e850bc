// A transport stream judged as a broadcast monitor judges it, in the
// measurements of ETSI TR 101 290 priority 1 and 2:
//   sync        every packet starts with 0x47
//   PAT, PMT    a section of the PAT and of every PMT it lists at least every 0.5 s
//   continuity  no counter jump on any PID, as ISO/IEC 13818-1 2.4.3.3 has
//               it: a packet may be sent twice (the same bytes but its PCR),
//               not three times; a packet without payload keeps the counter;
//               a packet with the discontinuity indicator may set any
//               counter, which its PID counts on from; null packets aside
//   PCR         at most 40 ms apart; never a step back, or on by more than
//               100 ms, without the discontinuity indicator; every PCR within
//               500 ns of its position at the stream's constant rate
//   PTS         at least every 0.7 s on every elementary stream of a PMT
// Times are positions in the stream at its own rate (taken from its PCRs),
// so that a capture is judged the same however it was received, and a
// file is judged like a capture. Where the datagrams come with the time
// they arrived, the PAT and PMT gaps are judged by that time as well: a
// receiver tunes by what reaches it, and a sender that stalls leaves gaps
// that positions do not show. The tables are read by libdvbpsi.
//
// The stream's rate may change within a capture (an output whose rate is
// set while it streams). The PCRs show it: their ticks per packet change
// for good. The capture is judged rate by rate: a stretch of PCRs is split
// where, from one interval on, the next three agree on a rate at least
// 0.1 % away from the stretch's (33 times what a program clock may be off,
// so that a faulty or wandering PCR clock is never taken for a new rate;
// the median of three, so that one faulty PCR is not either). Positions are
// turned into times at the rate of the piece they are in; the interval
// across a change is not judged (where in it the rate changed is unknown).
//
// The PCR accuracy is judged per PCR PID over each stretch between PCRs
// that carry the discontinuity indicator (or a step without it) and rate
// changes: every interval against the stretch's rate (the median of its
// intervals' rates, so that one faulty interval does not move it), and
// every PCR against the stretch's constant-rate line (least squares), which
// also catches a PCR clock that wanders.
//
// Used by the forwarder's rigs and, through the tscheck program, by the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

struct dvbpsi_s;
struct dvbpsi_pat_s;
struct dvbpsi_pmt_s;
struct dvbpsi_sdt_s;

namespace tscheck {

// The limits of the measurements.
constexpr double kTableLimitS = 0.5;
constexpr double kPcrGapLimitS = 0.040;
constexpr double kPcrStepLimitS = 0.100;
constexpr double kPcrAccuracyNs = 500;
constexpr double kPtsLimitS = 0.7;

struct pmt_seen {
    int pcr_pid = -1;
    std::set<int> es;
};

// A PCR where it was received.
struct pcr_sample {
    uint64_t pos;   // packets before it
    uint64_t value; // 27 MHz
    bool flagged;   // discontinuity indicator
};

// One PID's PCRs.
struct pcr_measure {
    int pid = -1;
    unsigned pcrs = 0;
    unsigned flagged = 0;         // with the discontinuity indicator
    unsigned steps = 0;           // back, or on by more than 100 ms, without the indicator
    unsigned intervals = 0;       // judged for accuracy
    unsigned intervals_off = 0;   // of them, off by more than 500 ns
    double worst_interval_ns = 0; // the largest interval error
    double worst_position_ns = 0; // the largest distance of a PCR from its stretch's line
    unsigned late = 0;            // gaps over 40 ms (to the capture's end included)
    double longest_gap_s = 0;
    double bps = 0;            // the rate its longest stretch gives
    unsigned rate_changes = 0; // where its stretches were split for a new rate
};

// How often something recurs (a table on its PID, PTS on an elementary stream).
struct repeat_measure {
    int pid = -1;
    int program = -1; // the PMT's program; -1 elsewhere
    unsigned seen = 0;
    unsigned late = 0; // gaps over the limit (to the capture's end included; for the PAT from its start too)
    double longest_gap_s = 0;
    // The same by arrival time (tables only); -1 where no arrival time is known.
    unsigned late_by_arrival = 0;
    double longest_arrival_gap_s = -1;
};

// The stream's rate from a packet on.
struct rate_span {
    uint64_t from;
    double bps;
};

struct report {
    uint64_t packets = 0;
    double bps = 0;               // the stream's rate (its longest stretch's); 0 when no PCR gives it
    int rate_pid = -1;            // the PCR PID it was taken from
    std::vector<rate_span> rates; // each rate it ran at, from the packet where it began (the first from 0)
    // The longest time between two datagrams' arrivals (-1: unknown): where
    // a table's gap by arrival time is about as long, the whole stream
    // stopped (its sender, or what feeds it), not only its tables.
    double longest_silence_s = -1;
    uint64_t sync_errors = 0, cc_errors = 0;
    repeat_measure pat;
    std::vector<repeat_measure> pmts, pts;
    std::vector<pcr_measure> pcrs;
    std::vector<int> pcr_pids_missing; // named by a PMT, without a PCR in the stream

    // One line for each measurement that fails; empty when all pass.
    std::vector<std::string> failures() const;
    bool passes() const { return failures().empty(); }
    // Every measurement, one line each, then "result: pass" or "result: FAIL".
    std::string text() const;
    const pcr_measure *pcr(int pid) const;
};

class stream_check {
public:
    stream_check();
    ~stream_check();
    stream_check(const stream_check &) = delete;
    stream_check &operator=(const stream_check &) = delete;

    // One datagram as received (rtp: a 12-byte RTP header first), with the
    // time it arrived in ns on any one clock (-1: unknown).
    void datagram(const uint8_t *d, size_t len, bool rtp = false, int64_t arrival_ns = -1);
    // One 188-byte packet.
    void packet(const uint8_t *p);
    // Every measurement over what was received so far.
    report measure() const;
    // The largest distance, in 27 MHz ticks, of a PCR on `pid` from what its
    // position implies at `bps` (a rate the stream is known to run at),
    // from the PID's fourth PCR on, counted from its third (a receiver's
    // clock settles on the first ones); -1 with fewer than four PCRs. With
    // `from_flagged`, a later PCR with the discontinuity indicator is a new
    // reference that the PCRs after it are counted from (an output that
    // realigns a program to its input's clock starts its rate afresh there).
    double pcr_worst_error(int pid, double bps, bool from_flagged = false) const;

    // Where the counters jumped, for a failure message: "PID 0x100 at 1200 1507; ...".
    std::string cc_report() const;

    uint64_t datagrams = 0, packets = 0, framing_errors = 0, cc_errors = 0, rtp_seq_errors = 0;
    std::map<int, std::vector<uint64_t>> cc_errors_at; // PID -> packet counts where its counter jumped
    std::set<int> rtp_payload_types;
    std::set<int> pids;
    std::map<int, int> programs;    // program number -> PMT PID (the last PAT)
    std::map<int, pmt_seen> pmt;    // program number -> its last PMT
    std::map<int, std::string> sdt; // service id -> name (the last actual SDT)
    std::vector<uint8_t> bytes;     // the stream as received (kept unless keep_bytes is false)
    bool keep_bytes = true;

private:
    struct pmt_ctx {
        stream_check *self;
        int number;
    };
    using handle = std::unique_ptr<dvbpsi_s, void (*)(dvbpsi_s *)>;

    // A PID's counter: the last one, and the last packet with payload (a
    // repeat must be the same packet).
    struct counter {
        int cc = -1;
        bool repeated = false;
        bool have_last = false;
        uint8_t last[188];
    };

    void continuity(int pid, const uint8_t *p);
    static void on_pat(void *d, dvbpsi_pat_s *p);
    static void on_pmt(void *d, dvbpsi_pmt_s *p);
    static void on_subtable(dvbpsi_s *h, uint8_t table_id, uint16_t ext, void *d);
    static void on_sdt(void *d, dvbpsi_sdt_s *p);

    handle pat_, sdt_;
    std::vector<uint16_t> sdt_exts_;
    std::map<int, handle> pmts_; // by PMT PID
    std::vector<std::unique_ptr<pmt_ctx>> pmt_ctx_;
    std::map<int, counter> cc_;
    int rtp_seq_ = -1;
    int64_t arrival_ns_ = -1; // of the datagram being read
    int64_t first_arrival_ns_ = -1, last_arrival_ns_ = -1, longest_silence_ns_ = -1;
    // What the measurements need, by packet position.
    std::map<int, std::vector<pcr_sample>> pcr_at_;        // by PID
    std::map<int, std::vector<uint64_t>> sections_at_;     // PAT (PID 0) and PMT section starts, by PID
    std::map<int, std::vector<int64_t>> sections_arrival_; // when each of them arrived (-1: unknown)
    std::map<int, std::vector<uint64_t>> pes_at_;          // PES starts with optional header fields, by PID
    std::map<int, std::vector<uint64_t>> pts_at_;          // the ones with a PTS, by PID
};

// Asks the kernel to stamp every datagram `fd` receives with the time it
// arrived (a receiving thread that a loaded machine keeps waiting does not
// move it; the stamp is the machine's wall clock, never set by a test).
// False when it cannot.
bool stamp_arrivals(int fd);
// One datagram from `fd` as recv() answers it, with its arrival stamp in ns
// (-1 when it has none).
ssize_t receive_stamped(int fd, uint8_t *buf, size_t size, int64_t &arrival_ns);

} // namespace tscheck
