// The write path to the device's connection.

#include "core/dev/framework.h"
#include "core/ops/op.h"

extern "C" {

KD_EXPORT int KD_dev_add_write(KD_dev_t* dev, const void* data, size_t len, void* meta) noexcept {
  if (dev == nullptr || data == nullptr || len == 0) return 1;
  kd::IoLock lock(dev->io_lock);
  if (dev->io == nullptr || dev->write_buf == nullptr) return 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  const bool pending = K_buf_len(dev->write_buf) > 0;
  // Separate writes stay separate with queue_writes; without it only bytes of the same
  // metadata may join what is pending.
  if (!dev->write_queue.empty() || (pending && dev->queue_writes)) {
    if (!dev->queue_writes) return 0;
    try {
      dev->write_queue.push_back(KD_write_node_t{meta, std::vector<uint8_t>(bytes, bytes + len)});
    } catch (...) {
      return 0;
    }
  } else {
    if (dev->write_hold > 0) {
      if (meta == nullptr && dev->write_meta == nullptr) {
        K_buf_add(dev->write_buf, bytes, len);
        return 1;
      }
      kd::flush_writes(dev);
      if (K_buf_len(dev->write_buf) > 0 && meta != dev->write_meta) return 0;
    } else if (pending && meta != dev->write_meta) {
      return 0;
    }
    K_buf_add(dev->write_buf, bytes, len);
    dev->write_meta = meta;
  }
  kd::flush_writes(dev);
  return 1;
}

KD_EXPORT int KD_dev_has_write_data(KD_dev_t* dev) noexcept {
  if (dev == nullptr) return 0;
  kd::IoLock lock(dev->io_lock);
  if (dev->write_hold > 0) kd::flush_writes(dev);  // a step that waits for its writes sees them go
  return (dev->write_buf != nullptr && K_buf_len(dev->write_buf) > 0) || !dev->write_queue.empty();
}

KD_EXPORT void KD_dev_clear_write_data(KD_dev_t* dev) noexcept {
  if (dev == nullptr) return;
  kd::IoLock lock(dev->io_lock);
  if (dev->write_hold > 0) kd::flush_writes(dev);  // held bytes count as written already
  if (dev->write_buf != nullptr) K_buf_clear(dev->write_buf);
  dev->write_meta = nullptr;
  dev->write_queue.clear();
}

}  // extern "C"
