// The contactless configuration files of both Ingenico applications, one generator core with a
// table of AIDs per profile: the AID nodes each application writes, the CA keys its AIDs select,
// the rules that differ, and the UPP-only UnionPay, JCB and Interac nodes leaf by leaf.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/tests/cless_tree.h"
#include "drivers/ingenico_rba/tests/terminal_fixture.h"
#include "ingenico_rba/xml_reader.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_load.h"

namespace {

using rba_test::built;
using rba_test::child;
using rba_test::cless_9f33;
using rba_test::cless_top;
using rba_test::hex_text;
using rba_test::tag_of;
using rba_test::tags_of;
using rbasim::XmlElement;
using Strings = std::vector<std::string>;
using Leaves = std::vector<std::pair<std::string, std::string>>;

// Keeps direct children in file order, duplicates included. A map would hide a wrong order and
// merge the two 0x9F918F09 leaves of the JCB node.
Leaves leaves_of(const XmlElement& e) {
  Leaves out;
  for (const XmlElement& c : e.children) out.emplace_back(tag_of(c), c.text);
  return out;
}

// Every AID either application knows for contactless.
const char* const kAllAids[] = {"A0000000031010",   "A0000000032010",   "A0000000033010",
                                "A0000000980840",   "A0000000041010",   "A0000000043060",
                                "A0000000042203",   "A0000001523010",   "A0000001524010",
                                "A000000333010101", "A000000333010102", "A000000333010103",
                                "A000000333010106", "A000000333010108", "A00000002501",
                                "A0000000651010",   "A0000002771010"};

// An AID node as the file format gives it: the AID, the kernel id and the number of leaves.
struct AidNode {
  const char* aid;
  const char* kernel;
  // Compared with the node's direct children, so a generator change that adds or drops a leaf
  // needs a new number here.
  size_t leaves;
};

// One row per application. The parameterised tests take what differs from here, so a rule that
// changes for one application is changed in its row and not in the test bodies.
struct ClessApp {
  const char* name;
  KD_dev_type_t type;
  KD_conn_type_t conn;
  // A plain function pointer, so a lambda used in the table must capture nothing, as in the UPP
  // row.
  rbasim::Facts (*facts)();
  std::vector<AidNode> aid_list;  // with every AID configured for contactless
  Strings key_rids;               // of the CA keys of A000000003, 0333, 0065, 0277 and 0999
  // The first version that writes the test mode block: for 230246 the test expects none at 230245
  // and the block at 230246.
  uint32_t testmode_version;
  bool canada_b0;    // Mastercard kernel configuration 90 becomes B0 for country 124
  bool expresspay4;  // the Amex node sets "expresspay4" for kernel 90600
};

// These tables are in the order of the file, because the test compares node i with entry i.
constexpr AidNode kVisa[] = {{"A0000000031010", "0003", 14},
                             {"A0000000032010", "0003", 14},
                             {"A0000000033010", "0003", 14},
                             {"A0000000980840", "0003", 14}};
constexpr AidNode kMastercardDiscover[] = {{"A0000000041010", "0002", 37},
                                           {"A0000000043060", "0002", 37},
                                           {"A0000000042203", "0002", 37},
                                           {"A0000001523010", "0006", 9},
                                           {"A0000001524010", "0006", 11}};
constexpr AidNode kAmex = {"A00000002501", "0004", 19};

// Ten nodes: four Visa, three Mastercard, two Discover and one Amex. The UnionPay, JCB and Interac
// AIDs are absent even when they are configured.
std::vector<AidNode> rba_aid_list() {
  std::vector<AidNode> out(std::begin(kVisa), std::end(kVisa));
  out.insert(out.end(), std::begin(kMastercardDiscover), std::end(kMastercardDiscover));
  out.push_back(kAmex);
  return out;
}

// Eighteen nodes from the seventeen AIDs of kAllAids, since JCB has two nodes for its one AID.
std::vector<AidNode> upp_aid_list() {
  std::vector<AidNode> out(std::begin(kVisa), std::end(kVisa));
  out.insert(out.end(), std::begin(kMastercardDiscover), std::end(kMastercardDiscover));
  // The UnionPay nodes stand between Discover and Amex, not at the end with the other UPP
  // additions. Their 14 leaves are the ones cup_leaves spells out.
  for (const char* cup : {"A000000333010101", "A000000333010102", "A000000333010103",
                          "A000000333010106", "A000000333010108"}) {
    out.push_back({cup, "0007", 14});
  }
  out.push_back(kAmex);
  out.push_back({"A0000000651010", "0005", 20});  // purchase
  out.push_back({"A0000000651010", "0005", 20});  // refund
  out.push_back({"A0000002771010", "0103", 22});
  return out;
}

// clang-format off
const ClessApp kClessApps[] = {
  {"rba", KD_DEV_TYPE_INGENICO_RBA, KD_CONN_HID, rba_test::isc250, rba_aid_list(),
   {"A000000003"}, 230246, false, false},
  {"upp", KD_DEV_TYPE_INGENICO_UPP, KD_CONN_IP, [] { return rba_test::upp_lane(); },
   upp_aid_list(), {"A000000003", "A000000333", "A000000065", "A000000277"}, 66000, true, true},
};
// clang-format on

class ClessTerminal : public rba_test::RbaTerminal {
 protected:
  // The record exists before the test body runs, so a test can configure AIDs before it opens the
  // device.
  void SetUp() override {
    RbaTerminal::SetUp();
    record_ = KD_load_create();
  }
  // The fixture owns the record and frees it last, after the base teardown, because open() passed
  // its pointer to the device.
  void TearDown() override {
    RbaTerminal::TearDown();
    KD_load_destroy(record_);
  }
  // Configures the AID for contactless with a field no generator reads.
  void configure(const char* aid) {
    // The field's value does not matter; having a contactless field at all is what puts the AID in
    // the file. A failed ASSERT leaves this helper but not the calling test.
    ASSERT_TRUE(KD_load_set_emvfield(record_, aid, KD_LOAD_FIELD_DESCRIPTION, "X", true));
  }
  // Pass false for contactless to write the AID's contact parameters, which the UnionPay test
  // needs for the terminal capabilities.
  void set(const char* aid, KD_load_field_t f, const char* value, bool contactless = true) {
    ASSERT_TRUE(KD_load_set_emvfield(record_, aid, f, value, contactless));
  }
  // Fill record_ before this call, as it is handed over at creation. Tests that vary a field on an
  // open device write to dev()->load instead. The address is empty for HID and a host with port
  // otherwise.
  void open(KD_dev_type_t type, KD_conn_type_t conn, const rbasim::Facts& facts) {
    type_ = type;
    conn_ = conn;
    attach(facts);
    create(type, conn, record_, conn == KD_CONN_HID ? "" : "127.0.0.1:12000");
    ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  }
  // The AID nodes of EMVCLESS.XML.
  std::vector<XmlElement> aid_nodes() {
    // The tree is built anew on each call, so it shows changes made to the device's version, info
    // or load record since the last one.
    const XmlElement top = cless_top(dev(), false);
    const XmlElement* list = child(top, "0xBF918800");
    // The list points into the local tree, so its children are returned as a copy. A file without
    // the list gives an empty vector, which then fails the callers' size checks.
    return list != nullptr ? list->children : std::vector<XmlElement>();
  }
  KD_load_t* record_ = nullptr;
};

// Joins the shared helpers with the application row. The open is a separate step and not part of
// SetUp, because the record has to be filled first.
class IngenicoClessFiles : public ClessTerminal, public ::testing::WithParamInterface<ClessApp> {
 protected:
  void open_app() { open(GetParam().type, GetParam().conn, GetParam().facts()); }
};

// All seventeen AIDs are configured for both applications, so this also shows that RBA leaves out
// the seven it has no node for.
TEST_P(IngenicoClessFiles, AidListFollowsTheApplicationsTable) {
  for (const char* aid : kAllAids) configure(aid);
  open_app();
  const std::vector<XmlElement> nodes = aid_nodes();
  const std::vector<AidNode>& want = GetParam().aid_list;
  // The sizes must agree before the loop, which indexes both lists with the same i.
  ASSERT_EQ(nodes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + " " + want[i].aid);
    EXPECT_EQ(tag_of(nodes[i]), "0x1000");
    EXPECT_EQ(child(nodes[i], "0x9F06")->text, want[i].aid);
    EXPECT_EQ(child(nodes[i], "0x9F928101")->text, want[i].kernel);
    EXPECT_EQ(nodes[i].children.size(), want[i].leaves);
  }
}

