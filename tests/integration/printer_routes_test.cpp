// The printer list and the management routes of the real agent, against simulated network printers.
#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "integration/print_agent.hpp"
#include "sim/tcp_printer.hpp"

namespace vantrel::test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Settings block expected in every added printer. It is spliced verbatim into the expected file
// text at {0}, so its indentation and key order are compared byte for byte too.
constexpr std::string_view kDefaultSettings = R"({
      "darkness": 10,
      "speed": 3,
      "print_mode": "direct",
      "gap_mm": 3.0,
      "offset_x": 0.0,
      "offset_y": 0.0,
      "sensor_mode": "auto",
      "stop_position": 0,
      "backfeed_mm": 0
    })";

// Fixture over the running agent. call() fails the expectation on any status other than 200, then
// parses with exceptions off. An unparseable body becomes a discarded value that compares unequal
// to every expected reply instead of aborting the test.
class PrinterRoutes : public PrintAgentTest {
protected:
    Json call(std::string_view path, const std::string& body) const {
        auto reply = post(path, body);
        EXPECT_EQ(reply.status, 200) << path << ' ' << body << ' ' << reply.error << reply.body;
        return Json::parse(reply.body, nullptr, false);
    }
    // Reads printers.json back. A missing file gives a null Json, and unparseable text gives a
    // discarded value, so callers see a failed comparison rather than an exception.
    Json saved() const {
        auto text = read_config("printers.json");
        return text ? Json::parse(*text, nullptr, false) : Json();
    }
};

TEST_F(PrinterRoutes, AddAndRemove) {
    struct Case {
        const char* what;
        std::string path, body;
        Json reply;
    };
    const Case cases[] = {
        {"name alone", "/api/printers/add", R"({"name":"Desk"})",
         {{"printer", {{"id", "tcp-unknown"}, {"name", "Desk"}}}, {"success", true}}},
        {"the same id again", "/api/printers/add", R"({"name":"Other"})",
         {{"error", "Printer already exists"}, {"success", false}}},
        {"IPv4 host", "/api/printers/add", R"({"name":"Shelf","host":"127.18.1.50","dpi":300,"language":"TSPL"})",
         {{"printer", {{"id", "tcp-127-18-1-50"}, {"name", "Shelf"}}}, {"success", true}}},
        {"usb, a port is not kept", "/api/printers/add", R"({"name":"U","type":"usb","port":9100})",
         {{"printer", {{"id", "usb-lp0"}, {"name", "U"}}}, {"success", true}}},
        {"serial", "/api/printers/add", R"({"name":"S","type":"serial","path":"/dev/tty/S0"})",
         {{"printer", {{"id", "serial--dev-tty-S0"}, {"name", "S"}}}, {"success", true}}},
        {"type in capitals", "/api/printers/add", R"({"name":"Big Label","type":"USB"})",
         {{"printer", {{"id", "other-Big-Label"}, {"name", "Big Label"}}}, {"success", true}}},
        {"remove an id that is not saved", "/api/printers/remove", R"({"id":"tcp-9-9-9-9"})", {{"success", true}}},
        {"remove", "/api/printers/remove", R"({"id":"usb-lp0"})", {{"success", true}}},
    };
    // The loop must keep this order: the duplicate, remove and unsaved-remove cases depend on what
    // the earlier adds left in the file.
    for (const auto& c : cases) EXPECT_EQ(call(c.path, c.body), c.reply) << c.what;

    // Expected file after all cases. usb-lp0 is gone. Tcp entries keep port 9100 even when none
    // was sent. Non-tcp entries store port null. dpi 203 and EZPL fill in when not given, and the
    // type is stored as sent ("USB"). Doubled braces are fmt escapes for literal braces.
    const std::string expected = fmt::format(R"([
  {{
    "id": "tcp-unknown",
    "name": "Desk",
    "type": "tcp",
    "host": null,
    "port": 9100,
    "dpi": 203,
    "language": "EZPL",
    "settings": {0}
  }},
  {{
    "id": "tcp-127-18-1-50",
    "name": "Shelf",
    "type": "tcp",
    "host": "127.18.1.50",
    "port": 9100,
    "dpi": 300,
    "language": "TSPL",
    "settings": {0}
  }},
  {{
    "id": "serial--dev-tty-S0",
    "name": "S",
    "type": "serial",
    "host": null,
    "port": null,
    "dpi": 203,
    "language": "EZPL",
    "settings": {0}
  }},
  {{
    "id": "other-Big-Label",
    "name": "Big Label",
    "type": "USB",
    "host": null,
    "port": null,
    "dpi": 203,
    "language": "EZPL",
    "settings": {0}
  }}
])",
                                             kDefaultSettings);
    // Compared as text rather than parsed JSON, so the two-space indentation and the key order id,
    // name, type, host, port, dpi, language, settings are part of what is checked.
    EXPECT_EQ(read_config("printers.json"), expected);
}

