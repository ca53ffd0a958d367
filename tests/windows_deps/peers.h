// What scripts/suites.d/windows-deps.sh gives this program: a directory of
// certificates made by openssl (ca.crt signed server.crt for 127.0.0.1;
// other.crt is a CA that signed nothing here; root.crt signed the
// intermediate inter.crt, which signed leaf.crt for 127.0.0.1) and a native
// mosquitto broker on 127.0.0.1, plain and with TLS.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace qvx::windeps {

// The environment variable's value, "" when it is not set.
inline std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A file of the certificate directory (QVX_TEST_CERTS, a Windows path).
inline std::string certificate(const std::string& file) {
  return setting("QVX_TEST_CERTS") + "\\" + file;
}

#define QVX_REQUIRE_SETTING(name)                                                   \
  do {                                                                              \
    if (::qvx::windeps::setting(name).empty()) {                                    \
      FAIL() << (name) << " is not set: run this program through "                 \
                       "scripts/suites.d/windows-deps.sh (certificates and a broker)"; \
    }                                                                               \
  } while (0)

}  // namespace qvx::windeps
