/*
 * Turns the money texts of a transaction dictionary into the amounts a receipt prints. Sums run in
 * whole cents: cents() reads each text, show_sum adds or subtracts with overflow checks,
 * show_cents turns the result back into text, and show_money adds the separator and the currency
 * symbol. An empty optional means there is nothing to print, which callers take as leaving the
 * line out. The C functions at the end wrap the same helpers and fill in default copy attributes
 * when the caller passes none.
 */
#include "money.h"

#include "kbase/list.h"
#include "kbase/money.h"
#include "krcpt/data.h"
#include "reader.h"
#include "text.h"

namespace rcpt {
namespace {

// A return of 0 from K_money_from_cents means no text was written, so buf must not be read then.
std::optional<std::string> show_cents(int64_t c, const K_rcpt_copy_attrs_t& copy) {
  char buf[K_MONEY_TEXT_MAX];
  if (K_money_from_cents(c, buf, sizeof buf) == 0) return std::nullopt;
  return show_money(buf, copy);
}

}  // namespace

// With decimal_sep ',' and symbol " kr" placed after, a normalized "12.50" becomes "12,50" and
// then "12,50 kr".
std::optional<std::string> show_money(const char* amount, const K_rcpt_copy_attrs_t& copy) {
  if (!amount) return std::nullopt;
  char buf[K_MONEY_TEXT_MAX];
  if (!K_money_normalize(amount, buf, sizeof buf)) return std::nullopt;
  std::string value(buf);
  // The separator is taken to be the third character from the end, so this relies on two decimals.
  // The size check keeps size() - 3 from wrapping below zero.
  if (copy.decimal_sep != '.' && value.size() >= 3) value[value.size() - 3] = copy.decimal_sep;
  const char* symbol = copy.currency_symbol ? copy.currency_symbol : "";
  return copy.symbol_after ? value + symbol : symbol + value;
}

std::optional<std::string> show_sum(std::initializer_list<Term> terms,
                                    const K_rcpt_copy_attrs_t& copy) {
  int64_t sum = 0;
  for (const Term& t : terms) {
    // An absent term counts as zero, so callers can list every possible key without checking for
    // it first.
    if (!t.text || !*t.text) continue;
    std::optional<int64_t> c = cents(t.text);
    // One unreadable term voids the whole sum, because a partial sum would look like a real
    // amount.
    if (!c) return std::nullopt;
    int64_t v = *c;
    // Both builtins store into sum, so the subtract flag has to let just one of them run per term.
    if (t.subtract && __builtin_sub_overflow(sum, v, &sum)) return std::nullopt;
    if (!t.subtract && __builtin_add_overflow(sum, v, &sum)) return std::nullopt;
  }
  return show_cents(sum, copy);
}

// Works back from the charged amount: what was added on top is subtracted and the discount is
// added back. With amount 25.00, examount 3.00, tax 2.00 and discountamount 1.00 this gives 25 - 3
// - 2 + 1 = 21.00.
std::optional<std::string> subtotal(const K_hash_dict_t* d, const K_rcpt_copy_attrs_t& copy) {
  // Without an amount the sum would consist of the deductions alone and could come out negative.
  if (!has(d, "amount")) return std::nullopt;
  return show_sum({{get(d, "amount"), false},
                   {get(d, "examount"), true},
                   {get(d, "tax"), true},
                   {get(d, "cashbackamount"), true},
                   {get(d, "surchargeamount"), true},
                   {get(d, "fee"), true},
                   {get(d, "convenience_fee"), true},
                   {get(d, "supplemental_fee"), true},
                   {get(d, "discountamount"), false}},
                  copy);
}

// h_tip and h_cashback come on top of amount: 20.00 with 3.00 and 10.00 gives 33.00.
std::optional<std::string> total_amount(const K_hash_dict_t* d, const K_rcpt_copy_attrs_t& copy) {
  if (!has(d, "amount")) return std::nullopt;
  return show_sum(
      {{get(d, "amount"), false}, {get(d, "h_tip"), false}, {get(d, "h_cashback"), false}}, copy);
}

// An order_total of 50.00 with order_tip 5.00 and order_tax 4.00 gives 41.00.
std::optional<std::string> order_subtotal(const K_hash_dict_t* d, const K_rcpt_copy_attrs_t& copy) {
  if (!has(d, "order_total")) return std::nullopt;
  return show_sum(
      {{get(d, "order_total"), false}, {get(d, "order_tip"), true}, {get(d, "order_tax"), true}},
      copy);
}

// Gives a value only when the authorized amount tells the reader something new: it must be
// readable, not zero and different from amount. The comparison is on cents, not on the texts.
std::optional<std::string> auth_amount(const K_hash_dict_t* d, const K_rcpt_copy_attrs_t& copy) {
  const char* amount = get(d, "amount");
  const char* auth = get(d, "authamount");
  if (!amount || !auth) return std::nullopt;
  std::optional<int64_t> a = cents(amount), au = cents(auth);
  if (!a || !au || *au == 0 || *au == *a) return std::nullopt;
  return show_money(auth, copy);
}

// The part of amount left open by the authorization: 30.00 with 20.00 authorized leaves 10.00.
// Nothing is due when the authorization reaches or exceeds the amount.
std::optional<std::string> amount_due(const K_hash_dict_t* d, const K_rcpt_copy_attrs_t& copy) {
  const char* amount = get(d, "amount");
  const char* auth = get(d, "authamount");
  if (!amount || !auth) return std::nullopt;
  std::optional<int64_t> a = cents(amount), au = cents(auth);
  if (!a || !au || *au >= *a) return std::nullopt;
  return show_sum({{amount, false}, {auth, true}}, copy);
}

// Splits the cash discount out of discountamount for a cash payment without order money. With
// discountamount 5.00 and order_cash_discount 2.00 the results are 3.00 and 2.00. In other cases
// the whole discountamount goes to discount.
void payment_discounts(const K_hash_dict_t* d, const K_rcpt_copy_attrs_t& copy,
                       std::optional<std::string>* discount,
                       std::optional<std::string>* cash_discount) {
  // Both results are cleared first, so the early return below cannot leave old values behind.
  discount->reset();
  cash_discount->reset();
  const char* disc = get(d, "discountamount");
  if (!disc || is_zero_money(disc)) return;
  const char* cash = get(d, "order_cash_discount");
  if (is(d, "cardtype", "cash") && is_zero_money(get(d, "order_total")) && cash) {
    *discount = show_sum({{disc, false}, {cash, true}}, copy);
    *cash_discount = show_money(cash, copy);
    // This tests the finished text with symbol and separator. That works because is_zero_money
    // looks just for digits from 1 to 9, so "$0.00" counts as zero.
    if (*discount && is_zero_money((*discount)->c_str())) discount->reset();
    if (*cash_discount && is_zero_money((*cash_discount)->c_str())) cash_discount->reset();
    return;
  }
  *discount = show_money(disc, copy);
}

// Scans for a nonzero digit instead of parsing, so null, empty and digitless texts count as zero
// too.
bool is_zero_money(const char* text) {
  if (!text) return true;
  for (const char* p = text; *p; ++p) {
    if (*p >= '1' && *p <= '9') return false;
  }
  return true;
}

bool have_order_money(const K_hash_dict_t* d) { return !is_zero_money(get(d, "order_total")); }

// Compares in cents and counts a difference in either direction: order_total 50.00 with amount
// 20.00 is partial, and so is an amount above the order total.
bool is_partial_payment(const K_hash_dict_t* d) {
  if (!have_order_money(d)) return false;
  return cents_of(d, "order_total") != cents_of(d, "amount");
}

bool above_zero(const char* text) {
  std::optional<int64_t> c = cents(text);
  return c && *c > 0;
}

}  // namespace rcpt

