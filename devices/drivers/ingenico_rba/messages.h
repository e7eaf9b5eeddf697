#pragma once
// RBA message payloads <-> fields: pure functions (no device, no I/O), for the flows, the tests
// and the fuzz targets.
//
// A payload is printable text that begins with a two-digit id and a full stop ("00.", "11.");
// fields are separated by FS (0x1C), parts of a field by GS (0x1D).

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// "13." + the amount for transaction type `trantype` on a terminal of profile `p` at `version`;
// `placeholder` stands for a zero amount where the type asks for one. False for type 0.
KD_INTERNAL bool amount_message(const Profile& p, uint32_t trantype, uint64_t amount,
                                uint32_t version, uint64_t placeholder, std::string* out);
// The pole line: the type's name (null or empty: none), then " $" and the amount in dollars
// when it is not 0 ("$" alone without a name). Empty when there is nothing to show.
KD_INTERNAL std::string type_amount_text(const char* type_name, uint64_t amount);
// "28.90" + the variable id as six digits + the value.
KD_INTERNAL std::string write_variable(uint32_t var, std::string_view value);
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
