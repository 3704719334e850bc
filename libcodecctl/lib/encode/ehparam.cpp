// EH block: HEVC video encoder.
#include "ehparam.h"

#include "video_rules.hpp"

namespace {
// Keeps the HEVC encoder settings of a channel in a plain struct, maps its members to bit ranges
// of parameter words, and gives C callers functions to fill and change them. It follows the same
// scheme as the H.264 block: ehparam_init sets the defaults, getters read through m30enc::get, and
// most setters store one field. Changing the chroma format or bit depth also recomputes the
// profile. ehparam_set_ull_params rewrites a whole group of settings for low delay and reads the
// current size, scan, timing and rate, so it belongs after the calls that set those.
#define F(member, word, hi, lo) M30_FIELD(ehparam, member, word, hi, lo)
// clang-format off: one line per parameter word
constexpr m30pb::field fields[] = {
    F(EHPARAM_CC, 0, 31, 0),
    F(SOURCE, 1, 31, 28),
    F(SOURCE_ID, 1, 23, 16),
    F(HS_ENCODE_MODE, 1, 15, 12),
    F(INTERLACE, 1, 11, 8),
    F(CHROMA_FORMAT, 1, 7, 4),
    F(BIT_DEPTH, 1, 3, 0),
    F(HSIZE_VA, 2, 31, 16),
    F(VSIZE_VA, 2, 15, 0),
    F(HSIZE_EH, 3, 31, 16),
    F(VSIZE_EH, 3, 15, 0),
    F(PROFILE, 4, 31, 24),
    F(LEVEL, 4, 23, 16),
    F(TIER, 4, 15, 12),
    F(ASPECT_RATIO_IDC, 5, 31, 24),
    F(SAR_WIDTH, 6, 31, 16),
    F(SAR_HEIGHT, 6, 15, 0),
    F(WPP_MODE, 7, 31, 28),
    F(TILE_SLICE_MODE, 7, 27, 24),
    F(NUM_SLICE_IN_TILE, 7, 23, 16),
    F(NUM_TILE_IN_SLICE, 7, 15, 8),
    F(NUM_SLICE_SEG_IN_SLICE, 7, 7, 0),
    F(FRAME_NUM_IN_GOP, 8, 31, 24),
    F(GOP_HIERARCHY, 8, 23, 20),
    F(USE_TEMPORAL_ID, 8, 19, 16),
    F(NUM_TILE_COL, 8, 7, 4),
    F(NUM_TILE_ROW, 8, 3, 0),
    F(P_AS_L0_B, 9, 31, 28),
    F(IP_PERIOD, 9, 27, 24),
    F(ADAPTIVE_GOP, 9, 23, 20),
    F(CLOSED_GOP, 9, 19, 16),
    F(IDR_INTERVAL, 9, 15, 0),
    F(RC_MODE, 10, 31, 28),
    F(DISABLE_MIN_QP_CTRL, 10, 27, 24),
    F(S_VBR_CONVERGE, 10, 23, 8),
    F(ADAPTIVE_QUANTIZATION, 10, 3, 0),
    F(BITRATE, 11, 31, 0),
    F(VBR_MAX_BITRATE, 12, 31, 0),
    F(VBR_AVE_BITRATE, 13, 31, 0),
    F(VBR_MIN_BITRATE, 14, 31, 0),
    F(VBR_FILLER_BITRATE, 15, 31, 0),
    F(NUM_UNITS_IN_TICK_MAX, 16, 31, 0),
    F(TIME_SCALE, 17, 31, 0),
    F(NUM_UNITS_IN_TICK, 18, 31, 0),
    F(CPB_DELAY, 19, 31, 0),
    F(MD_OPT, 20, 31, 28),
    F(S_VBR_MODE, 20, 7, 0),
    F(MAX_PIC_TARGET, 21, 31, 0),
    F(CTU_SIZE, 22, 31, 24),
    F(MIN_CU_SIZE, 22, 23, 16),
    F(MAX_TU_SIZE, 22, 15, 8),
    F(MIN_TU_SIZE, 22, 7, 0),
    F(MAX_TU_DEPTH_INTRA, 23, 15, 8),
    F(MAX_TU_DEPTH_INTER, 23, 7, 0),
    F(TSKIP_INTRA, 24, 31, 28),
    F(TSKIP_INTER, 24, 27, 24),
    F(STRONG_INTRA_SMOOTHING, 24, 23, 20),
    F(TEMPORAL_MVP, 24, 19, 16),
    F(MERGE_CAND, 24, 15, 12),
    F(AMP, 25, 31, 28),
    F(WP, 25, 15, 12),
    F(PCM, 27, 31, 28),
    F(MAX_PCM_SIZE, 27, 27, 20),
    F(MIN_PCM_SIZE, 27, 19, 12),
    F(PCM_LF_EN, 27, 11, 8),
    F(PCM_BDEPTH_Y, 27, 7, 4),
    F(PCM_BDEPTH_C, 27, 3, 0),
    F(SAO, 28, 31, 28),
    F(LF_TILE_SLICE, 28, 15, 12),
    F(DF, 29, 31, 28),
    F(RDOQ, 30, 31, 28),
    F(PPS_INSERTION, 31, 31, 28),
    F(EOS, 31, 15, 12),
    F(S_SCALING_LIST_MODE, 31, 7, 0),
    F(BUF_CTRL_PARAM, 32, 31, 28),
    F(VCL_HRD, 32, 27, 24),
    F(SUB_PIC_HRD, 32, 23, 20),
    F(VPS_TIMING_INFO_PRESENT_FLAG, 32, 15, 12),
    F(OVERSCAN_INFO, 33, 31, 28),
    F(BITSTREAM_RESTRICTION, 33, 27, 24),
    F(VIDEO_SIGNAL_TYPE, 34, 31, 28),
    F(VIDEO_FORMAT, 34, 27, 24),
    F(VIDEO_FULL_RANGE_FLAG, 34, 23, 20),
    F(COLOUR_DESCRIPTION_PRESENT_FLAG, 34, 19, 16),
    F(COLOUR_PRIMARIES, 34, 15, 8),
    F(TRANSFER_CHARACTERISTICS, 34, 7, 0),
    F(MATRIX_COEFFS, 35, 31, 24),
    F(CHROMA_LOC_INFO_PRESENT_FLAG, 35, 11, 8),
    F(CHROMA_SAMPLE_LOC_TYPE_TOP, 35, 7, 4),
    F(CHROMA_SAMPLE_LOC_TYPE_BOTTOM, 35, 3, 0),
    F(CROP_LEFT, 36, 31, 16),
    F(CROP_RIGHT, 36, 15, 0),
    F(CROP_TOP, 37, 31, 16),
    F(CROP_BOTTOM, 37, 15, 0),
    F(FORCE_USE_CORE_NUM, 38, 19, 16),
    F(GDR_REFRESH_HORIZONTAL, 38, 7, 4),
    F(GDR_REFRESH_VERTICAL, 38, 3, 0),
    F(OP_STD, 39, 31, 28),
    F(USE_TP_IRAP, 39, 27, 24),
    F(NAL_MODE_AROUND_IDR, 39, 23, 20),
    F(PIC_TIMING, 39, 19, 16),
    F(SCAN_TYPE, 39, 11, 8),
    F(FRAME_PACKING_ARRANGEMENT, 39, 3, 0),
    F(PAN_SCAN_RECT_LEFT, 40, 31, 16),
    F(PAN_SCAN_RECT_RIGHT, 40, 15, 0),
    F(PAN_SCAN_RECT_TOP, 41, 31, 16),
    F(PAN_SCAN_RECT_BOTTOM, 41, 15, 0),
    F(DECODED_PICTURE_HASH, 42, 31, 28),
    F(BAND_WIDTH_REDUCTION, 42, 3, 0),
    F(MAX_DPB_DELAY, 43, 3, 0),
    F(S_PPS_CB_QP_OFFSET, 44, 15, 8),
    F(S_PPS_CR_QP_OFFSET, 44, 7, 0),
    F(VEC_LIMIT_TYPE, 45, 3, 0),
    F(S_VEC_LIMIT_PIC_LEFT, 46, 31, 16),
    F(S_VEC_LIMIT_PIC_RIGHT, 46, 15, 0),
    F(S_VEC_LIMIT_PIC_TOP, 47, 31, 16),
    F(S_VEC_LIMIT_PIC_BOTTOM, 47, 15, 0),
    F(S_VEC_LIMIT_TILE_SLICE_LEFT, 48, 31, 16),
    F(S_VEC_LIMIT_TILE_SLICE_RIGHT, 48, 15, 0),
    F(S_VEC_LIMIT_TILE_SLICE_TOP, 49, 31, 16),
    F(S_VEC_LIMIT_TILE_SLICE_BOTTOM, 49, 15, 0),
};
// clang-format on
#undef F
// A table entry that breaks the layout rules fails the build here. The 256 must stay equal to the
// size in the descriptor.
static_assert(m30pb::valid(fields, 256));
// Same shape as the H.264 descriptor, including the two trailing flags.
constexpr m30pb::block desc{"ehparam", "eh", sizeof(ehparam), 256, fields, true, true};

// Main 4:2:2 10, Main 10 or Main (ITU-T H.265 Annex A) for the sampling.
void update_profile(ehparam *eh)
{
    // Depth is tested before chroma, the reverse of the H.264 rule. At 10 bits, 4:2:2 gives Main
    // 4:2:2 10 and other formats give Main 10; the chroma format has no influence at other depths.
    if (eh->BIT_DEPTH == 10)
        eh->PROFILE = eh->CHROMA_FORMAT == M30_CHROMAFMT_422 ? EH_PROFILE_MAIN_422_10 : EH_PROFILE_MAIN_10;
    else
        eh->PROFILE = EH_PROFILE_MAIN;
}
} // namespace

