// The security operations against the in-process terminal on the virtual clock: MAC generate
// and verify, the E2E key package load and the credentials read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/tests/terminal_fixture.h"
#include "kbase/store.h"

namespace {

using rba_test::Callback;
using rba_test::isc250;
using Lines = std::vector<std::string>;

constexpr char kSecFs = 0x1C;
constexpr char kSecGs = 0x1D;

// The two key files of the package below, and their Base64 texts.
const std::string kSecurity("\x1f\x8b\x08\x00SECURITY\x02\x03\xff\x1c", 16);
// The explicit length is needed because the fourth byte is zero: built from a plain C string, the
// text would stop after three bytes. The count is 4 + 6 + 2 = 12 here and 4 + 8 + 4 = 16 for
// kSecurity, so a change to either literal must change its number too.
const std::string kSecbin("\x1f\x8b\x08\x00SECBIN\x1d\x00", 12);
const std::string kPackage =
    "keytype:IngenicoRSA|ver:RBA23|KEYID:K1|SECURITY:H4sIAFNFQ1VSSVRZAgP/HA==|SECBINID:S1|"
    "SECBIN:H4sIAFNFQ0JJTh0A|TERMID:1234";

// Nesting gives the three-part settings write: join_gs(join_gs("60.4", "13"), "00001234") is 60.4,
// GS, 13, GS, 00001234.
std::string join_gs(const std::string& a, const std::string& b) { return a + kSecGs + b; }

// Drives the public KD_dev_* calls against the simulated terminal and judges them three ways: by
// the callback's result, by the messages sent since from_, and by what is left in the device's
// state store.
class RbaSecurity : public rba_test::RbaTerminal {
 protected:
  // Notes the frame count after the open, so sent() leaves out the traffic of the open itself. The
  // ASSERT leaves just this helper when it fails; the calling test carries on, with from_ still 0.
  void opened(rbasim::Facts facts = isc250(), const char* scenario = "") {
    attach(facts, scenario);
    ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
    from_ = frame_count();
  }
  Lines sent() { return payloads(from_); }
  // The sent messages without the 62. chunks, which stand as one line per file name.
  Lines sent_by_file() {
    // Folds an upload into one line, so the expectations don't depend on how many chunks a file
    // needs. Messages other than 62. are kept whole and in order, which lets a test check where
    // the uploads fall between the reads and writes.
    Lines out;
    for (const std::string& p : sent()) {
      if (p.rfind("62.", 0) != 0) {
        out.push_back(p);
      } else if (p[3] == '0' || p[3] == '1') {
        // The file name starts at offset 13 and runs to the first FS. A chunk with another
        // character than 0 or 1 at index 3 adds no line.
        out.push_back("62. " + p.substr(13, p.find(kSecFs) - 13));
      }
    }
    return out;
  }
  bool stored(uint64_t key) { return K_store_exists(dev()->state, key); }
  // Keeps the package in the fixture because the driver is handed a bare pointer to its text: the
  // pointer stays valid after this method returns, until the next e2e() assigns package_ again.
  Callback& e2e(const std::string& package, bool reload = false) {
    package_ = package;
    reload_ = reload;
    return run([this](KD_dev_t* d, KD_op_cb_t cb, void* a) {
      return KD_dev_load_e2e_keys(d, package_.c_str(), reload_, cb, a);
    });
  }
  void mac_failures(const char* mode, const char* generate, const char* verify);
  // Index of the first frame that sent() and sent_by_file() report. A test that makes several
  // calls moves it to frame_count() before the next one, to look at that call's messages alone.
  size_t from_ = 0;
  std::string package_;
  bool reload_ = false;
};

rbasim::Facts with_mac(const char* mode) {
  rbasim::Facts f = isc250();
  f.mac = mode;
  return f;
}

TEST_F(RbaSecurity, MacGenerateWithTheTerminalsKeyGivesMacAndKsnAndForgetsTheData) {
  opened();
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_macgen(d, "", "hello", false, cb, a);
  });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(c.value("mac"), "A1B2C3D4");
  EXPECT_EQ(c.value("mac_ksn"), "FFFF9876543210E00001");
  // The data travels as Base64 at the end of the message: hello becomes aGVsbG8=.
  EXPECT_EQ(sent(), (Lines{"80.02000000000000000000000000aGVsbG8="}));
  for (uint64_t key : {kd::rba::kMacKey, kd::rba::kMacData, kd::rba::kMacValue}) {
    EXPECT_FALSE(stored(key)) << key;
  }
}

