// The RBA slots: checks in order, refusals that leave the state store alone, clears and the
// arguments parked for the flows. A stand-in flow records which operation it was built for.

#include <gtest/gtest.h>

#include <string>

#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/message_io.h"
#include "drivers/ingenico_rba/slots.h"
#include "kbase/event.h"
#include "kbase/hash_dict.h"
#include "kbase/list.h"
#include "kbase/store.h"
#include "kdevices/kd_dev.h"

namespace {

using namespace kd::rba;

int g_flows = 0;
Op g_last = Op::kCount;

// Returns a real state machine, because the tests check that a started slot leaves one in dev->sm
// and destroy it through drop_sm().
K_state_machine_t* stand_in(KD_dev_t*, Op op) {
  ++g_flows;
  g_last = op;
  return K_state_machine_create(0, op_name(op), 0);
}

// Calls the driver's slots directly on a device that never connects. What a slot would pass to its
// flow is read back from the state store, and the flow itself is replaced by stand_in in the tests
// that need to know which operation was started.
class RbaSlots : public ::testing::Test {
 protected:
  // The loop comes first because KD_init takes it, and the device can be created only after that.
  // A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    el_ = K_event_loop_create_virtual(1);
    KD_init(el_, "Halvani test 1.0");
    dev_ = KD_create(KD_CONN_IP, KD_DEV_TYPE_INGENICO_RBA, "127.0.0.1:1", nullptr, 0);
    ASSERT_NE(dev_, nullptr);
    g_flows = 0;
    g_last = Op::kCount;
  }
  // Undoes SetUp in reverse. The flow hook is global, so it must be put back or the next test
  // would start with it. The loop runs until idle after KD_destroy so that work still queued on it
  // finishes before the library and then the loop go away.
  void TearDown() override {
    TEST_set_flow(nullptr);
    drop_sm();
    KD_destroy(dev_, nullptr, nullptr);
    K_event_loop_run_until_idle(el_);
    KD_deinit();
    K_event_loop_destroy(el_);
  }
  // A device after a good open at `version`.
  void opened(uint32_t model = 4, uint32_t version = 230005) {
    // Writes the fields that the slots look at, without any traffic. can_run_trans is derived from
    // the version and must be set with it: 150102 gives false and 150103 gives true.
    KD_rba_data_t* d = data(dev_);
    d->model = model;
    d->version = version;
    d->can_run_trans = version_can_run_trans(kRbaProfile, version);
  }
  // Clears the pointer as well, so that KD_destroy does not meet a freed machine. TearDown calls
  // this again after tests that already dropped theirs, so the destroy call has to accept null.
  void drop_sm() {
    K_state_machine_destroy(dev_->sm);
    dev_->sm = nullptr;
  }
  void emv(bool on) { set_bool(dev_, kEmvInProgress, on); }
  bool has(uint64_t key) { return K_store_exists(dev_->state, key); }
  // Returns a marker for a missing key, so a comparison with a text fails visibly and a missing
  // key can't pass for an empty one.
  std::string str(uint64_t key) {
    const char* v = get_str(dev_, key);
    return v != nullptr ? v : "<absent>";
  }
  KD_driver_slots_t& s() { return dev_->slots; }

  K_event_loop_t* el_ = nullptr;
  KD_dev_t* dev_ = nullptr;
};

