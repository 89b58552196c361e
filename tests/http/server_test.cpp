#include <gtest/gtest.h>

#include <curl/curl.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <poll.h>
#include <sys/epoll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "http/body_budget.hpp"
#include "http/detail/date.hpp"
#include "http/runtime.hpp"
#include "http/server.hpp"
#include "http/test_routes.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"

namespace vantrel::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using vantrel::test::http_call;
using vantrel::test::HttpCall;
using vantrel::test::HttpReply;

constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A server on a free loopback port, run like the agent's: a main loop, and two worker loops with
// the threads that accept for them.
class ServerTest : public ::testing::Test {
protected:
    // What the http module logs, DEBUG included, from here to the end of the test; call before start().
    class DebugLog {
    public:
        DebugLog() : level_(logger("vantrel::http").level()) {
            logger("vantrel::http").set_level(spdlog::level::debug);
        }
        ~DebugLog() { logger("vantrel::http").set_level(level_); }
        std::string text() const { return capture_.text(); }
        void clear() { capture_.clear(); }

    private:
        spdlog::level::level_enum level_;
        vantrel::test::LogCapture capture_{"vantrel::http", "%l|%v"};
    };

    DebugLog& log_debug() {
        debug_log = std::make_unique<DebugLog>();
        return *debug_log;
    }

    void start(Limits limits = {}) {
        auto acceptor = make_reuse_listener(runtime.context().get_executor(), "127.0.0.1:0");
        ASSERT_TRUE(acceptor) << acceptor.error().message();
        port = acceptor->local_endpoint().port();
        asio::co_spawn(runtime.context(), serve(std::move(*acceptor), router, std::move(limits)), asio::detached);
        thread = std::thread([this] { runtime.run(); });
    }

    void TearDown() override {
        runtime.stop();
        if (thread.joinable()) thread.join();
    }

    std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port, path); }

    // A blocking client socket that gives up reading after a few seconds instead of hanging the test.
    tcp::socket raw_connect() {
        tcp::socket s(client_io);
        s.connect({asio::ip::make_address_v4("127.0.0.1"), port});
        timeval tv{5, 0};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return s;
    }

    // Everything the server sends until it closes; `closed` tells whether it did close.
    static std::string read_to_end(tcp::socket& s, bool& closed) {
        std::string got;
        char buf[4096];
        for (;;) {
            boost::system::error_code ec;
            auto n = s.read_some(asio::buffer(buf), ec);
            got.append(buf, n);
            if (ec) {
                closed = ec == asio::error::eof || ec == asio::error::connection_reset;
                return got;
            }
        }
    }

    // Outlives the server's threads, which may log until TearDown() has joined them.
    std::unique_ptr<DebugLog> debug_log;
    std::shared_ptr<Router> router = test::make_test_router();
    Runtime runtime{2};
    asio::io_context client_io;
    std::thread thread;
    std::uint16_t port = 0;
};

// Sends GET requests for all paths at once on one HTTP/2 connection and returns the reply bodies in
// the order of the paths, once every stream has closed.
std::vector<std::string> h2_get_all(tcp::socket& socket, const std::vector<std::string>& paths) {
    struct State {
        std::map<std::int32_t, std::string> bodies;
        std::size_t open = 0;
    } state;
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len, void* user) {
            static_cast<State*>(user)->bodies[id].append(reinterpret_cast<const char*>(data), len);
            return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, [](nghttp2_session*, std::int32_t, std::uint32_t,
                                                                  void* user) {
        --static_cast<State*>(user)->open;
        return 0;
    });
    nghttp2_session* raw = nullptr;
    nghttp2_session_client_new(&raw, cb, &state);
    nghttp2_session_callbacks_del(cb);
    std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> session(raw, nghttp2_session_del);

    auto nv = [](std::string_view name, std::string_view value) {
        return nghttp2_nv{(std::uint8_t*)name.data(), (std::uint8_t*)value.data(), name.size(), value.size(),
                          NGHTTP2_NV_FLAG_NONE};
    };
    nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, nullptr, 0);
    std::vector<std::int32_t> ids;
    for (const auto& path : paths) {
        const nghttp2_nv head[] = {nv(":method", "GET"), nv(":scheme", "http"), nv(":authority", "127.0.0.1"),
                                   nv(":path", path)};
        ids.push_back(nghttp2_submit_request(raw, nullptr, head, std::size(head), nullptr, nullptr));
        ++state.open;
    }
    char buf[16384];
    while (state.open > 0) {
        const std::uint8_t* out = nullptr;
        while (auto n = nghttp2_session_mem_send(raw, &out)) {
            if (n < 0) return {};
            asio::write(socket, asio::buffer(out, static_cast<std::size_t>(n)));
        }
        boost::system::error_code ec;
        auto n = socket.read_some(asio::buffer(buf), ec);
        if (ec || nghttp2_session_mem_recv(raw, reinterpret_cast<std::uint8_t*>(buf), n) < 0) return {};
    }
    std::vector<std::string> bodies;
    for (auto id : ids) bodies.push_back(state.bodies[id]);
    return bodies;
}

