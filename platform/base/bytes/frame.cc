/*
 * Finds and builds frames of the form STX, payload, ETX, LRC. Reading copies nothing: the payload
 * of a complete frame points into the input and lasts only as long as those bytes. Writing appends
 * one whole frame to a buffer.
 */
#include "kbase/frame.h"

#include <cstring>

#include "bytes/buf_impl.h"
#include "kbase/checksum.h"

extern "C" {

int K_frame_read(const void* bytes, size_t n, K_frame_t* frame) {
  K_frame_t f{};
  int result = K_FRAME_INCOMPLETE;
  const auto* p = static_cast<const uint8_t*>(bytes);
  if (!p) n = 0;
  const void* stx = n ? std::memchr(p, K_FRAME_STX, n) : nullptr;
  f.skipped = stx ? static_cast<size_t>(static_cast<const uint8_t*>(stx) - p) : n;
  // Until a whole frame is there, length covers only the bytes before STX, so the started frame is
  // not counted.
  f.length = f.skipped;
  if (stx) {
    const uint8_t* body = p + f.skipped + 1;  // the byte after STX
    size_t avail = n - f.skipped - 1;
    const void* etx = avail ? std::memchr(body, K_FRAME_ETX, avail) : nullptr;
    if (etx) {
      size_t payload_len = static_cast<size_t>(static_cast<const uint8_t*>(etx) - body);
      if (payload_len + 1 < avail) {  // the LRC byte has arrived
        // The 3 stands for STX, ETX and LRC: 2 skipped bytes and a payload of 4 give 9.
        size_t total = f.skipped + payload_len + 3;
        if (K_lrc(body, payload_len + 1) == body[payload_len + 1]) {
          result = K_FRAME_COMPLETE;
          f.payload = body;
          f.payload_len = payload_len;
        } else {
          result = K_FRAME_BAD_LRC;
        }
        f.length = total;
      }
    }
  }
  if (frame) *frame = f;
  return result;
}

int K_frame_read_buf(const K_buf_t* b, K_frame_t* frame) {
  return K_frame_read(b ? b->rep.data() : nullptr, b ? b->rep.size() : 0, frame);
}

bool K_frame_write(K_buf_t* out, const void* payload, size_t n) {
  if (!out || (!payload && n)) return false;
  // The reader runs K_lrc over payload and ETX, so ETX is folded in here; STX is left out on both
  // sides.
  uint8_t lrc = static_cast<uint8_t>(K_lrc(payload, n) ^ K_FRAME_ETX);
  uint8_t* t = out->rep.tail(n + 3, &payload);
  t[0] = K_FRAME_STX;
  if (n) std::memcpy(t + 1, payload, n);
  t[n + 1] = K_FRAME_ETX;
  t[n + 2] = lrc;
  out->rep.commit(n + 3);
  return true;
}

}  // extern "C"
