/*
 * Checks base64_encode and base64_decode with round trips on fixed vectors and on all 256 byte
 * values, and checks the exact message the strict decoder gives for each kind of bad input.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/base64.hpp"

namespace vantrel {
namespace {

std::string as_text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

TEST(Base64, RoundTripsRfcVectors) {
    // Plain lengths 0 to 6 cover every padding case. The last entry is built with an explicit
    // length so that its zero byte is kept, and its encoding uses "+" and "/".
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\xFB\xFF\x00", 3), "+/8A"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64_encode(plain), encoded);
        auto decoded = base64_decode(encoded);
        ASSERT_TRUE(decoded.has_value()) << encoded << ": " << decoded.error().message();
        EXPECT_EQ(as_text(*decoded), plain);
    }
}

// Offsets count from 0, so the break in "Zm9v\nYmFy" is at 4. "Zh==" differs from the valid "Zg=="
// only in bits of its second character that carry no data.
TEST(Base64, StrictDecodingSaysWhatIsWrong) {
    const std::pair<std::string, std::string> cases[] = {
        {"Zm9v\nYmFy", "Invalid Base64: line break at offset 4"},
        {"Zm9v\r\nYmFy", "Invalid Base64: line break at offset 4"},
        {"Zm9v YmFy", "Invalid Base64: white space at offset 4"},
        {"Zm9v-_==", "Invalid Base64: byte 0x2D at offset 4 is not in the alphabet"},
        {"Zg", "Invalid Base64: length 2 is not a multiple of 4 (\"=\" padding missing or incomplete)"},
        {"Zm8", "Invalid Base64: length 3 is not a multiple of 4 (\"=\" padding missing or incomplete)"},
        {"Zg=", "Invalid Base64: length 3 is not a multiple of 4 (\"=\" padding missing or incomplete)"},
        {"Zg==Zg==", "Invalid Base64: \"=\" at offset 3 is followed by data"},
        {"Z===", "Invalid Base64: 3 \"=\" padding characters, at most 2 allowed"},
        {"Zh==", "Invalid Base64: unused bits at offset 1 are not zero"},
        {"Zm9=", "Invalid Base64: unused bits at offset 2 are not zero"},
    };
    for (const auto& [input, message] : cases) {
        auto decoded = base64_decode(input);
        ASSERT_FALSE(decoded.has_value()) << input;
        EXPECT_EQ(decoded.error().message(), message) << input;
    }
}

// Covers every byte value, including zero and those above 0x7F.
TEST(Base64, EveryByteValueRoundTrips) {
    std::vector<std::uint8_t> all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
    auto decoded = base64_decode(base64_encode(all));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, all);
}

}  // namespace
}  // namespace vantrel
