// The prompt, keyed-entry and signature payloads: requests byte for byte, replies good, bad and
// short.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/ingenico_rba/prompt_messages.h"
#include "kdevices/kd_enums.h"

namespace rba_prompt_messages_test {

using kd::rba::Failure;
using kd::rba::ResultKeys;

// FS, GS and ESC spelled out, as the transcripts write them.
std::string wire(std::string text) {
  // Each spelled-out name maps to one control byte, so "23.INSERT<FS>1" turns into 11 characters
  // with a single 0x1C between the two fields.
  const std::pair<std::string, char> names[] = {{"<FS>", 0x1C}, {"<GS>", 0x1D}, {"<ESC>", 0x1B}};
  for (const auto& [name, byte] : names) {
    // The search starts again from the front after each replacement. It comes to an end because
    // the byte put in holds no "<", so a round can't create a new match and the text gets shorter
    // each time.
    for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), 1, byte);
  }
  return text;
}

// The labels stand in the order debit, credit, gift, EBTCB, EBTFS, which is not the button order:
// on five buttons the request puts EBTCB on c, EBTFS on d and gift on e. Swapping two entries here
// would move a caption to the wrong button.
const kd::rba::CardClassLabels kLabels{"DEBIT", "CREDIT", "GIFT", "EBTCB", "EBTFS"};
// Card classes are bits, so a set of them is one number, and the tests below combine them with |.
constexpr uint32_t kCredit = KD_CARDCLASS_CREDIT, kDebit = KD_CARDCLASS_DEBIT,
                   kEbtcb = KD_CARDCLASS_EBTCB, kEbtfs = KD_CARDCLASS_EBTFS,
                   kGift = KD_CARDCLASS_GIFT;

// The built strings are computed while the table is initialised, and the loop then compares them
// with the expected text. An empty argument still leaves its place in the message: no prompt gives
// "87.<FS>" and no account gives two separators in a row.
TEST(RbaCardRequests, CardPinEntryAndSignatureRequests) {
  // The signature rows share one numbering: the count is asked for with 712 at the end, while
  // block 3 ends in 703, the block number filling the last two digits. The replies tested at the
  // end of this file repeat the same digits.
  const struct {
    const char* name;
    std::string built;
    const char* expected;
  } cases[] = {
      {"card, every entry", kd::rba::card_request(false, "INSERT", kd::rba::card_modes(7)),
       "23.INSERT<FS>HVCCOD.K3Z<FS>1<FS>MCS"},
      {"card, On-Guard keyed", kd::rba::card_request(true, "", "H"), "87.<FS>HVCCOD.K3Z<FS>1<FS>H"},
      {"tap alone", kd::rba::card_modes(KD_INTERFACE_CONTACTLESS), "C"},
      {"DUKPT PIN", kd::rba::pin_request(true, "4111"), "31.D*14<FS>4111<FS>PIN.K3Z"},
      {"master session PIN", kd::rba::pin_request(false, ""), "31.M*14<FS><FS>PIN.K3Z"},
      {"security code", kd::rba::cvv_entry_request(), "21.00304155<FS>%z%m3%M4"},
      {"ZIP code", kd::rba::zip_entry_request(), "21.00509249<FS>%z%m5%M9"},
      {"clear PIN", kd::rba::pin_entry_request(), "21.00120233<FS>%z%m1%M20"},
      {"keyed prompt", kd::rba::keyed_prompt_config_request(12), "60.0007<GS>0029<GS>12"},
      {"signature", kd::rba::signature_request("SIGN"), "20.SIGN"},
      {"block count", kd::rba::signature_count_request(), "29.10000712"},
      {"block 3", kd::rba::signature_block_request(3), "29.10000703"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.built, wire(c.expected));
  }
}

// With true, the text is cut at the newline and every piece gets its own 28. prefix; with false,
// the newline travels inside a single write. The first call also shows that the control byte 0x01
// is dropped rather than sent.
TEST(RbaConfirm, LongMessageOneWritePerLineOrOneForAll) {
  const std::vector<std::string> lines = kd::rba::long_message_writes("TIP\x01 10%\nTHANKS", true);
  EXPECT_EQ(lines, (std::vector<std::string>{"28.90000104TIP 10%", "28.90000104THANKS"}));
  const std::vector<std::string> whole = kd::rba::long_message_writes("TIP 10%\nTHANKS", false);
  EXPECT_EQ(whole, (std::vector<std::string>{"28.90000104TIP 10%\nTHANKS"}));
}

