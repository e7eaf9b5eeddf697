// The customer prompts, the PIN entry, the key load and the MAC against the in-process
// terminal on the virtual clock: what goes out, the answers and their failures, the waits, the
// cancels and a log that keeps card data, PIN blocks and keys out.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/dev/device.h"
#include "core/log/device_log.h"
#include "drivers/tcpx/driver.h"
#include "drivers/tcpx/flows.h"
#include "drivers/tcpx/tests/terminal_fixture.h"
#include "kbase/store.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_log.h"

namespace {

using tcpx_test::Callback;
using Lines = std::vector<std::string>;

// ASCII record separator (0x1E) and field separator (0x1C). In the expected frames kRs closes the
// title and each menu item, while kFs stands between an item's label and its id, and before the
// last character of the PIN request.
const std::string kRs(1, '\x1e');
const std::string kFs(1, '\x1c');

// Each test sets the terminal's answers in Facts, calls opened(), issues one or more public driver
// calls and compares the callback's result and values with the frames in after(). run() serves
// tests that read the result at once. start() serves those that first move the virtual clock or
// cancel, and run_until() then drives the clock to the end. Table tests repeat the whole cycle and
// close the device at the end of each case, so that the next opened() starts afresh.
class TcpxPrompts : public tcpx_test::TcpxTerminal {
 protected:
  // Returns void because ASSERT_EQ leaves the function with a plain return. The mark is set last,
  // once the open has finished, so the frames of the open itself stay out of after().
  void opened(const tcpxsim::Facts& facts = {}) {
    attach(facts);
    Callback& c = open_and_wait();
    ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
    from_ = frame_count();
  }
  // Reading does not move the mark: a second call returns the same frames plus those sent since. A
  // test that makes two calls on one open device has to count both.
  Lines after() { return sent(from_); }
  // Creates the load just when the device has none, so fields already set in an existing one are
  // kept. The options are one string with bars between the percents, such as "15|20".
  void tip_options(const char* options) {
    if (dev()->load == nullptr) dev()->load = KD_load_create();
    KD_load_set_configfield(dev()->load, KD_LOAD_CONFIG_TIP_OPTIONS, options);
  }
  size_t from_ = 0;
};

// ---- Menu, card class, amount ----

TEST_F(TcpxPrompts, TipMenuIsSentAndTheChoiceIsThePercent) {
  tcpxsim::Facts f;
  // The terminal's choice counts from one: "2" picks the second option of "15|20", hence the
  // percent 20 below.
  f.menu = "2";
  opened(f);
  tip_options("15|20");
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_select_amount(d, KD_AMOUNT_TYPE_TIP, KD_TRANTYPE_PURCHASE, 1000, cb, a);
  });
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("percent"), "20");
  // Four separators after the title leave three empty fields before the first item. The items show
  // "15 %" and "20 %", but the value returned to the caller is the bare number.
  EXPECT_EQ(after(), (Lines{"6C.03110101TIP PERCENT" + kRs + kRs + kRs + kRs + "15 %" + kRs +
                            "20 %" + kRs}));
}

TEST_F(TcpxPrompts, MenuAnswersMapToResults) {
  struct Case {
    const char* menu;
    KD_result_t result;
    const char* error;
  };
  // With two options configured, "3" is one past the last item. The terminal's answer is therefore
  // checked against the menu that was sent and becomes a generic failure, not an index into the
  // options.
  const Case cases[] = {
      {"back", KD_RESULT_CORRECTION, "user wants to go back to previous screen"},
      {"cancel", KD_RESULT_CANCEL, "canceled"},
      {"timeout", KD_RESULT_TIMEOUT, "timeout"},
      {"3", KD_RESULT_GENERICFAIL, "amount selection value invalid (out of bounds)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.menu);
    tcpxsim::Facts f;
    f.menu = k.menu;
    opened(f);
    tip_options("15|20");
    Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
      return KD_dev_select_amount(d, KD_AMOUNT_TYPE_TIP, KD_TRANTYPE_PURCHASE, 1000, cb, a);
    });
    EXPECT_EQ(c.result(), k.result);
    EXPECT_EQ(c.value("error"), k.error);
    // Closing here lets the next case attach a terminal with other facts and open again.
    ASSERT_EQ(close(), KD_RESULT_SUCCESS);
  }
}

