#include "core/validate/validate_patterns.h"

#include "kbase/status.h"

namespace h {
namespace {

#define H_X_PATTERN_INFO(name, expr, scan, reason) {#name, expr, scan, reason},
constexpr PatternInfo kPatterns[] = {H_PATTERN_LIST(H_X_PATTERN_INFO)};
#undef H_X_PATTERN_INFO

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view v) {
  for (char c : v)
    if (!is_digit(c)) return false;
  return true;
}

// [^0]*\d+ : the trailing run of digits is the \d+ part (taking all of it leaves the shortest
// prefix), and that prefix may not hold a '0'. The expression itself retries every split and
// takes quadratic time on a long value that ends in a non-digit.
bool scan_ptrannum(std::string_view v) {
  size_t end = v.size();
  while (end > 0 && is_digit(v[end - 1])) --end;
  if (end == v.size()) return false;
  return v.substr(0, end).find('0') == std::string_view::npos;
}

bool is_base64_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '+' || c == '/' ||
         c == '\n';
}

// [a-zA-Z0-9+/\n]+={0,2}[\n]* : '=' is outside the class, so the padding is the run of '=' left
// after the trailing line feeds; without padding the line feeds may belong to the body.
bool scan_base64(std::string_view v) {
  size_t end = v.size();
  while (end > 0 && v[end - 1] == '\n') --end;
  size_t pad = 0;
  while (end > 0 && v[end - 1] == '=') --end, ++pad;
  if (pad > 2) return false;
  std::string_view body = pad ? v.substr(0, end) : v;
  if (body.empty()) return false;
  for (char c : body)
    if (!is_base64_char(c)) return false;
  return true;
}

bool scan(Pattern p, std::string_view v) {
  switch (p) {
    case Pattern::kDIGITS:
      return !v.empty() && all_digits(v);
    case Pattern::kLAST4:
      return v.size() == 4 && all_digits(v);
    case Pattern::kPTRANNUM:
      return scan_ptrannum(v);
    case Pattern::kBASE64:
      return scan_base64(v);
    default:
      return false;
  }
}

}  // namespace

const PatternInfo& pattern_info(Pattern p) { return kPatterns[size_t(p)]; }

bool CompiledPatterns::compile(Pattern p, char* errbuf, size_t errlen) {
  k::copy_text("", errbuf, errlen);
  const PatternInfo& info = pattern_info(p);
  if (info.scan || re_[size_t(p)]) return true;
  re_[size_t(p)].reset(K_re_create(info.expression, 0, errbuf, errlen));
  return re_[size_t(p)] != nullptr;
}

bool CompiledPatterns::match(Pattern p, std::string_view value) const {
  if (pattern_info(p).scan) return scan(p, value);
  const K_re_t* re = re_[size_t(p)].get();
  return re && K_re_eq(re, value.data(), value.size());
}

}  // namespace h
