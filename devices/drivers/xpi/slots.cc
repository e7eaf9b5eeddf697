// The XPI family's entry: the private record, the slots, what every operation slot does before
// its flow (clear, parking, wrapper) as one table, and the wrapper "XPI" with its "Cancel"
// clean-up.

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/ops/op.h"
#include "drivers/xpi/driver.h"
#include "drivers/xpi/flows.h"
#include "drivers/xpi/message_io.h"
#include "drivers/xpi/messages.h"
#include "drivers/xpi/xpi_layer.h"
#include "kbase/hash_dict.h"
#include "kbase/list.h"
#include "kbase/store.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_messaging.h"
#include "kdevices/kd_msg.h"

namespace kd::xpi {
namespace {

// Connects the device's operation slots to the XPI flows. KD_dev_slots_xpi allocates the private
// record and fills the slot table; an operation slot then calls start, which clears state, parks
// the arguments in the device's store and puts a state machine into dev->sm. The flow runs after
// the slot has returned, so the store is how arguments reach it. Most flows run inside the "XPI"
// machine, whose "Cancel" clean-up sends a cancel to the PIN pad and shows the idle message. A few
// slots, such as info and loas, answer at once without a machine.
constexpr uint64_t kCardWaitMs = 150000;  // payment_start with a negative time-out
constexpr size_t kDisplayChars = 127;
constexpr int64_t kCancelAckMs = 5000;
constexpr int64_t kIdleShownMs = 1000;

// The values are indexes into kOpRows, so both must keep the same order. The static_assert after
// the table compares only the counts and would not notice two rows swapped.
enum class Op : uint8_t {
  kOpen,
  kOpenReboot,
  kClose,
  kReboot,
  kPaymentBegin,
  kPaymentStart,
  kStartCancel,
  kContinue,
  kComplete,
  kKeyed,
  kPin,
  kSignature,
  kInput,
  kCardclass,
  kSelectAmount,
  kSelectList,
  kConfirm,
  kDisplayString,
  kDisplayReset,
  kSetDatetime,
  kGetLoadid,
  kLoad,
  kRemoveCard,
  kCount
};

// One row decides how start treats an operation. `full_clear` goes to clear_state and is false for
// payment_continue, payment_complete and both display_string rows. `wrapped` is false for rows
// such as open, close and the reset flows, which therefore run without the "Cancel" clean-up.
struct OpRow {
  const char* name;
  bool full_clear;
  K_state_machine_t* (*flow)();  // null: not offered by this driver yet (FUNCNOTSUPPORTED)
  bool wrapped;                  // run inside "XPI" with the "Cancel" clean-up
};

// clang-format off
constexpr OpRow kOpRows[] = {
  /* kOpen */          {"open",                 true,  KD_dev_xpi_flow_open,           false},
  /* kOpenReboot */    {"open_reboot",          true,  KD_dev_xpi_flow_open_reboot,    false},
  /* kClose */         {"close",                true,  KD_dev_xpi_flow_reset,          false},
  /* kReboot */        {"reboot",               true,  KD_dev_xpi_flow_reboot,         false},
  /* kPaymentBegin */  {"payment_begin",        true,  KD_dev_xpi_flow_payment_begin,  true},
  /* kPaymentStart */  {"payment_start",        true,  KD_dev_xpi_flow_payment_start,  true},
  /* kStartCancel */   {"payment_start_cancel", true,  KD_dev_xpi_flow_reset,          false},
  /* kContinue */      {"payment_continue",     false, KD_dev_xpi_flow_payment_continue, true},
  /* kComplete */      {"payment_complete",     false, KD_dev_xpi_flow_payment_complete, true},
  /* kKeyed */         {"keyed",                true,  KD_dev_xpi_flow_keyed,                        true},
  /* kPin */           {"pin",                  true,  KD_dev_xpi_flow_pin,                        true},
  /* kSignature */     {"signature",            true,  KD_dev_xpi_flow_signature,                        true},
  /* kInput */         {"input",                true,  KD_dev_xpi_flow_request_input,                        true},
  /* kCardclass */     {"cardclass",            true,  KD_dev_xpi_flow_select_from_list,                        true},
  /* kSelectAmount */  {"select_amount",        true,  KD_dev_xpi_flow_select_amount,                        true},
  /* kSelectList */    {"select_list",          true,  KD_dev_xpi_flow_select_from_list,                        true},
  /* kConfirm */       {"confirm",              true,  KD_dev_xpi_flow_confirm,                        true},
  /* kDisplayString */ {"display_string",       false, KD_dev_xpi_flow_display_string, true},
  /* kDisplayReset */  {"display_string (empty)", false, KD_dev_xpi_flow_reset,        false},
  /* kSetDatetime */   {"set_datetime",         true,  KD_dev_xpi_flow_set_datetime,   false},
  /* kGetLoadid */     {"get_loadid",           true,  KD_dev_xpi_flow_get_loadid,     true},
  /* kLoad */          {"load",                 true,  KD_dev_xpi_flow_load,                        true},
  /* kRemoveCard */    {"remove_card",          true,  KD_dev_xpi_flow_remove_card,    true},
};
// clang-format on
static_assert(sizeof(kOpRows) / sizeof(kOpRows[0]) == static_cast<size_t>(Op::kCount));

// An operation slot: no record INVALIDUSE; its clear; then `park` stores the arguments (or
// refuses, after the clear); FUNCNOTSUPPORTED while its flow is not offered; then the flow.
template <class Park>
KD_result_t start(KD_dev_t* dev, Op op, Park park) {
  const OpRow& row = kOpRows[static_cast<size_t>(op)];
  if (data(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  // The clear has to come before `park`, so that it works on what the last operation left and not
  // on the arguments of this one. A refusal by `park` therefore comes after the old state was
  // already cleared.
  clear_state(dev, row.full_clear);
  if (KD_result_t r = park(dev); r != KD_RESULT_SUCCESS) return r;
  if (row.flow == nullptr) return KD_RESULT_FUNCNOTSUPPORTED;
  // A wrapped flow is handed over as a builder, to be built as the "Running" state of "XPI"; any
  // other flow is built right here. Null from either way becomes KD_RESULT_GENERICFAIL and dev->sm
  // is not set.
  K_state_machine_t* sm = row.wrapped ? KD_dev_xpi_flow_sm(row.flow) : row.flow();
  if (sm == nullptr) return KD_RESULT_GENERICFAIL;
  dev->sm = sm;
  return KD_RESULT_SUCCESS;
}
KD_result_t start(KD_dev_t* dev, Op op) {
  return start(dev, op, [](KD_dev_t*) -> KD_result_t { return KD_RESULT_SUCCESS; });
}

// ---- Slots without an operation ----

uint32_t caps_slot(KD_dev_t* dev) {
  const KD_xpi_data_t* d = data(dev);
  return d != nullptr && d->model == kModelM400 ? kCaps : 0;
}

// Ends the ownership that KD_dev_slots_xpi began with its new. Resetting drv keeps the device from
// holding a pointer to the freed record; deleting a null record does nothing.
void destroy_slot(KD_dev_t* dev) {
  delete data(dev);
  if (dev != nullptr) dev->drv = nullptr;
}

KD_result_t info_slot(KD_dev_t* dev) {
  if (data(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  result_from_info(dev);
  return KD_RESULT_SUCCESS;
}

// The whole text must be digits: "703" gives 703, while "703a", "-1", an empty text and null are
// refused. `out` is written only on success.
bool read_unsigned(const char* text, uint64_t* out) {
  if (text == nullptr || text[0] == '\0') return false;
  uint64_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || v > UINT64_MAX / 10) return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
  }
  *out = v;
  return true;
}

KD_result_t loas_slot(KD_dev_t* dev) {
  if (data(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  const char* kernel =
      dev->info != nullptr ? K_hash_dict_get(dev->info, "device_kernver") : nullptr;
  uint64_t k = 0;
  // An absent, unreadable or different kernel version is an outcome and not a misuse: the device
  // result says DEVICE_UNSUPPORTED while the slot itself returns SUCCESS. Callers have to look at
  // both.
  if (!read_unsigned(kernel, &k) || k != kLoaKernel) {
    KD_dev_xpi_set_result(dev, KD_RESULT_DEVICE_UNSUPPORTED, "Kernel version is not supported");
    return KD_RESULT_SUCCESS;
  }
  KD_dev_xpi_set_result(dev, KD_RESULT_SUCCESS, nullptr);
  // The insert below needs a dictionary, so one is created if the device has none at this point.
  if (dev->result == nullptr) dev->result = K_hash_dict_create(4, 0);
  K_hash_dict_insert(dev->result, "loa", kLoaCsv);
  return KD_RESULT_SUCCESS;
}

// The slot returns nothing, so a layer that could not be added shows up only in the log.
void setup_io_slot(KD_dev_t* dev, K_io_t* io) {
  if (!add_layer(dev, io)) KD_dev_log(dev, KD_LOGLEVEL_ERROR, "XPI io layer could not be added");
}

// The end of a single step asks for the smaller clear; any other reason asks for the full one.
void op_done_slot(KD_dev_t* dev, int reason) { clear_state(dev, reason != KD_OP_DONE_STEP); }

// ---- Operation slots ----

void park_payment(KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount,
                  KD_interface_t interfaces) {
  set_uint(dev, kTrantype, trantype);
  set_uint(dev, kAmount, amount);
  set_uint(dev, kInterfaces, interfaces);
}

// A negative time-out becomes 150000 ms, while 0 is stored as 0. The unnamed flag is not used. The
// lambda may capture by reference because start calls it before it returns; the same holds for the
// other park lambdas below.
KD_result_t payment_start_slot(KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount, bool,
                               KD_interface_t interfaces, int64_t timeout_ms) {
  return start(dev, Op::kPaymentStart, [&](KD_dev_t* d) -> KD_result_t {
    park_payment(d, trantype, amount, interfaces);
    set_uint(d, kTimeoutMs, timeout_ms < 0 ? kCardWaitMs : static_cast<uint64_t>(timeout_ms));
    return KD_RESULT_SUCCESS;
  });
}

// These two match the destructor signature that K_store_set_ptr takes, so the store can free a
// parked list without knowing its type.
void free_dict(void* p) { K_hash_dict_destroy(static_cast<K_hash_dict_t*>(p)); }
void free_u64_list(void* p) { K_u64_list_destroy(static_cast<K_u64_list_t*>(p)); }

// A text of the translation table in the device's current language.
void set_message(KD_dev_t* dev, uint64_t key, KD_msg_t id) {
  const char* text = KD_msg_to_string_dev(dev, id);
  set_str(dev, key, text != nullptr ? text : "");
}

// The entries a card class selection offers, in this order.
struct CardclassRow {
  uint32_t bit;
  KD_msg_t label;
  const char* value;
};
// The label is what the user sees and the value is what the choice stands for. With the credit and
// gift bits set, the list holds the credit label with "1" and then the gift label with "16".
constexpr CardclassRow kCardclassRows[] = {{KD_CARDCLASS_CREDIT, KD_MSG_CREDIT, "1"},
                                           {KD_CARDCLASS_DEBIT, KD_MSG_DEBIT, "2"},
                                           {KD_CARDCLASS_EBTCB, KD_MSG_EBTCB, "4"},
                                           {KD_CARDCLASS_EBTFS, KD_MSG_EBTFS, "8"},
                                           {KD_CARDCLASS_GIFT, KD_MSG_GIFT, "16"}};

// The slot lambdas capture nothing, so they convert to plain function pointers and everything they
// need comes through the device. Parameters left unnamed are ones this driver does not use.
void fill(KD_driver_slots_t& s) {
  s.caps = caps_slot;
  s.open = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kOpen); };
  s.open_reboot = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kOpenReboot); };
  s.close = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kClose); };
  s.destroy = destroy_slot;
  s.reboot = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kReboot); };
  s.payment_begin = [](KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount,
                       KD_interface_t interfaces) -> KD_result_t {
    return start(dev, Op::kPaymentBegin, [&](KD_dev_t* d) -> KD_result_t {
      park_payment(d, trantype, amount, interfaces);
      return KD_RESULT_SUCCESS;
    });
  };
  s.payment_start = payment_start_slot;
  s.payment_start_cancel = [](KD_dev_t* dev) -> KD_result_t {
    return start(dev, Op::kStartCancel);
  };
  s.payment_continue = [](KD_dev_t* dev, uint64_t amount, bool isdebit) -> KD_result_t {
    return start(dev, Op::kContinue, [&](KD_dev_t* d) -> KD_result_t {
      set_bool(d, kIsDebit, isdebit);
      set_uint(d, kAmount, amount);
      return KD_RESULT_SUCCESS;
    });
  };
  s.payment_complete = [](KD_dev_t* dev, const char* icc_hex, bool) -> KD_result_t {
    return start(dev, Op::kComplete, [&](KD_dev_t* d) -> KD_result_t {
      set_str(d, kHostIcc, icc_hex);
      return KD_RESULT_SUCCESS;
    });
  };
  // A payment start in all but name: amount 0, the magnetic stripe as the only interface, and -1
  // for the default card wait of 150000 ms.
  s.nonfinancial_swipe = [](KD_dev_t* dev) -> KD_result_t {
    return payment_start_slot(dev, KD_TRANTYPE_NON_FINANCIAL, 0, false, KD_INTERFACE_MSR, -1);
  };
  s.keyed = [](KD_dev_t* dev, KD_trantype_t, uint64_t, KD_keyedverify_t verify) -> KD_result_t {
    return start(dev, Op::kKeyed, [&](KD_dev_t* d) -> KD_result_t {
      set_uint(d, kKeyedVerify, verify);
      return KD_RESULT_SUCCESS;
    });
  };
  s.pin = [](KD_dev_t* dev, const char* account, KD_pin_type_t type) -> KD_result_t {
    return start(dev, Op::kPin, [&](KD_dev_t* d) -> KD_result_t {
      set_str(d, kAccount, account);
      set_uint(d, kPinType, type);
      return KD_RESULT_SUCCESS;
    });
  };
  s.signature = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kSignature); };
  s.input = [](KD_dev_t* dev, KD_inputtype_t type) -> KD_result_t {
    return start(dev, Op::kInput, [&](KD_dev_t* d) -> KD_result_t {
      KD_msg_t prompt = 0;
      switch (type) {
        case KD_INPUTTYPE_PHONENUM:
          prompt = KD_MSG_ENTER_PHONE_NUMBER;
          break;
        case KD_INPUTTYPE_INVOICENUM:
          prompt = KD_MSG_ENTER_INVOICE_NUMBER;
          break;
        case KD_INPUTTYPE_ZIP:
          prompt = KD_MSG_ENTER_ZIP_CODE;
          break;
        // Only the three input types above have a prompt; any other is refused before a prompt,
        // type or result key is parked.
        default:
          return KD_RESULT_INVALIDUSE;
      }
      set_message(d, kPrompt, prompt);
      set_uint(d, kInputType, type);
      set_str(d, kResultKey, "input");
      return KD_RESULT_SUCCESS;
    });
  };
  // Shares its flow with select_list. Both park an ordered dictionary of label and value under
  // kList, a prompt under kPrompt and, under kResultKey, the name that tells their results apart:
  // "cardclass" here and "idx" there.
  s.cardclass = [](KD_dev_t* dev, KD_cardclass_t classes) -> KD_result_t {
    return start(dev, Op::kCardclass, [&](KD_dev_t* d) -> KD_result_t {
      K_hash_dict_t* list = K_hash_dict_create(8, K_HASH_DICT_ORDERED);
      for (const CardclassRow& row : kCardclassRows) {
        if ((classes & row.bit) == 0) continue;
        const char* label = KD_msg_to_string_dev(d, row.label);
        K_hash_dict_insert(list, label != nullptr ? label : "", row.value);
      }
      // The store gets free_dict along with the list, so the list is released by the store and
      // must not be destroyed here.
      K_store_set_ptr(d->state, kList, list, free_dict);
      set_message(d, kPrompt, KD_MSG_SELECT_PAYMENT_TYPE);
      set_str(d, kResultKey, "cardclass");
      return KD_RESULT_SUCCESS;
    });
  };
  s.select_amount = [](KD_dev_t* dev, KD_amount_type_t type, KD_trantype_t, uint64_t,
                       const K_u64_list_t* amounts, bool allow_other) -> KD_result_t {
    return start(dev, Op::kSelectAmount, [&](KD_dev_t* d) -> KD_result_t {
      set_uint(d, kAmountType, type);
      // The amounts are copied because the flow runs after this call has returned, when the
      // caller's list may be gone.
      K_u64_list_t* copy = K_u64_list_create(0);
      for (size_t i = 0; i < K_u64_list_count(amounts); ++i) {
        uint64_t v = 0;
        if (K_u64_list_get_nth(amounts, i, &v)) K_u64_list_append(copy, v);
      }
      K_store_set_ptr(d->state, kAmounts, copy, free_u64_list);
      set_bool(d, kAllowOther, allow_other);
      return KD_RESULT_SUCCESS;
    });
  };
  s.select_list = [](KD_dev_t* dev, const char* title, const K_str_list_t* items) -> KD_result_t {
    return start(dev, Op::kSelectList, [&](KD_dev_t* d) -> KD_result_t {
      K_hash_dict_t* list = K_hash_dict_create(K_str_list_count(items) + 1, K_HASH_DICT_ORDERED);
      for (size_t i = 0; i < K_str_list_count(items); ++i) {
        const char* item = K_str_list_get_nth(items, i);
        // The value is the item's position as text, so choosing the third item yields "2". The
        // cleaned text serves as the key and a null item counts as an empty one.
        K_hash_dict_insert(list, clean_text(item != nullptr ? item : "").c_str(),
                           std::to_string(i).c_str());
      }
      K_store_set_ptr(d->state, kList, list, free_dict);
      set_str(d, kPrompt, clean_text(title != nullptr ? title : "").c_str());
      set_str(d, kResultKey, "idx");
      return KD_RESULT_SUCCESS;
    });
  };
  s.confirm = [](KD_dev_t* dev, const char* message, const char*, KD_trantype_t,
                 uint64_t) -> KD_result_t {
    return start(dev, Op::kConfirm, [&](KD_dev_t* d) -> KD_result_t {
      if (message == nullptr || message[0] == '\0') return KD_RESULT_INVALIDUSE;
      set_str(d, kPrompt, clean_text(message).c_str());
      return KD_RESULT_SUCCESS;
    });
  };
  s.display_string = [](KD_dev_t* dev, const char* text) -> KD_result_t {
    // The text is cleaned and cut to 127 characters before the operation is chosen, because the
    // outcome decides it: a null text, or one that cleaning leaves empty, runs the reset flow
    // instead of showing a blank message.
    const std::string shown = clean_text(text != nullptr ? text : "").substr(0, kDisplayChars);
    if (shown.empty()) return start(dev, Op::kDisplayReset);
    return start(dev, Op::kDisplayString, [&](KD_dev_t* d) -> KD_result_t {
      set_str(d, kPrompt, shown.c_str());
      return KD_RESULT_SUCCESS;
    });
  };
  s.info = info_slot;
  s.loas = loas_slot;
  s.set_datetime = [](KD_dev_t* dev, int64_t host_time) -> KD_result_t {
    return start(dev, Op::kSetDatetime, [&](KD_dev_t* d) -> KD_result_t {
      // Stored as a signed integer, unlike the arguments that go through set_uint, because
      // host_time is an int64_t.
      K_store_set_int(d->state, kTime, host_time);
      return KD_RESULT_SUCCESS;
    });
  };
  s.get_loadid = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kGetLoadid); };
  s.load = [](KD_dev_t* dev, bool) -> KD_result_t { return start(dev, Op::kLoad); };
  s.remove_card = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kRemoveCard); };
  s.setup_io = setup_io_slot;
  s.op_done = op_done_slot;
  // Direction and size only: the message helpers log the messages, card data hidden.
  s.trace = trace_sizes;
}

