// Hand-over pipe and dataset costs, as ratios against references measured
// in the same run:
//  - pipe throughput and one-way latency for 64-byte entries between two
//    pinned threads, against a plain memcpy of the same bytes and against
//    Boost's lock-free SPSC queue of the same capacity;
//  - dataset insert of n values, against appending to a vector and sorting
//    it once.
#include "alternate.h"

#include <kerrow/dataset.h>
#include <kerrow/pipe.h>

#include <benchmark/benchmark.h>
#include <boost/lockfree/spsc_queue.hpp>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct Entry {
    unsigned char bytes[64];
};
constexpr unsigned kSlots = 3799; // the forwarder's ingress pipes
// 1,048,576 entries, or 64 MiB, go round the 3799 slots about 276 times, so the cost of filling a
// fresh queue hardly shows.
constexpr size_t kBatch = 1 << 20;

// The CPU number wraps at the number of CPUs, so on a one-CPU machine both threads share CPU 0.
// hardware_concurrency may return 0, and max keeps the modulo from dividing by it.
void pin(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu % std::max(1u, std::thread::hardware_concurrency()), &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Seconds to move kBatch entries from a producer on CPU 0 to a consumer on CPU 1.
template <typename Push, typename Pop> double transfer(Push push, Pop pop)
{
    // Holds the producer back until the consumer has read the clock, so that no entry is moved
    // before t0.
    std::atomic<bool> go{false};
    std::thread producer([&] {
        pin(0);
        Entry e{};
        while (!go.load(std::memory_order_acquire)) {
        }
        for (size_t i = 0; i < kBatch; ++i) {
            e.bytes[0] = static_cast<unsigned char>(i);
            // A push fails while the queue is full; the producer spins and offers the same entry
            // again, so none is lost.
            while (!push(e)) {
            }
        }
    });
    pin(1);
    Entry e;
    auto t0 = clock_type::now();
    go.store(true, std::memory_order_release);
    // Pops exactly as many entries as are pushed, so the producer can finish and the join below
    // returns.
    for (size_t i = 0; i < kBatch; ++i) {
        while (!pop(e)) {
        }
        benchmark::DoNotOptimize(e);
    }
    // Taken before the join, to leave the thread's exit out of the time.
    auto t1 = clock_type::now();
    producer.join();
    return std::chrono::duration<double>(t1 - t0).count();
}

// Seconds per one-way trip: ping on one queue, pong back on another.
template <typename Push, typename Pop> double pingpong(Push push_a, Pop pop_a, Push push_b, Pop pop_b, size_t rounds)
{
    // There is no start flag here: the echo thread's start may fall into the first round, where it
    // is spread over all the rounds.
    std::thread echo([&] {
        pin(1);
        Entry e;
        for (size_t i = 0; i < rounds; ++i) {
            while (!pop_a(e)) {
            }
            while (!push_b(e)) {
            }
        }
    });
    pin(0);
    Entry e{};
    auto t0 = clock_type::now();
    // One entry is in flight at a time, so the queues never fill and each trip shows the bare
    // hand-over without batching.
    for (size_t i = 0; i < rounds; ++i) {
        while (!push_a(e)) {
        }
        while (!pop_b(e)) {
        }
    }
    auto t1 = clock_type::now();
    echo.join();
    // A round is two trips: 200,000 rounds in 0.04 s give 0.04 / 400,000 = 100 ns a trip.
    return std::chrono::duration<double>(t1 - t0).count() / double(2 * rounds);
}

// Copies between two arrays of kSlots entries, about 243 KB each, to touch as much memory as a
// queue's slots do. ClobberMemory keeps the compiler from dropping copies that nothing reads.
double memcpy_seconds()
{
    std::vector<Entry> src(kSlots), dst(kSlots);
    auto t0 = clock_type::now();
    for (size_t i = 0; i < kBatch; ++i) {
        memcpy(&dst[i % kSlots], &src[i % kSlots], sizeof(Entry));
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

using Spsc = boost::lockfree::spsc_queue<Entry, boost::lockfree::capacity<kSlots>>;

// Owns one pipe and wraps its calls as functions that return true on success. The closures hold
// `this`, so the pair has to outlive the transfer that uses them. The unlocked calls suit a pipe
// with one writing and one reading thread, as here.
struct PipePair {
    kd_pipe_t *p = kd_pipe_ctor(kSlots, sizeof(Entry));
    ~PipePair() { kd_pipe_dtor(p); }
    auto pusher()
    {
        return [this](const Entry &e) { return kd_pipe_write_unlocked(p, &e) == 0; };
    }
    auto popper()
    {
        return [this](Entry &e) { return kd_pipe_read_unlocked(p, &e) == 0; };
    }
};

// Gives Boost's queue the same shape as PipePair, so the same templates time both. Its fixed
// capacity puts the slots inside the object, some 243 KB, hence the heap.
struct SpscPair {
    std::unique_ptr<Spsc> q = std::make_unique<Spsc>();
    auto pusher()
    {
        return [this](const Entry &e) { return q->push(e); };
    }
    auto popper()
    {
        return [this](Entry &e) { return q->pop(e); };
    }
};

void BM_PipeThroughput64(benchmark::State &state)
{
    static bench::Alternation order;
    double pipe = 0, spsc = 0, copy = 0;
    for (auto _ : state) {
        // Both queues are new in each iteration and built before any clock starts.
        PipePair a;
        SpscPair b;
        double t = 0;
        order.run([&] { t = transfer(a.pusher(), a.popper()); }, [&] { spsc += transfer(b.pusher(), b.popper()); },
                  [&] { copy += memcpy_seconds(); });
        pipe += t;
        state.SetIterationTime(t);
    }
    double n = double(state.iterations()) * kBatch;
    state.counters["pipe_ns"] = pipe / n * 1e9;
    state.counters["boost_ns"] = spsc / n * 1e9;
    state.counters["memcpy_ns"] = copy / n * 1e9;
    state.counters["pipe/boost"] = pipe / spsc;
    state.counters["pipe/memcpy"] = pipe / copy;
    state.SetItemsProcessed(int64_t(n));
}
BENCHMARK(BM_PipeThroughput64)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_PipeLatency64(benchmark::State &state)
{
    constexpr size_t kRounds = 200000;
    static bench::Alternation order;
    double pipe = 0, spsc = 0, copy = 0;
    for (auto _ : state) {
        PipePair a, b;
        SpscPair c, d;
        order.run([&] { pipe += pingpong(a.pusher(), a.popper(), b.pusher(), b.popper(), kRounds); },
                  [&] { spsc += pingpong(c.pusher(), c.popper(), d.pusher(), d.popper(), kRounds); },
                  [&] { copy += memcpy_seconds() / kBatch; });
    }
    double it = double(state.iterations());
    state.counters["pipe_ns"] = pipe / it * 1e9;
    state.counters["boost_ns"] = spsc / it * 1e9;
    state.counters["memcpy_ns"] = copy / it * 1e9;
    state.counters["pipe/boost"] = pipe / spsc;
    state.counters["pipe/memcpy"] = pipe / copy;
}
BENCHMARK(BM_PipeLatency64)->Iterations(3)->Unit(benchmark::kMillisecond);

// Insert n random values (duplicates allowed) into a dataset of size n.
void BM_DatasetInsert(benchmark::State &state)
{
    const size_t n = size_t(state.range(0));
    // The fixed seed gives the same values on every run. They fall in 0 to 8191, so duplicates are
    // rare at n = 64 and common at n = 8192.
    std::mt19937 rng(42);
    std::vector<int> vals(n);
    for (int &v : vals)
        v = int(rng() % 8192);
    static bench::Alternation order;
    double set_s = 0, ref_s = 0;
    for (auto _ : state) {
        double t = 0;
        order.run(
            [&] {
                // Constructed and destroyed outside the timed part, which holds the inserts alone.
                kd_dataset *s = kd_dataset_ctor(n, 1);
                t = bench::timed([&] {
                    for (int v : vals)
                        kd_dataset_insert(s, v);
                });
                benchmark::DoNotOptimize(s->nums);
                kd_dataset_dtor(s);
            },
            [&] {
                std::vector<int> ref;
                // Reserved before the clock starts, so the reference does not pay for growing the
                // vector.
                ref.reserve(n);
                ref_s += bench::timed([&] {
                    for (int v : vals)
                        ref.push_back(v);
                    std::sort(ref.begin(), ref.end());
                });
                benchmark::DoNotOptimize(ref.data());
            });
        set_s += t;
        state.SetIterationTime(t);
    }
    // The time is averaged per value, while the ratio below compares whole runs of n values.
    state.counters["insert_ns"] = set_s / double(state.iterations()) / double(n) * 1e9;
    state.counters["set/sort_once"] = set_s / ref_s;
}
// Doubles n from 64 to 8192, eight sizes, to show how the insert cost grows with the set.
BENCHMARK(BM_DatasetInsert)->RangeMultiplier(2)->Range(64, 8192)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