TEST_F(TcpxPrompts, CashbackItemsAreDollarsAndTheChoiceIsTheAmount) {
  tcpxsim::Facts f;
  f.menu = "1";
  opened(f);
  dev()->load = KD_load_create();
  // The options are plain numbers. The menu adds the dollar sign, and choice 1 comes back as "20"
  // without it, under "amount" where the tip menu answers "percent".
  KD_load_set_configfield(dev()->load, KD_LOAD_CONFIG_CASHBACK_OPTIONS, "20|40");
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_select_amount(d, KD_AMOUNT_TYPE_CASHBACK, KD_TRANTYPE_PURCHASE, 1000, cb, a);
  });
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("amount"), "20");
  // The count is asserted first because the next line indexes the list. The separators in that
  // search pin both items as whole, adjacent fields.
  ASSERT_EQ(after().size(), 1u);
  EXPECT_NE(after()[0].find(kRs + "$20" + kRs + "$40" + kRs), std::string::npos);
}

TEST_F(TcpxPrompts, CardClassMenuAnswersTheChosenId) {
  tcpxsim::Facts f;
  f.menu = "2:2";  // the second item, DEBIT
  opened(f);
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_cardclass(d, KD_CARDCLASS_CREDIT | KD_CARDCLASS_DEBIT, cb, a);
  });
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // The answer is the class as a decimal number. It equals the id sent with the chosen item, 0002
  // for DEBIT, not its position in the menu.
  EXPECT_EQ(c.value("cardclass"), "2");
  EXPECT_EQ(after(), (Lines{"6C.03110101PAYMENT TYPE" + kRs + kRs + kRs + kRs + "CREDIT" + kFs +
                            "0001" + kRs + "DEBIT" + kFs + "0002" + kRs}));
}

TEST_F(TcpxPrompts, SingleCardClassNeedsNoMenu) {
  opened();
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    // One class leaves the customer nothing to choose, so the operation succeeds without a frame.
    // The answer has the same form as after a menu: the class as a decimal number, here 16.
    return KD_dev_cardclass(d, KD_CARDCLASS_GIFT, cb, a);
  });
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("cardclass"), "16");
  EXPECT_TRUE(after().empty());
}

// The display slot made to run the menu flow over menu keys set directly.
size_t g_items = 0;
KD_result_t menu_slot(KD_dev_t* dev, const char*) {
  std::vector<std::string> items;
  // Items count from zero, so a menu of 20 ends with "item 19", which the test looks for in the
  // frame.
  for (size_t i = 0; i < g_items; ++i) items.push_back("item " + std::to_string(i));
  kd::tcpx::set_menu(dev, "PICK", std::move(items), {});
  // Selects the state machine that runs next. The slot reports success even for 21 items, so the
  // refusal reaches the test as the result of the callback.
  dev->sm = KD_tcpx_flow_menu();
  return KD_RESULT_SUCCESS;
}

TEST_F(TcpxPrompts, MenuOfTwentyItemsIsSentOneMoreIsRefusedFirst) {
  tcpxsim::Facts f;
  // Picks the last allowed item, so the upper bound is tried for the answer as well as for the
  // menu's length.
  f.menu = "20";
  opened(f);
  // Replacing the slot turns the public display call into a way to start the menu flow. The slot
  // ignores the text "x".
  dev()->slots.display_string = menu_slot;
  // The oversized menu goes first, on the same open device. The successful menu after it shows
  // that a refusal leaves the device usable, and the single frame counted there shows that the
  // refused menu sent none.
  g_items = 21;
  Callback& refused =
      run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_display_string(d, "x", cb, a); });
  EXPECT_EQ(refused.result(), KD_RESULT_INVALIDUSE);
  EXPECT_EQ(refused.value("error"), "Menu called with two many entries, max is 20 (given 21).");
  EXPECT_TRUE(after().empty());
  g_items = 20;
  Callback& shown =
      run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_display_string(d, "x", cb, a); });
  EXPECT_EQ(shown.result(), KD_RESULT_SUCCESS) << shown.value("error");
  ASSERT_EQ(after().size(), 1u);
  EXPECT_NE(after()[0].find("item 19" + kRs), std::string::npos);
}

