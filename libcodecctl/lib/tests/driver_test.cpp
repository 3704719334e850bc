// The driver layer over the chip simulator: opening the chip, registers,
// the parameter-block transfer and its handshake, dump files, input and
// output switching, message notification, and the kernel port's refusals.
#include "block_ops.h"
#include "m30_internal.h"
#include "m30sim.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sys/eventfd.h>
#include <unistd.h>

using namespace m30test;
namespace fs = std::filesystem;

namespace {

// Runs each test against its own simulated chip and temporary root. No log hook is installed here,
// so library messages go to the default handler.
class Driver : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(m30_driver_set_port(chip_.port()), 0);
        fs::create_directories(root_ / "tmp");
    }
    void TearDown() override
    {
        // The contexts have to be destroyed while the simulator is still the port, because the
        // call after this loop puts the kernel driver back.
        for (m30_context *m : made_)
            m30_context_destroy(m);
        m30_driver_set_port(nullptr);
    }
    m30_context *create(bool encode = false)
    {
        m30_context *m = m30_context_create(0, encode);
        if (m)
            made_.push_back(m);
        return m;
    }
    std::vector<uint8_t> slurp(const std::string &path)
    {
        // A file that cannot be opened gives an empty vector and no error, so a missing dump shows
        // up as a mismatch with the expected bytes.
        std::ifstream f(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }

    kdtest::TempRoot root_;
    m30sim::Chip chip_;
    std::vector<m30_context *> made_;
};

} // namespace

TEST_F(Driver, CreationBindsTheDevicesSelectsTheModeAndReadsVersions)
{
    m30_context *m = create();
    ASSERT_NE(m, nullptr);
    // The order is system, control, then the four encode inputs, and a decode context binds these
    // inputs too.
    EXPECT_EQ(chip_.bind_order(), (std::vector<uint16_t>{0x100, 0x200, 0x300, 0x301, 0x302, 0x303}));
    EXPECT_EQ(chip_.peek(M30_REG_MODE_SELECT), 1u);
    // Exactly one reset, with its flag set to true.
    EXPECT_EQ(chip_.resets(), std::vector<bool>{true});
    EXPECT_STREQ(m->driver_path, "/dev/m30smb0");

    m30_driver_ver gen{};
    char text[20];
    EXPECT_EQ(m30_context_get_driver_version(m, &gen, text, sizeof text), 0);
    EXPECT_STREQ(text, "7.3.0");
    EXPECT_EQ(gen, M30_DRIVER_VER_V7);
    char firm[50];
    EXPECT_EQ(m30_context_get_firmware_version(m, firm, sizeof firm), 0);
    EXPECT_STREQ(firm, "2.1.0.7.31");

    m30_context_destroy(m);
    // The context was destroyed without going through the fixture, so it must leave the list, or
    // TearDown would destroy it again.
    made_.clear();
    EXPECT_EQ(chip_.open_handles(), 0u);

    // An encode context selects mode 0.
    ASSERT_NE(create(true), nullptr);
    EXPECT_EQ(chip_.peek(M30_REG_MODE_SELECT), 0u);
}

TEST_F(Driver, ModeSelectAndResetPrecedeTheControlDevice)
{
    // Only the bind of the control device fails. The mode register and the reset are still seen
    // below, which proves that both were done before that bind, through the system device opened
    // earlier.
    chip_.fail_bind(0x200, EIO);
    EXPECT_EQ(create(), nullptr);
    EXPECT_EQ(chip_.peek(M30_REG_MODE_SELECT), 1u);
    EXPECT_EQ(chip_.resets(), std::vector<bool>{true});
}

