/*
 * Owns a main event loop and a fixed set of worker loops, each an io_context with one thread's
 * concurrency hint; worker loops hold work guards, so they keep running while idle. The
 * constructor registers a RuntimeLink service on the main loop so that Runtime::of can recover the
 * owning Runtime from any executor of that loop. run() starts one jthread per worker loop, blocks
 * on the main loop, then stops the workers so the jthreads can join. raise_open_file_limit is a
 * standalone helper for the process's descriptor limit.
 */
#include "http/runtime.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/execution_context.hpp>

namespace vantrel::http {
namespace {

namespace asio = boost::asio;

// Ties a Runtime to its main loop, so that an accept loop running there finds the worker loops.
class RuntimeLink : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit RuntimeLink(asio::execution_context& context, Runtime* runtime = nullptr)
        : asio::execution_context::service(context), runtime(runtime) {}

    Runtime* runtime;

private:
    void shutdown() override {}
};

}  // namespace

Runtime::Runtime(unsigned workers) {
    // Zero workers still yields one loop, so loops() is never empty and callers may take an index
    // modulo its size.
    loops_.reserve(workers == 0 ? 1 : workers);
    for (unsigned i = 0; i < (workers == 0 ? 1 : workers); ++i) loops_.push_back(std::make_unique<Loop>());
    // Executors of main_ reach this pointer through the service; worker-loop contexts get no link.
    asio::make_service<RuntimeLink>(main_, this);
}

Runtime::~Runtime() { stop(); }

void Runtime::run() {
    std::vector<std::jthread> threads;
    try {
        threads.reserve(loops_.size());
        // The reference stays valid: the threads vector is destroyed, joining every thread, before
        // run() returns.
        for (auto& loop : loops_) threads.emplace_back([&context = loop->context] { context.run(); });
    } catch (...) {
        stop();  // or the started workers would serve on and never be joined
        throw;
    }
    // Runs until stop(), whether or not the main loop has work.
    auto work = asio::make_work_guard(main_);
    main_.run();
    // The work guards keep each worker's run() from returning on its own; without stopping them
    // here, the jthread destructors at the end of this scope would wait forever.
    for (auto& loop : loops_) loop->context.stop();
}

void Runtime::stop() {
    main_.stop();
    for (auto& loop : loops_) loop->context.stop();
}

std::vector<asio::any_io_executor> Runtime::loops() {
    std::vector<asio::any_io_executor> out;
    for (auto& loop : loops_) out.push_back(loop->context.get_executor());
    return out;
}

Runtime* Runtime::of(const asio::any_io_executor& executor) {
    auto& context = asio::query(executor, asio::execution::context);
    // An executor of a worker loop or of an unrelated context has no link, so the answer is none.
    if (!asio::has_service<RuntimeLink>(context)) return nullptr;
    return asio::use_service<RuntimeLink>(context).runtime;
}

Result<std::uint64_t> raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(Error(std::strerror(errno)));
    if (limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(Error(std::strerror(errno)));
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace vantrel::http
