// registry.cpp - the registry, held in memory for the whole process.
//
// One tree per predefined root; every key owns its subkeys and values in
// maps ordered by the ASCII upper-case fold of their names, so lookups are
// case-insensitive as on Windows and RegEnumKeyExW sees a stable, sorted
// order. One mutex guards the trees and the table of opened keys.
//
// Opened keys are entries of a small table of our own (not the kernel
// handle table): an HKEY is (generation << 12) | (slot + 1), never 0 and far
// below the predefined roots (0x80000000...), and a closed value fails with
// ERROR_INVALID_HANDLE. An entry holds a reference to its key, so deleting a
// key (RegDeleteKeyW, a "[-...]" line, PlatRegistryReset) never frees memory
// that an open HKEY still names: the key is marked deleted, every operation
// through such an HKEY except RegCloseKey then fails with
// ERROR_FILE_NOT_FOUND, and a key of the same name created later is a new
// key that old HKEYs do not reach.
//
// RegDeleteKeyW removes the key with all its subkeys, as on Windows CE.
// Deletion walks the tree with a list of its own, not by recursion, and takes
// a deleted key's subkeys from it, so that no key is freed while its
// subkeys still hang below it: a chain of keys of any depth (a loaded file
// may nest a million) is marked and freed one key at a time.
// Names fold ASCII letters only. RegEnumKeyExW with a name buffer too small
// returns ERROR_MORE_DATA and leaves the buffer and its count alone.
#include <vplat/testing.h>
#include <vplat/vtext.h>

#include "core_internal.h"
#include "devices.h"
#include "portmap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kMaxKeyName = 255;     // units of one key name
constexpr size_t kMaxValueName = 16383;
constexpr DWORD kMaxOpenKeys = 4095;    // slot + 1 fits in 12 bits

struct Value {
  std::u16string name;  // as first written
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct Key {
  std::u16string name;
  std::map<std::u16string, std::shared_ptr<Key>> subkeys;  // by folded name
  std::map<std::u16string, Value> values;                  // "" is the unnamed value
  bool deleted = false;
};

std::u16string Fold(std::u16string_view s) {
  std::u16string r(s);
  for (auto& c : r)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  return r;
}

// Marks a key and everything below it deleted and cuts the links between
// them; each key is freed once no HKEY holds it, without a recursive descent.
void DeleteTree(std::shared_ptr<Key> top) {
  std::vector<std::shared_ptr<Key>> pending;
  pending.push_back(std::move(top));
  while (!pending.empty()) {
    std::shared_ptr<Key> k = std::move(pending.back());
    pending.pop_back();
    k->deleted = true;
    for (auto& entry : k->subkeys) pending.push_back(std::move(entry.second));
    k->subkeys.clear();
  }
}

struct Slot {
  std::shared_ptr<Key> key;
  DWORD generation = 1;
};

struct Registry {
  std::mutex lock;
  std::shared_ptr<Key> roots[4];
  std::vector<Slot> slots;
  std::vector<DWORD> freeSlots;

