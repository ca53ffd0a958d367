// OpenSSL: a TLS server and a client context in one process, over a loopback
// connection, with certificates made by openssl at test time.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "peers.h"
#include "test_support.h"

namespace {

using Ctx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Ssl = std::unique_ptr<SSL, decltype(&SSL_free)>;

std::string lastSslError() {
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return text;
}

struct HandshakeCase {
  const char* name;
  const char* trusted;   // the client's CA file
  const char* expected;  // the server address the client checks
  long verifyResult;     // SSL_get_verify_result on the client
};

class TlsTest : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(TlsTest, ClientVerifiesTheServerOnLoopback) {
  QVX_REQUIRE_SETTING("QVX_TEST_CERTS");
  const HandshakeCase& c = GetParam();
  using qvx::windeps::certificate;

  Ctx server(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_TRUE(server);
  ASSERT_EQ(SSL_CTX_use_certificate_file(server.get(), certificate("server.crt").c_str(),
                                         SSL_FILETYPE_PEM), 1) << lastSslError();
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server.get(), certificate("server.key").c_str(),
                                        SSL_FILETYPE_PEM), 1) << lastSslError();
  Ctx client(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(client);
  SSL_CTX_set_verify(client.get(), SSL_VERIFY_PEER, nullptr);
  ASSERT_EQ(SSL_CTX_load_verify_locations(client.get(), certificate(c.trusted).c_str(), nullptr),
            1) << lastSslError();

  // The server answers "pong" to "ping" once its handshake succeeded.
  qvx::test::LoopbackPeer peer([&](qvx::net::Socket s) {
    qvx::net::setReceiveTimeout(s, 10000);
    Ssl ssl(SSL_new(server.get()), SSL_free);
    SSL_set_fd(ssl.get(), static_cast<int>(s));
    if (SSL_accept(ssl.get()) != 1) return;
    char buffer[8] = {};
    if (SSL_read(ssl.get(), buffer, 4) == 4 && std::string(buffer) == "ping") {
      SSL_write(ssl.get(), "pong", 4);
    }
    SSL_shutdown(ssl.get());
  });
  ASSERT_NE(peer.port(), 0);

  const qvx::net::Socket s = qvx::net::openTcp();
  ASSERT_NE(s, qvx::net::kInvalidSocket);
  qvx::net::setReceiveTimeout(s, 10000);
  ASSERT_EQ(qvx::net::connectBlocking(s, peer.address()), 0);
  Ssl ssl(SSL_new(client.get()), SSL_free);
  SSL_set_fd(ssl.get(), static_cast<int>(s));
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), c.expected);
  const int connected = SSL_connect(ssl.get());
  EXPECT_EQ(SSL_get_verify_result(ssl.get()), c.verifyResult)
      << X509_verify_cert_error_string(SSL_get_verify_result(ssl.get()));
  if (c.verifyResult == X509_V_OK) {
    ASSERT_EQ(connected, 1) << lastSslError();
    EXPECT_STREQ(SSL_get_version(ssl.get()), "TLSv1.3");
    ASSERT_EQ(SSL_write(ssl.get(), "ping", 4), 4);
    char buffer[8] = {};
    ASSERT_EQ(SSL_read(ssl.get(), buffer, 4), 4);
    EXPECT_STREQ(buffer, "pong");
  } else {
    EXPECT_NE(connected, 1);
  }
  ssl.reset();
  qvx::net::closeSocket(s);
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsTest,
    ::testing::Values(HandshakeCase{"TrustedCa", "ca.crt", "127.0.0.1", X509_V_OK},
                      HandshakeCase{"OtherCa", "other.crt", "127.0.0.1",
                                    X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
                      HandshakeCase{"OtherAddress", "ca.crt", "127.0.0.2",
                                    X509_V_ERR_IP_ADDRESS_MISMATCH}),
    [](const ::testing::TestParamInfo<HandshakeCase>& row) { return row.param.name; });

}  // namespace
