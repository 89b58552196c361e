#pragma once

#include <filesystem>

#include "core/error.hpp"

namespace vantrel::tls {

// Where the HTTPS listener finds its certificate (PEM) and private key (PEM).
struct TlsCertPair {
    std::filesystem::path cert_path;
    std::filesystem::path key_path;
};

// The kept pair, relative to the working directory.
inline constexpr const char* default_cert_dir = "config/certs";

// Finds the pair to serve: TLS_CERT and TLS_KEY when both are set and both paths exist, else the
// default pair when both files exist, else a freshly generated self-signed pair at the default paths.
// The files' contents are not looked at.
Result<TlsCertPair> ensure_certs();

// Makes a self-signed certificate for this machine (localhost, 127.0.0.1, ::1) with a new P-256 key
// and writes both files, each replaced atomically, the key owner-only from its creation. On failure no
// certificate is left in place without the key made with it.
Result<void> generate_self_signed(const std::filesystem::path& cert_path, const std::filesystem::path& key_path);

}  // namespace vantrel::tls
