/*
 * Supplies the certificate and key the TLS listener serves. ensure_certs tries an
 * environment-given pair, then a pair in the default directory, and generates a self-signed one
 * only when neither is complete. Generation makes an EC P-256 key and a version 3 certificate that
 * is its own issuer, with alternative names for the loopback addresses, signs it with SHA-256 and
 * encodes both as PEM in memory. generate_self_signed then writes the certificate before the key,
 * and removes the certificate again if the key cannot be written.
 */
#include "tls/certs.hpp"

#include <sys/stat.h>

#include <array>
#include <string>
#include <system_error>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "core/env.hpp"
#include "core/files.hpp"
#include "core/logging.hpp"
#include "tls/openssl.hpp"

namespace vantrel::tls {

namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr const char* kCommonName = "Tessarine Print Agent";
constexpr const char* kOrganization = "Tessarine";
constexpr const char* kSubjectAltNames = "DNS:localhost,IP:127.0.0.1,IP:::1";
constexpr const char* kNotBefore = "20240101000000Z";
constexpr const char* kNotAfter = "20341231000000Z";

spdlog::logger& log() { return logger("vantrel::tls"); }

// Follows symbolic links: a dangling link, or a path that cannot be looked up, does not exist.
bool path_exists(const fs::path& path) {
    // The error_code overload turns a failed lookup, such as a denied permission, into false
    // instead of an exception.
    std::error_code ec;
    return fs::exists(path, ec);
}

std::unexpected<Error> openssl_failure(std::string_view what) { return std::unexpected(openssl_error(what)); }

// The memory BIO's bytes are not null-terminated, so the length comes from the return value, and
// they are copied out before the BIO is freed.
Result<std::string> pem_of(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    if (size < 0 || data == nullptr) return fail("cannot read the PEM text back");
    return std::string(data, static_cast<std::size_t>(size));
}

struct Generated {
    std::string cert_pem;
    std::string key_pem;
};

Result<Generated> make_certificate() {
    PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return openssl_failure("cannot generate a P-256 key");

    X509Ptr cert(X509_new());
    if (!cert) return openssl_failure("cannot create a certificate");
    if (X509_set_version(cert.get(), X509_VERSION_3) != 1) return openssl_failure("cannot set the version");

    // A random positive serial of 128 bits, within the 20 octets certificates allow.
    std::array<unsigned char, 16> serial{};
    if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) return openssl_failure("no random serial");
    // Clearing the top bit keeps the DER integer positive, and setting the lowest bit keeps the
    // first byte nonzero, so the serial never loses its leading octet and is never zero: a first
    // random byte of 0x80 becomes 0x01.
    serial[0] &= 0x7f;
    serial[0] |= 0x01;
    // BN_bin2bn reads the bytes big-endian, so serial[0] is the most significant octet.
    std::unique_ptr<BIGNUM, Deleter<BN_free>> serial_bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
    if (!serial_bn || BN_to_ASN1_INTEGER(serial_bn.get(), X509_get_serialNumber(cert.get())) == nullptr)
        return openssl_failure("cannot set the serial number");

