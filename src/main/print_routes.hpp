#pragma once

// The steps of POST /api/print as one plain, blocking function, and the diagnostic dumps.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "render/memory_budget.hpp"

namespace vantrel {

struct DumpPaths {
    std::string request = "/tmp/last_print_request.json";  // the template as received
    std::string output = "/tmp/last_print_output.bin";     // the job as sent
};

// Writes `bytes` to `path` without following a symbolic link there, creating or truncating the file.
Result<void> write_dump(const std::string& path, std::string_view bytes);

// Reads the body as a print request, picks the printer, takes its settings, writes the template dump,
// generates the job for the printer's dpi and language, writes the job dump and delivers the job.
// Returns the route's reply. The job's pictures, bitmaps and bytes are counted in a budget of its own
// within `memory`, where it waits when other jobs hold too much.
nlohmann::json print_job(std::string body, const DumpPaths& dumps = {},
                         render::AgentMemory& memory = render::AgentMemory::shared());

// The reply for a job that did not reach the printer.
nlohmann::json printer_error(std::string message);

}  // namespace vantrel
