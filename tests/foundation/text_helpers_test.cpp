// Tests of the text, time, number and random helpers.
#include "foundation/text_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {

// Checks UTF-8 and UTF-16 conversion, timestamp tags, range mapping and random numbers, mostly
// through tables of cases. Bytes builds text from numeric byte values, so ill-formed sequences can
// be written out exactly. Malformed text must yield U+FFFD and never stop the conversion. Random
// numbers are tested in two steps: first the pure mappings from a given draw, with known results,
// then the live generator, by bounds and coverage.
std::string Bytes(std::initializer_list<unsigned> bytes) {
    std::string s;
    for (unsigned b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

// The replacement character U+FFFD as one UTF-16 unit; in UTF-8 it takes the three bytes EF BF BD.
constexpr char16_t R = 0xFFFD;

struct Utf8Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

// Valid input converts both ways unchanged.
TEST(TextHelpersTest, ValidUtf8RoundTrips) {
    // Code points above U+FFFF need a surrogate pair. U+1F3B5 less 0x10000 is 0xF3B5; its upper
    // ten bits give D83C and its lower ten DFB5. The embedded nul case passes explicit lengths,
    // because construction from a bare literal would stop at the nul.
    const std::vector<Utf8Case> cases = {
        {"empty", "", u""},
        {"ascii", "abc", u"abc"},
        {"accented word", Bytes({0x43, 0x61, 0x66, 0xC3, 0xA9}), u"Caf\u00E9"},
        {"three bytes", Bytes({0xE2, 0x82, 0xAC}), u"\u20AC"},
        {"last before surrogates", Bytes({0xED, 0x9F, 0xBF}), u"\uD7FF"},
        {"first after surrogates", Bytes({0xEE, 0x80, 0x80}), u"\uE000"},
        {"four bytes", Bytes({0xF0, 0x9F, 0x8E, 0xB5}), std::u16string{0xD83C, 0xDFB5}},
        {"highest code point", Bytes({0xF4, 0x8F, 0xBF, 0xBF}), std::u16string{0xDBFF, 0xDFFF}},
        {"embedded nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ToWide(c.utf8), c.utf16);
        EXPECT_EQ(ToUtf8(c.utf16), c.utf8);
    }
}

// One U+FFFD per maximal subpart of an ill-formed sequence, decoding resuming at the first byte
// that cannot continue it.
TEST(TextHelpersTest, InvalidUtf8BecomesReplacementPerMaximalSubpart) {
    // After E0 the second byte must be A0 to BF, so in E0 80 BF the lead stands alone and each
    // byte gives its own replacement. E2 82 is a valid start that merely ends early, so both bytes
    // share one. In the mixed sample F1 80 80, E1 80 and C2 give one each.
    const std::vector<Utf8Case> cases = {
        {"lone continuation", Bytes({0x61, 0x80, 0x62}), {u'a', R, u'b'}},
        {"never-lead bytes", Bytes({0xC0, 0xC1, 0xF5, 0xFF}), {R, R, R, R}},
        {"overlong two bytes", Bytes({0xC1, 0xBF}), {R, R}},
        {"overlong three bytes", Bytes({0xE0, 0x80, 0xBF}), {R, R, R}},
        {"overlong four bytes", Bytes({0xF0, 0x81, 0x82, 0x41}), {R, R, R, u'A'}},
        {"encoded surrogate", Bytes({0xED, 0xA0, 0x80, 0x35}), {R, R, R, u'5'}},
        {"above U+10FFFF", Bytes({0xF4, 0x90, 0x80, 0x80}), {R, R, R, R}},
        {"truncated at end", Bytes({0x41, 0xE2, 0x82}), {u'A', R}},
        {"truncated four bytes at end", Bytes({0xF0, 0x9F, 0x8E}), {R}},
        {"truncated then ascii", Bytes({0xE2, 0x41}), {R, u'A'}},
        {"truncated then new lead", Bytes({0xE2, 0x82, 0xC3, 0xA9}), {R, 0x00E9}},
        {"mixed sample",
         Bytes({0x61, 0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2, 0x62, 0x80, 0x63, 0x80, 0xBF, 0x64}),
         {u'a', R, R, R, u'b', R, u'c', R, R, u'd'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Checked in one direction only, since a replacement does not keep the original bytes.
        EXPECT_EQ(ToWide(c.utf8), c.utf16);
    }
}

TEST(TextHelpersTest, UnpairedSurrogatesBecomeReplacement) {
    const std::string r = Bytes({0xEF, 0xBF, 0xBD});
    // In the last case the first D83D is followed by another high surrogate and is replaced; the
    // second pairs with DE00 to form U+1F600.
    const struct {
        const char* name;
        std::u16string utf16;
        std::string utf8;
    } cases[] = {
        {"high at end", {u'a', 0xD800}, "a" + r},
        {"high before non-low", {0xD800, u'A'}, r + "A"},
        {"lone low", {0xDC00}, r},
        {"low before high", {0xDC00, 0xD800}, r + r},
        {"two highs then low", {0xD83D, 0xD83D, 0xDE00}, r + Bytes({0xF0, 0x9F, 0x98, 0x80})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ToUtf8(c.utf16), c.utf8);
    }
}

std::time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    // std::tm counts years from 1900 and months from 0.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving applies; a fixed guess could
    // shift the result by an hour.
    t.tm_isdst = -1;
    return std::mktime(&t);
}

TEST(TextHelpersTest, TimestampTagOfLocalTime) {
    const struct {
        std::time_t when;
        const char* tag;
    } cases[] = {
        {LocalTime(2030, 2, 1, 9, 5, 7), "300201_090507"},
        {LocalTime(2026, 12, 13, 16, 49, 3), "261213_164903"},
        {LocalTime(2000, 1, 1, 0, 0, 0), "000101_000000"},
        {LocalTime(2099, 12, 31, 23, 59, 59), "991231_235959"},
    };
    for (const auto& c : cases) EXPECT_EQ(MakeTimestampTag(c.when), c.tag);
    // Six digits, an underscore and six digits. The current time is unknown here, so only the
    // length is checked.
    EXPECT_EQ(MakeTimestampTag().size(), 13u);
}

TEST(TextHelpersTest, MapRange) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The first row works out as -18 + 0.25 * 36 = -9. The reversed range gives (5 - 10) / (0 -
    // 10) = 0.5. An empty input range returns out_min and avoids a division by zero.
    const struct {
        float value, in_min, in_max, out_min, out_max, expected;
    } cases[] = {
        {0.25f, 0.f, 1.f, -18.f, 18.f, -9.f}, {0.f, 0.f, 1.f, -18.f, 18.f, -18.f},
        {1.f, 0.f, 1.f, -18.f, 18.f, 18.f},   {2.f, 0.f, 1.f, -18.f, 18.f, 54.f},  // not clamped
        {0.5f, 3.f, 3.f, -18.f, 18.f, -18.f},                                      // empty input range
        {5.f, 10.f, 0.f, 0.f, 1.f, 0.5f},                                          // reversed input range
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(MapRange(c.value, c.in_min, c.in_max, c.out_min, c.out_max), c.expected)
            << c.value << " in [" << c.in_min << ", " << c.in_max << "]";
    }
    // A range that is not a number is not "empty": the arithmetic runs and gives NaN.
    EXPECT_TRUE(std::isnan(MapRange(0.5f, nan, 1.f, -18.f, 18.f)));
}

TEST(TextHelpersTest, RandomDrawMappingsStayInsideBounds) {
    // Expected values follow (draw + 0.5) / 32768, which keeps both ends off 0 and 1: draw 0 gives
    // 1/65536 and draw 32767 gives 1 - 1/65536.
    EXPECT_FLOAT_EQ(UnitFloatFromRandomDraw(0), 1.0f / 65536.0f);
    EXPECT_FLOAT_EQ(UnitFloatFromRandomDraw(32767), 1.0f - 1.0f / 65536.0f);
    EXPECT_LT(UnitFloatFromRandomDraw(32767), 1.0f);

    const int32_t kMin = std::numeric_limits<int32_t>::min();
    const int32_t kMax = std::numeric_limits<int32_t>::max();
    // Bounds may come in either order. The range 0 to 32767 has exactly one value per draw, and
    // the full int32_t range has a width that does not fit in int32_t.
    const struct {
        int32_t a, b, lo, hi;
        bool draws_reach_bounds;  // false when the range is wider than the 32768 draws
    } ranges[] = {{5, 5, 5, 5, true},   {10, 3, 3, 10, true},       {3, 10, 3, 10, true},
                  {-4, 4, -4, 4, true}, {0, 32767, 0, 32767, true}, {kMin, kMax, kMin, kMax, false}};
    for (const auto& r : ranges) {
        SCOPED_TRACE(testing::Message() << r.a << ".." << r.b);
        // Both ends of the draws and the two values on either side of the middle.
        for (int32_t draw : {0, 1, 16383, 16384, 32766, 32767}) {
            const int32_t v = IntInRangeFromRandomDraw(r.a, r.b, draw);
            EXPECT_GE(v, r.lo);
            EXPECT_LE(v, r.hi);
        }
        if (r.draws_reach_bounds) {
            EXPECT_EQ(IntInRangeFromRandomDraw(r.a, r.b, 0), r.lo);
            EXPECT_EQ(IntInRangeFromRandomDraw(r.a, r.b, 32767), r.hi);
        }
    }
}

TEST(TextHelpersTest, RandomValuesCoverTheirRanges) {
    std::set<int32_t> seen;
    for (int i = 0; i < 2000; ++i) {
        const int32_t raw = NextRandom15();
        // The ASSERT forms stop at the first bad value, so a broken generator does not print
        // thousands of failures.
        ASSERT_GE(raw, 0);
        ASSERT_LE(raw, 32767);
        const float u = RandomUnitFloat();
        ASSERT_GT(u, 0.0f);
        ASSERT_LT(u, 1.0f);
        EXPECT_EQ(RandomIntInRange(5, 5), 5);
        const int32_t v = RandomIntInRange(10, 3);
        ASSERT_GE(v, 3);
        ASSERT_LE(v, 10);
        seen.insert(v);
    }
    // The range 3 to 10 holds eight values. With 2000 roughly even draws the chance of missing one
    // is negligible, so no fixed seed is needed.
    EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
