// The device load machine against a scripted driver: a failed load forgets that the device was
// loaded, a successful one records the load id, and a deviceload that fetched no load id answers
// the stored load configuration.

#include <stdlib.h>

#include "core/crypto/crypto.h"
#include "core/util/dict_text.h"
#include "devops_testing.h"
#include "flows/device/load_data.h"
#include "flows/merchant/merchinfo.h"
#include "kbase/wall_clock.hpp"

namespace h::flowtest {
namespace {

// Runs the device load and clock machines against a scripted driver and checks the outcome in the
// reply pairs, the terminal row and the key store. A test first scripts g_dev.answers and starts a
// machine. It then fills in the transaction fields that steer the load and turns the loop until
// the reply is there and no transaction runs. The first fixture seeds the database by hand; the
// second gets its keys from a simulated payment server. Devices are reopened between requests
// inside one test, because a finished request does not leave an open one behind.
constexpr uint32_t kLoadIdCap = H_DEV_CAP_LOADID;

class DevopsLoad : public DevopsTest {
 protected:
  void SetUp() override {
    DevopsTest::SetUp();
    open();
    ASSERT_NE(open_device(), nullptr);
    // The columns start with non-null values, so a cleared row can be told from an untouched one.
    // LOAS1 and user 42 are the same values that add_load_config and load() use.
    db().exec(
        "INSERT INTO terminal (sid, loadid, loas, userid, next_loadid_ts, next_e2e_ts, "
        "last_open_ts) VALUES (?, 'OLD', 'LOAS1', 42, 5, 6, 0)",
        {K_sql_text(kSerial)});
  }
  h::testing::RawDb db() { return h::testing::RawDb(target()); }
  // Takes the configuration in request syntax, such as "tip=15;cashback=10|20", and stores it as
  // serialized dictionary text. The row is keyed by user 42 and the SHA-256 of the loas seeded in
  // SetUp, not by the loas itself.
  void add_load_config(const std::string& loadid, const std::string& pairs) {
    h::Dict d(make_request(pairs));
    k::TextPtr config(h_dict_serialize(d.get()));
    k::TextPtr hash(h_sha256("LOAS1"));
    db().exec(
        "INSERT INTO loadid_info (userid, loas_hash, loadid, load_config) VALUES (42, ?, ?, ?)",
        {K_sql_text(hash.get()), K_sql_text(loadid.c_str()), K_sql_text(config.get())});
  }
  // Gives loadid, next_loadid_ts and next_e2e_ts in that order, with a null column read as
  // "<null>". Without a row the vector is empty, so callers that index it need the seeded row to
  // exist.
  std::vector<std::string> terminal_row() {
    auto rows = db().rows("SELECT loadid, next_loadid_ts, next_e2e_ts FROM terminal WHERE sid = ?",
                          {K_sql_text(kSerial)});
    return rows.empty() ? std::vector<std::string>{} : rows[0];
  }
  Reply load(const std::string& request, uint32_t needs, uint32_t caps) {
    // Replies pile up within a test. With two already there, before is 2 and the answer of this
    // load is replies()[2].
    const size_t before = replies().size();
    h_txn_t* txn = start_on_device(request, h_create_state_machine_device_load(), caps);
    // Set after the start but before the loop turns, so the machine finds them when it runs.
    txn->key_load_needs = needs;
    txn->user_id = 42;
    // The reply alone is not enough: the row and the key store are checked next, and the
    // transaction must have ended by then.
    run_advancing([&] { return replies().size() > before && h_txn_running_cnt() == 0; });
    return replies().size() > before ? replies()[before] : Reply{};
  }
};

TEST_F(DevopsLoad, FailedLoadForgetsTheLoadAndTheKeys) {
  struct Case {
    const char* name;
    DevAnswer answer;
    int result;
    const char* verbiage;
  };
  // The device error text joins the result name and the driver's error value: "error=flash failed"
  // becomes "(DEVICE_ERROR) flash failed". Timeout and cancel have fixed texts.
  const Case cases[] = {
      {"device error",
       {KD_RESULT_DEVICE_ERROR, "error=flash failed"},
       H_ERRCODE_DEVICE_NOT_LOADED,
       "Failure Device - Device Load: (DEVICE_ERROR) flash failed"},
      {"timeout", {KD_RESULT_TIMEOUT, ""}, H_ERRCODE_TIMEOUT, "Timeout while loading device"},
      {"cancel", {KD_RESULT_CANCEL, ""}, H_ERRCODE_CANCELED, "Canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(open_device(), nullptr);
    // The previous case left the row cleared. Without restoring it, and the keys below, later
    // cases would pass even if the machine forgot nothing.
    db().exec("UPDATE terminal SET loadid = 'OLD', next_loadid_ts = 5, next_e2e_ts = 6");
    ms_keystore_set(kSerial, "0123456789ABCDEF", "FEDCBA9876543210");
    g_dev.answers["load"] = c.answer;
    Reply r = load("h_action=deviceload", H_LOAD_NEED_EMV, KD_CAP_TAP);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.pairs["verbiage"], c.verbiage);
    EXPECT_EQ(terminal_row(), (std::vector<std::string>{"<null>", "<null>", "<null>"}));
    // The store hands out an allocated string that the caller frees. A forgotten key comes back as
    // an empty string, not as null.
    char* tpk = nullptr;
    ms_keystore_get_keys(kSerial, &tpk, nullptr);
    EXPECT_STREQ(tpk, "");
    free(tpk);
  }
}

TEST_F(DevopsLoad, LoadRecordsTheLoadIdOfTheDevicesLoas) {
  add_load_config("ID7", "tip=15");
  // Asking for both a full and an EMV load gives one driver call, "load:full", not two.
  Reply r = load("h_action=deviceload", H_LOAD_NEED_FULL | H_LOAD_NEED_EMV, KD_CAP_EMV);
  EXPECT_EQ(g_dev.called("load"), std::vector<std::string>{"load:full"});
  EXPECT_EQ(r.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(terminal_row()[0], "ID7");
}

TEST_F(DevopsLoad, DeviceThatKnowsItsLoadIdIsNotRecorded) {
  add_load_config("ID7", "tip=15");
  // Same stored configuration, but the device has the load id capability, so ID7 is not written
  // and the row keeps OLD. Without H_LOAD_NEED_FULL the driver sees "load:part".
  load("h_action=deviceload", H_LOAD_NEED_EMV, KD_CAP_TAP | kLoadIdCap);
  EXPECT_EQ(g_dev.called("load"), std::vector<std::string>{"load:part"});
  EXPECT_EQ(terminal_row()[0], "OLD");
}

TEST_F(DevopsLoad, DeviceloadWithoutFetchedLoadIdAnswersTheStoredConfiguration) {
  // The bar inside the cashback value must survive parsing, serializing, the database and the
  // reply unchanged.
  add_load_config("ID7", "tip=15;cashback=10|20");
  // Nothing to load: the device is not touched.
  Reply r = load("h_action=deviceload", 0, KD_CAP_EMV);
  EXPECT_TRUE(g_dev.called("load").empty());
  EXPECT_EQ(r.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(r.pairs["verbiage"], "Device loaded successfully");
  EXPECT_EQ(r.pairs["code"], "AUTH");
  // The id comes from the stored configuration, not from the terminal row, which holds OLD when
  // the load starts.
  EXPECT_EQ(r.pairs["id"], "ID7");
  EXPECT_EQ(r.pairs["h_standin"], "yes");
  EXPECT_EQ(r.pairs["tip"], "15");
  EXPECT_EQ(r.pairs["cashback"], "10|20");
}

TEST_F(DevopsLoad, LoadInsideAnotherActionAnswersNothingOfItsOwn) {
  Reply r = load("h_action=txnrequest", H_LOAD_NEED_EMV, KD_CAP_TAP);
  EXPECT_EQ(g_dev.called("load").size(), 1u);
  // Looked up with count, because indexing a missing key would insert it.
  EXPECT_EQ(r.pairs.count("id"), 0u);
  EXPECT_NE(r.pairs["verbiage"], "Device loaded successfully");
}

TEST_F(DevopsLoad, ClockIsSetAtMostOnceADayExceptForADeviceLoad) {
  run_on_device("h_action=deviceinfo", h_create_state_machine_device_set_datetime(), 0);
  EXPECT_EQ(g_dev.called("set_datetime").size(), 1u);
  const auto next =
      db().rows("SELECT next_dt_ts FROM terminal WHERE sid = ?", {K_sql_text(kSerial)});
  ASSERT_EQ(next.size(), 1u);
  const int64_t now = k::wall_clock().now();
  // The next setting is due between 24 hours (86400 s) and 28 hours (100800 s) later. The clock is
  // read after the run, so if a second has passed since, the earliest valid value is now + 86400 -
  // 1.
  EXPECT_GE(std::stoll(next[0][0]), now + 86400 - 1);
  EXPECT_LE(std::stoll(next[0][0]), now + 100800);

  ASSERT_NE(open_device(), nullptr);
  run_on_device("h_action=deviceinfo", h_create_state_machine_device_set_datetime(), 0);
  EXPECT_EQ(g_dev.called("set_datetime").size(), 1u) << "set again within a day";

  ASSERT_NE(open_device(), nullptr);
  // The calls are never cleared in this test, so 2 means that this request set the clock once more
  // although the day is not over.
  run_on_device("h_action=deviceload", h_create_state_machine_device_set_datetime(), 0);
  EXPECT_EQ(g_dev.called("set_datetime").size(), 2u);
}

TEST_F(DevopsLoad, ClockTheDeviceRefusesFailsAndOneItCannotSetDoesNot) {
  // An unsupported clock function is tolerated. Both requests are deviceload, since the daily
  // limit could otherwise skip the second setting.
  g_dev.answers["set_datetime"] = {KD_RESULT_FUNCNOTSUPPORTED, ""};
  Reply r = run_on_device("h_action=deviceload", h_create_state_machine_device_set_datetime(), 0);
  EXPECT_NE(r.result, H_ERRCODE_DEVICE_ERROR);
  ASSERT_NE(open_device(), nullptr);
  g_dev.answers["set_datetime"] = {KD_RESULT_DEVICE_ERROR, "error=rtc"};
  r = run_on_device("h_action=deviceload", h_create_state_machine_device_set_datetime(), 0);
  EXPECT_EQ(r.result, H_ERRCODE_DEVICE_ERROR);
  EXPECT_EQ(r.pairs["verbiage"], "Failure - Set Date/Time: (DEVICE_ERROR) rtc");
}

TEST_F(DevopsLoad, OpenIsRecordedForANewDeviceToo) {
  // Removes the seeded row, so the machine has to create one rather than update it.
  db().exec("DELETE FROM terminal");
  run_on_device("h_action=deviceinfo", h_create_state_machine_record_device_open(), 0);
  const auto rows =
      db().rows("SELECT last_open_ts FROM terminal WHERE sid = ?", {K_sql_text(kSerial)});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GE(std::stoll(rows[0][0]), k::wall_clock().now() - 5);
}

// The MAC keys come from the payment server: the simulator answers, the clock stands still.
class DevopsMacKeys : public DevopsTest {
 protected:
  static constexpr char kTpk[] = "00112233445566AA";
  static constexpr char kTak[] = "FFEEDDCCBBAA9988";
  // Keys of the length a device's key load takes (16 characters).
  static paysim::Rule keys(const std::string& tpk, const std::string& tak) {
    paysim::Rule r = rule("termload", paysim::Act::kAnswer);
    r.sub = "interackeys";
    r.set = {{"tpk", tpk}, {"tak", tak}};
    return r;
  }
  // The scenario's user u1 with p1 matches the credentials that load_keys sends. A test that needs
  // another server answer passes its own rules in place of the default pair.
  void start(const std::vector<paysim::Rule>& rules = {keys(kTpk, kTak)}) {
    paysim::Scenario s;
    s.users = {{"u1", "p1"}};
    s.rules = rules;
    start_sim(s);
    open();
    ASSERT_NE(open_device(), nullptr);
  }
  // Works like DevopsLoad::load, but waits with run_until instead of run_advancing, because the
  // answer has to come from the simulator while the clock stands still.
  Reply load_keys() {
    const size_t before = replies().size();
    h_txn_t* txn = start_on_device("h_action=deviceload;username=u1;password=p1",
                                   h_create_state_machine_device_load(), KD_CAP_MAC);
    // The MAC need, the device's MAC capability and the merchant's Interac MAC feature are given
    // together, before the loop turns.
    txn->key_load_needs = H_LOAD_NEED_MAC;
    txn->merchinfo->features = H_MERCH_FEATURE_INTERAC_MAC;
    run_until([&] { return replies().size() > before && h_txn_running_cnt() == 0; }, "the load");
    return replies().size() > before ? replies()[before] : Reply{};
  }
  // Null and empty both become an empty string, so "" means that no key is stored.
  std::string stored_tpk() {
    char* tpk = nullptr;
    ms_keystore_get_keys(kSerial, &tpk, nullptr);
    std::string s = tpk ? tpk : "";
    free(tpk);
    return s;
  }
};

TEST_F(DevopsMacKeys, KeysTheDeviceLoadedAreStored) {
  start();
  Reply r = load_keys();
  EXPECT_EQ(g_dev.called("ms_keys"),
            std::vector<std::string>{std::string("ms_keys:") + kTpk + "/" + kTak});
  EXPECT_EQ(stored_tpk(), kTpk);
  EXPECT_EQ(r.pairs["verbiage"], "Device loaded successfully");
}

TEST_F(DevopsMacKeys, KeysTheDeviceRefusedAreForgotten) {
  start();
  // An older pair is stored first. After the refusal neither it nor the pair from the server may
  // remain.
  ms_keystore_set(kSerial, "0123456789ABCDEF", "FEDCBA9876543210");
  g_dev.answers["ms_keys"] = {KD_RESULT_DEVICE_ERROR, "error=key refused"};
  Reply r = load_keys();
  EXPECT_EQ(r.result, H_ERRCODE_DEVICE_NOT_LOADED);
  EXPECT_EQ(r.pairs["verbiage"], "Failure Device - Device Load: (DEVICE_ERROR) key refused");
  EXPECT_EQ(stored_tpk(), "");
}

TEST_F(DevopsMacKeys, ServerWithoutKeysFailsTheLoadAndForgetsTheOldOnes) {
  paysim::Rule no_keys = rule("termload", paysim::Act::kAnswer);
  no_keys.sub = "interackeys";
  // The server still answers, but without the two keys. The load then fails before the device is
  // asked, with a text of its own, and the older pair is dropped as well.
  no_keys.unset = {"tpk", "tak"};
  start({no_keys});
  ms_keystore_set(kSerial, "0123456789ABCDEF", "FEDCBA9876543210");
  Reply r = load_keys();
  EXPECT_EQ(r.result, H_ERRCODE_DEVICE_NOT_LOADED);
  EXPECT_EQ(r.pairs["verbiage"], "device load: failed to retrieve master session keys");
  EXPECT_TRUE(g_dev.called("ms_keys").empty());
  EXPECT_EQ(stored_tpk(), "");
}

}  // namespace
}  // namespace h::flowtest
