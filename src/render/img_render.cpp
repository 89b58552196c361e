#include "render/img_render.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/base64.hpp"
#include "core/logging.hpp"
#include "render/bitmap.hpp"
#include "render/image_decoder.hpp"
#include "render/lanczos.hpp"

namespace vantrel::render {
namespace {

// Our own working buffers (float planes, gray canvases) stay under the decoder's limit too.
constexpr std::uint64_t work_memory_limit = decode_memory_limit;

Result<void> check_work_size(std::uint64_t w, std::uint64_t h, std::uint64_t bytes_per_pixel) {
    if (w != 0 && h > work_memory_limit / bytes_per_pixel / w)
        return fail("Image too large: {}x{} dots exceed the 512 MiB limit", w, h);
    return {};
}


// Half away from zero: past the clamp the value is not negative, so adding a half and truncating
// rounds. NaN becomes 0.
std::uint8_t to_byte_rounded(float v) { return static_cast<std::uint8_t>((v > 0 ? std::min(v, 255.0f) : 0.0f) + 0.5f); }
std::uint8_t to_byte_truncated(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

// 16-bit sample to 8 bits, rounded.
std::uint8_t to8(std::uint16_t v) { return static_cast<std::uint8_t>((v + 128u) / 257u); }

Result<DecodedImage> decode_source(std::string_view source) {
    if (source.empty()) return fail("Empty image source");
    auto bytes = decode_data_url(source);
    if (!bytes) return std::unexpected(bytes.error());
    return decode_image(*bytes);
}

// Gray by the 0.2126 / 0.7152 / 0.0722 weights, from 16-bit samples to 0 to 255. Folded in before
// resampling: both are linear, and one plane resamples four times faster than four channels.
constexpr ChannelMix gray_of_rgba{0.2126f / 257, 0.7152f / 257, 0.0722f / 257, 0};

// Scales the image to the virtual size nw x nh and returns the window of cw x ch at (x0, y0): one gray
// plane (0 to 255), or with `rgba` the four channels interleaved in the decoder's 16-bit range.
// Empty when the window or the image is.
std::vector<float> resize(const DecodedImage& img, bool rgba, std::uint32_t nw, std::uint32_t nh, std::uint32_t x0,
                          std::uint32_t y0, std::uint32_t cw, std::uint32_t ch) {
    const PlaneView<std::uint16_t> view{img.rgba.data(), img.width, img.height, 4};
    const ResampleWindow window{nw, nh, x0, y0, cw, ch};
    if (rgba) return resample_lanczos3(view, window);
    return resample_lanczos3(view, window, gray_of_rgba);
}

// The larger or smaller of two scales, where a scale that is not a number yields to the other.
double pick_scale(double a, double b, bool larger) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return larger ? std::max(a, b) : std::min(a, b);
}

void floyd_steinberg(std::vector<float>& v, std::uint32_t w, std::uint32_t h) {
    for (std::uint32_t y = 0; y < h; ++y) {
        float* row = v.data() + std::size_t{y} * w;
        float* below = y + 1 < h ? row + w : nullptr;
        for (std::uint32_t x = 0; x < w; ++x) {
            const float old = row[x];
            const float now = old > 127.5f ? 255.0f : 0.0f;
            const float err = old - now;
            row[x] = now;
            if (x + 1 < w) row[x + 1] += err * 7 * 0.0625f;
            if (below != nullptr) {
                if (x > 0) below[x - 1] += err * 3 * 0.0625f;
                below[x] += err * 5 * 0.0625f;
                if (x + 1 < w) below[x + 1] += err * 0.0625f;
            }
        }
    }
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_data_url(std::string_view source) {
    const auto comma = source.find(',');
    if (comma == std::string_view::npos) return fail("Invalid data URL: no comma separator");
    return base64_decode(source.substr(comma + 1));
}

Result<RenderedBmp> render_image_to_bmp(std::string_view source, std::uint32_t dpi, std::string_view fit,
                                        double box_width_mm, double box_height_mm) {
    auto decoded = decode_source(source);
    if (!decoded) return std::unexpected(decoded.error());
    const DecodedImage& img = *decoded;

    const std::uint32_t tw = mm_to_dots(box_width_mm, dpi);
    const std::uint32_t th = mm_to_dots(box_height_mm, dpi);
    if (auto r = check_work_size(tw, th, 8); !r) return std::unexpected(r.error());
    const double sx = static_cast<double>(tw) / img.width;
    const double sy = static_cast<double>(th) / img.height;

    std::vector<float> gray;  // tw x th (or the cut-out's size), 8-bit values held as floats
    std::uint32_t gw = tw, gh = th;
    if (fit == "cover") {
        const double s = pick_scale(sx, sy, true);
        const std::uint32_t nw = saturate<std::uint32_t>(std::round(img.width * s));
        const std::uint32_t nh = saturate<std::uint32_t>(std::round(img.height * s));
        const std::uint32_t x0 = nw > tw ? (nw - tw) / 2 : 0;
        const std::uint32_t y0 = nh > th ? (nh - th) / 2 : 0;
        gw = std::min(tw, nw - x0);
        gh = std::min(th, nh - y0);
        gray = resize(img, false, nw, nh, x0, y0, gw, gh);
        for (float& g : gray) g = to_byte_rounded(g);
    } else if (fit == "contain") {
        const double s = pick_scale(sx, sy, false);
        const std::uint32_t nw = saturate<std::uint32_t>(std::round(img.width * s));
        const std::uint32_t nh = saturate<std::uint32_t>(std::round(img.height * s));
        const std::uint32_t cw = std::min(nw, tw), ch = std::min(nh, th);
        // Four float channels of the part that lands on the canvas, and the canvas itself.
        if (auto r = check_work_size(cw, ch, 20); !r) return std::unexpected(r.error());
        const std::uint32_t ox = nw < tw ? (tw - nw) / 2 : 0;
        const std::uint32_t oy = nh < th ? (th - nh) / 2 : 0;
        const std::vector<float> rgba = resize(img, true, nw, nh, 0, 0, cw, ch);
        gray.assign(std::size_t{tw} * th, 255.0f);
        const float* px = rgba.data();
        for (std::uint32_t y = 0; y < ch && !rgba.empty(); ++y) {
            float* row = gray.data() + std::size_t{y + oy} * tw + ox;
            for (std::uint32_t x = 0; x < cw; ++x, px += 4) {
                std::uint8_t c[4];
                for (int k = 0; k < 4; ++k) c[k] = to_byte_rounded(px[k] * (1.0f / 257));
                if (c[3] == 0) continue;
                if (c[3] != 255) {
                    // "Over" onto the opaque canvas, channel by channel, each truncated to 8 bits.
                    const float a = c[3] / 255.0f;
                    const float under = row[x] / 255.0f;
                    for (int k = 0; k < 3; ++k)
                        c[k] = to_byte_truncated(255.0f * (c[k] / 255.0f * a + under * (1 - a)));
                }
                row[x] = static_cast<float>((2126u * c[0] + 7152u * c[1] + 722u * c[2]) / 10000u);
            }
        }
    } else {
        gray = resize(img, false, tw, th, 0, 0, tw, th);
        for (float& g : gray) g = to_byte_rounded(g);
    }
    if (gray.size() != std::size_t{gw} * gh) gw = gh = 0, gray.clear();

    floyd_steinberg(gray, gw, gh);
    GrayImage out(gw, gh);
    for (std::size_t i = 0; i < gray.size(); ++i) out.pixels[i] = to_byte_truncated(gray[i]);
    RenderedBmp result{gw, gh, threshold_to_mono(out, 128)};
    logger("vantrel::render::img_render")
        .info("Image → {}x{} BMP ({} bytes, fit={})", tw, th, result.bmp.size(), fit);
    return result;
}

Result<RenderedBmp> render_data_url_to_bmp(std::string_view source, std::uint32_t target_width,
                                           std::uint32_t target_height) {
    auto decoded = decode_source(source);
    if (!decoded) return std::unexpected(decoded.error());
    const DecodedImage& img = *decoded;
    const std::uint32_t tw = target_width != 0 ? target_width : img.width;
    const std::uint32_t th = target_height != 0 ? target_height : img.height;
    if (auto r = check_work_size(tw, th, 2); !r) return std::unexpected(r.error());

    // Flattened onto white by alpha; only the red channel counts. Only the pixels the nearest-neighbour
    // sampling picks are flattened, and a row picked twice is copied.
    auto flat = [](const std::uint16_t* px) {
        const float a = to8(px[3]) / 255.0f;
        // Never negative and at most 255, so adding a half and truncating rounds half away from zero.
        return static_cast<std::uint8_t>((1 - a) * 255 + to8(px[0]) * a + 0.5f);
    };
    GrayImage out(tw, th);
    if (img.width != 0 && img.height != 0) {
        std::vector<std::uint32_t> src_x(tw);
        for (std::uint32_t x = 0; x < tw; ++x)
            src_x[x] = static_cast<std::uint32_t>(std::min<std::uint64_t>((2ull * x + 1) * img.width / (2ull * tw), img.width - 1));
        std::uint64_t previous = std::numeric_limits<std::uint64_t>::max();
        for (std::uint32_t y = 0; y < th; ++y) {
            const auto sy = std::min<std::uint64_t>((2ull * y + 1) * img.height / (2ull * th), img.height - 1);
            std::uint8_t* dst = out.pixels.data() + std::size_t{y} * tw;
            if (sy == previous) {
                std::memcpy(dst, dst - tw, tw);
                continue;
            }
            const std::uint16_t* row = img.rgba.data() + sy * img.width * 4;
            for (std::uint32_t x = 0; x < tw; ++x) dst[x] = flat(row + std::size_t{src_x[x]} * 4);
            previous = sy;
        }
    }
    RenderedBmp result{tw, th, threshold_to_mono(out, 128)};
    logger("vantrel::render::img_render").info("DataURL → {}x{} BMP ({} bytes)", tw, th, result.bmp.size());
    return result;
}

}  // namespace vantrel::render
