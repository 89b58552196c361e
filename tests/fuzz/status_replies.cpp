// Printer status answers: the three parsers take any bytes and always give one of their records.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "transport/usb_status.hpp"
#include "transport/usb_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vantrel::transport::usb;
    const std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& status : {parse_zpl_status(text), parse_ezpl_status(text),
                               parse_tspl_status(size > 0 ? data[0] : 0)}) {
        if (status.status != "ready" && status.status != "warning" && status.status != "error") __builtin_trap();
        if (status.message.empty()) __builtin_trap();
    }
    // The EZPL code is at most two leading digits.
    if (parse_ezpl_status(text).code.size() > 2) __builtin_trap();
    return 0;
}
