#pragma once
// Amounts as the receipts show them, and the sums built from a transaction's money keys.

#include <initializer_list>
#include <optional>
#include <string>

#include "kbase/hash_dict.h"
#include "krcpt/rcpt.h"

namespace rcpt {

// The amount in the copy's currency; nullopt when it is not a money value.
std::optional<std::string> show_money(const char* amount, const K_rcpt_copy_attrs_t& copy);

// One term of a sum: a money text, added or subtracted. Absent texts are skipped.
struct Term {
  const char* text;
  bool subtract;
};
// The sum shown as money; nullopt when a term is not a money value or the sum overflows.
std::optional<std::string> show_sum(std::initializer_list<Term> terms,
                                    const K_rcpt_copy_attrs_t& copy);

std::optional<std::string> subtotal(const K_hash_dict_t* d, const K_rcpt_copy_attrs_t& copy);
std::optional<std::string> total_amount(const K_hash_dict_t* d, const K_rcpt_copy_attrs_t& copy);
std::optional<std::string> order_subtotal(const K_hash_dict_t* d, const K_rcpt_copy_attrs_t& copy);
std::optional<std::string> auth_amount(const K_hash_dict_t* d, const K_rcpt_copy_attrs_t& copy);
std::optional<std::string> amount_due(const K_hash_dict_t* d, const K_rcpt_copy_attrs_t& copy);
void payment_discounts(const K_hash_dict_t* d, const K_rcpt_copy_attrs_t& copy,
                       std::optional<std::string>* discount,
                       std::optional<std::string>* cash_discount);

bool is_zero_money(const char* text);
bool have_order_money(const K_hash_dict_t* d);
bool is_partial_payment(const K_hash_dict_t* d);
// The value is a money value above zero.
bool above_zero(const char* text);

}  // namespace rcpt
