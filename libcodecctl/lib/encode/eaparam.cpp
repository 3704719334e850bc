// EA block: AVC (H.264) video encoder.
#include "eaparam.h"

#include "ehparam.h"
#include "video_rules.hpp"

namespace {
// Keeps the H.264 encoder settings of a channel in a plain struct, maps its members to bit ranges
// of parameter words, and gives C callers functions to fill and change them. A caller starts with
// eaparam_init and then adjusts single settings. Getters read through m30enc::get, while most
// setters write through m30pb::store or a helper shared with the HEVC block. PROFILE, LEVEL,
// CAVLC_MODE and LL_MODE depend on other settings, so the setters of those inputs refresh them
// after a successful write. The aspect ratio depends on the coded height, so it is set after the
// picture size.
#define F(member, word, hi, lo) M30_FIELD(eaparam, member, word, hi, lo)
// Structure order, except that BADAPT and NO_IDR_DELAY print before
// FRAME_NUM_IN_GOP (the table is also the print order).
// clang-format off: one line per parameter word
constexpr m30pb::field fields[] = {
    F(EAPARAM_CC, 0, 31, 0),
    F(SOURCE, 1, 31, 28),
    F(SOURCE_ID, 1, 23, 16),
    F(HS_ENCODE_MODE, 1, 15, 12),
    F(INTERLACE, 1, 11, 8),
    F(CHROMA_FORMAT, 1, 7, 4),
    F(BIT_DEPTH, 1, 3, 0),
    F(HSIZE_VA, 2, 31, 16),
    F(VSIZE_VA, 2, 15, 0),
    F(HSIZE_EA, 3, 31, 16),
    F(VSIZE_EA, 3, 15, 0),
    F(PROFILE, 4, 31, 24),
    F(LEVEL, 4, 23, 16),
    F(CAVLC_MODE, 4, 11, 8),
    F(ASPECT_RATIO_IDC, 5, 31, 24),
    F(SAR_WIDTH, 6, 31, 16),
    F(SAR_HEIGHT, 6, 15, 0),
    F(SLICE_NUM_IN_PIC, 7, 7, 0),
    F(BADAPT, 8, 7, 4),
    F(NO_IDR_DELAY, 8, 3, 0),
    F(FRAME_NUM_IN_GOP, 8, 31, 24),
    F(LL_MODE, 9, 31, 28),
    F(IP_PERIOD, 9, 27, 24),
    F(ADAPTIVE_GOP, 9, 23, 20),
    F(CLOSED_GOP, 9, 19, 16),
    F(IDR_INTERVAL, 9, 15, 0),
    F(RC_MODE, 10, 31, 28),
    F(S_VBR_CONVERGE, 10, 23, 8),
    F(INITIAL_CPB_DELAY, 10, 3, 0),
    F(BITRATE, 11, 31, 0),
    F(VBR_MAX_BITRATE, 12, 31, 0),
    F(VBR_AVE_BITRATE, 13, 31, 0),
    F(VBR_MIN_BITRATE, 14, 31, 0),
    F(VBR_FILLER_BITRATE, 15, 31, 0),
    F(NUM_UNITS_IN_TICK_MAX, 16, 31, 0),
    F(TIME_SCALE, 17, 31, 0),
    F(NUM_UNITS_IN_TICK, 18, 31, 0),
    F(CPB_DELAY, 19, 31, 0),
    F(WP, 21, 15, 12),
    F(CLIP_PIC_INIT_QP_MINUS26, 21, 3, 0),
    F(DF, 22, 31, 28),
    F(TEMPORAL_DIRECT_ON, 22, 19, 16),
    F(PPS_INSERTION, 23, 31, 28),
    F(SPS_INSERTION, 23, 27, 24),
    F(EOS, 23, 15, 12),
    F(BUF_CTRL_PARAM, 24, 31, 28),
    F(VCL_HRD, 24, 27, 24),
    F(DELETE_PAN_SCAN_RECT_SEI, 24, 23, 20),
    F(PIC_ORDER_PRESENT_FLAG, 24, 19, 16),
    F(TIMING_INFO_PRESENT_FLAG, 24, 15, 12),
    F(LOG2_MAX_MV_LENGTH, 24, 3, 0),
    F(OVERSCAN_INFO, 25, 31, 28),
    F(BITSTREAM_RESTRICTION, 25, 27, 24),
    F(NUM_REORDER_FRAMES, 25, 19, 16),
    F(MAX_DEC_FRAME_BUFFERING, 25, 11, 8),
    F(ASPECT_RATIO_INFO_PRESENT_FLAG, 25, 3, 0),
    F(VIDEO_SIGNAL_TYPE, 26, 31, 28),
    F(VIDEO_FORMAT, 26, 27, 24),
    F(VIDEO_FULL_RANGE_FLAG, 26, 23, 20),
    F(COLOUR_DESCRIPTION_PRESENT_FLAG, 26, 19, 16),
    F(COLOUR_PRIMARIES, 26, 15, 8),
    F(TRANSFER_CHARACTERISTICS, 26, 7, 0),
    F(MATRIX_COEFFS, 27, 31, 24),
    F(CHROMA_LOC_INFO_PRESENT_FLAG, 27, 11, 8),
    F(CHROMA_SAMPLE_LOC_TYPE_TOP, 27, 7, 4),
    F(CHROMA_SAMPLE_LOC_TYPE_BOTTOM, 27, 3, 0),
    F(CROP_LEFT, 28, 31, 16),
    F(CROP_RIGHT, 28, 15, 0),
    F(CROP_TOP, 29, 31, 16),
    F(CROP_BOTTOM, 29, 15, 0),
    F(RECOVERY_POINT, 31, 31, 28),
    F(PIC_TIMING, 31, 19, 16),
    F(PAN_SCAN_RECT_LEFT, 32, 31, 16),
    F(PAN_SCAN_RECT_RIGHT, 32, 15, 0),
    F(PAN_SCAN_RECT_TOP, 33, 31, 16),
    F(PAN_SCAN_RECT_BOTTOM, 33, 15, 0),
};
// clang-format on
#undef F
// Checked at compile time, so a table entry that breaks the layout rules stops the build. The size
// 256 has to match the one given to the descriptor below.
static_assert(m30pb::valid(fields, 256));
// The descriptor ties the struct size to the field table. The two trailing flags are set for the
// video blocks, while the audio blocks leave them out.
constexpr m30pb::block desc{"eaparam", "ea", sizeof(eaparam), 256, fields, true, true};

// High 4:2:2, High 10 or High (ITU-T H.264 Annex A) for the sampling.
void update_profile(eaparam *ea)
{
    // 4:2:2 is tested first and decides alone: 8-bit and 10-bit 4:2:2 both give High 4:2:2. Bit
    // depth matters for the other formats, where 10 gives High 10 and any other depth gives High.
    if (ea->CHROMA_FORMAT == M30_CHROMAFMT_422)
        ea->PROFILE = EA_PROFILE_HIGH_422;
    else
        ea->PROFILE = ea->BIT_DEPTH == 10 ? EA_PROFILE_HIGH_10 : EA_PROFILE_HIGH;
}

// The AVC level (times ten; ITU-T H.264 Table A-1) for the picture height,
// scan and bit rate.
void update_level(eaparam *ea)
{
    // The height is the input height, not the coded one, so a 1080-line picture is compared as
    // 1080 and not as 1088.
    unsigned h = ea->VSIZE_VA, kbps = ea->BITRATE;
    // Progressive pictures of 1080 lines or more get 4.2 at any rate. Interlaced 1080 falls
    // through to the last branch together with 720 lines: 20000 kbit/s gives 4.0 and 20001 gives
    // 4.1. Below 720 lines the steps are 10000 and 14000, so 480 lines at 12000 kbit/s gives 3.1.
    if (h >= 1080 && !ea->INTERLACE)
        ea->LEVEL = 42;
    else if (h < 720)
        ea->LEVEL = kbps <= 10000 ? 30 : kbps <= 14000 ? 31 : 32;
    else
        ea->LEVEL = kbps <= 20000 ? 40 : 41;
}
} // namespace

