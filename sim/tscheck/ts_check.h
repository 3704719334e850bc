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
//               500 ns of its position at the rate its neighbours give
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
// changes, as a monitor measures it against the rate it measures: every
// PCR against the least-squares line of its PID's PCRs within 0.5 s either
// side of it (a window of 1 s kept whole at the stretch's ends; the whole
// stretch where it is shorter), and every interval against the rate of
// that window (the median of its intervals' rates, so that one faulty
// interval does not move it). A program that keeps its own source's clock
// on an output paced by another clock has PCRs whose rate over positions
// follows the two clocks' difference, which may move by ppm over minutes;
// within a second that is nanoseconds, while a PCR restamped by arrival
// (microseconds off here and there) still stands out of its neighbours'
// line. Each PCR PID's frequency offset against the stream's positions at
// the stream's rate, first to last, is reported as well (a program that
// keeps its source's clock shows that clock's offset).
//
// Where the rate the stream is sent at is known (`sent_bps`: an output's
// constant rate, its programs on the sender's clock), every PCR interval is
// judged against its bytes at that rate too, within 500 ns (ETSI TR 101 290
// PCR accuracy against the rate the sender runs at). PCRs of a clock that
// froze (one value over and over), or that runs at another rate, lie on a
// line of their own, which the judgement against their neighbours passes;
// this one does not. Intervals that end at a PCR with the discontinuity
// indicator are not judged.
//
// A variable-rate stream (`variable_rate`: no null packets, its bytes
// between two PCRs at the rate those two give, as a multiplexer without a
// fixed mux rate writes it) has no constant rate to judge PCRs against:
// its positions are turned into times between the PCRs around them (the
// capture judged from its first PCR to its last, where they are known),
// and its PCR accuracy is not judged.
//
// Where datagrams come with their arrival times, the stream's rate is
// measured by them in every window of 1 s and of 100 ms that starts at a
// datagram (sliding by datagram), against the stream's rate where its
// packets are (the time they take at the rates its PCRs give, across a
// rate change too; between its PCRs for a variable rate): how far a 1 s
// window is off, in %, and how many packets more than that rate a 100 ms
// window held (a receiver's buffer takes what an output sends above its
// rate). A perfectly paced stream is up to one datagram above in a window
// that starts at one.
//
// A sender's machine can hold it up, never make it send early: a window
// short of the rate may be the machine's doing. So where the test knows
// how long the sender was held up (`held_s`, from a witness of its
// machine), a 1 s window short of the rate is judged less that time, and
// a window above it less what the sender may have caught up in it
// (`held_catch_up_share` of the window at most, and no more than it was
// held in it and in the 20 s before it). Beyond the windows, by the
// same token: no datagram comes before its first packet's time at the
// stream's rate (positions turned into times as above) but for how far its
// sender was ahead at the start, and a sender that fell behind catches up
// at most `catch_up_share` above the rate. So the earliest a datagram came
// against its time so far, made later by that share of the time since, is
// the earliest any later one may come: `ahead_ms` is how far one came
// earlier than that (nothing for a sender that keeps its rate, whatever
// held it up; a sender 1 % fast comes earlier and earlier), judged where
// `ahead_limit_ms` is set. A burst of datagrams (each at most 0.5 ms after
// the one before) is judged by its last: a sender sends a burst once its
// last is due. The first `settle_s` of arrivals only set where the sender
// stands: its first datagrams may leave late behind its own start (its
// machine holds its thread or its first send), which would make every one
// after them look early; what it sends at once there the windows above
// the rate judge.
//
// Every PES with a time stamp is measured against its program's clock:
// its decoding time (the DTS, or the PTS where it has none, ISO/IEC
// 13818-1 2.4.3.7) minus the program's PCR at the PES header's position
// (interpolated between the PCRs of the program's PCR PID around it,
// extrapolated from the nearest two at a stretch's end). A source's
// multiplexer sends each PES some time before it is due, a time that
// varies with the PES sizes; an output that keeps the program's clock
// keeps each PES's distance. Tracked from where it started: the first PES
// of the elementary stream, or, for a looped source (`loop_period_s`), the
// first PES at the same place in the loop (a looped file's PES repeat
// their distances, each loop's time stamps moved by the period, on a
// program clock of its own by as much longer: `loop_clock_ppm`). Its drift
// is not a failure unless a limit is set (`pts_pcr_limit_ms`), for a
// program's PTS-PCR moves at a splice. The rate windows likewise fail
// only against the limits set.
//
// Used by the forwarder's rigs and, through the tscheck program, by the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
    unsigned flagged = 0;          // with the discontinuity indicator
    unsigned steps = 0;            // back, or on by more than 100 ms, without the indicator
    unsigned intervals = 0;        // judged for accuracy
    unsigned intervals_off = 0;    // of them, off by more than 500 ns
    double worst_interval_ns = 0;  // the largest interval error
    double worst_interval_pos = 0; // where it ends (packets before its PCR)
    double worst_position_ns = 0;  // the largest distance of a PCR from its neighbours' line
    unsigned late = 0;             // gaps over 40 ms (to the capture's end included)
    double longest_gap_s = 0;
    double bps = 0;            // the rate its longest stretch gives
    unsigned rate_changes = 0; // where its stretches were split for a new rate
    // Its clock's frequency against the stream's positions at the stream's
    // rate, in ppm, first to last PCR (the intervals across its breaks
    // left out); 0 where the stream has no rate.
    double offset_ppm = 0;
    // Against the rate the stream is sent at, where it is known: the
    // intervals judged, those off their bytes at it by more than 500 ns, and
    // the largest error.
    unsigned sent_intervals = 0, sent_intervals_off = 0;
    double worst_sent_interval_ns = 0;
};

