/*
 * Formats and parses the printer path: build_printer_path writes the canonical form, and
 * parse_printer_path reads it back along with looser spellings.
 */
#include "transport/usb_path.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

namespace vantrel::transport::usb {

std::string build_printer_path(const UsbAddress& a) {
    // Example: vendor 0x1203, product 1, bus 1, address 4 gives "usb:1203:0001:001:004".
    return fmt::format("{}:{:04x}:{:04x}:{:03}:{:03}", kPathPrefix, a.vendor_id, a.product_id, a.bus, a.address);
}

namespace {

// An unsigned number of the part's width: digits of the base only, after at most one "+".
template <class T>
std::optional<T> parse_part(std::string_view part, int base) {
    // std::from_chars takes no sign, so one "+" is removed here; "++1" still fails.
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    T value{};
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value, base);
    // Trailing text such as "12x", a "-" sign, or a value outside the type such as bus "256" all
    // give none.
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<UsbAddress> parse_printer_path(std::string_view path) {
    if (!path.starts_with(kPathPrefix) || path.substr(kPathPrefix.size()).substr(0, 1) != ":") return std::nullopt;
    std::string_view rest = path.substr(kPathPrefix.size() + 1);
    std::array<std::string_view, 4> parts;
    std::size_t count = 0;
    while (true) {
        const auto colon = rest.find(':');
        if (count == parts.size()) return std::nullopt;  // a fifth part
        parts[count++] = rest.substr(0, colon);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    // Fewer than four parts, as in "usb:1203:0001:001", give none, and so does an empty part.
    if (count != parts.size()) return std::nullopt;
    const auto vendor = parse_part<std::uint16_t>(parts[0], 16);
    const auto product = parse_part<std::uint16_t>(parts[1], 16);
    const auto bus = parse_part<std::uint8_t>(parts[2], 10);
    const auto address = parse_part<std::uint8_t>(parts[3], 10);
    if (!vendor || !product || !bus || !address) return std::nullopt;
    return UsbAddress{*vendor, *product, *bus, *address};
}

}  // namespace vantrel::transport::usb