// Sits outside the unnamed namespace because it defines the family that the header declares with
// M30_PARAM_FAMILY_DECLS.
M30_PARAM_FAMILY(eaparam, desc)

extern "C" {

// Indexed by ea_profile, so the order must follow the enum: entry 4 is "High 422" for
// EA_PROFILE_HIGH_422. The null entry falls at EA_PROFILE_END.
const char *const ea_profile_strings[] = {"Reserved", "Main", "High", "High 10", "High 422", "Baseline", nullptr};

// Starts a channel as 1080-line progressive 4:2:2 10-bit video at constant bit rate. Members not
// assigned here keep what m30pb::fresh leaves in them.
M30_API int eaparam_init(eaparam *ea_, unsigned source_, unsigned source_id_) noexcept
{
    // Nothing below may run when this fails, since every later line writes through ea_.
    if (!m30pb::fresh(ea_, &eaparam::EAPARAM_CC))
        return -1;
    ea_->SOURCE = static_cast<uint8_t>(source_);
    // The cast keeps the low 8 bits, the width of the field in parameter word 1.
    ea_->SOURCE_ID = static_cast<uint8_t>(source_id_);
    ea_->CHROMA_FORMAT = M30_CHROMAFMT_422;
    ea_->BIT_DEPTH = 10;
    ea_->HSIZE_VA = ea_->HSIZE_EA = 1920;
    ea_->VSIZE_VA = 1080;
    // The coded height is a multiple of 16: 1080 rounds up to 68 * 16 = 1088. The width 1920 is
    // 120 * 16 already, so both widths are equal.
    ea_->VSIZE_EA = 1088;
    // Set directly, with the value update_level gives for 1080 progressive lines. Keep the two in
    // step when changing the default size.
    ea_->LEVEL = 42;
    // Agrees with the rule in eaparam_set_video_rate, because both default rates, 21000 and 64000,
    // are above 20000.
    ea_->CAVLC_MODE = 1;
    ea_->ASPECT_RATIO_IDC = ASPECTRATIO_1x1;
    ea_->FRAME_NUM_IN_GOP = 30;
    // An anchor picture every third frame leaves two B pictures in between.
    ea_->IP_PERIOD = 3;
    ea_->IDR_INTERVAL = 4;
    // In this mode BITRATE is the rate that counts, and no VBR rate is given a default here.
    ea_->RC_MODE = M30_RATECTRL_CBR;
    ea_->S_VBR_CONVERGE = 900;
    // The stored form of a delay of 100, see eaparam_set_initial_cpb_delay.
    ea_->INITIAL_CPB_DELAY = 10;
    // A secondary channel shares the chip with the first: lower rate.
    ea_->BITRATE = source_id_ != 0 ? 21000 : 64000;
    // Uses the same last argument, 2, as eaparam_set_frame_rate, so a later rate change follows
    // the same timing rule.
    m30enc::set_timing(ea_, M30_FRAME_RATE_CODE_59_94, 2);
    ea_->CPB_DELAY = 45000;
    ea_->CLIP_PIC_INIT_QP_MINUS26 = 1;
    ea_->DF = 1;
    ea_->PPS_INSERTION = EA_PPSINS_EVERY_PICTURE;
    ea_->BUF_CTRL_PARAM = ea_->VCL_HRD = ea_->DELETE_PAN_SCAN_RECT_SEI = 1;
    ea_->TIMING_INFO_PRESENT_FLAG = 1;
    ea_->MAX_DEC_FRAME_BUFFERING = 2;
    ea_->ASPECT_RATIO_INFO_PRESENT_FLAG = 1;
    // In the VUI syntax the colour description is nested inside the video signal type, so both
    // flags are needed for the three colour codes below to be sent.
    ea_->VIDEO_SIGNAL_TYPE = 1;
    ea_->COLOUR_DESCRIPTION_PRESENT_FLAG = 1;
    ea_->COLOUR_PRIMARIES = ea_->TRANSFER_CHARACTERISTICS = ea_->MATRIX_COEFFS = 1;
    ea_->RECOVERY_POINT = 1;
    ea_->PIC_TIMING = 1;
    // Has to come after CHROMA_FORMAT and BIT_DEPTH are set; with 4:2:2 it yields High 4:2:2.
    update_profile(ea_);
    return 0;
}

M30_API bool eaparam_is_interlace(const eaparam *ea_) noexcept { return m30enc::get(ea_, &eaparam::INTERLACE) != 0; }
M30_API int eaparam_set_interlace(eaparam *ea_, bool interlace_) noexcept
{
    // update_level dereferences ea_ without a check, so it is reached only after store has
    // succeeded. The other setters with derived fields follow the same pattern.
    if (m30pb::store(ea_, &eaparam::INTERLACE, interlace_ ? 1 : 0) != 0)
        return -1;
    // At 1080 lines and 64000 kbit/s, switching to interlaced lowers the level from 42 to 41, and
    // switching back restores 42.
    update_level(ea_);
    return 0;
}
M30_API bool eaparam_is_closed_gop(const eaparam *ea_) noexcept { return m30enc::get(ea_, &eaparam::CLOSED_GOP) != 0; }
M30_API int eaparam_set_closed_gop(eaparam *ea_, bool closed_) noexcept
{
    return m30pb::store(ea_, &eaparam::CLOSED_GOP, closed_ ? 1 : 0);
}
M30_API m30_chroma_fmt eaparam_get_chroma_fmt(const eaparam *ea_) noexcept
{
    return static_cast<m30_chroma_fmt>(m30enc::get(ea_, &eaparam::CHROMA_FORMAT));
}
M30_API int eaparam_set_chroma_fmt(eaparam *ea_, m30_chroma_fmt fmt_) noexcept
{
    if (m30pb::store(ea_, &eaparam::CHROMA_FORMAT, fmt_) != 0)
        return -1;
    // Going from 4:2:2 to another format brings the bit depth back into play: at 10 bits the
    // profile becomes High 10.
    update_profile(ea_);
    return 0;
}
M30_API unsigned eaparam_get_bit_depth(const eaparam *ea_) noexcept { return m30enc::get(ea_, &eaparam::BIT_DEPTH); }
M30_API int eaparam_set_bit_depth(eaparam *ea_, unsigned bit_depth_) noexcept
{
    if (m30pb::store(ea_, &eaparam::BIT_DEPTH, bit_depth_) != 0)
        return -1;
    // Has no visible effect while the format is 4:2:2, which outranks the depth.
    update_profile(ea_);
    return 0;
}
// The profile has no setter in this block; it follows from the chroma format and bit depth.
M30_API ea_profile eaparam_get_profile(const eaparam *ea_) noexcept
{
    return static_cast<ea_profile>(m30enc::get(ea_, &eaparam::PROFILE));
}
M30_API unsigned eaparam_get_gop_length(const eaparam *ea_) noexcept
{
    return m30enc::get(ea_, &eaparam::FRAME_NUM_IN_GOP);
}
M30_API int eaparam_set_gop_length(eaparam *ea_, unsigned frames_) noexcept
{
    return m30pb::store(ea_, &eaparam::FRAME_NUM_IN_GOP, frames_);
}
// Writes the same field as eaparam_set_gop_length, so the later of the two calls wins. The field
// is 8 bits wide and holds at most 255 frames.
M30_API int eaparam_set_frame_num_in_gop(eaparam *ea_, unsigned frames_) noexcept
{
    return m30pb::store(ea_, &eaparam::FRAME_NUM_IN_GOP, frames_);
}
M30_API int eaparam_set_ip_period(eaparam *ea_, unsigned period_) noexcept
{
    if (m30pb::store(ea_, &eaparam::IP_PERIOD, period_) != 0)
        return -1;
    // Any other period turns low delay off again, so going from 1 to 3 resets LL_MODE to 0.
    ea_->LL_MODE = period_ == 1 ? 2 : 0;
    return 0;
}
M30_API m30_ratectrl eaparam_get_rate_control(const eaparam *ea_) noexcept
{
    return static_cast<m30_ratectrl>(m30enc::get(ea_, &eaparam::RC_MODE));
}
M30_API int eaparam_set_rate_control(eaparam *ea_, m30_ratectrl rc_) noexcept
{
    // Changes the mode alone. The rates for the new mode are set separately with the rate setters.
    return m30pb::store(ea_, &eaparam::RC_MODE, rc_);
}
M30_API unsigned eaparam_get_video_rate(const eaparam *ea_) noexcept { return m30enc::get(ea_, &eaparam::BITRATE); }
M30_API int eaparam_set_video_rate(eaparam *ea_, unsigned kbps_) noexcept
{
    if (m30pb::store(ea_, &eaparam::BITRATE, kbps_) != 0)
        return -1;
    // The boundary belongs to CABAC: 20000 gives 0 and 20001 gives 1.
    ea_->CAVLC_MODE = kbps_ > 20000 ? 1 : 0;
    // Reads BITRATE, so it must follow the store above.
    update_level(ea_);
    return 0;
}
M30_API unsigned eaparam_get_vbr_max(const eaparam *ea_) noexcept
{
    return m30enc::get(ea_, &eaparam::VBR_MAX_BITRATE);
}
M30_API int eaparam_set_vbr_max(eaparam *ea_, unsigned kbps_) noexcept
{
    // The level is worked out from BITRATE alone, so none of the VBR rates moves it.
    return m30pb::store(ea_, &eaparam::VBR_MAX_BITRATE, kbps_);
}
M30_API unsigned eaparam_get_vbr_min(const eaparam *ea_) noexcept
{
    return m30enc::get(ea_, &eaparam::VBR_MIN_BITRATE);
}
M30_API int eaparam_set_vbr_min(eaparam *ea_, unsigned kbps_) noexcept
{
    return m30pb::store(ea_, &eaparam::VBR_MIN_BITRATE, kbps_);
}
M30_API unsigned eaparam_get_vbr_average(const eaparam *ea_) noexcept
{
    return m30enc::get(ea_, &eaparam::VBR_AVE_BITRATE);
}
M30_API int eaparam_set_vbr_average(eaparam *ea_, unsigned kbps_) noexcept
{
    return m30pb::store(ea_, &eaparam::VBR_AVE_BITRATE, kbps_);
}
M30_API unsigned eaparam_get_vbr_filler(const eaparam *ea_) noexcept
{
    return m30enc::get(ea_, &eaparam::VBR_FILLER_BITRATE);
}
M30_API int eaparam_set_vbr_filler(eaparam *ea_, unsigned kbps_) noexcept
{
    return m30pb::store(ea_, &eaparam::VBR_FILLER_BITRATE, kbps_);
}
M30_API unsigned eaparam_get_hsize(const eaparam *ea_) noexcept { return m30enc::get(ea_, &eaparam::HSIZE_VA); }
M30_API int eaparam_set_hsize(eaparam *ea_, unsigned hsize_) noexcept
{
    // No crop member is passed, unlike for the height, and the level stays as it is because
    // update_level does not look at the width.
    return m30enc::set_coded(ea_, &eaparam::HSIZE_VA, &eaparam::HSIZE_EA, hsize_);
}
M30_API unsigned eaparam_get_hsize_out(const eaparam *ea_) noexcept { return m30enc::get(ea_, &eaparam::HSIZE_EA); }
M30_API unsigned eaparam_get_vsize(const eaparam *ea_) noexcept { return m30enc::get(ea_, &eaparam::VSIZE_VA); }
M30_API int eaparam_set_vsize(eaparam *ea_, unsigned vsize_) noexcept
{
    // One call updates the input height, the coded height and the bottom crop together, so they
    // cannot drift apart. For 1080 the coded height is 1088, with 8 lines to crop.
    if (m30enc::set_coded(ea_, &eaparam::VSIZE_VA, &eaparam::VSIZE_EA, vsize_, &eaparam::CROP_BOTTOM) != 0)
        return -1;
    update_level(ea_);
    return 0;
}
M30_API unsigned eaparam_get_vsize_out(const eaparam *ea_) noexcept { return m30enc::get(ea_, &eaparam::VSIZE_EA); }
M30_API int eaparam_set_frame_rate(eaparam *ea_, m30_frame_rate_code rate_) noexcept
{
    return m30enc::set_timing(ea_, rate_, 2);
}
M30_API int eaparam_set_latency(eaparam *ea_, unsigned cpb_delay_) noexcept
{
    return m30pb::store(ea_, &eaparam::CPB_DELAY, cpb_delay_);
}
M30_API unsigned eaparam_get_latency(const eaparam *ea_) noexcept { return m30enc::get(ea_, &eaparam::CPB_DELAY); }
M30_API int eaparam_set_aspect_ratio(eaparam *ea_, m30_aspect_ratio ar_) noexcept
{
    // The null check is made here because VSIZE_EA is read before store is called. The code is
    // worked out once from the current coded height, so repeat this call after eaparam_set_vsize.
    return ea_ ? m30pb::store(ea_, &eaparam::ASPECT_RATIO_IDC, m30enc::sar_idc(ar_, ea_->VSIZE_EA))
               : (errno = EINVAL, -1);
}
M30_API int eaparam_set_vui_params(eaparam *ea_, unsigned height_, unsigned hdr_mode_) noexcept
{
    return m30enc::set_vui(ea_, height_, hdr_mode_);
}
M30_API int eaparam_set_initial_cpb_delay(eaparam *ea_, m30_avc_initial_cpb_delay delay_) noexcept
{
    // The unsigned cast lets one comparison reject both ends: a negative value turns into a huge
    // one and fails the upper limit.
    auto code = static_cast<unsigned>(delay_);
    if (!ea_ || code > M30_AVC_INITIAL_CPB_DELAY_100)
        return errno = EINVAL, -1;
    ea_->INITIAL_CPB_DELAY = static_cast<uint8_t>(6 + code); // codes 60 to 100 are held as 6 to 10
    return 0;
}

} // extern "C"
