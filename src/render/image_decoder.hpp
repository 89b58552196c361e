#pragma once

#include <cstdint>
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

// A decoded picture held as interleaved 16-bit RGBA (gray sources have R = G = B; alpha 65535 is
// opaque), whatever the source's own sample type.
struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool has_alpha = false;
    std::vector<std::uint16_t> rgba;
};

// What one decode may take: the library's pixel cache and our 16-bit copy together.
inline constexpr std::uint64_t decode_memory_limit = 512ull << 20;

// Sets up the image library: our security policy, then the library's own initialisation. The set-up
// changes the environment for a moment, so main() calls this once before other threads start;
// decode_image does it on first use otherwise (tests). Later calls return at once.
Result<void> init_image_decoder();

// Decodes the first frame. Refuses AVIF, unknown signatures and anything that would need more than
// decode_memory_limit; the decoder's own message is the error text otherwise.
Result<DecodedImage> decode_image(std::span<const std::uint8_t> data);

}  // namespace vantrel::render
