// Editing tag sets: inserts, removal and merging, and what the encoders write afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ktlv/tlv.h"
#include "tlv_test_util.h"

namespace {

using tlvtest::listing;
using tlvtest::output;
using tlvtest::parse;
using tlvtest::Set;
using Listing = std::vector<std::string>;

// Template 71 with a value of 13 (0x0D) bytes: 9F18 takes 2+1+4 of them and 86 takes 1+1+4.
// Skipping the first four characters leaves the bare value.
constexpr char kScript71a[] = "710D9F180411223344860480CA9F36";

enum class Kind { kBinary, kAscii, kCnumber };

// Routes one table row to its exported insert function, so that the three kinds of value go
// through the same checks.
bool insert(Kind kind, K_hash_dict_t* set, const char* tag, const char* value, char* err,
            size_t errlen) {
  switch (kind) {
    case Kind::kBinary:
      return K_tlv_tag_insert_binary(set, tag, value, err, errlen);
    case Kind::kAscii:
      return K_tlv_tag_insert_ascii(set, tag, value, err, errlen);
    case Kind::kCnumber:
      return K_tlv_tag_insert_cnumber(set, tag, value, err, errlen);
  }
  // No enumerator gets here; the line gives the function a result for a value outside the enum.
  return false;
}

struct InsertCase {
  const char* name;
  Kind kind;
  const char* tag;
  const char* value;
  const char* encoded;  // the set's output after the insert; nullptr when the insert fails
};

// The 19 digits of the odd cnumber row become 20 with the F pad, hence the length 0A. Among the
// refused tags, 9F announces a further byte that is absent, DF83848501 still continues after its
// third byte, and 9F0201 is complete at 02, which leaves 01 over.
const InsertCase kInserts[] = {
    {"binary", Kind::kBinary, "9F02", "000000001234", "9F0206000000001234"},
    {"binary in lower case", Kind::kBinary, "9f1a", "0a40", "9F1A020A40"},
    {"empty binary", Kind::kBinary, "9F03", "", "9F0300"},
    {"three-byte tag", Kind::kBinary, "DF837C", "01", "DF837C0101"},
    {"ascii stored as its characters' hex", Kind::kAscii, "5F2D", "en", "5F2D02656E"},
    {"cnumber of odd length gets an F pad", Kind::kCnumber, "5A", "4761739001010010123",
     "5A0A4761739001010010123F"},
    {"cnumber of even length", Kind::kCnumber, "5A", "47617390", "5A0447617390"},
    {"odd hex", Kind::kBinary, "9F02", "123", nullptr},
    {"not hex", Kind::kBinary, "9F02", "12ZZ", nullptr},
    {"tag cut short", Kind::kBinary, "9F", "00", nullptr},
    {"tag too long", Kind::kBinary, "DF83848501", "00", nullptr},
    {"tag with extra byte", Kind::kAscii, "9F0201", "x", nullptr},
    {"padding byte as tag", Kind::kBinary, "00", "01", nullptr},
    {"empty tag", Kind::kAscii, "", "x", nullptr},
    {"cnumber with a letter", Kind::kCnumber, "5A", "47617A", nullptr},
};

TEST(TlvInsert, AddsWithTheWireEncodingOrRefusesWithAMessage) {
  for (const InsertCase& c : kInserts) {
    SCOPED_TRACE(c.name);
    Set set(K_tlv_create_empty());
    // Starts empty, so text found after a refusal must have come from the insert.
    char err[256] = "";
    const bool ok = insert(c.kind, set.get(), c.tag, c.value, err, sizeof err);
    // Stops the test on a wrong verdict, because the branch below chooses its checks by ok.
    ASSERT_EQ(ok, c.encoded != nullptr) << err;
    if (ok) {
      EXPECT_EQ(output(set.get()), c.encoded);
    } else {
      EXPECT_STRNE(err, "");
      // A refused insert must not leave a partial entry behind.
      EXPECT_EQ(K_hash_dict_count(set.get()), 0u);
    }
  }
}

TEST(TlvInsert, NullArgumentsAreRefused) {
  Set set(K_tlv_create_empty());
  // These calls also pass no error buffer, so the refusal has to work with nowhere to put its
  // message.
  EXPECT_FALSE(K_tlv_tag_insert_binary(nullptr, "9F02", "00", nullptr, 0));
  EXPECT_FALSE(K_tlv_tag_insert_binary(set.get(), nullptr, "00", nullptr, 0));
  EXPECT_FALSE(K_tlv_tag_insert_ascii(set.get(), "50", nullptr, nullptr, 0));
  EXPECT_FALSE(K_tlv_tag_insert_cnumber(set.get(), "5A", nullptr, nullptr, 0));
  EXPECT_EQ(K_hash_dict_count(set.get()), 0u);
}

TEST(TlvInsert, ReplacingKeepsOneValueInItsPlace) {
  Set set = parse("9F0201019C01009F020102");
  ASSERT_TRUE(set);
  // The set holds 9F02 twice, on both sides of 9C. The insert puts 03 where the first one stood
  // and drops the second. The lower-case tag must still match the stored upper-case key.
  ASSERT_TRUE(K_tlv_tag_insert_binary(set.get(), "9f02", "03", nullptr, 0));
  EXPECT_EQ(output(set.get()), "9F0201039C0100");
}

TEST(TlvInsert, ConstructedValueBringsItsInnerEntries) {
  Set set(K_tlv_create_empty());
  // Passes only the value, from 9F18 onwards; the insert supplies the tag 71 and the encoder the
  // length 0D.
  ASSERT_TRUE(K_tlv_tag_insert_binary(set.get(), "71", kScript71a + 4, nullptr, 0));
  EXPECT_STREQ(K_tlv_tag_get_data_raw(set.get(), "9F18"), "11223344");
  EXPECT_STREQ(K_tlv_tag_get_data_raw(set.get(), "86"), "80CA9F36");
  // 9F18 and 86 are entries of their own for lookups, yet the output writes them only inside 71.
  EXPECT_EQ(output(set.get()), kScript71a);
}

TEST(TlvInsert, ReplacingATemplateDropsItsOldInnerEntries) {
  Set set = parse((std::string("9C0100") + kScript71a).c_str());
  ASSERT_TRUE(set);
  ASSERT_TRUE(K_tlv_tag_insert_binary(set.get(), "71", "860480CA9F13", nullptr, 0));
  // 9F18 came from the old value and has no successor, so it must vanish, while 86 now shows the
  // command of the new value.
  EXPECT_EQ(listing(set.get()), (Listing{"9C=00", "71=860480CA9F13", "86=80CA9F13"}));
  EXPECT_EQ(output(set.get()),
            "9C010071068604"
            "80CA9F13");
}

TEST(TlvInsert, ReplacingATemplateKeepsAnEqualTopLevelEntry) {
  Set set = parse((std::string(kScript71a) + "860480CA9F36").c_str());
  ASSERT_TRUE(set);
  ASSERT_TRUE(K_tlv_tag_insert_binary(set.get(), "71", "9F180401020304", nullptr, 0));
  // Before the insert 86 was present twice with the same value, once from inside 71 and once at
  // top level. Only the inner one may go with the old template; dropping both matches would lose
  // the trailing 86.
  EXPECT_EQ(output(set.get()),
            "71079F180401020304"
            "860480CA9F36");
}

TEST(TlvRemove, RemovesEveryValueAndATemplatesInnerEntries) {
  Set set = parse((std::string("9F0201019C0100") + kScript71a + "9F020102").c_str());
  ASSERT_TRUE(set);
  // One call takes out both 01 and 02, although other entries lie between them.
  EXPECT_TRUE(K_tlv_tag_remove(set.get(), "9f02"));
  EXPECT_EQ(K_tlv_tag_get_data_raw(set.get(), "9F02"), nullptr);
  EXPECT_TRUE(K_tlv_tag_remove(set.get(), "71"));
  EXPECT_EQ(listing(set.get()), (Listing{"9C=00"}));
  // Nothing is left under 71, and DF01 was never in the set; false tells the caller that there was
  // nothing to remove.
  EXPECT_FALSE(K_tlv_tag_remove(set.get(), "71"));
  EXPECT_FALSE(K_tlv_tag_remove(set.get(), "DF01"));
  EXPECT_EQ(output(set.get()), "9C0100");
}

TEST(TlvRemove, RemovingAnInnerEntryLeavesItsTemplateWhole) {
  Set set = parse(kScript71a);
  ASSERT_TRUE(set);
  EXPECT_TRUE(K_tlv_tag_remove(set.get(), "86"));
  // The 86 entry is gone as an entry of its own, but the text of 71 comes from the template's
  // stored value, which still holds those bytes.
  EXPECT_EQ(output(set.get()), kScript71a);
}

struct MergeCase {
  const char* name;
  const char* older;
  const char* newer;
  const char* merged;
};

// A tag in both sets keeps its old position, and a tag only in the newer set goes to the end, as
// 9F36 does in the first row. Values are replaced per tag and not one for one: two old 9F02 give
// way to a single new one, and one old 71 gives way to two.
const MergeCase kMerges[] = {
    {"tag in both takes the newer value in its old place", "9F2701809F02060000000012345F2A020978",
     "9F2701409F3602001A", "9F2701409F02060000000012345F2A0209789F3602001A"},
    {"empty newer changes nothing", "9F270180", "", "9F270180"},
    {"empty older takes everything", "", "9F2701409F3602001A", "9F2701409F3602001A"},
    {"repeated tag replaces every old value", "9F0201019F020102", "9F020103", "9F020103"},
    {"newer template replaces the old one and its inner entries",
     "9C0100710D9F180411223344860480CA9F36", "7106860480CA9F13", "9C01007106860480CA9F13"},
    {"two newer templates replace one old", "710D9F180411223344860480CA9F36",
     "7106860480CA9F137106860480CA9F17", "7106860480CA9F137106860480CA9F17"},
};

TEST(TlvMerge, NewerTagsReplaceOlderOnes) {
  for (const MergeCase& c : kMerges) {
    SCOPED_TRACE(c.name);
    Set older = parse(c.older);
    Set newer = parse(c.newer);
    ASSERT_TRUE(older && newer);
    ASSERT_TRUE(K_tlv_merge(older.get(), newer.get()));
    EXPECT_EQ(output(older.get()), c.merged);
    // The merge may only read newer, so it must still encode like a fresh parse of its text. The
    // temporary Set lives to the end of the full expression, which keeps its pointer valid inside
    // output.
    EXPECT_EQ(output(newer.get()), output(parse(c.newer).get()));
  }
}

TEST(TlvMerge, NullSetsAreRefused) {
  Set set(K_tlv_create_empty());
  EXPECT_FALSE(K_tlv_merge(nullptr, set.get()));
  EXPECT_FALSE(K_tlv_merge(set.get(), nullptr));
}

}  // namespace
