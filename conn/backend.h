// backend.h - the backend interface: what one kind of interface is to the
// rest of the library. A kind is one constant row (sKind), found by the
// prefix of a device name; its open makes the link object (cLink) that the
// connection owns for that session and that serves, writes, describes and
// releases the interface. Nothing outside a kind's own folder asks which
// kind a connection has.
//
// The open (api/openclose.cpp), in this order: the row's pfnParse takes the
// rest of the name apart; the row's pfnOpen makes the link; the connection
// starts the service (the link's Serve on the message thread); the row's
// pfnIdentify gets the Neuron ID; the link's Describe gives the text behind
// the version.
#pragma once

#include <vplat/win32.h>

#include <memory>

class cLdvHandle;
struct sKind;

// The values of the connection's nKind: both native forms share 0.
constexpr BYTE KIND_NATIVE = 0;
constexpr BYTE KIND_SLTA = 1;
constexpr BYTE KIND_LPS = 2;
constexpr BYTE KIND_NET = 3;

enum eNameResult {
  NAME_OK = 0,
  NAME_NO_SLASH,      // no '/' among the characters read
  NAME_UNKNOWN_KIND,  // the kind is no prefix of the kind table (case counts)
  NAME_BAD_DEVICE,    // "LDV": the device text is no stream device name
  NAME_BAD_PORT,      // serial: the port text is no port number
  NAME_BAD_BAUD,      // serial: the rate text is empty or not a usable number
  NAME_TOO_LONG,      // the kind takes no name of more than NAME_CHARS characters
};

// A device name taken apart (api/devicename.h has the forms).
struct sDeviceName {
  const sKind* pKind = nullptr;  // the kind's row, once the kind is known
  BYTE nKind = 0;            // its nKind: KIND_NATIVE, KIND_SLTA, KIND_LPS or KIND_NET
  int nAccessMode = 0;       // native: 0 stream driver ("LDV"), 1 driver library ("MIP")
  WCHAR szDevice[64] = {};   // native: the device text; serial: the port text
  DWORD nPort = 0;           // serial, when the port text is valid
  WCHAR szBaud[64] = {};     // serial: the rate text behind the ':' (empty without one)
  DWORD dwBaud = 0;          // serial, when the rate is valid
  bool bTooLong = false;     // the name had more characters than were read
};

// The link object of one opened interface, made by its kind's pfnOpen. The
// connection owns it from that open to its next open (or its own end); it
// is never replaced while a service runs or an export uses it.
class cLink {
 public:
  virtual ~cLink() = default;

  // One service of the interface, on the message thread, no lock held, from
  // the open's hEvOpen to the close's hEvClose. Sets hEvServing once it has
  // cleared the queues and serves. Returns 1 when the close ended it
  // (hEvClose reset, RxQueue cleared), 0 when the thread has to end
  // (hEvTerminate, a failed wait, nothing to serve with).
  virtual BYTE Serve(cLdvHandle* connection) = 0;
  // ldv_write's work once its guard has passed, on the caller's thread, no
  // lock held, at the same time as the service: queue the message for the
  // message thread or hand it to the driver. Returns the code of the write's
  // trace line: 1 written or queued, 0 not, -1 device error.
  virtual LONG Write(cLdvHandle* connection, const BYTE* data, DWORD length) = 0;
  // At the end of a successful open: writes the text appended to the
  // version (at most chars characters with the terminating zero) and
  // returns true, or returns false to append nothing.
  virtual bool Describe(WCHAR* text, size_t chars) = 0;
  // Closes what the open opened (the port; the driver's device and
  // library). Called by the close routine, by the message thread once a
  // service has ended, or by the destructor, never while a service runs and
  // never two at once (the connection's nRelease decides who). A second
  // call finds nothing.
  virtual void Release() = 0;
};

// One kind of device name: a row of the kind table (api/kinds.cpp). Rows
// are constants that live as long as the library: any thread reads them
// without a lock.
struct sKind {
  LPCWSTR szPrefix;  // the name's text before its '/'; case counts
  BYTE nKind;        // what the connection's nKind says
  // Longest message (2 + L bytes) that the kind's framing carries, which
  // its link's Write refuses beyond; 0: no framing, the interface takes
  // what the driver takes.
  WORD nMaxMessage;
  // Takes the text behind the '/' apart into *out (pKind and nKind are set
  // already). A pure function, any thread.
  eNameResult (*pfnParse)(LPCWSTR rest, sDeviceName* out);
  // Opens the interface that the name (parsed with the result parse) names,
  // on the opener's thread with the connection's csOpenClose held: stores
  // its link object in *link and returns LDV_OK, or traces its failure
  // (kind 'o') and returns LDV_OPEN_FAILED with *link left empty.
  LONG (*pfnOpen)(cLdvHandle* connection, const sDeviceName& name, eNameResult parse, std::unique_ptr<cLink>* link);
  // Gets the Neuron ID into the connection once the service of link (the
  // link that pfnOpen made) has started, with csOpenClose held: LDV_OK, or
  // LDV_DEVICE_ERROR, which fails the open. Null: the connection's own
  // query (QueryNeuronId).
  LONG (*pfnIdentify)(cLdvHandle* connection, cLink* link);
};
