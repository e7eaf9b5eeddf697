// Field lookups, tables and CA public keys of the EMV configuration record.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kdevices/kd_load.h"
#include "load_testing.h"

namespace {

using kd_test::make_load;
using kd_test::take;
using kd_test::text;

// Pins down how the configuration record stores and finds its data: EMV fields by level (AID, RID,
// global) and interface, configuration fields, and CA public keys. Most tests fill a fresh record
// through the setters and compare lookups with a table of cases, so one case cannot influence the
// next. An identifier's length selects the level: empty means global, ten characters a RID, longer
// ones an AID whose first ten characters are its RID. The texts expected for absent results are
// "(null)", which text() gives for a null pointer.
constexpr const char* kAid = "A0000000041010";
constexpr const char* kOtherAid = "A0000000042203";  // same RID
// These are the first ten characters of kAid, so fields set on this RID are what lookups of kAid
// fall back to.
constexpr const char* kRid = "A000000004";
constexpr uint32_t kRecordTermcaps = KD_LOAD_FIELD_TERMCAPS;

// The five tables a value of field 9 can sit in.
enum Table : unsigned {
  kAidCless = 1,
  kAidContact = 2,
  kRidCless = 4,
  kRidContact = 8,
  kGlobal = 16,
  // The sum of the five bits, 1 + 2 + 4 + 8 + 16, so kAll & ~kAidCless is 30 and fills the other
  // four tables.
  kAll = 31
};

// Stores in each selected table a text naming that table, so the string a lookup returns tells
// directly where it was found.
void fill(KD_load_t* load, unsigned tables) {
  if (tables & kAidCless) KD_load_set_emvfield(load, kAid, kRecordTermcaps, "aid-cless", true);
  if (tables & kAidContact) KD_load_set_emvfield(load, kAid, kRecordTermcaps, "aid-contact", false);
  if (tables & kRidCless) KD_load_set_emvfield(load, kRid, kRecordTermcaps, "rid-cless", true);
  if (tables & kRidContact) KD_load_set_emvfield(load, kRid, kRecordTermcaps, "rid-contact", false);
  // An empty identifier addresses the global table, which has no separate contactless half.
  if (tables & kGlobal) KD_load_set_emvfield(load, "", kRecordTermcaps, "global", false);
}

// The plain contactless lookup tries AID contactless, AID contact, RID contactless, RID contact,
// then global. A contact lookup tries AID contact, RID contact, then global, and does not turn to
// contactless data. The exact variant differs for contactless alone: it tries AID contactless,
// then RID contactless, and stops. With tables 30, for example, a contactless lookup of kAid gives
// "aid-contact" plainly but "rid-cless" exactly.
TEST(LoadFieldLookup, FallsBackByInterfaceThenLevel) {
  const struct {
    unsigned tables;
    // Null and "" both mean the global level, while one to nine characters are refused and find
    // nothing, even when a global value exists.
    const char* id;
    bool cless;
    const char* expect;  // KD_load_get_emvfield
    const char* exact;   // KD_load_get_emvfield_exact_iface
  } cases[] = {
      {kAll, kAid, true, "aid-cless", "aid-cless"},
      {kAll, kAid, false, "aid-contact", "aid-contact"},
      {kAll & ~kAidCless, kAid, true, "aid-contact", "rid-cless"},
      // Only a contact value on the AID: the contactless lookup falls back to it, the exact
      // one does not.
      {kAidContact, kAid, true, "aid-contact", "(null)"},
      {kRidContact | kGlobal, kAid, true, "rid-contact", "(null)"},
      {kRidCless | kGlobal, kAid, false, "global", "global"},
      {kGlobal, kAid, false, "global", "global"},
      {kGlobal, kAid, true, "global", "(null)"},  // contactless never reads the global table
      {kAidCless, kAid, false, "(null)", "(null)"},
      {kAll, kRid, true, "rid-cless", "rid-cless"},
      {kAll, kRid, false, "rid-contact", "rid-contact"},
      {kRidContact, kRid, true, "rid-contact", "(null)"},
      {kAidCless | kAidContact, kRid, true, "(null)", "(null)"},  // a RID reads no AID table
      {kAll, kOtherAid, true, "rid-cless", "rid-cless"},
      {kAll, "A0000000031010", false, "global", "global"},  // unknown RID
      {kAll, "", true, "global", "(null)"},
      {kAll, nullptr, false, "global", "global"},
      {kAll, "A00000000", false, "(null)", "(null)"},  // 9 characters: refused
      {kAll, "A", true, "(null)", "(null)"},
  };
  for (const auto& c : cases) {
    // The identifier goes through text() because one case passes null.
    SCOPED_TRACE(testing::Message() << "tables " << c.tables << " id " << text(c.id)
                                    << (c.cless ? " contactless" : " contact"));
    auto load = make_load();
    fill(load.get(), c.tables);
    EXPECT_EQ(text(KD_load_get_emvfield(load.get(), c.id, kRecordTermcaps, c.cless)), c.expect);
    EXPECT_EQ(text(KD_load_get_emvfield_exact_iface(load.get(), c.id, kRecordTermcaps, c.cless)),
              c.exact);
  }
}

// Peels the tables away from the most specific level down. Removing a value must uncover the next
// level, not leave an empty string that would stop the fallback.
TEST(LoadFieldLookup, EmptyValueRemovesSoLookupFallsBack) {
  auto load = make_load();
  fill(load.get(), kAidContact | kRidContact | kGlobal);
  EXPECT_TRUE(KD_load_set_emvfield(load.get(), kAid, kRecordTermcaps, "", false));
  EXPECT_EQ(text(KD_load_get_emvfield(load.get(), kAid, kRecordTermcaps, false)), "rid-contact");
  // A null value removes the field just as an empty string does, and the call still reports
  // success.
  EXPECT_TRUE(KD_load_set_emvfield(load.get(), kRid, kRecordTermcaps, nullptr, false));
  EXPECT_EQ(text(KD_load_get_emvfield(load.get(), kAid, kRecordTermcaps, false)), "global");
  EXPECT_TRUE(KD_load_set_emvfield(load.get(), "", kRecordTermcaps, "", false));
  // With all three values gone the result is a null pointer, not an empty string.
  EXPECT_EQ(KD_load_get_emvfield(load.get(), kAid, kRecordTermcaps, false), nullptr);
}

// Writing the AID's contactless value must leave its contact value and the RID's values alone.
TEST(LoadFieldLookup, SetReplacesOnlyItsOwnTable) {
  auto load = make_load();
  fill(load.get(), kAll);
  KD_load_set_emvfield(load.get(), kAid, kRecordTermcaps, "new", true);
  EXPECT_EQ(text(KD_load_get_emvfield(load.get(), kAid, kRecordTermcaps, true)), "new");
  EXPECT_EQ(text(KD_load_get_emvfield(load.get(), kAid, kRecordTermcaps, false)), "aid-contact");
  EXPECT_EQ(text(KD_load_get_emvfield(load.get(), kRid, kRecordTermcaps, true)), "rid-cless");
  // The AID and its table exist, but this field was set at no level, so the whole fallback chain
  // ends in null.
  EXPECT_EQ(KD_load_get_emvfield(load.get(), kAid, KD_LOAD_FIELD_TERMTYPE, true), nullptr);
}

// Identifiers of one to nine characters are neither a RID nor the global level. The setter must
// reject them without leaving a table behind.
TEST(LoadFieldLookup, RefusedIdentifierChangesNothing) {
  auto load = make_load();
  for (const char* id : {"A", "A00000000", "123456789"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(KD_load_set_emvfield(load.get(), id, kRecordTermcaps, "x", false));
    EXPECT_FALSE(KD_load_has_contact(load.get(), id));
    EXPECT_FALSE(KD_load_has_raid(load.get(), id, KD_LOAD_IFACE_BOTH));
    EXPECT_EQ(KD_load_get_emvfields(load.get(), id, false), nullptr);
  }
  // No RID entry may remain from the refused calls.
  EXPECT_FALSE(take(KD_load_get_rids(load.get())).present);
  // Nor may a refused identifier be treated as the empty one, which would have put "x" into the
  // global table.
  EXPECT_EQ(KD_load_get_emvfield(load.get(), "", kRecordTermcaps, false), nullptr);
}

// The listing covers just the table asked for, unlike the value lookups. Its order is not that of
// setting: TERMTYPE is set before COUNTRYCODE but is listed after it.
TEST(LoadFieldLookup, FieldListOfOneTableWithoutFallback) {
  auto load = make_load();
  KD_load_set_emvfield(load.get(), "", KD_LOAD_FIELD_TERMTYPE, "22", false);
  // The contactless flag is set on purpose here: the value still lands in the same global table as
  // the contact one above.
  KD_load_set_emvfield(load.get(), "", KD_LOAD_FIELD_COUNTRYCODE, "0840", true);
  KD_load_set_emvfield(load.get(), kAid, KD_LOAD_FIELD_TAC_DENY, "0000000000", true);
  KD_load_set_emvfield(load.get(), kAid, KD_LOAD_FIELD_TAC_ONLINE, "F850ACF800", true);
  // Creates the AID's contact table without a field in it, which the null check on that table
  // below relies on.
  KD_load_set_emvfield(load.get(), kAid, KD_LOAD_FIELD_TAC_DEFAULT, "", false);  // table only

  // The contactless flag does not split the global table.
  EXPECT_EQ(take(KD_load_get_emvfields(load.get(), "", true)),
            (std::vector<uint64_t>{KD_LOAD_FIELD_COUNTRYCODE, KD_LOAD_FIELD_TERMTYPE}));
  EXPECT_EQ(take(KD_load_get_emvfields(load.get(), kAid, true)),
            (std::vector<uint64_t>{KD_LOAD_FIELD_TAC_ONLINE, KD_LOAD_FIELD_TAC_DENY}));
  // A table without fields gives null rather than an empty list, so callers must check the pointer
  // before using the result.
  EXPECT_EQ(KD_load_get_emvfields(load.get(), kAid, false), nullptr);      // empty table
  EXPECT_EQ(KD_load_get_emvfields(load.get(), kRid, true), nullptr);       // nothing on the RID
  EXPECT_EQ(KD_load_get_emvfields(load.get(), kOtherAid, true), nullptr);  // no such table
}

// Configuration fields treat empty differently from EMV fields: "" is kept as a value and does not
// remove the entry.
TEST(LoadConfigFields, EmptyValueIsStoredToo) {
  auto load = make_load();
  EXPECT_EQ(KD_load_get_configfield(load.get(), KD_LOAD_CONFIG_TIP_OPTIONS), nullptr);
  EXPECT_TRUE(KD_load_set_configfield(load.get(), KD_LOAD_CONFIG_TIP_OPTIONS, "15|18|20|o"));
  EXPECT_TRUE(KD_load_set_configfield(load.get(), KD_LOAD_CONFIG_CASHBACK_MAX, ""));
  EXPECT_EQ(text(KD_load_get_configfield(load.get(), KD_LOAD_CONFIG_TIP_OPTIONS)), "15|18|20|o");
  EXPECT_EQ(text(KD_load_get_configfield(load.get(), KD_LOAD_CONFIG_CASHBACK_MAX)), "");
  // A field that was not set gives null, which keeps it distinct from the stored empty string
  // above.
  EXPECT_EQ(KD_load_get_configfield(load.get(), KD_LOAD_CONFIG_CASHBACK_OPTIONS), nullptr);
  // Configuration and EMV fields with the same number are separate.
  EXPECT_EQ(KD_load_get_emvfield(load.get(), "", 1, false), nullptr);
}

// Contact and contactless AIDs have separate lists, each in its own order of addition.
// A0000000031010 comes first as contactless, but its contact entry is added after A0000000032010
// and so follows it in the contact list.
TEST(LoadTables, RidsAndAidsKeepTheOrderOfFirstAddition) {
  auto load = make_load();
  KD_load_set_emvfield(load.get(), "A0000000651010", kRecordTermcaps, "1", false);
  KD_load_set_emvfield(load.get(), "A0000000031010", kRecordTermcaps, "1", true);
  KD_load_set_emvfield(load.get(), "A0000000041010", kRecordTermcaps, "1", false);
  KD_load_set_emvfield(load.get(), "A0000000032010", kRecordTermcaps, "1", false);
  KD_load_set_emvfield(load.get(), "A0000000031010", kRecordTermcaps, "1", false);
  // Overwriting a value of a known AID must not move its RID to the end of the list.
  KD_load_set_emvfield(load.get(), "A0000000651010", kRecordTermcaps, "2", false);  // no reordering

  EXPECT_EQ(take(KD_load_get_rids(load.get())).items,
            (std::vector<std::string>{"A000000065", "A000000003", "A000000004"}));
  const struct {
    const char* rid;
    // Asking for both interfaces joins the contact list and the contactless list without removing
    // duplicates, so an AID present on both is returned twice.
    unsigned interfaces;
    // Tells a missing list from a returned one: where no AID matches, the call gives no list at
    // all.
    bool present;
    std::vector<std::string> aids;
  } cases[] = {
      {"A000000003", KD_LOAD_IFACE_CONTACT, true, {"A0000000032010", "A0000000031010"}},
      {"A000000003", KD_LOAD_IFACE_CONTACTLESS, true, {"A0000000031010"}},
      {"A000000003",
       KD_LOAD_IFACE_BOTH,
       true,
       {"A0000000032010", "A0000000031010", "A0000000031010"}},  // contact ones first
      {"A000000004", KD_LOAD_IFACE_CONTACTLESS, false, {}},
      {"A000000004", 0, false, {}},
      {"A000000025", KD_LOAD_IFACE_BOTH, false, {}},      // unknown RID
      {"A0000000031010", KD_LOAD_IFACE_BOTH, false, {}},  // an AID is not a RID
      {"A00000000", KD_LOAD_IFACE_BOTH, false, {}},       // refused
      {"", KD_LOAD_IFACE_BOTH, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rid << " interfaces " << c.interfaces);
    auto got = take(KD_load_get_aids(load.get(), c.rid, c.interfaces));
    EXPECT_EQ(got.present, c.present);
    EXPECT_EQ(got.items, c.aids);
  }
}

// The arguments of one KD_load_set_emvfield call in that function's order, so a case can describe
// its record as a list of steps to replay.
struct Step {
  const char* id;
  uint32_t field;
  const char* value;
  bool cless;
};

// What counts as having parameters depends on the level asked. Globally, the interface's own floor
// limit or a field on an AID for that interface is enough. A RID looks at its own table, and an
// AID at its own table or its RID's. Tables without fields do not count.
TEST(LoadTables, ParameterPresenceByLevel) {
  const Step kFloor = {"", KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "0.00", false};
  // The contactless floor limit is a separate field in the shared global table, so it is the
  // field, not the flag, that makes it count as contactless.
  const Step kClessFloor = {"", KD_LOAD_FIELD_CTLS_FLOOR_LIMIT, "0.00", false};
  // A global field that is not a floor limit, used to show that global data as such does not count
  // as parameters.
  const Step kGlobalCaps = {"", kRecordTermcaps, "E0F8C8", false};
  // Data on the second AID of the second RID only.
  const Step kFirstRidAid = {"A0000000031010", KD_LOAD_FIELD_AID_VERSION, "008C", false};
  const Step kSecondRidAid1 = {"A0000000041010", KD_LOAD_FIELD_AID_VERSION, "0002", false};
  const Step kSecondRidAid2Cless = {"A0000000043060", kRecordTermcaps, "E028C8", true};
  // Set on the RID itself, so an AID that was never added, such as A0000000041099, still reports
  // contact parameters.
  const Step kRidContact = {kRid, KD_LOAD_FIELD_TAC_DENY, "0000000000", false};
  // The empty value lists the AID but stores no field, which must not be taken for contactless
  // support.
  const Step kEmptyAidTable = {"A0000000043060", kRecordTermcaps, "", true};
  const struct {
    const char* what;
    std::vector<Step> steps;
    const char* id;
    bool contact, cless;
  } cases[] = {
      {"empty record", {}, "", false, false},
      {"global floor limit", {kFloor}, "", true, false},
      {"global contactless floor limit", {kClessFloor}, "", false, true},
      {"other global field", {kGlobalCaps}, "", false, false},
      {"only second RID's second AID contactless",
       {kFirstRidAid, kSecondRidAid1, kSecondRidAid2Cless},
       "",
       true,
       true},
      {"only second RID's second AID contactless, asked for it",
       {kFirstRidAid, kSecondRidAid1, kSecondRidAid2Cless},
       "A0000000043060",
       false,
       true},
      {"sibling AID without contactless data",
       {kSecondRidAid1, kSecondRidAid2Cless},
       "A0000000041010",
       true,
       false},
      {"RID table empty, AID tables do not count", {kSecondRidAid2Cless}, kRid, false, false},
      {"AID inherits the RID's parameters", {kRidContact}, "A0000000041099", true, false},
      {"RID parameters", {kRidContact}, kRid, true, false},
      {"empty AID table", {kEmptyAidTable}, "A0000000043060", false, false},
      {"empty AID table globally", {kEmptyAidTable}, "", false, false},
      {"unknown RID", {kRidContact}, "A0000000031010", false, false},
      {"refused identifier", {kFloor, kClessFloor, kRidContact}, "A00", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto load = make_load();
    // The steps run in the order given, because that order decides which RID and AID come first in
    // the record.
    for (const Step& s : c.steps) KD_load_set_emvfield(load.get(), s.id, s.field, s.value, s.cless);
    EXPECT_EQ(KD_load_has_contact(load.get(), c.id), c.contact);
    EXPECT_EQ(KD_load_has_cless(load.get(), c.id), c.cless);
  }
}

// This asks whether an identifier is listed, not whether it has fields. An AID must be in the list
// of the given interface; a RID must have at least one AID there.
TEST(LoadTables, RidOrAidListedForAnInterface) {
  auto load = make_load();
  KD_load_set_emvfield(load.get(), "A0000000031010", kRecordTermcaps, "1", true);
  KD_load_set_emvfield(load.get(), "A0000000041010", kRecordTermcaps, "1", false);
  // An empty value is enough to list the AID, so it is found for contact although it holds no
  // field.
  KD_load_set_emvfield(load.get(), "A0000000043060", kRecordTermcaps, "",
                       false);                                                  // listed, no fields
  // Fields on a RID do not make it listed: without an AID under it, the contact query is false.
  KD_load_set_emvfield(load.get(), "A000000025", kRecordTermcaps, "1", false);  // RID fields only
  const struct {
    const char* id;
    // Both bits together do not mean either interface. The contact bit takes precedence, so
    // A000000003, which has just a contactless AID, is false for both, while A000000004 with
    // contact AIDs is true. Values without a known bit, 0 and 4, give false.
    unsigned interfaces;
    bool listed;
  } cases[] = {
      {"A000000003", KD_LOAD_IFACE_CONTACTLESS, true},
      {"A000000003", KD_LOAD_IFACE_CONTACT, false},
      {"A000000003", KD_LOAD_IFACE_BOTH, false},  // bit 1 decides when both are set
      {"A000000004", KD_LOAD_IFACE_BOTH, true},
      {"A0000000031010", KD_LOAD_IFACE_CONTACTLESS, true},
      {"A0000000031010", KD_LOAD_IFACE_CONTACT, false},
      {"A0000000043060", KD_LOAD_IFACE_CONTACT, true},
      {"A0000000043061", KD_LOAD_IFACE_CONTACT, false},
      {"A000000025", KD_LOAD_IFACE_CONTACT, false},  // a RID without AIDs
      {"A000000004", 0, false},
      {"A000000004", 4, false},
      {"", KD_LOAD_IFACE_BOTH, false},
      {"A00000000", KD_LOAD_IFACE_BOTH, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << " interfaces " << c.interfaces);
    EXPECT_EQ(KD_load_has_raid(load.get(), c.id, c.interfaces), c.listed);
  }
}

// The amount is stored as decimal text and returned in cents: "10" becomes 1000, "25.00" becomes
// 2500 and "5.5" becomes 550. The RID is found first, then its contact AIDs are compared with the
// one asked for.
TEST(LoadTables, NoCvmAmountOfMatchingContactAid) {
  auto load = make_load();
  KD_load_set_emvfield(load.get(), "A0000000042203", KD_LOAD_FIELD_NOCVM_LIMIT, "10", false);
  KD_load_set_emvfield(load.get(), "A0000000041010", KD_LOAD_FIELD_NOCVM_LIMIT, "25.00", false);
  // This AID has its amount on the contactless side alone, so a result of 9900 would mean the
  // wrong list was searched.
  KD_load_set_emvfield(load.get(), "A0000000043060", KD_LOAD_FIELD_NOCVM_LIMIT, "99.00", true);
  // The letters after the RID part let a case check that the rest of the AID matches regardless of
  // letter case.
  KD_load_set_emvfield(load.get(), "A000000004AB01", KD_LOAD_FIELD_NOCVM_LIMIT, "7", false);
  // The AID has to exist to be matched, but it has no amount of its own; the 5.5 set on its RID
  // below is then reached by the normal contact fallback.
  KD_load_set_emvfield(load.get(), "A0000000031010", KD_LOAD_FIELD_TERMTYPE, "22", false);
  KD_load_set_emvfield(load.get(), "A000000003", KD_LOAD_FIELD_NOCVM_LIMIT, "5.5", false);
  // Text that is not an amount gives 0, the same result as no match.
  KD_load_set_emvfield(load.get(), "A0000000651010", KD_LOAD_FIELD_NOCVM_LIMIT, "abc", false);
  const struct {
    const char* aid;
    // When set, a stored AID may be a prefix of the one asked for: A000000004101001 matches
    // A0000000041010 and gives 2500. It does not work the other way round, so the shorter
    // A00000000410 gives 0.
    bool prefix;
    // Zero stands for no match, unusable text and missing input alike, so a caller cannot tell
    // these apart.
    int64_t cents;
  } cases[] = {
      {"A000000004101001", true, 2500},
      {"A000000004101001", false, 0},
      {"A000000004ab01", false, 700},  // the AID matches in any letter case
      {"a0000000041010", false, 0},    // but its RID is compared exactly
      {"A0000000041010", true, 2500},
      {"A0000000042203", false, 1000},
      {"A0000000043060", false, 0},    // contactless AIDs are not looked at
      {"A0000000031010", false, 550},  // the AID's contact lookup reaches its RID
      {"A00000000410", true, 0},       // shorter than every AID of the RID
      {"A000000004", true, 0},         // 10 characters
      {"A0000000251010", true, 0},     // unknown RID
      {"A0000000651010", false, 0},    // not an amount
      {"", true, 0},
      {nullptr, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text(c.aid) + (c.prefix ? " prefix" : ""));
    EXPECT_EQ(KD_load_get_nocvm_amount(load.get(), c.aid, c.prefix), c.cents);
  }
}

// A key is identified by RID and index together. Adding an existing pair replaces modulus,
// exponent and checksum as a whole and returns 1, just like a new key.
TEST(LoadCapks, AddLookUpAndReplace) {
  auto load = make_load();
  EXPECT_EQ(KD_load_add_capk(load.get(), "A000000003", "92", "AB12", "03", "C0FFEE"), 1);
  EXPECT_EQ(KD_load_add_capk(load.get(), "A000000003", "94", "CD34", "03", "BEEF"), 1);
  EXPECT_EQ(KD_load_add_capk(load.get(), "A000000004", "F1", "EF56", "01", "FACE"), 1);
  // Replaces the first key with different values in all three parts, including a longer exponent,
  // so a part left over from the old key would be noticed.
  EXPECT_EQ(KD_load_add_capk(load.get(), "A000000003", "92", "9999", "010001", "D00D"), 1);

  EXPECT_EQ(take(KD_load_capks_rids(load.get())).items,
            (std::vector<std::string>{"A000000003", "A000000004"}));
  EXPECT_EQ(take(KD_loaddata_capk_key_indexes(load.get(), "A000000003")).items,
            (std::vector<std::string>{"92", "94"}));  // the replaced key keeps its place
  EXPECT_EQ(text(KD_load_capk_modulus(load.get(), "A000000003", "92")), "9999");
  EXPECT_EQ(text(KD_load_capk_exponent(load.get(), "A000000003", "92")), "010001");
  EXPECT_EQ(text(KD_load_capk_checksum(load.get(), "A000000003", "92")), "D00D");
  EXPECT_EQ(text(KD_load_capk_modulus(load.get(), "A000000004", "F1")), "EF56");
  // CA public keys are not EMV data.
  EXPECT_FALSE(take(KD_load_get_rids(load.get())).present);
}

// The RID must have exactly ten characters, so 9 and 11 are both refused, and the other four parts
// must be neither null nor empty.
TEST(LoadCapks, KeyWithAMissingPartIsRefused) {
  const struct {
    const char *what, *rid, *index, *modulus, *exponent, *checksum;
  } cases[] = {
      {"short RID", "A00000000", "92", "AB", "03", "CC"},
      {"long RID", "A0000000031", "92", "AB", "03", "CC"},
      {"no RID", nullptr, "92", "AB", "03", "CC"},
      {"empty index", "A000000003", "", "AB", "03", "CC"},
      {"no modulus", "A000000003", "92", nullptr, "03", "CC"},
      {"empty exponent", "A000000003", "92", "AB", "", "CC"},
      {"empty checksum", "A000000003", "92", "AB", "03", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto load = make_load();
    EXPECT_EQ(KD_load_add_capk(load.get(), c.rid, c.index, c.modulus, c.exponent, c.checksum), 0);
    // A refused key must not leave its RID behind in the key list, where it would look like a RID
    // with keys.
    EXPECT_FALSE(take(KD_load_capks_rids(load.get())).present);
  }
}

// The record holds one key, so these cases vary either the RID or the index around it. A full AID
// is not shortened to its RID: A0000000031010 finds nothing although A000000003 has key 92.
TEST(LoadCapks, LookupsOfAbsentOrRefusedKeys) {
  auto load = make_load();
  KD_load_add_capk(load.get(), "A000000003", "92", "AB12", "03", "C0FFEE");
  const struct {
    const char *rid, *index;
  } cases[] = {{"A000000003", "93"},    {"A000000004", "92"}, {"A000000003", ""},
               {"A000000003", nullptr}, {"A00000000", "92"},  {"A0000000031010", "92"}};
  for (const auto& c : cases) {
    // Null indexes are among the cases, so both parts pass through text() before being joined to a
    // string.
    SCOPED_TRACE(text(c.rid) + " " + text(c.index));
    EXPECT_EQ(KD_load_capk_modulus(load.get(), c.rid, c.index), nullptr);
    EXPECT_EQ(KD_load_capk_exponent(load.get(), c.rid, c.index), nullptr);
    EXPECT_EQ(KD_load_capk_checksum(load.get(), c.rid, c.index), nullptr);
  }
  for (const char* rid : {"A000000004", "A00000000", "A0000000031010", ""}) {
    SCOPED_TRACE(rid);
    // An unknown or refused RID gives no list rather than an empty one.
    EXPECT_FALSE(take(KD_loaddata_capk_key_indexes(load.get(), rid)).present);
  }
}

// With no record, calls returning a pointer give null, yes-or-no calls give false, and the amount
// and add-key calls give 0. Callers can therefore pass on a record that failed to load without
// checking it first.
TEST(LoadRecord, EveryCallToleratesANullRecord) {
  KD_load_destroy(nullptr);
  EXPECT_EQ(KD_load_duplicate(nullptr), nullptr);
  // Here the address of the destination pointer itself is null, so the merge must check it before
  // reading through it. There is no result to compare; returning normally is the check.
  KD_load_merge(nullptr, nullptr);
  EXPECT_FALSE(KD_load_set_emvfield(nullptr, "", kRecordTermcaps, "x", false));
  EXPECT_EQ(KD_load_get_emvfield(nullptr, "", kRecordTermcaps, false), nullptr);
  EXPECT_EQ(KD_load_get_emvfield_exact_iface(nullptr, "", kRecordTermcaps, false), nullptr);
  EXPECT_EQ(KD_load_get_emvfields(nullptr, "", false), nullptr);
  EXPECT_FALSE(KD_load_set_configfield(nullptr, KD_LOAD_CONFIG_TIP_OPTIONS, "1"));
  EXPECT_EQ(KD_load_get_configfield(nullptr, KD_LOAD_CONFIG_TIP_OPTIONS), nullptr);
  EXPECT_EQ(KD_load_get_rids(nullptr), nullptr);
  EXPECT_EQ(KD_load_get_aids(nullptr, kRid, KD_LOAD_IFACE_BOTH), nullptr);
  EXPECT_FALSE(KD_load_has_contact(nullptr, ""));
  EXPECT_FALSE(KD_load_has_cless(nullptr, ""));
  EXPECT_FALSE(KD_load_has_raid(nullptr, kRid, KD_LOAD_IFACE_BOTH));
  // Zero is also the answer for an unknown AID, so it does not reveal that the record was missing.
  EXPECT_EQ(KD_load_get_nocvm_amount(nullptr, kAid, true), 0);
  EXPECT_EQ(KD_load_add_capk(nullptr, kRid, "92", "AB", "03", "CC"), 0);
  EXPECT_EQ(KD_load_capks_rids(nullptr), nullptr);
  EXPECT_EQ(KD_loaddata_capk_key_indexes(nullptr, kRid), nullptr);
  EXPECT_EQ(KD_load_capk_modulus(nullptr, kRid, "92"), nullptr);
  EXPECT_EQ(KD_load_capk_exponent(nullptr, kRid, "92"), nullptr);
  EXPECT_EQ(KD_load_capk_checksum(nullptr, kRid, "92"), nullptr);
}

}  // namespace
