// kt3300tool: exercises the KT-3300 carrier board from the shell through
// the board library. Options run in command-line order, each as soon as it
// is read. The command line is read whole before the board is touched:
// help is printed first (and alone needs no board), and an option that is
// not understood runs nothing.
//
// Exit status: 2 when the command line was not understood (nothing ran);
// 255 when the board is absent or cannot be mapped; 1 when an operation
// that prints its failure failed (the other options still ran); 0
// otherwise.
#include "kt3300.h"

#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Every wait of the test sequences and monitors goes through wait_ms. The
// environment variable shortens them by a divisor (tests only); without it
// the waits last as long as written.
constexpr const char *wait_divisor_env = "KT3300TOOL_WAIT_DIVISOR";

// Written by the signal handler and polled by the loops, hence volatile sig_atomic_t. Zero means
// no stop was asked for; otherwise it holds the signal number, which main raises again at the end.
volatile sig_atomic_t stop_signal = 0;

void on_stop(int sig) { stop_signal = sig; }

bool stopping() { return stop_signal != 0; }

long wait_divisor()
{
    // The environment is read once, on the first wait, and the result is kept for the whole run.
    static const long div = [] {
        const char *v = std::getenv(wait_divisor_env);
        if (!v || !*v)
            return 1L;
        char *end = nullptr;
        errno = 0;
        long n = std::strtol(v, &end, 10);
        // Anything but a whole number from 1 to 1000000 counts as no divisor. The lower bound also
        // keeps wait_ms from dividing by zero.
        return (errno || *end || n < 1 || n > 1000000) ? 1L : n;
    }();
    return div;
}