// Every operation slot on one row: its call and the checks it makes.
struct SlotCase {
  const char* name;
  // A plain function pointer; the lambdas in the table capture nothing and so convert to it. Each
  // passes arguments its slot accepts, which leaves the version and EMV checks as the reasons for
  // a refusal.
  KD_result_t (*call)(KD_dev_t* dev);
  bool v;       // refused below a transaction version
  int e;        // 1: refused during EMV, -1: refused outside EMV, 0: neither
};
// clang-format off
const SlotCase kSlotCases[] = {
  {"set_lang", [](KD_dev_t* d) { return d->slots.set_lang(d); }, false, 1},
  {"reboot", [](KD_dev_t* d) { return d->slots.reboot(d); }, false, 0},
  {"payment_begin", [](KD_dev_t* d) { return d->slots.payment_begin(d, 1, 100, 7); }, true, 0},
  {"payment_start", [](KD_dev_t* d) { return d->slots.payment_start(d, 1, 100, false, 7, -1); }, true, 0},
  {"payment_start_cancel", [](KD_dev_t* d) { return d->slots.payment_start_cancel(d); }, true, -1},
  {"payment_continue", [](KD_dev_t* d) { return d->slots.payment_continue(d, 100, false); }, true, -1},
  {"payment_complete", [](KD_dev_t* d) { return d->slots.payment_complete(d, "8A023030", false); }, true, -1},
  {"nonfinancial_swipe", [](KD_dev_t* d) { return d->slots.nonfinancial_swipe(d); }, true, 0},
  {"keyed", [](KD_dev_t* d) { return d->slots.keyed(d, 1, 100, 1); }, true, 1},
  {"pin", [](KD_dev_t* d) { return d->slots.pin(d, "4111111111111111", 1); }, true, 1},
  {"signature", [](KD_dev_t* d) { return d->slots.signature(d); }, true, 1},
  {"input", [](KD_dev_t* d) { return d->slots.input(d, 1); }, true, 1},
  {"cardclass", [](KD_dev_t* d) { return d->slots.cardclass(d, 3); }, true, 1},
  {"select_amount", [](KD_dev_t* d) { return d->slots.select_amount(d, 1, 1, 100, nullptr, true); }, true, 1},
  {"select_list", [](KD_dev_t* d) { return d->slots.select_list(d, "T", nullptr); }, true, 1},
  {"confirm", [](KD_dev_t* d) { return d->slots.confirm(d, "OK?", "", 1, 0); }, true, 1},
  {"e2e_load", [](KD_dev_t* d) { return d->slots.e2e_load(d, "a:1", false); }, true, 1},
  {"display_string", [](KD_dev_t* d) { return d->slots.display_string(d, "HELLO"); }, false, 1},
  {"upload_file", [](KD_dev_t* d) { return d->slots.upload_file(d, reinterpret_cast<const uint8_t*>("x"), 1, "a.txt"); }, false, 1},
  {"print", [](KD_dev_t* d) { return d->slots.print(d, reinterpret_cast<const uint8_t*>("x"), 1); }, true, 1},
  {"set_datetime", [](KD_dev_t* d) { return d->slots.set_datetime(d, 1700000000); }, false, 1},
  {"get_loadid", [](KD_dev_t* d) { return d->slots.get_loadid(d); }, true, 1},
  {"load", [](KD_dev_t* d) { return d->slots.load(d, true); }, true, 1},
  {"get_credentials", [](KD_dev_t* d) { return d->slots.get_credentials(d); }, true, 1},
  {"remove_card", [](KD_dev_t* d) { return d->slots.remove_card(d); }, false, 0},
  {"reset_state", [](KD_dev_t* d) { return d->slots.reset_state(d); }, false, 0},
};
// clang-format on

TEST_F(RbaSlots, UnopenedDeviceRefusesByVersionElseStartsItsFlow) {
  // No opened() here, so the device has no version that can run transactions. Of the 26 rows, the
  // 19 with v set are refused and the other 7 start a flow.
  TEST_set_flow(stand_in);
  int started = 0;
  for (const SlotCase& c : kSlotCases) {
    SCOPED_TRACE(c.name);
    // A marker that a clear would remove. It must survive a refusal, because the version check
    // comes before the clear.
    set_uint(dev_, kAmount, 77);
    EXPECT_EQ(c.call(dev_), c.v ? KD_RESULT_VERSIONNOTSUPPORTED : KD_RESULT_SUCCESS);
    if (c.v) EXPECT_TRUE(has(kAmount)) << "a refusal touched the state store";
    if (!c.v) ++started;
    drop_sm();
  }
  // Also proves that a refused slot builds no flow, since stand_in counts every time it is asked
  // for one.
  EXPECT_EQ(g_flows, started);
}

TEST_F(RbaSlots, EmvChecksComeAfterTheVersionCheck) {
  TEST_set_flow(stand_in);
  opened();
  for (bool in_emv : {false, true}) {
    for (const SlotCase& c : kSlotCases) {
      SCOPED_TRACE(std::string(c.name) + (in_emv ? " in EMV" : " outside EMV"));
      // Set again for each row because a slot that started may have cleared the state, and the
      // flag does not survive a full clear.
      emv(in_emv);
      // For example, pin (1) is refused inside EMV, payment_continue (-1) outside it, and reboot
      // (0) in neither case.
      const bool refused = (c.e == 1 && in_emv) || (c.e == -1 && !in_emv);
      EXPECT_EQ(c.call(dev_), refused ? KD_RESULT_CANNOTRUN : KD_RESULT_SUCCESS);
      drop_sm();
    }
  }
  // Version 150102 opens but runs no transaction; 150103 does.
  opened(4, 150102);
  // payment_continue needs EMV in progress, so with the flag on the version is the one thing left
  // that can refuse it. The refusal leaves the store alone, which is why the flag still holds for
  // the call at 150103.
  emv(true);
  EXPECT_EQ(s().payment_continue(dev_, 1, false), KD_RESULT_VERSIONNOTSUPPORTED);
  opened(4, 150103);
  EXPECT_EQ(s().payment_continue(dev_, 1, false), KD_RESULT_SUCCESS);
}

