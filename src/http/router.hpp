#pragma once

#include <cstddef>
#include <cstdint>
#include "core/error.hpp"  // std::expected, or its stand-in where the library lacks it
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http/limits.hpp"

namespace vantrel::http {

// Header names are lower case, in arrival order.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string path;   // without the query
    std::string query;  // after the first '?', without it
    Headers headers;
    std::string body;
};

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
};

// What a body extractor answers instead of a record: 400 (not well-formed) or 422 (does not fit).
struct Rejection {
    unsigned status;
    std::string text;
};

// The first value of a header, matched without regard to case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// Adds the CORS headers that every reply carries.
void add_cors_headers(Response& response);

// A framework answer: short plain-text explanation (or none), with the CORS headers.
Response plain_reply(unsigned status, std::string text);

// The framework's answer to a body longer than max_body_bytes.
Response body_too_large();

// Whether a content-type value names JSON: application/json or application/<anything>+json,
// parameters allowed.
bool is_json_media_type(std::string_view content_type);

// Splits a request target into path and query.
std::pair<std::string, std::string> split_target(std::string_view target);

// What a session does with a request once its head is known.
struct Admission {
    std::optional<Response> reply;  // answer now, without running a handler
    bool read_body = false;         // the route needs the body (up to max_body_bytes)
};

// The route table with its CORS and body-limit layers. Immutable once serving starts; the
// router must outlive every awaitable that handle() returns.
class Router {
public:
    using Json = nlohmann::json;
    using Outcome = std::expected<Json, Rejection>;

    void get(std::string path, std::function<boost::asio::awaitable<Json>()> handler);
    void post_raw(std::string path, std::function<boost::asio::awaitable<Json>(std::string body)> handler);

    template <class T>
    void post_json(std::string path, std::function<std::expected<T, Rejection>(std::string_view body)> extract,
                   std::function<boost::asio::awaitable<Json>(T)> handler) {
        add(Route{"POST", std::move(path), BodyKind::json,
                  [extract = std::move(extract), handler = std::move(handler)](
                      std::string body) -> boost::asio::awaitable<Outcome> {
                      return run_json<T>(extract, handler, std::move(body));
                  }});
    }

    // Decides from the request head alone: preflight, 404, 405, 415, and 413 from a declared
    // length. `content_length` is the declared body length, if any.
    Admission admit(std::string_view method, std::string_view path, const Headers& headers,
                    std::optional<std::uint64_t> content_length) const;

    // The whole request: every framework answer, the handler, and the reply conventions.
    boost::asio::awaitable<Response> handle(Request request) const;

private:
    enum class BodyKind { none, raw, json };

    struct Route {
        std::string method;
        std::string path;
        BodyKind body;
        std::function<boost::asio::awaitable<Outcome>(std::string body)> run;
    };

    template <class T>
    static boost::asio::awaitable<Outcome> run_json(
        const std::function<std::expected<T, Rejection>(std::string_view)>& extract,
        const std::function<boost::asio::awaitable<Json>(T)>& handler, std::string body) {
        auto record = extract(body);
        if (!record) co_return std::unexpected(std::move(record.error()));
        co_return co_await handler(std::move(*record));
    }

    void add(Route route);
    const Route* find(std::string_view method, std::string_view path, std::string& allow) const;

    std::vector<Route> routes_;
};

}  // namespace vantrel::http