// ---- Confirm ----

TEST_F(TcpxPrompts, ConfirmAsksAgainOnAnotherKeyWithinOneTimer) {
  tcpxsim::Facts f;
  // A comma separates the answers to successive prompts. "X" has no meaning here and brings the
  // prompt back, then "F" confirms.
  f.key = "X,F";
  opened(f);
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_confirm(d, "PAY?", "", KD_TRANTYPE_PURCHASE, 0, cb, a);
  });
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("confirmed"), "yes");
  const Lines lines = after();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 7), "58.A040");
  // The repeated prompt must equal the first one byte for byte, so checking the start of the first
  // frame covers both.
  EXPECT_EQ(lines[1], lines[0]);
}

TEST_F(TcpxPrompts, ConfirmKeysMapToResults) {
  struct Case {
    const char* key;
    KD_result_t result;
    const char* confirmed;
    const char* error;
  };
  // Declining with "D" is a successful operation whose answer is "no". "E" is a correction and
  // yields no answer, so the expected "confirmed" is empty.
  const Case cases[] = {{"D", KD_RESULT_SUCCESS, "no", ""},
                        {"E", KD_RESULT_CORRECTION, "", "user wants to go back a screen"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.key);
    tcpxsim::Facts f;
    f.key = k.key;
    opened(f);
    Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
      return KD_dev_confirm(d, "PAY?", "", KD_TRANTYPE_PURCHASE, 0, cb, a);
    });
    EXPECT_EQ(c.result(), k.result);
    EXPECT_EQ(c.value("confirmed"), k.confirmed);
    EXPECT_EQ(c.value("error"), k.error);
    ASSERT_EQ(close(), KD_RESULT_SUCCESS);
  }
}

TEST_F(TcpxPrompts, ConfirmWaitsTenMinutesAndACancelWithdrawsThePrompt) {
  opened();  // no key is pressed
  // No key will come, so the operation is started and left pending while the test moves the clock.
  Callback& c = start([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_confirm(d, "PAY?", "", KD_TRANTYPE_PURCHASE, 0, cb, a);
  });
  // 599000 ms is one second short of ten minutes, so the prompt must still be waiting.
  clock.advance_ms(599000);
  ASSERT_FALSE(c.done());
  // The cancel gets a callback of its own. The confirm still ends through its own callback, with
  // KD_RESULT_CANCEL, after the call to KD_cancel has been accepted.
  Callback& cancel = callback();
  ASSERT_EQ(KD_cancel(dev(), cancel.cb(), cancel.arg()), KD_RESULT_SUCCESS);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_CANCEL);
  EXPECT_EQ(after().back(), "50.");
}

// ---- Input and keyed entry ----

TEST_F(TcpxPrompts, EmptyInputIsAskedAgain) {
  tcpxsim::Facts f;
  // The first answer is an empty entry, the second the number. An empty entry is neither returned
  // nor reported as a failure.
  f.input = "empty,5551234";
  opened(f);
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_input(d, KD_INPUTTYPE_PHONENUM, cb, a);
  });
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("input"), "5551234");
  const Lines lines = after();
  // The 56 frame is sent once and the 68 frame twice, so asking again repeats just the second
  // step.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(0, 5), "56.00");
  EXPECT_EQ(lines[1], "68.35000");
  EXPECT_EQ(lines[2], "68.35000");
}

