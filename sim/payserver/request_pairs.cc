#include "request_pairs.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace paysim {
namespace {

constexpr size_t npos = std::string_view::npos;

bool is_eol(char c) { return c == '\r' || c == '\n'; }

std::string_view strip_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

std::string_view up_to_nul(std::string_view s) {
  if (s.empty()) return s;
  const void* nul = std::memchr(s.data(), '\0', s.size());
  return nul ? s.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - s.data())) : s;
}

// Collects the pairs; `keys` holds each pair's whole key (NUL bytes and all) for matching.
class Collector {
 public:
  Collector(Pairs* out, std::vector<std::string_view>* keys) : out_(out), keys_(keys) {}

  void add(std::string_view key, std::string_view value) {
    for (size_t i = 0; i < keys_->size(); ++i) {
      if (!same_key((*keys_)[i], key)) continue;
      std::string_view v = up_to_nul(value);
      (*out_)[i].second.assign(v.data(), v.size());
      return;
    }
    keys_->push_back(key);
    out_->emplace_back(up_to_nul(key), up_to_nul(value));
  }

 private:
  Pairs* out_;
  std::vector<std::string_view>* keys_;
};

}  // namespace

void parse_request_pairs(std::string_view body, Pairs* out) {
  out->clear();
  // Room at once for as many pairs as there are '=' (a few dozen at most).
  out->reserve(
      std::min<size_t>(static_cast<size_t>(std::count(body.begin(), body.end(), '=')), 64));
  thread_local std::vector<std::string_view> keys;  // into `body`; emptied before returning
  keys.clear();
  Collector collect(out, &keys);

  // Quote states: 0 outside quotes, 1 inside a quoted value, 2 after its closing quote.
  size_t key_start = npos, key_end = npos, val_start = npos, val_end = npos;
  int quote = 0;
  bool doubled = false;
  std::string unquoted;
  auto finish = [&](size_t end) {
    if (key_start != npos && val_start != npos) {
      std::string_view key = strip_spaces(body.substr(key_start, key_end - key_start));
      size_t stop = quote == 2 ? val_end : end;
      std::string_view value = strip_spaces(body.substr(val_start, stop - val_start));
      if (quote != 0) {
        // Without the opening quote and the last byte (the closing quote when there is one).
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
      if (!key.empty()) collect.add(key, value);
    }
    key_start = key_end = val_start = val_end = npos;
    quote = 0;
    doubled = false;
  };

  const size_t n = body.size();
  for (size_t i = 0; i < n;) {
    if (quote == 1) {
      size_t q = body.find('"', i);  // CR and LF belong to a quoted value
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
    if (is_eol(c)) {
      finish(i);
      ++i;
      continue;
    }
    if (quote == 2 || val_start != npos) {  // the rest of the line holds nothing more
      while (i < n && !is_eol(body[i])) ++i;
      continue;
    }
    if (key_start == npos) {
      key_start = i++;
      while (i < n && body[i] != '=' && !is_eol(body[i])) ++i;
      continue;
    }
    // The '=' after the key.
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
  finish(n);
  keys.clear();
}

}  // namespace paysim
