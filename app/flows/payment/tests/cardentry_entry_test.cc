// The other branches of the card entry: keyed entry on the device, the card request and its
// non-financial swipe, and the window's swipe and keyed entry through a window stand-in.

#include <gtest/gtest.h>

#include <mutex>

#include "cardentry_testing.h"
#include "core/txn/gui.h"
#include "flows/merchant/binranges.h"
#include "kcard/binranges.h"

namespace h::flowtest {
namespace {

constexpr char kDeviceRequest[] =
    "h_id=req-1;t_user=42;t_features=0;h_device=HID:SIM0001;h_devicetype=ingenico_rba;";
// Starts with 6, so the fixture's single range, for numbers starting with 4, does not type it as a
// credit card.
constexpr char kGift[] = "6006491234567890123=49121010000000000";
// A card the card library types as a credit card.
constexpr char kVisa[] = "4111111111111111=49121010000000000";

using Kv = std::map<std::string, std::string>;

// ---- Keyed entry on the device ----

struct KeyedCase {
  const char* name;
  KD_result_t code;
  Kv kv;
  int result;  // -1: not checked
  // Null skips the check, as -1 does for result.
  const char* verbiage;
  int end;
  // An entered card and a correction both end with status 7, so this flag is what tells them
  // apart.
  const char* correction;
};

// The order matters: the answers are queued in table order and each run takes the next one, so a
// case that asked the device twice would shift the answers of those after it.
const KeyedCase kKeyed[] = {
    {"entered",
     KD_RESULT_SUCCESS,
     {{"account", "4111111111111111"}, {"expdate", "1230"}},
     -1,
     nullptr,
     7,
     "0"},
    {"canceled", KD_RESULT_CANCEL, {}, H_ERRCODE_CANCELED, "Canceled", 4, "0"},
    {"correction", KD_RESULT_CORRECTION, {}, -1, nullptr, 7, "1"},
    {"timeout",
     KD_RESULT_TIMEOUT,
     {},
     H_ERRCODE_TIMEOUT,
     "Timeout waiting for keyed entry",
     4,
     "0"},
    {"device failure",
     KD_RESULT_DEVICE_ERROR,
     {{"error", "keypad locked"}},
     H_ERRCODE_DEVICE_ERROR,
     "Failure - Keyed: (DEVICE_ERROR) keypad locked",
     4,
     "0"},
};

// BIN ranges that type a 4 card as a credit card, so a card request can tell a financial card.
class CardEntryBranches : public CardEntryTest {
 protected:
  // restart() calls these overrides too, so the ranges are taken away and installed again between
  // the cases of a table.
  void SetUp() override {
    CardEntryTest::SetUp();
    KC_binranges_t* set = nullptr;
    ASSERT_EQ(KC_binranges_create(&set, "4:13-19:VISA", nullptr, nullptr, nullptr, 0), 0);
    h::binranges::replace_global(set);
  }
  // The ranges are global to the process; clearing them keeps them out of the tests of other
  // fixtures.
  void TearDown() override {
    h::binranges::replace_global(nullptr);
    CardEntryTest::TearDown();
  }
};

// The device can also read swipes (KD_CAP_MSR), so it is flag 0x10 in the request that has to lead
// to keyed entry and keep payment_start from being called.
TEST_F(CardEntryBranches, CardNotPresentIsKeyedOnTheDevice) {
  scripted::OpScript keyed;
  for (const KeyedCase& c : kKeyed) keyed.queue.push_back(answer(c.code, c.kv));
  open_one(KD_CAP_MSR | KD_CAP_KEY | kTextDisplay, {{"keyed", keyed}});
  const std::string sale = std::string(kDeviceRequest) + "h_action=txnrequest;amount=5.00;";
  for (const KeyedCase& c : kKeyed) {
    SCOPED_TRACE(c.name);
    Reply r = run(sale + "t_flags=0x10;", h_create_state_machine_cardentry());
    if (c.result >= 0) EXPECT_EQ(r.result, c.result) << pair_of(r, "verbiage");
    if (c.verbiage) EXPECT_EQ(pair_of(r, "verbiage"), c.verbiage);
    EXPECT_EQ(pair_of(r, "t_end"), std::to_string(c.end));
    EXPECT_EQ(pair_of(r, "t_correction"), c.correction);
    EXPECT_TRUE(calls_during(r, "payment_start").empty());
    ASSERT_EQ(calls_during(r, "keyed").size(), 1u);
    // The request's 5.00 reaches the device in minor units, as 500.
    EXPECT_EQ(calls_during(r, "keyed")[0].args.at("amount"), "500");
    EXPECT_EQ(pair_of(r, "t_on_device"), "1");
    if (c.code == KD_RESULT_SUCCESS) EXPECT_EQ(pair_of(r, "ce_account"), "4111111111111111");
  }
}

// Flag 0x10 alone asks for the expiry date. 0x70 is 0x10 with 0x20 and 0x40, which add the
// security code and the zip. 0x90 is 0x10 with 0x80, which drops the expiry date, so nothing is
// left to verify.
TEST_F(CardEntryBranches, KeyedEntryAsksForWhatTheFlagsWant) {
  const std::pair<const char*, int> cases[] = {
      {"0x10", KD_KEYEDVERIFY_EXP},
      {"0x70", KD_KEYEDVERIFY_EXP | KD_KEYEDVERIFY_CVV | KD_KEYEDVERIFY_ZIP},
      {"0x90", 0},
  };
  scripted::OpScript keyed;
  // One fallback answer serves all three runs, where a queue would need an entry for each.
  keyed.fallback = answer(KD_RESULT_SUCCESS, {{"account", "4111111111111111"}});
  open_one(KD_CAP_MSR | KD_CAP_KEY, {{"keyed", keyed}});
  for (auto [flags, verify] : cases) {
    SCOPED_TRACE(flags);
    Reply r = run(std::string(kDeviceRequest) + "h_action=txnrequest;amount=5.00;t_flags=" + flags,
                  h_create_state_machine_cardentry());
    ASSERT_EQ(calls_during(r, "keyed").size(), 1u);
    EXPECT_EQ(calls_during(r, "keyed")[0].args.at("verify"), std::to_string(verify));
  }
}

// ---- Card request ----

struct CardRequestCase {
  const char* name;
  const char* setting;  // halvani.unsupportedcard
  KD_result_t code;
  Kv kv;
  int result;
  const char* verbiage;
  // Expected swipe prompts; 0 means the request was refused before the device was asked.
  size_t swipes;
};

// The first case scripts a good gift card to show that the setting alone refuses the request. An
// encrypted track without a plain one is refused, because the request exists to return readable
// data. A device failure without an error text repeats the code's name in the verbiage, where the
// keyed failure above shows the device's own text.
const CardRequestCase kCardRequests[] = {
    {"not enabled",
     "txnreq",
     KD_RESULT_SUCCESS,
     {{"trackdata", kGift}},
     H_ERRCODE_INVALID_PARAM,
     "request not enabled",
     0},
    {"gift card",
     "cardreq",
     KD_RESULT_SUCCESS,
     {{"trackdata", kGift}},
     H_ERRCODE_NONFINANCIAL,
     "non-financial data returned",
     1},
    // Typing refuses a financial card the merchant does not take before the request's own check.
    {"financial card",
     "yes",
     KD_RESULT_SUCCESS,
     {{"trackdata", kVisa}},
     H_ERRCODE_CARD_NOT_SUPPORTED,
     "Merchant does not accept this card type",
     1},
    {"encrypted track only",
     "cardreq",
     KD_RESULT_SUCCESS,
     {{"e_trackdata", "A1B2C3"}},
     H_ERRCODE_CARD_NOT_SUPPORTED,
     "Missing unencrypted trackdata",
     1},
    {"bad read", "cardreq", KD_RESULT_BADREAD, {}, H_ERRCODE_BAD_READ, "Bad read", 1},
    {"timeout",
     "cardreq",
     KD_RESULT_TIMEOUT,
     {},
     H_ERRCODE_TIMEOUT,
     "Timeout waiting for swipe",
     1},
    {"canceled", "cardreq", KD_RESULT_CANCEL, {}, H_ERRCODE_CANCELED, "Canceled", 1},
    {"device failure",
     "cardreq",
     KD_RESULT_DEVICE_ERROR,
     {},
     H_ERRCODE_DEVICE_ERROR,
     "Failure - Swipe: (DEVICE_ERROR) DEVICE_ERROR",
     1},
};

TEST_F(CardEntryBranches, CardRequestReturnsOnlyNonFinancialCards) {
  for (const CardRequestCase& c : kCardRequests) {
    SCOPED_TRACE(c.name);
    scripted::OpScript swipe;
    swipe.fallback = answer(c.code, c.kv);
    swipe.fallback.delay_ms = 1;
    // The setting under test is read from the configuration given here, so every case needs its
    // own open_one.
    open_one(KD_CAP_MSR | kTextDisplay, {{"nonfinancial_swipe", swipe}},
             std::string("[halvani]\nunsupportedcard=") + c.setting + "\n");
    Reply r = run(std::string(kDeviceRequest) + "h_action=cardrequest;",
                  h_create_state_machine_cardrequest());
    EXPECT_EQ(r.result, c.result) << pair_of(r, "verbiage");
    EXPECT_EQ(pair_of(r, "verbiage"), c.verbiage);
    EXPECT_EQ(calls_during(r, "nonfinancial_swipe").size(), c.swipes);
    // Takes down this case's simulator, link and device before the next open_one. The checks above
    // do not stop the test, so this is reached after a failed case too.
    restart();
  }
}

// ---- The window ----

// A window whose entries the test completes between turns of the loop.
struct Window {
  std::mutex mu;
  std::string shown;  // "swipe" or "keyed"
  uint32_t fields = 0;
  Kv prefill;
  // Stays H_GUI_ENTRY_NONE from the prompt until enter() answers it.
  h_gui_entrytype_t type = H_GUI_ENTRY_NONE;
  Kv entry;
  // Set by either prompt and taken back by enter(), so one prompt gets one answer.
  bool pending = false;
};
Window g_window;

// The show methods only record the prompt and return at once; the entry is read later through
// entry_type and entry_data.
class EntryWindow final : public h::gui::Window {
 public:
  unsigned features() override { return unsigned{H_GUI_FEATURE_SWIPE | H_GUI_FEATURE_KEYED}; }
  void show_swipe() override {
    std::lock_guard g(g_window.mu);
    g_window.shown = "swipe";
    // Clears the type of an earlier prompt, which would otherwise pass for an answer to this one.
    g_window.type = H_GUI_ENTRY_NONE;
    g_window.pending = true;
  }
  void show_keyed(uint32_t fields, const char* account, const char* expdate,
                  const char* zip) override {
    std::lock_guard g(g_window.mu);
    g_window.shown = "keyed";
    g_window.type = H_GUI_ENTRY_NONE;
    g_window.fields = fields;
    g_window.prefill = {{"account", account ? account : "<none>"},
                        {"expdate", expdate ? expdate : "<none>"},
                        {"zip", zip ? zip : "<none>"}};
    g_window.pending = true;
  }
  h_gui_entrytype_t entry_type() override {
    std::lock_guard g(g_window.mu);
    return g_window.type;
  }
  // Builds a new dictionary on each call and keeps no pointer to it, so the caller has to free it.
  K_hash_dict_t* entry_data() override {
    std::lock_guard g(g_window.mu);
    K_hash_dict_t* d = K_hash_dict_create_request();
    for (const auto& [k, v] : g_window.entry) K_hash_dict_insert(d, k.c_str(), v.c_str());
    return d;
  }
};
EntryWindow kWindow;

class WindowEntry : public CardEntryTest {
 protected:
  void SetUp() override {
    CardEntryTest::SetUp();
    {
      // The record outlives each test. The members not reset here are written by show_keyed or
      // enter() before they are used.
      std::lock_guard g(g_window.mu);
      g_window.shown.clear();
      g_window.type = H_GUI_ENTRY_NONE;
      g_window.pending = false;
    }
    // Registered before the GUI starts and removed after it is destroyed, so the GUI has a window
    // for its whole life.
    h_gui_set_window(&kWindow);
    char err[64] = "";
    ASSERT_TRUE(h_gui_init(nullptr, nullptr, H_GUI_MODE_NORMAL, err, sizeof err)) << err;
  }
  void TearDown() override {
    CardEntryTest::TearDown();
    h_gui_destroy();
    h_gui_set_window(nullptr);
  }

