#pragma once
// The JSON node tree behind K_json_node_t.
//
// Nodes are heap objects with stable addresses, so a handle stays valid while its tree changes
// around it. Objects keep members in order; larger objects also keep a key index so that reading
// or building one with many members stays linear.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kbase/json.h"
#include "kbase/status.h"

namespace k::json {
// Lets the key index be searched with a string_view without building a string.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
}  // namespace k::json

struct K_json_node_s {
  int type = K_JSON_NULL;
  K_json_node_s* parent = nullptr;
  // K_JSON_STRING: the value. K_JSON_REAL: the number as written in parsed text, empty for a
  // built one.
  std::string text;
  int64_t i = 0;
  double d = 0;
  uint64_t u = 0;         // K_JSON_REAL holding a whole number above INT64_MAX
  bool big_uint = false;  // ... in which case `u` is exact
  bool b = false;
  std::vector<std::pair<std::string, std::unique_ptr<K_json_node_s>>> members;
  std::vector<std::unique_ptr<K_json_node_s>> items;
  // key -> position, kept only for large objects; when empty, members are searched in order.
  std::unordered_map<std::string, size_t, k::json::KeyHash, std::equal_to<>> index;
};

namespace k::json {

using Node = K_json_node_s;
using NodePtr = std::unique_ptr<Node>;

NodePtr make(int type);

// The member of `key`, or nullptr.
Node* find_member(const Node& obj, std::string_view key);
// Sets `key` to `value` (parent links set); an existing member keeps its place.
void set_member(Node* obj, std::string key, NodePtr value);
// The same for the C surface: on failure (memory) false, and `value` is not taken.
bool adopt_member(Node* obj, std::string key, Node* value) noexcept;
bool remove_member(Node* obj, std::string_view key);
void append_item(Node* array, NodePtr value);

// Takes `child` out of its parent and hands it back as a root.
NodePtr detach(Node* child);

// Containers from `node` up to its root, `node` included when it is one.
size_t depth_above(const Node& node);
// Containers on the deepest path down from `node`, `node` included when it is one.
size_t height(const Node& node);

NodePtr clone(const Node& node);

// Parses one JSON value; on failure the 1-based line and column of the failure.
Status parse(std::string_view text, NodePtr* out, size_t* line, size_t* column);

// Writes `node` as JSON text.
Status write(const Node& node, bool pretty, std::string* out);

// A scalar as text; false for null, objects and arrays.
bool scalar_text(const Node& node, std::string* out);

}  // namespace k::json
