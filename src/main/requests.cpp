/*
 * Declares, for each request record, the table the JSON reader fills it by: the key, an optional
 * alias, the member, and whether the field is required, optional or defaulted. extract_request
 * only forwards a body to extract_json for the record type. Its definition exists in this file
 * alone, so the explicit instantiations at the end are the only record types it links for. A new
 * route record therefore needs both a table here and an instantiation line.
 */
#include "main/requests.hpp"

#include "core/json_reader.hpp"
#include "main/extract.hpp"

namespace vantrel {

namespace {

using json::defaulted;
using json::field;
using json::optional;
using json::record;
using json::required;

}  // namespace

// Field tables in declaration order, the order of the array form. In that form every field must be
// given (null for an absent optional one), except a defaulted trailing one.

constexpr auto json_schema(std::type_identity<AddPrinterReq>) {
    using R = AddPrinterReq;
    // Only name must be present, yet the array form still gives all seven fields in order, e.g.
    // ["Shelf", "tcp", null, 9100, null, 203, null].
    return record<R>("add printer request", field("name", &R::name, required), field("type", &R::type, optional),
                     field("host", &R::host, optional), field("port", &R::port, optional),
                     field("path", &R::path, optional), field("dpi", &R::dpi, optional),
                     field("language", &R::language, optional));
}

constexpr auto json_schema(std::type_identity<RemovePrinterReq>) {
    using R = RemovePrinterReq;
    return record<R>("remove printer request", field("id", &R::id, required));
}

constexpr auto json_schema(std::type_identity<TestPrinterReq>) {
    using R = TestPrinterReq;
    // Shared by the test, test-print and status routes. Every field may be null, so the array form
    // is three values such as ["p1", null, null].
    return record<R>("printer request", field("id", &R::id, optional), field("host", &R::host, optional),
                     field("port", &R::port, optional));
}

constexpr auto json_schema(std::type_identity<PrinterCommandReq>) {
    using R = PrinterCommandReq;
    // The id may be null but still holds its place in the array form: [null, "reset"].
    return record<R>("command request", field("id", &R::id, optional), field("command", &R::command, required));
}

// The settings object has the stored settings' own table (names, camelCase aliases, defaults).
constexpr auto json_schema(std::type_identity<UpdateSettingsReq>) {
    using R = UpdateSettingsReq;
    return record<R>("settings request", field("id", &R::id, required), field("settings", &R::settings, required));
}

constexpr auto json_schema(std::type_identity<ScanReq>) {
    using R = ScanReq;
    return record<R>("scan request", field("type", &R::type, required), field("subnet", &R::subnet, optional));
}

constexpr auto json_schema(std::type_identity<UsbWriteReq>) {
    using R = UsbWriteReq;
    return record<R>("USB write request", field("path", &R::path, required),
                     field("data_base64", "dataBase64", &R::data_base64, required));
}

constexpr auto json_schema(std::type_identity<UsbExecReq>) {
    using R = UsbExecReq;
    // read_timeout_ms is the trailing defaulted field, so a two-value array ["/dev/x", "..."]
    // reads with the member's 1500.
    return record<R>("USB exec request", field("path", &R::path, required),
                     field("data_base64", "dataBase64", &R::data_base64, required),
                     field("read_timeout_ms", "readTimeoutMs", &R::read_timeout_ms, defaulted));
}

template <class T>
std::expected<T, http::Rejection> extract_request(std::string_view body) {
    return extract_json<T>(body);
}

// One line for each record routed in build_app. Without it, the extract_request<T> named there has
// no definition to link.
template std::expected<AddPrinterReq, http::Rejection> extract_request(std::string_view);
template std::expected<RemovePrinterReq, http::Rejection> extract_request(std::string_view);
template std::expected<TestPrinterReq, http::Rejection> extract_request(std::string_view);
template std::expected<PrinterCommandReq, http::Rejection> extract_request(std::string_view);
template std::expected<UpdateSettingsReq, http::Rejection> extract_request(std::string_view);
template std::expected<ScanReq, http::Rejection> extract_request(std::string_view);
template std::expected<UsbWriteReq, http::Rejection> extract_request(std::string_view);
template std::expected<UsbExecReq, http::Rejection> extract_request(std::string_view);

}  // namespace vantrel
