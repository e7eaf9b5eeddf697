// The device load checks and load data against the simulator and the store, for what needs no
// device: the load-check decisions, the database jobs of the LOA and load id check, the pull and
// store of the load data, and the EMV record built from the store.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/crypto/crypto.h"
#include "core/store/store.h"
#include "flows/device/device_load.h"
#include "flows/device/load_data.h"
#include "flows/flow_steps.h"
#include "flows/tests/merch_testing.h"
#include "kbase/wall_clock.hpp"
#include "kdevices/kd_enums.h"

namespace h::flowtest {
namespace {

using Rows = std::vector<std::vector<std::string>>;
// Ties the pieces together: add_terminal stores it as sid, run() sends it as t_serial, and the
// hand-built transactions carry it in dev_serial.
constexpr char kSerial[] = "SIM0001";

std::string sha256_hex(const std::string& text) {
  char* h = h_sha256(text.c_str());
  std::string out = h ? h : "";
  free(h);
  return out;
}

TEST(LoadCheckDecisions, LoadIdComparison) {
  using h::load::Compare;
  struct Case {
    const char* expected;
    const char* actual;
    const char* last_user;
    Compare choice;
  };
  const Case cases[] = {
      {"abc", "ABC", "7", Compare::kSame},        {"", "", "", Compare::kSame},
      {"abc", "abd", "7", Compare::kChanged},     {"abc", "", "7", Compare::kChanged},
      {"abc", "abd", "8", Compare::kRecheckUser}, {"abc", "abd", "", Compare::kRecheckUser},
  };
  // The ids match without regard to case, and two empty ids match too. When they differ, the last
  // argument 7 decides: a last_user of "7" is the same user, so the load has changed, while "8" or
  // an empty last user asks for a recheck.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expected) + "/" + c.actual + "/" + c.last_user);
    EXPECT_EQ(h::load::compare_loadid(c.expected, c.actual, c.last_user, 7), c.choice);
  }
}

// A device is loadable when one of its capabilities meets a need: EMV with the merchant's EMV
// feature, MAC with Interac MAC, E2E with e2ekeys set, while TAP is enough alone. The last row has
// E2E without e2ekeys and a contactless feature without TAP, so nothing pairs up.
TEST(LoadCheckDecisions, DeviceLoadable) {
  struct Case {
    uint32_t caps;
    uint32_t features;
    bool e2ekeys;
    bool loadable;
  };
  const Case cases[] = {
      {KD_CAP_MSR, H_MERCH_FEATURE_EMV, true, false},  // nothing to load into
      {KD_CAP_EMV, 0, false, false},                   // nothing the merchant needs
      {KD_CAP_EMV, H_MERCH_FEATURE_EMV, false, true},
      {KD_CAP_MAC, H_MERCH_FEATURE_INTERAC_MAC, false, true},
      {KD_CAP_TAP, 0, false, true},
      {KD_CAP_E2E, 0, true, true},
      {KD_CAP_E2E | KD_CAP_MSR, H_MERCH_FEATURE_CONTACTLESS, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caps);
    EXPECT_EQ(h::load::device_loadable(c.caps, c.features, c.e2ekeys), c.loadable);
  }
}

TEST(LoadCheckDecisions, ForceLoad) {
  struct Case {
    const char* value;
    uint32_t needs;
    bool stop;
  };
  // The needs are a bit mask: "full" in either case gives 0xF, "yes" and "1" give 0xE, which is
  // all but the lowest bit, and NULL, empty or "no" give 0 with stop false.
  const Case cases[] = {
      {nullptr, 0, false}, {"", 0, false},     {"no", 0, false}, {"FULL", 0xF, true},
      {"full", 0xF, true}, {"yes", 0xE, true}, {"1", 0xE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<none>");
    // Starts as the opposite of what is expected, so the check passes only if forceload_needs
    // writes the flag, also when it writes false.
    bool stop = !c.stop;
    EXPECT_EQ(h::load::forceload_needs(c.value, &stop), c.needs);
    EXPECT_EQ(stop, c.stop);
  }
}

// The transaction fields a test machine sets from the request before the machine under test.
K_state_machine_status_t take_device(void* arg, uint64_t*) {
  h_txn_t* txn = static_cast<h_txn_t*>(arg);
  if (const char* s = h::dict_value(txn->request, "t_serial")) txn->dev_serial = s;
  if (const char* c = h::dict_value(txn->request, "t_caps"))
    txn->dev_caps = static_cast<uint32_t>(std::stoul(c, nullptr, 0));
  if (txn->merchinfo && (txn->merchinfo->features & H_MERCH_FEATURE_EMV))
    txn->merchinfo->emv_contact_types = 1;
  return K_STATE_MACHINE_NEXT;
}

// The two transaction fields go into the response as decimal text, so needs of 0xE reach the test
// as "14". DONE ends the inner machine here.
K_state_machine_status_t report_load(void* arg, uint64_t*) {
  h_txn_t* txn = static_cast<h_txn_t*>(arg);
  K_hash_dict_t* r = txn->response.get();
  K_hash_dict_insert(r, "t_needs", std::to_string(txn->key_load_needs).c_str());
  K_hash_dict_insert(r, "t_opened", std::to_string(txn->dev_opened).c_str());
  return K_STATE_MACHINE_DONE;
}

class LoadData : public FlowTest {
 protected:
  // Runs `sub` with the user, merchant and device of `request`; the reply carries the machine's
  // result, "t_needs" and "t_opened".
  Reply run(const std::string& request, K_state_machine_t* sub) {
    // State 1 fills the transaction from the request, state 2 runs the machine under test, state 3
    // reports. The order matters: the machine needs the serial and capabilities from state 1, and
    // the report reads what state 2 left behind.
    K_state_machine_t* inner = K_state_machine_create(0, "Device", H_SM_FLAGS);
    K_state_machine_insert_state(inner, 1, 0, "Taking the device", take_device, nullptr, 0);
    K_state_machine_insert_sub_state_machine(inner, 2, 0, "Machine under test", sub, nullptr,
                                             state_next_post, nullptr, 0);
    // run() takes over `sub` from the caller: the handle is given up once the machine is inserted,
    // so each call needs a newly created machine.
    K_state_machine_destroy(sub);
    K_state_machine_insert_state(inner, 3, 0, "Reporting", report_load, nullptr, 0);
    return run_request(std::string("t_user=42;t_serial=") + kSerial + ";" + request,
                       wrapped(inner));
  }
  h::testing::RawDb db() { return h::testing::RawDb(target()); }
  // The row belongs to user 42, the t_user of run(), and has no load id. With next_loadid_ts left
  // at 0 the load id check is already due.
  void add_terminal(const std::string& loas, int64_t next_loadid_ts = 0) {
    db().exec(
        "INSERT INTO terminal (sid, loadid, loas, userid, next_loadid_ts, next_e2e_ts, "
        "last_open_ts) VALUES (?, NULL, ?, 42, ?, 0, 0)",
        {K_sql_text(kSerial), K_sql_text(loas.c_str()), K_sql_int64(next_loadid_ts)});
  }
  // Takes the LOAs as plain text and stores their SHA-256, since the row is looked up by user and
  // hash. The text must equal terminal.loas for a job to find it.
  void add_loadid(const std::string& loas, const std::string& loadid) {
    db().exec(
        "INSERT INTO loadid_info (userid, loas_hash, loadid, load_config) VALUES (42, ?, ?, "
        "'')",
        {K_sql_text(sha256_hex(loas).c_str()), K_sql_text(loadid.c_str())});
  }
  // Runs a transaction job of the store on `txn` outside a machine.
  static int job(h_db_trans_fn fn, h_txn_t* txn, std::string* err = nullptr) {
    struct Arg {
      h_db_trans_fn fn;
      h_txn_t* txn;
    } a{fn, txn};
    char e[256] = "";
    // Made only when missing: a second job on the same transaction writes into the result of the
    // first, so a test that wants a clean one resets db_result itself.
    if (!txn->db_result) txn->db_result.reset(K_hash_dict_create(16, K_HASH_DICT_REQUEST));
    const int rc = K_sql_trans_process(
        db_conn_pool(),
        [](K_sql_trans_t* t, void* p, char* eb, size_t n) {
          auto* x = static_cast<Arg*>(p);
          return x->fn(t, x->txn, eb, n);
        },
        &a, 1, e, sizeof e);
    if (err) *err = e;
    return rc;
  }
};

TEST_F(LoadData, MerchantWithoutEmvRecordsTheDefaultLoadIdAndSkipsAFreshCheck) {
  start_sim();
  open_link();
  add_terminal("old loas");
  const int64_t now = k::wall_clock().now();
  Reply r =
      run("h_action=txnrequest;t_features=0;t_caps=1", h_create_state_machine_device_loas_loadid());
  // A machine that runs through leaves the result at this initial code; a failing state would put
  // its own code there, and `verbiage` would say why.
  EXPECT_EQ(r.result, H_ERRCODE_FAILURE_INITIAL) << pair_of(r, "verbiage");
  EXPECT_TRUE(sim_requests().empty());  // no load id request for a device without EMV needs
  const Rows rows =
      db().rows("SELECT loas, next_loadid_ts FROM terminal WHERE sid = ?", {K_sql_text(kSerial)});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "");
  // The next check lands between 7200 and 10800 after the time of the run. `now` was read before
  // it, and the 5 on either side allows for the time the run takes.
  EXPECT_GE(std::stoll(rows[0][1]), now + 7200 - 5);
  EXPECT_LE(std::stoll(rows[0][1]), now + 10800 + 5);
  EXPECT_EQ(db().value("SELECT loadid FROM loadid_info WHERE userid = 42 AND loas_hash = ''"),
            H_DEFAULT_LOADID);

  // Checked a moment ago: the machine ends at its first state and changes nothing.
  db().exec("UPDATE terminal SET loas = 'kept' WHERE sid = ?", {K_sql_text(kSerial)});
  // The hash has to follow the new LOAs. Without a load id under the hash of "kept", the check
  // would count as expired, and the run below would go through instead of stopping at once.
  db().exec("UPDATE loadid_info SET loas_hash = ?", {K_sql_text(sha256_hex("kept").c_str())});
  // next_loadid_ts still holds the future time from the first run. Had the check gone on, the LOAs
  // would have been overwritten with an empty string as before.
  run("h_action=txnrequest;t_features=0;t_caps=1", h_create_state_machine_device_loas_loadid());
  EXPECT_EQ(db().value("SELECT loas FROM terminal WHERE sid = ?", {K_sql_text(kSerial)}), "kept");
}

TEST_F(LoadData, LoadCheckWithoutADeviceAnswerNeedsEverything) {
  // A device whose reboot question cannot be asked is loaded with EMV, MAC and E2E needs, and
  // its record then replaces, not merges.
  start_sim();
  open_link();
  add_terminal("");
  Reply r = run("h_action=txnrequest;t_features=0;t_caps=1",
                h_create_state_machine_device_loadtype_needed());
  // 14 is 0xE, the same mask a forced load of "yes" gives; the lowest bit, which "full" adds to
  // make 15, is missing.
  EXPECT_EQ(pair_of(r, "t_needs"), "14");
  EXPECT_EQ(pair_of(r, "t_opened"), "0");

  // deviceload with h_forceload=full: full load without asking the device.
  r = run("h_action=deviceload;h_forceload=full;t_features=0;t_caps=1",
          h_create_state_machine_device_loadtype_needed());
  EXPECT_EQ(pair_of(r, "t_needs"), "15");
}

TEST_F(LoadData, E2eAndUserJobs) {
  start_sim();
  open_link();
  add_terminal("");
  h_txn_s txn;
  txn.dev_serial = kSerial;
  txn.user_id = 9;
  txn.db_result.reset(K_hash_dict_create(16, K_HASH_DICT_REQUEST));
  const int64_t now = k::wall_clock().now();
  struct Case {
    int64_t next;
    const char* load;
  };
  // The E2E load is due when the stored time has passed: 0 and now - 1 give "true", now + 600
  // gives "false".
  for (const Case& c : {Case{0, "true"}, Case{now + 600, "false"}, Case{now - 1, "true"}}) {
    db().exec("UPDATE terminal SET next_e2e_ts = ?", {K_sql_int64(c.next)});
    ASSERT_TRUE(h::load::check_e2e_ts(&txn));
    EXPECT_STREQ(K_hash_dict_get(txn.db_result.get(), "load"), c.load) << c.next;
  }
  ASSERT_TRUE(h::load::set_need_loadid(&txn));
  // The user becomes that of the transaction and the time becomes 1. As 1 lies long in the past,
  // the next LOA check finds it expired, as the case with 1 in
  // LoasCheckIsFreshOnlyWithAKnownLoadIdBeforeItsTime shows.
  EXPECT_EQ(db().rows("SELECT userid, next_loadid_ts FROM terminal"), (Rows{{"9", "1"}}));
}

TEST_F(LoadData, UpdateDataKeepsTheUsersLoadIdPerLoas) {
  start_sim();
  open_link();
  add_terminal("");
  h_txn_s txn;
  txn.dev_serial = kSerial;
  txn.user_id = 42;
  auto set = [&txn](const char* k, const char* v) {
    K_hash_dict_insert(h::flows::params(&txn), k, v);
  };
  set("loas", "LOA-1");
  set("id", "aa01");
  set("termtype", "22");
  set("kel_id", "");
  std::string err;
  ASSERT_TRUE(K_sql_result_is_success(job(h::load::update_data, &txn, &err))) << err;
  const std::string hash = sha256_hex("LOA-1");
  // An empty value is left out of the configuration: kel_id was set to "", and only termtype is
  // stored.
  EXPECT_EQ(db().rows("SELECT loadid, load_config FROM loadid_info WHERE loas_hash = ?",
                      {K_sql_text(hash.c_str())}),
            (Rows{{"aa01", "termtype=22"}}));
  // A new id for the same LOAs replaces the old one; the configuration stays.
  set("id", "AA02");
  set("termtype", "23");
  ASSERT_TRUE(K_sql_result_is_success(job(h::load::update_data, &txn, &err))) << err;
  // No WHERE here, so the single row also proves that the second job replaced the id instead of
  // adding a row. termtype 23 was offered and not taken.
  EXPECT_EQ(db().rows("SELECT loadid, load_config FROM loadid_info"),
            (Rows{{"AA02", "termtype=22"}}));

  // Offline: LOAs recorded for a check at the next request.
  set("loas", "LOA-2");
  ASSERT_TRUE(K_sql_result_is_success(job(h::load::update_data_offline, &txn, &err))) << err;
  EXPECT_EQ(db().rows("SELECT loas, next_loadid_ts FROM terminal"), (Rows{{"LOA-2", "0"}}));

  // The load information read of the recorded LOAs.
  db().exec("UPDATE terminal SET loas = 'LOA-1', loadid = 'x'");
  txn.db_result.reset(K_hash_dict_create(16, K_HASH_DICT_REQUEST));
  ASSERT_TRUE(K_sql_result_is_success(job(h::load::loadid_info_pull, &txn, &err))) << err;
  auto got = [&txn](const char* k) { return std::string(K_hash_dict_get(txn.db_result.get(), k)); };
  EXPECT_EQ(got("loaded_loadid"), "x");
  EXPECT_EQ(got("loas_hash"), hash);
  EXPECT_EQ(got("last_userid"), "42");
  EXPECT_EQ(got("loadid"), "AA02");
  EXPECT_EQ(got("dev_loadid"), "1qgI=");  // build 1, bytes AA 02
}

TEST_F(LoadData, LoasCheckIsFreshOnlyWithAKnownLoadIdBeforeItsTime) {
  start_sim();
  open_link();
  add_terminal("LOA-1");
  const int64_t now = k::wall_clock().now();
  struct Case {
    int64_t next;
    const char* loadid;  // of the user for the device's LOAs; NULL: none
    const char* expired;
  };
  const Case cases[] = {
      {now + 600, "aa01", "false"}, {now - 1, "aa01", "true"}, {1, "aa01", "true"},
      {now + 600, nullptr, "true"}, {now + 600, "", "true"},
  };
  // Fresh needs both a next check in the future and a load id that is not empty. A time of now - 1
  // or 1 fails the first, a missing row or an empty id the second.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.next) + (c.loadid ? c.loadid : "<none>"));
    // Clears the row of the case before, or the case with NULL would still find its load id.
    db().exec("DELETE FROM loadid_info");
    if (c.loadid) add_loadid("LOA-1", c.loadid);
    db().exec("UPDATE terminal SET next_loadid_ts = ?", {K_sql_int64(c.next)});
    h_txn_s txn;
    txn.dev_serial = kSerial;
    txn.user_id = 42;
    std::string err;
    ASSERT_TRUE(K_sql_result_is_success(job(h::load::check_expire, &txn, &err))) << err;
    EXPECT_STREQ(K_hash_dict_get(txn.db_result.get(), "expired"), c.expired);
  }
}

