// EMV tag text <-> BER-TLV hex.

#include "drivers/ingenico_rba/tags.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "drivers/ingenico_rba/messages.h"
#include "kbase/ascii.hpp"
#include "kbase/hash_dict.h"
#include "kdevices/kd_enums.h"
#include "ktlv/tlv.h"

namespace kd::rba {
namespace {

// Turns the terminal's tag text into BER-TLV hex and back. On the way in, tags_to_tlv runs a
// Converter once: the encrypted-data tags go to the card data parsers first, then each item is
// split and its value lands either in a tag dictionary or in flags, result keys and an outcome.
// Contactless completion needs the finished dictionary and flags, so it runs after the last item
// and before the dictionary is written out. On the way out, tlv_to_rba_tags parses hex into a
// dictionary and formats the requested tags. Nothing is applied to a device here: effects are
// collected in TagOutput.
constexpr size_t kMaxTag = 15;
constexpr size_t kErrSize = 128;

// Gives the C dictionary a unique_ptr owner, so every early return frees it. unique_ptr does not
// call the deleter on null, so a failed parse needs no extra check here.
struct DictDeleter {
  void operator()(K_hash_dict_t* d) const { K_hash_dict_destroy(d); }
};
using Dict = std::unique_ptr<K_hash_dict_t, DictDeleter>;

// One row maps a code sent by the terminal to the text and result reported for it. The strings are
// literals, so a row can be handed around by pointer.
struct Outcome {
  const char* code;
  const char* text;
  KD_result_t result;
};

// clang-format off
constexpr Outcome kD1003[] = {
  {"A", "Approved", KD_RESULT_SUCCESS},
  {"D", "Declined by card", KD_RESULT_CARDDECLINE},
  {"C", "Complete", KD_RESULT_SUCCESS},
  {"E", "Error incompletion", KD_RESULT_DEVICE_ERROR},
  {"F", "FATAL ERROR", KD_RESULT_DEVICE_ERROR},
};

// FAILURE_ICC here stands for "FAILURE_CLESS on a contactless read, else FAILURE_ICC".
constexpr Outcome kD1010[] = {
  {"APBLK", "Application Blocked", KD_RESULT_CARDAPPBLOCKED},
  {"APNSL", "Application not selected", KD_RESULT_CARDAPPBLOCKED},
  {"ARRT", "Timed out", KD_RESULT_TIMEOUT},
  {"ARSF", "Authorization send failure", KD_RESULT_DEVICE_ERROR},
  {"CABLK", "Card/Application blocked", KD_RESULT_CARDAPPBLOCKED},
  {"CAN", "Canceled", KD_RESULT_CANCEL},
  {"CDIV", "Card data invalid", KD_RESULT_FAILURE_ICC},
  {"CDIVN", "Card data invalid", KD_RESULT_FAILURE_ICC},
  {"CEXP", "Card or application expired", KD_RESULT_EXPIRED},
  {"CNSUP", "Card not supported", KD_RESULT_UNSUPPORTEDCARD},
  {"CRPRE", "Card removed", KD_RESULT_CARDREMOVED},
  {"CRSF", "Confirmation response failed", KD_RESULT_DEVICE_ERROR},
  {"FATAL", "FATAL ERROR", KD_RESULT_DEVICE_ERROR},
  {"LGNSL", "Language not selected", KD_RESULT_DEVICE_ERROR},
  {"PINNE", "PIN not entered", KD_RESULT_DEVICE_ERROR},
  {"NOPINKEY", "The debit key is missing in the PIN encryption slot, and a PIN-entry transaction "
               "is attempted", KD_RESULT_DEVICE_ERROR},
  {"T2CF", "Track 2 invalid", KD_RESULT_BADREAD},
  {"TPSF", "Transaction preparation send failed", KD_RESULT_DEVICE_ERROR},
  {"UITMO", "Timeout", KD_RESULT_TIMEOUT},
  {"NOENCRYPT", "Device internal encryption failure", KD_RESULT_DEVICE_ERROR},
};
// clang-format on

template <size_t N>
const Outcome* find(const Outcome (&table)[N], std::string_view code) {
  // The comparison ignores case and covers the whole code, so "CDIV" does not match "CDIVN". Null
  // is a normal answer for an unlisted code, and outcome() turns it into a generic failure.
  for (const Outcome& o : table) {
    if (k::iequals(o.code, code)) return &o;
  }
  return nullptr;
}

// One item of the incoming text.
struct Item {
  // The tag is a copy because the TLV library wants a terminated string, while data is a view into
  // the caller's text and is valid only as long as that text.
  char kind;
  std::string tag;
  char type;
  std::string_view data;
};

// The driver tag's number: its hex digits as a number, so that leading zeros do not matter.
bool driver_tag(std::string_view tag, uint32_t* out) {
  if (tag.empty()) return false;
  // The sum is kept in 64 bits so that a value past 32 bits is noticed instead of wrapping:
  // "0000100E" gives 0x100E, while "100000000" is refused. On refusal *out is left untouched.
  uint64_t v = 0;
  for (char c : tag) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    v = (v << 4) | static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c))
                                              ? c - '0'
                                              : (std::toupper(static_cast<unsigned char>(c)) -
                                                 'A' + 10));
    if (v > 0xFFFFFFFFull) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

