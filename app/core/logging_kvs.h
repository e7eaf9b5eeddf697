#pragma once
// The text of logged request and reply dictionaries, with card data and secrets hidden, and any
// card number a shown key or value holds masked (kbase/card_mask.hpp).

#include <string>
#include <string_view>

#include "kbase/hash_dict.h"

namespace h {

// Every byte below 0x20 or above 0x7E, and '"', '[' and ']', as "\u00" and two hex digits.
std::string log_only_print(std::string_view text);
// True for request keys whose values may be logged as they are.
bool log_request_key_shown(std::string_view key);
// True for reply keys that carry card data or secrets.
bool log_reply_key_hidden(std::string_view key);
// "REQ: " or "RESP: " and the pairs, wrapped into lines of about 128 characters; empty for an
// unknown direction or a NULL dictionary.
std::string log_kvs_text(const K_hash_dict_t* kvs, int direction);
// The same text appended to `out`.
void append_log_kvs_text(std::string& out, const K_hash_dict_t* kvs, int direction);

}  // namespace h
