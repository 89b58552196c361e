/*
 * Checks that send_to_printer, given a PrinterInfo of type "usb", writes a job to the device at
 * info.path byte for byte, zero bytes included, and that an empty job still becomes a write.
 */
#include <gtest/gtest.h>

#include "transport/delivery.hpp"
#include "transport/usb/emulated_usb.hpp"

namespace vantrel::test {
namespace {

using UsbDelivery = EmulatedUsb;

TEST_F(UsbDelivery, UsbGoesToThePrintersPathUnchanged) {
    auto& printer = plug(sim::tspl_printer());
    const transport::PrinterInfo info{.id = "usb-1203-0230-A1B2", .name = "TSC TE210", .type = "usb",
                                      .path = path_of(printer), .status = "ready", .dpi = 203, .language = "TSPL"};
    // sizeof counts the terminating null, hence the minus one. Building the string from a length
    // keeps the inner zero, where a C-string constructor would stop.
    static constexpr char kJob[] = "SIZE 50 mm,30 mm\r\nBITMAP 0,0,1,1,0,\x00\xff\r\nPRINT 1\r\n";
    const std::string job(kJob, sizeof kJob - 1);  // raw bitmap bytes, a zero among them
    ASSERT_TRUE(transport::send_to_printer(info, as_bytes(job)).has_value());
    ASSERT_TRUE(transport::send_to_printer(info, {}).has_value());
    const auto writes = printer.writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(as_text(writes[0]), job);
    EXPECT_TRUE(writes[1].empty());
}

}  // namespace
}  // namespace vantrel::test
