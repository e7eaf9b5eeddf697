#pragma once
// Card data typed by a keyboard-wedge reader on the swipe page: the output formats of encrypting
// readers (pipe-delimited, hex-encoded swipe and keyed entry, Base64 "<E...>" packets). A parser
// that recognises the text writes the card data into the entry dictionary under the keys that the
// payment server takes and returns true; otherwise it stores nothing and returns false. Encrypted
// data are passed on as typed (hexadecimal or Base64); nothing here decrypts them. The text is the
// entry field's Latin-1 bytes. Pure: no toolkit, no state beyond the dictionary.

#include <stddef.h>

#include <string>
#include <string_view>

#include "kbase/hash_dict.h"

namespace halvani::wedge {

// One "|" removed from the end, then one from the start, when there.
std::string trimPipe(std::string_view text);
// n rounded up to a multiple of 8.
constexpr size_t padLength8(size_t n) { return (n + 7) / 8 * 8; }

// Tries the pipe, hex and Base64 formats in this order; true at the first that recognises it.
bool parseKeyboardData(std::string_view text, K_hash_dict_t* entry);

bool parseKBDIDTechPipe(std::string_view text, K_hash_dict_t* entry);
bool parseKBDIDTechHexEnc(std::string_view text, K_hash_dict_t* entry);
bool parseKBDHeartland(std::string_view text, K_hash_dict_t* entry);
// The two branches of the hex format; `code` is "80" or "00".
bool parseKBDIDTechHexEncSwipe(std::string_view text, std::string_view code, K_hash_dict_t* entry);
bool parseKBDIDTechHexEncKeyed(std::string_view text, K_hash_dict_t* entry);

}  // namespace halvani::wedge
