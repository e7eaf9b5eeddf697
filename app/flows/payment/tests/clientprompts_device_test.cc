// The client prompts against the scripted device double (confirmation, input, list selection,
// signature) and a window double (the phone number without a device): what reaches the device,
// what the reply carries, the refusals that leave the device alone, and the failures.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "core/txn/gui.h"
#include "flows/device/verify_device.h"
#include "flows/payment/txn_flow.h"
#include "flows/tests/device_flow_testing.h"

namespace h::flowtest {
namespace {

// A device that can run each prompt tested here, so that a refusal on it must come from the
// request; the capability test opens one with KD_CAP_MSR alone instead.
constexpr uint32_t kAll =
    KD_CAP_MSR | KD_CAP_CONFIRM | KD_CAP_FREEFORM | KD_CAP_LIST | KD_CAP_SIGNATURE;
// Ends with a semicolon because the device selection or the prompt's own pairs are appended
// directly.
constexpr char kBase[] = "h_id=req-1;t_user=42;t_features=0;";

// A prompt, what the device answers it, and what the reply must say.
struct Case {
  const char* request;
  // Left as {} in the cases that must be answered without the device, where no answer is ever
  // queued.
  scripted::Answer device;
  int code;
  const char* verbiage;
  const char* key;    // a reply pair to check, or nullptr
  const char* value;  // its value ("<none>": absent)
};

// Opens one scripted device, runs a prompt machine with or without verifying that device first,
// and compares the reply with a Case. The device double logs its calls, which the tests read
// afterwards to see what reached it.
class ClientPrompts : public DeviceFlowTest {
 protected:
  // SIM0001 with `caps`; `op` answers from `answers`, in order.
  void open_with(uint32_t caps, const char* op = nullptr,
                 std::vector<scripted::Answer> answers = {}) {
    scripted::DeviceScript d = device(caps);
    // Without an operation name nothing is queued, which suits the tests where the device must
    // stay untouched.
    if (op) d.ops[op].queue = std::move(answers);
    scripted::Script s;
    s.devices.push_back(d);
    open_devices(s);
  }
  // Runs `make`'s machine after the device verification.
  Reply prompt(const std::string& request, K_state_machine_t* (*make)()) {
    // make is a factory and not a finished machine, so each run gets a new one. Verification comes
    // first because the prompt needs the device it attaches.
    return run_request(kBase + std::string(kDevice) + request,
                       device_test_machine({h_create_state_machine_verify_device(), make()}));
  }
  // The same without a device (nothing is verified).
  Reply prompt_without_device(const std::string& request, K_state_machine_t* (*make)()) {
    // kDevice is left out as well as the verification, so the prompt finds no device even when the
    // test has one open.
    return run_request(kBase + request, device_test_machine({make()}));
  }
  void expect(const Case& c, const Reply& r) {
    EXPECT_EQ(r.result, c.code);
    EXPECT_EQ(pair_of(r, "verbiage"), c.verbiage);
    if (c.key) EXPECT_EQ(pair_of(r, c.key), c.value);
  }
  // Each case on a fresh device script whose `op` answers the case's device answer.
  template <size_t N>
  void run_cases(const Case (&cases)[N], const char* op, K_state_machine_t* (*make)()) {
    // All the answers go into one queue before the first run, and each run takes the next. This
    // works only if each case prompts exactly once: a case that did not prompt would leave its
    // answer to the following one.
    std::vector<scripted::Answer> answers;
    for (const Case& c : cases) answers.push_back(c.device);
    open_with(kAll, op, answers);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.request);
      expect(c, prompt(c.request, make));
    }
  }
};

