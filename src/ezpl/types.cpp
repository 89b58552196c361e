#include "ezpl/types.hpp"

namespace vantrel::ezpl {

std::string default_ec() { return "M"; }
std::string default_image_fit() { return "contain"; }
std::string default_barcode_type() { return "code128"; }
std::string default_print_mode() { return "direct"; }
std::string default_sensor() { return "auto"; }

Result<PrintRequest> parse_print_request(std::string_view) { return fail("not implemented yet"); }
Result<PrinterSettingsReq> parse_printer_settings(std::string_view) { return fail("not implemented yet"); }
std::string write_template_pretty(const LabelTemplate&) { return {}; }

}  // namespace vantrel::ezpl
