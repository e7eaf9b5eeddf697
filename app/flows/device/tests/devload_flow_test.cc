// The device load machine after the device verification, against the simulated payment server
// and the scripted device double: what reaches the device for each load need, what the terminal
// row and the MAC key store keep when the device confirms a load, and what a failed load
// forgets.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/crypto/crypto.h"
#include "core/startup/startup.h"
#include "flows/device/device_ops.h"
#include "flows/device/load_data.h"
#include "flows/device/verify_device.h"
#include "flows/tests/device_flow_testing.h"

namespace h::flowtest {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Each test scripts one device, sends one or more requests, then compares three records: the calls
// the double noted, the requests the simulated server saw, and what the database kept.
class DeviceLoad : public DeviceFlowTest {
 protected:
  // The keys of ops are operation names such as "load". An operation takes its answers from the
  // queue in order and, once that is used up, gives the fallback each time, so one script can let
  // a first call succeed and later ones fail.
  void open_one(uint32_t caps, std::map<std::string, scripted::OpScript> ops = {}) {
    scripted::DeviceScript d = device(caps);
    d.ops = std::move(ops);
    scripted::Script s;
    s.devices.push_back(d);
    open_devices(s);
  }
  // The verification, then the device load machine, as the deviceload action runs them.
  Reply load(const std::string& request) {
    // The test's pairs go last, directly behind kDevice, so they are passed without a leading
    // separator.
    return run_request(std::string("h_id=req-1;h_action=deviceload;t_user=42;") + kDevice + request,
                       device_test_machine({h_create_state_machine_verify_device(),
                                            h_create_state_machine_device_load()}));
  }
  // The verification alone, with its load check.
  Reply verify(const std::string& request) {
    // The action is left to the caller, because whether the load check runs depends on it.
    return run_request(std::string("h_id=req-1;t_user=42;") + kDevice + request,
                       device_test_machine({h_create_state_machine_verify_device()}));
  }
  // Each column reads "1" when it is NULL, so a row of three "1" means that no load id and no next
  // check time is stored.
  Rows terminal() {
    return db().rows(
        "SELECT loadid IS NULL, next_loadid_ts IS NULL, next_e2e_ts IS NULL FROM terminal "
        "WHERE sid = ?",
        {K_sql_text(kSid)});
  }
  // Any name but "tpk" gives the tak. Both strings belong to the caller and are copied before they
  // are freed; keys that were forgotten are expected back as empty text, not as null.
  static std::string mac_key(const char* which) {
    char* tpk = nullptr;
    char* tak = nullptr;
    ms_keystore_get_keys(kSid, &tpk, &tak);
    std::string out = strcmp(which, "tpk") == 0 ? tpk : tak;
    free(tpk);
    free(tak);
    return out;
  }
};

// The same terminal is loaded twice, so the second half starts from a row that holds the first
// load's id.
TEST_F(DeviceLoad, EmvLoadRecordsTheLoadIdAndAFailedOneForgetsIt) {
  scripted::OpScript ld;
  ld.queue.push_back(answer(KD_RESULT_SUCCESS));
  ld.fallback = answer(KD_RESULT_DEVICE_ERROR, {{"error", "flash failed"}});
  open_one(KD_CAP_EMV | KD_CAP_MSR | KD_CAP_CONFIRM, {{"load", ld}});

  Reply r = load("t_features=1");
  ASSERT_EQ(r.result, H_ERRCODE_SUCCESS) << pair_of(r, "verbiage");
  EXPECT_EQ(pair_of(r, "verbiage"), "Device loaded successfully");
  EXPECT_EQ(pair_of(r, "code"), "AUTH");
  const std::string id = pair_of(r, "id");
  EXPECT_NE(id, "<none>");
  EXPECT_EQ(pair_of(r, "t_needs"), "0");
  EXPECT_EQ(db().value("SELECT loadid FROM terminal WHERE sid = ?", {K_sql_text(kSid)}), id);
  ASSERT_EQ(scripted::calls_of("load").size(), 1u);
  std::vector<std::string> words;
  // The load id question is left out of the list; the three parameter requests must then match in
  // number and in order.
  for (const std::string& w : request_words(sim_requests()))
    if (w != "termload loadid") words.push_back(w);
  EXPECT_EQ(words, (std::vector<std::string>{"termload capks", "termload cardparams",
                                             "termload termparams"}));

  // The next load, forced, fails on the device: nothing stays marked as loaded.
  r = load("t_features=1;h_forceload=full");
  EXPECT_EQ(r.result, H_ERRCODE_DEVICE_NOT_LOADED);
  EXPECT_EQ(pair_of(r, "verbiage"), "Failure Device - Device Load: (DEVICE_ERROR) flash failed");
  // The failure clears the id that the first load stored as well as both times, so the row cannot
  // pass for a loaded device.
  EXPECT_EQ(terminal(), (Rows{{"1", "1", "1"}}));
}

// With only KD_CAP_MSR and no features no need arises, so the answer is made locally: neither the
// device nor the server is asked, and the id is the default one.
TEST_F(DeviceLoad, DeviceThatNeedsNothingAnswersTheStoredConfiguration) {
  open_one(KD_CAP_MSR);
  Reply r = load("t_features=0");
  ASSERT_EQ(r.result, H_ERRCODE_SUCCESS) << pair_of(r, "verbiage");
  EXPECT_EQ(pair_of(r, "verbiage"), "Device loaded successfully");
  EXPECT_EQ(pair_of(r, "h_standin"), "yes");
  EXPECT_EQ(pair_of(r, "id"), H_DEFAULT_LOADID);
  EXPECT_TRUE(scripted::calls_of("load").empty());
  EXPECT_TRUE(sim_requests().empty());
}

TEST_F(DeviceLoad, MacKeysAreKeptOnlyOnceTheDeviceConfirmedThem) {
  scripted::OpScript keys;
  keys.queue.push_back(answer(KD_RESULT_SUCCESS));
  keys.fallback = answer(KD_RESULT_DEVICE_ERROR, {{"error", "key rejected"}});
  open_one(KD_CAP_MAC | KD_CAP_MSR, {{"ms_key_load", keys}});
  Reply r = load("t_features=16");
  ASSERT_EQ(r.result, H_ERRCODE_SUCCESS) << pair_of(r, "verbiage");
  const auto loaded = scripted::calls_of("ms_key_load");
  ASSERT_EQ(loaded.size(), 1u);
  // The stored keys are compared with the arguments the device received, which proves that the
  // confirmed pair is the one kept.
  EXPECT_EQ(mac_key("tpk"), loaded[0].args.at("pin_key"));
  EXPECT_EQ(mac_key("tak"), loaded[0].args.at("mac_key"));

  r = load("t_features=16");
  EXPECT_EQ(r.result, H_ERRCODE_DEVICE_NOT_LOADED);
  EXPECT_EQ(pair_of(r, "verbiage"), "Failure Device - Device Load: (DEVICE_ERROR) key rejected");
  // The rejected second load also drops the pair confirmed by the first; the old keys are not put
  // back.
  EXPECT_EQ(mac_key("tpk"), "");
  EXPECT_EQ(mac_key("tak"), "");
}

TEST_F(DeviceLoad, MacKeyAnswerWithoutKeysForgetsTheDevicesKeys) {
  open_one(KD_CAP_MAC | KD_CAP_MSR);
  // Keys are stored beforehand, so the empty text at the end proves a removal and not just that
  // nothing was ever saved.
  ms_keystore_set(kSid, "0011", "2233");
  // The rule takes both keys out of the interackeys answer. The load must then stop before the
  // device, which is why ms_key_load is never called.
  paysim::Rule rule;
  rule.action = "termload";
  rule.sub = "interackeys";
  rule.unset = {"tpk", "tak"};
  server_->add_rule(rule);
  Reply r = load("t_features=16");
  EXPECT_EQ(r.result, H_ERRCODE_DEVICE_NOT_LOADED);
  EXPECT_EQ(pair_of(r, "verbiage"), "device load: failed to retrieve master session keys");
  EXPECT_EQ(mac_key("tpk"), "");
  EXPECT_TRUE(scripted::calls_of("ms_key_load").empty());
}

TEST_F(DeviceLoad, EndToEndKeysGoToTheDeviceWithTheFullFlag) {
  open_one(KD_CAP_E2E | KD_CAP_MSR);
  Reply r = load("t_features=0;t_e2ekeys=1;h_forceload=full");
  ASSERT_EQ(r.result, H_ERRCODE_SUCCESS) << pair_of(r, "verbiage");
  const auto loaded = scripted::calls_of("e2e_load");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].args.at("reload"), "1");
  // Searching backwards from position 0 can match only at the start, so this checks the package's
  // prefix and leaves the rest open.
  EXPECT_EQ(loaded[0].args.at("package").rfind("B0096B0TX00E0000", 0), 0u);
}

