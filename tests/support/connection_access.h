// connection_access.h - the white-box tests' way to a connection's private
// state: its queues, its drop count and its message thread, by the names
// of its fields.
#pragma once

#include "conn/connection.h"

struct cConnectionTestAccess {
  static cMsgQueue& RxQueue(cLdvHandle* c) { return c->RxQueue; }
  static cMsgQueue& TxQueue(cLdvHandle* c) { return c->TxQueue; }
  static DWORD nDropped(const cLdvHandle* c) { return c->nDropped.load(); }
  static HANDLE hThread(const cLdvHandle* c) { return c->hThread; }
  static void bThreadPerService(cLdvHandle* c, bool perService) { c->bThreadPerService.store(perService); }
};
using ConnAccess = cConnectionTestAccess;
