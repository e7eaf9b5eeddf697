// HTTP reader: reading a buffer at once and in two pieces gives the same outcome; what it reads
// can be written out again and reads back.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "kbase/http.h"

namespace {

// Feeds the first cut bytes, and the rest only if the reader still needs more, so a message that
// ends inside the first piece leaves b at 0. The sum in used can then be compared with what a
// single parse consumed. A cut of 0 or of size makes one of the pieces empty.
int read_in_two(int kind, const K_http_limits_t* limits, const uint8_t* data, size_t size,
                size_t cut, size_t* used) {
  K_http_reader_t* r = K_http_reader_create(kind, limits);
  size_t a = 0, b = 0;
  int res = K_http_reader_feed(r, data, cut, &a, nullptr, 0);
  if (res == K_HTTP_NEED_MORE) res = K_http_reader_feed(r, data + cut, size - cut, &b, nullptr, 0);
  *used = a + b;
  // Only a complete outcome has a message to take; it is destroyed separately from the reader it
  // came from.
  if (res == K_HTTP_COMPLETE) K_http_msg_destroy(K_http_reader_take(r));
  K_http_reader_destroy(r);
  return res;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int kind = data[0] & 1 ? K_HTTP_RESPONSE : K_HTTP_REQUEST;
  unsigned flags = data[0] & 2 ? K_HTTP_PARSE_AT_EOF : 0;
  // The first byte only picks kind and flags, so it is not part of the message. Size was at least
  // 1, so the decrement cannot wrap.
  ++data;
  --size;
  K_http_limits_t limits = {4096, 65536};
  K_http_msg_t* msg = nullptr;
  size_t used = 0;
  char err[256];
  int res = K_http_parse(kind, data, size, &limits, flags, &msg, &used, err, sizeof err);
  if (used > size) std::abort();

  // The reader is never told that the input has ended, so its outcome is comparable only with a
  // parse that ran without K_HTTP_PARSE_AT_EOF.
  if (!flags) {
    K_http_reader_t* r = K_http_reader_create(kind, &limits);
    size_t fed = 0;
    int again = K_http_reader_feed(r, data, size, &fed, nullptr, 0);
    if (again != res) std::abort();
    K_http_reader_destroy(r);
    size_t used2 = 0;
    // The modulus size + 1 lets the cut fall at either end as well as inside: with 10 bytes left
    // and a first byte of 25, 25 % 11 gives pieces of 3 and 7 bytes. An empty message has no byte
    // to read, hence the test.
    size_t cut = size ? data[0] % (size + 1) : 0;
    int split = read_in_two(kind, &limits, data, size, cut, &used2);
    if (split != res || (res == K_HTTP_COMPLETE && used2 != used)) std::abort();
  }

  if (res == K_HTTP_COMPLETE) {
    if (!msg) std::abort();
    size_t n = 0;
    // Walking by index until the accessor reports no header must reach the same number as the
    // stored count.
    for (size_t i = 0; K_http_msg_header_at(msg, i, nullptr, nullptr); ++i) ++n;
    if (n != K_http_msg_header_count(msg)) std::abort();
    size_t len = 0;
    char* out = K_http_msg_write(msg, &len);
    if (!out) std::abort();
    K_http_msg_t* back = nullptr;
    int res2 =
        K_http_parse(kind, out, len, nullptr, K_HTTP_PARSE_AT_EOF, &back, nullptr, err, sizeof err);
    if (res2 != K_HTTP_COMPLETE) std::abort();
    K_http_msg_destroy(back);
    std::free(out);
  }
  K_http_msg_destroy(msg);
  return 0;
}
