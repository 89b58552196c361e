/*
 * Keeps every plugged printer alive in printers_ so that references returned by plug stay valid.
 * TearDown unplugs whatever a test left plugged. path_of turns a printer's spec into the usb: path
 * the transport code parses, and as_bytes and as_text convert between text and byte buffers.
 */
#pragma once

// Fixture for tests on emulated USB printers: plugs devices into the process's umockdev bus, waits
// until the agent's libusb context lists them, and unplugs them again after the test.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sim/usb_printer.hpp"
#include "transport/usb_device.hpp"
#include "transport/usb_path.hpp"

namespace vantrel::test {

class EmulatedUsb : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim::UsbBus::available()) << "run with umockdev's library preloaded (ctest does)";
    }

    void TearDown() override {
        for (auto& p : printers_) unplug(*p);
    }

    // Waiting until the agent's own libusb context lists the device keeps the test's first open
    // from racing the hot-plug.
    sim::UsbPrinter& plug(sim::UsbDeviceSpec spec) {
        printers_.push_back(sim::UsbBus::instance().plug(std::move(spec)));
        auto& printer = *printers_.back();
        const auto ctx = transport::usb::usb_context();
        EXPECT_TRUE(ctx.has_value());
        if (ctx) {
            EXPECT_TRUE(sim::UsbBus::wait_listed(*ctx, printer.spec().bus, printer.spec().address, true));
        }
        return printer;
    }

    // It is static so tests can unplug early. The plugged() check stops TearDown from unplugging
    // the same printer a second time.
    static void unplug(sim::UsbPrinter& printer) {
        if (!printer.plugged()) return;
        printer.unplug();
        const auto ctx = transport::usb::usb_context();
        if (ctx) {
            EXPECT_TRUE(sim::UsbBus::wait_listed(*ctx, printer.spec().bus, printer.spec().address, false));
        }
    }

    static std::string path_of(const sim::UsbPrinter& printer) {
        const auto& s = printer.spec();
        return transport::usb::build_printer_path({s.vendor_id, s.product_id, s.bus, s.address});
    }

private:
    std::vector<std::unique_ptr<sim::UsbPrinter>> printers_;
};

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace vantrel::test
