/* A C program on velmor/ldv.h as a Windows application writes one: wide
 * literals, linked with the import library made from the .def file. */
#include <velmor/ldv.h>

#include <stdio.h>
#include <wchar.h>

int main(void) {
  const LDVCHAR *version = ldv_get_version();
  if (version == NULL || wcsncmp(version, L"Orbenix Mini VELMOR", 19) != 0) return 1;
  if (ldv_openex(L"SLTA5") != LDV_OPEN_FAILED) return 2; /* no '/' */
  if (ldv_close(31) != LDV_NO_SUCH_HANDLE) return 3;
  uint8_t id[6];
  if (ldv_neuronIDex(0, NULL) != LDV_NO_BUFFER || ldv_neuronIDex(31, id) != LDV_NO_SUCH_HANDLE) return 4;
  printf("consumer: %ls\n", version);
  return 0;
}
