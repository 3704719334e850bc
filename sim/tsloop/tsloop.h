// Loops a transport-stream file into an endless stream without the seams a
// plain replay has: every PID's continuity counter runs on across the loop,
// and the PCRs and the PES time stamps of loop k are moved on by k periods,
// so that a receiver sees one stream, not a new one every few seconds.
//
// The period is the stream's own length: a file whose video and audio both
// end on a whole frame (for instance 4.8 s of 50 Hz video and 48 kHz MPEG
// audio) loops without a jump in either. The stream keeps one constant rate
// across its seams, as a receiver judges the PCRs by (each within 500 ns of
// its position at that rate): a loop is a whole number of packets, as many
// as the period holds at the file's rate (taken from its PCRs), rounded, at
// the rate that fits them into the period exactly (the file's, within half
// a packet a period), and every PCR is stamped for its packet's position at
// that rate, keeping its distance to its packet's time in the file. The
// loop's packets left after the file's are null packets. A file a little
// longer than its period (a muxer's last packets past its last frame's
// time) gives up as many of its last null packets, every PCR after them
// moving up with its packet.
//
// The loop may be laid out as other multiplexers lay a program out:
// - its first program's PCRs on a PID of their own, in packets with an
//   adaptation field alone (no payload, so their continuity counter stays,
//   ISO/IEC 13818-1 2.4.3.3) in place of null packets, at most a PCR period
//   apart, each stamped for its own position; the PMT names that PID and
//   the program's other PID keeps its packets without PCR (a PID carries
//   PCRs only when it is the PCR PID);
// - at a variable rate, as a multiplexer without a fixed mux rate writes
//   it: no null packet, every other packet sent at the time its position
//   between the two PCRs around it implies (the bytes between two PCRs at
//   the rate those two give, ISO/IEC 13818-1 2.4.2.2), the PCRs as the file
//   has them.
//
// The sender (class sender) sends the loop as real sources do: on a
// program clock off the machine's by ppm (an encoder's oscillator), with
// programs on clocks of their own off the multiplex's (a multiplexer that
// passes through the clocks of encoders on oscillators of their own),
// faster than its PCRs say (a file played out too fast), re-multiplexed at
// another rate from a second on (a multiplexer reconfigured: null packets
// added or left out, the PCRs restamped for their new positions, the
// program clock and the time stamps going on as before), and held up for a
// while then sent at once (a late network or a stalled sender).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tsloop {

constexpr size_t ts_packet = 188;

// From `at_s` on the multiplex runs at `bps`.
struct rate_change {
    double at_s;
    double bps;
};

// At `at_s` the sender sends nothing for `ms`, then what it held at once.
struct hold {
    double at_s;
    double ms;
};

// Program `number`'s clock (its PCRs and PES time stamps) `ppm` fast
// against the multiplex's, each PCR stamped for its position.
struct program_clock {
    int number;
    double ppm;
};

// How the loop is laid out and sent (the command line's options).
struct options {
    double period_s = 0;            // the loop's length; 0: the file's span at its rate
    int pcr_pid = -1;               // >= 0: the first program's PCRs on this PID alone
    double pcr_period_ms = 0;       // at most this far apart there; 0: 80 ms
    bool vbr = false;               // no null packets, every packet at its time between PCRs
    double clock_ppm = 0;           // the program clock this fast against the machine's
    double speed = 1;               // sent this many times faster than the PCRs say
    std::vector<rate_change> rates; // by their time, each on the stream's clock
    std::vector<hold> holds;        // by their time, each on the machine's clock from the start
    std::vector<program_clock> program_clocks;
};

// Reads one option (`name` as on the command line, "--vbr" without a
// value) into `o`: empty when taken, else why it is refused.
std::string set_option(options &o, const std::string &name, const std::string &value);
// Whether `name` takes a value.
bool option_takes_value(const std::string &name);
// What the options together cannot do, empty when nothing.
std::string check_options(const options &o);

class looper {
public:
    // period_s: the loop's length in seconds; 0 takes the file's own span at
    // its rate. Throws std::invalid_argument, saying why, for a file that
    // cannot be looped (not whole packets, lost sync, fewer than two PCRs on
    // its first PCR PID, a period shorter than the file by more than 20 ms
    // or than its null packets make up) or laid out as asked (a PCR PID of
    // its own: no PAT and PMT of one packet each, the PID in use, too few
    // null packets where its PCRs go; a variable rate: PIDs whose PCRs are
    // on other clocks).
    explicit looper(std::vector<uint8_t> ts, double period_s = 0);
    looper(std::vector<uint8_t> ts, const options &o);

