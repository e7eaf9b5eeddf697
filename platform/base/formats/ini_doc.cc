/*
 * Holds an INI document as sections of lines, with lookup, editing and writing back. sections_[0]
 * is the headerless part and exists from construction on, which the lookups and removals rely on.
 * set() refuses what could not be written, then marks changed lines dirty; write() re-encodes only
 * dirty or added lines and repeats the others as read. Names compare without regard to case.
 */
#include "formats/ini_doc.h"

#include <algorithm>

#include "formats/text_util.h"

namespace k::ini {
namespace {

using formats::iequals;
using formats::is_blank;

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != s.npos; }

// Refuses keys that would not read back as the same key: a leading ';', '#' or '[' looks like a
// comment or heading, and '=' ends the key.
bool valid_key(std::string_view k) {
  if (k.empty() || is_blank(k.front()) || is_blank(k.back())) return false;
  if (k.front() == ';' || k.front() == '#' || k.front() == '[') return false;
  return k.find('=') == k.npos && !has_line_break(k) && k.find('\0') == k.npos;
}

// A ']' would end the heading early, and a '/' would make the section unreachable, since
// split_path() cuts at the first one.
bool valid_section(std::string_view s) {
  if (s.empty()) return true;  // the headerless part
  if (is_blank(s.front()) || is_blank(s.back())) return false;
  return s.find_first_of("]/") == s.npos && !has_line_break(s) && s.find('\0') == s.npos;
}

std::unique_ptr<Line> copy_line(const Line& l) { return std::make_unique<Line>(l); }

// Where a new key goes: after the section's last key, or, without keys, before the blank lines
// that end the section, so that it stays next to the heading and its comments.
size_t insert_position(const Section& s) {
  for (size_t n = s.lines.size(); n > 0; --n)
    if (s.lines[n - 1]->entry) return n;
  size_t n = s.lines.size();
  while (n > 0 && formats::trim_blanks(s.lines[n - 1]->raw).empty()) --n;
  return n;
}

}  // namespace

Line* Section::find(std::string_view key) const {
  for (const auto& l : lines)
    if (l->entry && iequals(l->key, key)) return l.get();
  return nullptr;
}

// A quote or escape of 0 turns that feature off, and an escape needs a quote. The two may be the
// same character, in which case encode() doubles it.
bool Doc::valid_options(const K_ini_options_t& o) {
  auto bad = [](char c) {
    return c == '\r' || c == '\n' || c == '=' || c == ';' || c == '#' || c == '[' || is_blank(c);
  };
  if (o.duplicates < K_INI_DUP_REFUSE || o.duplicates > K_INI_DUP_LAST) return false;
  if (o.quote && bad(o.quote)) return false;
  if (o.escape && (bad(o.escape) || !o.quote)) return false;
  return true;
}

Doc::Doc(const K_ini_options_t& o) : opt_(o) {
  auto top = std::make_unique<Section>();
  sections_.push_back(std::move(top));
}

// Sections are copied field by field, so a field added to Section must be added here as well;
// lines are copied whole.
Doc::Doc(const Doc& other) : opt_(other.opt_), bom_(other.bom_) {
  for (const auto& s : other.sections_) {
    auto c = std::make_unique<Section>();
    c->name = s->name;
    c->heading = s->heading;
    c->heading_raw = s->heading_raw;
    for (const auto& l : s->leading) c->leading.push_back(copy_line(*l));
    for (const auto& l : s->lines) c->lines.push_back(copy_line(*l));
    sections_.push_back(std::move(c));
  }
}

Section* Doc::find_section(std::string_view name) const {
  if (name.empty()) return sections_.front().get();
  for (const auto& s : sections_)
    if (s->heading && iequals(s->name, name)) return s.get();
  return nullptr;
}

const std::string* Doc::get(std::string_view section, std::string_view key) const {
  Section* s = find_section(section);
  if (!s) return nullptr;
  Line* l = s->find(key);
  return l ? &l->value : nullptr;
}

Section* Doc::add_section(std::string_view name) {
  if (Section* s = find_section(name)) return s;
  if (!valid_section(name)) return nullptr;
  auto s = std::make_unique<Section>();
  s->name = name;
  s->heading = true;
  sections_.push_back(std::move(s));
  return sections_.back().get();
}