// A hex value of 9F06 whose first byte counts the bytes after it: that byte goes.
std::string_view strip_aid_length(std::string_view hex) {
  // Too short or odd-length text cannot hold a length byte plus data and is passed through.
  // "07A0000000041010" is 8 bytes and its first byte is 7, so the "07" goes; "A0000000041010" is 7
  // bytes and starts with 0xA0, not 6, so it stays whole.
  if (hex.size() < 4 || hex.size() % 2 != 0) return hex;
  const unsigned long first = std::strtoul(std::string(hex.substr(0, 2)).c_str(), nullptr, 16);
  if (first == hex.size() / 2 - 1) hex.remove_prefix(2);
  return hex;
}

// Folds a missing tag into an empty string, so callers test for absent and empty values in one
// step.
std::string value_of(const K_hash_dict_t* d, const char* tag) {
  const char* v = K_tlv_tag_get_data_raw(d, tag);
  return v ? v : "";
}

// These tags are matched in full here, while tags_parse_enc matches them as a prefix of the item.
bool encrypted_tag(std::string_view tag) {
  return k::iequals(tag, "FF1E") || k::iequals(tag, "FF1F") || k::iequals(tag, "FF21");
}

// Holds the state of one conversion and is meant for a single run(), since the dictionary and
// result_ are not reset. It keeps a reference to the input and a pointer to the output, so both
// must outlive it.
class Converter {
 public:
  Converter(const TagInput& in, TagOutput* out) : in_(in), out_(out) {}

  KD_result_t run(std::string_view text);

 private:
  // Records a fatal parse error and returns the code, so a caller can fail and return in one
  // statement. The log line carries the application's name, the error text does not.
  KD_result_t fail(const char* err, const char* log) {
    if (err) out_->err = err;
    out_->log.push_back({true, std::string(in_.profile->app) + " TLV parse error: " + log});
    return out_->code = KD_RESULT_DEVICE_ERROR;
  }
  bool read_item(std::string_view raw, Item* item, KD_result_t* failed);
  void driver(const Item& item);
  void emv(const Item& item);
  void outcome(const Outcome* row, std::string unknown_text);
  void cless_extras();
  void insert(const char* tag, std::string_view value, bool ascii);

  const TagInput& in_;
  TagOutput* out_;
  // Collects the EMV tags until run() writes them out; insert() fills it, and cless_extras() reads
  // it to see what the terminal left out.
  Dict dict_{K_tlv_create_empty()};
  // The latest non-success outcome from the driver tags. It is kept apart from parse errors, which
  // end the run at once, so a declined card still yields its TLV data.
  KD_result_t result_ = KD_RESULT_SUCCESS;
};

