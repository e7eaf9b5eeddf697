// The NEO family's entry: the private record, the slots, and what every operation slot does
// before its flow (checks, clears, parking) as one table.

#include <new>
#include <string>

#include "core/ops/op.h"
#include "drivers/idtech_neo/driver.h"
#include "drivers/idtech_neo/io_layer.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_log.h"

namespace kd::neo {
namespace {

// The value of an operation is its index into kOpRows, so enumerators and rows must stay in the
// same order. The static_assert there compares only the counts and would not notice two swapped
// rows. kCount stays last.
enum class Op : uint8_t {
  kOpen,
  kOpenReboot,
  kHeartbeat,
  kClose,
  kPaymentBegin,
  kPaymentStart,
  kStartCancel,
  kContinue,
  kCancelContinue,
  kComplete,
  kLoad,
  kRemoveCard,
  kResetState,
  kCount
};

// Checks, run in this order after the device's: the reader holds an open EMV transaction (or
// must not), the reader's protocol has loads and card removal (INVALIDUSE or FUNCNOTSUPPORTED
// otherwise), a contactless-only reader is asked for contactless.
enum Check : uint8_t {
  // Each check is its own bit so that a row can combine them: kLoad carries 4 | 2 = 6.
  kNeedsEmv = 1,
  kNoEmv = 2,
  kLoadsOrInvalid = 4,
  kLoadsOrUnsupported = 8,
  kClessRule = 16,
};
// How much state `start` drops first: kFull passes true to clear_state, kPartial passes false, and
// kNone skips the call.
enum class Level : uint8_t { kNone, kPartial, kFull };

using FlowFn = K_state_machine_t* (*)();

struct OpRow {
  const char* name;
  uint8_t checks;
  Level clears;
  FlowFn flow;        // null: the operation ends at once (SUCCESS)
  // The rows of kOpRows give only the first four values and take this default.
  bool built = true;  // false: its flow comes later (FUNCNOTSUPPORTED after the checks)
};

// clang-format off
constexpr OpRow kOpRows[] = {
  /* kOpen */           {"open",                 0,                            Level::kFull,    flow_open},
  /* kOpenReboot */     {"open_reboot",          0,                            Level::kFull,    flow_ping},
  /* kHeartbeat */      {"heartbeat",            0,                            Level::kPartial, flow_ping},
  /* kClose */          {"close",                0,                            Level::kFull,    nullptr},
  /* kPaymentBegin */   {"payment_begin",        kClessRule,                   Level::kFull,    flow_emv_begin},
  /* kPaymentStart */   {"payment_start",        kClessRule,                   Level::kFull,    flow_emv_start},
  /* kStartCancel */    {"payment_start_cancel", kNeedsEmv,                    Level::kPartial, flow_emv_cancel},
  /* kContinue */       {"payment_continue",     kNeedsEmv,                    Level::kPartial, flow_emv_continue},
  /* kCancelContinue */ {"payment_continue",     kNeedsEmv,                    Level::kPartial, flow_emv_cancel},
  /* kComplete */       {"payment_complete",     kNeedsEmv,                    Level::kPartial, flow_emv_complete},
  /* kLoad */           {"load",                 kLoadsOrInvalid | kNoEmv,     Level::kPartial, flow_load},
  /* kRemoveCard */     {"remove_card",          kLoadsOrUnsupported | kNoEmv, Level::kNone,    flow_remove_card},
  /* kResetState */     {"reset_state",          0,                            Level::kFull,    nullptr},
};
// clang-format on
static_assert(sizeof(kOpRows) / sizeof(kOpRows[0]) == static_cast<size_t>(Op::kCount));

// Serves both as the mask tested against the request and as the value stored, hence the 64-bit
// type of the stored interfaces.
constexpr uint64_t kContactless = KD_INTERFACE_CONTACTLESS;

// Goes by the protocol in the private record, not by the model. An unset protocol still finds a
// row, that of kNone.
bool has_loads(const KD_neo_data_t& d) { return protocol_row(d.protocol).loads; }

// Returns the first refusal and changes nothing, so a refused operation leaves the state of the
// one before it as it was. The null test comes first because the later tests read the record.
KD_result_t check(KD_dev_t* dev, uint8_t checks) {
  const KD_neo_data_t* d = data(dev);
  if (d == nullptr) return KD_RESULT_INVALIDUSE;
  if ((checks & kNeedsEmv) && !get_bool(dev, kEmvOpen)) return KD_RESULT_CANNOTRUN;
  if ((checks & kLoadsOrInvalid) && !has_loads(*d)) return KD_RESULT_INVALIDUSE;
  if ((checks & kLoadsOrUnsupported) && !has_loads(*d)) return KD_RESULT_FUNCNOTSUPPORTED;
  // Tested after the protocol: a load on a reader without loads gets INVALIDUSE even while a
  // transaction is open, and CANNOTRUN is left for readers that could load.
  if ((checks & kNoEmv) && get_bool(dev, kEmvOpen)) return KD_RESULT_CANNOTRUN;
  return KD_RESULT_SUCCESS;
}

// An operation slot: its checks, its clear, then `park` stores the arguments (or refuses, after
// the clear), then its flow.
template <class Park>
KD_result_t start(KD_dev_t* dev, Op op, Park park) {
  const OpRow& row = kOpRows[static_cast<size_t>(op)];
  if (KD_result_t r = check(dev, row.checks); r != KD_RESULT_SUCCESS) return r;
  // Must come before `park`, or this clear could drop the arguments just stored for the new
  // operation.
  if (row.clears != Level::kNone) clear_state(dev, row.clears == Level::kFull);
  if (KD_result_t r = park(dev); r != KD_RESULT_SUCCESS) return r;
  if (!row.built) return KD_RESULT_FUNCNOTSUPPORTED;
  // For kClose and kResetState the clear above is the whole work. No state machine is installed
  // and dev->sm keeps its value.
  if (row.flow == nullptr) return KD_RESULT_SUCCESS;
  K_state_machine_t* sm = row.flow();
  // The flow could not be created. dev->sm is untouched, but the clear and the parked arguments
  // are not undone.
  if (sm == nullptr) return KD_RESULT_GENERICFAIL;
  // The machine is only handed to the device here; SUCCESS means the operation has started, not
  // that it has finished.
  dev->sm = sm;
  return KD_RESULT_SUCCESS;
}
// For operations without arguments: parking has nothing to store and cannot refuse.
KD_result_t start(KD_dev_t* dev, Op op) {
  return start(dev, op, [](KD_dev_t*) -> KD_result_t { return KD_RESULT_SUCCESS; });
}

// A contactless-only reader takes payments on contactless alone.
KD_result_t park_interfaces(KD_dev_t* dev, KD_interface_t interfaces) {
  uint64_t kept = interfaces;
  // The record can be read without a null test because `start` has run `check` before it calls
  // park. A request for contact and contactless is cut down to contactless; one without
  // contactless is refused, after the clear.
  if (has_trait(data(dev)->model, kClessOnly)) {
    if ((interfaces & kContactless) == 0) return KD_RESULT_INVALIDUSE;
    kept = kContactless;
  }
  set_uint(dev, kInterfaces, kept);
  return KD_RESULT_SUCCESS;
}

// Works before the reader is identified: a missing record is treated like kNone, which has
// capability bits of its own.
uint32_t caps_slot(KD_dev_t* dev) {
  const KD_neo_data_t* d = data(dev);
  return model_caps(d != nullptr ? d->model : Model::kNone);
}

void connected_slot(K_event_loop_t*, KD_dev_t*) {}

// Frees the record made by KD_dev_slots_neo, which the device owns through dev->drv. Resetting the
// pointer keeps a second call from freeing it again.
void destroy_slot(KD_dev_t* dev) {
  delete data(dev);
  if (dev != nullptr) dev->drv = nullptr;
}

// Answers at once from what is already known about the reader, with no state machine and no clear,
// so it does not disturb the operation state.
KD_result_t info_slot(KD_dev_t* dev) {
  if (data(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  result_from_info(dev);
  return KD_RESULT_SUCCESS;
}

KD_result_t loas_slot(KD_dev_t* dev) {
  const KD_neo_data_t* d = data(dev);
  if (d == nullptr) return KD_RESULT_INVALIDUSE;
  const ModelRow* row = model_row(d->model);
  // Only the first entry decides whether the reader has rows, so a model with a single row must
  // put it in loa[0]. The log line carries DEVICE_UNSUPPORTED while the caller gets INVALIDUSE.
  if (row == nullptr || row->loa[0] == nullptr) {
    log_error(dev, KD_RESULT_DEVICE_UNSUPPORTED, "%s not supported (no LOA config)",
              model_name(d->model));
    return KD_RESULT_INVALIDUSE;
  }
  std::string text = std::string(kLoaHeader) + "\n";
  for (const char* line : row->loa) {
    if (line != nullptr) text += std::string(line) + "\n";
  }
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Allowable configurations:");
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "%s", text.c_str());
  K_hash_dict_insert(dev->result, "loa", text.c_str());
  return KD_RESULT_SUCCESS;
}

// A missing info dictionary or a missing entry is not an error: the result still gets a "loadid"
// entry and the call succeeds.
KD_result_t loadid_slot(KD_dev_t* dev) {
  if (data(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  const char* id = dev->info != nullptr ? K_hash_dict_get(dev->info, "loadid") : nullptr;
  K_hash_dict_insert(dev->result, "loadid", id != nullptr ? id : "");
  return KD_RESULT_SUCCESS;
}

// The slot returns nothing, so a layer that could not be added shows up only in the log.
void setup_io_slot(KD_dev_t* dev, K_io_t* io) {
  if (io == nullptr) return;
  if (!add_io_layer(io, dev->conn_type)) {
    KD_dev_log(dev, KD_LOGLEVEL_ERROR, "NEO layer could not be added");
  }
}

// The end of a mere step gets the partial clear; every other reason gets the full one.
void op_done_slot(KD_dev_t* dev, int reason) { clear_state(dev, reason != KD_OP_DONE_STEP); }

KD_result_t payment_start_slot(KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount,
                               bool quick_remove, KD_interface_t interfaces, int64_t timeout_ms) {
  return start(dev, Op::kPaymentStart, [&](KD_dev_t* d) -> KD_result_t {
    // Goes first so that a refused interface leaves none of the other arguments stored.
    if (KD_result_t r = park_interfaces(d, interfaces); r != KD_RESULT_SUCCESS) return r;
    set_uint(d, kTrantype, trantype);
    set_uint(d, kAmount, amount);
    set_bool(d, kQuickRemove, quick_remove);
    // Zero and negative values mean no timeout is stored. The test also guards the cast, which
    // would turn -1 into 18446744073709551615.
    if (timeout_ms > 0) set_uint(d, kTimeoutMs, static_cast<uint64_t>(timeout_ms));
    return KD_RESULT_SUCCESS;
  });
}

// Activation, reload, cash-out and administrative payments are not continued: the reader's
// transaction is ended instead.
bool ends_at_continue(uint64_t trantype) { return trantype >= 5 && trantype <= 8; }

void fill(KD_driver_slots_t& s) {
  s.caps = caps_slot;
  s.connected = connected_slot;
  s.open = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kOpen); };
  s.open_reboot = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kOpenReboot); };
  s.heartbeat = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kHeartbeat); };
  s.close = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kClose); };
  s.destroy = destroy_slot;
  s.payment_begin = [](KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount,
                       KD_interface_t interfaces) -> KD_result_t {
    return start(dev, Op::kPaymentBegin, [&](KD_dev_t* d) -> KD_result_t {
      if (KD_result_t r = park_interfaces(d, interfaces); r != KD_RESULT_SUCCESS) return r;
        set_uint(d, kTrantype, trantype);
      set_uint(d, kAmount, amount);
      return KD_RESULT_SUCCESS;
    });
  };
  s.payment_start = payment_start_slot;
  s.payment_start_cancel = [](KD_dev_t* dev) -> KD_result_t {
    return start(dev, Op::kStartCancel);
  };
  s.payment_continue = [](KD_dev_t* dev, uint64_t amount, bool) -> KD_result_t {
    // The type parked when the payment began is read before `start` clears anything. Type 6 takes
    // the cancel flow and the new amount is dropped; type 9 goes on with it. Without a record the
    // test is skipped, and the kContinue check then returns INVALIDUSE.
    if (data(dev) != nullptr && ends_at_continue(get_uint(dev, kTrantype))) {
      return start(dev, Op::kCancelContinue);
    }
    return start(dev, Op::kContinue, [&](KD_dev_t* d) -> KD_result_t {
      set_uint(d, kAmount, amount);
      // The check has just found this flag set; setting it again after the partial clear makes
      // sure the flow begins with the transaction marked open.
      set_bool(d, kEmvOpen, true);
      return KD_RESULT_SUCCESS;
    });
  };
  s.payment_complete = [](KD_dev_t* dev, const char* icc_hex,
                          bool no_host_response) -> KD_result_t {
    return start(dev, Op::kComplete, [&](KD_dev_t* d) -> KD_result_t {
      set_str(d, kHostIcc, icc_hex);
      set_bool(d, kNoHostResponse, no_host_response);
      set_bool(d, kEmvOpen, true);
      return KD_RESULT_SUCCESS;
    });
  };
  s.info = info_slot;
  s.loas = loas_slot;
  s.get_loadid = loadid_slot;
  // The id is dropped in the park step, after the checks, so a load refused for its protocol or an
  // open transaction keeps the known id.
  s.load = [](KD_dev_t* dev, bool) -> KD_result_t {
    // The reader's load id is unknown until the load has gone in.
    return start(dev, Op::kLoad, [](KD_dev_t* d) -> KD_result_t {
      K_hash_dict_insert(d->info, "loadid", "");
      return KD_RESULT_SUCCESS;
    });
  };
  s.remove_card = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kRemoveCard); };
  s.reset_state = [](KD_dev_t* dev) -> KD_result_t { return start(dev, Op::kResetState); };
  s.setup_io = setup_io_slot;
  s.op_done = op_done_slot;
  s.trace = trace_sizes;  // frames are logged by command
}

}  // namespace
}  // namespace kd::neo

// Returns 1 when the device is ready and 0 when memory ran out, in which case the device is left
// unchanged. The slots are reset before `fill`, so those it does not assign stay empty.
extern "C" int KD_dev_slots_neo(KD_dev_t* dev) noexcept {
  // An exception leaving a noexcept function would end the process, so the allocation reports
  // failure by null.
  auto* d = new (std::nothrow) KD_neo_data_t{};
  if (d == nullptr) return 0;
  dev->drv = d;
  dev->slots = KD_driver_slots_t{};
  kd::neo::fill(dev->slots);
  return 1;
}
