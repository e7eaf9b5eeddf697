// The Augusta's state keys, the request and reply helpers of its flows and its poll timer.

#include <iterator>

#include "core/ops/op.h"
#include "drivers/idtech_nga/augusta_driver.h"
#include "drivers/idtech_nga/replies.h"
#include "kbase/hash_dict.h"
#include "kbase/store.h"
#include "kdevices/kd_log.h"

namespace kd::idtech {

// clang-format off
const AugustaKeyRow kAugustaKeys[] = {
  {kTrantype, "trantype", Clear::kFull},           {kEmvInProgress, "emv_in_progress", Clear::kFull},
  {kIccData, "icc_data", Clear::kFull},            {kFwOffset, "fw_offset", Clear::kFull},
  {kFwBlock, "fw_block", Clear::kFull},            {kFwBlockSize, "fw_block_size", Clear::kFull},
  {kFwAddress, "fw_address", Clear::kFull},        {kMsrScheme, "msr_scheme", Clear::kPartial},
  {kMsrFlag, "msr_flag", Clear::kPartial},         {kDatetime, "datetime", Clear::kPartial},
  {kAmount, "amount", Clear::kPartial},            {kInterfaces, "interfaces", Clear::kPartial},
  {kCardTimeoutMs, "card_timeout_ms", Clear::kPartial},
  {kLoadRidIndex, "load_rid_index", Clear::kPartial},
  {kLoadCapkIndex, "load_capk_index", Clear::kPartial},
  {kLoadAidIndex, "load_aid_index", Clear::kPartial},
  {kHostIcc, "host_icc", Clear::kPartial},         {kNoHostResponse, "no_host_response", Clear::kPartial},
  {kLedOffDelayMs, "led_off_delay_ms", Clear::kPartial},
};
// clang-format on
const size_t kAugustaKeyCount = std::size(kAugustaKeys);

// The type is checked before the cast, because the data of another reader type is not an
// AugustaData. A null device or another type gives null.
AugustaData* augusta(KD_dev_t* dev) noexcept {
  if (dev == nullptr || dev->dev_type != KD_DEV_TYPE_IDTECH_AUGUSTA) return nullptr;
  return static_cast<AugustaData*>(data(dev));
}

// A partial clear removes the kPartial rows and keeps the kFull ones. kEmvInProgress and kIccData
// therefore outlast it, and a transaction opened by one operation can still be continued or
// cancelled by the next.
void augusta_clear_state(KD_dev_t* dev, bool full) noexcept {
  if (dev == nullptr || dev->state == nullptr) return;
  for (const AugustaKeyRow& r : kAugustaKeys) {
    if (full || r.level == Clear::kPartial) K_store_remove(dev->state, r.key);
  }
  AugustaData* d = augusta(dev);
  // The firmware copy does not depend on `full`: a pending update keeps it even through a full
  // clear.
  if (d != nullptr && !d->update_pending) {
    d->saved_location.clear();
    d->fw_name.clear();
    // The copy is wiped before it goes.
    std::fill(d->fw_data.begin(), d->fw_data.end(), uint8_t{0});
    d->fw_data.clear();
    // clear() keeps the vector's capacity; this asks for the memory to be given back, which the
    // standard leaves as a request.
    d->fw_data.shrink_to_fit();
  }
}

// The store's return value is not used here or in the two getters below: `v` starts as the
// default, and the caller gets that if the store does not write to it.
bool get_bool(KD_dev_t* dev, uint64_t key) noexcept {
  bool v = false;
  K_store_get_bool(dev->state, key, &v);
  return v;
}
uint64_t get_uint(KD_dev_t* dev, uint64_t key, uint64_t dflt) noexcept {
  uint64_t v = dflt;
  K_store_get_uint(dev->state, key, &v);
  return v;
}
int64_t get_int(KD_dev_t* dev, uint64_t key, int64_t dflt) noexcept {
  int64_t v = dflt;
  K_store_get_int(dev->state, key, &v);
  return v;
}
void set_bool(KD_dev_t* dev, uint64_t key, bool v) noexcept { K_store_set_bool(dev->state, key, v); }
void set_uint(KD_dev_t* dev, uint64_t key, uint64_t v) noexcept { K_store_set_uint(dev->state, key, v); }
void set_int(KD_dev_t* dev, uint64_t key, int64_t v) noexcept { K_store_set_int(dev->state, key, v); }
void remove_key(KD_dev_t* dev, uint64_t key) noexcept { K_store_remove(dev->state, key); }

// A null info table, a missing entry and a stored empty string all come back as "", so a caller
// cannot tell them apart.
std::string get_info(KD_dev_t* dev, const char* key) noexcept {
  const char* v = dev->info != nullptr ? K_hash_dict_get(dev->info, key) : nullptr;
  return v != nullptr ? v : "";
}

// Unset and negative both become 150000 ms, while a stored 0 is passed through and means no limit
// to start_card_timer.
int64_t card_timeout_ms(KD_dev_t* dev) noexcept {
  const int64_t t = get_int(dev, kCardTimeoutMs, -1);
  return t < 0 ? 150000 : t;
}

// The resend settings stay in the messenger between messages, so they are set again before the
// send; a poll, for one, leaves the maximum at 0. A `timer_ms` of 0 leaves the op timer as it was
// and does not stop it.
void augusta_send(KD_dev_t* dev, const std::string& hex, uint32_t resends, uint64_t interval_ms,
                  int64_t timer_ms) noexcept {
  KD_messaging_idtech_t* m = messenger(dev);
  KD_messaging_idtech_set_max_resends(m, resends);
  KD_messaging_idtech_set_resend_interval_ms(m, interval_ms);
  KD_messaging_idtech_send_message_hex(m, hex.c_str());
  if (timer_ms > 0) K_event_timer_start(dev->op_timer, timer_ms);
}

// No resends are needed, as the next poll repeats the question. The op timer is not touched, so
// the caller's overall limit keeps running.
void augusta_send_poll(KD_dev_t* dev, const char* hex, int64_t pace_ms) noexcept {
  KD_messaging_idtech_t* m = messenger(dev);
  KD_messaging_idtech_set_max_resends(m, 0);
  start_poll_timer(dev, pace_ms);
  KD_messaging_idtech_send_message_hex(m, hex);
}

void augusta_stop(KD_dev_t* dev) noexcept {
  KD_messaging_idtech_stop_resending(messenger(dev));
  K_event_timer_stop(dev->op_timer);
}

K_state_machine_status_t augusta_receive_text(KD_dev_t* dev, uint64_t* next, const char* op,
                                              uint64_t own, std::string* text,
                                              std::initializer_list<uint16_t> accepted,
                                              uint16_t* code) noexcept {
  K_parser_t* p = KD_idtech_read_message(dev);
  if (p == nullptr) return K_STATE_MACHINE_WAIT;
  uint16_t nak = 0;
  // An error code listed in `accepted` lets the flow go on: the result is then NEXT, with the code
  // in `nak`.
  const K_state_machine_status_t s = KD_nga_handle_acknak_byte_ext(
      p, dev, op, messenger(dev), accepted.begin(), accepted.size(), nullptr, 0, &nak);
  // An unfinished reply sends the flow back to the caller's own state, with resending and the op
  // timer still running. Callers must compare `*next` with `own` before they treat NEXT as an
  // acknowledgement.
  if (s == K_STATE_MACHINE_WAIT) {
    K_parser_destroy(p);
    *next = own;
    return K_STATE_MACHINE_NEXT;
  }
  if (code != nullptr) *code = s == K_STATE_MACHINE_NEXT ? nak : 0;
  if (text != nullptr) {
    text->clear();
    // Text is taken only from a real acknowledgement; after an accepted error code or a failure it
    // is left empty. It has to be copied before the parser is destroyed.
    if (s == K_STATE_MACHINE_NEXT && nak == 0) {
      text->assign(reinterpret_cast<const char*>(K_parser_current(p)), K_parser_remaining(p));
    }
  }
  K_parser_destroy(p);
  // Runs on success and on failure alike, so a caller that expects further replies must start the
  // op timer again.
  augusta_stop(dev);
  return s;
}

K_state_machine_status_t augusta_receive_empty(KD_dev_t* dev, uint64_t* next, const char* op,
                                               uint64_t own, std::initializer_list<uint16_t> accepted,
                                               uint16_t* code) noexcept {
  return augusta_receive_text(dev, next, op, own, nullptr, accepted, code);
}

// A missing poll timer counts as not running, so the waits built on it end at once instead of
// hanging.
bool poll_timer_running(KD_dev_t* dev) noexcept {
  AugustaData* d = augusta(dev);
  return d != nullptr && d->poll_timer != nullptr && K_event_timer_get_status(d->poll_timer);
}

void start_poll_timer(KD_dev_t* dev, int64_t ms) noexcept {
  AugustaData* d = augusta(dev);
  if (d != nullptr && d->poll_timer != nullptr) K_event_timer_start(d->poll_timer, ms);
}

// Callers test `*next` against 0 afterwards, so it must be 0 on entry; it is written only for an
// unfinished reply.
K_state_machine_status_t receive_status_check_helper(KD_dev_t* dev, uint64_t* next,
                                                     bool* keep_polling, bool want_card,
                                                     uint64_t own) noexcept {
  AugustaData* d = augusta(dev);
  *keep_polling = false;
  K_parser_t* p = KD_idtech_read_message(dev);
  if (p == nullptr) return K_STATE_MACHINE_WAIT;
  const K_state_machine_status_t s =
      KD_nga_handle_acknak_byte(p, dev, "icc status check response", messenger(dev));
  K_state_machine_status_t out = K_STATE_MACHINE_NEXT;
  if (s == K_STATE_MACHINE_WAIT) {
    *next = own;
    *keep_polling = true;
  } else if (s != K_STATE_MACHINE_NEXT) {
    // Two failures in a row are tolerated and the third ends the polling: the count goes to 1, 2
    // and then 3, which is no longer <= 2. A good reply sets it back to 0.
    if (++d->poll_count <= 2) {
      *keep_polling = true;
    } else {
      out = K_STATE_MACHINE_ERROR;
    }
  } else {
    uint8_t status = 0;
    if (!K_parser_read_byte(p, &status)) {
      KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR,
                          "icc status check - invalid response message");
      out = K_STATE_MACHINE_ERROR;
    } else {
      // Bit 0x02 alone decides. A status of 0x03 gives seated, which ends the wait for a card but
      // keeps the wait for removal going; 0x01 gives not seated and does the reverse.
      const bool seated = (status & 0x02) != 0;
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "card seated: %s", seated ? "yes" : "no");
      *keep_polling = seated != want_card;
      // A failure this poll tolerated no longer stands.
      if (d->poll_count > 0) {
        dev->result_code = KD_RESULT_SUCCESS;
        if (dev->result != nullptr) K_hash_dict_remove(dev->result, "error");
      }
      d->poll_count = 0;
    }
  }
  K_parser_destroy(p);
  // Reached with the flag clear both when the wanted state is seen and when polling fails, so
  // neither timer runs on into the next step.
  if (!*keep_polling) {
    K_event_timer_stop(dev->op_timer);
    if (d->poll_timer != nullptr) K_event_timer_stop(d->poll_timer);
  }
  return out;
}

