// Sending a transaction against the simulated payment server and the scripted device: what the
// card send puts into the request and takes from the reply, the retry each decline asks for, the
// deny-list queue, MAC generation and verification, the MAC key load and passthroughmac. No log
// line, reply or database cell may hold the card's number, tracks, security code, PIN block or the
// MAC session keys.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <set>
#include <sstream>

#include "core/config/settings.h"
#include "core/devserver/devserver.h"
#include "core/runner/kel_step.h"
#include "core/txn/gui.h"
#include "flows/device/verify_device.h"
#include "flows/payment/txn_flow.h"
#include "flows/tests/device_flow_testing.h"
#include "kbase/codec.hpp"

namespace h::flowtest {
namespace {

constexpr char kPan[] = "4111111111111111";
constexpr char kTrack1[] = "%B4111111111111111^TEST/CARD^3012101000000000000?";
constexpr char kTrack2[] = ";4111111111111111=30121010000000000000?";
constexpr char kCvv[] = "842";
constexpr char kPinBlock[] = "1a2b3c4d5e6f7081";
constexpr char kTpk[] = "0123456789abcdef";
constexpr char kTak[] = "fedcba9876543210";
constexpr char kStoredTak[] = "00112233aabbccdd";
constexpr char kLogLevels[] =
    "level=CRIT|ERROR|WARN|INFO|TRAN_DETAIL|KEL_DETAIL|FLOW|DEBUG|KEL_IO|TRAN_IO\n";

// How the card was read, as the card entry and the entry flags leave it.
enum class Entry { kSwipe, kChip, kKeyed, kTap, kEncrypted };

void put_card(h_txn_t* txn, const char* key, const char* value) {
  if (!txn->card_entry) txn->card_entry.reset(h_enc_dict_create());
  h_enc_dict_insert(txn->card_entry.get(), key, value);
}

void read_card(h_txn_t* txn, Entry e) {
  switch (e) {
    case Entry::kSwipe:
      put_card(txn, "trackdata", (std::string(kTrack1) + kTrack2).c_str());
      break;
    case Entry::kChip:
      put_card(txn, "icc", "5A0841111111111111115F24033012319F2701805F2A020840");
      put_card(txn, "trackdata", kTrack2);
      put_card(txn, "pinblock", kPinBlock);
      txn->entry_flags = 0x1 | 0x2;
      break;
    case Entry::kKeyed:
      put_card(txn, "account", kPan);
      put_card(txn, "expdate", "1230");
      put_card(txn, "cvv2", kCvv);
      break;
    case Entry::kTap:
      put_card(txn, "trackdata", kTrack2);
      txn->entry_flags = 0x40;
      break;
    case Entry::kEncrypted:
      put_card(txn, "e_trackdata", "00DEADBEEF");
      put_card(txn, "e_id", "7");
      break;
  }
}

// What the machine under test left on the transaction.
struct Left {
  K_state_machine_status_t status = K_STATE_MACHINE_ERROR;
  uint32_t retry_class = 0;
  uint64_t retry_count = 0;
  int32_t outcome = 0;
  std::string tpk, tak, icc, mac, macdata, ttid, sequence_id, card_mac, card_ksn, stored_tak;
};
Left g_left;
std::function<void(h_txn_t*)> g_setup;
std::vector<std::string> g_reversals;  // the reversal reasons the reversal double saw

K_state_machine_status_t setup_state(void* arg, uint64_t*) {
  if (g_setup) g_setup(static_cast<h_txn_t*>(arg));
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t note_status(void*, K_state_machine_status_t sub, uint64_t*) {
  g_left.status = sub;
  return K_STATE_MACHINE_NEXT;
}

std::string card_value(const h_txn_t* txn, const char* key) {
  char* v = txn->card_entry ? h_enc_dict_get_direct(txn->card_entry.get(), key) : nullptr;
  std::string out = v ? v : "";
  free(v);
  return out;
}

K_state_machine_status_t note_left(void* arg, uint64_t*) {
  h_txn_t* txn = static_cast<h_txn_t*>(arg);
  g_left.retry_class = txn->retry_class;
  g_left.retry_count = txn->retry_count;
  g_left.outcome = txn->outcome;
  g_left.tpk = txn->pending_tpk;
  g_left.tak = txn->pending_tak;
  g_left.icc = txn->kel_host_icc;
  g_left.mac = txn->kel_mac;
  g_left.macdata = txn->kel_mac_data;
  g_left.ttid = txn->ttid;
  g_left.sequence_id = txn->sequence_id;
  g_left.card_mac = card_value(txn, "mac");
  g_left.card_ksn = card_value(txn, "mac_ksn");
  char* tak = nullptr;
  ms_keystore_get_keys(txn->dev_serial.c_str(), nullptr, &tak);
  g_left.stored_tak = tak ? tak : "";
  free(tak);
  return K_STATE_MACHINE_DONE;
}

// Verification of the named device (when `device`), the setup, then `subs` in order, the last
// one's end status noted.
K_state_machine_t* test_machine(std::initializer_list<K_state_machine_t*> subs, bool device) {
  return noted_test_machine(subs, device, setup_state, note_status, note_left);
}

// The reversal double: notes the reason and succeeds.
K_state_machine_status_t reverse_state(void* arg, uint64_t*) {
  const char* reason = static_cast<h_txn_t*>(arg)->reversal_reason;
  g_reversals.push_back(reason ? reason : "");
  return K_STATE_MACHINE_DONE;
}
K_state_machine_t* reversal_double() {
  K_state_machine_t* m = K_state_machine_create(H_STATUS_REVERSAL, "Reversal", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, H_STATUS_REVERSAL, "Reversing", reverse_state, nullptr, 0);
  return m;
}

// The store double of the deny-list queue: done, or failed with a stored decline.
bool g_store_fails = false;
K_state_machine_status_t store_state(void* arg, uint64_t*) {
  h_txn_t* txn = static_cast<h_txn_t*>(arg);
  if (!g_store_fails) return K_STATE_MACHINE_DONE;
  txn->db_result.reset(make_request("stored_decline=true;stored_decline_verbiage=Duplicate"));
  return K_STATE_MACHINE_ERROR;
}
K_state_machine_t* store_double() {
  K_state_machine_t* m = K_state_machine_create(0, "Store", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, "Storing", store_state, nullptr, 0);
  return m;
}

std::string b64(const std::string& s) {
  return k::base64_encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

class SendFlow : public DeviceFlowTest {
 protected:
  void SetUp() override {
    DeviceFlowTest::SetUp();
    g_left = Left();
    g_setup = nullptr;
    g_reversals.clear();
    g_store_fails = false;
  }
  void TearDown() override {
    if (el_) expect_no_card_data();
    g_setup = nullptr;
    // A queued store started the periodic upload timer on this test's loop.
    h_stop_standin_timer();
    DeviceFlowTest::TearDown();
  }

  // The simulator with `scenario`, the link and, when `caps` is given, the scripted device.
  void open(const paysim::Scenario& scenario = {}, int64_t caps = -1,
            std::map<std::string, scripted::OpScript> ops = {}) {
    start_sim(scenario);
    open_link(kLogLevels);
    if (caps < 0) return;
    KD_init(el_, "Halvani test");
    scripted::DeviceScript d = device(static_cast<uint32_t>(caps));
    d.ops = std::move(ops);
    scripted::Script s;
    s.devices.push_back(d);
    s.type = KD_DEV_TYPE_INGENICO_RBA;
    scripted::install(std::move(s));
    h_devices_init();
  }
  void with_reversal() {
    h_flow_payment_t p{};
    p.reversal_machine = reversal_double;
    h_flow_set_payment(&p);
  }
  void with_store() {
    h_flow_standin_t s{};
    s.store_tran_machine = store_double;
    h_flow_set_standin(&s);
  }

  Reply run(const std::string& request, std::initializer_list<K_state_machine_t*> subs,
            std::function<void(h_txn_t*)> setup = nullptr) {
    g_setup = std::move(setup);
    const bool device = request.find("h_device=") != std::string::npos;
    Reply r = run_request("h_id=req-1;t_user=42;t_features=0x11;username=u1;password=p1;" + request,
                          test_machine(subs, device));
    run_until([] { return h_txn_running_cnt() == 0; }, "the transaction to end");
    replies_seen_.push_back(r);
    return r;
  }

  // The simulator's requests of one action.
  std::vector<std::map<std::string, std::string>> sent(const std::string& action) {
    std::vector<std::map<std::string, std::string>> out;
    for (auto& r : sim_requests())
      if (r["action"] == action) out.push_back(r);
    return out;
  }

  void expect_no_card_data() {
    std::vector<std::string> texts;
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) texts.push_back(line);
    for (const Reply& r : replies_seen_)
      for (const auto& [k, v] : r.pairs) texts.push_back(k + "=" + v);
    auto rawdb = db();
    for (const std::string& t : rawdb.tables())
      for (const auto& row : rawdb.rows("SELECT * FROM " + t))
        for (const std::string& cell : row) texts.push_back(cell);
    for (const std::string& t : texts) {
      for (const char* secret : {kPan, kTrack1 + 2, kTrack2 + 1, kPinBlock, kTpk, kTak})
        EXPECT_EQ(t.find(secret), std::string::npos) << "card data in: " << t.substr(0, 300);
      const size_t cvv = t.find("cvv2");
      if (cvv != std::string::npos)
        EXPECT_EQ(t.find(kCvv, cvv), std::string::npos) << "security code in: " << t;
    }
  }

  std::vector<Reply> replies_seen_;
};

constexpr char kSale[] = "h_action=txnrequest;action=sale;amount=10.00;";
constexpr char kDev[] = "h_device=HID:SIM0001;h_devicetype=ingenico_rba;";
constexpr uint32_t kMacCaps = KD_CAP_MSR | KD_CAP_MAC;

// ---- Card send ----

TEST_F(SendFlow, CardSendCarriesCardAndRequestPairsWithTheTotal) {
  struct Case {
    const char* name;
    Entry entry;
    const char* flags;
    std::vector<const char*> card_keys;
  };
  const Case cases[] = {
      {"swipe", Entry::kSwipe, "", {"trackdata"}},
      {"chip", Entry::kChip, "", {"icc", "trackdata"}},
      {"keyed", Entry::kKeyed, "h_flags=key;", {"account", "expdate", "cvv2"}},
      {"contactless", Entry::kTap, "", {"trackdata"}},
  };
  open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = sent("sale").size();
    Reply r =
        run(std::string(kSale) + c.flags + "tax=0.50;rcpt_user_notes=hi;rcpt_email=a@b.c;h_extra=x",
            {h_create_state_machine_cardsend()}, [&](h_txn_t* txn) {
              read_card(txn, c.entry);
              put_card(txn, "h_entrymode", "x");
              txn->tip = "1.00";
              txn->cashback = "2.50";
              txn->sequence_id = "000042";
            });
    EXPECT_EQ(r.result, H_ERRCODE_SUCCESS);
    auto sales = sent("sale");
    ASSERT_EQ(sales.size(), before + 1);
    auto& s = sales.back();
    for (const char* k : c.card_keys) EXPECT_EQ(s.count(k), 1u) << k;
    EXPECT_EQ(s["amount"], "13.50");
    EXPECT_EQ(s["examount"], "1.00");
    EXPECT_EQ(s["cashbackamount"], "2.50");
    EXPECT_EQ(s["sequenceid"], "000042");
    EXPECT_EQ(s["tax"], "0.50");
    EXPECT_EQ(s["timeout"], "30");
    EXPECT_EQ(s["rcpt_user_notes"], "hi");
    EXPECT_EQ(s.count("rcpt_email"), 0u);
    EXPECT_EQ(s.count("h_extra"), 0u);
    EXPECT_EQ(s.count("h_entrymode"), 0u);
    EXPECT_EQ(r.pairs["code"], "AUTH");
    EXPECT_EQ(g_left.retry_class, 1u);
    EXPECT_EQ(g_left.outcome, H_OUTCOME_APPROVED);
    EXPECT_FALSE(g_left.ttid.empty());
  }
}

TEST_F(SendFlow, NoTipNoCashbackAndNoSequenceSendNone) {
  open();
  run(std::string(kSale), {h_create_state_machine_cardsend()}, [](h_txn_t* txn) {
    read_card(txn, Entry::kSwipe);
    txn->tip = "0.00";
  });
  auto s = sent("sale").at(0);
  EXPECT_EQ(s["amount"], "10.00");
  EXPECT_EQ(s.count("examount"), 0u);
  EXPECT_EQ(s.count("cashbackamount"), 0u);
  EXPECT_EQ(s.count("sequenceid"), 0u);
}

TEST_F(SendFlow, ReplyKeysAndIssuerDataAreKeptButNotAnswered) {
  paysim::Rule keys = rule("sale", paysim::Act::kApprove);
  keys.set = {{"tpk", kTpk}, {"tak", kTak}, {"mac", "A1B2C3D4"}, {"macdata", b64("reply data")}};
  open();
  server_->add_rule(keys);
  Reply r = run(kSale, {h_create_state_machine_cardsend()},
                [](h_txn_t* txn) { read_card(txn, Entry::kChip); });
  EXPECT_EQ(r.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(r.pairs["verbiage"], "APPROVED");
  for (const char* k : {"tpk", "tak", "mac", "macdata", "icc"})
    EXPECT_EQ(r.pairs.count(k), 0u) << k;
  EXPECT_EQ(r.pairs["ttid"], g_left.ttid);
  EXPECT_EQ(g_left.tpk, kTpk);
  EXPECT_EQ(g_left.tak, kTak);
  EXPECT_EQ(g_left.mac, "A1B2C3D4");
  EXPECT_EQ(g_left.macdata, b64("reply data"));
  EXPECT_EQ(g_left.icc.substr(0, 4), "910A");
}

TEST_F(SendFlow, AuthamountStaysOnlyOnAPartialApproval) {
  paysim::Rule partial = rule("sale", paysim::Act::kPartial);
  partial.partial_amount = "5.00";
  partial.times = 1;
  paysim::Rule full = rule("sale", paysim::Act::kApprove);
  full.set = {{"authamount", "10.00"}};
  open();
  server_->add_rule(partial);
  server_->add_rule(full);
  auto setup = [](h_txn_t* txn) { read_card(txn, Entry::kSwipe); };
  Reply r = run(kSale, {h_create_state_machine_cardsend()}, setup);
  EXPECT_EQ(r.pairs["authamount"], "5.00");
  r = run(kSale, {h_create_state_machine_cardsend()}, setup);
  EXPECT_EQ(r.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(r.pairs.count("authamount"), 0u);
}

TEST_F(SendFlow, EbtFoodSaleSendsTheFoodAmountAndRefusesNone) {
  open();
  auto ebt = [](h_txn_t* txn) {
    read_card(txn, Entry::kSwipe);
    txn->card_class = H_CARDCLASS_EBTFS;
    txn->tip = "1.00";
  };
  for (const char* food : {"h_foodamount=0.00;", ""}) {
    SCOPED_TRACE(food);
    Reply r = run(std::string(kSale) + food, {h_create_state_machine_cardsend()}, ebt);
    EXPECT_EQ(r.result, H_ERRCODE_MISSING_PARAM);
    EXPECT_EQ(r.pairs["verbiage"], "Transaction is EBTFS ineligible: h_foodamount missing or $0");
  }
  EXPECT_TRUE(sent("ebtfssale").empty());

  Reply r = run(std::string(kSale) + "h_foodamount=4.00;tax=0.30",
                {h_create_state_machine_cardsend()}, ebt);
  auto s = sent("ebtfssale");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["amount"], "4.00");
  EXPECT_EQ(s[0].count("examount"), 0u) << "the tip goes with a food sale";
  EXPECT_EQ(s[0].count("tax"), 0u);
  EXPECT_EQ(r.pairs["h_wasfood"], "yes");
  EXPECT_EQ(r.pairs["authamount"], "4.00");

  r = run(std::string(kSale) + "h_foodamount=4.00", {h_create_state_machine_cardsend()},
          [](h_txn_t* txn) { read_card(txn, Entry::kSwipe); });
  EXPECT_EQ(r.pairs["h_wasfood"], "no");
  EXPECT_EQ(sent("sale").at(0)["amount"], "10.00");
}

TEST_F(SendFlow, TextWhereKeyValueWasExpectedIsADataMismatch) {
  paysim::Rule text = rule("sale", paysim::Act::kText);
  text.text = "code,verbiage\nAUTH,ok\n";
  open();
  server_->add_rule(text);
  Reply r = run(kSale, {h_create_state_machine_cardsend()},
                [](h_txn_t* txn) { read_card(txn, Entry::kSwipe); });
  EXPECT_EQ(r.result, H_ERRCODE_KELVARA_DATA_MISMATCH);
  EXPECT_EQ(r.pairs["verbiage"], "Key value response not received");
  EXPECT_EQ(r.csv, "");
  EXPECT_EQ(g_left.status, K_STATE_MACHINE_ERROR);
}

TEST_F(SendFlow, ConnectionFailureFailsWithTheRequestsResult) {
  paysim::Scenario sc;
  sc.refuse_connections = true;
  open(sc);
  Reply r = run(kSale, {h_create_state_machine_cardsend()},
                [](h_txn_t* txn) { read_card(txn, Entry::kSwipe); });
  EXPECT_EQ(r.result, H_ERRCODE_KELVARA_CONNFAIL);
  EXPECT_EQ(g_left.status, K_STATE_MACHINE_ERROR);
}

// A window that notes whether Cancel is offered.
std::vector<bool> g_can_cancel;

TEST_F(SendFlow, WindowCancelIsWithdrawnBeforeTheServerIsAsked) {
  struct CancelWindow final : h::gui::Window {
    void set_can_cancel(bool on) override { g_can_cancel.push_back(on); }
  };
  static CancelWindow window;
  h_gui_set_window(&window);
  char err[64] = "";
  ASSERT_TRUE(h_gui_init(nullptr, nullptr, H_GUI_MODE_NORMAL, err, sizeof err));
  g_can_cancel.clear();
  open();
  with_store();
  for (bool gui : {false, true}) {
    for (const char* flags : {"", "h_flags=denylistqueue"}) {
      SCOPED_TRACE(std::string(gui ? "window " : "device ") + flags);
      g_can_cancel.clear();
      run(std::string(kSale) + flags, {h_create_state_machine_txndatasend()}, [&](h_txn_t* txn) {
        read_card(txn, Entry::kSwipe);
        txn->gui = gui;
      });
      EXPECT_EQ(g_can_cancel, gui ? std::vector<bool>{false} : std::vector<bool>{});
    }
  }
  h_gui_destroy();
  h_gui_set_window(nullptr);
}

// ---- Retry classes ----

struct RetryCase {
  const char* what;
  paysim::Act act;
  const char* phard_code;  // NULL: the simulator's own
  uint64_t retry_count;
  Entry entry;
  bool keyed;
  uint32_t retry_class;
};

TEST_F(SendFlow, DeclinesAskForTheRetryOfTheirCode) {
  const RetryCase cases[] = {
      {"approval", paysim::Act::kApprove, nullptr, 0, Entry::kSwipe, false, 1},
      {"resend", paysim::Act::kRetry, nullptr, 0, Entry::kSwipe, false, 3},
      {"resend any case", paysim::Act::kDecline, "retry", 0, Entry::kChip, false, 3},
      {"resend once only", paysim::Act::kRetry, nullptr, 1, Entry::kSwipe, false, 1},
      {"third attempt", paysim::Act::kRetry, nullptr, 2, Entry::kSwipe, false, 1},
      {"insert", paysim::Act::kDecline, "RETRY_FORCE_INSERT", 0, Entry::kSwipe, false, 6},
      {"pin, swiped", paysim::Act::kDecline, "BAD_PIN", 0, Entry::kSwipe, false, 2},
      {"pin, chip", paysim::Act::kDecline, "BAD_PIN", 0, Entry::kChip, false, 5},
      {"pin, second try", paysim::Act::kDecline, "BAD_PIN", 1, Entry::kSwipe, false, 2},
      {"pin, third try", paysim::Act::kDecline, "BAD_PIN", 2, Entry::kSwipe, false, 1},
      {"encryption, tap", paysim::Act::kDecline, "ENCRYPTION_ERROR", 0, Entry::kTap, false, 5},
      {"pin, encrypted", paysim::Act::kDecline, "bad_pin", 0, Entry::kEncrypted, false, 5},
      {"funds", paysim::Act::kDecline, "INSUFFICIENT_FUNDS", 0, Entry::kSwipe, false, 4},
      {"funds, chip", paysim::Act::kDecline, "insufficient_funds", 0, Entry::kChip, false, 4},
      {"funds, second try", paysim::Act::kDecline, "INSUFFICIENT_FUNDS", 1, Entry::kSwipe, false,
       1},
      {"call", paysim::Act::kDecline, "CALL", 0, Entry::kTap, false, 4},
      {"keyed", paysim::Act::kDecline, "INSUFFICIENT_FUNDS", 0, Entry::kKeyed, true, 1},
      {"keyed resend", paysim::Act::kRetry, nullptr, 0, Entry::kKeyed, true, 1},
      {"plain decline", paysim::Act::kDecline, "DECLINE", 0, Entry::kSwipe, false, 1},
      {"no code", paysim::Act::kDecline, "", 0, Entry::kSwipe, false, 1},
  };
  open();
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.what);
    server_->clear_rules();
    paysim::Rule r = rule("sale", c.act);
    if (c.phard_code) r.set = {{"phard_code", c.phard_code}};
    server_->add_rule(r);
    Reply reply = run(std::string(kSale) + (c.keyed ? "h_flags=key;" : ""),
                      {h_create_state_machine_cardsend()}, [&](h_txn_t* txn) {
                        read_card(txn, c.entry);
                        txn->retry_count = c.retry_count;
                      });
    EXPECT_EQ(g_left.retry_class, c.retry_class);
    if (c.act == paysim::Act::kApprove) continue;
    EXPECT_EQ(g_left.status, K_STATE_MACHINE_ERROR);
    EXPECT_NE(reply.result, H_ERRCODE_SUCCESS);
    EXPECT_FALSE(reply.pairs["verbiage"].empty());
  }
}

TEST_F(SendFlow, DeclineTextIsTheServersVerbiageCut) {
  paysim::Rule r = rule("sale", paysim::Act::kDecline);
  r.set = {{"phard_code", "BAD_PIN"}, {"verbiage", std::string(300, 'v')}};
  open();
  server_->add_rule(r);
  Reply reply = run(kSale, {h_create_state_machine_cardsend()},
                    [](h_txn_t* txn) { read_card(txn, Entry::kSwipe); });
  EXPECT_EQ(reply.result, H_ERRCODE_KELVARA_PROC_ERROR);
  EXPECT_EQ(reply.pairs["verbiage"], std::string(255, 'v'));
  EXPECT_EQ(reply.pairs["code"], "DENY");
}

// ---- Deny-list queue ----

TEST_F(SendFlow, DenyListQueueNeverSendsTheSale) {
  paysim::Scenario sc;
  sc.deny_accounts = {"4000000000000002"};
  paysim::Rule unreadable;
  unreadable.action = "admin";
  unreadable.sub = "carddenylist";
  unreadable.act = paysim::Act::kText;
  unreadable.text = "account,reason\n\"4111,open quote\n";
  unreadable.when = {{"expdate", "1299"}};
  paysim::Rule refused = rule("admin", paysim::Act::kDecline);
  refused.sub = "carddenylist";
  refused.set = {{"verbiage", "Not enabled"}};
  refused.when = {{"expdate", "1298"}};
  paysim::Rule blank = unreadable;
  blank.text = "\n\n";
  blank.when = {{"expdate", "1297"}};
  paysim::Rule pairs = rule("admin", paysim::Act::kReply);
  pairs.sub = "carddenylist";
  pairs.set = {{"code", "AUTH"}, {"verbiage", "SUCCESS"}};
  pairs.when = {{"expdate", "1296"}};
  sc.rules = {unreadable, refused, blank, pairs};
  open(sc);
  with_store();
  struct Case {
    const char* what;
    const char* expdate;  // picks the simulator's rule
    bool store_fails;
    int result;
    const char* verbiage;
    bool queued;
  };
  const Case cases[] = {
      {"not listed", "1230", false, H_ERRCODE_SUCCESS, "Transaction queued", true},
      {"listed", "1230", false, H_ERRCODE_KELVARA_AUTH_ERROR, "Card is on deny list", false},
      {"unreadable list", "1299", false, H_ERRCODE_KELVARA_DATA_MISMATCH,
       "Card deny list lookup failure: Failed", false},
      {"refused", "1298", false, H_ERRCODE_KELVARA_ERROR,
       "Card deny list lookup failure: Not enabled", false},
      {"no header", "1297", false, H_ERRCODE_KELVARA_DATA_MISMATCH,
       "Card deny list lookup failure: Failed", false},
      {"pairs where a list was asked", "1296", false, H_ERRCODE_KELVARA_DATA_MISMATCH,
       "Card deny list lookup failure: SUCCESS", false},
      {"store declines", "1230", true, H_ERRCODE_DBFAILURE, "Duplicate", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_store_fails = c.store_fails;
    const std::string account = std::string(c.what) == "listed" ? "4000000000000002" : kPan;
    Reply r = run(std::string(kSale) + "h_flags=denylistqueue",
                  {h_create_state_machine_txndatasend()}, [&](h_txn_t* txn) {
                    put_card(txn, "account", account.c_str());
                    put_card(txn, "expdate", c.expdate);
                  });
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.pairs["verbiage"], c.verbiage);
    EXPECT_EQ(pair_of(r, "h_queued"), c.queued ? "yes" : "<none>");
    EXPECT_EQ(g_left.outcome, c.queued ? H_OUTCOME_APPROVED : H_OUTCOME_NONE);
    EXPECT_EQ(g_left.retry_class, 1u);
  }
  auto checks = sent("admin");
  ASSERT_EQ(checks.size(), std::size(cases));
  EXPECT_EQ(checks[0]["admin"], "carddenylist");
  EXPECT_EQ(checks[0]["carddenylist"], "list");
  EXPECT_EQ(checks[0]["timeout"], "2");
  EXPECT_TRUE(sent("sale").empty());
}

TEST_F(SendFlow, DenyListQueueWithoutAStoreIsNeverQueued) {
  open();
  h_flow_set_standin(nullptr);
  Reply r =
      run(std::string(kSale) + "h_flags=denylistqueue", {h_create_state_machine_txndatasend()},
          [](h_txn_t* txn) { read_card(txn, Entry::kKeyed); });
  EXPECT_EQ(r.result, H_ERRCODE_DBFAILURE);
  EXPECT_EQ(r.pairs["verbiage"], "Transaction could not be queued");
  EXPECT_EQ(r.pairs.count("h_queued"), 0u);
  EXPECT_NE(g_left.outcome, H_OUTCOME_APPROVED);
  EXPECT_EQ(sent("admin").size(), 1u);
  EXPECT_TRUE(sent("sale").empty());
}

TEST_F(SendFlow, DenyListRequestThatCannotBeMadeEndsTheSendDone) {
  paysim::Scenario sc;
  sc.refuse_connections = true;
  open(sc);
  Reply r =
      run(std::string(kSale) + "h_flags=denylistqueue", {h_create_state_machine_txndatasend()},
          [](h_txn_t* txn) { read_card(txn, Entry::kSwipe); });
  EXPECT_EQ(r.result, H_ERRCODE_KELVARA_CONNFAIL);
  EXPECT_NE(g_left.outcome, H_OUTCOME_APPROVED);
}

TEST_F(SendFlow, WithoutDenyListQueueOrForAdminTheCardIsSent) {
  open();
  Reply r = run(kSale, {h_create_state_machine_txndatasend()},
                [](h_txn_t* txn) { read_card(txn, Entry::kSwipe); });
  EXPECT_EQ(r.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(sent("sale").size(), 1u);
  run("h_action=txnrequest;action=cardtype;h_flags=denylistqueue",
      {h_create_state_machine_txndatasend()}, [](h_txn_t* txn) { read_card(txn, Entry::kSwipe); });
  EXPECT_EQ(sent("cardtype").size(), 1u);
  EXPECT_TRUE(sent("admin").empty());
}

// ---- MAC generation ----

void needs_ms_mac(h_txn_t* txn) {
  read_card(txn, Entry::kSwipe);
  txn->mac_ms_required = 1;
  ms_keystore_set(txn->dev_serial.c_str(), kTpk, kStoredTak);
}

TEST_F(SendFlow, MacGenerationMacsTheServersDataAndTheSendCarriesIt) {
  std::map<std::string, scripted::OpScript> ops;
  ops["mac_generate"].fallback =
      answer(KD_RESULT_SUCCESS, {{"mac", "0a1b2c3d"}, {"mac_ksn", "98765432109876543210"}});
  open({}, kMacCaps, ops);
  Reply r = run(std::string(kSale) + kDev,
                {h_create_state_machine_macgen(), h_create_state_machine_cardsend()}, needs_ms_mac);
  EXPECT_EQ(r.result, H_ERRCODE_SUCCESS) << pair_of(r, "verbiage");
  auto asks = sent("interacmac");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0]["interacmac"], "sale");
  EXPECT_EQ(asks[0].count("interacmac_type"), 0u);
  EXPECT_EQ(asks[0].count("trackdata"), 1u);
  auto macs = scripted::calls_of("mac_generate");
  ASSERT_EQ(macs.size(), 1u);
  EXPECT_EQ(macs[0].args["key"], kStoredTak);
  EXPECT_EQ(macs[0].args["enhanced"], "0");
  EXPECT_EQ(macs[0].args["macdata"], "payserver-sim macdata|" + g_left.sequence_id + "|10.00");
  auto sale = sent("sale").at(0);
  EXPECT_EQ(sale["mac"], "0a1b2c3d");
  EXPECT_EQ(sale["mac_ksn"], "98765432109876543210");
  EXPECT_EQ(sale["sequenceid"], g_left.sequence_id);
  EXPECT_FALSE(g_left.sequence_id.empty());
}

