// XPI payloads, pure.

#include "drivers/xpi/messages.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "kbase/card_mask.hpp"
#include "kbase/codec.hpp"
#include "kbase/hash_dict.h"
#include "ktlv/tlv.h"

namespace kd::xpi {
namespace {

// Builds XPI request bodies and frames, and turns answer bytes into fields, error texts and log
// lines. Answers mostly begin with a two-digit status: read_status reads it, and status_outcome
// maps it to a result through a table row. The larger readers check the status first, then cut the
// rest at FS or at fixed positions, and report trouble in the result and error of the struct they
// return. Encrypted card data goes from read_enc_data through take_items into an EncData, from
// which enc_value makes the key and value to report. The functions share no state, so they can be
// called in any order.
bool msg_is_digit(char c) { return c >= '0' && c <= '9'; }

// The format may consume one long long at most, as with %lld. Text past 159 characters is cut off
// by the buffer size.
std::string msg_formatted(const char* fmt, long long value) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, value);
  return buf;
}

// Empty parts are kept, so positions stay meaningful: "a,,b" gives three parts, and an empty text
// gives one empty part. The parts are views and live only as long as the text behind them.
std::vector<std::string_view> msg_split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  for (;;) {
    const size_t next = text.find(sep, at);
    if (next == std::string_view::npos) {
      parts.push_back(text.substr(at));
      return parts;
    }
    parts.push_back(text.substr(at, next - at));
    at = next + 1;
  }
}

std::string_view msg_trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A number of `width` ASCII digits at the start of `text`, or kMissing.
int64_t msg_read_digits(std::string_view text, size_t width) {
  if (text.size() < width) return kMissing;
  int64_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    // One non-digit among the first width characters voids the whole number; characters after them
    // are not looked at, so "07AB" with width 2 gives 7.
    if (!msg_is_digit(text[i])) return kMissing;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// The payload tags of the encrypted card data.
constexpr uint32_t kTagTrack1 = 0xDF9051;
// Tags are compared as three bytes read big-endian, so the bytes DF 90 52 match this value.
constexpr uint32_t kTagTrack2 = 0xDF9052;
constexpr uint32_t kTagAccount = 0xDF9053;
constexpr uint32_t kTagIccTrack2 = 0xDF9020;
constexpr uint32_t kTagExpiry = 0xDF9003;
constexpr uint32_t kTagCv = 0xDF9004;
constexpr uint32_t kTagName = 0xDF9008;
constexpr uint8_t kPayloadFormat[] = {0x02, 0x00, 0x00, 0x00};

// Takes the items of a decoded payload into `enc`, hiding each value in its masked copy.
void take_items(std::span<const uint8_t> items, size_t first, EncData* enc) {
  // The position runs within items, while first is the offset of items inside masked_payload; the
  // sum of both finds the byte to hide.
  size_t at = 0;
  bool taken = false;  // an encrypted value was taken
  while (at + 4 <= items.size()) {
    const uint32_t tag =
        (uint32_t{items[at]} << 16) | (uint32_t{items[at + 1]} << 8) | items[at + 2];
    size_t len = items[at + 3];
    at += 4;
    // Long form of the length: the low seven bits say how many length bytes follow. 82 01 00 means
    // two bytes, giving 256.
    if (len >= 0x80) {
      const size_t count = len & 0x7F;
      if (count > sizeof(size_t) || at + count > items.size()) return;
      len = 0;
      for (size_t i = 0; i < count; ++i) len = (len << 8) | items[at + i];
      at += count;
    }
    // Compared by subtraction, since at plus a huge length could wrap around and pass the check.
    // An item that runs past the end stops the reading, and the values taken so far are kept.
    if (len > items.size() - at) return;
    if (len == 0) continue;
    const std::string value(reinterpret_cast<const char*>(items.data() + at), len);
    // Done before the tag is looked at, so the values of unknown tags are hidden as well.
    for (size_t i = 0; i < len; ++i) enc->masked_payload[first + at + i] = '*';
    at += len;
    switch (tag) {
      case kTagTrack1:
        // Track 1 is used only when no other encrypted value came before it, while either form of
        // track 2 replaces what is there. Track 1 followed by track 2 therefore ends as kTrack2.
        if (taken) break;
        enc->encrypted = value;
        enc->kind = EncKind::kTrack1;
        taken = true;
        break;
      case kTagTrack2:
        enc->encrypted = value;
        enc->kind = EncKind::kTrack2;
        taken = true;
        break;
      case kTagAccount:
        // Kept apart from encrypted and without setting taken, so a track 1 that comes later is
        // still stored.
        enc->account_value = value;
        enc->kind = EncKind::kAccount;
        break;
      case kTagIccTrack2:
        enc->encrypted = value;
        enc->kind = EncKind::kIccTrack2;
        taken = true;
        break;
      case kTagExpiry: {
        std::string e = value;
        if (e.size() >= 4) {
          // Swaps the first two characters with the next two, turning year-month into month-year:
          // 2512 becomes 1225. Shorter values stay as they came.
          std::swap(e[0], e[2]);
          std::swap(e[1], e[3]);
        }
        enc->expdate = e;
        break;
      }
      case kTagCv:
        enc->cv = value;
        break;
      case kTagName:
        enc->cardholdername = value;
        break;
      default:
        break;
    }
  }
}

}  // namespace

