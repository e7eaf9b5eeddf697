#pragma once
// TCPX messages and the VEGA EMV message set, pure: payload builders, the P1.6 packing of the
// binary ids, the classifier of received messages, the duplicate filter, VEGA TLVs to and from
// BER-TLV text, the display text formatter, version comparison and the masked data dump. No
// device, no I/O: the message I/O files, tests and fuzz targets call these.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kdevices/kd_enums.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::tcpx {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr char kFs = 0x1C;
constexpr char kRs = 0x1E;
constexpr size_t kDisplayColumns = 16;
constexpr int kDisplayLines = 4;

// ---- Text ----

// Client text bound for a payload: bytes below 0x20 (FS kept: it is the paragraph break) and
// 0x7F removed, so that no client text ends or forges a frame; 0x80-0xFF stay.
KD_INTERNAL std::string client_text(std::string_view text);
// `lines` display lines (1 to 4; any other value gives 4) of exactly 16 characters, each
// followed by `separator` unless it is 0. FS starts a new paragraph; each paragraph is wrapped
// greedily at 16 columns (a longer word cut) and every line centred, the odd blank on the right.
// When the paragraphs need more lines than there are, the whole text (FS read as a blank) is
// wrapped into the lines and what does not fit is dropped.
KD_INTERNAL std::string display_text(std::string_view text, int lines, char separator = 0);
// True when version `a` is older than `b` ("5.9" < "5.26", "5.26a" < "5.26" < "5.26.1").
KD_INTERNAL bool version_less(std::string_view a, std::string_view b);

// ---- TCPX messages ----

// Whether a message id carries P1.6-packed binary data ("F0", "F1").
KD_INTERNAL bool is_packed_id(std::string_view id);
KD_INTERNAL std::string p16_pack(std::span<const uint8_t> bytes);
KD_INTERNAL std::vector<uint8_t> p16_unpack(std::span<const uint8_t> text);
// id, '.', the payload (packed for the binary ids).
KD_INTERNAL std::vector<uint8_t> message(std::string_view id, std::span<const uint8_t> data);
KD_INTERNAL std::vector<uint8_t> message(std::string_view id, std::string_view text);
// STX, the message, ETX, LRC (XOR over message and ETX).
KD_INTERNAL std::vector<uint8_t> frame(std::span<const uint8_t> msg);
// A card message ("F0") before packing: u16 BE length, type, two zero bytes, sub-type, data.
KD_INTERNAL std::vector<uint8_t> card_payload(uint8_t type, uint8_t subtype,
                                              std::span<const uint8_t> data = {});

// Card message types and sub-types the driver sends.
constexpr uint8_t kCardInsertWait = 7;    // the chip slot's waits
constexpr uint8_t kCardHybridWait = 5;    // the hybrid reader's swipe or insert wait
constexpr uint8_t kCardCancelWait = 18;   // sub-type: cancel the pending wait
constexpr uint8_t kCardRemovalWait = 12;  // sub-type: answer once the card is out

// The payloads of the text requests.
KD_INTERNAL std::string datetime_payload(const std::tm& local);  // "6T": '1' YYYYMMDDhhmmss
KD_INTERNAL std::string display_payload(std::string_view text, bool key_answer);  // "58"
KD_INTERNAL std::string image_payload(uint32_t bitmap);                           // "6U"
KD_INTERNAL std::string beep_payload(bool hybrid);                                // "5B"

// ---- VEGA ----

constexpr size_t kVegaMaxData = 498;
constexpr size_t kVegaHeader = 34;  // an EMV request before its data
constexpr uint8_t kVegaOpen = 2;
constexpr uint8_t kVegaClose = 3;
constexpr uint8_t kVegaEmv = 4;
constexpr uint8_t kVegaAck = 5;
constexpr uint8_t kVegaAckErr = 6;
constexpr uint8_t kVegaStatusClosed = 4;  // an EMV request's status: the session was closed
constexpr uint8_t kScodeInit = 0;
// The rcodes of an EMV_INIT answer.
constexpr uint8_t kRcodeOkNoMac = 9;
constexpr uint8_t kRcodeAck = 10;
constexpr uint8_t kRcodeClessFail = 0x11;
constexpr uint8_t kRcodeClessFailNoMac = 0x12;
constexpr uint8_t kRcodeFail = 0xA1;
constexpr uint8_t kScodeStop = 17;
constexpr uint8_t kScodeVersions = 19;
constexpr uint8_t kRcodeUserCancelled = 0;
constexpr uint8_t kRcodeOk = 1;
constexpr uint8_t kRcodeCardRemoved = 0x9F;
constexpr uint8_t kRcodeNone = 0xFF;

KD_INTERNAL std::vector<uint8_t> vega_emv(uint8_t seq, uint8_t scode, uint8_t rcode,
                                          std::span<const uint8_t> data);
KD_INTERNAL std::vector<uint8_t> vega_ack(uint8_t seq);
KD_INTERNAL std::vector<uint8_t> vega_sync(uint8_t type);
// The VEGA type of "F1" data (its third byte); 0 when shorter.
KD_INTERNAL uint8_t vega_type(std::span<const uint8_t> data);
KD_INTERNAL const char* scode_text(uint8_t scode);
KD_INTERNAL const char* rcode_text(uint8_t rcode);
KD_INTERNAL const char* ack_error_text(uint8_t status);

