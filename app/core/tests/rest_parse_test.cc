/*
 * Checks how HTTP request text becomes a request dictionary: path prefix and version, credentials,
 * bodies and queries, and raw bytes from a connection. The table tests build request text and pass
 * it to parse(), which turns it into a message, calls rg_rest_parse_request and hands back code,
 * error text and dictionary in an Outcome. Expected pairs are compared as ordered lists, so the
 * order in which the parser stores them is checked along with their values. The remaining tests
 * call the narrower entry points directly, with null arguments among their inputs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/rest/rest.h"
#include "encode_testing.h"

namespace {

using enc_test::Dict;
using enc_test::Msg;
using enc_test::Pairs;

// Result of one parse. The dictionary is held by an owning handle, so a test loop can skip to its
// next case without releasing it by hand.
struct Outcome {
  rg_rest_result_t rc;
  std::string error;
  Dict request;
};

// Runs one request text through the parser. Text that does not even form a message comes back as
// RG_REST_INVALID_USE with "<no request>"; no table that uses this helper expects that code, so a
// badly written case shows up as a mismatch instead of a null dereference.
Outcome parse(const std::string& http_text) {
  Msg http = enc_test::request_of(http_text);
  Outcome o{RG_REST_INVALID_USE, "<no request>", nullptr};
  if (!http) return o;
  K_hash_dict_t* raw = nullptr;
  // Starts at a value other than zero so that the check below proves the parser wrote it.
  uint32_t flags = 99;
  char err[300] = "";
  o.rc = rg_rest_parse_request(&raw, &flags, http.get(), err, sizeof err);
  o.error = err;
  o.request.reset(raw);
  EXPECT_EQ(flags, 0u);
  // A dictionary comes back exactly when the parse succeeded. The raw pointer now belongs to
  // o.request and is only compared with null here.
  EXPECT_EQ(raw != nullptr, o.rc == RG_REST_OK);
  return o;
}

// Completes a request with credentials and a body. The start text must end with its own CRLF,
// because the Authorization header is appended straight after it. Content-Length is taken from the
// byte size of the body, so "[1,2]" sends 5 and an empty body sends 0. The credentials decode to
// "u:p" and become the first two pairs of the parsed request.
std::string with_body(const char* start, const char* type, const std::string& body) {
  return std::string(start) + "Authorization: Basic dTpw\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request target and the exact error text it should give; accepted targets leave the text
// empty.
struct PathCase {
  const char* name;
  const char* target;
  rg_rest_result_t rc;
  const char* error;
};

// A malformed version segment makes the path not REST at all, while a well-formed number other
// than 1 is a REST path with an unsupported version. The huge number is reported as
// 18446744073709551615, the largest unsigned 64-bit value: it is capped and does not wrap round to
// something that might look supported. "/api/v1" passes both checks and fails later, because no
// endpoint is left to match.
TEST(RestParse, PrefixAndVersion) {
  const PathCase cases[] = {
      {"ping route", "/api/v1/system", RG_REST_OK, ""},
      {"slashes after the prefix", "/api///v1/system", RG_REST_OK, ""},
      {"query is not part of the path", "/api/v1/system?x=1", RG_REST_OK, ""},
      {"upper-case V", "/api/V1/system", RG_REST_NOT_REST, "Not a rest API location"},
      {"no version number", "/api/v/system", RG_REST_NOT_REST, "Not a rest API location"},
      {"text after the number", "/api/v1system", RG_REST_NOT_REST, "Not a rest API location"},
      {"not under the prefix", "/apix/v1/system", RG_REST_NOT_REST, "Not a rest API location"},
      {"version 2", "/api/v2/system", RG_REST_BAD_VERSION, "API version (2) not supported"},
      {"version 0", "/api/v0/system", RG_REST_BAD_VERSION, "API version (0) not supported"},
      {"huge version", "/api/v99999999999999999999999/system", RG_REST_BAD_VERSION,
       "API version (18446744073709551615) not supported"},
      {"version only", "/api/v1", RG_REST_NOT_FOUND, "Endpoint not supported"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    // No headers are sent. The accepted targets lead to the /system route, which needs no
    // credentials, so a failure here is about the path alone.
    Outcome o = parse(std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(o.rc, c.rc);
    EXPECT_EQ(o.error, c.error);
  }
}

// One set of credential headers. Each header line in the text must carry its own CRLF, since the
// test adds just the blank line that ends the header block. The expected pairs are compared only
// when the parse succeeds.
struct AuthCase {
  const char* name;
  const char* target;  // GET route
  std::string headers;
  rg_rest_result_t rc;
  std::string error;
  Pairs creds;  // expected credential pairs, in order
};

// "us|er:pa:ss" and "u:p" in Base64.
constexpr char kPipeUser[] = "dXN8ZXI6cGE6c3M=";
constexpr char kUP[] = "dTpw";

// The decoded "us|er:pa:ss" is split at its first colon into "us|er" and "pa:ss", and only then
// does '|' become ':'. Replacing first would yield the user "us" and the password "er:pa:ss". On a
// route open to all, an unsupported Authorization scheme is still refused, yet an API key without
// its secret is ignored. A 16-digit number used as the scheme is echoed with its first six and
// last four digits around six asterisks.
TEST(RestParse, Credentials) {
  const AuthCase cases[] = {
      {"basic; '|' in the user name becomes ':'",
       "/tab",
       std::string("Authorization:  basic  ") + kPipeUser + "\r\n",
       RG_REST_OK,
       "",
       {{"username", "us:er"}, {"password", "pa:ss"}}},
      {"API key, trimmed",
       "/tab",
       "X-API-KEY-ID:  id7 \r\nX-API-KEY: \tsecret \r\n",
       RG_REST_OK,
       "",
       {{"auth_apikey_id", "id7"}, {"auth_apikey_secret", "secret"}}},
      {"API key without secret",
       "/tab",
       "X-API-KEY-ID: id7\r\n",
       RG_REST_AUTH_MISSING,
       "Key secret not present",
       {}},
      {"empty API key id",
       "/tab",
       "X-API-KEY-ID: \r\nX-API-KEY: s\r\n",
       RG_REST_AUTH_MISSING,
       "Key ID not present",
       {}},
      {"empty authorization",
       "/tab",
       "Authorization: \r\n",
       RG_REST_AUTH_MISSING,
       "Authorization data not present",
       {}},
      {"both kinds",
       "/tab",
       std::string("Authorization: Basic ") + kUP + "\r\nX-API-KEY-ID: i\r\nX-API-KEY: s\r\n",
       RG_REST_AUTH_INVALID,
       "Cannot have both Authorization and API key",
       {}},
      {"other scheme on an open route",
       "/device/list/hid",
       "Authorization: Bearer abc\r\n",
       RG_REST_AUTH_TYPE,
       "Authorization type 'Bearer', not supported",
       {}},
      {"a card number in the scheme is not echoed",
       "/device/list/hid",
       "Authorization: 4111111111111111 abc\r\n",
       RG_REST_AUTH_TYPE,
       "Authorization type '411111******1111', not supported",
       {}},
      {"bad Base64",
       "/tab",
       "Authorization: Basic ***\r\n",
       RG_REST_AUTH_INVALID,
       "Failed to base64 decode authorization data",
       {}},
      {"nothing to decode",
       "/tab",
       "Authorization: Basic\r\n",
       RG_REST_AUTH_INVALID,
       "Failed to base64 decode authorization data",
       {}},
      {"no colon",
       "/tab",
       "Authorization: Basic dXNlcg==\r\n",
       RG_REST_AUTH_INVALID,
       "Failed to split username and password",
       {}},
      {"missing key secret ignored on an open route",
       "/device/list/hid",
       "X-API-KEY-ID: id7\r\n",
       RG_REST_OK,
       "",
       {}},
      {"MFA, dual authorization and signing headers",
       "/tab",
       std::string("Authorization: Basic ") + kUP + "\r\nX-MFA-CODE: 123456\r\n" +
           "X-DUAL-Authorization: Basic " + kPipeUser + "\r\nX-DUAL-MFA-CODE: 654321\r\n" +
           "X-auth-sequence: 9\r\nX-auth-empty:\r\n",
       RG_REST_OK,
       "",
       {{"username", "u"},
        {"password", "p"},
        {"mfa_code", "123456"},
        {"user", "us:er"},
        {"pwd", "pa:ss"},
        {"mfa_code_dual", "654321"},
        {"X-auth-sequence", "9"}}},
      {"malformed dual authorization is ignored",
       "/tab",
       std::string("Authorization: Basic ") + kUP +
           "\r\nX-DUAL-Authorization: Digest x\r\nX-DUAL-MFA-CODE: 1\r\n",
       RG_REST_OK,
       "",
       {{"username", "u"}, {"password", "p"}}},
  };
  for (const AuthCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = parse(std::string("GET /api/v1") + c.target + " HTTP/1.1\r\n" + c.headers + "\r\n");
    EXPECT_EQ(o.rc, c.rc);
    EXPECT_EQ(o.error, c.error);
    // A refused request has no dictionary to read, so the comparison of pairs is skipped.
    if (o.rc != RG_REST_OK) continue;
    Pairs got;
    // The route itself adds h_action and h_tab (GET /tab gives "tab" and "list"), so they are left
    // out and what remains came from the headers. X-auth-sequence keeps the spelling it was sent
    // with, and the empty X-auth-empty header yields no pair.
    for (auto& pair : enc_test::pairs_of(o.request.get()))
      if (pair.first != "h_action" && pair.first != "h_tab") got.push_back(pair);
    EXPECT_EQ(got, c.creds);
  }
}

// Calls the Basic decoder on its own, without a route or an HTTP message.
TEST(RestParse, BasicAuthEntryPoint) {
  char* user = nullptr;
  char* password = nullptr;
  char err[100] = "";
  ASSERT_EQ(rg_rest_parse_basic_auth("Basic dXN8ZXI6cGE6c3M=", &user, &password, err, sizeof err),
            RG_REST_OK);
  EXPECT_STREQ(user, "us:er");
  EXPECT_STREQ(password, "pa:ss");
  // The caller owns both strings and releases them with free. The pointers are stale afterwards,
  // so the null checks that follow show that a failing call resets its outputs.
  std::free(user);
  std::free(password);
  EXPECT_EQ(rg_rest_parse_basic_auth("Digest x", &user, &password, err, sizeof err),
            RG_REST_AUTH_TYPE);
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(password, nullptr);
  EXPECT_EQ(rg_rest_parse_basic_auth(nullptr, &user, &password, err, sizeof err),
            RG_REST_INVALID_USE);
}

// A complete request and the pairs expected from its path, query or body, followed by those of the
// route.
struct BodyCase {
  const char* name;
  std::string http;
  rg_rest_result_t rc;
  std::string error;
  Pairs params;  // the pairs after the credentials
};

// Path parameters come first, then query or body values, then the pairs fixed by the route, as in
// h_id, reason, h_action for the DELETE case. The route has the last word: a JSON
// "H_ACTION":"ping" is lower-cased to h_action and then gives way to txnrequest, and h_tab=open in
// the query gives way to list. JSON names are lower-cased, but form names keep their case, so
// "Amount" stays as it is.
TEST(RestParse, BodiesAndQueries) {
  const char* post = "POST /api/v1/transaction/request HTTP/1.1\r\n";
  const BodyCase cases[] = {
      {"JSON: keys lower-cased, nested objects flattened",
       with_body(post, "application/json",
                 R"({"Amount":"1.00","extra":{"TAX":"0.10","deeper":{"Tip":2}},"Flag":true})"),
       RG_REST_OK,
       "",
       {{"amount", "1.00"},
        {"tax", "0.10"},
        {"tip", "2"},
        {"flag", "true"},
        {"h_action", "txnrequest"}}},
      {"JSON: the route's action wins",
       with_body(post, "application/json; charset=utf-8", R"({"H_ACTION":"ping","amount":"5"})"),
       RG_REST_OK,
       "",
       {{"amount", "5"}, {"h_action", "txnrequest"}}},
      {"JSON: later member of the same lower-cased name wins",
       with_body(post, "application/json", R"({"A":"1","a":"2"})"),
       RG_REST_OK,
       "",
       {{"a", "2"}, {"h_action", "txnrequest"}}},
      {"JSON array",
       with_body(post, "application/json", "[1,2]"),
       RG_REST_BAD_BODY,
       "json data must be an object",
       {}},
      {"JSON null member",
       with_body(post, "application/json", R"({"amount":null})"),
       RG_REST_BAD_BODY,
       "json data for key 'amount' could not be read as a string",
       {}},
      {"JSON array member",
       with_body(post, "application/json", R"({"list":[1]})"),
       RG_REST_BAD_BODY,
       "json data for key 'list' could not be read as a string",
       {}},
      {"form body",
       with_body(post, "application/x-www-form-urlencoded", "Amount=1.00&memo=a+b%21"),
       RG_REST_OK,
       "",
       {{"Amount", "1.00"}, {"memo", "a b!"}, {"h_action", "txnrequest"}}},
      {"bad form body",
       with_body(post, "application/x-www-form-urlencoded", "a=%zz"),
       RG_REST_BAD_BODY,
       "Failed to parse form encoded body data",
       {}},
      {"text body",
       with_body(post, "text/plain", "amount=1"),
       RG_REST_CONTENT_TYPE,
       "Content Type not supported",
       {}},
      {"empty body of any type",
       with_body(post, "text/plain", ""),
       RG_REST_OK,
       "",
       {{"h_action", "txnrequest"}}},
      {"query ignored for POST",
       with_body("POST /api/v1/transaction/request?amount=9 HTTP/1.1\r\n", "text/plain", ""),
       RG_REST_OK,
       "",
       {{"h_action", "txnrequest"}}},
      {"DELETE takes the query, not the body",
       with_body("DELETE /api/v1/transaction/12345?reason=x HTTP/1.1\r\n", "text/plain", "junk"),
       RG_REST_OK,
       "",
       {{"h_id", "12345"}, {"reason", "x"}, {"h_action", "cancel"}}},
      {"GET takes the query",
       "GET /api/v1/tab?ttid=5&h_tab=open HTTP/1.1\r\nAuthorization: "
       "Basic dTpw\r\n\r\n",
       RG_REST_OK,
       "",
       {{"ttid", "5"}, {"h_action", "tab"}, {"h_tab", "list"}}},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = parse(c.http);
    EXPECT_EQ(o.rc, c.rc);
    // Compares only as many characters as the case lists, so the message may go on after them.
    EXPECT_EQ(o.error.substr(0, c.error.size()), c.error);
    if (o.rc != RG_REST_OK) continue;
    Pairs got = enc_test::pairs_of(o.request.get());
    // The iterator two places in, used below, is valid only when both credential pairs are there,
    // so a shorter list ends the test here.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(Pairs(got.begin() + 2, got.end()), c.params);  // after username and password
  }
}

TEST(RestParse, UnreadableJsonNamesPlace) {
  Outcome o =
      parse(with_body("POST /api/v1/tab HTTP/1.1\r\n", "application/json", "{\n\"a\": tru}"));
  EXPECT_EQ(o.rc, RG_REST_BAD_BODY);
  EXPECT_EQ(o.error.rfind("Failed to parse json body data: ", 0), 0u) << o.error;
  EXPECT_NE(o.error.find(" at line: 2, pos: "), std::string::npos) << o.error;
}

TEST(RestParse, RawBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    // 0 means REST, 1 means something else, and 2 means that more bytes are needed to tell.
    int is_rest;
    rg_rest_result_t rc;
  };
  const Case cases[] = {
      {"REST request", "GET /api/v1/system HTTP/1.1\r\n\r\n", 0, RG_REST_OK},
      {"method in lower case", "get /api/v1/system HTTP/1.1\r\n\r\n", 0, RG_REST_OK},
      {"start of a request", "POST /api/v1/transaction/request HTTP/1.1\r\nContent-Len", 0,
       RG_REST_INCOMPLETE},
      {"too short to tell", "GET /api/v1/sys", 2, RG_REST_INCOMPLETE},
      {"other path", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 1, RG_REST_NOT_REST},
      {"not a method", "FETCH /api/v1/system HTTP/1.1\r\n\r\n", 1, RG_REST_HTTP_ERROR},
      {"STX frame", "\x02T1\x1ch_action=ping\r\n\r\n", 1, RG_REST_HTTP_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The quick check can be sure before the parser is: a request cut off inside "Content-Len"
    // already counts as REST, while parsing it still reports RG_REST_INCOMPLETE.
    EXPECT_EQ(rg_rest_request_is_rest_data(c.bytes.data(), c.bytes.size()), c.is_rest);
    K_hash_dict_t* raw = nullptr;
    char err[200] = "";
    // The flags pointer may be null; the valid requests still succeed without it.
    EXPECT_EQ(
        rg_rest_parse_request_data(&raw, nullptr, c.bytes.data(), c.bytes.size(), err, sizeof err),
        c.rc)
        << err;
    Dict req(raw);
    // Only the prefix is fixed, because the reason that follows it depends on the bytes.
    if (c.rc == RG_REST_HTTP_ERROR) {
      EXPECT_EQ(std::string(err).rfind("Failed to parse HTTP data: ", 0), 0u) << err;
    }
  }
  // The same question asked of parsed messages, where 0 again means REST. "/apiv1" lacks the slash
  // between prefix and version, and a null message counts as not REST.
  Msg rest = enc_test::request_of("GET /api/v1/system HTTP/1.1\r\n\r\n");
  Msg other = enc_test::request_of("GET /apiv1/system HTTP/1.1\r\n\r\n");
  EXPECT_EQ(rg_rest_request_is_rest(rest.get()), 0);
  EXPECT_EQ(rg_rest_request_is_rest(other.get()), 1);
  EXPECT_EQ(rg_rest_request_is_rest(nullptr), 1);
}

TEST(RestParse, InvalidUse) {
  // A pointer that is neither null nor usable. It is never followed; it shows that the call sets
  // its output to null even when it refuses its arguments.
  K_hash_dict_t* raw = reinterpret_cast<K_hash_dict_t*>(1);
  char err[50] = "";
  EXPECT_EQ(rg_rest_parse_request(&raw, nullptr, nullptr, err, sizeof err), RG_REST_INVALID_USE);
  EXPECT_EQ(raw, nullptr);
  EXPECT_STREQ(err, "Invalid use");
  Msg http = enc_test::request_of("GET /api/v1/system HTTP/1.1\r\n\r\n");
  // With nowhere to put the dictionary the call is refused, and a null error buffer of size 0 must
  // be accepted on the way.
  EXPECT_EQ(rg_rest_parse_request(nullptr, nullptr, http.get(), nullptr, 0), RG_REST_INVALID_USE);
}

}  // namespace
