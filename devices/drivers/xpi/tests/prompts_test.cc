// The XPI prompts, PIN and keyed entry against the simulated PIN pad, and their pure readers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/xpi/prompt_messages.h"
#include "drivers/xpi/tests/xpi_flows.h"
#include "kdevices/kd_load.h"

namespace {

using namespace xpi_test;
using kd_drv_test::Callback;

// Each test opens a device on the simulated PIN pad, scripts the pad's next answer through its
// facts, starts one prompt and then checks three things: the callback's result, the values it
// carries and the exact requests the pad received. The requests are read from the index in from_,
// so a test that runs several prompts moves from_ forward before each one. Time is virtual, which
// lets a prompt run to its limit without waiting. The tests at the end need neither device nor
// pad: they pass answer strings straight to the readers in kd::xpi.
class XpiPrompts : public XpiFlows {
 protected:
  void TearDown() override {
    // The base teardown runs first because the device was opened with load_; freeing the load
    // before it would leave the device with a dangling pointer during its own clean-up.
    XpiFlows::TearDown();
    KD_load_destroy(load_);
  }
  // Gives back the pad's own facts, not the copy passed in, so what a test writes to them after
  // the open changes how the pad answers the next request. Anything to be set in load_ has to be
  // set before this call.
  xpisim::Facts& with(xpisim::Facts f) {
    opened(f, load_);
    return pad().facts();
  }
  KD_load_t* load_ = KD_load_create();
};

// What the pad gives for a PIN when z62 is left empty. Both are hex text: 20 digits for the KSN
// and 16 for the PIN block.
const char* const kPinKsn = "FFFF9876543210E00001";
const char* const kPinBlock = "1234567890ABCDEF";

TEST_F(XpiPrompts, ConfirmBySelection) {
  xpisim::Facts& f = with(m400());
  auto confirm = [&](const char* choice) -> Callback& {
    f.confirm = choice;
    // Without this step sent() would still hold the requests of the earlier choice, and the
    // whole-list comparison below would fail.
    from_ = pad().requests().size();
    return run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
      return KD_dev_confirm(d, "OK?", "", KD_TRANTYPE_PURCHASE, 0, cb, a);
    });
  };
  Callback& yes = confirm("0");
  EXPECT_EQ(yes.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(yes.value("confirmed"), "yes");
  // A prompt with one line of text still fills the second field, with a single space. The input
  // and list prompts in the tests below do the same.
  EXPECT_EQ(sent(), (Lines{"S11OK?" + xpi_test::kFs + " " + xpi_test::kFs + xpi_test::kFs +
                           xpi_test::kFs}));
  Callback& no = confirm("2");
  EXPECT_EQ(no.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(no.value("confirmed"), "no");
  // Only 0 and 2 are answers to this prompt. Another digit is a device error that names the
  // selection, not a "no".
  Callback& three = confirm("3");
  EXPECT_EQ(three.result(), KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(three.value("error"), "Unsupported selection 3");
}

TEST_F(XpiPrompts, ListShowsFourLabelsAndGivesTheChosenIndex) {
  xpisim::Facts& f = with(m400());
  // The second digit is the zero-based place in the list: 11 picks place 1, which is "b", so idx
  // is 1. A first choice would be 10.
  f.select = "11";
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    K_str_list_t* items = K_str_list_create(0);
    for (const char* i : {"a", "b", "c", "d", "e"}) K_str_list_append(items, i);
    const KD_result_t r = KD_dev_select_from_list(d, "T", items, cb, a);
    // The list is gone before the lambda returns, so a flow that kept this pointer past the start
    // call, instead of the labels, would read freed memory.
    K_str_list_destroy(items);
    return r;
  });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(c.value("idx"), "1");
  // Five items went in and four labels go out: "e" is dropped from the request without an error.
  EXPECT_EQ(sent(), (Lines{"S13T" + xpi_test::kFs + " " + xpi_test::kFs + "a" + xpi_test::kFs +
                           "b" + xpi_test::kFs + "c" + xpi_test::kFs + "d" + xpi_test::kFs}));
}

// The framework refuses an empty list itself; the flow refuses one too, before any request.
TEST_F(XpiPrompts, EmptyListIsRefusedWithoutARequest) {
  with(m400());
  K_str_list_t* none = K_str_list_create(0);
  // Calling the slot directly goes round the framework's own check. The slot itself succeeds,
  // because it only prepares the state machine; the refusal appears when the machine is run by
  // hand below.
  ASSERT_EQ(dev()->slots.select_list(dev(), "T", none), KD_RESULT_SUCCESS);
  K_str_list_destroy(none);
  EXPECT_EQ(K_state_machine_run(dev()->sm, dev()), K_STATE_MACHINE_ERROR);
  EXPECT_EQ(dev()->result_code, KD_RESULT_INVALIDUSE);
  EXPECT_STREQ(K_hash_dict_get(dev()->result, "error"), "No items to show in list");
  // The test ran the machine itself, so it also frees it, and clears the pointer so that the
  // teardown does not find a machine that no longer exists.
  K_state_machine_destroy(dev()->sm);
  dev()->sm = nullptr;
  // Gives a request that was wrongly queued the time to reach the pad, so the empty list checked
  // next means that nothing was sent.
  clock.advance_ms(10);
  EXPECT_TRUE(sent().empty());
}

