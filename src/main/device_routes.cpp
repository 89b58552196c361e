/*
 * Builds the JSON replies of the printer and USB routes: a handler moves its request into a
 * closure run by run_blocking, the closure chooses a printer or decodes the payload and calls the
 * transport, and answered() awaits the step and turns a join failure into a reply via worded().
 * Every reply carries "success"; a failure adds "error" with the message, a success its own
 * payload.
 */
#include "main/device_routes.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

#include "core/base64.hpp"
#include "main/handlers.hpp"
#include "main/printers.hpp"
#include "transport/commands.hpp"
#include "transport/delivery.hpp"
#include "transport/scan.hpp"
#include "transport/tcp.hpp"
#include "transport/usb_device.hpp"
#include "transport/usb_discovery.hpp"
#include "transport/usb_status.hpp"

namespace vantrel {

namespace {

using Json = nlohmann::json;
using transport::PrinterInfo;

// The longest an exec waits for the printer's answer, whatever the request asks.
constexpr std::uint64_t kExecReadCapMs = 5000;

Json failure(std::string message) { return {{"error", std::move(message)}, {"success", false}}; }

Json no_printer() { return failure("No printer found"); }

// Only the message survives, with a prefix: the reply says "base64 decode failed: " followed by
// the decoder's reason.
Result<std::vector<std::uint8_t>> decoded(const std::string& text) {
    auto bytes = base64_decode(text);
    if (!bytes) return fail("base64 decode failed: {}", bytes.error().message());
    return bytes;
}

// A view over the string's own bytes, with no copy; it is valid only while `text` lives.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// An id wins even when usb_only is set, and must match exactly. Without one, usb_only takes the
// first "usb" entry, otherwise the first printer. Example: [tcp A, usb B] with no id gives B for
// usb_only, A otherwise; an empty list gives none.
std::optional<PrinterInfo> pick_printer(const std::vector<PrinterInfo>& printers, const std::optional<std::string>& id,
                                        bool usb_only) {
    auto it = id ? std::ranges::find(printers, *id, &PrinterInfo::id)
                 : usb_only ? std::ranges::find(printers, std::string_view("usb"), &PrinterInfo::type)
                            : printers.begin();
    if (it == printers.end()) return std::nullopt;
    return *it;
}

Json test_print_reply(const std::vector<PrinterInfo>& printers, const TestPrinterReq& request) {
    auto printer = pick_printer(printers, request.id, false);
    if (!printer) return no_printer();
    if (auto sent = transport::send_to_printer(*printer, as_bytes(test_label)); !sent) {
        return failure(sent.error().message());
    }
    return {{"message", fmt::format("Test page sent to {}", printer->name)}, {"success", true}};
}

Json status_reply(const std::vector<PrinterInfo>& printers, const TestPrinterReq& request) {
    auto printer = pick_printer(printers, request.id, true);
    if (!printer) return no_printer();
    if (printer->type == "usb") {
        auto status = transport::usb::query_usb_status(printer->path.value_or(std::string(fallback_usb_path)),
                                                       printer->language);
        if (!status) return failure(status.error().message());
        return {{"status", transport::to_reply(*status)}, {"success", true}};
    }
    // A network printer has no status query: accepting a connection is all that is known.
    auto probe = transport::tcp::test_tcp_connection(printer->host.value_or(""), printer->port.value_or(9100));
    if (!probe) return failure(probe.error().message());
    // A fixed ready status with code "00" is reported whenever the connection succeeds.
    const transport::PrinterStatus connected{.code = "00", .status = "ready", .message = "已連線", .details = {}};
    return {{"status", transport::to_reply(connected)}, {"success", true}};
}

Json command_reply(const std::vector<PrinterInfo>& printers, const PrinterCommandReq& request) {
    auto printer = pick_printer(printers, request.id, true);
    if (!printer) return no_printer();
    // Reached when an id selects a network printer; a "serial" printer can only be reached through
    // an id, since usb_only matches "usb" alone.
    if (printer->type != "usb" && printer->type != "serial") {
        return failure("Control commands only supported for USB/Serial printers");
    }
    auto sent = transport::commands::send_printer_command(printer->path.value_or(std::string(fallback_usb_path)),
                                                          request.command, printer->language);
    if (!sent) return failure(sent.error().message());
    return {{"message", std::move(*sent)}, {"success", true}};
}

// "serial" scans nothing and "tcp" scans only the subnet. Any other type, including an unknown
// one, scans USB. For "all", a network failure discards the USB results too and returns that
// error.
Result<std::vector<transport::ScanResult>> scan_results(const ScanReq& request) {
    if (request.type == "serial") return std::vector<transport::ScanResult>{};
    if (request.type == "tcp") return transport::tcp::scan_tcp(request.subnet);
    auto results = transport::usb::scan_usb();
    if (request.type == "all") {
        auto network = transport::tcp::scan_tcp(request.subnet);
        if (!network) return std::unexpected(std::move(network.error()));
        std::ranges::move(*network, std::back_inserter(results));
    }
    return results;
}

Json scan_reply(const std::vector<transport::ScanResult>& results) {
    Json list = Json::array();
    for (const auto& result : results) list.push_back(transport::to_reply(result));
    return {{"results", std::move(list)}, {"success", true}};
}

Json usb_write_reply(const UsbWriteReq& request) {
    auto bytes = decoded(request.data_base64);
    if (!bytes) return failure(bytes.error().message());
    if (auto sent = transport::usb::send_usb(request.path, *bytes); !sent) return failure(sent.error().message());
    return {{"success", true}};
}

Json usb_exec_reply(const UsbExecReq& request) {
    auto bytes = decoded(request.data_base64);
    if (!bytes) return failure(bytes.error().message());
    // The request's timeout is capped: 20000 ms becomes 5000, while 1000 stays 1000.
    auto answer =
        transport::usb::exec_usb(request.path, *bytes, std::min(request.read_timeout_ms, kExecReadCapMs));
    if (!answer) return failure(answer.error().message());
    // responseLength counts decoded bytes, not the length of the base64 text.
    return {{"responseBase64", base64_encode(*answer)}, {"responseLength", answer->size()}, {"success", true}};
}

// Passes a completed step through unchanged. A join failure becomes "join error: " plus its
// description, the bare description, or, for scans, an empty result list that still reports
// success.
Json worded(Joined<Json> step, JoinFailure form) {
    if (step) return std::move(*step);
    switch (form) {
        case JoinFailure::prefixed: return failure(fmt::format("join error: {}", step.error().description));
        case JoinFailure::bare: return failure(std::move(step.error().description));
        case JoinFailure::empty_scan: return scan_reply({});
    }
    // Reached only for a form outside the listed enumerators.
    return failure(std::move(step.error().description));
}

namespace {

// Awaits a route's step. Handlers hand it their step as a named value: GCC 12 mishandles
// temporaries and init-captured parameters of coroutines.
boost::asio::awaitable<Json> answered(boost::asio::awaitable<Joined<Json>> step, JoinFailure form) {
    co_return worded(co_await std::move(step), form);
}

}  // namespace

namespace handlers {

// Plain functions, not coroutines: the request moves into its step's closure as an ordinary
// parameter. The printer list is built inside the step: it enumerates the bus and probes the saved
// network printers, which must not hold a runtime thread.

boost::asio::awaitable<Json> test_print(TestPrinterReq request) {
    // The printer list is built on every request, inside the blocking step.
    auto step = run_blocking([request = std::move(request)] { return test_print_reply(get_all_printers(), request); });
    return answered(std::move(step), JoinFailure::prefixed);
}

boost::asio::awaitable<Json> query_printer_status(TestPrinterReq request) {
    auto step = run_blocking([request = std::move(request)] { return status_reply(get_all_printers(), request); });
    return answered(std::move(step), JoinFailure::bare);
}

boost::asio::awaitable<Json> printer_command(PrinterCommandReq request) {
    auto step = run_blocking([request = std::move(request)] { return command_reply(get_all_printers(), request); });
    return answered(std::move(step), JoinFailure::prefixed);
}

boost::asio::awaitable<Json> scan_printers(ScanReq request) {
    auto step = run_blocking([request = std::move(request)] {
        auto results = scan_results(request);
        // A scan error is not reported: it becomes an empty list with success true.
        return scan_reply(results ? *results : std::vector<transport::ScanResult>{});
    });
    return answered(std::move(step), JoinFailure::empty_scan);
}

boost::asio::awaitable<Json> usb_write(UsbWriteReq request) {
    auto step = run_blocking([request = std::move(request)] { return usb_write_reply(request); });
    return answered(std::move(step), JoinFailure::prefixed);
}

boost::asio::awaitable<Json> usb_exec(UsbExecReq request) {
    auto step = run_blocking([request = std::move(request)] { return usb_exec_reply(request); });
    return answered(std::move(step), JoinFailure::prefixed);
}

}  // namespace handlers

}  // namespace vantrel
