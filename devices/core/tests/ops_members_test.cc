// The operation calls' own checks and what they hand the driver; the calls beside an
// operation; status and external selection; the conversion helpers.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/dev/device.h"
#include "core/ops/op.h"
#include "dev_testing.h"
#include "kbase/list.h"
#include "kdevices/kd_load.h"

namespace kd_test {
namespace {

using MembersTest = DeviceTest;

// One row of the argument-check table. The call is a std::function and not a bare function pointer
// because some rows capture a local, such as the blank list or the 16-character key.
struct CheckCase {
  const char* name;
  std::function<KD_result_t(KD_dev_t*, Outcome*)> call;
  KD_result_t answer;  // of the call itself
  KD_result_t result;  // through the callback, when the call answered 1
  const char* error;
};

// A bad argument can surface in two ways. Either the call itself answers with the refusal and the
// callback stays silent, or the call answers SUCCESS and the refusal arrives through the callback
// once idle() has run the start step. The rows pin down which way each check takes, so moving a
// check from the call to the start step breaks its row.
TEST_F(MembersTest, ArgumentChecksAnswerAtTheCallOrThroughTheCallback) {
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  const std::string key16(16, 'A');
  // The list has one entry, so it is not empty by count; the start is refused because that entry
  // is blank.
  K_str_list_t* blanks = K_str_list_create(0);
  K_str_list_append(blanks, "");
  const CheckCase cases[] = {
      {"begin without interfaces",
       [](KD_dev_t* d, Outcome* o) { return KD_dev_payment_begin(d, 1, 100, 0, record, nullptr,
                                                                 nullptr, o); },
       KD_RESULT_SUCCESS, KD_RESULT_INVALIDUSE, "No interfaces selected"},
      {"begin without amount",
       [](KD_dev_t* d, Outcome* o) { return KD_dev_payment_begin(d, 1, 0, 7, record, nullptr,
                                                                 nullptr, o); },
       KD_RESULT_SUCCESS, KD_RESULT_INVALIDUSE, "Amount cannot be 0"},
      {"start without interfaces",
       [](KD_dev_t* d, Outcome* o) { return KD_dev_payment_start(d, 1, 100, false, 0, -1, record,
                                                                 nullptr, nullptr, o); },
       KD_RESULT_SUCCESS, KD_RESULT_INVALIDUSE, "No interfaces selected"},
      {"no card class",
       [](KD_dev_t* d, Outcome* o) { return KD_dev_cardclass(d, 0, record, o); },
       KD_RESULT_SUCCESS, KD_RESULT_INVALIDUSE, "card class selection list cannot be empty"},
      {"list of blanks",
       [blanks](KD_dev_t* d, Outcome* o) { return KD_dev_select_from_list(d, "T", blanks, record,
                                                                          o); },
       KD_RESULT_SUCCESS, KD_RESULT_INVALIDUSE, "Operation start failure"},
      {"confirm with no text",
       [](KD_dev_t* d, Outcome* o) { return KD_dev_confirm(d, "", nullptr, 1, 5, record, o); },
       KD_RESULT_SUCCESS, KD_RESULT_INVALIDUSE, "Operation start failure"},
      {"upload of a missing file",
       [](KD_dev_t* d, Outcome* o) {
         // The path is looked at in the start step and not in the call, which is why a missing
         // file is reported through the callback as NOTFOUND.
         return KD_dev_upload_file(d, "/nonexistent/dir/file.bin", "file.bin", record, o);
       },
       KD_RESULT_SUCCESS, KD_RESULT_NOTFOUND, "Operation start failure"},
      {"15-character MAC key",
       [](KD_dev_t* d, Outcome* o) {
         // One character short of the sixteen that the "16-character keys" row gets accepted; the
         // 17-character row tests the other side of the same limit.
         return KD_dev_load_ms_keys(d, "", "0123456789ABCDE", "", record, o);
       },
       KD_RESULT_INVALIDUSE, KD_RESULT_NONE, nullptr},
      {"17-character PIN key",
       [](KD_dev_t* d, Outcome* o) {
         return KD_dev_load_ms_keys(d, "0123456789ABCDEF0", "", "", record, o);
       },
       KD_RESULT_INVALIDUSE, KD_RESULT_NONE, nullptr},
      {"16-character keys",
       [key16](KD_dev_t* d, Outcome* o) {
         return KD_dev_load_ms_keys(d, key16.c_str(), key16.c_str(), "", record, o);
       },
       KD_RESULT_SUCCESS, KD_RESULT_SUCCESS, nullptr},
      {"MAC of nothing",
       [](KD_dev_t* d, Outcome* o) { return KD_dev_macgen(d, "", "", false, record, o); },
       KD_RESULT_INVALIDUSE, KD_RESULT_NONE, nullptr},
      {"verify without MAC",
       [](KD_dev_t* d, Outcome* o) { return KD_dev_macverify(d, "", "data", "", record, o); },
       KD_RESULT_INVALIDUSE, KD_RESULT_NONE, nullptr},
      {"verify with a short key",
       [](KD_dev_t* d, Outcome* o) { return KD_dev_macverify(d, "AB", "data", "MAC", record, o); },
       KD_RESULT_INVALIDUSE, KD_RESULT_NONE, nullptr},
      {"device file outside its directory",
       [](KD_dev_t* d, Outcome* o) {
         // The third argument pair is fine here; it is the name on the device that is refused,
         // with an error text of its own instead of the general start failure.
         return KD_dev_upload_file_data(d, "x", 1, "../etc/passwd", record, o);
       },
       KD_RESULT_SUCCESS, KD_RESULT_INVALIDUSE, "Filename contains characters that are not allowed"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Outcome for each row, so that the call count starts at zero.
    Outcome o;
    ASSERT_EQ(c.call(dev, &o), c.answer);
    // Pending work runs before the count is checked in refused rows too, so a callback queued by
    // mistake would show up as a call.
    idle();
    if (c.answer != KD_RESULT_SUCCESS) {
      EXPECT_EQ(o.calls, 0);
      continue;
    }
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.result, c.result);
    // A null text means the row makes no claim about the error, as with the accepted 16-character
    // keys.
    if (c.error != nullptr) {
      EXPECT_EQ(o.error(), c.error);
    }
  }
  // The lambda in the table holds just the pointer, so the list has to outlive the loop.
  K_str_list_destroy(blanks);
}

// The quick-remove flag the driver receives is the caller's flag, except that a purchase of amount
// 0 raises it. A refund of 0 leaves it down, so both the type and the amount count.
TEST_F(MembersTest, ZeroAmountPurchaseForcesQuickRemove) {
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  struct Case {
    KD_trantype_t trantype;
    uint64_t amount;
    // The first is the flag passed to KD_dev_payment_start, the second the flag the fake driver
    // must have received.
    bool asked, handed;
  };
  // The first row turns false into true, the next two keep false because the amount or the type
  // does not match, and the last shows that a flag the caller raised stays up for an ordinary
  // amount.
  const Case cases[] = {{KD_TRANTYPE_PURCHASE, 0, false, true},
                        {KD_TRANTYPE_PURCHASE, 100, false, false},
                        {KD_TRANTYPE_REFUND, 0, false, false},
                        {KD_TRANTYPE_PURCHASE, 100, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.trantype) + "/" + std::to_string(c.amount));
    Outcome o;
    ASSERT_EQ(KD_dev_payment_start(dev, c.trantype, c.amount, c.asked, 7, -1, record, nullptr,
                                   nullptr, &o),
              KD_RESULT_SUCCESS);
    idle();
    EXPECT_EQ(g_fake.quick_remove, c.handed);
    // The started payment waits for a line from the device. This ends it, so that the next row's
    // start does not meet a running operation.
    reply("done\n");
    EXPECT_EQ(o.calls, 1);
  }
}

// With null or empty card data the driver gets a substitute string and no_host is set. Data the
// caller does supply passes through unchanged, lower-case digits included, and its content decides
// no_host: the third row sets it, the fourth does not.
TEST_F(MembersTest, PaymentCompleteMarksAMissingHostAnswer) {
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  struct Case {
    const char* icc;
    const char* handed;
    bool no_host;
  };
  const Case cases[] = {
      {"", "8A025A33", true},
      {nullptr, "8A025A33", true},
      {"9F2701808a0259339F3602001C", "9F2701808a0259339F3602001C", true},
      {"8A023030910A0102030405060708090A", "8A023030910A0102030405060708090A", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.icc != nullptr ? c.icc : "(null)");
    Outcome o;
    ASSERT_EQ(KD_dev_payment_complete(dev, c.icc, record, nullptr, &o), KD_RESULT_SUCCESS);
    idle();
    EXPECT_EQ(o.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(g_fake.icc, c.handed);
    EXPECT_EQ(g_fake.no_host, c.no_host);
  }
}

// The options are one string split at the bars. The limit of six counts options as they stand in
// the string, before unusable ones are dropped.
TEST_F(MembersTest, AmountChoicesComeFromTheFirstSixOptionsOfTheRecord) {
  struct Case {
    const char* tips;  // NULL: no option field
    KD_result_t result;
    std::vector<uint64_t> offered;
    bool other;
  };
  // In the first row the first six options are 10, 15, abc, other, 20 and 25. The abc is dropped
  // but still uses up a place, other turns into the allow_other flag, and 30 is seventh and never
  // offered. The second row skips blanks and takes a lone O as other. The third has nothing usable
  // yet still succeeds with no amounts, whereas an empty or absent field is refused as not loaded.
  const Case cases[] = {
      {"10|15|abc|other|20|25|30", KD_RESULT_SUCCESS, {10, 15, 20, 25}, true},
      {"|5||O", KD_RESULT_SUCCESS, {5}, true},
      {"-5|x", KD_RESULT_SUCCESS, {}, false},
      {"", KD_RESULT_DEVICENOTLOADED, {}, false},
      {nullptr, KD_RESULT_DEVICENOTLOADED, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tips != nullptr ? c.tips : "(none)");
    KD_load_t* load = KD_load_create();
    if (c.tips != nullptr) KD_load_set_configfield(load, KD_LOAD_CONFIG_TIP_OPTIONS, c.tips);
    KD_dev_t* dev = open_device(load);
    // The record goes away before the choice is made, so the amounts have to come from what the
    // device kept for itself.
    KD_load_destroy(load);
    ASSERT_NE(dev, nullptr);
    // The fake outlives the row, so amounts left by the previous one would otherwise be compared
    // here.
    g_fake.amounts.clear();
    Outcome o;
    ASSERT_EQ(KD_dev_select_amount(dev, KD_AMOUNT_TYPE_TIP, 1, 5000, record, &o),
              KD_RESULT_SUCCESS);
    idle();
    EXPECT_EQ(o.result, c.result);
    // Refused rows are checked by their result alone.
    if (c.result == KD_RESULT_SUCCESS) {
      EXPECT_EQ(g_fake.amounts, c.offered);
      EXPECT_EQ(g_fake.allow_other, c.other);
    }
  }
}

// The list is destroyed between the call and idle(), where the driver receives the items, so a
// merely kept pointer would be read after its release. A null title becomes "SELECT ITEM". The
// blank entry in the middle is passed on in its place, unlike a list of nothing but blanks, which
// is refused.
TEST_F(MembersTest, ListChoiceCopiesItsItemsAndTitlesAnUntitledList) {
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  K_str_list_t* items = K_str_list_create(0);
  K_str_list_append(items, "Chequing");
  K_str_list_append(items, "");
  K_str_list_append(items, "Savings");
  Outcome o;
  ASSERT_EQ(KD_dev_select_from_list(dev, nullptr, items, record, &o), KD_RESULT_SUCCESS);
  K_str_list_destroy(items);  // the call took its own copy
  idle();
  EXPECT_EQ(o.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(g_fake.title, "SELECT ITEM");
  EXPECT_EQ(g_fake.items, (std::vector<std::string>{"Chequing", "", "Savings"}));
}

// Message numbers are turned into text in the current language before the driver sees them. An
// unknown number and a null string both end as empty text with a successful result, not as an
// error.
TEST_F(MembersTest, MessagesAreShownInTheDevicesCurrentLanguage) {
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  // This setter takes effect at once, without idle(), unlike the language operation that is queued
  // with a callback.
  KD_dev_set_current_language(dev, KD_LANG_FR);
  struct Case {
    std::function<KD_result_t(Outcome*)> call;
    const char* shown;
  };
  const Case cases[] = {
      {[dev](Outcome* o) { return KD_dev_display_message(dev, KD_MSG_YES, record, o); }, "OUI"},
      {[dev](Outcome* o) { return KD_dev_display_message(dev, 9999, record, o); }, ""},
      {[dev](Outcome* o) { return KD_dev_confirm_msg(dev, KD_MSG_NO, 1, 0, record, o); }, "NON"},
      {[dev](Outcome* o) { return KD_dev_display_string(dev, nullptr, record, o); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // Two rows expect empty text, so a marker is needed to tell a display of "" from a driver that
    // was never called.
    g_fake.display = "(not called)";
    Outcome o;
    ASSERT_EQ(c.call(&o), KD_RESULT_SUCCESS);
    idle();
    EXPECT_EQ(o.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(g_fake.display, c.shown);
  }
}

TEST_F(MembersTest, UploadReadsTheHostFileAtTheStart) {
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/kd_upload_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  close(fd);
  Outcome o;
  ASSERT_EQ(KD_dev_upload_file(dev, path, "form.bin", record, &o), KD_RESULT_SUCCESS);
  idle();
  // The file may go once idle() has run the start step, which reads it; removing it before that
  // would end the upload as NOTFOUND.
  std::remove(path);
  EXPECT_EQ(o.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(g_fake.upload_len, 10u);
}

// Both operations answer through the callback's dictionary, where a number appears as decimal text
// and a flag as yes or no.
TEST_F(MembersTest, CapabilitiesAndRebootNeedComeFromTheRecord) {
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  Outcome caps;
  ASSERT_EQ(KD_dev_capabilities(dev, record, &caps), KD_RESULT_SUCCESS);
  idle();
  EXPECT_EQ(caps.kv["capabilities"], "4579591");  // 0x45E107
  for (int needs : {0, 1}) {
    // The field is written directly, so both answers can be had without a device that really asks
    // for a reboot.
    dev->needs_reboot = needs;
    Outcome o;
    ASSERT_EQ(KD_dev_needs_reboot(dev, record, &o), KD_RESULT_SUCCESS);
    idle();
    EXPECT_EQ(o.kv["needs_reboot"], needs ? "yes" : "no");
  }
}

// The boolean argument marks a change meant for one transaction. With false, default and current
// language both become Spanish; with true, the current one moves to Italian and the default stays
// Spanish.
TEST_F(MembersTest, LanguageOperationSetsDefaultUnlessForTheTransaction) {
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  Outcome o;
  ASSERT_EQ(KD_dev_set_language(dev, KD_LANG_ES, false, record, &o), KD_RESULT_SUCCESS);
  idle();
  EXPECT_EQ(KD_dev_get_default_language(dev), KD_LANG_ES);
  EXPECT_EQ(KD_dev_get_current_language(dev), KD_LANG_ES);
  ASSERT_EQ(KD_dev_set_language(dev, KD_LANG_IT, true, record, &o), KD_RESULT_SUCCESS);
  idle();
  EXPECT_EQ(KD_dev_get_default_language(dev), KD_LANG_ES);
  EXPECT_EQ(KD_dev_get_current_language(dev), KD_LANG_IT);
  // Both calls share one Outcome, so the count covers the two completions together.
  EXPECT_EQ(o.calls, 2);
}

// A pole update is not bound by the one-operation rule: it completes through its own callback
// while the signature goes on waiting for its reply. It is refused only in the stretch between
// queueing an operation and its start step.
TEST_F(MembersTest, PoleDisplayRunsBesideAnOperation) {
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  Outcome running, pole;
  ASSERT_EQ(KD_dev_signature(dev, record, &running), KD_RESULT_SUCCESS);
  // The signature is queued but idle() has not started it yet, hence CANNOTRUN; the same call two
  // lines on is accepted.
  EXPECT_EQ(KD_dev_update_pole(dev, "TOTAL 5.00", record, &pole), KD_RESULT_CANNOTRUN);
  idle();
  ASSERT_EQ(KD_dev_update_pole(dev, "TOTAL 5.00", record, &pole), KD_RESULT_SUCCESS);
  idle();
  EXPECT_EQ(pole.calls, 1);
  EXPECT_EQ(pole.result, KD_RESULT_SUCCESS);
  // The pole callback gets a null dictionary, so a caller must not read keys from it.
  EXPECT_FALSE(pole.had_kv);
  EXPECT_EQ(g_fake.pole_calls, 1);
  // The pole's completion must not be taken for the signature's, which ends with the reply below.
  EXPECT_EQ(running.calls, 0);
  reply("ok\n");
  EXPECT_EQ(running.result, KD_RESULT_SUCCESS);
  KD_dev_t* closed = create();
  EXPECT_EQ(KD_dev_update_pole(closed, "x", record, &pole), KD_RESULT_NOTOPEN);
  EXPECT_EQ(KD_dev_update_pole(dev, "x", nullptr, nullptr), KD_RESULT_INVALIDUSE);
}

// What the payment's three callbacks saw; they share one user argument.
struct Selection {
  std::vector<std::string> requests;  // "(null)" for a withdrawn request
  std::vector<KD_emvstatus_t> statuses;
  Outcome done;
};

// The one state of the payment's machine. It waits while no answer is stored on the device, then
// copies the answer into the operation's result dictionary, which is how it reaches the payment
// callback as "chosen".
K_state_machine_status_t choose_state(void* arg, uint64_t*) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  if (dev->extselect_answer.empty()) return K_STATE_MACHINE_WAIT;
  K_hash_dict_insert(dev->result, "chosen", dev->extselect_answer.c_str());
  return K_STATE_MACHINE_DONE;
}

// Follows a selection through its whole life: an update from inside the slot reaches nobody,
// updates after the start reach the callback, the caller's answer lets the waiting machine finish,
// and the end of the operation withdraws the request and removes the callbacks.
TEST_F(MembersTest, PaymentAsksForAnExternalSelectionAndReadsTheAnswer) {
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  // The slot is swapped for one that can be held open until an answer arrives. The lambda captures
  // nothing, so all it needs must come through its arguments.
  dev->slots.payment_begin = [](KD_dev_t* d, KD_trantype_t, uint64_t, KD_interface_t) {
    // This status is sent too early to be heard: it is absent from the list of statuses compared
    // at the end of the test.
    KD_emvstatus_update(d, KD_EMVSTATUS_REQUESTING_APPLICATION);
    K_hash_dict_t* choices = K_hash_dict_create(4, 0);
    K_hash_dict_insert(choices, "0", "VISA CREDIT");
    K_hash_dict_insert(choices, "1", "VISA \"DEBIT\"");
    // The callbacks are installed once the slot has started: nobody to ask yet.
    EXPECT_EQ(KD_extselect_update(d, KD_EXTSELECT_AID, choices), 0);
    K_hash_dict_destroy(choices);
    // Leaving a machine on the device keeps the operation running after the slot returns SUCCESS;
    // without one it would complete at once.
    d->sm = K_state_machine_create(0, "choose", 0);
    K_state_machine_insert_state(d->sm, 1, 0, "await choice", choose_state, nullptr, 0);
    // The cast makes the lambda's deduced return type KD_result_t.
    return static_cast<KD_result_t>(KD_RESULT_SUCCESS);
  };
  // A withdrawn request comes as a null pointer, from which no std::string may be built, so it is
  // stored as a marker.
  auto on_select = [](const char* json, void* arg) {
    static_cast<Selection*>(arg)->requests.push_back(json != nullptr ? json : "(null)");
  };
  auto on_status = [](KD_emvstatus_t s, void* arg) {
    static_cast<Selection*>(arg)->statuses.push_back(s);
  };
  // The shared user argument is a Selection, but record expects an Outcome, so this passes on the
  // one inside it.
  auto done = [](KD_result_t r, K_hash_dict_t* kv, void* arg) {
    record(r, kv, &static_cast<Selection*>(arg)->done);
  };
  Selection h;
  ASSERT_EQ(KD_dev_payment_begin(dev, 1, 500, 7, done, on_status, on_select, &h),
            KD_RESULT_SUCCESS);
  idle();
  EXPECT_TRUE(h.requests.empty());
  // The return value tells whether a callback was there to be told: 1 now, 0 inside the slot and
  // again after the end. Null choices withdraw the request.
  ASSERT_EQ(KD_extselect_update(dev, KD_EXTSELECT_AID, nullptr), 1);
  ASSERT_EQ(h.requests.size(), 1u);
  EXPECT_EQ(h.requests[0], "(null)");
  K_hash_dict_t* choices = K_hash_dict_create(4, 0);
  K_hash_dict_insert(choices, "7", "APP \"ONE\"");
  ASSERT_EQ(KD_extselect_update(dev, KD_EXTSELECT_AID, choices), 1);
  K_hash_dict_destroy(choices);
  ASSERT_EQ(h.requests.size(), 2u);
  // The dictionary key becomes the id and the value the name, with the quotes in the name escaped
  // so that the JSON stays valid.
  EXPECT_EQ(h.requests[1],
            "{\"title\":\"Select application\",\"request\":[{\"id\":\"7\",\"name\":\"APP "
            "\\\"ONE\\\"\"}]}");
  KD_emvstatus_update(dev, KD_EMVSTATUS_PLEASE_WAIT);
  Outcome answered;
  // The answer is a call with a callback of its own, accepted while the payment runs. Storing "7"
  // is what lets choose_state finish.
  ASSERT_EQ(KD_dev_update_extselect(dev, "7", record, &answered), KD_RESULT_SUCCESS);
  idle();
  EXPECT_EQ(answered.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(h.done.calls, 1);
  EXPECT_EQ(h.done.kv["chosen"], "7");
  // The end of the operation clears the status and withdraws the request.
  EXPECT_EQ(h.statuses, (std::vector<KD_emvstatus_t>{KD_EMVSTATUS_PLEASE_WAIT, 0}));
  EXPECT_EQ(h.requests.back(), "(null)");
  EXPECT_EQ(KD_extselect_update(dev, KD_EXTSELECT_AID, nullptr), 0);
}

// The country code tells the copies apart: 0124 is what the device was created with, 0840 is
// written to the caller's record afterwards, and 9999 goes into a copy handed out by the device.
TEST_F(MembersTest, TheRecordIsHandedOverAsCopies) {
  KD_load_t* load = KD_load_create();
  KD_load_set_emvfield(load, "", KD_LOAD_FIELD_COUNTRYCODE, "0124", false);
  KD_dev_t* dev = create(kConn, kType, load);
  KD_load_set_emvfield(load, "", KD_LOAD_FIELD_COUNTRYCODE, "0840", false);

  KD_load_t* direct = nullptr;
  // Direct reading works while the device is not open, and the caller owns the record it gets. The
  // old 0124 shows that the caller's later change did not reach the device.
  ASSERT_EQ(KD_dev_get_ld_direct(dev, &direct), KD_RESULT_SUCCESS);
  EXPECT_STREQ(KD_load_get_emvfield(direct, "", KD_LOAD_FIELD_COUNTRYCODE, false), "0124");
  KD_load_set_emvfield(direct, "", KD_LOAD_FIELD_COUNTRYCODE, "9999", false);
  KD_load_destroy(direct);

  Outcome opened;
  ASSERT_EQ(KD_open(dev, record, &opened, nullptr, 0), KD_RESULT_SUCCESS);
  idle();
  // Once open, the direct call is refused and sets the pointer to null, so the address of the
  // record destroyed above does not linger in it.
  EXPECT_EQ(KD_dev_get_ld_direct(dev, &direct), KD_RESULT_INVALIDUSE);
  EXPECT_EQ(direct, nullptr);

  Outcome set;
  ASSERT_EQ(KD_dev_set_ld(dev, load, true, record, &set), KD_RESULT_SUCCESS);
  KD_load_destroy(load);  // the call took a copy
  idle();
  EXPECT_EQ(set.result, KD_RESULT_SUCCESS);
  std::string seen;
  // On an open device the record is read through a callback. The field is copied into a string
  // there, so nothing is kept of the record after the callback returns.
  ASSERT_EQ(KD_dev_get_ld(dev,
                          [](KD_result_t r, const KD_load_t* ld, void* arg) {
                            EXPECT_EQ(r, KD_RESULT_SUCCESS);
                            *static_cast<std::string*>(arg) =
                                KD_load_get_emvfield(ld, "", KD_LOAD_FIELD_COUNTRYCODE, false);
                          },
                          &seen),
            KD_RESULT_SUCCESS);
  idle();
  EXPECT_EQ(seen, "0840");
}

// The type can be read from the moment the call is accepted, through the slot, until the operation
// ends. Outside that span, and for a null device, it is 0.
TEST_F(MembersTest, TransactionTypeOfThePendingStartIsReadable) {
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  // Static, because a lambda without captures can still reach it.
  static KD_trantype_t seen_in_slot;
  dev->slots.keyed = [](KD_dev_t* d, KD_trantype_t, uint64_t, KD_keyedverify_t) {
    seen_in_slot = KD_dev_get_trantype(d);
    return static_cast<KD_result_t>(KD_RESULT_SUCCESS);
  };
  EXPECT_EQ(KD_dev_get_trantype(dev), 0u);
  Outcome o;
  ASSERT_EQ(KD_dev_keyed(dev, KD_TRANTYPE_REFUND, 100, 0, record, &o), KD_RESULT_SUCCESS);
  EXPECT_EQ(KD_dev_get_trantype(dev), KD_TRANTYPE_REFUND);
  idle();
  EXPECT_EQ(seen_in_slot, KD_TRANTYPE_REFUND);
  // The slot left no machine, so the operation began and ended within the one idle() and the type
  // is cleared again.
  EXPECT_EQ(KD_dev_get_trantype(dev), 0u);
  EXPECT_EQ(KD_dev_get_trantype(nullptr), 0u);
}

// The data of all entries is joined and then encoded: "ab" and "cd" give "abcd", which is
// YWJjZA==. One entry marked encrypted refuses the whole input, also when the mark is the number
// 1. An empty array gives an empty string and not null, so callers can tell it from a refusal.
TEST(MacData, EnhancedDataBecomesBase64OfTheClearParts) {
  struct Case {
    const char* json;
    const char* basic;  // NULL: refused
  };
  const Case cases[] = {
      {R"([{"data":"ab"},{"data":"cd","encrypted":false}])", "YWJjZA=="},
      {R"([{"data":"ab"},{"data":"cd","encrypted":true}])", nullptr},
      {R"([{"data":"ab","encrypted":1}])", nullptr},
      {R"([])", ""},
      {R"({"data":"ab"})", nullptr},
      {R"([{"nodata":"ab"}])", nullptr},
      {"not json", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    char* basic = KD_macdata_enhance_to_basic(c.json);
    if (c.basic == nullptr) {
      EXPECT_EQ(basic, nullptr);
    } else {
      ASSERT_NE(basic, nullptr);
      EXPECT_STREQ(basic, c.basic);
    }
    // The caller frees the string. A refused row passes null, which free accepts.
    std::free(basic);
  }
  EXPECT_EQ(KD_macdata_enhance_to_basic(nullptr), nullptr);
}

// The bits are packed without a break between rows: 12 by 3 is 36 bits, which takes 5 bytes and
// leaves 4 bits of padding. Rows padded to whole bytes would need 6.
TEST(BitStrings, RoundTripThroughATiffFile) {
  const uint32_t width = 12, height = 3;
  const uint8_t bits[] = {0xF0, 0x0F, 0xAA, 0x55, 0x81};  // (12*3+7)/8 = 5 bytes
  size_t tiff_len = 0;
  uint8_t* tiff = KD_helper_bitstring_to_tiffimage(bits, sizeof bits, width, height, &tiff_len);
  ASSERT_NE(tiff, nullptr);
  uint32_t w = 0, h = 0;
  size_t len = 0;
  uint8_t* back = KD_helper_tiffimage_to_bitstring(tiff, tiff_len, &w, &h, &len);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(w, width);
  EXPECT_EQ(h, height);
  ASSERT_EQ(len, sizeof bits);
  // The last byte's padding bits are not part of the image.
  EXPECT_EQ(std::vector<uint8_t>(back, back + 4), std::vector<uint8_t>(bits, bits + 4));
  // The mask keeps the four bits that belong to the image, since 36 bits are 4 whole bytes and
  // half of the fifth.
  EXPECT_EQ(back[4] & 0xF0, bits[4] & 0xF0);
  std::free(back);
  std::free(tiff);
  // Four bytes hold 32 bits, fewer than the 36 the size asks for, so the input is refused.
  EXPECT_EQ(KD_helper_bitstring_to_tiffimage(bits, 4, width, height, &len), nullptr);
  // Raw bits are not a TIFF file, and the reader answers null.
  EXPECT_EQ(KD_helper_tiffimage_to_bitstring(bits, sizeof bits, &w, &h, &len), nullptr);
}

}  // namespace
}  // namespace kd_test
