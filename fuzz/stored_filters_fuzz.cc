// The stored list's date texts and request filters. The first byte picks the reader: a date
// (odd: as an end date), or a request of "key=value" lines. A date that reads comes back from
// the local clock as written; a request's SQL holds a placeholder per bound value and depends
// only on which filters it has, never on their values.

#include <stdlib.h>
#include <strings.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "flows/standin/stored_filters.h"
#include "kbase/hash_dict.h"

namespace {

void check_date(const std::string& text, bool day_end) {
  int64_t t = 0;
  if (!h::stored::parse_date(text.c_str(), day_end, &t)) return;
  if (text.find('-') == std::string::npos) {
    if (t != strtoll(text.c_str(), nullptr, 10)) std::abort();
    return;
  }
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  if (!localtime_r(&tt, &tm)) std::abort();
  char back[32];
  strftime(back, sizeof back, text.size() == 10 ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S", &tm);
  if (text != back) std::abort();
  if (text.size() == 10 && (tm.tm_hour != (day_end ? 23 : 0))) std::abort();
}

K_hash_dict_t* request_of(const std::string& text, bool plain_values) {
  K_hash_dict_t* d = K_hash_dict_create_request();
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) {
      const std::string key = line.substr(0, eq);
      std::string value = line.substr(eq + 1);
      // "1" reads as every kind of filter; an empty or zero timestamp adds none and stays.
      if (plain_values && !value.empty() && strcasecmp(key.c_str(), "timestamp") != 0) value = "1";
      K_hash_dict_insert(d, key.c_str(), value.c_str());
    }
    pos = end + 1;
  }
  return d;
}

void check_request(const std::string& text) {
  K_hash_dict_t* req = request_of(text, false);
  h::stored::ListQuery q;
  std::string why;
  const bool tab = !text.empty() && (text[0] & 1);
  const bool ok = h::stored::build_list_query(req, tab, 7, 0, 1800000000, &q, &why);
  K_hash_dict_destroy(req);
  if (!ok) {
    if (why.empty()) std::abort();
    return;
  }
  size_t marks = 0;
  for (char c : q.sql) marks += c == '?';
  if (marks != q.args.size()) std::abort();
  K_hash_dict_t* plain = request_of(text, true);
  h::stored::ListQuery p;
  if (!h::stored::build_list_query(plain, tab, 7, 0, 1800000000, &p, &why) || p.sql != q.sql)
    std::abort();
  K_hash_dict_destroy(plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool zone = [] {
    setenv("TZ", "UTC0", 1);
    tzset();
    return true;
  }();
  (void)zone;
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.c_str();  // the readers take NUL-terminated text
  switch (data[0] % 3) {
    case 0:
    case 1:
      check_date(text, data[0] % 3 == 1);
      break;
    default:
      check_request(text);
      break;
  }
  return 0;
}
