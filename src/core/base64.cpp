/*
 * Encodes bytes as Base64 text and decodes it strictly. Decoding makes one pass that ORs every
 * table lookup into a single flag byte. Only when that flag, or the length, shows a problem does
 * the text go to diagnose, which walks it character by character to name the first fault and its
 * offset. Both decoding steps share a 256-entry table built at compile time.
 */
#include "core/base64.hpp"

#include <array>

namespace vantrel {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t invalid = 0xFF;
constexpr std::uint8_t pad = 0xFE;

// Alphabet characters map to 0..63, "=" to pad, and every other byte to invalid. Both markers have
// the 0xC0 bits set, which no 6-bit value has, so one mask on the OR of all lookups reveals any of
// them.
constexpr std::array<std::uint8_t, 256> decode_table = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(invalid);
    for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    t['='] = pad;
    return t;
}();

// Line breaks and white space get their own wording, and any other byte is shown in hex.
Error bad_byte(unsigned char c, std::size_t at) {
    if (c == '\n' || c == '\r') return Error(fmt::format("Invalid Base64: line break at offset {}", at));
    if (c == ' ' || c == '\t' || c == '\f' || c == '\v')
        return Error(fmt::format("Invalid Base64: white space at offset {}", at));
    return Error(fmt::format("Invalid Base64: byte 0x{:02X} at offset {} is not in the alphabet", c, at));
}

// Finds what is wrong with text that the fast path refused.
Error diagnose(std::string_view text) {
    const std::size_t n = text.size();
    std::size_t padding = 0;
    // Positional faults come first: a foreign byte, or data after "=", is reported at its offset
    // before the length or the padding count is examined.
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::uint8_t v = decode_table[c];
        if (v == invalid) return bad_byte(c, i);
        if (v == pad) {
            ++padding;
        } else if (padding > 0) {
            return Error(fmt::format("Invalid Base64: \"=\" at offset {} is followed by data", i - 1));
        }
    }
    // base64_decode never passes empty text, and every length fault returns here, so `last = n -
    // 4` below cannot wrap.
    if (n % 4 != 0)
        return Error(fmt::format(
            "Invalid Base64: length {} is not a multiple of 4 (\"=\" padding missing or incomplete)", n));
    if (padding > 2) return Error(fmt::format("Invalid Base64: {} \"=\" padding characters, at most 2 allowed", padding));
    const std::size_t last = n - 4;
    // Here every byte is valid, the length fits and there are at most two "=". What remains is
    // nonzero unused bits: in the character at n-3 with two "=", or at n-2 with one.
    if (padding == 2) return Error(fmt::format("Invalid Base64: unused bits at offset {} are not zero", last + 1));
    return Error(fmt::format("Invalid Base64: unused bits at offset {} are not zero", last + 2));
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) {
    std::string out;
    // Four characters per started group of three bytes: for example, 5 bytes give (5+2)/3*4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Each full triple forms 24 bits, which split into four 6-bit alphabet indices.
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    // One leftover byte yields two characters and "==". Two leftover bytes yield three characters
    // and "=".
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
    // Empty text decodes to no bytes and never reaches diagnose.
    if (n == 0) return std::vector<std::uint8_t>{};
    if (n % 4 != 0) return std::unexpected(diagnose(text));
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    // n is a nonzero multiple of 4 here, so in[n - 2] exists.
    const std::size_t padding = in[n - 1] == '=' ? (in[n - 2] == '=' ? 2 : 1) : 0;

    // For example, n = 8 with one "=" gives 8/4*3 - 1 = 5 bytes.
    std::vector<std::uint8_t> out(n / 4 * 3 - padding);
    std::uint8_t* dst = out.data();
    // Every group but the last: no branch per character; a stray byte (or "=") shows in `bad`.
    std::uint8_t bad = 0;
    // `i + 4 < n` stops before the last group, which may hold padding and is decoded separately
    // below. Any "=" in an earlier group sets pad bits in `bad`.
    for (std::size_t i = 0; i + 4 < n; i += 4, dst += 3) {
        const std::uint8_t a = decode_table[in[i]], b = decode_table[in[i + 1]];
        const std::uint8_t c = decode_table[in[i + 2]], d = decode_table[in[i + 3]];
        bad |= a | b | c | d;
        const std::uint32_t v = std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d;
        dst[0] = static_cast<std::uint8_t>(v >> 16);
        dst[1] = static_cast<std::uint8_t>(v >> 8);
        dst[2] = static_cast<std::uint8_t>(v);
    }
    const std::uint8_t a = decode_table[in[n - 4]], b = decode_table[in[n - 3]];
    // Padded positions count as 0, so a legitimate "=" sets nothing in `bad` or `v`.
    const std::uint8_t c = padding == 2 ? 0 : decode_table[in[n - 2]];
    const std::uint8_t d = padding >= 1 ? 0 : decode_table[in[n - 1]];
    bad |= a | b | c | d;
    // Unused trailing bits must be 0 so that every byte string has exactly one encoding.
    if ((padding == 2 && (b & 0x0F) != 0) || (padding == 1 && (c & 0x03) != 0)) bad |= 0x80;
    if (bad & 0xC0) return std::unexpected(diagnose(text));
    const std::uint32_t v = std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d;
    dst[0] = static_cast<std::uint8_t>(v >> 16);
    // Two "=" yield one byte from the last group, one "=" yields two, and no padding yields three.
    if (padding < 2) dst[1] = static_cast<std::uint8_t>(v >> 8);
    if (padding < 1) dst[2] = static_cast<std::uint8_t>(v);
    return out;
}

}  // namespace vantrel