// Lets the LED steps run only on models whose row has led_and_msr; a model without a row skips
// them.
bool KD_augusta_run_augusta_pre(void* arg, K_state_machine_status_t*, uint64_t*) noexcept {
  const AugustaModelRow* r = augusta_model_row(augusta(dev_of(arg))->model);
  return r != nullptr && r->led_and_msr;
}

// Builds a flow from its rows, or returns null if a part could not be made. `pre` is used only for
// rows with a sub-flow; on a plain state row it has no effect.
K_state_machine_t* augusta_build(const char* descr,
                                 std::initializer_list<AugustaState> rows) noexcept {
  K_state_machine_t* m = K_state_machine_create(0, descr, 0);
  if (m == nullptr) return nullptr;
  bool ok = true;
  for (const AugustaState& r : rows) {
    K_state_machine_cleanup_t* c = r.cleanup != nullptr ? r.cleanup() : nullptr;
    if (r.sub != nullptr) {
      K_state_machine_t* sub = r.sub();
      // `ok` comes last so that the insert is still tried after an earlier failure. The loop runs
      // through the remaining rows, and the local handles made for them are destroyed as usual.
      ok = sub != nullptr && K_state_machine_insert_sub_state_machine(m, r.id, 0, r.descr, sub,
                                                                      r.pre, nullptr, c, r.next) && ok;
      K_state_machine_destroy(sub);
    } else {
      ok = K_state_machine_insert_state(m, r.id, 0, r.descr, r.fn, c, r.next) && ok;
    }
    K_state_machine_cleanup_destroy(c);
  }
  if (!ok) {
    K_state_machine_destroy(m);
    return nullptr;
  }
  return m;
}

}  // namespace kd::idtech
