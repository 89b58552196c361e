#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantrel::ezpl::tspl {

// Packed rows of a one-bit BMP file for the BITMAP command: ceil(width / 8) bytes per row, top row
// first, bits beyond the width set to 1 (white). None when the input is not a one-bit BMP we accept;
// rows the input is too short to hold are left out.
std::optional<std::vector<std::uint8_t>> extract_raw_bitmap(std::span<const std::uint8_t> bmp);

}  // namespace vantrel::ezpl::tspl