    X509_NAME* name = X509_get_subject_name(cert.get());
    const auto add_entry = [name](const char* field, const char* value) {
        return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value),
                                          -1, -1, 0) == 1;
    };
    if (!add_entry("CN", kCommonName) || !add_entry("O", kOrganization))
        return openssl_failure("cannot set the subject");
    // The issuer name is copied from the subject as it stands, so the subject entries must be
    // added before this call.
    if (X509_set_issuer_name(cert.get(), name) != 1) return openssl_failure("cannot set the issuer");

    // Both dates lie before 2050, so they are written as UTCTime, as certificates require.
    if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), kNotBefore) != 1 ||
        ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), kNotAfter) != 1)
        return openssl_failure("cannot set the validity");

    if (X509_set_pubkey(cert.get(), key.get()) != 1) return openssl_failure("cannot set the public key");

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is passed as both issuer and subject, so the extension is built against
    // itself; the nodb context has no configuration database.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509Ext san(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, kSubjectAltNames));
    if (!san || X509_add_ext(cert.get(), san.get(), -1) != 1)
        return openssl_failure("cannot set the subject alternative names");

    // Signing covers every field set above, so any change to the certificate after this line would
    // invalidate the signature.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return openssl_failure("cannot sign the certificate");

    Bio cert_bio(BIO_new(BIO_s_mem()));
    Bio key_bio(BIO_new(BIO_s_mem()));
    if (!cert_bio || !key_bio) return openssl_failure("out of memory");
    if (PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) return openssl_failure("cannot encode the certificate");
    // With no cipher and no passphrase the key is written as unencrypted PKCS#8; only the file
    // mode guards it.
    if (PEM_write_bio_PKCS8PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return openssl_failure("cannot encode the key");

    auto cert_pem = pem_of(cert_bio.get());
    if (!cert_pem) return std::unexpected(std::move(cert_pem.error()));
    auto key_pem = pem_of(key_bio.get());
    if (!key_pem) return std::unexpected(std::move(key_pem.error()));
    return Generated{std::move(*cert_pem), std::move(*key_pem)};
}

}  // namespace

Result<void> generate_self_signed(const fs::path& cert_path, const fs::path& key_path) {
    auto generated = make_certificate();
    if (!generated) return std::unexpected(std::move(generated.error()));

    // A bare file name has an empty parent, and that case is skipped; an existing directory is not
    // an error.
    if (const auto dir = cert_path.parent_path(); !dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected(Error(ec.message()));
    }
    // The certificate goes first so that a failed key write can be undone by removing it.
    if (auto written = write_file_atomically(cert_path, generated->cert_pem); !written) return written;
    // Owner-only from the first byte: the temporary file is created with these bits.
    if (auto written = write_file_atomically(key_path, generated->key_pem, S_IRUSR | S_IWUSR); !written) {
        // The certificate just placed belongs to a key that is now lost; without it the next start
        // generates a new pair instead of serving a certificate whose key does not match.
        std::error_code ignored;
        fs::remove(cert_path, ignored);
        return written;
    }

    log().info("Self-signed cert generated: {}", cert_path.string());
    log().info("To avoid browser warnings, use mkcert instead:");
    log().info("  mkcert -install && mkcert -cert-file {} -key-file {} localhost 127.0.0.1 ::1", cert_path.string(),
               key_path.string());
    return {};
}

Result<TlsCertPair> ensure_certs() {
    auto env_cert = env_text("TLS_CERT");
    auto env_key = env_text("TLS_KEY");
    // Both variables must be set; with only one set, the code falls back to the default directory
    // without a warning.
    if (env_cert && env_key) {
        // Only existence is checked, not whether the files parse or whether the key matches the
        // certificate.
        if (path_exists(*env_cert) && path_exists(*env_key)) {
            log().info("Using TLS certs from env: {} / {}", *env_cert, *env_key);
            return TlsCertPair{*env_cert, *env_key};
        }
        log().warn("TLS_CERT/TLS_KEY set but files not found, falling back");
    }

    TlsCertPair pair{fs::path(default_cert_dir) / "cert.pem", fs::path(default_cert_dir) / "key.pem"};
    // If just one of the two files is present, the pair counts as missing and a new pair is
    // generated for both paths.
    if (path_exists(pair.cert_path) && path_exists(pair.key_path)) {
        log().info("Using existing TLS certs from {}/", default_cert_dir);
        return pair;
    }

    log().info("No TLS certs found, generating self-signed for localhost...");
    if (auto generated = generate_self_signed(pair.cert_path, pair.key_path); !generated)
        return std::unexpected(std::move(generated.error()));
    return pair;
}

}  // namespace vantrel::tls
