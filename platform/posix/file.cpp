// file.cpp - CreateFileW with its dispatch by the form of the name, ordinary
// files on POSIX descriptors, and the file calls that any handle answers
// through its object (serial ports and stream devices override them).
#include "core_internal.h"
#include "devices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vplat {
namespace {

// Win32 codes that the header does not name.
constexpr DWORD kErrorWriteProtect = 19;
constexpr DWORD kErrorHandleEof = 38;
constexpr DWORD kErrorDiskFull = 112;
constexpr DWORD kErrorNegativeSeek = 131;

// Owns one POSIX descriptor. OpenRegularFile creates it through a shared_ptr, so the descriptor is
// closed when the last reference goes, not while another holder still uses the object.
class File final : public KObject {
 public:
  File(int fd, bool regular) : fd_(fd), regular_(regular) {}
  ~File() override { close(fd_); }

  // Gathers bytes until the count is met, the end is reached or an error occurs. Asking for 4096
  // bytes of a 100-byte regular file reads 100, then 0, and returns TRUE with a count of 100. At
  // the end of the file the result is TRUE with a count of 0, and on an error the count holds what
  // arrived before it.
  BOOL Read(void* buffer, DWORD size, DWORD* got) override {
    auto* p = static_cast<char*>(buffer);
    DWORD done = 0;
    // A file is read up to the count or its end; anything else (a pipe, a
    // device opened by path) returns what one read gives.
    while (done < size) {
      const ssize_t n = read(fd_, p + done, size - done);
      if (n < 0) {
        // A signal interrupted the call before it moved any data, so the same remainder is asked
        // for again.
        if (errno == EINTR) continue;
        *got = done;
        SetLastError(ErrorOf(errno));
        return FALSE;
      }
      if (n == 0) break;
      done += static_cast<DWORD>(n);
      // A second read on a pipe could block for data that may never come, although the caller
      // already has some.
      if (!regular_) break;
    }
    *got = done;
    return TRUE;
  }

  // Unlike Read, this goes on after a short transfer whatever the descriptor is, so TRUE means
  // that the whole buffer was accepted. On an error the count tells how much went out first.
  BOOL Write(const void* data, DWORD size, DWORD* written) override {
    const auto* p = static_cast<const char*>(data);
    DWORD done = 0;
    while (done < size) {
      const ssize_t n = write(fd_, p + done, size - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        *written = done;
        SetLastError(ErrorOf(errno));
        return FALSE;
      }
      done += static_cast<DWORD>(n);
    }
    *written = done;
    return TRUE;
  }

  // Works out an absolute target first and moves only once it is known to be valid, so a refused
  // request leaves the position alone. The low half of the distance is widened unsigned: high -1
  // with low -1 is a move of -1, while high 0 with low -1 is a move of +4294967295.
  DWORD Seek(LONG distance, LONG* distanceHigh, DWORD method) override {
    // Without a high part the distance is a signed 32-bit value.
    int64_t move = distanceHigh
                       ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                              static_cast<uint32_t>(distance))
                       : distance;
    // Reading the base and setting the target are two system calls. Without the lock two relative
    // seeks could start from the same base and one of the moves would be lost.
    std::lock_guard g(seekLock_);
    int64_t base;
    if (method == FILE_BEGIN) {
      base = 0;
    } else if (method == FILE_CURRENT) {
      // A zero move only reports the position. On a pipe it fails, and base becomes -1.
      base = lseek(fd_, 0, SEEK_CUR);
    } else if (method == FILE_END) {
      struct stat st;
      // The size comes from fstat because seeking to the end would move the position before the
      // target has been checked.
      base = fstat(fd_, &st) == 0 ? st.st_size : -1;
    } else {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_SET_FILE_POINTER;
    }
    if (base < 0) {
      SetLastError(Win32ErrorFromErrno(errno));
      return INVALID_SET_FILE_POINTER;
    }
    int64_t target;
    // Catches both a sum that does not fit 64 bits and a target before the start: base 10 with a
    // move of -20 gives -10 and is refused.
    if (__builtin_add_overflow(base, move, &target) || target < 0) {
      SetLastError(kErrorNegativeSeek);
      return INVALID_SET_FILE_POINTER;
    }
    // A position beyond 4 GiB needs the high part to be reported.
    if (!distanceHigh && target > 0xFFFFFFFELL) {
      // The limit is 0xFFFFFFFE, not 0xFFFFFFFF, because the latter equals
      // INVALID_SET_FILE_POINTER and a caller without a high part could not tell it from a
      // failure.
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_SET_FILE_POINTER;
    }
    if (lseek(fd_, target, SEEK_SET) < 0) {
      SetLastError(Win32ErrorFromErrno(errno));
      return INVALID_SET_FILE_POINTER;
    }
    // Written only after the move succeeded, so a failed call leaves the caller's value as it was.
    // A target of 0x100000005 is reported as high 1 and low 5.
    if (distanceHigh) *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(target) >> 32);
    const DWORD low = static_cast<DWORD>(target);
    // A low part of all ones is a position, not a failure: say so.
    if (low == INVALID_SET_FILE_POINTER) SetLastError(NO_ERROR);
    return low;
  }

  BOOL IoControl(DWORD, void*, DWORD, void*, DWORD, DWORD*) override {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }

 private:
  // EBADF on an open descriptor: opened without that access.
  static DWORD ErrorOf(int err) {
    return err == EBADF ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(err);
  }

  const int fd_;
  // Fixed at open from the file type; it decides whether Read goes on after a short read.
  const bool regular_;
  std::mutex seekLock_;
};

