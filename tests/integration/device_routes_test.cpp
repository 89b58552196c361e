// The device routes of the real agent against simulated network printers. The routes on emulated
// USB printers are in usb/device_routes_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "integration/device_agent.hpp"
#include "sim/tcp_printer.hpp"

namespace vantrel::test {
namespace {

using Json = nlohmann::json;
using sim::TcpPrinter;

// The exact bytes a test print must deliver, compared whole against every connection that carried
// data; a change to the agent's test label has to be made here too.
constexpr std::string_view kTestLabel =
    "^AD\r\n^Q30,3\r\n^W50\r\n^H10\r\n^S3\r\n^P1\r\n^R0\r\n^L\r\nAD,20,20,2,2,0,0,Test Print OK\r\n"
    "AD,20,80,1,1,0,0,Tessarine v0.1\r\nLa,10,60,390,60,2\r\nE\r\n";

// One saved TCP entry for the agent's printer list. Host and port come from the simulator, so the
// entry reaches it. The doubled braces are fmt escapes for literal JSON braces. An unspecified
// language is saved as "TSPL".
std::string saved_entry(std::string_view id, std::string_view name, const TcpPrinter& printer,
                        std::string_view language = "TSPL") {
    return fmt::format(R"({{"id": "{}", "name": "{}", "type": "tcp", "host": "{}", "port": {}, "dpi": 203,
                          "language": "{}"}})",
                       id, name, printer.host(), printer.port(), language);
}

// The failure reply as the agent shapes it. It is compared as parsed JSON, so key order plays no
// part here, unlike the raw-body checks.
Json error(std::string text) { return {{"error", std::move(text)}, {"success", false}}; }

// Only network printers are saved (and no USB printer is attached to the test machine).
class NetworkDeviceRoutes : public ::testing::Test {
protected:
    // tcp-up is listed first and saved as ZPL. Requests without an id therefore land on it, which
    // is how the test-print test shows the label ignores the saved language. A failed start aborts
    // the test and prints the agent's output.
    void SetUp() override {
        agent_ = std::make_unique<DeviceAgent>(fmt::format("[{}, {}]", saved_entry("tcp-up", "Shelf ZPL", up_, "ZPL"),
                                                           saved_entry("tcp-down", "Gone", down_)));
        ASSERT_TRUE(agent_->started()) << agent_->output();
    }

    TcpPrinter up_;
    // Refuses every connection, so any route aimed at tcp-down reports "Connection refused"
    // instead of timing out.
    TcpPrinter down_{{.mode = TcpPrinter::Mode::refuse}};
    // Declared after both simulators, so it is destroyed first: the agent stops before the
    // printers it talks to go away.
    std::unique_ptr<DeviceAgent> agent_;
};

TEST_F(NetworkDeviceRoutes, TestPrintSendsTheEzplLabelWhateverTheLanguage) {
    // The list probes each saved printer once per request; the label is the connection with bytes.
    auto labels = [&] {
        // Probes open and close a connection without sending anything, so only non-empty
        // connections count as labels.
        std::vector<std::string> sent;
        for (const auto& c : up_.connections()) if (!c.empty()) sent.push_back(c);
        return sent;
    };
    // Compared as raw text, so this also pins the key order of the reply. An empty body falls back
    // to the first listed printer.
    EXPECT_EQ(agent_->post("/api/printers/test-print", "{}").body,
              R"({"message":"Test page sent to Shelf ZPL","success":true})");
    // The id wins: the bogus host and port beside it are ignored, and the label still goes to
    // Shelf ZPL.
    EXPECT_EQ(agent_->call("/api/printers/test-print", R"({"id":"tcp-up","host":"127.0.0.9","port":1})"),
              Json({{"message", "Test page sent to Shelf ZPL"}, {"success", true}}));
    // Two requests, each with one probe and one label connection, make 4 ended connections.
    up_.wait_for_ended(4);
    EXPECT_EQ(labels(), std::vector<std::string>(2, std::string(kTestLabel)));

    // Neither failure sends a label: the refused printer takes no bytes, and the id lookup is
    // case-sensitive.
    EXPECT_EQ(agent_->call("/api/printers/test-print", R"({"id":"tcp-down"})"), error("Connection refused"));
    EXPECT_EQ(agent_->call("/api/printers/test-print", R"({"id":"TCP-UP"})"), error("No printer found"));
    EXPECT_EQ(labels().size(), 2u);
}

