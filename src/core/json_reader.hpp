#pragma once

// The strict record reader. A record declares its fields once, in declaration order, in a
// `json_schema` function found by argument-dependent lookup next to the record:
//
//     constexpr auto json_schema(std::type_identity<CanvasSettings>) {
//         using namespace vantrel::json;
//         return record<CanvasSettings>("canvas",
//             field("width_mm", "widthMm", &CanvasSettings::width_mm, required),
//             field("height_mm", "heightMm", &CanvasSettings::height_mm, required),
//             field("dpi", &CanvasSettings::dpi));
//     }
//
// `read_record<CanvasSettings>(text)` then accepts the object form (exact keys, name or alias,
// unknown keys skipped, a field given twice refused) and the array form (values in declaration
// order; a short array leaves the remaining fields to their defaults; a longer one is malformed).
// A field's default is the record's member initializer. Supported member types: double, unsigned
// integers, bool, std::string, std::optional of those (JSON null reads as absent), std::vector of
// any supported type, maps from text to text, other records, and variants declared with `tagged`.

#include <array>
#include <bitset>
#include <limits>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/json_value.hpp"

namespace vantrel::json {

enum class Presence : std::uint8_t {
    required,   // absent from an object or a short array: the read fails
    defaulted,  // absent: the member keeps its initializer
    optional,   // absent from an object: keeps its initializer; an array must still give a value (null)
};
inline constexpr Presence required = Presence::required;
inline constexpr Presence defaulted = Presence::defaulted;
inline constexpr Presence optional = Presence::optional;

template <class Record, class T>
struct Field {
    std::string_view name;   // snake_case, also the name used in messages
    std::string_view alias;  // camelCase alternative, empty when there is none
    T Record::*member;
    Presence presence;
};

template <class Record, class T>
constexpr Field<Record, T> field(std::string_view name, T Record::*member, Presence presence = defaulted) {
    return {name, {}, member, presence};
}
template <class Record, class T>
constexpr Field<Record, T> field(std::string_view name, std::string_view alias, T Record::*member,
                                 Presence presence = defaulted) {
    return {name, alias, member, presence};
}

template <class Record, class... Fields>
struct RecordSchema {
    std::string_view name;  // for messages about the record as a whole
    std::tuple<Fields...> fields;
};

template <class Record, class... Fields>
constexpr RecordSchema<Record, Fields...> record(std::string_view name, Fields... fields) {
    static_assert(sizeof...(Fields) <= 64);
    return {name, std::tuple<Fields...>(fields...)};
}

// A std::variant whose alternatives are records, told apart by a tag member (`tag_key`) that may
// stand anywhere in the object form and comes first in the array form.
template <class Variant>
struct TaggedSchema {
    std::string_view name;     // "element"
    std::string_view tag_key;  // "type"
    std::array<std::string_view, std::variant_size_v<Variant>> tags;  // one per alternative, in order
};

template <class Variant>
constexpr TaggedSchema<Variant> tagged(std::string_view name, std::string_view tag_key,
                                       std::array<std::string_view, std::variant_size_v<Variant>> tags) {
    return {name, tag_key, tags};
}

template <class T>
concept HasSchema = requires { json_schema(std::type_identity<T>{}); };

namespace detail {

template <class T>
struct IsRecordSchema : std::false_type {};
template <class R, class... F>
struct IsRecordSchema<RecordSchema<R, F...>> : std::true_type {};

template <class T>
concept RecordType = HasSchema<T> && IsRecordSchema<decltype(json_schema(std::type_identity<T>{}))>::value;
template <class T>
concept TaggedType = HasSchema<T> && std::same_as<decltype(json_schema(std::type_identity<T>{})), TaggedSchema<T>>;

template <class T>
concept UnsignedNumber = std::unsigned_integral<T> && !std::same_as<T, bool>;

using Status = std::expected<void, JsonReadError>;

std::unexpected<JsonReadError> mismatch(std::string message);
std::unexpected<JsonReadError> malformed(std::string message);

// Enough of a text or a number as written to recognise it, without echoing a whole data URL.
std::string excerpt(std::string_view text);

// "`font_size`: expected an unsigned 32-bit integer, found 12.5 at line 3 column 18"
std::unexpected<JsonReadError> wrong_type(std::string_view what, std::string_view expected, const JsonValue& found);

Status read_into(const JsonValue& v, double& out, std::string_view what);
Status read_into(const JsonValue& v, bool& out, std::string_view what);
Status read_into(const JsonValue& v, std::string& out, std::string_view what);
Status read_unsigned(const JsonValue& v, std::uint64_t& out, std::uint64_t max, std::string_view expected,
                     std::string_view what);
Status read_into(const JsonValue& v, std::unordered_map<std::string, std::string>& out, std::string_view what);

template <UnsignedNumber T>
Status read_into(const JsonValue& v, T& out, std::string_view what) {
    static constexpr std::string_view expected = sizeof(T) == 1   ? "an unsigned 8-bit integer"
                                                 : sizeof(T) == 2 ? "an unsigned 16-bit integer"
                                                 : sizeof(T) == 4 ? "an unsigned 32-bit integer"
                                                                  : "an unsigned 64-bit integer";
    std::uint64_t wide = 0;
    if (auto s = read_unsigned(v, wide, std::numeric_limits<T>::max(), expected, what); !s) return s;
    out = static_cast<T>(wide);
    return {};
}

template <class T>
Status read_into(const JsonValue& v, std::optional<T>& out, std::string_view what);
template <class T>
Status read_into(const JsonValue& v, std::vector<T>& out, std::string_view what);
template <RecordType T>
Status read_into(const JsonValue& v, T& out, std::string_view what);
template <TaggedType T>
Status read_into(const JsonValue& v, T& out, std::string_view what);

template <class T>
Status read_into(const JsonValue& v, std::optional<T>& out, std::string_view what) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    return read_into(v, out.emplace(), what);
}

template <class T>
Status read_into(const JsonValue& v, std::vector<T>& out, std::string_view what) {
    if (!v.is_array()) return wrong_type(what, "an array", v);
    out.clear();
    out.reserve(v.items.size());
    for (const JsonValue& item : v.items) {
        if (auto s = read_into(item, out.emplace_back(), what); !s) return s;
    }
    return {};
}

template <class Record, class... Fields>
std::size_t find_field(const RecordSchema<Record, Fields...>& schema, std::string_view key) {
    std::size_t found = sizeof...(Fields);
    std::size_t index = 0;
    std::apply([&](const auto&... f) {
        ((found == sizeof...(Fields) && (f.name == key || (!f.alias.empty() && f.alias == key))
              ? (found = index, ++index)
              : ++index),
         ...);
    }, schema.fields);
    return found;
}

template <class Record, class... Fields>
Status read_field(const RecordSchema<Record, Fields...>& schema, std::size_t index, const JsonValue& v,
                  Record& out) {
    Status status;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((I == index ? (void)(status = read_into(v, out.*(std::get<I>(schema.fields).member),
                                                 std::get<I>(schema.fields).name))
                     : void()),
         ...);
    }(std::index_sequence_for<Fields...>{});
    return status;
}

