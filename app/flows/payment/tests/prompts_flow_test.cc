// The cardholder prompts against the scripted device double: when each prompt is asked, the
// common handling of the device's answers, the tip and cash back amounts, the cash back chip
// rule, the confirmation and retry texts, the PIN and the signature with its send and reversal.

#include <gtest/gtest.h>

#include <functional>

#include "core/crypto/enc_dict.h"
#include "core/runner/runner.h"
#include "flows/device/device_display.h"
#include "flows/device/load_data.h"
#include "flows/payment/txn_flow.h"
#include "flows/tests/device_flow_testing.h"
#include "kdevices/kd_load.h"

namespace h::flowtest {
namespace {

// Tests clear this bit with & ~kSelect to get a device that cannot offer a choice of amounts. The
// tip and cash back prompts must then be skipped, or refused in the standalone tip.
constexpr uint32_t kSelect = 0x2000;  // amount selection
// This is both what the scripted device is built with and the default dev_caps of a run. A test
// takes one bit away in dev_caps alone, so the device double stays the same for the whole test.
constexpr uint32_t kAllCaps = kSelect | KD_CAP_CONFIRM | KD_CAP_FREEFORM | KD_CAP_SIGNATURE |
                              KD_CAP_PIN | H_DEV_CAP_TEXT_DISPLAY;
// The PIN test searches the log for this account and for the PIN block below, so both have to be
// strings that would not turn up there by chance.
constexpr char kPan[] = "4111111111111111";
constexpr char kPinBlock[] = "8C61E4D0F1A2B3C4";
// This marks a result that has not arrived yet. The waits in connect end when the value changes,
// so it must differ from every result a device can report.
constexpr KD_result_t kPending = 0xFFFF;

using Prepare = std::function<void(h_txn_t*)>;
using Ops = std::map<std::string, scripted::OpScript>;

// How the machine under test ended, kept for the report.
K_state_machine_status_t post_keep_status(void* arg, K_state_machine_status_t sub, uint64_t*) {
  h_txn_t* txn = static_cast<h_txn_t*>(arg);
  // The machine under test may end without a response, and both this function and report_prompt
  // insert into it, so one is made here when it is missing.
  if (!txn->response) txn->response.reset(K_hash_dict_create_request());
  K_hash_dict_insert(txn->response.get(), "t_end", sub == K_STATE_MACHINE_DONE ? "done" : "error");
  // An error of the inner machine is turned into a normal step as well. Otherwise the reporting
  // state would not run after a failed prompt and the test would see none of the "t_" pairs.
  return K_STATE_MACHINE_NEXT;
}

std::string entry_value(const h_txn_t* txn, const char* key) {
  char* v = txn->card_entry ? h_enc_dict_get_direct(txn->card_entry.get(), key) : nullptr;
  std::string out = v ? v : "<none>";
  free(v);
  return out;
}

// The tests look at the reply and not at the transaction, so the fields they check are copied into
// the response as pairs starting with "t_". This runs last and counts on post_keep_status having
// made sure that a response exists.
K_state_machine_status_t report_prompt(void* arg, uint64_t*) {
  h_txn_t* txn = static_cast<h_txn_t*>(arg);
  K_hash_dict_t* r = txn->response.get();
  auto put = [r](const char* k, const std::string& v) { K_hash_dict_insert(r, k, v.c_str()); };
  put("t_tip", txn->tip);
  put("t_cashback", txn->cashback);
  put("t_correction", std::to_string(txn->correction));
  put("t_retry_class", std::to_string(txn->retry_class));
  put("t_signature", txn->signature);
  put("t_flowflags", std::to_string(txn->flowflags));
  put("t_reversal_reason", txn->reversal_reason ? txn->reversal_reason : "");
  put("t_zip", entry_value(txn, "zip"));
  put("t_ksn", entry_value(txn, "ksn"));
  // Only the outcome of the comparison is reported. The PIN test searches every pair of the reply
  // for the PIN block, so writing the value itself here would make that test fail.
  put("t_pin_kept", entry_value(txn, "pin") == kPinBlock ? "yes" : "no");
  const char* action = h::dict_value(txn->request, "action");
  put("t_req_action", action ? action : "<none>");
  return K_STATE_MACHINE_DONE;
}

// The operation started by state_busy matters only because it occupies the device, so its result
// is dropped.
void ignore_result(KD_result_t, K_hash_dict_t*, void*) {}

// With "t_busy" in the request, an operation is started just before the machine under test, so
// that the device refuses the prompt's own at once (OPRUNNING).
K_state_machine_status_t state_busy(void* arg, uint64_t*) {
  h_txn_t* txn = static_cast<h_txn_t*>(arg);
  // Only the presence of the key counts, its value is not read. The operation must really start,
  // because a device that stayed free would accept the prompt and the test would prove nothing.
  if (h::dict_value(txn->request, "t_busy"))
    EXPECT_EQ(KD_dev_condition(txn->dev, ignore_result, nullptr), KD_RESULT_SUCCESS);
  return K_STATE_MACHINE_NEXT;
}

// Wraps the machine under test between the optional busy step and the report. It takes over `sub`:
// once inserted, the caller's machine is destroyed here, so a caller passes a newly made one and
// does not use it again. The busy state has the highest number but is inserted first, since it has
// to run before the prompt.
K_state_machine_t* prompt_machine(K_state_machine_t* sub) {
  K_state_machine_t* m = K_state_machine_create(0, "Test", H_SM_FLAGS);
  K_state_machine_insert_state(m, 10, 0, "Busy device", state_busy, nullptr, 0);
  K_state_machine_insert_sub_state_machine(m, 1, 0, "Machine under test", sub, nullptr,
                                           post_keep_status, nullptr, 0);
  K_state_machine_destroy(sub);
  K_state_machine_insert_state(m, 2, 0, "Reporting", report_prompt, nullptr, 0);
  return m;
}

// A reversal stand-in that records it ran.
int g_reversals = 0;
// Ending with DONE after one state lets the signature flow go on as if the reversal had been
// carried out, while the counter shows how often it was started.
K_state_machine_status_t state_count_reversal(void*, uint64_t*) {
  ++g_reversals;
  return K_STATE_MACHINE_DONE;
}
// open_device registers this function, not a machine, so a new machine is built for each reversal.
// With it a refused signature can be tested without a reversal request reaching the simulated
// server.
K_state_machine_t* counting_reversal() {
  K_state_machine_t* m = K_state_machine_create(H_STATUS_REVERSAL, "Reversal", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, H_STATUS_REVERSAL, "Reversing", state_count_reversal, nullptr,
                               0);
  return m;
}

// The fixture that runs one prompt at a time. A test first calls open_device with the scripted
// answers, then run_prompt as often as it likes; each run builds a transaction, queues the wrapped
// machine, turns the event loop until the reply is there and returns that reply. What the device
// was asked is read afterwards from scripted::calls_of, which keeps adding up over the runs of a
// test, so tests compare counts before and after.
class Prompts : public DeviceFlowTest {
 protected:
  void SetUp() override {
    DeviceFlowTest::SetUp();
    // The counter is global and would otherwise carry reversals over from an earlier test.
    g_reversals = 0;
  }

  // The simulator, the store and the link on a virtual clock, and SIM0001 answering `ops`,
  // opened and loaded with tip and cash back choices.
  // The payment server's exchanges need the real clock: `virtual_clock` false for them.
  void open_device(Ops ops = {}, const std::string& sections = "",
                   const paysim::Scenario& scenario = {}, bool virtual_clock = true) {
    start_sim(scenario);
    open_link(sections, "", virtual_clock);
    KD_init(el_, "Halvani test");
    // The script has to be installed before connect runs, because opening and loading SIM0001
    // already talk to the device double.
    scripted::Script s;
    scripted::DeviceScript d = device(kAllCaps);
    d.ops = std::move(ops);
    s.devices.push_back(d);
    scripted::install(std::move(s));
    h_devices_init();
    // The braces clear all the other members, so the reversal factory is the only payment hook
    // that is set.
    h_flow_payment_t p{};
    p.reversal_machine = counting_reversal;
    h_flow_set_payment(&p);
    connect();
  }