TEST_F(TcpxPrompts, InputAndKeyedStatusesMapToResults) {
  struct Case {
    bool keyed;
    const char* status;
    KD_result_t result;
    const char* error;
  };
  // The two operations give the same digit different meanings: "2" is a prompt MAC problem for
  // input but a missing encryption key for keyed entry. "5" and "8" stand for codes the driver
  // does not know, which must end as device errors.
  const Case cases[] = {
      {false, "1", KD_RESULT_GENERICFAIL, "user input failed: invalid entry"},
      {false, "2", KD_RESULT_DEVICE_ERROR, "user input failed: promptMAC doesn't match/not loaded"},
      {false, "3", KD_RESULT_DEVICE_ERROR, "user input failed: invalid prompt index"},
      {false, "4", KD_RESULT_CANCEL, "user input failed: user cancelled"},
      {false, "5", KD_RESULT_DEVICE_ERROR, "user input failed: unrecognized response code"},
      {false, "6", KD_RESULT_CORRECTION,
       "user input failed: user requests to go back to previous screen"},
      {true, "1", KD_RESULT_GENERICFAIL, "keyed entry failed: invalid entry"},
      {true, "2", KD_RESULT_DEVICE_ERROR, "keyed entry failed: encryption key not loaded"},
      {true, "4", KD_RESULT_CANCEL, "keyed entry failed: user cancelled"},
      {true, "6", KD_RESULT_CORRECTION,
       "keyed entry failed: user requests to go back to previous screen"},
      {true, "7", KD_RESULT_DEVICE_ERROR, "keyed entry failed: invalid prompt MAC"},
      {true, "9", KD_RESULT_DEVICE_ERROR, "keyed entry failed: no TR TID defined"},
      {true, "8", KD_RESULT_DEVICE_ERROR, "keyed entry failed: unrecognized response code"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.keyed ? "keyed " : "input ") + k.status);
    // The conditional below yields the field itself, not a copy, so the status is assigned to the
    // operation under test and the other field keeps its default.
    tcpxsim::Facts f;
    (k.keyed ? f.keyed : f.input) = std::string("status=") + k.status;
    opened(f);
    // The choice is made outside the lambdas because they capture nothing and so cannot read k.
    Callback& c = k.keyed ? run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
      return KD_dev_keyed(d, KD_TRANTYPE_PURCHASE, 100, KD_KEYEDVERIFY_EXP, cb, a);
    })
                          : run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
                              return KD_dev_input(d, KD_INPUTTYPE_ZIP, cb, a);
                            });
    EXPECT_EQ(c.result(), k.result);
    EXPECT_EQ(c.value("error"), k.error);
    ASSERT_EQ(close(), KD_RESULT_SUCCESS);
  }
}

TEST_F(TcpxPrompts, KeyedEntryAsksForTheCodeAndReturnsAccountAndExpiryOnly) {
  tcpxsim::Facts f;
  f.keyed = "4111111111111111,2512";
  opened(f);
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_keyed(d, KD_TRANTYPE_PURCHASE, 1234, KD_KEYEDVERIFY_CVV, cb, a);
  });
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("account"), "4111111111111111");
  EXPECT_EQ(c.value("expdate"), "2512");
  // Counts the key instead of reading its value, because an empty "cvv2" entry would also be
  // wrong. The code is asked for on the terminal but is not part of the result.
  EXPECT_EQ(c.kv().count("cvv2"), 0u);
  const Lines lines = after();
  ASSERT_EQ(lines.size(), 1u);
  // The frame is checked in three places, its start, the security code text and its last two
  // characters, so other changes to its content do not fail this test.
  EXPECT_EQ(lines[0].substr(0, 4), "6K.5");
  EXPECT_NE(lines[0].find("ENTER SECURITY"), std::string::npos);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 2), "3C");
}

// ---- PIN ----

TEST_F(TcpxPrompts, PinRequestCarriesTheAccountDigitsAndAnswersTheBlock) {
  tcpxsim::Facts f;
  f.pin = "ok";
  opened(f);
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_pin(d, "12345", KD_PIN_TYPE_MASTERSESSION, cb, a);
  });
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("pin"), "0123456789ABCDEF");
  // The account field drops the last digit of "12345" and fills up with zeros on the left, so it
  // ends in 1234. The full account number therefore does not appear in the request.
  EXPECT_EQ(after(), (Lines{"69.0400000000000001234S" + std::string(16, '0') +
                            "PIN=11FFENTER PIN AND OK" + kFs + "0"}));
}

