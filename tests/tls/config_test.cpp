#include <gtest/gtest.h>

#include <sys/stat.h>

#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tls/config.hpp"
#include "tls/tls_support.hpp"

namespace vantrel::tls {
namespace {

namespace fs = std::filesystem;
using namespace vantrel::test;

struct SslCtxFree {
    void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
};
struct SslFree {
    void operator()(SSL* p) const noexcept { SSL_free(p); }
};

// What a client learns from a handshake with the server configuration, run in memory.
struct Handshake {
    bool ok = false;
    std::string alpn;
    std::string version;
    int chain_length = 0;
};

struct ClientHello {
    std::vector<std::string> alpn;  // none: no ALPN extension
    int min_version = 0;
    int max_version = 0;
};

Handshake handshake(SSL_CTX* server_ctx, const ClientHello& hello) {
    std::unique_ptr<SSL_CTX, SslCtxFree> client_ctx(SSL_CTX_new(TLS_client_method()));
    // Let the client offer old versions too, so that refusing them is the server's doing.
    SSL_CTX_set_security_level(client_ctx.get(), 0);
    SSL_CTX_set_cipher_list(client_ctx.get(), "DEFAULT:@SECLEVEL=0");
    if (hello.min_version) SSL_CTX_set_min_proto_version(client_ctx.get(), hello.min_version);
    if (hello.max_version) SSL_CTX_set_max_proto_version(client_ctx.get(), hello.max_version);
    std::unique_ptr<SSL, SslFree> client(SSL_new(client_ctx.get()));
    std::unique_ptr<SSL, SslFree> server(SSL_new(server_ctx));
    if (!hello.alpn.empty()) {
        std::string wire;
        for (const auto& p : hello.alpn) wire += static_cast<char>(p.size()) + p;
        SSL_set_alpn_protos(client.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
    }
    BIO* client_io = nullptr;
    BIO* server_io = nullptr;
    BIO_new_bio_pair(&client_io, 0, &server_io, 0);
    SSL_set_bio(client.get(), client_io, client_io);
    SSL_set_bio(server.get(), server_io, server_io);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());

    Handshake result;
    bool client_done = false, server_done = false;
    for (int round = 0; round < 20 && !(client_done && server_done); ++round) {
        for (auto [ssl, done] : {std::pair{client.get(), &client_done}, std::pair{server.get(), &server_done}}) {
            if (*done) continue;
            const int rc = SSL_do_handshake(ssl);
            if (rc == 1) {
                *done = true;
                continue;
            }
            const int err = SSL_get_error(ssl, rc);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                ERR_clear_error();
                return result;
            }
        }
    }
    result.ok = client_done && server_done;
    const unsigned char* alpn = nullptr;
    unsigned alpn_len = 0;
    SSL_get0_alpn_selected(client.get(), &alpn, &alpn_len);
    result.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_len);
    result.version = SSL_get_version(client.get());
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client.get());
    result.chain_length = chain ? sk_X509_num(chain) : 0;
    return result;
}

class LoadServerConfig : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ec_key_ = make_ec_key().release();
        ec_cert_ = make_cert(ec_key_, "localhost").release();
        rsa_key_ = make_rsa_key().release();
        rsa_cert_ = make_cert(rsa_key_, "localhost").release();
    }
    static void TearDownTestSuite() {
        X509_free(ec_cert_);
        EVP_PKEY_free(ec_key_);
        X509_free(rsa_cert_);
        EVP_PKEY_free(rsa_key_);
    }
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "vantrel-tls-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override { fs::remove_all(dir_); }

    Result<std::shared_ptr<boost::asio::ssl::context>> load(const std::string& cert, const std::string& key) {
        write_text(dir_ / "cert.pem", cert);
        write_text(dir_ / "key.pem", key);
        return load_server_config({dir_ / "cert.pem", dir_ / "key.pem"});
    }

    static inline EVP_PKEY* ec_key_ = nullptr;
    static inline X509* ec_cert_ = nullptr;
    static inline EVP_PKEY* rsa_key_ = nullptr;
    static inline X509* rsa_cert_ = nullptr;
    fs::path dir_;
};

TEST_F(LoadServerConfig, AcceptsTheThreeKeyFormsAndSkipsOtherBlocks) {
    struct Case {
        const char* name;
        std::string cert;
        std::string key;
    };
    const Case cases[] = {
        {"PKCS#8 EC", cert_pem(ec_cert_), pkcs8_pem(ec_key_)},
        {"SEC1", cert_pem(ec_cert_), traditional_pem(ec_key_)},
        {"PKCS#1", cert_pem(rsa_cert_), traditional_pem(rsa_key_)},
        {"PKCS#8 RSA", cert_pem(rsa_cert_), pkcs8_pem(rsa_key_)},
        {"other blocks and text around the key", cert_pem(ec_cert_),
         "notes\n" + cert_pem(rsa_cert_) + "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n" +
             pkcs8_pem(ec_key_) + "trailing words\n"},
    };
    for (const auto& c : cases) {
        auto config = load(c.cert, c.key);
        ASSERT_TRUE(config) << c.name << ": " << config.error().message();
        auto hs = handshake((*config)->native_handle(), {.alpn = {"h2", "http/1.1"}});
        EXPECT_TRUE(hs.ok) << c.name;
        EXPECT_EQ(hs.alpn, "h2") << c.name;
    }
}

