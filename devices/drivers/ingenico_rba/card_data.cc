// Readers of clear and encrypted card data.

#include "drivers/ingenico_rba/card_data.h"

#include <algorithm>
#include <cctype>

#include "drivers/ingenico_rba/messages.h"

namespace kd::rba {
namespace {

// Turns the text a terminal reports for a card into named result keys. read_card_reply splits a
// reply into exit type, entry mode and remaining data, card_exit_result judges that record, and
// read_card_data takes the data and picks a parser by encryption kind and separators. The On-Guard
// parser recognises data sent in clear and hands it to the clear parsers or to its own track
// split. The parsers walk the text with a Cursor and share the caller's key map and error text, so
// keys written before a failure stay there.
constexpr size_t kOnGuardHeader = 21;
// Like the header, the KSN is read with take(), so a shorter one fails instead of being clamped.
constexpr size_t kOnGuardKsn = 24;
constexpr const char* kEncParse = "Failed to parse data: Encrypted parse failure";

// Returns false in every case, so a caller can set the text and fail in one return statement.
bool fail_with(std::string* err, std::string text) {
  *err = std::move(text);
  return false;
}

// A cursor over device data: fixed-size reads fail past the end, device lengths are clamped.
class Cursor {
 public:
  // Holds a view and copies nothing: the pieces handed out point into the caller's data and are
  // valid only as long as it is.
  explicit Cursor(std::string_view s) : s_(s) {}
  std::string_view rest() const { return s_; }
  bool empty() const { return s_.empty(); }
  bool take(size_t n, std::string_view* out) {
    // A failed read leaves both the cursor and the output as they were.
    if (s_.size() < n) return false;
    *out = s_.substr(0, n);
    s_.remove_prefix(n);
    return true;
  }
  std::string_view take_clamped(size_t n) {
    std::string_view out = s_.substr(0, n);
    // Removes what was really taken, not n, which may be more than is left.
    s_.remove_prefix(out.size());
    return out;
  }
  bool digits(size_t n, size_t* out) {
    if (s_.size() < n) return false;
    size_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      // The cast matters: a negative char passed to isdigit is undefined behaviour.
      if (!std::isdigit(static_cast<unsigned char>(s_[i]))) return false;
      v = v * 10 + static_cast<size_t>(s_[i] - '0');
    }
    // Reached only when all n characters are digits, so a failed read consumes nothing. "07" gives
    // 7.
    s_.remove_prefix(n);
    *out = v;
    return true;
  }
  // A two-digit length and that many characters (clamped to what is left).
  bool field(std::string_view* out) {
    size_t n = 0;
    // When the length is not two digits the output keeps its old value, so callers that ignore the
    // result start from an empty view. "05AB" is accepted and gives "AB".
    if (!digits(2, &n)) return false;
    *out = take_clamped(n);
    return true;
  }
  // The text up to `c`, consumed with `c`; false (nothing consumed) when `c` is absent.
  bool until(char c, std::string_view* out) {
    const size_t at = s_.find(c);
    if (at == std::string_view::npos) return false;
    *out = s_.substr(0, at);
    s_.remove_prefix(at + 1);
    return true;
  }
  void skip(size_t n) { s_.remove_prefix(std::min(n, s_.size())); }