  Registry() { ResetRoots(); }
  void ResetRoots() {
    for (auto& r : roots) {
      if (r) DeleteTree(std::move(r));
      r = std::make_shared<Key>();
    }
  }
};

// Never destroyed: other libraries' exit-time code may still read settings.
Registry& R() {
  static Registry* r = new Registry;
  return *r;
}

int RootIndex(HKEY h) {
  const ULONG_PTR v = reinterpret_cast<ULONG_PTR>(h);
  if (v >= 0x80000000u && v <= 0x80000003u) return int(v - 0x80000000u);
  return -1;
}

// The key an HKEY names, or null (the caller holds the lock). *deleted tells
// a valid handle of a deleted key from an invalid handle.
std::shared_ptr<Key> Resolve(Registry& r, HKEY h, LONG* error) {
  if (int root = RootIndex(h); root >= 0) return r.roots[root];
  const ULONG_PTR v = reinterpret_cast<ULONG_PTR>(h);
  const DWORD slot = DWORD(v & 0xFFF);
  const DWORD gen = DWORD(v >> 12);
  if (v == 0 || slot == 0 || slot > r.slots.size() || v >> 28 ||
      r.slots[slot - 1].generation != gen || !r.slots[slot - 1].key) {
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  auto k = r.slots[slot - 1].key;
  if (k->deleted) {
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  return k;
}

LONG Insert(Registry& r, std::shared_ptr<Key> key, HKEY* out) {
  DWORD slot;
  if (!r.freeSlots.empty()) {
    slot = r.freeSlots.back();
    r.freeSlots.pop_back();
  } else {
    if (r.slots.size() >= kMaxOpenKeys) return ERROR_TOO_MANY_OPEN_FILES;
    r.slots.emplace_back();
    slot = DWORD(r.slots.size() - 1);
  }
  r.slots[slot].key = std::move(key);
  *out = reinterpret_cast<HKEY>(ULONG_PTR(r.slots[slot].generation) << 12 | (slot + 1));
  return ERROR_SUCCESS;
}

// Splits a subkey path at '\\'; empty parts (a doubled or trailing '\\')
// are skipped. False when a part is too long.
bool SplitPath(std::u16string_view path, std::vector<std::u16string_view>* parts) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > start) {
      if (end - start > kMaxKeyName) return false;
      parts->push_back(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return true;
}

std::shared_ptr<Key> Walk(std::shared_ptr<Key> k, const std::vector<std::u16string_view>& parts,
                          bool create, bool* created) {
  for (auto part : parts) {
    auto folded = Fold(part);
    auto it = k->subkeys.find(folded);
    if (it == k->subkeys.end()) {
      if (!create) return nullptr;
      auto sub = std::make_shared<Key>();
      sub->name = std::u16string(part);
      it = k->subkeys.emplace(std::move(folded), std::move(sub)).first;
      if (created) *created = true;
    }
    k = it->second;
  }
  return k;
}

void SetValue(Key& k, std::u16string_view name, DWORD type, const BYTE* data, size_t size) {
  auto& v = k.values[Fold(name)];
  if (v.name.empty()) v.name = std::u16string(name);
  v.type = type;
  v.data.assign(data, data + size);
}

std::u16string_view ValueName(LPCWSTR name) { return name ? std::u16string_view(name) : u""; }

// ---- REGEDIT4 text ---------------------------------------------------------

struct Op {
  enum Kind { kOpenKey, kDeleteKey, kSetValue, kDeleteValue } kind;
  int root = 0;
  std::vector<std::u16string> path;  // kOpenKey, kDeleteKey
  std::u16string name;               // kSetValue, kDeleteValue
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 32);
    if (y >= 'a' && y <= 'z') y = char(y - 32);
    if (x != y) return false;
  }
  return true;
}

bool StartsNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualNoCase(s.substr(0, prefix.size()), prefix);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "[ROOT\a\b]" or "[-ROOT\a\b]", brackets already checked.
bool ParseKeyLine(std::string_view inner, Op* op) {
  op->kind = Op::kOpenKey;
  if (!inner.empty() && inner.front() == '-') {
    op->kind = Op::kDeleteKey;
    inner.remove_prefix(1);
  }
  size_t sep = inner.find('\\');
  std::string_view root = inner.substr(0, sep);
  static const struct {
    const char* name;
    const char* shortName;
  } kRoots[] = {{"HKEY_CLASSES_ROOT", "HKCR"},
                {"HKEY_CURRENT_USER", "HKCU"},
                {"HKEY_LOCAL_MACHINE", "HKLM"},
                {"HKEY_USERS", "HKU"}};
  op->root = -1;
  for (int i = 0; i < 4; ++i)
    if (EqualNoCase(root, kRoots[i].name) || EqualNoCase(root, kRoots[i].shortName)) op->root = i;
  if (op->root < 0) return false;
  std::u16string path =
      sep == std::string_view::npos ? std::u16string() : vt::FromUtf8(inner.substr(sep + 1));
  std::vector<std::u16string_view> parts;
  if (!SplitPath(path, &parts)) return false;
  for (auto p : parts) op->path.emplace_back(p);
  // A whole root cannot be deleted.
  return !(op->kind == Op::kDeleteKey && op->path.empty());
}

// A quoted string with the escapes \\ and \"; s starts at the opening quote.
// Returns false when it is not closed or holds another escape.
bool ParseQuoted(std::string_view* s, std::string* out) {
  if (s->empty() || s->front() != '"') return false;
  size_t i = 1;
  for (; i < s->size(); ++i) {
    char c = (*s)[i];
    if (c == '"') {
      s->remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= s->size()) return false;
      char e = (*s)[++i];
      if (e != '\\' && e != '"') return false;
      out->push_back(e);
    } else {
      out->push_back(c);
    }
  }
  return false;
}

