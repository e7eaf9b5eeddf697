#pragma once
// RBA message payloads <-> fields: pure functions (no device, no I/O), for the flows, the tests
// and the fuzz targets.
//
// A payload is printable text that begins with a two-digit id and a full stop ("00.", "11.");
// fields are separated by FS (0x1C), parts of a field by GS (0x1D).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drivers/ingenico_rba/profile.h"
#include "kbase/xml.h"
#include "kdevices/kd_load.h"

namespace kd::rba {

constexpr char kFs = 0x1C;
constexpr char kGs = 0x1D;
constexpr size_t kPrintChunk = 1015;

// ---- Text helpers ----

// The parts of `text` between `sep`, one at a time and without copying: an empty text gives one
// empty part.
class FieldReader {
 public:
  FieldReader(std::string_view text, char sep)
      : p_(text.data()), end_(text.data() + text.size()), sep_(static_cast<uint8_t>(sep)) {}
  // The next part into `*out`; false after the last.
  bool next(std::string_view* out) {
    if (p_ == nullptr) return false;
    const char* at = find(p_);
    *out = std::string_view(p_, static_cast<size_t>(at - p_));
    p_ = at == end_ ? nullptr : at + 1;
    return true;
  }

 private:
  // The first separator from `p` on, or end_. Fields are short: eight bytes are looked at
  // together, with no call per field.
  const char* find(const char* p) const {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    const uint64_t pattern = kOnes * sep_;
    while (end_ - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      w ^= pattern;
      if (((w - kOnes) & ~w & kHighs) != 0) break;
      p += 8;
    }
    while (p != end_ && static_cast<uint8_t>(*p) != sep_) ++p;
    return p;
  }