// ---- The wrapper and its clean-up ----

Status state_starting(void*, uint64_t*) { return K_STATE_MACHINE_NEXT; }

// The cancel goes out only when the machine ends by cancellation, none was noted before, and the
// io still waits for a response. kCancelSent is set before that last test, so a second pass stops
// early even if the first one sent nothing. The timer is stopped whatever the reason.
Status cleanup_check(void* arg, int reason, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  K_event_timer_stop(dev->op_timer);
  if (reason != K_STATE_MACHINE_REASON_CANCEL || get_bool(dev, kCancelSent)) {
    return K_STATE_MACHINE_DONE;
  }
  set_bool(dev, kCancelSent, true);
  return waiting_for_response(dev->io) ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_DONE;
}

Status cleanup_send_cancel(void* arg, int, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Messages still queued are dropped first, so that the cancel does not have to wait behind them.
  KD_messaging_clear_pending_messages(dev);
  add_message(dev, "S00", "200", false, kCancelAckMs);
  return K_STATE_MACHINE_NEXT;
}

// Called again until the ACK is there. The timer is stopped only then, so while waiting it can
// still end the wait.
Status cleanup_wait_cancel(void* arg, int, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (!get_ack(dev)) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  return K_STATE_MACHINE_NEXT;
}

Status cleanup_show_idle(void* arg, int, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  add_message(dev, "S01", "", false, 0);
  // The end is kept as a point in time and not as a duration, so cleanup_idle_wait can be woken
  // several times without making the wait longer.
  K_store_set_int(dev->state, kIdleUntil, loop_now_ms(dev) + kIdleShownMs);
  return K_STATE_MACHINE_NEXT;
}

