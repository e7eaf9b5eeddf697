// The chip continuation, completion, start cancel and reversal against the scripted device and
// the simulated payment server: what each device answer does to the transaction, the issuer
// data reaching the device, the final chip data and the reversal or void the server sees.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/results/results.h"
#include "core/runner/kel_step.h"
#include "flows/device/verify_device.h"
#include "flows/payment/txn_flow.h"
#include "flows/tests/device_flow_testing.h"

namespace h::flowtest {
namespace {

// The MAC key test adds KD_CAP_MAC to these and opens its device itself, because open_one scripts
// a device with exactly these capabilities.
constexpr uint32_t kCaps = KD_CAP_EMV | KD_CAP_MSR;
// The same text stands as the icc of the "card decline" row in the continue cases. Change both
// together, or the comparison with the server's copy fails.
constexpr char kChipData[] = "9F2701409F260812345678ABCDEF01";

// Base 0 lets a test write hex or decimal, so "0x41" and "65" give the same value, but a leading
// zero means octal. A missing or empty value gives `dflt`, while text that is no number makes
// std::stoul throw.
uint32_t num(const h_txn_t* txn, const char* key, uint32_t dflt = 0) {
  const char* v = h::dict_value(txn->request, key);
  return v && *v ? static_cast<uint32_t>(std::stoul(v, nullptr, 0)) : dflt;
}

// The reversal reasons a test may start with (the field holds static texts).
const char* static_reason(const char* r) {
  // Returns the literal from this list, not the request's own text, so the pointer stays valid
  // whatever happens to the request. A new reason must be added here before a test can stage it;
  // CARDREMOVED, for example, is not in the list.
  for (const char* known : {"CLERKCANCEL", "DEVICEFAILURE", "CARDDECLINE", "MACFAILURE"})
    if (r && strcmp(r, known) == 0) return known;
  // Null for a missing or unlisted reason makes stage() leave the transaction's reason as it was.
  return nullptr;
}

// An approved sale at the simulator, as the card send leaves it: "t_sale" asks for it, with
// "t_sale_icc" as the card's chip data.
bool pre_sale(void* arg, K_state_machine_status_t*, uint64_t*) {
  h_txn_t* txn = static_cast<h_txn_t*>(arg);
  // Returning false skips the sale, so nothing reaches the simulator and the transaction has no
  // ttid from here.
  if (!h::dict_value(txn->request, "t_sale")) return false;
  // A fresh dictionary keeps pairs of an earlier request out of the sale.
  txn->kel_req.reset(K_hash_dict_create_request());
  K_hash_dict_insert(txn->kel_req.get(), "action", "sale");
  K_hash_dict_insert(txn->kel_req.get(), "amount", h::dict_value(txn->request, "amount"));
  if (const char* icc = h::dict_value(txn->request, "t_sale_icc"))
    K_hash_dict_insert(txn->kel_req.get(), "icc", icc);
  return true;
}

// Leaves the transaction approved before the machine under test starts. The ttid is what a later
// reversal or void names, and the host's icc is the issuer data that completion hands to the
// device. The step's own status is ignored, so a failed sale shows up only in the tests' later
// expectations.
K_state_machine_status_t post_sale(void* arg, K_state_machine_status_t, uint64_t*) {
  h_txn_t* txn = static_cast<h_txn_t*>(arg);
  if (const char* ttid = h::dict_value(txn->kel_resp, "ttid")) txn->ttid = ttid;
  if (const char* icc = h::dict_value(txn->kel_resp, "icc")) txn->kel_host_icc = icc;
  txn->outcome = h_kelvara_get_h_code(txn);
  // Puts the server's pairs in the reply with a success result. A test that still sees AUTH and
  // H_ERRCODE_SUCCESS at the end is seeing this reply left standing.
  h_txn_set_result_dict(txn, H_ERRCODE_SUCCESS, txn->kel_resp.get());
  return K_STATE_MACHINE_NEXT;
}

// The transaction's fields from the request's "t_" keys; "ce_<key>" pairs go into the card
// entry.
K_state_machine_status_t stage(void* arg, uint64_t*) {
  // Runs after the sale, so what it sets acts only on the machine under test. The numeric fields
  // are overwritten even when their key is absent and become 0; the action, keys, reason and AID
  // list change only when the request has them.
  h_txn_t* txn = static_cast<h_txn_t*>(arg);
  const char* action = h::dict_value(txn->request, "t_action");
  if (action && strcmp(action, "txnquick") == 0) txn->action = H_ACTION_TXNQUICK;
  if (action && strcmp(action, "txnrequest") == 0) txn->action = H_ACTION_TXNREQUEST;
  txn->emv_flags = num(txn, "t_emv");
  txn->entry_flags = num(txn, "t_entry");
  txn->card_class = num(txn, "t_class");
  txn->card_type = num(txn, "t_type");
  // Set after the sale has gone out, so one test can have an approved sale and a link marked down
  // afterwards.
  txn->kel_down = static_cast<int32_t>(num(txn, "t_kel_down"));
  txn->standin_approved = static_cast<int32_t>(num(txn, "t_standin"));
  if (const char* tpk = h::dict_value(txn->request, "t_tpk")) txn->pending_tpk = tpk;
  if (const char* tak = h::dict_value(txn->request, "t_tak")) txn->pending_tak = tak;
  if (const char* r = static_reason(h::dict_value(txn->request, "t_reason")))
    txn->reversal_reason = r;
  if (const char* aids = h::dict_value(txn->request, "t_merchant_aids")) {
    // Stands in for a database lookup: the merchant's AID list is placed as "cardparams" in the
    // result dictionary.
    txn->db_result.reset(K_hash_dict_create_request());
    K_hash_dict_insert(txn->db_result.get(), "cardparams", aids);
  }
  // An entry that already exists is kept, and the staged pairs are added to it.
  if (!txn->card_entry) txn->card_entry.reset(h_enc_dict_create());
  size_t pos = 0;
  const char* k;
  const char* v;
  // The prefix is cut off with k + 3, so "ce_icc=AB" is stored as icc with value AB.
  while (K_hash_dict_next(txn->request.get(), &pos, &k, &v))
    if (strncmp(k, "ce_", 3) == 0) h_enc_dict_insert(txn->card_entry.get(), k + 3, v);
  return K_STATE_MACHINE_NEXT;
}

// Records how the machine under test ended and then goes on in either case, so report() also runs
// after a failure. A status other than DONE reads as "error".
K_state_machine_status_t post_under_test(void* arg, K_state_machine_status_t sub, uint64_t*) {
  h_txn_t* txn = static_cast<h_txn_t*>(arg);
  // The machine under test may have set no reply, and report() writes into this dictionary without
  // checking it.
  if (!txn->response) txn->response.reset(K_hash_dict_create_request());
  K_hash_dict_insert(txn->response.get(), "t_end", sub == K_STATE_MACHINE_DONE ? "done" : "error");
  return K_STATE_MACHINE_NEXT;
}

// Copies the transaction's inner fields into the reply, which is the only place the tests can read
// them once the request has ended. It needs the response that post_under_test ensures.
K_state_machine_status_t report(void* arg, uint64_t*) {
  h_txn_t* txn = static_cast<h_txn_t*>(arg);
  K_hash_dict_t* r = txn->response.get();
  auto put = [r](const char* key, const std::string& value) {
    K_hash_dict_insert(r, key, value.c_str());
  };
  // Numbers are written in decimal, so flags of 0x40 read back as "64". Expectations have to use
  // std::to_string or the decimal text.
  put("t_emv", std::to_string(txn->emv_flags));
  put("t_entry", std::to_string(txn->entry_flags));
  put("t_class", std::to_string(txn->card_class));
  put("t_type", std::to_string(txn->card_type));
  put("t_outcome", std::to_string(txn->outcome));
  put("t_ttid", txn->ttid);
  put("t_flowflags", std::to_string(txn->flowflags));
  put("t_correction", std::to_string(txn->correction));
  // A cleared reason is reported as an empty text, because std::string cannot be built from a null
  // pointer.
  put("t_reason", txn->reversal_reason ? txn->reversal_reason : "");
  put("t_fallback", std::to_string(txn->fallback_reason));
  for (const char* key : {"icc", "offline_decline", "rfid", "language", "goonline"}) {
    char* value = h_enc_dict_get_direct(txn->card_entry.get(), key);
    put((std::string("t_ce_") + key).c_str(), value ? value : "<none>");
    free(value);
  }
  return K_STATE_MACHINE_DONE;
}

// The device opened by the verification, an optional approved sale, the staged fields, the
// machine under test and the report.
K_state_machine_t* test_machine(K_state_machine_t* under_test) {
  // Takes over `under_test`, which is destroyed after it is inserted, so callers pass a new
  // machine for each run. The order of the states matters: the device must be open first, and
  // staging must follow the sale to have the last word on the fields.
  K_state_machine_t* m = K_state_machine_create(0, "Test", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, "Taking the request", take_request, nullptr, 0);
  K_state_machine_t* verify = h_create_state_machine_verify_device();
  K_state_machine_insert_sub_state_machine(m, 2, 0, "Opening the device", verify, nullptr, nullptr,
                                           nullptr, 0);
  K_state_machine_destroy(verify);
  h_flow_insert_kelvara_step(m, 3, 0, "Approving a sale", pre_sale, post_sale);
  K_state_machine_insert_state(m, 4, 0, "Staging", stage, nullptr, 0);
  // Only this state has a hook for its end, so "t_end" speaks of the machine under test and not of
  // the opening or the sale.
  K_state_machine_insert_sub_state_machine(m, 5, 0, "Machine under test", under_test, nullptr,
                                           post_under_test, nullptr, 0);
  K_state_machine_destroy(under_test);
  K_state_machine_insert_state(m, 6, 0, "Reporting", report, nullptr, 0);
  return m;
}

// `more` comes last, so its pairs can replace the fixed ones, as the MAC key test does with
// t_features. The completion cases rely on the same rule when they append t_class=4 after
// t_class=2.
std::string dev_request(const std::string& more) {
  return std::string(
             "h_action=deviceinfo;h_id=emv-1;t_user=42;t_features=0;username=u1;"
             "password=p1;action=sale;amount=10.00;") +
         kDevice + more;
}

// Gives the tests one scripted device and the simulated server. Both record what they are asked,
// and the records grow over all runs of a test, so a test with several runs has to filter or count
// from a mark.
class EmvFlow : public DeviceFlowTest {
 protected:
  // Operations not named in `ops` keep the script's default answer, which several tests use by
  // passing an empty map.
  void open_one(std::map<std::string, scripted::OpScript> ops) {
    scripted::DeviceScript d = device(kCaps);
    d.ops = std::move(ops);
    scripted::Script s;
    s.devices.push_back(d);
    open_devices(s);
  }
  // Scripts a single operation through its fallback with an empty queue, so repeated calls get the
  // same answer. Tests that need a different answer per run fill the queue instead.
  static std::map<std::string, scripted::OpScript> answering(
      const char* op, KD_result_t code, std::map<std::string, std::string> kv = {}) {
    scripted::OpScript o;
    o.fallback = answer(code, std::move(kv));
    return {{op, o}};
  }
  Reply run(const std::string& more, K_state_machine_t* under_test) {
    return run_request(dev_request(more), test_machine(under_test));
  }
  // The simulator's requests after the staged sale.
  std::vector<std::map<std::string, std::string>> after_sale() {
    // The flag is set after the push, so the sale itself is left out. With no sale recorded the
    // list is empty even if other requests arrived, so check sim_requests() when a test stages
    // none.
    auto reqs = sim_requests();
    std::vector<std::map<std::string, std::string>> out;
    bool seen = false;
    for (auto& r : reqs) {
      if (seen) out.push_back(r);
      if (r["action"] == "sale") seen = true;
    }
    return out;
  }
  std::vector<std::string> actions_after_sale() {
    std::vector<std::string> out;
    for (auto& r : after_sale()) out.push_back(r["action"]);
    return out;
  }
};

// ---- Continue ----

struct ContinueCase {
  const char* name;
  KD_result_t code;
  const char* pairs;  // the device's result
  // Compared with "t_end": "done" or "error".
  const char* end;
  int result;
  const char* verbiage;  // NULL: not checked
  // The flags expected at the end, after a start with 0x20.
  uint32_t emv_flags;
  const char* offline_decline;
};

// "key=value;..." as a device result.
std::map<std::string, std::string> pairs(const char* text) {
  // Copies the pairs into strings, so the map outlives the dictionary, which is released on
  // return. An empty text gives an empty map.
  std::map<std::string, std::string> out;
  h::Dict d(make_request(text));
  size_t pos = 0;
  const char* k;
  const char* v;
  while (K_hash_dict_next(d.get(), &pos, &k, &v)) out[k] = v;
  return out;
}

TEST_F(EmvFlow, ContinueResultsSetFlagsResultAndCardEntry) {
  // The result a transaction keeps when the machine under test sets none, as a successful continue
  // does.
  constexpr int kNone = H_ERRCODE_FAILURE_INITIAL;
  // Every run starts with flags 0x20, and no row ends with that bit. The first row ends with 0x40
  // alone, the second with 0x90, which is 0x10 and 0x80. Among the failures only the bad PIN and
  // the card decline leave 0x2 and an offline decline reason; the others end with 0.
  const ContinueCase cases[] = {
      {"complete needed", KD_RESULT_SUCCESS, "needcomplete=yes;goonline=yes", "done", kNone,
       nullptr, 0x40, "<none>"},
      {"online, ignore completion", KD_RESULT_SUCCESS, "goonline=1;ignore_complete_rsp=true",
       "done", kNone, nullptr, 0x90, "<none>"},
      {"canceled", KD_RESULT_CANCEL, "language=fr", "error", H_ERRCODE_CANCELED, "Canceled", 0,
       "<none>"},
      {"timeout", KD_RESULT_TIMEOUT, "", "error", H_ERRCODE_TIMEOUT, "Timeout continuing payment",
       0, "<none>"},
      {"bad pin", KD_RESULT_BADPIN, "", "error", H_ERRCODE_EMV_CARD_DENY, "Declined by card", 0x2,
       "badpin"},
      {"card decline", KD_RESULT_CARDDECLINE, "icc=9F2701409F260812345678ABCDEF01", "error",
       H_ERRCODE_EMV_CARD_DENY, "Declined by card", 0x2, "carddecline"},
      {"card removed", KD_RESULT_CARDREMOVED, "", "error", H_ERRCODE_EMV_CARD_REMOVED,
       "Card removed", 0, "<none>"},
      {"chip failure", KD_RESULT_FAILURE_ICC, "", "error", H_ERRCODE_BAD_READ, "Chip read failure",
       0, "<none>"},
      {"other", KD_RESULT_DEVICE_ERROR, "error=reader jammed", "error", H_ERRCODE_DEVICE_ERROR,
       "Failure - EMV Continue: (DEVICE_ERROR) reader jammed", 0, "<none>"},
  };
  std::map<std::string, scripted::OpScript> ops;
  scripted::OpScript cont;
  // Each run takes the next queued answer, so the queue and the loop below must go through the
  // cases in the same order.
  for (const ContinueCase& c : cases) cont.queue.push_back(answer(c.code, pairs(c.pairs)));
  ops["payment_continue"] = cont;
  open_one(ops);
  for (const ContinueCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = run("t_entry=1;t_emv=0x20", h_create_state_machine_payment_device_continue());
    EXPECT_EQ(pair_of(r, "t_end"), c.end);
    EXPECT_EQ(r.result, c.result);
    if (c.verbiage) EXPECT_EQ(pair_of(r, "verbiage"), c.verbiage);
    EXPECT_EQ(pair_of(r, "t_emv"), std::to_string(c.emv_flags));
    EXPECT_EQ(pair_of(r, "t_ce_offline_decline"), c.offline_decline);
    // The device's flags never reach the card entry.
    EXPECT_EQ(pair_of(r, "t_ce_goonline"), "<none>");
  }
  // The card declines reported the offline decline to the server, with the card's data.
  std::vector<std::string> declines;
  // The server's list covers all nine runs, so exactly two matches also prove that the other seven
  // sent no completion.
  for (auto& q : sim_requests())
    if (q["action"] == "emvcomplete") declines.push_back(q["offline_decline"]);
  EXPECT_EQ(declines, (std::vector<std::string>{"badpin", "carddecline"}));
  // The check above already proved that a "carddecline" request exists, so this conditional
  // expectation cannot pass by finding none.
  for (auto& q : sim_requests())
    if (q["offline_decline"] == "carddecline") EXPECT_EQ(q["icc"], kChipData);
}

TEST_F(EmvFlow, ContinueSendsTotalAndDebitAndRunsOnlyForAChipReadWaitingForIt) {
  open_one({});
  Reply debit =
      run("t_entry=1;t_emv=0x20;t_class=4", h_create_state_machine_payment_device_continue());
  EXPECT_EQ(pair_of(debit, "t_end"), "done");
  Reply credit =
      run("t_entry=1;t_emv=0x20;t_class=2", h_create_state_machine_payment_device_continue());
  EXPECT_EQ(pair_of(credit, "t_end"), "done");
  // Calls are listed in the order they were made: index 0 is the debit run, index 1 the credit
  // run. The amount 10.00 reaches the device as "1000", without a decimal point.
  auto calls = scripted::calls_of("payment_continue");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args["amount"], "1000");
  EXPECT_EQ(calls[0].args["isdebit"], "1");
  EXPECT_EQ(calls[1].args["isdebit"], "0");
  // The continue was asked for: the start cancel has nothing left to cancel.
  EXPECT_EQ(pair_of(credit, "t_emv"), "0");

