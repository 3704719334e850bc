#include "tsloop.h"

#include <mpegts_crc.h>
#include <ts_packet.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tsloop {
namespace {

constexpr uint64_t kPts = uint64_t(1) << 33; // time stamps count 90 kHz modulo 2^33
constexpr uint64_t kPcr = kPts * 300;        // a PCR counts 27 MHz modulo 2^33 * 300
constexpr unsigned kNullPid = 0x1FFF;

bool has_payload(const uint8_t *p) { return tsphGetAFCtrl(p) & 1; }
bool has_af(const uint8_t *p) { return tsphGetAFCtrl(p) & 2; }

// The PCR of a packet (ISO/IEC 13818-1 2.4.3.5), or -1 without one.
int64_t pcr_of(const uint8_t *p)
{
    if (!has_af(p) || p[4] < 7 || !(p[5] & 0x10))
        return -1;
    const uint64_t base =
        uint64_t(p[6]) << 25 | uint64_t(p[7]) << 17 | uint64_t(p[8]) << 9 | uint64_t(p[9]) << 1 | uint64_t(p[10]) >> 7;
    const uint64_t ext = uint64_t(p[10] & 1) << 8 | p[11];
    return int64_t(base * 300 + ext);
}

void set_pcr(uint8_t *p, uint64_t v)
{
    const uint64_t base = v / 300, ext = v % 300;
    p[6] = uint8_t(base >> 25);
    p[7] = uint8_t(base >> 17);
    p[8] = uint8_t(base >> 9);
    p[9] = uint8_t(base >> 1);
    p[10] = uint8_t((base & 1) << 7 | (p[10] & 0x7E) | ext >> 8); // the six reserved bits stay
    p[11] = uint8_t(ext);
}

// A PTS or DTS field (ISO/IEC 13818-1 2.4.3.7): 33 bits in five bytes with
// marker bits; the four-bit prefix is kept.
uint64_t stamp_of(const uint8_t *s)
{
    return uint64_t(s[0] & 0x0E) << 29 | uint64_t(s[1]) << 22 | uint64_t(s[2] & 0xFE) << 14 | uint64_t(s[3]) << 7 |
           uint64_t(s[4]) >> 1;
}

void set_stamp(uint8_t *s, uint64_t v)
{
    s[0] = uint8_t((s[0] & 0xF0) | (v >> 29 & 0x0E) | 1);
    s[1] = uint8_t(v >> 22);
    s[2] = uint8_t((v >> 14 & 0xFE) | 1);
    s[3] = uint8_t(v >> 7);
    s[4] = uint8_t((v << 1 & 0xFE) | 1);
}

// Stream ids whose PES header has no optional fields (2.4.3.7, table 2-22).
bool plain_pes(uint8_t id)
{
    return id == 0xBC || id == 0xBE || id == 0xBF || id == 0xF0 || id == 0xF1 || id == 0xF2 || id == 0xF8 || id == 0xFF;
}

// Moves a packet's PCR on by `pcr_by` (27 MHz) and the PTS and DTS of a
// PES that starts in it by `pts_by` (90 kHz), each modulo its range.
void move_time(uint8_t *p, uint64_t pcr_by, uint64_t pts_by)
{
    if (const int64_t pcr = pcr_of(p); pcr >= 0)
        set_pcr(p, (uint64_t(pcr) + pcr_by % kPcr) % kPcr);
    if (!tsphGetPLStartIndicator(p) || !has_payload(p))
        return;
    size_t at = 4;
    if (has_af(p))
        at += 1u + p[4];
    if (at + 9 > ts_packet || p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1 || plain_pes(p[at + 3]))
        return;
    const unsigned flags = p[at + 7] >> 6; // PTS_DTS_flags
    if (flags >= 2 && at + 14 <= ts_packet)
        set_stamp(&p[at + 9], (stamp_of(&p[at + 9]) + pts_by % kPts) % kPts);
    if (flags == 3 && at + 19 <= ts_packet)
        set_stamp(&p[at + 14], (stamp_of(&p[at + 14]) + pts_by % kPts) % kPts);
}

// A file's end is where its muxer let out the last packet, a few packets
// either side of its last frame's time (ffmpeg flushes what it holds in one
// run). A file over its period by up to this loses that many null packets,
// the data after them leaving as much earlier: a receiver's buffers hold far
// more in hand than a frame at 50 Hz.
constexpr double kMaxSqueeze27 = 0.020 * 27e6;

[[noreturn]] void refuse(const std::string &why) { throw std::invalid_argument(why); }

std::string hex(unsigned v)
{
    char s[16];
    std::snprintf(s, sizeof s, "0x%X", v);
    return s;
}

constexpr double kPacketBits27 = ts_packet * 8 * 27e6; // a packet's time in ticks is this over the rate
constexpr double kDefaultPcrPeriodMs = 80;
// A variable rate's PCRs on other PIDs than the first time the packets
// too: they must be on its clock, within this of its line.
constexpr double kSameClock27 = 0.1 * 27e6;

// Where a packet's payload starts (188 without one).
size_t payload_at(const uint8_t *p)
{
    if (!has_payload(p))
        return ts_packet;
    const size_t at = has_af(p) ? 5u + p[4] : 4u;
    return std::min(at, ts_packet);
}

// Where the section that starts in a packet starts (after its pointer
// field), 0 where none does.
size_t section_at(const uint8_t *p)
{
    const size_t at = payload_at(p);
    if (!tsphGetPLStartIndicator(p) || at + 1 >= ts_packet || at + 1 + p[at] + 3 > ts_packet)
        return 0;
    return at + 1 + p[at];
}

// Strips a packet's PCR (ISO/IEC 13818-1 2.4.3.4): the adaptation field's
// later fields move up into its place and stuffing fills its end, so that
// the field keeps its length and stays valid.
void strip_pcr(uint8_t *p)
{
    uint8_t *af = p + 4;
    const size_t len = af[0]; // 7 or more with a PCR
    std::memmove(af + 2, af + 8, len - 7);
    std::memset(af + len - 5, 0xFF, 6);
    af[1] &= uint8_t(~0x10);
}

bool number(const std::string &s, double &v)
{
    char *end = nullptr;
    errno = 0;
    v = std::strtod(s.c_str(), &end);
    return !s.empty() && *end == 0 && errno == 0 && std::isfinite(v);
}

// "A:B", two numbers.
bool pair(const std::string &s, double &a, double &b)
{
    const size_t colon = s.find(':');
    return colon != std::string::npos && number(s.substr(0, colon), a) && number(s.substr(colon + 1), b);
}

} // namespace

