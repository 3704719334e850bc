// Test-side control of the simulated board.
#include "board_sim.h"

#include <kerrow/path.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace fs = std::filesystem;

namespace boardsim {

// The order matters: the constructor fills regions_ in step with this table, region() uses one
// index for both, and the ingress code takes maps()[1] as its ring. A new row must not go ahead of
// "ts-ingress".
const std::vector<MapInfo> &maps()
{
    static const std::vector<MapInfo> m = {
        {0, 0, "bar0", 0xF0000000, 0x10000},
        {0, 1, "ts-ingress", 0xF1000000, 0x10000},
        {0, 2, "ts-egress", 0xF2000000, 0x200000},
        {0, 3, "embedder", 0xF3000000, 0x10000},
        {1, 0, "m30_decoder_0", 0xE0000000, 0x10000},
        {1, 1, "m30_decoder_1", 0xE0100000, 0x10000},
        {1, 2, "asi_ingress_0123", 0xE0200000, 0x10000},
        {1, 3, "asi_egress_0", 0xE0300000, 0x10000},
        {1, 4, "asi_egress_1", 0xE0400000, 0x10000},
        {2, 0, "anc_encoder_0123", 0xE0500000, 0x10000},
        {2, 1, "anc_decoder_0", 0xE0600000, 0x10000},
        {2, 2, "anc_decoder_1", 0xE0700000, 0x10000},
        {2, 3, "aud_encoder_0123", 0xE0800000, 0x10000},
        {2, 4, "aud_decoder_0", 0xE0900000, 0x10000},
        {3, 0, "aud_decoder_1", 0xE0A00000, 0x10000},
        {3, 1, "aud_decoder_2", 0xE0B00000, 0x10000},
        {3, 2, "aud_decoder_3", 0xE0C00000, 0x10000},
    };
    return m;
}

namespace {

void write_file(const std::string &path, const std::string &text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// Pads to at least eight digits: 0x10000 becomes "0x00010000". A full 64-bit value needs 19 of the
// 24 bytes.
std::string hex(uint64_t v)
{
    char b[24];
    std::snprintf(b, sizeof b, "0x%08llx", static_cast<unsigned long long>(v));
    return b;
}

// The mapping is shared, so whoever maps the same file sees the same bytes. The caller unmaps it
// with the same length.
void *map_sized(const std::string &path, size_t len)
{
    fs::create_directories(fs::path(path).parent_path());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The file must reach its full length before use: touching mapped pages beyond its end raises
    // SIGBUS.
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(len)) != 0)
        throw std::runtime_error("board simulator: cannot create " + path);
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // A mapping outlives its descriptor, so this is closed whether or not mmap succeeded.
    close(fd);
    if (p == MAP_FAILED)
        throw std::runtime_error("board simulator: cannot map " + path);
    return p;
}

// These must agree with the "ts-egress" row of maps(): consume_egress subtracts the base to turn a
// ring address into an offset.
constexpr uint32_t egress_phys = 0xF2000000, egress_size = 0x200000;
// The first block is treated apart in model(); the other four are the queues that play_embedder
// reads.
constexpr uint32_t pull_queue_blocks[] = {0xF000, 0x20, 0x120, 0x220, 0x320};

} // namespace

BoardSim::BoardSim(Options opt)
{
    fs::create_directories(kd::rooted("/run"));
    fs::create_directories(kd::rooted("/dev"));
    write_file(kd::rooted("/dev/mem"), "");
    // One PCI function: the board (vendor 0x10ee, device 0x7011) with its
    // first base address.
    write_file(kd::rooted("/proc/bus/pci/devices"), "0000\t80861237\t0\t0\t0\t0\t0\t0\t0\t0\n"
                                                    "0100\t10ee7011\t2b\tf0000000\t0\t0\t0\t0\t0\t0\t10000\n");

    board_ = static_cast<Board *>(map_sized(board_file(), sizeof(Board)));
    // The file may be left from an earlier run and keeps its old bytes when its size is unchanged,
    // so it is cleared before the mutex is set up.
    std::memset(static_cast<void *>(board_), 0, sizeof(Board));
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // The mutex lies in shared memory, and by default only threads of one process may use it.
    // Robust means that if an owner dies holding it, the next locker gets EOWNERDEAD instead of
    // waiting for good.
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&board_->mutex, &a);
    pthread_mutexattr_destroy(&a);
    set16(0x3000, opt.version);
    set16(0x3100, 2500 << 4); // 34 degrees
    set_lmk(true);

    for (const MapInfo &m : maps()) {
        uint8_t *p = nullptr;
        // Device 0 map 0 gets no region file, so region(0, 0) returns null.
        if (m.dev || m.map)
            p = static_cast<uint8_t *>(map_sized(region_file(m.dev, m.map), m.size));
        // The null entry is stored too, to keep the indexes in step with maps().
        regions_.emplace_back(p, m.size);
        if (!opt.uio)
            continue;
        std::string dev = "/sys/class/uio/uio" + std::to_string(m.dev);
        // Name, version and device node belong to the device, not the map, so they are written
        // once, at its first map.
        if (m.map == 0) {
            write_file(kd::rooted(dev + "/name"), m.dev == 0 ? "KDS KT-3300 simulated board\n" : "kt3300-queues\n");
            write_file(kd::rooted(dev + "/version"), "sim-1\n");
            write_file(kd::rooted("/dev/uio" + std::to_string(m.dev)), "");
        }
        std::string md = dev + "/maps/map" + std::to_string(m.map);
        write_file(kd::rooted(md + "/name"), std::string(m.name) + "\n");
        write_file(kd::rooted(md + "/addr"), hex(m.addr) + "\n");
        write_file(kd::rooted(md + "/size"), hex(m.size) + "\n");
    }
    setenv("KT3300_SIM", BOARDSIM_SEAM_PATH, 1);
}