// Splits one item, which must not be empty. "T9F02:06:h000000000100" gives kind 'T', tag "9F02",
// type 'h' and data "000000000100"; the "06" is skipped without being checked. A missing colon, an
// empty tag name or one over kMaxTag characters fails the whole text. Empty data is accepted as
// long as the type character is there, as in "T57:00:h".
bool Converter::read_item(std::string_view raw, Item* item, KD_result_t* failed) {
  item->kind = raw[0];
  raw.remove_prefix(1);
  const size_t colon = raw.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > kMaxTag) {
    *failed = fail("TLV parse failure: Could not read tag name", "Could not read tag name");
    return false;
  }
  item->tag = std::string(raw.substr(0, colon));
  raw.remove_prefix(colon + 1);
  const size_t colon2 = raw.find(':');
  if (colon2 == std::string_view::npos || colon2 + 1 >= raw.size()) {
    *failed = fail("TLV parse failure: Could not read tag prefix",
                   "Could not read tag data type prefix");
    return false;
  }
  // The check above guarantees a character after the second colon, so this index is in range and
  // the substr below starts at the end of the text at the latest.
  item->type = raw[colon2 + 1];
  item->data = raw.substr(colon2 + 2);
  return true;
}

// A null row means the code was not in its table: the result is then GENERICFAIL with the caller's
// text. Of several failures the last one read wins, and a later success does not undo an earlier
// failure.
void Converter::outcome(const Outcome* row, std::string unknown_text) {
  KD_result_t code = KD_RESULT_GENERICFAIL;
  std::string text = std::move(unknown_text);
  if (row != nullptr) {
    code = row->result;
    if (code == KD_RESULT_FAILURE_ICC && in_.rfid) code = KD_RESULT_FAILURE_CLESS;
    text = row->text;
  }
  // The text follows the code: an approval after a decline leaves the decline's text.
  if (code != KD_RESULT_SUCCESS) {
    result_ = code;
    out_->err = std::move(text);
  }
}

// A value the TLV library refuses is logged and left out; the conversion goes on with the other
// tags. The copy gives the C interface a terminated string, which a string_view does not promise.
void Converter::insert(const char* tag, std::string_view value, bool ascii) {
  char err[kErrSize] = "";
  const std::string v(value);
  const bool ok = ascii ? K_tlv_tag_insert_ascii(dict_.get(), tag, v.c_str(), err, sizeof err)
                        : K_tlv_tag_insert_binary(dict_.get(), tag, v.c_str(), err, sizeof err);
  if (!ok) {
    out_->log.push_back({true, "Failed to parse TLV tag ('" + std::string(tag) + "'): " + err});
  }
}

void Converter::driver(const Item& item) {
  uint32_t tag = 0;
  // A name that is not a hex number is ignored, as is an unknown number in the switch below, so
  // unfamiliar driver tags do not fail the text.
  if (!driver_tag(item.tag, &tag)) return;
  const std::string_view v = item.data;
  // Anything other than exactly "0" counts as set, an empty value included.
  const bool set = v != "0";
  switch (tag) {
    case 0x0F11:
      // This tag only fills a gap: a 9F5B already in the dictionary is kept.
      if (K_tlv_tag_get_data_raw(dict_.get(), "9F5B") == nullptr) insert("9F5B", v, false);
      break;
    case 0x1000:
      out_->keys["accounttype"] = !v.empty() && v[0] == '1' ? "savings" : "checking";
      break;
    case 0x1002:
      if (set) out_->cvm_flags |= kCvmSignature;
      break;
    case 0x1003:
      // Under quick chip this outcome is ignored, while the codes of 0x1010 below still count.
      // Only the first character is looked up, so "Dxyz" reads as "D"; an empty value matches no
      // row and is reported with a blank.
      if (!in_.quick_chip) {
        const char c = v.empty() ? ' ' : v[0];
        outcome(find(kD1003, v.substr(0, 1)), std::string("UNKNOWN: D1003 '") + c + "'");
      }
      break;
    case 0x100E:
      if (!(in_.profile->card_language_tags && v == "0")) out_->languages.emplace_back(v);
      break;
    case 0x1010:
      outcome(find(kD1010, v), "UNKNOWN: D1010 '" + std::string(v) + "'");
      break;
    case 0x101B:
      if (set) out_->cvm_flags |= kCvmOnlinePin;
      break;
    case 0x101C:
      if (set) out_->cvm_flags |= kCvmNone;
      break;
    case 0x101D:
      if (set) out_->cvm_flags |= kCvmOnDevice;
      break;
    case 0x101E:
      // Repeated tags add up: a "1" followed by a "3" leaves both flags set, and cless_extras()
      // decides which takes precedence.
      if (v == "1") out_->cvm_flags |= kCvmOutcome1;
      if (v == "2") out_->cvm_flags |= kCvmOutcome2;
      if (v == "3") out_->cvm_flags |= kCvmOutcome3;
      break;
    default:
      break;
  }
}

