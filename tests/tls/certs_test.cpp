/*
 * Tests generate_self_signed in a fresh temporary directory per test. A successful call writes a
 * matching PEM certificate and PKCS#8 key with the key at mode 0600, and each later call replaces
 * both with a new key. Failures report the system's reason and leave no certificate without its
 * key.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tls/certs.hpp"
#include "tls/tls_support.hpp"

namespace vantrel::tls {
namespace {

namespace fs = std::filesystem;
using namespace vantrel::test;

class GenerateSelfSigned : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "vantrel-tls-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        // config/certs does not exist yet, so every test also exercises creating it.
        cert_ = dir_ / "config" / "certs" / "cert.pem";
        key_ = dir_ / "config" / "certs" / "key.pem";
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_, cert_, key_;
};

TEST_F(GenerateSelfSigned, WritesTheCertificateOfThisMachineAndItsKey) {
    ASSERT_TRUE(generate_self_signed(cert_, key_));

    const auto cert_text = read_text(cert_);
    const auto key_text = read_text(key_);
    EXPECT_EQ(pem_labels(cert_text), std::vector<std::string>{"CERTIFICATE"});
    EXPECT_EQ(pem_labels(key_text), std::vector<std::string>{"PRIVATE KEY"});  // PKCS#8

    auto cert = read_cert(cert_text);
    auto key = read_key(key_text);
    // The assertion stops the test before .get() could be used on an empty result.
    ASSERT_TRUE(cert && key);
    EXPECT_EQ(summarize(cert.get()), expected_self_signed());
    // X509_check_private_key returns 1 only when the key matches the certificate's public key.
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);

    struct stat st{};
    ASSERT_EQ(::stat(key_.c_str(), &st), 0);
    // The mask keeps only the permission bits, dropping the file-type bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(GenerateSelfSigned, EachGenerationReplacesBothFilesWithANewKey) {
    ASSERT_TRUE(generate_self_signed(cert_, key_));
    // The public key in DER form identifies the key, so a different value after regeneration shows
    // a new key was made.
    const auto first_key = public_der(read_key(read_text(key_)).get());
    // A key file left group-readable by someone else is replaced, not reused with its bits.
    ASSERT_EQ(::chmod(key_.c_str(), 0644), 0);

    ASSERT_TRUE(generate_self_signed(cert_, key_));
    auto cert = read_cert(read_text(cert_));
    auto key = read_key(read_text(key_));
    ASSERT_TRUE(cert && key);
    EXPECT_NE(public_der(key.get()), first_key);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    struct stat st{};
    ASSERT_EQ(::stat(key_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing but the two files: the temporary files are gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(cert_.parent_path()), fs::directory_iterator()), 2);
}

TEST_F(GenerateSelfSigned, ADirectoryThatCannotBeMadeIsTheSystemsReason) {
    // A plain file named config blocks creating config/certs, so the failure comes from the system
    // as "Not a directory".
    write_text(dir_ / "config", "a plain file");
    auto r = generate_self_signed(cert_, key_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Not a directory");
    EXPECT_EQ(read_text(dir_ / "config"), "a plain file");
}

TEST_F(GenerateSelfSigned, AKeyThatCannotBeWrittenLeavesNoCertificateBehind) {
    // An old pair is in place; the key cannot be replaced because a directory holds its name.
    fs::create_directories(key_);
    write_text(cert_, "old certificate");
    auto r = generate_self_signed(cert_, key_);
    ASSERT_FALSE(r);
    EXPECT_FALSE(fs::exists(cert_)) << "a certificate without its key would be served with a wrong one";
    // The single remaining entry is the key.pem directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(cert_.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vantrel::tls
