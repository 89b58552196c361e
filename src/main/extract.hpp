#pragma once

#include <expected>
#include <string_view>

#include "core/json_reader.hpp"
#include "http/router.hpp"

namespace vantrel {

// The JSON routes' body extraction: the strict record reader, with a body that is no JSON document
// answered 400 and one that does not fit the record answered 422.
template <class T>
std::expected<T, http::Rejection> extract_json(std::string_view body) {
    auto record = json::read_record<T>(body);
    if (record) return std::move(*record);
    const bool malformed = record.error().kind == json::JsonReadError::Kind::Malformed;
    return std::unexpected(http::Rejection{malformed ? 400u : 422u, record.error().error.message()});
}

}  // namespace vantrel