void Converter::emv(const Item& item) {
  // The encrypted-data tags went to the card data parsers; their blocks are not EMV data.
  if (K_tlv_tag_type(item.tag.c_str()) == K_TLV_TAG_INVALID || encrypted_tag(item.tag)) return;
  if (item.type == 'h') {
    std::string_view hex = item.data;
    // The length byte is removed for hex data only; 9F06 sent as ASCII goes in as it came.
    if (k::iequals(item.tag, "9F06")) hex = strip_aid_length(hex);
    insert(item.tag.c_str(), hex, false);
  } else if (item.type == 'a') {
    insert(item.tag.c_str(), item.data, true);
    // The card's preferred languages, the first of which becomes the device's.
    if (in_.profile->card_language_tags && k::iequals(item.tag, "5F2D")) {
      out_->languages.emplace_back(item.data);
    }
  } else {
    // An unknown type costs just this tag: it is logged and the result stays as it was.
    out_->log.push_back({true, std::string("Unknown tag data type '") + item.type + "'"});
  }
}

// Fills in what a contactless read may leave out. The PIN step must come first, because it can
// change the flags from which 9F34 is worked out. Tags the terminal did send are kept, except a
// nonzero 95 after a PIN bypass.
void Converter::cless_extras() {
  uint32_t& flags = out_->cvm_flags;
  K_hash_dict_t* d = dict_.get();
  if (flags & kCvmOnlinePin) {
    const std::string tvr = value_of(d, "95");
    // Ten hex digits are the five bytes of the TVR, and digits 4 and 5 are its third byte. Bit
    // 0x08 there means that a PIN was required and a PIN pad was present but no PIN was entered,
    // as in "0000080000".
    const bool tvr_bypass = tvr.size() == 10 &&
                            (std::strtoul(tvr.substr(4, 2).c_str(), nullptr, 16) & 0x08) != 0;
    // An online PIN without a PIN block in 99 counts as bypassed too. If no other flag is left,
    // the read is treated as having no cardholder verification, which gives 1F below.
    if (value_of(d, "99").empty() || tvr_bypass) {
      flags &= ~kCvmOnlinePin;
      if (flags == 0) flags = kCvmNone;
      out_->keys["pinbypass"] = "yes";
      // Only a TVR with some bit set is replaced by zeros; a missing one is not created.
      if (!tvr.empty() && tvr.find_first_not_of('0') != std::string::npos) {
        insert("95", "0000000000", false);
      }
    }
  }
  if (value_of(d, "9F34").empty()) {
    out_->log.push_back({false, "Calculating 9F34 for contactless"});
    // Signature wins over online PIN, no CVM replaces both, and on-device verification adds 0x04
    // to whatever was chosen. Online PIN alone gives 0x02, on-device alone 0x04, and 0x1F stays
    // 0x1F.
    unsigned code = (flags & kCvmSignature) ? 0x1E : (flags & kCvmOnlinePin) ? 0x02 : 0;
    if (flags & kCvmNone) code = 0x1F;
    if (flags & kCvmOnDevice) code |= 0x04;
    const unsigned first = code ? code : 0x3F;
    const char* outcome = first == 0x1F ? "2" : "0";
    // With this profile rule the outcome the terminal reported in 101E replaces the default.
    // Outcomes 1 and 3 both become "1" and win over outcome 2.
    if (in_.profile->cvm_outcome_result && (flags & kCvmOnDevice)) {
      outcome = (flags & (kCvmOutcome1 | kCvmOutcome3)) ? "1" : (flags & kCvmOutcome2) ? "2" : "0";
    }
    char cvm[16];
    // Builds the three bytes of 9F34 from method, condition and result. Online PIN gives "020300",
    // no CVM "1F0302", on-device with outcome 1 under the profile rule "040301", and no known
    // method "3F0000".
    std::snprintf(cvm, sizeof cvm, "%02X0%s0%s", first, code ? "3" : "0", outcome);
    insert("9F34", cvm, false);
  }
  if (value_of(d, "9F53").empty()) {
    std::string aid = value_of(d, "4F");
    // 84 stands in for a missing 4F; with neither, the prefix test fails and no 9F53 is added.
    if (aid.empty()) aid = value_of(d, "84");
    if (k::istarts_with(std::string_view(aid).substr(0, kMaxTag), "A000000004")) {
      insert("9F53", std::string(1, in_.category_letter), true);
    }
  }
}