TEST_F(Driver, FailedCreationLeavesNothingOpen)
{
    // A named fault to be set on the simulator before one creation. Where fail_open has a third
    // argument, it is the number of opens let through first.
    struct Case {
        const char *what;
        std::function<void(m30sim::Chip &)> fault;
    };
    const std::vector<Case> cases = {
        {"first open", [](auto &c) { c.fail_open(ENOENT, 1); }},
        {"control open", [](auto &c) { c.fail_open(EMFILE, 1, 1); }},
        {"last encode input open", [](auto &c) { c.fail_open(EMFILE, 1, 5); }},
        {"system bind", [](auto &c) { c.fail_bind(0x100, EINVAL); }},
        {"control bind", [](auto &c) { c.fail_bind(0x200, EINVAL); }},
        {"encode input 3 bind", [](auto &c) { c.fail_bind(0x303, EBUSY); }},
        {"reset", [](auto &c) { c.fail_ioctl(FMB_API_RESET, EIO, 1); }},
        {"version", [](auto &c) { c.fail_ioctl(FMB_API_GET_VERSION, EIO, 1); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        chip_.clear_faults();
        c.fault(chip_);
        // Cleared so that the check below proves the failed creation itself left an error code;
        // which code it is depends on the fault.
        errno = 0;
        EXPECT_EQ(create(), nullptr);
        EXPECT_NE(errno, 0);
        EXPECT_EQ(chip_.open_handles(), 0u);
    }
    // A refused mode select is only reported.
    chip_.clear_faults();
    // The mode select is the first register write of a creation, so a single failing write hits
    // it. Creation goes on with a line on stderr, whereas the faults in the table end it.
    chip_.fail_ioctl(FMB_API_SET_REG, EIO, 1);
    testing::internal::CaptureStderr();
    EXPECT_NE(create(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("Failed ioctl to set register: ") + strerror(EIO) + "\n");
}

TEST_F(Driver, DriverGenerationAndVersionTexts)
{
    // The text the driver reports, the generation read from it and the text the context keeps.
    struct Case {
        std::string text;
        m30_driver_ver gen;
        std::string kept;
    };
    // The leading digit decides the generation: the long text starts with 70 and still counts as
    // 7, while 5.7 is not taken for 7. The kept text has room for 19 characters and a terminator.
    const std::vector<Case> cases = {
        {"3.2.1", M30_DRIVER_VER_V3, "3.2.1"},
        {"7.0", M30_DRIVER_VER_V7, "7.0"},
        {"5.7", M30_DRIVER_VER_OTHER, "5.7"},
        {"70123456789012345678", M30_DRIVER_VER_V7, "7012345678901234567"}, // 20 characters: 19 kept
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        chip_.set_driver_text(c.text);
        m30_context *m = create();
        ASSERT_NE(m, nullptr);
        m30_driver_ver gen{};
        char text[20];
        EXPECT_EQ(m30_context_get_driver_version(m, &gen, text, sizeof text), 0);
        EXPECT_EQ(gen, c.gen);
        EXPECT_EQ(text, c.kept);
        // The text must fit with its terminator; it may be left out.
        EXPECT_EQ(m30_context_get_driver_version(m, &gen, text, c.kept.size()), -1);
        EXPECT_EQ(m30_context_get_driver_version(m, &gen, nullptr, 0), 0);
        // The generation pointer is required, unlike the text buffer, which may be null with size
        // 0.
        EXPECT_EQ(m30_context_get_driver_version(m, nullptr, text, sizeof text), -1);
    }
    EXPECT_EQ(m30_context_get_driver_version(nullptr, nullptr, nullptr, 0), -1);

    // A driver that reports no text does not stop the creation; the error appears when the version
    // is asked for.
    chip_.set_driver_text("");
    m30_context *m = create();
    ASSERT_NE(m, nullptr);
    m30_driver_ver gen{};
    EXPECT_EQ(m30_context_get_driver_version(m, &gen, nullptr, 0), -1);

    // The largest 32-bit values give the longest text: five times 10 digits and 4 dots make 54
    // characters. The context keeps 49 of them, without an error.
    const uint32_t fw[5] = {4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u};
    chip_.set_firmware(fw);
    m = create();
    ASSERT_NE(m, nullptr);
    char firm[50];
    const std::string want = "4294967295.4294967295.4294967295.4294967295.4294967295"; // 54: cut to 49
    EXPECT_EQ(m30_context_get_firmware_version(m, firm, sizeof firm), 0);
    EXPECT_EQ(firm, want.substr(0, 49));
    // The caller's buffer must have room for the full 50 bytes; 49 is refused and not filled with
    // a shorter text.
    EXPECT_EQ(m30_context_get_firmware_version(m, firm, 49), -1);
    EXPECT_EQ(m30_context_get_firmware_version(m, nullptr, 50), -1);
    EXPECT_EQ(m30_context_get_firmware_version(nullptr, firm, 50), -1);
}

TEST_F(Driver, HandshakeAllowsExactly1001Reads)
{
    m30_context *m = create();
    ASSERT_NE(m, nullptr);
    const uint32_t addr = 0x2000A000;
    // One handshake: how the simulated chip answers, the result and errno expected, and how often
    // the counter register was read.
    struct Case {
        const char *what;
        std::function<void()> chip;
        int rc;
        int err;
        unsigned reads;
    };
    // The echo delay is the number of reads that still show the old value. A delay of 1000 is met
    // by read 1001, the last one allowed; with 1001 the loop gives up after the same number of
    // reads.
    const std::vector<Case> cases = {
        {"echo on the first read", [&] { chip_.set_echo_delay(0); }, 0, 0, 1},
        {"echo on the 1001st read", [&] { chip_.set_echo_delay(1000); }, 0, 0, 1001},
        {"echo on the 1002nd read", [&] { chip_.set_echo_delay(1001); }, -1, ETIMEDOUT, 1001},
        {"no echo", [&] { chip_.set_echo_never(true); }, -1, ETIMEDOUT, 1001},
    };
    // Each case sends a new counter value, starting with 78, so the value echoed in an earlier
    // case cannot pass for an answer.
    uint32_t cc = 77;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        chip_.clear_faults();
        c.chip();
        chip_.reset_counts();
        errno = 0;
        EXPECT_EQ(cc_handshake(m->driver_control, addr, ++cc), c.rc);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(chip_.reg_reads(addr), c.reads);
    }
    // A failed counter write gives up at once.
    chip_.clear_faults();
    // If the counter could not be written there is nothing to wait for, so not a single read may
    // follow.
    chip_.fail_ioctl(FMB_API_SET_REG, EIO, 1);
    chip_.reset_counts();
    EXPECT_EQ(cc_handshake(m->driver_control, addr, ++cc), -1);
    EXPECT_EQ(chip_.reg_reads(addr), 0u);
}

TEST_F(Driver, BlockLoadTransfersExactlyThePackedImage)
{
    m30_context *m = create();
    ASSERT_NE(m, nullptr);
    const uint32_t base = 0x2000B200; // D block of chip id 2
    for (const auto &o : all_blocks()) {
        SCOPED_TRACE(o.name);
        Block b = hold(o, o.make_default());
        // The buffer is larger than needed; n is the real size of the block and is what gets
        // transferred and compared.
        std::vector<uint8_t> buf(1024, 0);
        int n = o.to_bin(b.get(), buf.data(), buf.size());
        ASSERT_GT(n, 0);
        // The chip holds counter 41 before the load, so the load must write 42. The new value
        // comes from the chip's own counter and not from the first word of the image.
        chip_.poke(base, 41);
        // A marker directly behind the block; if the transfer ran one word too far it would be
        // overwritten.
        chip_.poke(base + uint32_t(n), 0xDEADBEEF);
        chip_.clear_load_log();
        ASSERT_EQ(m30_load_param_block(m, 2, base, "d", 2, buf.data(), size_t(n)), 0);
        // The data words after the counter, then the counter: n bytes in all.
        EXPECT_EQ(chip_.load_log(), (std::vector<m30sim::LoadRun>{{base + 4, uint32_t(n / 4 - 1)}, {base, 1}}));
        EXPECT_EQ(chip_.peek(base), 42u);
        // Starts at word 1 because word 0 is the counter, which differs from the image on purpose.
        for (int w = 1; w < n / 4; ++w)
            ASSERT_EQ(chip_.peek(base + 4 * uint32_t(w)), word(buf, size_t(w))) << "word " << w;
        EXPECT_EQ(chip_.peek(base + uint32_t(n)), 0xDEADBEEFu);
        // The dump holds the image as given.
        buf.resize(size_t(n));
        EXPECT_EQ(slurp(root_ / "tmp/kerrow_dparam_2.bin"), buf);
    }
}

TEST_F(Driver, OneWordBlockOnlyHandsTheCounterOver)
{
    m30_context *m = create();
    ASSERT_NE(m, nullptr);
    // An image of 4 bytes is nothing but the counter word. The data run is left out, not sent with
    // length zero, and the 9 is ignored: the chip goes from 5 to 6, while the dump keeps the 9.
    const std::vector<uint8_t> counter_only = {9, 0, 0, 0};
    chip_.poke(M30_PARAM_AREA_BASE, 5);
    chip_.clear_load_log();
    EXPECT_EQ(m30_load_params_c(m, counter_only.data(), counter_only.size()), 0);
    EXPECT_EQ(chip_.load_log(), (std::vector<m30sim::LoadRun>{{M30_PARAM_AREA_BASE, 1}}));
    EXPECT_EQ(chip_.peek(M30_PARAM_AREA_BASE), 6u);
    EXPECT_EQ(slurp(root_ / "tmp/kerrow_cparam_0.bin"), counter_only);
}

TEST_F(Driver, BlockLoadRefusals)
{
    m30_context *m = create();
    ASSERT_NE(m, nullptr);
    std::vector<uint8_t> img(256, 0);
    chip_.reset_counts();
    // Minus one is the chip id of a channel that does not exist. The refusal comes before any
    // register access and before a dump is written, as the next two checks show.
    EXPECT_EQ(m30_load_param_block(m, -1, 0x20009000, "si", 0, img.data(), img.size()), -1);
    EXPECT_EQ(chip_.ioctl_count(FMB_API_GET_REG) + chip_.ioctl_count(FMB_API_SET_REG), 0u);
    EXPECT_FALSE(fs::exists(root_ / "tmp/kerrow_siparam_0.bin"));

    int saved = m->driver_control;
    m->driver_control = -1;
    EXPECT_EQ(m30_load_params_c(m, img.data(), 128), -1);
    EXPECT_EQ(m30_clear_param_area(m), -1);
    // The real descriptor is put back so that the loads below work and destroying the context
    // closes it.
    m->driver_control = saved;

    // A chip that never takes the block: the load fails with ETIMEDOUT.
    chip_.set_echo_never(true);
    errno = 0;
    // The data is sent, but the counter is not echoed, and the handshake's ETIMEDOUT reaches the
    // caller through errno.
    EXPECT_EQ(m30_load_params_c(m, img.data(), 128), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST_F(Driver, DumpFilesAreSafeAndNeverStopALoad)
{
    m30_context *m = create();
    ASSERT_NE(m, nullptr);
    std::vector<uint8_t> img(256, 0x11);
    img[0] = 1;

    // A link planted at the dump's name is not followed.
    std::ofstream(root_ / "victim") << "keep";
    fs::create_symlink(root_ / "victim", root_ / "tmp/kerrow_vdparam_0.bin");
    // The load has to succeed while the target of the link keeps its four bytes.
    EXPECT_EQ(m30_load_param_block(m, 0, 0x20013000, "vd", 0, img.data(), img.size()), 0);
    EXPECT_EQ(slurp(root_ / "victim"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));

    // A longer earlier dump is replaced whole.
    std::ofstream(root_ / "tmp/kerrow_aoparam_3.bin") << std::string(2000, 'x');
    EXPECT_EQ(m30_load_param_block(m, 0, 0x20043300, "ao", 3, img.data(), img.size()), 0);
    EXPECT_EQ(slurp(root_ / "tmp/kerrow_aoparam_3.bin"), img);

    // No length limit on the rooted path.
    std::string deep = root_ / std::string(120, 'r');
    fs::create_directories(deep + "/tmp");
    // KD_ROOT moves the directory that dumps are written under, for a context that already exists.
    // The path is therefore looked up at dump time and not when the context is created.
    setenv("KD_ROOT", deep.c_str(), 1);
    EXPECT_EQ(m30_load_param_block(m, 0, 0x20033000, "vo", 12345, img.data(), img.size()), 0);
    EXPECT_EQ(slurp(deep + "/tmp/kerrow_voparam_12345.bin"), img);

    // No place for dumps: the load goes on.
    fs::remove_all(deep + "/tmp");
    // Dumps are a by-product: with their directory gone, the block still reaches the chip and the
    // result is 0.
    EXPECT_EQ(m30_load_param_block(m, 0, 0x20033000, "vo", 0, img.data(), img.size()), 0);
    // Points back to the fixture's root, since the deep path was set just for this test.
    setenv("KD_ROOT", root_.path().c_str(), 1);
}

TEST_F(Driver, ClearingTheParameterAreaSparesTheCounter)
{
    for (bool encode : {false, true}) {
        SCOPED_TRACE(encode ? "encode" : "decode");
        m30_context *m = create(encode);
        ASSERT_NE(m, nullptr);
        chip_.poke(M30_PARAM_AREA_BASE, 7);
        // The first and the last word to be cleared get a value that is neither fill pattern, so a
        // range that is one word short at either end is noticed.
        chip_.poke(0x20000004, 0x12345678);
        chip_.poke(0x201FFFFC, 0x9ABCDEF0);
        chip_.clear_load_log();
        EXPECT_EQ(m30_clear_param_area(m), 0);
        // The area is 0x200000 bytes, or 524288 words. Without the counter word at its start
        // 524287 are left, and the counter follows by itself at the end.
        EXPECT_EQ(chip_.load_log(), (std::vector<m30sim::LoadRun>{{0x20000004, 524287}, {M30_PARAM_AREA_BASE, 1}}));
        EXPECT_EQ(chip_.peek(M30_PARAM_AREA_BASE), 8u);
        // The fill depends on the mode: all ones for encode, all zeros for decode. Each word is
        // then read back.
        const uint32_t fill = encode ? 0xFFFFFFFFu : 0u;
        for (uint32_t a = 0x20000004; a < 0x20200000; a += 4)
            ASSERT_EQ(chip_.peek(a), fill) << std::hex << a;
    }
}

TEST_F(Driver, InputAndOutputSwitching)
{
    m30_context *m = create();
    ASSERT_NE(m, nullptr);
    chip_.reset_counts();
    EXPECT_EQ(m30_input_start(m, 2), 0);
    // The state register already says started, so no second request goes out; the three calls here
    // lead to two requests.
    EXPECT_EQ(m30_input_start(m, 2), 0); // already started: nothing sent
    EXPECT_EQ(m30_get_input_state(m, 2), M30_INPUT_STATE_START);
    EXPECT_EQ(m30_input_stop(m, 2), 0);
    auto in = chip_.input_requests();
    ASSERT_EQ(in.size(), 2u);
    // In the requests 2 starts and 1 stops. Outputs use the same two values, and 3 for ready to
    // stop.
    EXPECT_EQ(in[0].state, 2u);
    EXPECT_EQ(in[0].input_id, 2u);
    EXPECT_EQ(in[0].ains_id_bits, 0u);
    EXPECT_EQ(in[1].state, 1u);

    EXPECT_EQ(m30_output_start(m, 2), 0);
    EXPECT_EQ(m30_output_start(m, 2), 0);
    EXPECT_EQ(m30_get_output_state(m, 2), M30_OUTPUT_STATE_START);
    EXPECT_EQ(m30_output_ready_to_stop(m, 2), 0);
    EXPECT_EQ(m30_get_output_state(m, 2), M30_OUTPUT_STATE_READY_TO_STOP);
    EXPECT_EQ(m30_output_stop(m, 2), 0);
    EXPECT_EQ(m30_output_start(m, 33), 0);
    auto out = chip_.output_requests();
    // Five calls and four requests, as the repeated start is dropped. An output is named by a bit
    // and not by its number, so output 2 is sent as 0x4.
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].output_id_bits, 0x4u);
    EXPECT_EQ(out[0].state, 2u);
    EXPECT_EQ(out[1].state, 3u);
    EXPECT_EQ(out[2].state, 1u);
    EXPECT_EQ(out[3].output_id_bits, 0u); // past the mask: no output selected

    // Invalid register values and ids read as invalid; a negative id costs no ioctl.
    chip_.poke(M30_REG_INPUT_STATE(1), 7);
    EXPECT_EQ(m30_get_input_state(m, 1), M30_INPUT_STATE_INVALID);
    chip_.poke(M30_REG_OUTPUT_STATE(1), 4);
    EXPECT_EQ(m30_get_output_state(m, 1), M30_OUTPUT_STATE_INVALID);
    chip_.reset_counts();
    EXPECT_EQ(m30_get_input_state(m, -1), M30_INPUT_STATE_INVALID);
    EXPECT_EQ(m30_get_output_state(m, -1), M30_OUTPUT_STATE_INVALID);
    EXPECT_EQ(m30_input_start(m, -1), -1);
    EXPECT_EQ(m30_output_start(m, -1), -1);
    EXPECT_EQ(chip_.ioctl_count(FMB_API_GET_REG), 0u);

    // A failed read prints and reads as 0.
    chip_.fail_ioctl(FMB_API_GET_REG, EIO, 1);
    testing::internal::CaptureStderr();
    // 0 can also be a real register value, so a caller who must know about a failure has to look
    // at errno.
    EXPECT_EQ(greg(m->driver_control, M30_REG_INPUT_STATE(0)), 0u);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("Failed ioctl to get register: ") + strerror(EIO) + "\n");
}

TEST_F(Driver, MessageNotificationSignalsTheEventfd)
{
    m30_context *m = create();
    ASSERT_NE(m, nullptr);
    // Non-blocking, so that reading the empty counter at the end returns -1 instead of hanging the
    // test.
    int efd = m30_drv_eventfd(0, EFD_NONBLOCK | EFD_SEMAPHORE | EFD_CLOEXEC);
    ASSERT_GE(efd, 0);
    // Two bits are set beforehand to show that enabling adds to the register: 0x30 with the
    // message bits 0x0F gives 0x3F. Disabling takes the same bits out and must leave 0x30.
    chip_.poke(M30_REG_DMX_MSG_ENABLE(2), 0x30);
    ASSERT_EQ(m30_msg_notify_enable(m, efd, FMB_MESSAGE_TARGET_DMX, 2, M30_REG_DMX_MSG_ENABLE(2), M30_DMX_MSG_BITS), 0);
    EXPECT_EQ(chip_.peek(M30_REG_DMX_MSG_ENABLE(2)), 0x3Fu);
    EXPECT_EQ(chip_.notification_fd(FMB_MESSAGE_TARGET_DMX, 2), efd);

    const uint32_t p[3] = {0, 0x10003, 9};
    ASSERT_TRUE(chip_.post_message(FMB_MESSAGE_TARGET_DMX, 2, 3, p));
    ASSERT_TRUE(chip_.post_message(FMB_MESSAGE_TARGET_DMX, 2, 1));
    eventfd_t n = 0;
    // Semaphore mode: one count per message.
    ASSERT_EQ(eventfd_read(efd, &n), 0);
    EXPECT_EQ(n, 1u);
    fmb_message_info msg{};
    // The caller fills in the target and its id to choose the queue. They stay in the structure,
    // so the second fetch below uses it again unchanged.
    msg.message_target = FMB_MESSAGE_TARGET_DMX;
    msg.target_id = 2;
    ASSERT_EQ(m30_drv_ioctl(m->driver_control, FMB_API_GET_MESSAGE, &msg), 0);
    // Messages come out in the order they were posted: first id 3 with its parameters, then id 1.
    EXPECT_EQ(msg.message_id, 3u);
    EXPECT_EQ(msg.message_param[1], 0x10003u);
    EXPECT_EQ(msg.message_param[2], 9u);
    ASSERT_EQ(eventfd_read(efd, &n), 0);
    ASSERT_EQ(m30_drv_ioctl(m->driver_control, FMB_API_GET_MESSAGE, &msg), 0);
    EXPECT_EQ(msg.message_id, 1u);
    EXPECT_EQ(eventfd_read(efd, &n), -1); // drained
    // The queue and the eventfd count run empty together, one fetch for each successful read.
    EXPECT_EQ(m30_drv_ioctl(m->driver_control, FMB_API_GET_MESSAGE, &msg), -1);

    ASSERT_EQ(m30_msg_notify_disable(m, FMB_MESSAGE_TARGET_DMX, 2, M30_REG_DMX_MSG_ENABLE(2), M30_DMX_MSG_BITS), 0);
    EXPECT_EQ(chip_.peek(M30_REG_DMX_MSG_ENABLE(2)), 0x30u);
    // With the notification off, the simulator does not accept a message for this target.
    EXPECT_FALSE(chip_.post_message(FMB_MESSAGE_TARGET_DMX, 2, 3, p));

    // A refused registration leaves the enable bits alone.
    chip_.fail_ioctl(FMB_API_ENABLE_MESSAGE_NOTIFICATION, EINVAL, 1);
    EXPECT_EQ(m30_msg_notify_enable(m, efd, FMB_MESSAGE_TARGET_VD, 2, M30_REG_VD_MSG_ENABLE(2), M30_VD_MSG_BITS), -1);
    // The registration comes before the register write, so a chip that refuses it is not left
    // raising messages that nobody receives.
    EXPECT_EQ(chip_.peek(M30_REG_VD_MSG_ENABLE(2)), 0u);
    // The descriptor belongs to the test, not to the context, so it is closed here.
    close(efd);
}

TEST(DriverPort, KernelPortRefusesWhatIsNotTheChip)
{
    // Device paths are looked up under this empty root, so the kernel port cannot reach a real
    // chip on the machine that runs the test.
    kdtest::TempRoot root;
    EXPECT_EQ(m30_driver_get_port(), m30_driver_get_port());
    // All functions of this port are null. It is refused when it is set, not at the first call
    // through it.
    m30_driver_port incomplete{};
    EXPECT_EQ(m30_driver_set_port(&incomplete), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(m30_driver_set_port(nullptr), 0);

    // No device node.
    errno = 0;
    EXPECT_EQ(m30_context_create(0, false), nullptr);
    EXPECT_EQ(errno, ENOENT);

    // A node that is no codec chip refuses the bind; nothing stays open.
    fs::create_directories(root / "dev");
    // A regular file can be opened but does not know the bind request, and the system answers
    // ENOTTY. Creation thus gets one step further than with the missing node.
    std::ofstream(root / "dev/m30smb1") << "";
    // The iterator's own descriptor is part of both counts and cancels out in the comparison.
    auto fds = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}); };
    auto before = fds();
    EXPECT_EQ(m30_context_create(1, false), nullptr);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(fds(), before);
}