size_t to_string(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

TEST_F(ServerTest, Http11KeepAliveServesTwoRequestsOnOneConnection) {
    start();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    CURL* c = curl.get();
    std::string body;
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, to_string);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);

    const auto first_url = url("/api/health");
    curl_easy_setopt(c, CURLOPT_URL, first_url.c_str());
    ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "{\"error\":null,\"message\":\"標籤 ok\",\"success\":true}");

    body.clear();
    const auto second_url = url("/api/items?ignored=1");
    const std::string json = R"({"name":"label"})";
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, "content-type: application/json"), curl_slist_free_all);
    curl_easy_setopt(c, CURLOPT_URL, second_url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, json.c_str());
    ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    long new_connections = -1;
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &new_connections);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, json);
    EXPECT_EQ(new_connections, 0) << "the second request should reuse the connection";
}

TEST_F(ServerTest, Http2PriorKnowledgeAndHead) {
    start();
    struct Case {
        HttpCall call;
        long status;
        std::string body;
    };
    const Case cases[] = {
        {{"GET", url("/api/health?x=1"), {"origin: http://localhost"}, {}, true}, 200,
         "{\"error\":null,\"message\":\"標籤 ok\",\"success\":true}"},
        {{"POST", url("/api/items"), {"content-type: application/json"}, R"({"name":"n"})", true}, 200,
         R"({"name":"n"})"},
        {{"POST", url("/api/items"), {"content-type: application/json"}, R"({"name":)", true}, 400, {}},
        {{"POST", url("/api/items"), {}, R"({"name":"n"})", true}, 415, {}},
        {{"GET", url("/api/nothing"), {}, {}, true}, 404, ""},
        {{"OPTIONS", url("/api/print"), {"access-control-request-method: POST"}, {}, true}, 200, ""},
    };
    for (const auto& c : cases) {
        auto reply = http_call(c.call);
        EXPECT_EQ(reply.error, "") << c.call.url;
        EXPECT_EQ(reply.version, CURL_HTTP_VERSION_2_0) << c.call.url;
        EXPECT_EQ(reply.status, c.status) << c.call.url;
        if (!c.body.empty() || c.status == 404) {
            EXPECT_EQ(reply.body, c.body) << c.call.url;
        }
        EXPECT_EQ(reply.header("access-control-allow-origin"), "*") << c.call.url;
    }

    for (bool http2 : {false, true}) {
        auto head = http_call({"HEAD", url("/api/health"), {}, {}, http2});
        auto get = http_call({"GET", url("/api/health"), {}, {}, http2});
        EXPECT_EQ(head.status, 200) << http2;
        EXPECT_EQ(head.body, "") << http2;
        EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size())) << http2;
        EXPECT_EQ(head.header("content-type"), "application/json") << http2;
    }
}

// A request body read from a callback: with a declared length or streamed (chunked on HTTP/1.1,
// DATA frames without a length on HTTP/2).
struct Upload {
    std::size_t remaining;
};

size_t fill(char* buffer, size_t size, size_t n, void* user) {
    auto* up = static_cast<Upload*>(user);
    size_t k = std::min(size * n, up->remaining);
    std::memset(buffer, 'x', k);
    up->remaining -= k;
    return k;
}

TEST_F(ServerTest, BodyLimitOnBothProtocols) {
    start();
    struct Case {
        const char* what;
        bool http2;
        bool declared;
        bool expect_continue;
        std::size_t size;
        long status;
    };
    const auto limit = static_cast<std::size_t>(max_body_bytes);
    const Case cases[] = {
        {"1.1 declared, at the limit", false, true, false, limit, 200},
        {"1.1 declared, one over", false, true, false, limit + 1, 413},
        {"1.1 declared with 100-continue, at the limit", false, true, true, limit, 200},
        {"1.1 declared with 100-continue, one over", false, true, true, limit + 1, 413},
        {"1.1 chunked, at the limit", false, false, false, limit, 200},
        {"1.1 chunked, one over", false, false, false, limit + 1, 413},
        {"2 declared, at the limit", true, true, false, limit, 200},
        {"2 declared, one over", true, true, false, limit + 1, 413},
        {"2 streamed, at the limit", true, false, false, limit, 200},
        {"2 streamed, one over", true, false, false, limit + 1, 413},
    };
    for (const auto& c : cases) {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
        CURL* h = curl.get();
        std::string body;
        Upload upload{c.size};
        curl_slist* list = nullptr;
        if (!c.expect_continue) list = curl_slist_append(list, "Expect:");
        if (!c.declared) list = curl_slist_append(list, "Transfer-Encoding: chunked");
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);
        const auto target = url("/api/print");
        curl_easy_setopt(h, CURLOPT_URL, target.c_str());
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                         c.http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, fill);
        curl_easy_setopt(h, CURLOPT_READDATA, &upload);
        if (c.declared) curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.size));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, to_string);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
        auto rc = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        EXPECT_EQ(status, c.status) << c.what << ": " << curl_easy_strerror(rc);
        if (c.status == 200) {
            EXPECT_EQ(rc, CURLE_OK) << c.what;
            EXPECT_EQ(body, nlohmann::json({{"length", c.size}, {"head", std::string(16, 'x')}}).dump()) << c.what;
        }
    }
    // The server still answers after refusing bodies.
    EXPECT_EQ(http_call({"GET", url("/api/health"), {}, {}, false}).status, 200);
}