bool option_takes_value(const std::string &name) { return name != "--vbr"; }

std::string set_option(options &o, const std::string &name, const std::string &value)
{
    double a = 0, b = 0;
    if (name == "--period") {
        if (!number(value, a) || a <= 0)
            return "--period: SECONDS must be a number above 0, not \"" + value + "\"";
        o.period_s = a;
    } else if (name == "--clock-ppm") {
        if (!number(value, a) || std::fabs(a) > 2000)
            return "--clock-ppm: N must be a number from -2000 to 2000, not \"" + value + "\"";
        o.clock_ppm = a;
    } else if (name == "--pcr-pid") {
        char *end = nullptr;
        const long pid = std::strtol(value.c_str(), &end, 0);
        if (value.empty() || *end || pid < 0x20 || pid > 0x1FFE)
            return "--pcr-pid: PID must be from 0x20 to 0x1FFE, not \"" + value + "\"";
        o.pcr_pid = int(pid);
    } else if (name == "--pcr-period") {
        if (!number(value, a) || a < 1 || a > 100)
            return "--pcr-period: MS must be from 1 to 100 (ISO/IEC 13818-1 wants a PCR every 100 ms), not \"" + value +
                   "\"";
        o.pcr_period_ms = a;
    } else if (name == "--vbr") {
        o.vbr = true;
    } else if (name == "--rate-at") {
        if (!pair(value, a, b) || a < 0 || b < 10000 || b > 1e9)
            return "--rate-at: S:BPS must be a second from 0 on and a rate from 10000 to 1000000000 bit/s, not \"" +
                   value + "\"";
        for (const rate_change &c : o.rates)
            if (c.at_s == a)
                return "--rate-at: two rates from second " + value.substr(0, value.find(':'));
        o.rates.push_back({a, b});
    } else if (name == "--hold-at") {
        if (!pair(value, a, b) || a < 0 || b <= 0 || b > 60000)
            return "--hold-at: S:MS must be a second from 0 on and from 0 to 60000 ms, not \"" + value + "\"";
        o.holds.push_back({a, b});
    } else if (name == "--program-ppm") {
        if (!pair(value, a, b) || a < 1 || a > 65535 || a != std::floor(a) || std::fabs(b) > 2000)
            return "--program-ppm: N:PPM must be a program number from 1 to 65535 and a number from -2000 to 2000, "
                   "not \"" +
                   value + "\"";
        for (const program_clock &c : o.program_clocks)
            if (c.number == int(a))
                return "--program-ppm: two clocks of program " + std::to_string(int(a));
        o.program_clocks.push_back({int(a), b});
    } else if (name == "--speed") {
        if (!number(value, a) || a <= 0 || a > 1000)
            return "--speed: X must be above 0 and at most 1000, not \"" + value + "\"";
        o.speed = a;
    } else {
        return "unknown option " + name;
    }
    return "";
}

