#include "core/json_value.hpp"

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

namespace vantrel::json {

namespace {

// A char iterator that records how far nlohmann's lexer has read, so each value can be located in
// the text (the SAX interface reports no positions of its own).
class TrackingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator() = default;
    TrackingIterator(const char* p, const char** furthest) : p_(p), furthest_(furthest) {}

    reference operator*() const { return *p_; }
    TrackingIterator& operator++() {
        ++p_;
        *furthest_ = p_;
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const TrackingIterator& other) const { return p_ == other.p_; }

private:
    const char* p_ = nullptr;
    const char** furthest_ = nullptr;
};

bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit TreeBuilder(std::string_view text) : text_(text), furthest_(text.data()) {}

    const char** furthest() { return &furthest_; }
    JsonValue take_root() { return std::move(root_); }
    std::optional<JsonReadError>& error() { return error_; }

    bool null() override {
        if (!counted()) return false;
        add(JsonValue::Kind::Null, locate());
        return true;
    }
    bool boolean(bool value) override {
        if (!counted()) return false;
        add(JsonValue::Kind::Boolean, locate()).boolean = value;
        return true;
    }
    bool number_integer(number_integer_t) override { return number(); }
    bool number_unsigned(number_unsigned_t) override { return number(); }
    bool number_float(number_float_t, const string_t&) override { return number(); }
    bool string(string_t& value) override {
        if (!counted()) return false;
        add(JsonValue::Kind::String, locate()).text = std::move(value);
        return true;
    }
    bool binary(binary_t&) override { return true; }  // never produced by the JSON lexer

    bool start_object(std::size_t) override { return open(JsonValue::Kind::Object); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(JsonValue::Kind::Array); }
    bool end_array() override { return close(); }

    bool key(string_t& value) override {
        pending_key_position_ = locate();
        pending_key_ = std::move(value);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        // nlohmann's text is "[json.exception.parse_error.101] parse error at line 1, column 2: ...";
        // a number too large for a double comes without a position.
        std::string_view what = ex.what();
        if (auto bracket = what.find("] "); what.starts_with("[json.exception.") && bracket != std::string_view::npos) {
            what.remove_prefix(bracket + 2);
        }
        std::string message = shorten(what);
        if (message.find("at line") == std::string::npos) {
            message += ' ';
            message += describe_position(position_of(std::min(position, text_.size())));
        }
        if (!error_) error_ = JsonReadError{JsonReadError::Kind::Malformed, Error(std::move(message))};
        return false;
    }

    Position position_of(std::size_t offset) const {
        Position p;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < offset; ++i) {
            if (text_[i] == '\n') {
                ++p.line;
                line_start = i + 1;
            }
        }
        p.column = static_cast<std::uint32_t>(offset - line_start + 1);
        return p;
    }

private:
    // The lexer quotes the whole offending token; a bad 50 MB string must not become the message.
    static std::string shorten(std::string_view text) {
        constexpr std::size_t limit = 200;
        if (text.size() <= limit) return std::string(text);
        std::size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        return std::string(text.substr(0, cut)) + "...";
    }

    // Start of the token just lexed: the first byte after the previous token that is neither white
    // space nor a separator. Only white space can hold line breaks, so lines are counted here.
    Position locate() {
        std::size_t i = cursor_;
        while (i < text_.size()) {
            const char c = text_[i];
            if (c == '\n') {
                ++line_;
                line_start_ = i + 1;
            } else if (c != ' ' && c != '\t' && c != '\r' && c != ',' && c != ':') {
                break;
            }
            ++i;
        }
        token_start_ = i;
        cursor_ = static_cast<std::size_t>(furthest_ - text_.data());
        return Position{line_, static_cast<std::uint32_t>(i - line_start_ + 1)};
    }

    bool number() {
        if (!counted()) return false;
        JsonValue& value = add(JsonValue::Kind::Number, locate());
        // The lexer has read one byte beyond a number; the number's own text ends before it.
        std::size_t end = token_start_;
        while (end < text_.size() && is_number_char(text_[end])) ++end;
        value.text.assign(text_.substr(token_start_, end - token_start_));
        value.integer = value.text.find_first_of(".eE") == std::string::npos;
        cursor_ = end;
        return true;
    }

    bool counted() {
        if (++values_ <= max_values) return true;
        error_ = JsonReadError{JsonReadError::Kind::Malformed,
                               Error(fmt::format("more than {} values {}", max_values, describe_position(locate())))};
        return false;
    }

    JsonValue& add(JsonValue::Kind kind, Position position) {
        JsonValue* value = &root_;
        if (!stack_.empty()) {
            JsonValue& parent = *stack_.back();
            value = &parent.items.emplace_back();
            if (parent.kind == JsonValue::Kind::Object) {
                value->key = std::move(pending_key_);
                value->key_position = pending_key_position_;
            }
        }
        value->kind = kind;
        value->position = position;
        return *value;
    }

    bool open(JsonValue::Kind kind) {
        if (!counted()) return false;
        const Position position = locate();
        if (stack_.size() >= max_nesting_depth) {
            error_ = JsonReadError{JsonReadError::Kind::Malformed,
                                   Error(fmt::format("nesting deeper than {} levels {}", max_nesting_depth,
                                                     describe_position(position)))};
            return false;
        }
        // Pointers to open containers stay valid: a container only grows while it is the innermost.
        stack_.push_back(&add(kind, position));
        return true;
    }

    bool close() {
        stack_.back()->end = locate();
        stack_.pop_back();
        return true;
    }

    std::string_view text_;
    const char* furthest_;
    std::size_t cursor_ = 0;
    std::size_t token_start_ = 0;
    std::uint32_t line_ = 1;
    std::size_t line_start_ = 0;
    JsonValue root_;
    std::vector<JsonValue*> stack_;
    std::string pending_key_;
    Position pending_key_position_;
    std::optional<JsonReadError> error_;
    std::size_t values_ = 0;
};

}  // namespace

std::string describe_position(Position position) {
    return fmt::format("at line {} column {}", position.line, position.column);
}

std::expected<JsonValue, JsonReadError> parse_json(std::string_view text) {
    // nlohmann would skip a byte order mark silently; the value must be the first thing in the text.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(JsonReadError{JsonReadError::Kind::Malformed,
                                             Error("unexpected byte order mark at line 1 column 1")});
    }
    TreeBuilder builder(text);
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(TrackingIterator(text.data(), builder.furthest()),
                                              TrackingIterator(text.data() + text.size(), builder.furthest()),
                                              &builder, nlohmann::json::input_format_t::json,
                                              /*strict=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception& ex) {
        return std::unexpected(JsonReadError{JsonReadError::Kind::Malformed, Error(ex.what())});
    }
    if (!ok || builder.error()) {
        if (builder.error()) return std::unexpected(std::move(*builder.error()));
        return std::unexpected(JsonReadError{JsonReadError::Kind::Malformed, Error("invalid JSON")});
    }
    // nlohmann's lexer takes a NUL byte between tokens for the end of the input, so whatever follows
    // one would pass unseen: the value must be followed by nothing but white space.
    if (const auto read = static_cast<std::size_t>(*builder.furthest() - text.data());
        read > 0 && text[read - 1] == '\0') {
        return std::unexpected(JsonReadError{JsonReadError::Kind::Malformed,
                                             Error(fmt::format("unexpected NUL byte; expected end of input {}",
                                                               describe_position(builder.position_of(read - 1))))});
    }
    return builder.take_root();
}

}  // namespace vantrel::json
