// The keyboard-wedge parsers on any text typed into the swipe field: no crash, no read outside the
// text, and card data stored exactly when the text is recognised.

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "gui_qt/wedge.h"
#include "kbase/hash_dict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  K_hash_dict_t* entry = K_hash_dict_create(8, 0);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool recognised = halvani::wedge::parseKeyboardData(text, entry);
  if (recognised != (K_hash_dict_count(entry) > 0)) __builtin_trap();
  K_hash_dict_destroy(entry);
  return 0;
}
