// The twelve exported LDV functions. Each finds the connection of its handle,
// checks its state, does its work, traces the call and returns a result code.
#include <velmor/ldv.h>

#include "api/connection.h"
#include "backend/ldv.h"
#include "diag/trace.h"

namespace {

// Largest length byte whose SLTA/2 frame (L + 4 bytes) fits the 256-byte frame buffer.
constexpr DWORD kSltaMaxLengthByte = 252;

// A serial message can be framed only when its length byte is believable:
// the caller gave at least the two header bytes and the L bytes it promises,
// and L fits the protocol's frame (SLTA/2: L <= 252; LPS: N = L + 1 must fit
// a byte, so L <= 254).
bool SerialFramable(BYTE kind, const BYTE* b, DWORD length) {
  if (b == nullptr || length < 2 || length > 0xFFFF) return false;
  if (DWORD(b[1]) + 2 > length) return false;
  return kind == KIND_LPS ? b[1] != 0xFF : b[1] <= kSltaMaxLengthByte;
}

}  // namespace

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
  const bool opened = c->OpenInterface(name) == 0;
  if (!opened) c->CloseInterface();  // traced 'c' 3: the connection's end of use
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
  if (!c->bOpen.load()) {
    TraceEvent('r', 3, nullptr, 0);
    return LDV_NOT_OPEN;
  }
  if (c->bDeviceError.load()) {
    TraceEvent('r', -3, nullptr, 0);
    return LDV_DEVICE_ERROR;
  }
  int32_t result = LDV_NO_MESSAGE;
  if (buffer != nullptr) {
    if (const WORD n = c->RxQueue.Get(buffer, size)) {
      c->RxTaken();
      TraceEvent('r', 0, buffer, n);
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

LDV_API int32_t ldv_write(int32_t handle, const void* buffer, uint32_t length) {
  cLdvHandle* c = GetHandle(handle);
  if (c == nullptr) return LDV_NO_SUCH_HANDLE;
  if (!c->bOpen.load()) {
    TraceEvent('w', 3, buffer, length);
    return LDV_NOT_OPEN;
  }
  if (c->bDeviceError.load()) {
    TraceEvent('w', -3, buffer, length);
    return LDV_DEVICE_ERROR;
  }
  LONG code;
  const BYTE kind = c->nKind.load();
  const BYTE* b = static_cast<const BYTE*>(buffer);
  if (kind != KIND_NATIVE) {
    // Only the message proper (its two header bytes and L bytes) is queued:
    // bytes behind it are never framed, and a longer record could never be
    // taken from the queue.
    code = SerialFramable(kind, b, length) && c->TxQueue.Put(b, WORD(b[1] + 2)) == 0 ? 1 : 0;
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
  TraceEvent('w', code, buffer, length);
  if (code == -1) return LDV_DEVICE_ERROR;
  if (code == 0) return LDV_NOT_WRITTEN;
  return LDV_OK;
}

LDV_API int32_t ldv_register(int32_t handle, LDV_CALLBACK callback) {
  cLdvHandle* c = GetHandle(handle);
  if (c == nullptr) return LDV_NO_SUCH_HANDLE;
  if (!c->bOpen.load()) {
    TraceEvent('g', 3, nullptr, 0);
    return LDV_NOT_OPEN;
  }
  c->pfnCallback.store(callback);
  TraceEvent('g', 0, nullptr, 0);
  return LDV_OK;
}

LDV_API int32_t ldv_registerevent(int32_t handle, void* event) {
  cLdvHandle* c = GetHandle(handle);
  if (c == nullptr) return LDV_NO_SUCH_HANDLE;
  if (!c->bOpen.load()) {
    TraceEvent('e', 3, nullptr, 0);
    return LDV_NOT_OPEN;
  }
  if (c->bDeviceError.load()) {
    TraceEvent('e', -3, nullptr, 0);
    return LDV_DEVICE_ERROR;
  }
  c->hUserEvent.store(static_cast<HANDLE>(event));
  TraceEvent('e', 0, nullptr, 0);
  return LDV_OK;
}

LDV_API const LDVCHAR* ldv_get_versionex(int32_t handle) {
  cLdvHandle* c = GetHandle(handle);
  if (c == nullptr) return szVersion;
  TraceText('v', 0, c->szDescription);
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
