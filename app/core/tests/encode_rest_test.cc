/*
 * Checks REST traffic as HTTP text in both directions. A request built from literal text is parsed
 * into a dictionary and a comm_state_t, and both are compared with the expected values. Replies
 * are written from a comm_state_t and a dictionary or CSV text into a buffer, which is parsed back
 * as HTTP or compared byte for byte. The comm_state_t links the two directions: its kind and
 * http_code, set by the parser or by the test, decide the form and status of the reply.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/encode/encode.h"
#include "core/rest/rest.h"
#include "encode_testing.h"

namespace {

using enc_test::Buf;
using enc_test::Dict;
using enc_test::Msg;
using enc_test::Pairs;

// "user:pass" in Base64.
constexpr char kBasic[] = "Authorization: Basic dXNlcjpwYXNz\r\n";

// The pairs come out in a fixed order: credentials from the Authorization field, the JSON body
// with its key in lower case, the action found from the route, the signing fields, the user agent.
// The three signing fields are spelled in different cases and still match, while X-auth-other
// yields no pair.
TEST(RestParse, RequestGetsSigningKeysUserAgentAndRouteKeys) {
  // Content-Length covers 17 bytes of JSON and the three blanks after it, 17 + 3 = 20. An edit to
  // the body must change this number too, since request_of expects the whole text to be used.
  Msg http = enc_test::request_of(
      std::string("POST /api/v1/transaction/request HTTP/1.1\r\nHost: x\r\n") + kBasic +
      "X-Auth-Sequence: 7\r\nX-auth-timestamp: 1700000000\r\nx-auth-hmacsha256: ab12\r\n"
      "X-auth-other: dropped\r\nUser-Agent: pos/1.0\r\n"
      "Content-Type: application/json\r\nContent-Length: 20\r\n\r\n{\"Amount\":\"1.00\"}   ");
  ASSERT_TRUE(http);
  const Pairs want = {{"username", "user"},         {"password", "pass"},
                      {"amount", "1.00"},           {"h_action", "txnrequest"},
                      {"h_req_sequence", "7"},      {"h_req_timestamp", "1700000000"},
                      {"h_req_hmacsha256", "ab12"}, {"h_user_agent", "pos/1.0"}};
  // Into the caller's dictionary, and in place of an empty one: the same pairs in the same
  // order; a dictionary that already holds pairs keeps them first.
  struct Case {
    const char* name;
    bool into;
    Pairs before;
  };
  const Case cases[] = {{"merged", false, {}},
                        {"in place of an empty one", true, {}},
                        {"into one with pairs", true, {{"amount", "9.99"}, {"kept", "1"}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dict req = enc_test::dict_of(c.before);
    comm_state_t comm;
    char err[200] = "";
    int rc = COMM_PARSE_ERROR;
    if (c.into) {
      // The callee can put another dictionary in d, so req gives up ownership first and then takes
      // whatever pointer d holds. If req kept its old pointer, a replaced dictionary could be
      // freed twice.
      K_hash_dict_t* d = req.release();
      rc = comm_parse_rest_into(http.get(), &d, &comm, err, sizeof err);
      req.reset(d);
    } else {
      rc = comm_parse_rest(http.get(), req.get(), &comm, err, sizeof err);
    }
    ASSERT_EQ(rc, COMM_PARSE_COMPLETE) << err;
    EXPECT_EQ(comm.kind, COMM_TYPE_REST);
    EXPECT_EQ(comm.http_code, 200);
    EXPECT_STREQ(comm.text, "POST -> '/api/v1/transaction/request'");
    Pairs expected = want;
    // A key already present takes the new value but keeps its place: amount goes from 9.99 to 1.00
    // and stays first, kept follows untouched, and the other seven pairs of want are appended,
    // nine in all.
    if (!c.before.empty()) {
      expected = {{"amount", "1.00"}, {"kept", "1"}};
      for (const auto& p : want)
        if (p.first != "amount") expected.push_back(p);
    }
    EXPECT_EQ(enc_test::pairs_of(req.get()), expected);
  }
}

// A POST to a route that needs credentials, sent without them, answered as the connection
// reader answers a refused request.
TEST(RestParse, UnauthenticatedPostIsAnswered401WithWwwAuthenticate) {
  Msg request = enc_test::request_of("POST /api/v1/transaction/request HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(request);
  Dict req = enc_test::request_dict();
  comm_state_t comm;
  char err[200] = "";
  ASSERT_EQ(comm_parse_rest(request.get(), req.get(), &comm, err, sizeof err), COMM_PARSE_ERROR);
  EXPECT_STREQ(err, "Authentication data not present");
  EXPECT_EQ(comm.http_code, 401);
  EXPECT_STREQ(comm.text, "POST -> '/api/v1/transaction/request': Authentication data not present");
  // A refused request leaves nothing in the dictionary, not even the h_action that its route would
  // give.
  EXPECT_EQ(K_hash_dict_count(req.get()), 0u);

  // The parser's error text becomes the verbiage, and comm goes to the writer as the parser left
  // it. The test sets neither kind nor http_code, so the 401 in the reply comes from the refused
  // parse.
  Dict reply =
      enc_test::dict_of({{"h_errorcode", "INVALID_USE"}, {"code", "DENY"}, {"verbiage", err}});
  Buf out(K_buf_create(0));
  ASSERT_TRUE(comm_write_io_encoded(out.get(), &comm, reply.get(), nullptr, 0));
  Msg http = enc_test::response_of(out.get());
  ASSERT_TRUE(http);
  EXPECT_EQ(K_http_msg_status(http.get()), 401);
  std::string auth = enc_test::header_of(http.get(), "WWW-Authenticate");
  EXPECT_EQ(auth, "Basic realm=\"Payment System Resource\"");
  EXPECT_EQ(auth.size(), 37u);
  EXPECT_EQ(enc_test::header_of(http.get(), "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(enc_test::header_of(http.get(), "Access-Control-Allow-Origin"), "<none>");
  EXPECT_EQ(enc_test::json_canon(enc_test::body_of(http.get())),
            enc_test::json_canon(R"({"h_errorcode":"INVALID_USE","code":"DENY",
                "verbiage":"Authentication data not present"})"));
}

// An http_code of 204 selects the preflight form of the reply: the status sent is 200, the type is
// text/plain and the pairs of the dictionary are left out.
TEST(RestWrite, PreflightAnswerHasTheCorsHeadersAndNoBody) {
  comm_state_t comm;
  comm.kind = COMM_TYPE_REST;
  comm.http_code = 204;
  Dict reply = enc_test::dict_of({{"h_errorcode", "SUCCESS"}, {"code", "SUCCESS"}});
  Buf out(K_buf_create(0));
  ASSERT_TRUE(comm_write_io_encoded(out.get(), &comm, reply.get(), nullptr, 0));
  Msg http = enc_test::response_of(out.get());
  ASSERT_TRUE(http);
  EXPECT_EQ(K_http_msg_status(http.get()), 200);
  EXPECT_EQ(enc_test::header_of(http.get(), "Content-Type"), "text/plain");
  EXPECT_EQ(enc_test::header_of(http.get(), "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(enc_test::header_of(http.get(), "Access-Control-Allow-Headers"),
            "X-API-KEY, X-API-KEY-ID, Authorization, Content-Type");
  EXPECT_EQ(enc_test::header_of(http.get(), "Access-Control-Max-Age"), "86400");
  EXPECT_EQ(enc_test::header_of(http.get(), "Access-Control-Allow-Methods"),
            "OPTIONS, GET, HEAD, POST, PUT, DELETE, PATCH");
  EXPECT_EQ(enc_test::body_of(http.get()), "");
}

// The h_user_agent pair steers the writer and is not content: it turns into the allow-origin field
// and is absent from the JSON body.
TEST(RestWrite, UserAgentMarkerBecomesAllowOriginAndStatusDefaults) {
  struct Case {
    int http_code;
    int status;
  };
  // The codes 200 and 404 pass through unchanged, while 0 goes out as 400. The 400 and 404 replies
  // also show that an error status alone does not bring a WWW-Authenticate field.
  for (Case c : {Case{200, 200}, Case{0, 400}, Case{404, 404}}) {
    SCOPED_TRACE(c.http_code);
    comm_state_t comm;
    comm.kind = COMM_TYPE_REST;
    comm.http_code = c.http_code;
    Dict reply = enc_test::dict_of({{"h_errorcode", "SUCCESS"}, {"h_user_agent", " "}});
    Buf out(K_buf_create(0));
    ASSERT_TRUE(comm_write_io_rest_kvs(out.get(), &comm, reply.get()));
    Msg http = enc_test::response_of(out.get());
    ASSERT_TRUE(http);
    EXPECT_EQ(K_http_msg_status(http.get()), c.status);
    EXPECT_EQ(enc_test::header_of(http.get(), "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(enc_test::header_of(http.get(), "WWW-Authenticate"), "<none>");
    EXPECT_EQ(enc_test::json_canon(enc_test::body_of(http.get())), R"({"h_errorcode":"SUCCESS"})");
  }
}

// The reply body byte for byte: JSON's escapes, other control characters as \u00xx, UTF-8 as it
// is, and text that is not UTF-8 with its bad bytes replaced by U+FFFD.
TEST(RestWrite, ReplyTextsAreEscapedAsJsonStrings) {
  struct Case {
    const char* name;
    const char* value;
    const char* body;
  };
  // The raw strings need the j delimiter because "(linux)" ends in a parenthesis followed by a
  // quote, which would close a plain raw string. The byte 0x7f stays as it is, since JSON demands
  // escapes only below 0x20 and for the quote and backslash. The literal with 0xff is split
  // because the b after it would be read as another hex digit.
  const Case cases[] = {
      {"plain", "0.1.0 BUILD 1 (linux)",
       R"j({"h_errorcode":"SUCCESS","verbiage":"0.1.0 BUILD 1 (linux)"})j"},
      {"quote and backslash", "a\"b\\c", R"j({"h_errorcode":"SUCCESS","verbiage":"a\"b\\c"})j"},
      {"two-character escapes", "\b\f\n\r\t",
       R"j({"h_errorcode":"SUCCESS","verbiage":"\b\f\n\r\t"})j"},
      {"other control characters", "\x01\x1f\x7f",
       "{\"h_errorcode\":\"SUCCESS\",\"verbiage\":\"\\u0001\\u001f\x7f\"}"},
      {"UTF-8", "\xe2\x82\xac \xf0\x9f\x98\x80",
       "{\"h_errorcode\":\"SUCCESS\",\"verbiage\":\"\xe2\x82\xac \xf0\x9f\x98\x80\"}"},
      {"not UTF-8",
       "a\xff"
       "b",
       "{\"h_errorcode\":\"SUCCESS\",\"verbiage\":\"a\xef\xbf\xbd"
       "b\"}"},
      {"empty", "", R"j({"h_errorcode":"SUCCESS","verbiage":""})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    comm_state_t comm;
    comm.kind = COMM_TYPE_REST;
    comm.http_code = 200;
    Dict reply = enc_test::dict_of({{"h_errorcode", "SUCCESS"}, {"verbiage", c.value}});
    Buf out(K_buf_create(0));
    ASSERT_TRUE(comm_write_io_rest_kvs(out.get(), &comm, reply.get()));
    Msg http = enc_test::response_of(out.get());
    ASSERT_TRUE(http);
    // Compared without json_canon, which would parse and rewrite the text and so hide how the
    // writer escaped it.
    EXPECT_EQ(enc_test::body_of(http.get()), c.body);
  }
}

// The first CSV row supplies the member names and each later row becomes one object in report.
// Values stay strings, and the quoted 2,50 remains one field despite its comma. The code member
// comes from the writer, as no dictionary is passed.
TEST(RestWrite, CsvReportBecomesAJsonTable) {
  comm_state_t comm;
  comm.kind = COMM_TYPE_REST;
  comm.http_code = 200;
  const std::string csv = "ttid,amount\r\n1,\"2,50\"\r\n2,3.00\r\n";
  Buf out(K_buf_create(0));
  ASSERT_TRUE(comm_write_io_encoded(out.get(), &comm, nullptr, csv.data(), csv.size()));
  Msg http = enc_test::response_of(out.get());
  ASSERT_TRUE(http);
  EXPECT_EQ(enc_test::json_canon(enc_test::body_of(http.get())),
            enc_test::json_canon(R"({"code":"SUCCESS","report":[
                {"ttid":"1","amount":"2,50"},{"ttid":"2","amount":"3.00"}]})"));
}

// The whole reply as it goes on the wire: status line, the fields in order with Content-Type
// last, Content-Length, the blank line and the body.
TEST(RestWrite, ReplyBytesAreOneHttp11Response) {
  struct Case {
    const char* name;
    int http_code;
    Pairs pairs;
    const char* bytes;
  };
  // The lengths follow from the bodies: the first is 1 + 13 + 1 + 9 + 1 = 25 bytes, with
  // h_user_agent not counted, and the second is 1 + 6 + 1 + 6 + 1 = 15. A change to the pairs must
  // change them as well.
  const Case cases[] = {
      {"ok with allow origin", 200, {{"h_errorcode", "SUCCESS"}, {"h_user_agent", " "}},
       "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\n"
       "Content-Type: application/json; charset=utf-8\r\nContent-Length: 25\r\n\r\n"
       "{\"h_errorcode\":\"SUCCESS\"}"},
      {"unauthorized", 401, {{"code", "DENY"}},
       "HTTP/1.1 401 Unauthorized\r\n"
       "WWW-Authenticate: Basic realm=\"Payment System Resource\"\r\n"
       "Content-Type: application/json; charset=utf-8\r\nContent-Length: 15\r\n\r\n"
       "{\"code\":\"DENY\"}"},
      {"preflight", 204, {{"code", "SUCCESS"}},
       "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\n"
       "Access-Control-Allow-Headers: X-API-KEY, X-API-KEY-ID, Authorization, Content-Type\r\n"
       "Access-Control-Max-Age: 86400\r\n"
       "Access-Control-Allow-Methods: OPTIONS, GET, HEAD, POST, PUT, DELETE, PATCH\r\n"
       "Content-Type: text/plain\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    comm_state_t comm;
    comm.kind = COMM_TYPE_REST;
    comm.http_code = c.http_code;
    Dict reply = enc_test::dict_of(c.pairs);
    Buf out(K_buf_create(0));
    ASSERT_TRUE(comm_write_io_encoded(out.get(), &comm, reply.get(), nullptr, 0));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(K_buf_data(out.get())),
                          K_buf_len(out.get())),
              c.bytes);
  }
}

}  // namespace
