/*
 * Checks conversion of Unix times to wall-clock fields, formatting of those fields, and the
 * clocks. Expected results are mostly one-line texts made by a single helper, so one comparison
 * covers date, offset, zone name, weekday, day of the year and daylight flag. Zones come from
 * three sources: the system's zone files, rule texts, and files built byte by byte in a temporary
 * directory. Two fixtures change the process environment, TZ or TZDIR, and restore it afterwards,
 * so these tests must not run beside threads that read it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../../../tests/support/files_ports.h"
#include "kbase/time.h"

namespace {

// The fields in one line, so that a table row reads like a wall clock.
std::string describe(const K_tm_t& t) {
  long off = t.gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first, so the divisions below work on a positive number: -17762 prints as
  // -04:56:02, from 4 hours, 56 minutes and 2 seconds.
  off = off < 0 ? -off : off;
  char b[128];
  // Month and day count from 1, but the weekday counts from Sunday as 0 and the day of the year
  // from January 1 as 0.
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d %c%02ld:%02ld:%02ld %s w%d y%d dst%d",
                t.year, t.month, t.day, t.hour, t.minute, t.second, sign, off / 3600, off / 60 % 60,
                off % 60, t.zone, t.weekday, t.yday, t.isdst);
  return b;
}

struct ZoneCase {
  const char* tz;
  int64_t t;
  const char* local;
};

// Expected values as the system's own date tool shows them.
const ZoneCase kZones[] = {
    // The spring gap and the autumn repeat.
    {"America/New_York", 1741503599, "2025-03-09 01:59:59 -05:00:00 EST w0 y67 dst0"},
    {"America/New_York", 1741503600, "2025-03-09 03:00:00 -04:00:00 EDT w0 y67 dst1"},
    {"America/New_York", 1762063199, "2025-11-02 01:59:59 -04:00:00 EDT w0 y305 dst1"},
    {"America/New_York", 1762063200, "2025-11-02 01:00:00 -05:00:00 EST w0 y305 dst0"},
    // Past the file's last transition: the zone's rule carries on.
    {"America/New_York", 4118126400, "2100-07-01 08:00:00 -04:00:00 EDT w4 y181 dst1"},
    // Before 1970, and before the first transition (local mean time).
    {"America/New_York", -315619200, "1959-12-31 19:00:00 -05:00:00 EST w4 y364 dst0"},
    {"America/New_York", -5364662400, "1799-12-31 19:03:58 -04:56:02 LMT w2 y364 dst0"},
    {"Asia/Kolkata", 1736899200, "2025-01-15 05:30:00 +05:30:00 IST w3 y14 dst0"},
    {"Australia/Lord_Howe", 1736899200, "2025-01-15 11:00:00 +11:00:00 +11 w3 y14 dst1"},
    {"Australia/Lord_Howe", 1752537600, "2025-07-15 10:30:00 +10:30:00 +1030 w2 y195 dst0"},
    {"Europe/Berlin", 1743296399, "2025-03-30 01:59:59 +01:00:00 CET w0 y88 dst0"},
    {"Europe/Berlin", 1743296400, "2025-03-30 03:00:00 +02:00:00 CEST w0 y88 dst1"},
    {"UTC", 0, "1970-01-01 00:00:00 +00:00:00 UTC w4 y0 dst0"},
    {":UTC", 951782400, "2000-02-29 00:00:00 +00:00:00 UTC w2 y59 dst0"},
    // POSIX rule texts: the same clock changes without a zone file.
    {"EST5EDT,M3.2.0,M11.1.0", 1741503599, "2025-03-09 01:59:59 -05:00:00 EST w0 y67 dst0"},
    {"EST5EDT,M3.2.0,M11.1.0", 1741503600, "2025-03-09 03:00:00 -04:00:00 EDT w0 y67 dst1"},
    {"CET-1CEST,M3.5.0,M10.5.0/3", 1743296400, "2025-03-30 03:00:00 +02:00:00 CEST w0 y88 dst1"},
    // Southern hemisphere: daylight time spans the new year.
    {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1736899200, "2025-01-15 11:00:00 +11:00:00 AEDT w3 y14 dst1"},
    {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1752537600, "2025-07-15 10:00:00 +10:00:00 AEST w2 y195 dst0"},
    {"AEST-10AEDT,M10.1.0,M4.1.0/3", 4103654400, "2100-01-15 11:00:00 +11:00:00 AEDT w5 y14 dst1"},
    // Julian days: Jn never counts February 29, n does.
    {"XXX0YYY,J60/0,J61/0", 1709294400, "2024-03-01 13:00:00 +01:00:00 YYY w5 y60 dst1"},
    {"XXX0YYY,J60/0,J61/0", 1709208000, "2024-02-29 12:00:00 +00:00:00 XXX w4 y59 dst0"},
    {"XXX0YYY,59/0,60/0", 1709208000, "2024-02-29 13:00:00 +01:00:00 YYY w4 y59 dst1"},
    {"XXX0YYY,59/0,60/0", 1740830400, "2025-03-01 13:00:00 +01:00:00 YYY w6 y59 dst1"},
    // Change times before midnight and past a day.
    {"AAA3BBB,M3.2.0/-1,M11.1.0/26", 1741485599, "2025-03-08 22:59:59 -03:00:00 AAA w6 y66 dst0"},
    {"AAA3BBB,M3.2.0/-1,M11.1.0/26", 1741485600, "2025-03-09 00:00:00 -02:00:00 BBB w0 y67 dst1"},
    {"AAA3BBB,M3.2.0/-1,M11.1.0/26", 1762142399, "2025-11-03 01:59:59 -02:00:00 BBB w1 y306 dst1"},
    {"AAA3BBB,M3.2.0/-1,M11.1.0/26", 1762142400, "2025-11-03 01:00:00 -03:00:00 AAA w1 y306 dst0"},
    {"<+0530>-5:30", 0, "1970-01-01 05:30:00 +05:30:00 +0530 w4 y0 dst0"},
    {"UTC0", -1, "1969-12-31 23:59:59 +00:00:00 UTC w3 y364 dst0"},
};

TEST(LocalTime, NamedZonesGiveTheWallClock) {
  for (const ZoneCase& c : kZones) {
    SCOPED_TRACE(std::string(c.tz) + " @" + std::to_string(c.t));
    K_tm_t tm;
    ASSERT_TRUE(K_time_local(c.t, c.tz, &tm));
    EXPECT_EQ(describe(tm), c.local);
  }
}

TEST(LocalTime, UnknownZonesAndHugeTimesAreRefused) {
  // Three kinds of refusal: names that are absolute, climb out of the zone directory or hold an
  // empty part; texts with no offset or too short an abbreviation; and rules with a missing half
  // or a field out of range, such as month 13, week 6, weekday 7 or day J366.
  const char* kBad[] = {
      "Nowhere/Zone",
      "../../../../etc/passwd",
      "/etc/localtime",
      "America//New_York",
      "ABC",
      "EST5EDT,M13.1.0,M11.1.0",
      "EST5EDT,M3.2.0",
      "EST99",
      "EST5EDT,M3.6.0,M11.1.0",
      "EST5EDT,J366,J1",
      "EST5EDT,M3.2.7,M11.1.0",
      "<AB>5",
      "EST5EDT,M3.2.0/200,M11.1.0",
  };
  for (const char* tz : kBad) {
    SCOPED_TRACE(tz);
    K_tm_t tm;
    // A marker value: finding 0 afterwards proves that the failed call cleared the output and did
    // not just leave it alone.
    tm.year = 99;
    EXPECT_FALSE(K_time_local(0, tz, &tm));
    EXPECT_EQ(tm.year, 0);
  }
  K_tm_t tm;
  // 2 to the power 60 seconds is over 36 billion years, a year number too large for an int. The
  // next line asks for the same refusal in the process's own zone, on the negative side.
  EXPECT_FALSE(K_time_local(int64_t{1} << 60, "UTC", &tm));
  EXPECT_FALSE(K_time_local(-(int64_t{1} << 60), nullptr, &tm));
  EXPECT_FALSE(K_time_local(0, "UTC", nullptr));
}

// Sets TZ for the process's local zone and puts it back.
class LocalZone : public testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because a later setenv may invalidate the pointer from getenv. The
    // optional keeps an unset TZ apart from one set to an empty text, which the C library treats
    // differently.
    if (const char* v = std::getenv("TZ")) old_ = v;
  }
  void TearDown() override {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  // The tzset call is needed after the change: localtime_r is not required to look at TZ again by
  // itself.
  static void use(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(LocalZone, NullOrEmptyZoneIsTheProcessZone) {
  use("America/New_York");
  // The cast gives both list elements the type const char*; a bare nullptr would leave the list
  // without a common type.
  for (const char* tz : {static_cast<const char*>(nullptr), ""}) {
    K_tm_t tm;
    ASSERT_TRUE(K_time_local(1741503600, tz, &tm));
    EXPECT_EQ(describe(tm), "2025-03-09 03:00:00 -04:00:00 EDT w0 y67 dst1");
  }
  // A named zone leaves the process zone as it was.
  K_tm_t named, local;
  ASSERT_TRUE(K_time_local(1736899200, "Asia/Kolkata", &named));
  // Asked after the Kolkata call on purpose: midnight UTC must still come out as 19:00 of the day
  // before, five hours behind.
  ASSERT_TRUE(K_time_local(1736899200, nullptr, &local));
  EXPECT_EQ(describe(local), "2025-01-14 19:00:00 -05:00:00 EST w2 y13 dst0");
}

TEST(TimeFormat, FormatsInTheZone) {
  struct Case {
    const char* tz;
    const char* fmt;
    const char* out;
  };
  // The rows share one instant, 07:00:00 UTC on 2025-03-09, which is the first second of daylight
  // time in New York and 12:30 in Kolkata.
  constexpr Case kCases[] = {
      {"America/New_York", "%m/%d/%Y %H:%M:%S %z", "03/09/2025 03:00:00 -0400"},
      {"America/New_York", "%Z", "EDT"},
      {"America/New_York", "%Y%m%d%H%M%S", "20250309030000"},
      {"UTC", "%Y:%m:%d %H:%M:%S", "2025:03:09 07:00:00"},
      {"Asia/Kolkata", "%H%M%S %a", "123000 Sun"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.fmt);
    char buf[64];
    // The result counts the characters written without the terminator, so 0 can serve as the
    // failure value.
    EXPECT_EQ(K_time_format(1741503600, c.tz, c.fmt, buf, sizeof buf), std::strlen(c.out));
    EXPECT_STREQ(buf, c.out);
  }
}

TEST(TimeFormat, FailuresLeaveAnEmptyText) {
  char buf[8] = "junk";
  EXPECT_EQ(K_time_format(0, "UTC", "%Y-%m-%d", buf, sizeof buf), 0u);  // needs 11 bytes
  EXPECT_STREQ(buf, "");
  // Refilled because the first failure emptied the buffer; otherwise the next check would pass
  // even if the call wrote nothing.
  std::strcpy(buf, "junk");
  EXPECT_EQ(K_time_format(0, "Nowhere/Zone", "%Y", buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(K_time_format(0, "UTC", "%Y", nullptr, 0), 0u);
  EXPECT_EQ(K_time_format_tm(nullptr, "%Y", buf, sizeof buf), 0u);
}

TEST(TimeFormat, FormatsGivenFields) {
  // Zeroing leaves weekday, day of the year and daylight flag at values within range. They need
  // not agree with the date, since the format below prints none of them.
  K_tm_t tm{};
  tm.year = 2024;
  tm.month = 3;
  tm.day = 7;
  tm.hour = 14;
  tm.minute = 5;
  tm.second = 9;
  tm.gmtoff = 3600;
  std::strcpy(tm.zone, "CET");
  char buf[64];
  ASSERT_GT(K_time_format_tm(&tm, "%m%d%y%H%M%S %z %Z", buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "030724140509 +0100 CET");

  struct Bad {
    const char* what;
    // A pointer to member lets each row name the one field to spoil.
    int K_tm_t::*field;
    int value;
  };
  // The values lie just outside the accepted ranges: months run 1 to 12, weekdays 0 to 6, hours 0
  // to 23 and days of the year 0 to 365. The format used below prints only month and weekday, so
  // the hour and yday rows show that unprinted fields are checked too.
  constexpr Bad kBad[] = {{"month", &K_tm_t::month, 13},    {"month", &K_tm_t::month, 0},
                          {"weekday", &K_tm_t::weekday, 7}, {"weekday", &K_tm_t::weekday, -1},
                          {"hour", &K_tm_t::hour, 24},      {"yday", &K_tm_t::yday, 366}};
  for (const Bad& b : kBad) {
    SCOPED_TRACE(b.what);
    // A fresh copy for each row, so that only one field is wrong at a time.
    K_tm_t bad = tm;
    bad.*b.field = b.value;
    EXPECT_EQ(K_time_format_tm(&bad, "%b %a", buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "");
  }
}

TEST(Clock, WallClocksAgreeOnTheUnit) {
  // The finer clock must be read first. If the second changes between the calls, s is one ahead,
  // which the checks allow; in the other order ms / 1000 could exceed s.
  int64_t ms = K_time_ms();
  int64_t s = K_time();
  EXPECT_LE(ms / 1000, s);
  EXPECT_LE(s - ms / 1000, 1);
  EXPECT_GT(s, 1700000000);  // not a count from boot
}

TEST(Clock, MonotonicNeverGoesBack) {
  int64_t a = K_time_mono_ms();
  int64_t b = K_time_mono_ms();
  // Equality is allowed because both readings may fall in the same millisecond.
  EXPECT_GE(b, a);
  EXPECT_GE(K_time_elapsed_ms(a), 0);
  K_uwait(0);
}

// A hand-made zone file in a private zone directory: the reader against the file format alone.
class ZoneFiles : public testing::Test {
 protected:
  // The directory must exist and TZDIR must point to it before a test looks up a zone. The old
  // value is copied first, for the same reason as TZ above.
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    if (const char* v = std::getenv("TZDIR")) old_ = v;
    ::setenv("TZDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_)
      ::setenv("TZDIR", old_->c_str(), 1);
    else
      ::unsetenv("TZDIR");
  }

  static void be32(std::string* s, uint32_t v) {
    // Most significant byte first, as the format demands: 1000000000 becomes 3B 9A CA 00.
    for (int i = 3; i >= 0; --i) s->push_back(char(v >> (8 * i)));
  }
  static void be64(std::string* s, int64_t v) {
    // Converted to unsigned before the shift, so a negative time keeps its two's complement bits.
    be32(s, uint32_t(uint64_t(v) >> 32));
    be32(s, uint32_t(v));
  }
  static void header(std::string* s, uint32_t leap, uint32_t times, uint32_t types,
                     uint32_t chars) {
    *s += "TZif2";
    // Five bytes of magic and version, these 15 reserved ones and six counters of 4 bytes make 44,
    // the header size on which the offsets in the damage test rely.
    s->append(15, '\0');
    be32(s, 0);  // UT indicators
    be32(s, 0);  // standard/wall indicators
    be32(s, leap);
    be32(s, times);
    be32(s, types);
    be32(s, chars);
  }
  // Version 2: a minimal 32-bit block, then transitions at 1e9 (to BBB, +2 h, daylight) and 2e9
  // (to CCC, -1 h), first type AAA +1 h, and a rule that adds daylight time to CCC.
  static std::string sample() {
    std::string s;
    // The 32-bit block has one type and 4 name bytes, so its data is 10 bytes long. A version 2
    // reader has to skip exactly that much to reach the second header.
    header(&s, 0, 0, 1, 4);
    be32(&s, 0);
    s += '\0';
    s += '\0';
    // The explicit length of 4 takes in the terminating zero, which the name table needs.
    s.append("UTC", 4);
    header(&s, 0, 2, 3, 12);
    be64(&s, 1000000000);
    be64(&s, 2000000000);
    // One type index for each transition, in the same order: 1 selects BBB and 2 selects CCC. Type
    // 0, AAA, applies before the first of them.
    s += '\1';
    s += '\2';
    struct {
      int32_t off;
      // The index is a byte offset into the name table, not a name's number: each name takes 4
      // bytes with its zero, hence 0, 4 and 8.
      char dst, idx;
    } types[] = {{3600, 0, 0}, {7200, 1, 4}, {-3600, 0, 8}};
    for (const auto& t : types) {
      // Written field by field because a type takes 6 bytes in the file, while the struct may be
      // padded in memory.
      be32(&s, uint32_t(t.off));
      s += t.dst;
      s += t.idx;
    }
    s.append("AAA\0BBB\0CCC\0", 12);
    // Offsets in a rule text count westward, so CCC1 is one hour behind UTC and agrees with the
    // -3600 of the last type. DDD has no offset of its own and defaults to one hour ahead of CCC,
    // which is UTC.
    s += "\nCCC1DDD,M3.2.0,M11.1.0\n";
    return s;
  }
  void install(const std::string& name, const std::string& bytes) const {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // a lookup opens it. Directories in the name must already exist.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  static std::optional<std::string> at(const std::string& name, int64_t t) {
    K_tm_t tm;
    // A refusal becomes an empty optional, which compares unequal to every expected text.
    if (!K_time_local(t, name.c_str(), &tm)) return std::nullopt;
    return describe(tm);
  }

  support::TempDir tmp_{"kbase_tz"};
  std::string dir_;
  std::optional<std::string> old_;
};

TEST_F(ZoneFiles, ReadsTransitionsTypesAndRule) {
  std::filesystem::create_directories(dir_ + "/Test");  // a directory level in the name
  install("Test/Zone", sample());
  struct Case {
    int64_t t;
    const char* local;
  };
  // A transition's own second already belongs to the new type. At 2000000000 the date is May 18,
  // when the rule would give DDD, so the wanted CCC comes from the transition table; the two later
  // rows depend on the rule.
  constexpr Case kCases[] = {
      {0, "1970-01-01 01:00:00 +01:00:00 AAA w4 y0 dst0"},
      {999999999, "2001-09-09 02:46:39 +01:00:00 AAA w0 y251 dst0"},
      {1000000000, "2001-09-09 03:46:40 +02:00:00 BBB w0 y251 dst1"},
      {2000000000, "2033-05-18 02:33:20 -01:00:00 CCC w3 y137 dst0"},
      {2999246400, "2065-01-15 11:00:00 -01:00:00 CCC w4 y14 dst0"},
      {3013675200, "2065-07-01 12:00:00 +00:00:00 DDD w3 y181 dst1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(at("Test/Zone", c.t), c.local);
  }
}

TEST_F(ZoneFiles, RefusesDamagedFiles) {
  const std::string good = sample();
  // The 44-byte header, then 4 bytes of offset, 2 of flag and index and 4 of name put the second
  // header at 54.
  const size_t v2 = 44 + 4 + 2 + 4;  // where the second header starts
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases;
  // Overwrites bytes in a copy of the good file without changing its length, so each case has just
  // one fault.
  auto damaged = [&](const char* name, size_t at, std::string with) {
    std::string b = good;
    b.replace(at, with.size(), with);
    cases.push_back({name, b});
  };
  damaged("magic", 0, "TZxf");
  // Past the two 8-byte times, this is the second transition's type index: 7, where only 0 to 2
  // exist.
  damaged("type_index", v2 + 44 + 16 + 1, "\x07");
  // The second time becomes 0x03000000, or 50331648, which is below the first, 1000000000. The
  // length is given because the bytes include zeros.
  damaged("descending", v2 + 44 + 8, std::string("\0\0\0\0\x03\0\0\0", 8));
  // Skips 16 bytes of times and 2 of indexes, then 5 into the first type: name offset 64 in a
  // table of 12 bytes.
  damaged("abbr_index", v2 + 44 + 18 + 5, "\x40");
  damaged("leap_seconds", v2 + 20 + 8 + 3, "\x01");
  // Raises the fifth counter from 3 to 9, so the data no longer has the size its header announces.
  damaged("type_count", v2 + 20 + 16 + 3, "\x09");
  // Turns the closing M11.1.0 into M11X.0, leaving the binary part intact.
  damaged("rule", good.size() - 5, "X.0\n");
  cases.push_back({"no_rule_end", good.substr(0, good.size() - 1)});
  // Every cut of the file short of the rule's last byte.
  for (size_t n = 0; n + 1 < good.size(); n += 7) cases.push_back({nullptr, good.substr(0, n)});
  int i = 0;
  for (const Case& c : cases) {
    std::string name = c.name ? c.name : "cut" + std::to_string(c.bytes.size());
    SCOPED_TRACE(name);
    // The running number gives each case a file name of its own, so no result can come from an
    // earlier case's file.
    name = "bad_" + name + "_" + std::to_string(i++);
    install(name, c.bytes);
    EXPECT_EQ(at(name, 0), std::nullopt);
  }
}

}  // namespace

namespace {

// The C library reads the same zone files on its own: both must give the same wall clock, over
// centuries and in zones with odd rules (half-hour and negative daylight time, two-hour shifts,
// rules that change often).
TEST_F(LocalZone, NamedZonesAgreeWithTheCLibrary) {
  const char* kZones[] = {"America/New_York", "Europe/London",       "Australia/Sydney",
                          "America/Santiago", "Africa/Casablanca",   "Asia/Tehran",
                          "Pacific/Chatham",  "America/St_Johns",    "Europe/Dublin",
                          "Antarctica/Troll", "Australia/Lord_Howe", "Asia/Kathmandu"};
  const int64_t kFrom = -2208988800;  // 1900
  const int64_t kTo = 5680281600;     // 2150
  // An uneven step of 37 days, 1 hour, 1 minute and 11 seconds moves the samples through different
  // seasons and times of day, about 2466 for each zone.
  const int64_t kStep = 37 * 86400 + 3671;
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    // Sets the process zone to the zone under test, so the null lookup below answers for the same
    // place as the named one.
    use(zone);
    for (int64_t t = kFrom; t < kTo; t += kStep) {
      K_tm_t ours, theirs;
      ASSERT_TRUE(K_time_local(t, zone, &ours));
      ASSERT_TRUE(K_time_local(t, nullptr, &theirs));
      // ASSERT stops at the first difference; a wrong rule could otherwise report thousands of
      // times.
      ASSERT_EQ(describe(ours), describe(theirs)) << "at " << t;
    }
  }
}

}  // namespace
