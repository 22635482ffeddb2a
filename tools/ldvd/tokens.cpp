// tokens.cpp - the token file and `ldvd token`; see tokens.h.
#include "tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ldvd {
namespace {

// Keeps remote tokens as salted hashes in a text file and checks presented tokens against them.
// The command loads the file, changes the list in memory and has Save replace the file; a store
// that is already loaded sees the change at its next Load. Adding and checking both hash the
// base64url text of the secret, not its raw bytes, and must go on agreeing in that. These sizes
// also fix the hex lengths Load accepts, so changing the salt or hash size makes existing files
// unreadable.
constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;  // SHA-256

// A token's name: 1 to 32 of A-Z a-z 0-9 _ - (no dot: the dot ends it).
bool ValidTokenName(const std::string& name) {
  // A name starts its line in the file and ends at a space, so the allowed characters must keep
  // out blanks and '#': a saved name then reads back as the same word and not as a comment.
  if (name.empty() || name.size() > 32) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

std::string Hex(const std::vector<std::uint8_t>& b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t x : b) s += kDigits[x >> 4], s += kDigits[x & 15];
  return s;
}

// Takes exactly the given number of bytes, in lower case only, which is what Hex writes. "1f"
// gives 1, then 1 * 16 + 15 = 31. After a bad digit *out may hold the bytes read so far, so it
// counts only on true.
bool FromHex(const std::string& s, std::size_t bytes, std::vector<std::uint8_t>* out) {
  if (s.size() != bytes * 2) return false;
  out->clear();
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = s[i + k];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    out->push_back(std::uint8_t(v));
  }
  return true;
}

// Base64url without padding: 32 bytes are 256 bits, which make 42 full characters and one more for
// the last 4 bits, 43 in all.
std::string Base64Url(const std::uint8_t* b, std::size_t n) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string s;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Old bits run out at the top of acc, which does no harm: at most 4 are left over from the
    // byte before, so only the low 12 are read.
    acc = (acc << 8) | b[i];
    bits += 8;
    while (bits >= 6) s += kAlphabet[(acc >> (bits -= 6)) & 63];
  }
  // The left-over bits are filled up with zeros on the right: 4 bits are shifted by 2.
  if (bits > 0) s += kAlphabet[(acc << (6 - bits)) & 63];
  return s;
}

// SHA-256 of salt and secret through EVP.
std::vector<std::uint8_t> HashOf(const std::vector<std::uint8_t>& salt, const std::string& secret) {
  std::vector<std::uint8_t> out(kHashBytes);
  unsigned len = 0;
  // Salt and secret are hashed without a separator; the salt's fixed length keeps the border
  // between them clear. The chain below stops at the first failure, and EVP_MD_CTX_free accepts a
  // null context.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, salt.data(), salt.size()) == 1 &&
                  EVP_DigestUpdate(ctx, secret.data(), secret.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == kHashBytes;
  EVP_MD_CTX_free(ctx);
  if (!ok) out.assign(kHashBytes, 0);
  return out;
}

// Writes the entries to a new file beside path (mode 0600) and puts it in
// place, so that a reader never sees half a file.
bool Save(const std::string& path, const std::vector<TokenEntry>& entries, std::string* error) {
  // In the same directory, so that rename stays within one file system and replaces the file in
  // one step.
  const std::string temp = path + ".new";
  // O_TRUNC reuses a file left by an interrupted run; O_NOFOLLOW refuses to write through a
  // symbolic link of that name.
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "cannot write " + temp + ": " + std::strerror(errno);
    return false;
  }
  std::string text = "# ldvd's remote tokens: NAME SALT HASH (written by 'ldvd token')\n";
  for (const TokenEntry& e : entries) text += e.name + " " + Hex(e.salt) + " " + Hex(e.hash) + "\n";
  // The mode given to open counts only for a file it creates, so one left over gets 0600 here.
  bool ok = fchmod(fd, 0600) == 0;
  // write may take only a part, so the loop goes on from what is done.
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) ok = false;
    else done += std::size_t(n);
  }
  // The data must be on disk before the rename, else a crash could leave the real name on an empty
  // or partial file.
  ok = ok && fsync(fd) == 0;
  // Kept across close for a failed write; a failed rename reports its own errno.
  const int e = errno;
  close(fd);
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(ok ? errno : e);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

// Lines are gathered in a local list that becomes the store's only after the last one passes. One
// bad line therefore refuses the whole file and leaves no token valid, not even those of an
// earlier Load.
bool TokenStore::Load(const std::string& path, std::string* error) {
  entries_.clear();
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read the token file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<TokenEntry> read;
  std::string line;
  // Skipped lines are counted too, so the number in the message is the one an editor shows.
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    TokenEntry e;
    std::string salt, hash, extra;
    // Missing words leave their strings empty, which the checks below refuse; a fourth word is
    // found by the read into extra.
    words >> e.name >> salt >> hash;
    if (!ValidTokenName(e.name) || !FromHex(salt, kSaltBytes, &e.salt) || !FromHex(hash, kHashBytes, &e.hash) ||
        (words >> extra)) {
      *error = path + ", line " + std::to_string(number) + ": not NAME SALT HASH";
      return false;
    }
    read.push_back(std::move(e));
  }
  entries_ = std::move(read);
  return true;
}

