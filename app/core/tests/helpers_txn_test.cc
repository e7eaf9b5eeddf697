// Helpers on a transaction: languages, status, cancelability, industries, standin and tab
// prohibit reasons, chip data merging.

#include <gtest/gtest.h>

#include <string>

#include "core/results/standin_tab.h"
#include "core/txn/language.h"
#include "core/txn/merch_access.h"
#include "core/txn/status.h"
#include "kcard/card.h"
#include "kcard/classify.h"
#include "kdevices/kd_msg.h"
#include "ktlv/tlv.h"
#include "results_testing.h"

namespace {

using h::testing::TxnFixture;

class Helpers : public TxnFixture {};

struct LangCase {
  const char* name;
  const char* entry_lang;    // card entry "language", or NULL
  const char* request_lang;  // request "h_language", or NULL
  uint32_t country;
  h_language_t expected;
};

TEST_F(Helpers, CustomerLanguageTakesCardEntryFirstAndKeepsCanadaToEnglishOrFrench) {
  // The country rule is applied after the language is chosen and does not go back to the next
  // source: with "it" on the card entry and "fr" in the request, Canada gives English, not French.
  // An unknown code counts as English.
  const LangCase cases[] = {
      {"spanish in Canada", nullptr, "es", 124, H_LANGUAGE_EN},
      {"french in Canada", nullptr, "fr", 124, H_LANGUAGE_FR},
      {"spanish in the US", nullptr, "es", 840, H_LANGUAGE_ES},
      {"card entry wins", "de", "fr", 840, H_LANGUAGE_DE},
      {"card entry wins, Canada rule after", "it", "fr", 124, H_LANGUAGE_EN},
      {"nothing given", nullptr, nullptr, 840, H_LANGUAGE_EN},
      {"unknown code", nullptr, "pt", 840, H_LANGUAGE_EN},
  };
  for (const LangCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the lookup, since the same merchant serves every case.
    merch_.country_code = c.country;
    h_txn_t* t = c.request_lang ? txn({{"h_language", c.request_lang}}) : txn({});
    if (c.entry_lang) put_entry(t, {{"language", c.entry_lang}});
    EXPECT_EQ(h_get_customer_language(t), c.expected);
    EXPECT_EQ(h_get_display_language(t), c.expected);
  }
}

TEST_F(Helpers, ResponseLanguageComesBetweenCardEntryAndRequest) {
  h_txn_t* t = txn({{"h_language", "fr"}});
  // The response outranks the request's "fr". Getting Italian back also needs a fixture merchant
  // outside Canada, where it would turn into English.
  put(t->response, {{"language", "it"}});
  EXPECT_EQ(h_get_customer_language(t), H_LANGUAGE_IT);
}

TEST_F(Helpers, MerchantLanguageFollowsTheCountryRule) {
  struct Case {
    const char* lang;
    uint32_t country;
    h_language_t expected;
  };
  // The merchant's own language goes through the same Canada rule, and an empty one gives English.
  for (const Case& c : {Case{"it", 124, H_LANGUAGE_EN}, Case{"fr", 124, H_LANGUAGE_FR},
                        Case{"it", 840, H_LANGUAGE_IT}, Case{"", 840, H_LANGUAGE_EN}}) {
    SCOPED_TRACE(std::string(c.lang) + "/" + std::to_string(c.country));
    merch_.language = c.lang;
    merch_.country_code = c.country;
    EXPECT_EQ(h_get_merchant_language(txn({})), c.expected);
  }
}

TEST_F(Helpers, DisplayMessagesComeInTheCustomersOrTheMerchantsLanguage) {
  // Merchant and customer get different languages, so that a mix-up of the two functions shows.
  merch_.language = "de";
  h_txn_t* t = txn({{"h_language", "fr"}});
  EXPECT_STREQ(h_get_display_message(t, KD_MSG_APPROVED), KD_msg_to_string(KD_LANG_FR, KD_MSG_APPROVED));
  EXPECT_STREQ(h_get_display_message_merch(t, KD_MSG_APPROVED),
               KD_msg_to_string(KD_LANG_DE, KD_MSG_APPROVED));
  // Guards the checks above: if both languages had the same text, they would pass with the wrong
  // one.
  EXPECT_STRNE(KD_msg_to_string(KD_LANG_FR, KD_MSG_APPROVED),
               KD_msg_to_string(KD_LANG_DE, KD_MSG_APPROVED));
}

TEST_F(Helpers, StatusTextDefaultsToWorking) {
  h_txn_t* t = txn({});
  h_status_update(t, H_STATUS_PIN, "");
  EXPECT_EQ(t->dev_status, H_STATUS_PIN);
  EXPECT_STREQ(t->dev_status_text, "Working...");
  // Static because the transaction stores the pointer; a text with a shorter life would leave it
  // dangling.
  static const char kText[] = "Enter PIN";
  h_status_update(t, H_STATUS_PIN, kText);
  EXPECT_EQ(t->dev_status_text, kText);  // kept by reference
  // A null text is treated like the empty one above.
  h_status_update(t, H_STATUS_CARD, nullptr);
  EXPECT_STREQ(t->dev_status_text, "Working...");
}

TEST_F(Helpers, ExternalSelectionsCountOnlyWhenNotEmpty) {
  h_txn_t* t = txn({});
  h_status_update_external_select(t, "{\"a\":1}");
  h_status_update_external_select(t, "{\"a\":2}");
  EXPECT_EQ(t->ext_select_rec, 2u);
  EXPECT_EQ(t->ext_select_json, "{\"a\":2}");
  // An empty selection clears the stored text but is not counted, so the record number stays at 2.
  h_status_update_external_select(t, "");
  EXPECT_EQ(t->ext_select_rec, 2u);
  EXPECT_EQ(t->ext_select_json, "");
}

TEST_F(Helpers, CancelableOnlyForRunningDeviceAndPaymentActions) {
  struct Case {
    const char* action;
    int cancel_state;
    int finished;
    bool expected;
  };
  // The action must be one that can be canceled, and both cancel_state and finished must be 0:
  // txnstart fails once a cancel has begun, txnrequest once it has finished. An unknown action is
  // not cancelable.
  const Case cases[] = {
      {"txnstart", 0, 0, true},     {"txnstart", 1, 0, false},  {"txnrequest", 0, 1, false},
      {"reqinput", 0, 0, true},     {"opencashdrawer", 0, 0, true},
      {"devicepolemsg", 0, 0, false}, {"status", 0, 0, false},  {"standalone", 0, 0, false},
      {"ping", 0, 0, false},        {"bogus", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + std::to_string(c.cancel_state));
    h_txn_t* t = txn({{"h_action", c.action}});
    t->cancel_state = c.cancel_state;
    t->finished = c.finished;
    EXPECT_EQ(h_is_cancelable(t), c.expected);
  }
}

TEST_F(Helpers, DelayedResponseIsTheFlag) {
  // The flags are words joined by a bar, and the word is found in second place too.
  EXPECT_TRUE(h_delayed_response(txn({{"h_flags", "noconfirm|delayresponse"}})));
  EXPECT_FALSE(h_delayed_response(txn({{"h_flags", "noconfirm"}})));
}

TEST_F(Helpers, IndustryMapsToTheReceiptLibrarysValues) {
  // Each single bit up to 128 maps to itself, except 8, which becomes 1. Two bits at once (3) or a
  // bit beyond the known ones (256) give 0 and not a partial match.
  const std::pair<uint32_t, uint32_t> cases[] = {{1, 1},   {2, 2},   {4, 4},   {8, 1},
                                                 {16, 16}, {32, 32}, {64, 64}, {128, 128},
                                                 {0, 0},   {3, 0},   {256, 0}};
  for (auto [industry, rcpt] : cases) {
    SCOPED_TRACE(industry);
    merch_.industry = industry;
    EXPECT_EQ(h_industry_to_rcpt_industry(txn({})), rcpt);
  }
}

// --- standin and tab prohibit reasons ---------------------------------------------------------

struct MaskCase {
  // One merchant and card setup with the mask expected for it. A bit set in the mask is a prohibit
  // reason that gets excused, so 0 excuses nothing.
  const char* name;
  bool chip;
  uint32_t card_type;
  std::set<std::string> flags;
  uint32_t country;
  const char* processor;  // for the card type, or NULL
  uint32_t mask;
};

TEST_F(Helpers, AllowMaskFollowsEntryModeCardTypeCountryAndProcessor) {
  // The masks add up from parts. In the US 0x580 applies even without flags; allowed debit adds
  // 0x804, and on a chip card also 0x5E. Chip debit in the US is thus 0x580 | 0x804 | 0x5E =
  // 0xDDE, while Canada leaves out 0x580. The two EMV flags give 0x6, for chip cards only. The
  // processor name SPDH brings the whole mask to 0.
  const MaskCase cases[] = {
      {"chip debit, debit allowed, US", true, KC_CARDTYPE_VISADEBIT,
       {"debit_standin_allowed"}, 840, nullptr, 0xDDE},
      {"same with processor spdh", true, KC_CARDTYPE_VISADEBIT, {"debit_standin_allowed"}, 840,
       "SPDH", 0},
      {"chip debit, debit allowed, Canada", true, KC_CARDTYPE_INTERAC,
       {"debit_standin_allowed"}, 124, nullptr, 0x5E | 0x804},
      {"swiped debit, debit allowed, Canada", false, KC_CARDTYPE_MCDEBIT,
       {"debit_standin_allowed"}, 124, nullptr, 0x804},
      {"chip credit, EMV PIN and no ODA allowed, Canada", true, KC_CARDTYPE_VISA,
       {"emvpin_standin_allowed", "emvoda_none_standin_allowed"}, 124, nullptr, 0x6},
      {"chip debit overrides EMV PIN and no ODA", true, KC_CARDTYPE_VISADEBIT,
       {"emvpin_standin_allowed", "emvoda_none_standin_allowed", "debit_standin_allowed"}, 124,
       nullptr, 0x5E | 0x804},
      {"swiped credit with EMV flags, Canada", false, KC_CARDTYPE_VISA,
       {"emvpin_standin_allowed", "emvoda_none_standin_allowed"}, 124, nullptr, 0},
      {"debit without the allowance, US", true, KC_CARDTYPE_VISADEBIT, {}, 840, nullptr, 0x580},
      {"nothing allowed, Canada", true, KC_CARDTYPE_VISA, {}, 124, nullptr, 0},
      {"processor of another name", false, KC_CARDTYPE_VISA, {}, 840, "tsys", 0x580},
  };
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    merch_.flags = c.flags;
    merch_.country_code = c.country;
    // The merchant is shared by the rows, so an SPDH entry left from an earlier one would turn the
    // mask of a later debit row into 0.
    K_hash_dict_clear(merch_.processors.get());
    if (c.processor) K_hash_dict_insert(merch_.processors.get(), KC_cardtype_to_str(c.card_type), c.processor);
    h_txn_t* t = txn({});
    // Bit 0x1 marks a chip entry; with 0 the card counts as swiped.
    t->entry_flags = c.chip ? 0x1 : 0;
    t->card_type = c.card_type;
    EXPECT_EQ(h::standin_allow_mask(t), c.mask);
  }
}

