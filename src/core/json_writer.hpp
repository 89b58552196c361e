#pragma once

// Pretty JSON of records declared for the reader (core/json_reader.hpp): two-space indent, fields in
// declaration order under their snake_case names, a variant's tag first, absent optionals as null.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/json_reader.hpp"

namespace vantrel::json {

// Shortest round-trip digits; plain with a point from 1e-5 to below 1e16 (50.0, 0.00012), otherwise
// d[.ddd]e±x (1e+16, 2.5e-7); 0.0 and -0.0; null when not finite.
std::string format_float(double value);

// Appends `text` as a JSON string: \" \\ \b \t \n \f \r, other controls as \u00xx, the rest as is.
void append_json_string(std::string& out, std::string_view text);

namespace detail {

inline void newline(std::string& out, int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

inline void write_pretty(std::string& out, double v, int) { out += format_float(v); }
inline void write_pretty(std::string& out, bool v, int) { out += v ? "true" : "false"; }
inline void write_pretty(std::string& out, const std::string& v, int) { append_json_string(out, v); }

template <UnsignedNumber T>
void write_pretty(std::string& out, T v, int) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

template <class T>
void write_pretty(std::string& out, const std::optional<T>& v, int depth);
template <class T>
void write_pretty(std::string& out, const std::vector<T>& v, int depth);
template <RecordType T>
void write_pretty(std::string& out, const T& v, int depth);
template <TaggedType T>
void write_pretty(std::string& out, const T& v, int depth);

template <class T>
void write_pretty(std::string& out, const std::optional<T>& v, int depth) {
    if (v) {
        write_pretty(out, *v, depth);
    } else {
        out += "null";
    }
}

template <class T>
void write_pretty(std::string& out, const std::vector<T>& v, int depth) {
    if (v.empty()) {
        out += "[]";
        return;
    }
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ',';
        newline(out, depth + 1);
        write_pretty(out, v[i], depth + 1);
    }
    newline(out, depth);
    out += ']';
}

template <class Record, class... Fields>
void write_members(std::string& out, const RecordSchema<Record, Fields...>& schema, const Record& v, int depth,
                   bool first) {
    std::apply([&](const auto&... f) {
        ((out += first ? "" : ",", first = false, newline(out, depth + 1), append_json_string(out, f.name),
          out += ": ", write_pretty(out, v.*(f.member), depth + 1)),
         ...);
    }, schema.fields);
}

template <RecordType T>
void write_pretty(std::string& out, const T& v, int depth) {
    out += '{';
    write_members(out, json_schema(std::type_identity<T>{}), v, depth, true);
    newline(out, depth);
    out += '}';
}

template <TaggedType T>
void write_pretty(std::string& out, const T& v, int depth) {
    const auto schema = json_schema(std::type_identity<T>{});
    out += '{';
    newline(out, depth + 1);
    append_json_string(out, schema.tag_key);
    out += ": ";
    append_json_string(out, schema.tags[v.index()]);
    std::visit([&]<class K>(const K& kind) { write_members(out, json_schema(std::type_identity<K>{}), kind, depth, false); },
               v);
    newline(out, depth);
    out += '}';
}

}  // namespace detail

// The record as pretty JSON, without a line end after the last brace.
template <HasSchema T>
std::string write_pretty(const T& value) {
    std::string out;
    detail::write_pretty(out, value, 0);
    return out;
}

// A list of records as a pretty JSON array ("[]" when empty), without a line end after it.
template <HasSchema T>
std::string write_pretty(const std::vector<T>& values) {
    std::string out;
    detail::write_pretty(out, values, 0);
    return out;
}

}  // namespace vantrel::json
