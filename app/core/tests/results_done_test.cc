// The final device message of a request.

#include <gtest/gtest.h>

#include <string>

#include "core/results/results.h"
#include "kdevices/kd_msg.h"
#include "results_testing.h"

namespace {

using h::testing::take;
using h::testing::TxnFixture;

class DoneMessage : public TxnFixture {};

// One row of the table. A null `server_action`, `authamount` or `balance` leaves that key out
// altogether, which is a different case from an empty value. When `text` is set it is the expected
// message and `message` is ignored, as amounts have no message id.
struct DoneCase {
  const char* name;
  const char* action;
  const char* server_action;
  int outcome;
  int result;
  const char* authamount;
  const char* balance;
  KD_msg_t message;      // expected message, unless `text` is set
  const char* text;
};

// Expected texts come from the device library's own table, so the tests check which message is
// chosen and not how it is worded.
std::string english(KD_msg_t id) { return KD_msg_to_string(KD_LANG_EN, id); }

TEST_F(DoneMessage, ByActionOutcomeAndResult) {
  // The "approved" and "partially approved" rows differ only in `authamount`, so its presence in
  // the reply makes the difference. In the balance rows "-0.50" must give "$-0.50": the whole
  // dollars are zero there, so a sign taken from them alone would be lost. With no balance at all
  // the message is still an amount, "$0.00".
  const DoneCase cases[] = {
      {"other action", "deviceinfo", nullptr, 2, 1, nullptr, nullptr, KD_MSG_UNKNOWN, nullptr},
      {"data to POS", "txnrequest", "sale", 4, 1, nullptr, nullptr, KD_MSG_DATA_SENT_TO_POS, nullptr},
      {"approved", "txnrequest", "sale", 2, 1, nullptr, nullptr, KD_MSG_APPROVED, nullptr},
      {"partially approved", "txnrequest", "sale", 2, 1, "5.00", nullptr,
       KD_MSG_PARTIALLY_APPROVED, nullptr},
      {"admin", "txnrequest", "admin", 2, 1, nullptr, nullptr, KD_MSG_THANK_YOU, nullptr},
      {"balance", "txnquick", "balanceinq", 2, 1, nullptr, "12.34", 0, "$12.34"},
      {"negative balance keeps its sign", "txnquick", "balanceinq", 2, 1, nullptr, "-0.50", 0,
       "$-0.50"},
      {"negative dollars", "txnquick", "balanceinq", 2, 1, nullptr, "-12.05", 0, "$-12.05"},
      {"balance absent", "txnquick", "balanceinq", 2, 1, nullptr, nullptr, 0, "$0.00"},
      {"declined", "txnrequest", "sale", 1, H_ERRCODE_KELVARA_ERROR, nullptr, nullptr,
       KD_MSG_DECLINED, nullptr},
      {"no answer", "txnrequest", "sale", 0, H_ERRCODE_KELVARA_CONNFAIL, nullptr, nullptr,
       KD_MSG_TRANSACTION_NOT_COMPLETED, nullptr},
      {"bad read", "txnrequest", "sale", 0, H_ERRCODE_BAD_READ, nullptr, nullptr, KD_MSG_BAD_READ,
       nullptr},
      {"card deny", "txnstart", "sale", 1, H_ERRCODE_EMV_CARD_DENY, nullptr, nullptr,
       KD_MSG_DECLINED_BY_CARD, nullptr},
      {"not supported", "cardrequest", nullptr, 0, H_ERRCODE_CARD_NOT_SUPPORTED, nullptr, nullptr,
       KD_MSG_CARD_NOT_SUPPORTED, nullptr},
      {"not loaded", "txnrequest", "sale", 0, H_ERRCODE_DEVICE_NOT_LOADED, nullptr, nullptr,
       KD_MSG_NOT_LOADED, nullptr},
      {"fallback", "txnrequest", "sale", 0, H_ERRCODE_FALLBACK_NOTALLOWED, nullptr, nullptr,
       KD_MSG_FALLBACK_NOT_SUPPORTED, nullptr},
      {"canceled", "txnfinish", "sale", 1, H_ERRCODE_CANCELED, nullptr, nullptr, KD_MSG_CANCELED,
       nullptr},
  };
  for (const DoneCase& c : cases) {
    SCOPED_TRACE(c.name);
    h_txn_t* t = c.server_action ? txn({{"h_action", c.action}, {"action", c.server_action}})
                                 : txn({{"h_action", c.action}});
    // Both fields are set directly and not through h_txn_set_result, so the reply holds nothing
    // but the pairs added by the row.
    t->outcome = c.outcome;
    t->result = c.result;
    if (c.authamount) put(t->response, {{"authamount", c.authamount}});
    if (c.balance) put(t->response, {{"balance", c.balance}});
    EXPECT_EQ(take(h_txn_gen_done_message(t)), c.text ? c.text : english(c.message));
  }
}

// The request has no server action; the open tab alone turns an approved outcome into thanks where
// a sale would read as approved.
TEST_F(DoneMessage, OpenTabIsThanked) {
  h_txn_t* t = txn({{"h_action", "tab"}, {"h_tab", "open"}});
  t->outcome = H_OUTCOME_APPROVED;
  EXPECT_EQ(take(h_txn_gen_done_message(t)), english(KD_MSG_THANK_YOU));
}

TEST_F(DoneMessage, InteracMerchantsGetTheirOwnFailureTexts) {
  // Set on the fixture's record, which each transaction made by txn() points at, so it holds for
  // all three cases.
  merch_.card_classes = 0x80;
  struct Case {
    int result;
    const char* issuer_decline;
    KD_msg_t message;
  };
  // Against the general table, a bad read becomes "not completed" here, and a server error marked
  // as the issuer's decline becomes "not approved" in place of "declined". Cancellation keeps its
  // usual text.
  for (const Case& c : {Case{H_ERRCODE_CANCELED, nullptr, KD_MSG_CANCELED},
                        Case{H_ERRCODE_KELVARA_ERROR, "true", KD_MSG_TRANSACTION_NOT_APPROVED},
                        Case{H_ERRCODE_BAD_READ, nullptr, KD_MSG_TRANSACTION_NOT_COMPLETED}}) {
    SCOPED_TRACE(c.result);
    h_txn_t* t = txn({{"h_action", "txnrequest"}, {"action", "purchase"}});
    t->outcome = H_OUTCOME_DECLINED;
    t->result = c.result;
    if (c.issuer_decline) put(t->response, {{"issuer_decline", c.issuer_decline}});
    EXPECT_EQ(take(h_txn_gen_done_message(t)), english(c.message));
  }
}

TEST_F(DoneMessage, ComesInTheCustomersLanguage) {
  h_txn_t* t = txn({{"h_action", "txnrequest"}, {"action", "sale"}, {"h_language", "es"}});
  t->outcome = H_OUTCOME_APPROVED;
  EXPECT_EQ(take(h_txn_gen_done_message(t)), KD_msg_to_string(KD_LANG_ES, KD_MSG_APPROVED));
  // The same transaction is asked again after only the merchant's country changed, so the language
  // has to be settled at each call and not remembered from the first one. The fallback is English.
  merch_.country_code = 124;  // Spanish is not offered in Canada
  EXPECT_EQ(take(h_txn_gen_done_message(t)), english(KD_MSG_APPROVED));
}

}  // namespace
