// PCR access and the PCR windows of an output.
#include "packet/pcr_window.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(McfPcr, TicksRoundTripAndTheFieldKeepsItsNeighbours)
{
    struct Case {
        uint64_t ticks, base;
        uint16_t ext;
    } cases[] = {{27000000, 90000, 0},
                 {299, 0, 299},
                 {300, 1, 0},
                 {0, 0, 0},
                 {((uint64_t(1) << 33) - 1) * 300 + 299, (uint64_t(1) << 33) - 1, 299}};
    for (const auto &c : cases) {
        const pcr v = pcr_to_pcr_t(c.ticks);
        EXPECT_EQ(v.base, c.base);
        EXPECT_EQ(v.ext, c.ext);
        EXPECT_EQ(pcr_t_to_pcr(v), c.ticks);

        uint8_t field[8];
        std::memset(field, 0, sizeof field);
        field[6] = 0xA5; // the two bytes after the field
        field[7] = 0x5A;
        EXPECT_EQ(tsphPcrSet(field, c.ticks), 0);
        EXPECT_EQ(tsphPcrGetReserved(field), 63); // written as ones
        EXPECT_EQ(field[6], 0xA5);
        EXPECT_EQ(field[7], 0x5A);
        const pcr back = tsphPcrGet(field);
        EXPECT_EQ(back.base, c.base);
        EXPECT_EQ(back.ext, c.ext);
    }
    // A PCR as ISO/IEC 13818-1 lays it out: base 0x1_2345_6789, extension 0x123.
    const uint8_t wire[6] = {0x91, 0xA2, 0xB3, 0xC4, 0xFF, 0x23};
    EXPECT_EQ(tsphPcrGetProgramClockReferenceBase(wire), 0x123456789ull);
    EXPECT_EQ(tsphPcrGetProgramClockReferenceExtension(wire), 0x123);
    uint8_t copy[6];
    std::memcpy(copy, wire, 6);
    tsphPcrSetProgramClockReferenceExtension(copy, 7);
    EXPECT_EQ(tsphPcrGetProgramClockReferenceBase(copy), 0x123456789ull);
    EXPECT_EQ(tsphPcrGetProgramClockReferenceExtension(copy), 7);
}

TEST(McfPcr, WindowsAreKeyedByInputAndPidAndHoldSixtyFour)
{
    kdtest::LogCapture log;
    pcr_window_infos *s = pcr_windows_ctor();
    EXPECT_EQ(pcr_windows_add(s, 100, 256), 0);
    EXPECT_EQ(pcr_windows_add(s, 100, 256), 0); // exists
    EXPECT_EQ(pcr_windows_add(s, 101, 256), 0); // same PID, other input: its own
    EXPECT_EQ(pcr_windows_get_count(s), 2);
    pcr_window_info *a = pcr_windows_find(s, 100, 256);
    pcr_window_info *b = pcr_windows_find(s, 101, 256);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(pcr_windows_add(s, -1, 256), -1);
    EXPECT_EQ(pcr_windows_add(s, PCR_WINDOWS_MAX_INPUT_ID, 256), -1);
    // An output starting again flags the next PCR of every stream that
    // sent one.
    a->own_pcrs = 1;
    pcr_windows_flag_next(s);
    EXPECT_TRUE(a->flag_next);
    EXPECT_FALSE(b->flag_next);

    for (int pid = 1000; pcr_windows_get_count(s) < PCR_WINDOWS_MAX; ++pid)
        ASSERT_EQ(pcr_windows_add(s, 102, pid), 0);
    EXPECT_EQ(pcr_windows_add(s, 103, 4000), -1); // the 65th: none
    EXPECT_EQ(pcr_windows_add(s, 103, 4001), -1);
    EXPECT_EQ(pcr_windows_get_count(s), PCR_WINDOWS_MAX);
    EXPECT_EQ(log.count("PCR windows full"), 1);
    EXPECT_EQ(pcr_windows_get(s, PCR_WINDOWS_MAX), nullptr);
    pcr_windows_dtor(s); // LSan: every window freed
}

} // namespace
