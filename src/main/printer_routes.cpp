#include "main/printer_routes.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/blocking.hpp"
#include "core/files.hpp"
#include "main/handlers.hpp"
#include "main/printers.hpp"
#include "transport/saved.hpp"
#include "main/transport_pending.hpp"

namespace vantrel {

namespace {

using Json = nlohmann::json;
using transport::Save;

Json failure(std::string message) { return {{"error", std::move(message)}, {"success", false}}; }

std::string replace_all(std::string text, char from, char to) {
    std::ranges::replace(text, from, to);
    return text;
}

// Each route's step runs in the blocking pool; a step that does not return is worded as a failure.
template <class F>
boost::asio::awaitable<Json> in_pool(F step) {
    auto reply = co_await run_blocking(std::move(step));
    if (!reply) co_return failure(fmt::format("join error: {}", reply.error().description));
    co_return std::move(*reply);
}

// Writes the settings of a printer that is not saved; the caller holds the config lock.
Result<void> write_usb_settings(const std::string& id, const transport::PrinterSettingsData& settings) {
    std::error_code ec;
    std::filesystem::create_directories("config", ec);
    if (ec) return fail("{}", ec.message());
    return write_file_atomically(usb_settings_path(id), transport::write_settings_pretty(settings));
}

}  // namespace

transport::SavedPrinter saved_printer_for(const AddPrinterReq& request) {
    const std::string kind = request.type.value_or("tcp");
    std::string id;
    if (kind == "tcp") {
        id = transport::tcp_printer_id(request.host.value_or("unknown"));
    } else if (kind == "usb") {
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
        std::erase_if(printers, [&](const auto& p) { return p.id == request.id; });
        return Save::yes;
    });
    if (!saved) return failure(saved.error().message());
    return {{"success", true}};
}

Json update_settings_reply(const UpdateSettingsReq& request) {
    bool refused = false;
    auto stored = transport::update_saved_printers([&](std::vector<transport::SavedPrinter>& printers) -> Result<Save> {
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

boost::asio::awaitable<Json> list_printers() {
    auto reply = co_await run_blocking([] { return list_printers_reply(); });
    if (!reply) {
        co_return Json{{"error", fmt::format("join error: {}", reply.error().description)}, {"printers", Json::array()}};
    }
    co_return std::move(*reply);
}

boost::asio::awaitable<Json> add_printer(AddPrinterReq request) {
    return in_pool([request = std::move(request)] { return add_printer_reply(request); });
}

boost::asio::awaitable<Json> remove_printer(RemovePrinterReq request) {
    return in_pool([request = std::move(request)] { return remove_printer_reply(request); });
}

boost::asio::awaitable<Json> update_printer_settings(UpdateSettingsReq request) {
    return in_pool([request = std::move(request)] { return update_settings_reply(request); });
}

boost::asio::awaitable<Json> test_printer(TestPrinterReq request) {
    return in_pool([request = std::move(request)] { return test_printer_reply(request); });
}

}  // namespace handlers

}  // namespace vantrel
