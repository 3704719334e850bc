// Register accessors: egress rate and CSA, egress and embedder channels,
// audio crosspoints, video status, die temperature, ST 352 inserters.
#include "kt3300.h"
#include "kt33_internal.h"

#include <cerrno>
#include <cstring>

using namespace kt33;

namespace {

// Checks arguments, packs them into register words and writes them to the mapped board, or reads a
// register and decodes it. Setters and readers report failure as -1 with errno set, and most start
// with ok(), which needs a mapped context and an index in range. Egress and embedder channels run
// through the same ch_ helpers, told apart by a ChannelRegs description. I2S routing takes two
// steps: setup calls collect routes in the context, then one call writes them out. The inversion
// flag in the context steers both I2S setup and video status, so it has to be set before either.
// Nothing here locks the context.
int fail(int e)
{
    errno = e;
    return -1;
}

// The context is mapped and index < limit.
bool ok(const kt3300_ctx *ctx, unsigned index = 0, unsigned limit = 1)
{
    // With the default index and limit this tests only the context and its mapping.
    if (!ctx || !ctx->artix_base || index >= limit) {
        errno = EINVAL;
        return false;
    }
    return true;
}

constexpr unsigned egress_channels = 2, embedder_channels = 4, inputs = 4;

// Per-input registers follow the input inversion.
unsigned input_index(const kt3300_ctx *ctx, unsigned n) { return ctx->invert_inputs ? 3 - n : n; }

// 166,330,368,000,000 = 188 x 8 x 27,000,000 x 32,768: the FPGA counts
// packet periods of the 27 MHz system clock (ISO/IEC 13818-1) in 1/32768.
constexpr uint64_t rate_numerator = 166330368000000ULL;
// Applied by kt3300_egress_set_rate only; kt3300_egress_set_tmr is bounded just by what fits in
// the register.
constexpr unsigned max_egress_rate = 175000000;

int set_rate_word(kt3300_ctx *ctx, unsigned ch, unsigned rate)
{
    if (rate == 0) {
        errno = EINVAL;
        return -1;
    }
    // Adding one before halving rounds to nearest. A rate of 20,000,000 gives 8,316,518, then
    // 4,158,259, and the register receives 4,156,211. That word is 1504 bits at this rate, 2030.4
    // cycles of 27 MHz, in steps of 1/2048 cycle, and the 2048 taken off is one cycle. The lowest
    // rate that fits is 19,364. The test against 2048 keeps the unsigned subtraction from
    // wrapping.
    uint64_t word = ((rate_numerator / rate) + 1) / 2;
    // Too low a rate gives a word wider than the register.
    if (word < 2048 || word - 2048 > UINT32_MAX) {
        errno = ERANGE;
        return -1;
    }
    wr32(ctx->artix_base, reg::egress_rate(ch), static_cast<uint32_t>(word - 2048));
    return 0;
}

int hex_nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // A character that is not a hex digit reads as F and raises no error.
    return 0xF;
}

} // namespace

extern "C" int kt3300_egress_set_rate(kt3300_ctx *ctx, unsigned rate)
{
    if (!ok(ctx))
        return -1;
    // The cap is checked here, while a zero rate is left to set_rate_word, which refuses it before
    // dividing. Only channel 0 is set.
    if (rate > max_egress_rate) {
        errno = ERANGE;
        return -1;
    }
    return set_rate_word(ctx, 0, rate);
}

extern "C" int kt3300_egress_set_tmr(kt3300_ctx *ctx, unsigned ch, unsigned rate)
{
    if (!ok(ctx, ch, egress_channels))
        return -1;
    return set_rate_word(ctx, ch, rate);
}

extern "C" int kt3300_egress_set_raw_csa_key(kt3300_ctx *ctx, unsigned key_index, const csa_key key)
{
    // The index must be below 4 before it selects from csa_key_reg, whose addresses do not ascend:
    // key 1 is at 0x4110 and key 2 at 0x4108.
    if (!ok(ctx, key_index, 4) || !key)
        return fail(EINVAL);
    // The eight bytes go out as given, so a caller of this function supplies the checksum bytes
    // itself.
    wr_bytes8(ctx->artix_base, reg::csa_key_reg[key_index], key);
    return 0;
}