// Reads the record's fields from an object (leaving out the member named `skip_key`, a variant's
// tag) or from the items of an array starting at `first_item`.
template <class Record, class... Fields>
Status read_fields(const RecordSchema<Record, Fields...>& schema, const JsonValue& v, Record& out,
                   std::string_view skip_key, std::size_t first_item) {
    constexpr std::size_t count = sizeof...(Fields);
    std::bitset<count> given;
    Position missing_at = v.end;
    if (v.is_object()) {
        for (const JsonValue& member : v.items) {
            if (!skip_key.empty() && member.key == skip_key) continue;
            const std::size_t index = find_field(schema, member.key);
            if (index == count) continue;
            if (given.test(index)) {
                std::string_view name;
                std::size_t i = 0;
                std::apply([&](const auto&... f) { ((i++ == index ? (void)(name = f.name) : void()), ...); },
                           schema.fields);
                return mismatch(fmt::format("duplicate field `{}` {}", name, describe_position(member.key_position)));
            }
            given.set(index);
            if (auto s = read_field(schema, index, member, out); !s) return s;
        }
    } else {
        const std::size_t items = v.items.size() - first_item;
        if (items > count) {
            return malformed(fmt::format("too many items in the {} array: expected at most {} {}", schema.name,
                                         count + first_item,
                                         describe_position(v.items[first_item + count].position)));
        }
        for (std::size_t i = 0; i < items; ++i) {
            given.set(i);
            if (auto s = read_field(schema, i, v.items[first_item + i], out); !s) return s;
        }
    }
    // Required fields in declaration order; in the array form an optional one must be given too.
    Status status;
    std::size_t index = 0;
    std::apply([&](const auto&... f) {
        ((status && !given.test(index) &&
                  (f.presence == Presence::required || (f.presence == Presence::optional && v.is_array()))
              ? (void)(status = mismatch(fmt::format("missing field `{}` {}", f.name, describe_position(missing_at))))
              : void(),
          ++index),
         ...);
    }, schema.fields);
    return status;
}

