#include "render/img_render.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include "core/base64.hpp"
#include "core/logging.hpp"
#include "render/bitmap.hpp"
#include "render/image_decoder.hpp"
#include "render/lanczos.hpp"

namespace vantrel::render {
namespace {

// A render refused for its size: over the allowance on its own, or over what the rest of the job left.
Error too_large(const Held& held, std::uint64_t need, std::uint64_t w, std::uint64_t h) {
    const MemoryBudget& budget = held.budget();
    if (saturating_add(need, held.bytes()) > budget.limit())
        return Error(fmt::format("Image too large: {}x{} dots exceed the {} MiB limit", w, h, budget.limit() >> 20));
    return Error(fmt::format("Image too large: {}x{} dots exceed the {} MiB left of the print job's {} MiB limit", w,
                             h, budget.left() >> 20, budget.limit() >> 20));
}

Error out_of_memory(std::uint64_t w, std::uint64_t h) {
    return Error(fmt::format("Out of memory rendering a {}x{} dot image", w, h));
}

// A gray image of w x h and its one-bit BMP file (rows padded to four bytes).
std::uint64_t gray_and_bmp_bytes(std::uint64_t w, std::uint64_t h) {
    return saturating_add(saturating_mul(w, h), saturating_add(62, saturating_mul(((w + 7) / 8 + 3) & ~std::uint64_t{3}, h)));
}

// Half away from zero: past the clamp the value is not negative, so adding a half and truncating
// rounds. NaN becomes 0.
std::uint8_t to_byte_rounded(float v) { return static_cast<std::uint8_t>((v > 0 ? std::min(v, 255.0f) : 0.0f) + 0.5f); }
std::uint8_t to_byte_truncated(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

// A sample to 8 bits, rounded.
std::uint8_t to8(std::uint8_t v) { return v; }
std::uint8_t to8(std::uint16_t v) { return static_cast<std::uint8_t>((v + 128u) / 257u); }

// The picture of a data URL; its samples stay counted in `held`. The file's bytes are counted while it
// decodes, and all that is left of the budget is set aside for the decoder, which counts its own
// allocations against that.
Result<DecodedImage> decode_source(std::string_view source, Held& held) {
    if (source.empty()) return fail("Empty image source");
    Held file(held.budget());
    auto bytes = decode_data_url(source);
    if (!bytes) return std::unexpected(bytes.error());
    if (!file.take(bytes->size())) return fail("Image file too large: {} bytes", bytes->size());
    const std::uint64_t room = held.budget().left();
    Held decoding(held.budget());
    decoding.take(room);
    auto img = decode_image(*bytes, room);
    std::vector<std::uint8_t>().swap(*bytes);
    file.reset();
    if (!img) return img;
    if (img->bytes() > room) return std::unexpected(too_large_to_decode(img->width, img->height, render_memory_limit));
    decoding.give_back(room - img->bytes());
    held = std::move(decoding);
    return img;
}

// From a sample's range to 0 to 255.
float sample_scale(const DecodedImage& img) { return img.sixteen_bit ? 1.0f / 257 : 1.0f; }

// Gray by the 0.2126 / 0.7152 / 0.0722 weights, brought to 0 to 255, alpha dropped. Folded in before
// resampling: both are linear, and one plane resamples several times faster than the channels.
ChannelMix gray_mix(const DecodedImage& img) {
    const float s = sample_scale(img);
    switch (img.channels) {
        case 2: return {s, 0, 0, 0};
        case 3:
        case 4: return {0.2126f * s, 0.7152f * s, 0.0722f * s, 0};
        default: return {1, 0, 0, 0};  // one channel: nothing to fold, scaled afterwards
    }
}

// The bytes resize() allocates.
std::uint64_t resize_bytes(const DecodedImage& img, bool channels, std::uint32_t nw, std::uint32_t nh,
                           std::uint32_t x0, std::uint32_t y0, std::uint32_t cw, std::uint32_t ch) {
    return resample_bytes(img.width, img.height, img.channels, {nw, nh, x0, y0, cw, ch}, !channels);
}

// Scales the image to the virtual size nw x nh and returns the window of cw x ch at (x0, y0): one gray
// plane (0 to 255), or with `channels` the image's own channels interleaved, in its sample range.
// Empty when the window or the image is.
std::vector<float> resize(const DecodedImage& img, bool channels, std::uint32_t nw, std::uint32_t nh,
                          std::uint32_t x0, std::uint32_t y0, std::uint32_t cw, std::uint32_t ch) {
    const ResampleWindow window{nw, nh, x0, y0, cw, ch};
    auto run = [&](const auto* samples) {
        using Sample = std::remove_cv_t<std::remove_pointer_t<decltype(samples)>>;
        const PlaneView<Sample> view{samples, img.width, img.height, img.channels};
        if (channels) return resample_lanczos3(view, window);
        std::vector<float> gray = resample_lanczos3(view, window, gray_mix(img));
        if (img.channels == 1 && img.sixteen_bit)
            for (float& g : gray) g *= sample_scale(img);
        return gray;
    };
    if (img.sixteen_bit) return run(img.samples16.data());
    return run(img.samples8.data());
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

// Lays the resampled cw x ch window (the image's channels, its sample range) onto the white gray
// canvas at (ox, oy): transparent pixels leave it white, opaque ones replace it, others are
// composited "over" it channel by channel, each truncated to 8 bits; gray by integer weights.
void composite(const std::vector<float>& px, const DecodedImage& img, std::uint32_t cw, std::uint32_t ch,
               std::vector<float>& canvas, std::uint32_t tw, std::uint32_t ox, std::uint32_t oy) {
    const unsigned n = img.channels;
    const float s = sample_scale(img);
    const float* p = px.data();
    for (std::uint32_t y = 0; y < ch; ++y) {
        float* row = canvas.data() + std::size_t{y + oy} * tw + ox;
        for (std::uint32_t x = 0; x < cw; ++x, p += n) {
            std::uint8_t c[4];
            c[0] = to_byte_rounded(p[0] * s);
            c[1] = n >= 3 ? to_byte_rounded(p[1] * s) : c[0];
            c[2] = n >= 3 ? to_byte_rounded(p[2] * s) : c[0];
            c[3] = img.has_alpha() ? to_byte_rounded(p[n - 1] * s) : 255;
            if (c[3] == 0) continue;
            if (c[3] != 255) {
                const float a = c[3] / 255.0f;
                const float under = row[x] / 255.0f;
                for (int k = 0; k < 3; ++k) c[k] = to_byte_truncated(255.0f * (c[k] / 255.0f * a + under * (1 - a)));
            }
            row[x] = static_cast<float>((2126u * c[0] + 7152u * c[1] + 722u * c[2]) / 10000u);
        }
    }
}

// TSPL flattening of the nearest pixels onto white by alpha, red channel only, into `out`.
template <class Sample>
void flatten_nearest(const Sample* samples, const DecodedImage& img, GrayImage& out,
                     const std::vector<std::uint32_t>& src_x) {
    const unsigned n = img.channels;
    const bool alpha = img.has_alpha();
    auto flat = [&](const Sample* px) {
        const float a = alpha ? to8(px[n - 1]) / 255.0f : 1.0f;
        // Never negative and at most 255, so adding a half and truncating rounds half away from zero.
        return static_cast<std::uint8_t>((1 - a) * 255 + to8(px[0]) * a + 0.5f);
    };
    const std::uint32_t tw = out.width, th = out.height;
    std::uint64_t previous = std::numeric_limits<std::uint64_t>::max();
    for (std::uint32_t y = 0; y < th; ++y) {
        const auto sy = std::min<std::uint64_t>((2ull * y + 1) * img.height / (2ull * th), img.height - 1);
        std::uint8_t* dst = out.pixels.data() + std::size_t{y} * tw;
        if (sy == previous) {  // a row picked twice is copied
            std::memcpy(dst, dst - tw, tw);
            continue;
        }
        const Sample* row = samples + sy * img.width * n;
        for (std::uint32_t x = 0; x < tw; ++x) dst[x] = flat(row + std::size_t{src_x[x]} * n);
        previous = sy;
    }
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_data_url(std::string_view source) {
    const auto comma = source.find(',');
    if (comma == std::string_view::npos) return fail("Invalid data URL: no comma separator");
    return base64_decode(source.substr(comma + 1));
}

namespace {

Result<RenderedBmp> fit_and_dither(std::string_view source, std::uint32_t dpi, std::string_view fit,
                                   double box_width_mm, double box_height_mm, Held& held) {
    auto decoded = decode_source(source, held);
    if (!decoded) return std::unexpected(decoded.error());
    const DecodedImage& img = *decoded;

    const std::uint32_t tw = mm_to_dots(box_width_mm, dpi);
    const std::uint32_t th = mm_to_dots(box_height_mm, dpi);
    const double sx = static_cast<double>(tw) / img.width;
    const double sy = static_cast<double>(th) / img.height;

    // Every buffer below is counted before the first is made: the resampler's tables and planes, the
    // float gray image (tw x th, or the cut-out's size), the gray bytes and the BMP.
    std::uint32_t gw = tw, gh = th;
    std::uint32_t nw = tw, nh = th, x0 = 0, y0 = 0;
    std::uint64_t need = 0;
    if (fit == "cover" || fit == "contain") {
        const double s = pick_scale(sx, sy, fit == "cover");
        nw = saturate<std::uint32_t>(std::round(img.width * s));
        nh = saturate<std::uint32_t>(std::round(img.height * s));
    }
    if (fit == "cover") {
        x0 = nw > tw ? (nw - tw) / 2 : 0;
        y0 = nh > th ? (nh - th) / 2 : 0;
        gw = std::min(tw, nw - x0);
        gh = std::min(th, nh - y0);
        need = resize_bytes(img, false, nw, nh, x0, y0, gw, gh);
    } else if (fit == "contain") {
        need = saturating_add(resize_bytes(img, true, nw, nh, 0, 0, std::min(nw, tw), std::min(nh, th)),
                   saturating_mul(saturating_mul(tw, th), sizeof(float)));
    } else {
        need = resize_bytes(img, false, tw, th, 0, 0, tw, th);
    }
    need = saturating_add(need, gray_and_bmp_bytes(gw, gh));
    if (!held.take(need)) return std::unexpected(too_large(held, need, tw, th));

    std::vector<float> gray;
    try {
        if (fit == "contain") {
            const std::uint32_t cw = std::min(nw, tw), ch = std::min(nh, th);
            const std::uint32_t ox = nw < tw ? (tw - nw) / 2 : 0;
            const std::uint32_t oy = nh < th ? (th - nh) / 2 : 0;
            const std::vector<float> px = resize(img, true, nw, nh, 0, 0, cw, ch);
            gray.assign(std::size_t{tw} * th, 255.0f);
            if (!px.empty()) composite(px, img, cw, ch, gray, tw, ox, oy);
        } else {
            gray = resize(img, false, nw, nh, x0, y0, gw, gh);
            for (float& g : gray) g = to_byte_rounded(g);
        }
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory(tw, th));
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

Result<RenderedBmp> scale_and_threshold(std::string_view source, std::uint32_t target_width,
                                        std::uint32_t target_height, Held& held) {
    auto decoded = decode_source(source, held);
    if (!decoded) return std::unexpected(decoded.error());
    const DecodedImage& img = *decoded;
    const std::uint32_t tw = target_width != 0 ? target_width : img.width;
    const std::uint32_t th = target_height != 0 ? target_height : img.height;
    // The column map, the gray image and the BMP.
    const std::uint64_t need = saturating_add(saturating_mul(tw, sizeof(std::uint32_t)), gray_and_bmp_bytes(tw, th));
    if (!held.take(need)) return std::unexpected(too_large(held, need, tw, th));

    // Only the pixels the nearest-neighbour sampling picks are flattened onto white.
    GrayImage out(tw, th);
    if (img.width != 0 && img.height != 0) {
        std::vector<std::uint32_t> src_x(tw);
        for (std::uint32_t x = 0; x < tw; ++x)
            src_x[x] = static_cast<std::uint32_t>(std::min<std::uint64_t>((2ull * x + 1) * img.width / (2ull * tw), img.width - 1));
        if (img.sixteen_bit)
            flatten_nearest(img.samples16.data(), img, out, src_x);
        else
            flatten_nearest(img.samples8.data(), img, out, src_x);
    }
    RenderedBmp result{tw, th, threshold_to_mono(out, 128)};
    logger("vantrel::render::img_render").info("DataURL → {}x{} BMP ({} bytes)", tw, th, result.bmp.size());
    return result;
}

Error image_out_of_memory() { return Error("Out of memory rendering an image"); }

}  // namespace

Result<RenderedBmp> render_image_to_bmp(std::string_view source, std::uint32_t dpi, std::string_view fit,
                                        double box_width_mm, double box_height_mm, MemoryBudget& budget) {
    return counted_render(
        budget, [&](Held& held) { return fit_and_dither(source, dpi, fit, box_width_mm, box_height_mm, held); },
        image_out_of_memory);
}

Result<RenderedBmp> render_image_to_bmp(std::string_view source, std::uint32_t dpi, std::string_view fit,
                                        double box_width_mm, double box_height_mm) {
    MemoryBudget budget;
    return render_image_to_bmp(source, dpi, fit, box_width_mm, box_height_mm, budget);
}

Result<RenderedBmp> render_data_url_to_bmp(std::string_view source, std::uint32_t target_width,
                                           std::uint32_t target_height, MemoryBudget& budget) {
    return counted_render(
        budget, [&](Held& held) { return scale_and_threshold(source, target_width, target_height, held); },
        image_out_of_memory);
}

Result<RenderedBmp> render_data_url_to_bmp(std::string_view source, std::uint32_t target_width,
                                           std::uint32_t target_height) {
    MemoryBudget budget;
    return render_data_url_to_bmp(source, target_width, target_height, budget);
}

}  // namespace vantrel::render