// With no printers file the list is empty. Only entries whose type is exactly "tcp" are listed:
// "TCP", "tcp ", usb and serial entries are dropped.
TEST_F(PrinterRoutes, ListShowsNetworkPrintersWithTheirProbe) {
    EXPECT_EQ(get("/api/printers").body, R"({"printers":[]})");

    sim::TcpPrinter up;
    const auto prefix = sim::random_loopback_prefix();
    // The refusing printer listens on a fresh random loopback address, so it cannot collide with
    // the default simulator.
    sim::TcpPrinter down({.host = prefix + ".7", .mode = sim::TcpPrinter::Mode::refuse});
    // The "caps" and "space" entries point at the reachable printer. If they were listed or
    // probed, the connection count at the end would rise above one.
    write_config("printers.json", fmt::format(R"([
  {{"id": "tcp-down", "name": "Down", "type": "tcp", "host": "{}", "port": {}, "dpi": 203, "language": "EZPL"}},
  {{"id": "tcp-up", "name": "Up", "type": "tcp", "host": "{}", "port": {}, "dpi": 300, "language": "TSPL",
    "path": "ignored"}},
  {{"id": "no-port", "name": "No port", "type": "tcp", "host": "{}", "dpi": 203, "language": "ZPL"}},
  {{"id": "caps", "name": "Caps", "type": "TCP", "host": "{}", "port": {}, "dpi": 203, "language": "EZPL"}},
  {{"id": "space", "name": "Space", "type": "tcp ", "host": "{}", "port": {}, "dpi": 203, "language": "EZPL"}},
  {{"id": "usb-1", "name": "Saved USB", "type": "usb", "dpi": 203, "language": "EZPL"}},
  {{"id": "serial-1", "name": "Saved serial", "type": "serial", "dpi": 203, "language": "EZPL"}}
])",
                                              down.host(), down.port(), up.host(), up.port(), up.host(), up.host(),
                                              up.port(), up.host(), up.port()));
    auto reply = get("/api/printers");
    const Json expected = {
        {"printers",
         {
             {{"dpi", 203}, {"host", down.host()}, {"id", "tcp-down"}, {"language", "EZPL"}, {"name", "Down"},
              {"path", nullptr}, {"port", down.port()}, {"status", "offline"}, {"type", "tcp"}},
             {{"dpi", 300}, {"host", up.host()}, {"id", "tcp-up"}, {"language", "TSPL"}, {"name", "Up"},
              {"path", nullptr}, {"port", up.port()}, {"status", "ready"}, {"type", "tcp"}},
             {{"dpi", 203}, {"host", up.host()}, {"id", "no-port"}, {"language", "ZPL"}, {"name", "No port"},
              {"path", nullptr}, {"port", nullptr}, {"status", "error"}, {"type", "tcp"}},
         }}};
    // Parsed objects compare regardless of key order. The saved "path" comes out null, the refused
    // printer shows offline, the reachable one ready, and the one without a port shows error.
    EXPECT_EQ(Json::parse(reply.body), expected) << reply.body;
    // One probe of the reachable printer, and none of the printer without a port nor of the others.
    EXPECT_EQ(up.wait_for_ended(1).size(), 1u);
    // The single probe connected and sent no bytes, so its recorded payload is the empty string.
    EXPECT_EQ(up.connections(), std::vector<std::string>{""});
}