uint8_t lrc(std::span<const uint8_t> bytes) noexcept {
  uint8_t v = 0;
  for (uint8_t b : bytes) v ^= b;
  return v;
}

std::vector<uint8_t> frame(std::span<const uint8_t> body) {
  std::vector<uint8_t> out;
  out.reserve(body.size() + 3);
  out.push_back(kStx);
  out.insert(out.end(), body.begin(), body.end());
  out.push_back(kEtx);
  // The STX is skipped because the check byte covers only body and ETX. The one-byte body 41 gives
  // 02 41 03 42.
  out.push_back(lrc(std::span(out).subspan(1)));
  return out;
}

std::string request_body(std::string_view command, std::string_view data, bool with_length) {
  if (with_length && data.size() > 0xFFFF) return std::string();
  std::string body(command);
  if (with_length) {
    // High byte first: 300 data bytes are announced as 01 2C.
    body.push_back(static_cast<char>(data.size() >> 8));
    body.push_back(static_cast<char>(data.size() & 0xFF));
  }
  body.append(data);
  return body;
}

// These bytes have a meaning on the line, so one left in client text could end a frame early or
// split a field in two.
std::string clean_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<uint8_t>(c);
    if (b == kStx || b == kEtx || b == kEot || b == kAck || b == kNak ||
        b == static_cast<uint8_t>(kFs)) {
      continue;
    }
    out.push_back(c);
  }
  return out;
}

void append_display_message(std::string* out, std::string_view text, size_t lines, size_t width,
                            bool no_wrap) {
  if (out == nullptr || lines == 0 || width == 0) return;
  size_t written = 0;
  size_t pos = 0;
  while (pos < text.size() && written < lines) {
    const std::string_view rest = text.substr(pos);
    size_t cut = rest.size();
    if (rest.size() > width) {
      cut = width;
      if (!no_wrap) {
        // Looks for the last space within the width. At width 16, "PLEASE INSERT CARD" is cut at
        // position 13 into "PLEASE INSERT" and "CARD". A space at position 0 does not count, as
        // that cut would take no text.
        const size_t space = rest.substr(0, width).rfind(' ');
        if (space != std::string_view::npos && space > 0) cut = space;
      }
    }
    const std::string_view field = rest.substr(0, cut);
    // A field of nothing but spaces is written as its FS alone, and still counts as a line.
    if (field.find_first_not_of(' ') != std::string_view::npos) out->append(field);
    out->push_back(kFs);
    ++written;
    pos += cut;
    while (pos < text.size() && text[pos] == ' ') ++pos;
  }
  if (written == 1 && lines >= 2) {
    out->push_back(' ');
    out->push_back(kFs);
    ++written;
  }
  // Fills up with empty fields, so the number of separators matches lines even for an empty text.
  for (; written < lines; ++written) out->push_back(kFs);
}

