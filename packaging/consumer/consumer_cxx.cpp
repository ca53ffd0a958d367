// The same check from C++: the header's declarations link with C names.
#include <Quorvex.h>

#include <cstdio>

int main() {
  int (QUORVEX_CALL *version)() = &QuorvexGetDllVersion;
  std::printf("%d\n", version());
  return version() == QUORVEX_DLL_VERSION ? 0 : 1;
}