TEST_F(PrinterRoutes, Settings) {
    ASSERT_EQ(call("/api/printers/add", R"({"name":"Desk","host":"127.0.0.1"})")["success"], true);
    // CamelCase request keys (printMode, gapMm) are stored under snake_case names. gapMm 2 comes
    // back as the float 2.0.
    ASSERT_EQ(call("/api/printers/settings",
                   R"({"id":"tcp-127-0-0-1","settings":{"darkness":15,"speed":5,"printMode":"transfer","gapMm":2}})"),
              Json({{"success", true}}));
    EXPECT_EQ(saved()[0]["settings"],
              Json({{"darkness", 15}, {"speed", 5}, {"print_mode", "transfer"}, {"gap_mm", 2.0}, {"offset_x", 0.0},
                    {"offset_y", 0.0}, {"sensor_mode", "auto"}, {"stop_position", 0}, {"backfeed_mm", 0}}));
    // Replaced whole: what the request leaves out goes back to its default.
    write_config("usb-tcp-127-0-0-1.json", "{}");
    // Only darkness is sent. Every other field returns to its default rather than keeping 5,
    // transfer or 2.0.
    ASSERT_EQ(call("/api/printers/settings", R"({"id":"tcp-127-0-0-1","settings":{"darkness":12}})"),
              Json({{"success", true}}));
    EXPECT_EQ(saved()[0]["settings"],
              Json({{"darkness", 12}, {"speed", 3}, {"print_mode", "direct"}, {"gap_mm", 3.0}, {"offset_x", 0.0},
                    {"offset_y", 0.0}, {"sensor_mode", "auto"}, {"stop_position", 0}, {"backfeed_mm", 0}}));
    EXPECT_EQ(read_config("usb-tcp-127-0-0-1.json"), "{}");  // a saved printer's file is not touched

    // Not saved: its own settings file, exactly as the print route reads it.
    ASSERT_EQ(call("/api/printers/settings",
                   R"({"id":"usb-0a5f-00d3-A1","settings":{"offsetX":1.5,"offset_y":-0.25,"backfeedMm":4}})"),
              Json({{"success", true}}));
    // For an id not in printers.json the settings go to "usb-" plus the id plus ".json". Both
    // offsetX and offset_y spellings are accepted, and the file is written with two-space
    // indentation.
    EXPECT_EQ(read_config("usb-usb-0a5f-00d3-A1.json"), R"({
  "darkness": 10,
  "speed": 3,
  "print_mode": "direct",
  "gap_mm": 3.0,
  "offset_x": 1.5,
  "offset_y": -0.25,
  "sensor_mode": "auto",
  "stop_position": 0,
  "backfeed_mm": 4
})");

    // Counts the config directory entries so the rejected ids below can be shown to create
    // nothing.
    const auto before = fs::directory_iterator(config(""));
    const std::size_t files = std::distance(fs::begin(before), fs::end(before));
    // After C++ and JSON unescaping, the ids contain a parent step, a slash, a backslash, embedded
    // dots, a bare "..", and a NUL character. Each must fail with a string error.
    for (const char* id : {"../escape", "a/b", "a\\\\b", "a..b", "..", "a\\u0000b"}) {
        auto reply = call("/api/printers/settings", fmt::format(R"({{"id":"{}","settings":{{}}}})", id));
        EXPECT_EQ(reply["success"], false) << id;
        EXPECT_TRUE(reply["error"].is_string()) << id;
    }
    const auto after = fs::directory_iterator(config(""));
    // The entry count is unchanged, so no rejected id wrote a file anywhere in the config
    // directory.
    EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::begin(after), fs::end(after))), files);
    EXPECT_FALSE(fs::exists(agent_->dir() / "usb-..json"));
    EXPECT_FALSE(fs::exists(agent_->dir() / "escape.json"));
}

