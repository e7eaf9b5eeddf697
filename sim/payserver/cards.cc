/*
 * Finds the card number in a request, names its type from a BIN table and decides how much of each
 * request value a log may show. Plain keys are tried before decrypted ones; a reader card is
 * stored among the decrypted values, so the same lookup finds it if that step ran first. The one
 * BIN table serves both the type lookup and the printed text. The tables are compile-time
 * constants and no function keeps state between calls.
 */
#include "cards.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "scenario.h"

namespace paysim {
namespace {

// Prefixes are compared as text, which equals numeric order only while min, max and the cut
// account prefix have the same length. Both length limits are inclusive.
struct BinRange {
  const char* min;  // prefixes of equal length
  const char* max;
  int len_min, len_max;
  const char* type;
};

// Longer (narrower) prefixes first, so the first match is the narrowest.
constexpr BinRange kBins[] = {
    {"627000", "627999", 16, 19, "GIFT"}, {"6011", "6011", 16, 19, "DISC"},
    {"2221", "2720", 16, 16, "MC"},        {"51", "55", 16, 16, "MC"},
    {"34", "34", 15, 15, "AMEX"},          {"37", "37", 15, 15, "AMEX"},
    {"65", "65", 16, 19, "DISC"},          {"4", "4", 13, 19, "VISA"},
};

// False for empty text, so an empty account counts as none.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Track 2 (";PAN=YYMMSSS...") or track 1 ("%BPAN^NAME^YYMMSSS...").
CardData from_track(std::string_view t) {
  CardData c;
  size_t i = 0;
  while (i < t.size() && (t[i] == '%' || t[i] == ';' || t[i] == 'B' || t[i] == 'b')) ++i;
  size_t start = i;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
  std::string_view pan = t.substr(start, i - start);
  // Outside 12 to 19 digits nothing is taken, and the card comes back empty.
  if (pan.size() < 12 || pan.size() > 19) return c;
  c.account = std::string(pan);
  std::string_view rest = t.substr(i);
  size_t sep = std::string_view::npos;
  // 'D' stands for '=' when track 2 is written as hex digits.
  if (!rest.empty() && (rest[0] == '=' || rest[0] == 'D' || rest[0] == 'd')) {
    sep = 0;
  } else if (!rest.empty() && rest[0] == '^') {
    sep = rest.find('^', 1);  // track 1: after the name
  }
  // The separator and seven digits must be there: four of expiry, then three of service code. For
  // "=3012101" sep is 0, and the code is the three characters from index 5, "101". Without them
  // the account is still returned.
  if (sep != std::string_view::npos && rest.size() >= sep + 8 && all_digits(rest.substr(sep + 1, 7)))
    c.service_code = std::string(rest.substr(sep + 5, 3));
  return c;
}

// An account with any non-digit in it is passed over in favour of the track. A keyed account has
// no service code, and its length is not checked here.
CardData from_keys(const std::string* account, const std::string* track) {
  if (account && all_digits(*account)) return CardData{*account, {}};
  if (track) return from_track(*track);
  return {};
}

// Keys whose values the request log shows; everything else is hidden or masked.
constexpr std::string_view kHarmless[] = {
    "action",       "admin",          "merchinfo",       "termload",      "setlogging",
    "amount",       "examount",       "cashbackamount",  "tax",           "authamount",
    "timeout",      "ttid",           "username",        "auth_apikey_id", "sequenceid",
    "ordernum",     "custref",        "clerkid",         "stationid",     "laneid",
    "serialnum",    "sid",            "standin",         "queued",        "carddenylist",
    "carddenylist_decline", "standin_auth_ts", "stored_ts", "keytype", "veilstrandprovision",
    "tokenize",     "matching_token", "reversal_reason", "interacmac",    "interacmac_type",
    "reload",       "loa",            "cardpresent",     "rfid",          "language",
    "priority",     "e_id",           "timestamp",       "ptrannum",      "buffer_size",
    "debug",        "pclevel",        "action_trans",    "action_admin",  "surchargeamount",
    "goods",        "healthcare",     "emv_fallback",    "offline_decline", "profile_id",
    "currencycode", "countrycode",
};

// The harmless keys ordered by length, and where each length begins, so that a key is compared
// with few of them. Made at compile time: lanes may still read it while the program exits.
constexpr size_t kLongestHarmless = 24;
// Keys of length n lie in keys from begin[n] up to, but not including, begin[n + 1]. Lengths 0 to
// 24 plus the closing entry make 26 entries.
struct HarmlessByLength {
  std::array<std::string_view, std::size(kHarmless)> keys{};
  std::array<size_t, kLongestHarmless + 2> begin{};
};
constexpr HarmlessByLength by_length() {
  HarmlessByLength t;
  size_t n = 0;
  for (size_t len = 0; len <= kLongestHarmless; ++len) {
    t.begin[len] = n;
    for (std::string_view k : kHarmless)
      if (k.size() == len) t.keys[n++] = k;
  }
  t.begin[kLongestHarmless + 1] = n;
  return t;
}
constexpr HarmlessByLength kHarmlessByLength = by_length();
// by_length never visits a longer key, so the count would fall short and the build stops here.
static_assert(kHarmlessByLength.begin[kLongestHarmless + 1] == std::size(kHarmless),
              "a harmless key is longer than kLongestHarmless");

// Keys starting with "h_" or "device_" are shown without being listed, with h_b64data the one
// exception.
bool harmless(std::string_view key) {
  if ((key.size() >= 2 && iequals(key.substr(0, 2), "h_")) ||
      (key.size() >= 7 && iequals(key.substr(0, 7), "device_")))
    return !iequals(key, "h_b64data");
  // Must precede the copy: it keeps the key within buf and its length within the begin table.
  if (key.size() > kLongestHarmless) return false;
  // Every key of every request comes here: lowered once on the stack, compared exactly.
  char buf[kLongestHarmless];
  // Only the incoming key is lowered, so an entry of kHarmless written with capitals would never
  // match.
  for (size_t i = 0; i < key.size(); ++i)
    buf[i] = key[i] >= 'A' && key[i] <= 'Z' ? static_cast<char>(key[i] - 'A' + 'a') : key[i];
  for (size_t i = kHarmlessByLength.begin[key.size()]; i < kHarmlessByLength.begin[key.size() + 1];
       ++i)
    if (std::memcmp(kHarmlessByLength.keys[i].data(), buf, key.size()) == 0) return true;
  return false;
}

}  // namespace

// Decrypted values are consulted only when the plain keys gave no account, which includes a plain
// track that could not be read. The result may still be empty.
CardData request_card(const Pairs& req, const std::map<std::string, std::string>& decrypted) {
  CardData c = from_keys(find_pair(req, "account"), find_pair(req, "trackdata"));
  if (!c.account.empty()) return c;
  // A scan rather than map find, because the map's order respects letter case and the lookup must
  // not.
  auto dec = [&](const char* k) -> const std::string* {
    for (const auto& [key, value] : decrypted)
      if (iequals(key, k)) return &value;
    return nullptr;
  };
  return from_keys(dec("e_account"), dec("e_trackdata"));
}

void read_reader_card(const std::map<std::string, std::string>& reader_cards, Request* req) {
  constexpr std::string_view kScheme = "Veilstrand|";
  const std::string* e_id = find_pair(req->pairs, "e_id");
  if (!e_id || e_id->compare(0, kScheme.size(), kScheme) != 0) return;
  // Card data sent under either key wins over the reader card, even if it later proves unreadable.
  if (find_pair(req->pairs, "account") || find_pair(req->pairs, "trackdata")) return;
  for (const auto& [key, value] : req->decrypted)
    if (iequals(key, "e_trackdata") || iequals(key, "e_account")) return;
  // What follows the scheme is the reader card's name; an unknown name leaves the request
  // unchanged.
  auto card = reader_cards.find(e_id->substr(kScheme.size()));
  if (card != reader_cards.end()) req->decrypted["e_trackdata"] = card->second;
}

std::string card_type_of(std::string_view account) {
  if (!all_digits(account)) return "UNKNOWN";
  for (const BinRange& b : kBins) {
    std::string_view lo(b.min), hi(b.max);
    if (account.size() < lo.size()) continue;
    std::string_view prefix = account.substr(0, lo.size());
    int len = static_cast<int>(account.size());
    // A wrong length does not end the search; wider prefixes are still tried. A 16-digit account
    // starting 2500 lies between 2221 and 2720 and gives MC, while a 12-digit one starting with 4
    // fits no row and gives UNKNOWN.
    if (prefix >= lo && prefix <= hi && len >= b.len_min && len <= b.len_max) return b.type;
  }
  return "UNKNOWN";
}

std::string binranges_text() {
  std::string out = "# payserver-sim BIN ranges\n";
  // Backwards through the table, so the widest prefix comes first: "4:13-19:VISA" opens the list
  // and "627000-627999:16-19:GIFT" ends it.
  for (auto it = std::rbegin(kBins); it != std::rend(kBins); ++it) {
    out += it->min;
    // The string_view makes this compare the text, not the two pointers.
    if (std::string_view(it->min) != it->max) {
      out += '-';
      out += it->max;
    }
    out += ':';
    out += std::to_string(it->len_min);
    if (it->len_max != it->len_min) {
      out += '-';
      out += std::to_string(it->len_max);
    }
    out += ':';
    out += it->type;
    out += '\n';
  }
  return out;
}

std::string mask_account(std::string_view account) {
  size_t n = account.size();
  // Also keeps the subtraction below from wrapping around.
  if (n <= 4) return std::string(n, '*');
  // With 16 digits, six are shown, six starred and four shown. With 12 there is no head, so eight
  // stars precede the last four.
  size_t head = n >= 13 ? 6 : 0;
  std::string out(account.substr(0, head));
  out.append(n - head - 4, '*');
  out.append(account.substr(n - 4));
  return out;
}

LogShown log_shown(std::string_view key, std::string_view value) {
  if (harmless(key)) return LogShown::kClear;
  // An account that is not all digits falls through to hidden, since masking would show parts of
  // unknown text.
  if (iequals(key, "account") && all_digits(value)) return LogShown::kMasked;
  return LogShown::kHidden;
}

std::string log_value(std::string_view key, std::string_view value) {
  switch (log_shown(key, value)) {
    case LogShown::kClear:
      return std::string(value);
    case LogShown::kMasked:
      return mask_account(value);
    case LogShown::kHidden:
      break;
  }
  std::string out = "<hidden ";
  out += std::to_string(value.size());
  out += '>';
  return out;
}

}  // namespace paysim