  // SIM0001 opened and loaded with tip and cash back choices, kept in the device map. A request
  // that ends in an error destroys its device: the next one gets a new handle.
  void connect() {
    // The device map is searched through a transaction, so a bare one carrying only the uid serves
    // as the key. When the device survived the last run it is found here and the opening and
    // loading below are skipped.
    h_txn_t probe;
    probe.dev_uid = kUid;
    dev_ = h_devices_get_device(&probe);
    if (dev_) return;
    dev_ = KD_create(KD_CONN_HID, KD_DEV_TYPE_INGENICO_RBA, "SIM0001", nullptr, 0);
    ASSERT_NE(dev_, nullptr);
    // Another bare transaction registers the new handle under the same uid, which is what lets the
    // next connect find it.
    h_txn_t holder;
    holder.dev_uid = kUid;
    h_devices_set_device(&holder, dev_);
    // The callback writes into this local variable through a pointer, so the function must wait
    // for the result before it moves on. The same variable is set back to kPending before the
    // load, otherwise the second wait would end at once on the result of the opening.
    KD_result_t r = kPending;
    char err[128] = "";
    // A success here only says that the opening has started. The real outcome comes through
    // store_result and is checked after the loop has been turned. The load below works in the same
    // two steps.
    ASSERT_EQ(KD_open(dev_, store_result, &r, err, sizeof err), KD_RESULT_SUCCESS) << err;
    run_advancing([&] { return r != kPending; });
    ASSERT_EQ(r, KD_RESULT_SUCCESS);
    KD_load_t* load = KD_load_create();
    KD_load_set_configfield(load, KD_LOAD_CONFIG_TIP_OPTIONS, "15|18|20|o");
    KD_load_set_configfield(load, KD_LOAD_CONFIG_CASHBACK_OPTIONS, "2000|4000|o");
    r = kPending;
    ASSERT_EQ(KD_dev_set_ld(dev_, load, false, store_result, &r), KD_RESULT_SUCCESS);
    KD_load_destroy(load);
    run_advancing([&] { return r != kPending; });
    ASSERT_EQ(r, KD_RESULT_SUCCESS);
  }

  // Runs `sm` for `request` on SIM0001 with `caps`, a loaded merchant of industry retail that
  // takes every card type, and `setup` applied to the transaction before it starts.
  Reply run_prompt(const std::string& request, K_state_machine_t* sm, Prepare setup = {},
                   uint32_t caps = kAllCaps) {
    // This is repeated for every run because the run before may have ended in an error and lost
    // its device. dev_ may therefore hold a different handle from one run to the next.
    connect();
    // Replies pile up over a test. The count taken now is also the index of the reply this run
    // will add.
    const size_t before = replies().size();
    K_hash_dict_t* req = make_request(request);
    // The transaction is filled in by hand instead of passing through the earlier steps of a
    // payment, so that the prompt is the only thing that runs. The prompts see just the device,
    // capabilities, flags and merchant set below, plus what the setup adds.
    h_txn_t* txn = h_txn_create(el_, req, comm_state_create());
    K_hash_dict_destroy(req);
    txn->action = h_action_from_str(K_hash_dict_get(txn->request.get(), "h_action"));
    txn->response.reset(K_hash_dict_create_request());
    txn->dev_uid = kUid;
    txn->dev = dev_;
    txn->dev_caps = caps;
    txn->dev_serial = kSid;
    if (const char* f = K_hash_dict_get(txn->request.get(), "h_flags"))
      txn->flags = h_parse_flags(f, nullptr, 0);
    txn->flags |= H_FLAG_PERSISTDEVICE;  // the next run uses the same open device
    // The merchant values below are defaults that let most prompts through: loaded, retail, all
    // card types. A test for another kind of merchant changes them in its setup.
    if (!txn->merchinfo) txn->merchinfo = h_merchinfo_create();
    txn->merchinfo->loaded = true;
    txn->merchinfo->industry = 1;
    txn->merchinfo->card_types = KC_CARDTYPE_ALL;
    // The setup comes after all the defaults so that it can override them, and before the machine
    // is queued so that the prompt's first state already sees its changes. The response exists by
    // now as well, so a setup may insert pairs into it.
    if (setup) setup(txn);
    txn->sm = prompt_machine(sm);
    txn->runner = sm_trans_runner;
    {
      // The inner block gives the lock back before run_advancing turns the loop, so the machine is
      // not run while this function still holds it.
      std::lock_guard g(txn->lock);
      h_txn_queue_sm_runner(txn);
    }
    // Both conditions are needed. The reply alone could be seen while the transaction is still
    // finishing, and the next run would then start beside it on the same device. From here on only
    // the reply is used, not txn.
    run_advancing([&] { return replies().size() > before && h_txn_running_cnt() == 0; });
    std::vector<Reply> r = replies();
    // When no reply came within the time limit an empty Reply is returned, so the caller's checks
    // fail instead of reading past the end of the list.
    return r.size() > before ? r[before] : Reply{};
  }

  // Turns the loop, moving the virtual clock (when there is one) whenever it is idle so that
  // device delays run out.
  template <typename Pred>
  void run_advancing(Pred done) {
    // The limit of 30 seconds is in real time even when the loop runs on a virtual clock. It only
    // stops a test that would hang, and does not limit how much device time may pass.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Pending work goes first, and the virtual clock moves only when a turn found nothing to do,
    // so time does not jump ahead of events that are ready. Each idle turn adds 100 ms: a device
    // delay of 3 seconds takes 30 of them. Without a virtual clock the thread just yields until
    // real time brings the next event.
    while (!done() && std::chrono::steady_clock::now() < deadline)
      if (K_event_loop_run_once(el_))
        continue;
      else if (clock_)
        K_event_loop_advance_ms(el_, 100);
      else
        std::this_thread::yield();
    // This records a failure but does not stop, so callers still check the result they waited for.
    EXPECT_TRUE(done()) << "the loop did not get there";
    // Events that were queued together with the awaited one are finished here, so they do not
    // spill into the next run.
    K_event_loop_run_until_idle(el_);
  }

  // `arg` points to a local variable of connect, which stays valid because connect waits for the
  // result before it returns.
  static void store_result(KD_result_t r, K_hash_dict_t*, void* arg) {
    *static_cast<KD_result_t*>(arg) = r;
  }
  static void set_amount(h_txn_t* txn, const char* key, const char* value) {
    K_hash_dict_insert(txn->merchinfo->amounts.get(), key, value);
  }
  static void set_entry(h_txn_t* txn, const char* key, const char* value) {
    if (!txn->card_entry) txn->card_entry.reset(h_enc_dict_create());
    h_enc_dict_insert(txn->card_entry.get(), key, value);
  }

  // Builds a script in which one operation has a queue of answers, used up one per call in order.
  // Tests that want the same answer for every call leave the queue empty and give the answer as
  // the second member of the script instead.
  static Ops answers(const char* op, std::vector<scripted::Answer> queue) {
    Ops ops;
    ops[op].queue = std::move(queue);
    return ops;
  }