TEST_F(XpiPrompts, InputSendsItsFieldsAndAsksAgainOnStatusFour) {
  xpisim::Facts& f = with(m400());
  f.entry = "12345";
  Callback& c = run(
      [](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_input(d, KD_INPUTTYPE_ZIP, cb, a); });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(c.value("input"), "12345");
  EXPECT_EQ(sent(),
            (Lines{"S18ENTER ZIP CODE" + xpi_test::kFs + " " + xpi_test::kFs + xpi_test::kFs +
                   "05" + xpi_test::kFs + "15" + xpi_test::kFs + "0" + xpi_test::kFs + "255"}));
  // Asked again, then no answer: the prompt ends at its limit from the first request.
  f.entry = "x,04,--";
  from_ = pad().requests().size();
  const int64_t t0 = clock.now_ms();
  Callback& again = run([&](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_input(d, KD_INPUTTYPE_ZIP, cb, a);
  });
  EXPECT_EQ(again.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(again.value("error"), "timeout");
  // Stops the test here when there are too few requests, since the next lines index up to the
  // third one.
  ASSERT_GE(sent().size(), 3u);
  // Status 04 makes the flow send the same request again, unchanged. When the second one gets no
  // answer, S00200 cancels the prompt on the pad.
  EXPECT_EQ(sent()[0], sent()[1]);
  EXPECT_EQ(sent()[2], "S00200");
  EXPECT_EQ(times(from_)[0], t0);
  // the time-out comes at the limit; the cancel clean-up's idle screen follows it
  EXPECT_GE(again.time_ms() - t0, 150000);
  // The limit is 150 seconds from the first request. The upper bound leaves 1001 ms after it for
  // the cancel and its clean-up.
  EXPECT_LE(again.time_ms() - t0, 151001);
}

TEST_F(XpiPrompts, CashbackAmountsFromTheLoadAndTheOtherEntry) {
  // Set before with(), because the device is opened with this load.
  KD_load_set_configfield(load_, KD_LOAD_CONFIG_CASHBACK_OPTIONS, "0|10|20|40|60|other");
  xpisim::Facts& f = with(m400());
  auto cashback = [&](const char* select) -> Callback& {
    f.select = select;
    from_ = pad().requests().size();
    return run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
      return KD_dev_select_amount(d, KD_AMOUNT_TYPE_CASHBACK, KD_TRANTYPE_PURCHASE, 0, cb, a);
    });
  };
  Callback& twenty = cashback("11");
  EXPECT_EQ(twenty.result(), KD_RESULT_SUCCESS);
  // 11 picks place 1 of the labels shown (10, 20, 40, OTHER), which is 20, and the result is in
  // cents: 2000.
  EXPECT_EQ(twenty.value("amount"), "2000");
  ASSERT_EQ(sent().size(), 1u);
  // Of the six options the 0 is left out, and 60 too, since OTHER takes the last of the four
  // places. The title is split over the two text fields, so no lone space is sent here.
  EXPECT_EQ(sent()[0], "S13CASHBACK" + xpi_test::kFs + "AMOUNT" + xpi_test::kFs + "10" +
                           xpi_test::kFs + "20" + xpi_test::kFs + "40" + xpi_test::kFs + "OTHER" +
                           xpi_test::kFs);
  f.entry = "7.50";
  // 13 picks place 3, OTHER, which leads to a second prompt where the amount is typed. The typed
  // text comes back as it was entered, with its decimal point.
  Callback& other = cashback("13");
  EXPECT_EQ(other.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(other.value("amount"), "7.50");
  // The list request comes first in this run, so the amount entry is looked for at the end.
  EXPECT_EQ(sent().back(), "Z56" + xpi_test::kFs + xpi_test::kFs + "CASHBACK AMOUNT");
}