TEST_F(TcpxPrompts, PinAnswersOutsideAnEmvTransaction) {
  struct Case {
    const char* pin;
    KD_result_t result;
    const char* error;
  };
  // Without an EMV transaction a bypass counts as a bad PIN. The test further down starts the flow
  // with a bypass already recorded in an EMV transaction, and there it succeeds.
  const Case cases[] = {
      {"back", KD_RESULT_CORRECTION, "user wants to go back to previous screen"},
      {"bypass", KD_RESULT_BADPIN, "incomplete pin entry"},
      {"cancel", KD_RESULT_CANCEL, "canceled"},
      {"timeout", KD_RESULT_TIMEOUT, "timeout"},
      {"nokek", KD_RESULT_DEVICE_ERROR, "KEK (key encrypting key) not loaded"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.pin);
    tcpxsim::Facts f;
    f.pin = k.pin;
    opened(f);
    Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
      return KD_dev_pin(d, "4111111111111111", KD_PIN_TYPE_MASTERSESSION, cb, a);
    });
    EXPECT_EQ(c.result(), k.result);
    EXPECT_EQ(c.value("error"), k.error);
    // Expected in each row, even where the terminal itself ended the entry or could not begin it
    // for want of a key.
    EXPECT_EQ(after().back(), "72") << "the prompt is withdrawn";
    ASSERT_EQ(close(), KD_RESULT_SUCCESS);
  }
}

TEST_F(TcpxPrompts, UnansweredPinTimesOutAndIsWithdrawn) {
  opened();
  Callback& c = start([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_pin(d, "4111111111111111", KD_PIN_TYPE_MASTERSESSION, cb, a);
  });
  // Both checks below measure from here: neither the result nor the frame that withdraws the
  // prompt may come before 150 seconds have passed.
  const int64_t t0 = clock.now_ms();
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(c.time_ms() - t0 >= 150000, true);
  const int64_t sent_72 = time_of("72", from_);
  EXPECT_GE(sent_72 - t0, 150000);
}

TEST_F(TcpxPrompts, AccountThatIsNotDigitsIsRefusedBeforeAnythingIsSent) {
  opened();
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    // The literal is split because a hex escape takes in the hex digits that follow it: unsplit,
    // the escape would swallow the 1s. 0x03 is the ASCII end-of-text control character, which must
    // not get into a frame.
    return KD_dev_pin(d,
                      "4111\x03"
                      "1111",
                      KD_PIN_TYPE_MASTERSESSION, cb, a);
  });
  EXPECT_EQ(c.result(), KD_RESULT_INVALIDUSE);
  EXPECT_EQ(c.value("error"), "invalid account for pin entry");
  EXPECT_TRUE(after().empty());
}

TEST_F(TcpxPrompts, BypassedPinInAnEmvTransactionSendsNothing) {
  opened();
  // Sets up by hand the state of an EMV transaction in which the PIN was already bypassed, then
  // starts the PIN flow through the display call. The flow must then finish with success and
  // without a prompt.
  dev()->slots.display_string = [](KD_dev_t* d, const char*) -> KD_result_t {
    K_store_set_bool(d->state, kd::tcpx::kEmvActive, true);
    K_store_set_bool(d->state, kd::tcpx::kPinBypassed, true);
    d->sm = KD_tcpx_flow_pin();
    return KD_RESULT_SUCCESS;
  };
  Callback& c =
      run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_display_string(d, "x", cb, a); });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_TRUE(after().empty());
  // Takes the forced transaction mark out again before the fixture is torn down.
  K_store_remove(dev()->state, kd::tcpx::kEmvActive);
}

// ---- Key load and MAC ----

TEST_F(TcpxPrompts, SessionModeLoadsOnlyTheGivenKey) {
  tcpxsim::Facts f;
  f.keytype = "S";
  opened(f);
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_load_ms_keys(d, "0123456789ABCDEF", "", "", cb, a);
  });
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // One frame for the one key given; the empty MAC and data keys produce none. The key follows
  // "00", where the other key mode, tested next, sends "04" for the same PIN key, and sixteen
  // zeros follow it.
  EXPECT_EQ(after(), (Lines{"40.000123456789ABCDEF0000000000000000"}));
}

