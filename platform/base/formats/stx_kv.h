#pragma once
// The key=value line scanner of STX message bodies.

#include <string>
#include <string_view>

namespace k::stx {

namespace detail {

inline std::string_view strip_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

inline bool is_eol(char c) { return c == '\r' || c == '\n'; }

}  // namespace detail

// Calls `emit(key, value)` for every pair of `body`, in order. Quote states: 0 outside quotes,
// 1 inside a quoted value, 2 after its closing quote (the rest of the line is ignored).
template <typename Emit>
void scan_pairs(std::string_view body, Emit&& emit) {
  constexpr size_t npos = std::string_view::npos;
  size_t key_start = npos, key_end = npos, val_start = npos, val_end = npos;
  int quote = 0;
  bool doubled = false;
  std::string unquoted;

  auto finish = [&](size_t end) {
    if (key_start != npos && val_start != npos) {
      std::string_view key = detail::strip_spaces(body.substr(key_start, key_end - key_start));
      size_t stop = quote == 2 ? val_end : end;
      std::string_view value = detail::strip_spaces(body.substr(val_start, stop - val_start));
      if (quote != 0) {
        // Drop the opening quote and the last character (the closing quote when there is one).
        value = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string_view();
        if (doubled) {
          unquoted.clear();
          for (size_t i = 0; i < value.size(); ++i) {
            unquoted.push_back(value[i]);
            if (value[i] == '"' && i + 1 < value.size() && value[i + 1] == '"') ++i;
          }
          value = unquoted;
        }
      }
      if (!key.empty()) emit(key, value);
    }
    key_start = key_end = val_start = val_end = npos;
    quote = 0;
    doubled = false;
  };

  // Whole runs of bytes that change nothing are skipped: a key up to its '=' or the end of its
  // line, an unquoted value or the rest of a line after a closing quote up to the end of the
  // line, a quoted value up to its next double quote.
  const size_t n = body.size();
  auto line_end = [&](size_t i) {
    while (i < n && !detail::is_eol(body[i])) ++i;
    return i;
  };
  for (size_t i = 0; i < n;) {
    if (quote == 1) {
      size_t q = body.find('"', i);  // CR and LF too: a quoted value may span lines
      if (q == npos) break;
      if (q + 1 < n && body[q + 1] == '"') {
        doubled = true;
        i = q + 2;
        continue;
      }
      quote = 2;
      val_end = q + 1;
      i = q + 1;
      continue;
    }
    char c = body[i];
    if (detail::is_eol(c)) {
      if (key_start != npos) finish(i);  // otherwise nothing is pending
      ++i;
      continue;
    }
    if (quote == 2 || val_start != npos) {
      i = line_end(i);
      continue;
    }
    if (key_start == npos) {
      size_t eq = i + 1;
      while (eq < n && body[eq] != '=' && !detail::is_eol(body[eq])) ++eq;
      if (eq < n && body[eq] == '=') {
        size_t j = eq + 1;
        while (j < n && (body[j] == ' ' || body[j] == '\t')) ++j;
        if (j == n || body[j] != '"') {
          // Most lines: a key, its '=' and a value that is not quoted, to the end of the line.
          size_t end = j;
          while (end < n && !detail::is_eol(body[end])) ++end;
          std::string_view key = detail::strip_spaces(body.substr(i, eq - i));
          if (!key.empty()) emit(key, detail::strip_spaces(body.substr(eq + 1, end - eq - 1)));
          i = end;
          continue;
        }
      }
      key_start = i;
      i = eq;
      continue;
    }
    // The '=' that ends the key. A value whose first byte other than blanks and tabs is a double
    // quote is quoted; any later double quote is plain text.
    key_end = i;
    val_start = i + 1;
    size_t j = i + 1;
    while (j < n && (body[j] == ' ' || body[j] == '\t')) ++j;
    if (j < n && body[j] == '"') {
      quote = 1;
      val_start = j;
      ++j;
    }
    i = j;
  }
  finish(body.size());
}

}  // namespace k::stx
