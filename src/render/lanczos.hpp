#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "render/bitmap.hpp"
#include "render/memory_budget.hpp"

namespace vantrel::render {

// A picture to resample: `height` rows of `width` pixels, each `channels` (1 to 4) interleaved samples.
template <class Sample>
struct PlaneView {
    const Sample* samples = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned channels = 1;
};

// The picture is scaled to a virtual full_width x full_height; only the window of width x height at
// (x, y) in it is computed.
struct ResampleWindow {
    std::uint32_t full_width = 0;
    std::uint32_t full_height = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Weights that fold the channels of a pixel (the first `channels` of them used) into one sample before
// filtering (filtering is linear, so this equals folding afterwards, at a fraction of the work).
using ChannelMix = std::array<float, 4>;

// Separable Lanczos filter of radius 3, widened when shrinking so every source pixel contributes.
// Returns the window as floats in the samples' own range, rows top first, `channels` per pixel (one
// with a mix). Large reductions first average whole integer blocks of pixels, which leaves the
// Lanczos pass a reduction of at least two. Empty when the window or the picture is; may throw
// std::bad_alloc.
std::vector<float> resample_lanczos3(PlaneView<std::uint8_t> src, const ResampleWindow& window,
                                     const std::optional<ChannelMix>& mix = std::nullopt);
std::vector<float> resample_lanczos3(PlaneView<std::uint16_t> src, const ResampleWindow& window,
                                     const std::optional<ChannelMix>& mix = std::nullopt);
std::vector<float> resample_lanczos3(PlaneView<float> src, const ResampleWindow& window,
                                     const std::optional<ChannelMix>& mix = std::nullopt);

// The bytes resample_lanczos3 allocates for `window` of a width x height picture of `channels`
// channels (folded to one when `mixed`), the result included; saturates instead of overflowing.
std::uint64_t resample_bytes(std::uint32_t width, std::uint32_t height, unsigned channels,
                             const ResampleWindow& window, bool mixed);

// Resamples `image` to exactly width x height with the filter above. Both target sizes must be
// greater than 0; may throw std::bad_alloc.
GrayImage resize_lanczos3(const GrayImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace vantrel::render