TEST_F(RbaSlots, WithAFlowEachSlotClearsAndStarts) {
  TEST_set_flow(stand_in);
  opened();
  for (const SlotCase& c : kSlotCases) {
    SCOPED_TRACE(c.name);
    // Puts each row in the EMV state it accepts, so that all of them get as far as the clear and
    // the flow.
    emv(c.e == -1);
    set_uint(dev_, kAmount, 77);  // partial level
    ASSERT_EQ(c.call(dev_), KD_RESULT_SUCCESS);
    ASSERT_NE(dev_->sm, nullptr);
    drop_sm();
    // Cancelling works on a payment that is still under way, so its parked arguments must stay;
    // this slot starts its flow without a clear.
    if (c.e == -1 && std::string(c.name) == "payment_start_cancel") {
      EXPECT_EQ(get_uint(dev_, kAmount), 77u);  // no clear
    }
  }
  // One flow per row: no slot starts two and none succeeds without starting one.
  EXPECT_EQ(g_flows, static_cast<int>(sizeof(kSlotCases) / sizeof(kSlotCases[0])));
}

TEST_F(RbaSlots, PaymentStartParksItsArguments) {
  TEST_set_flow(stand_in);
  opened();
  struct Case {
    uint64_t amount;
    bool quick;
    int64_t timeout;
    bool parked_quick;
    uint64_t parked_timeout;
  };
  // Amount 0 turns quick removal on although the caller passed false. A timeout of -1 becomes
  // 150000 ms, while 0 is a real value and is stored as 0; 30000 goes through unchanged.
  const Case cases[] = {{0, false, -1, true, 150000}, {100, false, 0, false, 0},
                        {100, true, 30000, true, 30000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount);
    ASSERT_EQ(s().payment_start(dev_, 2, c.amount, c.quick, 3, c.timeout), KD_RESULT_SUCCESS);
    drop_sm();
    EXPECT_EQ(get_uint(dev_, kTrantype), 2u);
    EXPECT_EQ(get_uint(dev_, kAmount), c.amount);
    EXPECT_EQ(get_uint(dev_, kInterfaces), 3u);
    EXPECT_EQ(get_bool(dev_, kQuickRemove), c.parked_quick);
    EXPECT_EQ(get_uint(dev_, kTimeoutMs), c.parked_timeout);
  }
}

TEST_F(RbaSlots, QuickRemoveReplacesTheHostAnswer) {
  TEST_set_flow(stand_in);
  opened();
  // Amount 0 parks quick removal as true, and that is what makes the later payment_complete drop
  // the host's data.
  ASSERT_EQ(s().payment_start(dev_, 1, 0, false, 2, -1), KD_RESULT_SUCCESS);
  drop_sm();
  emv(true);
  set_str(dev_, kEmvStopSent, "x");  // partial: goes before the arguments are stored
  ASSERT_EQ(s().payment_complete(dev_, "8A023030", true), KD_RESULT_SUCCESS);
  drop_sm();
  // The caller's tag 8A held 3030, the characters 00; what is parked holds 5A33, the characters
  // Z3. The last argument was true, yet kNoHostResponse is stored as false, because the
  // replacement now stands as the answer.
  EXPECT_EQ(str(kHostIcc), "8A025A33");
  EXPECT_FALSE(get_bool(dev_, kNoHostResponse));
  EXPECT_FALSE(has(kEmvStopSent));
  EXPECT_TRUE(get_bool(dev_, kEmvInProgress));  // full level: kept by the partial clear
}

// The slot has no operation of its own: it ends in the payment start flow with type 9, amount 0,
// interfaces 1 and the default timeout of 150000 ms.
TEST_F(RbaSlots, NonfinancialSwipeIsAPaymentStart) {
  TEST_set_flow(stand_in);
  opened();
  ASSERT_EQ(s().nonfinancial_swipe(dev_), KD_RESULT_SUCCESS);
  EXPECT_EQ(g_last, Op::kPaymentStart);
  EXPECT_EQ(get_uint(dev_, kTrantype), 9u);
  EXPECT_EQ(get_uint(dev_, kInterfaces), 1u);
  EXPECT_EQ(get_uint(dev_, kTimeoutMs), 150000u);
  EXPECT_TRUE(get_bool(dev_, kQuickRemove));  // amount 0
}

