// An output's egress thread over loopback: datagram sizes for UDP and RTP,
// RTP headers, PID rewriting, the redundant copy for RTP only, and packets
// in the order the pool gave them.
#include "egress/egress.h"
#include "engine_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using mcftest::EngineTest;

struct sink {
    int fd = -1;
    sockaddr_in addr{};
    sink()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t l = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &l);
        int big = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    ~sink() { ::close(fd); }
    int sender() const
    {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        connect(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
        return s;
    }
    // Datagrams until `n` arrived or nothing came for two seconds.
    std::vector<std::vector<uint8_t>> take(size_t n, int quiet_ms = 2000) const
    {
        std::vector<std::vector<uint8_t>> out;
        while (out.size() < n) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, quiet_ms) <= 0)
                break;
            std::vector<uint8_t> d(2048);
            const ssize_t r = recv(fd, d.data(), d.size(), 0);
            d.resize(size_t(r > 0 ? r : 0));
            out.push_back(std::move(d));
        }
        return out;
    }
};

std::vector<std::array<uint8_t, 188>> packets(size_t n)
{
    std::vector<std::array<uint8_t, 188>> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i].fill(uint8_t(i));
        v[i][0] = 0x47;
        v[i][1] = 0x40 | 0x01; // PID 0x100
        v[i][2] = 0x00;
        v[i][3] = uint8_t(0x10 | (i & 0xF));
        std::memcpy(&v[i][4], &i, sizeof i);
    }
    return v;
}

// The packets of `packets` in the datagrams, in order from the first.
void expect_in_order(const std::vector<std::vector<uint8_t>> &got)
{
    size_t k = 0;
    for (const auto &d : got)
        for (size_t off = 0; off + 188 <= d.size(); off += 188, ++k) {
            size_t n;
            std::memcpy(&n, d.data() + off + 4, sizeof n);
            ASSERT_EQ(n, k);
        }
}

// The kernel's ids of this process's threads named `name`.
std::vector<std::string> threads_named(const std::string &name)
{
    std::vector<std::string> ids;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(e.path() / "comm"), comm);
        if (comm == name)
            ids.push_back(e.path().filename().string());
    }
    return ids;
}

class Egress : public EngineTest {};