  // The first request lacks the chip read, the second the 0x20 flag. Either way the machine ends
  // as done without asking the device, so the count below stays at 2.
  for (const char* staged : {"t_entry=0;t_emv=0x20", "t_entry=1;t_emv=0x40"}) {
    SCOPED_TRACE(staged);
    Reply r = run(staged, h_create_state_machine_payment_device_continue());
    EXPECT_EQ(pair_of(r, "t_end"), "done");
  }
  EXPECT_EQ(scripted::calls_of("payment_continue").size(), 2u);
}

TEST_F(EmvFlow, ContinueCorrectionAndContactlessAndChipDataRetypeTheCard) {
  scripted::OpScript cont;
  // Three answers for the three runs below, in this order.
  cont.queue.push_back(answer(KD_RESULT_CORRECTION));
  cont.queue.push_back(answer(KD_RESULT_SUCCESS, {{"rfid", "yes"}, {"icc", "yes"}}));
  // A Visa AID and track 2 equivalent in the chip data.
  cont.queue.push_back(answer(
      KD_RESULT_SUCCESS, {{"icc", "4F07A000000003101057114111111111111111D2812201000000000F"}}));
  open_one({{"payment_continue", cont}});

  Reply corr = run("t_entry=1;t_emv=0x20", h_create_state_machine_payment_device_continue());
  EXPECT_EQ(pair_of(corr, "t_end"), "done");
  // A correction is no failure: the machine ends as done and leaves the flag for whatever runs
  // next.
  EXPECT_EQ(pair_of(corr, "t_correction"), "1");

  Reply tap = run("t_entry=1;t_emv=0x20", h_create_state_machine_payment_device_continue());
  EXPECT_EQ(pair_of(tap, "t_end"), "done");
  // The staged 0x1 is kept and 0x40 added for the contactless read, which gives 0x41.
  EXPECT_EQ(pair_of(tap, "t_entry"), std::to_string(0x41));
  EXPECT_EQ(pair_of(tap, "t_ce_rfid"), "yes");
  EXPECT_EQ(pair_of(tap, "t_type"), "0") << "an icc that only reads true types nothing";

  // The merchant's AID list makes the chip's application a Visa debit one.
  Reply chip =
      run("t_entry=1;t_emv=0x20;t_class=2;t_merchant_aids=id,cardtype\nA0000000031010,"
          "VISADEBIT\n",
          h_create_state_machine_payment_device_continue());
  EXPECT_EQ(pair_of(chip, "t_end"), "done");
  // The AID in the device's chip data matches the row in the staged list, and that row decides
  // both type and class. The class goes from the staged 2 to debit, while the entry stays 1
  // because this answer has no rfid.
  EXPECT_EQ(pair_of(chip, "t_type"), std::to_string(KC_CARDTYPE_VISADEBIT));
  EXPECT_EQ(pair_of(chip, "t_class"), std::to_string(H_CARDCLASS_DEBIT));
  EXPECT_EQ(pair_of(chip, "t_entry"), "1");
}

// ---- Completion ----

constexpr char kApprovedChipSale[] =
    "t_sale=1;t_sale_icc=9F2608AABBCCDDEEFF0011;t_entry=1;t_emv=0x40;t_class=2;t_type=1;";

// Follows the issuer data from the sale's reply to the device, and the card's answer from the
// device back to the server. The staged 0x40 is what makes completion run, and it is gone at the
// end.
TEST_F(EmvFlow, CompletionGivesTheDeviceTheServersIssuerDataAndSendsTheFinalChipData) {
  open_one(answering("payment_complete", KD_RESULT_SUCCESS, {{"icc", kChipData}}));
  Reply r = run(kApprovedChipSale, h_create_state_machine_emvcomplete());
  EXPECT_EQ(pair_of(r, "t_end"), "done");
  EXPECT_EQ(r.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(pair_of(r, "code"), "AUTH");
  EXPECT_EQ(pair_of(r, "t_emv"), "0");

  auto sale = sim_requests();
  ASSERT_FALSE(sale.empty());
  auto calls = scripted::calls_of("payment_complete");
  ASSERT_EQ(calls.size(), 1u);
  // Only the start and the last eight characters are pinned, so the part between may differ from
  // sale to sale. A text shorter than eight characters makes substr throw.
  const std::string issuer = calls[0].args["icc"];
  EXPECT_EQ(issuer.substr(0, 4), "910A");
  EXPECT_EQ(issuer.substr(issuer.size() - 8), "8A023030");

  auto after = after_sale();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["action"], "emvcomplete");
  // The ttid ties the completion to the sale it belongs to.
  EXPECT_EQ(after[0]["ttid"], pair_of(r, "ttid"));
  EXPECT_EQ(after[0]["icc"], kChipData) << "the card's final chip data";
  // Tests that the key is absent; reading it with [] would add it and give an empty text.
  EXPECT_EQ(after[0].count("admin"), 0u);
}

// No sale is staged, so there is no issuer data to pass on. The device is still called once, with
// a fixed text, so that the card can finish.
TEST_F(EmvFlow, CompletionTellsTheDeviceUnableToGoOnlineWhenTheServerWasNotReached) {
  open_one({});
  Reply r =
      run("t_entry=1;t_emv=0x40;t_class=2;t_kel_down=1", h_create_state_machine_emvcomplete());
  EXPECT_EQ(pair_of(r, "t_end"), "done");
  auto calls = scripted::calls_of("payment_complete");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args["icc"], "8A025A33");
}

