#include "main/startup.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

#include "core/logging.hpp"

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

namespace {

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The writer's pid when `name` is ".<file>.tmp.<pid>.<n>", the form write_file_atomically creates.
std::optional<pid_t> temporary_writer(std::string_view name) {
    if (!name.starts_with('.')) return std::nullopt;
    const auto last_dot = name.rfind('.');
    if (last_dot == std::string_view::npos || last_dot == 0 || !all_digits(name.substr(last_dot + 1)))
        return std::nullopt;
    const auto pid_dot = name.rfind('.', last_dot - 1);
    if (pid_dot == std::string_view::npos) return std::nullopt;
    const auto pid_text = name.substr(pid_dot + 1, last_dot - pid_dot - 1);
    // At least one character of the file's own name between the leading dot and ".tmp".
    if (!all_digits(pid_text) || pid_dot < 6 || name.substr(pid_dot - 4, 4) != ".tmp") return std::nullopt;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (ec != std::errc() || pid <= 0) return std::nullopt;
    return pid;
}

// Our own pid counts as gone: at start-up nothing of ours is being saved yet, and an agent that is
// PID 1 in a container has that pid at every start.
bool writer_alive(pid_t pid) { return pid != ::getpid() && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

std::size_t remove_stale_temporaries(const std::filesystem::path& dir) {
    std::size_t removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        const auto pid = temporary_writer(name);
        if (!pid || writer_alive(*pid)) continue;
        struct stat status {};
        if (::lstat(it->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        if (::unlink(it->path().c_str()) == 0) {
            ++removed;
            logger("vantrel").info("Removed {}, left by an interrupted save", it->path().string());
        }
    }
    return removed;
}

Result<void> enable_autostart() { return fail("Autostart only available on Windows"); }
Result<void> disable_autostart() { return fail("Autostart only available on Windows"); }

}  // namespace vantrel
