// Starts the real agent binary and talks to it over sockets.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/agent_process.hpp"
#include "support/http_client.hpp"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Expected on stdout once tray mode starts on this platform.
constexpr std::string_view kTrayLine = "System tray not available on this platform (Windows only)";

// The line the tests wait for before talking to the agent; the two spaces are part of the expected
// text.
std::string banner(std::uint16_t port) { return fmt::format("Vantrel HTTP  on http://localhost:{}\n", port); }

std::size_t count(const std::string& haystack, std::string_view needle) {
    std::size_t n = 0;
    // The search restarts one character past each hit, so overlapping hits count: "aaa" holds "aa"
    // twice.
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

// Holds a port the way another program would, so the agent cannot bind it.
struct PortHolder {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::uint16_t port = 0;
    PortHolder() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // Binding port 0 on every address makes the system choose a free port, which getsockname
        // reads back; listen keeps the port held until the destructor closes the socket.
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 1);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~PortHolder() { ::close(fd); }
};

class RunningAgent : public ::testing::Test {
protected:
    // One agent process is shared by every RunningAgent test; it is started once here and deleted
    // in TearDownTestSuite.
    static void SetUpTestSuite() {
        port_ = free_port();
        agent_ = new AgentProcess({.args = {},
                                   .env = {{"VANTREL_PORT", std::to_string(port_)}, {"NO_TLS", ""}, {"NO_COLOR", "1"}},
                                   .unset = {"UPDATE_SERVER_URL", "SPDLOG_LEVEL"}});
        // If the banner never comes, both output streams go into the failure message.
        ASSERT_TRUE(agent_->wait_stdout(banner(port_))) << agent_->out() << agent_->err();
    }
    static void TearDownTestSuite() {
        delete agent_;
        agent_ = nullptr;
    }
    static std::string url(std::string_view path) { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

    static inline std::uint16_t port_ = 0;
    static inline AgentProcess* agent_ = nullptr;
};

TEST_F(RunningAgent, PrintsOneBannerAndServesHttp1AndHttp2OnOnePort) {
    // The banner must appear exactly once, even though the one port serves two protocols.
    EXPECT_EQ(count(agent_->out(), "Vantrel HTTP"), 1u);
    for (bool h2 : {false, true}) {
        // Prior knowledge sends HTTP/2 on the plain connection without an upgrade, so the same
        // listener on port_ must accept both protocols.
        auto reply = http_call({.url = url("/api/update/info"), .http2_prior_knowledge = h2});
        EXPECT_EQ(reply.status, 200) << reply.error;
        EXPECT_EQ(reply.version, h2 ? 3L /* CURL_HTTP_VERSION_2_0 */ : 2L /* CURL_HTTP_VERSION_1_1 */);
        // The exact bytes are compared, so key order and the absence of spaces are part of what is
        // checked.
        EXPECT_EQ(reply.body, R"({"currentVersion":"0.2.0","updateServerConfigured":false})");
        EXPECT_EQ(reply.header("content-type"), "application/json");
        EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    }
}

TEST_F(RunningAgent, ListensOnIpv4Only) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(port_);
    // Nothing may listen on ::1 at this port, so the connect must fail.
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

TEST_F(RunningAgent, FrameworkAnswers) {
    struct Case {
        std::string method, path;
        long status;
        std::optional<std::string> allow;
    };
    // Matching is exact: a trailing slash or different letter case is not found, the query string
    // is ignored, and a known path with the wrong method gets 405 with Allow naming its methods.
    // Every answer, errors included, must carry the CORS origin header.
    const Case cases[] = {
        {"GET", "/api/nothing", 404, {}},
        {"GET", "/api/update/info/", 404, {}},
        {"GET", "/API/UPDATE/INFO", 404, {}},
        {"POST", "/api/update/info", 405, "GET,HEAD"},
        {"DELETE", "/api/update/info", 405, "GET,HEAD"},
        {"GET", "/api/update/info?x=1", 200, {}},
    };
    for (bool h2 : {false, true}) {
        for (const auto& c : cases) {
            auto reply = http_call({.method = c.method, .url = url(c.path), .http2_prior_knowledge = h2});
            EXPECT_EQ(reply.status, c.status) << c.method << ' ' << c.path << " h2=" << h2 << ' ' << reply.error;
            EXPECT_EQ(reply.header("allow"), c.allow) << c.method << ' ' << c.path;
            EXPECT_EQ(reply.header("access-control-allow-origin"), "*") << c.method << ' ' << c.path;
        }
    }
}

TEST_F(RunningAgent, HeadHasTheGetHeadersAndNoBody) {
    // The GET reply supplies the length that HEAD must announce.
    auto get = http_call({.url = url("/api/update/info")});
    auto head = http_call({.method = "HEAD", .url = url("/api/update/info")});
    EXPECT_EQ(head.status, 200) << head.error;
    EXPECT_EQ(head.body, "");
    // HEAD reports the length the GET body would have, while sending no body bytes.
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.header("content-type"), "application/json");
}

