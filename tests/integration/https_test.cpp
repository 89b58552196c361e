// The HTTPS side of the real agent binary: certificate set-up in its working directory, the
// fallback to HTTP alone, and what a TLS client meets on the HTTPS port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/agent_process.hpp"
#include "support/http_client.hpp"
#include "tls/tls_support.hpp"

namespace vantrel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Matched as substrings of the agent's captured stdout, so the wording and the leading space must
// match the agent exactly.
constexpr const char* kGenerating = " INFO vantrel::tls: No TLS certs found, generating self-signed for localhost...";
constexpr const char* kFallback = " WARN vantrel::tls: TLS_CERT/TLS_KEY set but files not found, falling back";
constexpr const char* kExisting = " INFO vantrel::tls: Using existing TLS certs from config/certs/";

// The two spaces after HTTP are part of the agent's banner; a single space would never match.
std::string http_banner(std::uint16_t port) { return fmt::format("Vantrel HTTP  on http://localhost:{}\n", port); }
std::string https_banner(std::uint16_t port) { return fmt::format("Vantrel HTTPS on https://localhost:{}\n", port); }

// True once a TCP connection to the port succeeds, trying for a few seconds.
bool accepts(std::uint16_t port) {
    // 250 attempts with a 20 ms pause each give up after about five seconds plus connect time.
    for (int attempt = 0; attempt < 250; ++attempt) {
        // A new socket each attempt, since a socket whose connect failed is not reused for another
        // try.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        // Closed at once; the agent sees a connection that sends nothing.
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Every start gets its own two ports; NO_TLS and the certificate variables are cleared unless set.
struct Start {
    // Applied over Agent's defaults: an entry with the same name replaces the default value, any
    // other is added.
    std::vector<std::pair<std::string, std::string>> env;
    // Handed to AgentProcess with a directory path. The tests create the agent's files under that
    // path before it starts.
    std::function<void(const fs::path&)> prepare;
};

struct Agent {
    // Both ports are chosen in member initialisers declared before process, so they exist when the
    // process lambda reads them. Reordering these members would start the agent on uninitialised
    // ports.
    std::uint16_t port = free_port();
    std::uint16_t tls_port = free_port();
    AgentProcess process;

    explicit Agent(Start start)
        : process([&] {
              // NO_COLOR keeps escape codes out of the logs the tests match exactly. Unsetting
              // UPDATE_SERVER_URL makes updateServerConfigured false, and unsetting SPDLOG_LEVEL
              // keeps INFO lines visible.
              AgentProcess::Options o{.env = {{"VANTREL_PORT", std::to_string(port)},
                                              {"VANTREL_TLS_PORT", std::to_string(tls_port)},
                                              {"NO_COLOR", "1"}},
                                      .unset = {"NO_TLS", "TLS_CERT", "TLS_KEY", "SPDLOG_LEVEL", "UPDATE_SERVER_URL"},
                                      .prepare = std::move(start.prepare)};
              // A caller's variable overrides a default of the same name. For example,
              // VANTREL_TLS_PORT replaces the free port chosen above, though the tls_port field
              // keeps its own value.
              for (auto& [name, value] : start.env) {
                  auto same = std::ranges::find(o.env, name, &std::pair<std::string, std::string>::first);
                  if (same != o.env.end()) same->second = value;
                  else o.env.emplace_back(name, value);
              }
              return o;
          }()) {}

    // The HTTPS listener is bound just after its banner: wait for both.
    bool wait_https() { return process.wait_stdout(https_banner(tls_port)) && accepts(tls_port); }
    // Used when TLS setup fails: the warning ending "running HTTP only" is awaited before the
    // plain banner.
    bool wait_http_only() { return process.wait_stdout("running HTTP only\n") && process.wait_stdout(http_banner(port)); }
    fs::path path(const fs::path& relative) const { return process.dir() / relative; }

    // The client verifies against ca_file, the self-signed certificate itself, and checks that the
    // host matches the certificate. offer_h2 controls whether HTTP/2 is offered through ALPN.
    HttpReply https(const std::string& ca_file, bool offer_h2, const std::string& host = "127.0.0.1") const {
        return http_call({.url = fmt::format("https://{}:{}/api/update/info", host, tls_port),
                          .ca_file = ca_file,
                          .offer_h2 = offer_h2});
    }
    HttpReply http() const { return http_call({.url = fmt::format("http://127.0.0.1:{}/api/update/info", port)}); }
};

// Positions of `lines` in `text`; each must follow the one before.
::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& lines) {
    // at moves past the end of each match, so a line must appear after the previous one. An empty
    // string matches in place; this is how one case checks only the generation line.
    std::size_t at = 0;
    for (const auto& line : lines) {
        auto found = text.find(line, at);
        // The whole text is attached, so a failed order shows what the agent actually printed.
        if (found == std::string::npos) return ::testing::AssertionFailure() << "missing in order: " << line << "\n" << text;
        at = found + line.size();
    }
    return ::testing::AssertionSuccess();
}

// The certificate the HTTPS port presents, fetched without checking it.
CertPtr served_certificate(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    CertPtr cert;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // The context is fresh and no verification is set, so the handshake succeeds with a
        // self-signed certificate.
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        // The get1 call adds a reference, so the certificate owned by cert survives SSL_free
        // below. cert stays empty if either connect or the handshake fails.
        if (SSL_connect(ssl) == 1) cert.reset(SSL_get1_peer_certificate(ssl));
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    ::close(fd);
    return cert;
}

std::string der(X509* cert) {
    unsigned char* out = nullptr;
    // With out null, i2d_X509 allocates the buffer, which is freed after copying. A non-positive
    // length yields an empty string, and comparing DER compares the certificates byte for byte.
    const int n = i2d_X509(cert, &out);
    std::string s(reinterpret_cast<char*>(out), static_cast<std::size_t>(n > 0 ? n : 0));
    OPENSSL_free(out);
    return s;
}

mode_t mode_of(const fs::path& p) {
    struct stat st{};
    // Only the permission bits, so 0600 can be compared directly. A missing file gives 0 and fails
    // such a check.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// A valid pair written to `dir` under the given names.
void write_pair(const fs::path& cert, const fs::path& key) {
    // A fresh EC key and a certificate for localhost. Parent directories are created for each path
    // separately, because the two may differ.
    auto k = make_ec_key();
    auto c = make_cert(k.get(), "localhost");
    fs::create_directories(cert.parent_path());
    fs::create_directories(key.parent_path());
    write_text(cert, cert_pem(c.get()));
    write_text(key, pkcs8_pem(k.get()));
}

TEST(Https, FirstStartGeneratesTheCertificateThenServesIt) {
    Agent agent({});
    ASSERT_TRUE(agent.wait_https()) << agent.process.out();
    const auto out = agent.process.out();
    // The HTTP banner comes first: the plain server is up before the certificate is generated, and
    // HTTPS starts only after.
    EXPECT_TRUE(in_order(out, {http_banner(agent.port), kGenerating,
                               " INFO vantrel::tls: Self-signed cert generated: config/certs/cert.pem",
                               " INFO vantrel::tls: To avoid browser warnings, use mkcert instead:",
                               " INFO vantrel::tls:   mkcert -install && mkcert -cert-file config/certs/cert.pem "
                               "-key-file config/certs/key.pem localhost 127.0.0.1 ::1\n",
                               https_banner(agent.tls_port)}));
    // The generated key is readable by its owner only.
    EXPECT_EQ(mode_of(agent.path("config/certs/key.pem")), 0600u);
    ASSERT_TRUE(fs::exists(agent.path("config/certs/cert.pem")));

    const auto ca = agent.path("config/certs/cert.pem").string();
    auto served = served_certificate(agent.tls_port);
    ASSERT_TRUE(served);
    EXPECT_EQ(summarize(served.get()), expected_self_signed());
    // The certificate on the wire is byte-identical to the one written to disk.
    EXPECT_EQ(der(served.get()), der(read_cert(read_text(ca)).get()));

    // ALPN decides the protocol; both serve the same routes as the plain port.
    for (bool h2 : {false, true}) {
        auto reply = agent.https(ca, h2);
        EXPECT_EQ(reply.status, 200) << reply.error;
        // The version code curl reports shows which protocol ALPN settled on.
        EXPECT_EQ(reply.version, h2 ? 3L /* CURL_HTTP_VERSION_2_0 */ : 2L /* CURL_HTTP_VERSION_1_1 */);
        EXPECT_EQ(reply.body, R"({"currentVersion":"0.2.0","updateServerConfigured":false})");
        // The TLS port sends the same CORS header as the plain one.
        EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    }
    // By name as well; an address the certificate does not name is refused by the client.
    EXPECT_EQ(agent.https(ca, true, "localhost").status, 200);
    auto mismatch = agent.https(ca, true, "127.0.0.2");
    EXPECT_EQ(mismatch.status, 0);
    EXPECT_NE(mismatch.error, "");
}

TEST(Https, SecondStartServesTheKeptCertificate) {
    Agent first({});
    ASSERT_TRUE(first.wait_https()) << first.process.out();
    const auto kept = first.path("config/certs");
    const auto cert_text = read_text(kept / "cert.pem");

    // The second agent gets its own directory; the first one's certificates are copied into it
    // before start.
    Agent second({.prepare = [&](const fs::path& dir) {
        fs::create_directories(dir / "config");
        fs::copy(kept, dir / "config/certs");
    }});
    ASSERT_TRUE(second.wait_https()) << second.process.out();
    EXPECT_TRUE(in_order(second.process.out(), {kExisting, https_banner(second.tls_port)}));
    // Reusing the kept pair means the generation message never appears.
    EXPECT_EQ(second.process.out().find("generating"), std::string::npos);
    auto served = served_certificate(second.tls_port);
    ASSERT_TRUE(served);
    EXPECT_EQ(der(served.get()), der(read_cert(cert_text).get()));
    // The existing certificate file is not rewritten on reuse.
    EXPECT_EQ(read_text(second.path("config/certs/cert.pem")), cert_text);
}

TEST(Https, ACertificateWithoutItsKeyIsReplacedWithANewPair) {
    Agent agent({.prepare = [](const fs::path& dir) {
        fs::create_directories(dir / "config/certs");
        // A certificate with no key beside it is treated as absent.
        write_text(dir / "config/certs/cert.pem", "old certificate\n");
    }});
    ASSERT_TRUE(agent.wait_https()) << agent.process.out();
    EXPECT_NE(agent.process.out().find(kGenerating), std::string::npos);
    auto cert = read_cert(read_text(agent.path("config/certs/cert.pem")));
    auto key = read_key(read_text(agent.path("config/certs/key.pem")));
    ASSERT_TRUE(cert && key);
    // The new certificate and key belong together. Returns 1 only when the key matches the
    // certificate's public key.
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    EXPECT_EQ(mode_of(agent.path("config/certs/key.pem")), 0600u);
}

TEST(Https, CertificateVariables) {
    struct Case {
        const char* name;
        // The environment pair is used only when both variables name existing files. Setting one
        // alone is ignored silently. Setting both with either file unusable (missing, empty or a
        // dangling link) warns and generates a pair under config/certs instead.
        std::optional<std::string> cert, key;  // as set; none: unset
        bool warns;
        bool uses_env;
    };
    // "pair/" holds a valid pair written before the start; "config/certs" starts empty.
    const Case cases[] = {
        {"cert only", "pair/cert.pem", {}, false, false},
        {"key only", {}, "pair/key.pem", false, false},
        {"key file missing", "pair/cert.pem", "pair/none.pem", true, false},
        {"both empty", "", "", true, false},
        {"dangling link", "pair/cert.pem", "pair/dangling.pem", true, false},
        {"both files there", "pair/cert.pem", "pair/key.pem", false, true},
    };
    for (const auto& c : cases) {
        // Every case starts from the same directory: a valid pair under pair/ and a link to a file
        // that does not exist.
        Start start{.prepare = [](const fs::path& dir) {
            write_pair(dir / "pair/cert.pem", dir / "pair/key.pem");
            fs::create_symlink(dir / "pair/nothing.pem", dir / "pair/dangling.pem");
        }};
        // Only variables set here reach the agent; Agent unsets the rest.
        if (c.cert) start.env.emplace_back("TLS_CERT", *c.cert);
        if (c.key) start.env.emplace_back("TLS_KEY", *c.key);
        Agent agent(std::move(start));
        ASSERT_TRUE(agent.wait_https()) << c.name << '\n' << agent.process.out();
        const auto out = agent.process.out();
        EXPECT_EQ(out.find(kFallback) != std::string::npos, c.warns) << c.name << '\n' << out;
        if (c.uses_env) {
            EXPECT_NE(out.find(" INFO vantrel::tls: Using TLS certs from env: pair/cert.pem / pair/key.pem\n"),
                      std::string::npos)
                << out;
            // With the environment pair in use, config/ is never created.
            EXPECT_FALSE(fs::exists(agent.path("config"))) << c.name;
            auto served = served_certificate(agent.tls_port);
            ASSERT_TRUE(served);
            EXPECT_EQ(der(served.get()), der(read_cert(read_text(agent.path("pair/cert.pem"))).get()));
        } else {
            // Without a warning, the empty string matches at once, so only the generation line is
            // checked.
            EXPECT_TRUE(in_order(out, {c.warns ? kFallback : "", kGenerating})) << c.name;
            EXPECT_TRUE(fs::exists(agent.path("config/certs/key.pem"))) << c.name;
        }
    }
}

TEST(Https, UnusableMaterialLeavesHttpAlone) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        std::string reason;  // in the warning's brackets
        std::string key_text;  // the key file as it must stay, when there is one
    };
    // Writes a valid pair, then overwrites the key unless key_text is empty; an empty key_text
    // keeps the valid key.
    auto pair_with_key = [](std::string key_text) {
        return [key_text](const fs::path& dir) {
            write_pair(dir / "config/certs/cert.pem", dir / "config/certs/key.pem");
            if (!key_text.empty()) write_text(dir / "config/certs/key.pem", key_text);
        };
    };
    auto key = make_ec_key();
    // The same key written twice, once as PKCS#8 and once in traditional PEM, is counted as two
    // keys and refused.
    const std::string two_keys = pkcs8_pem(key.get()) + traditional_pem(key.get());
    const Case cases[] = {
        {"garbage key", pair_with_key("garbage\n"), "no private key in config/certs/key.pem", "garbage\n"},
        {"two keys", pair_with_key(two_keys), "more than one private key in config/certs/key.pem", two_keys},
        {"config is a plain file", [](const fs::path& dir) { write_text(dir / "config", "x"); }, "Not a directory", ""},
    };
    for (const auto& c : cases) {
        Agent agent({.prepare = c.prepare});
        ASSERT_TRUE(agent.wait_http_only()) << c.name << '\n' << agent.process.out();
        const auto out = agent.process.out();
        EXPECT_NE(out.find(fmt::format(" WARN vantrel: TLS setup failed ({}), running HTTP only\n", c.reason)),
                  std::string::npos)
            << c.name << '\n' << out;
        // No HTTPS banner means the TLS port never opened. The plain port still answers.
        EXPECT_EQ(out.find("Vantrel HTTPS"), std::string::npos) << c.name;
        EXPECT_EQ(agent.http().status, 200) << c.name;
        if (!c.key_text.empty()) {
            // A rejected key file is left exactly as it was found.
            EXPECT_EQ(read_text(agent.path("config/certs/key.pem")), c.key_text) << c.name;
        }
    }
}