TEST_F(LoadServerConfig, RefusesWhatCannotBeServed) {
    const auto ec_cert = cert_pem(ec_cert_);
    const auto ec_key = pkcs8_pem(ec_key_);
    struct Case {
        const char* name;
        std::string cert;
        std::string key;
        std::string error;  // the start of the message
    };
    const Case cases[] = {
        {"garbage key", ec_cert, "this is not a key\n", "no private key in "},
        {"empty key file", ec_cert, "", "no private key in "},
        {"two keys", ec_cert, ec_key + traditional_pem(ec_key_), "more than one private key in "},
        {"a key of other forms only", ec_cert, "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMAA=\n-----END ENCRYPTED PRIVATE KEY-----\n",
         "no private key in "},
        {"broken key block", ec_cert, "-----BEGIN PRIVATE KEY-----\nMIIB%%%\n-----END PRIVATE KEY-----\n", ""},
        {"key block of garbage", ec_cert, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", ""},
        {"key of another certificate", ec_cert, pkcs8_pem(rsa_key_), "private key refused"},
        {"no certificate", ec_key, ec_key, "no certificate in "},
        {"garbage certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", ec_key,
         "invalid certificate in "},
    };
    for (const auto& c : cases) {
        auto config = load(c.cert, c.key);
        ASSERT_FALSE(config) << c.name;
        EXPECT_TRUE(config.error().message().starts_with(c.error)) << c.name << ": " << config.error().message();
        // The files are only read.
        EXPECT_EQ(read_text(dir_ / "key.pem"), c.key) << c.name;
    }

    auto missing = load_server_config({dir_ / "none.pem", dir_ / "key.pem"});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos);

    // Paths that are no plain file are refused without blocking on them or reading them to the end.
    write_text(dir_ / "cert.pem", ec_cert);
    write_text(dir_ / "key.pem", ec_key);
    ASSERT_EQ(::mkfifo((dir_ / "fifo.pem").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir_ / "zero.pem");
    write_text(dir_ / "huge.pem", std::string((16 << 20) + 1, '\n') + ec_key);
    const struct {
        fs::path cert, key;
        const char* reason;
    } odd[] = {
        {dir_ / "fifo.pem", dir_ / "key.pem", "not a regular file"},
        {dir_ / "cert.pem", dir_ / "zero.pem", "not a regular file"},
        {dir_ / "cert.pem", dir_ / "huge.pem", "File too large"},
    };
    for (const auto& c : odd) {
        auto config = load_server_config({c.cert, c.key});
        ASSERT_FALSE(config) << c.reason;
        EXPECT_NE(config.error().message().find(c.reason), std::string::npos) << config.error().message();
    }
}

TEST_F(LoadServerConfig, ServesTheWholeChainInFileOrder) {
    auto ca_key = make_ec_key();
    auto ca = make_cert(ca_key.get(), "Test CA", nullptr, nullptr, true);
    auto leaf = make_cert(ec_key_, "localhost", ca.get(), ca_key.get());
    auto config = load(cert_pem(leaf.get()) + cert_pem(ca.get()), pkcs8_pem(ec_key_));
    ASSERT_TRUE(config) << config.error().message();
    auto hs = handshake((*config)->native_handle(), {});
    EXPECT_TRUE(hs.ok);
    EXPECT_EQ(hs.chain_length, 2);
}

TEST_F(LoadServerConfig, NegotiatesTls12And13AndOurProtocols) {
    auto config = load(cert_pem(ec_cert_), pkcs8_pem(ec_key_));
    ASSERT_TRUE(config) << config.error().message();
    struct Case {
        const char* name;
        ClientHello hello;
        std::optional<Handshake> expect;  // none: the handshake fails
    };
    const Case cases[] = {
        {"h2 and http/1.1", {.alpn = {"h2", "http/1.1"}}, Handshake{true, "h2", "TLSv1.3", 1}},
        {"our preference wins", {.alpn = {"http/1.1", "h2"}}, Handshake{true, "h2", "TLSv1.3", 1}},
        {"http/1.1 only", {.alpn = {"http/1.1"}}, Handshake{true, "http/1.1", "TLSv1.3", 1}},
        {"no ALPN", {}, Handshake{true, "", "TLSv1.3", 1}},
        {"unknown protocols only", {.alpn = {"spdy/3"}}, std::nullopt},
        {"TLS 1.2", {.alpn = {"h2"}, .max_version = TLS1_2_VERSION}, Handshake{true, "h2", "TLSv1.2", 1}},
        {"TLS 1.1", {.min_version = TLS1_VERSION, .max_version = TLS1_1_VERSION}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto hs = handshake((*config)->native_handle(), c.hello);
        if (!c.expect) {
            EXPECT_FALSE(hs.ok) << c.name;
            continue;
        }
        EXPECT_TRUE(hs.ok) << c.name;
        EXPECT_EQ(hs.alpn, c.expect->alpn) << c.name;
        EXPECT_EQ(hs.version, c.expect->version) << c.name;
    }
}

}  // namespace
}  // namespace vantrel::tls