class StandinReasons : public Helpers {
 protected:
  // A swiped card: service code 120 (SERVICE_2) and, with a PIN, ONLINEPIN among its reasons.
  h_txn_t* swiped(const char* expiry, bool pin) {
    h_txn_t* t = txn({});
    h::Dict data = h::testing::make_dict({{"trackdata", track(expiry).c_str()}});
    // Has to be in the dictionary before KC_card_create, which reads the card's data from it.
    if (pin) K_hash_dict_insert(data.get(), "pin", "1234567890ABCDEF");
    char err[128] = "";
    EXPECT_EQ(KC_card_create(&t->card, nullptr, data.get(), nullptr, err, sizeof err), 0) << err;
    t->card_type = KC_CARDTYPE_VISADEBIT;
    // Every type is allowed at first, so the type check does not interfere; tests about that check
    // narrow the set afterwards.
    merch_.standin_types = KC_CARDTYPE_ALL;
    return t;
  }
  static std::string track(const char* expiry) {
    // Track 2 layout: card number, "=", expiry as year and month, then the service code. With
    // "4912" the card is good until December 2049, and the digits after it begin with the service
    // code 120.
    return std::string(";4111111111111111=") + expiry + "1201234567890?";
  }
};

TEST_F(StandinReasons, MaskClearsExcusedReasonsOfTheCard) {
  h_txn_t* t = swiped("4912", true);
  // The expected values are built from the card's own reasons, so the test checks what the mask
  // removes and not how the card library judges the card.
  const uint32_t own = KC_card_can_standin(t->card);
  ASSERT_EQ(own & (KC_STORE_RESULT_ONLINEPIN | KC_STORE_RESULT_SERVICE_2),
            KC_STORE_RESULT_ONLINEPIN | KC_STORE_RESULT_SERVICE_2);
  merch_.flags = {"debit_standin_allowed"};
  h_validate_standin_tab(t);
  // 0xD84 is 0x580 | 0x804, the mask of a swiped debit card outside Canada with debit allowed.
  // Bits outside it must survive.
  EXPECT_EQ(t->standin_prohibit, own & ~0xD84u);
  EXPECT_EQ(t->tab_prohibit, KC_card_can_tab(t->card) & ~0xD84u);
}

