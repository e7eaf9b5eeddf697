/*
 * Checks how a JSON request becomes a flat dictionary of keys and values, and how a reply is
 * wrapped in JSON again. The text is parsed into a tree first, and comm_parse_json then fills the
 * dictionary and a comm_state_t. That state links the two directions: the root and id noted in it
 * name the envelope of the reply, so it has to be filled, by a parse or by hand, before anything
 * is written. Replies are taken out of their HTTP framing and compared as canonical JSON text.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/encode/encode.h"
#include "encode_testing.h"

namespace {

using enc_test::Buf;
using enc_test::Dict;
using enc_test::Json;
using enc_test::Pairs;

// Bad text is recorded as a test failure but does not end the test, and the caller gets a null
// document. The table test therefore asserts the document before using it.
Json json_of(const std::string& text) {
  char err[200] = "";
  Json j(K_json_parse(text.data(), text.size(), err, sizeof err, nullptr, nullptr));
  EXPECT_TRUE(j) << err;
  return j;
}

// `root` and `id` are expected for failures too and show how far the parser got: with two
// transactions under PaymentTrans the root is already "Payment" while the id is still empty.
struct JsonCase {
  const char* name;
  std::string doc;
  int rc;
  std::string root;
  std::string id;
  Pairs pairs;
  std::string error;
};

// The root is matched in any letter case but stored in one spelling without "Trans":
// "KELVARATRANS" gives "Kelvara". Values end up as text: 12.50 keeps its last zero, null becomes
// "", and a nested object stays as compact JSON. Both levels need exactly one member, so an empty
// object gets the same message as two members.
TEST(JsonParse, EnvelopesAndTheirFaults) {
  const JsonCase cases[] = {
      {"payment envelope",
       R"({"PaymentTrans":{"A1":{"h_action":"hello","h_amount":"1.00"}}})",
       COMM_PARSE_COMPLETE,
       "Payment",
       "A1",
       {{"h_action", "hello"}, {"h_amount", "1.00"}},
       ""},
      {"root name in lower case",
       R"({"paymenttrans":{"A1":{"h_action":"ping"}}})",
       COMM_PARSE_COMPLETE,
       "Payment",
       "A1",
       {{"h_action", "ping"}},
       ""},
      {"kelvara envelope",
       R"({"KELVARATRANS":{"x":{}}})",
       COMM_PARSE_COMPLETE,
       "Kelvara",
       "x",
       {},
       ""},
      {"values that are not strings",
       R"({"PaymentTrans":{"1":{"n":12.50,"i":-3,"t":true,"z":null,"o":{"a":[1,"b"]}}}})",
       COMM_PARSE_COMPLETE,
       "Payment",
       "1",
       {{"n", "12.50"}, {"i", "-3"}, {"t", "true"}, {"z", ""}, {"o", R"({"a":[1,"b"]})"}},
       ""},
      {"top value an array",
       R"([{"PaymentTrans":{}}])",
       COMM_PARSE_ERROR,
       "",
       "",
       {},
       "JSON container must be Object"},
      {"empty object",
       "{}",
       COMM_PARSE_ERROR,
       "",
       "",
       {},
       "Multiple top level JSON transactions detected! Only one top level JSON transaction is "
       "allowed"},
      {"two top members",
       R"({"PaymentTrans":{"a":{}},"KelvaraTrans":{"b":{}}})",
       COMM_PARSE_ERROR,
       "",
       "",
       {},
       "Multiple top level JSON transactions detected! Only one top level JSON transaction is "
       "allowed"},
      {"root named Trans",
       R"({"Trans":{"A1":{}}})",
       COMM_PARSE_ERROR,
       "",
       "",
       {},
       "Missing PaymentTrans in JSON message"},
      {"transaction data not an object",
       R"({"KelvaraTrans":["A1"]})",
       COMM_PARSE_ERROR,
       "Kelvara",
       "",
       {},
       "Transaction data within KelvaraTrans must be an object"},
      {"two transactions",
       R"({"PaymentTrans":{"A1":{},"A2":{}}})",
       COMM_PARSE_ERROR,
       "Payment",
       "",
       {},
       "Multiple JSON transactions detected! Only one JSON transaction is allowed"},
      {"no transaction",
       R"({"PaymentTrans":{}})",
       COMM_PARSE_ERROR,
       "Payment",
       "",
       {},
       "Multiple JSON transactions detected! Only one JSON transaction is allowed"},
      {"empty identifier",
       R"({"PaymentTrans":{"":{"a":"1"}}})",
       COMM_PARSE_ERROR,
       "Payment",
       "",
       {},
       "JSON transaction missing identifier"},
  };
  for (const JsonCase& c : cases) {
    SCOPED_TRACE(c.name);
    Json doc = json_of(c.doc);
    ASSERT_TRUE(doc);
    // The dictionary and the state are new for each row, so nothing from an earlier row can
    // satisfy a check.
    Dict req = enc_test::request_dict();
    comm_state_t comm;
    char err[200] = "";
    EXPECT_EQ(comm_parse_json(doc.get(), req.get(), &comm, err, sizeof err), c.rc);
    EXPECT_EQ(comm.kind, COMM_TYPE_JSON);
    EXPECT_EQ(std::string(comm.root), c.root);
    EXPECT_EQ(comm.id, c.id);
    EXPECT_EQ(enc_test::pairs_of(req.get()), c.pairs);
    EXPECT_EQ(std::string(err), c.error);
  }
}

// The reply's HTTP framing, and its body in compact form.
std::string reply_body(const K_buf_t* out) {
  enc_test::Msg http = enc_test::response_of(out);
  // Returns a marker in place of reading through a null message, so the caller's comparison fails
  // with a readable text.
  if (!http) return "<no response>";
  EXPECT_EQ(K_http_msg_status(http.get()), 200);
  EXPECT_EQ(enc_test::header_of(http.get(), "Content-Type"), "application/json; charset=utf-8");
  return enc_test::body_of(http.get());
}

// The reply goes back under the names of the request: root "Payment" gives "PaymentResp", and the
// id "A1" becomes the key of the reply's object.
TEST(JsonWrite, ReplyEnvelopeOfTheHelloRequest) {
  Json doc = json_of(R"({"PaymentTrans":{"A1":{"h_action":"hello"}}})");
  Dict req = enc_test::request_dict();
  comm_state_t comm;
  // The error text is optional: a null buffer with size 0 is passed when only the return code
  // matters.
  ASSERT_EQ(comm_parse_json(doc.get(), req.get(), &comm, nullptr, 0), COMM_PARSE_COMPLETE);
  Dict reply =
      enc_test::dict_of({{"h_errorcode", "INVALID_PARAM"}, {"code", "DENY"}, {"verbiage", "bye"}});
  Buf out(K_buf_create(0));
  ASSERT_TRUE(comm_write_io_encoded(out.get(), &comm, reply.get(), nullptr, 0));
  // Compared as compact text, so member order counts: DataTransferStatus comes first.
  EXPECT_EQ(enc_test::json_canon(reply_body(out.get())),
            enc_test::json_canon(R"({"PaymentResp":{"DataTransferStatus":{"code":"SUCCESS"},
                "A1":{"h_errorcode":"INVALID_PARAM","code":"DENY","verbiage":"bye"}}})"));
}

// The parse fails before a root or id is known, yet the same state is used to answer. The envelope
// then falls back to a bare "Resp" and the id "1"; the "A1" in the refused text is not picked up.
TEST(JsonWrite, RefusedBeforeTheRootAnswersUnderResp) {
  Json doc = json_of(R"({"Trans":{"A1":{}}})");
  Dict req = enc_test::request_dict();
  comm_state_t comm;
  ASSERT_EQ(comm_parse_json(doc.get(), req.get(), &comm, nullptr, 0), COMM_PARSE_ERROR);
  Dict reply = enc_test::dict_of({{"h_errorcode", "INVALID_USE"},
                                  {"code", "DENY"},
                                  {"verbiage", "Missing PaymentTrans in JSON message"}});
  Buf out(K_buf_create(0));
  ASSERT_TRUE(comm_write_io_json_kvs(out.get(), &comm, reply.get()));
  EXPECT_EQ(enc_test::json_canon(reply_body(out.get())),
            enc_test::json_canon(R"({"Resp":{"DataTransferStatus":{"code":"SUCCESS"},
                "1":{"h_errorcode":"INVALID_USE","code":"DENY",
                     "verbiage":"Missing PaymentTrans in JSON message"}}})"));
}

// No request is parsed here, so the three fields that the writer needs are set by hand.
TEST(JsonWrite, CsvReportHasDataBlockNextToCode) {
  comm_state_t comm;
  comm.kind = COMM_TYPE_JSON;
  comm.id = "R7";
  std::snprintf(comm.root, sizeof comm.root, "Kelvara");
  // Holds quotes and CR LF on purpose: the writer must escape them. The expected text is a raw
  // string, so its \r\n and \" are JSON escapes and not characters of the C++ literal.
  const std::string csv = "ttid,amount\r\n1,\"2,50\"\r\n";
  Buf out(K_buf_create(0));
  // With no reply dictionary and a data block given, the writer adds the "SUCCESS" code itself.
  ASSERT_TRUE(comm_write_io_encoded(out.get(), &comm, nullptr, csv.data(), csv.size()));
  EXPECT_EQ(enc_test::json_canon(reply_body(out.get())),
            enc_test::json_canon(R"({"KelvaraResp":{"DataTransferStatus":{"code":"SUCCESS"},
                "R7":{"code":"SUCCESS","DataBlock":"ttid,amount\r\n1,\"2,50\"\r\n"}}})"));
}

}  // namespace
