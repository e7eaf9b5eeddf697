// The prompts, the keyed entry and the signature capture on the virtual clock against the
// in-process terminal simulator.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/log/device_log.h"
#include "drivers/ingenico_rba/tests/terminal_fixture.h"
#include "kbase/codec.hpp"
#include "kbase/list.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_log.h"
#include "tests/support/files_ports.h"
#include "tests/support/process.h"

namespace rba_prompt_flows_test {

using rba_test::Callback;
using Lines = std::vector<std::string>;

// The iSC250 at RBA 23.0.5 without card-data encryption.
rbasim::Facts isc250_clear() {
  rbasim::Facts f = rba_test::isc250();
  // Reads as version 230005; the confirm test for 2290 shows what changes below 23.
  f.version = "2305";
  f.enc = "0";
  return f;
}

// Fixture for one prompt at a time on an opened device. A test that loops over cases destroys the
// device at the end of each round, and the next opened() starts again with its own facts and
// scenario.
class RbaPrompts : public rba_test::RbaTerminal {
 protected:
  // The terminal must be attached before the open, since its facts and scenario answer the open's
  // own requests. A failed ASSERT here leaves only this helper, not the test, and from_ then keeps
  // its old value.
  void opened(const rbasim::Facts& facts = isc250_clear(), const char* scenario = "") {
    attach(facts, scenario);
    ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
    // Marks the end of the open's traffic, so sent() lists just what the operation under test
    // asked for.
    from_ = frame_count();
  }
  Lines sent() { return payloads(from_); }
  // Starts `call` and answers whether it is still running `ms` - 1 ms later and has ended at
  // `ms` (the clock goes there in two steps, its timers firing on their times).
  template <class Call>
  Callback& ends_at(Call call, int64_t ms, bool* on_time) {
    // For ms = 90000 the clock first goes to 89999, where the callback must still be pending, then
    // one further to 90000, where it must have come. A prompt that ends too early fails as surely
    // as one that ends too late.
    Callback& c = callback();
    EXPECT_EQ(call(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
    clock.run_until_idle();
    clock.advance_ms(ms - 1);
    const bool early = c.done();
    clock.advance_ms(1);
    *on_time = !early && c.done();
    return c;
  }
  size_t from_ = 0;
};

constexpr KD_keyedverify_t kAllChecks =
    KD_KEYEDVERIFY_EXP | KD_KEYEDVERIFY_CVV | KD_KEYEDVERIFY_ZIP;

// Amounts are in cents, so 1000 shows as $10.00. The account and expiry come from the single 23.
// request, while CVV and ZIP each take a 21. request of their own, in that order.
TEST_F(RbaPrompts, KeyedClearEntryAsksAccountThenCvvThenZipAfterTheReset) {
  opened();
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_keyed(d, KD_TRANTYPE_PURCHASE, 1000, kAllChecks, cb, a);
  });
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // The literals are split after \x1D and \x1C because a hex escape takes in every hex digit that
  // follows: "\x1D0029" would be read as one oversized character.
  EXPECT_EQ(sent(), (Lines{"28.90000120PURCHASE $10.00", "60.0007\x1D" "0029\x1D" "2", "00.0000",
                           "23.\x1CHVCCOD.K3Z\x1C" "1\x1CH", "21.00304155\x1C%z%m3%M4",
                           "21.00509249\x1C%z%m5%M9"}));
  // The expiry is handed back month first: 1225, where the log test below looks for the card
  // text's year-first form, =2512.
  EXPECT_EQ(c.kv(), (std::map<std::string, std::string>{{"account", "4111111111111111"},
                                                         {"cv", "123"},
                                                         {"expdate", "1225"},
                                                         {"zip", "12345"}}));
}

TEST_F(RbaPrompts, KeyedEntryLogsNoCardData) {
  KD_init_logging();
  // The rule makes the CVV 4321 instead of the usual 123. As 123 also begins the ZIP 12345,
  // searching the log for it could hit the ZIP.
  opened(isc250_clear(), "[rule cv]\non = 21.00304155\nreply = 21.04321\n");
  KD_dev_logging_enable_buffer(dev(), 0xFFFFFFFFu, 1 << 20, 0);
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_keyed(d, KD_TRANTYPE_PURCHASE, 1000, kAllChecks, cb, a);
  });
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS);
  ASSERT_EQ(c.value("cv"), "4321");
  // Log lines may still be on their way to the buffer. Reading before they arrive could let the
  // checks for absent text pass on an incomplete log.
  ASSERT_TRUE(kd::devlog::flush(5000));
  char* text = KD_dev_logging_get_buffer(dev());
  ASSERT_NE(text, nullptr);
  // The buffer belongs to the caller, so it is copied and then freed before any check can end the
  // test.
  const std::string log = text;
  std::free(text);
  // Has to hold first: in an empty log the searches below would find no secrets either.
  EXPECT_NE(log.find("23."), std::string::npos);  // the card entry is logged, masked
  for (const char* secret : {"4111111111111111", "4321", "=2512"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  }
  // The device goes before logging does, and the clock runs until the work of the destroy is
  // finished, as that work may still write log lines.
  if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
  clock.run_until_idle();
  KD_deinit_logging();
}

