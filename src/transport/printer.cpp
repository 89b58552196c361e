/*
 * Gives the printer records their default values, reply and file forms, and network-printer ids,
 * delegating to the json helpers driven by the header's field tables.
 */
#include "transport/printer.hpp"

#include <nlohmann/json.hpp>

#include "core/json_reply.hpp"
#include "core/json_writer.hpp"

namespace vantrel::transport {

std::string default_print_mode() { return "direct"; }
std::string default_sensor() { return "auto"; }

nlohmann::json to_reply(const PrinterInfo& printer) { return json::to_reply(printer); }
nlohmann::json to_reply(const ScanResult& result) { return json::to_reply(result); }
nlohmann::json to_reply(const PrinterStatus& status) { return json::to_reply(status); }

std::string write_settings_pretty(const PrinterSettingsData& settings) { return json::write_pretty(settings); }

// The reader's error record is unwrapped so the caller receives only its Error.
Result<PrinterSettingsData> parse_settings_data(std::string_view text) {
    auto value = json::read_record<PrinterSettingsData>(text);
    if (!value) return std::unexpected(std::move(value.error().error));
    return std::move(*value);
}

std::string tcp_printer_id(std::string_view host) {
    std::string id = "tcp-";
    for (char c : host) id += c == '.' ? '-' : c;
    return id;
}

}  // namespace vantrel::transport
