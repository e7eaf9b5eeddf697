// Track 1 and track 2 data, with or without sentinels, clear, masked or encrypted.

#include <cstdio>
#include <string>

#include "card_impl.h"

namespace kc {

namespace {

// Cuts tracks 1 and 2 out of one text, checks them apart and copies what passed into a Card.
// parse_track is the way in: the locate functions return slices of the text, the check functions
// copy a slice in capitals into a wiped buffer and note where its separators are, and the set
// functions fill the card once both verdicts are known. One good track is enough; the message of a
// failed one is then kept as a warning. Encrypted input is reduced to its masked part and parsed
// again.
constexpr size_t kTrack1Max = 76;
constexpr size_t kTrack1Min = 12;
constexpr size_t kTrack2Max = 38;
constexpr size_t kTrack2LongMax = 79;
constexpr size_t kTrack2Min = 8;
constexpr size_t kTrackAccountMin = 8;
constexpr size_t kTrackAccountMax = 32;
// Longer masked text is cut here and not refused. Both tracks at their usual limits fit with their
// sentinels: 1+76+1 and 1+38+1 make 118.
constexpr size_t kMaskedTrackMax = 127;
constexpr size_t kNameMax = 63;

k::Status track_error(const std::string& message) {
  return card_error(KC_RESULT_TRACK, message);
}

// Reports the limit and the length found but no track text, which keeps card data out of error
// messages and warnings.
std::string length_message(const char* track, const char* bound, size_t limit, size_t got) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s length %s %zu but %zu provided", track, bound, limit, got);
  return buf;
}

// Every byte that is neither a digit nor a space is the same byte.
bool consistent_masking(std::string_view s) {
  // 0 means that no masking byte has been met yet; the first one sets the standard. In
  // "411111XX**XX1111" that is 'X', and the '*' then fails.
  char mask = 0;
  for (char c : s) {
    if (is_digit(c) || c == ' ') continue;
    if (mask && c != mask) return false;
    mask = c;
  }
  return true;
}

// Expects the bare account field without format letter or separator. Lengths are counted with
// spaces still in place. A masked account needs 4 clear digits in front and 3 at the end; a clear
// one may hold digits and spaces alone.
k::Status check_account(const char* name, std::string_view a, bool masked) {
  std::string n(name);
  if (a.size() < kTrackAccountMin) {
    return track_error(length_message((n + " account").c_str(), "min", kTrackAccountMin, a.size()));
  }
  if (a.size() > kTrackAccountMax) {
    return track_error(length_message((n + " account").c_str(), "max", kTrackAccountMax, a.size()));
  }
  if (masked) {
    if (!all_digits(a.substr(0, 4))) return track_error(n + " account prefix is not numeric");
    // Cannot run below zero, because the length test above has ensured at least 8 bytes.
    if (!all_digits(a.substr(a.size() - 3))) {
      return track_error(n + " account suffix is not numeric");
    }
    if (!consistent_masking(a)) {
      return track_error(n + " account masking character is not consistent");
    }
    return k::Status::OK();
  }
  int spaces = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == ' ') {
      ++spaces;
      if (i > 0 && a[i - 1] == ' ') {
        return track_error(n + " account number must not contain more than one space in a row");
      }
    } else if (!is_digit(a[i])) {
      return track_error(n + " account number is not all numerics or spaces");
    }
  }
  // Three gaps are what four groups need, as in "4111 1111 1111 1111".
  if (spaces > 3) return track_error(n + " card can contain at most 3 spaces");
  return k::Status::OK();
}

// A track copied in capitals into a wiped buffer.
template <size_t N>
void copy_upper(SecretBuf<N>& buf, std::string_view s) {
  // Callers test the length first, so the whole track fits and the early stop is not reached.
  // Capitals matter to check_track1, which compares the format letter with 'B'.
  for (char c : s)
    if (!buf.push(to_upper(c))) break;
}

// The caret positions are offsets into text and have meaning only when financial is set, which
// happens after the last check has passed.
struct Track1 {
  SecretBuf<kTrack1Max + 1> text;
  bool financial = false;
  bool discretionary = false;
  size_t caret1 = 0, caret2 = 0;
};

