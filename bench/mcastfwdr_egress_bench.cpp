// Forwarder egress: (1) folding a cycle's statistics sample
// (BM_statistics_fold) against plain sums of the same fields in the same
// run (BM_plain_sums; about 1.4x on a developer machine); (2) a UDP output at
// 40 Mbit/s fed at its rate for 10 s into loopback: bytes received against
// the rate (`sent_vs_rate`, must be within 0.99..1.01), the pool's mean
// level in ms against the egress stage's 10 ms target (`pool_ms`), and the
// most bits one cycle sent (`max_cycle_kbits`, at most 404).
#include "egress/egress.h"
#include "rt/statistics.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

mcast_stats_t sample(uint64_t i)
{
    mcast_stats_t s{};
    s.src = STATS_SRC_EGRESS;
    s.idx = stats_idx_t(3);
    s.period.avg = 1000000 + (i & 63);
    s.real.avg = 20000 + (i & 31);
    s.cpu.avg = 15000;
    s.bits.avg = 30080;
    s.buf_bits.avg = 300000;
    s.post = (i % 1000) == 999;
    return s;
}

void BM_statistics_fold(benchmark::State &st)
{
    uint64_t i = 0;
    for (auto _ : st) {
        mcast_stats_t s = sample(i++);
        mcastfwdr_statistics(&s);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_statistics_fold);

// The reference: the same sample made and its five values summed.
void BM_plain_sums(benchmark::State &st)
{
    uint64_t i = 0, sums[5] = {};
    for (auto _ : st) {
        mcast_stats_t s = sample(i++);
        sums[0] += s.period.avg;
        sums[1] += s.real.avg;
        sums[2] += s.cpu.avg;
        sums[3] += s.bits.avg;
        sums[4] += s.buf_bits.avg;
        benchmark::DoNotOptimize(sums);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_plain_sums);

void BM_egress_rate_10s(benchmark::State &st)
{
    constexpr int kBps = 40000000;
    constexpr double kSeconds = 10.0;
    for (auto _ : st) {
        const int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(sink, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(sink, reinterpret_cast<sockaddr *>(&a), &l);
        int big = 8 << 20;
        setsockopt(sink, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);

        static cfg_tx tx;
        cfg_tx_init(&tx, EGRTYPE_NET);
        tx.dest_id = 3;
        tx.dest_bps = kBps;
        tx.dest_protocol = PROTOCOL_UDP;
        tx.dest_dvb_per_ip = 7;
        mcastfwdr_egress *eg = mcastfwdr_egress_ctor(&tx, fd, -1, nullptr);
        if (!eg) {
            st.SkipWithError("egress");
            return;
        }
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> received{0};
        std::thread rx([&] {
            std::vector<uint8_t> buf(2048);
            while (!stop.load()) {
                pollfd p{sink, POLLIN, 0};
                if (poll(&p, 1, 50) > 0) {
                    const ssize_t r = recv(sink, buf.data(), buf.size(), 0);
                    if (r > 0)
                        received.fetch_add(uint64_t(r));
                }
            }
        });
        std::array<uint8_t, 188> pkt{};
        pkt[0] = 0x47;
        pkt[1] = 0x01;
        pkt[3] = 0x10;
        // Fed on a 1 ms grid at the output rate; the first second settles.
        using clk = std::chrono::steady_clock;
        const auto t0 = clk::now();
        auto next = t0;
        double owed = 0;
        uint64_t fed_after = 0, level_sum = 0, level_n = 0;
        uint64_t base = 0;
        bool settled = false;
        while (clk::now() - t0 < std::chrono::duration<double>(1.0 + kSeconds)) {
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
            if (!settled && clk::now() - t0 >= std::chrono::seconds(1)) {
                settled = true;
                base = received.load();
            }
            owed += kBps / 1000.0 / 1504.0;
            while (owed >= 1.0) {
                if (ts_pool_write_locked(eg->ts_pool, pkt.data(), 0, nullptr, 0) != 0)
                    break;
                owed -= 1.0;
                fed_after += settled;
            }
            if (settled) {
                level_sum += ts_pool_level(eg->ts_pool);
                ++level_n;
            }
        }
        const uint64_t got = received.load() - base;
        mcast_stats_t posted{};
        mcastfwdr_statistics_posted(STATS_SRC_EGRESS, 3, &posted);
        stop = true;
        rx.join();
        mcastfwdr_egress_dtor(eg);
        ::close(fd);
        ::close(sink);
        const double want = kBps / 8.0 * kSeconds;
        st.counters["sent_vs_rate"] = double(got) / want;
        st.counters["pool_ms"] = double(level_sum) / double(level_n ? level_n : 1) * 1504.0 / (kBps / 1000.0);
        st.counters["max_cycle_kbits"] = posted.bits.max / 1000.0;
        st.counters["fed_vs_rate"] = double(fed_after) * 188.0 / want;
    }
}
BENCHMARK(BM_egress_rate_10s)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