// A DVB common scrambling control word carries a checksum byte after each
// three key bytes.
extern "C" int kt3300_egress_set_csa_key(kt3300_ctx *ctx, unsigned key_index, const char *hex)
{
    if (!hex || !*hex)
        return fail(EINVAL);
    uint8_t b[6];
    size_t len = std::strlen(hex);
    // Twelve digits are used: missing ones read as F and extra ones are ignored. "123456" gives 12
    // 34 56 FF FF FF.
    for (size_t i = 0; i < 6; ++i) {
        int hi = 2 * i < len ? hex_nibble(hex[2 * i]) : 0xF;
        int lo = 2 * i + 1 < len ? hex_nibble(hex[2 * i + 1]) : 0xF;
        b[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    // The sums keep their low eight bits. For 12 34 56 FF FF FF the checksums are 9C and FD, the
    // latter from 2FD, so the key becomes 12 34 56 9C FF FF FF FD.
    csa_key key = {b[0], b[1], b[2], static_cast<uint8_t>(b[0] + b[1] + b[2]),
                   b[3], b[4], b[5], static_cast<uint8_t>(b[3] + b[4] + b[5])};
    return kt3300_egress_set_raw_csa_key(ctx, key_index, key);
}

extern "C" int kt3300_egress_set_csa_pids(kt3300_ctx *ctx, const csa_pid_entry *table, unsigned nmemb)
{
    // A null table is accepted only together with a count of zero, which clears the table on the
    // board.
    if (!ok(ctx) || nmemb > 32 || (nmemb && !table))
        return fail(EINVAL);
    // The 32 slots are written on each call, those past nmemb as zero, so no entry of an earlier,
    // longer table stays enabled. PID 0x100 with key 2, enabled, becomes 0x100 | 0x4000 | 0x8000 =
    // 0xC100.
    for (unsigned i = 0; i < 32; ++i) {
        uint16_t w = 0;
        if (i < nmemb)
            w = static_cast<uint16_t>((table[i].pid & 0x1FFF) | (table[i].key_select & 3) << 13 |
                                      (table[i].enable ? 0x8000 : 0));
        wr16(ctx->artix_base, reg::csa_pid_table + 2 * i, w);
    }
    return 0;
}

extern "C" int kt3300_egress_set_csa_enable(kt3300_ctx *ctx, bool en)
{
    if (!ok(ctx))
        return -1;
    wr16(ctx->artix_base, reg::csa_enable, en ? 1 : 0);
    return 0;
}

// Egress and embedder channels share one register pattern: address,
// control (count << 16 | flags), position (host above, FPGA below).
namespace {

// Addresses are functions because the channel spacing differs: 0x400 for egress and 0x100 for the
// embedder. map is the index of the channel buffer in the context's UIO maps.
struct ChannelRegs {
    uint32_t (*addr)(unsigned);
    uint32_t (*ctl)(unsigned);
    uint32_t (*pos)(unsigned);
    unsigned channels;
    unsigned map;
};

constexpr ChannelRegs egress_regs{reg::egress_addr, reg::egress_ctl, reg::egress_pos, egress_channels, 2};
constexpr ChannelRegs embedder_regs{reg::embedder_addr, reg::embedder_ctl, reg::embedder_pos, embedder_channels, 3};

int ch_set_address(const ChannelRegs &r, kt3300_ctx *ctx, unsigned ch, uint32_t addr)
{
    if (!ok(ctx, ch, r.channels))
        return -1;
    wr32(ctx->artix_base, r.addr(ch), addr);
    return 0;
}

int ch_set_control(const ChannelRegs &r, kt3300_ctx *ctx, unsigned ch, unsigned count, unsigned flags)
{
    if (!ok(ctx, ch, r.channels))
        return -1;
    // Only the low 16 bits of count survive the shift, and flags are masked so they cannot spill
    // into it. A count of 512 with flags 1 gives 0x02000001.
    wr32(ctx->artix_base, r.ctl(ch), (count << 16) | (flags & 0xFFFF));
    return 0;
}

int ch_set_host_position(const ChannelRegs &r, kt3300_ctx *ctx, unsigned ch, unsigned pos)
{
    if (!ok(ctx, ch, r.channels))
        return -1;
    // The host position sits in the upper half, so 5 is written as 0x00050000; the lower half is
    // where ch_get_fpga_position reads the FPGA's own position.
    wr32(ctx->artix_base, r.pos(ch), pos << 16);
    return 0;
}

int ch_get_fpga_position(const ChannelRegs &r, kt3300_ctx *ctx, unsigned ch)
{
    if (!ok(ctx, ch, r.channels))
        return -1;
    // Masking to 16 bits keeps a valid position within 0 to 65535, so it cannot be mistaken for
    // the -1 of a failure.
    return static_cast<int>(rd32(ctx->artix_base, r.pos(ch)) & 0xFFFF);
}

const uio_map *buffer_map(const ChannelRegs &r, const kt3300_ctx *ctx)
{
    // Needs only the UIO maps, not the register window. The result may be null, which the
    // generated getters turn into a null pointer or a zero without setting errno.
    return (ctx && ctx->uio) ? ctx->uio->maps[r.map] : nullptr;
}

} // namespace

#define KT33_CHANNEL_FAMILY(family, regs)                                                                              \
    extern "C" int kt3300_##family##_set_address(kt3300_ctx *ctx, unsigned ch, uint32_t addr)                          \
    {                                                                                                                  \
        return ch_set_address(regs, ctx, ch, addr);                                                                    \
    }                                                                                                                  \
    extern "C" int kt3300_##family##_set_control(kt3300_ctx *ctx, unsigned ch, unsigned count, unsigned flags)         \
    {                                                                                                                  \
        return ch_set_control(regs, ctx, ch, count, flags);                                                            \
    }                                                                                                                  \
    extern "C" int kt3300_##family##_set_host_position(kt3300_ctx *ctx, unsigned ch, unsigned pos)                     \
    {                                                                                                                  \
        return ch_set_host_position(regs, ctx, ch, pos);                                                               \
    }                                                                                                                  \
    extern "C" int kt3300_##family##_get_fpga_position(kt3300_ctx *ctx, unsigned ch)                                   \
    {                                                                                                                  \
        return ch_get_fpga_position(regs, ctx, ch);                                                                    \
    }                                                                                                                  \
    extern "C" void *kt3300_##family##_get_buffer(const kt3300_ctx *ctx)                                               \
    {                                                                                                                  \
        const uio_map *m = buffer_map(regs, ctx);                                                                      \
        return m ? m->data : nullptr;                                                                                  \
    }                                                                                                                  \
    extern "C" uint32_t kt3300_##family##_get_buffer_addr(const kt3300_ctx *ctx)                                       \
    {                                                                                                                  \
        const uio_map *m = buffer_map(regs, ctx);                                                                      \
        return m ? m->addr : 0;                                                                                        \
    }                                                                                                                  \
    extern "C" uint32_t kt3300_##family##_get_buffer_size(const kt3300_ctx *ctx)                                       \
    {                                                                                                                  \
        const uio_map *m = buffer_map(regs, ctx);                                                                      \
        return m ? m->size : 0;                                                                                        \
    }

// Each use generates seven exported functions, so a change to the macro alters both families at
// once.
KT33_CHANNEL_FAMILY(egress, egress_regs)
KT33_CHANNEL_FAMILY(embedder, embedder_regs)

// Audio crosspoints.

extern "C" int kt3300_audio_set_psa_xpoint_channel_select(xpoint_table *table, unsigned index, unsigned val)
{
    if (!table || index > 15 || val > 15)
        return fail(EINVAL);
    // Two channels share a byte, the even index in the high nibble: index 4 with value 9 adds 0x90
    // to byte 2, index 5 adds 0x09. Bits are only added, so the table must start zeroed and each
    // index be set once; 3 followed by 4 would read as 7.
    table->channels[index / 2] |= static_cast<uint8_t>(index % 2 ? val : val << 4);
    return 0;
}

extern "C" int kt3300_audio_set_psa_xpoint(kt3300_ctx *ctx, unsigned input, const xpoint_table *table)
{
    if (!ok(ctx, input, inputs) || !table)
        return fail(EINVAL);
    wr_bytes8(ctx->artix_base, reg::psa_xpoint(input), table->channels);
    return 0;
}

extern "C" int kt3300_audio_setup_i2s_xpoints(kt3300_ctx *ctx, unsigned to_encoder_idx, unsigned input_src_idx,
                                              unsigned pair_from_src_idx)
{
    // Only the context is changed here, so the register window need not be mapped;
    // kt3300_audio_set_i2s_xpoints makes the routes take effect.
    if (!ctx || to_encoder_idx > 3 || input_src_idx > 3 || pair_from_src_idx > 7)
        return fail(EINVAL);
    // Each input owns four consecutive cells, one per encoder. Encoder 1 from input 2, pair 3,
    // without inversion gives p = 8, nibble 9 and cell [2][1] = 0x67, the channels 6 and 7. With
    // inversion p is 4 and the cell [1][1]. The mirroring is fixed at this moment, so a later
    // change of inversion requires the setup to be repeated.
    unsigned p = 4 * (ctx->invert_inputs ? 3 - input_src_idx : input_src_idx);
    ctx->i2s_aud_xpglob_nib[to_encoder_idx] = static_cast<uint8_t>(p | to_encoder_idx);
    unsigned cell = p + to_encoder_idx;
    ctx->i2s_aud_xploc_byte[cell / 4][cell % 4] =
        static_cast<uint8_t>((2 * pair_from_src_idx + 1) | (2 * pair_from_src_idx) << 4);
    return 0;
}

extern "C" int kt3300_audio_set_i2s_xpoints(kt3300_ctx *ctx)
{
    if (!ok(ctx))
        return -1;
    const uint8_t *g = ctx->i2s_aud_xpglob_nib;
    // Encoder 0 takes the top nibble and encoder 3 the lowest.
    wr16(ctx->artix_base, reg::i2s_global,
         static_cast<uint16_t>((g[0] & 0xF) << 12 | (g[1] & 0xF) << 8 | (g[2] & 0xF) << 4 | (g[3] & 0xF)));
    // The 16 cells are written whether or not they were set up in this round, so older routes in
    // the context go out again. Cell [2][1] lands in the low byte of register 0x208.
    for (unsigned j = 0; j < 4; ++j) {
        const uint8_t *l = ctx->i2s_aud_xploc_byte[j];
        wr16(ctx->artix_base, reg::i2s_local(j), static_cast<uint16_t>(l[0] << 8 | l[1]));
        wr16(ctx->artix_base, reg::i2s_local(j) + 2, static_cast<uint16_t>(l[2] << 8 | l[3]));
    }
    return 0;
}

extern "C" int kt3300_audio_sdi_out_source_select(kt3300_ctx *ctx, unsigned output, unsigned source)
{
    // Each word repeats a two-bit code across the register. The codes for sources 0 to 3 are 00,
    // 11, 01 and 10, not the source number itself, hence the table.
    static constexpr uint32_t words[4] = {0x00000000, 0xFFFFFFFF, 0x55555555, 0xAAAAAAAA};
    if (!ok(ctx, output, 4) || source > 3)
        return fail(EINVAL);
    wr32(ctx->artix_base, reg::sdi_out_audio_src(output), words[source]);
    return 0;
}

extern "C" int kt3300_audio_reset_sdi(kt3300_ctx *ctx)
{
    if (!ok(ctx))
        return -1;
    // The four low bits are raised and then dropped; without the second write they would stay set.
    wr16(ctx->artix_base, reg::sdi_audio_reset, 0x000F);
    wr16(ctx->artix_base, reg::sdi_audio_reset, 0);
    return 0;
}

extern "C" int kt3300_context_invert_inputs(kt3300_ctx *ctx, bool invert)
{
    if (!ok(ctx))
        return -1;
    // The flag and the register change together, so the index mirroring done in software agrees
    // with the board. I2S routes already collected are not recomputed.
    ctx->invert_inputs = invert;
    wr16(ctx->artix_base, reg::input_inversion, invert ? 1 : 0);
    return 0;
}

// Video status word: locked (15), level B (14), format detector locked
// (13), clock enabled (12), speed (11-10), progressive (9), frame rate
// (7-4), format (3-0). Codes the table does not know read as none/unknown.
extern "C" int kt3300_video_get_status(kt3300_ctx *ctx, unsigned input, sdi_status *status)
{
    if (!ok(ctx, input, inputs) || !status)
        return fail(EINVAL);
    uint16_t w = rd16(ctx->artix_base, reg::video_status(input_index(ctx, input)));
    // The tables have one entry for each value of their bit field, 4 or 16, so no status word can
    // index past the end. Speed codes 2 and 3 both read as 3G.
    static constexpr sdi_speed speeds[4] = {SDI_HD, SDI_SD, SDI_3G, SDI_3G};
    static constexpr sdi_frame_rate rates[16] = {FRAMERATE_NONE, FRAMERATE_NONE, FRAMERATE_2398, FRAMERATE_24,
                                                 FRAMERATE_4795, FRAMERATE_25,   FRAMERATE_2997, FRAMERATE_30,
                                                 FRAMERATE_48,   FRAMERATE_50,   FRAMERATE_5994, FRAMERATE_60,
                                                 FRAMERATE_NONE, FRAMERATE_NONE, FRAMERATE_NONE, FRAMERATE_NONE};
    static constexpr sdi_format formats[16] = {FORMAT_ST274_1920_1080,
                                               FORMAT_ST296_1280_720,
                                               FORMAT_ST2048_2_2048_1080,
                                               FORMAT_ST295_1920_1080,
                                               FORMAT_UNKNOWN,
                                               FORMAT_UNKNOWN,
                                               FORMAT_UNKNOWN,
                                               FORMAT_UNKNOWN,
                                               FORMAT_NTSC,
                                               FORMAT_PAL,
                                               FORMAT_UNKNOWN,
                                               FORMAT_UNKNOWN,
                                               FORMAT_UNKNOWN,
                                               FORMAT_UNKNOWN,
                                               FORMAT_UNKNOWN,
                                               FORMAT_UNKNOWN};
    // The fields are decoded even when the lock bits are clear, so a caller has to look at those
    // first. For example 0xB260 reads as locked, level A, detector locked, clock enabled, HD,
    // progressive, 29.97 and ST 274 1920x1080.
    status->raw = w;
    status->is_locked = w & 0x8000;
    status->level = (w & 0x4000) ? SDILEVEL_B : SDILEVEL_A;
    status->is_fmt_detect_locked = w & 0x2000;
    status->is_clock_enable = w & 0x1000;
    status->speed = speeds[(w >> 10) & 3];
    status->is_progressive = w & 0x0200;
    status->pclk_freq = PCKLFREQ_1000_1001;
    status->frame_rate = rates[(w >> 4) & 0xF];
    status->format = formats[w & 0xF];
    return 0;
}

extern "C" int kt3300_get_die_temp(kt3300_ctx *ctx, int *temp)
{
    if (!ok(ctx) || !temp)
        return fail(EINVAL);
    // The reading is the upper 12 bits of the register.
    int raw = rd16(ctx->artix_base, reg::die_temp) >> 4;
    // The limits correspond to -40 and 149 degrees Celsius. Outside them temp receives the raw
    // reading, so it is not a temperature when the call fails. Inside them, 2400 scales to 295
    // kelvin and gives 22.
    if (raw < 1895 || raw > 3437) {
        *temp = raw;
        errno = ERANGE;
        return -1;
    }
    *temp = ((504 * raw) >> 12) - 273;
    return 0;
}

extern "C" int kt3300_smpte352m_set_ctl(kt3300_ctx *ctx, unsigned ch, uint16_t word)
{
    if (!ok(ctx, ch, 4))
        return -1;
    // Control and data registers are spaced 0x100 per channel: channel 1 has control at 0x502 and
    // data at 0x504. The word is passed on unchanged.
    wr16(ctx->artix_base, reg::st352_ctl(ch), word);
    return 0;
}

extern "C" int kt3300_smpte352m_set_data(kt3300_ctx *ctx, unsigned ch, uint32_t word)
{
    if (!ok(ctx, ch, 4))
        return -1;
    wr32(ctx->artix_base, reg::st352_data(ch), word);
    return 0;
}

extern "C" int kt3300_set_sdi_control(kt3300_ctx *ctx, bool is_inverted, bool is_uhd)
{
    if (!ok(ctx))
        return -1;
    // This address reads back as the version, so the flags cannot be read, changed and written
    // again: each call states both. Inverted with UHD gives 0x5AC0, UHD alone 0x5A80.
    wr16(ctx->artix_base, reg::sdi_control,
         static_cast<uint16_t>(0x5A00 | (is_inverted ? 0x0040 : 0) | (is_uhd ? 0x0080 : 0)));
    return 0;
}

// Writes the whole control word with inversion off, so an inversion set earlier through
// kt3300_set_sdi_control is cleared.
extern "C" int kt3300_testpattern_set_uhd(kt3300_ctx *ctx, bool en) { return kt3300_set_sdi_control(ctx, false, en); }

// The order has to follow the enumeration that ends in FORMAT_END. A value added there without a
// string here would leave a null entry.
const char *const strings_format[FORMAT_END] = {"1920x1080", "1280x720", "2048x1080", "1920x1080 (295)",
                                                "NTSC",      "PAL",      "unknown"};
// The first entry is null, so test the pointer before printing it.
const char *const strings_frame_rate[FRAMERATE_END] = {nullptr, "23.98", "24", "47.95", "25", "29.97",
                                                       "30",    "48",    "50", "59.94", "60"};
