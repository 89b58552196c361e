#include "render/png_decoder.hpp"

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <png.h>

namespace vantrel::render {
namespace {

// What one decode shares with libpng's callbacks. It lives outside the frame that calls setjmp, so
// nothing in it is lost or skipped by libpng's longjmp on error.
struct PngRead {
    std::span<const std::uint8_t> data;
    std::size_t at = 0;
    std::uint64_t limit = 0;
    std::uint64_t libpng_bytes = 0;  // live allocations of libpng and zlib, headers included
    std::uint64_t pixel_bytes = 0;   // the picture, once reserved
    bool over_limit = false;
    std::uint32_t width = 0, height = 0;
    char message[256] = "";
};

// Each allocation carries its size in front, so the count falls again when libpng frees.
constexpr std::size_t kHeader = alignof(std::max_align_t);

png_voidp counted_malloc(png_structp png, png_alloc_size_t size) {
    auto* r = static_cast<PngRead*>(png_get_mem_ptr(png));
    const std::uint64_t total = r->libpng_bytes + r->pixel_bytes;
    if (size > r->limit || total + size + kHeader > r->limit) {
        r->over_limit = true;
        return nullptr;
    }
    void* block = std::malloc(size + kHeader);
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    r->libpng_bytes += size + kHeader;
    return static_cast<char*>(block) + kHeader;
}

void counted_free(png_structp png, png_voidp p) {
    if (p == nullptr) return;
    auto* r = static_cast<PngRead*>(png_get_mem_ptr(png));
    char* block = static_cast<char*>(p) - kHeader;
    png_alloc_size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    r->libpng_bytes -= size + kHeader;
    std::free(block);
}

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
    auto* r = static_cast<PngRead*>(png_get_error_ptr(png));
    std::snprintf(r->message, sizeof r->message, "%s", message);
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_bytes(png_structp png, png_bytep out, std::size_t n) {
    auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
    if (r->data.size() - r->at < n) png_error(png, "Truncated PNG file");
    std::memcpy(out, r->data.data() + r->at, n);
    r->at += n;
}

// Ancillary chunks libpng knows but we never use: handled as unknown ones and skipped unread.
constexpr png_byte kSkipped[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0"
                                "tEXt\0tIME\0zTXt";
constexpr int kSkippedCount = static_cast<int>(sizeof kSkipped / 5);

// Row storage of the picture: 8-bit or 16-bit samples, as bytes for libpng.
png_bytep row_of(DecodedImage& out, std::size_t row_bytes, std::uint32_t y) {
    if (out.sixteen_bit) return reinterpret_cast<png_bytep>(out.samples16.data()) + std::size_t{y} * row_bytes;
    return out.samples8.data() + std::size_t{y} * row_bytes;
}

// Only plain values live in this frame: a longjmp back into it skips no destructor.
bool read_png(PngRead& r, DecodedImage& out) {
    png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &r, on_error, on_warning, &r, counted_malloc,
                                               counted_free);
    if (png == nullptr) {
        std::snprintf(r.message, sizeof r.message, "Image decoder out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        std::snprintf(r.message, sizeof r.message, "Image decoder out of memory");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &r, read_bytes);
    // The memory count is the limit; libpng's default of a million pixels a side is not ours.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_chunk_cache_max(png, 64);
    png_set_chunk_malloc_max(png, 1 << 20);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, kSkippedCount);

    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colour, nullptr, nullptr, nullptr);
    r.width = width;
    r.height = height;
    const bool keyed = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    unsigned channels = (colour & PNG_COLOR_MASK_PALETTE) != 0 ? 3 : (colour & PNG_COLOR_MASK_COLOR) != 0 ? 3 : 1;
    if ((colour & PNG_COLOR_MASK_ALPHA) != 0 || keyed) ++channels;
    out.width = width;
    out.height = height;
    out.channels = channels;
    out.sixteen_bit = depth == 16;

    png_set_expand(png);  // palette to RGB(A), gray below 8 bits to 8, tRNS to alpha
    if (out.sixteen_bit) png_set_swap(png);  // host byte order
    const int passes = png_set_interlace_handling(png);

    // libpng allocates two rows of its own when it starts reading rows, and zlib its window; refuse
    // before any of it when the picture cannot fit.
    const std::uint64_t row_bytes = std::uint64_t{width} * channels * (out.sixteen_bit ? 2 : 1);
    const std::uint64_t need = row_bytes * height + 2 * (row_bytes + 64) + (64 << 10) + r.libpng_bytes;
    if (need > r.limit) {
        r.over_limit = true;
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    r.pixel_bytes = row_bytes * height;
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != row_bytes) png_error(png, "Unexpected row layout after expansion");
    try {
        const std::size_t samples = static_cast<std::size_t>(std::uint64_t{width} * height * channels);
        if (out.sixteen_bit)
            out.samples16.resize(samples);
        else
            out.samples8.resize(samples);
    } catch (const std::bad_alloc&) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::snprintf(r.message, sizeof r.message, "Image decoder out of memory");
        return false;
    }
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row_of(out, row_bytes, y), nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace

Result<DecodedImage> decode_png(std::span<const std::uint8_t> data, std::uint64_t memory_limit) {
    PngRead r;
    r.data = data;
    r.limit = memory_limit;
    DecodedImage out;
    if (read_png(r, out)) return out;
    if (r.over_limit) return std::unexpected(too_large_to_decode(r.width, r.height, memory_limit));
    return fail("{}", r.message[0] != '\0' ? r.message : "Invalid PNG image");
}

}  // namespace vantrel::render
