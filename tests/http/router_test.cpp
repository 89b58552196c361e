/*
 * Drives the router directly, with no socket: each request runs to completion on its own
 * io_context, and the reply's status, headers and body are checked. A table of cases fixes which
 * framework answer wins when several apply. Single tests then cover a body at the limit, JSON
 * encoding of replies, HEAD, CORS preflight and headers, admission from the request head alone,
 * and handlers that throw. Each test gets a fresh router from test::make_test_router, so routes
 * one test adds stay out of the others.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "http/router.hpp"
#include "http/test_routes.hpp"

namespace vantrel::http {
namespace {

// Expected as the vary header of every reply, errors and preflights included.
constexpr std::string_view vary_value = "origin, access-control-request-method, access-control-request-headers";

// Nothing else is queued on io, so run() returns once handle() finishes. If handle() lets an
// exception out, out stays empty and the EXPECT fails. A status-0 reply is then returned, so the
// caller's own checks fail instead of crashing.
Response call(const Router& router, Request request) {
    boost::asio::io_context io;
    std::optional<Response> out;
    boost::asio::co_spawn(io, router.handle(std::move(request)), [&](std::exception_ptr e, Response r) {
        if (!e) out = std::move(r);
    });
    io.run();
    EXPECT_TRUE(out.has_value());
    return out.value_or(Response{0, {}, {}});
}

// Matches names exactly and returns the first match, so the checks below also require the router
// to write header names in lower case.
std::optional<std::string> header(const Response& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return std::nullopt;
}

class RouterTest : public ::testing::Test {
protected:
    std::shared_ptr<Router> router = test::make_test_router();

    // The target goes through split_target first, so the query-string and absolute-form cases test
    // that split as well as the routing.
    Response send(std::string method, std::string_view target, Headers headers = {}, std::string body = {}) {
        auto [path, query] = split_target(target);
        return call(*router, Request{std::move(method), path, query, std::move(headers), std::move(body)});
    }
};

TEST_F(RouterTest, FrameworkAnswersInOrder) {
    // One byte over the limit, and made of '{' so that it is also not well-formed JSON: the cases
    // that send it show which of 415, 413 and 400 is chosen first.
    const std::string too_big(max_body_bytes + 1, '{');
    const Headers json{{"content-type", "application/json"}};
    struct Case {
        const char* what;
        std::string method;
        std::string target;
        Headers headers;
        std::string body;
        unsigned status;
        // Set only for 405 replies, where it lists the methods of the route that was found.
        std::optional<std::string> allow;
    };
    // Read in order, the cases give the precedence: no route gives 404 and a wrong method 405. For
    // JSON routes, the media type (415) comes first, then the size (413), then well-formedness
    // (400), then fit to the record (422). A DELETE gets 405 with only POST in allow, although
    // preflights announce DELETE.
    const Case cases[] = {
        {"unknown path", "GET", "/api/nothing", {}, "", 404, {}},
        {"trailing slash", "GET", "/api/health/", {}, "", 404, {}},
        {"paths are case-sensitive", "GET", "/API/HEALTH", {}, "", 404, {}},
        {"POST to a GET route", "POST", "/api/health", json, "{}", 405, "GET,HEAD"},
        {"GET to a POST route", "GET", "/api/print", {}, "", 405, "POST"},
        {"DELETE is announced but no route has it", "DELETE", "/api/items", {}, "", 405, "POST"},
        {"methods are case-sensitive", "get", "/api/health", {}, "", 405, "GET,HEAD"},
        {"JSON route without content type", "POST", "/api/items", {}, R"({"name":"a"})", 415, {}},
        {"JSON route with text/plain", "POST", "/api/items", {{"content-type", "text/plain"}}, R"({"name":"a"})", 415, {}},
        {"lookalike media type", "POST", "/api/items", {{"content-type", "application/jsonx"}}, R"({"name":"a"})", 415, {}},
        {"suffix without a subtype", "POST", "/api/items", {{"content-type", "application/+json"}}, R"({"name":"a"})", 415, {}},
        {"415 before 413", "POST", "/api/items", {{"content-type", "text/plain"}}, too_big, 415, {}},
        {"413 before 400", "POST", "/api/items", json, too_big, 413, {}},
        {"not well-formed", "POST", "/api/items", json, "{\"name\":", 400, {}},
        {"empty body", "POST", "/api/items", json, "", 400, {}},
        {"does not fit the record", "POST", "/api/items", json, R"({"name":1})", 422, {}},
        {"charset parameter", "POST", "/api/items", {{"content-type", "application/json; charset=utf-8"}}, R"({"name":"a"})", 200, {}},
        {"+json suffix", "POST", "/api/items", {{"content-type", "application/vnd.label+json"}}, R"({"name":"a"})", 200, {}},
        {"media type in capitals", "POST", "/api/items", {{"Content-Type", "Application/JSON"}}, R"({"name":"a"})", 200, {}},
        {"raw route takes any body", "POST", "/api/print", {{"content-type", "text/plain"}}, "not json", 200, {}},
        {"raw route over the limit", "POST", "/api/print", {}, std::string(max_body_bytes + 1, 'x'), 413, {}},
        {"query string ignored", "GET", "/api/health?verbose=1&x=/api/print", {}, "", 200, {}},
        {"GET ignores a body", "GET", "/api/health", {}, too_big, 200, {}},
        {"absolute-form target", "GET", "http://127.0.0.1:4201/api/health?x=1", {}, "", 200, {}},
        {"absolute-form target, other path", "GET", "http://127.0.0.1:4201/api/nothing", {}, "", 404, {}},
        {"absolute-form without a path", "GET", "http://127.0.0.1:4201", {}, "", 404, {}},
        {"two slashes are a path", "GET", "//api/health", {}, "", 404, {}},
    };
    for (const auto& c : cases) {
        auto r = send(c.method, c.target, c.headers, c.body);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(header(r, "allow"), c.allow) << c.what;
        EXPECT_EQ(header(r, "access-control-allow-origin"), "*") << c.what;
        EXPECT_EQ(header(r, "vary"), vary_value) << c.what;
        // Replies of 404 and 405 go out with no body; other error replies carry a text/plain
        // message.
        if (c.status == 404 || c.status == 405) {
            EXPECT_EQ(r.body, "") << c.what;
        } else if (c.status >= 400) {
            EXPECT_THAT(header(r, "content-type"), ::testing::Optional(::testing::StartsWith("text/plain"))) << c.what;
            EXPECT_FALSE(r.body.empty()) << c.what;
        }
        if (c.status == 200) {
            EXPECT_EQ(header(r, "content-type"), "application/json") << c.what;
        }
    }
}

TEST_F(RouterTest, BodyAtTheLimitReachesTheHandler) {
    // Exactly max_body_bytes still reaches the handler, whose reply reports the length it
    // received.
    auto r = send("POST", "/api/print", {}, std::string(max_body_bytes, 'x'));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(nlohmann::json::parse(r.body)["length"], max_body_bytes);
}

TEST_F(RouterTest, RepliesAreCompactWithSortedKeysAndUtf8AsIs) {
    auto r = send("GET", "/api/health");
    EXPECT_EQ(r.body, "{\"error\":null,\"message\":\"標籤 ok\",\"success\":true}");

    // Invalid UTF-8 from a handler is replaced, not thrown.
    r = send("GET", "/api/broken-text");
    EXPECT_EQ(r.status, 200u);
    // EF BF BD is U+FFFD in UTF-8. The literal is split because \xBDb would read b as one more hex
    // digit of the escape.
    EXPECT_EQ(r.body, "{\"text\":\"a\xEF\xBF\xBD" "b\"}");

    r = send("POST", "/api/items", {{"content-type", "application/json"}}, R"({"name":"中文\"q"})");
    EXPECT_EQ(r.body, R"({"name":"中文\"q"})");
}

TEST_F(RouterTest, HeadRunsTheGetHandlerAndSendsItsHeadersOnly) {
    auto get = send("GET", "/api/health");
    auto head = send("HEAD", "/api/health");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    // HEAD gets the content-length the GET body would have.
    EXPECT_EQ(header(head, "content-length"), std::to_string(get.body.size()));
    EXPECT_EQ(header(head, "content-type"), "application/json");
    EXPECT_EQ(header(head, "vary"), vary_value);
}

TEST_F(RouterTest, PreflightOnAnyPath) {
    const Headers browser{{"origin", "https://designer.example"},
                          {"access-control-request-method", "POST"},
                          {"access-control-request-headers", "content-type"}};
    // /not/a/route has no route, yet its preflight is answered all the same.
    for (const char* path : {"/api/print", "/api/health", "/not/a/route"}) {
        auto r = send("OPTIONS", path, browser);
        EXPECT_EQ(r.status, 200u) << path;
        EXPECT_EQ(r.body, "") << path;
        const Headers expected{{"access-control-allow-origin", "*"},
                               {"vary", std::string(vary_value)},
                               {"access-control-allow-methods", "GET,POST,DELETE"},
                               {"access-control-allow-headers", "*"}};
        // Unordered but exact: the preflight reply has these four headers and no others, not even
        // content-type or content-length.
        EXPECT_THAT(r.headers, ::testing::UnorderedElementsAreArray(expected)) << path;
    }
}

TEST_F(RouterTest, CorsHeadersWithAndWithoutOrigin) {
    // With and without an Origin header, the reply has a wildcard origin and no credentials or
    // max-age header.
    for (const Headers& h : {Headers{}, Headers{{"origin", "http://localhost:3000"}}}) {
        auto r = send("GET", "/api/health", h);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(header(r, "access-control-allow-origin"), "*");
        EXPECT_EQ(header(r, "vary"), vary_value);
        EXPECT_EQ(header(r, "access-control-allow-credentials"), std::nullopt);
        EXPECT_EQ(header(r, "access-control-max-age"), std::nullopt);
    }
}

TEST(Cors, VaryIsAppendedToAnExistingValue) {
    Response r{200, {{"vary", "accept-encoding"}}, ""};
    add_cors_headers(r);
    EXPECT_EQ(header(r, "vary"), std::string("accept-encoding, ") + std::string(vary_value));
}

// admit sees only the method, path, headers and declared length, if any. It either answers at once
// or says whether the body is to be read.
TEST_F(RouterTest, AdmissionDecidesFromTheHead) {
    const Headers json{{"content-type", "application/json"}};
    // A declared length over the limit is refused before any body is read...
    auto a = router->admit("POST", "/api/print", {}, max_body_bytes + 1);
    ASSERT_TRUE(a.reply);
    EXPECT_EQ(a.reply->status, 413u);
    // ...but only after the media type.
    a = router->admit("POST", "/api/items", {}, max_body_bytes + 1);
    ASSERT_TRUE(a.reply);
    EXPECT_EQ(a.reply->status, 415u);
    // Body routes without a declared length read it; GET routes do not.
    a = router->admit("POST", "/api/items", json, std::nullopt);
    EXPECT_FALSE(a.reply);
    EXPECT_TRUE(a.read_body);
    // A GET route ignores even a declared length over the limit and reads no body.
    a = router->admit("GET", "/api/health", {}, max_body_bytes + 1);
    EXPECT_FALSE(a.reply);
    EXPECT_FALSE(a.read_body);
}

// The 500 still carries the CORS headers, and over HEAD it loses its body like any other reply.
TEST_F(RouterTest, AThrowingHandlerIsAnsweredNotPropagated) {
    auto r = send("GET", "/api/throws");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(header(r, "access-control-allow-origin"), "*");
    r = send("HEAD", "/api/throws");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, "") << "a HEAD reply has no body";
}

}  // namespace
}  // namespace vantrel::http