std::string check_options(const options &o)
{
    if (o.pcr_period_ms > 0 && o.pcr_pid < 0)
        return "--pcr-period without --pcr-pid";
    if (o.vbr && !o.rates.empty())
        return "--vbr and --rate-at: a variable rate has no multiplex rate to change";
    return "";
}

namespace {
options with_period(double period_s)
{
    options o;
    o.period_s = period_s;
    return o;
}
} // namespace

looper::looper(std::vector<uint8_t> ts, double period_s) : looper(std::move(ts), with_period(period_s)) {}

looper::looper(std::vector<uint8_t> ts, const options &o) : ts_(std::move(ts))
{
    const double period_s = o.period_s;
    if (ts_.empty() || ts_.size() % ts_packet)
        refuse("not a whole number of 188-byte packets");
    packets_ = ts_.size() / ts_packet;
    // The rate from the first and last PCR of the first PID that carries one.
    int pcr_pid = -1;
    size_t first = 0, last = 0;
    int64_t pcr_first = -1, pcr_last = -1;
    for (size_t i = 0; i < packets_; ++i) {
        const uint8_t *p = &ts_[i * ts_packet];
        if (p[0] != 0x47)
            refuse("sync lost at packet " + std::to_string(i));
        const int64_t pcr = pcr_of(p);
        if (pcr < 0 || (pcr_pid >= 0 && tsphGetPid(p) != pcr_pid))
            continue;
        if (pcr_pid < 0)
            pcr_pid = tsphGetPid(p), first = i, pcr_first = pcr;
        last = i, pcr_last = pcr;
    }
    if (pcr_pid < 0 || last == first)
        refuse("fewer than two PCRs to take the rate from");
    const uint64_t ticks = (uint64_t(pcr_last) + kPcr - uint64_t(pcr_first)) % kPcr;
    if (!ticks)
        refuse("its PCRs do not advance");
    const double file27 = double(ticks) / double(last - first); // a packet's time at the file's rate
    const double span27 = file27 * double(packets_);
    period90_ = period_s > 0 ? uint64_t(std::llround(period_s * 90000)) : uint64_t(std::ceil(span27 / 300));
    const double period27 = double(period90_) * 300;
    // A loop is a whole number of packets, as many as the period holds at
    // the file's rate, rounded: the stream's one constant rate then runs on
    // across every seam, within half a packet a period of the file's.
    const size_t per_loop = size_t(std::max(1.0, std::round(period27 / file27)));
    packet27_ = period27 / double(per_loop);
    rate_bps_ = ts_packet * 8 * 27e6 / packet27_;
    const size_t over = packets_ > per_loop ? packets_ - per_loop : 0;
    if ((over && span27 - period27 > kMaxSqueeze27) || !fit(over, file27))
        refuse("the period is shorter than the file at its rate (" + std::to_string(span27 / 27e6) + " s)");
    fill_ = per_loop - packets_;
    if (o.pcr_pid >= 0)
        own_pcr_pid(o.pcr_pid, o.pcr_period_ms > 0 ? o.pcr_period_ms : kDefaultPcrPeriodMs);
    size_t content = own_at_.size();
    for (size_t i = 0; i < packets_; ++i)
        content += !null_at(i);
    content_bps_ = double(content) * kPacketBits27 / period27;
    if (o.vbr)
        variable_rate();
}

