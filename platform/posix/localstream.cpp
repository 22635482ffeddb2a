// localstream.cpp - a client's connection to a local stream socket or a TCP
// peer (PlatConnectLocalStream, PlatConnectTcpStream, vplat/hooks.h) as a
// file handle, and the process
// environment as GetEnvironmentVariableW reads it.
#include "core_internal.h"

#include <vplat/hooks.h>
#include <vplat/vtext.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vplat {
namespace {

// Opens client connections over Unix or TCP stream sockets and hands them out as handles, and also
// looks up environment variables. Each connect function produces a connected descriptor and passes
// it to StreamHandle, which pairs it with an eventfd and wraps both in a LocalStream that closes
// them when destroyed. Read polls the two descriptors together, so Cancel can wake it from another
// thread by writing to the eventfd. Failures reach the caller through SetLastError.
class LocalStream final : public KObject {
 public:
  LocalStream(int fd, int cancelFd) : fd_(fd), cancel_(cancelFd) {}
  ~LocalStream() override {
    close(fd_);
    close(cancel_);
  }

  // Blocks until bytes arrive (at least one), the peer ends the stream (0
  // bytes, TRUE) or CancelIo comes (FALSE, ERROR_OPERATION_ABORTED).
  BOOL Read(void* buffer, DWORD size, DWORD* got) override {
    *got = 0;
    // A zero-byte recv would return 0 and look like the end of the stream, so an empty request is
    // answered before any waiting.
    if (size == 0) return TRUE;
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {cancel_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        SetLastError(Win32ErrorFromErrno(errno));
        return FALSE;
      }
      // Cancellation is tested before the socket, so it wins even when data has arrived too; that
      // data stays in the socket for the next Read.
      if (fds[1].revents & POLLIN) {
        uint64_t count;
        // Reading sets the eventfd's counter back to zero. Without it, each later Read would find
        // the old signal and abort at once. Several cancels before this point add up in the
        // counter and end one Read.
        [[maybe_unused]] const ssize_t n = read(cancel_, &count, sizeof count);
        SetLastError(ERROR_OPERATION_ABORTED);
        return FALSE;
      }
      // A hang-up or socket error also wakes poll, and recv then reports it as 0 bytes or an
      // errno. Should the data be gone by now, MSG_DONTWAIT yields EAGAIN and the loop polls
      // again, where cancellation still works.
      const ssize_t n = recv(fd_, buffer, size, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        SetLastError(errno == ECONNRESET ? ERROR_BROKEN_PIPE : Win32ErrorFromErrno(errno));
        return FALSE;
      }
      *got = static_cast<DWORD>(n);
      return TRUE;
    }
  }

  // Never blocks: writes what the socket takes now, possibly nothing.
  BOOL Write(const void* data, DWORD size, DWORD* written) override {
    *written = 0;
    while (*written < size) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
      // by default end the process.
      const ssize_t n =
          send(fd_, static_cast<const char*>(data) + *written, size - *written, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        // A full socket buffer is success with a short count, so the caller must compare *written
        // with size and send the rest later.
        if (errno == EAGAIN) return TRUE;
        SetLastError(errno == ECONNRESET ? ERROR_BROKEN_PIPE : Win32ErrorFromErrno(errno));
        return FALSE;
      }
      *written += static_cast<DWORD>(n);
    }
    return TRUE;
  }

  BOOL Cancel() override {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(cancel_, &one, sizeof one);
    return TRUE;
  }

  // A read blocked in another thread ends with the last handle.
  void OnLastHandleClosed() override {
    // The descriptors are only shut down and signalled here and are closed in the destructor,
    // because a Read in another thread may still be polling them.
    shutdown(fd_, SHUT_RDWR);
    Cancel();
  }

 private:
  int fd_;
  int cancel_;
};

}  // namespace
}  // namespace vplat

using namespace vplat;