TEST_F(ServerTest, ClientsThatStallAreDisconnected) {
    auto& log = log_debug();
    start(Limits{.head_timeout = std::chrono::milliseconds(300), .idle_timeout = std::chrono::milliseconds(500)});
    struct Case {
        const char* what;
        std::string sends;
        std::string reply_starts;
        std::string logged;  // after the client's address and port
    };
    const std::string past_limit = ": it went past its time limit";
    const Case cases[] = {
        {"nothing at all", "", "", past_limit},
        {"half a request head", "GET /api/health HTTP/1.1\r\nHost: x\r\n", "", past_limit},
        {"half the HTTP/2 preface", std::string(preface.substr(0, 10)), "", past_limit},
        {"one request, then idle", "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200", past_limit},
        {"a declared body that never comes",
         "POST /api/print HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", "", past_limit},
        {"the HTTP/2 preface and nothing else", std::string(preface), "", ": idle for 500 ms"},
    };
    for (const auto& c : cases) {
        log.clear();
        auto s = raw_connect();
        const auto port = s.local_endpoint().port();
        asio::write(s, asio::buffer(c.sends));
        bool closed = false;
        auto got = read_to_end(s, closed);
        EXPECT_TRUE(closed) << c.what;
        EXPECT_TRUE(got.starts_with(c.reply_starts)) << c.what << ": " << got;
        const auto line = fmt::format("127.0.0.1:{}{}", port, c.logged);
        EXPECT_NE(log.text().find(line), std::string::npos) << c.what << ": " << line << " not in:\n" << log.text();
    }
}

