// CISSA packet scrambling against the openssl command, the BISS CA
// descriptors and the BISS-2E session-word derivation.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "biss_fixtures.h"

namespace {

// Two unrelated 16-byte keys, the AES-128 size, so that a key change must show in the output. The
// BISS-2E test also uses key_a as its decryption key.
constexpr uint8_t key_a[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
constexpr uint8_t key_b[16] = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87,
                               0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};

using bissfix::hex;

// A packet of PID 0x100 with random payload and, for af_len >= 0, an
// adaptation field of that length (adaptation_field_control 3).
tsPkt make_packet(int af_len, unsigned seed)
{
    // The generator is seeded by the caller, so the same arguments rebuild the same packet.
    // ContextIsReusedAcrossPacketsAndKeyChanges relies on that to recreate its original at the
    // end.
    tsPkt p;
    std::mt19937 rng(seed);
    auto *b = reinterpret_cast<uint8_t *>(&p);
    for (auto &c : p.payload)
        c = uint8_t(rng());
    b[0] = 0x47;
    b[1] = 0x01;
    b[2] = 0x00;
    // The top two bits stay 0 (not scrambled), 0x30 or 0x10 says whether an adaptation field
    // precedes the payload, and the low four bits are the continuity counter. Seed 7 without an
    // adaptation field gives 0x17.
    b[3] = uint8_t((af_len >= 0 ? 0x30 : 0x10) | (seed & 15));
    // The payload array covers everything after the 4-byte header, so an adaptation field starts
    // at its index 0 with the length byte. The field's other bytes stay random, which makes a
    // stray change to them visible.
    if (af_len >= 0)
        p.payload[0] = uint8_t(af_len);
    return p;
}

// unique_ptr skips the deleter for a null pointer, so a failed constructor call can be held in
// cissa_ptr and then tested.
struct cissa_deleter {
    void operator()(cissa_ctx *c) const { cissa_ctx_dtor(c); }
};
using cissa_ptr = std::unique_ptr<cissa_ctx, cissa_deleter>;

// openssl's AES-128-CBC of the bytes with the CISSA vector, no padding.
std::vector<uint8_t> openssl_cbc(const tsfix::TempDir &dir, const uint8_t *key, const uint8_t *data, size_t n,
                                 bool decrypt = false)
{
    // The two file names are reused by later calls with the same directory. write_bytes closes its
    // stream on return, so the input is complete on disk before the command starts.
    auto in = dir.path / "in.bin", out = dir.path / "out.bin";
    bissfix::write_bytes(in, std::vector<uint8_t>(data, data + n));
    std::vector<std::string> cmd = {"openssl", "enc", "-aes-128-cbc"};
    if (decrypt)
        cmd.push_back("-d");
    // Without -nopad openssl would add a 16-byte padding block and the caller's size check would
    // fail, so n must be a multiple of 16. The vector is the 16 characters of the string, without
    // its terminating zero, passed as hex.
    cmd.insert(cmd.end(),
               {"-nopad", "-K", hex(key, 16), "-iv", hex(reinterpret_cast<const uint8_t *>("DVBTMCPTAESCISSA"), 16),
                "-in", in.string(), "-out", out.string()});
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. The
    // caller checks the size of the result before comparing bytes.
    EXPECT_EQ(rigproc::capture(cmd).status, 0) << testing::PrintToString(cmd);
    return tsfix::read_file(out);
}

TEST(Cissa, PayloadMatchesOpensslForAdaptationFieldsOfSeveralLengths)
{
    if (!tsfix::have_program("openssl"))
        GTEST_SKIP() << "the openssl command is not installed";
    tsfix::TempDir dir;
    // One context each way for every case: its chain must restart per packet.
    cissa_ptr ctx(cissa_ctx_ctor(key_a, 16, 1));
    cissa_ptr dec(cissa_ctx_ctor(key_a, 16, 0));
    ASSERT_TRUE(ctx);
    ASSERT_TRUE(dec);
    EXPECT_FALSE(cissa_ctx_is_encrypt(dec.get()));
    // af_len -1: no adaptation field (176 bytes scrambled, 8 left clear).
    // 170: 14 payload bytes left, nothing scrambled but the packet is marked.
    // Packets in a row under one key, then under another.
    for (int odd : {0, 1}) {
        // The lengths sit around block boundaries. 7 leaves 176 bytes, exactly 11 blocks; 151
        // leaves 32, two blocks; 152 leaves 31, one block and 15 clear bytes; 168 leaves 15, no
        // block; 183 leaves no payload at all, yet the packet is still expected to be marked. The
        // closing -1 returns to a full payload after those short ones.
        for (int af_len : {-1, 0, 1, 7, 20, 100, 151, 152, 168, 170, 182, 183, -1}) {
            SCOPED_TRACE("af_len " + std::to_string(af_len) + (odd ? " odd" : " even"));
            const uint8_t *key = odd ? key_b : key_a;
            // The smallest seed is -1 + 7 = 6, so the conversion to unsigned does not wrap. Both
            // -1 entries of a round give the same packet.
            tsPkt orig = make_packet(af_len, unsigned(af_len + 1000 * odd + 7));
            tsPkt p = orig;
            ASSERT_EQ(cissa_ctx_set_key(ctx.get(), key, 16, odd), 0);
            ASSERT_EQ(cissa_ctx_crypt(ctx.get(), &p), 0);

            // The extra 1 is the length byte itself. For af_len 20, shift is 21, 163 bytes remain,
            // n is 160 and 3 bytes stay clear.
            size_t shift = af_len < 0 ? 0 : size_t(af_len) + 1;
            size_t n = (184 - shift) / 16 * 16;
            // pb looks into p itself, so after the second crypt call below it shows the
            // descrambled header.
            auto *ob = reinterpret_cast<const uint8_t *>(&orig);
            auto *pb = reinterpret_cast<const uint8_t *>(&p);
            // Header (but the scrambling bits) and adaptation field unchanged.
            EXPECT_EQ(std::memcmp(ob, pb, 3), 0);
            // The mask drops the two scrambling bits and keeps the adaptation field control and
            // the continuity counter.
            EXPECT_EQ(pb[3] & 0x3F, ob[3] & 0x3F);
            EXPECT_EQ(pb[3] >> 6, odd ? TS_SCRAM_CTRL_ODD : TS_SCRAM_CTRL_EVEN);
            EXPECT_EQ(std::memcmp(orig.payload, p.payload, shift), 0);
            if (n > 0) {
                auto expect = openssl_cbc(dir, key, orig.payload + shift, n);
                ASSERT_EQ(expect.size(), n);
                EXPECT_EQ(std::memcmp(expect.data(), p.payload + shift, n), 0);
            }
            // The residue stays clear.
            EXPECT_EQ(std::memcmp(orig.payload + shift + n, p.payload + shift + n, 184 - shift - n), 0);

            // Descrambling with the same key restores the packet, control 0.
            ASSERT_EQ(cissa_ctx_set_key(dec.get(), key, 16, odd), 0);
            // The packet is restored in place. Comparing 184 bytes covers the adaptation field and
            // the clear residue as well as the blocks.
            ASSERT_EQ(cissa_ctx_crypt(dec.get(), &p), 0);
            EXPECT_EQ(pb[3] >> 6, TS_SCRAM_CTRL_NONE);
            EXPECT_EQ(std::memcmp(orig.payload, p.payload, 184), 0);
        }
    }
}

TEST(Cissa, ContextIsReusedAcrossPacketsAndKeyChanges)
{
    // Every packet starts a fresh chain: the same payload scrambles the same
    // way each time, and a key change applies from the next packet on.
    cissa_ptr enc(cissa_ctx_ctor(key_a, 16, 1));
    ASSERT_TRUE(enc);
    EXPECT_TRUE(cissa_ctx_is_encrypt(enc.get()));
    // Three equal copies: a and b go through under key_a, c under key_b.
    tsPkt a = make_packet(-1, 1), b = a, c = a;
    ASSERT_EQ(cissa_ctx_crypt(enc.get(), &a), 0);
    ASSERT_EQ(cissa_ctx_crypt(enc.get(), &b), 0);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    ASSERT_EQ(cissa_ctx_set_key(enc.get(), key_b, 16, 1), 0);
    ASSERT_EQ(cissa_ctx_crypt(enc.get(), &c), 0);
    // Only the 176 scrambled bytes are compared, since the 8 clear ones are equal under both keys.
    EXPECT_NE(std::memcmp(a.payload, c.payload, 176), 0);

    // The context starts with key_b and opens c first, then is switched to key_a for a, so a
    // descrambling context must follow a key change too.
    cissa_ptr dec(cissa_ctx_ctor(key_b, 16, 0));
    ASSERT_EQ(cissa_ctx_crypt(dec.get(), &c), 0);
    ASSERT_EQ(cissa_ctx_set_key(dec.get(), key_a, 16, 0), 0);
    ASSERT_EQ(cissa_ctx_crypt(dec.get(), &a), 0);
    tsPkt orig = make_packet(-1, 1);
    EXPECT_EQ(std::memcmp(orig.payload, a.payload, 184), 0);
    EXPECT_EQ(std::memcmp(orig.payload, c.payload, 184), 0);
}

TEST(Cissa, PacketsWithoutPayloadOrWithABadAdaptationFieldAreUntouched)
{
    cissa_ptr enc(cissa_ctx_ctor(key_a, 16, 1));
    ASSERT_TRUE(enc);
    // Control values 0 and 2 mean no payload, whatever the length byte says. With value 3 the
    // longest field that fits is 183, as its length byte takes the 184th place, so 184 and 255 are
    // impossible.
    struct Case {
        uint8_t afc;
        int af_len;
    } cases[] = {{0, -1}, {2, 183}, {2, 100}, {2, 200}, {3, 184}, {3, 255}};
    for (auto c : cases) {
        SCOPED_TRACE("afc " + std::to_string(c.afc) + " af_len " + std::to_string(c.af_len));
        tsPkt p = make_packet(c.af_len, 3);
        auto *b = reinterpret_cast<uint8_t *>(&p);
        // Only the two adaptation field control bits are replaced. For {2, 183} the byte goes from
        // 0x33 to 0x23.
        b[3] = uint8_t((b[3] & 0xCF) | c.afc << 4);
        tsPkt orig = p;
        // Such packets are passed through with result 0, not reported as an error. The comparison
        // includes the header, so the scrambling bits must stay 0 as well.
        EXPECT_EQ(cissa_ctx_crypt(enc.get(), &p), 0);
        EXPECT_EQ(std::memcmp(&orig, &p, sizeof p), 0);
    }
}

TEST(Cissa, RefusesKeysThatAreNot16Bytes)
{
    EXPECT_EQ(cissa_ctx_ctor(key_a, 15, 1), nullptr);
    EXPECT_EQ(cissa_ctx_ctor(key_a, 17, 0), nullptr);
    EXPECT_EQ(cissa_ctx_ctor(nullptr, 16, 1), nullptr);
    cissa_ptr enc(cissa_ctx_ctor(key_a, 16, 1));
    // set_key refuses the same inputs as the constructor, but with -1 where the constructor
    // returns null. A null packet gives -1 too.
    EXPECT_EQ(cissa_ctx_set_key(enc.get(), key_b, 15, 0), -1);
    EXPECT_EQ(cissa_ctx_set_key(enc.get(), nullptr, 16, 0), -1);
    EXPECT_EQ(cissa_ctx_crypt(enc.get(), nullptr), -1);
}

TEST(CaDescr, WritersAndReaders)
{
    uint8_t buf[16];
    // The whole descriptor takes 12 bytes, so 11 is the largest buffer that must be refused. On
    // success the writer returns the number of bytes written.
    EXPECT_EQ(ca_descr_init_biss2ca(buf, 11, 0x1FC6, 0x1122, 1), -1);
    ASSERT_EQ(ca_descr_init_biss2ca(buf, 12, 0x1FC6, 0x1122, 1), 12);
    // Length 0x0A counts the 10 bytes after itself. PID 0x1FC6 is stored below three set reserved
    // bits, giving 0xFFC6. The private part is tag 0x80, length 4, then 0x1122 and 0x0001, both
    // high byte first.
    const uint8_t want[] = {0x09, 0x0A, 0x26, 0x10, 0xFF, 0xC6, 0x80, 0x04, 0x11, 0x22, 0x00, 0x01};
    EXPECT_EQ(std::memcmp(buf, want, sizeof want), 0);
    auto *d = reinterpret_cast<const descriptor *>(buf);
    EXPECT_TRUE(ca_descr_is_biss2ca(d));
    EXPECT_FALSE(ca_descr_is_biss1m1(d));
    EXPECT_EQ(ca_descr_get_ca_system_id(d), 0x2610);
    EXPECT_EQ(ca_descr_get_ca_pid(d), 0x1FC6);
    EXPECT_EQ(ca_descr_get_biss2ca_esid(d), 0x1122);
    EXPECT_EQ(ca_descr_get_biss2ca_onid(d), 1);
    // Private data is what follows the first 6 bytes, here 12 - 6 = 6. A smaller buffer is refused
    // rather than filled in part.
    uint8_t pd[6];
    EXPECT_EQ(ca_descr_get_private_data(d, pd, 5), -1);
    EXPECT_EQ(ca_descr_get_private_data(d, pd, 6), 6);
    EXPECT_EQ(std::memcmp(pd, want + 6, 6), 0);
    EXPECT_EQ(ca_descr_has_private_data(d), 1);

    // Function pointers let one loop check both mode 1 variants, which differ only in the low byte
    // of the system id.
    struct Mode1 {
        int (*init)(uint8_t *, size_t);
        int (*is)(const descriptor *);
        uint8_t id_low;
    } modes[] = {{ca_descr_init_biss1m1, ca_descr_is_biss1m1, 0x00},
                 {ca_descr_init_biss2m1, ca_descr_is_biss2m1, 0x02}};
    // d still points at buf, so it reads each newly written descriptor. Bytes from index 6 on are
    // left over from the 12-byte one above, and the readers must stop at the new length of 4
    // instead of finding that old private data.
    for (auto m : modes) {
        EXPECT_EQ(m.init(buf, 5), -1);
        ASSERT_EQ(m.init(buf, 6), 6);
        const uint8_t w[] = {0x09, 0x04, 0x26, m.id_low, 0xFF, 0xFF};
        EXPECT_EQ(std::memcmp(buf, w, 6), 0);
        EXPECT_TRUE(m.is(d));
        EXPECT_FALSE(ca_descr_is_biss2ca(d));
        EXPECT_EQ(ca_descr_get_ca_pid(d), 0x1FFF);
        EXPECT_EQ(ca_descr_has_private_data(d), 0);
        EXPECT_EQ(ca_descr_get_biss2ca_esid(d), -1);
        EXPECT_EQ(ca_descr_get_private_data(d, pd, 0), 0);
    }
}

TEST(CaDescr, LengthsFromTheDescriptorAreChecked)
{
    // An expected -1 means the reader must refuse. The vectors end where the descriptor ends, so
    // the row of length 2 really has no PID bytes behind it.
    struct Case {
        std::vector<uint8_t> bytes;
        int system_id, pid, esid;
    } cases[] = {
        {{0x0A, 0x04, 0x26, 0x10, 0xE1, 0x00}, -1, -1, -1},                                // not a CA descriptor
        {{0x09, 0x02, 0x26, 0x10}, -1, -1, -1},                                            // too short for the PID
        {{0x09, 0x08, 0x26, 0x10, 0xE1, 0x00, 0x80, 0x04, 0x11, 0x22}, 0x2610, 0x100, -1}, // ONID missing
        {{0x09, 0x0A, 0x26, 0x10, 0xE1, 0x00, 0x81, 0x04, 0x11, 0x22, 0, 1}, 0x2610, 0x100, -1}, // wrong private tag
        {{0x09, 0x0A, 0x26, 0x10, 0xE1, 0x00, 0x80, 0x04, 0x11, 0x22, 0, 1}, 0x2610, 0x100, 0x1122},
    };
    for (auto &c : cases) {
        auto *d = reinterpret_cast<const descriptor *>(c.bytes.data());
        EXPECT_EQ(ca_descr_get_ca_system_id(d), c.system_id);
        EXPECT_EQ(ca_descr_get_ca_pid(d), c.pid);
        EXPECT_EQ(ca_descr_get_biss2ca_esid(d), c.esid);
        // The type test depends on the system id alone: the rows with a missing ONID or a wrong
        // private tag still count as BISS-2 CA although their ESID cannot be read.
        EXPECT_EQ(ca_descr_is_biss2ca(d), c.system_id == 0x2610);
    }
    EXPECT_EQ(ca_descr_get_ca_pid(nullptr), -1);
}

TEST(Biss2e, ClearSessionWordIsEcbDecryption)
{
    if (!tsfix::have_program("openssl"))
        GTEST_SKIP() << "the openssl command is not installed";
    tsfix::TempDir dir;
    const uint8_t esw[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    auto in = dir.path / "esw.bin", out = dir.path / "csw.bin";
    bissfix::write_bytes(in, std::vector<uint8_t>(esw, esw + 16));
    // The input is a single block. -nopad matters here because openssl would otherwise take the
    // end of the decrypted block for padding and reject it.
    ASSERT_EQ(rigproc::capture({"openssl", "enc", "-d", "-aes-128-ecb", "-nopad", "-K", hex(key_a, 16), "-in",
                                in.string(), "-out", out.string()})
                  .status,
              0);
    auto expect = tsfix::read_file(out);
    uint8_t csw[16];
    ASSERT_EQ(biss2e_generate_csw(csw, esw, key_a), 0);
    // The size is asserted first because memcmp reads 16 bytes from the result.
    ASSERT_EQ(expect.size(), 16u);
    EXPECT_EQ(std::memcmp(csw, expect.data(), 16), 0);
    EXPECT_EQ(biss2e_generate_csw(csw, nullptr, key_a), -1);
}

} // namespace
