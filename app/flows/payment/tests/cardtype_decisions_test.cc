// The card class decisions on bare transactions: the class from the card type and the merchant,
// the capability and keyed checks, the EBT actions that skip typing, the refusal that keeps an
// earlier result, and the card class prompt's decisions that never ask the device.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/enc_dict.h"
#include "core/results/results.h"
#include "core/runner/machines.h"
#include "core/tests/txn_testing.h"
#include "flows/merchant/merchinfo.h"
#include "flows/payment/txn_flow.h"
#include "kcard/cardtype.h"
#include "kdevices/kd_enums.h"

namespace {

using h::testing::make_request;

// Checks how a card's class is settled, by calling the decision functions directly on transactions
// that have no device and no payment server. The fixture builds each transaction from a request
// text and the merchant's classes and types; a test then sets the card, entry and device fields,
// makes the call and compares the class, type, result and response pairs. The prompt is the
// exception: its machine is run as a whole, on cases that settle without a device call. The
// fixture keeps the transactions and frees them after each test.
constexpr uint32_t kCredit = H_CARDCLASS_CREDIT;
constexpr uint32_t kDebit = H_CARDCLASS_DEBIT;
// Device capability the prompt needs; without it a card that could be credit or debit becomes
// credit.
constexpr uint32_t kCardClassCap = 0x1000;

class CardClass : public ::testing::Test {
 protected:
  void TearDown() override {
    for (h_txn_t* t : txns_) {
      h_merchinfo_destroy(t->merchinfo);
      // Cleared because the merchant data has just been freed, and h_txn_destroy must not find the
      // old pointer.
      t->merchinfo = nullptr;
      h_txn_destroy(t);
    }
  }

  // A transaction of `request` with a merchant taking `classes` and `types`.
  h_txn_t* txn(const std::string& request, uint32_t classes, uint32_t types) {
    K_hash_dict_t* req = make_request(request);
    h_txn_t* t = h_txn_create(nullptr, req, nullptr);
    K_hash_dict_destroy(req);
    if (!t->merchinfo) t->merchinfo = h_merchinfo_create();
    // No merchant load runs here, so the data is marked as loaded by hand.
    t->merchinfo->loaded = true;
    t->merchinfo->card_classes = classes;
    t->merchinfo->card_types = types;
    t->card_entry.reset(h_enc_dict_create());
    txns_.push_back(t);
    return t;
  }
  static std::string response(const h_txn_t* t, const char* key) {
    const char* v = t->response ? K_hash_dict_get(t->response.get(), key) : nullptr;
    return v ? v : "<none>";
  }

