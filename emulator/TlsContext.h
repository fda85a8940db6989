#pragma once

#include <string>

struct ssl_ctx_st;

namespace vok::emulator {

// The server side of TLS: certificate chain and private key, loaded once and
// shared by every connection (an OpenSSL context is safe to share).
class TlsContext {
 public:
  // Throws std::runtime_error when either file cannot be used; the message
  // names the file, never what is in it.
  TlsContext(const std::string& certFile, const std::string& keyFile);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  ssl_ctx_st* get() const { return ctx_; }

 private:
  ssl_ctx_st* ctx_;
};

}  // namespace vok::emulator
