// The exported JSON calls: argument checks and the C surface over the node tree.

#include <cstring>
#include <string>

#include "formats/file_io.h"
#include "formats/json_tree.h"
#include "formats/text_util.h"
#include "kbase/json.h"

namespace {

using k::json::Node;
using k::json::NodePtr;

// JSON files read whole; far above any configuration or result file the system keeps.
constexpr size_t kMaxJsonFileBytes = size_t{64} << 20;

// A root `value` fits under `parent` without a cycle and within the nesting limit.
bool can_adopt(const Node* parent, const Node* value) {
  // A value that has a parent already belongs to a tree; a second parent would mean two owners.
  if (!value || value->parent) return false;
  // Walking up from the parent finds the value if the parent lies inside it.
  for (const Node* p = parent; p; p = p->parent)
    if (p == value) return false;
  // A parent two containers deep and a value three containers high need five levels. A scalar has
  // height 0 and adds none.
  return k::json::depth_above(*parent) + k::json::height(*value) <= K_JSON_MAX_DEPTH;
}

// For freshly made scalars: they have no parent and no height, so can_adopt is not needed. The
// node arrives as a NodePtr and is freed when the insert is refused.
bool insert_new(K_json_node_t* obj, const char* key, NodePtr value) {
  if (!obj || obj->type != K_JSON_OBJECT || !key) return false;
  k::json::set_member(obj, key, std::move(value));
  return true;
}

}  // namespace

