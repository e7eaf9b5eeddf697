// The scripted device double through the device library's API, on the virtual clock.

#include "scripted_device.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "../files_ports.h"
#include "kbase/event.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_load.h"

namespace {

// Drives the scripted device double through the KD_ calls and checks what reaches the callbacks
// and what the double recorded. The fixture parses kScript, installs it and opens devices by
// serial on a virtual event loop. Each operation gets a Seen as its callback argument, and seen_cb
// fills it with the call count, the result and the key/value pairs. Running the loop until idle
// delivers what is due but leaves the clock where it is, so delayed answers arrive only when a
// test advances the time. The recorder is read back in two ways, from memory and from the record
// file.
struct Seen {
  int calls = 0;
  KD_result_t result = KD_RESULT_NONE;
  std::map<std::string, std::string> kv;
};

// Adds to the call count but replaces the pairs, so a Seen used twice shows only the latest
// answer. Keys and values are copied into strings because the test reads them after the callback
// has returned. A null kv leaves the map empty.
void seen_cb(KD_result_t result, K_hash_dict_t* kv, void* arg) {
  auto* s = static_cast<Seen*>(arg);
  ++s->calls;
  s->result = result;
  s->kv.clear();
  size_t pos = 0;
  const char *k, *v;
  while (kv != nullptr && K_hash_dict_next(kv, &pos, &k, &v)) s->kv[k] = v;
}

// The sections are deliberately not in the order the answers are used: "load 2" stands before
// "load 1", and the unnumbered "load" serves once the numbered ones are spent. SIM0002 overrides
// its own serial number, and "hold" answers wait for a cancel.
constexpr const char* kScript = R"(
[device SIM0001]
caps = EMV|MSR|CONFIRM
loa = LOA-1

[device SIM0002]
caps = 0x100000

[answer SIM0001 condition]
absent = yes

[answer SIM0001 load 2]
result = SUCCESS

[answer SIM0001 load 1]
result = DEVICE_ERROR
error = flash failed

[answer SIM0001 load]
result = TIMEOUT

[answer SIM0001 read_barcode]
delay_ms = 1500
barcode = 0123456789

[answer SIM0001 get_loadid]
hold = yes

[answer SIM0001 get_credentials]
hold = yes
cancel_delay_ms = 250

[answer SIM0001 payment_start]
hold = yes
extselect = A0000000031010:VISA CREDIT|A0000000032010:VISA DEBIT

[device SIM0003]
caps = EMV|MSR

[answer SIM0003 payment_start]
emvstatus = 13,9
delay_ms = 200
account = 4111111111111111

[answer SIM0002 info]
serialnum = OTHER
)";

class ScriptedDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    // Time on this loop moves only when a test moves it, which lets the tests check a delay to the
    // exact millisecond.
    el_ = K_event_loop_create_virtual(1);
    ASSERT_NE(el_, nullptr);
    KD_init(el_, "Halvani test 1.0");
    scripted::Script script;
    ASSERT_TRUE(scripted::parse_script(kScript, &script).ok());
    // The path has to be set before install, which takes the script by move. The recorder test
    // reads the same file back.
    script.record_path = dir_.file("calls.jsonl");
    scripted::install(std::move(script));
  }
  void TearDown() override {
    // Destroying a device takes work on the loop, so the loop runs once more while the script is
    // still installed. The loop itself goes last because everything before it uses it.
    for (KD_dev_t* dev : devices_) KD_destroy(dev, nullptr, nullptr);
    idle();
    scripted::uninstall();
    KD_deinit();
    K_event_loop_destroy(el_);
  }

  void idle() { K_event_loop_run_until_idle(el_); }

  // Starts an operation with `start(callback, its argument)` and runs the loop until it is idle.
  template <typename Start>
  Seen call(Start start) {
    // The callback writes into this local, so the answer must arrive during idle(). An operation
    // with a delay or a hold needs a Seen in the test itself; here its late callback would write
    // to a dead stack frame.
    Seen s;
    EXPECT_EQ(start(seen_cb, &s), KD_RESULT_SUCCESS);
    idle();
    return s;
  }

  // Returns null when the device cannot be created, when the open is refused at once, or when its
  // callback reports anything but success. Callers therefore assert on the pointer before using
  // it.
  KD_dev_t* open(const char* serial, const KD_load_t* load = nullptr) {
    KD_dev_t* dev = KD_create(KD_CONN_HID, KD_DEV_TYPE_INGENICO_RBA, serial, load, 0);
    if (dev == nullptr) return nullptr;
    // Stored before the open is tried, so that TearDown also destroys a device whose open failed.
    devices_.push_back(dev);
    Seen opened;
    char err[128] = "";
    if (KD_open(dev, seen_cb, &opened, err, sizeof err) != KD_RESULT_SUCCESS) return nullptr;
    idle();
    return opened.result == KD_RESULT_SUCCESS ? dev : nullptr;
  }

  support::TempDir dir_;
  K_event_loop_t* el_ = nullptr;
  std::vector<KD_dev_t*> devices_;
};

