#include "main/print_routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/blocking.hpp"
#include "core/logging.hpp"
#include "ezpl/adapter.hpp"
#include "ezpl/tspl.hpp"
#include "main/handlers.hpp"
#include "main/printers.hpp"
#include "transport/delivery.hpp"
#include "transport/saved.hpp"

namespace vantrel {

namespace {

Error os_error(std::string_view what) {
    return Error(fmt::format("{}: {}", what, std::generic_category().message(errno)));
}

// The saved printer's settings when the printer is saved, else those of its settings file.
ezpl::PrinterSettingsReq settings_for(const transport::PrinterInfo& printer) {
    for (const auto& saved : transport::load_saved_printers()) {
        if (saved.id == printer.id) return to_request_settings(saved.settings);
    }
    return load_usb_settings(printer.id);
}

}  // namespace

Result<void> write_dump(const std::string& path, std::string_view bytes) {
    // A fixed name in a shared directory: a link planted there must not redirect the write, and a
    // FIFO or device must neither block the print nor receive the job. So: no following, no
    // blocking, and the file is emptied only once it is known to be a regular one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    const int open_error = errno;
    struct stat status {};
    // When the open failed (a FIFO without a reader, or one the kernel protects), look at the name
    // itself; a link there stays a plain failure.
    const bool odd = fd >= 0 ? ::fstat(fd, &status) == 0 && !S_ISREG(status.st_mode)
                             : ::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode);
    if (odd) {
        if (fd >= 0) ::close(fd);
        logger("vantrel").warn("{} is not a regular file; left alone", path);
        return fail("{}: not a regular file", path);
    }
    errno = open_error;
    if (fd < 0) return std::unexpected(os_error(path));
    Result<void> result;
    if (::ftruncate(fd, 0) != 0) {
        result = std::unexpected(os_error(path));
        bytes = {};
    }
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = std::unexpected(os_error(path));
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    return result;
}

nlohmann::json printer_error(std::string message) {
    return {{"code", "PRINTER_ERROR"}, {"error", std::move(message)}, {"success", false}};
}

nlohmann::json print_job(std::string body, const DumpPaths& dumps, render::AgentMemory& memory) {
    auto& log = logger("vantrel");
    auto request = ezpl::parse_print_request(body);
    if (!request) {
        log.error("JSON parse error: {} (body size: {} bytes)", request.error().message(), body.size());
        return {{"error", fmt::format("JSON parse error: {}", request.error().message())}, {"success", false}};
    }
    std::string().swap(body);

    auto printer = choose_printer(get_all_printers(), request->printer);
    if (!printer) return {{"code", "PRINTER_NOT_FOUND"}, {"error", "No printer found"}, {"success", false}};

    const ezpl::PrinterSettingsReq settings = settings_for(*printer);

    (void)write_dump(dumps.request, ezpl::write_template_pretty(request->template_));

    // The request is ours: its template becomes the working one, at the printer's resolution.
    ezpl::LabelTemplate& label = request->template_;
    label.canvas.dpi = printer->dpi;
    log.info("Canvas: {}x{} mm, {} elements, printer: {} ({})", plain_number(label.canvas.width_mm),
             plain_number(label.canvas.height_mm), label.elements.size(), printer->name, printer->language);

    // Declared before the job: the job's bytes stay counted until it is delivered.
    render::MemoryBudget job_memory(memory);
    // Label building is the CPU-bound step: it waits its turn in the render pool, the job's I/O does not.
    auto generated = run_rendering([&] {
        return printer->language == "TSPL"
                   ? ezpl::tspl::generate_tspl_with_settings(label, request->variables, settings, job_memory)
                   : ezpl::adapter::generate_ezpl_with_settings(label, request->variables, settings, job_memory);
    });
    if (!generated) {
        log.error("{}", generated.error().message());
        return {{"error", generated.error().message()}, {"success", false}};
    }
    ezpl::JobData job = std::move(*generated);
    log.info("{} data size: {} bytes (printer: {})", printer->language, job.size(), printer->name);

    (void)write_dump(dumps.output, std::string_view(reinterpret_cast<const char*>(job.data()), job.size()));

    if (auto sent = transport::send_to_printer(*printer, std::move(job)); !sent) {
        return printer_error(sent.error().message());
    }
    return {{"message", fmt::format("Printed to {}", printer->name)}, {"printer", printer->name}, {"success", true}};
}

namespace {

boost::asio::awaitable<nlohmann::json> delivered(boost::asio::awaitable<Joined<nlohmann::json>> step) {
    auto reply = co_await std::move(step);
    if (!reply) co_return printer_error(fmt::format("join error: {}", reply.error().description));
    co_return std::move(*reply);
}

}  // namespace

namespace handlers {

// A plain function, not a coroutine: GCC 12 mishandles temporaries and init-captured parameters of
// coroutines, so the body moves into the step's closure here and the step is handed on by name.
boost::asio::awaitable<Json> print_label(std::string body) {
    auto step = run_blocking(job_pool(), [body = std::move(body)]() mutable { return print_job(std::move(body)); });
    return delivered(std::move(step));
}

}  // namespace handlers

}  // namespace vantrel