TEST_F(TcpxPrompts, MasterSessionModeSlotsAndKeyFailures) {
  struct Case {
    const char* pin;
    const char* mac;
    const char* data;
    const char* status;
    KD_result_t result;
    const char* error;
    std::vector<std::string> frames;
  };
  const std::string zeros(16, '0');
  const char* bad_data =
      "invalid key data for decryption key: len must be 8 bytes (single length) or 20 bytes "
      "(double length, plus 4 byte check value)";
  // The digit after "40." follows the key: 0 for PIN, 1 for MAC, 2 for data. A data key must be 16
  // or 40 hex characters, so 15, 32 and a 16 with a "G" are refused with no frame. In the row with
  // both a PIN and a MAC key, the failed PIN load ends the operation and the MAC key is not sent.
  const Case cases[] = {
      {"", "0123456789ABCDEF", "", "0", KD_RESULT_SUCCESS, "", {"40.140123456789ABCDEF" + zeros}},
      {"",
       "",
       "0123456789ABCDEF0123456789ABCDEF01234567",
       "0",
       KD_RESULT_SUCCESS,
       "",
       {"40.240123456789ABCDEF0123456789ABCDEF01234567" + zeros}},
      {"", "", "0123456789ABCDE", "0", KD_RESULT_INVALIDUSE, bad_data, {}},
      {"", "", "0123456789ABCDEF0123456789ABCDEF", "0", KD_RESULT_INVALIDUSE, bad_data, {}},
      {"", "", "0123456789ABCDEG", "0", KD_RESULT_INVALIDUSE, bad_data, {}},
      {"0123456789ABCDEF",
       "0123456789ABCDEF",
       "",
       "1",
       KD_RESULT_DEVICE_ERROR,
       "load for pin encryption key failed: key management error",
       {"40.040123456789ABCDEF" + zeros}},
      {"",
       "0123456789ABCDEF",
       "",
       "2",
       KD_RESULT_DEVICE_ERROR,
       "load for mac key failed: system key handling error",
       {"40.140123456789ABCDEF" + zeros}},
      {"",
       "0123456789ABCDEF",
       "",
       "7",
       KD_RESULT_DEVICE_ERROR,
       "load for mac key failed with unknown status code '7'",
       {"40.140123456789ABCDEF" + zeros}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.pin) + "/" + k.mac + "/" + k.data + "/" + k.status);
    tcpxsim::Facts f;
    f.key_load = k.status;
    opened(f);
    // A lambda without captures can still reach a static, which is how the current case gets into
    // the call. It has to be set before run().
    static const Case* current;
    current = &k;
    Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
      return KD_dev_load_ms_keys(d, current->pin, current->mac, current->data, cb, a);
    });
    EXPECT_EQ(c.result(), k.result);
    EXPECT_EQ(c.value("error"), k.error);
    // Compares the whole list, so a frame too many fails as well as a wrong one.
    EXPECT_EQ(after(), k.frames);
    ASSERT_EQ(close(), KD_RESULT_SUCCESS);
  }
}

TEST_F(TcpxPrompts, PinKeyOfFifteenCharactersIsRefusedByTheCall) {
  opened();
  Callback& c = callback();
  // The wrong length shows in the return value of the call itself, unlike the data key errors
  // above, which arrive through the callback. That is why run() is not used here.
  EXPECT_EQ(KD_dev_load_ms_keys(dev(), "0123456789ABCDE", "", "", c.cb(), c.arg()),
            KD_RESULT_INVALIDUSE);
  // Lets any work still queued on the clock happen, so that the empty list means nothing was sent
  // later either.
  clock.run_until_idle();
  EXPECT_TRUE(after().empty());
}

TEST_F(TcpxPrompts, MacOfTwoHundredAndOneCharactersGoesInTwoBlocks) {
  opened();
  // One character more than a block of 200 holds.
  static const std::string data = std::string(200, 'a') + "b";
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_macgen(d, "", data.c_str(), false, cb, a);
  });
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("mac"), "A1B2C3D4");
  // "00C9" is the total length in hex: 0xC9 is 201. It stands in the first block alone; the second
  // carries its short header and the one remaining character.
  EXPECT_EQ(after(), (Lines{"6E.000101" + std::string(16, '0') + "00C9" + std::string(200, 'a'),
                            "6E.0101b"}));
}

