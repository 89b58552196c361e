#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// The variable's value; unset and values that are not valid text both read as none.
std::optional<std::string> env_text(const char* name);

// Whether the variable is set at all, whatever its value.
bool env_is_set(const char* name);

}  // namespace vantrel