// Unlike the version and EMV refusals, these two come after the clear, so the marker in kAmount is
// gone although no flow was started.
TEST_F(RbaSlots, RefusalsAfterTheClear) {
  TEST_set_flow(stand_in);
  opened();
  set_uint(dev_, kAmount, 5);
  EXPECT_EQ(s().confirm(dev_, "", "", 1, 0), KD_RESULT_INVALIDUSE);
  EXPECT_FALSE(has(kAmount));
  // Set again because the first refusal removed it; without this the second check would pass
  // whatever e2e_load did.
  set_uint(dev_, kAmount, 5);
  EXPECT_EQ(s().e2e_load(dev_, "", false), KD_RESULT_GENERICFAIL);
  EXPECT_FALSE(has(kAmount));
  EXPECT_EQ(g_flows, 0);

  ASSERT_EQ(s().e2e_load(dev_, "a:1|b|c:2:3", true), KD_RESULT_SUCCESS);
  drop_sm();
  void* p = nullptr;
  // The package is parked as a parsed dictionary, not as text. Of the three parts just a:1 is
  // kept: b has no colon and c:2:3 has one too many. The reload argument is parked under kFull.
  ASSERT_TRUE(K_store_get_ptr(dev_->state, kE2eKeys, &p));
  auto* keys = static_cast<K_hash_dict_t*>(p);
  EXPECT_EQ(K_hash_dict_count(keys), 1u);
  EXPECT_STREQ(K_hash_dict_get(keys, "a"), "1");
  EXPECT_TRUE(get_bool(dev_, kFull));
}

// The 30 characters are cut to the first 24, A to X. In the last call the literal is split after
// \x1C, because the B that follows would otherwise be read as part of the hex escape.
TEST_F(RbaSlots, DisplayStringShowsTwentyFourCharactersOrClearsTheScreen) {
  TEST_set_flow(stand_in);
  opened();
  ASSERT_EQ(s().display_string(dev_, "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234"), KD_RESULT_SUCCESS);
  drop_sm();
  EXPECT_EQ(g_last, Op::kDisplayString);
  EXPECT_EQ(str(kMessage), "ABCDEFGHIJKLMNOPQRSTUVWX");
  ASSERT_EQ(s().display_string(dev_, ""), KD_RESULT_SUCCESS);
  drop_sm();
  EXPECT_EQ(g_last, Op::kClearScreen);
  // Framing bytes from the client never reach the terminal.
  ASSERT_EQ(s().display_string(dev_, "A\x03\x1C" "B\x02"), KD_RESULT_SUCCESS);
  drop_sm();
  // The bytes 03, 1C and 02 are removed, not replaced by blanks, so A and B end up next to each
  // other.
  EXPECT_EQ(str(kMessage), "AB");
}

TEST_F(RbaSlots, UploadParksTheEncodedFileAndItsName) {
  TEST_set_flow(stand_in);
  opened();
  const uint8_t file[] = {0x00, 'A'};
  ASSERT_EQ(s().upload_file(dev_, file, 2, "Logo.tgz"), KD_RESULT_SUCCESS);
  drop_sm();
  // A .tgz file loses its own name and gets this one, while forms.ogz below keeps its name in
  // upper case. The flags that record the kind are parked beside the name.
  EXPECT_EQ(str(kUploadName), "RECTANGLEDP.TGZ");
  EXPECT_TRUE(get_bool(dev_, kUploadIsTgz));
  EXPECT_TRUE(get_bool(dev_, kUploadIsArchive));
  EXPECT_FALSE(get_bool(dev_, kUploadIsOgz));
  void* p = nullptr;
  ASSERT_TRUE(K_store_get_ptr(dev_->state, kOutData, &p));
  auto* b = static_cast<K_buf_t*>(p);
  // The zero byte becomes the pair FF 20 and A stays as it is, so two bytes of file give three
  // bytes to send. The comparison uses the buffer's length, as the contents are bytes and not a C
  // string.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(K_buf_data(b)), K_buf_len(b)),
            "\xFF\x20" "A");
  ASSERT_EQ(s().upload_file(dev_, file, 2, "forms.ogz"), KD_RESULT_SUCCESS);
  drop_sm();
  EXPECT_EQ(str(kUploadName), "FORMS.OGZ");
  EXPECT_TRUE(get_bool(dev_, kUploadIsOgz));
}

