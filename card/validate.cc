// Card validators: expiry, check digit, and agreement of track 1 with track 2.

#include "card_impl.h"
#include "kbase/time.h"

namespace kc {

bool validate_expdate_at(Card& c, int year, int month) {
  std::string_view e = text_of(c.expdate);
  if (e.empty()) return true;
  if (e.size() != 4 || !all_digits(e)) return false;
  int mm = (e[0] - '0') * 10 + (e[1] - '0');
  if (mm < 1 || mm > 12) return false;
  int yy = 2000 + (e[2] - '0') * 10 + (e[3] - '0');
  if (yy < year || (yy == year && mm < month)) c.features |= KC_CARD_FEATURE_EXPIRED;
  return true;
}

bool validate_expdate(Card& c, const char* tz) {
  K_tm_t now{};
  int64_t t = K_time();
  // A zone the system does not know still gets a check, in UTC; without any clock the format
  // is still checked.
  if (!K_time_local(t, tz, &now) && !K_time_local(t, "UTC", &now)) now = K_tm_t{};
  return validate_expdate_at(c, now.year, now.month);
}

void validate_mod10(Card& c) {
  std::string_view a = text_of(c.account);
  if (a.empty() || c.has(KC_CARD_FEATURE_MASKED | KC_CARD_FEATURE_ENCRYPTED)) return;
  unsigned sum = 0;
  bool doubled = false;
  for (size_t i = a.size(); i-- > 0;) {
    if (!is_digit(a[i])) {
      c.features |= KC_CARD_FEATURE_MOD10_FAILED;
      return;
    }
    unsigned d = unsigned(a[i] - '0');
    if (doubled) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    doubled = !doubled;
  }
  if (sum == 0 || sum % 10 != 0) c.features |= KC_CARD_FEATURE_MOD10_FAILED;
}

void validate_mismatch(Card& c) {
  if (!c.has(KC_CARD_FEATURE_TRACK1) || !c.has(KC_CARD_FEATURE_TRACK2)) return;
  if (text_of(c.account) != text_of(c.account_track1)) {
    c.features |= KC_CARD_FEATURE_ACCOUNT_MISMATCH;
  }
  if (text_of(c.expdate) != text_of(c.expdate_track1)) {
    c.features |= KC_CARD_FEATURE_EXPDATE_MISMATCH;
  }
}

}  // namespace kc