// on_9100 sits on its own fresh address at port 9100, so a ready reply for a bare host proves that
// 9100 is the default port.
TEST_F(PrinterRoutes, TestRoute) {
    const auto prefix = sim::random_loopback_prefix();
    sim::TcpPrinter on_9100({.host = prefix + ".1", .port = 9100});
    sim::TcpPrinter up;
    sim::TcpPrinter down({.host = prefix + ".2", .mode = sim::TcpPrinter::Mode::refuse});
    // Two saved printers: tcp-up points at the reachable simulator and tcp-down at the refusing
    // one.
    write_config("printers.json", fmt::format(R"([
  {{"id": "tcp-up", "name": "Up", "type": "tcp", "host": "{}", "port": {}, "dpi": 203, "language": "EZPL"}},
  {{"id": "tcp-down", "name": "Down", "type": "tcp", "host": "{}", "port": {}, "dpi": 203, "language": "EZPL"}}
])",
                                              up.host(), up.port(), down.host(), down.port()));
    struct Case {
        const char* what;
        std::string body;
        Json reply;
    };
    const Case cases[] = {
        {"host without port probes 9100", fmt::format(R"({{"host":"{}"}})", on_9100.host()),
         {{"status", "ready"}, {"success", true}}},
        {"host wins over id", fmt::format(R"({{"host":"{}","port":{},"id":"tcp-down"}})", up.host(), up.port()),
         {{"status", "ready"}, {"success", true}}},
        {"saved and reachable", R"({"id":"tcp-up"})", {{"status", "ready"}, {"success", true}}},
        {"saved and unreachable: the listed status", R"({"id":"tcp-down"})", {{"status", "offline"}, {"success", true}}},
        {"id not listed", R"({"id":"tcp-nope"})", {{"error", "Printer not found"}, {"success", false}}},
        {"neither", "{}", {{"error", "Provide id or host"}, {"success", false}}},
    };
    // "host wins over id" sends tcp-down's id with up's address and still gets ready. A saved but
    // unreachable id succeeds with status offline, while an id missing from the file fails.
    for (const auto& c : cases) EXPECT_EQ(call("/api/printers/test", c.body), c.reply) << c.what;

    // Probing the refusing address directly is a failure, unlike the saved tcp-down above, and the
    // error carries the refusal text.
    auto refused = call("/api/printers/test", fmt::format(R"({{"host":"{}","port":{}}})", down.host(), down.port()));
    EXPECT_EQ(refused["status"], "offline");
    EXPECT_EQ(refused["success"], false);
    EXPECT_EQ(refused["error"], "Connection refused") << refused;
    // A host name rather than an address also ends in success false with status offline.
    auto name = call("/api/printers/test", R"({"host":"localhost"})");
    EXPECT_EQ(name["success"], false);
    EXPECT_EQ(name["status"], "offline");
}

// The file is cut off mid-string. Every route that would rewrite it must fail with a non-empty
// error and leave the bytes unchanged.
TEST_F(PrinterRoutes, UnreadablePrintersFileIsLeftAsItIs) {
    const std::string broken = "[{\"id\": \"tcp-1\", \"name\": \"half written";
    write_config("printers.json", broken);
    for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
             {"/api/printers/add", R"({"name":"New","host":"127.0.0.5"})"},
             {"/api/printers/remove", R"({"id":"tcp-1"})"},
             {"/api/printers/settings", R"({"id":"tcp-1","settings":{}})"}}) {
        auto reply = call(path, body);
        EXPECT_EQ(reply["success"], false) << path;
        EXPECT_TRUE(reply["error"].is_string() && !reply["error"].get<std::string>().empty()) << path;
        EXPECT_EQ(read_config("printers.json"), broken) << path;
    }
    // Settings for the saved-looking id do not fall back to the per-device file used for unsaved
    // ids.
    EXPECT_FALSE(fs::exists(config("usb-tcp-1.json")));
    // Listing an unreadable file answers with an empty list rather than an error.
    EXPECT_EQ(get("/api/printers").body, R"({"printers":[]})");
}

// Eight clients add six printers each at the same time. Each host 127.1.c.i yields a distinct id,
// so all 48 adds must succeed and none may overwrite another's entry.
TEST_F(PrinterRoutes, ConcurrentAddsLoseNone) {
    constexpr int kClients = 8, kEach = 6;
    std::vector<std::thread> clients;
    std::atomic<int> ok = 0;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < kEach; ++i) {
                auto reply = post("/api/printers/add", fmt::format(R"({{"name":"P","host":"127.1.{}.{}"}})", c, i));
                // Success is detected by substring on the raw body, which assumes the compact
                // serialization without spaces that the other tests also show.
                if (reply.status == 200 && reply.body.find("\"success\":true") != std::string::npos) ++ok;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok, kClients * kEach);
    const Json list = saved();
    ASSERT_TRUE(list.is_array());
    // Both the entry count and the distinct id count must be 48: no add lost, none duplicated.
    EXPECT_EQ(list.size(), static_cast<std::size_t>(kClients * kEach));
    std::set<std::string> ids;
    for (const auto& p : list) ids.insert(p["id"].get<std::string>());
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kClients * kEach));
}

}  // namespace
}  // namespace vantrel::test
