/*
 * Tests extract_json behind an http::Router. A Probe record declares its JSON schema, and the
 * handler echoes the extracted fields back. The post helper runs the router's coroutine on its own
 * io_context and returns the finished response. The cases show the checks in order: the media type
 * first (415), then well-formed JSON (400), then the schema (422). They also show that an array
 * binds to fields by position.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "main/extract.hpp"

namespace vantrel {
namespace {

namespace asio = boost::asio;

struct Probe {
    std::string name;
    std::uint32_t count = 1;
};

// name is required. count is optional and keeps its default of 1 when it is absent, which is why
// ["a"] succeeds.
constexpr auto json_schema(std::type_identity<Probe>) {
    using namespace vantrel::json;
    return record<Probe>("probe", field("name", &Probe::name, required), field("count", &Probe::count));
}

http::Response post(const http::Router& router, std::string content_type, std::string body) {
    asio::io_context runtime;
    http::Request request{.method = "POST", .path = "/probe", .query = "", .headers = {}, .body = std::move(body)};
    if (!content_type.empty()) request.headers.emplace_back("content-type", std::move(content_type));
    // run() returns once the spawned coroutine has finished, so get() does not block.
    auto reply = asio::co_spawn(runtime, router.handle(std::move(request)), asio::use_future);
    runtime.run();
    return reply.get();
}

TEST(ExtractJson, FrameworkAnswersInOrder) {
    http::Router router;
    router.post_json<Probe>("/probe", extract_json<Probe>, [](Probe p) -> asio::awaitable<nlohmann::json> {
        co_return nlohmann::json{{"name", p.name}, {"count", p.count}};
    });
    struct Case {
        std::string content_type, body;
        unsigned status;
    };
    // The content-type header is left out when it is empty, so that case tests a request with no
    // media type at all.
    const Case cases[] = {
        {"text/plain", "not even json", 415},                      // media type is checked first
        {"", R"({"name":"a"})", 415},
        {"application/json", "{\"name\":", 400},                   // not well-formed
        {"application/json", R"({"name":"a"} x)", 400},            // trailing data
        {"application/json", R"(["a", 2, 3])", 400},               // array longer than the record
        {"application/json", R"({"count":2})", 422},               // missing field
        {"application/json", R"({"name":"a","count":-1})", 422},   // wrong kind of number
        {"application/json", R"({"name":"a","name":"b"})", 422},   // given twice
        {"application/json; charset=utf-8", R"(["a"])", 200},
        {"application/problem+json", R"({"name":"a","count":7})", 200},
    };
    for (const auto& c : cases) {
        auto reply = post(router, c.content_type, c.body);
        EXPECT_EQ(reply.status, c.status) << c.content_type << " " << c.body << " -> " << reply.body;
    }
    // The keys come out sorted by nlohmann::json, not in the order the handler wrote them.
    EXPECT_EQ(post(router, "application/json", R"({"name":"a","count":7})").body, R"({"count":7,"name":"a"})");
}

}  // namespace
}  // namespace vantrel
