// The payment operations: begin, start, cancel, continue, complete, swipe, keyed entry, PIN.

#include <strings.h>

#include <cstring>

#include "core/dev/framework.h"
#include "core/ops/args.h"

namespace kd {
namespace {

// Turns the payment calls of the C interface into driver calls. Each exported function packs its
// arguments into Args under KD_ARG keys and hands them to kd::submit with one of the constant
// OpDef tables. A table holds a name, a test that the driver fills the slot, an optional lambda
// that renders the arguments as text, and the lambda that calls the slot. Both lambdas read the
// arguments back by key, so the keys packed and the keys read must agree. Begin, start, continue
// and complete also store the caller's callbacks on the device, but only once the slot has
// reported success.
const char* yes_no(bool v) { return v ? "yes" : "no"; }

// A payment operation that started keeps its status and selection callbacks until the stack
// empties.
void install_callbacks(KD_dev_t* dev, const K_store_t* args, bool selection) {
  // Both fields are overwritten without a test of the new value, so the callbacks of the latest
  // successful operation replace those of the one before.
  dev->emvstatus_cb = reinterpret_cast<KD_emvstatus_cb_t>(arg_ptr(args, KD_ARG_STATUS_CB));
  dev->emvstatus_arg = arg_cb_arg(args);
  // The flag is false for an operation that takes no selection callback; the one stored earlier
  // then stays in place together with its argument. Both callbacks get the same arg_cb_arg value.
  if (selection) {
    dev->extselect_cb = reinterpret_cast<KD_extselect_cb_t>(arg_ptr(args, KD_ARG_EXTSELECT_CB));
    dev->extselect_arg = arg_cb_arg(args);
  }
}

bool contains_nocase(const char* haystack, const char* needle) {
  // Tries every start position, ignoring case. Near the end strncasecmp stops at the terminator of
  // the haystack, so a needle longer than the rest fails without reading past it. For example,
  // "9f36028a025a33" holds "8A025A33" from offset 6.
  const size_t n = std::strlen(needle);
  for (const char* p = haystack; *p != '\0'; ++p) {
    if (strncasecmp(p, needle, n) == 0) return true;
  }
  return false;
}

// The slot test matters because the last lambda calls through the pointer without checking it
// again. The same holds for the other tables here.
const OpDef kPaymentBegin{
    "payment begin",
    [](const KD_driver_slots_t& s) { return s.payment_begin != nullptr; },
    [](KD_dev_t*, const K_store_t* a) {
      return format("type: %s, amount: %llu, interfaces: %s",
                    trantype_name(arg_uint(a, KD_ARG_TRANTYPE)), ull(arg_uint(a, KD_ARG_AMOUNT)),
                    KD_interface_to_string(arg_uint(a, KD_ARG_INTERFACES)));
    },
    [](KD_dev_t* d, K_store_t* a) -> KD_result_t {
      const uint64_t interfaces = arg_uint(a, KD_ARG_INTERFACES);
      const uint64_t amount = arg_uint(a, KD_ARG_AMOUNT);
      // Both checks run before the driver is touched, so a refused call starts nothing and leaves
      // the stored callbacks alone. The error text tells the two cases apart, since they share one
      // result code.
      if (interfaces == 0) {
        set_error(d, "No interfaces selected");
        return KD_RESULT_INVALIDUSE;
      }
      if (amount == 0) {
        set_error(d, "Amount cannot be 0");
        return KD_RESULT_INVALIDUSE;
      }
      KD_result_t r = d->slots.payment_begin(d, arg_uint(a, KD_ARG_TRANTYPE), amount, interfaces);
      // Installing after the slot returns means that a failed begin keeps the callbacks of an
      // earlier operation.
      if (r == KD_RESULT_SUCCESS) install_callbacks(d, a, true);
      return r;
    }};

// Unlike begin, this refuses only an empty interface mask. An amount of 0 passes through to the
// driver, because KD_dev_payment_start gives it a meaning for purchases.
const OpDef kPaymentStart{
    "payment start",
    [](const KD_driver_slots_t& s) { return s.payment_start != nullptr; },
    [](KD_dev_t*, const K_store_t* a) {
      return format("type: %s, amount: %llu, quick_remove: %s, interfaces: %s, timeout: %lldms",
                    trantype_name(arg_uint(a, KD_ARG_TRANTYPE)), ull(arg_uint(a, KD_ARG_AMOUNT)),
                    yes_no(arg_flag(a, KD_ARG_QUICK_REMOVE)),
                    KD_interface_to_string(arg_uint(a, KD_ARG_INTERFACES)),
                    static_cast<long long>(arg_int(a, KD_ARG_TIMEOUT_MS, -1)));
    },
    [](KD_dev_t* d, K_store_t* a) -> KD_result_t {
      const uint64_t interfaces = arg_uint(a, KD_ARG_INTERFACES);
      if (interfaces == 0) {
        set_error(d, "No interfaces selected");
        return KD_RESULT_INVALIDUSE;
      }
      // The timeout falls back to -1 when the key is absent, the same default the text above uses,
      // so both show one value.
      KD_result_t r = d->slots.payment_start(d, arg_uint(a, KD_ARG_TRANTYPE),
                                             arg_uint(a, KD_ARG_AMOUNT),
                                             arg_flag(a, KD_ARG_QUICK_REMOVE), interfaces,
                                             arg_int(a, KD_ARG_TIMEOUT_MS, -1));
      if (r == KD_RESULT_SUCCESS) install_callbacks(d, a, true);
      return r;
    }};

// The null third member means there are no arguments to render. Cancelling does not touch the
// stored callbacks.
const OpDef kPaymentStartCancel{
    "payment start cancel",
    [](const KD_driver_slots_t& s) { return s.payment_start_cancel != nullptr; }, nullptr,
    [](KD_dev_t* d, K_store_t*) -> KD_result_t { return d->slots.payment_start_cancel(d); }};

const OpDef kPaymentContinue{
    "payment continue",
    [](const KD_driver_slots_t& s) { return s.payment_continue != nullptr; },
    [](KD_dev_t*, const K_store_t* a) {
      return format("amount: %llu, isdebit: %s", ull(arg_uint(a, KD_ARG_AMOUNT)),
                    arg_flag(a, KD_ARG_ISDEBIT) ? "YES" : "NO");
    },
    [](KD_dev_t* d, K_store_t* a) -> KD_result_t {
      KD_result_t r =
          d->slots.payment_continue(d, arg_uint(a, KD_ARG_AMOUNT), arg_flag(a, KD_ARG_ISDEBIT));
      // Continue brings its own callbacks, so on success they take over from those that begin or
      // start installed.
      if (r == KD_RESULT_SUCCESS) install_callbacks(d, a, true);
      return r;
    }};

// Stands for a host answer that never came (or a quick chip payment).
constexpr const char* kNoHostIcc = "8A025A33";

const OpDef kPaymentComplete{
    "payment complete",
    [](const KD_driver_slots_t& s) { return s.payment_complete != nullptr; },
    [](KD_dev_t*, const K_store_t* a) {
      // Only the length goes into the text, never the data itself. It counts characters of the hex
      // string, so "8A025A33" gives 8, and a null pointer gives 0.
      const char* icc = arg_str(a, KD_ARG_ICC);
      return format("icc: <%zu bytes>", icc != nullptr ? std::strlen(icc) : 0);
    },
    [](KD_dev_t* d, K_store_t* a) -> KD_result_t {
      const char* icc = arg_str(a, KD_ARG_ICC);
      bool no_host;
      // Null and empty are treated alike: the driver then receives kNoHostIcc with no_host set, so
      // it never sees an empty string from here.
      if (icc == nullptr || icc[0] == '\0') {
        KD_dev_log(d, KD_LOGLEVEL_INFO,
                   "Complete has no icc data, assume failed to connect or quick chip");
        icc = kNoHostIcc;
        no_host = true;
      } else {
        // Data that the caller did supply can also mean no host. Either code anywhere in the text,
        // in upper or lower case, sets the flag, while the text itself goes to the driver
        // unchanged.
        no_host = contains_nocase(icc, "8A025A33") || contains_nocase(icc, "8A025933");
      }
      KD_dev_log_tlv_str(d, KD_LOGLEVEL_DETAIL, icc);
      KD_result_t r = d->slots.payment_complete(d, icc, no_host);
      // Complete has no selection callback to offer, so false is passed; true would replace the
      // stored one with the value of a key that KD_dev_payment_complete never packs.
      if (r == KD_RESULT_SUCCESS) install_callbacks(d, a, false);
      return r;
    }};

const OpDef kNonfinancialSwipe{
    "nonfinancial swipe",
    [](const KD_driver_slots_t& s) { return s.nonfinancial_swipe != nullptr; }, nullptr,
    [](KD_dev_t* d, K_store_t*) -> KD_result_t { return d->slots.nonfinancial_swipe(d); }};

// No value is checked here; type, amount and verify mode reach the driver as the caller gave them,
// an amount of 0 included.
const OpDef kKeyed{
    "keyed", [](const KD_driver_slots_t& s) { return s.keyed != nullptr; },
    [](KD_dev_t*, const K_store_t* a) {
      return format("trantype: %s, amount: %llu, verify: %s",
                    trantype_name(arg_uint(a, KD_ARG_TRANTYPE)), ull(arg_uint(a, KD_ARG_AMOUNT)),
                    KD_keyedverify_to_string(arg_uint(a, KD_ARG_KEYED_VERIFY)));
    },
    [](KD_dev_t* d, K_store_t* a) -> KD_result_t {
      return d->slots.keyed(d, arg_uint(a, KD_ARG_TRANTYPE), arg_uint(a, KD_ARG_AMOUNT),
                            arg_uint(a, KD_ARG_KEYED_VERIFY));
    }};

const OpDef kPin{
    "pin", [](const KD_driver_slots_t& s) { return s.pin != nullptr; },
    [](KD_dev_t*, const K_store_t* a) {
      // The text gives the length of the account and not its digits, which keeps the number out of
      // whatever prints it.
      const char* account = arg_str(a, KD_ARG_ACCOUNT);
      return format("account: <%zu bytes>, type: %s",
                    account != nullptr ? std::strlen(account) : 0,
                    KD_pin_type_to_string(arg_uint(a, KD_ARG_PIN_TYPE)));
    },
    [](KD_dev_t* d, K_store_t* a) -> KD_result_t {
      return d->slots.pin(d, arg_str(a, KD_ARG_ACCOUNT), arg_uint(a, KD_ARG_PIN_TYPE));
    }};

}  // namespace
}  // namespace kd