TEST_P(IngenicoClessFiles, CaKeysOnlyForRidsOfTheApplicationsAids) {
  // A single Visa AID is configured, yet UPP is expected to write keys for UnionPay, JCB and
  // Interac too. The application's own AID table selects the keys, not the AIDs in the record.
  // A000000999 is in neither table and must drop out.
  configure("A0000000031010");
  for (const char* rid : {"A000000003", "A000000333", "A000000065", "A000000277", "A000000999"}) {
    ASSERT_EQ(KD_load_add_capk(record_, rid, "01", "AABB", "03", "CC"), 1) << rid;
  }
  open_app();
  const XmlElement top = cless_top(dev(), false);
  const XmlElement* keys = child(top, "0xBF918801");
  ASSERT_NE(keys, nullptr);
  Strings rids;
  for (const XmlElement& k : keys->children) rids.push_back(child(k, "0x9F06")->text);
  EXPECT_EQ(rids, GetParam().key_rids);
}

// Tries the last version without the block and the first one with it, so moving the limit by one
// in either direction fails.
TEST_P(IngenicoClessFiles, TestModeBlocksFromTheApplicationsVersion) {
  configure("A00000002501");
  set("", KD_LOAD_FIELD_EMV_TESTMODE, "yes");
  open_app();
  const uint32_t from = GetParam().testmode_version;
  for (uint32_t version : {from - 1, from}) {
    SCOPED_TRACE(version);
    // Writing the version into the driver data avoids a new terminal and open for each value.
    kd::rba::data(dev())->version = version;
    const Strings tags = tags_of(cless_top(dev(), false));
    // The block is looked for at the third place of the top level, so its position is tested as
    // well. The size check keeps the index in range for shorter files.
    const bool blocks = tags.size() > 2 && tags[2] == "0xBF918203";
    EXPECT_EQ(blocks, version >= from);
  }
}

