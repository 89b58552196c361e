#include "core/base64.hpp"

#include <array>

namespace vantrel {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t invalid = 0xFF;
constexpr std::uint8_t pad = 0xFE;

constexpr std::array<std::uint8_t, 256> decode_table = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(invalid);
    for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    t['='] = pad;
    return t;
}();

Error bad_byte(unsigned char c, std::size_t at) {
    if (c == '\n' || c == '\r') return Error(fmt::format("Invalid Base64: line break at offset {}", at));
    if (c == ' ' || c == '\t' || c == '\f' || c == '\v')
        return Error(fmt::format("Invalid Base64: white space at offset {}", at));
    return Error(fmt::format("Invalid Base64: byte 0x{:02X} at offset {} is not in the alphabet", c, at));
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    if (const std::size_t rest = data.size() - i; rest > 0) {
        const std::uint32_t v = data[i] << 16 | (rest == 2 ? data[i + 1] << 8 : 0);
        out += alphabet[v >> 18];
        out += alphabet[v >> 12 & 63];
        out += rest == 2 ? alphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::string base64_encode(std::string_view data) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    const std::size_t n = text.size();
    std::size_t padding = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::uint8_t v = decode_table[c];
        if (v == invalid) return std::unexpected(bad_byte(c, i));
        if (v == pad) {
            ++padding;
        } else if (padding > 0) {
            return fail("Invalid Base64: \"=\" at offset {} is followed by data", i - 1);
        }
    }
    if (n % 4 != 0)
        return fail("Invalid Base64: length {} is not a multiple of 4 (\"=\" padding missing or incomplete)", n);
    if (padding > 2) return fail("Invalid Base64: {} \"=\" padding characters, at most 2 allowed", padding);

    std::vector<std::uint8_t> out;
    out.reserve(n / 4 * 3 - padding);
    for (std::size_t i = 0; i < n; i += 4) {
        const std::uint8_t a = decode_table[static_cast<unsigned char>(text[i])];
        const std::uint8_t b = decode_table[static_cast<unsigned char>(text[i + 1])];
        const std::uint8_t c = decode_table[static_cast<unsigned char>(text[i + 2])];
        const std::uint8_t d = decode_table[static_cast<unsigned char>(text[i + 3])];
        out.push_back(static_cast<std::uint8_t>(a << 2 | b >> 4));
        if (c == pad) {
            if ((b & 0x0F) != 0) return fail("Invalid Base64: unused bits at offset {} are not zero", i + 1);
            break;
        }
        out.push_back(static_cast<std::uint8_t>(b << 4 | c >> 2));
        if (d == pad) {
            if ((c & 0x03) != 0) return fail("Invalid Base64: unused bits at offset {} are not zero", i + 2);
            break;
        }
        out.push_back(static_cast<std::uint8_t>(c << 6 | d));
    }
    return out;
}

}  // namespace vantrel
