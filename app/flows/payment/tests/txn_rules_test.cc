// The rules of the two transaction machines as tables: which state follows each step's end for
// the card that was read, the device, the merchant's EMV types and the payment server's answer,
// what each rule writes on the transaction, and the retry snapshot.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "core/results/results.h"
#include "core/tests/txn_testing.h"
#include "flows/merchant/merchinfo.h"
#include "flows/payment/txn_internal.h"
#include "kcard/cardtype.h"

namespace h::txnflow {
namespace {

// Short names for the three statuses the rules exchange: the first two are how a step ended, and
// kGoOn is what a rule answers when the machine is to move to another state.
constexpr auto kDoneEnd = K_STATE_MACHINE_DONE;
constexpr auto kErrorEnd = K_STATE_MACHINE_ERROR;
constexpr auto kGoOn = K_STATE_MACHINE_NEXT;

using Post = K_state_machine_status_t (*)(void*, K_state_machine_status_t, uint64_t*);
using Pre = bool (*)(void*, K_state_machine_status_t*, uint64_t*);

// The tests call the rule functions directly on a bare transaction, with no state machine running.
// Each case sets the fields a rule reads, calls it, and compares the named state and the fields it
// wrote.
class TxnRules : public h::testing::TxnFixture {
 protected:
  void TearDown() override {
    // The transaction was created on the base fixture's el_, so it goes before the base class
    // tears down.
    h_txn_destroy(txn_);
    txn_ = nullptr;
    TxnFixture::TearDown();
  }
  // A new transaction for the next case.
  h_txn_t* fresh() {
    // The first call in a test passes a null txn_, so h_txn_destroy has to accept null. A pointer
    // kept from an earlier fresh() is dangling after this line.
    h_txn_destroy(txn_);
    txn_ = h_txn_create(el_, nullptr, nullptr);
    return txn_;
  }
  void set_merchant(KC_cardtype_t contact, KC_cardtype_t contactless) {
    // A fresh transaction may have no merchant data yet. A second call on the same transaction
    // reuses the object and just overwrites both type masks.
    if (!txn_->merchinfo) txn_->merchinfo = h_merchinfo_create();
    // Both fields are bit masks of card types, so several types are joined with |, and 0 means the
    // merchant takes no chips at that reader.
    txn_->merchinfo->emv_contact_types = contact;
    txn_->merchinfo->emv_contactless_types = contactless;
  }
  void put_entry(const char* key, const char* value) {
    h_enc_dict_insert(txn_->card_entry.get(), key, value);
  }
  std::string entry(const char* key) {
    // The lookup hands back a string the caller must free, so it is copied before being released.
    // A missing key gives "", which the tests cannot tell from a stored empty value.
    char* v = h_enc_dict_get_direct(txn_->card_entry.get(), key);
    std::string out = v ? v : "";
    free(v);
    return out;
  }
  // The result text is read from the response dictionary, so checking it also shows that the rule
  // wrote the text where the caller's answer is built.
  std::string verbiage() { return h::testing::value_of(txn_->response.get(), "verbiage"); }
  // Runs `post` and gives the state it names (0: the default successor); `status` gets what
  // the post answered.
  uint64_t after(Post post, K_state_machine_status_t sub, K_state_machine_status_t* status) {
    // Starting from 0 makes a rule that names no state visible: the 0 survives and stands for the
    // default successor. The value must be reset for each call, or an earlier state would leak in.
    uint64_t next = 0;
    *status = post(txn_, sub, &next);
    return next;
  }

