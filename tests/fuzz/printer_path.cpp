// Printer paths from clients: whatever parses must build back to a path that parses the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transport/usb_path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vantrel::transport::usb;
    const auto parsed = parse_printer_path(std::string_view(reinterpret_cast<const char*>(data), size));
    if (parsed && parse_printer_path(build_printer_path(*parsed)) != parsed) __builtin_trap();
    return 0;
}