// The set asked for is cut down by what the terminal can do. When the buttons don't suffice or the
// model takes credit alone, the answer falls back to credit, even if credit was not asked for, as
// with gift and EBTFS on two buttons.
TEST(RbaCardClass, OfferedClassesFollowPinPadButtonsAndModel) {
  struct Case {
    uint32_t asked;
    bool pin;
    uint32_t buttons;
    bool credit_only;
    uint32_t offered;
  };
  // The last row is the one that ends with nothing: EBTCB needs the PIN pad, and with five buttons
  // there is no fallback to credit, so the result is 0. Zero is therefore a possible outcome and
  // must not be taken for a class.
  const Case cases[] = {
      {kCredit | kDebit, false, 5, false, kCredit},      // no PIN pad: no debit
      {kCredit | kDebit, true, 5, false, kCredit | kDebit},
      {kGift | kEbtfs, true, 4, false, kGift | kEbtfs},
      {kGift | kEbtfs, true, 2, false, kCredit},         // two buttons, neither credit nor debit
      {kDebit | kGift, true, 1, false, kCredit},         // fewer than two buttons
      {kCredit | kDebit, true, 2, true, kCredit},        // the credit-only model
      {kEbtcb, false, 5, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(kd::rba::offered_card_classes(c.asked, c.pin, c.buttons, c.credit_only), c.offered);
  }
}

// Every button of the terminal is named in the request, offered or not: S shows it and H hides it,
// and a hidden one still carries its label. On four buttons, button b changes its meaning from
// credit to gift, so a reply can be read only together with the offered set.
TEST(RbaCardClass, RequestShowsTheOfferedButtonsOfTheTerminal) {
  EXPECT_EQ(kd::rba::cardclass_request(kCredit | kDebit, 5, kLabels),
            wire("24.HVCSEL.K3Z<FS>Bbtna,S<FS>Bbtna,DEBIT<FS>Bbtnb,S<FS>Bbtnb,CREDIT<FS>"
                 "Bbtnc,H<FS>Bbtnc,EBTCB<FS>Bbtnd,H<FS>Bbtnd,EBTFS<FS>Bbtne,H<FS>Bbtne,GIFT"));
  // Four buttons: gift takes button b, there is no button e.
  EXPECT_EQ(kd::rba::cardclass_request(kGift | kEbtfs, 4, kLabels),
            wire("24.HVCSEL.K3Z<FS>Bbtna,H<FS>Bbtna,DEBIT<FS>Bbtnb,S<FS>Bbtnb,GIFT<FS>"
                 "Bbtnc,H<FS>Bbtnc,EBTCB<FS>Bbtnd,S<FS>Bbtnd,EBTFS"));
}

// Reading takes two steps: read_selection checks the status digit and hands over the button's
// character, then cardclass_of turns that character into a class. Button b depends on the offered
// set: "0b" is credit when credit and debit were offered, but "0B" is gift when gift and EBTFS
// were.
TEST(RbaCardClass, SelectionNamesTheClass) {
  struct Case {
    const char* body;
    uint32_t offered;
    bool ok;
    uint32_t value;
    KD_result_t code;
    const char* error;
  };
  // Upper and lower case letters are equal. The failing rows separate four situations: a refused
  // status (3), no status digit at all ("" and "X"), a good status with no character after it
  // ("0"), and a character that is no known button, shown in hex as 0x5a for Z.
  const Case cases[] = {
      {"0A", kCredit | kDebit, true, kDebit, KD_RESULT_SUCCESS, ""},
      {"0b", kCredit | kDebit, true, kCredit, KD_RESULT_SUCCESS, ""},
      {"0B", kGift | kEbtfs, true, kGift, KD_RESULT_SUCCESS, ""},
      {"0D", kGift | kEbtfs, true, kEbtfs, KD_RESULT_SUCCESS, ""},
      {"0e", kGift | kDebit, true, kGift, KD_RESULT_SUCCESS, ""},
      {"0<ESC>", kCredit, false, 0, KD_RESULT_CANCEL, "Canceled"},
      {"0Z", kCredit, false, 0, KD_RESULT_DEVICE_ERROR, "Unsupported selection (0x5a)"},
      {"3A", kCredit, false, 0, KD_RESULT_DEVICE_ERROR, "Invalid response (3)"},
      {"", kCredit, false, 0, KD_RESULT_DEVICE_ERROR, "Could not parse response"},
      {"X", kCredit, false, 0, KD_RESULT_DEVICE_ERROR, "Could not parse response"},
      {"0", kCredit, false, 0, KD_RESULT_DEVICE_ERROR, "Could not determine selection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    char sel = 0;
    uint32_t value = 0;
    Failure f;
    // The && keeps cardclass_of from running after a failed read, so sel is used only once it has
    // been filled and f still holds the message of the first step that failed.
    const bool ok = kd::rba::read_selection(wire(c.body), "Invalid response (%lld)", &sel, &f) &&
                    kd::rba::cardclass_of(sel, c.offered, &value, &f);
    EXPECT_EQ(ok, c.ok);
    // Code and text are compared for the good rows as well: success has to leave KD_RESULT_SUCCESS
    // and an empty text behind.
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.text, c.error);
    if (c.ok) EXPECT_EQ(value, c.value);
  }
}

TEST(RbaConfirm, RequestAndAnswers) {
  EXPECT_EQ(kd::rba::confirm_request("PAY?", false), wire("24.HVAMTV.K3Z<FS>TPROMPTLINE1,PAY?"));
  // An empty prompt is sent as one space, not as an empty field. The second argument decides
  // whether the yes and no buttons (Bbtny and Bbtnn) are added.
  EXPECT_EQ(kd::rba::confirm_request("", true),
            wire("24.HVAMTV.K3Z<FS>TPROMPTLINE1, <FS>Bbtny,S<FS>Bbtnn,S<FS>"));
  struct Case {
    char sel;
    bool ok, yes;
  };
  // Carriage return counts as yes, like Y in either case. Escape and the unrelated letter A are
  // failures, not a "no", so a caller must look at the return value before using the answer.
  for (const Case& c : {Case{'\r', true, true}, Case{'Y', true, true}, Case{'y', true, true},
                        Case{'N', true, false}, Case{'n', true, false}, Case{0x1B, false, false},
                        Case{'A', false, false}}) {
    SCOPED_TRACE(c.sel);
    // The flag starts as the opposite of the expected answer, so a reader that returns true
    // without writing it is caught.
    bool yes = !c.yes;
    Failure f;
    EXPECT_EQ(kd::rba::confirmed_of(c.sel, &yes, &f), c.ok);
    if (c.ok) EXPECT_EQ(yes, c.yes);
  }
}

// The ZIP request here ends its number in 251 where zip_entry_request above uses 249; the formats
// after the separator are the same. E-mail goes out as message 27 with a form name, unlike the
// other types.
TEST(RbaInput, RequestOfEachType) {
  // Type 9 has no prompt or format of its own in the expected text and yields the bare "21.0".
  const std::pair<uint32_t, const char*> cases[] = {
      {KD_INPUTTYPE_PHONENUM, "21.00110202<FS>%m10%M10%dl%f(%o   %f) %o   %f-%o    "},
      {KD_INPUTTYPE_INVOICENUM, "21.00120235<FS>%m1%M20"},
      {KD_INPUTTYPE_ZIP, "21.00509251<FS>%z%m5%M9"},
      {KD_INPUTTYPE_TIP_AMOUNT, "21.0012019<FS>%m0%M8%o %h,%o  %s$%o0%f.%o00"},
      {KD_INPUTTYPE_EMAIL, "27.00540212<FS><FS>ALPHA.K3Z"},
      {9, "21.0"},
  };
  for (const auto& [type, want] : cases) {
    SCOPED_TRACE(type);
    EXPECT_EQ(kd::rba::input_request(type), wire(want));
  }
}

// The first character of the reply is the status and the rest is what was typed, so "012345" gives
// "12345". Status 0 with nothing behind it is a valid empty entry, while status 1 is a cancel.
TEST(RbaInput, EntryRepliesAndAmounts) {
  std::string text;
  // One Failure serves all the calls below, so each check of its code or text has to follow
  // directly after the call that filled it; the next failing call overwrites it.
  Failure f;
  ASSERT_TRUE(kd::rba::read_entry("012345", &text, &f));
  EXPECT_EQ(text, "12345");
  ASSERT_TRUE(kd::rba::read_entry("0", &text, &f));
  EXPECT_EQ(text, "");
  EXPECT_FALSE(kd::rba::read_entry("1", &text, &f));
  EXPECT_EQ(f.code, KD_RESULT_CANCEL);
  // The character after a refused status is left out of the message, which names just the 7.
  EXPECT_FALSE(kd::rba::read_entry("7x", &text, &f));
  EXPECT_EQ(f.text, "Bad response (7)");
  EXPECT_FALSE(kd::rba::read_entry("", &text, &f));
  EXPECT_EQ(f.text, "Could not parse response");

  // Starting from 7 proves that an empty entry really writes zero instead of leaving the old
  // amount in place.
  uint64_t v = 7;
  EXPECT_TRUE(kd::rba::read_amount("", &v, &f));
  EXPECT_EQ(v, 0u);
  EXPECT_TRUE(kd::rba::read_amount("250", &v, &f));
  EXPECT_EQ(v, 250u);
  // The amount must be plain digits. A decimal point makes the whole text fail, and "2.50" is not
  // cut down to 2.
  EXPECT_FALSE(kd::rba::read_amount("2.50", &v, &f));
  EXPECT_EQ(f.text, "Could not determine amount");
  // Twenty nines exceed the largest 64-bit value, 18446744073709551615, so the reader has to
  // report failure rather than wrap round to a smaller amount.
  EXPECT_FALSE(kd::rba::read_amount("99999999999999999999", &v, &f));
}

TEST(RbaSelectAmountMessages, RequestsByteForByte) {
  // The question mark is added by the request builder: "ADD A TIP" goes out as "ADD A TIP?".
  const kd::rba::AmountLabels en{"ADD A TIP", "NO", "OTHER"};
  // After the three amounts come the flags for the "other" button, the "no" button and the
  // transaction line. Here they give Bbtno hidden, Bbtnn shown and no TPROMPTLINE0. Tip amounts
  // are labelled as percentages, cashback amounts with a dollar sign.
  kd::rba::AmountPrompt tip{KD_AMOUNT_TYPE_TIP, {15, 18, 20}, false, true, false, ""};
  EXPECT_EQ(kd::rba::select_amount_request(tip, en),
            wire("24.HVASEL.K3Z<FS>TPROMPTLINE1,ADD A TIP?<FS>Bbtnn,S<FS>Bbtnn,NO<FS>Bbtno,H<FS>"
                 "Bbtno,OTHER<FS>Bbtna,S<FS>Bbtna,15%<FS>Bbtnb,S<FS>Bbtnb,18%<FS>Bbtnc,S<FS>"
                 "Bbtnc,20%<FS>"));
  const kd::rba::AmountLabels cb{"CASHBACK AMOUNT", "NO", "OTHER"};
  // Two items and other: button c hidden; a four-button terminal has no "no" button; line 0
  // carries the transaction on the models that show it.
  kd::rba::AmountPrompt cash{KD_AMOUNT_TYPE_CASHBACK, {5, 0}, true, false, true, "PURCHASE $1.00"};
  // Three amount buttons go out even though the prompt has two items. The third is hidden and
  // labelled -1, which leaves 0 free as a real item: it is shown as "$0".
  EXPECT_EQ(kd::rba::select_amount_request(cash, cb),
            wire("24.HVASEL.K3Z<FS>TPROMPTLINE0,PURCHASE $1.00<FS>TPROMPTLINE1,CASHBACK AMOUNT?"
                 "<FS>Bbtno,S<FS>Bbtno,OTHER<FS>Bbtna,S<FS>Bbtna,$5<FS>Bbtnb,S<FS>Bbtnb,$0<FS>"
                 "Bbtnc,H<FS>Bbtnc,$-1<FS>"));
  // An amount too large for the label is capped, so 1500 comes out as $999.
  std::string b;
  kd::rba::format_button(&b, KD_AMOUNT_TYPE_CASHBACK, "Bbtna", 1500);
  EXPECT_EQ(b, wire("Bbtna,S<FS>Bbtna,$999<FS>"));
  // The tip entry here has %M5, where the tip type of input_request has %M8, although the digits
  // before the separator are equal. The cashback form also lacks the ".%o00" ending.
  EXPECT_EQ(kd::rba::other_amount_request(KD_AMOUNT_TYPE_TIP),
            wire("21.0012019<FS>%m0%M5%o %h,%o  %s$%o0%f.%o00"));
  EXPECT_EQ(kd::rba::other_amount_request(KD_AMOUNT_TYPE_CASHBACK),
            wire("21.0012016<FS>%m0%M3%o %h,%o  %s$%o0%f"));
}

// Amount buttons give a zero-based index, so b means item 1, and -1 means that another amount is
// to be entered. A caller must test for -1 before indexing its list of amounts.
TEST(RbaSelectAmountMessages, ChoiceOfTheReply) {
  // The start value 9 is none of the expected results, so an index that was never written would
  // show up.
  int index = 9;
  Failure f;
  EXPECT_TRUE(kd::rba::amount_choice_of('b', &index, &f));
  EXPECT_EQ(index, 1);
  EXPECT_TRUE(kd::rba::amount_choice_of('O', &index, &f));
  EXPECT_EQ(index, -1);
  // Refusing by button and pressing escape end the same way, as a cancel; there is no separate
  // "no" result here as there is in confirmed_of.
  for (char c : {'N', 'n', '\x1B'}) {
    EXPECT_FALSE(kd::rba::amount_choice_of(c, &index, &f));
    EXPECT_EQ(f.code, KD_RESULT_CANCEL);
  }
  // The buttons run from a to c, so D is refused although it is a letter; 0x44 is its character
  // code.
  EXPECT_FALSE(kd::rba::amount_choice_of('D', &index, &f));
  EXPECT_EQ(f.text, "Unsupported selection (0x44)");
  char sel = 0;
  // The status goes into the format the caller passes, so the error text follows the caller's
  // wording letter for letter.
  EXPECT_FALSE(kd::rba::read_selection("1A", "Invalid resposne (%lld)", &sel, &f));
  EXPECT_EQ(f.text, "Invalid resposne (1)");
}

// In the request each item is followed by a separator, the last one included. The terminal numbers
// items from 1 and read_list_choice returns them from 0, so "03" is index 2, the item "c".
TEST(RbaSelectList, RequestAndItemNumber) {
  EXPECT_EQ(kd::rba::select_list_request("T", {"a", "b", "c"}),
            wire("35.<FS>T<FS>1<FS>a<FS>b<FS>c<FS>"));
  struct Case {
    const char* body;
    bool ok;
    uint64_t index;
    KD_result_t code;
    const char* error;
  };
  // Item number 0 is refused because subtracting one would leave no valid index. The last row is
  // refused for its length: with the leading zeros ignored, its value would be a perfectly good 1.
  const Case cases[] = {
      {"03", true, 2, KD_RESULT_SUCCESS, ""},
      {"01", true, 0, KD_RESULT_SUCCESS, ""},
      {"2", false, 0, KD_RESULT_CANCEL, "Canceled"},
      {"", false, 0, KD_RESULT_DEVICE_ERROR, "Could not parse response"},
      {"1", false, 0, KD_RESULT_DEVICE_ERROR, "Bad response (1)"},
      {"0", false, 0, KD_RESULT_DEVICE_ERROR, "Could not determine selected item"},
      {"00", false, 0, KD_RESULT_DEVICE_ERROR, "Could not determine selected item"},
      {"0x", false, 0, KD_RESULT_DEVICE_ERROR, "Could not determine selected item"},
      {"000000000000000000000000000000001", false, 0, KD_RESULT_DEVICE_ERROR,
       "Could not determine selected item"},  // 32 digits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // 99 lies outside the expected indexes, so a success that doesn't set the index fails the
    // comparison below.
    uint64_t index = 99;
    Failure f;
    EXPECT_EQ(kd::rba::read_list_choice(c.body, &index, &f), c.ok);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.text, c.error);
    if (c.ok) EXPECT_EQ(index, c.index);
  }
}

