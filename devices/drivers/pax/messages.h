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

namespace kd::pax {

// The EMV tags the terminal is asked to return with a card read and an authorization request.
constexpr const char* kTagList =
    "4F508284959A9B9C5F245F2A5F2D5F349F029F039F069F099F109F129F1A9F1E9F219F269F279F339F349F359F3"
    "69F379F399F409F419F539F6EFF109F7C9F709F109F33";
constexpr uint64_t kAmountLimit = 100000000;  // amounts from this one up are refused

// Activation, reload, cashout, administrative and non financial need no online authorization.
KD_INTERNAL bool is_partial_emv(uint64_t trantype);
// Whether a text counts as true (yes, true, y, 1, on; any case).
KD_INTERNAL bool truthy(const char* text);

// The card request (A50).
struct CardRequest {
  uint64_t trantype = 0;
  uint64_t amount = 0;
  uint64_t interfaces = 0;
  bool keyed = false;
  uint64_t verify = 0;  // keyed entry: the EXP, CVV and ZIP bits
};
KD_INTERNAL std::string card_request_data(const CardRequest& r);
// Quick chip mode on (A04).
KD_INTERNAL std::string quick_chip_data();
// The authorization request (A40).
KD_INTERNAL std::string auth_request_data(uint64_t amount, bool pin_bypass);
// The completion (A42) for the host's answer (BER-TLV hex).
struct Completion {
  bool partial_emv = false;
  bool quick_chip = false;
  bool no_host_response = false;
  std::string host_icc;
};
KD_INTERNAL std::string completion_data(const Completion& c);
// Whether the host's authorization response code approves.
KD_INTERNAL bool host_approves(std::string_view code);
// Encrypted PIN entry (A28) for an account; the clear entry (A36) with its prompt.
KD_INTERNAL std::string pin_request_data(std::string_view account);
KD_INTERNAL std::string clear_pin_request_data(std::string_view prompt);

// A decimal field; false when empty, not all digits or too long.
KD_INTERNAL bool read_decimal(std::string_view text, uint64_t* out);

// The card read reply (A51) data, past the heading.
struct CardData {
  bool has_entry_mode = false;
  uint64_t entry_mode = 0;
  std::string track1, track2, account, masked, data_id;
  bool has_decision = false;
  uint64_t decision = 0;
  uint64_t pin_request = 0;
  std::string icc;
  std::string expiry, service, cvv, zip;
};
KD_INTERNAL CardData read_card_data(std::string_view data);
// Track 1 "|" track 2, the one present, or "".
KD_INTERNAL std::string track_text(const CardData& c);
// The track data of a read with track text: ";" masked "=" YYMM service "0?|" tracks; "" without.
KD_INTERNAL std::string e_trackdata(const CardData& c);
// The keyed account as data field and its format; empty for a read without account.
struct DataField {
  std::string field, format;
};
KD_INTERNAL DataField data_field(const CardData& c);

// The authorization reply (A41) data.
struct AuthReply {
  bool has_decision = false;
  uint64_t decision = 0;
  bool pin_bypassed = false;
  std::string pin, ksn, icc;
};
KD_INTERNAL AuthReply read_auth_reply(std::string_view data);
// The completion reply (A43) data.
struct CompletionReply {
  bool has_result = false;
  uint64_t result = 0;
  std::string icc;
};
KD_INTERNAL CompletionReply read_completion_reply(std::string_view data);
// The encrypted PIN reply (A29): the PIN block and KSN; false in `ok_*` when missing.
struct PinReply {
  bool has_pin = false, has_ksn = false;
  std::string pin, ksn;
};
KD_INTERNAL PinReply read_pin_reply(std::string_view data);

}  // namespace kd::pax

namespace kd::pax {

// The prompts' payloads. A button dialog (A06): a title and four buttons (an empty label for
// none).
KD_INTERNAL std::string button_dialog_data(std::string_view title,
                                           const std::vector<std::string>& buttons);
// A typed entry (A36): prompt, entry type, minimum and maximum length.
KD_INTERNAL std::string input_data(std::string_view prompt, int entry, int min, int max);
// The yes/no question (A56): the message (its first 32 characters), the long message (its
// first 3072), the yes and no labels.
KD_INTERNAL std::string confirm_data(std::string_view message, std::string_view long_message,
                                     std::string_view yes, std::string_view no);
// The print request (A60) and the card removal prompt (A44).
KD_INTERNAL std::string print_data(std::string_view text);
KD_INTERNAL std::string remove_card_data(std::string_view prompt);

// The card classes offered as buttons for the classes asked, in button order (at most four);
// each with the message number of its label.
struct ClassButton {
  uint64_t bit;
  int message;
};
KD_INTERNAL std::vector<ClassButton> card_class_buttons(uint64_t classes);
// The entry of an input type: its prompt's message number (0: the text "Input"), entry type and
// lengths.
struct InputRow {
  int message;
  int entry, min, max;
};
KD_INTERNAL InputRow input_row(uint64_t type);
// A choice of the select-amount dialog: "15%" for tips, "$20" otherwise.
KD_INTERNAL std::string amount_label(bool tip, uint64_t value);
// The buttons of the select-amount dialog for its entries (at most three are shown) and the
// other-label.
KD_INTERNAL std::vector<std::string> amount_buttons(bool tip, const std::vector<uint64_t>& entries,
                                                    std::string_view other);

}  // namespace kd::pax

namespace kd::pax {

// The signing prompt (A56) and the request for the point text from an offset (A08).
KD_INTERNAL std::string signature_prompt_data(std::string_view prompt);
KD_INTERNAL std::string signature_data_request(uint64_t offset);
// A chunk of the point text (A09): the total (read from the first chunk only) and the chunk.
struct SigChunk {
  bool has_total = false;
  uint64_t total = 0;
  std::string_view text;
};
KD_INTERNAL SigChunk read_sig_chunk(std::string_view data, bool first);

}  // namespace kd::pax

namespace kd::pax {

// The load id as the terminal's "Trailer" variable keeps it: five pieces of at most 32
// characters joined by US (empty pieces filling up); "" for an empty id.
KD_INTERNAL std::string format_loadid_for_save(std::string_view loadid);
// A read "Trailer" value as the load id: the pieces joined.
KD_INTERNAL std::string format_loadid_from_read(std::string_view value);
// Setting a terminal variable (A04) and reading one (A02).
KD_INTERNAL std::string set_variable_data(std::string_view name, std::string_view value);
KD_INTERNAL std::string get_variable_data(std::string_view name);
// The value of a variable reply (A03): up to the next FS, at most 255 characters.
KD_INTERNAL std::string read_variable_reply(std::string_view data);

}  // namespace kd::pax