// Both spellings of the country, 124 and 0124, must give B0 on UPP, while RBA keeps 90 for them.
// Another country or an empty one keeps 90 on both.
TEST_P(IngenicoClessFiles, MastercardKernelConfigurationForCanada) {
  // US Maestro takes the kernel configuration 90.
  const struct {
    const char* country;
    bool b0;
  } cases[] = {
      {"124", GetParam().canada_b0}, {"0124", GetParam().canada_b0}, {"840", false}, {"", false}};
  configure("A0000000042203");
  open_app();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.country);
    // The country is changed in the open device's load record, so one open serves all four cases.
    KD_load_set_emvfield(dev()->load, "A0000000042203", KD_LOAD_FIELD_COUNTRYCODE, c.country, true);
    const std::vector<XmlElement> nodes = aid_nodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(child(nodes[0], "0x9F918522")->text, c.b0 ? "B0" : "90");
  }
}

TEST_P(IngenicoClessFiles, AmexSetsExpresspay4FromTheKernelVersion) {
  // A text of exactly four characters is read in hundreds: "9060" and "9059" pass, "906" does not.
  const struct {
    const char* kernel;
    bool set;
  } cases[] = {{"90600", true}, {"90700", true}, {"90599", false}, {"906", false},
               {"9060", true},  {"9059", true},  {"", false}};
  configure("A00000002501");
  open_app();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kernel);
    // The flag stays in the info dictionary once set. Without this removal a case that expects no
    // flag would see the YES of the case before it.
    K_hash_dict_remove(dev()->info, "expresspay4");
    K_hash_dict_insert(dev()->info, "device_kernver", c.kernel);
    // Building the file is what sets the flag, so this call is needed for its side effect and must
    // come between the insert and the read.
    ASSERT_EQ(aid_nodes().size(), 1u);
    const char* flag = K_hash_dict_get(dev()->info, "expresspay4");
    // A missing flag becomes an empty text, as a std::string must not be made from null. RBA
    // expects it missing for every kernel version.
    EXPECT_EQ(std::string(flag != nullptr ? flag : ""),
              GetParam().expresspay4 && c.set ? "YES" : "");
  }
}