TEST_F(RunningAgent, BrowserPreflightOnAnyPath) {
    // One routed path and one that matches nothing; the preflight answer must be the same for
    // both.
    for (const char* path : {"/api/print", "/not/a/route"}) {
        auto reply = http_call({.method = "OPTIONS",
                                .url = url(path),
                                .headers = {"Origin: http://designer.example", "Access-Control-Request-Method: POST",
                                            "Access-Control-Request-Headers: content-type"}});
        EXPECT_EQ(reply.status, 200) << path << ' ' << reply.error;
        EXPECT_EQ(reply.body, "");
        EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
        EXPECT_EQ(reply.header("access-control-allow-methods"), "GET,POST,DELETE");
        EXPECT_EQ(reply.header("access-control-allow-headers"), "*");
        // Vary lists the request headers the answer depends on, while max-age and credentials must
        // be absent.
        EXPECT_EQ(reply.header("vary"), "origin, access-control-request-method, access-control-request-headers");
        EXPECT_EQ(reply.header("access-control-max-age"), std::nullopt);
        EXPECT_EQ(reply.header("access-control-allow-credentials"), std::nullopt);
    }
}

#ifdef VANTREL_JEMALLOC
// Freed memory goes back to the system from the allocator's own threads. They run only if the
// allocator read the agent's settings; one it cannot parse is reported on stderr and ignored.
TEST_F(RunningAgent, AllocatorReturnsMemoryFromThreadsOfItsOwn) {
    auto allocator_threads = [] {
        std::size_t n = 0;
        // Each thread of the process has a directory under /proc/<pid>/task whose comm file holds
        // its name.
        for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", agent_->pid()))) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            // The bool adds 1 for each thread with that name.
            n += std::getline(comm, name) && name == "jemalloc_bg_thd";
        }
        return n;
    };
    // Polls up to 100 rounds of 100 ms, about 10 s, since the threads need not exist yet when the
    // banner appears.
    for (int i = 0; i < 100 && allocator_threads() == 0; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_GT(allocator_threads(), 0u);
    // Allocator messages about its settings start with <jemalloc>, so none may appear on stderr.
    EXPECT_EQ(agent_->err().find("<jemalloc>"), std::string::npos) << agent_->err();
}
#endif

TEST(AgentStartup, AutostartFlags) {
    const std::string enable = "Failed to enable autostart: Autostart only available on Windows\n";
    const std::string disable = "Failed to disable autostart: Autostart only available on Windows\n";
    struct Case {
        std::vector<std::string> args;
        std::string stderr_text;
    };
    // Each case must exit with status 0 and never start the server. When both flags are given, the
    // enable message is the one expected, whichever flag comes first.
    const Case cases[] = {
        {{"--autostart"}, enable},
        {{"--no-autostart"}, disable},
        {{"--autostart", "--no-autostart"}, enable},  // the process ends after the first
        {{"--no-autostart", "--autostart", "--console", "--tray"}, enable},
    };
    for (const auto& c : cases) {
        AgentProcess agent({.args = c.args, .env = {{"VANTREL_PORT", std::to_string(free_port())}, {"NO_TLS", "1"}}});
        EXPECT_EQ(agent.wait_exit(), 0) << c.args[0];
        EXPECT_EQ(agent.err(), c.stderr_text) << c.args[0];
        EXPECT_EQ(agent.out().find("Vantrel HTTP"), std::string::npos) << c.args[0];
    }
}

TEST(AgentStartup, TrayModeWithBothAutostartFlagsServesAndStaysUp) {
    auto port = free_port();
    // In tray mode both flags are handled and both failures reported, and the server still starts.
    AgentProcess agent({.args = {"--tray", "--autostart", "--no-autostart"},
                        .env = {{"VANTREL_PORT", std::to_string(port)}, {"NO_TLS", "1"}, {"NO_COLOR", "1"}}});
    ASSERT_TRUE(agent.wait_stdout(banner(port))) << agent.out() << agent.err();
    ASSERT_TRUE(agent.wait_stdout(std::string(kTrayLine)));
    EXPECT_EQ(agent.err(),
              "Failed to enable autostart: Autostart only available on Windows\n"
              "Failed to disable autostart: Autostart only available on Windows\n");
    EXPECT_EQ(count(agent.out(), kTrayLine), 1u);
    EXPECT_NE(agent.out().find("vantrel::systray::stub"), std::string::npos);
}