TEST_F(ServerTest, GarbageEndsOnlyItsOwnConnection) {
    start();
    static constexpr char noise[] = "\x16\x03\x01\x00\xff garbage\r\n\r\n";
    struct Case {
        const char* what;
        std::string sends;
        std::string reply_starts;
    };
    const Case cases[] = {
        {"binary noise", std::string(noise, sizeof noise - 1), "HTTP/1.1 400"},
        {"bad request line", "GET\r\n\r\n", "HTTP/1.1 400"},
        {"bad chunk size", "POST /api/print HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400"},
        {"head too large", "GET /api/health HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
        {"HTTP/2 preface then noise", std::string(preface) + std::string(64, '\xff'), ""},
    };
    for (const auto& c : cases) {
        auto s = raw_connect();
        asio::write(s, asio::buffer(c.sends));
        s.shutdown(tcp::socket::shutdown_send);
        bool closed = false;
        auto got = read_to_end(s, closed);
        EXPECT_TRUE(closed) << c.what;
        EXPECT_TRUE(got.starts_with(c.reply_starts)) << c.what << ": " << got.substr(0, 40);
    }
    EXPECT_EQ(http_call({"GET", url("/api/health"), {}, {}, false}).status, 200);
    EXPECT_EQ(http_call({"GET", url("/api/health"), {}, {}, true}).status, 200);
}

// Heads whose body length or target a proxy in front could read differently: answered 400 and the
// connection closed, so that no body byte is ever read as the next request. Transfer codings we do
// not decode get 501, likewise closed.
TEST_F(ServerTest, AmbiguousRequestsAreRefusedAndTheConnectionClosed) {
    start();
    const std::string smuggled = "GET /api/nothing HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", smuggled.size(), smuggled);
    struct Case {
        const char* what;
        std::string sends;
        std::string reply_starts;
    };
    const Case cases[] = {
        {"last coding not chunked", "POST /api/print HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled,
         "HTTP/1.1 400"},
        {"chunked not last", "POST /api/print HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + chunk,
         "HTTP/1.1 400"},
        {"chunked twice", "POST /api/print HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" + chunk,
         "HTTP/1.1 400"},
        {"both framings", fmt::format("POST /api/print HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n"
                                      "Transfer-Encoding: chunked\r\n\r\n{}", chunk.size(), chunk),
         "HTTP/1.1 400"},
        {"no host", "GET /api/health HTTP/1.1\r\n\r\n" + smuggled, "HTTP/1.1 400"},
        {"two hosts", "GET /api/health HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + smuggled, "HTTP/1.1 400"},
        {"folded line", "GET /api/health HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n" + smuggled, "HTTP/1.1 400"},
        {"folded with a tab", "GET /api/health HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tb\r\n\r\n" + smuggled,
         "HTTP/1.1 400"},
        // Framed well enough, but the body would reach the route still encoded.
        {"gzip then chunked", "POST /api/print HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunk,
         "HTTP/1.1 501"},
        {"another coding on a line of its own",
         "POST /api/print HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: x-custom\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunk,
         "HTTP/1.1 501"},
    };
    for (const auto& c : cases) {
        auto s = raw_connect();
        asio::write(s, asio::buffer(c.sends));
        bool closed = false;
        auto got = read_to_end(s, closed);
        EXPECT_TRUE(closed) << c.what;
        EXPECT_TRUE(got.starts_with(c.reply_starts)) << c.what << ": " << got.substr(0, 40);
        EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << c.what << ": a second reply in " << got;
    }

    // What stays allowed: chunked in any case, and HTTP/1.0 without a host.
    const Case fine[] = {
        {"chunked in capitals",
         "POST /api/print HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: CHUNKED\r\nConnection: close\r\n\r\n" + chunk,
         "HTTP/1.1 200"},
        {"HTTP/1.0 without host", "GET /api/health HTTP/1.0\r\n\r\n", "HTTP/1.0 200"},
    };
    for (const auto& c : fine) {
        auto s = raw_connect();
        asio::write(s, asio::buffer(c.sends));
        bool closed = false;
        auto got = read_to_end(s, closed);
        EXPECT_TRUE(got.starts_with(c.reply_starts)) << c.what << ": " << got.substr(0, 40);
    }
}

TEST_F(ServerTest, EveryReplyCarriesADate) {
    start();
    for (bool http2 : {false, true}) {
        for (const char* path : {"/api/health", "/api/nothing"}) {
            auto reply = http_call({"GET", url(path), {}, {}, http2});
            auto date = reply.header("date");
            ASSERT_TRUE(date) << path << " over " << (http2 ? "HTTP/2" : "HTTP/1.1");
            std::tm tm{};
            const char* end = strptime(date->c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
            ASSERT_TRUE(end != nullptr && *end == '\0') << *date;
            const auto sent = std::chrono::system_clock::from_time_t(timegm(&tm));
            EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - sent), std::chrono::seconds(5)) << *date;
        }
    }
    char text[29];
    detail::format_http_date(784111777, text);
    EXPECT_EQ(std::string_view(text, sizeof text), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// A bare HTTP/2 client on one connection whose request bodies stop where the test says, so that
// the server can be shown what slow, silent or greedy peers send.
class H2Client {
public:
    struct Upload {
        std::size_t size = 0;       // what the body brings in the end
        std::size_t hold_at = 0;    // nothing past this is sent until released
        bool released = false;
        std::size_t sent = 0;
        std::string reply;
        bool closed = false;
        std::uint32_t error = 0;    // RST_STREAM code, 0 when it closed normally
    };

    explicit H2Client(tcp::socket s) : socket_(std::move(s)) {
        nghttp2_session_callbacks* cb = nullptr;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            cb, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                   void* user) {
                static_cast<H2Client*>(user)->uploads_[id]->reply.append(reinterpret_cast<const char*>(data), len);
                return 0;
            });
        nghttp2_session_callbacks_set_on_stream_close_callback(
            cb, [](nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
                auto& up = *static_cast<H2Client*>(user)->uploads_[id];
                up.closed = true;
                up.error = code;
                return 0;
            });
        nghttp2_session* raw = nullptr;
        nghttp2_session_client_new(&raw, cb, this);
        nghttp2_session_callbacks_del(cb);
        session_.reset(raw);
        nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, nullptr, 0);
    }

    // A POST to /api/print; with `declare`, the body's size is its content-length.
    void post(Upload& up, bool declare) {
        auto nv = [](std::string_view name, std::string_view value) {
            return nghttp2_nv{(std::uint8_t*)name.data(), (std::uint8_t*)value.data(), name.size(), value.size(),
                              NGHTTP2_NV_FLAG_NONE};
        };
        const std::string length = std::to_string(up.size);
        const nghttp2_nv head[] = {nv(":method", "POST"), nv(":scheme", "http"), nv(":authority", "127.0.0.1"),
                                   nv(":path", "/api/print"), nv("content-length", length)};
        nghttp2_data_provider provider{};
        provider.source.ptr = &up;
        provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                    std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
            auto* u = static_cast<Upload*>(source->ptr);
            const auto limit = u->released ? u->size : std::min(u->hold_at, u->size);
            if (u->sent == limit && !u->released) return NGHTTP2_ERR_DEFERRED;
            const auto n = std::min(length, limit - u->sent);
            std::memset(buf, 'u', n);
            u->sent += n;
            if (u->sent == u->size) *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(n);
        };
        uploads_[nghttp2_submit_request(session_.get(), nullptr, head, declare ? std::size(head) : std::size(head) - 1,
                                        &provider, nullptr)] = &up;
    }

    void release(Upload& up) {
        up.released = true;
        for (auto& [id, u] : uploads_)
            if (u == &up) nghttp2_session_resume_data(session_.get(), id);
    }

    // Sends what the session has and reads for up to `wait`, or until `done()`; with `ping`, a PING
    // goes out every 100 ms. False once the connection is gone.
    template <class Done>
    bool pump(std::chrono::milliseconds wait, Done done, bool ping = false) {
        const auto until = std::chrono::steady_clock::now() + wait;
        auto next_ping = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < until && !done()) {
            if (ping && std::chrono::steady_clock::now() >= next_ping) {
                nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_NONE, nullptr);
                next_ping += std::chrono::milliseconds(100);
            }
            const std::uint8_t* out = nullptr;
            while (auto n = nghttp2_session_mem_send(session_.get(), &out)) {
                if (n < 0) return false;
                boost::system::error_code ec;
                asio::write(socket_, asio::buffer(out, static_cast<std::size_t>(n)), ec);
                if (ec) return false;
            }
            pollfd readable{socket_.native_handle(), POLLIN, 0};
            if (::poll(&readable, 1, 20) <= 0) continue;
            char buf[16384];
            boost::system::error_code ec;
            auto n = socket_.read_some(asio::buffer(buf), ec);
            if (ec || nghttp2_session_mem_recv(session_.get(), reinterpret_cast<std::uint8_t*>(buf), n) < 0)
                return false;
        }
        return true;
    }

