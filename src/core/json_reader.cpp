/*
 * Converts parsed JSON values into doubles, booleans, strings, bounded unsigned integers and
 * text-to-text maps, and builds the error messages that the header's templates share. Each reader
 * checks the value's kind first. On a wrong value it returns a Mismatch error through wrong_type,
 * which names the field, what was expected, what was found and where. malformed marks structural
 * faults in the text itself. excerpt keeps quoted text short.
 */
#include "core/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vantrel::json::detail {

namespace {

// Names the value that was found: a number as written and a string quoted, both trimmed;
// containers are named only by their kind.
std::string describe(const JsonValue& v) {
    switch (v.kind) {
        case JsonValue::Kind::Null: return "null";
        case JsonValue::Kind::Boolean: return v.boolean ? "true" : "false";
        case JsonValue::Kind::Number: return excerpt(v.text);
        case JsonValue::Kind::String: return fmt::format("the string \"{}\"", excerpt(v.text));
        case JsonValue::Kind::Array: return "an array";
        case JsonValue::Kind::Object: return "an object";
    }
    return "a value";
}

}  // namespace

// Cuts at 40 bytes, then steps back over UTF-8 continuation bytes (10xxxxxx) so no character is
// split: if byte 40 continues a two-byte character that starts at byte 39, the cut becomes 39.
std::string excerpt(std::string_view text) {
    constexpr std::size_t shown = 40;
    if (text.size() <= shown) return std::string(text);
    std::size_t cut = shown;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("{}...", text.substr(0, cut));
}

std::unexpected<JsonReadError> mismatch(std::string message) {
    return std::unexpected(JsonReadError{JsonReadError::Kind::Mismatch, Error(std::move(message))});
}

std::unexpected<JsonReadError> malformed(std::string message) {
    return std::unexpected(JsonReadError{JsonReadError::Kind::Malformed, Error(std::move(message))});
}

std::unexpected<JsonReadError> wrong_type(std::string_view what, std::string_view expected, const JsonValue& found) {
    return mismatch(fmt::format("`{}`: expected {}, found {} {}", what, expected, describe(found),
                                describe_position(found.position)));
}

Status read_into(const JsonValue& v, double& out, std::string_view what) {
    if (v.kind != JsonValue::Kind::Number) return wrong_type(what, "a number", v);
    const char* first = v.text.data();
    const char* last = first + v.text.size();
    // result_out_of_range covers both underflow and overflow, so the two are told apart below.
    auto [end, ec] = std::from_chars(first, last, out);
    if (ec == std::errc::result_out_of_range) {
        // Underflow reads as the nearest double (zero or subnormal); overflow has no double.
        out = std::strtod(v.text.c_str(), nullptr);
        // strtod returns infinity on overflow, so only that case fails.
        if (std::isinf(out)) {
            return mismatch(fmt::format("`{}`: the number {} is too large for a 64-bit float {}", what, v.text,
                                        describe_position(v.position)));
        }
    } else if (ec != std::errc() || end != last) {
        // A parse failure or text left after the number counts as a wrong type.
        return wrong_type(what, "a number", v);
    }
    return {};
}

Status read_into(const JsonValue& v, bool& out, std::string_view what) {
    if (v.kind != JsonValue::Kind::Boolean) return wrong_type(what, "true or false", v);
    out = v.boolean;
    return {};
}

Status read_into(const JsonValue& v, std::string& out, std::string_view what) {
    if (v.kind != JsonValue::Kind::String) return wrong_type(what, "a string", v);
    out = v.text;
    return {};
}

// Parses into 64 bits and then checks `max`, so every unsigned width shares one path. For example,
// 70000 with a max of 65535 parses but is refused. A number beyond 64 bits fails in from_chars and
// gets the same message.
Status read_unsigned(const JsonValue& v, std::uint64_t& out, std::uint64_t max, std::string_view expected,
                     std::string_view what) {
    // Only integers as written count: 12.0 and 1e2 are refused although their values are whole.
    if (v.kind != JsonValue::Kind::Number || !v.integer || v.text.starts_with('-')) {
        return wrong_type(what, fmt::format("{} (0 to {})", expected, max), v);
    }
    const char* last = v.text.data() + v.text.size();
    auto [end, ec] = std::from_chars(v.text.data(), last, out);
    if (ec != std::errc() || end != last || out > max) {
        return wrong_type(what, fmt::format("{} (0 to {})", expected, max), v);
    }
    return {};
}

Status read_into(const JsonValue& v, std::unordered_map<std::string, std::string>& out, std::string_view what) {
    if (!v.is_object()) return wrong_type(what, "an object of strings", v);
    // Cleared so earlier contents never mix with the entries read here.
    out.clear();
    for (const JsonValue& member : v.items) {
        // The message path is `what.key`, with the key trimmed.
        if (member.kind != JsonValue::Kind::String) return wrong_type(fmt::format("{}.{}", what, excerpt(member.key)), "a string", member);
        out.insert_or_assign(member.key, member.text);  // a repeated key: the last one wins
    }
    return {};
}

}  // namespace vantrel::json::detail
