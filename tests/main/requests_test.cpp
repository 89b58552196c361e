/*
 * Sends JSON bodies through the real router and the real request extraction for each request
 * record type, and checks the status of every reply. Each route's handler sends back the record it
 * received as JSON, so a case can also compare the parsed values. opt and the echo overloads turn
 * records into JSON; add and record_router register one echoing route per record; post runs a
 * single request to completion on a fresh io_context. One table of cases covers missing, null,
 * duplicate, out-of-range and mistyped fields, positional arrays, content types and extra text
 * after the body.
 */
#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "main/requests.hpp"

namespace vantrel {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

// An absent optional becomes JSON null, so "not given" and "given" can be told apart in the
// comparison.
template <class T>
Json opt(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// What each handler saw, so a case can check the values and not only the status.
Json echo(const AddPrinterReq& r) {
    // Keys are always written in snake_case, whichever spelling the request used, so every case
    // compares against a single form.
    return {{"name", r.name}, {"type", opt(r.type)}, {"host", opt(r.host)}, {"port", opt(r.port)},
            {"path", opt(r.path)}, {"dpi", opt(r.dpi)}, {"language", opt(r.language)}};
}
Json echo(const RemovePrinterReq& r) { return {{"id", r.id}}; }
Json echo(const TestPrinterReq& r) { return {{"id", opt(r.id)}, {"host", opt(r.host)}, {"port", opt(r.port)}}; }
Json echo(const PrinterCommandReq& r) { return {{"id", opt(r.id)}, {"command", r.command}}; }
Json echo(const ScanReq& r) { return {{"type", r.type}, {"subnet", opt(r.subnet)}}; }
Json echo(const UsbWriteReq& r) { return {{"path", r.path}, {"data_base64", r.data_base64}}; }
Json echo(const UsbExecReq& r) {
    return {{"path", r.path}, {"data_base64", r.data_base64}, {"read_timeout_ms", r.read_timeout_ms}};
}
// Settings are written as an array in the order darkness, speed, print_mode, gap_mm, offset_x,
// offset_y, sensor_mode, stop_position, backfeed_mm. This is the same order in which the array
// form fills them: [10,5] sets darkness 10 and speed 5.
Json echo(const UpdateSettingsReq& r) {
    const auto& s = r.settings;
    return {{"id", r.id},
            {"settings", {s.darkness, s.speed, s.print_mode, s.gap_mm, s.offset_x, s.offset_y, s.sensor_mode,
                          s.stop_position, s.backfeed_mm}}};
}

// Registers T on the path, with extract_request<T> as the parser and a coroutine that returns the
// echo of whatever record was parsed.
template <class T>
void add(http::Router& router, std::string path) {
    router.post_json<T>(std::move(path), extract_request<T>,
                        [](T record) -> asio::awaitable<Json> { co_return echo(record); });
}

// The records on the paths of their routes, behind the real extraction and the router's layers.
http::Router record_router() {
    http::Router router;
    add<AddPrinterReq>(router, "/api/printers/add");
    add<RemovePrinterReq>(router, "/api/printers/remove");
    add<TestPrinterReq>(router, "/api/printers/test");
    add<PrinterCommandReq>(router, "/api/printers/command");
    add<UpdateSettingsReq>(router, "/api/printers/settings");
    add<ScanReq>(router, "/api/printers/scan");
    add<UsbWriteReq>(router, "/api/usb/write");
    add<UsbExecReq>(router, "/api/usb/exec");
    return router;
}

// co_spawn with use_future turns the coroutine into a future; run() keeps going until the handler
// finishes, so get() returns at once with the reply.
http::Response post(const http::Router& router, std::string path, std::string body,
                    std::string content_type = "application/json") {
    asio::io_context runtime;
    http::Request request{.method = "POST", .path = std::move(path), .query = "", .headers = {}, .body = std::move(body)};
    // An empty content type means no header is sent at all.
    if (!content_type.empty()) request.headers.emplace_back("content-type", std::move(content_type));
    auto reply = asio::co_spawn(runtime, router.handle(std::move(request)), asio::use_future);
    runtime.run();
    return reply.get();
}

// Status 415 marks a content type that is not JSON, and a charset parameter is allowed. Status 400
// marks a body that is not exactly one value, or an array longer than the record. Status 422 marks
// a missing or null required field, a key given twice or under both spellings, a key in the wrong
// case, a number with a fractional part, a value out of range, or the wrong type.
TEST(RequestRecords, EdgeCases) {
    const auto router = record_router();
    struct Case {
        const char* what;
        std::string path, body;
        unsigned status;
        // Checked only when the reply is 200, since other replies carry no echoed record.
        std::optional<Json> seen = std::nullopt;
        std::string content_type = "application/json";
    };
    // The defaults in echo order: darkness 10, speed 3, "direct", gap 3.0, both offsets 0, "auto",
    // stop position 0, backfeed 0.
    const Json no_settings = {10, 3, "direct", 3.0, 0.0, 0.0, "auto", 0, 0};
    // An array fills fields in declaration order. A field with a default, such as read_timeout_ms
    // at 1500, may be left off the end, but an optional field must be present, as null if unused,
    // so ["x",null] for the test request is 422. A timeout of 18446744073709551615 fits in 64 bits
    // and is accepted; one more is rejected.
    const Case cases[] = {
        {"name alone is a whole add request", "/api/printers/add", R"({"name":"Desk"})", 200,
         Json{{"name", "Desk"}, {"type", nullptr}, {"host", nullptr}, {"port", nullptr}, {"path", nullptr},
              {"dpi", nullptr}, {"language", nullptr}}},
        {"add without name", "/api/printers/add", "{}", 422},
        {"add with every field", "/api/printers/add",
         R"({"name":"n","type":"tcp","host":"127.0.0.1","port":9100,"path":"p","dpi":300,"language":"TSPL"})", 200,
         Json{{"name", "n"}, {"type", "tcp"}, {"host", "127.0.0.1"}, {"port", 9100}, {"path", "p"}, {"dpi", 300},
              {"language", "TSPL"}}},
        {"add name null", "/api/printers/add", R"({"name":null})", 422},
        {"add dpi as a fraction", "/api/printers/add", R"({"name":"n","dpi":203.0})", 422},
        {"empty test request", "/api/printers/test", "{}", 200,
         Json{{"id", nullptr}, {"host", nullptr}, {"port", nullptr}}},
        {"unknown key with a mixed array is skipped", "/api/printers/remove",
         R"({"id":"tcp-1","extra":[1,"two",null,{"x":[true]}]})", 200, Json{{"id", "tcp-1"}}},
        {"id twice", "/api/printers/remove", R"({"id":"a","id":"b"})", 422},
        {"both names of data_base64", "/api/usb/write", R"({"path":"p","data_base64":"QQ==","dataBase64":"QQ=="})",
         422},
        {"camelCase data, default timeout", "/api/usb/exec", R"({"path":"p","dataBase64":"QQ=="})", 200,
         Json{{"path", "p"}, {"data_base64", "QQ=="}, {"read_timeout_ms", 1500}}},
        {"camelCase timeout", "/api/usb/exec", R"({"path":"p","data_base64":"","readTimeoutMs":18446744073709551615})",
         200, Json{{"path", "p"}, {"data_base64", ""}, {"read_timeout_ms", 18446744073709551615ull}}},
        {"timeout beyond 64 bits", "/api/usb/exec", R"({"path":"p","data_base64":"","read_timeout_ms":18446744073709551616})",
         422},
        {"required id null", "/api/printers/remove", R"({"id":null})", 422},
        {"optional id null", "/api/printers/command", R"({"id":null,"command":"feed"})", 200,
         Json{{"id", nullptr}, {"command", "feed"}}},
        {"command missing", "/api/printers/command", R"({"id":"x"})", 422},
        {"port 70000", "/api/printers/test", R"({"host":"h","port":70000})", 422},
        {"port 9100.0", "/api/printers/test", R"({"host":"h","port":9100.0})", 422},
        {"port -1", "/api/printers/test", R"({"host":"h","port":-1})", 422},
        {"port as text", "/api/printers/test", R"({"host":"h","port":"9100"})", 422},
        {"port 65535", "/api/printers/test", R"({"port":65535})", 200,
         Json{{"id", nullptr}, {"host", nullptr}, {"port", 65535}}},
        {"key in other case is unknown", "/api/printers/remove", R"({"ID":"x"})", 422},
        {"array of one text", "/api/printers/remove", R"(["tcp-1"])", 200, Json{{"id", "tcp-1"}}},
        {"array of two texts", "/api/usb/exec", R"(["p","QQ=="])", 200,
         Json{{"path", "p"}, {"data_base64", "QQ=="}, {"read_timeout_ms", 1500}}},
        {"array one too long", "/api/printers/remove", R"(["a","b"])", 400},
        {"exec array one too long", "/api/usb/exec", R"(["p","QQ==",5,6])", 400},
        {"array one too short", "/api/usb/write", R"(["p"])", 422},
        {"optional fields must be given in an array", "/api/printers/test", R"(["x",null])", 422},
        {"array with nulls for optionals", "/api/printers/test", R"([null,"h",9100])", 200,
         Json{{"id", nullptr}, {"host", "h"}, {"port", 9100}}},
        {"text/plain", "/api/printers/remove", R"({"id":"x"})", 415, std::nullopt, "text/plain"},
        {"charset parameter", "/api/printers/remove", R"({"id":"x"})", 200, Json{{"id", "x"}},
         "application/json; charset=utf-8"},
        {"a second value after the first", "/api/printers/remove", R"({"id":"a"} {"id":"b"})", 400},
        {"whitespace around the value", "/api/printers/remove", " \n{\"id\":\"a\"}\t ", 200, Json{{"id", "a"}}},
        {"a record is no string", "/api/printers/remove", R"("x")", 422},
        {"scan type alone", "/api/printers/scan", R"({"type":"tcp"})", 200,
         Json{{"type", "tcp"}, {"subnet", nullptr}}},
        {"scan without type", "/api/printers/scan", R"({"subnet":"10.0.0"})", 422},
        {"empty settings are the defaults", "/api/printers/settings", R"({"id":"x","settings":{}})", 200,
         Json{{"id", "x"}, {"settings", no_settings}}},
        {"settings by camelCase names", "/api/printers/settings",
         R"({"id":"x","settings":{"darkness":12,"printMode":"transfer","gapMm":2,"offsetX":-1.5,"sensorMode":"gap","stopPosition":4,"backfeedMm":7}})",
         200, Json{{"id", "x"}, {"settings", {12, 3, "transfer", 2.0, -1.5, 0.0, "gap", 4, 7}}}},
        {"settings as an array", "/api/printers/settings", R"({"id":"x","settings":[10,5]})", 200,
         Json{{"id", "x"}, {"settings", {10, 5, "direct", 3.0, 0.0, 0.0, "auto", 0, 0}}}},
        {"settings missing", "/api/printers/settings", R"({"id":"x"})", 422},
        {"settings as text", "/api/printers/settings", R"({"id":"x","settings":"fast"})", 422},
        {"settings field twice", "/api/printers/settings", R"({"id":"x","settings":{"gap_mm":1,"gapMm":2}})", 422},
        {"settings darkness as a fraction", "/api/printers/settings", R"({"id":"x","settings":{"darkness":12.0}})",
         422},
    };
    for (const auto& c : cases) {
        auto reply = post(router, c.path, c.body, c.content_type);
        EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
        // The body is parsed only on success, because an error body need not be the echoed JSON.
        if (c.seen && reply.status == 200) {
            EXPECT_EQ(Json::parse(reply.body), *c.seen) << c.what;
        }
    }
}

}  // namespace
}  // namespace vantrel