// The idle screen gets its time whatever arrives meanwhile (the ACK of S01, the EOT that ends
// the cancelled request): what is read is dropped and the wait goes on to its end.
Status cleanup_idle_wait(void* arg, int, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  int64_t until = 0;
  K_store_get_int(dev->state, kIdleUntil, &until);
  if (dev->delay_active && dev->delay_interrupted) {
    KD_op_delay_reset(dev);
    if (dev->read_parser != nullptr) K_buf_clear(dev->read_parser);
  }
  // With the end at 2000 and a wake-up at 1400, the next delay is 600 ms. Once nothing is left, or
  // a delay cannot be started, the wait ends and the clean-up goes on.
  const int64_t left = until - loop_now_ms(dev);
  if (left > 0 && KD_op_delay(dev, static_cast<uint64_t>(left))) return K_STATE_MACHINE_WAIT;
  KD_op_delay_reset(dev);
  return K_STATE_MACHINE_DONE;
}

// The ends of the clean-up states: done, or on to the state `then` of a longer clean-up.
template <K_state_machine_cleanup_cb fn, uint64_t then>
Status ending(void* arg, int reason, uint64_t* next) {
  const Status st = fn(arg, reason, next);
  if (then == 0 || st != K_STATE_MACHINE_DONE) return st;
  *next = then;
  return K_STATE_MACHINE_NEXT;
}

