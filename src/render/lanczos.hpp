#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "render/bitmap.hpp"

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

// What one render may hold at once: the decoded picture, canvases, the resampler's tables and float
// planes, and the BMP, all counted together before any of them is allocated.
inline constexpr std::uint64_t render_memory_limit = 512ull << 20;

// Byte counts that stop at the largest value instead of wrapping, so an absurd size is refused.
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t limit = render_memory_limit) noexcept : left_(limit) {}
    // Counts `bytes` against what is left; false, counting nothing, when they do not fit.
    bool take(std::uint64_t bytes) noexcept {
        if (bytes > left_) return false;
        left_ -= bytes;
        return true;
    }
    void give_back(std::uint64_t bytes) noexcept { left_ += bytes; }
    std::uint64_t left() const noexcept { return left_; }

private:
    std::uint64_t left_;
};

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