  // Owns the transactions until TearDown, so a test must not destroy one itself.
  std::vector<h_txn_t*> txns_;
};

// The status tells who decides next: an error refuses the card, and NEXT with class 0 leaves the
// choice to the prompt, limited by the choices when typing has set them.
TEST_F(CardClass, ClassFollowsCardTypeMerchantAndServerFacts) {
  struct Case {
    const char* name;
    const char* request;
    uint32_t card_type;
    uint32_t entry_flags;
    uint32_t merch_classes;
    uint32_t merch_types;
    const char* vorex;     // NULL: offline typing
    const char* response;  // the server's pairs
    K_state_machine_status_t status;
    uint32_t card_class;
    uint32_t card_type_after;
    // Class bits offered to the prompt; 0x6 is credit and debit, 0x30 both EBT classes.
    uint32_t choices;
    int result;
    const char* verbiage;  // NULL: none
  };
  const uint32_t visa = KC_CARDTYPE_VISA, mc = KC_CARDTYPE_MC;
  // Entry flag 0x1 is a chip read, which must settle at once: an untyped card is refused, and a
  // merchant with credit and debit gets credit. A swiped untyped card instead gets class 1, the
  // mark the prompt reads as an unknown card. A Visa card at a debit merchant whose types hold
  // only MC is retyped as Visa debit. Other debit gives 0xC, both debit bits, although the
  // merchant takes only 0x8. The FSA flag outweighs a debit funding source, so the last card is
  // credit.
  const Case cases[] = {
      {"chip read of an untyped card", "", 0, 0x1, kCredit, visa, nullptr, "",
       K_STATE_MACHINE_ERROR, 0, 0, 0, H_ERRCODE_CARD_NOT_SUPPORTED, "Card not supported"},
      {"chip read the server has not set up", "", visa, 0x1, kCredit, visa, "SETUP_CARDTYPE",
       "verbiage=Card type not set up", K_STATE_MACHINE_ERROR, 0, visa, 0,
       H_ERRCODE_CARD_NOT_SUPPORTED, "Card type not set up"},
      {"chip read with another server code", "", 0, 0x1, kCredit, visa, "DATA_ODD", "verbiage=odd",
       K_STATE_MACHINE_ERROR, 0, 0, 0, H_ERRCODE_KELVARA_ERROR, "odd"},
      {"swiped untyped card is left to the prompt", "", 0, 0, kCredit, visa, nullptr, "",
       K_STATE_MACHINE_DONE, 1, 0, 0, 0, nullptr},
      {"keyed untyped card is not accepted", "h_flags=KEY", 0, 0, kCredit, visa, nullptr, "",
       K_STATE_MACHINE_ERROR, 0, 0, 0, H_ERRCODE_CARD_NOT_SUPPORTED,
       "Merchant does not accept this card type"},
      {"interac", "", KC_CARDTYPE_INTERAC, 0, H_CARDCLASS_INTERAC, KC_CARDTYPE_INTERAC, nullptr, "",
       K_STATE_MACHINE_NEXT, H_CARDCLASS_INTERAC, KC_CARDTYPE_INTERAC, 0, 0, nullptr},
      {"visa debit", "", KC_CARDTYPE_VISADEBIT, 0, kCredit | kDebit, KC_CARDTYPE_VISADEBIT, nullptr,
       "", K_STATE_MACHINE_NEXT, kDebit, KC_CARDTYPE_VISADEBIT, 0, 0, nullptr},
      {"other debit takes either debit class", "", KC_CARDTYPE_OTHERDEBIT, 0, kCredit | 0x8,
       KC_CARDTYPE_OTHERDEBIT, nullptr, "", K_STATE_MACHINE_NEXT, 0xC, KC_CARDTYPE_OTHERDEBIT, 0, 0,
       nullptr},
      {"credit-only merchant", "", visa, 0, kCredit, visa, nullptr, "", K_STATE_MACHINE_NEXT,
       kCredit, visa, 0, 0, nullptr},
      {"credit and debit merchant leaves it to the prompt", "", visa, 0, kCredit | kDebit, visa,
       nullptr, "", K_STATE_MACHINE_NEXT, 0, visa, 0, 0, nullptr},
      {"chip read of a credit and debit merchant is credit", "", visa, 0x1, kCredit | kDebit, visa,
       nullptr, "", K_STATE_MACHINE_NEXT, kCredit, visa, 0, 0, nullptr},
      {"visa of a debit merchant without visa is visa debit", "", visa, 0, kDebit, mc, nullptr, "",
       K_STATE_MACHINE_NEXT, kDebit, KC_CARDTYPE_VISADEBIT, 0, 0, nullptr},
      {"type the merchant lacks", "", KC_CARDTYPE_AMEX, 0, kCredit, visa, "INT_SUCCESS", "",
       K_STATE_MACHINE_ERROR, 0, KC_CARDTYPE_AMEX, 0, H_ERRCODE_CARD_NOT_SUPPORTED,
       "Merchant does not accept this card type"},
      {"class the merchant lacks", "", KC_CARDTYPE_GIFT, 0, kCredit, KC_CARDTYPE_GIFT, nullptr, "",
       K_STATE_MACHINE_ERROR, 0, KC_CARDTYPE_GIFT, 0, H_ERRCODE_CARD_NOT_SUPPORTED,
       "Merchant account not configured for this card"},
      {"ebt offers cash and, with a food amount, food", "h_foodamount=1.00", KC_CARDTYPE_EBT, 0,
       0x30, KC_CARDTYPE_EBT, nullptr, "", K_STATE_MACHINE_NEXT, 0, KC_CARDTYPE_EBT, 0x30, 0,
       nullptr},
      {"server debit funding on a credit type offers both", "", visa, 0, kCredit | kDebit, visa,
       "INT_SUCCESS", "card_funding_source=debit", K_STATE_MACHINE_NEXT, 0, visa, 0x6, 0, nullptr},
      {"server fsa card is credit", "", visa, 0, kCredit | kDebit, visa, "INT_SUCCESS",
       "card_fsa=yes;card_funding_source=debit", K_STATE_MACHINE_NEXT, kCredit, visa, 0, 0,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new transaction, because a refusal keeps the result set before it.
    h_txn_t* t = txn(c.request, c.merch_classes, c.merch_types);
    t->card_type = c.card_type;
    t->entry_flags = c.entry_flags;
    t->kel_resp.reset(make_request(c.response));
    EXPECT_EQ(h_cardtype_process_cardclass(t, c.vorex), c.status);
    EXPECT_EQ(t->card_class, c.card_class);
    EXPECT_EQ(t->card_type, c.card_type_after);
    EXPECT_EQ(t->card_class_choices, c.choices);
    EXPECT_EQ(t->result, c.result);
    EXPECT_EQ(response(t, "verbiage"), c.verbiage ? c.verbiage : "<none>");
    // Whatever the result code, a refusal is answered with DENY.
    if (c.result) EXPECT_EQ(response(t, "code"), "DENY");
  }
}

// A PIN cannot go with a keyed card here, so other debit runs as credit, and the card entry's pin
// value is set to "pinless" to say so.
TEST_F(CardClass, KeyedOtherDebitIsPinlessCredit) {
  h_txn_t* t = txn("h_flags=KEY", kCredit, KC_CARDTYPE_OTHERDEBIT);
  t->card_type = KC_CARDTYPE_OTHERDEBIT;
  EXPECT_EQ(h_cardtype_process_cardclass(t, nullptr), K_STATE_MACHINE_NEXT);
  EXPECT_EQ(t->card_class, kCredit);
  // The value is returned as an allocated string that the caller frees.
  char* pin = h_enc_dict_get_direct(t->card_entry.get(), "pin");
  EXPECT_STREQ(pin, "pinless");
  free(pin);
}

// The first call passes the server's success code, which must not show up in the response of a
// refused card. The second call changes neither the result nor the verbiage, so the first reason
// is the one reported.
TEST_F(CardClass, RefusalKeepsAnEarlierResultAndHidesTheSuccessCode) {
  h_txn_t* t = txn("", kCredit, 0);
  h_cardtype_set_result(t, H_ERRCODE_KELVARA_ERROR, "INT_SUCCESS", "first");
  EXPECT_EQ(response(t, "vorex_code"), "<none>");
  h_cardtype_set_result(t, H_ERRCODE_CARD_NOT_SUPPORTED, "SETUP_CARDTYPE", "second");
  EXPECT_EQ(t->result, H_ERRCODE_KELVARA_ERROR);
  EXPECT_EQ(response(t, "verbiage"), "first");
  EXPECT_EQ(response(t, "code"), "DENY");
}

// The two MAC capabilities do not stand in for each other: a master/session requirement fails on a
// device with only KD_CAP_MACDUKPT, and the other way round. Keyed entry refuses Interac but lets
// a gift card through.
TEST_F(CardClass, ChecksRefuseMacWithoutDeviceSupportAndKeyedNonCredit) {
  struct Case {
    const char* name;
    const char* request;
    int mac_ms, mac_dukpt;
    uint32_t caps;
    uint32_t card_class;
    bool ok;
    const char* verbiage;
  };
  const Case cases[] = {
      {"master/session MAC on a device without MAC", "", 1, 0, KD_CAP_MACDUKPT, kCredit, false,
       "Error card class requires MACing: Device does not support MACing"},
      {"DUKPT MAC on a device without it", "", 0, 1, KD_CAP_MAC, kCredit, false,
       "Error card class requires MACing: Device does not support MACing"},
      {"DUKPT MAC on a DUKPT device", "", 0, 1, KD_CAP_MACDUKPT, kCredit, true, nullptr},
      {"keyed interac", "h_flags=KEY", 0, 0, 0, H_CARDCLASS_INTERAC, false,
       "Card not valid for keyed entry"},
      {"keyed gift", "h_flags=KEY", 0, 0, 0, H_CARDCLASS_GIFT, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h_txn_t* t = txn(c.request, kCredit, 0);
    t->mac_ms_required = c.mac_ms;
    t->mac_dukpt_required = c.mac_dukpt;
    t->dev_caps = c.caps;
    t->card_class = c.card_class;
    EXPECT_EQ(h_cardclass_caps_features_checks(t), c.ok);
    // These checks refuse with the general failure code, not the card-not-supported code that
    // typing uses.
    EXPECT_EQ(t->result, c.ok ? 0 : H_ERRCODE_FAILURE);
    EXPECT_EQ(response(t, "verbiage"), c.verbiage ? c.verbiage : "<none>");
  }
}

// The action is matched without regard to case, and a balance inquiry counts as cash. A plain sale
// with a food amount settles as food only when keyed; otherwise the card still has to be typed.
TEST_F(CardClass, EbtActionsSettleTheClassWithoutTyping) {
  struct Case {
    const char* request;
    bool settled;
    uint32_t card_class;
    // Cash EBT clears the prohibition; food EBT and an unsettled action leave it as it was.
    uint32_t tab_prohibit;
  };
  const Case cases[] = {
      {"action=ebtfssale", true, H_CARDCLASS_EBTFS, 7},
      {"action=EBTCBSALE", true, H_CARDCLASS_EBTCB, 0},
      {"action=ebtbalance", true, H_CARDCLASS_EBTCB, 0},
      {"action=sale;h_flags=KEY;h_foodamount=1.00", true, H_CARDCLASS_EBTFS, 7},
      {"action=sale;h_foodamount=1.00", false, 0, 7},
      {"action=sale", false, 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    h_txn_t* t = txn(c.request, kCredit, 0);
    // Starts non-zero so that clearing it can be seen.
    t->tab_prohibit = 7;
    EXPECT_EQ(h_cardtype_check_ebt_action(t), c.settled);
    EXPECT_EQ(t->card_class, c.card_class);
    EXPECT_EQ(t->card_type, c.settled ? uint32_t{KC_CARDTYPE_EBT} : 0u);
    EXPECT_EQ(t->tab_prohibit, c.tab_prohibit);
  }
}

// The prompt's decisions that end without the device: a device call would fail here, as the
// transaction has none.
TEST_F(CardClass, PromptSettlesWithoutAskingWhenThereIsNothingToChoose) {
  struct Case {
    const char* name;
    const char* request;
    // card_class 1 with card_type 0 is the unknown card that typing left to the prompt.
    uint32_t card_class, card_type, caps, merch_classes, merch_types, choices;
    K_state_machine_status_t status;
    uint32_t class_after, type_after;
    int result;
    const char* verbiage;
  };
  // The capabilities of a device that could ask, so the cases using it settle for reasons other
  // than the device.
  const uint32_t pin = KD_CAP_PIN | kCardClassCap;
  const uint32_t mc = KC_CARDTYPE_MC, visa = KC_CARDTYPE_VISA;
  // An unknown card becomes other debit (0x8) only if the merchant takes that class and the device
  // has a PIN pad; otherwise it is refused and keeps class 1. Visa turns credit because the
  // merchant's types lack Visa debit. With kDebit as the one choice left, the MC card takes that
  // class and its type changes to other debit. The cardtype action gives credit without a prompt,
  // even on a device that could show one.
  const Case cases[] = {
      {"class already known", "action=sale", kCredit, visa, pin, kCredit | kDebit, visa, 0,
       K_STATE_MACHINE_DONE, kCredit, visa, 0, nullptr},
      {"unknown card where only other debit is taken", "action=sale", 1, 0, pin, kCredit | 0x8,
       visa, 0, K_STATE_MACHINE_DONE, 0x8, KC_CARDTYPE_OTHERDEBIT, 0, nullptr},
      {"unknown card without a PIN pad", "action=sale", 1, 0, kCardClassCap, kCredit | 0x8, visa, 0,
       K_STATE_MACHINE_ERROR, 1, 0, H_ERRCODE_CARD_NOT_SUPPORTED, "Card not supported"},
      {"unknown card of a gift-only merchant", "action=sale", 1, 0, pin, H_CARDCLASS_GIFT, visa, 0,
       K_STATE_MACHINE_ERROR, 1, 0, H_ERRCODE_CARD_NOT_SUPPORTED, "Card not supported"},
      {"visa of a merchant without visa debit", "action=sale", 0, visa, pin, kCredit | kDebit,
       visa | mc | KC_CARDTYPE_MCDEBIT, 0, K_STATE_MACHINE_DONE, kCredit, visa, 0, nullptr},
      {"one choice left by typing is taken", "action=sale", 0, mc, pin, kCredit | kDebit,
       mc | KC_CARDTYPE_MCDEBIT, kDebit, K_STATE_MACHINE_DONE, kDebit, KC_CARDTYPE_OTHERDEBIT, 0,
       nullptr},
      {"card type action is credit", "action=cardtype", 0, mc, pin, kCredit | kDebit,
       mc | KC_CARDTYPE_MCDEBIT, 0, K_STATE_MACHINE_DONE, kCredit, mc, 0, nullptr},
      {"device that cannot prompt", "action=sale", 0, mc, KD_CAP_PIN, kCredit | kDebit,
       mc | KC_CARDTYPE_MCDEBIT, 0, K_STATE_MACHINE_DONE, kCredit, mc, 0, nullptr},
      {"ebt cash sale is the only permitted choice", "action=sale", 0, KC_CARDTYPE_EBT, pin, 0x30,
       KC_CARDTYPE_EBT, 0, K_STATE_MACHINE_DONE, H_CARDCLASS_EBTCB, KC_CARDTYPE_EBT, 0, nullptr},
  };
  // One machine serves the whole table, so each run also has to start afresh after the previous
  // one ended, with an error or not.
  K_state_machine_t* m = h_create_state_machine_cardclass();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h_txn_t* t = txn(c.request, c.merch_classes, c.merch_types);
    // Only the cash sale is permitted, so the EBT case has one choice left although its merchant
    // takes both classes (0x30).
    K_hash_dict_insert(t->merchinfo->perms.get(), "ebtcbsale", "1");
    t->card_class = c.card_class;
    t->card_type = c.card_type;
    t->dev_caps = c.caps;
    t->card_class_choices = c.choices;
    EXPECT_EQ(K_state_machine_run(m, t), c.status);
    EXPECT_EQ(t->card_class, c.class_after);
    EXPECT_EQ(t->card_type, c.type_after);
    EXPECT_EQ(t->result, c.result);
    EXPECT_EQ(response(t, "verbiage"), c.verbiage ? c.verbiage : "<none>");
  }
  K_state_machine_destroy(m);
}

// dev_caps is left unset, so the device cannot prompt and the MC card becomes credit even though
// the merchant takes MC debit. Settling on credit also has to lift both prohibitions.
TEST_F(CardClass, DeviceThatCannotPromptMakesCreditStandinAndTabPossible) {
  h_txn_t* t = txn("action=sale", kCredit | kDebit, KC_CARDTYPE_MC | KC_CARDTYPE_MCDEBIT);
  // The standin types include the card's own type, which is what allows standin once the class is
  // credit.
  t->merchinfo->standin_types = KC_CARDTYPE_MC;
  t->card_type = KC_CARDTYPE_MC;
  // Both prohibitions start at 1, so the zeros checked below can only come from the machine.
  t->standin_prohibit = 1;
  t->tab_prohibit = 1;
  K_state_machine_t* m = h_create_state_machine_cardclass();
  EXPECT_EQ(K_state_machine_run(m, t), K_STATE_MACHINE_DONE);
  K_state_machine_destroy(m);
  EXPECT_EQ(t->card_class, kCredit);
  EXPECT_EQ(t->standin_prohibit, 0u);
  EXPECT_EQ(t->tab_prohibit, 0u);
}

}  // namespace