// Tests whether the first path component is "temp" in any case, with or without leading slashes.
// "/Temp/a.txt" matches with *rest = 5, which leaves "/a.txt"; "temp" alone matches with *rest =
// 4. *rest is set only on a match.
bool StartsWithTemp(const std::string& p, size_t* rest) {
  size_t i = 0;
  while (i < p.size() && p[i] == '/') ++i;
  static const char kTemp[] = "temp";
  for (size_t k = 0; k < 4; ++k) {
    // Setting bit 0x20 turns an ASCII capital into its small letter: 'T' (0x54) becomes 't'
    // (0x74).
    if (i + k >= p.size() || (p[i + k] | 0x20) != kTemp[k]) return false;
  }
  // The component must end here, otherwise "temperature" would match as well.
  if (i + 4 != p.size() && p[i + 4] != '/') return false;
  *rest = i + 4;
  return true;
}

DWORD ErrorOfMissing(const std::string& path) {
  // ENOENT names the file when its directory exists, else the path.
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;
  // For "/x" the part before the slash is empty, so the root has to be named explicitly.
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND
                                                              : ERROR_PATH_NOT_FOUND;
}

}  // namespace

// Each path returns a failure code, even for errno 0, so a caller reporting a failure never sets
// the last error to success by accident.
DWORD Win32ErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_GEN_FAILURE;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ELOOP:  // a symbolic link where none may be followed
      return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case EROFS: return kErrorWriteProtect;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENXIO:
    case ENODEV: return ERROR_DEV_NOT_EXIST;
    case EFBIG: return kErrorHandleEof;
    case EAGAIN: return ERROR_IO_PENDING;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    default: return ERROR_GEN_FAILURE;
  }
}

// Turns a Windows-style name into a POSIX path. With TMPDIR set to "/var/tmp/", "\Temp\log.txt"
// becomes "/Temp/log.txt" and then "/var/tmp/log.txt". Opening and deleting both go through here,
// so one name reaches the same file in both.
std::string MapFilePath(LPCWSTR name) {
  std::string p = vt::ToUtf8(name);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  size_t rest;
  if (StartsWithTemp(p, &rest)) {
    const char* tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string dir = tmp && *tmp ? tmp : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // The remainder is empty or begins with a slash, so no separator is added.
    p = dir + p.substr(rest);
  }
  return p;
}

std::shared_ptr<KObject> OpenRegularFile(LPCWSTR name, DWORD access, DWORD share,
                                         DWORD disposition, DWORD flags) {
  const std::string path = MapFilePath(name);
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  const bool rd = access & GENERIC_READ;
  // Append-only access, as on Windows, only without the right to write
  // anywhere.
  const bool append = (access & FILE_APPEND_DATA) && !(access & GENERIC_WRITE);
  // Append access needs a writable descriptor too; O_APPEND then sends each write to the end,
  // wherever Seek has put the position.
  const bool wr = (access & GENERIC_WRITE) || append;
  int base = (rd && wr) ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
  if (append) base |= O_APPEND;
  // O_CLOEXEC keeps the descriptor out of programs started with exec, and O_NOCTTY keeps a
  // terminal opened by path from becoming the controlling terminal.
  base |= O_CLOEXEC | O_NOCTTY;
  if (flags & FILE_FLAG_OPEN_REPARSE_POINT) base |= O_NOFOLLOW;

  int fd = -1;
  bool existed = false;
  switch (disposition) {
    case CREATE_NEW:
      // O_EXCL makes the existence check and the creation one atomic step; an existing file gives
      // EEXIST, reported as ERROR_FILE_EXISTS.
      fd = open(path.c_str(), base | O_CREAT | O_EXCL, 0600);
      break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
      // Create exclusively first, so that the caller learns whether the file
      // was there; a file deleted in between is simply created again.
      for (int tries = 0; tries < 8 && fd < 0; ++tries) {
        // A dangling symbolic link can give EEXIST here and ENOENT below on every round, so the
        // limit of eight tries is what ends the loop.
        fd = open(path.c_str(), base | O_CREAT | O_EXCL, 0600);
        if (fd >= 0 || errno != EEXIST) break;
        fd = open(path.c_str(), base | (disposition == CREATE_ALWAYS ? O_TRUNC : 0));
        if (fd >= 0) existed = true;
        else if (errno != ENOENT) break;
      }
      break;
    case OPEN_EXISTING:
      fd = open(path.c_str(), base);
      break;
    case TRUNCATE_EXISTING:
      // Checked before the open, so a request without write or append access leaves the contents
      // untouched.
      if (!wr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
      }
      fd = open(path.c_str(), base | O_TRUNC);
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
  }
  if (fd < 0) {
    const int err = errno;
    SetLastError(err == ENOENT ? ErrorOfMissing(path) : Win32ErrorFromErrno(err));
    return nullptr;
  }
  struct stat st;
  // A directory can be opened read-only on POSIX, so it is refused here, with the same code that
  // EISDIR gives for a writable open. No File owns the descriptor yet, so it is closed by hand.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto file = std::make_shared<File>(fd, S_ISREG(st.st_mode));
  SetLastError((existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS))
                   ? ERROR_ALREADY_EXISTS
                   : ERROR_SUCCESS);
  return file;
}

}  // namespace vplat