extern "C" {

K_EXPORT K_json_node_t* K_json_node_create(int type) noexcept {
  // The other scalar types have their own calls because they need a value; a null node has none.
  if (type != K_JSON_OBJECT && type != K_JSON_ARRAY && type != K_JSON_NULL) return nullptr;
  try {
    // The caller owns the result until it is destroyed or taken over by an insert or append.
    return k::json::make(type).release();
  } catch (...) {
    return nullptr;
  }
}

// The length comes from strlen, so text with a NUL inside has to go through the _len variant.
K_EXPORT K_json_node_t* K_json_node_create_string(const char* text) noexcept {
  if (!text) return nullptr;
  return K_json_node_create_string_len(text, std::strlen(text));
}

K_EXPORT K_json_node_t* K_json_node_create_string_len(const char* text, size_t len) noexcept {
  // A null pointer with length 0 is accepted and makes an empty string.
  if (!text && len) return nullptr;
  try {
    auto n = k::json::make(K_JSON_STRING);
    if (len) n->text.assign(text, len);
    return n.release();
  } catch (...) {
    return nullptr;
  }
}

K_EXPORT K_json_node_t* K_json_node_create_int(int64_t value) noexcept {
  try {
    auto n = k::json::make(K_JSON_INT);
    n->i = value;
    return n.release();
  } catch (...) {
    return nullptr;
  }
}

// The node's text stays empty, which makes scalar_text format the number itself.
K_EXPORT K_json_node_t* K_json_node_create_real(double value) noexcept {
  try {
    auto n = k::json::make(K_JSON_REAL);
    n->d = value;
    return n.release();
  } catch (...) {
    return nullptr;
  }
}

K_EXPORT K_json_node_t* K_json_node_create_bool(bool value) noexcept {
  try {
    auto n = k::json::make(K_JSON_BOOL);
    n->b = value;
    return n.release();
  } catch (...) {
    return nullptr;
  }
}

// The copy is a root of its own, even when the source sits inside a tree, so it can be inserted
// elsewhere.
K_EXPORT K_json_node_t* K_json_node_duplicate(const K_json_node_t* node) noexcept {
  if (!node) return nullptr;
  try {
    return k::json::clone(*node).release();
  } catch (...) {
    return nullptr;
  }
}

K_EXPORT void K_json_node_destroy(K_json_node_t* node) noexcept {
  if (!node) return;
  // A child has to leave its parent's list first, or the parent would free it a second time.
  // Either way the nodes below it go too.
  if (node->parent) {
    k::json::detach(node);  // the returned owner frees it
    return;
  }
  delete node;
}

K_EXPORT K_json_node_t* K_json_parse(const char* text, size_t len, char* errbuf, size_t errlen,
                                     size_t* line, size_t* column) noexcept {
  // Line and column stay 0 when the failure has no position, as with a missing text.
  if (line) *line = 0;
  if (column) *column = 0;
  if (!text && len) {
    k::copy_text("no text given", errbuf, errlen);
    return nullptr;
  }
  try {
    NodePtr root;
    // A null text of length 0 is parsed as empty text, which holds no JSON value and therefore
    // fails.
    k::Status s = k::json::parse(std::string_view(text ? text : "", len), &root, line, column);
    if (!s.ok()) {
      k::report(s, errbuf, errlen);
      return nullptr;
    }
    return root.release();
  } catch (const std::exception& e) {
    k::copy_text(e.what(), errbuf, errlen);
  } catch (...) {
    k::copy_text("JSON parse failed", errbuf, errlen);
  }
  return nullptr;
}

K_EXPORT K_json_node_t* K_json_read_file(const char* path, char* errbuf, size_t errlen) noexcept {
  try {
    std::string text;
    k::Status s = k::formats::read_file(path, kMaxJsonFileBytes, &text);
    if (!s.ok()) {
      k::report(s, errbuf, errlen);
      return nullptr;
    }
    NodePtr root;
    size_t line = 0, column = 0;
    s = k::json::parse(text, &root, &line, &column);
    if (!s.ok()) {
      // There are no position parameters here, so the place goes into the message, as in
      // "a.json:3:7: " and then the reason.
      k::copy_text(std::string(path) + ":" + std::to_string(line) + ":" + std::to_string(column) +
                       ": " + s.message(),
                   errbuf, errlen);
      return nullptr;
    }
    return root.release();
  } catch (...) {
    k::copy_text("JSON file read failed", errbuf, errlen);
  }
  return nullptr;
}

K_EXPORT int K_json_node_type(const K_json_node_t* node) noexcept {
  // A null handle reads like a JSON null, so the type alone does not tell a missing node from a
  // null value.
  return node ? node->type : K_JSON_NULL;
}

K_EXPORT size_t K_json_node_size(const K_json_node_t* node) noexcept {
  if (!node) return 0;
  if (node->type == K_JSON_OBJECT) return node->members.size();
  if (node->type == K_JSON_ARRAY) return node->items.size();
  return 0;
}

// The key pointer refers into the object's member list, so inserting into or removing from that
// object can invalidate it. The child keeps its address until it is removed, replaced or
// destroyed.
K_EXPORT K_json_node_t* K_json_node_child(const K_json_node_t* node, size_t index,
                                          const char** key) noexcept {
  // Cleared first, so array items and positions out of range report no key.
  if (key) *key = nullptr;
  if (!node) return nullptr;
  if (node->type == K_JSON_OBJECT && index < node->members.size()) {
    if (key) *key = node->members[index].first.c_str();
    return node->members[index].second.get();
  }
  if (node->type == K_JSON_ARRAY && index < node->items.size()) return node->items[index].get();
  return nullptr;
}

K_EXPORT K_json_node_t* K_json_node_parent(const K_json_node_t* node) noexcept {
  return node ? node->parent : nullptr;
}

// The pointer is borrowed from the node. The length is needed when the text holds a NUL, and is
// left unset when the node is not a string.
K_EXPORT const char* K_json_node_string(const K_json_node_t* node, size_t* len) noexcept {
  if (!node || node->type != K_JSON_STRING) return nullptr;
  if (len) *len = node->text.size();
  return node->text.c_str();
}

K_EXPORT bool K_json_node_int(const K_json_node_t* node, int64_t* out) noexcept {
  // Types are not converted: a real such as 3.0 is refused, and the output keeps its old content.
  if (!node || node->type != K_JSON_INT) return false;
  if (out) *out = node->i;
  return true;
}

K_EXPORT bool K_json_node_real(const K_json_node_t* node, double* out) noexcept {
  if (!node) return false;
  if (node->type == K_JSON_REAL) {
    if (out) *out = node->d;
    return true;
  }
  if (node->type == K_JSON_INT) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    if (out) *out = static_cast<double>(node->i);
    return true;
  }
  return false;
}