k::Status check_track1(std::string_view raw, bool masked, Track1* t) {
  if (raw.size() > kTrack1Max) {
    return track_error(length_message("track1", "max", kTrack1Max, raw.size()));
  }
  copy_upper(t->text, raw);
  std::string_view s = t->text.view();
  if (s.size() < kTrack1Min) {
    return track_error(length_message("track1", "min", kTrack1Min, s.size()));
  }
  // Another format letter is no error: the track is kept as text, and with financial unset no
  // account, name or expiry is taken from it.
  if (s[0] != 'B') return k::Status::OK();
  size_t c1 = s.find('^');
  if (c1 == std::string_view::npos) return track_error("track1 missing first '^'");
  // Takes what lies between the 'B' and the first caret. With "B4111^" the caret is at 5, which
  // gives 4 characters and fails the minimum.
  if (k::Status st = check_account("track1", s.substr(1, c1 - 1), masked); !st.ok()) return st;
  size_t c2 = s.find('^', c1 + 1);
  if (c2 == std::string_view::npos) return track_error("track1 missing second '^'");
  if (s.find('^', c2 + 1) != std::string_view::npos) {
    return track_error("track1 cannot have more than 2 '^'");
  }
  std::string_view after = s.substr(c2 + 1);
  if (after.size() <= 3) return track_error("track1 missing expiration date");
  // Four characters of expiry and three of service code are needed, so "291210" with six stops
  // here.
  if (after.size() <= 6) return track_error("track1 missing service code");
  if (!all_digits(after.substr(0, 4))) return track_error("track1 expiration date is not numeric");
  // A masked track may hide its service code; parse_track then leaves that field unset.
  if (!masked && !all_digits(after.substr(4, 3))) {
    return track_error("track1 service code is not numeric");
  }
  t->discretionary = after.size() > 7;
  t->financial = true;
  t->caret1 = c1;
  t->caret2 = c2;
  return k::Status::OK();
}

// When eq is npos there is no '=' and the whole text is the account.
struct Track2 {
  SecretBuf<kTrack2LongMax + 1> text;
  bool discretionary = false;
  size_t eq = std::string_view::npos;
};

k::Status check_track2(std::string_view raw, bool masked, bool long_track, Track2* t) {
  if (!long_track && raw.size() > kTrack2Max) {
    return track_error(length_message("track2", "max", kTrack2Max, raw.size()));
  }
  if (raw.size() > kTrack2LongMax) {
    return track_error(length_message("track2", "max", kTrack2LongMax, raw.size()));
  }
  copy_upper(t->text, raw);
  std::string_view s = t->text.view();
  if (s.size() < kTrack2Min) {
    return track_error(length_message("track2", "min", kTrack2Min, s.size()));
  }
  size_t eq = s.find('=');
  // Without an '=' eq is npos, and substr then passes the whole track as the account.
  if (k::Status st = check_account("track2", s.substr(0, eq), masked); !st.ok()) return st;
  if (eq == std::string_view::npos) return k::Status::OK();
  if (s.find('=', eq + 1) != std::string_view::npos) {
    return track_error("track2 may only have one '='");
  }
  std::string_view after = s.substr(eq + 1);
  // Fewer than four characters after the '=' are accepted as a track without an expiry, so
  // "4111111111111111=29" passes.
  if (after.size() >= 4) {
    if (masked) {
      if (!all_digits(after.substr(0, 4))) {
        return track_error("track2 expiration date must not be masked");
      }
      if (!consistent_masking(after)) return track_error("track2 inconsistent masking");
    } else if (!all_digits(after)) {
      return track_error("track2 may only contain numerics");
    }
    t->discretionary = after.size() > 7;
  }
  t->eq = eq;
  return k::Status::OK();
}

// Where track 1 lies in the text: after a '%' followed by a format letter other than 'E', or
// from the first byte when that is a letter; up to '?', '~' or ';'.
std::string_view locate_track1(std::string_view text) {
  size_t start;
  size_t pct = text.find('%');
  if (pct != std::string_view::npos) {
    // A '%' settles the matter: after an error read such as "%E?" the search ends here and does
    // not try the first byte.
    if (pct + 1 >= text.size() || !is_alpha(text[pct + 1]) || text[pct + 1] == 'E') return {};
    start = pct + 1;
  } else if (!text.empty() && is_alpha(text[0])) {
    start = 0;
  } else {
    return {};
  }
  std::string_view rest = text.substr(start);
  // The order matters: '~' and ';' end track 1 only in a text without any '?'.
  size_t end = rest.find('?');
  if (end == std::string_view::npos) end = rest.find('~');
  if (end == std::string_view::npos) end = rest.find(';');
  return rest.substr(0, end);
}

// Where track 2 lies: after ';' (else '~') when four digits follow, else from the first byte
// when the text begins with four digits; up to '?'.
std::string_view locate_track2(std::string_view text) {
  size_t start = std::string_view::npos;
  size_t sep = text.find(';');
  if (sep == std::string_view::npos) sep = text.find('~');
  // Four digits must follow the separator, so a ';' or '~' before something else is ignored and
  // the start of the text is tried.
  if (sep != std::string_view::npos && text.size() - sep - 1 >= 4 &&
      all_digits(text.substr(sep + 1, 4))) {
    start = sep + 1;
  } else if (text.size() > 3 && all_digits(text.substr(0, 4))) {
    start = 0;
  }
  if (start == std::string_view::npos) return {};
  std::string_view rest = text.substr(start);
  return rest.substr(0, rest.find('?'));
}

// The account of a track without spaces, at most 32 bytes of the field.
template <size_t N>
void set_account(char (&field)[N], std::string_view raw) {
  // The 32-byte cut is made before spaces are dropped, so they count towards it. The copy without
  // spaces stays in a wiped buffer.
  SecretBuf<N> buf;
  for (char c : raw.substr(0, kTrackAccountMax))
    if (c != ' ') buf.push(c);
  set_text(field, buf.view());
}