TEST_F(XpiPrompts, SignatureInTwoPartsIsJoined) {
  xpisim::Facts& f = with(m400());
  // The image arrives in two answers, each to its own S22 request, whose first field counts the
  // parts from 0.
  f.sig_parts = "2";
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_signature(d, cb, a); });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // The parts must be joined with nothing between them: one extra character would make this a
  // different base64 text.
  EXPECT_EQ(
      c.value("image"),
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5E"
      "rkJggg==");
  EXPECT_EQ(sent(), (Lines{"S22" + xpi_test::kFs + "0" + xpi_test::kFs + "1",
                           "S22" + xpi_test::kFs + "1" + xpi_test::kFs + "1"}));
}

TEST_F(XpiPrompts, EncryptedPinAndItsFailures) {
  xpisim::Facts& f = with(m400());
  auto pin = [&](const char* answer) -> Callback& {
    // An empty answer lets the pad give its normal PIN result. Other values script a failure in
    // the form message:code, or a reply of another kind, such as Q1.
    f.z62 = answer;
    from_ = pad().requests().size();
    return run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
      return KD_dev_pin(d, "4111111111111111", KD_PIN_TYPE_DUKPT, cb, a);
    });
  };
  Callback& ok = pin("");
  EXPECT_EQ(ok.result(), KD_RESULT_SUCCESS) << ok.value("error");
  EXPECT_EQ(ok.value("ksn"), kPinKsn);
  EXPECT_EQ(ok.value("pin"), kPinBlock);
  EXPECT_EQ(sent(), (Lines{"Z62.4111111111111111" + xpi_test::kFs + "0412NENTER PIN AND OK" +
                           xpi_test::kFs + xpi_test::kFs + "PLEASE WAIT"}));
  struct Row {
    const char* answer;
    KD_result_t result;
    const char* error;
  };
  // The number in "code (53)" is the character code of '5', not the digit. The Z62 codes are read
  // as numbers, so 07 is reported as 7. A reply that is neither a 71 nor a Z62 gets its own error.
  for (const Row& r :
       {Row{"71:5", KD_RESULT_DEVICE_ERROR, "PIN failure: code (53)"},
        Row{"71:1", KD_RESULT_DEVICE_ERROR, "No PIN key loaded in device"},
        Row{"Z62:06", KD_RESULT_TIMEOUT, "Timeout"}, Row{"Z62:03", KD_RESULT_CANCEL, "Canceled"},
        Row{"Z62:07", KD_RESULT_DEVICE_ERROR, "Unknown Z62 response code: 7"},
        Row{"Q1", KD_RESULT_DEVICE_ERROR, "Unrecognized Z62 response"}}) {
    Callback& c = pin(r.answer);
    EXPECT_EQ(c.result(), r.result) << r.answer;
    EXPECT_EQ(c.value("error"), r.error) << r.answer;
  }
}

TEST_F(XpiPrompts, PinArgumentsAndTheSecurityCode) {
  xpisim::Facts& f = with(m400());
  Callback& none = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_pin(d, "", KD_PIN_TYPE_DUKPT, cb, a);
  });
  // A DUKPT PIN needs the account, so the empty one is refused before the pad hears of it. The
  // request list is therefore still empty when the security code is asked for below.
  EXPECT_EQ(none.result(), KD_RESULT_INVALIDUSE);
  EXPECT_EQ(none.value("error"), "Account required for this pin type");
  EXPECT_TRUE(sent().empty());
  f.entry = "4321";
  Callback& code = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    // The security code needs no account, so null is accepted. It uses the plain S18 input prompt,
    // not Z62, and the field that is 0 for a ZIP code is 1 here.
    return KD_dev_pin(d, nullptr, KD_PIN_TYPE_SECCODE, cb, a);
  });
  EXPECT_EQ(code.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(code.value("pin"), "4321");
  EXPECT_EQ(sent(),
            (Lines{"S18ENTER PIN AND OK" + xpi_test::kFs + " " + xpi_test::kFs + xpi_test::kFs +
                   "05" + xpi_test::kFs + "15" + xpi_test::kFs + "1" + xpi_test::kFs + "255"}));
}

TEST_F(XpiPrompts, KeyedEntryWithCvvAndZip) {
  xpisim::Facts& f = with(m400());
  // The pad gives the expiry year first; the result has the month first, so 2612 becomes 1226.
  f.keyed = "4111111111111111,2612,123";
  f.entry = "90210";
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_keyed(d, KD_TRANTYPE_PURCHASE, 500, KD_KEYEDVERIFY_CVV | KD_KEYEDVERIFY_ZIP, cb,
                        a);
  });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("cv"), "123");
  EXPECT_EQ(c.value("expdate"), "1226");
  EXPECT_EQ(c.value("zip"), "90210");
  const Lines l = sent();
  ASSERT_EQ(l.size(), 2u);
  // The account, expiry and CVV come from one S160 request. The ZIP code is a second prompt, sent
  // after it.
  EXPECT_EQ(l[0], "S160" + xpi_test::kFs + "0101" + xpi_test::kFs + "10" + xpi_test::kFs + "999");
  EXPECT_TRUE(l[1].starts_with("S18ENTER ZIP CODE"));
  from_ = pad().requests().size();
  // The CVV is asked for but the pad gives none. That is still a success, and the key is absent
  // from the result, which count() can tell from an empty value.
  f.keyed = "4111111111111111,2612";
  Callback& zip_only = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_keyed(d, KD_TRANTYPE_PURCHASE, 500, KD_KEYEDVERIFY_CVV, cb, a);
  });
  EXPECT_EQ(zip_only.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(zip_only.kv().count("cv"), 0u);
  EXPECT_EQ(sent(), (Lines{"S160" + xpi_test::kFs + "0101" + xpi_test::kFs + "10" + xpi_test::kFs +
                           "999"}));
}