K_EXPORT bool K_json_node_bool(const K_json_node_t* node, bool* out) noexcept {
  if (!node || node->type != K_JSON_BOOL) return false;
  if (out) *out = node->b;
  return true;
}

// Takes numbers and booleans as well as strings, unlike K_json_node_string: integer 5 gives "5"
// and true gives "true".
K_EXPORT char* K_json_node_as_text(const K_json_node_t* node, size_t* len) noexcept {
  if (len) *len = 0;
  if (!node) return nullptr;
  try {
    std::string text;
    if (!k::json::scalar_text(*node, &text)) return nullptr;
    return k::formats::malloc_copy(text, len);
  } catch (...) {
    return nullptr;
  }
}

// A missing key gives a null pointer, while a key whose value is JSON null gives a node of type
// K_JSON_NULL.
K_EXPORT K_json_node_t* K_json_object_value(const K_json_node_t* obj, const char* key) noexcept {
  if (!obj || obj->type != K_JSON_OBJECT || !key) return nullptr;
  try {
    return k::json::find_member(*obj, key);
  } catch (...) {
    return nullptr;
  }
}

K_EXPORT const char* K_json_object_value_string(const K_json_node_t* obj,
                                                const char* key) noexcept {
  // The null pointer of a failed lookup passes straight into the getter, so a missing key and a
  // value of another type look the same to the caller.
  return K_json_node_string(K_json_object_value(obj, key), nullptr);
}

K_EXPORT bool K_json_object_value_int(const K_json_node_t* obj, const char* key,
                                      int64_t* out) noexcept {
  // The output is written only on success, so a caller can preset it with a default.
  return K_json_node_int(K_json_object_value(obj, key), out);
}

K_EXPORT bool K_json_object_value_bool(const K_json_node_t* obj, const char* key,
                                       bool* out) noexcept {
  return K_json_node_bool(K_json_object_value(obj, key), out);
}

// Follows keys and array positions separated by '/': "hosts/1/name" takes member "hosts", its
// second item, then "name". An empty path gives the node itself. A key that contains '/' cannot be
// reached this way.
K_EXPORT K_json_node_t* K_json_path(const K_json_node_t* node, const char* path) noexcept {
  if (!node || !path) return nullptr;
  try {
    std::string_view rest(path);
    const Node* at = node;
    while (at && !rest.empty()) {
      size_t slash = rest.find('/');
      std::string_view step = rest.substr(0, slash);
      // A trailing slash leaves nothing to look up, so "a/" ends at the same node as "a".
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (at->type == K_JSON_OBJECT) {
        at = k::json::find_member(*at, step);
      } else if (at->type == K_JSON_ARRAY) {
        // Eighteen digits stay below 10^18, so the index cannot overflow a 64-bit size_t.
        if (step.empty() || step.size() > 18) return nullptr;
        size_t index = 0;
        for (char c : step) {
          if (c < '0' || c > '9') return nullptr;
          // For "12" the index goes from 1 to 1 * 10 + 2 = 12.
          index = index * 10 + static_cast<size_t>(c - '0');
        }
        at = index < at->items.size() ? at->items[index].get() : nullptr;
      } else {
        // Path steps remain but a scalar has nothing below it.
        return nullptr;
      }
    }
    return const_cast<Node*>(at);
  } catch (...) {
    return nullptr;
  }
}

