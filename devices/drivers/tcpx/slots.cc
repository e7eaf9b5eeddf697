// The TCPX family's entry: the private record, the slots, and what every operation slot does
// before its flow (checks, clears, parking) as one table.

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "drivers/tcpx/driver.h"
#include "drivers/tcpx/flows.h"
#include "drivers/tcpx/profile.h"
#include "kbase/hash_dict.h"
#include "kbase/list.h"
#include "kbase/store.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_log.h"

namespace kd::tcpx {
namespace {

// These values index kOpRows, so the order here and the order of the rows must match, and kCount
// must stay last because it gives the table's size. The static_assert below notices a missing or
// extra row, but not two rows that have changed places.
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
  kInput,
  kCardclass,
  kSelectAmount,
  kConfirm,
  kMsKeyLoad,
  kMacGenerate,
  kMacVerify,
  kDisplayString,
  kSetDatetime,
  kLoad,
  kRemoveCard,
  kCount
};

// When a slot refuses: an EMV transaction running (E), none running (E').
enum Check : uint8_t { kE = 1, kNotE = 2 };
// How much stored state start() clears before an operation: kNone skips the clear, kPartial calls
// clear_state with false and kFull with true. A partial clear has to leave kEmvActive in place,
// because op_done_slot makes one when an operation ends and the continue and complete slots refuse
// without that flag.
enum class Level : uint8_t { kNone, kPartial, kFull };

struct OpRow {
  const char* name;
  uint8_t checks;
  Level clears;
  // A null pointer here is refused before any state is cleared. A null machine returned by the
  // function is found only after the clear and the parking, and becomes GENERICFAIL.
  K_state_machine_t* (*flow)();  // null: its flow is not built yet (FUNCNOTSUPPORTED)
};

// The table holds functions without parameters, so this wrapper fixes the argument of the cancel
// flow at true.
K_state_machine_t* emv_cancel_with_removal() { return KD_tcpx_flow_emv_cancel(true); }

// clang-format off
constexpr OpRow kOpRows[] = {
  /* kOpen */          {"open",                 0,     Level::kFull,    KD_tcpx_flow_open},
  /* kOpenReboot */    {"open_reboot",          0,     Level::kNone,    KD_tcpx_flow_open_reboot},
  /* kClose */         {"close",                0,     Level::kPartial, KD_tcpx_flow_close},
  /* kReboot */        {"reboot",               0,     Level::kFull,    KD_tcpx_flow_reboot},
  /* kPaymentBegin */  {"payment_begin",        0,     Level::kFull,    KD_tcpx_flow_payment_begin},
  /* kPaymentStart */  {"payment_start",        0,     Level::kFull,    KD_tcpx_flow_payment_start},
  /* kStartCancel */   {"payment_start_cancel", kNotE, Level::kPartial, emv_cancel_with_removal},
  /* kContinue */      {"payment_continue",     kNotE, Level::kPartial, KD_tcpx_flow_emv_continue},
  /* kComplete */      {"payment_complete",     kNotE, Level::kPartial, KD_tcpx_flow_emv_complete},
  /* kKeyed */         {"keyed",                kE,    Level::kFull,    KD_tcpx_flow_keyed},
  /* kPin */           {"pin",                  0,     Level::kPartial, KD_tcpx_flow_pin},
  /* kInput */         {"input",                0,     Level::kPartial, KD_tcpx_flow_input},
  /* kCardclass */     {"cardclass",            0,     Level::kPartial, KD_tcpx_flow_cardclass},
  /* kSelectAmount */  {"select_amount",        kE,    Level::kFull,    KD_tcpx_flow_select_amount},
  /* kConfirm */       {"confirm",              0,     Level::kPartial, KD_tcpx_flow_confirm},
  /* kMsKeyLoad */     {"ms_key_load",          0,     Level::kPartial, KD_tcpx_flow_load_keys},
  /* kMacGenerate */   {"mac_generate",         0,     Level::kPartial, KD_tcpx_flow_mac_process},
  /* kMacVerify */     {"mac_verify",           0,     Level::kPartial, KD_tcpx_flow_mac_process},
  /* kDisplayString */ {"display_string",       0,     Level::kNone,    KD_tcpx_flow_display_message},
  /* kSetDatetime */   {"set_datetime",         kE,    Level::kFull,    KD_tcpx_flow_set_datetime},
  /* kLoad */          {"load",                 0,     Level::kPartial, KD_tcpx_flow_load},
  /* kRemoveCard */    {"remove_card",          0,     Level::kPartial, KD_tcpx_flow_remove_card},
};
// clang-format on
static_assert(sizeof(kOpRows) / sizeof(kOpRows[0]) == static_cast<size_t>(Op::kCount));

// A device without its record gets INVALIDUSE before its EMV flag is looked at. The checks are
// bits and 0 passes in both states. With a transaction running, keyed (kE) gives CANNOTRUN and
// payment_complete (kNotE) goes on; with none running it is the other way round.
KD_result_t check(KD_dev_t* dev, uint8_t checks) {
  if (data(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  if ((checks & kE) && get_bool(dev, kEmvActive)) return KD_RESULT_CANNOTRUN;
  if ((checks & kNotE) && !get_bool(dev, kEmvActive)) return KD_RESULT_CANNOTRUN;
  return KD_RESULT_SUCCESS;
}

// An operation slot: its checks; `refuse` (the slot's own argument checks); FUNCNOTSUPPORTED
// while its flow is not built; its clear; then `park` stores the arguments; then the flow.
template <class Refuse, class Park>
KD_result_t start(KD_dev_t* dev, Op op, Refuse refuse, Park park) {
  // The index is not checked, so `op` has to be a real operation and not kCount.
  const OpRow& row = kOpRows[static_cast<size_t>(op)];
  if (KD_result_t r = check(dev, row.checks); r != KD_RESULT_SUCCESS) return r;
  // Every refusal comes before the clear, so a refused call leaves the stored state and dev->sm as
  // they were. The callback may also prepare data for `park`, as mac_generate does with its
  // converted text.
  if (KD_result_t r = refuse(); r != KD_RESULT_SUCCESS) return r;
  if (row.flow == nullptr) return KD_RESULT_FUNCNOTSUPPORTED;
  // The clear has to come before the parking, so that it cannot touch the arguments this call is
  // about to store.
  if (row.clears != Level::kNone) clear_state(dev, row.clears == Level::kFull);
  park(dev);
  // The flow is created after the parking, so its arguments are already in the store when the
  // function runs. If it returns null, the parked values stay and dev->sm keeps its old value.
  K_state_machine_t* sm = row.flow();
  if (sm == nullptr) return KD_RESULT_GENERICFAIL;
  // The machine is only handed over here. SUCCESS therefore means that the operation was set up,
  // not that it has ended well.
  dev->sm = sm;
  return KD_RESULT_SUCCESS;
}

constexpr auto kNoRefusal = [] { return KD_RESULT_SUCCESS; };
constexpr auto kNoPark = [](KD_dev_t*) {};

// A payment needs one of the readers whose transactions the driver runs.
KD_result_t refuse_readers(KD_interface_t interfaces) {
  // One common bit is enough, and a mask of 0 is refused. The mask is only tested here;
  // park_payment later stores it whole, including bits outside kPaymentReaders.
  return (interfaces & kPaymentReaders) != 0 ? KD_RESULT_SUCCESS : KD_RESULT_FUNCNOTSUPPORTED;
}

KD_result_t start(KD_dev_t* dev, Op op) { return start(dev, op, kNoRefusal, kNoPark); }

// A null pointer and an empty text both count as "not given" in the argument checks below.
bool empty(const char* s) { return s == nullptr || s[0] == '\0'; }

// ---- Slots without a flow ----

uint32_t caps_slot(KD_dev_t* dev) {
  // Capabilities can be asked of a device without its record, and the answer is then 0. Otherwise
  // they depend on has_cless.
  const KD_tcpx_data_t* d = data(dev);
  if (d == nullptr) return 0;
  return d->has_cless ? kCapsWithTap : kCapsWithoutTap;
}

void connected_slot(K_event_loop_t* el, KD_dev_t* dev) { reinit_timers(dev, el); }

void destroy_slot(KD_dev_t* dev) {
  KD_tcpx_data_t* d = data(dev);
  if (d == nullptr) return;
  // The timers are removed while the record that holds their pointers still exists. The record is
  // deleted after them, and drv is then set to null so that the device keeps no pointer to freed
  // memory.
  K_event_timer_remove(d->delay_timer);
  K_event_timer_remove(d->resend_timer);
  delete d;
  dev->drv = nullptr;
}

// Makes sure there is a dictionary to insert into, so the slots below must call it before they add
// their value. A dictionary that already exists is kept together with its entries.
void result_success(KD_dev_t* dev) {
  if (dev->result == nullptr) dev->result = K_hash_dict_create(4, 0);
  KD_tcpx_log_error(dev, KD_RESULT_SUCCESS, nullptr);
}

// Answers at once from what the driver already knows: no flow is started and dev->sm is not
// touched. The two slots that follow work the same way.
KD_result_t info_slot(KD_dev_t* dev) {
  if (data(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  result_from_info(dev);
  return KD_RESULT_SUCCESS;
}

KD_result_t loas_slot(KD_dev_t* dev) {
  const KD_tcpx_data_t* d = data(dev);
  if (d == nullptr) return KD_RESULT_INVALIDUSE;
  result_success(dev);
  // The list depends on the vega_version held in the record.
  K_hash_dict_insert(dev->result, "loa", loas_csv(d->vega_version));
  return KD_RESULT_SUCCESS;
}

KD_result_t get_loadid_slot(KD_dev_t* dev) {
  if (data(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  result_success(dev);
  // The string returned by info() lives until the end of this statement, so the pointer is valid
  // during the insert and must not be kept beyond it.
  K_hash_dict_insert(dev->result, "loadid", info(dev, "loadid").c_str());
  return KD_RESULT_SUCCESS;
}

void setup_io_slot(KD_dev_t*, K_io_t*) {}

// The operation's result is ignored: a success and a failure are both followed by the same partial
// clear.
void op_done_slot(KD_dev_t* dev, int) { clear_state(dev, false); }


// ---- Operation slots ----

void park_payment(KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount,
                  KD_interface_t interfaces) {
  set_uint(dev, kTrantype, trantype);
  set_uint(dev, kAmount, amount);
  set_uint(dev, kInterfaces, interfaces);
}

// The slot lambdas capture nothing, which lets them convert to plain function pointers. The
// lambdas inside them capture the arguments by reference; this holds because start() runs both
// callbacks before it returns, so neither may be stored for later.
void fill(KD_driver_slots_t& s) {
  s.caps = caps_slot;
  s.connected = connected_slot;
  s.open = [](KD_dev_t* dev) { return start(dev, Op::kOpen); };
  s.open_reboot = [](KD_dev_t* dev) { return start(dev, Op::kOpenReboot); };
  s.close = [](KD_dev_t* dev) { return start(dev, Op::kClose); };
  s.destroy = destroy_slot;
  s.reboot = [](KD_dev_t* dev) { return start(dev, Op::kReboot); };
  s.payment_begin = [](KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount,
                       KD_interface_t interfaces) {
    return start(dev, Op::kPaymentBegin, [&] { return refuse_readers(interfaces); },
                 [&](KD_dev_t* d) { park_payment(d, trantype, amount, interfaces); });
  };
  s.payment_start = [](KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount, bool,
                       KD_interface_t interfaces, int64_t timeout_ms) {
    return start(dev, Op::kPaymentStart, [&] { return refuse_readers(interfaces); },
                 [&](KD_dev_t* d) {
      park_payment(d, trantype, amount, interfaces);
      // A negative timeout, such as -1, stores nothing under kTimeoutMs. A timeout of 0 is stored
      // like any other value.
      if (timeout_ms >= 0) K_store_set_int(d->state, kTimeoutMs, timeout_ms);
    });
  };
  s.payment_start_cancel = [](KD_dev_t* dev) { return start(dev, Op::kStartCancel); };
  s.payment_continue = [](KD_dev_t* dev, uint64_t amount, bool isdebit) {
    return start(dev, Op::kContinue, kNoRefusal, [&](KD_dev_t* d) {
      // The amount goes under the same key that park_payment uses, so the flow sees the amount
      // given to the continue and not the one of the start.
      set_uint(d, kAmount, amount);
      set_bool(d, kIsDebit, isdebit);
    });
  };
  s.payment_complete = [](KD_dev_t* dev, const char* icc, bool no_host) {
    return start(dev, Op::kComplete, kNoRefusal, [&](KD_dev_t* d) {
      set_str(d, kIcc, icc);
      set_bool(d, kNoHostResponse, no_host);
    });
  };
  s.keyed = [](KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount, KD_keyedverify_t verify) {
    return start(dev, Op::kKeyed, kNoRefusal, [&](KD_dev_t* d) {
      set_uint(d, kTrantype, trantype);
      set_uint(d, kAmount, amount);
      set_uint(d, kKeyedVerify, verify);
    });
  };
  s.pin = [](KD_dev_t* dev, const char* account, KD_pin_type_t type) {
    return start(
        dev, Op::kPin,
        [&] {
          // The other PIN types are refused here, before the partial clear, so asking for one
          // changes nothing.
          return type == KD_PIN_TYPE_MASTERSESSION ? KD_RESULT_SUCCESS : KD_RESULT_FUNCNOTSUPPORTED;
        },
        [&](KD_dev_t* d) { set_str(d, kAccount, account); });
  };
  s.input = [](KD_dev_t* dev, KD_inputtype_t type) {
    return start(dev, Op::kInput, kNoRefusal, [&](KD_dev_t* d) { set_uint(d, kInputType, type); });
  };
  s.cardclass = [](KD_dev_t* dev, KD_cardclass_t classes) {
    return start(dev, Op::kCardclass, kNoRefusal,
                 [&](KD_dev_t* d) { set_uint(d, kCardClasses, classes); });
  };
  s.select_amount = [](KD_dev_t* dev, KD_amount_type_t type, KD_trantype_t trantype,
                       uint64_t amount, const K_u64_list_t* amounts, bool) {
    return start(dev, Op::kSelectAmount, kNoRefusal, [&](KD_dev_t* d) {
      set_uint(d, kAmountType, type);
      set_uint(d, kTrantype, trantype);
      set_uint(d, kAmount, amount);
      // The flow runs after this call has returned, so it gets its own copy of the amounts, in the
      // same order, and does not depend on how long the caller keeps the list.
      K_u64_list_t* copy = K_u64_list_create(0);
      for (size_t i = 0; i < K_u64_list_count(amounts); ++i) {
        uint64_t v = 0;
        // An entry that cannot be read is left out, so the copy can be shorter than the source.
        if (K_u64_list_get_nth(amounts, i, &v)) K_u64_list_append(copy, v);
      }
      // The store receives the copy together with the function that destroys it, so the flow reads
      // the list but must not free it.
      K_store_set_ptr(d->state, kAmountList, copy,
                      [](void* p) { K_u64_list_destroy(static_cast<K_u64_list_t*>(p)); });
    });
  };
  // The message is required and is checked as the caller gave it. It then goes through client_text
  // before it is parked, so the flow finds the cleaned text under kDisplayText, the key
  // display_string also uses.
  s.confirm = [](KD_dev_t* dev, const char* message, const char*, KD_trantype_t, uint64_t) {
    return start(
        dev, Op::kConfirm,
        [&] { return empty(message) ? KD_RESULT_INVALIDUSE : KD_RESULT_SUCCESS; },
        [&](KD_dev_t* d) { set_str(d, kDisplayText, client_text(message).c_str()); });
  };
  s.ms_key_load = [](KD_dev_t* dev, const char* pin_key, const char* mac_key,
                     const char* data_key) {
    return start(
        dev, Op::kMsKeyLoad,
        [&] {
          // One key is enough; the call is refused only when all three are missing. The format of
          // the keys is not looked at here.
          return empty(pin_key) && empty(mac_key) && empty(data_key) ? KD_RESULT_INVALIDUSE
                                                                     : KD_RESULT_SUCCESS;
        },
        [&](KD_dev_t* d) {
          // Only the keys that were given are parked, so a key left out is not stored as an empty
          // text.
          if (!empty(pin_key)) set_str(d, kPinKey, pin_key);
          if (!empty(mac_key)) set_str(d, kMacKey, mac_key);
          if (!empty(data_key)) set_str(d, kDataKey, data_key);
        });
  };
  s.mac_generate = [](KD_dev_t* dev, const char*, const char* macdata, bool enhanced) {
    // Both callbacks share this string: the refusal step may replace it with the converted text,
    // and the parking step stores what it then holds. A null pointer becomes an empty text, which
    // is refused.
    std::string basic = macdata != nullptr ? macdata : "";
    return start(
        dev, Op::kMacGenerate,
        [&] {
          if (basic.empty()) return KD_RESULT_INVALIDUSE;
          if (!enhanced) return KD_RESULT_SUCCESS;
          // The conversion runs among the refusals, so data that cannot be converted gives
          // INVALIDUSE before any state is cleared.
          char* converted = KD_macdata_enhance_to_basic(macdata);
          if (converted == nullptr) return KD_RESULT_INVALIDUSE;
          // The text is copied before the converter's buffer is freed; the buffer belongs to this
          // function.
          basic = converted;
          std::free(converted);
          return KD_RESULT_SUCCESS;
        },
        [&](KD_dev_t* d) { set_str(d, kMacData, basic.c_str()); });
  };
  // Unlike mac_generate, this parks the data as given, with no conversion. It needs both the data
  // and the MAC to compare with.
  s.mac_verify = [](KD_dev_t* dev, const char*, const char* macdata, const char* mac) {
    return start(
        dev, Op::kMacVerify,
        [&] { return empty(macdata) || empty(mac) ? KD_RESULT_INVALIDUSE : KD_RESULT_SUCCESS; },
        [&](KD_dev_t* d) {
          set_str(d, kMacData, macdata);
          set_str(d, kMac, mac);
        });
  };
  s.display_string = [](KD_dev_t* dev, const char* text) {
    return start(dev, Op::kDisplayString, kNoRefusal, [&](KD_dev_t* d) {
      // A null text is treated as an empty one and is not refused. The operation's row has
      // Level::kNone, so showing a text clears nothing.
      set_str(d, kDisplayText, client_text(text != nullptr ? text : "").c_str());
    });
  };
  s.info = info_slot;
  s.loas = loas_slot;
  s.set_datetime = [](KD_dev_t* dev, int64_t now) {
    return start(dev, Op::kSetDatetime, kNoRefusal,
                 [&](KD_dev_t* d) { K_store_set_int(d->state, kTime, now); });
  };
  s.get_loadid = get_loadid_slot;
  s.load = [](KD_dev_t* dev, bool) { return start(dev, Op::kLoad); };
  s.remove_card = [](KD_dev_t* dev) { return start(dev, Op::kRemoveCard); };
  s.setup_io = setup_io_slot;
  s.op_done = op_done_slot;
  s.trace = trace_sizes;  // direction and size only: no key, PIN block or track reaches it
}

}  // namespace
}  // namespace kd::tcpx

extern "C" int KD_dev_slots_tcpx(KD_dev_t* dev) noexcept {
  // The function is noexcept, so an allocation that threw would end the process. The nothrow form
  // gives null instead, and 0 is returned with the device unchanged. On success destroy_slot later
  // deletes the record.
  auto* d = new (std::nothrow) KD_tcpx_data_t{};
  if (d == nullptr) return 0;
  dev->drv = d;
  kd::tcpx::fill(dev->slots);
  return 1;
}
