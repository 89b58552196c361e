#pragma once

#include <ctime>
#include <string_view>

namespace vantrel::http::detail {

// The IMF-fixdate of a time ("Sun, 06 Nov 1994 08:49:37 GMT"), 29 characters without a terminating zero.
void format_http_date(std::time_t t, char (&out)[29]);

// The current time as an HTTP date, formatted once a second per thread.
std::string_view http_date_now();

}  // namespace vantrel::http::detail