TEST_F(TcpxPrompts, MacDataAndAnswersThatFail) {
  struct Case {
    std::string data;
    const char* mac;  // given: verify
    const char* answer;
    KD_result_t result;
    std::string error;
  };
  // The refused rows set the terminal to answer "ok", so data that slipped through would show as a
  // success. 51201 is one over the limit of 51200, which is 256 blocks of 200. The literals with
  // control characters are split because "c" and "d" are hex digits and would join the escape.
  const Case cases[] = {
      {std::string(51201, 'x'), "", "ok", KD_RESULT_INVALIDUSE,
       "generate mac failed, too much data given (51201 bytes, limit is 51200)"},
      {"ab\x03"
       "cd",
       "", "ok", KD_RESULT_INVALIDUSE,
       "generate mac failed, data holds characters that cannot be sent"},
      {"ab\x15"
       "cd",
       "0123ABCD", "ok", KD_RESULT_INVALIDUSE,
       "verify mac failed, data holds characters that cannot be sent"},
      {"abcd", "0123ABC\x03", "ok", KD_RESULT_INVALIDUSE,
       "verify mac failed, given MAC is invalid: 0123ABC\x03"},
      {"abcd", "0123ABCD", "mismatch", KD_RESULT_MACFAILURE, "given MAC did not match given data"},
      {"abcd", "0123ABCD", "ok", KD_RESULT_SUCCESS, ""},
      {"abcd", "", "1", KD_RESULT_DEVICE_ERROR, "generate mac failed: MAC calculation error"},
      {"abcd", "0123ABCD", "2", KD_RESULT_DEVICE_ERROR, "verify mac failed: key not loaded"},
      {"abcd", "", "8", KD_RESULT_DEVICE_ERROR, "generate mac failed: track data decryption error"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.error);
    tcpxsim::Facts f;
    f.mac = k.answer;
    opened(f);
    static const Case* current;
    current = &k;
    Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
      // An empty MAC in the row selects generation, a given one verification.
      if (current->mac[0] == '\0') return KD_dev_macgen(d, "", current->data.c_str(), false, cb, a);
      return KD_dev_macverify(d, "", current->data.c_str(), current->mac, cb, a);
    });
    EXPECT_EQ(c.result(), k.result);
    EXPECT_EQ(c.value("error"), k.error);
    if (k.result == KD_RESULT_INVALIDUSE) EXPECT_TRUE(after().empty());
    ASSERT_EQ(close(), KD_RESULT_SUCCESS);
  }
}

// ---- The log ----

TEST_F(TcpxPrompts, LogWithEveryLevelHoldsNoCardDataPinBlockOrKey) {
  tcpxsim::Facts f;
  f.pin = "ok";
  f.keyed = "4111111111111111,2512";
  opened(f);
  KD_init_logging();
  // Logging starts after the open, so the buffer covers the three operations below. Each brings
  // its own secret: the account number, the PIN block the terminal answers with, and a key that
  // differs from that block.
  KD_dev_logging_enable_buffer(dev(), 0xFFFFFFFFu, 1 << 22, 0);
  EXPECT_EQ(run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
              return KD_dev_pin(d, "4111111111111111", KD_PIN_TYPE_MASTERSESSION, cb, a);
            }).result(),
            KD_RESULT_SUCCESS);
  EXPECT_EQ(run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
              return KD_dev_keyed(d, KD_TRANTYPE_PURCHASE, 100, KD_KEYEDVERIFY_EXP, cb, a);
            }).result(),
            KD_RESULT_SUCCESS);
  EXPECT_EQ(run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
              return KD_dev_load_ms_keys(d, "FEDCBA9876543210", "", "", cb, a);
            }).result(),
            KD_RESULT_SUCCESS);
  // The log must be complete before it is read, or the searches for absent text could pass too
  // early.
  ASSERT_TRUE(kd::devlog::flush(5000));
  char* buffer = KD_dev_logging_get_buffer(dev());
  ASSERT_NE(buffer, nullptr);
  const std::string log = buffer;
  // The buffer belongs to the caller, so it is copied into a string and freed before the checks.
  free(buffer);
  EXPECT_EQ(log.find("4111111111111111"), std::string::npos) << log;
  // Twelve digits also catch an account number that was logged cut short.
  EXPECT_EQ(log.find("411111111111"), std::string::npos) << log;
  EXPECT_EQ(log.find("0123456789ABCDEF"), std::string::npos) << log;
  EXPECT_EQ(log.find("FEDCBA9876543210"), std::string::npos) << log;
  // Proves that the log has content, without which the checks above would pass on an empty one. It
  // also fixes the masked form, with eight digits hidden.
  EXPECT_NE(log.find("pin account: 0000********1111"), std::string::npos) << log;
}

}  // namespace