bool looper::null_at(size_t at) const { return at >= packets_ || tsphGetPid(&ts_[at * ts_packet]) == kNullPid; }

int looper::pmt_pid_of(int &number) const
{
    for (size_t i = 0; i < packets_; ++i) {
        const uint8_t *p = &ts_[i * ts_packet];
        const size_t s = section_at(p);
        if (tsphGetPid(p) != 0 || !s || p[s] != 0x00)
            continue;
        const size_t end = std::min(s + 3 + ((p[s + 1] & 0x0Fu) << 8 | p[s + 2]) - 4, ts_packet); // before the CRC
        for (size_t e = s + 8; e + 4 <= end; e += 4)
            if (const int n = p[e] << 8 | p[e + 1]; n != 0 && (number == 0 || n == number)) {
                number = n;
                return (p[e + 2] & 0x1F) << 8 | p[e + 3];
            }
    }
    return -1;
}

std::vector<unsigned> looper::program_pids(int number) const
{
    const std::string why = "program " + std::to_string(number) + ": ";
    const int pmt_pid = pmt_pid_of(number);
    if (pmt_pid < 0)
        refuse(why + "no PAT names it");
    for (size_t i = 0; i < packets_; ++i) {
        const uint8_t *p = &ts_[i * ts_packet];
        const size_t s = section_at(p);
        if (tsphGetPid(p) != unsigned(pmt_pid) || !s || p[s] != 0x02 || s + 12 > ts_packet ||
            (p[s + 3] << 8 | p[s + 4]) != number)
            continue;
        const size_t length = 3 + ((p[s + 1] & 0x0Fu) << 8 | p[s + 2]);
        if (s + length > ts_packet || length < 16)
            refuse(why + "its PMT is not whole in one packet");
        std::vector<unsigned> pids{unsigned((p[s + 8] & 0x1F) << 8 | p[s + 9])};
        const size_t end = s + length - 4; // before the CRC
        for (size_t e = s + 12 + ((p[s + 10] & 0x0Fu) << 8 | p[s + 11]); e + 5 <= end;
             e += 5 + ((p[e + 3] & 0x0Fu) << 8 | p[e + 4]))
            pids.push_back(unsigned((p[e + 1] & 0x1F) << 8 | p[e + 2]));
        return pids;
    }
    refuse(why + "no PMT of it on PID " + hex(unsigned(pmt_pid)));
}

void looper::own_pcr_pid(int pid, double period_ms)
{
    const std::string why = "--pcr-pid: ";
    // The first program the PAT names, and its PMT's PID.
    int program = 0;
    const int pmt_pid = pmt_pid_of(program);
    if (pmt_pid < 0)
        refuse(why + "no PAT that names a program");
    for (size_t i = 0; i < packets_; ++i)
        if (tsphGetPid(&ts_[i * ts_packet]) == unsigned(pid))
            refuse(why + "PID " + hex(unsigned(pid)) + " is in use");
    // Every copy of the program's PMT names the PID (its CRC made anew).
    int old = -1;
    for (size_t i = 0; i < packets_; ++i) {
        uint8_t *p = &ts_[i * ts_packet];
        const size_t s = section_at(p);
        if (tsphGetPid(p) != unsigned(pmt_pid) || !s || p[s] != 0x02 || s + 12 > ts_packet ||
            (p[s + 3] << 8 | p[s + 4]) != program)
            continue;
        const size_t length = 3 + ((p[s + 1] & 0x0Fu) << 8 | p[s + 2]);
        if (s + length > ts_packet)
            refuse(why + "the PMT of program " + std::to_string(program) + " is longer than a packet");
        old = (p[s + 8] & 0x1F) << 8 | p[s + 9];
        p[s + 8] = uint8_t((p[s + 8] & 0xE0) | pid >> 8);
        p[s + 9] = uint8_t(pid);
        const uint32_t crc = DvbCrc32Compute(&p[s], length - 4);
        for (int k = 0; k < 4; ++k)
            p[s + length - 4 + size_t(k)] = uint8_t(crc >> (24 - 8 * k));
    }
    if (old < 0)
        refuse(why + "no PMT of program " + std::to_string(program));
    // The program's clock, from the PCRs of its PID, which lose them.
    std::vector<size_t> at;
    std::vector<uint64_t> value;
    for (size_t i = 0; i < packets_; ++i) {
        uint8_t *p = &ts_[i * ts_packet];
        if (tsphGetPid(p) != unsigned(old))
            continue;
        if (const int64_t pcr = pcr_of(p); pcr >= 0) {
            at.push_back(i);
            value.push_back(uint64_t(pcr));
            strip_pcr(p);
        }
    }
    if (at.empty())
        refuse(why + "program " + std::to_string(program) + "'s PCR PID " + hex(unsigned(old)) + " carries no PCR");
    // Around the loop, each PCR on the last null packet at most a period
    // after the one before, the first on the loop's first null packet.
    const size_t per_loop = packets_ + fill_;
    const size_t gap = size_t(period_ms * 1e-3 * 27e6 / packet27_);
    size_t first = 0;
    while (first < per_loop && !null_at(first))
        ++first;
    for (size_t p = first; p < per_loop;) {
        own_at_.push_back(p);
        if (p + gap >= first + per_loop)
            break;
        size_t q = p + gap;
        while (q > p && (q >= per_loop || !null_at(q)))
            --q;
        if (q == p)
            refuse(why + "no null packet for a PCR within " + std::to_string(int(period_ms)) + " ms after packet " +
                   std::to_string(p) + " (" + std::to_string(double(p) * packet27_ / 27e6) + " s)");
        p = q;
    }
    if (own_at_.empty())
        refuse(why + "no null packet for a PCR");
    size_t k = 0;
    for (size_t p : own_at_) {
        while (k + 1 < at.size() && at[k + 1] <= p)
            ++k;
        own_pcr_.push_back(
            uint64_t(int64_t(value[k]) + int64_t(kPcr) + std::llround((double(p) - double(at[k])) * packet27_)) % kPcr);
    }
    own_pid_ = pid;
}

