#pragma once

// The network scan: port 9100 on the 254 host addresses of one /24, probed all at once.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "transport/printer.hpp"
#include "transport/tcp.hpp"

namespace vantrel::transport::tcp {

inline constexpr std::string_view fallback_prefix = "192.168.1";

// The first three dot-separated parts of `text` joined by ".", or the fallback with fewer parts.
// The parts are neither trimmed nor checked for being numbers.
std::string prefix_of_address(std::string_view text);

// The prefix from the output of "hostname -I": its first white-space-separated token (invalid
// UTF-8 replaced), the fallback when there is none.
std::string prefix_from_hostname_output(std::string_view output);

// The three-part prefix a scan covers: from the subnet text (the part before any "/") when one is
// given and not empty, else from "hostname -I" run through the search path, else the fallback.
std::string choose_scan_prefix(const std::optional<std::string>& subnet);

// Every address of the prefix's /24 (hosts 1 to 254) that accepts a connection on port 9100,
// in ascending host order, each marked already_added against one snapshot of the saved printers.
// Fails only when a probe thread cannot be started; the threads started so far are joined first.
Result<std::vector<ScanResult>> scan_tcp(const std::optional<std::string>& subnet, const Timeouts& timeouts = {});

}  // namespace vantrel::transport::tcp
