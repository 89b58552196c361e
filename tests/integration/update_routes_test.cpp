// The update routes of the real binary, against an update server of the tests' own.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sim/update_server.hpp"
#include "support/agent_process.hpp"
#include "support/http_client.hpp"
#include "updater/updater.hpp"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;

// The agent on a free port with UPDATE_SERVER_URL as given (none: unset) and no proxy to go through.
struct Agent {
    // port is declared before process, so it is initialized first and the options built in the
    // constructor can use it.
    std::uint16_t port = free_port();
    AgentProcess process;

    // Waits for the exact startup banner on stdout. A failure is only reported, and the test goes
    // on.
    explicit Agent(std::optional<std::string> update_server)
        : process(options(port, std::move(update_server))) {
        EXPECT_TRUE(process.wait_stdout(fmt::format("Vantrel HTTP  on http://localhost:{}\n", port)))
            << process.out() << process.err();
    }

    HttpReply get(std::string_view path) const { return http_call({.url = fmt::format("http://127.0.0.1:{}{}", port, path)}); }

    // Proxy variables are removed so requests to the loopback update server go direct. Without a
    // server, UPDATE_SERVER_URL is removed too, so a value inherited from the test's environment
    // cannot leak in.
    static AgentProcess::Options options(std::uint16_t port, std::optional<std::string> update_server) {
        AgentProcess::Options o{.env = {{"VANTREL_PORT", std::to_string(port)}, {"NO_TLS", ""}, {"NO_COLOR", "1"}},
                                .unset = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}};
        if (update_server) {
            o.env.emplace_back("UPDATE_SERVER_URL", *update_server);
        } else {
            o.unset.push_back("UPDATE_SERVER_URL");
        }
        return o;
    }
};

// Path and query the agent requests on the update server, with the architecture taken from the
// updater.
const std::string kTarget = fmt::format("/api/agent/latest?platform=linux&arch={}", updater::arch);

// The server answers status 500 with a JSON body, and the agent still reports the body's version.
// The base URL ends in "/", and the recorded target keeps the doubled slash.
TEST(UpdateRoutes, CheckRepliesWithAllSixKeysInOrder) {
    UpdateServer server;
    server.answer({.status = 500, .body = R"({"version":"0.3.0","downloadUrl":"https://downloads.test/a","sha256":"5e"})"});
    Agent agent(server.base() + "/");

    auto reply = agent.get("/api/update/check");
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    // Pins the key order, snake_case names, a null error and last_check as a string of digits with
    // no leading zero.
    EXPECT_TRUE(std::regex_match(reply.body, std::regex(R"(\{"current_version":"0\.2\.0","download_url":"https://downloads\.test/a",)"
                                                         R"("error":null,"last_check":"[1-9][0-9]*","latest_version":"0\.3\.0",)"
                                                         R"("update_available":true\})")))
        << reply.body;
    EXPECT_EQ(server.targets(), std::vector<std::string>{"/" + kTarget});

    reply = agent.get("/api/update/info");
    // Info uses camelCase keys, unlike check.
    EXPECT_EQ(reply.body, R"({"currentVersion":"0.2.0","updateServerConfigured":true})");
}

// An unset URL reports "not configured". An empty URL counts as configured and fails as a network
// error.
TEST(UpdateRoutes, UnsetAndEmptyServer) {
    struct Case {
        std::optional<std::string> base;
        std::string error_prefix;
        bool configured;
    };
    for (const auto& c : {Case{std::nullopt, "UPDATE_SERVER_URL not configured", false},
                          Case{"", "Network error: ", true}}) {
        SCOPED_TRACE(c.configured);
        Agent agent(c.base);
        auto check = nlohmann::json::parse(agent.get("/api/update/check").body);
        EXPECT_TRUE(check["error"].get<std::string>().starts_with(c.error_prefix)) << check;
        EXPECT_EQ(check["update_available"], false);
        EXPECT_TRUE(check["latest_version"].is_null());
        EXPECT_TRUE(check["download_url"].is_null());
        EXPECT_TRUE(check["last_check"].is_string());
        EXPECT_EQ(agent.get("/api/update/info").body,
                  fmt::format(R"({{"currentVersion":"0.2.0","updateServerConfigured":{}}})", c.configured));
    }
}

// Forty checks hang on a server that never answers. Health and update info must still be answered
// within 10 s while all forty remain pending.
TEST(UpdateRoutes, ChecksWaitingOnASilentServerStopNoOtherRequest) {
    constexpr int kChecks = 40;  // more than the blocking pool's threads, more than the workers
    // Held in an optional so it can be destroyed mid-test, which closes the held connections.
    std::optional<UpdateServer> server(std::in_place);
    server->answer({.silent = true});
    Agent agent(server->base());

    std::vector<std::future<HttpReply>> checks;
    for (int i = 0; i < kChecks; ++i)
        checks.push_back(std::async(std::launch::async, [&] { return agent.get("/api/update/check"); }));
    // Ensures all forty requests have reached the server before other routes are tried, so every
    // check really is blocked.
    ASSERT_TRUE(server->wait_requests(kChecks)) << server->targets().size();

    // Health lists the USB bus in the blocking pool; update info needs no pool.
    for (const char* path : {"/api/health", "/api/update/info"}) {
        auto other = std::async(std::launch::async, [&] { return agent.get(path); });
        ASSERT_EQ(other.wait_for(10s), std::future_status::ready) << path;
        EXPECT_EQ(other.get().status, 200) << path;
    }
    // wait_for(0s) returning timeout means the check has not completed yet.
    for (auto& c : checks) EXPECT_EQ(c.wait_for(0s), std::future_status::timeout) << "the checks still wait";

    server.reset();  // the held connections close: every check ends with a network error
    for (auto& c : checks) {
        auto reply = c.get();
        // Even a failed check answers 200; the failure is reported inside the body's error field.
        EXPECT_EQ(reply.status, 200) << reply.error;
        EXPECT_TRUE(reply.body.find(R"("error":"Network error: )") != std::string::npos) << reply.body;
    }
}

}  // namespace
}  // namespace vantrel::test