class LoadDataPull : public LoadData {
 protected:
  // The store has to be open before the rows go in. They leave a device with LOAs and a load id
  // but nothing pulled yet, which is where each test of this fixture starts.
  void SetUp() override {
    LoadData::SetUp();
    start_sim();
    open_link();
    add_terminal("LOA-X");
    add_loadid("LOA-X", "aa01");
  }
  // A transaction of an EMV merchant and device, as the load data job sees it.
  void emv_txn(h_txn_s* txn) {
    txn->dev_serial = kSerial;
    txn->user_id = 42;
    txn->dev_caps = KD_CAP_EMV;
    // The calling test owns the merchant info: it destroys it and sets the pointer to NULL before
    // the transaction goes out of scope.
    txn->merchinfo = h_merchinfo_create();
    txn->merchinfo->features = H_MERCH_FEATURE_EMV;
    txn->merchinfo->emv_contact_types = 1;
    K_hash_dict_insert(txn->merchinfo->amounts.get(), "tippercent", "15|20|o");
    K_hash_dict_insert(txn->merchinfo->amounts.get(), "cashback", "10|20");
    txn->request.reset(make_request("h_placeholder_amount=1.00"));
  }
  Rows stored() {
    return db().rows("SELECT command FROM ld WHERE loadid = 'aa01' ORDER BY command");
  }
  std::string meta() { return db().value("SELECT last_use_ts FROM ld_meta WHERE loadid = 'aa01'"); }
};

