#pragma once
// Reading a transaction's data the way every receipt form shows it: amounts in the copy's
// currency, the time, the account type, codes, verdicts, signature demand, line items and the
// kind of transaction. A key counts as present when it has a non-empty value; comparisons of
// values ignore letter case. `copy` NULL means the defaults of K_rcpt_setup_rcpt_attrs(.., NULL,
// ..). All functions only read their arguments.

#include "krcpt/rcpt.h"

#ifdef __cplusplus
extern "C" {
#endif

// --- money (new texts, or NULL when there is nothing to show) --------------------------------

// The amount in the copy's currency ("$12.50", "€12,50", "12.50$"); NULL for a text that is not
// a money value.
K_RCPT_EXPORT char* K_rcpt_format_money(const char* amount,
                                        const K_rcpt_copy_attrs_t* copy) K_RCPT_NOEXCEPT;
// The sum of the list's money texts, shown as money; NULL when an entry is not a money value or
// the sum overflows.
K_RCPT_EXPORT char* K_rcpt_format_monies(const K_str_list_t* list,
                                         const K_rcpt_copy_attrs_t* copy) K_RCPT_NOEXCEPT;
// "amount" less the extras included in it, plus "discountamount".
K_RCPT_EXPORT char* K_rcpt_format_subtotal(const K_hash_dict_t* data,
                                           const K_rcpt_copy_attrs_t* copy) K_RCPT_NOEXCEPT;
// "amount" + "h_tip" + "h_cashback".
K_RCPT_EXPORT char* K_rcpt_format_total_amount(const K_hash_dict_t* data,
                                               const K_rcpt_copy_attrs_t* copy) K_RCPT_NOEXCEPT;
// "order_total" - "order_tip" - "order_tax".
K_RCPT_EXPORT char* K_rcpt_format_order_subtotal(const K_hash_dict_t* data,
                                                 const K_rcpt_copy_attrs_t* copy) K_RCPT_NOEXCEPT;
// "authamount" when it is neither 0 nor equal to "amount".
K_RCPT_EXPORT char* K_rcpt_format_authamount(const K_hash_dict_t* data,
                                             const K_rcpt_copy_attrs_t* copy) K_RCPT_NOEXCEPT;
// "amount" - "authamount" when the authorised amount is below the amount.
K_RCPT_EXPORT char* K_rcpt_format_amount_due(const K_hash_dict_t* data,
                                             const K_rcpt_copy_attrs_t* copy) K_RCPT_NOEXCEPT;
// The discount and the cash discount of a payment, each a new text or NULL.
K_RCPT_EXPORT void K_rcpt_format_payment_discounts(const K_hash_dict_t* data,
                                                   const K_rcpt_copy_attrs_t* copy, char** discount,
                                                   char** cash_discount) K_RCPT_NOEXCEPT;
// True when every digit of the text is '0' (also for NULL or a text without digits).
K_RCPT_EXPORT bool K_rcpt_is_zero_money(const char* text) K_RCPT_NOEXCEPT;
// "order_total" is not zero.
K_RCPT_EXPORT bool K_rcpt_have_order_money(const K_hash_dict_t* data) K_RCPT_NOEXCEPT;
// "order_total" is not zero and differs from "amount".
K_RCPT_EXPORT bool K_rcpt_is_order_parital_payment(const K_hash_dict_t* data) K_RCPT_NOEXCEPT;

// --- facts ----------------------------------------------------------------------------------

// "orig_" + key when present, else key; borrowed from `data`, NULL when neither is present.
K_RCPT_EXPORT const char* K_rcpt_get_orig(const K_hash_dict_t* data,
                                          const char* key) K_RCPT_NOEXCEPT;
// New text: the host's time ("rcpt_host_ts"), else "timestamp", else now, as
// "%m/%d/%y %H:%M:%S" for country 840 and "%d/%m/%y %H:%M:%S" otherwise. A time that cannot be
// read shows every field as zero.
K_RCPT_EXPORT char* K_rcpt_format_time(const K_hash_dict_t* data,
                                       const K_rcpt_copy_attrs_t* copy) K_RCPT_NOEXCEPT;
// Borrowed texts (a message or a value of `data`), NULL when there is none.
K_RCPT_EXPORT const char* K_rcpt_get_acct_type(const K_hash_dict_t* data,
                                               K_rcpt_lang_t lang) K_RCPT_NOEXCEPT;
K_RCPT_EXPORT const char* K_rcpt_get_mode(const K_hash_dict_t* data,
                                          K_rcpt_lang_t lang) K_RCPT_NOEXCEPT;
K_RCPT_EXPORT const char* K_rcpt_get_card_status(const K_hash_dict_t* data,
                                                 K_rcpt_lang_t lang) K_RCPT_NOEXCEPT;
K_RCPT_EXPORT const char* K_rcpt_get_pin_status(const K_hash_dict_t* data,
                                                K_rcpt_lang_t lang) K_RCPT_NOEXCEPT;
// The verdict; a reversed transaction never shows as approved.
K_RCPT_EXPORT const char* K_rcpt_get_result(const K_hash_dict_t* data,
                                            K_rcpt_lang_t lang) K_RCPT_NOEXCEPT;
// New text: issuer and host response codes ("00/027"), or the offline code (Y3, Z3, Z1).
K_RCPT_EXPORT char* K_rcpt_get_respcode(const K_hash_dict_t* data) K_RCPT_NOEXCEPT;

K_RCPT_EXPORT bool K_rcpt_need_signature_line(const K_hash_dict_t* data) K_RCPT_NOEXCEPT;
K_RCPT_EXPORT bool K_rcpt_was_signature_electronic(const K_hash_dict_t* data) K_RCPT_NOEXCEPT;
K_RCPT_EXPORT bool K_rcpt_is_duplicate(const K_hash_dict_t* data) K_RCPT_NOEXCEPT;
// New text "X" and width - 1 underscores when a signature line is needed, else NULL.
K_RCPT_EXPORT char* K_rcpt_get_signature_line(const K_hash_dict_t* data,
                                              size_t width) K_RCPT_NOEXCEPT;
K_RCPT_EXPORT const char* K_rcpt_get_signature_agreement(const K_hash_dict_t* data,
                                                         K_rcpt_lang_t lang) K_RCPT_NOEXCEPT;
K_RCPT_EXPORT const char* K_rcpt_get_signature_electronic(const K_hash_dict_t* data,
                                                          K_rcpt_lang_t lang) K_RCPT_NOEXCEPT;
K_RCPT_EXPORT const char* K_rcpt_get_notice(K_rcpt_lang_t lang) K_RCPT_NOEXCEPT;
K_RCPT_EXPORT const char* K_rcpt_get_duplicate(K_rcpt_lang_t lang) K_RCPT_NOEXCEPT;
K_RCPT_EXPORT const char* K_rcpt_get_whos_copy(bool is_customer,
                                               K_rcpt_lang_t lang) K_RCPT_NOEXCEPT;

// The kind of transaction of a payment server action, borrowed (a message, or `action` itself
// when it has none); NULL for NULL.
K_RCPT_EXPORT const char* K_rcpt_get_tran_type(const char* action,
                                               K_rcpt_lang_t lang) K_RCPT_NOEXCEPT;
// The processor layout's fixed English names, else as K_rcpt_get_tran_type.
K_RCPT_EXPORT const char* K_rcpt_get_tran_type_moneris(const char* action,
                                                       const char* correction_type,
                                                       K_rcpt_lang_t lang) K_RCPT_NOEXCEPT;

// --- line items -----------------------------------------------------------------------------

typedef int K_rcpt_line_item_type_t;
enum {
  K_RCPT_LINE_ITEM = 0,
  K_RCPT_LINE_ADDON = 1,
  K_RCPT_LINE_ITEM_DISCOUNT_PERCENT = 2,
  K_RCPT_LINE_ITEM_DISCOUNT_FIXED = 3,
  K_RCPT_LINE_ORDER_DISCOUNT_PERCENT = 4,
  K_RCPT_LINE_ORDER_DISCOUNT_FIXED = 5,
  K_RCPT_LINE_ORDER_DISCOUNT_CASH = 6,
  K_RCPT_LINE_NOTE = 7,
};
// "item", "addon", ..., "note"; "unknown" for any other number. Borrowed.
K_RCPT_EXPORT const char* K_rcpt_line_item_type_to_str(K_rcpt_line_item_type_t type)
    K_RCPT_NOEXCEPT;

// One line of an order; `qty` and `price` may be NULL. The texts are valid during the call only.
typedef void (*K_rcpt_line_item_cb)(K_rcpt_gen_t* ctx, const char* name, const char* qty,
                                    const char* price, K_rcpt_line_item_type_t type, void* user);
// Walks the JSON array of line items: every item that is not a discount with its notes and
// modifiers, then the discounts. Nothing for NULL or for text that is not a JSON array.
K_RCPT_EXPORT void K_rcpt_generate_line_items(const char* json_text, K_rcpt_gen_t* ctx,
                                              const K_rcpt_copy_attrs_t* copy,
                                              K_rcpt_line_item_cb add, void* user) K_RCPT_NOEXCEPT;

#ifdef __cplusplus
}
#endif
