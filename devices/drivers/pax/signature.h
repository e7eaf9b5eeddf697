#pragma once
// The terminal's signature points as line segments, pure: "x,y" points joined by "^" and ended
// by "~", the point 0,65535 lifting the pen.

#include <cstdint>
#include <string_view>
#include <vector>

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

struct KD_pax_sigcap_t {
  struct Segment {
    uint64_t x1, y1, x2, y2;
  };
  uint64_t height = 0;
  uint64_t width = 0;
  float aspect = 0;
  float pen_width = 0;
  std::vector<Segment> segments;  // shifted so that the smallest x and y are 0
  size_t next = 0;                // the segment the iterator hands out next
};

// A new drawing of a point text; null when the text is shorter than 10 characters or does not
// end with "~".
KD_INTERNAL KD_pax_sigcap_t* KD_pax_sigcap_create(std::string_view text);
KD_INTERNAL void KD_pax_sigcap_destroy(KD_pax_sigcap_t* drawing);
// The segment iterator of KD_sigcap_write_buf over a drawing: the next segment's ends as
// fractions of the width and height; false (zeros written) when none is left.
KD_INTERNAL bool KD_pax_sig_seg_cb(float* x1, float* y1, float* x2, float* y2, void* drawing);
