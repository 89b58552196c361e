#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/tcp_printer.hpp"
#include "transport/tcp.hpp"

namespace vantrel::transport::tcp {
namespace {

using namespace std::chrono_literals;
using sim::TcpPrinter;

std::vector<std::uint8_t> random_job(std::size_t size) {
    std::vector<std::uint8_t> job(size);
    std::uint32_t x = 7;  // a cheap generator: large jobs, no repeating pattern worth speaking of
    for (auto& b : job) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return job;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

template <class F>
auto timed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    auto result = f();
    return std::pair{std::move(result), std::chrono::steady_clock::now() - start};
}

TEST(SocketAddressParse, AcceptsOnlyNumericAddressesWithAPort) {
    struct Case {
        std::string_view text;
        const char* v4;  // expected IPv4 address, or null for IPv6
        std::uint16_t port;
    };
    const Case good[] = {
        {"192.168.1.50:9100", "192.168.1.50", 9100},
        {"0.0.0.0:0", "0.0.0.0", 0},
        {"255.255.255.255:65535", "255.255.255.255", 65535},
        {"[::1]:9100", nullptr, 9100},
        {"[::ffff:10.0.0.7]:6101", nullptr, 6101},
    };
    for (const auto& c : good) {
        auto a = parse_socket_address(c.text);
        ASSERT_TRUE(a) << c.text << ": " << a.error().message();
        if (c.v4 != nullptr) {
            ASSERT_EQ(a->storage.ss_family, AF_INET) << c.text;
            const auto& in = reinterpret_cast<const sockaddr_in&>(a->storage);
            char text[INET_ADDRSTRLEN];
            EXPECT_STREQ(::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text), c.v4);
            EXPECT_EQ(ntohs(in.sin_port), c.port);
        } else {
            ASSERT_EQ(a->storage.ss_family, AF_INET6) << c.text;
            EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in6&>(a->storage).sin6_port), c.port);
        }
    }
    const std::string_view bad[] = {
        "localhost:9100", "::1:9100", "[::1]", "[::1]9100", "[::1]:", "[localhost]:1", "192.168.1.50:9100:9100",
        " 192.168.1.50:9100", "192.168.1.50 :9100", "192.168.1.50", "192.168.1.050:1", "192.168.1.256:1",
        "1.2.3:1", "1.2.3.4.5:1", "1.2.3.4:65536", "1.2.3.4:+1", "1.2.3.4:-1", "1.2.3.4: 1", "+1.2.3.4:1",
        "", ":", std::string_view("[::1\0]:1", 8),
    };
    for (std::string_view text : bad) {
        auto a = parse_socket_address(text);
        ASSERT_FALSE(a) << text;
        EXPECT_EQ(a.error().message(), "invalid socket address syntax");
    }
}

