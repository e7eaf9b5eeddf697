// Fuzzes the ID TECH enhanced MSR block readers: the NGA reader takes the input as a block body
// after its card encode type, the NEO reader as a whole block (envelope included) in hex. A
// success leaves "trackdata" or "e_trackdata" (NEO: track text); a failure names its reason;
// neither reads past the block.
#include <cstddef>
#include <cstdint>

#include "../devices/core/dev/device.h"
#include "../devices/drivers/idtech_neo/msr_block.h"
#include "../devices/drivers/idtech_nga/msr.h"
#include "kbase/codec.hpp"
#include "kbase/event.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_dev.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

KD_dev_t* device() {
  static KD_dev_t* dev = [] {
    K_event_loop_t* el = K_event_loop_create_virtual(1);
    KD_init(el, "fuzz");
    KD_dev_t* d = KD_create(KD_CONN_HID, KD_DEV_TYPE_IDTECH_AUGUSTA, "", nullptr, 0);
    if (d->info == nullptr) d->info = K_hash_dict_create(4, 0);
    K_hash_dict_insert(d->info, "serialnum", "Y123456789");
    return d;
  }();
  return dev;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KD_dev_t* dev = device();
  K_hash_dict_destroy(dev->result);
  dev->result = K_hash_dict_create(8, 0);
  K_parser_t* p = K_parser_create(data, size);
  const char* why = nullptr;
  kd::idtech::KD_idtech_swipe_status_t status;
  const KD_result_t r = kd::idtech::KD_idtech_read_msr(dev, p, &why, &status);
  if (r == KD_RESULT_SUCCESS) {
    check(why == nullptr);
    check(K_hash_dict_get(dev->result, "trackdata") != nullptr ||
          K_hash_dict_get(dev->result, "e_trackdata") != nullptr);
    check(status.encryption >= 1 && status.encryption <= 7);
  } else {
    check(why != nullptr && why[0] != '\0');
    check(r == KD_RESULT_DEVICE_SWAPPED || r == KD_RESULT_DEVICE_UNSUPPORTED ||
          r == KD_RESULT_DEVICE_ERROR || r == KD_RESULT_UNSUPPORTEDCARD);
  }
  K_parser_destroy(p);
  kd::neo::MsrBlock block;
  if (!kd::neo::read_msr_block(k::hex_encode(std::span(data, size), true), "Y123456789",
                               &block)) {
    check(!block.error.empty());
  }
  return 0;
}
