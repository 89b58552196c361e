#pragma once

// Records declared for the reader (core/json_reader.hpp) as generic JSON objects for replies: keys
// under their snake_case names, in ascending order (nlohmann::json keeps a sorted map), absent
// optionals as null.

#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.hpp"

namespace vantrel::json {

namespace detail {

inline nlohmann::json reply_value(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(); }
inline nlohmann::json reply_value(bool v) { return v; }
inline nlohmann::json reply_value(const std::string& v) { return v; }
template <UnsignedNumber T>
nlohmann::json reply_value(T v) {
    return v;
}
template <class T>
nlohmann::json reply_value(const std::optional<T>& v);
template <class T>
nlohmann::json reply_value(const std::vector<T>& v);
template <RecordType T>
nlohmann::json reply_value(const T& v);

template <class T>
nlohmann::json reply_value(const std::optional<T>& v) {
    return v ? reply_value(*v) : nlohmann::json();
}

template <class T>
nlohmann::json reply_value(const std::vector<T>& v) {
    auto out = nlohmann::json::array();
    for (const T& item : v) out.push_back(reply_value(item));
    return out;
}

template <RecordType T>
nlohmann::json reply_value(const T& v) {
    auto out = nlohmann::json::object();
    std::apply([&](const auto&... f) { ((out[std::string(f.name)] = reply_value(v.*(f.member))), ...); },
               json_schema(std::type_identity<T>{}).fields);
    return out;
}

}  // namespace detail

template <detail::RecordType T>
nlohmann::json to_reply(const T& record) {
    return detail::reply_value(record);
}

}  // namespace vantrel::json
