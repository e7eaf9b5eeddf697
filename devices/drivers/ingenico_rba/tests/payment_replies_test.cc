// The PIN entry replies and the host's answer to the kernel, as case tables.

#include <gtest/gtest.h>

#include <string>

#include "drivers/ingenico_rba/payment_replies.h"

namespace {

using kd::rba::PinReply;

TEST(RbaPinReply, EncryptedEntry) {
  // The body is a status character and the data behind it; dukpt tells the reader whether a key
  // serial number has to follow the PIN block.
  struct Case {
    const char* body;
    bool dukpt;
    KD_result_t code;
    const char* text;
    const char* pin;
    const char* ksn;
  };
  // In the first row status 0 is followed by sixteen digits of PIN block, the padding FFFF, which
  // is dropped in either case, and the key serial number. With dukpt a block without a serial
  // number fails, and so does a serial number without a block. Without dukpt the data must be the
  // sixteen digits: 32 are refused.
  const Case cases[] = {
      {"01234567890ABCDEFFFFF9876543210E00001", true, KD_RESULT_SUCCESS, "", "1234567890ABCDEF",
       "9876543210E00001"},
      {"01234567890ABCDEFffff9876543210E00001", true, KD_RESULT_SUCCESS, "", "1234567890ABCDEF",
       "9876543210E00001"},
      // A key serial number without the FFFF stays whole.
      {"01234567890ABCDEF12349876543210E00001", true, KD_RESULT_SUCCESS, "", "1234567890ABCDEF",
       "12349876543210E00001"},
      {"01234567890ABCDEF", false, KD_RESULT_SUCCESS, "", "1234567890ABCDEF", ""},
      {"0FFFF9876543210E00001", true, KD_RESULT_DEVICE_ERROR, "Could not parse pin", "", ""},
      {"01234567890ABCDEF", true, KD_RESULT_DEVICE_ERROR, "Could not parse pin", "", ""},
      {"00123456789ABCDEF0123456789ABCDEF", false, KD_RESULT_DEVICE_ERROR, "Could not parse pin", "", ""},
      {"0", false, KD_RESULT_DEVICE_ERROR, "Could not parse pin", "", ""},
      {"1", true, KD_RESULT_CANCEL, "Canceled", "", ""},
      {"3", true, KD_RESULT_GENERICFAIL, "PIN key not loaded", "", ""},
      {"7", false, KD_RESULT_DEVICE_ERROR, "Account mismatch", "", ""},
      {"5", true, KD_RESULT_DEVICE_ERROR, "Bad response (5)", "", ""},
      {"X", true, KD_RESULT_DEVICE_ERROR, "Could not parse response", "", ""},
      {"", false, KD_RESULT_DEVICE_ERROR, "Could not parse response", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body) + (c.dukpt ? " dukpt" : " ms"));
    const PinReply r = kd::rba::read_pin_reply(c.body, c.dukpt);
    // A reply that is not a success must also leave the PIN and the key serial number empty.
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.pin, c.pin);
    EXPECT_EQ(r.ksn, c.ksn);
  }
}

TEST(RbaPinReply, SecurityCodeKeepsTheDigitsAsKeyed) {
  struct Case {
    const char* body;
    KD_result_t code;
    const char* text;
    const char* pin;
  };
  // Leading zeros are kept, so "00123" gives "0123". Twenty digits still pass and twenty-one do
  // not; a letter or no digit at all is refused. An unknown status X is named in the text here,
  // while the PIN reader above cannot parse it.
  const Case cases[] = {
      {"00123", KD_RESULT_SUCCESS, "", "0123"},
      {"012345678901234567890", KD_RESULT_SUCCESS, "", "12345678901234567890"},
      {"0123456789012345678901", KD_RESULT_DEVICE_ERROR, "Could not determine pin", ""},
      {"012a", KD_RESULT_DEVICE_ERROR, "Could not determine pin", ""},
      {"0", KD_RESULT_DEVICE_ERROR, "Could not determine pin", ""},
      {"1", KD_RESULT_CANCEL, "Canceled", ""},
      {"X", KD_RESULT_DEVICE_ERROR, "Bad response (X)", ""},
      {"", KD_RESULT_DEVICE_ERROR, "Could not parse response", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const PinReply r = kd::rba::read_seccode_reply(c.body);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.pin, c.pin);
  }
}

TEST(RbaHostResponse, TagsForTheKernel) {
  struct Case {
    const char* host;
    bool no_host_response;
    bool ok;
    const char* out;  // the tags, or the failure text
  };
  // The host data is tag, length and value in hex: 8A, 02, 3030 becomes T8A:02:h3030. Tag 8A goes
  // first even when the host sent 91 before it, and 9F27 is left out. Without a host response 8A
  // is 5A33, whatever the host text holds. Empty data is accepted, but data that lacks 8A is not.
  const Case cases[] = {
      {"8A023030", false, true, "T8A:02:h3030"},
      {"8A023535", false, true, "T8A:02:h3035"},
      {"910A0102030405060708090A8A023030", false, true,
       "T8A:02:h3030\x1CT91:0A:h0102030405060708090A"},
      {"8A0230309F270100", false, true, "T8A:02:h3030"},
      {"", false, true, ""},
      {"8A023030", true, true, "T8A:02:h5A33"},
      {"", true, true, "T8A:02:h5A33"},
      {"9F270100", false, false, "required tag (8A) not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::string tags;
    std::string err;
    EXPECT_EQ(kd::rba::host_response_tags(c.host, c.no_host_response, &tags, &err), c.ok);
    // The two outputs share one column, and the expected outcome decides which of them is
    // compared.
    EXPECT_EQ(c.ok ? tags : err, c.out);
  }
  std::string tags;
  std::string err;
  // The length announces two bytes and none follow. The wording of the error is left open, but
  // there has to be one.
  EXPECT_FALSE(kd::rba::host_response_tags("8A02", false, &tags, &err));
  EXPECT_FALSE(err.empty());
}

}  // namespace
