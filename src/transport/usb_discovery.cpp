/*
 * Lists libusb's attached devices, keeps those is_usb_printer accepts and turns each into a
 * PrinterInfo. For each kept device, the manufacturer, product and serial strings are read from
 * the sysfs directory whose busnum and devnum match libusb's bus number and device address. That
 * directory map is scanned once per listing, and only after the first printer is found.
 * describe_usb_printer derives the id, display name, path, dpi and language from those strings
 * with the tables below. scan_usb turns the records into scan results marked against the saved
 * printers.
 */
#include "transport/usb_discovery.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <libusb.h>

#include "core/logging.hpp"
#include "transport/saved.hpp"
#include "transport/usb_device.hpp"
#include "transport/usb_path.hpp"
#include "transport/usb_text.hpp"

namespace vantrel::transport::usb {

namespace {

// A device whose vendor id is listed here counts as a printer whatever its class, and its name
// here stands in when sysfs gives no manufacturer.
struct Maker {
    std::uint16_t vendor_id;
    std::string_view name;
};

constexpr std::array<Maker, 4> kMakers{{
    {0x1203, "TSC"},
    {0x1664, "Godex"},
    {0x0A5F, "Zebra"},
    {0x0C2E, "Honeywell"},
}};

// Rows are tried in order and the first one whose model is a substring wins: "TSC TE310" misses
// the three 600-dpi rows and stops at "TE310", giving 300.
struct Resolution {
    std::string_view model;  // substring of the upper-cased name
    std::uint32_t dpi;
};

// Order matters: longer model names come before the shorter ones they contain ("EZ6350" before "EZ6").
constexpr std::array<Resolution, 30> kResolutions{{
    {"TE610", 600},  {"644", 600},     {"TX610", 600},  {"TE310", 300},  {"TC300", 300},  {"TC310", 300},
    {"DA310", 300},  {"346", 300},     {"TDP-324", 300}, {"TX310", 300}, {"MH341", 300},  {"TE210", 203},
    {"TC200", 203},  {"TC210", 203},   {"DA210", 203},  {"244", 203},    {"TDP-225", 203}, {"TX210", 203},
    {"MH241", 203},  {"GE330", 300},   {"G330", 300},   {"EZ6350", 300}, {"ZX1600", 300}, {"HD830", 300},
    {"EZ6250", 300}, {"ZX1300", 300},  {"EZ6", 203},    {"ZX1200", 203}, {"RT863", 300},  {"RT833", 300},
}};

// Used when no row of kResolutions is found in the upper-cased name.
constexpr std::uint32_t kDefaultDpi = 203;

// Linear search of kMakers; any vendor not listed gets the generic name.
std::string_view maker_name(std::uint16_t vendor_id) {
    for (const auto& maker : kMakers)
        if (maker.vendor_id == vendor_id) return maker.name;
    return "USB Printer";
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Example: serial "AB-12" sanitises to "AB_12", giving "usb-1203-0001-AB_12". A serial of only
// symbols, such as "---", becomes "___" and falls back to the bus/address form
// "usb-1203-0001-001-004".
std::string printer_id(const UsbDeviceEntry& d) {
    if (d.serial && !d.serial->empty()) {
        std::string serial = sanitise_serial(*d.serial);
        if (serial.find_first_not_of('_') != std::string::npos)
            return fmt::format("usb-{:04x}-{:04x}-{}", d.vendor_id, d.product_id, serial);
    }
    return fmt::format("usb-{:04x}-{:04x}-{:03}-{:03}", d.vendor_id, d.product_id, d.bus, d.address);
}

// A present but empty manufacturer gives "" here; the trim then drops the leading space, so the
// name is just the product.
std::string display_name(const UsbDeviceEntry& d) {
    const std::string maker = d.manufacturer ? *d.manufacturer : std::string(maker_name(d.vendor_id));
    if (d.product && !d.product->empty()) return trim_white_space(fmt::format("{} {}", maker, *d.product));
    return fmt::format("{} (VID={:04x} PID={:04x})", maker, d.vendor_id, d.product_id);
}

// A sysfs attribute as the kernel wrote it, without its line feed; none when the file is absent.
std::optional<std::string> read_attribute(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only one trailing line feed is removed; any other white space stays.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // Bytes that are not valid UTF-8 become U+FFFD and are not passed through as they are.
    return utf8_lossy(text);
}

// Only plain decimal digits are accepted; an empty file, a sign or a space gives none. Once value
// passes 100000 the next digit is refused, so the largest value reached is 1000009 and the
// unsigned never wraps.
std::optional<unsigned> read_number(const std::filesystem::path& file) {
    const auto text = read_attribute(file);
    if (!text || text->empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9' || value > 100000) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// The sysfs directory of every USB device by (bus, address).
std::map<std::pair<unsigned, unsigned>, std::filesystem::path> sysfs_devices() {
    std::map<std::pair<unsigned, unsigned>, std::filesystem::path> out;
    std::error_code ec;
    // An error opening or advancing the directory ends the loop quietly with a partial or empty
    // map; devices not in it simply get no strings.
    for (std::filesystem::directory_iterator it("/sys/bus/usb/devices", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().find(':') != std::string::npos) continue;  // an interface
        const auto bus = read_number(it->path() / "busnum");
        const auto address = read_number(it->path() / "devnum");
        // Entries lacking either number, or holding non-digit text, are left out.
        if (bus && address) out.emplace(std::pair{*bus, *address}, it->path());
    }
    return out;
}

// The second argument 1 also unreferences every device in the list, so its device pointers are
// only used while the list is owned.
struct DeviceListDeleter {
    void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};

}  // namespace

// Only the device descriptor's class is checked, never an interface's class.
bool is_usb_printer(const UsbDeviceEntry& device) {
    for (const auto& maker : kMakers)
        if (maker.vendor_id == device.vendor_id) return true;
    return device.device_class == LIBUSB_CLASS_PRINTER;
}

// Example: "Godex EZ6250" upper-cases to "GODEX EZ6250", matches row "EZ6250" before the shorter
// "EZ6" and gets 300 dpi. It contains none of the TSC or Zebra substrings, so its language is
// EZPL.
PrinterInfo describe_usb_printer(const UsbDeviceEntry& d) {
    PrinterInfo info;
    info.id = printer_id(d);
    info.name = display_name(d);
    info.type = "usb";
    info.path = build_printer_path({d.vendor_id, d.product_id, d.bus, d.address});
    info.status = "ready";
    const std::string upper = to_upper_full(info.name);
    info.dpi = kDefaultDpi;
    for (const auto& row : kResolutions) {
        if (contains(upper, row.model)) {
            info.dpi = row.dpi;
            break;
        }
    }
    // TSC is checked first, then the Zebra substrings; every other name falls back to EZPL.
    if (contains(upper, "TSC") || contains(upper, "1203:")) info.language = "TSPL";
    else if (contains(upper, "ZEBRA") || contains(upper, "ZTC") || contains(upper, "ZQ") || contains(upper, "ZD") ||
             contains(upper, "ZT"))
        info.language = "ZPL";
    else info.language = "EZPL";
    return info;
}

// A failed context or device listing is logged and gives an empty vector, never an error.
std::vector<PrinterInfo> find_usb_printers() {
    auto& log = logger("vantrel::transport::usb");
    const auto ctx = usb_context();
    if (!ctx) {
        log.error("USB device listing failed: {}", ctx.error().message());
        return {};
    }
    libusb_device** raw = nullptr;
    const ssize_t count = libusb_get_device_list(*ctx, &raw);
    if (count < 0) {
        log.error("USB device listing failed: {}", libusb_error_name(static_cast<int>(count)));
        return {};
    }
    // Owned from here on, so the list is freed on every path out of the loop.
    const std::unique_ptr<libusb_device*, DeviceListDeleter> list(raw);
    std::optional<std::map<std::pair<unsigned, unsigned>, std::filesystem::path>> sysfs;  // read once, when needed

    std::vector<PrinterInfo> printers;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor;
        // A device whose descriptor cannot be read is skipped.
        if (libusb_get_device_descriptor(raw[i], &descriptor) < 0) continue;
        UsbDeviceEntry entry{descriptor.idVendor, descriptor.idProduct, descriptor.bDeviceClass,
                             libusb_get_bus_number(raw[i]), libusb_get_device_address(raw[i])};
        if (!is_usb_printer(entry)) continue;
        // Read lazily: a listing with no printers never touches sysfs.
        if (!sysfs) sysfs = sysfs_devices();
        // Without a matching directory the strings stay empty, so the id uses bus and address and
        // the name uses VID and PID.
        if (const auto dir = sysfs->find({entry.bus, entry.address}); dir != sysfs->end()) {
            entry.manufacturer = read_attribute(dir->second / "manufacturer");
            entry.product = read_attribute(dir->second / "product");
            entry.serial = read_attribute(dir->second / "serial");
        }
        printers.push_back(describe_usb_printer(entry));
    }
    return printers;
}

// Saved printers are loaded once, before listing, and matched by id; printer.id is still intact
// after the name is moved out.
std::vector<ScanResult> scan_usb() {
    const auto saved = load_saved_printers();
    std::vector<ScanResult> results;
    for (auto& printer : find_usb_printers()) {
        ScanResult result;
        result.type = "usb";
        result.path = printer.path;
        result.name = std::move(printer.name);
        result.already_added = std::ranges::any_of(saved, [&](const SavedPrinter& s) { return s.id == printer.id; });
        results.push_back(std::move(result));
    }
    return results;
}

}  // namespace vantrel::transport::usb
