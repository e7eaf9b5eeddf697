// The data of the NEO payment requests.

#include "drivers/idtech_neo/emv_requests.h"

#include <strings.h>

#include <cstdio>

namespace kd::neo {
namespace {

// Builds the byte payloads of the payment requests and takes the chip replies apart, without
// touching a device. build_start picks the contact or contactless form, writes its head, then runs
// the rows of kStartTags whose mask matches the payment's interfaces; each row's builder appends
// its TLVs or gives a reason for failing. A builder that does not apply to the protocol returns
// true and adds nothing. read_chip_reply goes the other way, from bytes to card and reader tags.
constexpr uint32_t kIfSwipe = 1;
constexpr uint32_t kIfContact = 2;
constexpr uint32_t kIfCless = 4;
constexpr uint64_t kReaderSeconds = 150;

constexpr const char* kReturnedTags =
    "4F578284959A9B9C5F245F2A9F029F039F069F099F109F1A9F1E9F409F279F339F349F359F369F379F399F419F"
    "6EDFEE23";

using Builder = bool (*)(const StartParams& p, std::vector<uint8_t>* out, std::string* error);

// The TLV builders below append to the request.
template <class Build>
bool append(std::vector<uint8_t>* out, Build build) {
  // Built in a scratch vector, so a failed TLV adds no partial bytes to the request.
  std::vector<uint8_t> t;
  if (!build(&t)) return false;
  out->insert(out->end(), t.begin(), t.end());
  return true;
}
bool add_bin(std::string_view tag, Bytes v, std::vector<uint8_t>* out, std::string* e) {
  return append(out, [&](std::vector<uint8_t>* t) { return build_tlv_bin(tag, v, t, e); });
}
bool add_num(std::string_view tag, uint64_t n, std::vector<uint8_t>* out, std::string* e) {
  // 6 is the byte length EMV gives the amount tags 9F02 and 9F03.
  return append(out, [&](std::vector<uint8_t>* t) { return build_tlv_num(tag, n, 6, t, e); });
}

// Packs two decimal digits into one byte, 59 becoming 0x59; the value must lie in 0 to 99, which
// add_datetime's range checks ensure.
uint8_t bcd(int v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); }

bool add_datetime(const StartParams& p, std::vector<uint8_t>* out, std::string* error) {
  if (p.protocol != Protocol::kNeo2) return true;
  const std::tm& t = p.local;
  // tm_year counts from 1900, so a value under 100 is a year before 2000, which two digits could
  // not tell from a later one.
  if (t.tm_year < 100 || t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31) {
    *error = "Error formatting current date";
    return false;
  }
  // 60 seconds passes because std::tm allows for a leap second.
  if (t.tm_hour < 0 || t.tm_hour > 23 || t.tm_min < 0 || t.tm_min > 59 || t.tm_sec < 0 ||
      t.tm_sec > 60) {
    *error = "Error formatting current time";
    return false;
  }
  // The month is zero-based in std::tm, hence the + 1: 5 March 2025 (125, 2, 5) gives 25 03 05.
  const uint8_t date[] = {bcd(t.tm_year % 100), bcd(t.tm_mon + 1), bcd(t.tm_mday)};
  const uint8_t time[] = {bcd(t.tm_hour), bcd(t.tm_min), bcd(t.tm_sec)};
  return add_bin("9A", date, out, error) && add_bin("9F21", time, out, error);
}

bool add_9C(const StartParams& p, std::vector<uint8_t>* out, std::string* error) {
  // An absent or zero type fails the start instead of passing as a purchase.
  if (!p.trantype || *p.trantype == 0) {
    *error = "Missing transaction type";
    return false;
  }
  uint8_t v = 0;
  switch (*p.trantype) {
    case KD_TRANTYPE_PURCHASE:
    case KD_TRANTYPE_VERIFICATION:
    case KD_TRANTYPE_BALANCE_INQUIRY:
    case KD_TRANTYPE_ACTIVATION:
    case KD_TRANTYPE_CASHOUT:
    case KD_TRANTYPE_OPEN_TAB:
      v = 0x00;
      break;
    case KD_TRANTYPE_REFUND:
    case KD_TRANTYPE_RELOAD:
      v = 0x20;
      break;
    default:
      *error = "Unsupported transaction type";
      return false;
  }
  return add_bin("9C", std::span(&v, 1), out, error);
}

bool add_9F02(const StartParams& p, std::vector<uint8_t>* out, std::string* error) {
  const uint64_t amount = p.amount.value_or(0);
  // An absent amount counts as quick chip. So no amount, or 0 with quick_remove, sends the
  // placeholder; 0 without quick_remove sends 0, and 500 is sent as 500 either way.
  const bool quick = p.quick_remove || !p.amount;
  return add_num("9F02", quick && amount == 0 ? p.placeholder_amount : amount, out, error);
}

bool add_9F03(const StartParams&, std::vector<uint8_t>* out, std::string* error) {
  return add_num("9F03", 0, out, error);
}

bool add_DFEE1A(const StartParams&, std::vector<uint8_t>* out, std::string* error) {
  return append(out, [&](std::vector<uint8_t>* t) {
    return build_tlv_hex("DFEE1A", kReturnedTags, t, error);
  });
}

bool add_DFEF37(const StartParams& p, std::vector<uint8_t>* out, std::string* error) {
  if (p.protocol == Protocol::kNeo1) return true;
  uint8_t v = 0;
  // The reader's bits are ordered differently from the payment's: contact moves from 2 to 4 and
  // contactless from 4 to 2. Swipe with contactless (5) becomes 0x03.
  if (p.interfaces & kIfSwipe) v |= 0x01;
  if (p.interfaces & kIfCless) v |= 0x02;
  if (p.interfaces & kIfContact) v |= 0x04;
  if (v == 0) {
    *error = "No interfaces enabled";
    return false;
  }
  return add_bin("DFEF37", std::span(&v, 1), out, error);
}

bool add_DFEF3C(const StartParams& p, std::vector<uint8_t>* out, std::string* error) {
  if (p.protocol != Protocol::kNeo2 && p.protocol != Protocol::kAr3) return true;
  const uint8_t first = p.model == Model::kVP3350BT ? 0x10 : p.model == Model::kVP5300 ? 0x01 : 0;
  const uint8_t v[] = {first, 0x00, 0x60};
  return add_bin("DFEF3C", v, out, error);
}

// One start tag: `mask` holds the interface bits that call for it, and `name` is what a failure
// reports. A contact-only payment (2) gets DFEE1A but neither DFEF37 nor DFEF3C, whose mask 5
// means swipe or contactless.
struct TagRow {
  const char* name;
  Builder build;
  uint32_t mask;
};
constexpr TagRow kStartTags[] = {
    {"9A/9F21", add_datetime, 7}, {"9C", add_9C, 7},         {"9F02", add_9F02, 7},
    {"9F03", add_9F03, 7},        {"DFEE1A", add_DFEE1A, 2}, {"DFEF37", add_DFEF37, 5},
    {"DFEF3C", add_DFEF3C, 5},
};

}  // namespace

