#include "render/lanczos.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace vantrel::render {
namespace {

constexpr double kRadius = 3.0;

double lanczos3(double x) {
    x = std::abs(x);
    if (x < 1e-12) return 1.0;
    if (x >= kRadius) return 0.0;
    double pix = std::numbers::pi * x;
    return kRadius * std::sin(pix) * std::sin(pix / kRadius) / (pix * pix);
}

// For each output position along one axis: the first source index and the normalised weights.
struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<std::uint32_t> offset;  // into weights
    std::vector<float> weights;
};

Taps make_taps(std::uint32_t in, std::uint32_t out) {
    Taps taps;
    taps.first.resize(out);
    taps.count.resize(out);
    taps.offset.resize(out);
    double scale = static_cast<double>(in) / out;
    double stretch = std::max(scale, 1.0);
    double support = kRadius * stretch;
    std::vector<double> raw;
    for (std::uint32_t i = 0; i < out; ++i) {
        double centre = (i + 0.5) * scale;
        auto lo = static_cast<std::int64_t>(std::floor(centre - support));
        auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
        lo = std::max<std::int64_t>(lo, 0);
        hi = std::min<std::int64_t>(hi, static_cast<std::int64_t>(in) - 1);
        raw.clear();
        double sum = 0;
        for (std::int64_t j = lo; j <= hi; ++j) {
            double w = lanczos3((static_cast<double>(j) + 0.5 - centre) / stretch);
            raw.push_back(w);
            sum += w;
        }
        taps.first[i] = static_cast<std::uint32_t>(lo);
        taps.count[i] = static_cast<std::uint32_t>(raw.size());
        taps.offset[i] = static_cast<std::uint32_t>(taps.weights.size());
        for (double w : raw) taps.weights.push_back(static_cast<float>(sum != 0 ? w / sum : 0));
    }
    return taps;
}

}  // namespace

GrayImage resize_lanczos3(const GrayImage& image, std::uint32_t width, std::uint32_t height) {
    GrayImage out(width, height, 255);
    if (image.width == 0 || image.height == 0) return out;

    // Horizontal pass into floats (image.height x width), then vertical pass into the output.
    Taps horizontal = make_taps(image.width, width);
    std::vector<float> middle(static_cast<std::size_t>(image.height) * width);
    std::vector<float> row(image.width);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* src_row = image.pixels.data() + static_cast<std::size_t>(y) * image.width;
        std::copy(src_row, src_row + image.width, row.begin());
        float* dst = middle.data() + static_cast<std::size_t>(y) * width;
        for (std::uint32_t x = 0; x < width; ++x) {
            const float* w = horizontal.weights.data() + horizontal.offset[x];
            const float* src = row.data() + horizontal.first[x];
            const std::uint32_t n = horizontal.count[x];
            // Four independent sums: the taps of one pixel are a dependent chain otherwise.
            float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
            std::uint32_t t = 0;
            for (; t + 4 <= n; t += 4) {
                a0 += w[t] * src[t];
                a1 += w[t + 1] * src[t + 1];
                a2 += w[t + 2] * src[t + 2];
                a3 += w[t + 3] * src[t + 3];
            }
            for (; t < n; ++t) a0 += w[t] * src[t];
            dst[x] = (a0 + a1) + (a2 + a3);
        }
    }

    Taps vertical = make_taps(image.height, height);
    std::vector<float> acc(width);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        const float* w = vertical.weights.data() + vertical.offset[y];
        for (std::uint32_t t = 0; t < vertical.count[y]; ++t) {
            const float* src = middle.data() + static_cast<std::size_t>(vertical.first[y] + t) * width;
            for (std::uint32_t x = 0; x < width; ++x) acc[x] += w[t] * src[x];
        }
        std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * width;
        for (std::uint32_t x = 0; x < width; ++x)
            dst[x] = static_cast<std::uint8_t>(std::clamp(acc[x], 0.0f, 255.0f) + 0.5f);
    }
    return out;
}

}  // namespace vantrel::render
