#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vantrel::render {

enum class ImageFormat { png, jpeg, gif, webp, tiff, dds, bmp, ico, hdr, avif, openexr, qoi, pnm, farbfeld };

std::string_view format_name(ImageFormat format);

// The format named by the leading bytes alone; none for an unknown signature.
std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> data);

// Leaves new elements uninitialised: decoders write every sample, so zero-filling first is wasted work.
template <class T>
struct OverwriteAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = OverwriteAllocator<U>;
    };
    OverwriteAllocator() = default;
    template <class U>
    OverwriteAllocator(const OverwriteAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
template <class T>
using SampleBuffer = std::vector<T, OverwriteAllocator<T>>;

// A decoded picture in the layout its file stores: 1 (gray), 2 (gray, alpha), 3 (RGB) or 4 (RGBA)
// interleaved channels of 8-bit samples, or of 16-bit ones for 16-bit files. Palettes and colour-key
// transparency are expanded, gray of fewer than 8 bits is widened to 8, CMYK becomes RGB; the largest
// sample value is white, and opaque in the alpha channel.
struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned channels = 4;
    bool sixteen_bit = false;
    SampleBuffer<std::uint8_t> samples8;    // width * height * channels when 8-bit
    SampleBuffer<std::uint16_t> samples16;  // width * height * channels when 16-bit

    bool has_alpha() const noexcept { return channels == 2 || channels == 4; }
    std::uint64_t bytes() const noexcept { return samples8.size() + 2 * samples16.size(); }
};

// What one decode may allocate, everything the decoder holds at once counted: the pixels, the
// libraries' own buffers and caches, and any ancillary data of the file.
inline constexpr std::uint64_t decode_memory_limit = 512ull << 20;

// Sets up the image library: our security policy, then the library's own initialisation. The set-up
// changes the environment for a moment, so main() calls this once before other threads start;
// decode_image does it on first use otherwise (tests). Later calls return at once.
Result<void> init_image_decoder();

// Decodes the first frame. Refuses AVIF, unknown signatures and anything that would need more than
// `memory_limit`; the decoder's own message is the error text otherwise.
Result<DecodedImage> decode_image(std::span<const std::uint8_t> data,
                                  std::uint64_t memory_limit = decode_memory_limit);

// The refusal for a picture over the limit, the same words for every decoder.
Error too_large_to_decode(std::uint64_t width, std::uint64_t height, std::uint64_t memory_limit);

}  // namespace vantrel::render
