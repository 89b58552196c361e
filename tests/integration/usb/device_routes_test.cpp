// The device routes of the real agent on emulated USB printers: this test process holds the bus and
// the agent, its child, reaches the same printers (see sim/usb_printer.hpp).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "integration/device_agent.hpp"
#include "sim/tcp_printer.hpp"
#include "transport/usb/emulated_usb.hpp"

namespace vantrel::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Shape of every failed route reply in this file.
Json error(std::string text) { return {{"error", std::move(text)}, {"success", false}}; }

// One string per recorded transfer, so comparisons check both the bytes and how they were split
// into writes.
std::vector<std::string> writes_of(const sim::UsbPrinter& printer) {
    std::vector<std::string> out;
    for (const auto& w : printer.writes()) out.push_back(as_text(w));
    return out;
}

// The agent is started only after plugging, because it lists devices from its first request.
class UsbDeviceRoutes : public EmulatedUsb {
protected:
    // Starts the agent once the test's printers are plugged: it lists them from its first request on.
    DeviceAgent& start(std::string saved_printers = {}) {
        agent_ = std::make_unique<DeviceAgent>(std::move(saved_printers));
        EXPECT_TRUE(agent_->started()) << agent_->output();
        return *agent_;
    }
    // Stops the agent before the emulated bus is torn down.
    void TearDown() override {
        agent_.reset();
        EmulatedUsb::TearDown();
    }

    // Same vendor and product as spec but a different address and serial, and no answer_on
    // registration, so the device never replies. The serial shows up in ids such as
    // usb-1203-0230-MT.
    static sim::UsbDeviceSpec silent(sim::UsbDeviceSpec spec, std::string serial) {
        spec.address = static_cast<std::uint8_t>(spec.address + 10);
        spec.serial = std::move(serial);
        return spec;
    }

    std::unique_ptr<DeviceAgent> agent_;
};

// Test print must arrive as one single write. Afterwards, writes are cleared so only the command
// table's bytes are compared.
TEST_F(UsbDeviceRoutes, TestPrintAndEveryCommandOfTheTsplTable) {
    auto& printer = plug(sim::tspl_printer());
    auto& agent = start();
    ASSERT_EQ(agent.post("/api/printers/test-print", "{}").body,
              R"({"message":"Test page sent to TSC TE210","success":true})");
    EXPECT_EQ(writes_of(printer),
              std::vector<std::string>{
                  "^AD\r\n^Q30,3\r\n^W50\r\n^H10\r\n^S3\r\n^P1\r\n^R0\r\n^L\r\nAD,20,20,2,2,0,0,Test Print OK\r\n"
                  "AD,20,80,1,1,0,0,Tessarine v0.1\r\nLa,10,60,390,60,2\r\nE\r\n"});
    printer.clear_writes();

    struct Case {
        const char* command;
        const char* bytes;
        const char* confirmation;
    };
    // Two pairs share bytes: test_page and self_test both send SELFTEST, and reset and
    // factory_reset both send INITIALPRINTER.
    const Case cases[] = {
        {"feed", "FORMFEED\r\n", "走紙指令已送出 (TSPL)"},
        {"pause", "PAUSE\r\n", "暫停指令已送出 (TSPL)"},
        {"reset", "INITIALPRINTER\r\n", "重新啟動指令已送出 (TSPL)"},
        {"cancel", "EOP\r\nCLS\r\n", "取消指令已送出 (TSPL)"},
        {"calibrate", "GAPDETECT\r\n", "感應器校正指令已送出 (TSPL)"},
        {"test_page", "SELFTEST\r\n", "列印頭檢測指令已送出 (TSPL)"},
        {"self_test", "SELFTEST\r\n", "自檢頁指令已送出 (TSPL)"},
        {"clear_buffer", "\r\n\r\nEOP\r\nCLS\r\nKILL\r\nINITIALPRINTER\r\n",
         "已重置印表機 — 等待重啟後請按「校正感應器」(TSPL)"},
        {"factory_reset", "INITIALPRINTER\r\n", "恢復原廠設定指令已送出 (TSPL)"},
    };
    std::vector<std::string> sent;
    for (const auto& c : cases) {
        // By id for the first, then without: the first USB printer.
        const std::string id = sent.empty() ? R"("id":"usb-1203-0230-A1B2",)" : "";
        EXPECT_EQ(agent.call("/api/printers/command", fmt::format(R"({{{}"command":"{}"}})", id, c.command)),
                  Json({{"message", c.confirmation}, {"success", true}}))
            << c.command;
        sent.push_back(c.bytes);
    }
    // Each command produced exactly one write, in request order.
    EXPECT_EQ(writes_of(printer), sent);

    // Command names and ids are case-sensitive: "Feed" is unknown and the lowercase serial matches
    // no printer. Neither sends bytes, and every claim of the interface was released.
    EXPECT_EQ(agent.call("/api/printers/command", R"({"command":"Feed"})"), error("Unknown TSPL command: Feed"));
    EXPECT_EQ(agent.call("/api/printers/command", R"({"id":"usb-1203-0230-a1b2","command":"feed"})"),
              error("No printer found"));
    EXPECT_EQ(writes_of(printer).size(), sent.size());
    EXPECT_EQ(printer.claims(), printer.releases());
}

