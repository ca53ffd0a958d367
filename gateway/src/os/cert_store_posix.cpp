// OpenSSL's default paths: the file and the hashed directory its build was
// configured with, or those of SSL_CERT_FILE and SSL_CERT_DIR.
#include "os/cert_store.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>

namespace gw::os {

namespace {

std::string pathOf(const char* variable, const char* otherwise) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? value : otherwise;
}

}  // namespace

bool loadSystemRoots(SSL_CTX* ctx, std::string* what) {
  const std::string file = pathOf(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  const std::string dir = pathOf(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  const std::string paths = file + " and " + dir;
  // OpenSSL takes paths that do not exist without a word (it always returns
  // 1); with neither there, nothing could verify.
  struct stat st {};
  const bool haveFile = stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const bool haveDir = stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!haveFile && !haveDir) {
    *what = "the system's CAs: neither " + paths +
            " exists (Debian's ca-certificates fills them)";
    return false;
  }
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    *what = "the system's CAs: OpenSSL cannot use " + paths;
    return false;
  }
  *what = "the system's CAs (" + paths + ")";
  return true;
}

}  // namespace gw::os
