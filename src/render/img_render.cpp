#include "render/img_render.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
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

// Four lanes of SSE width (a GCC and clang vector extension): the default optimisation level does
// not vectorise loops of unknown length, and these two passes are most of a render's own cost.
using Lanes = float __attribute__((vector_size(16)));
using Lanes16 = std::uint16_t __attribute__((vector_size(8)));
using LanesInt = std::int32_t __attribute__((vector_size(16)));

Lanes load(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
Lanes load(const std::uint16_t* p) {
    Lanes16 v;
    std::memcpy(&v, p, sizeof v);
    // Through signed 32 bits: the widening and the conversion are single instructions that way.
    return __builtin_convertvector(__builtin_convertvector(v, LanesInt), Lanes);
}
void store(float* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

// Resamples rows of `channels` interleaved samples (1 or 4), `w` pixels each, to the virtual size
// given by the taps and returns the window they select (cw x ch pixels, interleaved likewise).
// Vertical first: whole rows scaled and summed, four lanes at a time.
template <class Sample>
std::vector<float> resample(const Sample* src, std::uint32_t w, unsigned channels, const Taps& tx, const Taps& ty,
                            std::uint32_t cw, std::uint32_t ch) {
    const std::size_t row_len = std::size_t{w} * channels;
    std::vector<float> out(std::size_t{cw} * ch * channels);
    std::vector<float> column(row_len);
    float* col = column.data();
    for (std::uint32_t y = 0; y < ch; ++y) {
        std::fill(column.begin(), column.end(), 0.0f);
        const float* wy = ty.weights.data() + ty.offset[y];
        const Sample* rows = src + std::size_t{ty.first[y]} * row_len;
        std::uint32_t k = 0;
        // Two source rows a sweep: half the loads and stores of the running sums.
        for (; k + 2 <= ty.size[y]; k += 2) {
            const float w0 = wy[k], w1 = wy[k + 1];
            const Sample* r0 = rows + std::size_t{k} * row_len;
            const Sample* r1 = r0 + row_len;
            std::size_t i = 0;
            for (; i + 4 <= row_len; i += 4) store(col + i, load(col + i) + w0 * load(r0 + i) + w1 * load(r1 + i));
            for (; i < row_len; ++i) col[i] += w0 * static_cast<float>(r0[i]) + w1 * static_cast<float>(r1[i]);
        }
        if (k < ty.size[y]) {
            const float w0 = wy[k];
            const Sample* r0 = rows + std::size_t{k} * row_len;
            std::size_t i = 0;
            for (; i + 4 <= row_len; i += 4) store(col + i, load(col + i) + w0 * load(r0 + i));
            for (; i < row_len; ++i) col[i] += w0 * static_cast<float>(r0[i]);
        }
        float* dst = out.data() + std::size_t{y} * cw * channels;
        for (std::uint32_t x = 0; x < cw; ++x) {
            const float* wx = tx.weights.data() + tx.offset[x];
            const float* in = col + std::size_t{tx.first[x]} * channels;
            if (channels == 4) {
                Lanes sum{};
                for (std::uint32_t k = 0; k < tx.size[x]; ++k) sum += wx[k] * load(in + 4 * k);
                store(dst + 4 * x, sum);
            } else {
                float sum = 0;
                for (std::uint32_t k = 0; k < tx.size[x]; ++k) sum += wx[k] * in[k];
                dst[x] = sum;
            }
        }
    }
    return out;
}

// Gray by the 0.2126 / 0.7152 / 0.0722 weights (0 to 255), taken before resampling: both are linear,
// and one plane resamples four times faster than four channels.
std::vector<float> gray_plane(const DecodedImage& img) {
    std::vector<float> gray(std::size_t{img.width} * img.height);
    const std::uint16_t* px = img.rgba.data();
    constexpr float k = 1.0f / 257;
    for (float& g : gray) {
        g = (0.2126f * k) * px[0] + (0.7152f * k) * px[1] + (0.0722f * k) * px[2];
        px += 4;
    }
    return gray;
}

// Scales the image to the virtual size nw x nh and returns the window of cw x ch at (x0, y0): one gray
// plane (0 to 255), or with `rgba` the four channels interleaved in the decoder's 16-bit range.
// Empty when the window or the image is.
std::vector<float> resize(const DecodedImage& img, bool rgba, std::uint32_t nw, std::uint32_t nh, std::uint32_t x0,
                          std::uint32_t y0, std::uint32_t cw, std::uint32_t ch) {
    if (cw == 0 || ch == 0 || img.width == 0 || img.height == 0) return {};
    const Taps tx = make_taps(img.width, nw, x0, cw);
    const Taps ty = make_taps(img.height, nh, y0, ch);
    if (rgba) return resample(img.rgba.data(), img.width, 4, tx, ty, cw, ch);
    const std::vector<float> gray = gray_plane(img);
    return resample(gray.data(), img.width, 1, tx, ty, cw, ch);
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
        gray = resize(img, false, nw, nh, x0, y0, gw, gh);
        for (float& g : gray) g = to_byte_rounded(g);
    } else if (fit == "contain") {
        const double s = pick_scale(sx, sy, false);
        const std::uint32_t nw = saturate_u32(std::round(img.width * s));
        const std::uint32_t nh = saturate_u32(std::round(img.height * s));
        const std::uint32_t cw = std::min(nw, tw), ch = std::min(nh, th);
        // Four float channels of the part that lands on the canvas, and the canvas itself.
        if (auto r = check_work_size(cw, ch, 20); !r) return std::unexpected(r.error());
        const std::uint32_t ox = nw < tw ? (tw - nw) / 2 : 0;
        const std::uint32_t oy = nh < th ? (th - nh) / 2 : 0;
        const std::vector<float> rgba = resize(img, true, nw, nh, 0, 0, cw, ch);
        gray.assign(std::size_t{tw} * th, 255.0f);
        for (std::size_t i = 0; i < rgba.size() / 4; ++i) {
            const float* px = rgba.data() + 4 * i;
            std::uint8_t c[4];
            for (int k = 0; k < 4; ++k) c[k] = to_byte_rounded(px[k] / 257);
            if (c[3] == 0) continue;
            float& dst = gray[std::size_t{i / cw + oy} * tw + i % cw + ox];
            if (c[3] != 255) {
                // "Over" onto the opaque canvas, channel by channel, each truncated to 8 bits.
                const float a = c[3] / 255.0f;
                const float under = dst / 255.0f;
                for (int k = 0; k < 3; ++k) c[k] = to_byte_truncated(255.0f * (c[k] / 255.0f * a + under * (1 - a)));
            }
            dst = static_cast<float>((2126u * c[0] + 7152u * c[1] + 722u * c[2]) / 10000u);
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