TEST_F(ClientPrompts, ConfirmationAnswersWhatTheCustomerChose) {
  // The device's "1" and "0" become yes and no, and both count as success: declining is an answer.
  // A timeout here gives the device error code with the device's own text, unlike the signature
  // and input prompts, which have a timeout code and message.
  const Case cases[] = {
      {"h_action=reqconfirm;h_message=Proceed?;h_long_message=Ten dollars",
       answer(KD_RESULT_SUCCESS, {{"confirmed", "1"}}), H_ERRCODE_SUCCESS, "Response received",
       "h_confirmed", "yes"},
      {"h_action=reqconfirm;h_message=Proceed?", answer(KD_RESULT_SUCCESS, {{"confirmed", "0"}}),
       H_ERRCODE_SUCCESS, "Response received", "h_confirmed", "no"},
      // A timeout is a failure like any other.
      {"h_action=reqconfirm;h_message=Proceed?",
       answer(KD_RESULT_TIMEOUT, {{"error", "no key pressed"}}), H_ERRCODE_DEVICE_ERROR,
       "Failure - Confirmation: (TIMEOUT) no key pressed", "h_confirmed", "<none>"},
      {"h_action=reqconfirm;h_message=Proceed?", answer(KD_RESULT_CANCEL), H_ERRCODE_CANCELED,
       "Canceled", "h_confirmed", "<none>"},
  };
  run_cases(cases, "confirm", h_create_state_machine_reqconfirm);
  // The log follows the order of the table, so entry 0 belongs to the first case, the only one
  // with a long message.
  auto calls = scripted::calls_of("confirm");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].args["message"], "Proceed?");
  EXPECT_EQ(calls[0].args["long_message"], "Ten dollars");
}

TEST_F(ClientPrompts, PromptsOnADeviceWithoutTheCapabilityNeverTouchIt) {
  open_with(KD_CAP_MSR);
  // The device answers are empty since the capability check has to refuse before any prompt.
  const Case cases[] = {
      {"h_action=reqconfirm;h_message=Proceed?",
       {},
       H_ERRCODE_ACTION_NOT_SUPPORTED,
       "Device is not confirm capable",
       nullptr,
       nullptr},
      {"h_action=reqsignature",
       {},
       H_ERRCODE_ACTION_NOT_SUPPORTED,
       "Device is not signature capable",
       nullptr,
       nullptr},
      {"h_action=reqinput;h_inputtype=zip",
       {},
       H_ERRCODE_ACTION_NOT_SUPPORTED,
       "Device cannot request input",
       nullptr,
       nullptr},
      {"h_action=reqinput;h_inputtype=list;h_inputlist=a|b;h_message=Pick",
       {},
       H_ERRCODE_ACTION_NOT_SUPPORTED,
       "Device cannot request list selection",
       nullptr,
       nullptr},
  };
  // Paired with the cases by index, so both tables must keep the same order. The input machine
  // stands twice because plain input and list selection need different capabilities and refuse
  // with different texts.
  K_state_machine_t* (*const makes[])() = {
      h_create_state_machine_reqconfirm, h_create_state_machine_reqsignature,
      h_create_state_machine_reqinput, h_create_state_machine_reqinput};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].request);
    expect(cases[i], prompt(cases[i].request, makes[i]));
  }
  // Checks the operation of each of the four prompts, so a refusal that still reached the device
  // would show up here.
  for (const char* op : {"confirm", "signature", "input", "select_list"})
    EXPECT_TRUE(scripted::calls_of(op).empty()) << op;
}

TEST_F(ClientPrompts, SignatureReturnsTheDevicesImage) {
  // The image text passes to h_signature unchanged. A timeout has its own code, while another
  // failure is reported as a device error that names the result and adds the device's error text.
  const Case cases[] = {
      {"h_action=reqsignature", answer(KD_RESULT_SUCCESS, {{"image", "SUkqAAgAAAA="}}),
       H_ERRCODE_SUCCESS, "Signature returned", "h_signature", "SUkqAAgAAAA="},
      {"h_action=reqsignature", answer(KD_RESULT_TIMEOUT), H_ERRCODE_TIMEOUT,
       "Timeout requesting signature", "h_signature", "<none>"},
      {"h_action=reqsignature", answer(KD_RESULT_GENERICFAIL, {{"error", "pen lost"}}),
       H_ERRCODE_DEVICE_ERROR, "Failure - Signature: (GENERICFAIL) pen lost", "h_signature",
       "<none>"},
  };
  run_cases(cases, "signature", h_create_state_machine_reqsignature);
}

