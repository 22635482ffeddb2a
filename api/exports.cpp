// The twelve exported LDV functions. Each finds the connection of its handle,
// checks its state, does its work, traces the call and returns a result code.
#include <velmor/ldv.h>

#include <cstring>

#include "api/rxread.h"
#include "conn/connection.h"
#include "backend/ldv.h"
#include "trace/trace.h"
#include "serial/framing.h"

namespace {

// The guard of the exports that need an open interface: LDV_NOT_OPEN, or
// with checkError LDV_DEVICE_ERROR after a device error, each traced with
// the export's kind and the caller's bytes; LDV_OK when the call goes on.
int32_t Refused(const cLdvHandle* c, ldv_trace_kind kind, bool checkError, const void* data, DWORD length) {
  int32_t refusal = LDV_OK;
  if (!c->bOpen.load()) {
    refusal = LDV_NOT_OPEN;
  } else if (checkError && c->bDeviceError.load()) {
    refusal = LDV_DEVICE_ERROR;
  }
  if (refusal != LDV_OK) TraceEvent(kind, refusal, data, length);
  return refusal;
}

}  // namespace

int32_t ReadReceived(cLdvHandle* c, void* buffer, uint32_t size, bool queryAnswer) {
  if (const int32_t refusal = Refused(c, LDV_TRACE_READ, true, nullptr, 0)) return refusal;
  int32_t result = LDV_NO_MESSAGE;
  if (buffer != nullptr) {
    WORD n = 0;
    if (!queryAnswer) {
      n = c->RxQueue.Get(buffer, size);
      if (n != 0) c->RxTaken();
    } else if (const WORD length = c->nQueryAnswer.load(); length != 0 && length <= size) {
      std::memcpy(buffer, c->QueryAnswer, length);
      n = length;
    }
    if (n != 0) {
      TraceEvent(LDV_TRACE_READ, LDV_OK, buffer, n);
      result = LDV_OK;
    }
  }
  if (HANDLE event = c->hUserEvent.load()) {
    // A message queued between the two tests keeps the event set.
    if (c->RxQueue.IsEmpty()) {
      ResetEvent(event);
      if (c->RxQueue.NotEmpty()) SetEvent(event);
    }
  }
  return result;
}

extern "C" {

LDV_API int32_t ldv_open(const LDVCHAR* name) {
  cLdvHandle* c = GetHandle(AllocHandle(0));
  if (c == nullptr) return LDV_NO_SUCH_HANDLE;
  return c->OpenInterface(name);
}

LDV_API int32_t ldv_openex(const LDVCHAR* name) {
  const int handle = AllocHandle(1);
  if (handle == -1) return LDV_OPEN_FAILED;
  // The slot's connection stays whatever happens: other threads may be
  // inside an export for this handle number.
  cLdvHandle* c = GetHandle(handle);
  const bool opened = c->OpenInterface(name) == LDV_OK;
  if (!opened) c->CloseInterface();  // traced LDV_TRACE_CLOSE, LDV_NOT_OPEN: the connection's end of use
  OpenexDone(handle, opened);
  return opened ? handle : LDV_OPEN_FAILED;
}

LDV_API int32_t ldv_close(int32_t handle) {
  cLdvHandle* c = GetHandle(handle);
  if (c == nullptr) return LDV_NO_SUCH_HANDLE;
  return c->CloseInterface();
}

LDV_API int32_t ldv_read(int32_t handle, void* buffer, uint32_t size) {
  cLdvHandle* c = GetHandle(handle);
  if (c == nullptr) return LDV_NO_SUCH_HANDLE;
  // Until an open of this handle returns, what arrives waits for the
  // application: its reads hear "no message".
  if (c->bQuerying.load()) return LDV_NO_MESSAGE;
  return ReadReceived(c, buffer, size, false);
}

LDV_API int32_t ldv_write(int32_t handle, const void* buffer, uint32_t length) {
  cLdvHandle* c = GetHandle(handle);
  if (c == nullptr) return LDV_NO_SUCH_HANDLE;
  if (const int32_t refusal = Refused(c, LDV_TRACE_WRITE, true, buffer, length)) return refusal;
  // The code of the trace line: 1 written or queued, 0 not, -1 device error.
  LONG code;
  const sKind* kind = c->pKind.load();
  const BYTE* b = static_cast<const BYTE*>(buffer);
  if (kind != nullptr && kind->nMaxMessage != 0) {
    // Only the message proper (its two header bytes and L bytes) is queued:
    // bytes behind it are never framed, and a longer record could never be
    // taken from the queue.
    code = FramableMessage(b, length, kind->nMaxMessage) && c->TxQueue.Put(b, WORD(b[1] + 2)) == 0 ? 1 : 0;
    SetEvent(c->hEvTxPending);
  } else if (c->pLdv == nullptr) {
    code = -1;
  } else if (buffer == nullptr || length < 2) {
    // Fewer than two bytes hold no message (command and length byte): such a
    // write never reaches the driver.
    code = 0;
  } else if (c->pLdv->LdvWrite(buffer, length, nullptr)) {
    code = 1;
  } else {
    const DWORD error = GetLastError();
    code = (error == ERROR_ACCESS_DENIED || error == ERROR_OPERATION_ABORTED) ? -1 : 0;
  }
  TraceEvent(LDV_TRACE_WRITE, code, buffer, length);
  if (code == -1) return LDV_DEVICE_ERROR;
  if (code == 0) return LDV_NOT_WRITTEN;
  return LDV_OK;
}

LDV_API int32_t ldv_register(int32_t handle, LDV_CALLBACK callback) {
  cLdvHandle* c = GetHandle(handle);
  if (c == nullptr) return LDV_NO_SUCH_HANDLE;
  if (const int32_t refusal = Refused(c, LDV_TRACE_REGISTER, false, nullptr, 0)) return refusal;
  c->pfnCallback.store(callback);
  TraceEvent(LDV_TRACE_REGISTER, LDV_OK, nullptr, 0);
  return LDV_OK;
}

LDV_API int32_t ldv_registerevent(int32_t handle, void* event) {
  cLdvHandle* c = GetHandle(handle);
  if (c == nullptr) return LDV_NO_SUCH_HANDLE;
  if (const int32_t refusal = Refused(c, LDV_TRACE_EVENT, true, nullptr, 0)) return refusal;
  c->hUserEvent.store(static_cast<HANDLE>(event));
  TraceEvent(LDV_TRACE_EVENT, LDV_OK, nullptr, 0);
  return LDV_OK;
}

LDV_API const LDVCHAR* ldv_get_versionex(int32_t handle) {
  cLdvHandle* c = GetHandle(handle);
  if (c == nullptr) return szVersion;
  TraceText(LDV_TRACE_SET_EVENT, 0, c->szDescription);
  return c->szDescription;
}

LDV_API const LDVCHAR* ldv_get_version(void) { return ldv_get_versionex(0); }

LDV_API int32_t ldv_neuronIDex(int32_t handle, uint8_t* buffer) {
  if (buffer == nullptr) return LDV_NO_BUFFER;
  cLdvHandle* c = GetHandle(handle);
  if (c == nullptr) return LDV_NO_SUCH_HANDLE;
  for (int i = 0; i < 6; ++i) buffer[i] = c->NeuronId[i];
  return LDV_OK;
}

LDV_API int32_t ldv_neuronID(uint8_t* buffer) { return ldv_neuronIDex(0, buffer); }

LDV_API int32_t ldv_debugmode(const LDVCHAR* path, uint32_t flags) { return ldv_debugmode_impl(path, flags); }

}  // extern "C"