TEST_F(LoadDataPull, PullStoresEveryCommandThenLoadBuildsTheRecord) {
  Reply r =
      run("h_action=txnrequest;t_features=1;t_caps=1", h_create_state_machine_device_set_ld_pull());
  ASSERT_EQ(r.result, H_ERRCODE_FAILURE_INITIAL) << pair_of(r, "verbiage");
  const auto reqs = sim_requests();
  EXPECT_EQ(request_words(reqs), (std::vector<std::string>{"termload capks", "termload cardparams",
                                                           "termload termparams"}));
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].count("loa"), 0u);
  EXPECT_EQ(reqs[1].at("loa"), "LOA-X");
  EXPECT_EQ(reqs[2].at("loa"), "LOA-X");
  EXPECT_EQ(reqs[2].count("reload"), 0u);
  // Four commands from three requests: `industry` has no request of its own.
  EXPECT_EQ(stored(), (Rows{{"capks"}, {"cardparams"}, {"industry"}, {"termparams"}}));
  EXPECT_NE(meta(), "<none>");

  h_txn_s txn;
  emv_txn(&txn);
  txn.key_load_needs = H_LOAD_NEED_EMV;
  std::string err;
  ASSERT_TRUE(K_sql_result_is_success(job(h::load::load_data, &txn, &err))) << err;
  ASSERT_NE(txn.load, nullptr);
  k::StrListPtr rids(KD_load_capks_rids(txn.load));
  size_t keys = 0;
  for (size_t i = 0; i < K_str_list_count(rids.get()); ++i) {
    k::StrListPtr idx(KD_loaddata_capk_key_indexes(txn.load, K_str_list_get_nth(rids.get(), i)));
    keys += K_str_list_count(idx.get());
  }
  EXPECT_EQ(keys, 6u);
  EXPECT_TRUE(KD_load_has_raid(txn.load, "A0000000031010", KD_LOAD_IFACE_CONTACT));
  // The record carries the device form of the id, the build number and then Base64: for build 1
  // and aa01 that is "1qgE=".
  EXPECT_STREQ(KD_load_get_emvfield(txn.load, "", KD_LOAD_FIELD_LOADID, false),
               h::load::device_loadid(1, "aa01").c_str());
  // The tip and cashback options come from the merchant's amounts and the placeholder from the
  // request's h_placeholder_amount; emv_txn sets no cashback maximum, which comes out empty.
  EXPECT_STREQ(KD_load_get_configfield(txn.load, KD_LOAD_CONFIG_TIP_OPTIONS), "15|20|o");
  EXPECT_STREQ(KD_load_get_configfield(txn.load, KD_LOAD_CONFIG_CASHBACK_OPTIONS), "10|20");
  EXPECT_STREQ(KD_load_get_configfield(txn.load, KD_LOAD_CONFIG_CASHBACK_MAX), "");
  EXPECT_STREQ(KD_load_get_configfield(txn.load, KD_LOAD_CONFIG_QC_PLACEHOLDER_AMOUNT), "1.00");
  EXPECT_TRUE(has(log(), "AIDs: A0000000031010"));

  // The notip and nocashback flags leave the options empty; a merge takes only terminal
  // parameters.
  h_txn_s merge;
  emv_txn(&merge);
  merge.flags = H_FLAG_NOTIP | H_FLAG_NOCASHBACK;
  // dev_opened is what turns the load into a merge; on `txn` it was left at its default and the
  // whole record was built.
  merge.dev_opened = 1;
  ASSERT_TRUE(K_sql_result_is_success(job(h::load::load_data, &merge, &err))) << err;
  // A merge brings no CA keys and no card parameters, yet the terminal capabilities are there, as
  // they come with the terminal parameters.
  EXPECT_EQ(KD_load_capks_rids(merge.load), nullptr);
  EXPECT_EQ(KD_load_get_rids(merge.load), nullptr);
  EXPECT_NE(KD_load_get_emvfield(merge.load, "", KD_LOAD_FIELD_TERMCAPS, false), nullptr);
  EXPECT_STREQ(KD_load_get_configfield(merge.load, KD_LOAD_CONFIG_TIP_OPTIONS), "");
  EXPECT_STREQ(KD_load_get_configfield(merge.load, KD_LOAD_CONFIG_CASHBACK_OPTIONS), "");
  // Loads and merchant info are released by hand, and the pointers cleared so that the
  // transactions do not go out of scope holding freed memory.
  KD_load_destroy(txn.load);
  KD_load_destroy(merge.load);
  h_merchinfo_destroy(txn.merchinfo);
  h_merchinfo_destroy(merge.merchinfo);
  txn.load = merge.load = nullptr;
  txn.merchinfo = merge.merchinfo = nullptr;
}

