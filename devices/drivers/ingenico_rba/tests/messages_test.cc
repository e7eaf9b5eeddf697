// RBA payloads against their wire format: expected bytes are written out here, never made by
// the code under test.

#include "drivers/ingenico_rba/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/ingenico_upp/profile.h"
#include "kdevices/kd_enums.h"

namespace {

using namespace kd::rba;

// Pins the payload builders to literal strings and the readers to the values they must pull out of
// such strings. Tables drive many of the tests, with SCOPED_TRACE naming the row that failed. The
// upload and print tests instead call a chunk builder, carrying its sequence counter from one
// message to the next and moving through the data by the count it returns. The log test checks
// both what the text must hide and what it must still show.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct AmountCase {
  const Profile* profile;
  uint32_t trantype;
  uint64_t amount;
  uint32_t version;
  const char* expected;  // null: refused
};
// Differs from every amount in the table, so a row that expects 123 can only get it by
// substitution for 0.
constexpr uint64_t kPlaceholder = 123;
const Profile* const kRba = &kRbaProfile;
const Profile* const kUpp = &kUppProfile;
// Digits are padded to at least three, so 9 becomes 009 while 1234 stays whole. The sign goes on
// after the substitution: type 9 at version 150000 turns 0 into 123 and then into -123. Types 3
// and 4 keep a zero amount as 000.
const AmountCase kAmounts[] = {
    {kRba, 1, 0, 230000, "13.123"},  // purchase of 0: the placeholder
    {kRba, 3, 0, 230000, "13.000"},  // verification keeps 0
    {kRba, 1, 9, 230000, "13.009"},    {kRba, 1, 5, 230000, "13.005"},
    {kRba, 1, 42, 230000, "13.042"},   {kRba, 1, 1234, 230000, "13.1234"},
    {kRba, 2, 500, 219999, "13.-500"},  // refunds signed up to 219999
    {kRba, 2, 500, 220000, "13.500"},  {kRba, 9, 0, 150000, "13.-123"},
    {kRba, 10, 0, 230000, "13.123"},   {kRba, 4, 0, 230000, "13.000"},
    {kRba, 11, 7, 230000, "13.007"},   {kRba, 0, 100, 230000, nullptr},  // no transaction type
    {kUpp, 2, 500, 50400, "13.500"},                                     // UPP never signs
    {kUpp, 2, 0, 50400, "13.123"},     {kUpp, 9, 0, 70000, "13.123"},
    {kUpp, 4, 0, 78010, "13.000"},     {kUpp, 0, 100, 78010, nullptr},
};

TEST(RbaAmountMessage, SignPlaceholderAndPadding) {
  for (const AmountCase& c : kAmounts) {
    SCOPED_TRACE(std::string(c.profile->app) + " " + std::to_string(c.trantype) + "/" +
                 std::to_string(c.amount) + "@" + std::to_string(c.version));
    std::string out = "unchanged";
    const bool ok = amount_message(*c.profile, c.trantype, c.amount, c.version, kPlaceholder, &out);
    ASSERT_EQ(ok, c.expected != nullptr);
    if (ok) {
      EXPECT_EQ(out, c.expected);
    }
  }
}

// The requests the flows send, "\x1C" written FS and "\x1D" GS.
struct RequestCase {
  const char* name;
  std::string built;
  const char* expected;
};

