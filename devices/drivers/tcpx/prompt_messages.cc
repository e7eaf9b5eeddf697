// The TCPX prompt, PIN, key load and MAC messages.

#include "drivers/tcpx/prompt_messages.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "drivers/tcpx/messages.h"

namespace kd::tcpx {
namespace {

// Builds the text of menu, input, PIN, key load and MAC requests and turns the answers into
// values, result codes and reasons. No state is kept and nothing is sent. Requests are mostly
// fixed-width fields joined in order, and the readers check sizes before slicing at fixed offsets.
// The checks on accounts, keys and MAC data are separate functions that the builders do not call,
// so callers run them first. Long MAC data starts with mac_first_payload and continues with
// mac_next_payload, numbered from the count mac_blocks gives.
std::string hex_digits(uint64_t v, int width) {
  // Room for the 16 digits of a 64-bit value and the NUL. `width` is a minimum: a larger value
  // lengthens the field instead of being cut.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%0*llX", width, static_cast<unsigned long long>(v));
  return buf;
}

bool all_of(std::string_view s, int (*pred)(int)) {
  // The cast matters because the ctype predicates are undefined for negative char values. Empty
  // text passes, so callers that need content test for it themselves.
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}

std::optional<uint64_t> read_hex(std::string_view s) {
  if (s.empty() || !all_of(s, isxdigit)) return std::nullopt;
  uint64_t v = 0;
  for (char c : s)
    v = v * 16 +
        static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c))
                                  ? c - '0'
                                  : (std::toupper(static_cast<unsigned char>(c)) - 'A' + 10));
  return v;
}

}  // namespace

std::string menu_text(std::string_view text) {
  std::string out = client_text(text);
  // client_text keeps FS as a paragraph break, but in a menu FS sets an item apart from its id and
  // RS ends the item, so neither may come from a label.
  std::erase_if(out, [](char c) { return c == kFs || c == kRs; });
  return out;
}

std::string menu_payload(std::string_view title, const std::vector<std::string>& items,
                         const std::vector<uint64_t>& ids, bool hybrid) {
  std::string out = "0";
  out += hybrid ? "21" : "31";
  out += "10101";
  out += menu_text(title);
  out.append(4, kRs);
  for (size_t i = 0; i < items.size(); ++i) {
    out += menu_text(items[i]);
    // `ids` is either empty or holds an entry for each item, as the index is not checked. An item
    // "Tea" with id 26 is written as "Tea", FS, "001A", RS.
    if (!ids.empty()) {
      out += kFs;
      out += hex_digits(ids[i] & kMenuMaxId, 4);
    }
    out += kRs;
  }
  return out;
}

std::optional<uint64_t> read_menu_choice(std::string_view s) {
  if (s.size() < 2 || !all_of(s.substr(0, 2), isdigit)) return std::nullopt;
  const uint64_t position = static_cast<uint64_t>((s[0] - '0') * 10 + (s[1] - '0'));
  if (position == 0) return std::nullopt;
  // The position counts from 1. "03" alone gives index 2, while "03001A" gives the id 26; with 3
  // to 5 characters the id is incomplete and the index is used.
  if (s.size() >= 6) return read_hex(s.substr(2, 4));
  return position - 1;
}

std::string input_register_payload(std::string_view prompt) {
  return "00" + display_text(prompt, 2) + std::string(8, '0');
}

std::string keyed_payload(std::string_view account_prompt, std::string_view expiry_prompt,
                          std::string_view code_prompt, bool with_code) {
  // Each prompt fills exactly 32 characters, two lines of 16, which keeps the markers after them
  // at fixed places.
  std::string out =
      "5" + display_text(account_prompt, 2) + "3D" + display_text(expiry_prompt, 2) + "3E";
  if (with_code) out += display_text(code_prompt, 2) + "3C";
  return out;
}

StatusText input_status(char status) {
  switch (status) {
    case '1':
      return {KD_RESULT_GENERICFAIL, "invalid entry"};
    case '2':
      return {KD_RESULT_DEVICE_ERROR, "promptMAC doesn't match/not loaded"};
    case '3':
      return {KD_RESULT_DEVICE_ERROR, "invalid prompt index"};
    case '4':
      return {KD_RESULT_CANCEL, "user cancelled"};
    case '6':
      return {KD_RESULT_CORRECTION, "user requests to go back to previous screen"};
    default:
      return {KD_RESULT_DEVICE_ERROR, "unrecognized response code"};
  }
}

StatusText keyed_status(char status) {
  switch (status) {
    case '2':
      return {KD_RESULT_DEVICE_ERROR, "encryption key not loaded"};
    case '7':
      return {KD_RESULT_DEVICE_ERROR, "invalid prompt MAC"};
    case '9':
      return {KD_RESULT_DEVICE_ERROR, "no TR TID defined"};
    default:
      // Only codes with the same meaning in both answers may fall through; '2' is handled above
      // because input_status reads it differently.
      return input_status(status);
  }
}

KeyedRead read_keyed_card(std::string_view s, KeyedCard* out) {
  constexpr size_t kExpAt = 13, kLenAt = 22, kAccountAt = 24;
  if (s.size() <= 23) return KeyedRead::kShort;
  const std::string_view len = s.substr(kLenAt, 2);
  if (!all_of(len, isdigit)) return KeyedRead::kBadLength;
  const size_t n = static_cast<size_t>((len[0] - '0') * 10 + (len[1] - '0'));
  // A length of "16" needs at least 40 characters in all. Every check comes before the first
  // write, so `*out` is untouched on failure.
  if (n == 0 || s.size() < kAccountAt + n) return KeyedRead::kNoAccount;
  out->expdate = std::string(s.substr(kExpAt, 4));
  out->account = std::string(s.substr(kAccountAt, n));
  return KeyedRead::kOk;
}

