// Result codes and verbiage, and the payment server request filled from the card entry and the
// client's request.

#include <gtest/gtest.h>

#include <string>

#include "core/results/results.h"
#include "results_testing.h"

namespace {

using h::testing::TxnFixture;

class Results : public TxnFixture {};

TEST_F(Results, SecondResultReplacesTheVerbiageAndAnEmptyOneRemovesIt) {
  h_txn_t* t = txn({{"h_action", "txnrequest"}});
  // The verbiage is a printf-style format with its arguments, so text from outside belongs in an
  // argument, as in the "%s" call below.
  h_txn_set_result(t, H_ERRCODE_DEVICE_ERROR, "Request Failure - %s: %s", "Payment", "timeout");
  EXPECT_EQ(get(t->response, "verbiage"), "Request Failure - Payment: timeout");
  h_txn_set_result(t, H_ERRCODE_CANCELED, "Transaction canceled");
  EXPECT_EQ(get(t->response, "verbiage"), "Transaction canceled");
  EXPECT_EQ(t->result, H_ERRCODE_CANCELED);
  h_txn_set_result(t, H_ERRCODE_SUCCESS, "%s", "");  // formats to nothing
  EXPECT_EQ(get(t->response, "verbiage"), "<absent>");
  EXPECT_EQ(get(t->response, "h_errorcode"), "SUCCESS");
  // Sets a text first, so that its absence after the null format proves a removal and not just
  // that nothing was written.
  h_txn_set_result(t, H_ERRCODE_SUCCESS, "kept");
  h_txn_set_result(t, H_ERRCODE_SUCCESS, nullptr);
  EXPECT_EQ(get(t->response, "verbiage"), "<absent>");
}

TEST_F(Results, ErrorCodeNamesTheKind) {
  // The initial failure and the ordinary one share the name "FAILURE", so a client can't tell them
  // apart, although h_result_closes_device does.
  const std::pair<int, const char*> cases[] = {
      {H_ERRCODE_SUCCESS, "SUCCESS"},           {H_ERRCODE_FAILURE_INITIAL, "FAILURE"},
      {H_ERRCODE_FAILURE, "FAILURE"},           {H_ERRCODE_DEVICE_NOT_LOADED, "DEVICE_NOT_LOADED"},
      {H_ERRCODE_INI_INVALID_PARAM, "INI_INVALID_PARAM"},
  };
  for (auto [kind, name] : cases) {
    SCOPED_TRACE(name);
    h_txn_t* t = txn({{"h_action", "status"}});
    h_txn_set_result(t, kind, "x");
    EXPECT_EQ(get(t->response, "h_errorcode"), name);
  }
}

TEST_F(Results, ServerAuthCodeIsAnsweredAsDenyUnlessTheResultIsSuccess) {
  struct Case {
    const char* code;
    int kind;
    const char* answered;
  };
  // A reply must not say "AUTH" when the request as a whole failed, for instance when the card
  // refused after the server had approved. The lower-case row shows that case is ignored;
  // "DECLINE" is left alone as it claims no approval.
  for (const Case& c : {Case{"AUTH", H_ERRCODE_EMV_CARD_DENY, "DENY"},
                        Case{"auth", H_ERRCODE_FAILURE, "DENY"},
                        Case{"AUTH", H_ERRCODE_SUCCESS, "AUTH"},
                        Case{"DECLINE", H_ERRCODE_FAILURE, "DECLINE"}}) {
    SCOPED_TRACE(std::string(c.code) + " " + std::to_string(c.kind));
    h_txn_t* t = txn({{"h_action", "txnrequest"}});
    put(t->response, {{"code", c.code}});
    h_txn_set_result(t, c.kind, "x");
    EXPECT_EQ(get(t->response, "code"), c.answered);
  }
}

TEST_F(Results, ResultDictionaryIsMergedAndLeftToTheCaller) {
  h_txn_t* t = txn({{"h_action", "txnrequest"}});
  put(t->response, {{"ttid", "96"}, {"verbiage", "old"}});
  // "TTID" must replace the stored "ttid", so keys match whatever their case. The empty `verbiage`
  // is an order to remove the old text and does not leave an empty value behind.
  h::Dict d = h::testing::make_dict({{"TTID", "97"}, {"verbiage", ""}, {"extra", "1"}});
  h_txn_set_result_dict(t, H_ERRCODE_SUCCESS, d.get());
  EXPECT_EQ(get(t->response, "ttid"), "97");
  EXPECT_EQ(get(t->response, "extra"), "1");
  EXPECT_EQ(get(t->response, "verbiage"), "<absent>");
  // All three pairs are still there, and the caller's Dict goes on owning them; a callee that kept
  // or freed the dictionary would lead to a double free.
  EXPECT_EQ(K_hash_dict_count(d.get()), 3u);  // not taken over
}

TEST_F(Results, CsvResultKeepsACopy) {
  h_txn_t* t = txn({{"h_action", "hidlist"}});
  std::string csv = "a,b\n1,2\n";
  h_txn_set_result_cvs(t, H_ERRCODE_SUCCESS, csv.c_str());
  // The source is emptied before the check, so a transaction that had only kept the pointer would
  // not show the report.
  csv.clear();
  EXPECT_EQ(t->csv_report, "a,b\n1,2\n");
  EXPECT_EQ(t->result, H_ERRCODE_SUCCESS);
}

// Stands in for the device map: it knows one device and answers with an empty string for others.
std::string holder(const char* uid) { return std::string(uid) == "dev1" ? "POS-7" : ""; }

TEST_F(Results, DeviceInUseNamesTheHolderWhenKnown) {
  h_txn_t* t = txn({{"h_action", "txnrequest"}});
  h_txn_set_device_inuse_error(t, "dev1");
  EXPECT_EQ(t->result, H_ERRCODE_DEVICE_INUSE);
  EXPECT_EQ(get(t->response, "verbiage"), "Device is currently in use by another caller");
  EXPECT_EQ(get(t->response, "h_id"), "<absent>");  // no device map installed

  // The hooks stay installed for both lookups below. For "dev1" the holder's name goes into
  // `h_id`; for "dev2" the empty answer must leave the key out.
  h_results_hooks_t hooks{holder};
  h_results_set_hooks(&hooks);
  h_txn_t* u = txn({{"h_action", "txnrequest"}});
  h_txn_set_device_inuse_error(u, "dev1");
  EXPECT_EQ(get(u->response, "h_id"), "POS-7");
  h_txn_t* w = txn({{"h_action", "txnrequest"}});
  h_txn_set_device_inuse_error(w, "dev2");
  EXPECT_EQ(get(w->response, "h_id"), "<absent>");
  // The hook setting is global and `hooks` is a local, so it is taken out before this test
  // returns. The first half above also counts on starting without a hook.
  h_results_set_hooks(nullptr);
}

TEST(ResultClosesDevice, DeviceFailuresAndFailureButNotTheInitialFailure) {
  // Not each device-related code closes the device: one in use by another caller is left open, as
  // is one after a cancellation.
  const std::pair<int, bool> cases[] = {
      {H_ERRCODE_DEVICE_ERROR, true},    {H_ERRCODE_DEVICE_NOT_LOADED, true},
      {H_ERRCODE_FAILURE, true},         {H_ERRCODE_FAILURE_INITIAL, false},
      {H_ERRCODE_SUCCESS, false},        {H_ERRCODE_CANCELED, false},
      {H_ERRCODE_DEVICE_INUSE, false},
  };
  for (auto [result, closes] : cases) {
    SCOPED_TRACE(result);
    EXPECT_EQ(h_result_closes_device(result), closes);
  }
}

TEST_F(Results, CardDataGoesToTheServerWithoutApplicationKeys) {
  h_txn_t* t = txn({{"h_action", "txnrequest"}});
  // "h_cardmeta" and "H_OTHER" differ in case, so the prefix has to be recognized either way. The
  // reader's own `error` text is held back as well, while the account and the key serial number go
  // through.
  put_entry(t, {{"account", "4111111111111111"}, {"h_cardmeta", "x"}, {"H_OTHER", "y"},
                {"error", "bad read"}, {"ksn", "FFFF01"}});
  // This flag is turned into a pair of the server request, "emv_fallback" with "nochipterm", that
  // the card entry itself does not have.
  t->no_chip_reader = 1;
  h_txn_load_card_data_into_kelvara_req(t);
  EXPECT_EQ(get(t->kel_req, "account"), "4111111111111111");
  EXPECT_EQ(get(t->kel_req, "ksn"), "FFFF01");
  EXPECT_EQ(get(t->kel_req, "h_cardmeta"), "<absent>");
  EXPECT_EQ(get(t->kel_req, "H_OTHER"), "<absent>");
  EXPECT_EQ(get(t->kel_req, "error"), "<absent>");
  EXPECT_EQ(get(t->kel_req, "emv_fallback"), "nochipterm");
}

TEST_F(Results, ReceiptKeysReachTheServerOnlyForPassthrough) {
  struct Case {
    const char* action;
    bool rcpt_keys;
  };
  // Both rows send the same pairs and differ in the action alone. `rcpt_user_notes` is the
  // exception among the "rcpt_" keys and goes through in both; "Error" is dropped in spite of its
  // capital.
  for (const Case& c : {Case{"passthrough", true}, Case{"txnrequest", false}}) {
    SCOPED_TRACE(c.action);
    h_txn_t* t = txn({{"h_action", c.action},
                      {"action", "sale"},
                      {"amount", "1.00"},
                      {"rcpt_custom", "x"},
                      {"rcpt_user_notes", "note"},
                      {"Error", "e"}});
    h_txn_load_req_data_into_kelvara_req(t);
    EXPECT_EQ(get(t->kel_req, "action"), "sale");
    EXPECT_EQ(get(t->kel_req, "rcpt_custom"), c.rcpt_keys ? "x" : "<absent>");
    EXPECT_EQ(get(t->kel_req, "rcpt_user_notes"), "note");
    EXPECT_EQ(get(t->kel_req, "h_action"), "<absent>");
    EXPECT_EQ(get(t->kel_req, "error"), "<absent>");
    // The client gave no timeout, so 30 is filled in; the request after the loop shows that a
    // given one, 90, is kept.
    EXPECT_EQ(get(t->kel_req, "timeout"), "30");
  }
  h_txn_t* t = txn({{"h_action", "txnrequest"}, {"timeout", "90"}});
  h_txn_load_req_data_into_kelvara_req(t);
  EXPECT_EQ(get(t->kel_req, "timeout"), "90");
}

TEST_F(Results, MerchantIdAndProcessorByCardTypeWithTheDefaultBehind) {
  K_hash_dict_insert(merch_.merch_ids.get(), "VISA", "1234");
  // An empty id counts as no id: MC must fall back to "9999" just as AMEX does, which has no entry
  // at all.
  K_hash_dict_insert(merch_.merch_ids.get(), "MC", "");
  merch_.merch_id = "9999";
  K_hash_dict_insert(merch_.processors.get(), "VISA", "tsys");
  h_txn_t* t = txn({});
  EXPECT_STREQ(h_txn_get_merch_id(t, "VISA"), "1234");
  EXPECT_STREQ(h_txn_get_merch_id(t, "MC"), "9999");
  EXPECT_STREQ(h_txn_get_merch_id(t, "AMEX"), "9999");
  EXPECT_STREQ(h_txn_get_merch_proc(t, "VISA"), "tsys");
  // No default processor is set on the record, so an unmapped card type gives null and callers
  // have to check for it.
  EXPECT_EQ(h_txn_get_merch_proc(t, "AMEX"), nullptr);
  t->merchinfo = nullptr;  // no merchant data
  EXPECT_EQ(h_txn_get_merch_id(t, "VISA"), nullptr);
}

}  // namespace

