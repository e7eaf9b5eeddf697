// Classic Bluetooth: no support on this platform.

#include "kbase/io.h"
#include "kbase/status.h"

extern "C" {

K_EXPORT K_io_t* K_io_bluetooth_open(const char*, const char*, char* errbuf,
                                     size_t errlen) noexcept {
  k::copy_text("Bluetooth is not supported on this platform", errbuf, errlen);
  return nullptr;
}

}  // extern "C"