// The answer to the engine's amount request: u16 LE length and the amount's decimal text, then
// a zero other amount the same way.
KD_INTERNAL std::vector<uint8_t> vega_amount(uint64_t amount);
// One VEGA TLV at `*pos` of `data` as BER-TLV text appended to `*text`; false (nothing written,
// `*pos` kept) when no whole element is there or its length cannot be written. `*value_at` is
// where its value starts in `*text`, `*value_hex_len` its hex length.
KD_INTERNAL bool read_vega_tlv(std::span<const uint8_t> data, size_t* pos, std::string* text,
                               size_t* value_at, size_t* value_hex_len);
// Every VEGA TLV of `data` as BER-TLV text; nullopt when none was read.
KD_INTERNAL std::optional<std::string> vega_tlvs_to_ber(std::span<const uint8_t> data);
// One tag of a conversion for its log line: tag, BER length text, value (hex).
struct TagText {
  std::string tag;
  std::string length;
  std::string value;
};
// BER-TLV text to VEGA TLVs appended to `*out`: a one-byte tag gets a zero byte before it, the
// length is u16 BE. Tags of another size (or values of 131072 hex digits and more) are left out
// and listed in `*ignored`; `*converted` lists the others. False for text that is not TLV.
KD_INTERNAL bool ber_to_vega(std::string_view tlv_text, std::vector<uint8_t>* out,
                             std::vector<TagText>* converted, std::vector<TagText>* ignored);
// A tag value as logs show it: card data and cardholder tags (5A, 56, 57, 9F6B, 5F20, 5F24,
// 9F1F, 9F20, 99) as "<N bytes>", every other value as it is.
KD_INTERNAL std::string tag_log_value(std::string_view tag, std::string_view hex);
// The host's answer to the engine's go-online request, BER-TLV text: with an 8A of 2 bytes, the
// DF16 table of the response codes that mean approval, decline and referral appended; else, or
// for text that is not TLV, the text as it is.
KD_INTERNAL std::string with_response_codes(std::string_view host_tlv);
// The BER length text of a value of `n` bytes.
KD_INTERNAL std::string ber_length(size_t n);

// ---- Received messages ----

enum class Kind : uint32_t { kGeneric = 0, kCard = 1, kSync = 2, kEmv = 3, kAck = 4 };

// The descriptor of a received message.
struct Msg {
  Kind kind = Kind::kGeneric;
  bool requeue = false;
  bool session_closed = false;
  char id[3] = {0, 0, 0};
  uint8_t code = 0;    // card: type; sync and ACK: VEGA type; EMV request: scode
  uint8_t status = 0;  // generic: status character; card: status; EMV request: rcode; ACK, sync
  uint8_t seq = 0;
};

// The sequence numbers the classifier reads and moves.
struct SeqState {
  uint8_t emv_seq = 0;  // of our next EMV request
  uint8_t dev_seq = 0;  // of the terminal's last EMV request
};

enum class Verdict : uint8_t {
  kTake,       // a message to hand on
  kRepeatEmv,  // the terminal's last EMV request again: ACK it again, drop it
  kRepeatAck,  // an ACK of the request before: drop it
  kFail,       // `code`, and the text: wrapped "<label> failed (<kind>): <reason>" or not
};

struct Classified {
  Verdict verdict = Verdict::kFail;
  Msg msg;
  size_t data_at = 0;    // where the message's data starts in the body
  bool ack_now = false;  // a new EMV request: its VEGA ACK goes out at once (`dev_seq` moved)
  KD_result_t code = 0;
  const char* kind_label = "";
  std::string reason;
  bool wrapped = true;
};

// Classifies a received message: its 2-character id and its body after the separator (unpacked
// for the binary ids).
KD_INTERNAL Classified classify(std::string_view id, std::span<const uint8_t> body, SeqState* seq);

// The duplicate filter's memory: the last accepted message and the last two sent.
struct DupState {
  bool has_last_rx = false;
  Msg last_rx;
  std::vector<uint8_t> last_rx_data;
  std::string prev_tx_id, last_tx_id;
  std::vector<uint8_t> prev_tx, last_tx;
};
enum class Dup : uint8_t { kNew, kDrop, kKeep };
// Whether a classified generic, card or sync message repeats the last accepted one and what to
// do with it; a new one becomes the last accepted.
KD_INTERNAL Dup duplicate_check(DupState* st, const Msg& msg, std::span<const uint8_t> body);
// Records a message sent through the framed layer (id, '.', payload as sent).
KD_INTERNAL void note_sent(DupState* st, std::string_view id, std::span<const uint8_t> msg);

// The data dump of "F0" and "F1" messages: "<label> (CONVERTED FROM P1.6):", then the bytes in
// hex, 16 to a line with their offset; card data shows as "<N bytes>" (the values of the masked
// tags in VEGA EMV data, track bytes of card messages).
KD_INTERNAL std::string dump_text(std::string_view label, std::string_view id,
                                  std::span<const uint8_t> data, bool from_device);

// ---- Answers of the open ----

// "5D" with "0": the application version (between "TPX/" and the next '/') and the key type
// character at offset 26 after the status; false when the answer does not hold them.
KD_INTERNAL bool read_key_answer(std::string_view after_status, std::string* appver, char* key);
// The version answer's data: "<major>.<minor as 2 digits or more>"; false for 13 bytes or less
// or no digits.
KD_INTERNAL bool read_kernel_version(std::span<const uint8_t> data, std::string* out);
// The load id of a "60" record: its first 64 characters cut at the first NUL.
KD_INTERNAL std::string read_loadid(std::string_view after_status);

}  // namespace kd::tcpx
