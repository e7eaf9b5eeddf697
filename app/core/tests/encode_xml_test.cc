/*
 * Checks the XML envelope in both directions. A parsed document gives a dictionary, and its
 * comm_state_t keeps the root word and the identifier. The writer builds the reply envelope from
 * these two, so the tests parse a request first or set the kind by hand. Replies are read back as
 * HTTP and then queried by XPath, which keeps the checks independent of the layout of the text.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/encode/encode.h"
#include "encode_testing.h"

namespace {

using enc_test::Buf;
using enc_test::Dict;
using enc_test::Pairs;
using enc_test::Xml;

// One message serves three faults: no Trans element, more than one, and a root that is not a known
// envelope.
constexpr char kNoTrans[] =
    "Zero or Multiple XML transactions detected! Only one XML transaction is allowed";

// Gives back an empty handle when the text does not parse. The failed expectation does not stop
// the test, so callers assert the handle before using it.
Xml xml_of(const std::string& text) {
  char err[200] = "";
  Xml doc(K_xml_parse(text.data(), text.size(), err, sizeof err));
  EXPECT_TRUE(doc) << err;
  return doc;
}

struct XmlCase {
  const char* name;
  std::string doc;
  int rc;
  // The root name without its Trans ending, so PaymentTrans gives Payment. It comes back in one
  // fixed spelling even when the document uses another case.
  std::string root;
  std::string id;
  Pairs pairs;
  std::string error;
};

TEST(XmlParse, EnvelopesAndTheirFaults) {
  // Blanks and line breaks around a value are trimmed, so the padded amount gives 12.50. Empty,
  // nested and mixed children yield no pair, while CDATA counts as text. The root word depends on
  // how far the parse got: it is set for two Trans elements or a missing identifier, but stays
  // empty when no Trans is found.
  const XmlCase cases[] = {
      {"payment envelope",
       "<PaymentTrans><Trans identifier=\"A1\"><h_action>txnrequest</h_action>"
       "<h_amount>\n  12.50  \n</h_amount></Trans></PaymentTrans>",
       COMM_PARSE_COMPLETE,
       "Payment",
       "A1",
       {{"h_action", "txnrequest"}, {"h_amount", "12.50"}},
       ""},
      {"kelvara envelope, names in other case",
       "<kelvaratrans><TRANS identifier=\"k\"><a>1</a></TRANS></kelvaratrans>",
       COMM_PARSE_COMPLETE,
       "Kelvara",
       "k",
       {{"a", "1"}},
       ""},
      {"only text-only children are pairs",
       "<PaymentTrans><Trans identifier=\"A\"><a>1</a><empty/><nested><x>2</x></nested>"
       "<mixed>t<b/></mixed><!-- c --><c><![CDATA[<raw>]]></c></Trans></PaymentTrans>",
       COMM_PARSE_COMPLETE,
       "Payment",
       "A",
       {{"a", "1"}, {"c", "<raw>"}},
       ""},
      {"two Trans elements",
       "<PaymentTrans><Trans identifier=\"1\"/><Trans identifier=\"2\"/></PaymentTrans>",
       COMM_PARSE_ERROR,
       "Payment",
       "",
       {},
       kNoTrans},
      {"no Trans element",
       "<PaymentTrans><Other/></PaymentTrans>",
       COMM_PARSE_ERROR,
       "",
       "",
       {},
       kNoTrans},
      {"another root",
       "<Trans identifier=\"1\"><a>1</a></Trans>",
       COMM_PARSE_ERROR,
       "",
       "",
       {},
       kNoTrans},
      {"missing identifier",
       "<PaymentTrans><Trans><a>1</a></Trans></PaymentTrans>",
       COMM_PARSE_ERROR,
       "Payment",
       "",
       {},
       "XML transaction missing identifier"},
      {"empty identifier",
       "<PaymentTrans><Trans identifier=\"\"/></PaymentTrans>",
       COMM_PARSE_ERROR,
       "Payment",
       "",
       {},
       "XML transaction missing identifier"},
  };
  for (const XmlCase& c : cases) {
    SCOPED_TRACE(c.name);
    Xml doc = xml_of(c.doc);
    ASSERT_TRUE(doc);
    Dict req = enc_test::request_dict();
    comm_state_t comm;
    char err[200] = "";
    EXPECT_EQ(comm_parse_xml(doc.get(), req.get(), &comm, err, sizeof err), c.rc);
    EXPECT_EQ(comm.kind, COMM_TYPE_XML);
    EXPECT_EQ(std::string(comm.root), c.root);
    EXPECT_EQ(comm.id, c.id);
    EXPECT_EQ(enc_test::pairs_of(req.get()), c.pairs);
    EXPECT_EQ(std::string(err), c.error);
  }
}

// The reply read back: HTTP 200, XML content type, and the document's elements.
struct XmlReply {
  enc_test::Msg http;
  Xml doc;
};

// Returns a reply with an empty doc when the HTTP message or its body does not parse, so callers
// assert doc first. Searching with rfind from position 0 tests that the body starts with the XML
// declaration.
XmlReply read_reply(const K_buf_t* out) {
  XmlReply r;
  r.http = enc_test::response_of(out);
  if (!r.http) return r;
  EXPECT_EQ(K_http_msg_status(r.http.get()), 200);
  EXPECT_EQ(enc_test::header_of(r.http.get(), "Content-Type"), "application/xml; charset=utf-8");
  std::string body = enc_test::body_of(r.http.get());
  EXPECT_EQ(body.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << body;
  r.doc = xml_of(body);
  return r;
}

std::string value(const XmlReply& r, const char* path) {
  const char* v = r.doc ? K_xml_xpath_value(K_xml_doc_node(r.doc.get()), path, 0) : nullptr;
  return v ? v : "<none>";
}

// Needs a parsed document, unlike value, which accepts an empty one. The node set belongs to the
// caller and is destroyed here.
size_t count(const XmlReply& r, const char* path) {
  K_xml_nodeset_t* set = K_xml_xpath(K_xml_doc_node(r.doc.get()), path, 0, nullptr, 0);
  size_t n = K_xml_nodeset_count(set);
  K_xml_nodeset_destroy(set);
  return n;
}

TEST(XmlWrite, ReplyEnvelopeEchoesRootAndIdentifier) {
  Xml doc = xml_of(
      "<PaymentTrans><Trans identifier=\"A1\"><h_action>hello</h_action></Trans>"
      "</PaymentTrans>");
  Dict req = enc_test::request_dict();
  comm_state_t comm;
  ASSERT_EQ(comm_parse_xml(doc.get(), req.get(), &comm, nullptr, 0), COMM_PARSE_COMPLETE);
  Dict reply = enc_test::dict_of(
      {{"h_errorcode", "INVALID_PARAM"}, {"code", "DENY"}, {"verbiage", "bye <&> \"q\""}});
  Buf out(K_buf_create(0));
  ASSERT_TRUE(comm_write_io_encoded(out.get(), &comm, reply.get(), nullptr, 0));
  XmlReply r = read_reply(out.get());
  ASSERT_TRUE(r.doc);
  EXPECT_STREQ(K_xml_node_name(K_xml_doc_element(r.doc.get())), "PaymentResp");
  // The positions in the paths check the order of the children: the transfer status comes first
  // and the element with the identifier second. The status is SUCCESS although the transaction
  // itself was denied.
  EXPECT_EQ(value(r, "/PaymentResp/*[1]/@code"), "SUCCESS");
  EXPECT_EQ(count(r, "/PaymentResp/DataTransferStatus"), 1u);
  EXPECT_EQ(value(r, "/PaymentResp/*[2]/@identifier"), "A1");
  EXPECT_EQ(count(r, "/PaymentResp/Resp/*"), 3u);
  EXPECT_EQ(value(r, "/PaymentResp/Resp/*[1]"), "INVALID_PARAM");
  EXPECT_EQ(value(r, "/PaymentResp/Resp/code"), "DENY");
  EXPECT_EQ(value(r, "/PaymentResp/Resp/verbiage"), "bye <&> \"q\"");
}

TEST(XmlWrite, RefusedDocumentWithoutRootWordAndCsvReport) {
  Xml doc = xml_of("<PaymentTrans><Other/></PaymentTrans>");
  Dict req = enc_test::request_dict();
  comm_state_t comm;
  ASSERT_EQ(comm_parse_xml(doc.get(), req.get(), &comm, nullptr, 0), COMM_PARSE_ERROR);
  Buf out(K_buf_create(0));
  // The length is 4 + 4 = 8 bytes, two lines with their line ends. The refused parse left comm
  // without a root word or identifier, yet a reply can still be written from it.
  ASSERT_TRUE(comm_write_io_xml_csv(out.get(), &comm, "a,b\n1,2\n", 8));
  XmlReply r = read_reply(out.get());
  ASSERT_TRUE(r.doc);
  EXPECT_STREQ(K_xml_node_name(K_xml_doc_element(r.doc.get())), "Resp");
  EXPECT_EQ(value(r, "/Resp/Resp/@identifier"), "");
  EXPECT_EQ(value(r, "/Resp/Resp/code"), "SUCCESS");
  EXPECT_EQ(value(r, "/Resp/Resp/DataBlock"), "a,b\n1,2\n");
}

TEST(XmlWrite, KeyThatIsNoElementNameWritesNothing) {
  comm_state_t comm;
  comm.kind = COMM_TYPE_XML;
  // The blank in "bad key" makes it unusable as an element name. The valid code pair stands before
  // it, so the empty buffer shows that the writer does not leave a partial reply.
  Dict reply = enc_test::dict_of({{"code", "DENY"}, {"bad key", "x"}});
  Buf out(K_buf_create(0));
  EXPECT_FALSE(comm_write_io_xml_kvs(out.get(), &comm, reply.get()));
  EXPECT_EQ(K_buf_len(out.get()), 0u);
}

}  // namespace