  // The handle is also kept in the device map, and connect refreshes it at the start of each run.
  // It is null until open_device has been called.
  KD_dev_t* dev_ = nullptr;
};

// The pairs are what the device hands over along with its result, such as "confirmed", "amount",
// "pin" or the "error" text that ends up in a failure verbiage.
scripted::Answer reply(KD_result_t result, std::map<std::string, std::string> kv = {}) {
  scripted::Answer a;
  a.result = result;
  a.kv = std::move(kv);
  return a;
}

// The merchants and cards of the tests.
void credit_swipe(h_txn_t* txn) {
  txn->card_class = H_CARDCLASS_CREDIT;
  txn->card_type = KC_CARDTYPE_VISA;
  K_hash_dict_t* card = K_hash_dict_create_request();
  K_hash_dict_insert(card, "account", kPan);
  K_hash_dict_insert(card, "expdate", "1230");
  // The plain dictionary is only the source of the encrypted entry and is destroyed right after.
  // entry_flags is not touched, which is what makes this card count as swiped in the chip rules.
  txn->card_entry.reset(h_enc_dict_from_unenc(card));
  K_hash_dict_destroy(card);
}
// The tip prompt needs percentages in the merchant's amounts as well as a fitting industry, so
// both are set. Tests of the skipped cases start from here and take one condition away.
void restaurant(h_txn_t* txn) {
  credit_swipe(txn);
  txn->merchinfo->industry = 8;
  K_hash_dict_insert(txn->merchinfo->amounts.get(), "tippercent", "15|18|20");
}
// The card type stays Visa from credit_swipe; only the class changes. The cash back permission is
// included so that one setup serves the PIN tests and the cash back tests.
void debit_swipe(h_txn_t* txn) {
  credit_swipe(txn);
  txn->card_class = H_CARDCLASS_DEBIT;
  K_hash_dict_insert(txn->merchinfo->amounts.get(), "cashback", "1");
}
// No card entry is made, so the security code is requested with an empty account.
void gift_with_pin(h_txn_t* txn) {
  txn->card_class = H_CARDCLASS_GIFT;
  txn->flags |= H_FLAG_GIFTPIN;
}
// Class 2 is one of the classes for which the retry question is asked; 1 and 3 would skip it.
void pin_decline(h_txn_t* txn) { txn->retry_class = 2; }
// An approved swiped credit sale whose merchant may send signatures.
void approved_credit(h_txn_t* txn) {
  // The outcome, the ttid and the "imageadd" permission are each needed for a signature to be
  // asked, and the tests below remove them one by one. The amount comes from the request and not
  // from here.
  credit_swipe(txn);
  txn->outcome = H_OUTCOME_APPROVED;
  txn->ttid = "1000001";
  K_hash_dict_insert(txn->merchinfo->admin_perms.get(), "imageadd", "1");
}

// One request that satisfies several prompts at once: the food amount is needed by the food
// confirmation and the avs flag by the zip prompt. The others ignore what they do not need.
constexpr char kSale[] = "action=sale;amount=10.00;h_foodamount=4.00;h_flags=avs";

// ---- The common handling of the device's answer ----

TEST_F(Prompts, DeviceAnswersEndEachPromptWithItsResult) {
  // Runs each prompt against one scripted answer and compares how it ends. A correction is passed
  // on as "done" with the correction mark for most prompts, but is a failure for the zip and the
  // amount confirmation. Cancel means "none" for tip and cash back, while for a retry the
  // "confirmed" pair decides even on the cancel key. A device error takes its text from the
  // "error" pair, or repeats the result name when that text is empty.
  struct Case {
    const char* name;
    K_state_machine_t* (*make)();
    void (*setup)(h_txn_t*);
    const char* op;
    scripted::Answer answer;
    int result;  // FAILURE_INITIAL: left as it was
    const char* verbiage;
    const char* end;
    int correction;
  };
  const Case cases[] = {
      {"pin cancel", h_create_state_machine_pin, debit_swipe, "pin", reply(KD_RESULT_CANCEL),
       H_ERRCODE_CANCELED, "Canceled", "error", 0},
      {"pin correction", h_create_state_machine_pin, debit_swipe, "pin",
       reply(KD_RESULT_CORRECTION), H_ERRCODE_FAILURE_INITIAL, nullptr, "done", 1},
      {"pin timeout", h_create_state_machine_pin, debit_swipe, "pin", reply(KD_RESULT_TIMEOUT),
       H_ERRCODE_TIMEOUT, "Timeout waiting for PIN entry", "error", 0},
      {"pin device error", h_create_state_machine_pin, debit_swipe, "pin",
       reply(KD_RESULT_DEVICE_ERROR, {{"error", "keypad locked"}}), H_ERRCODE_DEVICE_ERROR,
       "Failure - PIN: (DEVICE_ERROR) keypad locked", "error", 0},
      {"pin error with an empty text", h_create_state_machine_pin, debit_swipe, "pin",
       reply(KD_RESULT_GENERICFAIL, {{"error", ""}}), H_ERRCODE_DEVICE_ERROR,
       "Failure - PIN: (GENERICFAIL) GENERICFAIL", "error", 0},
      {"zip correction is a failure", h_create_state_machine_device_reqzip, credit_swipe, "input",
       reply(KD_RESULT_CORRECTION, {{"error", "cleared"}}), H_ERRCODE_DEVICE_ERROR,
       "Failure - Zip: (CORRECTION) cleared", "error", 0},
      {"zip timeout", h_create_state_machine_device_reqzip, credit_swipe, "input",
       reply(KD_RESULT_TIMEOUT), H_ERRCODE_TIMEOUT, "Timeout waiting for zip entry", "error", 0},
      {"zip cancel", h_create_state_machine_device_reqzip, credit_swipe, "input",
       reply(KD_RESULT_CANCEL), H_ERRCODE_CANCELED, "Canceled", "error", 0},
      {"amount confirmation correction is a failure", h_create_state_machine_confirmamount,
       credit_swipe, "confirm", reply(KD_RESULT_CORRECTION, {{"error", "back"}}),
       H_ERRCODE_DEVICE_ERROR, "Failure - Amount Confirmation: (CORRECTION) back", "error", 0},
      {"amount confirmation timeout", h_create_state_machine_confirmamount, credit_swipe, "confirm",
       reply(KD_RESULT_TIMEOUT), H_ERRCODE_TIMEOUT, "Timeout waiting for amount confirmation",
       "error", 0},
      {"amount confirmation cancel", h_create_state_machine_confirmamount, credit_swipe, "confirm",
       reply(KD_RESULT_CANCEL), H_ERRCODE_CANCELED, "Canceled", "error", 0},
      {"amount refused", h_create_state_machine_confirmamount, credit_swipe, "confirm",
       reply(KD_RESULT_SUCCESS, {{"confirmed", "false"}}), H_ERRCODE_CANCELED, "Canceled", "error",
       0},
      {"amount confirmed", h_create_state_machine_confirmamount, credit_swipe, "confirm",
       reply(KD_RESULT_SUCCESS, {{"confirmed", "true"}}), H_ERRCODE_FAILURE_INITIAL, nullptr,
       "done", 0},
      {"food correction", h_create_state_machine_confirmfood, credit_swipe, "confirm",
       reply(KD_RESULT_CORRECTION), H_ERRCODE_FAILURE_INITIAL, nullptr, "done", 1},
      {"food refused", h_create_state_machine_confirmfood, credit_swipe, "confirm",
       reply(KD_RESULT_SUCCESS, {{"confirmed", "no"}}), H_ERRCODE_CANCELED, "Canceled", "error", 0},
      {"food cancel", h_create_state_machine_confirmfood, credit_swipe, "confirm",
       reply(KD_RESULT_CANCEL), H_ERRCODE_CANCELED, "Canceled", "error", 0},
      {"food error", h_create_state_machine_confirmfood, credit_swipe, "confirm",
       reply(KD_RESULT_NOTOPEN, {{"error", "gone"}}), H_ERRCODE_DEVICE_ERROR,
       "Failure - Confirm Food: (NOTOPEN) gone", "error", 0},
      {"food timeout", h_create_state_machine_confirmfood, credit_swipe, "confirm",
       reply(KD_RESULT_TIMEOUT), H_ERRCODE_TIMEOUT, "Timeout waiting for food amount confirmation",
       "error", 0},
      {"retry confirmed on the cancel key", h_create_state_machine_confirmretry, pin_decline,
       "confirm", reply(KD_RESULT_CANCEL, {{"confirmed", "true"}}), H_ERRCODE_FAILURE_INITIAL,
       nullptr, "done", 0},
      {"retry refused leaves the decline", h_create_state_machine_confirmretry, pin_decline,
       "confirm", reply(KD_RESULT_SUCCESS, {{"confirmed", "false"}}), H_ERRCODE_FAILURE_INITIAL,
       nullptr, "error", 0},
      {"retry correction", h_create_state_machine_confirmretry, pin_decline, "confirm",
       reply(KD_RESULT_CORRECTION), H_ERRCODE_FAILURE_INITIAL, nullptr, "done", 1},
      {"retry timeout", h_create_state_machine_confirmretry, pin_decline, "confirm",
       reply(KD_RESULT_TIMEOUT), H_ERRCODE_TIMEOUT, "Timeout waiting for retry confirmation",
       "error", 0},
      {"retry error", h_create_state_machine_confirmretry, pin_decline, "confirm",
       reply(KD_RESULT_GENERICFAIL, {{"error", "x"}}), H_ERRCODE_DEVICE_ERROR,
       "Failure - Confirm Retry: (GENERICFAIL) x", "error", 0},
      {"security code timeout", h_create_state_machine_seccode, gift_with_pin, "pin",
       reply(KD_RESULT_TIMEOUT), H_ERRCODE_TIMEOUT, "Timeout waiting for security code entry",
       "error", 0},
      {"security code error", h_create_state_machine_seccode, gift_with_pin, "pin",
       reply(KD_RESULT_DEVICE_ERROR, {{"error", "e"}}), H_ERRCODE_DEVICE_ERROR,
       "Failure - Security code: (DEVICE_ERROR) e", "error", 0},
      {"tip timeout", h_create_state_machine_tip, restaurant, "select_amount",
       reply(KD_RESULT_TIMEOUT), H_ERRCODE_TIMEOUT, "Timeout waiting for tip entry", "error", 0},
      {"tip error", h_create_state_machine_tip, restaurant, "select_amount",
       reply(KD_RESULT_GENERICFAIL, {{"error", "t"}}), H_ERRCODE_DEVICE_ERROR,
       "Failure - Tip: (GENERICFAIL) t", "error", 0},
      {"tip correction goes on", h_create_state_machine_tip, restaurant, "select_amount",
       reply(KD_RESULT_CORRECTION), H_ERRCODE_FAILURE_INITIAL, nullptr, "done", 1},
      {"tip cancel is no tip", h_create_state_machine_tip, restaurant, "select_amount",
       reply(KD_RESULT_CANCEL), H_ERRCODE_FAILURE_INITIAL, nullptr, "done", 0},
      {"cash back timeout", h_create_state_machine_cashback, debit_swipe, "select_amount",
       reply(KD_RESULT_TIMEOUT), H_ERRCODE_TIMEOUT, "Timeout waiting for cashback entry", "error",
       0},
      {"cash back error", h_create_state_machine_cashback, debit_swipe, "select_amount",
       reply(KD_RESULT_GENERICFAIL, {{"error", "c"}}), H_ERRCODE_DEVICE_ERROR,
       "Failure - Cash Back: (GENERICFAIL) c", "error", 0},
      {"cash back correction", h_create_state_machine_cashback, debit_swipe, "select_amount",
       reply(KD_RESULT_CORRECTION), H_ERRCODE_FAILURE_INITIAL, nullptr, "done", 1},
      {"cash back cancel is none", h_create_state_machine_cashback, debit_swipe, "select_amount",
       reply(KD_RESULT_CANCEL), H_ERRCODE_FAILURE_INITIAL, nullptr, "done", 0},
  };
  Ops ops;
  // Several prompts share an operation, for example PIN and security code both use "pin". Their
  // answers go into one queue in table order, so the loop below must run the rows in that same
  // order.
  for (const Case& c : cases) ops[c.op].queue.push_back(c.answer);
  open_device(ops);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t asked = scripted::calls_of(c.op).size();
    const Reply r = run_prompt(kSale, c.make(), c.setup);
    // Exactly one question per row is required. A prompt that was skipped would leave its answer
    // in the queue, and each later row on that operation would receive the wrong one.
    EXPECT_EQ(scripted::calls_of(c.op).size(), asked + 1) << "the device was not asked";
    EXPECT_EQ(r.result, c.result) << pair_of(r, "verbiage");
    if (c.verbiage) EXPECT_EQ(pair_of(r, "verbiage"), c.verbiage);
    EXPECT_EQ(pair_of(r, "t_end"), c.end);
    EXPECT_EQ(pair_of(r, "t_correction"), std::to_string(c.correction));
  }
}

// With "t_busy" in the request the device is occupied when the prompt tries to start its own
// operation. Most prompts then end with a device error that names OPRUNNING, whereas the food and
// retry confirmations let the transaction go on with its result unchanged.
TEST_F(Prompts, OperationThatDoesNotStartFailsOrIsSkipped) {
  struct Case {
    const char* name;
    K_state_machine_t* (*make)();
    void (*setup)(h_txn_t*);
    const char* op;
    int result;
    const char* verbiage;
  };
  const Case cases[] = {
      {"tip", h_create_state_machine_tip, restaurant, "select_amount", H_ERRCODE_DEVICE_ERROR,
       "Request Failure - Tip: OPRUNNING"},
      {"cash back", h_create_state_machine_cashback, debit_swipe, "select_amount",
       H_ERRCODE_DEVICE_ERROR, "Request Failure - Cash Back: OPRUNNING"},
      {"amount confirmation", h_create_state_machine_confirmamount, credit_swipe, "confirm",
       H_ERRCODE_DEVICE_ERROR, "Requet Failure - Amount Confirmation: OPRUNNING"},
      {"zip", h_create_state_machine_device_reqzip, credit_swipe, "input", H_ERRCODE_DEVICE_ERROR,
       "Request Failure - Zip: OPRUNNING"},
      {"pin", h_create_state_machine_pin, debit_swipe, "pin", H_ERRCODE_DEVICE_ERROR,
       "Request Failure - PIN: OPRUNNING"},
      {"security code", h_create_state_machine_seccode, gift_with_pin, "pin",
       H_ERRCODE_DEVICE_ERROR, "Request Failure - Security code: OPRUNNING"},
      // The confirmations of the food amount and of a retry are skipped.
      {"food", h_create_state_machine_confirmfood, credit_swipe, "confirm",
       H_ERRCODE_FAILURE_INITIAL, nullptr},
      {"retry", h_create_state_machine_confirmretry, pin_decline, "confirm",
       H_ERRCODE_FAILURE_INITIAL, nullptr},
  };
  open_device();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = run_prompt(std::string(kSale) + ";t_busy=1", c.make(), c.setup);
    EXPECT_EQ(r.result, c.result) << pair_of(r, "verbiage");
    if (c.verbiage) EXPECT_EQ(pair_of(r, "verbiage"), c.verbiage);
    // The verbiage column also tells the two groups apart: a row with a text must end in an error,
    // and a row without one must end as done.
    EXPECT_EQ(pair_of(r, "t_end"), c.verbiage ? "error" : "done");
    // The device double records no call for an operation that was refused at the start, so the
    // prompt's own operation must not appear at all.
    EXPECT_TRUE(scripted::calls_of(c.op).empty());
  }
}