void looper::variable_rate()
{
    const size_t per_loop = packets_ + fill_;
    const double period27 = double(period90_) * 300;
    // The packets sent (all but null packets), and the PCRs among them,
    // each with its value from the first one's on.
    struct pcr_node {
        size_t sent; // index into sent_at_
        double value;
        unsigned pid;
        size_t at; // in the loop
    };
    std::vector<pcr_node> nodes;
    uint64_t first = 0;
    for (size_t i = 0, own = 0; i < per_loop; ++i) {
        int64_t pcr = -1;
        unsigned pid = 0;
        if (own < own_at_.size() && own_at_[own] == i) {
            pcr = int64_t(own_pcr_[own++]);
            pid = unsigned(own_pid_);
        } else if (null_at(i)) {
            continue;
        } else {
            pcr = pcr_of(&ts_[i * ts_packet]);
            pid = tsphGetPid(&ts_[i * ts_packet]);
        }
        if (pcr >= 0) {
            if (nodes.empty())
                first = uint64_t(pcr);
            double d = double((uint64_t(pcr) + kPcr - first) % kPcr);
            if (d > double(kPcr) / 2)
                d -= double(kPcr);
            nodes.push_back({sent_at_.size(), d, pid, i});
        }
        sent_at_.push_back(i);
    }
    if (nodes.empty())
        refuse("--vbr: no PCR to time the packets by");
    // Every PCR on the first one's clock, each after the one before, the
    // last before the next loop's first.
    for (const pcr_node &n : nodes)
        if (std::fabs(n.value - double(n.at - nodes[0].at) * packet27_) > kSameClock27)
            refuse("--vbr: the PCRs of PID " + hex(n.pid) + " are on another clock than those of PID " +
                   hex(nodes[0].pid));
    for (size_t k = 1; k < nodes.size(); ++k)
        if (nodes[k].value <= nodes[k - 1].value)
            refuse("--vbr: the PCR at packet " + std::to_string(nodes[k].at) + " is not after the one before");
    if (nodes.back().value >= period27)
        refuse("--vbr: the loop's last PCR lies past its period");
    // Each packet at its place between the two PCRs around it (after the
    // last, the next loop's first, a period on).
    const size_t n = sent_at_.size();
    std::vector<double> t(n);
    for (size_t k = 0; k < nodes.size(); ++k) {
        const pcr_node &a = nodes[k];
        const bool last = k + 1 == nodes.size();
        const size_t to = last ? nodes[0].sent + n : nodes[k + 1].sent;
        const double to_value = last ? nodes[0].value + period27 : nodes[k + 1].value;
        const double per_packet = (to_value - a.value) / double(to - a.sent);
        for (size_t j = a.sent; j < to; ++j)
            t[j % n] = a.value + double(j - a.sent) * per_packet - (j >= n ? period27 : 0);
    }
    for (const double v : t)
        sent_due_.push_back(uint64_t(std::llround(v - t[0])));
    rate_bps_ = double(n) * kPacketBits27 / period27;
}

