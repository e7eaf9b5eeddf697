// The RBA family's entry: the private record, the slots, and what every operation slot does
// before its flow (checks, clears, parking) as one table.

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/ops/op.h"
#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/flow_payment.h"
#include "drivers/ingenico_rba/flow_prompts.h"
#include "drivers/ingenico_rba/flows.h"
#include "drivers/ingenico_rba/flows_security.h"
#include "drivers/ingenico_rba/hid_layer.h"
#include "drivers/ingenico_rba/mac_data.h"
#include "drivers/ingenico_rba/message_io.h"
#include "drivers/ingenico_rba/messages.h"
#include "drivers/ingenico_rba/slots.h"
#include "kbase/hash_dict.h"
#include "kbase/list.h"
#include "kbase/store.h"
#include "kdevices/kd_log.h"

namespace kd::rba {
namespace {

// Check letters, run in this order: N no handle, V the version can't run transactions, E an EMV
// transaction is in progress, E' none is.
enum Check : uint8_t { kN = 1, kV = 2, kE = 4, kNotE = 8 };
// How much stored state an operation drops before its arguments are parked: kPartial calls
// clear_state with false, kFull with true, and kFullPersist adds clear_state_persist. kNone
// touches nothing, so a MAC request leaves the values of a running transaction in place.
enum class Level : uint8_t { kNone, kPartial, kFull, kFullPersist };

// What start needs to know about one operation. The table is indexed by the numeric value of Op,
// so a row's position is its key. The static_assert below compares only the number of rows: two
// rows swapped would still compile and run each other's flow.
struct OpRow {
  const char* name;
  // A bit set of Check values; 0 lets the operation through in any state, even with no private
  // record.
  uint8_t checks;
  Level clears;
  // Used only when neither a test flow nor an entry in the device's own_flows takes its place.
  FlowFn flow;
};

// 150 seconds. payment_begin, which has no timeout argument, parks this value every time.
constexpr uint64_t kCardWaitMs = 150000;  // payment_start with a negative timeout
constexpr size_t kDisplayChars = 24;
// The terminal variable that send_pole writes the pole text to.
constexpr uint32_t kPoleVariable = 104;

// clang-format off
constexpr OpRow kOpRows[] = {
  /* kSetLang */         {"set_lang",             kN | kE,           Level::kFull,        made<KD_dev_rba_flow_set_lang>},
  /* kOpen */            {"open",                 kN,                Level::kFullPersist, made<KD_dev_rba_flow_open>},
  /* kOpenIpclient */    {"open_ipclient",        kN,                Level::kFullPersist, made<KD_dev_rba_flow_open_ipclient>},
  /* kOpenReboot */      {"open_reboot",          kN,                Level::kFull,        made<KD_dev_rba_flow_open_reboot>},
  /* kHeartbeat */       {"heartbeat",            kN,                Level::kFull,        made<KD_dev_rba_flow_heartbeat>},
  /* kClose */           {"close",                kN,                Level::kFull,        made<KD_dev_rba_flow_close>},
  /* kReboot */          {"reboot",               kN,                Level::kFull,        made<KD_dev_rba_flow_reboot>},
  /* kPaymentBegin */    {"payment_begin",        kN | kV,           Level::kFull,        made<KD_dev_rba_flow_payment_begin>},
  /* kPaymentStart */    {"payment_start",        kN | kV,           Level::kFull,        made<KD_dev_rba_flow_payment_start>},
  /* kStartCancel */     {"payment_start_cancel", kN | kV | kNotE,   Level::kNone,        made<KD_dev_rba_flow_emv_start_cancel>},
  /* kContinue */        {"payment_continue",     kN | kV | kNotE,   Level::kPartial,     made<KD_dev_rba_flow_payment_continue>},
  /* kComplete */        {"payment_complete",     kN | kV | kNotE,   Level::kPartial,     made<KD_dev_rba_flow_payment_complete>},
  /* kKeyed */           {"keyed",                kN | kV | kE,      Level::kFull,        made<KD_dev_rba_flow_payment_keyed>},
  /* kPin */             {"pin",                  kN | kV | kE,      Level::kFull,        made<KD_dev_rba_flow_pin>},
  /* kSignature */       {"signature",            kN | kV | kE,      Level::kFull,        made<KD_dev_rba_flow_signature>},
  /* kInput */           {"input",                kN | kV | kE,      Level::kFull,        made<KD_dev_rba_flow_input>},
  /* kCardclass */       {"cardclass",            kN | kV | kE,      Level::kFull,        made<KD_dev_rba_flow_cardclass>},
  /* kSelectAmount */    {"select_amount",        kN | kV | kE,      Level::kFull,        made<KD_dev_rba_flow_select_amount>},
  /* kSelectList */      {"select_list",          kN | kV | kE,      Level::kFull,        made<KD_dev_rba_flow_select_list>},
  /* kConfirm */         {"confirm",              kN | kV | kE,      Level::kFull,        made<KD_dev_rba_flow_confirm>},
  /* kE2eLoad */         {"e2e_load",             kN | kV | kE,      Level::kFull,        made<KD_dev_rba_flow_e2e_load>},
  /* kMacGenerate */     {"mac_generate",         0,                 Level::kNone,        made<KD_dev_rba_flow_mac_generate>},
  /* kMacVerify */       {"mac_verify",           0,                 Level::kNone,        made<KD_dev_rba_flow_mac_verify>},
  /* kDisplayString */   {"display_string",       kN | kE,           Level::kFull,        made<KD_dev_rba_flow_display_string>},
  /* kClearScreen */     {"clear_screen",         kN | kE,           Level::kFull,        made<KD_dev_rba_flow_clear_screen>},
  /* kUploadFile */      {"upload_file",          kN | kE,           Level::kFull,        made<KD_dev_rba_flow_upload_file>},
  /* kPrint */           {"print",                kN | kV | kE,      Level::kFull,        made<KD_dev_rba_flow_print>},
  /* kSetDatetime */     {"set_datetime",         kN | kE,           Level::kFull,        made<KD_dev_rba_flow_set_datetime>},
  /* kGetLoadid */       {"get_loadid",           kN | kV | kE,      Level::kFull,        made<KD_dev_rba_flow_get_loadid>},
  /* kLoad */            {"load",                 kN | kV | kE,      Level::kFull,        made<KD_dev_rba_flow_load>},
  /* kGetCredentials */  {"get_credentials",      kN | kV | kE,      Level::kFull,        made<KD_dev_rba_flow_get_credentials>},
  /* kRemoveCard */      {"remove_card",          kN,                Level::kFull,        made<flow_remove_card_operation>},
  /* kResetState */      {"reset_state",          kN,                Level::kFull,        made<KD_dev_rba_flow_clear_screen>},
};
// clang-format on
static_assert(sizeof(kOpRows) / sizeof(kOpRows[0]) == static_cast<size_t>(Op::kCount));

// While set, it replaces the flow of every operation, own flows included. Checks, clears and
// parking still run as usual, so tests can observe them.
FlowFn g_test_flow = nullptr;

// The order decides which code the caller sees: with no record, a row with kN and kV gives
// INVALIDUSE, not VERSIONNOTSUPPORTED. kV and the EMV bits are tested independently, so a row may
// leave any of them out. A row with both kE and kNotE would refuse every call. Nothing is written
// here, so a refused operation leaves the stored state as it was.
KD_result_t check(KD_dev_t* dev, uint8_t checks) {
  KD_rba_data_t* d = data(dev);
  if ((checks & kN) && d == nullptr) return KD_RESULT_INVALIDUSE;
  if ((checks & kV) && (d == nullptr || !d->can_run_trans)) return KD_RESULT_VERSIONNOTSUPPORTED;
  if ((checks & kE) && get_bool(dev, kEmvInProgress)) return KD_RESULT_CANNOTRUN;
  if ((checks & kNotE) && !get_bool(dev, kEmvInProgress)) return KD_RESULT_CANNOTRUN;
  return KD_RESULT_SUCCESS;
}

// Runs after the checks pass and before parking. payment_complete depends on kPartial keeping
// kQuickRemove, which payment_start parked earlier in the same transaction.
void clear(KD_dev_t* dev, Level level) {
  switch (level) {
    case Level::kNone:
      break;
    case Level::kPartial:
      clear_state(dev, false);
      break;
    case Level::kFull:
      clear_state(dev, true);
      break;
    case Level::kFullPersist:
      clear_state(dev, true);
      clear_state_persist(dev);
      break;
  }
}

// The flow of an operation: the product line's own, else the row's.
FlowFn flow_of(KD_dev_t* dev, Op op) {
  // The first entry for the operation wins, so a second one for the same Op has no effect. Without
  // a record there are no own flows to search and the row's flow is used.
  if (const KD_rba_data_t* d = data(dev)) {
    for (const OwnFlow& own : d->own_flows) {
      if (own.op == op) return own.flow;
    }
  }
  return kOpRows[static_cast<size_t>(op)].flow;
}

// An operation slot: its checks; its clear; then `park` stores the arguments (or refuses, after
// the clear); then the flow.
template <class Park>
KD_result_t start(KD_dev_t* dev, Op op, Park park) {
  const OpRow& row = kOpRows[static_cast<size_t>(op)];
  // Checked before anything is cleared: an operation refused here, such as a PIN request during an
  // EMV transaction, must not wipe the state that transaction is using.
  if (KD_result_t r = check(dev, row.checks); r != KD_RESULT_SUCCESS) return r;
  const FlowFn flow = g_test_flow != nullptr ? g_test_flow : flow_of(dev, op);
  // Has to come before `park`: the other way round, the clear could drop the arguments just stored
  // for the flow.
  clear(dev, row.clears);
  // A refusal at this point leaves dev->sm alone, but the state has already been cleared. Slots
  // that must refuse without that effect validate before they call start, as mac_generate and
  // mac_verify do.
  if (KD_result_t r = park(dev); r != KD_RESULT_SUCCESS) return r;
  // The flow is told which operation it serves because one can stand in several rows: the
  // clear-screen flow is used for both kClearScreen and kResetState.
  K_state_machine_t* sm = flow(dev, op);
  if (sm == nullptr) return KD_RESULT_GENERICFAIL;
  // SUCCESS from a slot means only that the operation has a state machine to run; its outcome
  // comes later.
  dev->sm = sm;
  return KD_RESULT_SUCCESS;
}
// For operations that take no arguments: same checks, clear and flow, with a `park` that stores
// nothing and can't refuse.
KD_result_t start(KD_dev_t* dev, Op op) {
  return start(dev, op, [](KD_dev_t*) -> KD_result_t { return KD_RESULT_SUCCESS; });
}

// K_store_set_ptr takes a deleter over void*, so each kind of parked object needs a small adapter
// that restores its type.
void free_str_list(void* p) { K_str_list_destroy(static_cast<K_str_list_t*>(p)); }
void free_u64_list(void* p) { K_u64_list_destroy(static_cast<K_u64_list_t*>(p)); }
void free_buf(void* p) { K_buf_destroy(static_cast<K_buf_t*>(p)); }

// Client text bound for a payload.
void set_text(KD_dev_t* dev, uint64_t key, const char* text) {
  // A null text is parked as an empty string, so a flow reading the key need not tell the two
  // apart.
  set_str(dev, key, client_text(text != nullptr ? text : "").c_str());
}

// Copies the bytes into a buffer handed to the state together with its deleter, so the caller's
// vector may go away while the flow is still sending.
void park_bytes(KD_dev_t* dev, const std::vector<uint8_t>& bytes) {
  K_buf_t* b = K_buf_create(bytes.size());
  K_buf_add(b, bytes.data(), bytes.size());
  K_store_set_ptr(dev->state, kOutData, b, free_buf);
}

// ---- Slots without an operation ----

uint32_t caps_slot(KD_dev_t* dev) {
  const KD_rba_data_t* d = data(dev);
  return d != nullptr ? device_caps(dev, *d->profile) : 0;
}

// Timer callback started by update_pole_slot. It reads the text from the state when it fires, not
// when the update was requested, so several updates made before it fires result in one message
// with the latest text. Null or empty text sends the clear request instead of writing an empty
// variable.
void send_pole(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  const char* text = get_str(dev, kPoleText);
  if (text == nullptr || text[0] == '\0') {
    send(dev, kPoleClearRequest);
  } else {
    send(dev, write_variable(kPoleVariable, text));
  }
  // Removed only after the send, which still reads through `text`.
  remove(dev, kPoleText);
}

// Makes the pole timer on the event loop of this connection. Until this has run, pole_timer is
// null and update_pole_slot answers FUNCNOTSUPPORTED.
void connected_slot(K_event_loop_t* el, KD_dev_t* dev) {
  KD_rba_data_t* d = data(dev);
  if (d == nullptr) return;
  // On a later connection the earlier timer goes first; overwriting the pointer alone would leave
  // that timer behind with no way to remove it.
  K_event_timer_remove(d->pole_timer);
  d->pole_timer = K_event_timer_add(el, send_pole, dev);
  // One firing per start, so a pole update is sent once and not repeated.
  K_event_timer_set_firecount(d->pole_timer, 1);
}

// The timer is removed before the record that holds its pointer is deleted, and drv is then reset
// so that it doesn't point at freed memory.
void destroy_slot(KD_dev_t* dev) {
  KD_rba_data_t* d = data(dev);
  if (d == nullptr) return;
  K_event_timer_remove(d->pole_timer);
  delete d;
  dev->drv = nullptr;
}

// Goes around start on purpose of being usable mid-operation: it runs no EMV check, clears nothing
// and leaves dev->sm alone, so the running flow carries on. A model without a row, or whose row
// has no pole, is refused before any state changes.
KD_result_t update_pole_slot(KD_dev_t* dev, const char* text) {
  KD_rba_data_t* d = data(dev);
  if (d == nullptr) return KD_RESULT_INVALIDUSE;
  const ModelRow* row = model_row(*d->profile, d->model);
  if (row == nullptr || !row->pole || d->pole_timer == nullptr) return KD_RESULT_FUNCNOTSUPPORTED;
  // A pole update during a card wait gives the customer the whole wait again.
  const uint64_t wait = get_uint(dev, kTimeoutMs);
  // Only a timer that is running during a card wait is restarted, and with its full length: with
  // 150000 parked and 100 seconds gone, the customer has 150 seconds again, not 50. A parked wait
  // of 0 leaves the timer alone.
  if (get_bool(dev, kCardWait) && K_event_timer_get_status(dev->op_timer) && wait > 0) {
    K_event_timer_start(dev->op_timer, static_cast<int64_t>(wait));
  }
  set_text(dev, kPoleText, text);
  // A delay of 0 hands the send to the event loop, so the caller returns before the message goes
  // out. The text must be parked first, since send_pole takes it from the state.
  K_event_timer_start(d->pole_timer, 0);
  return KD_RESULT_SUCCESS;
}

KD_result_t info_slot(KD_dev_t* dev) {
  if (data(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  result_from_info(dev);
  return KD_RESULT_SUCCESS;
}

KD_result_t loas_slot(KD_dev_t* dev) {
  const KD_rba_data_t* d = data(dev);
  if (d == nullptr) return KD_RESULT_INVALIDUSE;
  return device_loas(dev, *d->profile);
}

KD_result_t ms_key_load_slot(KD_dev_t* dev, const char*, const char*, const char*) {
  if (data(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  KD_dev_rba_set_result(dev, KD_RESULT_SUCCESS, nullptr);
  return KD_RESULT_SUCCESS;
}

// Only HID connections get the extra layer. The slot returns nothing, so a failure shows up only
// in the log.
void setup_io_slot(KD_dev_t* dev, K_io_t* io) {
  if (dev->conn_type == KD_CONN_HID && !setup_io_hid(io)) {
    KD_dev_log(dev, KD_LOGLEVEL_ERROR, "INGENICOHID layer could not be added");
  }
}

// A finished step gets the partial clear, so what the next step of the transaction needs can
// remain; any other reason gets the full one.
void op_done_slot(KD_dev_t* dev, int reason) { clear_state(dev, reason != KD_OP_DONE_STEP); }


// ---- Operation slots ----

KD_result_t payment_start_slot(KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount,
                               bool quick_remove, KD_interface_t interfaces, int64_t timeout_ms) {
  // The lambda may capture by reference because start calls it before returning. The same holds
  // for the other slots that park arguments.
  return start(dev, Op::kPaymentStart, [&](KD_dev_t* d) -> KD_result_t {
    set_uint(d, kTrantype, trantype);
    set_uint(d, kAmount, amount);
    set_uint(d, kInterfaces, interfaces);
    // The sign is tested before the cast: -1 converted directly would become 18446744073709551615
    // ms. A timeout of 0 is kept as 0 and does not turn into the default.
    set_uint(d, kTimeoutMs, timeout_ms < 0 ? kCardWaitMs : static_cast<uint64_t>(timeout_ms));
    // A zero amount counts as quick remove even when the caller passed false. payment_complete
    // reads this flag later to decide what it gives the flow.
    set_bool(d, kQuickRemove, quick_remove || amount == 0);
    return KD_RESULT_SUCCESS;
  });
}

// Fills the device's slot table. The outer lambdas capture nothing, so they hold no state of their
// own: everything about a call is found through `dev`.
void fill(KD_driver_slots_t& s) {
  s.caps = caps_slot;
  s.set_lang = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kSetLang); };
  s.connected = connected_slot;
  s.open = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kOpen); };
  s.open_ipclient = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kOpenIpclient); };
  s.open_reboot = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kOpenReboot); };
  s.heartbeat = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kHeartbeat); };
  s.close = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kClose); };
  s.destroy = destroy_slot;
  s.reboot = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kReboot); };
  s.payment_begin = [](KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount,
                       KD_interface_t interfaces) -> KD_result_t {
    return start(dev, Op::kPaymentBegin, [&](KD_dev_t* d) -> KD_result_t {
      set_uint(d, kTrantype, trantype);
      set_uint(d, kAmount, amount);
      set_uint(d, kInterfaces, interfaces);
      // No earlier payment_start's timeout applies to this card wait.
      set_uint(d, kTimeoutMs, kCardWaitMs);
      // Starts as false; payment_continue parks the real choice once the caller knows it.
      set_bool(d, kIsDebit, false);
      return KD_RESULT_SUCCESS;
    });
  };
  s.payment_start = payment_start_slot;
  s.payment_start_cancel = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kStartCancel); };
  s.payment_continue = [](KD_dev_t* dev, uint64_t amount, bool isdebit) -> KD_result_t {
    return start(dev, Op::kContinue, [&](KD_dev_t* d) -> KD_result_t {
      // Replaces the amount parked when the payment began, so the flow goes on with the amount
      // given here.
      set_uint(d, kAmount, amount);
      set_bool(d, kIsDebit, isdebit);
      return KD_RESULT_SUCCESS;
    });
  };
  s.payment_complete = [](KD_dev_t* dev, const char* icc_hex, bool no_host_response) -> KD_result_t {
    return start(dev, Op::kComplete, [&](KD_dev_t* d) -> KD_result_t {
      // Parked by payment_start, not passed in. When it is true both arguments are ignored: the
      // flow gets the fixed ICC string and kNoHostResponse false, whatever the caller supplied.
      const bool quick = get_bool(d, kQuickRemove);
      set_str(d, kHostIcc, quick ? "8A025A33" : icc_hex);
      set_bool(d, kNoHostResponse, quick ? false : no_host_response);
      return KD_RESULT_SUCCESS;
    });
  };
  s.nonfinancial_swipe = [](KD_dev_t* dev) -> KD_result_t {
    if (KD_result_t r = check(dev, kN | kV); r != KD_RESULT_SUCCESS) return r;
    // The amount of 0 makes payment_start_slot park kQuickRemove as true despite the false passed
    // here, and -1 selects the 150-second card wait.
    return payment_start_slot(dev, KD_TRANTYPE_NON_FINANCIAL, 0, false, KD_INTERFACE_MSR, -1);
  };
  s.keyed = [](KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount, KD_keyedverify_t verify) -> KD_result_t {
    return start(dev, Op::kKeyed, [&](KD_dev_t* d) -> KD_result_t {
      set_uint(d, kTrantype, trantype);
      set_uint(d, kAmount, amount);
      set_uint(d, kKeyedVerify, verify);
      return KD_RESULT_SUCCESS;
    });
  };
  s.pin = [](KD_dev_t* dev, const char* account, KD_pin_type_t type) -> KD_result_t {
    return start(dev, Op::kPin, [&](KD_dev_t* d) -> KD_result_t {
      set_text(d, kPinAccount, account);
      set_uint(d, kPinType, type);
      return KD_RESULT_SUCCESS;
    });
  };
  s.signature = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kSignature); };
  s.input = [](KD_dev_t* dev, KD_inputtype_t type) -> KD_result_t {
    return start(dev, Op::kInput, [&](KD_dev_t* d) -> KD_result_t {
      set_uint(d, kInputType, type);
      return KD_RESULT_SUCCESS;
    });
  };
  s.cardclass = [](KD_dev_t* dev, KD_cardclass_t classes) -> KD_result_t {
    return start(dev, Op::kCardclass, [&](KD_dev_t* d) -> KD_result_t {
      set_uint(d, kCardClasses, classes);
      return KD_RESULT_SUCCESS;
    });
  };
  s.select_amount = [](KD_dev_t* dev, KD_amount_type_t type, KD_trantype_t trantype,
                       uint64_t amount, const K_u64_list_t* amounts, bool allow_other) -> KD_result_t {
    return start(dev, Op::kSelectAmount, [&](KD_dev_t* d) -> KD_result_t {
      set_uint(d, kAmountType, type);
      set_uint(d, kTrantype, trantype);
      set_uint(d, kAmount, amount);
      // The flow runs after this slot has returned, when the caller's list may be gone, so the
      // values are copied into a list that the state releases through free_u64_list.
      K_u64_list_t* copy = K_u64_list_create(0);
      for (size_t i = 0; i < K_u64_list_count(amounts); ++i) {
        uint64_t v = 0;
        // An entry that can't be read is skipped; appending `v` regardless would offer an amount
        // of 0.
        if (K_u64_list_get_nth(amounts, i, &v)) K_u64_list_append(copy, v);
      }
      K_store_set_ptr(d->state, kAmountList, copy, free_u64_list);
      set_bool(d, kAllowOther, allow_other);
      return KD_RESULT_SUCCESS;
    });
  };
  s.select_list = [](KD_dev_t* dev, const char* title, const K_str_list_t* items) -> KD_result_t {
    return start(dev, Op::kSelectList, [&](KD_dev_t* d) -> KD_result_t {
      set_text(d, kMessage, title);
      K_str_list_t* copy = K_str_list_create(0);
      for (size_t i = 0; i < K_str_list_count(items); ++i) {
        const char* item = K_str_list_get_nth(items, i);
        // A null item is kept as an empty one, so the items after it keep the positions they have
        // in the caller's list.
        K_str_list_append(copy, client_text(item != nullptr ? item : "").c_str());
      }
      K_store_set_ptr(d->state, kListItems, copy, free_str_list);
      return KD_RESULT_SUCCESS;
    });
  };
  s.confirm = [](KD_dev_t* dev, const char* message, const char* long_message,
                 KD_trantype_t trantype, uint64_t amount) -> KD_result_t {
    return start(dev, Op::kConfirm, [&](KD_dev_t* d) -> KD_result_t {
      const bool no_message = message == nullptr || message[0] == '\0';
      const bool no_long = long_message == nullptr || long_message[0] == '\0';
      // One of the two texts is enough. With neither, the call is refused from inside `park`, so
      // the previous state is already cleared by then.
      if (no_message && no_long) return KD_RESULT_INVALIDUSE;
      set_text(d, kMessage, message);
      // Kept whole: the flow cuts it at its line feeds before each line is cleaned.
      set_str(d, kLongMessage, long_message);
      set_uint(d, kTrantype, trantype);
      set_uint(d, kAmount, amount);
      return KD_RESULT_SUCCESS;
    });
  };
  s.e2e_load = [](KD_dev_t* dev, const char* package, bool reload) -> KD_result_t {
    return start(dev, Op::kE2eLoad, [&](KD_dev_t* d) -> KD_result_t {
      std::vector<std::pair<std::string, std::string>> pairs;
      // Splitting happens after the clear, so a package that can't be split fails with GENERICFAIL
      // and leaves no keys of an earlier load behind for the flow to pick up.
      if (!split_key_package(package, &pairs)) return KD_RESULT_GENERICFAIL;
      K_hash_dict_t* keys = K_hash_dict_create(pairs.size() + 1, 0);
      for (const auto& [name, value] : pairs) K_hash_dict_insert(keys, name.c_str(), value.c_str());
      // The dictionary goes in with free_key_package, so key material is released by that function
      // and not by a plain destroy.
      K_store_set_ptr(d->state, kE2eKeys, keys, free_key_package);
      // Written only when true; after the full clear, a missing key stands for an ordinary load.
      // The load slot uses the same key in the same way.
      if (reload) set_bool(d, kFull, true);
      return KD_RESULT_SUCCESS;
    });
  };
  s.ms_key_load = ms_key_load_slot;
  s.mac_generate = [](KD_dev_t* dev, const char* key, const char* macdata, bool enhanced) -> KD_result_t {
    std::string encoded;
    // Encoded before start, so data that can't be encoded is refused with the device untouched.
    if (!encode_mac_data(macdata, enhanced, &encoded)) return KD_RESULT_INVALIDUSE;
    return start(dev, Op::kMacGenerate, [&](KD_dev_t* d) -> KD_result_t {
      set_str(d, kMacKey, key);
      set_str(d, kMacData, encoded.c_str());
      // The record is tested here because the MAC rows have no checks: unlike other operations,
      // this one can get as far as parking without one.
      if (const KD_rba_data_t* rd = data(d); rd != nullptr && rd->profile->mac_trace) {
        // Sizes only: the data may hold an account or track data.
        KD_dev_log(d, KD_LOGLEVEL_TRACE, "MAC data formatted (%s): %zu bytes",
                   enhanced ? "enhanced" : "basic", std::strlen(macdata));
        KD_dev_log(d, KD_LOGLEVEL_TRACE, "MAC data encoded: %zu bytes", encoded.size());
      }
      return KD_RESULT_SUCCESS;
    });
  };
  s.mac_verify = [](KD_dev_t* dev, const char* key, const char* macdata, const char* mac) -> KD_result_t {
    // All three values are needed to compare anything, but only the data and the expected MAC are
    // tested here, before start; the key is passed on as given.
    if (macdata == nullptr || macdata[0] == '\0' || mac == nullptr || mac[0] == '\0') {
      return KD_RESULT_INVALIDUSE;
    }
    return start(dev, Op::kMacVerify, [&](KD_dev_t* d) -> KD_result_t {
      set_str(d, kMacKey, key);
      set_str(d, kMacValue, mac);
      set_str(d, kMacData, macdata);
      return KD_RESULT_SUCCESS;
    });
  };
  s.display_string = [](KD_dev_t* dev, const char* text) -> KD_result_t {
    // Cleaned first and cut second, so the limit counts the characters that will be shown: a
    // cleaned text of 30 keeps its first 24.
    const std::string shown = client_text(text != nullptr ? text : "").substr(0, kDisplayChars);
    // Null, empty, or nothing left after cleaning. This runs as the clear-screen operation itself,
    // so its row and any own flow for kClearScreen apply, not those of kDisplayString.
    if (shown.empty()) return start(dev, Op::kClearScreen);
    return start(dev, Op::kDisplayString, [&](KD_dev_t* d) -> KD_result_t {
      set_str(d, kMessage, shown.c_str());
      return KD_RESULT_SUCCESS;
    });
  };
  s.upload_file = [](KD_dev_t* dev, const uint8_t* bytes, size_t len, const char* name) -> KD_result_t {
    return start(dev, Op::kUploadFile, [&](KD_dev_t* d) -> KD_result_t {
      // A null pointer gets length 0 whatever `len` says, so the span never claims bytes that
      // aren't there. The print slot does the same.
      prepare_file_upload_data(d, std::span(bytes, bytes ? len : 0), name != nullptr ? name : "");
      return KD_RESULT_SUCCESS;
    });
  };
  s.print = [](KD_dev_t* dev, const uint8_t* bytes, size_t len) -> KD_result_t {
    return start(dev, Op::kPrint, [&](KD_dev_t* d) -> KD_result_t {
      // print_data turns the client's bytes into what the flow sends, and the result is what gets
      // parked, not the input.
      park_bytes(d, print_data(std::span(bytes, bytes ? len : 0)));
      return KD_RESULT_SUCCESS;
    });
  };
  s.info = info_slot;
  s.loas = loas_slot;
  s.set_datetime = [](KD_dev_t* dev, int64_t host_time) -> KD_result_t {
    return start(dev, Op::kSetDatetime, [&](KD_dev_t* d) -> KD_result_t {
      // Stored as a signed integer, matching the type of host_time, where most other numbers go
      // through set_uint.
      K_store_set_int(d->state, kDatetime, host_time);
      return KD_RESULT_SUCCESS;
    });
  };
  s.get_loadid = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kGetLoadid); };
  s.load = [](KD_dev_t* dev, bool full) -> KD_result_t {
    return start(dev, Op::kLoad, [&](KD_dev_t* d) -> KD_result_t {
      if (full) set_bool(d, kFull, true);
      return KD_RESULT_SUCCESS;
    });
  };
  s.get_credentials = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kGetCredentials); };
  s.remove_card = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kRemoveCard); };
  s.reset_state = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kResetState); };
  s.update_pole = update_pole_slot;
  s.setup_io = setup_io_slot;
  s.op_done = op_done_slot;
  // Direction and size only: the message helpers log the bytes, their secrets hidden.
  s.trace = trace_sizes;
}

}  // namespace