BoardSim::~BoardSim()
{
    // The model thread reads and writes the mappings, so it has to be joined before they go.
    stop();
    unsetenv("KT3300_SIM");
    for (auto &[p, len] : regions_)
        if (p)
            munmap(p, len);
    munmap(board_, sizeof(Board));
}

void BoardSim::add_module(unsigned slot, uint16_t id)
{
    board_->modules[slot].present = 1;
    board_->modules[slot].regs[0xF1] = id;
}

// There is no separate presence flag to set here: the chip is given by the id in its register 1.
void BoardSim::add_chip(unsigned chn, uint16_t dev_id) { set_chip_reg(chn, 1, dev_id); }

// The registers are a sparse list of address and value pairs. A known address is overwritten in
// place, so each occurs once and chip_reg can stop at the first match.
void BoardSim::set_chip_reg(unsigned chn, uint32_t addr, uint16_t v)
{
    GspiChip &c = board_->chips[chn];
    for (uint32_t i = 0; i < c.count; ++i)
        if (c.addr[i] == addr) {
            c.val[i] = v;
            return;
        }
    // Both halves of the pair go to the slot at the old count, which grows only in the second
    // line; swapping the two lines would split the pair.
    c.addr[c.count] = addr;
    c.val[c.count++] = v;
}

uint16_t BoardSim::chip_reg(unsigned chn, uint32_t addr)
{
    const GspiChip &c = board_->chips[chn];
    for (uint32_t i = 0; i < c.count; ++i)
        if (c.addr[i] == addr)
            return c.val[i];
    // A register that was never set reads as 0, just like one set to 0.
    return 0;
}

void BoardSim::set_lmk(bool present, uint8_t addr)
{
    // The identification below is written even when the part is marked absent.
    board_->lmk.present = present;
    board_->lmk.addr = addr;
    // Identification: vendor 0x100B, product 0x32.
    board_->lmk.regs[0] = 0x10;
    board_->lmk.regs[1] = 0x0B;
    board_->lmk.regs[2] = 0x32;
    board_->lmk.regs[3] = 0x00;
}

std::vector<BusEvent> BoardSim::events() const
{
    // The count is read once; events logged after that are left out of this copy.
    uint32_t n = __atomic_load_n(&board_->log_count, __ATOMIC_ACQUIRE);
    if (n > log_capacity)
        throw std::runtime_error("board simulator: bus log overflow");
    return {board_->log, board_->log + n};
}

std::vector<BusEvent> BoardSim::events(uint8_t kind) const
{
    std::vector<BusEvent> out;
    for (const BusEvent &e : events())
        if (e.kind == kind)
            out.push_back(e);
    return out;
}

// The lock is held by a child process, so it acts as a foreign owner. On success the caller gets
// the child's pid and must kill and reap it, which also frees the lock; -1 means nothing is held.
pid_t BoardSim::hold_bus_lock() const
{
    // Built before the fork: if the model thread holds the heap's lock at that moment, an
    // allocation in the child could hang.
    std::string path = kd::rooted("/run/spi_lock");
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
        char ok = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 1 : 0;
        (void)!write(ready[1], &ok, 1);
        // The child must never return into the caller's code, and the lock lasts as long as it
        // lives.
        for (;;)
            pause();
    }
    // With the parent's write end closed, a child that dies early makes the read return 0 instead
    // of blocking for good.
    close(ready[1]);
    char ok = 0;
    // Waits until the child has the lock, so it blocks while another process holds it. A failed
    // fork is caught before the read.
    bool held = child > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
    if (child > 0 && !held) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    return held ? child : -1;
}