// Both entries run on one open device, so the second must know that the line was already shown.
TEST_F(RbaPrompts, KeyedZeroAmountShowsThePoleLineOncePerOpen) {
  opened();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
                return KD_dev_keyed(d, KD_TRANTYPE_PURCHASE, 0, KD_KEYEDVERIFY_EXP, cb, a);
              }).result(),
              KD_RESULT_SUCCESS);
  }
  size_t poles = 0;
  // rfind with position 0 matches only at the start of the payload; each match adds 1.
  for (const std::string& p : sent()) poles += p.rfind("28.90000120", 0) == 0;
  EXPECT_EQ(poles, 1u);
}

// Each rule replaces one reply, and the last request shows where the entry stopped. With 21.1 as
// the answer to the CVV request the result is a cancel, and the ZIP request 21.00509249 is not
// sent. A reply of another kind to the card request counts as declined, like 23.9.
TEST_F(RbaPrompts, KeyedFailuresEndTheEntryWhereTheyHappen) {
  struct Case {
    const char* name;
    const char* scenario;
    KD_result_t code;
    const char* error;
    const char* last;  // the last request the terminal got
  };
  const Case cases[] = {
      {"configuration refused", "[rule c]\non = 60.0007\nreply = 60.0\n", KD_RESULT_DEVICE_ERROR,
       "Could not configure device for keyed entry", "60.0007\x1D" "0029\x1D" "2"},
      {"CVV cancelled: no ZIP entry", "[rule c]\non = 21.00304155\nreply = 21.1\n",
       KD_RESULT_CANCEL, "Canceled", "21.00304155\x1C%z%m3%M4"},
      {"another reply to the card request", "[rule c]\non = 23.\nreply = 24.0A\n",
       KD_RESULT_DECLINE, "Declined", "23.\x1CHVCCOD.K3Z\x1C" "1\x1CH"},
      {"declined", "[rule c]\non = 23.\nreply = 23.9\n", KD_RESULT_DECLINE, "Declined",
       "23.\x1CHVCCOD.K3Z\x1C" "1\x1CH"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    opened(isc250_clear(), k.scenario);
    Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
      return KD_dev_keyed(d, KD_TRANTYPE_PURCHASE, 1000, kAllChecks, cb, a);
    });
    EXPECT_EQ(c.result(), k.code);
    EXPECT_EQ(c.value("error"), k.error);
    // A failed step's cleanup may reset the terminal; nothing is asked after it.
    Lines s = sent();
    while (!s.empty() && s.back() == "00.0000") s.pop_back();
    // back() on an empty vector is undefined, so the test stops here if only resets were sent.
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back(), k.last);
    // release() takes the device out of the fixture, so destroying it here is this test's job. Its
    // remaining work must run out before the next case opens another.
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
    clock.run_until_idle();
  }
}

// CVV is requested, yet the 87. request stays the last one: no 21. entry follows. The setting sent
// with 60. is 1 here and 2 for the clear entry.
TEST_F(RbaPrompts, KeyedOnGuardAsksWith87AndTakesNoSeparateCvv) {
  rbasim::Facts f = isc250_clear();
  f.enc = "2";  // On-Guard
  f.keyed = "4111111111111111=2512";
  opened(f);
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_keyed(d, KD_TRANTYPE_PURCHASE, 1000, KD_KEYEDVERIFY_EXP | KD_KEYEDVERIFY_CVV,
                        cb, a);
  });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  const Lines s = sent();
  // Guards the index below: s[0] is the pole line and s[1] the configuration.
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[1], "60.0007\x1D" "0029\x1D" "1");
  EXPECT_EQ(s.back(), "87.\x1CHVCCOD.K3Z\x1C" "1\x1CH");
}