// An output's rate raised in place while packets wait: the thread swaps its
// pool for one for the new rate between two of its cycles, never stopping
// (a thread started again would start at the loop's priority, and on a
// busy machine wait for a CPU), the waiting packets move over in order,
// and the thread sends them and the rest.
TEST_F(Egress, ARateRaisedInPlaceTakesABiggerPoolKeepingEveryPacketInOrder)
{
    sink main;
    cfg_tx *tx = output(0, EGRTYPE_NET);
    tx->dest_bps = 1000000; // 398 entries
    const int fd = main.sender();
    mcastfwdr_egress *eg = mcastfwdr_egress_ctor(tx, fd, -1, nullptr);
    ASSERT_NE(eg, nullptr);
    ASSERT_EQ(ts_pool_entries(eg->ts_pool), 398u);
    std::vector<std::string> thread;
    for (int tries = 0; thread.empty() && tries < 10000; ++tries) { // until it has named itself
        thread = threads_named("SVM:egress-0");
        if (thread.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(thread.size(), 1u);
    auto pkts = packets(7 * 80);
    size_t i = 0;
    for (; i < 390; ++i)
        ASSERT_EQ(ts_pool_write_locked(eg->ts_pool, pkts[i].data(), 0, nullptr, 0), 0);
    EXPECT_EQ(mcastfwdr_egress_set_rate(eg, 20000000, 0), 0);
    EXPECT_EQ(ts_pool_entries(eg->ts_pool), 7978u);
    EXPECT_EQ(threads_named("SVM:egress-0"), thread);
    EXPECT_DOUBLE_EQ(eg->tmr_out_mbps.load(), 20.0);
    for (; i < pkts.size(); ++i)
        ASSERT_EQ(ts_pool_write_locked(eg->ts_pool, pkts[i].data(), 0, nullptr, 0), 0) << i;
    const auto got = main.take(75);
    // A lower rate keeps the pool it has.
    EXPECT_EQ(mcastfwdr_egress_set_rate(eg, 2000000, 0), 0);
    EXPECT_EQ(ts_pool_entries(eg->ts_pool), 7978u);
    mcastfwdr_egress_dtor(eg);
    ::close(fd);
    ASSERT_EQ(got.size(), 75u);
    expect_in_order(got);
    mcfcfg_tx_rem(tx);
}

// A network output's send thread held up (its socket busy; on a loaded
// machine the thread itself, 93 to 116 ms) for 300 ms of packets at the
// higher of the output's and its inputs' rate, beside nearly the most an
// overbooked output runs ahead of its rate: the pool takes them all, and
// once the thread goes on it sends every packet, in order.
TEST_F(Egress, ANetworkOutputsPoolRidesOutAStallOf300Ms)
{
    struct stall_case {
        int bps, in_bps;
    } cases[] = {{20000000, 0}, {4000000, 15000000}};
    for (const stall_case &c : cases) {
        SCOPED_TRACE(c.bps);
        mcftest::held_receiver rx;
        cfg_tx *tx = output(0, EGRTYPE_NET);
        tx->dest_bps = c.bps;
        mcastfwdr_egress *eg = mcastfwdr_egress_ctor(tx, rx.sender(), -1, nullptr, c.in_bps);
        ASSERT_NE(eg, nullptr);
        const size_t stall = size_t(0.3 * std::max(c.bps, c.in_bps) / 1504), lead = size_t(0.3 * c.bps / 1504) - 200;
        constexpr size_t kBefore = 7 * 300; // the most it takes to fill the receiver's queue
        auto pkts = packets(kBefore + stall + lead + 7 * 6);
        size_t i = 0;
        // Until the receiver's queue and the thread's datagrams are full
        // and it leaves packets in the pool.
        while (eg->stats.ring_full.load() == 0 && i < kBefore) {
            for (size_t n = 0; n < 7; ++n, ++i)
                ASSERT_EQ(ts_pool_write_locked(eg->ts_pool, pkts[i].data(), 0, nullptr, 0), 0);
            mcftest::eventually([&] { return eg->stats.ring_full.load() > 0 || ts_pool_level(eg->ts_pool) == 0; });
        }
        ASSERT_GT(eg->stats.ring_full.load(), 0u);
        const size_t held_from = i;
        for (; i < held_from + stall + lead; ++i)
            ASSERT_EQ(ts_pool_write_locked(eg->ts_pool, pkts[i].data(), 0, nullptr, 0), 0) << i - held_from;
        // A tail that completes the last batch.
        for (const size_t end = i + 7 * 6; i < end; ++i)
            ASSERT_EQ(ts_pool_write_locked(eg->ts_pool, pkts[i].data(), 0, nullptr, 0), 0) << i - held_from;
        const auto got = rx.take(i / 7 - 5);
        mcastfwdr_egress_dtor(eg);
        mcfcfg_tx_rem(tx);
        ASSERT_EQ(got.size(), i / 7 - 5);
        expect_in_order(got);
    }
}

TEST_F(Egress, DatagramsFollowProtocolAndPacketsPerDatagram)
{
    struct Case {
        protocol_type protocol;
        int per;
        size_t size;
    } cases[] = {
        {PROTOCOL_UDP, 7, 1316},
        {PROTOCOL_RTP, 7, 1328},
        {PROTOCOL_UDP, 1, 188},
        {PROTOCOL_RTP, 1, 200},
    };
    for (const Case &c : cases) {
        sink main, second;
        cfg_tx *tx = output(0, EGRTYPE_NET);
        tx->dest_bps = 50000000;
        tx->dest_protocol = c.protocol;
        tx->dest_dvb_per_ip = c.per;
        tx->redundant_transmit = REDUNDANT_XMIT_ON;
        std::atomic<uint64_t> sent{0};
        const int fd = main.sender(), fd2 = second.sender();
        mcastfwdr_egress *eg = mcastfwdr_egress_ctor(tx, fd, fd2, &sent);
        ASSERT_NE(eg, nullptr);
        // A tail of fewer than five datagrams waits for more (or for a cycle
        // that sent a batch): feed more than is checked.
        const size_t dgrams = 10;
        auto pkts = packets(2 * dgrams * size_t(c.per));
        for (size_t i = 0; i < pkts.size(); ++i)
            ASSERT_EQ(ts_pool_write_locked(eg->ts_pool, pkts[i].data(), i % 2 ? 0x123 : 0, nullptr, 0), 0);
        const auto got = main.take(dgrams);
        const auto copy = second.take(c.protocol == PROTOCOL_RTP ? dgrams : 1, c.protocol == PROTOCOL_RTP ? 2000 : 200);
        mcastfwdr_egress_dtor(eg);
        ::close(fd);
        ::close(fd2);
        ASSERT_EQ(got.size(), dgrams) << c.protocol << "/" << c.per;
        EXPECT_GE(sent.load(), dgrams * size_t(c.per));
        const size_t hdr = c.protocol == PROTOCOL_RTP ? 12 : 0;
        size_t k = 0;
        for (size_t d = 0; d < got.size(); ++d) {
            ASSERT_EQ(got[d].size(), c.size);
            if (hdr) {
                EXPECT_EQ(got[d][0], 0x80);
                EXPECT_EQ(got[d][1], 0x21);
                const uint16_t seq0 = uint16_t(got[0][2] << 8 | got[0][3]);
                EXPECT_EQ(uint16_t(got[d][2] << 8 | got[d][3]), uint16_t(seq0 + d));
            }
            for (int p = 0; p < c.per; ++p, ++k) {
                const uint8_t *pkt = got[d].data() + hdr + 188 * size_t(p);
                size_t n;
                std::memcpy(&n, pkt + 4, sizeof n);
                EXPECT_EQ(n, k); // in pool order
                const int pid = (pkt[1] & 0x1F) << 8 | pkt[2];
                EXPECT_EQ(pid, k % 2 ? 0x123 : 0x100);
                EXPECT_EQ(pkt[1] & 0xE0, 0x40); // the other header bits kept
            }
        }
        if (c.protocol == PROTOCOL_RTP)
            EXPECT_EQ(copy, got); // the redundant destination gets the same datagrams
        else
            EXPECT_TRUE(copy.empty()); // UDP outputs send no redundant copy
        mcfcfg_tx_rem(tx);
    }
}

TEST_F(Egress, RtpTimeStampsRunAt90kHz)
{
    sink main;
    cfg_tx *tx = output(0, EGRTYPE_NET);
    tx->dest_bps = 50000000;
    tx->dest_protocol = PROTOCOL_RTP;
    tx->dest_dvb_per_ip = 1;
    const int fd = main.sender();
    mcastfwdr_egress *eg = mcastfwdr_egress_ctor(tx, fd, -1, nullptr);
    ASSERT_NE(eg, nullptr);
    const auto pkts = packets(5);
    // A datagram is stamped after its packet is written and before it
    // arrives: both moments read on the clock the stamps count.
    auto raw_ms = [] {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC_RAW, &t);
        return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
    };
    struct batch {
        double written_ms = 0, received_ms = 0;
        std::vector<std::vector<uint8_t>> dgrams;
    };
    auto send = [&] {
        batch b;
        b.written_ms = raw_ms();
        for (const auto &p : pkts)
            ts_pool_write_locked(eg->ts_pool, p.data(), 0, nullptr, 0);
        b.dgrams = main.take(pkts.size());
        b.received_ms = raw_ms();
        return b;
    };
    auto stamp = [](const std::vector<uint8_t> &d) {
        return uint32_t(d[4]) << 24 | uint32_t(d[5]) << 16 | uint32_t(d[6]) << 8 | d[7];
    };
    const batch first = send();
    // Later batches until the time between the first stamp and the last is
    // known to within 2 %: a 10 % fast or slow clock then shows, however
    // long a loaded machine takes to deliver a batch.
    batch last;
    double least = 0, most = 0;
    while (first.dgrams.size() == 5 && (most - least > 0.02 * least || least == 0) && least < 120000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        last = send();
        if (last.dgrams.size() != 5)
            break;
        least = last.written_ms - first.received_ms;
        most = last.received_ms - first.written_ms;
    }
    mcastfwdr_egress_dtor(eg);
    ::close(fd);
    ASSERT_EQ(first.dgrams.size(), 5u);
    ASSERT_EQ(last.dgrams.size(), 5u);
    ASSERT_LE(most - least, 0.02 * least) << "no batch arrived promptly enough to time the stamps";
    const double tick_ms = 1 / 90.0; // each stamp is rounded down to its tick
    // Within a batch the stamps go forward no further than the batch took.
    for (const batch *b : std::array<const batch *, 2>{&first, &last})
        EXPECT_LE(double(uint32_t(stamp(b->dgrams[4]) - stamp(b->dgrams[0]))) / 90.0,
                  b->received_ms - b->written_ms + tick_ms);
    const double ticks_ms = double(uint32_t(stamp(last.dgrams[0]) - stamp(first.dgrams[0]))) / 90.0;
    EXPECT_GE(ticks_ms, least - tick_ms) << "between " << least << " and " << most << " ms passed";
    EXPECT_LE(ticks_ms, most + tick_ms) << "between " << least << " and " << most << " ms passed";
}

} // namespace

