#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vantrel {

// Standard alphabet (A-Z a-z 0-9 + /) with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> data);
std::string base64_encode(std::string_view data);

// Strict: canonical "=" padding, no white space or line breaks, unused trailing bits 0. The error
// says what is wrong and where.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace vantrel