private:
    tcp::socket socket_;
    std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> session_{nullptr, nghttp2_session_del};
    std::map<std::int32_t, Upload*> uploads_;
};

// Waits up to a few seconds for `condition`.
template <class Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Reads until the JSON reply of a route has come (or the connection ends).
std::string read_reply(tcp::socket& s) {
    std::string got;
    char buf[4096];
    while (got.find('}') == std::string::npos) {
        boost::system::error_code ec;
        auto n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        got.append(buf, n);
    }
    return got;
}

// A chunk line and a trailer section are bounded like a request head: one that never ends is
// refused while it is still arriving, and what it sent is held in the budget meanwhile. A folded
// trailer line is refused like a folded head line; a plain trailer still passes.
TEST_F(ServerTest, ChunkLinesAndTrailersAreBoundedLikeAHead) {
    auto budget = std::make_shared<BodyBudget>(body_budget_bytes, body_budget_reserve_bytes);
    start(Limits{.body_budget = budget});
    const std::string head = "POST /api/print HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* what;
        std::string sends;
        std::string filler;  // then sent over and over, up to 32 MiB, until the server answers
        std::string reply_starts;
    };
    std::string trailer_lines;
    for (int i = 0; i < 1000; ++i) trailer_lines += "X-Line: 0123456789\r\n";
    const Case cases[] = {
        {"endless chunk extension", head + "b;x=", std::string(65536, 'a'), "HTTP/1.1 400"},
        {"endless chunk size", head + "1", std::string(65536, '0'), "HTTP/1.1 400"},
        {"endless trailer line", head + "5\r\nhello\r\n0\r\nX-T: ", std::string(65536, 'a'), "HTTP/1.1 400"},
        {"endless trailer section", head + "5\r\nhello\r\n0\r\n", trailer_lines, "HTTP/1.1 400"},
        {"folded trailer line", head + "5\r\nhello\r\n0\r\nX-T: a\r\n b\r\n\r\n", "", "HTTP/1.1 400"},
        {"folded with a tab", head + "5\r\nhello\r\n0\r\nX-T: a\r\n\tb\r\n\r\n", "", "HTTP/1.1 400"},
        {"plain trailer",
         "POST /api/print HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
         "5\r\nhello\r\n0\r\nX-T: a\r\n\r\n",
         "", "HTTP/1.1 200"},
    };
    for (const auto& c : cases) {
        auto s = raw_connect();
        timeval tv{5, 0};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        asio::write(s, asio::buffer(c.sends));
        std::uint64_t peak = 0;
        for (std::size_t sent = 0; !c.filler.empty() && sent < (32u << 20); sent += c.filler.size()) {
            pollfd readable{s.native_handle(), POLLIN, 0};
            if (::poll(&readable, 1, 0) > 0) break;
            boost::system::error_code ec;
            asio::write(s, asio::buffer(c.filler), ec);
            peak = std::max(peak, budget->in_use());
            if (ec) break;
        }
        bool closed = false;
        auto got = read_to_end(s, closed);
        EXPECT_TRUE(got.starts_with(c.reply_starts)) << c.what << ": " << got.substr(0, 40);
        EXPECT_LE(peak, 1u << 20) << c.what;
        if (c.reply_starts == "HTTP/1.1 200") {
            EXPECT_NE(got.find(R"("head":"hello","length":5)"), std::string::npos) << got;
        } else {
            EXPECT_TRUE(closed) << c.what;
        }
    }
    EXPECT_TRUE(eventually([&] { return budget->in_use() == 0; })) << budget->in_use();
}

