#include "transport/saved.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/files.hpp"
#include "core/json_writer.hpp"

namespace vantrel::transport {

namespace {

constexpr const char* config_dir = "config";
constexpr const char* printers_file = "config/printers.json";

// The list as the file holds it: none when the file is missing, an error when it exists but cannot
// be read or does not read as saved printers.
Result<std::vector<SavedPrinter>> read_printers_file() {
    auto text = read_file_if_present(printers_file);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::vector<SavedPrinter>();
    return parse_saved_printers(**text);
}

Result<void> write_printers_file(const std::vector<SavedPrinter>& printers) {
    std::error_code ec;
    std::filesystem::create_directories(config_dir, ec);
    if (ec) return std::unexpected(Error(ec.message()));
    return write_file_atomically(printers_file, write_saved_printers(printers));
}

}  // namespace

Result<std::vector<SavedPrinter>> parse_saved_printers(std::string_view text) {
    auto printers = json::read_records<SavedPrinter>(text, "saved printers");
    if (!printers) return std::unexpected(std::move(printers.error().error));
    return std::move(*printers);
}

std::string write_saved_printers(const std::vector<SavedPrinter>& printers) { return json::write_pretty(printers); }

std::vector<SavedPrinter> load_saved_printers() { return read_printers_file().value_or(std::vector<SavedPrinter>()); }

std::mutex& config_lock() {
    static std::mutex lock;
    return lock;
}

Result<void> save_printers_config(const std::vector<SavedPrinter>& printers) {
    std::lock_guard guard(config_lock());
    return write_printers_file(printers);
}

Result<void> update_saved_printers(const std::function<Result<Save>(std::vector<SavedPrinter>& printers)>& change) {
    std::lock_guard guard(config_lock());
    auto printers = read_printers_file();
    if (!printers) {
        // Saving over it would drop every entry the reader could not see.
        return fail("{} cannot be read, so it was left unchanged: {}", printers_file, printers.error().message());
    }
    auto save = change(*printers);
    if (!save) return std::unexpected(std::move(save.error()));
    if (*save == Save::no) return {};
    return write_printers_file(*printers);
}

}  // namespace vantrel::transport