bool ParseHexBytes(std::string_view s, std::vector<BYTE>* out) {
  s = Trim(s);
  if (s.empty()) return true;
  for (;;) {
    size_t comma = s.find(',');
    std::string_view item = Trim(s.substr(0, comma));
    if (item.empty() || item.size() > 2) return false;
    int v = 0;
    for (char c : item) {
      int d = HexDigit(c);
      if (d < 0) return false;
      v = v * 16 + d;
    }
    out->push_back(BYTE(v));
    if (comma == std::string_view::npos) return true;
    s.remove_prefix(comma + 1);
  }
}

bool ParseValueLine(std::string_view line, Op* op) {
  std::string name;
  if (line.front() == '@') {
    line.remove_prefix(1);
  } else if (!ParseQuoted(&line, &name)) {
    return false;
  }
  op->name = vt::FromUtf8(name);
  if (op->name.size() > kMaxValueName) return false;
  line = Trim(line);
  if (line.empty() || line.front() != '=') return false;
  line = Trim(line.substr(1));
  if (line == "-") {
    op->kind = Op::kDeleteValue;
    return true;
  }
  op->kind = Op::kSetValue;
  if (!line.empty() && line.front() == '"') {
    std::string text;
    if (!ParseQuoted(&line, &text) || !Trim(line).empty()) return false;
    std::u16string w = vt::FromUtf8(text);
    op->type = REG_SZ;
    op->data.resize((w.size() + 1) * sizeof(char16_t));
    std::memcpy(op->data.data(), w.c_str(), op->data.size());  // with its terminator
    return true;
  }
  if (StartsNoCase(line, "dword:")) {
    std::string_view digits = Trim(line.substr(6));
    if (digits.empty() || digits.size() > 8) return false;
    DWORD v = 0;
    for (char c : digits) {
      int d = HexDigit(c);
      if (d < 0) return false;
      v = v << 4 | DWORD(d);
    }
    op->type = REG_DWORD;
    op->data.resize(4);
    std::memcpy(op->data.data(), &v, 4);
    return true;
  }
  if (StartsNoCase(line, "hex")) {
    line.remove_prefix(3);
    op->type = REG_BINARY;
    if (!line.empty() && line.front() == '(') {  // hex(7): a value of that type
      size_t close = line.find(')');
      if (close == std::string_view::npos || close == 1 || close > 9) return false;
      DWORD t = 0;
      for (char c : line.substr(1, close - 1)) {
        int d = HexDigit(c);
        if (d < 0) return false;
        t = t << 4 | DWORD(d);
      }
      op->type = t;
      line.remove_prefix(close + 1);
    }
    if (line.empty() || line.front() != ':') return false;
    return ParseHexBytes(line.substr(1), &op->data);
  }
  return false;
}

// Parses the whole text into operations; nothing is applied here. On a line
// it cannot take, *badLine is that line's number (from 1).
bool Parse(std::string_view text, std::vector<Op>* ops, size_t* badLine) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  bool first = true;
  bool haveKey = false;
  size_t lineNo = 0;
  while (!text.empty()) {
    // One logical line: physical lines joined while one ends in '\\'.
    std::string logical;
    *badLine = lineNo + 1;
    for (;;) {
      ++lineNo;
      size_t nl = text.find('\n');
      std::string_view phys = text.substr(0, nl);
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
      if (!phys.empty() && phys.back() == '\r') phys.remove_suffix(1);
      std::string_view t = Trim(phys);
      bool more = !t.empty() && t.back() == '\\' && t.front() != '[' && t.front() != ';';
      if (more) t.remove_suffix(1);
      logical.append(t);
      if (!more || text.empty()) break;
    }
    std::string_view line = Trim(logical);
    if (line.empty() || line.front() == ';') continue;
    if (first) {
      first = false;
      if (line == "REGEDIT4" || line == "Windows Registry Editor Version 5.00") continue;
    }
    Op op;
    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 3) return false;
      if (!ParseKeyLine(line.substr(1, line.size() - 2), &op)) return false;
      haveKey = op.kind == Op::kOpenKey;
    } else if (line.front() == '"' || line.front() == '@') {
      if (!haveKey || !ParseValueLine(line, &op)) return false;
    } else {
      return false;
    }
    ops->push_back(std::move(op));
  }
  return true;
}

