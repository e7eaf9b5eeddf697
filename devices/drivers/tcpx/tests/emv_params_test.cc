// The EMV parameter writers and the contactless result: money rules in both forms, the
// currency exponent, the width rule, the TLV writers, the start tags and the result tags.

#include "drivers/tcpx/emv_params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/tcpx/driver.h"
#include "drivers/tcpx/tests/terminal_fixture.h"
#include "kbase/hash_dict.h"
#include "kbase/store.h"
#include "kdevices/kd_load.h"

namespace {

using kd::tcpx::Bytes;

constexpr const char* kMc = "A0000000041010";
constexpr const char* kVisa = "A0000000031010";
constexpr const char* kInterac = "A0000002771010";

// Builds a fresh device and load for every test and never opens the device. The tests below call
// the writers directly and steer them through three things on the device: the load's fields, the
// info entries such as "device_model", and the state store.
class TcpxEmvParams : public tcpx_test::TcpxTerminal {
 protected:
  void SetUp() override {
    TcpxTerminal::SetUp();
    d_ = make_device();
    d_->load = KD_load_create();
  }
  // Leaving `cless` out writes the contact value of the field, which is how the currency exponent
  // is set even when the field under test is contactless. An empty `v` serves as the reset between
  // table cases.
  void set(const char* id, KD_load_field_t f, const char* v, bool cless = false) {
    KD_load_set_emvfield(d_->load, id, f, v, cless);
  }
  void hybrid() { kd::tcpx::set_info(d_, "device_model", "iUP250"); }
  KD_dev_t* d_ = nullptr;
};

TEST_F(TcpxEmvParams, FieldWriterMoneyRules) {
  struct Case {
    const char* name;
    const char* aid;
    KD_load_field_t field;
    const char* value;
    // Empty leaves the money cases at two decimals, so "50.00" counts as 5000 minor units.
    const char* exponent;  // the AID's contact field 4
    // Size in bytes of the written field. Shorter values are padded with zeros on the left and
    // longer ones lose their leading bytes, so the low-order end always survives.
    size_t width;
    bool standard;
    bool hybrid;
    // Empty means nothing is appended at all, not even zero padding, as with the non-hex value
    // "XY".
    Bytes want;
  };
  // The VEGA form of a limit is big-endian binary: "50.00" becomes 5000, plus one is 5001, written
  // 00 00 13 89. The standard form is BCD, so the same amount reads 00 00 00 00 50 00. With
  // exponent 3, "1.5" becomes 1500, or 05 DC, where two decimals give 150.
  const Case cases[] = {
      {"floor limit, VEGA form: +1", kMc, 6, "50.00", "", 4, false, false, {0, 0, 0x13, 0x89}},
      {"floor limit, standard Mastercard",
       kMc,
       6,
       "50.00",
       "",
       6,
       true,
       false,
       {0, 0, 0, 0, 0x50, 0x00}},
      {"floor limit, standard Mastercard, hybrid: +1",
       kMc,
       6,
       "50.00",
       "",
       6,
       true,
       true,
       {0, 0, 0, 0, 0x50, 0x01}},
      {"no-CVM limit, standard Mastercard: -1",
       kMc,
       7,
       "50.00",
       "",
       6,
       true,
       false,
       {0, 0, 0, 0, 0x49, 0x99}},
      {"no-CVM limit, VEGA form", kVisa, 7, "50.00", "", 4, false, false, {0, 0, 0x13, 0x88}},
      {"two-byte exponent falls back to 2",
       kVisa,
       5,
       "1.5",
       "0102",
       4,
       false,
       false,
       {0, 0, 0, 150}},
      {"exponent 3", kVisa, 5, "1.5", "03", 4, false, false, {0, 0, 0x05, 0xDC}},
      {"negative amount is 0", kVisa, 5, "-3.00", "", 4, false, false, {0, 0, 0, 0}},
      {"receipt limit is BCD in VEGA form",
       kVisa,
       23,
       "12.34",
       "",
       6,
       false,
       false,
       {0, 0, 0, 0, 0x12, 0x34}},
      {"partial matching true", kVisa, 19, "true", "", 1, false, false, {1}},
      {"partial matching false", kVisa, 19, "no", "", 1, false, false, {0}},
      {"odd hex gets a leading 0", kVisa, 20, "123", "", 2, false, false, {0x01, 0x23}},
      {"short hex is right-aligned", kVisa, 16, "C800", "", 5, false, false, {0, 0, 0, 0xC8, 0}},
      {"long hex keeps its last bytes", kVisa, 20, "AABBCC", "", 2, false, false, {0xBB, 0xCC}},
      {"not hex: nothing", kVisa, 20, "XY", "", 2, false, false, {}},
  };
  // The cases share one device, so each pass sets the field, the exponent and the model anew and
  // empties the field at the end. A case that skipped one of these would inherit it from the case
  // before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set(c.aid, c.field, c.value, true);
    set(c.aid, KD_LOAD_FIELD_CURRENCYEXP, c.exponent);
    kd::tcpx::set_info(d_, "device_model", c.hybrid ? "iUP250" : "iPP320");
    Bytes out;
    // The default is passed as "" so that the expected bytes can come only from the value just
    // stored in the load.
    kd::tcpx::write_field(&out, d_, c.aid, c.field, "", c.width, true, c.standard);
    EXPECT_EQ(out, c.want);
    set(c.aid, c.field, "", true);
  }
}

