/*
 * Implements the node tree's ownership and lookup. Parents own their children through unique_ptr,
 * and children point back with a plain pointer that the functions here set and clear. Objects keep
 * members in a vector, and larger ones add a hash index of positions, which has to be updated
 * whenever that vector changes. An empty index means a linear search, so losing it costs speed but
 * not correctness.
 */
#include "formats/json_tree.h"

#include <algorithm>

namespace k::json {
namespace {

// Objects up to this size are searched linearly; above it they keep `index`.
constexpr size_t kIndexFrom = 16;
constexpr size_t kNone = static_cast<size_t>(-1);

// Without memory for the index the object falls back to searching in order.
void rebuild_index(Node* obj) noexcept {
  obj->index.clear();
  if (obj->members.size() <= kIndexFrom) return;
  try {
    obj->index.reserve(obj->members.size());
    for (size_t n = 0; n < obj->members.size(); ++n) obj->index.emplace(obj->members[n].first, n);
  } catch (...) {
    // A partly filled index would hide members, since find_pos trusts any index that is not empty.
    obj->index.clear();
  }
}

void index_last(Node* obj) noexcept {
  if (obj->index.empty()) {
    // The 17th member triggers the first build, which already includes that member. An index lost
    // to a memory failure is retried here too.
    if (obj->members.size() > kIndexFrom) rebuild_index(obj);
    return;
  }
  try {
    obj->index.emplace(obj->members.back().first, obj->members.size() - 1);
  } catch (...) {
    obj->index.clear();
  }
}

size_t find_pos(const Node& obj, std::string_view key) {
  if (!obj.index.empty()) {
    auto it = obj.index.find(key);
    return it == obj.index.end() ? kNone : it->second;
  }
  for (size_t n = 0; n < obj.members.size(); ++n)
    if (obj.members[n].first == key) return n;
  return kNone;
}

}  // namespace

NodePtr make(int type) {
  auto n = std::make_unique<Node>();
  n->type = type;
  return n;
}

Node* find_member(const Node& obj, std::string_view key) {
  size_t pos = find_pos(obj, key);
  return pos == kNone ? nullptr : obj.members[pos].second.get();
}

void set_member(Node* obj, std::string key, NodePtr value) {
  value->parent = obj;
  size_t pos = find_pos(*obj, key);
  if (pos != kNone) {
    // Frees the old value. Positions do not change, so the index stays right.
    obj->members[pos].second = std::move(value);
    return;
  }
  obj->members.emplace_back(std::move(key), std::move(value));
  index_last(obj);
}

bool adopt_member(Node* obj, std::string key, Node* value) noexcept {
  size_t pos = find_pos(*obj, key);
  if (pos != kNone) {
    // Reuses the slot and needs no memory, so replacing a value cannot fail.
    obj->members[pos].second.reset(value);
  } else {
    try {
      // The only step whose failure is reported; it comes before the value is owned, so the caller
      // can keep it.
      obj->members.reserve(obj->members.size() + 1);
    } catch (...) {
      return false;
    }
    obj->members.emplace_back(std::move(key), NodePtr(value));  // no reallocation: cannot throw
    index_last(obj);
  }
  // Set only after success, so a refused value still counts as a root.
  value->parent = obj;
  return true;
}

bool remove_member(Node* obj, std::string_view key) {
  size_t pos = find_pos(*obj, key);
  if (pos == kNone) return false;
  obj->members.erase(obj->members.begin() + static_cast<ptrdiff_t>(pos));
  // Members behind the removed one moved down by one, which makes their indexed positions wrong.
  rebuild_index(obj);
  return true;
}

void append_item(Node* array, NodePtr value) {
  value->parent = array;
  array->items.push_back(std::move(value));
}

// Finds the child by address, not by key, and gives an empty pointer for a root. If the result is
// dropped, the child is freed.
NodePtr detach(Node* child) {
  Node* p = child->parent;
  NodePtr out;
  if (!p) return out;
  if (p->type == K_JSON_OBJECT) {
    for (size_t n = 0; n < p->members.size(); ++n) {
      if (p->members[n].second.get() == child) {
        out = std::move(p->members[n].second);
        p->members.erase(p->members.begin() + static_cast<ptrdiff_t>(n));
        rebuild_index(p);
        break;
      }
    }
  } else {
    for (size_t n = 0; n < p->items.size(); ++n) {
      if (p->items[n].get() == child) {
        out = std::move(p->items[n]);
        p->items.erase(p->items.begin() + static_cast<ptrdiff_t>(n));
        break;
      }
    }
  }
  // can_adopt refuses nodes with a parent, so without this the node could not be inserted again.
  if (out) out->parent = nullptr;
  return out;
}

size_t depth_above(const Node& node) {
  // For a string in an array in a root object the count is 2, as the string itself adds nothing.
  size_t d = 0;
  for (const Node* n = &node; n; n = n->parent)
    if (n->type == K_JSON_OBJECT || n->type == K_JSON_ARRAY) ++d;
  return d;
}

size_t height(const Node& node) {
  // Iterative, so that a tree built deeper than the limit cannot exhaust the stack here.
  size_t best = 0;
  std::vector<std::pair<const Node*, size_t>> todo{{&node, 0}};
  while (!todo.empty()) {
    // Copied out before the pop, which destroys the entry.
    auto [n, above] = todo.back();
    todo.pop_back();
    if (n->type != K_JSON_OBJECT && n->type != K_JSON_ARRAY) continue;
    size_t level = above + 1;
    // For [[1],2] the outer array is level 1 and the inner one level 2, so the height is 2.
    best = std::max(best, level);
    for (const auto& m : n->members) todo.emplace_back(m.second.get(), level);
    for (const auto& item : n->items) todo.emplace_back(item.get(), level);
  }
  return best;
}

NodePtr clone(const Node& node) {
  auto out = make(node.type);
  out->text = node.text;
  out->i = node.i;
  out->d = node.d;
  out->u = node.u;
  out->big_uint = node.big_uint;
  out->b = node.b;
  // The index is not copied: set_member builds it again as the copy grows, and also sets the
  // parent links to the new nodes.
  for (const auto& m : node.members) set_member(out.get(), m.first, clone(*m.second));
  for (const auto& item : node.items) append_item(out.get(), clone(*item));
  return out;
}

}  // namespace k::json
