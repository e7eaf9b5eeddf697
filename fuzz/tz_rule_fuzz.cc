// Time zone rule texts (from settings and receipt attributes): any text must either be refused
// or give calendar fields that are in range, for any instant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kbase/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  int64_t t;
  std::memcpy(&t, data, 8);
  std::string tz(reinterpret_cast<const char*>(data + 8), size - 8);
  if (tz.empty() || tz.find('\0') != std::string::npos) return 0;
  K_tm_t tm;
  if (!K_time_local(t, tz.c_str(), &tm)) return 0;
  if (tm.month < 1 || tm.month > 12 || tm.day < 1 || tm.day > 31 || tm.hour < 0 || tm.hour > 23 ||
      tm.minute < 0 || tm.minute > 59 || tm.second < 0 || tm.second > 59 || tm.weekday < 0 ||
      tm.weekday > 6 || tm.yday < 0 || tm.yday > 365)
    std::abort();
  char buf[64];
  (void)K_time_format_tm(&tm, "%Y-%m-%d %H:%M:%S %z %Z", buf, sizeof buf);
  return 0;
}
