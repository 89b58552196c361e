/*
 * Tests find_usb_printers, which lists plugged devices as PrinterInfo records, and scan_usb, which
 * also marks printers whose id is in the saved configuration. The first test plugs a table of
 * devices with varied descriptor strings and checks the id, name, dpi and language derived from
 * them. listed_at matches results to devices by the bus-and-address tail of their paths. UsbScan
 * runs each test in its own temporary working directory, so the relative config/printers.json
 * written there belongs to that test alone.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "transport/saved.hpp"
#include "transport/usb/emulated_usb.hpp"
#include "transport/usb_discovery.hpp"

namespace vantrel::test {
namespace {

using namespace transport;
using namespace transport::usb;

using UsbDiscovery = EmulatedUsb;

// The suffix follows build_printer_path's padding on bus 1, where every device here is plugged:
// address 12 gives ":001:012". Records without a path never match.
std::optional<PrinterInfo> listed_at(const std::vector<PrinterInfo>& printers, std::uint8_t address) {
    const std::string suffix = fmt::format(":{:03}:{:03}", 1, address);
    for (const auto& p : printers)
        if (p.path && p.path->ends_with(suffix)) return p;
    return std::nullopt;
}

// The id is "usb-", the lowercase hex vendor and product, then the sanitised serial. When the
// serial is missing, empty, or sanitises to underscores only ("----", "番号"), the three-digit bus
// and address replace it ("-001-016"). Names are the maker and model after trimming Unicode white
// space, with a VID/PID form when one is missing or empty. Class 7, the USB printer class, lists
// an unknown vendor, while the same vendor with class 0 or 9 stays unlisted.
TEST_F(UsbDiscovery, DescribesEveryPrinterOnTheBus) {
    struct Case {
        sim::UsbDeviceSpec device;
        std::optional<std::string> id;  // none: not listed
        std::string name;
        std::uint32_t dpi;
        std::string language;
    };
    auto device = [](std::uint16_t vendor, std::uint16_t product, std::uint8_t address, std::optional<std::string> maker,
                     std::optional<std::string> model, std::optional<std::string> serial, std::uint8_t cls = 0) {
        return sim::UsbDeviceSpec{.vendor_id = vendor, .product_id = product, .device_class = cls, .address = address,
                                  .manufacturer = std::move(maker), .product = std::move(model),
                                  .serial = std::move(serial)};
    };
    const std::string none;
    const std::vector<Case> cases = {
        {device(0x1203, 0x0230, 10, "TSC", "TE210", "A1B2"), "usb-1203-0230-A1B2", "TSC TE210", 203, "TSPL"},
        {device(0x0A5F, 0x0166, 11, "Zebra Technologies", "ZTC ZD421-203dpi", "D4J2"), "usb-0a5f-0166-D4J2",
         "Zebra Technologies ZTC ZD421-203dpi", 203, "ZPL"},
        {device(0x1664, 0x0050, 12, "Godex", "EZ6350i", std::nullopt), "usb-1664-0050-001-012", "Godex EZ6350i", 300,
         "EZPL"},
        {device(0x1A2B, 0x0001, 13, "ACME", "TSC and ZEBRA bridge", "S1", 7), "usb-1a2b-0001-S1",
         "ACME TSC and ZEBRA bridge", 203, "TSPL"},
        {device(0x1A2B, 0x00D1, 14, std::nullopt, std::nullopt, std::nullopt, 7), "usb-1a2b-00d1-001-014",
         "USB Printer (VID=1a2b PID=00d1)", 203, "EZPL"},
        {device(0x1664, 0x0002, 15, "", "X1", "AB-12 34"), "usb-1664-0002-AB_12_34", "X1", 203, "EZPL"},
        {device(0x1664, 0x0003, 16, "", std::nullopt, "----"), "usb-1664-0003-001-016", " (VID=1664 PID=0003)", 203,
         "EZPL"},
        {device(0x1203, 0x0004, 17, "TSC", "", "番号"), "usb-1203-0004-001-017", "TSC (VID=1203 PID=0004)", 203, "TSPL"},
        {device(0x0C2E, 0x0005, 18, std::nullopt, "pc42t tx310", "Ä1"), "usb-0c2e-0005-_1", "Honeywell pc42t tx310",
         300, "EZPL"},
        {device(0x1203, 0x0006, 19, "\u3000TSC", "te610\u00A0", ""), "usb-1203-0006-001-019", "TSC te610", 600, "TSPL"},
        {device(0x1A2B, 0x0007, 20, "Other", "Scanner", "X9", 0), std::nullopt, "", 0, ""},
        {device(0x1A2B, 0x0008, 21, "Other", "Hub", "X8", 9), std::nullopt, "", 0, ""},
    };
    for (const auto& c : cases) plug(c.device);

    const auto printers = find_usb_printers();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device.address);
        const auto found = listed_at(printers, c.device.address);
        if (!c.id) {
            EXPECT_FALSE(found.has_value());
            continue;
        }
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->id, *c.id);
        EXPECT_EQ(found->name, c.name);
        EXPECT_EQ(found->path, build_printer_path({c.device.vendor_id, c.device.product_id, 1, c.device.address}));
        EXPECT_EQ(found->type, "usb");
        EXPECT_EQ(found->status, "ready");
        EXPECT_EQ(found->host, std::nullopt);
        EXPECT_EQ(found->port, std::nullopt);
        EXPECT_EQ(found->dpi, c.dpi);
        EXPECT_EQ(found->language, c.language);
    }
    // Twelve devices are plugged and two are not printers, which leaves 10.
    EXPECT_EQ(printers.size(), 10u);
}

// Each call reads the live bus, so the unplugged printer drops out of the next listing.
TEST_F(UsbDiscovery, NoPrintersAfterUnplugging) {
    auto& printer = plug(sim::tspl_printer());
    EXPECT_EQ(find_usb_printers().size(), 1u);
    unplug(printer);
    EXPECT_TRUE(find_usb_printers().empty());
}

// Gives each test process its own working directory named after its pid, with a config
// subdirectory for the saved-printer file.
class UsbScan : public EmulatedUsb {
protected:
    void SetUp() override {
        EmulatedUsb::SetUp();
        previous_ = std::filesystem::current_path();
        dir_ = std::filesystem::temp_directory_path() / ("vantrel-usb-scan-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_ / "config");
        std::filesystem::current_path(dir_);
    }
    // The working directory is restored before the directory is removed, so the process is never
    // left inside a deleted directory.
    void TearDown() override {
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(dir_);
        EmulatedUsb::TearDown();
    }
    std::filesystem::path dir_, previous_;
};

TEST_F(UsbScan, MarksPrintersWhoseIdIsSaved) {
    auto& tspl = plug(sim::tspl_printer());
    auto& zpl = plug(sim::zpl_printer());
    // A saved printer of another type with the same id still counts.
    SavedPrinter saved{.id = "usb-1203-0230-A1B2", .name = "Desk", .type = "tcp", .dpi = 203, .language = "TSPL"};
    ASSERT_TRUE(save_printers_config({saved}).has_value());

    auto results = scan_usb();
    ASSERT_EQ(results.size(), 2u);
    // Results are sorted by path because their order is not asserted. The "usb:0a5f" path sorts
    // before "usb:1203".
    std::ranges::sort(results, {}, [](const ScanResult& r) { return *r.path; });
    EXPECT_EQ(results[0].path, path_of(zpl));
    EXPECT_EQ(results[0].name, "Zebra Technologies ZTC ZD421-203dpi");
    EXPECT_FALSE(results[0].already_added);
    EXPECT_EQ(results[1].path, path_of(tspl));
    EXPECT_EQ(results[1].type, "usb");
    EXPECT_EQ(results[1].name, "TSC TE210");
    EXPECT_EQ(results[1].host, std::nullopt);
    EXPECT_EQ(results[1].port, std::nullopt);
    EXPECT_TRUE(results[1].already_added);

    // An unreadable file counts as no saved printers.
    std::ofstream("config/printers.json", std::ios::trunc) << "[{\"id\": \"usb-1203-0230-A1B2\"";
    for (const auto& r : scan_usb()) EXPECT_FALSE(r.already_added) << *r.path;
}

}  // namespace
}  // namespace vantrel::test
