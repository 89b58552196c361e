// The check against an update server of the tests' own on the loopback interface.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "core/blocking.hpp"
#include "sim/update_server.hpp"
#include "updater/updater.hpp"

namespace vantrel::updater {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::UpdateServer;
using namespace std::chrono_literals;

// The request target every check must send; arch comes from the updater header.
const std::string kTarget = fmt::format("/api/agent/latest?platform=linux&arch={}", arch);

// The version also appears in the download URL, so a status shows which answer it came from;
// doubled braces are fmt escapes for literal JSON braces.
std::string info_body(std::string_view version) {
    return fmt::format(R"({{"version":"{}","downloadUrl":"https://downloads.test/agent-{}","sha256":"5e"}})", version,
                       version);
}

// Each test sets UPDATE_SERVER_URL itself; nothing may go through a proxy off the loopback interface.
class CheckUpdate : public ::testing::Test {
protected:
    // Starting with no server variable and no proxy variables keeps every check going straight to
    // the loopback server and makes the unset case reproducible.
    void SetUp() override {
        for (const char* name : {"UPDATE_SERVER_URL", "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY"})
            ::unsetenv(name);
    }
    void TearDown() override { ::unsetenv("UPDATE_SERVER_URL"); }

    // The final argument 1 overwrites any value left by an earlier case in the same test.
    static void set_base(const std::string& base) { ::setenv("UPDATE_SERVER_URL", base.c_str(), 1); }

    // Runs one check on its own io_context until all its work ends; value() throws if the
    // coroutine finished without storing a status.
    static UpdateStatus check() {
        asio::io_context runtime;
        std::optional<UpdateStatus> status;
        asio::co_spawn(runtime, [&]() -> asio::awaitable<void> { status = co_await check_update(); }, asio::detached);
        runtime.run();
        return status.value();
    }

