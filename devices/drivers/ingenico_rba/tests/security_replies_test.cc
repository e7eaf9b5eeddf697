// The readers of the MAC, E2E identifier and credential replies.

#include <gtest/gtest.h>

#include <string>

#include "drivers/ingenico_rba/security_replies.h"

namespace {

using namespace kd::rba;

// Feeds literal reply bodies to the driver's parsing functions and compares what they return, with
// no device or connection involved. Each table is walked by one test, and a row pairs a body with
// the result or failure it must give. The bodies share a shape: a leading status character decides
// whether the rest is read at all, and the rows then vary the rest with short, overlong, reordered
// and missing parts. The cases are independent, so rows can be added in any order.
struct MacCase {
  const char* body;
  KD_result_t code;
  const char* text;  // the failure, or the MAC on success
  const char* ksn;
};
// A body is read as a status character, eight characters of MAC and, after a colon, the KSN.
// "0A1B2C3D4:FFFF" gives status 0, MAC A1B2C3D4 and KSN FFFF; with a semicolon instead of the
// colon the KSN stays empty. Other digits become failures that quote the digit, while a character
// such as X counts as unreadable.
const MacCase kMacGenerate[] = {
    {"0A1B2C3D4:FFFF9876543210E00001", KD_RESULT_SUCCESS, "A1B2C3D4", "FFFF9876543210E00001"},
    {"0A1B2C3D4", KD_RESULT_SUCCESS, "A1B2C3D4", ""},
    {"0A1B2C3D4;FFFF9876543210E00001", KD_RESULT_SUCCESS, "A1B2C3D4", ""},
    {"0A1B2C3D4:FFFF", KD_RESULT_SUCCESS, "A1B2C3D4", "FFFF"},
    // A short MAC is no answer, not an empty success.
    {"0A1B2C3", KD_RESULT_DEVICE_ERROR, "Could not parse response", ""},
    {"0", KD_RESULT_DEVICE_ERROR, "Could not parse response", ""},
    {"", KD_RESULT_DEVICE_ERROR, "Could not parse response", ""},
    {"X", KD_RESULT_DEVICE_ERROR, "Could not parse response", ""},
    {"1", KD_RESULT_DEVICE_ERROR, "MAC Generate Failure (1)", ""},
    {"9", KD_RESULT_DEVICE_ERROR, "Security Application Failure (9)", ""},
    {"4A1B2C3D4", KD_RESULT_DEVICE_ERROR, "Invalid response (4)", ""},
};

TEST(RbaMacReplies, GenerateReadsTheMacTheKsnOrTheTerminalsFailure) {
  for (const MacCase& c : kMacGenerate) {
    SCOPED_TRACE(c.body);
    const MacReply r = read_mac_generate(c.body);
    EXPECT_EQ(r.fail.code, c.code);
    // On failure only the code and the text are compared; the ksn column of those rows is not
    // used.
    if (c.code == KD_RESULT_SUCCESS) {
      EXPECT_EQ(r.fail.text, "");
      EXPECT_EQ(r.mac, c.text);
      EXPECT_EQ(r.ksn, c.ksn);
    } else {
      EXPECT_EQ(r.fail.text, c.text);
    }
  }
}

// body is the terminal's reply and expected is the MAC the caller wants confirmed. text is empty
// on success.
struct VerifyCase {
  const char* body;
  const char* expected;
  KD_result_t code;
  const char* text;
};
// A mismatch has its own result code, apart from the device errors for an unreadable or failing
// reply. Both sides must be eight characters long: "0A1B2C3" against "A1B2C3" agrees in all six
// characters and still fails, and so does an expected MAC with one character too many.
const VerifyCase kMacVerify[] = {
    {"0A1B2C3D4", "A1B2C3D4", KD_RESULT_SUCCESS, ""},
    {"0A1B2C3D4", "a1b2c3d4", KD_RESULT_SUCCESS, ""},
    {"0a1b2c3d4", "A1B2C3D4", KD_RESULT_SUCCESS, ""},
    {"0A1B2C3D4", "A1B2C3D5", KD_RESULT_MACFAILURE, "given MAC did not match given data"},
    {"0A1B2C3D4", "A1B2C3D", KD_RESULT_MACFAILURE, "given MAC did not match given data"},
    {"0A1B2C3D4", "A1B2C3D4X", KD_RESULT_MACFAILURE, "given MAC did not match given data"},
    {"0A1B2C3", "A1B2C3", KD_RESULT_MACFAILURE, "given MAC did not match given data"},
    // '@' and '`' differ by the case bit but are no letters.
    {"0A1B2C3D@", "A1B2C3D`", KD_RESULT_MACFAILURE, "given MAC did not match given data"},
    {"", "A1B2C3D4", KD_RESULT_DEVICE_ERROR, "Could not parse response"},
    {"1", "A1B2C3D4", KD_RESULT_DEVICE_ERROR, "MAC Verification Failure (1)"},
    {"9", "A1B2C3D4", KD_RESULT_DEVICE_ERROR, "Security Application Failure (9)"},
    {"3", "A1B2C3D4", KD_RESULT_DEVICE_ERROR, "Invalid response (3)"},
};

TEST(RbaMacReplies, VerifyComparesEightCharactersWithoutRegardToCase) {
  for (const VerifyCase& c : kMacVerify) {
    // Both values go into the trace because the same body stands in several rows and would not
    // identify the case alone.
    SCOPED_TRACE(std::string(c.body) + " / " + c.expected);
    const Failure f = read_mac_verify(c.body, c.expected);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.text, c.text);
  }
}