TEST_F(RbaSlots, ClearLevels) {
  // Gives every key in the table a value, whatever type it normally holds, since the clears are
  // judged by presence alone.
  for (const KeyRow& row : std::span(kKeys, kKeyCount)) set_uint(dev_, row.key, 1);
  clear_state(dev_, false);
  // The partial clear may remove the rows marked kPartial and nothing else. A new key with the
  // wrong level would lose a value in the middle of a transaction or carry an old one into the
  // next.
  for (const KeyRow& row : std::span(kKeys, kKeyCount)) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(has(row.key), row.level != Clear::kPartial);
  }
  clear_state(dev_, true);
  // The full clear alone is not enough to empty the store down to the kNone rows; the persistent
  // ones go with this separate call.
  clear_state_persist(dev_);
  for (const KeyRow& row : std::span(kKeys, kKeyCount)) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(has(row.key), row.level == Clear::kNone);
  }
  // The keys that no clear removes.
  for (uint64_t k : {3, 9, 22, 32, 42, 43, 44, 52, 53}) EXPECT_TRUE(has(k)) << k;
  EXPECT_EQ(kKeyCount, 52u);  // 1-53 without 11
  dev_->slots.op_done(dev_, 0);
}

TEST_F(RbaSlots, CapsPoleLoasAndInfo) {
  // Before an open no capability is reported, as the version is not known yet.
  EXPECT_EQ(s().caps(dev_), 0u);
  EXPECT_EQ(s().update_pole(dev_, "HI"), KD_RESULT_FUNCNOTSUPPORTED);
  opened(4, 189999);
  EXPECT_EQ(s().caps(dev_), 0x16FF7CFu);
  opened(4, 190000);
  // Version 190000 is the first with the extra capability: the two masks differ in one bit,
  // 0x800000.
  EXPECT_EQ(s().caps(dev_), 0x1EFF7CFu);
  opened(1, 230000);
  EXPECT_EQ(s().update_pole(dev_, "HI"), KD_RESULT_FUNCNOTSUPPORTED);  // iPP320 has none

  // The slots write their answers and error texts into dev_->result, so the test creates the
  // dictionary before it calls them, and destroys it and clears the pointer at the end.
  dev_->result = K_hash_dict_create(4, 0);
  EXPECT_EQ(s().loas(dev_), KD_RESULT_DEVICE_UNSUPPORTED);
  EXPECT_STREQ(K_hash_dict_get(dev_->result, "error"), "Kernel version is not supported");
  EXPECT_FALSE(K_hash_dict_exists(dev_->result, "loa"));
  K_hash_dict_insert(dev_->info, "device_kernver", "526");
  // Takes out the error text of the refused call, so that what follows is judged on an empty
  // result.
  K_hash_dict_clear(dev_->result);
  opened(4096, 230000);
  EXPECT_EQ(s().loas(dev_), KD_RESULT_SUCCESS);
  const std::string loa = K_hash_dict_get(dev_->result, "loa");
  EXPECT_EQ(loa.substr(0, loa.find('\n')), "id,termtype,termcaps,addltermcaps,pinbypass");
  EXPECT_EQ(std::count(loa.begin(), loa.end(), '\n'), 4);

  K_hash_dict_insert(dev_->info, "serialnum", "123-456");
  EXPECT_EQ(s().info(dev_), KD_RESULT_SUCCESS);
  EXPECT_STREQ(K_hash_dict_get(dev_->result, "serialnum"), "123-456");
  // The loa text of the call before was not cleared by the test, so its absence shows that info()
  // does not just add to an old result.
  EXPECT_FALSE(K_hash_dict_exists(dev_->result, "loa"));
  K_hash_dict_destroy(dev_->result);
  dev_->result = nullptr;
}

