/*
 * Checks DecodeBase64 against a table of texts, both its verdict and the bytes it leaves in the
 * output.
 */
#include "web_bridge/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Decoded(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(DecodeBase64Test, AcceptsPaddedUnpaddedAndWrappedTextAndRefusesTheRest) {
    struct Case {
        const char* text;
        bool ok;
        const char* bytes;
    };
    // A lone "T" carries six bits, too few for a byte; "TQ" carries twelve, enough for "M".
    for (const Case& c : {Case{"", true, ""}, Case{"TWFu", true, "Man"}, Case{"TWE=", true, "Ma"},
                          Case{"TQ==", true, "M"}, Case{"TWE", true, "Ma"}, Case{"TQ", true, "M"},
                          Case{"TW\r\nFu TQ==\n", true, "ManM"}, Case{"+/+/", true, "\xfb\xff\xbf"},
                          Case{"T", false, ""}, Case{"TQ=", false, ""}, Case{"TQ===", false, ""},
                          Case{"TQ==TQ==", false, ""}, Case{"TW-u", false, ""}, Case{"====", false, ""}}) {
        // Starts non-empty, so a refused or empty text must clear the old contents to pass.
        std::vector<uint8_t> out{1, 2};
        EXPECT_EQ(DecodeBase64(c.text, out), c.ok) << c.text;
        EXPECT_EQ(Decoded(out), c.bytes) << c.text;
    }
    std::vector<uint8_t> out;
    // The explicit length keeps the NUL in the view; without it the text would end at "TWFu",
    // which decodes.
    EXPECT_FALSE(DecodeBase64(std::string_view("TWFu\0", 5), out));  // a NUL is not white space
}

}  // namespace