// The whole path of a late decline: the server has approved, the card refuses, the sale is
// reversed and the reply is turned from AUTH to DENY.
TEST_F(EmvFlow, CardDeclineAtCompletionReversesWithTheCardsChipDataAndRepliesDecline) {
  open_one(answering("payment_complete", KD_RESULT_CARDDECLINE, {{"icc", kChipData}}));
  Reply r = run(kApprovedChipSale, h_create_state_machine_emvcomplete());
  EXPECT_EQ(pair_of(r, "t_end"), "done");
  EXPECT_EQ(r.result, H_ERRCODE_EMV_CARD_DENY);
  EXPECT_EQ(pair_of(r, "code"), "DENY");
  EXPECT_EQ(pair_of(r, "verbiage"), "DECLINE");
  EXPECT_EQ(pair_of(r, "auth"), "<none>");
  EXPECT_EQ(pair_of(r, "rcpt_resp_code"), "<none>");
  // Reported as 2 where the reversal or the void behind it went through, and as 0 where neither
  // did.
  EXPECT_EQ(pair_of(r, "t_flowflags"), "2");
  // The transaction forgets the ttid once it is reversed, but the reply keeps it, which is why the
  // comparison below reads the reply.
  EXPECT_EQ(pair_of(r, "t_ttid"), "");
  EXPECT_EQ(pair_of(r, "t_reason"), "");
  EXPECT_EQ(pair_of(r, "t_outcome"), std::to_string(H_OUTCOME_DECLINED));

  auto after = after_sale();
  ASSERT_EQ(after.size(), 1u) << "a reversed sale sends no final chip data";
  EXPECT_EQ(after[0]["action"], "reversal");
  EXPECT_EQ(after[0]["reversal_reason"], "CARDDECLINE");
  EXPECT_EQ(after[0]["icc"], kChipData);
  EXPECT_EQ(after[0]["ttid"], pair_of(r, "ttid"));
  // Guards the comparison above against two empty texts being equal.
  EXPECT_FALSE(after[0]["ttid"].empty());
}