KD_result_t Converter::run(std::string_view text) {
  // A default text for the run; it is cleared at the end only if the result is SUCCESS, otherwise
  // a more exact message has replaced it by then.
  out_->err = "TLV parse failure";
  std::string enc_err;
  // Runs before any item is converted, so bad encrypted data ends the conversion with no TLV. Its
  // keys go straight into the output.
  if (tags_parse_enc(text, in_.encryption, in_.profile->enc_driver_tags_only, &out_->keys,
                     &out_->remove_trackdata, &enc_err) != KD_RESULT_SUCCESS) {
    out_->err = enc_err;
    out_->log.push_back({true, enc_err});
    return out_->code = KD_RESULT_DEVICE_ERROR;
  }
  size_t items = 0;
  FieldReader reader(text, kFs);
  std::string_view raw;
  while (reader.next(&raw)) {
    // Doubled or trailing separators give empty fields. Skipping them keeps read_item's
    // precondition, and they do not count as data for the check after the loop.
    if (raw.empty()) continue;
    ++items;
    Item item;
    KD_result_t failed;
    if (!read_item(raw, &item, &failed)) return failed;
    // Items of other kinds are ignored, but they must still be well formed and they count as data.
    if (item.kind == 'D') driver(item);
    if (item.kind == 'T') emv(item);
  }
  if (items == 0) {
    out_->err = "TLV parse failure: No data";
    out_->log.push_back({true, out_->err + ": No data"});
    return out_->code = KD_RESULT_DEVICE_ERROR;
  }
  if (in_.cless_extras && in_.emv_cless) cless_extras();
  // 8A is the EMV authorisation response code. It is taken out just before the output is built, so
  // a quick chip result does not carry one whatever the terminal sent.
  if (in_.quick_chip) K_tlv_tag_remove(dict_.get(), "8A");
  char err[kErrSize] = "";
  char* icc = K_tlv_output_tlv(0, dict_.get(), err, sizeof err);
  if (icc == nullptr) {
    out_->err = std::string("TLV parse failure: ") + err;
    out_->log.push_back({true, out_->err});
    return out_->code = KD_RESULT_DEVICE_ERROR;
  }
  // The library hands over a malloc'd string, so it is copied and then freed. It is stored even
  // when result_ is a decline or cancel, so the caller gets the card's data with the failure.
  out_->icc = icc;
  std::free(icc);
  if (result_ == KD_RESULT_SUCCESS) out_->err.clear();
  return out_->code = result_;
}

}  // namespace

// Resets *out first, so nothing from an earlier conversion survives. Keys, flags and log lines
// gathered before a failure stay in *out, so callers must look at the code before using them.
KD_result_t tags_to_tlv(std::string_view text, const TagInput& in, TagOutput* out) {
  *out = TagOutput{};
  const KD_result_t code = Converter(in, out).run(text);
  // The flows hold the text in a 128-byte buffer; a long device value is cut there.
  if (out->err.size() >= kErrSize) out->err.resize(kErrSize - 1);
  return code;
}

