#pragma once

#include <cstdint>

#include "render/bitmap.hpp"

namespace vantrel::render {

// Resamples `image` to exactly width x height with a separable Lanczos filter of radius 3 (widened
// when shrinking, so every source pixel contributes). Both target sizes must be greater than 0;
// may throw std::bad_alloc.
GrayImage resize_lanczos3(const GrayImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace vantrel::render