  const char* p_;
  const char* end_;
  uint8_t sep_;
};

// The parts of `text` between `sep` (an empty text gives one empty part).
KD_INTERNAL std::vector<std::string_view> split(std::string_view text, char sep);
// `text` without blanks (space, tab, CR, LF) at either end.
KD_INTERNAL std::string_view trim(std::string_view text);
// `text` cut to `width`, padded with `pad` on the right (left-justified) or the left.
KD_INTERNAL std::string justify(std::string_view text, size_t width, char pad, bool left);
// The first `n` characters as a decimal number; false when there are fewer or one is no digit.
KD_INTERNAL bool read_digits(std::string_view text, size_t n, uint64_t* out);
// Client text made safe for a payload: every byte below 0x20 removed.
KD_INTERNAL std::string client_text(std::string_view text);
// A long message cut into lines at its line feeds, each made safe as above.
KD_INTERNAL std::vector<std::string> client_lines(std::string_view text);

// ---- Readers ----

// The id of a payload: its first two characters as a decimal number; the third (the full stop)
// is consumed too. -1 when the payload is shorter or the two characters are not digits.
// `*body` gets the offset of the fields.
KD_INTERNAL int read_id(std::span<const uint8_t> payload, size_t* body);
// An 11. reply's status: its first two characters as a decimal number, -1 when unreadable.
KD_INTERNAL int read_status(std::string_view body);
// Whether an 11. status says the terminal is idle (00, 15, 99).
KD_INTERNAL bool status_is_idle(int status);

// ---- Builders ----

// The requests without fields: the status, the unit data, the reset, the reboot, the pole
// display's clear.
constexpr std::string_view kStatusRequest = "11.";
constexpr std::string_view kUnitDataRequest = "07.";
constexpr std::string_view kResetRequest = "00.0000";
constexpr std::string_view kRebootRequest = "97.";
constexpr std::string_view kPoleClearRequest = "15.8";
// The cancel of a card wait: "15.6" in the newer form, else the reset "00.00".
constexpr std::string_view emv_cancel_request(bool newer) { return newer ? "15.6" : "00.00"; }

// "13." + the amount for transaction type `trantype` on a terminal of profile `p` at `version`;
// `placeholder` stands for a zero amount where the type asks for one. False for type 0.
KD_INTERNAL bool amount_message(const Profile& p, uint32_t trantype, uint64_t amount,
                                uint32_t version, uint64_t placeholder, std::string* out);
// The pole line: the type's name (null or empty: none), then " $" and the amount in dollars
// when it is not 0 ("$" alone without a name). Empty when there is nothing to show.
KD_INTERNAL std::string type_amount_text(const char* type_name, uint64_t amount);
// "28.90" + the variable id as six digits + the value.
KD_INTERNAL std::string write_variable(uint32_t var, std::string_view value);
// "29.00" + the variable id as six digits: the variable's read.
KD_INTERNAL std::string read_variable(uint32_t var);
// The text on the message form's prompt line: "24.MSG.K3Z" FS "TPROMPTLINE1," and the text
// made safe.
KD_INTERNAL std::string display_text_request(std::string_view text);
// "24." and a form's name: the terminal shows the form.
KD_INTERNAL std::string form_request(std::string_view form);
// "63." and the path: the terminal's file facts of a form.
KD_INTERNAL std::string form_check_request(std::string_view path);
// "14." and the transaction type's code: 01 a purchase, activation or open tab; 03 a refund,
// reload, cash out, administrative or non-financial; a verification or balance inquiry 05 with
// `inquiry_05`, else 01; nothing after the full stop for any other type.
KD_INTERNAL std::string trantype_request(uint32_t trantype, bool inquiry_05);
// The contactless switch write: 8/1 "9" with contactless EMV, else "0".
KD_INTERNAL std::string cless_switch_request(bool cless);

// The AID processing write "60.": a 21/n row per AID of the profile, its PIN bypass by
// `bypass` (one per AID); the short rows' late bypass form from the profile's version on.
KD_INTERNAL std::string aid_processing_request(const Profile& p, uint32_t version,
                                               const std::vector<bool>& bypass);
// The read of every settings row's variable.
KD_INTERNAL std::string settings_read_request(std::span<const SettingRow* const> rows);
// The write of every settings row with its value (values[i] for rows[i]); the idle-screen row
// goes last and names `idle_form` (null: none).
KD_INTERNAL std::string settings_write_request(std::span<const SettingRow* const> rows,
                                               std::span<const std::string> values,
                                               const char* idle_form);

// ---- EMV requests ----

// The EMV status poll: "33.01.0000" and four empty fields.
KD_INTERNAL std::string emv_status_request();
// The EMV initialisation "33.00.0000": the steps the kernel stops at (null: the old form "F"),
// the 36000 ms limit.
KD_INTERNAL std::string emv_init_request(const char* steps);
// The answer to a 33.07: the terminal capabilities (9F33) as six hex digits.
KD_INTERNAL std::string emv_caps_request(std::string_view caps_hex);
// The EMV amount "33.09.0000" R: 9F02 as twelve digits.
KD_INTERNAL std::string emv_amount_request(uint64_t amount);
// "33.09.0000", the step letter and an empty field: resume ('R'), stop ('A') or quick remove
// ('J') the kernel.
KD_INTERNAL std::string resume_message(char letter);
// The EMV tag write "33.09.0000" T with the no-CVM capabilities (9F33 6008C8), or with the
// transaction type (9C) `type_hex` when it is not null.
KD_INTERNAL std::string emv_tags_request(const char* type_hex);
// The contactless configuration: "33.08.0000" C and the file the kernel reads.
KD_INTERNAL std::string emv_cless_config_request(bool pan_retrieval);
// The host's answer "33.04.0000": its tags (none: the field left out) and a closing FS.
KD_INTERNAL std::string emv_complete_request(std::string_view tags);
// The payment type "04.1": A debit, B credit, and the amount as nine digits.
KD_INTERNAL std::string payment_type_request(bool debit, uint64_t amount);
// A configuration variable by the digits of its group and index ("14", "5").
struct VariableId {
  std::string_view group;
  std::string_view index;
};
constexpr VariableId kSerialVariable = {"4", "10"};
constexpr VariableId kEncryptionVariable = {"91", "1"};
constexpr VariableId kRebootTimeVariable = {"7", "46"};
constexpr VariableId kTermidVariable = {"4", "13"};
constexpr VariableId kLoadidVariable = {"14", "3"};
constexpr VariableId kClessSwitchVariable = {"8", "1"};
// "61." + each variable as group GS index, FS between them; `closed` ends it with an FS too.
KD_INTERNAL std::string variable_read(std::initializer_list<VariableId> ids, bool closed = false);
// "60." + group GS index GS value; `closed` ends it with an FS.
KD_INTERNAL std::string variable_write(VariableId id, std::string_view value, bool closed = false);
// The credentials read: the user name (14/4) and password (14/5).
KD_INTERNAL std::string credentials_request();
// The credentials read of a terminal that may hold an API key: 14/4, 14/5 and its secret 14/6.
KD_INTERNAL std::string api_key_credentials_request();
// The MAC requests: "80.0" (generate, over `data` made safe) or "81.0" (verify, over the
// base64 of the data), then "1" and the key, or without a key (the terminal's own) "2" and
// `no_key_zeros` zeros.
KD_INTERNAL std::string mac_generate_request(std::string_view key, size_t no_key_zeros,
                                             std::string_view data);
KD_INTERNAL std::string mac_verify_request(std::string_view key, size_t no_key_zeros,
                                           std::string_view encoded);
// Bytes 0x00-0x1F become FF (byte + 0x20); FF becomes FF FF; others stay.
KD_INTERNAL std::vector<uint8_t> encode_8bit(std::span<const uint8_t> data);
// The data room of an upload chunk: the profile's room; without one 247 bytes on serial below
// its serial room version, else 4000.
KD_INTERNAL size_t upload_room(const Profile& p, bool serial, uint32_t version);
// The next 62. chunk of `left` into `msg`; `name` is the device file name on the first chunk
// and null afterwards; `seq` is the chunk counter (0 before the first). Answers the data bytes
// it took.
KD_INTERNAL size_t upload_chunk(std::span<const uint8_t> left, const char* name, bool archive,
                                size_t room, uint64_t* seq, std::string* msg);
// The next 91. chunk: `seq` 0 before the first. Answers the data bytes it took.
KD_INTERNAL size_t print_chunk(std::span<const uint8_t> left, uint64_t* seq, std::string* msg);
// Print data without STX and ETX (every other byte kept).
KD_INTERNAL std::vector<uint8_t> print_data(std::span<const uint8_t> data);
// The zero-padded text of value (else fallback) for width; false when both are empty or the
// padding would be above 30 characters.
KD_INTERNAL bool format_zero(const char* value, const char* fallback, size_t width,
                             std::string* out);

// ---- EMV configuration XML ----

// Adds <node tag="TAG">value</node> under `parent`: the value (else fallback) zero-formatted
// for width; with `money` the text (else fallback, else "0.00") is first turned into whole
// cents. False, and nothing added, when there is no value or it does not format.
KD_INTERNAL bool add_xml_node(K_xml_node_t* parent, const char* value, const char* fallback,
                              size_t width, const char* tag, bool money);
// The same with the value of a load record's field for an AID or RID.
KD_INTERNAL bool add_xml_node_field(const KD_load_t* load, K_xml_node_t* parent,
                                    KD_load_field_t field, const char* aid, const char* fallback,
                                    size_t width, const char* tag, bool money, bool contactless);

// ---- The message log ----

// The log text of one payload, sent (`to_device`) or received: card data masked and secret
// values written as lengths, by the message id.
KD_INTERNAL std::string message_log_text(bool to_device, std::span<const uint8_t> payload);

}  // namespace kd::rba
