#pragma once

// The printer path: the text by which every USB operation addresses one device,
// "usb:VVVV:PPPP:BBB:AAA" (vendor and product in lower-case hex, bus and address in decimal).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::transport::usb {

inline constexpr std::string_view kPathPrefix = "usb";

struct UsbAddress {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint8_t bus = 0;
    std::uint8_t address = 0;

    friend bool operator==(const UsbAddress&, const UsbAddress&) = default;
};

std::string build_printer_path(const UsbAddress& address);

// None for any text that is not a printer path. Hex parts take either case, every part may carry
// leading zeros and one leading "+".
std::optional<UsbAddress> parse_printer_path(std::string_view path);

}  // namespace vantrel::transport::usb
