#pragma once

// Job delivery: the one entry through which a finished job reaches a printer, by its type.

#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "transport/printer.hpp"

namespace vantrel::transport {

// "usb": bulk OUT to the printer's path; "tcp": raw TCP to its host and port (9100 by default).
// Any other type fails with "Unknown printer type: {}". The bytes go unchanged, once.
Result<void> send_to_printer(const PrinterInfo& printer, std::span<const std::uint8_t> data);

}  // namespace vantrel::transport
