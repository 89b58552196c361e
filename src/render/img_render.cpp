#include "render/img_render.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "core/base64.hpp"
#include "core/logging.hpp"
#include "render/bitmap.hpp"
#include "render/image_decoder.hpp"

namespace vantrel::render {
namespace {

// Our own working buffers (float planes, gray canvases) stay under the decoder's limit too.
constexpr std::uint64_t work_memory_limit = decode_memory_limit;

Result<void> check_work_size(std::uint64_t w, std::uint64_t h, std::uint64_t bytes_per_pixel) {
    if (w != 0 && h > work_memory_limit / bytes_per_pixel / w)
        return fail("Image too large: {}x{} dots exceed the 512 MiB limit", w, h);
    return {};
}

std::uint32_t saturate_u32(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

std::uint32_t mm_to_dots(double mm, std::uint32_t dpi) { return saturate_u32(std::round(mm * dpi / 25.4)); }

std::uint8_t to_byte_rounded(float v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); }
std::uint8_t to_byte_truncated(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

// 16-bit sample to 8 bits, rounded.
std::uint8_t to8(std::uint16_t v) { return static_cast<std::uint8_t>((v + 128u) / 257u); }

Result<DecodedImage> decode_source(std::string_view source) {
    if (source.empty()) return fail("Empty image source");
    auto bytes = decode_data_url(source);
    if (!bytes) return std::unexpected(bytes.error());
    return decode_image(*bytes);
}

// ---- separable Lanczos-3 over float planes ----

double lanczos3(double x) {
    if (x == 0) return 1;
    if (x <= -3 || x >= 3) return 0;
    const double px = std::numbers::pi * x;
    return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
}

// Weights of the source samples for output indices [begin, begin + count) of a src -> dst scale.
struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> size;
    std::vector<std::uint32_t> offset;  // into weights
    std::vector<float> weights;
};

Taps make_taps(std::uint32_t src, std::uint32_t dst, std::uint32_t begin, std::uint32_t count) {
    Taps t;
    t.first.reserve(count);
    t.size.reserve(count);
    t.offset.reserve(count);
    const double scale = static_cast<double>(dst) / src;
    const double widen = std::max(1.0, 1.0 / scale);  // stretch the kernel when shrinking
    const double support = 3 * widen;
    for (std::uint32_t i = begin; i < begin + count; ++i) {
        const double centre = (i + 0.5) / scale;
        const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(centre - support)));
        const auto hi = static_cast<std::int64_t>(std::min<double>(src, std::ceil(centre + support)));
        const std::size_t at = t.weights.size();
        double sum = 0;
        for (std::int64_t j = lo; j < hi; ++j) {
            const double w = lanczos3((static_cast<double>(j) + 0.5 - centre) / widen);
            t.weights.push_back(static_cast<float>(w));
            sum += w;
        }
        std::uint32_t first = static_cast<std::uint32_t>(lo);
        std::uint32_t n = static_cast<std::uint32_t>(std::max<std::int64_t>(hi - lo, 0));
        if (sum == 0 || n == 0) {  // degenerate: take the nearest sample
            t.weights.resize(at);
            t.weights.push_back(1);
            first = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(0.0, std::floor(centre))), src - 1);
            n = 1;
        } else {
            for (std::size_t k = at; k < t.weights.size(); ++k) t.weights[k] = static_cast<float>(t.weights[k] / sum);
        }
        t.first.push_back(first);
        t.size.push_back(n);
        t.offset.push_back(static_cast<std::uint32_t>(at));
    }
    return t;
}

// Resizes a w x h plane to the virtual size nw x nh and returns its window at (x0, y0) of cw x ch.
std::vector<float> resize_plane(const std::vector<float>& src, std::uint32_t w, const Taps& tx,
                                const Taps& ty, std::uint32_t cw, std::uint32_t ch) {
    std::vector<float> out(std::size_t{cw} * ch);
    std::vector<float> column_pass(w);
    for (std::uint32_t y = 0; y < ch; ++y) {
        // Vertical first: whole rows scaled and summed, which vectorises well.
        std::fill(column_pass.begin(), column_pass.end(), 0.0f);
        const float* wy = ty.weights.data() + ty.offset[y];
        for (std::uint32_t k = 0; k < ty.size[y]; ++k) {
            const float weight = wy[k];
            const float* row = src.data() + std::size_t{ty.first[y] + k} * w;
            for (std::uint32_t x = 0; x < w; ++x) column_pass[x] += weight * row[x];
        }
        float* dst = out.data() + std::size_t{y} * cw;
        for (std::uint32_t x = 0; x < cw; ++x) {
            const float* wx = tx.weights.data() + tx.offset[x];
            const float* in = column_pass.data() + tx.first[x];
            float sum = 0;
            for (std::uint32_t k = 0; k < tx.size[x]; ++k) sum += wx[k] * in[k];
            dst[x] = sum;
        }
    }
    return out;
}

struct Planes {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<float> gray;   // 0..255
    std::vector<float> alpha;  // 0..255, empty when not needed
};

