// RID/AID and global CSVs, their dumps, and the file forms of the set calls.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "../../tests/support/files_ports.h"
#include "card_testing.h"
#include "kcard/binranges.h"

namespace {

using kctest::make_set;
using kctest::SetPtr;
using kctest::take;

// Four data rows for three records: the second and third share an AID that differs in case, one
// for contact and one for contactless use. The last name holds a comma, so both reading and
// dumping have to deal with quotes.
constexpr const char* kRaidCsv =
    "id,cardtype,display_name,is_contactless,fallback_allowed,commondebit_always_debit\n"
    "A000000003,VISA,Visa,,,\n"
    "A0000000031010,VISA,Visa Credit,,yes,\n"
    "a0000000031010,,Visa Tap,yes,,\n"
    "A0000000042203,DEBIT,\"Debit, US\",,,yes\n";

// The shared AID comes out as two rows, contact first, under the spelling seen first. The tap row
// gave no type, so both rows show the VISA of the contact row. DEBIT is dumped under the name
// OTHERDEBIT.
TEST(RaidCsv, DumpListsContactAndContactlessRows) {
  SetPtr set = make_set(nullptr, nullptr, kRaidCsv);
  ASSERT_TRUE(set);
  EXPECT_EQ(KC_binranges_num_raids(set.get()), 3u);
  EXPECT_EQ(take(KC_binranges_dump_raids(set.get())),
            "id,type,cardtype,is_contactless,fallback_allowed,display_name,"
            "commondebit_always_debit\n"
            "A000000003,RID,VISA,,,Visa,\n"
            "A0000000031010,AID,VISA,,yes,Visa Credit,\n"
            "A0000000031010,AID,VISA,yes,,Visa Tap,\n"
            "A0000000042203,AID,OTHERDEBIT,,,\"Debit, US\",yes\n");
}

// Comparing dump with dump shows up lost or reordered data. The lookups after it cover values that
// travel in different rows: the contactless name, the always-debit flag and the allowed fallback.
// The dump's own type column is not looked up by parse_csv, so it does no harm on the way back.
TEST(RaidCsv, DumpReadsBackToTheSameRecords) {
  SetPtr set = make_set(nullptr, nullptr, kRaidCsv);
  std::string dump = take(KC_binranges_dump_raids(set.get()));
  SetPtr again = make_set(nullptr, nullptr, dump.c_str());
  ASSERT_TRUE(again);
  EXPECT_EQ(take(KC_binranges_dump_raids(again.get())), dump);
  EXPECT_EQ(kctest::str(KC_binranges_raid_display_name(again.get(), "A0000000031010", true)),
            "Visa Tap");
  EXPECT_TRUE(KC_binranges_commondebit_always_debit(again.get(), "A0000000042203"));
  EXPECT_TRUE(KC_binranges_cardtype_fallback_allowed(again.get(), KC_CARDTYPE_VISA));
}

// dump_csv writes "yes" for an allowed fallback and leaves the cell blank otherwise, so the "no"
// for MC comes back as not given. The same question then gets the opposite answer from the set
// that was read back.
TEST(RaidCsv, FallbackNotAllowedIsNotKeptByTheDump) {
  SetPtr set = make_set(nullptr, nullptr,
                        "id,cardtype,fallback_allowed\nA0000000041010,MC,no\nA0000000043060,MC,\n");
  ASSERT_TRUE(set);
  // "no" is an answer: MC does not fall back even with debit supported.
  KC_binranges_set_supports_debit(set.get(), true);
  ASSERT_TRUE(KC_binranges_add_raid(set.get(), "id,cardtype,fallback_allowed\nA0000000980840,DEBIT,1\n",
                                    nullptr, 0));
  EXPECT_FALSE(KC_binranges_cardtype_fallback_allowed(set.get(), KC_CARDTYPE_MC));
  SetPtr again = make_set(nullptr, nullptr, take(KC_binranges_dump_raids(set.get())).c_str());
  ASSERT_TRUE(again);
  // Debit support is a setting of the set and not part of the CSV, so the new set needs it again
  // before the two answers can be compared.
  KC_binranges_set_supports_debit(again.get(), true);
  EXPECT_TRUE(KC_binranges_cardtype_fallback_allowed(again.get(), KC_CARDTYPE_MC));
}

// Covers the three id columns, headers in another case, a type that is not recognised and two rows
// of one id. In the third case the id cell is empty, so the aid cell is used. Where the CSV holds
// a ten-character RID, the longer AID asked for is expected to find it by its beginning.
TEST(RaidCsv, IdColumnsAndMergingRows) {
  struct Case {
    const char* csv;
    const char* aid;
    KC_cardtype_t type;
  };
  const Case cases[] = {
      {"rid_or_aid,cardtype\nA000000003,VISA\n", "A0000000031010", KC_CARDTYPE_VISA},
      {"aid,cardtype\nA0000000041010,MC\n", "A0000000041010", KC_CARDTYPE_MC},
      {"id,aid,cardtype\n,A0000000041010,MC\n", "A0000000041010", KC_CARDTYPE_MC},
      {"ID,CardType\nA000000004,mc\n", "A0000000041010", KC_CARDTYPE_MC},
      {"id,cardtype\nA000000004,FOO\n", "A0000000041010", 0},
      // A later row of the same id keeps the type when it gives none.
      {"id,cardtype,display_name\nA000000004,MC,\nA000000004,,Master\n", "A0000000041010",
       KC_CARDTYPE_MC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csv);
    SetPtr set = make_set(nullptr, nullptr, c.csv);
    ASSERT_TRUE(set);
    // The account is empty and the set has no ranges, which leaves the AID to decide the type.
    EXPECT_EQ(KC_binranges_cardtype(set.get(), "", false, c.aid, nullptr), c.type);
  }
}

// The lower-case row with empty cells must reach the existing record and change nothing, and the
// row after it adds a contactless name beside the contact one. The names are asked for by a full
// AID although they are stored under its RID.
TEST(RaidCsv, LaterTextsMergeIntoTheTable) {
  SetPtr set = make_set(nullptr, nullptr, "id,cardtype,display_name\nA000000004,MC,Master\n");
  ASSERT_TRUE(KC_binranges_add_raid(set.get(),
                                    "id,cardtype,display_name,is_contactless\n"
                                    "a000000004,,,\nA000000004,,Tap,yes\n",
                                    nullptr, 0));
  EXPECT_EQ(KC_binranges_num_raids(set.get()), 1u);
  EXPECT_EQ(KC_binranges_cardtype_from_raid(set.get(), "A000000004", false), KC_CARDTYPE_MC);
  EXPECT_EQ(kctest::str(KC_binranges_raid_display_name(set.get(), "A0000000041010", false)),
            "Master");
  EXPECT_EQ(kctest::str(KC_binranges_raid_display_name(set.get(), "A0000000041010", true)),
            "Tap");
  KC_binranges_clear_raids(set.get());
  EXPECT_EQ(KC_binranges_num_raids(set.get()), 0u);
}

// Row numbers in the messages start at 0 and leave out the header, so XYZ in the second data row
// is row 1. The two plain parse failures come from an unclosed quote and from a row with more
// cells than the header.
TEST(RaidCsv, BadTextsChangeNothing) {
  struct Case {
    const char* csv;
    const char* message;
  };
  const Case cases[] = {
      {"id,cardtype\nA000000004,MC\nXYZ,VISA\n",
       "RID/AIDs: Failed parsing AID data, row 1 missing or invalid rid_or_aid: XYZ"},
      {"id,cardtype\n,VISA\n",
       "RID/AIDs: Failed parsing AID data, row 0 missing or invalid rid_or_aid: <EMPTY>"},
      {"cardtype\nVISA\n",
       "RID/AIDs: Failed parsing AID data, row 0 missing or invalid rid_or_aid: <EMPTY>"},
      {"id,cardtype\n\"A000000004,MC\n", "RID/AID parse failed"},
      {"id\nA000000004,MC\n", "RID/AID parse failed"},
      {"", "RID/AID data is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csv);
    // A new set for each case, holding one known record. A count of 1 and no type for A000000004
    // then show that the good row ahead of XYZ was not kept.
    SetPtr set = make_set(nullptr, nullptr, "id,cardtype\nA000000003,VISA\n");
    char err[256] = "";
    EXPECT_FALSE(KC_binranges_add_raid(set.get(), c.csv, err, sizeof err));
    EXPECT_STREQ(err, c.message);
    EXPECT_EQ(KC_binranges_num_raids(set.get()), 1u);
    EXPECT_EQ(KC_binranges_cardtype_from_raid(set.get(), "A000000004", false), 0u);
  }
}

// Makes a heap copy for the calls that take over their text. The tests do not free it, whether the
// call succeeds or fails.
char* owned(const char* text) { return strdup(text); }

// The binrange cell becomes the entry and the other columns its meta, under keys that start with
// card_: Network turns into card_Network, while card_level does not get a second prefix. The row
// without a binrange is skipped, which leaves two entries.
TEST(GlobalCsv, RowsBecomeEntriesWithMeta) {
  SetPtr set(KC_binranges_create_child(nullptr));
  char err[128] = "";
  const char* csv =
      "binrange,Network,card_level\n4:16:VISA,visa-net,gold\n,skipped,x\n5:16,,\n";
  ASSERT_TRUE(KC_binranges_add_global(set.get(), owned(csv), strlen(csv), KC_CARDTYPE_MC, err,
                                      sizeof err))
      << err;
  EXPECT_EQ(KC_binranges_num_global(set.get()), 2u);
  const K_hash_dict_t* meta = nullptr;
  EXPECT_EQ(KC_binranges_cardtype(set.get(), "4111111111111111", false, nullptr, &meta),
            KC_CARDTYPE_VISA);
  EXPECT_EQ(kctest::value(meta, "card_Network"), "visa-net");
  EXPECT_EQ(kctest::value(meta, "card_level"), "gold");
  EXPECT_EQ(kctest::value(meta, "card_card_level"), "<null>");
  // "5:16" names no type, so the default passed to the call, MC, applies; the dump below then
  // writes it out.
  EXPECT_EQ(KC_binranges_cardtype(set.get(), "5111111111111111", false, nullptr, &meta),
            KC_CARDTYPE_MC);
  // meta still pointed at the data of the VISA row, so null shows that the call resets it for an
  // entry whose other cells were empty.
  EXPECT_EQ(meta, nullptr);
  EXPECT_EQ(take(KC_binranges_dump_global(set.get())),
            "binrange,card_Network,card_level\n4:16:VISA,visa-net,gold\n5:16:MC,,\n");
}

// One bad cell rejects the whole text: 4:16:VISA is valid, yet it is not added, because the next
// row has length 5 and the minimum is 6. The cell " 4:16:VISA" shows that CSV cells are not
// normalised as range files are, so the blank stays and fails the digit check. Without a binrange
// column, or with empty cells in it, there is nothing to parse.
TEST(GlobalCsv, BadTextsFailWholeAndChangeNothing) {
  struct Case {
    const char* csv;
    const char* message;
  };
  const Case cases[] = {
      {"network\nvisa\n", "no ranges specified"},
      {"binrange,x\n,1\n,2\n", "no ranges specified"},
      {"binrange\n4:16:VISA\n4:5:VISA\n", "len_min out of range: '5'"},
      {"binrange\n 4:16:VISA\n", "invalid card_min: ' 4'"},
      {"binrange\n\"4:16:VISA\n", "Global bin data parse failed"},
      {"", "Global bin data is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csv);
    SetPtr set(KC_binranges_create_child(nullptr));
    char err[128] = "";
    EXPECT_FALSE(
        KC_binranges_add_global(set.get(), owned(c.csv), strlen(c.csv), 0, err, sizeof err));
    EXPECT_STREQ(err, c.message);
    EXPECT_EQ(KC_binranges_num_global(set.get()), 0u);
  }
}

TEST(GlobalCsv, CreateGlobalTakesTheText) {
  KC_binranges_t* set = nullptr;
  char err[128] = "";
  const char* csv = "binrange\n4:16:VISA\n";
  ASSERT_EQ(KC_binranges_create_global(&set, owned(csv), strlen(csv),
                                       "id,cardtype\nA000000003,VISA\n", err, sizeof err),
            KC_RESULT_SUCCESS);
  SetPtr guard(set);
  EXPECT_EQ(KC_binranges_num_global(set), 1u);
  EXPECT_EQ(KC_binranges_num_raids(set), 1u);
  // Starts non-null, so the null check below proves that the failed call wrote to it.
  KC_binranges_t* bad = reinterpret_cast<KC_binranges_t*>(1);
  const char* broken = "binrange\n4:5\n";
  EXPECT_EQ(KC_binranges_create_global(&bad, owned(broken), strlen(broken), nullptr, err,
                                       sizeof err),
            KC_RESULT_GLOBAL);
  EXPECT_EQ(bad, nullptr);
  // The global text is good here and "Q" is not hex, so the RID/AID part decides the result code.
  EXPECT_EQ(KC_binranges_create_global(&bad, owned(csv), strlen(csv), "id\nQ\n", err, sizeof err),
            KC_RESULT_RAID);
  EXPECT_EQ(KC_binranges_create_global(nullptr, owned(csv), strlen(csv), nullptr, err, sizeof err),
            KC_RESULT_INVALIDUSE);
}

// gtest makes a new fixture object for each test, so each has its own TempDir and the tests can
// reuse names such as ranges.txt.
class SetFiles : public testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so no test works with an unusable
  // path.
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
  }
  // Binary mode keeps the line ends as given. The returned path is what the file calls take.
  std::string write(const char* name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    return path;
  }
  // The tests here write no file of this name, so the path stands for a file that cannot be
  // opened.
  std::string missing() const { return dir_ + "/missing"; }

  support::TempDir tmp_{"kcard_files"};
  std::string dir_;
};

// The range file opens with a comment line, so its text has to be normalised before parsing. The
// level file uses the same entry form with a fourth field, and its 2 is what KC_binranges_pclevel
// returns.
TEST_F(SetFiles, CreateFromFiles) {
  std::string ranges = write("ranges.txt", "# ranges\n4:16:VISA\n");
  std::string levels = write("levels.txt", "4:16:VISA:2\n");
  std::string raids = write("raids.csv", "id,cardtype\nA000000003,VISA\n");
  std::string global = write("global.csv", "binrange\n5:16:MC\n");
  KC_binranges_t* set = nullptr;
  char err[128] = "";
  ASSERT_EQ(KC_binranges_create_from_files(&set, ranges.c_str(), levels.c_str(), raids.c_str(),
                                           err, sizeof err),
            KC_RESULT_SUCCESS)
      << err;
  SetPtr guard(set);
  EXPECT_EQ(KC_binranges_pclevel(set, "4111111111111111", false), 2);
  ASSERT_EQ(KC_binranges_create_global_from_files(&set, global.c_str(), "", err, sizeof err),
            KC_RESULT_SUCCESS);
  // `set` is reused for the second result; the first one stays with `guard`, and this one needs an
  // owner of its own.
  SetPtr guard2(set);
  EXPECT_EQ(KC_binranges_num_global(set), 1u);
  // Empty paths are skipped.
  ASSERT_EQ(KC_binranges_create_from_files(&set, "", "", "", err, sizeof err), KC_RESULT_SUCCESS);
  // No guard holds the third set, so it is destroyed by hand.
  KC_binranges_destroy(set);
}

// A missing file and an empty one give the same error, unlike an empty path, which is skipped. Bad
// levels share their message with bad ranges, so the result code is what tells which of the files
// failed.
TEST_F(SetFiles, UnreadableFilesCountAsEmpty) {
  std::string good = write("ranges.txt", "4:16:VISA\n");
  std::string empty = write("empty.txt", "");
  std::string none = missing();
  struct Case {
    const char* ranges;
    const char* levels;
    const char* raids;
    KC_result_t result;
    const char* message;
  };
  const Case cases[] = {
      {none.c_str(), "", "", KC_RESULT_RANGES, "Range data is empty"},
      {empty.c_str(), "", "", KC_RESULT_RANGES, "Range data is empty"},
      {good.c_str(), none.c_str(), "", KC_RESULT_PCLEVEL, "Range data is empty"},
      {good.c_str(), "", none.c_str(), KC_RESULT_RAID, "RID/AID data is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A made-up non-null pointer that is not followed; it lets the check below see that a failure
    // sets it to null.
    KC_binranges_t* set = reinterpret_cast<KC_binranges_t*>(1);
    char err[128] = "";
    EXPECT_EQ(KC_binranges_create_from_files(&set, c.ranges, c.levels, c.raids, err, sizeof err),
              c.result);
    EXPECT_EQ(set, nullptr);
    EXPECT_STREQ(err, c.message);
  }
  KC_binranges_t* set = nullptr;
  char err[128] = "";
  EXPECT_EQ(KC_binranges_create_global_from_files(&set, none.c_str(), "", err, sizeof err),
            KC_RESULT_GLOBAL);
  EXPECT_STREQ(err, "Global bin data is empty");
  EXPECT_EQ(KC_binranges_create_from_files(nullptr, "", "", "", err, sizeof err),
            KC_RESULT_INVALIDUSE);
}

// "6:16" names no type and is accepted because GIFT comes as the default; with a default of 0,
// parse_range_entry would refuse it. The same file serves as ranges and as levels, which are
// counted apart. The calls that succeed also show that a null error buffer of size 0 may be
// passed.
TEST_F(SetFiles, AddFromFiles) {
  std::string ranges = write("ranges.txt", "6:16\n");
  std::string global = write("global.csv", "binrange,x\n4:16:VISA,1\n");
  std::string raids = write("raids.csv", "id,cardtype\nA000000003,VISA\n");
  SetPtr set(KC_binranges_create_child(nullptr));
  EXPECT_TRUE(KC_binranges_add_range_file(set.get(), ranges.c_str(), KC_CARDTYPE_GIFT, nullptr, 0));
  EXPECT_TRUE(KC_binranges_add_pclevel_file(set.get(), ranges.c_str(), KC_CARDTYPE_GIFT, nullptr, 0));
  EXPECT_TRUE(KC_binranges_add_global_file(set.get(), global.c_str(), 0, nullptr, 0));
  EXPECT_TRUE(KC_binranges_add_raid_file(set.get(), raids.c_str(), nullptr, 0));
  EXPECT_EQ(KC_binranges_num_ranges(set.get()), 1u);
  EXPECT_EQ(KC_binranges_num_pclevel(set.get()), 1u);
  EXPECT_EQ(KC_binranges_num_global(set.get()), 1u);
  EXPECT_EQ(KC_binranges_num_raids(set.get()), 1u);
  char err[128] = "";
  EXPECT_FALSE(KC_binranges_add_global_file(set.get(), missing().c_str(), 0, err, sizeof err));
  EXPECT_STREQ(err, "Global bin data is empty");
  EXPECT_FALSE(KC_binranges_add_raid_file(set.get(), missing().c_str(), err, sizeof err));
  EXPECT_STREQ(err, "RID/AID data is empty");
}

}  // namespace