// The simulated terminal's MAC for this data is A1B2C3D4, as the generate test shows. The same
// digits in lower case must pass, and a change of the last digit from 4 to 5 must fail.
TEST_F(RbaSecurity, MacVerifyIgnoresLetterCaseAndReportsAMismatch) {
  opened();
  Callback& ok = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_macverify(d, "0123456789ABCDEF", "hello", "a1b2c3d4", cb, a);
  });
  EXPECT_EQ(ok.result(), KD_RESULT_SUCCESS);
  // After 81. come 01, the 16 characters of the given key and the Base64 of the data. The MAC to
  // compare with is not in the message, so the comparison happens on the driver's side.
  EXPECT_EQ(sent(), (Lines{"81.010123456789ABCDEFaGVsbG8="}));
  Callback& bad = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_macverify(d, "", "hello", "a1b2c3d5", cb, a);
  });
  // A mismatch has its own code, apart from the DEVICE_ERROR that mac_failures() expects when the
  // terminal reports that the operation itself failed.
  EXPECT_EQ(bad.result(), KD_RESULT_MACFAILURE);
  EXPECT_EQ(bad.value("error"), "given MAC did not match given data");
  EXPECT_FALSE(stored(kd::rba::kMacValue));
}

// The terminal's failure of both MAC operations; the key is forgotten all the same.
void RbaSecurity::mac_failures(const char* mode, const char* generate, const char* verify) {
  // One open serves both operations, so the verify also shows that the device still takes a
  // request after the failed generate.
  opened(with_mac(mode));
  Callback& g = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_macgen(d, "0123456789ABCDEF", "hello", false, cb, a);
  });
  EXPECT_EQ(g.result(), KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(g.value("error"), generate);
  EXPECT_FALSE(stored(kd::rba::kMacKey));
  Callback& v = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_macverify(d, "0123456789ABCDEF", "hello", "A1B2C3D4", cb, a);
  });
  EXPECT_EQ(v.result(), KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(v.value("error"), verify);
  EXPECT_FALSE(stored(kd::rba::kMacData));
}

// With fail1 the error text names the operation, so generate and verify expect different words.
TEST_F(RbaSecurity, MacFailureOneIsTheOperationsOwnFailure) {
  mac_failures("fail1", "MAC Generate Failure (1)", "MAC Verification Failure (1)");
}

// With fail9 both operations give the same text, because the failure is not tied to the one that
// was asked for.
TEST_F(RbaSecurity, MacFailureNineIsTheSecurityApplications) {
  mac_failures("fail9", "Security Application Failure (9)", "Security Application Failure (9)");
}

// The scenario rule makes the terminal swallow the 80. request, so the driver's own timer has to
// end the operation. The key must leave the store on this path too, where no reply arrives to
// trigger the cleanup.
TEST_F(RbaSecurity, SilentMacRequestEndsTimeoutAt5000AndForgetsTheKey) {
  opened(isc250(), "[rule silent]\non = 80.\nact = silent\n");
  // Taken after the open, so the time spent there is not counted. The virtual clock is what allows
  // the exact comparison with 5000 below.
  const int64_t start = clock.now_ms();
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_macgen(d, "0123456789ABCDEF", "hello", false, cb, a);
  });
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(c.time_ms() - start, 5000);
  EXPECT_FALSE(stored(kd::rba::kMacKey));
}