TEST_F(SendFlow, EnhancedMacDeviceMacsTheEnhancedData) {
  open({}, kMacCaps | 0x20);
  run(std::string(kSale) + kDev, {h_create_state_machine_macgen()}, needs_ms_mac);
  EXPECT_EQ(g_left.status, K_STATE_MACHINE_DONE);
  EXPECT_EQ(sent("interacmac").at(0)["interacmac_type"], "enhanced");
  auto macs = scripted::calls_of("mac_generate");
  ASSERT_EQ(macs.size(), 1u);
  EXPECT_EQ(macs[0].args["enhanced"], "1");
  EXPECT_EQ(macs[0].args["macdata"].size(), 48u);
}

TEST_F(SendFlow, MacGenerationWithoutNeedDoesNothing) {
  open({}, kMacCaps);
  run(std::string(kSale) + kDev, {h_create_state_machine_macgen()},
      [](h_txn_t* txn) { read_card(txn, Entry::kSwipe); });
  EXPECT_EQ(g_left.status, K_STATE_MACHINE_DONE);
  EXPECT_TRUE(sent("interacmac").empty());
}

TEST_F(SendFlow, LoopbackProcessorGetsPlaceholdersWhateverTheDeviceSaid) {
  std::map<std::string, scripted::OpScript> ops;
  ops["mac_generate"].fallback = answer(KD_RESULT_DEVICE_ERROR, {{"error", "no key"}});
  open({}, kMacCaps, ops);
  run(std::string(kSale) + kDev, {h_create_state_machine_macgen()}, [](h_txn_t* txn) {
    needs_ms_mac(txn);
    txn->merchinfo->processor = "LoopBack";
  });
  EXPECT_EQ(g_left.status, K_STATE_MACHINE_DONE);
  ASSERT_EQ(g_left.card_mac.size(), 8u);
  EXPECT_EQ(g_left.card_mac.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(g_left.card_ksn.size(), 20u);
  EXPECT_EQ(g_left.card_ksn.find_first_not_of("0123456789"), std::string::npos);
}

TEST_F(SendFlow, MacGenerationFailures) {
  struct Case {
    const char* what;
    uint32_t caps;  // the device's, as verification left them
    bool dukpt;
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> unset;
    int result;
    const char* verbiage;
  };
  // The device answers the calls that reach it in order.
  std::map<std::string, scripted::OpScript> ops;
  ops["mac_generate"].queue = {answer(KD_RESULT_TIMEOUT), answer(KD_RESULT_CANCEL),
                               answer(KD_RESULT_DEVICE_ERROR, {{"error", "no key"}})};
  const Case cases[] = {
      {"no MAC device",
       KD_CAP_MSR,
       false,
       {},
       {},
       H_ERRCODE_ACTION_NOT_SUPPORTED,
       "Device not capable of MAC generation"},
      {"DUKPT needs MACDUKPT too",
       kMacCaps,
       true,
       {},
       {},
       H_ERRCODE_ACTION_NOT_SUPPORTED,
       "Device not capable of MAC generation"},
      {"no sequence id",
       kMacCaps,
       false,
       {},
       {"sequenceid"},
       H_ERRCODE_KELVARA_DATA_MISMATCH,
       "Did not receive sequenceid with MAC data"},
      {"no MAC data",
       kMacCaps,
       false,
       {},
       {"macdata"},
       H_ERRCODE_KELVARA_DATA_MISMATCH,
       "Failed to retrieve MAC data"},
      {"MAC data not Base64",
       kMacCaps,
       false,
       {{"macdata", "@@@"}},
       {},
       H_ERRCODE_KELVARA_DATA_MISMATCH,
       "Failed to decode MAC data"},
      {"device timeout",
       kMacCaps,
       false,
       {},
       {},
       H_ERRCODE_TIMEOUT,
       "Timeout during transaction MAC generation"},
      {"device canceled", kMacCaps, false, {}, {}, H_ERRCODE_CANCELED, "Canceled"},
      {"device error",
       kMacCaps,
       false,
       {},
       {},
       H_ERRCODE_MAC_FAILURE,
       "Failure - MAC generation: (DEVICE_ERROR) no key"},
  };
  open({}, kMacCaps | KD_CAP_MACDUKPT, ops);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_->clear_rules();
    if (!c.set.empty() || !c.unset.empty()) {
      paysim::Rule r = rule("interacmac", paysim::Act::kAnswer);
      for (const auto& p : c.set) r.set.push_back(p);
      r.unset = c.unset;
      server_->add_rule(r);
    }
    Reply reply =
        run(std::string(kSale) + kDev, {h_create_state_machine_macgen()}, [&](h_txn_t* txn) {
          needs_ms_mac(txn);
          txn->dev_caps = c.caps;
          txn->mac_dukpt_required = c.dukpt;
        });
    EXPECT_EQ(reply.result, c.result);
    EXPECT_EQ(reply.pairs["verbiage"], c.verbiage);
    EXPECT_EQ(g_left.status, K_STATE_MACHINE_ERROR);
  }
  EXPECT_EQ(scripted::calls_of("mac_generate").size(), 3u);
}

