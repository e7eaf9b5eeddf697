#pragma once
// The terminal's vector signature stream as line segments: strokes of points, each stroke's
// first point absolute and the later ones small deltas, three printable bytes a point. The
// decoder scans the stream once for its bounding box when made, then hands out the segments in
// coordinates from 0 to 1 for the signature rasteriser (KD_sigcap_write_buf). Pure: no device.

#include <stdbool.h>

#include "kbase/parser.h"
#include "kdevices/kd_export.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

typedef struct KD_rba_sig_s KD_rba_sig_t;

extern "C" {
// A decoder over `stream` (not owned; it must outlive the decoder), which it reads from its
// current position; NULL for an empty stream. The caller destroys it.
KD_INTERNAL KD_rba_sig_t* KD_rba_sig_create(K_parser_t* stream) noexcept;
KD_INTERNAL void KD_rba_sig_destroy(KD_rba_sig_t* sig) noexcept;  // NULL does nothing
// The height-to-width ratio of the signature's box.
KD_INTERNAL float KD_rba_sig_aspect(const KD_rba_sig_t* sig) noexcept;
// The pen width as a fraction of the image width.
KD_INTERNAL float KD_rba_sig_norm_pen(const KD_rba_sig_t* sig) noexcept;
// The next segment (a KD_sigcap_seg_cb_t with the decoder as `arg`); false, with all four set
// to 0, at the end of the stream. A stroke of one point gives no segment.
KD_INTERNAL bool KD_rba_sig_seg_cb(float* x1, float* y1, float* x2, float* y2, void* sig) noexcept;
}
