#pragma once

// Control commands for USB printers (feed, pause, calibrate, ...): fixed bytes per printer language,
// written with send_usb, confirmed with a short text for the person at the printer.

#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vantrel::transport::commands {

struct Command {
    std::string_view name;
    std::string_view bytes;
    std::string_view confirmation;
};

struct CommandTable {
    std::string_view language;  // as named in the unknown-command error
    std::span<const Command> commands;
};

// The ZPL table for exactly "ZPL", the TSPL table for exactly "TSPL", the EZPL table for anything else.
const CommandTable& command_table(std::string_view language);

// Sends the command's bytes to the printer at `path` and returns its confirmation text.
Result<std::string> send_printer_command(std::string_view path, std::string_view command, std::string_view language);

}  // namespace vantrel::transport::commands
