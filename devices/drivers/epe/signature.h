#pragma once
// The terminal's signature blob, pure: its header, its point stream, the fit of the points into
// a unit square and the segments to draw.

#include <cstddef>
#include <cstdint>
#include <vector>

#ifndef KD_INTERNAL
// Internal names that tests and fuzz targets reach: exported, declared in no public header.
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::epe {

struct SigHeader {
  unsigned width = 0;  // the signature box in points
  unsigned height = 0;
  float rx = 0;  // resolution
  float ry = 0;
  size_t stream = 0;  // byte offset of the point stream
};
struct SigPoint {
  unsigned x;
  unsigned y;
  bool absolute;  // the pen moves there without drawing
};
struct SigFit {
  float sx = 1;
  float sy = 1;
  unsigned xoff = 0;
  unsigned yoff = 0;
  float aspect = 1;  // height over width
  float pen = 1;
};
struct SigSegment {
  float x1, y1, x2, y2;
};

// False when a header field cannot be read.
KD_INTERNAL bool parse_sig_header(const std::vector<uint8_t>& blob, SigHeader* out);
// The points of the stream, up to the first one outside the box or a truncated field.
KD_INTERNAL std::vector<SigPoint> sig_points(const std::vector<uint8_t>& blob, const SigHeader& h);
KD_INTERNAL SigFit fit_signature(const SigHeader& h, const std::vector<SigPoint>& points);
// The lines the pen draws, in coordinates from 0 to 1.
KD_INTERNAL std::vector<SigSegment> sig_segments(const std::vector<SigPoint>& points,
                                                 const SigFit& fit);

}  // namespace kd::epe
