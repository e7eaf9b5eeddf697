// The device payment of the card entry: what each payment result does to the transaction's card
// fields and which steps follow it (failure message, card removal, chip completion, a new
// payment), the interfaces offered and the attempt limits, the card wait setting, the stop after
// entries without data, cancel with and without a retry snapshot, and the device reload.

#include <gtest/gtest.h>

#include "cardentry_testing.h"
#include "kdevices/kd_dev.h"

namespace h::flowtest {
namespace {

// Scripts the answers of a simulated device's payment_start, runs the payment machine or the whole
// card entry over a fixed sale, and checks the reply, which carries the transaction's fields as t_
// pairs and its card entry as ce_ pairs. The script's queue is used up first and its fallback then
// answers the later starts, so a new payment shows as one more recorded call. The recorded calls
// also give the texts shown, the card removals and the arguments of each start. A harness is
// opened once per script or setting, so a test that needs another one calls restart before it
// opens again.
constexpr uint32_t kAllCaps = KD_CAP_EMV | KD_CAP_TAP | KD_CAP_MSR | kTextDisplay;
// An EMV merchant that takes contact and contactless cards; a sale of 10.00.
constexpr char kSale[] =
    "h_id=req-1;h_action=txnrequest;t_user=42;t_features=0;t_emv=1;t_tap=1;amount=10.00;"
    "h_device=HID:SIM0001;h_devicetype=ingenico_rba;";

// Track 2 layout: the account number, an equals sign, then the expiry as YYMM, here 3012. The rows
// with a good swipe expect this text back unchanged in ce_trackdata.
constexpr char kTrack2[] = "4111111111111111=30121010000000000000";
// Compared as plain text: the rows that keep chip data expect exactly this string in ce_icc.
constexpr char kIcc[] = "9F2701805F2A020840";

using Kv = std::map<std::string, std::string>;

// One device answer and all that must follow from it. The rows fill the members by position, so a
// member added in the middle shifts the neighbouring integers without a compile error; add it at
// the end, where rows that omit it get an empty value.
struct PaymentCase {
  const char* name;
  // The code and the pairs of the first payment_start answer only; a second start gets the
  // script's fallback.
  KD_result_t code;
  Kv kv;
  // Rows that end in state 7 leave this at -1, because the payment machine itself sets no error
  // there; rows that end in 4 name the error.
  int result;                      // -1: whatever the verification left
  const char* verbiage;            // nullptr: not checked
  int end;                         // end status of the payment machine
  // Compared whole and in order, so an empty list also proves that no failure text was shown.
  std::vector<std::string> shown;  // texts shown on the device
  size_t removals;                 // remove_card calls
  const char* completed;           // what the chip completion saw ("" when it did not run)
  // With 2 the card was asked for again, and the CANCEL of the second start is why such rows end
  // as Canceled although their first answer was a failed read. With 1 the first answer settled the
  // payment.
  size_t payments;                 // payment_start calls (a second one answers CANCEL)
  // A cancel adds nothing here, so rows with two payments still show the single attempt of the
  // first. One answer can count twice: a swipe reported with a chip malfunction gives 1/0/1, as
  // the device tried the chip before it took the swipe.
  const char* counts;              // chip/tap/swipe attempts
  int reject;
  int force;
  // The rows give 1 for a chip malfunction and 2 for a card without a usable application, whether
  // the device names the reason in emv_fallback or the result code alone implies it.
  int fallback;
  // Comes from the device's interface_disabled pair, or from the card entry itself: the tap with
  // magnetic stripe data ends at 4 though its answer holds no such pair.
  int disabled;
  Kv entry;  // card entry pairs at the end ("<none>": absent)
};

// Several rows differ by one input to pin down a single choice: a cancel with and without a
// language, a device failure with and without a text, and a chip failure with and without track
// data, where the track must not turn the failure into an accepted swipe.
const PaymentCase kPaymentResults[] = {
    {"swipe",
     KD_RESULT_SUCCESS,
     {{"trackdata", kTrack2}},
     -1,
     nullptr,
     7,
     {},
     0,
     "",
     1,
     "0/0/1",
     0,
     0,
     0,
     0,
     {{"trackdata", kTrack2}, {"language", "en"}, {"emv_fallback", "<none>"}}},
    {"chip read that needs its completion",
     KD_RESULT_SUCCESS,
     {{"icc", kIcc}, {"needcomplete", "true"}, {"ignore_complete_rsp", "true"}, {"language", "fr"}},
     -1,
     nullptr,
     7,
     {},
     0,
     "",
     1,
     "1/0/0",
     0,
     0,
     0,
     0,
     {{"icc", kIcc},
      {"language", "fr"},
      {"needcomplete", "<none>"},
      {"ignore_complete_rsp", "<none>"}}},
    {"tap that goes online",
     KD_RESULT_SUCCESS,
     {{"icc", kIcc}, {"rfid", "true"}, {"goonline", "true"}},
     -1,
     nullptr,
     7,
     {},
     0,
     "",
     1,
     "0/1/0",
     0,
     0,
     0,
     0,
     {{"rfid", "yes"}, {"goonline", "<none>"}}},
    {"fallback swipe after a chip malfunction",
     KD_RESULT_SUCCESS,
     {{"trackdata", kTrack2}, {"emv_fallback", "chipmalfunction"}},
     -1,
     nullptr,
     7,
     {},
     0,
     "0x8/0x8/chipmalfunction",
     1,
     "1/0/1",
     0,
     0,
     1,
     0,
     {{"emv_fallback", "chipmalfunction"}, {"offline_decline", "<none>"}}},
    {"swipe of a card without a matching application",
     KD_RESULT_SUCCESS,
     {{"trackdata", kTrack2}, {"emv_fallback", "noaidmatch"}, {"interface_disabled", "4"}},
     -1,
     nullptr,
     7,
     {},
     0,
     "",
     1,
     "1/0/1",
     0,
     0,
     2,
     4,
     {{"emv_fallback", "noaidmatch"}, {"interface_disabled", "<none>"}}},
    {"tap that gave magnetic stripe data",
     KD_RESULT_SUCCESS,
     {{"rfid", "true"}, {"trackdata", kTrack2}},
     H_ERRCODE_CANCELED,
     "Canceled",
     4,
     {"TAP FAILED"},
     0,
     "0x40/0x0/<none>",
     2,
     "0/1/0",
     2,
     0,
     0,
     4,
     {}},
    {"cancel keeps the device's language",
     KD_RESULT_CANCEL,
     {{"language", "fr"}},
     H_ERRCODE_CANCELED,
     "Canceled",
     4,
     {},
     0,
     "",
     1,
     "0/0/0",
     0,
     0,
     0,
     0,
     {{"language", "fr"}}},
    {"cancel without a language gets the merchant's",
     KD_RESULT_CANCEL,
     {},
     H_ERRCODE_CANCELED,
     "Canceled",
     4,
     {},
     0,
     "",
     1,
     "0/0/0",
     0,
     0,
     0,
     0,
     {{"language", "en"}}},
    {"correction", KD_RESULT_CORRECTION, {}, -1, nullptr, 7, {}, 0, "", 1, "0/0/0", 0, 0, 0, 0, {}},
    {"timeout",
     KD_RESULT_TIMEOUT,
     {},
     H_ERRCODE_TIMEOUT,
     "Timeout waiting for card presentation",
     4,
     {},
     0,
     "",
     1,
     "0/0/0",
     0,
     0,
     0,
     0,
     {}},
    {"bad swipe",
     KD_RESULT_BADREAD,
     {},
     H_ERRCODE_CANCELED,
     "Canceled",
     4,
     {"BAD READ"},
     0,
     "0x0/0x0/<none>",
     2,
     "0/0/1",
     1,
     0,
     0,
     0,
     {}},
    {"bad pin",
     KD_RESULT_BADPIN,
     {{"icc", kIcc}},
     H_ERRCODE_EMV_CARD_DENY,
     "Declined by card",
     4,
     {},
     0,
     "0x1/0x2/badpin",
     1,
     "0/0/0",
     0,
     0,
     0,
     0,
     {{"offline_decline", "badpin"}, {"icc", kIcc}}},
    {"declined by the card",
     KD_RESULT_CARDDECLINE,
     {{"icc", kIcc}},
     H_ERRCODE_EMV_CARD_DENY,
     "Declined by card",
     4,
     {},
     0,
     "0x1/0x2/carddecline",
     1,
     "0/0/0",
     0,
     0,
     0,
     0,
     {{"offline_decline", "carddecline"}}},
    {"card removed",
     KD_RESULT_CARDREMOVED,
     {{"icc", kIcc}},
     H_ERRCODE_EMV_CARD_REMOVED,
     "Card removed",
     4,
     {},
     0,
     "",
     1,
     "0/0/0",
     0,
     0,
     0,
     0,
     {{"icc", kIcc}}},
    {"card or application blocked",
     KD_RESULT_CARDAPPBLOCKED,
     {{"aid", "A0000000031010"}},
     H_ERRCODE_CARD_OR_APP_BLOCKED,
     "Card or app blocked",
     4,
     {},
     0,
     "",
     1,
     "0/0/0",
     0,
     0,
     0,
     0,
     {{"aid", "A0000000031010"}}},
    {"unsupported chip card",
     KD_RESULT_UNSUPPORTEDCARD,
     {},
     H_ERRCODE_CANCELED,
     "Canceled",
     4,
     {"SWIPE OR USE OTHER CARD"},
     1,
     "0x0/0x0/<none>",
     2,
     "1/0/0",
     8,
     0,
     2,
     0,
     {}},
    {"chip card swiped",
     KD_RESULT_CHIPCARDSWIPED,
     {},
     H_ERRCODE_CANCELED,
     "Canceled",
     4,
     {"USE CHIP READER"},
     0,
     "0x0/0x0/<none>",
     2,
     "0/0/1",
     5,
     1,
     0,
     0,
     {}},
    {"chip inaccessible",
     KD_RESULT_CHIPINACCESSIBLE,
     {},
     H_ERRCODE_CANCELED,
     "Canceled",
     4,
     {"CHIP READ FAILED"},
     1,
     "0x9/0x8/chipmalfunction",
     2,
     "1/0/0",
     4,
     1,
     1,
     0,
     {}},
    // Chip data beside the track: the chip failed, so the card is asked for again.
    {"chip read failure with chip and track data",
     KD_RESULT_FAILURE_ICC,
     {{"icc", kIcc}, {"trackdata", kTrack2}},
     H_ERRCODE_CANCELED,
     "Canceled",
     4,
     {"CHIP READ FAILED"},
     1,
     "0x1/0x8/chipmalfunction",
     2,
     "1/0/0",
     4,
     1,
     1,
     0,
     {}},
    {"chip read failure",
     KD_RESULT_FAILURE_ICC,
     {},
     H_ERRCODE_CANCELED,
     "Canceled",
     4,
     {"CHIP READ FAILED"},
     1,
     "0x1/0x8/chipmalfunction",
     2,
     "1/0/0",
     4,
     1,
     1,
     0,
     {}},
    {"contactless failure",
     KD_RESULT_FAILURE_CLESS,
     {{"rfid", "true"}},
     H_ERRCODE_CANCELED,
     "Canceled",
     4,
     {"TAP FAILED"},
     1,
     "0x41/0x8/chipmalfunction",
     2,
     "0/1/0",
     2,
     0,
     1,
     0,
     {}},
    {"two cards tapped",
     KD_RESULT_FAILURE_CLESS_2PCARD,
     {},
     H_ERRCODE_CANCELED,
     "Canceled",
     4,
     {"Tap one card"},
     1,
     "0x1/0x8/chipmalfunction",
     2,
     "0/1/0",
     3,
     0,
     1,
     0,
     {}},
    {"tap over the contactless limit",
     KD_RESULT_CLESS_OVERLIMIT,
     {},
     -1,
     nullptr,
     7,
     {},
     0,
     "",
     1,
     "0/1/0",
     6,
     0,
     0,
     0,
     {}},
    {"device failure with its text",
     KD_RESULT_DEVICE_ERROR,
     {{"error", "reader jammed"}},
     H_ERRCODE_DEVICE_ERROR,
     "Failure - Payment: (DEVICE_ERROR) reader jammed",
     4,
     {},
     0,
     "",
     1,
     "0/0/0",
     0,
     0,
     0,
     0,
     {{"error", "reader jammed"}}},
    {"device failure without a text",
     KD_RESULT_GENERICFAIL,
     {},
     H_ERRCODE_DEVICE_ERROR,
     "Failure - Payment: (GENERICFAIL) GENERICFAIL",
     4,
     {},
     0,
     "",
     1,
     "0/0/0",
     0,
     0,
     0,
     0,
     {}},
};

// Adds the one step most tests share, opening a device that follows a payment script and running
// the payment machine on it.
class Payment : public CardEntryTest {
 protected:
  // The request text is appended directly to kSale, which already ends in a semicolon, so it must
  // not begin with one. Since each call opens the device anew, a second call in the same test
  // needs a restart first.
  Reply pay(const scripted::OpScript& payment, uint32_t caps = kAllCaps,
            const std::string& request = "", const std::string& sections = "",
            bool virtual_clock = true) {
    // Operations other than payment_start keep the double's default answers. The sections are
    // settings text and have to be given here, before the machine runs.
    open_one(caps, {{"payment_start", payment}}, sections, virtual_clock);
    return run(kSale + request, h_create_state_machine_payment_device());
  }
};

// Each row runs on a harness of its own, so attempt counts and recorded calls start from nothing.
TEST_F(Payment, EachResultSetsTheCardFieldsAndChoosesTheNextStep) {
  for (const PaymentCase& c : kPaymentResults) {
    SCOPED_TRACE(c.name);
    scripted::OpScript payment;
    // Answered after the start, as a device does: the start installs the status callback.
    payment.queue.push_back(answer(c.code, c.kv));
    payment.queue.back().delay_ms = 1;
    // Stops a row that asks for the card again after its second start, so a wrong extra retry
    // shows as a count and not as an endless loop.
    payment.fallback = answer(KD_RESULT_CANCEL);
    // The completion record is global and outlives the restart; without this reset, runs would add
    // up from row to row.
    g_completion = Completion();
    Reply r = pay(payment);
    // The verbiage is printed on a mismatch because it tells more about the cause than the number.
    if (c.result >= 0) EXPECT_EQ(r.result, c.result) << pair_of(r, "verbiage");
    if (c.verbiage) EXPECT_EQ(pair_of(r, "verbiage"), c.verbiage);
    EXPECT_EQ(pair_of(r, "t_end"), std::to_string(c.end));
    EXPECT_EQ(texts_shown(r), c.shown);
    EXPECT_EQ(calls_during(r, "remove_card").size(), c.removals);
    EXPECT_EQ(g_completion.runs, *c.completed ? 1 : 0);
    if (*c.completed) EXPECT_EQ(g_completion.seen, c.completed);
    EXPECT_EQ(calls_during(r, "payment_start").size(), c.payments);
    EXPECT_EQ(pair_of(r, "t_counts"), c.counts);
    EXPECT_EQ(pair_of(r, "t_reject"), std::to_string(c.reject));
    EXPECT_EQ(pair_of(r, "t_force"), std::to_string(c.force));
    EXPECT_EQ(pair_of(r, "t_fallback"), std::to_string(c.fallback));
    EXPECT_EQ(pair_of(r, "t_disabled"), std::to_string(c.disabled));
    // Checks just the listed keys; other pairs in the card entry do not fail the row.
    for (const auto& [k, v] : c.entry) EXPECT_EQ(pair_of(r, ("ce_" + k).c_str()), v) << k;
    restart();
  }
}

// A chip read failure normally completes the chip and then asks again. Here the completion itself
// fails, and the fallback is a good swipe on purpose: a wrong second start would end in state 7
// with two calls instead of state 4 with one.
TEST_F(Payment, FailedChipCompletionEndsThePayment) {
  scripted::OpScript payment;
  payment.queue.push_back(answer(KD_RESULT_FAILURE_ICC));
  payment.fallback = answer(KD_RESULT_SUCCESS, {{"trackdata", kTrack2}});
  g_completion.answer = K_STATE_MACHINE_ERROR;
  Reply r = pay(payment);
  EXPECT_EQ(pair_of(r, "t_end"), "4");
  EXPECT_EQ(g_completion.runs, 1);
  EXPECT_EQ(calls_during(r, "payment_start").size(), 1u);
}

// Three starts follow from two failures and a closing cancel. The first offers all interfaces; the
// swiped chip card narrows the second to the chip reader, and the contactless failure after it
// must not widen the third.
TEST_F(Payment, StartOffersTheInterfacesLeftAndSendsTheSale) {
  scripted::OpScript payment;
  payment.queue.push_back(answer(KD_RESULT_CHIPCARDSWIPED));
  payment.queue.push_back(answer(KD_RESULT_FAILURE_CLESS, {{"rfid", "true"}}));
  payment.fallback = answer(KD_RESULT_CANCEL);
  Reply r = pay(payment, kAllCaps, "t_flags=0x20000");
  const auto starts = calls_during(r, "payment_start");
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0].args.at("interfaces"),
            std::to_string(KD_INTERFACE_MSR | KD_INTERFACE_CONTACT | KD_INTERFACE_CONTACTLESS));
  // The amount goes to the device in minor units without a decimal point: 10.00 becomes 1000.
  EXPECT_EQ(starts[0].args.at("amount"), "1000");
  EXPECT_EQ(starts[0].args.at("quick_remove"), "0");
  // Without a cardwait setting the device gets -1, the same value an empty setting gives.
  EXPECT_EQ(starts[0].args.at("timeout_ms"), "-1");
  // A chip card swiped: the chip reader alone, while chip attempts remain.
  EXPECT_EQ(starts[1].args.at("interfaces"), std::to_string(KD_INTERFACE_CONTACT));
  EXPECT_EQ(starts[2].args.at("interfaces"), std::to_string(KD_INTERFACE_CONTACT));
  EXPECT_EQ(pair_of(r, "t_on_device"), "1");
}