  // Owned by the fixture. The local txn pointers in the tests are aliases of it, and after() works
  // on this member, so fresh() must run first.
  h_txn_t* txn_ = nullptr;
};

// ---- Card type rules ----

struct CardTypeCase {
  // Shown through SCOPED_TRACE when a check fails, so it should tell the rows of one table apart.
  const char* name;
  K_state_machine_status_t sub;
  uint32_t entry_flags;
  uint32_t emv_flags;
  KC_cardtype_t card_type;
  uint32_t card_class;
  // Read together with fallback_reason. A VISA swipe with flags 0x2 is sent to the chip reader at
  // 0 attempts, is refused at 1 attempt with reason 1, and goes on at 1 attempt with reason 0.
  uint64_t chip_attempts;
  uint32_t fallback_reason;
  bool device;
  bool no_chip_reader;
  uint64_t next;
  // The members from here on have defaults, so a row that expects none of these effects can stop
  // after its next state. A row that needs a later one has to spell out those before it, as in "0,
  // nullptr, true".
  int result = 0;                // 0: no result set
  const char* text = nullptr;    // the verbiage of that result
  // Setting this also makes the test expect H_CARDREJECT_CHIP_CARD_SWIPED as the reject reason;
  // without it the reason must be 0.
  bool force_insert = false;     // the entry is asked again at the chip reader only
  // Because 0 stands for unchanged, a row cannot express that a rule clears all the flags.
  uint32_t emv_flags_after = 0;  // 0: unchanged
};

constexpr KC_cardtype_t kVisa = KC_CARDTYPE_VISA;
constexpr KC_cardtype_t kInterac = KC_CARDTYPE_INTERAC;
// Shared by the rows that refuse a fallback, so both are held to the exact same wording.
constexpr char kNoFallback[] = "Fallback to magstripe is not allowed for this card type";

// The merchant takes VISA and Interac chips at the contact reader and VISA by tap.
const CardTypeCase kCardTypeCases[] = {
    {"failed typing finishes", kErrorEnd, 0x1, 0, kVisa, 0, 0, 0, true, false, kFinish},
    {"failed typing while the device waits for a continue cancels the chip", kErrorEnd, 0x1, 0x20,
     kVisa, 0, 0, 0, true, false, kEmvCancel, 0, nullptr, false, 0x20},
    {"failed typing of a chip awaiting completion completes it declined", kErrorEnd, 0x1, 0x40,
     kVisa, 0, 0, 0, true, false, kEmvComplete, 0, nullptr, false, 0x44},
    {"a swiped chip card is asked for again at the chip reader", kDoneEnd, 0x2, 0, kVisa, 0, 0, 0,
     true, false, kCardEntry, 0, nullptr, true},
    {"a swiped chip card on a device without a chip reader goes on", kDoneEnd, 0x2, 0, kVisa, 0, 0,
     0, true, true, kCardClass},
    {"a swiped chip card without a device goes on", kDoneEnd, 0x2, 0, kVisa, 0, 0, 0, false, false,
     kCardClass},
    {"a chip card of a type the merchant takes only by swipe goes on", kDoneEnd, 0x2, 0,
     KC_CARDTYPE_MC, 0, 0, 0, true, false, kCardClass},
    {"a swipe after a chip attempt of a card allowing fallback goes on", kDoneEnd, 0x6, 0, kVisa, 0,
     1, 1, true, false, kCardClass},
    {"a swipe after a failed chip of a card refusing fallback is refused", kDoneEnd, 0x2, 0, kVisa,
     0, 1, 1, true, false, kFinish, H_ERRCODE_FALLBACK_NOTALLOWED, kNoFallback},
    {"a swipe after a chip attempt without a fallback reason goes on", kDoneEnd, 0x2, 0, kVisa, 0,
     1, 0, true, false, kCardClass},
    {"a tapped stripe of a contactless chip type is asked for at the chip reader", kDoneEnd, 0x42,
     0, kVisa, 0, 0, 0, true, false, kCardEntry, 0, nullptr, true},
    {"a tap after a chip attempt needs no fallback permission", kDoneEnd, 0x42, 0, kVisa, 0, 1, 1,
     true, false, kCardClass},
    {"an Interac swipe after a chip malfunction is a fallback", kDoneEnd, 0xA, 0, kInterac, 0x4, 1,
     1, true, false, kPin},
    {"an Interac swipe for no matching application is refused", kDoneEnd, 0x6, 0, kInterac, 0x4, 1,
     2, true, false, kFinish, H_ERRCODE_FALLBACK_NOTALLOWED, kNoFallback},
    {"a swipe of an Interac card that is not a chip card is refused", kDoneEnd, 0x0, 0, kInterac,
     0x4, 0, 0, true, false, kFinish, H_ERRCODE_CARD_NOT_SUPPORTED, "Interac swipe not supported"},
    {"a chip read continues the chip payment", kDoneEnd, 0x3, 0, kVisa, 0x4, 0, 0, true, false,
     kEmvContinue},
    {"a gift card asks for its security code", kDoneEnd, 0, 0, KC_CARDTYPE_GIFT, H_CARDCLASS_GIFT,
     0, 0, true, false, kSecCode},
    {"a debit card asks for the PIN", kDoneEnd, 0, 0, KC_CARDTYPE_VISADEBIT, 0xC, 0, 0, true, false,
     kPin},
    {"an EBT food card asks for the PIN", kDoneEnd, 0, 0, KC_CARDTYPE_EBT, H_CARDCLASS_EBTFS, 0, 0,
     true, false, kPin},
    {"a credit card asks for the card class", kDoneEnd, 0, 0, kVisa, H_CARDCLASS_CREDIT, 0, 0, true,
     false, kCardClass},
    {"a card of no class yet asks for the card class", kDoneEnd, 0, 0, kVisa, 0, 0, 0, true, false,
     kCardClass},
};

// The rows differ by one or two inputs to pin down the order of the rules. A swiped VISA chip card
// (0x2) goes to kCardEntry with a device, but to kCardClass without a device or on one without a
// chip reader. An Interac swipe after one attempt passes to kPin with flags 0xA and reason 1, but
// is refused with 0x6 and reason 2.
TEST_F(TxnRules, CardTypeRulesChooseTheNextStepForTheCardRead) {
  // Not a device at all, just a non-null address. It works as long as the rule merely tests the
  // pointer; a rule that used the device would read the fixture's memory.
  KD_dev_t* const some_device = reinterpret_cast<KD_dev_t*>(this);
  for (const CardTypeCase& c : kCardTypeCases) {
    SCOPED_TRACE(c.name);
    h_txn_t* txn = fresh();
    // MasterCard is in neither mask, which is what lets the swiped KC_CARDTYPE_MC row go on
    // without being sent to the chip reader.
    set_merchant(kVisa | kInterac, kVisa);
    txn->entry_flags = c.entry_flags;
    txn->emv_flags = c.emv_flags;
    txn->card_type = c.card_type;
    txn->card_class = c.card_class;
    txn->chip_attempts = c.chip_attempts;
    txn->fallback_reason = c.fallback_reason;
    txn->no_chip_reader = c.no_chip_reader;
    txn->dev = c.device ? some_device : nullptr;
    K_state_machine_status_t st;
    EXPECT_EQ(after(post_card_type, c.sub, &st), c.next);
    // This holds for the rows with a failed step as well: the rule turns the failure into a state
    // to go to, so the machine can still finish or cancel the chip in order.
    EXPECT_EQ(st, kGoOn);
    // Rows without a result expect 0, so a rule that refuses a card by mistake shows up here even
    // when the next state happens to match.
    EXPECT_EQ(txn->result, c.result);
    if (c.text) {
      EXPECT_EQ(verbiage(), c.text);
    }
    // The flag and the reject reason go together: one restricts the next card entry to the chip
    // reader, the other records why the card was asked for again.
    EXPECT_EQ(txn->force_insert, c.force_insert ? 1 : 0);
    EXPECT_EQ(txn->reject_reason, c.force_insert ? H_CARDREJECT_CHIP_CARD_SWIPED : 0);
    // For example, 0x40 must become 0x44 when typing fails on a chip awaiting completion, while
    // 0x20 must stay as it was when the chip is canceled.
    EXPECT_EQ(txn->emv_flags, c.emv_flags_after ? c.emv_flags_after : c.emv_flags);
    // The fake pointer is taken out before fresh() or TearDown() destroys the transaction, so the
    // cleanup does not meet it. EXPECT checks do not leave the function, so this line runs after
    // failed checks too.
    txn->dev = nullptr;
  }
}

TEST_F(TxnRules, SwipedChipCardIsNotSentBackWhenTheMerchantHasNoContactTypes) {
  // A tapped stripe of a contactless-only merchant: no chip reader to send the card to.
  h_txn_t* txn = fresh();
  // A contact mask of 0 with VISA still taken by tap is the point of this test. In the table the
  // merchant also takes VISA at the contact reader, and the tapped stripe there ends in
  // kCardEntry.
  set_merchant(0, kVisa);
  txn->entry_flags = 0x46;
  txn->card_type = kVisa;
  // A device is needed here because a missing one leads to kCardClass as well, and the test would
  // then pass for the wrong reason.
  txn->dev = reinterpret_cast<KD_dev_t*>(this);
  K_state_machine_status_t st;
  EXPECT_EQ(after(post_card_type, kDoneEnd, &st), kCardClass);
  // Without this check, a transaction could move on while still limiting a later card entry to a
  // reader the merchant does not use.
  EXPECT_EQ(txn->force_insert, 0);
  txn->dev = nullptr;
}

// ---- Card class, prompts and correction ----

struct PromptCase {
  const char* name;
  Post post;
  // It decides the outcome in the post_emv_continue rows: a TXNREQUEST goes to kWaitSend, while
  // TXNQUICK, TXNSTART and TAB complete the chip first.
  h_action_t action;
  K_state_machine_status_t sub;
  // Set when the cardholder or clerk asked to go back. The rows pair it with a step that ended
  // done; a failed step together with a correction is not covered.
  bool correction;
  // 0 means the rule leaves the choice to the machine's default successor, as after a confirmed
  // food amount.
  uint64_t next;
};

// A correction does not lead to the same place for each prompt: card entry, security code, chip
// continue and cash back start over at kReset, while the PIN returns to kCardClass, the amount to
// kFinishTip, and the food amount and zip code to kConfirmFood.
const PromptCase kPromptCases[] = {
    {"card entry done types the card", post_card_entry, H_ACTION_TXNREQUEST, kDoneEnd, false,
     kCardType},
    {"card entry correction starts over", post_card_entry, H_ACTION_TXNREQUEST, kDoneEnd, true,
     kReset},
    {"a failed card entry types what was read", post_card_entry, H_ACTION_TXNREQUEST, kErrorEnd,
     false, kPartialType},
    {"PIN done waits", post_pin, H_ACTION_TXNREQUEST, kDoneEnd, false, kWaitStart},
    {"PIN correction asks the card class", post_pin, H_ACTION_TXNREQUEST, kDoneEnd, true,
     kCardClass},
    {"PIN failure finishes", post_pin, H_ACTION_TXNREQUEST, kErrorEnd, false, kFinish},
    {"security code done waits", post_seccode, H_ACTION_TXNREQUEST, kDoneEnd, false, kWaitStart},
    {"security code correction starts over", post_seccode, H_ACTION_TXNREQUEST, kDoneEnd, true,
     kReset},
    {"security code failure finishes", post_seccode, H_ACTION_TXNREQUEST, kErrorEnd, false,
     kFinish},
    {"chip continue of a sale sends", post_emv_continue, H_ACTION_TXNREQUEST, kDoneEnd, false,
     kWaitSend},
    {"chip continue of a quick sale completes first", post_emv_continue, H_ACTION_TXNQUICK,
     kDoneEnd, false, kEmvComplete},
    {"chip continue of a start completes first", post_emv_continue, H_ACTION_TXNSTART, kDoneEnd,
     false, kEmvComplete},
    {"chip continue of a tab completes first", post_emv_continue, H_ACTION_TAB, kDoneEnd, false,
     kEmvComplete},
    {"chip continue correction starts over", post_emv_continue, H_ACTION_TXNSTART, kDoneEnd, true,
     kReset},
    {"chip continue failure finishes", post_emv_continue, H_ACTION_TXNREQUEST, kErrorEnd, false,
     kFinish},
    {"cash back done confirms the amount", post_cashback, H_ACTION_TXNREQUEST, kDoneEnd, false,
     kConfirmAmount},
    {"cash back correction starts over", post_cashback, H_ACTION_TXNREQUEST, kDoneEnd, true,
     kReset},
    {"cash back failure finishes", post_cashback, H_ACTION_TXNREQUEST, kErrorEnd, false, kFinish},
    {"a confirmed amount skips to sending", post_confirm_amount, H_ACTION_TXNFINISH, kDoneEnd,
     false, kWaitSend},
    {"amount correction asks the tip again", post_confirm_amount, H_ACTION_TXNFINISH, kDoneEnd,
     true, kFinishTip},
    {"a refused amount finishes", post_confirm_amount, H_ACTION_TXNFINISH, kErrorEnd, false,
     kFinish},
    {"a confirmed food amount goes on to the zip code", post_confirm_food, H_ACTION_TXNREQUEST,
     kDoneEnd, false, 0},
    {"food amount correction asks it again", post_confirm_food, H_ACTION_TXNREQUEST, kDoneEnd, true,
     kConfirmFood},
    {"a refused food amount finishes", post_confirm_food, H_ACTION_TXNREQUEST, kErrorEnd, false,
     kFinish},
    {"zip code done goes on to sending", post_zip, H_ACTION_TXNREQUEST, kDoneEnd, false, 0},
    {"zip code correction asks the food amount", post_zip, H_ACTION_TXNREQUEST, kDoneEnd, true,
     kConfirmFood},
    {"zip code failure finishes", post_zip, H_ACTION_TXNREQUEST, kErrorEnd, false, kFinish},
};

TEST_F(TxnRules, PromptPostsGoBackOnCorrectionAndClearIt) {
  for (const PromptCase& c : kPromptCases) {
    SCOPED_TRACE(c.name);
    h_txn_t* txn = fresh();
    txn->action = c.action;
    txn->correction = c.correction;
    K_state_machine_status_t st;
    EXPECT_EQ(after(c.post, c.sub, &st), c.next);
    EXPECT_EQ(st, kGoOn);
    // A correction left set would send the flow back again from the next prompt's end.
    EXPECT_EQ(txn->correction, 0);
  }
}

// Calls the same rule twice on one transaction, as the machine would when a prompt is repeated.
// The first call has to consume the correction, or the second would name kConfirmFood again and
// the prompt would loop.
TEST_F(TxnRules, CorrectionDuringTheFoodAmountEndsOnceConfirmed) {
  h_txn_t* txn = fresh();
  txn->correction = 1;
  K_state_machine_status_t st;
  EXPECT_EQ(after(post_confirm_food, kDoneEnd, &st), kConfirmFood);
  // The prompt asked again and confirmed: the flow goes on.
  EXPECT_EQ(after(post_confirm_food, kDoneEnd, &st), 0u);
}

// Inputs and expected state for the end of the card class prompt, where the class chosen picks the
// next cardholder prompt.
struct CardClassCase {
  const char* name;
  K_state_machine_status_t sub;
  uint32_t card_class;
  bool correction;
  uint64_t next;
  // Marks the rows where the rule itself refuses the card and so has to write a result.
  bool unknown = false;
};

// The rows for a failed prompt and for a correction both carry class 0, which by itself would be
// refused as unknown. They expect no such result, which fixes the order: the step's end and the
// correction are looked at before the class.
const CardClassCase kCardClassCases[] = {
    {"credit waits", kDoneEnd, H_CARDCLASS_CREDIT, false, kWaitStart},
    {"gift asks the security code", kDoneEnd, H_CARDCLASS_GIFT, false, kSecCode},
    {"debit asks the PIN", kDoneEnd, 0x4, false, kPin},
    {"either debit asks the PIN", kDoneEnd, 0xC, false, kPin},
    {"EBT cash asks the PIN", kDoneEnd, H_CARDCLASS_EBTCB, false, kPin},
    {"Interac asks the PIN", kDoneEnd, 0x80, false, kPin},
    {"no class chosen is refused", kDoneEnd, 0, false, kFinish, true},
    {"an unknown card is refused", kDoneEnd, 1, false, kFinish, true},
    {"a failed prompt finishes", kErrorEnd, 0, false, kFinish},
    {"correction starts over", kDoneEnd, 0, true, kReset},
};

TEST_F(TxnRules, CardClassChoosesTheCardholderPrompt) {
  for (const CardClassCase& c : kCardClassCases) {
    SCOPED_TRACE(c.name);
    h_txn_t* txn = fresh();
    txn->card_class = c.card_class;
    txn->correction = c.correction;
    K_state_machine_status_t st;
    EXPECT_EQ(after(post_card_class, c.sub, &st), c.next);
    EXPECT_EQ(txn->correction, 0);
    if (c.unknown) {
      // A refusal must leave a result for the caller, since the machine goes straight to kFinish
      // and nothing in this rule's path asks the cardholder again.
      EXPECT_EQ(txn->result, H_ERRCODE_INTERNAL_ERROR);
      EXPECT_EQ(verbiage(), "Unknown card selected");
    } else {
      // This includes the failed prompt: the rule goes to kFinish but adds no result of its own.
      EXPECT_EQ(txn->result, 0);
    }
  }
}

// ---- Pres ----

TEST_F(TxnRules, EntryWithoutCardDataGoesBackToTheCardEntry) {
  // A pre answers true to let its step run and false to skip it, in which case it may name another
  // state through next.
  struct Case {
    const char* key;  // NULL: nothing read
    // Whether the key counts as card data. A language or the rfid mark alone does not identify a
    // card, so such an entry is treated like an empty one.
    bool typed;
  } const cases[] = {
      {nullptr, false},    {"language", false},   {"rfid", false},       {"icc", true},
      {"trackdata", true}, {"e_trackdata", true}, {"e_id", true},        {"account", true},
      {"expdate", true},   {"e_account", true},   {"e_datafield", true}, {"e_datafieldfmt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key ? c.key : "no key");
    h_txn_t* txn = fresh();
    // Starting at 1 rather than 0 tells counting from setting: an entry without card data must
    // give 2, and one with card data must leave the 1 alone instead of clearing it.
    txn->nodata_count = 1;
    if (c.key) put_entry(c.key, "x");
    K_state_machine_status_t st = kGoOn;
    uint64_t next = 0;
    EXPECT_EQ(pre_card_data(txn, &st, &next), c.typed);
    EXPECT_EQ(st, kGoOn);
    // Skipping alone is not enough here. Without kCardEntry the default successor would follow
    // with no card to work on.
    EXPECT_EQ(next, c.typed ? uint64_t{0} : uint64_t{kCardEntry});
    EXPECT_EQ(txn->nodata_count, c.typed ? 1u : 2u);
  }
}

TEST_F(TxnRules, ContactlessReadIsCreditWithoutTheCardClassPrompt) {
  // Covers both spellings that count as a tap, one value that does not, and "" for no rfid key at
  // all.
  for (const char* rfid : {"yes", "true", "no", ""}) {
    SCOPED_TRACE(rfid);
    h_txn_t* txn = fresh();
    if (*rfid) put_entry("rfid", rfid);
    K_state_machine_status_t st = kGoOn;
    uint64_t next = 0;
    const bool tapped = std::string(rfid) == "yes" || std::string(rfid) == "true";
    EXPECT_EQ(pre_card_class(txn, &st, &next), !tapped);
    EXPECT_EQ(next, tapped ? uint64_t{kWaitStart} : uint64_t{0});
    // As the prompt is skipped, the pre has to supply the class the prompt would have set;
    // otherwise the transaction would go on to kWaitStart with class 0.
    EXPECT_EQ(txn->card_class, tapped ? H_CARDCLASS_CREDIT : 0u);
  }
}

TEST_F(TxnRules, PartialReadTypingMarksTheEntry) {
  h_txn_t* txn = fresh();
  K_state_machine_status_t st = kGoOn;
  uint64_t next = 0;
  // The step must still run; the pre just adds the mark to the card entry first, so that the
  // typing gets it along with the data that was read.
  EXPECT_TRUE(pre_partial_read(txn, &st, &next));
  EXPECT_EQ(entry("partial_read"), "true");
}

// One question per row: does this pre let its step run for the given action, flags and card class?
struct PreCase {
  const char* name;
  Pre pre;
  h_action_t action;
  h_flag_t flags;
  uint32_t card_class;
  bool runs;
};

// Most rows come in pairs that change one input, so a failure points at the condition that broke.
// H_FLAG_NOCONFIRM turns off both the amount and the food amount, and pre_confirm_amount also
// steps aside for H_CARDCLASS_EBTFS, the class for which pre_confirm_food runs.
const PreCase kPreCases[] = {
    {"tip before the card for a sale", pre_tip, H_ACTION_TXNREQUEST, 0, 0, true},
    {"tip before the card for a quick sale", pre_tip, H_ACTION_TXNQUICK, 0, 0, true},
    {"no tip before the card for a start", pre_tip, H_ACTION_TXNSTART, 0, 0, false},
    {"no tip before the card for a tab", pre_tip, H_ACTION_TAB, 0, 0, false},
    {"wait message for a start", pre_txnstart, H_ACTION_TXNSTART, 0, 0, true},
    {"no wait message for a sale", pre_txnstart, H_ACTION_TXNREQUEST, 0, 0, false},
    {"tab opens for a tab", pre_tab, H_ACTION_TAB, 0, 0, true},
    {"no tab for a quick sale", pre_tab, H_ACTION_TXNQUICK, 0, 0, false},
    {"tip of a finish", pre_finish_tip, H_ACTION_TXNFINISH, 0, 0, true},
    {"no tip of a finish with notip", pre_finish_tip, H_ACTION_TXNFINISH, H_FLAG_NOTIP, 0, false},
    {"no second tip for a sale", pre_finish_tip, H_ACTION_TXNREQUEST, 0, 0, false},
    {"cash back", pre_cashback, H_ACTION_TXNREQUEST, 0, 0, true},
    {"no cash back with nocashback", pre_cashback, H_ACTION_TXNREQUEST, H_FLAG_NOCASHBACK, 0,
     false},
    {"amount confirmed for a finish", pre_confirm_amount, H_ACTION_TXNFINISH, 0, H_CARDCLASS_CREDIT,
     true},
    {"no amount confirmation with noconfirm", pre_confirm_amount, H_ACTION_TXNFINISH,
     H_FLAG_NOCONFIRM, H_CARDCLASS_CREDIT, false},
    {"an EBT food finish confirms the food amount instead", pre_confirm_amount, H_ACTION_TXNFINISH,
     0, H_CARDCLASS_EBTFS, false},
    {"no amount confirmation for a sale", pre_confirm_amount, H_ACTION_TXNREQUEST, 0,
     H_CARDCLASS_CREDIT, false},
    {"food amount for EBT food", pre_confirm_food, H_ACTION_TXNREQUEST, 0, H_CARDCLASS_EBTFS, true},
    {"no food amount with noconfirm", pre_confirm_food, H_ACTION_TXNFINISH, H_FLAG_NOCONFIRM,
     H_CARDCLASS_EBTFS, false},
    {"no food amount for EBT cash", pre_confirm_food, H_ACTION_TXNREQUEST, 0, H_CARDCLASS_EBTCB,
     false},
};

TEST_F(TxnRules, PresRunTheirStepForTheActionFlagsAndClass) {
  for (const PreCase& c : kPreCases) {
    SCOPED_TRACE(c.name);
    h_txn_t* txn = fresh();
    txn->action = c.action;
    txn->flags = c.flags;
    txn->card_class = c.card_class;
    K_state_machine_status_t st = kGoOn;
    uint64_t next = 0;
    EXPECT_EQ(c.pre(txn, &st, &next), c.runs);
    // These pres skip to the default successor, unlike pre_card_data and pre_card_class, which
    // name a state when they skip.
    EXPECT_EQ(next, 0u);
  }
}

// ---- Sending, key load and card removal ----

TEST_F(TxnRules, MacGenerationFailureEndsTheMachineAndASendIsMarkedWhateverItsEnd) {
  h_txn_t* txn = fresh();
  K_state_machine_status_t st;
  EXPECT_EQ(after(post_mac_gen, kDoneEnd, &st), kSend);
  EXPECT_EQ(st, kGoOn);
  // The state it names is not checked, because the error status ends the machine and no state
  // follows.
  after(post_mac_gen, kErrorEnd, &st);
  EXPECT_EQ(st, kErrorEnd);
  for (K_state_machine_status_t sub : {kDoneEnd, kErrorEnd}) {
    // Cleared for each round; otherwise the mark left by the first send would satisfy the check
    // for the failed one.
    txn->kel_sent = 0;
    EXPECT_EQ(after(post_send, sub, &st), 0u);
    EXPECT_EQ(st, kGoOn);
    // A send that failed may still have reached the server, so it counts as sent. The mark matters
    // later: post_removal sends a quick sale to kWaitStart at 0, but an approved one to kSignature
    // at 1.
    EXPECT_EQ(txn->kel_sent, 1);
  }
}

// Holds the rows of both machines, since the two rules read the same fields and differ in where
// they go.
struct KeyLoadCase {
  const char* name;
  Post post;  // the transaction machine's rules or the window machine's
  K_state_machine_status_t sub;
  int32_t cancel_state;
  // Classes 2 and 3 are retried at once by post_key_load. Classes 4, 5 and 6 go to kEmvComplete
  // first, and post_removal offers them once the card is out.
  uint32_t retry_class;
  int32_t outcome;
  uint64_t next;
  // Set for the window rows that return to kReset; the test then expects the ttid of the last
  // exchange to be gone.
  bool new_entry = false;  // a new window entry from the middle point
};

// Cancellation is weighed before the retry class. Class 2 on a decline gives kRetry, but the same
// row with H_TXN_CANCELED gives kEmvComplete. A canceled approval still goes to kMacVerify in both
// machines, even with a retry class set.
const KeyLoadCase kKeyLoadCases[] = {
    {"a failed load finishes", post_key_load, kErrorEnd, 0, 0, H_OUTCOME_APPROVED, kFinish},
    {"an approval verifies the MAC", post_key_load, kDoneEnd, 0, 0, H_OUTCOME_APPROVED, kMacVerify},
    {"a decline completes the chip", post_key_load, kDoneEnd, 0, 0, H_OUTCOME_DECLINED,
     kEmvComplete},
    {"a refused retry completes the chip", post_key_load, kDoneEnd, 0, 1, H_OUTCOME_DECLINED,
     kEmvComplete},
    {"a PIN retry is asked now", post_key_load, kDoneEnd, 0, 2, H_OUTCOME_DECLINED, kRetry},
    {"a resend is asked now", post_key_load, kDoneEnd, 0, 3, H_OUTCOME_DECLINED, kRetry},
    {"a decline code retry completes the chip first", post_key_load, kDoneEnd, 0, 4,
     H_OUTCOME_DECLINED, kEmvComplete},
    {"a PIN or encryption retry completes the chip first", post_key_load, kDoneEnd, 0, 5,
     H_OUTCOME_DECLINED, kEmvComplete},
    {"an insert retry completes the chip first", post_key_load, kDoneEnd, 0, 6, H_OUTCOME_DECLINED,
     kEmvComplete},
    {"a canceled approval verifies the MAC", post_key_load, kDoneEnd, H_TXN_CANCELED, 3,
     H_OUTCOME_APPROVED, kMacVerify},
    {"a canceled decline retries nothing", post_key_load, kDoneEnd, H_TXN_CANCELED, 2,
     H_OUTCOME_DECLINED, kEmvComplete},
    {"window: a failed load finishes", post_gui_key_load, kErrorEnd, 0, 0, H_OUTCOME_APPROVED,
     kFinish},
    {"window: a canceled approval verifies the MAC", post_gui_key_load, kDoneEnd, H_TXN_CANCELED, 4,
     H_OUTCOME_APPROVED, kMacVerify},
    {"window: a canceled decline finishes", post_gui_key_load, kDoneEnd, H_TXN_CANCELED, 4,
     H_OUTCOME_DECLINED, kFinish},
    {"window: a resend asks the window again", post_gui_key_load, kDoneEnd, 0, 3,
     H_OUTCOME_DECLINED, kReset, true},
    {"window: a decline code retry asks the window again", post_gui_key_load, kDoneEnd, 0, 4,
     H_OUTCOME_DECLINED, kReset, true},
    {"window: a PIN or encryption retry asks the window again", post_gui_key_load, kDoneEnd, 0, 5,
     H_OUTCOME_DECLINED, kReset, true},
    {"window: an approval verifies the MAC", post_gui_key_load, kDoneEnd, 0, 0, H_OUTCOME_APPROVED,
     kMacVerify},
    {"window: a decline finishes", post_gui_key_load, kDoneEnd, 0, 0, H_OUTCOME_DECLINED, kFinish},
    {"window: a refused retry finishes", post_gui_key_load, kDoneEnd, 0, 1, H_OUTCOME_DECLINED,
     kFinish},
    {"window: a PIN retry has no window prompt and verifies", post_gui_key_load, kDoneEnd, 0, 2,
     H_OUTCOME_DECLINED, kMacVerify},
    {"window: an insert retry has no window prompt and verifies", post_gui_key_load, kDoneEnd, 0, 6,
     H_OUTCOME_DECLINED, kMacVerify},
};

TEST_F(TxnRules, KeyLoadRulesOfferTheRetryOrGoOn) {
  for (const KeyLoadCase& c : kKeyLoadCases) {
    SCOPED_TRACE(c.name);
    h_txn_t* txn = fresh();
    txn->cancel_state = c.cancel_state;
    txn->retry_class = c.retry_class;
    txn->outcome = c.outcome;
    // Any non-empty value will do: it has to be there beforehand so that its loss, or its
    // survival, can be seen.
    txn->ttid = "1000001";
    K_state_machine_status_t st;
    EXPECT_EQ(after(c.post, c.sub, &st), c.next);
    EXPECT_EQ(st, kGoOn);
    // Only a new entry forgets the last exchange.
    EXPECT_EQ(txn->ttid.empty(), c.new_entry);
  }
}

TEST_F(TxnRules, GuiTypingFailureFinishes) {
  // The returned pointer is not needed, as after() uses txn_ itself.
  fresh();
  K_state_machine_status_t st;
  EXPECT_EQ(after(post_gui_card_type, kDoneEnd, &st), 0u);
  EXPECT_EQ(after(post_gui_card_type, kErrorEnd, &st), kFinish);
  EXPECT_EQ(st, kGoOn);
}

// Unlike the other tables this one has a status column, because post_removal can end the machine
// itself as well as name a state.
struct RemovalCase {
  const char* name;
  K_state_machine_status_t sub;
  h_action_t action;
  int32_t cancel_state;
  uint32_t emv_flags;
  uint32_t retry_class;
  int32_t kel_sent;
  int32_t outcome;
  // kDoneEnd for the canceled and timed out rows, where next stays 0 because no state follows;
  // kGoOn for the others.
  K_state_machine_status_t status;
  uint64_t next;
};

// Rows with several reasons at once show which one wins. A timed out start whose removal failed
// still ends done, so cancel_state is checked before the step's end. An approval with emv_flags
// 0x4 and retry class 4 goes to kFinish, so a chip declined at completion comes before both the
// retry and the signature.
const RemovalCase kRemovalCases[] = {
    {"a canceled transaction ends done", kDoneEnd, H_ACTION_TXNREQUEST, H_TXN_CANCELED, 0, 4, 1,
     H_OUTCOME_APPROVED, kDoneEnd, 0},
    {"a timed out transaction ends done", kErrorEnd, H_ACTION_TXNSTART, H_TXN_TIMEDOUT, 0, 0, 0, 0,
     kDoneEnd, 0},
    {"a failed removal finishes", kErrorEnd, H_ACTION_TXNREQUEST, 0, 0, 0, 1, H_OUTCOME_APPROVED,
     kGoOn, kFinish},
    {"a chip the completion declined finishes", kDoneEnd, H_ACTION_TXNREQUEST, 0, 0x4, 4, 1,
     H_OUTCOME_APPROVED, kGoOn, kFinish},
    {"a decline code retry is offered", kDoneEnd, H_ACTION_TXNREQUEST, 0, 0, 4, 1,
     H_OUTCOME_DECLINED, kGoOn, kRetry},
    {"a PIN or encryption retry is offered", kDoneEnd, H_ACTION_TXNREQUEST, 0, 0, 5, 1,
     H_OUTCOME_DECLINED, kGoOn, kRetry},
    {"an insert retry is offered", kDoneEnd, H_ACTION_TXNREQUEST, 0, 0, 6, 1, H_OUTCOME_DECLINED,
     kGoOn, kRetry},
    {"a start waits for its finish", kDoneEnd, H_ACTION_TXNSTART, 0, 0, 0, 0, 0, kGoOn, kWaitStart},
    {"a quick sale not yet sent goes to sending", kDoneEnd, H_ACTION_TXNQUICK, 0, 0, 0, 0, 0, kGoOn,
     kWaitStart},
    {"a quick sale already approved asks the signature", kDoneEnd, H_ACTION_TXNQUICK, 0, 0, 0, 1,
     H_OUTCOME_APPROVED, kGoOn, kSignature},
    {"a tab opens", kDoneEnd, H_ACTION_TAB, 0, 0, 0, 0, 0, kGoOn, kTabOpen},
    {"an approved sale asks the signature", kDoneEnd, H_ACTION_TXNREQUEST, 0, 0, 0, 1,
     H_OUTCOME_APPROVED, kGoOn, kSignature},
    {"an approved finish asks the signature", kDoneEnd, H_ACTION_TXNFINISH, 0, 0, 0, 1,
     H_OUTCOME_APPROVED, kGoOn, kSignature},
    {"a declined sale finishes", kDoneEnd, H_ACTION_TXNREQUEST, 0, 0, 1, 1, H_OUTCOME_DECLINED,
     kGoOn, kFinish},
};

TEST_F(TxnRules, CardRemovalRulesChooseRetryWaitTabOrSignature) {
  for (const RemovalCase& c : kRemovalCases) {
    SCOPED_TRACE(c.name);
    h_txn_t* txn = fresh();
    txn->action = c.action;
    txn->cancel_state = c.cancel_state;
    txn->emv_flags = c.emv_flags;
    txn->retry_class = c.retry_class;
    txn->kel_sent = c.kel_sent;
    txn->outcome = c.outcome;
    K_state_machine_status_t st;
    EXPECT_EQ(after(post_removal, c.sub, &st), c.next);
    EXPECT_EQ(st, c.status);
  }
}

// ---- Retry dispatch ----

struct RetryCase {
  const char* name;
  K_state_machine_status_t sub;
  uint32_t retry_class;
  uint64_t next;
  // 1 after a refusal, the class that kKeyLoadCases treats as a refused retry, and 0 once a retry
  // is taken, so the same retry is not offered again on the next pass.
  uint32_t retry_class_after;
  uint64_t retry_count_after;
  // True for all the retries taken except the resend, which needs the entry, PIN included, exactly
  // as it was.
  bool mid_reset;   // the last exchange is forgotten
  // Just the insert retry does this within the rule. The other new-card retries go to kReset with
  // the account still in the entry when the rule returns.
  bool full_reset;  // the card is read anew
  int32_t reject_reason;
};

// The refusal is the cardholder's or clerk's answer, seen as a failed retry step; with the same
// class 4 and an end of kDoneEnd the rule goes to kReset instead.
const RetryCase kRetryCases[] = {
    {"a refused retry finishes", kErrorEnd, 4, kFinish, 1, 3, false, false, 0},
    {"a PIN retry asks the PIN again", kDoneEnd, 2, kPin, 0, 4, true, false, 0},
    {"a resend sends again as it is", kDoneEnd, 3, kWaitSend, 0, 4, false, false, 0},
    {"a decline code retry reads a new card", kDoneEnd, 4, kReset, 0, 4, true, false,
     H_CARDREJECT_RETRY},
    {"a PIN or encryption retry reads a new card", kDoneEnd, 5, kReset, 0, 4, true, false,
     H_CARDREJECT_RETRY},
    {"an insert retry asks the chip reader", kDoneEnd, 6, kCardEntry, 0, 4, true, true,
     H_CARDREJECT_RETRY},
};

TEST_F(TxnRules, RetryDispatchChoosesTheRetryAndTakesTheSnapshot) {
  for (const RetryCase& c : kRetryCases) {
    SCOPED_TRACE(c.name);
    h_txn_t* txn = fresh();
    txn->retry_class = c.retry_class;
    // Starting at 3 shows that the count goes up by one for a retry taken (4) and stays put for a
    // refused one (3).
    txn->retry_count = 3;
    // This and the next fields are set to values a reset would change, so each check below can
    // tell a cleared field from one that was empty all along.
    txn->kel_sent = 1;
    txn->correction = 1;
    txn->chip_attempts = 2;
    txn->outcome = H_OUTCOME_DECLINED;
    txn->ttid = "1000001";
    h_txn_set_result(txn, H_ERRCODE_SUCCESS, "DECLINE");
    K_hash_dict_insert(txn->resp_extra.get(), "cardtype", "VISA");
    put_entry("account", "4111111111111111");
    put_entry("pin", "1234");

    K_state_machine_status_t st;
    EXPECT_EQ(after(post_retry, c.sub, &st), c.next);
    EXPECT_EQ(st, kGoOn);
    EXPECT_EQ(txn->retry_class, c.retry_class_after);
    EXPECT_EQ(txn->retry_count, c.retry_count_after);
    // Cleared even when the retry is refused. For a retry taken it lets the new attempt be told
    // from the one already sent.
    EXPECT_EQ(txn->kel_sent, 0);
    EXPECT_EQ(txn->correction, 0);
    EXPECT_EQ(txn->reject_reason, c.reject_reason);
    EXPECT_EQ(txn->ttid.empty(), c.mid_reset);
    // A PIN belongs to one attempt, so it goes along with the ttid. A resend keeps both, and so
    // does a refused retry.
    EXPECT_EQ(entry("pin").empty(), c.mid_reset);
    EXPECT_EQ(entry("account").empty(), c.full_reset);
    EXPECT_EQ(txn->force_insert, c.full_reset ? 1 : 0);
    // An insert retry counts chip attempts from 0 again, so the 2 failed ones no longer weigh in
    // post_card_type's fallback rules.
    EXPECT_EQ(txn->chip_attempts, c.full_reset ? 0u : 2u);

    // The snapshot holds the attempt as it was before any reset, in copies of its own.
    EXPECT_EQ(txn->retry_outcome, H_OUTCOME_DECLINED);
    EXPECT_EQ(h::testing::value_of(txn->retry_response.get(), "verbiage"), "DECLINE");
    EXPECT_EQ(h::testing::value_of(txn->retry_resp_extra.get(), "cardtype"), "VISA");
    // For the insert retry the live entry has lost its account by now, so finding it here proves
    // the copy was taken before the reset. EXPECT_STREQ also reports a null pointer as a failure,
    // and free accepts it.
    char* account = h_enc_dict_get_direct(txn->retry_card_entry.get(), "account");
    EXPECT_STREQ(account, "4111111111111111");
    free(account);
    // Overwriting the live dictionaries would show through if the snapshot merely shared them.
    // With copies it still reads "DECLINE" and "VISA".
    K_hash_dict_insert(txn->response.get(), "verbiage", "later");
    K_hash_dict_insert(txn->resp_extra.get(), "cardtype", "MC");
    EXPECT_EQ(h::testing::value_of(txn->retry_response.get(), "verbiage"), "DECLINE");
    EXPECT_EQ(h::testing::value_of(txn->retry_resp_extra.get(), "cardtype"), "VISA");
  }
}

// Class 3 comes first because a resend resets nothing, so the old response is still in place when
// the second attempt writes its own.
TEST_F(TxnRules, ASecondRetryReplacesTheSnapshotWithTheLatestAttempt) {
  h_txn_t* txn = fresh();
  txn->retry_class = 3;
  txn->outcome = H_OUTCOME_DECLINED;
  h_txn_set_result(txn, H_ERRCODE_SUCCESS, "first");
  K_state_machine_status_t st;
  after(post_retry, kDoneEnd, &st);
  // Has to be set again, as the first retry left it at 0.
  txn->retry_class = 4;
  txn->outcome = H_OUTCOME_TIMEOUT;
  h_txn_set_result(txn, H_ERRCODE_SUCCESS, "second");
  after(post_retry, kDoneEnd, &st);
  EXPECT_EQ(txn->retry_outcome, H_OUTCOME_TIMEOUT);
  EXPECT_EQ(h::testing::value_of(txn->retry_response.get(), "verbiage"), "second");
  // The count runs on across retries: 0 on a fresh transaction, then one more for each of the two
  // taken.
  EXPECT_EQ(txn->retry_count, 2u);
}

}  // namespace
}  // namespace h::txnflow