// ---- MAC verification ----

// An approved reply whose MAC the device is to verify.
void approved_with_mac(h_txn_t* txn) {
  txn->mac_ms_required = 1;
  txn->outcome = H_OUTCOME_APPROVED;
  txn->kel_mac = "A1B2C3D4";
  txn->kel_mac_data = b64("reply data");
  ms_keystore_set(txn->dev_serial.c_str(), kTpk, kStoredTak);
}

TEST_F(SendFlow, MacVerificationPassesTheReplysMacToTheDevice) {
  open({}, kMacCaps);
  with_reversal();
  run(std::string(kSale) + kDev, {h_create_state_machine_macverify()}, approved_with_mac);
  EXPECT_EQ(g_left.status, K_STATE_MACHINE_DONE);
  auto calls = scripted::calls_of("mac_verify");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args["key"], kStoredTak);
  EXPECT_EQ(calls[0].args["macdata"], "reply data");
  EXPECT_EQ(calls[0].args["mac"], "A1B2C3D4");
  EXPECT_TRUE(g_reversals.empty());
}

TEST_F(SendFlow, MacVerificationSkipsWhatNeedsNoCheck) {
  open({}, kMacCaps);
  with_reversal();
  const std::function<void(h_txn_t*)> setups[] = {
      [](h_txn_t* txn) {
        approved_with_mac(txn);
        txn->mac_ms_required = 0;
      },
      [](h_txn_t* txn) {
        approved_with_mac(txn);
        txn->outcome = H_OUTCOME_DECLINED;
        txn->kel_mac.clear();
      },
  };
  for (const auto& setup : setups) {
    run(std::string(kSale) + kDev, {h_create_state_machine_macverify()}, setup);
    EXPECT_EQ(g_left.status, K_STATE_MACHINE_DONE);
  }
  EXPECT_TRUE(scripted::calls_of("mac_verify").empty());
  EXPECT_TRUE(g_reversals.empty());
}

