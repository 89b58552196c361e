#include "tls/tls_support.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace vantrel::test {

namespace {

struct BioFree {
    void operator()(BIO* p) const noexcept { BIO_free_all(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

std::string drain(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string name_text(const X509_NAME* name) {
    std::string out;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(e);
        if (!out.empty()) out += ',';
        out += OBJ_nid2sn(nid);
        out += '=';
        out.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                   static_cast<std::size_t>(ASN1_STRING_length(value)));
    }
    return out;
}

std::string time_text(const ASN1_TIME* t) {
    std::tm tm{};
    check(ASN1_TIME_to_tm(t, &tm) == 1, "ASN1_TIME_to_tm");
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Dotted quad for IPv4; eight unabbreviated hexadecimal groups for IPv6.
std::string ip_text(const ASN1_OCTET_STRING* ip) {
    const unsigned char* p = ASN1_STRING_get0_data(ip);
    const int n = ASN1_STRING_length(ip);
    if (n == 4) return fmt::format("{}.{}.{}.{}", p[0], p[1], p[2], p[3]);
    std::string out;
    for (int i = 0; i + 1 < n; i += 2) out += fmt::format("{}{:x}", i == 0 ? "" : ":", (p[i] << 8) | p[i + 1]);
    return out;
}

}  // namespace

KeyPtr make_ec_key() { return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }
KeyPtr make_rsa_key() { return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))); }

CertPtr make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
    CertPtr cert(X509_new());
    check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::rand()) + 1);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
    X509_set_pubkey(cert.get(), key);
    if (ca) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
    return cert;
}

std::string cert_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
    return drain(bio.get());
}

std::string pkcs8_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "pkcs8");
    return drain(bio.get());
}

std::string traditional_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "traditional");
    return drain(bio.get());
}

std::vector<std::string> pem_labels(const std::string& text) {
    std::vector<std::string> labels;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("-----BEGIN ") && line.ends_with("-----"))
            labels.push_back(line.substr(11, line.size() - 16));
    }
    return labels;
}

CertPtr read_cert(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return CertPtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

KeyPtr read_key(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string public_der(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(key, &der);
    check(n > 0, "i2d_PUBKEY");
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return out;
}

CertSummary summarize(X509* cert) {
    CertSummary s;
    s.version = X509_get_version(cert);
    s.subject = name_text(X509_get_subject_name(cert));
    s.issuer = name_text(X509_get_issuer_name(cert));
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
        if (n->type == GEN_DNS) {
            const ASN1_STRING* dns = n->d.dNSName;
            s.alt_names.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                                       static_cast<std::size_t>(ASN1_STRING_length(dns))));
        } else if (n->type == GEN_IPADD) {
            s.alt_names.push_back("IP:" + ip_text(n->d.iPAddress));
        } else {
            s.alt_names.push_back(fmt::format("other:{}", n->type));
        }
    }
    GENERAL_NAMES_free(names);
    s.not_before = time_text(X509_get0_notBefore(cert));
    s.not_after = time_text(X509_get0_notAfter(cert));
    EVP_PKEY* key = X509_get0_pubkey(cert);
    char group[64] = {};
    if (key != nullptr && EVP_PKEY_get_group_name(key, group, sizeof group, nullptr) == 1) s.key_group = group;
    s.signature = OBJ_nid2ln(X509_get_signature_nid(cert));
    s.self_signature_valid = key != nullptr && X509_verify(cert, key) == 1;
    s.has_key_usage = X509_get_ext_by_NID(cert, NID_key_usage, -1) >= 0;
    s.has_extended_key_usage = X509_get_ext_by_NID(cert, NID_ext_key_usage, -1) >= 0;
    s.is_ca = X509_check_ca(cert) != 0;
    return s;
}

CertSummary expected_self_signed() {
    return {.version = 2,
            .subject = "CN=Tessarine Print Agent,O=Tessarine",
            .issuer = "CN=Tessarine Print Agent,O=Tessarine",
            .alt_names = {"DNS:localhost", "IP:127.0.0.1", "IP:0:0:0:0:0:0:0:1"},
            .not_before = "2024-01-01 00:00:00",
            .not_after = "2034-12-31 00:00:00",
            .key_group = "prime256v1",
            .signature = "ecdsa-with-SHA256",
            .self_signature_valid = true,
            .has_key_usage = false,
            .has_extended_key_usage = false,
            .is_ca = false};
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace vantrel::test
