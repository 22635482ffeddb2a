// link.h - the NET kind: an interface of the sharing daemon ldvd, reached
// over its local stream socket DIR/NAME (DIR from VELMOR_LDVD_DIR, else
// /run/velmor), its frames those of net/wire.h.
//
// The open connects, sends the client's hello and waits for the daemon's,
// which gives the interface's longest message, its Neuron ID and its state;
// the identify takes the Neuron ID from there (no request goes out on the
// shared line). A socket reader thread of the link's own reads the socket
// into the link's receive buffer and sets its receive event, as the serial
// line watcher does; the service on the message thread decodes, delivers,
// sends the queued messages and keeps the stream alive.
#pragma once

#include <vplat/win32.h>

#include <memory>

#include "conn/backend.h"

// The text behind "NET/": an interface name as velmor-net(7) has it.
eNameResult ParseNetName(LPCWSTR rest, sDeviceName* out);
// The row's open and identify (conn/backend.h).
LONG OpenNetLink(cLdvHandle* connection, const sDeviceName& name, eNameResult parse, std::unique_ptr<cLink>* link);
LONG IdentifyNetLink(cLdvHandle* connection, cLink* link);

// Where the local daemon's sockets are when VELMOR_LDVD_DIR is not set.
#define NET_DEFAULT_DIR "/run/velmor"
