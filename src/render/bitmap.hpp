#pragma once

#include <cstdint>
#include <new>
#include <vector>

#include "core/error.hpp"
#include "core/units.hpp"  // saturate and mm_to_dots, shared with the label generators
#include "render/memory_budget.hpp"

namespace vantrel::render {

// 8-bit gray image, rows top first, each row left to right; 0 is black, 255 white.
struct GrayImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height bytes

    GrayImage() = default;
    GrayImage(std::uint32_t w, std::uint32_t h, std::uint8_t fill = 255)
        : width(w), height(h), pixels(static_cast<std::size_t>(w) * h, fill) {}

    std::uint8_t& at(std::uint32_t x, std::uint32_t y) { return pixels[static_cast<std::size_t>(y) * width + x]; }
    std::uint8_t at(std::uint32_t x, std::uint32_t y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// A one-bit BMP file with the size of its picture in dots.
struct RenderedBmp {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bmp;
};

// Runs `render(held)`, whose buffers are counted in `held` on `budget` and all freed when it returns:
// only the BMP's bytes stay counted, for the caller who keeps it. An allocation failure becomes
// `out_of_memory()`.
template <class Render, class OutOfMemory>
Result<RenderedBmp> counted_render(MemoryBudget& budget, Render render, OutOfMemory out_of_memory) {
    Held held(budget);
    Result<RenderedBmp> result;
    try {
        result = render(held);
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory());
    }
    if (result) held.keep(result->bmp.size());
    return result;
}

struct Extent {
    std::uint32_t width;
    std::uint32_t height;
};

// The size rotate_arbitrary gives a width x height image turned by `degrees`, known before it allocates.
Extent rotated_size(std::uint32_t width, std::uint32_t height, double degrees);

// One-bit BMP file (62-byte header, bottom-up rows, 1 = white for gray >= threshold).
std::vector<std::uint8_t> threshold_to_mono(const GrayImage& image, std::uint8_t threshold);

// Turns the image by `degrees` (positive: clockwise) into a larger image, nearest-neighbour, white fill.
GrayImage rotate_arbitrary(const GrayImage& image, double degrees);

}  // namespace vantrel::render