// exact chooses between comparing the whole value and accepting a value that merely starts with
// the wanted text; holds is the answer expected.
struct VariableCase {
  const char* body;
  uint64_t group;
  uint64_t index;
  const char* value;
  bool exact;
  bool holds;
};
// The body is a status 2, then group, index and value separated by 0x1D, so "291" is status 2 and
// group 91. Numbers compare by value: 0091 matches 91. With exact set, "000012345" and "1234" both
// fail against "00001234", though a closing 0x1C is tolerated. The literals are split after each
// \x1d because a hex escape would otherwise swallow the digits that follow it.
const VariableCase kVariables[] = {
    {"291\x1d" "15\x1d" "K1", 91, 15, "K1", false, true},
    {"20091\x1d" "0015\x1d" "K1", 91, 15, "K1", false, true},
    {"291\x1d" "15\x1d" "K1-OLD", 91, 15, "K1", false, true},  // a prefix is enough
    {"291\x1d" "15\x1d" "k1", 91, 15, "K1", false, false},
    {"291\x1d" "15\x1d", 91, 15, "K1", false, false},
    {"292\x1d" "15\x1d" "K1", 91, 15, "K1", false, false},
    {"291\x1d" "2\x1d" "K1", 91, 15, "K1", false, false},
    {"191\x1d" "15\x1d" "K1", 91, 15, "K1", false, false},
    {"", 91, 15, "K1", false, false},
    {"291", 91, 15, "K1", false, false},
    {"24\x1d" "13\x1d" "00001234", 4, 13, "00001234", true, true},
    {"24\x1d" "13\x1d" "00001234\x1c", 4, 13, "00001234", true, true},
    {"24\x1d" "13\x1d" "000012345", 4, 13, "00001234", true, false},
    {"24\x1d" "13\x1d" "1234", 4, 13, "00001234", true, false},
};

TEST(RbaE2eReplies, VariableHoldsTheValueOnlyForItsOwnGroupAndIndex) {
  for (const VariableCase& c : kVariables) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(variable_holds(c.body, c.group, c.index, c.value, c.exact), c.holds);
  }
}

// username and password are the expected results; an empty string means that the reply did not
// supply that value.
struct CredentialCase {
  const char* body;
  const char* username;
  const char* password;
};
// After the status come entries of group, index and value, divided by 0x1C. They may arrive in
// either order, and a value ends at the next 0x1D, so USER followed by 0x1D and X gives USER.
// Index 44 must not be taken for index 4, and under status 3 nothing is read even though the
// entries are well formed.
const CredentialCase kCredentials[] = {
    {"214\x1d" "4\x1d" "USER\x1c" "14\x1d" "5\x1d" "PW", "USER", "PW"},
    {"214\x1d" "5\x1d" "PW\x1c" "14\x1d" "4\x1d" "USER", "USER", "PW"},
    {"214\x1d" "4\x1d" "USER\x1d" "X\x1c" "14\x1d" "5\x1d", "USER", ""},
    {"214\x1d" "4\x1d" "USER", "USER", ""},
    {"2", "", ""},
    {"314\x1d" "4\x1d" "USER\x1c" "14\x1d" "5\x1d" "PW", "", ""},
    {"", "", ""},
    {"214\x1d" "44\x1d" "USER", "", ""},
};

TEST(RbaCredentialReplies, ReadsIndexesFourAndFiveOfGroupFourteen) {
  for (const CredentialCase& c : kCredentials) {
    SCOPED_TRACE(c.body);
    // Both start with a value no row expects, so the rows expecting an empty string prove that the
    // reader overwrites what the caller had there.
    std::string user = "x";
    std::string pw = "x";
    read_credentials(c.body, &user, &pw);
    EXPECT_EQ(user, c.username);
    EXPECT_EQ(pw, c.password);
  }
}

}  // namespace
