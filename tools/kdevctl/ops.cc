// kdevctl's operation table and the run of one device: open, the operations, close.

#include "tools/kdevctl/ops.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "kbase/hash_dict.h"
#include "kbase/list.h"
#include "kdevices/kd_enums.h"

namespace kdevctl {
namespace {

// Runs a list of operations on one device and prints each step's result. A row of kOps turns the
// text arguments into one driver call, and a Session chains these calls: start opens the device,
// on_step_done prints a result and calls next, and next starts the following operation or the
// close. One watchdog timer guards whichever step is under way, and ended_ makes late callbacks do
// nothing. The driver holds a plain pointer to the Session, so the device must be destroyed first,
// as run_in_process does. The names in this first table are the result keys whose values are never
// printed.
constexpr const char* kMasked[] = {"account", "trackdata", "e_trackdata",    "expdate",
                                   "cv",      "cvv2",      "cardholdername", "icc",
                                   "pin",     "password",  "e_datafield",    "auth_apikey_secret",
                                   "icc_nonemv"};

// An empty text reads as 0, which is how an optional number that was left out reaches the
// operations.
uint64_t num(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }

using Args = std::vector<std::string>;

// One row of a table that names_to_bits searches.
struct NameBit {
  const char* name;
  uint32_t bit;
};
// Makes one row per entry of the driver's list, with the entry's own name as the word to type. The
// message is dropped. A class added to that list is accepted here without another edit.
#define KDEVCTL_CARDCLASS_NAME(name, value, msg) {#name, value},
constexpr NameBit kCardClassNames[] = {KD_CARDCLASS_LIST(KDEVCTL_CARDCLASS_NAME)};
#undef KDEVCTL_CARDCLASS_NAME
// The same for the card types, whose third column is dropped too.
#define KDEVCTL_CARDTYPE_NAME(name, value, text) {#name, value},
constexpr NameBit kCardTypeNames[] = {KD_CARDTYPE_LIST(KDEVCTL_CARDTYPE_NAME)};
#undef KDEVCTL_CARDTYPE_NAME
constexpr NameBit kVerifyNames[] = {
    {"EXP", KD_KEYEDVERIFY_EXP}, {"CVV", KD_KEYEDVERIFY_CVV}, {"ZIP", KD_KEYEDVERIFY_ZIP}};

// Names joined by '|' (any case) as bits; false for a name the table lacks. "" is no bit.
template <size_t N>
bool names_to_bits(const std::string& text, const NameBit (&table)[N], uint32_t* out) {
  *out = 0;
  // For "EXP|CVV" the first bar is at 3, so "EXP" is read and at becomes 4; no bar follows, so the
  // name runs to 7, at becomes 8 and the loop ends.
  size_t at = 0;
  while (at < text.size()) {
    // find answers npos when no bar is left; min turns that into the end of the text.
    const size_t bar = std::min(text.find('|', at), text.size());
    const std::string name = text.substr(at, bar - at);
    bool known = false;
    for (const NameBit& nb : table) {
      if (strcasecmp(name.c_str(), nb.name) == 0) {
        *out |= nb.bit;
        known = true;
      }
    }
    // An empty name between two bars, as in "EXP||CVV", matches no row and fails here. *out may
    // hold some bits by then, so callers use it only when the answer is true.
    if (!known) return false;
    at = bar + 1;
  }
  return true;
}

constexpr KD_interface_t kAllInterfaces =
    KD_INTERFACE_MSR | KD_INTERFACE_CONTACT | KD_INTERFACE_CONTACTLESS;

// Payment arguments left out: a purchase on every interface.
KD_trantype_t trantype_of(const std::string& text) {
  // 0 stands for "not given", so both an empty text and "0" become a purchase. interfaces_of
  // treats 0 the same way.
  const uint64_t t = num(text);
  return static_cast<KD_trantype_t>(t != 0 ? t : uint64_t{KD_TRANTYPE_PURCHASE});
}
KD_interface_t interfaces_of(const std::string& text) {
  const uint64_t i = num(text);
  return i != 0 ? static_cast<KD_interface_t>(i) : kAllInterfaces;
}

// args has one element per letter of the spec, so x[1] to x[3] exist even when they were not
// typed. "payment:500" arrives as "500" and three empty texts: 500 cents, a purchase, every
// interface, timeout -1.
KD_result_t payment(KD_dev_t* d, const Args& x, KD_op_cb_t cb, void* a) {
  // No timeout given: the driver's own card wait.
  const int64_t timeout = x[3].empty() ? -1 : std::strtoll(x[3].c_str(), nullptr, 10);
  return KD_dev_payment_start(d, trantype_of(x[1]), num(x[0]), false, interfaces_of(x[2]), timeout,
                              cb, nullptr, nullptr, a);
}

KD_result_t pin(KD_dev_t* d, const Args& x, KD_op_cb_t cb, void* a) {
  uint32_t type = 0;  // an unknown word: no type
  if (x[0] == "dukpt") type = KD_PIN_TYPE_DUKPT;
  if (x[0] == "ms") type = KD_PIN_TYPE_MASTERSESSION;
  if (x[0] == "seccode") type = KD_PIN_TYPE_SECCODE;
  return KD_dev_pin(d, x[1].c_str(), static_cast<KD_pin_type_t>(type), cb, a);
}

}  // namespace

// Matches whole names exactly, case included. A new result key that carries card data or a secret
// has to be added to kMasked, or print writes its value in full.
bool masked_key(std::string_view key) {
  for (const char* k : kMasked) {
    if (key == k) return true;
  }
  return false;
}

// clang-format off
const OpSpec kOps[] = {
  {"info", "", 0, [](KD_dev_t* d, const Args&, KD_op_cb_t cb, void* a) { return KD_dev_info(d, cb, a); }},
  {"capabilities", "", 0, [](KD_dev_t* d, const Args&, KD_op_cb_t cb, void* a) { return KD_dev_capabilities(d, cb, a); }},
  {"needs_reboot", "", 0, [](KD_dev_t* d, const Args&, KD_op_cb_t cb, void* a) { return KD_dev_needs_reboot(d, cb, a); }},
  {"condition", "", 0, [](KD_dev_t* d, const Args&, KD_op_cb_t cb, void* a) { return KD_dev_condition(d, cb, a); }},
  {"loas", "", 0, [](KD_dev_t* d, const Args&, KD_op_cb_t cb, void* a) { return KD_dev_loas(d, cb, a); }},
  {"set_datetime", "", 0, [](KD_dev_t* d, const Args&, KD_op_cb_t cb, void* a) { return KD_dev_set_datetime(d, cb, a); }},
  {"loadid", "", 0, [](KD_dev_t* d, const Args&, KD_op_cb_t cb, void* a) { return KD_dev_get_loadidentifier(d, cb, a); }},
  {"credentials", "", 0, [](KD_dev_t* d, const Args&, KD_op_cb_t cb, void* a) { return KD_dev_get_credentials(d, cb, a); }},
  {"remove_card", "", 0, [](KD_dev_t* d, const Args&, KD_op_cb_t cb, void* a) { return KD_dev_remove_card(d, cb, a); }},
  {"reset_state", "", 0, [](KD_dev_t* d, const Args&, KD_op_cb_t cb, void* a) { return KD_dev_reset_state(d, cb, a); }},
  {"barcode", "", 0, [](KD_dev_t* d, const Args&, KD_op_cb_t cb, void* a) { return KD_dev_read_barcode(d, cb, a); }},
  {"cashdrawer", "", 0, [](KD_dev_t* d, const Args&, KD_op_cb_t cb, void* a) { return KD_dev_cashdrawer_open(d, cb, a); }},
  {"heartbeat", "", 0, [](KD_dev_t* d, const Args&, KD_op_cb_t cb, void* a) { return KD_dev_heartbeat(d, cb, a); }},
  {"signature", "", 0, [](KD_dev_t* d, const Args&, KD_op_cb_t cb, void* a) { return KD_dev_signature(d, cb, a); }},
  {"swipe", "", 0, [](KD_dev_t* d, const Args&, KD_op_cb_t cb, void* a) { return KD_dev_nonfinancial_swipe(d, cb, a); }},
  {"reboot", "", 0, [](KD_dev_t* d, const Args&, KD_op_cb_t cb, void* a) { return KD_dev_reboot(d, cb, a); }},
  // upload:HOSTFILE,NAME writes the host's file to the device under NAME.
  {"upload", "tr", 2, [](KD_dev_t* d, const Args& x, KD_op_cb_t cb, void* a) { return KD_dev_upload_file(d, x[0].c_str(), x[1].c_str(), cb, a); }},
  {"payment_start_cancel", "", 0, [](KD_dev_t* d, const Args&, KD_op_cb_t cb, void* a) { return KD_dev_payment_start_cancel(d, cb, a); }},
  // load[:full]
  {"load", "t", 0, [](KD_dev_t* d, const Args& x, KD_op_cb_t cb, void* a) { return KD_dev_load(d, x[0] == "full", cb, a); }},
  {"display", "r", 0, [](KD_dev_t* d, const Args& x, KD_op_cb_t cb, void* a) { return KD_dev_display_string(d, x[0].c_str(), cb, a); }},
  {"message", "n", 1, [](KD_dev_t* d, const Args& x, KD_op_cb_t cb, void* a) { return KD_dev_display_message(d, static_cast<uint32_t>(num(x[0])), cb, a); }},
  {"print", "r", 0, [](KD_dev_t* d, const Args& x, KD_op_cb_t cb, void* a) { return KD_dev_print(d, x[0].data(), x[0].size(), cb, a); }},
  {"delay", "n", 1, [](KD_dev_t* d, const Args& x, KD_op_cb_t cb, void* a) { return KD_dev_delay(d, num(x[0]), cb, a); }},
  {"input", "n", 1, [](KD_dev_t* d, const Args& x, KD_op_cb_t cb, void* a) { return KD_dev_input(d, static_cast<KD_inputtype_t>(num(x[0])), cb, a); }},
  // confirm:MESSAGE[,LONG MESSAGE]
  {"confirm", "tr", 1, [](KD_dev_t* d, const Args& x, KD_op_cb_t cb, void* a) { return KD_dev_confirm(d, x[0].c_str(), x[1].c_str(), KD_TRANTYPE_PURCHASE, 0, cb, a); }},
  {"language", "t", 1, [](KD_dev_t* d, const Args& x, KD_op_cb_t cb, void* a) { return KD_dev_set_language(d, KD_lang_from_string(x[0].c_str()), false, cb, a); }},
  // payment:AMOUNT in cents[,TRANTYPE,INTERFACES,TIMEOUT_MS]: a purchase on every interface
  // with the driver's card wait unless given
  {"payment", "nnnt", 1, payment},
  // keyed:AMOUNT[,EXP|CVV|ZIP]
  {"keyed", "nt", 1, [](KD_dev_t* d, const Args& x, KD_op_cb_t cb, void* a) -> KD_result_t {
     uint32_t verify = 0;
     // Returning here without a driver call means no callback will come. next relies on that: it
     // prints the code and goes on to the following operation.
     if (!names_to_bits(x[1], kVerifyNames, &verify)) return KD_RESULT_INVALIDUSE;
     return KD_dev_keyed(d, KD_TRANTYPE_PURCHASE, num(x[0]), verify, cb, a); }},
  // pole:TEXT goes to the pole display beside any operation; its answer is the driver's.
  {"pole", "r", 0, [](KD_dev_t* d, const Args& x, KD_op_cb_t cb, void* a) { return KD_dev_update_pole(d, x[0].c_str(), cb, a); }},
  // begin:AMOUNT[,TRANTYPE,INTERFACES]: the card read and, for a chip card, the continue
  {"begin", "nnn", 1, [](KD_dev_t* d, const Args& x, KD_op_cb_t cb, void* a) {
     return KD_dev_payment_begin(d, trantype_of(x[1]), num(x[0]), interfaces_of(x[2]), cb, nullptr, nullptr, a); }},
  // continue:AMOUNT[,debit]
  {"continue", "nt", 1, [](KD_dev_t* d, const Args& x, KD_op_cb_t cb, void* a) {
     // Only the exact word "debit" gives true; any other text counts as left out.
     return KD_dev_payment_continue(d, num(x[0]), x[1] == "debit", cb, nullptr, nullptr, a); }},
  // complete:ICCHEX, the host's answer as BER-TLV hex
  {"complete", "t", 1, [](KD_dev_t* d, const Args& x, KD_op_cb_t cb, void* a) {
     return KD_dev_payment_complete(d, x[0].c_str(), cb, nullptr, a); }},
  // pin:dukpt|ms|seccode[,ACCOUNT]
  {"pin", "tt", 1, pin},
  // mskeys:PIN,MAC,DATA, the working keys as hex (an empty one is not loaded)
  {"mskeys", "ttt", 0, [](KD_dev_t* d, const Args& x, KD_op_cb_t cb, void* a) { return KD_dev_load_ms_keys(d, x[0].c_str(), x[1].c_str(), x[2].c_str(), cb, a); }, true},
  // macgen:KEY,DATA (an empty key: the terminal's own); the data is plain, not enhanced.
  {"macgen", "tr", 2, [](KD_dev_t* d, const Args& x, KD_op_cb_t cb, void* a) { return KD_dev_macgen(d, x[0].c_str(), x[1].c_str(), false, cb, a); }},
  // macverify:KEY,DATA,MAC
  {"macverify", "ttr", 3, [](KD_dev_t* d, const Args& x, KD_op_cb_t cb, void* a) { return KD_dev_macverify(d, x[0].c_str(), x[1].c_str(), x[2].c_str(), cb, a); }},
  // e2e:PACKAGE[,reload]
  {"e2e", "tt", 1, [](KD_dev_t* d, const Args& x, KD_op_cb_t cb, void* a) { return KD_dev_load_e2e_keys(d, x[0].c_str(), x[1] == "reload", cb, a); }},
  // cardclass:CREDIT|DEBIT|EBTCB|EBTFS|GIFT
  {"cardclass", "t", 1, [](KD_dev_t* d, const Args& x, KD_op_cb_t cb, void* a) -> KD_result_t {
     uint32_t classes = 0;
     if (!names_to_bits(x[0], kCardClassNames, &classes)) return KD_RESULT_INVALIDUSE;
     return KD_dev_cardclass(d, classes, cb, a); }},
  // select_amount:tip|cashback,AMOUNT; the choices are the device's load record's options.
  {"select_amount", "tn", 2, [](KD_dev_t* d, const Args& x, KD_op_cb_t cb, void* a) -> KD_result_t {
     const KD_amount_type_t type = x[0] == "tip" ? KD_AMOUNT_TYPE_TIP
                                   : x[0] == "cashback" ? KD_AMOUNT_TYPE_CASHBACK : 0;
     // Unlike pin, which passes type 0 on to the driver, an unknown word is refused here.
     if (type == 0) return KD_RESULT_INVALIDUSE;
     return KD_dev_select_amount(d, type, KD_TRANTYPE_PURCHASE, num(x[1]), cb, a); }},
  // list:TITLE,ITEM,... (the items are cut at every comma, \x2C too)
  {"list", "tr", 2, [](KD_dev_t* d, const Args& x, KD_op_cb_t cb, void* a) -> KD_result_t {
     // The list belongs to this function and is freed below whether or not the operation started.
     K_str_list_t* items = K_str_list_create(0);
     size_t at = 0;
     for (;;) {
       const size_t comma = x[1].find(',', at);
       // For "A,,B" this appends "A", an empty item and "B"; the last pass finds no comma, takes
       // the rest and leaves the loop.
       K_str_list_append(items, x[1].substr(at, comma == std::string::npos ? std::string::npos : comma - at).c_str());
       if (comma == std::string::npos) break;
       at = comma + 1;
     }
     const KD_result_t r = KD_dev_select_from_list(d, x[0].c_str(), items, cb, a);
     K_str_list_destroy(items);
     return r; }},
  // approval:VISA|MC_DEBIT|...
  {"approval", "t", 1, [](KD_dev_t* d, const Args& x, KD_op_cb_t cb, void* a) -> KD_result_t {
     uint32_t types = 0;
     if (!names_to_bits(x[0], kCardTypeNames, &types)) return KD_RESULT_INVALIDUSE;
     return KD_dev_display_approval(d, types, cb, a); }},
  {nullptr, nullptr, 0, nullptr},
};
// clang-format on

Session::Session(K_event_loop_t* el, KD_dev_t* dev, std::vector<Op> ops, long timeout_ms, Sink out)
    : el_(el), dev_(dev), ops_(std::move(ops)), timeout_ms_(timeout_ms), out_(std::move(out)) {
  // Only made here; each step starts it anew. It fires once per start, so on_watchdog has to start
  // it again for its second period.
  watchdog_ = K_event_timer_add(el_, &Session::on_watchdog, this);
  K_event_timer_set_firecount(watchdog_, 1);
}

// The timer carries a pointer to this session and must not outlive it.
Session::~Session() { K_event_timer_remove(watchdog_); }

// kv may be null, which prints the result line alone.
void Session::print(const std::string& word, KD_result_t result, const K_hash_dict_t* kv) {
  // Copying into a map gives the lines a fixed order, whatever order the dictionary yields.
  std::map<std::string, std::string> sorted;
  size_t pos = 0;
  const char* key;
  const char* value;
  while (kv != nullptr && K_hash_dict_next(kv, &pos, &key, &value)) sorted[key] = value;
  std::string lines = "== " + word + "\nresult=" + KD_result_to_str(result) + "\n";
  for (const auto& [k, v] : sorted) {
    lines += k + "=";
    // The length is that of the value as text, so a 16-digit account prints as "<16 bytes>".
    lines += masked_key(k) ? "<" + std::to_string(v.size()) + " bytes>" : v;
    lines += "\n";
  }
  // A step's lines go out in a single call, so the sink gets whole blocks.
  out_(lines);
}

void Session::start(std::function<void()> on_end) {
  on_end_ = std::move(on_end);
  char err[256] = "";
  // The open reports to on_step_done like any operation; opened_ is what tells the two apart
  // there.
  const KD_result_t r = KD_open(dev_, &Session::on_step_done, this, err, sizeof err);
  if (r == KD_RESULT_SUCCESS) {
    K_event_timer_start(watchdog_, timeout_ms_);
    return;
  }
  // The open did not start, so no callback is awaited. Its error text is wrapped as a result to be
  // printed like any other.
  K_hash_dict_t* kv = K_hash_dict_create(1, 0);
  K_hash_dict_insert(kv, "error", err);
  print("open", r, kv);
  K_hash_dict_destroy(kv);
  status_ = 1;
  // on_end runs inside start in this case, before start has returned.
  end();
}

void Session::on_step_done(KD_result_t result, K_hash_dict_t* kv, void* arg) {
  auto* s = static_cast<Session*>(arg);
  // An abandoned operation may still report after the run has ended; it must not print or start
  // anything then.
  if (s->ended_) return;
  K_event_timer_stop(s->watchdog_);
  // Gives the next step its own cancel; without the reset, one slow operation would make a later
  // one be abandoned at its first timeout.
  s->watchdog_fired_ = 0;
  if (!s->opened_) {
    s->opened_ = true;
    s->print("open", result, kv);
    // After a failed open neither the operations nor the close are tried.
    if (result != KD_RESULT_SUCCESS) {
      s->status_ = 1;
      s->end();
      return;
    }
  } else {
    // next moved next_ on before it started the operation, so the one that just ended is at next_
    // - 1: with next_ at 1 it is ops_[0].
    s->print(s->ops_[s->next_ - 1].word, result, kv);
  }
  // A failing result is printed and the run goes on; it does not change status_.
  s->next();
}

void Session::on_closed(KD_result_t result, K_hash_dict_t* kv, void* arg) {
  auto* s = static_cast<Session*>(arg);
  if (s->ended_) return;
  s->print("close", result, kv);
  s->end();
}

// An operation that never ends is cancelled; one that does not even end then is abandoned.
void Session::on_watchdog(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* s = static_cast<Session*>(arg);
  // The first firing cancels and waits one more period, so with the default 60000 ms a stuck step
  // is given up after 120 seconds. A close is not cancelled: its first firing gives up.
  if (s->watchdog_fired_++ == 0 && !s->closing_) {
    // The cancel's own answer is ignored. The cancelled step is expected to report through
    // on_step_done, which moves the run on.
    KD_cancel(
        s->dev_, [](KD_result_t, K_hash_dict_t*, void*) {}, nullptr);
    K_event_timer_start(s->watchdog_, s->timeout_ms_);
    return;
  }
  std::fprintf(stderr, "kdevctl: the device did not answer; giving up\n");
  s->status_ = 1;
  // Ends the run at once: the remaining operations and the close are skipped.
  s->end();
}

// The loop passes only over operations that refuse to start. Once one has started, this returns,
// and on_step_done calls it again.
void Session::next() {
  while (next_ < ops_.size()) {
    const Op& op = ops_[next_++];
    const KD_result_t r = op.spec->start(dev_, op.args, &Session::on_step_done, this);
    if (r == KD_RESULT_SUCCESS) {
      K_event_timer_start(watchdog_, timeout_ms_);
      return;
    }
    // A refused operation has no result values, and status_ stays as it is.
    print(op.word, r, nullptr);
  }
  // Set before the close starts, so that on_watchdog knows there is no operation left to cancel.
  // An empty list comes straight here.
  closing_ = true;
  if (KD_close(dev_, &Session::on_closed, this) == 1) {
    K_event_timer_start(watchdog_, timeout_ms_);
  } else {
    // The close did not start, so there is no callback to wait for and no "close" block is
    // printed.
    end();
  }
}

void Session::end() {
  // Set before on_end_ is called, so that ended() is already true inside it.
  ended_ = true;
  K_event_timer_stop(watchdog_);
  // run_in_process passes no function and polls ended() instead.
  if (on_end_) on_end_();
}

// Takes dev over and destroys it, but copies ops, so the same list can be run again on another
// device.
std::string run_in_process(K_event_loop_t* el, KD_dev_t* dev, const std::vector<Op>& ops,
                           long timeout_ms) {
  // Declared outside the block because the session's sink refers to it and the session must go
  // first.
  std::string out;
  {
    Session s(el, dev, ops, timeout_ms, [&out](std::string_view lines) { out += lines; });
    s.start(nullptr);
    // Step the clock so that the run ends at its own time, not at the next timer after it.
    K_event_loop_run_until_idle(el);
    // Each step can take two watchdog periods, and the open and the close are two steps more.
    // Three operations at 60000 ms allow 60000 * 2 * 5 = 600000 ms.
    const int64_t limit = static_cast<int64_t>(timeout_ms) * 2 * (ops.size() + 2);
    for (int64_t waited = 0; !s.ended() && waited < limit; ++waited) {
      K_event_loop_advance_ms(el, 1);
    }
    // The device goes while the session still stands: callbacks dropped by the destroy never
    // reach a session that is gone.
    KD_destroy(dev, nullptr, nullptr);
    // Lets the work that the destroy queued run while s still exists.
    K_event_loop_run_until_idle(el);
  }
  return out;
}

}  // namespace kdevctl
