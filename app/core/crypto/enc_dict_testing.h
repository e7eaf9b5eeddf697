#pragma once
// Test hooks of h_enc_dict_t: what the dictionary keeps in memory.

#include <stdint.h>

#include <span>
#include <string>

#include "core/crypto/enc_dict.h"

namespace h {

// The stored bytes of `key` (IV + ciphertext), empty when absent.
std::string enc_dict_TEST_stored(const h_enc_dict_t* d, const char* key);
// The dictionary's own AES key.
std::span<const uint8_t> enc_dict_TEST_key(const h_enc_dict_t* d);

}  // namespace h
