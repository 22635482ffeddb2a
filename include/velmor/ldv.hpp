/*
 * velmor/ldv.hpp - a header-only C++20 layer over <velmor/ldv.h>.
 *
 *   std::error_code ec;
 *   auto ni = velmor::interface::open("SLTA/1", ec);   // UTF-8 device name
 *   if (ec) { std::cerr << ec.message() << "\n"; return; }
 *   std::uint8_t msg[] = {0x12, 0x03, 0x01, 0xAA, 0xBB};
 *   ec = ni.write(msg);
 *   std::array<std::uint8_t, 300> buf;
 *   std::size_t n = 0;
 *   if (!ni.read(buf, n)) use(std::span(buf).first(n));
 *   // the interface closes itself when `ni` goes out of scope
 *
 * Results are std::error_code values of the category "velmor", whose values
 * are the library's result codes (velmor::errc); compare with them directly:
 * `if (ec == velmor::errc::no_message)`. Nothing here throws except
 * std::bad_alloc from the string conversions. The layer adds no export to
 * libvelmor.so: every function is inline and calls only the twelve exports,
 * except the explaining ones, which call libvelmor_diagnose:
 *
 *   std::string why;
 *   auto ni = velmor::interface::open("SLTA/5:38400", ec, why);
 *   if (ec) std::cerr << why << "\n";   // "cannot open SLTA/5:38400: COM5 (/dev/ttyUSB0)
 *                                       //  is in use by process 1234 (ldvd). ..."
 *   if (ec = ni.write(msg)) std::cerr << velmor::explain_write("SLTA/5:38400", msg, ec) << "\n";
 *
 * They work out the reason when called, by looking at the machine (see
 * <velmor/diagnose.h>); link them with velmor::velmor (CMake) or
 * `pkg-config --libs velmor`.
 *
 * Threads: as for the C functions. One `interface` object is not to be moved
 * or closed while another thread uses it; read and write may run at once.
 */
#ifndef VELMOR_LDV_HPP
#define VELMOR_LDV_HPP

#include <velmor/diagnose.h>
#include <velmor/ldv.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace velmor {

/* The library's result codes. */
enum class errc : int {
  ok = LDV_OK,
  no_such_handle = LDV_NO_SUCH_HANDLE,
  already_open = LDV_ALREADY_OPEN,
  not_open = LDV_NOT_OPEN,
  not_written = LDV_NOT_WRITTEN,
  no_message = LDV_NO_MESSAGE,
  no_buffer = LDV_NO_BUFFER,
  open_failed = LDV_OPEN_FAILED,
  device_error = LDV_DEVICE_ERROR,
};

namespace detail {
class category_impl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "velmor"; }
  std::string message(int code) const override {
    switch (code) {
      case LDV_OK: return "success";
      case LDV_NO_SUCH_HANDLE: return "no connection for this handle";
      case LDV_ALREADY_OPEN: return "handle 0 is open already";
      case LDV_NOT_OPEN: return "the interface is not open";
      case LDV_NOT_WRITTEN: return "the message was not written";
      case LDV_NO_MESSAGE: return "no message (or the buffer is too small for the oldest one)";
      case LDV_NO_BUFFER: return "no buffer given";
      case LDV_OPEN_FAILED: return "the open failed";
      case LDV_DEVICE_ERROR: return "device error (for an open: the interface did not answer)";
      default: return "unknown result code " + std::to_string(code);
    }
  }
};
}  // namespace detail

inline const std::error_category& category() noexcept {
  static const detail::category_impl instance;
  return instance;
}

inline std::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), category()}; }

/* A result code of a C function as an error code (0 gives the empty code). */
inline std::error_code result(std::int32_t code) noexcept {
  return code == 0 ? std::error_code{} : std::error_code{code, category()};
}

}  // namespace velmor

template <>
struct std::is_error_code_enum<velmor::errc> : std::true_type {};

namespace velmor {

/* UTF-8 to UTF-16 and back. Malformed input (bad bytes, overlong forms,
 * surrogate code points, unpaired surrogates) becomes U+FFFD. */
inline std::basic_string<LDVCHAR> to_utf16(std::string_view s) {
  std::basic_string<LDVCHAR> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0;
    std::size_t extra = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, extra = 1, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, extra = 2, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, extra = 3, min = 0x10000;
    } else {
      out.push_back(LDVCHAR(0xFFFD));
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k <= extra; ++k) {
      if (i + k >= s.size()) break;
      const unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) break;
      cp = (cp << 6) | (t & 0x3F);
    }
    if (k <= extra || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(LDVCHAR(0xFFFD));
      i += (k > 1 ? k : 1);
      continue;
    }
    i += extra + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<LDVCHAR>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<LDVCHAR>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<LDVCHAR>(cp));
    }
  }
  return out;
}

