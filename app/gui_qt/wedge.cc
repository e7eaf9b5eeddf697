/*
 * Recognises three layouts of typed card-reader output and turns each into dictionary entries. The
 * pipe and Base64 layouts are matched by one regular expression whose capture groups are the
 * values, while the hex layout is only spotted by its expression and then read by position, with a
 * length check first and a branch on its format code. In the hex branches a running position moves
 * through the packet, so items must be read in packet order even when they are not kept. Each
 * parser finishes the reads that can fail before its first store, so a failed one leaves the
 * dictionary as it was for the next.
 */
#include "gui_qt/wedge.h"

#include <array>
#include <optional>

#include "kbase/re.h"

namespace halvani::wedge {
namespace {

// The patterns compile once; a compiled expression is safe to match from any thread.
struct Pattern {
  explicit Pattern(const char* source) : re(K_re_create(source, 0, nullptr, 0)) {}
  ~Pattern() { K_re_destroy(re); }
  // A copy would destroy the same expression a second time.
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  K_re_t* re;
};

const K_re_t* pipePattern() {
  // Groups 2 and 3 are the encrypted tracks, both optional, and group 4 is the serial number. Only
  // upper-case hex digits match, and no anchor ties the match to the start of the text.
  static const Pattern p(
      R"(((?:%B|;)[^|]+)\|[A-F0-9]{4}\|([A-F0-9]+)?\|([A-F0-9]+)?\|{4}0{7}\|{2}([A-F0-9]+)\|)"
      R"([A-F0-9]{4}\|{2}[A-F0-9]{4})");
  return p.re;
}

const K_re_t* hexPattern() {
  static const Pattern p(R"(02[A-F0-9]{14}.*)");
  return p.re;
}

const K_re_t* base64Pattern() {
  // Groups 2 and 4 are the encrypted tracks and 5 is the identifier; 1 and 3, the readable track
  // texts, are captured but not stored.
  static const Pattern p(
      R"(<E\d{7}((?:%B)[^|]+)?\|([a-zA-Z0-9+/=]+)?\|(?:[a-zA-Z0-9+/=]+)?\|[^;]*(;[^?]+\?)?\|)"
      R"(([a-zA-Z0-9+/=]+)?\|(?:[a-zA-Z0-9+/=]+)?\|\d{2}\|{3}([a-zA-Z0-9+/=]+)\|>)");
  return p.re;
}

constexpr char kIdScheme[] = "Veilstrand|";
constexpr char kBase64IdScheme[] = "Voltage|";

// Up to 6 capture groups and the whole match.
using Groups = std::array<K_re_span_t, 7>;

// A null expression counts as no match, so its format is just not recognised.
bool search(const K_re_t* re, std::string_view text, Groups& groups) {
  return re && K_re_exec(re, text.data(), text.size(), groups.data(), groups.size()) > 0;
}

std::string_view group(std::string_view text, const Groups& groups, size_t n) {
  const K_re_span_t& g = groups[n];
  // An optional group that took no part in the match has no offsets; it reads as empty, like a
  // missing track.
  if (g.start == K_RE_UNSET || g.end == K_RE_UNSET) return {};
  return text.substr(g.start, g.end - g.start);
}

// Characters [pos, pos + n) of the text; shorter or empty past its end.
std::string_view mid(std::string_view text, size_t pos, size_t n) {
  // substr throws when the start lies beyond the end, and positions computed from packet lengths
  // can get there.
  if (pos >= text.size()) return {};
  return text.substr(pos, n);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The two characters at `pos` read as a hexadecimal number; nothing when they do not read.
std::optional<unsigned> hexByte(std::string_view text, size_t pos) {
  // The optional keeps "00", a valid zero, apart from characters that are missing or not hex
  // digits.
  const std::string_view s = mid(text, pos, 2);
  if (s.size() != 2) return std::nullopt;
  const int hi = hexDigit(s[0]), lo = hexDigit(s[1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<unsigned>(hi * 16 + lo);
}

void put(K_hash_dict_t* entry, const char* key, std::string_view value) {
  // The length is passed because a string_view into the typed text has no terminating zero.
  K_hash_dict_insert_len(entry, key, __builtin_strlen(key), value.data(), value.size());
}

std::string joinTracks(std::string_view t1, std::string_view t2) {
  std::string joined(t1);
  joined += '|';
  joined += t2;
  // With only the second track the joined text is "|CD34" and becomes "CD34"; with neither it is
  // "|" and becomes empty.
  return trimPipe(joined);
}

// `count` hex bytes from `pos` as the characters whose codes they are; false when one does not
// read.
bool hexChars(std::string_view text, size_t& pos, unsigned count, std::string& out) {
  // `pos` belongs to the caller and ends up behind the last character read, where the next field
  // begins.
  for (unsigned i = 0; i < count; ++i, pos += 2) {
    const std::optional<unsigned> c = hexByte(text, pos);
    if (!c) return false;
    out += static_cast<char>(*c);
  }
  return true;
}

}  // namespace

std::string trimPipe(std::string_view text) {
  if (!text.empty() && text.back() == '|') text.remove_suffix(1);
  if (!text.empty() && text.front() == '|') text.remove_prefix(1);
  return std::string(text);
}

bool parseKeyboardData(std::string_view text, K_hash_dict_t* entry) {
  // Evaluation stops at the first parser that succeeds, so at most one of them writes.
  return parseKBDIDTechPipe(text, entry) || parseKBDIDTechHexEnc(text, entry) ||
         parseKBDHeartland(text, entry);
}

bool parseKBDIDTechPipe(std::string_view text, K_hash_dict_t* entry) {
  Groups g{};
  if (!search(pipePattern(), text, g)) return false;
  put(entry, "e_trackdata", joinTracks(group(text, g, 2), group(text, g, 3)));
  put(entry, "e_id", std::string(kIdScheme) + std::string(group(text, g, 4)));
  return true;
}

bool parseKBDIDTechHexEnc(std::string_view text, K_hash_dict_t* entry) {
  Groups g{};
  if (!search(hexPattern(), text, g)) return false;
  const std::optional<unsigned> low = hexByte(text, 2), high = hexByte(text, 4);
  // The length counts all but 12 characters, low byte first: "B500" is 181, so the text must have
  // exactly 193. One character more or less, a line break included, is refused.
  if (!low || !high || text.size() != *low + 256 * *high + 12) return false;
  const std::string_view code = mid(text, 6, 2);
  if (code == "80" || code == "00") return parseKBDIDTechHexEncSwipe(text, code, entry);
  if (code == "85") return parseKBDIDTechHexEncKeyed(text, entry);
  return false;
}

bool parseKBDIDTechHexEncSwipe(std::string_view text, std::string_view code, K_hash_dict_t* entry) {
  const std::optional<unsigned> l1 = hexByte(text, 10), l2 = hexByte(text, 12),
                                l3 = hexByte(text, 14);
  if (!l1 || !l2 || !l3) return false;
  const bool full = code == "80";
  unsigned clear = 0, encrypted = 0;
  if (full) {
    const std::optional<unsigned> m = hexByte(text, 16), e = hexByte(text, 18);
    if (!m || !e) return false;
    clear = *m;
    encrypted = *e;
  } else {
    // The short header: each track's items are there when the track has a length.
    clear = (*l1 ? 0x01u : 0) | (*l2 ? 0x02u : 0) | (*l3 ? 0x04u : 0);
    // Builds the masks a full header would carry: with lengths 37, 0, 0 `clear` is 0x01 and
    // `encrypted` is 0x88, meaning one hash and a serial number.
    encrypted = (*l1 ? 0x08u : 0) | (*l2 ? 0x10u : 0) | (*l3 ? 0x20u : 0) | 0x80u;
  }
  // The full header has two mask bytes at 16 and 18 that the short one lacks.
  size_t pos = full ? 20 : 16;
  // Returns the next `n` characters and moves on, so the order of the calls is the packet layout;
  // skipped items still need their call.
  auto take = [&](size_t n) {
    const std::string_view s = mid(text, pos, n);
    pos += n;
    return s;
  };

  const std::string_view track1 = (clear & 0x01) ? take(*l1) : std::string_view();
  const std::string_view track2 = (clear & 0x02) ? take(*l2) : std::string_view();
  if (clear & 0x04) take(*l3);

  if (full) {
    if (encrypted & 0x07) {
      // Each track is padded by itself, and two hex digits stand for a byte: lengths 4 and 3 give
      // 16 characters each. The calls are separate statements because C++ leaves the evaluation
      // order of function arguments open.
      const std::string_view b1 = take(2 * padLength8(*l1));
      const std::string_view b2 = take(2 * padLength8(*l2));
      take(2 * padLength8(*l3));
      put(entry, "e_trackdata", joinTracks(b1, b2));
    }
  } else if (*l1 + *l2 + *l3 > 0) {
    // Here the tracks share one block, so the sum of the lengths is padded: 37 becomes 40 bytes,
    // or 80 characters.
    put(entry, "e_trackdata", trimPipe(take(2 * padLength8(*l1 + *l2 + *l3))));
  }
  for (unsigned hash : {0x08u, 0x10u, 0x20u}) {
    if (encrypted & hash) take(40);
  }
  if (full && (clear & 0x80)) take(20);  // the device's serial number
  if (encrypted & 0x80) put(entry, "e_id", std::string(kIdScheme) + std::string(take(20)));

  // Clear tracks are stored only when no encrypted data were. The test looks at the dictionary
  // itself, so the caller must not pass one that already holds this key.
  if (!K_hash_dict_exists(entry, "e_trackdata")) {
    put(entry, "trackdata", std::string(track1) + std::string(track2));
  }
  return true;
}

bool parseKBDIDTechHexEncKeyed(std::string_view text, K_hash_dict_t* entry) {
  const std::optional<unsigned> fields = hexByte(text, 16), length = hexByte(text, 18);
  if (!fields || !length) return false;
  size_t pos = 20;
  const std::string_view block = mid(text, pos, 2 * padLength8(*length));
  // Steps over the block, 32 characters for a length of 13, and the 40-character hash after it.
  pos += 2 * padLength8(*length) + 40;

  std::string expdate, street, zip;
  if (*fields & 0x04) {
    const std::optional<unsigned> n = hexByte(text, pos);
    if (!n) return false;
    pos += 2;
    if (*n == 4) {
      std::string chars;
      if (!hexChars(text, pos, 4, chars)) return false;
      // Swaps the two halves: typed "1225" is stored as "2512".
      expdate = chars.substr(2, 2) + chars.substr(0, 2);
    }
  }
  // Street precedes zip in the packet, and each starts where the one before it ended, so this
  // order must stay.
  for (auto [bit, out] : {std::pair{0x02u, &street}, std::pair{0x01u, &zip}}) {
    if (!(*fields & bit)) continue;
    const std::optional<unsigned> n = hexByte(text, pos);
    if (!n) return false;
    pos += 2;
    if (!hexChars(text, pos, *n, *out)) return false;
  }
  // Its place depends on the optional fields, so it can be read only after them.
  const std::string_view ksn = mid(text, pos, 20);

  // Stores start only here, after the last read that can fail; an unreadable street thus leaves no
  // partial entry.
  put(entry, "e_datafield", block);
  put(entry, "e_datafieldfmt", "account=null=cv");
  put(entry, "e_id", std::string(kIdScheme) + std::string(ksn));
  if (!expdate.empty()) put(entry, "expdate", expdate);
  if (!street.empty()) put(entry, "street", street);
  if (!zip.empty()) put(entry, "zip", zip);
  return true;
}

bool parseKBDHeartland(std::string_view text, K_hash_dict_t* entry) {
  Groups g{};
  if (!search(base64Pattern(), text, g)) return false;
  put(entry, "e_trackdata", joinTracks(group(text, g, 2), group(text, g, 4)));
  put(entry, "e_id", std::string(kBase64IdScheme) + std::string(group(text, g, 5)));
  return true;
}

}  // namespace halvani::wedge
