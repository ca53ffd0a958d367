// Builds with every compiler and standard the C++ interface promises (see
// scripts/suites.d/cxx.sh): the header alone, with strict warnings, and the
// error code machinery used as a program would.
#include <Quorvex.hpp>

#include <cstdio>
#include <system_error>

int main() {
  const std::error_code e = quorvex::Errc::NotConnected;
  const bool english = e.message() == "The VORTX unit is not connected: call QuorvexConnect first.";
  const bool category = e.category() == quorvex::category() && e == quorvex::Errc::NotConnected;
  try {
    quorvex::Library library;
    quorvex::Slot(0).info();  // nothing found yet: error 3
    return 1;
  } catch (const quorvex::Error& error) {
    const bool code = error.code() == quorvex::Errc::IndexNotFound;
    const bool original = !error.original().empty();
    std::printf("%d\n", quorvex::Library::version());
    return english && category && code && original ? 0 : 2;
  }
}
