/*
 * Checks how a request is tied to an API id and how the validator answers for it. The first tests
 * look up the id table by request words, by name and by id, and expect the same entry each time.
 * Later tests build a request from "key=value;key=value" text, validate it and compare the
 * refusal, where an empty string means it passed. Others call the validator directly to pin its
 * return values, its use of the caller's message buffer, and its behaviour around init and deinit.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/tests/validate_testing.h"
#include "core/validate/validate.h"
#include "core/vocab/api_id.h"

namespace {

using h_test::refusal;
using h_test::request;

// One row of expectations: the words a client sends and the id they must lead to.
struct Route {
  const char* action;
  const char* sub;  // word under the action's sub-action key, or nullptr
  // Null in the rows of RequestsWithoutAnApiId, which have no id to compare.
  const char* api;
};

// Which API id stands for a request, as clients name it.
constexpr Route kRoutes[] = {
    {"tab", "close", "Tab_Close_v1"},
    {"tab", "force_close", "Tab_Force_Close_v1"},
    {"tab", "list", "Tab_List_v1"},
    {"tab", "open", "Tab_Open_v1"},
    {"tab", "totals", "Tab_Totals_v1"},
    {"tab", "update", "Tab_Update_v1"},
    {"tab", "void", "Tab_Void_v1"},
    {"standin", "activity", "Stored_Activity_v1"},
    {"standin", "list", "Stored_List_v1"},
    {"standin", "send", "Stored_Send_v1"},
    {"standin", "totals", "Stored_Totals_v1"},
    {"standin", "update", "Stored_Update_v1"},
    {"standin", "void", "Stored_Void_v1"},
    {"standin", "delresp", "Stored_Response_Delete_v1"},
    {"standin", "listresp", "Stored_Response_List_v1"},
    {"standin", "getresp", "Stored_Response_Response_v1"},
    {"sysinfo", "access", "Access_v1"},
    {"sysinfo", "banned_history", "Banned_History_v1"},
    {"sysinfo", "banned", "Banned_Listed_v1"},
    {"sysinfo", "connection_fails", "Connection_Failures_v1"},
    {"sysinfo", "ipclient_history", "IP_Client_History_v1"},
    {"sysinfo", "stats", "Stats_v1"},
    {"sysinfo", "version", "Version_v1"},
    {"deviceunpersist", nullptr, "Close_Persistent_Device_Connection_v1"},
    {"devicecondition", nullptr, "Device_Condition_v1"},
    {"deviceinfo", nullptr, "Device_Information_v1"},
    {"deviceload", nullptr, "Device_Load_v1"},
    {"devicepolemsg", nullptr, "Device_Pole_Message_v1"},
    {"deviceprint", nullptr, "Device_Print_v1"},
    {"devicereboot", nullptr, "Device_Reboot_v1"},
    {"deviceupload", nullptr, "Device_Upload_v1"},
    {"opencashdrawer", nullptr, "Open_Cash_Drawer_v1"},
    {"readbarcode", nullptr, "Read_a_Barcode_v1"},
    {"blelist", nullptr, "BLE_List_v1"},
    {"bluetoothlist", nullptr, "Bluetooth_List_v1"},
    {"devicetypes", nullptr, "Device_Types_v1"},
    {"hidlist", nullptr, "HID_List_v1"},
    {"ipclientlist", nullptr, "IP_Client_List_v1"},
    {"mfilist", nullptr, "Made_for_iOS_List_v1"},
    {"seriallist", nullptr, "Serial_List_v1"},
    {"reqconfirm", nullptr, "Request_Confirm_v1"},
    {"reqinput", nullptr, "Request_Input_v1"},
    {"reqsignature", nullptr, "Request_Signature_v1"},
    {"passthrough", nullptr, "Data_Passthrough_v1"},
    {"expirecached", nullptr, "Expire_Cached_v1"},
    {"shutdown", nullptr, "Shutdown_v1"},
    {"ping", nullptr, "Up_v1"},
    {"cancel", nullptr, "Cancel_v1"},
    {"cardrequest", nullptr, "Card_Request_v1"},
    {"externalselect", nullptr, "External_Select_v1"},
    {"status", nullptr, "Status_v1"},
    {"txnfinish", nullptr, "Transaction_Finish_v1"},
    {"txnquick", nullptr, "Transaction_Quick_v1"},
    {"txnrequest", nullptr, "Transaction_Request_v1"},
    {"txnstart", nullptr, "Transaction_Start_v1"},
};

// Equal sizes here, plus the distinct names checked at the end of the loop, mean that each table
// entry is reached by exactly one row. An API id added to the table without a row in kRoutes
// therefore fails on the size before any lookup is tried.
TEST(ApiIds, EveryRequestKindMapsToItsApiIdInAnyCase) {
  ASSERT_EQ(h_api_table().size(), std::size(kRoutes));
  std::set<std::string> seen;
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.api);
    h_action_t action = h_action_from_str(r.action);
    const h_api_t* api = h_api_match(action, r.sub);
    // Fatal on purpose, because the next lines dereference the entry; a failure here also ends the
    // loop for the remaining rows.
    ASSERT_NE(api, nullptr);
    EXPECT_STREQ(api->name, r.api);
    // Pointers are compared, not contents, so the lookups by name and by id must lead to the table
    // entry that the match returned, not to a copy.
    EXPECT_EQ(h_api_find(r.api), api);
    EXPECT_EQ(h_api_get(api->id), api);
    EXPECT_EQ(api->action, action);
    if (r.sub) {
      // The sub word is matched without regard to case ("force_close" also as "FORCE_CLOSE"),
      // while the entry keeps the lower-case spelling checked below.
      std::string upper = r.sub;
      for (char& c : upper) c = char(toupper(c));
      EXPECT_EQ(h_api_match(action, upper.c_str()), api);
      EXPECT_STREQ(api->sub_value, r.sub);
      EXPECT_STREQ(api->sub_key, h_action_sub_key(action));
    } else {
      // An action that is identified by itself must not claim a sub-action key.
      EXPECT_EQ(api->sub_key, nullptr);
    }
    EXPECT_TRUE(seen.insert(api->name).second);
  }
}

// Covers the ways a request can end up without an id: an action that has none, a sub word that is
// missing, empty or not listed, and an unknown action. Words count only under their own action:
// "version" alone has no id although "sysinfo" with "version" is Version_v1, and "open" belongs to
// "tab" but not to "standin".
TEST(ApiIds, RequestsWithoutAnApiId) {
  const Route none[] = {
      {"standalone", nullptr, nullptr},
      {"passthroughmac", nullptr, nullptr},
      {"version", nullptr, nullptr},
      {"modifyconfig", nullptr, nullptr},
      {"usblist", nullptr, nullptr},
      {"docs", nullptr, nullptr},
      {"staticresponse", nullptr, nullptr},
      {"sysinfo", "blacklisted", nullptr},
      {"sysinfo", "blacklist_history", nullptr},
      {"sysinfo", nullptr, nullptr},
      {"tab", nullptr, nullptr},
      {"tab", "", nullptr},
      {"tab", "activity", nullptr},
      {"standin", "open", nullptr},
      {"nosuch", nullptr, nullptr},
  };
  for (const Route& r : none) {
    // A null sub prints as "-", since a null pointer cannot be appended to a string; this also
    // keeps it apart from the empty sub word.
    SCOPED_TRACE(std::string(r.action) + "/" + (r.sub ? r.sub : "-"));
    EXPECT_EQ(h_api_match(h_action_from_str(r.action), r.sub), nullptr);
  }
  EXPECT_EQ(h_api_find("transaction_request_v1"), nullptr);  // ids are exact
  EXPECT_EQ(h_api_find(nullptr), nullptr);
  // Neither value names an entry, so the lookup must answer null for both instead of indexing the
  // table with them.
  EXPECT_EQ(h_api_get(H_API_NONE), nullptr);
  EXPECT_EQ(h_api_get(H_API_COUNT), nullptr);
}

// One refusal of each main kind: a value that breaks its pattern (three decimals), one with the
// right length but an impossible month (13 in "1325"), and a key that needs a companion key.
TEST(ValidateRequest, TheHarnessRefusals) {
  const char* money = "Must be numeric with or without cents. E.g. 'D.CC' or 'D'";
  EXPECT_EQ(refusal(request("h_action=txnrequest;amount=12.345")),
            std::string("'amount' validation failure: ") + money);
  EXPECT_EQ(refusal(request("h_action=tab;h_tab=list;expdate=1325")),
            "'expdate' validation failure: Must be numeric MMYY");
  EXPECT_EQ(refusal(request("h_action=devicepolemsg;h_id=1;h_message=x")),
            "'h_device' must be specified with 'h_message'");
}

// Two groups pass with bad values: requests that have no API id at all, such as "docs" or an
// unknown action, and requests that have one but no checks behind it, such as "ping" (Up_v1) and
// "passthrough" (Data_Passthrough_v1).
TEST(ValidateRequest, RequestsWithoutSchemaPassUnchecked) {
  const char* requests[] = {
      "amount=x",
      "h_action=;amount=x",
      "h_action=standalone;amount=x;h_device=bad",
      "h_action=passthroughmac;amount=x",
      "h_action=version;h_flags=bad",
      "h_action=modifyconfig;h_device=bad",
      "h_action=usblist;h_device=bad",
      "h_action=docs;amount=x",
      "h_action=staticresponse;amount=x",
      "h_action=sysinfo;h_sysinfo=blacklisted;h_device=bad",
      "h_action=sysinfo;h_sysinfo=stats;h_device=bad",
      "h_action=tab;amount=x",
      "h_action=tab;h_tab=bogus;amount=x",
      "h_action=fortune;amount=x",
      "h_action=ping;h_device=bad",
      "h_action=passthrough;amount=x",
  };
  for (const char* r : requests) {
    SCOPED_TRACE(r);
    auto d = request(r);
    size_t before = K_hash_dict_count(d.get());
    EXPECT_EQ(refusal(d), "");
    // Validation must leave the request as it was, so the number of keys may not change.
    EXPECT_EQ(K_hash_dict_count(d.get()), before);
  }
}

// The request may write AMOUNT or CLOSE, but the refusal names the key as the schema spells it, so
// its text does not depend on the client's spelling.
TEST(ValidateRequest, KeysAndWordsMatchWithoutCaseAndMessagesUseTheSchemaSpelling) {
  EXPECT_EQ(refusal(request("H_ACTION=TxnRequest;AMOUNT=1.234")),
            "'amount' validation failure: Must be numeric with or without cents. E.g. 'D.CC' "
            "or 'D'");
  EXPECT_EQ(refusal(request("h_action=TAB;H_Tab=CLOSE")), "Missing required key: 'ttid'");
  EXPECT_EQ(refusal(request("h_action=txnrequest;Tax=1")), "'amount' must be specified with 'tax'");
  // The same key twice is one key; the later value is checked.
  EXPECT_EQ(refusal(request("h_action=txnrequest;amount=1.234;AMOUNT=1.23")), "");
}

TEST(ValidateRequest, CaseSensitiveDictionariesAreReadWithoutCaseToo) {
  struct Case {
    const char* request;
    const char* refusal;
  };
  const Case cases[] = {
      {"H_ACTION=txnrequest;Amount=1.234",
       "'amount' validation failure: Must be numeric with or without cents. E.g. 'D.CC' or 'D'"},
      {"h_action=txnrequest;amount=1.234;AMOUNT=1.23", ""},
      {"h_action=txnrequest;AMOUNT=1.23;amount=1.234",
       "'amount' validation failure: Must be numeric with or without cents. E.g. 'D.CC' or 'D'"},
      {"h_action=tab;H_TAB=void", "Missing required key: 'ttid'"},
      {"h_action=tab;H_TAB=void;TTID=H1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(refusal(request(c.request, 0)), c.refusal);
  }
}

// The lengths are passed explicitly because a plain literal would end at the NUL byte. "1.00\0x"
// is six bytes; a check that stopped at the NUL would see a valid "1.00" and let it through.
TEST(ValidateRequest, ValuesAreCheckedToTheirFullLength) {
  auto amount = request("h_action=txnrequest");
  h_test::set(amount, "amount", std::string("1.00\0x", 6));
  EXPECT_NE(refusal(amount), "");

  auto device = request("h_action=deviceinfo;h_devicetype=t");
  h_test::set(device, "h_device", std::string("HID\0", 4));
  EXPECT_NE(refusal(device), "");
  h_test::set(device, "h_device", std::string("HID:\0", 5));  // anything after the colon
  EXPECT_EQ(refusal(device), "");
  h_test::set(device, "h_device", std::string("SER:\n", 5));  // but a line break
  EXPECT_NE(refusal(device), "");

  // The action word is read up to a NUL byte, as the dispatcher reads it.
  auto tab = request("h_tab=void");
  h_test::set(tab, "h_action", std::string("tab\0junk", 8));
  // An unmatched action word would pass unchecked, so this refusal shows that "tab" was recognised
  // and the rules of tab/void were applied.
  EXPECT_EQ(refusal(tab), "Missing required key: 'ttid'");
}

// The answer is 0 for a refusal and 1 for a pass, whether or not there is room for a message. With
// size 0 the buffer is not touched at all, which is why "stale" survives.
TEST(ValidateRequest, RefusesWithoutABufferAndTruncatesToTheBuffer) {
  auto bad = request("h_action=txnrequest;amount=x");
  EXPECT_EQ(ac_validate(bad.get(), nullptr, 0), 0);
  char tiny[8] = "stale";
  EXPECT_EQ(ac_validate(bad.get(), tiny, 0), 0);
  EXPECT_STREQ(tiny, "stale");
  EXPECT_EQ(ac_validate(bad.get(), tiny, sizeof tiny), 0);
  // Eight bytes hold seven characters and the terminating NUL.
  EXPECT_STREQ(tiny, "'amount");
  auto good = request("h_action=txnrequest;amount=1");
  EXPECT_EQ(ac_validate(good.get(), tiny, sizeof tiny), 1);
  // A pass clears the buffer, so text from an earlier refusal cannot be mistaken for a new one.
  EXPECT_STREQ(tiny, "");
  EXPECT_EQ(ac_validate(nullptr, tiny, sizeof tiny), 0);

  // A quoted client value is cut to the buffer, not copied whole first.
  auto flags = request("h_action=txnrequest");
  h_test::set(flags, "h_flags", std::string(1 << 20, 'z'));
  char msg[64];
  EXPECT_EQ(ac_validate(flags.get(), msg, sizeof msg), 0);
  // A 64-byte buffer holds 63 characters; the fixed text up to the opening quote takes 30, which
  // leaves 33 of the client's value.
  EXPECT_EQ(std::string(msg), "'h_flags' has invalid value: '" + std::string(63 - 30, 'z'));
}

// The caller's id picks the checks, not h_action. The same request is refused as a tab close
// because of its amount, and passes as a ping or with no id.
TEST(ValidateRequest, ValidatorOfOneApiIdIgnoresTheAction) {
  auto r = request("h_action=ping;ttid=H1;amount=x");
  char msg[256];
  EXPECT_EQ(ac_validate_action(H_API_Tab_Close_v1, r.get(), msg, sizeof msg), 0);
  EXPECT_STREQ(msg,
               "'amount' validation failure: Must be numeric with or without cents. E.g. "
               "'D.CC' or 'D'");
  EXPECT_EQ(ac_validate_action(H_API_Up_v1, r.get(), msg, sizeof msg), 1);
  EXPECT_EQ(ac_validate_action(H_API_NONE, r.get(), msg, sizeof msg), 1);
}

// Init may be called twice and without an error buffer, deinit twice in a row, and init again
// after deinit. Requests checked after deinit still get the same refusal, so validation does not
// depend on a preceding init.
TEST(ValidateLifecycle, InitIsRepeatableAndValidationWorksAcrossDeinit) {
  char err[128] = "stale";
  EXPECT_EQ(ac_validate_init(err, sizeof err), 1);
  EXPECT_STREQ(err, "");
  EXPECT_EQ(ac_validate_init(nullptr, 0), 1);
  auto r = request("h_action=tab;h_tab=list;expdate=1325");
  EXPECT_EQ(refusal(r), "'expdate' validation failure: Must be numeric MMYY");
  ac_validate_deinit();
  ac_validate_deinit();
  EXPECT_EQ(refusal(r), "'expdate' validation failure: Must be numeric MMYY");
  ac_validate_deinit();
  EXPECT_EQ(ac_validate_init(err, sizeof err), 1);
}

}  // namespace
