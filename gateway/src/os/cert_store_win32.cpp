// The Windows certificate store: the certificates of the ROOT and CA system
// stores, each copied into OpenSSL's store as it is encoded (DER).
//
// CertOpenSystemStore opens the stores of the account the program runs as;
// each is a collection that includes the machine's store and the stores
// group policy fills, so a service sees the CAs a plant deploys.
#include "os/cert_store.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

// After OpenSSL's headers: wincrypt.h defines names (X509_NAME, ...) that
// OpenSSL's declarations use, and OpenSSL takes them out only when it comes
// second.
#include <windows.h>
#include <wincrypt.h>

#include <cstring>
#include <vector>

namespace gw::os {

namespace {

struct Store {
  explicit Store(const wchar_t* name) : handle(CertOpenSystemStoreW(0, name)) {}
  ~Store() {
    if (handle != nullptr) CertCloseStore(handle, 0);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  HCERTSTORE handle;
};

// Whether the certificate may vouch for a server: its extended key usage
// (the extension, and the purposes an administrator set in the store) names
// server authentication, or it has no such limit at all.
bool forServers(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(cert, 0, nullptr, &size)) {
    return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  }
  std::vector<BYTE> buffer(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
  if (!CertGetEnhancedKeyUsage(cert, 0, usage, &size)) return false;
  if (usage->cUsageIdentifier == 0) {
    // No purposes: all of them when none is set, else none.
    return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  }
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_SERVER_AUTH) == 0) return true;
  }
  return false;
}

// An administrator's "Disallowed" store lists certificates that must not be
// trusted whatever other store holds them.
bool disallowed(const Store& untrusted, PCCERT_CONTEXT cert) {
  if (untrusted.handle == nullptr) return false;
  PCCERT_CONTEXT found = CertFindCertificateInStore(untrusted.handle, X509_ASN_ENCODING, 0,
                                                    CERT_FIND_EXISTING, cert, nullptr);
  if (found == nullptr) return false;
  CertFreeCertificateContext(found);
  return true;
}

// Copies the store's certificates for servers into `into`; intermediates
// only: those that are not self-issued. The number copied, -1 when the store
// cannot be opened (*error: the system's error number).
int copy(const wchar_t* name, bool intermediates, const Store& untrusted, X509_STORE* into,
         DWORD* error) {
  Store store(name);
  if (store.handle == nullptr) {
    *error = GetLastError();
    return -1;
  }
  int copied = 0;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store.handle, cert)) != nullptr) {
    if ((cert->dwCertEncodingType & X509_ASN_ENCODING) == 0 || !forServers(cert) ||
        disallowed(untrusted, cert)) {
      continue;
    }
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x == nullptr) continue;  // an encoding OpenSSL does not read
    const bool selfIssued = (X509_get_extension_flags(x) & EXFLAG_SI) != 0;
    if ((!intermediates || !selfIssued) && X509_STORE_add_cert(into, x) == 1) copied++;
    X509_free(x);
  }
  // A certificate OpenSSL does not take is left out; its errors are not the caller's.
  ERR_clear_error();
  return copied;
}

}  // namespace

bool loadSystemRoots(SSL_CTX* ctx, std::string* what) {
  X509_STORE* into = SSL_CTX_get_cert_store(ctx);
  const Store untrusted(L"Disallowed");
  DWORD error = 0;
  const int roots = copy(L"ROOT", false, untrusted, into, &error);
  if (roots < 0) {
    *what = "the Windows certificate store: cannot open ROOT (error " +
            std::to_string(error) + ")";
    return false;
  }
  if (roots == 0) {
    *what = "the Windows certificate store: ROOT holds no certificate for server authentication";
    return false;
  }
  const int intermediates = copy(L"CA", true, untrusted, into, &error);
  *what = "the Windows certificate store (" + std::to_string(roots) + " roots of ROOT, " +
          std::to_string(intermediates < 0 ? 0 : intermediates) + " intermediates of CA)";
  return true;
}

}  // namespace gw::os
