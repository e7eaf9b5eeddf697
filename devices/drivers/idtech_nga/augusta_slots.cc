// The Augusta's slots: its record, what every operation slot checks, clears and parks before
// its flow as one table, and the slots without a flow.

#include <cstring>
#include <iterator>

#include "core/ops/op.h"
#include "drivers/idtech_nga/augusta_driver.h"
#include "kbase/hash_dict.h"
#include "kbase/store.h"
#include "kdevices/kd_log.h"

namespace kd::idtech {
namespace {

// Connects the driver's operation slots to the state machines that carry them out. Most operations
// go through start, which looks up the operation's row in kOps, checks the EMV state, clears old
// state to the row's Level, parks the arguments and leaves the new flow in dev->sm for run_sm. The
// flows and request builders later read the parked values by key, so parking has to come before
// the flow. The info, LOA and load id slots have no flow and fill dev->result at once.
enum class Level : uint8_t { kNone, kPartial, kFull };
// Checks: an EMV transaction must be open, or must not be.
enum class Emv : uint8_t { kAny, kOpen, kClosed };

// The values index kOps, so a new operation goes before kCount with its row at the same position.
// The static_assert notices a missing row but not two rows in the wrong order.
enum class AugustaOp : uint8_t {
  kOpen, kOpenReboot, kClose, kReboot, kPaymentBegin, kPaymentStart, kStartCancel, kContinue,
  kContinueCancel, kComplete, kUploadFile, kSetDatetime, kLoad, kRemoveCard, kCount,
};

// A name is not a unique key: kContinue and kContinueCancel share "payment_continue" and differ
// only in their flow.
struct OpRow {
  const char* name;
  Emv emv;
  Level clears;
  K_state_machine_t* (*flow)();
};

// These wrappers give the table pointers of one type, and a state machine is made only when start
// calls one. The close, start cancel and continue cancel rows all share cancel_flow.
K_state_machine_t* open_flow() { return KD_augusta_flow_open(); }
K_state_machine_t* open_reboot_flow() { return KD_augusta_flow_open_reboot(); }
K_state_machine_t* cancel_flow() { return KD_augusta_flow_emv_cancel(); }
K_state_machine_t* reboot_flow() { return KD_augusta_flow_reboot(); }
K_state_machine_t* begin_flow() { return KD_augusta_flow_emv_begin(); }
K_state_machine_t* start_flow() { return KD_augusta_flow_emv_start(); }
K_state_machine_t* continue_flow() { return KD_augusta_flow_emv_continue(); }
K_state_machine_t* complete_flow() { return KD_augusta_flow_emv_complete(); }
K_state_machine_t* upload_flow() { return KD_augusta_flow_start_update_fw(); }
K_state_machine_t* datetime_flow() { return KD_augusta_flow_set_datetime(); }
K_state_machine_t* load_flow() { return KD_augusta_flow_load(); }
K_state_machine_t* remove_flow() { return KD_augusta_flow_emv_remove_card(); }

// clang-format off
constexpr OpRow kOps[] = {
  /* kOpen */           {"open",                 Emv::kAny,    Level::kNone,    open_flow},
  /* kOpenReboot */     {"open_reboot",          Emv::kAny,    Level::kFull,    open_reboot_flow},
  /* kClose */          {"close",                Emv::kAny,    Level::kPartial, cancel_flow},
  /* kReboot */         {"reboot",               Emv::kAny,    Level::kFull,    reboot_flow},
  /* kPaymentBegin */   {"payment_begin",        Emv::kAny,    Level::kFull,    begin_flow},
  /* kPaymentStart */   {"payment_start",        Emv::kAny,    Level::kFull,    start_flow},
  /* kStartCancel */    {"payment_start_cancel", Emv::kOpen,   Level::kPartial, cancel_flow},
  /* kContinue */       {"payment_continue",     Emv::kOpen,   Level::kPartial, continue_flow},
  /* kContinueCancel */ {"payment_continue",     Emv::kOpen,   Level::kPartial, cancel_flow},
  /* kComplete */       {"payment_complete",     Emv::kOpen,   Level::kPartial, complete_flow},
  /* kUploadFile */     {"upload_file",          Emv::kClosed, Level::kFull,    upload_flow},
  /* kSetDatetime */    {"set_datetime",         Emv::kClosed, Level::kFull,    datetime_flow},
  /* kLoad */           {"load",                 Emv::kAny,    Level::kFull,    load_flow},
  /* kRemoveCard */     {"remove_card",          Emv::kAny,    Level::kPartial, remove_flow},
};
// clang-format on
static_assert(std::size(kOps) == static_cast<size_t>(AugustaOp::kCount));

// An operation slot: its checks, its clear, then `park` stores the arguments (or refuses), then
// the flow.
template <class Park>
KD_result_t start(KD_dev_t* dev, AugustaOp op, Park park, K_state_machine_t* (*flow)() = nullptr) {
  const OpRow& row = kOps[static_cast<size_t>(op)];
  if (augusta(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  // The EMV checks come before the clear, so an operation refused with CANNOTRUN leaves the parked
  // state untouched.
  if (row.emv == Emv::kOpen && !get_bool(dev, kEmvInProgress)) return KD_RESULT_CANNOTRUN;
  if (row.emv == Emv::kClosed && get_bool(dev, kEmvInProgress)) return KD_RESULT_CANNOTRUN;
  // Clearing comes before park so that old values are gone and the new ones are not wiped. It also
  // means that when park refuses, the earlier state has already been cleared.
  if (row.clears != Level::kNone) augusta_clear_state(dev, row.clears == Level::kFull);
  if (KD_result_t r = park(dev); r != KD_RESULT_SUCCESS) return r;
  // A flow passed by the caller wins over the one in the row; the payment slots use this for a
  // plain swipe.
  K_state_machine_t* sm = flow != nullptr ? flow() : row.flow();
  if (sm == nullptr) return KD_RESULT_GENERICFAIL;
  // Success here means only that the flow is in place. Its outcome comes later, once the state
  // machine has run.
  dev->sm = sm;
  return KD_RESULT_SUCCESS;
}
// For operations without arguments: nothing is parked and the row's own flow is used.
KD_result_t start(KD_dev_t* dev, AugustaOp op) {
  return start(dev, op, [](KD_dev_t*) { return KD_RESULT_SUCCESS; });
}

K_state_machine_t* swipe_flow() { return KD_augusta_flow_swipe(); }

// The swipe alone when only MSR is wanted of a reader with a stripe head; null: the row's flow.
auto payment_flow(KD_dev_t* dev, KD_interface_t interfaces) -> K_state_machine_t* (*)() {
  const AugustaData* d = augusta(dev);
  const AugustaModelRow* r = d != nullptr ? augusta_model_row(d->model) : nullptr;
  // MSR alone gives the swipe flow, while MSR with CONTACT gives null and so the EMV flow of the
  // row. A chip-only model gets null even for MSR alone. A model not yet known has no row and
  // counts as having a stripe head.
  const bool swipe = (interfaces & KD_INTERFACE_MSR) != 0 &&
                     (interfaces & KD_INTERFACE_CONTACT) == 0 && !(r != nullptr && r->chip_only);
  return swipe ? swipe_flow : nullptr;
}

void poll_timer_cb(K_event_loop_t*, int, K_io_t*, void* arg) {
  KD_dev_t* dev = static_cast<KD_dev_t*>(arg);
  // With no state machine left there is nothing to advance, so the operation is reported as done
  // instead.
  if (dev->sm == nullptr) {
    KD_call_done_cb(dev);
    return;
  }
  kd::run_sm(dev);
}

uint32_t caps_slot(KD_dev_t* dev) {
  AugustaData* d = augusta(dev);
  return d != nullptr ? augusta_caps(d->model) : kAugustaCaps;
}

void connected_slot(K_event_loop_t* el, KD_dev_t* dev) {
  AugustaData* d = augusta(dev);
  if (d == nullptr) return;
  KD_messaging_idtech_connected(d->messenger, el);
  // The old timer goes first, so that connecting again does not leave two timers driving the same
  // device.
  K_event_timer_remove(d->poll_timer);
  d->poll_timer = K_event_timer_add(el, poll_timer_cb, dev);
  K_event_timer_set_firecount(d->poll_timer, 1);
}

void destroy_slot(KD_dev_t* dev) {
  AugustaData* d = augusta(dev);
  if (d == nullptr) return;
  // The timer's callback holds dev, so it is removed before the record is taken apart. The
  // messenger goes next, while the record that points to it still exists.
  K_event_timer_remove(d->poll_timer);
  KD_messaging_idtech_destroy(d->messenger);
  std::fill(d->fw_data.begin(), d->fw_data.end(), uint8_t{0});
  delete d;
  // Leaves no pointer to the deleted record behind in the device.
  dev->drv = nullptr;
}

// Keeps an existing result dictionary, so a slot that uses this adds its key to what is already
// there. info_slot replaces the dictionary instead.
void ensure_result(KD_dev_t* dev) {
  if (dev->result == nullptr) dev->result = K_hash_dict_create(8, 0);
  dev->result_code = KD_RESULT_SUCCESS;
}

KD_result_t info_slot(KD_dev_t* dev) {
  if (augusta(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  K_hash_dict_destroy(dev->result);
  // The result is a duplicate because it is destroyed and replaced on its own, as the line above
  // does, while dev->info has to stay. Without any info the result is an empty dictionary, not
  // null.
  dev->result = dev->info != nullptr ? K_hash_dict_duplicate(dev->info) : K_hash_dict_create(4, 0);
  dev->result_code = KD_RESULT_SUCCESS;
  return KD_RESULT_SUCCESS;
}

KD_result_t loas_slot(KD_dev_t* dev) {
  if (augusta(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  ensure_result(dev);
  K_hash_dict_insert(dev->result, "loa", kAugustaLoas);
  return KD_RESULT_SUCCESS;
}

KD_result_t get_loadid_slot(KD_dev_t* dev) {
  if (augusta(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  ensure_result(dev);
  K_hash_dict_insert(dev->result, "loadid", get_info(dev, "loadid").c_str());
  return KD_RESULT_SUCCESS;
}

void op_done_slot(KD_dev_t* dev, int reason) {
  AugustaData* d = augusta(dev);
  if (d == nullptr) return;
  // A finished step is not the end of an update, so the saved location is kept until the operation
  // ends for another reason. Resetting the flag stops a later operation from restoring it again.
  if (reason != KD_OP_DONE_STEP && d->update_pending) {
    dev->location = d->saved_location;
    d->update_pending = false;
  }
  augusta_clear_state(dev, false);
}

// augusta_start_request reads the same three keys when it writes the start body, and
// payment_continue later checks the transaction type.
void park_payment(KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount, KD_interface_t interfaces) {
  set_uint(dev, kTrantype, trantype);
  set_uint(dev, kAmount, amount);
  set_uint(dev, kInterfaces, interfaces);
}

void fill(KD_driver_slots_t& s) {
  s.caps = caps_slot;
  s.connected = connected_slot;
  s.open = [](KD_dev_t* dev) -> KD_result_t { return start(dev, AugustaOp::kOpen); };
  s.open_reboot = [](KD_dev_t* dev) -> KD_result_t { return start(dev, AugustaOp::kOpenReboot); };
  s.close = [](KD_dev_t* dev) -> KD_result_t { return start(dev, AugustaOp::kClose); };
  s.destroy = destroy_slot;
  s.reboot = [](KD_dev_t* dev) -> KD_result_t { return start(dev, AugustaOp::kReboot); };
  s.payment_begin = [](KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount,
                       KD_interface_t interfaces) -> KD_result_t {
    return start(
        dev, AugustaOp::kPaymentBegin,
        [&](KD_dev_t* d) {
          park_payment(d, trantype, amount, interfaces);
          return KD_RESULT_SUCCESS;
        },
        payment_flow(dev, interfaces));
  };
  s.payment_start = [](KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount, bool,
                       KD_interface_t interfaces, int64_t timeout_ms) -> KD_result_t {
    return start(
        dev, AugustaOp::kPaymentStart,
        [&](KD_dev_t* d) {
          park_payment(d, trantype, amount, interfaces);
          // A negative timeout stores nothing, so the key stays as the full clear left it; zero is
          // stored as a real value.
          if (timeout_ms >= 0) set_int(d, kCardTimeoutMs, timeout_ms);
          return KD_RESULT_SUCCESS;
        },
        payment_flow(dev, interfaces));
  };
  s.payment_start_cancel = [](KD_dev_t* dev) -> KD_result_t {
    return start(dev, AugustaOp::kStartCancel);
  };
  s.payment_continue = [](KD_dev_t* dev, uint64_t amount, bool) -> KD_result_t {
    // The state is read before start makes its own check, so a device without a record has to be
    // turned away here.
    if (augusta(dev) == nullptr) return KD_RESULT_INVALIDUSE;
    const uint64_t t = get_uint(dev, kTrantype);
    // Types from ACTIVATION to ADMINISTRATIVE, both ends included, are not continued: the
    // transaction is cancelled and the new amount is not parked.
    if (t >= KD_TRANTYPE_ACTIVATION && t <= KD_TRANTYPE_ADMINISTRATIVE) {
      return start(dev, AugustaOp::kContinueCancel);
    }
    return start(dev, AugustaOp::kContinue, [&](KD_dev_t* d) {
      set_uint(d, kAmount, amount);
      return KD_RESULT_SUCCESS;
    });
  };
  s.payment_complete = [](KD_dev_t* dev, const char* icc, bool no_host_response) -> KD_result_t {
    return start(dev, AugustaOp::kComplete, [&](KD_dev_t* d) {
      // A null icc is stored as an empty string.
      K_store_set_str(d->state, kHostIcc, icc != nullptr ? icc : "");
      set_bool(d, kNoHostResponse, no_host_response);
      return KD_RESULT_SUCCESS;
    });
  };
  s.upload_file = [](KD_dev_t* dev, const uint8_t* bytes, size_t len, const char* name) -> KD_result_t {
    return start(dev, AugustaOp::kUploadFile, [&](KD_dev_t* d) {
      AugustaData* a = augusta(d);
      a->fw_name = name != nullptr ? name : "";
      // The bytes are copied into the record because the flow runs after this call has returned.
      // Null bytes give an empty file whatever len says.
      a->fw_data.assign(bytes, bytes != nullptr ? bytes + len : bytes);
      return KD_RESULT_SUCCESS;
    });
  };
  s.info = info_slot;
  s.loas = loas_slot;
  s.set_datetime = [](KD_dev_t* dev, int64_t t) -> KD_result_t {
    return start(dev, AugustaOp::kSetDatetime, [&](KD_dev_t* d) {
      const AugustaModelRow* r = augusta_model_row(augusta(d)->model);
      // The model is checked here because it belongs to the device, not to the operation's row. A
      // model not yet known is let through.
      if (r != nullptr && !r->sets_datetime) return KD_RESULT_FUNCNOTSUPPORTED;
      set_int(d, kDatetime, t);
      return KD_RESULT_SUCCESS;
    });
  };
  s.get_loadid = get_loadid_slot;
  s.load = [](KD_dev_t* dev, bool) -> KD_result_t { return start(dev, AugustaOp::kLoad); };
  s.remove_card = [](KD_dev_t* dev) -> KD_result_t { return start(dev, AugustaOp::kRemoveCard); };
  s.op_done = op_done_slot;
}

}  // namespace

}  // namespace kd::idtech

extern "C" int KD_dev_slots_augusta(KD_dev_t* dev) noexcept {
  if (kd::idtech::install_reader<kd::idtech::AugustaData>(dev, false) != 1) return 0;
  // The shared slots (setup_io, trace) stay; the Augusta's own replace the rest.
  KD_driver_slots_t& s = dev->slots;
  const auto setup_io = s.setup_io;
  const auto trace = s.trace;
  // s refers to the device's own table, so the two shared slots had to be copied out before this
  // reset. A slot that fill does not set stays null.
  s = KD_driver_slots_t{};
  s.setup_io = setup_io;
  s.trace = trace;
  kd::idtech::fill(s);
  return 1;
}