// ---- Tip ----

TEST_F(Prompts, TipIsAPercentOfTheEligibleAmountRoundedDownOrTheChosenAmount) {
  // A percentage is taken of the tip eligible amount when there is one, otherwise of the sale
  // amount, and the rest below a cent is dropped: 15% of 10.01 is 1.5015 and gives 1.50, and 20%
  // of 8.00 gives 1.60. A chosen amount arrives in cents, so "5" becomes 0.05. An empty or missing
  // amount leaves the tip empty instead of 0.00.
  struct Case {
    const char* request;
    std::map<std::string, std::string> answer;
    const char* tip;
  };
  const Case cases[] = {
      {"action=sale;amount=10.01", {{"percent", "15"}}, "1.50"},
      {"action=sale;amount=10.00;h_tipeligibleamount=8.00", {{"percent", "20"}}, "1.60"},
      {"action=sale;amount=10.00", {{"percent", "12.5"}}, "1.25"},
      {"action=sale;amount=10.00", {{"amount", "250"}}, "2.50"},
      {"action=sale;amount=10.00", {{"amount", "5"}}, "0.05"},
      {"action=sale;amount=10.00", {{"amount", ""}}, ""},
      {"action=sale;amount=10.00", {}, ""},
  };
  std::vector<scripted::Answer> queue;
  for (const Case& c : cases) queue.push_back(reply(KD_RESULT_SUCCESS, c.answer));
  open_device(answers("select_amount", queue));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Reply r = run_prompt(c.request, h_create_state_machine_tip(), restaurant);
    EXPECT_EQ(pair_of(r, "t_end"), "done") << pair_of(r, "verbiage");
    EXPECT_EQ(pair_of(r, "t_tip"), c.tip);
  }
  // The first call belongs to the first row, so its 10.01 reaches the device in cents as 1001.
  const scripted::Call call = scripted::calls_of("select_amount").front();
  EXPECT_EQ(call.args.at("type"), std::to_string(KD_AMOUNT_TYPE_TIP));
  EXPECT_EQ(call.args.at("amount"), "1001");
}

// Each row starts from a restaurant sale that would be asked and breaks a single condition, in the
// request, in the transaction or in the capabilities. The prompt must then end normally without a
// tip and without a call to the device.
TEST_F(Prompts, TipIsOnlyAskedOfASaleInATippingMerchantOnACapableDevice) {
  struct Case {
    const char* name;
    const char* request;
    void (*change)(h_txn_t*);
    uint32_t caps;
  };
  const Case cases[] = {
      {"window only", "action=sale;amount=1.00;h_flags=guionly", nullptr, kAllCaps},
      {"not a sale", "action=return;amount=1.00", nullptr, kAllCaps},
      {"examount given", "action=sale;amount=1.00;examount=0.50", nullptr, kAllCaps},
      {"ebt food sale", "action=ebtfssale;amount=1.00", nullptr, kAllCaps},
      {"no tip flag", "action=sale;amount=1.00;h_flags=notip", nullptr, kAllCaps},
      {"no amount selection", "action=sale;amount=1.00", nullptr, kAllCaps & ~kSelect},
      {"mail order merchant", "action=sale;amount=1.00",
       [](h_txn_t* t) { t->merchinfo->industry = 4; }, kAllCaps},
      {"no tip percent", "action=sale;amount=1.00",
       [](h_txn_t* t) { K_hash_dict_remove(t->merchinfo->amounts.get(), "tippercent"); }, kAllCaps},
      {"ebt food card", "action=sale;amount=1.00",
       [](h_txn_t* t) { t->card_class = H_CARDCLASS_EBTFS; }, kAllCaps},
  };
  open_device();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = run_prompt(
        c.request, h_create_state_machine_tip(),
        [&c](h_txn_t* t) {
          // The restaurant is set up first, otherwise it would put back what the row's change
          // removed.
          restaurant(t);
          if (c.change) c.change(t);
        },
        c.caps);
    EXPECT_EQ(pair_of(r, "t_end"), "done");
    EXPECT_EQ(pair_of(r, "t_tip"), "");
  }
  EXPECT_TRUE(scripted::calls_of("select_amount").empty());
  // The retail merchant is asked.
  run_prompt("action=sale;amount=1.00", h_create_state_machine_tip(), [](h_txn_t* t) {
    restaurant(t);
    t->merchinfo->industry = 1;
  });
  // This run shows that the shared setup does lead to a question. Without it, a setup that could
  // never be asked would let all the rows above pass for the wrong reason.
  EXPECT_EQ(scripted::calls_of("select_amount").size(), 1u);
}

