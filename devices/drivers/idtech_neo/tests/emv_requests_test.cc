// The payment requests' data: the start's form, head and tags by interfaces, reader and
// transaction type; the complete's host answer.

#include "drivers/idtech_neo/emv_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kbase/codec.hpp"

namespace {

using kd::neo::Model;
using kd::neo::Protocol;

// The expected strings are upper-case hex and are compared as text, so a change of letter case
// here would fail the comparisons.
std::string request_hex(const std::vector<uint8_t>& b) { return k::hex_encode(b, true); }

// The baseline request; each case changes the fields it is about. tm_year counts from 1900 and
// tm_mon from 0, so 124 and 2 mean March 2024. timeout_ms keeps its default, which shows up as hex
// 96, 150 seconds, in the expected data.
kd::neo::StartParams start_on_vp5300(uint32_t interfaces) {
  kd::neo::StartParams p;
  p.model = Model::kVP5300;
  p.protocol = Protocol::kNeo2;
  p.interfaces = interfaces;
  p.trantype = 1;
  p.amount = 1234;
  p.local.tm_year = 124;  // 2024-03-05 14:07:09
  p.local.tm_mon = 2;
  p.local.tm_mday = 5;
  p.local.tm_hour = 14;
  p.local.tm_min = 7;
  p.local.tm_sec = 9;
  return p;
}

// Tag, length, value: 9A with the 3 bytes 240305 and 9F21 with the 3 bytes 140709, the digits of
// the date and time set in start_on_vp5300.
constexpr const char* kStartDate = "9A032403059F2103140709";
// The amount 1234 becomes twelve digits in 6 bytes, padded with zeros on the left; 9F03 goes out
// as zeros.
constexpr const char* kAmounts = "9F02060000000012349F0306000000000000";
// The length byte 31 is 49: 8 one-byte tags, 19 two-byte tags and the three-byte DFEE23. Adding or
// dropping a tag changes that byte too.
constexpr const char* kReturnList =
    "DFEE1A314F578284959A9B9C5F245F2A9F029F039F069F099F109F1A9F1E9F409F279F339F349F359F369F379F"
    "399F419F6EDFEE23";

TEST(NeoStartRequest, FormHeadAndTagsByInterfacesAndReader) {
  struct FormCase {
    const char* name;
    kd::neo::StartParams p;
    uint16_t word;
    std::string data;
  };
  kd::neo::StartParams neo1 = start_on_vp5300(7);
  neo1.protocol = Protocol::kNeo1;
  neo1.model = Model::kVP3300BT;
  kd::neo::StartParams thirty = start_on_vp5300(4);
  thirty.timeout_ms = 30000;
  kd::neo::StartParams vp3350 = start_on_vp5300(4);
  vp3350.model = Model::kVP3350BT;
  // Interface bits are 1 swipe, 2 contact, 4 contactless. Contact without contactless takes
  // 0x6010; the other rows take 0x0240, whose timeout is a single byte of seconds. DFEF37 carries
  // the same choice with the contact and contactless bits changed over: 3 becomes 05, 4 becomes
  // 02, 7 stays 07. The return list goes along when contact is asked for, and contact alone has
  // neither DFEF37 nor DFEF3C.
  const FormCase cases[] = {
      {"contact and swipe", start_on_vp5300(3), 0x6010,
       std::string("010096000A") + kStartDate + "9C0100" + kAmounts + kReturnList +
           "DFEF370105DFEF3C03010060"},
      {"contact only", start_on_vp5300(2), 0x6010,
       std::string("010096000A") + kStartDate + "9C0100" + kAmounts + kReturnList},
      {"swipe only", start_on_vp5300(1), 0x0240,
       std::string("96") + kStartDate + "9C0100" + kAmounts + "DFEF370101DFEF3C03010060"},
      {"every interface", start_on_vp5300(7), 0x0240,
       std::string("96") + kStartDate + "9C0100" + kAmounts + kReturnList +
           "DFEF370107DFEF3C03010060"},
      {"NEO1: no date, DFEF37 or DFEF3C", neo1, 0x0240,
       std::string("96") + "9C0100" + kAmounts + kReturnList},
      {"a timeout of 30000 ms", thirty, 0x0240,
       std::string("1E") + kStartDate + "9C0100" + kAmounts + "DFEF370102DFEF3C03010060"},
      {"VP3350BT", vp3350, 0x0240,
       std::string("96") + kStartDate + "9C0100" + kAmounts + "DFEF370102DFEF3C03100060"},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    kd::neo::StartRequest r;
    ASSERT_TRUE(kd::neo::build_start(c.p, &r)) << r.error;
    EXPECT_EQ(r.command_word, c.word);
    EXPECT_EQ(request_hex(r.data), c.data);
  }
}

TEST(NeoStartRequest, TransactionTypesAndAmounts) {
  struct TrantypeCase {
    uint64_t trantype;
    const char* nine_c;  // null: refused with `error`
    const char* error;
  };
  // Types 2 and 6 give 20, the other accepted ones 00. 10 is accepted though 8 and 9 are not, so a
  // plain upper bound on the type would not do.
  const TrantypeCase cases[] = {
      {1, "9C0100", nullptr},
      {2, "9C0120", nullptr},
      {3, "9C0100", nullptr},
      {4, "9C0100", nullptr},
      {5, "9C0100", nullptr},
      {6, "9C0120", nullptr},
      {7, "9C0100", nullptr},
      {10, "9C0100", nullptr},
      {8, nullptr, "Unsupported transaction type"},
      {9, nullptr, "Unsupported transaction type"},
      {0, nullptr, "Missing transaction type"},
  };
  for (const TrantypeCase& c : cases) {
    SCOPED_TRACE(c.trantype);
    kd::neo::StartParams p = start_on_vp5300(4);
    p.trantype = c.trantype;
    kd::neo::StartRequest r;
    if (c.nine_c == nullptr) {
      EXPECT_FALSE(kd::neo::build_start(p, &r));
      // A refusal names the tag that could not be built and leaves no data that a caller might
      // send.
      EXPECT_EQ(r.failed_tag, "9C");
      EXPECT_EQ(r.error, c.error);
      EXPECT_TRUE(r.data.empty());
    } else {
      ASSERT_TRUE(kd::neo::build_start(p, &r));
      EXPECT_NE(request_hex(r.data).find(c.nine_c), std::string::npos);
    }
  }
  // Quick chip of 0 sends the placeholder; a begin's 0 (no quick chip) sends 0; no amount at
  // all counts as quick chip.
  kd::neo::StartParams quick = start_on_vp5300(4);
  quick.amount = 0;
  quick.quick_remove = true;
  quick.placeholder_amount = 123;
  kd::neo::StartRequest r;
  ASSERT_TRUE(kd::neo::build_start(quick, &r));
  EXPECT_NE(request_hex(r.data).find("9F0206000000000123"), std::string::npos);
  quick.quick_remove = false;
  ASSERT_TRUE(kd::neo::build_start(quick, &r));
  EXPECT_NE(request_hex(r.data).find("9F0206000000000000"), std::string::npos);
  quick.amount.reset();
  ASSERT_TRUE(kd::neo::build_start(quick, &r));
  EXPECT_NE(request_hex(r.data).find("9F0206000000000123"), std::string::npos);
  // No interface at all: the contactless form, and DFEF37 has nothing to say.
  kd::neo::StartParams none = start_on_vp5300(0);
  EXPECT_TRUE(kd::neo::build_start(none, &r));
}

TEST(NeoCompleteRequest, HostTagsOrNoHostResponse) {
  kd::neo::Tags host;
  host.set("8a", "3030");
  host.set("9f02", "000000001234");  // not the chip's
  host.set("91", "0102030405060708");
  std::vector<uint8_t> out;
  std::string error;
  ASSERT_TRUE(kd::neo::build_complete(host, false, &out, &error)) << error;
  // A leading 01, then 8A with its 2 bytes and 91 with its 8, 15 bytes in all; 9f02 is left out.
  EXPECT_EQ(request_hex(out), "018A02303091080102030405060708");
  // The same vector is passed again: its 15 bytes must be replaced by the single 00, not added to,
  // and the host's tags are ignored.
  ASSERT_TRUE(kd::neo::build_complete(host, true, &out, &error));
  EXPECT_EQ(request_hex(out), "00");
}

TEST(NeoCardTags, CvmResultsAndCurrency) {
  const std::string df52[] = {"00", "01", "02", "03", "04"};
  const char* want[] = {"1F0302", "1E0300", "020300", "040300", "3F0000"};
  // The value goes in by address so that a null pointer can stand for none, which gives the same
  // 3F0000 as 04.
  for (size_t i = 0; i < 5; ++i) EXPECT_STREQ(kd::neo::cvm_results(&df52[i]), want[i]);
  EXPECT_STREQ(kd::neo::cvm_results(nullptr), "3F0000");
  // An odd number of digits gets a zero in front, so that two digits fill each byte; four digits
  // stay as they are.
  EXPECT_EQ(kd::neo::even_digits("840"), "0840");
  EXPECT_EQ(kd::neo::even_digits("0978"), "0978");
}

}  // namespace
