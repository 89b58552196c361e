#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace vantrel {

// Sets up the process-wide log output: one line per event on stdout with a UTC time stamp, the level,
// the target and the message; the filter from SPDLOG_LEVEL (INFO by default); colours unless NO_COLOR
// is non-empty. Call once, before other threads start.
void init_logging();

// The logger of a target, named by module path ("vantrel", "vantrel::tls", ...); created on first use
// with the level the filter gives that target.
spdlog::logger& logger(std::string_view target);

}  // namespace vantrel
