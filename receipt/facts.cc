/*
 * Works out what a receipt says about a transaction: its time, type, account, outcome, response
 * code and signature needs. The functions in the rcpt namespace read the data by key and test
 * cases in a fixed order in which the first match wins, so moving a test can change the printed
 * text. Null or an empty optional means there is nothing to show. card_declined, payment_action,
 * approved and reversed hold conditions that the larger functions build on. The exported functions
 * at the end are thin wrappers that add fallbacks and C strings; apart from the clock read in
 * time_text, results depend only on the arguments.
 */
#include "facts.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "kbase/time.h"
#include "krcpt/data.h"
#include "msg.h"
#include "reader.h"
#include "text.h"

namespace rcpt {
namespace {

// The zeros matter: when no time can be read, time_text prints them as 00/00/00 00:00:00.
struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Does not check its input; parse_host_ts calls it only after making sure that all twelve
// characters are digits.
int two_digits(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// The host's own time, "%m%d%y%H%M%S"; false for anything else.
bool parse_host_ts(const char* ts, Fields* f) {
  std::string_view s(ts);
  if (s.size() != 12) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // Read into a local and copied out only after the range checks, so a rejected text leaves the
  // caller's fields as they were. "031524142530" becomes month 3, day 15, year 24 and 14:25:30.
  Fields r;
  r.month = two_digits(ts);
  r.day = two_digits(ts + 2);
  r.year = two_digits(ts + 4);
  r.hour = two_digits(ts + 6);
  r.minute = two_digits(ts + 8);
  r.second = two_digits(ts + 10);
  // Second 60 is let through for leap seconds. The day is checked against 31 whatever the month.
  if (r.month < 1 || r.month > 12 || r.day < 1 || r.day > 31 || r.hour > 23 || r.minute > 59 ||
      r.second > 60) {
    return false;
  }
  *f = r;
  return true;
}

// Whole seconds since 1970, digits with an optional sign.
bool parse_seconds(const char* text, int64_t* out) {
  std::string_view s(text);
  bool neg = !s.empty() && s[0] == '-';
  if (neg || (!s.empty() && s[0] == '+')) s.remove_prefix(1);
  // Eighteen digits stay below 10^18, which fits in int64_t, so the loop needs no overflow check.
  // The empty test comes after the sign is removed and so also rejects a lone "-" or "+".
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = neg ? -v : v;
  return true;
}

// True when the card itself refused, as opposed to the issuer. Each of the three keys is enough,
// and respcode, auth_mode and card_status all rely on this same test.
bool card_declined(const K_hash_dict_t* d) {
  return is(d, "h_errorcode", "emv_card_deny") || is(d, "reversal_reason", "carddecline") ||
         is(d, "offline_decline", "carddecline");
}

// The request ran one of the payment actions (or came without an action).
bool payment_action(const K_hash_dict_t* d) {
  const char* a = get(d, "h_action");
  return !a || ieq(a, "txnrequest") || ieq(a, "txnfinish") || ieq(a, "txnquick");
}

struct ActionMsg {
  const char* action;
  int id;
};

// Searched from the top by tran_type, ignoring case. An action that is not listed is shown under
// its own name, so a new action needs a row only if it should have a translated text.
constexpr ActionMsg kTranTypes[] = {
    {"sale", kMsgPurchase},
    {"redemption", kMsgPurchase},
    {"force", kMsgPurchase},
    {"tip", kMsgPurchase},
    {"ebtcbcash", kMsgPurchase},
    {"ebtcbsale", kMsgPurchase},
    {"ebtfssale", kMsgPurchase},
    {"ebtfsvoucher", kMsgPurchase},
    {"incremental", kMsgPurchase},
    {"preauth", kMsgAuthorization},
    {"activate", kMsgActivate},
    {"issue", kMsgActivate},
    {"return", kMsgRefund},
    {"merchreturn", kMsgRefund},
    {"ebtfsreturn", kMsgRefund},
    {"void", kMsgRefund},
    {"refund", kMsgRefund},
    {"reload", kMsgReload},
    {"credit", kMsgReload},
    {"balanceinq", kMsgBalanceInquiry},
    {"ebtcbbalance", kMsgBalanceInquiry},
    {"ebtfsbalance", kMsgBalanceInquiry},
    {"avsonly", kMsgVerification},
    {"verifyonly", kMsgVerification},
    {"admin", kMsgAdministrative},
    {"cardtype", kMsgAdministrative},
    {"cashout", kMsgCashOut},
};

}  // namespace

std::string time_text(const K_hash_dict_t* d, const K_rcpt_copy_attrs_t& copy) {
  Fields f;
  // The host's time wins and is printed as it stands, without conversion to copy.tz. If it cannot
  // be parsed, "timestamp" is not tried and the fields stay zero.
  if (const char* ts = get(d, "rcpt_host_ts")) {
    parse_host_ts(ts, &f);
  } else {
    int64_t t = 0;
    bool ok = true;
    if (const char* stamp = get(d, "timestamp")) {
      ok = parse_seconds(stamp, &t);
    } else {
      // The clock is used only when there is no "timestamp" at all. One that is present but
      // malformed sets `ok` to false and leads to zeros, so a receipt does not show the current
      // time in place of a bad one.
      t = K_time();
    }
    K_tm_t tm;
    if (ok && t >= 0 && K_time_local(t, copy.tz, &tm)) {
      f.year = tm.year % 100;
      f.month = tm.month;
      f.day = tm.day;
      f.hour = tm.hour;
      f.minute = tm.minute;
      f.second = tm.second;
    }
  }
  // Country 840 puts the month first, others the day: 15 March 2024 prints as 03/15/24 or
  // 15/03/24.
  int first = copy.country == 840 ? f.month : f.day;
  int second = copy.country == 840 ? f.day : f.month;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d:%02d", first, second, f.year % 100,
                f.hour, f.minute, f.second);
  return buf;
}

const char* acct_type(const K_hash_dict_t* d, K_rcpt_lang_t lang) {
  const char* t = get(d, "rcpt_acct_type");
  // Other card types get no account text, and neither does an Interac card without
  // "rcpt_acct_type", even if its entry mode is "t".
  if (!is(d, "cardtype", "Interac") || !t) return nullptr;
  // Tested before the account names, so entry mode "t" shows the flash text even when the account
  // type is "savings".
  if (istarts_with(t, "flash") || is(d, "rcpt_entry_mode", "t")) return msg(lang, kMsgFlashDefault);
  if (ieq(t, "checking") || ieq(t, "chequing")) return msg(lang, kMsgChequing);
  if (ieq(t, "savings")) return msg(lang, kMsgSavings);
  // An unknown type is returned as read from the data, untranslated.
  return t;
}

std::optional<std::string> respcode(const K_hash_dict_t* d) {
  const char* issuer = get(d, "rcpt_issuer_resp_code");
  const char* resp = get(d, "rcpt_resp_code");
  // Codes that were received take precedence over the ones made up below: issuer "05" with
  // response "51" gives "05/51", and one alone is shown without the slash.
  if (issuer || resp) {
    std::string out = issuer ? issuer : "";
    if (issuer && resp) out += '/';
    if (resp) out += resp;
    return out;
  }
  if (!payment_action(d)) return std::nullopt;
  const char* code = orig(d, "code");
  // An approval ends here in either case, so the failure codes below cannot be given to an
  // approved transaction.
  if (ieq(code, "auth")) {
    if (is_true(d, "h_standin")) return std::string("Y3");
    return std::nullopt;
  }
  const char* vorex = orig(d, "vorex_code");
  // A lost connection or timeout is tested before the card's refusal, so when both are recorded
  // the result is Z3, not Z1.
  if (is(d, "h_errorcode", "KELVARA_CONNFAIL") || ieq(code, "TIMEOUT") ||
      ieq(vorex, "CONN_MAXATTEMPTS") || ieq(vorex, "CONN_MAXSENDS") ||
      ieq(orig(d, "phard_code"), "NOREPLY")) {
    return std::string("Z3");
  }
  if (card_declined(d)) return std::string("Z1");
  return std::nullopt;
}

const char* auth_mode(const K_hash_dict_t* d, K_rcpt_lang_t lang) {
  if (!payment_action(d)) return nullptr;
  // The card's refusal comes first because then the card decided, whatever the codes below say.
  if (card_declined(d)) return msg(lang, kMsgCard);
  bool standin = is_true(d, "h_standin");
  const char* err = get(d, "h_errorcode");
  bool approval = (is(d, "code", "auth") && (ieq(orig(d, "phard_code"), "success") || standin)) ||
                  ((!err || ieq(err, "kelvara_proc_error")) && ieq(orig(d, "code"), "deny") &&
                   ieq(orig(d, "vorex_code"), "int_success"));
  if (!approval) return nullptr;
  return msg(lang, standin ? kMsgIssuerStandin : kMsgIssuer);
}

const char* card_status(const K_hash_dict_t* d, K_rcpt_lang_t lang) {
  // Removal is tested before refusal, and both before the swipe note, so only the first of them
  // that applies is printed.
  if (is(d, "h_errorcode", "emv_card_removed") || is(d, "reversal_reason", "cardremoved")) {
    return msg(lang, kMsgCardRemoved);
  }
  if (card_declined(d)) return msg(lang, kMsgDeclinedByCard);
  if (is(d, "rcpt_entry_mode", "f")) return msg(lang, kMsgChipCardSwiped);
  return nullptr;
}

const char* pin_status(const K_hash_dict_t* d, K_rcpt_lang_t lang) {
  const char* code = orig(d, "code");
  // After a denial, a timeout or a bad PIN no PIN line is printed, even if the data says that the
  // PIN was bypassed or used.
  if (ieq(code, "deny") || ieq(code, "timeout") || ieq(orig(d, "phard_code"), "bad_pin")) {
    return nullptr;
  }
  // Bypass is tested before the verification method, so a transaction marked with both reads as
  // bypassed.
  if (is_true(d, "rcpt_emv_pinbypass")) return msg(lang, kMsgPinBypassed);
  if (is(d, "rcpt_emv_cvm", "pin") || is(d, "rcpt_emv_cvm", "pinsig")) {
    return msg(lang, kMsgVerifiedByPin);
  }
  return nullptr;
}

bool reversed(const K_hash_dict_t* d) {
  // Either sign is enough; a "reversal_reason" counts by being there, whatever its text.
  return icontains(get(d, "h_flowflags"), "REVERSED") || has(d, "reversal_reason");
}

bool approved(const K_hash_dict_t* d) {
  const char* code = orig(d, "code");
  return ieq(code, "auth") || ieq(code, "success");
}

const char* result(const K_hash_dict_t* d, K_rcpt_lang_t lang) {
  // Cancelling and voiding are tested before approval because such a transaction may still carry
  // an approving "code", which would otherwise print as approved.
  if (is(d, "h_errorcode", "canceled") || is(d, "reversal_reason", "CUSTOMERCANCEL")) {
    return msg(lang, kMsgCanceled);
  }
  if (icontains(get(d, "txnstatus"), "VOIDED")) return msg(lang, kMsgVoided);
  if (approved(d)) {
    // The first answer approved, but the approval was taken back.
    if (reversed(d)) return msg(lang, kMsgNotCompleted);
    // The presence of "authamount" alone marks a partial approval; the amounts are not compared
    // here.
    return msg(lang, has(d, "authamount") ? kMsgPartiallyApprovedTxn : kMsgApproved);
  }
  const char* phard = orig(d, "phard_code");
  // From here on the transaction is not approved. The order goes from specific to general: call
  // the issuer, an explicit issuer decline, then no usable processor code, which means not
  // completed. Only a known code that matched none of these is reported as declined, so
  // "phard_code" of "unknown" gives "not completed".
  if (ieq(orig(d, "code"), "call") || ieq(phard, "call")) return msg(lang, kMsgCallIssuer);
  if (is_true(d, "issuer_decline")) return msg(lang, kMsgNotApproved);
  if (!phard || ieq(phard, "unknown")) return msg(lang, kMsgNotCompleted);
  return msg(lang, kMsgDeclined);
}

bool need_signature(const K_hash_dict_t* d) { return is_true(d, "h_need_signature"); }

bool signature_electronic(const K_hash_dict_t* d) {
  return icontains(get(d, "h_flowflags"), "SIGCAPTURED");
}

bool duplicate(const K_hash_dict_t* d) {
  return is_true(d, "rcpt_duplicate") || is_true(d, "h_rcpt_duplicate") ||
         is_true(d, "h_duplicate");
}

std::string signature_line(size_t width) {
  std::string line = "X";
  // The width counts the "X". The test also keeps width 0 from wrapping around to a huge count, so
  // 0 and 1 both give just "X".
  if (width > 1) line.append(width - 1, '_');
  return line;
}

const char* tran_type(const char* action, K_rcpt_lang_t lang) {
  if (!action) return nullptr;
  for (const ActionMsg& a : kTranTypes) {
    if (ieq(action, a.action)) return msg(lang, a.id);
  }
  // The caller gets its own pointer back, so the result lives only as long as `action` does.
  return action;
}

const char* tran_type_moneris(const char* action, const char* correction_type, K_rcpt_lang_t lang) {
  if (!action) return nullptr;
  // The texts in this function are fixed English; `lang` matters only for actions that reach
  // tran_type at the end. Those handled here can differ from the table: "preauth" is named
  // separately, and "void" is a correction instead of a refund.
  if (ieq(action, "sale") || ieq(action, "incremental")) return "Purchase";
  if (ieq(action, "preauth")) return "Pre-authorization";
  if (ieq(action, "force") || ieq(action, "preauthcomplete")) {
    return "Pre-authorization Completion";
  }
  if (ieq(action, "return") || ieq(action, "refund")) return "Refund";
  if (ieq(action, "reversal") || ieq(action, "void")) {
    // The correction is named after the transaction it undoes; a type that is none of these three
    // gives plain "Correction".
    if (ieq(correction_type, "purchase")) return "Purchase Correction";
    if (ieq(correction_type, "refund")) return "Refund Correction";
    if (ieq(correction_type, "preauth")) return "Pre-authorization Completion";
    return "Correction";
  }
  if (ieq(action, "avsonly") || ieq(action, "verifyonly")) return "Card Verification";
  return tran_type(action, lang);
}

long long lane_number(const K_hash_dict_t* d) {
  const char* v = get(d, "laneid");
  if (!v) return 1;
  // A whole number as its leading digits read it; far too many digits saturate.
  const char* p = v;
  while (is_space(*p)) ++p;
  // The sign is remembered but the digits are still read, and the negative result becomes 1 at the
  // end. "12abc" gives 12, while "-5", "0" and "abc" give 1.
  bool neg = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  long long n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // Checked before multiplying: if n is at most (max - 9) / 10, then n * 10 plus any digit still
    // fits. Testing afterwards would be too late, since signed overflow is undefined.
    if (n > (std::numeric_limits<long long>::max() - 9) / 10) {
      n = std::numeric_limits<long long>::max();
      break;
    }
    n = n * 10 + (*p - '0');
  }
  if (neg || n < 1) return 1;
  return n;
}

}  // namespace rcpt