void Apply(Registry& r, const std::vector<Op>& ops) {
  std::shared_ptr<Key> current;
  for (const Op& op : ops) {
    switch (op.kind) {
      case Op::kOpenKey: {
        std::vector<std::u16string_view> parts(op.path.begin(), op.path.end());
        current = Walk(r.roots[op.root], parts, true, nullptr);
        break;
      }
      case Op::kDeleteKey: {
        std::vector<std::u16string_view> parts(op.path.begin(), op.path.end() - 1);
        current = nullptr;
        auto parent = Walk(r.roots[op.root], parts, false, nullptr);
        if (!parent) break;
        auto it = parent->subkeys.find(Fold(op.path.back()));
        if (it == parent->subkeys.end()) break;
        std::shared_ptr<Key> gone = std::move(it->second);
        parent->subkeys.erase(it);
        DeleteTree(std::move(gone));
        break;
      }
      case Op::kSetValue:
        SetValue(*current, op.name, op.type, op.data.data(), op.data.size());
        break;
      case Op::kDeleteValue:
        current->values.erase(Fold(op.name));
        break;
    }
  }
}

// The largest registry file that is loaded (REGEDIT4 files of a few keys
// take a few KiB).
constexpr size_t kMaxRegistryFileBytes = size_t(4) << 20;

// Parses the whole text, then applies it: a text with a fault changes
// nothing. *why says what was wrong.
bool LoadText(std::string_view text, std::string* why) {
  std::vector<Op> ops;
  size_t badLine = 0;
  if (!Parse(text, &ops, &badLine)) {
    *why = "line " + std::to_string(badLine) + " is not a REGEDIT4 line it can take";
    return false;
  }
  Registry& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  Apply(r, ops);
  return true;
}

// Reads a whole file: UTF-8 (with or without a byte-order mark), or UTF-16
// little-endian with its mark, as exported registry files often are. Only a
// regular file of at most kMaxRegistryFileBytes is read: a device, a FIFO or
// a socket never ends (or never starts) and would hold or exhaust the load.
bool LoadFile(const char* path, std::string* why) {
  struct stat st;
  // A device is never opened at all: opening a serial line may move its
  // modem lines.
  if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
    *why = "it is not a regular file";
    return false;
  }
  // Without blocking, should a FIFO take the file's place meanwhile.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *why = "it is not a regular file";
    return false;
  }
  // The size is checked as the bytes come too: the file may grow meanwhile.
  bool tooLarge = st.st_size > off_t(kMaxRegistryFileBytes);
  bool failed = false;
  std::string bytes;
  char buf[4096];
  while (!tooLarge) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    failed = n < 0;
    if (n <= 0) break;
    bytes.append(buf, size_t(n));
    tooLarge = bytes.size() > kMaxRegistryFileBytes;
  }
  close(fd);
  if (tooLarge) {
    *why = "it is larger than " + std::to_string(kMaxRegistryFileBytes >> 20) + " MiB";
    return false;
  }
  if (failed) {
    *why = "it could not be read";
    return false;
  }
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
    std::u16string w((bytes.size() - 2) / 2, u'\0');
    for (size_t i = 0; i < w.size(); ++i)
      w[i] = char16_t(BYTE(bytes[2 + 2 * i]) | BYTE(bytes[3 + 2 * i]) << 8);
    bytes = vt::ToUtf8(w);
  }
  // Text stops at a zero, as it would through PlatRegistryLoadText.
  return LoadText(std::string_view(bytes.c_str()), why);
}

