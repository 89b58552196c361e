#pragma once

// The real agent for the printing and printer-management tests, with a /tmp of its own: the
// diagnostic dumps have fixed names there, so concurrent tests (and anything else on the machine)
// must not see or disturb each other's.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/agent_process.hpp"
#include "support/http_client.hpp"

namespace vantrel::test {

// Puts the calling thread in a mount namespace of its own with an empty directory bound over /tmp;
// processes it starts inherit that view. What a checkout under /tmp holds stays visible there.
// Undone on destruction. Needs the privilege to mount.
class PrivateTmp {
public:
    PrivateTmp();
    ~PrivateTmp();
    PrivateTmp(const PrivateTmp&) = delete;
    PrivateTmp& operator=(const PrivateTmp&) = delete;

    bool ok() const { return ok_; }
    // Mounted, but what a checkout under /tmp holds could not be kept visible.
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    std::filesystem::path backing_;
    bool mounted_ = false;
    bool ok_ = false;
    std::string why_;
};

class PrintAgentTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string url(std::string_view path) const;
    HttpReply post(std::string_view path, std::string body, std::string content_type = "application/json") const;
    HttpReply get(std::string_view path) const;

    // config/printers.json and other files of the agent's working directory.
    std::filesystem::path config(std::string_view name) const;
    void write_config(std::string_view name, std::string_view text) const;
    std::optional<std::string> read_config(std::string_view name) const;

    std::unique_ptr<PrivateTmp> tmp_;
    std::unique_ptr<AgentProcess> agent_;
    std::uint16_t port_ = 0;
};

std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace vantrel::test
