#pragma once
// The payloads and answer readers of the TCPX prompts, the PIN entry, the key load and the MAC
// blocks, pure: no device, no I/O. Client texts reach these already cleaned.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kdevices/kd_enums.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::tcpx {

// ---- Menu ("6C") ----

constexpr size_t kMenuMaxItems = 20;
constexpr uint64_t kMenuMaxId = 0xFFFF;

// A menu title or item as sent: the client-text rules, and FS and RS removed too (they
// separate items and ids).
KD_INTERNAL std::string menu_text(std::string_view text);
// "0", "21" (hybrid) or "31", "10101", the title, four RS, then each item (with FS and its id
// as 4 upper-case hex digits when `ids` is not empty) and an RS.
KD_INTERNAL std::string menu_payload(std::string_view title, const std::vector<std::string>& items,
                                     const std::vector<uint64_t>& ids, bool hybrid);
// A "6C" answer with status '0': the 0-based position, or the item id when 4 hex digits follow
// the position; nullopt when the position is not two digits from 01 on.
KD_INTERNAL std::optional<uint64_t> read_menu_choice(std::string_view after_status);

// ---- Input ("56", "68") and keyed entry ("6K") ----

KD_INTERNAL std::string input_register_payload(std::string_view prompt);  // "56"
constexpr std::string_view kInputRequest = "35000";                       // "68"
// The prompts are the three texts in order: account, expiry date, security code (asked only
// with `with_code`).
KD_INTERNAL std::string keyed_payload(std::string_view account_prompt,
                                      std::string_view expiry_prompt, std::string_view code_prompt,
                                      bool with_code);

// A failed status of an answer: its result code and text.
struct StatusText {
  KD_result_t code;
  const char* text;
};
KD_INTERNAL StatusText input_status(char status);
KD_INTERNAL StatusText keyed_status(char status);

struct KeyedCard {
  std::string account;
  std::string expdate;
};
enum class KeyedRead : uint8_t { kOk, kShort, kBadLength, kNoAccount };
// A "6K" answer with status '0': 13 bytes skipped, the expiry (4), 5 bytes skipped, the account
// length (2 digits), the account.
KD_INTERNAL KeyedRead read_keyed_card(std::string_view after_status, KeyedCard* out);

// ---- PIN entry ("69") ----

// Whether an account can go into a PIN request: digits only (empty: none given).
KD_INTERNAL bool pin_account_ok(std::string_view account);
// The twelve account digits: the account right-aligned in 13 characters filled with '0' (its
// last 13 when longer), the check digit dropped.
KD_INTERNAL std::string pin_account_digits(std::string_view account);
KD_INTERNAL std::string pin_payload(std::string_view account, std::string_view prompt, bool bypass);
// The 16 characters after the header with the account digits but the last four masked.
KD_INTERNAL std::string pin_account_log(std::string_view payload);
// The 16-character PIN block of a "69" answer with status '0'; nullopt when short.
KD_INTERNAL std::optional<std::string> read_pin_block(std::string_view after_status);
constexpr std::string_view kPinCancel = "72";  // sent whole: no separator, no payload

// ---- Key load ("40") and MAC ("6E", "6G") ----

enum class KeySlot : uint8_t { kPin, kMac, kData };
KD_INTERNAL const char* key_name(KeySlot slot);
// Hex digits of 16 (single length) or 40 (double length with its check value) characters.
KD_INTERNAL bool key_text_ok(std::string_view key);
KD_INTERNAL std::string key_load_payload(KeySlot slot, bool session_mode, std::string_view key);

constexpr size_t kMacChunk = 200;
constexpr size_t kMacMaxBlocks = 256;
constexpr size_t kMacMaxData = kMacChunk * kMacMaxBlocks;
constexpr size_t kMacLength = 8;
// Whether MAC data holds a byte that would end or forge a frame (STX, ETX, ACK, NAK).
KD_INTERNAL bool mac_data_sendable(std::string_view data);
KD_INTERNAL bool mac_text_ok(std::string_view mac);  // 8 hex digits
KD_INTERNAL size_t mac_blocks(size_t length);        // at least 1
// The first block: number "00", the last block number, "01", sixteen '0', the MAC to verify
// (verify only), the whole length as 4 hex digits, the first 200 characters.
KD_INTERNAL std::string mac_first_payload(std::string_view data, std::string_view verify_mac);
// A "6E" (generate) or "6G" (verify) answer: SUCCESS (with the MAC of a generate) or the
// failure's code and text.
struct MacAnswer {
  KD_result_t code = KD_RESULT_SUCCESS;
  std::string text;
  std::string mac;
};
KD_INTERNAL MacAnswer read_mac_answer(std::string_view id, char status,
                                      std::string_view after_status);
// A further block: its number, the last block number, its characters.
KD_INTERNAL std::string mac_next_payload(size_t block, size_t last, std::string_view chunk);

}  // namespace kd::tcpx