bool looper::fit(size_t drop, double file27)
{
    std::vector<size_t> nulls; // the last `drop`, from the end
    for (size_t i = packets_; i-- > 0 && nulls.size() < drop;)
        if (tsphGetPid(&ts_[i * ts_packet]) == kNullPid)
            nulls.push_back(i);
    if (nulls.size() < drop)
        return false;
    std::vector<uint8_t> kept;
    kept.reserve(ts_.size() - drop * ts_packet);
    size_t at = 0; // where the packet is now
    for (size_t i = 0; i < packets_; ++i) {
        uint8_t *p = &ts_[i * ts_packet];
        if (!nulls.empty() && i == nulls.back()) {
            nulls.pop_back();
            continue;
        }
        // Its distance to its packet's time in the file kept, at the loop's
        // rate and where its packet now is (earlier by each packet dropped
        // before it).
        if (const int64_t pcr = pcr_of(p); pcr >= 0) {
            const int64_t move = std::llround(double(at) * packet27_ - double(i) * file27);
            set_pcr(p, uint64_t(pcr + int64_t(kPcr) + move) % kPcr);
        }
        kept.insert(kept.end(), p, p + ts_packet);
        ++at;
    }
    ts_ = std::move(kept);
    packets_ = at;
    return true;
}

void looper::rewrite(uint8_t *p)
{
    const unsigned pid = tsphGetPid(p);
    if (pid == kNullPid)
        return;
    // Continuity: counted on from the file's first packet of the PID; a
    // packet without payload repeats the counter of the one before.
    const uint8_t cc = tsphGetContinuityCounter(p);
    if (!seen_[pid]) {
        seen_[pid] = true;
        next_cc_[pid] = has_payload(p) ? cc : uint8_t((cc + 1) & 15);
    }
    if (has_payload(p)) {
        tsphSetContinuityCounter(p, next_cc_[pid]);
        next_cc_[pid] = uint8_t((next_cc_[pid] + 1) & 15);
    } else {
        tsphSetContinuityCounter(p, uint8_t((next_cc_[pid] + 15) & 15));
    }
    if (!loop_)
        return;
    const uint64_t move90 = loop_ * period90_ % kPts;
    move_time(p, move90 * 300, move90);
}

void looper::next(uint8_t *out, uint64_t &due)
{
    const bool variable = !sent_at_.empty();
    if (variable)
        at_ = sent_at_[sent_next_];
    due =
        loop_ * period90_ * 300 + (variable ? sent_due_[sent_next_] : uint64_t(std::llround(double(at_) * packet27_)));
    if (own_next_ < own_at_.size() && own_at_[own_next_] == at_) {
        // A PCR alone in its adaptation field, stuffed to the packet's end.
        std::memset(out, 0xFF, ts_packet);
        out[0] = 0x47, out[1] = uint8_t(own_pid_ >> 8), out[2] = uint8_t(own_pid_), out[3] = 0x20;
        out[4] = 183, out[5] = 0x10, out[10] = 0x7E;
        set_pcr(out, own_pcr_[own_next_++]);
        rewrite(out);
    } else if (at_ < packets_) {
        std::memcpy(out, &ts_[at_ * ts_packet], ts_packet);
        rewrite(out);
    } else {
        std::memset(out, 0xFF, ts_packet);
        out[0] = 0x47, out[1] = 0x1F, out[2] = 0xFF, out[3] = 0x10;
    }
    if (variable ? ++sent_next_ == sent_at_.size() : ++at_ == packets_ + fill_)
        sent_next_ = 0, at_ = 0, own_next_ = 0, ++loop_;
}