std::string TokenStore::Check(const std::string& token) const {
  // Neither names nor base64url contain a dot, so a further dot ends up in the name and matches
  // nothing. Without a dot the name is "", which no entry has, since Load refuses it.
  const auto dot = token.rfind('.');
  const std::string name = dot == std::string::npos ? "" : token.substr(0, dot);
  const std::string secret = dot == std::string::npos ? token : token.substr(dot + 1);
  static const TokenEntry kNobody{"", std::vector<std::uint8_t>(kSaltBytes), std::vector<std::uint8_t>(kHashBytes)};
  const TokenEntry* entry = &kNobody;
  // The loop does not stop at a match, so its length does not tell where a name stands. Of two
  // lines with the same name the later one counts.
  for (const TokenEntry& e : entries_)
    if (e.name == name) entry = &e;
  const std::vector<std::uint8_t> hash = HashOf(entry->salt, secret);
  const bool same = CRYPTO_memcmp(hash.data(), entry->hash.data(), kHashBytes) == 0;
  // The test on the entry's address is what refuses an unknown name, whatever the comparison gave.
  return same && entry != &kNobody ? entry->name : "";
}

int TokenCommand(const std::vector<std::string>& words, const std::string& path) {
  const auto usage = [] {
    std::fputs("ldvd: token needs add NAME, list, or remove NAME\nRun 'ldvd --help' for the usage.\n", stderr);
    return 1;
  };
  if (words.empty()) return usage();
  const std::string& verb = words[0];
  if ((verb == "add" || verb == "remove") != (words.size() == 2) || (verb == "list" && words.size() != 1))
    return usage();
  TokenStore store;
  std::string error;
  struct stat st {};
  // With no file yet the list is empty: add creates the file, list prints nothing, remove reports
  // that there is no such token.
  const bool exists = stat(path.c_str(), &st) == 0;
  if (exists && !store.Load(path, &error)) {
    std::fprintf(stderr, "ldvd: %s\n", error.c_str());
    return 1;
  }
  std::vector<TokenEntry> entries = store.Entries();
  if (verb == "list") {
    for (const TokenEntry& e : entries) std::printf("%s\n", e.name.c_str());
    return 0;
  }
  const std::string& name = words[1];
  if (!ValidTokenName(name)) {
    std::fprintf(stderr, "ldvd: '%s' is no token name: 1 to 32 of A-Z a-z 0-9 _ -\n", name.c_str());
    return 1;
  }
  auto it = entries.begin();
  while (it != entries.end() && it->name != name) ++it;
  if (verb == "remove") {
    if (it == entries.end()) {
      std::fprintf(stderr, "ldvd: no token '%s' in %s\n", name.c_str(), path.c_str());
      return 1;
    }
    entries.erase(it);
    if (!Save(path, entries, &error)) {
      std::fprintf(stderr, "ldvd: %s\n", error.c_str());
      return 1;
    }
    // Goes to stderr, as stdout is for names and new tokens.
    std::fprintf(stderr, "ldvd: token '%s' removed; a running daemon forgets it on SIGHUP\n", name.c_str());
    return 0;
  }
  if (verb != "add") return usage();
  // Check finds an entry by its name alone, so names must stay unique; a second one would put the
  // first out of use.
  if (it != entries.end()) {
    std::fprintf(stderr, "ldvd: a token '%s' exists already in %s (remove it first)\n", name.c_str(), path.c_str());
    return 1;
  }
  std::uint8_t secret[kSecretBytes];
  TokenEntry e;
  e.name = name;
  e.salt.resize(kSaltBytes);
  if (RAND_bytes(secret, int(sizeof secret)) != 1 || RAND_bytes(e.salt.data(), int(kSaltBytes)) != 1) {
    std::fputs("ldvd: no random bytes from OpenSSL\n", stderr);
    return 1;
  }
  // This text is both hashed and shown. The raw bytes are not needed again and are wiped with a
  // call the compiler may not drop.
  const std::string text = Base64Url(secret, sizeof secret);
  OPENSSL_cleanse(secret, sizeof secret);
  e.hash = HashOf(e.salt, text);
  entries.push_back(std::move(e));
  // Saved before it is printed, so a token that is shown is also in the file.
  if (!Save(path, entries, &error)) {
    std::fprintf(stderr, "ldvd: %s\n", error.c_str());
    return 1;
  }
  // The only time the secret is shown.
  std::printf("%s.%s\n", name.c_str(), text.c_str());
  return 0;
}

}  // namespace ldvd
