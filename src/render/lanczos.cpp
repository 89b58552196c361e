#include "render/lanczos.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <numbers>

namespace vantrel::render {
namespace {

constexpr double kRadius = 3.0;

// The kernel sampled finely once per process: interpolating it is far cheaper than two sines per tap,
// and the error (about 1e-6) vanishes in the 8-bit results.
constexpr int kTableSteps = 1024;  // samples per unit of distance

const std::vector<float>& kernel_table() {
    static const std::vector<float> table = [] {
        std::vector<float> t(static_cast<std::size_t>(kRadius) * kTableSteps + 2, 0.0f);
        t[0] = 1.0f;
        for (std::size_t i = 1; i < static_cast<std::size_t>(kRadius) * kTableSteps; ++i) {
            const double pix = std::numbers::pi * static_cast<double>(i) / kTableSteps;
            t[i] = static_cast<float>(kRadius * std::sin(pix) * std::sin(pix / kRadius) / (pix * pix));
        }
        return t;
    }();
    return table;
}

float kernel(const float* table, double x) {
    x = std::abs(x);
    if (!(x < kRadius)) return 0.0f;
    const double pos = x * kTableSteps;
    const auto i = static_cast<std::size_t>(pos);
    const auto frac = static_cast<float>(pos - static_cast<double>(i));
    return table[i] + frac * (table[i + 1] - table[i]);
}

// Per output index along one axis: the first source index and the normalised weights, `stride` of
// them per output (a multiple of four, zero beyond `size`), so a dot product runs in whole lanes.
struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> size;
    std::vector<float> weights;
    std::uint32_t stride = 0;
    std::uint32_t lo = 0, hi = 0;  // the source indices any tap touches: [lo, hi)
};

// Outputs [begin, begin + count) of an axis of `src` samples, `step` source samples per output.
Taps make_taps(std::uint32_t src, double step, std::uint32_t begin, std::uint32_t count) {
    const double widen = std::max(1.0, step);
    const double support = kRadius * widen;
    Taps t;
    t.first.resize(count);
    t.size.resize(count);
    std::uint32_t most = 1;
    for (std::uint32_t i = 0; i < count; ++i) {
        const double centre = (static_cast<double>(begin) + i + 0.5) * step;
        const double lo = std::max(0.0, std::floor(centre - support));
        const double hi = std::min<double>(src, std::ceil(centre + support));
        t.first[i] = static_cast<std::uint32_t>(std::min<double>(lo, src - 1));
        t.size[i] = hi > lo ? static_cast<std::uint32_t>(hi - lo) : 0;
        most = std::max(most, t.size[i]);
    }
    t.stride = (most + 3) & ~3u;
    t.weights.assign(std::size_t{count} * t.stride, 0.0f);
    const float* table = kernel_table().data();
    t.lo = src;
    for (std::uint32_t i = 0; i < count; ++i) {
        const double centre = (static_cast<double>(begin) + i + 0.5) * step;
        float* w = t.weights.data() + std::size_t{i} * t.stride;
        float sum = 0;
        for (std::uint32_t k = 0; k < t.size[i]; ++k) {
            w[k] = kernel(table, (static_cast<double>(t.first[i] + k) + 0.5 - centre) / widen);
            sum += w[k];
        }
        if (sum == 0) {  // degenerate: take the nearest sample
            std::fill(w, w + t.stride, 0.0f);
            w[0] = 1;
            t.first[i] = static_cast<std::uint32_t>(std::clamp(std::floor(centre), 0.0, src - 1.0));
            t.size[i] = 1;
        } else {
            for (std::uint32_t k = 0; k < t.size[i]; ++k) w[k] /= sum;
        }
        t.lo = std::min(t.lo, t.first[i]);
        t.hi = std::max(t.hi, t.first[i] + t.size[i]);
    }
    return t;
}

// Moves the taps onto a plane that starts at source index `origin`.
void rebase(Taps& t, std::uint32_t origin) {
    for (auto& f : t.first) f -= origin;
    t.lo -= origin;
    t.hi -= origin;
}

// Four lanes of SSE width (a GCC and clang vector extension): the default optimisation level does
// not vectorise loops of unknown length, and these passes are most of a resize's cost.
using Lanes = float __attribute__((vector_size(16)));
using LanesInt = std::int32_t __attribute__((vector_size(16)));
using Lanes16 = std::uint16_t __attribute__((vector_size(16)));

Lanes load(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
// The low eight bytes of a vector from memory, the rest zero (one movq).
template <class Vector>
Vector load_low(const void* p) {
    using Halves = std::uint64_t __attribute__((vector_size(16)));
    std::uint64_t bits;
    std::memcpy(&bits, p, sizeof bits);
    const Halves h{bits, 0};
    Vector v;
    std::memcpy(&v, &h, sizeof v);
    return v;
}
// Widened by interleaving with zeros (one unpack instruction a step), then converted as signed
// 32-bit integers, which SSE2 does in one instruction.
Lanes to_lanes(LanesInt i) { return __builtin_convertvector(i, Lanes); }
Lanes load(const std::uint16_t* p) {
    const auto v = load_low<Lanes16>(p);
    const Lanes16 wide = __builtin_shufflevector(v, Lanes16{}, 0, 8, 1, 9, 2, 10, 3, 11);
    LanesInt i;
    std::memcpy(&i, &wide, sizeof i);
    return to_lanes(i);
}
Lanes load(const std::uint8_t* p) {
    std::uint32_t bits;
    std::memcpy(&bits, p, sizeof bits);
    const LanesInt i{static_cast<std::int32_t>(bits & 0xFF), static_cast<std::int32_t>(bits >> 8 & 0xFF),
                     static_cast<std::int32_t>(bits >> 16 & 0xFF), static_cast<std::int32_t>(bits >> 24)};
    return to_lanes(i);
}
void store(float* p, Lanes v) { std::memcpy(p, &v, sizeof v); }
float sum_lanes(Lanes v) { return (v[0] + v[1]) + (v[2] + v[3]); }

// The sums of the lanes of four vectors, as one vector: a transpose and three additions.
Lanes sum_lanes4(Lanes a, Lanes b, Lanes c, Lanes d) {
    const Lanes u = __builtin_shufflevector(a, b, 0, 4, 1, 5) + __builtin_shufflevector(a, b, 2, 6, 3, 7);
    const Lanes v = __builtin_shufflevector(c, d, 0, 4, 1, 5) + __builtin_shufflevector(c, d, 2, 6, 3, 7);
    return __builtin_shufflevector(u, v, 0, 1, 4, 5) + __builtin_shufflevector(u, v, 2, 3, 6, 7);
}

// Rows of a picture: `stride` samples apart, `pixels` pixels of `channels` samples used in each.
template <class Sample>
struct Rows {
    const Sample* base;
    std::size_t stride;
    std::uint32_t pixels;
    unsigned channels;
};

// col = the weighted sum of n rows from `first`; the first taps store, so col needs no clearing.
template <class Sample>
void vertical_pass(const Rows<Sample>& src, const float* w, std::uint32_t first, std::uint32_t n, float* col) {
    const std::size_t len = std::size_t{src.pixels} * src.channels;
    const Sample* r0 = src.base + std::size_t{first} * src.stride;
    std::uint32_t k = 0;
    if (n >= 2) {
        const float w0 = w[0], w1 = w[1];
        const Sample* r1 = r0 + src.stride;
        std::size_t i = 0;
        for (; i + 4 <= len; i += 4) store(col + i, w0 * load(r0 + i) + w1 * load(r1 + i));
        for (; i < len; ++i) col[i] = w0 * static_cast<float>(r0[i]) + w1 * static_cast<float>(r1[i]);
        k = 2;
    } else {
        const float w0 = w[0];
        std::size_t i = 0;
        for (; i + 4 <= len; i += 4) store(col + i, w0 * load(r0 + i));
        for (; i < len; ++i) col[i] = w0 * static_cast<float>(r0[i]);
        k = 1;
    }
    // Two source rows a sweep: half the loads and stores of the running sums.
    for (; k + 2 <= n; k += 2) {
        const float w0 = w[k], w1 = w[k + 1];
        const Sample* a = r0 + std::size_t{k} * src.stride;
        const Sample* b = a + src.stride;
        std::size_t i = 0;
        for (; i + 4 <= len; i += 4) store(col + i, load(col + i) + w0 * load(a + i) + w1 * load(b + i));
        for (; i < len; ++i) col[i] += w0 * static_cast<float>(a[i]) + w1 * static_cast<float>(b[i]);
    }
    if (k < n) {
        const float w0 = w[k];
        const Sample* a = r0 + std::size_t{k} * src.stride;
        std::size_t i = 0;
        for (; i + 4 <= len; i += 4) store(col + i, load(col + i) + w0 * load(a + i));
        for (; i < len; ++i) col[i] += w0 * static_cast<float>(a[i]);
    }
}

// Vertical first: each output row is a weighted sum of whole source rows (four lanes at a time),
// then filtered along the row.
template <class Sample>
std::vector<float> lanczos_passes(const Rows<Sample>& src, const Taps& tx, const Taps& ty) {
    const unsigned ch = src.channels;
    const auto cw = static_cast<std::uint32_t>(tx.first.size());
    const auto rows = static_cast<std::uint32_t>(ty.first.size());
    std::vector<float> out(std::size_t{cw} * rows * ch);
    // Room past the row for a whole stride of one-channel taps; those samples get zero weights.
    std::vector<float> column(std::size_t{src.pixels} * ch + tx.stride, 0.0f);
    float* col = column.data();
    for (std::uint32_t y = 0; y < rows; ++y) {
        vertical_pass(src, ty.weights.data() + std::size_t{y} * ty.stride, ty.first[y], ty.size[y], col);
        float* dst = out.data() + std::size_t{y} * cw * ch;
        const float* wx = tx.weights.data();
        if (ch == 4) {
            for (std::uint32_t x = 0; x < cw; ++x, wx += tx.stride) {
                const float* in = col + std::size_t{tx.first[x]} * 4;
                Lanes sum{};
                for (std::uint32_t k = 0; k < tx.size[x]; ++k) sum += wx[k] * load(in + 4 * k);
                store(dst + 4 * x, sum);
            }
        } else if (ch > 1) {
            // Two or three channels: four lanes a pixel all the same, the lanes past the pixel ignored
            // (the column's padding keeps the last pixel's load inside it).
            for (std::uint32_t x = 0; x < cw; ++x, wx += tx.stride) {
                const float* in = col + std::size_t{tx.first[x]} * ch;
                Lanes sum{};
                for (std::uint32_t k = 0; k < tx.size[x]; ++k) sum += wx[k] * load(in + std::size_t{ch} * k);
                std::memcpy(dst + std::size_t{ch} * x, &sum, ch * sizeof(float));
            }
        } else {
            auto dot = [&](std::uint32_t x) {
                const float* in = col + tx.first[x];
                const float* w = wx + std::size_t{x} * tx.stride;
                Lanes sum = load(w) * load(in);
                for (std::uint32_t k = 4; k < tx.stride; k += 4) sum += load(w + k) * load(in + k);
                return sum;
            };
            std::uint32_t x = 0;
            for (; x + 4 <= cw; x += 4) store(dst + x, sum_lanes4(dot(x), dot(x + 1), dot(x + 2), dot(x + 3)));
            for (; x < cw; ++x) dst[x] = sum_lanes(dot(x));
        }
    }
    return out;
}

// reduce_row for two or three channels, one sample at a time: a four-lane load could read past the
// picture. The channel count is fixed at compile time so the inner loops unroll.
template <unsigned Ch, class Sample, class ScaleOf>
float* reduce_row_narrow(const Sample* in, std::uint32_t width, std::uint32_t fx, std::uint32_t x0, std::uint32_t x1,
                         const ScaleOf& scale_of, const Lanes* mix, float* dst) {
    float weights[Ch];
    for (unsigned c = 0; c < Ch; ++c) weights[c] = mix != nullptr ? (*mix)[c] : 1.0f;
    for (std::uint32_t bx = x0; bx < x1; ++bx) {
        const std::uint32_t n = std::min(width, bx * fx + fx) - bx * fx;
        float sum[Ch] = {};
        for (std::uint32_t k = 0; k < n; ++k, in += Ch)
            for (unsigned c = 0; c < Ch; ++c) sum[c] += static_cast<float>(in[c]);
        const float scale = scale_of(n);
        if (mix != nullptr) {
            float folded = 0;
            for (unsigned c = 0; c < Ch; ++c) folded += sum[c] * weights[c];
            *dst++ = folded * scale;
        } else {
            for (unsigned c = 0; c < Ch; ++c) *dst++ = sum[c] * scale;
        }
    }
    return dst;
}

// Block columns [x0, x1) of one row of block sums (or of source pixels when blocks are one row high),
// `in` starting at the first pixel of block x0: averaged over `rows` rows, folded by `mix` if given.
template <class Sample>
float* reduce_row(const Sample* in, unsigned ch, std::uint32_t width, std::uint32_t fx, std::uint32_t x0,
                  std::uint32_t x1, std::uint32_t rows, const Lanes* mix, float* dst) {
    const float full = 1.0f / (static_cast<float>(fx) * static_cast<float>(rows));
    // Only the last block of a row can be narrower than fx.
    auto scale_of = [&](std::uint32_t n) { return n == fx ? full : 1.0f / (static_cast<float>(n) * static_cast<float>(rows)); };
    auto block = [&](std::uint32_t bx) {
        const std::uint32_t n = std::min(width, bx * fx + fx) - bx * fx;
        Lanes sum = load(in);
        for (std::uint32_t k = 1; k < n; ++k) sum += load(in + 4 * k);
        in += 4 * n;
        return sum * scale_of(n);
    };
    if (ch == 4 && mix != nullptr) {
        std::uint32_t bx = x0;
        for (; bx + 4 <= x1; bx += 4, dst += 4) {
            const Lanes a = block(bx), b = block(bx + 1), c = block(bx + 2), d = block(bx + 3);
            store(dst, sum_lanes4(a * *mix, b * *mix, c * *mix, d * *mix));
        }
        for (; bx < x1; ++bx) *dst++ = sum_lanes(block(bx) * *mix);
    } else if (ch == 4) {
        for (std::uint32_t bx = x0; bx < x1; ++bx, dst += 4) store(dst, block(bx));
    } else if (ch == 3) {
        dst = reduce_row_narrow<3>(in, width, fx, x0, x1, scale_of, mix, dst);
    } else if (ch == 2) {
        dst = reduce_row_narrow<2>(in, width, fx, x0, x1, scale_of, mix, dst);
    } else {
        for (std::uint32_t bx = x0; bx < x1; ++bx) {
            const std::uint32_t n = std::min(width, bx * fx + fx) - bx * fx;
            float sum = 0;
            for (std::uint32_t k = 0; k < n; ++k) sum += static_cast<float>(*in++);
            *dst++ = sum * scale_of(n);
        }
    }
    return dst;
}

// Averages blocks of fx x fy pixels (smaller at the right and bottom edges) into a float plane that
// holds only the block columns [x0, x1) and rows [y0, y1), folding channels by `mix` when given.
template <class Sample>
std::vector<float> box_reduce(const PlaneView<Sample>& src, std::uint32_t fx, std::uint32_t fy, std::uint32_t x0,
                              std::uint32_t x1, std::uint32_t y0, std::uint32_t y1, const ChannelMix* mix) {
    const unsigned ch = src.channels;
    const unsigned out_ch = mix ? 1 : ch;
    const std::size_t stride = std::size_t{src.width} * ch;
    const std::uint32_t sx0 = x0 * fx;
    const std::uint32_t sx1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(src.width, std::uint64_t{x1} * fx));
    const std::size_t len = std::size_t{sx1 - sx0} * ch;
    std::vector<float> out(std::size_t{x1 - x0} * (y1 - y0) * out_ch);
    std::vector<float> acc(fy > 1 ? len : 0);
    Lanes weights{};
    if (mix) weights = Lanes{(*mix)[0], (*mix)[1], (*mix)[2], (*mix)[3]};
    const Lanes* w = mix ? &weights : nullptr;
    float* dst = out.data();
    for (std::uint32_t by = y0; by < y1; ++by) {
        const std::uint32_t sy0 = by * fy;
        const auto sy1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(src.height, std::uint64_t{sy0} + fy));
        const Sample* first = src.samples + sy0 * stride + std::size_t{sx0} * ch;
        if (sy1 - sy0 == 1) {
            dst = reduce_row(first, ch, src.width, fx, x0, x1, 1, w, dst);
            continue;
        }
        // The block's rows summed first, whole rows four lanes at a time.
        float* sum = acc.data();
        std::size_t i = 0;
        for (; i + 4 <= len; i += 4) store(sum + i, load(first + i) + load(first + stride + i));
        for (; i < len; ++i) sum[i] = static_cast<float>(first[i]) + static_cast<float>(first[stride + i]);
        for (std::uint32_t sy = sy0 + 2; sy < sy1; ++sy) {
            const Sample* row = src.samples + sy * stride + std::size_t{sx0} * ch;
            for (i = 0; i + 4 <= len; i += 4) store(sum + i, load(sum + i) + load(row + i));
            for (; i < len; ++i) sum[i] += static_cast<float>(row[i]);
        }
        dst = reduce_row(static_cast<const float*>(sum), ch, src.width, fx, x0, x1, sy1 - sy0, w, dst);
    }
    return out;
}

