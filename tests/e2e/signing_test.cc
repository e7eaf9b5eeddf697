// Signed system requests against a process that has a shared secret.

#include <ctime>

#include "store_testing.h"  // hmac_hex

namespace e2e {
namespace {

// Starts one server process with a shared secret for the whole suite and sends it version
// requests, each over a TLS connection of its own. A request carries a timestamp and an HMAC, and
// the tests compare the parsed reply for one accepted request and three refused ones.
constexpr char kSecret[] = "e2e-secret";

// A version request signed over h_action, h_id, h_req_sequence and h_req_timestamp; `proof`
// replaces the computed one when given, and an empty one leaves the key out.
std::string version_request(int64_t ts, const std::string* proof = nullptr) {
  const std::string id = "V1", seq = "42", stamp = std::to_string(ts);
  std::string body = "h_action=version\r\nh_id=" + id + "\r\nh_req_sequence=" + seq +
                     "\r\nh_req_timestamp=" + stamp + "\r\n";
  // The signed text is the bare values joined without separators, so a stamp of 1700000000 gives
  // "versionV1421700000000"; changing a value in the body means changing it here too.
  const std::string mac = proof ? *proof : hmac_hex(kSecret, "version" + id + seq + stamp);
  if (!mac.empty()) body += "h_req_hmacsha256=" + mac + "\r\n";
  return stx_frame("S", body);
}

class Signing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    halvani_ = new Halvani(std::string("sharedsecret = ") + kSecret + "\n");
    ASSERT_TRUE(halvani_->start()) << halvani_->process().err();
  }
  static void TearDownTestSuite() {
    halvani_->process().signal(SIGTERM);
    // SIGTERM must end the process with status 0, so a crash during shutdown fails the suite.
    EXPECT_EQ(halvani_->process().wait_exit(), 0);
    delete halvani_;
    halvani_ = nullptr;
  }

  static StxReply ask(const std::string& frame) {
    TlsClient c(halvani_->port());
    EXPECT_TRUE(c.send(frame));
    const std::string in = c.wait([](const std::string& s) { return !stx_frames(s).empty(); });
    const std::vector<std::string> frames = stx_frames(in);
    // Without a frame the reply is empty, and the callers' lookups with [] then yield "" and fail
    // their comparisons instead of throwing.
    return frames.empty() ? StxReply{} : parse_stx(frames[0]);
  }

  static Halvani* halvani_;
};
Halvani* Signing::halvani_ = nullptr;

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

TEST_F(Signing, CorrectProofAnswersTheVersion) {
  StxReply r = ask(version_request(now()));
  EXPECT_EQ(r.pairs["h_errorcode"], "SUCCESS");
  EXPECT_EQ(r.pairs["code"], "AUTH");
  EXPECT_NE(r.pairs["verbiage"].find(" BUILD "), std::string::npos);
  EXPECT_NE(r.pairs["verbiage"].find("(linux)"), std::string::npos);
}

TEST_F(Signing, RefusedProofs) {
  struct Case {
    const char* name;
    std::string frame;
    const char* errorcode;
    const char* verbiage;
  };
  const std::string wrong = hmac_hex("another secret", "version");
  const std::string none;
  // The 61 s old request is signed correctly for its own stamp, so its age alone gets it refused.
  const Case cases[] = {
      {"wrong proof", version_request(now(), &wrong), "FAILURE", "HMAC AUTHENTICATION FAILED"},
      {"61 s old", version_request(now() - 61), "INVALID_PARAM", "Timestamp out of range"},
      {"no proof", version_request(now(), &none), "MISSING_PARAM",
       "Missing parameter: h_req_hmacsha256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StxReply r = ask(c.frame);
    EXPECT_EQ(r.pairs["h_errorcode"], c.errorcode);
    EXPECT_EQ(r.pairs["code"], "DENY");
    EXPECT_EQ(r.pairs["verbiage"], c.verbiage);
  }
}

}  // namespace
}  // namespace e2e
