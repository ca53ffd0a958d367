#include "mqtt/system_trust.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "os/cert_store.h"

namespace gw::mqtt {

std::unique_ptr<SystemTrust> SystemTrust::make(const MqttConfig& cfg, std::string* error) {
  std::unique_ptr<SystemTrust> t(new SystemTrust);
  t->ctx_ = SSL_CTX_new(TLS_client_method());
  if (t->ctx_ == nullptr || SSL_CTX_set_min_proto_version(t->ctx_, TLS1_2_VERSION) != 1) {
    ERR_clear_error();
    *error = "cannot make a TLS context";
    return nullptr;
  }
  SSL_CTX_set_app_data(t->ctx_, t.get());
  SSL_CTX_set_mode(t->ctx_, SSL_MODE_RELEASE_BUFFERS);
  if (cfg.tlsVerify) {
    if (!os::loadSystemRoots(t->ctx_, &t->roots_)) {
      *error = t->roots_ + "; give the broker's CA in tls_ca_file";
      return nullptr;
    }
    SSL_CTX_set_verify(t->ctx_, SSL_VERIFY_PEER, onVerify);
    // The broker's certificate must name the host the gateway was told:
    // an address as one of its IP addresses, a name as one of its DNS names.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(t->ctx_);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, cfg.host.c_str()) != 1) {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, cfg.host.c_str(), cfg.host.size());
    }
  } else {
    SSL_CTX_set_verify(t->ctx_, SSL_VERIFY_NONE, nullptr);
  }
  if (!cfg.tlsCertFile.empty() &&
      (SSL_CTX_use_certificate_chain_file(t->ctx_, cfg.tlsCertFile.c_str()) != 1 ||
       SSL_CTX_use_PrivateKey_file(t->ctx_, cfg.tlsKeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
       SSL_CTX_check_private_key(t->ctx_) != 1)) {
    ERR_clear_error();
    *error = "cannot use tls_cert_file \"" + cfg.tlsCertFile + "\" with tls_key_file \"" +
             cfg.tlsKeyFile + "\" (unreadable, not PEM, or the key does not match)";
    return nullptr;
  }
  ERR_clear_error();
  return t;
}

SystemTrust::~SystemTrust() { SSL_CTX_free(ctx_); }

int SystemTrust::onVerify(int ok, X509_STORE_CTX* store) {
  if (ok == 1) return 1;
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self =
      ssl ? static_cast<SystemTrust*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
  if (self != nullptr && self->refusal_.empty()) {
    self->refusal_ = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    char subject[256] = "";
    if (cert != nullptr) X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    if (subject[0] != '\0') self->refusal_ += std::string(" (") + subject + ")";
  }
  return 0;
}

}  // namespace gw::mqtt