extern "C" {

using rcpt::copy_or_default;
using rcpt::guarded;
using rcpt::guarded_void;
using rcpt::to_c;

K_RCPT_EXPORT char* K_rcpt_format_money(const char* amount,
                                        const K_rcpt_copy_attrs_t* copy) noexcept {
  return guarded<char*>(nullptr,
                        [&] { return to_c(rcpt::show_money(amount, copy_or_default(copy))); });
}

// Adds up a list of money texts: "1.50", "" and "2.25" make 375 cents. A null list gives null,
// while an empty list is shown as a zero sum.
K_RCPT_EXPORT char* K_rcpt_format_monies(const K_str_list_t* list,
                                         const K_rcpt_copy_attrs_t* copy) noexcept {
  return guarded<char*>(nullptr, [&]() -> char* {
    if (!list) return nullptr;
    int64_t sum = 0;
    size_t n = K_str_list_count(list);
    for (size_t i = 0; i < n; ++i) {
      const char* e = K_str_list_get_nth(list, i);
      if (!e || !*e) continue;
      std::optional<int64_t> c = rcpt::cents(e);
      // As in show_sum, one unreadable entry or an overflow gives no text at all.
      if (!c || __builtin_add_overflow(sum, *c, &sum)) return nullptr;
    }
    char buf[K_MONEY_TEXT_MAX];
    if (K_money_from_cents(sum, buf, sizeof buf) == 0) return nullptr;
    return to_c(rcpt::show_money(buf, copy_or_default(copy)));
  });
}

K_RCPT_EXPORT char* K_rcpt_format_subtotal(const K_hash_dict_t* data,
                                           const K_rcpt_copy_attrs_t* copy) noexcept {
  return guarded<char*>(nullptr, [&] { return to_c(rcpt::subtotal(data, copy_or_default(copy))); });
}

K_RCPT_EXPORT char* K_rcpt_format_total_amount(const K_hash_dict_t* data,
                                               const K_rcpt_copy_attrs_t* copy) noexcept {
  return guarded<char*>(nullptr,
                        [&] { return to_c(rcpt::total_amount(data, copy_or_default(copy))); });
}

K_RCPT_EXPORT char* K_rcpt_format_order_subtotal(const K_hash_dict_t* data,
                                                 const K_rcpt_copy_attrs_t* copy) noexcept {
  return guarded<char*>(nullptr,
                        [&] { return to_c(rcpt::order_subtotal(data, copy_or_default(copy))); });
}

K_RCPT_EXPORT char* K_rcpt_format_authamount(const K_hash_dict_t* data,
                                             const K_rcpt_copy_attrs_t* copy) noexcept {
  return guarded<char*>(nullptr,
                        [&] { return to_c(rcpt::auth_amount(data, copy_or_default(copy))); });
}

K_RCPT_EXPORT char* K_rcpt_format_amount_due(const K_hash_dict_t* data,
                                             const K_rcpt_copy_attrs_t* copy) noexcept {
  return guarded<char*>(nullptr,
                        [&] { return to_c(rcpt::amount_due(data, copy_or_default(copy))); });
}

K_RCPT_EXPORT void K_rcpt_format_payment_discounts(const K_hash_dict_t* data,
                                                   const K_rcpt_copy_attrs_t* copy, char** discount,
                                                   char** cash_discount) noexcept {
  // The outputs are set before the guarded work, so they hold null even if that work is cut short.
  // Either pointer may be null when the caller wants just one of the texts.
  if (discount) *discount = nullptr;
  if (cash_discount) *cash_discount = nullptr;
  guarded_void([&] {
    std::optional<std::string> d, c;
    rcpt::payment_discounts(data, copy_or_default(copy), &d, &c);
    if (discount) *discount = to_c(d);
    if (cash_discount) *cash_discount = to_c(c);
  });
}

K_RCPT_EXPORT bool K_rcpt_is_zero_money(const char* text) noexcept {
  return rcpt::is_zero_money(text);
}

K_RCPT_EXPORT bool K_rcpt_have_order_money(const K_hash_dict_t* data) noexcept {
  return rcpt::have_order_money(data);
}

K_RCPT_EXPORT bool K_rcpt_is_order_parital_payment(const K_hash_dict_t* data) noexcept {
  return guarded(false, [&] { return rcpt::is_partial_payment(data); });
}

}  // extern "C"