// Only states 1 and 6 are wrapped in `ending`, because cleanup_check and cleanup_idle_wait are the
// only callbacks here that return DONE. The chain stops at the first insert that fails, which can
// leave some of the states in `c`.
template <uint64_t then>
bool insert_cancel_states(K_state_machine_cleanup_t* c) {
  return K_state_machine_cleanup_insert_state(c, 1, 0, "Checking if cleanup is necessary",
                                              ending<cleanup_check, then>, nullptr, 0) &&
         K_state_machine_cleanup_insert_state(c, 2, 0, "Sending cancel", cleanup_send_cancel,
                                              nullptr, 0) &&
         K_state_machine_cleanup_insert_state(c, 3, 0, "Waiting for cancel response",
                                              cleanup_wait_cancel, nullptr, 0) &&
         K_state_machine_cleanup_insert_state(c, 5, 0, "Showing idle message", cleanup_show_idle,
                                              nullptr, 0) &&
         K_state_machine_cleanup_insert_state(c, 6, 0, "Showing idle message",
                                              ending<cleanup_idle_wait, then>, nullptr, 0);
}

}  // namespace

// `then` is a template argument further down, so each value in use needs its own case here; any
// other value returns false and adds nothing. After a false return the caller should discard `c`,
// as KD_dev_xpi_cleanup_cancel does.
bool add_cancel_states(K_state_machine_cleanup_t* c, uint64_t then) {
  switch (then) {
    case 0:
      return insert_cancel_states<0>(c);
    case kCancelStatesThen:
      return insert_cancel_states<kCancelStatesThen>(c);
    default:
      return false;
  }
}

}  // namespace kd::xpi

