// service.h - the serial kinds as the kind table sees them: each protocol's
// open (a row's pfnOpen) and its service.
//
// The open makes the kind's link object (cPortLink, serial/serialport.h)
// on the name's port; see OpenPortLink for its failures.
//
// The service is called on the connection's message thread when a service
// of a serial-kind connection begins, with the session's port. Each creates
// its link protocol object for the connection and port, runs its loop,
// destroys it and returns: 1 when the service was
// ended by the close routine (hEvClose; RxQueue cleared, hEvClose reset),
// 0 when the message thread has to end (hEvTerminate, a failed wait, or the
// object could not be made).
//
// Hand-off: the run loop sets the connection's hEvServing once it has cleared
// both queues and started its line watcher; the open routine waits for that
// before it writes its first message. Before it returns, the run loop stops
// its line watcher and waits for it to end, so that the watcher never
// outlives the protocol object.
#pragma once

#include <vplat/win32.h>

#include <memory>

#include "conn/backend.h"

LONG OpenSltaLink(cLdvHandle* connection, const sDeviceName& name, eNameResult parse, std::unique_ptr<cLink>* link);
LONG OpenLpsLink(cLdvHandle* connection, const sDeviceName& name, eNameResult parse, std::unique_ptr<cLink>* link);

BYTE RunSltaService(cLdvHandle* connection, HANDLE port);
BYTE RunLpsService(cLdvHandle* connection, HANDLE port);