// The file named by VELMOR_REGISTRY, when the platform library is loaded. A
// file that cannot be loaded leaves the registry empty and says why on the
// debugger channel; every program still starts.
// Written once, in the constructor, before any other thread can read it.
vplat::PortFileState& FileAtLoad() {
  static auto* state = new vplat::PortFileState;  // never destroyed, as the registry
  return *state;
}

__attribute__((constructor)) void LoadRegistryFromEnvironment() {
  const char* path = std::getenv("VELMOR_REGISTRY");
  if (!path || !*path) return;
  FileAtLoad().path = path;
  std::string why;
  if (LoadFile(path, &why)) return;
  FileAtLoad().problem = why;
  // No program has had a chance to set a debug sink yet: the channel keeps
  // the line for the first one when it goes nowhere now.
  const std::string line = "VPLAT: registry file " + std::string(path) + " not loaded: " + why + "\n";
  vplat::DebugLineAtLoad(vt::FromUtf8(line).c_str());
}

}  // namespace

extern "C" {

VPLAT_API LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, DWORD samDesired,
                             PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  Registry& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  LONG error = ERROR_SUCCESS;
  auto base = Resolve(r, hKey, &error);
  if (!base) return error;
  std::vector<std::u16string_view> parts;
  if (!SplitPath(ValueName(lpSubKey), &parts)) return ERROR_INVALID_PARAMETER;
  auto k = Walk(base, parts, false, nullptr);
  if (!k) return ERROR_FILE_NOT_FOUND;
  return Insert(r, std::move(k), phkResult);
}

VPLAT_API LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                               DWORD dwOptions, DWORD samDesired,
                               LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  Registry& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  LONG error = ERROR_SUCCESS;
  auto base = Resolve(r, hKey, &error);
  if (!base) return error;
  std::vector<std::u16string_view> parts;
  if (!SplitPath(ValueName(lpSubKey), &parts)) return ERROR_INVALID_PARAMETER;
  bool created = false;
  // Room for the handle is checked before any key is made, so that a
  // failure leaves nothing behind.
  HKEY h;
  if (r.freeSlots.empty() && r.slots.size() >= kMaxOpenKeys) return ERROR_TOO_MANY_OPEN_FILES;
  auto k = Walk(base, parts, true, &created);
  error = Insert(r, std::move(k), &h);
  if (error != ERROR_SUCCESS) return error;
  *phkResult = h;
  if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

VPLAT_API LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved,
                                LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  Registry& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  LONG error = ERROR_SUCCESS;
  auto k = Resolve(r, hKey, &error);
  if (!k) return error;
  auto it = k->values.find(Fold(ValueName(lpValueName)));
  if (it == k->values.end()) return ERROR_FILE_NOT_FOUND;
  const Value& v = it->second;
  const DWORD size = DWORD(v.data.size());
  if (lpType) *lpType = v.type;
  if (!lpcbData) return ERROR_SUCCESS;
  if (lpData) {
    // Too small: the buffer is left alone and the size needed reported.
    if (*lpcbData < size) {
      *lpcbData = size;
      return ERROR_MORE_DATA;
    }
    if (size) std::memcpy(lpData, v.data.data(), size);
  }
  *lpcbData = size;
  return ERROR_SUCCESS;
}

VPLAT_API LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                              const BYTE* lpData, DWORD cbData) {
  if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
  std::u16string_view name = ValueName(lpValueName);
  if (name.size() > kMaxValueName) return ERROR_INVALID_PARAMETER;
  Registry& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  LONG error = ERROR_SUCCESS;
  auto k = Resolve(r, hKey, &error);
  if (!k) return error;
  SetValue(*k, name, dwType, lpData, cbData);
  return ERROR_SUCCESS;
}

VPLAT_API LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                             LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                             LPFILETIME lpftLastWriteTime) {
  if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
  Registry& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  LONG error = ERROR_SUCCESS;
  auto k = Resolve(r, hKey, &error);
  if (!k) return error;
  if (dwIndex >= k->subkeys.size()) return ERROR_NO_MORE_ITEMS;
  auto it = k->subkeys.begin();
  std::advance(it, dwIndex);
  const std::u16string& name = it->second->name;
  if (*lpcchName <= name.size()) return ERROR_MORE_DATA;
  std::memcpy(lpName, name.c_str(), (name.size() + 1) * sizeof(char16_t));
  *lpcchName = DWORD(name.size());
  if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
  if (lpcchClass) *lpcchClass = 0;
  if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{};
  return ERROR_SUCCESS;
}