TEST_F(ClientPrompts, DeviceInputAsksTheRequestedTypeAndWritesAmountsAsMoney) {
  // Amounts are typed as cents and answered with two decimals: 1234 becomes 12.34, and 5 is padded
  // to 0.05. AMOUNT in capitals shows that the type name ignores case. A success without any input
  // still succeeds, only without the h_input pair.
  const Case cases[] = {
      {"h_action=reqinput;h_inputtype=phonenum", answer(KD_RESULT_SUCCESS, {{"input", "5551234"}}),
       H_ERRCODE_SUCCESS, "Response received", "h_input", "5551234"},
      {"h_action=reqinput;h_inputtype=amount", answer(KD_RESULT_SUCCESS, {{"input", "1234"}}),
       H_ERRCODE_SUCCESS, "Response received", "h_input", "12.34"},
      {"h_action=reqinput;h_inputtype=AMOUNT", answer(KD_RESULT_SUCCESS, {{"input", "5"}}),
       H_ERRCODE_SUCCESS, "Response received", "h_input", "0.05"},
      {"h_action=reqinput;h_inputtype=email", answer(KD_RESULT_SUCCESS, {{"input", "a@b.c"}}),
       H_ERRCODE_SUCCESS, "Response received", "h_input", "a@b.c"},
      {"h_action=reqinput;h_inputtype=zip", answer(KD_RESULT_SUCCESS), H_ERRCODE_SUCCESS,
       "Response received", "h_input", "<none>"},
      {"h_action=reqinput;h_inputtype=invoicenum", answer(KD_RESULT_TIMEOUT), H_ERRCODE_TIMEOUT,
       "Timeout requesting input", "h_input", "<none>"},
  };
  run_cases(cases, "input", h_create_state_machine_reqinput);
  auto calls = scripted::calls_of("input");
  // Ensures one call per case before the types are compared, since types below is indexed by the
  // call's position.
  ASSERT_EQ(calls.size(), std::size(cases));
  // In table order: phonenum is 1, both spellings of amount are 4, email is 7, zip is 3 and
  // invoicenum is 2.
  const char* types[] = {"1", "4", "4", "7", "3", "2"};  // the device's input types
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].args["type"], types[i]) << i;
}

TEST_F(ClientPrompts, InputTypesTheRequestCannotUseAnswerWithoutAPrompt) {
  open_with(kAll);
  const Case cases[] = {
      {"h_action=reqinput;h_inputtype=bogus",
       {},
       H_ERRCODE_INVALID_PARAM,
       "Unsupported or unknown input type",
       nullptr,
       nullptr},
      {"h_action=reqinput",
       {},
       H_ERRCODE_INVALID_PARAM,
       "Unsupported or unknown input type",
       nullptr,
       nullptr},
  };
  // An unknown or missing type is refused alike with and without a device, so each case runs both
  // ways against the same expectation.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    expect(c, prompt(c.request, h_create_state_machine_reqinput));
    expect(c, prompt_without_device(c.request, h_create_state_machine_reqinput));
  }
  // Two kinds of refusal: zip, amount, tip and list fail as a device error because the window
  // cannot ask for them, while email is an invalid parameter because only a device takes it, and
  // h_flags=guionly does not change that.
  const Case without_device[] = {
      {"h_action=reqinput;h_inputtype=zip",
       {},
       H_ERRCODE_DEVICE_ERROR,
       "Input type not supported by GUI",
       nullptr,
       nullptr},
      {"h_action=reqinput;h_inputtype=amount",
       {},
       H_ERRCODE_DEVICE_ERROR,
       "Input type not supported by GUI",
       nullptr,
       nullptr},
      {"h_action=reqinput;h_inputtype=tip",
       {},
       H_ERRCODE_DEVICE_ERROR,
       "Input type not supported by GUI",
       nullptr,
       nullptr},
      {"h_action=reqinput;h_inputtype=list;h_inputlist=a|b;h_message=Pick",
       {},
       H_ERRCODE_DEVICE_ERROR,
       "Input type not supported by GUI",
       nullptr,
       nullptr},
      {"h_action=reqinput;h_inputtype=email",
       {},
       H_ERRCODE_INVALID_PARAM,
       "Input type only supported on device",
       nullptr,
       nullptr},
      {"h_action=reqinput;h_inputtype=email;h_flags=guionly",
       {},
       H_ERRCODE_INVALID_PARAM,
       "Input type only supported on device",
       nullptr,
       nullptr},
  };
  for (const Case& c : without_device) {
    SCOPED_TRACE(c.request);
    expect(c, prompt_without_device(c.request, h_create_state_machine_reqinput));
  }
  // The open device could have run these prompts, so the empty logs show that a request which
  // selects no device does not fall back to it.
  EXPECT_TRUE(scripted::calls_of("input").empty());
  EXPECT_TRUE(scripted::calls_of("select_list").empty());
}

