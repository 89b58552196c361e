#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "ezpl/tspl.hpp"

namespace vantrel::ezpl::tspl {
namespace {

std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> extract_raw_bitmap(std::span<const std::uint8_t> bmp) {
    if (bmp.size() < 62 || bmp[0] != 'B' || bmp[1] != 'M') return std::nullopt;
    const unsigned bits_per_pixel = bmp[28] | bmp[29] << 8;
    const std::uint64_t offset = read_u32(bmp, 10);
    if (bits_per_pixel != 1 || offset >= bmp.size()) return std::nullopt;

    const auto width = static_cast<std::int32_t>(read_u32(bmp, 18));
    if (width < 0) return std::nullopt;
    const auto height = static_cast<std::int32_t>(read_u32(bmp, 22));
    const bool top_down = height < 0;
    // 64-bit so that the row count of INT32_MIN and the offsets below cannot overflow.
    const auto rows = static_cast<std::uint64_t>(top_down ? -static_cast<std::int64_t>(height) : height);

    const auto w = static_cast<std::uint64_t>(width);
    const std::uint64_t row_bytes = (w + 7) / 8;
    const std::uint64_t stride = (w + 31) / 32 * 4;
    std::vector<std::uint8_t> out;
    if (row_bytes == 0 || rows == 0) return out;

    // Stored rows 0 .. fit-1 lie wholly within the input and no later one does. Counting them first
    // bounds both the work and the memory by the input's size, whatever the header claims.
    const std::uint64_t avail = bmp.size() - offset;
    const std::uint64_t fit = avail < row_bytes ? 0 : std::min(rows, (avail - row_bytes) / stride + 1);
    out.reserve(fit * row_bytes);

    const auto tail_mask = static_cast<std::uint8_t>(w % 8 == 0 ? 0 : 0xFFu >> (w % 8));
    auto append = [&](std::uint64_t stored) {
        const auto* begin = bmp.data() + offset + stored * stride;
        out.insert(out.end(), begin, begin + row_bytes);
        out.back() |= tail_mask;
    };
    if (top_down) {
        for (std::uint64_t i = 0; i < fit; ++i) append(i);
    } else {
        // Bottom-up: the top image row is the last stored row, so the rows lost are the top ones.
        for (std::uint64_t i = fit; i-- > 0;) append(i);
    }
    return out;
}

}  // namespace vantrel::ezpl::tspl
