#include "reply_frame.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kbase/stx.h"
#include "word_scan.h"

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

// True when `s` holds no byte of any class: every such byte is below 0x20 or a double quote.
// Every key and value of every reply comes here.
bool plain(std::string_view s) {
  auto word_test = [](auto w) { return word::has_less(w, 0x20) || word::has_byte(w, '"'); };
  return word::none(s, word_test, [](uint8_t c) { return c < 0x20 || c == '"'; });
}

Field field_of(const std::string& s) {
  if (plain(s)) return {s, 0};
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

bool same(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         (a.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0));
}

// One line per key as a dictionary holds the pairs: a key that repeats once, in its first place,
// with its last value. Lines that need nothing left out or quoted (nearly all) are sized first
// and copied in one piece.
void append_pairs(std::string* out, const Pairs& pairs) {
  struct Line {
    Field key, value;
    size_t last;  // the pair whose value the line takes
    bool repeat;  // the key came before: no line of its own
  };
  constexpr size_t kOnStack = 32;
  std::array<Line, kOnStack> on_stack;
  std::vector<Line> on_heap;
  Line* lines = on_stack.data();
  if (pairs.size() > kOnStack) {
    on_heap.resize(pairs.size());
    lines = on_heap.data();
  }
  const size_t n = pairs.size();
  for (size_t i = 0; i < n; ++i) {
    Line& l = lines[i];
    l.key = field_of(pairs[i].first);
    l.last = i;
    l.repeat = false;
    for (size_t j = 0; j < i; ++j) {
      if (lines[j].repeat || !same(lines[j].key.text, l.key.text)) continue;
      l.repeat = true;
      lines[j].last = i;
      break;
    }
  }
  size_t plain_size = 0;
  bool all_plain = true;
  for (size_t i = 0; i < n; ++i) {
    Line& l = lines[i];
    if (l.repeat) continue;
    l.value = field_of(pairs[l.last].second);
    all_plain = all_plain && !(l.key.classes & kFraming) && !(l.value.classes & kQuoted);
    plain_size += l.key.text.size() + l.value.text.size() + 3;
  }
  if (!all_plain) {
    for (size_t i = 0; i < n; ++i)
      if (!lines[i].repeat) append_line(out, lines[i].key, lines[i].value);
    return;
  }
  size_t at = out->size();
  out->resize(at + plain_size);
  char* p = out->data() + at;
  for (size_t i = 0; i < n; ++i) {
    const Line& l = lines[i];
    if (l.repeat) continue;
    std::memcpy(p, l.key.text.data(), l.key.text.size());
    p += l.key.text.size();
    *p++ = '=';
    if (!l.value.text.empty()) std::memcpy(p, l.value.text.data(), l.value.text.size());
    p += l.value.text.size();
    *p++ = '\r';
    *p++ = '\n';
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
