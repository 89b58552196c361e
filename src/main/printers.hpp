#pragma once

// The printers the service offers and picks its targets from, and the print settings of a printer
// that is not saved.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ezpl/types.hpp"
#include "transport/printer.hpp"

namespace vantrel {

// USB printers as discovery lists them, then the saved printers of type exactly "tcp" in file order,
// each probed one after another: "ready" when it accepts a connection, "offline" when not, "error"
// without a host or a port. Blocking; never fails: what cannot be read does not appear.
std::vector<transport::PrinterInfo> get_all_printers();

// The print target among `printers`, in list order: by path, then by id equal to that path; else by
// host; else the first. Exact, case-sensitive comparisons; the status plays no part.
std::optional<transport::PrinterInfo> choose_printer(const std::vector<transport::PrinterInfo>& printers,
                                                     const ezpl::PrinterTarget& target);

// "config/usb-<id>.json", the id inserted whole.
std::string usb_settings_path(std::string_view id);

// Whether an id may name a settings file: no "/", "\", "..", nor a NUL byte (a C path ends there).
bool settings_id_allowed(std::string_view id);

// The settings kept for a printer that is not saved, from its settings file; the defaults when the
// file cannot be read or does not parse (each case logged).
ezpl::PrinterSettingsReq load_usb_settings(std::string_view id);

// A number for a log line: the shortest text that reads back to the same value, without exponent,
// whole values without a fraction (50, 0.5, 0.0001).
std::string plain_number(double value);

// The stored settings as the generators take them, field by field.
ezpl::PrinterSettingsReq to_request_settings(const transport::PrinterSettingsData& settings);

}  // namespace vantrel
