#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::test {

// A port that was free a moment ago (bound to port 0, then released).
std::uint16_t free_port();

// The real agent binary, started in a fresh temporary working directory with its stdout and stderr
// captured in files there. Killed and its directory removed on destruction.
class AgentProcess {
public:
    struct Options {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;  // set on top of the test's environment
        std::vector<std::string> unset;                        // removed from it
        // Fills the working directory before the agent starts.
        std::function<void(const std::filesystem::path&)> prepare;
    };

    explicit AgentProcess(Options options);
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // Polls the captured output until it contains `text`; false after the timeout or once the process died.
    bool wait_stdout(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The exit status once the process has ended within the timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    std::string out() const;
    std::string err() const;
    const std::filesystem::path& dir() const { return dir_; }
    pid_t pid() const { return pid_; }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace vantrel::test
