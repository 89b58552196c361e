#pragma once

// A JSON document as the strict record reader needs it: every object member in order (duplicates
// kept), each number's own text, and the line and column where each value and key starts.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vantrel::json {

struct Position {
    std::uint32_t line = 1;
    std::uint32_t column = 1;  // bytes, counted from 1
};

// Malformed: not JSON, cut short, data after the value, nested too deeply, or an array longer than
// its record (HTTP 400). Mismatch: well-formed JSON that does not fit the record (HTTP 422).
struct JsonReadError {
    enum class Kind { Malformed, Mismatch };
    Kind kind;
    Error error;
};

struct JsonValue {
    enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    bool integer = false;  // a number written without fraction or exponent
    Position position;     // where the value starts
    Position end;          // closing bracket or brace of an array or object
    std::string text;      // a string's value, or a number as written
    std::string key;       // the member's key when this value stands in an object
    Position key_position;
    std::vector<JsonValue> items;  // array items, or object members in document order

    bool is_null() const noexcept { return kind == Kind::Null; }
    bool is_object() const noexcept { return kind == Kind::Object; }
    bool is_array() const noexcept { return kind == Kind::Array; }
};

// Deeper documents are refused as malformed rather than risking the stack on the way down.
inline constexpr std::size_t max_nesting_depth = 128;

// Each value costs the tree over a hundred bytes whatever its text, so a body of 50 MiB of tiny
// values could take gigabytes; no record of ours comes near this many values.
inline constexpr std::size_t max_values = std::size_t{1} << 20;

// Parses one JSON value followed by nothing but white space (space, tab, CR, LF).
std::expected<JsonValue, JsonReadError> parse_json(std::string_view text);

// "at line 3 column 7"
std::string describe_position(Position position);

}  // namespace vantrel::json
