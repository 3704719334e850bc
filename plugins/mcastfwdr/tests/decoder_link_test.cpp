// The decoder link: the two channel sockets and their addresses under the
// root, and a decoder output's egress sending datagrams of ten packets to
// a receiver bound on the channel's path, also when nobody listens or the
// receiver falls behind.
#include "egress/decoder_link.h"
#include "egress/egress.h"
#include "engine_fixture.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace {

using mcftest::EngineTest;

// A stand-in for the decoder's receiving side on one channel's path.
struct receiver {
    int fd = -1;
    explicit receiver(const sockaddr_un &at)
    {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::unlink(at.sun_path);
        EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&at), sizeof at), 0) << std::strerror(errno);
    }
    ~receiver() { ::close(fd); }
    // The next datagram, or an empty one when nothing comes within quiet_ms.
    std::vector<uint8_t> take(int quiet_ms = 5000) const
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, quiet_ms) <= 0)
            return {};
        std::vector<uint8_t> d(3760);
        const ssize_t r = recv(fd, d.data(), d.size(), 0);
        d.resize(size_t(r > 0 ? r : 0));
        return d;
    }
};

std::vector<std::array<uint8_t, 188>> numbered(size_t n)
{
    std::vector<std::array<uint8_t, 188>> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i].fill(0xA5);
        v[i][0] = 0x47;
        v[i][1] = 0x01; // PID 0x100 + i % 4
        v[i][2] = uint8_t(i % 4);
        v[i][3] = uint8_t(0x10 | ((i / 4) & 0xF));
        std::memcpy(&v[i][4], &i, sizeof i);
    }
    return v;
}

class DecoderLink : public EngineTest {
protected:
    void TearDown() override
    {
        mcf_decoder_fini();
        EngineTest::TearDown();
    }
    // The link's sockets open and a decoder's stand-in bound on channel
    // ch's path; null when the sockets could not be opened.
    std::unique_ptr<receiver> listen(int ch)
    {
        std::filesystem::create_directories(root_ / "var/run");
        const sockaddr_un *at = mcf::decoder_sockets_open() == 0 ? mcf_decoder_get_socket_remote(ch) : nullptr;
        return at ? std::make_unique<receiver>(*at) : nullptr;
    }
    // Packets numbered 0 to n - 1, written into the output's pool (which
    // points into them: keep them while the output lives).
    [[nodiscard]] static std::vector<std::array<uint8_t, 188>> feed(mcastfwdr_egress *eg, size_t n)
    {
        auto pkts = numbered(n);
        for (const auto &p : pkts)
            EXPECT_EQ(ts_pool_write_locked(eg->ts_pool, p.data(), 0, nullptr, 0), 0);
        return pkts;
    }
    mcastfwdr_egress *decoder_output(int ch, std::atomic<uint64_t> *sent)
    {
        cfg_tx *tx = output(ch, EGRTYPE_DEC);
        tx->dest_bps = ch == 0 ? 100000000 : 25000000;
        return mcastfwdr_egress_ctor(tx, -1, -1, sent);
    }
};

TEST_F(DecoderLink, NothingOnACardThatIsNoDecoder)
{
    EXPECT_EQ(mcf_decoder_init(), 0);
    for (int ch : {0, 1, 2}) {
        EXPECT_EQ(mcf_decoder_get_socket_id(ch), 0) << ch;
        EXPECT_EQ(mcf_decoder_get_socket_remote(ch), nullptr) << ch;
    }
    EXPECT_EQ(mcfcfg_tx_find_by_id(0), nullptr);
    // A decoder output without the link is not built.
    std::atomic<uint64_t> sent{0};
    EXPECT_EQ(decoder_output(0, &sent), nullptr);
}

TEST_F(DecoderLink, SocketsAndAddressesPerChannel)
{
    ASSERT_EQ(mcf::decoder_sockets_open(), 0);
    for (int ch : {0, 1}) {
        EXPECT_GT(mcf_decoder_get_socket_id(ch), 0);
        const sockaddr_un *a = mcf_decoder_get_socket_remote(ch);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->sun_family, AF_UNIX);
        EXPECT_EQ(std::string(a->sun_path), root_ / ("var/run/decode-" + std::to_string(ch) + "-unix.sock"));
        int size = 0;
        socklen_t len = sizeof size;
        getsockopt(mcf_decoder_get_socket_id(ch), SOL_SOCKET, SO_SNDBUF, &size, &len);
        EXPECT_GE(size, 2000000);
    }
    EXPECT_NE(mcf_decoder_get_socket_id(0), mcf_decoder_get_socket_id(1));
    EXPECT_EQ(mcf_decoder_get_socket_id(2), -1);
    EXPECT_EQ(mcf_decoder_get_socket_remote(2), nullptr);
    mcf_decoder_fini();
    EXPECT_EQ(mcf_decoder_get_socket_id(0), 0);
    EXPECT_EQ(mcf_decoder_get_socket_remote(0), nullptr);
}

