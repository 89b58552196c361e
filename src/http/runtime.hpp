#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/error.hpp"

namespace vantrel::http {

// The service's event loops: a main loop that drives the service, and one loop per worker thread.
// A connection is handed to a worker loop once, as it is accepted, and served there for its whole
// life, so no request costs a thread hand-off.
class Runtime {
public:
    explicit Runtime(unsigned workers);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The main loop. serve() finds the worker loops through it.
    boost::asio::io_context& context() { return main_; }

    // Starts the worker threads and runs the main loop on the calling thread until stop(); then
    // stops the worker loops and joins their threads. The loops themselves live on with their
    // pending work until the Runtime is destroyed.
    void run();

    // Ends run(); may be called from any thread.
    void stop();

    // The worker loops.
    std::vector<boost::asio::any_io_executor> loops();

    // The Runtime whose main loop `executor` belongs to, or none.
    static Runtime* of(const boost::asio::any_io_executor& executor);

private:
    struct Loop {
        boost::asio::io_context context{1};
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
    };

    // The main loop goes first: what it still holds may post to the worker loops on the way.
    std::vector<std::unique_ptr<Loop>> loops_;
    boost::asio::io_context main_{1};
};

// Raises the soft limit on open files to the hard limit, as servers do: the soft limit a process
// starts with can be as low as 256. Returns the limit in force.
Result<std::uint64_t> raise_open_file_limit();

}  // namespace vantrel::http
