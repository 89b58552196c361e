#pragma once

// Test material made with OpenSSL (keys, certificates, PEM text) and a readable summary of a
// certificate, shared by the TLS unit tests and the HTTPS integration tests.

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace vantrel::test {

struct X509Free {
    void operator()(X509* p) const noexcept { X509_free(p); }
};
struct PKeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

KeyPtr make_ec_key();
KeyPtr make_rsa_key();
// A certificate for `key` named `cn`, signed by `issuer_key` under `issuer` (self-signed when null).
CertPtr make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer = nullptr, EVP_PKEY* issuer_key = nullptr,
                  bool ca = false);

std::string cert_pem(X509* cert);
std::string pkcs8_pem(EVP_PKEY* key);
// The key's own form: SEC1 ("EC PRIVATE KEY") or PKCS#1 ("RSA PRIVATE KEY").
std::string traditional_pem(EVP_PKEY* key);

// The labels of the PEM blocks of `text`, in order.
std::vector<std::string> pem_labels(const std::string& text);
CertPtr read_cert(const std::string& pem);
KeyPtr read_key(const std::string& pem);
// The public key in DER, to tell keys apart.
std::string public_der(EVP_PKEY* key);

// What the tests check of a certificate, in readable form.
struct CertSummary {
    long version = 0;                 // 2 for X.509 v3
    std::string subject;              // "CN=...,O=..." in order
    std::string issuer;
    std::vector<std::string> alt_names;  // "DNS:localhost", "IP:127.0.0.1", "IP:::1"
    std::string not_before;           // "2024-01-01 00:00:00"
    std::string not_after;
    std::string key_group;            // "prime256v1"
    std::string signature;            // "ecdsa-with-SHA256"
    bool self_signature_valid = false;
    bool has_key_usage = false;
    bool has_extended_key_usage = false;
    bool is_ca = false;

    bool operator==(const CertSummary&) const = default;
};
CertSummary summarize(X509* cert);

// The certificate the agent generates, as a summary.
CertSummary expected_self_signed();

std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);

}  // namespace vantrel::test
