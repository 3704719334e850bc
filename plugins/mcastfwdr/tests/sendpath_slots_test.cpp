// Free slots and scrambling data of the send path, the datagram entry's
// handling of bad datagrams and unknown PIDs, and full pools and queues.
// An output's slots go by the card's clock: the tests give the times.
#include "sendpath_fixture.h"
#include "sendpath_timed.h"
#include "biss_fixtures.h"

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

namespace {

using mcftest::kMs;
using mcftest::kSec;
using mcftest::packet_pid;
using mcftest::SendPathTest;
using mcftest::test_output;
using mcftest::ts_bytes;

constexpr int kPmtPid = 0x1000, kEcmPid = 0x1F0, kEmmPid = 0x1F1;

// The generated tables of an output as its manager keeps them: a PAT and a
// CAT packet, one PMT carousel, an SDT carousel with one service, ATSC
// MGT, STT, RRT and VCT packets.
struct tables {
    explicit tables(test_output &o)
    {
        output_table_config_t &t = o->tables;
        generateDefaultTsPacket(&t.pat_pkt, 0);
        generateDefaultTsPacket(&t.cat_pkt, 1);
        local_pmt p;
        local_pmt_init(&p, 1, kPmtPid, 0);
        p.pcr_pid = 0x100;
        local_pmt_add_entry(&p, 0x02, 100, 0x100);
        alignas(4) uint8_t sec[1024] = {};
        local_pmt_to_section(&p, reinterpret_cast<TPmt *>(sec), sizeof sec);
        pmt = section_reader_ctor_multi(1024, int32_t(o->PTKS_PER_PMT), kPmtPid, 1);
        section_reader_set_section(pmt, reinterpret_cast<TTableBase *>(sec));
        t.pmt_rdrs[0] = pmt;
        t.num_pmts = 1;
        sdt = section_reader_ctor_multi(1024, int32_t(o->PTKS_PER_SDT), 17, 1);
        section_reader_set_section(sdt, reinterpret_cast<TTableBase *>(sec)); // any section will do
        t.sdt_rdr = sdt;
        t.sdt_info.num_service_info = 1;
        generateDefaultTsPacket(&t.mgt_pkt, 0x1FFB);
        generateDefaultTsPacket(&t.stt_pkt, 0x1FFB);
        generateDefaultTsPacket(&t.rrt_pkts[0], 0x1FFB);
        t.rrt_pkts_used = 1;
        generateDefaultTsPacket(&t.vct_pkts[0], 0x1FFB);
        t.vct_pkts_used = 1;
    }
    ~tables()
    {
        section_reader_dtor(pmt);
        section_reader_dtor(sdt);
    }
    section_reader *pmt, *sdt;
};

struct tx_deleter {
    void operator()(biss2ca_tx *t) const { biss2ca_tx_dtor(t); }
};
struct rx_deleter {
    void operator()(biss2ca_rx *r) const { biss2ca_rx_dtor(r); }
};

class Slots : public SendPathTest {
protected:
    // The output's slots filled up to card time `now` (they start at the
    // first call), as the multiplexer fills them: each millisecond from
    // the last call on, its pool taken (test_output::take) in between:
    // bytes queued.
    static int advance(test_output &o, int64_t now)
    {
        int n = 0;
        if (o->slots.running)
            for (int64_t t = o->slots.time_of(o->ts_pkts_rx.load()) + kMs; t < now; t += kMs) {
                n += advance_once(o, t);
                o.take();
            }
        return n + advance_once(o, now);
    }
    static int advance_once(test_output &o, int64_t now)
    {
        pthread_rwlock_rdlock(&ctrl_data_lock);
        const int n = mcastfwdr_output_advance(o.get(), now);
        pthread_rwlock_unlock(&ctrl_data_lock);
        return n;
    }
    // The time by which the output's next n slots leave.
    static int64_t after_slots(test_output &o, uint64_t n)
    {
        return o->slots.time_of(o->ts_pkts_rx.load() + n - 1) + 1;
    }
    // The output's next n slots with nothing routed (from 10 s of card
    // time on, where they had not started): what it carried in them, its
    // pool read as its egress reads it, a few slots at a time.
    static std::vector<ts_bytes> slots(test_output &o, int n)
    {
        if (!o->slots.running)
            advance(o, 10 * kSec);
        std::vector<ts_bytes> out;
        for (int done = 0; done < n; done += 8) {
            EXPECT_EQ(advance(o, after_slots(o, uint64_t(std::min(8, n - done)))), 188 * std::min(8, n - done));
            auto got = o.drain();
            out.insert(out.end(), got.begin(), got.end());
        }
        return out;
    }
    // A datagram of the input received at `at`.
    static int receive(manager_input *in, std::vector<uint8_t> &d, int len, int64_t at, const timespec *stamp = nullptr)
    {
        pthread_rwlock_rdlock(&ctrl_data_lock);
        in->rx_ns = at;
        const int rc = mcastfwdr_handle_and_send_msg_in(in, d.data(), len, stamp);
        in->rx_ns = 0;
        pthread_rwlock_unlock(&ctrl_data_lock);
        return rc;
    }
    // A routed packet of the input into the output, due at its next slot.
    static void due_next(test_output &o, manager_input *in, const tsPkt *p, int out_pid = 0, int ca_id = -1)
    {
        in->rx_ns = o->slots.time_of(o->ts_pkts_rx.load()) - mcf::kClockDelayNs; // its input has no clock yet
        pthread_rwlock_rdlock(&ctrl_data_lock);
        EXPECT_EQ(mcastfwdr_enqueue(o.get(), in, out_pid, ca_id, p, 0x100), 0);
        pthread_rwlock_unlock(&ctrl_data_lock);
        ++in->pkt_pos;
        in->rx_ns = 0;
    }
};

TEST_F(Slots, PatComesFirstAndSystemTablesKeepTheirSpacing)
{
    test_output o(1, 2000000, 2000000); // PAT every 132 packets, system spacing 25
    tables tb(o);
    // Every table due at the first slot.
    o->ts_pkts_rx = 10000;
    const std::vector<ts_bytes> out = slots(o, 2000);
    ASSERT_EQ(out.size(), 2000u);
    std::vector<std::pair<size_t, int>> sys; // PAT, CAT and PMT packets in order
    for (size_t i = 0; i < out.size(); ++i) {
        const int pid = packet_pid(out[i].data());
        if (pid == 0 || pid == 1 || pid == kPmtPid)
            sys.emplace_back(i, pid);
        else
            EXPECT_TRUE(pid == 8191 || pid == 17) << pid; // DVB: the SDT too
    }
    ASSERT_GT(sys.size(), 20u);
    EXPECT_EQ(sys[0], std::make_pair(size_t(0), 0));                         // PAT and PMT due together: the PAT
    EXPECT_EQ(sys[1], std::make_pair(size_t(o->PTKS_PER_SYS) + 1, kPmtPid)); // the PMT once spacing allows
    int pats = 0, cats = 0;
    for (size_t i = 1; i < sys.size(); ++i)
        EXPECT_GT(sys[i].first - sys[i - 1].first, size_t(o->PTKS_PER_SYS)) << i;
    for (auto [at, pid] : sys) {
        pats += pid == 0;
        cats += pid == 1;
    }
    EXPECT_NEAR(pats, 2000 / (o->PTKS_PER_PAT + 1), 2);
    EXPECT_GE(cats, 2);
    // The PAT's own continuity counter runs on.
    int cc = -1;
    for (auto [at, pid] : sys)
        if (pid == 0) {
            const int now = out[at][3] & 15;
            if (cc >= 0) {
                EXPECT_EQ(now, (cc + 1) & 15);
            }
            cc = now;
        }
    EXPECT_EQ(o->table_injection_is_failing.load(), 0u);
}

TEST_F(Slots, AtscOutputsNeverCarryDvbTablesOrCaPackets)
{
    const auto keys = bissfix::make_key();
    for (tables_type type : {TABLES_TYPE_DVB, TABLES_TYPE_ATSC_CABLE, TABLES_TYPE_ATSC_TERRESTRIAL}) {
        SCOPED_TRACE(type);
        test_output o(1, 2000000, 2000000, type);
        tables tb(o);
        std::unique_ptr<biss2ca_tx, tx_deleter> tx(biss2ca_tx_ctor(0x1122, 1, 2000000));
        ASSERT_TRUE(tx);
        biss2ca_tx_set_ecm_pid(tx.get(), kEcmPid);
        biss2ca_tx_set_emm_pid(tx.get(), kEmmPid);
        biss2ca_tx_entitle_rx_key(tx.get(), keys.pub.c_str());
        biss2ca_tx_prepare_emm(tx.get());
        o->biss2ca_tx = tx.get();
        std::set<int> pids;
        for (const ts_bytes &b : slots(o, 40000))
            pids.insert(packet_pid(b.data()));
        const bool dvb = type == TABLES_TYPE_DVB;
        for (int pid : {1, 17, kEcmPid, kEmmPid})
            EXPECT_EQ(pids.count(pid), dvb ? 1u : 0u) << pid;
        EXPECT_EQ(pids.count(0x1FFB), dvb ? 0u : 1u);
        o->biss2ca_tx = nullptr;
    }
}

// What the output managers hear from the send path (send_path_listener):
// an ATSC output's STT is brought to the time when its slot comes, and a
// packet of the KLV ring goes out in the output's next free slot, copied,
// the ring told that its own slot may go.
TEST_F(Slots, KlvPacketsTakeFreeSlotsAndTheSttIsStampedWhenItsSlotComes)
{
    static int stt_stamped;
    static std::vector<const uint8_t *> handed_back;
    stt_stamped = 0;
    handed_back.clear();
    const send_path_listener heard{[](manager_output *) { return ++stt_stamped, 0; },
                                   [](const uint8_t *p) { return handed_back.push_back(p), 0; }};
    send_path_set_listener(&heard);
    test_output o(1, 2000000, 2000000, TABLES_TYPE_ATSC_CABLE);
    tables tb(o);
    o->inject_ts_queue = ts_pool_ctor(1000000, 100);
    ASSERT_NE(o->inject_ts_queue, nullptr);
    tsPkt klv;
    generateDefaultTsPacket(&klv, 0x1F0);
    ASSERT_EQ(ts_pool_write_unlocked(o->inject_ts_queue, reinterpret_cast<const uint8_t *>(&klv), 0, nullptr, 0), 0);
    const std::vector<ts_bytes> out = slots(o, 2000); // 1.5 s
    EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const ts_bytes &b) { return packet_pid(b.data()) == 0x1F0; }),
              1);
    EXPECT_EQ(handed_back.size(), 1u);
    EXPECT_EQ(stt_stamped, int(2000 / (o->PKTS_PER_STT + 1))); // one STT every half second
    ts_pool_dtor(o->inject_ts_queue);
    o->inject_ts_queue = nullptr;
    send_path_set_listener(nullptr);
}

