// HTTPS for the HTTP server: OpenSSL on the server's non-blocking sockets.
// A call that cannot go on now says which readiness it waits for, and the
// loop polls for that.
//
//   auto ctx = TlsContext::load(certFile, keyFile, &error);   // at start
//   TlsStream tls(*ctx, socket);                              // per connection
//   net::IoResult r = tls.read(buf, sizeof buf);              // handshake first
//   if (r.what == net::Io::WouldBlock && tls.wantsWrite()) ... poll for writing
#pragma once

#include <memory>
#include <string>

#include "os/net.h"

namespace gw::http {

class TlsContext {
 public:
  // The PEM certificate (with its chain) and its key; null with *error
  // when either cannot be used.
  static std::unique_ptr<TlsContext> load(const std::string& certFile, const std::string& keyFile,
                                          std::string* error);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

 private:
  friend class TlsStream;
  TlsContext() = default;
  void* ctx_ = nullptr;  // SSL_CTX
};

class TlsStream {
 public:
  TlsStream(TlsContext& context, net::Socket socket);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  net::IoResult read(char* buffer, std::size_t size);
  net::IoResult write(const char* data, std::size_t size);
  // After a WouldBlock: what the stream waits for.
  bool wantsRead() const { return wantRead_; }
  bool wantsWrite() const { return wantWrite_; }
  // Decrypted bytes wait inside, which no readiness wait would show.
  bool pending() const;
  // Sends the closing alert (best effort, does not wait).
  void shutdown();

 private:
  net::IoResult result(int ret);
  void* ssl_ = nullptr;  // SSL
  bool wantRead_ = false;
  bool wantWrite_ = false;
};

}  // namespace gw::http
