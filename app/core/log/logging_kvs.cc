// Request and reply dictionaries as log text.

#include "core/log/logging_kvs.h"

#include <algorithm>
#include <memory>

#include "core/log/hidden_reply_keys.h"
#include "core/log/logging.h"
#include "kbase/ascii.hpp"
#include "kbase/buf.h"
#include "kbase/card_mask.hpp"
#include "kbase/handles.hpp"
#include "ktlv/tlv.h"

namespace h {
namespace {

// Turns a request or reply dictionary into log text, with sensitive values replaced by their
// length. append_log_kvs_text walks the pairs, writes each through append_key and append_value,
// then decides from the written length whether a line break belongs in front of it. The direction
// picks the rule: a request value is hidden unless its key is known to be harmless, a reply value
// is shown unless its key is listed as secret. One scratch string, owned by the walk, holds the
// masked copy of whichever key or value is being written.
constexpr size_t kMaxKey = 32;
constexpr size_t kMaxValue = 128;
constexpr size_t kLineWidth = 128;

using k::iequals;
using k::istarts_with;

// Request keys whose values are harmless, besides the "h_" and "device_" families.
constexpr std::string_view kShownRequestKeys[] = {"username",
                                                  "auth_apikey_id",
                                                  "action",
                                                  "action_admin",
                                                  "action_trans",
                                                  "action_su",
                                                  "action_sys",
                                                  "admin",
                                                  "advancedeposit",
                                                  "amount",
                                                  "batch",
                                                  "bdate",
                                                  "bulk",
                                                  "examount",
                                                  "capture",
                                                  "cardpresent",
                                                  "cashbackamount",
                                                  "clerkid",
                                                  "curr",
                                                  "custref",
                                                  "dentalamount",
                                                  "descloc",
                                                  "descmerch",
                                                  "duplcheck",
                                                  "e_id",
                                                  "edate",
                                                  "excharges",
                                                  "goods",
                                                  "healthcare",
                                                  "healthamount",
                                                  "id",
                                                  "installment_num",
                                                  "laneid",
                                                  "merchinfo",
                                                  "nsf",
                                                  "offline_decline",
                                                  "orderlist",
                                                  "ordermanage",
                                                  "ordernum",
                                                  "otheramount",
                                                  "prodlist",
                                                  "prodmanage",
                                                  "ptrannum",
                                                  "rate",
                                                  "recurring",
                                                  "reversal_reason",
                                                  "rfid",
                                                  "rxamount",
                                                  "serialnum",
                                                  "startdate",
                                                  "stationid",
                                                  "termload",
                                                  "tax",
                                                  "timeout",
                                                  "timestamp_ms",
                                                  "transitamount",
                                                  "ttid",
                                                  "visionamount"};

// `text`, or its copy in `scratch` with the card numbers masked. Masked before it is escaped or
// cut, so that no part of a number shows beyond its first six and last four digits. One scratch
// serves a whole dictionary.
std::string_view masked(std::string_view text, std::string& scratch) {
  // The returned view may point into `scratch`, so it must be appended before the next call with
  // the same scratch overwrites it.
  return k::mask_card_numbers(text, &scratch) ? std::string_view(scratch) : text;
}

// A 16-character value becomes <HIDDEN...16>: the length is that of the raw value, before any
// masking or escaping.
void append_hidden(std::string& out, size_t len) {
  out += "<HIDDEN...";
  out += std::to_string(len);
  out += '>';
}

// Quotes and square brackets count as unprintable although they are ASCII, so a value cannot close
// the quotes that append_quoted puts around it.
bool printable(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 0x20 && u <= 0x7e && c != '"' && c != '[' && c != ']';
}

void append_print(std::string& out, std::string_view text) {
  while (!text.empty()) {
    size_t n = 0;
    while (n < text.size() && printable(text[n])) ++n;
    out.append(text.data(), n);
    if (n == text.size()) return;
    unsigned char u = static_cast<unsigned char>(text[n]);
    constexpr const char* kHex = "0123456789abcdef";
    // The array has no terminator, so it is appended by its size of six characters.
    const char esc[] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 0xf]};
    out.append(esc, sizeof esc);
    text.remove_prefix(n + 1);
  }
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  append_print(out, text);
  out += '"';
}

// The limit applies to the text before escaping, so the output can be longer than `max`. With max
// 128, a 200-character value gives its first 128 characters in quotes followed by (...200); one of
// exactly 128 is written whole.
void append_quoted_cut(std::string& out, std::string_view text, size_t max) {
  if (text.size() <= max) return append_quoted(out, text);
  append_quoted(out, text.substr(0, max));
  out += "(...";
  out += std::to_string(text.size());
  out += ')';
}

void append_key(std::string& out, std::string_view key, std::string& scratch) {
  key = masked(key, scratch);
  if (key.size() > kMaxKey) return append_quoted_cut(out, key, kMaxKey);
  // A bare key must stay readable as one word in front of the '=' that append_log_kvs_text writes,
  // so a key holding a space, a control or non-ASCII byte or a '=' goes in quotes.
  bool quote = std::any_of(key.begin(), key.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u <= 0x20 || u >= 0x7f || c == '=';
  });
  if (quote) return append_quoted(out, key);
  append_print(out, key);
}

