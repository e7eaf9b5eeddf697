// The NEO driver's record, state keys, failure reporter and TLV effects.

#include "drivers/idtech_neo/driver.h"

#include <cstdio>

#include "core/ops/op.h"
#include "kbase/hash_dict.h"
#include "kbase/store.h"
#include "kdevices/kd_log.h"

namespace kd::neo {

// Looks after the state a device carries between driver steps: keys in its state store, the
// private record, the result and the language. clear_state walks this table, so a key missing here
// survives both clears. tlv_context gathers the inputs for a TLV read, and apply_tlv_read stores
// the findings where the next tlv_context picks up encrypted track data and language again.
constexpr KeyRow kKeys[] = {
    {kEmvOpen, "emv_open", Clear::kFull},
    {kTrantype, "trantype", Clear::kFull},
    {kAmount, "amount", Clear::kFull},
    {kQuickRemove, "quick_remove", Clear::kPartial},
    {kInterfaces, "interfaces", Clear::kPartial},
    {kTimeoutMs, "timeout_ms", Clear::kPartial},
    {kCardInterface, "card_interface", Clear::kPartial},
    {kHostIcc, "host_icc", Clear::kPartial},
    {kNoHostResponse, "no_host_response", Clear::kPartial},
};
const size_t kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);

KD_neo_data_t* data(KD_dev_t* dev) noexcept {
  return dev != nullptr ? static_cast<KD_neo_data_t*>(dev->drv) : nullptr;
}

void clear_state(KD_dev_t* dev, bool full) noexcept {
  if (dev == nullptr) return;
  if (dev->state != nullptr) {
    for (const KeyRow& row : kKeys) {
      // A partial clear keeps emv_open, trantype and amount, so a payment in progress does not
      // lose them.
      if (full || row.level == Clear::kPartial) K_store_remove(dev->state, row.key);
    }
  }
  if (full) {
    // The start's card tags live in the record, not the store, so the table walk cannot reach
    // them.
    if (KD_neo_data_t* d = data(dev)) d->start_icc.clear();
  }
  if (dev->op_timer != nullptr) K_event_timer_stop(dev->op_timer);
  KD_op_delay_reset(dev);
}

void log_error(KD_dev_t* dev, KD_result_t code, const char* format, ...) noexcept {
  if (dev == nullptr) return;
  // Set before the format check, so a call with an empty format still records its code.
  if (code != KD_RESULT_NONE) dev->result_code = code;
  if (format == nullptr || format[0] == '\0') return;
  char text[512];
  va_list ap;
  va_start(ap, format);
  // Longer messages are cut to 511 characters plus the terminator.
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (dev->result == nullptr) dev->result = K_hash_dict_create(8, 0);
  K_hash_dict_insert(dev->result, "error", text);
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "NEO error message: %s", text);
}

TlvContext tlv_context(KD_dev_t* dev) {
  TlvContext c;
  if (const KD_neo_data_t* d = data(dev)) {
    c.protocol = d->protocol;
    c.model = d->model;
  }
  c.swiped = get_uint(dev, kCardInterface) == 1;
  c.language = KD_dev_get_current_language(dev);
  const char* e = dev->result != nullptr ? K_hash_dict_get(dev->result, "e_trackdata") : nullptr;
  // Kept apart from the text so that an empty value still differs from an absent one.
  c.has_e_trackdata = e != nullptr;
  c.e_trackdata = e != nullptr ? e : "";
  return c;
}

void apply_tlv_read(KD_dev_t* dev, const TlvRead& r) {
  for (const std::string& line : r.log) KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "%s", line.c_str());
  for (const std::string& line : r.info_log) KD_dev_log(dev, KD_LOGLEVEL_INFO, "%s", line.c_str());
  // Each optional is written only when the read found it, so earlier values stay in place.
  if (r.trackdata) K_hash_dict_insert(dev->result, "trackdata", r.trackdata->c_str());
  if (r.e_trackdata) K_hash_dict_insert(dev->result, "e_trackdata", r.e_trackdata->c_str());
  if (r.e_id) K_hash_dict_insert(dev->result, "e_id", r.e_id->c_str());
  if (r.loadid) K_hash_dict_insert(dev->info, "loadid", r.loadid->c_str());
  if (r.language) {
    K_hash_dict_insert(dev->result, "language", KD_lang_to_string(*r.language));
    KD_dev_set_current_language(dev, *r.language);
  }
}

}  // namespace kd::neo
