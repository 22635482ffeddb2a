// json_out.cpp - see json_out.h.
#include "json_out.h"

namespace toolcli {
namespace {

// The replace handler matters: by default dump throws on text that is not valid UTF-8. An indent
// of -1 keeps the result on one line.
std::string Scalar(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string Inline(const Json& v) {
  if (v.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, member] : v.items()) {
      // The key goes through Scalar as a Json string, so it gets the same quotes and escapes as a
      // value.
      out += (first ? "" : ", ") + Scalar(Json(key)) + ": " + Inline(member);
      first = false;
    }
    return out + "}";
  }
  if (v.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + Inline(v[i]);
    return out + "]";
  }
  return Scalar(v);
}

// A member of the top-level object: an array one element a line.
std::string Member(const Json& v) {
  // An empty array stays "[]" on the member's line; the layout below would spread its brackets
  // over two lines.
  if (!v.is_array() || v.empty()) return Inline(v);
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ",\n    " : "\n    ") + Inline(v[i]);
  return out + "\n  ]";
}

}  // namespace

Json StringOrNull(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

std::string JsonText(const Json& value) {
  // An empty object is written as "{}" for the same reason, and a value that is no object has no
  // members to spread.
  if (!value.is_object() || value.empty()) return Inline(value) + "\n";
  std::string out = "{";
  bool first = true;
  for (const auto& [key, member] : value.items()) {
    out += (first ? "\n  " : ",\n  ") + Scalar(Json(key)) + ": " + Member(member);
    first = false;
  }
  return out + "\n}\n";
}

}  // namespace toolcli
