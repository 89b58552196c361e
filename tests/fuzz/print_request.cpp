// Reads arbitrary bytes as a print request; whatever reads must write and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ezpl/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto request = vantrel::ezpl::parse_print_request(body);
    if (!request) return 0;
    const std::string written = vantrel::ezpl::write_template_pretty(request->template_);
    auto again = vantrel::ezpl::parse_print_request("{\"template\": " + written + "}");
    if (!again || vantrel::ezpl::write_template_pretty(again->template_) != written) std::abort();
    return 0;
}
