// What the send path keeps of one input's received datagrams: the PIDs
// seen since it began streaming (a bitmap the multiplexer tests per packet,
// and their text published whole for the status), the packets per datagram,
// and the brakes of its error lines. Part of the input manager record.
#pragma once

#include <kerrow/log.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace mcf {

class input_rx {
public:
    static constexpr size_t kTextSize = 256;

    // ---- multiplexer ----
    // Marks pid; true when it was new (then the text is published again).
    bool note_pid(unsigned pid)
    {
        uint64_t &w = bits_[pid >> 6 & 127];
        const uint64_t bit = uint64_t(1) << (pid & 63);
        if (w & bit)
            return false;
        w |= bit;
        publish();
        return true;
    }
    // Forgets the PIDs (the input is not streaming yet).
    void clear_pids()
    {
        bool any = false;
        for (uint64_t &w : bits_) {
            any = any || w;
            w = 0;
        }
        if (any)
            publish();
    }
    bool has_pid(unsigned pid) const { return bits_[pid >> 6 & 127] >> (pid & 63) & 1; }
    void set_dvb_per_ip(int n) { dvb_per_ip_.store(n, std::memory_order_relaxed); }
    // The brakes of the lines an error of a datagram and a PCR
    // discontinuity of the input trigger (mcf_post_log_braked).
    kd_log_brake *datagram_brake() { return &datagram_brake_; }
    kd_log_brake *pcr_brake() { return &pcr_brake_; }

    // ---- any thread ----
    // The PIDs as "0,17,256" (those that fit whole), never half-written.
    void pids_text(char *out, size_t size) const;
    int dvb_per_ip() const { return dvb_per_ip_.load(std::memory_order_relaxed); }

private:
    void publish();

    uint64_t bits_[128] = {};
    // The text under a sequence count: odd while written.
    std::atomic<uint32_t> seq_{0};
    std::atomic<uint64_t> text_[kTextSize / 8] = {};
    std::atomic<int> dvb_per_ip_{0};
    kd_log_brake datagram_brake_{}, pcr_brake_{};
};

} // namespace mcf
