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

  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (quote == 1) {
      if (c != '"') continue;  // CR and LF too: a quoted value may span lines
      char next = i + 1 < body.size() ? body[i + 1] : '\0';
      if (i + 1 < body.size() && next == '"') {
        doubled = true;
        ++i;
        continue;
      }
      quote = 2;
      val_end = i + 1;
      continue;
    }
    if (detail::is_eol(c)) {
      finish(i);
      continue;
    }
    if (quote == 2) continue;
    if (val_start != npos) {
      if (c == '"') {
        bool only_blanks = true;
        for (size_t j = key_end + 1; j < i; ++j)
          if (body[j] != ' ' && body[j] != '\t') only_blanks = false;
        if (only_blanks) {
          quote = 1;
          val_start = i;
        }
      }
      continue;
    }
    if (key_start == npos) {
      key_start = i;
    } else if (c == '=') {
      key_end = i;
      val_start = i + 1;
    }
  }
  finish(body.size());
}

}  // namespace k::stx