TEST_F(SendFlow, MacVerificationFailuresReverseTheApproval) {
  struct Case {
    const char* what;
    std::function<void(h_txn_t*)> change;
    int result;
    const char* verbiage;
    bool reversed;
  };
  std::map<std::string, scripted::OpScript> ops;
  ops["mac_verify"].queue = {answer(KD_RESULT_MACFAILURE, {{"error", "MAC mismatch"}}),
                             answer(KD_RESULT_TIMEOUT), answer(KD_RESULT_CANCEL)};
  const Case cases[] = {
      {"device not capable", [](h_txn_t* t) { t->dev_caps = KD_CAP_MSR; }, H_ERRCODE_FAILURE,
       "Device not capable of MAC verification", true},
      {"no MAC", [](h_txn_t* t) { t->kel_mac.clear(); }, H_ERRCODE_MAC_FAILURE,
       "MAC missing in response", true},
      {"no MAC data", [](h_txn_t* t) { t->kel_mac_data.clear(); }, H_ERRCODE_MAC_FAILURE,
       "MAC data missing in response", true},
      {"MAC data not Base64", [](h_txn_t* t) { t->kel_mac_data = "%%"; }, H_ERRCODE_MAC_FAILURE,
       "Failed to decode MAC data from response", true},
      {"wrong MAC", [](h_txn_t*) {}, H_ERRCODE_MAC_FAILURE,
       "Failure Device - MAC Verify: (MACFAILURE) MAC mismatch", true},
      {"device timeout", [](h_txn_t*) {}, H_ERRCODE_TIMEOUT, "Timeout verifying transaction MAC",
       false},
      {"device canceled", [](h_txn_t*) {}, H_ERRCODE_CANCELED, "Canceled", false},
  };
  open({}, kMacCaps, ops);
  with_reversal();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_reversals.clear();
    Reply r =
        run(std::string(kSale) + kDev, {h_create_state_machine_macverify()}, [&](h_txn_t* txn) {
          approved_with_mac(txn);
          c.change(txn);
        });
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.pairs["verbiage"], c.verbiage);
    EXPECT_EQ(g_left.status, K_STATE_MACHINE_ERROR);
    EXPECT_EQ(g_reversals,
              c.reversed ? std::vector<std::string>{"MACFAILURE"} : std::vector<std::string>{});
  }
}

