#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

namespace vantrel::test {

// Records what one logger writes, in `pattern`, for as long as it lives.
class LogCapture {
public:
    explicit LogCapture(std::string target, const std::string& pattern = "%l|%v");
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return out_.str(); }
    std::vector<std::string> lines() const;
    void clear() { out_.str(""); }

private:
    std::string target_;
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace vantrel::test
