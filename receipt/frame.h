#pragma once
// The frame every generator shares: a new ordered result, the customer copy, then the merchant
// copy when the industry allows one.

#include <string>

#include "kbase/hash_dict.h"
#include "krcpt/rcpt.h"

namespace rcpt {

// "cust_" or "merch_" and the block name.
inline std::string block_key(bool customer, const char* block) {
  return std::string(customer ? "cust_" : "merch_") + block;
}

// Runs `build(ctx, is_customer)` for each copy; the result, or NULL on NULL arguments or when
// memory runs out.
template <typename Build>
K_hash_dict_t* generate(const K_hash_dict_t* data, const K_rcpt_attrs_t* attrs, K_rcpt_gen_t ctx,
                        Build&& build) noexcept {
  if (!data || !attrs) return nullptr;
  K_hash_dict_t* result = K_hash_dict_create(32, K_HASH_DICT_ORDERED);
  if (!result) return nullptr;
  ctx.result = result;
  ctx.data = data;
  try {
    K_rcpt_setup_rcpt_attrs(&ctx.copy, attrs, true);
    build(ctx, true);
    if (K_rcpt_generate_merch_copy(attrs->industry)) {
      K_rcpt_setup_rcpt_attrs(&ctx.copy, attrs, false);
      build(ctx, false);
    }
  } catch (...) {
    K_hash_dict_destroy(result);
    return nullptr;
  }
  return result;
}

// Stores a finished block text.
inline void store_block(K_rcpt_gen_t& ctx, const std::string& key, const std::string& text) {
  K_hash_dict_insert_len(ctx.result, key.data(), key.size(), text.data(), text.size());
}

}  // namespace rcpt
