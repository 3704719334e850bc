// The shared reader of untrusted bytes: values in their byte order, and a
// failure that sticks from the first overrun on, in the reader and in the
// sub-reader that ran over.
#include <kd/byte_reader.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace {

constexpr uint8_t kBytes[] = {0x12, 0x34, 0x56, 0x78, 'a', 'b', 'c'};

TEST(ByteReader, ReadsFieldsInTheirByteOrderAndEndsExactly)
{
    kd::byte_reader r{kBytes, sizeof kBytes};
    EXPECT_EQ(r.u16(), 0x1234); // big-endian: tables and descriptors
    r = kd::byte_reader{kBytes, sizeof kBytes};
    EXPECT_EQ(r.u32le(), 0x78563412u); // little-endian: the proxy's messages
    EXPECT_EQ(r.text(2), "ab");
    EXPECT_EQ(r.u8(), 'c');
    EXPECT_FALSE(r.bad);
    EXPECT_EQ(r.left, 0u);
}

// Every kind of read past the end leaves the reader bad, answering zeros
// and empty views from then on, even for reads that would fit a fresh one.
TEST(ByteReader, AnOverrunSticksWhateverReadCausedIt)
{
    struct overrun {
        const char *what;
        void (*read)(kd::byte_reader &);
    };
    const overrun cases[] = {
        {"u8",
         [](kd::byte_reader &r) {
             r.skip(7);
             r.u8();
         }},
        {"u16",
         [](kd::byte_reader &r) {
             r.skip(6);
             r.u16();
         }},
        {"u32le",
         [](kd::byte_reader &r) {
             r.skip(4);
             r.u32le();
         }},
        {"skip", [](kd::byte_reader &r) { r.skip(8); }},
        {"bytes", [](kd::byte_reader &r) { EXPECT_TRUE(r.bytes(8).empty()); }},
        {"text", [](kd::byte_reader &r) { EXPECT_EQ(r.text(8), std::string_view{}); }},
        {"sub", [](kd::byte_reader &r) { EXPECT_TRUE(r.sub(8).bad); }},
    };
    for (const overrun &c : cases) {
        SCOPED_TRACE(c.what);
        kd::byte_reader r{kBytes, sizeof kBytes};
        c.read(r);
        EXPECT_TRUE(r.bad);
        EXPECT_EQ(r.left, 0u);
        EXPECT_EQ(r.u8(), 0);
        EXPECT_EQ(r.u16(), 0);
        EXPECT_TRUE(r.bytes(0).empty());
        EXPECT_TRUE(r.bad);
    }
}

TEST(ByteReader, ASubReaderStopsAtItsOwnEndAndLeavesTheRestToItsParent)
{
    kd::byte_reader r{kBytes, sizeof kBytes};
    kd::byte_reader loop = r.sub(3);
    EXPECT_EQ(loop.u16(), 0x1234);
    EXPECT_EQ(loop.u16(), 0); // past the loop's end, not the buffer's
    EXPECT_TRUE(loop.bad);
    EXPECT_FALSE(r.bad);
    EXPECT_EQ(r.u8(), 0x78);
    EXPECT_EQ(r.left, 3u);
}

} // namespace
