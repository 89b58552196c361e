// Variable substitution over large texts: 10 MB of text holding the placeholders of N variables, each
// used once, and 10 MB of "{{" against 1000 keys that never match.

#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "ezpl/job.hpp"

namespace {

using vantrel::ezpl::Variables;

constexpr std::size_t kTextBytes = 10'000'000;

// Placeholders spread evenly through filler text, so that every lookup also crosses plain text.
std::string text_with_placeholders(std::size_t variables) {
    std::string text;
    text.reserve(kTextBytes + 64);
    const std::size_t gap = kTextBytes / variables;
    for (std::size_t i = 0; i < variables; ++i) {
        const auto placeholder = fmt::format("{{{{v{}}}}}", i);
        text += placeholder;
        if (gap > placeholder.size()) text.append(gap - placeholder.size(), 'a' + static_cast<char>(i % 26));
    }
    return text;
}

void BM_SubstituteVariables(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto text = text_with_placeholders(count);
    Variables variables;
    variables.reserve(count);
    for (std::size_t i = 0; i < count; ++i) variables.emplace(fmt::format("v{}", i), fmt::format("#{}", i));
    for (auto _ : state) {
        auto out = vantrel::ezpl::replace_variables(text, variables);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_SubstituteOpenBraces(benchmark::State& state) {
    const std::string text(kTextBytes, '{');
    Variables variables;
    for (int i = 0; i < 1000; ++i) variables.emplace(fmt::format("key{}", i), "value");
    for (auto _ : state) {
        auto out = vantrel::ezpl::replace_variables(text, variables);
        benchmark::DoNotOptimize(out.data());
    }
}

}  // namespace

BENCHMARK(BM_SubstituteVariables)->Arg(1000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubstituteOpenBraces)->Unit(benchmark::kMillisecond);
