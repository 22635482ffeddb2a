// The twelve exported LDV functions. Each finds the connection of its handle,
// checks its state, does its work, traces the call and returns a result code.
#include <velmor/ldv.h>

#include "api/openclose.h"
#include "conn/connection.h"
#include "trace/trace.h"

extern "C" {

LDV_API int32_t ldv_open(const LDVCHAR* name) {
  cLdvHandle* c = GetHandle(AllocHandle(0));
  if (c == nullptr) return LDV_NO_SUCH_HANDLE;
  return OpenInterface(c, name);
}

LDV_API int32_t ldv_openex(const LDVCHAR* name) {
  const int handle = AllocHandle(1);
  if (handle == -1) return LDV_OPEN_FAILED;
  // The slot's connection stays whatever happens: other threads may be
  // inside an export for this handle number.
  cLdvHandle* c = GetHandle(handle);
  const bool opened = OpenInterface(c, name) == LDV_OK;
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
  if (c->Opening()) return LDV_NO_MESSAGE;
  return c->Read(buffer, size);
}

LDV_API int32_t ldv_write(int32_t handle, const void* buffer, uint32_t length) {
  cLdvHandle* c = GetHandle(handle);
  if (c == nullptr) return LDV_NO_SUCH_HANDLE;
  return c->Write(buffer, length);
}

LDV_API int32_t ldv_register(int32_t handle, LDV_CALLBACK callback) {
  cLdvHandle* c = GetHandle(handle);
  if (c == nullptr) return LDV_NO_SUCH_HANDLE;
  if (const int32_t refusal = c->Refused(LDV_TRACE_REGISTER, false, nullptr, 0)) return refusal;
  c->SetCallback(callback);
  TraceEvent(LDV_TRACE_REGISTER, LDV_OK, nullptr, 0);
  return LDV_OK;
}

LDV_API int32_t ldv_registerevent(int32_t handle, void* event) {
  cLdvHandle* c = GetHandle(handle);
  if (c == nullptr) return LDV_NO_SUCH_HANDLE;
  if (const int32_t refusal = c->Refused(LDV_TRACE_EVENT, true, nullptr, 0)) return refusal;
  c->SetUserEvent(static_cast<HANDLE>(event));
  TraceEvent(LDV_TRACE_EVENT, LDV_OK, nullptr, 0);
  return LDV_OK;
}

LDV_API const LDVCHAR* ldv_get_versionex(int32_t handle) {
  cLdvHandle* c = GetHandle(handle);
  if (c == nullptr) return szVersion;
  TraceText(LDV_TRACE_SET_EVENT, 0, c->Description());
  return c->Description();
}

LDV_API const LDVCHAR* ldv_get_version(void) { return ldv_get_versionex(0); }

LDV_API int32_t ldv_neuronIDex(int32_t handle, uint8_t* buffer) {
  if (buffer == nullptr) return LDV_NO_BUFFER;
  cLdvHandle* c = GetHandle(handle);
  if (c == nullptr) return LDV_NO_SUCH_HANDLE;
  c->GetNeuronId(buffer);
  return LDV_OK;
}

LDV_API int32_t ldv_neuronID(uint8_t* buffer) { return ldv_neuronIDex(0, buffer); }

LDV_API int32_t ldv_debugmode(const LDVCHAR* path, uint32_t flags) { return ldv_debugmode_impl(path, flags); }

}  // extern "C"
