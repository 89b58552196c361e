/*
 * Checks is_valid_utf8 against well-formed text and against overlong forms, surrogates, code
 * points past the top of the range, truncated sequences and stray continuation bytes.
 */
#include <gtest/gtest.h>

#include "core/env.hpp"

namespace vantrel {
namespace {

TEST(Utf8, ValidAndInvalidSequences) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\xE4\xB8\xAD\xE6\x96\x87", true},    // 中文
        {"\xF0\x9F\x98\x80", true},            // emoji, four bytes
        {"\xC0\xAF", false},                   // overlong '/'
        {"\xED\xA0\x80", false},               // surrogate
        {"\xF4\x90\x80\x80", false},           // above U+10FFFF
        {"\xE4\xB8", false},                   // truncated
        {"\x80", false},                       // lone continuation
    };
    // The text itself is printed on failure, raw bytes included.
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace vantrel