// Finds the blocks in one pass and calls the parser afterwards, so the tags may come in any order;
// of a repeated tag the last one counts. With no usable encryption kind or no text it succeeds and
// adds nothing.
KD_result_t tags_parse_enc(std::string_view text, uint32_t encryption, bool driver_tags_only,
                           ResultKeys* keys, bool* remove_trackdata, std::string* err) {
  if (encryption == kEncUnsupported || encryption == kEncNone || text.empty()) {
    return KD_RESULT_SUCCESS;
  }
  // The optionals tell an absent tag from one that is present but empty, which decides below
  // whether a parser is called at all.
  std::optional<std::string_view> ff1e, ff1f, ff21;
  FieldReader reader(text, kFs);
  std::string_view item;
  while (reader.next(&item)) {
    const char kind =
        item.empty() ? '\0' : static_cast<char>(std::toupper(static_cast<unsigned char>(item[0])));
    // An empty item has kind '\0' and is skipped here, so the substr(1) below always has a
    // character to drop. Unlike in Converter::run, a lower-case kind is accepted.
    if (kind != 'D' && (driver_tags_only || kind != 'T')) continue;
    const std::string_view tag = item.substr(1);
    std::optional<std::string_view>* slot = nullptr;
    if (k::istarts_with(tag, "FF1E")) slot = &ff1e;
    if (k::istarts_with(tag, "FF1F")) slot = &ff1f;
    if (k::istarts_with(tag, "FF21")) slot = &ff21;
    if (slot == nullptr) continue;
    // In "TFF1E:00:" the second colon is the last character, so the data start would lie one past
    // the end; the min() below brings it back and the value is empty.
    const size_t first = item.find(':');
    const size_t second = first == std::string_view::npos ? first : item.find(':', first + 1);
    // Past the second ':' and the data type character; an item without them holds nothing.
    *slot = second == std::string_view::npos ? std::string_view()
                                             : item.substr(std::min(item.size(), second + 2));
  }
  bool ok = true;
  if (encryption == kEncOnGuard) {
    // This kind reads its data from FF1F. An FF21 without it still calls the parser, with empty
    // text.
    if (ff1f || ff21) {
      ok = parse_enc_onguard(ff1f.value_or(std::string_view()), true, false, keys, err);
      if (ok) {
        // Clear tracks must not stand beside the encrypted data. The erase covers the keys
        // gathered here, and the flag tells the flow to drop the one it already holds.
        keys->erase("trackdata");
        *remove_trackdata = true;
      }
    }
  } else if (ff21) {
    // FF21 holds the encrypted block and is required; FF1E and FF1F go along as the masked tracks
    // 1 and 2 and may be missing. Without FF21 the function succeeds with no new keys.
    ok = parse_enc(encryption, *ff21, ff1e.value_or(std::string_view()),
                   ff1f.value_or(std::string_view()), keys, err);
  }
  return ok ? KD_RESULT_SUCCESS : KD_RESULT_DEVICE_ERROR;
}

// Emits tags in the order they were asked for. The first missing required tag ends the work and
// drops what was built so far, while a missing optional one is passed over.
std::optional<std::string> tlv_to_rba_tags(const char* tlv_hex, std::string_view wanted,
                                           std::string* err) {
  char buf[kErrSize] = "";
  Dict d(K_tlv_parse_tlv(tlv_hex ? tlv_hex : "", buf, sizeof buf));
  if (!d) {
    *err = buf;
    return std::nullopt;
  }
  std::string out;
  size_t asked = 0;
  FieldReader reader(wanted, '|');
  std::string_view name;
  while (reader.next(&name)) {
    const bool required = !name.empty() && name[0] == '*';
    if (required) name.remove_prefix(1);
    if (name.empty()) continue;
    // Counts names asked for, not tags found. A list of absent optional tags therefore succeeds
    // with an empty string, and only a list without any name is an error.
    ++asked;
    const std::string tag(name);
    const char* value = K_tlv_tag_get_data_raw(d.get(), tag.c_str());
    if (value == nullptr) {
      if (required) {
        *err = "required tag (" + tag + ") not found";
        return std::nullopt;
      }
      continue;
    }
    char len[24];
    // Two hex digits make a byte, so the length is half the text: "000000000100" gives "06" and
    // the item "T9F02:06:h000000000100". Two digits are the minimum; 256 bytes or more take three.
    std::snprintf(len, sizeof len, "%02zX", std::char_traits<char>::length(value) / 2);
    out.append("T").append(tag).append(":").append(len).append(":h").append(value).push_back(kFs);
  }
  if (asked == 0) {
    *err = "no tags requested";
    return std::nullopt;
  }
  // Each item was closed with an FS, so the last one is removed to leave separators only between
  // items.
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace kd::rba
