/*
 * Builds the service's router, binding each method and path to a handler. Each JSON POST also
 * names its request record and the extract_request instantiation that parses its body into that
 * record; a body that does not fit becomes the extractor's rejection instead of a record.
 */
#include "main/routes.hpp"

#include "main/handlers.hpp"

namespace vantrel {

// One line per route: method, path, handler.
http::Router build_app() {
    http::Router router;
    // Registered with neither a record nor an extractor, unlike the JSON POST routes.
    router.post_raw("/api/print", handlers::print_label);
    router.get("/api/printers", handlers::list_printers);
    router.post_json<AddPrinterReq>("/api/printers/add", extract_request<AddPrinterReq>, handlers::add_printer);
    router.post_json<RemovePrinterReq>("/api/printers/remove", extract_request<RemovePrinterReq>, handlers::remove_printer);
    // These three routes take the same TestPrinterReq body.
    router.post_json<TestPrinterReq>("/api/printers/test", extract_request<TestPrinterReq>, handlers::test_printer);
    router.post_json<TestPrinterReq>("/api/printers/test-print", extract_request<TestPrinterReq>, handlers::test_print);
    router.post_json<TestPrinterReq>("/api/printers/status", extract_request<TestPrinterReq>, handlers::query_printer_status);
    router.post_json<PrinterCommandReq>("/api/printers/command", extract_request<PrinterCommandReq>, handlers::printer_command);
    router.post_json<UpdateSettingsReq>("/api/printers/settings", extract_request<UpdateSettingsReq>, handlers::update_printer_settings);
    router.post_json<ScanReq>("/api/printers/scan", extract_request<ScanReq>, handlers::scan_printers);
    router.post_json<UsbWriteReq>("/api/usb/write", extract_request<UsbWriteReq>, handlers::usb_write);
    router.post_json<UsbExecReq>("/api/usb/exec", extract_request<UsbExecReq>, handlers::usb_exec);
    router.get("/api/health", handlers::health);
    router.get("/api/update/check", handlers::check_update);
    router.get("/api/update/info", handlers::update_info);
    // start_server calls this once for HTTP and once more for HTTPS, so the two servers never
    // share a router.
    return router;
}

}  // namespace vantrel