INSTANTIATE_TEST_SUITE_P(Apps, IngenicoClessFiles, ::testing::ValuesIn(kClessApps),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The UPP-only nodes ----

class UppClessFiles : public ClessTerminal {
 protected:
  // The model is a parameter because the UnionPay qualifiers depend on it.
  void open_upp(const char* model = "L5000") {
    open(KD_DEV_TYPE_INGENICO_UPP, KD_CONN_IP, rba_test::upp_lane(model));
  }
};

constexpr const char* kCup = "A000000333010101";

// The UnionPay node of a record that leaves every field to its fallback.
Leaves cup_leaves(const std::string& ttq, const std::string& caps) {
  // The qualifiers and capabilities come from the caller because they vary with the terminal and
  // record. The rest are fixed fallbacks. Amounts are twelve digits in cents, so 000000005000 is
  // 50.00.
  return {{"0x9F06", kCup},
          {"0x9F928101", "0007"},
          {"0x9F928100", "05010000"},
          {"0x9F66", ttq},
          {"0x9F92810D", "000000999999"},
          {"0x9F92810F", "000000000000"},
          {"0x9F92810E", "000000005000"},
          {"0x9F918709", "D840A80000"},
          {"0x9F91870A", "0010000000"},
          {"0x9F91870B", "D84004F800"},
          {"0x9F09", "0020"},
          {"0x9F1A", "0840"},
          {"0x5F2A", "0840"},
          {"0x9F33", caps}};
}

// The expected qualifiers are built by the driver's own generator and then adjusted for the model,
// so the test covers the difference between the models and not how the base value arises.
TEST_F(UppClessFiles, UnionPayQualifiersLoseOfflinePinOnTheLane7000Only) {
  configure(kCup);
  // Contact parameters with this capability set 0x20 of the qualifiers' second byte.
  set(kCup, KD_LOAD_FIELD_TERMCAPS, "E0F8C8", false);
  for (const char* model : {"L5000", "L7000"}) {
    SCOPED_TRACE(model);
    open_upp(model);  // a new device on a new terminal
    std::string ttq = built(dev(), kCup, KD_icc_gen_9F66);
    ASSERT_EQ(ttq.size(), 4u);
    // The bit has to be set beforehand, or the L7000 case would pass without anything having been
    // removed.
    ASSERT_NE(ttq[1] & 0x20, 0);
    // Clears the one bit and leaves the others: a second byte of 0x60 would become 0x40. The cast
    // is there because the operation yields an int.
    if (std::string(model) == "L7000") ttq[1] = static_cast<char>(ttq[1] & ~0x20);
    const std::vector<XmlElement> nodes = aid_nodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(leaves_of(nodes[0]), cup_leaves(hex_text(ttq), cless_9f33(dev(), kCup)));
  }
}

// The no-CVM limit 100.00 must appear as 10000 cents in 0x9F92810E, and the denial code set in the
// record in 0x9F91870A.
TEST_F(UppClessFiles, JcbGetsAPurchaseNodeThenARefundNode) {
  const char* jcb = "A0000000651010";
  configure(jcb);
  set(jcb, KD_LOAD_FIELD_NOCVM_LIMIT, "100.00");
  set(jcb, KD_LOAD_FIELD_TAC_DENY, "0000000000");
  open_upp();
  const std::vector<XmlElement> nodes = aid_nodes();
  ASSERT_EQ(nodes.size(), 2u);
  // The nineteen leaves both nodes share. 0x9F918F09 occurs twice, first with a fixed value and at
  // the end with the generated one, and the comparison requires both in these places.
  Leaves base = {{"0x9FA15D", "4A43422D50"},
                 {"0x9F06", jcb},
                 {"0x9F928101", "0005"},
                 {"0x9F928100", "05010000"},
                 {"0x9F92810D", "000000999999"},
                 {"0x9F92810F", "000000000000"},
                 {"0x9F92810E", "000000010000"},
                 {"0x9F918F01", "2B00"},
                 {"0x9F918F24", "17"},
                 {"0x9F918F09", "738000"},
                 {"0x9F918F02", "000000001000"},
                 {"0x9F918708", "00"},
                 {"0x9F918707", "20"},
                 {"0x9F918F12", "11"},
                 {"0x9F918709", "FC6024A800"},
                 {"0x9F91870A", "0000000000"},
                 {"0x9F91870B", "FC60ACF800"},
                 {"0x9F33", cless_9f33(dev(), jcb)},
                 {"0x9F918F09", hex_text(built(dev(), jcb, KD_icc_gen_9F53_JCB))}};
  // The nodes differ in their last leaf alone, 00 for the purchase and 20 for the refund, which
  // makes twenty leaves each as in upp_aid_list.
  Leaves purchase = base;
  purchase.emplace_back("0x9F918701", "00");
  Leaves refund = base;
  refund.emplace_back("0x9F918701", "20");
  EXPECT_EQ(leaves_of(nodes[0]), purchase);
  EXPECT_EQ(leaves_of(nodes[1]), refund);
}

// The floor limit is written twice, in hex and in decimal cents: 25.00 is 2500 cents, so 000009C4
// and 000000002500. Without a limit the two disagree: the hex leaf falls back to 000F4240, which
// is 1000000 cents, while the decimal one is zero.
TEST_F(UppClessFiles, InteracFloorLimitInCentsAsHex) {
  const char* interac = "A0000002771010";
  const struct {
    const char* floor;  // the offline floor limit; "" none
    const char* hex;
    const char* cents;
  } cases[] = {{"", "000F4240", "000000000000"}, {"25.00", "000009C4", "000000002500"}};
  configure(interac);
  open_upp();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.floor);
    // Replaces the limit in the open device's record; the next aid_nodes call builds the file from
    // it.
    KD_load_set_emvfield(dev()->load, interac, KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, c.floor, true);
    const std::vector<XmlElement> nodes = aid_nodes();
    ASSERT_EQ(nodes.size(), 1u);
    // The list has twenty-two leaves, the count upp_aid_list gives for Interac. The two floor
    // limit leaves are the ones that change between the cases.
    const Leaves want = {{"0x9F06", interac},
                         {"0x9F928101", "0103"},
                         {"0x9F928100", "05010000"},
                         {"0x9F92810D", "000000999999"},
                         {"0x9F92810F", c.cents},
                         {"0x9F92810E", "000000001000"},
                         {"0x9F1B", c.hex},
                         {"0x9F918A11", "0002"},
                         {"0x9F918A04", "E00808"},
                         {"0x9F918A05", "E00808"},
                         {"0x9F918709", "FC500C8800"},
                         {"0x9F91870A", "0000000000"},
                         {"0x9F91870B", "FC500C8800"},
                         {"0x9F918706", "9F0802"},
                         {"0x9F91841D", "656E6672"},
                         {"0x9F09", "0002"},
                         {"0x9F58", "01"},
                         {"0x9F59", "C0C700"},
                         {"0x9F5D", "000000000000"},
                         {"0x9F5E", "E000"},
                         {"0x9FA15D", "4445424954"},
                         {"0x9F918A01", "03"}};
    EXPECT_EQ(leaves_of(nodes[0]), want);
  }
}

}  // namespace
