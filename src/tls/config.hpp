#pragma once

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "core/error.hpp"
#include "tls/certs.hpp"

namespace vantrel::tls {

// The HTTPS server's TLS configuration, read once from the pair's files: every certificate block of
// the certificate file as the chain, in file order; the one private key of the key file (PKCS#8, SEC1
// or PKCS#1; blocks of other kinds are skipped, none or more than one is an error); TLS 1.2 and 1.3
// with OpenSSL's default suites; no client certificates; ALPN choosing "h2", then "http/1.1".
// The files are only read.
Result<std::shared_ptr<boost::asio::ssl::context>> load_server_config(const TlsCertPair& pair);

}  // namespace vantrel::tls
