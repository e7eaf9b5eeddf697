#pragma once
// PAX payloads <-> fields, pure (no device, no I/O): the request payload, the response heading
// and its result, the device information reply, the display texts and the message log text.
//
// A request payload is "Axx" FS "1.44" [FS data]. A response, as the io layer hands it up, is
// its command, FS, then its fields: a 6-digit response code, FS, a message, FS, the data.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drivers/pax/profile.h"
#include "kdevices/kd_enums.h"

namespace kd::pax {

constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;
constexpr char kEot = 0x04;
constexpr char kAck = 0x06;
constexpr char kNak = 0x15;
constexpr char kFs = 0x1C;
constexpr char kUs = 0x1F;
constexpr size_t kFieldMax = 63;  // the longest field the readers keep

using Pairs = std::vector<std::pair<std::string, std::string>>;

// "cmd" FS "1.44", then FS and the data when there is any.
KD_INTERNAL std::string request_payload(std::string_view cmd, std::string_view data);
// Client text without the bytes that frame or separate PAX fields (STX, ETX, EOT, ACK, NAK, FS,
// US); CR and LF stay.
KD_INTERNAL std::string client_text(std::string_view text);

// The heading of a response: its code and message, and where its data fields begin.
struct Heading {
  bool has_code = false;  // six decimal digits were there
  uint64_t code = 0;
  std::string message;  // code not 0: the message, the rest of the body, or "Failure"
  size_t data = 0;      // offset of the first data field
};
KD_INTERNAL Heading read_heading(std::string_view body);

// What a non-zero response code means for the operation `name`.
struct Outcome {
  KD_result_t result = KD_RESULT_SUCCESS;
  std::string error;
  Pairs extras;  // result pairs besides "error"
  bool see_phone = false;
};
KD_INTERNAL Outcome code_outcome(std::string_view name, uint64_t code, std::string_view message);

// The device information reply (A01) read against the serial number already known ("" when
// none): what goes into the information, in order (also what was read before a failure), what
// goes into the result, and the display size.
struct DeviceInfoRead {
  KD_result_t result = KD_RESULT_SUCCESS;
  std::string error;
  Pairs info;
  Pairs result_pairs;
  bool has_display = false;
  uint64_t display_lines = 0;
  uint64_t line_width = 0;
};
KD_INTERNAL DeviceInfoRead read_device_info(std::string_view body, std::string_view known_serial);

// `text` cut into at most `max_lines` lines of at most `width` - 1 characters: at line feeds,
// then between words (a word longer than a line is cut); what does not fit is dropped.
KD_INTERNAL std::vector<std::string> wrap_lines(std::string_view text, uint64_t max_lines,
                                                uint64_t width);
// The show-message data of a display text of up to three lines: "\C" line 2, line 1, "\C"
// line 3 (a single space for a missing line), "N" and six empty fields.
KD_INTERNAL std::string display_data(const std::vector<std::string>& lines);
// The show-message data of the pole display.
KD_INTERNAL std::string pole_data(std::string_view text);

// A payload as the message log shows it: separators by name, and the fields that hold card data
// or secrets as "<N bytes>".
KD_INTERNAL std::string message_log_text(bool to_device, std::string_view payload);

}  // namespace kd::pax