// With the stripe reader alone there is nothing to move on to, so the third bad read ends the
// entry. Its text is still shown, hence three texts for three starts.
TEST_F(Payment, ThreeFailedReadsOfTheOnlyInterfaceEndTheEntry) {
  scripted::OpScript payment;
  payment.fallback = answer(KD_RESULT_BADREAD);
  Reply r = pay(payment, KD_CAP_MSR | kTextDisplay);
  EXPECT_EQ(r.result, H_ERRCODE_BAD_READ);
  EXPECT_EQ(pair_of(r, "verbiage"), "Max card entry attempts reached");
  EXPECT_EQ(calls_during(r, "payment_start").size(), 3u);
  EXPECT_EQ(texts_shown(r), (std::vector<std::string>{"BAD READ", "BAD READ", "BAD READ"}));
}

// A terminal that answers every prompt with a bad read: once the swipe is no longer offered, a
// bad read counts against the interfaces that are, so the entry ends instead of asking for ever.
TEST_F(Payment, BadReadsOnEveryPromptEndTheEntryWhateverTheInterfaces) {
  // The expected number of prompts comes from a limit of three per interface. With swipe and chip,
  // three bad reads use up the swipe and three more the chip, which makes 6. Adding tap leaves it
  // at 6, not 9, because the later bad reads count against chip and tap together.
  struct Case {
    const char* name;
    uint32_t caps;
    size_t prompts;
  };
  const Case cases[] = {
      {"swipe, chip and tap", kAllCaps, 6},
      {"swipe and chip", KD_CAP_MSR | KD_CAP_EMV | kTextDisplay, 6},
      {"chip alone", KD_CAP_EMV | kTextDisplay, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The harness is fresh for the first case, so only the later ones restart.
    if (&c != cases) restart();
    scripted::OpScript payment;
    payment.fallback = answer(KD_RESULT_BADREAD);
    Reply r = pay(payment, c.caps, "t_flags=0x20000");
    EXPECT_EQ(r.result, H_ERRCODE_BAD_READ);
    EXPECT_EQ(pair_of(r, "verbiage"), "Max card entry attempts reached");
    EXPECT_EQ(calls_during(r, "payment_start").size(), c.prompts);
    EXPECT_EQ(texts_shown(r), std::vector<std::string>(c.prompts, "BAD READ"));
  }
}

// A device that has a display but no reader leaves no interface to offer, and the machine must
// fail before it calls payment_start with an empty set.
TEST_F(Payment, DeviceWithoutAReaderIsNotAsked) {
  Reply r = pay(scripted::OpScript{}, kTextDisplay);
  EXPECT_EQ(r.result, H_ERRCODE_BAD_READ);
  EXPECT_EQ(pair_of(r, "verbiage"), "No card entry interfaces can be used");
  EXPECT_TRUE(calls_during(r, "payment_start").empty());
}

// Both actions run on one opened device; calls_during limits the recorded calls to those of each
// reply, so each run sees a single start.
TEST_F(Payment, QuickActionsLetTheCardGoEarly) {
  scripted::OpScript payment;
  payment.fallback = answer(KD_RESULT_SUCCESS, {{"trackdata", kTrack2}});
  open_one(kAllCaps, {{"payment_start", payment}});
  for (const char* action : {"txnquick", "txnstart"}) {
    SCOPED_TRACE(action);
    std::string request = kSale;
    // The 10 is the length of txnrequest; the rest of the sale stays as it is, so only the action
    // can change quick_remove from the 0 of a plain sale to 1.
    request.replace(request.find("txnrequest"), 10, action);
    Reply r = run(request, h_create_state_machine_payment_device());
    const auto starts = calls_during(r, "payment_start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].args.at("quick_remove"), "1");
  }
}

// The setting is in seconds and the device argument in milliseconds, so 45 becomes 45000. The long
// value would overflow 64 bits when multiplied by 1000 and is held at the largest signed value
// instead of wrapping to a negative timeout.
TEST_F(Payment, CardWaitSettingBecomesTheDeviceTimeout) {
  const std::pair<const char*, const char*> cases[] = {
      {"cardwait=45\n", "45000"},
      {"cardwait=\n", "-1"},
      {"cardwait=99999999999999999\n", "9223372036854775807"},
  };
  for (auto [setting, timeout] : cases) {
    SCOPED_TRACE(setting);
    scripted::OpScript payment;
    payment.fallback = answer(KD_RESULT_SUCCESS, {{"trackdata", kTrack2}});
    Reply r = pay(payment, kAllCaps, "", std::string("[halvani]\n") + setting);
    const auto starts = calls_during(r, "payment_start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].args.at("timeout_ms"), timeout);
    // The setting is handed over when the harness opens, so the next value needs a new one.
    restart();
  }
}

// Looks at the transaction while the payment is still pending, which is why it starts the machine
// by hand: the reply the other tests wait for comes only after the cancel.
TEST_F(Payment, CardPromptStatusAndTheDevicesReportsShowWhileTheCardIsAwaited) {
  struct Case {
    const char* name;
    std::vector<KD_emvstatus_t> reports;
    int status;
  };
  const Case cases[] = {
      {"card prompt of a swipe-only device", {}, H_STATUS_CARD_S},
      {"the device asks for the PIN", {KD_EMVSTATUS_REQUESTING_PIN}, H_STATUS_PIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scripted::OpScript payment;
    payment.fallback = answer(KD_RESULT_SUCCESS);
    // Keeps the answer back, so the payment stays open until KD_cancel; the SUCCESS set above is
    // never delivered as the result.
    payment.fallback.hold = true;
    payment.fallback.statuses = c.reports;
    open_one(KD_CAP_MSR | kTextDisplay, {{"payment_start", payment}});
    // Counted before the start, so the wait below ends on this transaction's reply and not on an
    // earlier one.
    const size_t before = replies().size();
    h_txn_t* txn = start(kSale, [] {
      K_state_machine_t* m = K_state_machine_create(0, "Test", H_SM_FLAGS);
      K_state_machine_insert_state(m, 1, 0, "Taking the request", take_request, nullptr, 0);
      // The device has to be verified before the payment machine runs. The handle is destroyed
      // right after insertion, as in test_machine; the parent machine does not need it any more.
      K_state_machine_t* verify = h_create_state_machine_verify_device();
      K_state_machine_insert_sub_state_machine(m, 2, 0, "Verifying", verify, nullptr, nullptr,
                                               nullptr, 0);
      K_state_machine_destroy(verify);
      K_state_machine_t* pay = h_create_state_machine_payment_device();
      K_state_machine_insert_sub_state_machine(m, 3, 0, "Paying", pay, nullptr, nullptr, nullptr,
                                               0);
      K_state_machine_destroy(pay);
      return m;
    }());
    // Before this call is recorded, the status and the device pointer may not be set yet.
    run_until([] { return !scripted::calls_of("payment_start").empty(); }, "the payment start");
    int status = 0;
    KD_dev_t* dev = nullptr;
    {
      // Takes the transaction lock first and the device lock second, and copies the values out, so
      // that neither lock is held during KD_cancel below.
      std::lock_guard g(txn->lock);
      std::lock_guard res(txn->dev_res_lock);
      status = txn->dev_status;
      dev = txn->dev;
    }
    EXPECT_EQ(status, c.status);
    // SUCCESS here only says that the cancel was accepted. The outcome arrives through the pending
    // payment and shows as the reply's CANCELED.
    ASSERT_EQ(KD_cancel(
                  dev, [](KD_result_t, K_hash_dict_t*, void*) {}, nullptr),
              KD_RESULT_SUCCESS);
    run_until([&] { return replies().size() > before; }, "the reply");
    EXPECT_EQ(replies().back().result, H_ERRCODE_CANCELED);
    restart();
  }
}

// Uses the whole card entry machine, where the count of entries without data is checked. At 2 it
// gives up without prompting; at 1 one more payment is still allowed and can succeed.
TEST_F(Payment, TwoEntriesWithoutDataStopTheCardEntry) {
  open_one(kAllCaps);
  Reply r = run(std::string(kSale) + "t_nodata=2;", h_create_state_machine_cardentry());
  EXPECT_EQ(r.result, H_ERRCODE_DEVICE_ERROR);
  EXPECT_EQ(pair_of(r, "verbiage"), "Could not capture card data");
  EXPECT_TRUE(calls_during(r, "payment_start").empty());

  r = run(std::string(kSale) + "t_nodata=1;", h_create_state_machine_cardentry());
  EXPECT_EQ(pair_of(r, "t_end"), "7");
  EXPECT_EQ(calls_during(r, "payment_start").size(), 1u);
}

// The same cancel ends in two ways. Without a snapshot it is an error. With one, the earlier
// decline comes back as a successful reply with code DENY, its outcome and its account, and the
// snapshot is used up, so it cannot be restored twice.
TEST_F(Payment, CancelOfARetryKeepsThePreviousDecline) {
  scripted::OpScript payment;
  payment.fallback = answer(KD_RESULT_CANCEL);
  open_one(kAllCaps, {{"payment_start", payment}});
  Reply plain = run(kSale, h_create_state_machine_payment_device());
  EXPECT_EQ(plain.result, H_ERRCODE_CANCELED);
  EXPECT_EQ(pair_of(plain, "verbiage"), "Canceled");

  Reply retry = run(std::string(kSale) + "t_snapshot=1;", h_create_state_machine_payment_device());
  EXPECT_EQ(retry.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(pair_of(retry, "code"), "DENY");
  EXPECT_EQ(pair_of(retry, "verbiage"), "DECLINED BY ISSUER");
  EXPECT_EQ(pair_of(retry, "t_outcome"), std::to_string(H_OUTCOME_DECLINED));
  EXPECT_EQ(pair_of(retry, "ce_account"), "4111111111111111");
  EXPECT_EQ(pair_of(retry, "t_snapshot"), "empty");
}

// The reload is tried once per payment. If the device still reports that it is not loaded, the
// second start ends the entry, giving two starts and one load; if the reload helps, the second
// start's swipe is taken as usual.
TEST_F(Payment, DeviceNotLoadedIsLoadedOnceThenFails) {
  scripted::OpScript payment;
  payment.fallback = answer(KD_RESULT_DEVICENOTLOADED);
  // The reload takes the EMV configuration from the payment server: on the real clock.
  Reply r = pay(payment, kAllCaps, "t_features=1;", "", false);
  EXPECT_EQ(r.result, H_ERRCODE_DEVICE_NOT_LOADED);
  EXPECT_EQ(pair_of(r, "verbiage"), "Device not loaded");
  EXPECT_EQ(calls_during(r, "payment_start").size(), 2u);
  EXPECT_EQ(calls_during(r, "load").size(), 1u);

  scripted::OpScript once;
  once.queue.push_back(answer(KD_RESULT_DEVICENOTLOADED));
  once.fallback = answer(KD_RESULT_SUCCESS, {{"trackdata", kTrack2}});
  restart();
  r = pay(once, kAllCaps, "t_features=1;", "", false);
  EXPECT_EQ(pair_of(r, "t_end"), "7");
  EXPECT_EQ(calls_during(r, "load").size(), 1u);
  EXPECT_EQ(pair_of(r, "ce_trackdata"), kTrack2);
}

}  // namespace
}  // namespace h::flowtest
