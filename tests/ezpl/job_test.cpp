#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <regex>

#include "ezpl/job.hpp"
#include "generator_support.hpp"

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

TEST(ReplaceVariables, GrowthIsBounded) {
    // 24 keys, each value holding four placeholders of the next key: unbounded, "{{k00}}" would become
    // 4^24 copies of the last placeholder.
    Variables chain;
    for (int k = 0; k < 24; ++k) {
        auto next = fmt::format("{{{{k{:02}}}}}", k + 1);
        chain[fmt::format("k{:02}", k)] = next + next + next + next;
    }
    auto expanded = replace_variables("{{k00}}", chain);
    EXPECT_LE(expanded.size(), 7 + kMaxSubstitutionGrowth);
    EXPECT_GT(expanded.size(), kMaxSubstitutionGrowth / 4);  // expanded as far as the allowance goes

    // The allowance is shared by every text of one call: a 1 MiB value fits 16 times, then its
    // placeholder stays; a value no longer than its placeholder is always applied.
    const std::string big(std::size_t{1} << 20, 'x');
    const Variables variables{{"a", big}, {"b", "."}};
    VariableSubstitution substitute(variables);
    for (int k = 0; k < 16; ++k) ASSERT_EQ(substitute.apply("{{a}}{{b}}"), big + ".") << k;
    EXPECT_EQ(substitute.apply("{{a}}{{b}}"), "{{a}}.");
    EXPECT_EQ(replace_variables("{{a}}", Variables{{"a", big}}), big);  // a fresh call starts over
}

class SubstitutionLog : public testing::GeneratorTest {
protected:
    SubstitutionLog() : GeneratorTest("vantrel::ezpl::job") {}
};

TEST_F(SubstitutionLog, OneWarningNamesTheFirstEntryNotApplied) {
    const std::string big(std::size_t{6} << 20, 'x');
    const Variables variables{{"a", big}, {"b", big}, {"c", "."}};
    VariableSubstitution substitute(variables);
    EXPECT_EQ(substitute.apply("{{a}}{{b}}"), big + big);
    EXPECT_TRUE(log_lines().empty());
    // 4 MiB are left: "a" no longer fits, "c" still does; later misses of the same call stay quiet.
    EXPECT_EQ(substitute.apply("{{b}}{{c}}{{a}}"), "{{b}}.{{a}}");
    EXPECT_EQ(substitute.apply("{{a}}"), "{{a}}");
    const std::vector<std::string> want{
        "warning|Variable 'a' not applied: its values would grow the job past the 16 MiB allowed for substitution"};
    EXPECT_EQ(log_lines(), want);
}

// The rule written the plain way: keys in ascending order, each replacing every occurrence found from
// left to right without overlap in the text the previous key produced, within the growth allowance.
std::string reference_substitution(std::string text, const Variables& variables) {
    std::vector<const Variables::value_type*> entries;
    for (const auto& entry : variables) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::size_t growth_left = kMaxSubstitutionGrowth;
    for (const auto* entry : entries) {
        const std::string placeholder = "{{" + entry->first + "}}";
        std::size_t count = 0;
        for (auto at = text.find(placeholder); at != text.npos; at = text.find(placeholder, at + placeholder.size()))
            ++count;
        if (count == 0) continue;
        if (entry->second.size() > placeholder.size()) {
            const auto each = entry->second.size() - placeholder.size();
            if (count > growth_left / each) continue;
            growth_left -= count * each;
        }
        std::string next;
        std::size_t from = 0;
        for (auto at = text.find(placeholder); at != text.npos; at = text.find(placeholder, from)) {
            next.append(text, from, at - from).append(entry->second);
            from = at + placeholder.size();
        }
        text = next.append(text, from);
    }
    return text;
}

