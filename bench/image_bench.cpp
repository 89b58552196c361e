// Image rendering against the bare decode it starts with: fitting and dithering should cost little
// next to decoding.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "render/image_decoder.hpp"
#include "render/img_render.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t crc32(const std::uint8_t* p, std::size_t n, std::uint32_t crc = 0) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void put_be32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void chunk(Bytes& out, const char* type, const Bytes& body) {
    put_be32(out, static_cast<std::uint32_t>(body.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    put_be32(out, crc32(out.data() + start, out.size() - start));
}

// A 1000 x 1000 RGB PNG of smooth shapes with a little noise, in stored (uncompressed) deflate
// blocks so no compressor is needed here.
Bytes make_png() {
    constexpr std::uint32_t n = 1000;
    Bytes raw;
    raw.reserve((n * 3 + 1) * n);
    std::uint32_t seed = 12345;
    for (std::uint32_t y = 0; y < n; ++y) {
        raw.push_back(0);
        for (std::uint32_t x = 0; x < n; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const double v = 127.5 + 100 * std::sin(x * 0.013) * std::cos(y * 0.021) + (seed >> 28);
            raw.push_back(static_cast<std::uint8_t>(v));
            raw.push_back(static_cast<std::uint8_t>(255 - v));
            raw.push_back(static_cast<std::uint8_t>(x * 255 / n));
        }
    }
    Bytes z = {0x78, 0x01};
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t c : raw) a = (a + c) % 65521, b = (b + a) % 65521;
    for (std::size_t at = 0; at < raw.size(); at += 65535) {
        const std::size_t len = std::min<std::size_t>(65535, raw.size() - at);
        z.push_back(at + len == raw.size() ? 1 : 0);
        z.push_back(static_cast<std::uint8_t>(len));
        z.push_back(static_cast<std::uint8_t>(len >> 8));
        z.push_back(static_cast<std::uint8_t>(~len));
        z.push_back(static_cast<std::uint8_t>(~len >> 8));
        z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at), raw.begin() + static_cast<std::ptrdiff_t>(at + len));
    }
    put_be32(z, b << 16 | a);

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
    for (auto _ : state) {
        auto img = vantrel::render::decode_image(png());
        if (!img) state.SkipWithError(img.error().message().c_str());
        benchmark::DoNotOptimize(img);
    }
}
BENCHMARK(BM_DecodePng)->Unit(benchmark::kMillisecond)->UseRealTime();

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