// ---- Pure readers ----

TEST(XpiPromptMessages, ListStatusRows) {
  // Two values for four possible places: 10 and 11 find one, while 12 and 13 still succeed but
  // have no text to give.
  const std::vector<std::string> values = {"v1", "v2"};
  struct Row {
    const char* answer;
    KD_result_t result;
    const char* text;  // the value, or the error
    bool again;
  };
  for (const Row& r :
       {Row{"00", KD_RESULT_SUCCESS, "", true},
        Row{"01", KD_RESULT_DEVICE_ERROR, "Could not determine selection", false},
        Row{"02", KD_RESULT_TIMEOUT, "Timeout", false},
        Row{"03", KD_RESULT_CANCEL, "Canceled", false},
        Row{"04", KD_RESULT_CORRECTION, "corection selected", false},
        Row{"10", KD_RESULT_SUCCESS, "v1", false}, Row{"11", KD_RESULT_SUCCESS, "v2", false},
        Row{"12", KD_RESULT_SUCCESS, "", false}, Row{"13", KD_RESULT_SUCCESS, "", false},
        Row{"", KD_RESULT_DEVICE_ERROR, "Missing response code", false},
        Row{"55", KD_RESULT_DEVICE_ERROR, "Unknown return code", false}}) {
    const kd::xpi::Answer a = kd::xpi::read_select(r.answer, values);
    EXPECT_EQ(a.result, r.result) << r.answer;
    EXPECT_EQ(a.again, r.again) << r.answer;
    // One column serves both outcomes: it is compared with the value on success and with the error
    // otherwise. A missing value counts as empty.
    EXPECT_EQ(a.result == KD_RESULT_SUCCESS ? a.value.value_or("") : a.error, r.text) << r.answer;
  }
}

TEST(XpiPromptMessages, InputAndAmountAnswers) {
  const std::string fs(1, '\x1c');
  // An empty answer to an input means cancel, while for a list it is the error "Missing response
  // code".
  EXPECT_EQ(kd::xpi::read_input("").result, KD_RESULT_CANCEL);
  EXPECT_EQ(kd::xpi::read_input("00" + fs).error, "Could not read data");
  // 64 characters are too many and give the same error as no data at all.
  EXPECT_EQ(kd::xpi::read_input("00" + fs + std::string(64, '1')).error, "Could not read data");
  EXPECT_EQ(kd::xpi::read_input("09").error, "Unknown response code (9)");
  EXPECT_TRUE(kd::xpi::read_input("04").again);
  EXPECT_EQ(kd::xpi::read_input_amount("00").value, "0");
  // The first two characters are dropped and the rest is the amount: 0412.00 gives 12.00. With
  // nothing after them, as in 00 above, the amount is 0.
  EXPECT_EQ(kd::xpi::read_input_amount("0412.00").value, "12.00");
  EXPECT_EQ(kd::xpi::read_confirm("0100").error, "Unknown return code");
  // The data-URL prefix is cut off, so only the base64 text is left for joining.
  EXPECT_EQ(kd::xpi::read_signature("DATA:IMAGE/PNG;BASE64,AB").value, "AB");
  EXPECT_EQ(kd::xpi::read_signature("GIF89a").error,
            "Signature capture failed: error during TIFF conversion");
  kd::xpi::Keyed k;
  // The empty third field leaves cv unset rather than set to an empty string, which is how the
  // keyed flow knows to leave it out of its result.
  ASSERT_TRUE(kd::xpi::read_keyed("4111" + fs + "2612" + fs, &k));
  EXPECT_FALSE(k.cv.has_value());
  EXPECT_FALSE(kd::xpi::read_keyed("4111" + fs + "26", &k));
  // A list with one label keeps the separators of the places it does not use.
  EXPECT_EQ(kd::xpi::list_data("", {"ONLY"}), fs + fs + "ONLY" + fs + fs + fs);
}

}  // namespace
