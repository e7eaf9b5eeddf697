// Read one line at a time, one byte at a time: the simulator checks the client's writer, so this
// reader is written to be obviously right, not fast.

#include "request_pairs.h"

#include <string>

namespace paysim {
namespace {

bool is_eol(char c) { return c == '\r' || c == '\n'; }

// Blanks are spaces only: a tab is part of the text.
std::string strip_blanks(std::string_view s) {
  size_t first = 0, last = s.size();
  while (first < last && s[first] == ' ') ++first;
  while (last > first && s[last - 1] == ' ') --last;
  return std::string(s.substr(first, last - first));
}

std::string up_to_nul(const std::string& s) { return s.substr(0, s.find('\0')); }

bool same_key(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// `s` with each pair of double quotes made one.
std::string undouble(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '"' && i + 1 < s.size() && s[i + 1] == '"') ++i;
  }
  return out;
}

}  // namespace

void parse_request_pairs(std::string_view body, Pairs* out) {
  out->clear();
  std::vector<std::string> whole_keys;  // each pair's key before it was cut at a NUL
  auto add = [&](const std::string& key, const std::string& value) {
    if (key.empty()) return;
    for (size_t i = 0; i < whole_keys.size(); ++i) {
      if (same_key(whole_keys[i], key)) {
        (*out)[i].second = up_to_nul(value);
        return;
      }
    }
    whole_keys.push_back(key);
    out->emplace_back(up_to_nul(key), up_to_nul(value));
  };

  const size_t n = body.size();
  size_t i = 0;
  while (i < n) {
    // A line. Its first byte always belongs to the key, even an '='; the key ends at the next
    // '='. A line that ends first holds no pair.
    size_t line = i;
    size_t eq = line + 1;
    while (eq < n && body[eq] != '=' && !is_eol(body[eq])) ++eq;
    if (is_eol(body[line]) || eq >= n || body[eq] != '=') {
      while (i < n && !is_eol(body[i])) ++i;
      ++i;  // past the CR or LF
      continue;
    }
    std::string key = strip_blanks(body.substr(line, eq - line));

    size_t open = eq + 1;
    while (open < n && (body[open] == ' ' || body[open] == '\t')) ++open;
    if (open >= n || body[open] != '"') {
      // Plain value: to the end of the line.
      size_t end = eq + 1;
      while (end < n && !is_eol(body[end])) ++end;
      add(key, strip_blanks(body.substr(eq + 1, end - eq - 1)));
      i = end + 1;
      continue;
    }

    // Quoted value: CR and LF inside belong to it; "" is one double quote; any other double
    // quote closes it, and the rest of its line is left out.
    size_t j = open + 1;
    bool doubled = false;
    bool closed = false;
    while (j < n) {
      if (body[j] == '"' && j + 1 < n && body[j + 1] == '"') {
        doubled = true;
        j += 2;
      } else if (body[j] == '"') {
        closed = true;
        ++j;
        break;
      } else {
        ++j;
      }
    }
    // From the opening quote to the closing one (or to the end of the body when it never came):
    // without its trailing blanks, its first byte and its last byte.
    std::string text = strip_blanks(body.substr(open, j - open));
    std::string value = text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string();
    if (doubled) value = undouble(value);
    add(key, value);
    if (closed)
      while (j < n && !is_eol(body[j])) ++j;
    i = j + 1;
  }
}

}  // namespace paysim
