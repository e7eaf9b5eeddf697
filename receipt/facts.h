#pragma once
// The facts every receipt form shows, read from a transaction's data.

#include <optional>
#include <string>

#include "kbase/hash_dict.h"
#include "krcpt/rcpt.h"

namespace rcpt {

std::string time_text(const K_hash_dict_t* d, const K_rcpt_copy_attrs_t& copy);
const char* acct_type(const K_hash_dict_t* d, K_rcpt_lang_t lang);
const char* auth_mode(const K_hash_dict_t* d, K_rcpt_lang_t lang);
const char* card_status(const K_hash_dict_t* d, K_rcpt_lang_t lang);
const char* pin_status(const K_hash_dict_t* d, K_rcpt_lang_t lang);
const char* result(const K_hash_dict_t* d, K_rcpt_lang_t lang);
std::optional<std::string> respcode(const K_hash_dict_t* d);

// The transaction was reversed after its first answer ("REVERSED" flow flag or a reversal
// reason): it must not show as approved.
bool reversed(const K_hash_dict_t* d);
bool approved(const K_hash_dict_t* d);  // orig "code" AUTH or SUCCESS
bool need_signature(const K_hash_dict_t* d);
bool signature_electronic(const K_hash_dict_t* d);
bool duplicate(const K_hash_dict_t* d);
std::string signature_line(size_t width);

const char* tran_type(const char* action, K_rcpt_lang_t lang);
const char* tran_type_moneris(const char* action, const char* correction_type, K_rcpt_lang_t lang);

// "laneid" read as a whole number; 1 when absent or below 1.
long long lane_number(const K_hash_dict_t* d);

}  // namespace rcpt
