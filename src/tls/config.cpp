/*
 * Builds a Boost.Asio TLS server context from the certificate and key files of a TlsCertPair. Both
 * files are read whole and split into PEM blocks first; CERTIFICATE blocks become the chain in
 * file order, and the single block that private_key_form recognises becomes the key. Only after
 * both decode is the context created, limited to TLS 1.2 and 1.3, given select_alpn, and loaded
 * with chain and key, so a bad file fails before any context exists.
 */
#include "tls/config.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "core/files.hpp"
#include "tls/openssl.hpp"

namespace vantrel::tls {

namespace asio = boost::asio;
using namespace detail;

namespace {

// Our protocols in order of preference, in ALPN's wire form.
constexpr unsigned char kAlpnProtocols[] = "\x02h2\x08http/1.1";

// One block as PEM_read_bio returns it: label is the name from the BEGIN line and der is the
// decoded body; header lines are dropped.
struct PemBlock {
    std::string label;
    std::string der;
};

// A missing file becomes an error worded like the system's own missing-file message, so both cases
// read alike to the caller.
Result<std::string> read_whole(const std::filesystem::path& path) {
    auto text = read_file_if_present(path);
    if (!text) return fail("cannot read {}: {}", path.string(), text.error().message());
    if (!*text) return fail("cannot read {}: No such file or directory", path.string());
    return std::move(**text);
}

// Every PEM block of `text` in order; text around and between blocks is ignored.
Result<std::vector<PemBlock>> pem_blocks(const std::string& text, const std::filesystem::path& path) {
    // A read-only memory BIO over the caller's string, which stays alive for the whole call.
    Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return std::unexpected(openssl_error("out of memory"));
    std::vector<PemBlock> blocks;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        // Each successful call yields the next block and allocates name, header and data, each
        // released below with OPENSSL_free.
        const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &length);
        if (ok != 1) {
            // Running out of BEGIN lines shows up as a PEM NO_START_LINE error, which is the
            // normal end: empty text or text without blocks gives an empty list. Any other
            // failure, such as a broken body, fails the whole file.
            const unsigned long code = ERR_peek_last_error();
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                ERR_clear_error();  // the end of the text
                return blocks;
            }
            return std::unexpected(openssl_error(fmt::format("{} is not valid PEM", path.string())));
        }
        blocks.push_back({name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length))});
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
}

// The key form a block label names, as the EVP key type d2i_PrivateKey wants (0 for PKCS#8, which
// carries its own), or none for a block that holds no private key.
std::optional<int> private_key_form(std::string_view label) {
    // Any other label, including an encrypted PKCS#8 block, yields none, so load_server_config
    // skips that block.
    if (label == "PRIVATE KEY") return 0;
    if (label == "EC PRIVATE KEY") return EVP_PKEY_EC;
    if (label == "RSA PRIVATE KEY") return EVP_PKEY_RSA;
    return std::nullopt;
}

Result<PKey> decode_private_key(const PemBlock& block, int type) {
    const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
    const long length = static_cast<long>(block.der.size());
    // Type 0 marks PKCS#8: the structure names its own algorithm, so it is decoded in two steps
    // instead of with a fixed type.
    if (type == 0) {
        Pkcs8Info info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length));
        if (!info) return std::unexpected(openssl_error("invalid PKCS#8 private key"));
        PKey key(EVP_PKCS82PKEY(info.get()));
        if (!key) return std::unexpected(openssl_error("unsupported PKCS#8 private key"));
        return key;
    }
    PKey key(d2i_PrivateKey(type, nullptr, &p, length));
    if (!key) return std::unexpected(openssl_error(fmt::format("invalid {}", block.label)));
    return key;
}

// RFC 7301: the server picks by its own preference; a client that offers ALPN but none of ours gets
// the no_application_protocol alert.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
    // Our list is passed first, so the first of our protocols that the client also offers wins.
    // sizeof minus one leaves out the literal's terminating NUL.
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, kAlpnProtocols, sizeof kAlpnProtocols - 1, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> load_server_config(const TlsCertPair& pair) {
    auto cert_text = read_whole(pair.cert_path);
    if (!cert_text) return std::unexpected(std::move(cert_text.error()));
    auto key_text = read_whole(pair.key_path);
    if (!key_text) return std::unexpected(std::move(key_text.error()));

    auto cert_blocks = pem_blocks(*cert_text, pair.cert_path);
    if (!cert_blocks) return std::unexpected(std::move(cert_blocks.error()));
    std::vector<X509Ptr> chain;
    for (const auto& block : *cert_blocks) {
        // Blocks with other labels, such as a key kept in the same file, are passed over. File
        // order is kept, so the first certificate is the one served as the leaf.
        if (block.label != "CERTIFICATE") continue;
        const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
        X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
        if (!cert) return std::unexpected(openssl_error(fmt::format("invalid certificate in {}", pair.cert_path.string())));
        chain.push_back(std::move(cert));
    }
    if (chain.empty()) return fail("no certificate in {}", pair.cert_path.string());

    auto key_blocks = pem_blocks(*key_text, pair.key_path);
    if (!key_blocks) return std::unexpected(std::move(key_blocks.error()));
    const PemBlock* key_block = nullptr;
    int key_type = 0;
    // The loop runs over every block instead of stopping at the first key, so a second key
    // anywhere in the file is reported. key_block points into key_blocks, which lives until the
    // function ends.
    for (const auto& block : *key_blocks) {
        auto type = private_key_form(block.label);
        if (!type) continue;
        if (key_block != nullptr) return fail("more than one private key in {}", pair.key_path.string());
        key_block = &block;
        key_type = *type;
    }
    if (key_block == nullptr) return fail("no private key in {}", pair.key_path.string());
    auto key = decode_private_key(*key_block, key_type);
    if (!key) return fail("{}: {}", pair.key_path.string(), key.error().message());

    std::shared_ptr<asio::ssl::context> context;
    // The Asio context constructor reports failure by throwing, so the exception is turned into an
    // error result here.
    try {
        context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    } catch (const std::exception& e) {
        return fail("cannot create the TLS context: {}", e.what());
    }
    SSL_CTX* ctx = context->native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
        return std::unexpected(openssl_error("cannot limit the TLS versions"));
    // No client certificate is requested or checked.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);

    // The add1 call and SSL_CTX_use_certificate take their own references, so the context stays
    // valid after the local X509 handles are freed on return.
    if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1)
        return std::unexpected(openssl_error(fmt::format("certificate refused ({})", pair.cert_path.string())));
    for (std::size_t i = 1; i < chain.size(); ++i)
        if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1)
            return std::unexpected(openssl_error(fmt::format("chain certificate refused ({})", pair.cert_path.string())));
    // A key of another type than the certificate's lands in a slot of its own without a word: check
    // that the two belong together, or every handshake would fail.
    if (SSL_CTX_use_PrivateKey(ctx, key->get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
        return std::unexpected(openssl_error(fmt::format("private key refused ({})", pair.key_path.string())));
    return context;
}

}  // namespace vantrel::tls
