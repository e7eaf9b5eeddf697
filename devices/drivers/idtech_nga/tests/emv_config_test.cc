// The EMV configuration bodies and the TLV helpers: bodies checked byte for byte against the
// record format, texts as the readers' protocol gives them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/idtech_nga/emv_config.h"
#include "drivers/idtech_nga/tlv.h"
#include "drivers/idtech_nga/tests/nga_fixture.h"
#include "kdevices/kd_load.h"

namespace {

using namespace kd::idtech;
using nga_test::Reply;

// These are the keys under which the device state holds the two positions of a walk: the outer one
// selects the RID, the inner one the key within it. The writers and the increment functions must
// be given the same pair.
constexpr uint64_t kOuter = 900;
constexpr uint64_t kInner = 901;
constexpr char kSum[] = "0123456789ABCDEF0123456789ABCDEF01234567";

// A test calls begin(), fills the load through global() and field(), and reads one record as text
// through body(). The KD_idtech_increment functions then move the stored counters, so the next
// body() gives the following record.
class NgaEmvConfig : public nga_test::NgaDevice {
 protected:
  // Must come before the other helpers, since they work on the device and load it sets up. The
  // info dictionary is created only if start() left none.
  void begin(KD_dev_type_t type = KD_DEV_TYPE_IDTECH_AUGUSTA) {
    start(type);
    dev()->load = KD_load_create();
    if (dev()->info == nullptr) dev()->info = K_hash_dict_create(8, 0);
  }
  // The empty AID selects the terminal-wide values. A failed ASSERT leaves just this helper: the
  // test is marked as failed but carries on.
  void global(KD_load_field_t field, const char* value) {
    ASSERT_TRUE(KD_load_set_emvfield(dev()->load, "", field, value, false));
  }
  void field(const char* aid, KD_load_field_t f, const char* value) {
    ASSERT_TRUE(KD_load_set_emvfield(dev()->load, aid, f, value, false));
  }
  // Runs one writer at the current counters. The text is copied into a string before the buffer
  // that holds it is destroyed.
  std::string body(int (*writer)(K_buf_t*, KD_dev_t*, uint64_t, uint64_t), int* result) {
    K_buf_t* b = K_buf_create(64);
    *result = writer(b, dev(), kOuter, kInner);
    std::string out = K_buf_cstr(b);
    K_buf_destroy(b);
    return out;
  }
  // Puts the walk at a chosen position. Tests that never call this start at the first record.
  void counters(uint64_t outer, uint64_t inner) {
    K_store_set_uint(dev()->state, kOuter, outer);
    K_store_set_uint(dev()->state, kInner, inner);
  }
};

// Odd digit counts are padded on the left: index 9 becomes 09 and exponent 3 fills four bytes as
// 00000003. The 247 modulus digits become 248, which is 124 bytes or 0x7C, written low byte first
// as 7C00.
TEST_F(NgaEmvConfig, CapkRecordPadsExponentAndModulus) {
  begin();
  const std::string mod(247, 'A');
  ASSERT_EQ(KD_load_add_capk(dev()->load, "A000000003", "9", mod.c_str(), "3", kSum), 1);
  int r = -1;
  const std::string got = body(KD_idtech_write_capk, &r);
  EXPECT_EQ(r, kItemWritten);
  EXPECT_EQ(got, std::string("A00000000309") + "0101" + kSum + "00000003" + "7C00" + "0" + mod);
}

// Walks three keys under two RIDs, of which the second and third are refused. A refusal does not
// move the counters, so the walk can go on past it, and the increment returns false once no key is
// left.
TEST_F(NgaEmvConfig, CapkWalkAndItsRefusals) {
  begin();
  int r = -1;
  EXPECT_EQ(body(KD_idtech_write_capk, &r), "");
  EXPECT_EQ(r, kItemOuterEnd);  // no key at all
  ASSERT_EQ(KD_load_add_capk(dev()->load, "A000000003", "01", "ABCD", "03", kSum), 1);
  // Nine digits do not fit the exponent field of four bytes.
  ASSERT_EQ(KD_load_add_capk(dev()->load, "A000000003", "02", "ABCD", "123456789", kSum), 1);
  ASSERT_EQ(KD_load_add_capk(dev()->load, "A000000004", "F1", "ABCD", "03", "ABCD"), 1);
  counters(0, 0);
  EXPECT_EQ(body(KD_idtech_write_capk, &r).substr(0, 12), "A00000000301");
  EXPECT_TRUE(KD_idtech_increment_capk(dev(), kOuter, kInner));
  body(KD_idtech_write_capk, &r);
  EXPECT_EQ(r, kItemFailed);
  EXPECT_EQ(dev()->result_code, KD_RESULT_GENERICFAIL);
  EXPECT_EQ(result("error"), "Invalid CAPK exponent length: 4 bytes");
  EXPECT_TRUE(KD_idtech_increment_capk(dev(), kOuter, kInner));  // to the next RID
  body(KD_idtech_write_capk, &r);
  EXPECT_EQ(r, kItemFailed);
  EXPECT_EQ(result("error"), "Invalid CAPK checksum length: 2 bytes");
  EXPECT_FALSE(KD_idtech_increment_capk(dev(), kOuter, kInner));
  // Position 5 lies behind the two keys of the first RID. That ends the inner walk, which is a
  // different result from having no RID left.
  counters(0, 5);
  EXPECT_EQ(body(KD_idtech_write_capk, &r), "");
  EXPECT_EQ(r, kItemInnerEnd);
}

// The first 0700 is the AID's length, 14 digits or 7 bytes, and the second is the number of TLVs
// that follow, also 7 here. Two of them come from the fields set below and the other five are
// defaults. The floor limit 25.00 is 2500 cents, 0x9C4.
TEST_F(NgaEmvConfig, AidRecordTagsFromTheRecordAndDefaults) {
  begin();
  const char* aid = "A0000000031010";
  field(aid, KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "25.00");
  field(aid, KD_LOAD_FIELD_TAC_DEFAULT, "DC4000A800");
  counters(0, 0);
  int r = -1;
  const std::string got = body(KD_idtech_write_aid, &r);
  ASSERT_EQ(r, kItemWritten);
  EXPECT_EQ(got, std::string("0700") + aid + "0700" + "9F09020002" + "DFEE150101" + "9F1A020840" +
                     "5F2A020840" + "5F360102" + "9F1B04000009C4" + "DF1305DC4000A800");
}

// Amounts are turned into cents and then hex, so 1.5 becomes 150, or 0x96, in four bytes. A value
// shorter than its tag is padded on the left, while a longer one is refused and not cut: 000203 is
// three bytes for the two of 9F09.
TEST_F(NgaEmvConfig, AidValuesConvertOrFail) {
  struct Case {
    const char* name;
    KD_load_field_t field;
    const char* value;
    const char* written;  // a piece of the body; null: refused
    const char* error;
  };
  const Case cases[] = {
      {"partial matching true", KD_LOAD_FIELD_PARTIAL_MATCHING, "true", "DFEE150101", ""},
      {"partial matching false", KD_LOAD_FIELD_PARTIAL_MATCHING, "false", "DFEE150100", ""},
      {"floor limit", KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "25.00", "9F1B04000009C4", ""},
      {"threshold", KD_LOAD_FIELD_THRESHOLD_VALUE_BIASED, "1.5", "DF170400000096", ""},
      {"not money", KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "abc", nullptr,
       "[AID A0000000031010] Value for tag <9F1B> was not a valid monetary amount: abc"},
      {"too long", KD_LOAD_FIELD_AID_VERSION, "000203", nullptr,
       "[AID A0000000031010] Invalid value (too long) for tag <9F09>: 000203"},
      {"short value padded", KD_LOAD_FIELD_TARGET_PERCENT_RANDOM, "5", "DF180105", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    begin();
    field("A0000000031010", c.field, c.value);
    // Drops what the setup may have left, so that the error read below belongs to this row's
    // writer call.
    clear_result();
    int r = -1;
    const std::string got = body(KD_idtech_write_aid, &r);
    if (c.written != nullptr) {
      EXPECT_EQ(r, kItemWritten);
      EXPECT_NE(got.find(c.written), std::string::npos) << got;
    } else {
      EXPECT_EQ(r, kItemFailed);
      EXPECT_EQ(dev()->result_code, KD_RESULT_GENERICFAIL);
      EXPECT_EQ(result("error"), c.error);
    }
    TearDown();
    SetUp();
  }
}

// A value stored under a RID applies to the AIDs that begin with it, but the RID gets no record of
// its own: four entries give three stops.
TEST_F(NgaEmvConfig, AidWalkAndShortAid) {
  begin();
  field("A000000003", KD_LOAD_FIELD_COUNTRYCODE, "0124");  // the RID's value is the AID's
  field("A0000000031010", KD_LOAD_FIELD_TAC_DENY, "0000000000");
  field("A0000000032010", KD_LOAD_FIELD_TAC_DENY, "0000000000");
  // These 34 digits are 17 bytes, one more than the 16 an AID may have.
  field("A000000003101020304050607080901020", KD_LOAD_FIELD_TAC_DENY, "0000000000");
  int r = -1;
  std::string got = body(KD_idtech_write_aid, &r);
  EXPECT_NE(got.find("9F1A020124"), std::string::npos);
  EXPECT_TRUE(KD_idtech_increment_aid(dev(), kOuter, kInner));
  got = body(KD_idtech_write_aid, &r);
  // The first four digits are the length, so the AID itself starts at offset 4.
  EXPECT_EQ(got.substr(4, 14), "A0000000032010");
  EXPECT_TRUE(KD_idtech_increment_aid(dev(), kOuter, kInner));
  body(KD_idtech_write_aid, &r);  // 34 digits
  EXPECT_EQ(r, kItemFailed);
  EXPECT_EQ(result("error"), "Invalid AID length: 17 bytes");
}

// 0C00 counts the twelve TLVs that follow. The serial number 12345 is written as ASCII and filled
// on the right with the character 0 up to eight bytes; the load id ABC becomes 414243 under 9F4E.
TEST_F(NgaEmvConfig, TerminalRecordWritesLoadIdAndSerialAndStoresNothing) {
  begin();
  global(KD_LOAD_FIELD_LOA_ID, "4");
  global(KD_LOAD_FIELD_TERMCAPS, "E0B0C8");
  global(KD_LOAD_FIELD_LOADID, "ABC");
  K_hash_dict_insert(dev()->info, "serialnum", "12345");
  K_hash_dict_insert(dev()->info, "loadid", "OLD");
  TermConfig flags{};
  ASSERT_TRUE(KD_idtech_get_term_config_contact(dev(), &flags, false));
  K_buf_t* b = K_buf_create(64);
  ASSERT_TRUE(KD_idtech_write_terminal(b, dev(), &flags));
  EXPECT_STREQ(K_buf_cstr(b),
               "0C00" "DFEE1E08D08C20F0C20E1400" "DFEF4B03100000" "DFEE150101" "DFEE160100"
               "DFEE170107" "DFEE180180" "9F1E083132333435303030" "9F3303E0B0C8" "9F1A020840"
               "5F2A020840" "5F360102" "9F4E03414243");
  K_buf_destroy(b);
  // Writing the record must leave the stored load id alone, because at this point the reader has
  // not accepted anything yet.
  EXPECT_STREQ(K_hash_dict_get(dev()->info, "loadid"), "OLD");
}

TEST_F(NgaEmvConfig, TerminalConfigByTypeAndReader) {
  struct Case {
    KD_dev_type_t type;
    const char* loa;
    bool pinpad;
    const char* hex;
  };
  // The keypad argument matters for type 4 on the Spectrum Pro, where it changes bit 0x10 in the
  // second and seventh bytes: 9C and 54 with it, 8C and 44 without. Type 1 gives the same bytes on
  // both readers.
  const Case cases[] = {
      {KD_DEV_TYPE_IDTECH_AUGUSTA, "1", false, "F0DC3CF0C29E9400"},
      {KD_DEV_TYPE_IDTECH_AUGUSTA, "2", false, "D0DC20D0C41E1400"},
      {KD_DEV_TYPE_IDTECH_AUGUSTA, "3", false, "B0DC24F0C20E1400"},
      {KD_DEV_TYPE_IDTECH_AUGUSTA, "4", true, "D08C20F0C20E1400"},
      {KD_DEV_TYPE_IDTECH_AUGUSTA, "5", false, "D08C20D0C41E1400"},
      {KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, "4", true, "D09C20F0C20E5400"},
      {KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, "4", false, "D08C20F0C20E4400"},
      {KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, "1", true, "F0DC3CF0C29E9400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.loa) + (c.type == KD_DEV_TYPE_IDTECH_AUGUSTA ? " Augusta" : " SP"));
    begin(c.type);
    global(KD_LOAD_FIELD_LOA_ID, c.loa);
    TermConfig flags{};
    ASSERT_TRUE(KD_idtech_get_term_config_contact(dev(), &flags, c.pinpad));
    EXPECT_EQ(KD_idtech_term_config_to_hex(&flags).value_or(""), c.hex);
    // The id goes out as the hex of its ASCII digit, so type 1 is "31".
    EXPECT_STREQ(KD_idtech_get_loa_id_hex(dev()), (std::string("3") + c.loa).c_str());
    TearDown();
    SetUp();
  }
  // A new device without a configuration type: both lookups must fail and leave an error, as must
  // type 6, which is not a known one.
  begin();
  EXPECT_EQ(KD_idtech_term_config_to_hex(nullptr), std::nullopt);
  TermConfig flags{};
  EXPECT_FALSE(KD_idtech_get_term_config_contact(dev(), &flags, false));
  EXPECT_EQ(KD_idtech_get_loa_id_hex(dev()), nullptr);
  EXPECT_EQ(result("error"), "[Terminal] Couldn't retrieve LOA ID for major terminal config");
  global(KD_LOAD_FIELD_LOA_ID, "6");
  EXPECT_EQ(KD_idtech_get_loa_id_hex(dev()), nullptr);
  EXPECT_EQ(result("error"), "[Terminal] couldn't validate term caps, unrecognized config type");
}

// The check reads the second byte of the terminal capabilities, where 0x20 is signature, 0x40
// online PIN, and 0x80 and 0x10 are offline PIN.
TEST_F(NgaEmvConfig, CvmCheckAgainstTheConfigType) {
  struct Case {
    const char* loa;
    const char* caps;
    const char* error;  // "" passes
  };
  // Type 3 needs PIN and refuses signature. 0xB8 has the signature bit too, but lacks 0x40 and is
  // reported for the PIN, so that test comes first. Type 5 needs signature, and type 4 accepts
  // neither being set. E0B8 is refused because it is two bytes where three are needed.
  const Case cases[] = {
      {"3", "E0F8C8", "[Terminal] device cannot support signature CVM, please disable Signature in "
                      "merchant EMV settings"},
      {"3", "E0D8C8", ""},
      {"3", "E0B8C8", "[Terminal] device requires PIN CVM, please enable Online/Offline PIN in "
                      "merchant EMV settings"},
      {"1", "E0F8C8", ""},
      {"2", "E020C8", ""},
      {"2", "E060C8", "[Terminal] device cannot support PIN CVM, please disable Online/Offline PIN "
                      "in merchant EMV settings"},
      {"5", "E000C8", "[Terminal] device requires signature CVM, please enable Signature in "
                      "merchant EMV settings"},
      {"4", "E000C8", ""},
      {"4", "E0B8", "[Terminal] couldn't validate term caps, formatting error"},
      {"7", "E000C8", "[Terminal] couldn't validate term caps, unrecognized config type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.loa) + " " + c.caps);
    begin();
    global(KD_LOAD_FIELD_LOA_ID, c.loa);
    global(KD_LOAD_FIELD_TERMCAPS, c.caps);
    EXPECT_EQ(KD_idtech_validate_cvm_config(dev()), c.error[0] == '\0');
    EXPECT_EQ(result("error"), c.error);
    TearDown();
    SetUp();
  }
}

TEST_F(NgaEmvConfig, LoadIdReadBackFromTerminalTags) {
  begin();
  struct Case {
    const char* tags;
    bool ok;
    const char* loadid;
  };
  const Case cases[] = {
      {"9F1A0208409F4E03414243", true, "ABC"},
      {"9F1A020840", true, ""},
      {"", true, ""},
      {"9F4E020102", true, ""},  // not printable: no load id
      {"9F1A0508", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tags);
    // All rows share one device, so the error of one row must not reach the next.
    clear_result();
    Reply r(c.tags);
    // The starting text shows that a good reply without a usable 9F4E clears the id and does not
    // leave the old one in place.
    std::string id = "stale";
    EXPECT_EQ(KD_idtech_get_loadid_from_terminal_tags(dev(), r.get(), &id), c.ok);
    if (c.ok) EXPECT_EQ(id, c.loadid);
    if (!c.ok) EXPECT_EQ(result("error"), "get loadid failed: couldn't read TLV tag");
  }
  Reply r("");
  EXPECT_FALSE(KD_idtech_get_loadid_from_terminal_tags(dev(), r.get(), nullptr));
  EXPECT_EQ(dev()->result_code, KD_RESULT_INVALIDUSE);
  EXPECT_EQ(result("error"), "NULL params passed to get_loadid_from_terminal_tags()");
}

TEST(NgaTlv, ReaderGivesTextValueAndFlags) {
  struct Case {
    const char* bytes;
    bool ok;
    const char* text;
    const char* tag;
    const char* value;
    bool masked;
    bool encrypted;
    size_t left;
  };
  // A length marker of A1 means masked and C1 encrypted: they are the BER marker 81 with bit 0x20
  // or 0x40 added. The text shows plain 81 in both cases, so it reads as standard TLV. The tags
  // 9F, 5F and 9F1F stop before their length and are refused, whereas 9F7F00 is a complete TLV
  // with an empty value.
  const Case cases[] = {
      {"5A0841111111111111119F", true, "5a084111111111111111", "5a", "4111111111111111", false, false, 1},
      {"9F02060000000001", false, "", "", "", false, false, 0},
      {"DFEE2502 0010", true, "dfee25020010", "dfee25", "0010", false, false, 0},
      {"57A1", false, "", "", "", false, false, 0},
      {"57A1031122 33", true, "5781031122" "33", "57", "112233", true, false, 0},
      {"DFEF4DC10201 02", true, "dfef4d81020102", "dfef4d", "0102", false, true, 0},
      {"9F7F00", true, "9f7f00", "9f7f", "", false, false, 0},
      {"9F", false, "", "", "", false, false, 0},
      {"5F", false, "", "", "", false, false, 0},
      {"9F1F", false, "", "", "", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Spaces in the rows are there for the eye and must go before decoding.
    std::string compact;
    for (const char* p = c.bytes; *p != '\0'; ++p) {
      if (*p != ' ') compact += *p;
    }
    Reply r(compact);
    const size_t before = r.left();
    const auto t = KD_idtech_read_next_tlv_strdup(r.get());
    ASSERT_EQ(t.has_value(), c.ok);
    if (!t) {
      EXPECT_EQ(r.left(), before);  // a cut TLV is not consumed
      continue;
    }
    EXPECT_EQ(t->text, c.text);
    EXPECT_EQ(t->tag, c.tag);
    EXPECT_EQ(t->value, c.value);
    EXPECT_EQ(t->masked, c.masked);
    EXPECT_EQ(t->encrypted, c.encrypted);
    EXPECT_EQ(r.left(), c.left);
  }
}

TEST(NgaTlv, WriterLengthsAndPadding) {
  struct Case {
    const char* tag;
    std::string value;
    size_t width;  // SIZE_MAX: no padding call
    const char* head;  // what the text begins with; null: refused
  };
  const std::string b128(256, 'A');
  const std::string b300(600, 'B');
  // Values are in hex digits, two to a byte. 127 bytes fit the short length 7F, 128 need 8180, and
  // 300 need 82012C, high byte first. 0x20000 digits are 65536 bytes, one more than two length
  // bytes can state. The plain writer refuses an odd digit count, while the padding one completes
  // it: width 0 turns 123 into 0123.
  const Case cases[] = {
      {"9C", "00", SIZE_MAX, "9C0100"},
      {"DF01", b128, SIZE_MAX, "DF018180"},
      {"DF01", b300, SIZE_MAX, "DF0182012C"},
      {"DF01", std::string(254, 'C'), SIZE_MAX, "DF017F"},
      {"9C", "", SIZE_MAX, nullptr},
      {"9C", "0", SIZE_MAX, nullptr},
      {"", "00", SIZE_MAX, nullptr},
      {"DF01", std::string(0x20000, 'D'), SIZE_MAX, nullptr},
      {"5F36", "2", 2, "5F360102"},
      {"9F1B", "9C4", 8, "9F1B04000009C4"},
      {"9F35", "221", 2, nullptr},
      {"DF25", "123", 0, "DF25020123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " " + std::to_string(c.value.size()));
    K_buf_t* b = K_buf_create(16);
    // SIZE_MAX selects the plain writer, as 0 is itself a valid width for the padding one.
    const bool ok = c.width == SIZE_MAX ? KD_idtech_write_tlv_hex(b, c.tag, c.value)
                                        : KD_idtech_write_tlv_hex_leftpad(b, c.tag, c.value, c.width);
    ASSERT_EQ(ok, c.head != nullptr);
    // With position 0, rfind can match at the start alone, which makes it a prefix test.
    if (ok) EXPECT_EQ(std::string(K_buf_cstr(b)).rfind(c.head, 0), 0u) << K_buf_cstr(b);
    K_buf_destroy(b);
  }
}

}  // namespace