using namespace vplat;

extern "C" {

// The name's form picks the opener, and the device forms are tested before ordinary files, so a
// name in port form never reaches the file system from here. The disposition and flags matter only
// to ordinary files.
VPLAT_API HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                             LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition,
                             DWORD dwFlagsAndAttributes, HANDLE) {
  if (!lpFileName || !*lpFileName) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::shared_ptr<KObject> object;
  if (IsComPortName(lpFileName)) {
    object = OpenComPort(lpFileName, dwDesiredAccess);
  } else if (IsStreamDeviceName(lpFileName)) {
    object = OpenStreamDevice(lpFileName, dwDesiredAccess, dwShareMode);
  } else {
    object = OpenRegularFile(lpFileName, dwDesiredAccess, dwShareMode, dwCreationDisposition,
                             dwFlagsAndAttributes);
  }
  if (!object) return INVALID_HANDLE_VALUE;  // the opener set the last error
  // The opener's last error (0 or ERROR_ALREADY_EXISTS) stands on success.
  return HandleInsert(std::move(object));
}

VPLAT_API BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                        LPDWORD lpNumberOfBytesRead, LPOVERLAPPED) {
  // As on Windows CE, the OVERLAPPED argument is not used.
  DWORD got = 0;
  // Cleared before the handle is looked up, so the early failures also report zero bytes.
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
  auto object = HandleGet(hFile);
  if (!object) return FALSE;
  // A null buffer is accepted when the count is zero, as nothing will be stored through it.
  if (!lpBuffer && nNumberOfBytesToRead != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const BOOL ok = object->Read(lpBuffer, nNumberOfBytesToRead, &got);
  // Copied on failure as well, because part of the data may have been transferred before the
  // error.
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = got;
  return ok;
}

VPLAT_API BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                         LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED) {
  DWORD done = 0;
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
  auto object = HandleGet(hFile);
  if (!object) return FALSE;
  if (!lpBuffer && nNumberOfBytesToWrite != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const BOOL ok = object->Write(lpBuffer, nNumberOfBytesToWrite, &done);
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
  return ok;
}

// INVALID_SET_FILE_POINTER can also be the low part of a valid position. For a File the last error
// is then NO_ERROR, which is how a caller tells the two apart.
VPLAT_API DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                               DWORD dwMoveMethod) {
  auto object = HandleGet(hFile);
  if (!object) return INVALID_SET_FILE_POINTER;
  return object->Seek(lDistanceToMove, lpDistanceToMoveHigh, dwMoveMethod);
}

VPLAT_API BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                               DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                               LPDWORD lpBytesReturned, LPOVERLAPPED) {
  DWORD returned = 0;
  if (lpBytesReturned) *lpBytesReturned = 0;
  auto object = HandleGet(hDevice);
  if (!object) return FALSE;
  // Either buffer may be null only if its size is zero, so the object never gets a null pointer
  // with a nonzero length.
  if ((!lpInBuffer && nInBufferSize != 0) || (!lpOutBuffer && nOutBufferSize != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const BOOL ok = object->IoControl(dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                                    nOutBufferSize, &returned);
  if (lpBytesReturned) *lpBytesReturned = returned;
  return ok;
}

VPLAT_API BOOL CancelIo(HANDLE hFile) {
  auto object = HandleGet(hFile);
  if (!object) return FALSE;
  return object->Cancel();
}

// The name goes straight to the path mapping, without the device-form tests of CreateFileW.
VPLAT_API BOOL DeleteFileW(LPCWSTR lpFileName) {
  if (!lpFileName || !*lpFileName) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  const std::string path = MapFilePath(lpFileName);
  if (unlink(path.c_str()) != 0) {
    const int err = errno;
    SetLastError(err == ENOENT ? ErrorOfMissing(path)
                 : err == EISDIR ? ERROR_ACCESS_DENIED
                                 : Win32ErrorFromErrno(err));
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