// 0x1C separates the fields of a request, so the one inside the title has to be dropped, or the
// terminal would see an extra field. "PAY \x1CNOW?" arrives as "PAY NOW?". Each line of the
// message goes out as a 28. request of its own, after the prompt is up.
TEST_F(RbaPrompts, ConfirmSendsTheLongMessageLineByLine) {
  opened();
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_confirm(d, "PAY \x1C" "NOW?", "TOTAL 10.00\nTHANK YOU", KD_TRANTYPE_PURCHASE, 0,
                          cb, a);
  });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(c.value("confirmed"), "yes");
  EXPECT_EQ(sent(), (Lines{"28.90000120PURCHASE", "24.HVAMTV.K3Z\x1CTPROMPTLINE1,PAY NOW?\x1C" "Bbtny,S\x1C" "Bbtnn,S\x1C",
                           "28.90000104TOTAL 10.00", "28.90000104THANK YOU"}));
}

// "2290" reads as 220900, below 230000, so the request ends after the prompt text without the btny
// and btnn fields. The empty message adds no 28. lines after it. "No" is an answer, not a failure.
TEST_F(RbaPrompts, ConfirmBeforeRba23NamesNoButtonsAndAnswersNo) {
  rbasim::Facts f = isc250_clear();
  f.version = "2290";
  f.button = "n";
  opened(f);
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_confirm(d, "OK?", "", KD_TRANTYPE_PURCHASE, 0, cb, a);
  });
  EXPECT_EQ(c.value("confirmed"), "no");
  EXPECT_EQ(sent(), (Lines{"28.90000120PURCHASE", "24.HVAMTV.K3Z\x1CTPROMPTLINE1,OK?"}));
}

// With ack_only the terminal acknowledges the request but sends no answer, so what runs out is the
// prompt's own time and not the wait for an acknowledgement. The clock is virtual, so the ten
// minutes of the confirm cost no real waiting.
TEST_F(RbaPrompts, SilentTerminalEndsEachPromptAtItsOwnTime) {
  struct Case {
    const char* name;
    const char* silent_on;
    KD_result_t (*call)(KD_dev_t*, KD_op_cb_t, void*);
    int64_t ms;
  };
  const Case cases[] = {
      {"confirm", "24.HVAMTV",
       [](KD_dev_t* d, KD_op_cb_t cb, void* a) {
         return KD_dev_confirm(d, "OK?", "", KD_TRANTYPE_PURCHASE, 0, cb, a);
       },
       600000},
      {"card class", "24.HVCSEL",
       [](KD_dev_t* d, KD_op_cb_t cb, void* a) {
         return KD_dev_cardclass(d, KD_CARDCLASS_CREDIT | KD_CARDCLASS_DEBIT, cb, a);
       },
       90000},
      {"input", "21.",
       [](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_input(d, KD_INPUTTYPE_ZIP, cb, a); },
       150000},
      {"keyed account", "23.",
       [](KD_dev_t* d, KD_op_cb_t cb, void* a) {
         return KD_dev_keyed(d, KD_TRANTYPE_PURCHASE, 0, KD_KEYEDVERIFY_EXP, cb, a);
       },
       150000},
      {"signature", "20.",
       [](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_signature(d, cb, a); }, 150000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string scenario = std::string("[rule s]\non = ") + k.silent_on + "\nact = ack_only\n";
    opened(isc250_clear(), scenario.c_str());
    bool on_time = false;
    // The time counts from the call. For the keyed entry this also requires that the steps before
    // 23. use up no virtual time, or the end would come after 150000.
    Callback& c = ends_at(k.call, k.ms, &on_time);
    EXPECT_TRUE(on_time);
    EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
    clock.run_until_idle();
  }
}

// The answer is the number of the chosen class as decimal text.
TEST_F(RbaPrompts, CardClassAnswers) {
  rbasim::Facts f = isc250_clear();
  f.button = "A";
  opened(f);
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_cardclass(d, KD_CARDCLASS_CREDIT | KD_CARDCLASS_DEBIT, cb, a);
  });
  EXPECT_EQ(c.value("cardclass"), "2");
  // A single class is the answer without a prompt.
  Callback& one = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_cardclass(d, KD_CARDCLASS_GIFT, cb, a);
  });
  EXPECT_EQ(one.value("cardclass"), "16");
  // Still one request after two calls: the second was answered without asking the terminal.
  EXPECT_EQ(sent().size(), 1u);
}