TEST_F(SendFlow, MacFailureWithoutAReversalMachineStillFails) {
  std::map<std::string, scripted::OpScript> ops;
  ops["mac_verify"].fallback = answer(KD_RESULT_MACFAILURE);
  open({}, kMacCaps, ops);
  Reply r = run(std::string(kSale) + kDev, {h_create_state_machine_macverify()}, approved_with_mac);
  EXPECT_EQ(r.result, H_ERRCODE_MAC_FAILURE);
  EXPECT_EQ(g_left.status, K_STATE_MACHINE_ERROR);
}

// ---- MAC key load ----

void keys_to_load(h_txn_t* txn) {
  txn->merchinfo->features |= H_MERCH_FEATURE_INTERAC_MAC;
  txn->pending_tpk = kTpk;
  txn->pending_tak = kTak;
  txn->outcome = H_OUTCOME_APPROVED;
}

TEST_F(SendFlow, KeyLoadLoadsTheReplysKeysAndKeepsThemUntilConfirmedDone) {
  open({}, kMacCaps);
  with_reversal();
  run(std::string(kSale) + kDev, {h_create_state_machine_loadkeys()}, keys_to_load);
  EXPECT_EQ(g_left.status, K_STATE_MACHINE_DONE);
  auto loads = scripted::calls_of("ms_key_load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].args["pin_key"], kTpk);
  EXPECT_EQ(loads[0].args["mac_key"], kTak);
  EXPECT_EQ(g_left.stored_tak, "") << "stored by the closing display, not by the load";
  EXPECT_TRUE(g_reversals.empty());
}

TEST_F(SendFlow, FailedKeyLoadReversesOnlyAnApproval) {
  std::map<std::string, scripted::OpScript> ops;
  ops["ms_key_load"].fallback = answer(KD_RESULT_DEVICE_ERROR, {{"error", "bad key"}});
  open({}, kMacCaps, ops);
  with_reversal();
  for (int32_t outcome : {H_OUTCOME_APPROVED, H_OUTCOME_DECLINED}) {
    SCOPED_TRACE(outcome);
    g_reversals.clear();
    Reply r =
        run(std::string(kSale) + kDev, {h_create_state_machine_loadkeys()}, [&](h_txn_t* txn) {
          keys_to_load(txn);
          txn->outcome = outcome;
        });
    EXPECT_EQ(g_left.status, K_STATE_MACHINE_ERROR);
    EXPECT_EQ(r.result, H_ERRCODE_DEVICE_NOT_LOADED);
    EXPECT_EQ(r.pairs["verbiage"], "Failure - Load Keys: (DEVICE_ERROR) bad key");
    EXPECT_EQ(g_reversals, outcome == H_OUTCOME_APPROVED ? std::vector<std::string>{"MACFAILURE"}
                                                         : std::vector<std::string>{});
  }
}

TEST_F(SendFlow, NothingToLoadIsDone) {
  open({}, kMacCaps);
  run(std::string(kSale) + kDev, {h_create_state_machine_loadkeys()}, [](h_txn_t* txn) {
    keys_to_load(txn);
    txn->pending_tpk.clear();
    txn->pending_tak.clear();
  });
  EXPECT_EQ(g_left.status, K_STATE_MACHINE_DONE);
  EXPECT_TRUE(scripted::calls_of("ms_key_load").empty());
}

// ---- Passthrough MAC ----

constexpr char kPassthroughMac[] =
    "h_action=passthroughmac;action=sale;amount=10.00;account=4111111111111111;expdate=1230;";

void passthrough_setup(h_txn_t* txn) {
  txn->mac_ms_required = 1;
  txn->merchinfo->features |= H_MERCH_FEATURE_INTERAC_MAC;
  ms_keystore_set(txn->dev_serial.c_str(), kTpk, kStoredTak);
}

TEST_F(SendFlow, PassthroughMacMacsSendsLoadsAndSavesTheConfirmedKeys) {
  paysim::Rule keys = rule("sale", paysim::Act::kApprove);
  keys.set = {{"tpk", kTpk}, {"tak", kTak}, {"mac", "A1B2C3D4"}, {"macdata", b64("x")}};
  std::map<std::string, scripted::OpScript> ops;
  ops["mac_generate"].fallback = answer(KD_RESULT_SUCCESS, {{"mac", "0a1b2c3d"}});
  open({}, kMacCaps, ops);
  server_->add_rule(keys);
  Reply r = run(std::string(kPassthroughMac) + kDev, {h_create_state_machine_passthroughmac()},
                passthrough_setup);
  EXPECT_EQ(r.result, H_ERRCODE_SUCCESS) << pair_of(r, "verbiage");
  EXPECT_EQ(r.pairs["code"], "AUTH");
  for (const char* k : {"tpk", "tak", "mac", "macdata"}) EXPECT_EQ(r.pairs.count(k), 0u) << k;
  EXPECT_EQ(sent("interacmac").size(), 1u);
  auto sales = sent("sale");
  ASSERT_EQ(sales.size(), 1u);
  EXPECT_EQ(sales[0]["mac"], "0a1b2c3d");
  EXPECT_EQ(scripted::calls_of("ms_key_load").size(), 1u);
  EXPECT_EQ(g_left.stored_tak, kTak);
  EXPECT_EQ(g_left.status, K_STATE_MACHINE_DONE);
}

TEST_F(SendFlow, PassthroughMacResendsAPlainRetryWithANewMacOnce) {
  open({}, kMacCaps);
  paysim::Rule retry = rule("sale", paysim::Act::kRetry);
  retry.times = 1;
  server_->add_rule(retry);
  Reply r = run(std::string(kPassthroughMac) + kDev, {h_create_state_machine_passthroughmac()},
                passthrough_setup);
  EXPECT_EQ(r.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(sent("interacmac").size(), 2u);
  EXPECT_EQ(sent("sale").size(), 2u);

  // A server that keeps answering RETRY gets one resend, then its answer stands.
  const size_t before = sent("sale").size();
  server_->add_rule(rule("sale", paysim::Act::kRetry));
  r = run(std::string(kPassthroughMac) + kDev, {h_create_state_machine_passthroughmac()},
          passthrough_setup);
  EXPECT_NE(r.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(r.pairs["verbiage"], "RETRY");
  EXPECT_EQ(sent("sale").size(), before + 2);
  EXPECT_EQ(g_left.retry_class, 1u);
}

TEST_F(SendFlow, PassthroughMacStopsWhenTheMacCannotBeMade) {
  std::map<std::string, scripted::OpScript> ops;
  ops["mac_generate"].fallback = answer(KD_RESULT_DEVICE_ERROR, {{"error", "no key"}});
  open({}, kMacCaps, ops);
  Reply r = run(std::string(kPassthroughMac) + kDev, {h_create_state_machine_passthroughmac()},
                passthrough_setup);
  EXPECT_EQ(r.result, H_ERRCODE_MAC_FAILURE);
  EXPECT_TRUE(sent("sale").empty());
  EXPECT_EQ(g_left.status, K_STATE_MACHINE_ERROR);
}

}  // namespace
}  // namespace h::flowtest