TEST_F(Slots, NothingDueCarriesTheNullPacketNeverTheInputsOwn)
{
    manager_input *in = input(100, 2000000, 5000);
    program(in, 1, 0x20, 0x21, {0x21});
    program(in, 2, 0x30, 0x31, {0x31});
    test_output o(1, 2000000, 4000000);
    tables tb(o);
    o.route(100, 1, {{0x21, 0x121}});
    use({&o});
    // The input's PAT, both PMTs, the other program and its own nulls.
    std::vector<uint8_t> dgram;
    for (int pid : {0x00, 0x20, 0x21, 0x30, 0x31, 0x31, 8191}) {
        tsPkt p;
        generateDefaultTsPacket(&p, uint16_t(pid));
        const auto *b = reinterpret_cast<const uint8_t *>(&p);
        dgram.insert(dgram.end(), b, b + 188);
    }
    std::set<int> pids;
    std::vector<ts_bytes> out;
    // 200 datagrams at 2 Mbit/s, the output's slots from the first on.
    const int64_t t0 = 10 * kSec, every = int64_t(7) * 1504 * kSec / 2000000;
    advance(o, t0);
    auto take = [&] {
        for (const ts_bytes &b : o.drain()) {
            pids.insert(packet_pid(b.data()));
            out.push_back(b);
        }
    };
    for (int i = 0; i < 200; ++i) {
        for (int k = 0; k < 7; ++k)
            dgram[k * 188 + 3] = uint8_t(0x10 | (i & 15)); // counters run on
        EXPECT_EQ(receive(in, dgram, int(dgram.size()), t0 + i * every), 0);
        advance(o, t0 + i * every);
        take();
    }
    const int64_t end = t0 + 200 * every + 100 * kMs;
    advance(o, end);
    take();
    EXPECT_EQ(pids, (std::set<int>{0, 1, 17, 0x121, kPmtPid, 8191}));
    // Every PAT on the output is the output's own.
    for (const ts_bytes &b : out)
        if (packet_pid(b.data()) == 0) {
            EXPECT_EQ(std::memcmp(b.data() + 4, &o->tables.pat_pkt.payload, 184), 0);
        }
    // Its own rate to the packet (4 Mbit/s), the routed program's packets among them.
    EXPECT_EQ(out.size(), size_t(std::ceil(double(end - t0) * 4000000 / 1504e9)));
    EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const ts_bytes &b) { return packet_pid(b.data()) == 0x121; }),
              200);
    char pids_text[256];
    in->rx.pids_text(pids_text, sizeof pids_text);
    EXPECT_STREQ(pids_text, "0,32,33,48,49,8191");
}

