// The C++ interface from the installed tree: Quorvex.hpp with the English
// texts of the codes, over the installed library.
#include <Quorvex.hpp>

#include <cstdio>

int main() {
  const std::error_code e = quorvex::Errc::NotConnected;
  if (e.message() != "The VORTX unit is not connected: call QuorvexConnect first.") return 2;
  quorvex::Library library;
  std::printf("%d\n", quorvex::Library::version());
  return 0;
}
