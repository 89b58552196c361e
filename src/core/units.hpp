#pragma once

// The one conversion of millimetres to printer dots, and the saturating float-to-integer step behind
// it; the label generators and the renderers share both, so a size means the same dots everywhere.

#include <cmath>
#include <cstdint>
#include <limits>

namespace vantrel {

// Float to integer the saturating way: NaN gives 0, out-of-range values the nearest bound.
template <class Int>
Int saturate(double v) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
    if (v >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
    return static_cast<Int>(v);
}

// Millimetres to dots: mm × dpi ÷ 25.4 in that order, rounded half away from zero, held to the range
// of Int (0..2^32 - 1 by default; a print offset takes the signed 32-bit range). NaN gives 0.
template <class Int = std::uint32_t>
Int mm_to_dots(double mm, std::uint32_t dpi) {
    return saturate<Int>(std::round(mm * static_cast<double>(dpi) / 25.4));
}

}  // namespace vantrel
