// serialport.h - a serial port opened for an interface: its line settings,
// and the serial kinds' link object, which owns the port for one session.
#pragma once

#include <vplat/win32.h>

#include <memory>

#include "conn/backend.h"

// Puts a freshly opened port into the one line setting of both link
// protocols: 8 data bits, no parity, one stop bit, no flow control, DTR and
// RTS off, reads that return at once, writes bounded to 500 ms. True only
// when SetCommState took the settings and the state read back runs at baud:
// a port may accept a rate it cannot run and keep another one.
BOOL ConfigurePort(HANDLE hPort, DWORD baud);

// One service of a link protocol on a port (RunSltaService, RunLpsService;
// serial/service.h has the contract).
using PFN_RUN_SERVICE = BYTE (*)(cLdvHandle* connection, HANDLE port);

// The serial kinds' link object: the port of one session and the protocol
// that serves it. Write queues a message that the protocol's frame carries
// for the message thread; Describe appends the protocol's fixed text;
// Release closes the port.
class cPortLink : public cLink {
 public:
  cPortLink(HANDLE port, PFN_RUN_SERVICE run, LPCWSTR description, WORD maxMessage)
      : hPort(port), pfnRun(run), szDescription(description), nMaxMessage(maxMessage) {}
  ~cPortLink() override { Release(); }

  BYTE Serve(cLdvHandle* connection) override { return pfnRun(connection, hPort); }
  LONG Write(cLdvHandle* connection, const BYTE* data, DWORD length) override;
  bool Describe(WCHAR* text, size_t chars) override;
  void Release() override;

 private:
  HANDLE hPort;
  PFN_RUN_SERVICE pfnRun;
  LPCWSTR szDescription;
  WORD nMaxMessage;
};

// The open of a serial kind (what its row's pfnOpen does): the port
// "COMn:" of the name, set to its baud rate, served by run and described by
// description. A bad port number, a bad rate, a port that does not open and
// one that does not take the rate each fail with their trace line.
LONG OpenPortLink(const sDeviceName& name, eNameResult parse, std::unique_ptr<cLink>* link, PFN_RUN_SERVICE run,
                  LPCWSTR description);