TEST_F(RbaSecurity, E2eLoadOnTransArmorTerminalUploadsBothFilesAndStoresTheTermid) {
  rbasim::Facts f = isc250();
  // With this value the driver reads 91/15 before it decides about the key file. The default facts
  // skip that read, as the reload test further down shows.
  f.enc = "10";
  opened(f);
  Callback& c = e2e(kPackage);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // The order is read, then upload or write, for each piece: 91/15 before SECURITY, 92/2 before
  // SECBIN, 4/13 before the 60. write. Nothing is preset here, so no read matches the package and
  // each one is followed by its change. TERMID 1234 is padded with zeros to eight digits,
  // 00001234. The successful loads in these tests show two 00.0000 when they include the 60. write
  // and one when they don't.
  EXPECT_EQ(sent_by_file(), (Lines{join_gs("61.0091", "0015"), "62. SECURITY.PGZ", join_gs("61.0092", "0002"),
                                   "62. SECBIN.PGZ", join_gs("61.0004", "0013"),
                                   join_gs(join_gs("60.4", "13"), "00001234"), "00.0000", "00.0000",
                                   std::string("24.MSG.K3Z") + kSecFs + "TPROMPTLINE1,LOADING..."}));
  // The terminal must end up with the decoded bytes, not the Base64 text of the package, including
  // the zero byte and the control bytes inside.
  EXPECT_EQ(term().files().at("SECURITY.PGZ"), std::vector<uint8_t>(kSecurity.begin(), kSecurity.end()));
  EXPECT_EQ(term().files().at("SECBIN.PGZ"), std::vector<uint8_t>(kSecbin.begin(), kSecbin.end()));
  EXPECT_EQ(term().config().at("4/13"), "00001234");
  // A finished load moves this from 2 to 3; the refused and failed loads below check that it stays
  // 2.
  EXPECT_EQ(kd::rba::data(dev())->encryption, 3u);
  EXPECT_EQ(dev()->needs_reboot, 1);
  EXPECT_FALSE(stored(kd::rba::kE2eKeys));
}

TEST_F(RbaSecurity, E2eLoadOfAPackageTheTerminalHoldsOnlyReadsAndShowsTheMessage) {
  rbasim::Facts f = isc250();
  f.enc = "10";
  opened(f);
  // The presets equal KEYID, SECBINID and the padded TERMID of kPackage, so each read tells the
  // driver that its piece is already there. Presetting 1234 instead of 00001234 would not match
  // the value the driver writes.
  term().preset("91/15", "K1");
  term().preset("92/2", "S1");
  term().preset("4/13", "00001234");
  Callback& c = e2e(kPackage);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(sent(), (Lines{join_gs("61.0091", "0015"), join_gs("61.0092", "0002"), join_gs("61.0004", "0013"),
                           "00.0000", std::string("24.MSG.K3Z") + kSecFs + "TPROMPTLINE1,LOADING..."}));
  EXPECT_EQ(term().files().count("SECURITY.PGZ"), 0u);
  // No file and no setting was changed, so no reboot is asked for, yet the encryption value below
  // still becomes 3 as after a full load.
  EXPECT_EQ(dev()->needs_reboot, 0);
  EXPECT_EQ(kd::rba::data(dev())->encryption, 3u);
}

