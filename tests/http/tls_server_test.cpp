/*
 * Starts the agent's TLS server on an ephemeral loopback port for each test and probes it from
 * outside with libcurl and a raw socket. make_tls_context builds a self-signed certificate made
 * for the run and an ALPN callback. The fixture passes these, the shared test route table and a
 * 300 ms handshake limit to serve_tls, which runs on a background thread. One test checks that the
 * protocol the client asks for is the one negotiated and that the health route answers identically
 * over both. The other checks that a client that never starts its handshake is cut off.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>

#include "http/runtime.hpp"
#include "http/server.hpp"
#include "http/test_routes.hpp"

namespace vantrel::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A server context with a fresh self-signed P-256 certificate that offers "h2", then "http/1.1".
std::shared_ptr<asio::ssl::context> make_tls_context() {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    // Both owners free their object on return; SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey
    // below take references of their own, so the context keeps them alive.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    // The version field is zero-based, so 2 marks an X.509 v3 certificate.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer equals subject, so the certificate is self-issued and the curl clients below turn
    // verification off.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());
    SSL_CTX* ctx = tls->native_handle();
    SSL_CTX_use_certificate(ctx, cert.get());
    SSL_CTX_use_PrivateKey(ctx, key.get());
    SSL_CTX_set_alpn_select_cb(
        ctx,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
           void*) -> int {
            // ALPN wire format, with each name preceded by its length; sizeof ours - 1 drops the
            // closing NUL that the string literal adds.
            static constexpr unsigned char ours[] = "\x02h2\x08http/1.1";
            unsigned char* chosen = nullptr;
            // The server list is passed first, so the server's order wins and a client offering
            // both gets h2. With no name in common, NOACK lets the handshake go on without ALPN
            // instead of failing it.
            if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
                return SSL_TLSEXT_ERR_NOACK;
            *out = chosen;
            return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    return tls;
}

// libcurl write callback that appends each chunk to the std::string given as CURLOPT_WRITEDATA;
// returning fewer than size * n bytes would make curl abort the transfer.
size_t to_string(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

class TlsServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto acceptor = make_reuse_listener(runtime.context().get_executor(), "127.0.0.1:0",
                                            asio::socket_base::max_listen_connections);
        ASSERT_TRUE(acceptor) << acceptor.error().message();
        port = acceptor->local_endpoint().port();
        Limits limits;
        // Kept short so the silent-client test sees the cut well inside its 4 s bound.
        limits.handshake_timeout = std::chrono::milliseconds(300);
        asio::co_spawn(runtime.context(), serve_tls(std::move(*acceptor), make_tls_context(), test::make_test_router(), limits),
                       asio::detached);
        thread = std::thread([this] { runtime.run(); });
    }

    void TearDown() override {
        // Stop comes before join, or run never returns and join hangs; runtime is declared before
        // thread, so it is destroyed after the thread has ended.
        runtime.stop();
        thread.join();
    }

    Runtime runtime{2};
    std::thread thread;
    std::uint16_t port = 0;
};

TEST_F(TlsServerTest, AlpnChoosesTheProtocol) {
    struct Case {
        long asked;
        long served;
    };
    for (const auto& c : {Case{CURL_HTTP_VERSION_2TLS, CURL_HTTP_VERSION_2_0},
                          Case{CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_1_1}}) {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
        CURL* h = curl.get();
        std::string body;
        const auto url = fmt::format("https://127.0.0.1:{}/api/health", port);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, c.asked);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, to_string);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
        ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
        long status = 0, version = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
        EXPECT_EQ(status, 200);
        EXPECT_EQ(version, c.served);
        // Keys come out sorted, as nlohmann::json objects order them, and the non-ASCII message
        // arrives unchanged as UTF-8.
        EXPECT_EQ(body, "{\"error\":null,\"message\":\"標籤 ok\",\"success\":true}");
    }
}

TEST_F(TlsServerTest, SilentClientIsCutAfterTheHandshakeLimit) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    // With a 5 s receive timeout, a server that never cuts the connection fails the test instead
    // of hanging it: the read ends with an error other than eof or reset, after the 4 s bound.
    timeval tv{5, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const auto start = std::chrono::steady_clock::now();
    char byte;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

}  // namespace
}  // namespace vantrel::http
