// The MAC request without a key and the credentials of both Ingenico applications.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "drivers/ingenico_rba/tests/terminal_fixture.h"
#include "kdevices/kd_log.h"

namespace {

using rba_test::Callback;

// One row per application: the tests below run unchanged for each and take from it whatever
// differs.
struct SecApp {
  const char* name;
  KD_dev_type_t type;
  KD_conn_type_t conn;
  const char* app;
  const char* model;
  const char* version;
  size_t zeros;            // after "80.02" when no key is given
  // RBA asks for variables 14/4 and 14/5 and ends in FS; UPP also asks for 14/6 and ends without
  // one. The literals in the table are split because "\x1D4" would be read as a single hex escape.
  const char* credentials; // the 61. request of the credentials
  // The application's name and its major version in two digits: 2305 gives RBA23, 7.80.10 gives
  // UPP07.
  const char* e2e_ver;     // the "ver" of an E2E package for the terminal's version
  const char* e2e_wrong;   // one for another major version, and its refusal
  const char* e2e_refusal;
  bool mac_trace;  // mac_generate traces the sizes of its data
};

class IngenicoSecurity : public rba_test::RbaTerminal, public ::testing::WithParamInterface<SecApp> {
 protected:
  // The base set-up runs first, so that nothing it assigns can replace the row's type and
  // connection.
  void SetUp() override {
    RbaTerminal::SetUp();
    type_ = GetParam().type;
    conn_ = GetParam().conn;
  }
  // Returns void because ASSERT_EQ can only be used in a function that returns nothing.
  void open_terminal(const char* scenario = "") {
    rbasim::Facts f;
    f.app = GetParam().app;
    f.model = GetParam().model;
    f.version = GetParam().version;
    f.kernel = "90100";
    f.enc = "7";
    attach(f, scenario);
    ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
    // Marks the end of the opening exchange: payloads(opened_) then starts at the first message of
    // the operation under test.
    opened_ = frame_count();
  }
  Callback& credentials() {
    return run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_get_credentials(d, cb, a); });
  }
  size_t opened_ = 0;
  // A member, so that the text passed as c_str() stays valid beyond the lambda.
  std::string package_;
};

TEST_P(IngenicoSecurity, MacWithoutAKeyAsksForTheTerminalsOwn) {
  open_terminal();
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_macgen(d, "", "hello", false, cb, a);
  });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  ASSERT_FALSE(payloads(opened_).empty());
  // An empty key is sent as zeros, 24 for RBA and 40 for UPP, directly followed by the Base64 of
  // "hello".
  EXPECT_EQ(payloads(opened_).front(), "80.02" + std::string(GetParam().zeros, '0') + "aGVsbG8=");
}

TEST_P(IngenicoSecurity, CredentialsRequest) {
  open_terminal();
  credentials();
  ASSERT_FALSE(payloads(opened_).empty());
  // Only the request is compared here; UppCredentials below covers what becomes of the answer.
  EXPECT_EQ(payloads(opened_).front(), GetParam().credentials);
}

// Both packages are refused with the same result code, so only the error text tells which check
// stopped them. The right version gets as far as the list of missing pieces, where KEYID alone is
// found; the wrong one stops at the version.
TEST_P(IngenicoSecurity, E2ePackageMustNameTheApplicationAndItsMajorVersion) {
  open_terminal();
  const SecApp& a = GetParam();
  const struct {
    const char* ver;
    const char* error;
  } cases[] = {
      // The version passes: the refusal is the next check's.
      {a.e2e_ver,
       "E2E Package missing pieces: KEYID=found, SECURITY=missing, SECBINID=missing, "
       "SECBIN=missing, TERMID=missing"},
      {a.e2e_wrong, a.e2e_refusal},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.ver);
    package_ = std::string("keytype:IngenicoRSA|ver:") + k.ver + "|KEYID:K1";
    Callback& c = run([this](KD_dev_t* d, KD_op_cb_t cb, void* arg) {
      return KD_dev_load_e2e_keys(d, package_.c_str(), false, cb, arg);
    });
    EXPECT_EQ(c.result(), KD_RESULT_PARAMNOTSUPPORTED);
    EXPECT_EQ(c.value("error"), k.error);
  }
}