std::string display_data(std::string_view text) {
  std::string data;
  append_display_message(&data, text, 4, 16, false);
  data += "99999";
  return data;
}

std::string swipe_data(uint64_t amount_cents) {
  std::string data = "000";
  // An amount of 0 leaves out the separator too: 1250 gives "000", FS, "1250", while 0 gives just
  // "000".
  if (amount_cents != 0) {
    data.push_back(kFs);
    data += std::to_string(amount_cents);
  }
  return data;
}

std::string datetime_data(int64_t t) {
  if (t == 0) return std::string();
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm local{};
  if (localtime_r(&tt, &local) == nullptr) return std::string();
  char buf[32];
  // The pattern makes 14 characters for a four-digit year; another length means the fixed layout
  // is broken, and the result is empty.
  if (std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local) != 14) return std::string();
  return buf;
}

int64_t read_status(std::string_view text) noexcept { return msg_read_digits(text, 2); }

StatusOutcome status_outcome(StatusTable table, int64_t status) {
  const StatusRow& row = status_row(table, status);
  if (row.result == KD_RESULT_SUCCESS) return {KD_RESULT_SUCCESS, std::string()};
  // The error text of the catch-all row is a format that takes the status number; the other rows'
  // texts are used as they stand.
  if (row.status == kAnyOther) return {row.result, msg_formatted(row.error, status)};
  return {row.result, row.error};
}

bool read_app_version(std::string_view text, uint32_t* hundredths, bool* supported) {
  size_t i = 0;
  uint64_t whole = 0;
  while (i < text.size() && msg_is_digit(text[i])) {
    whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
    // Bounds the whole part while it is being read, so neither this sum nor the hundredths in 32
    // bits can overflow, however many digits come.
    if (whole > 1000000) return false;
    ++i;
  }
  if (i == 0) return false;
  uint32_t frac = 0;
  bool beyond = false;  // a non-zero digit past the hundredths
  if (i < text.size()) {
    if (text[i] != '.') return false;
    ++i;
    size_t n = 0;
    for (; i < text.size(); ++i, ++n) {
      if (!msg_is_digit(text[i])) return false;
      const uint32_t d = static_cast<uint32_t>(text[i] - '0');
      // The first decimal counts ten hundredths and the second one: "12.345" gives 1234 and sets
      // beyond because of the 5.
      if (n == 0) frac += d * 10;
      if (n == 1) frac += d;
      if (n >= 2 && d != 0) beyond = true;
    }
  }
  // Digits past the hundredths are cut off, so a version slightly above kVersionMax would look
  // equal to it; beyond makes that case unsupported.
  const uint64_t h = whole * 100 + frac;
  *hundredths = static_cast<uint32_t>(h);
  *supported = version_is_supported(static_cast<uint32_t>(h)) && !(h == kVersionMax && beyond);
  return true;
}

