#include "http/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace gw::http {

std::unique_ptr<TlsContext> TlsContext::load(const std::string& certFile,
                                             const std::string& keyFile, std::string* error) {
  std::unique_ptr<TlsContext> c(new TlsContext);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  c->ctx_ = ctx;
  ERR_clear_error();
  bool ok = ctx != nullptr && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
            SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) == 1 &&
            SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
            SSL_CTX_check_private_key(ctx) == 1;
  ERR_clear_error();
  if (!ok) {
    if (error) {
      *error = "cannot use tls_cert_file \"" + certFile + "\" with tls_key_file \"" + keyFile +
               "\" (unreadable, not PEM, or the key does not match)";
    }
    return nullptr;
  }
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  return c;
}

TlsContext::~TlsContext() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

TlsStream::TlsStream(TlsContext& context, net::Socket socket) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context.ctx_));
  ssl_ = ssl;
  if (ssl != nullptr) {
    SSL_set_fd(ssl, static_cast<int>(socket));
    SSL_set_accept_state(ssl);
  }
}

TlsStream::~TlsStream() { SSL_free(static_cast<SSL*>(ssl_)); }

net::IoResult TlsStream::result(int ret) {
  wantRead_ = wantWrite_ = false;
  if (ret > 0) return {net::Io::Done, static_cast<std::size_t>(ret)};
  int e = SSL_get_error(static_cast<SSL*>(ssl_), ret);
  ERR_clear_error();
  switch (e) {
    case SSL_ERROR_WANT_READ:
      wantRead_ = true;
      return {net::Io::WouldBlock, 0};
    case SSL_ERROR_WANT_WRITE:
      wantWrite_ = true;
      return {net::Io::WouldBlock, 0};
    case SSL_ERROR_ZERO_RETURN:
      return {net::Io::Closed, 0};
    default:
      return {net::Io::Failed, 0};
  }
}

net::IoResult TlsStream::read(char* buffer, std::size_t size) {
  if (ssl_ == nullptr) return {net::Io::Failed, 0};
  ERR_clear_error();
  return result(SSL_read(static_cast<SSL*>(ssl_), buffer, static_cast<int>(size)));
}

net::IoResult TlsStream::write(const char* data, std::size_t size) {
  if (ssl_ == nullptr) return {net::Io::Failed, 0};
  ERR_clear_error();
  return result(SSL_write(static_cast<SSL*>(ssl_), data, static_cast<int>(size)));
}

bool TlsStream::pending() const {
  return ssl_ != nullptr && SSL_pending(static_cast<SSL*>(ssl_)) > 0;
}

void TlsStream::shutdown() {
  if (ssl_ == nullptr || !SSL_is_init_finished(static_cast<SSL*>(ssl_))) return;
  ERR_clear_error();
  SSL_shutdown(static_cast<SSL*>(ssl_));
  ERR_clear_error();
}

}  // namespace gw::http
