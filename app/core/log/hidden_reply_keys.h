#pragma once
// The reply keys that carry card data or secrets: their values are never logged or shown. Header
// only, so that programs that do not link the core (the tester) hide the same keys.

#include <algorithm>
#include <iterator>
#include <string_view>

#include "kbase/ascii.hpp"

namespace h {

inline constexpr std::string_view kHiddenReplyKeys[] = {
    "account", "e_account", "encaccountnumber", "e_datafield", "pan", "expdate", "e_expdate",
    "h_expdate", "cardholdername", "h_cardholdername", "cv", "cvv", "cvv2", "enccvv", "pin",
    "pinblock", "encryptedpin", "password", "auth_apikey_secret", "apikey_secret", "mfa_code",
    "tpk", "tak", "keyblock", "symkey", "token"};

// True for a key of the list (letter case ignored) and for any key that mentions track data.
inline bool reply_key_hidden(std::string_view key) {
  for (size_t i = 0; i + 5 <= key.size(); ++i)
    if (k::iequals(key.substr(i, 5), "track")) return true;
  return std::any_of(std::begin(kHiddenReplyKeys), std::end(kHiddenReplyKeys),
                     [&](std::string_view k) { return k::iequals(key, k); });
}

}  // namespace h