TEST(RbaRequests, EachRequestHasItsWireForm) {
  // A hex escape swallows every hex digit after it, so the literals are broken after one wherever
  // a digit or a letter from A to F comes next. In the MAC rows the number matters only without a
  // key, where it says how many zeros stand in: 3 gives 000 and 2 gives 00, but K is not padded to
  // 24. Amounts have fixed widths, twelve digits in the EMV request and nine in the payment type.
  // Separators inside the display text and the MAC key and data are dropped, so they cannot split
  // a field.
  const RequestCase cases[] = {
      {"serial read", variable_read({kSerialVariable}, true), "61.4\x1D" "10\x1C"},
      {"two variables", variable_read({{"7", "46"}, {"91", "1"}}),
       "61.7\x1D" "46\x1C" "91\x1D" "1"},
      {"serial write", variable_write(kSerialVariable, "A1"), "60.4\x1D" "10\x1D" "A1"},
      {"contactless on", cless_switch_request(true), "60.8\x1D" "1\x1D" "9\x1C"},
      {"contactless off", cless_switch_request(false), "60.8\x1D" "1\x1D" "0\x1C"},
      {"credentials", credentials_request(), "61.14\x1D" "4\x1C" "14\x1D" "5\x1C"},
      {"API key credentials", api_key_credentials_request(),
       "61.14\x1D" "4\x1C" "14\x1D" "5\x1C" "14\x1D" "6"},
      {"language read", read_variable(409), "29.00000409"},
      {"display", display_text_request("HI\x1C"), "24.MSG.K3Z\x1CTPROMPTLINE1,HI"},
      {"form", form_request("HVAPPRVI.K3Z"), "24.HVAPPRVI.K3Z"},
      {"form check", form_check_request("/HOST/HVAD.K3Z"), "63./HOST/HVAD.K3Z"},
      {"purchase type", trantype_request(KD_TRANTYPE_PURCHASE, false), "14.01"},
      {"refund type", trantype_request(KD_TRANTYPE_REFUND, false), "14.03"},
      {"inquiry, old form", trantype_request(KD_TRANTYPE_BALANCE_INQUIRY, false), "14.01"},
      {"inquiry, new form", trantype_request(KD_TRANTYPE_VERIFICATION, true), "14.05"},
      {"MAC with key", mac_generate_request("K\x1D", 24, "D\x1C"), "80.01KD"},
      {"MAC without key", mac_generate_request("", 3, "D"), "80.02000D"},
      {"MAC verify", mac_verify_request("", 2, "QQ=="), "81.0200QQ=="},
      {"EMV poll", emv_status_request(), "33.01.0000\x1C\x1C\x1C\x1C"},
      {"EMV init, old", emv_init_request(nullptr), "33.00.0000\x1C" "F\x1C\x1C" "36000\x1C\x1C"},
      {"EMV init", emv_init_request("FHNOPU"), "33.00.0000\x1C\x1C" "FHNOPU\x1C" "36000\x1C\x1C"},
      {"EMV caps", emv_caps_request("E0F8C8"), "33.07.0000\x1CT9F33:0003:hE0F8C8"},
      {"EMV amount", emv_amount_request(1234), "33.09.0000\x1CR\x1CT9F02:06:h000000001234\x1C"},
      {"resume", resume_message('R'), "33.09.0000\x1CR\x1C\x1C"},
      {"no-CVM tags", emv_tags_request(nullptr), "33.09.0000\x1CT\x1CT9F33:03:h6008C8\x1C"},
      {"type tag", emv_tags_request("20"), "33.09.0000\x1CT\x1CT9C:01:h20\x1C"},
      {"cless file", emv_cless_config_request(false), "33.08.0000\x1C" "C\x1CH:EMVCLESS.XML"},
      {"PAN file", emv_cless_config_request(true), "33.08.0000\x1C" "C\x1CH:EMVCLPR.XML"},
      {"complete", emv_complete_request("T8A:02:h3030"), "33.04.0000\x1CT8A:02:h3030\x1C"},
      {"complete, no tags", emv_complete_request(""), "33.04.0000\x1C"},
      {"card wait cancel", std::string(emv_cancel_request(true)), "15.6"},
      {"card wait cancel, old", std::string(emv_cancel_request(false)), "00.00"},
      {"debit type", payment_type_request(true, 1500), "04.1A000001500"},
      {"credit type", payment_type_request(false, 7), "04.1B000000007"},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.built, c.expected);
  }
}

TEST(RbaRequests, SettingsWriteEndsWithTheIdleScreen) {
  const SettingRow idle = kind_setting(10, 11, SettingKind::kIdleScreen);
  const SettingRow fixed = fixed_setting(7, 15, 1);
  // The idle row is put first on purpose: the read request keeps the given order, while the write
  // request has to move that row to the end. The form name passed to the write turns up in the
  // idle row's value.
  const SettingRow* rows[] = {&idle, &fixed};
  const std::string values[] = {"", "1"};
  EXPECT_EQ(settings_read_request(rows), "61.10\x1D" "11\x1C" "7\x1D" "15");
  EXPECT_EQ(settings_write_request(rows, values, "HVAD.K3Z"),
            "60.7\x1D" "15\x1D" "1\x1C" "10\x1D" "11\x1D"
            "HVAD.K3Z      50 1111111 00:00 24:00 101");
}

