/*
 * Puts one rule to five request encodings: a key sent again in another letter case is the same
 * key, and the later value replaces the earlier. Each parse function builds its own message around
 * the same pairs and passes it to the parser of that encoding. The table of these functions drives
 * a single parameterized test, so a new encoding needs only a function and a table row.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/encode/encode.h"
#include "encode_testing.h"

namespace {

using enc_test::Dict;

// One encoding: parses a request that sends the key "Key" = 1 and then "KEY" = 2 next to
// h_action, into `req`.
struct Encoding {
  // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
  // underscores; hence "REST_json" with no hyphen.
  const char* name;
  int (*parse)(K_hash_dict_t* req, comm_state_t* comm);
};

// The literal is split after \x02 because a hex escape takes in every hex digit that follows:
// "\x02A" would be read as one character.
int parse_std(K_hash_dict_t* req, comm_state_t* comm) {
  enc_test::Buf in = enc_test::buf_of(
      "\x02"
      "A\x1ch_action=status\r\nKey=1\r\nKEY=2\r\n\x03");
  return comm_parse_std(in.get(), req, comm, nullptr, 0);
}

int parse_xml(K_hash_dict_t* req, comm_state_t* comm) {
  const std::string text =
      "<PaymentTrans><Trans identifier=\"A\"><h_action>status</h_action><Key>1</Key>"
      "<KEY>2</KEY></Trans></PaymentTrans>";
  enc_test::Xml doc(K_xml_parse(text.data(), text.size(), nullptr, 0));
  return comm_parse_xml(doc.get(), req, comm, nullptr, 0);
}

int parse_json(K_hash_dict_t* req, comm_state_t* comm) {
  const std::string text = R"({"PaymentTrans":{"A":{"h_action":"status","Key":"1","KEY":"2"}}})";
  enc_test::Json doc(K_json_parse(text.data(), text.size(), nullptr, 0, nullptr, nullptr));
  return comm_parse_json(doc.get(), req, comm, nullptr, 0);
}

// The body has no h_action, unlike the three encodings above. The test still expects one, so the
// REST parser has to supply it. Content-Length is taken from the body, so the two stay in step
// when the body is edited.
int parse_rest_json(K_hash_dict_t* req, comm_state_t* comm) {
  const std::string body = R"({"Key":"1","KEY":"2"})";
  enc_test::Msg http = enc_test::request_of(
      "POST /api/v1/transaction/start HTTP/1.1\r\nAuthorization: Basic dTpw\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  return comm_parse_rest(http.get(), req, comm, nullptr, 0);
}

int parse_rest_form(K_hash_dict_t* req, comm_state_t* comm) {
  const std::string body = "Key=1&KEY=2";
  enc_test::Msg http = enc_test::request_of(
      "POST /api/v1/transaction/start HTTP/1.1\r\nAuthorization: Basic dTpw\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  return comm_parse_rest(http.get(), req, comm, nullptr, 0);
}

const Encoding kEncodings[] = {{"STD", parse_std},
                               {"XML", parse_xml},
                               {"JSON", parse_json},
                               {"REST_json", parse_rest_json},
                               {"REST_form", parse_rest_form}};

class RequestKeys : public testing::TestWithParam<Encoding> {};

// The lookups use "kEy", a spelling that no request sends, so they succeed only if letter case is
// ignored.
TEST_P(RequestKeys, SameKeyInOtherCaseIsOneKeyLaterWins) {
  Dict req = enc_test::request_dict();
  comm_state_t comm;
  ASSERT_EQ(GetParam().parse(req.get(), &comm), COMM_PARSE_COMPLETE);
  EXPECT_EQ(K_hash_dict_get_count(req.get(), "kEy"), 1u);
  ASSERT_NE(K_hash_dict_get(req.get(), "kEy"), nullptr);
  EXPECT_STREQ(K_hash_dict_get(req.get(), "kEy"), "2");
  // Counts by walking over the entries, so a second spelling stored beside the first would be seen
  // even if the lookups hid it.
  size_t named_key = 0;
  for (const auto& [k, v] : enc_test::pairs_of(req.get()))
    if (k.size() == 3 && (k[0] == 'k' || k[0] == 'K')) ++named_key;
  EXPECT_EQ(named_key, 1u);
  ASSERT_NE(K_hash_dict_get(req.get(), "H_ACTION"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(All, RequestKeys, testing::ValuesIn(kEncodings),
                         [](const testing::TestParamInfo<Encoding>& i) { return i.param.name; });

}  // namespace
