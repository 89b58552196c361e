#include "sim/update_server.hpp"

#include <condition_variable>
#include <mutex>

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vantrel::test {

namespace asio = boost::asio;
using asio::ip::tcp;

// The coroutines refer to it by plain pointer: it outlives them, as its io_context (declared last,
// destroyed first) destroys every coroutine frame still pending.
struct UpdateServer::State {
    // Used only for https; the constructor installs the certificate and key before any connection
    // is accepted.
    asio::ssl::context tls{asio::ssl::context::tls_server};
    mutable std::mutex mutex;
    // Notified once per recorded target; wait_requests sleeps on it.
    mutable std::condition_variable seen;
    // Each request copies this under the mutex, so answer() affects only requests read after it.
    Answer answer;
    std::vector<std::string> targets;
    asio::io_context io;
};

namespace {

// A P-256 key and a certificate for 127.0.0.1 signed by that key itself.
void use_self_signed(asio::ssl::context& tls) {
    // Both objects are freed by their unique_ptr deleters on every path, including the throws.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
    // The value 2 means an X.509 v3 certificate, which the subjectAltName extension needs.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // The validity runs from one hour before creation to one day after it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    // With the issuer equal to the subject, the certificate is self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Both issuer and subject are this certificate, so the extension context describes a
    // self-signed one.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1")) {
        X509_add_ext(cert.get(), san, -1);
        X509_EXTENSION_free(san);
    }
    // Signs, then installs the certificate and key into the server context; any failure throws.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0 ||
        SSL_CTX_use_certificate(tls.native_handle(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(tls.native_handle(), key.get()) != 1)
        throw std::runtime_error("cannot use the test certificate");
}

// Written once for both a plain socket and an ssl::stream, since both offer the same async read
// and write calls.
template <class Stream>
asio::awaitable<void> serve(Stream& stream, UpdateServer::State* state) {
    boost::system::error_code ec;
    std::string head;
    // Reads only the head up to the blank line and never reads a body; if the client ends first,
    // nothing is recorded.
    co_await asio::async_read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n",
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // "GET <target> HTTP/1.1"
    const auto first = head.find(' ');
    // The target lies between the first two spaces: "GET /check?v=1 HTTP/1.1" gives "/check?v=1".
    const auto second = head.find(' ', first + 1);
    UpdateServer::Answer answer;
    {
        std::lock_guard lock(state->mutex);
        state->targets.push_back(head.substr(first + 1, second - first - 1));
        answer = state->answer;
    }
    // Notifies after the lock is released, so woken waiters can take the mutex at once.
    state->seen.notify_all();
    if (answer.silent) {
        // Until the client goes away: read and drop whatever it sends.
        char sink[512];
        while (!ec) co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }
    // The header block ends at once, then the body goes on forever, so only a client limit ends
    // it.
    if (answer.endless) {
        std::string head = "HTTP/1.1 200 OK\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
        // 64 << 10 is 65536 spaces per write.
        const std::string spaces(64 << 10, ' ');
        while (!ec) co_await asio::async_write(stream, asio::buffer(spaces), asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }
    if (answer.trickle) {
        // Never a whole status line, so the client has no response yet however long it waits.
        const std::string start = "HTTP/1.1 200 ";
        asio::steady_timer pace(co_await asio::this_coro::executor);
        // The first 13 bytes spell "HTTP/1.1 200 ", then 'x' follows every 150 ms, so the line
        // never ends. The loop stops only when a write fails; timer errors are ignored.
        for (std::size_t i = 0; !ec; ++i) {
            const char byte = i < start.size() ? start[i] : 'x';
            co_await asio::async_write(stream, asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
            pace.expires_after(std::chrono::milliseconds(150));
            boost::system::error_code ignored;
            co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        co_return;
    }
    // With cut_short, a 20-byte body is announced as Content-Length 120, and the connection closes
    // after the 20 bytes.
    const auto announced = answer.body.size() + (answer.cut_short ? 100 : 0);
    std::string reply = fmt::format("HTTP/1.1 {} Test\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                    answer.status, answer.content_type, announced, answer.body);
    co_await asio::async_write(stream, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
}

// Takes the socket by value, so the coroutine frame owns it for the whole exchange.
asio::awaitable<void> connection(tcp::socket socket, bool tls, UpdateServer::State* state) {
    if (!tls) {
        co_await serve(socket, state);
        boost::system::error_code ignored;
        // Errors are ignored because the client may already have gone.
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), state->tls);
    boost::system::error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    // A failed handshake, such as a client rejecting the self-signed certificate, ends the
    // connection before any target is recorded.
    if (ec) co_return;
    co_await serve(stream, state);
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
}

// Each accepted socket gets its own detached coroutine, so a silent or trickling reply does not
// hold up later connections.
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, bool tls, UpdateServer::State* state) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        // Any accept error ends the loop, and no further connections are served.
        if (ec) co_return;
        asio::co_spawn(acceptor.get_executor(), connection(std::move(socket), tls, state), asio::detached);
    }
}

}  // namespace

UpdateServer::UpdateServer(Scheme scheme) : state_(std::make_unique<State>()) {
    const bool tls = scheme == Scheme::https;
    if (tls) use_self_signed(state_->tls);
    // Port 0 lets the system choose a free port; base_ is built from the port actually bound.
    tcp::acceptor acceptor(state_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    base_ = fmt::format("{}://127.0.0.1:{}", tls ? "https" : "http", acceptor.local_endpoint().port());
    asio::co_spawn(state_->io, accept_loop(std::move(acceptor), tls, state_.get()), asio::detached);
    // io.run() returns only once stop() is called in the destructor, because the accept loop
    // always has work pending.
    thread_ = std::thread([state = state_.get()] { state->io.run(); });
}

UpdateServer::~UpdateServer() {
    // stop() makes run() return; coroutine frames still pending are destroyed with io when State
    // is freed.
    state_->io.stop();
    thread_.join();
}

void UpdateServer::answer(Answer answer) {
    std::lock_guard lock(state_->mutex);
    state_->answer = std::move(answer);
}

std::string UpdateServer::base() const { return base_; }

std::vector<std::string> UpdateServer::targets() const {
    std::lock_guard lock(state_->mutex);
    return state_->targets;
}

bool UpdateServer::wait_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // The predicate is checked before waiting, so a count already reached returns true at once;
    // false means the timeout passed first.
    return state_->seen.wait_for(lock, timeout, [&] { return state_->targets.size() >= count; });
}

}  // namespace vantrel::test
