#include <nlohmann/json.hpp>
#include <string>

#include "formats/json_tree.h"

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