// The profile is a parameter, so a caller can ask with one other than the record's; model and
// version still come from the record. With no record there are no capabilities.
uint32_t device_caps(KD_dev_t* dev, const Profile& p) noexcept {
  const KD_rba_data_t* d = data(dev);
  return d != nullptr ? caps(p, d->model, d->version) : 0;
}

KD_result_t device_loas(KD_dev_t* dev, const Profile& p) noexcept {
  const KD_rba_data_t* d = data(dev);
  if (d == nullptr) return KD_RESULT_INVALIDUSE;
  const char* kernel =
      dev->info != nullptr ? K_hash_dict_get(dev->info, "device_kernver") : nullptr;
  uint64_t k = 0;
  std::string csv;
  // Evaluated left to right: the kernel version must be present, then read as digits over its
  // whole length, then be known to loas_csv for this model. A failure at any step gives the same
  // unsupported result, and `csv` is used only when all three hold.
  const bool known = kernel != nullptr && read_digits(kernel, std::strlen(kernel), &k) &&
                     loas_csv(p, static_cast<uint32_t>(k), d->model, &csv);
  if (!known) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_UNSUPPORTED, "Kernel version is not supported");
    return KD_RESULT_DEVICE_UNSUPPORTED;
  }
  KD_dev_rba_set_result(dev, KD_RESULT_SUCCESS, nullptr);
  // Inserted after the result is set, so the list joins the result of this call.
  K_hash_dict_insert(dev->result, "loa", csv.c_str());
  return KD_RESULT_SUCCESS;
}

// `op` indexes the table directly, so it must be a real operation; kCount is one past the last
// row.
const char* op_name(Op op) { return kOpRows[static_cast<size_t>(op)].name; }

// Null goes back to the normal choice of flow. The setting is global, so it affects every device
// until it is reset.
void TEST_set_flow(FlowFn flow) noexcept { g_test_flow = flow; }

// Attaches the driver to a device. The record keeps the profile pointer and the view of `own`, not
// copies, so both must outlive the device. If allocation fails, false is returned before `dev` is
// changed; on success destroy_slot later frees the record.
bool install(KD_dev_t* dev, const Profile* profile, std::span<const OwnFlow> own) noexcept {
  auto* d = new (std::nothrow) KD_rba_data_t{};
  if (d == nullptr) return false;
  d->profile = profile;
  d->own_flows = own;
  dev->drv = d;
  fill(dev->slots);
  return true;
}

}  // namespace kd::rba

// The plain family entry: it passes the shared profile and no flows of its own, and turns the bool
// into the 1 or 0 of a C interface.
extern "C" int KD_dev_slots_rba(KD_dev_t* dev) noexcept {
  return kd::rba::install(dev, &kd::rba::kRbaProfile) ? 1 : 0;
}