  // Runs `machine` for `request`; the window's prompt is answered with an entry of `type`
  // from the test thread, between turns of the loop.
  Reply enter(const std::string& request, K_state_machine_t* machine, h_gui_entrytype_t type,
              const Kv& entry) {
    // Replies add up over a test, so this count is the index of the reply to come.
    const size_t before = replies().size();
    start(request, test_machine(request, machine));
    // wait_for evaluates this before every turn of the loop, which is what lets it answer a prompt
    // as well as test for the end. A second prompt in the same run would get the same entry again.
    wait_for([&] {
      bool answer = false;
      {
        std::lock_guard g(g_window.mu);
        if (g_window.pending) {
          g_window.pending = false;
          g_window.type = type;
          g_window.entry = entry;
          answer = true;
        }
      }
      // Called after the lock is released: entry_type and entry_data take the same mutex, which is
      // not recursive, and would deadlock if they were called from here.
      if (answer) h_gui_entry_done();
      return replies().size() > before;
    });
    std::vector<Reply> r = replies();
    return r.size() > before ? r[before] : Reply{};
  }
};

// The request names no device, so the test machine leaves out the verification and the card can
// only come from the window.
TEST_F(WindowEntry, SwipeAtTheComputerWithoutADevice) {
  open_one(0);
  const struct {
    const char* features;
    const char* no_chip;
  } cases[] = {{"1", "1"}, {"0", "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.features);
    Reply r =
        enter(std::string("h_id=req-1;h_action=txnrequest;amount=1.00;t_features=") + c.features,
              h_create_state_machine_cardentry(), H_GUI_ENTRY_SWIPE, {{"trackdata", kGift}});
    EXPECT_EQ(g_window.shown, "swipe");
    EXPECT_EQ(pair_of(r, "t_end"), "7");
    EXPECT_EQ(pair_of(r, "ce_trackdata"), kGift);
    // The payment server is told there was no chip reader for an EMV merchant.
    EXPECT_EQ(pair_of(r, "t_no_chip"), c.no_chip);
  }
}

// The cashier's account goes to the card entry while the request keeps its prefilled one. The zip
// comes back empty and the security code not at all, and both are removed from the request.
TEST_F(WindowEntry, KeyedAtTheComputerDropsThePrefilledValuesTheCashierCleared) {
  open_one(0);
  Reply r = enter(
      "h_id=req-1;h_action=txnrequest;amount=1.00;t_flags=0x70;account=4111111111111111;"
      "expdate=1230;zip=12345;cv=123",
      h_create_state_machine_cardentry(), H_GUI_ENTRY_KEYED,
      {{"account", "5454545454545454"}, {"expdate", "1230"}, {"zip", ""}});
  EXPECT_EQ(g_window.shown, "keyed");
  EXPECT_EQ(g_window.fields, H_GUI_KEYED_EXPDATE | H_GUI_KEYED_ZIP | H_GUI_KEYED_CV);
  EXPECT_EQ(g_window.prefill,
            (Kv{{"account", "4111111111111111"}, {"expdate", "1230"}, {"zip", "12345"}}));
  EXPECT_EQ(pair_of(r, "t_end"), "7");
  EXPECT_EQ(pair_of(r, "ce_account"), "5454545454545454");
  EXPECT_EQ(pair_of(r, "t_req_account"), "4111111111111111");
  EXPECT_EQ(pair_of(r, "t_req_expdate"), "1230");
  EXPECT_EQ(pair_of(r, "t_req_zip"), "<none>");
  EXPECT_EQ(pair_of(r, "t_req_cv"), "<none>");

  // Without the zip and security code flags their prefilled values stay.
  r = enter(
      "h_id=req-1;h_action=txnrequest;amount=1.00;t_flags=0x110;account=4111111111111111;"
      "zip=12345;cv=123",
      h_create_state_machine_cardentry(), H_GUI_ENTRY_KEYED, {{"expdate", "1230"}});
  // 0x110 is 0x10 with 0x100: the expiry date is still asked for, and the gift card PIN is added.
  EXPECT_EQ(g_window.fields, H_GUI_KEYED_EXPDATE | H_GUI_KEYED_GIFTPIN);
  // The entry carries no account, so the prefilled one counts as cleared.
  EXPECT_EQ(pair_of(r, "t_req_account"), "<none>");
  EXPECT_EQ(pair_of(r, "t_req_zip"), "12345");
  EXPECT_EQ(pair_of(r, "t_req_cv"), "123");
}

// t_gui marks the transaction as using the window, so the swipe is taken there and the gift card
// ends as it does on a device.
TEST_F(WindowEntry, CardRequestSwipesAtTheComputer) {
  open_one(0, {}, "[halvani]\nunsupportedcard=cardreq\n");
  Reply r = enter("h_id=req-1;h_action=cardrequest;t_gui=1", h_create_state_machine_cardrequest(),
                  H_GUI_ENTRY_SWIPE, {{"trackdata", kGift}});
  EXPECT_EQ(g_window.shown, "swipe");
  EXPECT_EQ(r.result, H_ERRCODE_NONFINANCIAL) << pair_of(r, "verbiage");
}

}  // namespace
}  // namespace h::flowtest
