#pragma once

// A network printer for tests: a real listening socket on a loopback address that records every
// connection's bytes, or misbehaves in one of the ways a printer (or a network) can.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::sim {

class TcpPrinter {
public:
    enum class Mode {
        record,         // read every connection to its end
        refuse,         // bound but not listening: connects are refused
        hold,           // accept and never read: the sender's writes stall once the buffers fill
        reset_after,    // read `reset_after` bytes, then reset the connection
        close_at_once,  // accept and close without reading
        full_backlog,   // listening with a full accept queue: further connects hang until they time out
        talking,        // record mode that says `status_line` on connect, before reading anything, and
                        // again after every 64 KiB it reads
        pause_after,    // read `pause_after` bytes, stop reading for `pause_for` (or until resume()),
                        // then read to the end, as a printer that runs out of paper and is refilled
    };

    struct Options {
        std::string host = "127.0.0.1";  // IPv4 or IPv6 loopback address
        std::uint16_t port = 0;          // 0: a free port
        Mode mode = Mode::record;
        std::size_t reset_after = 0;
        int receive_buffer = 0;  // SO_RCVBUF of accepted connections; 0 leaves the system's
        std::string status_line = "STATUS 00\r\n";
        std::size_t pause_after = 0;
        std::chrono::milliseconds pause_for{0};
    };

    // Binds and starts serving; throws std::system_error when the address cannot be bound.
    explicit TcpPrinter(Options options);
    TcpPrinter() : TcpPrinter(Options{}) {}
    ~TcpPrinter();
    TcpPrinter(const TcpPrinter&) = delete;
    TcpPrinter& operator=(const TcpPrinter&) = delete;

    const std::string& host() const { return options_.host; }
    std::uint16_t port() const { return port_; }

    // The bytes of every connection so far, in the order they were accepted.
    std::vector<std::string> connections() const;
    // Waits until `count` connections have ended (the peer closed or the printer reset them) and
    // returns all connections; fewer when the timeout passes first.
    std::vector<std::string> wait_for_ended(std::size_t count,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The error that ended reading each connection (ECONNRESET for a reset), 0 for a clean end or
    // none yet, in the order they were accepted.
    std::vector<int> read_errors() const;
    // pause_after: ends every pause now, and lets later ones pass at once.
    void resume();

private:
    struct Connection {
        int fd = -1;
        std::string bytes;
        bool ended = false;
        std::size_t said_at = 0;  // talking: bytes read when the status was last sent
        int error = 0;            // errno of the read that ended the connection
        std::optional<std::chrono::steady_clock::time_point> paused_until;  // pause_after
    };

    void serve();
    void fill_backlog();
    void say(int fd) const;

    Options options_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::vector<int> fillers_;  // full_backlog: the connections that fill the queue
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Connection> connections_;
    bool resumed_ = false;  // serving thread only
    std::thread thread_;
};

// A loopback /24 ("127.a.b") unlikely to be in use by another test at the same time.
std::string random_loopback_prefix();

}  // namespace vantrel::sim
