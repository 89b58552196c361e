/*
 * Formats times as fixed-width HTTP dates. format_http_date fills exactly 29 bytes at fixed
 * offsets from a UTC broken-down time, and http_date_now caches its result per thread, formatting
 * again only when time() reaches another second.
 */
#include "http/detail/date.hpp"

#include <cstring>

namespace vantrel::http::detail {

void format_http_date(std::time_t t, char (&out)[29]) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&t, &tm);
    // Writes exactly two digits and drops higher ones; the year 2024 goes in as put2(20) and then
    // put2(24).
    auto put2 = [](char* p, int v) {
        p[0] = static_cast<char>('0' + v / 10 % 10);
        p[1] = static_cast<char>('0' + v % 10);
    };
    const int year = tm.tm_year + 1900;
    std::memcpy(out, days[tm.tm_wday % 7], 3);
    std::memcpy(out + 3, ", ", 2);
    put2(out + 5, tm.tm_mday);
    out[7] = ' ';
    std::memcpy(out + 8, months[tm.tm_mon % 12], 3);
    out[11] = ' ';
    put2(out + 12, year / 100);
    put2(out + 14, year % 100);
    out[16] = ' ';
    put2(out + 17, tm.tm_hour);
    out[19] = ':';
    put2(out + 20, tm.tm_min);
    out[22] = ':';
    put2(out + 23, tm.tm_sec);
    std::memcpy(out + 25, " GMT", 4);
}

std::string_view http_date_now() {
    // Starts at -1, so the first call on each thread formats.
    thread_local std::time_t cached = -1;
    thread_local char text[29];  // no terminating zero
    const std::time_t now = std::time(nullptr);
    if (now != cached) {
        format_http_date(now, text);
        cached = now;
    }
    // The view points into this thread's storage; a call in a later second overwrites it.
    return {text, sizeof text};
}

}  // namespace vantrel::http::detail
