/*
 * Tests the JSON reader and writer. read_record<Probe> is given text that must fail as Malformed
 * or as Mismatch, text that must read, error positions, the value-count limit and deep nesting.
 * format_float and append_json_string are checked on their exact output.
 */
#include <gtest/gtest.h>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"

namespace vantrel::json {

// A record of the kind later routes declare: a required text, an optional port, a defaulted count.
struct Probe {
    std::string id;
    std::optional<std::uint16_t> port;
    std::uint32_t count = 7;
    double scale = 1.5;
};

constexpr auto json_schema(std::type_identity<Probe>) {
    return record<Probe>("probe", field("id", &Probe::id, required), field("port", &Probe::port, optional),
                         field("count", &Probe::count), field("scale_factor", "scaleFactor", &Probe::scale));
}

namespace {

using Kind = JsonReadError::Kind;

TEST(JsonRecordReader, TellsMalformedFromMismatch) {
    struct Case {
        std::string_view text;
        Kind kind;
        std::string_view names;  // a part of the message
    };
    // Malformed covers text refused as JSON: truncation, trailing data, a byte order mark, a NUL
    // byte, invalid UTF-8, a number too large for a double, or more array items than fields.
    // Mismatch covers JSON that does not fit Probe: absent, repeated, null or out-of-range fields,
    // -0 for an unsigned count, or a top-level value that is neither an object nor an array.
    const Case cases[] = {
        {"", Kind::Malformed, "parse error"},
        {R"({"id": "a")", Kind::Malformed, "parse error"},
        {R"({"id": "a"} x)", Kind::Malformed, "end of input"},
        {R"({"id": "a"}{})", Kind::Malformed, "end of input"},
        {R"({"id": "a", "x": [1, tru]})", Kind::Malformed, "parse error"},  // skipped values must be JSON
        {R"({"id": "a", "x": 1e999})", Kind::Malformed, "1e999"},
        {"\xEF\xBB\xBF{\"id\": \"a\"}", Kind::Malformed, "byte order mark"},
        {std::string_view("{\"id\": \"a\"}\0{", 13), Kind::Malformed, "NUL byte"},  // the lexer's end mark
        {std::string_view("{\"id\": \"a\"} \0", 13), Kind::Malformed, "at line 1 column 13"},
        {R"(["a", null, 1, 2.0, 5])", Kind::Malformed, "too many items"},
        {"{\"id\": \"\\u00e9\", \"bad\": \"\xff\"}", Kind::Malformed, "UTF-8"},
        {R"({})", Kind::Mismatch, "missing field `id`"},
        {R"(["a"])", Kind::Mismatch, "missing field `port`"},  // optional, yet the array must give it
        {R"({"id": "a", "id": "b"})", Kind::Mismatch, "duplicate field `id`"},
        {R"({"id": "a", "scaleFactor": 1, "scale_factor": 2})", Kind::Mismatch, "duplicate field `scale_factor`"},
        {R"({"id": null})", Kind::Mismatch, "`id`: expected a string, found null"},
        {R"({"id": "a", "count": null})", Kind::Mismatch, "`count`"},
        {R"({"id": "a", "port": 65536})", Kind::Mismatch, "unsigned 16-bit"},
        {R"({"id": "a", "count": -0})", Kind::Mismatch, "found -0"},
        {R"({"id": "a", "count": 18446744073709551616})", Kind::Mismatch, "unsigned 32-bit"},
        {R"({"id": "a", "scale_factor": "2"})", Kind::Mismatch, "expected a number"},
        {R"("a")", Kind::Mismatch, "`probe`: expected an object or array"},
        {R"(null)", Kind::Mismatch, "`probe`: expected an object or array"},
    };
    // Each case checks the kind and only one part of the message, not the whole text.
    for (const auto& c : cases) {
        auto r = read_record<Probe>(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().kind, c.kind) << c.text << " -> " << r.error().error.message();
        EXPECT_NE(r.error().error.message().find(c.names), std::string::npos)
            << c.text << " -> " << r.error().error.message();
    }
}

TEST(JsonRecordReader, BoundsTheNumberOfValues) {
    // The object, "a" and the array are three values; the zeros fill up to the limit and one beyond.
    for (std::size_t zeros : {max_values - 3, max_values - 2}) {
        std::string text = R"({"id":"a","skipped":[)";
        // The first zero has no comma before it, which gives "0,0,...,0".
        for (std::size_t i = 0; i < zeros; ++i) text += i ? ",0" : "0";
        text += "]}";
        auto r = read_record<Probe>(text);
        // Exactly max_values values are read; one more value is Malformed, and the message names
        // the limit.
        if (zeros == max_values - 3) {
            EXPECT_TRUE(r.has_value());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, Kind::Malformed);
            EXPECT_NE(r.error().error.message().find("more than 1048576 values"), std::string::npos)
                << r.error().error.message();
        }
    }
}

TEST(JsonRecordReader, ReadsObjectAndArrayForms) {
    struct Case {
        std::string_view text;
        std::string id;
        std::optional<std::uint16_t> port;
        std::uint32_t count;
        double scale;
    };
    // The second case shows that keys match only by exact spelling ("ID" is skipped as unknown),
    // that an empty id is accepted, that a null port counts as absent, and that 0 replaces count's
    // default. 1e-400 underflows to 0.0 and is accepted, while 1e999 above is refused.
    const Case cases[] = {
        {R"({"id": "a"})", "a", std::nullopt, 7, 1.5},
        {R"({"count": 0, "ID": 3, "id": "", "port": null})", "", std::nullopt, 0, 1.5},
        {R"({"id": "a", "port": 65535, "count": 4294967295, "scaleFactor": 2})", "a", 65535, 4294967295u, 2.0},
        {R"({"id": "a", "scale_factor": -0, "other": {"deep": [1, {"x": null}]}})", "a", std::nullopt, 7, -0.0},
        {R"({"id": "a", "scale_factor": 1e-400})", "a", std::nullopt, 7, 0.0},
        {R"(["b", null])", "b", std::nullopt, 7, 1.5},
        {" \t\r\n[\"b\", 9100, 3, 0.25]\n ", "b", 9100, 3, 0.25},
    };
    for (const auto& c : cases) {
        auto r = read_record<Probe>(c.text);
        ASSERT_TRUE(r.has_value()) << c.text << " -> " << r.error().error.message();
        EXPECT_EQ(r->id, c.id) << c.text;
        EXPECT_EQ(r->port, c.port) << c.text;
        EXPECT_EQ(r->count, c.count) << c.text;
        EXPECT_EQ(r->scale, c.scale) << c.text;
        // -0.0 compares equal to 0.0, so the sign is checked on its own.
        EXPECT_EQ(std::signbit(r->scale), std::signbit(c.scale)) << c.text;
    }
}

TEST(JsonRecordReader, ReportsLineAndColumnOfTheOffendingValue) {
    struct Case {
        std::string_view text;
        std::string_view position;
    };
    // Lines and columns count from 1. In the first case the line with "count" has two spaces,
    // seven characters of key, a colon and a space before it, so 1.5 starts at column 12; in the
    // third case, six spaces put -3 at column 7.
    const Case cases[] = {
        {"{\n  \"id\": \"a\",\n  \"count\": 1.5\n}", "at line 3 column 12"},
        {"{\"id\": \"a\",\r\n\t\"x\": [1, 2],\n\"id\": \"b\"}", "at line 3 column 1"},
        {"{\"id\": \"a\", \"port\":\n\n      -3}", "at line 3 column 7"},
        {"{\n\"count\": 1\n}", "at line 3 column 1"},  // the missing field: where the object closes
    };
    for (const auto& c : cases) {
        auto r = read_record<Probe>(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_NE(r.error().error.message().find(c.position), std::string::npos) << r.error().error.message();
    }
}

TEST(JsonRecordReader, RefusesDeepNestingWithoutCrashing) {
    // A hundred thousand nested arrays must give a Malformed result instead of a crash, while a
    // hundred nested arrays are read and skipped.
    const std::string deep = R"({"id": "a", "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
    auto r = read_record<Probe>(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::Malformed);

    const std::string allowed = R"({"id": "a", "x": )" + std::string(100, '[') + std::string(100, ']') + "}";
    EXPECT_TRUE(read_record<Probe>(allowed).has_value());
}

TEST(JsonFloatForm, ShortestDigitsWithTheSwitchToExponents) {
    struct Case {
        double value;
        std::string_view text;
    };
    // Integral values are written with ".0". Plain form is used from 0.00001 up to just below
    // 1e16, and exponents are used beyond that range. Digits are the shortest that read back, and
    // infinity and NaN become null.
    const Case cases[] = {
        {50.0, "50.0"},
        {0.5, "0.5"},
        {0.00012, "0.00012"},
        {1234.5, "1234.5"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {2.5e-7, "2.5e-7"},
        {1e16, "1e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {1.5e300, "1.5e+300"},
        {-3.25, "-3.25"},
        {-1e-7, "-1e-7"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {5e-324, "5e-324"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
}

TEST(JsonStringForm, EscapesOnlyWhatJsonRequires) {
    struct Case {
        std::string_view text;
        std::string_view json;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c/", R"("a\"b\\c/")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"\xE4\xB8\xAD\xE6\x96\x87", "\"\xE4\xB8\xAD\xE6\x96\x87\""},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_string(out, c.text);
        EXPECT_EQ(out, c.json);
    }
}

}  // namespace
}  // namespace vantrel::json
