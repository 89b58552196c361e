/*
 * Times render_text_to_bmp_full on one mixed CJK and Latin line. The first benchmark renders plain
 * left-aligned text, on one thread and on four at once. The second renders bold italic text with a
 * different angle argument, centered. Both first lower the render loggers to warnings.
 */
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "core/logging.hpp"
#include "render/text.hpp"

namespace {

// 20 characters, CJK and Latin mixed, as a typical product label line.
constexpr std::string_view kText = "Label 標籤 No.4 日本語 한글";

void quiet() {
    // One INFO line per render would measure the console, not the rasterizer.
    vantrel::logger("vantrel::render::text").set_level(spdlog::level::warn);
    // The parent render logger is lowered too, not only the text one.
    vantrel::logger("vantrel::render").set_level(spdlog::level::warn);
}

void BM_RenderTextIntoBox(benchmark::State& state) {
    quiet();
    // Checking the font once up front turns a missing font into one skipped run instead of an
    // error on every iteration.
    if (auto font = vantrel::render::get_font(); !font) {
        state.SkipWithError(font.error().message().c_str());
        return;
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto r = vantrel::render::render_text_to_bmp_full(kText, 24, 0, 40, 8, 203, false, false, "left");
        if (!r) {
            state.SkipWithError(r.error().message().c_str());
            return;
        }
        // Keeps the size of the last bitmap, which is reported as the bmp_bytes counter after the
        // loop.
        bytes = r->bmp.size();
        benchmark::DoNotOptimize(r->bmp.data());
    }
    state.counters["bmp_bytes"] = static_cast<double>(bytes);
}
// With Threads(4), four threads run the loop at once on the same text. Real time then shows
// whether rendering scales across them.
BENCHMARK(BM_RenderTextIntoBox)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(4)->UseRealTime();

void BM_RenderTextBoldItalicTurned(benchmark::State& state) {
    quiet();
    for (auto _ : state) {
        auto r = vantrel::render::render_text_to_bmp_full(kText, 24, 30, 40, 8, 203, true, true, "center");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_RenderTextBoldItalicTurned)->Unit(benchmark::kMicrosecond);

}  // namespace
