/*
 * Sends one HTTP request through libcurl's easy interface and collects the status, negotiated
 * version, headers and body into an HttpReply. While curl_easy_perform runs, two callbacks fill
 * the reply: on_body appends body bytes, and on_header parses header lines. A transport failure is
 * stored as text in error instead of being thrown.
 */
#include "support/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace vantrel::test {

std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return std::nullopt;
}

namespace {

// Returning size*n tells libcurl that every byte was taken; any other value aborts the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    static_cast<HttpReply*>(user)->body.append(data, size * n);
    return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    std::string_view line(data, size * n);
    auto colon = line.find(':');
    auto* reply = static_cast<HttpReply*>(user);
    if (line.starts_with("HTTP/")) {
        reply->headers.clear();  // a new response (e.g. after 100 Continue)
    } else if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        // Names are lower-cased, so header() matches whatever case the server sent.
        std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.remove_suffix(1);
        reply->headers.emplace_back(std::move(name), std::string(value));
    }
    return size * n;
}

}  // namespace

HttpReply http_call(const HttpCall& call) {
    HttpReply reply;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    // curl_slist_append returns the new list head, so ownership is released into each call and
    // taken back from its result.
    for (const auto& h : call.headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));
    // No "Expect: 100-continue" round trip for large bodies.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
    // NOSIGNAL keeps libcurl's timeouts from using signals in a test process that runs other
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
    long version = CURL_HTTP_VERSION_1_1;
    if (call.http2_prior_knowledge) version = CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
    // When both flags are set, offer_h2 wins over http2_prior_knowledge.
    if (call.offer_h2) version = CURL_HTTP_VERSION_2TLS;
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, version);
    if (call.ca_file) {
        curl_easy_setopt(c, CURLOPT_CAINFO, call.ca_file->c_str());
        // Clearing CAPATH leaves the given file as the only source of trusted certificates.
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    // HEAD uses NOBODY so that libcurl does not wait for a body. Other methods besides GET are
    // sent verbatim with CUSTOMREQUEST.
    if (call.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (call.method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    }
    if (call.body) {
        // The explicit size lets bodies that contain zero bytes pass intact. libcurl reads the
        // body from call, which outlives curl_easy_perform.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
    }
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
    // status stays 0 when no response arrived.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &reply.version);
    return reply;
}

}  // namespace vantrel::test