TEST_F(NetworkDeviceRoutes, StatusAndCommandOfNetworkPrinters) {
    // A reachable printer reports ready with an empty details list. The raw comparison fixes the
    // nesting and key order.
    EXPECT_EQ(agent_->post("/api/printers/status", R"({"id":"tcp-up"})").body,
              R"({"status":{"code":"00","details":[],"message":"已連線","status":"ready"},"success":true})");
    struct Case {
        const char* what;
        std::string path, body;
        Json reply;
    };
    // Status is looked up by id only; a host and port that match a saved printer still find
    // nothing. Network printers get a refusal on command. A null id counts as no id.
    const Case cases[] = {
        {"status, refused", "/api/printers/status", R"({"id":"tcp-down"})", error("Connection refused")},
        {"status without id", "/api/printers/status", "{}", error("No printer found")},
        {"status by host", "/api/printers/status", fmt::format(R"({{"host":"{}","port":{}}})", up_.host(), up_.port()),
         error("No printer found")},
        {"command by id", "/api/printers/command", R"({"id":"tcp-up","command":"feed"})",
         error("Control commands only supported for USB/Serial printers")},
        {"command without id", "/api/printers/command", R"({"id":null,"command":"feed"})", error("No printer found")},
    };
    // Each case is labelled with its description, so a failure names the case.
    for (const auto& c : cases) EXPECT_EQ(agent_->call(c.path, c.body), c.reply) << c.what;
    // Nothing but the probes reached the printer.
    for (const auto& c : up_.connections()) EXPECT_EQ(c, "");
}

// The path is of the accepted form, so only the base64 can fail. The test requires rejecting a
// missing padding, an embedded newline (the JSON escape decodes to one) and non-zero padding bits.
TEST_F(NetworkDeviceRoutes, UsbRoutesRefuseBadBase64AndBadPaths) {
    for (const char* route : {"/api/usb/write", "/api/usb/exec"}) {
        for (const char* data : {"AQ", "AQID\\nBA==", "AR=="}) {
            auto reply = agent_->call(route, fmt::format(R"({{"path":"usb:1203:0230:001:005","dataBase64":"{}"}})", data));
            EXPECT_EQ(reply["success"], false) << route << ' ' << data;
            EXPECT_TRUE(reply["error"].get<std::string>().starts_with("base64 decode failed: ")) << reply;
        }
        // A Linux device path is rejected even with an empty payload. Here the payload key is
        // data_base64 rather than dataBase64.
        EXPECT_EQ(agent_->call(route, R"({"path":"/dev/usb/lp1","data_base64":""})"),
                  error("Invalid macOS USB path: /dev/usb/lp1"));
        // With no payload field at all the route answers HTTP 422, not a JSON error with status
        // 200.
        EXPECT_EQ(agent_->post(route, R"({"path":"/dev/usb/lp1"})").status, 422);
    }
}

TEST(DeviceRoutesScan, ByTypeWithALoopbackSubnet) {
    // The scan subnet is the prefix plus ".0/24", so the prefix supplies the first three octets of
    // a loopback address.
    const auto prefix = sim::random_loopback_prefix();
    TcpPrinter saved({.host = prefix + ".4", .port = 9100});
    TcpPrinter found({.host = prefix + ".12", .port = 9100});
    // The id is derived from the address, e.g. prefix "127.5.6" gives "tcp-127.5.6-4", then
    // "tcp-127-5-6-4" once the dots become dashes.
    std::string saved_id = "tcp-" + prefix + "-4";
    std::ranges::replace(saved_id, '.', '-');
    DeviceAgent agent(fmt::format("[{}]", saved_entry(saved_id, "Saved", saved)));
    ASSERT_TRUE(agent.started()) << agent.output();

    const std::string subnet = prefix + ".0/24";
    auto scan = [&](std::string_view type) {
        return agent.call("/api/printers/scan", fmt::format(R"({{"type":"{}","subnet":"{}"}})", type, subnet));
    };
    // Results are sorted by host, and only the saved printer is flagged already_added. The j
    // delimiter lets the raw string contain )". {0} reuses the prefix in both entries.
    const std::string network = fmt::format(
        R"j({{"results":[{{"already_added":true,"host":"{0}.4","name":"TCP 印表機 (port 9100)","path":null,"port":9100,"type":"tcp"}},)j"
        R"j({{"already_added":false,"host":"{0}.12","name":"TCP 印表機 (port 9100)","path":null,"port":9100,"type":"tcp"}}],"success":true}})j",
        prefix);
    EXPECT_EQ(agent.post("/api/printers/scan", fmt::format(R"({{"type":"tcp","subnet":"{}"}})", subnet)).body, network);
    EXPECT_EQ(scan("all"), Json::parse(network));  // no USB printer attached here
    // A serial scan returns an empty list and probes nothing on the subnet.
    EXPECT_EQ(agent.post("/api/printers/scan", R"({"type":"serial","subnet":"127.0.0.0/24"})").body,
              R"({"results":[],"success":true})");
    // Exactly one probe each from the tcp and the all scans.
    const auto probes = found.wait_for_ended(2).size();
    // Type matching is case-sensitive. These types, and usb with no device attached, return
    // nothing without touching the network; the connection count below proves no new probe.
    for (const char* type : {"ALL", "usb", "TCP", ""}) EXPECT_EQ(scan(type), Json::parse(R"({"results":[],"success":true})")) << type;
    EXPECT_EQ(found.connections().size(), probes);
    EXPECT_EQ(probes, 2u);
}

}  // namespace
}  // namespace vantrel::test
