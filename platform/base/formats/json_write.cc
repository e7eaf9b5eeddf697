#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "formats/json_tree.h"
#include "kbase/json.hpp"

namespace k::json {
namespace {

using Ordered = nlohmann::ordered_json;

// Recursion is bounded by K_JSON_MAX_DEPTH: parsing and inserting refuse deeper trees.
Ordered to_library(const Node& n) {
  switch (n.type) {
    case K_JSON_OBJECT: {
      Ordered o = Ordered::object();
      for (const auto& m : n.members) o[m.first] = to_library(*m.second);
      return o;
    }
    case K_JSON_ARRAY: {
      Ordered a = Ordered::array();
      for (const auto& item : n.items) a.push_back(to_library(*item));
      return a;
    }
    case K_JSON_STRING:
      return Ordered(n.text);
    case K_JSON_INT:
      return Ordered(n.i);
    case K_JSON_REAL:
      return n.big_uint ? Ordered(n.u) : Ordered(n.d);
    case K_JSON_BOOL:
      return Ordered(n.b);
    default:
      return Ordered();
  }
}

// The length of the well-formed UTF-8 sequence that starts with lead byte `c` at p[-1], its
// continuation bytes in [p, end); 0 when it is not one (stray or missing continuation bytes,
// overlong forms, surrogates, code points past U+10FFFF).
size_t utf8_sequence(unsigned char c, const unsigned char* p, const unsigned char* end) {
  size_t more;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    more = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    more = 2;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    more = 3;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < more || *p < lo || *p > hi) return 0;
  for (size_t i = 1; i < more; ++i)
    if (p[i] < 0x80 || p[i] > 0xbf) return 0;
  return more + 1;
}

}  // namespace

Status write(const Node& node, bool pretty, std::string* out) {
  *out = to_library(node).dump(pretty ? 2 : -1, ' ', false, Ordered::error_handler_t::replace);
  return Status::OK();
}

bool scalar_text(const Node& node, std::string* out) {
  switch (node.type) {
    case K_JSON_STRING:
      *out = node.text;
      return true;
    case K_JSON_INT:
      *out = std::to_string(node.i);
      return true;
    case K_JSON_REAL:
      *out = !node.text.empty() ? node.text : Ordered(node.d).dump();
      return true;
    case K_JSON_BOOL:
      *out = node.b ? "true" : "false";
      return true;
    default:
      return false;
  }
}

}  // namespace k::json

namespace k {

// One pass: runs of plain bytes are copied whole; escapes and UTF-8 checks break them.
bool json_append_string(std::string* out, std::string_view s) {
  const size_t start = out->size();
  const auto* const begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = begin + s.size();
  const unsigned char* plain = begin;  // start of the run of bytes that go out as they are
  out->push_back('"');
  for (const unsigned char* p = begin; p < end;) {
    const unsigned char c = *p;
    if (c >= 0x80) {
      const size_t n = json::utf8_sequence(c, p + 1, end);
      if (n == 0) {
        out->resize(start);
        return false;
      }
      p += n;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    out->append(reinterpret_cast<const char*>(plain), static_cast<size_t>(p - plain));
    plain = ++p;
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\b':
        *out += "\\b";
        break;
      case '\f':
        *out += "\\f";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      default: {
        char u[8];
        std::snprintf(u, sizeof u, "\\u%04x", c);
        *out += u;
      }
    }
  }
  out->append(reinterpret_cast<const char*>(plain), static_cast<size_t>(end - plain));
  out->push_back('"');
  return true;
}

}  // namespace k