// Only the count goes back to zero; old entries stay in the array until overwritten.
void BoardSim::clear_events() { __atomic_store_n(&board_->log_count, 0, __ATOMIC_RELEASE); }

uint8_t *BoardSim::region(unsigned dev, unsigned map) const
{
    const auto &m = maps();
    for (size_t i = 0; i < m.size(); ++i)
        if (m[i].dev == dev && m[i].map == map)
            return regions_[i].first;
    return nullptr;
}

void BoardSim::produce_ingress(unsigned n, uint8_t tag)
{
    // The test's thread and the model thread may both produce; without the lock they could fill
    // the same slots.
    std::lock_guard lock(ingress_mutex_);
    uint8_t *ring = region(0, 1);
    unsigned frames = maps()[1].size / 256;
    // 0x680A is the low half of the word at 0x6808, so the index stored at the end is the one read
    // here next time.
    unsigned p = rd16(0x680A);
    for (unsigned i = 0; i < n; ++i, ++ingress_count_) {
        uint8_t *f = ring + 256 * p;
        std::memset(f, 0, 256);
        // A frame takes 256 bytes: a 12-byte header, a 188-byte packet and 56 bytes of zeros.
        f[0] = 12;
        f[3] = tag;
        uint8_t *pkt = f + 12;
        pkt[0] = 0x47;
        // The running count goes in with its high byte first, so 0x01020304 is stored as 01 02 03
        // 04. All producers advance it, but only the frames made here carry it.
        for (int b = 0; b < 4; ++b)
            pkt[4 + b] = static_cast<uint8_t>(ingress_count_ >> (24 - 8 * b));
        p = (p + 1) % frames;
    }
    // The index moves only after the frames are written, so a reader that follows it isn't led to
    // slots still being filled.
    set32(0x6808, p);
}

// The frames are copied as they are, header included, so the caller supplies 256 bytes for each of
// the n.
void BoardSim::produce_ingress_raw(const uint8_t *frames, unsigned n)
{
    std::lock_guard lock(ingress_mutex_);
    uint8_t *ring = region(0, 1);
    unsigned frames_in_ring = maps()[1].size / 256;
    unsigned p = rd16(0x680A);
    for (unsigned i = 0; i < n; ++i, ++ingress_count_) {
        std::memcpy(ring + 256 * p, frames + 256 * size_t(i), 256);
        p = (p + 1) % frames_in_ring;
    }
    set32(0x6808, p);
}

void BoardSim::feed_ingress(uint8_t tag, std::vector<uint8_t> packets, double bps)
{
    if (tag < 1 || tag > 4)
        return;
    std::lock_guard lock(ingress_mutex_);
    feed &f = feeds_[tag];
    f.packets = std::move(packets);
    // Cut to whole packets: 400 bytes become 376, which is two. run_feeds steps by 188 modulo this
    // size and would otherwise read across the end.
    f.packets.resize(f.packets.size() / 188 * 188);
    f.next = 0;
    // A rate of 0 is what makes run_feeds skip the feed, and so keeps it from taking a remainder
    // by an empty size. The tick and frame counters aren't reset, so they run on across a change
    // of packets.
    f.bps = f.packets.empty() ? 0 : bps;
    f.credit = 0;
}

uint64_t BoardSim::fed(uint8_t tag) const
{
    std::lock_guard lock(ingress_mutex_);
    return tag >= 1 && tag <= 4 ? feeds_[tag].frames : 0;
}

