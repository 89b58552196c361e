/*
 * Maps requests to a table of routes by exact path and method, with GET routes also answering
 * HEAD. admit decides, before any body is read, whether a reply is already fixed (preflight, 404,
 * 405 with allow, 415, 413) and whether the body must be read. handle repeats that check with the
 * actual body size, runs the route, and turns its outcome into a JSON reply or a plain-text error,
 * with 500 for a thrown exception. Every reply built here carries the CORS headers from
 * add_cors_headers.
 */
#include "http/router.hpp"

#include <algorithm>
#include <cctype>
#include <exception>

#include <fmt/format.h>

#include "core/logging.hpp"

namespace vantrel::http {
namespace {

// Appended to each reply's vary header.
constexpr std::string_view vary_names = "origin, access-control-request-method, access-control-request-headers";

// ASCII-only folding, independent of the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    // The size check comes first so std::equal never reads past the end of b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

// Only space and tab are stripped; other whitespace stays.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// RFC 9110 token characters.
bool is_token(std::string_view s) {
    constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !s.empty() && std::ranges::all_of(s, [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               extra.find(c) != std::string_view::npos;
    });
}

// admit returns this for OPTIONS on any path, before route lookup, so a preflight succeeds even
// where no route exists.
Response preflight() {
    Response r{200, {}, {}};
    add_cors_headers(r);
    r.headers.emplace_back("access-control-allow-methods", "GET,POST,DELETE");
    r.headers.emplace_back("access-control-allow-headers", "*");
    return r;
}

Response json_reply(const nlohmann::json& value, bool head) {
    // Compact output; the replace handler substitutes invalid UTF-8 in strings instead of
    // throwing.
    Response r{200, {{"content-type", "application/json"}}, value.dump(-1, ' ', false,
                                                                        nlohmann::json::error_handler_t::replace)};
    if (head) {
        // HEAD carries the length the GET reply would have, and no body.
        r.headers.emplace_back("content-length", std::to_string(r.body.size()));
        r.body.clear();
    }
    add_cors_headers(r);
    return r;
}

// The handlers live in the router's table, which outlives every request it handles.
boost::asio::awaitable<Router::Outcome> run_get(const std::function<boost::asio::awaitable<nlohmann::json>()>& h) {
    // The json result converts to a successful Outcome.
    co_return co_await h();
}

boost::asio::awaitable<Router::Outcome> run_raw(
    const std::function<boost::asio::awaitable<nlohmann::json>(std::string)>& h, std::string body) {
    co_return co_await h(std::move(body));
}

}  // namespace

// The first case-insensitive match wins. The view points into headers and is valid only while they
// are.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

void add_cors_headers(Response& response) {
    response.headers.emplace_back("access-control-allow-origin", "*");
    auto existing = std::ranges::find_if(response.headers, [](const auto& h) { return iequals(h.first, "vary"); });
    if (existing == response.headers.end()) {
        response.headers.emplace_back("vary", vary_names);
    } else {
        // Example: an existing "accept" becomes "accept, origin, access-control-request-method,
        // access-control-request-headers".
        existing->second += existing->second.empty() ? "" : ", ";
        existing->second += vary_names;
    }
}

Response plain_reply(unsigned status, std::string text) {
    Response r{status, {}, std::move(text)};
    // Replies with empty text, such as 404 and 405, get no content-type.
    if (!r.body.empty()) r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
    add_cors_headers(r);
    return r;
}

Response body_too_large() {
    return plain_reply(413, fmt::format("Request body is larger than {} bytes", max_body_bytes));
}

// Example: "Application/Problem+JSON; charset=utf-8" gives type "Application" and subtype
// "Problem+JSON", and the suffix matches, so the result is true. "application/+json" is false
// because the subtype must be longer than five characters.
bool is_json_media_type(std::string_view content_type) {
    auto media = trim(content_type.substr(0, content_type.find(';')));
    auto slash = media.find('/');
    if (slash == std::string_view::npos) return false;
    auto type = media.substr(0, slash);
    auto subtype = media.substr(slash + 1);
    if (!is_token(type) || !is_token(subtype) || !iequals(type, "application")) return false;
    if (iequals(subtype, "json")) return true;
    return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

std::pair<std::string, std::string> split_target(std::string_view target) {
    // Absolute form ("http://host:port/path?query", as proxies send it) names the same path.
    if (!target.starts_with('/')) {
        // A target such as "*" has no "://" and falls through to the plain split.
        auto sep = target.find("://");
        auto scheme = target.substr(0, sep);
        const bool is_scheme = sep != std::string_view::npos && !scheme.empty() &&
                               std::isalpha(static_cast<unsigned char>(scheme.front())) &&
                               std::ranges::all_of(scheme, [](char c) {
                                   return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                                          c == '.';
                               });
        if (is_scheme) {
            auto rest = target.substr(sep + 3);
            auto start = rest.find_first_of("/?");
            if (start == std::string_view::npos) return {"/", {}};
            auto [path, query] = split_target(rest.substr(start));
            return {path.empty() ? "/" : std::move(path), std::move(query)};
        }
    }
    auto q = target.find('?');
    if (q == std::string_view::npos) return {std::string(target), {}};
    return {std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

void Router::get(std::string path, std::function<boost::asio::awaitable<Json>()> handler) {
    add(Route{"GET", std::move(path), BodyKind::none,
              [handler = std::move(handler)](std::string) { return run_get(handler); }});
}

void Router::post_raw(std::string path, std::function<boost::asio::awaitable<Json>(std::string body)> handler) {
    add(Route{"POST", std::move(path), BodyKind::raw,
              [handler = std::move(handler)](std::string body) { return run_raw(handler, std::move(body)); }});
}

// Routes are kept in insertion order. find returns the first match, so a later duplicate of a path
// and method is never reached.
void Router::add(Route route) { routes_.push_back(std::move(route)); }

// allow gathers the methods of routes on the same path that do not match. Example: routes GET /a
// and POST /a with a DELETE /a request give "GET,HEAD,POST". Callers use it only when nullptr is
// returned.
const Router::Route* Router::find(std::string_view method, std::string_view path, std::string& allow) const {
    allow.clear();
    for (const auto& route : routes_) {
        if (route.path != path) continue;
        if (route.method == method || (route.method == "GET" && method == "HEAD")) return &route;
        if (!allow.empty()) allow += ',';
        allow += route.method == "GET" ? "GET,HEAD" : route.method;
    }
    return nullptr;
}

Admission Router::admit(std::string_view method, std::string_view path, const Headers& headers,
                        std::optional<std::uint64_t> content_length) const {
    if (method == "OPTIONS") return {preflight(), false};
    std::string allow;
    const Route* route = find(method, path, allow);
    if (route == nullptr) {
        if (allow.empty()) return {plain_reply(404, {}), false};
        auto r = plain_reply(405, {});
        r.headers.emplace(r.headers.begin(), "allow", std::move(allow));
        return {std::move(r), false};
    }
    // The content type is checked before the length, so a wrong type gets 415 even for an
    // oversized body.
    if (route->body == BodyKind::json) {
        auto type = find_header(headers, "content-type");
        if (!type || !is_json_media_type(*type))
            return {plain_reply(415, "Expected request with `content-type: application/json`"), false};
    }
    // Bodyless routes never ask for the body to be read, even when one was sent.
    if (route->body == BodyKind::none) return {std::nullopt, false};
    // Without a declared length (chunked), no size is checked here; the HTTP/1 session enforces
    // max_body_bytes while reading.
    if (content_length && *content_length > max_body_bytes)
        return {body_too_large(), false};
    return {std::nullopt, true};
}

boost::asio::awaitable<Response> Router::handle(Request request) const {
    // Running admit again with the received body size means a caller that went straight to handle
    // still gets the 404, 405, 415 and 413 answers.
    auto admission = admit(request.method, request.path, request.headers, request.body.size());
    if (admission.reply) co_return std::move(*admission.reply);
    std::string allow;
    // route is non-null here, because admit returns no reply only after find has matched.
    const Route* route = find(request.method, request.path, allow);
    if (route->body == BodyKind::none) request.body.clear();

    std::optional<Outcome> outcome;
    try {
        outcome = co_await route->run(std::move(request.body));
    } catch (const std::exception& e) {
        logger("vantrel::http").error("handler for {} {} failed: {}", request.method, request.path, e.what());
    } catch (...) {
        logger("vantrel::http").error("handler for {} {} failed", request.method, request.path);
    }
    const bool head = request.method == "HEAD";
    if (!outcome) {
        // A HEAD reply carries no body whatever happened; on HTTP/1.1 one would be read as the next reply.
        co_return head ? plain_reply(500, {}) : plain_reply(500, "The request could not be handled");
    }
    // A failed outcome supplies its own status and text.
    if (!*outcome) co_return plain_reply(outcome->error().status, std::move(outcome->error().text));
    co_return json_reply(**outcome, head);
}

}  // namespace vantrel::http
