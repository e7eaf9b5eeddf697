#pragma once
// Signature images: line segments drawn with a round pen into a 1-bit image file.

#include <stdbool.h>

#include "kbase/buf.h"
#include "kdevices/kd_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Stores the next segment's end points, as fractions (0 to 1) of the drawing's width (x) and
// height (y), and answers true; answers false when no segment is left.
typedef bool (*KD_sigcap_seg_cb_t)(float* x1, float* y1, float* x2, float* y2, void* arg);

enum { KD_SIGCAP_TIFF = 0, KD_SIGCAP_PNG = 1 };
enum { KD_SIGCAP_RAW = 0, KD_SIGCAP_HEX = 1, KD_SIGCAP_BASE64 = 2 };

// Draws every segment of `iter` into an image 400 pixels wide (aspect = height / width at most
// 0.2) or else 80 pixels high, with a pen `pen` x width pixels wide (at least 0.72), and appends
// the G4 TIFF or PNG file holding `source` as its description, raw, as lower-case hex or as
// base64. False, with `out` unchanged, for bad arguments or a file that cannot be written.
KD_EXPORT bool KD_sigcap_write_buf(K_buf_t* out, int format, int encoding, KD_sigcap_seg_cb_t iter,
                                   const char* source, void* arg, float aspect,
                                   float pen) KD_NOEXCEPT;

#ifdef __cplusplus
}
#endif
