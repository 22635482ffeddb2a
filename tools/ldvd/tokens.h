// tokens.h - the remote clients' tokens: a token is "NAME.SECRET" (SECRET
// 32 random bytes in base64url); the daemon's file keeps one line
// "NAME SALT HASH" per token (SALT 16 random bytes, HASH SHA-256 of SALT
// and SECRET, both in hex), so that the file holds no secret.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ldvd {

constexpr char kDefaultTokens[] = "/etc/velmor/ldvd.tokens";

struct TokenEntry {
  std::string name;
  std::vector<std::uint8_t> salt, hash;
};

class TokenStore {
 public:
  // Reads the file; false with a message (the store is then empty).
  bool Load(const std::string& path, std::string* error);
  // The token's name when it is one of the file's, else "". The secret is
  // compared in constant time; an unknown name costs the same hash.
  std::string Check(const std::string& token) const;
  const std::vector<TokenEntry>& Entries() const { return entries_; }

 private:
  std::vector<TokenEntry> entries_;
};

// `ldvd token add|list|remove`: the exit code; output on stdout, errors on
// stderr.
int TokenCommand(const std::vector<std::string>& words, const std::string& path);

}  // namespace ldvd
