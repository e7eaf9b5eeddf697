// Keyed card data: a clear, masked or encrypted account, its expiry and the cardholder name.

#include <algorithm>

#include "card_impl.h"

namespace kc {

namespace {

constexpr size_t kKeyedFieldMax = 63;
constexpr size_t kAccountMin = 8;
constexpr size_t kAccountMax = 40;
constexpr size_t kExpdateFieldMax = 15;

}  // namespace

// Stores the account without its blanks, so "4111 1111" becomes eight characters and just meets
// the minimum. The characters need not be digits, which lets masked accounts through. The feature
// flags are set before the length check and stay set when it fails.
k::Status parse_keyed_account(Card& c, std::string_view text, bool masked, bool encrypted) {
  SecretBuf<kAccountMax + 1> account;
  // Counted apart from the buffer, so the range check rests on the full number of non-blank
  // characters and not on what the buffer took.
  size_t length = 0;
  for (char ch : text) {
    if (ch == ' ') continue;
    ++length;
    account.push(ch);
  }
  if (length == 0) return card_error(KC_RESULT_NO_ACCOUNT, "Missing account");
  c.features |= KC_CARD_FEATURE_KEYED;
  if (masked || encrypted) c.features |= KC_CARD_FEATURE_MASKED;
  if (encrypted) c.features |= KC_CARD_FEATURE_ENCRYPTED;
  if (length < kAccountMin || length > kAccountMax) {
    return card_error(KC_RESULT_ACCOUNT_LENGTH, "Account length invalid");
  }
  set_text(c.account, account.view());
  return k::Status::OK();
}

// "12/25" is stored as 1225, while "12/2025" leaves six digits and fails. A value of nothing but
// separators counts as absent: it succeeds and leaves c.expdate as it was.
k::Status parse_keyed_expdate_value(Card& c, std::string_view value) {
  SecretBuf<kExpdateFieldMax + 1> digits;
  for (char ch : value.substr(0, kExpdateFieldMax)) {
    if (ch == ' ' || ch == '/' || ch == '\\' || ch == '-') continue;
    digits.push(ch);
  }
  if (digits.len == 0) return k::Status::OK();
  if (digits.len != 4 || !all_digits(digits.view())) {
    return card_error(KC_RESULT_EXPDATE, "Invalid expiration date (use MMYY)");
  }
  set_text(c.expdate, digits.view());
  return k::Status::OK();
}

k::Status parse_keyed(Card& c, const K_hash_dict_t* data) {
  c.features |= KC_CARD_FEATURE_KEYED;
  std::string_view account;
  bool encrypted = false;
  // e_account wins over e_datafieldmasked, which wins over account. In e_account the masked
  // account is the part before the first '|'; a bar at the very start gives an empty account,
  // which parse_keyed_account reports as missing.
  if (dict_has(data, "e_account")) {
    std::string_view v = dict_value(data, "e_account");
    size_t bar = v.find('|');
    if (bar == std::string_view::npos) {
      return card_error(KC_RESULT_TRACK, "Missing masked account data");
    }
    account = v.substr(0, std::min(bar, kKeyedFieldMax));
    encrypted = true;
  } else if (dict_has(data, "e_datafieldmasked")) {
    account = dict_value(data, "e_datafieldmasked").substr(0, kKeyedFieldMax);
    encrypted = true;
  } else {
    account = dict_value(data, "account").substr(0, kKeyedFieldMax);
  }
  // `masked` can be false even for encrypted data, since `encrypted` sets the masked flag too. If
  // the expiry fails after this, c.account is already stored.
  if (k::Status s = parse_keyed_account(c, account, false, encrypted); !s.ok()) return s;
  if (k::Status s = parse_keyed_expdate_value(c, dict_value(data, "expdate")); !s.ok()) return s;
  std::string_view name = dict_value(data, "cardholdername");
  if (!name.empty()) set_text(c.cardholdername, name);
  return k::Status::OK();
}

}  // namespace kc