    // A failed check keeps the current version, leaves latest version and URL empty with no
    // update, and still records the check time. A prefix ending in ": " must be followed by the
    // HTTP client's own text.
    static void expect_failed(const UpdateStatus& s, std::string_view error_prefix) {
        ASSERT_TRUE(s.error.has_value());
        EXPECT_TRUE(s.error->starts_with(error_prefix)) << *s.error;
        if (error_prefix.ends_with(": ")) {
            EXPECT_GT(s.error->size(), error_prefix.size()) << "with the client's description";
        }
        EXPECT_EQ(s.current_version, "0.2.0");
        EXPECT_EQ(s.latest_version, std::nullopt);
        EXPECT_FALSE(s.update_available);
        EXPECT_EQ(s.download_url, std::nullopt);
        EXPECT_TRUE(s.last_check.has_value());
    }
};

TEST_F(CheckUpdate, TakesAnyStatusWithAReadableBodyAndRefusesOtherBodies) {
    struct Case {
        const char* what;
        UpdateServer::Answer answer;
        std::optional<std::string> latest;  // none: a parse error
        bool available = false;
    };
    // The HTTP status is not looked at, so a 500 with a readable body counts as an answer. An HTML
    // 404, a record without sha256, a body cut short and an endless stream of spaces all become
    // parse errors.
    const Case cases[] = {
        {"newer", {.body = info_body("0.3.0")}, "0.3.0", true},
        {"same", {.body = info_body("0.2.0")}, "0.2.0", false},
        {"older", {.body = info_body("0.1.9")}, "0.1.9", false},
        {"500 with a good body", {.status = 500, .body = info_body("0.3.0")}, "0.3.0", true},
        {"404 with a page", {.status = 404, .content_type = "text/html", .body = "<html><h1>Not Found</h1></html>"}, {}},
        {"no sha256", {.body = R"({"version":"0.3.0","downloadUrl":"https://downloads.test/a"})"}, {}},
        {"body cut short", {.body = info_body("0.3.0"), .cut_short = true}, {}},
        {"spaces without end", {.endless = true}, {}},
    };
    UpdateServer server;
    set_base(server.base());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.answer(c.answer);
        // Whole seconds taken before and after the check bound last_check, which is a decimal
        // string.
        const auto before = unix_seconds(std::chrono::system_clock::now());
        const auto status = check();
        const auto after = unix_seconds(std::chrono::system_clock::now());
        // back() is this case's request, since each check sends exactly one.
        EXPECT_EQ(server.targets().back(), kTarget);
        if (!c.latest) {
            expect_failed(status, "Parse error: ");
            if (c.answer.endless) {
                // Reading stops at 1048576 bytes, so a body that never ends still yields a result.
                EXPECT_EQ(*status.error, "Parse error: answer longer than 1048576 bytes");
            }
            continue;
        }
        EXPECT_EQ(status.error, std::nullopt);
        EXPECT_EQ(status.latest_version, c.latest);
        EXPECT_EQ(status.update_available, c.available);
        EXPECT_EQ(status.download_url,
                  c.available ? std::optional(fmt::format("https://downloads.test/agent-{}", *c.latest)) : std::nullopt);
        ASSERT_TRUE(status.last_check.has_value());
        EXPECT_GE(std::stoll(*status.last_check), std::stoll(before));
        EXPECT_LE(std::stoll(*status.last_check), std::stoll(after));
    }
    EXPECT_EQ(server.targets().size(), std::size(cases)) << "one request per check";
}

TEST_F(CheckUpdate, UsesTheBaseExactlyAsGiven) {
    UpdateServer server;
    server.answer({.body = info_body("0.3.0")});
    set_base(server.base() + "/");
    EXPECT_EQ(check().error, std::nullopt);
    ASSERT_EQ(server.targets().size(), 1u);
    EXPECT_EQ(server.targets()[0], "/" + kTarget) << "the trailing slash gives a double slash";
}

TEST_F(CheckUpdate, UnsetOrNonTextVariableSendsNothing) {
    UpdateServer server;
    // The first pass leaves the variable unset from SetUp. The second sets it to a value ending in
    // a byte that is not valid UTF-8. Both are refused before any connection is made.
    for (std::optional<std::string> base : {std::optional<std::string>(), std::optional(server.base() + "\xff")}) {
        if (base) set_base(*base);
        const auto status = check();
        expect_failed(status, "UPDATE_SERVER_URL not configured");
        EXPECT_EQ(*status.error, "UPDATE_SERVER_URL not configured");
    }
    EXPECT_TRUE(server.targets().empty());
}

TEST_F(CheckUpdate, FailuresBeforeAResponseAreNetworkErrors) {
    UpdateServer server(UpdateServer::Scheme::https);
    // A port that nothing listens on: bound, never listened to.
    const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding port 0 lets the kernel pick a free port, which getsockname reads back; with no
    // listen, a connection to it is refused.
    ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len);

    struct Case {
        const char* what;
        std::string base;
        const char* detail;  // a word of the client's description
    };
    // An empty base is set, unlike an unset variable, and becomes a bare path, so it fails as a
    // network error. An empty detail always matches, so only the certificate case checks the
    // client's wording.
    const Case cases[] = {
        {"empty base: the address is a bare path", "", ""},
        {"no scheme", "127.0.0.1:9", ""},
        {"not http", "file:///etc", ""},
        {"nothing listens", fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port)), ""},
        {"certificate of no known authority", server.base(), "certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_base(c.base);
        const auto status = check();
        expect_failed(status, "Network error: ");
        EXPECT_NE(status.error->find(c.detail), std::string::npos) << *status.error;
    }
    ::close(closed);
    EXPECT_TRUE(server.targets().empty()) << "the TLS handshake failed before any request";
}