 private:
  std::string_view s_;
};

// Joins the tracks with their sentinels: "%" with tracks "A" and "C" gives "%A?;C?". An empty
// track adds nothing, so a result of "" tells callers that neither was present.
std::string tracks_text(std::string_view t1, std::string_view t2, const char* t1_start) {
  std::string out;
  if (!t1.empty()) out.append(t1_start).append(t1).push_back('?');
  if (!t2.empty()) out.append(";").append(t2).push_back('?');
  return out;
}

// TransArmor and TDES DUKPT: which masked tracks go into the joined text.
bool track_choice(Cursor* c, std::string_view* ff1e, std::string_view* ff1f, ResultKeys* keys,
                  std::string* err) {
  size_t n = 0;
  if (!c->digits(1, &n)) return fail_with(err, kEncParse);
  // 1 keeps track 1 alone and 2 keeps track 2 alone; another digit leaves both in.
  if (n == 1) *ff1f = {};
  if (n == 2) {
    // The name is taken before track 1 is emptied, since the joined text will no longer carry it.
    extract_cardholdername(*ff1e, keys);
    *ff1e = {};
  }
  return true;
}

// Reads the fixed header, builds the masked card text from it, then lets a one-digit flag decide:
// 1 means an encrypted block follows, another digit means clear fields. The masked text is used
// only in the encrypted case, but the name field that goes into it has to be consumed before the
// flag can be reached.
bool encrypted_onguard(std::string_view payload, bool full, ResultKeys* keys, std::string* err) {
  Cursor c(payload);
  std::string_view h;
  if (!c.take(kOnGuardHeader, &h)) return fail_with(err, "failed to read masked data");
  size_t pan_len = 0;
  // A second cursor over the header slice checks the two digits without moving the main one.
  Cursor len(h.substr(10, 2));
  if (!len.digits(2, &pan_len) || pan_len == 0) {
    return fail_with(err, "failed to determine PAN length");
  }
  const std::string_view tail = h.substr(13, 8);
  // Eight zeros in place of the expiry part select the track 1 form, with "%B" and "^" around the
  // name; otherwise the track 2 form with ";" and "=" is built.
  const bool track1_style = tail == "00000000";
  std::string masked;
  if (full) masked = track1_style ? "%B" : ";";
  masked.append(h.substr(0, 6));
  // The header carries the first six and the last four digits; zeros fill the middle. A length of
  // 16 adds 6 zeros, and one of 10 or less adds none, which also keeps the subtraction from
  // wrapping.
  if (pan_len > 10) masked.append(pan_len - 10, '0');
  masked.append(h.substr(6, 4));
  // Keyed data gets no track text; the expiry is turned from YYMM into MMYY, so "2512" becomes
  // "1225".
  if (!full) {
    (*keys)["expdate"] = std::string(h.substr(15, 2)).append(h.substr(13, 2));
  } else {
    std::string_view name;
    if (!c.field(&name)) return fail_with(err, "failed to read masked data");
    if (track1_style) {
      // An empty name becomes "/", so the part between the two "^" is never empty.
      masked.append("^").append(name.empty() ? std::string_view("/") : name).append("^");
    } else {
      // The track 2 form has no place for a name, so it goes out under its own key.
      if (!name.empty()) (*keys)["cardholdername"] = std::string(name);
      masked.push_back('=');
    }
    masked.append(tail).push_back('?');
  }
  size_t e = 0;
  if (!c.digits(1, &e)) {
    return fail_with(err, "OnGuard data format error: Payload data not present or invalid");
  }
  if (e != 1) {
    if (full) {
      std::string_view t1, t2;
      // The results are ignored on purpose of the check below: a field that cannot be read leaves
      // its view empty, and only two empty tracks are an error.
      c.field(&t1);
      c.field(&t2);
      std::string text = tracks_text(t1, t2, "%B");
      if (text.empty()) return fail_with(err, "Trackdata not returned");
      (*keys)["trackdata"] = std::move(text);
    } else {
      std::string_view account;
      if (!c.field(&account) || account.empty()) {
        return fail_with(err, "Missing unencrypted On-Guard account");
      }
      c.skip(1);
      (*keys)["account"] = std::string(account);
    }
    return true;
  }
  const std::string_view rest = c.rest();
  const size_t b = rest.find('B');
  // Looks at what follows the first "B", or at nothing when the rest is empty. Only zeros, or no
  // characters, count as no data. An empty rest therefore ends here, and front() below has a
  // character to read.
  if (b != std::string_view::npos || rest.empty()) {
    const std::string_view after = b == std::string_view::npos ? rest : rest.substr(b + 1);
    if (after.find_first_not_of('0') == std::string_view::npos) {
      return fail_with(err, "Invalid data returned (all 0's). Possible track 1 only read");
    }
  }
  if (rest.front() != 'B') return fail_with(err, std::string("Invalid IC data format: ") + rest[0]);
  c.skip(1);
  std::string_view ksn, enc, skipped;
  if (!c.take(kOnGuardKsn, &ksn)) return fail_with(err, "Failed to read KSN: invalid length");
  if (!c.field(&enc) || enc.empty()) {
    return fail_with(err, "Failed to read encrypted card data: empty");
  }
  // Two more length-prefixed fields may follow; they are stepped over and their absence is not an
  // error.
  c.field(&skipped);
  c.field(&skipped);
  (*keys)["e_id"] = std::string("OnGuard|").append(ksn);
  (*keys)[full ? "e_trackdata" : "e_account"] = masked.append("|").append(enc);
  return true;
}

}  // namespace

