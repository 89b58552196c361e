#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::test {

struct HttpCall {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "name: value"
    std::optional<std::string> body;
    bool http2_prior_knowledge = false;
    // HTTPS: the certificate file to trust, and whether ALPN offers "h2" before "http/1.1".
    std::optional<std::string> ca_file;
    bool offer_h2 = false;
};

struct HttpReply {
    long status = 0;  // 0 when no reply came
    long version = 0; // CURL_HTTP_VERSION_1_1 or CURL_HTTP_VERSION_2_0
    std::string error;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in arrival order
    std::string body;

    // The first value of a header, or none.
    std::optional<std::string> header(std::string_view name) const;
};

// One request over a fresh connection with libcurl.
HttpReply http_call(const HttpCall& call);

}  // namespace vantrel::test
