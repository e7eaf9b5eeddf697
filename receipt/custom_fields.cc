/*
 * Splits custom field text into key and value pairs, finds a value by key and makes keys fit for
 * ids. Parsing is one pass that fills the key up to the first ':' outside quotes, then the value
 * up to the next ',' outside quotes.
 */
#include "custom_fields.h"

#include "text.h"

namespace rcpt {

std::vector<CustomField> parse_custom(std::string_view text) {
  std::vector<CustomField> fields;
  std::string key, value;
  bool in_value = false, quoted = false;
  auto finish = [&] {
    std::string k(trim(key)), v(trim(value));
    if (!k.empty() || !v.empty()) fields.emplace_back(std::move(k), std::move(v));
    key.clear();
    value.clear();
    in_value = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    std::string& out = in_value ? value : key;
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          out += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        out += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      finish();
    } else if (c == ':' && !in_value) {
      // Only the first ':' splits, so "time:10:30" gives the value "10:30".
      in_value = true;
    } else {
      out += c;
    }
  }
  // The last pair has no ',' after it; without this call "a:1,b:2" would lose b.
  finish();
  return fields;
}

const std::string* find_custom(const std::vector<CustomField>& fields, std::string_view key) {
  for (const CustomField& f : fields) {
    if (ieq(f.first, key)) return &f.second;
  }
  return nullptr;
}

std::string sanitize_custom_key(std::string_view key) {
  static constexpr std::string_view kReplaced = " -`~!@#$%^&*()+=\n\t\r\b/\\?<>|,";
  std::string out(key);
  for (char& c : out) {
    if (kReplaced.find(c) != std::string_view::npos) c = '_';
  }
  return out;
}

}  // namespace rcpt
