#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "render/bitmap.hpp"
#include "render/font.hpp"
#include "render/memory_budget.hpp"

namespace vantrel::render {

// Rasterizes one line of UTF-8 text with the process-wide font into a one-bit BMP.
// `font_size` is in pixels at 96 dpi; box sizes in millimetres (0 or less: none); `align` is
// "left", "center" or "right" (anything else is left). Rotation in degrees, positive clockwise.
// Fails when no font can be loaded or the canvas cannot be allocated.
Result<RenderedBmp> render_text_to_bmp_full(std::string_view text, float font_size, double rotation,
                                             double box_width_mm, double box_height_mm, std::uint32_t dpi,
                                             bool bold, bool italic, std::string_view align);

// The same with a given font instead of the process-wide one.
Result<RenderedBmp> render_text_with_font(const Font& font, std::string_view text, float font_size,
                                           double rotation, double box_width_mm, double box_height_mm,
                                           std::uint32_t dpi, bool bold, bool italic, std::string_view align);

// Both within a job's budget: the render's buffers count against it while they live, and on success the
// BMP's bytes stay counted for the caller, who gives them back when it drops the BMP.
Result<RenderedBmp> render_text_to_bmp_full(std::string_view text, float font_size, double rotation,
                                             double box_width_mm, double box_height_mm, std::uint32_t dpi,
                                             bool bold, bool italic, std::string_view align, MemoryBudget& budget);
Result<RenderedBmp> render_text_with_font(const Font& font, std::string_view text, float font_size,
                                           double rotation, double box_width_mm, double box_height_mm,
                                           std::uint32_t dpi, bool bold, bool italic, std::string_view align,
                                           MemoryBudget& budget);

}  // namespace vantrel::render