// The iPP320 refuses the email before anything is sent, so the amount request is the only one in
// the list. The reply 21.0 holds a status and no digits, and the input then becomes "0", not an
// empty text.
TEST_F(RbaPrompts, InputOfEachKind) {
  rbasim::Facts ipp = isc250_clear();
  ipp.model = "iPP320";
  opened(ipp, "[rule zero]\non = 21.0012019\nreply = 21.0\n");
  Callback& email = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_input(d, KD_INPUTTYPE_EMAIL, cb, a);
  });
  EXPECT_EQ(email.result(), KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(email.value("error"), "Does does not support alpha input");
  Callback& amount = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_input(d, KD_INPUTTYPE_AMOUNT, cb, a);
  });
  EXPECT_EQ(amount.value("input"), "0");
  EXPECT_EQ(sent(), (Lines{"21.0012019\x1C%m0%M8%o %h,%o  %s$%o0%f.%o00"}));
}

// Uses a 27. request with its own form, where ZIP, CVV and amount entries use 21.
TEST_F(RbaPrompts, EmailIsAnAlphanumericEntryOnTheModelsThatHaveIt) {
  opened();
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_input(d, KD_INPUTTYPE_EMAIL, cb, a);
  });
  EXPECT_EQ(c.value("input"), "customer@example.com");
  EXPECT_EQ(sent(), (Lines{"27.00540212\x1C\x1C" "ALPHA.K3Z"}));
}

// The terminal counts from 1 and the caller from 0, so 3 becomes idx 2. The 0x1C in the second
// item is removed, as it would otherwise split that item in two and shift the numbers after it.
TEST_F(RbaPrompts, SelectListAnswersTheIndex) {
  rbasim::Facts f = isc250_clear();
  f.list = "3";
  opened(f);
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    K_str_list_t* items = K_str_list_create(0);
    for (const char* item : {"a", "b\x1C", "c"}) K_str_list_append(items, item);
    const KD_result_t r = KD_dev_select_from_list(d, "T", items, cb, a);
    // The list is gone as soon as the call returns, so the pending prompt must not depend on it.
    K_str_list_destroy(items);
    return r;
  });
  EXPECT_EQ(c.value("idx"), "2");
  EXPECT_EQ(sent(), (Lines{"35.\x1CT\x1C" "1\x1C" "a\x1C" "b\x1C" "c\x1C"}));
}

// Tip and cashback choices belong to the device from its creation, so these tests make it from a
// load record before opening it.
class RbaSelectAmount : public RbaPrompts {
 protected:
  // The device made with the tip and cashback options of its load record.
  void loaded(const rbasim::Facts& facts, const char* tips, const char* cashback,
              const char* scenario = "") {
    // The order matters: the fields are set before create() reads the record, the record is
    // destroyed after it, and only then is the terminal attached and the device opened.
    KD_load_t* load = KD_load_create();
    KD_load_set_configfield(load, KD_LOAD_CONFIG_TIP_OPTIONS, tips);
    KD_load_set_configfield(load, KD_LOAD_CONFIG_CASHBACK_OPTIONS, cashback);
    create(KD_DEV_TYPE_INGENICO_RBA, KD_CONN_HID, load);
    KD_load_destroy(load);
    opened(facts, scenario);
  }
  Callback& select(KD_amount_type_t type, uint64_t amount) {
    amount_type_ = type;
    amount_ = amount;
    // The lambda captures only this and reads both values from the fields, so they have to be set
    // before run().
    return run([this](KD_dev_t* d, KD_op_cb_t cb, void* a) {
      return KD_dev_select_amount(d, amount_type_, KD_TRANTYPE_PURCHASE, amount_, cb, a);
    });
  }
  KD_amount_type_t amount_type_ = 0;
  uint64_t amount_ = 0;
};