// Block size along an axis: leaves the Lanczos pass a reduction of at least two (and below four).
std::uint32_t block_factor(std::uint32_t src, std::uint32_t full) {
    const double f = std::floor(static_cast<double>(src) / full / 2);
    return f > 1 ? static_cast<std::uint32_t>(std::min<double>(f, src)) : 1;
}

template <class Sample>
std::vector<float> resample(const PlaneView<Sample>& src, const ResampleWindow& win,
                            const std::optional<ChannelMix>& given_mix) {
    if (win.width == 0 || win.height == 0 || win.full_width == 0 || win.full_height == 0 || src.width == 0 ||
        src.height == 0 || src.samples == nullptr)
        return {};
    const ChannelMix* mix = src.channels > 1 && given_mix ? &*given_mix : nullptr;
    const std::uint32_t fx = block_factor(src.width, win.full_width);
    const std::uint32_t fy = block_factor(src.height, win.full_height);
    const std::uint32_t rw = src.width / fx + (src.width % fx != 0);
    const std::uint32_t rh = src.height / fy + (src.height % fy != 0);
    Taps tx = make_taps(rw, static_cast<double>(src.width) / fx / win.full_width, win.x, win.width);
    Taps ty = make_taps(rh, static_cast<double>(src.height) / fy / win.full_height, win.y, win.height);

    if (fx == 1 && fy == 1 && !mix) {
        // Filter the samples where they are, from the first column any tap reads.
        const std::size_t stride = std::size_t{src.width} * src.channels;
        const Rows<Sample> rows{src.samples + std::size_t{tx.lo} * src.channels, stride, tx.hi - tx.lo, src.channels};
        const std::uint32_t x_origin = tx.lo;
        rebase(tx, x_origin);
        return lanczos_passes(rows, tx, ty);
    }
    // Blocks (or the folded channels) of just the rows and columns the taps read.
    const std::vector<float> plane = box_reduce(src, fx, fy, tx.lo, tx.hi, ty.lo, ty.hi, mix);
    const unsigned ch = mix ? 1 : src.channels;
    const Rows<float> rows{plane.data(), std::size_t{tx.hi - tx.lo} * ch, tx.hi - tx.lo, ch};
    const std::uint32_t x_origin = tx.lo, y_origin = ty.lo;
    rebase(tx, x_origin);
    rebase(ty, y_origin);
    return lanczos_passes(rows, tx, ty);
}