TEST_F(ClientPrompts, ListSelectionShowsTheItemsUnderTheTitleAndAnswersTheIndex) {
  // The reply gives the index as the device sent it, "2" here, and not the text of the item. The
  // failure texts are those of the list prompt, but a timeout reads the same as for other input.
  const Case cases[] = {
      {"h_action=reqinput;h_inputtype=list;h_inputlist=Red|Green|Blue;h_message=Pick one",
       answer(KD_RESULT_SUCCESS, {{"idx", "2"}}), H_ERRCODE_SUCCESS, "Response received", "h_input",
       "2"},
      {"h_action=reqinput;h_inputtype=list;h_inputlist=Red;h_message=Pick one",
       answer(KD_RESULT_TIMEOUT), H_ERRCODE_TIMEOUT, "Timeout requesting input", "h_input",
       "<none>"},
      {"h_action=reqinput;h_inputtype=list;h_inputlist=Red;h_message=Pick one",
       answer(KD_RESULT_GENERICFAIL, {{"error", "list gone"}}), H_ERRCODE_DEVICE_ERROR,
       "Failure - Select From List: (GENERICFAIL) list gone", "h_input", "<none>"},
  };
  run_cases(cases, "select_list", h_create_state_machine_reqinput);
  auto calls = scripted::calls_of("select_list");
  ASSERT_EQ(calls.size(), std::size(cases));
  // h_message becomes the title, and the items reach the device in the order of the request, which
  // the returned index depends on.
  EXPECT_EQ(calls[0].args["title"], "Pick one");
  EXPECT_EQ(calls[0].args["items"], "Red|Green|Blue");
}

