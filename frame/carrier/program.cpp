// Carrier image programming: the interconnect firmware check and update of
// every carrier over IFP (master, before discovery), and the parallel
// download of FPGA and microcontroller images over XSB (end of discovery).
#include "carrier_internal.h"

#include "../frame_internal.h"
#include "../system/system_internal.h"

#include <kd/env_ms.h>
#include <kerrow/log.h>
#include <kerrow/path.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kd::carrier {

namespace {
// The same string registers the alarm and raises it in ifp_step, so both uses must go through this
// constant.
constexpr const char *kXsbFail = "XSB Interconnect Fail";
constexpr const char *kXsbFailText = "Low level carrier interconnect failure detected. Check all cards are physically "
                                     "seated properly. Contact Support for further details.";
constexpr const char *kIfpFailText = "System was unable to verify or update low level carrier interconnect firmware. "
                                     "Please note carrier number in alarm and contact Support for resolution.";
// One-shot request: program_step deletes this file as soon as it sees it, so it forces programming
// for a single pass. The other marker below is only tested and stays in place.
constexpr const char *kProgramOnBoot = "/media/hd0/.solvera_program_on_boot";
constexpr const char *kVorptInitialized = "/tmp/vorpt_initialized";

// Frame types, packed by build_dl into the top three bits of the first header word.
constexpr unsigned BFRC_FPGA_PROG = 2, BFRC_BDM = 4;
// Command values for the six-bit field below the type. An FPGA image goes out as one START frame,
// then DATA frames, with STOP on its last chunk.
constexpr unsigned BFRC_STATUS_DATA = 0, BFRC_STATUS_START = 1, BFRC_STATUS_STOP = 2;
constexpr size_t kFpgaChunk = 1492; // a full 1514-byte frame
constexpr size_t kMcuChunk = 1488;  // after the 4-byte BDM record head
constexpr size_t kMinFile = 3000;
// Restarts allowed per slot and per stage, the first attempt not counted. download_mcu resets the
// count, so FPGA retries do not use up the microcontroller's share.
constexpr unsigned kMaxRestarts = 3;
// Default wait for one acknowledgement; KD_XSB_ACK_WAIT_MS in the environment overrides it.
constexpr int kAckBudgetMs = 20;
// Searched for in images not marked as Xilinx; whatever precedes the match is not sent.
constexpr uint8_t kLatticeSync[4] = {0xFF, 0xFF, 0xBD, 0xB3};

// Background-debug records for the carrier microcontroller, sent as given.
constexpr uint8_t kMcuMemSetup[244] = {
    0x00, 0x01, 0x00, 0x03, 0x2d, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x2c, 0x80, 0x01, 0x01, 0x04,
    0x00, 0x00, 0x01, 0x00, 0x03, 0x2d, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x18, 0x80, 0xfc, 0x0a,
    0x81, 0x14, 0x40, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x18, 0x80, 0xfc, 0x0a, 0x81, 0x10, 0x40, 0x00, 0x00,
    0x19, 0x00, 0x01, 0x00, 0x05, 0x18, 0x80, 0xfc, 0x0a, 0x80, 0x08, 0x43, 0x61, 0x16, 0x30, 0x00, 0x01, 0x00, 0x05,
    0x18, 0x80, 0xfc, 0x0a, 0x80, 0x0c, 0x56, 0x57, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x18, 0x80, 0xfc, 0x0a, 0x80,
    0x04, 0xe1, 0x09, 0x2c, 0x00, 0x00, 0x01, 0x00, 0x05, 0x18, 0x80, 0xfc, 0x0a, 0x80, 0x04, 0xe1, 0x09, 0x2c, 0x02,
    0x00, 0x01, 0x00, 0x05, 0x18, 0x80, 0xfc, 0x0a, 0x80, 0x00, 0x40, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x18,
    0x80, 0xfc, 0x0a, 0x80, 0x00, 0x04, 0x8d, 0x00, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x00, 0xa2, 0x00, 0x01,
    0x00, 0x05, 0x18, 0x80, 0xfc, 0x0a, 0x80, 0x04, 0xe1, 0x09, 0x2c, 0x02, 0x00, 0x01, 0x00, 0x05, 0x18, 0x80, 0xfc,
    0x0a, 0x80, 0x04, 0xe1, 0x09, 0x2c, 0x04, 0x00, 0x01, 0x00, 0x05, 0x18, 0x80, 0xfc, 0x0a, 0x80, 0x04, 0xe1, 0x09,
    0x2c, 0x04, 0x00, 0x01, 0x00, 0x05, 0x18, 0x80, 0xfc, 0x0a, 0x80, 0x00, 0x00, 0x8d, 0x00, 0x00, 0x00, 0x01, 0x00,
    0x05, 0x18, 0x80, 0xfc, 0x0a, 0x80, 0x04, 0x71, 0x09, 0x2c, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x00, 0xa2,
    0x00, 0x01, 0x00, 0x05, 0x18, 0x80, 0xfc, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// Sent with command 2 to each card, only after every microcontroller image has been acknowledged
// to its end.
constexpr uint8_t kMcuStart[36] = {0x00, 0x01, 0x00, 0x05, 0x28, 0x80, 0x00, 0x00, 0x08, 0x01, 0x40, 0x00,
                                   0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x28, 0x80, 0x00, 0x00, 0x08, 0x0f,
                                   0x40, 0x00, 0x04, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x0c, 0x00};
// Head of the first image record. send_mcu_first appends the first four image bytes to it, giving
// 14 bytes of data.
constexpr uint8_t kMcuFirstHead[10] = {0x00, 0x01, 0x00, 0x05, 0x18, 0x80, 0x40, 0x00, 0x00, 0x00};

// What to program in one slot. Unlike the progress data in firmware_dl_ptrs, this survives from
// the FPGA stage into the microcontroller stage, which needs data_path and type again.
struct firmware_dl_args {
    char name[64]; // empty: a free entry
    char data_path[64];
    // Low address byte of the card: slot in the high nibble, port in the low one, so slot 3 port 1
    // is 0x31. wait_ack recovers the slot from that high nibble, so an address that breaks the
    // layout would never match its acknowledgements.
    unsigned dest_vaddr;
    fpga_type type;
};

// A read-only private mapping of an image file.
struct mapped_file {
    int fd = -1;
    void *mmapp = nullptr;
    size_t mmapl = 0;
    mapped_file() = default;
    // A copy would unmap and close the same resources a second time.
    mapped_file(const mapped_file &) = delete;
    mapped_file &operator=(const mapped_file &) = delete;
    ~mapped_file() { reset(); }
    // Can be called repeatedly and on a half-built object: each resource is released only if held,
    // and the fields go back to their empty values. Pointers obtained from bytes() are invalid
    // afterwards.
    void reset()
    {
        if (mmapp)
            munmap(mmapp, mmapl);
        if (fd >= 0)
            close(fd);
        fd = -1;
        mmapp = nullptr;
        mmapl = 0;
    }
    const uint8_t *bytes() const { return static_cast<const uint8_t *>(mmapp); }
};

// Transfer progress of one slot, indexed like the arguments. The next byte to send is at
// img_length - img_remaining, so a restart only has to set img_remaining back.
struct firmware_dl_ptrs {
    mapped_file file;
    // Borrowed from the mapping in file, possibly past its start; it must not be used once file is
    // reset.
    const uint8_t *img_buff = nullptr;
    size_t img_length = 0;
    size_t img_remaining = 0;
    unsigned dbg_frames_tx = 0, dbg_frames_rx = 0, dbg_bytes_tx = 0, dbg_bytes_rx = 0;
    unsigned pgm_attempts = 0;
    // Set when the memory setup table is resent, because the next good acknowledgement then
    // answers the table and not image data.
    bool first_ack_on_restart = false;
    bool finished = false;
    // Leaves pgm_attempts alone, since a restart clears the traffic counters and must still count
    // towards the limit.
    void clear_counters() { dbg_frames_tx = dbg_frames_rx = dbg_bytes_tx = dbg_bytes_rx = 0; }
    void reset_all()
    {
        file.reset();
        img_buff = nullptr;
        img_length = img_remaining = 0;
        clear_counters();
        pgm_attempts = 0;
        first_ack_on_restart = finished = false;
    }
};

// The whole queue, indexed by hardware slot. targets must equal the number of used entries and
// finished the number completed in the current stage, because both stages loop until the two are
// equal.
struct download {
    std::array<firmware_dl_args, 8> args{};
    std::array<firmware_dl_ptrs, 8> ptrs;
    uint8_t targets = 0;
    uint8_t finished = 0;
    // Start is taken in the FPGA stage and end in the microcontroller stage, so the reported time
    // spans both.
    int64_t start_ms = 0, end_ms = 0;
    bool used(unsigned s) const { return args[s].name[0] != '\0'; }
};
// Shared by the queueing call, the download and all the helpers between them. No lock is taken, so
// cards must be queued and downloaded by one thread at a time.
download g_dl;

bool file_exists(const std::string &p)
{
    struct stat sb;
    return stat(p.c_str(), &sb) == 0;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Opens and maps a whole image file (at least kMinFile bytes).
bool map_image(const std::string &file, mapped_file &m)
{
    // Checked apart from open() so that a missing file gets its own log message.
    if (!file_exists(file)) {
        KD_LOG(KD_LOG_ERR, "[%s] File not found: %s\n", me(), file.c_str());
        return false;
    }
    // Overwrites the descriptor in m, so callers must pass an empty or freshly reset mapping.
    m.fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (m.fd < 0) {
        KD_LOG(KD_LOG_ERR, "[%s] Failed to open: %s\n", me(), file.c_str());
        return false;
    }
    struct stat sb;
    if (fstat(m.fd, &sb) != 0) {
        KD_LOG(KD_LOG_ERR, "[%s] Failed stat for: %s, %s\n", me(), file.c_str(), std::strerror(errno));
        m.reset();
        return false;
    }
    // Also keeps an empty file away from mmap, which rejects a zero length.
    if (size_t(sb.st_size) < kMinFile) {
        KD_LOG(KD_LOG_ERR, "[%s] File size too small: %s\n", me(), file.c_str());
        m.reset();
        return false;
    }
    void *p = mmap(nullptr, size_t(sb.st_size), PROT_READ, MAP_PRIVATE, m.fd, 0);
    if (p == MAP_FAILED) {
        KD_LOG(KD_LOG_ERR, "[%s] Failed mmap for: %s, %s\n", me(), file.c_str(), std::strerror(errno));
        m.reset();
        return false;
    }
    // Stored only after success: MAP_FAILED is not null, so reset() would otherwise try to unmap
    // it.
    m.mmapp = p;
    m.mmapl = size_t(sb.st_size);
    return true;
}

// One download frame: type, command, then the data.
int build_dl(xsb_pkt &pkt, unsigned dest_vaddr, unsigned type, unsigned cmd, const uint8_t *data, size_t len)
{
    // Zeroes the whole packet first, so no stale stack bytes remain in it.
    pkt = xsb_pkt{};
    xsb_mac(pkt.dst, 0xE00 | (dest_vaddr & 0xFF));
    xsb_mac(pkt.src, 0xE00 | st().bridge_byte);
    pkt.proto[0] = XSB_ETH_P_CONFIG >> 8;
    pkt.proto[1] = XSB_ETH_P_CONFIG & 0xFF;
    // Type in bits 31-29, command in bits 28-23. An FPGA frame (2) with STOP (2) gives 0x40000000
    // | 0x01000000 = 0x41000000, sent high byte first.
    const uint32_t w1 = (type & 7) << 29 | (cmd & 0x3F) << 23;
    const uint8_t head[8] = {uint8_t(w1 >> 24), uint8_t(w1 >> 16), uint8_t(w1 >> 8), uint8_t(w1), 0, 0,
                             uint8_t(len >> 8), uint8_t(len)};
    std::memcpy(pkt.data, head, 8);
    if (len)
        std::memcpy(pkt.data + 8, data, len);
    // 14 bytes of Ethernet header plus the 8-byte head. A full FPGA chunk gives 1492 + 22 = 1514,
    // so callers must not pass more data than that.
    return int(len) + 22;
}

bool send_dl(xsb_sock *s, unsigned slot, unsigned type, unsigned cmd, const uint8_t *data, size_t len)
{
    xsb_pkt pkt;
    const int n = build_dl(pkt, g_dl.args[slot].dest_vaddr, type, cmd, data, len);
    if (!send_frame(s, pkt, n))
        return false;
    // Counted only once the frame was handed over, so failed sends do not show in the totals.
    firmware_dl_ptrs &p = g_dl.ptrs[slot];
    ++p.dbg_frames_tx;
    p.dbg_bytes_tx += unsigned(n);
    return true;
}

// 0 good acknowledgement (slot set), -2 bad one (slot set), -1 none.
int wait_ack(xsb_sock *s, unsigned &slot)
{
    // The deadline is fixed once for the call, so a stream of unrelated frames cannot prolong the
    // wait.
    const int64_t deadline = now_ms() + kd::env_ms("KD_XSB_ACK_WAIT_MS", kAckBudgetMs);
    for (;;) {
        const int w = wait_readable(xsb_fileno(s), deadline);
        if (w <= 0) {
            KD_LOG(KD_LOG_ERR, "[%s] select() failed with (%s)\n", me(), w == 0 ? "timeout" : "error");
            return -1;
        }
        xsb_pkt pkt{};
        const int n = xsb_recv(s, &pkt, sizeof pkt);
        if (n <= 0) {
            KD_LOG(KD_LOG_ERR, "[%s] xsb_recv() - no data packet received\n", me());
            return -1;
        }
        // The sender's slot is the high nibble of its address: 0x31 comes from slot 3.
        const unsigned from = pkt.src[5] >> 4;
        // Drops short frames and senders that are not queued. The test from > 7 has to come before
        // used(), because the nibble can reach 15 and the arrays have eight entries; the last
        // comparison also requires the port to match.
        if (n < 22 || from > 7 || !g_dl.used(from) || pkt.src[4] != 0x0E || pkt.src[5] != g_dl.args[from].dest_vaddr)
            continue;
        const uint32_t w1 =
            uint32_t(pkt.data[0]) << 24 | uint32_t(pkt.data[1]) << 16 | uint32_t(pkt.data[2]) << 8 | pkt.data[3];
        // The command field of an answer must hold one of the three status values; other
        // configuration traffic is skipped.
        if (((w1 >> 23) & 0x3F) > 2)
            continue;
        // Set before the status test so that a bad acknowledgement also names its card. On -1 the
        // caller's value is left unchanged and must not be used.
        slot = from;
        firmware_dl_ptrs &p = g_dl.ptrs[from];
        // Of these two bits, only the upper one may be set: 0x40 passes, 0x60 and 0x00 do not. Bit
        // 0x80 is masked out because it is the lowest bit of the command field.
        if ((pkt.data[1] & 0x60) == 0x40) {
            ++p.dbg_frames_rx;
            p.dbg_bytes_rx += unsigned(n);
            return 0;
        }
        KD_LOG(KD_LOG_WARNING,
               "[%s] Valid ACK expected. Slot: %u Frames Tx: %u, Frame size Rx: %u, ACK byte Rx: %02x\n", me(), from,
               p.dbg_frames_tx, unsigned(n), pkt.data[1]);
        return -2;
    }
}

// Holds the configuration socket: discovery's, or one of our own.
struct config_sock {
    // Filled only when this object opened the socket, so a socket borrowed from discovery is not
    // closed here.
    sock_ptr own;
    xsb_sock *s;
    config_sock() : s(st().config)
    {
        if (!s) {
            own.reset(xsb_open(kXsbIf, XSB_ETH_P_CONFIG));
            s = own.get();
        }
    }
};

// Ends the current stage for a slot. The mapping goes at once, so image data can no longer be
// read; the finished flag makes the download loops skip later acknowledgements from this card. The
// entry in args stays for the next stage.
void finish(unsigned slot, const char *what)
{
    firmware_dl_ptrs &p = g_dl.ptrs[slot];
    p.finished = true;
    ++g_dl.finished;
    KD_LOG(KD_LOG_INFO, "[%s] Download %s completed for card %s slot %u. Pending: %u\n", me(), what,
           g_dl.args[slot].name, slot, unsigned(g_dl.targets - g_dl.finished));
    p.file.reset();
}

void print_counters()
{
    for (unsigned s = 0; s < 8; ++s) {
        if (!g_dl.used(s))
            continue;
        const firmware_dl_ptrs &p = g_dl.ptrs[s];
        KD_LOG(KD_LOG_INFO, "[%s] Slot %u: Tx Frames: %5u Bytes: %8u Rx Frames: %5u Bytes: %8u\n", me(), s,
               p.dbg_frames_tx, p.dbg_bytes_tx, p.dbg_frames_rx, p.dbg_bytes_rx);
    }
}

// Starts one card again from the first chunk while the others keep their position. Returns -1 when
// the limit is used up or the send fails, and the caller then abandons the whole download.
int restart_fpga(xsb_sock *s, unsigned slot)
{
    firmware_dl_ptrs &p = g_dl.ptrs[slot];
    KD_LOG(KD_LOG_NOTICE, "[%s] Restarting FPGA programming for slot %u\n", me(), slot);
    // Three restarts are allowed; the fourth request fails.
    if (p.pgm_attempts >= kMaxRestarts) {
        KD_LOG(KD_LOG_ERR, "[%s] Reached limit on FPGA pgm attempts (%u)\n", me(), kMaxRestarts);
        return -1;
    }
    p.clear_counters();
    // The START frame below carries the first chunk, so it is already deducted. This cannot wrap
    // because queueing refuses images shorter than one chunk.
    p.img_remaining = p.img_length - kFpgaChunk;
    if (!send_dl(s, slot, BFRC_FPGA_PROG, BFRC_STATUS_START, p.img_buff, kFpgaChunk)) {
        KD_LOG(KD_LOG_ERR, "[%s] Error sending restart FPGA image pkt (%s)\n", me(), std::strerror(errno));
        return -1;
    }
    ++p.pgm_attempts;
    sleep_ms(100);
    return 0;
}

// Keeps one frame in flight per card: each good acknowledgement releases the next chunk for the
// card that sent it, so the cards advance independently. A 4000-byte image goes out as START with
// 1492 bytes, DATA with 1492 and STOP with 1016; the acknowledgement after that finds nothing
// remaining and finishes the slot.
int download_fpga(xsb_sock *s)
{
    KD_LOG(KD_LOG_INFO, "[%s] Now downloading %u FPGA images.\n", me(), unsigned(g_dl.targets));
    g_dl.start_ms = now_ms();
    // Every card gets its START frame before the common pause, so the 100 ms is spent once and not
    // per card.
    for (unsigned slot = 0; slot < 8; ++slot) {
        if (!g_dl.used(slot))
            continue;
        firmware_dl_ptrs &p = g_dl.ptrs[slot];
        if (!send_dl(s, slot, BFRC_FPGA_PROG, BFRC_STATUS_START, p.img_buff, kFpgaChunk)) {
            KD_LOG(KD_LOG_ERR, "[%s] Error sending first FPGA image pkt (%s)\n", me(), std::strerror(errno));
            return -1;
        }
        p.img_remaining -= kFpgaChunk;
    }
    sleep_ms(100);
    while (g_dl.finished < g_dl.targets) {
        unsigned slot = 0;
        const int rc = wait_ack(s, slot);
        if (rc == -1) {
            // Nothing came back: every card not yet done starts over (one
            // whose last frame went out but was never acknowledged too).
            for (unsigned t = 0; t < 8; ++t)
                if (g_dl.used(t) && !g_dl.ptrs[t].finished && restart_fpga(s, t) < 0)
                    return -1;
            continue;
        }
        firmware_dl_ptrs &p = g_dl.ptrs[slot];
        if (p.finished)
            continue; // a late or repeated acknowledgement of a finished card
        if (rc == -2) {
            if (restart_fpga(s, slot) < 0)
                return -1;
            continue;
        }
        // Everything was already sent, so this acknowledgement answers the last frame. Finishing
        // at the send instead would leave that frame unconfirmed.
        if (p.img_remaining == 0) {
            finish(slot, "FPGA");
            continue;
        }
        const size_t chunk = std::min(p.img_remaining, kFpgaChunk);
        // A chunk that uses up the remainder is the last one, even when it is full size: 1492
        // bytes left gives STOP.
        const unsigned cmd = chunk == p.img_remaining ? BFRC_STATUS_STOP : BFRC_STATUS_DATA;
        if (!send_dl(s, slot, BFRC_FPGA_PROG, cmd, p.img_buff + (p.img_length - p.img_remaining), chunk)) {
            KD_LOG(KD_LOG_ERR, "[%s] Error sending next FPGA image pkt (%s)\n", me(), std::strerror(errno));
            return -1;
        }
        p.img_remaining -= chunk;
    }
    KD_LOG(KD_LOG_NOTICE, "[%s] Download of FPGA images completed.\n", me());
    print_counters();
    return 0;
}

// Sends the fixed head with the first four image bytes and sets the position to offset 4, where
// the following records continue. It rewinds the slot, so it serves both the first attempt and a
// restart.
bool send_mcu_first(xsb_sock *s, unsigned slot)
{
    firmware_dl_ptrs &p = g_dl.ptrs[slot];
    uint8_t data[14];
    std::memcpy(data, kMcuFirstHead, sizeof kMcuFirstHead);
    std::memcpy(data + 10, p.img_buff, 4);
    p.img_remaining = p.img_length - 4;
    return send_dl(s, slot, BFRC_BDM, BFRC_STATUS_DATA, data, sizeof data);
}

// Sends a table and waits for that card's acknowledgement.
int send_table_and_wait(xsb_sock *s, unsigned slot, unsigned cmd, const uint8_t *table, size_t len)
{
    if (!send_dl(s, slot, BFRC_BDM, cmd, table, len)) {
        KD_LOG(KD_LOG_ERR, "[%s] Error sending MCU table (%s)\n", me(), std::strerror(errno));
        return -1;
    }
    // Waits for this slot only, and answers from other cards are discarded, good or bad. That
    // works because the tables go out one card at a time, while no image data is in flight. A
    // timeout or this card's own bad answer fails without a retry.
    for (;;) {
        unsigned from = 0;
        const int rc = wait_ack(s, from);
        if (rc == -1 || (rc == -2 && from == slot))
            return -1;
        if (rc == 0 && from == slot)
            return 0;
    }
}

// Second stage, run on the entries the FPGA stage left in args. It maps each card's image, sends
// the setup table, streams the image by acknowledgement and finally sends the start table. Any -1
// ends it for all cards.
int download_mcu(xsb_sock *s)
{
    g_dl.finished = 0;
    for (unsigned slot = 0; slot < 8; ++slot) {
        if (!g_dl.used(slot))
            continue;
        firmware_dl_ptrs &p = g_dl.ptrs[slot];
        // Clears the FPGA stage's finished flag, counters and restart count; without this the loop
        // below would ignore every acknowledgement.
        p.reset_all();
        // The entry is freed and targets lowered together, otherwise the loop would wait for a
        // card that is never sent anything.
        if (g_dl.args[slot].type == FPGA_TYPE_XILINX) { // no microcontroller image
            g_dl.args[slot] = {};
            --g_dl.targets;
            continue;
        }
        const std::string file = kd::rooted(std::string(g_dl.args[slot].data_path) + "/mcu.img");
        if (!map_image(file, p.file))
            return -1;
        p.img_buff = p.file.bytes();
        p.img_length = p.img_remaining = p.file.mmapl;
        KD_LOG(KD_LOG_INFO, "[%s] File %s opened for read (file length %u).\n", me(), file.c_str(),
               unsigned(p.img_length));
    }
    // Can be zero when only Xilinx cards were queued; the loops below then do nothing and the
    // stage succeeds.
    if (g_dl.targets) {
        KD_LOG(KD_LOG_INFO, "[%s] Now downloading %u MCU images.\n", me(), unsigned(g_dl.targets));
        for (unsigned slot = 0; slot < 8; ++slot)
            if (g_dl.used(slot) && send_table_and_wait(s, slot, 1, kMcuMemSetup, sizeof kMcuMemSetup) < 0)
                return -1;
        sleep_ms(100);
        for (unsigned slot = 0; slot < 8; ++slot) {
            if (g_dl.used(slot) && !send_mcu_first(s, slot)) {
                KD_LOG(KD_LOG_ERR, "[%s] Error sending first MCU image pkt (%s)\n", me(), std::strerror(errno));
                return -1;
            }
        }
    }
    while (g_dl.finished < g_dl.targets) {
        unsigned slot = 0;
        const int rc = wait_ack(s, slot);
        // Unlike the FPGA stage, silence is not answered with a restart here; it ends the
        // download.
        if (rc == -1)
            return -1;
        firmware_dl_ptrs &p = g_dl.ptrs[slot];
        if (p.finished)
            continue;
        if (rc == -2) {
            KD_LOG(KD_LOG_NOTICE, "[%s] Restarting MCU programming for slot %u\n", me(), slot);
            if (p.pgm_attempts >= kMaxRestarts) {
                KD_LOG(KD_LOG_ERR, "[%s] Reached limit on MCU pgm attempts (%u)\n", me(), kMaxRestarts);
                return -1;
            }
            // A restart goes back to the setup table. The image itself resumes only when the table
            // is acknowledged, which first_ack_on_restart records for the next pass.
            p.img_remaining = p.img_length;
            p.clear_counters();
            if (!send_dl(s, slot, BFRC_BDM, 1, kMcuMemSetup, sizeof kMcuMemSetup)) {
                KD_LOG(KD_LOG_ERR, "[%s] Error sending MCU table (%s)\n", me(), std::strerror(errno));
                return -1;
            }
            p.first_ack_on_restart = true;
            ++p.pgm_attempts;
            continue;
        }
        bool sent = true;
        if (p.first_ack_on_restart) {
            KD_LOG(KD_LOG_INFO, "[%s] Slot %u\n", me(), slot);
            p.first_ack_on_restart = false;
            // Same pause between setup table and first record as on the initial attempt.
            sleep_ms(100);
            sent = send_mcu_first(s, slot);
        } else if (p.img_remaining == 0) {
            finish(slot, "MCU");
            continue;
        } else {
            // Each further record is a 4-byte head and up to 1488 image bytes, which together fill
            // the same 1492 bytes as an FPGA chunk.
            const size_t chunk = std::min(p.img_remaining, kMcuChunk);
            uint8_t data[4 + kMcuChunk];
            data[0] = 0x00;
            data[1] = 0x02;
            // The length is given in 16-bit units, high byte first: 1488 bytes are 744 units, so
            // 0x02 and 0xE8.
            data[2] = uint8_t((chunk / 2) >> 8);
            data[3] = uint8_t(chunk / 2);
            std::memcpy(data + 4, p.img_buff + (p.img_length - p.img_remaining), chunk);
            sent = send_dl(s, slot, BFRC_BDM, BFRC_STATUS_DATA, data, chunk + 4);
            p.img_remaining -= chunk;
        }
        if (!sent) {
            KD_LOG(KD_LOG_ERR, "[%s] Error sending next MCU image pkt (%s)\n", me(), std::strerror(errno));
            return -1;
        }
    }
    // Runs only when all images are complete, so one failed card keeps the start table from every
    // card.
    for (unsigned slot = 0; slot < 8; ++slot)
        if (g_dl.used(slot) && send_table_and_wait(s, slot, 2, kMcuStart, sizeof kMcuStart) < 0)
            return -1;
    g_dl.end_ms = now_ms();
    KD_LOG(KD_LOG_NOTICE, "[%s] Download of MCU images completed.\n", me());
    print_counters();
    KD_LOG(KD_LOG_INFO, "[%s] Total time to program: %llu (ms)\n", me(),
           static_cast<unsigned long long>(g_dl.end_ms - g_dl.start_ms));
    KD_LOG(KD_LOG_INFO, "[%s] FPGA programmed - exiting normally\n", me());
    return 0;
}

// ---- interconnect firmware ----
struct carrier_ifp_info {
    xsbifp ifp_obj{};
    // ifp_obj.op points into this buffer, so the object must stay where it is once an operation
    // has been set.
    char ifp_op[20] = "";
    bool id_data_exists = false;
    bool update_issued = false;
    std::thread thread_id;
    // Written by the worker thread and read only after join(), which is what makes the unlocked
    // access correct.
    int update_result = 0;
    char alarm[64] = "";
    int run(const char *op)
    {
        std::snprintf(ifp_op, sizeof ifp_op, "%s", op);
        ifp_obj.op = ifp_op;
        return xsbifp_op(&ifp_obj);
    }
};
} // namespace

// Identifies all carriers, updates those that answered in parallel, refreshes the ones that ask
// for it and waits for the master to answer again. Nothing is returned: failures are reported
// through alarms, and a failing carrier does not stop the others unless the master cannot be
// reached.
void ifp_step()
{
    KD_LOG(KD_LOG_NOTICE, "[%s] Starting IFP...\n", me());
    alarm_register(kXsbFail, kXsbFailText);
    xsb_print_logs(0);

    // A fixed array, so the references held by the worker threads and the op pointers stay valid
    // until the function returns.
    std::array<carrier_ifp_info, 9> ci; // by user slot, 0 unused
    bool any = false;
    for (unsigned ui = 1; ui <= 8; ++ui) {
        carrier_ifp_info &c = ci[ui];
        const unsigned hw = unsigned(ui_to_hw_slot[ui]);
        std::snprintf(c.alarm, sizeof c.alarm, "Carrier %u IFP Fail", ui);
        alarm_register(c.alarm, kIfpFailText);
        xsbifp_init(&c.ifp_obj);
        c.ifp_obj.ifname = kXsbIf;
        c.ifp_obj.source = "e31";
        // The hardware slot becomes the high digit of the address: slot 3 gives "e30".
        std::snprintf(c.ifp_obj.dst, sizeof c.ifp_obj.dst, "e%u0", hw);
        c.ifp_obj.msg = MSG_QUIET;
        if (c.run("ID") == 0) {
            c.id_data_exists = any = true;
        } else if (c.ifp_obj.err != ERR_ID_NO_CARRIER) {
            KD_LOG(KD_LOG_ERR, "[%s] Carrier %u failed IFP ID with error %d\n", me(), ui, int(c.ifp_obj.err));
            alarm_set(c.alarm, true);
        } else if (hw == DEFAULT_MASTER_SLOT) {
            KD_LOG(KD_LOG_ERR, "[%s] XSB Interconnect failure - cannot IFP ID master.\n", me());
            alarm_set(kXsbFail, true);
            // No thread has been started yet, so leaving here needs no join.
            return;
        }
    }
    if (!any) {
        KD_LOG(KD_LOG_WARNING, "[%s] Completed IFP (no ID data).\n", me());
        return;
    }
    for (unsigned ui = 1; ui <= 8; ++ui) {
        carrier_ifp_info &c = ci[ui];
        if (!c.id_data_exists)
            continue;
        // The operation is set before the thread starts, so the worker has nothing to do but run
        // it. run() is not used because it would also execute the update here.
        std::snprintf(c.ifp_op, sizeof c.ifp_op, "UPDATE");
        c.ifp_obj.op = c.ifp_op;
        try {
            c.thread_id = std::thread([&c] { c.update_result = xsbifp_op(&c.ifp_obj); });
            // Reached only if the thread was created; the join loop relies on it to skip carriers
            // without one.
            c.update_issued = true;
        } catch (const std::system_error &e) {
            KD_LOG(KD_LOG_ERR, "[%s] %s pthread_create failed for carrier (%u): %s\n", me(), __func__, ui, e.what());
            alarm_set(c.alarm, true);
        }
    }
    std::string updated;
    // Every started thread must be joined before any return, since destroying a joinable
    // std::thread terminates the process.
    for (unsigned ui = 1; ui <= 8; ++ui) {
        carrier_ifp_info &c = ci[ui];
        if (!c.update_issued)
            continue;
        try {
            c.thread_id.join();
        } catch (const std::system_error &e) {
            KD_LOG(KD_LOG_ERR, "[%s] %s pthread_join failed for carrier (%u): %d\n", me(), __func__, ui,
                   e.code().value());
            alarm_set(c.alarm, true);
            continue;
        }
        if (c.update_result < 0) {
            KD_LOG(KD_LOG_ERR, "[%s] Carrier %u failed IFP UPDATE with error %d\n", me(), ui, int(c.ifp_obj.err));
            alarm_set(c.alarm, true);
            continue;
        }
        KD_LOG(KD_LOG_INFO, "[%s] %s\n", me(), c.ifp_obj.log_msg);
        if (c.ifp_obj.needs_refresh)
            updated += std::to_string(ui) + ", ";
    }
    if (updated.empty()) {
        KD_LOG(KD_LOG_NOTICE, "[%s] Completed IFP (no updates).\n", me());
        return;
    }
    // Refreshes run one after another, and only after all updates have ended, so no update is in
    // progress during a refresh.
    for (unsigned ui = 1; ui <= 8; ++ui) {
        carrier_ifp_info &c = ci[ui];
        if (c.id_data_exists && c.update_issued && c.update_result == 0 && c.ifp_obj.needs_refresh &&
            c.run("REFRESH") != 0) {
            KD_LOG(KD_LOG_ERR, "[%s] Carrier %u failed IFP REFRESH with error %d\n", me(), ui, int(c.ifp_obj.err));
            alarm_set(c.alarm, true);
        }
    }
    // The master gets 600 ms, then up to 25 tries 200 ms apart, so at least 5.6 s pass before it
    // is given up.
    sleep_ms(600);
    bool master_back = false;
    for (int i = 0; i < 25 && !master_back; ++i) {
        sleep_ms(200);
        master_back = ci[DEFAULT_MASTER_UI].run("ID") == 0;
    }
    if (!master_back) {
        KD_LOG(KD_LOG_ERR, "[%s] XSB Interconnect failure - cannot IFP ID master after refresh.\n", me());
        alarm_set(kXsbFail, true);
        return;
    }
    sleep_ms(1000);
    // Cuts the trailing separator: "1, 3, " becomes "1, 3". The list is known not to be empty at
    // this point.
    updated.resize(updated.size() - 2);
    KD_LOG(KD_LOG_NOTICE, "[%s] Completed IFP. Updated carriers: %s\n", me(), updated.c_str());
}

// Queues each carrier this card is responsible for, downloads them together and reboots if its own
// image requires it. Returns -1 if queueing, downloading or the reboot request fails.
int program_step()
{
    const std::string flag = kd::rooted(kProgramOnBoot);
    bool all = false;
    if (file_exists(flag)) {
        // Removed before any programming, so a failed pass does not force full programming again
        // on the next boot.
        unlink(flag.c_str());
        all = true;
    } else if (file_exists(kd::rooted(kVorptInitialized))) {
        all = true;
    }
    if (all)
        KD_LOG(KD_LOG_NOTICE, "[%s] Must program all nodes for this boot.\n", me());

    bool self_queued = false;
    for (auto &r : st().carriers) {
        const carrier_node &n = r->node;
        if (n.unused)
            continue;
        const int port = kd_carrier_get_port_index(&n, 1, PORTID_FPGAPGM);
        if (port < 0)
            continue;
        const bool mine = n.slot == st().slot;
        // A node that must program itself is left to its own card, even by the master. With the
        // next test, the master handles all other nodes and a non-master handles only itself, and
        // only when so marked.
        if (n.requires_self_programming && !mine)
            continue;
        if (!is_master() && !(mine && n.requires_self_programming))
            continue;
        if (!all && n.is_fpga_programmed) {
            KD_LOG(KD_LOG_NOTICE, "[%s] Ignore programming node %s in HW slot %u - already programmed.\n", me(), n.name,
                   n.slot);
            continue;
        }
        // The address is slot in the high nibble and port in the low one: slot 3, port 1 gives
        // 0x31.
        if (kd_carrier_pgm_fpga_set_target(n.data_path, n.fpga_img_name, n.slot, n.slot << 4 | unsigned(port),
                                           n.is_fpga_xylinx) < 0)
            return -1;
        // Only this card's own image can call for a reboot here; other cards' flags are ignored.
        self_queued |= mine && n.requires_reboot_after_programming;
    }
    if (kd_carrier_pgm_fpga() < 0)
        return -1;
    // Checked after the download has returned, so the reboot cannot cut off cards that are still
    // being programmed.
    if (self_queued) {
        KD_LOG(KD_LOG_NOTICE, "[%s] Node requires reboot after programming. Going down....\n", me());
        return reboot_after_programming();
    }
    return 0;
}

int reboot_after_programming()
{
    // Discovery fails rather than end the process with no reboot coming.
    if (kd::sys::reboot_machine() != 0)
        return -1;
    exit_process(0);
    return 0;
}

// Empties the queue and releases every mapping, whether or not a download ran.
void clear_targets()
{
    for (unsigned s = 0; s < 8; ++s) {
        g_dl.ptrs[s].reset_all();
        g_dl.args[s] = {};
    }
    g_dl.targets = g_dl.finished = 0;
}

} // namespace kd::carrier

using namespace kd::carrier;

// Queues one image, replacing whatever the slot held. The entry is filled in only after the file
// has been mapped and checked, so on failure past the argument check the slot is left free and
// targets does not count it.
extern "C" KD_API int kd_carrier_pgm_fpga_set_target(const char *path, const char *fpga_file, unsigned slot,
                                                     unsigned fpga_vaddr, unsigned is_xylinx)
{
    if (!path || !fpga_file || slot > 7)
        return -1;
    const std::string file = kd::rooted(std::string(path) + "/" + fpga_file);
    firmware_dl_ptrs &p = g_dl.ptrs[slot];
    // Must be read before the entry is cleared below; a slot queued twice would otherwise be
    // counted twice and the download would wait for a card too many.
    const bool was_used = g_dl.used(slot);
    p.reset_all();
    g_dl.args[slot] = {};
    if (was_used)
        --g_dl.targets;
    if (!map_image(file, p.file))
        return -1;
    const uint8_t *b = p.file.bytes();
    const size_t len = p.file.mmapl;
    size_t start = 0;
    if (!is_xylinx) {
        const uint8_t *at = static_cast<const uint8_t *>(memmem(b, len, kLatticeSync, sizeof kLatticeSync));
        if (!at) {
            KD_LOG(KD_LOG_ERR, "[%s] Unable to find FPGA data sync: %s\n", me(), file.c_str());
            p.file.reset();
            return -1;
        }
        // Sending begins at the sync bytes themselves: a match at offset 100 of a 4000-byte file
        // leaves 3900 bytes to send.
        start = size_t(at - b);
    }
    // The START frame always carries a full chunk.
    if (len - start < kFpgaChunk) {
        KD_LOG(KD_LOG_ERR, "[%s] FPGA image too short (%u bytes): %s\n", me(), unsigned(len - start), file.c_str());
        p.file.reset();
        return -1;
    }
    p.img_buff = b + start;
    p.img_length = p.img_remaining = len - start;
    KD_LOG(KD_LOG_NOTICE, "[%s] File %s opened for read (image length %u).\n", me(), file.c_str(),
           unsigned(p.img_length));
    firmware_dl_args &a = g_dl.args[slot];
    const char *last = std::strrchr(path, '/');
    // The name is the last path component, "/a/b/card1" giving "card1"; a path ending in a slash
    // is used whole.
    std::snprintf(a.name, sizeof a.name, "%s", last && last[1] ? last + 1 : path);
    // An empty name marks a free entry, so an empty path needs a placeholder or the slot would be
    // counted but never served.
    if (!a.name[0])
        std::snprintf(a.name, sizeof a.name, "slot%u", slot);
    std::snprintf(a.data_path, sizeof a.data_path, "%s", path);
    a.dest_vaddr = fpga_vaddr & 0xFF;
    a.type = is_xylinx ? FPGA_TYPE_XILINX : FPGA_TYPE_LATTICE;
    ++g_dl.targets;
    return 0;
}

// Runs both stages over one socket for all queued cards; an empty queue counts as success. The
// queue is cleared only when both stages succeed. After a failure the entries remain until
// clear_targets is called or the slot is queued again.
extern "C" KD_API int kd_carrier_pgm_fpga(void)
{
    if (g_dl.targets == 0)
        return 0;
    g_dl.finished = 0;
    config_sock cs;
    if (xsb_fileno(cs.s) < 0) {
        KD_LOG(KD_LOG_ERR, "[%s] Cannot open the XSB configuration socket on %s\n", me(), kXsbIf);
        return -1;
    }
    int rc = download_fpga(cs.s);
    if (rc == 0)
        rc = download_mcu(cs.s);
    if (rc == 0)
        clear_targets();
    return rc;
}