// Defines the function family for this block from the descriptor, outside the unnamed namespace so
// that callers can link to it.
M30_PARAM_FAMILY(ehparam, desc)

extern "C" {

// Closed by a null pointer, so a caller can walk the names without knowing their count.
const char *const eh_profile_strings[] = {"Reserved", "Main", "Main 10", "Main Still Pic", "Main 422 10", nullptr};
// The position is the code and the entry is the size, 16 << code here, with 0 closing the list.
// The three tables start at different sizes, so code 1 means 32 for a CTU, 16 for a CU and 8 for a
// TU; do not swap them.
const uint16_t EH_CTU_SIZE_ENUM_TO_VALUE[] = {16, 32, 64, 0};
const uint16_t EH_CU_SIZE_ENUM_TO_VALUE[] = {8, 16, 32, 64, 0};
const uint16_t EH_TU_SIZE_ENUM_TO_VALUE[] = {4, 8, 16, 32, 0};

M30_API int ehparam_init(ehparam *eh_, unsigned source_, unsigned source_id_) noexcept
{
    // Returns before any write through eh_ when the block cannot be prepared.
    if (!m30pb::fresh(eh_, &ehparam::EHPARAM_CC))
        return -1;
    eh_->SOURCE = static_cast<uint8_t>(source_);
    // The cast keeps the low 8 bits, matching the width of the field.
    eh_->SOURCE_ID = static_cast<uint8_t>(source_id_);
    eh_->CHROMA_FORMAT = M30_CHROMAFMT_422;
    eh_->BIT_DEPTH = 10;
    eh_->HSIZE_VA = eh_->HSIZE_EH = 1920;
    eh_->VSIZE_VA = 1080;
    // The next multiple of 16 above 1080, the same rounding that ehparam_set_vsize applies.
    eh_->VSIZE_EH = 1088;
    // Written directly, but equal to what update_profile gives for 4:2:2 at 10 bits. Change it
    // together with the two defaults above.
    eh_->PROFILE = EH_PROFILE_MAIN_422_10;
    eh_->TIER = EH_TIER_HIGH;
    eh_->ASPECT_RATIO_IDC = ASPECTRATIO_1x1;
    eh_->NUM_SLICE_IN_TILE = eh_->NUM_TILE_IN_SLICE = eh_->NUM_SLICE_SEG_IN_SLICE = 1;
    eh_->FRAME_NUM_IN_GOP = 32;
    // One column and one row, so the picture is a single tile.
    eh_->NUM_TILE_COL = eh_->NUM_TILE_ROW = 1;
    eh_->P_AS_L0_B = 1;
    eh_->IP_PERIOD = 1;
    eh_->RC_MODE = M30_RATECTRL_VBR;
    // A secondary channel shares the chip with the first: lower rates.
    bool secondary = source_id_ != 0;
    // BITRATE and the VBR average start out equal. Their setters are separate, so a later change
    // to one does not move the other.
    eh_->BITRATE = eh_->VBR_AVE_BITRATE = secondary ? 21000 : 40000;
    // Twice the average in both cases: 80000 for 40000, and 42000 for 21000.
    eh_->VBR_MAX_BITRATE = secondary ? 42000 : 80000;
    eh_->VBR_MIN_BITRATE = 1000;
    // The last argument 0 selects progressive timing, as in ehparam_set_frame_rate with interlace_
    // false.
    m30enc::set_timing(eh_, M30_FRAME_RATE_CODE_59_94, 0);
    // ehparam_set_ull_params cuts this to a tenth, 4500.
    eh_->CPB_DELAY = 45000;
    eh_->MAX_TU_DEPTH_INTRA = eh_->MAX_TU_DEPTH_INTER = 4;
    eh_->TSKIP_INTRA = eh_->TSKIP_INTER = 1;
    eh_->TEMPORAL_MVP = 1;
    eh_->MERGE_CAND = 5;
    eh_->AMP = 1;
    eh_->SAO = 7;
    eh_->DF = 1;
    eh_->BUF_CTRL_PARAM = eh_->VCL_HRD = eh_->SUB_PIC_HRD = eh_->VPS_TIMING_INFO_PRESENT_FLAG = 1;
    eh_->VIDEO_SIGNAL_TYPE = 1;
    eh_->COLOUR_DESCRIPTION_PRESENT_FLAG = 1;
    eh_->COLOUR_PRIMARIES = eh_->TRANSFER_CHARACTERISTICS = eh_->MATRIX_COEFFS = 1;
    eh_->GDR_REFRESH_VERTICAL = 8;
    eh_->PIC_TIMING = 1;
    eh_->SCAN_TYPE = 1;
    return 0;
}

M30_API bool ehparam_is_interlace(const ehparam *eh_) noexcept { return m30enc::get(eh_, &ehparam::INTERLACE) != 0; }
M30_API int ehparam_set_interlace(ehparam *eh_, bool interlace_) noexcept
{
    // Stores the flag alone. Timing has its own interlace argument in ehparam_set_frame_rate, and
    // the segment count in ehparam_set_ull_params is worked out from this flag when that function
    // runs.
    return m30pb::store(eh_, &ehparam::INTERLACE, interlace_ ? 1 : 0);
}
M30_API bool ehparam_is_closed_gop(const ehparam *eh_) noexcept { return m30enc::get(eh_, &ehparam::CLOSED_GOP) != 0; }
M30_API int ehparam_set_closed_gop(ehparam *eh_, bool closed_) noexcept
{
    return m30pb::store(eh_, &ehparam::CLOSED_GOP, closed_ ? 1 : 0);
}
M30_API m30_chroma_fmt ehparam_get_chroma_fmt(const ehparam *eh_) noexcept
{
    return static_cast<m30_chroma_fmt>(m30enc::get(eh_, &ehparam::CHROMA_FORMAT));
}
M30_API int ehparam_set_chroma_fmt(ehparam *eh_, m30_chroma_fmt fmt_) noexcept
{
    // update_profile dereferences eh_ unchecked, so it must not be reached when store fails.
    if (m30pb::store(eh_, &ehparam::CHROMA_FORMAT, fmt_) != 0)
        return -1;
    // Replaces any profile chosen earlier with ehparam_set_profile.
    update_profile(eh_);
    return 0;
}
M30_API unsigned ehparam_get_bit_depth(const ehparam *eh_) noexcept { return m30enc::get(eh_, &ehparam::BIT_DEPTH); }
M30_API int ehparam_set_bit_depth(ehparam *eh_, unsigned bit_depth_) noexcept
{
    if (m30pb::store(eh_, &ehparam::BIT_DEPTH, bit_depth_) != 0)
        return -1;
    // Moving a 4:2:2 block from 8 to 10 bits changes the profile from Main to Main 4:2:2 10.
    update_profile(eh_);
    return 0;
}
M30_API eh_profile ehparam_get_profile(const ehparam *eh_) noexcept
{
    return static_cast<eh_profile>(m30enc::get(eh_, &ehparam::PROFILE));
}
M30_API int ehparam_set_profile(ehparam *eh_, eh_profile profile_) noexcept
{
    // Overrides the derived profile until the chroma format or bit depth is set again, so call
    // this after those two.
    return m30pb::store(eh_, &ehparam::PROFILE, profile_);
}
M30_API eh_tier ehparam_get_tier(const ehparam *eh_) noexcept
{
    return static_cast<eh_tier>(m30enc::get(eh_, &ehparam::TIER));
}
M30_API int ehparam_set_tier(ehparam *eh_, eh_tier tier_) noexcept { return m30pb::store(eh_, &ehparam::TIER, tier_); }
M30_API unsigned ehparam_get_gop_length(const ehparam *eh_) noexcept
{
    return m30enc::get(eh_, &ehparam::FRAME_NUM_IN_GOP);
}
M30_API int ehparam_set_gop_length(ehparam *eh_, unsigned frames_) noexcept
{
    return m30pb::store(eh_, &ehparam::FRAME_NUM_IN_GOP, frames_);
}
M30_API int ehparam_set_frame_num_in_gop(ehparam *eh_, unsigned frames_) noexcept
{
    // Same field as ehparam_set_gop_length, 8 bits wide, so the later call wins and 255 is the
    // largest length it can hold.
    return m30pb::store(eh_, &ehparam::FRAME_NUM_IN_GOP, frames_);
}
M30_API int ehparam_set_ip_period(ehparam *eh_, unsigned period_) noexcept
{
    // Unlike the H.264 setter, no low-delay mode is derived from the period.
    return m30pb::store(eh_, &ehparam::IP_PERIOD, period_);
}
M30_API m30_ratectrl ehparam_get_rate_control(const ehparam *eh_) noexcept
{
    return static_cast<m30_ratectrl>(m30enc::get(eh_, &ehparam::RC_MODE));
}
M30_API int ehparam_set_rate_control(ehparam *eh_, m30_ratectrl rc_) noexcept
{
    // Leaves the rates alone; ehparam_init has already filled in the average, maximum and minimum
    // for VBR.
    return m30pb::store(eh_, &ehparam::RC_MODE, rc_);
}
M30_API unsigned ehparam_get_video_rate(const ehparam *eh_) noexcept { return m30enc::get(eh_, &ehparam::BITRATE); }
M30_API int ehparam_set_video_rate(ehparam *eh_, unsigned kbps_) noexcept
{
    // A plain store: this block derives neither a level nor an entropy coding mode from the rate.
    return m30pb::store(eh_, &ehparam::BITRATE, kbps_);
}
M30_API unsigned ehparam_get_vbr_max(const ehparam *eh_) noexcept
{
    return m30enc::get(eh_, &ehparam::VBR_MAX_BITRATE);
}
M30_API int ehparam_set_vbr_max(ehparam *eh_, unsigned kbps_) noexcept
{
    return m30pb::store(eh_, &ehparam::VBR_MAX_BITRATE, kbps_);
}
M30_API unsigned ehparam_get_vbr_min(const ehparam *eh_) noexcept
{
    return m30enc::get(eh_, &ehparam::VBR_MIN_BITRATE);
}
M30_API int ehparam_set_vbr_min(ehparam *eh_, unsigned kbps_) noexcept
{
    return m30pb::store(eh_, &ehparam::VBR_MIN_BITRATE, kbps_);
}
M30_API unsigned ehparam_get_vbr_average(const ehparam *eh_) noexcept
{
    return m30enc::get(eh_, &ehparam::VBR_AVE_BITRATE);
}
M30_API int ehparam_set_vbr_average(ehparam *eh_, unsigned kbps_) noexcept
{
    return m30pb::store(eh_, &ehparam::VBR_AVE_BITRATE, kbps_);
}
M30_API unsigned ehparam_get_vbr_filler(const ehparam *eh_) noexcept
{
    return m30enc::get(eh_, &ehparam::VBR_FILLER_BITRATE);
}
M30_API int ehparam_set_vbr_filler(ehparam *eh_, unsigned kbps_) noexcept
{
    return m30pb::store(eh_, &ehparam::VBR_FILLER_BITRATE, kbps_);
}
M30_API unsigned ehparam_get_hsize(const ehparam *eh_) noexcept { return m30enc::get(eh_, &ehparam::HSIZE_VA); }
M30_API int ehparam_set_hsize(ehparam *eh_, unsigned hsize_) noexcept
{
    // Stores the input width and the coded width in one call. No crop member is passed for the
    // width.
    return m30enc::set_coded(eh_, &ehparam::HSIZE_VA, &ehparam::HSIZE_EH, hsize_);
}
M30_API unsigned ehparam_get_hsize_out(const ehparam *eh_) noexcept { return m30enc::get(eh_, &ehparam::HSIZE_EH); }
M30_API unsigned ehparam_get_vsize(const ehparam *eh_) noexcept { return m30enc::get(eh_, &ehparam::VSIZE_VA); }
M30_API int ehparam_set_vsize(ehparam *eh_, unsigned vsize_) noexcept
{
    // Also updates the coded height that ehparam_set_aspect_ratio and ehparam_set_ull_params read,
    // so call it before them.
    return m30enc::set_coded(eh_, &ehparam::VSIZE_VA, &ehparam::VSIZE_EH, vsize_, &ehparam::CROP_BOTTOM);
}
M30_API unsigned ehparam_get_vsize_out(const ehparam *eh_) noexcept { return m30enc::get(eh_, &ehparam::VSIZE_EH); }
M30_API int ehparam_set_frame_rate(ehparam *eh_, m30_frame_rate_code rate_, bool interlace_) noexcept
{
    // The scan comes from the argument and not from the INTERLACE field, so the caller has to keep
    // this call and ehparam_set_interlace in agreement.
    return m30enc::set_timing(eh_, rate_, interlace_ ? 1 : 0);
}
M30_API int ehparam_set_latency(ehparam *eh_, unsigned cpb_delay_) noexcept
{
    return m30pb::store(eh_, &ehparam::CPB_DELAY, cpb_delay_);
}
M30_API unsigned ehparam_get_latency(const ehparam *eh_) noexcept { return m30enc::get(eh_, &ehparam::CPB_DELAY); }
M30_API int ehparam_set_aspect_ratio(ehparam *eh_, m30_aspect_ratio ar_) noexcept
{
    // VSIZE_EH is read before store runs, which is why null is caught here. The stored code is not
    // refreshed by a later change of height.
    return eh_ ? m30pb::store(eh_, &ehparam::ASPECT_RATIO_IDC, m30enc::sar_idc(ar_, eh_->VSIZE_EH))
               : (errno = EINVAL, -1);
}
M30_API int ehparam_set_vui_params(ehparam *eh_, unsigned height_, unsigned hdr_mode_) noexcept
{
    // The same helper serves the H.264 block, so a change to its rules affects both codecs.
    return m30enc::set_vui(eh_, height_, hdr_mode_);
}

// Rewrites the settings that add delay. Call it after size, scan, frame rate and bit rate are set,
// since it derives values from them; setters called later can undo parts of it.
M30_API int ehparam_set_ull_params(ehparam *eh_, bool ull_, unsigned channel_mode_) noexcept
{
    if (!eh_)
        return errno = EINVAL, -1;
    // False means leave everything as it is, not restore: settings from an earlier low-delay call
    // stay until they are set again, for example by ehparam_init.
    if (!ull_)
        return 0;
    // With constant rate, BITRATE is the value that matters, which is why the cap at the end
    // applies to it and not to the VBR rates.
    eh_->RC_MODE = M30_RATECTRL_CBR;
    eh_->ADAPTIVE_QUANTIZATION = 0;
    eh_->MIN_CU_SIZE = 0;
    // Wavefront rows with one slice segment per 64 lines (128 per frame
    // when interlaced: each field is half the height).
    eh_->WPP_MODE = 1;
    unsigned rows = eh_->INTERLACE ? 128 : 64;
    // Adding rows - 1 rounds the division up, so a partial last row still gets a segment. For 1088
    // coded lines, progressive gives (1088 + 63) / 64 = 17 and interlaced gives (1088 + 127) / 128
    // = 9. The result fits 8 bits up to 16320 progressive lines.
    eh_->NUM_SLICE_SEG_IN_SLICE = static_cast<uint8_t>((eh_->VSIZE_EH + rows - 1) / rows);
    // Copies the value current at this moment, so the frame rate has to be set beforehand.
    eh_->NUM_UNITS_IN_TICK_MAX = eh_->NUM_UNITS_IN_TICK;
    eh_->GOP_HIERARCHY = EH_GOP_HIER_NONE;
    eh_->USE_TEMPORAL_ID = 0;
    eh_->S_SCALING_LIST_MODE = 0;
    eh_->GDR_REFRESH_HORIZONTAL = 0;
    // Every picture is an anchor, so none waits for a later one to be coded first.
    eh_->IP_PERIOD = 1;
    // ehparam_init sets the same four flags; they are repeated here in case a caller has cleared
    // one since.
    eh_->BUF_CTRL_PARAM = eh_->VCL_HRD = eh_->SUB_PIC_HRD = eh_->VPS_TIMING_INFO_PRESENT_FLAG = 1;
    eh_->PIC_TIMING = 1;
    eh_->CPB_DELAY = 4500;
    eh_->GDR_REFRESH_VERTICAL = 4;
    // Twice the default length of 32.
    eh_->FRAME_NUM_IN_GOP = 64;
    // The cap can only lower the rate and applies to channel mode 1 alone: 40000 becomes 22250,
    // while the secondary default of 21000 stays. A later ehparam_set_video_rate is not capped.
    if (channel_mode_ == 1 && eh_->BITRATE > 22250)
        eh_->BITRATE = 22250;
    return 0;
}

} // extern "C"
