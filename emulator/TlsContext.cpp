/*
 * Builds the OpenSSL server context that connections are made from, in one pass through the
 * constructor. Protocol and session settings come first, then the certificate chain, the key and a
 * check that the two match.
 */
#include "emulator/TlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>

namespace vok::emulator {

TlsContext::TlsContext(const std::string& certFile, const std::string& keyFile)
    : ctx_(SSL_CTX_new(TLS_server_method())) {
  if (ctx_ == nullptr) throw std::runtime_error("cannot make a TLS context");
  // The destructor does not run when a constructor throws, so the context is freed here. Clearing
  // the error queue keeps old entries from being read as the result of a later call on this
  // thread.
  const auto fail = [&](const std::string& what) {
    ERR_clear_error();
    SSL_CTX_free(ctx_);
    throw std::runtime_error(what);
  };
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  // Writes go out in pieces and may be retried from a moved buffer.
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
  // A TLS 1.3 server sends session tickets after the handshake unless the count is zero.
  SSL_CTX_set_num_tickets(ctx_, 0);
  if (SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str()) != 1) {
    fail("cannot use the TLS certificate file " + certFile);
  }
  if (SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    fail("cannot use the TLS key file " + keyFile);
  }
  if (SSL_CTX_check_private_key(ctx_) != 1) {
    fail("the TLS key file " + keyFile + " does not belong to the certificate");
  }
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

}  // namespace vok::emulator
