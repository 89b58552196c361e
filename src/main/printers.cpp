/*
 * Gathers the printer list from USB discovery plus the saved tcp printers, each probed for its
 * status, and picks a printer for a print target. It also names, guards, reads and maps the
 * per-printer settings of printers that are not saved. Those settings live in a file named by
 * usb_settings_path, whose id must pass settings_id_allowed before anything is written.
 * load_usb_settings falls back to default settings on any problem. plain_number formats doubles
 * for the logs.
 */
#include "main/printers.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>

#include "core/env.hpp"
#include "core/files.hpp"
#include "core/logging.hpp"
#include "transport/saved.hpp"
#include "transport/tcp.hpp"
#include "transport/usb_discovery.hpp"

namespace vantrel {

std::string plain_number(double value) {
    // Infinity and NaN have no fixed form, so they go through fmt instead.
    if (!std::isfinite(value)) return fmt::format("{}", value);
    char buf[400];  // the longest fixed form of a double is 309 digits and a sign
    // Without a precision this is the shortest fixed form that reads back the same value: 2.5
    // gives "2.5", 1e20 gives "100000000000000000000". The buffer fits any double, so the error
    // code is not checked.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, end);
}

std::vector<transport::PrinterInfo> get_all_printers() {
    // USB printers come first, so with no target the first discovered USB printer is chosen. Saved
    // entries of any other type are skipped here and appear only if discovery finds them.
    std::vector<transport::PrinterInfo> printers = transport::usb::find_usb_printers();
    for (auto& saved : transport::load_saved_printers()) {
        if (saved.type != "tcp") continue;
        std::string status = "error";
        if (saved.host && saved.port) {
            // Each probe is a blocking connection attempt, so the listing takes longer with every
            // saved tcp printer. Without both host and port the status stays "error".
            status = transport::tcp::test_tcp_connection(*saved.host, *saved.port) ? "ready" : "offline";
        }
        printers.push_back(transport::PrinterInfo{.id = std::move(saved.id),
                                                  .name = std::move(saved.name),
                                                  .type = "tcp",
                                                  .path = std::nullopt,
                                                  .host = std::move(saved.host),
                                                  .port = saved.port,
                                                  .status = std::move(status),
                                                  .dpi = saved.dpi,
                                                  .language = std::move(saved.language)});
    }
    return printers;
}

std::optional<transport::PrinterInfo> choose_printer(const std::vector<transport::PrinterInfo>& printers,
                                                     const ezpl::PrinterTarget& target) {
    auto first = [&](auto matches) -> std::optional<transport::PrinterInfo> {
        auto it = std::ranges::find_if(printers, matches);
        if (it == printers.end()) return std::nullopt;
        return *it;
    };
    if (target.path) {
        // A path target is matched against printer paths first and then against ids, so an id
        // given as the path still finds its printer.
        if (auto by_path = first([&](const auto& p) { return p.path == target.path; })) return by_path;
        return first([&](const auto& p) { return p.id == *target.path; });
    }
    // A host target that matches nothing gives no printer; only a request with neither path nor
    // host falls back to the first one.
    if (target.host) return first([&](const auto& p) { return p.host == target.host; });
    if (printers.empty()) return std::nullopt;
    return printers.front();
}

std::string usb_settings_path(std::string_view id) { return fmt::format("config/usb-{}.json", id); }

bool settings_id_allowed(std::string_view id) {
    // The needle is built with an explicit length of 3 so the NUL is part of it. With '/', '\\',
    // NUL and ".." all refused, an id such as "../x" cannot reach outside config.
    return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
           id.find("..") == std::string_view::npos;
}

ezpl::PrinterSettingsReq load_usb_settings(std::string_view id) {
    auto& log = logger("vantrel");
    const std::string path = usb_settings_path(id);
    auto text = read_file_if_present(path);
    std::string reason;
    // A read error, a missing file and invalid UTF-8 all end in the default settings; only the
    // logged reason differs.
    if (!text) {
        reason = text.error().message();
    } else if (!*text) {
        reason = std::generic_category().message(ENOENT);
    } else if (!is_valid_utf8(**text)) {
        reason = "stream did not contain valid UTF-8";
    }
    if (!reason.empty()) {
        log.info("No USB settings file {}: {}", path, reason);
        return {};
    }
    auto settings = ezpl::parse_printer_settings(**text);
    // A file that does not parse also yields the defaults, logged as an error rather than info.
    if (!settings) {
        log.error("Failed to parse {}: {}", path, settings.error().message());
        return {};
    }
    log.info("Loaded USB settings from {}: offset_x={}, offset_y={}", path, plain_number(settings->offset_x),
             plain_number(settings->offset_y));
    return std::move(*settings);
}

ezpl::PrinterSettingsReq to_request_settings(const transport::PrinterSettingsData& s) {
    return ezpl::PrinterSettingsReq{.darkness = s.darkness,
                                    .speed = s.speed,
                                    .print_mode = s.print_mode,
                                    .gap_mm = s.gap_mm,
                                    .offset_x = s.offset_x,
                                    .offset_y = s.offset_y,
                                    .sensor_mode = s.sensor_mode,
                                    .stop_position = s.stop_position,
                                    .backfeed_mm = s.backfeed_mm};
}

}  // namespace vantrel
