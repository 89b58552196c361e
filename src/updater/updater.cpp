/*
 * Turns the update server's answer into the agent's update status. check_update reads the base
 * address from UPDATE_SERVER_URL, awaits http_get on latest_address, and maps a transport failure
 * to an error status or hands the body to status_from_answer, which reads an UpdateInfo and
 * compares versions with version_gt. Every status from failed_status or status_from_answer passes
 * through stamped, so it carries the time of the check.
 */
#include "updater/updater.hpp"

#include <charconv>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "core/env.hpp"
#include "updater/http_get.hpp"

namespace vantrel::updater {
namespace {

// The defaulted comparison orders by major, then minor, then patch, so "1.10.0" is above "1.9.9"
// where a text comparison would put it below.
struct Triple {
    std::uint32_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const Triple&) const = default;
};

// A piece is decimal digits after at most one "+", no more than 32 bits; anything else is no number.
std::optional<std::uint32_t> piece_number(std::string_view piece) {
    // from_chars accepts no sign, so only this one "+" is allowed: "+5" gives 5 and "++5" gives
    // nothing. A piece over 32 bits fails as out of range, and "3-beta" fails because parsing
    // stops before its end.
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

// The first three numbers among the pieces, invalid pieces dropped and missing numbers 0.
Triple read_version(std::string_view text) {
    std::uint32_t numbers[3] = {};
    std::size_t found = 0;
    // Example: "1.x.3.4" takes 1, drops "x", then takes 3 and 4, giving {1, 3, 4}; "1.2.3-beta"
    // gives {1, 2, 0} because its last piece is no number.
    while (found < 3) {
        const auto dot = text.find('.');
        if (auto n = piece_number(text.substr(0, dot))) numbers[found++] = *n;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return {numbers[0], numbers[1], numbers[2]};
}

nlohmann::json optional_text(const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

UpdateStatus stamped(UpdateStatus status) {
    status.last_check = unix_seconds(std::chrono::system_clock::now());
    return status;
}

}  // namespace

nlohmann::json to_json(const UpdateStatus& s) {
    return {{"current_version", s.current_version},
            {"latest_version", optional_text(s.latest_version)},
            {"update_available", s.update_available},
            {"download_url", optional_text(s.download_url)},
            {"last_check", optional_text(s.last_check)},
            {"error", optional_text(s.error)}};
}

bool version_gt(std::string_view a, std::string_view b) { return read_version(a) > read_version(b); }

std::string latest_address(std::string_view base) {
    return fmt::format("{}/api/agent/latest?platform={}&arch={}", base, platform, arch);
}

std::string unix_seconds(std::chrono::system_clock::time_point moment) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(moment.time_since_epoch()).count();
    return std::to_string(seconds > 0 ? seconds : 0);
}

UpdateStatus failed_status(std::string error) {
    UpdateStatus status;
    status.error = std::move(error);
    return stamped(std::move(status));
}

UpdateStatus status_from_answer(std::string_view body) {
    auto info = json::read_record<UpdateInfo>(body);
    if (!info) return failed_status(fmt::format("Parse error: {}", info.error().error.message()));
    UpdateStatus status;
    // The version is compared before it is moved into latest_version. latest_version is set even
    // when it is not newer, while download_url is left empty unless an update is available.
    status.update_available = version_gt(info->version, current_version);
    status.latest_version = std::move(info->version);
    if (status.update_available) status.download_url = std::move(info->downloadUrl);
    return stamped(std::move(status));
}

boost::asio::awaitable<UpdateStatus> check_update(std::chrono::seconds silence, std::chrono::seconds total) {
    const auto base = env_text("UPDATE_SERVER_URL");
    if (!base) co_return failed_status("UPDATE_SERVER_URL not configured");
    auto body = co_await http_get(latest_address(*base), silence, total);
    if (!body) {
        const char* kind = body.error().response_arrived ? "Parse error" : "Network error";
        co_return failed_status(fmt::format("{}: {}", kind, body.error().description));
    }
    co_return status_from_answer(*body);
}

}  // namespace vantrel::updater