// Sleeps ms milliseconds (scaled), returning early when a stop signal came.
void wait_ms(long ms)
{
    // Multiplying before dividing keeps short waits from vanishing: 50 ms with a divisor of 1000
    // is still 50 microseconds.
    long us = ms * 1000 / wait_divisor();
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    // nanosleep stores the time left in ts when a signal interrupts it, so the loop sleeps only
    // the remainder. A stop signal ends the loop instead.
    while (!stopping() && nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Whole-value number parsing: no sign unless allowed, no blanks, nothing
// after the digits, within the type.
std::optional<long long> parse_signed(std::string_view s, int base = 10)
{
    if (s.empty() || s.size() > 40)
        return std::nullopt;
    // strtoll needs a terminated string, which a string_view cut out of a longer argument is not.
    std::string t(s);
    size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    // strtoll would skip leading blanks by itself; requiring a digit right after the optional sign
    // refuses them, and also refuses "+-5". A letter such as "f" passes here in base 10 but then
    // fails the *end test.
    if (i >= t.size() || !std::isxdigit(static_cast<unsigned char>(t[i])))
        return std::nullopt;
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(t.c_str(), &end, base);
    if (errno || *end)
        return std::nullopt;
    return v;
}

std::optional<uint32_t> parse_u32(std::string_view s, int base)
{
    // The first character must be a digit because strtoull accepts "-1" and wraps it to a huge
    // value. In base 16 a "0x" prefix still passes, as it starts with 0.
    if (s.empty() || s.size() > 40 || !std::isxdigit(static_cast<unsigned char>(s[0])))
        return std::nullopt;
    std::string t(s);
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(t.c_str(), &end, base);
    // strtoull reports overflow only beyond unsigned long long, so the 32-bit limit needs its own
    // test.
    if (errno || *end || v > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(v);
}

std::optional<int> parse_int(std::string_view s)
{
    auto v = parse_signed(s);
    if (!v || *v < INT_MIN || *v > INT_MAX)
        return std::nullopt;
    return static_cast<int>(*v);
}

std::optional<unsigned> parse_uint(std::string_view s)
{
    auto v = parse_u32(s, 10);
    // Capped at INT_MAX so that the value also fits a signed int.
    if (!v || *v > INT_MAX)
        return std::nullopt;
    return *v;
}

// A name from one of the library's tables, "NULL" outside it or for an
// empty entry.
template <size_t N> const char *table_name(const char *const (&table)[N], long long idx)
{
    // A null entry is replaced too, because the result goes straight to a %s.
    return (idx >= 0 && static_cast<size_t>(idx) < N && table[idx]) ? table[idx] : "NULL";
}

const char usage_text[] =
    "kt3300tool [ARGS]\n"
    "This is the help\n"
    " -a, --sdi_audio     Run SDI audio PSA crosspoint and mirror test\n"
    " -b, --bars_osd      Run fault mode bars/osd test\n"
    " -s, --bars_basic    Run basic fault mode bars on-off test\n"
    " -c, --csa_en        Configure CSA encryption and enable\n"
    " -d, --csa_dis       Disable CSA encryption\n"
    " -o, --overlay ARG   Configure overlay. ARG format <chan#>,<off>\n"
    " -o, --overlay ARG   Configure overlay. ARG format "
    "<chan#>,<on>,<vstd>,<size>,<posx>,<posy>,<row>,<col>,<text>\n"
    "                     Example: kt3300tool -o \"0,on,7,0,26,hello world\" renders \"hello world\" at line 0 "
    "col 26 on chan 0\n"
    "                     Example: kt3300tool -o 0,off will disable overlay on chan 0\n"
    " -r, --tmr           Update TMR rate\n"
    " -t, --temp[=COUNT]  Run temperature monitor. Optionally, set COUNT. Default \"-1\" (continuous).\n"
    " -v, --vstats[=RAW]  Run SDI video stats monitor. Optionally, set RAW output. Default verbose output.\n"
    " -h, --help          Display help\n"
    "     --version       Display FPGA version\n"
    " -R, --Read          Read spi register\n"
    " -W, --Write         Write spi register\n"
    "\n";

// Bounds the encoder loops, the video inputs and the overlay channel alike.
constexpr unsigned inputs = 4;

// Runs the options, one method each, on a board that main has already opened. Methods report
// failure through fail() instead of ending the program, so later options still run.
class Tool {
public:
    explicit Tool(kt3300_ctx *ctx) : ctx_(ctx) {}

    bool failed() const { return failed_; }
    void fail() { failed_ = true; }

    void audio_xpoint_test();
    void bars_osd_test();
    void bars_basic_test();
    void csa_enable_test();
    void csa_disable();
    void overlay(const char *arg);
    void egress_rate(const char *arg);
    void temperature(const char *arg);
    void video_stats(const char *arg);
    void version();
    // The register access options take their further values from the
    // command line after optarg.
    void spi_access(int argc, char **argv, const char *arg, bool write);

private:
    // Borrowed: main allocates the context and frees it after the last option, so Tool must not
    // free it.
    kt3300_ctx *ctx_;
    // Set by fail() and never cleared, so one failure is enough for exit status 1 whatever
    // succeeds later.
    bool failed_ = false;
};

void Tool::audio_xpoint_test()
{
    for (unsigned enc = 0; enc < inputs && !stopping(); ++enc) {
        std::printf("Testing aud PSA xpoint, switch to encoder %u\n", enc);
        wait_ms(3000);
        xpoint_table t;
        for (unsigned v = 0; v < 16 && !stopping(); ++v) {
            // Every byte of the table gets the same value, so v = 1 is printed as 0x0101 whatever
            // the byte order.
            std::memset(t.channels, static_cast<int>(v), sizeof t.channels);
            uint16_t first;
            std::memcpy(&first, t.channels, sizeof first);
            std::printf("Enc%u Test aud PSA xpoint: write 0x%4.4x\n", enc, first);
            wait_ms(400);
            kt3300_audio_set_psa_xpoint(ctx_, enc, &t);
        }
        // Ends the sweep with a pattern that depends on the encoder, two equal words of enc * 4,
        // so encoder 2 gets 8 twice. It stays in place until the restoring loop below.
        const uint32_t words[2] = {enc * 4, enc * 4};
        std::memcpy(t.channels, words, sizeof t.channels);
        kt3300_audio_set_psa_xpoint(ctx_, enc, &t);
    }
    // The 1:1 table is built through the library's own setter, so this code need not know how
    // channels are packed.
    xpoint_table identity = {};
    for (unsigned i = 0; i < 16; ++i)
        kt3300_audio_set_psa_xpoint_channel_select(&identity, i, i);
    // Counts 3, 2, 1, 0. The test comes before the decrement, so an unsigned counter works here
    // without a wrapped value reaching the body.
    for (unsigned enc = inputs; enc-- > 0 && !stopping();) {
        std::printf("Enc%u Restoring aud PSA xpoint 1:1\n", enc);
        wait_ms(5000);
        kt3300_audio_set_psa_xpoint(ctx_, enc, &identity);
    }
}

void Tool::bars_osd_test()
{
    for (unsigned enc = 0; enc < inputs && !stopping(); ++enc) {
        std::printf("Testing fault mode generator, switch to encoder %u\n", enc);
        wait_ms(5000);
        char text[32];
        std::snprintf(text, sizeof text, "KT-3300 ENCODER %u", enc);
        // Blanks the text area first, so nothing from an earlier, longer text remains around the
        // new one.
        kt3300_testpattern_fill_text(ctx_, enc, ' ');
        kt3300_testpattern_set_text(ctx_, enc, 0, 0, text, TPTEXTFX_OUTLINE);
        // The last two flags are shown in turn: third alone, both, second alone. bars_basic_test
        // uses the third alone and the overlay option uses both.
        kt3300_testpattern_set_mode(ctx_, enc, false, false, true);
        wait_ms(1000);
        kt3300_testpattern_set_mode(ctx_, enc, false, true, true);
        wait_ms(1000);
        kt3300_testpattern_set_mode(ctx_, enc, false, true, false);
        wait_ms(1000);

        std::printf("Enc%u Changing text size..\n", enc);
        wait_ms(2000);
        struct Step {
            unsigned size;
            int x, y;
        } steps[] = {{2, -16, -10}, {0, -128, -60}, {1, -96, -40}};
        // This loop does not test for a stop. After a signal its waits return at once, so the
        // remaining steps pass quickly and control still reaches the switch-off below.
        for (const Step &s : steps) {
            kt3300_testpattern_set_text_size(ctx_, enc, s.size);
            kt3300_testpattern_set_text_position(ctx_, enc, s.x, s.y);
            wait_ms(1000);
        }

        std::printf("Enc%u Moving text horizontal..\n", enc);
        // 31 positions, 0 to 960 in steps of 32, at 50 ms each: about a second and a half. The
        // vertical run has 28.
        for (int x = 0; x <= 960 && !stopping(); x += 32) {
            kt3300_testpattern_set_text_position(ctx_, enc, x, 0);
            wait_ms(50);
        }
        std::printf("Enc%u Moving text vertical..\n", enc);
        for (int y = 0; y <= 540 && !stopping(); y += 20) {
            kt3300_testpattern_set_text_position(ctx_, enc, 0, y);
            wait_ms(50);
        }

        std::printf("Enc%u Internal Bars/OSD OFF..\n", enc);
        // Runs after a stop signal as well, because the two moving loops merely end early. The
        // encoder in hand is left at the origin with all three mode flags off.
        kt3300_testpattern_set_text_position(ctx_, enc, 0, 0);
        kt3300_testpattern_set_mode(ctx_, enc, false, false, false);
    }
}

// Drives all encoders at once, unlike bars_osd_test, which takes them in turn. Neither loop tests
// for a stop, so every encoder that was switched on is also switched off.
void Tool::bars_basic_test()
{
    std::printf("Enabling fault mode generator on all channels for 20 secs at 1080p5994\n");
    for (unsigned enc = 0; enc < inputs; ++enc) {
        kt3300_testpattern_set_vidstd(ctx_, enc, KT33_TPVIDSTD_1080p5994, true, true);
        kt3300_testpattern_set_mode(ctx_, enc, false, false, true);
    }
    wait_ms(20000);
    // Restored even when a stop signal cut the wait short.
    std::printf("Disabling fault mode generator on all channels at 1080i2997\n");
    for (unsigned enc = 0; enc < inputs; ++enc) {
        kt3300_testpattern_set_vidstd(ctx_, enc, KT33_TPVIDSTD_1080i2997, false, true);
        kt3300_testpattern_set_mode(ctx_, enc, false, false, false);
    }
}

// Keys go in first, then the PID table, and the enable comes last, so the engine is switched on
// only after both have been sent.
void Tool::csa_enable_test()
{
    std::printf("Testing CSA engine----- !!!");
    for (unsigned slot = 0; slot < 4; ++slot) {
        // Test keys: a fixed pattern varied by slot.
        csa_key key;
        // Slot 0 starts 0x11, 0x21, 0x31 and slot 3 starts 0x44, 0x54, 0x64. The cast keeps the
        // low byte of the sum.
        for (unsigned i = 0; i < sizeof key; ++i)
            key[i] = static_cast<uint8_t>(0x11 * (slot + 1) + 0x10 * i);
        kt3300_egress_set_raw_csa_key(ctx_, slot, key);
        std::printf("\nEnc%u_Key= ", slot);
        for (uint8_t b : key)
            std::printf(" 0x%2.2x", b);
    }
    csa_pid_table table = {};
    const csa_pid_entry entries[] = {
        {true, 0, 1721}, {true, 2, 1741}, {true, 1, 1761}, {true, 3, 1781}, {false, 0, 8191}};
    constexpr unsigned count = sizeof entries / sizeof entries[0];
    // The whole table is zeroed above and only its first entries are filled; count tells the
    // library how many of them to use.
    std::memcpy(table, entries, sizeof entries);
    kt3300_egress_set_csa_pids(ctx_, table, count);
    // PIDs are written in decimal in the list but printed in hexadecimal: 1721 shows as 6b9.
    for (unsigned i = 0; i < count; ++i)
        std::printf("\nEnc%u_key %d PID %4x", i, table[i].key_select, table[i].pid);
    kt3300_egress_set_csa_enable(ctx_, true);
    std::printf("\nCSA test DONE ----- !!!\n");
}

void Tool::csa_disable()
{
    // Only the enable is changed; no call here touches the keys or the PID table.
    kt3300_egress_set_csa_enable(ctx_, false);
    std::printf("Testing CSA engine----- !!!\n");
    std::printf("CSA test DONE ----- !!!\n");
}

// ch,off | ch,on,vidstd,size,x,y,row,col,text. Everything is parsed before
// the board is touched, so a bad argument changes nothing.
void Tool::overlay(const char *arg)
{
    // Printed before parsing, so a refused argument shows up in the output too.
    std::printf("overlay: optarg %s\n", arg);
    std::string_view rest(arg);
    // Cuts the text up to the next comma off the front of rest. Without a comma it returns nothing
    // and leaves rest alone, so the last piece is never taken as a field. That is how the overlay
    // text may hold commas itself: after eight fields, "a,b" is still whole in rest.
    auto field = [&rest]() -> std::optional<std::string_view> {
        size_t comma = rest.find(',');
        if (comma == std::string_view::npos)
            return std::nullopt;
        std::string_view f = rest.substr(0, comma);
        rest.remove_prefix(comma + 1);
        return f;
    };
    auto bad = [this] {
        std::printf("overlay options: ch#,off | ch#,on,vidstd,size,x,y,line,col,text\n");
        fail();
    };

    auto ch_text = field();
    auto ch = ch_text ? parse_uint(*ch_text) : std::nullopt;
    if (!ch || *ch >= inputs)
        return bad();
    // Compares all that is left, so "0,off" matches, while "0,off,1" goes on to the mode test and
    // is refused there.
    if (rest == "off") {
        std::printf("Disabling overlay ch-%u\n", *ch);
        kt3300_testpattern_set_mode(ctx_, *ch, false, false, false);
        return;
    }
    auto mode = field();
    if (!mode || *mode != "on")
        return bad();
    std::optional<unsigned> vstd, size, row, col;
    std::optional<int> x, y;
    // A missing field and an unreadable one both leave the value empty, so a single test after the
    // last field catches either. Once the commas run out, every later field() call fails as well.
    if (auto f = field())
        vstd = parse_uint(*f);
    if (auto f = field())
        size = parse_uint(*f);
    if (auto f = field())
        x = parse_int(*f);
    if (auto f = field())
        y = parse_int(*f);
    if (auto f = field())
        row = parse_uint(*f);
    if (auto f = field())
        col = parse_uint(*f);
    if (!vstd || !size || !x || !y || !row || !col)
        return bad();
    // Out-of-range values are adjusted instead of refused: a standard above 15 becomes 15, and any
    // size other than 1 becomes 2. Size 7 is therefore reported as "4x".
    unsigned std_idx = *vstd > 15 ? 15 : *vstd;
    unsigned sz = (*size == 0 || *size > 2) ? 2 : *size;
    // The copy supplies the terminator that c_str() needs below. The text may be empty, as after a
    // trailing comma.
    std::string text(rest);

    kt3300_testpattern_set_vidstd(ctx_, *ch, static_cast<kt33_tpvidstd>(std_idx), true, true);
    kt3300_testpattern_set_mode(ctx_, *ch, false, true, true);
    kt3300_testpattern_set_text_position(ctx_, *ch, *x, *y);
    kt3300_testpattern_fill_text(ctx_, *ch, ' ');
    kt3300_testpattern_set_text_size(ctx_, *ch, sz);
    // Has to follow the fill with blanks, which would otherwise wipe the new text.
    kt3300_testpattern_set_text(ctx_, *ch, *row, *col, text.c_str(), TPTEXTFX_OUTLINE);
    std::printf("Overlay: ch %u, vstd %s, size %s, posx %d, posy %d\n", *ch, table_name(strings_testpat, std_idx),
                sz == 1 ? "2x" : "4x", *x, *y);
    std::printf("    line %u, col %u, text: [%s]\n", *row, *col, text.c_str());
}

void Tool::egress_rate(const char *arg)
{
    // Signs, blanks and trailing characters are refused here; zero is passed on to the library.
    auto rate = parse_u32(arg, 10);
    if (!rate) {
        std::fprintf(stderr, "egress_rate: %s: %s\n", arg, std::strerror(EINVAL));
        return fail();
    }
    std::printf("Setting egress rate to %u\n", *rate);
    if (kt3300_egress_set_rate(ctx_, *rate) < 0) {
        // perror reads errno, so it must come before any other call that could change it.
        std::perror("egress_rate");
        fail();
    }
}

void Tool::temperature(const char *arg)
{
    // -1 means run until a stop signal; a COUNT of 0 takes no reading at all.
    long long count = -1;
    // arg is null when the option came without a value. getopt takes an optional value only when
    // attached, as in -t5 or --temp=5. In "-t 5" the 5 is a stray word and the whole command line
    // is refused.
    if (arg) {
        auto n = parse_signed(arg);
        if (!n || *n < -1) {
            std::fprintf(stderr, "temp: invalid COUNT \"%s\"\n", arg);
            return fail();
        }
        count = *n;
    }
    for (long long i = 0; (count < 0 || i < count) && !stopping(); ++i) {
        // Waits between readings only, so a single reading returns without delay.
        if (i)
            wait_ms(300);
        // The wait may have been cut short by a stop signal; this keeps another reading from being
        // taken after it.
        if (stopping())
            break;
        int t = 0;
        if (kt3300_get_die_temp(ctx_, &t) == 0)
            std::printf("Artix temp= %d deg C\n", t);
        else {
            // A failed reading is shown and remembered for the exit status, but the monitor goes
            // on. t starts at 0, so that is what prints if the call stored nothing.
            std::printf("Artix temp error, raw= 0x%x\n", static_cast<unsigned>(t));
            fail();
        }
    }
}

void Tool::video_stats(const char *arg)
{
    bool raw = false;
    if (arg) {
        auto n = parse_signed(arg);
        if (!n) {
            std::fprintf(stderr, "vstats: invalid RAW \"%s\"\n", arg);
            return fail();
        }
        // Any non-zero number selects raw output, negative ones included.
        raw = *n != 0;
    }
    for (bool first = true; !stopping(); first = false) {
        if (!first)
            wait_ms(300);
        if (stopping())
            break;
        // All inputs are gathered into one string and written with a single call, so each pass
        // comes out as a whole line.
        std::string line;
        char buf[160];
        for (unsigned in = 0; in < inputs; ++in) {
            // Cleared on every pass, so a field the call leaves unset shows as zero and not as the
            // value of another input.
            sdi_status s = {};
            kt3300_video_get_status(ctx_, in, &s);
            if (raw) {
                std::snprintf(buf, sizeof buf, "0x%4.4x ", s.raw);
            } else {
                // Whatever is neither 3G nor HD is shown as SD.
                const char *speed = s.speed == SDI_3G ? "3G" : s.speed == SDI_HD ? "HD" : "SD";
                // The last input brings its own newline in this format, while raw output gets one
                // after the loop.
                std::snprintf(buf, sizeof buf, "Enc%u= %s %s %s [%s] %s %s%s %s", in, s.is_locked ? "locked" : "------",
                              s.is_fmt_detect_locked ? "fmtlocked" : "---------", s.level == SDILEVEL_B ? "B" : "A",
                              speed, table_name(strings_format, s.format), s.is_progressive ? "p" : "i",
                              table_name(strings_frame_rate, s.frame_rate), in + 1 == inputs ? "\n" : "");
            }
            line += buf;
        }
        if (raw)
            line += '\n';
        std::fputs(line.c_str(), stdout);
    }
}

void Tool::version()
{
    std::printf("KT-3300 Artix version %d.%d\n", kt3300_get_version_major(ctx_), kt3300_get_version_minor(ctx_));
}

// Register access: GspiFlag (0 or 1), channel (decimal), address and data
// (hexadecimal), parsed whole; anything else prints the examples and
// touches no register.
struct SpiArgs {
    int gspi;
    unsigned chn;
    uint32_t addr, data;
};

std::optional<SpiArgs> spi_args(int argc, char **argv, const char *arg, int values)
{
    // The option must be followed by exactly its values and nothing else:
    // getopt has taken the first as optarg, the rest follow at optind.
    if (argc != 2 + values || optind != 3 || argv[2] != arg)
        return std::nullopt;
    std::string_view flag(arg);
    auto chn = parse_uint(argv[3]);
    auto addr = parse_u32(argv[4], 16);
    // A read has no data word, so it gets a 0 that lets the validity test below serve both cases.
    auto data = values == 4 ? parse_u32(argv[5], 16) : std::optional<uint32_t>(0);
    if ((flag != "0" && flag != "1") || !chn || !addr || !data)
        return std::nullopt;
    return SpiArgs{flag == "1", *chn, *addr, *data};
}

void Tool::spi_access(int argc, char **argv, const char *arg, bool write)
{
    auto a = spi_args(argc, argv, arg, write ? 4 : 3);
    // Done before any return, so the option loop in main finds nothing more to read even when the
    // values are refused.
    optind = argc; // the values are not options
    if (!a) {
        if (write) {
            std::printf("Example: kt3300tool -W [GspiFlag(0/1)] [chn(dec)] [addr(hex)] [data(hex)]\n");
            std::printf("eg: kt3300tool -W 1 0 0x0 0x2000\n");
        } else {
            std::printf("Example: kt3300tool -R [GspiFlag(0/1)] [chn(dec)] [addr(hex)]\n");
            std::printf("eg: kt3300tool -R 1 0 0x0\n");
        }
        return fail();
    }
    // From here on no path returns early once the open has succeeded, so the close at the end is
    // always reached.
    if (kt3300_spi_kt33_open(kt3300_get_artix_base_addr(ctx_)) != 0) {
        std::printf("spi_kt33_open error!\n");
        return fail();
    }
    // Serves both directions: the value to write, or the place where the read stores its result.
    uint32_t v = a->data;
    int rc = write ? kt3300_spi_kt33_reg_write(a->chn, a->gspi, a->addr, v)
                   : kt3300_spi_kt33_reg_read(a->chn, a->gspi, a->addr, &v);
    if (rc != 0) {
        // Never a readback that was not read.
        std::perror(write ? "spi_kt33_reg_write" : "spi_kt33_reg_read");
        fail();
    } else if (write) {
        std::printf("spi %u register write addr:0x%x data:0x%x\n", a->chn, a->addr, v);
    } else {
        std::printf("spi %u register read addr:0x%x readback:0x%x\n", a->chn, a->addr, v);
    }
    kt3300_spi_kt33_close();
}

// Each long name maps to the letter of its short form, so one switch handles both. --version is
// 'z' because -v is already the video monitor. The zero row ends the table, as getopt_long
// requires.
const option long_options[] = {{"sdi_audio", no_argument, nullptr, 'a'},
                               {"bars_osd", no_argument, nullptr, 'b'},
                               {"bars_basic", no_argument, nullptr, 's'},
                               {"csa_en", no_argument, nullptr, 'c'},
                               {"csa_dis", no_argument, nullptr, 'd'},
                               {"overlay", required_argument, nullptr, 'o'},
                               {"tmr", required_argument, nullptr, 'r'},
                               {"temp", optional_argument, nullptr, 't'},
                               {"vstats", optional_argument, nullptr, 'v'},
                               {"ts_pkt", no_argument, nullptr, 'x'},
                               {"help", no_argument, nullptr, 'h'},
                               {"version", no_argument, nullptr, 'z'},
                               {"Read", required_argument, nullptr, 'R'},
                               {"Write", required_argument, nullptr, 'W'},
                               {nullptr, 0, nullptr, 0}};

// One colon marks a required value, two an optional one. This must agree with the argument column
// of long_options, or the two spellings of an option would behave differently.
constexpr const char short_options[] = "abscdo:r:t::v::xhzR:W:";

// What the command line asks, read before anything runs.
struct Request {
    bool help = false;
    bool needs_board = false;
    int bad = 0; // options not understood, stray words
};

// Reads the whole command line without running anything. getopt reports
// an option it does not know or one without its argument; the tool says
// "Unrecognized arg ?" for each. The register options take the rest of the
// line as their values, so reading stops there.
Request read_command_line(int argc, char **argv)
{
    Request req;
    std::vector<char *> args(argv, argv + argc); // getopt reorders what it reads
    // argv ends in a null pointer, and the copy handed to getopt keeps that form.
    args.push_back(nullptr);
    // With GNU getopt, 0 restarts the scan completely, including its place inside a group of
    // letters such as "-ab".
    optind = 0; // a fresh scan
    bool spi = false;
    for (int c; !spi && (c = getopt_long(argc, args.data(), short_options, long_options, nullptr)) != -1;) {
        switch (c) {
        case 'h': req.help = true; break;
        // Accepted but without effect: it neither counts as an error nor asks for the board.
        case 'x': break;
        case '?':
            std::printf("Unrecognized arg %c\n", c);
            ++req.bad;
            break;
        case 'R':
        case 'W': spi = true; [[fallthrough]];
        // Every other option works on the board, 'z' included, since the version numbers are read
        // from it.
        default: req.needs_board = true; break;
        }
    }
    // getopt has moved words that are not options behind the rest, so they start at optind.
    // Register values are left out here because spi_args checks them.
    if (!spi)
        for (int i = optind; i < argc; ++i, ++req.bad)
            std::fprintf(stderr, "kt3300tool: unexpected argument '%s'\n", args[i]);
    optind = 0; // the options are read again as they run
    return req;
}

} // namespace

// Checks the whole command line, opens the board, runs the options in order, then frees the board
// and works out the exit status. The order matters: a command line that is not understood returns
// before any library call.
int main(int argc, char **argv)
{
    // Lines reach a pipe as they are printed, also when a signal ends a
    // monitor.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The flags stay zero, so SA_RESTART is off and a signal interrupts blocking calls.
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    const Request req = read_command_line(argc, argv);
    if (req.bad || req.help)
        std::fputs(usage_text, stdout);
    if (req.bad)
        return 2;
    // Help together with a board option goes on to run that option. An empty command line also
    // passes this point, so it opens the board and returns 255 if none is present.
    if (req.help && !req.needs_board)
        return 0;

    kt3300_ctx *ctx = kt3300_alloc();
    if (!ctx) {
        std::printf("No Artix present! Exiting...\n");
        return 255;
    }
    if (kt3300_open(ctx) < 0) {
        // Reported before the free, which could change errno.
        std::perror("kt3300_open");
        kt3300_free(ctx);
        return 255;
    }

    Tool tool(ctx);
    int c;
    // The stop test comes first, so after a signal no further option is read or started.
    while (!stopping() && (c = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
        switch (c) {
        case 'a': tool.audio_xpoint_test(); break;
        case 'b': tool.bars_osd_test(); break;
        case 's': tool.bars_basic_test(); break;
        case 'c': tool.csa_enable_test(); break;
        case 'd': tool.csa_disable(); break;
        case 'o': tool.overlay(optarg); break;
        case 'r': tool.egress_rate(optarg); break;
        case 't': tool.temperature(optarg); break;
        case 'v': tool.video_stats(optarg); break;
        case 'x': break;
        case 'h': break; // printed before the board was opened
        case 'z': tool.version(); break;
        case 'R': tool.spi_access(argc, argv, optarg, false); break;
        case 'W': tool.spi_access(argc, argv, optarg, true); break;
        default: break; // not reached: the command line was read whole first
        }
    }
    kt3300_free(ctx);
    if (stop_signal) {
        // Ended by a signal: the board is released, then the signal's own
        // status is reported.
        std::fflush(stdout);
        // The default action must be back before the raise; with on_stop still installed the
        // signal would only be recorded and the shell would see a normal exit.
        signal(stop_signal, SIG_DFL);
        raise(stop_signal);
    }
    return tool.failed() ? 1 : 0;
}
