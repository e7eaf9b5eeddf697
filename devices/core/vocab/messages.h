#pragma once
// The static message table behind KD_msg_to_string: one row per message id with its text in
// each language, in the order of KD_lang_t.

#include <cstddef>
#include <cstdint>
#include <span>

#include "kdevices/kd_msg.h"

namespace kd {

constexpr size_t kLanguageCount = 5;
constexpr KD_msg_t kFirstMessage = 1;
constexpr KD_msg_t kLastMessage = 141;

struct MessageRow {
  uint64_t id;
  const char* text[kLanguageCount];  // EN, FR, ES, DE, IT
};

// Every message once, in no particular order.
std::span<const MessageRow> message_rows();

}  // namespace kd
