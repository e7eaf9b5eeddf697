#pragma once
// XPI prompt payloads <-> fields, pure: the data of the confirm (S11), input (S18), amount
// (Z56), list (S13), signature (S22), PIN (Z62) and keyed entry (S16) requests, and the readers
// of their answers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/xpi/profile.h"
#include "kdevices/kd_enums.h"

namespace kd::xpi {

inline constexpr size_t kListShown = 4;
inline constexpr size_t kSignatureMax = size_t{1} << 20;
inline constexpr std::string_view kPngPrefix = "data:image/png;base64,";

// ---- Requests ----

KD_INTERNAL std::string confirm_data(std::string_view prompt);  // S11: 4 lines of 16
// S18: 3 lines of 16, then "05" FS "15" FS masked FS "255".
KD_INTERNAL std::string input_data(std::string_view prompt, bool masked);
KD_INTERNAL std::string amount_input_data(std::string_view prompt);  // Z56: FS FS prompt
// S13: the title in 2 lines of 9, then the first 4 labels cut to 9, each ended by FS, with
// empty fields up to 3.
KD_INTERNAL std::string list_data(std::string_view title, const std::vector<std::string>& labels);
KD_INTERNAL std::string signature_data(bool more);  // S22: FS f FS "1"
// Z62: "." account FS "0412" "N" prompt FS FS wait text.
KD_INTERNAL std::string pin_data(std::string_view account, std::string_view prompt,
                                 std::string_view wait);
KD_INTERNAL std::string keyed_data(bool cvv);  // S16: "0" FS "0101" FS c "0" FS "999"

// ---- Answers ----

// What an answer gave: SUCCESS with its value, a failure with its "error" text, or a request
// to ask again.
struct Answer {
  KD_result_t result = KD_RESULT_SUCCESS;
  std::string error;
  std::optional<std::string> value;
  bool again = false;
};

// S11 after its command: "000" and the selection.
KD_INTERNAL Answer read_confirm(std::string_view answer);
// S18 after its command: the status, FS, the value.
KD_INTERNAL Answer read_input(std::string_view answer);
// Z56 after its command: the status and the amount text.
KD_INTERNAL Answer read_input_amount(std::string_view answer);
// S13 after its command: the status; `values` are the list's values in order.
KD_INTERNAL Answer read_select(std::string_view answer, const std::vector<std::string>& values);
// S22 after its command: the status and a part of the signature (in value); again for more.
KD_INTERNAL Answer read_signature_part(std::string_view answer);
// The joined signature: the PNG's base64 after its data URI prefix.
KD_INTERNAL Answer read_signature(std::string_view text);
// The PIN answer, whole ("71" status KSN block, or "Z62" status): value is the PIN block, the
// KSN goes to `ksn`.
KD_INTERNAL Answer read_pin(std::string_view answer, std::string* ksn);

struct Keyed {
  std::string account;
  std::string expdate;  // MMYY
  std::optional<std::string> cv;
};
// S16 after its status: account FS expiry (YYMM), a separator, then optionally a byte and the
// card verification value.
KD_INTERNAL bool read_keyed(std::string_view fields, Keyed* out);

}  // namespace kd::xpi