TEST_F(Prompts, StandaloneTipRefusesBadRequestsAndAnswersTheTip) {
  // Unlike the tip inside a sale, this machine reports refusals through the result and verbiage of
  // the reply and still ends as done. No tip is reported as "0.00" here and not as an empty
  // string. Only the last two rows reach the device, so the two scripted answers belong to them:
  // 20% of 10.00 gives 2.00, and an empty amount gives 0.00.
  struct Case {
    const char* request;
    bool tippercent;
    uint32_t caps;
    int result;
    const char* verbiage;
    const char* tip;  // "h_tip" of the reply
  };
  const Case cases[] = {
      {"amount=10.00", true, kAllCaps & ~kSelect, H_ERRCODE_ACTION_NOT_SUPPORTED,
       "Device cannot request tip", "<none>"},
      {"amount=10.00;examount=1.00", true, kAllCaps, H_ERRCODE_FAILURE,
       "examount cannot be specified", "<none>"},
      {"action=sale", true, kAllCaps, H_ERRCODE_FAILURE, "amount must be specified", "<none>"},
      {"amount=10.00", false, kAllCaps, H_ERRCODE_FAILURE, "Merchant tip percent not configured",
       "<none>"},
      {"amount=10.00", true, kAllCaps, H_ERRCODE_SUCCESS, "Response received", "2.00"},
      {"amount=10.00", true, kAllCaps, H_ERRCODE_SUCCESS, "Response received", "0.00"},
  };
  open_device(answers("select_amount", {reply(KD_RESULT_SUCCESS, {{"percent", "20"}}),
                                        reply(KD_RESULT_SUCCESS, {{"amount", ""}})}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verbiage);
    const Reply r = run_prompt(
        c.request, h_create_state_machine_tip_standalone(),
        [&c](h_txn_t* t) {
          if (c.tippercent) K_hash_dict_insert(t->merchinfo->amounts.get(), "tippercent", "20");
        },
        c.caps);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(pair_of(r, "verbiage"), c.verbiage);
    EXPECT_EQ(pair_of(r, "h_tip"), c.tip);
    EXPECT_EQ(pair_of(r, "t_end"), "done");
    // These requests carry no action of their own. After a successful answer the machine must have
    // put "sale" into the request.
    if (c.result == H_ERRCODE_SUCCESS) EXPECT_EQ(pair_of(r, "t_req_action"), "sale");
  }
}

// ---- Cash back ----

TEST_F(Prompts, ChipCashBackFollowsTheCardholderVerificationResults) {
  // For a chip card, cash back is offered only if the terminal allows it and the cardholder was
  // verified by PIN. The method is in the first byte of tag 9F34, of which the low six bits count:
  // 42 and C2 both give 02, online PIN. Over the contact interface offline PIN counts too, but
  // over contactless only online PIN does. A swiped card is asked whatever the terminal setting
  // is.
  struct Case {
    const char* name;
    // The rows use four values: 0 for a swipe, 0x1 for a contact chip, 0x40 for a tap without chip
    // data and 0x41 for a contactless chip.
    uint32_t entry;   // entry_flags
    const char* cvm;  // 9F34; NULL: no tag
    bool terminal_allows;
    bool asked;
  };
  const Case cases[] = {
      {"swipe", 0, nullptr, false, true},
      {"tap without chip", 0x40, nullptr, true, false},
      {"contact signature", 0x1, "5E0300", true, false},
      {"contact online pin", 0x1, "420300", true, true},
      {"contact offline plain pin", 0x1, "410302", true, true},
      {"contact offline enciphered pin", 0x1, "440302", true, true},
      {"contact pin and signature", 0x1, "030000", true, true},
      {"contact enciphered pin and signature", 0x1, "050000", true, true},
      {"high bits ignored", 0x1, "C20300", true, true},
      {"not performed", 0x1, "3F0000", true, false},
      {"all zero", 0x1, "000000", true, false},
      {"no results", 0x1, nullptr, true, false},
      {"terminal does not allow cash back", 0x1, "420300", false, false},
      {"contactless online pin", 0x41, "420300", true, true},
      {"contactless offline pin", 0x41, "410302", true, false},
      {"contactless offline enciphered pin", 0x41, "440302", true, false},
  };
  // The queue is left empty, so this one answer serves every call. Its empty amount means no cash
  // back, which ends the prompt after a single question and keeps the count at 0 or 1 per row.
  open_device(Ops{{"select_amount", {{}, reply(KD_RESULT_SUCCESS, {{"amount", ""}})}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = scripted::calls_of("select_amount").size();
    run_prompt("action=sale;amount=10.00", h_create_state_machine_cashback(), [&c](h_txn_t* t) {
      debit_swipe(t);
      t->entry_flags = c.entry;
      if (c.terminal_allows) t->keys_loaded |= H_KEYS_LOADED_CASHBACK_ALLOWED;
      // Chip data as tag, length and value in hex: 9F02 holds the amount of 10.00 in 6 bytes and
      // 9F33 follows with 3 bytes. The length in "9F3403" is fixed at 3, so a `cvm` in the table
      // must be exactly six hex digits.
      const std::string icc = std::string("9F02060000000010009F3303E0F8C8") +
                              (c.cvm ? std::string("9F3403") + c.cvm : "");
      h_enc_dict_insert(t->card_entry.get(), "icc", icc.c_str());
    });
    EXPECT_EQ(scripted::calls_of("select_amount").size() - before, c.asked ? 1u : 0u);
  }
}

// An amount above the maximum shows a message and brings the question back until the answer fits;
// the maximum itself is accepted. With a limit of 50.00 the answers 60.00 and 70.00 are turned
// down and 50.00 is taken, which makes three questions and two messages. A missing or zero maximum
// means 100.00.
TEST_F(Prompts, CashBackAboveTheMaximumShowsTheLimitAndAsksAgain) {
  struct Case {
    const char* name;
    const char* max;  // NULL: none
    std::vector<const char*> amounts;
    const char* cashback;
  };
  const Case cases[] = {
      {"within the default maximum", nullptr, {"2000"}, "20.00"},
      {"default maximum is 100.00", nullptr, {"10001", "10000"}, "100.00"},
      {"zero maximum reads as the default", "0", {"10000"}, "100.00"},
      {"merchant maximum", "50.00", {"6000", "7000", "5000"}, "50.00"},
      {"no amount", "50.00", {""}, ""},
  };
  std::vector<scripted::Answer> queue;
  // The amounts of all rows form one queue. A row that asked too often or too seldom would shift
  // the answers of the rows after it, which is why the number of questions is checked for each
  // row.
  for (const Case& c : cases)
    for (const char* a : c.amounts) queue.push_back(reply(KD_RESULT_SUCCESS, {{"amount", a}}));
  open_device(answers("select_amount", queue));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t asked = scripted::calls_of("select_amount").size();
    const size_t shown = scripted::calls_of("display_string").size();
    const Reply r =
        run_prompt("action=sale;amount=10.00", h_create_state_machine_cashback(), [&c](h_txn_t* t) {
          debit_swipe(t);
          if (c.max) K_hash_dict_insert(t->merchinfo->amounts.get(), "cashbackmax", c.max);
        });
    EXPECT_EQ(pair_of(r, "t_end"), "done") << pair_of(r, "verbiage");
    EXPECT_EQ(pair_of(r, "t_cashback"), c.cashback);
    EXPECT_EQ(scripted::calls_of("select_amount").size() - asked, c.amounts.size());
    const auto displays = scripted::calls_of("display_string");
    // Every answer but the last is above the limit, so there is one message fewer than there are
    // amounts. This relies on each row having at least one amount.
    ASSERT_EQ(displays.size() - shown, c.amounts.size() - 1);
    for (size_t i = shown; i < displays.size(); ++i)
      EXPECT_EQ(displays[i].args.at("text"), "CASHBACK MAX EXCEEDED");
  }
  const scripted::Call first = scripted::calls_of("select_amount").front();
  EXPECT_EQ(first.args.at("type"), std::to_string(KD_AMOUNT_TYPE_CASHBACK));
  EXPECT_EQ(first.args.at("amount"), "1000");
}

TEST_F(Prompts, CashBackIsOnlyAskedOfADebitSaleAboveThePurchaseMinimum) {
  struct Case {
    const char* name;
    const char* request;
    void (*change)(h_txn_t*);
    uint32_t caps;
  };
  const Case cases[] = {
      {"credit card", "action=sale;amount=10.00",
       [](h_txn_t* t) { t->card_class = H_CARDCLASS_CREDIT; }, kAllCaps},
      {"not a sale", "action=return;amount=10.00", nullptr, kAllCaps},
      {"amount given", "action=sale;amount=10.00;cashbackamount=5.00", nullptr, kAllCaps},
      {"no cash back flag", "action=sale;amount=10.00;h_flags=nocashback", nullptr, kAllCaps},
      {"no amount selection", "action=sale;amount=10.00", nullptr, kAllCaps & ~kSelect},
      {"merchant without cash back", "action=sale;amount=10.00",
       [](h_txn_t* t) { K_hash_dict_remove(t->merchinfo->amounts.get(), "cashback"); }, kAllCaps},
      {"restaurant", "action=sale;amount=10.00", [](h_txn_t* t) { t->merchinfo->industry = 8; },
       kAllCaps},
      {"below the purchase minimum", "action=sale;amount=10.00",
       [](h_txn_t* t) {
         K_hash_dict_insert(t->merchinfo->amounts.get(), "cashback_purchmin", "10.01");
       },
       kAllCaps},
  };
  open_device();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_prompt(
        c.request, h_create_state_machine_cashback(),
        [&c](h_txn_t* t) {
          // The debit setup runs first so that a row can take back the card class or the cash back
          // permission it has just set.
          debit_swipe(t);
          if (c.change) c.change(t);
        },
        c.caps);
  }
  EXPECT_TRUE(scripted::calls_of("select_amount").empty());
  // EBT cash, a grocery merchant and a purchase at its minimum are asked.
  run_prompt("action=sale;amount=10.00", h_create_state_machine_cashback(), [](h_txn_t* t) {
    debit_swipe(t);
    // One run covers three limits together, so if the count below is wrong, any of the card class,
    // the industry or the purchase minimum may be the cause.
    t->card_class = H_CARDCLASS_EBTCB;
    t->merchinfo->industry = 0x40;
    K_hash_dict_insert(t->merchinfo->amounts.get(), "cashback_purchmin", "10.00");
  });
  EXPECT_EQ(scripted::calls_of("select_amount").size(), 1u);
}