TEST_F(Slots, ScramblingDataOfRemappedAndDescrambledPackets)
{
    const auto keys = bissfix::make_key();
    std::unique_ptr<biss2ca_tx, tx_deleter> tx(biss2ca_tx_ctor(0x1122, 1, 2000000));
    ASSERT_EQ(biss2ca_tx_entitle_rx_key(tx.get(), keys.pub.c_str()), 0);
    std::unique_ptr<biss2ca_rx, rx_deleter> rx(biss2ca_rx_ctor(keys.priv.c_str()));
    ASSERT_TRUE(rx);
    std::vector<uint8_t> sec(4096);
    sec.resize(size_t(biss2ca_tx_get_emm_index(tx.get(), sec.data(), sec.size(), 0)));
    ASSERT_EQ(biss2ca_rx_process_emm(rx.get(), sec.data()), 1);
    sec.resize(4096);
    sec.resize(size_t(biss2ca_tx_get_ecm(tx.get(), sec.data(), sec.size())));
    ASSERT_EQ(biss2ca_rx_process_ecm(rx.get(), sec.data()), 1);

    manager_input *in = input(100, 2000000, 5000);
    ASSERT_NE(in, nullptr);
    test_output enc(1, 2000000, 2000000), dec(2, 2000000, 2000000);
    enc->biss2ca_tx = tx.get();
    dec->type = EGRTYPE_DEC;
    dec->biss2ca_rx = rx.get();
    tsPkt clear, odd;
    generateDefaultTsPacket(&clear, 0x100);
    generateDefaultTsPacket(&odd, 0x100);
    reinterpret_cast<uint8_t *>(&odd)[3] |= 0xC0; // odd key
    for (test_output *o : {&enc, &dec})
        advance(*o, 10 * kSec);
    due_next(enc, in, &clear, 0x200, 3);
    due_next(enc, in, &clear);
    due_next(dec, in, &odd);
    due_next(dec, in, &clear, 0, 3); // no transmitter: no CA
    for (test_output *o : {&enc, &dec})
        advance(*o, 10 * kSec + 10 * kMs);
    // The routed packets (the transmitter's carousels fill the free slots).
    auto routed = [](test_output &o, std::vector<ss_meta> &m) {
        std::vector<ss_meta> all;
        std::vector<ts_bytes> v, got = o.drain(&all);
        for (size_t i = 0; i < got.size(); ++i)
            if (packet_pid(got[i].data()) == 0x100 || packet_pid(got[i].data()) == 0x200) {
                v.push_back(got[i]);
                m.push_back(all[i]);
            }
        return v;
    };
    std::vector<ss_meta> m;
    const std::vector<ts_bytes> e = routed(enc, m);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(packet_pid(e[0].data()), 0x200);
    EXPECT_EQ(m[0].ca_id, 3);
    uint8_t sw[16];
    biss2ca_tx_get_sw(tx.get(), sw);
    EXPECT_EQ(std::memcmp(m[0].sw, sw, 16), 0);
    EXPECT_EQ(m[0].sw_count, biss2ca_tx_get_sw_count(tx.get()));
    EXPECT_EQ(m[1].ca_id, -1);
    EXPECT_EQ(m[1].decrypt, 0);

    m.clear();
    routed(dec, m);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].decrypt, 1);
    ASSERT_EQ(biss2ca_rx_get_session_word(rx.get(), 1, sw), 1);
    EXPECT_EQ(std::memcmp(m[0].decrypt_sw, sw, 16), 0);
    EXPECT_EQ(m[1].ca_id, -1);
    EXPECT_EQ(dec->biss2ca_rx_ts_pkts.load(), 1u);
    enc->biss2ca_tx = nullptr;
    dec->biss2ca_rx = nullptr;
}

