#pragma once
// Named time zones, computed from the system's compiled zone files (TZif) and POSIX TZ rule
// texts, without touching the process's TZ variable: a named zone can be used on any thread
// while other threads use the local zone.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kbase/status.h"

namespace k::tz {

// What a zone says about one instant.
struct Offset {
  int32_t utoff = 0;  // seconds east of UTC
  bool isdst = false;
  std::string abbr;
};

// A POSIX TZ rule text such as "EST5EDT,M3.2.0,M11.1.0" or "<+0530>-5:30".
class PosixRule {
 public:
  Offset at(int64_t t) const;

 private:
  friend Status parse_posix(std::string_view text, PosixRule* out);
  struct Change {
    enum Kind { kJulian1, kJulian0, kMonthWeekDay } kind = kMonthWeekDay;
    int month = 0, week = 0, day = 0;  // day: weekday, or day number for the Julian kinds
    int32_t time = 7200;               // seconds after local midnight
  };
  // Seconds from 1970-01-01 00:00 (local) to the change in `year`.
  static int64_t local_seconds(const Change& c, int64_t year);

  Offset std_, dst_;
  bool has_dst_ = false;
  Change start_, end_;
};

Status parse_posix(std::string_view text, PosixRule* out);

class Zone {
 public:
  Offset at(int64_t t) const;

 private:
  friend Status parse_tzif(std::span<const uint8_t> bytes, Zone* out);
  friend Status parse_posix_zone(std::string_view text, Zone* out);
  struct Type {
    int32_t utoff;
    bool isdst;
    std::string abbr;
  };
  std::vector<int64_t> times_;    // transition instants, ascending
  std::vector<uint8_t> type_of_;  // the type in force from each transition on
  std::vector<Type> types_;       // never empty
  bool has_rule_ = false;         // the rule covers instants after the last transition
  PosixRule rule_;
};

// A compiled zone file; refuses truncated or inconsistent data and leap-second zones.
Status parse_tzif(std::span<const uint8_t> bytes, Zone* out);
// A zone made of a POSIX rule text alone.
Status parse_posix_zone(std::string_view text, Zone* out);

// The zone of that name: a file under $TZDIR (default /usr/share/zoneinfo), else a POSIX rule
// text. Loaded once and kept; null when unknown. Safe from any thread.
std::shared_ptr<const Zone> find_zone(std::string_view name);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d);

}  // namespace k::tz