// What make_taps allocates for one axis and the source span its taps read, without making them: the
// taps of one output cover at most floor(2 * support) + 2 samples.
struct AxisCost {
    std::uint64_t table_bytes;
    std::uint64_t span;
    std::uint64_t stride;
};
AxisCost axis_cost(std::uint32_t src, double step, std::uint32_t begin, std::uint32_t count) {
    const double support = kRadius * std::max(1.0, step);
    const double most = std::min<double>(src, std::floor(2 * support) + 2);
    const std::uint64_t stride = (static_cast<std::uint64_t>(std::max(1.0, most)) + 3) & ~std::uint64_t{3};
    const double lo = std::max(0.0, std::floor((begin + 0.5) * step - support));
    const double hi = std::min<double>(src, std::ceil((static_cast<double>(begin) + count - 0.5) * step + support));
    const auto span = static_cast<std::uint64_t>(std::clamp(hi - lo, 1.0, static_cast<double>(src)));
    return {saturating_mul(count, saturating_add(2 * sizeof(std::uint32_t), saturating_mul(stride, sizeof(float)))), span, stride};
}

}  // namespace

std::uint64_t resample_bytes(std::uint32_t width, std::uint32_t height, unsigned channels,
                             const ResampleWindow& win, bool mixed) {
    if (win.width == 0 || win.height == 0 || win.full_width == 0 || win.full_height == 0 || width == 0 || height == 0)
        return 0;
    const bool mix = mixed && channels > 1;
    const std::uint32_t fx = block_factor(width, win.full_width);
    const std::uint32_t fy = block_factor(height, win.full_height);
    const std::uint32_t rw = width / fx + (width % fx != 0);
    const std::uint32_t rh = height / fy + (height % fy != 0);
    const AxisCost x = axis_cost(rw, static_cast<double>(width) / fx / win.full_width, win.x, win.width);
    const AxisCost y = axis_cost(rh, static_cast<double>(height) / fy / win.full_height, win.y, win.height);
    const unsigned out_ch = mix ? 1 : channels;
    std::uint64_t total = saturating_add(x.table_bytes, y.table_bytes);
    if (fx != 1 || fy != 1 || mix) {
        total = saturating_add(total, saturating_mul(saturating_mul(x.span, y.span), out_ch * sizeof(float)));  // the reduced plane
        if (fy > 1) total = saturating_add(total, saturating_mul(saturating_mul(x.span, fx), channels * sizeof(float)));  // its row sums
    }
    total = saturating_add(total, saturating_mul(saturating_add(saturating_mul(x.span, out_ch), x.stride), sizeof(float)));  // one filtered column
    return saturating_add(total, saturating_mul(saturating_mul(win.width, win.height), out_ch * sizeof(float)));  // the result
}

std::vector<float> resample_lanczos3(PlaneView<std::uint8_t> src, const ResampleWindow& window,
                                     const std::optional<ChannelMix>& mix) {
    return resample(src, window, mix);
}
std::vector<float> resample_lanczos3(PlaneView<std::uint16_t> src, const ResampleWindow& window,
                                     const std::optional<ChannelMix>& mix) {
    return resample(src, window, mix);
}
std::vector<float> resample_lanczos3(PlaneView<float> src, const ResampleWindow& window,
                                     const std::optional<ChannelMix>& mix) {
    return resample(src, window, mix);
}

GrayImage resize_lanczos3(const GrayImage& image, std::uint32_t width, std::uint32_t height) {
    if (image.width == 0 || image.height == 0) return GrayImage(width, height, 255);
    const std::vector<float> v = resample_lanczos3(PlaneView<std::uint8_t>{image.pixels.data(), image.width, image.height, 1},
                                                   ResampleWindow{width, height, 0, 0, width, height});
    GrayImage out;
    out.width = width;
    out.height = height;
    out.pixels.resize(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        out.pixels[i] = static_cast<std::uint8_t>(std::clamp(v[i], 0.0f, 255.0f) + 0.5f);
    return out;
}

}  // namespace vantrel::render