extern "C" {

using rcpt::guarded;

K_RCPT_EXPORT const char* K_rcpt_get_orig(const K_hash_dict_t* data, const char* key) noexcept {
  return guarded<const char*>(nullptr, [&] { return rcpt::orig(data, key); });
}

// time_text returns a temporary string, so the text goes through to_c to outlive the call. The
// wrappers that return const char* hand on the pointer they are given.
K_RCPT_EXPORT char* K_rcpt_format_time(const K_hash_dict_t* data,
                                       const K_rcpt_copy_attrs_t* copy) noexcept {
  return guarded<char*>(
      nullptr, [&] { return rcpt::to_c(rcpt::time_text(data, rcpt::copy_or_default(copy))); });
}

// The result can be text read from `data` instead of a fixed message, so do not change or free
// `data` while using it.
K_RCPT_EXPORT const char* K_rcpt_get_acct_type(const K_hash_dict_t* data,
                                               K_rcpt_lang_t lang) noexcept {
  return guarded<const char*>(nullptr, [&] { return rcpt::acct_type(data, lang); });
}

K_RCPT_EXPORT const char* K_rcpt_get_mode(const K_hash_dict_t* data, K_rcpt_lang_t lang) noexcept {
  return guarded<const char*>(nullptr, [&] { return rcpt::auth_mode(data, lang); });
}

K_RCPT_EXPORT const char* K_rcpt_get_card_status(const K_hash_dict_t* data,
                                                 K_rcpt_lang_t lang) noexcept {
  return guarded<const char*>(nullptr, [&] { return rcpt::card_status(data, lang); });
}

K_RCPT_EXPORT const char* K_rcpt_get_pin_status(const K_hash_dict_t* data,
                                                K_rcpt_lang_t lang) noexcept {
  return guarded<const char*>(nullptr, [&] { return rcpt::pin_status(data, lang); });
}

K_RCPT_EXPORT const char* K_rcpt_get_result(const K_hash_dict_t* data,
                                            K_rcpt_lang_t lang) noexcept {
  return guarded<const char*>(nullptr, [&] { return rcpt::result(data, lang); });
}

K_RCPT_EXPORT char* K_rcpt_get_respcode(const K_hash_dict_t* data) noexcept {
  return guarded<char*>(nullptr, [&] { return rcpt::to_c(rcpt::respcode(data)); });
}

K_RCPT_EXPORT bool K_rcpt_need_signature_line(const K_hash_dict_t* data) noexcept {
  return rcpt::need_signature(data);
}

K_RCPT_EXPORT bool K_rcpt_was_signature_electronic(const K_hash_dict_t* data) noexcept {
  return rcpt::signature_electronic(data);
}

K_RCPT_EXPORT bool K_rcpt_is_duplicate(const K_hash_dict_t* data) noexcept {
  return rcpt::duplicate(data);
}

K_RCPT_EXPORT char* K_rcpt_get_signature_line(const K_hash_dict_t* data, size_t width) noexcept {
  // The return type is spelled out because the lambda returns both nullptr and a char*, from which
  // it could not be deduced.
  return guarded<char*>(nullptr, [&]() -> char* {
    if (!rcpt::need_signature(data)) return nullptr;
    return rcpt::to_c(rcpt::signature_line(width));
  });
}

K_RCPT_EXPORT const char* K_rcpt_get_signature_agreement(const K_hash_dict_t* data,
                                                         K_rcpt_lang_t lang) noexcept {
  // Looks only at the signature flag. If a signature was also captured electronically, the
  // function below returns its text too, and the caller has to choose; the signature block in
  // entries.cc prefers the line.
  return rcpt::need_signature(data) ? rcpt::msg(lang, rcpt::kMsgAgreement) : nullptr;
}

K_RCPT_EXPORT const char* K_rcpt_get_signature_electronic(const K_hash_dict_t* data,
                                                          K_rcpt_lang_t lang) noexcept {
  return rcpt::signature_electronic(data) ? rcpt::msg(lang, rcpt::kMsgSigCaptured) : nullptr;
}

K_RCPT_EXPORT const char* K_rcpt_get_notice(K_rcpt_lang_t lang) noexcept {
  return rcpt::msg(lang, rcpt::kMsgNotice);
}

// Returns the text without looking at a transaction, so ask K_rcpt_is_duplicate first.
K_RCPT_EXPORT const char* K_rcpt_get_duplicate(K_rcpt_lang_t lang) noexcept {
  return rcpt::msg(lang, rcpt::kMsgDuplicate);
}

K_RCPT_EXPORT const char* K_rcpt_get_whos_copy(bool is_customer, K_rcpt_lang_t lang) noexcept {
  return rcpt::msg(lang, is_customer ? rcpt::kMsgCustomerCopy : rcpt::kMsgMerchantCopy);
}

// For an unlisted action the result is `action` itself, so it must not be used after that string
// is gone.
K_RCPT_EXPORT const char* K_rcpt_get_tran_type(const char* action, K_rcpt_lang_t lang) noexcept {
  return rcpt::tran_type(action, lang);
}

K_RCPT_EXPORT const char* K_rcpt_get_tran_type_moneris(const char* action,
                                                       const char* correction_type,
                                                       K_rcpt_lang_t lang) noexcept {
  return rcpt::tran_type_moneris(action, correction_type, lang);
}

}  // extern "C"