struct CompleteCase {
  const char* name;
  KD_result_t code;
  // Appended to the approved sale's pairs, so it replaces the ones with the same key.
  const char* staged;   // over the approved chip sale
  const char* request;  // the simulator's request after the sale: "" none
  // Null where no reversal is expected, and then not checked.
  const char* reason;
  int result;
  const char* code_word;
};

TEST_F(EmvFlow, CompletionFailuresAfterAnApprovalReverseForTheirReason) {
  // In the first five rows the approval is undone. In the last four it stands and the reply stays
  // AUTH: one still sends its completion, the other three send nothing after the sale.
  const CompleteCase cases[] = {
      {"timeout", KD_RESULT_TIMEOUT, "", "reversal", "DEVICEFAILURE", H_ERRCODE_TIMEOUT, "DENY"},
      {"card removed", KD_RESULT_CARDREMOVED, "", "reversal", "CARDREMOVED",
       H_ERRCODE_EMV_CARD_REMOVED, "DENY"},
      {"chip failure", KD_RESULT_FAILURE_ICC, "", "reversal", "DEVICEFAILURE",
       H_ERRCODE_DEVICE_ERROR, "DENY"},
      {"other", KD_RESULT_DEVICE_ERROR, "", "reversal", "DEVICEFAILURE", H_ERRCODE_DEVICE_ERROR,
       "DENY"},
      {"debit: void first", KD_RESULT_CARDDECLINE, "t_class=4;", "void", "CARDDECLINE",
       H_ERRCODE_EMV_CARD_DENY, "DENY"},
      {"chip failure on a MC card", KD_RESULT_FAILURE_ICC, "t_type=2;", "emvcomplete", nullptr,
       H_ERRCODE_SUCCESS, "AUTH"},
      {"contactless", KD_RESULT_CARDDECLINE, "t_entry=0x41;", "", nullptr, H_ERRCODE_SUCCESS,
       "AUTH"},
      {"response ignored", KD_RESULT_CARDDECLINE, "t_emv=0xC0;", "", nullptr, H_ERRCODE_SUCCESS,
       "AUTH"},
      {"txnquick", KD_RESULT_CARDDECLINE, "t_action=txnquick;", "", nullptr, H_ERRCODE_SUCCESS,
       "AUTH"},
  };
  std::map<std::string, scripted::OpScript> ops;
  scripted::OpScript complete;
  // One answer per case, in table order. The last three rows share one code, so they hold
  // whichever of those answers a run takes.
  for (const CompleteCase& c : cases) complete.queue.push_back(answer(c.code));
  ops["payment_complete"] = complete;
  open_one(ops);
  for (const CompleteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = sim_requests().size();
    Reply r = run(kApprovedChipSale + std::string(c.staged), h_create_state_machine_emvcomplete());
    auto reqs = sim_requests();
    std::vector<std::string> actions;
    // Starts at before + 1 to skip this run's own sale. With 2 requests recorded before the run,
    // index 2 is the sale and index 3 the request under test.
    for (size_t i = before + 1; i < reqs.size(); ++i) actions.push_back(reqs[i]["action"]);
    EXPECT_EQ(actions,
              *c.request ? std::vector<std::string>{c.request} : std::vector<std::string>{});
    EXPECT_EQ(r.result, c.result) << pair_of(r, "verbiage");
    EXPECT_EQ(pair_of(r, "code"), c.code_word);
    // The last request is this run's reversal or void, since a reason is set only in rows that
    // expect one.
    if (c.reason) EXPECT_EQ(reqs.back()["reversal_reason"], c.reason);
  }
}