// The loop prepares EMM sets (RSA for every receiver) outside the control
// lock while the multiplexer plays the carousels out: play-out reads the
// transmitter only with its mutex taken (a race ThreadSanitizer sees).
TEST_F(Slots, CaCarouselsPlayOutWhileTheLoopPreparesEmms)
{
    const auto keys = bissfix::make_key();
    std::unique_ptr<biss2ca_tx, tx_deleter> tx(biss2ca_tx_ctor(0x1122, 1, 2000000));
    ASSERT_TRUE(tx);
    test_output enc(1, 2000000, 2000000);
    enc->biss2ca_tx = tx.get();
    const int emm_pid = biss2ca_tx_get_emm_pid(tx.get());
    std::atomic<bool> done{false};
    std::thread loop([&] {
        for (int i = 0; i < 20; ++i) {
            {
                mcf::write_lock lock;
                if (i % 2 == 0)
                    biss2ca_tx_entitle_rx_key(tx.get(), keys.pub.c_str());
                else
                    biss2ca_tx_revoke_rx_key(tx.get(), keys.pub.c_str());
            }
            manager_output_prepare_emm(enc.get());
        }
        done = true;
    });
    int emms = 0;
    advance(enc, 10 * kSec);
    for (int n = 0; (!done || emms < 2) && n < 2000000; ++n) {
        advance(enc, after_slots(enc, 1)); // a free slot
        if (n % 64 == 0)
            for (const ts_bytes &p : enc.drain())
                emms += packet_pid(p.data()) == emm_pid;
    }
    loop.join();
    EXPECT_GE(emms, 2);
    enc->biss2ca_tx = nullptr;
}

