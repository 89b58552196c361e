// The device routes' steps on emulated USB printers, with printer records built here: discovery
// never lists a language outside the three nor a serial printer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "main/device_routes.hpp"
#include "transport/usb/emulated_usb.hpp"

namespace vantrel::test {
namespace {

using Json = nlohmann::json;
using UsbDeviceSteps = EmulatedUsb;

transport::PrinterInfo record(std::string type, std::string path, std::string language) {
    return {.id = "p", .name = "P", .type = std::move(type), .path = std::move(path), .status = "ready", .dpi = 203,
            .language = std::move(language)};
}

TEST_F(UsbDeviceSteps, StatusInAnUnknownLanguageLeavesTheDeviceAlone) {
    auto& printer = plug(sim::ezpl_printer());
    const auto reply = status_reply({record("usb", path_of(printer), "ESC/POS")}, {});
    EXPECT_EQ(reply["status"]["code"], "unsupported");
    EXPECT_EQ(reply["success"], true);
    EXPECT_EQ(printer.claims(), 0);
    EXPECT_TRUE(printer.writes().empty());
}

TEST_F(UsbDeviceSteps, SerialPrintersTakeCommandsOverTheirPath) {
    auto& printer = plug(sim::ezpl_printer());
    EXPECT_EQ(command_reply({record("serial", path_of(printer), "Godex")}, {.id = "p", .command = "feed"}),
              Json({{"message", "走紙指令已送出 (EZPL)"}, {"success", true}}));
    EXPECT_EQ(printer.received(), "~S,FEED\r\n");
}

}  // namespace
}  // namespace vantrel::test
