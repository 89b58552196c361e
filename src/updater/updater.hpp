#pragma once

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/json_reader.hpp"
#include "updater/http_get.hpp"

namespace vantrel::updater {

// The agent's own version, reported by every route and compared with the server's.
inline constexpr std::string_view current_version = VANTREL_VERSION;

// How this build names itself to the update server.
inline constexpr std::string_view platform = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view arch = "x64";
#elif defined(__aarch64__)
inline constexpr std::string_view arch = "arm64";
#elif defined(__i386__)
inline constexpr std::string_view arch = "x86";
#elif defined(__arm__)
inline constexpr std::string_view arch = "arm";
#else
inline constexpr std::string_view arch = "unknown";
#endif

// The update server's answer. The keys are the server's own: no snake_case alternatives.
struct UpdateInfo {
    std::string version;
    std::string downloadUrl;
    std::string sha256;  // read so that an answer without it is refused; not used otherwise
};

constexpr auto json_schema(std::type_identity<UpdateInfo>) {
    using namespace vantrel::json;
    return record<UpdateInfo>("UpdateInfo",
                              field("version", &UpdateInfo::version, required),
                              field("downloadUrl", &UpdateInfo::downloadUrl, required),
                              field("sha256", &UpdateInfo::sha256, required));
}

// The result of one check and the reply of the check route.
struct UpdateStatus {
    std::string current_version{updater::current_version};
    std::optional<std::string> latest_version;
    bool update_available = false;
    std::optional<std::string> download_url;
    std::optional<std::string> last_check;
    std::optional<std::string> error;
};

// Every key written, absent values as null.
nlohmann::json to_json(const UpdateStatus& status);

// True when version `a` is newer than `b`, comparing major, minor and patch numbers.
bool version_gt(std::string_view a, std::string_view b);

// The address asked for the newest version, the base taken exactly as given.
std::string latest_address(std::string_view base);

// Whole seconds since the Unix epoch as decimal text; "0" for moments before it.
std::string unix_seconds(std::chrono::system_clock::time_point moment);

// The status after a failed check, stamped with the current time.
UpdateStatus failed_status(std::string error);

// The status after the server answered with `body`, whatever the HTTP status was.
UpdateStatus status_from_answer(std::string_view body);

// Asks the server named by UPDATE_SERVER_URL for the newest version. Never fails: every failure is
// in the status's `error`. Waits for the server without holding a thread, and gives up on a server
// that sends nothing for `silence`, or when the check has taken `total` (a Network error, or a Parse
// error once the answer has begun).
boost::asio::awaitable<UpdateStatus> check_update(std::chrono::seconds silence = default_silence_limit,
                                                  std::chrono::seconds total = default_total_limit);

}  // namespace vantrel::updater
