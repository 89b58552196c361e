#pragma once

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "main/requests.hpp"

// The route handlers, grouped by the file that serves them. Each one takes its request record, runs
// one awaited blocking step around a plain function of copies of its inputs, and builds the reply.
namespace vantrel::handlers {

using Json = nlohmann::json;

// print_routes.cpp: printing.
boost::asio::awaitable<Json> print_label(std::string body);

// printer_routes.cpp: the printer list and saved-printer management.
boost::asio::awaitable<Json> list_printers();
boost::asio::awaitable<Json> add_printer(AddPrinterReq request);
boost::asio::awaitable<Json> remove_printer(RemovePrinterReq request);
boost::asio::awaitable<Json> update_printer_settings(UpdateSettingsReq request);
boost::asio::awaitable<Json> test_printer(TestPrinterReq request);

// device_routes.cpp: test print, status, control commands, scan, raw USB write and exec.
boost::asio::awaitable<Json> test_print(TestPrinterReq request);
boost::asio::awaitable<Json> query_printer_status(TestPrinterReq request);
boost::asio::awaitable<Json> printer_command(PrinterCommandReq request);
boost::asio::awaitable<Json> scan_printers(ScanReq request);
boost::asio::awaitable<Json> usb_write(UsbWriteReq request);
boost::asio::awaitable<Json> usb_exec(UsbExecReq request);

// update_routes.cpp: updates and health.
boost::asio::awaitable<Json> health();
boost::asio::awaitable<Json> check_update();
boost::asio::awaitable<Json> update_info();

}  // namespace vantrel::handlers