// The value depends on the encryption scheme as well as on the checks asked for. In schemes 1 and
// 3 the security code makes no difference: expiry gives 2, anything else 4. In the other schemes
// tested it does: both checks give 1 and the code alone 3. So expiry and code together give 2 for
// scheme 1 but 1 for scheme 4.
TEST(RbaKeyed, PromptValueByEncryptionAndChecks) {
  constexpr uint32_t kExp = KD_KEYEDVERIFY_EXP, kCvv = KD_KEYEDVERIFY_CVV;
  struct Case {
    uint32_t enc, verify, value;
  };
  const Case cases[] = {{1, kExp | kCvv, 2}, {3, kExp, 2}, {1, kCvv, 4}, {3, 0, 4},
                        {2, kExp, 2},        {4, kExp | kCvv, 1}, {5, kCvv, 3}, {2, 0, 4},
                        {6, kExp | kCvv, 1}, {6, kCvv, 3}};
  for (const Case& c : cases) {
    // The trace names both numbers because the scheme alone appears in several rows.
    SCOPED_TRACE(testing::Message() << c.enc << "/" << c.verify);
    EXPECT_EQ(kd::rba::keyed_prompt_value(c.enc, c.verify), c.value);
  }
}

// One reply to the keyed account prompt, together with the outcome it must produce.
struct KeyedCase {
  const char* name;
  // The scheme number decides how the body is taken apart; 2, for instance, is Veilstrand and 3
  // TransArmor.
  uint32_t enc;
  // Bits for the checks asked for. They decide whether an expiry is looked for in a clear reply
  // and which parts the format key names in a Veilstrand one.
  uint32_t verify;
  const char* body;
  KD_result_t code;
  const char* error;
  // The complete set of keys, so an extra key fails the test too. It may be filled for a failed
  // reply: when the expiry is too short, the account read before it stays.
  ResultKeys keys;
};