// The load is new and holds no record for this AID, so the default string is converted in its
// place: ten hex digits fill the five bytes exactly, with no padding.
TEST_F(TcpxEmvParams, DefaultIsUsedWhenTheRecordLacksTheField) {
  Bytes out;
  kd::tcpx::write_field(&out, d_, kVisa, KD_LOAD_FIELD_TAC_DEFAULT, "FC500C8800", 5, true);
  EXPECT_EQ(out, (Bytes{0xFC, 0x50, 0x0C, 0x88, 0x00}));
}

TEST_F(TcpxEmvParams, StandardTlvLengths) {
  Bytes out;
  kd::tcpx::write_std_tlv(&out, "9F09", Bytes{0x00, 0x02});
  EXPECT_EQ(out, (Bytes{0x9F, 0x09, 0x02, 0x00, 0x02}));
  out.clear();
  // With a width of 3 the length byte is 3 and the one-byte value is filled up with zeros on the
  // right, the opposite side from `write_field`.
  kd::tcpx::write_std_tlv(&out, "DF8124", Bytes{0x01}, 3);
  EXPECT_EQ(out, (Bytes{0xDF, 0x81, 0x24, 0x03, 0x01, 0x00, 0x00}));
  out.clear();
  // 200 is above 127, so the length no longer fits one byte and takes the long form, 81 followed
  // by C8.
  kd::tcpx::write_std_tlv(&out, "DF01", Bytes(200, 0xAA));
  ASSERT_EQ(out.size(), 2u + 2u + 200u);
  EXPECT_EQ(out[2], 0x81);
  EXPECT_EQ(out[3], 200);
  out.clear();
  // For a value of this size the expected output is the bare tag, with neither length nor value
  // behind it.
  kd::tcpx::write_std_tlv(&out, "DF01", Bytes(32385, 0xAA));
  EXPECT_EQ(out, (Bytes{0xDF, 0x01}));
}

// No limit is stored for the AID, so the amounts depend on the model alone: 999998 minor units in
// six BCD bytes for the model the device starts with, and 1000000 once it is a hybrid.
TEST_F(TcpxEmvParams, MastercardDcvmLimitFollowsTheTerminal) {
  Bytes out;
  kd::tcpx::write_mc_dcvmlimit(d_, &out, kMc);
  EXPECT_EQ(out, (Bytes{0xDF, 0x81, 0x25, 6, 0, 0, 0, 0x99, 0x99, 0x98}));
  out.clear();
  hybrid();
  kd::tcpx::write_mc_dcvmlimit(d_, &out, kMc);
  EXPECT_EQ(out, (Bytes{0xDF, 0x81, 0x25, 6, 0, 0, 0x01, 0x00, 0x00, 0x00}));
}

TEST_F(TcpxEmvParams, InteracRefundStartsWith9F5AOne) {
  set(kInterac, KD_LOAD_FIELD_CTLS_FLOOR_LIMIT, "10.00", true);
  for (const uint64_t trantype : {2u, 1u}) {
    SCOPED_TRACE(trantype);
    // The transaction type is read from the state store, not passed in, so it has to be stored
    // before the tags are written.
    K_store_set_uint(d_->state, kd::tcpx::kTrantype, trantype);
    Bytes out;
    kd::tcpx::cless_write_aid_start_tags(&out, d_);
    // Lengths here take two bytes, unlike the one-byte lengths of `write_std_tlv`. The outer 16 is
    // 2+2+7 for the AID tag 9F06 plus 2+2+1 for 9F5A. The last byte is the one that changes with
    // the transaction type.
    const Bytes want = {
        0xFF, 0x09, 0,    16,   0x9F, 0x06, 0,    7, 0xA0, 0,
        0,    0x02, 0x77, 0x10, 0x10, 0x9F, 0x5A, 0, 1,    trantype == 2 ? uint8_t{1} : uint8_t{0}};
    EXPECT_EQ(out, want);
  }
}

