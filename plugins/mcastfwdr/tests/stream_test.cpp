// The routing core against independent tools: an FFmpeg constant-rate
// stream read by tsreport (tstools) for PCRs, the same stream with packets
// dropped for continuity, and FFmpeg's RTP muxer for RTP framing. Skips
// when the tools are missing.
#include "engine_fixture.h"
#include "packet/pcr_window.h"
#include "router/phindex.h"
#include "packet/rtp.h"
#include "router/populate.h"

#include "rigproc.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Encodes a short clip with FFmpeg once for the whole suite and keeps it both as a file for the
// external tools and as bytes for the code under test. Each test walks 188-byte packets, or
// datagrams made of them, and compares its result with what another program reports or with a
// number known in advance. The shared bytes stay empty when the encode fails, and that makes each
// test skip.
bool have(const char *program) { return rigproc::on_path(program); }

std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that can't be opened gives an empty vector, not an error.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The PID is 13 bits: the low five of byte 1, then byte 2. Bytes 0x41 0x00 give 0x100, the start
// flag being masked off.
int pid_of(const uint8_t *p) { return (p[1] & 0x1F) << 8 | p[2]; }

// One second of MPEG-2 video at a constant 1.5 Mbit/s, made once.
class StreamTest : public mcftest::EngineTest {
protected:
    static void SetUpTestSuite()
    {
        if (!have("ffmpeg"))
            return;
        // The process id keeps test programs running at the same time out of each other's
        // directory.
        dir_ = "/tmp/mcfts." + std::to_string(getpid());
        std::filesystem::create_directories(dir_);
        std::vector<std::string> args =
            rigproc::words("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 -t 1 "
                           "-c:v mpeg2video -b:v 300k -muxrate 1500000 -threads 1 -f mpegts");
        args.push_back(dir_ + "/cbr.ts");
        if (rigproc::run(args, {}) == 0)
            ts_ = read_file(dir_ + "/cbr.ts");
    }
    static void TearDownTestSuite()
    {
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }
    void SetUp() override
    {
        EngineTest::SetUp();
        if (ts_.empty())
            GTEST_SKIP() << "needs ffmpeg";
    }
    static inline std::string dir_;
    static inline std::vector<uint8_t> ts_;
};

TEST_F(StreamTest, PcrsReadAsTsreportPrintsThem)
{
    if (!have("tsreport"))
        GTEST_SKIP() << "needs tsreport (tstools)";
    std::vector<uint64_t> theirs;
    std::istringstream lines(rigproc::capture({"tsreport", "-t", dir_ + "/cbr.ts"}).text);
    for (std::string line; std::getline(lines, line);) {
        unsigned long long v;
        if (std::sscanf(line.c_str(), " .. PCR %llu", &v) == 1)
            theirs.push_back(v);
    }
    std::vector<uint64_t> ours;
    for (size_t off = 0; off + 188 <= ts_.size(); off += 188) {
        const uint8_t *p = ts_.data() + off;
        // A PCR needs the adaptation field bit, a field length of at least 7 (one flags byte and
        // six PCR bytes) and the PCR flag, tested in that order because bytes 4 and 5 mean
        // something else without the field.
        if ((p[3] & 0x20) && p[4] >= 7 && (p[5] & 0x10))
            ours.push_back(pcr_t_to_pcr(tsphPcrGet(p + 6)));
    }
    // Two empty lists would compare equal, so a minimum count comes first.
    ASSERT_GE(theirs.size(), 10u);
    EXPECT_EQ(ours, theirs);
}