// A reply opens with a status digit and an entry mode, where H is accepted and M is not. Under
// schemes that encrypt, "%B" leads an encrypted reply and 9 a clear one. For
// "0H94111111111111111^=2512" the 9 is dropped, the account runs up to "^", and the expiry 2512 is
// turned round to 1225.
TEST(RbaKeyed, AccountReplyBySchemeAndStatus) {
  constexpr uint32_t kExp = KD_KEYEDVERIFY_EXP, kCvv = KD_KEYEDVERIFY_CVV;
  // The colon-separated blocks differ in order. TransArmor has the data first and the id last
  // (BLOCK, TAID); TDES DUKPT and On-Guard SDE have the id first and the data last (KSN9, DATA).
  // On-Guard SDE also sends its expiry as 1225 already, so turning it round would spoil it. An
  // expiry of 0000 means none was given, and its key is left out without an error.
  const KeyedCase cases[] = {
      {"clear with expiry", 1, kExp, "0H4111111111111111^=2512", KD_RESULT_SUCCESS, "",
       {{"account", "4111111111111111"}, {"expdate", "1225"}}},
      {"clear, no expiry", 1, kExp, "0H4111111111111111^=0000", KD_RESULT_SUCCESS, "",
       {{"account", "4111111111111111"}}},
      {"clear, expiry not asked", 1, 0, "0H4111111111111111^", KD_RESULT_SUCCESS, "",
       {{"account", "4111111111111111"}}},
      {"clear without '^'", 1, 0, "0H4111111111111111", KD_RESULT_DEVICE_ERROR,
       "Failed to parse account", {}},
      {"clear, expiry short", 1, kExp, "0H4111^=25", KD_RESULT_DEVICE_ERROR,
       "Failed to parse expdate", {{"account", "4111"}}},
      {"Veilstrand data in clear", 2, kExp, "0H94111111111111111^=2512", KD_RESULT_SUCCESS, "",
       {{"account", "4111111111111111"}, {"expdate", "1225"}}},
      {"Veilstrand encrypted", 2, kExp | kCvv, "0H%B411111XXXXXX1111^<FS>x<FS>ENCBLOCK:KSN01",
       KD_RESULT_SUCCESS, "",
       {{"e_datafieldmasked", "411111XXXXXX1111"}, {"e_datafield", "ENCBLOCK"},
        {"e_id", "Veilstrand|KSN01"}, {"e_datafieldfmt", "account|expdate|cv"}}},
      {"Veilstrand without id", 2, 0, "0H%B4111^<FS><FS>ENC:", KD_RESULT_DEVICE_ERROR,
       "Failed to parse encrypted data id", {}},
      {"Veilstrand without block", 2, 0, "0H%B4111^<FS><FS>ENC", KD_RESULT_DEVICE_ERROR,
       "Failed to parse encrypted data", {}},
      {"TransArmor", 3, kExp, "0H%B411111XXXXXX1111^=2604rest<FS>BLOCK:1:x:TAID",
       KD_RESULT_SUCCESS, "",
       {{"expdate", "0426"}, {"e_account", "411111XXXXXX1111|BLOCK"}, {"e_id", "TransArmor|TAID"}}},
      {"TransArmor, no '^'", 3, kExp, "0H%B4111", KD_RESULT_DEVICE_ERROR,
       "Failed to parse masked account", {}},
      {"TransArmor, no expiry", 3, kExp, "0H%B4111^", KD_RESULT_DEVICE_ERROR,
       "Failed to parse expdate", {}},
      {"TDES DUKPT", 5, kExp, "0H%B411111XXXXXX1111^NAME^2512<FS>1<FS>KSN9:1:x:DATA",
       KD_RESULT_SUCCESS, "",
       {{"e_datafieldmasked", "411111XXXXXX1111"}, {"expdate", "1225"},
        {"e_id", "Veilstrand|KSN9"}, {"e_datafield", "DATA"}, {"e_datafieldfmt", "ingenico_track"}}},
      {"TDES DUKPT, no masked data", 5, 0, "0H%B^x^2512", KD_RESULT_DEVICE_ERROR,
       "Masked data missing", {}},
      {"TDES DUKPT, no expiry", 5, 0, "0H%B4111^x^", KD_RESULT_DEVICE_ERROR, "expdate missing", {}},
      // On-Guard SDE: the expiry as it comes, the block holding account, expiry and code.
      {"On-Guard SDE", 6, kExp | kCvv, "0H%B411111XXXXXX1111^NAME^1225<FS>1<FS>KSN9:1:x:DATA",
       KD_RESULT_SUCCESS, "",
       {{"e_datafieldmasked", "411111XXXXXX1111"}, {"expdate", "1225"},
        {"e_id", "Veilstrand|KSN9"}, {"e_datafield", "DATA"},
        {"e_datafieldfmt", "account|expdate|cvv2"}}},
      {"On-Guard SDE, no expiry", 6, kExp, "0H%B411111XXXXXX1111^NAME^0000<FS>1<FS>KSN9:1:x:DATA",
       KD_RESULT_SUCCESS, "",
       {{"e_datafieldmasked", "411111XXXXXX1111"}, {"e_id", "Veilstrand|KSN9"},
        {"e_datafield", "DATA"}, {"e_datafieldfmt", "account|expdate|cvv2"}}},
      {"On-Guard SDE data in clear", 6, kExp, "0H94111111111111111^=2512", KD_RESULT_SUCCESS, "",
       {{"account", "4111111111111111"}, {"expdate", "1225"}}},
      {"On-Guard SDE without id", 6, 0, "0H%B4111^x^1225<FS>1<FS>KSN9", KD_RESULT_DEVICE_ERROR,
       "Failed to parse encrypted data", {}},
      {"unknown scheme", 0, 0, "0H%B4111", KD_RESULT_DEVICE_ERROR, "track encryption failure (0)", {}},
      {"no data", 1, 0, "0H", KD_RESULT_DEVICE_ERROR, "No account data present: Empty", {}},
      {"no entry mode", 1, 0, "0", KD_RESULT_DEVICE_ERROR, "Could not parse card entry mode", {}},
      {"swiped", 1, 0, "0M4111^", KD_RESULT_DEVICE_ERROR, "Unsupported entry mode (M) returned", {}},
      {"bad read", 1, 0, "1", KD_RESULT_BADREAD, "Bad read", {}},
      {"cancel", 1, 0, "2", KD_RESULT_CANCEL, "Canceled", {}},
      {"encryption failed", 1, 0, "7", KD_RESULT_DEVICE_ERROR, "Encryption failed", {}},
      {"declined", 1, 0, "9", KD_RESULT_DECLINE, "Declined", {}},
      {"other status", 1, 0, "5", KD_RESULT_DEVICE_ERROR, "Unsupported response (5) returned", {}},
      {"empty", 1, 0, "", KD_RESULT_DEVICE_ERROR, "Could not parse card entry response", {}},
  };
  for (const KeyedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResultKeys keys;
    Failure f;
    // The return value must agree with the code: true goes with KD_RESULT_SUCCESS and nothing
    // else.
    EXPECT_EQ(kd::rba::read_keyed_account(wire(c.body), c.enc, c.verify, &keys, &f),
              c.code == KD_RESULT_SUCCESS);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.text, c.error);
    // The keys are compared for failed replies as well, which fixes how much may be left in them.
    EXPECT_EQ(keys, c.keys);
  }
}