namespace {

// The handle of a connected stream socket, with the event that cancels its
// waits; the socket is closed when no handle comes of it.
HANDLE StreamHandle(int fd) {
  // EFD_NONBLOCK matters when two Reads wake for one cancel: the second finds the counter at zero
  // and must not hang in read.
  const int cancelFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancelFd < 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    close(fd);
    return INVALID_HANDLE_VALUE;
  }
  return HandleInsert(std::make_shared<LocalStream>(fd, cancelFd));
}

}  // namespace

VPLAT_API HANDLE PlatConnectLocalStream(LPCWSTR lpszPath) {
  if (lpszPath == nullptr || *lpszPath == 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const std::string path = vt::ToUtf8(lpszPath);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The limit counts UTF-8 bytes, not characters, and leaves room for the terminator: with Linux's
  // 108-byte sun_path, 107 bytes fit.
  if (path.size() >= sizeof address.sun_path) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // A socket file with no listener behind it is no daemon either.
    const int err = errno;
    // The errno of connect is copied first because close may overwrite it.
    close(fd);
    SetLastError(err == ECONNREFUSED ? ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(err));
    return INVALID_HANDLE_VALUE;
  }
  return StreamHandle(fd);
}

// Tries each address the host resolves to, in order, until one connects. The time limit applies to
// each address separately and does not cover the name lookup.
VPLAT_API HANDLE PlatConnectTcpStream(LPCWSTR lpszHost, WORD nPort, DWORD dwTimeoutMs) {
  if (lpszHost == nullptr || *lpszHost == 0 || nPort == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::string host = vt::ToUtf8(lpszHost);
  const std::string port = std::to_string(nPort);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) {
    SetLastError(ERROR_BAD_NETPATH);
    return INVALID_HANDLE_VALUE;
  }
  int fd = -1;
  int err = ECONNREFUSED;
  for (addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
    const int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (s < 0) {
      err = errno;
      continue;
    }
    // Connected without blocking, then waited for with the time limit.
    int rc = connect(s, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      // A limit of 0xFFFFFFFF becomes -1 here, which poll takes as no limit.
      do rc = poll(&p, 1, int(dwTimeoutMs));
      while (rc < 0 && errno == EINTR);
      // Starting from ETIMEDOUT makes a poll that returns 0 count as a timeout. When poll returns
      // 1, SO_ERROR replaces it with the real outcome, 0 meaning connected.
      int soErr = ETIMEDOUT;
      socklen_t len = sizeof soErr;
      if (rc == 1) getsockopt(s, SOL_SOCKET, SO_ERROR, &soErr, &len);
      rc = soErr == 0 ? 0 : -1;
      errno = soErr;
    }
    if (rc != 0) {
      err = errno;
      close(s);
      continue;
    }
    const int flags = fcntl(s, F_GETFL);
    fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
    const int on = 1;
    // Small writes go out at once instead of being held back to be merged with later ones.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fd = s;
  }
  freeaddrinfo(list);
  if (fd < 0) {
    // err holds the failure of the last address tried. These four all mean that nobody could be
    // reached, and share the code that PlatConnectLocalStream gives for a refused connection.
    SetLastError(err == ECONNREFUSED || err == ETIMEDOUT || err == EHOSTUNREACH || err == ENETUNREACH
                     ? ERROR_FILE_NOT_FOUND
                     : Win32ErrorFromErrno(err));
    return INVALID_HANDLE_VALUE;
  }
  return StreamHandle(fd);
}

VPLAT_API DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
  if (lpName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* value = getenv(vt::ToUtf8(lpName).c_str());
  if (value == nullptr) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const vt::String wide = vt::FromUtf8(value);
  const DWORD needed = static_cast<DWORD>(wide.size() + 1);
  // The two results count differently: for the value "abc", nSize 3 returns 4, terminator
  // included, and leaves the buffer alone, while nSize 4 copies the text and returns 3.
  if (lpBuffer == nullptr || nSize < needed) return needed;
  std::memcpy(lpBuffer, wide.c_str(), needed * sizeof(WCHAR));
  return needed - 1;
}
