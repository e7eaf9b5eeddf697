// The exported device logging calls: the device record's log record and handle, onto the
// writing calls of device_log.cc.

#include <vector>

#include "core/dev/device.h"
#include "core/dev/framework.h"
#include "core/log/device_log.h"

namespace {

// A NULL device becomes a NULL record, which the calls of kd::devlog ignore, so most functions
// below pass both on without a check of their own.
KD_log_t* rec_of(KD_dev_t* dev) { return dev ? dev->log : nullptr; }

}  // namespace

extern "C" {

KD_EXPORT void KD_dev_log(KD_dev_t* dev, KD_loglevel_t tag, const char* fmt, ...) noexcept {
  // An active record also proves that `dev` is not NULL, which makes dev->log valid below. It
  // spares the argument handling when nobody listens.
  if (!kd::devlog::active(rec_of(dev))) return;
  va_list ap;
  va_start(ap, fmt);
  kd::devlog::log_v(dev->log, dev, tag, fmt, ap);
  va_end(ap);
}

KD_EXPORT void KD_dev_log_ap(KD_dev_t* dev, KD_loglevel_t tag, const char* fmt,
                             va_list ap) noexcept {
  // log_v checks the record and device itself, so no test is needed here.
  kd::devlog::log_v(rec_of(dev), dev, tag, fmt, ap);
}

KD_EXPORT void KD_dev_log_hexdump(KD_dev_t* dev, KD_loglevel_t tag, const void* data,
                                  size_t len) noexcept {
  kd::devlog::log_hexdump(rec_of(dev), dev, tag, data, len);
}

// Like KD_dev_log_hexdump, but for data that may hold card numbers: the dump is made from a masked
// copy and the caller's bytes stay unchanged.
KD_EXPORT void KD_dev_log_hexdump_masked(KD_dev_t* dev, KD_loglevel_t tag, const void* data,
                                         size_t len) noexcept {
  // Tested first so that an inactive device doesn't pay for the copy and the masking.
  if (!kd::devlog::active(rec_of(dev))) return;
  if (data == nullptr || len == 0) {
    // Goes through the plain dump, which writes its "no data" row for this case.
    kd::devlog::log_hexdump(rec_of(dev), dev, tag, nullptr, 0);
    return;
  }
  std::vector<uint8_t> masked(len);
  kd::devlog::mask_card_data(static_cast<const uint8_t*>(data), len, masked.data());
  kd::devlog::log_hexdump(rec_of(dev), dev, tag, masked.data(), len);
}

KD_EXPORT void KD_dev_log_tlv(KD_dev_t* dev, KD_loglevel_t tag,
                              const K_hash_dict_t* tlv) noexcept {
  kd::devlog::log_tlv(rec_of(dev), dev, tag, tlv);
}

KD_EXPORT void KD_dev_log_tlv_str(KD_dev_t* dev, KD_loglevel_t tag, const char* hex) noexcept {
  kd::devlog::log_tlv_str(rec_of(dev), dev, tag, hex);
}

KD_EXPORT void KD_dev_log_op_start_ap(KD_dev_t* dev, const char* name, const char* fmt,
                                      va_list ap) noexcept {
  // This check must come before stack_depth, which is given the device and is called only when
  // `dev` is known not to be NULL.
  if (!kd::devlog::active(rec_of(dev))) return;
  kd::devlog::log_op_start_v(dev->log, dev, kd::stack_depth(dev), name, fmt, ap);
}

KD_EXPORT void KD_dev_log_op_start(KD_dev_t* dev, const char* name, const char* fmt,
                                   ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  // The arguments are forwarded even for an inactive device; the _ap call does the checking.
  KD_dev_log_op_start_ap(dev, name, fmt, ap);
  va_end(ap);
}

// Returns `result` unchanged whether or not it was logged, so a caller can log and return in a
// single statement.
KD_EXPORT KD_result_t KD_dev_log_op_start_result(KD_dev_t* dev, KD_result_t result,
                                                 bool stacked) noexcept {
  if (kd::devlog::active(rec_of(dev))) {
    kd::devlog::log_op_start_result(dev->log, dev, kd::stack_depth(dev), result, stacked);
  }
  return result;
}

KD_EXPORT void KD_dev_log_op_done(KD_dev_t* dev, KD_result_t result, bool stacked) noexcept {
  if (!kd::devlog::active(rec_of(dev))) return;
  // `stacked` must tell whether the operation is still on the callback stack at this moment,
  // because the depth is read now. A wrong value shifts the number by one against the OP START
  // line.
  kd::devlog::log_op_done(dev->log, dev, kd::stack_depth(dev), result, stacked);
}

KD_EXPORT bool KD_dev_logging_enable_file(KD_dev_t* dev, const char* path,
                                          uint32_t tags) noexcept {
  // A device without a log record gives false.
  return kd::devlog::enable_file(rec_of(dev), dev, path, tags);
}

KD_EXPORT void KD_dev_logging_enable_buffer(KD_dev_t* dev, uint32_t tags, size_t max_bytes,
                                            size_t max_lines) noexcept {
  kd::devlog::enable_buffer(rec_of(dev), dev, tags, max_bytes, max_lines);
}

KD_EXPORT char* KD_dev_logging_get_buffer(KD_dev_t* dev) noexcept {
  // Fetching also ends the buffer output; logging into a buffer again needs a new enable call.
  return kd::devlog::take_buffer(rec_of(dev));
}

KD_EXPORT void KD_dev_logging_enable_console(KD_dev_t* dev, uint32_t tags) noexcept {
  kd::devlog::enable_console(rec_of(dev), dev, tags);
}

KD_EXPORT void KD_dev_logging_cancel_file(KD_dev_t* dev) noexcept {
  kd::devlog::cancel_file(rec_of(dev));
}

KD_EXPORT void KD_dev_logging_cancel_buffer(KD_dev_t* dev) noexcept {
  kd::devlog::cancel_buffer(rec_of(dev));
}

KD_EXPORT void KD_dev_logging_cancel_console(KD_dev_t* dev) noexcept {
  kd::devlog::cancel_console(rec_of(dev));
}

// Ends the outputs in place rather than swapping the record: another thread may be logging
// through it at this moment.
KD_EXPORT void KD_dev_logging_cancel(KD_dev_t* dev) noexcept {
  kd::devlog::cancel_all(rec_of(dev));
}

KD_EXPORT void KD_trace_io(KD_dev_t* dev, int kind, const void* data, size_t len) noexcept {
  // The data is masked further down in log_io, so callers pass the raw bytes.
  kd::devlog::log_io(rec_of(dev), dev, kind, data, len);
}

// A trace callback for state machines, with the device passed as the untyped `arg`. It logs each
// state entered, and a state left only when the machine is going to wait; other events and
// statuses produce no line.
KD_EXPORT void KD_trace_sm(void* arg, int event, const char*, const char* state_descr,
                           K_state_machine_status_t status) noexcept {
  auto* dev = static_cast<KD_dev_t*>(arg);
  if (!kd::devlog::active(rec_of(dev))) return;
  // Passing a null pointer to %s is undefined, so a state without a description is logged as an
  // empty string.
  const char* state = state_descr ? state_descr : "";
  if (event == K_STATE_MACHINE_TRACE_ENTER) {
    kd::devlog::log(dev->log, dev, KD_LOGLEVEL_TRACE, "State: %s", state);
  } else if (event == K_STATE_MACHINE_TRACE_LEAVE && status == K_STATE_MACHINE_WAIT) {
    kd::devlog::log(dev->log, dev, KD_LOGLEVEL_TRACE, "State: %s: WAIT", state);
  }
}

}  // extern "C"
