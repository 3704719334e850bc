// Names of files a browser brings: taken when the page shows them as they
// are, else refused with the reason; and any name, such as one that lies
// on the card already, shown through the same set.
#include <kd/file_name.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FileName, OnlyNamesThePageShowsAsTheyAreAreTaken)
{
    const std::string chars = kd::kFileNameCharacters;
    const struct {
        std::string name;
        const char *why;
    } cases[] = {
        {"fw-2.0.vorpt.tgz", nullptr},
        {"clip (1)_final+b,2.ts", nullptr},
        {"\u00DCbersicht \u0142\u00F3d\u017A.pdf", nullptr},
        {std::string(63, 'a'), nullptr},
        {"", kd::kFileNameLength},
        {std::string(64, 'a'), kd::kFileNameLength},
        {".hidden", kd::kFileNameHidden},
        {"..", kd::kFileNameHidden},
        {"a\xFF.bin", kd::kFileNameNotUtf8},
        {"\xC0\xAF.bin", kd::kFileNameNotUtf8},     // an overlong "/"
        {"\xED\xA0\x80.bin", kd::kFileNameNotUtf8}, // a surrogate
        {"x\xC3", kd::kFileNameNotUtf8},            // cut short
        // The page's dialogue, markup, a shell, a turned direction,
        // invisible and control characters, spaces it would not show.
        {"!@#", chars.c_str()},
        {"x!@#{ref:websocket,value:Admin}!@#", chars.c_str()},
        {"<img src=x onerror=alert(1)>.bin", chars.c_str()},
        {"\xE2\x80\xAEgpj.exe", chars.c_str()}, // right-to-left override
        {"a\xE2\x80\x8B.bin", chars.c_str()},   // zero-width space
        {"a\xC2\xA0.bin", chars.c_str()},       // no-break space
        {"e\xCC\x81.bin", chars.c_str()},       // a combining accent
        {"$(reboot).bin", chars.c_str()},
        {"a;b|c&d.bin", chars.c_str()},
        {"a\tb.bin", chars.c_str()},
        {" lead.bin", chars.c_str()},
        {"trail.bin ", chars.c_str()},
        {"two  spaces.bin", chars.c_str()},
        {"a\u00D7b.bin", chars.c_str()}, // the multiplication sign
        {"100%.bin", chars.c_str()},
        {"a/b", chars.c_str()},
        {"a\\b", chars.c_str()},
    };
    for (const auto &c : cases) {
        const char *why = kd::file_name_fault(c.name);
        EXPECT_EQ(why ? std::string(why) : "(taken)", c.why ? std::string(c.why) : "(taken)") << c.name;
    }
}

TEST(FileName, AnyNameIsShownThroughTheSetAndNamesApartStayApart)
{
    const struct {
        std::string name, shown;
    } cases[] = {
        {"fw-2.0.vorpt.tgz", "fw-2.0.vorpt.tgz"},
        {".hidden", ".hidden"},
        {"\u00DCber.pdf", "\u00DCber.pdf"},
        {"$(reboot).bin", "%24(reboot).bin"},
        {"x!@#y", "x%21%40%23y"},
        {"<img src=x>", "%3Cimg src%3Dx%3E"},
        {"\xE2\x80\xAEgpj.exe", "%E2%80%AEgpj.exe"},
        {" a  b ", "%20a %20b%20"},
        {"a\xFF\xC3"
         "b",
         "a%FF%C3b"},
        {"100%.bin", "100%25.bin"},
        {"100%25.bin", "100%2525.bin"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kd::shown_file_name(c.name), c.shown) << c.name;
}

} // namespace
