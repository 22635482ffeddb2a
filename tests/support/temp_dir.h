// temp_dir.h - a fresh directory for one test, removed afterwards.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// Makes a uniquely named directory on construction and deletes the whole tree on destruction;
// since the object owns the path, it cannot be copied. The free functions below load files whole,
// and one that cannot be opened reads as empty.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmor-test-XXXXXX").string();
    // mkdtemp replaces the six X's inside pattern itself, so it needs a writable string.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFileBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A UTF-16LE file as UTF-8 (the trace log holds ASCII only).
inline std::string ReadUtf16File(const std::filesystem::path& p) {
  const std::string bytes = ReadFileBytes(p);
  std::string out;
  // Low byte first: 41 00 gives 'A', while a byte order mark FF FE gives 0xFEFF, so '?'. An odd
  // last byte is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const unsigned unit = unsigned(static_cast<unsigned char>(bytes[i])) | unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(unit < 0x80 ? char(unit) : '?');
  }
  return out;
}