// The three percentages fill the buttons btna, btnb and btnc in list order, so pressing B answers
// 18. OTHER is sent with H where the other buttons get S; this list has no "other" in it.
TEST_F(RbaSelectAmount, TipChoiceAfterThePoleLine) {
  rbasim::Facts f = isc250_clear();
  f.button = "B";
  loaded(f, "15|18|20", "");
  Callback& c = select(KD_AMOUNT_TYPE_TIP, 1000);
  EXPECT_EQ(c.value("percent"), "18");
  EXPECT_EQ(sent(),
            (Lines{"28.90000120PURCHASE $10.00",
                   "24.HVASEL.K3Z\x1CTPROMPTLINE1,ADD A TIP?\x1C" "Bbtnn,S\x1C" "Bbtnn,NO\x1C"
                   "Bbtno,H\x1C" "Bbtno,OTHER\x1C" "Bbtna,S\x1C" "Bbtna,15%\x1C" "Bbtnb,S\x1C"
                   "Bbtnb,18%\x1C" "Bbtnc,S\x1C" "Bbtnc,20%\x1C"}));
}

// Choices and keyed entries are whole currency units and the answer is in cents: 20 becomes 2000.
// A choice of 1500 is cut to 999, hence 99900. Button B with a one-item list, or button A on a
// zero choice, leads to the keyed entry instead of an amount.
TEST_F(RbaSelectAmount, CashbackChoicesAndOtherAmounts) {
  struct Case {
    const char* name;
    const char* cashback;
    const char* button;
    const char* entry;
    const char* amount;
    const char* last;  // the last request
  };
  const Case cases[] = {
      {"capped choice", "1500", "A", "", "99900", nullptr},
      {"other amount keyed", "5|0|other", "O", "20", "2000", "21.0012016\x1C%m0%M3%o %h,%o  %s$%o0%f"},
      {"a choice the list lacks", "5", "B", "7", "700", "21.0012016\x1C%m0%M3%o %h,%o  %s$%o0%f"},
      {"only zeros and other", "0|other", "A", "3", "300", "21.0012016\x1C%m0%M3%o %h,%o  %s$%o0%f"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    rbasim::Facts f = isc250_clear();
    f.button = k.button;
    f.entry = k.entry;
    loaded(f, "", k.cashback);
    Callback& c = select(KD_AMOUNT_TYPE_CASHBACK, 0);
    EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
    EXPECT_EQ(c.value("amount"), k.amount);
    // The capped choice has no expected last request, so it is checked by its amount alone.
    if (k.last != nullptr) EXPECT_EQ(sent().back(), k.last);
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
    clock.run_until_idle();
  }
}

// The 7 stands in fourth place and does not rescue the list: only the first three values count as
// choices.
TEST_F(RbaSelectAmount, AllZeroChoicesWithoutOtherAreRefused) {
  loaded(isc250_clear(), "", "0|0|0|7");
  Callback& c = select(KD_AMOUNT_TYPE_CASHBACK, 0);
  EXPECT_EQ(c.result(), KD_RESULT_INVALIDUSE);
  EXPECT_EQ(c.value("error"), "All amounts cannot be 0");
}

// ---- Signature ----

// The program `name` in a directory of PATH; "" when none has it.
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  // For "/a:/b" the passes start at 0 and 3, and the next start, 6, is past the size 5. The min()
  // turns a missing colon into the end of the text, so the last directory is tried too.
  for (size_t at = 0; at <= dirs.size();) {
    const size_t colon = std::min(dirs.find(':', at), dirs.size());
    const std::string file = dirs.substr(at, colon - at) + "/" + name;
    if (access(file.c_str(), X_OK) == 0) return file;
    at = colon + 1;
  }
  return "";
}

// The Base64 "image" as the file it holds.
std::string image_file(const Callback& c) {
  std::vector<uint8_t> bytes;
  // EXPECT and not ASSERT, because a fatal check can't be used in a function that returns a value.
  EXPECT_TRUE(k::base64_decode(c.value("image"), &bytes).ok());
  return std::string(bytes.begin(), bytes.end());
}