bool pin_account_ok(std::string_view account) { return all_of(account, isdigit); }

std::string pin_account_digits(std::string_view account) {
  constexpr size_t kField = 13;
  if (account.empty()) return std::string(kField - 1, '0');
  // Takes the last 13 digits, zero-filled on the left, then drops the final one, leaving 12.
  // "12345" gives "000000001234".
  std::string field = account.size() >= kField
                          ? std::string(account.substr(account.size() - kField))
                          : std::string(kField - account.size(), '0') + std::string(account);
  field.pop_back();
  return field;
}

std::string pin_payload(std::string_view account, std::string_view prompt, bool bypass) {
  // pin_account_log slices this layout by position: three characters, four zeros, twelve account
  // digits. Changing the start here means changing its constants too, or the log would mask the
  // wrong characters.
  std::string out = "040" + std::string(4, '0') + pin_account_digits(account) + "S" +
                    std::string(16, '0') + "PIN=11FF" + client_text(prompt);
  out += kFs;
  out += bypass ? '1' : '0';
  return out;
}

std::string pin_account_log(std::string_view payload) {
  constexpr size_t kHeader = 3, kZeros = 4, kDigits = 12, kShown = 4;
  if (payload.size() < kHeader + kZeros + kDigits) return {};
  std::string out(payload.substr(kHeader, kZeros + kDigits));
  // Leaves the four zeros and the last four digits readable, as in "0000********1234".
  std::fill(out.begin() + kZeros, out.end() - kShown, '*');
  return out;
}

std::optional<std::string> read_pin_block(std::string_view s) {
  constexpr size_t kSkip = 2, kBlock = 16;
  if (s.size() < kSkip + kBlock) return std::nullopt;
  return std::string(s.substr(kSkip, kBlock));
}

const char* key_name(KeySlot slot) {
  switch (slot) {
    case KeySlot::kPin:
      return "pin encryption key";
    case KeySlot::kMac:
      return "mac key";
    case KeySlot::kData:
      return "decryption key";
  }
  return "";
}

bool key_text_ok(std::string_view key) {
  return (key.size() == 16 || key.size() == 40) && all_of(key, isxdigit);
}

std::string key_load_payload(KeySlot slot, bool session_mode, std::string_view key) {
  // Slot characters in master/session mode ('M') and in session mode ('S').
  static constexpr const char* kSlots[][2] = {{"04", "00"}, {"14", "02"}, {"24", "01"}};
  // The row is chosen by the numeric value of the slot, so the order of KeySlot and of this table
  // must stay in step.
  return std::string(kSlots[static_cast<size_t>(slot)][session_mode ? 1 : 0]) + std::string(key) +
         std::string(16, '0');
}

bool mac_data_sendable(std::string_view data) {
  // MAC data goes into the payload unaltered, since stripping bytes as client_text does would
  // change what the MAC covers. Data holding STX, ETX, ACK or NAK is therefore refused whole.
  return std::none_of(data.begin(), data.end(),
                      [](char c) { return c == 0x02 || c == 0x03 || c == 0x06 || c == 0x15; });
}

bool mac_text_ok(std::string_view mac) { return mac.size() == kMacLength && all_of(mac, isxdigit); }

// Rounds up: kMacChunk bytes make one block, one byte more makes two. Empty data still counts as
// one block, which keeps the subtraction in mac_first_payload from wrapping below zero.
size_t mac_blocks(size_t length) { return length == 0 ? 1 : (length + kMacChunk - 1) / kMacChunk; }

std::string mac_first_payload(std::string_view data, std::string_view verify_mac) {
  const size_t last = mac_blocks(data.size()) - 1;
  return "00" + hex_digits(last, 2) + "01" + std::string(16, '0') + std::string(verify_mac) +
         hex_digits(data.size(), 4) + std::string(data.substr(0, kMacChunk));
}

MacAnswer read_mac_answer(std::string_view id, char status, std::string_view after) {
  if (id != "6E" && id != "6G") {
    return {KD_RESULT_DEVICE_ERROR,
            "generate/verify mac failed: received response to wrong command",
            {}};
  }
  const bool verify = id == "6G";
  const std::string mode = verify ? "verify mac" : "generate mac";
  switch (status) {
    case '0':
      if (verify) {
        // For a verification, status '0' does not yet mean a match: the next character decides,
        // and a missing one counts as a mismatch.
        if (!after.empty() && after[0] == '0') return {};
        return {KD_RESULT_MACFAILURE, "given MAC did not match given data", {}};
      }
      if (after.size() < kMacLength) {
        return {KD_RESULT_DEVICE_ERROR, mode + " failed: mac missing or truncated in response", {}};
      }
      return {KD_RESULT_SUCCESS, {}, std::string(after.substr(0, kMacLength))};
    case '1':
      return {KD_RESULT_DEVICE_ERROR, mode + " failed: MAC calculation error", {}};
    case '2':
      return {KD_RESULT_DEVICE_ERROR, mode + " failed: key not loaded", {}};
    case '8':
      return {KD_RESULT_DEVICE_ERROR, mode + " failed: track data decryption error", {}};
    default:
      return {
          KD_RESULT_DEVICE_ERROR, mode + " failed with unknown status code '" + status + "'", {}};
  }
}

// The first payload carries block 0, so `block` runs from 1 to `last` here. With three blocks the
// prefixes are "0102" and "0202".
std::string mac_next_payload(size_t block, size_t last, std::string_view chunk) {
  return hex_digits(block, 2) + hex_digits(last, 2) + std::string(chunk);
}

}  // namespace kd::tcpx
