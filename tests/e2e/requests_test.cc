// Requests to the running process in each encoding, over TLS, and their replies.

#include <nlohmann/json.hpp>

#include "e2e_testing.h"
#include "kbase/xml.h"

namespace e2e {
namespace {

// port() is static and reads halvani_, so the process belongs to the suite and not to one test.
// Tests here open their own connections and must not stop or reconfigure the process, since the
// next test uses it too.
class Requests : public SharedHalvaniSuite {
 protected:
  static int port() { return halvani_->port(); }
};

// Meant for TlsClient::wait, which passes the text received so far. Replies may arrive in pieces
// or several at once, so it asks for at least `n` frames; the tests then assert the exact number.
bool frames_done(const std::string& in, size_t n) { return stx_frames(in).size() >= n; }

TEST_F(Requests, StxPlayfulActionGetsExactlyItsThreePairs) {
  TlsClient c(port());
  ASSERT_TRUE(c.send(stx_frame("T1", "h_action=coffee\r\n")));
  const std::string in = c.wait([](const std::string& s) { return frames_done(s, 1); });
  ASSERT_EQ(stx_frames(in).size(), 1u) << in;
  StxReply r = parse_stx(stx_frames(in)[0]);
  ASSERT_TRUE(r.framed) << in;
  EXPECT_EQ(r.id, "T1");
  const std::map<std::string, std::string> expected = {
      {"h_errorcode", "INVALID_PARAM"},
      {"code", "DENY"},
      {"verbiage", "Do I look like a coffee pot?"}};
  EXPECT_EQ(r.pairs, expected);
  // The map would fold a repeated key into one entry, so the line count is what shows that no pair
  // was sent twice.
  EXPECT_EQ(r.lines, 3u);
}

TEST_F(Requests, JsonEnvelopeAnswersInJson) {
  TlsClient c(port());
  ASSERT_TRUE(c.send(
      http_post(port(), R"({"PaymentTrans":{"A1":{"h_action":"hello"}}})", "application/json")));
  HttpReply r;
  // The parse is tried again on the text received so far until a whole reply is there, and it
  // fills `r` on the way; that is why the text wait returns is not used.
  c.wait([&](const std::string& s) { return parse_http(s, &r); });
  ASSERT_EQ(r.status, 200);
  // rfind with position 0 is a prefix test, so a parameter such as a charset may follow the type.
  EXPECT_EQ(r.headers["content-type"].rfind("application/json", 0), 0u);
  // Two results at two levels: the envelope was read, hence SUCCESS, while the request A1 inside
  // it was denied. Comparing parsed values leaves key order and spacing free.
  const nlohmann::json expected = nlohmann::json::parse(
      R"({"PaymentResp":{"DataTransferStatus":{"code":"SUCCESS"},)"
      R"("A1":{"h_errorcode":"INVALID_PARAM","code":"DENY","verbiage":"bye"}}})");
  EXPECT_EQ(nlohmann::json::parse(r.body), expected) << r.body;
}

TEST_F(Requests, XmlEnvelopeAnswersInXml) {
  TlsClient c(port());
  ASSERT_TRUE(c.send(http_post(
      port(),
      R"(<PaymentTrans><Trans identifier="A1"><h_action>hello</h_action></Trans></PaymentTrans>)",
      "application/xml")));
  HttpReply r;
  c.wait([&](const std::string& s) { return parse_http(s, &r); });
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"].rfind("application/xml", 0), 0u);
  K_xml_doc_t* doc = K_xml_parse(r.body.data(), r.body.size(), nullptr, 0);
  ASSERT_NE(doc, nullptr) << r.body;
  // `doc` has to be released at the end, so the checks from here on are EXPECTs: an ASSERT that
  // failed would return before K_xml_doc_destroy.
  K_xml_node_t* root = K_xml_doc_element(doc);
  EXPECT_STREQ(K_xml_node_name(root), "PaymentResp");
  EXPECT_STREQ(K_xml_node_attr(K_xml_node_child(root, "DataTransferStatus"), "code"), "SUCCESS");
  K_xml_node_t* resp = K_xml_node_child(root, "Resp");
  EXPECT_STREQ(K_xml_node_attr(resp, "identifier"), "A1");
  std::map<std::string, std::string> pairs;
  // Gathering the children in a map leaves their order free, yet an extra or missing element still
  // fails the comparison.
  for (K_xml_node_t* n = K_xml_node_first_child(resp); n; n = K_xml_node_next_sibling(n))
    pairs[K_xml_node_name(n)] = K_xml_node_text(n);
  const std::map<std::string, std::string> expected = {
      {"h_errorcode", "INVALID_PARAM"}, {"code", "DENY"}, {"verbiage", "bye"}};
  EXPECT_EQ(pairs, expected);
  K_xml_doc_destroy(doc);
}

TEST_F(Requests, CorsPreflightGetsItsHeaders) {
  const std::string out = curl("-X OPTIONS https://127.0.0.1:" + std::to_string(port()) + "/");
  EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
  // Each header is looked for with its full text, so a method or header name missing from a list
  // fails as surely as a missing line.
  for (const char* h : {"Access-Control-Allow-Origin: *",
                        "Access-Control-Allow-Headers: X-API-KEY, X-API-KEY-ID, Authorization, "
                        "Content-Type",
                        "Access-Control-Max-Age: 86400",
                        "Access-Control-Allow-Methods: OPTIONS, GET, HEAD, POST, PUT, DELETE, "
                        "PATCH"})
    EXPECT_NE(out.find(h), std::string::npos) << h << "\n" << out;
}

TEST_F(Requests, RestRouteWithoutCredentialsIsUnauthorized) {
  const std::string out = curl(
      "-X POST -H 'Content-Type: application/json' -d '{\"amount\":\"1.00\"}' https://127.0.0.1:" +
      std::to_string(port()) + "/api/v1/transaction/request");
  EXPECT_EQ(out.rfind("HTTP/1.1 401", 0), 0u) << out;
  // The trailing CRLF is part of the search, so the header must end right after the realm.
  EXPECT_NE(out.find("WWW-Authenticate: Basic realm=\"Payment System Resource\"\r\n"),
            std::string::npos)
      << out;
  const size_t body = out.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  // The body starts after the blank line, and the 4 skips its "\r\n\r\n". Text that is not JSON
  // makes parse throw, which gtest reports as a failure.
  const nlohmann::json j = nlohmann::json::parse(out.substr(body + 4));
  EXPECT_EQ(j["h_errorcode"], "INVALID_USE");
  EXPECT_EQ(j["verbiage"], "Authentication data not present");
}

TEST_F(Requests, RestVersionThroughSysinfoAnswers) {
  const std::string out =
      curl("https://127.0.0.1:" + std::to_string(port()) + "/api/v1/system/version");
  EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
  const size_t body = out.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  const nlohmann::json j = nlohmann::json::parse(out.substr(body + 4));
  EXPECT_EQ(j["h_errorcode"], "SUCCESS");
  EXPECT_EQ(j["code"], "AUTH");
  EXPECT_NE(j["verbiage"].get<std::string>().find("(linux)"), std::string::npos);
}

TEST_F(Requests, BothRequestsOfOneRecordAreAnsweredWhenTheFirstIsMalformed) {
  TlsClient c(port());
  // A frame without FS, then a good one, in one write (one TLS record).
  ASSERT_TRUE(
      c.send("\x02"
             "BAD"
             "\x03" +
             stx_frame("T2", "h_action=version\r\n")));
  const std::string in = c.wait([](const std::string& s) { return frames_done(s, 2); });
  const std::vector<std::string> frames = stx_frames(in);
  ASSERT_EQ(frames.size(), 2u) << in;
  // The malformed frame still gets a reply of its own, ahead of the good one, and the connection
  // stays usable for the request behind it.
  StxReply bad = parse_stx(frames[0]);
  EXPECT_EQ(bad.pairs["h_errorcode"], "INVALID_USE");
  EXPECT_EQ(bad.pairs["verbiage"], "Missing FS");
  StxReply good = parse_stx(frames[1]);
  EXPECT_EQ(good.id, "T2");
  EXPECT_EQ(good.pairs["h_errorcode"], "SUCCESS");
  EXPECT_EQ(good.pairs["code"], "AUTH");
}

TEST_F(Requests, RequestsOnOneConnectionAnswerInTurn) {
  TlsClient c(port());
  ASSERT_TRUE(c.send(stx_frame("A", "h_action=hola\r\n") + stx_frame("B", "h_action=bogus\r\n") +
                     stx_frame("C", "h_action=docs\r\n")));
  const std::string in = c.wait([](const std::string& s) { return frames_done(s, 3); });
  const std::vector<std::string> frames = stx_frames(in);
  ASSERT_EQ(frames.size(), 3u) << in;
  // Replies are filed under the identifier they carry, so an answer sent under another request's
  // identifier shows up as the wrong verbiage. Each of the three actions has its own text for this
  // reason.
  std::map<std::string, std::string> verbiage;
  for (const std::string& f : frames) {
    StxReply r = parse_stx(f);
    verbiage[r.id] = r.pairs["verbiage"];
  }
  EXPECT_EQ(verbiage["A"], "Guten Tag!");
  EXPECT_EQ(verbiage["B"], "Unrecognized h_action: bogus");
  EXPECT_EQ(verbiage["C"], "Docs action not supported");
}

TEST_F(Requests, TransactionWithoutReachablePaymentServerFailsAtThePasswordCheck) {
  TlsClient c(port());
  // The request is complete and has credentials, so it passes the local checks and fails at the
  // first step that needs the payment server. The failure comes back as an ordinary denied reply
  // on the client's connection, with the system's own reason in the verbiage.
  ASSERT_TRUE(c.send(stx_frame(
      "P", "h_action=txnrequest\r\naction=sale\r\namount=1.00\r\nusername=u\r\npassword=p\r\n")));
  const std::string in = c.wait([](const std::string& s) { return frames_done(s, 1); });
  ASSERT_EQ(stx_frames(in).size(), 1u) << in;
  StxReply r = parse_stx(stx_frames(in)[0]);
  EXPECT_EQ(r.pairs["h_errorcode"], "KELVARA_CONNFAIL");
  EXPECT_EQ(r.pairs["code"], "DENY");
  EXPECT_NE(r.pairs["verbiage"].find("Connection refused"), std::string::npos)
      << r.pairs["verbiage"];
}

}  // namespace
}  // namespace e2e
