// Drives the byte codecs, the BCD writer, the parsers and the frame reader with one input each
// run, and checks what each promises about its answers.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kbase/buf.h"
#include "kbase/checksum.h"
#include "kbase/codec.h"
#include "kbase/codec.hpp"
#include "kbase/frame.h"
#include "kbase/parser.h"

namespace {

// Aborts rather than asserting, so a broken promise stops the run as a crash even when NDEBUG is
// set.
void check(bool ok) {
  if (!ok) std::abort();
}

// The buffer b serves every section in turn and is cleared between them, because each length check
// counts from an empty buffer.
void fuzz_codecs(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<uint8_t> bytes;
  bool hex_ok = k::hex_decode(text, &bytes).ok();
  K_buf_t* b = K_buf_create(0);
  check(K_hex_decode(text.data(), text.size(), b) == hex_ok);
  if (hex_ok) {
    check(K_buf_len(b) == size / 2);
    std::string lower;
    // The encoder's output is expected in lower case, so A to F are folded first: 'A' is 65, and
    // 65 + 32 is 97, 'a'.
    for (char c : text) lower += (c >= 'A' && c <= 'F') ? static_cast<char>(c + 32) : c;
    check(k::hex_encode(bytes) == lower);
  } else {
    // A refused text must leave no partly decoded bytes behind.
    check(K_buf_len(b) == 0);
  }
  K_buf_clear(b);

  bool b64_ok = k::base64_decode(text, &bytes).ok();
  check(K_base64_decode(text.data(), text.size(), b) == b64_ok);
  if (b64_ok) {
    check(K_buf_len(b) == bytes.size());
    std::vector<uint8_t> again;
    // Bytes are compared, not text, so the input need not be spelled the way the encoder would
    // write it.
    check(k::base64_decode(k::base64_encode(bytes), &again).ok() && again == bytes);
  }
  K_buf_clear(b);

  // Both codecs of the buffer, over arbitrary bytes.
  K_buf_add_encoded(b, K_CODEC_BASE64, data, size);
  K_buf_add_encoded(b, K_CODEC_HEX, data, size);
  std::string enc(reinterpret_cast<const char*>(K_buf_data(b)), K_buf_len(b));
  // Each started group of 3 bytes takes 4 characters, padding included: size 4 gives (4 + 2) / 3 *
  // 4 = 8. The hex text begins at this offset in enc.
  size_t b64_len = (size + 2) / 3 * 4;
  K_buf_t* round = K_buf_create(0);
  check(K_buf_add_decoded(round, K_CODEC_BASE64, enc.data(), b64_len));
  check(K_buf_add_decoded(round, K_CODEC_HEX, enc.data() + b64_len, enc.size() - b64_len));
  check(K_buf_len(round) == 2 * size);
  check(size == 0 || (std::memcmp(K_buf_data(round), data, size) == 0 &&
                      std::memcmp(K_buf_data(round) + size, data, size) == 0));
  K_buf_destroy(round);

  // The writer takes a C string, so the text is cut at its first NUL to keep digits.size() equal
  // to what the writer sees.
  std::string digits(text.substr(0, text.find('\0')));
  K_buf_clear(b);
  bool bcd_ok = K_buf_add_bcd(b, digits.c_str());
  // Two digits share a byte and an odd count rounds up: "123" takes 2 bytes. A refusal must append
  // nothing.
  check(K_buf_len(b) == (bcd_ok ? (digits.size() + 1) / 2 : 0));
  if (bcd_ok) {
    K_parser_t* p = K_parser_create(K_buf_data(b), K_buf_len(b));
    std::string back(2 * K_buf_len(b) + 1, '\0');
    check(K_parser_read_bcd(p, K_buf_len(b), back.data(), back.size()));
    // An odd count reads back with one extra leading digit, which is dropped before comparing:
    // "123" returns as four digits.
    check(std::string_view(back.c_str()).substr(digits.size() % 2) == digits);
    K_parser_destroy(p);
  }
  K_buf_destroy(b);
}

// Interprets the input as a list of parser operations on a parser over the input itself.
void fuzz_parser(const uint8_t* data, size_t size) {
  K_parser_t* p = K_parser_create(data, size);
  // Bytes are taken in pairs, operation then argument; an odd last byte is no operation, though
  // the parser can still read it.
  for (size_t i = 0; i + 1 < size; i += 2) {
    unsigned op = data[i] % 12;
    unsigned arg = data[i + 1];
    uint64_t v = 0;
    uint8_t byte = 0;
    // The argument comes from one byte, so a read of at most 255 bytes fits.
    uint8_t out[256];
    char text[600];
    size_t before = K_parser_offset(p);
    bool ok = false;
    switch (op) {
      case 0: ok = K_parser_read_byte(p, &byte); break;
      case 1: ok = K_parser_read_bytes(p, out, arg); break;
      // Widths run from 0 to 9, so one wider than the 8 bytes of v is tried too.
      case 2: ok = K_parser_read_uint_be(p, arg % 10, &v); break;
      case 3: ok = K_parser_read_uint_le(p, arg % 10, &v); break;
      case 4: ok = K_parser_skip(p, arg); break;
      case 5: ok = K_parser_seek(p, arg); break;
      // Here ok stays false, so the check after the switch also proves that marking does not move
      // the offset.
      case 6: K_parser_mark(p); break;
      case 7: ok = K_parser_mark_restore(p); break;
      case 8: ok = K_parser_mark_clear(p); break;
      case 9: {
        char* s = nullptr;
        size_t n = 0;
        ok = K_parser_read_until(p, static_cast<uint8_t>(arg), &s, &n);
        check(ok == (s != nullptr));
        // The bytes read may contain a NUL, so strlen can come out shorter than n.
        if (s) check(std::strlen(s) <= n);
        std::free(s);
        break;
      }
      case 10: ok = K_parser_read_bcd(p, arg % 12, text, sizeof text); break;
      case 11: {
        K_parser_t* sub = K_parser_sub(p, arg);
        ok = sub != nullptr;
        while (K_parser_read_bcd_num(sub, 1, &v)) check(v <= 99);
        K_parser_destroy(sub);
        break;
      }
    }
    check(K_parser_offset(p) + K_parser_remaining(p) == size);
    // A failed operation must not consume input.
    if (!ok) check(K_parser_offset(p) == before);
  }
  K_parser_destroy(p);

  K_bitparser_t* bits = K_bitparser_create(data, size);
  size_t left = K_bitparser_remaining_bits(bits);
  for (size_t i = 0; i < size; ++i) {
    // Widths run from 0 to 65, so 65 exercises the refusal above 64 bits.
    unsigned n = data[i] % 66;
    uint64_t v = 0;
    bool ok = K_bitparser_read(bits, n, &v);
    check(ok == (n <= 64 && n <= left));
    if (ok) {
      // The test for 64 comes first because shifting a 64-bit value by 64 is undefined. For n = 3,
      // v may be at most 7.
      check(n == 64 || v >> n == 0);
      left -= n;
    }
    check(K_bitparser_remaining_bits(bits) == left);
  }
  K_bitparser_destroy(bits);
}

// Consumes the input as a device stream, frame by frame.
void fuzz_frames(const uint8_t* data, size_t size) {
  K_buf_t* in = K_buf_create(size);
  K_buf_add(in, data, size);
  for (;;) {
    K_frame_t f;
    int r = K_frame_read_buf(in, &f);
    size_t len = K_buf_len(in);
    check(f.skipped <= f.length && f.length <= len);
    if (r == K_FRAME_COMPLETE || r == K_FRAME_BAD_LRC) {
      const uint8_t* frame = K_buf_data(in) + f.skipped;
      // With 2 stray bytes before STX, a, b, ETX, LRC, skipped is 2 and length 7, so frame_len is
      // 5 and the payload 2 bytes.
      size_t frame_len = f.length - f.skipped;
      check(frame[0] == K_FRAME_STX && frame[frame_len - 2] == K_FRAME_ETX);
      // The LRC covers the payload and ETX but not STX; it must match exactly when the frame is
      // reported complete.
      check((K_lrc(frame + 1, frame_len - 2) == frame[frame_len - 1]) ==
            (r == K_FRAME_COMPLETE));
      if (r == K_FRAME_COMPLETE) {
        // The payload points into the storage of in, so it must be used before the drop below.
        check(f.payload == frame + 1 && f.payload_len == frame_len - 3);
        K_buf_t* w = K_buf_create(0);
        check(K_frame_write(w, f.payload, f.payload_len));
        check(K_buf_len(w) == frame_len && std::memcmp(K_buf_data(w), frame, frame_len) == 0);
        K_buf_destroy(w);
      }
    } else {
      // Only the stray bytes may be given up while a frame is unfinished.
      check(r == K_FRAME_INCOMPLETE && f.length == f.skipped);
    }
    K_buf_drop(in, f.length);
    // No more input will arrive, so an incomplete frame ends the loop; a zero length would
    // otherwise repeat forever.
    if (r == K_FRAME_INCOMPLETE || f.length == 0) break;
  }
  K_buf_destroy(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_codecs(data, size);
  fuzz_parser(data, size);
  fuzz_frames(data, size);
  return 0;
}
