#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include "ezpl/job.hpp"

namespace vantrel::ezpl {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

TEST(Dots, RoundsHalfAwayAndSaturates) {
    struct Case {
        double mm;
        std::uint32_t dpi;
        std::uint32_t want;
    };
    const Case cases[] = {
        {10, 203, 80},       // 79.92
        {25.4, 203, 203},
        {0.3, 203, 2},
        {1.5, 203, 12},
        {50, 203, 400},
        {-1, 203, 0},
        {-2, 203, 0},
        {kNaN, 203, 0},
        {1e12, 203, kMaxU32},
        {std::numeric_limits<double>::infinity(), 203, kMaxU32},
        {0.0635, 200, 1},                // exactly one half rounds up
        {0.06349999999999999, 200, 0},   // the largest double below one half stays 0
        {0.0625615763546798, 203, 0},    // 0.49999999999999994 exactly: a plain +0.5 would give 1
        {10, 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(dots(c.mm, c.dpi), c.want) << c.mm << " mm at " << c.dpi;
}

TEST(OffsetDots, SignedWithSaturation) {
    EXPECT_EQ(offset_dots(-2, 203), -16);
    EXPECT_EQ(offset_dots(1.5, 203), 12);
    EXPECT_EQ(offset_dots(-0.0635, 200), -1);  // halves round away from zero on both sides
    EXPECT_EQ(offset_dots(kNaN, 203), 0);
    EXPECT_EQ(offset_dots(1e12, 203), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(offset_dots(-1e12, 203), std::numeric_limits<std::int32_t>::min());
}

TEST(Pos, AddsOffsetAndPinsAtOrigin) {
    struct Case {
        double mm;
        std::int32_t offset;
        std::uint32_t want;
    };
    const Case cases[] = {
        {1, -16, 0},   // 8 dots pushed left of the origin
        {5, -16, 24},
        {2, -16, 0},   // exactly on the origin
        {5, 12, 52},
        {-3, 12, 12},  // negative coordinate converts to 0 first
        {kNaN, 5, 5},
        // Far beyond the signed range: dots saturate to 4294967295, which reads as -1 and pins to 0.
        {1e12, 0, 0},
        // 300 000 mm is 2 397 638 dots; with INT32_MAX added the 32-bit sum wraps negative.
        {300000, std::numeric_limits<std::int32_t>::max(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(pos(c.mm, c.offset, 203), c.want) << c.mm << " + " << c.offset;
}

TEST(Whole, TruncatesTowardZero) {
    EXPECT_EQ(whole(29.9), 29u);
    EXPECT_EQ(whole(90.7), 90u);
    EXPECT_EQ(whole(-5), 0u);
    EXPECT_EQ(whole(-0.5), 0u);
    EXPECT_EQ(whole(kNaN), 0u);
    EXPECT_EQ(whole(1e20), kMaxU32);
    EXPECT_EQ(whole(4294967295.9), kMaxU32);
}

TEST(ReplaceVariables, PlaceholderRules) {
    const Variables name{{"name", "Bob"}};
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    const Case cases[] = {
        {"Hi {{name}}, {{name}}!", "Hi Bob, Bob!"},
        {"{name}", "{name}"},
        {"{{ name }}", "{{ name }}"},
        {"{{NAME}}", "{{NAME}}"},
        {"{{other}}", "{{other}}"},
        {"{{{name}}}", "{Bob}"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(replace_variables(c.text, name), c.want) << c.text;

    EXPECT_EQ(replace_variables("a{{}}b{{}}", Variables{{"", "-"}}), "a-b-");
    EXPECT_EQ(replace_variables("{{x}}", Variables{}), "{{x}}");
    // Nothing is escaped: a value may bring line ends and quotes into a job.
    EXPECT_EQ(replace_variables("{{v}}", Variables{{"v", "1\",\r\nE"}}), "1\",\r\nE");
}

TEST(ReplaceVariables, ValuesAreNotExpandedAgainAndOrderIsByKey) {
    // A value holding its own placeholder is not expanded again (no loop, no growth).
    EXPECT_EQ(replace_variables("{{a}}{{a}}", Variables{{"a", "{{a}}"}}), "{{a}}{{a}}");
    // Keys are applied in ascending order: "a" first, so a "{{b}}" that "a" brings in is expanded,
    // while a "{{a}}" that "b" brings in comes too late and stays.
    const Variables chained{{"b", "[{{a}}]"}, {"a", "<{{b}}>"}};
    EXPECT_EQ(replace_variables("{{a}}", chained), "<[{{a}}]>");
    EXPECT_EQ(replace_variables("{{b}}", chained), "[{{a}}]");
}

class FixedClock : public ::testing::Test {
protected:
    static std::chrono::system_clock::time_point now_;
    void SetUp() override { previous_ = detail::set_clock_source([] { return now_; }); }
    void TearDown() override { detail::set_clock_source(previous_); }
    static void set_millis(std::int64_t ms) {
        now_ = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
    }

private:
    detail::ClockSource previous_ = nullptr;
};
std::chrono::system_clock::time_point FixedClock::now_;

TEST_F(FixedClock, NamesCarryStampAndCounter) {
    set_millis(1'733'000'012'345);
    BitmapNamer namer;
    EXPECT_EQ(namer.next('I'), "I12345_0");
    EXPECT_EQ(namer.next('M'), "M12345_1");
    set_millis(1'733'000'100'007);  // stamp read anew, no leading zeros
    EXPECT_EQ(namer.next('T'), "T7_2");
    EXPECT_EQ(namer.counter(), 3u);
    EXPECT_EQ(BitmapNamer().next('I'), "I7_0");  // every call starts at 0
}

TEST(MillisecondStamp, ModuloAndEpoch) {
    using std::chrono::system_clock;
    EXPECT_EQ(detail::millisecond_stamp(system_clock::time_point(std::chrono::nanoseconds(99'999'999'999))), 99999u);
    EXPECT_EQ(detail::millisecond_stamp(system_clock::time_point(std::chrono::milliseconds(100'000))), 0u);
    EXPECT_EQ(detail::millisecond_stamp(system_clock::time_point(std::chrono::milliseconds(-5))), 0u);
}

TEST(BitmapNamer, SystemClockNamesHaveTheDocumentedShape) {
    BitmapNamer namer;
    const std::regex shape("I(0|[1-9][0-9]{0,4})_0");
    EXPECT_TRUE(std::regex_match(namer.next('I'), shape));
}

}  // namespace
}  // namespace vantrel::ezpl