void BoardSim::run_feeds(double seconds)
{
    std::lock_guard lock(ingress_mutex_);
    uint8_t *ring = region(0, 1);
    const unsigned frames = maps()[1].size / 256;
    unsigned p = rd16(0x680A);
    bool wrote = false;
    for (uint8_t tag = 1; tag <= 4; ++tag) {
        feed &f = feeds_[tag];
        if (f.bps <= 0)
            continue;
        // Credit counts packets of 1504 bits. At 15,040,000 bit/s that is 10,000 a second, so a
        // pass of 50 microseconds earns 0.5. The cap is 51, so a stall of a second yields 51
        // packets, not 10,000.
        f.credit = std::min(f.credit + seconds * f.bps / 1504.0, f.bps / 1504.0 * 0.005 + 1.0);
        for (; f.credit >= 1.0; f.credit -= 1.0) {
            uint8_t *fr = ring + 256 * p;
            std::memset(fr, 0, 256);
            fr[0] = 12;
            fr[3] = tag;
            const uint32_t t = static_cast<uint32_t>(static_cast<uint64_t>(f.ticks27));
            for (int b = 0; b < 4; ++b)
                fr[4 + b] = static_cast<uint8_t>(t >> (24 - 8 * b));
            std::memcpy(fr + 12, f.packets.data() + f.next, 188);
            f.next = (f.next + 188) % f.packets.size();
            // Time stamp of the next packet, in ticks of 27 MHz: 2700 per packet at 15,040,000
            // bit/s. A double keeps the fractions from being lost, and the wrap at 2^32 keeps the
            // value within the four header bytes.
            f.ticks27 = std::fmod(f.ticks27 + 27000000.0 * 1504.0 / f.bps, 4294967296.0);
            ++f.frames;
            ++ingress_count_;
            p = (p + 1) % frames;
            wrote = true;
        }
    }
    if (wrote)
        set32(0x6808, p);
}

void BoardSim::start(EgressSink sink)
{
    // A second start is ignored, its sink included. The sink is set before the thread exists, so
    // the thread can read it without a lock.
    if (running_.exchange(true))
        return;
    sink_ = std::move(sink);
    thread_ = std::thread([this] { model(); });
}

void BoardSim::stop()
{
    // May be called twice or without a start. It must not be called from the sink, which runs on
    // the very thread being joined.
    if (!running_.exchange(false))
        return;
    thread_.join();
}

double BoardSim::egress_rate_bps(unsigned ch) const
{
    // The register holds round(166,330,368,000,000 / rate / 2) - 2048.
    const double word = double(wr32(0x4000 + ch * 0x400)) + 2048.0;
    // A zero register means no rate. Channel blocks lie 0x400 apart. A value of 8,314,470 gives
    // 8,316,518 with the offset, hence about 10,000,000 bit/s.
    return wr32(0x4000 + ch * 0x400) ? 166330368000000.0 / (2.0 * word) : 0.0;
}

void BoardSim::consume_egress(unsigned ch, double seconds)
{
    uint32_t ctl = wr32(0x4014 + ch * 0x400);
    if (!(ctl & 1))
        return;
    uint32_t slots = ctl >> 16, addr = wr32(0x4010 + ch * 0x400);
    // The word at 0x4018 holds the writer's index in its upper half and this side's read position
    // in its lower half, at 0x401A.
    uint32_t host = wr32(0x4018 + ch * 0x400) >> 16;
    uint32_t pos = rd16(0x401A + ch * 0x400);
    // The ring must lie wholly in the egress window: from its base 8192 slots of 256 bytes just
    // fit. Testing host against slots also refuses zero slots, on which the remainder below would
    // fail.
    if (addr < egress_phys || addr - egress_phys + uint64_t(slots) * 256 > egress_size || host >= slots || pos >= slots)
        return;
    const uint8_t *ring = region(0, 2) + (addr - egress_phys);
    const bool paced = paced_.load();
    if (paced)
        credit_[ch] += seconds * egress_rate_bps(ch) / 1504.0; // 188-byte packets
    // Unpaced, the ring is drained up to the writer's index in one pass.
    while (pos != host && (!paced || credit_[ch] >= 1.0)) {
        if (paced)
            credit_[ch] -= 1.0;
        if (sink_)
            sink_(ch, ring + 256 * pos);
        pos = (pos + 1) % slots;
        // Stored slot by slot and only after the sink has returned, so a slot isn't shown as read
        // while its packet is still in use.
        set16(0x401A + ch * 0x400, static_cast<uint16_t>(pos));
        consumed_[ch].fetch_add(1);
    }
    // An idle ring banks no more than a few milliseconds of packets: what
    // the FPGA would have read from an empty ring is gone. Packets still
    // waiting are owed, as the FPGA's clock ran on while this thread was
    // held up (a busy machine), and are read at the next pass.
    if (paced && pos == host)
        credit_[ch] = std::min(credit_[ch], egress_rate_bps(ch) / 1504.0 * 0.005 + 1.0);
}

void BoardSim::play_embedders(bool on, size_t keep)
{
    {
        std::lock_guard l(played_mutex_);
        keep_ = keep;
        for (auto &p : played_)
            p.clear();
    }
    // Switched on last, so that the first pass to play finds empty lists and the new limit.
    playing_.store(on);
}

std::vector<int32_t> BoardSim::played(unsigned n)
{
    std::lock_guard l(played_mutex_);
    // Takes the words out, so the next call returns only newer ones. A number above 3 gives an
    // empty list.
    return n < 4 ? std::exchange(played_[n], {}) : std::vector<int32_t>{};
}

