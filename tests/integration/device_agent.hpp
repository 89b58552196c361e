#pragma once

// The real agent for the device-route tests, on a free port with HTTP only, started in a fresh
// working directory (optionally holding a config/printers.json). Header-only: both the plain test
// binary and the one on the emulated USB bus use it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/agent_process.hpp"
#include "support/http_client.hpp"

namespace vantrel::test {

class DeviceAgent {
public:
    explicit DeviceAgent(std::string saved_printers = {}) : port_(free_port()) {
        agent_ = std::make_unique<AgentProcess>(AgentProcess::Options{
            .args = {},
            .env = {{"VANTREL_PORT", std::to_string(port_)}, {"NO_TLS", ""}, {"NO_COLOR", "1"}},
            .unset = {"UPDATE_SERVER_URL", "SPDLOG_LEVEL"},
            .prepare =
                [saved = std::move(saved_printers)](const std::filesystem::path& dir) {
                    if (saved.empty()) return;
                    std::filesystem::create_directories(dir / "config");
                    std::ofstream(dir / "config" / "printers.json", std::ios::binary) << saved;
                }});
        started_ = agent_->wait_stdout(fmt::format("Vantrel HTTP  on http://localhost:{}\n", port_));
    }

    bool started() const { return started_; }
    std::string output() const { return agent_->out() + agent_->err(); }

    HttpReply get(std::string_view path) const { return http_call({.url = url(path)}); }

    HttpReply post(std::string_view path, std::string body) const {
        return http_call({.method = "POST",
                          .url = url(path),
                          .headers = {"Content-Type: application/json"},
                          .body = std::move(body)});
    }

    // A route's JSON reply; a reply that is not status 200 fails the test and gives null.
    nlohmann::json call(std::string_view path, std::string body) const {
        auto reply = post(path, body);
        EXPECT_EQ(reply.status, 200) << path << ' ' << body << ' ' << reply.error << reply.body;
        if (reply.status != 200) return nullptr;
        return nlohmann::json::parse(reply.body, nullptr, false);
    }

private:
    std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

    std::uint16_t port_;
    std::unique_ptr<AgentProcess> agent_;
    bool started_ = false;
};

}  // namespace vantrel::test