TEST(RbaKeyed, SecurityAndZipCodes) {
  using kd::rba::KeyedCode;
  // The text column does double duty, so the result column has to be read first to know whether it
  // holds a value or a message.
  struct Case {
    KeyedCode code;
    const char* body;
    KD_result_t result;
    const char* text;  // the value, or the error
  };
  // A ZIP code may have up to 15 characters: the first ZIP row carries 15 after the status and
  // passes, the next carries 16 and fails. An empty value is an error for both codes, unlike in
  // read_entry, where it is accepted.
  const Case cases[] = {
      {KeyedCode::kCvv, "0123", KD_RESULT_SUCCESS, "123"},
      {KeyedCode::kCvv, "0", KD_RESULT_DEVICE_ERROR, "Could not determine cv"},
      {KeyedCode::kCvv, "1", KD_RESULT_CANCEL, "Canceled"},
      {KeyedCode::kCvv, "4", KD_RESULT_DEVICE_ERROR, "Bad response (4)"},
      {KeyedCode::kCvv, "", KD_RESULT_DEVICE_ERROR, "Could not parse input response"},
      {KeyedCode::kZip, "0123456789012345", KD_RESULT_SUCCESS, "123456789012345"},
      {KeyedCode::kZip, "01234567890123456", KD_RESULT_DEVICE_ERROR, "Could not determine zipcode"},
      {KeyedCode::kZip, "0", KD_RESULT_DEVICE_ERROR, "Could not determine zipcode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string value;
    Failure f;
    const bool ok = kd::rba::read_keyed_code(c.body, c.code, &value, &f);
    EXPECT_EQ(ok, c.result == KD_RESULT_SUCCESS);
    // Picks the value or the message to match the row's text column.
    EXPECT_EQ(ok ? value : f.text, c.text);
    EXPECT_EQ(f.code, c.result);
  }
}

// The signature arrives in blocks: the count is read first, then each block by its number.
TEST(RbaSignatureReplies, StatusCountAndBlocks) {
  EXPECT_EQ(kd::rba::signature_status("0").code, KD_RESULT_SUCCESS);
  EXPECT_EQ(kd::rba::signature_status("1").text, "Canceled");
  EXPECT_EQ(kd::rba::signature_status("5").text, "Device error");
  EXPECT_EQ(kd::rba::signature_status("").text, "Status not returned");

  uint64_t n = 0;
  // "200007123" splits into status 2, the seven characters 0000712 and the count 3. The count
  // takes all the remaining digits, so "11" at the end is eleven blocks.
  EXPECT_TRUE(kd::rba::read_block_count("200007123", &n));
  EXPECT_EQ(n, 3u);
  EXPECT_TRUE(kd::rba::read_block_count("2000071211", &n));
  EXPECT_EQ(n, 11u);
  // In order: no count, a count of zero, a stray letter after the count, a wrong status, and the
  // number 711 in place of 712.
  for (const char* bad : {"20000712", "200007120", "20000712x", "60000712", "20000711" "3"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(kd::rba::read_block_count(bad, &n));
  }

  // A string_view owns no data, so whatever it points at has to outlive it. The replies here are
  // literals and last for the whole program.
  std::string_view bytes;
  Failure f;
  EXPECT_EQ(kd::rba::read_block("20000702abc", 2, &bytes, &f), kd::rba::BlockReply::kData);
  EXPECT_EQ(bytes, "abc");
  // A reply for block 1 while block 2 is wanted is not an error; it has its own result, so the
  // caller can tell it from a failure.
  EXPECT_EQ(kd::rba::read_block("20000701abc", 2, &bytes, &f), kd::rba::BlockReply::kOther);
  // Status 6 means there is no such block, again kept apart from the failures below, which also
  // fill in a message.
  EXPECT_EQ(kd::rba::read_block("6000070", 2, &bytes, &f), kd::rba::BlockReply::kNone);
  EXPECT_EQ(kd::rba::read_block("3", 2, &bytes, &f), kd::rba::BlockReply::kFailed);
  EXPECT_EQ(f.text, "Error getting signature data");
  EXPECT_EQ(kd::rba::read_block("", 2, &bytes, &f), kd::rba::BlockReply::kFailed);
  EXPECT_EQ(f.text, "Error reading response");
}

}  // namespace rba_prompt_messages_test