VPLAT_API LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  std::vector<std::u16string_view> parts;
  if (!lpSubKey || !SplitPath(lpSubKey, &parts) || parts.empty()) return ERROR_INVALID_PARAMETER;
  Registry& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  LONG error = ERROR_SUCCESS;
  auto base = Resolve(r, hKey, &error);
  if (!base) return error;
  std::u16string last = Fold(parts.back());
  parts.pop_back();
  auto parent = Walk(base, parts, false, nullptr);
  if (!parent) return ERROR_FILE_NOT_FOUND;
  auto it = parent->subkeys.find(last);
  if (it == parent->subkeys.end()) return ERROR_FILE_NOT_FOUND;
  std::shared_ptr<Key> gone = std::move(it->second);
  parent->subkeys.erase(it);
  DeleteTree(std::move(gone));
  return ERROR_SUCCESS;
}

VPLAT_API LONG RegCloseKey(HKEY hKey) {
  if (RootIndex(hKey) >= 0) return ERROR_SUCCESS;
  Registry& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  const ULONG_PTR v = reinterpret_cast<ULONG_PTR>(hKey);
  const DWORD slot = DWORD(v & 0xFFF);
  if (v == 0 || slot == 0 || slot > r.slots.size() || v >> 28 ||
      r.slots[slot - 1].generation != DWORD(v >> 12) || !r.slots[slot - 1].key)
    return ERROR_INVALID_HANDLE;
  Slot& s = r.slots[slot - 1];
  s.key.reset();
  s.generation = (s.generation % 0xFFFF) + 1;  // 1..0xFFFF: 16 bits
  r.freeSlots.push_back(slot - 1);
  return ERROR_SUCCESS;
}

VPLAT_API BOOL PlatRegistryLoadText(const char* pszUtf8Text) {
  if (!pszUtf8Text) return FALSE;
  std::string why;
  return LoadText(pszUtf8Text, &why) ? TRUE : FALSE;
}

}  // extern "C"

namespace vplat {
PortFileState RegistryFileAtLoad() { return FileAtLoad(); }
}  // namespace vplat

extern "C" {

VPLAT_API BOOL PlatRegistryLoadFile(const char* pszPath) {
  if (!pszPath) return FALSE;
  std::string why;
  return LoadFile(pszPath, &why) ? TRUE : FALSE;
}

VPLAT_API void PlatRegistryReset(void) {
  Registry& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  r.ResetRoots();
}

}  // extern "C"

namespace vplat {

namespace {
// The value of HKLM\key, read under the lock, or null.
const Value* FindSetting(Registry& r, LPCWSTR key, LPCWSTR value) {
  std::vector<std::u16string_view> parts;
  if (!key || !SplitPath(key, &parts)) return nullptr;
  auto k = Walk(r.roots[2], parts, false, nullptr);
  if (!k) return nullptr;
  auto it = k->values.find(Fold(ValueName(value)));
  return it == k->values.end() ? nullptr : &it->second;
}
}  // namespace

bool RegistryReadString(LPCWSTR key, LPCWSTR value, std::u16string* out) {
  Registry& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  out->clear();
  const Value* v = FindSetting(r, key, value);
  if (!v || v->type != REG_SZ) return false;
  std::u16string s(v->data.size() / sizeof(char16_t), u'\0');
  if (!s.empty()) std::memcpy(s.data(), v->data.data(), s.size() * sizeof(char16_t));
  s.resize(std::u16string_view(s.c_str()).size());  // up to the first zero
  *out = std::move(s);
  return true;
}

bool RegistryReadDword(LPCWSTR key, LPCWSTR value, DWORD* out) {
  Registry& r = R();
  std::lock_guard<std::mutex> g(r.lock);
  const Value* v = FindSetting(r, key, value);
  if (!v || v->type != REG_DWORD || v->data.size() != sizeof(DWORD)) return false;
  std::memcpy(out, v->data.data(), sizeof(DWORD));
  return true;
}

}  // namespace vplat