TEST_F(EmvFlow, RefusedReversalIsFollowedByAVoid) {
  open_one(answering("payment_complete", KD_RESULT_CARDDECLINE, {{"icc", kChipData}}));
  // The simulator declines the reversal, which makes the machine fall back to a void with the same
  // reason and ttid. The void succeeds, so the outcome is the same as after a plain reversal.
  paysim::Rule refuse = rule("reversal", paysim::Act::kDecline);
  server_->add_rule(refuse);
  Reply r = run(kApprovedChipSale, h_create_state_machine_emvcomplete());
  EXPECT_EQ(actions_after_sale(), (std::vector<std::string>{"reversal", "void"}));
  auto after = after_sale();
  EXPECT_EQ(after[1]["reversal_reason"], "CARDDECLINE");
  EXPECT_EQ(after[1]["ttid"], after[0]["ttid"]);
  EXPECT_EQ(pair_of(r, "code"), "DENY");
  EXPECT_EQ(pair_of(r, "verbiage"), "DECLINE");
  EXPECT_EQ(pair_of(r, "t_flowflags"), "2");
}

TEST_F(EmvFlow, ReversalAndVoidBothFailingNeverLeaveTheApprovalInTheReply) {
  open_one(answering("payment_complete", KD_RESULT_CARDDECLINE, {{"icc", kChipData}}));
  server_->add_rule(rule("reversal", paysim::Act::kDecline));
  server_->add_rule(rule("void", paysim::Act::kDecline));
  Reply r = run(kApprovedChipSale, h_create_state_machine_emvcomplete());
  EXPECT_EQ(actions_after_sale(), (std::vector<std::string>{"reversal", "void"}));
  // Read from the request the server received, so the log line below is checked against the
  // transaction that was really left open.
  const std::string ttid = after_sale().at(0)["ttid"];
  EXPECT_EQ(r.result, H_ERRCODE_EMV_CARD_DENY);
  EXPECT_EQ(pair_of(r, "code"), "DENY");
  // The reply gets the plain "DECLINE" only when the sale was undone; here the text of the device
  // failure stays.
  EXPECT_EQ(pair_of(r, "verbiage"), "Card decline") << "the failure that caused the reversal";
  EXPECT_EQ(pair_of(r, "t_flowflags"), "0");
  EXPECT_EQ(pair_of(r, "t_outcome"), std::to_string(H_OUTCOME_DECLINED));
  // An approval nobody could undo needs handling by hand, so the log must name it at the critical
  // level.
  const std::string text = log();
  EXPECT_TRUE(has(text, "CRIT")) << text;
  EXPECT_TRUE(has(text, "Reversal of transaction ttid " + ttid + " not delivered")) << text;
}

