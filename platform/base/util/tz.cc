/*
 * Finds time zones by name and tells which offset from UTC holds at an instant. find_zone tries
 * its cache, then a compiled zone file, then the name itself as a POSIX rule text. Zone::at
 * searches the file's transitions and leaves later instants to the rule, whose change days come
 * from the calendar functions below. The parsers fill a local object and move it out at the end,
 * so a failed parse leaves the caller's object as it was.
 */
#include "util/tz.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "kbase/fs.h"

namespace k::tz {
namespace {

constexpr int32_t kMaxUtoff = 26 * 3600;      // wider than any zone has ever been
constexpr int32_t kMaxRuleTime = 167 * 3600;  // the widest change time a rule may name
constexpr size_t kMaxZoneFile = 1 << 20;
// Reaching this count empties the whole cache in find_zone; no single entry is picked for removal.
constexpr size_t kMaxCachedZones = 512;

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table unchecked.
unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Weekday (0 Sunday) of a day count; 1970-01-01 was a Thursday.
unsigned weekday_of(int64_t days) {
  // The remainder is negative for days before 1969-12-28: day -5 gives -1, which becomes 6, a
  // Saturday.
  int64_t w = (days + 4) % 7;
  return unsigned(w < 0 ? w + 7 : w);
}

// Rounds down where plain division rounds toward zero: floor_div(-1, 86400) is -1, the day before
// 1970-01-01, not 0. The divisor must not be zero.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// A cursor over the rule text.
class Text {
 public:
  explicit Text(std::string_view s) : s_(s) {}
  bool done() const { return pos_ >= s_.size(); }
  char peek() const { return done() ? '\0' : s_[pos_]; }
  bool take(char c) {
    if (peek() != c || done()) return false;
    ++pos_;
    return true;
  }
  // Unsigned decimal of at most `max_digits` digits.
  bool number(int max_digits, int* out) {
    // The digit limit keeps v from overflowing. Further digits stay unread, so "12" with a limit
    // of 1 gives 1, and the caller's next take('.') fails on the 2.
    int v = 0, n = 0;
    while (n < max_digits && peek() >= '0' && peek() <= '9') {
      v = v * 10 + (s_[pos_++] - '0');
      ++n;
    }
    *out = v;
    return n > 0;
  }
  // A zone abbreviation: three or more letters, or <...> of letters, digits, '+' and '-'.
  bool name(std::string* out) {
    size_t start = pos_;
    if (take('<')) {
      while (!done() && (std::isalnum(uint8_t(peek())) || peek() == '+' || peek() == '-')) ++pos_;
      // The brackets are left out of the name: "<+0530>" gives "+0530".
      std::string_view n = s_.substr(start + 1, pos_ - start - 1);
      if (!take('>') || n.size() < 3) return false;
      *out = n;
      return true;
    }
    while (!done() && std::isalpha(uint8_t(peek()))) ++pos_;
    if (pos_ - start < 3) return false;
    *out = s_.substr(start, pos_ - start);
    return true;
  }
  // [+-]hh[:mm[:ss]] as seconds, hours up to `max_hours`.
  bool hms(int max_hours, int32_t* out) {
    // The sign covers the whole value, so "-5:30" is -(18000 + 1800) = -19800.
    int sign = 1;
    if (take('-'))
      sign = -1;
    else
      take('+');
    int h = 0, m = 0, sec = 0;
    if (!number(3, &h) || h > max_hours) return false;
    if (take(':') && (!number(2, &m) || m > 59)) return false;
    if (take(':') && (!number(2, &sec) || sec > 59)) return false;
    *out = sign * (h * 3600 + m * 60 + sec);
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Reads one change date, such as "M3.2.0/2" for month 3, week 2, Sunday at 02:00. The kind numbers
// must match the order of PosixRule::Change::Kind, because parse_posix casts them to it.
bool parse_change(Text* t, int* kind, int* month, int* week, int* day, int32_t* time) {
  if (t->take('M')) {
    *kind = 2;
    if (!t->number(2, month) || *month < 1 || *month > 12 || !t->take('.')) return false;
    if (!t->number(1, week) || *week < 1 || *week > 5 || !t->take('.')) return false;
    if (!t->number(1, day) || *day > 6) return false;
  } else if (t->take('J')) {
    *kind = 0;
    if (!t->number(3, day) || *day < 1 || *day > 365) return false;
  } else {
    *kind = 1;
    // This form counts from 0 and includes February 29, so day 365 is December 31 in a leap year
    // and falls on the next January 1 in other years.
    if (!t->number(3, day) || *day > 365) return false;
  }
  *time = 7200;
  // Without a time the change comes at 02:00; hms writes its result only on success.
  if (t->take('/') && !t->hms(167, time)) return false;
  return true;
}

// Big-endian reads over the zone file, each checked against its end.
class Bytes {
 public:
  explicit Bytes(std::span<const uint8_t> b) : b_(b) {}
  bool skip(uint64_t n) {
    // Compared with what is left, because pos_ + n could wrap for a huge n. Since pos_ never
    // passes the size, the subtraction cannot wrap.
    if (n > b_.size() - pos_) return false;
    pos_ += size_t(n);
    return true;
  }
  bool u32(uint32_t* out) {
    if (b_.size() - pos_ < 4) return false;
    *out = uint32_t(b_[pos_]) << 24 | uint32_t(b_[pos_ + 1]) << 16 | uint32_t(b_[pos_ + 2]) << 8 |
           b_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  bool i64(int64_t* out) {
    uint32_t hi, lo;
    if (!u32(&hi) || !u32(&lo)) return false;
    *out = int64_t(uint64_t(hi) << 32 | lo);
    return true;
  }
  bool u8(uint8_t* out) {
    if (pos_ >= b_.size()) return false;
    *out = b_[pos_++];
    return true;
  }
  std::span<const uint8_t> take(size_t n) {  // caller checked the size
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  size_t left() const { return b_.size() - pos_; }
  std::string_view rest() const {
    return {reinterpret_cast<const char*>(b_.data()) + pos_, b_.size() - pos_};
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

struct Header {
  uint32_t isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt;
  char version;
};

// Reads 44 bytes: the magic, the version, 15 skipped bytes and six counts. The counts are not
// judged here; parse_tzif does that for the header it uses.
bool read_header(Bytes* b, Header* h) {
  std::span<const uint8_t> magic;
  if (b->left() < 20) return false;
  magic = b->take(4);
  if (std::memcmp(magic.data(), "TZif", 4) != 0) return false;
  uint8_t v;
  if (!b->u8(&v) || !b->skip(15)) return false;
  h->version = char(v);
  return b->u32(&h->isutcnt) && b->u32(&h->isstdcnt) && b->u32(&h->leapcnt) &&
         b->u32(&h->timecnt) && b->u32(&h->typecnt) && b->u32(&h->charcnt);
}

// Size of the data block after a header, summed in 64 bits so that large counts cannot wrap. With
// 8-byte times, 2 transitions, 1 type and 4 abbreviation characters take 16 + 2 + 6 + 4 = 28
// bytes.
uint64_t data_size(const Header& h, unsigned time_size) {
  return uint64_t(h.timecnt) * time_size + h.timecnt + uint64_t(h.typecnt) * 6 + h.charcnt +
         uint64_t(h.leapcnt) * (time_size + 4) + h.isstdcnt + h.isutcnt;
}

// The name is appended to the zone directory, so an absolute name or a ".." part is refused to
// keep the path below it. A rule text with a comma fails here too and goes on to the rule parser,
// while "EST5EDT" is first tried as a file.
bool valid_zone_file_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/') return false;
  for (char c : name)
    if (!std::isalnum(uint8_t(c)) && !std::strchr("/_-+.", c)) return false;
  size_t start = 0;
  // The bound includes the size itself: for "a/" the last pass starts there, finds an empty part
  // and refuses the name.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    std::string_view part = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

// A bad name, an unreadable file and bad contents all give nullopt, after which find_zone tries
// the name as a rule.
std::optional<Zone> load_zone_file(const std::string& dir, std::string_view name) {
  if (!valid_zone_file_name(name)) return std::nullopt;
  std::string path = dir + "/" + std::string(name);
  uint8_t* data = nullptr;
  size_t len = 0;
  if (K_fs_file_read_bytes(path.c_str(), kMaxZoneFile, &data, &len) != K_FS_OK) return std::nullopt;
  // Frees the bytes on each return below. The Zone may outlive them because parse_tzif copies the
  // texts it keeps.
  std::unique_ptr<uint8_t, decltype(&std::free)> owner(data, &std::free);
  Zone z;
  if (!parse_tzif({data, len}, &z).ok()) return std::nullopt;
  return z;
}

}  // namespace

// Counts years from March 1, which puts the leap day at the end of the year and moves January and
// February into the year before. 1970-01-01 becomes year 1969: era 4, yoe 369, doy 306, doe
// 135080, and 4 * 146097 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;                                    // [0, 399]
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  return era * 146097 + doe - 719468;
}

// Undoes days_from_civil by the same March-based year. Day 0 gives era 4, doe 135080, yoe 369, doy
// 306 and mp 10, which is January 1; the year goes up by one for January and February, giving
// 1970.
void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;                                       // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  *d = unsigned(doy - (153 * mp + 2) / 5 + 1);
  *m = unsigned(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

int64_t PosixRule::local_seconds(const Change& c, int64_t year) {
  int64_t jan1 = days_from_civil(year, 1, 1);
  int64_t day;
  switch (c.kind) {
    case Change::kJulian1:  // 1..365, February 29 never counted
      // Day 60 is March 1 in every year, so from there on a leap year needs one more day to pass
      // February 29.
      day = jan1 + c.day - 1 + (is_leap(year) && c.day >= 60 ? 1 : 0);
      break;
    case Change::kJulian0:
      day = jan1 + c.day;
      break;
    default: {
      int64_t first = days_from_civil(year, unsigned(c.month), 1);
      // Steps from the 1st to the first wanted weekday, then on by whole weeks; the + 7 keeps the
      // remainder from going negative. For M3.2.0 in 2024, March 1 is a Friday (5), so (0 - 5 + 7)
      // % 7 = 2 gives March 3, and one more week March 10.
      int64_t d = first + (c.day - int(weekday_of(first)) + 7) % 7 + int64_t(c.week - 1) * 7;
      while (d >= first + days_in_month(year, unsigned(c.month))) d -= 7;  // week 5: the last
      day = d;
    }
  }
  // The time may be negative or longer than a day, which moves the change to another date.
  return day * 86400 + c.time;
}

Offset PosixRule::at(int64_t t) const {
  if (!has_dst_) return std_;
  int64_t y;
  unsigned m, d;
  // The year is the one in local standard time, which near New Year can differ from the year in
  // UTC.
  civil_from_days(floor_div(t + std_.utoff, 86400), &y, &m, &d);
  // Change times are local: the start in standard time, the end in daylight time.
  int64_t start = local_seconds(start_, y) - std_.utoff;
  int64_t end = local_seconds(end_, y) - dst_.utoff;
  // When the start comes after the end within the year, as in the southern hemisphere, daylight
  // time runs across New Year and holds everywhere outside [end, start).
  bool dst = start < end ? (t >= start && t < end) : !(t >= end && t < start);
  return dst ? dst_ : std_;
}

// Accepts a standard name and offset, then optionally a daylight name, its offset and two change
// dates. "EST5EDT" gives -18000 for standard time and -14400 for daylight time.
Status parse_posix(std::string_view text, PosixRule* out) {
  using Change = PosixRule::Change;
  Text t(text);
  PosixRule r;
  int32_t off = 0;
  if (!t.name(&r.std_.abbr) || !t.hms(24, &off)) return Status::Error("bad time zone rule");
  r.std_.utoff = -off;  // the text counts hours west of UTC
  if (!t.done()) {
    if (!t.name(&r.dst_.abbr)) return Status::Error("bad time zone rule");
    r.has_dst_ = true;
    r.dst_.isdst = true;
    // One hour ahead of standard time unless the text gives an offset of its own, read next.
    r.dst_.utoff = r.std_.utoff + 3600;
    if (t.peek() != ',' && !t.done()) {
      if (!t.hms(24, &off)) return Status::Error("bad time zone rule");
      r.dst_.utoff = -off;
    }
    if (t.take(',')) {
      int kinds[2];
      Change* ch[2] = {&r.start_, &r.end_};
      for (int i = 0; i < 2; ++i) {
        if (i == 1 && !t.take(',')) return Status::Error("bad time zone rule");
        if (!parse_change(&t, &kinds[i], &ch[i]->month, &ch[i]->week, &ch[i]->day, &ch[i]->time))
          return Status::Error("bad time zone rule");
        ch[i]->kind = Change::Kind(kinds[i]);
      }
    } else {
      // The customary default when a rule names no change dates.
      r.start_ = Change{Change::kMonthWeekDay, 3, 2, 0, 7200};
      // First Sunday of November at 02:00, paired with the second Sunday of March for the start.
      r.end_ = Change{Change::kMonthWeekDay, 11, 1, 0, 7200};
    }
    if (!t.done()) return Status::Error("bad time zone rule");
  }
  // hms limits the hours alone, so a change time of "167:30" gets through it and is refused here.
  if (std::abs(r.std_.utoff) > kMaxUtoff || std::abs(r.dst_.utoff) > kMaxUtoff ||
      std::abs(r.start_.time) > kMaxRuleTime || std::abs(r.end_.time) > kMaxRuleTime)
    return Status::Error("bad time zone rule");
  *out = std::move(r);
  return Status::OK();
}

// Needs at least one type unless a rule covers the instant; both parsers see to that.
Offset Zone::at(int64_t t) const {
  // The last transition's own instant belongs to the data; only later ones to the rule.
  if (times_.empty() || t > times_.back()) {
    if (has_rule_) return rule_.at(t);
    if (times_.empty()) {
      const Type& ty = types_[0];
      return {ty.utoff, ty.isdst, ty.abbr};
    }
  }
  // Before the first transition the first type holds.
  auto it = std::upper_bound(times_.begin(), times_.end(), t);
  // upper_bound finds the first transition after t, so the one before it is in force. With
  // transitions at 100 and 200, t = 200 takes the second one's type, and without a rule so does
  // any later t.
  const Type& ty =
      it == times_.begin() ? types_[0] : types_[type_of_[size_t(it - times_.begin()) - 1]];
  return {ty.utoff, ty.isdst, ty.abbr};
}

Status parse_tzif(std::span<const uint8_t> bytes, Zone* out) {
  const Status bad = Status::Error("bad time zone file");
  Bytes b(bytes);
  Header h;
  if (!read_header(&b, &h)) return bad;
  unsigned time_size = 4;
  if (h.version >= '2') {
    // Skip the 32-bit block; the 64-bit one after the second header covers every instant.
    if (!b.skip(data_size(h, 4)) || !read_header(&b, &h)) return bad;
    time_size = 8;
  }
  // Transitions name their type in one byte, hence at most 256 types. Checking the whole block's
  // size before the vectors are resized keeps a short file with huge counts from causing huge
  // allocations, and lets take() go unchecked below.
  if (h.typecnt == 0 || h.typecnt > 256 || (h.isutcnt && h.isutcnt != h.typecnt) ||
      (h.isstdcnt && h.isstdcnt != h.typecnt) || b.left() < data_size(h, time_size))
    return bad;
  if (h.leapcnt != 0) return Status::Error("time zones with leap seconds are not supported");
  Zone z;
  z.times_.resize(h.timecnt);
  z.type_of_.resize(h.timecnt);
  for (uint32_t i = 0; i < h.timecnt; ++i) {
    int64_t v;
    if (time_size == 8) {
      if (!b.i64(&v)) return bad;
    } else {
      uint32_t u;
      if (!b.u32(&u)) return bad;
      // The 32-bit times are signed: 0xFFFFFFFF is -1, one second before 1970.
      v = int32_t(u);
    }
    // Zone::at does a binary search, which needs the times in ascending order.
    if (i > 0 && v <= z.times_[i - 1]) return bad;
    z.times_[i] = v;
  }
  for (uint32_t i = 0; i < h.timecnt; ++i) {
    // Zone::at indexes types_ with these values without a check of its own.
    if (!b.u8(&z.type_of_[i]) || z.type_of_[i] >= h.typecnt) return bad;
  }
  // The abbreviations come after all the type records, so their positions are kept until then.
  std::vector<uint8_t> abbr_index(h.typecnt);
  z.types_.resize(h.typecnt);
  for (uint32_t i = 0; i < h.typecnt; ++i) {
    uint32_t off;
    uint8_t dst;
    if (!b.u32(&off) || !b.u8(&dst) || !b.u8(&abbr_index[i])) return bad;
    int32_t utoff = int32_t(off);
    // Widened first, because the absolute value of the smallest int32_t does not fit in one.
    if (std::abs(int64_t(utoff)) > kMaxUtoff || dst > 1) return bad;
    z.types_[i].utoff = utoff;
    z.types_[i].isdst = dst == 1;
  }
  std::span<const uint8_t> chars = b.take(h.charcnt);
  for (uint32_t i = 0; i < h.typecnt; ++i) {
    if (h.charcnt == 0) continue;
    if (abbr_index[i] >= h.charcnt) return bad;
    const char* s = reinterpret_cast<const char*>(chars.data()) + abbr_index[i];
    // Bounded by the end of the block, as the last text may have no terminator. Types may point
    // into the same text: in "LMT", position 1 reads "MT".
    z.types_[i].abbr.assign(s, strnlen(s, h.charcnt - abbr_index[i]));
  }
  // These flags do not affect the offsets, but the footer starts right after them. Leap-second
  // records would lie in between; files with any were refused above.
  if (!b.skip(uint64_t(h.isstdcnt) + h.isutcnt)) return bad;
  if (time_size == 8) {
    // The footer: a rule text between two newlines, for instants past the last transition.
    std::string_view rest = b.rest();
    if (rest.empty() || rest.front() != '\n') return bad;
    size_t end = rest.find('\n', 1);
    if (end == std::string_view::npos) return bad;
    std::string_view rule = rest.substr(1, end - 1);
    // An empty rule is valid: the last transition's type then holds for good.
    if (!rule.empty()) {
      if (!parse_posix(rule, &z.rule_).ok()) return bad;
      z.has_rule_ = true;
    }
  }
  *out = std::move(z);
  return Status::OK();
}

Status parse_posix_zone(std::string_view text, Zone* out) {
  Zone z;
  if (Status s = parse_posix(text, &z.rule_); !s.ok()) return s;
  z.has_rule_ = true;
  z.types_.push_back({0, false, "UTC"});  // never consulted: the rule covers every instant
  *out = std::move(z);
  return Status::OK();
}

// Calls for the same directory and name share one Zone while it stays cached. Unknown names are
// not remembered, so each call for one tries the file again.
std::shared_ptr<const Zone> find_zone(std::string_view name) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const Zone>> cache;
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  if (name.empty()) return nullptr;
  const char* env = std::getenv("TZDIR");
  // An unset, empty or relative TZDIR gives the default directory.
  std::string dir = env && env[0] == '/' ? env : "/usr/share/zoneinfo";
  // The directory is part of the key, so a changed TZDIR does not bring back a zone from the old
  // one. A zero byte cannot occur in the directory, so it marks where the name starts.
  std::string key = dir + '\0' + std::string(name);
  {
    std::scoped_lock lock(mu);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  // Loaded without the lock, so a slow file does not hold up other lookups; two threads may load
  // the same zone at once.
  std::optional<Zone> z = load_zone_file(dir, name);
  if (!z) {
    Zone rule;
    if (parse_posix_zone(name, &rule).ok()) {
      z = std::move(rule);
    } else if (name == "UTC" || name == "GMT") {
      // Known without any zone file installed.
      z = Zone();
      (void)parse_posix_zone(std::string(name) + "0", &*z);
    } else {
      return nullptr;
    }
  }
  auto zone = std::make_shared<const Zone>(std::move(*z));
  std::scoped_lock lock(mu);
  // Only the cache's references go; zones that callers still hold stay alive.
  if (cache.size() >= kMaxCachedZones) cache.clear();
  // If another thread stored the zone meanwhile, emplace keeps that entry, and this call returns
  // it and drops its own.
  return cache.emplace(std::move(key), zone).first->second;
}

}  // namespace k::tz