TEST_F(ScriptedDevice, EachDeviceAnswersWithItsOwnSerialCapsAndLoa) {
  KD_dev_t* one = open("SIM0001");
  KD_dev_t* two = open("sim0002");  // locations match in any case
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  // The three operations share one signature, so a plain function pointer is enough to run them
  // through the same checks.
  struct Case {
    KD_dev_t* dev;
    KD_result_t (*op)(KD_dev_t*, KD_op_cb_t, void*);
    const char* key;
    const char* value;
  };
  // Capabilities come back as decimal text. The three names of SIM0001 give 32773, which is
  // 0x8005, three bits set; the 0x100000 of SIM0002 gives 1048576.
  const Case cases[] = {
      {one, KD_dev_info, "serialnum", "SIM0001"},
      {two, KD_dev_info, "serialnum", "OTHER"},  // the script's answer wins
      {one, KD_dev_capabilities, "capabilities", "32773"},
      {two, KD_dev_capabilities, "capabilities", "1048576"},
      {one, KD_dev_loas, "loa", "LOA-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Seen s = call([&](KD_op_cb_t cb, void* a) { return c.op(c.dev, cb, a); });
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(s.kv[c.key], c.value);
  }
}

TEST_F(ScriptedDevice, UnknownSerialIsRefusedAtCreate) {
  // The script has no section for SIM9999, and the refusal is expected from KD_create itself,
  // before any open.
  EXPECT_EQ(KD_create(KD_CONN_HID, KD_DEV_TYPE_INGENICO_RBA, "SIM9999", nullptr, 0), nullptr);
}

TEST_F(ScriptedDevice, AbsentOperationIsNotSupported) {
  KD_dev_t* dev = open("SIM0001");
  ASSERT_NE(dev, nullptr);
  Seen s;
  // Started directly and not through call(), which would report a failure if the library refused
  // the operation at once.
  const KD_result_t started = KD_dev_condition(dev, seen_cb, &s);
  idle();
  // The library refuses at once or through the callback; either way the double is not called.
  EXPECT_TRUE(started == KD_RESULT_FUNCNOTSUPPORTED || s.result == KD_RESULT_FUNCNOTSUPPORTED);
  EXPECT_TRUE(scripted::calls_of("condition").empty());
}

TEST_F(ScriptedDevice, QueuedAnswersComeInTheirOrderThenTheDefault) {
  KD_dev_t* dev = open("SIM0001");
  ASSERT_NE(dev, nullptr);
  // The answer numbers decide, not their place in the script: the first load gets "load 1"
  // (DEVICE_ERROR), the second gets "load 2" (SUCCESS), and the third and fourth both get the
  // unnumbered TIMEOUT, which shows that the default is not used up.
  const KD_result_t expected[] = {KD_RESULT_DEVICE_ERROR, KD_RESULT_SUCCESS, KD_RESULT_TIMEOUT,
                                  KD_RESULT_TIMEOUT};
  for (KD_result_t want : expected) {
    Seen s = call([&](KD_op_cb_t cb, void* a) { return KD_dev_load(dev, false, cb, a); });
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.result, want);
    if (want == KD_RESULT_DEVICE_ERROR) EXPECT_EQ(s.kv["error"], "flash failed");
  }
}