TEST_F(StandinReasons, SpdhProcessorKeepsTheCardsOwnReasons) {
  h_txn_t* t = swiped("4912", true);
  merch_.flags = {"debit_standin_allowed"};
  // Lower case here and upper case in the mask table: the processor name matches either way. The
  // mask becomes 0, so both sets stay as the card gives them.
  K_hash_dict_insert(merch_.processors.get(), KC_cardtype_to_str(KC_CARDTYPE_VISADEBIT), "spdh");
  h_validate_standin_tab(t);
  EXPECT_EQ(t->standin_prohibit, KC_card_can_standin(t->card));
  EXPECT_EQ(t->tab_prohibit, KC_card_can_tab(t->card));
}

TEST_F(StandinReasons, CardTypeOutsideMerchantStandinTypesIsNotAllowed) {
  h_txn_t* t = swiped("4912", false);
  merch_.flags = {"debit_standin_allowed"};
  // Visa debit is a type of its own and is not covered by Visa or MasterCard here.
  merch_.standin_types = KC_CARDTYPE_VISA | KC_CARDTYPE_MC;
  h_validate_standin_tab(t);
  // NOTALLOWED takes the place of the card's own reasons and is not added to them, hence the exact
  // comparison.
  EXPECT_EQ(t->standin_prohibit, KC_STORE_RESULT_NOTALLOWED);
  // The tab reasons do not depend on the standin types.
  EXPECT_EQ(t->tab_prohibit, KC_card_can_tab(t->card) & ~0xD84u);
}