void BoardSim::play_embedder(unsigned n, double seconds)
{
    // Queue registers of embedder n and the UIO map of its ring.
    static constexpr struct {
        uint32_t regs;
        unsigned dev, map;
    } kEmbedders[] = {{0x20, 2, 4}, {0x120, 3, 0}, {0x220, 3, 1}, {0x320, 3, 2}};
    const auto &e = kEmbedders[n];
    const uint32_t impe = wr32(e.regs + 4);
    // For 0x00100401 this gives 16 items of 1024 bytes, with the low four bits nonzero as play
    // requires. The mask leaves out bit 15, which model() tests by itself.
    const uint32_t items = impe >> 16, size = (impe >> 8 & 0x7F) << 8;
    const uint8_t *ring = region(e.dev, e.map);
    size_t ring_size = 0;
    for (const MapInfo &m : maps())
        if (m.dev == e.dev && m.map == e.map)
            ring_size = m.size;
    // Size is a multiple of 256, so the lower bound in effect refuses zero, by which the rate
    // would be divided. Credit is dropped so that a queue set up later doesn't begin with a burst.
    if (!(impe & 0xF) || !items || size < 64 || !ring || uint64_t(items) * size > ring_size) {
        play_credit_[n] = 0;
        return;
    }
    // 48,000 groups of 64 bytes a second: items of 1024 bytes go at 3000 a second, and the credit
    // is capped at 16.
    const double rate = 48000.0 * 64 / size;
    play_credit_[n] = std::min(play_credit_[n] + seconds * rate, rate * 0.005 + 1.0);
    // Under the board's lock: a reset stored meanwhile is not overwritten.
    if (pthread_mutex_lock(&board_->mutex) == EOWNERDEAD)
        pthread_mutex_consistent(&board_->mutex);
    uint16_t item = rd16(e.regs + 10);
    // Taken inside the board's lock; the other users of this mutex hold it alone, so the two can't
    // deadlock.
    std::lock_guard l(played_mutex_);
    std::vector<int32_t> &out = played_[n];
    for (; play_credit_[n] >= 1.0; play_credit_[n] -= 1.0) {
        // The register may hold a position beyond a ring that has since become shorter.
        item = static_cast<uint16_t>(item % items);
        // The words as the FPGA reads them while the processor writes.
        const auto *w = reinterpret_cast<const int32_t *>(ring + size_t(item) * size);
        for (uint32_t k = 0; k < size / 4; ++k)
            out.push_back(__atomic_load_n(&w[k], __ATOMIC_RELAXED));
        item = static_cast<uint16_t>((item + 1) % items);
    }
    // The limit counts groups of 16 words: a keep of 100 leaves 1600. The oldest words go first.
    const size_t words = keep_ * 16;
    if (out.size() > words)
        out.erase(out.begin(), out.end() - std::ptrdiff_t(words));
    set16(e.regs + 10, item);
    pthread_mutex_unlock(&board_->mutex);
}

void BoardSim::model()
{
    auto last = std::chrono::steady_clock::now();
    while (running_.load()) {
        const auto now = std::chrono::steady_clock::now();
        // Measured time, not the nominal sleep, drives the rates, so a late wake-up is made good.
        // It also runs on while paused, so resuming brings no burst for the pause.
        const double seconds = std::chrono::duration<double>(now - last).count();
        last = now;
        if (!paused_.load()) {
            consume_egress(0, seconds);
            consume_egress(1, seconds);
        }
        if (wr32(0x6804) & 0xF)
            run_feeds(seconds);
        // This rate is frames per pass, not per second: 2 means at most about 40,000 a second with
        // the sleep below.
        if (unsigned rate = ingress_rate_.load(); rate && (wr32(0x6804) & 0xF))
            produce_ingress(rate);
        const bool playing = playing_.load();
        for (uint32_t q : pull_queue_blocks) {
            // While playing, play_embedder moves these positions; the jump below would skip what
            // it has yet to record.
            if (playing && q != pull_queue_blocks[0])
                continue;
            uint32_t impe = wr32(q + 4);
            // The position jumps straight to the writer's index, as if all were read at once:
            // 0x00050002 at q + 8 becomes 0x00050005.
            if ((impe & 0xF) && (impe & 0x8000))
                set16(q + 10, static_cast<uint16_t>(wr32(q + 8) >> 16));
        }
        for (unsigned n = 0; playing && n < 4; ++n)
            play_embedder(n, seconds);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

} // namespace boardsim