TEST_F(StreamTest, DroppedPacketsCountOnceEachAndWarnThreeTimes)
{
    net_input(100, "239.1.1.1", 5000);
    {
        // The block ends the lock's life right after the sync, before the lookup below.
        mcf::write_lock lock;
        manager_input_output_sync(0);
    }
    manager_input *in = manager_inputs_find_by_id(100);
    phindex_init(mcastfwdr_phindex_populate, mcastfwdr_phindex_depopulate);
    auto nothing = [](void *, tsPkt *, manager_input *, const struct timespec *) { return 0; };
    for (int pid = 0; pid < 8192; ++pid)
        phindex_append(100, pid, PHDATATYPE_OTHER, nullptr, nothing, nullptr);
    // Drop every 40th packet of the video PID that carries a payload (a
    // packet without one does not advance the counter), never the last.
    const int video = 0x100;
    // The total lets the loop spare the last video packet: a gap shows only when a later packet
    // arrives.
    int total = 0;
    for (size_t off = 0; off + 188 <= ts_.size(); off += 188)
        total += pid_of(ts_.data() + off) == video;
    int seen = 0, dropped = 0;
    std::vector<uint8_t> copy = ts_;
    for (size_t off = 0; off + 188 <= copy.size(); off += 188) {
        auto *p = reinterpret_cast<tsPkt *>(copy.data() + off);
        const int pid = pid_of(copy.data() + off);
        // Only video packets raise the count, since the PID test short-circuits. Candidates are
        // numbers 40, 80, 120 and so on; one without a payload is passed on, and no neighbour is
        // dropped instead.
        if (pid == video && ++seen % 40 == 0 && seen < total && (copy[off + 3] & 0x10)) {
            ++dropped;
            continue;
        }
        phindex_process(in, pid, p, nullptr);
    }
    // With three drops or fewer, the warning count below couldn't show that logging stops while
    // the error counter goes on.
    ASSERT_GT(dropped, 3);
    EXPECT_EQ(manager_input_get_cc_errors(in), uint32_t(dropped));
    EXPECT_EQ(log_.count("Input 100: expected cc"), 3);
    phindex_fini();
}

TEST_F(StreamTest, RtpDatagramsFromFfmpegGiveBackTheTransportStream)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int big = 8 << 20;
    // Nothing is read until FFmpeg exits, so the socket buffer has to hold the whole stream,
    // roughly 188 kB for one second at 1.5 Mbit/s.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    // Binding to port 0 lets the kernel pick a free port; this reads it back for the URL.
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    const std::vector<std::string> args = {
        "ffmpeg", "-hide_banner", "-loglevel",      "error",
        "-y",     "-i",           dir_ + "/cbr.ts", "-c",
        "copy",   "-f",           "rtp_mpegts",     "rtp://127.0.0.1:" + std::to_string(ntohs(a.sin_port))};
    ASSERT_EQ(rigproc::run(args, {}), 0); // everything is queued on our socket when it returns

    // One state serves all datagrams, so it must outlive the loop for sequence numbers to be
    // followed.
    mcastfwdr_rtp_hdr state{};
    std::vector<uint8_t> back;
    int datagrams = 0;
    uint8_t buf[2048];
    // Without waiting, recv returns -1 once the queue is empty, which ends the loop.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0; ++datagrams) {
        int new_len = 0, is_rtp = 0;
        uint8_t *ts = rtp_hdr_skip_state(&state, buf, int(n), &new_len, &is_rtp);
        ASSERT_EQ(is_rtp, 1);
        // The fixed RTP header is 12 bytes when it has no CSRC entries or extension.
        ASSERT_EQ(ts, buf + 12);
        ASSERT_EQ(new_len % 188, 0);
        for (int i = 0; i < new_len; i += 188)
            ASSERT_EQ(ts[i], 0x47);
        back.insert(back.end(), ts, ts + new_len);
    }
    close(fd);
    ASSERT_GT(datagrams, 5);
    EXPECT_EQ(log_.count("Detected bad rtp seq num!"), 0);
    // An independent reader decodes the same frames from what came back.
    const std::string path = dir_ + "/back.ts";
    // The temporary stream is closed at the end of this statement, so the data is on file before
    // ffprobe opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(back.data()), std::streamsize(back.size()));
    auto frames = [](const std::string &f) {
        std::vector<std::string> args = rigproc::words(
            "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0");
        args.push_back(f);
        return std::atoi(rigproc::capture(args, rigproc::errors::apart).text.c_str());
    };
    EXPECT_EQ(frames(path), frames(dir_ + "/cbr.ts"));
    // Failed probes would both give 0 and agree; 25 frames per second for one second settles the
    // real count.
    EXPECT_EQ(frames(path), 25);
}

} // namespace