TEST_F(StandinReasons, MacRequirementDisallowsStandin) {
  h_txn_t* t = swiped("4912", false);
  // Enough on its own to rule out standin, although the card's type is allowed.
  t->mac_dukpt_required = 1;
  h_validate_standin_tab(t);
  EXPECT_EQ(t->standin_prohibit, KC_STORE_RESULT_NOTALLOWED);
}

TEST_F(StandinReasons, ExpiredCardGetsTheExpiredReasonOnBothSets) {
  // January 2001, long past.
  h_txn_t* t = swiped("0101", false);
  ASSERT_TRUE(KC_card_features(t->card) & KC_CARD_FEATURE_EXPIRED);
  merch_.standin_types = KC_CARDTYPE_VISA;  // not the card's type
  h_validate_standin_tab(t);
  // The expired reason is added even where the type check has already replaced the card's own
  // reasons, so the set holds exactly these two.
  EXPECT_EQ(t->standin_prohibit, KC_STORE_RESULT_NOTALLOWED | KC_STORE_RESULT_CARD_EXPIRED);
  EXPECT_TRUE(t->tab_prohibit & KC_STORE_RESULT_CARD_EXPIRED);
}

TEST_F(StandinReasons, NoCardMeansNoStandin) {
  h_txn_t* t = txn({});
  t->card_type = KC_CARDTYPE_VISA;
  // With the type allowed, only the missing card can be the cause; both sets then hold NOTALLOWED
  // alone.
  merch_.standin_types = KC_CARDTYPE_ALL;
  h_validate_standin_tab(t);
  EXPECT_EQ(t->standin_prohibit, KC_STORE_RESULT_NOTALLOWED);
  EXPECT_EQ(t->tab_prohibit, KC_STORE_RESULT_NOTALLOWED);
}

