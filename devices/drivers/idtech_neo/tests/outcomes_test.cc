// The NEO transaction outcomes: attribution bytes, DFEE25 and DFEE02 codes, as case tables.

#include "drivers/idtech_neo/outcomes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kd::neo::Outcome;
using kd::neo::Tags;

// Builds a tag set with one entry, which is enough because each outcome below is decided by a
// single tag.
Tags reader(const char* tag, const char* value) {
  Tags t;
  t.set(tag, value);
  return t;
}

// The byte is read as bits: 0x08 swipe, 0x01 contactless, 0x10 MSD and 0x02 TDES only. 0x11 is
// therefore contactless with MSD. With neither the swipe nor the contactless bit set, the read
// counts as contact chip.
TEST(NeoOutcomes, AttributionByte) {
  struct Case {
    uint8_t byte;
    // 1 is swipe, 2 is contact and 4 is contactless, the same numbers check_result takes as its
    // first argument.
    uint32_t iface;
    bool msd;
    bool tdes;
    const char* text;
  };
  const Case cases[] = {
      {0x08, 1, false, false, "Swipe MSR Transaction"},
      {0x09, 1, false, false, "Swipe MSR Transaction"},  // swipe wins over contactless
      {0x01, 4, false, false, "Contactless EMV Transaction"},
      {0x11, 4, true, false, "Contactless MSD Transaction"},
      {0x00, 2, false, false, "Contact Chip Transaction"},
      {0x02, 2, false, true, "Contact Chip Transaction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byte);
    const kd::neo::Attribution a = kd::neo::read_attribution(c.byte);
    EXPECT_EQ(a.card_interface, c.iface);
    EXPECT_EQ(a.msd, c.msd);
    EXPECT_EQ(a.tdes_only, c.tdes);
    EXPECT_STREQ(a.text, c.text);
  }
}

// Swipe and contact reads are judged by DFEE25, four hex characters. A missing or malformed value
// fails the transaction, so a reply without a result cannot pass as a payment.
TEST(NeoOutcomes, EmvResultCodesOfSwipeAndContactReads) {
  struct Case {
    const char* name;
    Tags tags;
    bool pass;
    KD_result_t code;
    uint32_t status;
    const char* error;
    // The code after masking, or 0 when the tag is missing or cannot be read. 0 alone therefore
    // does not tell what happened; the error does.
    uint16_t emv_code;
  };
  // The two bits dropped are the low ones of the high byte: 0x0302 without 0x0300 is 0x0002, which
  // passes. 0x3002 has neither bit set, so it stays whole and is looked up as a chip failure.
  const Case cases[] = {
      {"start success", reader("dfee25", "0010"), true, KD_RESULT_NONE, 0, "", 0x0010},
      {"declined", reader("dfee25", "0003"), false, KD_RESULT_DECLINE, 0, "Declined", 0x0003},
      {"two low bits dropped", reader("dfee25", "0302"), true, KD_RESULT_NONE, 0, "", 0x0002},
      {"chip failure", reader("dfee25", "3002"), false, KD_RESULT_FAILURE_ICC, 11,
       "Failure reading chip", 0x3002},
      {"tap failure keeps its blanks", reader("dfee25", "007E"), false, KD_RESULT_FAILURE_CLESS, 10,
       "Tap failure     ", 0x007E},
      {"unknown code", reader("dfee25", "4444"), false, KD_RESULT_GENERICFAIL, 0, "Generic failure",
       0x4444},
      {"missing", Tags(), false, KD_RESULT_GENERICFAIL, 0,
       "Transaction failed: Missing EMV result code", 0},
      {"three characters", reader("dfee25", "001"), false, KD_RESULT_GENERICFAIL, 0,
       "Transaction failed: Invalid EMV result code (001)", 0},
      {"not hex", reader("dfee25", "00ZZ"), false, KD_RESULT_GENERICFAIL, 0,
       "Transaction failed: Error decoding EMV result code", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = kd::neo::check_result(2, c.tags, false, 1);
    EXPECT_EQ(o.pass, c.pass);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.emv_code, c.emv_code);
  }
  // A swipe with code 0007 passes and is marked as a fallback from chip. The tag name is in upper
  // case here and in lower case above, and both must be found.
  const Outcome fallback = kd::neo::check_result(1, reader("DFEE25", "0007"), false, 1);
  EXPECT_TRUE(fallback.pass);
  EXPECT_TRUE(fallback.emv_fallback);
}

// DFEE02 is four bytes: the error code, two bytes of APDU status and the RF state. 206A8200 is
// code 20 with status 6A82, hence file not found. A status of 9000 explains nothing, so the
// general tap failure is reported. FFEE1F is used when DFEE02 is absent.
TEST(NeoOutcomes, ErrorCodesOfContactlessReads) {
  struct Case {
    const char* name;
    Tags tags;
    bool mastercard;
    // 1 is a purchase and 2 is a refund. It matters for code 42 from a Mastercard, which passes on
    // a refund only.
    uint32_t trantype;
    bool pass;
    KD_result_t code;
    uint32_t status;
    const char* error;
  };
  // Pass and code are separate answers, and a caller has to go by pass. Code 42 on a Mastercard
  // refund passes while the result code still says declined by card, and code 23 fails while the
  // result code stays at none. Unlike DFEE25, a missing error tag means success here.
  const Case cases[] = {
      {"no error code data", Tags(), false, 1, true, KD_RESULT_NONE, 0, ""},
      {"two cards", reader("dfee02", "21000000"), false, 1, false, KD_RESULT_FAILURE_CLESS_2PCARD,
       10, "Transaction failed: Multiple cards detected"},
      {"an APDU status", reader("dfee02", "206A8200"), false, 1, false, KD_RESULT_FAILURE_CLESS, 0,
       "Transaction failed: File not found"},
      {"an APDU status that says nothing", reader("dfee02", "20900000"), false, 1, false,
       KD_RESULT_FAILURE_CLESS, 0, "Transaction failed: Tap failure"},
      {"FFEE1F when DFEE02 is absent", reader("ffee1f", "26000000"), false, 1, false,
       KD_RESULT_EXPIRED, 8, "Transaction failed: Card expired"},
      {"the card's decline", reader("dfee02", "42000000"), false, 1, false, KD_RESULT_CARDDECLINE,
       0, "Transaction failed: Transaction declined by card"},
      {"the card's decline on a Mastercard purchase", reader("dfee02", "42000000"), true, 1, false,
       KD_RESULT_CARDDECLINE, 0, "Transaction failed: Transaction declined by card"},
      {"the card's decline on a Mastercard refund", reader("dfee02", "42000000"), true, 2, true,
       KD_RESULT_CARDDECLINE, 0, ""},
      {"the reader's cancel", reader("dfee02", "2C000000"), false, 1, false, KD_RESULT_CANCEL, 0,
       "Transaction failed: Transaction canceled"},
      {"code 0x23 keeps the result code", reader("dfee02", "23000000"), false, 1, false,
       KD_RESULT_NONE, 0, "Transaction failed: Tap failure"},
      {"not four bytes", reader("dfee02", "210000"), false, 1, false, KD_RESULT_GENERICFAIL, 0,
       "Transaction failed: Invalid error code data, unknown error"},
      {"an unknown code", reader("dfee02", "77000000"), false, 1, false, KD_RESULT_FAILURE_CLESS, 0,
       "Transaction failed: Unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 4 selects the contactless path, which reads the error code tags and not DFEE25.
    const Outcome o = kd::neo::check_result(4, c.tags, c.mastercard, c.trantype);
    EXPECT_EQ(o.pass, c.pass);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.error, c.error);
  }
  // The flag lets a caller tell this accepted decline from an ordinary approval.
  EXPECT_TRUE(kd::neo::check_result(4, reader("dfee02", "42000000"), true, 2).mc_refund_aac);
}

TEST(NeoOutcomes, RfStateIsLogged) {
  // The last byte, 05, is the RF state that has to be logged as GEN AC.
  const Outcome o = kd::neo::check_result(4, reader("dfee02", "24000005"), false, 1);
  bool seen = false;
  for (const auto& [level, text] : o.log) seen = seen || text == "RF State: GEN AC";
  EXPECT_TRUE(seen);
}

}  // namespace