TEST_F(RbaSecurity, E2eReloadAndATerminalWithoutTransArmorSkipTheReadsTheyMay) {
  opened();  // Veilstrand: the key file goes without asking
  // 91/15 is left unset because this terminal is not asked for it. The other two match the
  // package, so the load sends the key file and nothing else of the package.
  term().preset("92/2", "S1");
  term().preset("4/13", "00001234");
  EXPECT_EQ(e2e(kPackage).result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(sent_by_file(), (Lines{"62. SECURITY.PGZ", join_gs("61.0092", "0002"), join_gs("61.0004", "0013"),
                                   "00.0000", std::string("24.MSG.K3Z") + kSecFs + "TPROMPTLINE1,LOADING..."}));
  // Drops the first load's messages. The terminal still holds S1 and 00001234, but the reload
  // sends both files and the write without reading, so matching values don't hold it back.
  from_ = frame_count();
  EXPECT_EQ(e2e(kPackage, true).result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(sent_by_file(), (Lines{"62. SECURITY.PGZ", "62. SECBIN.PGZ",
                                   join_gs(join_gs("60.4", "13"), "00001234"), "00.0000", "00.0000",
                                   std::string("24.MSG.K3Z") + kSecFs + "TPROMPTLINE1,LOADING..."}));
}

// The rows follow the order of the checks: key type, version, missing pieces, TERMID length, then
// the decoding. The lower-case ingenicorsa and rba23 get past their own checks to the next error,
// which shows that letter case is ignored in both.
TEST_F(RbaSecurity, E2ePackagesThatDoNotFitAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string package;
    KD_result_t code;
    const char* error;
  };
  // Supplies the pieces besides TERMID, so a row that uses it fails for the reason it is meant to
  // show and not for a missing piece. AAAA is valid Base64 and passes the decoding.
  const std::string rest = "|KEYID:K1|SECURITY:AAAA|SECBINID:S1|SECBIN:AAAA|";
  const Case cases[] = {
      {"a:1", KD_RESULT_PARAMNOTSUPPORTED, "E2E key type is empty"},
      {"keytype:Other" + rest + "TERMID:1", KD_RESULT_PARAMNOTSUPPORTED,
       "E2E key type (Other) not supported"},
      {"keytype:ingenicorsa|ver:RBA22" + rest + "TERMID:1", KD_RESULT_PARAMNOTSUPPORTED,
       "E2E Incorrect RBA version (RBA22)"},
      {"keytype:IngenicoRSA|ver:rba23|KEYID:K1|SECURITY:AAAA|SECBINID:S1|TERMID:1",
       KD_RESULT_PARAMNOTSUPPORTED,
       "E2E Package missing pieces: KEYID=found, SECURITY=found, SECBINID=found, "
       "SECBIN=missing, TERMID=found"},
      {"keytype:IngenicoRSA|ver:RBA23" + rest + "TERMID:123456789", KD_RESULT_PARAMNOTSUPPORTED,
       "TERMID cannot exceed 8 characters"},
      {"keytype:IngenicoRSA|ver:RBA23|KEYID:K1|SECURITY:#not-base64#|SECBINID:S1|SECBIN:AAAA|"
       "TERMID:1",
       KD_RESULT_GENERICFAIL, "Could not decode E2E SECURITY"},
  };
  opened();
  // The rows share one opened terminal, so a file or setting left by one refusal would show up in
  // the rows after it.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.package);
    from_ = frame_count();
    Callback& c = e2e(k.package);
    EXPECT_EQ(c.result(), k.code);
    EXPECT_EQ(c.value("error"), k.error);
    // Only the reset that the package load leaves behind reaches the terminal.
    const Lines after = sent();
    EXPECT_TRUE(after.empty() || after == Lines{"00.0000"}) << after.size();
    EXPECT_TRUE(term().files().count("SECURITY.PGZ") == 0);
  }
  EXPECT_EQ(kd::rba::data(dev())->encryption, 2u);
}

TEST_F(RbaSecurity, RefusedTermidWriteIsADeviceErrorAndTheTerminalIsReset) {
  // The rule answers the TERMID write with 60.3, and the 3 comes back in the error text. The load
  // runs with reload set, so the write goes out without a read of 4/13 that could make it
  // unnecessary.
  opened(isc250(), "[rule refuse]\non = 60.4<GS>13\nreply = 60.3\n");
  Callback& c = e2e(kPackage, true);
  EXPECT_EQ(c.result(), KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(c.value("error"), "Device settings write failure: 3");
  EXPECT_EQ(sent().back(), "00.0000");
  // The load counts as not done although it had got as far as the last write.
  EXPECT_EQ(kd::rba::data(dev())->encryption, 2u);
}

TEST_F(RbaSecurity, CredentialsComeFromGroupFourteen) {
  opened();
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_get_credentials(d, cb, a); });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(c.value("username"), "HVSIMUSER");
  EXPECT_EQ(c.value("password"), "Sim-Pass-7");
  // One 61. message asks for both variables, 4 and 5 of group 14, and each entry is closed by its
  // own FS, including the last.
  EXPECT_EQ(sent(), (Lines{std::string("61.14") + kSecGs + "4" + kSecFs + "14" + kSecGs + "5" + kSecFs}));
}

TEST_F(RbaSecurity, CredentialsOfABadReplyAreEmptyAndStillSuccess) {
  opened(isc250(), "[rule bad]\non = 61.14<GS>4\nreply = 61.3\n");
  Callback& bad = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_get_credentials(d, cb, a); });
  EXPECT_EQ(bad.result(), KD_RESULT_SUCCESS);
  // The count shows that the key is present although its value is empty; it is an ASSERT because
  // at() throws when the key is absent.
  ASSERT_EQ(bad.kv().count("username"), 1u);
  EXPECT_EQ(bad.kv().at("username"), "");
  ASSERT_EQ(bad.kv().count("password"), 1u);
  EXPECT_EQ(bad.kv().at("password"), "");
}

}  // namespace