TEST_F(DeviceLoad, LoadCheckComparesTheLoadIdTheDeviceReports) {
  constexpr uint32_t kCapLoadId = 0x400000;
  // The expected id is built with the production function from the hash of the simulator's load id
  // text; the text here must stay equal to what the simulator hashes, or the first case no longer
  // matches.
  char* hash = h_sha256("payserver-sim loadid|LOA-SIM0001");
  const std::string expected = h::load::device_loadid(h_build_number(), hash);
  free(hash);
  scripted::OpScript ids;
  // One answer for each case below, in the same order: the matching id gives needs 0 and an opened
  // device, while "other" and the error both give needs 2, which is H_LOAD_NEED_EMV, and a device
  // not opened.
  ids.queue = {answer(KD_RESULT_SUCCESS, {{"loadid", expected}}),
               answer(KD_RESULT_SUCCESS, {{"loadid", "other"}}),
               answer(KD_RESULT_DEVICE_ERROR, {{"error", "no id"}})};
  open_one(KD_CAP_EMV | KD_CAP_MSR | kCapLoadId, {{"get_loadid", ids}});
  struct Case {
    const char* name;
    const char* needs;
    const char* opened;
  };
  const Case cases[] = {
      {"same load id", "0", "1"}, {"another load id", "2", "0"}, {"no answer", "2", "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = verify("h_action=txnrequest;t_features=1");
    EXPECT_EQ(pair_of(r, "t_needs"), c.needs) << pair_of(r, "verbiage");
    EXPECT_EQ(pair_of(r, "t_opened"), c.opened);
  }
  // Three verifications make three get_loadid calls: the device's own id is read anew each time
  // and is not kept between requests.
  EXPECT_EQ(scripted::calls_of("get_loadid").size(), 3u);
  EXPECT_TRUE(has(log(), "Load ID changed: last loaded on device 'other', user's '" + expected));
  // LOAs and load id were asked once: the later checks were within their time.
  EXPECT_EQ(scripted::calls_of("loas").size(), 1u);
}

// A failed loas call ends the verification with the device's error, unlike a failed get_loadid,
// which only adds a need to load.
TEST_F(DeviceLoad, LoasTheDeviceCannotGiveFailTheVerification) {
  scripted::OpScript loas;
  loas.fallback = answer(KD_RESULT_DEVICE_ERROR, {{"error", "busy"}});
  open_one(KD_CAP_EMV | KD_CAP_MSR, {{"loas", loas}});
  Reply r = verify("h_action=txnrequest;t_features=1");
  EXPECT_EQ(r.result, H_ERRCODE_DEVICE_ERROR);
  EXPECT_EQ(pair_of(r, "verbiage"),
            "Failure - Get LOAs: Not returned from the device, (DEVICE_ERROR) busy");
}

TEST_F(DeviceLoad, ReqinputChecksTheLoadOnlyForTheAmount) {
  open_one(KD_CAP_EMV | KD_CAP_MSR);
  // Both requests end with this same result, so it cannot tell them apart; the number of loas
  // calls shows whether the load check ran, none for phonenum and one for amount.
  ASSERT_EQ(verify("h_action=reqinput;h_inputtype=phonenum;t_features=1").result,
            H_ERRCODE_FAILURE_INITIAL);
  EXPECT_TRUE(scripted::calls_of("loas").empty());
  Reply r = verify("h_action=reqinput;h_inputtype=amount;t_features=1");
  ASSERT_EQ(r.result, H_ERRCODE_FAILURE_INITIAL) << pair_of(r, "verbiage");
  EXPECT_EQ(scripted::calls_of("loas").size(), 1u);
}

}  // namespace
}  // namespace h::flowtest
