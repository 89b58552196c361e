/*
 * Tests the device-route helpers by calling them directly, with no server: choosing a printer, the
 * test print, status, commands, strict base64 on the USB routes, scanning, and how a failed step
 * is worded. Network printers are sim TcpPrinter instances on loopback, which either record each
 * connection's bytes or refuse it. The USB cases check only the path or command error the helper
 * returns, never a device reply. The scan test runs in a scratch working directory holding a saved
 * printers.json, so the already_added flag can be checked against it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "main/device_routes.hpp"
#include "sim/tcp_printer.hpp"
#include "transport/scratch_dir.hpp"

namespace vantrel {
namespace {

using Json = nlohmann::json;
using sim::TcpPrinter;
using transport::PrinterInfo;

// A ready USB entry named "U" at 203 dpi. Passing nullopt as the path drives the cases that fail
// on the path, and the language defaults to EZPL.
PrinterInfo usb(std::string id, std::optional<std::string> path, std::string language = "EZPL") {
    return {.id = std::move(id), .name = "U", .type = "usb", .path = std::move(path), .status = "ready", .dpi = 203,
            .language = std::move(language)};
}
PrinterInfo tcp(std::string id, std::string host, std::optional<std::uint16_t> port) {
    // The name is built before `id` is moved into the result, so it never reads a moved-from
    // string. A nullopt port leaves the helpers to pick one; the Status test expects 9100.
    std::string name = "Net " + id;
    return {.id = std::move(id), .name = std::move(name), .type = "tcp", .host = std::move(host), .port = port,
            .status = "ready", .dpi = 203, .language = "TSPL"};
}

// The failure reply that every route returns and that the cases compare against: the error text
// with success false.
Json error(std::string text) { return {{"error", std::move(text)}, {"success", false}}; }

// Without an id, the first entry is chosen, or the first USB entry when usb_only is set. An id
// must match exactly, with no case folding and no prefix match, and a matching id is chosen even
// when usb_only would skip its type.
TEST(PickPrinter, ByIdElseFirstOrFirstUsb) {
    const std::vector<PrinterInfo> list = {tcp("tcp-1", "127.0.0.1", 9100), usb("usb-a", "usb:1203:0230:001:005"),
                                           usb("usb-b", "usb:1203:0230:001:006")};
    struct Case {
        const char* what;
        std::vector<PrinterInfo> printers;
        std::optional<std::string> id;
        bool usb_only;
        std::optional<std::string> chosen;
    };
    const Case cases[] = {
        {"no id: the first, a network printer too", list, std::nullopt, false, "tcp-1"},
        {"no id, USB only: the first USB printer", list, std::nullopt, true, "usb-a"},
        {"by id, whatever the type", list, "tcp-1", true, "tcp-1"},
        {"by id", list, "usb-b", false, "usb-b"},
        {"an id in other letter case", list, "USB-B", false, std::nullopt},
        {"an id that is a prefix", list, "usb-", false, std::nullopt},
        {"an empty list", {}, std::nullopt, false, std::nullopt},
        {"no USB printer", {list[0]}, std::nullopt, true, std::nullopt},
    };
    for (const auto& c : cases) {
        auto chosen = pick_printer(c.printers, c.id, c.usb_only);
        // Only the chosen id is compared, and nullopt stands for no choice.
        EXPECT_EQ(chosen ? std::optional(chosen->id) : std::nullopt, c.chosen) << c.what;
    }
}

TEST(TestPrint, SendsTheFixedLabelToTheChosenPrinter) {
    TcpPrinter printer;
    TcpPrinter refusing({.mode = TcpPrinter::Mode::refuse});
    const std::vector<PrinterInfo> list = {tcp("tcp-up", printer.host(), printer.port()),
                                           tcp("tcp-down", refusing.host(), refusing.port())};
    // With no id the first entry, tcp-up, gets the page, and the message carries its name, "Net
    // tcp-up".
    EXPECT_EQ(test_print_reply(list, {}), Json({{"message", "Test page sent to Net tcp-up"}, {"success", true}}));
    // Waiting for one ended connection ensures the recorded bytes are complete before they are
    // compared.
    ASSERT_EQ(printer.wait_for_ended(1).size(), 1u);
    // The label bytes are fixed and are the same even though this entry's language is TSPL.
    EXPECT_EQ(printer.connections()[0],
              "^AD\r\n^Q30,3\r\n^W50\r\n^H10\r\n^S3\r\n^P1\r\n^R0\r\n^L\r\nAD,20,20,2,2,0,0,Test Print OK\r\n"
              "AD,20,80,1,1,0,0,Tessarine v0.1\r\nLa,10,60,390,60,2\r\nE\r\n");

    // A refused connection is reported with that text and success false.
    EXPECT_EQ(test_print_reply(list, {.id = "tcp-down"}), error("Connection refused"));
    EXPECT_EQ(test_print_reply({}, {}), error("No printer found"));
    // "TCP-UP" differs only in letter case, and it still finds nothing.
    EXPECT_EQ(test_print_reply(list, {.id = "TCP-UP"}), error("No printer found"));
    // A USB entry without a path fails with an error that names /dev/usb/lp1.
    EXPECT_EQ(test_print_reply({usb("usb-x", std::nullopt)}, {}), error("Invalid macOS USB path: /dev/usb/lp1"));
    // Only the first call reached the accepting printer; each later case failed before connecting
    // to it.
    EXPECT_EQ(printer.connections().size(), 1u);
}

TEST(Status, NetworkPrinterByItsConnectionUsbByItsQuery) {
    TcpPrinter printer;
    TcpPrinter refusing({.mode = TcpPrinter::Mode::refuse});
    // This printer listens on 9100 at a random loopback address, so the entry without a port
    // reaches it there.
    TcpPrinter on_9100({.host = sim::random_loopback_prefix() + ".1", .port = 9100});
    const std::vector<PrinterInfo> network = {tcp("tcp-up", printer.host(), printer.port()),
                                              tcp("tcp-down", refusing.host(), refusing.port()),
                                              tcp("tcp-9100", on_9100.host(), std::nullopt),
                                              tcp("tcp-name", "localhost", 9100)};
    // The reply for any accepted connection: code "00" and status ready.
    const Json connected = {{"status", {{"code", "00"}, {"details", Json::array()}, {"message", "已連線"}, {"status", "ready"}}},
                            {"success", true}};
    struct Case {
        const char* what;
        std::vector<PrinterInfo> printers;
        TestPrinterReq request;
        Json reply;
    };
    const Case cases[] = {
        {"a network printer that accepts", network, {.id = "tcp-up"}, connected},
        {"without a port: 9100", network, {.id = "tcp-9100"}, connected},
        {"a network printer that refuses", network, {.id = "tcp-down"}, error("Connection refused")},
        {"no id: network printers are not asked", network, {}, error("No printer found")},
        {"host and port of the request play no part", network,
         {.host = printer.host(), .port = printer.port()}, error("No printer found")},
        {"a language none of the three: the device is not touched",
         {usb("usb-x", "not a path", "ESC/POS")}, {},
         {{"status",
           {{"code", "unsupported"},
            {"details", {"請在印表機設定中將語言改為 EZPL / TSPL / ZPL 之一"}},
            {"message", "未知印表機語言：ESC/POS（列印仍可運作）"},
            {"status", "warning"}}},
          {"success", true}}},
        {"a USB printer without a path", {usb("usb-x", std::nullopt)}, {}, error("Invalid macOS USB path: /dev/usb/lp1")},
    };
    // With no id, only USB printers are queried, so a list of network printers gives "No printer
    // found". The host and port fields of the request are ignored. An unknown language returns a
    // warning and does not touch the device.
    for (const auto& c : cases) EXPECT_EQ(status_reply(c.printers, c.request), c.reply) << c.what;
    // Whether localhost:9100 fails depends on the machine's name lookup and listeners, so only the
    // shape of the failure is checked, not its text.
    auto by_name = status_reply(network, {.id = "tcp-name"});
    EXPECT_EQ(by_name["success"], false);
    EXPECT_TRUE(by_name["error"].is_string());
}

// A network entry named by id is refused by its type. Without an id, network entries are never
// picked. Commands match case-sensitively in the entry's language, and a language of "zpl" is
// worded as EZPL.
TEST(Command, OnlyUsbAndSerialPrintersTakeCommands) {
    TcpPrinter printer;
    const std::vector<PrinterInfo> network = {tcp("tcp-up", printer.host(), printer.port())};
    // A serial entry without a path, made by changing the type of a USB entry. It passes the type
    // check and then fails on the USB path.
    auto serial = usb("serial-1", std::nullopt);
    serial.type = "serial";
    struct Case {
        const char* what;
        std::vector<PrinterInfo> printers;
        PrinterCommandReq request;
        Json reply;
    };
    const Case cases[] = {
        {"a network printer by its id", network, {.id = "tcp-up", .command = "feed"},
         error("Control commands only supported for USB/Serial printers")},
        {"no id: network printers are not asked", network, {.command = "feed"}, error("No printer found")},
        {"the command as received, in the printer's language",
         {usb("usb-x", "usb:1203:0230:001:005", "TSPL")}, {.command = "Feed"}, error("Unknown TSPL command: Feed")},
        {"an empty command", {usb("usb-x", "usb:1203:0230:001:005", "zpl")}, {.command = ""},
         error("Unknown EZPL command: ")},
        {"a serial printer passes, without a path the USB path fails", {serial}, {.id = "serial-1", .command = "feed"},
         error("Invalid macOS USB path: /dev/usb/lp1")},
    };
    for (const auto& c : cases) EXPECT_EQ(command_reply(c.printers, c.request), c.reply) << c.what;
    // No case opened a connection to the network printer.
    EXPECT_TRUE(printer.connections().empty());
}

// Both the write route and the exec route decode strictly before opening the device. Data that
// decodes, including empty data, reaches the path check, and "lp0" fails it. Any fault gives
// "base64 decode failed: " followed by a reason. That prefix is 22 characters long, so a size
// above 22 means the reason is not empty.
TEST(UsbRoutes, StrictBase64BeforeTheDevice) {
    struct Case {
        const char* what;
        std::string data;
        std::optional<std::string> fault;  // none: decoded, then the path fails
    };
    const Case cases[] = {
        {"empty: no bytes, still handed on", "", std::nullopt},
        {"canonical", "AQ==", std::nullopt},
        {"padding missing", "AQ", "missing"},
        {"a line break", "AQID\nBA==", "line"},
        {"a space", "AQ ==", "space"},
        {"stray bits in the last symbol", "AR==", "bits"},
        {"URL-safe alphabet", "-_==", "alphabet"},
    };
    for (const auto& c : cases) {
        // The timeout is 0 because every case ends before any read.
        for (const Json& reply : {usb_write_reply({.path = "lp0", .data_base64 = c.data}),
                                  usb_exec_reply({.path = "lp0", .data_base64 = c.data, .read_timeout_ms = 0})}) {
            ASSERT_EQ(reply["success"], false) << c.what;
            const auto text = reply["error"].get<std::string>();
            if (!c.fault) {
                EXPECT_EQ(text, "Invalid macOS USB path: lp0") << c.what;
            } else {
                EXPECT_TRUE(text.starts_with("base64 decode failed: ") && text.size() > 22) << c.what << ": " << text;
            }
        }
    }
}

using Scan = test::ScratchDirTest;

// Only a type of exactly "tcp" or "all" probes the network. The saved printer at .3 comes back
// with already_added true and the other printer with false, both named by their port.
TEST_F(Scan, ByExactTypeText) {
    const auto prefix = sim::random_loopback_prefix();
    TcpPrinter saved({.host = prefix + ".3", .port = 9100});
    TcpPrinter other({.host = prefix + ".200", .port = 9100});
    write_text("config/printers.json", fmt::format(R"([{{"id": "tcp-{}-3", "name": "S", "type": "tcp",
        "host": "{}.3", "port": 9100, "dpi": 203, "language": "EZPL"}}])",
                                                  [&] {
                                                      // The saved id writes the prefix with dashes, for
                                                      // example "127.5.6" becomes "127-5-6", giving the id
                                                      // "tcp-127-5-6-3".
                                                      auto id = prefix;
                                                      std::ranges::replace(id, '.', '-');
                                                      return id;
                                                  }(),
                                                  prefix));
    const Json network = {
        {{"already_added", true}, {"host", prefix + ".3"}, {"name", "TCP 印表機 (port 9100)"}, {"path", nullptr},
         {"port", 9100}, {"type", "tcp"}},
        {{"already_added", false}, {"host", prefix + ".200"}, {"name", "TCP 印表機 (port 9100)"}, {"path", nullptr},
         {"port", 9100}, {"type", "tcp"}},
    };
    const std::string subnet = prefix + ".0/24";
    // A failed scan fails the test, and an empty list then stands in for its reply.
    auto scanned = [&](std::string type) {
        auto results = scan_results({.type = std::move(type), .subnet = subnet});
        EXPECT_TRUE(results.has_value());
        return scan_reply(results.value_or(std::vector<transport::ScanResult>{}));
    };
    const Json tcp_reply = scanned("tcp");
    EXPECT_EQ(tcp_reply, Json({{"results", network}, {"success", true}})) << tcp_reply;
    // The tcp scan probed the saved printer with one connection.
    EXPECT_EQ(saved.wait_for_ended(1).size(), 1u);

    EXPECT_EQ(scanned("serial"), Json({{"results", Json::array()}, {"success", true}}));
    // USB printers of this machine may show up; network results only with exactly "all", at the end.
    for (const char* type : {"usb", "ALL", "", "network", "TCP"}) {
        for (const auto& result : scanned(type)["results"]) EXPECT_EQ(result["type"], "usb") << type;
    }
    // None of the scans in that loop connected to the saved printer again.
    EXPECT_EQ(saved.connections().size(), 1u);
    const Json all = scanned("all")["results"];
    ASSERT_GE(all.size(), 2u);
    // The network results come last in an "all" scan, after whatever USB printers this machine
    // has.
    EXPECT_EQ(Json(std::vector<Json>(all.end() - 2, all.end())), network);
}

// A failed join becomes a prefixed error, a bare error, or an empty successful scan, depending on
// the route's choice. A value that did not fail passes through unchanged.
TEST(JoinFailure, EachRouteWordsAFailedStepItsWay) {
    const Joined<Json> failed = std::unexpected(JoinError{"task panicked"});
    EXPECT_EQ(worded(failed, JoinFailure::prefixed), error("join error: task panicked"));
    EXPECT_EQ(worded(failed, JoinFailure::bare), error("task panicked"));
    EXPECT_EQ(worded(failed, JoinFailure::empty_scan), Json({{"results", Json::array()}, {"success", true}}));
    const Json value = {{"success", true}};
    EXPECT_EQ(worded(value, JoinFailure::bare), value);
}

}  // namespace
}  // namespace vantrel