// YYMM as stored MMYY.
template <size_t N>
void set_expiry(char (&field)[N], std::string_view yymm) {
  // Needs at least four characters, which the callers ensure: "2912101" gives 1229.
  char mmyy[5] = {yymm[2], yymm[3], yymm[0], yymm[1], '\0'};
  set_text(field, mmyy);
}

}  // namespace

// Fields without data in the text keep their old contents, so the card should be new. The feature
// bits for masked and encrypted input are set before the checks and remain after a failure.
k::Status parse_track(Card& c, std::string_view text, unsigned mode) {
  if (mode & KC_CARD_TRACK_ENCRYPTED) {
    c.features |= KC_CARD_FEATURE_ENCRYPTED | KC_CARD_FEATURE_MASKED;
    size_t bar = text.find('|');
    if (bar == std::string_view::npos) return track_error("Missing masked trackdata");
    // Clearing the ENCRYPTED bit ends the recursion after one step; the long track 2 bit is passed
    // on.
    return parse_track(c, text.substr(0, std::min(bar, kMaskedTrackMax)),
                       (mode & ~unsigned(KC_CARD_TRACK_ENCRYPTED)) | KC_CARD_TRACK_MASKED);
  }
  const bool masked = mode & KC_CARD_TRACK_MASKED;
  if (masked) c.features |= KC_CARD_FEATURE_MASKED;
  if (text.empty()) return track_error("provided trackdata is empty");

  // Shared by both tracks. Track 2 is checked second and overwrites the text, so its fault is the
  // one reported when both fail.
  std::string warning;
  bool recognised = false;

  Track1 t1;
  bool keep1 = false;
  std::string_view raw1 = locate_track1(text);
  if (!raw1.empty()) {
    recognised = true;
    k::Status s = check_track1(raw1, masked, &t1);
    keep1 = s.ok();
    if (!keep1) warning = s.message();
  }

  Track2 t2;
  bool keep2 = false;
  std::string_view raw2 = locate_track2(text);
  if (!raw2.empty()) {
    recognised = true;
    k::Status s = check_track2(raw2, masked, mode & KC_CARD_TRACK_LONG_TRACK2, &t2);
    keep2 = s.ok();
    if (!keep2) warning = s.message();
  }

  if (!keep1 && !keep2) {
    return track_error(recognised ? warning : "neither track1 nor track2 found in data");
  }

  // These views point into the buffers of t1 and t2 and last no longer than this call.
  std::string_view s1 = t1.text.view();
  std::string_view s2 = t2.text.view();
  // Not empty exactly when a format B track 1 passed, and then at least 7 characters long, which
  // the substr calls below rely on.
  std::string_view after1 = keep1 && t1.financial ? s1.substr(t1.caret2 + 1) : std::string_view();
  std::string_view after2 =
      keep2 && t2.eq != std::string_view::npos ? s2.substr(t2.eq + 1) : std::string_view();

  if (keep1 && t1.financial) {
    set_account(c.account_track1, s1.substr(1, t1.caret1 - 1));
    set_expiry(c.expdate_track1, after1);
    set_text(c.cardholdername,
             s1.substr(t1.caret1 + 1, std::min(t1.caret2 - t1.caret1 - 1, kNameMax)));
    if (all_digits(after1.substr(4, 3))) set_text(c.svccode_track1, after1.substr(4, 3));
  }
  // Track 2 decides the account, and track 1 fills in when there is no good track 2. The track 1
  // fields must be set before this, as they are the source of the copies.
  if (keep2) {
    set_account(c.account, s2.substr(0, t2.eq));
  } else if (keep1 && t1.financial) {
    set_text(c.account, text_of(c.account_track1));
  }
  // Decided apart from the account: a track 2 that ends in "=29" gives the account while the
  // expiry comes from track 1.
  if (after2.size() >= 4) {
    set_expiry(c.expdate, after2);
  } else if (!after1.empty()) {
    set_text(c.expdate, text_of(c.expdate_track1));
  }
  if (after2.size() >= 7 && all_digits(after2.substr(4, 3))) {
    set_text(c.svccode, after2.substr(4, 3));
  } else if (!text_of(c.svccode_track1).empty()) {
    set_text(c.svccode, text_of(c.svccode_track1));
  }
  if (keep1) {
    set_text(c.track1, s1);
    c.features |= KC_CARD_FEATURE_TRACK1;
  }
  if (keep2) {
    set_text(c.track2, s2);
    c.features |= KC_CARD_FEATURE_TRACK2;
  }
  if ((keep1 && t1.discretionary) || (keep2 && t2.discretionary)) {
    c.features |= KC_CARD_FEATURE_DISCRETIONARY;
  }
  // Empty when no track failed; otherwise the fault of the track that was left out.
  set_text(c.warnings, warning);
  return k::Status::OK();
}

}  // namespace kc
