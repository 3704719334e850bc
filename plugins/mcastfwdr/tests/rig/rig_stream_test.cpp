// The forwarder streaming on the rig: the card's host program starts from a
// store file holding two inputs and three outputs; multicat replays the
// rig's two files from the generator at their own rate, rig_a.ts into a UDP
// input and rig_b.ts into an RTP input; the sink captures the UDP output,
// the RTP output and both paths of the redundant RTP output and checks each
// as a receiver would: framing, RTP sequence, the stream check of the rigs
// and the run (continuity, PAT and PMT on time, PCRs on their positions and
// on time, PTS on time), PAT/PMT/SDT as configured, no PID of a program
// not routed there, both paths alike; ffprobe lists exactly the configured
// programs and decodes their video.
// Half way through, a remap is changed through the rig's control socket
// and the new PID replaces the old one on the output. The host program then
// ends on SIGTERM with status 0 (its threads joined, no leak). On a decoder
// card, the programs routed to the decoder outputs reach the decoder's two
// unix paths in 1880-byte datagrams that ffprobe decodes.
//
// Sources as real encoders, multiplexers and networks make them (tsloop:
// a clock of its own, a variable rate, PCRs on a PID of their own, a
// multiplex rate changed mid-run, a sender held up then bursting, one
// faster than its PCRs) feed outputs judged the same way: every output at
// its own rate by arrival, each program on its own source's clock.
//
// Every output is judged by arrival time as well: within 1 % of its rate
// in every 1 s window, never more than a batch of datagrams above it in any
// 100 ms, and no datagram ahead of its time at the output's rate. The
// machine can only hold the card up: a window short of the rate is judged
// less the time the machine held the card's CPUs up in it
// (machine_witness), one above it less what the egress caught up of such
// hold-ups in it, nothing else is. The card's data
// threads run at their real-time priorities and the senders at the lowest
// one (KD_NO_RT=0, see rig_card.h), as on a card fed by a network: at
// normal priority a busy machine holds a thread up for longer than a
// window allows.
//
// KD_RIG_SECONDS: how long the outputs are checked (default 5; the full run
// is 30, at most the stream files' length less five seconds; the real
// sources' cases run at least as long as their events need; each of their
// programs' clocks is reported 10 s at a time). KD_RIG_SRT_LATENCY: the
// latency (ms) of the SRT caller that relays an input over SRT (else its
// default, 120). KD_RIG_KEEP:
// the captures, the host's log and multicat's are left in /tmp/kdrigstream.*
// (while the test runs they are in a /tmp/kdrig.<pid>.* that the rigs'
// sweep removes when the run is killed).
// Needs root.
#include "rig_ask.h"
#include "rig_card.h"
#include "sink_check.h"
#include "ts_fixtures.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each output's rate has room for its programs where their inputs' runs
// meet (each input's packets come at its multiplex rate): output 1 of rig_a
// (3 Mbit/s) and rig_b (4), output 3 of rig_b.
constexpr int kOutBps[] = {8000000, 8000000, 5000000, 5000000}; // by captured stream

// What a receiver takes from an output, by arrival time: every 1 s within
// this % of its rate, and in any 100 ms no more packets above its rate than
// one batch of the egress's datagrams (five of seven packets) makes.
constexpr double kRateLimitPct = 1.0, kAboveLimitPackets = 35;
// What the card's egress sends at once when a late wake-up left it due,
// and how much above its rate it catches up once the machine held it up.
constexpr double kOnTimeS = 0.005, kCatchUpShare = 0.05;
// The first seconds of an output's arrivals, which set where it stands.
constexpr double kSettleS = 1.0;

