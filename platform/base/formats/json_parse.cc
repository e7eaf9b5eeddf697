/*
 * Parses JSON text into the node tree with the event interface of nlohmann::json. A scan of the
 * raw text first refuses nesting beyond the limit, then Builder turns the library's events into
 * nodes, keeping a stack of open containers and the key waiting for its value. Failures come back
 * as a reason plus a line and column computed from a byte offset.
 */
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "formats/json_tree.h"

namespace k::json {
namespace {

using Sax = nlohmann::json_sax<nlohmann::json>;

// 1-based line and column of byte `offset`.
void locate(std::string_view text, size_t offset, size_t* line, size_t* column) {
  // An error at the end of input may lie past the last byte.
  if (offset > text.size()) offset = text.size();
  size_t l = 1, start = 0;
  for (size_t n = 0; n < offset; ++n) {
    if (text[n] == '\n') {
      ++l;
      start = n + 1;
    }
  }
  if (line) *line = l;
  if (column) *column = offset - start + 1;
}

// The parser itself keeps an explicit stack, but the tree is freed, copied and written
// recursively, so nesting is bounded before anything is built.
bool too_deep(std::string_view text, size_t* where) {
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (size_t n = 0; n < text.size(); ++n) {
    char c = text[n];
    // Brackets inside strings are no nesting, and an escaped quote does not end the string.
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > K_JSON_MAX_DEPTH) {
        *where = n;
        return true;
      }
    } else if ((c == '}' || c == ']') && depth > 0) {
      // A stray closing bracket at depth 0 is ignored, as the counter would wrap around; the
      // parser reports it later.
      --depth;
    }
  }
  return false;
}

// The library's messages start with "[json.exception.parse_error.101] parse error at line 1,
// column 2: "; the position goes to the caller separately.
std::string reason_of(const std::string& what) {
  std::string_view r(what);
  if (!r.empty() && r.front() == '[') {
    size_t close = r.find("] ");
    if (close != std::string_view::npos) r.remove_prefix(close + 2);
  }
  if (r.substr(0, 12) == "parse error ") {
    size_t colon = r.find(": ");
    if (colon != std::string_view::npos) r.remove_prefix(colon + 2);
  }
  return std::string(r);
}

// Builds the tree from parser events. Each value goes through add, which hangs it on the innermost
// open container or makes it the root; returning false from an event stops the parse.
class Builder final : public Sax {
 public:
  NodePtr root;
  bool failed = false;
  size_t fail_pos = 0;
  std::string fail_reason;

  bool null() override { return add(make(K_JSON_NULL)); }
  bool boolean(bool v) override {
    auto n = make(K_JSON_BOOL);
    n->b = v;
    return add(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    auto n = make(K_JSON_INT);
    n->i = v;
    return add(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    // 5 becomes an integer node. 9223372036854775808 is one above INT64_MAX, so it becomes a real
    // with a rounded double and the exact number in u.
    if (v <= static_cast<number_unsigned_t>(INT64_MAX)) {
      auto n = make(K_JSON_INT);
      n->i = static_cast<int64_t>(v);
      return add(std::move(n));
    }
    auto n = make(K_JSON_REAL);
    n->d = static_cast<double>(v);
    n->u = v;
    n->big_uint = true;
    n->text = std::to_string(v);
    return add(std::move(n));
  }
  bool number_float(number_float_t v, const string_t& raw) override {
    auto n = make(K_JSON_REAL);
    n->d = v;
    // The number's spelling is kept, so 1.50 reads back as "1.50" in scalar_text.
    n->text = raw;
    return add(std::move(n));
  }
  bool string(string_t& v) override {
    auto n = make(K_JSON_STRING);
    n->text = std::move(v);
    return add(std::move(n));
  }
  bool binary(binary_t&) override { return false; }  // not produced by the text parser
  bool start_object(std::size_t) override { return open(K_JSON_OBJECT); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(K_JSON_ARRAY); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    failed = true;
    fail_pos = position;
    fail_reason = reason_of(ex.what());
    return false;
  }

 private:
  // A repeated key replaces the earlier value at its first place: {"a":1,"b":2,"a":3} gives a=3,
  // then b=2.
  bool add(NodePtr n) {
    if (open_.empty()) {
      root = std::move(n);
    } else if (open_.back()->type == K_JSON_OBJECT) {
      set_member(open_.back(), std::move(key_), std::move(n));
      key_.clear();
    } else {
      append_item(open_.back(), std::move(n));
    }
    return true;
  }
  bool open(int type) {
    auto n = make(type);
    // The address is taken before ownership moves into the tree. The node must be added before it
    // is pushed, or it would become its own parent.
    Node* raw = n.get();
    add(std::move(n));
    open_.push_back(raw);
    return true;
  }
  bool close() {
    if (!open_.empty()) open_.pop_back();
    return true;
  }

  // Non-owning. The entries stay valid while members are replaced, because a repeated key can only
  // replace a value that is already closed.
  std::vector<Node*> open_;
  std::string key_;
};

}  // namespace

Status parse(std::string_view text, NodePtr* out, size_t* line, size_t* column) {
  // Cleared first, so a failed parse leaves no tree from an earlier call.
  out->reset();
  if (line) *line = 0;
  if (column) *column = 0;
  size_t where = 0;
  if (too_deep(text, &where)) {
    locate(text, where, line, column);
    return Status::Error("nesting deeper than " + std::to_string(K_JSON_MAX_DEPTH) + " levels");
  }
  Builder b;
  // The whole text has to be one value; anything but whitespace after it is an error.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b);
  if (!ok || b.failed || !b.root) {
    // The library counts the byte it stopped on; point at that byte.
    locate(text, b.fail_pos > 0 ? b.fail_pos - 1 : 0, line, column);
    return Status::Error(b.fail_reason.empty() ? "invalid JSON text" : b.fail_reason);
  }
  *out = std::move(b.root);
  return Status::OK();
}

}  // namespace k::json