namespace {

// Each cycle's sample reaches the statistics slot of the output's id: the
// second's bits, its busy cycles, the continuity errors of what it sent
// (not the jumps the send path made to show what it left out) and (as
// overflow) the packets the multiplexer found no room for in its pool.
TEST_F(Egress, CyclesArePostedToTheOutputsStatisticsSlot)
{
    sink main;
    cfg_tx *tx = output(4, EGRTYPE_NET);
    tx->dest_bps = 20000000;
    tx->dest_dvb_per_ip = 7;
    const int fd = main.sender();
    mcastfwdr_egress *eg = mcastfwdr_egress_ctor(tx, fd, -1, nullptr);
    ASSERT_NE(eg, nullptr);
    auto pkts = packets(70);
    // Continuity jumps: at 30 a fault (counted and said), from 50 on a loss
    // shown (neither).
    for (size_t i = 30; i < pkts.size(); ++i)
        pkts[i][3] = uint8_t((pkts[i][3] & 0xF0) | ((pkts[i][3] + (i < 50 ? 5 : 9)) & 0x0F));
    for (size_t i = 0; i < pkts.size(); ++i)
        ASSERT_EQ(ts_pool_write_locked(eg->ts_pool, pkts[i].data(), i == 50 ? TS_POOL_LOSS_SHOWN : 0, nullptr, 0), 0);
    eg->stats.pool_full.fetch_add(3); // as the multiplexer counts them
    EXPECT_EQ(main.take(10).size(), 10u);
    // Each posting stays a second: none is missed. The sending may span two.
    mcast_stats_t r{};
    uint64_t bits = 0;
    uint32_t cc = 0, overflow = 0, cpu = 0, max_bits = 0, last_seq = 0, postings = 0;
    auto read_posting = [&] {
        mcastfwdr_statistics_posted(STATS_SRC_EGRESS, 4, &r);
        const uint32_t key = uint32_t(r.period.avg) ^ r.cpu.max ^ uint32_t(r.bits.avg);
        if (key == last_seq)
            return;
        last_seq = key;
        ++postings;
        bits += r.bits.avg;
        cc += r.evt[STATS_EVT_CC_ERROR];
        overflow += r.evt[STATS_EVT_OVERFLOW_WARN];
        cpu = std::max(cpu, r.cpu.max);
        max_bits = std::max(max_bits, r.bits.max);
    };
    EXPECT_TRUE(mcftest::eventually(
        [&] {
            read_posting();
            return bits >= 70u * 1504 && cc >= 1 && overflow >= 3;
        },
        60000))
        << bits << " " << cc << " " << overflow;
    // The second after the last packet went counts what it left.
    const uint32_t seen = postings;
    EXPECT_TRUE(mcftest::eventually(
        [&] {
            read_posting();
            return postings > seen;
        },
        60000));
    EXPECT_EQ(cc, 1u);
    // Said once: the fault, not the loss shown.
    mcf_status_queue_periodic_check();
    EXPECT_EQ(log_.count("ts pkt validation cc failed!"), 1);
    EXPECT_EQ(overflow, 3u);
    EXPECT_EQ(r.src, STATS_SRC_EGRESS);
    EXPECT_GT(cpu, 0u);
    EXPECT_LE(max_bits, 404000u);
    mcastfwdr_egress_dtor(eg);
    ::close(fd);
}

} // namespace