// `type` and `cvm` are compared only when `answer` is 1, so their values in the failing rows have
// no effect.
struct ClessCase {
  const char* name;
  const char* icc;
  int answer;
  uint32_t type;
  uint32_t cvm;
  const char* icc_after;  // the result's "icc" afterwards ("" none)
  const char* trackdata;
};

TEST_F(TcpxEmvParams, ContactlessResultTags) {
  // FF0B carries the outcome: 0400 yields type 1 and 8000 yields type 0, the latter with cvm 8 in
  // the row that succeeds. For that row the track 2 tag 57 is turned into text: the D separator
  // becomes "=", the trailing F filler is dropped, and ";" and "?" are put around it.
  const ClessCase cases[] = {
      {"emv, no cvm bits, 9F34 constructed", "4F07A0000000031010FF0B020400FF18020000", 1, 1, 0,
       "4F07A0000000031010FF0B020400FF180200009F3403000000", ""},
      {"msd with online pin",
       "4F07A0000000031010FF0B028000FF180200005A0841111111111111115713"
       "4111111111111111D25121011234567890123F",
       1, 0, 8, "", ";4111111111111111=25121011234567890123?"},
      {"msd without track 2", "FF0B028000FF180200009F3403020000", 0, 0, 8, "", ""},
      {"missing FF18", "FF0B020400", 0, 1, 0, "", ""},
  };
  for (const ClessCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The call edits the dictionary it reads, adding and moving entries, so each case starts with
    // a new one holding just "icc".
    K_hash_dict_destroy(d_->result);
    d_->result = K_hash_dict_create(4, 0);
    K_hash_dict_insert(d_->result, "icc", c.icc);
    // 99 matches no expected value, so an output the call forgot to fill in shows up as a failure.
    uint32_t type = 99, cvm = 99;
    EXPECT_EQ(KD_tcpx_cless_process(d_, &type, &cvm), c.answer);
    if (c.answer == 1) {
      EXPECT_EQ(type, c.type);
      EXPECT_EQ(cvm, c.cvm);
    }
    const char* icc = K_hash_dict_get(d_->result, "icc");
    // An empty `icc_after` skips this comparison. That "icc" is really gone is checked below, and
    // only for the row with track data, where the tags move to "icc_nonemv".
    if (c.icc_after[0] != '\0') EXPECT_STREQ(icc, c.icc_after);
    const char* track = K_hash_dict_get(d_->result, "trackdata");
    if (c.trackdata[0] != '\0') {
      EXPECT_STREQ(track, c.trackdata);
      EXPECT_EQ(icc, nullptr);
      EXPECT_NE(K_hash_dict_get(d_->result, "icc_nonemv"), nullptr);
      EXPECT_STREQ(K_hash_dict_get(d_->result, "goonline"), "yes");
    }
  }
  // Clearing the pointer after the destroy keeps the device from holding a freed dictionary.
  K_hash_dict_destroy(d_->result);
  d_->result = nullptr;
}

// Both output pointers are null throughout, which the call must accept. In the first input FF18 is
// present but one byte long instead of two, and that gets the same error text as a missing tag.
TEST_F(TcpxEmvParams, ContactlessResultErrors) {
  d_->result = K_hash_dict_create(4, 0);
  K_hash_dict_insert(d_->result, "icc", "FF0B020400FF180100");
  EXPECT_EQ(KD_tcpx_cless_process(d_, nullptr, nullptr), 0);
  EXPECT_EQ(d_->result_code, KD_RESULT_DEVICE_ERROR);
  EXPECT_STREQ(K_hash_dict_get(d_->result, "error"),
               "contactless result tags (FF0B/FF18) missing or invalid length");
  // GG is not hex, so parsing itself fails. The same dictionary is reused, so the new "icc" and
  // the new error replace the earlier ones.
  K_hash_dict_insert(d_->result, "icc", "FF0B02GG00");
  EXPECT_EQ(KD_tcpx_cless_process(d_, nullptr, nullptr), 0);
  // Searching backwards from position 0 makes this a prefix test; the detail after the colon is
  // left open.
  EXPECT_EQ(std::string(K_hash_dict_get(d_->result, "error")).rfind("error parsing TLV tags: ", 0),
            0u);
  EXPECT_EQ(KD_tcpx_cless_process(nullptr, nullptr, nullptr), 0);
}

}  // namespace
