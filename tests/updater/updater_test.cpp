/*
 * Exercises the updater's network-free helpers: version comparison, reading the update record from
 * JSON, writing the status record, building a status from a response body, timestamp formatting
 * and the address of the latest-version request. Each test walks a table or a few fixed inputs and
 * compares against exact expected values, so a changed rule shows up as a named failing input.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "updater/updater.hpp"

namespace vantrel::updater {
namespace {

TEST(VersionGt, ComparesMajorMinorPatchAsNumbersDroppingInvalidPieces) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    // Pieces split on dots are read as unsigned numbers, invalid pieces are dropped so later ones
    // move up, and only the first three count, missing ones as zero. So "1.x.3" reads as 1.3.0 and
    // beats 1.2.0, "v1.2" reads as 2 and beats 0.2.0, "1.2.0-beta" reads as 1.2 and equals 1.2.0,
    // and "4294967296.1" reads as 1, which loses to 2.
    const Case cases[] = {
        {"0.2.1", "0.2.0", true},       {"0.10.0", "0.9.9", true},     {"1.2", "1.2.0", false},
        {"v1.2", "0.2.0", true},        {"1.2.0-beta", "1.2.0", false}, {"1.x.3", "1.2.0", true},
        {"1.2.3.4", "1.2.3", false},    {"", "0.0.0", false},           {"0.2.0", "0.2.0", false},
        {"0.1.9", "0.2.0", false},      {"0.3.0", "0.2.0", true},       {"1.0.0", "0.99.99", true},
        // one leading "+" is part of a number, a second one or a sign is not
        {"+1.0.0", "0.9.0", true},      {"++1.9.0", "1.0.0", true},     {"-1.9.0", "1.0.0", true},
        {"00.0.10", "0.0.9", true},     {"1..2", "1.1", true},          {" 1.9.0", "1.0.0", true},
        // 32 bits at most: the largest value counts, one more is no number
        {"4294967295", "4294967294", true}, {"4294967296.1", "2", false},
    };
    // Both strings are printed in quotes so a failing case with spaces or signs stays readable.
    for (const auto& c : cases) EXPECT_EQ(version_gt(c.a, c.b), c.newer) << '"' << c.a << "\" > \"" << c.b << '"';
}

TEST(UpdateInfo, ReadsExactKeysInObjectOrArrayForm) {
    struct Case {
        const char* body;
        bool readable;
    };
    // Objects may list the three keys in any order and carry other keys. The array form must hold
    // exactly three values by position. A repeated key, a non-string value, a null or a bare
    // string makes the body unreadable.
    const Case cases[] = {
        {R"({"version":"0.3.0","downloadUrl":"https://d/x","sha256":"ab"})", true},
        {R"({"sha256":"ab","extra":[1,{}],"downloadUrl":"https://d/x","version":"0.3.0"})", true},
        {R"(["0.3.0","https://d/x","ab"])", true},
        {R"({"version":"0.3.0","download_url":"https://d/x","sha256":"ab"})", false},  // no snake_case alias
        {R"({"version":"0.3.0","downloadUrl":"https://d/x"})", false},                  // sha256 missing
        {R"(["0.3.0","https://d/x"])", false},
        {R"(["0.3.0","https://d/x","ab","more"])", false},
        {R"({"version":"0.3.0","version":"0.4.0","downloadUrl":"u","sha256":"ab"})", false},
        {R"({"version":0.3,"downloadUrl":"u","sha256":"ab"})", false},
        {R"({"version":"0.3.0","downloadUrl":null,"sha256":"ab"})", false},
        {R"("0.3.0")", false},
    };
    for (const auto& c : cases) {
        auto info = json::read_record<UpdateInfo>(std::string_view(c.body));
        EXPECT_EQ(info.has_value(), c.readable) << c.body;
        // Every readable case carries the same three values, so one set of checks covers both
        // forms.
        if (info) {
            EXPECT_EQ(info->version, "0.3.0");
            EXPECT_EQ(info->downloadUrl, "https://d/x");
            EXPECT_EQ(info->sha256, "ab");
        }
    }
}

TEST(UpdateStatus, WritesAllSixKeysWithNullsForAbsentValues) {
    UpdateStatus status;
    // The expected text lists the keys alphabetically and writes absent optional values as null
    // rather than leaving them out; a default record already carries current version 0.2.0.
    EXPECT_EQ(to_json(status).dump(),
              R"({"current_version":"0.2.0","download_url":null,"error":null,"last_check":null,)"
              R"("latest_version":null,"update_available":false})");
}

TEST(UpdateStatus, FromAnswerFollowsTheComparison) {
    struct Case {
        const char* version;
        bool available;
    };
    // Availability follows version_gt against 0.2.0: equal and older versions give false, and a
    // download URL appears only when the version is newer.
    for (const auto& c : {Case{"0.2.0", false}, Case{"0.1.9", false}, Case{"0.3.0", true}}) {
        auto status = status_from_answer(
            fmt::format(R"({{"version":"{}","downloadUrl":"https://d/agent","sha256":"00"}})", c.version));
        EXPECT_EQ(status.latest_version, c.version);
        EXPECT_EQ(status.update_available, c.available);
        EXPECT_EQ(status.download_url, c.available ? std::optional<std::string>("https://d/agent") : std::nullopt);
        EXPECT_EQ(status.error, std::nullopt);
        EXPECT_TRUE(status.last_check.has_value());
    }
    // A body that is not JSON still yields a record, with the error set and no latest version.
    auto unreadable = status_from_answer("<html>Not Found</html>");
    ASSERT_TRUE(unreadable.error.has_value());
    EXPECT_TRUE(unreadable.error->starts_with("Parse error: ")) << *unreadable.error;
    EXPECT_EQ(unreadable.latest_version, std::nullopt);
    EXPECT_FALSE(unreadable.update_available);
}

TEST(UpdateStatus, LastCheckIsWholeSecondsAndZeroBeforeTheEpoch) {
    using namespace std::chrono;
    // Milliseconds are cut off, not rounded: 1'700'000'000'999 ms gives 1700000000, and a time
    // before the epoch gives "0".
    EXPECT_EQ(unix_seconds(system_clock::time_point(milliseconds(1'700'000'000'999))), "1700000000");
    EXPECT_EQ(unix_seconds(system_clock::time_point(seconds(-5))), "0");
}

TEST(LatestAddress, FormatsTheBaseAsGiven) {
    // The base is joined without touching slashes, so a trailing slash doubles and an empty base
    // leaves only the path.
    EXPECT_EQ(latest_address("https://u.example/"),
              fmt::format("https://u.example//api/agent/latest?platform=linux&arch={}", arch));
    EXPECT_EQ(latest_address(""), fmt::format("/api/agent/latest?platform=linux&arch={}", arch));
}

}  // namespace
}  // namespace vantrel::updater