namespace {

// The egress of an output whose slots the send path fills by the card's
// clock takes each slot a buffer after its time: the output's rate to the
// packet. Held up, it catches up at 5 % above its rate, never more above
// it in any 100 ms, also when it is held up again while it catches up (a
// hold-up earns it nothing); a decoder's link takes what it missed at
// once.
TEST(EgressSlots, TakesEachSlotAtItsTimeAndCatchesUpWithoutABurst)
{
    struct rate_case {
        int bps;
        bool decoder;
        std::vector<int64_t> held_ms; // 500 ms apart, within what it catches up in 30 s
    } cases[] = {{3500000, false, {80}},
                 {8400000, false, {20, 20, 17, 10}},
                 {210000000, false, {10, 5}},
                 {20000000, true, {80}}};
    for (const rate_case &k : cases) {
        SCOPED_TRACE(std::to_string(k.bps) + (k.decoder ? " decoder" : ""));
        auto eg = std::make_unique<mcastfwdr_egress>();
        const double ns = 1504e9 / k.bps;
        const int64_t t0 = 5000000000;
        mcastfwdr_egress_set_slots(eg.get(), t0, 0, ns);
        std::vector<std::pair<int64_t, uint64_t>> taken; // (time, slots read then)
        auto cycle = [&](int64_t now) {
            const uint32_t n = mcastfwdr_egress_slots_due(eg.get(), now, 10, !k.decoder);
            eg->slots_read += n;
            taken.push_back({now, eg->slots_read});
        };
        int64_t now = t0;
        for (; now < t0 + 2000000000; now += 1000000)
            cycle(now);
        // On time: every slot whose time came a buffer ago.
        EXPECT_EQ(eg->slots_read, uint64_t(std::floor(double(now - 1000000 - 10000000 - t0) / ns)) + 1);
        for (const int64_t held : k.held_ms) {
            now += held * 1000000;
            for (const int64_t end = now + 500000000; now < end; now += 1000000)
                cycle(now);
        }
        for (const int64_t end = now + 30000000000; now < end; now += 1000000)
            cycle(now);
        const uint64_t due = uint64_t(std::floor(double(now - 1000000 - 10000000 - t0) / ns)) + 1;
        EXPECT_EQ(eg->slots_read, due); // caught up
        // Never above the rate over any 100 ms by more than what the on-time
        // span and the token depth of 7 send at once, and 5 % to catch up
        // (and one for rounding):
        // what the cycles of a span took against the rate over the span and
        // one cycle.
        double most = 0;
        for (size_t i = 1, j = 1; i < taken.size(); ++i) {
            while (taken[i].first - taken[j].first > 100000000)
                ++j;
            most = std::max(most, double(taken[i].second - taken[j - 1].second) -
                                      double(taken[i].first - taken[j].first + 1000000) / ns);
        }
        const double limit = kEgressOnTimeNs / ns + 7 + kEgressCatchUpShare * 1e8 / ns + 1;
        if (k.decoder)
            EXPECT_GT(most, limit); // its backlog at once
        else
            EXPECT_LE(most, limit);
    }
}

// A machine that parks an idle CPU wakes the thread late now and then
// (on a virtual machine up to some 4 ms, several times a second): what
// such a wake-up left due goes at once, so that the output never falls
// behind for it. Caught up at half a percent only, eight such wake-ups a
// second would leave a fast output further behind each second, by 0.3 to
// 0.85 s within a minute.
TEST(EgressSlots, LateWakeUpsOfAFewMillisecondsLeaveNothingBehind)
{
    for (const int bps : {2000000, 12600000, 210000000}) {
        SCOPED_TRACE(bps);
        auto eg = std::make_unique<mcastfwdr_egress>();
        const double ns = 1504e9 / bps;
        const int64_t t0 = 5000000000;
        mcastfwdr_egress_set_slots(eg.get(), t0, 0, ns);
        int64_t now = t0;
        double most_behind = 0;
        for (int cycle = 1; now < t0 + 60000000000; ++cycle) {
            now += cycle % 125 == 0 ? 4000000 : 1000000;
            eg->slots_read += mcastfwdr_egress_slots_due(eg.get(), now, 10);
            const double due = std::floor(double(now - 10000000 - t0) / ns) + 1;
            most_behind = std::max(most_behind, (due - double(eg->slots_read)) * ns);
        }
        EXPECT_LT(most_behind, 1e6) << "ns behind at most";
    }
}

// The output's rate changed while its pool holds slots filled at the old
// one: those leave at the old spacing, the slots from the change on at the
// new one (at the new spacing the old ones would leave early, a burst at
// the change).
TEST(EgressSlots, SlotsFilledBeforeARateChangeLeaveAtTheRateTheyWereFilledAt)
{
    auto eg = std::make_unique<mcastfwdr_egress>();
    const double before = 1504e9 / 2000000, after = 1504e9 / 3000000;
    const int64_t t0 = 5000000000;
    mcastfwdr_egress_set_slots(eg.get(), t0, 0, before);
    eg->slots_read = 90;
    // Slot 100 was the first not yet filled when the rate changed.
    mcastfwdr_egress_set_slots(eg.get(), t0 + int64_t(100 * before), 100, after);
    const int64_t buffer = 10000000;
    for (const uint64_t slot : {90u, 95u, 99u}) {
        SCOPED_TRACE(slot);
        const int64_t at = t0 + int64_t(double(slot) * before) + buffer;
        EXPECT_EQ(mcastfwdr_egress_slots_due(eg.get(), at + 1000, 10, false), slot + 1 - 90);
        EXPECT_EQ(mcastfwdr_egress_slots_due(eg.get(), at - 1000, 10, false), slot - 90);
    }
    const int64_t at = t0 + int64_t(100 * before + 10 * after) + buffer;
    EXPECT_EQ(mcastfwdr_egress_slots_due(eg.get(), at + 1000, 10, false), 111u - 90);
}

} // namespace
