#pragma once

// The saved-printer file config/printers.json (relative to the working directory): the one owner
// of its reads and writes.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "transport/printer.hpp"

namespace vantrel::transport {

// The file's text as a list and back: one JSON array of saved printers, nothing but white space
// after it; one entry that does not read fails the whole list.
Result<std::vector<SavedPrinter>> parse_saved_printers(std::string_view text);
std::string write_saved_printers(const std::vector<SavedPrinter>& printers);

// The saved printers in file order. Never fails: a missing file, one that cannot be read, is not
// valid UTF-8 or does not read as a list of saved printers gives an empty list, silently.
std::vector<SavedPrinter> load_saved_printers();

// Replaces config/printers.json with the whole list (creating config/ first), atomically: on
// failure the old file stays byte for byte. Takes the config lock; routes change the list through
// update_saved_printers instead, so that a load, change and save cannot interleave with another.
Result<void> save_printers_config(const std::vector<SavedPrinter>& printers);

// The one process-wide lock for read-modify-write of the files under config/ (the saved printers
// and the per-printer settings files). Not recursive: never take it inside update_saved_printers.
std::mutex& config_lock();

// What a change asks of update_saved_printers once it has run.
enum class Save : bool { no, yes };

// Loads, changes and saves the list under config_lock(). `change` may edit the list; it returns
// Save::yes to write the list back, Save::no to leave the file as it is, or an error that is
// returned as is with nothing written. A file that exists but cannot be read or does not parse is
// never replaced: the change is refused with an error naming the file and the reader's reason, and
// `change` is not called. A missing file is an empty list; the first save creates it.
Result<void> update_saved_printers(const std::function<Result<Save>(std::vector<SavedPrinter>& printers)>& change);

}  // namespace vantrel::transport
