// The PAX family's entry: the private record, the state keys, the slots with what each
// operation does before its flow (clear, parking) as one table, the "Pax" wrapper with its
// cancel clean-up, the pole display and the slots that answer at once.

#include <cstring>
#include <new>
#include <string>

#include "core/ops/op.h"
#include "drivers/pax/driver.h"
#include "drivers/pax/messages.h"
#include "drivers/pax/profile.h"
#include "kbase/hash_dict.h"
#include "kbase/list.h"
#include "kbase/store.h"
#include "kdevices/kd_log.h"

namespace kd::pax {

// clang-format off
const KeyRow kKeys[] = {
  {kTrantype, "trantype", Clear::kFull},           {kIcc, "icc", Clear::kFull},
  {kContactless, "contactless", Clear::kFull},     {kIsDebit, "isdebit", Clear::kFull},
  {kQuickRemove, "quick_remove", Clear::kFull},    {kAmount, "amount", Clear::kPartial},
  {kInterfaces, "interfaces", Clear::kPartial},    {kHostIcc, "host_icc", Clear::kPartial},
  {kNoHostResponse, "no_host_response", Clear::kPartial},
  {kAccount, "account", Clear::kPartial},          {kPinType, "pin_type", Clear::kPartial},
  {kMessage, "message", Clear::kPartial},          {kLongMessage, "long_message", Clear::kPartial},
  {kSigOffset, "sig_offset", Clear::kPartial},     {kSigTotal, "sig_total", Clear::kPartial},
  {kSigData, "sig_data", Clear::kPartial},         {kInputType, "input_type", Clear::kPartial},
  {kCardClasses, "card_classes", Clear::kPartial}, {kCardClassList, "card_class_list", Clear::kPartial},
  {kAmountList, "amount_list", Clear::kPartial},   {kAmountType, "amount_type", Clear::kPartial},
  {kAllowOther, "allow_other", Clear::kPartial},   {kTimeout, "timeout", Clear::kPartial},
  {kKeyed, "keyed", Clear::kPartial},              {kKeyedVerify, "keyed_verify", Clear::kPartial},
  {kZip, "zip", Clear::kPartial},                  {kUploadData, "upload_data", Clear::kPartial},
  {kUploadOffset, "upload_offset", Clear::kPartial}, {kUnused29, "unused", Clear::kPartial},
  {kSeePhone, "see_phone", Clear::kPartial},       {kCancelSent, "cancel_sent", Clear::kPartial},
};
// clang-format on
const size_t kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);
// Stops the build when a key is added or dropped without this count being changed. A state key
// left out of kKeys would survive clear_state and leak from one operation into the next.
static_assert(sizeof(kKeys) / sizeof(kKeys[0]) == 31);

// Gives null for a null device and also for one whose record is gone, since destroy_slot resets
// drv. The slots use that null as their handle check.
KD_pax_data_t* data(KD_dev_t* dev) noexcept {
  return dev != nullptr ? static_cast<KD_pax_data_t*>(dev->drv) : nullptr;
}

// A partial clear keeps the keys marked kFull (trantype, icc, contactless, isdebit and
// quick_remove), which the later steps of a payment still need. A full clear removes every key in
// the table.
void clear_state(KD_dev_t* dev, bool full) noexcept {
  if (dev == nullptr || dev->state == nullptr) return;
  for (const KeyRow& k : kKeys) {
    if (full || k.level == Clear::kPartial) K_store_remove(dev->state, k.key);
  }
}

