/*
 * Reads the system clocks and turns instants, in seconds since 1970, into calendar fields and
 * text. K_time_format runs K_time_local to fill a K_tm_t and then K_time_format_tm, which hands
 * the fields to strftime. A null or empty zone name takes the process's local zone from the C
 * library, while other names go through k::tz. Failures come back as false or 0, with the output
 * cleared where there is one.
 */
#include "kbase/time.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "kbase/status.h"
#include "util/tz.h"

namespace {

// Keeps years within int and day arithmetic far from overflow (about 140 million years).
constexpr int64_t kMaxAbsTime = int64_t{1} << 52;

// Nanoseconds in an int64_t last until the year 2262 for the real-time clock.
int64_t clock_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void from_struct_tm(const tm& s, K_tm_t* out) {
  out->year = s.tm_year + 1900;
  out->month = s.tm_mon + 1;
  out->day = s.tm_mday;
  out->hour = s.tm_hour;
  out->minute = s.tm_min;
  out->second = s.tm_sec;
  out->weekday = s.tm_wday;
  out->yday = s.tm_yday;
  out->isdst = s.tm_isdst > 0 ? 1 : 0;
  out->gmtoff = s.tm_gmtoff;
  k::copy_text(s.tm_zone ? s.tm_zone : "", out->zone, sizeof out->zone);
}

// May throw, as the zone lookup builds strings; K_time_local catches it.
bool named_zone_fields(int64_t t, const char* name, K_tm_t* out) {
  std::shared_ptr<const k::tz::Zone> zone = k::tz::find_zone(name);
  if (!zone) return false;
  k::tz::Offset off = zone->at(t);
  int64_t local = t + off.utoff;
  int64_t days = local / 86400;
  int64_t secs = local % 86400;
  // Division truncates toward zero: local -1 gives day 0 and -1 seconds, which becomes day -1 and
  // 86399, or 23:59:59 on 1969-12-31.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  k::tz::civil_from_days(days, &y, &m, &d);
  out->year = int(y);
  out->month = int(m);
  out->day = int(d);
  out->hour = int(secs / 3600);
  out->minute = int(secs / 60 % 60);
  out->second = int(secs % 60);
  int64_t w = (days + 4) % 7;  // 1970-01-01 was a Thursday
  out->weekday = int(w < 0 ? w + 7 : w);
  out->yday = int(days - k::tz::days_from_civil(y, 1, 1));
  out->isdst = off.isdst ? 1 : 0;
  out->gmtoff = off.utoff;
  k::copy_text(off.abbr, out->zone, sizeof out->zone);
  return true;
}

}  // namespace

// From the same clock as K_time_ms: time() reads a coarse copy that can lag it by a tick, so a
// second could end before its milliseconds did.
int64_t K_time(void) noexcept { return clock_ns(CLOCK_REALTIME) / 1000000000; }

int64_t K_time_ms(void) noexcept { return clock_ns(CLOCK_REALTIME) / 1000000; }

int64_t K_time_mono_ms(void) noexcept { return clock_ns(CLOCK_MONOTONIC) / 1000000; }

// Takes a value of K_time_mono_ms, not of K_time_ms: the two clocks have different starting
// points.
int64_t K_time_elapsed_ms(int64_t since_mono_ms) noexcept {
  return K_time_mono_ms() - since_mono_ms;
}

bool K_time_local(int64_t t, const char* tz, K_tm_t* out) noexcept {
  if (!out) return false;
  std::memset(out, 0, sizeof *out);
  if (t > kMaxAbsTime || t < -kMaxAbsTime) return false;
  bool ok = false;
  if (!tz || !tz[0]) {
    time_t tt = time_t(t);
    tm s{};
    ok = localtime_r(&tt, &s) != nullptr;
    if (ok) from_struct_tm(s, out);
  } else {
    // An exception leaving a noexcept function would end the process.
    try {
      ok = named_zone_fields(t, tz, out);
    } catch (...) {
      ok = false;
    }
  }
  if (!ok) std::memset(out, 0, sizeof *out);
  return ok;
}

size_t K_time_format_tm(const K_tm_t* t, const char* fmt, char* buf, size_t len) noexcept {
  if (!buf || len == 0) return 0;
  buf[0] = '\0';
  if (!t || !fmt) return 0;
  // Fields filled by a caller may be anything; the C library indexes name tables with some.
  if (t->month < 1 || t->month > 12 || t->day < 1 || t->day > 31 || t->hour < 0 || t->hour > 23 ||
      t->minute < 0 || t->minute > 59 || t->second < 0 || t->second > 60 || t->weekday < 0 ||
      t->weekday > 6 || t->yday < 0 || t->yday > 365)
    return 0;
  tm s{};
  s.tm_year = t->year - 1900;
  s.tm_mon = t->month - 1;
  s.tm_mday = t->day;
  s.tm_hour = t->hour;
  s.tm_min = t->minute;
  s.tm_sec = t->second;
  s.tm_wday = t->weekday;
  s.tm_yday = t->yday;
  s.tm_isdst = t->isdst;
  s.tm_gmtoff = t->gmtoff;
  // A caller's zone text may lack its terminator, so it is read up to the field's size and copied
  // into a terminated buffer, which must live until strftime returns.
  char zone[sizeof t->zone];
  k::copy_text(std::string_view(t->zone, strnlen(t->zone, sizeof t->zone)), zone, sizeof zone);
  s.tm_zone = zone;
  size_t n = strftime(buf, len, fmt, &s);
  // When the text does not fit, strftime returns 0 and leaves the buffer's contents unspecified.
  if (n == 0) buf[0] = '\0';
  return n;
}

size_t K_time_format(int64_t t, const char* tz, const char* fmt, char* buf, size_t len) noexcept {
  // Cleared here too, since a failing K_time_local returns before K_time_format_tm can do it.
  if (buf && len) buf[0] = '\0';
  K_tm_t fields;
  if (!K_time_local(t, tz, &fields)) return 0;
  return K_time_format_tm(&fields, fmt, buf, len);
}

void K_uwait(uint64_t usec) noexcept {
  timespec left{time_t(usec / 1000000), long(usec % 1000000) * 1000};
  // An interrupted nanosleep stores the time remaining in left, so the loop sleeps only the rest.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
