#include "integration/print_agent.hpp"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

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

namespace {

// The entry directly under /tmp that holds `path` ("/tmp/x" for "/tmp/x/build/vantrel"), if any.
std::optional<std::string> tmp_entry_of(const fs::path& path) {
    std::error_code ec;
    const auto real = fs::weakly_canonical(path, ec);
    if (ec) return std::nullopt;
    auto part = real.begin();
    if (part == real.end() || *part != "/" || ++part == real.end() || *part != "tmp" || ++part == real.end())
        return std::nullopt;
    return part->string();
}

}  // namespace

PrivateTmp::PrivateTmp() {
    std::string templ = "/tmp/vantrel-private-tmp-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
        why_ = std::strerror(errno);
        return;
    }
    backing_ = templ;
    // Private propagation first, so the binds below stay inside this namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why_ = fmt::format("cannot give the agent a /tmp of its own: {}", std::strerror(errno));
        return;
    }
    // A checkout under /tmp holds the agent's binary and the test data: those stay visible, bound
    // back from descriptors opened (in this namespace) before the empty directory hides them.
    // Bound inside the private /tmp, not into the backing directory, they vanish with it, and
    // removing the backing directory never walks into them.
    std::vector<std::pair<std::string, int>> keep;
    for (const fs::path& path : {fs::path(VANTREL_BINARY), fs::path(VANTREL_SOURCE_DIR)}) {
        auto entry = tmp_entry_of(path);
        if (!entry || std::ranges::any_of(keep, [&](const auto& k) { return k.first == *entry; })) continue;
        const int fd = ::open(("/tmp/" + *entry).c_str(), O_PATH | O_CLOEXEC);
        if (fd >= 0) keep.emplace_back(*entry, fd);
    }
    if (::mount(backing_.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0) {
        why_ = fmt::format("cannot give the agent a /tmp of its own: {}", std::strerror(errno));
    } else {
        mounted_ = true;
        ok_ = true;
    }
    for (const auto& [entry, fd] : keep) {
        const auto target = "/tmp/" + entry;
        struct stat st {};
        const bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
        const auto keep_visible = [&] {
            const bool made = dir ? ::mkdir(target.c_str(), 0700) == 0
                                  : ::close(::open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)) == 0;
            return made && ::mount(fmt::format("/proc/self/fd/{}", fd).c_str(), target.c_str(), nullptr,
                                   MS_BIND | MS_REC, nullptr) == 0;
        };
        if (ok_ && !keep_visible()) {
            why_ = fmt::format("cannot keep {} visible: {}", target, std::strerror(errno));
            ok_ = false;
        }
        ::close(fd);
    }
}

PrivateTmp::~PrivateTmp() {
    // Lazily detaching /tmp takes what was bound inside it along. Should that fail, the backing
    // directory is left alone rather than removed through whatever may still be bound there.
    if (mounted_ && ::umount2("/tmp", MNT_DETACH) != 0) return;
    std::error_code ignored;
    if (!backing_.empty()) fs::remove_all(backing_, ignored);
}

void PrintAgentTest::SetUp() {
    tmp_ = std::make_unique<PrivateTmp>();
    if (!tmp_->ok() && tmp_->mounted()) FAIL() << tmp_->why();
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
