#pragma once
// "INGENICOHID": the I/O layer between a HID connection's fixed-size reports and the framed
// message layer's byte stream. Each report is 0x02 (ignored when read), a count N of stream
// bytes (1 to size - 2), the N bytes, and zero padding up to the report size.

#include <cstddef>

#include "kbase/io.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::rba {

constexpr size_t kDefaultReportSize = 32;  // for a connection that reports 2 bytes or less

// Adds the layer on top of `io` with the connection's report sizes; false when it was refused.
KD_INTERNAL bool setup_io_hid(K_io_t* io) noexcept;

}  // namespace kd::rba