// --- chip data ------------------------------------------------------------------------------

std::string tag(const std::string& icc, const char* t) {
  // Gives the hex value of one tag. Data that cannot be parsed and a tag that is not there both
  // come back as "<absent>". The value is copied into a string before the parsed set goes away.
  h::Dict set(K_tlv_parse_tlv(icc.c_str(), nullptr, 0));
  const char* v = set ? K_tlv_tag_get_data_raw(set.get(), t) : nullptr;
  return v ? v : "<absent>";
}

TEST_F(Helpers, MergingChipDataReplacesSharedTagsAndKeepsTheOthers) {
  h_txn_t* t = txn({});
  // Read as tag, length, value: 9F27 01 80, then 9F36 02 0001, then 5F2A 02 0840. The merge below
  // brings a new 9F27 and adds tag 91 with 0A, that is ten, bytes.
  put_entry(t, {{"icc", "9F2701809F360200015F2A020840"}});
  h_merge_icc(t, "9F270140910A0102030405060708090A");
  std::string icc = entry(t, "icc");
  // Checked tag by tag, so the test does not fix the order of the tags in the merged data.
  EXPECT_EQ(tag(icc, "9F27"), "40");
  EXPECT_EQ(tag(icc, "9F36"), "0001");
  EXPECT_EQ(tag(icc, "5F2A"), "0840");
  EXPECT_EQ(tag(icc, "91"), "0102030405060708090A");
}

TEST_F(Helpers, MergingIntoEmptyOrWithNothingNew) {
  h_txn_t* t = txn({});
  // Nothing to merge must not create an entry, so "icc" stays missing instead of becoming empty.
  h_merge_icc(t, "");
  EXPECT_EQ(entry(t, "icc"), "<null>");
  h_merge_icc(t, "9F270180");
  EXPECT_EQ(entry(t, "icc"), "9F270180");
  // Null is treated as nothing new and leaves the stored data as it is.
  h_merge_icc(t, nullptr);
  EXPECT_EQ(entry(t, "icc"), "9F270180");
}

TEST_F(Helpers, ChipDataReplaceTheMarkOfAChipCardWithoutData) {
  h_txn_t* t = txn({});
  // "yes" is a mark, not tag data, so there is nothing to merge with and the new data takes its
  // place.
  put_entry(t, {{"icc", "yes"}});
  h_merge_icc(t, "9F270180");
  EXPECT_EQ(entry(t, "icc"), "9F270180");
}

TEST_F(Helpers, MalformedChipDataLeavesTheStoredDataAlone) {
  h_txn_t* t = txn({});
  put_entry(t, {{"icc", "9F270180"}});
  // A tag without a length, text that is not hex, and a length of five with only one byte behind
  // it. The entry is checked after each, so a partial merge would show at once.
  for (const char* bad : {"9F27", "ZZ", "9F2705AA"}) {
    SCOPED_TRACE(bad);
    h_merge_icc(t, bad);
    EXPECT_EQ(entry(t, "icc"), "9F270180");
  }
}

}  // namespace