TEST(ReplaceVariables, MatchesThePlainRuleOnTrickyCases) {
    struct Case {
        std::string_view name;
        std::string_view text;
        Variables variables;
    };
    const Case cases[] = {
        {"formed across both edges", "{{{{x}}}}", {{"x", "y"}, {"y", "Y"}}},
        {"formed too early for an earlier key", "{{{{x}}}}", {{"x", "a"}, {"a", "A"}}},
        {"formed across the left edge", "{{c{{b}}}}", {{"b", ""}, {"c", "C"}}},
        {"formed across the right edge", "{{b}}c}}", {{"b", "{{"}, {"c", "C"}}},
        {"value opens, text closes", "x{{a}}b}}y{{a}}", {{"a", "{{"}, {"b", "B"}}},
        {"value closes, text opens", "{{b{{a}}", {{"a", "}}"}, {"b", "B"}}},
        {"removal joins both sides", "{{k{{a}}e}}", {{"a", ""}, {"ke", "KE"}}},
        {"overlapping openers", "{{{a}}{{{{a}}}}", {{"a", "X"}, {"{a", "Y"}, {"X", "Z"}}},
        {"nested openers share one closer", "{{{{x}}", {{"x", "1"}, {"{x", "2"}, {"{{x", "3"}}},
        {"keys that are prefixes of each other", "{{ab}}{{a}}{{abc}}", {{"a", "1"}, {"ab", "2"}, {"abc", "3"}}},
        {"key ending in a brace", "{{a}}}{{a}}}}", {{"a}", "P"}, {"a", "Q"}}},
        {"key ending in a brace alone", "{{a}}}{{a}}}}", {{"a}", "P"}}},
        {"key holding a closer", "{{x}}y}}{{x}}", {{"x}}y", "P"}, {"x", "Q"}}},
        {"key holding a closer alone", "{{x}}y}}{{x}}", {{"x}}y", "P"}}},
        {"key holding a closer formed across the left edge", "{{}}{{x}}}}", {{"x", "a"}, {"}}a", "P"}}},
        {"key holding a closer formed across the right edge", "{{x}}}}b}}", {{"x", "{{"}, {"}}b", "P"}}},
        {"placeholders overlapping themselves", "{{}}{{}}{{}}{{}}{{}}", {{"}}{{", "#"}}},
        {"empty key", "{{}}{{}}}{{{}}", {{"", "-"}}},
        {"empty values", "{{a}}{{b}}{{a}}", {{"a", ""}, {"b", ""}}},
        {"values holding openers", "{{a}}{{a}}}}", {{"a", "{{"}, {"{{}}", "no"}, {"", "E"}}},
        {"value holding its own placeholder", "{{a}}", {{"a", "{{a}}{{b}}"}, {"b", "B"}}},
        {"chain through values", "{{a}}", {{"a", "<{{b}}>"}, {"b", "[{{c}}]"}, {"c", "C"}}},
        {"later key brought back by an earlier one", "{{b}}", {{"b", "[{{a}}]"}, {"a", "<{{b}}>"}}},
        {"placeholder in a key's own expansion", "{{a}}}}", {{"a", "{{a"}, {"{{a", "no"}}},
        {"unknown keys stay", "{{a}}{{zz}}{{ a }}", {{"a", "1"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(replace_variables(c.text, c.variables), reference_substitution(std::string(c.text), c.variables))
            << c.name;
}

TEST(ReplaceVariables, MatchesThePlainRuleOnRandomTexts) {
    // Few letters, many braces: placeholders overlap, nest and form across every seam.
    std::mt19937 random(2024);
    auto word = [&](std::size_t max) {
        static constexpr std::string_view kLetters = "{{}}ab";
        std::string out(random() % (max + 1), ' ');
        for (char& ch : out) ch = kLetters[random() % kLetters.size()];
        return out;
    };
    for (int round = 0; round < 20000; ++round) {
        Variables variables;
        const auto keys = 1 + random() % 5;
        for (std::size_t k = 0; k < keys; ++k) variables[word(3)] = word(6);
        const auto text = word(24);
        ASSERT_EQ(replace_variables(text, variables), reference_substitution(text, variables))
            << "round " << round << ": " << text;
    }
    // Many copies of one placeholder-rich text: a key present thousands of times takes another route.
    for (int round = 0; round < 300; ++round) {
        Variables variables;
        const auto keys = 1 + random() % 4;
        for (std::size_t k = 0; k < keys; ++k) variables[word(2)] = word(5);
        const auto unit = "{{" + variables.begin()->first + "}}" + word(6);
        std::string text;
        for (int copy = 0; copy < 1500; ++copy) text += unit;
        ASSERT_EQ(replace_variables(text, variables), reference_substitution(text, variables))
            << "dense round " << round << ": " << unit;
    }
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