TEST_F(EmvFlow, ReversalIsTriedWhileTheLinkIsMarkedDown) {
  open_one(answering("payment_complete", KD_RESULT_CARDDECLINE, {{"icc", kChipData}}));
  // Runs the reversal machine directly, without a completion before it and without a staged
  // reason.
  Reply r =
      run(kApprovedChipSale + std::string("t_kel_down=1;"), h_create_state_machine_reversal());
  EXPECT_EQ(actions_after_sale(), (std::vector<std::string>{"reversal"}));
  EXPECT_EQ(pair_of(r, "t_end"), "done");
  EXPECT_EQ(pair_of(r, "t_flowflags"), "2");
}

TEST_F(EmvFlow, MacFailureRestoresThePreviousSessionKeysInTheDeviceBeforeReversing) {
  // Opened without open_one because the device also needs the MAC capability.
  scripted::DeviceScript d = device(kCaps | KD_CAP_MAC);
  scripted::Script script;
  script.devices.push_back(d);
  open_devices(script);
  // The second set turns the first pair into the previous keys. The request below stages the
  // second pair as pending, so the reversal has to go back to the first.
  ms_keystore_set(kSid, "1111111111111111", "2222222222222222");
  ms_keystore_set(kSid, "3333333333333333", "4444444444444444");
  Reply r = run(std::string(kApprovedChipSale) + "t_features=0x10;t_reason=MACFAILURE;" +
                    "t_tpk=3333333333333333;t_tak=4444444444444444",
                h_create_state_machine_reversal());
  auto loads = scripted::calls_of("ms_key_load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].args["pin_key"], "1111111111111111");
  EXPECT_EQ(loads[0].args["mac_key"], "2222222222222222");
  // Checks the key store as well as the device, since both must hold the same keys afterwards. The
  // returned text is the caller's to free.
  char* tpk = nullptr;
  ms_keystore_get_keys(kSid, &tpk, nullptr);
  EXPECT_STREQ(tpk, "1111111111111111");
  free(tpk);
  auto after = after_sale();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["action"], "reversal");
  EXPECT_EQ(after[0]["reversal_reason"], "MACFAILURE");
  EXPECT_EQ(pair_of(r, "code"), "DENY");
}