TEST(TcpTransport, DeliversTheWholeJob) {
    TcpPrinter printer;
    const auto job = random_job(3 << 20);
    ASSERT_TRUE(send_tcp("127.0.0.1", printer.port(), job));
    ASSERT_TRUE(send_tcp("127.0.0.1", printer.port(), {}));  // connects and closes
    const auto received = printer.wait_for_ended(2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_TRUE(received[0] == as_text(job));
    EXPECT_EQ(received[1], "");
}

TEST(TcpTransport, IPv6OnlyInBrackets) {
    TcpPrinter printer({.host = "::1"});
    EXPECT_EQ(send_tcp("::1", printer.port(), random_job(10)).error().message(), "invalid socket address syntax");
    EXPECT_EQ(test_tcp_connection("::1", printer.port()).error().message(), "invalid socket address syntax");
    ASSERT_TRUE(send_tcp("[::1]", printer.port(), random_job(10)));
    EXPECT_EQ(test_tcp_connection("[::1]", printer.port()).value_or("failed"), "connected");
    EXPECT_EQ(printer.wait_for_ended(2).size(), 2u);
}

TEST(TcpTransport, TextsThatAreNoAddressFailBeforeAnyConnection) {
    TcpPrinter printer;
    const auto port = printer.port();
    for (const std::string& host : std::vector<std::string>{"localhost", "127.0.0.1:" + std::to_string(port), " 127.0.0.1", "127.0.0.1 "}) {
        EXPECT_EQ(send_tcp(host, port, random_job(10)).error().message(), "invalid socket address syntax") << host;
        EXPECT_EQ(test_tcp_connection(host, port).error().message(), "invalid socket address syntax") << host;
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(printer.connections().empty());
}

TEST(TcpTransport, ReachabilityTest) {
    TcpPrinter silent({.mode = TcpPrinter::Mode::close_at_once});
    EXPECT_EQ(test_tcp_connection("127.0.0.1", silent.port()).value_or("failed"), "connected");
    ASSERT_EQ(silent.wait_for_ended(1).size(), 1u);

    TcpPrinter refusing({.mode = TcpPrinter::Mode::refuse});
    EXPECT_EQ(test_tcp_connection("127.0.0.1", refusing.port()).error().message(), "Connection refused");
    EXPECT_EQ(send_tcp("127.0.0.1", refusing.port(), random_job(10)).error().message(), "Connection refused");
}

TEST(TcpTransport, ConnectTimeouts) {
    TcpPrinter full({.mode = TcpPrinter::Mode::full_backlog});
    const Timeouts short_ones{.send_connect = 300ms, .test_connect = 200ms};
    {
        auto [r, took] = timed([&] { return test_tcp_connection("127.0.0.1", full.port(), short_ones); });
        EXPECT_EQ(r.error().message(), "Connection timed out");
        EXPECT_GE(took, 200ms);
        EXPECT_LT(took, 3s);
    }
    {
        auto [r, took] = timed([&] { return send_tcp("127.0.0.1", full.port(), random_job(10), short_ones); });
        EXPECT_EQ(r.error().message(), "Connection timed out");
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 3s);
    }
    // The agent's own limits, both at once: 3 s for the test, 5 s before a job's first byte.
    auto probe = std::async(std::launch::async, [&] { return timed([&] { return test_tcp_connection("127.0.0.1", full.port()); }); });
    auto job = std::async(std::launch::async, [&] { return timed([&] { return send_tcp("127.0.0.1", full.port(), random_job(10)); }); });
    const auto [probed, probe_took] = probe.get();
    const auto [sent, send_took] = job.get();
    EXPECT_FALSE(probed);
    EXPECT_FALSE(sent);
    EXPECT_GE(probe_took, 3s);
    EXPECT_LT(probe_took, 4500ms);
    EXPECT_GE(send_took, 5s);
    EXPECT_LT(send_took, 7s);
}

TEST(TcpTransport, PeerThatNeverReadsFailsAtTheWriteLimit) {
    TcpPrinter stalled({.mode = TcpPrinter::Mode::hold, .receive_buffer = 4096});
    const auto job = random_job(16 << 20);  // more than every buffer on the way
    auto [r, took] = timed([&] { return send_tcp("127.0.0.1", stalled.port(), job, {.write = 300ms}); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::system_category().message(EAGAIN));
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
}

TEST(TcpTransport, PeerResetDuringAWriteIsAnError) {
    ::signal(SIGPIPE, SIG_DFL);  // the test process itself would die of a SIGPIPE
    TcpPrinter resetting({.mode = TcpPrinter::Mode::reset_after, .reset_after = 1000, .receive_buffer = 4096});
    auto r = send_tcp("127.0.0.1", resetting.port(), random_job(16 << 20));
    ASSERT_FALSE(r);
    const auto& message = r.error().message();
    EXPECT_TRUE(message == std::system_category().message(ECONNRESET) ||
                message == std::system_category().message(EPIPE))
        << message;
    EXPECT_EQ(resetting.wait_for_ended(1).at(0).size(), 1000u);
}

// Success means the printer took every byte; the printer's own talk is no obstacle, and a job that
// sat in our buffers when the printer stopped or reset is a failure.
TEST(TcpTransport, SuccessOnlyWhenTheWholeJobArrived) {
    struct Case {
        const char* what;
        TcpPrinter::Options printer;
        std::size_t job;
        std::optional<int> error;  // none: delivered whole
    };
    const Case cases[] = {
        // The status line comes before the printer reads: a sender that closes without reading it
        // gets its connection reset with most of the job still queued.
        {"talks on connect and every 64 KiB", {.mode = TcpPrinter::Mode::talking, .receive_buffer = 65536}, 4 << 20, {}},
        {"talks, small job", {.mode = TcpPrinter::Mode::talking}, 100, {}},
        {"talks, empty job", {.mode = TcpPrinter::Mode::talking}, 0, {}},
        // Fits in the buffers on the way, so every write succeeds before the printer resets.
        {"resets after 1000 bytes", {.mode = TcpPrinter::Mode::reset_after, .reset_after = 1000, .receive_buffer = 4096},
         256 << 10, ECONNRESET},
        // Every write succeeds, then the job stays in our send queue.
        {"stops reading", {.mode = TcpPrinter::Mode::hold, .receive_buffer = 4096}, 256 << 10, EAGAIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TcpPrinter printer(c.printer);
        const auto job = random_job(c.job);
        const auto sent = send_tcp("127.0.0.1", printer.port(), job, {.write = 500ms});
        if (c.error) {
            ASSERT_FALSE(sent);
            const auto& message = sent.error().message();
            // A reset seen by a write may read as a broken pipe.
            EXPECT_TRUE(message == std::system_category().message(*c.error) ||
                        (*c.error == ECONNRESET && message == std::system_category().message(EPIPE)))
                << message;
            continue;
        }
        ASSERT_TRUE(sent) << sent.error().message();
        const auto received = printer.wait_for_ended(1);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].size(), job.size());
        EXPECT_TRUE(received[0] == as_text(job));
    }
}

// A printer that stops reading for a while (out of paper, say) after the first 1000 bytes. A pause
// within the write limit costs nothing. Past it the delivery fails, and the printer, reading again,
// must get nothing more of the job than what already sat in its own buffer: the user, told the job
// failed, prints it again.
TEST(TcpTransport, PrinterThatPausesPastTheWriteLimitGetsNoMoreOfTheJob) {
    struct Case {
        const char* what;
        std::chrono::milliseconds pause;  // resumed as soon as the delivery returns, at the latest
        std::chrono::milliseconds write;
        bool delivered;
    };
    const Case cases[] = {
        {"pause well within the limit", 200ms, 5s, true},
        {"pause past the limit", 60s, 300ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TcpPrinter printer({.mode = TcpPrinter::Mode::pause_after, .receive_buffer = 4096, .pause_after = 1000,
                            .pause_for = c.pause});
        const auto job = random_job(288'723);
        const auto sent = send_tcp("127.0.0.1", printer.port(), job, {.write = c.write});
        printer.resume();
        const auto received = printer.wait_for_ended(1);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_TRUE(as_text(job).starts_with(received[0]));
        if (c.delivered) {
            ASSERT_TRUE(sent) << sent.error().message();
            EXPECT_EQ(received[0].size(), job.size());
            EXPECT_EQ(printer.read_errors().at(0), 0);
            continue;
        }
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().message(), std::system_category().message(EAGAIN));
        EXPECT_EQ(printer.read_errors().at(0), ECONNRESET);
        EXPECT_GE(received[0].size(), 1000u);
        EXPECT_LT(received[0].size(), job.size() / 4) << "the rest of the job arrived after the failure";
    }
}

// A printer that has taken the whole job but keeps the connection open is closed on after the wait.
TEST(TcpTransport, PrinterThatNeverClosesIsLeftAfterTheCloseWait) {
    TcpPrinter keeps_open({.mode = TcpPrinter::Mode::hold});  // its kernel takes the bytes; it never reads
    auto [r, took] = timed([&] { return send_tcp("127.0.0.1", keeps_open.port(), random_job(1000), {.close_wait = 300ms}); });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
}

TEST(TcpTransport, WritesSurviveInterruptions) {
    // A handler without SA_RESTART makes blocked sends return early: partly written or EINTR.
    struct sigaction action {};
    action.sa_handler = [](int) {};
    struct sigaction previous {};
    ::sigaction(SIGUSR1, &action, &previous);

    TcpPrinter printer({.receive_buffer = 8192});
    const auto job = random_job(16 << 20);
    std::atomic<bool> done{false};
    Result<void> sent;
    std::thread sender([&] {
        sent = send_tcp("127.0.0.1", printer.port(), job);
        done = true;
    });
    int signals = 0;
    while (!done) {
        ::pthread_kill(sender.native_handle(), SIGUSR1);
        ++signals;
        std::this_thread::sleep_for(200us);
    }
    sender.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_GT(signals, 10);
    const auto received = printer.wait_for_ended(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0] == as_text(job));
}

}  // namespace
}  // namespace vantrel::transport::tcp