// ---- Confirmations ----

TEST_F(Prompts, AmountConfirmationShowsTheTotal) {
  // The standing answer confirms with "yes", where other tests use "true"; both are accepted. The
  // question shows the amount with the tip added, so 10.00 with a tip of 1.50 asks for $11.50 and
  // passes 1150 cents. A zero or missing amount, or a device that cannot confirm, ends the prompt
  // without a question.
  open_device(Ops{{"confirm", {{}, reply(KD_RESULT_SUCCESS, {{"confirmed", "yes"}})}}});
  struct Case {
    const char* request;
    const char* tip;
    uint32_t caps;
    const char* message;  // NULL: not asked
    const char* amount;
  };
  const Case cases[] = {
      {"action=sale;amount=10.00", "", kAllCaps, "AMOUNT OK? $10.00", "1000"},
      {"action=sale;amount=10.00", "1.50", kAllCaps, "AMOUNT OK? $11.50", "1150"},
      {"action=sale;amount=0.00", "", kAllCaps, nullptr, nullptr},
      {"action=sale", "", kAllCaps, nullptr, nullptr},
      {"action=sale;amount=10.00", "", kAllCaps & ~KD_CAP_CONFIRM, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const size_t before = scripted::calls_of("confirm").size();
    const Reply r = run_prompt(
        c.request, h_create_state_machine_confirmamount(), [&c](h_txn_t* t) { t->tip = c.tip; },
        c.caps);
    EXPECT_EQ(pair_of(r, "t_end"), "done");
    // A confirmed amount does not decide the transaction, so the result keeps its initial value
    // for the steps that follow.
    EXPECT_EQ(r.result, H_ERRCODE_FAILURE_INITIAL);
    const auto calls = scripted::calls_of("confirm");
    // This has to stop the test on a mismatch, because the last call is read below and there may
    // be none.
    ASSERT_EQ(calls.size() - before, c.message ? 1u : 0u);
    if (c.message) {
      EXPECT_EQ(calls.back().args.at("message"), c.message);
      EXPECT_EQ(calls.back().args.at("long_message"), "");
      EXPECT_EQ(calls.back().args.at("amount"), c.amount);
    }
  }
}

// The text shows the food amount, 4.00, while the amount passed with it remains the full 10.00 of
// the sale. With a food amount of zero or none at all nothing is asked, so the number of calls is
// still 1 at the end.
TEST_F(Prompts, FoodAmountConfirmationShowsTheFoodAmount) {
  open_device(Ops{{"confirm", {{}, reply(KD_RESULT_SUCCESS, {{"confirmed", "true"}})}}});
  Reply r = run_prompt("action=sale;amount=10.00;h_foodamount=4.00",
                       h_create_state_machine_confirmfood());
  EXPECT_EQ(pair_of(r, "t_end"), "done");
  ASSERT_EQ(scripted::calls_of("confirm").size(), 1u);
  EXPECT_EQ(scripted::calls_of("confirm")[0].args.at("message"), "FOOD AMOUNT $4.00");
  EXPECT_EQ(scripted::calls_of("confirm")[0].args.at("amount"), "1000");
  for (const char* request :
       {"action=sale;amount=10.00;h_foodamount=0.00", "action=sale;amount=10.00"}) {
    SCOPED_TRACE(request);
    r = run_prompt(request, h_create_state_machine_confirmfood());
    EXPECT_EQ(pair_of(r, "t_end"), "done");
  }
  EXPECT_EQ(scripted::calls_of("confirm").size(), 1u);
}

// The question is at most 23 characters long: the suffix " -RETRY?" takes 8, which leaves 15 for
// the text. "EXACTLY FIFTEEN" fits whole, and a longer text is cut to its first 15 characters so
// that the suffix survives. The text is the print data if there is any, then the verbiage, and
// otherwise "PIN ERROR" for classes 2 and 5 or "ERROR" for class 4.
TEST_F(Prompts, RetryQuestionKeepsItsSuffixWhole) {
  struct Case {
    const char* name;
    uint32_t retry_class;
    const char* printdata;  // NULL: none
    const char* verbiage;
    const char* question;
  };
  const Case cases[] = {
      {"short verbiage", 2, nullptr, "DECLINED", "DECLINED -RETRY?"},
      {"long verbiage is cut", 4, nullptr, "INSUFFICIENT FUNDS AVAILABLE",
       "INSUFFICIENT FU -RETRY?"},
      {"verbiage that just fits", 4, nullptr, "EXACTLY FIFTEEN", "EXACTLY FIFTEEN -RETRY?"},
      {"print data first", 5, "CALL ISSUER", "DECLINED", "CALL ISSUER -RETRY?"},
      {"pin decline without text", 2, nullptr, nullptr, "PIN ERROR -RETRY?"},
      {"pin class 5 without text", 5, nullptr, nullptr, "PIN ERROR -RETRY?"},
      {"other decline without text", 4, nullptr, nullptr, "ERROR -RETRY?"},
      {"class 6 asks", 6, nullptr, "DECLINED", "DECLINED -RETRY?"},
  };
  open_device(Ops{{"confirm", {{}, reply(KD_RESULT_SUCCESS, {{"confirmed", "true"}})}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = run_prompt(kSale, h_create_state_machine_confirmretry(), [&c](h_txn_t* t) {
      t->retry_class = c.retry_class;
      // These stand for what an earlier decline left in the response. They can be inserted because
      // run_prompt creates the response before it calls the setup.
      if (c.printdata) K_hash_dict_insert(t->response.get(), "printdata", c.printdata);
      if (c.verbiage) K_hash_dict_insert(t->response.get(), "verbiage", c.verbiage);
    });
    EXPECT_EQ(pair_of(r, "t_end"), "done");
    EXPECT_EQ(scripted::calls_of("confirm").back().args.at("message"), c.question);
    // The message was just found equal to this text, so the limit checked on the table holds for
    // what the device was given.
    EXPECT_LE(strlen(c.question), 23u);
  }
}

// When the question cannot be asked, classes 2 and 5 become 1, while 3 and 6 stay as they are.
// Classes 0, 1 and 3 are not asked about even on a device that can confirm, and do not change
// either.
TEST_F(Prompts, RetryWithoutAQuestionSettlesTheClass) {
  struct Case {
    uint32_t caps;
    const char* flags;
    uint32_t before;
    uint32_t after;
  };
  const Case cases[] = {
      {kAllCaps & ~KD_CAP_CONFIRM, "", 2, 1},
      {kAllCaps & ~KD_CAP_CONFIRM, "", 3, 3},
      {kAllCaps & ~KD_CAP_CONFIRM, "", 6, 6},
      {kAllCaps, ";h_flags=guionly", 5, 1},
      {kAllCaps, "", 0, 0},
      {kAllCaps, "", 1, 1},
      {kAllCaps, "", 3, 3},
  };
  open_device();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + c.flags);
    const Reply r = run_prompt(
        std::string("action=sale;amount=1.00") + c.flags, h_create_state_machine_confirmretry(),
        [&c](h_txn_t* t) { t->retry_class = c.before; }, c.caps);
    EXPECT_EQ(pair_of(r, "t_end"), "done");
    EXPECT_EQ(pair_of(r, "t_retry_class"), std::to_string(c.after));
  }
  EXPECT_TRUE(scripted::calls_of("confirm").empty());
}

// ---- Zip code ----

TEST_F(Prompts, ZipIsAskedForAnAddressCheckOfASwipedCreditCard) {
  // The first run meets all the conditions and is asked once. Each row then breaks one of them, so
  // the total must still be 1 at the end. A zip code that is already in the card entry counts as
  // answered.
  open_device(Ops{{"input", {{}, reply(KD_RESULT_SUCCESS, {{"input", "98101"}})}}});
  Reply r = run_prompt(kSale, h_create_state_machine_device_reqzip(), credit_swipe);
  EXPECT_EQ(pair_of(r, "t_end"), "done");
  EXPECT_EQ(pair_of(r, "t_zip"), "98101");
  ASSERT_EQ(scripted::calls_of("input").size(), 1u);
  EXPECT_EQ(scripted::calls_of("input")[0].args.at("type"), std::to_string(KD_INPUTTYPE_ZIP));
  struct Case {
    const char* name;
    const char* request;
    void (*setup)(h_txn_t*);
    uint32_t caps;
  };
  const Case cases[] = {
      {"no avs flag", "action=sale;amount=1.00", credit_swipe, kAllCaps},
      {"keyed", "action=sale;amount=1.00;h_flags=avs|key", credit_swipe, kAllCaps},
      {"no free-form entry", kSale, credit_swipe, kAllCaps & ~KD_CAP_FREEFORM},
      {"debit", kSale, debit_swipe, kAllCaps},
      {"zip already entered", kSale,
       [](h_txn_t* t) {
         // The card entry is created by credit_swipe, so the zip can only be added after it.
         credit_swipe(t);
         h_enc_dict_insert(t->card_entry.get(), "zip", "10001");
       },
       kAllCaps},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r = run_prompt(c.request, h_create_state_machine_device_reqzip(), c.setup, c.caps);
    EXPECT_EQ(pair_of(r, "t_end"), "done");
  }
  EXPECT_EQ(scripted::calls_of("input").size(), 1u);
}

// ---- PIN and security code ----

TEST_F(Prompts, PinIsKeptOnlyInTheEncryptedCardEntry) {
  // The device's answer has to end up in the card entry and nowhere else. The "t_" report confirms
  // that the PIN block was kept, and the searches below confirm that neither the reply nor the log
  // carries it.
  open_device(
      Ops{{"pin", {{}, reply(KD_RESULT_SUCCESS, {{"pin", kPinBlock}, {"ksn", "FFFF01"}})}}});
  struct Case {
    // This merchant setting picks the kind of PIN key: 0 asks the device for DUKPT and 1 for
    // master/session.
    int mac_ms_required;
    KD_pin_type_t type;
  };
  for (const Case& c : {Case{0, KD_PIN_TYPE_DUKPT}, Case{1, KD_PIN_TYPE_MASTERSESSION}}) {
    SCOPED_TRACE(c.type);
    const Reply r = run_prompt(kSale, h_create_state_machine_pin(), [&c](h_txn_t* t) {
      debit_swipe(t);
      t->mac_ms_required = c.mac_ms_required;
    });
    EXPECT_EQ(pair_of(r, "t_end"), "done") << pair_of(r, "verbiage");
    EXPECT_EQ(pair_of(r, "t_pin_kept"), "yes");
    EXPECT_EQ(pair_of(r, "t_ksn"), "FFFF01");
    const scripted::Call call = scripted::calls_of("pin").back();
    EXPECT_EQ(call.args.at("account"), kPan);
    EXPECT_EQ(call.args.at("type"), std::to_string(c.type));
    // All pairs are searched, including the ones the test's own report adds, since a value could
    // leak under a name nobody thought to check.
    for (const auto& [k, v] : r.pairs) EXPECT_EQ(v.find(kPinBlock), std::string::npos) << k;
  }
  EXPECT_FALSE(has(log(), kPinBlock));
  EXPECT_FALSE(has(log(), kPan));
}

// A debit card whose brand is not among the merchant's card types is refused before the device is
// asked, and so is a card without an account number. Both end with INVALID_USE. A chip read and a
// credit card need no PIN from this prompt, so it is skipped and the transaction goes on.
TEST_F(Prompts, PinIsRefusedForDebitBrandsTheMerchantLacksAndWithoutAccount) {
  struct Case {
    const char* name;
    void (*setup)(h_txn_t*);
    const char* verbiage;  // NULL: skipped without asking
  };
  const Case cases[] = {
      {"mastercard debit",
       [](h_txn_t* t) {
         debit_swipe(t);
         t->card_type = KC_CARDTYPE_MC;
         t->merchinfo->card_types = KC_CARDTYPE_VISA;
       },
       "Mastercard Debit not supported by merchant account"},
      {"visa debit",
       [](h_txn_t* t) {
         debit_swipe(t);
         t->merchinfo->card_types = KC_CARDTYPE_MC;
       },
       "Visa Debit not support by merchant account"},
      {"other debit",
       [](h_txn_t* t) {
         debit_swipe(t);
         t->card_type = KC_CARDTYPE_OTHERDEBIT;
         t->merchinfo->card_types = KC_CARDTYPE_VISA;
       },
       "Other Debit not supported by merchant account"},
      {"no account",
       [](h_txn_t* t) {
         debit_swipe(t);
         // The empty entry replaces the one made by debit_swipe, so the card stays a debit card
         // but its account can no longer be found.
         t->card_entry.reset(h_enc_dict_create());
       },
       "Account could not be determined and is required for pin"},
      {"chip read",
       [](h_txn_t* t) {
         debit_swipe(t);
         t->entry_flags = 0x1;
       },
       nullptr},
      {"credit card", credit_swipe, nullptr},
  };
  open_device();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = run_prompt(kSale, h_create_state_machine_pin(), c.setup);
    if (c.verbiage) {
      EXPECT_EQ(r.result, H_ERRCODE_INVALID_USE);
      EXPECT_EQ(pair_of(r, "verbiage"), c.verbiage);
      EXPECT_EQ(pair_of(r, "t_end"), "error");
    } else {
      EXPECT_EQ(pair_of(r, "t_end"), "done");
    }
  }
  EXPECT_TRUE(scripted::calls_of("pin").empty());
}

