#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::test {

// An update server on 127.0.0.1 for the tests: plain HTTP, or HTTPS with a fresh self-signed
// certificate that no authority vouches for. It records the target of every request it reads and
// gives each the answer set last. Runs on a thread of its own until destroyed.
class UpdateServer {
public:
    enum class Scheme { http, https };

    struct Answer {
        unsigned status = 200;
        std::string content_type = "application/json";
        std::string body;
        bool silent = false;     // read the request, then never answer (the connection ends when the client's does)
        bool cut_short = false;  // announce more body than is sent, then close
        bool endless = false;    // "HTTP/1.1 200 OK", then spaces until the client goes away
        bool trickle = false;    // a status line that never ends, one byte every 150 ms until the client goes away
    };

    explicit UpdateServer(Scheme scheme = Scheme::http);
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    void answer(Answer answer);
    // "http://127.0.0.1:<port>" or "https://..."
    std::string base() const;
    // Request targets (path and query) in the order they were read.
    std::vector<std::string> targets() const;
    // True once `count` requests have been read within the timeout.
    bool wait_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    struct State;

private:
    std::unique_ptr<State> state_;
    std::string base_;
    std::thread thread_;
};

}  // namespace vantrel::test