template <RecordType T>
Status read_into(const JsonValue& v, T& out, std::string_view what) {
    const auto schema = json_schema(std::type_identity<T>{});
    if (!v.is_object() && !v.is_array()) {
        return wrong_type(what, "an object or array", v);
    }
    return read_fields(schema, v, out, {}, 0);
}

template <TaggedType T>
Status read_into(const JsonValue& v, T& out, std::string_view what) {
    const auto schema = json_schema(std::type_identity<T>{});
    if (!v.is_object() && !v.is_array()) {
        return wrong_type(what, "an object or array", v);
    }
    const JsonValue* tag = nullptr;
    if (v.is_object()) {
        for (const JsonValue& member : v.items) {
            if (member.key != schema.tag_key) continue;
            if (tag != nullptr) {
                return mismatch(fmt::format("duplicate field `{}` {}", schema.tag_key,
                                            describe_position(member.key_position)));
            }
            tag = &member;
        }
    } else if (!v.items.empty()) {
        tag = &v.items.front();
    }
    if (tag == nullptr) {
        return mismatch(fmt::format("missing field `{}` {}", schema.tag_key,
                                    describe_position(v.is_object() ? v.end : v.position)));
    }
    if (tag->kind != JsonValue::Kind::String) return wrong_type(schema.tag_key, "a string", *tag);

    std::size_t kind = schema.tags.size();
    for (std::size_t i = 0; i < schema.tags.size(); ++i) {
        if (schema.tags[i] == tag->text) kind = i;
    }
    if (kind == schema.tags.size()) {
        std::string known;
        for (std::string_view t : schema.tags) known += fmt::format("{}`{}`", known.empty() ? "" : ", ", t);
        return mismatch(fmt::format("unknown {} {} `{}`, expected one of {} {}", schema.name, schema.tag_key, excerpt(tag->text), known,
                                    describe_position(tag->position)));
    }
    Status status;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((I == kind ? (void)(status = read_fields(json_schema(std::type_identity<std::variant_alternative_t<I, T>>{}),
                                                  v, out.template emplace<I>(),
                                                  v.is_object() ? schema.tag_key : std::string_view{},
                                                  v.is_array() ? 1 : 0))
                    : void()),
         ...);
    }(std::make_index_sequence<std::variant_size_v<T>>{});
    return status;
}

}  // namespace detail

// Reads a record from an already parsed value.
template <HasSchema T>
std::expected<T, JsonReadError> read_record(const JsonValue& value) {
    T out{};
    if (auto s = detail::read_into(value, out, json_schema(std::type_identity<T>{}).name); !s) {
        return std::unexpected(std::move(s.error()));
    }
    return out;
}

// Parses `text` (one JSON value, nothing but white space after it) and reads the record from it.
template <HasSchema T>
std::expected<T, JsonReadError> read_record(std::string_view text) {
    auto value = parse_json(text);
    if (!value) return std::unexpected(std::move(value.error()));
    return read_record<T>(*value);
}

// Parses `text` as one JSON array of records; `what` names the list in messages. One item that does
// not read fails the whole list.
template <HasSchema T>
std::expected<std::vector<T>, JsonReadError> read_records(std::string_view text, std::string_view what) {
    auto value = parse_json(text);
    if (!value) return std::unexpected(std::move(value.error()));
    std::vector<T> out;
    if (auto s = detail::read_into(*value, out, what); !s) return std::unexpected(std::move(s.error()));
    return out;
}

}  // namespace vantrel::json