// Gray by the 0.2126 / 0.7152 / 0.0722 weights, taken before resampling: both are linear, and one
// plane resamples three times faster than three.
Planes gray_planes(const DecodedImage& img, bool keep_alpha) {
    Planes p{img.width, img.height, {}, {}};
    const std::size_t n = std::size_t{img.width} * img.height;
    p.gray.resize(n);
    keep_alpha = keep_alpha && img.has_alpha;
    if (keep_alpha) p.alpha.resize(n);
    const std::uint16_t* px = img.rgba.data();
    constexpr float k = 1.0f / 257;
    for (std::size_t i = 0; i < n; ++i, px += 4) {
        p.gray[i] = (0.2126f * px[0] + 0.7152f * px[1] + 0.0722f * px[2]) * k;
        if (keep_alpha) p.alpha[i] = px[3] * k;
    }
    return p;
}

Planes resize(const Planes& in, std::uint32_t nw, std::uint32_t nh, std::uint32_t x0, std::uint32_t y0,
              std::uint32_t cw, std::uint32_t ch) {
    Planes out{cw, ch, {}, {}};
    if (cw == 0 || ch == 0 || in.width == 0 || in.height == 0) {
        out.width = out.height = 0;
        return out;
    }
    const Taps tx = make_taps(in.width, nw, x0, cw);
    const Taps ty = make_taps(in.height, nh, y0, ch);
    out.gray = resize_plane(in.gray, in.width, tx, ty, cw, ch);
    if (!in.alpha.empty()) out.alpha = resize_plane(in.alpha, in.width, tx, ty, cw, ch);
    return out;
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
        const std::uint32_t nw = saturate_u32(std::round(img.width * s));
        const std::uint32_t nh = saturate_u32(std::round(img.height * s));
        const std::uint32_t x0 = nw > tw ? (nw - tw) / 2 : 0;
        const std::uint32_t y0 = nh > th ? (nh - th) / 2 : 0;
        gw = std::min(tw, nw - x0);
        gh = std::min(th, nh - y0);
        Planes p = resize(gray_planes(img, false), nw, nh, x0, y0, gw, gh);
        gray = std::move(p.gray);
        for (float& g : gray) g = to_byte_rounded(g);
    } else if (fit == "contain") {
        const double s = pick_scale(sx, sy, false);
        const std::uint32_t nw = saturate_u32(std::round(img.width * s));
        const std::uint32_t nh = saturate_u32(std::round(img.height * s));
        if (auto r = check_work_size(std::min(nw, tw), std::min(nh, th), 8); !r) return std::unexpected(r.error());
        const std::uint32_t ox = nw < tw ? (tw - nw) / 2 : 0;
        const std::uint32_t oy = nh < th ? (th - nh) / 2 : 0;
        // Only the part that lands on the canvas is computed.
        const Planes p = resize(gray_planes(img, true), nw, nh, 0, 0, std::min(nw, tw), std::min(nh, th));
        gray.assign(std::size_t{tw} * th, 255.0f);
        for (std::uint32_t y = 0; y < p.height; ++y) {
            for (std::uint32_t x = 0; x < p.width; ++x) {
                const std::size_t i = std::size_t{y} * p.width + x;
                float& dst = gray[std::size_t{y + oy} * tw + x + ox];
                const std::uint8_t a8 = p.alpha.empty() ? 255 : to_byte_rounded(p.alpha[i]);
                const std::uint8_t g8 = to_byte_rounded(p.gray[i]);
                if (a8 == 0) continue;
                if (a8 == 255) {
                    dst = g8;
                } else {
                    const float a = a8 / 255.0f;
                    dst = to_byte_truncated(g8 * a + dst * (1 - a));
                }
            }
        }
    } else {
        Planes p = resize(gray_planes(img, false), tw, th, 0, 0, tw, th);
        gray = std::move(p.gray);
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

    // Flattened onto white by alpha; only the red channel counts.
    std::vector<std::uint8_t> flat(std::size_t{img.width} * img.height);
    const std::uint16_t* px = img.rgba.data();
    for (std::size_t i = 0; i < flat.size(); ++i, px += 4) {
        const float a = to8(px[3]) / 255.0f;
        // Never negative and at most 255, so adding a half and truncating rounds half away from zero.
        flat[i] = static_cast<std::uint8_t>((1 - a) * 255 + to8(px[0]) * a + 0.5f);
    }

    GrayImage out(tw, th);
    if (img.width != 0 && img.height != 0) {
        std::vector<std::uint32_t> src_x(tw);
        for (std::uint32_t x = 0; x < tw; ++x)
            src_x[x] = static_cast<std::uint32_t>(std::min<std::uint64_t>((2ull * x + 1) * img.width / (2ull * tw), img.width - 1));
        for (std::uint32_t y = 0; y < th; ++y) {
            const auto sy = std::min<std::uint64_t>((2ull * y + 1) * img.height / (2ull * th), img.height - 1);
            const std::uint8_t* row = flat.data() + sy * img.width;
            std::uint8_t* dst = out.pixels.data() + std::size_t{y} * tw;
            for (std::uint32_t x = 0; x < tw; ++x) dst[x] = row[src_x[x]];
        }
    }
    RenderedBmp result{tw, th, threshold_to_mono(out, 128)};
    logger("vantrel::render::img_render").info("DataURL → {}x{} BMP ({} bytes)", tw, th, result.bmp.size());
    return result;
}

}  // namespace vantrel::render
