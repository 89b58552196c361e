// Reads arbitrary bytes as the saved-printer file; whatever reads must write and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transport/saved.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto printers = vantrel::transport::parse_saved_printers(text);
    if (!printers) return 0;
    const std::string written = vantrel::transport::write_saved_printers(*printers);
    auto again = vantrel::transport::parse_saved_printers(written);
    if (!again || vantrel::transport::write_saved_printers(*again) != written) std::abort();
    return 0;
}
