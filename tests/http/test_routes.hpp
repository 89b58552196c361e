#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http/router.hpp"

namespace vantrel::http::test {

struct Item {
    std::string name;
};

// Strict enough to tell the two rejections apart: 400 for text that is not JSON, 422 for JSON
// that is not an object with a text "name".
inline std::expected<Item, Rejection> extract_item(std::string_view body) {
    auto value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded()) return std::unexpected(Rejection{400, "not JSON"});
    if (!value.is_object() || !value.contains("name") || !value["name"].is_string())
        return std::unexpected(Rejection{422, "missing name"});
    return Item{value["name"].get<std::string>()};
}

// A small table in the shape of the agent's: GET routes, a raw-body POST and a JSON POST.
inline std::shared_ptr<Router> make_test_router() {
    auto router = std::make_shared<Router>();
    router->get("/api/health", []() -> boost::asio::awaitable<nlohmann::json> {
        co_return nlohmann::json{{"success", true}, {"message", "標籤 ok"}, {"error", nullptr}};
    });
    router->get("/api/broken-text", []() -> boost::asio::awaitable<nlohmann::json> {
        co_return nlohmann::json{{"text", "a\xFF" "b"}};
    });
    router->get("/api/throws", []() -> boost::asio::awaitable<nlohmann::json> {
        throw std::runtime_error("boom");
        co_return nlohmann::json::object();
    });
    router->post_raw("/api/print", [](std::string body) -> boost::asio::awaitable<nlohmann::json> {
        co_return nlohmann::json{{"length", body.size()}, {"head", body.substr(0, 16)}};
    });
    router->post_json<Item>("/api/items", extract_item, [](Item item) -> boost::asio::awaitable<nlohmann::json> {
        co_return nlohmann::json{{"name", item.name}};
    });
    return router;
}

}  // namespace vantrel::http::test
