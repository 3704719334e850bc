// An output's record of its rates (see fill.h).
#include "packet/fill.h"

#include "base/status_queue.h"

#include <array>
#include <cmath>
#include <cstdlib>

namespace {

// 0x47 0x1F 0xFF 0x10, then 184 bytes 0xFF: built at compile time.
constexpr std::array<uint8_t, 188> make_null_packet()
{
    // The empty braces are needed: before C++20 a constexpr function may not define an
    // uninitialized variable.
    std::array<uint8_t, 188> p{};
    for (auto &b : p)
        b = 0xFF;
    p[0] = 0x47;
    // The low five bits here and the next byte form the PID: 0x1F << 8 | 0xFF = 8191.
    p[1] = 0x1F;
    p[2] = 0xFF;
    p[3] = 0x10;
    return p;
}
constexpr std::array<uint8_t, 188> kNullPacket = make_null_packet();

} // namespace

extern "C" {

mcastfwdr_fill *mcastfwdr_fill_ctor(uint32_t output_id, int bps_in, int bps_out)
{
    // Zeroed memory starts both accumulators at 0; calloc pairs with the free in the destructor.
    auto *f = static_cast<mcastfwdr_fill *>(std::calloc(1, sizeof(mcastfwdr_fill)));
    if (!f)
        return nullptr;
    f->tmr = mcastfwdr_tmr_ctor(bps_in, bps_out);
    if (!f->tmr) {
        std::free(f);
        return nullptr;
    }
    const double in = f->tmr->mbps_in, out = f->tmr->mbps_out;
    // Guards the divisions by the input rate below.
    if (bps_in > 0) {
        const double q = f->tmr->mbps_fill / in;
        // Truncation goes toward zero, so both parts keep the sign of q: 2.75 gives 2 and 0.75,
        // -0.25 gives 0 and -0.25.
        f->PKTS_WHOLE = std::trunc(q);
        f->PKTS_FRACT = q - f->PKTS_WHOLE;
        // In 10 and out 8 give 0.2; an output faster than its input gives a negative share.
        f->PKTS_TO_SKIP = (in - out) / in;
        f->CAN_SEND_EVERY_PACKET = out >= in;
    } else {
        f->PKTS_WHOLE = 1.0;
        f->PKTS_FRACT = 0;
        f->PKTS_TO_SKIP = 0;
        f->CAN_SEND_EVERY_PACKET = 1;
    }
    mcf_post_log(SQ_LOG_DEBUG, "MCF: Output %u new fill engine. mbps_in: %.02f, mbps_out: %.02f, mbps_fill: %.02f",
                 output_id, in, out, f->tmr->mbps_fill);
    return f;
}

void mcastfwdr_fill_dtor(mcastfwdr_fill *f)
{
    if (!f)
        return;
    // Goes first, as its pointer is read from f.
    mcastfwdr_tmr_dtor(f->tmr);
    std::free(f);
}

const uint8_t *mcastfwdr_fill_get_packet(void) { return kNullPacket.data(); }
double mcastfwdr_fill_get_mbps_fill(const mcastfwdr_fill *f) { return f->tmr->mbps_fill; }

// Borrowed: f still owns it, and it dies with f.
mcastfwdr_tmr *mcastfwdr_fill_get_tmr(const mcastfwdr_fill *f) { return f->tmr; }
double mcastfwdr_fill_test_get_PKTS_WHOLE(const mcastfwdr_fill *f) { return f->PKTS_WHOLE; }
double mcastfwdr_fill_test_get_PKTS_FRACT(const mcastfwdr_fill *f) { return f->PKTS_FRACT; }

} // extern "C"
