#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.hpp"

namespace vantrel {

// The four command-line flags, each matched against whole arguments.
struct Flags {
    bool console = false;
    bool tray = false;
    bool autostart = false;
    bool no_autostart = false;

    // Tray mode needs "--tray" without "--console".
    bool tray_mode() const { return tray && !console; }
};

// Looks at every argument, the program name included; anything that is not a flag is ignored.
Flags parse_flags(std::span<const char* const> args);

// One or more ASCII digits, optionally after one "+", with a value up to 65535.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

struct Ports {
    std::uint16_t http;
    std::uint16_t https;
};

// The ports from the texts of VANTREL_PORT and VANTREL_TLS_PORT (none when unset or not valid text).
// HTTPS defaults to the HTTP port plus one, taken in 16 bits: after 65535 it is 0, a free port.
Ports resolve_ports(std::optional<std::string_view> http_text, std::optional<std::string_view> tls_text);

// Removes from `dir` the temporary files of atomic writes (".<name>.tmp.<pid>.<n>") whose writing
// process is gone, as a kill during a save leaves them; regular files only. A live process's file
// (another agent saving in the same directory) stays; one named with our own pid is stale, since
// this runs before we save anything. Returns how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& dir);

// Start at login exists only on Windows; on every other platform both answer an error.
Result<void> enable_autostart();
Result<void> disable_autostart();

}  // namespace vantrel
