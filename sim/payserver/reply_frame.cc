#include "reply_frame.h"

#include <array>
#include <cstdint>
#include <vector>

#include "kbase/stx.h"

namespace paysim {
namespace {

// Byte classes: left out of every field, left out of the identifier, forcing quotes on a value,
// ending a key or value as a dictionary holds it.
enum : uint8_t { kFraming = 1, kField = 2, kQuoted = 4, kNul = 8 };

constexpr std::array<uint8_t, 256> make_classes() {
  std::array<uint8_t, 256> c{};
  c[K_STX_STX] = kFraming | kQuoted;
  c[K_STX_ETX] = kFraming | kQuoted;
  c[K_STX_FS] = kField | kQuoted;
  c['\r'] = c['\n'] = c['"'] = kQuoted;
  c[0] = kNul;
  return c;
}
constexpr std::array<uint8_t, 256> kClass = make_classes();

uint8_t class_of(char c) { return kClass[static_cast<uint8_t>(c)]; }

// The classes found in `s`, or-ed.
uint8_t classes_in(std::string_view s) {
  uint8_t found = 0;
  for (char c : s) found |= class_of(c);
  return found;
}

// A key or value as a dictionary holds it: up to the first NUL byte; and the classes in that.
struct Field {
  std::string_view text;
  uint8_t classes;
};

Field field_of(const std::string& s) {
  uint8_t found = classes_in(s);
  if (!(found & kNul)) return {s, found};
  std::string_view text(s.c_str());
  return {text, classes_in(text)};
}

void append_without(std::string* out, std::string_view s, uint8_t classes, uint8_t drop) {
  if (!(classes & drop)) {
    out->append(s);
    return;
  }
  for (char c : s)
    if (!(class_of(c) & drop)) out->push_back(c);
}

void append_line(std::string* out, const Field& key, const Field& value) {
  append_without(out, key.text, key.classes, kFraming);
  out->push_back('=');
  if (value.classes & kQuoted) {
    out->push_back('"');
    for (char c : value.text) {
      if (class_of(c) & kFraming) continue;
      if (c == '"') out->push_back('"');
      out->push_back(c);
    }
    out->push_back('"');
  } else {
    out->append(value.text);
  }
  out->append("\r\n");
}

void append_pairs(std::string* out, const Pairs& pairs) {
  // A repeated key is rare: it is looked for among the keys as the dictionary would hold them.
  constexpr size_t kOnStack = 32;
  std::array<Field, kOnStack> on_stack;
  std::vector<Field> on_heap;
  Field* keys = on_stack.data();
  if (pairs.size() > kOnStack) {
    on_heap.resize(pairs.size());
    keys = on_heap.data();
  }
  for (size_t i = 0; i < pairs.size(); ++i) keys[i] = field_of(pairs[i].first);
  for (size_t i = 0; i < pairs.size(); ++i) {
    bool seen = false;
    for (size_t j = 0; j < i && !seen; ++j) seen = keys[j].text == keys[i].text;
    if (seen) continue;
    size_t last = i;
    for (size_t j = i + 1; j < pairs.size(); ++j)
      if (keys[j].text == keys[i].text) last = j;
    append_line(out, keys[i], field_of(pairs[last].second));
  }
}

}  // namespace

void append_reply_frame(std::string* out, std::string_view id, const Reply& reply) {
  out->push_back(K_STX_STX);
  append_without(out, id, classes_in(id), kFraming | kField);
  out->push_back(K_STX_FS);
  if (reply.kind == Reply::Kind::kKv)
    append_pairs(out, reply.kv);
  else
    append_without(out, reply.text, classes_in(reply.text), kFraming);
  out->push_back(K_STX_ETX);
}

}  // namespace paysim
