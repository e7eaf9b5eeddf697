// Receipt pairs of a reply and the receipt blocks rendered into it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/results/receipt_data.h"
#include "core/results/results.h"
#include "kcard/card.h"
#include "kcard/cardtype.h"
#include "krcpt/rcpt.h"
#include "ktlv/tlv.h"
#include "results_testing.h"

namespace {

using h::testing::ScopedSettings;
using h::testing::TxnFixture;

class Receipts : public TxnFixture {
 protected:
  // An approved sale as the payment server answered it.
  h_txn_t* approved_sale(h::testing::Pairs extra_request) {
    h_txn_t* t = txn({{"h_action", "txnrequest"}, {"action", "sale"}, {"amount", "10.00"}});
    // Extra pairs go into the request of the finished transaction, so h_txn_create does not see
    // them; the receipt code must read `h_rcpt` from the request when it renders.
    for (const auto& [k, v] : extra_request) K_hash_dict_insert(t->request.get(), k, v);
    // The reply is filled by hand, without the server's answer being parsed. The card type stands
    // in it as text, "VISA", and again as a number in `card_type` below; the two must agree.
    put(t->response, {{"code", "AUTH"}, {"verbiage", "APPROVED"}, {"authnum", "123456"},
                      {"ttid", "42"}, {"account", "XXXXXXXXXXXX1111"}, {"cardtype", "VISA"},
                      {"timestamp", "1700000000"}});
    t->outcome = H_OUTCOME_APPROVED;
    t->result = H_ERRCODE_SUCCESS;
    t->card_type = KC_CARDTYPE_VISA;
    return t;
  }
  // The block keys the library renders for that data, without the "h_rcpt_" prefix.
  static std::vector<std::string> blocks_after(const h::Dict& resp, const std::string& prefix) {
    std::vector<std::string> out;
    // With prefix "h_rcpt_plain_" the key "h_rcpt_plain_cust_money" gives "cust_money", so block
    // names can be compared across types. With the bare "h_rcpt_" a typed key would keep its type
    // in the name.
    for (const std::string& k : keys_with(resp, prefix)) out.push_back(k.substr(prefix.size()));
    return out;
  }
  void SetUp() override {
    TxnFixture::SetUp();
    // The receipt library is set up before any test renders; this runs once per test, not once per
    // program.
    K_rcpt_init();
  }
};

TEST_F(Receipts, TwoTypesGiveEveryBlockTwiceUnderTypedKeys) {
  h_txn_t* t = approved_sale({{"h_rcpt", "type=plain|json"}});
  h_txn_update_rcpt_output(t);
  std::vector<std::string> plain = blocks_after(t->response, "h_rcpt_plain_");
  std::vector<std::string> json = blocks_after(t->response, "h_rcpt_json_");
  // Two empty lists would be equal too, so the comparison below means something only when blocks
  // were rendered.
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(plain, json);
  // Exactly twice the count rules out further keys, such as a third, untyped copy of each block.
  EXPECT_EQ(keys_with(t->response, "h_rcpt_").size(), 2 * plain.size());
  for (const std::string& b : plain) {
    SCOPED_TRACE(b);
    // The same block must differ between the types; equal texts would mean that one format was
    // stored under both names.
    EXPECT_NE(get(t->response, ("h_rcpt_plain_" + b).c_str()),
              get(t->response, ("h_rcpt_json_" + b).c_str()));
  }
  EXPECT_NE(std::find(plain.begin(), plain.end(), "cust_money"), plain.end());
}

TEST_F(Receipts, OneTypeGivesUntypedKeys) {
  h_txn_t* t = approved_sale({{"h_rcpt", "type=html"}});
  h_txn_update_rcpt_output(t);
  EXPECT_TRUE(keys_with(t->response, "h_rcpt_html_").empty());
  std::vector<std::string> blocks = blocks_after(t->response, "h_rcpt_");
  // Stops the test here on an empty list, as front() below needs at least one element.
  ASSERT_FALSE(blocks.empty());
  EXPECT_NE(get(t->response, ("h_rcpt_" + blocks.front()).c_str()).find('<'), std::string::npos);
}

TEST_F(Receipts, UnknownTypesAreSkippedButStillCountAsAsked) {
  // Only one of the two types is known, yet the keys carry a type as they do for two. The name in
  // the key keeps the request's spelling: keys_with compares case, so "h_rcpt_PLAIN_" has to be
  // there in capitals.
  h_txn_t* t = approved_sale({{"h_rcpt", "type=PLAIN|fax"}});
  h_txn_update_rcpt_output(t);
  EXPECT_FALSE(keys_with(t->response, "h_rcpt_PLAIN_").empty());
  EXPECT_TRUE(keys_with(t->response, "h_rcpt_fax_").empty());
}

TEST_F(Receipts, NoMeansTheSettingsDecide) {
  {
    // Each block has its own settings object, gone before the next one is made, so the two
    // configurations do not mix.
    ScopedSettings settings("[rcpt]\nenable=no\ntype=json\n");
    h_txn_t* t = approved_sale({{"h_rcpt", "no"}});
    h_txn_update_rcpt_output(t);
    EXPECT_TRUE(keys_with(t->response, "h_rcpt_").empty());
  }
  {
    ScopedSettings settings("[rcpt]\nenable=yes\ntype=json\nparams=\"line_len=20\"\n");
    h_txn_t* t = approved_sale({{"h_rcpt", "No"}});
    h_txn_update_rcpt_output(t);
    std::vector<std::string> blocks = blocks_after(t->response, "h_rcpt_");
    ASSERT_FALSE(blocks.empty());
    // The request names no type, so an opening brace shows that "json" was taken from the
    // settings.
    EXPECT_EQ(get(t->response, ("h_rcpt_" + blocks.front()).c_str()).front(), '{');
  }
}

TEST_F(Receipts, WithoutMerchantDataOrForOtherActionsNothingIsRendered) {
  merch_.loaded = false;
  h_txn_t* t = approved_sale({{"h_rcpt", "type=plain"}});
  h_txn_update_rcpt_output(t);
  EXPECT_TRUE(keys_with(t->response, "h_rcpt_").empty());
  // The transactions point at this record and hold no copy, so the flag counts as it stands when
  // rendering is called. It is set back here so that the second half fails for its action alone.
  merch_.loaded = true;
  h_txn_t* start = txn({{"h_action", "txnstart"}, {"h_rcpt", "type=plain"}});
  h_txn_update_rcpt_output(start);
  EXPECT_TRUE(keys_with(start->response, "h_rcpt_").empty());
}

TEST_F(Receipts, ReceiptPairsGatheredForTheReply) {
  h_txn_t* t = txn({{"h_action", "txnrequest"}, {"action", "sale"}});
  put(t->resp_extra, {{"merch_proc", "tsys"}});
  // One pair for each rule: a filled "rcpt_" key is passed on, an empty one is dropped,
  // `cardholdername` passes without the prefix, and an unrelated key stays out.
  put(t->kel_resp, {{"rcpt_entry_mode", "C"}, {"rcpt_empty", ""}, {"cardholdername", "A B"},
                    {"other", "x"}});
  t->tip = "1.50";
  t->card_type = KC_CARDTYPE_MC;
  t->card_class = H_CARDCLASS_CREDIT;
  // The card entry holds the full account number. The reply may show only its last four digits:
  // 5500000000000004 becomes twelve X and 0004.
  put_entry(t, {{"account", "5500000000000004"}, {"expdate", "1249"}, {"language", "fr"}});
  h_txn_update_rcpt_data(t);
  EXPECT_EQ(get(t->response, "merch_proc"), "tsys");
  EXPECT_EQ(get(t->response, "rcpt_entry_mode"), "C");
  EXPECT_EQ(get(t->response, "rcpt_empty"), "<absent>");
  EXPECT_EQ(get(t->response, "other"), "<absent>");
  EXPECT_EQ(get(t->response, "h_tip"), "1.50");
  // No cashback was set, so the key is left out and not sent empty.
  EXPECT_EQ(get(t->response, "h_cashback"), "<absent>");
  EXPECT_EQ(get(t->response, "cardtype"), "MC");
  EXPECT_EQ(get(t->response, "h_cardclass"), "CREDIT");
  EXPECT_EQ(get(t->response, "cardholdername"), "A B");
  EXPECT_EQ(get(t->response, "language"), "fr");
  EXPECT_EQ(get(t->response, "account"), "XXXXXXXXXXXX0004");
}

TEST_F(Receipts, ServerAccountWinsOverTheMaskedCardEntry) {
  h_txn_t* t = txn({{"h_action", "txnquick"}});
  // The server masks with asterisks and the local masking uses X, so the mask in the reply tells
  // which source was used.
  put(t->kel_resp, {{"account", "************0004"}});
  put_entry(t, {{"account", "5500000000000004"}, {"expdate", "1249"}});
  h_txn_update_rcpt_data(t);
  EXPECT_EQ(get(t->response, "account"), "************0004");
}

TEST_F(Receipts, NoReceiptDataForNonPaymentActions) {
  h_txn_t* t = txn({{"h_action", "deviceinfo"}});
  // A tip is present, so its absence from the reply is due to the action and not to missing data.
  // This half goes through h_txn_set_result, the tab below calls the receipt step directly.
  t->tip = "1.00";
  h_txn_set_result(t, H_ERRCODE_SUCCESS, "ok");
  EXPECT_EQ(get(t->response, "h_tip"), "<absent>");
  h_txn_t* tab = txn({{"h_action", "tab"}, {"h_tab", "update"}});
  tab->card_type = KC_CARDTYPE_VISA;
  h_txn_update_rcpt_data(tab);
  EXPECT_EQ(get(tab->response, "cardtype"), "<absent>");
}

TEST_F(Receipts, ChipDeclineCarriesTheCardsTagsInOrder) {
  h_txn_t* t = txn({{"h_action", "txnrequest"}});
  // The tags arrive as 5A, 9F27, 9F02, 9A, 5F2A and must leave in ascending order, so copying them
  // in card order would fail. Each is written as tag, length and value: 9F270100 is tag 9F27, one
  // byte, value 00.
  put_entry(t, {{"icc", "5A0841111111111111119F2701009F02060000000010009A032401015F2A020840"}});
  t->entry_flags = 0x1;
  h_txn_set_result(t, H_ERRCODE_EMV_CARD_DENY, "Declined by card");
  // 5F2A, 9A, 9F02, 9F27 in that order; the account (5A) is not among them.
  EXPECT_EQ(get(t->response, "rcpt_emv_card_decline"),
            "5F2A020840" "9A03240101" "9F0206000000001000" "9F270100");
  h_txn_t* swiped = txn({{"h_action", "txnrequest"}});
  // Chip data is present here too, but `entry_flags` is not set, so the tags alone do not bring
  // the decline pair.
  put_entry(swiped, {{"icc", "9F270100"}});
  h_txn_set_result(swiped, H_ERRCODE_EMV_CARD_DENY, "Declined by card");
  EXPECT_EQ(get(swiped->response, "rcpt_emv_card_decline"), "<absent>");
}

TEST_F(Receipts, AddedReceiptDataBringsTheMerchantsFields) {
  K_hash_dict_insert(merch_.rcpt_fields.get(), "merch_name", "Corner Shop");
  // Ids are kept as text, so the leading zeros of "0042" have to reach the reply.
  K_hash_dict_insert(merch_.merch_ids.get(), "VISA", "0042");
  merch_.processor = "tsys";
  h_txn_t* t = approved_sale({});
  h_txn_add_receipt_data(t);
  EXPECT_EQ(get(t->response, "merch_name"), "Corner Shop");
  EXPECT_EQ(get(t->response, "merch_id"), "0042");
  EXPECT_EQ(get(t->response, "merch_proc"), "tsys");
  // A tab update is not answered with receipt data.
  h_txn_t* tab = txn({{"h_action", "tab"}, {"h_tab", "update"}});
  h_txn_add_receipt_data(tab);
  EXPECT_EQ(get(tab->response, "merch_name"), "<absent>");
}

TEST_F(Receipts, MerchantPairsFollowTheCardTypeWhateverTheReplysSize) {
  K_hash_dict_insert(merch_.merch_ids.get(), "VISA", "0042");
  K_hash_dict_insert(merch_.processors.get(), "VISA", "visaproc");
  merch_.processor = "tsys";
  // Adding the merchant pairs may move the reply's values, the card type's among them: at some
  // size of the reply the store grows under it.
  for (int extra = 0; extra < 40; ++extra) {
    SCOPED_TRACE(extra);
    h_txn_t* t = approved_sale({});
    // The padding goes in after the sale's own pairs, so `cardtype` is already stored when the
    // reply grows. Forty sizes are tried because the point of growth belongs to the library.
    for (int i = 0; i < extra; ++i)
      K_hash_dict_insert(t->response.get(), ("t_pad" + std::to_string(i)).c_str(), "x");
    h_txn_add_receipt_data(t);
    EXPECT_EQ(get(t->response, "merch_id"), "0042");
    // A card type lost on the way would show here as the default, "tsys", in place of the
    // processor mapped to VISA.
    EXPECT_EQ(get(t->response, "merch_proc"), "visaproc");
  }
}

TEST_F(Receipts, StandaloneReceiptsSplitTheCopies) {
  h_txn_t* t = approved_sale({});
  h_txn_standalone_gen_receipt_data(t);
  for (const std::string* text : {&t->standalone_merch_rcpt, &t->standalone_cust_rcpt}) {
    // A shorter text would make size() - 12 wrap around and substr throw, so the length is
    // asserted first. Twelve characters are six CRLF pairs.
    ASSERT_GE(text->size(), 12u);
    EXPECT_EQ(text->substr(text->size() - 12), "\r\n\r\n\r\n\r\n\r\n\r\n");
  }
  // More than the closing line feeds: the customer's copy must have content.
  EXPECT_GT(t->standalone_cust_rcpt.size(), 12u);
  // Each text holds only its own copy's blocks: the library's blocks of one copy, each followed
  // by two CRLF.
  h::Dict data(K_hash_dict_duplicate(t->response.get()));
  // The merge goes into a duplicate, so the transaction's reply stays as the call left it while
  // the library renders the expected blocks.
  K_hash_dict_merge(data.get(), t->request.get());
  K_rcpt_attrs_t attrs{};
  attrs.country = 840;
  attrs.currency = 840;
  h::Dict blocks(K_rcpt_generate_plain(data.get(), &attrs, 40, "\r\n"));
  size_t pos = 0;
  const char* k = nullptr;
  const char* v = nullptr;
  while (K_hash_dict_next(blocks.get(), &pos, &k, &v)) {
    // An empty block has nothing to look for: the search would be for two CRLF alone, which the
    // closing feeds match anyway.
    if (!*v) continue;
    SCOPED_TRACE(k);
    // Keys that begin with "merch_" belong to the merchant's copy; whatever else the library
    // renders is looked for in the customer's.
    const bool merch = std::string(k).rfind("merch_", 0) == 0;
    const std::string& own = merch ? t->standalone_merch_rcpt : t->standalone_cust_rcpt;
    EXPECT_NE(own.find(std::string(v) + "\r\n\r\n"), std::string::npos);
  }
}

}  // namespace
