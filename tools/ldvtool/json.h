// json.h - the little JSON that `list --json` and `probe --json` write: one
// object per line of output is not needed, so a value is built as text.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace ldvtool {

// A JSON string literal, quotes included; control characters escaped, other
// bytes (UTF-8) as they are.
inline std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// "null" for an empty text, else the string.
inline std::string JsonOrNull(const std::string& s) { return s.empty() ? "null" : JsonString(s); }

inline const char* JsonBool(bool b) { return b ? "true" : "false"; }

// An object from "key": value members given as already written values.
class JsonObject {
 public:
  JsonObject& Add(const std::string& key, const std::string& value) {
    members_.push_back(JsonString(key) + ": " + value);
    return *this;
  }
  std::string Text() const {
    std::string out = "{";
    for (std::size_t i = 0; i < members_.size(); ++i) out += (i ? ", " : "") + members_[i];
    return out + "}";
  }

 private:
  std::vector<std::string> members_;
};

// An array of already written values, one per line when `lines`.
inline std::string JsonArray(const std::vector<std::string>& values, bool lines = false) {
  if (values.empty()) return "[]";
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ",";
    if (lines) out += "\n    ";
    out += values[i];
  }
  return out + (lines ? "\n  ]" : "]");
}

}  // namespace ldvtool
