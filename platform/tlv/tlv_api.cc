// The exported K_tlv_ functions: argument checks and conversions around the C++ core.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "ber.h"
#include "describe.h"
#include "ktlv/tlv.h"
#include "tag_set.h"
#include "tag_table.h"

namespace {

using ktlv::View;

// Both views share this path. The error buffer is written on each outcome, and exceptions end here
// as null because the exported callers are noexcept.
K_hash_dict_t* parse(const char* hex, View view, char* errbuf, size_t errlen) noexcept {
  try {
    if (!hex) {
      k::copy_text("no TLV data", errbuf, errlen);
      return nullptr;
    }
    K_hash_dict_t* set = nullptr;
    if (k::Status s = ktlv::parse_set(hex, view, &set); !s.ok()) {
      (void)k::report(s, errbuf, errlen);
      return nullptr;
    }
    // Clears the buffer, so that a message from an earlier call cannot be taken for this one's.
    k::copy_text("", errbuf, errlen);
    return set;
  } catch (...) {
    k::copy_text("out of memory", errbuf, errlen);
    return nullptr;
  }
}

// Uses malloc because the result goes to C callers, who release it with free. The copy includes
// the terminator; null means that memory ran out.
char* to_c_string(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// Takes the value as raw bytes; each exported insert first converts its own notation to them.
bool insert(K_hash_dict_t* set, const char* tag, std::string_view bytes, char* errbuf,
            size_t errlen) {
  if (k::Status s = ktlv::set_tag(set, tag, bytes); !s.ok()) {
    (void)k::report(s, errbuf, errlen);
    return false;
  }
  k::copy_text("", errbuf, errlen);
  return true;
}

// Returns false so that a caller can report and leave in one statement.
bool fail(const char* message, char* errbuf, size_t errlen) {
  k::copy_text(message, errbuf, errlen);
  return false;
}

char* fail_text(const k::Status& s, char* errbuf, size_t errlen) {
  (void)k::report(s, errbuf, errlen);
  return nullptr;
}

// The encoding of `tag` plus `value`, or false for a bad tag or an oversized value.
bool encode_one(const char* tag, std::string_view value, std::string* out) {
  std::string tag_bytes;
  if (!tag || !ktlv::tag_from_text(tag, &tag_bytes).ok()) return false;
  return ktlv::append_tlv(out, tag_bytes, value);
}

// Encodes into a local string first, so a bad tag or an oversized value leaves the buffer as it
// was.
bool add_to(K_buf_t* b, const char* tag, std::string_view value) noexcept {
  try {
    std::string tlv;
    if (!b || !encode_one(tag, value, &tlv)) return false;
    K_buf_add(b, tlv.data(), tlv.size());
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

extern "C" {

K_hash_dict_t* K_tlv_parse_tlv(const char* hex, char* errbuf, size_t errlen) noexcept {
  return parse(hex, View::kHex, errbuf, errlen);
}

K_hash_dict_t* K_tlv_parse_tlv_text(const char* hex, char* errbuf, size_t errlen) noexcept {
  return parse(hex, View::kText, errbuf, errlen);
}

K_hash_dict_t* K_tlv_create_empty(void) noexcept { return ktlv::new_set(); }

const char* K_tlv_tag_get_data_raw(const K_hash_dict_t* set, const char* tag) noexcept {
  if (!set || !tag) return nullptr;
  try {
    // Keys are stored in upper case, so the tag has to be converted before the lookup.
    return K_hash_dict_get(set, ktlv::upper(tag).c_str());
  } catch (...) {
    return nullptr;
  }
}

bool K_tlv_tag_get_data(const K_hash_dict_t* set, const char* tag, char* buf,
                        size_t size) noexcept {
  if (!buf || size == 0) return false;
  // Comes before the remaining checks, so that each later failure leaves an empty string and not
  // old content.
  buf[0] = '\0';
  if (!set || !tag) return false;
  try {
    const std::string key = ktlv::upper(tag);
    size_t len = 0;
    const char* v = K_hash_dict_get_len(set, key.data(), key.size(), &len);
    // Equal sizes are refused too, because the terminator needs one more byte: 12 characters need
    // a size of 13.
    if (!v || len >= size) return false;
    std::memcpy(buf, v, len);
    buf[len] = '\0';
    return true;
  } catch (...) {
    return false;
  }
}

long K_tlv_tag_get_data_length(const K_hash_dict_t* set, const char* tag) noexcept {
  const char* v = K_tlv_tag_get_data_raw(set, tag);
  // Counts two characters per byte, which presumes a set with hex values. A missing tag gives -1,
  // so it differs from an empty value, which gives 0.
  return v ? static_cast<long>(std::strlen(v) / 2) : -1;
}

bool K_tlv_tag_get_data_numeric(const K_hash_dict_t* set, const char* tag, uint64_t* out) noexcept {
  if (!out) return false;
  *out = 0;
  const char* v = K_tlv_tag_get_data_raw(set, tag);
  if (!v || !*v) return false;
  try {
    const std::string_view text(v);
    uint64_t n = 0;
    const ktlv::TagInfo* info = ktlv::find_tag(tag);
    // The tag's format decides the reading: the text 0978 is 978 for a numeric tag but 0x0978, or
    // 2424, for one that is read as bytes.
    if (info && info->format == ktlv::Format::kNumeric) {
      for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. With n at
        // 1844674407370955161 a digit of 5 gives exactly UINT64_MAX and passes, while a 6 is
        // refused.
        if (n > (UINT64_MAX - digit) / 10) return false;
        n = n * 10 + digit;
      }
    } else {
      std::string bytes;
      if (!ktlv::hex_decode(text, &bytes)) return false;
      const size_t first = bytes.find_first_not_of('\0');
      // Only the bytes from the first nonzero one count towards the limit of eight. A value of
      // nothing but zero bytes has no such byte and yields 0.
      if (first != std::string::npos && bytes.size() - first > 8) return false;
      // The cast keeps bytes from 0x80 up from being sign-extended into the higher bits where char
      // is signed.
      for (char c : bytes) n = (n << 8) | static_cast<unsigned char>(c);
    }
    *out = n;
    return true;
  } catch (...) {
    return false;
  }
}

K_tlv_tag_type_t K_tlv_tag_type(const char* tag) noexcept {
  if (!tag) return K_TLV_TAG_INVALID;
  try {
    std::string bytes;
    if (!ktlv::tag_from_text(tag, &bytes).ok()) return K_TLV_TAG_INVALID;
    // Only a tag that passed the full check gets here, so its first byte exists.
    return ktlv::is_constructed(bytes) ? K_TLV_TAG_CONSTRUCTED : K_TLV_TAG_PRIMITIVE;
  } catch (...) {
    return K_TLV_TAG_INVALID;
  }
}

const char* K_tlv_tag_name(const char* tag) noexcept {
  if (!tag) return nullptr;
  try {
    const ktlv::TagInfo* info = ktlv::find_tag(tag);
    return info ? info->name : nullptr;
  } catch (...) {
    return nullptr;
  }
}

bool K_tlv_tag_insert_binary(K_hash_dict_t* set, const char* tag, const char* hex, char* errbuf,
                             size_t errlen) noexcept {
  if (!set || !tag || !hex) return fail("invalid use", errbuf, errlen);
  try {
    std::string bytes;
    // The value is checked before the tag, so when both are bad the message is about the value. An
    // empty string is accepted and gives a zero-length value.
    if (!ktlv::hex_decode(hex, &bytes)) return fail("value is not hex", errbuf, errlen);
    return insert(set, tag, bytes, errbuf, errlen);
  } catch (...) {
    return fail("out of memory", errbuf, errlen);
  }
}

bool K_tlv_tag_insert_ascii(K_hash_dict_t* set, const char* tag, const char* text, char* errbuf,
                            size_t errlen) noexcept {
  if (!set || !tag || !text) return fail("invalid use", errbuf, errlen);
  try {
    // The characters themselves are the value bytes, up to the terminator; en becomes 656E on
    // output.
    return insert(set, tag, text, errbuf, errlen);
  } catch (...) {
    return fail("out of memory", errbuf, errlen);
  }
}

bool K_tlv_tag_insert_cnumber(K_hash_dict_t* set, const char* tag, const char* digits, char* errbuf,
                              size_t errlen) noexcept {
  if (!set || !tag || !digits) return fail("invalid use", errbuf, errlen);
  try {
    std::string hex(digits);
    // Needed ahead of decoding, since hex letters such as A would otherwise pass as digits.
    if (hex.find_first_not_of("0123456789") != std::string::npos) {
      return fail("value is not decimal digits", errbuf, errlen);
    }
    // Fills the last byte: 123 becomes 123F and is stored as the two bytes 12 3F. After this the
    // text has even length and only hex digits, so the decoding below needs no check. No digits at
    // all give an empty value.
    if (hex.size() % 2) hex += 'F';
    std::string bytes;
    (void)ktlv::hex_decode(hex, &bytes);
    return insert(set, tag, bytes, errbuf, errlen);
  } catch (...) {
    return fail("out of memory", errbuf, errlen);
  }
}

bool K_tlv_tag_remove(K_hash_dict_t* set, const char* tag) noexcept {
  if (!set || !tag) return false;
  try {
    // False covers an absent tag as well as bad arguments.
    return ktlv::remove_tag(set, tag);
  } catch (...) {
    return false;
  }
}

bool K_tlv_merge(K_hash_dict_t* older, const K_hash_dict_t* newer) noexcept {
  if (!older || !newer) return false;
  try {
    ktlv::merge_sets(older, newer);
    return true;
  } catch (...) {
    return false;
  }
}

char* K_tlv_output_tlv(unsigned flags, const K_hash_dict_t* set, char* errbuf,
                       size_t errlen) noexcept {
  // A null pattern selects the whole set.
  return K_tlv_output_tlv_pattern(flags, set, nullptr, errbuf, errlen);
}

// On success the caller owns the returned text and must free it; null always means failure, as
// even an empty set gives an allocated empty string.
char* K_tlv_output_tlv_pattern(unsigned flags, const K_hash_dict_t* set, const char* pattern,
                               char* errbuf, size_t errlen) noexcept {
  try {
    if (!set) return fail_text(k::Status::Error("invalid use"), errbuf, errlen);
    if (flags != 0) return fail_text(k::Status::Error("unsupported output flags"), errbuf, errlen);
    std::string bytes;
    k::Status s =
        pattern ? ktlv::encode_pattern(set, pattern, &bytes) : ktlv::encode_all(set, &bytes);
    if (!s.ok()) return fail_text(s, errbuf, errlen);
    char* out = to_c_string(ktlv::hex_encode(bytes));
    if (!out) return fail_text(k::Status::Error("out of memory"), errbuf, errlen);
    k::copy_text("", errbuf, errlen);
    return out;
  } catch (...) {
    k::copy_text("out of memory", errbuf, errlen);
    return nullptr;
  }
}

bool K_tlv_dump_tags_hex(const K_hash_dict_t* set, K_buf_t* out) noexcept {
  if (!set || !out) return false;
  try {
    std::string bytes;
    // The set is encoded completely before the buffer is touched, so a bad entry adds nothing to
    // it.
    if (!ktlv::encode_all(set, &bytes).ok()) return false;
    const std::string hex = ktlv::hex_encode(bytes);
    K_buf_add(out, hex.data(), hex.size());
    return true;
  } catch (...) {
    return false;
  }
}

bool K_tlv_describe(const K_hash_dict_t* set, K_buf_t* out) noexcept {
  if (!set || !out) return false;
  try {
    const std::string text = ktlv::describe(set);
    K_buf_add(out, text.data(), text.size());
    return true;
  } catch (...) {
    return false;
  }
}

bool K_tlv_add(K_buf_t* b, const char* tag, const void* value, size_t len) noexcept {
  // A null value is allowed with length 0, which writes a tag with an empty value.
  if (!value && len) return false;
  return add_to(b, tag, std::string_view(static_cast<const char*>(value), len));
}

bool K_tlv_add_hex(K_buf_t* b, const char* tag, const char* hex) noexcept {
  if (!hex) return false;
  try {
    std::string bytes;
    if (!ktlv::hex_decode(hex, &bytes)) return false;
    return add_to(b, tag, bytes);
  } catch (...) {
    return false;
  }
}

bool K_tlv_add_byte(K_buf_t* b, const char* tag, uint8_t byte) noexcept {
  // The view passed on points at this local, which lives until the call has returned.
  const char c = static_cast<char>(byte);
  return add_to(b, tag, std::string_view(&c, 1));
}

// Takes over other: it is destroyed whether or not the append worked, so the caller must not use
// it again even after false. For the same reason it must not be the same buffer as b.
bool K_tlv_add_buf_merge(K_buf_t* b, const char* tag, K_buf_t* other) noexcept {
  if (!other) return false;
  const bool ok = add_to(
      b, tag, std::string_view(reinterpret_cast<const char*>(K_buf_data(other)), K_buf_len(other)));
  K_buf_destroy(other);
  return ok;
}

bool K_tlv_wrap_buf(K_buf_t* b, const char* tag) noexcept {
  if (!b || !tag) return false;
  try {
    std::string head;
    // Builds tag and length for the present content before anything changes, so a failure leaves b
    // intact. For tag 70 and 16 bytes of content the head is 7010.
    if (!ktlv::tag_from_text(tag, &head).ok() || !ktlv::append_length(&head, K_buf_len(b))) {
      return false;
    }
    // Built in a second buffer, so that the content never lands in memory nobody wipes.
    K_buf_t* wrapped = K_buf_create(head.size() + K_buf_len(b));
    if (!wrapped) return false;
    K_buf_add(wrapped, head.data(), head.size());
    K_buf_add_buf(wrapped, b);
    // The content is already in the second buffer, so b can be emptied and refilled. The caller's
    // pointer to b stays valid throughout.
    K_buf_clear(b);
    K_buf_add_buf(b, wrapped);
    K_buf_destroy(wrapped);
    return true;
  } catch (...) {
    return false;
  }
}

bool K_tlv_parser_read_tag(K_parser_t* p, char* tag, size_t tag_size, K_parser_t** value) noexcept {
  // Both outputs are reset before any check, so they never hold leftovers from an earlier call
  // when this one returns false.
  if (value) *value = nullptr;
  if (tag && tag_size) tag[0] = '\0';
  if (!p || !tag) return false;
  try {
    const std::string_view data(reinterpret_cast<const char*>(K_parser_current(p)),
                                K_parser_remaining(p));
    size_t pos = 0;
    bool end = false;
    ktlv::Tlv t;
    // A malformed TLV leaves the parser where it stood.
    if (!ktlv::read_tlv(data, &pos, &t, &end).ok()) return false;
    // No further TLV was found. Consuming what is left lets the caller tell this false from a
    // malformed TLV by the remaining length being zero.
    if (end) {
      (void)K_parser_skip(p, data.size());
      return false;
    }
    const std::string text = ktlv::hex_encode(t.tag);
    // Checked before the parser moves, so the caller can try again with a larger buffer. A
    // three-byte tag needs 7 characters with its terminator.
    if (text.size() >= tag_size) return false;
    K_parser_t* sub = nullptr;
    if (value) {
      // Positions count from where the parser stood on entry. For 9F0206 and six value bytes
      // value_start is 3, where the sub-parser begins, and pos is 9, which the other branch skips
      // in one step.
      if (!K_parser_skip(p, t.value_start)) return false;
      sub = K_parser_sub(p, t.value.size());
      // Steps back over the tag and length, so that a failed call does not consume part of a TLV.
      if (!sub) {
        (void)K_parser_seek(p, K_parser_offset(p) - t.value_start);
        return false;
      }
    } else if (!K_parser_skip(p, pos)) {
      return false;
    }
    // Written only once the parser has moved successfully, which keeps the tag empty on the
    // failures above.
    std::memcpy(tag, text.c_str(), text.size() + 1);
    if (value) *value = sub;
    return true;
  } catch (...) {
    return false;
  }
}

}  // extern "C"
