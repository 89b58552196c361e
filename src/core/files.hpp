#pragma once

// Whole-file reads and crash-safe whole-file replacement for the configuration files.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vantrel {

// Replaces `path` with `bytes` so that a reader sees the old file or the new one, never a mix or a
// truncated file: the bytes go to a temporary file in the same directory, created with `mode`
// (before the process's file-creation mask) so it never exists with broader bits, flushed to disk,
// renamed over `path`, and the directory is flushed. On failure the temporary file is removed and
// `path` is untouched. The directory must exist. Errors carry the operating system's message.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666);

// Far above any real printer list, settings or certificate file.
inline constexpr std::size_t max_config_file_bytes = std::size_t{16} << 20;

// The whole file, or none when it does not exist. Only a regular file (links followed) of at most
// `max_bytes` is read; anything else at the path (a FIFO, a device, a directory) is an error without
// blocking and without reading it, as is a larger file ("File too large"). Any other failure
// (permission) is an error with the operating system's message.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path,
                                                        std::size_t max_bytes = max_config_file_bytes);

}  // namespace vantrel
