#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "render/bitmap.hpp"
#include "render/memory_budget.hpp"

namespace vantrel::render {

// The image bytes of a data URL: strict Base64 of everything after the first comma; nothing before
// the comma is looked at.
Result<std::vector<std::uint8_t>> decode_data_url(std::string_view source);

// EZPL path: fits the image into a box in millimetres ("cover", "contain", anything else stretches)
// and dithers it (Floyd-Steinberg).
Result<RenderedBmp> render_image_to_bmp(std::string_view source, std::uint32_t dpi, std::string_view fit,
                                        double box_width_mm, double box_height_mm);

// The same within a job's budget: the render's buffers count against it while they live, and on
// success the BMP's bytes stay counted for the caller, who gives them back when it drops the BMP.
Result<RenderedBmp> render_image_to_bmp(std::string_view source, std::uint32_t dpi, std::string_view fit,
                                        double box_width_mm, double box_height_mm, MemoryBudget& budget);

// TSPL path: flattens onto white by alpha using the red channel, scales to exactly the target in
// dots (0 keeps the image's own size) by nearest neighbour and thresholds at 128.
Result<RenderedBmp> render_data_url_to_bmp(std::string_view source, std::uint32_t target_width,
                                           std::uint32_t target_height);
Result<RenderedBmp> render_data_url_to_bmp(std::string_view source, std::uint32_t target_width,
                                           std::uint32_t target_height, MemoryBudget& budget);

}  // namespace vantrel::render
