// Image rendering against the bare decode it starts with: fitting and dithering should cost little
// next to decoding. The PNG decode is measured beside libpng's own decode of the same file to the same
// depth (what any program using libpng pays), on a compressed and on a stored (uncompressed) file.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <memory>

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
// (Sub filter on every row, zlib's default level), so that the decode costs what a real one costs; or
// stored, zlib level 0, where the decoder's own overhead shows most.
Bytes make_png(int level) {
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
    if (compress2(z.data(), &size, raw.data(), static_cast<uLong>(raw.size()), level) != Z_OK)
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

const Bytes& png(bool stored = false) {
    static const Bytes compressed = make_png(Z_DEFAULT_COMPRESSION);
    static const Bytes plain = make_png(0);
    return stored ? plain : compressed;
}

const std::string& url() {
    static const std::string u = "data:image/png;base64," + vantrel::base64_encode(png());
    return u;
}

void BM_DecodePng(benchmark::State& state) {
    const Bytes& file = png(state.range(0) == 1);
    state.SetLabel(state.range(0) == 1 ? "stored" : "compressed");
    state.counters["png_bytes"] = static_cast<double>(file.size());
    for (auto _ : state) {
        auto img = vantrel::render::decode_image(file);
        if (!img) state.SkipWithError(img.error().message().c_str());
        benchmark::DoNotOptimize(img);
    }
}
BENCHMARK(BM_DecodePng)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

// libpng's classic read of the whole image: the same expansion to at least 8 bits (none for this
// RGB file), rows into one uninitialised buffer through a row pointer table.
struct MemoryReader {
    const Bytes* file;
    std::size_t at;
};

bool libpng_decode(const Bytes& file, std::unique_ptr<std::uint8_t[]>& pixels) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    MemoryReader reader{&file, 0};
    std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &reader, [](png_structp p, png_bytep out, std::size_t n) {
        auto* r = static_cast<MemoryReader*>(png_get_io_ptr(p));
        if (r->file->size() - r->at < n) png_error(p, "short");
        std::memcpy(out, r->file->data() + r->at, n);
        r->at += n;
    });
    png_read_info(png, info);
    png_set_expand(png);
    if (png_get_bit_depth(png, info) == 16) png_set_swap(png);
    png_read_update_info(png, info);
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    const std::uint32_t height = png_get_image_height(png, info);
    pixels.reset(new std::uint8_t[row_bytes * height]);
    rows.resize(height);
    for (std::uint32_t y = 0; y < height; ++y) rows[y] = pixels.get() + y * row_bytes;
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

void BM_LibpngDecode(benchmark::State& state) {
    const Bytes& file = png(state.range(0) == 1);
    state.SetLabel(state.range(0) == 1 ? "stored" : "compressed");
    for (auto _ : state) {
        std::unique_ptr<std::uint8_t[]> pixels;
        if (!libpng_decode(file, pixels)) state.SkipWithError("libpng failed");
        benchmark::DoNotOptimize(pixels);
    }
}
BENCHMARK(BM_LibpngDecode)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