TEST_F(DecoderLink, TenPacketsADatagramInOrderWithInputPidsKept)
{
    const auto rx = listen(1);
    ASSERT_NE(rx, nullptr);
    std::atomic<uint64_t> sent{0};
    mcastfwdr_egress *eg = decoder_output(1, &sent);
    ASSERT_NE(eg, nullptr);
    const auto pkts = numbered(20);
    // Nineteen packets: one datagram; the ninth of the second waits.
    for (size_t i = 0; i < 19; ++i)
        ASSERT_EQ(ts_pool_write_locked(eg->ts_pool, pkts[i].data(), 0x1FF0, nullptr, 0), 0);
    const auto first = rx->take();
    EXPECT_EQ(rx->take(100).size(), 0u);
    ASSERT_EQ(ts_pool_write_locked(eg->ts_pool, pkts[19].data(), 0x1FF0, nullptr, 0), 0);
    const auto second = rx->take();
    EXPECT_TRUE(mcftest::eventually([&] { return sent.load() == 20; }));
    mcastfwdr_egress_dtor(eg);
    ASSERT_EQ(first.size(), 1880u);
    ASSERT_EQ(second.size(), 1880u);
    for (size_t i = 0; i < 20; ++i) {
        const uint8_t *p = (i < 10 ? first : second).data() + 188 * (i % 10);
        EXPECT_EQ(std::memcmp(p, pkts[i].data(), 188), 0) << i; // order and PID as input
    }
}

TEST_F(DecoderLink, NobodyBoundCountsEachDatagramAsSocketError)
{
    ASSERT_EQ(mcf::decoder_sockets_open(), 0); // var/run does not even exist
    std::atomic<uint64_t> sent{0};
    mcastfwdr_egress *eg = decoder_output(0, &sent);
    ASSERT_NE(eg, nullptr);
    const auto pkts = feed(eg, 35);
    EXPECT_TRUE(mcftest::eventually([&] { return eg->stats.socket_error.load() == 3; }));
    EXPECT_TRUE(mcftest::eventually([&] { return ts_pool_level(eg->ts_pool) == 0; }));
    EXPECT_EQ(eg->stats.socket_error.load(), 3u);
    EXPECT_EQ(sent.load(), 0u);
    EXPECT_EQ(mcastfwdr_egress_dtor(eg), 0);
}

// The decoder's socket queues only a few datagrams (max_dgram_qlen): a
// receiver that falls behind finds the rest waiting in the pool, not lost.
TEST_F(DecoderLink, AReceiverThatFallsBehindGetsEveryPacketInOrder)
{
    const auto rx = listen(0);
    ASSERT_NE(rx, nullptr);
    std::atomic<uint64_t> sent{0};
    mcastfwdr_egress *eg = decoder_output(0, &sent);
    ASSERT_NE(eg, nullptr);
    const auto pkts = feed(eg, 1000); // 100 datagrams, far more than the queue holds
    // Refused at least once while nobody reads, the rest kept in the pool.
    ASSERT_TRUE(mcftest::eventually([&] { return eg->stats.busy.load() > 0; }));
    EXPECT_GT(ts_pool_level(eg->ts_pool), 0u);
    size_t got = 0;
    for (std::vector<uint8_t> d; got < pkts.size() && !(d = rx->take()).empty(); got += 10) {
        ASSERT_EQ(d.size(), 1880u);
        for (size_t k = 0; k < 10; ++k)
            ASSERT_EQ(std::memcmp(d.data() + 188 * k, pkts[got + k].data(), 188), 0) << "packet " << got + k;
    }
    EXPECT_EQ(got, pkts.size());
    EXPECT_TRUE(mcftest::eventually([&] { return sent.load() == pkts.size(); }));
    EXPECT_EQ(eg->stats.socket_error.load(), 0u);
    EXPECT_EQ(mcastfwdr_egress_dtor(eg), 0);
}

// A decoder held up for 200 ms (a busy machine) finds the backlog at its
// rate in the pool, beside what the pool held before.
TEST_F(DecoderLink, AStallOf200MsAtTheDecodersRateFitsItsPool)
{
    const auto rx = listen(0); // held up: never read
    ASSERT_NE(rx, nullptr);
    std::atomic<uint64_t> sent{0};
    mcastfwdr_egress *eg = decoder_output(0, &sent);
    ASSERT_NE(eg, nullptr);
    const size_t stall = 100000000 / 1504 / 5; // 200 ms at 100 Mbit/s
    std::array<uint8_t, 188> null{0x47, 0x1F, 0xFF, 0x10};
    size_t taken = 0;
    while (taken < stall + stall / 10 && ts_pool_write_locked(eg->ts_pool, null.data(), 0, nullptr, 0) == 0)
        ++taken;
    EXPECT_EQ(taken, stall + stall / 10);
    EXPECT_EQ(mcastfwdr_egress_dtor(eg), 0);
}

// Waiting for the receiver never holds the thread: it stops while a
// datagram still waits for a receiver that never reads.
TEST_F(DecoderLink, AReceiverThatNeverReadsDoesNotHoldTheStop)
{
    const auto rx = listen(0); // never read
    ASSERT_NE(rx, nullptr);
    std::atomic<uint64_t> sent{0};
    mcastfwdr_egress *eg = decoder_output(0, &sent);
    ASSERT_NE(eg, nullptr);
    const auto pkts = feed(eg, 300);
    ASSERT_TRUE(mcftest::eventually([&] { return eg->stats.busy.load() > 0; }));
    EXPECT_GT(ts_pool_level(eg->ts_pool), 0u); // kept, not dropped
    EXPECT_EQ(mcastfwdr_egress_dtor(eg), 0);
}

} // namespace
