// The EPE HTTP layer's pure parts and the family's facts: request bytes, response framing, the
// pair rule, page events, the open's files, display texts, status texts and version rules.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "drivers/epe/profile.h"
#include "drivers/epe/replies.h"
#include "kbase/hash_dict.h"
#include "kbase/http.h"
#include "kbase/json.h"
#include "kbase/xml.h"
#include "ktlv/tlv.h"

namespace kd::epe {
namespace {

// The span points into s and copies nothing. A temporary string lives only to the end of the full
// expression, so its span has to be read in that same statement.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Copying into a sorted map makes comparisons independent of the dictionary's order. If a key
// occurs more than once, the value visited last remains. A null dictionary gives an empty map.
std::map<std::string, std::string> entries(const K_hash_dict_t* d) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  const char* k;
  const char* v;
  while (d != nullptr && K_hash_dict_next(d, &pos, &k, &v)) out[k] = v;
  return out;
}

// A dictionary and a tag set, freed at the end.
struct Pairs2 {
  // The struct owns both dictionaries and frees them in its destructor, so it must not be copied:
  // two copies would free the same pointers. A tag set is itself a hash dictionary, hence the same
  // destroy call.
  K_hash_dict_t* kvs = K_hash_dict_create(8, 0);
  K_hash_dict_t* tags = K_tlv_create_empty();
  std::vector<std::string> skipped;
  ~Pairs2() {
    K_hash_dict_destroy(kvs);
    K_hash_dict_destroy(tags);
  }
};

struct Doc {
  // The pointer is null when the text doesn't parse. The destructor frees it on scope exit, so a
  // Doc must not be copied either.
  explicit Doc(const std::string& text) : doc(K_xml_parse(text.data(), text.size(), nullptr, 0)) {}
  ~Doc() { K_xml_doc_destroy(doc); }
  K_xml_doc_t* doc;
};

TEST(EpeQuery, KeepsUnreservedSlashAndColonAndEscapesTheRest) {
  // Escapes use lower-case hex and work on bytes, not characters: the two UTF-8 bytes C3 A9 become
  // %c3%a9. Slash and colon stay readable because the values are mostly paths and times.
  struct Case {
    const char* text;
    const char* encoded;
  } const kCases[] = {
      {"pinpad/files/CardRanges.xml", "pinpad/files/CardRanges.xml"},
      {"a b&c=d", "a%20b%26c%3dd"},
      {"12:30~_-.", "12:30~_-."},
      {"\xC3\xA9", "%c3%a9"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_encode(c.text), c.encoded);
  }
  // Each value is escaped before the pairs are joined, so an & inside a value can't be taken for a
  // separator. Without pairs there is no question mark.
  EXPECT_EQ(with_query("file/get", {{"path", "a b"}, {"x", "1"}}), "file/get?path=a%20b&x=1");
  EXPECT_EQ(with_query("platform/key", {}), "platform/key");
}

TEST(EpeRequest, PathGetsTheCgiPrefixOnceInAnyCase) {
  EXPECT_EQ(cgi_path("page/show"), "/cgi-bin/page/show");
  // The prefix is recognised in any case and then left as it was given, not rewritten to lower
  // case.
  EXPECT_EQ(cgi_path("/CGI-BIN/page/show"), "/CGI-BIN/page/show");
  // The variables to delete are bare names joined with &, without an equals sign or a value.
  EXPECT_EQ(delete_vars_path(),
            "variable/delete?Message&BottomMessage&BottomMessageOn&dollarAmount&form.Title&"
            "PromptNum&NumberTemplate&LanguageCode");
}

TEST(EpeRequest, VariablesKeepTheirOrderVarsBeforeTags) {
  // Btn1 is empty on purpose: an empty variable must still be sent, as it clears what the page
  // showed before. "<&>" has to be escaped in the XML to come back unchanged from the parser.
  const std::string xml =
      variables_xml({{"Message", "Hello"}, {"Btn1", ""}, {"A", "<&>"}}, {{"9F02", "000000001000"}});
  Doc d(xml);
  ASSERT_NE(d.doc, nullptr) << xml;
  EXPECT_EQ(xml.rfind("<?xml", 0), 0u);
  K_xml_nodeset_t* set = K_xml_xpath(K_xml_doc_node(d.doc), "/variable/set", 0, nullptr, 0);
  // Three variables and one tag. The tag's id gets the prefix Emv.Tag., the same one add_pair
  // looks for in replies.
  ASSERT_EQ(K_xml_nodeset_count(set), 4u);
  const char* ids[] = {"Message", "Btn1", "A", "Emv.Tag.9F02"};
  const char* texts[] = {"Hello", "", "<&>", "000000001000"};
  for (size_t i = 0; i < 4; ++i) {
    K_xml_node_t* n = K_xml_nodeset_node(set, i);
    EXPECT_STREQ(K_xml_node_attr(n, "id"), ids[i]);
    EXPECT_STREQ(K_xml_node_text(n), texts[i]);
  }
  K_xml_nodeset_destroy(set);
}

TEST(EpeRequest, GetCarriesTheHeadersAndNoBody) {
  K_hash_dict_t* h = K_hash_dict_create(4, 0);
  K_hash_dict_insert(h, "Connection", "Keep-Alive");
  K_hash_dict_insert(h, "Host", "10.0.0.5:80");
  // User-Agent is not in the dictionary; the builder adds it from its own argument.
  const std::string req = build_request(K_HTTP_GET, "/cgi-bin/platform/key", h, "Halvani 1", "");
  // The dictionary can go now because the request is a string of its own. It is then read back
  // with the HTTP parser, so the test doesn't depend on the order of the headers.
  K_hash_dict_destroy(h);
  K_http_msg_t* msg = nullptr;
  ASSERT_EQ(
      K_http_parse(K_HTTP_REQUEST, req.data(), req.size(), nullptr, 0, &msg, nullptr, nullptr, 0),
      K_HTTP_COMPLETE)
      << req;
  EXPECT_STREQ(K_http_msg_target(msg), "/cgi-bin/platform/key");
  EXPECT_STREQ(K_http_msg_header(msg, "Host"), "10.0.0.5:80");
  EXPECT_STREQ(K_http_msg_header(msg, "User-Agent"), "Halvani 1");
  // Starting at 1 makes sure that the zero checked below was written by the call.
  size_t len = 1;
  K_http_msg_body(msg, &len);
  EXPECT_EQ(len, 0u);
  K_http_msg_destroy(msg);
}

TEST(EpeContentType, WholeValuesOnlyAndParametersMakeBinary) {
  // The whole header value is compared, ignoring case. A parameter therefore turns "text/xml;
  // charset=UTF-8" into binary, while an absent type, or a charset alone, counts as plain text.
  struct Case {
    const char* text;
    int type;
  } const kCases[] = {
      {"text/plain", kPlain},
      {"", kPlain},
      {"charset=utf-8", kPlain},
      {"TEXT/XML", kXml},
      {"application/xml", kXml},
      {"application/json", kJson},
      {"text/json", kJson},
      {"text/xml; charset=UTF-8", kBinary},
      {"application/octet-stream", kBinary},
      {"image/png", kBinary},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(content_type_from_string(c.text), c.type);
  }
  EXPECT_STREQ(content_type_to_string(3), "application/octet-stream");
  EXPECT_STREQ(content_type_to_string(4), "unknown");
}

TEST(EpeResponse, FramingCases) {
  // The three bytes of a byte-order mark are cut from the body: length 5 leaves "ok". The mark may
  // also arrive encoded twice, each byte turned into a UTF-8 character of its own, which takes 6
  // bytes of the 8. A body that is nothing but the mark is kept.
  struct Case {
    const char* name;
    std::string bytes;
    Response::State state;
    int status;
    int type;
    std::string body;
    bool close;
  } const kCases[] = {
      {"head unfinished", "HTTP/1.1 200 OK\r\nContent-Le", Response::State::kNeedMore, 0, 0, "",
       false},
      {"body unfinished", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab",
       Response::State::kNeedMore, 0, 0, "", false},
      {"plain", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi",
       Response::State::kComplete, 200, kPlain, "hi", false},
      {"chunked",
       "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\n<a>\r\n4\r\n</a>\r\n0\r\n\r\n",
       Response::State::kComplete, 200, kXml, "<a></a>", false},
      {"byte-order mark",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n\xEF\xBB\xBFok",
       Response::State::kComplete, 200, kPlain, "ok", false},
      {"mark encoded twice",
       "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n\xC3\xAF\xC2\xBB\xC2\xBFok",
       Response::State::kComplete, 200, kPlain, "ok", false},
      {"a mark alone stays", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n\xEF\xBB\xBF",
       Response::State::kComplete, 200, kPlain, "\xEF\xBB\xBF", false},
      {"connection close",
       "HTTP/1.1 404 Not Found\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n",
       Response::State::kComplete, 404, kPlain, "", true},
      {"malformed", "HTTX/1.1 200 OK\r\n\r\n", Response::State::kError, 0, 0, "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Response r = read_response(bytes_of(c.bytes));
    EXPECT_EQ(r.state, c.state) << r.error;
    // Status, type, body and close are compared for complete responses only; in the other rows
    // those columns are fillers.
    if (c.state != Response::State::kComplete) continue;
    // used counts the bytes taken from the input, not the body's length: the chunked row has a
    // body of 3 + 4 = 7 bytes, yet its head and chunk sizes count too.
    EXPECT_EQ(r.used, c.bytes.size());
    EXPECT_EQ(r.http_status, c.status);
    EXPECT_EQ(r.content_type, c.type);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.close, c.close);
  }
}

TEST(EpeResponse, BytesAfterTheResponseStayForTheNext) {
  const std::string two =
      "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nAHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nB";
  const Response r = read_response(bytes_of(two));
  ASSERT_EQ(r.state, Response::State::kComplete);
  EXPECT_EQ(r.body, "A");
  // Both responses have the same length, so the first must use exactly half of the input. The
  // caller can then start reading the next one at that offset.
  EXPECT_EQ(r.used, two.size() / 2);
}

TEST(EpeResponse, SizesOverTheLimitsAreGarbage) {
  // The head has no blank line at its end, so without the limit it would count as unfinished and
  // the reader would go on waiting for more.
  const std::string huge_head = "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxHeadBytes + 10, 'a');
  const Response head = read_response(bytes_of(huge_head));
  EXPECT_EQ(head.state, Response::State::kError);
  EXPECT_TRUE(head.oversize) << head.error;
  // One byte over the limit, and only announced: the size is refused from the head, before any of
  // the body has arrived.
  const Response body = read_response(bytes_of(
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n"));
  EXPECT_EQ(body.state, Response::State::kError);
  EXPECT_TRUE(body.oversize) << body.error;
}

TEST(EpePairs, PlainTextLinesOrTheWholeBody) {
  // A line is split at its equals sign; blanks in front of the value go, but "b " keeps its
  // trailing blank in the key. Lines without a sign are dropped once another line has given a
  // pair. If no line has a key, the whole body goes under "response". "k=" has a key but no value,
  // so it yields nothing at all.
  struct Case {
    const char* body;
    std::map<std::string, std::string> kvs;
  } const kCases[] = {
      {"=abc", {{"response", "=abc"}}},
      {"a=1\nb = 2", {{"a", "1"}, {"b ", "2"}}},
      {"a=1\r\nnoequals\nc=\t3 \r\n", {{"a", "1"}, {"c", "3"}}},
      {"just text", {{"response", "just text"}}},
      {"k=", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    Pairs2 p;
    text_pairs(c.body, p.kvs, p.tags, &p.skipped);
    EXPECT_EQ(entries(p.kvs), c.kvs);
  }
}

TEST(EpePairs, JsonNestingKeepsFiveLevelsOfKeys) {
  // a.b.c.d.e2 has five keys and is kept; a.b.c.d.e.f would be the sixth level and is dropped.
  // Numbers and booleans are stored as text, and the array "l" gives no pair.
  const std::string json =
      R"({"a":{"b":{"c":{"d":{"e":{"f":"deep"},"e2":"five"}}}},"n":7,"t":true,"s":"x","l":[1]})";
  K_json_node_t* root = K_json_parse(json.data(), json.size(), nullptr, 0, nullptr, nullptr);
  ASSERT_NE(root, nullptr);
  Pairs2 p;
  json_pairs(root, p.kvs, p.tags, &p.skipped);
  // The tree is freed before the pairs are read, so the dictionary must hold values that don't
  // point into it.
  K_json_node_destroy(root);
  EXPECT_EQ(entries(p.kvs), (std::map<std::string, std::string>{
                                {"a.b.c.d.e2", "five"}, {"n", "7"}, {"t", "true"}, {"s", "x"}}));
}

TEST(EpePairs, EmvTagsGoToTheTagSetUnlessEncryptedOrRefused) {
  Pairs2 p;
  add_pair(p.kvs, p.tags, "Emv.Tag.9F02", "000000001000", &p.skipped);
  // The prefix matches in any case. "VISA" is not hex, so tag 50 gets the hex of its characters:
  // 56, 49, 53, 41.
  add_pair(p.kvs, p.tags, "emv.tag.50", "VISA", &p.skipped);
  add_pair(p.kvs, p.tags, "Emv.Tag.Encrypted.5A", "ABCDEF", &p.skipped);
  add_pair(p.kvs, p.tags, "Emv.Tag.EQ26", "zz", &p.skipped);
  // The Z makes this value unfit for hex. It is kept out of the tag set, and the note about it
  // gives only the length, 16, because 5A holds a card number.
  add_pair(p.kvs, p.tags, "Emv.Tag.5A", "47617390010100FZ", &p.skipped);
  add_pair(p.kvs, p.tags, "Emv.Tag.9F03", "", &p.skipped);
  // Six pairs went in and the empty 9F03 was left out. Being refused as a tag doesn't remove a
  // pair from the plain dictionary.
  EXPECT_EQ(entries(p.kvs).size(), 5u);
  EXPECT_STREQ(K_tlv_tag_get_data_raw(p.tags, "9F02"), "000000001000");
  EXPECT_STREQ(K_tlv_tag_get_data_raw(p.tags, "50"), "56495341");
  EXPECT_EQ(K_tlv_tag_get_data_raw(p.tags, "5A"), nullptr);
  ASSERT_EQ(p.skipped.size(), 1u);  // EQ26 is the terminal's own: not logged
  EXPECT_EQ(p.skipped[0].rfind("emv skip: 5A=<16 bytes>, because: ", 0), 0u) << p.skipped[0];
}

TEST(EpePairs, XmlIdsThenResponseTexts) {
  Doc d(R"(<r><set id="Payment.Step">3</set><x id="Emv.Tag.9F27">80</x><response>0</response>)"
        R"(<responseText>done</responseText></r>)");
  Pairs2 p;
  // Elements with an id give id and text, whatever their own name is; response and responseText
  // are taken by element name. An EMV tag appears among the plain pairs as well.
  xml_pairs(d.doc, p.kvs, p.tags, &p.skipped);
  EXPECT_EQ(entries(p.kvs), (std::map<std::string, std::string>{{"Payment.Step", "3"},
                                                                {"Emv.Tag.9F27", "80"},
                                                                {"response", "0"},
                                                                {"responseText", "done"}}));
}

TEST(EpePageEvents, CodesAndDecodedPageNames) {
  // The first page name decodes to page/show?path=pinpad/stock_TwoButton.html and is stored
  // without the part up to "path=". The value may stand in a value element or directly in the
  // event.
  Doc d(
      R"(<response><code>0</code><event page="page%2Fshow%3Fpath%3Dpinpad%2Fstock_TwoButton.html"><value>Yes</value></event>)"
      R"(<event page="plain">No</event><event page="empty"></event></response>)");
  K_hash_dict_t* out = K_hash_dict_create(4, K_HASH_DICT_MULTI);
  ASSERT_TRUE(page_events(d.doc, out));
  EXPECT_STREQ(K_hash_dict_get(out, "response"), "0");
  EXPECT_STREQ(K_hash_dict_get(out, "pinpad/stock_TwoButton.html"), "Yes");
  EXPECT_STREQ(K_hash_dict_get(out, "plain"), "No");
  // An event without text adds no entry, so a reader can't confuse it with an answer.
  EXPECT_FALSE(K_hash_dict_exists(out, "empty"));
  K_hash_dict_destroy(out);
  Doc bad(R"(<response><event page="a%zz">x</event></response>)");
  K_hash_dict_t* none = K_hash_dict_create(4, K_HASH_DICT_MULTI);
  // "%zz" is no valid escape, and a page name that can't be decoded fails the whole call.
  EXPECT_FALSE(page_events(bad.doc, none));
  K_hash_dict_destroy(none);
}

// Builds one range for each length from 1 to 19, for example 000 to 999 for length 3. bad_index
// picks the range whose end is replaced; counting starts at 1, so 0 leaves all of them intact.
std::string ranges(int bad_index, const std::string& bad_to) {
  std::string x = "<white_list>";
  for (int i = 1; i <= 19; ++i) {
    const std::string to = i == bad_index ? bad_to : std::string(static_cast<size_t>(i), '9');
    x += "<range from=\"" + std::string(static_cast<size_t>(i), '0') + "\" to=\"" + to + "\"/>";
  }
  return x + "</white_list>";
}

TEST(EpeWhitelist, AllRangesEmptyOrCustom) {
  struct Case {
    const char* name;
    std::string xml;
    const char* state;
  } const kCases[] = {
      {"all", ranges(0, ""), "all ranges"},
      {"range 5 ends in 8", ranges(5, "99998"), "custom"},
      {"empty", "<white_list/>", "empty"},
      {"two lists", "<r><white_list/><white_list/></r>", "custom"},
      {"one range", R"(<white_list><range from="4" to="4"/></white_list>)", "custom"},
      {"no list", "<other/>", "custom"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Doc d(c.xml);
    // "all ranges" needs the full set with exact ends: 99998 in place of 99999 already makes it
    // custom. A missing list is custom too, not empty, and so are two empty lists.
    EXPECT_STREQ(whitelist_state(d.doc), c.state);
  }
}

TEST(EpeKeys, SlotsOfAGoodReplyAndSlotOneMarksThePinKey) {
  Doc d(R"(<injected-keys><result>0</result><message><key><key-id>1</key-id>)"
        R"(<key-type-description>DUKPT</key-type-description></key><key><key-id>4</key-id></key>)"
        R"(<key><key-id></key-id></key></message></injected-keys>)");
  K_hash_dict_t* info = K_hash_dict_create(4, 0);
  // Slot 4 has no description and is reported as "Unknown key", while the key with an empty id is
  // left out.
  EXPECT_TRUE(key_slots(d.doc, info));
  EXPECT_EQ(entries(info), (std::map<std::string, std::string>{{"key_slot_1", "DUKPT"},
                                                               {"key_slot_4", "Unknown key"}}));
  // Cleared so that the count of 0 below shows the failed reply added nothing, although it lists a
  // key in slot 1.
  K_hash_dict_clear(info);
  Doc failed(
      R"(<injected-keys><result>1</result><message><key><key-id>1</key-id></key></message></injected-keys>)");
  EXPECT_FALSE(key_slots(failed.doc, info));
  EXPECT_EQ(K_hash_dict_count(info), 0u);
  K_hash_dict_destroy(info);
}

TEST(EpeLoadId, FoundInEitherCase) {
  Doc written(R"(<EMV_CONF><Halvani><loadid>L42</loadid></Halvani></EMV_CONF>)");
  Doc lower(R"(<EMV_CONF><halvani><loadid>L7</loadid></halvani></EMV_CONF>)");
  Doc none(R"(<EMV_CONF/>)");
  // The load writes the element as Halvani, but files with the lower-case name have to be
  // recognised too. Without the element the id is empty.
  EXPECT_EQ(load_id(written.doc), "L42");
  EXPECT_EQ(load_id(lower.doc), "L7");
  EXPECT_EQ(load_id(none.doc), "");
}

TEST(EpeFileToXml, ChecksInOrder) {
  const std::string xml = "<?xml version=\"1.0\"?><a/>";
  const auto* x = reinterpret_cast<const uint8_t*>(xml.data());
  // Each failing row passes the checks that come before its own, so the messages also pin the
  // order: data, length, type given, type binary, XML start, parsing. An empty path is reported as
  // "missing file".
  struct Case {
    const char* name;
    const char* path;
    const uint8_t* data;
    size_t len;
    bool has_ctype;
    int ctype;
    const char* why;  // null: a document
  } const kCases[] = {
      {"no data", "f.xml", nullptr, 0, true, kBinary, "file data missing (file: f.xml)"},
      {"no length", "", x, 0, true, kBinary, "file data length missing (file: missing file)"},
      {"no type", "f.xml", x, xml.size(), false, 0, "file data content type missing (file: f.xml)"},
      {"xml type", "f.xml", x, xml.size(), true, kXml,
       "invalid content type of text/xml (file: f.xml)"},
      {"type 9", "f.xml", x, xml.size(), true, 9, "invalid content type of unknown (file: f.xml)"},
      {"short", "f.xml", x, 5, true, kBinary, "file is not XML (file: f.xml)"},
      {"not xml", "f.xml", reinterpret_cast<const uint8_t*>("hello world"), 11, true, kBinary,
       "file is not XML (file: f.xml)"},
      {"good", "f.xml", x, xml.size(), true, kBinary, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string why;
    // The "short" row passes just the five bytes "<?xml", which is too little to be accepted as
    // XML even though they match the start of a declaration. text/xml is refused because only the
    // binary type is accepted for a file.
    K_xml_doc_t* doc = file_to_xml(c.path, c.data, c.len, c.has_ctype, c.ctype, &why);
    if (c.why == nullptr) {
      EXPECT_NE(doc, nullptr) << why;
    } else {
      EXPECT_EQ(doc, nullptr);
      EXPECT_EQ(why, c.why);
    }
    K_xml_doc_destroy(doc);
  }
  std::string why;
  // The unclosed element gets past the check of the first bytes and fails in the parser. Only the
  // start of the message is compared, as the rest comes from the parser.
  const std::string broken = "<?xml version=\"1.0\"?><a>";
  EXPECT_EQ(file_to_xml("f", reinterpret_cast<const uint8_t*>(broken.data()), broken.size(), true,
                        kBinary, &why),
            nullptr);
  EXPECT_EQ(why.rfind("failed to parse XML doc (", 0), 0u) << why;
}

TEST(EpeDisplay, TextsForTheTerminal) {
  // Each word gets a capital, and PIN, OK, POS and EBT go to full capitals even with punctuation
  // after them. The quotes are part of the result.
  EXPECT_EQ(strdup_nice("enter your PIN, ok?"), "\"Enter Your PIN, OK?\"");
  EXPECT_EQ(strdup_nice("pinpad pos ebt"), "\"Pinpad POS EBT\"");
  // The amount is in cents. Zero gives a quoted blank, not "$0.00".
  EXPECT_EQ(dollar_amount(1234), "\"$12.34\"");
  EXPECT_EQ(dollar_amount(5), "\"$0.05\"");
  EXPECT_EQ(dollar_amount(0), "\" \"");
  // The last six lines are kept, so of seven the oldest goes, together with its \r\n.
  EXPECT_EQ(trim_lines_max("1\r\n2\n3\n4\n5\n6\n7"), "2\n3\n4\n5\n6\n7");
  EXPECT_EQ(trim_lines_max("one"), "one");
}

TEST(EpeScreens, VariablesOfThePoleTheMessageAndTheMenu) {
  // Pairs are compared in order. Message goes through the same capitals and quotes as strdup_nice,
  // while TCMsg is passed on as it is.
  EXPECT_EQ(pole_variables("coffee", "Thanks"), (Pairs{{"Message", "\"Coffee\""},
                                                       {"TCMsg", "Thanks"},
                                                       {"DisplayTrans", "0"},
                                                       {"Btn1", ""},
                                                       {"Btn2", ""}}));
  // With no message the second text is left empty too, even though one was given.
  EXPECT_EQ(pole_variables("", "Thanks")[1], (std::pair<std::string, std::string>{"TCMsg", ""}));
  EXPECT_EQ(display_variables(false, "Hi", "pole"),
            (Pairs{{"Message", "Hi"}, {"DisplayTrans", "0"}}));
  // On a pole display the new text goes to TCMsg and the pole's own text stays in Message. With
  // false, as above, the text takes Message and the pole text is not used.
  EXPECT_EQ(display_variables(true, "Hi", "pole"), (Pairs{{"TCMsg", "Hi"},
                                                          {"Message", "pole"},
                                                          {"Btn1", ""},
                                                          {"Btn2", ""},
                                                          {"DisplayTrans", "0"}}));
  std::string list;
  char bad = 0;
  size_t at = 0;
  // Every entry is followed by a comma, the last one too.
  ASSERT_TRUE(menu_list({"red wine", "ok"}, &list, &bad, &at));
  EXPECT_EQ(list, "\"Red Wine\",\"OK\",");
  // A comma inside a choice would split it in two on the terminal, so the list is refused, with
  // the character and the index of the choice, 1, for the error text.
  EXPECT_FALSE(menu_list({"a", "b,c"}, &list, &bad, &at));
  EXPECT_EQ(bad, ',');
  EXPECT_EQ(at, 1u);
}

TEST(EpeMask, CardDataAndSecretsNeverReachADump) {
  for (const char* k : {"Track2Data", "cnum", "CVV", "expd", "password", "Emv.Tag.5A",
                        "Emv.Tag.Encrypted.57", "9F1F", "encryptedpin"}) {
    SCOPED_TRACE(k);
    // A masked value shows its length alone. Tags are masked with the Emv.Tag. prefix, with the
    // Encrypted prefix, or bare, as 9F1F is here.
    EXPECT_EQ(dump_value(k, "4761739001010010"), "<16 bytes>");
  }
  EXPECT_EQ(dump_value("Emv.Tag.9F02", "000000001000"), "000000001000");
}

TEST(EpeStatus, TextsAndResultsByInterface) {
  // The event decides which interface a failure is blamed on: contactless events give
  // FAILURE_CLESS, StartEMV gives FAILURE_ICC, and others a generic failure. Code 11 changes its
  // text with the event as well. Code 85 depends on the key flag: CANCELLED with it, a missing PIN
  // key without it.
  struct Case {
    const char* status;
    const char* event;
    bool key;
    const char* text;
    KD_result_t result;
  } const kCases[] = {
      {"", "CLEMV", false, "status code was missing", KD_RESULT_FAILURE_CLESS},
      {"x1", "StartEMV", false, "status code was invalid (not an integer)", KD_RESULT_FAILURE_ICC},
      {"0", "", false, "success", KD_RESULT_SUCCESS},
      {"1", "Other", false, "generic error", KD_RESULT_GENERICFAIL},
      {"11", "ContinueEMV", false, "unsupported card", KD_RESULT_UNSUPPORTEDCARD},
      {"11", "MOBILE CLESS", false, "non-EMV card not allowed for tap", KD_RESULT_FAILURE_CLESS},
      {"66", "", false, "EMV_CONF.XML or EMV_CAPK.XML formatted incorrectly or corrupted",
       KD_RESULT_DEVICENOTLOADED},
      {"84", "", false, "TIMEOUT", KD_RESULT_TIMEOUT},
      {"85", "", true, "CANCELLED", KD_RESULT_CANCEL},
      {"85", "", false, "No PIN key loaded in device", KD_RESULT_DEVICE_ERROR},
      {"130", "StartEMV", false, "go online (ARQC)", KD_RESULT_SUCCESS},
      {"140", "", false, "card declined / advice required / bad data returned (AAC)",
       KD_RESULT_CARDDECLINE},
      {"999", "CLMSD", false, "unrecognized error code", KD_RESULT_FAILURE_CLESS},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.status) + "/" + c.event);
    // Starting from NONE shows that the call sets a result in each row.
    KD_result_t r = KD_RESULT_NONE;
    EXPECT_STREQ(stat_to_msg(c.status, c.event, c.key, &r), c.text);
    EXPECT_EQ(r, c.result);
  }
}

TEST(EpeProfile, PlatformVersionRules) {
  // Parts compare as numbers, not text: 2.12.0 is above 2.8, which already has the new layout,
  // while 2.7.9 has not. expresspay4 is off at 2.12.0 and on at 2.13.1. A version may have two
  // parts.
  struct Case {
    const char* version;
    bool new_layout;
    bool expresspay4;
  } const kCases[] = {
      {"2.12.0", true, false}, {"2.13.1", true, true}, {"2.7.9", false, false},
      {"3.0", true, true},     {"2.8", true, false},   {"1.99.99", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.version);
    Version v;
    ASSERT_TRUE(parse_version(c.version, &v));
    const PlatformRules r = platform_rules(v);
    EXPECT_EQ(r.new_layout, c.new_layout);
    EXPECT_EQ(r.expresspay4, c.expresspay4);
  }
  Version v;
  EXPECT_FALSE(parse_version("2..1", &v));
  EXPECT_FALSE(parse_version("", &v));
  EXPECT_FALSE(parse_version("2.x", &v));
  ASSERT_TRUE(parse_version("1.19.0", &v));
  EXPECT_FALSE(can_pretty_pole(v));
  ASSERT_TRUE(parse_version("1.20.0", &v));
  EXPECT_TRUE(can_pretty_pole(v));
  // The major number goes first: 2.0.0 qualifies although its minor number is below the 20 of
  // 1.20.0.
  ASSERT_TRUE(parse_version("2.0.0", &v));
  EXPECT_TRUE(can_pretty_pole(v));
}

TEST(EpeProfile, ModelsTextsCapsAndFolders) {
  EXPECT_EQ(model_from_family("luxe8000"), Model::kLuxe8000);
  EXPECT_EQ(model_from_family("LUXE9000"), Model::kUnknown);
  EXPECT_STREQ(model_text(Model::kLuxe6000, Build::kProduction), "LUXE6000 (prod)");
  EXPECT_STREQ(model_text(Model::kLuxe8000, Build::kDevelopment), "LUXE8000 (dev)");
  // An unknown build drops the suffix, but an unknown model hides the build as well.
  EXPECT_STREQ(model_text(Model::kLuxe8000, Build::kUnknown), "LUXE8000");
  EXPECT_STREQ(model_text(Model::kUnknown, Build::kProduction), "Unknown");
  EXPECT_EQ(caps(Model::kLuxe6000), 0xFFF387u);
  // The two masks differ in one bit, 0x100000.
  EXPECT_EQ(caps(Model::kLuxe8000), 0xEFF387u);  // no PRINT bit
  EXPECT_EQ(caps(Model::kUnknown), 0u);
  EXPECT_EQ(files_dir(false, Model::kLuxe6000), "Stock62/files/");
  EXPECT_EQ(files_dir(false, Model::kLuxe8000), "Stock/files/");
  EXPECT_EQ(files_dir(true, Model::kLuxe8000), "pinpad/files/");
  // In the new layout the page name gets the prefix stock_ and the folder no longer depends on the
  // model as it does in the old one.
  EXPECT_EQ(page_path(true, Model::kLuxe6000, "Welcome"), "pinpad/stock_Welcome.html");
  EXPECT_EQ(page_path(false, Model::kLuxe6000, "Menu"), "Stock62/Menu.html");
  EXPECT_EQ(page_path(false, Model::kLuxe8000, "Menu"), "Stock/Menu.html");
}

TEST(EpeProfile, StockApplicationsOnlyBeforeTheNewLayout) {
  std::vector<std::string> old6000;
  std::vector<std::string> new6000;
  std::vector<std::string> old8000;
  // The names are collected in table order, so the comparisons below fix that order too. The extra
  // application before the new layout has the same name as the folder files_dir returns for the
  // model: Stock62 or Stock.
  for (const AppRow& a : required_apps()) {
    if (app_required(a, Model::kLuxe6000, false)) old6000.push_back(a.name);
    if (app_required(a, Model::kLuxe6000, true)) new6000.push_back(a.name);
    if (app_required(a, Model::kLuxe8000, false)) old8000.push_back(a.name);
  }
  EXPECT_EQ(old6000, (std::vector<std::string>{"desktop", "payment", "pinpad", "Stock62"}));
  EXPECT_EQ(new6000, (std::vector<std::string>{"desktop", "payment", "pinpad"}));
  EXPECT_EQ(old8000, (std::vector<std::string>{"desktop", "payment", "pinpad", "Stock"}));
}

TEST(EpeProfile, LoasAreTheThreeRows) {
  // The first column holds the ids a load record may name: make_load uses 1C, and the load test's
  // 5C has no row. The text is compared whole, so a changed capability or a missing final newline
  // fails.
  EXPECT_STREQ(kLoas,
               "id,termtype,termcaps,addltermcaps,pinbypass\n1C,22,E0F8C8,F000F0A001,yes\n"
               "3C,22,E008C8,6000F0A001,yes\n4C,22,E028C8,F000F0A001,yes\n");
}

}  // namespace
}  // namespace kd::epe