TEST_F(EmvFlow, StandinApprovalWithoutTheStoreIsAnUndeliveredReversal) {
  open_one({});
  // The sale gave the transaction a ttid, so it is the standin mark alone that keeps the reversal
  // from going online. The reply is still turned to DENY, but the machine ends in error.
  Reply r = run(std::string(kApprovedChipSale) + "t_standin=1;t_reason=CLERKCANCEL",
                h_create_state_machine_reversal());
  EXPECT_TRUE(actions_after_sale().empty()) << "a standin approval is never reversed online";
  EXPECT_EQ(pair_of(r, "t_end"), "error");
  EXPECT_EQ(pair_of(r, "code"), "DENY");
  EXPECT_EQ(pair_of(r, "t_flowflags"), "0");
  EXPECT_TRUE(has(log(), "not delivered (reason CLERKCANCEL)"));
}

// ---- Reversal data and reversal done ----

TEST_F(EmvFlow, ReversalWithoutTtidOrApprovalOnlyTurnsTheReplyIntoADecline) {
  // No sale is staged, so there is no ttid and nothing to reverse at the server. The machine still
  // succeeds and clears the reason.
  open_one({});
  Reply r = run("t_reason=CLERKCANCEL", h_create_state_machine_reversal());
  EXPECT_EQ(pair_of(r, "t_end"), "done");
  EXPECT_EQ(pair_of(r, "code"), "DENY");
  EXPECT_EQ(pair_of(r, "verbiage"), "DECLINE");
  EXPECT_EQ(pair_of(r, "t_reason"), "");
  EXPECT_TRUE(sim_requests().empty());
}

