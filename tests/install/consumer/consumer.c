/* A C program of a user: asks the installed library for its version text,
 * and the diagnosis library why an open failed. */
#include <velmor/diagnose.h>
#include <velmor/ldv.h>

#include <stdio.h>
#include <string.h>

int main(void) {
  static const char expected[] = "Orbenix Mini VELMOR LON Interface DLL Version 7.04";
  const LDVCHAR *v = ldv_get_version();
  if (v == NULL) return 1;
  for (int i = 0; expected[i]; ++i)
    if (v[i] != (LDVCHAR)expected[i]) {
      fprintf(stderr, "unexpected version text at %d\n", i);
      return 1;
    }
  uint8_t id[6];
  if (ldv_neuronID(NULL) != LDV_NO_BUFFER || ldv_neuronIDex(40, id) != LDV_NO_SUCH_HANDLE) return 1;
  char why[VELMOR_EXPLAIN_TEXT_SIZE];
  if (velmor_explain_open("SLTA/5:fast", LDV_OPEN_FAILED, why, sizeof why) != VELMOR_REASON_BAD_RATE ||
      strstr(why, "'fast' is no baud rate") == NULL) {
    fprintf(stderr, "unexpected explanation: %s\n", why);
    return 1;
  }
  puts("consumer_c: ok");
  return 0;
}
