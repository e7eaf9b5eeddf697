#pragma once
// The value patterns of the request validators. A value passes a pattern only when the pattern
// matches all of it. Patterns that are plain character runs, and the one whose expression
// backtracks without bound on long values, are checked by a linear scan that accepts exactly what
// the expression accepts; the others are regular expressions compiled once.

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <memory>
#include <string_view>

#include "kbase/handles.hpp"
#include "kbase/re.h"

namespace h {

// X(NAME, expression, checked by a scan, failure reason)
// clang-format off
#define H_PATTERN_LIST(X) \
  X(SIGNED_MONEY, "-?\\d+(\\.\\d{0,2})?", false, \
    "Must be numeric with or without cents. E.g. 'D.CC' or 'D'") \
  X(MONEY_OPT, "\\d*(\\.\\d{0,2})?", false, \
    "Must be numeric with or without cents. E.g. 'D.CC' or 'D'") \
  X(MONEY, "\\d+(\\.\\d{0,2})?", false, \
    "Must be numeric with or without cents. E.g. 'D.CC' or 'D'") \
  X(TAX, "(?i)NT|\\d*(\\.\\d{0,2})?", false, \
    "Must be 'NT' or numeric with or without cents. E.g. 'D.CC' or 'D'") \
  X(FOOD, "(?i)maybe|\\d+(\\.\\d{0,2})?", false, \
    "Must be 'maybe' or numeric with or without cents. E.g. 'D.CC' or 'D'") \
  X(PLACEHOLDER, "\\d+\\.\\d{2}", false, "Numeric with cents. E.g. 'D.CC'") \
  X(DIGITS, "\\d+", true, "Must be numeric") \
  X(PTRANNUM, "[^0]*\\d+", true, "Must be numeric") \
  X(LAST4, "\\d{4}", true, "Data format invalid") \
  X(EXPDATE, "(0[1-9]|1[0-2])\\d{2}", false, "Must be numeric MMYY") \
  X(BASE64, "[a-zA-Z0-9+/\\n]+={0,2}[\\n]*", true, "Must be base64 encoded data") \
  X(DEVICE, "(?i)(HID|USB|SDK)(:?|:.*)|(SER|MFI|BT|BLE|BLESRV|IP|TLS|IPCLIENT):.+", false, \
    "Invalid device type: Only one of 'HID:[serialnum]', 'SER:port', " \
    "'MFI:protocol,[serialnum]', 'BT:mac,[uuid]', 'BLE:identifier', 'BLESRV:service_uuid', " \
    "'IP:ipaddr:port', 'TLS:ipaddr:port', 'IPCLIENT:serialnum' or 'SDK' is supported")
// clang-format on

#define H_X_PATTERN_ENUM(name, expr, scan, reason) k##name,
enum class Pattern : uint8_t { H_PATTERN_LIST(H_X_PATTERN_ENUM) kCount };
#undef H_X_PATTERN_ENUM

struct PatternInfo {
  const char* name;
  const char* expression;
  bool scan;
  const char* reason;
};
const PatternInfo& pattern_info(Pattern p);

// The compiled expressions of the patterns not checked by a scan. Read-only once built: any
// number of threads may match at once.
class CompiledPatterns {
 public:
  CompiledPatterns() = default;
  CompiledPatterns(const CompiledPatterns&) = delete;
  CompiledPatterns& operator=(const CompiledPatterns&) = delete;

  // Compiles `p` unless it is compiled already or checked by a scan; false with the engine's
  // reason in `errbuf` when it does not compile.
  bool compile(Pattern p, char* errbuf, size_t errlen);
  // True when `value` passes `p`. An expression not compiled, or one whose matching fails for
  // lack of resources, refuses the value.
  bool match(Pattern p, std::string_view value) const;

 private:
  std::array<k::RePtr, size_t(Pattern::kCount)> re_;
};

}  // namespace h