namespace {

using Builder = K_state_machine_t* (*)();
enum class Level : uint8_t { kNone, kPartial, kFull };
// The values index kOpRows, so both must keep the same order. The static_assert after the table
// checks only the number of rows: two swapped rows would build and start the wrong flow. kCount
// stays last because it is the size.
enum class Op : uint8_t {
  kOpen,
  kClose,
  kReboot,
  kPaymentBegin,
  kPaymentStart,
  kContinue,
  kComplete,
  kKeyed,
  kPin,
  kSignature,
  kInput,
  kCardclass,
  kSelectAmount,
  kConfirm,
  kDisplayString,
  kDisplayClear,
  kPrint,
  kGetLoadid,
  kLoad,
  kRemoveCard,
  kResetState,
  kCount
};

// Describes how start prepares one operation: how much old state goes, which builder makes the
// flow, and whether that flow runs bare or inside the wrapper of KD_dev_pax_flow_sm.
struct OpRow {
  const char* name;
  Level clears;
  Builder flow;  // null: not built yet (FUNCNOTSUPPORTED)
  bool wrapped;  // runs inside "Pax", whose clean-up cancels a request still waiting
};

constexpr size_t kPrintMax = 4000;

// clang-format off
constexpr OpRow kOpRows[] = {
  /* kOpen */          {"open",             Level::kFull,    KD_dev_pax_flow_open,           true},
  /* kClose */         {"close",            Level::kFull,    KD_dev_pax_flow_reset,          false},
  /* kReboot */        {"reboot",           Level::kFull,    KD_dev_pax_flow_reboot,         false},
  /* kPaymentBegin */  {"payment_begin",    Level::kFull,    KD_dev_pax_flow_payment_begin,                        true},
  /* kPaymentStart */  {"payment_start",    Level::kFull,    KD_dev_pax_flow_payment_start,                        true},
  /* kContinue */      {"payment_continue", Level::kPartial, KD_dev_pax_flow_payment_continue,                        true},
  /* kComplete */      {"payment_complete", Level::kPartial, KD_dev_pax_flow_payment_complete,                        true},
  /* kKeyed */         {"keyed",            Level::kFull,    KD_dev_pax_flow_payment_start,                        true},
  /* kPin */           {"pin",              Level::kFull,    KD_dev_pax_flow_pin,                        true},
  /* kSignature */     {"signature",        Level::kFull,    KD_dev_pax_flow_signature,                        true},
  /* kInput */         {"input",            Level::kFull,    KD_dev_pax_flow_input,                        true},
  /* kCardclass */     {"cardclass",        Level::kFull,    KD_dev_pax_flow_cardclass,                        true},
  /* kSelectAmount */  {"select_amount",    Level::kFull,    KD_dev_pax_flow_select_amount,                        true},
  /* kConfirm */       {"confirm",          Level::kFull,    KD_dev_pax_flow_confirm,                        true},
  /* kDisplayString */ {"display_string",   Level::kPartial, KD_dev_pax_flow_display_string, true},
  /* kDisplayClear */  {"display_string",   Level::kPartial, KD_dev_pax_flow_reset,          false},
  /* kPrint */         {"print",            Level::kFull,    KD_dev_pax_flow_print,                        true},
  /* kGetLoadid */     {"get_loadid",       Level::kFull,    KD_dev_pax_flow_get_loadid,                        true},
  /* kLoad */          {"load",             Level::kFull,    KD_dev_pax_flow_load,                        true},
  /* kRemoveCard */    {"remove_card",      Level::kFull,    KD_dev_pax_flow_remove_card,                        true},
  /* kResetState */    {"reset_state",      Level::kFull,    KD_dev_pax_flow_reset,          false},
};
// clang-format on
static_assert(sizeof(kOpRows) / sizeof(kOpRows[0]) == static_cast<size_t>(Op::kCount));

void clear(KD_dev_t* dev, Level level) {
  if (level != Level::kNone) clear_state(dev, level == Level::kFull);
}

void send_pole(K_event_loop_t*, int, K_io_t*, void* arg);

// An operation slot: the handle check, the clear, then `park` stores the arguments (or
// refuses, after the clear), then the flow; FUNCNOTSUPPORTED for a flow not built yet.
template <class Park>
KD_result_t start(KD_dev_t* dev, Op op, Park park) {
  KD_pax_data_t* d = data(dev);
  if (d == nullptr) return KD_RESULT_INVALIDUSE;
  // A pole update still waiting for its timer goes out ahead of the operation's requests.
  if (!d->pole_text.empty()) {
    // Stopped first because the text is sent right here; the timer has nothing left to deliver
    // once send_pole has emptied pole_text.
    K_event_timer_stop(d->pole_timer);
    // send_pole reads only its last argument, so the null loop and io are harmless.
    send_pole(nullptr, 0, nullptr, dev);
  }
  const OpRow& row = kOpRows[static_cast<size_t>(op)];
  // Must come before park. The other way round, the clear would wipe the arguments just stored. It
  // also means that a refused operation has already lost the old state.
  clear(dev, row.clears);
  if (KD_result_t r = park(dev); r != KD_RESULT_SUCCESS) return r;
  if (row.flow == nullptr) return KD_RESULT_FUNCNOTSUPPORTED;
  // The wrapped form brings the cancel clean-up with it. The bare one is for flows such as close
  // and reset, which get no A14 when they are cancelled.
  K_state_machine_t* sm = row.wrapped ? KD_dev_pax_flow_sm(row.flow) : row.flow();
  if (sm == nullptr) return KD_RESULT_GENERICFAIL;
  // Set last, so each early return above leaves dev->sm as it was.
  dev->sm = sm;
  return KD_RESULT_SUCCESS;
}
// For operations without arguments: park does nothing and cannot refuse.
KD_result_t start(KD_dev_t* dev, Op op) {
  return start(dev, op, [](KD_dev_t*) -> KD_result_t { return KD_RESULT_SUCCESS; });
}

// Caller text goes through client_text before it is stored, and null is stored as an empty string,
// so a flow need not tell the two apart.
void set_text(KD_dev_t* dev, uint64_t key, const char* text) {
  set_str(dev, key, client_text(text != nullptr ? text : "").c_str());
}

// Matches the untyped destructor that K_store_set_ptr takes, so the store can free the list of
// amounts it owns.
void free_u64_list(void* p) { K_u64_list_destroy(static_cast<K_u64_list_t*>(p)); }

// ---- The wrapper ----

using Status = K_state_machine_status_t;

// Does no work. It gives the wrapper a first state to carry the clean-up, so that is in place
// before the flow starts in state 2.
Status state_starting(void*, uint64_t*) { return K_STATE_MACHINE_NEXT; }

// A cancel while a request waits for its answer sends the terminal's cancel, once.
Status cleanup_send_cancel(void* arg, int reason, uint64_t*) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  // A flow that ended for another reason needs no cancel, and the flag keeps a second cancel from
  // sending A14 again. The flag is a partial key, so the clear at the next operation resets it.
  if (reason != K_STATE_MACHINE_REASON_CANCEL || get_bool(dev, kCancelSent)) {
    return K_STATE_MACHINE_DONE;
  }
  // Set before the test for a waiting request, so a cancel that finds nothing to interrupt counts
  // as handled too.
  set_bool(dev, kCancelSent, true);
  if (!KD_pax_layer_waiting_for_response(dev->io)) return K_STATE_MACHINE_DONE;
  KD_dev_pax_add_message(dev, "A14", nullptr, 0);
  // The command table gives A14 a timer of 0, so the limit is set by hand. cleanup_wait depends on
  // it: with no timer running it would finish at once instead of waiting for the terminal.
  start_op_timer(dev, 5000);
  // Moves on to cleanup_wait; the DONE returns above end the clean-up without that wait.
  return K_STATE_MACHINE_NEXT;
}