inline std::string to_utf8(std::basic_string_view<LDVCHAR> s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

/* The version text of the library (with the description of handle 0 while
 * it is open). */
inline std::string version() {
  const LDVCHAR* v = ldv_get_version();
  return v ? to_utf8(v) : std::string{};
}

/* Switches the trace (LDV_TRACE_* flags); an empty path means the default. */
inline std::error_code debug_mode(std::string_view path, std::uint32_t flags) {
  if (path.empty()) return result(ldv_debugmode(nullptr, flags));
  const std::basic_string<LDVCHAR> wide = to_utf16(path);
  return result(ldv_debugmode(wide.c_str(), flags));
}

/* Why an open of `name` failed with ec, in words (several lines, the first
 * "cannot open NAME: ..."), worked out now; empty for no error. */
inline std::string explain_open(std::string_view name, std::error_code ec) {
  if (!ec) return {};
  char text[VELMOR_EXPLAIN_TEXT_SIZE];
  const std::string n(name);
  if (velmor_explain_open(n.c_str(), ec.value(), text, sizeof text) < 0) return ec.message();
  return text;
}

/* Why a write of `message` to the interface opened as `name` failed with ec. */
inline std::string explain_write(std::string_view name, std::span<const std::uint8_t> message, std::error_code ec) {
  if (!ec) return {};
  char text[VELMOR_EXPLAIN_TEXT_SIZE];
  const std::string n(name);
  if (velmor_explain_write(n.c_str(), ec.value(), message.data(), message.size(), text, sizeof text) < 0)
    return ec.message();
  return text;
}

using neuron_id = std::array<std::uint8_t, 6>;

/* Which handle an open takes. */
enum class slot {
  primary,  // handle 0 (ldv_open): the open's own result code is reported
  next,     // the lowest free of 1..31 (ldv_openex): every failure is open_failed
};

/* One open interface. Closes itself; movable, not copyable. */
class interface {
 public:
  interface() noexcept = default;
  interface(const interface&) = delete;
  interface& operator=(const interface&) = delete;
  interface(interface&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  interface& operator=(interface&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
  }
  ~interface() { close(); }

  /* Opens a device name given as UTF-8 ("SLTA/1", "LPS/2:38400",
   * "LDV/LON1:", "MIP/LON1"). On failure ec is set and the result is closed. */
  static interface open(std::string_view name, std::error_code& ec, slot which = slot::primary) {
    const std::basic_string<LDVCHAR> wide = to_utf16(name);
    interface ni;
    if (which == slot::primary) {
      ec = result(ldv_open(wide.c_str()));
      if (!ec) ni.handle_ = 0;
    } else {
      const std::int32_t h = ldv_openex(wide.c_str());
      if (h > 0) {
        ec.clear();
        ni.handle_ = h;
      } else {
        ec = make_error_code(errc::open_failed);
      }
    }
    return ni;
  }

  /* As above; on failure `why` says why in words (explain_open). */
  static interface open(std::string_view name, std::error_code& ec, std::string& why, slot which = slot::primary) {
    interface ni = open(name, ec, which);
    why = explain_open(name, ec);
    return ni;
  }

  bool is_open() const noexcept { return handle_ >= 0; }
  explicit operator bool() const noexcept { return is_open(); }
  std::int32_t handle() const noexcept { return handle_; }

  /* Writes one message (command, L, L bytes). */
  std::error_code write(std::span<const std::uint8_t> message) const noexcept {
    if (!is_open()) return make_error_code(errc::not_open);
    return result(ldv_write(handle_, message.data(), static_cast<std::uint32_t>(message.size())));
  }

  /* Takes the oldest message into buffer; length is its size in bytes (its
   * own length byte plus 2, at most the buffer). no_message when nothing is
   * waiting or the buffer is too small for the oldest message. */
  std::error_code read(std::span<std::uint8_t> buffer, std::size_t& length) const noexcept {
    length = 0;
    if (!is_open()) return make_error_code(errc::not_open);
    if (buffer.size() >= 2) buffer[0] = buffer[1] = 0;
    const std::int32_t code = ldv_read(handle_, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    if (code == LDV_OK) {
      const std::size_t own = buffer.size() >= 2 ? std::size_t{2} + buffer[1] : buffer.size();
      length = own < buffer.size() ? own : buffer.size();
    }
    return result(code);
  }

  /* The Neuron ID read at the open. */
  std::error_code get_neuron_id(neuron_id& id) const noexcept {
    if (!is_open()) return make_error_code(errc::not_open);
    return result(ldv_neuronIDex(handle_, id.data()));
  }

  /* The version text joined to this interface's description. */
  std::string description() const {
    const LDVCHAR* v = ldv_get_versionex(is_open() ? handle_ : -1);
    return v ? to_utf8(v) : std::string{};
  }

  /* Arrival notification: a callback on the message thread, or an event of
   * the platform (HANDLE from CreateEventW). Null removes it. */
  std::error_code on_arrival(LDV_CALLBACK callback) const noexcept {
    if (!is_open()) return make_error_code(errc::not_open);
    return result(ldv_register(handle_, callback));
  }
  std::error_code set_event(void* event) const noexcept {
    if (!is_open()) return make_error_code(errc::not_open);
    return result(ldv_registerevent(handle_, event));
  }

  /* Closes the interface; a closed object reports not_open. */
  std::error_code close() noexcept {
    if (!is_open()) return make_error_code(errc::not_open);
    const std::int32_t h = std::exchange(handle_, -1);
    return result(ldv_close(h));
  }

 private:
  std::int32_t handle_ = -1;
};

}  // namespace velmor

#endif /* VELMOR_LDV_HPP */