std::string join_masked(std::string_view track1, std::string_view track2,
                        std::string_view block) {
  // An empty result is how parse_enc notices that the masked tracks or the block were missing.
  if ((track1.empty() && track2.empty()) || block.empty()) return {};
  return std::string(track1).append(track2).append("|").append(block);
}

void extract_cardholdername(std::string_view track1, ResultKeys* keys) {
  const size_t a = track1.find('^');
  if (a == std::string_view::npos) return;
  const size_t b = track1.find('^', a + 1);
  // Two adjacent "^" hold no name, so no key is written. "B1^DOE/J^25" gives "DOE/J".
  if (b == std::string_view::npos || b == a + 1) return;
  (*keys)["cardholdername"] = std::string(track1.substr(a + 1, b - a - 1));
}

// Collects both values in locals and writes them together at the end, so a failure leaves neither
// key behind. A cardholder name written by track_choice may remain.
bool parse_enc(uint32_t encryption, std::string_view data, std::string_view ff1e,
               std::string_view ff1f, ResultKeys* keys, std::string* err) {
  Cursor c(data);
  std::string e_trackdata, e_id;
  std::string_view part;
  switch (encryption) {
    case kEncVeilstrand:
      // The block comes first and the id after the colon. Without a colon the whole text is the
      // block, and the empty id then ends in the "Missing e_id" error below.
      if (c.until(':', &part)) {
        e_trackdata = join_masked(ff1e, ff1f, part);
        if (!c.empty()) e_id = std::string("Veilstrand|").append(c.rest());
      } else {
        e_trackdata = join_masked(ff1e, ff1f, data);
      }
      break;
    case kEncTransArmor:
      // Block, colon, track digit, one separator, id: "AB:1:77" gives the block "AB" joined to
      // track 1 and the id "TransArmor|77".
      if (!c.until(':', &part)) return fail_with(err, kEncParse);
      if (!track_choice(&c, &ff1e, &ff1f, keys, err)) return false;
      e_trackdata = join_masked(ff1e, ff1f, part);
      c.skip(1);
      if (!c.empty()) e_id = std::string("TransArmor|").append(c.rest());
      break;
    case kEncDukpt:
    case kEncOnGuardSde: {
      if (!c.until(':', &part)) return fail_with(err, kEncParse);
      // Here the id comes before the block, the reverse of TransArmor.
      if (!part.empty()) e_id = std::string("Veilstrand|").append(part);
      if (!track_choice(&c, &ff1e, &ff1f, keys, err)) return false;
      std::string_view skipped;
      // The first call consumes the colon right after the track digit, the second a field that is
      // not used. In "K1:2:x:ABCD" the block is then "ABCD".
      if (!c.until(':', &skipped) || !c.until(':', &skipped)) return fail_with(err, kEncParse);
      e_trackdata = join_masked(ff1e, ff1f, c.rest());
      break;
    }
    case kEncOnGuard:
      // This kind has its own parser; read_card_data sends it there before parse_enc is reached.
      return fail_with(err, kEncParse);
    default:
      return fail_with(err, "Failed to parse data: Unsupported encryption type");
  }
  if (e_trackdata.empty()) return fail_with(err, "Missing e_trackdata as part of encrypted data");
  if (e_id.empty()) return fail_with(err, "Missing e_id as part of encrypted data");
  (*keys)["e_trackdata"] = std::move(e_trackdata);
  (*keys)["e_id"] = std::move(e_id);
  return true;
}

