#pragma once
// The scanner's input: a scanned text ends with CR or LF. Pure, for tests and fuzz targets.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#ifndef KD_INTERNAL
// Internal names that tests and fuzz targets reach: exported, declared in no public header.
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::barcode {

using Bytes = std::span<const uint8_t>;

enum class Scan {
  kWait,     // a text without its end yet: more may come
  kDone,     // `text` is a scan; the first `end` bytes are taken
  kNothing,  // the bytes hold no text (line ends, HID report padding): the first `end` go
};
struct ScanRead {
  Scan state = Scan::kWait;
  std::string text;
  size_t end = 0;
};
// The first scan in `data`: line ends before it are skipped, zero bytes (the padding of HID
// reports) are no part of it, at most 255 bytes are kept. A text without a line end is a scan
// only once the scanner has gone quiet (`settled`).
KD_INTERNAL ScanRead read_scan(Bytes data, bool settled);

// Whether a BLE value is scanner data: a notification of the scanner's data service and
// characteristic (compared without regard to case), not empty. Others, such as the
// subscription's confirmation, are dropped.
KD_INTERNAL bool is_scan_value(int read_type, const char* service, const char* characteristic,
                               size_t len, const char* want_service,
                               const char* want_characteristic);

}  // namespace kd::barcode