    // The next packet of the endless stream into out (188 bytes); its send
    // time from the start of the stream, in 27 MHz ticks, into due.
    void next(uint8_t *out, uint64_t &due);

    double rate_bps() const { return rate_bps_; } // the loop's (a variable rate's average)
    double period_s() const { return double(period90_) / 90000.0; }
    size_t file_packets() const { return packets_; }
    size_t fill_packets() const { return fill_; }
    size_t loop_packets() const { return sent_at_.empty() ? packets_ + fill_ : sent_at_.size(); } // sent each loop
    // The rate of the packets that are not null packets (a multiplex at a
    // lower rate has no room for them).
    double content_bps() const { return content_bps_; }
    // The PIDs of program `number` as its first PMT in the loop names them:
    // its PCR PID and its elementary streams. Throws std::invalid_argument
    // where the PAT or its PMT does not name them.
    std::vector<unsigned> program_pids(int number) const;

private:
    // Drops the file's last `drop` null packets (false when it has fewer)
    // and stamps its PCRs for the loop's rate (file27: a packet's time at
    // the file's).
    bool fit(size_t drop, double file27);
    // The PMT PID the PAT gives program `number` (0: its first program,
    // `number` then set to it), -1 where none.
    int pmt_pid_of(int &number) const;
    void own_pcr_pid(int pid, double period_ms);
    void variable_rate();
    bool null_at(size_t at) const;
    void rewrite(uint8_t *p);

    std::vector<uint8_t> ts_;
    size_t packets_ = 0, fill_ = 0;
    double rate_bps_ = 0, content_bps_ = 0;
    double packet27_ = 0;   // one packet's time at the loop's rate, 27 MHz ticks
    uint64_t period90_ = 0; // the period in 90 kHz ticks (time stamps move by it)
    uint64_t loop_ = 0;     // the loop being sent
    size_t at_ = 0;         // packet of the loop being sent, fill included
    // PCRs on a PID of their own: where in the loop (ascending) and their
    // values in the first loop.
    int own_pid_ = -1;
    std::vector<size_t> own_at_;
    std::vector<uint64_t> own_pcr_;
    size_t own_next_ = 0;
    // A variable rate: each packet of the loop that is sent, and its send
    // time from the loop's start (27 MHz ticks).
    std::vector<size_t> sent_at_;
    std::vector<uint64_t> sent_due_;
    size_t sent_next_ = 0;
    uint8_t next_cc_[8192] = {};
    bool seen_[8192] = {};
};

// The loop as the sender sends it: each packet and the time it leaves, in
// ns of the machine's clock from the start.
class sender {
public:
    // Throws std::invalid_argument as looper does, for a rate the file's
    // packets do not fit in, and for a program clock of a program the file
    // does not carry.
    sender(std::vector<uint8_t> ts, const options &o);
    void next(uint8_t *out, int64_t &send_ns);
    // The next `packets` packets into `out` as one datagram, and when it
    // leaves: once its last packet is due, as a live source's does (it
    // cannot send a packet before it made it; at a variable rate a
    // datagram sent at its first packet's time would leave ahead of its
    // PCRs by more where the rate is low).
    void datagram(uint8_t *out, size_t packets, int64_t &send_ns);
    const looper &loop() const { return loop_; }

private:
    // The next packet at the rates set, on the stream's clock (27 MHz).
    void remux(uint8_t *out, double &at27);

    looper loop_;
    options o_;
    std::vector<double> change27_; // each rate change's time on the stream's clock
    size_t change_ = 0;            // the next rate change
    bool remuxed_ = false;         // past the first change: in slots of the rate set
    double origin27_ = 0, slot27_ = 0;
    uint64_t slot_ = 0;          // the next slot from the origin
    uint8_t pending_[ts_packet]; // the loop's next packet, not sent yet
    uint64_t pending_due_ = 0;
    bool have_pending_ = false;
    std::vector<double> ppm_of_pid_; // a program's clock against the multiplex's, by PID (empty: none)
};

} // namespace tsloop