TEST_F(Slots, BadDatagramsLogOnceASecondAndUnknownPidsAreIgnored)
{
    manager_input *in = input(100, 2000000, 5000);
    program(in, 1, 0x20, 0x21, {0x21});
    test_output o(1, 2000000, 2000000);
    o.route(100, 1);
    use({&o});
    auto dgram = [](std::initializer_list<int> pids) {
        std::vector<uint8_t> d;
        for (int pid : pids) {
            tsPkt p;
            generateDefaultTsPacket(&p, uint16_t(pid));
            const auto *b = reinterpret_cast<const uint8_t *>(&p);
            d.insert(d.end(), b, b + 188);
        }
        return d;
    };
    int64_t t = 10 * kSec;
    auto send = [&](std::vector<uint8_t> &d, int len) { return receive(in, d, len, t += kMs); };
    // What the output sent of PID `pid` by `now`.
    auto sent = [&](int pid, int64_t now) {
        advance(o, now);
        const std::vector<ts_bytes> got = o.drain();
        return std::count_if(got.begin(), got.end(), [pid](const ts_bytes &b) { return packet_pid(b.data()) == pid; });
    };
    advance(o, t);
    std::vector<uint8_t> odd_len = dgram({0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21});
    std::vector<uint8_t> no_sync = dgram({0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21});
    no_sync[3 * 188] = 0x46;
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(send(odd_len, 1317), -1);
        EXPECT_EQ(send(no_sync, int(no_sync.size())), -1);
        advance(o, t);
    }
    EXPECT_EQ(sent(0x21, t + 100 * kMs), 300); // the three before the bad packet, each time
    // Within the second: one line for both kinds together.
    EXPECT_EQ(log_.count("Frame buffer not a multiple of 188! (1317) - Input 100."), 1);
    EXPECT_EQ(log_.count("has no sync byte"), 0);
    EXPECT_TRUE(mcftest::eventually(
        [&] { return send(no_sync, int(no_sync.size())) == -1 && log_.count("has no sync byte") == 1; }, 60000));
    EXPECT_EQ(log_.count("more since"), 1);

    // A PID nobody carries: ignored from its first packet on.
    std::vector<uint8_t> unknown = dgram({0x777});
    EXPECT_EQ(send(unknown, 188), 0);
    ASSERT_NE(phindex_find_handler(100, 0x777, PHDATATYPE_OTHER), nullptr);
    EXPECT_EQ(phindex_find_handler(100, 0x777, PHDATATYPE_ALL_DATA), nullptr);
    EXPECT_EQ(sent(0x777, t + 2 * kSec), 0);
}