DeviceInfo read_device_info(std::string_view answer, std::string_view known_serial) {
  DeviceInfo info;
  const int64_t status = read_status(answer);
  // A missing status is not 0 either, so an answer without two digits fails here too.
  if (status != 0) {
    info.result = KD_RESULT_DEVICE_ERROR;
    info.error = msg_formatted("Could not pull device info: %lld", status);
    return info;
  }
  const std::string_view rest = answer.size() > 3 ? answer.substr(3) : std::string_view();
  const std::vector<std::string_view> fields = msg_split(rest, kFs);
  if (fields.size() < 4) {
    info.result = KD_RESULT_DEVICE_ERROR;
    info.error = "Info parse failed: Not enough data.";
    return info;
  }
  info.fields = true;
  // Fields are handled in the order they arrive and the first failure returns at once, so what was
  // read before it stays in info and later fields are not seen.
  for (std::string_view f : fields) {
    const std::string_view id = f.substr(0, 2);
    const std::string_view value = f.size() > 2 ? f.substr(2) : std::string_view();
    if (id == "11") {
      info.model = std::string(value);
      info.model_code = model_from_str(value);
      if (info.model_code == 0) {
        info.result = KD_RESULT_DEVICE_UNSUPPORTED;
        info.error = "Unsupported device model: " + std::string(value);
        return info;
      }
    } else if (id == "12") {
      // "0012.30" is kept as "12.30", and a field of zeros only becomes empty. It is stored before
      // the range check, since the error text quotes it.
      const size_t nz = value.find_first_not_of('0');
      info.appver =
          std::string(nz == std::string_view::npos ? std::string_view() : value.substr(nz));
      uint32_t h = 0;
      bool ok = false;
      if (!read_app_version(value, &h, &ok) || !ok) {
        info.result = KD_RESULT_DEVICE_UNSUPPORTED;
        info.error = "Unsupported xpi version: " + *info.appver;
        return info;
      }
      info.app_version = h;
    } else if (id == "14") {
      const std::string_view k = value.substr(0, 9);
      if (k.empty()) {
        info.result = KD_RESULT_DEVICE_ERROR;
        info.error = "Could not read EMV Kernel version";
        return info;
      }
      info.kernver = std::string(k);
    } else if (id == "15") {
      const std::string_view s = msg_trim(value.substr(0, 16));
      if (s.empty()) {
        info.result = KD_RESULT_DEVICE_ERROR;
        info.error = "Could not read serial number";
        return info;
      }
      info.serial = std::string(s);
      // A swap needs a known number to differ from; on first contact the new serial is simply
      // taken. The comparison uses the trimmed number of at most 16 characters.
      if (!known_serial.empty() && known_serial != s) {
        info.serial_previous = std::string(known_serial);
        info.result = KD_RESULT_DEVICE_SWAPPED;
        info.error = "Device swapped!";
        return info;
      }
    }
  }
  // The model is the one field whose absence is an error; the others are checked only when they
  // are present.
  if (!info.model.has_value()) {
    info.result = KD_RESULT_DEVICE_ERROR;
    info.error = "Could not read model";
  }
  return info;
}

Encryption read_encryption(std::string_view answer, std::string* three) {
  *three = std::string(answer.substr(0, 3));
  if (equal_nocase(*three, "NOE")) return Encryption::kNone;
  if (equal_nocase(*three, "TRA")) return Encryption::kTra;
  return Encryption::kUnknown;
}

std::string read_loadid(std::string_view answer) {
  // Position 0 holds the separator, so the name is compared from position 1, and the hex text
  // starts at 9, after one more separator.
  if (answer.size() < 1 + 7 || !equal_nocase(answer.substr(1, 7), "MLOADID")) return std::string();
  const std::string_view hex = answer.size() > 9 ? answer.substr(9, 255) : std::string_view();
  std::vector<uint8_t> bytes;
  if (!k::hex_decode(hex, &bytes).ok()) return std::string();
  return std::string(bytes.begin(), bytes.end());
}

Swipe read_swipe(std::string_view fields) {
  const std::vector<std::string_view> f = msg_split(fields, kFs);
  Swipe s;
  // Missing fields read as empty, so a short answer gives less track data and no rfid rather than
  // a failure.
  const std::string_view f1 = f.size() > 0 ? f[0] : std::string_view();
  const std::string_view f2 = f.size() > 1 ? f[1] : std::string_view();
  s.trackdata = std::string(f2) + std::string(f1);
  s.rfid = f.size() > 3 && f[3].substr(0, 1) == "1";
  return s;
}