TEST(RbaRequests, AidRowsShortAndFlagged) {
  // The first AID has bypass true and shows 2 in two columns where the second shows 0. The UPP
  // profile writes 1 for the same true entry and adds seven more columns to the row.
  const std::vector<bool> bypass = {true, false};
  const std::string rba = aid_processing_request(kRbaProfile, 220000, bypass);
  // Rows are joined by FS and only the first carries the "60." prefix, so each is cut out between
  // separators. Nothing after the second row is compared.
  const size_t first_end = rba.find('\x1C');
  EXPECT_EQ(rba.substr(0, first_end), "60.21\x1D" "1\x1D" "A0000000031010   55 2 02 0 0 0 2");
  EXPECT_EQ(rba.substr(first_end + 1, rba.find('\x1C', first_end + 1) - first_end - 1),
            "21\x1D" "2\x1D" "A0000000041010   55 0 01 0 0 0 0");
  const std::string upp = aid_processing_request(kUppProfile, 78010, bypass);
  EXPECT_EQ(upp.substr(0, upp.find('\x1C')),
            "60.21\x1D" "1\x1D" "A0000000031010   55 1 02 0 0 0 1 0 0 0 0 0 1 0");
}

TEST(RbaEncode8bit, ControlBytesAndFfAreEscaped) {
  const std::vector<uint8_t> in = {0x00, 0x1C, 0x41, 0xFF};
  // A byte below 0x20 becomes 0xFF followed by the byte plus 0x20, so 0x1C turns into FF 3C. A
  // real 0xFF is doubled, which no escaped control byte can look like, since those end in 0x20 to
  // 0x3F.
  const std::vector<uint8_t> want = {0xFF, 0x20, 0xFF, 0x3C, 0x41, 0xFF, 0xFF};
  EXPECT_EQ(encode_8bit(in), want);
  // The edges of the escaped ranges: 0x1F is the last control byte to be escaped, while 0x20 and
  // 0xFE pass unchanged.
  const std::vector<uint8_t> edge = {0x1F, 0x20, 0xFE};
  EXPECT_EQ(encode_8bit(edge), (std::vector<uint8_t>{0xFF, 0x3F, 0x20, 0xFE}));
}

// Runs a whole upload through the chunk builder: the messages in order.
std::vector<std::string> upload(size_t size, const char* name, bool archive, size_t room) {
  const std::vector<uint8_t> data(size, 'A');
  std::vector<std::string> msgs;
  uint64_t seq = 0;
  size_t pos = 0;
  const char* n = name;
  // The body runs before the size test, so an upload of 0 bytes still makes one message. The cap
  // of 1000 messages ends the loop if the builder ever stops consuming data.
  do {
    std::string msg;
    pos += upload_chunk(std::span(data).subspan(pos), n, archive, room, &seq, &msg);
    // A name goes with the first chunk only; null marks the calls that continue the same file.
    n = nullptr;
    msgs.push_back(msg);
  } while (pos < data.size() && msgs.size() < 1000);
  return msgs;
}

TEST(RbaUploadChunks, NineThousandBytesOnUsbGoInThreeChunks) {
  // The ten characters of the name come out of the first chunk's room, but its separator does not:
  // 9000 is 3990 + 4000 + 1010. The digit after "62." is 1 for the first chunk, 2 for a middle one
  // and 3 for the last, and the next two digits after the 8 count the messages.
  const std::vector<std::string> m = upload(9000, "HVCCOD.K3Z", false, 4000);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0], "62.1801000011HVCCOD.K3Z\x1C" + std::string(3990, 'A'));
  EXPECT_EQ(m[1], "62.28020000" "11" + std::string(4000, 'A'));
  EXPECT_EQ(m[2], "62.38030000" "11" + std::string(1010, 'A'));
}