int env_int(const char *name, int fallback)
{
    const char *v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

// Whether the card's log says the output dropped routed packets beyond its
// rate (a full pool, a thread held up by the loaded machine, shows in the
// stream check as a continuity error).
bool output_dropped(const std::string &log) { return log.find("overbooked") != std::string::npos; }

// Polls `done` until it holds or `limit` passes.
bool wait_until(const std::function<bool()> &done, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// ---- the card's configuration, as its store file keeps it ----

using store_rows = std::vector<std::pair<std::string, std::string>>;

std::string input(int id, const char *key) { return "mcastfwdr/rules/inputs/input_" + std::to_string(id) + "/" + key; }
std::string output(int id, const std::string &key)
{
    return "mcastfwdr/rules/outputs/output_" + std::to_string(id) + "/" + key;
}
std::string service(int out, int svc, const std::string &key)
{
    return output(out, "input_refs/service_" + std::to_string(svc) + "/" + key);
}
std::string remap(int out, int svc, int id, const char *key)
{
    return service(out, svc, "remaps/remap_" + std::to_string(id) + "/" + key);
}

// A Net input on the card's eth1 ("Port 2").
void net_input(store_rows &r, int id, const char *group, const char *port, const char *bps)
{
    r.insert(r.end(), {{input(id, "ip_address"), group},
                       {input(id, "port"), port},
                       {input(id, "interface"), "Port 2"},
                       {input(id, "trans_mux_rate"), bps}});
}

// Output 1: UDP to 239.35.2.1:6001 on eth0 ("Port 1") at `bps`, sending.
void udp_output_1(store_rows &r, int bps)
{
    r.insert(r.end(), {{output(1, "ip_address"), "239.35.2.1"},
                       {output(1, "port"), "6001"},
                       {output(1, "interface"), "Port 1"},
                       {output(1, "trans_mux_rate"), std::to_string(bps)},
                       {output(1, "transmit"), "On"}});
}

// The rig's inputs: input 100 + i on 239.35.1.(1 + i):(5000 + 2i).
std::string input_group(size_t i) { return "239.35.1." + std::to_string(1 + i); }
std::string input_port(size_t i) { return std::to_string(5000 + 2 * i); }

// A program of one of the rig's inputs (0: input 100).
struct input_program {
    size_t input;
    int number;
    int as = 0;                              // its number in the output (0: its own)
    std::vector<std::pair<int, int>> pids{}; // PIDs moved in the output: input's, output's
};

// Inputs 100, 101... configured at `input_bps` each, and output 1 at `bps`
// on eth0 carrying `programs`.
store_rows programs_out(const std::vector<int> &input_bps, const std::vector<input_program> &programs, int bps)
{
    std::string ids, services;
    for (size_t i = 0; i < input_bps.size(); ++i)
        ids += (i ? "," : "") + std::to_string(100 + i);
    for (size_t k = 0; k < programs.size(); ++k)
        services += (k ? "," : "") + std::to_string(k);
    store_rows r = {{"mcastfwdr/input_net_keys", ids}, {"mcastfwdr/output_keys", "1[" + services + "]"}};
    for (size_t i = 0; i < input_bps.size(); ++i)
        net_input(r, int(100 + i), input_group(i).c_str(), input_port(i).c_str(), std::to_string(input_bps[i]).c_str());
    udp_output_1(r, bps);
    std::string remapped;
    for (size_t k = 0; k < programs.size(); ++k) {
        const input_program &p = programs[k];
        r.insert(r.end(), {{service(1, int(k), "input_id"), std::to_string(100 + p.input)},
                           {service(1, int(k), "program_number"), std::to_string(p.number)}});
        if (p.as)
            r.emplace_back(service(1, int(k), "overwrite_program_number"), std::to_string(p.as));
        std::string ids;
        for (size_t m = 0; m < p.pids.size(); ++m) {
            ids += (m ? "," : "") + std::to_string(m);
            r.insert(r.end(), {{remap(1, int(k), int(m), "label"), "PID " + std::to_string(p.pids[m].first)},
                               {remap(1, int(k), int(m), "pid_in"), std::to_string(p.pids[m].first)},
                               {remap(1, int(k), int(m), "pid_out"), std::to_string(p.pids[m].second)}});
        }
        if (!ids.empty())
            remapped += (remapped.empty() ? "" : ";") + std::to_string(k) + "[" + ids + "]";
    }
    if (!remapped.empty())
        r.emplace_back("mcastfwdr/pidmap_keys_1", remapped);
    return r;
}

// Program 1 of input 100 (rig_a, at `bps_a`) and program 12 of input 101
// (rig_b, at `bps_b`) in output 1 at `bps` on eth0.
store_rows program_of_each_input_out(int bps_a, int bps_b, int bps)
{
    return programs_out({bps_a, bps_b}, {{0, 1}, {1, 12}}, bps);
}

// Inputs: 100 (UDP, rig_a: programs 1, 2) and 101 (RTP, rig_b: 11, 12, 13),
// each at its file's mux rate on the card's eth1 ("Port 2").
// Outputs on eth0 ("Port 1"):
//   1 UDP, 8 Mbit/s: program 1 (video 0x100 as 0x300) and program 12
//   2 RTP, 8 Mbit/s: program 11 as program 77, program 2 (audio 0x103 as 0x333)
//   3 RTP with a second path, 5 Mbit/s: program 13
store_rows scenario()
{
    store_rows r = {{"mcastfwdr/input_net_keys", "100,101"}, {"mcastfwdr/output_keys", "1[0,1];2[0,1];3[0]"}};
    net_input(r, 100, "239.35.1.1", "5000", "3000000");
    net_input(r, 101, "239.35.1.2", "5002", "4000000");
    const struct {
        int id;
        const char *group, *port, *protocol;
        int bps;
    } outs[] = {{1, "239.35.2.1", "6001", "UDP", kOutBps[0]},
                {2, "239.35.2.2", "6002", "RTP", kOutBps[1]},
                {3, "239.35.2.3", "6003", "RTP", kOutBps[2]}};
    for (const auto &o : outs)
        r.insert(r.end(), {{output(o.id, "ip_address"), o.group},
                           {output(o.id, "port"), o.port},
                           {output(o.id, "interface"), "Port 1"},
                           {output(o.id, "trans_mux_rate"), std::to_string(o.bps)},
                           {output(o.id, "protocol"), o.protocol},
                           {output(o.id, "transmit"), "On"}});
    r.insert(r.end(), {{output(3, "2022-7_output"), "On"},
                       {output(3, "path_2_address"), "239.35.2.4"},
                       {output(3, "path_2_port"), "6004"},
                       {output(3, "path_2_connector"), "Port 1"}});
    const struct {
        int out, svc;
        const char *input, *program, *overwrite;
    } services[] = {{1, 0, "100", "1", nullptr},
                    {1, 1, "101", "12", nullptr},
                    {2, 0, "101", "11", "77"},
                    {2, 1, "100", "2", nullptr},
                    {3, 0, "101", "13", nullptr}};
    for (const auto &s : services) {
        r.insert(r.end(),
                 {{service(s.out, s.svc, "input_id"), s.input}, {service(s.out, s.svc, "program_number"), s.program}});
        if (s.overwrite)
            r.emplace_back(service(s.out, s.svc, "overwrite_program_number"), s.overwrite);
    }
    r.insert(r.end(), {{"mcastfwdr/pidmap_keys_1", "0[0]"},
                       {remap(1, 0, 0, "label"), "Video"},
                       {remap(1, 0, 0, "pid_in"), "256"},
                       {remap(1, 0, 0, "pid_out"), "768"},
                       {"mcastfwdr/pidmap_keys_2", "1[0]"},
                       {remap(2, 1, 0, "label"), "Audio"},
                       {remap(2, 1, 0, "pid_in"), "259"},
                       {remap(2, 1, 0, "pid_out"), "819"}});
    return r;
}

std::string store_json(const store_rows &rows)
{
    std::string s = "{\n  \"mcastfwdr\": {";
    for (size_t i = 0; i < rows.size(); ++i)
        s += std::string(i ? "," : "") + "\n    \"" + rows[i].first + "\": \"" + rows[i].second + "\"";
    return s + "\n  }\n}\n";
}

// ---- the generator: multicat replays a file at its rate ----

// A sender's command line run in the generator namespace.
std::vector<std::string> in_generator(const rig::net &n, const std::vector<std::string> &args)
{
    std::vector<std::string> all = {"ip", "netns", "exec", n.generator()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// multicat paces a file by the PCRs that ingests writes to its ".aux"
// beside it: the file is linked into `dir` for that. Sent from the
// generator namespace; RTP unless `udp`.
class replay {
public:
    replay(const rig::net &n, const fs::path &file, int pcr_pid, const fs::path &dir, const std::string &to, bool udp)
    {
        const fs::path ts = dir / file.filename();
        fs::create_symlink(file, ts);
        const rigproc::output aux = rigproc::capture({"ingests", "-p", std::to_string(pcr_pid), ts.filename().string()},
                                                     rigproc::errors::merge, dir.string());
        if (aux.status != 0)
            throw std::runtime_error("ingests failed: " + aux.text);
        std::vector<std::string> args = {"multicat", "-t", "2"};
        if (udp)
            args.push_back("-U");
        args.insert(args.end(), {ts.string(), to});
        pid_ = rig::start_program(in_generator(n, rig::as_sender(args)),
                                  (dir / (file.stem().string() + ".multicat.log")).string());
    }
    ~replay() { stop(); }
    replay(const replay &) = delete;
    replay &operator=(const replay &) = delete;

    void stop() { rig::stop_program(pid_); }

private:
    pid_t pid_ = -1;
};

// tsloop loops a file at its own rate (within half a packet a loop), its
// counters and time stamps running on across the seams (the run's
// generator), each loop `period` seconds long, or sends it as `options`
// say a real source does (tsloop.h). UDP, from the generator namespace;
// what it says goes to tsloop-<port>.log in `dir`.
class loop_sender {
public:
    loop_sender(const rig::net &n, const fs::path &file, const char *period, const fs::path &dir, const std::string &to)
        : loop_sender(n, file, {"--period", period}, dir, to)
    {}
    loop_sender(const rig::net &n, const fs::path &file, const std::vector<std::string> &options, const fs::path &dir,
                const std::string &to)
        : log_(dir / ("tsloop-" + to.substr(to.rfind(':') + 1) + ".log"))
    {
        std::vector<std::string> args = {std::string(std::getenv("KD_BUILD_DIR")) + "/bin/tsloop"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {file.string(), to});
        pid_ = rig::start_program(in_generator(n, rig::as_sender(args)), log_.string());
    }
    ~loop_sender() { stop(); }
    void stop() { rig::stop_program(pid_); }
    // Started with "--start-on-usr1": its stream starts now, once it is
    // ready (false where it never said so).
    bool go()
    {
        if (!wait_until([&] { return said().find("waiting for SIGUSR1") != std::string::npos; }, 30s))
            return false;
        return kill(pid_, SIGUSR1) == 0;
    }
    // What it said so far (its schedule, each stretch it was held up).
    std::string said() const
    {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    loop_sender(const loop_sender &) = delete;
    loop_sender &operator=(const loop_sender &) = delete;

private:
    fs::path log_;
    pid_t pid_ = -1;
};

// ---- the machine: how long it held the card's CPUs up ----

// A thread on each of the CPUs the card's data threads run on (0 and 1),
// above them in priority where the card runs at its own, wakes every
// millisecond on an absolute grid and notes how late it woke: how long the
// machine (its host, which stops the whole machine for up to a tenth of a
// second when it is busy) held every thread there up, the card's egress
// included, which no priority of the card's rides out. Each hold-up is kept
// as the time its CPU may have stood, on the clock the sink stamps arrivals
// with: from the wake-up before the late one (the CPU may have stopped
// right after it) to the late one. The egress runs on either CPU: the time
// either stood bounds what the machine took from it. Other programs'
// threads at the card's own priorities (another card's on a shared
// machine) hold the card up without holding the witness: the kernel counts
// the time each thread of the card's data path (its multiplexer and
// egress threads) waited for a CPU while it could run (schedstat), which
// the witness reads every 5 ms, each wait of a millisecond or more kept as
// the time before it was read. A thread that waits for a lock does not
// wait for a CPU: what the card's own locks hold up is never counted. An
// output's 1 s windows short of its rate are judged less the time either
// CPU stood or a data thread waited in each (see arrival_limits).
class machine_witness {
public:
    machine_witness()
    {
        const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        for (int cpu = 0; cpu < 2 && cpu < cpus; ++cpu)
            threads_.emplace_back([this, cpu] { run(cpu); });
    }
    ~machine_witness()
    {
        stop_ = true;
        for (std::thread &t : threads_)
            t.join();
        for (auto &[task, w] : watched_)
            ::close(w.fd);
    }
    machine_witness(const machine_witness &) = delete;
    machine_witness &operator=(const machine_witness &) = delete;

    // Counted afresh from here.
    void reset()
    {
        std::lock_guard lk(mutex_);
        for (auto &h : held_)
            h.clear();
        for (auto &s : stood_)
            s.clear();
        waited_.clear();
    }
    // The longest hold-up since, in seconds.
    double held_s() const
    {
        std::lock_guard lk(mutex_);
        int64_t most = 0;
        for (const auto &h : held_)
            for (const auto &[at, ns] : h)
                most = std::max(most, ns);
        return double(most) / 1e9;
    }
    // The seconds either CPU may have stood, or a data thread of the card
    // waited for one, between two times of the arrival clock
    // (CLOCK_REALTIME, ns).
    double held_between(int64_t from, int64_t to) const
    {
        std::lock_guard lk(mutex_);
        std::vector<std::pair<int64_t, int64_t>> stood;
        for (const auto *list : {&stood_[0], &stood_[1], &waited_})
            for (const auto &[a, b] : *list)
                if (b > from && a < to)
                    stood.emplace_back(std::max(a, from), std::min(b, to));
        std::sort(stood.begin(), stood.end());
        int64_t sum = 0, end = from;
        for (const auto &[a, b] : stood) {
            sum += std::max<int64_t>(0, b - std::max(a, end));
            end = std::max(end, b);
        }
        return double(sum) / 1e9;
    }
    // How long the card's data threads waited for a CPU in all, in seconds,
    // and how many of them were watched.
    double waited_s() const
    {
        std::lock_guard lk(mutex_);
        int64_t sum = 0;
        for (const auto &[a, b] : waited_)
            sum += b - a;
        return double(sum) / 1e9;
    }
    size_t watched() const { return watched_count_.load(); }
    // The most the hold-ups of one CPU within any second came to, in
    // seconds (each beyond the millisecond a wake-up may take).
    double held_in_a_second_s() const
    {
        std::lock_guard lk(mutex_);
        int64_t most = 0;
        for (const auto &h : held_)
            for (size_t i = 0, j = 0; i < h.size(); ++i) {
                int64_t sum = 0;
                for (j = i; j < h.size() && h[j].first < h[i].first + 1000000000; ++j)
                    sum += h[j].second - 1000000;
                most = std::max(most, sum);
            }
        return double(most) / 1e9;
    }

private:
    void run(int cpu)
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        if (rig::realtime()) {
            const sched_param p{95}; // above the card's data threads (89-91)
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
        }
        auto ns = [] {
            timespec t{};
            clock_gettime(CLOCK_MONOTONIC, &t);
            return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
        };
        int64_t next = ns();
        uint64_t wakes = 0;
        while (!stop_) {
            next += 1000000;
            const timespec at{time_t(next / 1000000000), long(next % 1000000000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
            }
            const int64_t late = ns() - next;
            if (cpu == 0 && ++wakes % 5 == 0)
                watch_card(wakes % 100 == 0);
            if (late > 1000000) { // a hold-up: noted, and the grid goes on from now
                const int64_t woke = realtime_ns();
                std::lock_guard lk(mutex_);
                held_[size_t(cpu)].emplace_back(next, late);
                stood_[size_t(cpu)].emplace_back(woke - late - 1000000, woke);
                next += late / 1000000 * 1000000;
            }
        }
    }

    static int64_t realtime_ns()
    {
        timespec t{};
        clock_gettime(CLOCK_REALTIME, &t);
        return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
    }

    // The card's data threads (in the host program this test started), a
    // rescan looking for new ones: how long each waited for a CPU since it
    // was last read. Only the witness thread on CPU 0 calls it.
    void watch_card(bool rescan)
    {
        if (rescan)
            find_card_threads();
        const int64_t now = realtime_ns();
        for (auto it = watched_.begin(); it != watched_.end();) {
            unsigned long long waited = 0;
            if (!waited_ns(it->second.fd, waited)) {
                ::close(it->second.fd); // the thread ended
                it = watched_.erase(it);
                continue;
            }
            const int64_t more = int64_t(waited - std::min<unsigned long long>(waited, it->second.waited));
            it->second.waited = waited;
            if (more >= 1000000) {
                std::lock_guard lk(mutex_);
                waited_.emplace_back(now - more, now);
            }
            ++it;
        }
    }
    // How long a thread waited for a CPU in all (ns), from its schedstat
    // (`fd`): false once it cannot be read (the thread ended).
    static bool waited_ns(int fd, unsigned long long &waited)
    {
        char buf[96];
        const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
        unsigned long long run = 0;
        return n > 0 && (buf[n] = 0, std::sscanf(buf, "%llu %llu", &run, &waited) == 2);
    }
    void find_card_threads()
    {
        std::ifstream children_of("/proc/" + std::to_string(getpid()) + "/task/" + std::to_string(getpid()) +
                                  "/children");
        for (std::string child; children_of >> child;) {
            const std::string proc = "/proc/" + child;
            std::string comm;
            std::getline(std::ifstream(proc + "/comm") >> std::ws, comm);
            if (comm != "kerrow-host")
                continue;
            DIR *tasks = opendir((proc + "/task").c_str());
            for (dirent *e = tasks ? readdir(tasks) : nullptr; e; e = readdir(tasks)) {
                const std::string task = proc + "/task/" + e->d_name;
                if (e->d_name[0] == '.' || watched_.count(task))
                    continue;
                std::string name;
                std::getline(std::ifstream(task + "/comm"), name);
                if (name.rfind("SVM:multiplexer", 0) != 0 && name.rfind("SVM:egress-", 0) != 0)
                    continue;
                const int fd = ::open((task + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
                unsigned long long waited = 0;
                if (fd >= 0 && waited_ns(fd, waited)) {
                    watched_[task] = {fd, waited};
                    ++watched_count_;
                } else if (fd >= 0)
                    ::close(fd);
            }
            if (tasks)
                closedir(tasks);
        }
    }

    struct watched_thread {
        int fd;
        unsigned long long waited; // ns, as last read
    };
    std::map<std::string, watched_thread> watched_; // by /proc path; the CPU 0 witness's only
    std::atomic<size_t> watched_count_{0};          // threads ever watched

    std::vector<std::thread> threads_;
    mutable std::mutex mutex_;
    std::vector<std::pair<int64_t, int64_t>> held_[2];  // by CPU: when, and for how long (ns)
    std::vector<std::pair<int64_t, int64_t>> stood_[2]; // by CPU: from, to (CLOCK_REALTIME ns)
    std::vector<std::pair<int64_t, int64_t>> waited_;   // a data thread of the card waited for a CPU: from, to
    std::atomic<bool> stop_{false};
};

// The limits an output's windows by arrival are held to at `bps`, the
// machine's hold-ups of the card's CPUs as `machine` saw them. A window
// that starts at a datagram may start with a whole batch of them (the
// egress sends five at once). A 1 s window is judged within 1 %, that
// batch and what the egress sends at once on time (5 ms, kOnTimeS: it may
// start a window that its catch-up fills too), short of its packets less
// what the machine held the egress up in it, above them less what the
// egress caught up in it (5 % of it at most, kCatchUpShare, and no more
// than the machine held the card up in it and the 20 s before). A 100 ms
// window is judged at most that batch above its rate, what its on-time
// span and its token depth send at once (5 ms of the output and 7
// packets), and what it may catch up in it whatever held it up (5 %: the
// card's own threads may hold it up, which the witness does not see). No
// datagram comes
// ahead of its time at the output's rate (what it catches up was due)
// beyond half a percent and 500 ppm for the two clocks the card and the
// sink stamp with, the first packet of a datagram sent on time (7
// packets), what is sent at once on time and a cycle (3 ms). The egress's
// slots do not wait for the machine: a hold-up never allows more above
// the rate than it caught up. Where the output stands is set over its
// first second (kSettleS): a hold-up of the card as it starts sending
// makes its first datagrams late, and it makes up 45 ms of that at 5 % in
// that time. A capture whose output ran at a lower rate
// `slowest` too holds its windows at that rate to what a batch and the
// first packets of a datagram take there.
void arrival_limits(mcfrig::sink_check &k, double bps, const machine_witness &machine, double slowest = 0)
{
    const double low = slowest > 0 ? std::min(slowest, bps) : bps;
    k.rate_limit_pct = kRateLimitPct + 100 * kAboveLimitPackets * 1504 / low + 100 * kOnTimeS;
    k.above_limit_packets = kAboveLimitPackets + (kOnTimeS + 0.1 * kCatchUpShare) * bps / 1504 + 7;
    k.held_s = [&machine](int64_t from, int64_t to) { return machine.held_between(from, to); };
    k.catch_up_share = 0.005 + 5e-4;
    k.held_catch_up_share = kCatchUpShare;
    k.ahead_limit_ms = 1e3 * (0.003 + 14 * 1504 / low);
    k.settle_s = kSettleS;
}

// ---- the sink: captures in the sink namespace ----

// A check of what an output sends, its rate by arrival judged against the
// limits a receiver holds it to.
std::unique_ptr<mcfrig::sink_check> output_check()
{
    auto k = std::make_unique<mcfrig::sink_check>();
    k->rate_limit_pct = kRateLimitPct;
    k->above_limit_packets = kAboveLimitPackets;
    return k;
}

struct captured {
    std::string group;
    int port;
    bool rtp;
    int fd = -1;
    std::unique_ptr<mcfrig::sink_check> check = output_check();
    uint64_t wrong_sizes = 0;
    int first_seq = -1;
};

// One thread reads every output's group on sink0, each into its checker, with
// the time each datagram arrived (the PAT and PMT gaps are judged by it too).
class sink {
public:
    struct want {
        const char *group;
        int port;
        bool rtp;
    };
    sink(const rig::net &n, std::initializer_list<want> streams)
    {
        rig_enter in(n.sink());
        for (const want &w : streams) {
            auto c = std::make_unique<captured>();
            c->group = w.group;
            c->port = w.port;
            c->rtp = w.rtp;
            c->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            const int on = 1, size = 8 << 20;
            setsockopt(c->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            setsockopt(c->fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(w.port));
            inet_pton(AF_INET, w.group, &a.sin_addr);
            ip_mreq m{};
            m.imr_multiaddr = a.sin_addr;
            inet_pton(AF_INET, rig::sink_addr, &m.imr_interface);
            if (bind(c->fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
                setsockopt(c->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0 || !tscheck::stamp_arrivals(c->fd))
                throw std::runtime_error(std::string("cannot join ") + w.group);
            streams_.push_back(std::move(c));
        }
        thread_ = std::thread([this] { run(); });
    }
    ~sink()
    {
        stop();
        for (auto &c : streams_)
            ::close(c->fd);
    }
    sink(const sink &) = delete;
    sink &operator=(const sink &) = delete;

    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // `f` on stream i's checker while capturing.
    template <class F> auto with(size_t i, F f)
    {
        std::lock_guard lk(mutex_);
        return f(*streams_.at(i)->check);
    }
    // Every stream checked afresh from here on.
    void restart()
    {
        std::lock_guard lk(mutex_);
        for (auto &c : streams_) {
            c->check = output_check();
            c->wrong_sizes = 0;
            c->first_seq = -1;
        }
    }
    // Stream i, once stopped.
    captured &operator[](size_t i) { return *streams_.at(i); }
    size_t size() const { return streams_.size(); }

private:
    // The rig's namespace entry for this thread (the constructor's sockets
    // stay in the sink namespace afterwards).
    using rig_enter = xsbsim::net_rig::enter;

    void run()
    {
        std::vector<pollfd> fds;
        for (auto &c : streams_)
            fds.push_back({c->fd, POLLIN, 0});
        std::vector<uint8_t> buf(2048);
        while (!stop_) {
            if (poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                captured &c = *streams_[i];
                ssize_t n;
                int64_t arrival;
                while ((n = tscheck::receive_stamped(c.fd, buf.data(), buf.size(), arrival)) > 0) {
                    std::lock_guard lk(mutex_);
                    if (c.rtp && c.first_seq < 0 && n >= 4)
                        c.first_seq = buf[2] << 8 | buf[3];
                    c.wrong_sizes += n != 7 * 188 + (c.rtp ? 12 : 0);
                    c.check->datagram(buf.data(), size_t(n), c.rtp, arrival);
                }
            }
        }
    }

    std::vector<std::unique_ptr<captured>> streams_;
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The decoder's ends of a decoder card's link: the two unix paths under the
// card's root, read by one thread. Every datagram's size is counted; its
// packets but the null ones go to the channel's checker (the outputs run at
// the decoder's rates, mostly null packets). A unix datagram socket queues
// as many datagrams as its namespace allows (10 by default, some 1.5 ms of
// channel 0): the sockets are made in the card's namespace, which queues
// more, so that a receiver on a loaded machine keeps up as the decoder does.
class decoder_ends {
public:
    decoder_ends(const rig::net &n, const std::string &root)
    {
        if (rigproc::run({"ip", "netns", "exec", n.card(), "sysctl", "-qw", "net.unix.max_dgram_qlen=4096"}, {}) != 0)
            bound_ = false;
        xsbsim::net_rig::enter in(n.card());
        for (int ch = 0; ch < 2; ++ch) {
            const std::string path = root + "/var/run/decode-" + std::to_string(ch) + "-unix.sock";
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
            fd_[ch] = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            const int size = 8 << 20;
            setsockopt(fd_[ch], SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
            ::unlink(path.c_str());
            bound_ = bind(fd_[ch], reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && bound_;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~decoder_ends()
    {
        stop();
        for (int fd : fd_)
            ::close(fd);
    }
    decoder_ends(const decoder_ends &) = delete;
    decoder_ends &operator=(const decoder_ends &) = delete;

    bool bound() const { return bound_; }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    template <class F> auto with(int ch, F f)
    {
        std::lock_guard lk(mutex_);
        return f(check_[ch]);
    }
    // Once stopped.
    mcfrig::sink_check &check(int ch) { return check_[ch]; }
    uint64_t datagrams(int ch) const { return datagrams_[ch]; }
    uint64_t wrong_sizes(int ch) const { return wrong_sizes_[ch]; }

private:
    void run()
    {
        std::vector<uint8_t> buf(4096);
        while (!stop_) {
            pollfd p[2] = {{fd_[0], POLLIN, 0}, {fd_[1], POLLIN, 0}};
            if (poll(p, 2, 50) <= 0)
                continue;
            for (int ch = 0; ch < 2; ++ch) {
                ssize_t n;
                while ((n = recv(fd_[ch], buf.data(), buf.size(), 0)) > 0) {
                    ++datagrams_[ch];
                    wrong_sizes_[ch] += n != 1880;
                    std::lock_guard lk(mutex_);
                    for (ssize_t off = 0; off + 188 <= n; off += 188)
                        if (((buf[size_t(off) + 1] & 0x1F) << 8 | buf[size_t(off) + 2]) != 0x1FFF)
                            check_[ch].packet(buf.data() + off);
                }
            }
        }
    }

    int fd_[2] = {-1, -1};
    bool bound_ = true;
    std::mutex mutex_;
    mcfrig::sink_check check_[2];
    std::atomic<uint64_t> datagrams_[2] = {0, 0}, wrong_sizes_[2] = {0, 0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- what each output should carry ----

struct program_want {
    int number;
    std::set<int> es; // after every remap
    int pcr;
    const char *name;
};

struct output_want {
    const char *what;
    std::vector<program_want> programs;
    std::set<int> foreign; // PIDs of programs not routed here, and input PIDs remapped
    std::set<int> earlier; // PIDs that came before a change
};

// The PIDs of the rig's files: rig_a program n (1, 2): PMT 0x1000 + n - 1,
// video 0x100 + 2(n - 1), audio one above; rig_b program n (11..13): PMT
// 0x1100 + n - 11, video 0x200 + 2(n - 11), audio one above.
std::set<int> pids_a(int n) { return {0x1000 + n - 1, 0x100 + 2 * (n - 1), 0x101 + 2 * (n - 1)}; }
std::set<int> pids_b(int n) { return {0x1100 + n - 11, 0x200 + 2 * (n - 11), 0x201 + 2 * (n - 11)}; }
std::set<int> joined(std::initializer_list<std::set<int>> sets)
{
    std::set<int> out;
    for (const auto &s : sets)
        out.insert(s.begin(), s.end());
    return out;
}

class RigStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string why = xsbsim::net_rig::skip_reason(); !why.empty())
            GTEST_SKIP() << why;
        for (const char *p : {"multicat", "ingests", "ffprobe"})
            if (!tsfix::have_program(p))
                GTEST_SKIP() << p << " is needed";
        const char *build = std::getenv("KD_BUILD_DIR");
        ASSERT_NE(build, nullptr) << "KD_BUILD_DIR is not set";
        streams_ = fs::path(build) / "rig";
        if (!fs::exists(streams_ / "rig_a.ts") || !fs::exists(streams_ / "rig_b.ts"))
            GTEST_SKIP() << "the rig's streams were not made (ffmpeg missing?)";
        // Named for the rigs' sweep while the test runs: an interrupted
        // run's captures go with the rest of what it left.
        dir_ = rigproc::make_temp_dir("kdrig");
        witness_ = std::make_unique<machine_witness>();
    }
    void TearDown() override
    {
        if (dir_.empty())
            return;
        char kept[] = "/tmp/kdrigstream.XXXXXX";
        std::error_code ec;
        if (std::getenv("KD_RIG_KEEP") && mkdtemp(kept)) {
            fs::rename(dir_, kept, ec); // over the empty directory just made
            if (!ec) {
                std::printf("rig: the captures and logs are kept in %s\n", kept);
                return;
            }
            fs::remove(kept, ec);
        }
        fs::remove_all(dir_, ec);
    }

    // ffprobe in the sink namespace on what a receiver got; `what`: its
    // options, split at spaces.
    std::string probe(const rig::net &n, const mcfrig::sink_check &k, const std::string &name, const std::string &what)
    {
        const fs::path file = dir_ / name;
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char *>(k.bytes.data()), std::streamsize(k.bytes.size()));
        std::vector<std::string> args = {"ip", "netns", "exec", n.sink(), "ffprobe", "-v", "error"};
        for (std::string &w : rigproc::words(what))
            args.push_back(std::move(w));
        args.push_back(file.string());
        return rigproc::capture(args, rigproc::errors::apart).text;
    }

    void expect_output(const rig::net &n, captured &c, const output_want &w, int bps, double seconds)
    {
        SCOPED_TRACE(w.what);
        mcfrig::sink_check &k = *c.check;
        const tscheck::report report = measured(k, bps, w.what);
        EXPECT_EQ(report.failures(), std::vector<std::string>{}) << report.text() << k.cc_report();
        EXPECT_EQ(c.wrong_sizes, 0u);
        EXPECT_EQ(k.framing_errors, 0u);
        EXPECT_EQ(k.cc_errors, 0u) << k.cc_report();
        if (c.rtp) {
            EXPECT_EQ(k.rtp_seq_errors, 0u);
            EXPECT_EQ(k.rtp_payload_types, std::set<int>{33});
        }
        std::set<int> numbers, allowed = w.earlier;
        allowed.insert({0, 1, 17, 0x1FFF});
        for (const program_want &p : w.programs) {
            numbers.insert(p.number);
            allowed.insert(p.es.begin(), p.es.end());
            EXPECT_EQ(k.pmt[p.number].es, p.es) << "program " << p.number;
            EXPECT_EQ(k.pmt[p.number].pcr_pid, p.pcr) << "program " << p.number;
            EXPECT_EQ(k.sdt[p.number], p.name) << "program " << p.number;
            for (int pid : p.es)
                EXPECT_TRUE(k.pids.count(pid)) << "PID " << pid << " of program " << p.number << " never came";
            // Its PCRs on their positions (the stream check), judged over
            // many of them, none flagged: its input never broke.
            const tscheck::pcr_measure *m = report.pcr(p.pcr);
            ASSERT_NE(m, nullptr) << "program " << p.number << ": no PCR\n" << report.text();
            EXPECT_GT(m->intervals, 40u) << "program " << p.number;
            EXPECT_EQ(m->flagged, 0u) << "program " << p.number << "\n" << report.text();
            RecordProperty(std::string(w.what) + "_program_" + std::to_string(p.number) + "_pcr_offset_ppm",
                           std::to_string(m->offset_ppm));
        }
        std::set<int> listed;
        for (const auto &[number, pmt_pid] : k.programs) {
            listed.insert(number);
            allowed.insert(pmt_pid);
        }
        EXPECT_EQ(listed, numbers);
        EXPECT_EQ(k.sdt.size(), numbers.size());
        for (int pid : k.pids) {
            EXPECT_TRUE(allowed.count(pid)) << "PID " << pid << " not configured";
            EXPECT_FALSE(w.foreign.count(pid)) << "PID " << pid << " of another program";
        }
        // The whole run at the output's rate arrived.
        EXPECT_GE(double(k.packets), seconds * bps / 1504);

        const std::string name = std::string(w.what) + ".ts";
        // ffprobe lists programs in the PAT's order.
        std::vector<int> probed;
        std::istringstream list(probe(n, k, name, "-show_entries program=program_num -of csv=p=0"));
        for (std::string line; std::getline(list, line);)
            if (!line.empty())
                probed.push_back(std::atoi(line.c_str()));
        std::sort(probed.begin(), probed.end());
        EXPECT_EQ(probed, std::vector<int>(numbers.begin(), numbers.end()));
        // Every video stream decodes, about a second of frames at least.
        EXPECT_GE(videos_decoded(n, k, name), int(numbers.size()));
    }

    // How many video streams ffprobe finds in what a receiver got; each
    // decodes, about a second of frames at least.
    int videos_decoded(const rig::net &n, const mcfrig::sink_check &k, const std::string &name)
    {
        std::istringstream videos(probe(n, k, name,
                                        "-count_frames -select_streams v -show_entries "
                                        "stream=id,codec_name,nb_read_frames -of compact=p=0"));
        int streams = 0;
        for (std::string line; std::getline(videos, line);) {
            if (line.empty())
                continue;
            ++streams;
            EXPECT_NE(line.find("codec_name=mpeg2video"), std::string::npos) << line;
            const auto frames = line.find("nb_read_frames=");
            EXPECT_GE(frames == std::string::npos ? 0 : std::atoi(line.c_str() + frames + 15), 25) << line;
        }
        return streams;
    }

    // Where a stretch starts: with what the sink got so far (from the
    // output's first packet, when the sink was made before its senders
    // started: the output's start and each program's first PCR are judged
    // as any other), or half a second (at the output's rate) after a change
    // made while it streamed (what left before the change is not judged).
    enum class from { start, change };

    // One stretch of stream 0 of `out` at `bps`, for `seconds` of its
    // packets and until `until` holds: the stream check, its rate by
    // arrival included, fails in nothing but `expected` (its failure
    // lines). Answers the check's report.
    tscheck::report stretch(sink &out, int bps, double seconds, const std::string &what, from where,
                            const std::function<bool(const mcfrig::sink_check &)> &until = {},
                            const std::vector<std::string> &expected = {}, bool drops_shown = false)
    {
        auto packets = [&] { return out.with(0, [](mcfrig::sink_check &k) { return k.packets; }); };
        const double per_second = bps / 1504.0;
        if (where == from::change) {
            out.restart();
            wait_until([&] { return double(packets()) >= per_second / 2; }, 30s);
            out.restart();
            witness_->reset();
        }
        EXPECT_TRUE(wait_until(
            [&] {
                return double(packets()) >= seconds * per_second &&
                       (!until || out.with(0, [&](mcfrig::sink_check &k) { return until(k); }));
            },
            std::chrono::seconds(int(seconds) * 3 + 30)))
            << what;
        return out.with(0, [&](mcfrig::sink_check &k) {
            const tscheck::report r = measured(k, bps, what);
            std::vector<std::string> failed = r.failures();
            if (drops_shown) // an output that drops shows each loss by a counter jump
                std::erase_if(failed,
                              [](const std::string &l) { return l.find(" continuity errors") != std::string::npos; });
            EXPECT_EQ(failed, expected) << what << "\n" << r.text() << k.cc_report();
            return r;
        });
    }

    // The PCRs of `pid` in a stretch of a program fed by one input that has
    // no discontinuity there: judged (many intervals), none flagged, at the
    // output's rate (their source on this machine's clock, as the output).
    static void expect_pcrs_unflagged(const tscheck::report &r, int pid, int bps, const std::string &what)
    {
        const tscheck::pcr_measure *m = r.pcr(pid);
        ASSERT_NE(m, nullptr) << what << ": no PCR on PID " << pid << "\n" << r.text();
        EXPECT_GT(m->intervals, 40u) << what;
        EXPECT_EQ(m->flagged, 0u) << what << "\n" << r.text();
        EXPECT_EQ(m->steps, 0u) << what << "\n" << r.text();
        EXPECT_NEAR(m->bps / bps, 1.0, 1e-5) << what;
    }

    // Waits until stream 0 of `out` carries `pid`.
    static bool carries_pid(sink &out, int pid)
    {
        return wait_until([&] { return out.with(0, [pid](mcfrig::sink_check &k) { return k.pids.count(pid) > 0; }); },
                          60s);
    }
    // Stops the card, keeps its log beside the captures and expects it to
    // have ended through its loop; answers the log.
    std::string stop_card(rig::card &c)
    {
        const int status = c.stop();
        const std::string log = c.log();
        std::ofstream(dir_ / "host.log") << log;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << log;
        return log;
    }

    // The check's measurements of an output at `bps` (and for a while at
    // `slowest`), its windows by arrival held to the limits the machine
    // left it (since the witness was last reset), recorded.
    tscheck::report measured(mcfrig::sink_check &k, double bps, const std::string &what, double slowest = 0)
    {
        arrival_limits(k, bps, *witness_, slowest);
        RecordProperty(what + ": the machine held the card's CPUs up (ms)", std::to_string(witness_->held_s() * 1e3));
        RecordProperty(what + ": within a second (ms)", std::to_string(witness_->held_in_a_second_s() * 1e3));
        const tscheck::report r = k.measure();
        RecordProperty(what + ": 1 s windows, most % off", std::to_string(r.arrival_1s.worst_pct));
        RecordProperty(what + ": 1 s windows, most % short beyond the machine", std::to_string(r.arrival_1s.short_pct));
        RecordProperty(what + ": 100 ms windows, most packets above", std::to_string(r.arrival_100ms.most_above));
        RecordProperty(what + ": most ms ahead of its time", std::to_string(r.ahead_ms));
        RecordProperty(what + ": the card's data threads waited for a CPU (ms)",
                       std::to_string(witness_->waited_s() * 1e3));
        RecordProperty(what + ": data threads watched", std::to_string(witness_->watched()));
        return r;
    }

    // Runs a case's body; a run that failed while the machine held the
    // card's CPUs up beyond what the card rides out (a hold-up over 20 ms,
    // as RigRealSource counts one: the card's slots may start afresh, a
    // table come late by arrival) tells little of the card: its failures
    // are set aside and the case runs again, three times at most. The last
    // run's failures stand whatever held it.
    template <class F> void run_undisturbed(F body)
    {
        for (int attempt = 1;; ++attempt) {
            witness_->reset();
            ::testing::TestPartResultArray results;
            {
                ::testing::ScopedFakeTestPartResultReporter keep(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
                body();
            }
            bool failed = false;
            for (int i = 0; i < results.size(); ++i)
                failed = failed || results.GetTestPartResult(i).failed();
            const double held = witness_->held_s();
            if (!failed || held <= 0.020 || attempt == 3) {
                RecordProperty("runs", std::to_string(attempt));
                for (int i = 0; i < results.size(); ++i) {
                    const ::testing::TestPartResult &r = results.GetTestPartResult(i);
                    if (r.skipped())
                        GTEST_SKIP() << r.message();
                    ::testing::internal::AssertHelper(r.type(), r.file_name() ? r.file_name() : "", r.line_number(),
                                                      r.message()) = ::testing::Message();
                }
                return;
            }
            char why[96];
            std::snprintf(why, sizeof why, "the machine held the card's CPUs up %.1f ms in a failed run", held * 1e3);
            run_again(why, attempt + 1);
        }
    }
    // Says why a case runs again, and clears what its last run left (its
    // captures and logs) for the next.
    void run_again(const std::string &why, int run)
    {
        std::printf("rig: %s: run %d of 3\n", why.c_str(), run);
        std::fflush(stdout);
        std::error_code ec;
        for (const fs::directory_entry &e : fs::directory_iterator(dir_, ec))
            fs::remove_all(e.path(), ec);
    }

    fs::path streams_, dir_;
    std::unique_ptr<machine_witness> witness_;
};

TEST_F(RigStream, TwoFilesThroughUdpRtpAndRedundantRtpOutputsCheckClean)
{
    run_undisturbed([&] {
        const int seconds = env_int("KD_RIG_SECONDS", 5);
        const int file_seconds = env_int("KD_RIG_STREAM_SECONDS", 35);
        ASSERT_GT(seconds, 1);
        ASSERT_LE(seconds + 5, file_seconds) << "KD_RIG_SECONDS runs beyond the stream files";

        rig::net n;
        rig::card c(n, store_json(scenario()));
        ASSERT_TRUE(c.wait_ready()) << c.log();
        sink out(n, {{"239.35.2.1", 6001, false},
                     {"239.35.2.2", 6002, true},
                     {"239.35.2.3", 6003, true},
                     {"239.35.2.4", 6004, true}});
        replay a(n, streams_ / "rig_a.ts", 0x100, dir_, "239.35.1.1:5000", true);
        replay b(n, streams_ / "rig_b.ts", 0x200, dir_, "239.35.1.2:5002", false);

        // Every output carries its programs...
        const std::vector<std::set<int>> programs = {{1, 12}, {2, 77}, {13}, {13}};
        auto all_programs = [&] {
            for (size_t i = 0; i < out.size(); ++i)
                if (!out.with(i, [&](mcfrig::sink_check &k) {
                        return std::all_of(programs[i].begin(), programs[i].end(),
                                           [&](int p) { return k.pmt.count(p) > 0; });
                    }))
                    return false;
            return true;
        };
        const bool flowing = wait_until(all_programs, 60s);
        // ... and is checked from here on (what came while the inputs were
        // still found and the outputs made is left out) for `seconds` at its
        // rate, the remap of output 1 changed through the control socket half way.
        out.restart();
        auto packets = [&](size_t i) { return out.with(i, [](mcfrig::sink_check &k) { return k.packets; }); };
        // Packets of stream i in s seconds.
        auto in_seconds = [](size_t i, double s) { return s * kOutBps[i] / 1504; };
        std::string changed;
        bool new_pid_seen = false, enough = false;
        if (flowing) {
            wait_until([&] { return double(packets(0)) >= in_seconds(0, seconds / 2.0); },
                       std::chrono::seconds(seconds * 3));
            changed = rig::ask(c.socket(), remap(1, 0, 0, "pid_out") + " 784");
            new_pid_seen = wait_until(
                [&] { return out.with(0, [](mcfrig::sink_check &k) { return k.pids.count(0x310) > 0; }); }, 20s);
            enough = wait_until(
                [&] {
                    for (size_t i = 0; i < out.size(); ++i)
                        if (double(packets(i)) < in_seconds(i, seconds))
                            return false;
                    return true;
                },
                std::chrono::seconds(seconds * 3 + 30));
        }
        // The card stops while the files still stream.
        out.stop();
        const int status = c.stop();
        a.stop();
        b.stop();
        const std::string log = c.log();
        std::ofstream(dir_ / "host.log") << log;
        ASSERT_TRUE(flowing) << log;
        EXPECT_EQ(changed, "ok 784");
        EXPECT_TRUE(new_pid_seen) << log;
        EXPECT_TRUE(enough);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << log;
        EXPECT_NE(log.find("multiplexer: thread join... done"), std::string::npos) << log;
        EXPECT_NE(log.find("maintainer: thread join done"), std::string::npos) << log;
        EXPECT_EQ(log.find("Mux Ingress rate exceeded"), std::string::npos) << log;

        // Output 1: the old video PID 0x300 is gone once 0x310 came.
        {
            const std::vector<uint8_t> &bytes = out[0].check->bytes;
            size_t last_old = 0, first_new = bytes.size();
            for (size_t off = 0; off + 188 <= bytes.size(); off += 188) {
                const int pid = (bytes[off + 1] & 0x1F) << 8 | bytes[off + 2];
                if (pid == 0x300)
                    last_old = off;
                else if (pid == 0x310)
                    first_new = std::min(first_new, off);
            }
            EXPECT_LT(last_old, first_new);
        }
        const std::set<int> not_13 = joined({pids_a(1), pids_a(2), pids_b(11), pids_b(12)});
        const output_want wants[] = {
            {"udp",
             {{1, {0x310, 0x101}, 0x310, "P1"}, {12, {0x202, 0x203}, 0x202, "P12"}},
             joined({pids_a(2), pids_b(11), pids_b(13), {0x100}}),
             {0x300}},
            {"rtp",
             {{77, {0x200, 0x201}, 0x200, "P11"}, {2, {0x102, 0x333}, 0x102, "P2"}},
             joined({pids_a(1), pids_b(12), pids_b(13), {0x103}}),
             {}},
            {"rtp-path1", {{13, {0x204, 0x205}, 0x204, "P13"}}, not_13, {}},
            {"rtp-path2", {{13, {0x204, 0x205}, 0x204, "P13"}}, not_13, {}},
        };
        for (size_t i = 0; i < out.size(); ++i)
            expect_output(n, out[i], wants[i], kOutBps[i], seconds);

        // Both paths of output 3 carry the same datagrams.
        captured &p1 = out[2], &p2 = out[3];
        ASSERT_GE(p1.first_seq, 0);
        ASSERT_GE(p2.first_seq, 0);
        const int skew = int16_t(uint16_t(p2.first_seq - p1.first_seq));
        const size_t dg = 7 * 188, skip1 = skew > 0 ? size_t(skew) * dg : 0, skip2 = skew < 0 ? size_t(-skew) * dg : 0;
        const auto &b1 = p1.check->bytes, &b2 = p2.check->bytes;
        ASSERT_GT(b1.size(), skip1);
        ASSERT_GT(b2.size(), skip2);
        const size_t common = std::min(b1.size() - skip1, b2.size() - skip2);
        EXPECT_GT(double(common), in_seconds(2, seconds) * 188 / 2);
        EXPECT_TRUE(std::equal(b1.begin() + std::ptrdiff_t(skip1), b1.begin() + std::ptrdiff_t(skip1 + common),
                               b2.begin() + std::ptrdiff_t(skip2)));
    });
}

} // namespace

namespace {

TEST_F(RigStream, ADecoderCardsOutputsReachTheDecoderInWholeDatagrams)
{
    run_undisturbed([&] {
        const int seconds = env_int("KD_RIG_SECONDS", 5);
        store_rows rows = {{"mcastfwdr/input_net_keys", "100"}};
        net_input(rows, 100, "239.35.1.1", "5000", "3000000");
        // The decoder outputs 0 and 1 are the card's own, a service each.
        for (int ch : {0, 1})
            rows.insert(rows.end(),
                        {{service(ch, 0, "input_id"), "100"}, {service(ch, 0, "program_number"), ch ? "2" : "1"}});

        rig::net n;
        rig::card c(n, store_json(rows), "decode");
        decoder_ends dec(n, c.root());
        ASSERT_TRUE(dec.bound());
        ASSERT_TRUE(c.wait_ready()) << c.log();
        replay a(n, streams_ / "rig_a.ts", 0x100, dir_, "239.35.1.1:5000", true);
        // Each channel carries its program for `seconds` (its video near 600 kbit/s).
        const bool enough = wait_until(
            [&] {
                for (int ch : {0, 1})
                    if (!dec.with(ch, [&](mcfrig::sink_check &k) {
                            return k.pmt.count(ch + 1) && k.pids.count(0x100 + 2 * ch) &&
                                   k.packets > 400u * unsigned(seconds);
                        }))
                        return false;
                return true;
            },
            std::chrono::seconds(seconds * 3 + 30));
        dec.stop();
        const int status = c.stop();
        a.stop();
        const std::string log = c.log();
        std::ofstream(dir_ / "host.log") << log;
        ASSERT_TRUE(enough) << dec.datagrams(0) << " and " << dec.datagrams(1) << " datagrams\n" << log;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << log;
        for (int ch : {0, 1}) {
            SCOPED_TRACE("channel " + std::to_string(ch));
            mcfrig::sink_check &k = dec.check(ch);
            EXPECT_EQ(dec.wrong_sizes(ch), 0u);
            EXPECT_EQ(k.framing_errors, 0u);
            EXPECT_EQ(k.cc_errors, 0u) << k.cc_report();
            ASSERT_EQ(k.programs.size(), 1u);
            EXPECT_EQ(k.programs.begin()->first, ch + 1);
            for (int pid : pids_a(2 - ch))
                EXPECT_FALSE(k.pids.count(pid)) << "PID " << pid << " of the other program";
            EXPECT_GE(videos_decoded(n, k, "decoder" + std::to_string(ch) + ".ts"), 1);
        }
    });
}

} // namespace

namespace {

// Two inputs multiplexed into one output, each configured at the other's
// rate: input 100 at 4 Mbit/s for rig_a's 3, input 101 at 3 for rig_b's 4.
// Input 100 is set right through its row while its sender streams; input
// 101 while silent, and its sender starts afterwards. Then input 101's
// sender stops. An input's configured rate changes nothing in how an output
// sends: each time the output runs at its own rate by arrival, passes the
// stream check, and every program keeps its own clock: its PCRs on their
// positions, none flagged (neither input's clock broke; input 101's first
// PCRs on the output included), and no continuity error.
TEST_F(RigStream, AMultiplexedOutputKeepsItsRateAndClocksAsItsInputsAreSetStartAndStop)
{
    run_undisturbed([&] {
        const int seconds = env_int("KD_RIG_SECONDS", 5);
        const int file_seconds = env_int("KD_RIG_STREAM_SECONDS", 35);
        ASSERT_LE(2 * seconds + 10, file_seconds) << "KD_RIG_SECONDS runs beyond the stream files";
        constexpr int kBps = 8000000;
        const store_rows r = program_of_each_input_out(4000000, 3000000, kBps);

        rig::net n;
        rig::card c(n, store_json(r));
        ASSERT_TRUE(c.wait_ready()) << c.log();
        sink out(n, {{"239.35.2.1", 6001, false}});
        replay a(n, streams_ / "rig_a.ts", 0x100, dir_, "239.35.1.1:5000", true);
        std::unique_ptr<replay> b;
        auto carries = [&](int program) {
            return wait_until(
                [&] { return out.with(0, [&](mcfrig::sink_check &k) { return k.pmt.count(program) > 0; }); }, 60s);
        };

        // One stretch of the output: the stream check, the programs it carries,
        // and the PCRs of program 1 (rig_a) and, while it streams, program 12
        // (rig_b), each judged over most of its PCRs (a program whose PCRs were
        // timed by its input's configured rate would fail there at every one).
        auto check_stretch = [&](const char *what, bool with_12, from where) {
            SCOPED_TRACE(what);
            // Program 12 stays in the output's tables while its input is lost:
            // a monitor misses its PCRs, as it should.
            const std::vector<std::string> expected =
                with_12 ? std::vector<std::string>{}
                        : std::vector<std::string>{"PCR 0x202: named by a PMT, never in the stream"};
            const tscheck::report rep = stretch(out, kBps, seconds, what, where, {}, expected);
            out.with(0, [&](mcfrig::sink_check &k) {
                EXPECT_EQ(k.framing_errors, 0u);
                EXPECT_EQ(k.cc_errors, 0u) << k.cc_report();
                EXPECT_EQ(k.pmt[1].es, (std::set<int>{0x100, 0x101}));
                const bool has_12 = k.pids.count(0x202) && k.pids.count(0x203);
                EXPECT_EQ(has_12, with_12) << "program 12";
                return 0;
            });
            for (int pid : with_12 ? std::vector<int>{0x100, 0x202} : std::vector<int>{0x100}) {
                const tscheck::pcr_measure *m = rep.pcr(pid);
                ASSERT_NE(m, nullptr) << "no PCR on PID " << pid;
                const std::string name = std::string(what) + ": PID " + std::to_string(pid);
                RecordProperty(name + " PCR interval error (us)", std::to_string(m->worst_interval_ns / 1000));
                RecordProperty(name + " PCR clock offset (ppm)", std::to_string(m->offset_ppm));
                RecordProperty(name + " longest PCR gap (ms)", std::to_string(m->longest_gap_s * 1000));
                EXPECT_GE(m->intervals, m->pcrs * 9 / 10) << "PID " << pid << "\n" << rep.text();
                EXPECT_EQ(m->flagged, 0u) << "PID " << pid << "\n" << rep.text();
                EXPECT_EQ(m->steps, 0u) << "PID " << pid << "\n" << rep.text();
            }
        };

        bool flowing = carries(1), lost = false;
        std::string set_100, set_101;
        if (flowing) {
            // Judged from here: input 101's start on the running output included.
            out.restart();
            set_100 = rig::ask(c.socket(), input(100, "trans_mux_rate") + std::string(" 3000000"));
            set_101 = rig::ask(c.socket(), input(101, "trans_mux_rate") + std::string(" 4000000"));
            b = std::make_unique<replay>(n, streams_ / "rig_b.ts", 0x200, dir_, "239.35.1.2:5002", false);
            flowing = carries(12);
        }
        if (flowing) {
            check_stretch("both inputs, set while streaming and while silent", true, from::start);
            b->stop();
            lost = c.wait_for_log("MCF: Input 101 stream lost.");
            // The output's own PCRs keep program 12's clock for three seconds
            // after its input's last (an input held up comes back to it):
            // judged once they stopped.
            const uint64_t until = out.with(0, [](mcfrig::sink_check &k) { return k.packets; }) + 7 * kBps / 2 / 1504;
            if (lost &&
                wait_until([&] { return out.with(0, [](mcfrig::sink_check &k) { return k.packets; }) >= until; }, 60s))
                check_stretch("input 101 stopped", false, from::change);
        }
        out.stop();
        const int status = c.stop();
        a.stop();
        const std::string log = c.log();
        std::ofstream(dir_ / "host.log") << log;
        ASSERT_TRUE(flowing) << log;
        EXPECT_EQ(set_100, "ok 3000000");
        EXPECT_EQ(set_101, "ok 4000000");
        EXPECT_TRUE(lost) << log;
        EXPECT_FALSE(output_dropped(log)) << log;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << log;
    });
}

} // namespace

namespace {

// One Net input (100, at `in_bps`) and an output of it as operators
// mostly set one up: the input's program `program` with its video and
// audio moved to other PIDs, at `bps` on eth0.
store_rows one_program_out(int in_bps, int program, int bps, int video_in, int video_out, int audio_in, int audio_out)
{
    store_rows r = {
        {"mcastfwdr/input_net_keys", "100"}, {"mcastfwdr/output_keys", "1[0]"}, {"mcastfwdr/pidmap_keys_1", "0[0,1]"}};
    net_input(r, 100, "239.35.1.1", "5000", std::to_string(in_bps).c_str());
    udp_output_1(r, bps);
    r.insert(r.end(), {{service(1, 0, "input_id"), "100"},
                       {service(1, 0, "program_number"), std::to_string(program)},
                       {remap(1, 0, 0, "label"), "Video"},
                       {remap(1, 0, 0, "pid_in"), std::to_string(video_in)},
                       {remap(1, 0, 0, "pid_out"), std::to_string(video_out)},
                       {remap(1, 0, 1, "label"), "Audio"},
                       {remap(1, 0, 1, "pid_in"), std::to_string(audio_in)},
                       {remap(1, 0, 1, "pid_out"), std::to_string(audio_out)}});
    return r;
}

// The run's output: program 2 of the run's stream (rig_loop.ts: two
// programs of 720p50 video at 4 Mbit/s, looped by tsloop in loops of
// 4.8 s), its video and audio moved to PIDs 512 and 513, at 2 Mbit/s. The
// output stays below its input's rate while a run of the program's
// packets passes (an I frame), and makes that up with the input's other
// packets: its PCRs must keep to their positions all the same, and no
// packet of the program may be lost. Then the output's rate is changed
// while the input streams, and the output is judged again at its new rate.
TEST_F(RigStream, OneProgramOfAMultiplexIntoALowerRateRemappedAndAfterARateChange)
{
    run_undisturbed([&] {
        const int seconds = env_int("KD_RIG_SECONDS", 5);
        if (!fs::exists(streams_ / "rig_loop.ts"))
            GTEST_SKIP() << "the rig's loop file was not made";
        rig::net n;
        rig::card c(n, store_json(one_program_out(4000000, 2, 2000000, 0x302, 0x200, 0x303, 0x201)));
        ASSERT_TRUE(c.wait_ready()) << c.log();
        sink out(n, {{"239.35.2.1", 6001, false}});
        loop_sender gen(n, streams_ / "rig_loop.ts", "4.8", dir_, "239.35.1.1:5000");
        const bool flowing = carries_pid(out, 0x200);
        std::string changed;
        for (const int bps : {2000000, 2500000}) {
            if (!flowing)
                break;
            const std::string what = "at " + std::to_string(bps) + " bit/s";
            if (bps != 2000000)
                changed = rig::ask(c.socket(), output(1, "trans_mux_rate") + " " + std::to_string(bps));
            const tscheck::report rep = stretch(out, bps, seconds, what, bps == 2000000 ? from::start : from::change);
            expect_pcrs_unflagged(rep, 0x200, bps, what);
            out.with(0, [&](mcfrig::sink_check &k) {
                EXPECT_EQ(k.pmt[2].es, (std::set<int>{0x200, 0x201})) << what;
                for (int pid : {0x300, 0x301, 0x302, 0x303})
                    EXPECT_FALSE(k.pids.count(pid)) << what << ": PID " << pid << " of program 1 or as received";
                return 0;
            });
        }
        out.stop();
        const std::string log = stop_card(c);
        ASSERT_TRUE(flowing) << log;
        EXPECT_EQ(changed, "ok 2500000");
    });
}

// The same stream's seams: at each, tsloop's counters run on and its time
// stamps move by the loop, its PCRs on their positions at its constant
// rate (a seam whose PCRs are off is the send path's case,
// ALoopedFileAcrossItsSeams). The output of program 1, above the input's
// rate, keeps its own PCRs on their positions across two seams.
TEST_F(RigStream, ALoopedFilesSeamsLeaveTheOutputsPcrsOnTheirPositions)
{
    run_undisturbed([&] {
        const int seconds = std::max(env_int("KD_RIG_SECONDS", 5), 10);
        if (!fs::exists(streams_ / "rig_loop.ts"))
            GTEST_SKIP() << "the rig's loop file was not made";
        rig::net n;
        rig::card c(n, store_json(one_program_out(4000000, 1, 5000000, 0x300, 0x300, 0x301, 0x301)));
        ASSERT_TRUE(c.wait_ready()) << c.log();
        sink out(n, {{"239.35.2.1", 6001, false}});
        loop_sender gen(n, streams_ / "rig_loop.ts", "4.8", dir_, "239.35.1.1:5000");
        const bool flowing = carries_pid(out, 0x300);
        if (flowing) {
            const tscheck::report rep = stretch(out, 5000000, seconds, "looped", from::start);
            expect_pcrs_unflagged(rep, 0x300, 5000000, "looped");
        }
        out.stop();
        ASSERT_TRUE(flowing) << stop_card(c);
    });
}

// rig_a spliced: its first eight seconds, then the whole file again, its
// counters running on (a packet without payload, ffmpeg's PCR alone, keeps
// the one before it) and its first PCRs after the splice carrying the
// discontinuity indicator (a new time base, 8 s back). The output takes
// the new time base at that PCR, flagged as well, and keeps its PCRs on
// their positions on both sides, half a second after the splice judged.
TEST_F(RigStream, AnInputsFlaggedPcrDiscontinuityIsFlaggedInTheOutputAndNothingElse)
{
    run_undisturbed([&] {
        const int seconds = env_int("KD_RIG_SECONDS", 5);
        std::vector<uint8_t> a = tsfix::read_file(streams_ / "rig_a.ts");
        ASSERT_GT(a.size(), 188u * 10000);
        const size_t head = 8 * 3000000 / 1504; // packets of the first eight seconds
        std::vector<uint8_t> ts(a.begin(), a.begin() + std::ptrdiff_t(head * 188));
        std::map<int, int> cc; // the counter each PID's next packet with payload carries
        for (size_t i = 0; i < head; ++i)
            if (const uint8_t *b = &ts[i * 188]; b[3] & 0x10)
                cc[(b[1] & 0x1F) << 8 | b[2]] = (b[3] + 1) & 15;
        std::set<int> flagged;
        for (size_t i = 0; i < a.size() / 188; ++i) {
            uint8_t *b = &a[i * 188];
            const int pid = (b[1] & 0x1F) << 8 | b[2];
            if (pid != 0x1FFF && (b[3] & 0x10)) {
                b[3] = uint8_t((b[3] & 0xF0) | cc[pid]);
                cc[pid] = (cc[pid] + 1) & 15;
            } else if (pid != 0x1FFF) {
                b[3] = uint8_t((b[3] & 0xF0) | ((cc[pid] + 15) & 15));
            }
            if ((b[3] & 0x20) && b[4] >= 7 && (b[5] & 0x10) && flagged.insert(pid).second)
                b[5] |= 0x80;
        }
        ts.insert(ts.end(), a.begin(), a.end());
        fs::create_directories(dir_ / "made");
        std::ofstream(dir_ / "made" / "rig_splice.ts", std::ios::binary)
            .write(reinterpret_cast<const char *>(ts.data()), std::streamsize(ts.size()));
        rig::net n;
        rig::card c(n, store_json(one_program_out(3000000, 1, 2000000, 0x100, 0x100, 0x101, 0x101)));
        ASSERT_TRUE(c.wait_ready()) << c.log();
        sink out(n, {{"239.35.2.1", 6001, false}});
        replay spliced(n, dir_ / "made" / "rig_splice.ts", 0x100, dir_, "239.35.1.1:5000", true);
        const bool flowing = carries_pid(out, 0x100);
        if (flowing) {
            // The splice is in the stretch, half a second before its end: a PCR
            // of the output flagged that long ago.
            uint64_t flagged_at = 0;
            auto spliced_here = [&flagged_at](const mcfrig::sink_check &k) {
                if (!flagged_at) {
                    const tscheck::report r = k.measure();
                    const tscheck::pcr_measure *m = r.pcr(0x100);
                    flagged_at = m && m->flagged > 0 ? k.packets : 0;
                }
                return flagged_at && k.packets >= flagged_at + 2000000 / 2 / 1504;
            };
            const tscheck::report rep = stretch(out, 2000000, seconds, "spliced", from::start, spliced_here);
            const tscheck::pcr_measure *m = rep.pcr(0x100);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->flagged, 1u) << rep.text();
            EXPECT_GT(m->intervals, 40u);
        }
        out.stop();
        const std::string log = stop_card(c);
        ASSERT_TRUE(flowing) << log;
        EXPECT_NE(log.find("Input 100: Detected PCR discontinuity (pid 256)."), std::string::npos);
    });
}

} // namespace

namespace {

// The lines of `log` after its first `from` bytes that hold `tag`, each from
// the tag's end on.
std::vector<std::string> lines_after(const std::string &log, size_t from, const std::string &tag)
{
    std::vector<std::string> out;
    std::istringstream in(log.substr(std::min(from, log.size())));
    for (std::string line; std::getline(in, line);)
        if (const size_t at = line.find(tag); at != std::string::npos)
            out.push_back(line.substr(at + tag.size()));
    return out;
}

// The diagnostic actions on a card that streams one input to two outputs:
// "Diag Outputs" logs each running output's packet counts in list order,
// "Diag PIDH Tree" the PID index with the outputs and remaps of its data
// handlers.
TEST_F(RigStream, DiagnosticActionsLogTheOutputsAndThePidIndex)
{
    run_undisturbed([&] {
        store_rows r = {{"mcastfwdr/input_net_keys", "100"}, {"mcastfwdr/output_keys", "1[0];2[0]"}};
        net_input(r, 100, "239.35.1.1", "5000", "3000000");
        for (int o : {1, 2})
            r.insert(r.end(), {{output(o, "ip_address"), o == 1 ? "239.35.2.1" : "239.35.2.2"},
                               {output(o, "port"), o == 1 ? "6001" : "6002"},
                               {output(o, "interface"), "Port 1"},
                               {output(o, "trans_mux_rate"), "4000000"},
                               {output(o, "transmit"), "On"},
                               {service(o, 0, "input_id"), "100"},
                               {service(o, 0, "program_number"), o == 1 ? "1" : "2"}});
        r.insert(r.end(), {{"mcastfwdr/pidmap_keys_1", "0[0]"},
                           {remap(1, 0, 0, "label"), "Video"},
                           {remap(1, 0, 0, "pid_in"), "256"},
                           {remap(1, 0, 0, "pid_out"), "768"}});

        rig::net n;
        rig::card c(n, store_json(r));
        ASSERT_TRUE(c.wait_ready()) << c.log();
        sink out(n, {{"239.35.2.1", 6001, false}, {"239.35.2.2", 6002, false}});
        replay a(n, streams_ / "rig_a.ts", 0x100, dir_, "239.35.1.1:5000", true);
        const bool flowing = wait_until(
            [&] {
                return out.with(0, [](mcfrig::sink_check &k) { return k.pmt.count(1) > 0; }) &&
                       out.with(1, [](mcfrig::sink_check &k) { return k.pmt.count(2) > 0; });
            },
            60s);
        std::string outputs_reply, pidh_reply, refused;
        size_t outputs_from = 0, pidh_from = 0;
        bool logged = false;
        if (flowing) {
            outputs_from = c.log().size();
            outputs_reply = rig::ask(c.socket(), "mcastfwdr/diag_outputs Yes");
            logged = c.wait_for_log("Output 2 TS pkts");
            pidh_from = c.log().size();
            pidh_reply = rig::ask(c.socket(), "mcastfwdr/diag_pidh_tree Yes");
            logged = logged && c.wait_for_log("PIDH: pidh_index size");
            refused = rig::ask(c.socket(), "mcastfwdr/diag_outputs No");
        }
        out.stop();
        const int status = c.stop();
        a.stop();
        const std::string log = c.log();
        std::ofstream(dir_ / "host.log") << log;
        ASSERT_TRUE(flowing && logged) << log;
        EXPECT_EQ(outputs_reply, "ok");
        EXPECT_EQ(pidh_reply, "ok");
        EXPECT_EQ(refused.substr(0, 4), "fail");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << log;

        // "Output %u TS pkts - Rx: %9u Tx: %9u", output 1 first; every packet
        // sent was routed there first.
        const std::vector<std::string> counts = lines_after(log.substr(0, pidh_from), outputs_from, "[mcastfwdr] ");
        // A count as written: blanks, then digits, at least nine characters.
        auto count_field = [](const std::string &f) {
            const size_t digits = f.find_first_not_of(' ');
            const bool ok = f.size() >= 9 && digits != std::string::npos &&
                            f.find_first_not_of("0123456789", digits) == std::string::npos;
            return ok ? std::stoll(f) : -1LL;
        };
        std::vector<int> ids;
        for (const std::string &line : counts) {
            int id = 0, at = 0;
            const size_t tx = line.find(" Tx: ");
            if (std::sscanf(line.c_str(), "Output %d TS pkts - Rx: %n", &id, &at) != 1 || at == 0 ||
                tx == std::string::npos)
                continue;
            ids.push_back(id);
            const long long rx_count = count_field(line.substr(line.find("Rx: ") + 4, tx - line.find("Rx: ") - 4));
            const long long tx_count = count_field(line.substr(tx + 5));
            EXPECT_GT(tx_count, 0) << line;
            EXPECT_LE(tx_count, rx_count) << line;
        }
        EXPECT_EQ(ids, (std::vector<int>{1, 2})) << log.substr(outputs_from);

        // The dump: a header, then per key its handlers, each followed by its
        // data: the routing context's outputs for the data kinds, else "{ }".
        const std::vector<std::string> dump = lines_after(log, pidh_from, "[mcastfwdr] ");
        ASSERT_GE(dump.size(), 2u);
        EXPECT_EQ(dump[0].rfind("PIDH: pidh_index 0x", 0), 0u) << dump[0];
        int size = -1;
        ASSERT_EQ(std::sscanf(dump[1].c_str(), "PIDH: pidh_index size %d", &size), 1) << dump[1];
        // key "in_id/pid" -> handler kind -> its data lines
        std::map<std::string, std::map<std::string, std::vector<std::string>>> keys;
        std::string key, kind;
        for (size_t i = 2; i < dump.size() && dump[i].rfind("PIDH: pidh_index", 0) != 0; ++i) {
            int id = 0, pid = 0, entries = 0;
            char name[16];
            if (std::sscanf(dump[i].c_str(), "PIDH: id %d pid %d entries %d.......", &id, &pid, &entries) == 3) {
                key = std::to_string(id) + "/" + std::to_string(pid);
                keys[key];
            } else if (std::sscanf(dump[i].c_str(), "PIDH: handler: %15s", name) == 1) {
                kind = name;
                keys[key][kind];
            } else if (!dump[i].empty() && dump[i][0] == '\t') {
                keys[key][kind].push_back(dump[i].substr(1));
            }
        }
        EXPECT_EQ(size_t(size), keys.size());
        using data = std::vector<std::string>;
        EXPECT_EQ(keys["100/0"]["pat"], data{"{ }"});
        // Program 1's video reaches output 1 as PID 768, and output 2 sees it unrouted.
        EXPECT_EQ(keys["100/256"]["routed"], data{"{Output ID 1 (768,-1)}"});
        EXPECT_EQ(keys["100/256"]["unrouted"], data{"{Output ID 2 (0,-1)}"});
        EXPECT_EQ(keys["100/256"]["all"], (data{"{Output ID 1 (0,-1)}", "{Output ID 2 (0,-1)}"}));
        EXPECT_EQ(keys["100/258"]["routed"], data{"{Output ID 2 (0,-1)}"});
    });
}

} // namespace

namespace {

// ---- the routings an operator uses, each judged as a monitor judges it ----

// One PCR of a capture: where it came and its value.
struct pcr_seen {
    uint64_t pos, value;
    bool flagged;
};
std::vector<pcr_seen> pcrs_in(const std::vector<uint8_t> &bytes, int pid)
{
    std::vector<pcr_seen> v;
    for (size_t i = 0; i + 188 <= bytes.size(); i += 188) {
        const uint8_t *p = &bytes[i];
        if (((p[1] & 0x1F) << 8 | p[2]) != pid || !(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10))
            continue;
        const uint64_t base =
            uint64_t(p[6]) << 25 | uint64_t(p[7]) << 17 | uint64_t(p[8]) << 9 | uint64_t(p[9]) << 1 | p[10] >> 7;
        v.push_back({i / 188, base * 300 + ((p[10] & 1) << 8 | p[11]), (p[5] & 0x80) != 0});
    }
    return v;
}

// The stream check of packets [from, to) of a capture.
tscheck::report check_part(const std::vector<uint8_t> &bytes, uint64_t from, uint64_t to)
{
    tscheck::stream_check k;
    k.keep_bytes = false;
    for (uint64_t i = from; i < to && (i + 1) * 188 <= bytes.size(); ++i)
        k.packet(&bytes[i * 188]);
    return k.measure();
}

// The PCRs of `pid` across a change of the output's rate from `before` to
// `after` bit/s: each interval at the rate then in force, within 500 ns,
// and the one that holds the change made of whole packets at each rate.
// Answers the packet at which the change took effect (0 when none was
// found) and adds a line to `why` for each PCR off.
uint64_t rate_change_at(const std::vector<pcr_seen> &v, double before, double after, std::string &why)
{
    constexpr double kTol = 13.5; // 500 ns in 27 MHz ticks
    constexpr double kWrap = 2576980377600.0;
    const double t0 = 1504 * 27e6 / before, t1 = 1504 * 27e6 / after;
    uint64_t at = 0;
    for (size_t i = 1; i < v.size(); ++i) {
        const double dv = std::fmod(double(v[i].value) - double(v[i - 1].value) + kWrap, kWrap);
        const double dp = double(v[i].pos - v[i - 1].pos);
        const char *off = nullptr;
        if (at == 0 && std::fabs(dv - dp * t0) > kTol) {
            // The interval of the change: n packets at the old rate, the rest at the new.
            const double n = (dv - dp * t1) / (t0 - t1);
            if (n < -0.5 || n > dp + 0.5 || std::fabs(n - std::round(n)) * std::fabs(t0 - t1) > kTol)
                off = "across the change";
            at = v[i - 1].pos + uint64_t(std::max(0.0, std::round(n)));
        } else if (at != 0 && std::fabs(dv - dp * t1) > kTol) {
            off = "after the change";
        }
        if (off)
            why += "PCR at " + std::to_string(v[i].pos) + " " + off + ": " + std::to_string(dv) + " ticks for " +
                   std::to_string(dp) + " packets\n";
    }
    return at;
}

// An output of both programs of input 100 (at `in_bps`) at `bps`.
store_rows both_programs_out(int in_bps, int bps) { return programs_out({in_bps}, {{0, 1}, {0, 2}}, bps); }

// An output below its input's rate whose program's packets come in runs
// longer than 40 ms of the output (a picture in one run at the input's
// rate), or whose input's PCRs are further apart than 40 ms at the output's
// rate, places PCRs of its own between the input's: every gap within 40 ms,
// every PCR on its position, none flagged, nothing lost.
struct slower_output {
    const char *what, *file;
    int in_bps, program, bps, pcr_pid;
};
void PrintTo(const slower_output &s, std::ostream *os) { *os << s.what; }

class RigSlowerOutput : public RigStream, public ::testing::WithParamInterface<slower_output> {};

TEST_P(RigSlowerOutput, KeepsItsPcrsWithin40MsOnTheirPositions)
{
    const slower_output &s = GetParam();
    const int seconds = env_int("KD_RIG_SECONDS", 5);
    if (!fs::exists(streams_ / s.file))
        GTEST_SKIP() << "the rig's file " << s.file << " was not made";
    rig::net n;
    const int base = s.pcr_pid & ~0xFF;
    rig::card c(
        n, store_json(one_program_out(s.in_bps, s.program, s.bps, s.pcr_pid, s.pcr_pid, s.pcr_pid + 1, s.pcr_pid + 1)));
    ASSERT_TRUE(c.wait_ready()) << c.log();
    sink out(n, {{"239.35.2.1", 6001, false}});
    loop_sender gen(n, streams_ / s.file, "4.8", dir_, "239.35.1.1:5000");
    const bool flowing = carries_pid(out, s.pcr_pid);
    if (flowing) {
        const tscheck::report rep = stretch(out, s.bps, seconds, s.what, from::start);
        expect_pcrs_unflagged(rep, s.pcr_pid, s.bps, s.what);
        if (const tscheck::pcr_measure *m = rep.pcr(s.pcr_pid))
            RecordProperty(std::string(s.what) + ": longest PCR gap (ms)", std::to_string(m->longest_gap_s * 1000));
        out.with(0, [&](mcfrig::sink_check &k) {
            EXPECT_EQ(k.pmt[s.program].es, (std::set<int>{s.pcr_pid, s.pcr_pid + 1}));
            EXPECT_FALSE(k.pids.count(base + 2 * (2 - s.program))) << "the other program's video";
            return 0;
        });
    }
    out.stop();
    const std::string log = stop_card(c);
    ASSERT_TRUE(flowing) << log;
    EXPECT_FALSE(output_dropped(log)) << log;
}

INSTANTIATE_TEST_SUITE_P(Routings, RigSlowerOutput,
                         ::testing::Values(
                             // Program 1 of 15 Mbit/s into 4: a picture's run of ~200 packets is 75 ms of the output.
                             slower_output{"OneProgramOf15MbitsInto4", "rig_fast.ts", 15000000, 1, 4000000, 0x400},
                             // PCRs up to 38 ms apart into half the rate.
                             slower_output{"PcrsUpTo38MsApartIntoHalfTheRate", "rig_pcr38.ts", 4000000, 2, 2000000,
                                           0x302}),
                         [](const ::testing::TestParamInfo<slower_output> &i) { return std::string(i.param.what); });

// Both programs of rig_a (3 Mbit/s) into 3.15 Mbit/s through an input
// configured at another rate than its sender carries: twice it, or 5 %
// below it. The configured rate decides nothing: the card says once that
// the input runs at its own rate, and the output runs at its own from its
// start, by arrival too, its PCRs unflagged on their positions at that
// rate, its tables on time, nothing dropped.
class RigWrongRate : public RigStream, public ::testing::WithParamInterface<int> {};

TEST_P(RigWrongRate, TheOutputRunsAtItsOwnRateWhateverItsInputIsConfiguredAt)
{
    const int configured = GetParam(), seconds = env_int("KD_RIG_SECONDS", 5);
    constexpr int kBps = 3150000;
    rig::net n;
    rig::card c(n, store_json(both_programs_out(configured, kBps)));
    ASSERT_TRUE(c.wait_ready()) << c.log();
    sink out(n, {{"239.35.2.1", 6001, false}});
    replay a(n, streams_ / "rig_a.ts", 0x100, dir_, "239.35.1.1:5000", true);
    const bool measured = c.wait_for_log("MCF: Input 100 runs at ");
    const std::string what = "configured at " + std::to_string(configured);
    if (measured && carries_pid(out, 0x102)) {
        const tscheck::report rep = stretch(out, kBps, seconds, what, from::start);
        for (int pid : {0x100, 0x102})
            expect_pcrs_unflagged(rep, pid, kBps, what + ": PID " + std::to_string(pid));
    }
    out.stop();
    const std::string log = stop_card(c);
    a.stop();
    ASSERT_TRUE(measured) << log;
    EXPECT_NE(log.find("MCF: Input 100 runs at 3000000 bit/s, not at its configured " + std::to_string(configured)),
              std::string::npos)
        << log;
    EXPECT_FALSE(output_dropped(log)) << log;
}

INSTANTIATE_TEST_SUITE_P(Configured, RigWrongRate, ::testing::Values(6000000, 2850000),
                         [](const ::testing::TestParamInfo<int> &i) { return "At" + std::to_string(i.param); });

// Both programs of the run's stream (4 Mbit/s, of which they take some
// 3.1) into 3 Mbit/s: the output keeps its rate and its tables (PAT, PMT
// and SDT on time, PCRs on their positions), drops what does not fit
// whole PES packets at a time (each loss shown by a counter jump, no other
// failure), counts the drops in its statistics and raises its alarm.
TEST_F(RigStream, AnOverbookedOutputKeepsItsRateAndTablesAndCountsWhatItDrops)
{
    run_undisturbed([&] {
        const int seconds = env_int("KD_RIG_SECONDS", 5);
        if (!fs::exists(streams_ / "rig_loop.ts"))
            GTEST_SKIP() << "the rig's loop file was not made";
        constexpr int kBps = 3000000;
        rig::net n;
        rig::card c(n, store_json(both_programs_out(4000000, kBps)));
        ASSERT_TRUE(c.wait_ready()) << c.log();
        sink out(n, {{"239.35.2.1", 6001, false}});
        loop_sender gen(n, streams_ / "rig_loop.ts", "4.8", dir_, "239.35.1.1:5000");
        const bool flowing = carries_pid(out, 0x302);
        bool alarmed = false, counted = false;
        if (flowing) {
            // What it leaves out shows at its PIDs' counters.
            const tscheck::report rep = stretch(out, kBps, seconds, "overbooked", from::start, {}, {}, true);
            for (int pid : {0x300, 0x302})
                expect_pcrs_unflagged(rep, pid, kBps, "overbooked PID " + std::to_string(pid));
            out.with(0, [&](mcfrig::sink_check &k) {
                EXPECT_EQ(k.sdt, (std::map<int, std::string>{{1, "P1"}, {2, "P2"}}));
                return 0;
            });
            alarmed = c.wait_for_log("MCF: Output 1 TMR too low alarm SET.");
            // The output's line of the statistics (numbered from 1 over the
            // output ids from 0) counts the packets it dropped.
            counted = wait_until(
                [&] {
                    std::ifstream in(c.root() + "/run/stats");
                    for (std::string line; std::getline(in, line);)
                        if (line.rfind("Egress-2 ", 0) == 0 && line.find(" O+") != std::string::npos)
                            return true;
                    return false;
                },
                60s);
        }
        out.stop();
        const std::string log = stop_card(c);
        ASSERT_TRUE(flowing) << log;
        EXPECT_TRUE(alarmed) << log;
        EXPECT_TRUE(counted);
        EXPECT_NE(log.find("MCF: Output 1 overbooked"), std::string::npos) << log;
    });
}

// One program of each of the two files (program 1 of rig_a at 3 Mbit/s,
// program 12 of rig_b at 4) into 3.5 Mbit/s: tables on time, both
// programs' PCRs within 40 ms and on their positions, none flagged (the
// inputs have no discontinuity).
TEST_F(RigStream, OneProgramOfEachOfTwoInputsIntoALowerRate)
{
    run_undisturbed([&] {
        const int seconds = env_int("KD_RIG_SECONDS", 5);
        constexpr int kBps = 3500000;
        const store_rows r = program_of_each_input_out(3000000, 4000000, kBps);
        rig::net n;
        rig::card c(n, store_json(r));
        ASSERT_TRUE(c.wait_ready()) << c.log();
        sink out(n, {{"239.35.2.1", 6001, false}});
        replay a(n, streams_ / "rig_a.ts", 0x100, dir_, "239.35.1.1:5000", true);
        replay b(n, streams_ / "rig_b.ts", 0x200, dir_, "239.35.1.2:5002", false);
        const bool flowing = wait_until(
            [&] {
                return out.with(0, [](mcfrig::sink_check &k) { return k.pids.count(0x100) && k.pids.count(0x202); });
            },
            60s);
        if (flowing) {
            const tscheck::report rep = stretch(out, kBps, seconds, "two inputs", from::start);
            for (int pid : {0x100, 0x202}) {
                expect_pcrs_unflagged(rep, pid, kBps, "two inputs PID " + std::to_string(pid));
                if (const tscheck::pcr_measure *m = rep.pcr(pid))
                    RecordProperty("PID " + std::to_string(pid) + ": longest PCR gap (ms)",
                                   std::to_string(m->longest_gap_s * 1000));
            }
        }
        out.stop();
        const std::string log = stop_card(c);
        a.stop();
        b.stop();
        ASSERT_TRUE(flowing) << log;
        EXPECT_FALSE(output_dropped(log)) << log;
    });
}

// The run's output (program 2 of rig_loop into 2 Mbit/s) taken to 3 Mbit/s
// through its rate while it streams: the output is not made anew, no
// packet is lost (no continuity error), and its PCRs stay exact, none
// flagged, on both sides of the change; each side passes the stream check
// at its rate.
TEST_F(RigStream, ARateChangeWhileStreamingLosesNothingAndKeepsThePcrsExact)
{
    run_undisturbed([&] {
        const double seconds = env_int("KD_RIG_SECONDS", 5);
        if (!fs::exists(streams_ / "rig_loop.ts"))
            GTEST_SKIP() << "the rig's loop file was not made";
        constexpr int kBefore = 2000000, kAfter = 3000000;
        rig::net n;
        rig::card c(n, store_json(one_program_out(4000000, 2, kBefore, 0x302, 0x200, 0x303, 0x201)));
        ASSERT_TRUE(c.wait_ready()) << c.log();
        sink out(n, {{"239.35.2.1", 6001, false}});
        loop_sender gen(n, streams_ / "rig_loop.ts", "4.8", dir_, "239.35.1.1:5000");
        const bool flowing = carries_pid(out, 0x200);
        auto packets = [&] { return out.with(0, [](mcfrig::sink_check &k) { return double(k.packets); }); };
        std::string changed;
        size_t log_at = 0;
        bool enough = false;
        if (flowing) {
            // Half the run at each rate, from the output's start.
            wait_until([&] { return packets() >= seconds / 2 * kBefore / 1504; },
                       std::chrono::seconds(int(seconds) * 3));
            log_at = c.log().size();
            changed = rig::ask(c.socket(), output(1, "trans_mux_rate") + " " + std::to_string(kAfter));
            const double then = packets();
            enough = wait_until([&] { return packets() >= then + seconds / 2 * kAfter / 1504; },
                                std::chrono::seconds(int(seconds) * 3 + 30));
        }
        out.stop();
        const std::string during = c.log();
        const std::string log = stop_card(c);
        ASSERT_TRUE(flowing) << log;
        EXPECT_EQ(changed, "ok 3000000");
        EXPECT_TRUE(enough);
        const std::string after = during.substr(std::min(log_at, during.size()));
        EXPECT_NE(after.find("MCF: Output 1 rate adjusting 2000000 ==> 3000000 (bps)."), std::string::npos) << after;
        EXPECT_EQ(after.find("Output 1 Deleted"), std::string::npos) << after;
        EXPECT_FALSE(output_dropped(log)) << log;
        const mcfrig::sink_check &k = *out[0].check;
        EXPECT_EQ(k.cc_errors, 0u) << k.cc_report();
        // The whole capture, rate by rate, its windows by arrival included.
        const tscheck::report whole = measured(*out[0].check, kAfter, "across the change", kBefore);
        EXPECT_EQ(whole.failures(), std::vector<std::string>{}) << whole.text();
        const std::vector<pcr_seen> v = pcrs_in(k.bytes, 0x200);
        ASSERT_GT(v.size(), 20u);
        EXPECT_EQ(std::count_if(v.begin(), v.end(), [](const pcr_seen &p) { return p.flagged; }), 0);
        std::string why;
        const uint64_t at = rate_change_at(v, kBefore, kAfter, why);
        EXPECT_EQ(why, "");
        ASSERT_GT(at, 0u) << "no change of rate in the PCRs";
        // Each side on its own, split at the first PCR after the change.
        const auto next = std::find_if(v.begin(), v.end(), [at](const pcr_seen &p) { return p.pos > at; });
        ASSERT_NE(next, v.end());
        const tscheck::report before = check_part(k.bytes, 0, next->pos), later = check_part(k.bytes, next->pos, ~0ull);
        EXPECT_EQ(before.failures(), std::vector<std::string>{}) << before.text();
        EXPECT_EQ(later.failures(), std::vector<std::string>{}) << later.text();
        EXPECT_NEAR(before.bps / kBefore, 1.0, 1e-5);
        EXPECT_NEAR(later.bps / kAfter, 1.0, 1e-5);
    });
}

} // namespace

namespace {

// Program 1 of rig_a (input 100) and program 12 of rig_b (input 101) in
// one output, each input at its stream's rate. rig_b's sender stops (its
// stream is lost) and later starts again from the file's start (a new time
// base). Over a capture from the output's start that spans both and more
// than a second after each, the output keeps its rate by arrival; program
// 1, whose input streams throughout, is untouched: its PCRs at most 40 ms
// apart by value and on their positions, none flagged, and no continuity
// error on its PIDs; program 12 has one PCR flagged, where its own input's
// clock started again.
TEST_F(RigStream, AnInputThatStopsAndComesBackLeavesTheOtherInputsProgramUntouched)
{
    run_undisturbed([&] {
        constexpr int kBps = 8000000;
        rig::net n;
        rig::card c(n, store_json(program_of_each_input_out(3000000, 4000000, kBps)));
        ASSERT_TRUE(c.wait_ready()) << c.log();
        sink out(n, {{"239.35.2.1", 6001, false}});
        replay a(n, streams_ / "rig_a.ts", 0x100, dir_, "239.35.1.1:5000", true);
        auto start_b = [&] {
            std::error_code ec;
            fs::remove(dir_ / "rig_b.ts", ec); // a link of an earlier run of its sender
            return std::make_unique<replay>(n, streams_ / "rig_b.ts", 0x200, dir_, "239.35.1.2:5002", false);
        };
        std::unique_ptr<replay> b = start_b();
        auto packets = [&] { return out.with(0, [](mcfrig::sink_check &k) { return k.packets; }); };
        // `seconds` more of the output's packets.
        auto more = [&](double seconds) {
            const uint64_t until = packets() + uint64_t(seconds * kBps / 1504);
            return wait_until([&] { return packets() >= until; }, 60s);
        };
        auto streams_of = [&](int id) { return "MCF: Input " + std::to_string(id) + " is now streaming."; };
        bool flowing = carries_pid(out, 0x100) && carries_pid(out, 0x202) && more(0.5);
        bool lost = false, back = false;
        if (flowing) {
            flowing = more(1.0);
            b->stop();
            lost = c.wait_for_log("MCF: Input 101 stream lost.") && more(1.5);
            b = start_b();
            back = wait_until(
                       [&] {
                           const std::string log = c.log();
                           size_t count = 0;
                           for (size_t at = log.find(streams_of(101)); at != std::string::npos;
                                at = log.find(streams_of(101), at + 1))
                               ++count;
                           return count >= 2;
                       },
                       60s) &&
                   more(1.5);
        }
        out.stop();
        b.reset();
        const std::string log = stop_card(c);
        ASSERT_TRUE(flowing) << log;
        EXPECT_TRUE(lost) << log;
        EXPECT_TRUE(back) << log;
        const mcfrig::sink_check &k = *out[0].check;
        const tscheck::report rep = measured(*out[0].check, kBps, "the whole run");
        const tscheck::pcr_measure *m = rep.pcr(0x100);
        ASSERT_NE(m, nullptr) << rep.text();
        EXPECT_GT(m->intervals, 150u) << rep.text();
        EXPECT_EQ(m->flagged, 0u) << rep.text();
        EXPECT_EQ(m->steps, 0u) << rep.text();
        EXPECT_EQ(m->intervals_off, 0u) << rep.text();
        EXPECT_LE(m->worst_position_ns, tscheck::kPcrAccuracyNs) << rep.text();
        const tscheck::pcr_measure *m12 = rep.pcr(0x202);
        ASSERT_NE(m12, nullptr) << rep.text();
        EXPECT_EQ(m12->flagged, 1u) << rep.text();
        EXPECT_EQ(m12->steps, 0u) << rep.text();
        for (const std::string &f : rep.failures())
            EXPECT_NE(f.rfind("rate:", 0), 0u) << f << "\n" << rep.text();
        const std::vector<pcr_seen> v = pcrs_in(k.bytes, 0x100);
        for (size_t i = 1; i < v.size(); ++i) {
            const uint64_t d = (v[i].value + 2576980377600ull - v[i - 1].value) % 2576980377600ull;
            EXPECT_LE(d, 1080000u) << "PCR " << i << " of PID 0x100, at packet " << v[i].pos;
        }
        for (int pid : {0x100, 0x101})
            EXPECT_EQ(k.cc_errors_at.count(pid), 0u) << k.cc_report();
    });
}

} // namespace

namespace {

// ---- sources as real encoders, multiplexers and networks make them ----

// A sender of one of the rig's inputs: tsloop with `options` (tsloop.h).
// The loop files (rig_loop.ts, rig_fast.ts, rig_three.ts) loop in 4.8 s,
// each loop's PES at the same distances from their PCRs; rig_a.ts at its
// own span.
struct real_sender {
    const char *file;
    std::vector<std::string> options;
    int configured; // the input's configured rate
    // Over SRT: tsloop's stream relayed by srt-live-transmit (a caller,
    // its default latency) to the input, an SRT listener.
    bool srt = false;
};

// srt-live-transmit in the generator namespace: UDP from tsloop on the
// loopback to an SRT listener of the card's.
class srt_relay {
public:
    srt_relay(const rig::net &n, int from_port, int to_port, const fs::path &log)
        : pid_(rig::start_program(
              in_generator(n, rig::as_sender({"srt-live-transmit", "-q", "udp://:" + std::to_string(from_port),
                                              std::string("srt://") + rig::card_in_addr + ":" +
                                                  std::to_string(to_port) + latency()})),
              log.string()))
    {}
    ~srt_relay() { rig::stop_program(pid_); }
    srt_relay(const srt_relay &) = delete;
    srt_relay &operator=(const srt_relay &) = delete;

private:
    // KD_RIG_SRT_LATENCY (ms): the caller's latency, else its default.
    static std::string latency()
    {
        const char *ms = std::getenv("KD_RIG_SRT_LATENCY");
        return ms && std::atoi(ms) > 0 ? "?latency=" + std::to_string(std::atoi(ms)) : "";
    }
    pid_t pid_;
};

// A program of the output: its input (0: input 100), number, PCR PID and
// elementary streams. `kept`: its source's clock kept whole, every PES as
// far from its PCR as where it started (within 1 ms).
struct real_program {
    size_t input;
    int number, pcr_pid;
    std::set<int> es;
    bool kept;
    int as = 0; // its number in the output (0: its own); its PIDs there are those above
    std::vector<std::pair<int, int>> pids{};
};

struct real_case {
    const char *name;
    std::vector<real_sender> senders; // inputs 100, 101...
    int bps;                          // the output's
    std::vector<real_program> programs;
    double seconds;                  // at least, of the output: past every event of its senders
    std::vector<std::string> logged; // lines the card logs, each once
    unsigned flagged;                // flagged PCRs a program may have: its own input's breaks
    std::set<int> losses;            // PIDs whose counters may jump: packets too late to go out, dropped
    // PIDs of a program whose input went silent for longer than it may be
    // late: the hole the card leaves where it dropped what came too late
    // (no PCR, no PTS, the PCR on by its length unflagged: the program's
    // clock went on) is its input's, not the card's.
    std::set<int> silent;
    // PIDs whose PES may be further apart than the check allows, all else
    // of them judged: what the card keeps of them is chance.
    std::set<int> sparse = {};
    // > 0: a failover. The first sender stops once the output carried this
    // many seconds, and the last of `senders`, another encoder (its own
    // time base, counters and clock), takes its input's group over 40 ms
    // later, without the discontinuity indicator: each PCR PID of the
    // input flagged once, where the new time base starts. (It is started
    // with the card, ready to send: a program's start takes a busy
    // machine longer than the card's silence before it counts its input
    // lost.)
    double failover_s = 0;
    // > 0 with a failover: the second encoder stops once the output carried
    // this many seconds more, and the first comes back 40 ms later, its
    // file played afresh (its time base from the loop's start again, its
    // counters their own): each PCR PID of the input flagged once more,
    // where it comes back.
    double back_s = 0;
};
void PrintTo(const real_case &c, std::ostream *os) { *os << c.name; }

// A sender's ppm option: "--clock-ppm" (`program` 0) or program
// `program`'s "--program-ppm"; 0 where it has none.
double option_ppm(const real_sender &s, int program)
{
    for (size_t i = 0; i + 1 < s.options.size(); ++i) {
        const std::string &value = s.options[i + 1];
        if (program == 0 && s.options[i] == "--clock-ppm")
            return std::atof(value.c_str());
        if (program != 0 && s.options[i] == "--program-ppm" && std::atoi(value.c_str()) == program)
            return std::atof(value.c_str() + value.find(':') + 1);
    }
    return 0;
}

bool is_loop(const std::string &file)
{
    return file == "rig_loop.ts" || file == "rig_fast.ts" || file == "rig_three.ts";
}

// Lines no case may log but where it says so: a valid stream raises no PCR
// lock alarm, a stream's own clock breaks nowhere but where a case says,
// and an output with room for its programs drops nothing.
const char *const kNeverLogged[] = {"PCR lost lock alarm SET", "its PCRs stepped unannounced", "packet pool full",
                                    "packet queue full", "overbooked"};

// Lines a case logs only where it says so, once.
const char *const kOnlyWhereSaid[] = {"came too late to go out in time", "runs faster or slower than its PCRs"};

// What one run of a case left: its output as the sink got it from its
// first packet, the card's log, what its senders said, and how long the
// machine held the card's CPUs (`held_s`) or a sender (`sender_held_ms`,
// as tsloop says it) up.
struct real_run {
    bool flowing = false, enough = false, logged = false;
    std::string log, said;
    std::unique_ptr<mcfrig::sink_check> check;
    double held_s = 0, held_second_s = 0, sender_held_ms = 0;
    std::vector<double> paused_ms; // each sender's longest hold-up
    // A failover's silence became a loss of the input's stream: the
    // machine held the second encoder's start up beyond the card's 197 ms
    // (the output stands then, and starts afresh when the input streams).
    bool failover_lost = false;

    // Whether the machine held the run up beyond what the card rides out:
    // a sender held up (tsloop says so from 50 ms on, near the 60 ms a
    // late input's packets have to go out on their place), or the card's
    // CPUs for more than 20 ms (a 1 s window 2 % short).
    bool disturbed() const { return sender_held_ms > 0 || held_s > 0.020 || failover_lost; }
};

// The longest a sender said it was held up ("held up, the stream paused
// for N ms"), in ms.
double sender_held_ms(const std::string &said)
{
    const std::string tag = "held up, the stream paused for ";
    double most = 0;
    for (size_t at = said.find(tag); at != std::string::npos; at = said.find(tag, at + 1))
        most = std::max(most, std::atof(said.c_str() + at + tag.size()));
    return most;
}

// The output of a case's programs, its senders started once the card is
// ready, judged from the output's first packet (every program's first PCR
// on it included) for the case's time: the stream check with its rate by
// arrival (within 1 % in every 1 s window, at most a batch above in every
// 100 ms); every PCR on its position and none flagged but at its own
// input's breaks; each kept program's PES as far from its PCR as where
// they started, to 1 ms; no counter jump but where the card dropped what
// came too late, which it logs.
//
// A run the machine held up beyond what the card rides out (see
// real_run::disturbed) tells little of the card's timing: the case runs
// again, three times at most, and the last is judged with what the machine
// did on top of the limits it makes up for: its 1 s windows
// (arrival_limits), and its PES, which may come as much later as the
// machine held a sender and the card up beyond the card's 60 ms.
class RigRealSource : public RigStream, public ::testing::WithParamInterface<real_case> {
protected:
    real_run run_once(const real_case &rc, double seconds)
    {
        real_run r;
        const size_t inputs = rc.senders.size() - (rc.failover_s > 0 ? 1 : 0);
        std::vector<int> configured;
        for (size_t i = 0; i < inputs; ++i)
            configured.push_back(rc.senders[i].configured);
        std::vector<input_program> routed;
        for (const real_program &p : rc.programs)
            routed.push_back({p.input, p.number, p.as, p.pids});
        store_rows rows = programs_out(configured, routed, rc.bps);
        for (size_t i = 0; i < inputs; ++i) {
            if (!rc.senders[i].srt)
                continue;
            const int id = int(100 + i);
            for (auto &[key, value] : rows)
                if (key == input(id, "ip_address"))
                    value = "0.0.0.0";
            rows.insert(rows.end(), {{input(id, "srt_enabled"), "On"}, {input(id, "srt_connect"), "Listener"}});
        }
        rig::net n;
        rig::card c(n, store_json(rows));
        if (!c.wait_ready()) {
            r.log = c.log();
            return r;
        }
        sink out(n, {{"239.35.2.1", 6001, false}});
        // Judged as it comes: a capture of minutes kept whole would stop
        // the sink while it grew, beyond what its socket holds.
        out.with(0, [](mcfrig::sink_check &k) { return k.keep_bytes = false; });
        witness_->reset();
        std::vector<std::unique_ptr<loop_sender>> senders;
        std::vector<std::unique_ptr<srt_relay>> relays;
        auto start_sender = [&](size_t i, size_t input, const fs::path &dir, bool on_usr1) {
            std::vector<std::string> options = rc.senders[i].options;
            if (on_usr1)
                options.insert(options.begin(), "--start-on-usr1");
            if (is_loop(rc.senders[i].file))
                options.insert(options.begin(), {"--period", "4.8"});
            std::string to = input_group(input) + ":" + input_port(input);
            if (rc.senders[i].srt) {
                const int port = 7000 + 2 * int(input);
                relays.push_back(std::make_unique<srt_relay>(n, port, std::stoi(input_port(input)),
                                                             dir / ("srt-" + std::to_string(port) + ".log")));
                to = "127.0.0.1:" + std::to_string(port);
            }
            senders.push_back(std::make_unique<loop_sender>(n, streams_ / rc.senders[i].file, options, dir, to));
        };
        for (size_t i = 0; i < inputs; ++i)
            start_sender(i, i, dir_, false);
        if (rc.failover_s > 0) {
            fs::create_directories(dir_ / "takeover");
            start_sender(rc.senders.size() - 1, 0, dir_ / "takeover", true);
        }
        if (rc.back_s > 0) {
            fs::create_directories(dir_ / "back");
            start_sender(0, 0, dir_ / "back", true);
        }
        auto packets = [&] { return out.with(0, [](mcfrig::sink_check &k) { return double(k.packets); }); };
        r.flowing = wait_until(
            [&] {
                return out.with(0, [&](mcfrig::sink_check &k) {
                    return std::all_of(rc.programs.begin(), rc.programs.end(),
                                       [&](const real_program &p) { return k.pids.count(p.pcr_pid) > 0; });
                });
            },
            60s);
        if (r.flowing && rc.failover_s > 0) {
            r.flowing = wait_until([&] { return packets() >= rc.failover_s * rc.bps / 1504; },
                                   std::chrono::seconds(int(rc.failover_s) * 3 + 30));
            senders[0]->stop();
            // The silence of the failover itself, not a wait for anything.
            std::this_thread::sleep_for(40ms);
            r.flowing = r.flowing && senders[inputs]->go();
        }
        if (r.flowing && rc.back_s > 0) {
            r.flowing = wait_until([&] { return packets() >= (rc.failover_s + rc.back_s) * rc.bps / 1504; },
                                   std::chrono::seconds(int(rc.back_s) * 3 + 30));
            senders[inputs]->stop();
            std::this_thread::sleep_for(40ms);
            r.flowing = r.flowing && senders.back()->go();
        }
        if (r.flowing) {
            r.enough = wait_until([&] { return packets() >= seconds * rc.bps / 1504; },
                                  std::chrono::seconds(int(seconds) * 3 + 30));
            r.logged = wait_until(
                [&] {
                    const std::string log = c.log();
                    return std::all_of(rc.logged.begin(), rc.logged.end(),
                                       [&](const std::string &l) { return log.find(l) != std::string::npos; });
                },
                30s);
        }
        out.stop();
        r.held_s = witness_->held_s();
        r.held_second_s = witness_->held_in_a_second_s();
        for (auto &s : senders) {
            s->stop();
            r.said += s->said();
            r.paused_ms.push_back(sender_held_ms(s->said()));
            r.sender_held_ms = std::max(r.sender_held_ms, r.paused_ms.back());
        }
        relays.clear();
        r.log = stop_card(c);
        r.failover_lost = rc.failover_s > 0 && r.log.find("MCF: Input 100 stream lost.") != std::string::npos;
        r.check = std::move(out[0].check);
        return r;
    }

    void judge(const real_case &rc, real_run &r)
    {
        ASSERT_TRUE(r.flowing) << r.log << r.said;
        EXPECT_TRUE(r.enough) << r.said;
        EXPECT_TRUE(r.logged) << r.log;
        mcfrig::sink_check &k = *r.check;
        if (is_loop(rc.senders[0].file))
            k.loop_period_s = 4.8;
        for (const real_program &p : rc.programs)
            if (const double ppm = option_ppm(rc.senders[p.input], p.number); ppm != 0)
                k.loop_clock_ppm[p.pcr_pid] = ppm;
        arrival_limits(k, rc.bps, *witness_);
        RecordProperty("the machine held the card's CPUs up (ms)", std::to_string(r.held_s * 1e3));
        RecordProperty("within a second (ms)", std::to_string(r.held_second_s * 1e3));
        RecordProperty("the machine held a sender up (ms)", std::to_string(r.sender_held_ms));
        const tscheck::report rep = k.measure();
        RecordProperty("1 s windows, most % off", std::to_string(rep.arrival_1s.worst_pct));
        RecordProperty("1 s windows, most % short beyond the machine", std::to_string(rep.arrival_1s.short_pct));
        RecordProperty("100 ms windows, most packets above", std::to_string(rep.arrival_100ms.most_above));
        RecordProperty("most ms ahead of its time", std::to_string(rep.ahead_ms));
        RecordProperty("the card's data threads waited for a CPU (ms)", std::to_string(witness_->waited_s() * 1e3));
        RecordProperty("data threads watched", std::to_string(witness_->watched()));
        // Each program's clock against the output's bytes, 10 s at a time.
        for (const real_program &p : rc.programs) {
            std::string each;
            for (const double ppm : k.pcr_offsets_ppm(p.pcr_pid, rc.bps, 10))
                each += (each.empty() ? "" : " ") + std::to_string(ppm).substr(0, 6);
            RecordProperty("PCR PID " + std::to_string(p.pcr_pid) + ": its clock each 10 s (ppm)", each);
        }
        // Counters jump only where the card dropped packets too late to go out.
        std::vector<std::string> f = rep.failures();
        if (std::all_of(k.cc_errors_at.begin(), k.cc_errors_at.end(),
                        [&](const auto &e) { return rc.losses.count(e.first) > 0; }))
            f.erase(
                std::remove_if(f.begin(), f.end(),
                               [](const std::string &l) { return l.find(" continuity errors") != std::string::npos; }),
                f.end());
        auto names_one_of = [](const std::string &l, const std::set<int> &pids) {
            return std::any_of(pids.begin(), pids.end(), [&](int pid) {
                char name[16];
                std::snprintf(name, sizeof name, " 0x%x:", unsigned(pid));
                return l.find(name) != std::string::npos;
            });
        };
        f.erase(std::remove_if(f.begin(), f.end(),
                               [&](const std::string &l) {
                                   const bool gaps = l.find(" gaps over ") != std::string::npos;
                                   return ((gaps || l.find(" steps without ") != std::string::npos) &&
                                           names_one_of(l, rc.silent)) ||
                                          (gaps && l.rfind("PTS ", 0) == 0 && names_one_of(l, rc.sparse));
                               }),
                f.end());
        EXPECT_EQ(f, std::vector<std::string>{}) << rep.text() << k.cc_report() << "\n" << r.said << r.log;
        const double pts_pcr_ms = 1.0 + std::max(0.0, r.sender_held_ms + r.held_s * 1e3 - 60);
        // Each kept program's restamped clock against the output's bytes
        // (on the card's clock, this machine's), less its source's against
        // this machine's. The programs of one input keep their clocks apart
        // as their sources are: the same for each, within 0.5 ppm. (Where
        // the input's delivery takes them all, as the card learns its first
        // clock in the first seconds, is the PTS-PCR's to judge.)
        std::map<size_t, double> first_off; // by input
        for (const real_program &p : rc.programs) {
            if (!p.kept || !rep.pcr(p.pcr_pid))
                continue;
            const real_sender &sender = rc.senders[p.input];
            const double source =
                             ((1 + option_ppm(sender, 0) * 1e-6) * (1 + option_ppm(sender, p.number) * 1e-6) - 1) * 1e6,
                         off = k.pcr_offset_ppm(p.pcr_pid, rc.bps) - source;
            RecordProperty("program " + std::to_string(p.as ? p.as : p.number) +
                               " restamped clock off its source's (ppm)",
                           std::to_string(off));
            if (const auto [first, added] = first_off.try_emplace(p.input, off); !added) {
                EXPECT_NEAR(off, first->second, 0.5) << "program " << p.number << " of input " << p.input << "\n"
                                                     << rep.text();
            }
        }
        for (const real_program &p : rc.programs) {
            const int number = p.as ? p.as : p.number;
            SCOPED_TRACE("program " + std::to_string(number));
            EXPECT_EQ(k.pmt[number].pcr_pid, p.pcr_pid);
            EXPECT_EQ(k.pmt[number].es, p.es);
            const tscheck::pcr_measure *m = rep.pcr(p.pcr_pid);
            ASSERT_NE(m, nullptr) << rep.text();
            RecordProperty("program " + std::to_string(number) + " PCR clock offset (ppm)",
                           std::to_string(m->offset_ppm));
            EXPECT_GT(m->intervals, 40u) << rep.text();
            // A sender held up goes on where it stopped (tsloop): late for
            // good by more than 250 ms, its input's clock starts again
            // there, flagged.
            // The machine holding the card's output up for longer than it
            // catches up from starts its slots afresh, which it logs: every
            // program's next PCR flagged there.
            const bool paused = p.input < r.paused_ms.size() && r.paused_ms[p.input] > 200;
            const bool afresh = r.log.find("they start afresh") != std::string::npos;
            const unsigned failovers = p.input == 0 ? (rc.failover_s > 0 ? 1u : 0u) + (rc.back_s > 0 ? 1u : 0u) : 0;
            EXPECT_GE(m->flagged, failovers) << rep.text();
            EXPECT_LE(m->flagged, (p.kept ? failovers : rc.flagged) + (paused ? 1u : 0u) + (afresh ? 1u : 0u))
                << rep.text() << r.said << r.log;
            EXPECT_EQ(m->steps, rc.silent.count(p.pcr_pid) ? m->steps : 0u) << rep.text();
            if (!p.kept)
                continue;
            for (int es : p.es) {
                const tscheck::pts_pcr_measure *d = rep.pts_pcr_of(es);
                ASSERT_NE(d, nullptr) << "PID " << es << "\n" << rep.text();
                RecordProperty("PID " + std::to_string(es) + " PTS-PCR drift (ms)", std::to_string(d->drift_ms));
                EXPECT_GT(d->pes, 20u) << "PID " << es;
                EXPECT_LE(d->drift_ms, pts_pcr_ms) << "PID " << es << "\n" << rep.text() << r.said;
            }
        }
        for (const char *line : kNeverLogged) {
            if (std::none_of(rc.logged.begin(), rc.logged.end(),
                             [&](const std::string &l) { return l.find(line) != std::string::npos; })) {
                EXPECT_EQ(r.log.find(line), std::string::npos) << line << "\n" << r.log;
            }
        }
        for (const char *line : kOnlyWhereSaid) {
            size_t count = 0;
            for (size_t at = r.log.find(line); at != std::string::npos; at = r.log.find(line, at + 1))
                ++count;
            const bool said_so = std::any_of(rc.logged.begin(), rc.logged.end(),
                                             [&](const std::string &l) { return l.find(line) != std::string::npos; });
            EXPECT_EQ(count, said_so ? 1u : 0u) << line << "\n" << r.log;
        }
    }
};

TEST_P(RigRealSource, TheOutputKeepsItsRateAndEachProgramItsSourcesClock)
{
    const real_case &rc = GetParam();
    const double seconds = std::max<double>(rc.seconds, env_int("KD_RIG_SECONDS", 5));
    for (const real_sender &s : rc.senders)
        if (!fs::exists(streams_ / s.file))
            GTEST_SKIP() << "the rig's file " << s.file << " was not made";
    // A run of minutes is judged as it went: some hold-up of the machine
    // comes in any minutes of it (what the judgement allows for them).
    for (int attempt = 1;; ++attempt) {
        real_run r = run_once(rc, seconds);
        if (!r.disturbed() || attempt == 3 || seconds > 60) {
            RecordProperty("runs", std::to_string(attempt));
            judge(rc, r);
            return;
        }
        char why[160];
        std::snprintf(why, sizeof why, "%s: the machine held the card's CPUs up %.1f ms, a sender %.0f ms", rc.name,
                      r.held_s * 1e3, r.sender_held_ms);
        run_again(why, attempt + 1);
    }
}

// rig_loop's programs: 1 (PMT 0x1200, video 0x300 with the PCRs, audio
// 0x301) and 2 (PMT 0x1201, 0x302, 0x303), some 1.6 Mbit/s each, in runs
// at the multiplex's 4 Mbit/s; rig_a's 1 and 2 at 3 Mbit/s (0x100...).
// Outputs of two inputs have room for both inputs' runs at once, so that
// a program kept waits for no other.
const std::set<int> kLoop1 = {0x300, 0x301}, kLoop2 = {0x302, 0x303};
const real_sender kPlain = {"rig_loop.ts", {}, 4000000};

// Two encoders whose clocks differ (the second `ppm` fast against the
// first, which runs on this machine's clock, as the card): each program
// keeps its own for as long as a restamp on another would move it past
// 1 ms.
real_case two_clocks(const char *name, const char *ppm, double seconds)
{
    return {name,    {kPlain, {"rig_loop.ts", {"--clock-ppm", ppm}, 4000000}},
            8400000, {{0, 1, 0x300, kLoop1, true}, {1, 2, 0x302, kLoop2, true}},
            seconds, {},
            0,       {},
            {}};
}

// Input 101 held up at 3 s for `ms`, then sending what it held at once,
// beside input 100, whose program stays untouched. What of the backlog
// comes later than the card waits for a late input goes whole, logged.
real_case held(const char *name, const char *hold, std::vector<std::string> logged, std::set<int> losses)
{
    return {name,    {kPlain, {"rig_loop.ts", {"--hold-at", hold}, 4000000}},
            8400000, {{0, 1, 0x300, kLoop1, true}, {1, 2, 0x302, kLoop2, false}},
            8,       std::move(logged),
            0,       losses,
            losses};
}

INSTANTIATE_TEST_SUITE_P(
    Sources, RigRealSource,
    ::testing::Values(
        two_clocks("TwoClocks60PpmApart", "60", 25), two_clocks("TwoClocks300PpmApart", "300", 10),
        // Three encoders at -30, +30 and 0 ppm against this machine's
        // clock, a program of each; the third's program 1 as program 3,
        // its PMT and PIDs moved beside the first's.
        real_case{
            "ThreeEncoders30PpmApart",
            {{"rig_loop.ts", {"--clock-ppm", "-30"}, 4000000}, {"rig_loop.ts", {"--clock-ppm", "30"}, 4000000}, kPlain},
            12600000,
            {{0, 1, 0x300, kLoop1, true},
             {1, 2, 0x302, kLoop2, true},
             {2, 1, 0x310, {0x310, 0x311}, true, 3, {{0x1200, 0x1210}, {0x300, 0x310}, {0x301, 0x311}}}},
            10,
            {},
            0,
            {},
            {}},
        // One input carrying three encoders' programs (rig_three: 1, 2
        // and 3 on 0x500-0x505, some 1.7 Mbit/s each, in a 6 Mbit/s
        // multiplex), each PCR on its video PID: a multiplexer that passes
        // their clocks through, at -30, +30 and 0 ppm against its own
        // (this machine's). The first heard times the input; each keeps
        // its own clock all the same.
        real_case{"OneInputThreeEncoders30PpmApart",
                  {{"rig_three.ts", {"--program-ppm", "1:-30", "--program-ppm", "2:30"}, 6000000}},
                  6300000,
                  {{0, 1, 0x500, {0x500, 0x501}, true},
                   {0, 2, 0x502, {0x502, 0x503}, true},
                   {0, 3, 0x504, {0x504, 0x505}, true}},
                  10,
                  {},
                  0,
                  {},
                  {}},
        // A multiplexer without a fixed rate (no null packets, some 3.2
        // Mbit/s), the input configured at its nominal 4.
        real_case{"VariableRate",
                  {{"rig_loop.ts", {"--vbr"}, 4000000}},
                  4200000,
                  {{0, 1, 0x300, kLoop1, true}, {0, 2, 0x302, kLoop2, true}},
                  10,
                  {},
                  0,
                  {},
                  {}},
        // Program 1's PCRs on a PID of their own, 80 ms apart (rig_fast,
        // whose null packets leave room for them: programs 1 and 2 on
        // 0x400-0x403 at 15 Mbit/s): the output keeps them within 40 ms
        // with PCRs of its own on that PID.
        real_case{"PcrOnItsOwnPid",
                  {{"rig_fast.ts", {"--pcr-pid", "0x1F0", "--pcr-period", "80"}, 15000000}},
                  15750000,
                  {{0, 1, 0x1F0, {0x400, 0x401}, true}, {0, 2, 0x402, {0x402, 0x403}, true}},
                  8,
                  {},
                  0,
                  {},
                  {}},
        // The multiplex re-multiplexed at 8 Mbit/s from its third second.
        real_case{"MultiplexRateUpFrom4To8",
                  {{"rig_loop.ts", {"--rate-at", "3:8000000"}, 4000000}},
                  8400000,
                  {{0, 1, 0x300, kLoop1, true}, {0, 2, 0x302, kLoop2, true}},
                  8,
                  {},
                  0,
                  {},
                  {}},
        // At 6 from the third second, at 3.3 from the sixth: below its
        // runs' 4 Mbit/s the multiplexer itself delays their packets (its
        // PES come later against their PCRs), so their distance is the
        // source's to change.
        real_case{"MultiplexRateFrom4To6To3_3",
                  {{"rig_loop.ts", {"--rate-at", "3:6000000", "--rate-at", "6:3300000"}, 4000000}},
                  6300000,
                  {{0, 1, 0x300, kLoop1, false}, {0, 2, 0x302, kLoop2, false}},
                  10,
                  {},
                  0,
                  {},
                  {}},
        // rig_loop's encoder stops at 4 s and a second one, 20 ppm fast,
        // takes over: its time base starts at the loop's start again, some
        // 4 s back, its counters their own. Its PES are as far from their
        // PCRs as the first one's at the same place in the loop.
        real_case{"AFailoverToASecondEncoder",
                  {kPlain, {"rig_loop.ts", {"--clock-ppm", "20"}, 4000000}},
                  4200000,
                  {{0, 1, 0x300, kLoop1, true}, {0, 2, 0x302, kLoop2, true}},
                  10,
                  {"MCF: Input 100: its PCRs stepped unannounced", "MCF: Input 100 PCR lost lock alarm SET"},
                  0,
                  {},
                  {},
                  {},
                  4},
        // The same, and the first encoder back at 8 s, its file played
        // afresh: flagged again where it comes back.
        real_case{"AFailoverToASecondEncoderAndBack",
                  {kPlain, {"rig_loop.ts", {"--clock-ppm", "20"}, 4000000}},
                  4200000,
                  {{0, 1, 0x300, kLoop1, true}, {0, 2, 0x302, kLoop2, true}},
                  12,
                  {"MCF: Input 100: its PCRs stepped unannounced", "MCF: Input 100 PCR lost lock alarm SET"},
                  0,
                  {},
                  {},
                  {},
                  4,
                  4},
        // rig_loop over SRT: its packets as SRT's receiver delivers them,
        // by its sender's time stamps and its latency. Its session's first
        // packets may come at once (what the relay kept while it
        // connected), some of them cut as a sender's surplus before any of
        // its PIDs went out: nothing a receiver sees of the output.
        real_case{"OverSrt",
                  {{"rig_loop.ts", {}, 4000000, true}},
                  4200000,
                  {{0, 1, 0x300, kLoop1, true}, {0, 2, 0x302, kLoop2, true}},
                  10,
                  {},
                  0,
                  {},
                  {}},
        held("Held300Ms", "3:300", {}, {}),
        held("Held1000Ms", "3:1000", {"MCF: Output 1: input 101 came too late to go out in time"}, kLoop2),
        // A file played out 7 times faster than its PCRs say (21 Mbit/s of
        // a 3 Mbit/s multiplex), the input configured at what it carries:
        // its programs kept on their PCRs' clock, what it sends beyond
        // that clock dropped, whole PES at counter jumps, each cut a
        // flagged PCR, told; never timed by arrival. Six of its seven
        // seconds go: its audio PES, long, seldom start in what is kept,
        // and which video PES start in what is kept is chance: program
        // 2's has been seen without one kept for 1.5 to 5 s on a busy
        // machine (program 1's within 0.7 s).
        real_case{"SentSevenTimesFasterThanItsPcrs",
                  {{"rig_a.ts", {"--speed", "7"}, 21000000}},
                  21000000,
                  {{0, 1, 0x100, {0x100, 0x101}, false}, {0, 2, 0x102, {0x102, 0x103}, false}},
                  8,
                  {"MCF: Input 100: its sender runs ahead of its PCRs"},
                  1000,
                  {0x100, 0x101, 0x102, 0x103},
                  {0x101, 0x103},
                  {0x102}}),
    [](const ::testing::TestParamInfo<real_case> &i) { return std::string(i.param.name); });

// Input 101's sender held up for 2 s, then all it held at once and on in
// time: no break of its clock, nor a sender off its PCRs (nothing of it
// logged, no PCR flagged); what can no longer go out in time is dropped
// at counter jumps, said once; program 1 untouched.
INSTANTIATE_TEST_SUITE_P(LongHold, RigRealSource,
                         ::testing::Values(held("Held2000Ms", "3:2000",
                                                {"MCF: Output 1: input 101 came too late to go out in time"}, kLoop2)),
                         [](const ::testing::TestParamInfo<real_case> &i) { return std::string(i.param.name); });

} // namespace

namespace {

// ---- the machine holding the card up ----

// Two encoders, the second 30 ppm fast, one program each (some 1.6 Mbit/s)
// into 8.4 Mbit/s, and the whole card stopped by the machine (SIGSTOP, as
// a busy host stops it) for 120 ms six times, 2.5 s apart, while its
// senders go on: its egress, multiplexer and ingress stand. The output
// rides each stop out (caught up 5 % above its rate before the next): its
// slots never start afresh, no PCR is flagged, every PCR on its position;
// it loses nothing: no counter jumps; PCRs and tables on time by position;
// no "overbooked", no full pool or queue, no late input; each hold-up told
// as such. (Its rate by arrival is not judged: the stops take what they
// take.) Caught up at half a percent, the stops added up to its slots
// starting afresh twice.
TEST_F(RigStream, TheCardHeldUpByTheMachineLosesNothingItHadRoomFor)
{
    run_undisturbed([&] {
        if (!fs::exists(streams_ / "rig_loop.ts"))
            GTEST_SKIP() << "the rig's loop file was not made";
        rig::net n;
        rig::card c(n, store_json(programs_out({4000000, 4000000}, {{0, 1}, {1, 2}}, 8400000)));
        ASSERT_TRUE(c.wait_ready()) << c.log();
        sink out(n, {{"239.35.2.1", 6001, false}});
        loop_sender a(n, streams_ / "rig_loop.ts", {"--period", "4.8"}, dir_, input_group(0) + ":" + input_port(0));
        loop_sender b(n, streams_ / "rig_loop.ts", {"--period", "4.8", "--clock-ppm", "30"}, dir_,
                      input_group(1) + ":" + input_port(1));
        ASSERT_TRUE(carries_pid(out, 0x300) && carries_pid(out, 0x302)) << stop_card(c);
        std::this_thread::sleep_for(1s);
        for (int stop = 0; stop < 6; ++stop) {
            kill(c.host_pid(), SIGSTOP);
            std::this_thread::sleep_for(120ms);
            kill(c.host_pid(), SIGCONT);
            std::this_thread::sleep_for(2500ms);
        }
        std::this_thread::sleep_for(1s);
        out.stop();
        a.stop();
        b.stop();
        const std::string log = stop_card(c);
        mcfrig::sink_check &k = *out[0].check;
        k.loop_period_s = 4.8;
        k.rate_limit_pct.reset();
        k.above_limit_packets.reset();
        const tscheck::report rep = k.measure();
        EXPECT_EQ(rep.cc_errors, 0u) << k.cc_report();
        EXPECT_EQ(rep.pat.late, 0u) << rep.text();
        for (int pid : {0x300, 0x302}) {
            SCOPED_TRACE("PCR PID " + std::to_string(pid));
            const tscheck::pcr_measure *m = rep.pcr(pid);
            ASSERT_NE(m, nullptr) << rep.text();
            EXPECT_GT(m->intervals, 100u) << rep.text();
            EXPECT_EQ(m->intervals_off, 0u) << rep.text();
            EXPECT_EQ(m->steps, 0u) << rep.text();
            EXPECT_EQ(m->late, 0u) << rep.text();
            EXPECT_EQ(m->flagged, 0u) << rep.text();
        }
        for (const char *never : {"overbooked", "packet pool full", "packet queue full", "too long", "came too late",
                                  "stream lost", "start afresh", "runs ahead"})
            EXPECT_EQ(log.find(never), std::string::npos) << never << "\n" << log;
        EXPECT_NE(log.find("held up by the machine"), std::string::npos) << log;
    });
}

} // namespace
