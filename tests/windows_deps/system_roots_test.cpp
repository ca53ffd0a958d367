// The gateway's verification of the broker without tls_ca_file on Windows:
// the CA that signed the broker's certificate is put into the Windows
// certificate store (the current user's ROOT, read together with the
// machine's and group policy's), and libmosquitto connects to the native mosquitto broker (started by the
// suite) through the context the gateway's MQTT side makes from the store.
// The certificates go into the stores of this run's own WINEPREFIX and are
// taken out again after each case.
#include <mosquitto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mqtt/system_trust.h"
#include "peers.h"
#include "test_support.h"

// After OpenSSL's headers (wincrypt.h defines names OpenSSL uses).
#include <windows.h>
#include <wincrypt.h>

namespace {

// The DER encoding of a PEM certificate file, empty when it cannot be read.
std::vector<unsigned char> derOf(const std::string& file) {
  std::vector<unsigned char> der;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), BIO_free);
  X509* x = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (x == nullptr) return der;
  const int size = i2d_X509(x, nullptr);
  if (size > 0) {
    der.resize(static_cast<std::size_t>(size));
    unsigned char* out = der.data();
    i2d_X509(x, &out);
  }
  X509_free(x);
  return der;
}

// A certificate in a system store of the current user (its registry store,
// written when the store closes) while this lives.
class InStore {
 public:
  InStore(const wchar_t* store, const std::string& file) : store_(store), der_(derOf(file)) {
    HCERTSTORE s = open();
    if (s == nullptr || der_.empty()) {
      error_ = "cannot open the store or read " + file + " (error " +
               std::to_string(GetLastError()) + ")";
    } else if (!CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, der_.data(),
                                                 static_cast<DWORD>(der_.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      error_ = "cannot add " + file + " (error " + std::to_string(GetLastError()) + ")";
    }
    if (s != nullptr) CertCloseStore(s, 0);
  }
  ~InStore() {
    HCERTSTORE s = open();
    PCCERT_CONTEXT mine = der_.empty() ? nullptr
                                       : CertCreateCertificateContext(
                                             X509_ASN_ENCODING, der_.data(),
                                             static_cast<DWORD>(der_.size()));
    if (s != nullptr && mine != nullptr) {
      PCCERT_CONTEXT found = CertFindCertificateInStore(s, X509_ASN_ENCODING, 0,
                                                        CERT_FIND_EXISTING, mine, nullptr);
      if (found != nullptr) CertDeleteCertificateFromStore(found);  // frees it too
    }
    if (mine != nullptr) CertFreeCertificateContext(mine);
    if (s != nullptr) CertCloseStore(s, 0);
  }
  InStore(const InStore&) = delete;
  InStore& operator=(const InStore&) = delete;
  const std::string& error() const { return error_; }

 private:
  HCERTSTORE open() const {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                         store_);
  }
  const wchar_t* store_;
  std::vector<unsigned char> der_;
  std::string error_;
};

struct StoreCase {
  const char* name;
  std::vector<std::pair<const wchar_t*, const char*>> placed;  // store, certificate file
  const char* host;     // the broker as the configuration names it
  const char* refusal;  // nullptr: connects; else part of SystemTrust::refusal()
};

// Puts the case's certificates into their stores; "" or what failed.
using Placed = std::vector<std::unique_ptr<InStore>>;
std::string place(const StoreCase& c, Placed* placed) {
  for (const auto& [store, file] : c.placed) {
    placed->push_back(std::make_unique<InStore>(store, qvx::windeps::certificate(file)));
    if (!placed->back()->error().empty()) return placed->back()->error();
  }
  return "";
}

class SystemRootsTest : public ::testing::TestWithParam<StoreCase> {
 protected:
  static void SetUpTestSuite() { mosquitto_lib_init(); }
  static void TearDownTestSuite() { mosquitto_lib_cleanup(); }
};

constexpr const char* kUntrusted = "self-signed certificate in certificate chain (/CN=qvx-ca)";

void onConnect(mosquitto*, void* connected, int rc) { *static_cast<bool*>(connected) = rc == 0; }

TEST_P(SystemRootsTest, BrokerIsVerifiedAgainstTheWindowsCertificateStore) {
  QVX_REQUIRE_SETTING("QVX_TEST_CERTS");
  QVX_REQUIRE_SETTING("QVX_TEST_BROKER_TLS_PORT");
  const StoreCase& c = GetParam();
  Placed placed;
  ASSERT_EQ(place(c, &placed), "");

  gw::MqttConfig cfg;
  cfg.tls = true;
  cfg.host = c.host;
  cfg.port = std::stoi(qvx::windeps::setting("QVX_TEST_BROKER_TLS_PORT"));
  std::string error;
  std::unique_ptr<gw::mqtt::SystemTrust> trust = gw::mqtt::SystemTrust::make(cfg, &error);
  ASSERT_TRUE(trust) << error;
  EXPECT_NE(trust->roots().find("the Windows certificate store ("), std::string::npos)
      << trust->roots();

  // As the MQTT side hands it over; the loop driven here, for at most 10 s.
  bool connected = false;
  std::unique_ptr<mosquitto, decltype(&mosquitto_destroy)> m(
      mosquitto_new((std::string("qvx-system-roots-") + c.name).c_str(), true, &connected),
      mosquitto_destroy);
  ASSERT_TRUE(m);
  mosquitto_connect_callback_set(m.get(), onConnect);
  ASSERT_EQ(mosquitto_int_option(m.get(), MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0), MOSQ_ERR_SUCCESS);
  ASSERT_EQ(mosquitto_void_option(m.get(), MOSQ_OPT_SSL_CTX, trust->context()), MOSQ_ERR_SUCCESS);
  int rc = mosquitto_connect(m.get(), cfg.host.c_str(), cfg.port, 30);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rc == MOSQ_ERR_SUCCESS && !connected && std::chrono::steady_clock::now() < end) {
    rc = mosquitto_loop(m.get(), 50, 1);
  }
  if (c.refusal == nullptr) {
    EXPECT_TRUE(connected) << mosquitto_strerror(rc) << "; " << trust->refusal() << "; "
                           << trust->roots();
    EXPECT_EQ(trust->refusal(), "");
    mosquitto_disconnect(m.get());
  } else {
    EXPECT_FALSE(connected);
    EXPECT_EQ(rc, MOSQ_ERR_TLS) << mosquitto_strerror(rc);
    EXPECT_NE(trust->refusal().find(c.refusal), std::string::npos) << trust->refusal();
  }
}

