/*
 * Text helpers built on ICU: lossy UTF-8 decoding, trimming by the Unicode White_Space property,
 * root-locale upper-casing and serial sanitising. The last three work code point by code point,
 * not byte by byte.
 */
#include "transport/usb_text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace vantrel::transport::usb {

std::string utf8_lossy(std::string_view bytes) {
    // ICU's UTF-8 conversion replaces each maximal ill-formed subpart by U+FFFD.
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size())))
        .toUTF8String(out);
    return out;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string trim_white_space(std::string_view utf8) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        // An ill-formed sequence stops the trim, so bad bytes at either end are kept. All-white
        // text leaves begin at length and gives an empty string.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    // end > begin keeps the backward scan from crossing what the forward scan kept.
    while (end > begin) {
        std::int32_t prev = end;
        UChar32 c;
        U8_PREV(s, 0, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return std::string(utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string to_upper_full(std::string_view utf8) {
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
    // The root locale applies no language-specific rules such as the Turkish dotted I; the result
    // can be longer than the input.
    text.toUpper(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string sanitise_serial(std::string_view utf8) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    std::string out;
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);  // an ill-formed sequence counts as one character
        const bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        // Example: "AB-é1" gives "AB__1": the two-byte é is one code point and becomes one "_".
        out += keep ? static_cast<char>(c) : '_';
    }
    return out;
}

}  // namespace vantrel::transport::usb