TEST(RbaUploadChunks, FirstChunkIsTheOnlyOneExactlyWhenAllTheDataFits) {
  struct Case {
    size_t size;
    size_t chunks;
    char first_flag;
  };
  // Name "AB.OGZ" (6 characters) in 247-byte chunks: 241 bytes fit in the first.
  const Case cases[] = {{0, 1, '0'}, {241, 1, '0'}, {242, 2, '1'}, {241 + 247, 2, '1'},
                        {241 + 248, 3, '1'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::vector<std::string> m = upload(c.size, "AB.OGZ", true, 247);
    ASSERT_EQ(m.size(), c.chunks);
    EXPECT_EQ(m[0].substr(0, 13), std::string("62.") + c.first_flag + "8010000" "01");
    // A lone chunk is flagged 0 rather than 3, so the last-chunk flag is looked for only when
    // there are several.
    if (c.chunks > 1) {
      EXPECT_EQ(m.back()[3], '3');
    }
  }
}

TEST(RbaUploadChunks, SequenceWrapsFrom99To01) {
  // The first chunk takes 246 bytes beside the one-character name, 99 full ones take 24453, and
  // the last takes the remaining 6, which makes 101 messages. The hundredth is numbered 01, so 00
  // is skipped.
  const std::vector<std::string> m = upload(247 * 100 + 5, "F", false, 247);
  ASSERT_EQ(m.size(), 101u);
  EXPECT_EQ(m[98].substr(0, 7), "62.2899");
  EXPECT_EQ(m[99].substr(0, 7), "62.2801");
  EXPECT_EQ(m[100].substr(0, 7), "62.3802");
}

TEST(RbaUploadRoom, SerialBelow160003Gets247) {
  EXPECT_EQ(upload_room(kRbaProfile, true, 160002), 247u);
  EXPECT_EQ(upload_room(kRbaProfile, true, 160003), 4000u);
  EXPECT_EQ(upload_room(kRbaProfile, false, 100000), 4000u);
}

TEST(UppUploadRoom, AlwaysEightThousand) {
  EXPECT_EQ(upload_room(kUppProfile, true, 50400), 8000u);
  EXPECT_EQ(upload_room(kUppProfile, false, 78010), 8000u);
}

TEST(RbaPrintChunks, At1015And1016Bytes) {
  std::vector<uint8_t> job(1015, 'x');
  uint64_t seq = 0;
  std::string msg;
  EXPECT_EQ(print_chunk(job, &seq, &msg), 1015u);
  EXPECT_EQ(msg, "91.0" + std::string(1015, 'x'));

  job.push_back('y');
  // A new job starts the counter again. It is then left to run on into the next call, so the one
  // byte left over goes out as "91.3", the last of several, and not as "91.0", a job in one piece.
  seq = 0;
  EXPECT_EQ(print_chunk(job, &seq, &msg), 1015u);
  EXPECT_EQ(msg, "91.1" + std::string(1015, 'x'));
  EXPECT_EQ(print_chunk(std::span(job).subspan(1015), &seq, &msg), 1u);
  EXPECT_EQ(msg, "91.3y");
}

TEST(RbaPrintData, KeepsEverythingButStxAndEtx) {
  // FS, ESC and NUL have to survive here, whereas client_text drops control bytes such as FS.
  const std::vector<uint8_t> in = {0x1B, 0x02, 'A', '\n', 0x03, 0x1C, 0x00};
  EXPECT_EQ(print_data(in), (std::vector<uint8_t>{0x1B, 'A', '\n', 0x1C, 0x00}));
}

TEST(RbaFormatZero, PaddingCutAndRefusals) {
  struct Case {
    const char* value;
    const char* fallback;
    size_t width;
    const char* expected;  // null: fails
  };
  // Text longer than the width loses characters from the left, so 08400 at width 4 gives 8400. An
  // empty value falls back to the second text and fails if that is empty too. Width 0 means no
  // padding, 31 still works and 40 is refused.
  const Case cases[] = {
      {"840", nullptr, 4, "0840"}, {"08400", nullptr, 4, "8400"}, {"", "12", 3, "012"},
      {"", "", 4, nullptr},        {"1", nullptr, 40, nullptr},    {"12", nullptr, 0, "12"},
      {"5", nullptr, 31, "0000000000000000000000000000005"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + "/" + std::to_string(c.width));
    std::string out;
    ASSERT_EQ(format_zero(c.value, c.fallback, c.width, &out), c.expected != nullptr);
    if (c.expected != nullptr) {
      EXPECT_EQ(out, c.expected);
    }
  }
}

TEST(RbaXmlNodes, ZeroFormattedValuesAndMoney) {
  K_xml_doc_t* doc = K_xml_parse("<root/>", 7, nullptr, 0);
  ASSERT_NE(doc, nullptr);
  K_xml_node_t* root = K_xml_doc_element(doc);
  struct Case {
    const char* value;
    const char* fallback;
    size_t width;
    bool money;
    const char* text;  // null: no node added
  };
  // With money set, the decimal point is removed before padding: 50.00 becomes 5000 and then
  // 005000 at width 6. No value and no fallback gives all zeros, while the same lack without money
  // adds no node. Three decimals, as in 1.005, are refused.
  const Case cases[] = {
      {"840", nullptr, 4, false, "0840"},     {nullptr, nullptr, 12, true, "000000000000"},
      {"9999.99", "1", 0, true, "999999"},    {"", "50.00", 6, true, "005000"},
      {"", "", 4, false, nullptr},            {"1.005", nullptr, 4, true, nullptr},
      {"7", nullptr, 40, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value != nullptr ? c.value : "(null)") + "/" +
                 std::to_string(c.width));
    // Nodes pile up under one root from row to row, so the last child is noted before the call. A
    // refused value must leave that same node last, and an accepted one must be appended after it.
    K_xml_node_t* before = K_xml_node_first_child(root);
    while (before != nullptr && K_xml_node_next_sibling(before) != nullptr) {
      before = K_xml_node_next_sibling(before);
    }
    ASSERT_EQ(add_xml_node(root, c.value, c.fallback, c.width, "0x9F06", c.money),
              c.text != nullptr);
    K_xml_node_t* last = K_xml_node_first_child(root);
    while (last != nullptr && K_xml_node_next_sibling(last) != nullptr) {
      last = K_xml_node_next_sibling(last);
    }
    if (c.text == nullptr) {
      EXPECT_EQ(last, before);
      continue;
    }
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(K_xml_node_name(last), "node");
    EXPECT_STREQ(K_xml_node_attr(last, "tag"), "0x9F06");
    EXPECT_STREQ(K_xml_node_text(last), c.text);
  }
  K_xml_doc_destroy(doc);
}