// Waits for anything from the terminal; the operation timer ends the wait.
Status cleanup_wait(void* arg, int, uint64_t*) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  char command[8];
  // The content is not looked at: a late answer to the interrupted request ends the wait just as
  // well as one to the cancel. The parser belongs to this function and has to be destroyed here.
  if (K_parser_t* p = KD_dev_pax_get_message(dev, command, sizeof command)) {
    K_event_timer_stop(dev->op_timer);
    K_parser_destroy(p);
    return K_STATE_MACHINE_DONE;
  }
  // Called again while the machine waits. A timer still running means keep waiting; one that has
  // run out means the terminal stayed silent, and the clean-up ends anyway so a cancel cannot
  // hang.
  return K_event_timer_get_status(dev->op_timer) ? K_STATE_MACHINE_WAIT : K_STATE_MACHINE_DONE;
}

// Builds the two steps in order, 1 to send and 2 to wait. If either insert fails, the half-built
// clean-up is destroyed and null returned, which makes KD_dev_pax_flow_sm fail as a whole. The
// caller owns the result.
K_state_machine_cleanup_t* cleanup_cancel() {
  K_state_machine_cleanup_t* c = K_state_machine_cleanup_create(0, "Cleanup", kMachineFlags);
  if (c == nullptr) return nullptr;
  if (!K_state_machine_cleanup_insert_state(c, 1, 0, "Cleanup", cleanup_send_cancel, nullptr, 0) ||
      !K_state_machine_cleanup_insert_state(c, 2, 0, "Cleanup", cleanup_wait, nullptr, 0)) {
    K_state_machine_cleanup_destroy(c);
    return nullptr;
  }
  return c;
}