// Peers that declare large bodies and then send next to nothing hold only what they sent: other
// clients' requests are answered meanwhile, on both protocols. (Each of eleven 50 MiB bodies used
// to take its whole size up front; the budget filled and every other body waited.)
TEST_F(ServerTest, SlowPeersWithLargeDeclaredBodiesDoNotHoldOthersBack) {
    auto budget = std::make_shared<BodyBudget>(body_budget_bytes, body_budget_reserve_bytes);
    start(Limits{.body_budget = budget});
    constexpr int peers = 11;
    std::vector<tcp::socket> slow;
    for (int i = 0; i < peers; ++i) {
        auto s = raw_connect();
        const bool chunked = i % 2 == 1;
        asio::write(s, asio::buffer(chunked ? std::string("POST /api/print HTTP/1.1\r\nHost: x\r\n"
                                                          "Transfer-Encoding: chunked\r\n\r\n3200000\r\na")
                                            : fmt::format("POST /api/print HTTP/1.1\r\nHost: x\r\n"
                                                          "Content-Length: {}\r\n\r\na",
                                                          max_body_bytes)));
        slow.push_back(std::move(s));
    }
    H2Client h2(raw_connect());
    std::vector<H2Client::Upload> silent(peers);
    for (std::size_t i = 0; i < silent.size(); ++i) {
        silent[i].size = max_body_bytes;
        silent[i].hold_at = i % 2;  // HEADERS alone, or one byte of DATA
        h2.post(silent[i], false);
    }
    h2.pump(std::chrono::milliseconds(300), [] { return false; });
    ASSERT_TRUE(eventually([&] { return budget->in_use() > 0; }));

    const std::string json = R"({"name":"small"})";
    for (bool http2 : {false, true}) {
        auto reply = http_call({"POST", url("/api/items"), {"content-type: application/json"}, json, http2});
        EXPECT_EQ(reply.status, 200) << (http2 ? "HTTP/2: " : "HTTP/1.1: ") << reply.error;
        EXPECT_EQ(reply.body, json);
    }
    // Each held body has about a step of room, nowhere near its declared size.
    EXPECT_LE(budget->in_use(), 2u * peers * 2 * body_budget_step_bytes);
    for (const auto& up : silent) EXPECT_FALSE(up.closed) << "a silent stream ended early";
}

// A body on an HTTP/1.1 connection that cannot get room waits, unanswered, until room comes back;
// a body larger than the whole budget is still read, on its own.
TEST_F(ServerTest, BodiesWaitOnlyWhenTheBudgetIsFullOfBytes) {
    // 128 KiB shared by all bodies and 64 KiB for one body at a time.
    auto budget = std::make_shared<BodyBudget>(192 * 1024, 64 * 1024);
    start(Limits{.body_budget = budget});
    auto post = [](std::size_t length) {
        return fmt::format("POST /api/print HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", length);
    };

    // One body fills the shared part with bytes, one byte short of its end.
    auto filler = raw_connect();
    asio::write(filler, asio::buffer(post(128 * 1024) + std::string(128 * 1024 - 1, 'a')));
    ASSERT_TRUE(eventually([&] { return budget->in_use() == 128 * 1024; })) << budget->in_use();
    // The next takes the reserve.
    auto holder = raw_connect();
    asio::write(holder, asio::buffer(post(1000) + std::string(10, 'b')));
    ASSERT_TRUE(eventually([&] { return budget->in_use() == 192 * 1024; })) << budget->in_use();

    auto waiter = raw_connect();
    asio::write(waiter, asio::buffer(post(10) + std::string(10, 'c')));
    pollfd readable{waiter.native_handle(), POLLIN, 0};
    EXPECT_EQ(::poll(&readable, 1, 300), 0) << "answered while the budget was full";

    asio::write(filler, asio::buffer(std::string(1, 'a')));
    auto first = read_reply(filler);
    EXPECT_NE(first.find(R"("length":131072)"), std::string::npos) << first;
    auto late = read_reply(waiter);
    EXPECT_NE(late.find(R"("head":"cccccccccc","length":10)"), std::string::npos) << late;

    holder.close();
    auto alone = raw_connect();
    asio::write(alone, asio::buffer(post(300000) + std::string(300000, 'd')));
    auto reply = read_reply(alone);
    EXPECT_NE(reply.find(R"("length":300000)"), std::string::npos) << reply;
    EXPECT_TRUE(eventually([&] { return budget->in_use() == 0; })) << budget->in_use();
}

// HTTP/2 streams get window only for bytes that have room in the budget: with the shared part and
// the reserve taken, streams that wait cannot fill their windows; at most the one connection window
// that every peer has before any update goes beyond the budget.
TEST_F(ServerTest, Http2BodiesGetWindowOnlyForRoomInTheBudget) {
    auto budget = std::make_shared<BodyBudget>(256 * 1024, 128 * 1024);
    start(Limits{.body_budget = budget});
    H2Client h2(raw_connect());
    std::vector<H2Client::Upload> greedy(12);
    for (auto& up : greedy) {
        up.size = 10 << 20;
        up.hold_at = 65532;
        h2.post(up, false);
    }
    ASSERT_TRUE(h2.pump(std::chrono::milliseconds(500), [] { return false; }));
    std::size_t sent = 0;
    for (const auto& up : greedy) sent += up.sent;
    EXPECT_GT(sent, 0u);
    EXPECT_LE(budget->in_use(), budget->capacity());
    EXPECT_LE(sent, budget->in_use() + 65535) << "sent beyond the room the budget gave";
}