// The card class alone is not enough: the first run has a gift card without the flag and must not
// reach the device. The second adds the flag and is the only call. Its type tells the device to
// ask for a security code and not for a PIN.
TEST_F(Prompts, SecurityCodeIsAskedOnlyOfAGiftCardWithTheGiftPinFlag) {
  open_device(Ops{{"pin", {{}, reply(KD_RESULT_SUCCESS, {{"pin", "1234"}})}}});
  Reply r = run_prompt(kSale, h_create_state_machine_seccode(),
                       [](h_txn_t* t) { t->card_class = H_CARDCLASS_GIFT; });
  EXPECT_EQ(pair_of(r, "t_end"), "done");
  EXPECT_TRUE(scripted::calls_of("pin").empty());
  r = run_prompt(kSale, h_create_state_machine_seccode(), gift_with_pin);
  EXPECT_EQ(pair_of(r, "t_end"), "done");
  ASSERT_EQ(scripted::calls_of("pin").size(), 1u);
  EXPECT_EQ(scripted::calls_of("pin")[0].args.at("account"), "");
  EXPECT_EQ(scripted::calls_of("pin")[0].args.at("type"), std::to_string(KD_PIN_TYPE_SECCODE));
}

// ---- Signature ----

paysim::Scenario imageadd_answers(paysim::Act act) {
  // The scenario has a single rule, for the admin request that uploads an image, so a test chooses
  // only whether the server accepts the signature.
  paysim::Scenario s;
  paysim::Rule r;
  r.action = "admin";
  r.sub = "imageadd";
  r.act = act;
  s.rules.push_back(r);
  return s;
}

TEST_F(Prompts, CapturedSignatureIsSentWithTheTtid) {
  // The last argument keeps the real clock, because this test exchanges messages with the
  // simulated payment server.
  open_device(Ops{{"signature", {{}, reply(KD_RESULT_SUCCESS, {{"image", "SIGIMAGE"}})}}}, "",
              imageadd_answers(paysim::Act::kApprove), false);
  const Reply r = run_prompt(kSale, h_create_state_machine_signature(), approved_credit);
  EXPECT_EQ(pair_of(r, "t_end"), "done") << pair_of(r, "verbiage");
  EXPECT_EQ(pair_of(r, "t_signature"), "SIGIMAGE");
  // The captured flag stands for a signature the server has accepted, not just one drawn on the
  // device. That is why the client is not told to collect one.
  EXPECT_EQ(pair_of(r, "t_flowflags"), std::to_string(H_FLOWFLAG_SIGCAPTURED));
  EXPECT_EQ(pair_of(r, "h_need_signature"), "<none>");
  const auto sent = sim_requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().at("action"), "admin");
  EXPECT_EQ(sent.back().at("admin"), "imageadd");
  EXPECT_EQ(sent.back().at("image_type"), "signature");
  EXPECT_EQ(sent.back().at("ttid"), "1000001");
  EXPECT_EQ(sent.back().at("image"), "SIGIMAGE");
}

TEST_F(Prompts, SignatureTheServerRefusesIsLeftToTheClient) {
  open_device(Ops{{"signature", {{}, reply(KD_RESULT_SUCCESS, {{"image", "SIGIMAGE"}})}}}, "",
              imageadd_answers(paysim::Act::kDecline), false);
  const Reply r = run_prompt(kSale, h_create_state_machine_signature(), approved_credit);
  // The capture on the device worked, but the refused upload leaves the flag unset and the client
  // is asked to provide the signature.
  EXPECT_EQ(pair_of(r, "t_flowflags"), "0");
  EXPECT_EQ(pair_of(r, "h_need_signature"), "yes");
}

