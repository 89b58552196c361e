#pragma once

// The printer records of the transport, with the one field table of each for the strict reader,
// the pretty file writer and the reply form. Files keep declaration order; replies sort their keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/json_reader.hpp"

namespace vantrel::transport {

std::string default_print_mode();  // "direct"
std::string default_sensor();      // "auto"

// The stored print settings: the fields, names, aliases and defaults of the label side's request
// settings, kept as a separate type so neither side includes the other.
struct PrinterSettingsData {
    std::uint32_t darkness = 10;
    std::uint32_t speed = 3;
    std::string print_mode = default_print_mode();
    double gap_mm = 3.0;
    double offset_x = 0.0;
    double offset_y = 0.0;
    std::string sensor_mode = default_sensor();
    std::uint32_t stop_position = 0;
    std::uint32_t backfeed_mm = 0;
};

// A printer as listed to clients and as the target of a job, status query or control command.
struct PrinterInfo {
    std::string id;
    std::string name;
    std::string type;                  // "usb" or "tcp"
    std::optional<std::string> path;   // USB printers
    std::optional<std::string> host;   // network printers
    std::optional<std::uint16_t> port;  // network printers
    std::string status;                // "ready", "offline", "error"
    std::uint32_t dpi = 0;
    std::string language;              // "EZPL", "TSPL", "ZPL"
};

// One entry of config/printers.json.
struct SavedPrinter {
    std::string id;        // required
    std::string name;      // required
    std::string type;      // required; any text is kept
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::uint32_t dpi = 0;  // required
    std::string language;   // required
    PrinterSettingsData settings;
};

// One printer found by a USB or network scan.
struct ScanResult {
    std::string type;
    std::optional<std::string> path;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::string name;
    bool already_added = false;
};

// A printer's state for clients: status is "ready", "warning" or "error".
struct PrinterStatus {
    std::string code;
    std::string status;
    std::string message;
    std::vector<std::string> details;
};

constexpr auto json_schema(std::type_identity<PrinterSettingsData>) {
    using namespace vantrel::json;
    using R = PrinterSettingsData;
    return record<R>("settings", field("darkness", &R::darkness), field("speed", &R::speed),
                     field("print_mode", "printMode", &R::print_mode), field("gap_mm", "gapMm", &R::gap_mm),
                     field("offset_x", "offsetX", &R::offset_x), field("offset_y", "offsetY", &R::offset_y),
                     field("sensor_mode", "sensorMode", &R::sensor_mode),
                     field("stop_position", "stopPosition", &R::stop_position),
                     field("backfeed_mm", "backfeedMm", &R::backfeed_mm));
}

constexpr auto json_schema(std::type_identity<SavedPrinter>) {
    using namespace vantrel::json;
    using R = SavedPrinter;
    return record<R>("saved printer", field("id", &R::id, required), field("name", &R::name, required),
                     field("type", &R::type, required), field("host", &R::host, optional),
                     field("port", &R::port, optional), field("dpi", &R::dpi, required),
                     field("language", &R::language, required), field("settings", &R::settings));
}

// Reply-only records: their tables give the reply keys; nothing reads them back.
constexpr auto json_schema(std::type_identity<PrinterInfo>) {
    using namespace vantrel::json;
    using R = PrinterInfo;
    return record<R>("printer", field("id", &R::id), field("name", &R::name), field("type", &R::type),
                     field("path", &R::path), field("host", &R::host), field("port", &R::port),
                     field("status", &R::status), field("dpi", &R::dpi), field("language", &R::language));
}

constexpr auto json_schema(std::type_identity<ScanResult>) {
    using namespace vantrel::json;
    using R = ScanResult;
    return record<R>("scan result", field("type", &R::type), field("path", &R::path), field("host", &R::host),
                     field("port", &R::port), field("name", &R::name),
                     field("already_added", "alreadyAdded", &R::already_added));
}

constexpr auto json_schema(std::type_identity<PrinterStatus>) {
    using namespace vantrel::json;
    using R = PrinterStatus;
    return record<R>("printer status", field("code", &R::code), field("status", &R::status),
                     field("message", &R::message), field("details", &R::details));
}

// Reply form: a JSON object with every field, keys in ascending order, absent optionals as null.
nlohmann::json to_reply(const PrinterInfo& printer);
nlohmann::json to_reply(const ScanResult& result);
nlohmann::json to_reply(const PrinterStatus& status);

// File form of the settings alone (config/usb-<id>.json): pretty, two-space indent, the nine
// snake_case keys in declaration order, no line end after the closing brace.
std::string write_settings_pretty(const PrinterSettingsData& settings);

// Reads one PrinterSettingsData (object or array form) from a whole text; the error carries the
// reader's message with line and column.
Result<PrinterSettingsData> parse_settings_data(std::string_view text);

// "tcp-" and the address with every "." replaced by "-": the id of a network printer, the same when
// it is added and when a scan finds it.
std::string tcp_printer_id(std::string_view host);

}  // namespace vantrel::transport