TEST(RbaReaders, IdAndStatus) {
  struct Case {
    const char* payload;
    int id;
  };
  // An id is exactly two digits and a dot, so the body starts at offset 3 even when nothing
  // follows, as in "00.". Anything else gives -1.
  const Case cases[] = {{"00.", 0},  {"11.00", 11}, {"97.", 97}, {"1.", -1},
                        {"A1.0", -1}, {"", -1},      {"33.04.0000", 33}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    size_t body = 0;
    EXPECT_EQ(read_id(bytes(c.payload), &body), c.id);
    if (c.id >= 0) {
      EXPECT_EQ(body, 3u);
    }
  }
  EXPECT_EQ(read_status("00"), 0);
  EXPECT_EQ(read_status("05\x1C"), 5);
  EXPECT_EQ(read_status("9"), -1);
  EXPECT_EQ(read_status("x9"), -1);
  // The -1 that read_status returns for unreadable text must not count as idle, so it is among the
  // refused values.
  for (int s : {0, 15, 99}) EXPECT_TRUE(status_is_idle(s)) << s;
  for (int s : {1, 5, 14, 98, -1}) EXPECT_FALSE(status_is_idle(s)) << s;
}

TEST(RbaTextHelpers, SplitTrimJustifyDigits) {
  // A trailing separator yields a final empty part, and empty text yields one empty part rather
  // than none.
  EXPECT_EQ(split("a\x1C" "b\x1C", kFs), (std::vector<std::string_view>{"a", "b", ""}));
  EXPECT_EQ(split("", kFs).size(), 1u);
  EXPECT_EQ(trim("  iSC250 \r\n"), "iSC250");
  EXPECT_EQ(justify("AB", 4, ' ', true), "AB  ");
  EXPECT_EQ(justify("AB", 4, '0', false), "00AB");
  // Overlong text keeps its first characters here, the opposite of format_zero, which keeps the
  // last ones.
  EXPECT_EQ(justify("ABCDEF", 4, ' ', true), "ABCD");
  // Starts at 7 so that the 420 read from 0420 is seen to be stored; the fifth character lies past
  // the asked width and is ignored.
  uint64_t v = 7;
  EXPECT_TRUE(read_digits("0420x", 4, &v));
  EXPECT_EQ(v, 420u);
  EXPECT_FALSE(read_digits("04x0", 4, &v));
  EXPECT_FALSE(read_digits("04", 4, &v));
}

