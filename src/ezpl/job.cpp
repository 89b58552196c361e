#include "ezpl/job.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace vantrel::ezpl {
namespace {

// The largest double below 0.5: adding it rounds halves away from zero without pushing
// 0.49999999999999994 itself up to 1.
constexpr double kJustBelowHalf = 0.49999999999999994;

double round_half_away(double v) { return std::trunc(v + std::copysign(kJustBelowHalf, v)); }

std::uint32_t saturate_u32(double v) {
    if (!(v > 0.0)) return 0;  // also NaN
    if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

std::int32_t saturate_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

double to_dots_unrounded(double mm, std::uint32_t dpi) { return mm * static_cast<double>(dpi) / 25.4; }

std::chrono::system_clock::time_point system_now() { return std::chrono::system_clock::now(); }

std::atomic<detail::ClockSource> g_clock{&system_now};

}  // namespace

std::uint32_t dots(double mm, std::uint32_t dpi) { return saturate_u32(round_half_away(to_dots_unrounded(mm, dpi))); }

std::int32_t offset_dots(double mm, std::uint32_t dpi) {
    return saturate_i32(round_half_away(to_dots_unrounded(mm, dpi)));
}

std::uint32_t pos(double mm, std::int32_t offset, std::uint32_t dpi) {
    // Summed in 32 bits with wrap-around, read back as signed: only absurd sizes ever wrap.
    auto sum = static_cast<std::int32_t>(dots(mm, dpi) + static_cast<std::uint32_t>(offset));
    return sum <= 0 ? 0 : static_cast<std::uint32_t>(sum);
}

std::uint32_t whole(double value) { return saturate_u32(std::trunc(value)); }

std::string replace_variables(std::string_view text, const Variables& variables) {
    std::string out(text);
    // Without "{{" no placeholder can match, and no substitution can bring one in.
    if (variables.empty() || out.find("{{") == std::string::npos) return out;

    std::vector<const Variables::value_type*> entries;
    entries.reserve(variables.size());
    for (const auto& entry : variables) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });

    std::string placeholder;
    std::string next;
    for (const auto* entry : entries) {
        placeholder.assign("{{").append(entry->first).append("}}");
        std::size_t at = out.find(placeholder);
        if (at == std::string::npos) continue;
        next.clear();
        std::size_t from = 0;
        for (; at != std::string::npos; at = out.find(placeholder, from)) {
            next.append(out, from, at - from).append(entry->second);
            from = at + placeholder.size();
        }
        next.append(out, from, std::string::npos);
        out.swap(next);
    }
    return out;
}

std::string BitmapNamer::next(char prefix) {
    auto stamp = detail::millisecond_stamp(g_clock.load(std::memory_order_relaxed)());
    auto name = fmt::format("{}{}_{}", prefix, stamp, counter_);
    ++counter_;
    return name;
}

namespace detail {

ClockSource set_clock_source(ClockSource source) noexcept {
    return g_clock.exchange(source != nullptr ? source : &system_now);
}

std::uint32_t millisecond_stamp(std::chrono::system_clock::time_point now) noexcept {
    auto since = now.time_since_epoch();
    if (since.count() < 0) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return static_cast<std::uint32_t>(ms % 100000);
}

}  // namespace detail

}  // namespace vantrel::ezpl
