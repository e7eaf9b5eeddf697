/*
 * Pins the vocabulary lookups that turn wire words into codes and codes back into words: actions,
 * sub-actions, error codes, statuses, card rejects, card classes, languages and input types.
 * Expected names and numbers are mostly written out as literals beside the checks, so a renumbered
 * or respelled entry in the library fails here instead of following its own header. Tables are
 * walked in both directions, then probed with null, empty, near-miss and out-of-range input,
 * because the fallback differs from one vocabulary to the next. The tests share only constant data
 * and two case helpers, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/vocab/vocab.h"
#include "kdevices/kd_msg.h"

namespace {

// Works on its own copy, so literals can be passed in. Only a to z change, whatever the locale:
// "force_close" becomes "FORCE_CLOSE" with the underscore kept.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// Raises the letters at even indexes, so "ping" becomes "PiNg". It never lowers a letter, so a
// name already in capitals comes back unchanged.
std::string mixed(std::string s) {
  for (size_t i = 0; i < s.size(); i += 2)
    if (s[i] >= 'a' && s[i] <= 'z') s[i] = char(s[i] - 'a' + 'A');
  return s;
}

// One expected pair of word and code, reused by the card class, language and input type tests.
struct Word {
  const char* name;
  // Must be 64 bits wide: "mfilist" is 0x100000000, which is bit 32, and the action bits run on to
  // bit 41.
  uint64_t value;
};

// The action words and bits as clients and the tester send them.
constexpr Word kActions[] = {
    {"txnrequest", 0x1},
    {"txnquick", 0x2},
    {"txnstart", 0x4},
    {"txnfinish", 0x8},
    {"cardrequest", 0x10},
    {"tab", 0x20},
    {"standalone", 0x40},
    {"passthrough", 0x80},
    {"passthroughmac", 0x100},
    {"deviceload", 0x200},
    {"deviceinfo", 0x400},
    {"devicecondition", 0x800},
    {"deviceupload", 0x1000},
    {"deviceprint", 0x2000},
    {"devicereboot", 0x4000},
    {"devicepolemsg", 0x8000},
    {"deviceunpersist", 0x10000},
    {"reqsignature", 0x20000},
    {"reqconfirm", 0x40000},
    {"reqinput", 0x80000},
    {"status", 0x100000},
    {"cancel", 0x200000},
    {"externalselect", 0x400000},
    {"ping", 0x800000},
    {"version", 0x1000000},
    {"modifyconfig", 0x2000000},
    {"shutdown", 0x4000000},
    {"hidlist", 0x8000000},
    {"usblist", 0x10000000},
    {"seriallist", 0x20000000},
    {"bluetoothlist", 0x40000000},
    {"blelist", 0x80000000},
    {"mfilist", 0x100000000},
    {"ipclientlist", 0x200000000},
    {"devicetypes", 0x400000000},
    {"expirecached", 0x800000000},
    {"docs", 0x1000000000},
    {"sysinfo", 0x2000000000},
    {"staticresponse", 0x4000000000},
    {"standin", 0x8000000000},
    {"readbarcode", 0x10000000000},
    {"opencashdrawer", 0x20000000000},
};

// Input may come in any case, but the way back gives one spelling, the lower-case one in the
// table.
TEST(VocabActions, WireNamesRoundTripInAnyCase) {
  for (const Word& w : kActions) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(h_action_from_str(w.name), w.value);
    // The temporary string lives until the end of the full expression, so its pointer stays valid
    // for the call. Storing the c_str() first and using it on a later line would leave it
    // dangling.
    EXPECT_EQ(h_action_from_str(upper(w.name).c_str()), w.value);
    EXPECT_EQ(h_action_from_str(mixed(w.name).c_str()), w.value);
    EXPECT_STREQ(h_action_to_str(w.value), w.name);
  }
}

// Matching is on the whole word: a prefix ("txn"), an extra letter ("txnrequests") or a space at
// either end is refused, as nothing is trimmed. "tab|ping" shows that one string can't combine two
// actions.
TEST(VocabActions, UnknownAbsentAndNearMissWordsGiveNoAction) {
  const char* bad[] = {nullptr,       "",         "txn",      "txnrequests", " txnrequest",
                       "txnrequest ", "tab|ping", "h_action", "coffee"};
  for (const char* w : bad) {
    SCOPED_TRACE(w ? w : "(null)");
    EXPECT_EQ(h_action_from_str(w), H_ACTION_NONE);
  }
  EXPECT_EQ(h_action_to_str(0), nullptr);
  EXPECT_EQ(h_action_to_str(0x3), nullptr);  // two actions are no action
  // Bit 42, the first one above "opencashdrawer" at bit 41. An action added at this bit needs the
  // probe moved up.
  EXPECT_EQ(h_action_to_str(0x40000000000), nullptr);
}

// Equality catches an extra bit as well as a missing one. The financial mask comes to 0x1 | 0x2 |
// 0x4 | 0x8 = 0xF, and the master mask to 0x2202000000. The three master actions are also the ones
// expected to give H_PEER_CHECK_MASTER in the next test, so change both together.
TEST(VocabActions, MasksHoldTheActionsOtherPartsTest) {
  EXPECT_EQ(H_ACTION_MASK_FINANCIAL,
            h_action_from_str("txnrequest") | h_action_from_str("txnquick") |
                h_action_from_str("txnstart") | h_action_from_str("txnfinish"));
  EXPECT_EQ(H_ACTION_MASK_MASTER, h_action_from_str("modifyconfig") |
                                      h_action_from_str("ipclientlist") |
                                      h_action_from_str("sysinfo"));
}

// The two properties are independent, so neither can be derived from the other: "version" and
// "shutdown" share the allowlist check but only "shutdown" needs credentials, while "txnrequest"
// needs credentials with no peer check.
TEST(VocabActions, PeerChecksAndCredentialsFollowTheActionTable) {
  struct Case {
    const char* action;
    h_peer_check_t peer;
    bool credentials;
  };
  const Case cases[] = {
      {"txnrequest", H_PEER_CHECK_NONE, true},
      {"standalone", H_PEER_CHECK_ALLOWLIST, false},
      {"ping", H_PEER_CHECK_NONE, false},
      {"version", H_PEER_CHECK_ALLOWLIST, false},
      {"modifyconfig", H_PEER_CHECK_MASTER, false},
      {"shutdown", H_PEER_CHECK_ALLOWLIST, true},
      {"ipclientlist", H_PEER_CHECK_MASTER, false},
      {"sysinfo", H_PEER_CHECK_MASTER, false},
      {"docs", H_PEER_CHECK_ALLOWLIST, false},
      {"staticresponse", H_PEER_CHECK_NONE, false},
      {"expirecached", H_PEER_CHECK_NONE, true},
      {"opencashdrawer", H_PEER_CHECK_NONE, true},
      // A file written to a terminal, then a reboot: the system actions' authentication too.
      {"deviceupload", H_PEER_CHECK_ALLOWLIST, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    h_action_t a = h_action_from_str(c.action);
    EXPECT_EQ(h_action_peer_check(a), c.peer);
    EXPECT_EQ(h_action_needs_credentials(a), c.credentials);
  }
  // A mask is not an action. Each master action alone gives H_PEER_CHECK_MASTER, yet their union
  // gives H_PEER_CHECK_NONE, and the financial mask needs no credentials though "txnrequest" does.
  // Callers have to ask about one action bit at a time.
  EXPECT_EQ(h_action_peer_check(H_ACTION_MASK_MASTER), H_PEER_CHECK_NONE);
  EXPECT_FALSE(h_action_needs_credentials(H_ACTION_MASK_FINANCIAL));
}

// An action without sub-actions gives a null key, so callers must test the result before using it
// as a string.
TEST(VocabActions, SubActionKeysBelongToTabStandinAndSysinfoOnly) {
  EXPECT_STREQ(h_action_sub_key(h_action_from_str("tab")), "h_tab");
  EXPECT_STREQ(h_action_sub_key(h_action_from_str("standin")), "h_standin");
  EXPECT_STREQ(h_action_sub_key(h_action_from_str("sysinfo")), "h_sysinfo");
  EXPECT_EQ(h_action_sub_key(h_action_from_str("txnrequest")), nullptr);
  EXPECT_EQ(h_action_sub_key(H_ACTION_NONE), nullptr);
}

// Zero stands for an unknown word, a null word and a null table alike, so a caller can't tell
// these apart from the result.
TEST(VocabCodeTables, ParseCodeLooksUpWithoutCaseAndNamesTheFirstRow) {
  EXPECT_EQ(h_parse_code("TAB", h_action_table), 0x20u);
  EXPECT_EQ(h_parse_code("nosuch", h_action_table), 0u);
  EXPECT_EQ(h_parse_code(nullptr, h_action_table), 0u);
  EXPECT_EQ(h_parse_code("tab", nullptr), 0u);
  EXPECT_STREQ(h_parse_code_str(0x20, h_action_table), "tab");
  // A value means something only with its own table: 0x80 is "passthrough" among the actions but
  // has no row among the tab actions.
  EXPECT_EQ(h_parse_code_str(0x80, h_tab_action_table), nullptr);
  EXPECT_EQ(h_parse_code_str(0x20, nullptr), nullptr);
}

// The table is part of each case because words repeat with other values: "update" is 2 for tab but
// 1 for stored, and "void" is 16 against 4. Sysinfo value 8 is left out here, since several names
// share it and not all of them would come back unchanged; the next test covers it.
TEST(VocabSubActions, WireNamesRoundTripInAnyCase) {
  struct Case {
    const h_code_t* table;
    const char* name;
    uint64_t value;
  };
  const Case cases[] = {
      {h_tab_action_table, "open", 1},
      {h_tab_action_table, "update", 2},
      {h_tab_action_table, "close", 4},
      {h_tab_action_table, "force_close", 8},
      {h_tab_action_table, "void", 16},
      {h_tab_action_table, "list", 32},
      {h_tab_action_table, "totals", 64},
      {h_stored_action_table, "update", 1},
      {h_stored_action_table, "send", 2},
      {h_stored_action_table, "void", 4},
      {h_stored_action_table, "list", 8},
      {h_stored_action_table, "totals", 16},
      {h_stored_action_table, "listresp", 64},
      {h_stored_action_table, "getresp", 32},
      {h_stored_action_table, "delresp", 128},
      {h_stored_action_table, "activity", 256},
      {h_sysinfo_action_table, "version", 1},
      {h_sysinfo_action_table, "stats", 2},
      {h_sysinfo_action_table, "access", 4},
      {h_sysinfo_action_table, "banned_history", 16},
      {h_sysinfo_action_table, "connection_fails", 32},
      {h_sysinfo_action_table, "ipclient_history", 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h_parse_code(c.name, c.table), c.value);
    EXPECT_EQ(h_parse_code(upper(c.name).c_str(), c.table), c.value);
    EXPECT_STREQ(h_parse_code_str(c.value, c.table), c.name);
  }
  EXPECT_EQ(h_tab_action_from_str("Force_Close"), 8u);
  EXPECT_STREQ(h_tab_action_to_str(8), "force_close");
  EXPECT_EQ(h_stored_action_from_str("GETRESP"), 32u);
  EXPECT_STREQ(h_stored_action_to_str(256), "activity");
  // Each wrapper searches its own table only: "activity" is a stored word and "close" a tab word,
  // so the other wrapper gives 0.
  EXPECT_EQ(h_tab_action_from_str("activity"), 0u);
  EXPECT_EQ(h_stored_action_from_str("close"), 0u);
}

// Reverse lookup can return only one of the names sharing 8, so "BANNED" parses to 8 and prints as
// "blacklisted". Null and empty input select stats (2), unlike plain h_parse_code, which gives 0
// for null. An unknown word still gives 0, so a misspelling is not taken for stats.
TEST(VocabSubActions, SysinfoBannedNamesShareOneValueAndEmptyMeansStats) {
  EXPECT_EQ(h_sysinfo_action_from_str("blacklisted"), 8u);
  EXPECT_EQ(h_sysinfo_action_from_str("blacklist_history"), 8u);
  EXPECT_EQ(h_sysinfo_action_from_str("BANNED"), 8u);
  EXPECT_STREQ(h_sysinfo_action_to_str(8), "blacklisted");
  EXPECT_EQ(h_sysinfo_action_from_str(nullptr), 2u);
  EXPECT_EQ(h_sysinfo_action_from_str(""), 2u);
  EXPECT_EQ(h_sysinfo_action_from_str("uptime"), 0u);
}

// The array index is the error code, so order matters and the null at 31 must stay to hold the
// gap. Inserting a name shifts those after it, and the loop bound 38 has to follow the array's
// length.
TEST(VocabErrcodes, NamesOfEveryValue) {
  const char* names[] = {"FAILURE",
                         "SUCCESS",
                         "MISSING_PARAM",
                         "INVALID_PARAM",
                         "PENDING_TRAN",
                         "UID_NOT_FOUND",
                         "NONFINANCIAL",
                         "INVALID_USE",
                         "INTERNAL_ERROR",
                         "PERMISSION_ERROR",
                         "KELVARA_ERROR",
                         "KELVARA_AUTH_ERROR",
                         "KELVARA_PROC_ERROR",
                         "KELVARA_DATA_MISMATCH",
                         "KELVARA_CONNFAIL",
                         "KELVARA_TIMEOUT",
                         "DEVICE_INUSE",
                         "DEVICE_ERROR",
                         "BAD_READ",
                         "MAC_FAILURE",
                         "CARD_OR_APP_BLOCKED",
                         "EMV_CARD_DENY",
                         "EMV_CARD_REMOVED",
                         "CARD_NOT_SUPPORTED",
                         "DEVICE_NOT_LOADED",
                         "FALLBACK_NOTALLOWED",
                         "CANCELED",
                         "TIMEOUT",
                         "TRY_AGAIN",
                         "NO_PAPER",
                         "ACTION_NOT_SUPPORTED",
                         nullptr,
                         "FAILURE",
                         "DBFAILURE",
                         "INI_CANNOT_FIND",
                         "INI_CANNOT_READ",
                         "INI_CANNOT_WRITE",
                         "INI_CANNOT_PARSE",
                         "INI_INVALID_PARAM"};
  for (int v = 0; v <= 38; ++v) {
    SCOPED_TRACE(v);
    // The gap must be skipped before upper() below, because building a std::string from a null
    // pointer is undefined.
    if (!names[v]) {
      EXPECT_EQ(h_errcode_from_enum(v), nullptr);
      continue;
    }
    EXPECT_STREQ(h_errcode_from_enum(v), names[v]);
    // Codes 0 and 32 are both named "FAILURE", and parsing that name gives 0, so 32 can't make the
    // round trip.
    if (v != 32) {
      EXPECT_EQ(h_errcode_from_str(upper(names[v]).c_str()), v);
    }
  }
  EXPECT_EQ(h_errcode_from_enum(39), nullptr);
  EXPECT_EQ(h_errcode_from_enum(-1), nullptr);
  EXPECT_EQ(int(H_ERRCODE_FAILURE), 32);
  EXPECT_EQ(int(H_ERRCODE_FAILURE_INITIAL), 0);
  EXPECT_EQ(h_errcode_from_str("failure"), 0);
  // Unknown and null names give -1 here, not 0, because 0 is itself a real code (FAILURE).
  EXPECT_EQ(h_errcode_from_str("NOPE"), -1);
  EXPECT_EQ(h_errcode_from_str(nullptr), -1);
}

// Statuses count from 1, so value v sits at names[v - 1]. Numbers outside 1 to 31 print as
// "WORKING" rather than null, and unknown text parses to H_STATUS_WORKING, which a caller can't
// tell from a genuine "WORKING".
TEST(VocabStatus, NamesOfEveryValueAndWorkingOtherwise) {
  const char* names[] = {
      "CARD",        "CARD_IST",     "CARD_IT",     "CARD_IS",     "CARD_ST",     "CARD_I",
      "CARD_S",      "CARD_T",       "EMVFLOW",     "KEYED",       "PIN",         "CARDCLASS",
      "TIP",         "CASHBACK",     "SIGNATURE",   "EMVCOMPLETE", "CONFIRM",     "CONFIRMAMOUNT",
      "CONFIRMFOOD", "CONFIRMRETRY", "INPUT",       "KELVARA",     "DB",          "REMOVECARD",
      "REVERSAL",    "DEVICELOAD",   "DEVICEPRINT", "DEVICEOPEN",  "DEVICECLOSE", "DEVICEREBOOT",
      "CANCEL"};
  for (int v = 1; v <= 31; ++v) {
    SCOPED_TRACE(v);
    EXPECT_STREQ(h_status_from_enum(v), names[v - 1]);
    EXPECT_EQ(int(h_status_from_str(mixed(names[v - 1]).c_str())), v);
  }
  for (int v : {0, 32, -1, 1000}) EXPECT_STREQ(h_status_from_enum(v), "WORKING");
  EXPECT_EQ(h_status_from_str("WORKING"), H_STATUS_WORKING);
  EXPECT_EQ(h_status_from_str("bogus"), H_STATUS_WORKING);
}

// The mask adds 1 for swipe, 2 for insert and 4 for tap, so 5 = 1 + 4 gives CARD_ST. It is matched
// as a whole: 0xFF contains all three bits, but its extra bits make it fall back to plain CARD, as
// do 0 and 8.
TEST(VocabStatus, CardPromptFromInterfacesAndItsDeviceText) {
  struct Case {
    uint32_t mask;
    h_status_t status;
    KD_msg_t msg;
  };
  const Case cases[] = {
      {1, H_STATUS_CARD_S, KD_MSG_STATUS_REQUESTING_SWIPE},
      {2, H_STATUS_CARD_I, KD_MSG_STATUS_REQUESTING_INSERT},
      {3, H_STATUS_CARD_IS, KD_MSG_STATUS_REQUESTING_INSERT_OR_SWIPE},
      {4, H_STATUS_CARD_T, KD_MSG_STATUS_REQUESTING_TAP},
      {5, H_STATUS_CARD_ST, KD_MSG_STATUS_REQUESTING_SWIPE_OR_TAP},
      {6, H_STATUS_CARD_IT, KD_MSG_STATUS_REQUESTING_INSERT_OR_TAP},
      {7, H_STATUS_CARD_IST, KD_MSG_STATUS_REQUESTING_INSERT_SWIPE_OR_TAP},
      {0, H_STATUS_CARD, KD_MSG_STATUS_WORKING},
      {8, H_STATUS_CARD, KD_MSG_STATUS_WORKING},
      {0xFF, H_STATUS_CARD, KD_MSG_STATUS_WORKING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    h_status_t s = h_status_card_from_interfaces(c.mask);
    EXPECT_EQ(s, c.status);
    // EXPECT_STREQ treats two null pointers as equal, so without this check a text missing on both
    // sides would pass.
    ASSERT_NE(h_status_card_status_to_str(s), nullptr);
    EXPECT_STREQ(h_status_card_status_to_str(s), KD_msg_to_string(KD_LANG_EN, c.msg));
  }
  // A status that is not a card prompt gets the working text. The literal on the last line fixes
  // the wording itself, which comparing two lookups can't do.
  EXPECT_STREQ(h_status_card_status_to_str(H_STATUS_PIN),
               KD_msg_to_string(KD_LANG_EN, KD_MSG_STATUS_WORKING));
  EXPECT_STREQ(h_status_card_status_to_str(H_STATUS_WORKING), "Working...");
}

// Reasons count from 1, which leaves 0 free to mean no match. Names must match in full: "BAD_TAP"
// gives 2 although "BAD_TAP_2PCARD" (3) begins with it, and "BAD" gives 0.
TEST(VocabCardReject, NamesOfEveryReason) {
  const char* names[] = {"BAD_SWIPE",  "BAD_TAP",          "BAD_TAP_2PCARD",
                         "BAD_INSERT", "CHIP_CARD_SWIPED", "OVER_TRAN_LIMIT_TAP",
                         "RETRY",      "UNSUPPORTED_CARD"};
  for (int v = 1; v <= 8; ++v) {
    SCOPED_TRACE(v);
    EXPECT_STREQ(h_cardreject_reason_to_str(v), names[v - 1]);
    EXPECT_EQ(h_cardreject_reason_from_str(names[v - 1]), v);
  }
  EXPECT_EQ(h_cardreject_reason_to_str(0), nullptr);
  EXPECT_EQ(h_cardreject_reason_to_str(9), nullptr);
  EXPECT_EQ(h_cardreject_reason_from_str("BAD"), 0);
}

// The lowest set bit alone decides: 0x6 = 2 + 4 gives "CREDIT" and 0x14 = 4 + 16 gives "DEBIT".
// Bit 0 has no name and is not skipped, so 3 = 1 + 2 gives null rather than "CREDIT". Zero is
// "UNKNOWN", not null.
TEST(VocabCardClass, TextOfTheFirstSetBit) {
  struct Case {
    h_cardclass_t value;
    const char* name;  // nullptr: no name
  };
  const Case cases[] = {
      {0, "UNKNOWN"}, {2, "CREDIT"}, {4, "DEBIT"},     {8, "DEBIT"},    {16, "EBTFS"},
      {32, "EBTCB"},  {64, "GIFT"},  {128, "INTERAC"}, {0x6, "CREDIT"}, {0x14, "DEBIT"},
      {0xC0, "GIFT"}, {1, nullptr},  {3, nullptr},     {0x81, nullptr}, {0x100, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.name)
      EXPECT_STREQ(h_cardclass_to_str(c.value), c.name);
    else
      EXPECT_EQ(h_cardclass_to_str(c.value), nullptr);
  }
}

// "DEBIT" parses to 4, never 8, although both values print as "DEBIT", so a class of 8 does not
// survive a trip through text. Unmatched text and null give 0, the same as "UNKNOWN".
TEST(VocabCardClass, FromTextTakesTheSixNamesInAnyCase) {
  const Word cases[] = {{"credit", 2}, {"DEBIT", 4},  {"debit", 4},     {"EbtFs", 16},
                        {"EBTCB", 32}, {"gift", 64},  {"INTERAC", 128}, {"UNKNOWN", 0},
                        {"", 0},       {"debit ", 0}, {"CREDITS", 0}};
  for (const Word& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h_cardclass_from_str(c.name), c.value);
  }
  EXPECT_EQ(h_cardclass_from_str(nullptr), 0u);
}

// English is both code 0 and the fallback, in both directions: "pt", "fra" and null parse to it,
// and the out-of-range 7 and -1 print as "en". The result therefore can't show that a language was
// unsupported.
TEST(VocabLanguage, CodesBothWays) {
  const Word from[] = {{"fr", 1}, {"FR", 1}, {"es", 2}, {"De", 3}, {"IT", 4},
                       {"en", 0}, {"EN", 0}, {"", 0},   {"pt", 0}, {"fra", 0}};
  for (const Word& c : from) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(int(h_language_from_str(c.name)), int(c.value));
  }
  EXPECT_EQ(h_language_from_str(nullptr), H_LANGUAGE_EN);
  const char* to[] = {"en", "fr", "es", "de", "it"};
  for (int v = 0; v < 5; ++v) EXPECT_STREQ(h_lang_to_str(v), to[v]);
  EXPECT_STREQ(h_lang_to_str(7), "en");
  EXPECT_STREQ(h_lang_to_str(-1), "en");
}

// Unlike languages, input types have no default word: NONE prints as null, so callers must check
// before using the text. "phone" is refused although "phonenum" begins with it.
TEST(VocabInputType, NamesBothWays) {
  const Word cases[] = {{"phonenum", 1}, {"invoicenum", 2}, {"zip", 3}, {"tip", 4},
                        {"amount", 5},   {"email", 6},      {"list", 7}};
  for (const Word& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(int(h_inputtype_from_str(c.name)), int(c.value));
    EXPECT_EQ(int(h_inputtype_from_str(upper(c.name).c_str())), int(c.value));
    // The cast is needed because C++ does not convert an integer to an enum implicitly.
    EXPECT_STREQ(h_inputtype_to_str(h_inputtype_t(c.value)), c.name);
  }
  EXPECT_EQ(h_inputtype_from_str("phone"), H_INPUTTYPE_NONE);
  EXPECT_EQ(h_inputtype_from_str(nullptr), H_INPUTTYPE_NONE);
  EXPECT_EQ(h_inputtype_to_str(H_INPUTTYPE_NONE), nullptr);
}

}  // namespace