TEST_P(IngenicoSecurity, MacTraceGivesSizesNeverTheCardData) {
  open_terminal();
  // Logging must be on before the MAC request, or its trace would not be in the buffer.
  KD_dev_logging_enable_buffer(dev(), 0xFFFFFFFFu, 1 << 20, 0);
  run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_macgen(d, "",
                         "[{\"type\":\"account\",\"data\":\"4111111111111111\","
                         "\"masked\":\"411111******1111\",\"encrypted\":true}]",
                         true, cb, a);
  });
  char* text = KD_dev_logging_get_buffer(dev());
  const std::string log = text != nullptr ? text : "";
  // The caller owns the returned text and frees it, hence the copy into log first. A null text
  // becomes an empty log, and free accepts null.
  std::free(text);
  // 91 bytes of JSON; ':' + the masked account's 24 Base64 characters + ':'.
  const bool traced = log.find("MAC data formatted (enhanced): 91 bytes") != std::string::npos &&
                      log.find("MAC data encoded: 26 bytes") != std::string::npos;
  // This works in both directions: the sizes must appear for UPP and must be absent for RBA. For
  // UPP it also shows that the log was filled, so the search for the card number below has
  // something to look through.
  EXPECT_EQ(traced, GetParam().mac_trace) << log;
  EXPECT_EQ(log.find("4111111111111111"), std::string::npos);
}

// clang-format off
const SecApp kSecApps[] = {
    {"rba", KD_DEV_TYPE_INGENICO_RBA, KD_CONN_HID, "rba", "iSC250", "2305", 24,
     "61.14\x1D" "4\x1C" "14\x1D" "5\x1C", "RBA23", "RBA22",
     "E2E Incorrect RBA version (RBA22)", false},
    {"upp", KD_DEV_TYPE_INGENICO_UPP, KD_CONN_IP, "upp", "L5000", "7.80.10", 40,
     "61.14\x1D" "4\x1C" "14\x1D" "5\x1C" "14\x1D" "6", "UPP07", "UPP05",
     "E2E Incorrect UPP version (UPP05)", true},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Apps, IngenicoSecurity, ::testing::ValuesIn(kSecApps),
                         [](const auto& info) { return std::string(info.param.name); });

// Not parameterized: these cases depend on variable 14/6, which the RBA request does not ask for.
class UppCredentials : public rba_test::RbaTerminal {
 protected:
  void SetUp() override {
    RbaTerminal::SetUp();
    type_ = KD_DEV_TYPE_INGENICO_UPP;
    conn_ = KD_CONN_IP;
  }
};

// Variable 14/4 is reported as the API key's id or as the user name, depending on the other two:
// with 14/5 empty and 14/6 set it is an id, with 14/5 set and 14/6 empty a user. When the terminal
// refuses the read, the operation still succeeds but returns no keys, even though a user is
// stored.
TEST_F(UppCredentials, ApiKeyOrUserAndOnlyWhatTheTerminalHolds) {
  const struct {
    const char* name;
    const char* v4;
    const char* v5;
    const char* v6;
    const char* scenario;
    std::map<std::string, std::string> keys;  // all the result holds
  } cases[] = {
      {"an API key", "ID1", "", "SECRET", "",
       {{"auth_apikey_id", "ID1"}, {"auth_apikey_secret", "SECRET"}}},
      {"a user", "USER", "PASS", "", "", {{"password", "PASS"}, {"username", "USER"}}},
      {"a refused read", "USER", "PASS", "", "[rule r]\non = 61.14\nreply = 61.9\n", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    attach(rba_test::lane5000(), k.scenario);
    // The variables are set before the open, so they are in place when the credentials are read.
    term().preset("14/4", k.v4);
    term().preset("14/5", k.v5);
    term().preset("14/6", k.v6);
    ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
    Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_get_credentials(d, cb, a); });
    EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
    // Compares the whole map, so an extra or empty key fails as surely as a missing one.
    EXPECT_EQ(c.kv(), k.keys);
    EXPECT_EQ(close(), KD_RESULT_SUCCESS);
    // Each case ends by destroying its device, so the next attach starts with a new terminal and
    // none of the previous variables or rules.
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
  }
}

}  // namespace
