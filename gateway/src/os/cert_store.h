// The system's trusted roots for TLS clients that are given no CA file:
// OpenSSL's default paths on Linux (SSL_CERT_FILE, SSL_CERT_DIR, else
// /usr/lib/ssl/cert.pem and /usr/lib/ssl/certs, which Debian's
// ca-certificates fills), the Windows certificate store on Windows (where a
// plant's group policy deploys its CA).
//
//   SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
//   std::string what;
//   if (!gw::os::loadSystemRoots(ctx, &what)) fail(what);   // why not
//   log("verifying against %s", what);                     // which roots
#pragma once

#include <openssl/types.h>

#include <string>

namespace gw::os {

// Adds the system's roots to the verification store of ctx. On Windows:
// the certificates of the ROOT system store (the user's, the machine's and
// those of group policy) that are valid for server authentication, and the
// intermediate ones of the CA store (not self-signed, so never trusted as a
// root; they complete a chain a server sends without its intermediates).
// True with *what naming the roots (for the log); false with *what saying
// why none can be used.
bool loadSystemRoots(SSL_CTX* ctx, std::string* what);

}  // namespace gw::os
