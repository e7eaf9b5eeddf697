// The CROS family's entry: the private record, the slots, and what every operation slot does
// before its flow (checks, clears, parking) as one table.

#include <new>
#include <string>

#include "core/ops/op.h"
#include "drivers/cros/channel_layer.h"
#include "drivers/cros/driver.h"
#include "drivers/cros/flows.h"
#include "drivers/cros/profile.h"
#include "kbase/hash_dict.h"
#include "kbase/list.h"
#include "kbase/store.h"
#include "kdevices/kd_log.h"

namespace kd::cros {
namespace {

// Fills a CROS device's slot table and routes its operation slots through start. An Op picks a row
// of kOpRows; start clears state as the row says, lets the slot park its arguments in the device's
// state, then creates the flow's state machine and puts it in dev->sm. Slots such as caps, loas
// and get_loadid answer at once without a flow. install must come first, because it creates the
// private record that the slots look for, and destroy_slot ends that record's life.
enum class Op : uint8_t {
  kOpen, kClose, kPaymentBegin, kPaymentStart, kPaymentComplete, kKeyed, kInput, kSelectAmount,
  kConfirm, kDisplayString, kInfo, kLoad, kResetState, kCount,
};
// How much start clears first: kNone skips clear_state, kOp calls it with false and kAll with
// true.
enum class Level : uint8_t { kNone, kOp, kAll };

struct OpRow {
  const char* name;
  Level clears;
  K_state_machine_t* (*flow)();  // null: not built yet (FUNCNOTSUPPORTED after the checks)
};

// The table holds functions without parameters, so this wrapper fixes the argument.
K_state_machine_t* info_flow() { return KD_cros_flow_info(false); }

// clang-format off
constexpr OpRow kOpRows[] = {
  /* kOpen */            {"open",             Level::kAll,  KD_cros_flow_open},
  /* kClose */           {"close",            Level::kOp,   KD_cros_flow_cancel},
  /* kPaymentBegin */    {"payment_begin",    Level::kAll,  KD_cros_flow_payment_start},
  /* kPaymentStart */    {"payment_start",    Level::kAll,  KD_cros_flow_payment_start},
  /* kPaymentComplete */ {"payment_complete", Level::kOp,   KD_cros_flow_payment_complete},
  /* kKeyed */           {"keyed",            Level::kAll,  KD_cros_flow_payment_start},
  /* kInput */           {"input",            Level::kOp,   KD_cros_flow_input_amount},
  /* kSelectAmount */    {"select_amount",    Level::kAll,  KD_cros_flow_select_amount},
  /* kConfirm */         {"confirm",          Level::kAll,  KD_cros_flow_display_msg},
  /* kDisplayString */   {"display_string",   Level::kOp,   KD_cros_flow_display_msg},
  /* kInfo */            {"info",             Level::kNone, info_flow},
  /* kLoad */            {"load",             Level::kOp,   KD_cros_flow_load},
  /* kResetState */      {"reset_state",      Level::kOp,   KD_cros_flow_cancel},
};
// clang-format on
static_assert(sizeof(kOpRows) / sizeof(kOpRows[0]) == static_cast<size_t>(Op::kCount));

// An operation slot: FUNCNOTSUPPORTED while its flow is not built; its clear; then `park`
// stores the arguments (or refuses, after the clear); then the flow.
template <class Park>
KD_result_t start(KD_dev_t* dev, Op op, Park park) {
  // Without the private record there is nothing to run on, and park functions use data(dev)
  // unchecked, relying on this test.
  if (data(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  const OpRow& row = kOpRows[static_cast<size_t>(op)];
  if (row.flow == nullptr) return KD_RESULT_FUNCNOTSUPPORTED;
  // Must precede park, or the clear could wipe the arguments just stored for the flow.
  if (row.clears != Level::kNone) clear_state(dev, row.clears == Level::kAll);
  if (KD_result_t r = park(dev); r != KD_RESULT_SUCCESS) return r;
  K_state_machine_t* sm = row.flow();
  // The state is already cleared and the arguments parked at this point, but dev->sm keeps its
  // earlier value.
  if (sm == nullptr) return KD_RESULT_GENERICFAIL;
  dev->sm = sm;
  return KD_RESULT_SUCCESS;
}
// For operations with no arguments to store, so park simply succeeds.
KD_result_t start(KD_dev_t* dev, Op op) {
  return start(dev, op, [](KD_dev_t*) -> KD_result_t { return KD_RESULT_SUCCESS; });
}

// True while a payment waits for payment_complete. Slots ask before calling start, since start may
// clear state, and a refused call must leave the pending payment as it was.
bool awaits_complete(KD_dev_t* dev) { return get_bool(dev, kNeedComplete); }

// ---- Slots without an operation ----

uint32_t caps_slot(KD_dev_t* dev) {
  const KD_cros_data_t* d = data(dev);
  // firmware_ok picks between the model's two capability sets; without a record the device reports
  // none.
  return d != nullptr ? caps(d->model, d->firmware_ok) : 0;
}

// The timers added here are taken off again by destroy_slot.
void connected_slot(K_event_loop_t* el, KD_dev_t* dev) { add_timers(dev, el); }

void destroy_slot(KD_dev_t* dev) {
  if (data(dev) == nullptr) return;
  // Timers go before the record is deleted, while the device still has it.
  remove_timers(dev);
  delete data(dev);
  // A null drv makes a second destroy return early and the other record checks answer INVALIDUSE.
  dev->drv = nullptr;
}

KD_result_t info_slot(KD_dev_t* dev) {
  if (data(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  kd::result_from_info(dev);
  // The info row has Level::kNone, so start clears nothing between result_from_info and the flow.
  return start(dev, Op::kInfo);
}

// Answers from what is already known about the reader, with no flow: the kernel version from
// dev->info and the terminal capabilities from the record. The result is a CSV text with a header
// and one line.
KD_result_t loas_slot(KD_dev_t* dev) {
  const KD_cros_data_t* d = data(dev);
  if (d == nullptr) return KD_RESULT_INVALIDUSE;
  const char* kernel =
      dev->info != nullptr ? K_hash_dict_get(dev->info, "device_kernver") : nullptr;
  LoaRow loa{};
  // An unknown kernel version is an error, but unknown terminal capabilities are not: loa_of then
  // gives the default row, 0C with pinbypass no.
  if (kernel == nullptr || !loa_of(kernel, d->termcaps, &loa)) {
    KD_cros_log_error(dev, KD_RESULT_DEVICE_UNSUPPORTED, "Kernel version is not supported");
    return KD_RESULT_DEVICE_UNSUPPORTED;
  }
  // Takes termcaps from the record and not from loa, whose termcaps is null in the default row.
  // Kernel 1.2 with 60B8C8 gives a line that starts with 2C and ends with yes.
  const std::string line = std::string(loa.id) + "," + d->termtype + "," + d->termcaps + "," +
                           d->addltermcaps + "," + loa.pinbypass + "\n";
  const std::string csv = "id,termtype,termcaps,addltermcaps,pinbypass\n" + line;
  K_hash_dict_insert(dev->result, "loa", csv.c_str());
  return KD_RESULT_SUCCESS;
}

KD_result_t get_loadid_slot(KD_dev_t* dev) {
  if (data(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  const char* id = dev->info != nullptr ? K_hash_dict_get(dev->info, "loadid") : nullptr;
  // A missing load id is reported as an empty string, so the result has the entry either way.
  // add_tags_if_different is what puts loadid into dev->info.
  K_hash_dict_insert(dev->result, "loadid", id != nullptr ? id : "");
  return KD_RESULT_SUCCESS;
}

// Has no result to return, so a layer that cannot be added is only logged.
void setup_io_slot(KD_dev_t* dev, K_io_t* io) {
  if (dev == nullptr || io == nullptr) return;
  if (!add_channel_layer(io, dev->conn_type)) {
    KD_dev_log(dev, KD_LOGLEVEL_ERROR, "%s layer could not be added", kChannelLayer);
  }
}

// Clears at the kOp level whatever the operation's outcome, which the unnamed int leaves unused.
void op_done_slot(KD_dev_t* dev, int) { clear_state(dev, false); }

// ---- Operation slots ----

KD_result_t open_slot(KD_dev_t* dev) {
  return start(dev, Op::kOpen, [](KD_dev_t* d) -> KD_result_t {
    KD_cros_data_t* rec = data(d);
    // These flags live in the record, so open resets them itself to keep an earlier session from
    // steering the new one.
    rec->cancel_sent = false;
    rec->remove_wait_failed = false;
    rec->contactless = false;
    return KD_RESULT_SUCCESS;
  });
}

KD_result_t reset_state_slot(KD_dev_t* dev) {
  return start(dev, Op::kResetState, [](KD_dev_t* d) -> KD_result_t {
    // It exists to bring the reader to rest: a cancel that failed before is tried again.
    data(d)->cancel_sent = false;
    return KD_RESULT_SUCCESS;
  });
}

KD_result_t payment_complete_slot(KD_dev_t* dev, const char* icc_hex, bool no_host_response) {
  if (data(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  // The reverse of the test in input_slot and select_amount_slot: this one runs only while a
  // payment awaits completion.
  if (!awaits_complete(dev)) return KD_RESULT_CANNOTRUN;
  // Capturing by reference is sound because start calls park before it returns and does not keep
  // it.
  return start(dev, Op::kPaymentComplete, [&](KD_dev_t* d) -> KD_result_t {
    set_str(d, kOnlineResult, icc_hex);
    set_bool(d, kNoHostResponse, no_host_response);
    return KD_RESULT_SUCCESS;
  });
}

// Two and a half minutes, used for payment_begin, whose slot has no timeout parameter.
constexpr int64_t kBeginTimeoutMs = 150000;

// Shared by payment_begin and payment_start, which run the same flow and differ in their Op and in
// where the timeout comes from.
KD_result_t payment_start_slot(KD_dev_t* dev, Op op, KD_trantype_t trantype, uint64_t amount,
                               KD_interface_t interfaces, int64_t timeout_ms) {
  return start(dev, op, [&](KD_dev_t* d) -> KD_result_t {
    KD_cros_data_t* rec = data(d);
    rec->remove_wait_failed = false;
    rec->contactless = false;
    if (trantype == KD_TRANTYPE_BALANCE_INQUIRY) {
      // A balance inquiry is never offered contactless; the other interface bits stay as the
      // caller gave them.
      interfaces = static_cast<KD_interface_t>(interfaces & ~KD_INTERFACE_CONTACTLESS);
    }
    set_uint(d, kTrantype, trantype);
    set_uint(d, kAmount, amount);
    set_uint(d, kInterfaces, interfaces);
    // A negative timeout writes nothing, so the flow sees no timeout from this call. Zero is
    // stored like any other value.
    if (timeout_ms >= 0) K_store_set_int(d->state, kTimeoutMs, timeout_ms);
    return KD_RESULT_SUCCESS;
  });
}

KD_result_t input_slot(KD_dev_t* dev, KD_inputtype_t type) {
  if (data(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  // Checked before start, whose clear would otherwise touch a payment still waiting for its
  // completion.
  if (awaits_complete(dev)) return KD_RESULT_CANNOTRUN;
  if (type != KD_INPUTTYPE_AMOUNT && type != KD_INPUTTYPE_TIP_AMOUNT) {
    KD_cros_log_error(dev, KD_RESULT_PARAMNOTSUPPORTED, "Unsupported input type");
    return KD_RESULT_PARAMNOTSUPPORTED;
  }
  return start(dev, Op::kInput, [&](KD_dev_t* d) -> KD_result_t {
    set_uint(d, kInputType, type);
    set_bool(d, kInputAsAmount, true);
    return KD_RESULT_SUCCESS;
  });
}

// Accepts tips only. Exactly three amounts give a choice list; any other count works only on
// kWisePad2 with allow_other, where the tip is typed in instead. The transaction type is ignored.
KD_result_t select_amount_slot(KD_dev_t* dev, KD_amount_type_t type, KD_trantype_t,
                               uint64_t amount, const K_u64_list_t* amounts, bool allow_other) {
  const KD_cros_data_t* d = data(dev);
  if (d == nullptr) return KD_RESULT_INVALIDUSE;
  if (awaits_complete(dev)) return KD_RESULT_CANNOTRUN;
  if (type == KD_AMOUNT_TYPE_CASHBACK) {
    KD_cros_log_error(dev, KD_RESULT_PARAMNOTSUPPORTED, "Cashback entry not allowed");
    return KD_RESULT_PARAMNOTSUPPORTED;
  }
  if (type != KD_AMOUNT_TYPE_TIP) {
    KD_cros_log_error(dev, KD_RESULT_PARAMNOTSUPPORTED, "Unsupported amount type");
    return KD_RESULT_PARAMNOTSUPPORTED;
  }
  if (K_u64_list_count(amounts) == 3) {
    return start(dev, Op::kSelectAmount, [&](KD_dev_t* d) -> KD_result_t {
      // Stored as one comma-separated string: 100, 200 and 300 become 100,200,300.
      std::string list;
      for (size_t i = 0; i < 3; ++i) {
        if (i != 0) list += ',';
        uint64_t v = 0;
        K_u64_list_get_nth(amounts, i, &v);
        list += std::to_string(v);
      }
      set_uint(d, kAmount, amount);
      set_uint(d, kAmountType, type);
      set_bool(d, kAllowOther, allow_other);
      set_str(d, kAmountList, list.c_str());
      return KD_RESULT_SUCCESS;
    });
  }
  if (d->model == Model::kWisePad2 && allow_other) {
    // Hands over to another operation, so the kInput row decides the clear and the flow, and the
    // kOp clear replaces the kAll clear of kSelectAmount.
    return input_slot(dev, KD_INPUTTYPE_TIP_AMOUNT);
  }
  KD_cros_log_error(dev, KD_RESULT_INVALIDUSE, "Must specify 3 tip options");
  return KD_RESULT_INVALIDUSE;
}

// Null and the empty string count alike as no text.
bool empty_text(const char* s) { return s == nullptr || s[0] == '\0'; }

void fill(KD_driver_slots_t& s) {
  s.caps = caps_slot;
  s.connected = connected_slot;
  s.open = open_slot;
  s.close = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kClose); };
  s.destroy = destroy_slot;
  // The slot gives no timeout, so the fixed one is passed on.
  s.payment_begin = [](KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount,
                        KD_interface_t interfaces) -> KD_result_t {
    return payment_start_slot(dev, Op::kPaymentBegin, trantype, amount, interfaces,
                              kBeginTimeoutMs);
  };
  s.payment_start = [](KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount, bool,
                       KD_interface_t interfaces, int64_t timeout_ms) -> KD_result_t {
    return payment_start_slot(dev, Op::kPaymentStart, trantype, amount, interfaces, timeout_ms);
  };
  s.payment_complete = payment_complete_slot;
  // Runs the same flow as a card payment; the keyed entries stored here are what set it apart.
  s.keyed = [](KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount,
               KD_keyedverify_t verify) -> KD_result_t {
    return start(dev, Op::kKeyed, [&](KD_dev_t* d) -> KD_result_t {
      set_uint(d, kTrantype, trantype);
      set_uint(d, kAmount, amount);
      set_uint(d, kKeyedVerify, verify);
      // The entry is bounded by the overall timer alone: no cut-off after the reader's ACK.
      set_bool(d, kKeyedNoTimer, true);
      return KD_RESULT_SUCCESS;
    });
  };
  s.input = input_slot;
  s.select_amount = select_amount_slot;
  s.confirm = [](KD_dev_t* dev, const char* message, const char*, KD_trantype_t,
                 uint64_t) -> KD_result_t {
    if (data(dev) == nullptr) return KD_RESULT_INVALIDUSE;
    // Tested before start so that a refused call leaves the device's state uncleared.
    if (empty_text(message)) return KD_RESULT_PARAMNOTSUPPORTED;
    return start(dev, Op::kConfirm, [&](KD_dev_t* d) -> KD_result_t {
      set_str(d, kDisplayText, message);
      // Confirm and display_string share one flow, and this flag tells them apart. Here kConfirm
      // is the state key, not Op::kConfirm, which needs its scope because Op is a scoped enum.
      set_bool(d, kConfirm, true);
      return KD_RESULT_SUCCESS;
    });
  };
  s.display_string = [](KD_dev_t* dev, const char* text) -> KD_result_t {
    if (data(dev) == nullptr) return KD_RESULT_INVALIDUSE;
    if (empty_text(text)) return KD_RESULT_PARAMNOTSUPPORTED;
    return start(dev, Op::kDisplayString, [&](KD_dev_t* d) -> KD_result_t {
      set_str(d, kDisplayText, text);
      return KD_RESULT_SUCCESS;
    });
  };
  s.info = info_slot;
  s.loas = loas_slot;
  s.get_loadid = get_loadid_slot;
  // The bool argument has no effect on the load.
  s.load = [](KD_dev_t* dev, bool) -> KD_result_t { return start(dev, Op::kLoad); };
  s.reset_state = reset_state_slot;
  s.setup_io = setup_io_slot;
  s.op_done = op_done_slot;
  // Messages are logged by name, their card data by length, by the message helpers.
  s.trace = kd::trace_sizes;
}

}  // namespace

bool install(KD_dev_t* dev) noexcept {
  // nothrow matters because install is noexcept: an exception would end the program, while null
  // becomes a plain false with dev unchanged.
  auto* d = new (std::nothrow) KD_cros_data_t{};
  if (d == nullptr) return false;
  dev->drv = d;
  // Value-initialised first, so a slot that fill does not set is null and not left over from
  // before.
  dev->slots = KD_driver_slots_t{};
  fill(dev->slots);
  return true;
}

}  // namespace kd::cros

extern "C" int KD_dev_slots_cros(KD_dev_t* dev) noexcept {
  // Turns the bool into 1 for success and 0 for failure to allocate.
  return kd::cros::install(dev) ? 1 : 0;
}