// One elementary stream's decoding times against its program's clock, in
// ms (see above).
struct pts_pcr_measure {
    int pid = -1;
    int pcr_pid = -1; // the program's PCR PID that timed its last PES
    unsigned pes = 0; // PES measured: with a time stamp, and a PCR to time them
    double first_ms = 0;
    double min_ms = 0, max_ms = 0;
    double drift_ms = 0;         // the largest distance from where it started, over the capture
    double stretch_drift_ms = 0; // the same from where each stretch between its PCR PID's breaks started
};

// The stream's rate by arrival time in windows of one length, each
// starting at a datagram (see above); `windows` 0 where no arrival time is
// known or the capture is shorter than a window.
struct window_measure {
    unsigned windows = 0; // judged
    double min_bps = 0, max_bps = 0;
    double worst_pct = 0; // the largest distance of a window's rate from the rate, in % of it
    // The most a window was above the rate, and short of it less the time
    // its sender was held up in it (where that is known), in % of it.
    double above_pct = 0, short_pct = 0;
    double most_short_at_s = 0; // where the window most short starts (seconds after the first arrival)
    // The most packets a window held above the rate, and where that window
    // starts (seconds after the first arrival).
    double most_above = 0;
    double most_above_at_s = 0;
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
    std::vector<int> pcr_pids_missing;        // named by a PMT, without a PCR in the stream
    bool variable_rate = false;               // judged as a variable-rate stream: PCR accuracy not judged
    window_measure arrival_1s, arrival_100ms; // against the time the stream's PCRs give their packets
    // How far a datagram came ahead of its time at the stream's rate beyond
    // what its sender may catch up (see above), and when (seconds after the
    // first arrival); -1 where no arrival time is known.
    double ahead_ms = -1, ahead_at_s = 0;
    std::vector<pts_pcr_measure> pts_pcr; // by elementary stream
    // The limits asked for (stream_check's); unset: not judged.
    std::optional<double> pts_pcr_limit_ms, rate_limit_pct, above_limit_packets, ahead_limit_ms;
    std::optional<double> sent_bps; // the rate the stream is sent at (stream_check's)

    // One line for each measurement that fails; empty when all pass.
    std::vector<std::string> failures() const;
    bool passes() const { return failures().empty(); }
    // Every measurement, one line each, then "result: pass" or "result: FAIL".
    std::string text() const;
    const pcr_measure *pcr(int pid) const;
    const pts_pcr_measure *pts_pcr_of(int pid) const;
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
    // The frequency of `pid`'s PCR clock against its positions at `bps`, in
    // ppm, first to last PCR (the intervals across its breaks left out); 0
    // with fewer than two PCRs.
    double pcr_offset_ppm(int pid, double bps) const;
    // `pid`'s clock against its positions at `bps`, in ppm, over each
    // `window_s` seconds of them (windows across a break left out).
    std::vector<double> pcr_offsets_ppm(int pid, double bps, double window_s) const;
    // The rate by arrival time in windows of `window_s` seconds, each
    // starting at a datagram, against `bps`.
    window_measure arrival_windows(double window_s, double bps) const;

    // How the stream is judged (see above); set before measure().
    bool variable_rate = false;
    double loop_period_s = 0; // > 0: the source repeats its PES each so many seconds of its time stamps
    // A program's clock against the loop's, by its PCR PID (ppm): its time
    // stamps move on by the period that much longer each loop (a
    // multiplexer that passes an encoder's clock through).
    std::map<int, double> loop_clock_ppm;
    // Failures when set: a PES's PTS-PCR further than this from where it
    // started, a 1 s window by arrival further off the stream's rate than
    // this % (short of it: less the time its sender was held up), a 100 ms
    // window more packets than this above it, a datagram more ms ahead of
    // its time than its sender may catch up (see above).
    std::optional<double> pts_pcr_limit_ms, rate_limit_pct, above_limit_packets, ahead_limit_ms;
    // The seconds the sender was held up by its machine between two times
    // of the arrival clock (ns), where a test knows them; unset: none.
    std::function<double(int64_t from_ns, int64_t to_ns)> held_s;
    // The most above the stream's rate its sender sends to catch up once it
    // fell behind, as a share of the rate.
    double catch_up_share = 0;
    // The seconds from the first arrival over which the earliest datagram
    // sets where the sender stands (see above): as long as a hold-up at
    // the sender's start takes to catch up at `catch_up_share`.
    double settle_s = 0.1;
    // The most above the stream's rate a window may be where its sender was
    // held up (held_s) in it or the 20 s before it, as a share of the rate:
    // what it catches up (see above).
    double held_catch_up_share = 0;
    // The rate the stream is sent at, where it is known (bit/s): its PCR
    // intervals are judged against their bytes at it (see above).
    std::optional<double> sent_bps;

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
    void measure_pts_pcr(report &r) const;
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
    // A PES's decoding time (90 kHz) where it started, and the PCR PID of
    // its program then (-1: no PMT had named it yet).
    struct stamp_at {
        uint64_t pos;
        uint64_t stamp;
        int pcr_pid;
    };
    std::map<int, std::vector<stamp_at>> stamps_; // by PID
    std::map<int, int> es_pcr_pid_;               // elementary stream -> its program's PCR PID (the last PMTs)
    // Each datagram that came with its arrival time: when, and its packets.
    struct arrival {
        int64_t ns;
        uint64_t pos;
        uint32_t packets;
    };
    std::vector<arrival> arrivals_;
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