TEST_F(ClientPrompts, ListSelectionRefusesAnIncompleteRequestBeforeTheDevice) {
  open_with(kAll);
  // The device can show lists, so what is refused is the request. In the last case h_inputlist is
  // present but consists of separators only, which leaves no item to show and gets a text of its
  // own.
  const Case cases[] = {
      {"h_action=reqinput;h_inputtype=list;h_message=Pick",
       {},
       H_ERRCODE_INVALID_PARAM,
       "Missing param `h_inputlist`",
       nullptr,
       nullptr},
      {"h_action=reqinput;h_inputtype=list;h_inputlist=a|b",
       {},
       H_ERRCODE_INVALID_PARAM,
       "Missing param `h_message`",
       nullptr,
       nullptr},
      {"h_action=reqinput;h_inputtype=list;h_inputlist=||;h_message=Pick",
       {},
       H_ERRCODE_INVALID_PARAM,
       "Param `h_inputlist` is empty",
       nullptr,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    expect(c, prompt(c.request, h_create_state_machine_reqinput));
  }
  EXPECT_TRUE(scripted::calls_of("select_list").empty());
}

// ---- The phone number in the window ----

struct PhoneWindow {
  // Guards the fields below, which the thread of enter() writes while the flow and the waiting
  // test read them.
  std::mutex mu;
  h_gui_entrytype_t type = H_GUI_ENTRY_NONE;
  std::string input;
  int phone_shown = 0;
};
// Leads the window object to the state of the running test. That object is static and outlives the
// fixtures, so it cannot hold a reference to one of them.
PhoneWindow* g_window = nullptr;

// Adds a window double that plays the user's side of the phone page. The flow asks for the page,
// the test waits until it has been shown, a second thread enters the number, and the flow then
// reads it through entry_type and entry_data.
class ClientPromptsWindow : public ClientPrompts {
 protected:
  void SetUp() override {
    ClientPrompts::SetUp();
    g_window = &window_;
    // A local class has no access to the fixture object, so its methods go through g_window. Its
    // name hides the state struct within SetUp only; g_window and window_ still refer to the outer
    // one.
    struct PhoneWindow final : h::gui::Window {
      void show_phone() override {
        std::lock_guard g(g_window->mu);
        ++g_window->phone_shown;
      }
      h_gui_entrytype_t entry_type() override {
        std::lock_guard g(g_window->mu);
        return g_window->type;
      }
      K_hash_dict_t* entry_data() override {
        std::lock_guard g(g_window->mu);
        // Builds a new dictionary on each call. An empty entry produces "input=" with nothing
        // behind it, which is the situation of the missing phone number test.
        return h::testing::make_request("input=" + g_window->input);
      }
      void reset() override {
        std::lock_guard g(g_window->mu);
        // Clears the entry type only; the count of shown pages has to survive for the test's final
        // check.
        g_window->type = H_GUI_ENTRY_NONE;
      }
    };
    static PhoneWindow window;
    // The double is put in place before h_gui_init, so the GUI starts on it.
    h_gui_set_window(&window);
    ASSERT_TRUE(h_gui_init(nullptr, nullptr, H_GUI_MODE_NORMAL, nullptr, 0));
  }
  void TearDown() override {
    // The order matters: the flows end first, then the GUI that uses the window, then the window
    // is withdrawn. g_window is cleared last because the window's methods dereference it without a
    // check.
    ClientPrompts::TearDown();
    h_gui_destroy();
    h_gui_set_window(nullptr);
    g_window = nullptr;
  }
  // The user enters `digits` at the computer: the window's thread completes the entry.
  void enter(const std::string& digits) {
    // A separate thread, as the entry comes from the window and not from the thread that runs the
    // flow. The digits are captured by value, and the join below means the entry has been
    // signalled when enter() returns.
    std::thread window_thread([digits] {
      {
        std::lock_guard g(g_window->mu);
        g_window->type = H_GUI_ENTRY_PHONE;
        g_window->input = digits;
      }
      // Called outside the inner block so that mu is free by then: the window's methods lock the
      // same mutex, which is not recursive, and a call back into them would otherwise deadlock.
      h_gui_entry_done();
    });
    window_thread.join();
  }
  Reply phone_entry(const std::string& digits) {
    const size_t before = replies().size();
    // Uses start and not run_request, because the reply cannot arrive until the number has been
    // entered further down.
    start(kBase + std::string("h_action=reqinput;h_inputtype=phonenum"),
          device_test_machine({h_create_state_machine_reqinput()}));
    // Entering before the page is shown would complete an entry that nobody has asked for yet. The
    // count only grows, so this waits for the first page of the test.
    run_until(
        [&] {
          std::lock_guard g(window_.mu);
          return window_.phone_shown > 0;
        },
        "the phone page");
    enter(digits);
    run_until([&] { return replies().size() > before; }, "the reply");
    // The index taken before the start picks out the reply of this request, even if the test
    // already had others.
    return replies().at(before);
  }
  // A new fixture is made for each test, so type, input and page count start fresh.
  PhoneWindow window_;
};

TEST_F(ClientPromptsWindow, PhoneNumberWithoutADeviceIsAskedInTheWindow) {
  open_with(kAll);
  Reply r = phone_entry("5551234");
  EXPECT_EQ(r.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(pair_of(r, "verbiage"), "Response received");
  EXPECT_EQ(pair_of(r, "h_input"), "5551234");
  // One page and an empty device log together show that the window alone was asked, although a
  // fully capable device is open.
  EXPECT_EQ(window_.phone_shown, 1);
  EXPECT_TRUE(scripted::calls_of("input").empty());
}

TEST_F(ClientPromptsWindow, AnEmptyPhoneEntryAnswersPhoneNumberMissing) {
  open_with(kAll);
  Reply r = phone_entry("");
  // An empty entry is no error: the code is success, and the client can tell it only by the text
  // and the absent h_input pair.
  EXPECT_EQ(r.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(pair_of(r, "verbiage"), "Phone number missing");
  EXPECT_EQ(r.pairs.count("h_input"), 0u);
}

}  // namespace
}  // namespace h::flowtest