// Line breaks and blanks at either end survive only inside quotes. With '"' as quote and no
// escape, a"b can be written bare, but "ab would look quoted and is refused, as is any value that
// holds a quote and also needs quoting.
bool Doc::representable(std::string_view value) const {
  if (value.find('\0') != value.npos) return false;
  bool needs_quotes = has_line_break(value) ||
                      (!value.empty() && (is_blank(value.front()) || is_blank(value.back())));
  if (!opt_.quote) return !needs_quotes;
  // Inside quotes a quote character needs an escape to stand for itself.
  if (!opt_.escape && value.find(opt_.quote) != value.npos) {
    bool starts_quoted = !value.empty() && value.front() == opt_.quote;
    return !needs_quotes && !starts_quoted;
  }
  return true;
}

// All checks come before any change, so a refused call doesn't leave an empty new section behind.
// Setting an equal value keeps the line clean and its original text.
bool Doc::set(std::string_view section, std::string_view key, std::string_view value) {
  if (!valid_key(key) || !valid_section(section) || !representable(value)) return false;
  Section* s = find_section(section);
  if (Line* l = s ? s->find(key) : nullptr) {
    if (l->value != value) {
      l->value = value;
      l->dirty = true;
    }
    return true;
  }
  if (!s) s = add_section(section);
  if (!s) return false;
  auto l = std::make_unique<Line>();
  l->entry = true;
  l->key = key;
  l->value = value;
  l->dirty = true;
  s->lines.insert(s->lines.begin() + static_cast<ptrdiff_t>(insert_position(*s)), std::move(l));
  return true;
}

bool Doc::remove(std::string_view section, std::string_view key) {
  Section* s = find_section(section);
  if (!s) return false;
  auto it = std::find_if(s->lines.begin(), s->lines.end(),
                         [&](const auto& l) { return l->entry && iequals(l->key, key); });
  if (it == s->lines.end()) return false;
  s->lines.erase(it);
  return true;
}

bool Doc::remove_section(std::string_view name) {
  if (name.empty()) return false;
  // The search starts after the headerless part, which must stay at index 0. Only the first match
  // goes, along with its leading comments.
  auto it = std::find_if(sections_.begin() + 1, sections_.end(),
                         [&](const auto& s) { return iequals(s->name, name); });
  if (it == sections_.end()) return false;
  sections_.erase(it);
  return true;
}

std::string Doc::encode(const Line& l) const {
  std::string_view v = l.value;
  bool quote =
      opt_.quote &&
      (l.quoted || has_line_break(v) ||
       (!v.empty() && (is_blank(v.front()) || is_blank(v.back()) || v.front() == opt_.quote)));
  // Without an escape a quote inside quotes would end the value; such values need no quotes
  // (K_ini_set refuses the others).
  if (!opt_.escape && v.find(opt_.quote) != v.npos) quote = false;
  if (!quote) return std::string(v);
  std::string out(1, opt_.quote);
  // With '"' as quote and '\' as escape, the value "x becomes "\"x". The escape character itself
  // is escaped too.
  for (char c : v) {
    if (opt_.escape && (c == opt_.quote || c == opt_.escape)) out += opt_.escape;
    out += c;
  }
  out += opt_.quote;
  return out;
}

std::string Doc::write(std::string_view eol) const {
  std::string out;
  if (bom_) out = "\xEF\xBB\xBF";
  auto put = [&](std::string_view line) {
    out += line;
    out += eol;
  };
  for (const auto& s : sections_) {
    for (const auto& l : s->leading) put(l->raw);
    if (s->heading) put(s->heading_raw.empty() ? "[" + s->name + "]" : s->heading_raw);
    for (const auto& l : s->lines) {
      if (!l->entry) {
        put(l->raw);
      } else if (!l->dirty && !l->raw.empty()) {
        put(l->raw);
      } else {
        // The text before the value is reused, so "port = 80" set to 81 gives "port = 81"; an
        // added key gets a plain "key=".
        put((l->lead.empty() ? l->key + "=" : l->lead) + encode(*l));
      }
    }
  }
  return out;
}

// "a/b/c" gives section "a" and key "b/c", so keys may contain '/'. Both results are views into
// path and must not outlive it.
void split_path(std::string_view path, std::string_view* section, std::string_view* key) {
  size_t slash = path.find('/');
  if (slash == path.npos) {
    *section = std::string_view();
    *key = path;
  } else {
    *section = path.substr(0, slash);
    *key = path.substr(slash + 1);
  }
}

}  // namespace k::ini
