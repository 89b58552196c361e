#pragma once

// USB printer discovery: lists the attached devices, keeps printers (printer class or a label-printer
// maker's vendor id) and describes each one. No device is opened: on Linux the strings come from the
// kernel's cached copies in sysfs, matched to libusb's listing by bus number and device address.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transport/printer.hpp"

namespace vantrel::transport::usb {

// What discovery knows of one listed device.
struct UsbDeviceEntry {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint8_t device_class = 0;
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> serial;
};

// Whether discovery lists the device: a known maker's vendor id or device class 7 (printer).
bool is_usb_printer(const UsbDeviceEntry& device);

// The printer record of a listed device: id, name, path, dpi and language by their rules.
PrinterInfo describe_usb_printer(const UsbDeviceEntry& device);

// The attached printers in libusb's listing order. Never fails: a failed listing is logged and gives none.
std::vector<PrinterInfo> find_usb_printers();

// One result per printer of find_usb_printers, marked already_added when a saved printer has its id.
std::vector<ScanResult> scan_usb();

}  // namespace vantrel::transport::usb