// Variable 712 is read first for the number of blocks; then one request per block follows, from
// 700 upwards.
TEST_F(RbaPrompts, SignatureOfThreeBlocksIsABilevelG4Tiff) {
  rbasim::Facts f = isc250_clear();
  f.sig_blocks = "3";
  opened(f);
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_signature(d, cb, a); });
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(sent(), (Lines{"20.PLEASE SIGN", "29.10000712", "29.10000700", "29.10000701",
                           "29.10000702"}));
  const std::string tiff = image_file(c);
  ASSERT_GE(tiff.size(), 4u);
  // Either byte order is accepted. The length 4 is given because a plain literal would end at its
  // NUL, leaving "II*" or "MM".
  EXPECT_TRUE(tiff.compare(0, 4, std::string("II*\0", 4)) == 0 ||
              tiff.compare(0, 4, std::string("MM\0*", 4)) == 0);
  // An independent reader sees one bit per sample and G4 compression.
  const support::TempDir dir("rba_sig");
  const std::string path = dir.file("sig.tif");
  support::write_file(path, tiff);
  support::Process info;
  const std::string tiffinfo = on_path("tiffinfo");
  // A missing tool fails the test instead of skipping it, so the format can't go unchecked
  // unnoticed.
  ASSERT_FALSE(tiffinfo.empty()) << "tiffinfo is not installed";
  ASSERT_TRUE(info.start({tiffinfo, path}));
  // Waiting for the exit comes before reading the output, which is complete only then.
  EXPECT_EQ(info.wait_exit(), 0) << info.err();
  // One bit per sample is the default when the tag is left out.
  const std::string& out = info.out();
  EXPECT_TRUE(out.find("Bits/Sample:") == std::string::npos ||
              out.find("Bits/Sample: 1\n") != std::string::npos)
      << out;
  EXPECT_NE(out.find("Compression Scheme: CCITT Group 4"), std::string::npos) << out;
}

TEST_F(RbaPrompts, SignatureOfTenBlocksReadsUpToVariable709) {
  rbasim::Facts f = isc250_clear();
  f.sig_blocks = "10";
  opened(f);
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_signature(d, cb, a); });
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS);
  const Lines s = sent();
  // Twelve requests are the signature prompt, the block count and ten blocks, 700 to 709. Ten is
  // the largest count taken; eleven is refused in the test below.
  ASSERT_EQ(s.size(), 12u);
  EXPECT_EQ(s[2], "29.10000700");
  EXPECT_EQ(s.back(), "29.10000709");
  EXPECT_FALSE(image_file(c).empty());
}

// Status 6 for the first block and data running past its end both end in success with an empty
// image, so a caller can't take success to mean that there is a signature. Status 4 is an error.
TEST_F(RbaPrompts, SignatureEndsWithoutImageOrFailsByTheTerminalsAnswers) {
  struct Case {
    const char* name;
    const char* blocks;
    const char* scenario;
    KD_result_t code;
    const char* error;
    bool reset_after;
  };
  const Case cases[] = {
      {"eleven blocks", "11", "", KD_RESULT_DEVICE_ERROR, "Invalid number of blocks returned", true},
      {"no block count", "0", "", KD_RESULT_DEVICE_ERROR, "", true},
      {"first block missing", "2", "[rule m]\non = 29.10000700\nreply = 29.6\n", KD_RESULT_SUCCESS,
       "", false},
      {"bytes past the end", "1", "[rule t]\non = 29.10000700\nreply = \"29.20000700`   <00>xx\"\n",
       KD_RESULT_SUCCESS, "", false},
      {"cancel key", "1", "[rule c]\non = 20.\nreply = 20.1\n", KD_RESULT_CANCEL, "Canceled", true},
      {"other status", "1", "[rule c]\non = 29.10000700\nreply = 29.4\n", KD_RESULT_DEVICE_ERROR,
       "Error getting signature data", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    rbasim::Facts f = isc250_clear();
    f.sig_blocks = k.blocks;
    opened(f, k.scenario);
    Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_signature(d, cb, a); });
    EXPECT_EQ(c.result(), k.code);
    EXPECT_EQ(c.value("error"), k.error);
    EXPECT_EQ(c.value("image"), "");
    // In this table each failure ends with a reset of the terminal and each success goes without
    // one.
    EXPECT_EQ(sent().back() == "00.0000", k.reset_after);
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
    clock.run_until_idle();
  }
}

}  // namespace rba_prompt_flows_test
