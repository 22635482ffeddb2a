/* A C program of a user: asks the installed library for its version text,
 * finds the kinds of device name in the list of kinds, and asks the
 * diagnosis library why an open failed. */
#include <velmor/diagnose.h>
#include <velmor/ldv.h>
#include <velmor/ldvkinds.h>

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
  int serial = 0;
  for (int i = 0; i < LDV_KIND_COUNT; ++i) serial += ldv_kinds[i].form == LDV_NAME_PORT;
  if (serial != 2) return 1;
  char why[VELMOR_EXPLAIN_TEXT_SIZE];
  if (velmor_explain_open("SLTA/5:fast", LDV_OPEN_FAILED, why, sizeof why) != VELMOR_REASON_BAD_RATE ||
      strstr(why, "'fast' is no baud rate") == NULL) {
    fprintf(stderr, "unexpected explanation: %s\n", why);
    return 1;
  }
  puts("consumer_c: ok");
  return 0;
}
