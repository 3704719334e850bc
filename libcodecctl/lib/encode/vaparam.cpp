// VA block: video pre-processing.
#include "vaparam.h"

#include "video_rules.hpp"

namespace {
// Each row ties a member to a parameter word and its high and low bit, so HSIZE_VA sits in bits 31
// to 16 of word 3 and VSIZE_VA in the lower half. The accessors below touch only the structure;
// this table alone holds its layout in the image. Even taps take the low half of words 5 to 8 and
// odd taps the high half.
#define F(member, word, hi, lo) M30_FIELD(vaparam, member, word, hi, lo)
// Structure order, except that the taps print 0 to 7 (the table is also
// the print order).
// clang-format off: one line per parameter word
constexpr m30pb::field fields[] = {
    F(VAPARAM_CC, 0, 31, 0),
    F(SOURCE, 1, 31, 28),
    F(SOURCE_ID, 1, 23, 16),
    F(INTERLACE, 1, 11, 8),
    F(CHROMA_FORMAT, 1, 7, 4),
    F(BIT_DEPTH, 1, 3, 0),
    F(FRAME_RATE_CODE, 2, 31, 24),
    F(CHROMA_SEPARATE, 2, 23, 20),
    F(V210, 2, 19, 16),
    F(CHROMA_FORMAT_OUT, 2, 7, 4),
    F(BIT_DEPTH_OUT, 2, 3, 0),
    F(HSIZE_VA, 3, 31, 16),
    F(VSIZE_VA, 3, 15, 0),
    F(HSIZE_EH, 4, 31, 16),
    F(VSIZE_EH, 4, 15, 0),
    F(S_C420_COEF_0, 5, 15, 0),
    F(S_C420_COEF_1, 5, 31, 16),
    F(S_C420_COEF_2, 6, 15, 0),
    F(S_C420_COEF_3, 6, 31, 16),
    F(S_C420_COEF_4, 7, 15, 0),
    F(S_C420_COEF_5, 7, 31, 16),
    F(S_C420_COEF_6, 8, 15, 0),
    F(S_C420_COEF_7, 8, 31, 16),
    F(START_OFFSET_X, 9, 31, 16),
    F(START_OFFSET_Y, 9, 15, 0),
    F(LA_BUF, 10, 31, 24),
    F(SCENE_CHANGE, 10, 19, 16),
    F(S_SC_OFFSET_PIXEL, 10, 15, 8),
    F(S_SC_OFFSET_PICTURE, 10, 7, 0),
    F(EPFIL_TH, 12, 31, 16),
    F(SPFIL_MODE, 12, 3, 0),
    F(S_EPFIL_B, 13, 31, 16),
    F(EPFIL_DIV, 13, 15, 8),
    F(S_EPFIL_C, 14, 31, 16),
    F(S_EPFIL_D, 14, 15, 0),
    F(S_EPFIL_E, 15, 31, 16),
    F(S_EPFIL_F, 15, 15, 0),
};
// clang-format on
#undef F
// The image is 64 bytes, words 0 to 15, so the EPFIL entries in word 15 are the last that fit.
static_assert(m30pb::valid(fields, 64));
// One field table serves both packing and printing here, so moving a row changes the printed order
// but not the bit positions.
constexpr m30pb::block desc{"vaparam", "va", sizeof(vaparam), 64, fields};

// Eight-tap chroma filters, unity gain (taps sum to 1024): a symmetric
// pass filter when input and output sampling agree, and a phase-shifted
// vertical resampler between 4:2:2 and 4:2:0.
constexpr int same_taps[8] = {-3, -19, 34, 500, 500, 34, -19, -3};
// The taps lean towards indexes 3 and 4 unevenly (586 against 409), which gives the phase shift;
// the last tap is 0.
constexpr int convert_taps[8] = {-8, -26, 115, 586, 409, -48, -4, 0};
// Checked at compile time: an edited tap must be balanced by another, or the filter would change
// the overall chroma level. Here each half sums to 512.
static_assert(same_taps[0] + same_taps[1] + same_taps[2] + same_taps[3] + same_taps[4] + same_taps[5] + same_taps[6] +
                  same_taps[7] ==
              1024);
static_assert(convert_taps[0] + convert_taps[1] + convert_taps[2] + convert_taps[3] + convert_taps[4] +
                  convert_taps[5] + convert_taps[6] + convert_taps[7] ==
              1024);

// Derives the taps from the two chroma formats already stored, so it must run after any change to
// either. It does not test the pointer; callers must have rejected a null block first.
void choose_filter(vaparam *va)
{
    // Any unequal pair takes the conversion taps, whichever side is 4:2:0.
    const int *t = va->CHROMA_FORMAT == va->CHROMA_FORMAT_OUT ? same_taps : convert_taps;
    // Lists the taps by number because the structure declares them in swapped pairs (1, 0, 3, 2
    // and so on); walking the members in memory order would exchange neighbours. The cast in the
    // loop keeps two's complement, so -3 is stored as 0xFFFD.
    uint16_t *tap[8] = {&va->S_C420_COEF_0, &va->S_C420_COEF_1, &va->S_C420_COEF_2, &va->S_C420_COEF_3,
                        &va->S_C420_COEF_4, &va->S_C420_COEF_5, &va->S_C420_COEF_6, &va->S_C420_COEF_7};
    for (int i = 0; i < 8; ++i)
        *tap[i] = static_cast<uint16_t>(t[i]);
}

// Shared by the width and height setters, which pass the input and output members to write. The
// align choice is not remembered, so each call sets the output size afresh.
int set_size(vaparam *va, uint16_t vaparam::*in, uint16_t vaparam::*out, unsigned v, bool align)
{
    if (!va)
        return errno = EINVAL, -1;
    va->*in = static_cast<uint16_t>(v);
    // With align, 1080 becomes 1088 while the input member keeps 1080; 1920 is already a multiple
    // of 16 and stays.
    va->*out = align ? m30enc::align16(v) : static_cast<uint16_t>(v);
    return 0;
}
} // namespace

