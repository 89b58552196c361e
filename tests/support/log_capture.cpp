/*
 * Attaches an ostream sink to one named logger for as long as the object lives. The destructor
 * removes only that sink, so other sinks on the logger keep working.
 */
#include "support/log_capture.hpp"

#include <algorithm>

#include "core/logging.hpp"

namespace vantrel::test {

LogCapture::LogCapture(std::string target, const std::string& pattern)
    : target_(std::move(target)), sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern(pattern);
    logger(target_).sinks().push_back(sink_);
}

LogCapture::~LogCapture() { std::erase(logger(target_).sinks(), sink_); }

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out_.str());
    // getline splits the text on newlines, and a trailing newline adds no empty last line.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace vantrel::test