TEST(EmvReversal, DoneDropsApprovalKeysAndServerReceiptKeysButTheUserNotes) {
  h_txn_t* txn = h_txn_create(nullptr, nullptr, nullptr);
  txn->response.reset(make_request(
      "code=AUTH;verbiage=APPROVED;auth=S00001;authamount=5.00;balance=1.00;rcpt_resp_code=00;"
      "rcpt_issuer_resp_code=00;issuer_decline=no;ttid=77"));
  // The keys mark the edges of the rule: the prefix matches in upper case too, the user notes are
  // spared, and "rcptx" stays because it lacks the underscore.
  txn->kel_resp.reset(make_request("code=AUTH;RCPT_ENTRY=chip;rcpt_user_notes=hi;rcptx=1"));
  txn->ttid = "77";
  txn->outcome = H_OUTCOME_APPROVED;
  txn->reversal_reason = "CLERKCANCEL";
  h_reversal_done(txn);
  EXPECT_EQ(value_of(txn->response.get(), "code"), "DENY");
  EXPECT_EQ(value_of(txn->response.get(), "verbiage"), "DECLINE");
  // These have to go, or a declined reply would still carry marks of the approval.
  for (const char* gone : {"auth", "authamount", "balance", "rcpt_resp_code",
                           "rcpt_issuer_resp_code", "issuer_decline"})
    EXPECT_EQ(K_hash_dict_get(txn->response.get(), gone), nullptr) << gone;
  EXPECT_EQ(K_hash_dict_get(txn->kel_resp.get(), "RCPT_ENTRY"), nullptr);
  EXPECT_EQ(value_of(txn->kel_resp.get(), "rcpt_user_notes"), "hi");
  EXPECT_EQ(value_of(txn->kel_resp.get(), "rcptx"), "1");
  EXPECT_TRUE(txn->ttid.empty());
  EXPECT_EQ(txn->outcome, H_OUTCOME_DECLINED);
  EXPECT_EQ(txn->reversal_reason, nullptr);
  h_txn_destroy(txn);
}

TEST(EmvReversal, LoadDataNeedsTtidAndSendsTheCardsChipDataOnlyForACardDecline) {
  struct Case {
    const char* reason;
    const char* ttid;
    bool ok;
    const char* icc;  // "" none
  };
  // Only CARDDECLINE passes the chip data on. A missing reason does not stop the request, but an
  // empty ttid does, as there would be nothing to name.
  const Case cases[] = {{"CARDDECLINE", "9", true, "ABCD"},
                        {"DEVICEFAILURE", "9", true, ""},
                        {nullptr, "9", true, ""},
                        {"CARDDECLINE", "", false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reason ? c.reason : "(none)") + " ttid=" + c.ttid);
    h_txn_t* txn = h_txn_create(nullptr, nullptr, nullptr);
    txn->card_entry.reset(h_enc_dict_create());
    // Present in every case, so a request without icc shows a choice by reason and not missing
    // data.
    h_enc_dict_insert(txn->card_entry.get(), "icc", "ABCD");
    txn->ttid = c.ttid;
    txn->reversal_reason = c.reason;
    EXPECT_EQ(h_reversal_load_data(txn), c.ok);
    // After a refusal the request is not looked at.
    if (c.ok) {
      EXPECT_EQ(value_of(txn->kel_req.get(), "ttid"), c.ttid);
      EXPECT_EQ(value_of(txn->kel_req.get(), "reversal_reason"), c.reason ? c.reason : "");
      EXPECT_EQ(value_of(txn->kel_req.get(), "icc"), c.icc);
    }
    h_txn_destroy(txn);
  }
}

// ---- Start cancel ----

TEST_F(EmvFlow, StartCancelOnlyCancelsAPaymentWaitingForItsContinue) {
  open_one(answering("payment_start_cancel", KD_RESULT_DEVICE_ERROR));
  // 0x60 is 0x40 and 0x20. The cancel clears only the 0x20 of the waiting continue, which leaves
  // 0x40, reported as "64".
  Reply waiting = run("t_entry=1;t_emv=0x60", h_create_state_machine_emvstartcancel());
  EXPECT_EQ(pair_of(waiting, "t_end"), "done") << "the device's answer is ignored";
  EXPECT_EQ(pair_of(waiting, "t_emv"), "64");
  Reply not_waiting = run("t_entry=1;t_emv=0x40", h_create_state_machine_emvstartcancel());
  EXPECT_EQ(pair_of(not_waiting, "t_end"), "done");
  // Counted over both runs, so the second one never reached the device.
  EXPECT_EQ(scripted::calls_of("payment_start_cancel").size(), 1u);
}

}  // namespace
}  // namespace h::flowtest
