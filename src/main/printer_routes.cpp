/*
 * Builds the replies of the printer management routes (list, add, remove, settings update,
 * connection test) as blocking functions, and wraps each in a handler that runs it through
 * run_blocking and awaits it through replied. Add, remove and settings changes all go through
 * update_saved_printers, whose callback edits the saved list and answers Save::yes to store it or
 * Save::no to leave it. Flags set inside a callback (exists, refused) are read only after it
 * returns, to pick the reply. Settings of printers that are not saved go to a per-id file, written
 * inside the same callback.
 */
#include "main/printer_routes.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/blocking.hpp"
#include "core/files.hpp"
#include "main/handlers.hpp"
#include "main/printers.hpp"
#include "transport/saved.hpp"
#include "transport/tcp.hpp"

namespace vantrel {

namespace {

using Json = nlohmann::json;
using transport::Save;

Json failure(std::string message) { return {{"error", std::move(message)}, {"success", false}}; }

std::string replace_all(std::string text, char from, char to) {
    std::ranges::replace(text, from, to);
    return text;
}

// Awaits a route's step, wording a step that did not return as a failure. Handlers hand it their
// step as a named value: GCC 12 mishandles temporaries and init-captured parameters of coroutines.
boost::asio::awaitable<Json> replied(boost::asio::awaitable<Joined<Json>> step, bool listing = false) {
    auto reply = co_await std::move(step);
    if (reply) co_return std::move(*reply);
    auto error = fmt::format("join error: {}", reply.error().description);
    // The listing form keeps a "printers" key, an empty array, so a failed listing has the same
    // shape as a good one; like list_printers_reply it carries no "success" key.
    if (listing) co_return Json{{"error", std::move(error)}, {"printers", Json::array()}};
    co_return failure(std::move(error));
}

// Writes the settings of a printer that is not saved; the caller holds the config lock.
Result<void> write_usb_settings(const std::string& id, const transport::PrinterSettingsData& settings) {
    std::error_code ec;
    // The settings path is under "config", so the directory must exist first; a directory that is
    // already there is not an error.
    std::filesystem::create_directories("config", ec);
    if (ec) return fail("{}", ec.message());
    return write_file_atomically(usb_settings_path(id), transport::write_settings_pretty(settings));
}

}  // namespace

transport::SavedPrinter saved_printer_for(const AddPrinterReq& request) {
    // An unknown type falls through to the "other-" rule. There the id comes from the name, with
    // spaces turned into dashes.
    const std::string kind = request.type.value_or("tcp");
    std::string id;
    if (kind == "tcp") {
        id = transport::tcp_printer_id(request.host.value_or("unknown"));
    } else if (kind == "usb") {
        // The path becomes part of the id with each '/' turned into '-': "/dev/usb/lp0" gives
        // "usb--dev-usb-lp0".
        id = "usb-" + replace_all(request.path.value_or("lp0"), '/', '-');
    } else if (kind == "serial") {
        id = "serial-" + replace_all(request.path.value_or("ttyUSB0"), '/', '-');
    } else {
        id = "other-" + replace_all(request.name, ' ', '-');
    }
    return transport::SavedPrinter{
        .id = std::move(id),
        .name = request.name,
        .type = kind,
        .host = request.host,
        .port = kind == "tcp" ? std::optional<std::uint16_t>(request.port.value_or(9100)) : std::nullopt,
        .dpi = request.dpi.value_or(203),
        .language = request.language.value_or("EZPL"),
        .settings = {},
    };
}

Json list_printers_reply() {
    Json printers = Json::array();
    for (const auto& printer : get_all_printers()) printers.push_back(transport::to_reply(printer));
    return {{"printers", std::move(printers)}};
}

// Duplicates are judged by id alone, so a second add for the same tcp host or usb path is refused
// even under another name. A store error is reported before the duplicate check.
Json add_printer_reply(const AddPrinterReq& request) {
    auto added = saved_printer_for(request);
    bool exists = false;
    auto saved = transport::update_saved_printers([&](std::vector<transport::SavedPrinter>& printers) -> Result<Save> {
        exists = std::ranges::any_of(printers, [&](const auto& p) { return p.id == added.id; });
        if (exists) return Save::no;
        printers.push_back(added);
        return Save::yes;
    });
    if (!saved) return failure(saved.error().message());
    if (exists) return failure("Printer already exists");
    return {{"printer", {{"id", added.id}, {"name", request.name}}}, {"success", true}};
}

Json remove_printer_reply(const RemovePrinterReq& request) {
    auto saved = transport::update_saved_printers([&](std::vector<transport::SavedPrinter>& printers) -> Result<Save> {
        // An id that matches nothing still stores the list and succeeds.
        std::erase_if(printers, [&](const auto& p) { return p.id == request.id; });
        return Save::yes;
    });
    if (!saved) return failure(saved.error().message());
    return {{"success", true}};
}

Json update_settings_reply(const UpdateSettingsReq& request) {
    bool refused = false;
    auto stored = transport::update_saved_printers([&](std::vector<transport::SavedPrinter>& printers) -> Result<Save> {
        // A saved printer keeps its settings in the saved list; only an id not in it reaches the
        // settings file below.
        auto it = std::ranges::find_if(printers, [&](const auto& p) { return p.id == request.id; });
        if (it != printers.end()) {
            it->settings = request.settings;
            return Save::yes;
        }
        // Not saved: the settings file, written under the same lock as the saved printers.
        if (!settings_id_allowed(request.id)) {
            refused = true;
            return Save::no;
        }
        // A failed write becomes the callback's error and so the route's failure message. A good
        // write still answers Save::no, because the saved list itself did not change.
        if (auto written = write_usb_settings(request.id, request.settings); !written) {
            return std::unexpected(std::move(written.error()));
        }
        return Save::no;
    });
    if (!stored) return failure(stored.error().message());
    if (refused) return failure(fmt::format("Invalid printer id: {}", request.id));
    return {{"success", true}};
}

Json test_printer_reply(const TestPrinterReq& request) {
    // A host wins over an id: it is probed directly, on port 9100 unless given. An id is looked up
    // in the full listing, which probes every saved tcp printer.
    if (request.host) {
        auto probe = transport::tcp::test_tcp_connection(*request.host, request.port.value_or(9100));
        if (!probe) return {{"error", probe.error().message()}, {"status", "offline"}, {"success", false}};
        return {{"status", "ready"}, {"success", true}};
    }
    if (request.id) {
        for (auto& printer : get_all_printers()) {
            if (printer.id == *request.id) return {{"status", std::move(printer.status)}, {"success", true}};
        }
        return failure("Printer not found");
    }
    return failure("Provide id or host");
}

namespace handlers {

// Plain functions, not coroutines: the request moves into the step's closure as an ordinary parameter.

boost::asio::awaitable<Json> list_printers() {
    // Only the listing passes true, so a step that did not return still yields a "printers" array.
    auto step = run_blocking([] { return list_printers_reply(); });
    return replied(std::move(step), true);
}

boost::asio::awaitable<Json> add_printer(AddPrinterReq request) {
    auto step = run_blocking([request = std::move(request)] { return add_printer_reply(request); });
    return replied(std::move(step));
}

boost::asio::awaitable<Json> remove_printer(RemovePrinterReq request) {
    auto step = run_blocking([request = std::move(request)] { return remove_printer_reply(request); });
    return replied(std::move(step));
}

boost::asio::awaitable<Json> update_printer_settings(UpdateSettingsReq request) {
    auto step = run_blocking([request = std::move(request)] { return update_settings_reply(request); });
    return replied(std::move(step));
}

boost::asio::awaitable<Json> test_printer(TestPrinterReq request) {
    auto step = run_blocking([request = std::move(request)] { return test_printer_reply(request); });
    return replied(std::move(step));
}

}  // namespace handlers

}  // namespace vantrel
