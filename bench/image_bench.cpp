// Image rendering against the bare decode it starts with: fitting and dithering should cost little
// next to decoding.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

#include "core/base64.hpp"
#include "render/image_decoder.hpp"
#include "render/img_render.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

void put_be32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void chunk(Bytes& out, const char* type, const Bytes& body) {
    put_be32(out, static_cast<std::uint32_t>(body.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    const auto crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
    put_be32(out, static_cast<std::uint32_t>(crc));
}

// A 1000 x 1000 RGB PNG of smooth shapes with a little noise, compressed as encoders usually do it
// (Sub filter on every row, zlib's default level), so that the decode costs what a real one costs.
Bytes make_png() {
    constexpr std::uint32_t n = 1000;
    constexpr std::size_t row_bytes = n * 3;
    Bytes raw;
    raw.reserve((row_bytes + 1) * n);
    std::uint32_t seed = 12345;
    std::vector<std::uint8_t> row(row_bytes);
    for (std::uint32_t y = 0; y < n; ++y) {
        for (std::uint32_t x = 0; x < n; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const double v = 127.5 + 100 * std::sin(x * 0.013) * std::cos(y * 0.021) + (seed >> 28);
            row[3 * x] = static_cast<std::uint8_t>(v);
            row[3 * x + 1] = static_cast<std::uint8_t>(255 - v);
            row[3 * x + 2] = static_cast<std::uint8_t>(x * 255 / n);
        }
        raw.push_back(1);  // Sub: each byte minus the same channel of the pixel to its left
        for (std::size_t i = 0; i < row_bytes; ++i)
            raw.push_back(static_cast<std::uint8_t>(row[i] - (i >= 3 ? row[i - 3] : 0)));
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes z(size);
    if (compress2(z.data(), &size, raw.data(), static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
        throw std::runtime_error("zlib compression failed");
    z.resize(size);

    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    put_be32(ihdr, n);
    put_be32(ihdr, n);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", {});
    return png;
}

const Bytes& png() {
    static const Bytes p = make_png();
    return p;
}

const std::string& url() {
    static const std::string u = "data:image/png;base64," + vantrel::base64_encode(png());
    return u;
}

void BM_DecodePng(benchmark::State& state) {
    state.counters["png_bytes"] = static_cast<double>(png().size());
    for (auto _ : state) {
        auto img = vantrel::render::decode_image(png());
        if (!img) state.SkipWithError(img.error().message().c_str());
        benchmark::DoNotOptimize(img);
    }
}
BENCHMARK(BM_DecodePng)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeDataUrl(benchmark::State& state) {
    for (auto _ : state) {
        auto bytes = vantrel::render::decode_data_url(url());
        if (!bytes) state.SkipWithError(bytes.error().message().c_str());
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_DecodeDataUrl)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same decode reached through the data URL, so that the renders below compare like for like.
void BM_DecodeDataUrlAndPng(benchmark::State& state) {
    for (auto _ : state) {
        auto bytes = vantrel::render::decode_data_url(url());
        auto img = vantrel::render::decode_image(*bytes);
        if (!img) state.SkipWithError(img.error().message().c_str());
        benchmark::DoNotOptimize(img);
    }
}
BENCHMARK(BM_DecodeDataUrlAndPng)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderImageToBmp(benchmark::State& state) {
    const char* fit = state.range(0) == 0 ? "contain" : state.range(0) == 1 ? "cover" : "stretch";
    state.SetLabel(fit);
    for (auto _ : state) {
        auto r = vantrel::render::render_image_to_bmp(url(), 203, fit, 50, 30);
        if (!r) state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_RenderImageToBmp)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderDataUrlToBmp(benchmark::State& state) {
    for (auto _ : state) {
        auto r = vantrel::render::render_data_url_to_bmp(url(), 400, 240);  // 50 x 30 mm at 203 dpi
        if (!r) state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_RenderDataUrlToBmp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
