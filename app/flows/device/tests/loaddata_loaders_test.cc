// The loaders of the payment server's load data into an EMV record (CA public keys and card
// parameters as CSV, terminal parameters as pairs), the card parameter field table, and the
// device form of a load identifier.

#include <gtest/gtest.h>

#include <string>

#include "core/vocab/vocab.h"
#include "flows/device/load_data.h"

namespace {

struct Load {
  KD_load_t* p = KD_load_create();
  ~Load() { KD_load_destroy(p); }
  std::string field(const char* id, KD_load_field_t f, bool cl) const {
    const char* v = KD_load_get_emvfield_exact_iface(p, id, f, cl);
    return v ? v : "<none>";
  }
};

constexpr char kAid[] = "A0000000031010";

TEST(CardparamFieldTable, EachColumnSetsItsField) {
  // The table as the payment server names the columns and the record numbers its fields.
  const std::pair<const char*, KD_load_field_t> expected[] = {
      {"offline_floor_limit", 5},
      {"threshold_value_biased", 14},
      {"max_percent_biased", 15},
      {"target_percent_random", 13},
      {"tac_default", 16},
      {"tac_deny", 18},
      {"tac_online", 17},
      {"default_ddol", 12},
      {"default_tdol", 11},
      {"term_ctls_rcpt_req", 23},
      {"term_option_status", 24},
      {"term_trans_info", 22},
      {"merch_type_ind", 21},
      {"ctls_floor_limit", 6},
      {"ctls_nocvm_limit", 7},
      {"ctls_msr_aid_version", 26},
      {"ctls_aid_version_list", 27},
      {"ctls_default_udol", 25},
      {"termcaps", 9},
      {"pinbypass_allowed", 29},
      {"description", 1},
      {"aid_version", 20},
      {"partial_matching", 19},
      {"contact_nocvm_limit", 7},
  };
  for (const auto& [name, field] : expected) {
    SCOPED_TRACE(name);
    // A new record per column keeps ctls_nocvm_limit and contact_nocvm_limit apart, which both set
    // field 7.
    Load l;
    h::load::Error err;
    // Two rows for one AID, the contactless one first: v1 must end up on the contactless interface
    // and v2 on contact, so a column that ignored is_contactless would show.
    const std::string csv = std::string("rid_or_aid,is_contactless,") + name + "\n" + kAid +
                            ",1,v1\n" + kAid + ",0,v2\n";
    ASSERT_TRUE(h::load::cardparams(l.p, csv.c_str(), nullptr, &err)) << err.text;
    EXPECT_EQ(l.field(kAid, field, true), "v1");
    EXPECT_EQ(l.field(kAid, field, false), "v2");
  }
}

TEST(CardparamFieldTable, ContactNoCvmLimitWinsOverContactless) {
  Load l;
  h::load::Error err;
  // The contactless row has both limits, and contact_nocvm_limit (50.00) beats 25.00. In the
  // contact row its cell is empty, so the other column's 30.00 is used. is_contactless is given as
  // true and false here, as 1 and 0 elsewhere.
  const std::string csv =
      std::string("rid_or_aid,is_contactless,contact_nocvm_limit,ctls_nocvm_limit\n") + kAid +
      ",true,50.00,25.00\n" + kAid + ",false,,30.00\n";
  ASSERT_TRUE(h::load::cardparams(l.p, csv.c_str(), nullptr, &err));
  EXPECT_EQ(l.field(kAid, KD_LOAD_FIELD_NOCVM_LIMIT, true), "50.00");
  EXPECT_EQ(l.field(kAid, KD_LOAD_FIELD_NOCVM_LIMIT, false), "30.00");
}

TEST(CardparamsLoad, EmptyCellsSetNothingAndRidsTakeTheirOwnFields) {
  Load l;
  h::load::Error err;
  const char* csv =
      "rid_or_aid,is_contactless,offline_floor_limit,tac_default\n"
      "A000000003,0,0.00,DC4000A800\n"
      "A0000000031010,0,,\n";
  ASSERT_TRUE(h::load::cardparams(l.p, csv, nullptr, &err));
  EXPECT_EQ(l.field("A000000003", KD_LOAD_FIELD_TAC_DEFAULT, false), "DC4000A800");
  // The AID inherits from its RID; it has no field of its own.
  EXPECT_EQ(KD_load_get_emvfields(l.p, kAid, false), nullptr);
}

TEST(CardparamsLoad, AidSummaryNamesEachInterface) {
  struct Case {
    const char* rows;
    const char* summary;
  };
  const Case cases[] = {
      {"A000000003,0\n", "AIDs: NONE"},
      {"A0000000031010,0\nA0000000031010,1\nA0000000041010,0\nA0000000043060,1\n",
       "AIDs: A0000000031010(C/CL), A0000000041010(C), A0000000043060(CL)"},
      {"A0000000041010,1\nA0000000041010,1\n", "AIDs: A0000000041010(CL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    Load l;
    h::load::Error err;
    std::string aids;
    // The rows have two cells under a header of three, so a missing description is accepted.
    // A000000003 is a RID and is not listed; an AID with rows for both interfaces is named once as
    // (C/CL), and a repeated contactless row adds nothing.
    const std::string csv = std::string("rid_or_aid,is_contactless,description\n") + c.rows;
    ASSERT_TRUE(h::load::cardparams(l.p, csv.c_str(), &aids, &err));
    EXPECT_EQ(aids, c.summary);
  }
}

TEST(CsvLoads, RefuseTextThatDoesNotParseOrHasNoRows) {
  const char* texts[] = {"", "rid,key_index,modulus,exponent,checksum\n", "rid\n\"A00000"};
  // No text at all, a header without rows and a quote that is never closed are refused alike by
  // both loaders. `err` is reused, so each call has to write its code and text anew.
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    Load l;
    h::load::Error err;
    EXPECT_FALSE(h::load::capks(l.p, t, &err));
    EXPECT_EQ(err.code, H_ERRCODE_FAILURE);
    EXPECT_EQ(err.text, "Invalid aidlist data");
    EXPECT_FALSE(h::load::cardparams(l.p, t, nullptr, &err));
    EXPECT_EQ(err.code, H_ERRCODE_FAILURE);
    EXPECT_EQ(err.text, "Invalid cardparams data");
  }
}

TEST(CapksLoad, AddsEveryKeyAndRefusesAnIncompleteOne) {
  Load l;
  h::load::Error err;
  const char* good =
      "rid,key_index,modulus,exponent,checksum\n"
      "A000000003,92,ABCD,03,1234\n"
      "A000000003,94,EF01,03,5678\n"
      "A000000004,05,9999,010001,AAAA\n";
  ASSERT_TRUE(h::load::capks(l.p, good, &err));
  EXPECT_STREQ(KD_load_capk_modulus(l.p, "A000000003", "94"), "EF01");
  EXPECT_STREQ(KD_load_capk_exponent(l.p, "A000000004", "05"), "010001");

  const char* bad[] = {
      "rid,key_index,modulus,exponent,checksum\nA00000000,92,AB,03,12\n",  // short RID
      "rid,key_index,modulus,exponent,checksum\nA000000003,92,,03,12\n",   // no modulus
      "rid,key_index,modulus,exponent\nA000000003,92,AB,03\n",             // no checksum column
  };
  for (const char* t : bad) {
    SCOPED_TRACE(t);
    Load b;
    EXPECT_FALSE(h::load::capks(b.p, t, &err));
    // These texts parse, so it is setting the key that fails, and it reports a code and text of
    // its own, unlike the parse failures in CsvLoads.
    EXPECT_EQ(err.code, H_ERRCODE_KELVARA_ERROR);
    EXPECT_EQ(err.text, "Failed to set capks");
  }
}

TEST(TermparamsLoad, SetsTheGlobalFieldsAndReadsCashback) {
  Load l;
  h::load::Error err;
  bool cashback = false;
  ASSERT_TRUE(h::load::termparams(l.p,
                                  "countrycode=124;currencycode=124;currencyexp=2;termcaps=E0F8C8;"
                                  "addltermcaps=F000F0A001;termtype=22;loa_id=7;emv_testmode=1;"
                                  "merch_name=Shop",
                                  &cashback, &err));
  const std::pair<KD_load_field_t, const char*> expected[] = {
      {2, "124"},         {3, "124"}, {4, "2"},  {9, "E0F8C8"},
      {10, "F000F0A001"}, {8, "22"},  {30, "7"}, {32, "1"},
  };
  // Terminal parameters are global: they are stored under the empty id and not under an AID.
  for (const auto& [field, value] : expected) EXPECT_EQ(l.field("", field, false), value) << field;
  EXPECT_TRUE(cashback);  // 0xF0 has 0x10

  struct Case {
    const char* caps;
    bool cashback;
  };
  const Case cases[] = {{"addltermcaps=6000F0A001", false},
                        {"addltermcaps=10", true},
                        {"addltermcaps=1", false},
                        {"addltermcaps=ZZ00", false},
                        {"termtype=22", false}};
  // Cashback is bit 0x10 of the first byte: 0x60 is 0110 0000 and lacks it, 0x10 alone has it.
  // Half a byte, text that is not hexadecimal or no addltermcaps at all counts as no cashback, and
  // the load still succeeds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caps);
    Load b;
    // Starts as the opposite, so termparams must write the flag also when it is false.
    bool cb = !c.cashback;
    ASSERT_TRUE(h::load::termparams(b.p, c.caps, &cb, &err));
    EXPECT_EQ(cb, c.cashback);
  }

  Load bad;
  EXPECT_FALSE(h::load::termparams(bad.p, "countrycode=\"840", &cashback, &err));
  EXPECT_EQ(err.code, H_ERRCODE_FAILURE);
  EXPECT_EQ(err.text, "Invalid termparams data");
}

TEST(DeviceLoadid, BuildNumberThenIdentifierInBase64) {
  struct Case {
    int build;
    const char* loadid;
    const char* device;
  };
  const Case cases[] = {
      {1, "00010203", "1AAECAw=="},
      {12, "FFfe", "12//4="},
      {1, "", "1"},
      {3, "xyz", "3"},  // not hexadecimal
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loadid);
    // FFfe is the bits 111111 111111 1110, filled up with zeros to the values 63, 63 and 56, which
    // Base64 writes as "//4="; build 12 goes in front as plain decimal. An empty or
    // non-hexadecimal id leaves just the build number.
    EXPECT_EQ(h::load::device_loadid(c.build, c.loadid), c.device);
  }
}

}  // namespace
