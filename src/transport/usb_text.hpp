#pragma once

// Unicode handling of the texts USB printers give us (sysfs strings, status answers, language names).

#include <span>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::transport::usb {

// Decodes UTF-8, replacing every ill-formed sequence by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
std::string utf8_lossy(std::string_view bytes);

// Removes characters with the Unicode White_Space property from both ends.
std::string trim_white_space(std::string_view utf8);

// The full Unicode upper-case mapping, locale-independent ("ß" gives "SS", "ﬁ" gives "FI").
std::string to_upper_full(std::string_view utf8);

// Every code point that is an ASCII letter or digit is kept, every other one becomes a single "_".
std::string sanitise_serial(std::string_view utf8);

}  // namespace vantrel::transport::usb
