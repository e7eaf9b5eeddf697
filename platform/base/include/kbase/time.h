#pragma once
// Clocks, calendar fields of an instant in a time zone, formatting, and sleeping.
//
// A time zone is named by text: NULL or "" is the process's local zone; otherwise a zone name
// such as "America/New_York" or "UTC" (from the system's zone files), or a POSIX rule text such
// as "EST5EDT,M3.2.0,M11.1.0". Named zones never change the process's TZ, so every call here is
// safe from any thread.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kbase/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Calendar fields of an instant.
typedef struct K_tm_s {
  int year;       // e.g. 2025
  int month;      // 1-12
  int day;        // 1-31
  int hour;       // 0-23
  int minute;     // 0-59
  int second;     // 0-59
  int weekday;    // 0 Sunday - 6 Saturday
  int yday;       // days since January 1, 0-365
  int isdst;      // 1 when daylight saving time is in force
  long gmtoff;    // seconds east of UTC
  char zone[16];  // the zone's abbreviation ("EST"), NUL-terminated
} K_tm_t;

// Seconds and milliseconds since the Unix epoch.
K_EXPORT int64_t K_time(void) K_NOEXCEPT;
K_EXPORT int64_t K_time_ms(void) K_NOEXCEPT;
// Milliseconds of a monotonic clock (unaffected by changes of the wall clock), and the
// milliseconds elapsed since an earlier reading of it.
K_EXPORT int64_t K_time_mono_ms(void) K_NOEXCEPT;
K_EXPORT int64_t K_time_elapsed_ms(int64_t since_mono_ms) K_NOEXCEPT;

// The calendar fields of Unix time `t` in zone `tz`. False (and *out zeroed) for an unknown zone
// or a time whose year does not fit.
K_EXPORT bool K_time_local(int64_t t, const char* tz, K_tm_t* out) K_NOEXCEPT;

// strftime-style formatting of calendar fields, or of Unix time `t` in zone `tz`. Returns the
// text's length; 0 with an empty `buf` when the zone is unknown, a field is out of its range, or
// the text does not fit.
K_EXPORT size_t K_time_format_tm(const K_tm_t* tm, const char* fmt, char* buf,
                                 size_t len) K_NOEXCEPT;
K_EXPORT size_t K_time_format(int64_t t, const char* tz, const char* fmt, char* buf,
                              size_t len) K_NOEXCEPT;

// Sleeps for `usec` microseconds (the whole time, even when signals interrupt it).
K_EXPORT void K_uwait(uint64_t usec) K_NOEXCEPT;

#ifdef __cplusplus
}
#endif
