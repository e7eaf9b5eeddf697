// "Scan barcode": one scan from what the scanner sends; "Get scanner info": its maker.

#include "core/ops/op.h"
#include "drivers/barcode/driver.h"
#include "drivers/barcode/messages.h"
#include "kdevices/kd_log.h"

namespace kd::barcode {
namespace {

// A text without a line end is taken once this long passed without a new byte.
constexpr uint64_t kQuietMs = 100;

// Looks at all unread bytes on each call without removing them; bytes are dropped only once
// read_scan has decided about them.
K_state_machine_status_t state_start_scan(void* arg, uint64_t*) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  KD_barcode_data_t* d = data(dev);
  const Bytes unread(K_buf_data(dev->read_parser), K_buf_len(dev->read_parser));
  if (unread.empty()) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Buffer empty");
    return K_STATE_MACHINE_WAIT;
  }
  bool settled = false;
  // A changed byte count restarts the quiet time. If 5 bytes arrive, the first look stores 5 and
  // resets the delay; a later look that still finds 5 is settled once 100 ms have passed.
  if (unread.size() != d->seen) {
    d->seen = unread.size();
    KD_op_delay_reset(dev);
  } else {
    settled = !KD_op_delay(dev, kQuietMs);
  }
  const ScanRead r = read_scan(unread, settled);
  switch (r.state) {
    case Scan::kWait:
      // Starts the quiet time after a reset, unless it is already running.
      if (!settled && !dev->delay_active) KD_op_delay(dev, kQuietMs);
      return K_STATE_MACHINE_WAIT;
    case Scan::kNothing:
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "No message found in %zu bytes", unread.size());
      K_buf_drop(dev->read_parser, r.end);
      d->seen = 0;
      KD_op_delay_reset(dev);
      return K_STATE_MACHINE_WAIT;
    case Scan::kDone:
      break;
  }
  // Only the bytes of this scan go, so a second scan behind it stays for the next read.
  K_buf_drop(dev->read_parser, r.end);
  d->seen = 0;
  KD_op_delay_reset(dev);
  K_hash_dict_insert(dev->result, "barcode", r.text.c_str());
  return K_STATE_MACHINE_DONE;
}

K_state_machine_status_t state_set_manufacturer(void* arg, uint64_t*) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  K_hash_dict_insert(dev->info, "device_manuf",
                     data(dev)->kind == kInateck ? "Inateck" : "Unknown");
  return K_STATE_MACHINE_DONE;
}

}  // namespace

K_state_machine_t* flow_scan(KD_dev_t* dev) {
  // Bytes left from before count as new, so a text without a line end gets a full quiet time in
  // this scan too.
  data(dev)->seen = 0;
  K_state_machine_t* sm = K_state_machine_create(0, "Scan barcode", 0);
  K_state_machine_insert_state(sm, 1, 0, "Start scan", state_start_scan, nullptr, 0);
  return sm;
}

K_state_machine_t* flow_info(KD_dev_t*) {
  K_state_machine_t* sm = K_state_machine_create(0, "Get scanner info", 0);
  K_state_machine_insert_state(sm, 1, 0, "Set manufacturer", state_set_manufacturer, nullptr, 0);
  return sm;
}

}  // namespace kd::barcode
