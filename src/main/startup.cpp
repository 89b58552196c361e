#include "main/startup.hpp"

#include <string>

namespace vantrel {

Flags parse_flags(std::span<const char* const> args) {
    Flags flags;
    for (const char* arg : args) {
        std::string_view a(arg);
        flags.console |= a == "--console";
        flags.tray |= a == "--tray";
        flags.autostart |= a == "--autostart";
        flags.no_autostart |= a == "--no-autostart";
    }
    return flags;
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;  // also keeps long runs of digits from overflowing
    }
    return static_cast<std::uint16_t>(value);
}

Ports resolve_ports(std::optional<std::string_view> http_text, std::optional<std::string_view> tls_text) {
    constexpr std::uint16_t default_http = 4201;
    std::uint16_t http = parse_port_text(http_text.value_or("4201")).value_or(default_http);
    auto next = static_cast<std::uint16_t>(http + 1);
    // Unset: the decimal text of port + 1, which for 65535 ("65536") is no valid port and falls back too.
    std::string default_tls = std::to_string(static_cast<unsigned>(http) + 1);
    std::uint16_t https = parse_port_text(tls_text.value_or(default_tls)).value_or(next);
    return {http, https};
}

Result<void> enable_autostart() { return fail("Autostart only available on Windows"); }
Result<void> disable_autostart() { return fail("Autostart only available on Windows"); }

}  // namespace vantrel
