/* Prints the version of the Quorvex library it was linked with: 128. */
#include <Quorvex.h>
#include <stdio.h>

int main(void) {
  int version = QuorvexGetDllVersion();
  printf("%d\n", version);
  return version == QUORVEX_DLL_VERSION ? 0 : 1;
}