// A stream body that makes no progress ends at the idle limit, although the peer keeps its
// connection busy with PINGs; the connection goes on serving.
TEST_F(ServerTest, Http2BodiesThatStallEndAtTheIdleLimitDespitePings) {
    auto budget = std::make_shared<BodyBudget>(body_budget_bytes, body_budget_reserve_bytes);
    const auto& log = log_debug();
    start(Limits{.idle_timeout = std::chrono::milliseconds(300), .body_budget = budget});
    H2Client h2(raw_connect());
    std::vector<H2Client::Upload> stalled(3);
    for (std::size_t i = 0; i < stalled.size(); ++i) {
        stalled[i].size = 100000;
        stalled[i].hold_at = 1000 * i;
        h2.post(stalled[i], i == 1);
    }
    auto all_closed = [&] { return std::ranges::all_of(stalled, [](const auto& up) { return up.closed; }); };
    EXPECT_TRUE(h2.pump(std::chrono::seconds(20), all_closed, true));
    for (const auto& up : stalled) {
        EXPECT_TRUE(up.closed);
        EXPECT_EQ(up.error, std::uint32_t{NGHTTP2_CANCEL});
    }
    EXPECT_TRUE(eventually([&] { return budget->in_use() == 0; })) << budget->in_use();
    for (int id : {1, 3, 5}) {
        const auto line = fmt::format("debug|Reset HTTP/2 stream {} from 127.0.0.1:", id);
        EXPECT_NE(log.text().find(line), std::string::npos) << line << " not in:\n" << log.text();
    }
    EXPECT_NE(log.text().find("its body made no progress for 300 ms"), std::string::npos) << log.text();

    H2Client::Upload small;
    small.size = 10;
    small.released = true;
    h2.post(small, true);
    h2.pump(std::chrono::seconds(10), [&] { return small.closed; }, true);
    EXPECT_NE(small.reply.find(R"("length":10)"), std::string::npos) << small.reply;
}

// A stream that waits for room in the budget holds what its window let it send, without keeping
// that part of the connection's window from the other streams: the stream that holds the reserve
// goes on to its end, and the waiting one follows once the room comes back. (The waiting stream's
// bytes used to fill the connection's window; the other stream stalled until the idle limit reset
// it.)
TEST_F(ServerTest, Http2StreamsWaitingForRoomLeaveTheConnectionWindowToTheOthers) {
    // 128 KiB shared, all taken here, and a 1 MiB reserve.
    auto budget = std::make_shared<BodyBudget>((128 << 10) + (1 << 20), 1 << 20);
    auto shared_part = budget->take(128 << 10);
    ASSERT_TRUE(shared_part);
    const auto idle_limit = std::chrono::seconds(10);
    start(Limits{.idle_timeout = idle_limit, .body_budget = budget});
    H2Client h2(raw_connect());

    H2Client::Upload holder{.size = 1 << 20};  // its head alone until released
    h2.post(holder, true);
    ASSERT_TRUE(h2.pump(std::chrono::seconds(5), [&] { return budget->in_use() == budget->capacity(); }));
    ASSERT_EQ(budget->in_use(), budget->capacity()) << "the reserve went elsewhere";
    H2Client::Upload waiter{.size = 100 << 10, .released = true};
    h2.post(waiter, true);
    // Its stream's window lets it fill the connection's window, with no room to back it.
    ASSERT_TRUE(h2.pump(std::chrono::seconds(5), [&] { return waiter.sent == 65535; })) << waiter.sent;
    EXPECT_EQ(budget->in_use(), budget->capacity());

    h2.release(holder);
    EXPECT_TRUE(h2.pump(idle_limit, [&] { return holder.closed && waiter.closed; }));
    for (const auto* up : {&holder, &waiter}) {
        EXPECT_TRUE(up->closed) << up->size << " bytes: sent " << up->sent;
        EXPECT_EQ(up->error, 0u) << up->size << " bytes: sent " << up->sent;
        EXPECT_NE(up->reply.find(fmt::format(R"("length":{})", up->size)), std::string::npos) << up->reply;
    }
    EXPECT_TRUE(eventually([&] { return budget->in_use() == shared_part->bytes(); })) << budget->in_use();
}