M30_PARAM_FAMILY(vaparam, desc)

extern "C" {

// Sets up a 1920x1080 10-bit 4:2:2 channel at 59.94 Hz with no sampling change. On failure it
// returns -1 before assigning any default.
M30_API int vaparam_init(vaparam *va_, va_source source_, unsigned source_id_) noexcept
{
    if (!m30pb::fresh(va_, &vaparam::VAPARAM_CC))
        return -1;
    va_->SOURCE = static_cast<uint8_t>(source_);
    va_->SOURCE_ID = static_cast<uint8_t>(source_id_);
    va_->CHROMA_FORMAT = va_->CHROMA_FORMAT_OUT = M30_CHROMAFMT_422;
    va_->BIT_DEPTH = va_->BIT_DEPTH_OUT = 10;
    va_->FRAME_RATE_CODE = M30_FRAME_RATE_CODE_59_94;
    va_->HSIZE_VA = va_->HSIZE_EH = 1920;
    va_->VSIZE_VA = 1080;
    // 1080 rounded up to a multiple of 16, the value vaparam_set_vsize gives with align.
    va_->VSIZE_EH = 1088;
    // Must follow the two format assignments; they are equal, so the symmetric taps are chosen.
    choose_filter(va_);
    return 0;
}

M30_API unsigned vaparam_get_hsize(const vaparam *va_) noexcept { return m30enc::get(va_, &vaparam::HSIZE_VA); }
M30_API int vaparam_set_hsize(vaparam *va_, unsigned hsize_, bool align_) noexcept
{
    return set_size(va_, &vaparam::HSIZE_VA, &vaparam::HSIZE_EH, hsize_, align_);
}
M30_API unsigned vaparam_get_vsize(const vaparam *va_) noexcept { return m30enc::get(va_, &vaparam::VSIZE_VA); }
M30_API int vaparam_set_vsize(vaparam *va_, unsigned vsize_, bool align_) noexcept
{
    return set_size(va_, &vaparam::VSIZE_VA, &vaparam::VSIZE_EH, vsize_, align_);
}
// The output size has no setter of its own: it follows the input size through vaparam_set_hsize
// and vaparam_set_vsize.
M30_API unsigned vaparam_get_hsize_out(const vaparam *va_) noexcept { return m30enc::get(va_, &vaparam::HSIZE_EH); }
M30_API unsigned vaparam_get_vsize_out(const vaparam *va_) noexcept { return m30enc::get(va_, &vaparam::VSIZE_EH); }
// Any nonzero value reads as interlaced, although the setter stores only 0 or 1.
M30_API bool vaparam_is_interlace(const vaparam *va_) noexcept { return m30enc::get(va_, &vaparam::INTERLACE) != 0; }
M30_API int vaparam_set_interlace(vaparam *va_, bool interlace_) noexcept
{
    return m30pb::store(va_, &vaparam::INTERLACE, interlace_ ? 1 : 0);
}
M30_API m30_frame_rate_code vaparam_get_frame_rate(const vaparam *va_) noexcept
{
    return static_cast<m30_frame_rate_code>(m30enc::get(va_, &vaparam::FRAME_RATE_CODE));
}
M30_API int vaparam_set_frame_rate(vaparam *va_, m30_frame_rate_code rate_) noexcept
{
    return m30pb::store(va_, &vaparam::FRAME_RATE_CODE, rate_);
}
M30_API m30_chroma_fmt vaparam_get_chroma_fmt(const vaparam *va_) noexcept
{
    return static_cast<m30_chroma_fmt>(m30enc::get(va_, &vaparam::CHROMA_FORMAT));
}
// Stores first, since choose_filter compares the stored formats; if the store fails, the taps stay
// as they were. From the defaults, changing only the input to 4:2:0 selects the conversion taps,
// and changing the output to match brings the symmetric ones back.
M30_API int vaparam_set_chroma_fmt(vaparam *va_, m30_chroma_fmt fmt_) noexcept
{
    if (m30pb::store(va_, &vaparam::CHROMA_FORMAT, fmt_) != 0)
        return -1;
    choose_filter(va_);
    return 0;
}
M30_API m30_chroma_fmt vaparam_get_chroma_fmt_out(const vaparam *va_) noexcept
{
    return static_cast<m30_chroma_fmt>(m30enc::get(va_, &vaparam::CHROMA_FORMAT_OUT));
}
M30_API int vaparam_set_chroma_fmt_out(vaparam *va_, m30_chroma_fmt fmt_) noexcept
{
    if (m30pb::store(va_, &vaparam::CHROMA_FORMAT_OUT, fmt_) != 0)
        return -1;
    choose_filter(va_);
    return 0;
}
M30_API unsigned vaparam_get_bit_depth(const vaparam *va_) noexcept { return m30enc::get(va_, &vaparam::BIT_DEPTH); }
// The depth is stored as a plain number of bits, 10 by default. Input and output depths are
// independent: setting one changes neither the other nor the filter taps.
M30_API int vaparam_set_bit_depth(vaparam *va_, unsigned bit_depth_) noexcept
{
    return m30pb::store(va_, &vaparam::BIT_DEPTH, bit_depth_);
}
M30_API unsigned vaparam_get_bit_depth_out(const vaparam *va_) noexcept
{
    return m30enc::get(va_, &vaparam::BIT_DEPTH_OUT);
}
M30_API int vaparam_set_bit_depth_out(vaparam *va_, unsigned bit_depth_) noexcept
{
    return m30pb::store(va_, &vaparam::BIT_DEPTH_OUT, bit_depth_);
}

} // extern "C"