extern "C" {

using namespace kd::xpi;

KD_INTERNAL K_state_machine_cleanup_t* KD_dev_xpi_cleanup_cancel(void) noexcept {
  K_state_machine_cleanup_t* c = K_state_machine_cleanup_create(0, "Cancel", kMachineFlags);
  if (c == nullptr) return nullptr;
  if (!add_cancel_states(c, 0)) {
    K_state_machine_cleanup_destroy(c);
    return nullptr;
  }
  return c;
}

// State 1 brings the clean-up and state 2 runs the machine that `builder` makes. A null builder
// gives null, which start reports as KD_RESULT_GENERICFAIL.
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_sm(K_state_machine_t* (*builder)()) noexcept {
  if (builder == nullptr) return nullptr;
  return build(
      "XPI", {{1, "Starting", state_starting, nullptr, nullptr, nullptr, KD_dev_xpi_cleanup_cancel},
              {2, "Running", nullptr, builder}});
}

// Returns 1 on success and 0 when the record cannot be allocated; in that case neither drv nor the
// slots are touched. The nothrow form is needed to report this, since an exception leaving a
// noexcept function would end the program. The device then owns the record until destroy_slot
// deletes it.
int KD_dev_slots_xpi(KD_dev_t* dev) noexcept {
  auto* d = new (std::nothrow) KD_xpi_data_t{};
  if (d == nullptr) return 0;
  dev->drv = d;
  kd::xpi::fill(dev->slots);
  return 1;
}

}  // extern "C"
