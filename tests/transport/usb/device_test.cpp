/*
 * Tests the device layer on its own. open_and_claim picks an interface and endpoints, send_usb
 * writes a buffer, and exec_usb writes, drains stale input and reads an answer. Each test plugs a
 * printer spec, sometimes with its interface layout replaced, then reads the emulated printer's
 * counters to see what happened on the bus. These counters cover claims, releases, writes, reads
 * and kernel-driver state. Errors are compared by their exact message text.
 */
#include <gtest/gtest.h>

#include "transport/usb/emulated_usb.hpp"

namespace vantrel::test {
namespace {

using namespace transport::usb;
using sim::EndpointType;
using sim::Fault;
using sim::UsbAltSetting;
using sim::UsbInterface;

using UsbDevice = EmulatedUsb;

// Endpoint addresses with bit 0x80 set are IN and the others are OUT, as in USB. An endpoint given
// without a type is treated as bulk by these cases. Interfaces and alternate settings are searched
// in order, and the first setting holding a bulk OUT wins, along with a bulk IN from that same
// setting if it has one.
TEST_F(UsbDevice, ChoosesTheFirstAlternateSettingWithBulkOut) {
    struct Case {
        const char* name;
        std::vector<UsbInterface> interfaces;
        int interface;
        std::uint8_t out;
        std::optional<std::uint8_t> in;
    };
    const Case cases[] = {
        {"interrupt-only interface 0, bulk interface 1",
         {UsbInterface{{UsbAltSetting{{{0x83, EndpointType::Interrupt}}}}},
          UsbInterface{{UsbAltSetting{{{0x01}, {0x81}}}}}},
         1, 0x01, 0x81},
        {"alternate setting 0 IN only, 1 OUT and IN",
         {UsbInterface{{UsbAltSetting{{{0x82}}}, UsbAltSetting{{{0x02}, {0x83}}}}}}, 0, 0x02, 0x83},
        {"two bulk OUT endpoints", {UsbInterface{{UsbAltSetting{{{0x01}, {0x02}, {0x81}}}}}}, 0, 0x01, 0x81},
        {"bulk OUT without IN", {UsbInterface{{UsbAltSetting{{{0x01}}}}}}, 0, 0x01, std::nullopt},
        {"IN of another setting is not combined",
         {UsbInterface{{UsbAltSetting{{{0x81}}}}}, UsbInterface{{UsbAltSetting{{{0x01}}}}}}, 1, 0x01, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto spec = sim::tspl_printer();
        spec.interfaces = c.interfaces;
        auto& printer = plug(spec);
        {
            // The claim lives only inside this block, so the release count checked after it comes
            // from the claim's destructor.
            auto claim = open_and_claim(0x1203, 0x0230, 1, 5);
            ASSERT_TRUE(claim.has_value()) << claim.error().message();
            EXPECT_EQ(claim->interface_number(), c.interface);
            EXPECT_EQ(claim->out_endpoint(), c.out);
            EXPECT_EQ(claim->in_endpoint(), c.in);
            EXPECT_EQ(printer.claimed_interfaces(), std::vector<int>{c.interface});
        }
        EXPECT_EQ(printer.releases(), 1);
        EXPECT_EQ(printer.alt_setting_selections(), 0);
        // Every case plugs the same base spec, so each device must be gone before the next case
        // plugs another at the same bus and address.
        unplug(printer);
    }
}

// The bulk IN at 0x81 and the interrupt OUT at 0x02 do not qualify, so the error comes before any
// interface is claimed.
TEST_F(UsbDevice, NoBulkOutEndpoint) {
    auto spec = sim::tspl_printer();
    spec.interfaces = {UsbInterface{{UsbAltSetting{{{0x81}, {0x02, EndpointType::Interrupt}}}}}};
    auto& printer = plug(spec);
    const auto sent = send_usb(path_of(printer), as_bytes("x"));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message(), "No bulk OUT endpoint found on USB device 1203:0230");
    EXPECT_EQ(printer.claims(), 0);
}

// A 200000-byte job arrives as one write. Each send claims and releases the interface once, so two
// sends give 2 and 2.
TEST_F(UsbDevice, SendWritesTheWholeBufferAsOneTransfer) {
    auto& printer = plug(sim::tspl_printer());
    std::string job(200000, 'J');
    ASSERT_TRUE(send_usb(path_of(printer), as_bytes(job)).has_value());
    ASSERT_TRUE(send_usb(path_of(printer), {}).has_value());
    const auto writes = printer.writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(as_text(writes[0]), job);
    EXPECT_TRUE(writes[1].empty());  // a zero-length transfer, not none
    EXPECT_EQ(printer.claims(), 2);
    EXPECT_EQ(printer.releases(), 2);
}

// gone_path is built before unplugging, so it names a well-formed address that is no longer
// listed. Both send_usb and exec_usb report each path error with identical text, and neither
// touches the live printer.
TEST_F(UsbDevice, PathAndDeviceErrors) {
    auto& printer = plug(sim::tspl_printer());
    auto& gone = plug(sim::zpl_printer());
    const std::string gone_path = path_of(gone);
    unplug(gone);

    const std::pair<std::string, std::string> cases[] = {
        {"/dev/usb/lp1", "Invalid macOS USB path: /dev/usb/lp1"},
        {gone_path, "USB device 0a5f:0166 bus=1 addr=6 not found"},
        {"usb:1203:0230:001:099", "USB device 1203:0230 bus=1 addr=99 not found"},
    };
    for (const auto& [path, message] : cases) {
        const auto sent = send_usb(path, as_bytes("x"));
        ASSERT_FALSE(sent.has_value()) << path;
        EXPECT_EQ(sent.error().message(), message);
        const auto read = exec_usb(path, as_bytes("x"), 100);
        ASSERT_FALSE(read.has_value()) << path;
        EXPECT_EQ(read.error().message(), message);
    }
    EXPECT_EQ(printer.claims(), 0);
}

// The library's own message is returned without any prefix, and nothing is written.
TEST_F(UsbDevice, BusyClaimFailsWithTheLibraryMessage) {
    auto& printer = plug(sim::tspl_printer());
    printer.set_busy(true);
    const auto sent = send_usb(path_of(printer), as_bytes("x"));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message(), "Resource busy");
    EXPECT_TRUE(printer.writes().empty());
}

// The kernel driver is detached only while the claim exists and is attached again when it ends.
// send_usb goes through the same round trip, so the driver is bound again afterwards.
TEST_F(UsbDevice, KernelDriverIsDetachedWhileClaimedAndGivenBack) {
    auto spec = sim::tspl_printer();
    spec.kernel_driver = "usblp";
    auto& printer = plug(spec);
    {
        auto claim = open_and_claim(0x1203, 0x0230, 1, 5);
        ASSERT_TRUE(claim.has_value()) << claim.error().message();
        EXPECT_FALSE(printer.driver_bound());
        EXPECT_EQ(printer.driver_detaches(), 1);
    }
    EXPECT_TRUE(printer.driver_bound());
    EXPECT_EQ(printer.driver_attaches(), 1);
    ASSERT_TRUE(send_usb(path_of(printer), as_bytes("PRINT 1\r\n")).has_value());
    EXPECT_TRUE(printer.driver_bound());
    EXPECT_EQ(printer.received(), "PRINT 1\r\n");
}

TEST_F(UsbDevice, TransferFaultsNameTheirKind) {
    auto& printer = plug(sim::tspl_printer());
    const std::string path = path_of(printer);
    printer.fail_next_write(Fault::Stall);
    EXPECT_EQ(send_usb(path, as_bytes("a")).error().message(), "USB bulk write failed: Stall");
    printer.fail_next_write(Fault::Disconnect);
    EXPECT_EQ(exec_usb(path, as_bytes("b"), 100).error().message(), "USB bulk write failed: Disconnected");
    // The drain read comes first and never fails the exec; the answer read does.
    printer.fail_read(Fault::Stall, 1);
    EXPECT_EQ(exec_usb(path, as_bytes("c"), 100).error().message(), "USB bulk read failed: Stall");
    printer.fail_read(Fault::Stall, 0);
    printer.answer_on("d", "fine");
    const auto drained_fault = exec_usb(path, as_bytes("d"), 1000);
    ASSERT_TRUE(drained_fault.has_value()) << drained_fault.error().message();
    EXPECT_EQ(as_text(*drained_fault), "fine");
    // Claims and releases stay equal even though three of the four calls above failed.
    EXPECT_EQ(printer.claims(), printer.releases());
}

TEST_F(UsbDevice, ExecDrainsWritesAndReads) {
    auto& printer = plug(sim::tspl_printer());
    const std::string path = path_of(printer);

    // A stale answer is eaten by the drain; the answer to the command comes back.
    printer.queue_answer("stale");
    printer.answer_on("~HS\r\n", "fresh");
    auto answer = exec_usb(path, as_bytes("~HS\r\n"), 1000);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(as_text(*answer), "fresh");

    // A printer that does not answer: no bytes and no error; the read is cancelled, not left behind.
    answer = exec_usb(path, as_bytes("SILENT\r\n"), 200);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_TRUE(answer->empty());
    EXPECT_EQ(printer.pending_reads(), 0);

    // 0 writes without reading for an answer (the drain still runs).
    const int reads = printer.reads();
    printer.queue_answer("unread");
    answer = exec_usb(path, as_bytes("NOREAD\r\n"), 0);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->empty());
    // Only one read happens, the drain, which eats "unread". With a timeout of 0 no answer read
    // follows.
    EXPECT_EQ(printer.reads(), reads + 1);
    // received() concatenates every write in order across all three exec calls.
    EXPECT_EQ(printer.received(), "~HS\r\nSILENT\r\nNOREAD\r\n");
}

// Without a bulk IN, a timeout of 0 succeeds because nothing needs reading, while a positive
// timeout is refused after the write. Zero reads also shows that the drain is skipped when there
// is no IN endpoint.
TEST_F(UsbDevice, ExecWithoutInEndpoint) {
    auto spec = sim::tspl_printer();
    spec.interfaces = {UsbInterface{{UsbAltSetting{{{0x01}}}}}};
    auto& printer = plug(spec);
    const std::string path = path_of(printer);
    const auto none = exec_usb(path, as_bytes("A"), 0);
    ASSERT_TRUE(none.has_value()) << none.error().message();
    EXPECT_TRUE(none->empty());
    const auto refused = exec_usb(path, as_bytes("B"), 500);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "Printer exposes no bulk IN endpoint");
    EXPECT_EQ(printer.received(), "AB");  // written before the refusal
    EXPECT_EQ(printer.reads(), 0);
}

}  // namespace
}  // namespace vantrel::test
