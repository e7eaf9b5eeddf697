// RID/AID and global BIN range CSVs: any text either fails or loads; a RID/AID dump reads back
// to the same dump, and a global dump reads back to as many ranges.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kcard/binranges.h"

namespace {

// Takes ownership of a malloc'd text and frees it; null becomes an empty string, so a missing dump
// compares equal to an empty one.
std::string take(char* text) {
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

// Copies one byte more than the size to include the terminator that std::string keeps after its
// data.
char* malloc_copy(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.data(), s.size() + 1);
  return p;
}

void raids(const std::string& text) {
  KC_binranges_t* set = KC_binranges_create_child(nullptr);
  char err[256];
  if (KC_binranges_add_raid(set, text.c_str(), err, sizeof err)) {
    std::string dump = take(KC_binranges_dump_raids(set));
    KC_binranges_t* again = KC_binranges_create_child(nullptr);
    // A set that loaded without any RID/AID is not read back; the second set then stays empty, and
    // the two dumps must still match.
    if (KC_binranges_num_raids(set) &&
        !KC_binranges_add_raid(again, dump.c_str(), err, sizeof err)) {
      std::abort();
    }
    if (take(KC_binranges_dump_raids(again)) != dump) std::abort();
    KC_binranges_destroy(again);
    // A longer id, its shorter prefix, an unrelated id and an empty one are looked up; the answers
    // are ignored because they depend on the input.
    const char* aids[] = {"A0000000031010", "A000000003", "A0000000042203", ""};
    for (const char* aid : aids) {
      KC_binranges_cardtype_from_raid(set, aid, true);
      KC_binranges_raid_display_name(set, aid, false);
      KC_binranges_commondebit_always_debit(set, aid);
      KC_binranges_cardtype(set, "4111111111111111", false, aid, nullptr);
    }
    KC_binranges_cardtype_fallback_allowed(set, KC_CARDTYPE_VISA);
  }
  KC_binranges_destroy(set);
}

void global(const std::string& text, KC_cardtype_t def) {
  KC_binranges_t* set = KC_binranges_create_child(nullptr);
  char err[256];
  // The buffer passed in is not freed here on either outcome: ownership goes with the call, which
  // is why it needs a malloc'd copy and not the string's own data.
  if (KC_binranges_add_global(set, malloc_copy(text), text.size(), def, err, sizeof err)) {
    std::string dump = take(KC_binranges_dump_global(set));
    KC_binranges_t* again = KC_binranges_create_child(nullptr);
    // The dump is reread with default type 0, not def, and only the number of ranges is compared,
    // not the text.
    if (!KC_binranges_add_global(again, malloc_copy(dump), dump.size(), 0, err, sizeof err) ||
        KC_binranges_num_global(again) != KC_binranges_num_global(set)) {
      std::abort();
    }
    KC_binranges_destroy(again);
    const K_hash_dict_t* meta = nullptr;
    KC_binranges_cardtype(set, "4111111111111111", false, nullptr, &meta);
    KC_binranges_pclevel(set, "4111111111111111", false);
  }
  KC_binranges_destroy(set);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.c_str();  // the C surface reads NUL-terminated texts
  // Bit 1 counts only when bit 0 is set: a first byte of 3 loads global ranges with the gift
  // default, while 2 goes to the RID/AID test.
  if (data[0] & 1) {
    global(text, data[0] & 2 ? KC_CARDTYPE_GIFT : 0);
  } else {
    raids(text);
  }
  return 0;
}
