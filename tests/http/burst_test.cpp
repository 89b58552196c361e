#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/agent_process.hpp"

namespace vantrel::http {
namespace {

// Many clients connecting to the agent at once, far more than the listener's backlog of 128: every
// one is answered. How fast, and how many handshakes had to be sent again, depends on the machine
// and what else runs on it; bench/http_load.sh measures that beside nginx.
TEST(AgentBurst, AnswersEveryClientOfABurst) {
    constexpr int clients = 5000;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < clients + 100) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, clients + 100);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < clients + 100) GTEST_SKIP() << "open-file limit " << limit.rlim_cur << " is too low";

    const auto port = test::free_port();
    test::AgentProcess agent({.env = {{"VANTREL_PORT", std::to_string(port)}, {"NO_TLS", "1"}}});
    ASSERT_TRUE(agent.wait_stdout(fmt::format("Vantrel HTTP  on http://localhost:{}", port))) << agent.err();

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<pollfd> fds;
    fds.reserve(clients);
    for (int i = 0; i < clients; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
        fds.push_back({fd, POLLOUT, 0});
    }

    // Each client sends its request once connected and waits for the start of a reply.
    constexpr std::string_view request = "GET /api/update/info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    int answered = 0;
    // Past a client's last SYN retry, at 63 s.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (answered < clients && std::chrono::steady_clock::now() < give_up) {
        ::poll(fds.data(), fds.size(), 100);
        for (auto& p : fds) {
            if (p.fd < 0 || p.revents == 0) continue;
            if (p.events == POLLOUT) {
                ASSERT_EQ(::send(p.fd, request.data(), request.size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(request.size()));
                p.events = POLLIN;
            } else {
                char buf[16];
                if (::recv(p.fd, buf, sizeof buf, 0) > 0) {
                    EXPECT_EQ(std::string_view(buf, 12), "HTTP/1.1 200");
                    ++answered;
                    p.events = 0;
                    p.fd = ~p.fd;  // poll skips negative descriptors
                }
            }
            p.revents = 0;
        }
    }
    for (auto& p : fds) ::close(p.fd < 0 ? ~p.fd : p.fd);
    EXPECT_EQ(answered, clients);
}

}  // namespace
}  // namespace vantrel::http