// ---- Slots without an operation ----

uint32_t caps_slot(KD_dev_t* dev) {
  if (data(dev) == nullptr) return 0;
  // Until the device information has a model, the empty text is used and the print bit is absent,
  // so the capabilities can change once the model is known.
  const char* model = dev->info != nullptr ? K_hash_dict_get(dev->info, "device_model") : nullptr;
  return caps_for_model(model != nullptr ? model : "");
}

void send_pole(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  KD_pax_data_t* d = data(dev);
  // Empty text means nothing is pending, so a timer that fires after start has already sent the
  // update does nothing.
  if (d == nullptr || d->pole_text.empty()) return;
  const std::string payload = pole_data(d->pole_text);
  // Emptied once the payload is built, which marks the update as sent and keeps it from going out
  // twice.
  d->pole_text.clear();
  KD_dev_pax_add_message(dev, "A10", payload.data(), payload.size());
}

void connected_slot(K_event_loop_t* el, KD_dev_t* dev) {
  KD_pax_data_t* d = data(dev);
  if (d == nullptr) return;
  // A device that connects again still holds the timer of its earlier connection. Removing it
  // first avoids two timers for one pole text.
  K_event_timer_remove(d->pole_timer);
  d->pole_timer = K_event_timer_add(el, send_pole, dev);
  // One shot for each start: the timer stays idle until update_pole_slot starts it again.
  K_event_timer_set_firecount(d->pole_timer, 1);
}

void destroy_slot(KD_dev_t* dev) {
  KD_pax_data_t* d = data(dev);
  if (d == nullptr) return;
  // Goes before the delete, because the timer's callback reads this record through dev.
  K_event_timer_remove(d->pole_timer);
  delete d;
  dev->drv = nullptr;
}

KD_result_t update_pole_slot(KD_dev_t* dev, const char* text) {
  KD_pax_data_t* d = data(dev);
  if (d == nullptr) return KD_RESULT_INVALIDUSE;
  // Replaces a text that has not gone out yet, so several quick updates send only the latest.
  d->pole_text = client_text(text != nullptr ? text : "");
  // Before connected_slot has made the timer, the text simply stays here, and start sends it ahead
  // of the next operation.
  if (d->pole_timer != nullptr) K_event_timer_start(d->pole_timer, 0);
  return KD_RESULT_SUCCESS;
}

