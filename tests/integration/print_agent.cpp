#include "integration/print_agent.hpp"

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace vantrel::test {

namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

PrivateTmp::PrivateTmp() {
    std::string templ = "/tmp/vantrel-private-tmp-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
        why_ = std::strerror(errno);
        return;
    }
    backing_ = templ;
    // Private propagation first, so the bind below stays inside this namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(backing_.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0) {
        why_ = fmt::format("cannot give the agent a /tmp of its own: {}", std::strerror(errno));
        return;
    }
    ok_ = true;
}

PrivateTmp::~PrivateTmp() {
    if (ok_) ::umount2("/tmp", MNT_DETACH);
    std::error_code ignored;
    if (!backing_.empty()) fs::remove_all(backing_, ignored);
}

void PrintAgentTest::SetUp() {
    tmp_ = std::make_unique<PrivateTmp>();
    if (!tmp_->ok()) GTEST_SKIP() << tmp_->why();
    port_ = free_port();
    agent_ = std::make_unique<AgentProcess>(AgentProcess::Options{
        .args = {},
        .env = {{"VANTREL_PORT", std::to_string(port_)}, {"NO_TLS", ""}, {"NO_COLOR", "1"}},
        .unset = {"UPDATE_SERVER_URL", "SPDLOG_LEVEL"}});
    ASSERT_TRUE(agent_->wait_stdout(fmt::format("Vantrel HTTP  on http://localhost:{}\n", port_)))
        << agent_->out() << agent_->err();
}

void PrintAgentTest::TearDown() {
    agent_.reset();
    tmp_.reset();
}

std::string PrintAgentTest::url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

HttpReply PrintAgentTest::post(std::string_view path, std::string body, std::string content_type) const {
    HttpCall call{.method = "POST", .url = url(path), .headers = {}, .body = std::move(body)};
    call.headers.push_back("Content-Type: " + content_type);
    return http_call(call);
}

HttpReply PrintAgentTest::get(std::string_view path) const { return http_call({.url = url(path)}); }

fs::path PrintAgentTest::config(std::string_view name) const { return agent_->dir() / "config" / name; }

void PrintAgentTest::write_config(std::string_view name, std::string_view text) const {
    fs::create_directories(agent_->dir() / "config");
    std::ofstream(config(name), std::ios::binary) << text;
}

std::optional<std::string> PrintAgentTest::read_config(std::string_view name) const {
    return read_file(config(name));
}

}  // namespace vantrel::test
