// Raw row extraction from arbitrary BMP-like input.
#include <cstddef>
#include <cstdint>

#include "ezpl/tspl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto rows = vantrel::ezpl::tspl::extract_raw_bitmap(std::span<const std::uint8_t>(data, size));
    // The result never outgrows the input, whatever the header claims.
    if (rows && rows->size() > size) __builtin_trap();
    return 0;
}