// The pool of an output taking a whole input with no room (its egress
// held up, its input faster than it): what does not fit is dropped,
// counted for the output's statistics and logged at most once a second;
// the pool takes packets again once emptied. (An output routing programs
// never finds its pool full: its slots wait for its egress.)
TEST_F(Slots, PacketsFindingAFullPoolAreCountedAndLoggedOnceASecond)
{
    manager_input *in = input(100, 100000, 5000);
    program(in, 1, 0x20, 0x21, {0x21});
    // 100 kbit/s: the smallest pool, 66 entries holding 65 packets (a
    // second of the output).
    test_output whole(2, 100000, 100000);
    whole.single_input(100);
    use({&whole});
    std::vector<uint8_t> d;
    for (int i = 0; i < 7; ++i) {
        tsPkt p;
        generateDefaultTsPacket(&p, 0x21);
        const auto *b = reinterpret_cast<const uint8_t *>(&p);
        d.insert(d.end(), b, b + 188);
    }
    const int64_t t = 10 * kSec;
    for (int i = 0; i < 20; ++i) // 140 packets
        EXPECT_EQ(receive(in, d, int(d.size()), t), 0);
    EXPECT_EQ(whole->egress->stats.pool_full.load(), 75u);
    EXPECT_EQ(whole->ts_pkts_rx.load(), 65u);
    EXPECT_EQ(log_.count("MCF: Output 2: packet pool full, packet dropped"), 1);
    EXPECT_EQ(whole.drain().size(), 65u);
    // Emptied, the pool takes packets again.
    EXPECT_EQ(receive(in, d, int(d.size()), t + 2 * kSec), 0);
    EXPECT_EQ(whole.drain().size(), 7u);
    EXPECT_EQ(whole->egress->stats.pool_full.load(), 75u);
    // Full again a second later: the line tells how many were left out.
    whole->pool_full_brake.last_ns -= kSec;
    for (int i = 0; i < 10; ++i) // 70 packets: 5 dropped
        EXPECT_EQ(receive(in, d, int(d.size()), t + 2 * kSec), 0);
    EXPECT_EQ(whole->egress->stats.pool_full.load(), 80u);
    EXPECT_EQ(log_.count("MCF: Output 2: packet pool full, packet dropped (74 more since)"), 1);
    EXPECT_EQ(log_.count("MCF: Output 2: packet pool full"), 2);
}