EncData read_enc_data(std::string_view answer) {
  EncData enc;
  // Returns a copy of what has been read so far, so failures after the key id still carry it with
  // has_key_id set.
  auto fail = [&enc](std::string text) {
    enc.result = KD_RESULT_DEVICE_ERROR;
    enc.error = std::move(text);
    return enc;
  };
  const int64_t status = read_status(answer);
  switch (status) {
    case 0:
      break;
    case 1:
      return fail("No Encrypted Track Data");
    case 2:
      return fail("Crypto Error");
    case 99:
      return fail("Command currently not supported");
    default:
      return fail(msg_formatted("Unknown response code (%lld)", status));
  }
  // Status 0 proves that two digits were there, so this cannot start past the end; the type check
  // does the same for the next two characters.
  std::string_view rest = answer.substr(2);
  const int64_t type = msg_read_digits(rest, 2);
  if (type != 8) return fail(msg_formatted("Unknown or unsuppored encrypted used (%lld)", type));
  rest.remove_prefix(2);
  const size_t fs = rest.find(kFs);
  enc.key_id = std::string(rest.substr(0, fs));
  enc.has_key_id = true;
  rest = fs == std::string_view::npos ? std::string_view() : rest.substr(fs + 1);
  const int64_t data_type = msg_read_digits(rest, 2);
  if (data_type < 1 || data_type > 5) {
    return fail(msg_formatted("Unknown data type returned (%lld)", data_type));
  }
  // Skips the two digits of the data type and the one character after them; the rest is base64.
  rest = rest.size() > 3 ? rest.substr(3) : std::string_view();
  std::vector<uint8_t> payload;
  if (!k::base64_decode(rest, &payload).ok()) return fail("Could not decode encrypted payload");
  enc.masked_payload = payload;
  if (payload.size() < 4 || std::memcmp(payload.data(), kPayloadFormat, 4) != 0) {
    // The four format bytes are shown as one big-endian number, so 01 00 00 00 reads 16777216.
    uint64_t v = 0;
    for (size_t i = 0; i < 4 && i < payload.size(); ++i) v = (v << 8) | payload[i];
    return fail(
        msg_formatted("Unsupported Encrypted TLV format (%lld)", static_cast<long long>(v)));
  }
  const size_t length = payload.size() >= 6 ? (size_t{payload[4]} << 8) | payload[5] : 0;
  if (length == 0) return fail("No encrypted payload");
  // The announced length may exceed what was decoded, so the items end at whichever comes first. A
  // length above 0 also proves there are at least 6 bytes, which keeps the subtraction below from
  // wrapping.
  const size_t end = std::min(payload.size(), size_t{6} + length);
  take_items(std::span(payload).subspan(6, end - 6), 6, &enc);
  return enc;
}

