// Bluetooth LE: no support on this platform.

#include "kbase/io.h"
#include "kbase/status.h"

namespace {
constexpr const char* kNoBle = "Bluetooth LE is not supported on this platform";
}  // namespace

extern "C" {

// Ignores everything but the error buffer, so the caller gets null and the text of kNoBle.
K_EXPORT K_io_t* K_io_ble_open(const char*, const char*, int64_t, char* errbuf,
                               size_t errlen) noexcept {
  k::copy_text(kNoBle, errbuf, errlen);
  return nullptr;
}

// The callback is ignored too: no scan event follows the false return.
K_EXPORT bool K_io_ble_scan(K_event_loop_t*, K_event_cb, void*, int64_t, char* errbuf,
                            size_t errlen) noexcept {
  k::copy_text(kNoBle, errbuf, errlen);
  return false;
}

}  // extern "C"
