// The merchant record's loaders (getperms and cardparams CSV, termparams text), the permission
// check and the EBT action mapping.

#include <gtest/gtest.h>

#include <string>

#include "core/txn/txn.h"
#include "flows/merchant/merchinfo.h"
#include "kdevices/kd_enums.h"

namespace {

// A transaction owning its merchant record.
struct Txn {
  // The record hangs on a plain pointer, so the constructor creates it and the destructor body
  // frees it before the members of `t` go. A failed ASSERT returns from the test early and still
  // releases it.
  h_txn_s t;
  Txn() { t.merchinfo = h_merchinfo_create(); }
  ~Txn() { h_merchinfo_destroy(t.merchinfo); }
  h_merchinfo_t& m() { return *t.merchinfo; }
  // Replaces any earlier request dictionary; `t.request` owns the new one.
  void request(const char* action) {
    t.request.reset(K_hash_dict_create_request());
    K_hash_dict_insert(t.request.get(), "action", action);
  }
};

bool has(const h::Dict& d, const char* key) { return K_hash_dict_exists(d.get(), key); }
std::string get(const h::Dict& d, const char* key) {
  const char* v = K_hash_dict_get(d.get(), key);
  return v ? v : "<none>";
}

TEST(GetpermsLoad, RefusesBadTextAndUsersWithoutObscureFlag) {
  struct Case {
    const char* text;
    const char* err;
  };
  // An unclosed quote is refused with the same words as a text that has no data row. An empty
  // `obscure` value and a missing `obscure` column both count as the flag not being set.
  const Case cases[] = {
      {"", "Invalid getperms data"},
      {"obscure,trantypes\n", "Invalid getperms data"},  // header only
      {"obscure,trantypes\n\"yes,sale\n", "Invalid getperms data"},
      {"obscure,trantypes\n,sale\n",
       "Only users with the obscure sensitive data flag set are allowed"},
      {"trantypes\nsale\n", "Only users with the obscure sensitive data flag set are allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // This test calls the loader directly, without a transaction, so each case creates and
    // destroys its own record.
    h_merchinfo_t* m = h_merchinfo_create();
    std::string err;
    EXPECT_FALSE(h::merchinfo::load_getperms(m, c.text, &err));
    EXPECT_EQ(err, c.err);
    h_merchinfo_destroy(m);
  }
}

TEST(GetpermsLoad, OneNameOfAGroupGrantsTheWholeGroup) {
  struct Case {
    const char* trantypes;
    std::vector<const char*> granted;
    std::vector<const char*> not_granted;
  };
  // Permissions are granted by group: `sale` also brings `redemption` and `purchase`, while
  // `refund` brings `return`, `reload`, `credit` and `merchreturn`. Names such as `admin` and
  // `termload` bring in none of the groups listed as not granted.
  const Case cases[] = {
      {"sale", {"sale", "redemption", "purchase"}, {"return", "activate"}},
      {"refund|void", {"return", "reload", "credit", "merchreturn", "refund", "void"}, {"sale"}},
      {"issue", {"activate", "issue"}, {"sale", "refund"}},
      {"admin|termload", {"admin", "termload"}, {"sale", "return", "activate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trantypes);
    Txn txn;
    // The 1 in the `obscure` column gets the row past the flag check. Both permission columns hold
    // lists separated by a bar, so one CSV field can carry several names.
    const std::string text =
        std::string("obscure,trantypes,admintypes\n1,") + c.trantypes + ",fieldedit|getperms\n";
    ASSERT_TRUE(h_merchinfo_user_load(&txn.t, text.c_str()));
    for (const char* p : c.granted) EXPECT_TRUE(h_merchinfo_user_permitted(&txn.t, p)) << p;
    for (const char* p : c.not_granted) EXPECT_FALSE(h_merchinfo_user_permitted(&txn.t, p)) << p;
    EXPECT_TRUE(has(txn.m().admin_perms, "fieldedit"));
    // The text has `getperms` in lower case, so this lookup also shows that letter case does not
    // matter in the dictionary.
    EXPECT_TRUE(has(txn.m().admin_perms, "GETPERMS"));
  }
}

TEST(GetpermsLoad, RefusalIsAFailureResult) {
  Txn txn;
  // The transaction-level call turns the loader's error text into a result code and the response's
  // `verbiage`, which is where callers find the reason.
  EXPECT_FALSE(h_merchinfo_user_load(&txn.t, "obscure,trantypes\n,sale\n"));
  EXPECT_EQ(txn.t.result, H_ERRCODE_FAILURE);
  EXPECT_EQ(get(txn.t.response, "verbiage"),
            "Only users with the obscure sensitive data flag set are allowed");
}

// Seven columns, so a row needs six commas even when nearly all its fields are empty. The case
// rows below depend on this order: the second field is `mac_required`, the third `can_standin` and
// the last `emv`.
constexpr char kCardHeader[] =
    "cardtype,mac_required,can_standin,auth_merchid,auth_proc,indcode,emv\n";

TEST(CardparamsLoad, ClassesTypesAndFeaturesOfTheRows) {
  struct Case {
    const char* name;
    const char* rows;
    uint32_t classes, features, types;
    uint32_t contact, contactless, mac, dukpt, standin;
  };
  // The expected masks are the OR of what the rows add. Visa alone gives class 0x02, and an ebt
  // row beside it brings the total to 0x32. In `features`, contact EMV is 0x01 and contactless
  // 0x40, so both together are 0x41; Interac with a plain MAC gives 0x10 and with DUKPT 0x20. In
  // the "mac row before interac" case the visa row asks for the MAC, and the `no` of the interac
  // row does not clear 0x10. A row with an empty card type still adds class 0x02 but no type bit.
  const Case cases[] = {
      {"ebt and visa", "ebt,,,,,,\nvisa,,,,,,\n", 0x32, 0, KC_CARDTYPE_EBT | KC_CARDTYPE_VISA, 0, 0,
       0, 0, 0},
      {"emv on visa", "VISA,,,,,,contact|CONTACTLESS\n", 0x02, 0x41, KC_CARDTYPE_VISA,
       KC_CARDTYPE_VISA, KC_CARDTYPE_VISA, 0, 0, 0},
      {"contact only", "MC,,,,,,CONTACT\n", 0x02, 0x01, KC_CARDTYPE_MC, KC_CARDTYPE_MC, 0, 0, 0, 0},
      {"interac with mac", "interac,yes,,,,,\n", 0x80, 0x10, KC_CARDTYPE_INTERAC, 0, 0,
       KC_CARDTYPE_INTERAC, 0, 0},
      {"interac with dukpt", "interac,dukpt,,,,,\n", 0x80, 0x20, KC_CARDTYPE_INTERAC, 0, 0, 0,
       KC_CARDTYPE_INTERAC, 0},
      {"mac row before interac", "visa,true,,,,,\ninterac,no,,,,,\n", 0x82, 0x10,
       KC_CARDTYPE_VISA | KC_CARDTYPE_INTERAC, 0, 0, KC_CARDTYPE_VISA, 0, 0},
      {"debit and gift", "visadebit,,,,,,\notherdebit,,,,,,\ngift,,yes,,,,\n", 0x4C, 0,
       KC_CARDTYPE_VISADEBIT | KC_CARDTYPE_OTHERDEBIT | KC_CARDTYPE_GIFT, 0, 0, 0, 0,
       KC_CARDTYPE_GIFT},
      {"rows without a type only", ",,,,,,\n", 0x02, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h_merchinfo_t* m = h_merchinfo_create();
    std::string err;
    // The expected masks mean nothing if the load failed, so the case stops here and prints the
    // loader's error.
    ASSERT_TRUE(h::merchinfo::load_cardparams(m, (std::string(kCardHeader) + c.rows).c_str(), &err))
        << err;
    EXPECT_EQ(m->card_classes, c.classes);
    EXPECT_EQ(m->features, c.features);
    EXPECT_EQ(m->card_types, c.types);
    EXPECT_EQ(m->emv_contact_types, c.contact);
    EXPECT_EQ(m->emv_contactless_types, c.contactless);
    EXPECT_EQ(m->mac_types, c.mac);
    EXPECT_EQ(m->dukpt_mac_types, c.dukpt);
    EXPECT_EQ(m->standin_types, c.standin);
    h_merchinfo_destroy(m);
  }
}

TEST(CardparamsLoad, FirstIndustryMerchantIdAndProcessorStay) {
  Txn txn;
  // Three rows compete for the single-value members. `m` sets the industry to 4 and the later `r`
  // and `af` do not replace it; likewise the VISA row supplies `merch_id` and `processor`, while
  // the dictionaries keep one entry per card type.
  ASSERT_TRUE(h_merchinfo_cardparam_load(
      &txn.t,
      (std::string(kCardHeader) + "VISA,,,000012345678,fdc,m,\nMC,,,99,tsys,r,\nAMEX,,,,,af,\n")
          .c_str()));
  EXPECT_EQ(txn.m().industry, 4u);
  EXPECT_STREQ(h_merchinfo_to_code(&txn.t), "m");  // the first row of value 4
  // Only the last four characters of a merchant id are kept: 000012345678 becomes 5678, and the
  // shorter 99 stays whole.
  EXPECT_EQ(txn.m().merch_id, "5678");
  EXPECT_EQ(get(txn.m().merch_ids, "visa"), "5678");
  EXPECT_EQ(get(txn.m().merch_ids, "MC"), "99");
  EXPECT_EQ(txn.m().processor, "fdc");
  EXPECT_EQ(get(txn.m().processors, "MC"), "tsys");
  // The AMEX row has an empty `auth_proc`, and an empty field makes no entry.
  EXPECT_FALSE(has(txn.m().processors, "AMEX"));
}

TEST(CardparamsLoad, UnknownIndustryLeavesZeroForTheNextRow) {
  Txn txn;
  // `zz` matches no industry, so the value is still zero when the MC row is read and `h` can set
  // it to 16. The rule that the first one stays applies to recognised codes only.
  ASSERT_TRUE(h_merchinfo_cardparam_load(
      &txn.t, (std::string(kCardHeader) + "VISA,,,,,zz,\nMC,,,,,h,\n").c_str()));
  EXPECT_EQ(txn.m().industry, 16u);
  EXPECT_STREQ(h_merchinfo_to_code(&txn.t), "h");
}

TEST(CardparamsLoad, RefusesTextWithoutRows) {
  // Empty text, a header without rows and an unclosed quote all end in the same message, so the
  // caller cannot tell them apart by `verbiage`.
  for (const char* text : {"", "cardtype,emv\n", "cardtype\n\"visa\n"}) {
    SCOPED_TRACE(text);
    Txn txn;
    EXPECT_FALSE(h_merchinfo_cardparam_load(&txn.t, text));
    EXPECT_EQ(txn.t.result, H_ERRCODE_FAILURE);
    EXPECT_EQ(get(txn.t.response, "verbiage"), "Invalid cardparams data");
  }
}

TEST(TermparamsLoad, NoSignatureLimits) {
  struct Case {
    const char* text;
    int64_t visa, mc, general;
  };
  // Limits are stored in hundredths: 25.00 becomes 2500, 0.50 becomes 50 and a bare 5 becomes 500.
  // An item without a card type sets the general limit, which is 0 when none is given.
  const Case cases[] = {
      {"VISA:25.00|10", 2500, -1, 1000},
      {"visa:5|MC:0.50|20.01", 500, 50, 2001},
      {"BOGUS:5|VISA:1,00|VISA:-3|MC:", -1, -1, 0},  // unknown type, bad amounts: skipped
      {"", -1, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    h_merchinfo_t* m = h_merchinfo_create();
    std::string err;
    const std::string text = std::string("merch_msr_nosig_limit=\"") + c.text + "\"";
    ASSERT_TRUE(h::merchinfo::load_termparams(m, text.c_str(), &err)) << err;
    // Absence is reported as -1, so a card type without a limit of its own cannot be confused with
    // one whose limit is zero.
    auto limit = [m](KC_cardtype_t t) {
      auto it = m->nosig_limits.find(t);
      return it == m->nosig_limits.end() ? int64_t{-1} : it->second;
    };
    EXPECT_EQ(limit(KC_CARDTYPE_VISA), c.visa);
    EXPECT_EQ(limit(KC_CARDTYPE_MC), c.mc);
    EXPECT_EQ(m->nosig_limit, c.general);
    h_merchinfo_destroy(m);
  }
}

TEST(TermparamsLoad, ReceiptAmountsFlagsAndCodes) {
  h_merchinfo_t* m = h_merchinfo_create();
  std::string err;
  ASSERT_TRUE(h::merchinfo::load_termparams(
      m,
      "merch_name=Shop;merch_addr2=ignored;merch_phone=555;merch_url=;merch_cashback=10.00;"
      "merch_tippercent=15|18;merch_flags=emvpin_standin_allowed|DEBIT_STANDIN_ALLOWED;"
      "e2ekeys=yes;currencycode=124;countrycode=0;merch_lang=english",
      &err))
      << err;
  EXPECT_EQ(get(m->rcpt_fields, "merch_name"), "Shop");
  EXPECT_EQ(get(m->rcpt_fields, "merch_phone"), "555");
  EXPECT_FALSE(has(m->rcpt_fields, "merch_addr2"));  // only with merch_addr1
  // `merch_url=` is present but empty, and an empty value leaves no entry.
  EXPECT_FALSE(has(m->rcpt_fields, "merch_url"));
  // Amounts are stored without their `merch_` prefix, while the receipt fields above keep theirs.
  // Lookups have to use the matching form.
  EXPECT_EQ(get(m->amounts, "cashback"), "10.00");
  EXPECT_EQ(get(m->amounts, "tippercent"), "15|18");
  EXPECT_FALSE(has(m->amounts, "merch_cashback"));
  EXPECT_EQ(m->flags.count("emvpin_standin_allowed"), 1u);
  // The text spells this flag in capitals, yet the lower-case name finds it.
  EXPECT_EQ(m->flags.count("debit_standin_allowed"), 1u);
  EXPECT_TRUE(m->e2ekeys);
  EXPECT_EQ(m->currency_code, 124u);
  // A country code of 0 is not taken over; the record holds 840 instead.
  EXPECT_EQ(m->country_code, 840u);
  // The language is cut to three letters, so `english` becomes `eng`.
  EXPECT_EQ(m->language, "eng");
  h_merchinfo_destroy(m);
}

// The copy a kept record hands to each request: every member the loaders fill, and dictionaries
// of its own.
TEST(MerchinfoCopy, CopiesEveryMemberIntoDictionariesOfItsOwn) {
  // The source is filled through the three real loaders, so the copy is compared with loaded data
  // and not just with the defaults of a new record.
  Txn txn;
  ASSERT_TRUE(
      h_merchinfo_user_load(&txn.t, "obscure,trantypes,admintypes\n1,sale|refund,fieldedit\n"));
  ASSERT_TRUE(h_merchinfo_cardparam_load(
      &txn.t,
      (std::string(kCardHeader) + "VISA,,,000012345678,fdc,m,\nMC,,,99,tsys,r,\n").c_str()));
  ASSERT_TRUE(h_merchinfo_termparams_load(
      &txn.t,
      "merch_name=Shop;merch_tippercent=15|18;merch_flags=emvpin_standin_allowed;e2ekeys=yes;"
      "currencycode=124;merch_lang=english;merch_msr_nosig_limit=\"VISA:25.00|10\""));
  // Set by hand, so that the comparison below checks that a true value is carried over.
  txn.m().loaded = true;
  // The caller owns the copy and destroys it separately from the original, which `txn` frees. That
  // is why the two may not share a dictionary.
  h_merchinfo_t* c = h_merchinfo_copy(txn.t.merchinfo);
  const h_merchinfo_t& m = txn.m();
  EXPECT_EQ(c->loaded, m.loaded);
  EXPECT_EQ(c->industry, m.industry);
  EXPECT_EQ(c->card_classes, m.card_classes);
  EXPECT_EQ(c->features, m.features);
  // Pointers to members let one loop cover all the type masks. A mask added to the record is
  // checked only once it is listed here, and the same holds for the dictionaries below.
  for (auto member : {&h_merchinfo_t::card_types, &h_merchinfo_t::emv_contact_types,
                      &h_merchinfo_t::emv_contactless_types, &h_merchinfo_t::mac_types,
                      &h_merchinfo_t::dukpt_mac_types, &h_merchinfo_t::standin_types})
    EXPECT_EQ(c->*member, m.*member);
  for (auto member :
       {&h_merchinfo_t::perms, &h_merchinfo_t::admin_perms, &h_merchinfo_t::merch_ids,
        &h_merchinfo_t::processors, &h_merchinfo_t::rcpt_fields, &h_merchinfo_t::amounts}) {
    // Different addresses prove that the dictionary is not shared; equal counts show that no entry
    // was lost or added.
    EXPECT_NE((c->*member).get(), (m.*member).get());
    EXPECT_EQ(K_hash_dict_count((c->*member).get()), K_hash_dict_count((m.*member).get()));
  }
  // Counts say nothing about content, so a few entries are also read back by key.
  EXPECT_EQ(get(c->merch_ids, "MC"), "99");
  EXPECT_EQ(get(c->amounts, "tippercent"), "15|18");
  EXPECT_TRUE(has(c->admin_perms, "fieldedit"));
  EXPECT_EQ(c->merch_id, m.merch_id);
  EXPECT_EQ(c->processor, m.processor);
  EXPECT_EQ(c->e2ekeys, m.e2ekeys);
  EXPECT_EQ(c->flags, m.flags);
  EXPECT_EQ(c->nosig_limits, m.nosig_limits);
  EXPECT_EQ(c->nosig_limit, m.nosig_limit);
  EXPECT_EQ(c->currency_code, m.currency_code);
  EXPECT_EQ(c->country_code, m.country_code);
  EXPECT_EQ(c->language, m.language);
  h_merchinfo_destroy(c);
}

TEST(TermparamsLoad, DefaultsAndAddressLines) {
  h_merchinfo_t* m = h_merchinfo_create();
  std::string err;
  // Here `merch_addr1` is given, so the second line is kept; the third is empty and makes no
  // entry. The currency code `x` is not a number and gives 840, the same value that stands in for
  // a country code of 0.
  ASSERT_TRUE(h::merchinfo::load_termparams(
      m, "merch_addr1=1 Main St;merch_addr2=Suite 2;merch_addr3=;currencycode=x", &err));
  EXPECT_EQ(get(m->rcpt_fields, "merch_addr2"), "Suite 2");
  EXPECT_FALSE(has(m->rcpt_fields, "merch_addr3"));
  EXPECT_FALSE(m->e2ekeys);
  EXPECT_EQ(m->currency_code, 840u);
  EXPECT_EQ(m->language, "en");
  h_merchinfo_destroy(m);
}

TEST(TermparamsLoad, RefusesUnparseableText) {
  Txn txn;
  // The quote is never closed, so the text cannot be split into pairs and the whole load is
  // refused.
  EXPECT_FALSE(h_merchinfo_termparams_load(&txn.t, "merch_name=\"open"));
  EXPECT_EQ(txn.t.result, H_ERRCODE_FAILURE);
  EXPECT_EQ(get(txn.t.response, "verbiage"), "Invalid termparams data");
}

TEST(VerifyPerms, FirstApplicableMissingPermission) {
  struct Case {
    const char* name;
    h_action_t action;
    uint32_t features, dev_caps;
    const char* trantypes;
    const char* missing;  // NULL: passes
  };
  // EMV permissions are needed only when the merchant has feature 0x01 and the device has
  // `KD_CAP_EMV`; with `KD_CAP_MSR` the same merchant passes without `termload`. The Interac case
  // pairs 0x20 with `KD_CAP_MACDUKPT` in the same way. The action narrows the list further:
  // `H_ACTION_DEVICELOAD` passes with no permissions at all when the merchant has no EMV, and
  // `H_ACTION_PASSTHROUGH` passes even with EMV and MAC on both sides.
  const Case cases[] = {
      {"plain sale", H_ACTION_TXNREQUEST, 0, 0, "admin|cardtype|reversal|void", nullptr},
      {"no admin", H_ACTION_TXNREQUEST, 0, 0, "cardtype|reversal|void", "admin"},
      {"emv merchant, emv device", H_ACTION_TXNSTART, 0x01, KD_CAP_EMV, "admin|cardtype",
       "termload"},
      {"emv merchant, no emv device", H_ACTION_TXNSTART, 0x01, KD_CAP_MSR, "admin|cardtype",
       nullptr},
      {"emv without emvcomplete", H_ACTION_TAB, 0x01, KD_CAP_EMV, "termload|admin|cardtype",
       "emvcomplete"},
      {"interac mac", H_ACTION_TXNQUICK, 0x20, KD_CAP_MACDUKPT,
       "termload|admin|cardtype|reversal|void", "interacmac"},
      {"finish needs reversal", H_ACTION_TXNFINISH, 0, 0, "void", "reversal"},
      {"deviceload emv", H_ACTION_DEVICELOAD, 0x01, KD_CAP_EMV, "", "termload"},
      {"deviceload plain", H_ACTION_DEVICELOAD, 0, KD_CAP_EMV, "", nullptr},
      {"passthrough", H_ACTION_PASSTHROUGH, 0x31, KD_CAP_EMV | KD_CAP_MAC, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Txn txn;
    txn.t.action = c.action;
    txn.t.dev_caps = c.dev_caps;
    txn.m().features = c.features;
    // `perms` takes ownership of the dictionary built from the list, so the check can be tested
    // without loading a getperms text.
    txn.m().perms.reset(h_merchinfo_explode_perms(c.trantypes));
    char err[64] = "";
    EXPECT_EQ(h_merchinfo_verifyperms(&txn.t, err, sizeof err), c.missing == nullptr);
    if (c.missing) {
      // The message names one permission even when several are absent, so the expected text also
      // fixes which one is reported.
      EXPECT_EQ(std::string(err), std::string("Missing ") + c.missing + " permission");
    }
  }
}

TEST(EbtMapping, CardClassMapsTheActionClass) {
  struct Case {
    uint32_t card_class;
    const char* action;
    const char* sent;
  };
  // The card class picks the prefix, `ebtcb` or `ebtfs`, and the group of the action picks the
  // ending: `purchase` counts as a sale, `void` as a return and `balanceinq` becomes `balance`.
  // Letter case in the action does not matter for the match. Credit and debit cards keep the
  // action as it was sent, and so do EBT cards for actions outside these groups, such as
  // `activate`.
  const Case cases[] = {
      {H_CARDCLASS_EBTCB, "return", "ebtcbreturn"},
      {H_CARDCLASS_EBTCB, "sale", "ebtcbsale"},
      {H_CARDCLASS_EBTCB, "balanceinq", "ebtcbbalance"},
      {H_CARDCLASS_EBTFS, "purchase", "ebtfssale"},
      {H_CARDCLASS_EBTFS, "void", "ebtfsreturn"},
      {H_CARDCLASS_EBTFS, "BalanceInq", "ebtfsbalance"},
      {H_CARDCLASS_EBTFS, "EBTFSSALE", "EBTFSSALE"},  // already an EBT name
      {H_CARDCLASS_EBTCB, "avsonly", "avsonly"},      // class 4: unchanged
      {H_CARDCLASS_EBTFS, "activate", "activate"},
      {H_CARDCLASS_CREDIT, "return", "return"},
      {H_CARDCLASS_DEBIT, "sale", "sale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + std::to_string(c.card_class));
    Txn txn;
    txn.request(c.action);
    txn.t.card_class = c.card_class;
    // The comparison respects letter case, so the `EBTFSSALE` row shows that an unmapped action
    // comes back exactly as the request spelled it.
    EXPECT_STREQ(h_kelvara_ebt_mapped_type(&txn.t), c.sent);
  }
}

}  // namespace
