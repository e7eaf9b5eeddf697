/*
 * Turns the tag-length-value bytes of a NEO reader into card tags, reader tags and a few separate
 * fields, and builds such bytes from tags, numbers and amounts. Reading goes through one Reader,
 * which walks a list tag by tag and calls itself for constructed tags; every depth writes to the
 * same TlvRead. The length byte also carries encrypted and masked flags, which decide where a
 * value goes and whether the log may show it. The number, money and hex builders all end in
 * build_tlv_bin, and the binary writer decodes what the hex writer made.
 */
#include "drivers/idtech_neo/tlv.h"

#include <strings.h>

#include <cctype>
#include <cstdio>

#include "kbase/codec.hpp"
#include "kbase/money.h"

namespace kd::neo {
namespace {

constexpr size_t kMaxLengthBytes = 4;
// The top list has depth 0, so eight constructed tags can be open inside one another and a
// non-empty ninth fails the read. This bounds the recursion on hostile or damaged nesting.
constexpr int kMaxDepth = 8;  // constructed tags inside constructed tags

// Tags whose values logs show as their length: card data, masked and encrypted track data.
constexpr const char* kCardDataTags[] = {"57",     "5A",     "56",    "5F20", "5F24",
                                         "9F1F",   "9F20",   "9F6B",  "99",   "DFEF4D",
                                         "DFEF17", "DFEF18", "DFEE23"};

bool ieq(std::string_view a, std::string_view b) {
  // The sizes are compared first, as string views need not end in a zero byte and strncasecmp must
  // not run past the shorter one.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The second byte of an FF tag that ends a NEO1 reader's two-byte name.
bool neo1_short_ff(uint8_t b) {
  // EE is among the values left out, so FF EE 12 keeps its third byte on a NEO1 reader, while FF
  // E1 ends after two.
  return (b >= 0xE0 && b <= 0xE6) || b == 0xE8 || b == 0xE9 || b == 0xEA ||
         (b >= 0xF0 && b <= 0xF5) || (b >= 0xF7 && b <= 0xFB) || b == 0xFD || b == 0xFE ||
         b == 0xFF;
}

// For a primitive tag, reader picks the list it is stored in. A constructed tag is not stored
// itself; its value is read as another list.
struct Kind {
  bool reader = false;
  bool constructed = false;
};

Kind classify(const std::string& name, Protocol p) {
  Kind k;
  // Only three-byte names, six hex digits, can be reader or constructed tags here. Shorter ones
  // such as 9f02 or ffe1 are primitive card tags, whatever the bits of their first byte.
  if (name.size() != 6) return k;
  const bool ff = ieq(name.substr(0, 2), "ff");
  const bool df = ieq(name.substr(0, 2), "df");
  // Tested ahead of the ff rule below, which would mark these two as reader tags as well.
  if (ieq(name, "ff8105") || ieq(name, "ff8106")) {
    k.constructed = true;
    return k;
  }
  if (!ff && !df) return k;
  k.reader = true;
  // On NEO1 the value of these two is plain data. Read as a list, the value 11 22 would be tag 11
  // with a length of 34 and fail the whole read.
  if (p == Protocol::kNeo1 && (ieq(name, "ffee12") || ieq(name, "ffee1f"))) return k;
  k.constructed = ff;
  return k;
}

// Expects upper-case hex, as one() produces it; a lower-case c or d would pass through unchanged.
std::string masked_text(std::string hex) {
  for (char& c : hex) {
    if (c == 'C') c = '*';
    if (c == 'D') c = '=';
  }
  return hex;
}

std::string joined(const std::optional<std::string>& old, const std::string& value, bool after) {
  if (!old.has_value() || old->empty()) return value;
  return after ? *old + "|" + value : value + "|" + *old;
}

std::string text_of(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Holds a reference to the context and a pointer to the result, so both must outlive it. The
// result must be reset before construction, since the constructor puts earlier track data from the
// context into it.
class Reader {
 public:
  Reader(const TlvContext& ctx, TlvRead* out) : ctx_(ctx), out_(out) {
    if (ctx.has_e_trackdata) out_->e_trackdata = ctx.e_trackdata;
    language_ = ctx.language;
  }

  bool list(Bytes data, int depth) {
    size_t at = 0;
    while (at < data.size()) {
      // Each successful call consumes at least the first name byte and the length byte, so the
      // loop ends.
      if (!one(data, &at, depth)) return false;
    }
    return true;
  }

 private:
  bool fail(std::string why) {
    out_->error = std::move(why);
    return false;
  }

  bool name_of(Bytes d, size_t* at, std::string* name) {
    if (*at >= d.size()) return false;
    const uint8_t first = d[(*at)++];
    std::vector<uint8_t> bytes{first};
    // Low five bits all set mean that more name bytes follow, each with its high bit set except
    // the last: DF EE 25 stops at 25. A fifth byte that still asks for more is an error.
    if ((first & 0x1F) == 0x1F) {
      for (;;) {
        if (*at >= d.size()) return false;
        const uint8_t b = d[(*at)++];
        bytes.push_back(b);
        // The second byte of these names has its high bit set, so without this stop the length
        // byte would be taken into the name.
        if (bytes.size() == 2 && first == 0xFF && ctx_.protocol == Protocol::kNeo1 &&
            neo1_short_ff(b)) {
          break;
        }
        if ((b & 0x80) == 0) break;
        if (bytes.size() > 4) return false;
      }
    }
    *name = k::hex_encode(bytes);
    return true;
  }

  bool one(Bytes d, size_t* at, int depth) {
    std::string name;
    if (!name_of(d, at, &name)) return fail("Error reading tag name");
    const Kind kind = classify(name, ctx_.protocol);
    if (*at >= d.size()) return fail("Error reading length of tag " + name);
    const uint8_t lb = d[(*at)++];
    size_t len = lb;
    bool encrypted = false;
    bool masked = false;
    // Long form: the low four bits count the length bytes and two upper bits are flags. For A1 0B
    // the value is masked, n is 1 and the length is 11.
    if (lb & 0x80) {
      encrypted = (lb & 0x40) != 0;
      masked = (lb & 0x20) != 0;
      const size_t n = lb & 0x0F;
      // The position is never past the end, so this subtraction cannot wrap, whereas adding a
      // large length to the position could. The value check below works the same way.
      if (n > kMaxLengthBytes || d.size() - *at < n) {
        return fail("Error reading length of tag " + name);
      }
      len = 0;
      for (size_t i = 0; i < n; ++i) len = len << 8 | d[(*at)++];
    }
    if (d.size() - *at < len) return fail("Error reading value of tag " + name);
    const Bytes raw = d.subspan(*at, len);
    *at += len;
    std::string value = k::hex_encode(raw, true);
    if (masked) value = masked_text(value);
    // A constructed value is logged tag by tag as it is read: here its length only.
    const bool hidden = encrypted || masked || kind.constructed || is_card_data_tag(name);
    char line[160];
    if (hidden) {
      std::snprintf(line, sizeof line, "  %s: <%zu bytes>", name.c_str(), raw.size());
    } else {
      // At most 120 digits, or 60 bytes, of a value are logged; with the longest name of ten
      // digits the text still fits the buffer.
      std::snprintf(line, sizeof line, "  %s: %.120s", name.c_str(), value.c_str());
    }
    out_->log.emplace_back(line);
    // An empty tag is logged but not stored, and an empty constructed tag is not entered.
    if (len == 0) return true;
    if (kind.constructed) {
      if (depth >= kMaxDepth) return fail("Error reading constructed tag " + name + ": too deep");
      out_->log.push_back("/ Reading constructed tag " + name);
      Tags card;
      Tags reader;
      // The outer lists are set aside so the inner list starts with empty ones, and they are put
      // back before the result is checked. Merging goes through set(), so an inner tag replaces an
      // outer one of the same name read earlier. Track data, language and ids are not set aside;
      // they go straight to the result.
      std::swap(card, out_->card);
      std::swap(reader, out_->reader);
      const bool ok = list(raw, depth + 1);
      std::swap(card, out_->card);
      std::swap(reader, out_->reader);
      if (!ok) return fail("Error reading constructed tag " + name + ": " + out_->error);
      for (auto& [k, v] : card.items()) out_->card.set(k, v);
      for (auto& [k, v] : reader.items()) out_->reader.set(k, v);
      out_->log.push_back("\\ Finished reading constructed tag " + name);
      return true;
    }
    // Encrypted and masked values end here and never reach the card or reader list. An encrypted
    // 57 is kept only for models with the trait; 5A, DFEF17 and DFEF18 are dropped without a log
    // note.
    if (encrypted) {
      if (ieq(name, "57") && has_trait(ctx_.model, kOwnClessTables)) {
        out_->e_trackdata = (out_->e_trackdata.has_value() ? *out_->e_trackdata : "") + "|" + value;
      } else if (!ieq(name, "57") && !ieq(name, "5A") && !ieq(name, "DFEF17") &&
                 !ieq(name, "DFEF18")) {
        out_->log.push_back("no case for encrypted tag " + name);
      }
      return true;
    }
    if (masked) {
      if (ieq(name, "57")) {
        // Masked data goes in front and DFEF4D is added behind, so the order is masked|encrypted
        // whichever tag comes first.
        out_->e_trackdata = joined(out_->e_trackdata, value, false);
      } else if (!ieq(name, "5A") && !ieq(name, "DFEF17") && !ieq(name, "DFEF18")) {
        out_->log.push_back("no case for masked tag " + name);
      }
      return true;
    }
    return plain(name, kind, raw, std::move(value));
  }

  bool plain(const std::string& name, Kind kind, Bytes raw, std::string value) {
    if (ieq(name, "57")) {
      out_->trackdata = value;
      return true;
    }
    // Unlike the other tags handled by name, 5F2D falls through and is stored as a card tag too,
    // even when its text is not two letters long.
    if (ieq(name, "5F2D")) {
      const std::string text = text_of({raw.begin(), raw.end()});
      if (text.size() == 2) {
        const KD_lang_t lang = KD_lang_from_string(text.c_str());
        // Compared with the last language seen, not only the context's, so a repeated 5F2D in one
        // message logs a change once.
        if (lang == language_) {
          out_->log.push_back(std::string("Keeping language (") + KD_lang_to_string(lang) + ")");
        } else {
          out_->log.push_back(std::string("Changing preferred language to ") +
                              KD_lang_to_string(lang));
          language_ = lang;
          out_->language = lang;
        }
      } else {
        out_->info_log.emplace_back("Failed to determine language preference from 5F2D");
      }
    } else if (ieq(name, "9F4E")) {
      const std::string text = text_of({raw.begin(), raw.end()});
      if (!text.empty()) out_->loadid = text;
      return true;
    } else if (ieq(name, "DFEE12") || ieq(name, "FFEE12")) {
      out_->e_id = value;
      return true;
    } else if (ieq(name, "DFEF4D") || ieq(name, "DFEF18")) {
      // After a swipe the value is dropped, yet the tag counts as handled and appears in no list.
      if (!ctx_.swiped) out_->e_trackdata = joined(out_->e_trackdata, value, true);
      return true;
    }
    (kind.reader ? out_->reader : out_->card).set(name, std::move(value));
    return true;
  }

  const TlvContext& ctx_;
  TlvRead* out_;
  KD_lang_t language_ = 0;
};

bool in_list(const std::string& name, const char* list) {
  // A null list selects every tag. Otherwise whole names between bars are compared, so "9F02|9f03"
  // does not match 9f.
  if (list == nullptr) return true;
  std::string_view rest(list);
  while (!rest.empty()) {
    const size_t bar = rest.find('|');
    if (ieq(rest.substr(0, bar), name)) return true;
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  return false;
}

// An empty string passes, so callers test for that first. The cast is needed because isxdigit is
// undefined for negative char values.
bool hex_ok(std::string_view s) {
  if (s.size() % 2 != 0) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

// Names are unique regardless of case. Replacing a value keeps the tag's place and first spelling,
// and that order is the one the writers use.
void Tags::set(std::string name, std::string value) {
  for (auto& [k, v] : items_) {
    if (ieq(k, name)) {
      v = std::move(value);
      return;
    }
  }
  items_.emplace_back(std::move(name), std::move(value));
}

// The pointer leads into the stored items, so do not keep it across a later set() or clear().
const std::string* Tags::find(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (ieq(k, name)) return &v;
  }
  return nullptr;
}

bool is_card_data_tag(std::string_view name) {
  for (const char* t : kCardDataTags) {
    if (ieq(name, t)) return true;
  }
  return false;
}

bool read_tlvs(Bytes data, const TlvContext& ctx, TlvRead* out) {
  *out = TlvRead{};
  if (data.empty()) {
    out->error = "Missing parameters";
    return false;
  }
  out->log.emplace_back("Tags read:");
  Reader r(ctx, out);
  if (!r.list(data, 0)) {
    // On failure the tag lists are emptied, but the error, the log and fields such as trackdata
    // keep what was read up to that point.
    out->card.clear();
    out->reader.clear();
    return false;
  }
  return true;
}

bool read_tlvs_hex(std::string_view hex, const TlvContext& ctx, TlvRead* out) {
  std::vector<uint8_t> bytes;
  if (hex.empty() || !hex_ok(hex)) {
    *out = TlvRead{};
    out->error = "Invalid parameters";
    return false;
  }
  if (!k::hex_decode(hex, &bytes).ok()) {
    *out = TlvRead{};
    out->error = "Failed to decode hex data";
    return false;
  }
  return read_tlvs(bytes, ctx, out);
}

std::vector<uint8_t> ber_length(size_t length) {
  if (length <= 127) return {static_cast<uint8_t>(length)};
  std::vector<uint8_t> digits;
  // Bytes are put in front, giving the highest first: 300 is 0x012C, so 2C goes in, then 01 before
  // it, and the count byte makes 82 01 2C.
  for (size_t v = length; v != 0; v >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(v));
  digits.insert(digits.begin(), static_cast<uint8_t>(0x80 | digits.size()));
  return digits;
}

bool write_tlvs_hex(const Tags& tags, const char* tag_list, std::string* out, std::string* error) {
  if (tags.empty()) {
    *error = "Missing data";
    return false;
  }
  if (tag_list != nullptr && tag_list[0] == '\0') {
    *error = "Error parsing tag list";
    return false;
  }
  std::string text;
  for (const auto& [name, value] : tags.items()) {
    if (!in_list(name, tag_list)) continue;
    text += name;
    // Values are hex text with two digits a byte, hence the halving. A list that matches no tag
    // gives empty text and still succeeds.
    text += k::hex_encode(ber_length(value.size() / 2), true);
    text += value;
  }
  *out = std::move(text);
  return true;
}

bool write_tlvs_bin(const Tags& tags, const char* tag_list, std::vector<uint8_t>* out,
                    std::string* error) {
  std::string hex;
  if (!write_tlvs_hex(tags, tag_list, &hex, error)) return false;
  if (!k::hex_decode(hex, out).ok()) {
    *error = "Failed to decode hex data";
    return false;
  }
  return true;
}

bool build_tlv_bin(std::string_view tag, Bytes value, std::vector<uint8_t>* out,
                   std::string* error) {
  if (tag.empty()) {
    *error = "Missing tag";
    return false;
  }
  // A null pointer and a zero length are told apart, each with its own error. The result is built
  // in a local vector, so a refusal leaves the output untouched.
  if (value.data() == nullptr) {
    *error = "Missing value";
    return false;
  }
  if (value.empty()) {
    *error = "Missing length";
    return false;
  }
  if (!hex_ok(tag)) {
    *error = "Invalid tag";
    return false;
  }
  std::vector<uint8_t> t;
  if (!k::hex_decode(tag, &t).ok()) {
    *error = "Failed to decode tag";
    return false;
  }
  const std::vector<uint8_t> len = ber_length(value.size());
  t.insert(t.end(), len.begin(), len.end());
  t.insert(t.end(), value.begin(), value.end());
  *out = std::move(t);
  return true;
}

bool build_tlv_hex(std::string_view tag, std::string_view value_hex, std::vector<uint8_t>* out,
                   std::string* error) {
  if (value_hex.empty()) {
    *error = "Missing value";
    return false;
  }
  if (!hex_ok(value_hex)) {
    *error = "Invalid value";
    return false;
  }
  std::vector<uint8_t> v;
  if (!k::hex_decode(value_hex, &v).ok()) {
    *error = "Failed to decode value";
    return false;
  }
  return build_tlv_bin(tag, v, out, error);
}

bool build_tlv_num(std::string_view tag, uint64_t number, size_t width, std::vector<uint8_t>* out,
                   std::string* error) {
  std::vector<uint8_t> bcd(width, 0);
  uint64_t v = number;
  // Fills two decimal digits a byte from the end: 1234 gives 0x34 in the last byte, then 0x12, and
  // the bytes before stay zero.
  for (size_t i = width; i-- > 0 && v != 0;) {
    bcd[i] = static_cast<uint8_t>(v % 10 | (v / 10 % 10) << 4);
    v /= 100;
  }
  // Digits left over mean the width is too small. Width 0 needs its own test, since the number 0
  // leaves nothing over.
  if (v != 0 || width == 0) {
    *error = "Number cannot be packed into width specified";
    return false;
  }
  return build_tlv_bin(tag, bcd, out, error);
}

bool build_tlv_money(std::string_view tag, std::string_view amount, size_t width,
                     std::vector<uint8_t>* out, std::string* error) {
  int64_t cents = 0;
  // The copy gives the parser a string that ends in a zero byte, which a string view does not
  // promise.
  const std::string text(amount);
  if (!K_money_to_cents(text.c_str(), &cents)) {
    *error = "Invalid amount";
    return false;
  }
  // Must come before the cast to unsigned, which would turn -100 cents into a huge number.
  if (cents < 0) {
    *error = "Monetary amounts must be >= $0.00";
    return false;
  }
  return build_tlv_num(tag, static_cast<uint64_t>(cents), width, out, error);
}

}  // namespace kd::neo