TEST(Https, NoTlsLooksAtNoFile) {
    // NO_TLS counts even when empty. The plain-file config that breaks TLS setup elsewhere is
    // never touched, so no TLS line is logged at all.
    Agent agent({.env = {{"NO_TLS", ""}}, .prepare = [](const fs::path& dir) { write_text(dir / "config", "x"); }});
    ASSERT_TRUE(agent.process.wait_stdout(http_banner(agent.port)));
    EXPECT_EQ(agent.http().status, 200);
    const auto out = agent.process.out();
    EXPECT_EQ(out.find("TLS"), std::string::npos) << out;
    EXPECT_EQ(out.find("HTTPS"), std::string::npos) << out;
}

TEST(Https, AnOccupiedHttpsPortEndsBothServers) {
    // Holds the port the way another program would.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port; getsockname then reads back which one it chose.
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    const auto held = ntohs(addr.sin_port);

    // The agent is told to use the held port, and the field follows so both agree.
    Agent agent({.env = {{"VANTREL_TLS_PORT", std::to_string(held)}}});
    agent.tls_port = held;
    // The agent exits with status 0 after the bind failure. The HTTPS banner is printed before the
    // bind error, and the plain server stops too, so the later HTTP call gets no status.
    EXPECT_EQ(agent.process.wait_exit(), 0) << agent.process.out();
    EXPECT_TRUE(in_order(agent.process.out(), {http_banner(agent.port), https_banner(held),
                                               "ERROR vantrel: HTTPS server error: Address already in use\n"}));
    EXPECT_EQ(agent.http().status, 0);
    ::close(holder);
}

}  // namespace
}  // namespace vantrel::test