// What the load jobs read answers the next request's steps for a minute, the same record as the
// job builds; a pull that stores the commands again forgets it.
TEST_F(LoadDataPull, TheNextLoadIsBuiltFromWhatTheJobRead) {
  // A device without EMV takes no stored commands: its load is kept without a meta row.
  h_txn_s plain, plain_kept;
  for (h_txn_s* t : {&plain, &plain_kept}) {
    emv_txn(t);
    t->dev_caps = 0;
  }
  std::string err;
  // Run before any pull: no commands are stored yet, and the job succeeds because a device without
  // EMV needs none of them.
  ASSERT_TRUE(K_sql_result_is_success(job(h::load::load_data, &plain, &err))) << err;
  KD_load_t* plain_load = h::load::load_kept(&plain_kept);
  ASSERT_NE(plain_load, nullptr);
  EXPECT_STREQ(KD_load_get_emvfield(plain_load, "", KD_LOAD_FIELD_LOADID, false),
               h::load::device_loadid(1, "aa01").c_str());
  EXPECT_FALSE(h::load::ld_check_kept(&plain_kept));  // no meta row: an EMV device pulls
  // The record from load_kept belongs to the caller and is destroyed apart from txn.load, which
  // the loop at the end of the test handles.
  KD_load_destroy(plain_load);

  run("h_action=txnrequest;t_features=1;t_caps=1", h_create_state_machine_device_set_ld_pull());
  h_txn_s first, kept, other_user;
  for (h_txn_s* t : {&first, &kept, &other_user}) emv_txn(t);
  other_user.user_id = 43;
  EXPECT_EQ(h::load::load_kept(&kept), nullptr);  // nothing read since the pull
  ASSERT_TRUE(K_sql_result_is_success(job(h::load::load_data, &first, &err))) << err;
  ASSERT_NE(first.load, nullptr);

  KD_load_t* load = h::load::load_kept(&kept);
  ASSERT_NE(load, nullptr);
  EXPECT_STREQ(K_hash_dict_get(kept.db_result.get(), "loadid"), "aa01");
  for (KD_load_field_t f : {KD_LOAD_FIELD_LOADID, KD_LOAD_FIELD_TERMCAPS})
    EXPECT_STREQ(KD_load_get_emvfield(load, "", f, false),
                 KD_load_get_emvfield(first.load, "", f, false));
  EXPECT_TRUE(KD_load_has_raid(load, "A0000000031010", KD_LOAD_IFACE_CONTACT));
  EXPECT_STREQ(KD_load_get_configfield(load, KD_LOAD_CONFIG_TIP_OPTIONS), "15|20|o");
  EXPECT_EQ(kept.keys_loaded, first.keys_loaded);
  EXPECT_TRUE(h::load::ld_check_kept(&kept));
  EXPECT_STREQ(K_hash_dict_get(kept.db_result.get(), "pull"), "false");
  EXPECT_EQ(h::load::load_kept(&other_user), nullptr);  // read for user 42 only

  // A pull stores the commands again: the next load is read from the database.
  run("h_action=txnrequest;t_features=1;t_caps=1", h_create_state_machine_device_set_ld_pull());
  EXPECT_EQ(h::load::load_kept(&kept), nullptr);
  EXPECT_FALSE(h::load::ld_check_kept(&kept));
  KD_load_destroy(load);
  for (h_txn_s* t : {&first, &kept, &other_user, &plain, &plain_kept}) {
    KD_load_destroy(t->load);
    t->load = nullptr;
    h_merchinfo_destroy(t->merchinfo);
    t->merchinfo = nullptr;
  }
}

