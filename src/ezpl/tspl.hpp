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

// Job generation. Variable substitution is shared with the EZPL generator and lives in job.hpp.
#include <string>

#include "core/error.hpp"
#include "ezpl/job.hpp"
#include "ezpl/types.hpp"

namespace vantrel::ezpl::tspl {

using ezpl::replace_variables;

// Turns a label into a TSPL job: a setup header, one command per element and PRINT 1,1. Texts, and
// any element that carries a picture, are sent as inline BITMAP rows; the others as native commands.
// Never fails: an element that cannot be rendered is left out.
JobData generate_tspl_with_settings(const LabelTemplate& label, const Variables& variables,
                                    const PrinterSettingsReq& settings);

// The same within a print job's memory budget: the pictures and text bitmaps it holds and the job's own
// bytes count against it, and an element that would pass it is refused like any other that cannot be
// rendered. Fails only when the job's own bytes would pass it. On success the job's buffer stays
// counted in `memory`. (The form above gives a job its own budget, and an empty job on that failure.)
Result<JobData> generate_tspl_with_settings(const LabelTemplate& label, const Variables& variables,
                                            const PrinterSettingsReq& settings, render::MemoryBudget& memory);

namespace detail {

// Narrow bar width of a native barcode: fitted to the element's width in dots when both it and the
// content are non-empty (1 to 10), else `bar_width`, else 2.
std::uint32_t narrow_bar_width(std::uint32_t width_dots, std::size_t content_bytes, std::uint32_t bar_width);

}  // namespace detail

}  // namespace vantrel::ezpl::tspl