// The peer of a stream that waits for room, having sent all its window, is silent because we are:
// neither the stream nor the connection ends at the idle limit (no PINGs keep it), and the body
// completes once room comes back. (The connection used to go away at the idle limit.)
TEST_F(ServerTest, Http2StreamsWaitingForRoomOutlastTheIdleLimit) {
    auto budget = std::make_shared<BodyBudget>(256 << 10, 128 << 10);
    auto shared_part = budget->take(128 << 10);
    auto reserve = budget->reserve(128 << 10, [](BodyBudget::Ticket) {});
    ASSERT_TRUE(shared_part && reserve && reserve->holds_reserve());
    const auto idle_limit = std::chrono::seconds(1);
    start(Limits{.idle_timeout = idle_limit, .body_budget = budget});
    H2Client h2(raw_connect());

    H2Client::Upload waiter{.size = 100 << 10, .released = true};
    h2.post(waiter, true);
    ASSERT_TRUE(h2.pump(std::chrono::seconds(5), [&] { return waiter.sent == 65535; })) << waiter.sent;
    EXPECT_TRUE(h2.pump(4 * idle_limit, [&] { return waiter.closed; })) << "the connection was closed";
    EXPECT_FALSE(waiter.closed) << "stream reset with code " << waiter.error;

    reserve.reset();
    EXPECT_TRUE(h2.pump(std::chrono::seconds(10), [&] { return waiter.closed; }));
    EXPECT_EQ(waiter.error, 0u);
    EXPECT_NE(waiter.reply.find(R"("length":102400)"), std::string::npos) << waiter.reply;
    shared_part.reset();
    EXPECT_TRUE(eventually([&] { return budget->in_use() == 0; })) << budget->in_use();
}

TEST_F(ServerTest, Http2StreamsOfOneConnectionAreHandledConcurrently) {
    // "/api/wait" finishes only once "/api/release" has run: two requests on one connection
    // both complete only if the second is handled while the first is still waiting.
    auto released = std::make_shared<std::atomic<bool>>(false);
    router->get("/api/wait", [released]() -> asio::awaitable<nlohmann::json> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int i = 0; i < 500 && !released->load(); ++i) {
            timer.expires_after(std::chrono::milliseconds(10));
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return nlohmann::json{{"released", released->load()}};
    });
    router->get("/api/release", [released]() -> asio::awaitable<nlohmann::json> {
        released->store(true);
        co_return nlohmann::json{{"released", true}};
    });
    start();

    // libcurl 7.88 cannot send a second request on a prior-knowledge connection, so this side of
    // the conversation is a bare nghttp2 client.
    auto s = raw_connect();
    auto replies = h2_get_all(s, {"/api/wait", "/api/release"});
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], R"({"released":true})");
    EXPECT_EQ(replies[1], R"({"released":true})");
}
// Serves a few requests on a runtime of two worker loops, then ends the runtime and checks that
// the port is free again.
void serve_on_a_runtime_then_free_the_port() {
    std::uint16_t port = 0;
    {
        Runtime runtime{2};
        auto acceptor = make_reuse_listener(runtime.context().get_executor(), "127.0.0.1:0");
        ASSERT_TRUE(acceptor) << acceptor.error().message();
        port = acceptor->local_endpoint().port();
        asio::co_spawn(runtime.context(), serve(std::move(*acceptor), test::make_test_router()), asio::detached);
        std::thread thread([&] { runtime.run(); });
        for (int i = 0; i < 4; ++i)  // on both worker loops
            EXPECT_EQ(http_call({.url = fmt::format("http://127.0.0.1:{}/api/health", port)}).status, 200);
        runtime.stop();
        thread.join();
    }
    asio::io_context io;
    auto again = make_reuse_listener(io.get_executor(), fmt::format("127.0.0.1:{}", port));
    EXPECT_TRUE(again) << again.error().message();
}

// The threads that accept end with the runtime, and close the listener: the port is free again.
TEST(ServeOnARuntime, EndsWithTheRuntimeAndFreesThePort) { serve_on_a_runtime_then_free_the_port(); }

// No thread can get an epoll set to accept with: the main loop accepts instead, so requests are
// still answered, and the port is freed when the runtime ends.
TEST(ServeOnARuntime, AcceptsOnTheMainLoopWhenNoAcceptingThreadCanBeSetUp) {
    struct Restore {
        ~Restore() { detail::make_accept_waiter = ::epoll_create1; }
    } restore;
    detail::make_accept_waiter = [](int) {
        errno = EMFILE;
        return -1;
    };
    vantrel::test::LogCapture log("vantrel::http");
    serve_on_a_runtime_then_free_the_port();
    EXPECT_NE(log.text().find("Failed to start accepting: " + std::string(std::strerror(EMFILE))), std::string::npos)
        << log.text();
}

TEST(Listener, ReportsTheSystemReasonAndBadAddresses) {
    asio::io_context io;
    auto first = make_reuse_listener(io.get_executor(), "0.0.0.0:0");
    ASSERT_TRUE(first) << first.error().message();
    const auto port = first->local_endpoint().port();
    auto second = make_reuse_listener(io.get_executor(), fmt::format("0.0.0.0:{}", port));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), std::strerror(EADDRINUSE));

    for (const char* bad : {"0.0.0.0", "localhost:80", "0.0.0.0:65536", "0.0.0.0:-1", "::1:80", "0.0.0.0:"}) {
        auto r = make_reuse_listener(io.get_executor(), bad);
        EXPECT_FALSE(r) << bad;
    }
}

}  // namespace
}  // namespace vantrel::http