TEST_F(LoadDataPull, LoadFailuresRemoveTheMetaRow) {
  run("h_action=txnrequest;t_features=1;t_caps=1", h_create_state_machine_device_set_ld_pull());
  struct Case {
    const char* sql;
    int code;
    const char* text;
    bool meta_removed;
  };
  const Case cases[] = {
      {"DELETE FROM ld WHERE command = 'cardparams'", H_ERRCODE_FAILURE,
       "Invalid cardparams data: empty", true},
      {"UPDATE ld SET data = 'rid' WHERE command = 'capks'", H_ERRCODE_FAILURE,
       "Invalid aidlist data", true},
      // No load id for the LOAs: nothing of aa01 is touched.
      {"UPDATE loadid_info SET loadid = ''", H_ERRCODE_DEVICE_NOT_LOADED,
       "Failed to get device loadid from the payment server", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Each case starts from a full pull: without the meta row and the commands, and with the load
    // id back in place, the machine fetches everything again. Resetting the id matters once a case
    // has emptied it.
    db().exec("DELETE FROM ld_meta");
    db().exec("DELETE FROM ld");
    db().exec("UPDATE loadid_info SET loadid = 'aa01'");
    run("h_action=txnrequest;t_features=1;t_caps=1", h_create_state_machine_device_set_ld_pull());
    ASSERT_NE(meta(), "<none>");
    db().exec(c.sql);
    h_txn_s txn;
    emv_txn(&txn);
    job(h::load::load_data, &txn);
    EXPECT_EQ(txn.result, c.code);
    EXPECT_STREQ(K_hash_dict_get(txn.response.get(), "verbiage"), c.text);
    EXPECT_EQ(txn.load, nullptr);
    // With the meta row gone, the next ld_check answers "true" for pull, so damaged data is
    // fetched again and not reused.
    EXPECT_EQ(meta() == "<none>", c.meta_removed);
    h_merchinfo_destroy(txn.merchinfo);
    txn.merchinfo = nullptr;
  }
}

TEST_F(LoadDataPull, LdCheckPullsUntilTheMetaRowExists) {
  h_txn_s txn;
  txn.dev_serial = kSerial;
  txn.user_id = 42;
  std::string err;
  ASSERT_TRUE(K_sql_result_is_success(job(h::load::ld_check, &txn, &err))) << err;
  EXPECT_STREQ(K_hash_dict_get(txn.db_result.get(), "pull"), "true");
  // A last use of 5 is far in the past, so the check on meta() below shows that ld_check itself
  // moved it to the present.
  db().exec("INSERT INTO ld_meta (loadid, last_use_ts) VALUES ('aa01', 5)");
  txn.db_result.reset(K_hash_dict_create(16, K_HASH_DICT_REQUEST));
  ASSERT_TRUE(K_sql_result_is_success(job(h::load::ld_check, &txn, &err))) << err;
  EXPECT_STREQ(K_hash_dict_get(txn.db_result.get(), "pull"), "false");
  EXPECT_GE(std::stoll(meta()), k::wall_clock().now() - 5);
}

TEST_F(LoadDataPull, PullFailingPartWayStoresNothing) {
  // The decline hits the last of the three requests, when capks and cardparams have already been
  // answered, so the test shows that the answers are stored together or not at all.
  server_->add_rule([] {
    paysim::Rule r;
    r.action = "termload";
    r.sub = "termparams";
    r.act = paysim::Act::kDecline;
    return r;
  }());
  Reply r =
      run("h_action=txnrequest;t_features=1;t_caps=1", h_create_state_machine_device_set_ld_pull());
  EXPECT_NE(r.result, H_ERRCODE_FAILURE_INITIAL);
  EXPECT_EQ(stored(), Rows{});
  EXPECT_EQ(meta(), "<none>");
}

TEST_F(LoadDataPull, ForcedDeviceLoadPullsAgainWithReload) {
  run("h_action=txnrequest;t_features=1;t_caps=1", h_create_state_machine_device_set_ld_pull());
  const size_t seen = sim_requests().size();
  // Stored and not forced: no pull; the load then has no device to go to.
  Reply r =
      run("h_action=txnrequest;t_features=1;t_caps=1", h_create_state_machine_device_set_ld());
  EXPECT_EQ(sim_requests().size(), seen);
  EXPECT_EQ(r.result, H_ERRCODE_DEVICE_ERROR);
  // rfind with position 0 matches at the start of the text only, so this tests the prefix and
  // leaves the rest open.
  EXPECT_EQ(pair_of(r, "verbiage").rfind("Request Failure - Setting Load Data: ", 0), 0u)
      << pair_of(r, "verbiage");

  run("h_action=deviceload;h_forceload=full;t_features=1;t_caps=1",
      h_create_state_machine_device_set_ld());
  const auto reqs = sim_requests();
  ASSERT_EQ(reqs.size(), seen + 3);
  for (size_t i = seen; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].at("reload"), "yes");
}

}  // namespace
}  // namespace h::flowtest