TEST(AgentStartup, OccupiedPort) {
    // The port stays held for both rounds, so each agent fails to bind it.
    PortHolder holder;
    for (bool tray : {false, true}) {
        AgentProcess agent({.args = tray ? std::vector<std::string>{"--tray"} : std::vector<std::string>{},
                            .env = {{"VANTREL_PORT", std::to_string(holder.port)}, {"NO_COLOR", "1"}},
                            .unset = {"NO_TLS"}});
        if (!tray) {
            // Without the tray, the bind failure ends the process, still with status 0.
            EXPECT_EQ(agent.wait_exit(), 0);
        } else {
            ASSERT_TRUE(agent.wait_stdout(std::string(kTrayLine)));
            ASSERT_TRUE(agent.wait_stdout("HTTP server error: "));
            // wait_exit with a 300 ms limit gives nullopt while the process is still running,
            // which shows that tray mode keeps going after the server fails.
            EXPECT_EQ(agent.wait_exit(300ms), std::nullopt) << "tray mode stays up without servers";
        }
        // The bind error goes to stdout through the logger, and no banner may be printed.
        EXPECT_NE(agent.out().find("ERROR vantrel: HTTP server error: Address already in use"), std::string::npos)
            << agent.out();
        EXPECT_EQ(agent.out().find("Vantrel HTTP"), std::string::npos);
    }
}

// A save killed half-way leaves its temporary file; the next start removes it, and only it.
TEST(AgentStartup, RemovesTemporariesOfInterruptedSaves) {
    // A child that exits at once and is reaped gives the pid of a process known to have ended, so
    // files stamped with it count as left by an interrupted save.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);
    const auto stale = {fmt::format("config/.printers.json.tmp.{}.0", dead),
                        fmt::format("config/.usb-usb-1.json.tmp.{}.3", dead),
                        fmt::format("config/certs/.key.pem.tmp.{}.1", dead)};
    const auto port = free_port();
    AgentProcess agent({.env = {{"VANTREL_PORT", std::to_string(port)}, {"NO_TLS", "1"}, {"NO_COLOR", "1"}},
                        .prepare = [&](const fs::path& dir) {
                            fs::create_directories(dir / "config/certs");
                            for (const auto& name : stale) std::ofstream(dir / name) << "[]";
                            // A real config file sits beside them and must survive the cleanup.
                            std::ofstream(dir / "config/printers.json") << "[]";
                        }});
    ASSERT_TRUE(agent.wait_stdout(banner(port))) << agent.out() << agent.err();
    // The cleanup is checked only after the banner, so it must be done by then.
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(agent.dir() / name)) << name;
    EXPECT_TRUE(fs::exists(agent.dir() / "config/printers.json"));
}

TEST(AgentStartup, LogLinesAreColouredUnlessNoColor) {
    PortHolder holder;  // the bind failure gives a log line at once
    for (const char* no_color : {"", "1"}) {
        AgentProcess agent({.env = {{"VANTREL_PORT", std::to_string(holder.port)}, {"NO_COLOR", no_color}}});
        ASSERT_EQ(agent.wait_exit(), 0);
        // Looks for the escape sequence that starts terminal colour codes.
        bool coloured = agent.out().find("\x1b[") != std::string::npos;
        // An empty NO_COLOR leaves colour on; only a non-empty value turns it off.
        EXPECT_EQ(coloured, *no_color == '\0') << agent.out();
    }
}

TEST(AgentStartup, LogFilter) {
    PortHolder holder;
    struct Case {
        std::optional<std::string> filter;
        bool logs;
        bool complains;
    };
    // logs means the bind failure's error line reaches stdout; complains means something is
    // written to stderr. Spaces, letter case and a trailing comma do not change the reading, and
    // an empty value behaves like no filter at all.
    const Case cases[] = {
        {{}, true, false},
        {"info", true, false},
        {"vantrel=off,info", false, false},
        {" vantrel = OFF , Info ,", false, false},  // read as spdlog reads it
        {"WARN", true, false},
        {"", true, false},
        {"vantrel=loud", false, true},
        {"nonsense", false, true},
        {"\xff", true, true},
    };
    for (const auto& c : cases) {
        // The occupied port makes every run log an error and exit, so each case ends quickly.
        AgentProcess::Options options{.env = {{"VANTREL_PORT", std::to_string(holder.port)}, {"NO_COLOR", "1"}}};
        // A case with no filter removes SPDLOG_LEVEL, so the caller's environment cannot supply
        // one.
        if (c.filter) options.env.emplace_back("SPDLOG_LEVEL", *c.filter);
        else options.unset.push_back("SPDLOG_LEVEL");
        AgentProcess agent(options);
        ASSERT_EQ(agent.wait_exit(), 0);
        EXPECT_EQ(agent.out().find("HTTP server error") != std::string::npos, c.logs) << c.filter.value_or("<unset>");
        EXPECT_EQ(agent.err().empty(), !c.complains) << c.filter.value_or("<unset>") << agent.err();
    }
}

}  // namespace
}  // namespace vantrel::test
