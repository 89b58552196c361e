#pragma once

// The steps of the printer management routes as plain, blocking functions, each returning its reply.

#include <nlohmann/json.hpp>

#include "main/requests.hpp"
#include "transport/printer.hpp"

namespace vantrel {

// The saved printer that an add request makes: its id by the kind's rule, "tcp" when no type is given,
// a port only for "tcp" (9100 by default), dpi 203, "EZPL" and the default settings unless given.
transport::SavedPrinter saved_printer_for(const AddPrinterReq& request);

nlohmann::json list_printers_reply();
nlohmann::json add_printer_reply(const AddPrinterReq& request);
nlohmann::json remove_printer_reply(const RemovePrinterReq& request);
nlohmann::json update_settings_reply(const UpdateSettingsReq& request);
nlohmann::json test_printer_reply(const TestPrinterReq& request);

}  // namespace vantrel
