#pragma once

// Shared by the EZPL and TSPL generator tests: a fixed clock for predictable bitmap names, a capture
// of one logger's lines, and small builders.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>


#include "core/logging.hpp"
#include "ezpl/job.hpp"
#include "ezpl/types.hpp"
#include "support/bmp_reader.hpp"
#include "support/log_capture.hpp"

namespace vantrel::ezpl::testing {

inline constexpr std::uint32_t kStamp = 12345;

// A 4 x 2 gray PNG (black, white, black, white / white, black, white, black) as a data URL.
inline constexpr std::string_view kPngDataUrl =
    "data:image/png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAAAQAAAACCAAAAABawyK/AAAADElEQVR4nGNg+A+FABP2A/1SO5xNAAAAAElFTkSuQmCC";

inline std::string as_text(const JobData& job) { return {job.begin(), job.end()}; }

// Freezes the bitmap-name clock at a time whose stamp is kStamp, and records one logger's lines as
// "level|message".
class GeneratorTest : public ::testing::Test {
protected:
    explicit GeneratorTest(std::string target) : target_(std::move(target)) {}

    void SetUp() override {
        previous_clock_ = detail::set_clock_source([] {
            return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'733'000'000'000 + kStamp));
        });
        log_.emplace(target_, "%l|%v");
    }

    void TearDown() override {
        log_.reset();
        detail::set_clock_source(previous_clock_);
    }

    std::vector<std::string> log_lines() const { return log_->lines(); }

    static LabelTemplate label(std::vector<LabelElement> elements, double width_mm = 50, double height_mm = 30,
                               std::uint32_t dpi = 203) {
        return LabelTemplate{CanvasSettings{width_mm, height_mm, dpi}, std::move(elements)};
    }

private:
    std::string target_;
    std::optional<vantrel::test::LogCapture> log_;
    detail::ClockSource previous_clock_ = nullptr;
};

// The width and height fields of a one-bit BMP file.
inline std::pair<std::int32_t, std::int32_t> bmp_size(std::span<const std::uint8_t> bmp) {
    const auto read = vantrel::test::read_mono_bmp(bmp, false);
    return {static_cast<std::int32_t>(read.width), static_cast<std::int32_t>(read.height)};
}

}  // namespace vantrel::ezpl::testing