// Three printers answer their language's status query and three silent twins do not. Ids take the
// form usb-vendor-product-serial.
TEST_F(UsbDeviceRoutes, StatusInEachLanguageAnsweringAndSilent) {
    auto& tspl = plug(sim::tspl_printer());
    tspl.answer_on("\x1b!?", "\x10");
    auto& zpl = plug(sim::zpl_printer());
    zpl.answer_on("~HS\r\n", "030,0,0,1245,000,0,0,0,000,0,0,0\r\n");
    auto& ezpl = plug(sim::ezpl_printer());
    ezpl.answer_on("~S,CHECK\r\n", "04\r\n");
    auto& mute_tspl = plug(silent(sim::tspl_printer(), "MT"));
    auto& mute_zpl = plug(silent(sim::zpl_printer(), "MZ"));
    auto& mute_ezpl = plug(silent(sim::ezpl_printer(), "ME"));
    auto& agent = start();

    // Builds the expected successful status reply from code, state, message and details.
    auto status = [](std::string code, std::string state, std::string message, std::vector<std::string> details) {
        return Json({{"status", {{"code", code}, {"details", details}, {"message", message}, {"status", state}}},
                     {"success", true}});
    };
    const std::vector<std::pair<std::string, Json>> cases = {
        {"usb-1203-0230-A1B2", status("10", "warning", "印表機忙碌", {"暫停中"})},
        {"usb-0a5f-0166-D4J2", status("00", "ready", "印表機就緒", {"Raw: 030,0,0,1245,000,0,0,0,000,0,0,0"})},
        {"usb-1664-0050-G63", status("04", "error", "列印頭開啟", {"請關閉印表機上蓋"})},
        {"usb-1203-0230-MT", status("no_response", "warning", "印表機未回應", {"ESC !? 無回應，可能不支援此查詢方式"})},
        {"usb-0a5f-0166-MZ", status("no_response", "warning", "印表機未回應", {})},
        {"usb-1664-0050-ME", status("no_response", "warning", "印表機未回應", {"建議：拔插 USB 後再試一次"})},
    };
    // Different printers are queried side by side.
    std::vector<std::future<Json>> replies;
    for (const auto& [id, expected] : cases) {
        // The id is copied into each task, so all six queries run concurrently on separate
        // threads.
        replies.push_back(std::async(std::launch::async, [&agent, id = id] {
            return agent.call("/api/printers/status", fmt::format(R"({{"id":"{}"}})", id));
        }));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(replies[i].get(), cases[i].second) << cases[i].first;

    // EZPL printers receive these two setting lines as one write before the status query,
    // answering or not. The other languages get only their query.
    const std::string ezpl_settings = "^XSET,IMMEDIATE,1\r\n^XSET,ACTIVERESPONSE,1\r\n";
    EXPECT_EQ(writes_of(tspl), std::vector<std::string>{"\x1b!?"});
    EXPECT_EQ(writes_of(mute_tspl), std::vector<std::string>{"\x1b!?"});
    EXPECT_EQ(writes_of(zpl), std::vector<std::string>{"~HS\r\n"});
    EXPECT_EQ(writes_of(mute_zpl), std::vector<std::string>{"~HS\r\n"});
    EXPECT_EQ(writes_of(ezpl), (std::vector<std::string>{ezpl_settings, "~S,CHECK\r\n"}));
    EXPECT_EQ(writes_of(mute_ezpl), (std::vector<std::string>{ezpl_settings, "~S,CHECK\r\n"}));

    // Without an id: the first USB printer in the agent's list.
    auto reply = agent.get("/api/printers");
    // The first listed printer must be one of the six, and status without an id must match its
    // reply.
    const auto first = Json::parse(reply.body)["printers"][0]["id"].get<std::string>();
    const auto expected = std::ranges::find(cases, first, &std::pair<std::string, Json>::first);
    ASSERT_NE(expected, cases.end()) << reply.body;
    EXPECT_EQ(agent.call("/api/printers/status", "{}"), expected->second);
}

TEST_F(UsbDeviceRoutes, WriteAndExec) {
    auto& printer = plug(sim::tspl_printer());
    printer.answer_on("~!T\r\n", "TE210\r\n");
    auto& agent = start();
    const std::string path = path_of(printer);
    // Builds a request for this printer's path with base64 data and optional extra JSON fields.
    auto body = [&](std::string_view data, std::string_view extra = "") {
        return fmt::format(R"({{"path":"{}","data_base64":"{}"{}}})", path, base64_encode(data), extra);
    };

    EXPECT_EQ(agent.post("/api/usb/write", body("SIZE 50 mm\r\n")).body, R"({"success":true})");
    // Empty data still succeeds and is recorded as an empty write.
    EXPECT_EQ(agent.call("/api/usb/write", body("")), Json({{"success", true}}));
    EXPECT_EQ(writes_of(printer), (std::vector<std::string>{"SIZE 50 mm\r\n", ""}));

    // The 7-byte answer "TE210\r\n" comes back base64-encoded with its length. readTimeoutMs is
    // accepted in camelCase.
    EXPECT_EQ(agent.post("/api/usb/exec", body("~!T\r\n", R"(,"readTimeoutMs":3000)")).body,
              fmt::format(R"({{"responseBase64":"{}","responseLength":7,"success":true}})", base64_encode("TE210\r\n")));

    // 0: written, not read (only the drain before the write).
    const int reads = printer.reads();
    EXPECT_EQ(agent.post("/api/usb/exec", body("~!T\r\n", R"(,"read_timeout_ms":0)")).body,
              R"({"responseBase64":"","responseLength":0,"success":true})");
    // Exactly one more read happened: the drain before the write.
    EXPECT_EQ(printer.reads(), reads + 1);

    // A printer that stays silent is waited for 5 s at most, whatever the request asks.
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(agent.call("/api/usb/exec", body("SILENT\r\n", R"(,"read_timeout_ms":60000)")),
              Json({{"responseBase64", ""}, {"responseLength", 0}, {"success", true}}));
    const auto waited = std::chrono::steady_clock::now() - begin;
    // The lower bound shows the wait did happen. The upper bound shows the requested 60 s was not
    // honored.
    EXPECT_GE(waited, 5s);
    EXPECT_LT(waited, 30s);
    EXPECT_EQ(writes_of(printer).back(), "SILENT\r\n");
    // No read is left outstanding after the timeout, and the interface was released as often as it
    // was claimed.
    EXPECT_EQ(printer.pending_reads(), 0);
    EXPECT_EQ(printer.claims(), printer.releases());
}

TEST_F(UsbDeviceRoutes, UnpluggedPrinter) {
    auto& printer = plug(sim::tspl_printer());
    auto& agent = start();
    const std::string write = fmt::format(R"({{"path":"{}","data_base64":"QQ=="}})", path_of(printer));
    ASSERT_EQ(agent.call("/api/usb/write", write), Json({{"success", true}}));
    unplug(printer);
    // The agent's libusb learns of the removal on its own hotplug thread.
    Json reply;
    // Polls for up to 10 s (100 tries, 100 ms apart) until a write stops succeeding.
    for (int i = 0; i < 100; ++i) {
        reply = agent.call("/api/usb/write", write);
        if (reply != Json({{"success", true}})) break;
        std::this_thread::sleep_for(100ms);
    }
    // The error names vendor:product, bus and address. Status and test print instead report "No
    // printer found".
    EXPECT_EQ(reply, error("USB device 1203:0230 bus=1 addr=5 not found"));
    EXPECT_EQ(agent.call("/api/usb/exec", write), error("USB device 1203:0230 bus=1 addr=5 not found"));
    EXPECT_EQ(agent.call("/api/printers/status", "{}"), error("No printer found"));
    EXPECT_EQ(agent.call("/api/printers/test-print", "{}"), error("No printer found"));
}

// A saved usb entry is not listed but marks its device as already added. The tcp scan covers the
// random prefix's /24, where only .9 listens on 9100.
TEST_F(UsbDeviceRoutes, ScanByType) {
    plug(sim::tspl_printer());
    plug(sim::zpl_printer());
    const auto prefix = sim::random_loopback_prefix();
    sim::TcpPrinter network({.host = prefix + ".9", .port = 9100});
    // A saved printer of type "usb" is never listed, but it marks the printer with its id as added.
    auto& agent = start(R"([{"id": "usb-1203-0230-A1B2", "name": "Mine", "type": "usb", "dpi": 203,
                            "language": "TSPL"}])");
    const Json tspl = {{"already_added", true}, {"host", nullptr}, {"name", "TSC TE210"},
                       {"path", "usb:1203:0230:001:005"}, {"port", nullptr}, {"type", "usb"}};
    const Json zpl = {{"already_added", false}, {"host", nullptr}, {"name", "Zebra Technologies ZTC ZD421-203dpi"},
                      {"path", "usb:0a5f:0166:001:006"}, {"port", nullptr}, {"type", "usb"}};
    const Json tcp = {{{"already_added", false}, {"host", prefix + ".9"}, {"name", "TCP 印表機 (port 9100)"},
                       {"path", nullptr}, {"port", 9100}, {"type", "tcp"}}};
    auto scan = [&](std::string_view type) {
        return agent.call("/api/printers/scan", fmt::format(R"({{"type":"{}","subnet":"{}.0/24"}})", type, prefix));
    };
    // USB printers in the order of the bus listing, the same in every scan.
    const Json usb = scan("usb")["results"];
    // Either order is accepted here, but every later case compares against this exact array, so
    // the order must not change between scans.
    ASSERT_TRUE(usb == Json({tspl, zpl}) || usb == Json({zpl, tspl})) << usb;
    Json all = usb;
    all.push_back(tcp[0]);
    struct Case {
        const char* type;
        Json results;
    };
    // Type matching ignores case, an empty type scans USB, and serial finds nothing.
    const Case cases[] = {
        {"ALL", usb}, {"Usb", usb}, {"", usb}, {"serial", Json::array()}, {"tcp", tcp}, {"all", all},
    };
    for (const auto& c : cases) EXPECT_EQ(scan(c.type), Json({{"results", c.results}, {"success", true}})) << c.type;
    // Only the "tcp" and "all" scans probe the network printer, once each.
    EXPECT_EQ(network.wait_for_ended(2).size(), 2u);  // "tcp" and "all" only
}

}  // namespace
}  // namespace vantrel::test
