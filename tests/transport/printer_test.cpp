#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "transport/printer.hpp"

namespace vantrel::transport {
namespace {

TEST(PrinterRecords, ReplyFormSortsKeysAndWritesAbsentAsNull) {
    PrinterInfo info{.id = "usb-1", .name = "標籤機", .type = "usb", .path = "usb:0fe6:811e:000:004",
                     .status = "ready", .dpi = 203, .language = "EZPL"};
    EXPECT_EQ(to_reply(info).dump(),
              R"({"dpi":203,"host":null,"id":"usb-1","language":"EZPL","name":"標籤機","path":"usb:0fe6:811e:000:004",)"
              R"("port":null,"status":"ready","type":"usb"})");

    ScanResult found{.type = "tcp", .host = "127.0.0.50", .port = 9100, .name = "TCP 印表機 (port 9100)",
                     .already_added = true};
    EXPECT_EQ(to_reply(found).dump(),
              R"j({"already_added":true,"host":"127.0.0.50","name":"TCP 印表機 (port 9100)","path":null,)j"
              R"j("port":9100,"type":"tcp"})j");

    EXPECT_EQ(to_reply(PrinterStatus{.code = "OK", .status = "ready", .message = "就緒"}).dump(),
              R"({"code":"OK","details":[],"message":"就緒","status":"ready"})");
}

TEST(PrinterRecords, SettingsFileForm) {
    auto settings = parse_settings_data(R"({"speed": 5, "offsetX": 1.25, "stopPosition": 2})");
    ASSERT_TRUE(settings) << settings.error().message();
    EXPECT_EQ(write_settings_pretty(*settings), R"({
  "darkness": 10,
  "speed": 5,
  "print_mode": "direct",
  "gap_mm": 3.0,
  "offset_x": 1.25,
  "offset_y": 0.0,
  "sensor_mode": "auto",
  "stop_position": 2,
  "backfeed_mm": 0
})");
    auto twice = parse_settings_data(R"({"offset_x": 1, "offsetX": 2})");
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().message().find("duplicate field `offset_x`"), std::string::npos);
}

TEST(PrinterRecords, NetworkPrinterId) {
    EXPECT_EQ(tcp_printer_id("192.168.1.50"), "tcp-192-168-1-50");
    EXPECT_EQ(tcp_printer_id("::1"), "tcp-::1");
}

}  // namespace
}  // namespace vantrel::transport