bool parse_enc_onguard(std::string_view data, bool full, bool verify_exp, ResultKeys* keys,
                       std::string* err) {
  if (data.empty()) return fail_with(err, "Missing OnGuard account information: Empty");
  // A closing FS together with one of these first characters marks data sent in clear.
  const char first = data.front();
  if ((std::isdigit(static_cast<unsigned char>(first)) || first == kFs || first == 'B' ||
       first == 'M') &&
      data.back() == kFs) {
    if (!full) return parse_clear_keyed(data, verify_exp, keys, err);
    Cursor c(data);
    std::string_view t1, t2;
    c.until(kFs, &t1);
    // With a single FS in the data there is no second separator, and track 2 is whatever is left.
    if (!c.until(kFs, &t2)) t2 = c.rest();
    std::string text = tracks_text(t1, t2, "%");
    if (text.empty()) return fail_with(err, "Could not read trackdata");
    (*keys)["trackdata"] = std::move(text);
    return true;
  }
  // Whatever precedes the last FS is dropped; the block starts after it.
  const size_t last_fs = data.rfind(kFs);
  const std::string_view payload =
      last_fs == std::string_view::npos ? data : data.substr(last_fs + 1);
  if (payload.empty()) {
    return fail_with(err, "OnGuard data format error: Payload data not present or invalid");
  }
  if (full) {
    const size_t eq = payload.find('=');
    // In the encrypted layout the 21-character header and the two-digit name length fill indexes 0
    // to 22, so an "=" this early, or a "^" at all, is taken as a clear track.
    if (payload.find('^') != std::string_view::npos || (eq != std::string_view::npos && eq < 24)) {
      return parse_clear_swipe(payload, keys, err);
    }
  } else if (payload.size() < 23 || payload[22] != 'B') {
    return parse_clear_keyed(payload, verify_exp, keys, err);
  }
  return encrypted_onguard(payload, full, keys, err);
}

bool parse_clear_keyed(std::string_view data, bool verify_exp, ResultKeys* keys,
                       std::string* err) {
  Cursor c(data);
  std::string_view account;
  // Drops an optional part before the first FS; the next read overwrites the view, so its content
  // is not used.
  c.until(kFs, &account);
  if (!c.until('=', &account) || account.empty()) return fail_with(err, "Could not read account");
  (*keys)["account"] = std::string(account);
  // The account is already stored here, so a missing expiry fails the call but leaves that key in
  // the map.
  if (!verify_exp) return true;
  std::string_view yymm;
  if (!c.take(4, &yymm)) return fail_with(err, "Could not read expdate");
  // "0000" means no expiry and writes no key; "2512" is stored as "1225".
  if (yymm != "0000") (*keys)["expdate"] = std::string(yymm.substr(2, 2)).append(yymm.substr(0, 2));
  return true;
}

bool parse_clear_swipe(std::string_view data, ResultKeys* keys, std::string* err) {
  if (data.empty()) return fail_with(err, "Could not read trackdata");
  // The "^" test comes first, so text holding both separators is taken as track 1.
  if (data.find('^') != std::string_view::npos) {
    (*keys)["trackdata"] = std::string("%").append(data).append("?");
  } else if (data.find('=') != std::string_view::npos) {
    (*keys)["trackdata"] = std::string(";").append(data).append("?");
  } else {
    return fail_with(err, "Could not read trackdata: Data present but no tracks");
  }
  return true;
}

// ---- The card-read reply ----

bool read_card_reply(std::string_view body, uint32_t encryption, CardReply* out,
                     CardFailure* fail) {
  *out = CardReply{};
  if (body.empty()) {
    *fail = {KD_RESULT_DEVICE_ERROR, "Could not parse card entry response"};
    return false;
  }
  out->exit = body[0];
  // A body of one character is still a success here. The mode stays 0, and card_exit_result
  // rejects that for exit "0".
  if (body.size() < 2) return true;
  out->mode = body[1];
  // A view into the body: the reply must not outlive the text it was read from.
  out->rest = body.substr(2);
  switch (out->mode) {
    case 'Q':
      out->quick_chip = true;
      [[fallthrough]];
    case 'S':
    case 'Z':
      out->icc = true;
      break;
    case 'q':
      out->quick_chip = true;
      [[fallthrough]];
    case 'E':
      // Contactless EMV sets the chip flag as well, so code that tells a tap from an inserted card
      // has to test rfid.
      out->rfid = out->emv_cless = out->icc = true;
      // Without encryption an EMV tap is not marked as carrying card data to parse.
      out->has_card_data = encryption != kEncNone;
      break;
    case 'C':
      out->rfid = true;
      out->has_card_data = true;
      break;
    case 'M':
      out->has_card_data = true;
      break;
    default:
      break;
  }
  // Must come after the switch, and makes exit "I" count as a chip failure whatever the mode: with
  // mode "C" the result is "Tap Failed", not "Bad read".
  if (out->exit == 'I') out->icc = true;
  return true;
}

