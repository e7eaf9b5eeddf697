/*
 * Converts bytes to and from hex and Base64 text. The k::codec functions work on raw memory that
 * the caller has already sized; the string and vector wrappers in k do that sizing, and the C
 * calls write into K_buf_s storage, some of them through K_buf_add_encoded and K_buf_add_decoded.
 * Base64 decoding takes two steps: base64_check validates the text and gives the exact length, and
 * only then may base64_decode run.
 */
#include "kbase/codec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "bytes/buf_impl.h"
#include "bytes/codec_impl.h"
#include "kbase/codec.hpp"

namespace k::codec {
namespace {

// -1 for a character that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// EVP_EncodeBlock and EVP_DecodeBlock count in int; larger inputs go through in chunks that
// keep whole groups (3 bytes in, 4 characters out).
constexpr size_t kChunkGroups = (INT_MAX / 4) - 1;

}  // namespace

// Writes exactly 2 * n characters, high nibble first and without a NUL: the byte 0xa7 becomes "a7"
// in lower case.
void hex_encode(const uint8_t* bytes, size_t n, bool upper, char* out) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
}

bool hex_decode(const char* text, size_t len, uint8_t* out) {
  if (len % 2) return false;
  for (size_t i = 0; i < len; i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    // Both values are tested before the shift, so the -1 of hex_value never gets into a byte. For
    // "3F", hi is 3 and lo is 15, which gives 63.
    if (hi < 0 || lo < 0) return false;
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

void base64_encode(const uint8_t* bytes, size_t n, char* out) {
  auto* dst = reinterpret_cast<unsigned char*>(out);
  // The body runs once even for n == 0, where it encodes nothing. Full chunks are a multiple of 3
  // bytes, so padding can come only from the last one, and the NUL that EVP_EncodeBlock adds after
  // a chunk is overwritten by the next.
  do {
    size_t take = n < kChunkGroups * 3 ? n : kChunkGroups * 3;
    int written = EVP_EncodeBlock(dst, bytes, static_cast<int>(take));
    dst += written;
    bytes += take;
    n -= take;
  } while (n);
  *dst = 0;
}

bool base64_check(const char* text, size_t len, size_t* decoded_len) {
  if (len % 4) return false;
  size_t pad = 0;
  // A non-zero len is at least 4 here, so text[len - 2] exists. "QQ==" has pad 2 and decodes to 4
  // / 4 * 3 - 2 = 1 byte.
  if (len && text[len - 1] == '=') pad = text[len - 2] == '=' ? 2 : 1;
  // Every other character must be of the alphabet, so '=' anywhere else is refused here.
  for (size_t i = 0; i < len - pad; ++i) {
    if (!is_base64_char(text[i])) return false;
  }
  *decoded_len = len / 4 * 3 - pad;
  return true;
}

void base64_decode(const char* text, size_t len, uint8_t* out) {
  const auto* src = reinterpret_cast<const unsigned char*>(text);
  while (len) {
    size_t take = len < kChunkGroups * 4 ? len : kChunkGroups * 4;
    // The text was checked, so this cannot fail; padding decodes to zero bytes the caller drops.
    EVP_DecodeBlock(out, src, static_cast<int>(take));
    out += take / 4 * 3;
    src += take;
    len -= take;
  }
}

}  // namespace k::codec

namespace k {

std::string hex_encode(std::span<const uint8_t> bytes, bool upper) noexcept {
  std::string out(codec::hex_len(bytes.size()), '\0');
  codec::hex_encode(bytes.data(), bytes.size(), upper, out.data());
  return out;
}

Status hex_decode(std::string_view text, std::vector<uint8_t>* out) noexcept {
  std::vector<uint8_t> bytes(text.size() / 2);
  if (!codec::hex_decode(text.data(), text.size(), bytes.data())) {
    // A bad digit can turn up after earlier bytes were decoded, so the partial result is wiped
    // before it is freed; *out keeps its old value.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return Status::Error(text.size() % 2 ? "hex text of odd length" : "not a hex digit in text");
  }
  if (out) *out = std::move(bytes);
  return Status::OK();
}

std::string base64_encode(std::span<const uint8_t> bytes) noexcept {
  size_t len = codec::base64_len(bytes.size());
  std::string out(len + 1, '\0');  // room for the NUL the encoder writes
  codec::base64_encode(bytes.data(), bytes.size(), out.data());
  out.resize(len);
  return out;
}

Status base64_decode(std::string_view text, std::vector<uint8_t>* out) noexcept {
  size_t n = 0;
  if (!codec::base64_check(text.data(), text.size(), &n)) return Status::Error("invalid Base64 text");
  // Sized for whole groups, since the decoder writes 3 bytes per group even where there is
  // padding; the resize to n then cuts those zeros off.
  std::vector<uint8_t> bytes(text.size() / 4 * 3);
  codec::base64_decode(text.data(), text.size(), bytes.data());
  bytes.resize(n);
  if (out) *out = std::move(bytes);
  return Status::OK();
}

}  // namespace k

namespace {

char* encode_to_malloc(const void* bytes, size_t n, int codec) {
  if (!bytes && n) return nullptr;
  K_buf_s b;
  K_buf_add_encoded(&b, codec, bytes, n);
  return b.rep.release(nullptr);
}

}  // namespace

extern "C" {

char* K_hex_encode(const void* bytes, size_t n, bool upper) {
  if (upper) return encode_to_malloc(bytes, n, K_CODEC_HEX);
  if (!bytes && n) return nullptr;
  K_buf_s b;
  // Lower case is encoded straight into the tail of the buffer, and commit follows once the
  // characters are in place.
  size_t len = k::codec::hex_len(n);
  k::codec::hex_encode(static_cast<const uint8_t*>(bytes), n, false,
                       reinterpret_cast<char*>(b.rep.tail(len)));
  b.rep.commit(len);
  return b.rep.release(nullptr);
}

bool K_hex_encode_buf(const void* bytes, size_t n, bool upper, K_buf_t* out) {
  if (!out || (!bytes && n)) return false;
  size_t len = k::codec::hex_len(n);
  // tail gets the address of bytes and so can change the pointer; the encoder must read bytes
  // after this call, not from a copy taken before it.
  char* dst = reinterpret_cast<char*>(out->rep.tail(len, &bytes));
  k::codec::hex_encode(static_cast<const uint8_t*>(bytes), n, upper, dst);
  out->rep.commit(len);
  return true;
}

bool K_hex_decode(const char* text, size_t len, K_buf_t* out) {
  return K_buf_add_decoded(out, K_CODEC_HEX, text, len);
}

char* K_base64_encode(const void* bytes, size_t n) {
  return encode_to_malloc(bytes, n, K_CODEC_BASE64);
}

bool K_base64_encode_buf(const void* bytes, size_t n, K_buf_t* out) {
  if (!out || (!bytes && n)) return false;
  K_buf_add_encoded(out, K_CODEC_BASE64, bytes, n);
  return true;
}

bool K_base64_decode(const char* text, size_t len, K_buf_t* out) {
  return K_buf_add_decoded(out, K_CODEC_BASE64, text, len);
}

}  // extern "C"
