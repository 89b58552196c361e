// The HTTPS listener with this module's configuration, in process, with a short handshake limit.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "http/server.hpp"
#include "main/routes.hpp"
#include "tls/certs.hpp"
#include "tls/config.hpp"

namespace vantrel::tls {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::tcp;

constexpr auto kHandshakeLimit = 400ms;

class ServeTls : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "vantrel-tls-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        pair_ = {dir_ / "cert.pem", dir_ / "key.pem"};
        ASSERT_TRUE(generate_self_signed(pair_.cert_path, pair_.key_path));
        auto config = load_server_config(pair_);
        ASSERT_TRUE(config) << config.error().message();

        auto listener = http::make_reuse_listener(io_.get_executor(), "127.0.0.1:0", 16);
        ASSERT_TRUE(listener) << listener.error().message();
        port_ = listener->local_endpoint().port();
        asio::co_spawn(io_,
                       http::serve_tls(std::move(*listener), *config, std::make_shared<const http::Router>(build_app()),
                                       {.handshake_timeout = kHandshakeLimit}),
                       asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        work_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
        fs::remove_all(dir_);
    }

    // A TCP connection to the HTTPS port.
    int connect_tcp() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port_);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        return fd;
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
    fs::path dir_;
    TlsCertPair pair_;
    std::uint16_t port_ = 0;
};

// True once the peer has closed: readable with nothing left to read.
bool closed_within(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char byte;
    return ::read(fd, &byte, 1) <= 0;
}

TEST_F(ServeTls, ASilentClientIsCutAtTheHandshakeLimit) {
    // Taken before connecting: the server's clock starts at its accept, which can come before our
    // next line on a busy machine.
    const auto start = std::chrono::steady_clock::now();
    const int fd = connect_tcp();
    EXPECT_FALSE(closed_within(fd, kHandshakeLimit / 2)) << "cut before the limit";
    EXPECT_TRUE(closed_within(fd, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, kHandshakeLimit);
    ::close(fd);
}

TEST_F(ServeTls, TheLimitEndsWithTheHandshake) {
    const int fd = connect_tcp();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    // Well past the handshake limit, the connection still takes a request.
    std::this_thread::sleep_for(kHandshakeLimit * 2);
    const std::string request = "GET /api/update/info HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
    char buf[512];
    const int n = SSL_read(ssl, buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(std::string(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200 ")) << std::string(buf, n);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
}

}  // namespace
}  // namespace vantrel::tls
