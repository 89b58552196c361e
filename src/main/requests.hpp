#pragma once

// The bodies of the JSON routes. Each record is read by the strict reader (object or array form,
// unknown keys skipped, a field given twice refused); an optional field is absent when missing or
// null. No record fills in a default of its own but `read_timeout_ms`: routes apply theirs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.hpp"
#include "transport/printer.hpp"

namespace vantrel {

struct AddPrinterReq {
    std::string name;  // required
    std::optional<std::string> type;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> path;
    std::optional<std::uint32_t> dpi;
    std::optional<std::string> language;
};

struct RemovePrinterReq {
    std::string id;  // required
};

// Body of the test, test-print and status routes.
struct TestPrinterReq {
    std::optional<std::string> id;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
};

struct PrinterCommandReq {
    std::optional<std::string> id;
    std::string command;  // required
};

struct UpdateSettingsReq {
    std::string id;                           // required
    transport::PrinterSettingsData settings;  // required; every field inside has its default
};

struct ScanReq {
    std::string type;  // required
    std::optional<std::string> subnet;
};

struct UsbWriteReq {
    std::string path;         // required
    std::string data_base64;  // required, also "dataBase64"
};

struct UsbExecReq {
    std::string path;                      // required
    std::string data_base64;               // required, also "dataBase64"
    std::uint64_t read_timeout_ms = 1500;  // also "readTimeoutMs"
};

// The framework's body extraction for one of the records above: the record, or 400 for a body that
// is no single JSON value (or an array longer than the record) and 422 for one that does not fit.
template <class T>
std::expected<T, http::Rejection> extract_request(std::string_view body);

}  // namespace vantrel