using kd::Args;

extern "C" {

KD_EXPORT KD_result_t KD_dev_payment_begin(KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount,
                                           KD_interface_t interfaces, KD_op_cb_t cb,
                                           KD_emvstatus_cb_t status_cb,
                                           KD_extselect_cb_t extselect_cb, void* arg) noexcept {
  Args a(cb, arg);
  a.uint(KD_ARG_TRANTYPE, trantype)
      .uint(KD_ARG_AMOUNT, amount)
      .uint(KD_ARG_INTERFACES, interfaces)
      .raw(KD_ARG_STATUS_CB, reinterpret_cast<const void*>(status_cb))
      .raw(KD_ARG_EXTSELECT_CB, reinterpret_cast<const void*>(extselect_cb));
  return kd::submit(dev, cb, a, kd::kPaymentBegin);
}

KD_EXPORT KD_result_t KD_dev_payment_start(KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount,
                                           bool quick_remove, KD_interface_t interfaces,
                                           int64_t timeout_ms, KD_op_cb_t cb,
                                           KD_emvstatus_cb_t status_cb,
                                           KD_extselect_cb_t extselect_cb, void* arg) noexcept {
  // A zero-amount purchase is a quick chip payment: the card may leave at once.
  if (amount == 0 && trantype == KD_TRANTYPE_PURCHASE) quick_remove = true;
  Args a(cb, arg);
  // quick_remove is packed after the adjustment above, so the rendered text and the driver both
  // see the final value. A purchase of 0 with quick_remove false is therefore shown as "yes".
  a.uint(KD_ARG_TRANTYPE, trantype)
      .uint(KD_ARG_AMOUNT, amount)
      .flag(KD_ARG_QUICK_REMOVE, quick_remove)
      .uint(KD_ARG_INTERFACES, interfaces)
      .sint(KD_ARG_TIMEOUT_MS, timeout_ms)
      .raw(KD_ARG_STATUS_CB, reinterpret_cast<const void*>(status_cb))
      .raw(KD_ARG_EXTSELECT_CB, reinterpret_cast<const void*>(extselect_cb));
  return kd::submit(dev, cb, a, kd::kPaymentStart);
}

KD_EXPORT KD_result_t KD_dev_payment_start_cancel(KD_dev_t* dev, KD_op_cb_t cb,
                                                  void* arg) noexcept {
  Args a(cb, arg);
  return kd::submit(dev, cb, a, kd::kPaymentStartCancel);
}

KD_EXPORT KD_result_t KD_dev_payment_continue(KD_dev_t* dev, uint64_t amount, bool isdebit,
                                              KD_op_cb_t cb, KD_emvstatus_cb_t status_cb,
                                              KD_extselect_cb_t extselect_cb,
                                              void* arg) noexcept {
  Args a(cb, arg);
  a.uint(KD_ARG_AMOUNT, amount)
      .flag(KD_ARG_ISDEBIT, isdebit)
      .raw(KD_ARG_STATUS_CB, reinterpret_cast<const void*>(status_cb))
      .raw(KD_ARG_EXTSELECT_CB, reinterpret_cast<const void*>(extselect_cb));
  return kd::submit(dev, cb, a, kd::kPaymentContinue);
}

KD_EXPORT KD_result_t KD_dev_payment_complete(KD_dev_t* dev, const char* icc_hex, KD_op_cb_t cb,
                                              KD_emvstatus_cb_t status_cb, void* arg) noexcept {
  Args a(cb, arg);
  // Null becomes an empty string, which the call lambda of kPaymentComplete turns into the no-host
  // case.
  a.str(KD_ARG_ICC, icc_hex != nullptr ? icc_hex : "")
      .raw(KD_ARG_STATUS_CB, reinterpret_cast<const void*>(status_cb));
  return kd::submit(dev, cb, a, kd::kPaymentComplete);
}

KD_EXPORT KD_result_t KD_dev_nonfinancial_swipe(KD_dev_t* dev, KD_op_cb_t cb,
                                                void* arg) noexcept {
  Args a(cb, arg);
  return kd::submit(dev, cb, a, kd::kNonfinancialSwipe);
}

KD_EXPORT KD_result_t KD_dev_keyed(KD_dev_t* dev, KD_trantype_t trantype, uint64_t amount,
                                   KD_keyedverify_t verify, KD_op_cb_t cb, void* arg) noexcept {
  Args a(cb, arg);
  a.uint(KD_ARG_TRANTYPE, trantype).uint(KD_ARG_AMOUNT, amount).uint(KD_ARG_KEYED_VERIFY, verify);
  return kd::submit(dev, cb, a, kd::kKeyed);
}

KD_EXPORT KD_result_t KD_dev_pin(KD_dev_t* dev, const char* account, KD_pin_type_t type,
                                 KD_op_cb_t cb, void* arg) noexcept {
  Args a(cb, arg);
  a.str(KD_ARG_ACCOUNT, account).uint(KD_ARG_PIN_TYPE, type);
  return kd::submit(dev, cb, a, kd::kPin);
}

}  // extern "C"