TEST_F(ScriptedDevice, DelayedAnswerComesAtItsMillisecond) {
  KD_dev_t* dev = open("SIM0001");
  ASSERT_NE(dev, nullptr);
  Seen s;
  ASSERT_EQ(KD_dev_read_barcode(dev, seen_cb, &s), KD_RESULT_SUCCESS);
  // The script's delay is 1500 ms. Nothing may arrive after 1499, and the one further millisecond
  // must bring the answer.
  K_event_loop_advance_ms(el_, 1499);
  EXPECT_EQ(s.calls, 0);
  K_event_loop_advance_ms(el_, 1);
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(s.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(s.kv["barcode"], "0123456789");
}

TEST_F(ScriptedDevice, HeldAnswerEndsOnlyByCancelAndTheNextDelayStillRuns) {
  KD_dev_t* dev = open("SIM0001");
  ASSERT_NE(dev, nullptr);
  Seen held;
  ASSERT_EQ(KD_dev_get_loadidentifier(dev, seen_cb, &held), KD_RESULT_SUCCESS);
  // An hour of virtual time, to show that no timeout ends a held operation.
  K_event_loop_advance_ms(el_, 3600 * 1000);
  EXPECT_EQ(held.calls, 0);
  // The cancel reports to a Seen of its own inside call(), while the operation it ends reports to
  // held. With no cancel delay in the script, held is finished by the time call() returns.
  call([&](KD_op_cb_t cb, void* a) { return KD_cancel(dev, cb, a); });
  EXPECT_EQ(held.calls, 1);
  EXPECT_EQ(held.result, KD_RESULT_CANCEL);

  Seen later;
  // The clock already stands an hour in, so this also shows that a delay counts from the start of
  // its own operation.
  ASSERT_EQ(KD_dev_read_barcode(dev, seen_cb, &later), KD_RESULT_SUCCESS);
  K_event_loop_advance_ms(el_, 1500);
  EXPECT_EQ(later.calls, 1);
  EXPECT_EQ(later.result, KD_RESULT_SUCCESS);
}

TEST_F(ScriptedDevice, CancelDelayEndsTheCanceledOperationThatMuchLater) {
  KD_dev_t* dev = open("SIM0001");
  ASSERT_NE(dev, nullptr);
  Seen held;
  ASSERT_EQ(KD_dev_get_credentials(dev, seen_cb, &held), KD_RESULT_SUCCESS);
  idle();  // started, not only queued
  call([&](KD_op_cb_t cb, void* a) { return KD_cancel(dev, cb, a); });
  // The cancel itself has been answered by now, but idle() did not move the clock. The full 250 ms
  // are still ahead and are split into 249 and 1 to pin the moment.
  K_event_loop_advance_ms(el_, 249);
  EXPECT_EQ(held.calls, 0) << "ended before its cancel delay";
  K_event_loop_advance_ms(el_, 1);
  EXPECT_EQ(held.calls, 1);
  EXPECT_EQ(held.result, KD_RESULT_CANCEL);
}

// The selection callback's texts, in order.
std::vector<std::string> g_selections;
// A null text is stored as a marker, so that a cleared selection also leaves an entry. The texts
// go to a global because the callback's argument is the Seen meant for seen_cb.
void on_selection(const char* json, void*) { g_selections.push_back(json ? json : "<cleared>"); }

TEST_F(ScriptedDevice, ExternalSelectionAsksTheCallbackAndRecordsTheAnswer) {
  // The vector outlives a single test, so it must be emptied before its size can mean anything.
  g_selections.clear();
  KD_dev_t* dev = open("SIM0001");
  ASSERT_NE(dev, nullptr);
  Seen held;
  ASSERT_EQ(
      KD_dev_payment_start(dev, 0, 500, false, 0x1, -1, seen_cb, nullptr, on_selection, &held),
      KD_RESULT_SUCCESS);
  K_event_loop_advance_ms(el_, 5);
  // Fatal on purpose, since the next line takes the first element.
  ASSERT_EQ(g_selections.size(), 1u);
  const std::string& json = g_selections[0];
  for (const char* part :
       {"\"A0000000031010\"", "\"VISA CREDIT\"", "\"A0000000032010\"", "\"VISA DEBIT\""})
    EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
  EXPECT_LT(json.find("A0000000031010"), json.find("A0000000032010")) << "not in script order";

  // The second of the two offered ids is chosen, so that a double that merely took the first would
  // fail the check on the recorded id.
  call([&](KD_op_cb_t cb, void* a) {
    return KD_dev_update_extselect(dev, "A0000000032010", cb, a);
  });
  const std::vector<scripted::Call> answers = scripted::calls_of("extselect_answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].args.at("id"), "A0000000032010");
  EXPECT_EQ(held.calls, 0) << "a held operation goes on after the answer";
  call([&](KD_op_cb_t cb, void* a) { return KD_cancel(dev, cb, a); });
  EXPECT_EQ(held.result, KD_RESULT_CANCEL);
}

std::vector<KD_emvstatus_t> g_statuses;
// Keeps the statuses in arrival order across the whole operation; the test compares the sequence
// once before the answer and once after it.
void status_cb(KD_emvstatus_t status, void*) { g_statuses.push_back(status); }

TEST_F(ScriptedDevice, StatusReportsComeBeforeTheAnswerAndAreClearedAtItsEnd) {
  KD_dev_t* dev = open("SIM0003");
  ASSERT_NE(dev, nullptr);
  g_statuses.clear();
  Seen s;
  ASSERT_EQ(KD_dev_payment_start(dev, 1, 1000, false, KD_INTERFACE_MSR, -1, seen_cb, status_cb,
                                 nullptr, &s),
            KD_RESULT_SUCCESS);
  // Delivers the statuses, which do not wait for the 200 ms delay. The answer does, hence the
  // count of 0 just below.
  idle();
  EXPECT_EQ(g_statuses, (std::vector<KD_emvstatus_t>{13, 9}));
  EXPECT_EQ(s.calls, 0);
  K_event_loop_advance_ms(el_, 200);
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(s.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(s.kv["account"], "4111111111111111");
  // The framework clears the status when the operation ends.
  EXPECT_EQ(g_statuses, (std::vector<KD_emvstatus_t>{13, 9, KD_EMVSTATUS_NONE}));
}

TEST_F(ScriptedDevice, RecorderKeepsTextsIccAndTheLoadedRecordAndTheFileMasksCardData) {
  // An account (5A) and an authorisation response code (8A).
  constexpr char kIcc[] = "5A0840120000333300268A023030";
  KD_load_t* load = KD_load_create();
  // Two keys under one identifier, told apart by their index. The record is expected to join them
  // as "A000000003:01,A000000003:07".
  KD_load_add_capk(load, "A000000003", "01", "AB", "03", "CD");
  KD_load_add_capk(load, "A000000003", "07", "AB", "03", "CD");
  // The same application is entered twice, differing only in the last argument, and must then
  // appear in both the contact and the contactless list.
  KD_load_set_emvfield(load, "A0000000031010", KD_LOAD_FIELD_TAC_DEFAULT, "00", false);
  KD_load_set_emvfield(load, "A0000000031010", KD_LOAD_FIELD_TAC_DEFAULT, "00", true);
  KD_load_set_emvfield(load, "", KD_LOAD_FIELD_LOADID, "ID-7", false);
  KD_dev_t* dev = open("SIM0001", load);
  // Destroyed straight after the open, yet the load recorded further down must still list its keys
  // and its id. Using load itself past this line would be an error.
  KD_load_destroy(load);
  ASSERT_NE(dev, nullptr);
  call([&](KD_op_cb_t cb, void* a) { return KD_dev_display_string(dev, "Hello", cb, a); });
  call([&](KD_op_cb_t cb, void* a) {
    return KD_dev_confirm(dev, "Sure?", "Really sure?", 1, 500, cb, a);
  });
  call([&](KD_op_cb_t cb, void* a) { return KD_dev_payment_complete(dev, kIcc, cb, nullptr, a); });
  call([&](KD_op_cb_t cb, void* a) { return KD_dev_load(dev, true, cb, a); });

  const std::vector<scripted::Call> calls = scripted::calls();
  std::vector<std::string> ops;
  for (const scripted::Call& c : calls) ops.push_back(c.op);
  // Opening the device is recorded too, so the four operations sit at indexes 1 to 4.
  EXPECT_EQ(ops, (std::vector<std::string>{"open", "display_string", "confirm", "payment_complete",
                                           "load"}));
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1].args.at("text"), "Hello");
  EXPECT_EQ(calls[2].args.at("message"), "Sure?");
  EXPECT_EQ(calls[2].args.at("long_message"), "Really sure?");
  // The copy in memory keeps the chip data unmasked, so tests can compare it exactly. Only the
  // file's version is masked.
  EXPECT_EQ(calls[3].args.at("icc"), kIcc);
  EXPECT_EQ(calls[4].args.at("capks"), "A000000003:01,A000000003:07");
  EXPECT_EQ(calls[4].args.at("aids_contact"), "A0000000031010");
  EXPECT_EQ(calls[4].args.at("aids_contactless"), "A0000000031010");
  EXPECT_EQ(calls[4].args.at("loadid"), "ID-7");
  EXPECT_EQ(calls[4].args.at("full"), "1");

  const std::vector<scripted::Call> file = scripted::read_record_file(dir_.file("calls.jsonl"));
  ASSERT_EQ(file.size(), 5u);
  EXPECT_EQ(file[0].serial, "SIM0001");
  EXPECT_EQ(file[1].args.at("text"), "Hello");
  // The chip data through its description: the account as its length, the rest as it is.
  const std::string icc = file[3].args.at("icc");
  // The data reads as tag 5A, length 08 and eight bytes of account, then tag 8A, length 02 and the
  // bytes 3030. The file must therefore show 5A with len=8 but not the digits, while the two bytes
  // of 8A stay readable.
  EXPECT_EQ(icc.find("4012000033330026"), std::string::npos) << icc;
  EXPECT_NE(icc.find("5A"), std::string::npos) << icc;
  EXPECT_NE(icc.find("len=8"), std::string::npos) << icc;
  EXPECT_NE(icc.find("=3030"), std::string::npos) << icc;
  EXPECT_EQ(file[4].args.at("capks"), "A000000003:01,A000000003:07");
}

TEST_F(ScriptedDevice, ScriptErrorsNameTheirSectionAndKey) {
  // Each text has one mistake, with only as much around it as is needed to reach that mistake. An
  // answer section needs its device declared first, which is why most of them begin with [device
  // A].
  const std::pair<const char*, const char*> cases[] = {
      {"[device A]\ncaps = EMV|NOSUCH\n", "[device A] caps: unknown capability in EMV|NOSUCH"},
      {"[device A]\ncolour = red\n", "[device A] colour: unknown key"},
      {"[device A]\n[answer A info]\nresult = MAYBE\n", "[answer A info] result: unknown result"},
      {"[answer B info]\nresult = SUCCESS\n", "[answer B info] result: no device B"},
      {"[device A]\n[answer A dance]\nresult = SUCCESS\n",
       "[answer A dance] result: unknown operation dance"},
      {"[device A]\n[answer A info]\ndelay_ms = soon\n", "[answer A info] delay_ms: not a delay"},
      {"[device A]\n[answer A info]\ncancel_delay_ms = -1\n",
       "[answer A info] cancel_delay_ms: not a delay"},
      {"[device A]\n[answer A payment_start]\nextselect = A000:VISA|nocolon\n",
       "[answer A payment_start] extselect: not id:name"},
      {"[device A]\n[answer A payment_start]\nemvstatus = 13,,2\n",
       "[answer A payment_start] emvstatus: not a status list"},
      {"[script]\ntype = nosuch\n", "[script] type: unknown device type nosuch"},
      {"[plan]\nx = 1\n", "[plan] x: unknown section"},
  };
  for (auto [text, error] : cases) {
    SCOPED_TRACE(text);
    scripted::Script s;
    const k::Status st = scripted::parse_script(text, &s);
    ASSERT_FALSE(st.ok());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the message may go on after the expected text, but must begin with the section and key.
    EXPECT_EQ(st.message().rfind(error, 0), 0u) << st.message();
  }
}

}  // namespace