TEST(RbaFieldReader, SeparatorsAtEveryPlaceOfAWord) {
  // Fields of 0 to 17 bytes: separators land on every byte of an eight-byte word, with bytes
  // around them that differ from the separator by one bit.
  for (size_t len = 0; len < 18; ++len) {
    SCOPED_TRACE(len);
    const std::string field(len, '\x1E');
    // Separators fall at offsets len, 2*len+1 and 2*len+2. With len 3 that is 3, 7 and 8, so the
    // adjacent pair straddles the end of the first eight bytes and must still give an empty field
    // between them. With len 0 the text is three separators and yields four empty fields.
    const std::string text = field + kFs + field + kFs + kFs + field;
    FieldReader r(text, kFs);
    std::vector<std::string> got;
    std::string_view part;
    while (r.next(&part)) got.emplace_back(part);
    EXPECT_EQ(got, (std::vector<std::string>{field, field, "", field}));
  }
}

TEST(RbaClientText, FramingAndControlBytesNeverReachAPayload) {
  // The newline goes too, while 0x7F is kept.
  EXPECT_EQ(client_text("PAY\x02" "\x03" "\x1C" "\x1D" "\x06" "\x15" "\n NOW\x7F"), "PAY NOW\x7F");
  // Here a newline ends a line instead of being dropped, so two in a row leave an empty entry; the
  // other control bytes are removed within each line.
  EXPECT_EQ(client_lines("LINE 1\nLINE\x1C 2\n\nEND\r"),
            (std::vector<std::string>{"LINE 1", "LINE 2", "", "END"}));
}

TEST(RbaPoleText, TypeNameAndAmount) {
  // The amount is in cents, so 5 reads $0.05. A zero amount is left out along with its space, and
  // so is a null name.
  EXPECT_EQ(type_amount_text("PURCHASE", 500), "PURCHASE $5.00");
  EXPECT_EQ(type_amount_text(nullptr, 5), "$0.05");
  EXPECT_EQ(type_amount_text("REFUND", 0), "REFUND");
  EXPECT_EQ(type_amount_text(nullptr, 0), "");
  EXPECT_EQ(write_variable(104, "TOTAL 5.00"), "28.90000104TOTAL 5.00");
}

TEST(RbaMessageLog, SecretsAndCardDataNeverShow) {
  struct Case {
    bool to_device;
    const char* payload;
    const char* hidden;  // must not appear
    const char* shown;   // must appear
  };
  // What is hidden depends on the message id and, in tagged messages, on the tag: T5A is masked
  // while T9F06 beside it stays readable. The count in the mask is of characters, so the T5A value
  // shows 16 although its length field says 08. The "23." row forbids only a run of twelve ones,
  // which leaves room for a few outer digits to show.
  const Case cases[] = {
      {false, "31.01234567890ABCDEFFFFF9876543210E00001", "1234567890ABCDEF", "31.<"},
      {false, "21.0123456", "123456", "21.<7 bytes>"},
      {false, "27.0SECRET", "SECRET", "27.<"},
      {false, "61.2\x1C" "14\x1D" "5\x1DPASSWORD\x1C" "14\x1D" "4\x1DUSER", "PASSWORD",
       "61.2<FS>14<GS>5<GS><8 bytes>"},
      {true, "80.01ABCDEF0123", "ABCDEF0123", "80.<"},
      {true, "23.4111111111111111=2512", "111111111111", "23."},
      {false, "33.03.0000\x1CT5A:08:h4111111111111111\x1CT9F06:07:hA0000000031010",
       "4111111111111111", "T5A:08:h<16 bytes><FS>T9F06:07:hA0000000031010"},
      {false, "33.03.0000\x1CT57:13:h4111111111111111D2512", "D2512", "T57:13:h<"},
      {false, "11.00", nullptr, "11.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const std::string text = message_log_text(c.to_device, bytes(c.payload));
    if (c.hidden != nullptr) {
      EXPECT_EQ(text.find(c.hidden), std::string::npos) << text;
    }
    // Also guards against a log that hides everything, since each row names a part that has to
    // stay readable.
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
  }
}

}  // namespace
