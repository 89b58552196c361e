#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "render/memory_budget.hpp"

namespace vantrel::ezpl {

// What a generator returns: command lines ended by CR LF with raw bitmap bytes in between.
using JobData = std::vector<std::uint8_t>;

using Variables = std::unordered_map<std::string, std::string>;

// Appends one formatted command to a job.
template <class... Args>
void append(JobData& job, fmt::format_string<Args...> format, Args&&... args) {
    fmt::memory_buffer buffer;
    fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
    job.insert(job.end(), buffer.begin(), buffer.end());
}

inline void append_bytes(JobData& job, std::span<const std::uint8_t> bytes) {
    job.insert(job.end(), bytes.begin(), bytes.end());
}

// Makes room for `extra` more bytes in `job`, whose buffer is counted in `held`: false, changing
// nothing, when the larger buffer (held together with the old one while it is copied) would pass the
// job's budget. Grows by half again where the budget allows, else to exactly what is needed.
bool reserve_counted(JobData& job, std::size_t extra, render::Held& held);

// Counts what the buffer grew to beyond `held` through plain appends; false when that passes the budget.
bool count_growth(const JobData& job, render::Held& held);

// The refusal for a job whose own bytes would pass its budget.
std::string job_too_large(const render::Held& held, std::uint64_t bytes);

// Millimetres to dots at `dpi` (core/units.hpp): rounded half away from zero, held to 0..4294967295,
// NaN gives 0.
std::uint32_t dots(double mm, std::uint32_t dpi);

// A print offset in dots: rounded like dots(), held to the signed 32-bit range, NaN gives 0.
std::int32_t offset_dots(double mm, std::uint32_t dpi);

// A coordinate plus its offset, pinned to 0 when it would land on or before the origin.
std::uint32_t pos(double mm, std::int32_t offset, std::uint32_t dpi);

// Fraction dropped toward zero, held to 0..4294967295, NaN gives 0.
std::uint32_t whole(double value);

// A stroke in dots; the printer draws nothing thinner than one dot.
std::uint32_t thickness(double stroke_mm, std::uint32_t dpi);

// An optional text that is present and equal to `want` (whole text, case-sensitive).
bool is_set(const std::optional<std::string>& value, std::string_view want);

// Replaces every "{{key}}" by its value, one entry after the other on the text the previous entry
// produced. Entries are applied in ascending byte order of their keys, so a value that holds another
// key's placeholder is expanded exactly when that key sorts later; the job never depends on hash order.
// The text may grow by at most kMaxSubstitutionGrowth bytes (see VariableSubstitution).
std::string replace_variables(std::string_view text, const Variables& variables);

// Substitution can multiply a request's size: a long value used many times, or values that bring in
// each other's placeholders (each such key doubles the text), turn a few hundred bytes into terabytes.
// So one generator call may add at most this many bytes in all through substitution.
inline constexpr std::size_t kMaxSubstitutionGrowth = std::size_t{16} << 20;

// replace_variables for one generator call: the growth allowance is shared by every text of the call.
// An entry whose replacements would exceed what is left of it is not applied, its placeholders stay in
// the text, and the first such entry of the call is logged.
// The cost follows the text and the placeholders found in it, not the number of keys: only keys whose
// placeholders occur are ever looked at, in key order, and after each replacement only its
// neighbourhood is searched for placeholders that it formed.
class VariableSubstitution {
public:
    // Keeps a reference to `variables`, which must outlive it.
    explicit VariableSubstitution(const Variables& variables);
    explicit VariableSubstitution(Variables&&) = delete;
    std::string apply(std::string_view text);

private:
    class Pass;  // one apply() call

    const Variables& variables_;
    std::vector<bool> key_lengths_;  // [n]: some key is n bytes long
    std::size_t longest_key_ = 0;
    // Keys that hold "}}" or end in '}': their placeholder is not closed by the first "}}" after it.
    bool has_odd_keys_ = false;
    std::size_t longest_odd_key_ = 0;
    std::size_t growth_left_ = kMaxSubstitutionGrowth;
    bool warned_ = false;
};

// Names of rasterized bitmaps within one generator call: prefix, millisecond stamp modulo 100000,
// "_", counter. The counter starts at 0 and advances with every name made.
class BitmapNamer {
public:
    std::string next(char prefix);
    std::uint32_t counter() const noexcept { return counter_; }

private:
    std::uint32_t counter_ = 0;
};

namespace detail {

// The clock behind the millisecond stamp; tests swap it to make names predictable.
using ClockSource = std::chrono::system_clock::time_point (*)();

// Installs `source` (nullptr: the system clock) and returns the one it replaces.
ClockSource set_clock_source(ClockSource source) noexcept;

// The stamp of a time point: whole milliseconds since the epoch modulo 100000, 0 before the epoch.
std::uint32_t millisecond_stamp(std::chrono::system_clock::time_point now) noexcept;

}  // namespace detail

}  // namespace vantrel::ezpl