// ca.crt signed the broker's certificate (for 127.0.0.1); other.crt signed
// nothing here. The broker sends ca.crt with its certificate, so a chain that
// does not verify ends in that self-signed certificate.
INSTANTIATE_TEST_SUITE_P(
    Stores, SystemRootsTest,
    ::testing::Values(
        StoreCase{"CaInRoot", {{L"ROOT", "ca.crt"}}, "127.0.0.1", nullptr},
        StoreCase{"OtherCaInRoot", {{L"ROOT", "other.crt"}}, "127.0.0.1", kUntrusted},
        // A self-signed certificate among the intermediates is no root.
        StoreCase{"CaAmongTheIntermediates", {{L"ROOT", "other.crt"}, {L"CA", "ca.crt"}},
                  "127.0.0.1", kUntrusted},
        // What an administrator distrusts stays untrusted.
        StoreCase{"CaInRootAndDisallowed",
                  {{L"ROOT", "other.crt"}, {L"ROOT", "ca.crt"}, {L"Disallowed", "ca.crt"}},
                  "127.0.0.1", kUntrusted},
        StoreCase{"CaInRootOtherName", {{L"ROOT", "ca.crt"}}, "localhost", "hostname mismatch"}),
    [](const ::testing::TestParamInfo<StoreCase>& row) { return row.param.name; });

// A server that sends its certificate without the intermediate that signed
// it (root.crt signed inter.crt, which signed leaf.crt for 127.0.0.1): the
// CA store completes the chain, and an intermediate alone is no root.
class SystemRootsChainTest : public ::testing::TestWithParam<StoreCase> {};

TEST_P(SystemRootsChainTest, IntermediatesOfTheCaStoreCompleteTheChain) {
  QVX_REQUIRE_SETTING("QVX_TEST_CERTS");
  const StoreCase& c = GetParam();
  Placed placed;
  ASSERT_EQ(place(c, &placed), "");
  using qvx::windeps::certificate;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> server(SSL_CTX_new(TLS_server_method()),
                                                          SSL_CTX_free);
  ASSERT_TRUE(server);
  SSL_CTX_set_mode(server.get(), SSL_MODE_NO_AUTO_CHAIN);
  ASSERT_EQ(SSL_CTX_use_certificate_file(server.get(), certificate("leaf.crt").c_str(),
                                         SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server.get(), certificate("leaf.key").c_str(),
                                        SSL_FILETYPE_PEM), 1);
  qvx::test::LoopbackPeer peer([&](qvx::net::Socket s) {
    qvx::net::setReceiveTimeout(s, 10000);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(server.get()), SSL_free);
    SSL_set_fd(ssl.get(), static_cast<int>(s));
    if (SSL_accept(ssl.get()) == 1) SSL_shutdown(ssl.get());
  });
  ASSERT_NE(peer.port(), 0);

  gw::MqttConfig cfg;
  cfg.tls = true;
  cfg.host = c.host;
  std::string error;
  std::unique_ptr<gw::mqtt::SystemTrust> trust = gw::mqtt::SystemTrust::make(cfg, &error);
  ASSERT_TRUE(trust) << error;
  const qvx::net::Socket s = qvx::net::openTcp();
  ASSERT_NE(s, qvx::net::kInvalidSocket);
  qvx::net::setReceiveTimeout(s, 10000);
  ASSERT_EQ(qvx::net::connectBlocking(s, peer.address()), 0);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(trust->context()), SSL_free);
  SSL_set_fd(ssl.get(), static_cast<int>(s));
  const int connected = SSL_connect(ssl.get());
  if (c.refusal == nullptr) {
    EXPECT_EQ(connected, 1) << trust->refusal() << "; " << trust->roots();
    EXPECT_EQ(trust->refusal(), "");
  } else {
    EXPECT_NE(connected, 1);
    EXPECT_NE(trust->refusal().find(c.refusal), std::string::npos) << trust->refusal();
  }
  ssl.reset();
  qvx::net::closeSocket(s);
}

INSTANTIATE_TEST_SUITE_P(
    Chains, SystemRootsChainTest,
    ::testing::Values(
        StoreCase{"RootAndIntermediate", {{L"ROOT", "root.crt"}, {L"CA", "inter.crt"}},
                  "127.0.0.1", nullptr},
        StoreCase{"RootWithoutIntermediate", {{L"ROOT", "root.crt"}}, "127.0.0.1",
                  "unable to get local issuer certificate (/CN=127.0.0.1)"},
        StoreCase{"IntermediateWithoutRoot", {{L"ROOT", "other.crt"}, {L"CA", "inter.crt"}},
                  "127.0.0.1", "unable to get issuer certificate (/CN=qvx-intermediate)"}),
    [](const ::testing::TestParamInfo<StoreCase>& row) { return row.param.name; });

}  // namespace