bool build_start(const StartParams& p, StartRequest* out) {
  // Contactless wins when both chip interfaces are on, and a payment without contact uses this
  // form too: 1, 4 and 6 are contactless, 2 and 3 contact.
  const bool cless_form = (p.interfaces & kIfCless) != 0 || (p.interfaces & kIfContact) == 0;
  const uint64_t seconds = p.timeout_ms != 0 ? p.timeout_ms / 1000 : kReaderSeconds;
  out->data.clear();
  if (cless_form) {
    out->command_word = kCmdStartCless;
    out->data.push_back(static_cast<uint8_t>(seconds));
  } else {
    out->command_word = kCmdStartContact;
    // The contact head carries the seconds in two bytes, high first: 300 goes out as 01 2C.
    out->data = {static_cast<uint8_t>(p.model == Model::kVP5300 ? 1 : 0),
                 static_cast<uint8_t>(seconds >> 8), static_cast<uint8_t>(seconds), 0x00, 0x0A};
  }
  for (const TagRow& row : kStartTags) {
    if ((row.mask & p.interfaces) == 0) continue;
    std::string error;
    if (!row.build(p, &out->data, &error)) {
      // Emptied so that a caller never holds a half-built request.
      out->data.clear();
      out->failed_tag = row.name;
      out->error = error;
      return false;
    }
  }
  return true;
}

bool build_complete(const Tags& host, bool no_host_response, std::vector<uint8_t>* out,
                    std::string* error) {
  out->clear();
  if (no_host_response) {
    out->push_back(0x00);
    return true;
  }
  std::vector<uint8_t> tags;
  // Tags go to a separate vector first, so `out` stays empty when one cannot be written.
  if (!write_tlvs_bin(host, "71|72|8A|91", &tags, error)) return false;
  out->push_back(0x01);
  out->insert(out->end(), tags.begin(), tags.end());
  return true;
}

bool read_chip_reply(Bytes data, TlvContext ctx, ChipReply* out) {
  *out = ChipReply{};
  if (data.empty()) {
    out->error = "Missing parameters";
    return false;
  }
  out->attribution = read_attribution(data[0]);
  // Must be set before the TLV reads below, which take the context.
  ctx.swiped = out->attribution.card_interface == kSwipe;
  // An attribution byte alone is a valid reply without tags.
  if (data.size() == 1) return true;
  if (!read_tlvs(data.subspan(1), ctx, &out->read)) {
    out->error = out->read.error;
    return false;
  }
  out->card = out->read.card;
  out->reader = out->read.reader;
  // Points into out->card, so that list must stay unchanged until the wrapper has been read.
  const std::string* e1 = out->card.find("E1");
  if (e1 == nullptr || e1->empty()) return true;
  if (!read_tlvs_hex(*e1, ctx, &out->inner)) {
    out->e1_failed = true;
    out->error = out->inner.error;
    return false;
  }
  // Outer tags go in first without the wrapper, then the inner ones. The result is assembled aside
  // because out->card is still being iterated.
  Tags merged;
  for (const auto& [name, value] : out->card.items()) {
    if (strcasecmp(name.c_str(), "e1") != 0) merged.set(name, value);
  }
  for (const auto& [name, value] : out->inner.card.items()) merged.set(name, value);
  for (const auto& [name, value] : out->inner.reader.items()) out->reader.set(name, value);
  out->card = std::move(merged);
  return true;
}

// Compares the exact two-character text; an absent or unlisted DF52 gets the same 3F0000.
const char* cvm_results(const std::string* df52) {
  if (df52 == nullptr) return "3F0000";
  if (*df52 == "00") return "1F0302";
  if (*df52 == "01") return "1E0300";
  if (*df52 == "02") return "020300";
  if (*df52 == "03") return "040300";
  return "3F0000";
}

std::string even_digits(std::string_view code) {
  std::string s(code);
  // "840" becomes "0840", so the digits fill whole bytes; even-length and empty codes come back
  // unchanged.
  if (s.size() % 2 != 0) s.insert(s.begin(), '0');
  return s;
}

}  // namespace kd::neo
