/*
 * Tests query_usb_status for each printer language: the bytes it writes, how an answer becomes a
 * code, status, message and details, and what silence yields. Printers are scripted with
 * queue_answer, for a reply already pending, and answer_on, for a reply to a given write. In each
 * language test a second printer at address 9 has no script and answers nothing. The last test
 * covers a missing IN endpoint, write and read faults and an absent device.
 */
#include <gtest/gtest.h>

#include "transport/usb/emulated_usb.hpp"
#include "transport/usb_status.hpp"

namespace vantrel::test {
namespace {

using namespace transport;
using namespace transport::usb;

using UsbStatusQuery = EmulatedUsb;

// These two settings lines go out as one write ahead of the EZPL check, as the write list at 649
// shows.
const std::string kEzplSettings = "^XSET,IMMEDIATE,1\r\n^XSET,ACTIVERESPONSE,1\r\n";

std::vector<std::string> writes_of(const sim::UsbPrinter& printer) {
    std::vector<std::string> out;
    for (const auto& w : printer.writes()) out.push_back(as_text(w));
    return out;
}

TEST_F(UsbStatusQuery, Tspl) {
    auto& printer = plug(sim::tspl_printer());
    printer.queue_answer(std::string(1, '\x01'));  // stale: the drain eats it
    printer.answer_on("\x1b!?", std::string("\x21\x00", 2));
    auto status = query_usb_status(path_of(printer), "TSPL");
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(status->code, "21");  // the first byte alone
    EXPECT_EQ(status->status, "error");
    EXPECT_EQ(status->details, (std::vector<std::string>{"列印頭開啟", "正在列印中"}));
    EXPECT_EQ(writes_of(printer), std::vector<std::string>{"\x1b!?"});

    auto silent = sim::tspl_printer();
    silent.address = 9;
    auto& mute = plug(silent);
    // Unlike send_printer_command, the status query matches the language case-insensitively, and
    // at 624 it trims surrounding white space too.
    status = query_usb_status(path_of(mute), "tspl");
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(status->code, "no_response");
    EXPECT_EQ(status->status, "warning");
    EXPECT_EQ(status->message, "印表機未回應");
    EXPECT_EQ(status->details, std::vector<std::string>{"ESC !? 無回應，可能不支援此查詢方式"});
    // After a silent printer, no read is left pending and every claim has been released.
    EXPECT_EQ(mute.pending_reads(), 0);
    EXPECT_EQ(mute.claims(), mute.releases());
}

TEST_F(UsbStatusQuery, Zpl) {
    auto& printer = plug(sim::zpl_printer());
    // The detail repeats the answer without its trailing CRLF and with the invalid 0xFF byte
    // replaced by U+FFFD.
    printer.answer_on("~HS\r\n", "\x02\xff" "030,0,0,1245,000\r\n");
    auto status = query_usb_status(path_of(printer), " zpl\t");
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(status->code, "00");
    EXPECT_EQ(status->status, "ready");
    EXPECT_EQ(status->details, std::vector<std::string>{"Raw: \x02\uFFFD" "030,0,0,1245,000"});
    EXPECT_EQ(writes_of(printer), std::vector<std::string>{"~HS\r\n"});

    auto silent = sim::zpl_printer();
    silent.address = 9;
    auto& mute = plug(silent);
    status = query_usb_status(path_of(mute), "ZPL");
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(status->code, "no_response");
    EXPECT_TRUE(status->details.empty());
}

TEST_F(UsbStatusQuery, Ezpl) {
    auto& printer = plug(sim::ezpl_printer());
    printer.answer_on(kEzplSettings, "99\r\n");  // left over: the second drain eats it
    printer.answer_on("~S,CHECK\r\n", " 02\r\n");
    auto status = query_usb_status(path_of(printer), "EZPL");
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(status->code, "02");
    EXPECT_EQ(status->message, "紙張卡住或間隙錯誤");
    EXPECT_EQ(status->details.size(), 3u);
    EXPECT_EQ(writes_of(printer), (std::vector<std::string>{kEzplSettings, "~S,CHECK\r\n"}));

    auto silent = sim::ezpl_printer();
    silent.address = 9;
    auto& mute = plug(silent);
    status = query_usb_status(path_of(mute), "EZPL");
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(status->code, "no_response");
    EXPECT_EQ(status->message, "印表機未回應");
    EXPECT_EQ(status->details, std::vector<std::string>{"建議：拔插 USB 後再試一次"});
}

TEST_F(UsbStatusQuery, Failures) {
    auto no_in = sim::tspl_printer();
    // Unlike exec_usb, the status query refuses before writing anything when there is no bulk IN
    // endpoint.
    no_in.interfaces = {sim::UsbInterface{{sim::UsbAltSetting{{{0x01}}}}}};
    auto& blind = plug(no_in);
    auto status = query_usb_status(path_of(blind), "TSPL");
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "Printer exposes no bulk IN endpoint \u2014 status query unavailable");
    EXPECT_TRUE(blind.writes().empty());
    EXPECT_EQ(blind.claims(), blind.releases());

    auto& printer = plug(sim::zpl_printer());
    printer.fail_next_write(sim::Fault::Stall);
    status = query_usb_status(path_of(printer), "ZPL");
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "USB bulk write failed: Stall");

    printer.fail_read(sim::Fault::Disconnect, 1);  // the drain read passes, the answer read fails
    status = query_usb_status(path_of(printer), "ZPL");
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "USB bulk read failed: Disconnected");

    status = query_usb_status("usb:1203:0230:001:099", "TSPL");
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "USB device 1203:0230 bus=1 addr=99 not found");
}

}  // namespace
}  // namespace vantrel::test