std::string mask_digit_runs(std::string_view text) {
  std::string out(text);
  size_t i = 0;
  while (i < out.size()) {
    if (!msg_is_digit(out[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < out.size() && msg_is_digit(out[j])) ++j;
    const size_t n = j - i;
    // Shorter and longer runs are left alone. With 16 digits, 1234567890123456 becomes
    // 123456******3456.
    if (n >= 13 && n <= 19) {
      for (size_t k = i + 6; k < j - 4; ++k) out[k] = '*';
    }
    i = j;
  }
  return out;
}

bool enc_value(const EncData& enc, const char* trackdata, const char* account, const char* icc,
               std::string* key, std::string* value, std::string* error) {
  const std::string_view track = trackdata != nullptr ? trackdata : "";
  const size_t semi = track.find(';');
  std::string prefix;
  switch (enc.kind) {
    case EncKind::kTrack1:
      // Track 1 is the part before the semicolon, or the whole text when there is none.
      prefix = std::string(track.substr(0, semi));
      break;
    case EncKind::kTrack2:
      prefix = std::string(semi == std::string_view::npos ? track : track.substr(semi));
      break;
    case EncKind::kAccount:
      prefix = account != nullptr ? account : "";
      break;
    case EncKind::kIccTrack2: {
      char err[256] = "";
      K_hash_dict_t* tags = K_tlv_parse_tlv(icc != nullptr ? icc : "", err, sizeof err);
      if (tags == nullptr) {
        *error = std::string("Failed to parse icc data for masked track 2: ") + err;
        return false;
      }
      const char* t57 = K_tlv_tag_get_data_raw(tags, "57");
      if (t57 == nullptr) {
        K_hash_dict_destroy(tags);
        *error = "Failed to parse icc tag 57 for masked track 2";
        return false;
      }
      // Start and end marks are added so the chip's value has the look of a swiped track 2. The
      // text is copied here, before the dictionary that owns t57 is destroyed.
      prefix = std::string(";") + t57 + "?";
      K_hash_dict_destroy(tags);
      break;
    }
    case EncKind::kNone:
      break;
  }
  *value =
      mask_digit_runs(prefix) + "|" + (enc.encrypted.empty() ? enc.account_value : enc.encrypted);
  *key = enc.encrypted.empty() ? "e_account" : "e_trackdata";
  return true;
}

void append_amount(std::vector<uint8_t>* out, uint64_t amount) {
  uint8_t bytes[8];
  size_t n = 0;
  // Collects the bytes lowest first and then writes them in reverse: 70000 gives 03 01 11 70.
  for (uint64_t v = amount; v != 0; v >>= 8) bytes[n++] = static_cast<uint8_t>(v & 0xFF);
  out->push_back(static_cast<uint8_t>(n));
  for (size_t i = n; i > 0; --i) out->push_back(bytes[i - 1]);
}

bool append_hexstr_as_bin(std::vector<uint8_t>* out, std::string_view hex, uint8_t fill,
                          size_t minimum) {
  std::vector<uint8_t> bytes;
  // Checked before out is touched, so a failure appends nothing.
  if (hex.size() % 2 != 0 || !k::hex_decode(hex, &bytes).ok()) return false;
  out->insert(out->end(), bytes.begin(), bytes.end());
  // Only short values are padded: "A1B2" with fill 00 and minimum 4 gives A1 B2 00 00, while
  // longer ones go in whole.
  for (size_t n = bytes.size(); n < minimum; ++n) out->push_back(fill);
  return true;
}

std::string log_text(std::span<const uint8_t> body, bool from_device) {
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  if (from_device && text.size() > 2 && text.starts_with("71")) {  // the PIN block answer
    return "71 <" + std::to_string(text.size() - 2) + " bytes>";
  }
  for (const char* card : {"S20", "S16", "C31", "C33", "E07", "S18", "Z62"}) {
    if (from_device && text.size() > 3 && equal_nocase(text.substr(0, 3), card)) {
      // Shows the three command characters, plus the status when two digits follow; the rest
      // appears only as a byte count.
      const size_t shown = read_status(text.substr(3)) >= 0 ? 5 : 3;
      return std::string(text.substr(0, shown)) + " <" + std::to_string(text.size() - shown) +
             " bytes>";
    }
  }
  // Masking works on the raw text, before control bytes are spelled out, because the hex digits
  // added for them could join a run of digits.
  std::string masked(text);
  if (std::string m; k::mask_card_numbers(masked, &m)) masked = std::move(m);
  std::string out;
  for (unsigned char c : masked) {
    if (c == static_cast<unsigned char>(kFs)) {
      out += "<FS>";
    } else if (c == kAck) {
      out += "<ACK>";
    } else if (c == kNak) {
      out += "<NAK>";
    } else if (c == kEot) {
      out += "<EOT>";
    } else if (c < 0x20 || c > 0x7E || c == '<') {
      // The character < is written this way too, as <3C>, so text in a message cannot be mistaken
      // for one of the markers.
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02X>", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace kd::xpi
