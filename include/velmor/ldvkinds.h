/*
 * velmor/ldvkinds.h - the kinds of device name that the library opens, for
 * programs that name, list or explain interfaces (ldvtool is one).
 * Constants only: nothing here is a function or an exported symbol; the
 * header works from C and C++.
 *
 * A device name is a kind's prefix (case counts), a '/', and the rest in
 * the kind's form:
 *
 *   "LDV/LON1:"      LDV_NAME_STREAM   a registered stream device: three
 *                                      letters, one digit, a colon
 *   "MIP/LON1"       LDV_NAME_LIBRARY  the driver library's device text
 *   "SLTA/1", "LPS/2:38400"
 *                    LDV_NAME_PORT     a serial port number 1 to 255 (no
 *                                      leading zero), then optionally ':'
 *                                      and a baud rate (19200 without)
 *   "NET/lon1"       LDV_NAME_SHARED   an interface of the local sharing
 *                                      daemon ldvd: 1 to 32 of letters,
 *                                      digits, '_', '.', '-', not starting
 *                                      with '.'; its socket is DIR/NAME,
 *                                      DIR from VELMOR_LDVD_DIR, else
 *                                      /run/velmor
 */
#ifndef VELMOR_LDVKINDS_H
#define VELMOR_LDVKINDS_H

enum ldv_name_form {
  LDV_NAME_STREAM = 0,
  LDV_NAME_LIBRARY = 1,
  LDV_NAME_PORT = 2,
  LDV_NAME_SHARED = 3
};

struct ldv_kind {
  const char *prefix;       /* the text before the '/' */
  enum ldv_name_form form;  /* what follows the '/' */
  /* The longest message (command, length byte L and L bytes) that ldv_write
     takes on such an interface; 0: given by the interface at its open (the
     driver takes what it takes). */
  unsigned max_message;
  const char *protocol;     /* what the interface speaks, as messages name it */
};

#define LDV_KIND_COUNT 5

/* Every kind, in the order that messages list them. */
#ifdef __cplusplus
static constexpr struct ldv_kind ldv_kinds[LDV_KIND_COUNT] = {
#else
static const struct ldv_kind ldv_kinds[LDV_KIND_COUNT] = {
#endif
    {"SLTA", LDV_NAME_PORT, 254, "SLTA/2"},
    {"LPS", LDV_NAME_PORT, 256, "LPS"},
    {"LDV", LDV_NAME_STREAM, 0, "LDV"},
    {"MIP", LDV_NAME_LIBRARY, 0, "LDV"},
    {"NET", LDV_NAME_SHARED, 0, "NET"},
};

#endif /* VELMOR_LDVKINDS_H */