sender::sender(std::vector<uint8_t> ts, const options &o) : loop_(std::move(ts), o), o_(o)
{
    auto earlier = [](const auto &a, const auto &b) { return a.at_s < b.at_s; };
    std::sort(o_.rates.begin(), o_.rates.end(), earlier);
    std::sort(o_.holds.begin(), o_.holds.end(), earlier);
    for (const rate_change &c : o_.rates) {
        // The file's packets but its null packets must fit.
        if (c.bps < loop_.content_bps())
            refuse("--rate-at " + std::to_string(c.at_s) + ":" + std::to_string(std::llround(c.bps)) +
                   ": the program's packets alone run at " + std::to_string(std::llround(loop_.content_bps())) +
                   " bit/s");
        change27_.push_back(c.at_s * 27e6);
    }
    for (const program_clock &c : o_.program_clocks) {
        if (ppm_of_pid_.empty())
            ppm_of_pid_.assign(0x2000, 0.0);
        for (unsigned pid : loop_.program_pids(c.number))
            if (pid < 0x1FFF)
                ppm_of_pid_[pid] = c.ppm;
    }
}

void sender::remux(uint8_t *out, double &at27)
{
    for (;;) {
        if (!have_pending_) {
            loop_.next(pending_, pending_due_);
            have_pending_ = true;
        }
        if (!remuxed_) {
            if (change_ == change27_.size() || double(pending_due_) < change27_[change_]) {
                std::memcpy(out, pending_, ts_packet);
                have_pending_ = false;
                at27 = double(pending_due_);
                return;
            }
            // From the first packet at or after the change on, in slots of
            // the new rate.
            remuxed_ = true;
            origin27_ = double(pending_due_);
            slot_ = 0;
            slot27_ = kPacketBits27 / o_.rates[change_++].bps;
        }
        const double slot_at = origin27_ + double(slot_) * slot27_;
        if (change_ < change27_.size() && slot_at >= change27_[change_]) {
            origin27_ = slot_at;
            slot_ = 0;
            slot27_ = kPacketBits27 / o_.rates[change_++].bps;
            continue;
        }
        if (tsphGetPid(pending_) == kNullPid) { // the slots are filled anew
            have_pending_ = false;
            continue;
        }
        ++slot_;
        at27 = slot_at;
        if (double(pending_due_) > slot_at + 1e-6) { // not due yet: a null packet
            std::memset(out, 0xFF, ts_packet);
            out[0] = 0x47, out[1] = 0x1F, out[2] = 0xFF, out[3] = 0x10;
            return;
        }
        // In the first slot at or after its time: its PCR on by as much.
        std::memcpy(out, pending_, ts_packet);
        have_pending_ = false;
        if (const int64_t pcr = pcr_of(out); pcr >= 0)
            set_pcr(out, uint64_t(pcr + std::llround(slot_at - double(pending_due_))) % kPcr);
        return;
    }
}

void sender::next(uint8_t *out, int64_t &send_ns)
{
    double at27 = 0;
    if (o_.rates.empty()) {
        uint64_t due = 0;
        loop_.next(out, due);
        at27 = double(due);
    } else {
        remux(out, at27);
    }
    // A program on a clock of its own: its PCRs and time stamps run on by
    // its ppm of their packet's time on the stream's clock.
    if (!ppm_of_pid_.empty())
        if (const double ppm = ppm_of_pid_[tsphGetPid(out)]; ppm != 0) {
            const int64_t by27 = std::llround(at27 * ppm * 1e-6), by90 = std::llround(double(by27) / 300);
            move_time(out, uint64_t(by27 % int64_t(kPcr) + int64_t(kPcr)),
                      uint64_t(by90 % int64_t(kPts) + int64_t(kPts)));
        }
    // The program clock runs fast by its ppm, the file is played faster by
    // its speed; a hold sends what falls into it at its end.
    double ns = at27 / 27e-3 / ((1 + o_.clock_ppm * 1e-6) * o_.speed);
    for (const hold &h : o_.holds)
        if (ns >= h.at_s * 1e9 && ns < h.at_s * 1e9 + h.ms * 1e6)
            ns = h.at_s * 1e9 + h.ms * 1e6;
    send_ns = std::llround(ns);
}

void sender::datagram(uint8_t *out, size_t packets, int64_t &send_ns)
{
    for (size_t k = 0; k < packets; ++k)
        next(out + k * ts_packet, send_ns);
}

} // namespace tsloop