// Counts the entries of /proc/self/fd, so it needs Linux; the counts are only compared with one
// another.
std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Servers that send nothing, or a byte now and then: each check gives up after the silence limit or
// the total limit (shortened here; the agent's are one and two minutes) and lets go of every
// descriptor it held.
TEST_F(CheckUpdate, StalledServersEndInANetworkErrorAndReleaseTheDescriptors) {
    UpdateServer after_request;  // reads the request, never answers
    after_request.answer({.silent = true});
    UpdateServer trickling;  // answers a byte every 150 ms, never a whole status line
    trickling.answer({.trickle = true});
    // Listens and never accepts: the kernel completes the connection, nobody answers the TLS hello.
    const int mute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A backlog of 64 lets all 20 connections complete without any accept.
    ASSERT_EQ(::listen(mute, 64), 0);
    socklen_t len = sizeof addr;
    ::getsockname(mute, reinterpret_cast<sockaddr*>(&addr), &len);

    struct Case {
        std::string base;
        std::chrono::seconds silence;
        std::chrono::seconds total;
        const char* detail;  // words of the client's description
    };
    // The two silent peers are ended by a 1 s silence limit. The trickling server breaks the
    // silence every 150 ms, so only the 1 s total limit ends it, with "timed out" in the message.
    const Case cases[] = {
        {after_request.base(), 1s, default_total_limit, ""},
        {fmt::format("https://127.0.0.1:{}", ntohs(addr.sin_port)), 1s, default_total_limit, ""},
        {trickling.base(), default_silence_limit, 1s, "timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        set_base(c.base);
        const std::size_t idle = open_descriptors();
        constexpr std::size_t kChecks = 20;
        std::vector<UpdateStatus> statuses;
        {
            asio::io_context runtime;
            for (std::size_t i = 0; i < kChecks; ++i) {
                // All checks run on the one thread of this io_context, so pushing into the shared
                // vector needs no lock.
                asio::co_spawn(runtime, [&]() -> asio::awaitable<void> {
                    statuses.push_back(co_await check_update(c.silence, c.total));
                }, asio::detached);
            }
            runtime.run_for(60s);  // far beyond the limits: a check still open here would never end
        }
        // Fewer than 20 statuses means a check did not end within run_for.
        ASSERT_EQ(statuses.size(), kChecks);
        for (const auto& status : statuses) {
            expect_failed(status, "Network error: ");
            EXPECT_NE(status.error->find(c.detail), std::string::npos) << *status.error;
        }
        // The test servers close their ends of the connections once they see ours closed.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (open_descriptors() != idle && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(open_descriptors(), idle);
    }
    // The mute listener never receives a request, so only the two HTTP servers are counted, one
    // request per check.
    EXPECT_EQ(after_request.targets().size(), 20u);
    EXPECT_EQ(trickling.targets().size(), 20u);
    ::close(mute);
}

// Counts arrivals until `expected` tasks wait at once, or gives up after the timeout.
struct Rendezvous {
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
    // Returns false if 10 s pass before enough arrivals; notify_all after each arrival wakes
    // earlier waiters to recheck the count.
    bool meet(int expected) {
        std::unique_lock lock(mutex);
        ++arrived;
        cv.notify_all();
        return cv.wait_for(lock, 10s, [&] { return arrived >= expected; });
    }
};

TEST_F(CheckUpdate, ChecksWaitingOnASilentServerHoldNoThread) {
    constexpr int kChecks = 40;  // more than the blocking pool's 32 threads
    constexpr int kPoolThreads = 32;
    // Held in an optional so reset() can destroy it mid-test and close the connections the checks
    // wait on.
    std::optional<UpdateServer> server(std::in_place);
    server->answer({.silent = true});
    set_base(server->base());

    // One runtime thread for all the checks.
    asio::io_context runtime;
    // The work guard keeps run() from returning while no check has work queued.
    auto work = asio::make_work_guard(runtime);
    std::thread loop([&] { runtime.run(); });
    std::atomic<int> done = 0;
    std::promise<void> all_done;
    for (int i = 0; i < kChecks; ++i) {
        asio::co_spawn(runtime, [&]() -> asio::awaitable<void> {
            const auto status = co_await check_update();
            EXPECT_TRUE(status.error.has_value() && status.error->starts_with("Network error: "));
            if (++done == kChecks) all_done.set_value();
        }, asio::detached);
    }
    // Once all 40 requests have arrived, every check is suspended waiting for a response that
    // never comes.
    ASSERT_TRUE(server->wait_requests(kChecks)) << server->targets().size();

    // Every pool thread can be busy at once...
    Rendezvous rendezvous;
    std::vector<std::future<bool>> met;
    for (int i = 0; i < kPoolThreads; ++i) {
        // Each task blocks until all 32 have started, which can happen only if no pool thread is
        // kept by a waiting check.
        std::packaged_task<bool()> task([&] { return rendezvous.meet(kPoolThreads); });
        met.push_back(task.get_future());
        asio::post(blocking_pool(), std::move(task));
    }
    for (auto& m : met) EXPECT_TRUE(m.get()) << "a pool thread is held";
    // ...and the runtime thread still runs a request that goes through the pool.
    std::promise<bool> resumed;
    asio::co_spawn(runtime, [&]() -> asio::awaitable<void> {
        // The rendezvous tasks have returned by now, so this pool job completing shows the runtime
        // thread still runs coroutines while 40 checks wait.
        auto joined = co_await run_blocking([] { return true; });
        resumed.set_value(joined.value_or(false));
    }, asio::detached);
    auto answer = resumed.get_future();
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(answer.get());
    EXPECT_EQ(done, 0) << "the checks still wait";

    server.reset();  // closes the held connections
    // Closing the connections ends each check with a network error, and the last one to finish
    // fulfils the promise.
    EXPECT_EQ(all_done.get_future().wait_for(30s), std::future_status::ready);
    // Dropping the guard lets run() return once no work remains, so the join finishes.
    work.reset();
    loop.join();
}

}  // namespace
}  // namespace vantrel::updater