CardFailure card_exit_result(const CardReply& r) {
  switch (r.exit) {
    case '0':
      if (r.mode == 0) return {KD_RESULT_DEVICE_ERROR, "Could not parse card entry mode"};
      // "M" sets neither flag, so it has to be named here to pass as a known mode.
      if (!r.icc && !r.rfid && r.mode != 'M') {
        return {KD_RESULT_DEVICE_ERROR,
                std::string("Unsupported entry mode (") + r.mode + ") returned"};
      }
      return {};
    case '1':
    case 'I':
      // Exit "1" with mode "C" ends here, since that mode sets rfid but not icc.
      if (!r.icc) return {KD_RESULT_BADREAD, "Bad read"};
      // Tested before the chip failure because a contactless EMV read has both flags set.
      if (r.rfid) return {KD_RESULT_FAILURE_CLESS, "Tap Failed"};
      return {KD_RESULT_FAILURE_ICC, "ICC Failure"};
    case '2':
      return {KD_RESULT_CANCEL, "Canceled"};
    case '4':
    case '5':
      return {KD_RESULT_CLESS_OVERLIMIT, "Over Contactless Limit"};
    case '7':
      return {KD_RESULT_DEVICE_ERROR, "Device encryption failed"};
    case '9':
      return {KD_RESULT_BADREAD, "Bad read"};
    case 'B':
      return {KD_RESULT_CARDAPPBLOCKED, "Card application blocked"};
    case 'N':
      return {KD_RESULT_UNSUPPORTEDCARD, "No AID match"};
    case 'R':
      return {KD_RESULT_DEVICENOTLOADED, "Card reader is disabled"};
    case 'X':
      return {KD_RESULT_CARDAPPBLOCKED, "Card blocked"};
    default:
      return {KD_RESULT_DEVICE_ERROR, std::string("Unsupported response (") + r.exit + ") returned"};
  }
}

bool read_card_data(uint32_t encryption, std::string_view rest, ResultKeys* keys,
                    CardFailure* fail) {
  auto device_error = [fail](std::string text) {
    *fail = {KD_RESULT_DEVICE_ERROR, std::move(text)};
    return false;
  };
  std::string err;
  const bool has_colon = rest.find(':') != std::string_view::npos;
  // Goes first, because the On-Guard parser looks for clear data itself and needs no colon.
  if (encryption == kEncOnGuard) {
    if (parse_enc_onguard(rest, true, false, keys, &err)) return true;
    return device_error(err);
  }
  // The colon tells encrypted data from clear: without one, these kinds fall through to the clear
  // tracks at the end.
  if (has_colon && (encryption == kEncVeilstrand || encryption == kEncTransArmor ||
                    encryption == kEncDukpt || encryption == kEncOnGuardSde)) {
    Cursor c(rest);
    std::string_view t1, t2;
    // Exactly two separators are accepted; a third would leave the start of the block in doubt.
    if (!c.until(kFs, &t1) || !c.until(kFs, &t2) || c.rest().find(kFs) != std::string_view::npos) {
      return device_error("Track splitting failure");
    }
    if (c.empty()) return device_error("Encrypted track empty");
    if (parse_enc(encryption, c.rest(), t1, t2, keys, &err)) return true;
    return device_error(err);
  }
  // A kind with no parser here, such as 0, is refused when the data has a colon, so it is not
  // reported as clear tracks.
  if (has_colon && encryption != kEncNone) {
    return device_error("track encryption failure (" + std::to_string(encryption) + ")");
  }
  Cursor c(rest);
  std::string_view t1, t2;
  // Missing separators are tolerated: with none the whole text is track 1, with one the remainder
  // is track 2.
  if (!c.until(kFs, &t1)) {
    t1 = c.rest();
  } else if (!c.until(kFs, &t2)) {
    t2 = c.rest();
  }
  std::string text = tracks_text(t1, t2, "%");
  if (text.empty()) return device_error("Trackdata is empty");
  (*keys)["trackdata"] = std::move(text);
  return true;
}

}  // namespace kd::rba
