// The Spectrum Pro's slots: its record with the messenger and the three flow timers, the state
// clears, and each operation's checks, parked arguments and flow.

#include <cctype>
#include <string>

#include "core/dev/framework.h"
#include "drivers/idtech_nga/spectrum_driver.h"
#include "drivers/idtech_nga/spectrum_profile.h"
#include "kbase/hash_dict.h"
#include "kbase/store.h"
#include "kbase/text.h"

namespace kd::idtech::sp {
namespace {

// Fills the device's slot table, where a call is checked and then turned into the start of one
// flow. A typical slot requires the driver record, compares kEmvInProgress with what the call
// allows, clears old state, parks its arguments in the device's store and lets run() set the
// flow's machine on the device. A few slots run no flow and answer at once. When an operation
// ends, op_done_cb removes the operation keys and stops the timers, while the kFull keys stay so
// that a payment can go on in its next call.
void clear_state(KD_dev_t* dev, bool full) {
  for (size_t i = 0; i < kKeyCount; ++i) {
    if (full || kKeys[i].level == Clear::kOperation) kd::remove(dev, kKeys[i].key);
  }
}

// What a slot asks of the EMV transaction: nothing, that none is open, or that one is open.
enum class Emv : uint8_t { kAny, kNotDuring, kOnlyDuring };
// How much state a slot wipes before its flow starts; kNone leaves the store as it is.
enum class Level : uint8_t { kNone, kOperation, kFull };

// The flag is a kFull key, so it survives op_done_cb and still tells the next call that a
// transaction is open. A mismatch gives CANNOTRUN and changes nothing.
KD_result_t check_emv(KD_dev_t* dev, Emv emv) {
  const bool open = kd::get_bool(dev, kEmvInProgress);
  if (emv == Emv::kNotDuring && open) return KD_RESULT_CANNOTRUN;
  if (emv == Emv::kOnlyDuring && !open) return KD_RESULT_CANNOTRUN;
  return KD_RESULT_SUCCESS;
}

// Must come before a slot parks its arguments, since either clear would remove them again.
void clear(KD_dev_t* dev, Level level) {
  if (level != Level::kNone) clear_state(dev, level == Level::kFull);
}

// The slot's machine, or GENERICFAIL when it cannot be made.
KD_result_t run(KD_dev_t* dev, K_state_machine_t* sm) {
  // The keys parked by the slot are not undone here; the next clear removes them.
  if (sm == nullptr) return KD_RESULT_GENERICFAIL;
  dev->sm = sm;
  return KD_RESULT_SUCCESS;
}

// The slot body for operations without arguments to park. Its three choices are template
// parameters, so each instance is a plain function that fits the table. The EMV check comes before
// the clear, because a full clear removes the very flag it reads and a refused call must leave the
// open transaction alone.
template <Emv E, Level L, K_state_machine_t* (*Flow)()>
KD_result_t flow_slot(KD_dev_t* dev) {
  if (sdata(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  if (KD_result_t r = check_emv(dev, E); r != KD_RESULT_SUCCESS) return r;
  clear(dev, L);
  return run(dev, Flow());
}

// The paired flag counts only while a PIN pad is present. Without the driver record there are no
// capabilities at all.
uint32_t caps_cb(KD_dev_t* dev) {
  SpectrumData* d = sdata(dev);
  if (d == nullptr) return 0;
  if (!d->pinpad_present) return capabilities(Pinpad::kNone);
  return capabilities(d->pinpad_paired ? Pinpad::kPaired : Pinpad::kUnpaired);
}

void connected_cb(K_event_loop_t* el, KD_dev_t* dev) {
  reinit_timers(dev, el);
  KD_messaging_idtech_connected(messenger(dev), el);
}

// The timers and the messenger are reached through the record, so both go before it is deleted.
// Nulling dev->drv last leaves no pointer to freed memory.
void destroy_cb(KD_dev_t* dev) {
  SpectrumData* d = sdata(dev);
  if (d == nullptr) return;
  remove_timers(d);
  KD_messaging_idtech_destroy(d->messenger);
  delete d;
  dev->drv = nullptr;
}

// The text without control bytes (below 0x20, and 0x7F).
std::string printable(const char* text) {
  std::string clean;
  for (const char* c = text != nullptr ? text : ""; *c != '\0'; ++c) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 text: where char is signed, 0xC3 would be
    // -61, compare below 0x20 and be dropped.
    const auto b = static_cast<unsigned char>(*c);
    if (b >= 0x20 && b != 0x7F) clean += *c;
  }
  return clean;
}

// True when the swipe bit is set and the contact bit is not; other bits make no difference. Swipe
// together with contact therefore takes the EMV flow.
bool swipe_only(KD_interface_t interfaces) {
  return (interfaces & KD_INTERFACE_MSR) != 0 && (interfaces & KD_INTERFACE_CONTACT) == 0;
}

void park_payment(KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount,
                  KD_interface_t interfaces) {
  kd::set_uint(dev, kTrantype, trantype);
  kd::set_uint(dev, kAmount, amount);
  kd::set_uint(dev, kInterfaces, interfaces);
}

// Makes no EMV check: a begin is accepted while a transaction is open, and the full clear drops
// that transaction's keys before the new ones are parked.
KD_result_t payment_begin_cb(KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount,
                             KD_interface_t interfaces) {
  if (sdata(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  clear(dev, Level::kFull);
  park_payment(dev, trantype, amount, interfaces);
  return run(dev, swipe_only(interfaces) ? flow_swipe() : flow_emv_begin());
}

KD_result_t payment_start_cb(KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount, bool,
                             KD_interface_t interfaces, int64_t timeout_ms) {
  if (sdata(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  clear(dev, Level::kFull);
  park_payment(dev, trantype, amount, interfaces);
  // A negative timeout leaves the key unset; cast to unsigned, -1 would become 2^64-1 ms. Zero is
  // parked as a real value.
  if (timeout_ms >= 0) kd::set_uint(dev, kCardTimeoutMs, static_cast<uint64_t>(timeout_ms));
  return run(dev, swipe_only(interfaces) ? flow_swipe() : flow_emv_start());
}

KD_result_t payment_continue_cb(KD_dev_t* dev, uint64_t amount, bool) {
  if (sdata(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  if (KD_result_t r = check_emv(dev, Emv::kOnlyDuring); r != KD_RESULT_SUCCESS) return r;
  // Only the operation keys go: the transaction type parked by the begin or start is kFull and is
  // read again just below. The old amount is removed and replaced by the new one.
  clear(dev, Level::kOperation);
  kd::set_uint(dev, kAmount, amount);
  const uint64_t t = kd::get_uint(dev, kTrantype);
  // The test covers a run of enum values with both ends included, so it depends on their order in
  // KD_trantype_t. For these types the flow cancels the EMV transaction instead of continuing it.
  const bool no_continue = t >= KD_TRANTYPE_ACTIVATION && t <= KD_TRANTYPE_ADMINISTRATIVE;
  return run(dev, no_continue ? flow_emv_cancel() : flow_emv_continue());
}

KD_result_t payment_complete_cb(KD_dev_t* dev, const char* icc_hex, bool no_host_response) {
  if (sdata(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  if (KD_result_t r = check_emv(dev, Emv::kOnlyDuring); r != KD_RESULT_SUCCESS) return r;
  // The full level would remove kEmvInProgress, the transaction type and the ICC data while the
  // transaction is still being completed.
  clear(dev, Level::kOperation);
  kd::set_str(dev, kHostIcc, icc_hex);
  kd::set_bool(dev, kNoHostResponse, no_host_response);
  return run(dev, flow_emv_complete());
}

KD_result_t pin_cb(KD_dev_t* dev, const char*, KD_pin_type_t type) {
  if (sdata(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  if (KD_result_t r = check_emv(dev, Emv::kNotDuring); r != KD_RESULT_SUCCESS) return r;
  // Decided before the clear, so an unsupported PIN request leaves the state as it was.
  if (type != KD_PIN_TYPE_DUKPT || !supports_enc_pin(dev)) return KD_RESULT_FUNCNOTSUPPORTED;
  clear(dev, Level::kFull);
  return run(dev, flow_pin());
}
KD_result_t input_cb(KD_dev_t* dev, KD_inputtype_t type) {
  if (sdata(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  if (KD_result_t r = check_emv(dev, Emv::kNotDuring); r != KD_RESULT_SUCCESS) return r;
  clear(dev, Level::kFull);
  kd::set_uint(dev, kInputType, type);
  return run(dev, flow_input());
}
KD_result_t cardclass_cb(KD_dev_t* dev, KD_cardclass_t classes) {
  if (sdata(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  if (KD_result_t r = check_emv(dev, Emv::kNotDuring); r != KD_RESULT_SUCCESS) return r;
  clear(dev, Level::kFull);
  kd::set_uint(dev, kCardclasses, classes);
  return run(dev, flow_cardclass());
}
// Parks the amounts for the flow, with the choices as one comma-separated text: 500, 1000 and 2000
// become "500,1000,2000". The last argument is ignored.
KD_result_t select_amount_cb(KD_dev_t* dev, KD_amount_type_t type, KD_trantype_t trantype,
                             uint64_t amount, const K_u64_list_t* choices, bool) {
  if (sdata(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  if (KD_result_t r = check_emv(dev, Emv::kNotDuring); r != KD_RESULT_SUCCESS) return r;
  clear(dev, Level::kFull);
  kd::set_uint(dev, kTrantype, trantype);
  kd::set_uint(dev, kAmount, amount);
  kd::set_uint(dev, kAmountType, type);
  std::string list;
  uint64_t v = 0;
  for (size_t i = 0; K_u64_list_get_nth(choices, i, &v); ++i) {
    list += (i == 0 ? "" : ",") + std::to_string(v);
  }
  // Without choices the key stays absent rather than holding an empty text.
  if (!list.empty()) kd::set_str(dev, kAmountList, list.c_str());
  return run(dev, flow_select_amount());
}
KD_result_t confirm_cb(KD_dev_t* dev, const char* message, const char*, KD_trantype_t,
                       uint64_t) {
  // An empty message is refused as misuse before the PIN pad is looked for, so it gives INVALIDUSE
  // even on a reader without one.
  if (sdata(dev) == nullptr || message == nullptr || *message == '\0') return KD_RESULT_INVALIDUSE;
  if (!pinpad_present(dev)) return KD_RESULT_FUNCNOTSUPPORTED;
  if (KD_result_t r = check_emv(dev, Emv::kNotDuring); r != KD_RESULT_SUCCESS) return r;
  clear(dev, Level::kFull);
  kd::set_str(dev, kConfirmText, printable(message).c_str());
  return run(dev, flow_confirm());
}
KD_result_t upload_file_cb(KD_dev_t* dev, const uint8_t* bytes, size_t len, const char* name) {
  if (sdata(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  if (KD_result_t r = check_emv(dev, Emv::kNotDuring); r != KD_RESULT_SUCCESS) return r;
  std::string n = name != nullptr ? name : "";
  std::string upper = n;
  // toupper is defined only for unsigned char values and EOF, so a negative char has to be cast
  // first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The match ignores case, so "l100_app" also selects the PIN pad's update. Every other name goes
  // to the reader's update flow.
  const bool pinpad_app = upper == "L100_APP";
  if (pinpad_app && !pinpad_present(dev)) return KD_RESULT_FUNCNOTSUPPORTED;
  clear(dev, Level::kFull);
  // The PIN pad's name keeps the caller's spelling, while a reader file is parked upper-cased, the
  // form reader_firmware() expects.
  kd::set_str(dev, kUploadName, pinpad_app ? n.c_str() : upper.c_str());
  // The flows read this one copy of the file; the store frees it with the operation's keys.
  K_parser_t* file = K_parser_create_copy(bytes, bytes != nullptr ? len : 0);
  if (file == nullptr) return KD_RESULT_GENERICFAIL;
  K_store_set_ptr(dev->state, kUploadData, file,
                  [](void* p) { K_parser_destroy(static_cast<K_parser_t*>(p)); });
  return run(dev, pinpad_app ? flow_pinpad_update_fw() : flow_update_fw());
}
KD_result_t load_cb(KD_dev_t* dev, bool full) {
  SpectrumData* d = sdata(dev);
  if (d == nullptr) return KD_RESULT_INVALIDUSE;
  if (KD_result_t r = check_emv(dev, Emv::kNotDuring); r != KD_RESULT_SUCCESS) return r;
  clear(dev, Level::kFull);
  // A full load forgets the pairing, so from here caps_cb answers without KD_CAP_PIN until the
  // flag is set again.
  if (full) d->pinpad_paired = false;
  // The load id stays empty unless the whole configuration is taken.
  set_info(dev, "loadid", "");
  return run(dev, flow_load());
}

KD_result_t display_string_cb(KD_dev_t* dev, const char* text) {
  if (sdata(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  if (KD_result_t r = check_emv(dev, Emv::kNotDuring); r != KD_RESULT_SUCCESS) return r;
  clear(dev, Level::kOperation);
  // Control bytes are removed before the split, so a newline in the text does not start a new
  // line: "AB\nCD" is laid out as "ABCD". The limit of 4 matches the four display-line keys, 31 to
  // 34.
  const std::vector<std::string> lines = K_text_split_lines(printable(text), 20, 4, true);
  store_display_lines(dev, 1, lines);
  // When the split yields no lines, the display is cleared instead of written.
  return run(dev, lines.empty() ? flow_message_clear() : flow_message_display());
}

KD_result_t info_cb(KD_dev_t* dev) {
  if (sdata(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  kd::result_from_info(dev);
  return KD_RESULT_SUCCESS;
}
// No flow runs, so the slot sets the result code itself besides returning it.
KD_result_t loas_cb(KD_dev_t* dev) {
  if (sdata(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  K_hash_dict_insert(dev->result, "loa", loa_list(pinpad_present(dev)));
  dev->result_code = KD_RESULT_SUCCESS;
  return KD_RESULT_SUCCESS;
}
KD_result_t set_datetime_cb(KD_dev_t* dev, int64_t) {
  return sdata(dev) == nullptr ? KD_RESULT_INVALIDUSE : KD_RESULT_FUNCNOTSUPPORTED;
}
KD_result_t get_loadid_cb(KD_dev_t* dev) {
  if (sdata(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  // A missing dictionary and a missing entry both end as an empty id with SUCCESS, so the caller
  // cannot tell them from a load id that load_cb has emptied.
  const char* id = dev->info != nullptr ? K_hash_dict_get(dev->info, "loadid") : nullptr;
  K_hash_dict_insert(dev->result, "loadid", id != nullptr ? id : "");
  dev->result_code = KD_RESULT_SUCCESS;
  return KD_RESULT_SUCCESS;
}

// No flow timer outlives its operation.
void op_done_cb(KD_dev_t* dev, int) {
  SpectrumData* d = sdata(dev);
  if (d == nullptr) return;
  // Not the full clear: after a start has finished, payment_continue_cb and payment_complete_cb
  // still need the open-transaction flag.
  clear_state(dev, false);
  stop_timers(d);
}

// The 27 slots; every other one stays empty and answers FUNCNOTSUPPORTED.
KD_driver_slots_t slot_table() {
  // The braces null every slot first, so one that is not assigned below stays empty.
  KD_driver_slots_t s{};
  s.caps = caps_cb;
  s.connected = connected_cb;
  s.open = flow_slot<Emv::kAny, Level::kFull, flow_open>;
  s.open_reboot = flow_slot<Emv::kAny, Level::kFull, flow_open_reboot>;
  s.close = flow_slot<Emv::kAny, Level::kOperation, flow_close>;
  s.destroy = destroy_cb;
  s.reboot = flow_slot<Emv::kAny, Level::kFull, flow_reboot>;
  s.payment_begin = payment_begin_cb;
  s.payment_start = payment_start_cb;
  // Cancelling needs an open transaction and gives CANNOTRUN otherwise. The operation-level clear
  // leaves the transaction's own keys in place for the cancel flow.
  s.payment_start_cancel = flow_slot<Emv::kOnlyDuring, Level::kOperation, flow_emv_cancel>;
  s.payment_continue = payment_continue_cb;
  s.payment_complete = payment_complete_cb;
  s.pin = pin_cb;
  s.input = input_cb;
  s.cardclass = cardclass_cb;
  s.select_amount = select_amount_cb;
  s.confirm = confirm_cb;
  s.display_string = display_string_cb;
  s.upload_file = upload_file_cb;
  s.info = info_cb;
  s.loas = loas_cb;
  s.set_datetime = set_datetime_cb;
  s.get_loadid = get_loadid_cb;
  s.load = load_cb;
  s.remove_card = flow_slot<Emv::kNotDuring, Level::kOperation, flow_remove_card_full>;
  s.op_done = op_done_cb;
  return s;
}

}  // namespace
}  // namespace kd::idtech::sp

// Returns 1 once the slots are installed and 0 when install_reader fails, in which case the table
// and the timers are not touched here.
extern "C" int KD_dev_slots_spectrum_pro(KD_dev_t* dev) noexcept {
  using kd::idtech::sp::SpectrumData;
  if (kd::idtech::install_reader<SpectrumData>(dev, true) != 1) return 0;
  // The shared slots stay: setup_io (the serial layer too) and trace (sizes only).
  KD_driver_slots_t shared = dev->slots;
  // Replaces the whole table, which is why the shared one was copied by value first.
  dev->slots = kd::idtech::sp::slot_table();
  dev->slots.setup_io = shared.setup_io;
  dev->slots.trace = shared.trace;
  // The timers start on the library's loop; connected_cb sets them up again on the loop the
  // connection brings.
  kd::idtech::sp::reinit_timers(dev, kd::library_loop());
  return 1;
}