// Chip data shown through the TLV description, which writes card data as lengths only; data that is
// not valid TLV cannot be described safely and is hidden.
void append_icc(std::string& out, std::string_view value, std::string& scratch) {
  // The value is a view with no promised terminator; the copy supplies the one that c_str() needs.
  std::string hex(value);
  // The parsed set is owned here and is destroyed right after the description, before the failure
  // check, so both outcomes release it.
  K_hash_dict_t* set = K_tlv_parse_tlv(hex.c_str(), nullptr, 0);
  if (!set) return append_hidden(out, value.size());
  k::BufPtr buf(K_buf_create(256));
  // A failed buffer allocation and a failed description end alike: the value is hidden, and no
  // partial description is logged.
  bool ok = buf && K_tlv_describe(set, buf.get());
  K_hash_dict_destroy(set);
  if (!ok) return append_hidden(out, value.size());
  std::string_view lines(reinterpret_cast<const char*>(K_buf_data(buf.get())),
                         K_buf_len(buf.get()));
  std::string text;
  for (char c : lines) {
    if (c == '\n') {
      text += "; ";
    } else {
      text += c;
    }
  }
  // Not cut: the description is already free of card data, and its end matters as much.
  append_quoted(out, masked(text, scratch));
}

void append_value(std::string& out, std::string_view key, std::string_view value, int direction,
                  std::string& scratch) {
  // The key tested is the original one, not the masked form that append_key wrote. Whatever is not
  // a request gets the reply rules; append_log_kvs_text lets only the two known directions
  // through.
  if (direction == H_LOGGING_KVS_REQUEST) {
    if (log_request_key_shown(key))
      return append_quoted_cut(out, masked(value, scratch), kMaxValue);
    return append_hidden(out, value.size());
  }
  // Tested before the "icc" case, so the hidden list takes precedence over any special formatting.
  if (log_reply_key_hidden(key)) return append_hidden(out, value.size());
  if (iequals(key, "icc")) return append_icc(out, value, scratch);
  append_quoted_cut(out, masked(value, scratch), kMaxValue);
}

}  // namespace

// Escapes only: no quotes, no cut and no card masking, which a caller has to apply beforehand if
// it needs it.
std::string log_only_print(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_print(out, text);
  return out;
}

bool log_request_key_shown(std::string_view key) {
  // This test settles every "h_" key by itself; the list below is not consulted for them.
  if (istarts_with(key, "h_")) return !iequals(key, "h_b64data");
  if (istarts_with(key, "device_")) return true;
  return std::any_of(std::begin(kShownRequestKeys), std::end(kShownRequestKeys),
                     [&](std::string_view k) { return iequals(key, k); });
}

bool log_reply_key_hidden(std::string_view key) { return reply_key_hidden(key); }

// Appends to whatever `out` already holds. A null dictionary or an unknown direction leaves it
// untouched, while an empty dictionary still adds the bare prefix.
void append_log_kvs_text(std::string& out, const K_hash_dict_t* kvs, int direction) {
  if (!kvs) return;
  const size_t base = out.size();
  if (direction == H_LOGGING_KVS_REQUEST) {
    out += "REQ: ";
  } else if (direction == H_LOGGING_KVS_REPLY) {
    out += "RESP: ";
  } else {
    return;
  }
  // Starts at the prefix, so "REQ: " counts towards the first line's width but text that was in
  // `out` earlier does not.
  size_t line_start = base;
  bool first = true;
  std::string scratch;
  size_t pos = 0;
  const char *key, *value;
  while (K_hash_dict_next(kvs, &pos, &key, &value)) {
    // The pair goes in first; a line break goes in front of it when the pair makes the line too
    // long.
    const size_t at = out.size();
    append_key(out, key, scratch);
    // Lengths are measured from what was written, since quoting, escaping and cutting change them;
    // the 1 taken off the value's length below is the '='.
    const size_t key_len = out.size() - at;
    out += '=';
    append_value(out, key, value, direction, scratch);
    const size_t value_len = out.size() - at - key_len - 1;
    // With 100 characters on the line, a 10-character key and a 20-character value make 100 + 10 +
    // 20 + 5 = 135, over 128, so the pair moves down; a 10-character value gives 125 and stays. A
    // value of 124 or more always moves. The first pair never does, which keeps it beside the
    // prefix.
    if (!first && at - line_start + std::min<size_t>(key_len, 41) +
                          std::min<size_t>(value_len, 135) + 5 >
                      kLineWidth) {
      out.insert(at, "\n ");
      // The new line begins after the inserted '\n', so its leading space counts towards the
      // width.
      line_start = at + 1;
    }
    first = false;
    out += ", ";
  }
  // Drops the ", " left after the last pair. Without the check, an empty dictionary would lose the
  // last two characters of its prefix.
  if (!first) out.resize(out.size() - 2);
}

std::string log_kvs_text(const K_hash_dict_t* kvs, int direction) {
  std::string out;
  append_log_kvs_text(out, kvs, direction);
  return out;
}

}  // namespace h
