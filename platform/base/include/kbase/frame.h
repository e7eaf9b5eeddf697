#pragma once
// The STX/ETX/LRC frame of the framed device protocols: STX (0x02), payload, ETX (0x03), and one
// LRC byte, the exclusive-or of every byte after STX up to and including ETX. The payload ends
// at the first ETX after STX.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kbase/buf.h"
#include "kbase/export.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { K_FRAME_STX = 0x02, K_FRAME_ETX = 0x03 };

// Answers of the frame reader.
enum { K_FRAME_COMPLETE = 0, K_FRAME_INCOMPLETE = 1, K_FRAME_BAD_LRC = 5 };

typedef struct K_frame_s {
  size_t skipped;          // bytes before the STX; all of them when no STX came
  const uint8_t* payload;  // complete: the first payload byte, inside the input; else NULL
  size_t payload_len;      // complete: bytes of payload; else 0
  size_t length;           // bytes the caller consumes: complete or bad LRC: through the LRC
                           // byte; incomplete: the skipped bytes only (the rest may still grow)
} K_frame_t;

// Reads the first frame of `n` bytes. Bytes before the first STX are skipped and counted.
// Answers K_FRAME_COMPLETE, K_FRAME_BAD_LRC or K_FRAME_INCOMPLETE; `frame` may be NULL.
K_EXPORT int K_frame_read(const void* bytes, size_t n, K_frame_t* frame);
K_EXPORT int K_frame_read_buf(const K_buf_t* b, K_frame_t* frame);

// Appends STX, the payload, ETX and the LRC to `out`; false for NULL arguments.
K_EXPORT bool K_frame_write(K_buf_t* out, const void* payload, size_t n);

#ifdef __cplusplus
}
#endif
