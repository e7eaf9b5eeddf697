/*
 * Tests the rules that the validator applies to each kind of request: required keys, keys that
 * need a companion, value patterns, word lists and length limits. Each test is a table of request
 * texts with the exact refusal expected, and a row with an empty refusal must pass. Only the first
 * failing check is reported, so rows with several faults also pin the order of the checks. Tests
 * for requests that share rules loop over the actions and append each row to a common prefix.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/tests/validate_testing.h"
#include "core/validate/validate.h"

namespace {

using h_test::refusal;
using h_test::request;

// These reasons are macros so that they can be joined to the literal in front of them at compile
// time, which the const char* tables need. They are compared character by character, so a change
// to a message in the validator must be repeated here.
#define MONEY_REASON "Must be numeric with or without cents. E.g. 'D.CC' or 'D'"
#define TAX_REASON "Must be 'NT' or numeric with or without cents. E.g. 'D.CC' or 'D'"
#define FOOD_REASON "Must be 'maybe' or numeric with or without cents. E.g. 'D.CC' or 'D'"
#define DEVICE_REASON                                                                      \
  "Invalid device type: Only one of 'HID:[serialnum]', 'SER:port', "                       \
  "'MFI:protocol,[serialnum]', 'BT:mac,[uuid]', 'BLE:identifier', 'BLESRV:service_uuid', " \
  "'IP:ipaddr:port', 'TLS:ipaddr:port', 'IPCLIENT:serialnum' or 'SDK' is supported"

struct Case {
  // A whole request, or in the tests that loop over several actions only the part appended to the
  // prefix.
  const char* request;
  const char* refusal;  // "" when the request passes
};

// Runs a table whose rows are whole requests. The count is passed separately because the array
// decays to a pointer. A failing row does not stop the ones after it, and the trace shows which
// request it was.
void run(const Case* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(cases[i].request);
    EXPECT_EQ(refusal(request(cases[i].request)), cases[i].refusal);
  }
}

// Both actions must give identical answers, so each row runs once for each of them. The rows are
// suffixes that start with ";", and the empty one checks that neither action has a required key.
TEST(ValidateTransaction, RequestAndQuickAmountsFlagsAndDependencies) {
  for (const char* action : {"h_action=txnrequest", "h_action=txnquick"}) {
    SCOPED_TRACE(action);
    const std::string a = action;
    // An empty amount or tax passes, but an empty examount does not. Tax, examount and
    // surchargeamount each need amount to be present. Flags are split at "|", trimmed and matched
    // without case, so " key | AVS " is two known flags; a blank piece between two flags is
    // refused, yet "|" alone passes. The device and its type must come together, and the missing
    // partner is reported before a bad device value: with "SER:" and no type, the type is what the
    // refusal names.
    const Case cases[] = {
        {"", ""},
        {";amount=12.345", "'amount' validation failure: " MONEY_REASON},
        {";amount=12.", ""},
        {";amount=.5", ""},
        {";amount=", ""},
        {";amount=-1.00", "'amount' validation failure: " MONEY_REASON},
        {";amount=1,00", "'amount' validation failure: " MONEY_REASON},
        {";amount=1;tax=nt", ""},
        {";amount=1;tax=NT", ""},
        {";amount=1;tax=", ""},
        {";amount=1;tax=N", "'tax' validation failure: " TAX_REASON},
        {";tax=1", "'amount' must be specified with 'tax'"},
        {";examount=1", "'amount' must be specified with 'examount'"},
        {";amount=1;examount=", "'examount' validation failure: " MONEY_REASON},
        {";surchargeamount=1", "'amount' must be specified with 'surchargeamount'"},
        {";amount=1;surchargeamount=1.5", ""},
        {";nsf=TRUE", ""},
        {";nsf=n", ""},
        {";nsf=maybe", "'nsf' has invalid value: 'maybe'"},
        {";nsf=", "'nsf' has invalid value: ''"},
        {";laneid=12", ""},
        {";laneid=1a", "'laneid' validation failure: Must be numeric"},
        {";laneid=", "'laneid' validation failure: Must be numeric"},
        {";h_flags= key | AVS ", ""},
        {";h_flags=key|nokey", "'h_flags' has invalid value: 'nokey'"},
        {";h_flags=key| |avs", "'h_flags' has invalid value: ''"},
        {";h_flags=|", ""},
        {";h_language=FR", ""},
        {";h_language=pt", "'h_language' has invalid value: 'pt'"},
        {";h_foodamount=maybe", ""},
        {";h_foodamount=MAYBE", ""},
        {";h_foodamount=2.50", ""},
        {";h_foodamount=", "'h_foodamount' validation failure: " FOOD_REASON},
        {";h_foodamount=maybe2", "'h_foodamount' validation failure: " FOOD_REASON},
        {";h_tipeligibleamount=3", ""},
        {";h_tipeligibleamount=", "'h_tipeligibleamount' validation failure: " MONEY_REASON},
        {";h_device=HID;h_devicetype=ingenico_rba", ""},
        {";h_device=hid:;h_devicetype=x", ""},
        {";h_device=HID", "'h_devicetype' must be specified with 'h_device'"},
        {";h_devicetype=x", "'h_device' must be specified with 'h_devicetype'"},
        {";h_device=SER:;h_devicetype=x", "'h_device' validation failure: " DEVICE_REASON},
        // The first failing check in the schema's order is the one reported.
        {";h_device=SER:;nsf=maybe;amount=x", "'h_devicetype' must be specified with 'h_device'"},
        {";nsf=maybe;amount=x", "'nsf' has invalid value: 'maybe'"},
        {";amount=x;tax=1", "'amount' validation failure: " MONEY_REASON},
    };
    for (const Case& c : cases) {
      std::string r = a + c.request;
      SCOPED_TRACE(r);
      EXPECT_EQ(refusal(request(r)), c.refusal);
    }
  }
}

// Required means that the key is there, not that it has a value: "amount=" passes because the
// amount pattern also accepts an empty string. When both keys are missing, h_id is named first.
TEST(ValidateTransaction, FinishNeedsIdAndAmount) {
  const Case cases[] = {
      {"h_action=txnfinish", "Missing required key: 'h_id'"},
      {"h_action=txnfinish;h_id=7", "Missing required key: 'amount'"},
      {"h_action=txnfinish;h_id=7;amount=", ""},
      {"h_action=txnfinish;h_id=7;amount=1.999", "'amount' validation failure: " MONEY_REASON},
      {"h_action=txnfinish;h_id=7;amount=1;tax=nt;examount=1;surchargeamount=0", ""},
      {"h_action=txnfinish;h_id=7;amount=1;nsf=x", "'nsf' has invalid value: 'x'"},
      {"h_action=txnfinish;h_id=7;amount=1;h_foodamount=x",
       "'h_foodamount' validation failure: " FOOD_REASON},
      // No device, flags or language checks for a finish.
      {"h_action=txnfinish;h_id=7;amount=1;h_device=bad;h_flags=bad;h_language=xx", ""},
  };
  run(cases, std::size(cases));
}

// Here the device and its type are required outright, so their absence reads "Missing required
// key" and not "must be specified with" as in a transaction request. They are asked for in the
// order device, type, id.
TEST(ValidateTransaction, StartNeedsDeviceAndIdAndChecksThePlaceholder) {
  // "BT:" is refused because that type needs something after the colon, while a bare "HID" is
  // enough. The placeholder amount must have digits before the point and two after it, so "1.00"
  // passes and both "1" and ".10" fail.
  const Case cases[] = {
      {"h_action=txnstart", "Missing required key: 'h_device'"},
      {"h_action=txnstart;h_device=HID", "Missing required key: 'h_devicetype'"},
      {"h_action=txnstart;h_device=HID;h_devicetype=t", "Missing required key: 'h_id'"},
      {"h_action=txnstart;h_device=HID;h_devicetype=t;h_id=1", ""},
      {"h_action=txnstart;h_device=BT:;h_devicetype=t;h_id=1",
       "'h_device' validation failure: " DEVICE_REASON},
      {"h_action=txnstart;h_device=HID;h_devicetype=t;h_id=1;h_placeholder_amount=1.00", ""},
      {"h_action=txnstart;h_device=HID;h_devicetype=t;h_id=1;h_placeholder_amount=1",
       "'h_placeholder_amount' validation failure: Numeric with cents. E.g. 'D.CC'"},
      {"h_action=txnstart;h_device=HID;h_devicetype=t;h_id=1;h_placeholder_amount=.10",
       "'h_placeholder_amount' validation failure: Numeric with cents. E.g. 'D.CC'"},
      {"h_action=txnstart;h_device=HID;h_devicetype=t;h_id=1;h_flags=guionly|KEY", ""},
      {"h_action=txnstart;h_device=HID;h_devicetype=t;h_id=1;h_language=en", ""},
      {"h_action=txnstart;h_device=HID;h_devicetype=t;h_id=1;h_foodamount=maybe", ""},
      // A start carries no amount checks of its own.
      {"h_action=txnstart;h_device=HID;h_devicetype=t;h_id=1;amount=x;tax=1", ""},
  };
  run(cases, std::size(cases));
}

// The missing ttid is reported before any bad value, as the last row shows with "amount=x". All
// amounts are optional.
TEST(ValidateTab, CloseChecksAmountsLengthsDeviceAndFlags) {
  // h_up_amount may be negative but needs a digit before the point, so "-1.50" passes and "-.5"
  // does not. An empty cashbackamount passes while an empty examount is refused. ptrannum takes
  // leading letters only when digits follow: "A12" passes, "ABC" and "0A1" fail, although the
  // refusal speaks of numeric values.
  const Case cases[] = {
      {"h_action=tab;h_tab=close", "Missing required key: 'ttid'"},
      {"h_action=tab;h_tab=close;ttid=", ""},
      {"h_action=tab;h_tab=close;ttid=H1;h_up_amount=-1.50", ""},
      {"h_action=tab;h_tab=close;ttid=H1;h_up_amount=-.5",
       "'h_up_amount' validation failure: " MONEY_REASON},
      {"h_action=tab;h_tab=close;ttid=H1;h_up_amount=1.234",
       "'h_up_amount' validation failure: " MONEY_REASON},
      {"h_action=tab;h_tab=close;ttid=H1;tax=1.00", ""},  // no dependency on amount here
      {"h_action=tab;h_tab=close;ttid=H1;tax=abc", "'tax' validation failure: " TAX_REASON},
      {"h_action=tab;h_tab=close;ttid=H1;examount=",
       "'examount' validation failure: " MONEY_REASON},
      {"h_action=tab;h_tab=close;ttid=H1;cashbackamount=", ""},
      {"h_action=tab;h_tab=close;ttid=H1;cashbackamount=1.1.1",
       "'cashbackamount' validation failure: " MONEY_REASON},
      {"h_action=tab;h_tab=close;ttid=H1;surchargeamount=1.", ""},
      {"h_action=tab;h_tab=close;ttid=H1;ptrannum=A12", ""},
      {"h_action=tab;h_tab=close;ttid=H1;ptrannum=ABC",
       "'ptrannum' validation failure: Must be numeric"},
      {"h_action=tab;h_tab=close;ttid=H1;ptrannum=0A1",
       "'ptrannum' validation failure: Must be numeric"},
      {"h_action=tab;h_tab=close;ttid=H1;h_device=IP:10.0.0.1:9000;h_devicetype=t", ""},
      {"h_action=tab;h_tab=close;ttid=H1;h_device=IP:10.0.0.1:9000",
       "'h_devicetype' must be specified with 'h_device'"},
      {"h_action=tab;h_tab=close;ttid=H1;h_flags=key|bogus",
       "'h_flags' has invalid value: 'bogus'"},
      {"h_action=tab;h_tab=close;ttid=H1;h_language=pt", "'h_language' has invalid value: 'pt'"},
      {"h_action=tab;h_tab=close;amount=x", "Missing required key: 'ttid'"},
  };
  run(cases, std::size(cases));
}

// Both sub-actions check ttid, the amounts and ptrannum as a close does, but have no rules for
// device, flags or language. A key without a rule is ignored, not refused, which is why the row
// with three bad values passes.
TEST(ValidateTab, ForceCloseAndUpdateSkipDeviceFlagsAndLanguage) {
  for (const char* sub : {"force_close", "update"}) {
    SCOPED_TRACE(sub);
    const std::string a = std::string("h_action=tab;h_tab=") + sub;
    const Case cases[] = {
        {"", "Missing required key: 'ttid'"},
        {";ttid=H9", ""},
        {";ttid=H9;h_device=bad;h_flags=bad;h_language=bad", ""},
        {";ttid=H9;amount=1.001", "'amount' validation failure: " MONEY_REASON},
        {";ttid=H9;h_up_amount=x", "'h_up_amount' validation failure: " MONEY_REASON},
        {";ttid=H9;ptrannum=x", "'ptrannum' validation failure: Must be numeric"},
    };
    for (const Case& c : cases) {
      // The row is appended to the prefix held in a std::string; two plain character pointers
      // could not be added.
      std::string r = a + c.request;
      SCOPED_TRACE(r);
      EXPECT_EQ(refusal(request(r)), c.refusal);
    }
  }
}

// The tab list and the stored list share these rules and have no required key. The only difference
// tested is timestamp, after the loop.
TEST(ValidateTab, ListAndStoredListCheckLast4AndExpiry) {
  for (const char* prefix : {"h_action=tab;h_tab=list", "h_action=standin;h_standin=list"}) {
    SCOPED_TRACE(prefix);
    const std::string a = prefix;
    // Length is checked before format: "102" and "10255" get length refusals, while "1325" has
    // four characters and fails on its month. An empty value also counts as too short here, unlike
    // an empty amount, which passes. The wording for too short and too long differs slightly, and
    // the rows compare it exactly. The last row has account after expdate in the request but
    // reports account, so the order of the checks is the schema's and not the client's.
    const Case cases[] = {
        {"", ""},
        {";expdate=1025", ""},
        {";expdate=1225", ""},
        {";expdate=1325", "'expdate' validation failure: Must be numeric MMYY"},
        {";expdate=0025", "'expdate' validation failure: Must be numeric MMYY"},
        {";expdate=102", "Length error: 'expdate' minimum length 4"},
        {";expdate=", "Length error: 'expdate' minimum length 4"},
        {";expdate=10255", "Length error 'expdate' maximum length 4"},
        {";account=1234", ""},
        {";account=12a4", "'account' validation failure: Data format invalid"},
        {";account=123", "Length error: 'account' minimum length 4"},
        {";account=12345", "Length error 'account' maximum length 4"},
        {";pclevel=2", ""},
        {";pclevel=3", "'pclevel' has invalid value: '3'"},
        {";amount=;examount=2;tax=NT", ""},
        {";tax=x", "'tax' validation failure: " TAX_REASON},
        {";ptrannum=A", "'ptrannum' validation failure: Must be numeric"},
        // Checks run in order: account comes before expdate.
        {";expdate=1325;account=1", "Length error: 'account' minimum length 4"},
    };
    for (const Case& c : cases) {
      std::string r = a + c.request;
      SCOPED_TRACE(r);
      EXPECT_EQ(refusal(request(r)), c.refusal);
    }
  }
  EXPECT_EQ(refusal(request("h_action=standin;h_standin=list;timestamp=17000")), "");
  // Both values are bad, and timestamp is reported, so its check comes before the one for expdate.
  EXPECT_EQ(refusal(request("h_action=standin;h_standin=list;timestamp=x;expdate=1")),
            "'timestamp' validation failure: Must be numeric");
  // The tab list has no rule for timestamp, so the same bad value passes.
  EXPECT_EQ(refusal(request("h_action=tab;h_tab=list;timestamp=x")), "");
}

// Covers the remaining sub-actions, whose rules are short. Opening a tab needs a device and its
// type, voiding needs only ttid, and totals, send, getresp and activity pass with no required key.
TEST(ValidateTab, OpenVoidAndStoredRequests) {
  // A stored update is narrower than a tab update: it checks amount and then tax, but lets a bad
  // h_up_amount through because it has no rule for that key. With both amount and tax wrong,
  // amount is the one reported.
  const Case cases[] = {
      {"h_action=tab;h_tab=open", "Missing required key: 'h_device'"},
      {"h_action=tab;h_tab=open;h_device=HID", "Missing required key: 'h_devicetype'"},
      {"h_action=tab;h_tab=open;h_device=HID;h_devicetype=t", ""},
      {"h_action=tab;h_tab=open;h_device=:HID;h_devicetype=t",
       "'h_device' validation failure: " DEVICE_REASON},
      {"h_action=tab;h_tab=open;h_device=HID;h_devicetype=t;h_flags=x",
       "'h_flags' has invalid value: 'x'"},
      {"h_action=tab;h_tab=open;h_device=HID;h_devicetype=t;h_language=es", ""},
      {"h_action=tab;h_tab=void", "Missing required key: 'ttid'"},
      {"h_action=tab;h_tab=void;ttid=H1", ""},
      {"h_action=tab;h_tab=totals;amount=x", ""},
      {"h_action=standin;h_standin=void", "Missing required key: 'ttid'"},
      {"h_action=standin;h_standin=update", "Missing required key: 'ttid'"},
      {"h_action=standin;h_standin=update;ttid=H1;amount=1;tax=nt", ""},
      {"h_action=standin;h_standin=update;ttid=H1;tax=x", "'tax' validation failure: " TAX_REASON},
      {"h_action=standin;h_standin=update;ttid=H1;amount=x;tax=x",
       "'amount' validation failure: " MONEY_REASON},
      {"h_action=standin;h_standin=update;ttid=H1;h_up_amount=x", ""},
      {"h_action=standin;h_standin=send;amount=x", ""},
      {"h_action=standin;h_standin=getresp", ""},
      {"h_action=standin;h_standin=activity;ttid=", ""},
  };
  run(cases, std::size(cases));
}

// These eight actions have the same basic need of a device and its type, the device being asked
// for first even when only the type was sent. The further keys of deviceload and reqsignature have
// rows in the tests below.
TEST(ValidateDevice, OperationsNeedADeviceOfAKnownType) {
  for (const char* action : {"deviceunpersist", "devicecondition", "deviceinfo", "devicereboot",
                             "opencashdrawer", "readbarcode", "deviceload", "reqsignature"}) {
    SCOPED_TRACE(action);
    const std::string a = std::string("h_action=") + action;
    // "USB" and "sdk" stand on their own, while "SER" must be followed by a colon and a port. An
    // unknown word such as "TTY" is refused. The type itself is only required to be there, so "t"
    // will do.
    const Case cases[] = {
        {"", "Missing required key: 'h_device'"},
        {";h_devicetype=t", "Missing required key: 'h_device'"},
        {";h_device=USB", "Missing required key: 'h_devicetype'"},
        {";h_device=USB;h_devicetype=t", ""},
        {";h_device=sdk;h_devicetype=t", ""},
        {";h_device=SER:/dev/ttyS0;h_devicetype=t", ""},
        {";h_device=SER;h_devicetype=t", "'h_device' validation failure: " DEVICE_REASON},
        {";h_device=TTY:1;h_devicetype=t", "'h_device' validation failure: " DEVICE_REASON},
    };
    for (const Case& c : cases) {
      std::string r = a + c.request;
      SCOPED_TRACE(r);
      EXPECT_EQ(refusal(request(r)), c.refusal);
    }
  }
}

// Each of these actions adds keys of its own to the device pair, and they are asked for after the
// pair: a print without a device is refused for the device even though its text is present.
TEST(ValidateDevice, LoadPrintUploadAndPoleMessage) {
  const std::string dev = ";h_device=HID;h_devicetype=t";
  // An empty h_text passes because only its presence is checked, but an empty h_b64data fails its
  // pattern. In the upload, the data is asked for before the file name. The pole message differs
  // from the rest: h_id and h_message are required, and the message in turn needs the device and
  // then its type. The device value is not checked against a pattern there, so "bad" passes once
  // the type is given.
  const Case cases[] = {
      {"h_action=deviceload;h_device=HID;h_devicetype=t;h_forceload=full", ""},
      {"h_action=deviceload;h_device=HID;h_devicetype=t;h_forceload=Yes", ""},
      {"h_action=deviceload;h_device=HID;h_devicetype=t;h_forceload=maybe",
       "'h_forceload' has invalid value: 'maybe'"},
      {"h_action=deviceprint;h_device=HID;h_devicetype=t", "Missing required key: 'h_text'"},
      {"h_action=deviceprint;h_device=HID;h_devicetype=t;h_text=", ""},
      {"h_action=deviceprint;h_text=x", "Missing required key: 'h_device'"},
      {"h_action=deviceupload;h_device=HID;h_devicetype=t", "Missing required key: 'h_b64data'"},
      {"h_action=deviceupload;h_device=HID;h_devicetype=t;h_b64data=QUJD",
       "Missing required key: 'h_filename'"},
      {"h_action=deviceupload;h_device=HID;h_devicetype=t;h_b64data=QUJD;h_filename=f", ""},
      {"h_action=deviceupload;h_device=HID;h_devicetype=t;h_b64data=QQ==;h_filename=f", ""},
      {"h_action=deviceupload;h_device=HID;h_devicetype=t;h_b64data=QQ===;h_filename=f",
       "'h_b64data' validation failure: Must be base64 encoded data"},
      {"h_action=deviceupload;h_device=HID;h_devicetype=t;h_b64data=;h_filename=f",
       "'h_b64data' validation failure: Must be base64 encoded data"},
      {"h_action=deviceupload;h_device=HID;h_devicetype=t;h_b64data=QU JD;h_filename=f",
       "'h_b64data' validation failure: Must be base64 encoded data"},
      {"h_action=devicepolemsg;h_id=1;h_message=x",
       "'h_device' must be specified with 'h_message'"},
      {"h_action=devicepolemsg;h_message=x", "Missing required key: 'h_id'"},
      {"h_action=devicepolemsg;h_id=1", "Missing required key: 'h_message'"},
      {"h_action=devicepolemsg;h_id=1;h_message=x;h_device=bad",
       "'h_devicetype' must be specified with 'h_message'"},
      {"h_action=devicepolemsg;h_id=1;h_message=x;h_device=bad;h_devicetype=t", ""},
  };
  run(cases, std::size(cases));
}

// All three prompts start from the device pair. A confirmation then needs a message, an input
// needs its type while the message stays optional, and a signature needs nothing more.
TEST(ValidatePrompt, ConfirmInputAndSignature) {
  // Listed words must match as a whole, though in any case: "LIST" is accepted, but "phone" is not
  // taken for "phonenum", nor "sig" for a known flag.
  const Case cases[] = {
      {"h_action=reqconfirm;h_device=HID;h_devicetype=t", "Missing required key: 'h_message'"},
      {"h_action=reqconfirm;h_device=HID;h_devicetype=t;h_message=ok?", ""},
      {"h_action=reqconfirm;h_device=HID;h_devicetype=t;h_message=ok?;h_long_message=more", ""},
      {"h_action=reqconfirm;h_device=HID;h_devicetype=t;h_message=ok?;h_flags=nope",
       "'h_flags' has invalid value: 'nope'"},
      {"h_action=reqinput;h_device=HID;h_devicetype=t", "Missing required key: 'h_inputtype'"},
      {"h_action=reqinput;h_device=HID;h_devicetype=t;h_inputtype=phonenum", ""},
      {"h_action=reqinput;h_device=HID;h_devicetype=t;h_inputtype=LIST;h_message=m", ""},
      {"h_action=reqinput;h_device=HID;h_devicetype=t;h_inputtype=phone",
       "'h_inputtype' has invalid value: 'phone'"},
      {"h_action=reqsignature;h_device=HID;h_devicetype=t;h_flags=nosignature", ""},
      {"h_action=reqsignature;h_device=HID;h_devicetype=t;h_flags=sig",
       "'h_flags' has invalid value: 'sig'"},
  };
  run(cases, std::size(cases));
}

// Status and cancel need h_id, which may be empty. A selection also needs h_selection, asked for
// after h_id. A card request may come without a device, but the device and its type must then both
// be left out.
TEST(ValidateRunning, StatusCancelSelectionCardRequestAndBleList) {
  // The BLE list needs no key. When h_blelist is given it must be a known word in any case, so
  // "SCAN" passes and "list" does not, and timeout takes digits only, which rules out "-1".
  const Case cases[] = {
      {"h_action=status", "Missing required key: 'h_id'"},
      {"h_action=status;h_id=", ""},
      {"h_action=cancel", "Missing required key: 'h_id'"},
      {"h_action=cancel;h_id=5", ""},
      {"h_action=externalselect;h_id=5", "Missing required key: 'h_selection'"},
      {"h_action=externalselect;h_id=5;h_selection=A0000000031010", ""},
      {"h_action=cardrequest", ""},
      {"h_action=cardrequest;h_devicetype=t", "'h_device' must be specified with 'h_devicetype'"},
      {"h_action=cardrequest;h_device=BLE:abc;h_devicetype=t", ""},
      {"h_action=blelist", ""},
      {"h_action=blelist;h_blelist=SCAN;timeout=5", ""},
      {"h_action=blelist;h_blelist=list", "'h_blelist' has invalid value: 'list'"},
      {"h_action=blelist;timeout=-1", "'timeout' validation failure: Must be numeric"},
  };
  run(cases, std::size(cases));
}

// For each key the value of exactly the limit must pass and one byte more must be refused, so a
// comparison that is off by one fails here in either direction. The base requests already satisfy
// their required keys, so only the length can cause a refusal.
TEST(ValidateLengths, LimitsAreInclusiveAndCountBytes) {
  struct Case {
    const char* base;
    const char* key;
    // The longest accepted value in bytes.
    size_t limit;
  };
  const Case cases[] = {
      {"h_action=txnrequest", "ordernum", 128},
      {"h_action=tab;h_tab=close;ttid=H1", "clerkid", 2048},
      {"h_action=tab;h_tab=close;ttid=H1", "comments", 2048},
      {"h_action=tab;h_tab=update;ttid=H1", "custref", 128},
      {"h_action=tab;h_tab=force_close;ttid=H1", "stationid", 128},
      {"h_action=tab;h_tab=list", "cardholdername", 128},
      {"h_action=standin;h_standin=update;ttid=H1", "comments", 2048},
      {"h_action=txnfinish;h_id=1;amount=1", "ordernum", 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " " + c.key);
    auto at = request(c.base);
    h_test::set(at, c.key, std::string(c.limit, 'x'));
    EXPECT_EQ(refusal(at), "");
    // A fresh request for each value, so that no value set for an earlier check is left in it.
    auto over = request(c.base);
    h_test::set(over, c.key, std::string(c.limit + 1, 'x'));
    EXPECT_EQ(refusal(over), std::string("Length error '") + c.key + "' maximum length " +
                                 std::to_string(c.limit));
    // Two-byte characters count twice.
    auto utf8 = request(c.base);
    std::string text;
    // Each pass adds one character of two bytes. For a limit of 128 this gives 65 characters but
    // 130 bytes, so a check that counted characters would let the value pass.
    for (size_t i = 0; i < c.limit / 2 + 1; ++i) text += "\xc3\xa9";
    h_test::set(utf8, c.key, text);
    EXPECT_NE(refusal(utf8), "");
  }
}

}  // namespace