TEST_F(Prompts, RefusedSignatureReversesTheApproval) {
  // Only a timeout and a cancel count as the customer refusing, and both reverse the approval with
  // the reason CUSTOMERCANCEL. A device error or an empty image says nothing about the customer,
  // so the approval stays and the client is told to collect the signature.
  struct Case {
    const char* name;
    scripted::Answer answer;
    int result;
    const char* verbiage;
    int reversals;
    const char* need;
  };
  const Case cases[] = {
      {"timeout", reply(KD_RESULT_TIMEOUT), H_ERRCODE_TIMEOUT, "Signature not captured", 1,
       "<none>"},
      {"cancel", reply(KD_RESULT_CANCEL), H_ERRCODE_CANCELED, "Canceled", 1, "<none>"},
      {"device error", reply(KD_RESULT_GENERICFAIL), H_ERRCODE_FAILURE_INITIAL, nullptr, 0, "yes"},
      {"empty image", reply(KD_RESULT_SUCCESS), H_ERRCODE_FAILURE_INITIAL, nullptr, 0, "yes"},
  };
  std::vector<scripted::Answer> queue;
  for (const Case& c : cases) queue.push_back(c.answer);
  open_device(answers("signature", queue));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp clears the counter only once per test, so it has to be cleared again for each row.
    g_reversals = 0;
    const Reply r = run_prompt(kSale, h_create_state_machine_signature(), approved_credit);
    EXPECT_EQ(r.result, c.result);
    if (c.verbiage) EXPECT_EQ(pair_of(r, "verbiage"), c.verbiage);
    EXPECT_EQ(g_reversals, c.reversals);
    EXPECT_EQ(pair_of(r, "t_reversal_reason"), c.reversals ? "CUSTOMERCANCEL" : "");
    EXPECT_EQ(pair_of(r, "h_need_signature"), c.need);
    // Even a reversed approval ends as done here, unlike a cancel at the PIN or zip prompt, so the
    // outcome has to be read from the result.
    EXPECT_EQ(pair_of(r, "t_end"), "done");
  }
  // Nothing goes to the server in any row: no image was captured, and the reversal is the counting
  // one.
  EXPECT_TRUE(sim_requests().empty());
}

TEST_F(Prompts, IgnoredSignatureTimeoutLeavesTheApprovalAndTellsTheClient) {
  open_device(Ops{{"signature", {{}, reply(KD_RESULT_TIMEOUT)}}},
              "[halvani]\nsignaturetimeout=Ignore\n");
  // Confirms that the setting really was read. Otherwise a failure below could not be told apart
  // from a configuration that did not load.
  ASSERT_STREQ(h_settings_get_str(H_SETTINGS_HALVANI_SIGNATURETIMEOUT, ""), "Ignore");
  // With the setting at Ignore a timeout is handled like a failed capture: no reversal, and the
  // client collects the signature. The extra "h_signature_timeout" pair tells it why.
  const Reply r = run_prompt(kSale, h_create_state_machine_signature(), approved_credit);
  EXPECT_EQ(r.result, H_ERRCODE_FAILURE_INITIAL);
  EXPECT_EQ(pair_of(r, "h_need_signature"), "yes");
  EXPECT_EQ(pair_of(r, "h_signature_timeout"), "yes");
  EXPECT_EQ(g_reversals, 0);
}

// Starts from an approved credit swipe and varies one circumstance per row. The limit is in cents
// and the sale is 1000: a limit of 1000 still asks, while 1001 does not. Where no signature is
// called for, the client hears nothing; where one is needed but cannot be taken or sent from here,
// "h_need_signature" is "yes". For chip cards the verification method in the response decides.
TEST_F(Prompts, SignatureIsAskedOnlyWhenTheSaleCallsForIt) {
  struct Case {
    const char* name;
    const char* request;
    void (*change)(h_txn_t*);
    uint32_t caps;
    bool asked;
    const char* need;  // "h_need_signature"
  };
  const Case cases[] = {
      {"swiped credit at the limit", kSale, [](h_txn_t* t) { t->merchinfo->nosig_limit = 1000; },
       kAllCaps, true, "<none>"},
      {"below the general limit", kSale, [](h_txn_t* t) { t->merchinfo->nosig_limit = 1001; },
       kAllCaps, false, "<none>"},
      {"below the card type's limit", kSale,
       [](h_txn_t* t) { t->merchinfo->nosig_limits[KC_CARDTYPE_VISA] = 2500; }, kAllCaps, false,
       "<none>"},
      {"not approved", kSale, [](h_txn_t* t) { t->outcome = H_OUTCOME_DECLINED; }, kAllCaps, false,
       "<none>"},
      {"no ttid", kSale, [](h_txn_t* t) { t->ttid.clear(); }, kAllCaps, false, "<none>"},
      {"balance", "action=balanceinq;amount=10.00", nullptr, kAllCaps, false, "<none>"},
      {"card not present", "action=sale;amount=10.00;cardpresent=false", nullptr, kAllCaps, false,
       "<none>"},
      {"e-commerce", kSale, [](h_txn_t* t) { t->merchinfo->industry = 2; }, kAllCaps, false,
       "<none>"},
      {"debit swipe", kSale, [](h_txn_t* t) { t->card_class = H_CARDCLASS_DEBIT; }, kAllCaps, false,
       "<none>"},
      {"no signature flag", "action=sale;amount=10.00;h_flags=nosignature", nullptr, kAllCaps,
       false, "yes"},
      {"no signature flag in a merchant that never asks",
       "action=sale;amount=10.00;h_flags=nosignature",
       [](h_txn_t* t) { t->merchinfo->industry = 0x80; }, kAllCaps, false, "<none>"},
      {"device without signature", kSale, nullptr, kAllCaps & ~KD_CAP_SIGNATURE, false, "yes"},
      {"standin approval", kSale, [](h_txn_t* t) { t->standin_approved = 1; }, kAllCaps, false,
       "yes"},
      {"user may not send images", kSale,
       [](h_txn_t* t) { K_hash_dict_remove(t->merchinfo->admin_perms.get(), "imageadd"); },
       kAllCaps, false, "yes"},
      {"chip with signature cvm", kSale,
       [](h_txn_t* t) {
         t->entry_flags = 0x1;
         K_hash_dict_insert(t->response.get(), "rcpt_emv_cvm", "pinsig");
       },
       kAllCaps, true, "<none>"},
      {"chip debit pin bypass", kSale,
       [](h_txn_t* t) {
         // A chip debit card that bypassed its PIN has not been verified in any way, so it is
         // asked to sign. The next row has the same response but a credit card, and is not asked.
         t->entry_flags = 0x1;
         t->card_class = H_CARDCLASS_DEBIT;
         K_hash_dict_insert(t->response.get(), "rcpt_emv_cvm", "none");
         K_hash_dict_insert(t->response.get(), "rcpt_emv_pinbypass", "true");
       },
       kAllCaps, true, "<none>"},
      {"chip credit no cvm", kSale,
       [](h_txn_t* t) {
         t->entry_flags = 0x1;
         K_hash_dict_insert(t->response.get(), "rcpt_emv_cvm", "none");
         K_hash_dict_insert(t->response.get(), "rcpt_emv_pinbypass", "true");
       },
       kAllCaps, false, "<none>"},
      {"chip online pin", kSale,
       [](h_txn_t* t) {
         t->entry_flags = 0x1;
         K_hash_dict_insert(t->response.get(), "rcpt_emv_cvm", "onlinepin");
       },
       kAllCaps, false, "<none>"},
      {"chip signature suppressed", kSale,
       [](h_txn_t* t) {
         t->entry_flags = 0x1;
         // The merchant's flag wins over the chip's own method, which is "sig" in this row.
         t->merchinfo->flags.insert("emvsuppresssig");
         K_hash_dict_insert(t->response.get(), "rcpt_emv_cvm", "sig");
       },
       kAllCaps, false, "<none>"},
  };
  // The failure answers every call, so no image is produced and no upload is tried. The rows
  // therefore test just the decision to ask.
  open_device(Ops{{"signature", {{}, reply(KD_RESULT_GENERICFAIL)}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = scripted::calls_of("signature").size();
    const Reply r = run_prompt(
        c.request, h_create_state_machine_signature(),
        [&c](h_txn_t* t) {
          // The approval is set up first so that a row can undo a part of it, such as the outcome,
          // the ttid or the permission.
          approved_credit(t);
          if (c.change) c.change(t);
        },
        c.caps);
    EXPECT_EQ(scripted::calls_of("signature").size() - before, c.asked ? 1u : 0u);
    // A device that fails the capture leaves the signature to the client.
    EXPECT_EQ(pair_of(r, "h_need_signature"), c.asked ? "yes" : c.need);
    EXPECT_EQ(pair_of(r, "t_end"), "done");
  }
}

// A signature that is already in the transaction skips the capture but not the upload. The image
// the server receives must be the earlier one, and its acceptance sets the captured flag just as
// for a new signature.
TEST_F(Prompts, SignatureAlreadyCapturedIsSentWithoutAskingAgain) {
  open_device({}, "", imageadd_answers(paysim::Act::kApprove), false);
  const Reply r = run_prompt(kSale, h_create_state_machine_signature(), [](h_txn_t* t) {
    approved_credit(t);
    t->signature = "EARLIER";
  });
  EXPECT_TRUE(scripted::calls_of("signature").empty());
  ASSERT_FALSE(sim_requests().empty());
  EXPECT_EQ(sim_requests().back().at("image"), "EARLIER");
  EXPECT_EQ(pair_of(r, "t_flowflags"), std::to_string(H_FLOWFLAG_SIGCAPTURED));
}

}  // namespace
}  // namespace h::flowtest
