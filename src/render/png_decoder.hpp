#pragma once

#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "render/image_decoder.hpp"

namespace vantrel::render {

// Decodes a PNG with libpng, holding at most `memory_limit` bytes at any moment: libpng's and zlib's
// allocations are counted together with the pixels. Ancillary chunks other than tRNS are skipped
// unread, so compressed text or profiles cost nothing. Rows are written straight into the picture
// (no row pointer table), in the file's own channels and depth as DecodedImage describes.
Result<DecodedImage> decode_png(std::span<const std::uint8_t> data, std::uint64_t memory_limit);

}  // namespace vantrel::render
