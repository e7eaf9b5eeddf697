// The configuration tables walked into TLV lists: names by protocol, values by builder, load
// record and default, and the walker's failures.

#include "drivers/idtech_neo/config_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/idtech_neo/driver.h"
#include "drivers/testing/driver_fixture.h"
#include "kbase/codec.hpp"
#include "kbase/hash_dict.h"
#include "tools/kdevctl/ops.h"

namespace {

using kd::neo::Model;
using kd::neo::Protocol;

// Walks the tables without a reader: `make` prepares a device from ini text and `walk` turns one
// table into a string that can be compared, whether it succeeded or failed.
class NeoTables : public kd_drv_test::DriverFixture {
 protected:
  // A device of `model` with the configuration `ini`, not opened.
  void make(Model model, const char* ini = "") {
    KD_load_t* load = KD_load_create();
    ASSERT_TRUE(kdevctl::read_load_ini(ini, load).ok());
    create(KD_DEV_TYPE_IDTECH_NEO, KD_CONN_HID, load);
    KD_load_destroy(load);
    // No open runs to identify the reader, so the record is filled by hand. Both fields are
    // needed, and taking the protocol from the model keeps them in step.
    kd::neo::data(dev())->model = model;
    kd::neo::data(dev())->protocol = kd::neo::model_protocol(model);
  }
  // The table's TLV list as hex, or "error: ..." .
  std::string walk(uint32_t type, const char* aid = nullptr, uint32_t group = 0) {
    std::vector<uint8_t> out;
    std::string error;
    size_t count = 0;
    // Failures come back as text with a prefix that hex output cannot contain, so one string
    // comparison covers both outcomes.
    if (!kd::neo::load_table(dev(), aid, group, type, &out, &count, &error)) {
      return "error: " + error;
    }
    return k::hex_encode(out, true);
  }
};

// Types 0 and 10 are refused as unknown, while type 3 is known and fails only at DF11, because the
// empty configuration has no loa_id.
TEST_F(NeoTables, UnknownTypeAndMissingLoaId) {
  make(Model::kVP5300);
  EXPECT_EQ(walk(10), "error: Invalid/Unknown load type requested");
  EXPECT_EQ(walk(0), "error: Invalid/Unknown load type requested");
  EXPECT_EQ(walk(3), "error: DF11: Missing LOA ID, cannot set Support Transaction Log (DF11)");
}

TEST_F(NeoTables, DefaultsStandInForAMissingRecord) {
  make(Model::kVP5300);
  const std::string t = walk(1);
  // rfind at position 0 tests for a prefix. It reads as tag, length, value: 5F2A 02 0840, then
  // 5F36 01 02, then 9F1A 02 0840.
  EXPECT_EQ(t.rfind("5F2A0208405F3601029F1A020840", 0), 0u) << t;
  // 9F1E: the serial number fitted to 8 characters.
  K_hash_dict_insert(dev()->info, "serialnum", "ABC123");
  // "ABC123" is 41 42 43 31 32 33 in ASCII, and two '0' characters (30 30) fill it up to the
  // length of 08.
  EXPECT_NE(walk(1).find("9F1E084142433132333030"), std::string::npos);
}

TEST_F(NeoTables, LoaIdSetsTransactionLogAndTerminalConfig) {
  struct Case {
    Model model;
    const char* loa;
    const char* df11;
    const char* dfee1e;  // null: refused with `error`
    const char* error;
  };
  // The first two rows share LOA 2C but differ in the seventh byte of DFEE1E, 56 against 16, so
  // the value depends on the model as well as the LOA.
  const Case cases[] = {
      {Model::kVP5300, "2C", "DF110100", "DFEE1E0850C420D0C41E5600", nullptr},
      {Model::kVP6300, "2C", "DF110100", "DFEE1E0850C420D0C41E1600", nullptr},
      {Model::kVP6300, "1C", "DF110101", "DFEE1E0870C43CF0C29E9600", nullptr},
      {Model::kVP6300, "4C", "DF110101", "DFEE1E08508420F0C20E0400", nullptr},
      {Model::kVP3600, "3C", "DF110101", "DFEE1E08F0C424F0C20E1600", nullptr},
      {Model::kVP6300, "5C", nullptr, nullptr, "error: DF11: Invalid LOA ID: 5C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loa);
    make(c.model, (std::string("[global]\nloa_id=") + c.loa + "\n").c_str());
    const std::string t = walk(3);
    if (c.error != nullptr) {
      EXPECT_EQ(t, c.error);
      // The refused case has null df11 and dfee1e, which must not reach find() below.
      continue;
    }
    EXPECT_NE(t.find(c.df11), std::string::npos) << t;
    EXPECT_NE(t.find(c.dfee1e), std::string::npos) << t;
  }
}

// Types 4 and 5 are walked for the same AID. The group 0xE0 given to the second comes back as the
// value of DFEE2D.
TEST_F(NeoTables, MoneyRowsAndContactAid) {
  make(Model::kVP5300,
       "[global]\ntermcaps=6008C8\n[contact A0000000031010]\ntac_deny=0000000000\n");
  const std::string aid = walk(4, "A0000000031010");
  EXPECT_NE(aid.find("9F1B0400000000"), std::string::npos) << aid;
  EXPECT_NE(aid.find("DF14050000000000"), std::string::npos) << aid;
  const std::string cless = walk(5, "A0000000031010", 0xE0);
  EXPECT_NE(cless.find("DFEE3406000000999999"), std::string::npos) << cless;
  EXPECT_NE(cless.find("DFEE2D01E0"), std::string::npos) << cless;
  EXPECT_NE(cless.find("DFEE54060300E00320E0"), std::string::npos) << cless;
  EXPECT_NE(cless.find("DFEE590103"), std::string::npos) << cless;
}

// Here the group is written under FFE4 at the head of the list, where the NEO2 test below expects
// DFEE2D. DF8126 must be absent altogether.
TEST_F(NeoTables, Neo1ReadersUseTheirOwnNames) {
  make(Model::kVP3300BT, "[global]\ntermcaps=6008C8\n");
  const std::string t = walk(6, "A0000000041010", 0xE0);
  EXPECT_EQ(t.rfind("FFE401E0", 0), 0u) << t;
  EXPECT_NE(t.find("FFF506000000005000"), std::string::npos) << t;
  EXPECT_EQ(t.find("DF8126"), std::string::npos) << t;
}

TEST_F(NeoTables, Vp3350MastercardGroups) {
  make(Model::kVP3350BT, "[global]\ntermcaps=E0B8C8\n");
  // Set directly, since no load runs here to fill it.
  kd::neo::data(dev())->aid_list = {"A0000000041010", "A0000000031010", "A0000000251010"};
  const std::string group = walk(6, "A0000000041010", 0xE0);
  // The length 0C is 12 bytes, four entries of three: 0200E0, 0201E0, 0209E0 and 0220E0. The AID
  // walk below differs only in the last, 0220E3.
  EXPECT_NE(group.find("DFEE540C0200E00201E00209E00220E0"), std::string::npos) << group;
  EXPECT_NE(group.find("DF81180120"), std::string::npos) << group;
  const std::string extra = walk(6, "A0000000041010", 0xE3);
  // DF8118 is what tells the two groups apart: 20 for E0, 08 for E3.
  EXPECT_NE(extra.find("DF81180108"), std::string::npos) << extra;
  EXPECT_NE(extra.find("DFEE540C0200E00201E00209E00220E0"), std::string::npos) << extra;
  const std::string aid = walk(9, "A0000000041010", 0xE0);
  EXPECT_NE(aid.find("DFEE540C0200E00201E00209E00220E3"), std::string::npos) << aid;
}

TEST_F(NeoTables, ContactlessAidOnANeo2Reader) {
  make(Model::kVP5300);
  // Compares the whole list, so the order of the tags and the absence of others are tested too.
  // The AID's 14 hex digits give 9F06 its length of 07.
  EXPECT_EQ(walk(9, "A0000000031010", 0xE1),
            "DFEE2D01E19F0607A0000000031010DFEE2E0110DFEE4B0101DFEE4D0114DFEE530102");
}

}  // namespace