// On success the object owns the value; on false it stays with the caller. Inserting under an
// existing key frees the old value, so handles into it become invalid.
K_EXPORT bool K_json_object_insert(K_json_node_t* obj, const char* key,
                                   K_json_node_t* value) noexcept {
  if (!obj || obj->type != K_JSON_OBJECT || !key || !can_adopt(obj, value)) return false;
  std::string k;
  try {
    // The key is copied before the value is touched, so running out of memory here leaves both the
    // object and the value as they were.
    k = key;
  } catch (...) {
    return false;
  }
  return k::json::adopt_member(obj, std::move(k), value);
}

K_EXPORT bool K_json_object_insert_string(K_json_node_t* obj, const char* key,
                                          const char* text) noexcept {
  if (!text) return false;
  try {
    auto n = k::json::make(K_JSON_STRING);
    n->text = text;
    // The object and key are checked only here; on refusal the new node is freed and nothing
    // leaks.
    return insert_new(obj, key, std::move(n));
  } catch (...) {
    return false;
  }
}

K_EXPORT bool K_json_object_insert_int(K_json_node_t* obj, const char* key,
                                       int64_t value) noexcept {
  try {
    auto n = k::json::make(K_JSON_INT);
    n->i = value;
    return insert_new(obj, key, std::move(n));
  } catch (...) {
    return false;
  }
}

K_EXPORT bool K_json_object_insert_real(K_json_node_t* obj, const char* key,
                                        double value) noexcept {
  try {
    auto n = k::json::make(K_JSON_REAL);
    n->d = value;
    return insert_new(obj, key, std::move(n));
  } catch (...) {
    return false;
  }
}

K_EXPORT bool K_json_object_insert_bool(K_json_node_t* obj, const char* key, bool value) noexcept {
  try {
    auto n = k::json::make(K_JSON_BOOL);
    n->b = value;
    return insert_new(obj, key, std::move(n));
  } catch (...) {
    return false;
  }
}

K_EXPORT bool K_json_object_remove(K_json_node_t* obj, const char* key) noexcept {
  if (!obj || obj->type != K_JSON_OBJECT || !key) return false;
  try {
    // Frees the member with everything below it, so handles into that subtree become invalid.
    return k::json::remove_member(obj, key);
  } catch (...) {
    return false;
  }
}

K_EXPORT bool K_json_array_append(K_json_node_t* array, K_json_node_t* value) noexcept {
  if (!array || array->type != K_JSON_ARRAY || !can_adopt(array, value)) return false;
  try {
    // Space is made while the caller still owns the value. If append_item ran out of memory
    // instead, the NodePtr would free a value that the caller, seeing false, still holds.
    array->items.reserve(array->items.size() + 1);
  } catch (...) {
    return false;
  }
  k::json::append_item(array, NodePtr(value));  // cannot throw after the reserve
  return true;
}

K_EXPORT char* K_json_write(const K_json_node_t* node, unsigned flags, size_t* len) noexcept {
  if (len) *len = 0;
  if (!node) return nullptr;
  try {
    std::string text;
    // Only the pretty bit of the flags is looked at. The text has no final newline, unlike that of
    // K_json_write_file.
    if (!k::json::write(*node, flags & K_JSON_WRITE_PRETTY, &text).ok()) return nullptr;
    return k::formats::malloc_copy(text, len);
  } catch (...) {
    return nullptr;
  }
}

K_EXPORT bool K_json_write_file(const K_json_node_t* node, const char* path, unsigned flags,
                                char* errbuf, size_t errlen) noexcept {
  if (!node || !path) {
    k::copy_text("Invalid use", errbuf, errlen);
    return false;
  }
  try {
    std::string text;
    k::Status s = k::json::write(*node, flags & K_JSON_WRITE_PRETTY, &text);
    // When producing the text fails, the file is not touched and that first error is reported.
    if (s.ok()) {
      text += '\n';
      s = k::formats::replace_file(path, text);
    }
    k::report(s, errbuf, errlen);
    return s.ok();
  } catch (...) {
    k::copy_text("JSON file write failed", errbuf, errlen);
    return false;
  }
}

}  // extern "C"
