// The version text and the build time.

#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/startup/startup.h"

namespace {

// With these values setup_version writes "0.1.0 BUILD 1 (linux)"; h_build_number returns the same
// kBuild, so the text and the number agree.
constexpr int kMajor = 0;
constexpr int kMinor = 1;
constexpr int kPatch = 0;
constexpr int kBuild = 1;
constexpr char kPlatform[] = "linux";

// The compiler's build date ("Dec 16 2026") and time ("19:08:49") as the build-time text.
std::string build_ts_text() {
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char* date = __DATE__;
  const char* found = std::strstr(kMonths, std::string(date, 3).c_str());
  // The offset of the name gives the month: "Jun" starts at 15, and 15 / 3 + 1 is 6.
  const int month = found ? static_cast<int>((found - kMonths) / 3) + 1 : 1;
  int day = 0, year = 0;
  // %d skips leading blanks, so a day padded with a space still reads as its number.
  std::sscanf(date + 3, "%d %d", &day, &year);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%.8sZ", year, month, day, __TIME__);
  return buf;
}

}  // namespace

void setup_version() {
  std::snprintf(h_version, sizeof h_version, "%d.%d.%d BUILD %d (%s)", kMajor, kMinor, kPatch,
                kBuild, kPlatform);
}

int h_build_number() { return kBuild; }

bool h_parse_build_ts(const char* text, int64_t* out) {
  if (!text || std::strlen(text) != 20) return false;
  struct tm tm {};
  char tail = 0;
  // The final %c has to take the 'Z': without it only six items are read and the text is refused.
  int n = std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                      &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &tail);
  if (n != 7 || tail != 'Z' || text[4] != '-' || text[7] != '-' || text[10] != 'T') return false;
  if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60)
    return false;
  // struct tm counts years from 1900 and months from 0, so December 2026 becomes 126 and 11.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  *out = static_cast<int64_t>(timegm(&tm));
  return true;
}

void setup_build_ts() {
  int64_t ts = 0;
  if (h_parse_build_ts(build_ts_text().c_str(), &ts)) h_build_ts = ts;
}