KD_result_t info_slot(KD_dev_t* dev) {
  if (data(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  // Answers at once from what is already known about the device; no state machine is made.
  result_from_info(dev);
  return KD_RESULT_SUCCESS;
}

KD_result_t loas_slot(KD_dev_t* dev) {
  if (data(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  const char* kernel =
      dev->info != nullptr ? K_hash_dict_get(dev->info, "device_kernver") : nullptr;
  // A kernel of "v652_04" passes; "0" or a missing entry is refused.
  if (kernel == nullptr || !kernel_has_loas(kernel)) {
    KD_dev_pax_set_result(dev, KD_RESULT_DEVICE_UNSUPPORTED, "Kernel version is not supported");
    // SUCCESS here means that the slot has answered. The refusal itself travels in the result set
    // above.
    return KD_RESULT_SUCCESS;
  }
  KD_dev_pax_set_result(dev, KD_RESULT_SUCCESS, nullptr);
  // The result may not have a dictionary yet, and the CSV needs one to go into.
  if (dev->result == nullptr) dev->result = K_hash_dict_create(4, 0);
  K_hash_dict_insert(dev->result, "loa", loas_csv().c_str());
  return KD_RESULT_SUCCESS;
}

void setup_io_slot(KD_dev_t* dev, K_io_t* io) {
  // Only network connections are marked for reconnecting; the other connection types pass false.
  const bool reconnect = dev->conn_type == KD_CONN_IP || dev->conn_type == KD_CONN_TLS;
  // The slot returns nothing, so a failure can only be logged here.
  if (!KD_pax_io_layer(io, dev, reconnect)) {
    KD_dev_log(dev, KD_LOGLEVEL_ERROR, "PAX io layer could not be added");
  }
}

void op_done_slot(KD_dev_t* dev, int reason) {
  // After one step of a payment the clear is partial, so payment_continue and payment_complete
  // still find the transaction type and the quick_remove choice. Any other reason ends the
  // operation and clears it all.
  if (data(dev) != nullptr) clear_state(dev, reason != KD_OP_DONE_STEP);
}

// ---- Operation slots ----

KD_result_t payment_start_slot(KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount,
                               bool quick_remove, KD_interface_t interfaces, int64_t timeout_ms) {
  // Capturing by reference works because start calls the lambda before it returns, while the
  // arguments still exist. The other slots rely on the same.
  return start(dev, Op::kPaymentStart, [&](KD_dev_t* d) -> KD_result_t {
    set_uint(d, kTrantype, trantype);
    set_uint(d, kAmount, amount);
    set_uint(d, kInterfaces, interfaces);
    // Only a time-out above 0 replaces the card wait.
    set_uint(d, kTimeout, timeout_ms > 0 ? static_cast<uint64_t>(timeout_ms) : 0);
    // An amount of 0 forces quick remove whatever the caller asked for; with 2500 the caller's
    // choice stands. payment_complete_slot's lambda reads the stored value later.
    set_bool(d, kQuickRemove, amount != 0 ? quick_remove : true);
    return KD_RESULT_SUCCESS;
  });
}

void fill(KD_driver_slots_t& s) {
  // Resets the whole table first, so a slot not assigned below is empty and not left over from
  // earlier use.
  s = KD_driver_slots_t{};
  s.caps = caps_slot;
  s.connected = connected_slot;
  s.open = [](KD_dev_t* dev) { return start(dev, Op::kOpen); };
  s.close = [](KD_dev_t* dev) { return start(dev, Op::kClose); };
  s.destroy = destroy_slot;
  s.reboot = [](KD_dev_t* dev) { return start(dev, Op::kReboot); };
  s.payment_begin = [](KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount,
                       KD_interface_t interfaces) {
    return start(dev, Op::kPaymentBegin, [&](KD_dev_t* d) -> KD_result_t {
      set_uint(d, kTrantype, trantype);
      set_uint(d, kAmount, amount);
      set_uint(d, kInterfaces, interfaces);
      return KD_RESULT_SUCCESS;
    });
  };
  s.payment_start = payment_start_slot;
  s.payment_continue = [](KD_dev_t* dev, uint64_t amount, bool isdebit) {
    // The partial clear has removed the amount of the first step, so the one given here replaces
    // it, while the transaction type from payment_start is kept.
    return start(dev, Op::kContinue, [&](KD_dev_t* d) -> KD_result_t {
      set_uint(d, kAmount, amount);
      set_bool(d, kIsDebit, isdebit);
      return KD_RESULT_SUCCESS;
    });
  };
  s.payment_complete = [](KD_dev_t* dev, const char* icc_hex, bool no_host_response) {
    return start(dev, Op::kComplete, [&](KD_dev_t* d) -> KD_result_t {
      // Stored by payment_start and still present because this operation clears only partially.
      // With a full clear it would be lost before this line.
      const bool quick = get_bool(d, kQuickRemove);
      // With quick remove the caller's icc_hex and no_host_response are both ignored in favour of
      // fixed values; otherwise they pass through unchanged.
      set_str(d, kHostIcc, quick ? "8A025A33" : icc_hex);
      set_bool(d, kNoHostResponse, quick ? false : no_host_response);
      return KD_RESULT_SUCCESS;
    });
  };
  s.nonfinancial_swipe = [](KD_dev_t* dev) {
    // Amount 0 makes payment_start_slot store quick remove as true despite the false passed here,
    // and -1 is stored as a time-out of 0, so the normal card wait applies.
    return payment_start_slot(dev, KD_TRANTYPE_NON_FINANCIAL, 0, false, KD_INTERFACE_MSR, -1);
  };
  s.keyed = [](KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount, KD_keyedverify_t verify) {
    return start(dev, Op::kKeyed, [&](KD_dev_t* d) -> KD_result_t {
      set_uint(d, kTrantype, trantype);
      set_uint(d, kAmount, amount);
      // Keyed entry runs the same flow as payment_start, and this flag is what tells the two
      // apart. The full clear of a later payment_start removes it.
      set_bool(d, kKeyed, true);
      set_uint(d, kKeyedVerify, verify);
      return KD_RESULT_SUCCESS;
    });
  };
  s.pin = [](KD_dev_t* dev, const char* account, KD_pin_type_t type) {
    return start(dev, Op::kPin, [&](KD_dev_t* d) -> KD_result_t {
      set_text(d, kAccount, account);
      set_uint(d, kPinType, type);
      return KD_RESULT_SUCCESS;
    });
  };
  s.signature = [](KD_dev_t* dev) { return start(dev, Op::kSignature); };
  s.input = [](KD_dev_t* dev, KD_inputtype_t type) {
    return start(dev, Op::kInput, [&](KD_dev_t* d) -> KD_result_t {
      set_uint(d, kInputType, type);
      return KD_RESULT_SUCCESS;
    });
  };
  s.cardclass = [](KD_dev_t* dev, KD_cardclass_t classes) {
    return start(dev, Op::kCardclass, [&](KD_dev_t* d) -> KD_result_t {
      set_uint(d, kCardClasses, classes);
      return KD_RESULT_SUCCESS;
    });
  };
  s.select_amount = [](KD_dev_t* dev, KD_amount_type_t type, KD_trantype_t, uint64_t,
                       const K_u64_list_t* amounts, bool allow_other) {
    return start(dev, Op::kSelectAmount, [&](KD_dev_t* d) -> KD_result_t {
      // The flow runs after this slot has returned, so it gets its own copy and does not depend on
      // how long the caller keeps the list.
      K_u64_list_t* copy = K_u64_list_create(0);
      for (size_t i = 0; i < K_u64_list_count(amounts); ++i) {
        uint64_t v = 0;
        if (K_u64_list_get_nth(amounts, i, &v)) K_u64_list_append(copy, v);
      }
      // The store takes the copy over along with the function that frees it, so nothing here
      // destroys it.
      K_store_set_ptr(d->state, kAmountList, copy, free_u64_list);
      set_uint(d, kAmountType, type);
      set_bool(d, kAllowOther, allow_other);
      return KD_RESULT_SUCCESS;
    });
  };
  s.confirm = [](KD_dev_t* dev, const char* message, const char* long_message, KD_trantype_t,
                 uint64_t) {
    return start(dev, Op::kConfirm, [&](KD_dev_t* d) -> KD_result_t {
      const bool no_message = message == nullptr || message[0] == '\0';
      const bool no_long = long_message == nullptr || long_message[0] == '\0';
      // One of the two texts is enough; the missing one is stored as an empty string. With
      // neither, the operation is refused, but the full clear has already been done.
      if (no_message && no_long) return KD_RESULT_INVALIDUSE;
      set_text(d, kMessage, message);
      set_text(d, kLongMessage, long_message);
      return KD_RESULT_SUCCESS;
    });
  };
  s.display_string = [](KD_dev_t* dev, const char* text) {
    // No text means go back to the idle screen through the reset flow. Both display operations
    // clear only partially, so showing a message between payment steps keeps the payment's lasting
    // keys.
    if (text == nullptr || text[0] == '\0') return start(dev, Op::kDisplayClear);
    return start(dev, Op::kDisplayString, [&](KD_dev_t* d) -> KD_result_t {
      set_text(d, kMessage, text);
      return KD_RESULT_SUCCESS;
    });
  };
  s.print = [](KD_dev_t* dev, const uint8_t* bytes, size_t len) {
    return start(dev, Op::kPrint, [&](KD_dev_t* d) -> KD_result_t {
      // Text up to its first NUL, at most 4000 bytes; CR and LF stay.
      std::string text;
      if (bytes != nullptr)
        text.assign(reinterpret_cast<const char*>(bytes), std::min(len, kPrintMax));
      // Without a NUL, find gives npos and substr keeps the whole text. The limit of 4000 was
      // applied before this and before client_text, so it counts the caller's bytes and not the
      // converted ones.
      text = text.substr(0, text.find('\0'));
      set_str(d, kLongMessage, client_text(text).c_str());
      return KD_RESULT_SUCCESS;
    });
  };
  s.info = info_slot;
  s.loas = loas_slot;
  s.get_loadid = [](KD_dev_t* dev) { return start(dev, Op::kGetLoadid); };
  s.load = [](KD_dev_t* dev, bool) { return start(dev, Op::kLoad); };
  s.remove_card = [](KD_dev_t* dev) { return start(dev, Op::kRemoveCard); };
  s.reset_state = [](KD_dev_t* dev) { return start(dev, Op::kResetState); };
  s.update_pole = update_pole_slot;
  s.setup_io = setup_io_slot;
  s.op_done = op_done_slot;
  // Directions and sizes only: the message log shows the payloads with their secrets hidden.
  s.trace = trace_sizes;
}

}  // namespace
}  // namespace kd::pax

extern "C" {

// Wraps a flow in the "Pax" machine: state 1 carries the cancel clean-up and state 2 runs the flow
// as a sub-machine. Returns null if any part cannot be made, which start reports as GENERICFAIL.
// The caller owns the machine returned.
K_state_machine_t* KD_dev_pax_flow_sm(K_state_machine_t* (*builder)(void)) noexcept {
  if (builder == nullptr) return nullptr;
  K_state_machine_t* inner = builder();
  K_state_machine_t* m = K_state_machine_create(0, "Pax", kd::pax::kMachineFlags);
  K_state_machine_cleanup_t* c = kd::pax::cleanup_cancel();
  // The null checks come first, so no insert is tried with a part that failed to build.
  const bool ok =
      inner != nullptr && m != nullptr && c != nullptr &&
      K_state_machine_insert_state(m, 1, 0, "Starting", kd::pax::state_starting, c, 0) &&
      K_state_machine_insert_sub_state_machine(m, 2, 0, "Running", inner, nullptr, nullptr, nullptr,
                                               0);
  // Both parts are destroyed on success as well, while m lives on; this relies on the inserts
  // having taken copies.
  K_state_machine_cleanup_destroy(c);
  K_state_machine_destroy(inner);
  if (!ok) {
    K_state_machine_destroy(m);
    return nullptr;
  }
  return m;
}

int KD_dev_pax_can_sdk(void) noexcept { return 0; }
int KD_init_jni_pax_sdk(void) noexcept { return 1; }

// Attaches the PAX driver to a device. When memory runs out it returns 0 and leaves the device
// untouched; otherwise the device holds the record until destroy_slot deletes it.
int KD_dev_slots_pax(KD_dev_t* dev) noexcept {
  auto* d = new (std::nothrow) KD_pax_data_t{};
  if (d == nullptr) return 0;
  dev->drv = d;
  kd::pax::fill(dev->slots);
  return 1;
}

}  // extern "C"
