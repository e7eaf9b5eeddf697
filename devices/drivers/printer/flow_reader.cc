// "Read barcode": the Star mPOP's scanner, asked until it holds a scan.

#include "core/ops/op.h"
#include "drivers/printer/driver.h"
#include "kdevices/kd_log.h"

namespace kd::esc {
namespace {

constexpr uint64_t kAgainMs = 100;  // the pause before asking a reader with no scan again
// Used both as the id of the request step in the table and as the jump target of
// state_receive_barcode, so the two cannot drift apart.
constexpr uint64_t kRequestBarcode = 5;

K_state_machine_status_t state_receive_reader_status(void* arg, uint64_t*) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  const ReaderStatus r = read_reader_status(unread(dev));
  // Until the full reply is in, nothing is removed and the timer keeps running; the next call sees
  // the same bytes plus the new ones.
  if (r.state != Read::kDone) return K_STATE_MACHINE_WAIT;
  take(dev, 0, r.end);
  stop_timer(dev);
  if (r.connected) return K_STATE_MACHINE_NEXT;
  error(dev, KD_RESULT_INVALIDUSE, "Barcode reader not connected");
  return K_STATE_MACHINE_ERROR;
}

// The first request goes out at once; after an empty reply the flag puts a pause before the next
// one. The flag is cleared only once KD_op_delay returns false, so a re-entry during the pause
// comes back to the delay.
K_state_machine_status_t state_request_barcode(void* arg, uint64_t*) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  KD_esc_data_t* d = data(dev);
  if (d->barcode_again) {
    if (KD_op_delay(dev, kAgainMs)) return K_STATE_MACHINE_WAIT;
    d->barcode_again = 0;
  }
  return send_cmd(dev, Cmd::kGetBarcode);
}

K_state_machine_status_t state_receive_barcode(void* arg, uint64_t* next) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  const BarcodeRead r = read_barcode_reply(unread(dev));
  if (r.state != Read::kDone) return K_STATE_MACHINE_WAIT;
  stop_timer(dev);
  if (r.empty) {
    // The empty reply has to leave the buffer, or the next read would match it again instead of
    // waiting for a new answer.
    take(dev, 0, r.end);
    data(dev)->barcode_again = 1;
    *next = kRequestBarcode;
    return K_STATE_MACHINE_NEXT;
  }
  // Drops everything received, including bytes behind the scan. r.text is a string of its own, so
  // the clear does not affect it.
  K_buf_clear(dev->read_parser);
  K_hash_dict_insert(dev->result, "barcode", r.text.c_str());
  return K_STATE_MACHINE_NEXT;
}

// Steps 5 and 6 repeat until a reply holds a scan; the buffer clears before and after them lie
// outside that loop.
constexpr Step kReaderSteps[] = {
    {.id = 1,
     .descr = "Request reader status",
     .vendors = kStarBit,
     .kind = Kind::kSend,
     .cmd = Cmd::kReaderStatus},
    {.id = 2,
     .descr = "Receive reader status",
     .vendors = kStarBit,
     .fn = state_receive_reader_status},
    {.id = 3,
     .descr = "Request pre clear buffer",
     .vendors = kStarBit,
     .kind = Kind::kSend,
     .cmd = Cmd::kClearReader},
    {.id = 4, .descr = "Receive pre clear buffer", .vendors = kStarBit, .kind = Kind::kDiscard},
    {.id = kRequestBarcode,
     .descr = "Request barcode",
     .vendors = kStarBit,
     .fn = state_request_barcode},
    {.id = 6, .descr = "Receive barcode", .vendors = kStarBit, .fn = state_receive_barcode},
    {.id = 7,
     .descr = "Request post clear buffer",
     .vendors = kStarBit,
     .kind = Kind::kSend,
     .cmd = Cmd::kClearReader},
    {.id = 8, .descr = "Receive post clear buffer", .vendors = kStarBit, .kind = Kind::kDiscard},
};

}  // namespace

std::span<const Step> reader_steps() { return kReaderSteps; }

K_state_machine_t* flow_reader(KD_dev_t* dev) {
  return build_flow(dev, "Read barcode", kReaderTable);
}

}  // namespace kd::esc