// An output's queue holds a second of its rate (at the least 2048
// packets) for packets waiting for their slots: beyond that the packet
// that waited longest goes, counted with the pool's losses and logged at
// most once a second, and its PID's next packet shows the loss.
TEST_F(Slots, PacketsAFullQueueLeavesOutAreCountedAndLoggedOnceASecond)
{
    manager_input *in = input(100, 100000, 5000);
    program(in, 1, 0x20, 0x21, {0x21});
    test_output o(1, 100000, 100000);
    o.route(100, 1);
    use({&o});
    ASSERT_EQ(o->waiting->capacity(), 2048u);
    std::vector<uint8_t> d(7 * 188);
    uint8_t cc = 0;
    auto send = [&](int datagrams, int64_t at) {
        for (int i = 0; i < datagrams; ++i) {
            for (int k = 0; k < 7; ++k) {
                tsPkt p;
                generateDefaultTsPacket(&p, 0x21);
                std::memcpy(&d[size_t(k) * 188], &p, 188);
                d[size_t(k) * 188 + 3] = uint8_t(0x10 | (cc++ & 15));
            }
            EXPECT_EQ(receive(in, d, int(d.size()), at), 0);
        }
    };
    const int64_t t = 10 * kSec;
    advance(o, t);
    const uint64_t first = in->pkt_pos;
    send(300, t); // 2100 packets
    EXPECT_EQ(o->waiting->waiting(), 2048u);
    EXPECT_EQ(o->egress->stats.pool_full.load(), 52u);
    EXPECT_EQ(log_.count("MCF: Output 1: packet queue full, packet dropped"), 1);
    o->pool_full_brake.last_ns -= kSec; // a second later
    send(1, t);
    EXPECT_EQ(o->egress->stats.pool_full.load(), 59u);
    EXPECT_EQ(log_.count("MCF: Output 1: packet queue full, packet dropped (51 more since)"), 1);
    // The 59 that waited longest went: the input's 60th packet waits first.
    const mcf::queued *oldest = o->waiting->head(unsigned(o->waiting->find_source(100)));
    ASSERT_NE(oldest, nullptr);
    EXPECT_EQ(oldest->pos, first + 59);
}

TEST_F(Slots, RateZeroOutputsTakeNothingAndSingleInputOutputsTakeAll)
{
    manager_input *in = input(100, 2000000, 5000);
    program(in, 1, 0x20, 0x21, {0x21, 0x22});
    test_output idle(1, 0, 2000000), whole(2, 2000000, 2000000), routed(3, 2000000, 4000000);
    idle.route(100, 1);
    whole.single_input(100);
    routed.route(100, 1);
    use({&idle, &whole, &routed});
    std::vector<uint8_t> d;
    for (int pid : {0x21, 0x22, 0x30, 8191}) {
        tsPkt p;
        generateDefaultTsPacket(&p, uint16_t(pid));
        auto *b = reinterpret_cast<uint8_t *>(&p);
        if (pid == 0x21) { // a PCR
            b[3] = 0x30;
            b[4] = 7;
            b[5] = 0x10;
        }
        d.insert(d.end(), b, b + 188);
    }
    const int64_t at = 100000000005;
    const timespec stamp{100, 5};
    for (test_output *o : {&idle, &whole, &routed})
        advance(*o, at);
    EXPECT_EQ(receive(in, d, int(d.size()), at, &stamp), 0);
    for (test_output *o : {&idle, &whole, &routed})
        advance(*o, at + 100 * kMs);
    // No input rate: nothing, and its latency probe untouched.
    EXPECT_TRUE(idle.drain().empty());
    EXPECT_EQ(idle->egress->pcr_latency.pid.load(), 0);
    EXPECT_EQ(pcr_windows_get_count(idle->pcrs), 0);
    // The whole input, unchanged and in order.
    const std::vector<ts_bytes> all = whole.drain();
    ASSERT_EQ(all.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(std::memcmp(all[i].data(), &d[i * 188], 188), 0) << i;
    EXPECT_EQ(whole->ts_pkts_rx.load(), 4u);
    // The routed output measures latency on its first PCR PID, from the
    // datagram's arrival.
    EXPECT_EQ(routed->egress->pcr_latency.pid.load(), 0x21);
    EXPECT_EQ(routed->egress->pcr_latency.rx_ns.load(), uint64_t(at));
}

} // namespace
