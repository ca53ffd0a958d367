// cpp-httplib with OpenSSL: an HTTPS server and a client that verifies it,
// over loopback; a client trusting another CA gets a verification error.
#include <httplib.h>

#include <string>
#include <thread>

#include "peers.h"

namespace {

TEST(HttpsTest, ClientGetsAPageFromAVerifiedServer) {
  QVX_REQUIRE_SETTING("QVX_TEST_CERTS");
  using qvx::windeps::certificate;
  httplib::SSLServer server(certificate("server.crt").c_str(), certificate("server.key").c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });

  struct Case {
    const char* trusted;
    bool verified;
  };
  for (const Case& c : {Case{"ca.crt", true}, Case{"other.crt", false}}) {
    SCOPED_TRACE(c.trusted);
    httplib::SSLClient client("127.0.0.1", port);
    client.set_ca_cert_path(certificate(c.trusted).c_str());
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    const httplib::Result res = client.Get("/hello");
    if (c.verified) {
      ASSERT_TRUE(res) << httplib::to_string(res.error());
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, "hello");
    } else {
      EXPECT_FALSE(res);
      EXPECT_EQ(res.error(), httplib::Error::SSLServerVerification);
    }
  }
  server.stop();
  serving.join();
}

}  // namespace