TEST_F(RbaSlots, MacDataChecksComeFirst) {
  // The device is not opened in this test: bad data is refused as INVALIDUSE and good data
  // accepted without a usable version, so the data checks don't depend on one.
  EXPECT_EQ(s().mac_generate(dev_, "k", "", false), KD_RESULT_INVALIDUSE);
  EXPECT_EQ(s().mac_generate(dev_, "k", "[1,", true), KD_RESULT_INVALIDUSE);
  EXPECT_EQ(s().mac_generate(dev_, "k", R"([{"type":"pan","encrypted":"true"}])", true),
            KD_RESULT_INVALIDUSE);
  ASSERT_EQ(s().mac_generate(dev_, "k", "abc", false), KD_RESULT_SUCCESS);
  drop_sm();
  // abc in Base64. The data is parked already encoded, ready to be placed in the message.
  EXPECT_EQ(str(kMacData), "YWJj");
  EXPECT_EQ(s().mac_verify(dev_, "k", "abc", ""), KD_RESULT_INVALIDUSE);
  TEST_set_flow(stand_in);
  ASSERT_EQ(s().mac_generate(dev_, "k",
                             R"([{"type":"x","data":"AB"},{"type":"Account","masked":"41**",)"
                             R"("data":"4111","encrypted":"true"},{"data":"C"}])",
                             true),
            KD_RESULT_SUCCESS);
  drop_sm();
  // Each entry is encoded by itself and the results are joined with colons: AB gives QUI=, 41**
  // gives NDEqKg== and C gives Qw==. The encrypted entry contributes its masked text and not its
  // data, so 4111 doesn't appear.
  EXPECT_EQ(str(kMacData), "QUI=:NDEqKg==:Qw==");
}

TEST_F(RbaSlots, ParkedTransactionGivesTheAmountAndPoleLines) {
  opened(4, 219999);
  set_uint(dev_, kTrantype, 2);
  set_uint(dev_, kAmount, 500);
  std::string msg;
  ASSERT_TRUE(format_amount_message(dev_, &msg));
  // A refund (type 2) carries a minus sign in the terminal's message and keeps the amount in
  // cents, while the text for people says REFUND and $5.00 without a sign.
  EXPECT_EQ(msg, "13.-500");
  ASSERT_TRUE(gen_type_amount_message(dev_, &msg));
  EXPECT_EQ(msg, "REFUND $5.00");
  ASSERT_TRUE(gen_pole_message(dev_));
  EXPECT_EQ(str(kPoleText), "REFUND $5.00");
  EXPECT_EQ(get_uint(dev_, kPoleVar), 120u);

  set_uint(dev_, kTrantype, 9);
  EXPECT_FALSE(gen_type_amount_message(dev_, &msg));
  // Type 0 can't be turned into a message. The failure is reported through the device's result
  // code and error text, so dev_->result has to exist before the call.
  set_uint(dev_, kTrantype, 0);
  dev_->result = K_hash_dict_create(4, 0);
  EXPECT_FALSE(format_amount_message(dev_, &msg));
  EXPECT_EQ(dev_->result_code, KD_RESULT_INVALIDUSE);
  EXPECT_STREQ(K_hash_dict_get(dev_->result, "error"), "Failed to determine transaction type");
  K_hash_dict_destroy(dev_->result);
  dev_->result = nullptr;
  opened(1, 230000);  // iPP320: no pole display
  EXPECT_FALSE(gen_pole_message(dev_));
}

TEST_F(RbaSlots, ParkedUploadGoesOutChunkByChunk) {
  TEST_set_flow(stand_in);
  opened();
  const std::vector<uint8_t> file(9000, 'A');
  ASSERT_EQ(s().upload_file(dev_, file.data(), file.size(), "hvccod.k3z"), KD_RESULT_SUCCESS);
  drop_sm();
  int chunks = 0;
  while (!add_file_upload_message(dev_) && chunks < 10) ++chunks;
  // The function returns false while chunks remain and true with the last one, which ends the loop
  // before the count goes up, hence the + 1: 9000 bytes make three chunks. The limit of 10 stops
  // the test from hanging if true never comes.
  EXPECT_EQ(chunks + 1, 3);
  // The last chunk also removes the parked data and the name. A further call then finds nothing
  // and returns true again, so a flow that asks once too often still ends.
  EXPECT_FALSE(has(kOutData));
  EXPECT_FALSE(has(kUploadName));
  EXPECT_EQ(get_uint(dev_, kChunkSeq), 4u);
  EXPECT_TRUE(add_file_upload_message(dev_));  // nothing left

  ASSERT_EQ(s().print(dev_, file.data(), 1016), KD_RESULT_SUCCESS);
  drop_sm();
  // 1016 bytes don't fit one step: the first call returns false because data is left, the second
  // returns true and removes the parked data.
  EXPECT_FALSE(add_print_message(dev_));
  EXPECT_TRUE(add_print_message(dev_));
  EXPECT_FALSE(has(kOutData));
}

}  // namespace
